#include "main_window.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QFileDialog>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QPolygon>
#include <QStatusBar>
#include <QTimer>
#include <QWindow>
#include <QToolBar>
#include <cmath>
#include <fcntl.h>
#include <sys/stat.h>
#include <functional>
#include <unistd.h>

#include "platescope/image_file.h"
#include "platescope/printing.h"
#include "platescope/startup.h"

namespace {

// Adds the commands named, in their order, to a menu or a toolbar; "" stands
// for a separator.
void AddCommands(QWidget* to, const QMap<QString, QAction*>& actions,
                 std::initializer_list<const char*> names) {
    for (const char* name : names) {
        if (*name) {
            to->addAction(actions.value(name));
        } else if (auto* menu = qobject_cast<QMenu*>(to)) {
            menu->addSeparator();
        } else if (auto* bar = qobject_cast<QToolBar*>(to)) {
            bar->addSeparator();
        }
    }
}

} // namespace

MainWindow::MainWindow(platescope::ViewerSettings& settings, int timerMs) : settings_(settings) {
    view_ = new ScopeView(settings_, this, timerMs);
    setCentralWidget(view_);
    status_ = new QLabel(this);
    statusBar()->addWidget(status_, 1);
    connect(view_, &ScopeView::StatusText, status_, &QLabel::setText);
    connect(view_, &ScopeView::TitleChanged, this, &QWidget::setWindowTitle);
    setWindowTitle("platescope");
    setWindowIcon(ProgramIcon());
    CreateActions();
    FollowView();
    QToolBar* bar = BuildMenus();
    BuildToolbar(bar);
    resize(1000, 760);
}

namespace {
// The viewer is not ready while the application's dialog is open.
class NotReady {
public:
    explicit NotReady(ScopeView* view) : view_(view) { view_->SetReady(false); }
    ~NotReady() { view_->SetReady(true); }
    NotReady(const NotReady&) = delete;
    NotReady& operator=(const NotReady&) = delete;

private:
    ScopeView* view_;
};
} // namespace

