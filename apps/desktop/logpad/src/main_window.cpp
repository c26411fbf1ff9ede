#include "main_window.h"

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QDragEnterEvent>
#include <QFileDialog>
#include <QFontDialog>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QMdiSubWindow>
#include <QMimeData>
#include <QPrintDialog>
#include <QPrintPreviewDialog>
#include <QPrinter>
#include <QProgressDialog>
#include <QStatusBar>
#include <QTextDocumentFragment>
#include <QToolBar>
#include <QVBoxLayout>
#include <cstring>

#include "dialogs.h"
#include "logpad/filters.h"
#include "logpad/settings.h"
#include "platform/mail.h"
#include "platform/notify.h"

namespace logpad_ui {

namespace {

QString Q(const std::string& s) {
    return QString::fromLocal8Bit(s.data(), qsizetype(s.size()));
}

std::string S(const QString& s) {
    return s.toLocal8Bit().toStdString();
}

// Keeps the windows painting while the compressor runs; Cancel stops
// waiting.
logpad::CompressWait BusyWait(QWidget* parent) {
    return [parent](const std::function<bool()>& finished) {
        QProgressDialog busy("Compressing...", "Cancel", 0, 0, parent);
        busy.setWindowModality(Qt::ApplicationModal);
        busy.setMinimumDuration(500);
        while (!finished()) {
            if (busy.wasCanceled()) return false;
            QApplication::processEvents(QEventLoop::AllEvents, 50);
        }
        return true;
    };
}

} // namespace

MainWindow::MainWindow(const logpad::CommandLine& line) : line_(line) {
    area_ = new QMdiArea;
    setCentralWidget(area_);
    setAcceptDrops(true);
    filters_ = new QComboBox;
    filters_->setMinimumContentsLength(30);
    filters_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    filters_->setObjectName("filterSelector");
    BuildMenus();
    statusBar()->showMessage(tr("Ready"));
    connect(filters_, &QComboBox::activated, this,
            [this](int) { logpad::SelectCurrentFilter(S(filters_->currentText())); });
    connect(area_, &QMdiArea::subWindowActivated, this, [this] { UpdateTitle(); });
    RefillFilterSelector();
    UpdateTitle();
}

MainWindow::~MainWindow() {
    // The documents close after this object is gone: nothing may call back.
    area_->disconnect(this);
    for (ChildFrame* f : Frames())
        f->disconnect(this);
}

void MainWindow::BuildMenus() {
    auto act = [this](QMenu* menu, const QString& text, auto slot,
                      QKeySequence key = {}) -> QAction* {
        QAction* a = menu->addAction(text);
        if (!key.isEmpty()) a->setShortcut(key);
        connect(a, &QAction::triggered, this, slot);
        return a;
    };
    auto active = [this](auto method) {
        return [this, method] {
            if (ChildFrame* f = ActiveFrame()) (f->Text()->*method)();
        };
    };
    QMenu* file = menuBar()->addMenu(tr("&File"));
    QAction* newAct = act(
        file, "&New", [this] { NewDocument(); }, QKeySequence::New);
    QAction* openAct = act(
        file, "&Open...", [this] { OpenWithDialog(); }, QKeySequence::Open);
    act(file, tr("&Close"), [this] { area_->closeActiveSubWindow(); });
    QAction* saveAct = act(
        file, "&Save", [this] { SaveActive(false); }, QKeySequence::Save);
    act(file, tr("Save &As..."), [this] { SaveActive(true); });
    file->addSeparator();
    QAction* printAct = act(
        file, "&Print...", [this] { Print(false); }, QKeySequence::Print);
    QAction* previewAct = act(file, tr("Print Pre&view"), [this] { Print(true); });
    file->addSeparator();
    QAction* send = act(file, tr("Sen&d..."), [this] { Send(); });
    if (!plat::mail_available()) {
        file->removeAction(send);
        send->deleteLater();
    }
    QAction* compress = act(file, tr("Co&mpress"), [this] { Compress(); });
    connect(file, &QMenu::aboutToShow, this, [compress] {
        const logpad::CompressSettings c = logpad::LoadCompressSettings();
        compress->setEnabled(!c.exe.empty() && !c.cmd.empty());
    });
    file->addSeparator();
    fileMenu_ = file;
    recentMark_ = file->addSeparator();
    act(file, tr("E&xit"), [this] { close(); });
    connect(file, &QMenu::aboutToShow, this, [this] { UpdateRecentFiles(); });

    QMenu* edit = menuBar()->addMenu(tr("&Edit"));
    act(edit, tr("&Undo"), active(&QPlainTextEdit::undo), QKeySequence::Undo);
    edit->addSeparator();
    QAction* cutAct = act(edit, tr("Cu&t"), active(&QPlainTextEdit::cut), QKeySequence::Cut);
    QAction* copyAct = act(
        edit, "&Copy",
        [this] {
            if (ChildFrame* f = ActiveFrame()) {
                if (f->Results()->hasFocus())
                    f->Results()->copy();
                else
                    f->Text()->copy();
            }
        },
        QKeySequence::Copy);
    QAction* pasteAct =
        act(edit, tr("&Paste"), active(&QPlainTextEdit::paste), QKeySequence::Paste);
    act(edit, tr("Select &All"), active(&QPlainTextEdit::selectAll), QKeySequence::SelectAll);
    edit->addSeparator();
    QAction* findAct = act(
        edit, "&Find...", [this] { Find(); }, QKeySequence::Find);
    act(edit, tr("Search &Strings..."), [this] { SearchStrings(); });
    act(edit, tr("C&onfiguration..."), [this] { Configuration(); });
    QAction* filterAct = act(edit, tr("F&ilter"), [this] { RunFilter(); });

    QMenu* view = menuBar()->addMenu(tr("&View"));
    QToolBar* bar = addToolBar("Toolbar");
    bar->setObjectName("toolbar");
    view->addAction(bar->toggleViewAction());
    QAction* statusAct = view->addAction("&Status Bar");
    statusAct->setCheckable(true);
    statusAct->setChecked(true);
    connect(statusAct, &QAction::toggled, statusBar(), &QStatusBar::setVisible);

    QMenu* format = menuBar()->addMenu(tr("F&ormat"));
    act(format, tr("&Font..."), [this] { ChooseFont(); });

    QMenu* window = menuBar()->addMenu(tr("&Window"));
    act(window, tr("&New Window"), [this] { NewWindow(); });
    act(window, tr("&Cascade"), [this] { area_->cascadeSubWindows(); });
    act(window, tr("&Tile"), [this] { area_->tileSubWindows(); });

    QMenu* help = menuBar()->addMenu(tr("&Help"));
    QAction* aboutAct = act(help, tr("&About logpad..."), [this] { About(); });

    bar->addAction(newAct);
    bar->addAction(openAct);
    bar->addAction(saveAct);
    bar->addSeparator();
    bar->addAction(findAct);
    bar->addAction(filterAct);
    bar->addWidget(filters_);
    bar->addSeparator();
    bar->addAction(cutAct);
    bar->addAction(copyAct);
    bar->addAction(pasteAct);
    bar->addSeparator();
    bar->addAction(previewAct);
    bar->addAction(printAct);
    bar->addAction(aboutAct);
}

void MainWindow::UpdateRecentFiles() {
    for (QAction* a : recent_)
        a->deleteLater();
    recent_.clear();
    int n = 0;
    for (const std::string& path : logpad::LoadRecentFiles()) {
        auto* a = new QAction(QString("&%1 ").arg(++n) + Q(path), fileMenu_);
        connect(a, &QAction::triggered, this, [this, path] { OpenDocument(path); });
        fileMenu_->insertAction(recentMark_, a);
        recent_.push_back(a);
    }
}

std::vector<ChildFrame*> MainWindow::Frames() const {
    std::vector<ChildFrame*> frames;
    for (QMdiSubWindow* sub : area_->subWindowList())
        if (auto* f = qobject_cast<ChildFrame*>(sub->widget())) frames.push_back(f);
    return frames;
}

ChildFrame* MainWindow::ActiveFrame() const {
    QMdiSubWindow* sub = area_->activeSubWindow();
    if (!sub && !area_->subWindowList().isEmpty()) sub = area_->subWindowList().back();
    return sub ? qobject_cast<ChildFrame*>(sub->widget()) : nullptr;
}

void MainWindow::UpdateTitle() {
    QString title = "logpad";
    if (ChildFrame* f = ActiveFrame())
        title += " - [" + Q(f->Title()) + (f->Modified() ? " *" : "") + "]";
    setWindowTitle(title);
    emit TitleChanged(title);
}

static QMdiSubWindow* AddFrame(QMdiArea* area, ChildFrame* frame, bool& maximiseChild) {
    QMdiSubWindow* sub = area->addSubWindow(frame);
    sub->setAttribute(Qt::WA_DeleteOnClose);
    sub->setWindowTitle(Q(frame->Title()));
    sub->resize(area->width() * 4 / 5 + 1, area->height() * 4 / 5 + 1);
    if (maximiseChild) {
        maximiseChild = false;
        sub->showMaximized();
    } else {
        sub->show();
    }
    return sub;
}

ChildFrame* MainWindow::OpenDocument(const std::string& path) {
    auto* frame = new ChildFrame(!line_.noCheckUpdate);
    if (!frame->Open(path)) {
        delete frame;
        return nullptr;
    }
    logpad::AddRecentFile(path);
    QMdiSubWindow* sub = Show(frame);
    if (!line_.search.empty()) {
        frame->SetAutoSearch(line_.search);
        line_.search.clear();
    }
    area_->setActiveSubWindow(sub);
    UpdateTitle();
    return frame;
}

ChildFrame* MainWindow::NewDocument() {
    auto* frame = new ChildFrame(false);
    frame->NewDocument("Untitled" + std::to_string(++untitled_));
    QMdiSubWindow* sub = Show(frame);
    area_->setActiveSubWindow(sub);
    UpdateTitle();
    return frame;
}

ChildFrame* MainWindow::NewWindow() {
    ChildFrame* active = ActiveFrame();
    if (!active) return nullptr;
    auto* frame = new ChildFrame(!line_.noCheckUpdate, active->Document());
    QMdiSubWindow* sub = Show(frame);
    area_->setActiveSubWindow(sub);
    UpdateTitle();
    return frame;
}

QMdiSubWindow* MainWindow::Show(ChildFrame* frame) {
    QMdiSubWindow* sub = AddFrame(area_, frame, line_.maximiseChild);
    sub->setWindowTitle(Q(frame->Title()) + (frame->Modified() ? " *" : ""));
    connect(frame, &ChildFrame::TitleChanged, this, [this, frame, sub] {
        sub->setWindowTitle(Q(frame->Title()) + (frame->Modified() ? " *" : ""));
        UpdateTitle();
    });
    return sub;
}

void MainWindow::TakeHandOver(const std::string& path) {
    OpenDocument(path);
    showNormal();
    raise();
    activateWindow();
}

void MainWindow::dragEnterEvent(QDragEnterEvent* event) {
    if (event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void MainWindow::dropEvent(QDropEvent* event) {
    for (const QUrl& url : event->mimeData()->urls())
        if (url.isLocalFile()) OpenDocument(S(url.toLocalFile()));
}

void MainWindow::OpenWithDialog() {
    const QString chosen = QFileDialog::getOpenFileName(
        this, "Open", QString(),
        "Log Files (*.txt *.log *.hst);;Engine logs (*.txt);;Platerun logs (*.log);;History Files "
        "(*.hst);;All Files (*)");
    if (!chosen.isEmpty()) OpenDocument(S(chosen));
}

bool MainWindow::SaveActive(bool choosePath) {
    ChildFrame* f = ActiveFrame();
    if (!f) return false;
    std::string path = f->Path();
    if (choosePath || path.empty()) {
        const QString chosen = QFileDialog::getSaveFileName(this, "Save As", Q(path));
        if (chosen.isEmpty()) return false;
        path = S(chosen);
    }
    return f->Save(path);
}

void MainWindow::Print(bool preview) {
    ChildFrame* f = ActiveFrame();
    if (!f) return;
    QPrinter printer;
    printer.setPageMargins(QMarginsF(25.4, 25.4, 25.4, 25.4), QPageLayout::Millimeter);
    auto render = [f](QPrinter* p) {
        f->Text()->setLineWrapMode(QPlainTextEdit::WidgetWidth);
        f->Text()->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        f->Text()->print(p);
        f->Text()->setLineWrapMode(QPlainTextEdit::NoWrap);
        f->Text()->setWordWrapMode(QTextOption::NoWrap);
    };
    if (preview) {
        QPrintPreviewDialog dialog(&printer, this);
        connect(&dialog, &QPrintPreviewDialog::paintRequested, this, render);
        dialog.exec();
    } else {
        QPrintDialog dialog(&printer, this);
        if (dialog.exec() == QDialog::Accepted) render(&printer);
    }
}

void MainWindow::About() {
    QDialog dialog(this);
    dialog.setWindowTitle(tr("About logpad"));
    auto* layout = new QVBoxLayout(&dialog);
    auto* icon = new QLabel;
    icon->setPixmap(windowIcon().pixmap(32, 32));
    layout->addWidget(icon);
    layout->addWidget(new QLabel(tr("logpad - the log viewer")));
    dialog.exec();
}

void MainWindow::Find() {
    ChildFrame* f = ActiveFrame();
    if (!f) return;
    const std::string handed = logpad::FindDialogText(
        S(f->Text()->textCursor().selection().toPlainText()), S(f->Results()->SelectedText()));
    FindDialog dialog(handed, logpad::kMatchCase | logpad::kWholeWords, this);
    if (dialog.exec() != QDialog::Accepted || dialog.Chosen().empty()) return;
    f->FindInFile(dialog.Chosen(), dialog.Options());
}

void MainWindow::SearchStrings() {
    SearchStringsDialog dialog(this);
    dialog.exec();
}

void MainWindow::Configuration() {
    ConfigDialog dialog(this);
    connect(&dialog, &ConfigDialog::FontRequested, this, [this] { ChooseFont(); });
    connect(&dialog, &ConfigDialog::FiltersChanged, this, [this] { RefillFilterSelector(); });
    dialog.exec();
}

void MainWindow::ChooseFont() {
    logpad::FontSettings f = logpad::LoadFontSettings();
    QFont initial = ActiveFrame() ? ActiveFrame()->Text()->font() : font();
    bool ok = false;
    const QFont chosen = QFontDialog::getFont(&ok, initial, this, "Font");
    if (!ok) return;
    std::memset(f.record.faceName, 0, sizeof f.record.faceName);
    const std::string face = S(chosen.family()).substr(0, sizeof f.record.faceName - 1);
    std::memcpy(f.record.faceName, face.data(), face.size());
    f.size = int(chosen.pointSizeF() * 10 + 0.5);
    f.bold = chosen.weight() == QFont::Bold;
    f.italic = chosen.italic();
    f.record.weight = chosen.bold() ? 700 : 400;
    f.record.italic = chosen.italic() ? 1 : 0;
    f.colour = 0;
    logpad::SaveFontSettings(f);
}

void MainWindow::RunFilter() {
    if (ChildFrame* f = ActiveFrame()) f->RunFilter();
}

int MainWindow::Compress() {
    ChildFrame* f = ActiveFrame();
    if (!f) return 0;
    return logpad::Compress(f->Source(), nullptr, BusyWait(this));
}

void MainWindow::Send() {
    ChildFrame* f = ActiveFrame();
    if (!f) return;
    logpad::MailSettings m = logpad::LoadMailSettings(false);
    if (m.recipient.empty() && m.address.empty()) m = logpad::LoadMailSettings(true);
    std::string note;
    if (m.bugReport && !f->Results()->hasFocus()) {
        BugReportDialog report(this);
        if (report.exec() != QDialog::Accepted) return;
        note = report.Report();
    }
    logpad::SendLogMail(f->Source(), note, BusyWait(this));
}

void MainWindow::RefillFilterSelector() {
    const int previous = filters_->currentIndex();
    filters_->clear();
    const logpad::SelectorContents c = logpad::FillFilterSelector(previous);
    for (const std::string& name : c.names)
        filters_->addItem(Q(name));
    filters_->setCurrentIndex(c.selected);
    if (c.makeCurrent) logpad::SelectCurrentFilter(c.names[std::size_t(c.selected)]);
}

} // namespace logpad_ui
