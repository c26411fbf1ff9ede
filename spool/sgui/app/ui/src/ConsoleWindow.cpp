#include "sguiapp_ui/ConsoleWindow.h"

#include <QAbstractListModel>
#include <QApplication>
#include <QCloseEvent>
#include <QDateTime>
#include <QDialog>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QListView>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QScrollBar>
#include <QStandardItemModel>
#include <QCursor>
#include <QStatusBar>
#include <functional>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <condition_variable>
#include <cstdio>
#include <cstdarg>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include "KxDBWIN.h"
#include "KxMonitor.h"
#include "KxErrors.h"
#include "KxFileIO.h"
#include "KxQtWindow.h"
#include "KxTiff.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/notify.h"
#include "platform/presence.h"
#include "platform/sound.h"
#include "platform/thread.h"
#include "plugincomms/PipeComms.h"
#include "plugincomms/ThreadRegistry.h"
#include "showpicture/KxBitmap.h"
#include "sgui/EventApply.h"
#include "sgui/StatusText.h"
#include "sgui/Workflow.h"
#include "Pictures.h"
#include "sguiapp_ui/Dialogs.h"
#include "spoolprofile/app_profile.h"

namespace fs = std::filesystem;

namespace sguiapp_ui {

using namespace sguiapp;

namespace {

QString Q(const std::string& s) {
    return QString::fromStdString(s);
}
constexpr int kLineHeight = 17;

bool FileExists(const std::string& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// The console's allocator for the image library: zeroed blocks, released
// whole. The library hands it on to the codecs, which refuse to decode
// (Group 4, LZW, ...) without one.
void* ImageAlloc(uint32_t size) {
    return std::calloc(1, size);
}
void ImageFree(void* block, uint32_t) {
    std::free(block);
}

// The console's debug function for the image library: its texts go to the
// debug log while the thumbnail system is set up. The flag is tested and the
// text written under one lock, so that the close-down, which clears the flag
// under it, knows that no loader is writing once it has.
std::mutex g_thumbnail_debug_lock;
bool g_thumbnails_up = false;
void SetThumbnailsUp(bool up) {
    std::lock_guard<std::mutex> g(g_thumbnail_debug_lock);
    g_thumbnails_up = up;
}
void ThumbnailDebug(int, const char* format, ...) {
    if (!format) return;
    char text[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::lock_guard<std::mutex> g(g_thumbnail_debug_lock);
    if (g_thumbnails_up) kxsup::p("%s", text);
}

// The status bar's holder of the five parts: tells the window when its
// size changes, so that the parts are placed again.
class StatusHolder : public QWidget {
public:
    std::function<void()> resized;

protected:
    void resizeEvent(QResizeEvent* e) override {
        QWidget::resizeEvent(e);
        if (resized) resized();
    }
};

} // namespace

// One job's thumbnail: its state (0 none, 1 waiting, 2 loading, 3 shown,
// 4 hidden after completion) and the prepared picture, owned here.
struct ConsoleWindow::Thumb {
    int state = 0;
    KxBitmapT image = nullptr;
    std::string path;
    ~Thumb() {
        if (image) KxBitmapClose(image);
    }
};

// The thumbnail loaders still running. The window waits for them when it
// closes; one that ends later (or after its wait for the file) posts
// nothing, so that no loader touches the window's queue once it is gone.
struct ConsoleWindow::Loaders {
    std::mutex lock;
    std::condition_variable changed;
    int running = 0;
    bool closed = false;
};

// The list's rows are the line model's lines; the window paints them.
class LineListModel : public QAbstractListModel {
public:
    explicit LineListModel(ConsoleWindow& w) : w_(w) {}
    int rowCount(const QModelIndex& parent) const override {
        return parent.isValid() ? 0 : int(w_.Lines().lines.size());
    }
    QVariant data(const QModelIndex& index, int role) const override {
        if (role == Qt::SizeHintRole) return QSize(100, kLineHeight);
        if (role == Qt::DisplayRole && index.isValid())
            return QString::number(w_.Lines().lines[std::size_t(index.row())]);
        return {};
    }
    void Reset() {
        beginResetModel();
        endResetModel();
    }

private:
    ConsoleWindow& w_;
};

class LineDelegate : public QStyledItemDelegate {
public:
    explicit LineDelegate(ConsoleWindow& w) : w_(w) {}
    void paint(QPainter* p, const QStyleOptionViewItem& o, const QModelIndex& i) const override {
        w_.PaintLine(*p, o.rect, i.row(), o.state & QStyle::State_Selected);
    }
    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override {
        return {100, kLineHeight};
    }

private:
    ConsoleWindow& w_;
};

ConsoleWindow::ConsoleWindow(ConsoleOptions options)
    : opt_(std::move(options)), lines_(book_),
      quit_(*this, sgui::Identity().caption, opt_.start.no_prompt, opt_.die_ticks),
      loaders_(std::make_shared<Loaders>()) {
    book_.settings.home = opt_.home;
    book_.settings.hidden_start = opt_.start.hidden;
    book_.settings.resume = opt_.start.resume;
    caption_ = sgui::Identity().caption;
    // The profile's short name; without one the texts begin with the blank
    // (" Suspended").
    engine_name_ = sgui::Identity().engine_name;
    setWindowTitle(Q(caption_));
}

ConsoleWindow::~ConsoleWindow() {
    // The workers are waited for below: a box one of them asks for meanwhile
    // cannot be shown by this thread and takes its default answer.
    KxGuiThreadWait waiting;
    // Summaries have no owner and read the book that goes with the window:
    // one still open (the window went without being destroyed first) must
    // not outlive it.
    CloseCompletionSummaries();
    sgui::DebugLog("Deleting bitmap resources\n");
    queue_icons_.clear();
    // Mends a hang at close-down: nothing takes the window's events any
    // more, so a worker that sends one (the log-folder watch's error box,
    // the pop-up thread's enabling event) would wait for ever while it is
    // waited for below. The queue is closed first, which releases such a
    // sender and refuses later ones. Loaders post nothing once they are
    // told to stop, and a loaded thumbnail already posted is closed here
    // (the closing queue would drop it with its image).
    {
        std::lock_guard<std::mutex> g(loaders_->lock);
        loaders_->closed = true;
        loaders_->changed.notify_all();
    }
    events_.SetConsumerReady(false);
    events_.Drain([](sgui::GuiEvent& e) {
        if (e.message == sgui::SGUI_MESSAGE__THUMBNAIL_LOADED && e.lparam)
            KxBitmapClose(reinterpret_cast<KxBitmapT>(e.lparam));
    });
    events_.Close();
    // The pipe closes before the threads stop; the comms object itself goes
    // only after the threads that send through it (a send of theirs in
    // between finds no pipe and is dropped after its tries).
    sgui::DebugLog("Closing the comms\n");
    if (comms_) comms_->ClosePipeComms();
    sgui::DebugLog("Closing the threads\n");
    stop_worker_ = true;
    if (worker_) worker_->Stop();
    if (worker_thread_.joinable()) worker_thread_.join();
    if (popups_) popups_->Stop();
    // The log-folder watch (the registry's only thread) sees the stop event.
    plugincomms::StopRegisteredThreads();
    {
        // Loaders waiting to try a file again stopped at once; one that is
        // still decoding is given its time (bounded: a loader that is still
        // running after it posts nothing and is left to end).
        std::unique_lock<std::mutex> g(loaders_->lock);
        if (!loaders_->changed.wait_for(g, std::chrono::seconds(30),
                                        [this] { return loaders_->running == 0; }))
            sgui::DebugLog("~ConsoleWindow - %d thumbnail loaders still run\n", loaders_->running);
    }
    // The pipe's listen thread, released by the closed queue, is waited for
    // with the comms object.
    comms_.reset();
    sgui::DebugLog("Destroying the heap\n");
    sgui::DebugLog("Deleting the critical sections\n");
    // Mend: a thumbnail loader still running after its wait writes the image
    // library's texts through the debug monitor, whose lock the monitor's
    // close frees; the thumbnails' debug output is stopped before the
    // monitor closes (the rest of the thumbnail system closes after it).
    SetThumbnailsUp(false);
    sgui::DebugLog("Closing the monitor window\n");
    kxsup::pClose();
    thumbs_.clear();
}

bool ConsoleWindow::Start() {
    book_.SetHooks(this);
    plugincomms::CreateStopEvent();
    if (sgui::InitialliseQ(book_) != 1) {
        StartUpFailure(caption_ + " failed to set up its data environment.\nCheck configuration "
                                  "files. \nTry re-starting your system.",
                       caption_, kSayFlags);
        return false;
    }
    comms_ = std::make_unique<sgui::EngineComms>(book_, events_, opt_.comms);
    if (comms_->InitComms() != 1) {
        StartUpFailure(caption_ + " failed to set up its data environment.\nCheck configuration "
                                  "files. \nTry re-starting your system.",
                       caption_, kSayFlags);
        return false;
    }
    display_ = LoadDisplaySettings();
    lines_.default_header = display_.header_mode;
    lines_.default_jobs = display_.job_mode;
    lines_.show_job_ids = display_.show_job_ids;
    lines_.show_active_only = display_.active_only;
    lines_.SyncQueues();
    for (int q = 0; q < book_.QueueCount(); ++q) {
        auto& d = lines_.Display(q);
        LoadQueueDisplayOptions(q, d.header, d.jobs, display_);
    }
    // The thumbnail system: the image library's debug texts join the log.
    KxBitmapRegisterDebugFn(ThumbnailDebug);
    SetThumbnailsUp(true);
    filter_locked_ = book_.settings.pim;
    commands_ = std::make_unique<JobCommands>(book_, comms_->Sender(),
                                              opt_.command_ui ? *opt_.command_ui : *this);
    // The load-balancing process is configured when a queue feeds it.
    for (const auto& t : book_.targets)
        if (t.spreader_input) {
            spreader_profile_ = LoadProfileTexts(opt_.home + "/Profile/Spreader");
            break;
        }
    // The menus offer what the preferences switch on, so they are read first.
    prefs_ = sgui::ReadConsolePrefs(opt_.home);
    // Kept for the life of the window, like the other preferences.
    sep_mask_ = sgui::ReadPreferenceValue(opt_.home, "SPOOLER_JOBNAME_SEPIDMASK", 260);
    if (opt_.start.start_engine) StartEngine();
    BuildWindow();
    // The engine's log of the day, and Engine_More.log beside it, are named
    // once the window is built.
    SetEngineLogForToday();
    events_.SetConsumerReady(true);
    RefreshMenus();
    if (prefs_.require_login) {
        Send(3, 6, 0);
        suspend_pending_ = true;
        LogInOut(false);
    }
    worker_ = std::make_unique<RequeueWorker>(book_, comms_->Sender(), moves_, opt_.search);
    worker_thread_ = std::thread([this] {
        while (!stop_worker_) {
            worker_->Pass();
            for (int i = 0; i < 10 && !stop_worker_; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    // Error boxes are built on this thread (a window cannot be made on
    // another); the pop-up thread waits for each to close.
    popups_ = std::make_unique<sgui::PopUpQueue>(
        events_, [this](std::function<void()> box, std::function<void()> closed) {
            QMetaObject::invokeMethod(
                this,
                [box = std::move(box), closed = std::move(closed)] {
                    box();
                    closed();
                },
                Qt::QueuedConnection);
        });
    popups_->Start();
    return true;
}

void ConsoleWindow::StartEngine() {
    const std::string program = FindEngineProgram(opt_.program_dir, opt_.home);
    if (program.empty()) {
        plat::message_box(EngineMissingText(opt_.home), caption_,
                          plat::kMbOk | plat::kMbIconError | plat::kMbTaskModal |
                              plat::kMbSetForeground);
        return;
    }
    plat::ProcessOptions po;
    po.environment = opt_.engine_environment;
    po.null_input = true;
    po.normal_priority = true;
    const auto argv = EngineArguments(program, opt_.start);
    engine_ = plat::start_program(program, argv, po);
    if (!engine_) {
        const uint32_t error = plat::last_error();
        plat::message_box("Found executable, but could not start engine process.\n\nCommand "
                          "line:\n" +
                              EngineCommandLine(opt_.program_dir, argv) +
                              "\n\nError Code: " + std::to_string(error),
                          caption_,
                          plat::kMbOk | plat::kMbIconInformation | plat::kMbTaskModal |
                              plat::kMbSetForeground);
    }
}

void ConsoleWindow::BuildWindow() {
    auto* central = new QWidget;
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    model_ = new LineListModel(*this);
    model_->setParent(this);
    list_ = new QListView;
    list_->setObjectName("Job Queue");
    list_->setModel(model_);
    list_->setItemDelegate(new LineDelegate(*this));
    list_->itemDelegate()->setParent(list_);
    list_->setUniformItemSizes(true);
    list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    list_->setEnabled(false);
    list_->viewport()->installEventFilter(this);
    // Key presses go to the list itself, not to its viewport.
    list_->installEventFilter(this);
    list_->viewport()->setAcceptDrops(true);
    list_->setContextMenuPolicy(Qt::CustomContextMenu);
    SetListBackground();
    log_list_ = new QListWidget;
    log_list_->setObjectName("Log File");
    log_list_->setFont(QFont("Monospace"));
    log_list_->hide();
    log_list_->setEnabled(false);
    // The six columns' header: widths from the display settings; a width the
    // operator drags is kept and saved with them.
    header_ = new QHeaderView(Qt::Horizontal);
    header_->setObjectName("Columns");
    auto* titles = new QStandardItemModel(0, kColumns, header_);
    static const char* const kTitles[kColumns] = {"Queue",    "Job Name", "Copies",
                                                  "Priority", "State",    "Status"};
    for (int c = 0; c < kColumns; ++c)
        titles->setHorizontalHeaderItem(c, new QStandardItem(QString::fromUtf8(kTitles[c])));
    header_->setModel(titles);
    header_->setSectionResizeMode(QHeaderView::Interactive);
    header_->setStretchLastSection(false);
    header_->setMinimumSectionSize(8);
    header_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    header_->setFixedHeight(header_->sizeHint().height());
    for (int c = 0; c < kColumns; ++c)
        header_->resizeSection(c, display_.widths[c]);
    connect(header_, &QHeaderView::sectionResized, this, [this](int c, int, int width) {
        if (c < 0 || c >= kColumns) return;
        display_.widths[c] = width;
        if (list_) list_->viewport()->update();
    });
    layout->addWidget(header_);
    layout->addWidget(list_);
    layout->addWidget(log_list_);
    setCentralWidget(central);
    setAcceptDrops(true);

    // The parts are placed at their own edges (LayoutStatusParts); their
    // holder takes the status bar's width and asks for none of its own.
    auto* holder = new StatusHolder;
    holder->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    holder->resized = [this] { LayoutStatusParts(); };
    for (int i = 0; i < 5; ++i)
        parts_[i] = new QLabel(holder);
    holder->setMinimumHeight(parts_[1]->sizeHint().height());
    statusBar()->addWidget(holder, 1);
    LayoutStatusParts();
    SetPart(1, Q(engine_name_ + " Not Running"));
    parts_[2]->setObjectName("Warning");
    ClockTick();
    BuildMenus();

    lines_.Build();
    model_->Reset();

    drain_timer_ = new QTimer(this);
    connect(drain_timer_, &QTimer::timeout, this, [this] { DrainEvents(); });
    drain_timer_->start(int(opt_.drain_ms));
    quit_timer_ = new QTimer(this);
    quit_timer_->setSingleShot(true);
    connect(quit_timer_, &QTimer::timeout, this, [this] {
        quit_.Tick();
        SyncQuitState();
    });
    anim_timer_ = new QTimer(this);
    connect(anim_timer_, &QTimer::timeout, this, [this] {
        if (engine_active_) {
            anim_frame_ = (anim_frame_ + 1) % 10;
            parts_[0]->setPixmap(RunningFrame(anim_frame_, QSize(80, 14)));
        }
        AnimateThumbnails();
    });
    anim_timer_->start(100);
    warning_timer_ = new QTimer(this);
    connect(warning_timer_, &QTimer::timeout, this, [this] { WarningTick(); });
    warning_timer_->start(500);
    drag_timer_ = new QTimer(this);
    drag_timer_->setInterval(kDragScrollMs);
    connect(drag_timer_, &QTimer::timeout, this, [this] { DragScrollTick(); });
    clock_timer_ = new QTimer(this);
    connect(clock_timer_, &QTimer::timeout, this, [this] { ClockTick(); });
    clock_timer_->start(1000);
    if (!opt_.start.hidden) {
        thumb_timer_ = new QTimer(this);
        connect(thumb_timer_, &QTimer::timeout, this, [this] { RefreshThumbnails(); });
        thumb_timer_->start(500);
    }
    connect(list_, &QListView::doubleClicked, this,
            [this](const QModelIndex& i) { DoubleClickLine(i.row()); });
    connect(list_, &QListView::customContextMenuRequested, this, [this](const QPoint& pos) {
        const QModelIndex i = list_->indexAt(pos);
        auto rec = lines_.RecordOf(i.row());
        // The queue part for a header, the job part for a job line, the
        // general part elsewhere (empty space below the lines).
        QMenu* m = context_general_;
        if (rec) {
            SelectLines({i.row()});
            m = rec->is_job ? context_job_ : context_queue_;
        } else {
            ClearSelection();
        }
        m->exec(list_->viewport()->mapToGlobal(pos));
    });

    if (display_.have_placement) {
        setGeometry(display_.window.left, display_.window.top, display_.window.width(),
                    display_.window.height());
    } else {
        QRect work(0, 0, 1280, 1024);
        if (QScreen* s = QGuiApplication::primaryScreen()) work = s->availableGeometry();
        Rect r = DefaultWindowRect({work.left(), work.top(), work.right() + 1, work.bottom() + 1});
        setGeometry(r.left, r.top, r.width(), r.height());
    }
    // The normal rectangle stays what it was; the window shows maximised.
    if (display_.maximised) setWindowState(Qt::WindowMaximized);
}

void ConsoleWindow::BuildMenus() {
    auto add = [this](QMenu* m, int id, const char* text, bool checkable = false) {
        QAction* a = m->addAction(QString::fromUtf8(text));
        a->setCheckable(checkable);
        a->setData(id);
        connect(a, &QAction::triggered, this, [this, id] { Command(id); });
        actions_.emplace(id, a);
        return a;
    };
    QMenu* system = menuBar()->addMenu("&System");
    add(system, kCmdSuspendEngine, "&Suspend Engine");
    add(system, kCmdResumeEngine, "&Resume Engine");
    add(system, kCmdAbort, "&Abort");
    add(system, kCmdTruncateLog, "&Truncate Log");
    add(system, kCmdMailLog, "E-mail Log File");
    add(system, kCmdOptions, "&Options...");
    if (prefs_.require_login) add(system, kCmdLogOut, "&Log Out...");
    add(system, kCmdQuit, "&Quit");
    QMenu* queue = menuBar()->addMenu("&Queue");
    for (QMenu* m : {queue, context_queue_ = new QMenu(this)}) {
        add(m, kCmdSuspendQueue, "&Suspend Queue");
        add(m, kCmdResumeQueue, "&Resume Queue");
        add(m, kCmdBrowseNewJob, "Browse For &New Job To Queue...");
        add(m, kCmdRequeueDone, "Requeue Job(s) From &Done Directory...");
        if (!prefs_.plate_search_app.empty())
            add(m, kCmdProcessById, "&Process Job Using Identifier...");
        if (m == context_queue_) {
            if (prefs_.open_queue_folder) add(m, kCmdOpenFolder, "&Open Folder");
            add(m, kCmdCompactQueueHeader, "&Compact Queue Header", true);
            add(m, kCmdCompactQueueJobs, "Compact This Queue's &Jobs", true);
            add(m, kCmdHideQueueJobs, "&Hide This Queue's Jobs", true);
        }
    }
    QMenu* job = menuBar()->addMenu("&Job");
    for (QMenu* m : {job, context_job_ = new QMenu(this)}) {
        add(m, kCmdAbortJob, "&Abort Job");
        add(m, kCmdDeleteJob, "D&elete Job");
        add(m, kCmdRecycleJob, "Send Job To Recycle &Bin");
        add(m, kCmdSuspendJob, "&Suspend Job");
        add(m, kCmdResumeJob, "&Resume Job");
        add(m, kCmdRequeueJob, "Re&queue Job");
        add(m, kCmdChangeCopies, "Change Number Of &Copies...");
        add(m, kCmdChangePriority, "Change &Priority...");
        add(m, kCmdSendToDone, "Send Job To &Done Directory");
        add(m, kCmdLaunchApp, "&Launch Application");
        add(m, kCmdJobError, "Display Job Err&or");
        add(m, kCmdThumbnail, "Display &Thumbnail", true);
        add(m, kCmdOpenImage, "Open &Image In platescope");
        add(m, kCmdCompactJob, "Compact &Job", true);
    }
    QMenu* view = menuBar()->addMenu("&View");
    add(view, kCmdDisplayLog, "Display &Log File");
    add(view, kCmdOpenLog, "&Open Log File");
    add(view, kCmdDisplayQueue, "Display &Queue");
    add(view, kCmdCompactHeaders, "&Compact All Queue Headers");
    add(view, kCmdExpandHeaders, "&Expand All Queue Headers");
    add(view, kCmdCompactJobs, "Compact All &Jobs");
    add(view, kCmdExpandJobs, "E&xpand All Jobs");
    add(view, kCmdShowJobIds, "Show Job I&Ds", true)->setChecked(lines_.show_job_ids);
    add(view, kCmdActiveOnly, "Show &Active Jobs Only", true)->setChecked(lines_.show_active_only);
    QMenu* about = menuBar()->addMenu("&?");
    add(about, kCmdAbout, ("&" + caption_).c_str());
    // The context menu's general part: the list's display.
    context_general_ = new QMenu(this);
    add(context_general_, kCmdDisplayLog, "Display &Log File");
    add(context_general_, kCmdOpenLog, "&Open Log File");
    add(context_general_, kCmdDisplayQueue, "Display &Queue");
    context_general_->addSeparator();
    add(context_general_, kCmdCompactHeaders, "&Compact All Queue Headers");
    add(context_general_, kCmdExpandHeaders, "&Expand All Queue Headers");
    add(context_general_, kCmdCompactJobs, "Compact All &Jobs");
    add(context_general_, kCmdExpandJobs, "E&xpand All Jobs");
    add(context_general_, kCmdShowJobIds, "Show Job I&Ds", true)->setChecked(lines_.show_job_ids);
    add(context_general_, kCmdActiveOnly, "Show &Active Jobs Only", true)
        ->setChecked(lines_.show_active_only);
    for (QMenu* m : {system, queue, job, view, about, context_general_})
        connect(m, &QMenu::aboutToShow, this, [this] { RefreshMenus(); });
    // Status part 3 follows the entry under the cursor: its help text, or
    // nothing for a greyed entry, one without a help text and a closed menu.
    for (QMenu* m :
         {system, queue, job, view, about, context_general_, context_job_, context_queue_}) {
        connect(m, &QMenu::hovered, this, [this](QAction* a) { MenuHelp(a); });
        connect(m, &QMenu::aboutToHide, this, [this] { MenuHelp(nullptr); });
        // A greyed entry or a separator never becomes the menu's current
        // entry: the pointer over it is seen here.
        m->installEventFilter(this);
    }
    connect(menuBar(), &QMenuBar::hovered, this, [this] { MenuHelp(nullptr); });
    for (QMenu* m : {context_job_, context_queue_})
        connect(m, &QMenu::aboutToShow, this, [this, m] { RefreshContextMenu(m); });
}

void ConsoleWindow::MenuHelp(const QAction* entry) {
    if (quit_.quit_requested()) return;
    const int id = entry && entry->isEnabled() ? entry->data().toInt() : 0;
    StatusText(0, id ? MenuHelpText(id, caption_, ActiveJobs()) : std::string());
}

// The context menu's job and queue parts follow the line they were opened
// on (the selection is that line).
void ConsoleWindow::RefreshContextMenu(QMenu* menu) {
    RefreshMenus();
    const auto sel = Selection();
    if (sel.empty()) return;
    const sguiapp::SelectionSlot& s = sel.front();
    const sgui::QEntry* job = s.is_job ? book_.FindJobRecord(s.job_id) : nullptr;
    if (menu == context_job_ && !job) return;
    std::error_code ec;
    const bool lowres = job && fs::is_directory(ThumbnailDirectory(book_, job->target), ec);
    for (QAction* a : menu->actions()) {
        const int id = a->data().toInt();
        if (!id) continue;
        const sguiapp::ContextEntryState st =
            menu == context_job_ ? JobContextEntry(id, book_, *job, engine_active_,
                                                   ThumbnailState(job->job_id), lowres)
                                 : QueueContextEntry(id, book_, s.queue);
        if (st.enabled) a->setEnabled(*st.enabled);
        if (st.checked && a->isCheckable()) a->setChecked(*st.checked);
    }
}

void ConsoleWindow::RefreshMenus() {
    WindowState w;
    w.engine_ready = engine_ready_;
    w.engine_active = engine_active_;
    w.suspend_pending = suspend_pending_;
    w.quit_requested = quit_.quit_requested();
    w.logout_pending = logout_pending_;
    w.abort_requested = quit_.abort_requested();
    w.active_jobs = ActiveJobs();
    w.log_view_shown = log_view_;
    const auto sel = list_ ? Selection() : std::vector<SelectionSlot>{};
    const auto thumb = [this](int32_t job_id) { return ThumbnailState(job_id); };
    for (auto& [id, a] : actions_) {
        a->setEnabled(MenuEntryEnabled(id, w, sel, book_));
        if (!a->isCheckable()) continue;
        if (const auto on = MenuEntryChecked(id, sel, book_, lines_, thumb)) a->setChecked(*on);
    }
}

void ConsoleWindow::SetChecked(int id, bool on) {
    const auto [from, to] = actions_.equal_range(id);
    for (auto it = from; it != to; ++it)
        it->second->setChecked(on);
}

std::vector<QAction*> ConsoleWindow::Actions(int id) const {
    std::vector<QAction*> out;
    const auto [from, to] = actions_.equal_range(id);
    for (auto it = from; it != to; ++it)
        out.push_back(it->second);
    return out;
}

void ConsoleWindow::ClockTick() {
    const QTime t = QTime::currentTime();
    SetPart(4, QString::asprintf("%d:%02d:%02d", t.hour(), t.minute(), t.second()));
    if (!log_view_ && list_) list_->viewport()->update();
}

void ConsoleWindow::SetPart(int part, const QString& text) {
    if (parts_[part]) parts_[part]->setText(Drawable(text, parts_[part]->font()));
}

int ConsoleWindow::StatusPartWidth(int part) const {
    return parts_[part]->width();
}

QString ConsoleWindow::StatusPart(int part) const {
    return parts_[part] ? parts_[part]->text() : QString();
}

void ConsoleWindow::DrainEvents() {
    events_.Drain([this](sgui::GuiEvent& e) { HandleEvent(e); }, 0);
}

void ConsoleWindow::HandleEvent(sgui::GuiEvent& e) {
    using namespace sgui;
    if (destroyed_) return;
    switch (e.message) {
    case SGUI_MESSAGE__ENGINE_READY:
    case SGUI_MESSAGE__READY_TO_GO:
        ReadyToGo();
        return;
    case SGUI_MESSAGE__ENGINE_SUSPENDED:
        EngineSuspended();
        return;
    case SGUI_MESSAGE__ENGINE_RESUMED:
        SetPart(1, Q(engine_name_ + " Active"));
        SetPart(2, "");
        SetPart(3, "");
        if (!quit_.quit_requested()) Beep();
        engine_active_ = true;
        return;
    case SGUI_MESSAGE__ENGINE_SUSPENDING:
        suspend_pending_ = true;
        if (ActiveJobs() && status_level_ == 0)
            StatusText(1, "Waiting for all active processes to complete...");
        return;
    case SGUI_MESSAGE__ENGINE_ABORTED:
        quit_.EngineAborted();
        SyncQuitState();
        return;
    case SGUI_MESSAGE__ENGINE_DIED:
        engine_ready_ = false;
        comms_->SetEngineReady(false);
        quit_.EngineDied();
        SyncQuitState();
        return;
    case SGUI_MESSAGE__LOG_FILE_FULL:
        sgui::DebugLog("LOG_FILE_FULL\n");
        log_full_ = true;
        StatusText(2, "Log file is full. Please truncate it.");
        return;
    case SGUI_MESSAGE__STATUS_TEXT:
        StatusText(int(e.wparam), e.text);
        return;
    case SGUI_MESSAGE__POP_UP_TEXT:
        PopUpText(e.text);
        return;
    case SGUI_MESSAGE__POP_UP_ERROR:
        sgui::DebugLog("SGUI_MESSAGE__POP_UP_ERROR\n");
        if (popups_) popups_->QueuePopUpText(e.text);
        return;
    case SGUI_MESSAGE__DISABLE_WINDOW:
        setEnabled(e.wparam == 0);
        return;
    case SGUI_MESSAGE__SHOW_WINDOW:
        if (!opt_.start.hidden) {
            showNormal();
            raise();
            activateWindow();
        }
        return;
    case SGUI_MESSAGE__LOG_CHANGED:
        if (log_view_) UpdateLogView();
        return;
    case SGUI_MESSAGE__REDRAW_ALL:
        if (list_) list_->viewport()->update();
        return;
    case SGUI_MESSAGE__LAUNCH_GUI:
        StartGuiLauncher();
        return;
    case SGUI_MESSAGE__JOB_LOWRES:
        JobLowRes(int32_t(e.wparam), e.text);
        return;
    case SGUI_MESSAGE__THUMBNAIL_LOADED: {
        auto it = thumbs_.find(int32_t(e.wparam));
        KxBitmapT image = reinterpret_cast<KxBitmapT>(e.lparam);
        // A picture loaded for a record that has gone since (the job went
        // to another queue under the same number) is not the new one's.
        if (it == thumbs_.end() || it->second->path != e.text ||
            !book_.FindJobRecord(int32_t(e.wparam))) {
            sgui::DebugLog("WARNING: Loaded the image for job %d, but could not find its record in "
                           "order to display it.\n",
                           int(e.wparam));
            if (image) KxBitmapClose(image);
            return;
        }
        if (it->second->image) KxBitmapClose(it->second->image);
        it->second->image = image;
        it->second->state = 3;
        if (list_) list_->viewport()->update();
        return;
    }
    case SGUI_MESSAGE__THUMBNAIL_SETTLE:
        // The job's thumbnail is looked for again, not forced. A job that
        // has its picture keeps it (and its state): only a job without one
        // starts a load.
        if (QEntry* j = book_.FindJobRecord(int32_t(e.wparam))) {
            auto& t = thumbs_[j->job_id];
            if (!t) t = std::make_shared<Thumb>();
            if (!t->image) {
                // Mend: a load that is not tried again (the queue does not
                // show this job's thumbnail unasked) would leave the waiting
                // or loading animation running for ever; the place is
                // cleared first, and a load that goes on shows the loading
                // animation again.
                t->state = 0;
                RedrawJob(*j);
            }
            LoadThumbnail(*j, false);
        }
        return;
    default:
        break;
    }
    // Takes the book's lock itself.
    ApplyEngineEvent(book_, comms_->Sender(), e);
    AfterRecordEvent(e);
}

void ConsoleWindow::AfterRecordEvent(const sgui::GuiEvent& e) {
    using namespace sgui;
    int32_t job = 0;
    if (e.record) job = e.record->number;
    if (e.message == SGUI_MESSAGE__REMOVE_ENTRY) lines_.DeleteJobLines(int32_t(e.wparam));
    if (e.message == SGUI_MESSAGE__MOVE_ENTRY) {
        // Place the moved job's lines where its record now stands.
        if (QEntry* j = book_.FindJobRecord(int32_t(e.wparam))) {
            lines_.DeleteJobLines(j->job_id);
            lines_.InsertJobLinesInPlace(*j);
        }
    }
    if (job && lines_.show_active_only) {
        if (QEntry* j = book_.FindJobRecord(job)) {
            if (ShownWhenActiveOnly(*j))
                lines_.InsertJobLines(*j);
            else
                lines_.DeleteJobLines(j->job_id);
        }
    }
    Relist();
}

void ConsoleWindow::Relist() {
    if (!model_) return;
    // Keep the selected jobs and queues across the rebuild.
    std::vector<uint32_t> keep;
    for (const QModelIndex& i : list_->selectionModel()->selectedIndexes())
        if (i.row() < int(lines_.lines.size())) keep.push_back(lines_.lines[std::size_t(i.row())]);
    model_->Reset();
    for (uint32_t id : keep)
        for (std::size_t l = 0; l < lines_.lines.size(); ++l)
            if (lines_.lines[l] == id)
                list_->selectionModel()->select(model_->index(int(l)), QItemSelectionModel::Select);
}

void ConsoleWindow::ReadyToGo() {
    sgui::DebugLog("SGUI_MESSAGE__READY_TO_GO\n");
    list_->setEnabled(true);
    log_list_->setEnabled(true);
    SetPart(1, Q(engine_name_ + " Suspended"));
    Beep();
    engine_ready_ = true;
    comms_->SetEngineReady(true);
    Send(3, 32, 0);
}

void ConsoleWindow::EngineSuspended() {
    if (quit_.resume_after_quit()) {
        quit_.ClearResumeAfterQuit();
        QTimer::singleShot(0, this, [this] { Command(kCmdResumeEngine); });
        return;
    }
    engine_active_ = false;
    suspend_pending_ = false;
    SetPart(1, Q(engine_name_ + " Suspended"));
    if (!quit_.quit_requested()) Beep();
    if (status_level_ == 1) status_level_ = 0;
    SetPart(2, "");
    SetPart(3, "");
    if (logout_pending_) {
        logout_pending_ = false;
        // Mend: the box that told the user who is leaving that she will be
        // logged out may still be up; it is closed here, before the log-in
        // dialog, or it would tell the next user that she will be logged out.
        if (logout_box_) {
            logout_box_->hide();
            logout_box_->deleteLater();
            logout_box_.clear();
        }
        LogInOut(true);
    }
}

bool ConsoleWindow::LogOutBoxShown() const {
    return logout_box_ && logout_box_->isVisible();
}

void ConsoleWindow::LogInOut(bool logout_first) {
    if (logout_first) {
        comms_->IPCMessage(0, 202, 0, user_);
        setWindowTitle(Q(RemoveUserFromCaption(windowTitle().toStdString())));
    }
    const std::string user = AskLogin();
    if (!user.empty()) {
        user_ = user;
        comms_->IPCMessage(0, 201, 0, user_);
        setWindowTitle(Q(AppendUserToCaption(caption_, user_)));
    }
}

std::string ConsoleWindow::AskLogin() {
    if (opt_.ask_login) return opt_.ask_login();
    bool quit = false;
    const std::string user = RunLogin(this, opt_.home + "/Users.cfg", quit);
    if (quit) {
        user_.clear();
        QTimer::singleShot(0, this, [this] { Command(kCmdQuit); });
    }
    return user;
}

std::vector<SelectionSlot> ConsoleWindow::Selection() {
    std::set<int> rows;
    for (const QModelIndex& i : list_->selectionModel()->selectedIndexes())
        rows.insert(i.row());
    return BuildSelection(lines_, rows, book_);
}

void ConsoleWindow::SelectLines(const std::set<int>& lines) {
    list_->selectionModel()->clearSelection();
    for (int l : lines) {
        // A job or header is selected as a block.
        auto rec = lines_.RecordOf(l);
        int first = l, last = l;
        if (rec && rec->is_job) {
            first = lines_.JobFirstLine(rec->job_id);
            last = lines_.JobLastLine(rec->job_id);
        }
        for (int k = first; k <= last && k >= 0; ++k)
            list_->selectionModel()->select(model_->index(k), QItemSelectionModel::Select);
    }
}

void ConsoleWindow::ClearSelection() {
    if (list_) list_->selectionModel()->clearSelection();
    sgui::DebugLog("CLEAR_SELECTIONS .. complete. Returning\n");
}

void ConsoleWindow::DoubleClickLine(int line) {
    sgui::DebugLog("LVIEW_LDOUBLECLICK\n");
    auto rec = lines_.RecordOf(line);
    if (!rec) return;
    const sgui::QEntry* job = rec->is_job ? book_.FindJobRecord(rec->job_id) : nullptr;
    if (job && (job->state == sgui::JOB_DIED || job->state == sgui::JOB_COMPLETED_OK))
        ShowCompletionSummary(book_, job->job_id, [this](int32_t id) {
            if (sgui::QEntry* j = book_.FindJobRecord(id)) commands_->RequeueJob(*j);
        });
    else if (rec->is_job)
        commands_->DoubleClickJob(rec->job_id, engine_active_);
    else
        commands_->DoubleClickQueue(rec->queue);
}

void ConsoleWindow::DropFilesOnLine(int line, const std::vector<std::string>& files, bool ctrl) {
    // A drop below the last line (-1) has no line, nor one below it; taken as
    // a line number, the line below would be the first line of the list.
    if (line < 0) return;
    auto rec = lines_.RecordOf(line);
    if (!rec && lines_.default_header == 1) rec = lines_.RecordOf(line + 1);
    if (!rec) return;
    commands_->DropFiles(rec->queue, files, ctrl);
}

void ConsoleWindow::DragScrollTick() {
    if (!dragging_ || !list_) {
        drag_timer_->stop();
        return;
    }
    const QPoint at = list_->viewport()->mapFromGlobal(QCursor::pos());
    const bool left = QGuiApplication::mouseButtons() & Qt::LeftButton;
    const DragStep step = DragScrollStep(at.y(), list_->viewport()->height(), left);
    QScrollBar* bar = list_->verticalScrollBar();
    switch (step.scroll) {
    case DragScroll::PageUp:
        bar->triggerAction(QAbstractSlider::SliderPageStepSub);
        break;
    case DragScroll::LineUp:
        bar->triggerAction(QAbstractSlider::SliderSingleStepSub);
        break;
    case DragScroll::PageDown:
        bar->triggerAction(QAbstractSlider::SliderPageStepAdd);
        break;
    case DragScroll::LineDown:
        bar->triggerAction(QAbstractSlider::SliderSingleStepAdd);
        break;
    case DragScroll::None:
        break;
    }
    if (step.cancel) {
        drag_timer_->stop();
        list_->viewport()->unsetCursor();
        drag_cursor_ = 0;
        dragging_ = false;
        drag_line_ = -1;
    }
}

void ConsoleWindow::DragSelectionOnto(int line) {
    auto rec = lines_.RecordOf(line);
    const auto sel = Selection();
    if (!rec) {
        Box("Drag & Drop: Could not locate new queue's record\r\n in internal data structures.",
            plat::kMbOk | plat::kMbIconError);
    } else {
        commands_->DragDrop(*rec, sel);
    }
    dragging_ = false;
    ClearSelection();
}

void ConsoleWindow::Command(int id) {
    if (const char* name = CommandName(id)) sgui::DebugLog("%s\n", name);
    switch (id) {
    case kCmdQuit:
        quit_.Quit(engine_active_, suspend_pending_);
        SyncQuitState();
        return;
    case kCmdAbort:
        quit_.Abort();
        SyncQuitState();
        return;
    case kCmdSuspendEngine:
        quit_.ClearResumeAfterQuit();
        if (ActiveJobs()) StatusText(1, "Waiting for all active processes to complete...");
        commands_->SuspendEngine();
        suspend_pending_ = true;
        if (ActiveJobs())
            Box(caption_ + " will suspend when all\r\ncurrently active jobs are complete",
                plat::kMbOk | plat::kMbIconInformation);
        return;
    case kCmdResumeEngine:
        Send(3, 7, 0);
        return;
    case kCmdTruncateLog:
        comms_->IPCMessage(3, 24, 2);
        log_full_ = false;
        status_level_ = 0;
        SetPart(2, "");
        SetPart(3, "");
        return;
    case kCmdMailLog: {
        const plat::MailResult r = MailLogFile(log_path_, prefs_.log_mail_address);
        if (r == plat::MailResult::not_available || r == plat::MailResult::start_failed) {
            sgui::ReportInternalError("ParentWndProc", "Could not create handle for mail.");
            Box("Unable to set up mail application to send logfile.",
                plat::kMbOk | plat::kMbIconWarning);
        }
        return;
    }
    case kCmdOptions: {
        for (const char* editor : {kEditorWindowClass, kEditorPlainClass})
            if (plat::presence_held(editor)) {
                plat::presence_request(editor, plat::PresenceRequest::Show);
                return;
            }
        StartEditor({"-preferences", opt_.home});
        return;
    }
    case kCmdDisplayLog:
        log_view_ = true;
        list_->hide();
        log_list_->show();
        UpdateLogView();
        return;
    case kCmdDisplayQueue:
        log_view_ = false;
        log_list_->hide();
        list_->show();
        return;
    case kCmdOpenLog:
        OpenLogFile();
        return;
    case kCmdCompactHeaders:
    case kCmdExpandHeaders:
        lines_.SetAllHeaders(id == kCmdExpandHeaders ? 1 : 0);
        break;
    case kCmdCompactJobs:
    case kCmdExpandJobs:
        lines_.SetAllJobs(id == kCmdExpandJobs ? 1 : 0);
        if (id == kCmdExpandJobs)
            for (auto& t : book_.targets)
                for (auto& j : t.jobs)
                    StartExpandedThumbnail(j);
        break;
    case kCmdShowJobIds:
        lines_.show_job_ids = !lines_.show_job_ids;
        SetChecked(id, lines_.show_job_ids);
        break;
    case kCmdActiveOnly:
        lines_.SetShowActiveOnly(!lines_.show_active_only);
        SetChecked(id, lines_.show_active_only);
        break;
    case kCmdAbout:
        ShowAboutDialog(this, opt_.home, caption_, Profiles());
        return;
    case kCmdLogOut:
        if (ActiveJobs()) StatusText(1, "Waiting for all active processes to complete...");
        Send(3, 6, 0);
        suspend_pending_ = true;
        if (ActiveJobs()) {
            logout_pending_ = true;
            // The information box stays up while the window goes on, so that
            // the log-out can complete (and close it) when the engine reports
            // that it has suspended; the entry is greyed meanwhile.
            auto* box = new QMessageBox(
                QMessageBox::Information, Q(caption_),
                "You will be logged out when all\r\ncurrently active jobs are complete",
                QMessageBox::Ok, this);
            box->setAttribute(Qt::WA_DeleteOnClose);
            box->setWindowModality(Qt::ApplicationModal);
            logout_box_ = box;
            box->show();
            box->raise();
            box->activateWindow();
            return;
        }
        LogInOut(true);
        return;
    case kCmdProcessById:
        ProcessById();
        return;
    default:
        if (quit_.quit_requested()) return;
        SelectionCommand(id);
        return;
    }
    Relist();
}

void ConsoleWindow::SelectionCommand(int id) {
    const auto sel = Selection();
    CommandUi& ui = opt_.command_ui ? *opt_.command_ui : *this;
    bool go_on = true;
    switch (id) {
    case kCmdSuspendQueue:
        commands_->SuspendQueues(sel);
        break;
    case kCmdResumeQueue:
        commands_->ResumeQueues(sel);
        break;
    case kCmdBrowseNewJob:
        for (const auto& s : sel) {
            if (s.is_job) continue;
            // The dialog opens where the operator last took a file from,
            // else in the queue's input folder.
            std::error_code ec;
            const std::string start = !browse_dir_.empty() && fs::is_directory(browse_dir_, ec)
                                          ? browse_dir_
                                          : HotDirectory(book_, s.queue);
            const QString f =
                QFileDialog::getOpenFileName(this, "Select a new file to queue", Q(start));
            if (f.isEmpty()) continue;
            const std::string path = f.toStdString();
            browse_dir_ = fs::path(path).parent_path().string();
            // Whatever was chosen is sent: the engine judges the file and
            // fails a job whose file it cannot read.
            comms_->IPCMessage(3, 64, s.queue, path);
        }
        break;
    case kCmdRequeueDone:
        RequeueDone(sel.empty() ? 0 : sel.front().queue);
        break;
    case kCmdOpenFolder:
        for (const auto& s : sel)
            if (!s.is_job) ui.Launch(OpenWithDesktop(HotDirectory(book_, s.queue)));
        break;
    case kCmdCompactQueueHeader:
    case kCmdCompactQueueJobs:
    case kCmdHideQueueJobs:
        for (const auto& s : sel) {
            if (s.is_job || !book_.ValidQueue(s.queue)) continue;
            auto& d = lines_.Display(s.queue);
            if (id == kCmdCompactQueueHeader) lines_.SetQueueHeader(s.queue, d.header ? 0 : 1);
            if (id == kCmdCompactQueueJobs) {
                lines_.SetQueueJobs(s.queue, d.jobs ? 0 : 1);
                if (d.jobs)
                    for (auto& j : book_.targets[std::size_t(s.queue)].jobs)
                        StartExpandedThumbnail(j);
            }
            if (id == kCmdHideQueueJobs) {
                auto& t = book_.targets[std::size_t(s.queue)];
                t.jobs_hidden = !t.jobs_hidden;
                lines_.ShowQueue(s.queue, false);
            }
        }
        break;
    case kCmdAbortJob:
        commands_->AbortJobs(sel);
        break;
    case kCmdDeleteJob:
        go_on = commands_->DeleteJobs(sel, false);
        break;
    case kCmdRecycleJob:
        go_on = commands_->DeleteJobs(sel, true);
        break;
    case kCmdSuspendJob:
    case kCmdResumeHeld:
        commands_->SuspendJobs(sel);
        break;
    case kCmdResumeJob:
        commands_->ResumeJobs(sel, engine_active_);
        break;
    case kCmdRequeueJob:
        commands_->RequeueJobs(sel);
        break;
    case kCmdChangeCopies:
        go_on = commands_->ChangeCopies(sel);
        break;
    case kCmdChangePriority:
        go_on = commands_->ChangePriority(sel);
        break;
    case kCmdSendToDone:
        commands_->SendToDone(sel);
        break;
    case kCmdLaunchApp:
        commands_->LaunchApplication(sel);
        break;
    case kCmdOpenImage:
        commands_->OpenImage(sel);
        break;
    case kCmdSummary:
        for (const auto& s : sel)
            if (const sgui::QEntry* j = book_.FindJobRecord(s.job_id))
                ShowCompletionSummary(book_, j->job_id, [this](int32_t id) {
                    if (sgui::QEntry* r = book_.FindJobRecord(id)) commands_->RequeueJob(*r);
                });
        break;
    case kCmdJobError:
        for (const auto& s : sel) {
            const sgui::QEntry* j = book_.FindJobRecord(s.job_id);
            if (!j || j->state != sgui::JOB_COMPLETED_ERROR) continue;
            const std::string when = sgui::FormatFileTime(j->error_time);
            if (!when.empty()) SelectLogLine(when);
            ui.Box("Job " + std::to_string(j->job_id) + ", file \"" + j->name + "\", terminated" +
                       (when.empty() ? "" : " at " + when) + " with the error:\r\n\r\n" +
                       j->status + "\r\n",
                   plat::kMbOk | plat::kMbIconWarning);
        }
        break;
    case kCmdCompactJob:
        for (const auto& s : sel) {
            sgui::QEntry* j = book_.FindJobRecord(s.job_id);
            if (!j) continue;
            if (j->lines_expanded) {
                lines_.CompactJob(*j);
            } else {
                lines_.ExpandJob(*j);
                StartExpandedThumbnail(*j);
            }
        }
        break;
    case kCmdThumbnail:
        // Shows or hides the thumbnail: a job that shows it is compacted; any
        // other is expanded (when it is not) and its thumbnail started.
        for (const auto& s : sel) {
            sgui::QEntry* j = book_.FindJobRecord(s.job_id);
            if (!j) continue;
            if (j->lines_expanded && ThumbnailState(j->job_id) == 3) {
                lines_.CompactJob(*j);
                continue;
            }
            if (!j->lines_expanded) lines_.ExpandJob(*j);
            StartThumbnail(*j, true);
        }
        break;
    case kCmdDrop:
        break;
    default:
        sgui::DebugLog("DefWindowProc\n");
        return;
    }
    if (!go_on) return;
    ClearSelection();
    sgui::DebugLog("Fell out of bottom of WM_COMMAND\n");
    StatusText(0, "");
    Relist();
}

// The configuration editor of the home's System folder, started with the
// arguments; its process is kept so that close-down can end it.
void ConsoleWindow::StartEditor(const std::vector<std::string>& arguments) {
    std::string editor = opt_.home + "/System/Editor.exe";
    if (!FileExists(editor) && FileExists(opt_.home + "/System/Editor"))
        editor = opt_.home + "/System/Editor";
    if (!FileExists(editor)) {
        Box("Could not find the editor program.\r\n\r\nPlease ensure that 'Editor.exe' exists "
            "in the following location,\r\n\"" +
                editor + "\"",
            plat::kMbOk | plat::kMbIconError);
        return;
    }
    std::vector<std::string> argv{editor};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // The command line as logged and shown: the program in double quotes,
    // then the arguments, options bare and every other argument (the home)
    // in double quotes, as in "-preferences \"<home>\"".
    std::string line = "\"" + editor + "\"";
    for (const auto& a : arguments)
        line += " " + (!a.empty() && a[0] == '-' ? a : "\"" + a + "\"");
    sgui::DebugLog("Starting the Config Editor: command line = %s\n", line.c_str());
    plat::ProcessOptions po;
    po.detached = true;
    // Not the console's raised priority: the editor's own, normal one.
    po.normal_priority = true;
    editor_ = plat::start_process(argv, po);
    if (!editor_)
        Box("Found executable, but could not start editor process.\r\n\r\nCommand line:\r\n" +
                line + "\r\n\r\nError Code: " + std::to_string(plat::last_error()),
            plat::kMbOk | plat::kMbIconError);
}

// The engine's log in the desktop's program for text files.
void ConsoleWindow::OpenLogFile() {
    TextOpenResult r = TextOpenResult::failed;
    const std::vector<std::string> argv = TextFileCommand(log_path_, r);
    if (r == TextOpenResult::no_association) {
        plat::message_box("There's no application configured in Windows for .txt files", "",
                          plat::kMbOk);
        return;
    }
    if (!FileExists(log_path_)) std::ofstream(log_path_, std::ios::app);
    if (!argv.empty() &&
        (opt_.command_ui ? *opt_.command_ui : static_cast<CommandUi&>(*this)).Launch(argv))
        return;
    // A program that runs in a terminal, with no terminal to run it in,
    // cannot open the log either.
    plat::message_box(r == TextOpenResult::program_missing
                          ? "Can't find application for .txt files"
                          : "Can't open log file in application for .txt files",
                      "", plat::kMbOk);
}

ProfileTexts LoadProfileTexts(const std::string& folder) {
    spoolprofile::AppProfile profile;
    ProfileTexts t;
    if (!profile.Load(folder)) return t;
    t.system_name = profile.SystemName();
    t.product_name = profile.ProductName();
    t.version_number = profile.VersionNumber();
    t.company_name = profile.CompanyName();
    if (profile.HasOwnIcon()) t.icon = profile.Icon("").pixmap(32, 32);
    return t;
}

const AboutProfiles& ConsoleWindow::Profiles() {
    if (!profiles_) {
        AboutProfiles p;
        p.console = opt_.console_profile;
        p.engine = LoadProfileTexts(opt_.home + "/Profile/Engine");
        p.editor = LoadProfileTexts(opt_.home + "/Profile/Editor");
        p.spreader = spreader_profile_;
        profiles_ = p;
    }
    return *profiles_;
}

// ---- QuitHost ----

int ConsoleWindow::Send(int cls, int code, int value) {
    SyncQuitState();
    return comms_ ? comms_->IPCMessage(cls, code, value) : 0;
}

int ConsoleWindow::Ask(const std::string& text) {
    return plat::message_box(text, caption_,
                             plat::kMbYesNo | plat::kMbIconQuestion | plat::kMbTaskModal |
                                 plat::kMbSetForeground);
}

// The quit sequence's notices are pop-up texts, shown at once.
void ConsoleWindow::Tell(const std::string& text) {
    PopUpText(text);
}

// An information box brought to the front of the desktop.
void ConsoleWindow::PopUpText(const std::string& text) {
    sgui::DebugLog("POP_UP_TEXT\n");
    Box(text, plat::kMbOk | plat::kMbIconInformation);
}

bool ConsoleWindow::IsEngineRunning() {
    if (!engine_ready_) return false;
    if (engine_ && !engine_->running()) {
        engine_ready_ = false;
        return false;
    }
    return true;
}

bool ConsoleWindow::EndStartedEngine() {
    if (!engine_ || !engine_->running()) return false;
    engine_->terminate(1);
    plat::wait(*engine_, 5000);
    return true;
}

void ConsoleWindow::DestroyWindow() {
    QTimer::singleShot(0, this, [this] { DestroyNow(); });
}

void ConsoleWindow::DestroyNow() {
    if (destroyed_) return;
    sgui::DebugLog("WM_DESTROY...\n");
    quit_.WindowDestroying();
    destroyed_ = true;
    sgui::DebugLog("Quitting = TRUE\n");
    SaveDisplay();
    // The summaries show records that go with the window.
    CloseCompletionSummaries();
    KillEditor(editor_, opt_.editor_close_ms);
    // The list, the log view and the menus go with the window object.
    sgui::DebugLog("Destroying Main Queue (hJobList)..\n");
    sgui::DebugLog("Destroying Log File Window (hLogList)..\n");
    sgui::DebugLog("Destroying the menu..\n");
    sgui::DebugLog("Destroying the timers..\n");
    if (drain_timer_) drain_timer_->stop();
    if (quit_timer_) quit_timer_->stop();
    if (anim_timer_) anim_timer_->stop();
    if (drag_timer_) drag_timer_->stop();
    if (clock_timer_) clock_timer_->stop();
    if (thumb_timer_) thumb_timer_->stop();
    sgui::DebugLog("Deleting list view local objects..\n");
    sgui::DebugLog("Posting the windows quit message..\n");
    sgui::DeleteQuitLog();
    hide();
    if (opt_.on_destroyed) opt_.on_destroyed();
}

void ConsoleWindow::SaveDisplay() {
    display_.header_mode = lines_.default_header;
    display_.job_mode = lines_.default_jobs;
    display_.show_job_ids = lines_.show_job_ids;
    display_.active_only = lines_.show_active_only;
    const QRect g = normalGeometry();
    display_.window = {g.left(), g.top(), g.right() + 1, g.bottom() + 1};
    display_.maximised = isMaximized();
    SaveDisplaySettings(display_);
    if (!lines_.show_active_only)
        for (int q = 0; q < int(lines_.queues.size()); ++q)
            SaveQueueDisplayOptions(q, lines_.queues[std::size_t(q)].header,
                                    lines_.queues[std::size_t(q)].jobs);
}

void ConsoleWindow::SetQuitTimer(bool on) {
    if (!quit_timer_) return;
    if (on)
        quit_timer_->start(int(opt_.tick_ms));
    else
        quit_timer_->stop();
}

void ConsoleWindow::EnableWindow(bool on) {
    // The whole window, its menu bar with it: no input while the quit's
    // question is pending or the quit goes on.
    setEnabled(on);
    // Enabled again after a cancelled quit: brought to the top, shown.
    if (on && !opt_.start.hidden) {
        if (isMinimized()) showNormal();
        show();
        raise();
        activateWindow();
    }
}

void ConsoleWindow::EnableLists(bool on) {
    if (list_) list_->setEnabled(on);
    if (log_list_) log_list_->setEnabled(on);
}

void ConsoleWindow::ShowQuitting(bool show) {
    // Only showing depends on the main window: a quitting window shown
    // before the main window was minimised was otherwise never hidden.
    if (show && (opt_.start.hidden || isMinimized())) return;
    if (!quitting_ && show) {
        auto* label = new QLabel("Quitting...", this, Qt::Tool);
        label->setWindowTitle(Q(caption_));
        label->setFont(QFont("Arial", 10, QFont::Bold));
        label->setAlignment(Qt::AlignCenter);
        label->setStyleSheet("background: white");
        label->adjustSize();
        label->resize(label->width() + 32, label->height() + 32);
        quitting_ = label;
    }
    if (!quitting_) return;
    if (show) {
        quitting_->move(geometry().center() - quitting_->rect().center());
        quitting_->show();
    } else {
        quitting_->hide();
    }
}

void ConsoleWindow::StatusText(int level, const std::string& text) {
    if (level < 0) {
        status_level_ = 0;
        return;
    }
    if (level < status_level_) return;
    SetPart(3, Q(text));
    status_level_ = level;
    if (level > 0) Beep();
}

void ConsoleWindow::Beep() {
    ++beeps_;
    QApplication::beep();
}

// Timer 60004: while a status text above level 0 stands, status part 2
// shows the warning picture, its two frames in turn.
void ConsoleWindow::WarningTick() {
    if (status_level_ <= 0) {
        if (warning_frame_ != -1) {
            warning_frame_ = -1;
            if (parts_[2]) parts_[2]->setPixmap(QPixmap());
        }
        return;
    }
    warning_frame_ = warning_frame_ == 0 ? 1 : 0;
    if (parts_[2]) parts_[2]->setPixmap(WarningPicture(warning_frame_));
}

void ConsoleWindow::SyncQuitState() {
    if (comms_) comms_->SetQuitRequested(quit_.quit_requested());
}

// The cancelled quit's resumption, handled as the engine's own: parts 2
// and 3 cleared and the beep (no quit is requested by then).
void ConsoleWindow::EngineResumed() {
    suspend_pending_ = false;
    SetPart(1, Q(engine_name_ + " Active"));
    SetPart(2, "");
    SetPart(3, "");
    status_level_ = 0;
    if (!quit_.quit_requested()) Beep();
    engine_active_ = true;
}

bool ConsoleWindow::ActiveJobs() {
    return AnyJobActive(book_);
}

int ConsoleWindow::ActiveProcessCount() {
    return comms_ ? comms_->ActiveProcessCount() : 0;
}

// ---- CommandUi ----

int ConsoleWindow::YesToAll(const std::string& caption, const std::string& text, bool to_all) {
    return RunYesToAll(this, caption, text, to_all);
}
int ConsoleWindow::OkToAllNumber(const std::string& caption, const std::string& text, bool to_all,
                                 uint32_t& number) {
    return RunOkToAllNumber(this, caption, text, to_all, number);
}
int ConsoleWindow::OkToAllList(const std::string& caption, const std::string& text, bool to_all,
                               int& priority) {
    return RunOkToAllList(this, caption, text, to_all, priority);
}
int ConsoleWindow::AbortScope() {
    return RunAbortScope(this);
}
int ConsoleWindow::ChooseProcess(const sgui::QEntry& job, int processes) {
    std::vector<std::string> names;
    for (int p = 0; p < processes; ++p) {
        std::string n;
        sgui::GetProcessName(book_, job.target, p, n);
        names.push_back(n);
    }
    return RunProcessChooser(this, names, job.current_process);
}
int ConsoleWindow::Box(const std::string& text, unsigned flags) {
    return plat::message_box(text, caption_, flags | plat::kMbTaskModal | plat::kMbSetForeground);
}
bool ConsoleWindow::LeftCtrlDown() {
    return QGuiApplication::queryKeyboardModifiers() & Qt::ControlModifier;
}
bool ConsoleWindow::Launch(const std::vector<std::string>& argv) {
    plat::ProcessOptions po;
    po.detached = true;
    return plat::start_process(argv, po) != nullptr;
}

// ---- Hooks ----

void ConsoleWindow::InsertJobLines(const sgui::QEntry& job) {
    // The book calls this for a job appended to its queue or moved in it.
    lines_.InsertJobLinesInPlace(job);
    // A job whose lines come expanded (after Expand All Jobs) starts its
    // thumbnail, not forced: a queue that shows thumbnails of every job
    // shows it; one that shows them only while jobs run waits for the
    // job's process to start. A thumbnail hidden when the job completed
    // stays hidden. Started once the record's event is done with.
    if (!job.lines_expanded) return;
    const int32_t id = job.job_id;
    QTimer::singleShot(0, this, [this, id] {
        sgui::QEntry* j = book_.FindJobRecord(id);
        if (j && j->lines_expanded && ThumbnailState(id) != 4) StartThumbnail(*j, false);
    });
}
void ConsoleWindow::DeleteJobLines(const sgui::QEntry& job) {
    lines_.DeleteJobLines(job.job_id);
}
void ConsoleWindow::RedrawJob(const sgui::QEntry& job) {
    if (job.change_flags & sgui::kChangedStatus)
        sgui::DebugLog("Message has been changed. Adding to update region.\n");
    if (list_) list_->viewport()->update();
}
void ConsoleWindow::RedrawQueueHeader(int) {
    sgui::DebugLog("LV_RedrawTask\n");
    if (list_) list_->viewport()->update();
}
// Only active jobs listed: a queue that runs or waits for files in use is
// listed with its active jobs, an idle one keeps only the jobs still shown
// (and its header only with them). The list is rebuilt after the event.
void ConsoleWindow::QueueActivityChanged(int target, bool shown) {
    if (lines_.show_active_only && !lines_.QueueShownInFull(target))
        lines_.ReEvaluateQueue(target, shown);
    else
        RedrawQueueHeader(target);
}
void ConsoleWindow::ShowQueue(int target, bool show) {
    lines_.ShowQueue(target, !show);
}
void ConsoleWindow::ThumbnailSettle(const sgui::QEntry& job) {
    sgui::GuiEvent e;
    e.message = sgui::SGUI_MESSAGE__THUMBNAIL_SETTLE;
    e.wparam = job.job_id;
    events_.Post(std::move(e));
}

// The list's background is the system's button face.
void ConsoleWindow::SetListBackground() {
    QPalette colours = list_->palette();
    colours.setColor(QPalette::Base, QApplication::palette().button().color());
    list_->setPalette(colours);
}

// The system's colours changed: the list and the log list are told, and
// the list takes the new button face.
void ConsoleWindow::changeEvent(QEvent* e) {
    if (e->type() == QEvent::PaletteChange && list_) {
        sgui::DebugLog("WM_SYSCOLORCHANGE\n");
        QEvent pass(QEvent::PaletteChange);
        QApplication::sendEvent(list_, &pass);
        QApplication::sendEvent(log_list_, &pass);
        SetListBackground();
    }
    QMainWindow::changeEvent(e);
}

// ---- Events of the list ----

bool ConsoleWindow::eventFilter(QObject* watched, QEvent* e) {
    if (auto* menu = qobject_cast<QMenu*>(watched)) {
        if (e->type() == QEvent::MouseMove)
            MenuHelp(menu->actionAt(static_cast<QMouseEvent*>(e)->position().toPoint()));
        return QMainWindow::eventFilter(watched, e);
    }
    if (list_ && watched == list_ && e->type() == QEvent::KeyPress) {
        // The Delete key sends the selected jobs to the recycle bin while the
        // engine is ready, no quit is under way and the list is shown; other
        // keys pass on to the list.
        auto* k = static_cast<QKeyEvent*>(e);
        if (k->key() == Qt::Key_Delete && engine_ready_ && !quit_.quit_requested() && !log_view_) {
            Command(kCmdRecycleJob);
            return true;
        }
        return QMainWindow::eventFilter(watched, e);
    }
    if (!list_ || watched != list_->viewport()) return QMainWindow::eventFilter(watched, e);
    switch (e->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove: {
        auto* d = static_cast<QDropEvent*>(e);
        if (d->mimeData()->hasUrls()) {
            d->acceptProposedAction();
            return true;
        }
        break;
    }
    case QEvent::Drop: {
        auto* d = static_cast<QDropEvent*>(e);
        std::vector<std::string> files;
        for (const QUrl& u : d->mimeData()->urls())
            if (u.isLocalFile()) files.push_back(u.toLocalFile().toStdString());
        const int line = list_->indexAt(d->position().toPoint()).row();
        DropFilesOnLine(line, files, d->modifiers() & Qt::ControlModifier);
        d->acceptProposedAction();
        return true;
    }
    case QEvent::MouseButtonPress: {
        auto* m = static_cast<QMouseEvent*>(e);
        drag_line_ = list_->indexAt(m->position().toPoint()).row();
        dragging_ = false;
        break;
    }
    case QEvent::MouseMove: {
        auto* m = static_cast<QMouseEvent*>(e);
        if ((m->buttons() & Qt::LeftButton) && drag_line_ >= 0) {
            const int line = list_->indexAt(m->position().toPoint()).row();
            // The list's own drag-selection is kept out while the button is
            // held on the pressed line: a hand's small moves there made the
            // line under the pointer the whole selection before the drag
            // began, and only that job moved.
            if (line == drag_line_ && !dragging_) return true;
            if (line != drag_line_ && !dragging_) {
                // A drag takes the whole selection; it starts only when the
                // selection holds a job that is not active.
                sgui::DebugLog("LVN_BEGINDRAG\n");
                int movable = 0;
                if (list_->isEnabled())
                    for (const auto& s : Selection())
                        if (s.is_job) {
                            const sgui::QEntry* j = book_.FindJobRecord(s.job_id);
                            if (j && j->state != sgui::JOB_ACTIVE) ++movable;
                        }
                if (movable == 0) {
                    drag_line_ = -1;
                    return true;
                }
                dragging_ = true;
                drag_cursor_ = movable == 1 ? kDragOneCursor : kDragManyCursor;
                list_->viewport()->setCursor(DragCursor(drag_cursor_ == kDragManyCursor));
                if (drag_timer_) drag_timer_->start();
            }
            if (dragging_) {
                if (auto rec = lines_.RecordOf(line))
                    StatusText(0, rec->is_job ? "Job " + std::to_string(rec->job_id)
                                              : book_.targets[std::size_t(rec->queue)].name);
                return true;
            }
        }
        break;
    }
    case QEvent::MouseButtonRelease: {
        auto* m = static_cast<QMouseEvent*>(e);
        if (dragging_) {
            list_->viewport()->unsetCursor();
            drag_cursor_ = 0;
            const int line = list_->indexAt(QPoint(10, int(m->position().y()))).row();
            if (drag_timer_) drag_timer_->stop();
            // Every selected job moves, not only the one under the mouse.
            if (line >= 0 && line != drag_line_) DragSelectionOnto(line);
            dragging_ = false;
            drag_line_ = -1;
            ClearSelection();
            return true;
        }
        drag_line_ = -1;
        break;
    }
    default:
        break;
    }
    return QMainWindow::eventFilter(watched, e);
}

void ConsoleWindow::closeEvent(QCloseEvent* e) {
    if (destroyed_) {
        e->accept();
        return;
    }
    e->ignore();
    Command(kCmdQuit);
}

// Each status part ends at its own edge for the window's width; a part
// whose edge lies left of the one before it has no room.
void ConsoleWindow::LayoutStatusParts() {
    if (!parts_[0]) return;
    const std::array<int, 5> edges = StatusPartEdges(width());
    const int height = parts_[0]->parentWidget()->height();
    int left = 0;
    for (int i = 0; i < 5; ++i) {
        parts_[i]->setGeometry(left, 0, std::max(0, edges[std::size_t(i)] - left), height);
        left = std::max(left, edges[std::size_t(i)]);
    }
}

// ---- Log view ----

// Remembers today's weekday, names the debug module "Engine" of this
// weekday and takes that name for the engine's log in the "logs" folder.
void ConsoleWindow::SetEngineLogForToday() {
    log_day_ = plat::system_time().wDayOfWeek;
    kxsup::KxDBSetModuleNameToday("Engine");
    log_path_ = sgui::TodaysEngineLogPath(opt_.home);
    sgui::SetEngineLogPath(log_path_);
}

void ConsoleWindow::UpdateLogView() {
    if (!log_list_) return;
    if (plat::system_time().wDayOfWeek != log_day_) {
        SetEngineLogForToday();
        log_pos_ = 0;
        log_list_->clear();
    }
    if (!FileExists(log_path_)) std::ofstream(log_path_, std::ios::app);
    std::ifstream in(log_path_, std::ios::binary);
    if (!in) {
        // Tried again a little later: posted at once, the event queue ran
        // this again without end and kept the window's thread busy.
        QTimer::singleShot(500, this, [this] {
            sgui::GuiEvent e;
            e.message = sgui::SGUI_MESSAGE__LOG_CHANGED;
            events_.Post(std::move(e));
        });
        return;
    }
    in.seekg(0, std::ios::end);
    const long size = long(in.tellg());
    if (size < log_pos_) {
        log_pos_ = 0;
        log_list_->clear();
    }
    in.seekg(log_pos_);
    std::string line;
    // A list widget has no item cap, so there is no full list to report
    // ("List box cannot contain all log file items."): every line is added.
    while (std::getline(in, line)) {
        // A last line without its line break is left for the next read:
        // listed now, a line still being written would be listed in two
        // pieces.
        if (in.eof()) break;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > 2047) line.resize(2047);
        log_list_->addItem(Q(line));
        log_pos_ = long(in.tellg());
    }
}

void ConsoleWindow::SelectLogLine(const std::string& prefix) {
    UpdateLogView();
    const QString p = Q(prefix);
    for (int i = 0; i < log_list_->count(); ++i) {
        if (log_list_->item(i)->text().startsWith(p)) {
            log_list_->setCurrentRow(i);
            log_list_->scrollToItem(log_list_->item(i));
            return;
        }
    }
}

// ---- GUI launcher ----

void ConsoleWindow::StartGuiLauncher() {
    // The folder comes from OstrelHOME alone: without it the start fails
    // and the console ends all the same.
    const char* h = std::getenv("OstrelHOME");
    const std::string base = h ? h : "";
    // Names are looked up without regard to case when the exact one is missing.
    const std::string folder = ResolveWithoutCase(base + "/system");
    plat::ProcessOptions po;
    po.working_dir = folder + "/";
    po.detached = true;
    po.normal_priority = true;
    std::vector<std::string> argv{ResolveWithoutCase(folder + "/guilauncher"),
                                  "ProcessID=" + std::to_string(plat::current_process_id())};
    if (opt_.start.resume) argv.push_back("-resume");
    plat::start_process(argv, po);
    plat::sleep_ms(10);
    DestroyWindow();
}

// ---- Plate search and requeue ----

bool ConsoleWindow::ProcessIdentifier(const std::string& identifier) {
    auto r = RunPlateSearch(
        prefs_.plate_search_app, identifier, opt_.home, moves_,
        [this](const std::string& name) {
            for (int q = 0; q < book_.QueueCount(); ++q)
                if (strcasecmp(book_.targets[std::size_t(q)].name.c_str(), name.c_str()) == 0)
                    return q;
            return -1;
        },
        opt_.search, [](const std::string& m) { plat::message_box(m, "Error", plat::kMbOk); });
    return r.assigned;
}

void ConsoleWindow::ProcessById() {
    if (opt_.ask_identifier) {
        const std::string id = opt_.ask_identifier();
        if (!id.empty()) ProcessIdentifier(id);
        return;
    }
    RunIdentifierDialog(this, [this](const std::string& id) { return ProcessIdentifier(id); });
}

void ConsoleWindow::RequeueDone(int queue) {
    RequeueDoneContext c;
    c.book = &book_;
    c.queue = queue;
    c.filter = &filter_text_;
    c.locked = &filter_locked_;
    c.send = [this](int q, const std::string& path) {
        comms_->IPCMessage(3, 64, q, path + "::MOVE");
    };
    // The viewer runs at normal priority, not at the console's.
    c.launch = [](const std::vector<std::string>& argv) {
        plat::ProcessOptions po;
        po.detached = true;
        po.normal_priority = true;
        plat::start_process(argv, po);
    };
    RunRequeueDoneDialog(this, c);
}

// ---- Thumbnails ----

int ConsoleWindow::ThumbnailState(int32_t job_id) const {
    auto it = thumbs_.find(job_id);
    return it == thumbs_.end() ? 0 : it->second->state;
}

// The job's queue names a thumbnail directory and it exists.
bool ConsoleWindow::ThumbnailDirectoryExists(const sgui::QEntry& job) const {
    const std::string dir = ThumbnailDirectory(book_, job.target);
    std::error_code ec;
    return !dir.empty() && fs::is_directory(dir, ec);
}

// A job's thumbnail as the list asks for it: one under way is left alone,
// a shown or hidden one shows (again), none is looked for.
void ConsoleWindow::StartThumbnail(sgui::QEntry& job, bool forced) {
    if (!ThumbnailDirectoryExists(job)) return;
    auto& t = thumbs_[job.job_id];
    if (!t) t = std::make_shared<Thumb>();
    if (t->state == 1 || t->state == 2) return;
    if (t->state == 3 || t->state == 4) {
        t->state = 3;
        RedrawJob(job);
        return;
    }
    LoadThumbnail(job, forced);
}

// A job just expanded starts its thumbnail (forced), unless the thumbnail
// was hidden when the job completed.
void ConsoleWindow::StartExpandedThumbnail(sgui::QEntry& job) {
    if (!job.lines_expanded || ThumbnailState(job.job_id) == 4) return;
    StartThumbnail(job, true);
}

// The 500 ms refresh: queues in order, each queue's jobs head to tail; a
// job hidden after completion stays hidden. At most one thumbnail changes
// its state a tick.
void ConsoleWindow::RefreshThumbnails() {
    for (auto& q : book_.targets)
        for (auto& j : q.jobs) {
            auto it = thumbs_.find(j.job_id);
            const int before = it == thumbs_.end() ? 0 : it->second->state;
            if (it != thumbs_.end() && it->second->image && KxBitmapIsChanged(it->second->image)) {
                KxBitmapClose(it->second->image);
                it->second->image = nullptr;
                it->second->state = 0;
                ThumbnailSettle(j);
                return;
            }
            if (!j.lines_expanded) {
                if (q.thumbnail_every_job && j.state != sgui::JOB_ACTIVE) continue;
                if (!q.thumbnail_every_job && !q.thumbnail_only_active) continue;
            }
            if (before == 4) continue;
            StartThumbnail(j, false);
            if (ThumbnailState(j.job_id) != before) return;
        }
}

// Finds the job's low-res file and starts its loader. Unless forced, only
// for an expanded job of a queue that shows thumbnails of every job; a file
// still being written waits.
void ConsoleWindow::LoadThumbnail(sgui::QEntry& job, bool forced) {
    if (!ThumbnailDirectoryExists(job)) return;
    const std::string dir = ThumbnailDirectory(book_, job.target);
    auto& t = thumbs_[job.job_id];
    if (!t) t = std::make_shared<Thumb>();
    if (job.entry_kind != 0) sgui::ReadJobImageName(book_, job);
    const std::string path = FindThumbnailFile(dir, job);
    if (path.empty()) {
        t->state = 0;
        RedrawJob(job);
        return;
    }
    const auto& q = book_.targets[std::size_t(job.target)];
    if (!forced) {
        if (!q.thumbnail_every_job || q.thumbnail_only_active) return;
        if (!job.lines_expanded) return;
        if (job.state == sgui::JOB_INITIALISING || job.state == sgui::JOB_BEING_MOVED_IN) {
            t->state = 1;
            RedrawJob(job);
            return;
        }
    }
    if (t->image) return;
    t->state = 2;
    t->path = path;
    ++thumbnail_loads_;
    RedrawJob(job);
    const char letter = SeparationLetter(path, sep_mask_);
    const int32_t id = job.job_id;
    sgui::EventQueue* events = &events_;
    std::shared_ptr<Loaders> loaders = loaders_;
    {
        std::lock_guard<std::mutex> g(loaders->lock);
        ++loaders->running;
    }
    std::function<void(const std::string&)> hold = opt_.thumbnail_loader_hold;
    auto load = [events, loaders, id, path, letter, hold]() -> uint32_t {
        // The loader gives way to the window and the engine's traffic.
        plat::set_current_thread_priority(plat::kThreadPriorityBelowNormal);
        if (hold) hold(path);
        KxBitmapT image = KxBitmapCreate(ImageAlloc, ImageFree);
        if (!image) {
            plat::message_beep(0);
            plat::message_box("ERROR: Failed to create bitmap object for " + path, "",
                              plat::kMbOk | plat::kMbIconError | plat::kMbSetForeground);
        }
        bool ok = false;
        if (image && KxBitmapOpen(image, path.c_str(), 17, nullptr, 0) == 0) {
            KxBitmapDraw(image, nullptr, 0, 0, {0, 0}, {0, 0, 85, 85}, 12, letter, nullptr);
            ok = true;
        }
        sgui::GuiEvent e;
        std::unique_lock<std::mutex> g(loaders->lock);
        if (ok) {
            e.message = sgui::SGUI_MESSAGE__THUMBNAIL_LOADED;
            e.lparam = int64_t(reinterpret_cast<intptr_t>(image));
        } else {
            if (image) KxBitmapClose(image);
            image = nullptr;
            // Tried again a second later (the file may still be written).
            loaders->changed.wait_for(g, std::chrono::milliseconds(1000),
                                      [&] { return loaders->closed; });
            e.message = sgui::SGUI_MESSAGE__THUMBNAIL_SETTLE;
        }
        e.wparam = id;
        e.text = path;
        if (!loaders->closed)
            events->Post(std::move(e));
        else if (image)
            KxBitmapClose(image);
        --loaders->running;
        loaders->changed.notify_all();
        return 0;
    };
    // Started at the lowest priority (the loader itself then asks for
    // below normal); the handle is not kept.
    if (!plat::start_thread(std::move(load), "thumbnail loader", plat::kThreadPriorityLowest)) {
        const uint32_t error = plat::last_error();
        {
            std::lock_guard<std::mutex> g(loaders->lock);
            --loaders->running;
        }
        sgui::DebugLog("RESOURCE ERROR: Could not create thread to load thumbnail image. System "
                       "error %d.\n",
                       int(error));
        // Mend: no loader runs, so the job does not stay in the loading
        // state (an animation that would run for ever, and no later try).
        t->state = 0;
        RedrawJob(job);
        Box("Failed to create the thread for loading the image for job " + std::to_string(id) +
                ".\n\nCannot load the image.",
            plat::kMbOk | plat::kMbIconError);
    }
}

// The engine names the job's low-res image: the name is kept (a job of a
// page list finds its picture by it) and the thumbnail is looked for again.
// The same name while it loads or shows changes nothing.
void ConsoleWindow::JobLowRes(int32_t job_id, const std::string& name) {
    sgui::QEntry* job = book_.FindJobRecord(job_id);
    if (!job) return;
    auto& t = thumbs_[job->job_id];
    if (!t) t = std::make_shared<Thumb>();
    if (name == job->image_path && (t->state == 2 || t->state == 3)) return;
    {
        std::lock_guard<std::mutex> g(book_.lock);
        job->image_path = sgui::CutTo(name, sgui::kImagePathMax);
    }
    if (t->image) {
        KxBitmapClose(t->image);
        t->image = nullptr;
    }
    t->state = 0;
    LoadThumbnail(*job, true);
    RedrawJob(*job);
}

void ConsoleWindow::ThumbnailProcessStarted(sgui::QEntry& job) {
    auto& t = thumbs_[job.job_id];
    if (!t) t = std::make_shared<Thumb>();
    if (t->state == 4) t->state = 3;
    if (job.lines_expanded) {
        StartThumbnail(job, true);
        return;
    }
    const std::string dir = ThumbnailDirectory(book_, job.target);
    if (dir.empty()) return;
    std::string found = FindThumbnailFile(dir, job);
    if (found.empty() && job.entry_kind != 0) {
        sgui::ReadJobImageName(book_, job);
        found = FindThumbnailFile(dir, job);
    }
    if (found.empty()) return;
    lines_.ExpandJob(job);
    if (t->state != 4) StartThumbnail(job, true);
}

void ConsoleWindow::CloseThumbnail(const sgui::QEntry& job) {
    // The picture is closed with its entry.
    thumbs_.erase(job.job_id);
}

void ConsoleWindow::ThumbnailJobCompleted(sgui::QEntry& job) {
    auto it = thumbs_.find(job.job_id);
    if (it == thumbs_.end() || it->second->state != 3) return;
    it->second->state = 4;
    RedrawJob(job);
}

void ConsoleWindow::CompactCompletedJob(sgui::QEntry& job) {
    if (!book_.ValidQueue(job.target) || !job.lines_expanded) return;
    if (lines_.Display(job.target).jobs == 0) lines_.CompactJob(job);
}

// The animation tick: both frame counters move on and the jobs that wait
// or load are drawn again.
void ConsoleWindow::AnimateThumbnails() {
    thumb_frame_ = (thumb_frame_ + 1) % 4;
    for (const auto& [id, t] : thumbs_)
        if (t->state == 1 || t->state == 2) {
            if (list_) list_->viewport()->update();
            return;
        }
}

// ---- Painting ----

QString CutToWidth(const QString& text, const QFontMetrics& metrics, int width) {
    if (metrics.horizontalAdvance(text) <= width) return text;
    QString cut = text;
    while (!cut.isEmpty() && metrics.horizontalAdvance(cut + "...") > width)
        cut.chop(1);
    return cut + "...";
}

namespace {

// One cell of a line: the text (at most 259 characters) in `fg` over the
// columns [from, to) of the line, cut to fit with "..." appended.
void PaintCell(QPainter& p, const QRect& r, int from, int to, const std::string& text,
               const QColor& fg, const QColor& bg = QColor()) {
    QRect c(r.left() + from, r.top(), std::max(0, to - from), r.height());
    // Opaque: a cell covers what an earlier, wider cell drew under it.
    if (bg.isValid()) p.fillRect(c, bg);
    p.setPen(fg);
    QString t = CutToWidth(Q(text.size() > 259 ? text.substr(0, 259) : text), p.fontMetrics(),
                           c.width() - 4);
    if (t.isEmpty()) t = " ";
    p.drawText(c.adjusted(2, 0, 0, 0), Qt::AlignVCenter | Qt::AlignLeft, t);
}

// Where the job columns end: name, copies, priority, state (the status
// takes the rest of the line).
struct JobColumns {
    int c2, c3, c4, c5;
};
JobColumns ColumnsOf(const int* w) {
    const int c2 = w[0] + w[1], c3 = c2 + w[2], c4 = c3 + w[3], c5 = c4 + w[4];
    return {c2, c3, c4, c5};
}

// The colours of a job's first line by its state: held and finished jobs
// (1, 7) grey, active green, the moving states violet, the others dark blue.
void JobLineColours(int s, bool selected, QColor& bg, QColor& fg) {
    fg = Qt::white;
    if (selected) {
        bg = QColor(140, 140, 180);
        if (s == 1 || s == 7) fg = QColor(180, 180, 180);
    } else if (s == 1 || s == 7) {
        bg = QColor(180, 180, 180);
        fg = QColor(128, 128, 128);
    } else {
        bg = s == 2    ? QColor(20, 100, 20)
             : s == 8  ? QColor(190, 135, 255)
             : s == 9  ? QColor(220, 190, 255)
             : s == 10 ? QColor(210, 180, 255)
                       : QColor(0, 0, 120);
    }
}

// Process lines and compact job lines: the text by the job's state.
QColor JobTextColour(int s) {
    switch (s) {
    case 1:
    case 3:
    case 6:
    case 7:
        return QColor(128, 128, 128);
    case 2:
        return QColor(10, 160, 10);
    case 5:
        return QColor(200, 0, 0);
    case 8:
        return QColor(100, 100, 240);
    case 9:
        return QColor(140, 100, 100);
    case 10:
        return QColor(255, 255, 0);
    default:
        return QColor(Qt::black);
    }
}

// A process's own texts by its state.
QColor ProcessTextColour(int s) {
    switch (s) {
    case 2:
        return QColor(10, 160, 10);
    case 4:
        return QColor(0, 128, 0);
    case 5:
        return QColor(200, 0, 0);
    case 6:
        return QColor(0, 0, 230);
    default:
        return QColor(Qt::black);
    }
}

void CompactLineColours(int s, bool selected, QColor& bg, QColor& fg) {
    if (selected) {
        bg = QColor(170, 170, 200);
        fg = QApplication::palette().highlightedText().color();
    } else {
        bg = QApplication::palette().button().color();
        fg = JobTextColour(s);
    }
}

// A progress bar: the done part green over a white trough.
void PaintProgressBar(QPainter& p, const QRect& bar, int percent) {
    if (bar.width() <= 0) return;
    p.fillRect(bar, Qt::white);
    p.fillRect(
        QRect(bar.left(), bar.top(), bar.width() * std::clamp(percent, 0, 100) / 100, bar.height()),
        QColor(10, 160, 10));
    p.setPen(QColor(90, 90, 90));
    p.drawRect(bar.adjusted(0, 0, -1, -1));
}

} // namespace

void ConsoleWindow::PaintLine(QPainter& p, const QRect& r, int line, bool selected) {
    if (line < 0 || line >= int(lines_.lines.size())) return;
    const uint32_t id = lines_.lines[std::size_t(line)];
    const int code = LineCodeOf(id);
    const int index = LineIndexOf(id);
    if (code <= kHeaderCompact) {
        PaintQueueHeader(p, r, code, index, selected);
        return;
    }
    sgui::QEntry* job = book_.FindJobRecord(index);
    if (!job) return;
    if (code == kJobFirst || code == kJobCompact)
        PaintJobLine(p, r, *job, code, selected);
    else
        PaintProcessLine(p, r, *job, code - kJobProcess1, selected);
    // The thumbnail, one 17-pixel slice per line of an expanded job.
    if (code >= kJobFirst && code <= 14) PaintThumbnailSlice(p, r, *job, code - kJobFirst);
}

const QPixmap& ConsoleWindow::QueueIcon(int queue) {
    auto it = queue_icons_.find(queue);
    if (it != queue_icons_.end()) return it->second;
    QPixmap icon;
    const auto& t = book_.targets[std::size_t(queue)];
    const sgui::AppRecord* app = book_.QueueApp(queue);
    // The queue's own icon file, else its application's, else a drawn one.
    for (const std::string& file : {t.icon_path, app ? app->icon_path : std::string()}) {
        if (!icon.isNull() || file.empty()) continue;
        QImage image(Q(HomePath(book_, file)));
        if (!image.isNull()) icon = QPixmap::fromImage(image.scaled(32, 32, Qt::KeepAspectRatio));
    }
    if (icon.isNull()) icon = DrawnAppIcon(app ? app->icon : sgui::kIconDefault);
    return queue_icons_.emplace(queue, icon).first->second;
}

void ConsoleWindow::PaintQueueHeader(QPainter& p, const QRect& r, int code, int q, bool selected) {
    if (code == kHeaderBand) {
        p.fillRect(r, QApplication::palette().button().color());
        return;
    }
    if (!book_.ValidQueue(q)) return;
    const auto& t = book_.targets[std::size_t(q)];
    QColor bg =
        selected ? (t.suspended ? QColor(170, 170, 200) : QColor(140, 140, 180))
                 : (t.suspended ? QColor(255, 255, 180)
                                : (t.files_in_use ? QColor(255, 220, 220) : QColor(255, 255, 120)));
    QColor fg = selected ? QColor(255, 255, 120)
                         : (t.suspended ? QColor(100, 100, 100)
                                        : QApplication::palette().buttonText().color());
    p.fillRect(r, bg);
    const QRect picture(r.left() + 4, r.top(), 40, r.height());
    p.fillRect(picture, t.suspended ? QColor(150, 255, 255) : QColor(50, 255, 245));
    p.save();
    p.setClipRect(picture);
    const QPixmap& icon = QueueIcon(q);
    if (code == kHeaderCompact) {
        p.drawPixmap(QRect(r.left() + 8, r.top() + (r.height() - 16) / 2, 16, 16), icon);
    } else {
        // The 32-pixel icon spans the two lines: its upper half on the first.
        const int top = code == kHeaderTop ? r.top() + r.height() - 16 : r.top() - 16;
        p.drawPixmap(QRect(r.left() + 8, top, 32, 32), icon);
    }
    if (t.suspended && code != kHeaderBottom)
        p.drawPixmap(r.left() + 26, r.top() + (r.height() - 16) / 2, StatePicture(11));
    p.restore();
    if (code != kHeaderBottom) PaintCell(p, r, 46, r.width(), sgui::QueueHeaderText(book_, q), fg);
}

// The state picture of a job or process in the 20 pixels from `left`.
void ConsoleWindow::PaintStatePicture(QPainter& p, const QRect& r, int left, int image) {
    const QPixmap& pm = StatePicture(image);
    if (!pm.isNull()) p.drawPixmap(r.left() + left + 2, r.top() + (r.height() - 16) / 2, pm);
}

// A job's first line (or its only one, compact): state picture,
// identifier, name in the colour of its separation, copies, priority, state
// or the process bars, status.
void ConsoleWindow::PaintJobLine(QPainter& p, const QRect& r, const sgui::QEntry& job, int code,
                                 bool selected) {
    const int s = job.state;
    const int* w = display_.widths;
    const int J = lines_.show_job_ids ? 40 : 0;
    const JobColumns c = ColumnsOf(w);
    QColor bg, fg;
    if (code == kJobCompact)
        CompactLineColours(s, selected, bg, fg);
    else
        JobLineColours(s, selected, bg, fg);
    p.fillRect(r, QApplication::palette().button().color());
    p.fillRect(QRect(r.left() + w[0], r.top(), r.width() - w[0], r.height()), bg);
    const bool queued = book_.CountWaitingJobs(job.target, job.current_process & 0xFFFF) > 0;
    PaintStatePicture(p, r, w[0], StateImageOf(s, queued));
    if (J) PaintCell(p, r, w[0] + 20, w[0] + 60, std::to_string(job.job_id), fg);
    QColor name = fg;
    const char sep = SeparationLetter(job.name, sep_mask_);
    if (sep == 'C') name = QColor(0, 255, 255);
    if (sep == 'M') name = QColor(255, 130, 255);
    if (sep == 'Y') name = QColor(255, 255, 0);
    std::string shown = sgui::JobShownName(job);
    const bool workflow = book_.settings.workflow_mode;
    if (workflow) {
        shown += "  [ ";
        if (sgui::IsExtraWFGroup(job.workflow_group)) shown += "Temp: ";
        shown += " ]";
    }
    // The name's cell reaches 20 pixels past column 4 on an expanded job's
    // first line, past column 2 on a compact one; the columns after it are
    // painted over it.
    PaintCell(p, r, w[0] + 20 + J, (code == kJobCompact ? c.c2 : c.c4) + 20, shown, name, bg);
    PaintCell(p, r, c.c2, c.c3, workflow ? " " : sgui::JobCopiesText(book_, job), fg, bg);
    PaintCell(p, r, c.c3, c.c4, workflow ? " " : sgui::JobPriorityText(book_, job), fg, bg);
    if (code == kJobCompact && s == sgui::JOB_ACTIVE) {
        p.fillRect(QRect(r.left() + c.c4, r.top(), w[4], r.height()), bg);
        PaintProcessBars(p, r, job, fg);
    } else {
        PaintCell(p, r, c.c4, c.c5, sgui::JobStateText(book_, job), fg, bg);
    }
    // The compact form: the percentages of an active job's processes before
    // the engine's text; both forms: the program a job in a series group
    // waits for, or the error of a job that ended with one (an expanded
    // job's progress is on its process lines). Mend: the text is drawn from
    // a copy, so painting no longer clears the job's status text in the
    // record, which Display Job Error would otherwise show empty once the
    // line had been painted.
    sgui::QEntry shown_job = job;
    PaintCell(p, r, c.c5, r.width(), sgui::JobProgressText(book_, shown_job, code == kJobCompact),
              fg, bg);
}

// An active compact job: one equal part of column 5 per process, the last
// taking the rest; a running or finished process shows its bar, a failed one
// why.
void ConsoleWindow::PaintProcessBars(QPainter& p, const QRect& r, const sgui::QEntry& job,
                                     const QColor& fg) {
    const int* w = display_.widths;
    const int c4 = ColumnsOf(w).c4;
    const int n = std::max(1, book_.ProcessCount(job.target));
    const int part = w[4] / n;
    for (int k = 0; k < n && k < sgui::kProcessesPerJob; ++k) {
        const auto& pr = job.processes[std::size_t(k)];
        const int left = c4 + k * part;
        const int width = k == n - 1 ? w[4] - k * part : part;
        QRect bar(r.left() + left + 2, r.top() + 3, std::max(0, width - 4), r.height() - 6);
        if (pr.state == 2 || pr.state == 4) {
            PaintProgressBar(p, bar, pr.state == 4 ? 100 : pr.percent);
        } else if (pr.state == 3 || pr.state == 5 || pr.state == 6) {
            PaintCell(p, r, left, left + width,
                      pr.state == 3   ? "[Died]"
                      : pr.state == 5 ? "[Error]"
                                      : "[Aborted]",
                      fg);
        }
    }
}

// A process line of an expanded job: the process's name, its bar and
// percentage while it runs (else its state picture and text), its message.
void ConsoleWindow::PaintProcessLine(QPainter& p, const QRect& r, const sgui::QEntry& job, int proc,
                                     bool selected) {
    const int* w = display_.widths;
    const JobColumns c = ColumnsOf(w);
    const QColor face = QApplication::palette().button().color();
    const QColor bg = selected ? QColor(170, 170, 200) : face;
    p.fillRect(r, face);
    p.fillRect(QRect(r.left() + w[0], r.top(), r.width() - w[0], r.height()), bg);
    if (proc >= book_.ProcessCount(job.target) || proc >= sgui::kProcessesPerJob) return;
    QColor fg = selected ? QColor(Qt::black) : JobTextColour(job.state);
    const auto& pr = job.processes[std::size_t(proc)];
    QColor state_fg = fg;
    if (!selected && job.state != 1 && job.state != 7 && job.state != 10)
        state_fg = ProcessTextColour(pr.state);
    std::string name;
    sgui::GetProcessName(book_, job.target, proc, name);
    if (lines_.show_job_ids) name = "Process " + std::to_string(proc + 1) + ": " + name;
    PaintCell(p, r, w[0] + 20, c.c2, name, fg, bg);
    if (job.state == sgui::JOB_ACTIVE && pr.state == 2) {
        PaintProgressBar(p, QRect(r.left() + c.c2 + 2, r.top() + 3, w[2] - 4, r.height() - 6),
                         pr.percent);
        PaintCell(p, r, c.c3, c.c4, std::to_string(pr.percent) + "% ", state_fg, bg);
    } else {
        const int ps = pr.state;
        const int waiting = sgui::WaitingCount(book_, job, proc);
        const bool queued = book_.CountWaitingJobs(job.target, proc) > 0;
        const int image =
            (ps == 0 || ps == 1 || ps == 7) ? (queued ? 10 : 1) : StateImageOf(ps, queued);
        PaintStatePicture(p, r, c.c2, image);
        PaintCell(p, r, c.c2 + 20, c.c4, sgui::ProcessStateText(job, proc, waiting), state_fg, bg);
    }
    // The message as the job's reports leave it: none for a process a
    // finished job never ran, a gap for one it passed without a report.
    PaintCell(p, r, c.c4, r.width(), sgui::ProcessErrorText(job, proc), state_fg, bg);
}

// One 17-pixel slice of the job's thumbnail: the picture once loaded (a
// changed file is loaded again), a crossed grey box for a picture the image
// library finds not valid, and nothing where there is none.
void ConsoleWindow::PaintThumbnailSlice(QPainter& p, const QRect& r, const sgui::QEntry& job,
                                        int slice) {
    auto it = thumbs_.find(job.job_id);
    const int* w = display_.widths;
    QRect dest(r.left() + 20, r.top(), std::min(85, std::max(0, w[0] - 20)), r.height());
    const bool none = it == thumbs_.end() || (it->second->state == 0 && !it->second->image);
    if (none) return; // state 0: nothing is painted
    if (it->second->state == 3) {
        if (it->second->image && KxBitmapIsChanged(it->second->image)) {
            KxBitmapClose(it->second->image);
            it->second->image = nullptr;
            it->second->state = 0;
            ThumbnailSettle(job);
            return;
        }
        if (!it->second->image || !KxBitmapImageValid(it->second->image)) {
            // An image that is not valid: a light grey box crossed by two
            // dark red lines, drawn slice by slice.
            p.save();
            p.setClipRect(dest);
            const QRect box(dest.left(), r.top() - slice * kLineHeight, 85, 85);
            p.fillRect(box, QColor(192, 192, 192));
            p.setPen(QPen(QColor(120, 0, 0), 1));
            p.drawLine(box.topLeft(), box.bottomRight());
            p.drawLine(box.topRight(), box.bottomLeft());
            p.restore();
            return;
        }
        // The prepared picture is drawn whole, shifted up by the slices above
        // this line and clipped to it: the drawing library keeps the scaled
        // picture it made first and pans from its corner.
        QBrush grey(QColor(192, 192, 192));
        p.save();
        p.setClipRect(dest);
        const int top = r.top() - slice * kLineHeight;
        KxBitmapDraw(it->second->image, &p, 0, 0, {0, 0},
                     {dest.left(), top, dest.left() + 85, top + 85}, 60, 'Z', &grey);
        p.restore();
    } else if (it->second->state == 1 || it->second->state == 2) {
        const QPixmap& frame = it->second->state == 1 ? ThumbnailWaitingFrame(thumb_frame_)
                                                      : ThumbnailLoadingFrame(thumb_frame_);
        p.drawPixmap(dest.topLeft(), frame,
                     QRect(0, slice * kLineHeight, dest.width(), dest.height()));
    }
}

} // namespace sguiapp_ui