// Every command of the menus and the toolbar, by name.
void MainWindow::CreateActions() {
    struct Command {
        const char* name;
        const char* text;
        const char* key; // "" for none
        bool checkable;
        bool needsImage; // enabled only while an image is open
        std::function<void()> run;
    };
    const Command commands[] = {
        {"open", "&Open...", "Ctrl+O", false, false, [this] { OpenFile(); }},
        // The File menu's Close (Ctrl+W) is always offered; the toolbar's
        // Close only while an image is open.
        {"fileclose", "&Close", "Ctrl+W", false, false, [this] { view_->OpenImage({}); }},
        {"close", "&Close", "", false, true, [this] { view_->OpenImage({}); }},
        {"exit", "E&xit", "", false, false, [this] { this->close(); }},
        {"fit", "Scale to &Fit", "", false, true, [this] { view_->ScaleToFit(); }},
        {"rotate", "&Rotate", "", false, true, [this] { view_->Rotate(); }},
        {"mirror", "&Mirror", "", false, true, [this] { view_->Mirror(); }},
        {"flip", "Fli&p", "", false, true, [this] { view_->Flip(); }},
        {"crop", "Crop Image", "", true, true, [this] { view_->ToggleCrop(); }},
        {"about", "&About platescope...", "", false, false, [this] { About(); }},
        {"print", "&Print...", "Ctrl+P", false, true, [this] { view_->Print(false); }},
        {"closeprint", "C&lose and Print...", "Ctrl+L", false, true,
         [this] { view_->Print(true); }},
        {"preview", "Print Pre&view", "", false, true, [this] { view_->PrintPreview(); }},
        {"setup", "P&rint Setup...", "", false, false, [this] { view_->PrintSetup(); }},
        {"overview", "Image O&verview", "", true, true, [this] { view_->ToggleOverview(); }},
        {"dot", "&Dot percentage area", "", true, true, [this] { view_->ToggleDot(); }},
        {"info", "&Image Info...", "", false, true, [this] { view_->ShowImageInfo(); }},
        {"config", "&Configuration...", "", false, false,
         [this] {
             const NotReady notReady(view_);
             view_->Configure();
         }},
        {"statusbar", "&Status Bar", "", true, false,
         [this] { statusBar()->setVisible(actions_["statusbar"]->isChecked()); }},
    };
    // The status bar's prompt of each command and its fly-by text
    // ("prompt\ntip").
    const QMap<QString, QString> prompts = {
        {"open", "Open an existing document\nOpen"},
        {"fileclose", "Close the active document\nClose"},
        {"close", "Close the active document\nClose"},
        {"exit", "Quit the application\nExit"},
        {"fit", "Scale to fit\nScale to Fit"},
        {"rotate", "Rotate the image a quarter turn counter-clockwise\nRotate"},
        {"mirror", "Mirror the image left to right\nMirror"},
        {"flip", "Flip the image top to bottom\nFlip"},
        {"crop", "Crop image\nCrop Image"},
        {"about", "Display program information, version number and copyright\nAbout"},
        {"print", "Print the active document\nPrint"},
        {"closeprint", "Close and print the active document\nClose and Print"},
        {"preview", "Display full pages\nPrint Preview"},
        {"setup", "Change the printer and printing options\nPrint Setup"},
        {"overview", "Show or hide the image overview\nImage Overview"},
        {"dot", "Measure the dot percentage of an area\nDot percentage area"},
        {"info", "Show the image's information\nImage Info"},
        {"config", "Change the viewer's settings\nConfiguration"},
        {"statusbar", "Show or hide the status bar\nToggle StatusBar"},
    };
    for (const Command& c : commands) {
        QAction* a = new QAction(c.text, this);
        const QString prompt = prompts.value(c.name);
        const qsizetype cut = prompt.indexOf('\n');
        a->setStatusTip(prompt.left(cut));
        a->setToolTip(prompt.mid(cut + 1));
        if (*c.key) a->setShortcut(QKeySequence(c.key));
        connect(a, &QAction::triggered, this, c.run);
        if (c.checkable) a->setCheckable(true);
        if (c.needsImage) imageCommands_ << a;
        actions_[c.name] = a;
    }
    actions_["statusbar"]->setChecked(true);
}

// The toggles show the view's modes; the commands that need an image follow
// it; the frame hides while printing and closes when the view asks.
void MainWindow::FollowView() {
    connect(view_, &ScopeView::OverviewChanged, actions_["overview"], &QAction::setChecked);
    connect(view_, &ScopeView::DotModeChanged, actions_["dot"], &QAction::setChecked);
    connect(view_, &ScopeView::CropModeChanged, actions_["crop"], &QAction::setChecked);
    connect(view_, &ScopeView::HideFrame, this, [this] {
        setWindowTitle(
            QString::fromStdString(platescope::PrintingTitle(windowTitle().toStdString())));
        hide();
    });
    connect(view_, &ScopeView::CloseRequested, this, [this] { this->close(); });
    connect(view_, &ScopeView::ImageChanged, this, [this] {
        FollowImage();
        RefreshRecent();
    });
    // Nothing else runs while a page is built; the window still paints.
    connect(view_, &ScopeView::PrintingChanged, this, [this](bool on) {
        menuBar()->setEnabled(!on);
        if (toolBar_) toolBar_->setEnabled(!on);
        // A close asked for while the page was built happens now.
        if (!on && closeAfterPrint_) {
            closeAfterPrint_ = false;
            QTimer::singleShot(0, this, [this] { close(); });
        }
    });
    connect(view_, &ScopeView::ReadyChanged, this, [this] { FollowImage(); });
    FollowImage();
    // The tool windows come and go with the window that becomes active: one
    // of the viewer's own (this frame, the overview, the dot percentage
    // window) shows them, any other hides them, the viewer's dialogs and
    // message boxes as much as another program's windows (no window of this
    // program active). Menus and tool tips take no activation here, as on
    // the platform the viewer was made for, and change nothing.
    connect(qApp, &QGuiApplication::focusWindowChanged, view_, [this](QWindow* active) {
        if (active && (active->type() == Qt::Popup || active->type() == Qt::ToolTip)) return;
        view_->ActivationChanged(active && view_->IsViewerWindow(active));
    });
}

