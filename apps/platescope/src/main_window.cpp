#include "main_window.h"

#include <QAction>
#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QStatusBar>
#include <QToolBar>

#include "platescope/printing.h"
#include "platescope/startup.h"

MainWindow::MainWindow(platescope::ViewerSettings& settings, int timerMs) : settings_(settings) {
    view_ = new ScopeView(settings_, this, timerMs);
    setCentralWidget(view_);
    status_ = new QLabel(this);
    statusBar()->addWidget(status_, 1);
    connect(view_, &ScopeView::StatusText, status_, &QLabel::setText);
    connect(view_, &ScopeView::TitleChanged, this, &QWidget::setWindowTitle);
    setWindowTitle("platescope");
    setWindowIcon(ProgramIcon());

    auto act = [this](const QString& text, const QKeySequence& key, auto slot) {
        QAction* a = new QAction(text, this);
        if (!key.isEmpty()) a->setShortcut(key);
        connect(a, &QAction::triggered, this, slot);
        return a;
    };
    QAction* open = act("&Open...", QKeySequence("Ctrl+O"), [this] { OpenFile(); });
    QAction* close = act("&Close", QKeySequence("Ctrl+W"), [this] { view_->OpenImage({}); });
    QAction* exit = act("E&xit", {}, [this] { this->close(); });
    QAction* fit = act("Scale to &Fit", {}, [this] { view_->ScaleToFit(); });
    QAction* rotate = act("&Rotate", {}, [this] { view_->Rotate(); });
    QAction* mirror = act("&Mirror", {}, [this] { view_->Mirror(); });
    QAction* flip = act("Fli&p", {}, [this] { view_->Flip(); });
    QAction* crop = act("Crop Image", {}, [this] { view_->ToggleCrop(); });
    crop->setCheckable(true);
    QAction* about = act("&About platescope...", {}, [this] { About(); });
    QAction* print = act("&Print...", QKeySequence("Ctrl+P"), [this] { view_->Print(false); });
    QAction* closePrint =
        act("C&lose and Print...", QKeySequence("Ctrl+L"), [this] { view_->Print(true); });
    QAction* preview = act("Print Pre&view", {}, [this] { view_->PrintPreview(); });
    QAction* setup = act("P&rint Setup...", {}, [this] { view_->PrintSetup(); });
    QAction* overview = act("Image O&verview", {}, [this] { view_->ToggleOverview(); });
    overview->setCheckable(true);
    QAction* dot = act("&Dot percentage area", {}, [this] { view_->ToggleDot(); });
    dot->setCheckable(true);
    QAction* info = act("&Image Info...", {}, [this] { view_->ShowImageInfo(); });
    QAction* config = act("&Configuration...", {}, [this] { view_->Configure(); });
    actions_ = {
        {"open", open},       {"close", close},   {"print", print},   {"closeprint", closePrint},
        {"preview", preview}, {"setup", setup},   {"fit", fit},       {"overview", overview},
        {"rotate", rotate},   {"mirror", mirror}, {"flip", flip},     {"dot", dot},
        {"crop", crop},       {"info", info},     {"config", config}, {"about", about}};
    connect(view_, &ScopeView::OverviewChanged, overview, &QAction::setChecked);
    connect(view_, &ScopeView::DotModeChanged, dot, &QAction::setChecked);
    connect(view_, &ScopeView::CropModeChanged, crop, &QAction::setChecked);
    connect(view_, &ScopeView::HideFrame, this, [this] {
        setWindowTitle(
            QString::fromStdString(platescope::PrintingTitle(windowTitle().toStdString())));
        hide();
    });
    connect(view_, &ScopeView::CloseRequested, this, [this] { this->close(); });
    // The commands that need an image follow it.
    auto follow = [this, close, print, closePrint, preview, fit, overview, rotate, mirror, flip,
                   dot, crop, info] {
        const bool on = view_->HasImage();
        for (QAction* a : {close, print, closePrint, preview, fit, overview, rotate, mirror, flip,
                           dot, crop, info})
            a->setEnabled(on);
    };
    connect(view_, &ScopeView::TitleChanged, this, follow);
    connect(view_, &ScopeView::TitleChanged, this, [this] { RefreshRecent(); });
    follow();
    // The tool windows come and go with the application's activation.
    connect(qApp, &QGuiApplication::applicationStateChanged, view_, [this](Qt::ApplicationState s) {
        view_->ActivationChanged(s == Qt::ApplicationActive);
    });

    QMenu* file = menuBar()->addMenu("&File");
    file->addAction(open);
    file->addAction(close);
    file->addAction(print);
    file->addAction(closePrint);
    file->addAction(preview);
    file->addAction(setup);
    file->addSeparator();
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
    file->addAction(exit);
    QToolBar* bar = addToolBar("Toolbar");
    QMenu* view = menuBar()->addMenu("&View");
    view->addAction(bar->toggleViewAction());
    view->addAction(fit);
    view->addAction(overview);
    view->addAction(rotate);
    view->addAction(mirror);
    view->addAction(flip);
    view->addAction(dot);
    view->addAction(crop);
    view->addAction(info);
    view->addAction(config);
    menuBar()->addMenu("&Help")->addAction(about);

    bar->addAction(open);
    bar->addAction(close);
    bar->addSeparator();
    bar->addAction(print);
    bar->addSeparator();
    bar->addAction(fit);
    bar->addAction(overview);
    bar->addAction(rotate);
    bar->addAction(mirror);
    bar->addAction(flip);
    bar->addSeparator();
    bar->addAction(dot);
    bar->addAction(crop);
    bar->addSeparator();
    bar->addAction(info);
    bar->addAction(config);
    bar->addSeparator();
    bar->addAction(about);
    resize(1000, 760);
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
    QStringList filters;
    for (const auto& f : platescope::OpenFilter())
        filters << QString::fromStdString(f.first);
    const QString path = QFileDialog::getOpenFileName(this, "Open", QString(), filters.join(";;"));
    if (!path.isEmpty()) view_->OpenImage(path);
}

void MainWindow::About() {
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

int PrintFromCommandLine(platescope::ViewerSettings& settings, const std::string& settingsPath,
                         const std::vector<std::string>& files) {
    if (files.empty()) return 1;
    MainWindow window(settings);
    window.View()->SetInteractive(false);
    window.View()->SetSettingsPath(settingsPath);
    if (!window.View()->OpenImage(QString::fromStdString(files.front()))) return 1;
    return window.View()->PrintDirect() ? 0 : 1;
}
