#include "main_window.h"

#include <QAction>
#include <QFileDialog>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QStatusBar>
#include <QToolBar>

#include "platescope/startup.h"

MainWindow::MainWindow(platescope::ViewerSettings& settings, int timerMs) : settings_(settings) {
    view_ = new ScopeView(settings_, this, timerMs);
    setCentralWidget(view_);
    status_ = new QLabel(this);
    statusBar()->addWidget(status_, 1);
    connect(view_, &ScopeView::StatusText, status_, &QLabel::setText);
    connect(view_, &ScopeView::TitleChanged, this, &QWidget::setWindowTitle);
    setWindowTitle("platescope");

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

    QMenu* file = menuBar()->addMenu("&File");
    file->addAction(open);
    file->addAction(close);
    file->addSeparator();
    file->addAction(exit);
    QToolBar* bar = addToolBar("Toolbar");
    QMenu* view = menuBar()->addMenu("&View");
    view->addAction(bar->toggleViewAction());
    view->addAction(fit);
    view->addAction(rotate);
    view->addAction(mirror);
    view->addAction(flip);
    view->addAction(crop);
    menuBar()->addMenu("&Help")->addAction(about);

    bar->addAction(open);
    bar->addAction(close);
    bar->addSeparator();
    bar->addAction(fit);
    bar->addAction(rotate);
    bar->addAction(mirror);
    bar->addAction(flip);
    bar->addSeparator();
    bar->addAction(crop);
    bar->addSeparator();
    bar->addAction(about);
    resize(1000, 760);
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
    QMessageBox::about(this, "About platescope",
                       "platescope\nImage viewer of the plate output path");
}