void MainWindow::FollowImage() {
    const bool on = view_->HasImage();
    for (QAction* a : imageCommands_)
        a->setEnabled(on);
    actions_["dot"]->setEnabled(on && view_->Ready());
}

// File (with the recent files), View and Help; returns the toolbar, whose
// switch the View menu holds.
QToolBar* MainWindow::BuildMenus() {
    QMenu* file = menuBar()->addMenu("&File");
    AddCommands(file, actions_,
                {"open", "fileclose", "print", "closeprint", "preview", "setup", ""});
    for (size_t i = 0; i < platescope::kRecentFiles; ++i) {
        QAction* a = new QAction(this);
        a->setVisible(false);
        connect(a, &QAction::triggered, this,
                [this, a] { view_->OpenImage(a->data().toString()); });
        file->addAction(a);
        recent_ << a;
    }
    recentSeparator_ = file->addSeparator();
    recentSeparator_->setVisible(false);
    AddCommands(file, actions_, {"exit"});
    QToolBar* bar = addToolBar("Toolbar");
    toolBar_ = bar;
    QMenu* view = menuBar()->addMenu("&View");
    QAction* toolbarSwitch = bar->toggleViewAction();
    toolbarSwitch->setText("&Toolbar");
    toolbarSwitch->setStatusTip("Show or hide the toolbar");
    toolbarSwitch->setToolTip("Toggle ToolBar");
    view->addAction(toolbarSwitch);
    actions_["toolbar"] = toolbarSwitch;
    AddCommands(view, actions_, {"statusbar"});
    AddCommands(view, actions_,
                {"fit", "overview", "rotate", "mirror", "flip", "dot", "info", "config"});
    AddCommands(menuBar()->addMenu("&Help"), actions_, {"about"});
    return bar;
}

void MainWindow::BuildToolbar(QToolBar* bar) {
    // Picture buttons of 17 by 15 pixels; the short name is the tool tip.
    bar->setIconSize(QSize(17, 15));
    bar->setToolButtonStyle(Qt::ToolButtonIconOnly);
    const std::initializer_list<const char*> buttons = {
        "open", "close", "",    "print", "", "fit",  "overview", "rotate", "mirror",
        "flip", "",      "dot", "crop",  "", "info", "config",   "",       "about"};
    for (const char* name : buttons) {
        if (!*name) continue;
        QAction* a = actions_.value(name);
        a->setIcon(ToolbarIcon(name));
        // The menus stay text only.
        a->setIconVisibleInMenu(false);
    }
    AddCommands(bar, actions_, buttons);
}

QAction* MainWindow::Action(const QString& name) const {
    return actions_.value(name, nullptr);
}

QStringList MainWindow::RecentFiles() const {
    QStringList out;
    for (const QAction* a : recent_)
        if (a->isVisible()) out << a->data().toString();
    return out;
}

void MainWindow::RefreshRecent() {
    const std::string& prefs = view_->SettingsPath();
    std::vector<std::string> files = platescope::LoadRecentFiles(prefs);
    if (view_->HasImage()) {
        const std::string opened = view_->FilePath().toStdString();
        if (files.empty() || files.front() != opened) {
            platescope::AddRecentFile(files, opened);
            platescope::SaveRecentFiles(prefs, files);
        }
    }
    for (int i = 0; i < recent_.size(); ++i) {
        const bool shown = size_t(i) < files.size();
        recent_[i]->setVisible(shown);
        if (!shown) continue;
        const QString path = QString::fromStdString(files[size_t(i)]);
        recent_[i]->setText(QString("&%1 %2").arg(i + 1).arg(path));
        recent_[i]->setData(path);
    }
    recentSeparator_->setVisible(!files.empty());
}

