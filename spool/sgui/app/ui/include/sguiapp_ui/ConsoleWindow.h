#pragma once
// The console's main window: the queue list, the status bar, the menus and
// timers, and the window's handling of the engine's events. The behaviour
// lives in sguicore and sguiapp; this class shows it and forwards input.
//
// Threads: everything here runs on the GUI thread except the requeue worker
// (its own thread, reading records under the book's lock) and the thumbnail
// loaders (one short thread per load, touching no record; they hand their
// image over through the event queue).
#include <QFontMetrics>
#include <QMainWindow>
#include <QPixmap>
#include <QPointer>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "sgui/Comms.h"
#include "sgui/ConsoleLog.h"
#include "sgui/Events.h"
#include "sgui/Records.h"
#include "sgui/Tables.h"
#include "sguiapp/Helpers.h"
#include "sguiapp/JobCommands.h"
#include "sguiapp/LineModel.h"
#include "sguiapp/PlateSearch.h"
#include "sguiapp/QuitSequence.h"
#include "sguiapp/Selection.h"
#include "sguiapp/StartUp.h"

class QHeaderView;
class QLabel;
class QListView;
class QListWidget;
class QMenu;
class QMessageBox;
class QTimer;
class QAction;

namespace sguiapp_ui {

class LineListModel;

// The identity texts of one application profile ("<home>/Profile/<name>")
// that the About box shows; empty where the profile gives none.
struct ProfileTexts {
    std::string system_name;
    std::string product_name;
    std::string version_number;
    std::string company_name;
    QPixmap icon = {}; // the profile's own icon; null when it brings none
};

// The texts of the profile folder; all empty when it cannot be read.
ProfileTexts LoadProfileTexts(const std::string& folder);

// What the About box shows beside the module versions.
struct AboutProfiles {
    ProfileTexts console;
    ProfileTexts engine;
    ProfileTexts editor;
    ProfileTexts spreader;
};

struct ConsoleOptions {
    std::string home;
    std::string program_dir; // the console's own folder ("Engine.exe" is looked for first)
    sguiapp::StartSettings start;
    // Extra environment for the engine process (tests).
    std::vector<std::string> engine_environment;
    uint32_t tick_ms = 1000; // the quit timer
    int die_ticks = sguiapp::kEngineDieTicks;
    uint32_t drain_ms = 10; // how often the window takes its events
    // How long the close-down waits for a terminated editor to be collected.
    uint32_t editor_close_ms = sguiapp::kEditorCloseWaitMs;
    sgui::CommsTimings comms;
    sguiapp::PlateSearchTimings search;
    // Test seams: the command dialogs and the log-in question ("" when
    // nobody logged in). Null: the window's own dialogs.
    sguiapp::CommandUi* command_ui = nullptr;
    std::function<std::string()> ask_login;
    // Runs once the window has been destroyed (the program ends its loop).
    std::function<void()> on_destroyed;
    // The identifier dialog's answer (tests); null: the dialog.
    std::function<std::string()> ask_identifier;
    // Runs on each thumbnail loader before it reads its file (tests hold a
    // load there until they let it go). Null: nothing.
    std::function<void(const std::string& path)> thumbnail_loader_hold;
    // The console's own application profile ("Profile/Viewer").
    ProfileTexts console_profile;
};

class ConsoleWindow : public QMainWindow,
                      public sgui::WindowHooks,
                      public sguiapp::QuitHost,
                      public sguiapp::CommandUi {
public:
    explicit ConsoleWindow(ConsoleOptions options);
    ~ConsoleWindow() override;

    // The data environment, the engine and the window's pieces; false (with
    // the operator told) when the console cannot run.
    bool Start();

    // Runs a menu command as the operator would.
    void Command(int id);
    // The text of a status part (0 to 4).
    QString StatusPart(int part) const;
    // The width given to a status part (0 to 4).
    int StatusPartWidth(int part) const;
    // The list's cursor while a drag runs: 163 one job, 164 several; 0
    // without a drag.
    int DragCursorId() const { return drag_cursor_; }
    sgui::QueueBook& Book() { return book_; }
    sguiapp::LineModel& Lines() { return lines_; }
    sguiapp::QuitSequence& Quit() { return quit_; }
    sgui::EngineComms* Comms() { return comms_.get(); }
    // Selects lines as a click would (ascending line numbers).
    void SelectLines(const std::set<int>& lines);
    void DoubleClickLine(int line);
    void DropFilesOnLine(int line, const std::vector<std::string>& files, bool ctrl);
    void DragSelectionOnto(int line);
    bool Destroyed() const { return destroyed_; }
    bool EngineReady() const { return engine_ready_; }
    // The user logs off or the system shuts down: false refuses.
    bool QueryEndSession() { return quit_.QueryEndSession(engine_ready_); }
    bool EngineActive() const { return engine_active_; }
    const std::string& User() const { return user_; }
    // True while the box of a waiting log-out ("You will be logged out ...")
    // is on screen.
    bool LogOutBoxShown() const;
    QListView* List() const { return list_; }
    QListWidget* LogList() const { return log_list_; }
    // The actions of a command in the menus (tests).
    std::vector<QAction*> Actions(int id) const;
    // Sets enabled states and checks as before a menu is shown.
    void RefreshMenus();
    // Runs the plate search for an identifier as the dialog's Process does;
    // true when the dialog would close.
    bool ProcessIdentifier(const std::string& identifier);
    // The thumbnail state and picture of a job (tests, painting).
    int ThumbnailState(int32_t job_id) const;
    // How many thumbnail loads have been started (tests).
    int ThumbnailLoads() const { return thumbnail_loads_; }
    // The warning picture shown in status part 2 (0 or 1), -1 for none.
    int WarningFrame() const { return warning_frame_; }
    // How often the window has beeped.
    int Beeps() const { return beeps_; }
    // The context menus of a queue header and of a job line.
    QMenu* QueueContextMenu() const { return context_queue_; }
    QMenu* JobContextMenu() const { return context_job_; }
    QHeaderView* ColumnHeader() const { return header_; }
    // The profile texts the About box shows (the engine's and the editor's
    // are read at the first opening and kept).
    const AboutProfiles& Profiles();
    std::shared_ptr<plat::ProcessHandle> EngineProcess() const { return engine_; }
    std::shared_ptr<plat::ProcessHandle> EditorProcess() const { return editor_; }
    void PaintLine(class QPainter& p, const QRect& rect, int line, bool selected);

    // WindowHooks
    void InsertJobLines(const sgui::QEntry& job) override;
    void DeleteJobLines(const sgui::QEntry& job) override;
    void RedrawJob(const sgui::QEntry& job) override;
    void RedrawQueueHeader(int target) override;
    void QueueActivityChanged(int target, bool shown) override;
    void ShowQueue(int target, bool show) override;
    void ThumbnailSettle(const sgui::QEntry& job) override;
    void CloseThumbnail(const sgui::QEntry& job) override;
    void ThumbnailProcessStarted(sgui::QEntry& job) override;
    void ThumbnailJobCompleted(sgui::QEntry& job) override;
    void CompactCompletedJob(sgui::QEntry& job) override;

    // QuitHost
    int Send(int cls, int code, int value) override;
    int Ask(const std::string& text) override;
    void Tell(const std::string& text) override;
    bool IsEngineRunning() override;
    bool EndStartedEngine() override;
    void DestroyWindow() override;
    void SetQuitTimer(bool on) override;
    void EnableWindow(bool on) override;
    void EnableLists(bool on) override;
    void ClearSelection() override;
    void ShowQuitting(bool show) override;
    void StatusText(int level, const std::string& text) override;
    void EngineResumed() override;
    bool ActiveJobs() override;
    int ActiveProcessCount() override;

    // CommandUi (the window's own dialogs)
    int YesToAll(const std::string& caption, const std::string& text, bool to_all) override;
    int OkToAllNumber(const std::string& caption, const std::string& text, bool to_all,
                      uint32_t& number) override;
    int OkToAllList(const std::string& caption, const std::string& text, bool to_all,
                    int& priority) override;
    int AbortScope() override;
    int ChooseProcess(const sgui::QEntry& job, int processes) override;
    int Box(const std::string& text, unsigned flags) override;
    bool LeftCtrlDown() override;
    bool Launch(const std::vector<std::string>& argv) override;

protected:
    void closeEvent(class QCloseEvent* e) override;
    void changeEvent(class QEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    void BuildWindow();
    void SetListBackground();
    void BuildMenus();
    void DrainEvents();
    void HandleEvent(sgui::GuiEvent& e);
    void PopUpText(const std::string& text);
    void AfterRecordEvent(const sgui::GuiEvent& e);
    void ReadyToGo();
    void EngineSuspended();
    void SetPart(int part, const QString& text);
    void Relist();
    std::vector<sguiapp::SelectionSlot> Selection();
    void SelectionCommand(int id);
    void LogInOut(bool logout_first);
    std::string AskLogin();
    void StartGuiLauncher();
    void UpdateLogView();
    void SetEngineLogForToday();
    void LayoutStatusParts();
    void SetChecked(int id, bool on);
    void DragScrollTick();
    // Brings the log view up to date and selects its first line that begins
    // with the text.
    void SelectLogLine(const std::string& prefix);
    void StartEngine();
    bool ThumbnailDirectoryExists(const sgui::QEntry& job) const;
    void StartThumbnail(sgui::QEntry& job, bool forced);
    void LoadThumbnail(sgui::QEntry& job, bool forced);
    void JobLowRes(int32_t job_id, const std::string& name);
    void AnimateThumbnails();
    void RefreshThumbnails();
    void RefreshContextMenu(class QMenu* menu);
    // Status part 3 for the menu entry under the cursor (none: the menu closed).
    void MenuHelp(const class QAction* entry);
    void StartExpandedThumbnail(sgui::QEntry& job);
    // The quit state as the comms need it (no "Pipe comms aborted" box
    // while quitting).
    void SyncQuitState();
    void Beep();
    void WarningTick();
    void OpenLogFile();
    void StartEditor(const std::vector<std::string>& arguments);
    // The queue's icon (its own from Queues.cfg, else its application's).
    const QPixmap& QueueIcon(int queue);
    void ShowAbout();
    void ProcessById();
    void RequeueDone(int queue);
    void ClockTick();
    void SaveDisplay();
    void DestroyNow();
    // The parts of PaintLine, one per kind of line.
    void PaintQueueHeader(class QPainter& p, const QRect& r, int code, int queue, bool selected);
    void PaintJobLine(class QPainter& p, const QRect& r, const sgui::QEntry& job, int code,
                      bool selected);
    void PaintStatePicture(class QPainter& p, const QRect& r, int left, int image);
    void PaintProcessBars(class QPainter& p, const QRect& r, const sgui::QEntry& job,
                          const QColor& fg);
    void PaintProcessLine(class QPainter& p, const QRect& r, const sgui::QEntry& job, int proc,
                          bool selected);
    void PaintThumbnailSlice(class QPainter& p, const QRect& r, const sgui::QEntry& job, int slice);

    ConsoleOptions opt_;
    sgui::QueueBook book_;
    sgui::EventQueue events_;
    std::unique_ptr<sgui::EngineComms> comms_;
    sguiapp::LineModel lines_;
    std::unique_ptr<sguiapp::JobCommands> commands_;
    sguiapp::QuitSequence quit_;
    sguiapp::PendingMoves moves_;
    std::unique_ptr<sguiapp::RequeueWorker> worker_;
    std::thread worker_thread_;
    std::atomic<bool> stop_worker_{false};
    std::unique_ptr<sgui::PopUpQueue> popups_;
    sgui::ConsolePrefs prefs_;
    sguiapp::DisplaySettings display_;
    std::shared_ptr<plat::ProcessHandle> engine_;
    bool engine_ready_ = false;
    bool engine_active_ = false;
    bool suspend_pending_ = false;
    bool logout_pending_ = false;
    // The box that tells the user of a waiting log-out so; closed when the
    // log-out completes.
    QPointer<QMessageBox> logout_box_;
    bool log_view_ = false;
    bool destroyed_ = false;
    int status_level_ = 0;
    bool log_full_ = false; // set by the engine's log-full report, cleared by Truncate Log
    // Who logged in; kept until the log-in dialog gives another name (or
    // its Quit empties it).
    std::string user_ = "Not available";
    std::string caption_;
    std::string engine_name_;
    bool filter_locked_ = false;
    std::string filter_text_;
    std::string browse_dir_; // where the last file to queue was taken from
    // Thumbnail images by job id, and their states.
    struct Thumb;
    std::map<int32_t, std::shared_ptr<Thumb>> thumbs_;
    int thumbnail_loads_ = 0;
    struct Loaders;
    std::shared_ptr<Loaders> loaders_;
    std::string sep_mask_; // SPOOLER_JOBNAME_SEPIDMASK, read once
    int anim_frame_ = 0;
    int thumb_frame_ = 0; // the thumbnail animations' frame (0 to 3)
    int warning_frame_ = -1;
    int beeps_ = 0;
    std::optional<AboutProfiles> profiles_;
    ProfileTexts spreader_profile_;
    std::map<int, QPixmap> queue_icons_;
    int drag_line_ = -1;
    bool dragging_ = false;
    int drag_cursor_ = 0; // the drag's cursor (163 one job, 164 several), 0 without a drag
    std::string log_path_;
    std::shared_ptr<plat::ProcessHandle> editor_; // the editor this console started
    long log_pos_ = 0;
    int log_day_ = -1; // the weekday of log_path_

    LineListModel* model_ = nullptr;
    QListView* list_ = nullptr;
    QListWidget* log_list_ = nullptr;
    QLabel* parts_[5] = {};
    QTimer* drain_timer_ = nullptr;
    QTimer* quit_timer_ = nullptr;
    QTimer* anim_timer_ = nullptr;
    QTimer* drag_timer_ = nullptr; // scrolls the list while a drag is near its edges
    QTimer* clock_timer_ = nullptr;
    QTimer* thumb_timer_ = nullptr;
    QTimer* warning_timer_ = nullptr;
    QHeaderView* header_ = nullptr;
    QMenu* context_job_ = nullptr;
    QMenu* context_queue_ = nullptr;
    QMenu* context_general_ = nullptr;
    // Every menu's action of a command (the main menu's and the context
    // menu's entries share an id).
    std::multimap<int, QAction*> actions_;
    class QWidget* quitting_ = nullptr;
};

// A cell's text as it is painted in `width` pixels: unchanged when it fits,
// else characters dropped from its end until it fits with "..." appended.
QString CutToWidth(const QString& text, const QFontMetrics& metrics, int width);

// Shows the About dialog (modal); the programs' versions are read from the
// home's System folder.
void ShowAboutDialog(QWidget* parent, const std::string& home, const std::string& caption,
                     const AboutProfiles& profiles);

} // namespace sguiapp_ui
