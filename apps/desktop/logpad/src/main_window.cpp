/*
 * Runs the viewer's main window, an MDI area in which a sub-window holds a ChildFrame and a frame
 * holds a possibly shared document. Commands from menus, toolbar and shortcuts look up the active
 * frame when they are triggered and do nothing when there is none. Opening, creating and
 * duplicating a document all go through Show, TakeCommandLineSearch, Activate and UpdateTitle in
 * that order. UpdateMenus runs whenever a window comes, goes or is activated, and rebuilds the
 * File and Edit menus from the order that BuildMenus recorded. The printer, the filter selector
 * and the parsed command line are shared state that outlives a single command.
 */
#include "main_window.h"

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QFileDialog>
#include <QFontDatabase>
#include <QFontInfo>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QMdiSubWindow>
#include <QMimeData>
#include <QPageSetupDialog>
#include <QPrintDialog>
#include <QPrintPreviewDialog>
#include <QPrinter>
#include <QStatusBar>
#include <QTextDocumentFragment>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "KxAppIcon.h"
#include "KxComposeDialog.h"
#include "dialogs.h"
#include "logpad/filters.h"
#include "logpad/settings.h"
#include "platform/mail.h"
#include "platform/notify.h"

namespace logpad_ui {

namespace {

// The core library works on strings in the local 8-bit encoding, and Qt on UTF-16. The explicit
// size keeps bytes after an embedded zero.
QString Q(const std::string& s) {
    return QString::fromLocal8Bit(s.data(), qsizetype(s.size()));
}

// The way back from Q. Characters that the local encoding lacks do not survive it, so a path taken
// through S and Q may differ from the one chosen.
std::string S(const QString& s) {
    return s.toLocal8Bit().toStdString();
}

} // namespace

MainWindow::MainWindow(const logpad::CommandLine& line) : line_(line) {
    // A mail that asks for the mail program's dialog shows the compose
    // dialog before anything is sent.
    kxsup::InstallComposeDialog(qApp);
    area_ = new QMdiArea;
    setCentralWidget(area_);
    setAcceptDrops(true);
    filters_ = new QComboBox;
    filters_->setMinimumContentsLength(30);
    filters_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    filters_->setObjectName("filterSelector");
    // The filter selector has to exist before this call, because BuildMenus places it on the
    // toolbar. UpdateMenus has to wait until after it, because it uses windowMenu_ and menuOrder_,
    // which are filled here.
    BuildMenus();
    statusBar()->showMessage(tr("Ready"));
    // The lock keys' panes keep their width when their lock is off.
    const char* const names[] = {"CAPS", "NUM", "SCRL"};
    for (int i = 0; i < 3; ++i) {
        auto* pane = new QLabel;
        pane->setObjectName(QString("indicator") + names[i]);
        pane->setAlignment(Qt::AlignCenter);
        // The width is measured from the name and not from the label's text, which is empty while
        // the lock is off. The 8 pixels are room around the name.
        pane->setMinimumWidth(pane->fontMetrics().horizontalAdvance(names[i]) + 8);
        pane->setFrameShape(QFrame::Panel);
        pane->setFrameShadow(QFrame::Sunken);
        statusBar()->addPermanentWidget(pane);
        indicators_[i] = pane;
    }
    locks_ = plat::keyboard_locks;
    connect(&indicatorTimer_, &QTimer::timeout, this, [this] { UpdateIndicators(); });
    // The lock state is polled four times a second. The direct call below fills the panes at once
    // instead of after the first 250 ms.
    indicatorTimer_.start(250);
    UpdateIndicators();
    // QComboBox emits activated only for a choice made by the user. RefillFilterSelector can
    // therefore clear and reselect without writing the setting back through this connection.
    connect(filters_, &QComboBox::activated, this,
            [this](int) { logpad::SelectCurrentFilter(S(filters_->currentText())); });
    connect(area_, &QMdiArea::subWindowActivated, this, [this] {
        UpdateTitle();
        UpdateMenus();
    });
    RefillFilterSelector();
    UpdateTitle();
    UpdateMenus();
    // The application icon, when the installation or the program has one.
    const QIcon icon = KxLoadAppIcon(128);
    if (!icon.isNull()) setWindowIcon(icon);
}

// Without a document the menus hold only what works without one; the
// toolbar's buttons stay and do nothing.
void MainWindow::UpdateMenus() {
    const bool any = !area_->subWindowList().isEmpty();
    windowMenu_->setVisible(any);
    for (const auto& [menu, order] : menuOrder_) {
        // The wanted entries come from the recorded order and not from the menu, since a menu
        // already reduced no longer knows where its missing entries belong.
        QList<QAction*> wanted;
        for (QAction* a : order)
            if (any || !documentCommands_.count(a)) wanted << a;
        // Recent-file entries are left out of the comparison. They are not part of the recorded
        // order, so with them the two lists would differ each time and the menu would be rebuilt
        // for nothing.
        QList<QAction*> shown;
        for (QAction* a : menu->actions())
            if (std::find(recent_.begin(), recent_.end(), a) == recent_.end()) shown << a;
        if (shown == wanted) continue;
        // The recent files are put back when the menu opens.
        for (QAction* a : menu->actions())
            menu->removeAction(a);
        // removeAction only detaches an action and does not delete it, so the same objects, with
        // their shortcuts and connections, can be added again here.
        menu->addActions(wanted);
    }
}

MainWindow::~MainWindow() {
    // The documents close after this object is gone: nothing may call back.
    area_->disconnect(this);
    // Show connects each sub-window's destroyed signal, and each frame's TitleChanged, to lambdas
    // that use this window's members. Both kinds are cut here while the sub-windows can still be
    // listed.
    for (QMdiSubWindow* sub : area_->subWindowList())
        sub->disconnect(this);
    for (ChildFrame* f : Frames())
        f->disconnect(this);
}

void MainWindow::BuildMenus() {
    // The accelerators are the program's own on every platform, the
    // alternatives included (Alt+Backspace, Shift+Del, Ctrl+Ins, Shift+Ins).
    auto act = [this](QMenu* menu, const QString& text, auto slot,
                      QList<QKeySequence> keys = {}) -> QAction* {
        // An action without a menu belongs to the window and is added to it directly. A shortcut
        // works only when its action is attached to some widget, so without addAction the key
        // would do nothing.
        QAction* a = menu ? menu->addAction(text) : new QAction(text, this);
        if (!menu) addAction(a);
        a->setShortcuts(keys);
        connect(a, &QAction::triggered, this, slot);
        return a;
    };
    using K = QKeySequence;
    // The status bar's prompt and the fly-by text of a command ("prompt\ntip").
    auto prompt = [](QAction* a, const QString& text) {
        // For "Create a new document\nNew" the break is at index 21: the first 21 characters
        // become the status tip and "New" the tool tip. A text without a break sets the status tip
        // only.
        const qsizetype cut = text.indexOf('\n');
        a->setStatusTip(cut < 0 ? text : text.left(cut));
        if (cut >= 0) a->setToolTip(text.mid(cut + 1));
    };
    // Commands that need a document: the menus without a document leave
    // them out.
    auto docOnly = [this](QAction* a) {
        documentCommands_.insert(a);
        return a;
    };
    // The edit commands act on the pane that has the focus: the result
    // pane when it has (or last had) it, else the text pane.
    auto active = [this](auto method) {
        // The outer call only stores the member function. The frame and its pane are looked up at
        // each trigger, so the one action serves whichever document is active then.
        return [this, method] {
            if (ChildFrame* f = ActiveFrame()) {
                QPlainTextEdit* pane =
                    f->ResultsActive() ? static_cast<QPlainTextEdit*>(f->Results()) : f->Text();
                (pane->*method)();
            }
        };
    };
    QMenu* file = menuBar()->addMenu(tr("&File"));
    QAction* newAct = act(file, "&New", [this] { NewDocument(); }, {K(Qt::CTRL | Qt::Key_N)});
    prompt(newAct, tr("Create a new document\nNew"));
    QAction* openAct =
        act(file, "&Open...", [this] { OpenWithDialog(); }, {K(Qt::CTRL | Qt::Key_O)});
    prompt(openAct, tr("Open an existing document\nOpen"));
    prompt(docOnly(act(file, tr("&Close"), [this] { area_->closeActiveSubWindow(); })),
           tr("Close the active document\nClose"));
    QAction* saveAct =
        docOnly(act(file, "&Save", [this] { SaveActive(false); }, {K(Qt::CTRL | Qt::Key_S)}));
    prompt(saveAct, tr("Save the active document\nSave"));
    prompt(docOnly(act(file, tr("Save &As..."), [this] { SaveActive(true); })),
           tr("Save the active document with a new name\nSave As"));
    // A separator is an action as well. Marking it as document-only keeps stray lines out of the
    // menu when the commands around it are left out.
    docOnly(file->addSeparator());
    QAction* printAct =
        docOnly(act(file, "&Print...", [this] { Print(false); }, {K(Qt::CTRL | Qt::Key_P)}));
    prompt(printAct, tr("Print the active document\nPrint"));
    QAction* previewAct = docOnly(act(file, tr("Print Pre&view"), [this] { Print(true); }));
    prompt(previewAct, tr("Display full pages\nPrint Preview"));
    prompt(act(file, tr("P&rint Setup..."), [this] { PrintSetup(); }),
           tr("Change the printer and printing options\nPrint Setup"));
    // The recent files go between Print Setup and Send.
    file->addSeparator();
    fileMenu_ = file;
    // UpdateRecentFiles inserts its entries before this separator. It is deliberately not passed
    // to docOnly, because the recent files are offered without a document too and need their
    // anchor in the menu.
    recentMark_ = file->addSeparator();
    QAction* send = act(file, tr("Sen&d..."), [this] { Send(); });
    prompt(send, tr("Send the active document through electronic mail\nSend"));
    // The entry has to go before menuOrder_ is recorded further down. Otherwise UpdateMenus would
    // keep a pointer to a deleted action and try to put it back.
    if (!plat::mail_available()) {
        file->removeAction(send);
        send->deleteLater();
    } else {
        docOnly(send);
    }
    QAction* compress = docOnly(act(file, tr("Co&mpress"), [this] { Compress(); }));
    prompt(compress, tr("Compress the active document with the configured compressor\nCompress"));
    // The compressor settings can change while the program runs, so they are read again each time
    // the menu opens. The command needs both a program and a command line; with either one empty
    // it is greyed out.
    connect(file, &QMenu::aboutToShow, this, [compress] {
        const logpad::CompressSettings c = logpad::LoadCompressSettings();
        compress->setEnabled(!c.exe.empty() && !c.cmd.empty());
    });
    docOnly(file->addSeparator());
    prompt(act(file, tr("E&xit"), [this] { close(); }),
           tr("Quit the application; prompts to save documents\nExit"));
    connect(file, &QMenu::aboutToShow, this, [this] { UpdateRecentFiles(); });

    QMenu* edit = menuBar()->addMenu(tr("&Edit"));
    prompt(docOnly(act(edit, tr("&Undo"), active(&QPlainTextEdit::undo),
                       {K(Qt::CTRL | Qt::Key_Z), K(Qt::ALT | Qt::Key_Backspace)})),
           tr("Undo the last action\nUndo"));
    docOnly(edit->addSeparator());
    QAction* cutAct = docOnly(act(edit, tr("Cu&t"), active(&QPlainTextEdit::cut),
                                  {K(Qt::CTRL | Qt::Key_X), K(Qt::SHIFT | Qt::Key_Delete)}));
    prompt(cutAct, tr("Cut the selection and put it on the Clipboard\nCut"));
    QAction* copyAct = docOnly(act(edit, "&Copy", active(&QPlainTextEdit::copy),
                                   {K(Qt::CTRL | Qt::Key_C), K(Qt::CTRL | Qt::Key_Insert)}));
    prompt(copyAct, tr("Copy the selection and put it on the Clipboard\nCopy"));
    QAction* pasteAct = docOnly(act(edit, tr("&Paste"), active(&QPlainTextEdit::paste),
                                    {K(Qt::CTRL | Qt::Key_V), K(Qt::SHIFT | Qt::Key_Insert)}));
    prompt(pasteAct, tr("Insert Clipboard contents\nPaste"));
    prompt(docOnly(act(edit, tr("Select &All"), active(&QPlainTextEdit::selectAll), {})),
           tr("Select the entire document\nSelect All"));
    docOnly(edit->addSeparator());
    QAction* findAct = docOnly(act(edit, "&Find...", [this] { Find(); }));
    prompt(findAct, tr("Find the specified text\nFind"));
    prompt(docOnly(act(edit, tr("Search &Strings..."), [this] { SearchStrings(); })),
           tr("Edit the lists of search strings\nSearch Strings"));
    prompt(act(edit, tr("C&onfiguration..."), [this] { Configuration(); }),
           tr("Set the temporary folder, the compressor, the font, the filters and the "
              "mail\nConfiguration"));
    QAction* filterAct = docOnly(act(edit, tr("F&ilter"), [this] { RunFilter(); }));
    prompt(filterAct, tr("Apply the filter chosen in the toolbar\nFilter"));

    QMenu* view = menuBar()->addMenu(tr("&View"));
    QToolBar* bar = addToolBar("Toolbar");
    bar->setObjectName("toolbar");
    bar->toggleViewAction()->setText(tr("&Toolbar"));
    prompt(bar->toggleViewAction(), tr("Show or hide the toolbar\nToggle ToolBar"));
    view->addAction(bar->toggleViewAction());
    QAction* statusAct = view->addAction("&Status Bar");
    prompt(statusAct, tr("Show or hide the status bar\nToggle StatusBar"));
    statusAct->setCheckable(true);
    statusAct->setChecked(true);
    connect(statusAct, &QAction::toggled, statusBar(), &QStatusBar::setVisible);

    QMenu* format = menuBar()->addMenu(tr("F&ormat"));
    prompt(act(format, tr("&Font..."), [this] { ChooseFont(); }),
           tr("Choose the font and colour of the text\nFont"));

    QMenu* window = menuBar()->addMenu(tr("&Window"));
    // This is the action that stands for the whole menu in the menu bar. Hiding it in UpdateMenus
    // removes the Window title itself, not just its entries.
    windowMenu_ = window->menuAction();
    prompt(act(window, tr("&New Window"), [this] { NewWindow(); }),
           tr("Open another window for the active document\nNew Window"));
    prompt(act(window, tr("&Cascade"), [this] { area_->cascadeSubWindows(); }),
           tr("Arrange windows so they overlap\nCascade Windows"));
    prompt(act(window, tr("&Tile"), [this] { area_->tileSubWindows(); }),
           tr("Arrange windows as non-overlapping tiles\nTile Windows"));
    prompt(act(window, tr("&Arrange Icons"), [this] { ArrangeIcons(); }),
           tr("Arrange icons at the bottom of the window\nArrange Icons"));
    connect(window, &QMenu::aboutToShow, this, [this] { UpdateWindowList(); });

    QMenu* help = menuBar()->addMenu(tr("&Help"));
    prompt(act(help, tr("&Help Topics"), [this] { Help(false); }, {K(Qt::Key_F1)}),
           tr("List Help topics\nHelp Topics"));
    help->addSeparator();
    QAction* aboutAct = act(help, tr("&About logpad..."), [this] { About(); });
    prompt(aboutAct, tr("Display program information, version number and copyright\nAbout"));
    // The order is recorded once File and Edit are complete. An entry added to either menu after
    // this point is unknown to UpdateMenus and disappears at its next rebuild, unless it is in
    // recent_.
    for (QMenu* m : {file, edit})
        menuOrder_.push_back({m, m->actions()});
    // Accelerators without a menu entry: context help and the panes.
    act(nullptr, tr("Context Help"), [this] { Help(true); }, {K(Qt::SHIFT | Qt::Key_F1)});
    act(nullptr, tr("Next Pane"), [this] { NextPane(false); }, {K(Qt::Key_F6)});
    act(nullptr, tr("Previous Pane"), [this] { NextPane(true); }, {K(Qt::SHIFT | Qt::Key_F6)});

    // The toolbar shares its actions with the menus, so state, tips and handlers are the same in
    // both. UpdateMenus detaches actions from the menus only, which is why the handlers must cope
    // with having no active frame.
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

// The minimised documents line up along the bottom of the workspace from its
// left edge, in the order they were opened; a row that is full continues
// above the one before.
void MainWindow::ArrangeIcons() {
    const QSize room = area_->viewport()->size();
    int x = 0;
    int bottom = room.height();
    int rowHeight = 0;
    for (QMdiSubWindow* sub : area_->subWindowList(QMdiArea::CreationOrder)) {
        if (!sub->isMinimized() || sub->isHidden()) continue;
        const QSize size = sub->size();
        // In a room 500 wide and 300 high, icons of 200 by 30 go to (0, 270) and (200, 270). The
        // third would reach 600, so bottom drops to 270 and it goes to (0, 240). The test x > 0
        // lets an icon wider than the room stay first in its row instead of leaving an empty row
        // below it.
        if (x > 0 && x + size.width() > room.width()) {
            x = 0;
            bottom -= rowHeight;
            rowHeight = 0;
        }
        sub->move(x, bottom - size.height());
        x += size.width();
        // The tallest icon of a row decides how far the next row moves up, so rows of mixed
        // heights do not overlap.
        rowHeight = std::max(rowHeight, size.height());
    }
}

void MainWindow::UpdateRecentFiles() {
    for (QAction* a : recent_)
        a->deleteLater();
    recent_.clear();
    int n = 0;
    for (const std::string& path : logpad::LoadRecentFiles()) {
        // The path is joined on after arg() has run, so a percent sign in a file name is not taken
        // for a placeholder. The ampersand makes the first digit of the number the mnemonic.
        auto* a = new QAction(QString("&%1 ").arg(++n) + Q(path), fileMenu_);
        // The lambda keeps its own copy of the path, because the loaded list is gone by the time
        // the entry is picked.
        connect(a, &QAction::triggered, this, [this, path] { OpenDocument(path); });
        fileMenu_->insertAction(recentMark_, a);
        recent_.push_back(a);
    }
}

void MainWindow::UpdateWindowList() {
    for (QAction* a : windowList_)
        delete a;
    windowList_.clear();
    QMenu* menu = windowMenu_->menu();
    // Numbers follow the order in which the windows were opened, so they do not change when
    // another window is activated.
    const QList<QMdiSubWindow*> subs = area_->subWindowList(QMdiArea::CreationOrder);
    if (subs.isEmpty()) return;
    windowList_.push_back(menu->addSeparator());
    int n = 0;
    for (QMdiSubWindow* sub : subs) {
        auto* a = menu->addAction(QString("&%1 ").arg(++n) + sub->windowTitle());
        a->setCheckable(true);
        a->setChecked(sub == area_->activeSubWindow());
        connect(a, &QAction::triggered, this, [this, sub] {
            // The entries stay in the menu until it is next opened, and a window may close in
            // between. The pointer is therefore only compared with the living windows before it is
            // used.
            if (area_->subWindowList().contains(sub)) Activate(sub);
        });
        windowList_.push_back(a);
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
    // The area reports no active sub-window while another top-level window, such as a dialog, is
    // active. The last one in the list, the newest, then stands in, so null means that there is no
    // window or that it holds no ChildFrame.
    if (!sub && !area_->subWindowList().isEmpty()) sub = area_->subWindowList().back();
    return sub ? qobject_cast<ChildFrame*>(sub->widget()) : nullptr;
}

void MainWindow::UpdateTitle() {
    QString title = "logpad";
    if (ChildFrame* f = ActiveFrame()) title += " - [" + Q(f->Title()) + "]";
    setWindowTitle(title);
    // main forwards this signal to the presence of the running instance, so that its title follows
    // the window's.
    emit TitleChanged(title);
}

static QMdiSubWindow* AddFrame(QMdiArea* area, ChildFrame* frame, bool& maximiseChild) {
    QMdiSubWindow* sub = area->addSubWindow(frame);
    // Closing a document destroys its sub-window instead of hiding it. Show depends on this, since
    // it updates the menus from the destroyed signal.
    sub->setAttribute(Qt::WA_DeleteOnClose);
    sub->setWindowTitle(Q(frame->Title()));
    // A new window takes four fifths of the area plus one pixel: an area 1000 wide gives 801.
    sub->resize(area->width() * 4 / 5 + 1, area->height() * 4 / 5 + 1);
    // The flag is a reference to the command line's own field. Clearing it here makes the request
    // count for the first frame only.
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
    // A file that does not open leaves no trace: the frame has no parent yet and is deleted here,
    // before the recent list or the area knows of it. main ends the run when the command line's
    // file gives null.
    if (!frame->Open(path)) {
        delete frame;
        return nullptr;
    }
    // The recent-file list keeps the full path: a name as typed on the
    // command line ("big.log") opened nothing, or another file, once picked
    // from the list in a viewer started in another folder.
    std::error_code error;
    const std::filesystem::path full = std::filesystem::absolute(path, error);
    // In the folder /var/log the name "../x/big.log" is stored as /var/x/big.log. The clean-up
    // works on the text alone and does not resolve symbolic links. If the current folder cannot be
    // found, the name is stored as it was given instead of throwing.
    logpad::AddRecentFile(error ? path : full.lexically_normal().string());
    QMdiSubWindow* sub = Show(frame);
    TakeCommandLineSearch(frame);
    Activate(sub);
    // The frame's title was set before Show connected TitleChanged, so the main title has to be
    // brought up to date by hand.
    UpdateTitle();
    return frame;
}

ChildFrame* MainWindow::NewDocument() {
    // A new document is watched like any other once it has a file (after
    // Save As).
    auto* frame = new ChildFrame(!line_.noCheckUpdate);
    // The counter goes up with each new document and is not lowered when one closes, so two
    // untitled documents of one run do not share a name.
    frame->NewDocument("Untitled" + std::to_string(++untitled_));
    QMdiSubWindow* sub = Show(frame);
    TakeCommandLineSearch(frame);
    Activate(sub);
    UpdateTitle();
    return frame;
}

ChildFrame* MainWindow::NewWindow() {
    ChildFrame* active = ActiveFrame();
    if (!active) return nullptr;
    // The new frame gets the active frame's document instead of loading the file again. Several
    // frames can thus show one document, which closeEvent has to allow for.
    auto* frame = new ChildFrame(!line_.noCheckUpdate, active->Document());
    QMdiSubWindow* sub = Show(frame);
    TakeCommandLineSearch(frame);
    Activate(sub);
    UpdateTitle();
    return frame;
}

void MainWindow::TakeCommandLineSearch(ChildFrame* frame) {
    // The search from the command line is for one frame only, whichever is opened first. It is
    // cleared once handed over, so later frames find it empty.
    if (line_.search.empty()) return;
    frame->SetAutoSearch(line_.search);
    line_.search.clear();
}

// A new frame comes to the front, above a maximised one too, and takes the
// keyboard focus: when a dialog (File Open) gives the focus back, the area
// would otherwise bring back the frame that had it.
void MainWindow::Activate(QMdiSubWindow* sub) {
    area_->setActiveSubWindow(sub);
    sub->raise();
    if (auto* f = qobject_cast<ChildFrame*>(sub->widget()))
        f->Text()->setFocus(Qt::OtherFocusReason);
}

QMdiSubWindow* MainWindow::Show(ChildFrame* frame) {
    QMdiSubWindow* sub = AddFrame(area_, frame, line_.maximiseChild);
    sub->setWindowTitle(Q(frame->Title()));
    // The area lists the window until it is gone.
    connect(sub, &QObject::destroyed, this,
            [this] { QTimer::singleShot(0, this, [this] { UpdateMenus(); }); });
    // This call brings the document commands back when the first window appears. The one for a
    // closed window waits for the event loop, in the connection above.
    UpdateMenus();
    connect(frame, &ChildFrame::TitleChanged, this, [this, frame, sub] {
        sub->setWindowTitle(Q(frame->Title()));
        UpdateTitle();
    });
    return sub;
}

void MainWindow::TakeHandOver(const std::string& path) {
    // main queues this call to the window's thread, since the request comes from another copy of
    // the program. The result is not looked at: the window comes forward even if the file does not
    // open.
    OpenDocument(path);
    // To the front without moving or sizing it: a maximised window stays
    // maximised, a minimised one minimised.
    show();
    raise();
    activateWindow();
}

void MainWindow::closeEvent(QCloseEvent* event) {
    std::set<LogDocument*> asked;
    for (ChildFrame* f : Frames()) {
        // Two windows on one document ask only once, because insert reports the second pointer as
        // already present. Three frames of which two share a document give two calls of
        // SaveModified.
        if (!asked.insert(f->Document().get()).second) continue;
        if (!f->SaveModified()) {
            // The first refusal stops the loop and keeps the program open. Documents already dealt
            // with before it keep whatever SaveModified did to them.
            event->ignore();
            return;
        }
    }
    event->accept();
}

void MainWindow::dragEnterEvent(QDragEnterEvent* event) {
    // Qt delivers a drop only when the drag was accepted on entry. URLs of any kind pass here, and
    // dropEvent then opens just the local files among them.
    if (event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void MainWindow::dropEvent(QDropEvent* event) {
    for (const QUrl& url : event->mimeData()->urls())
        if (url.isLocalFile()) OpenDocument(S(url.toLocalFile()));
}

void MainWindow::OpenWithDialog() {
    const QString chosen = QFileDialog::getOpenFileName(
        this, tr("Open"), QString(),
        tr("Log Files (*.txt *.log *.hst);;Engine logs (*.txt);;Platerun logs (*.log);;History "
           "Files (*.hst);;All Files (*)"));
    if (!chosen.isEmpty()) OpenDocument(S(chosen));
}

bool MainWindow::SaveActive(bool choosePath) {
    ChildFrame* f = ActiveFrame();
    if (!f) return false;
    std::string path = f->Path();
    // Save on a document that has no path yet behaves like Save As. Cancelling the file dialog
    // returns false with nothing written.
    if (choosePath || path.empty()) {
        const QString chosen = QFileDialog::getSaveFileName(this, tr("Save As"), Q(path));
        if (chosen.isEmpty()) return false;
        path = S(chosen);
    }
    return f->Save(path);
}

void MainWindow::Print(bool preview) {
    ChildFrame* f = ActiveFrame();
    if (!f) return;
    QPrinter& printer = Printer();
    // Every print starts with an inch (1440 twips) on every side, whatever
    // Print Setup chose for the margins.
    printer.setPageMargins(QMarginsF(25.4, 25.4, 25.4, 25.4), QPageLayout::Millimeter);
    // The text wraps to the printer; the pane keeps its lines unwrapped.
    auto render = [f](QPrinter* p) {
        PrintText(f->Text()->document(), f->Text()->font(),
                  f->Text()->palette().color(QPalette::Text), p);
    };
    // The preview calls render whenever it needs its pages again, for example after a change of
    // paper, and passes the printer to draw on. The print path calls it once, after the dialog is
    // accepted.
    if (preview) {
        QPrintPreviewDialog dialog(&printer, this);
        connect(&dialog, &QPrintPreviewDialog::paintRequested, this, render);
        dialog.exec();
    } else {
        QPrintDialog dialog(&printer, this);
        if (dialog.exec() == QDialog::Accepted) render(&printer);
    }
}

QPrinter& MainWindow::Printer() {
    // Print and PrintSetup work on this one object, made at first use. The paper and orientation
    // chosen in one reach the other only because it is kept.
    if (!printer_) printer_ = std::make_unique<QPrinter>();
    return *printer_;
}

// The paper and its orientation for the prints that follow, with or
// without a document.
void MainWindow::PrintSetup() {
    QPageSetupDialog dialog(&Printer(), this);
    dialog.exec();
}

void MainWindow::About() {
    QDialog dialog(this);
    dialog.setWindowTitle(tr("About logpad"));
    dialog.setWindowIcon(windowIcon());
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
    // Find from the result pane is Find in the text pane.
    if (f->ResultsActive()) f->Text()->setFocus(Qt::OtherFocusReason);
    // Both panes' selections are passed on, and FindDialogText decides which text the dialog
    // starts with. The focus is moved to the text pane first, so the search begins there.
    const std::string handed = logpad::FindDialogText(
        S(f->Text()->textCursor().selection().toPlainText()), S(f->Results()->SelectedText()));
    FindDialog dialog(handed, logpad::kMatchCase | logpad::kWholeWords, this);
    // An accepted dialog with an empty text is treated like a cancelled one, so no search runs and
    // the results stay.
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
    // Both signals are handled while the configuration dialog is still open, so the toolbar's
    // selector shows changed filters without waiting for it to close.
    connect(&dialog, &ConfigDialog::FiltersChanged, this, [this] { RefillFilterSelector(); });
    dialog.exec();
}

void MainWindow::ChooseFont() {
    logpad::FontSettings f = logpad::ApplicationFontSettings();
    // The dialog opens with the application's record, as last chosen.
    QFont initial = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    if (f.record.faceName[0]) initial.setFamily(QString::fromLocal8Bit(f.record.faceName));
    // Sizes are stored in tenths of a point: 105 opens as 10.5.
    if (f.size > 0) initial.setPointSizeF(f.size / 10.0);
    // Qt accepts weights from 1 to 1000, so a larger stored value is cut to that range.
    if (f.record.weight > 0) initial.setWeight(QFont::Weight(std::clamp(f.record.weight, 1, 1000)));
    initial.setItalic(f.record.italic != 0);
    initial.setUnderline(f.record.underline != 0);
    initial.setStrikeOut(f.record.strikeOut != 0);
    FontDialog dialog(initial, this);
    if (dialog.exec() != QDialog::Accepted) return;
    const QFont chosen = dialog.ChosenFont();
    // Adding 0.5 before the cut to int rounds to the nearest tenth, so 10.5 points become 105
    // again.
    f.size = int(chosen.pointSizeF() * 10 + 0.5);
    // Only a weight of exactly 700 counts as bold here. Other weights, such as 600, are kept in
    // the record alone.
    f.bold = chosen.weight() == 700;
    f.italic = chosen.italic();
    f.colour = dialog.ChosenColour();
    // The record becomes the chosen font's whole record: its character
    // height in pixels of this screen (negative, as a character height is
    // given), weight, effects, pitch and family and face name. The dialog
    // offers no character set: the record keeps its own.
    logpad::LogFont chosenRecord;
    // A point is 1/72 inch, so 10.5 points on a screen of 96 dots per inch give 10.5 * 96 / 72 =
    // 14 and are stored as -14.
    chosenRecord.height = -int(std::lround(chosen.pointSizeF() * logicalDpiY() / 72.0));
    chosenRecord.weight = chosen.weight();
    chosenRecord.italic = chosen.italic() ? 1 : 0;
    chosenRecord.underline = chosen.underline() ? 1 : 0;
    chosenRecord.strikeOut = chosen.strikeOut() ? 1 : 0;
    chosenRecord.charSet = f.record.charSet;
    // QFontInfo describes the font that the system really matched, which can differ from the one
    // asked for, so the pitch is that of the font on screen.
    const bool fixed = QFontInfo(chosen).fixedPitch();
    constexpr uint8_t kFixedPitch = 1, kVariablePitch = 2, kModern = 0x30;
    // Pitch and family share one byte. A fixed font gives 1 | 0x30 = 0x31, any other gives 2 with
    // no family set.
    chosenRecord.pitchAndFamily = fixed ? kFixedPitch | kModern : kVariablePitch;
    // The name is cut one byte short of the field so that a closing zero still fits. memcpy does
    // not write that zero, so it has to be in the record beforehand.
    const std::string face = S(chosen.family()).substr(0, sizeof chosenRecord.faceName - 1);
    std::memcpy(chosenRecord.faceName, face.data(), face.size());
    f.record = chosenRecord;
    logpad::SetFont(f);
    // An open pane takes the new font and colour when it is next emptied:
    // its document reloaded, or its results cleared by a search.
}

void MainWindow::RunFilter() {
    if (ChildFrame* f = ActiveFrame()) f->RunFilter();
}

void MainWindow::NextPane(bool previous) {
    if (ChildFrame* f = ActiveFrame()) f->NextPane(previous);
}

void MainWindow::Help(bool context) {
    // There is no help viewer: the request is logged and the status bar
    // says so.
    QString on = "the main window";
    if (ChildFrame* f = ActiveFrame()) {
        // The result pane is tested first because it lies inside the frame, where the wider test
        // would match it as well. Any other widget of the frame counts as the text pane, and focus
        // elsewhere as the main window.
        const QWidget* focus = QApplication::focusWidget();
        if (focus && (focus == f->Results() || f->Results()->isAncestorOf(focus)))
            on = "the result pane";
        else if (focus && f->isAncestorOf(focus))
            on = "the text pane";
    }
    qInfo("logpad: %s asked for on %s; there is no help viewer",
          context ? "context help" : "help topics", qPrintable(on));
    statusBar()->showMessage(tr("There is no help viewer; the request was logged."), 5000);
}

void MainWindow::SetLockSource(LockSource source) {
    locks_ = std::move(source);
    // The panes follow the new source at once instead of at the next tick of the timer.
    UpdateIndicators();
}

void MainWindow::UpdateIndicators() {
    // An empty source counts as all locks off.
    const plat::KeyboardLocks locks = locks_ ? locks_() : plat::KeyboardLocks{};
    const bool on[] = {locks.caps, locks.num, locks.scroll};
    const char* const names[] = {"CAPS", "NUM", "SCRL"};
    for (int i = 0; i < 3; ++i) {
        const QString text = on[i] ? names[i] : "";
        // This runs several times a second, so a label is touched only when its text really
        // changes.
        if (indicators_[i]->text() != text) indicators_[i]->setText(text);
    }
}

int MainWindow::Compress() {
    ChildFrame* f = ActiveFrame();
    if (!f) return 0;
    // The compressor is waited for without limit; the windows do not
    // answer until it ends.
    return logpad::Compress(f->Source(), nullptr);
}

void MainWindow::Send() {
    ChildFrame* f = ActiveFrame();
    if (!f) return;
    logpad::MailSettings m = logpad::LoadMailSettings(false);
    // The second set replaces the first as a whole, subject and options included, and only when
    // both recipient and address are empty. Either one of them is enough to keep the first set.
    if (m.recipient.empty() && m.address.empty()) m = logpad::LoadMailSettings(true);
    std::string note;
    // This asks for the actual focus and not for ResultsActive: a result pane that merely had the
    // focus last does not suppress the bug report. Cancelling the report cancels the whole mail.
    if (m.bugReport && !f->Results()->hasFocus()) {
        BugReportDialog report(this);
        if (report.exec() != QDialog::Accepted) return;
        note = report.Report();
    }
    logpad::SendLogMail(f->Source(), note);
}

void MainWindow::RefillFilterSelector() {
    // The index has to be read before clear(), which resets it to -1. On the first call the
    // selector is still empty, so -1 is passed.
    const int previous = filters_->currentIndex();
    filters_->clear();
    const logpad::SelectorContents c = logpad::FillFilterSelector(previous);
    for (const std::string& name : c.names)
        filters_->addItem(Q(name));
    filters_->setCurrentIndex(c.selected);
    // setCurrentIndex does not emit activated, so a selection that has to be stored is written
    // here. selected must be a valid index whenever makeCurrent is set, since the cast would turn
    // -1 into a huge number.
    if (c.makeCurrent) logpad::SelectCurrentFilter(c.names[std::size_t(c.selected)]);
}

} // namespace logpad_ui