QString MainWindow::StatusShown() const {
    return status_->text();
}

void MainWindow::OpenFile() {
    const NotReady notReady(view_);
    // The file dialog reads the patterns in a filter's parentheses separated
    // by blanks; the table's lists are separated by ";".
    QStringList filters;
    for (const auto& f : platescope::OpenFilter())
        filters << QString::fromStdString(f.first).replace(';', ' ');
    QFileDialog dlg(this, "Open");
    dlg.setAcceptMode(QFileDialog::AcceptOpen);
    dlg.setFileMode(QFileDialog::ExistingFile);
    dlg.setNameFilters(filters);
    dlg.selectNameFilter(filters.front());
    const bool ok = openDialogHook ? openDialogHook(dlg) : dlg.exec() == QDialog::Accepted;
    const QString path = ok && !dlg.selectedFiles().isEmpty() ? dlg.selectedFiles().front() : "";
    if (path.isEmpty()) return;
    // A chosen file that the viewer refuses is told and leaves the image
    // being viewed open; a raw bitmap's width is asked for by the check.
    uint32_t rawWidth = 0;
    if (view_->HasImage()) {
        const platescope::OpenResult refused = view_->CheckImage(path, rawWidth);
        if (refused.error) {
            if (!refused.notice.empty()) view_->ShowMessage(QString::fromStdString(refused.notice));
            view_->ShowMessage(QString::fromStdString(refused.message));
            return;
        }
    }
    view_->OpenImage(path, rawWidth);
}

void MainWindow::closeEvent(QCloseEvent* e) {
    // While a page is being built the window stays; it closes when the page
    // is done.
    if (view_->Printing()) {
        e->ignore();
        closeAfterPrint_ = true;
        return;
    }
    QMainWindow::closeEvent(e);
}

void MainWindow::About() {
    const NotReady notReady(view_);
    QMessageBox box(this);
    box.setWindowTitle("About platescope");
    box.setIconPixmap(ProgramIcon().pixmap(64, 64));
    box.setText("platescope version 1.0");
    box.setInformativeText("Image viewer of the plate output path");
    box.setStandardButtons(QMessageBox::Ok);
    box.exec();
}

QIcon ProgramIcon() {
    QPixmap pm(64, 64);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(40, 70, 120));
    p.drawRoundedRect(QRectF(2, 6, 52, 52), 6, 6);
    p.setBrush(QColor(235, 235, 235));
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 5; ++x) {
            const double r = 1.0 + (x + y) * 0.45;
            p.drawEllipse(QPointF(10 + x * 9, 14 + y * 9), r, r);
        }
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(250, 200, 40), 5));
    p.drawEllipse(QPointF(38, 34), 12, 12);
    p.drawLine(QPointF(47, 43), QPointF(60, 58));
    p.end();
    return QIcon(pm);
}

QIcon ToolbarIcon(const QString& name) {
    QPixmap pm(17, 15);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    const QColor ink(0, 0, 0), paper(255, 255, 255), blue(0, 0, 160), red(190, 0, 0),
        yellow(240, 210, 80), grey(128, 128, 128);
    p.setPen(ink);
    // Every shape is drawn on whole pixels, as a hand-made bitmap would be.
    if (name == "open") { // an opening folder
        p.setBrush(yellow);
        p.drawRect(1, 4, 12, 9);
        p.drawLine(2, 3, 5, 3);
        p.setBrush(QColor(250, 235, 150));
        p.drawPolygon(QPolygon({QPoint(3, 7), QPoint(16, 7), QPoint(13, 13), QPoint(1, 13)}));
    } else if (name == "close") { // a page struck through
        p.setBrush(paper);
        p.drawRect(3, 1, 10, 13);
        p.setPen(QPen(red, 2));
        p.drawLine(5, 4, 11, 11);
        p.drawLine(11, 4, 5, 11);
    } else if (name == "print") { // a printer with a sheet
        p.setBrush(paper);
        p.drawRect(4, 1, 8, 5);
        p.setBrush(QColor(192, 192, 192));
        p.drawRect(1, 6, 14, 5);
        p.setBrush(paper);
        p.drawRect(4, 10, 8, 4);
        p.setPen(QColor(0, 160, 0));
        p.drawPoint(13, 8);
    } else if (name == "fit") { // four arrows out to a frame's corners
        p.setPen(blue);
        p.drawRect(1, 1, 14, 12);
        p.setPen(ink);
        p.drawLine(4, 4, 12, 10);
        p.drawLine(12, 4, 4, 10);
        for (const QPoint c : {QPoint(3, 3), QPoint(13, 3), QPoint(3, 11), QPoint(13, 11)}) {
            p.drawPoint(c);
            p.drawPoint(c.x() + (c.x() < 8 ? 1 : -1), c.y());
            p.drawPoint(c.x(), c.y() + (c.y() < 7 ? 1 : -1));
        }
    } else if (name == "overview") { // a small window with the seen part marked
        p.setBrush(paper);
        p.drawRect(1, 1, 14, 12);
        p.fillRect(2, 2, 13, 2, blue);
        p.setPen(red);
        p.setBrush(Qt::NoBrush);
        p.drawRect(5, 6, 6, 4);
    } else if (name == "rotate") { // a quarter turn counter-clockwise
        p.setPen(QPen(blue, 2));
        p.drawArc(QRect(3, 2, 11, 11), 90 * 16, 270 * 16);
        p.setPen(blue);
        p.setBrush(blue);
        p.drawPolygon(QPolygon({QPoint(11, 8), QPoint(17, 8), QPoint(14, 4)}));
    } else if (name == "mirror") { // a shape and its mirror image, left to right
        p.setPen(grey);
        p.drawLine(8, 0, 8, 14);
        p.setPen(ink);
        p.setBrush(blue);
        p.drawPolygon(QPolygon({QPoint(6, 2), QPoint(6, 12), QPoint(1, 12)}));
        p.setBrush(paper);
        p.drawPolygon(QPolygon({QPoint(10, 2), QPoint(10, 12), QPoint(15, 12)}));
    } else if (name == "flip") { // a shape and its mirror image, top to bottom
        p.setPen(grey);
        p.drawLine(0, 7, 16, 7);
        p.setPen(ink);
        p.setBrush(blue);
        p.drawPolygon(QPolygon({QPoint(2, 5), QPoint(14, 5), QPoint(2, 1)}));
        p.setBrush(paper);
        p.drawPolygon(QPolygon({QPoint(2, 9), QPoint(14, 9), QPoint(2, 13)}));
    } else if (name == "dot") { // halftone dots under a percent sign
        p.setBrush(ink);
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 3; ++x)
                p.drawRect(1 + x * 3, 3 + y * 4, x / 2 + 1, x / 2 + 1);
        p.setPen(red);
        p.drawLine(15, 2, 11, 12);
        p.drawPoint(11, 3);
        p.drawPoint(15, 11);
    } else if (name == "crop") { // crop marks at two corners
        p.setPen(QPen(ink, 2));
        p.drawLine(4, 0, 4, 11);
        p.drawLine(1, 11, 12, 11);
        p.drawLine(12, 14, 12, 3);
        p.drawLine(15, 3, 4, 3);
    } else if (name == "info") { // an "i" in a blue disc
        p.setRenderHint(QPainter::Antialiasing);
        p.setBrush(blue);
        p.drawEllipse(QRectF(1.5, 0.5, 13, 13));
        p.fillRect(7, 3, 2, 2, paper);
        p.fillRect(7, 6, 2, 5, paper);
    } else if (name == "config") { // a toothed wheel
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(ink, 2.2, Qt::SolidLine, Qt::FlatCap));
        for (int i = 0; i < 4; ++i) {
            const double a = i * 3.14159265358979 / 4;
            p.drawLine(QPointF(8.5 + 6.5 * std::cos(a), 7 + 6.5 * std::sin(a)),
                       QPointF(8.5 - 6.5 * std::cos(a), 7 - 6.5 * std::sin(a)));
        }
        p.setPen(ink);
        p.setBrush(grey);
        p.drawEllipse(QRectF(4, 2.5, 9, 9));
        p.setBrush(paper);
        p.drawEllipse(QRectF(6.5, 5, 4, 4));
    } else if (name == "about") { // a question mark in a speech balloon
        p.setBrush(paper);
        p.drawRect(1, 1, 14, 10);
        p.drawLine(4, 11, 4, 14);
        p.drawLine(4, 14, 7, 11);
        p.setPen(blue);
        p.drawLine(6, 3, 10, 3);
        p.drawLine(10, 3, 10, 5);
        p.drawLine(10, 5, 8, 6);
        p.drawLine(8, 6, 8, 7);
        p.drawPoint(8, 9);
    } else {
        p.end();
        return {};
    }
    p.end();
    return QIcon(pm);
}

namespace {

// The framework's own open of a start-up file: false (with the reason) when
// the file cannot be opened for reading at all. A folder opens for reading
// on Linux but holds no file to read: it is refused here too, so that a
// folder named at start-up ends the run instead of leaving an empty window.
bool Readable(const std::string& path, std::string& why) {
    // Only a regular file (or the folder refused below) is opened: the open
    // of a pipe with no writer waited without end and hung the start-up and
    // the print switch. The open does not wait either.
    struct stat named {};
    if (::stat(path.c_str(), &named) == 0 && !S_ISREG(named.st_mode) && !S_ISDIR(named.st_mode)) {
        why = platescope::CannotOpenMessage(path, 20, platescope::kMsgNotPlainFile);
        return false;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd >= 0) {
        struct stat st {};
        const bool folder = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
        ::close(fd);
        if (!folder) return true;
    }
    why = platescope::CannotOpenMessage(path, 1001);
    return false;
}

} // namespace

int PrintFromCommandLine(platescope::ViewerSettings& settings, const std::string& settingsPath,
                         const std::vector<std::string>& files) {
    // The settings are written on every way out, as when the window closes.
    int rc = 1;
    if (!files.empty()) {
        MainWindow window(settings);
        window.View()->SetSettingsPath(settingsPath);
        const std::string& file = files.front();
        std::string why;
        // An image the library refuses is told by the view and not printed:
        // an empty page would stand for a print that failed.
        if (!Readable(file, why))
            window.View()->ShowMessage(QString::fromStdString(why));
        else if (window.View()->OpenImage(QString::fromStdString(file)))
            rc = window.View()->PrintDirect() ? 0 : 1;
    }
    platescope::SaveViewerSettings(settingsPath, settings);
    return rc;
}

int RunViewer(platescope::ViewerSettings& settings, const std::string& settingsPath,
              const std::string& colourTablePath, const std::vector<std::string>& files,
              const std::function<void(MainWindow&)>& started) {
    int rc = 0;
    {
        MainWindow window(settings);
        window.View()->SetSettingsPath(settingsPath);
        window.View()->SetColourTablePath(colourTablePath);
        // Close and Print ends the program once the page is done, though the
        // window was hidden for it.
        QObject::connect(window.View(), &ScopeView::CloseRequested, qApp, &QCoreApplication::quit,
                         Qt::QueuedConnection);
        if (started) started(window);
        bool run = true;
        // The start-up file opens before the window shows; the view fits it
        // to its shown size at its first paint.
        if (!files.empty()) {
            std::string why;
            if (Readable(files.front(), why)) {
                // A refusal is told by the view and leaves the window empty.
                window.View()->OpenImage(QString::fromStdString(files.front()));
            } else {
                window.View()->ShowMessage(QString::fromStdString(why));
                run = false;
                rc = 1;
            }
        }
        if (run) {
            window.RefreshRecent();
            window.show();
            rc = QApplication::exec();
        }
    }
    platescope::SaveViewerSettings(settingsPath, settings);
    return rc;
}
