// The console window as the operator meets it, offscreen against the
// stand-in engine: menus that follow the preferences (opened and chosen
// from the menu bar and the list's context menus), the engine's queue and
// job messages as the list shows them (files in use, low-res images, error
// times, state pictures and colours), the status bar's warning picture,
// the kept display settings, the About box and the log opened in the text
// program. The engine's steps wait for a command the test gives (3/7,
// Resume Engine), so that the console has its jobs before they come.
#include <QCheckBox>
#include <QDialog>
#include <QLineEdit>
#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPaintEngine>
#include <QPixmap>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QThread>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <set>

#include "KxDBWIN.h"
#include "KxMonitor.h"
#include "KxQtWindow.h"
#include "platetest/dialogs.h"
#include "sguiapp_ui/Dialogs.h"
#include "platetest/in_order.h"
#include "plugincomms/SpoolHome.h"
#include "plugincomms/ThreadRegistry.h"
#include "sgui/EventApply.h"
#include "sgui/StatusText.h"
#include "debug_capture.h"
#include "window_fixture.h"

using namespace sguiapp;
using windowtest::EntryLine;
namespace fs = std::filesystem;

namespace {

std::string Fields(const std::vector<std::string>& f) {
    std::string line;
    for (std::size_t i = 0; i < f.size(); ++i)
        line += (i ? "::" : "") + f[i];
    return line;
}

// A Queues.cfg line whose queue shows thumbnails of every job from `dir`.
std::string ThumbnailQueueLine(const std::string& name, const std::string& hot, int app,
                               const std::string& dir) {
    std::vector<std::string> f;
    const std::string line = consoletest::QueueLine(name, hot, app);
    for (std::size_t at = 0;;) {
        const std::size_t sep = line.find("::", at);
        f.push_back(line.substr(at, sep == std::string::npos ? sep : sep - at));
        if (sep == std::string::npos) break;
        at = sep + 2;
    }
    f[18] = "1"; // a thumbnail for every job
    f[27] = dir; // the thumbnail directory
    return Fields(f);
}

// A low-res picture made by an outside tool: red above, blue below.
bool MakeLowRes(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    const std::string cmd =
        "convert -size 170x170 xc:red -fill blue -draw 'rectangle 0,85 169,169' "
        "-depth 8 -type TrueColor -compress none '" +
        path + "' 2>/dev/null";
    return std::system(cmd.c_str()) == 0 && fs::exists(path);
}

// Holds the thumbnail loaders before they read their files until the test
// opens it (at the latest when it goes), so that a test sees a picture
// loading for as long as it looks.
class LoaderGate {
public:
    ~LoaderGate() { Open(); }
    std::function<void(const std::string&)> Hold() const {
        return [s = state_](const std::string&) {
            std::unique_lock<std::mutex> g(s->lock);
            s->changed.wait(g, [&] { return s->open; });
        };
    }
    void Open() {
        std::lock_guard<std::mutex> g(state_->lock);
        state_->open = true;
        state_->changed.notify_all();
    }

private:
    struct State {
        std::mutex lock;
        std::condition_variable changed;
        bool open = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Lets the thumbnail loaders read their files one at a time, at the test's
// word, and tells the test when the next one is waiting: a test sees each
// try of a file, and the window between two tries, for as long as it looks.
class LoaderTurnstile {
public:
    ~LoaderTurnstile() { OpenAll(); }
    std::function<void(const std::string&)> Hold() const {
        return [s = state_](const std::string&) {
            std::unique_lock<std::mutex> g(s->lock);
            ++s->waiting;
            s->changed.notify_all();
            s->changed.wait(g, [&] { return s->open || s->passes > 0; });
            if (!s->open) --s->passes;
            --s->waiting;
        };
    }
    // One waiting (or the next) loader goes on.
    void Pass() {
        std::lock_guard<std::mutex> g(state_->lock);
        ++state_->passes;
        state_->changed.notify_all();
    }
    bool Waiting() const {
        std::lock_guard<std::mutex> g(state_->lock);
        return state_->waiting > 0 && state_->passes == 0;
    }
    void OpenAll() {
        std::lock_guard<std::mutex> g(state_->lock);
        state_->open = true;
        state_->changed.notify_all();
    }

private:
    struct State {
        std::mutex lock;
        std::condition_variable changed;
        int waiting = 0;
        int passes = 0;
        bool open = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

int CountColour(const QImage& image, const QRect& area, QRgb colour, int tolerance = 40) {
    int n = 0;
    for (int y = area.top(); y <= area.bottom() && y < image.height(); ++y)
        for (int x = area.left(); x <= area.right() && x < image.width(); ++x) {
            const QRgb p = image.pixel(x, y);
            if (std::abs(qRed(p) - qRed(colour)) <= tolerance &&
                std::abs(qGreen(p) - qGreen(colour)) <= tolerance &&
                std::abs(qBlue(p) - qBlue(colour)) <= tolerance)
                ++n;
        }
    return n;
}

// A line's width of paint device that keeps the texts drawn on it, one
// entry per text item, and draws nothing else.
class TextRecorder : public QPaintDevice {
public:
    std::vector<std::string> texts;
    QPaintEngine* paintEngine() const override { return &engine_; }
    bool Drew(const std::string& text) const {
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    }
    std::string All() const {
        std::string all;
        for (const auto& t : texts)
            all += "[" + t + "]";
        return all;
    }

protected:
    int metric(PaintDeviceMetric m) const override {
        switch (m) {
        case PdmWidth:
            return 986;
        case PdmHeight:
            return 17;
        case PdmWidthMM:
            return 986 * 254 / 960;
        case PdmHeightMM:
            return 17 * 254 / 960;
        case PdmDepth:
            return 32;
        case PdmNumColors:
            return INT_MAX;
        case PdmDpiX:
        case PdmDpiY:
        case PdmPhysicalDpiX:
        case PdmPhysicalDpiY:
            return 96;
        default:
            return QPaintDevice::metric(m);
        }
    }

private:
    class Engine : public QPaintEngine {
    public:
        explicit Engine(std::vector<std::string>& texts)
            : QPaintEngine(AllFeatures), texts_(texts) {}
        bool begin(QPaintDevice*) override { return true; }
        bool end() override { return true; }
        void updateState(const QPaintEngineState&) override {}
        void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override {}
        void drawImage(const QRectF&, const QImage&, const QRectF&,
                       Qt::ImageConversionFlags) override {}
        void drawRects(const QRect*, int) override {}
        void drawRects(const QRectF*, int) override {}
        void drawLines(const QLine*, int) override {}
        void drawLines(const QLineF*, int) override {}
        void drawPolygon(const QPoint*, int, PolygonDrawMode) override {}
        void drawPolygon(const QPointF*, int, PolygonDrawMode) override {}
        void drawPath(const QPainterPath&) override {}
        void drawTextItem(const QPointF&, const QTextItem& item) override {
            texts_.push_back(item.text().toStdString());
        }
        Type type() const override { return User; }

    private:
        std::vector<std::string>& texts_;
    };
    mutable Engine engine_{texts};
};

using WindowTest = windowtest::WindowTest;

// The preferences read at start decide which entries the menus offer; the
// switch is on only for the exact word TRUE.
TEST_F(WindowTest, MenusFollowThePreferencesReadAtStart) {
    struct Case {
        std::string prefs;
        bool log_out, process_by_id, open_folder;
    };
    const std::vector<Case> cases = {
        {"", false, false, false},
        {"REQUIRE_LOGIN TRUE\n", true, false, false},
        {"REQUIRE_LOGIN true\n", false, false, false},
        {"PLATE_SEARCH_APP \"/opt/search\" -x\n", false, true, false},
        {"PLATE_SEARCH_APP\n", false, false, false},
        {"OPEN_QUEUE_FOLDER=TRUE\n", false, false, true},
        {"REQUIRE_LOGIN TRUE\nPLATE_SEARCH_APP s\nOPEN_QUEUE_FOLDER TRUE\n", true, true, true},
    };
    opt_.start.start_engine = false;
    opt_.comms.send_tries = 1;
    opt_.ask_login = [] { return std::string(); };
    for (const auto& c : cases) {
        consoletest::WriteFile(home_.home + "/Preferences.cfg", c.prefs);
        window_ = std::make_unique<sguiapp_ui::ConsoleWindow>(opt_);
        ASSERT_TRUE(window_->Start());
        EXPECT_EQ(Entry(BarMenu("&System"), "&Log Out...") != nullptr, c.log_out) << c.prefs;
        EXPECT_EQ(Entry(BarMenu("&Queue"), "&Process Job Using Identifier...") != nullptr,
                  c.process_by_id)
            << c.prefs;
        EXPECT_EQ(Entry(window_->QueueContextMenu(), "&Open Folder") != nullptr, c.open_folder)
            << c.prefs;
        // Editing the file while the console runs changes nothing.
        consoletest::WriteFile(home_.home + "/Preferences.cfg",
                               "REQUIRE_LOGIN TRUE\nPLATE_SEARCH_APP s\nOPEN_QUEUE_FOLDER TRUE\n");
        EXPECT_EQ(Entry(BarMenu("&System"), "&Log Out...") != nullptr, c.log_out) << c.prefs;
        window_.reset();
        plugincomms::PipeCloseAll();
        plugincomms::PipeResetQuitForTesting();
    }
}

// With log-in required the operator logs out through the System menu: the
// engine is suspended, told who left and who came.
TEST_F(WindowTest, LogOutThroughTheSystemMenu) {
    RequireLogIns({"alice", "bob"});
    Start("");
    ASSERT_TRUE(Ready());
    ASSERT_TRUE(Pump([&] { return Recorded("0;201;1;0;alice;"); }));
    ASSERT_TRUE(Choose("&System", "&Log Out..."));
    ASSERT_TRUE(Pump([&] { return Recorded("0;201;1;0;bob;"); }));
    const std::string r = Record();
    const auto out = r.find("recv 0;202;1;0;alice;");
    ASSERT_NE(out, std::string::npos);
    EXPECT_LT(r.find("recv 3;6;1;0;;", r.find("recv 0;201;1;0;alice;")), out);
    EXPECT_LT(out, r.find("recv 0;201;1;0;bob;"));
    EXPECT_EQ(window_->windowTitle().toStdString(), sgui::Identity().caption + " [bob]");
}

// While a log-out waits for an active job, the entry is greyed.
TEST_F(WindowTest, LogOutWaitsForActiveJobsWithTheEntryGreyed) {
    consoletest::WriteFile(home_.home + "/Preferences.cfg", "REQUIRE_LOGIN TRUE\n");
    WriteEngineQueue({EntryLine(7, 1, "job7.tif", 2)});
    opt_.ask_login = [] { return std::string("alice"); };
    Start("");
    ASSERT_TRUE(Ready());
    ASSERT_TRUE(Choose("&System", "&Log Out..."));
    // An information box with the window's caption, on screen while the
    // log-out waits.
    auto* box = window_->findChild<QMessageBox*>();
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->isVisible());
    EXPECT_EQ(box->text().toStdString(),
              "You will be logged out when all\r\ncurrently active jobs are complete");
    EXPECT_EQ(box->icon(), QMessageBox::Information);
    EXPECT_EQ(box->windowTitle().toStdString(), sgui::Identity().caption);
    EXPECT_FALSE(Choose("&System", "&Log Out...")) << "greyed while the log-out waits";
    EXPECT_FALSE(Recorded("0;202;1;0;alice;"));
}

// Log Out with a job active: the log-out completes when the engine reports
// that it has suspended, while the "You will be logged out ..." box is still
// up. The box, meant for alice, is closed before the log-in dialog shows, so
// that bob never reads it; a later suspension does not log bob out.
TEST_F(WindowTest, ALogOutThatWaitsCompletesAtTheSuspensionAndItsBoxNeverReachesTheNextUser) {
    WriteEngineQueue({EntryLine(7, 1, "job7.tif", 2)});
    std::vector<std::string> users = {"alice", "bob"};
    // Whether the log-out's box was on screen at each log-in.
    std::vector<bool> box_at_login;
    consoletest::WriteFile(home_.home + "/Preferences.cfg", "REQUIRE_LOGIN TRUE\n");
    opt_.ask_login = [&] {
        box_at_login.push_back(window_ && window_->LogOutBoxShown());
        if (users.empty()) return std::string();
        const std::string u = users.front();
        users.erase(users.begin());
        return u;
    };
    Start("");
    ASSERT_TRUE(Ready());
    ASSERT_TRUE(Pump([&] { return Recorded("0;201;1;0;alice;"); }));
    ASSERT_TRUE(Pump([&] { return window_->StatusPart(1).endsWith("Active"); }));
    ASSERT_TRUE(Choose("&System", "&Log Out..."));
    ASSERT_TRUE(window_->LogOutBoxShown()) << "nobody has closed the box";
    EXPECT_FALSE(Recorded("0;202;1;0;alice;")) << "the log-out waits for the engine";
    // The engine reports that it has suspended; the box is still up.
    window_->Comms()->App_KxMessageHandler("0;65;2;0;;");
    ASSERT_TRUE(Pump([&] { return Recorded("0;201;1;0;bob;"); }));
    EXPECT_EQ(box_at_login, (std::vector<bool>{false, false}));
    EXPECT_FALSE(window_->LogOutBoxShown());
    const std::string r = Record();
    const auto out = r.find("recv 0;202;1;0;alice;");
    ASSERT_NE(out, std::string::npos);
    EXPECT_LT(out, r.find("recv 0;201;1;0;bob;"));
    EXPECT_EQ(window_->User(), "bob");
    // A later suspension does not log bob out.
    ASSERT_TRUE(Pump([&] { return window_->StatusPart(1).endsWith("Active"); }));
    window_->Comms()->App_KxMessageHandler("0;65;2;0;;");
    ASSERT_TRUE(Pump([&] { return window_->StatusPart(1).endsWith("Suspended"); }));
    EXPECT_EQ(box_at_login.size(), 2u);
    EXPECT_FALSE(Recorded("0;202;1;0;bob;"));
    QAction* log_out = Entry(BarMenu("&System"), "&Log Out...");
    ASSERT_TRUE(log_out);
    EXPECT_TRUE(log_out->isEnabled()) << "offered again";
}

// With a plate search program set, the Queue menu runs it for the typed
// identifier and the named files go to their queue.
TEST_F(WindowTest, ProcessJobUsingIdentifierThroughTheQueueMenu) {
    const std::string table = home_.home + "/table";
    const std::string src = home_.home + "/plates";
    consoletest::WriteFile(src + "/p1.tif", "1");
    consoletest::WriteFile(table, "1200-0000-0001 -fl " + src + "/p1.tif -q Plate\n");
    setenv("PLATE_SIM_PLATESEARCH_TABLE", table.c_str(), 1);
    consoletest::WriteFile(home_.home + "/Preferences.cfg",
                           "PLATE_SEARCH_APP " + bin_ + "/platesearch\n");
    opt_.ask_identifier = [] { return std::string("1200-0000-0001"); };
    Start("");
    ASSERT_TRUE(Ready());
    ASSERT_TRUE(Choose("&Queue", "&Process Job Using Identifier..."));
    EXPECT_TRUE(Pump([&] { return Recorded("3;64;1;1;" + src + "/p1.tif::MOVE;"); }));
    unsetenv("PLATE_SIM_PLATESEARCH_TABLE");
}

// An identifier that names no plate, and a search that says why it found
// none, are told in boxes titled "Error"; nothing is moved.
TEST_F(WindowTest, AnIdentifierWithoutAPlateIsTold) {
    const std::string table = home_.home + "/table";
    consoletest::WriteFile(table, "1200-0000-0002 -er \"No such plate\"\n");
    setenv("PLATE_SIM_PLATESEARCH_TABLE", table.c_str(), 1);
    consoletest::WriteFile(home_.home + "/Preferences.cfg",
                           "PLATE_SEARCH_APP " + bin_ + "/platesearch\n");
    std::string identifier;
    opt_.ask_identifier = [&identifier] { return identifier; };
    Start("");
    ASSERT_TRUE(Ready());
    const struct {
        const char* identifier;
        const char* box;
    } cases[] = {{"9999-9999-9999", "Can't find a plate with that ID"},
                 {"1200-0000-0002", "No such plate"}};
    for (const auto& c : cases) {
        identifier = c.identifier;
        boxes_.Clear();
        ASSERT_TRUE(Choose("&Queue", "&Process Job Using Identifier..."));
        EXPECT_EQ(boxes_.Texts(), std::vector<std::string>{c.box}) << c.identifier;
        EXPECT_EQ(boxes_.TitleOf(c.box), "Error") << c.identifier;
    }
    EXPECT_FALSE(Recorded("3;64;"));
    unsetenv("PLATE_SIM_PLATESEARCH_TABLE");
}

// With the open-folder preference the queue header's context menu opens
// the queue's folder in the desktop's file window.
TEST_F(WindowTest, OpenFolderThroughTheQueueContextMenu) {
    consoletest::WriteFile(home_.home + "/Preferences.cfg", "OPEN_QUEUE_FOLDER TRUE\n");
    Start("");
    ASSERT_TRUE(Ready());
    const QStringList texts = ContextMenu(window_->Lines().HeaderLastLine(1), "&Open Folder");
    EXPECT_TRUE(texts.contains("&Open Folder")) << texts.join("|").toStdString();
    ASSERT_TRUE(Pump([&] { return !ui_.launched.empty(); }, 5000));
    EXPECT_EQ(ui_.launched.back(),
              (std::vector<std::string>{"xdg-open", home_.home + "/hot/plate"}));
    // A job line's context menu is the job menu.
    const QStringList job = ContextMenu(JobLine(7), "");
    EXPECT_TRUE(job.contains("D&elete Job")) << job.join("|").toStdString();
    EXPECT_FALSE(job.contains("&Open Folder"));
}

// The engine reports a queue waiting for files in use, then running: the
// header loses its mark and its pink background; the same for idle.
TEST_F(WindowTest, TheFilesInUseMarkGoesWhenTheQueueRuns) {
    Start("expect 3;7\nsend 0;203;2;1;;\nexpect 3;7\nsend 0;112;2;1;;\n"
          "expect 3;7\nsend 0;203;2;1;;\nexpect 3;7\nsend 0;113;2;1;;\n");
    ASSERT_TRUE(Ready());
    const std::string mark = "[ WAITING - FILES BEING USED ]";
    const QRgb pink = qRgb(255, 220, 220), yellow = qRgb(255, 255, 120);
    auto header = [&] { return Painted(window_->Lines().HeaderLastLine(1)); };
    auto marked = [&] {
        return sgui::QueueHeaderText(window_->Book(), 1).find(mark) != std::string::npos;
    };
    for (int round = 0; round < 2; ++round) {
        window_->Command(kCmdResumeEngine);
        ASSERT_TRUE(Pump(marked)) << round;
        EXPECT_EQ(header().pixel(900, 8), pink) << round;
        window_->Command(kCmdResumeEngine);
        ASSERT_TRUE(Pump([&] { return !marked(); })) << round;
        EXPECT_EQ(header().pixel(900, 8), yellow) << round;
    }
}

// Only active jobs listed: the engine reports a queue without an active
// job waiting for files in use, then running, then idle. The queue's header
// comes with the first two (its job only once active) and goes with the
// last, when no job of it is shown any more.
TEST_F(WindowTest, ActiveOnlyListsAQueueWhileItRunsOrWaitsForFiles) {
    Start("expect 3;7\nsend 0;203;2;1;;\n"
          "expect 3;7\nsend 0;112;2;1;;\nsend 0;44;2;7;" +
          EntryLine(7, 1, "job7.tif", 2) +
          ";\n"
          "expect 3;7\nsend 0;44;2;7;" +
          EntryLine(7, 1, "job7.tif", 4) + ";\nsend 0;113;2;1;;\n");
    ASSERT_TRUE(Ready());
    window_->Command(kCmdActiveOnly);
    ASSERT_TRUE(window_->Lines().show_active_only);
    EXPECT_TRUE(window_->Lines().lines.empty()) << "job 7 waits";
    const auto& queue = window_->Book().targets[1];
    auto listed = [&] { return window_->Lines().HeaderLastLine(1) >= 0; };

    window_->Command(kCmdResumeEngine);
    ASSERT_TRUE(Pump([&] { return queue.files_in_use; }));
    EXPECT_TRUE(listed()) << "a queue waiting for files in use is listed";
    EXPECT_EQ(JobLine(7), -1) << "its waiting job is not";
    EXPECT_EQ(Painted(window_->Lines().HeaderLastLine(1)).pixel(900, 8), qRgb(255, 220, 220));
    EXPECT_EQ(window_->List()->model()->rowCount(), int(window_->Lines().lines.size()));

    window_->Command(kCmdResumeEngine);
    ASSERT_TRUE(
        Pump([&] { return queue.running && window_->Book().FindJobRecord(7)->state == 2; }));
    EXPECT_TRUE(listed());
    EXPECT_GT(JobLine(7), window_->Lines().HeaderLastLine(1));

    window_->Command(kCmdResumeEngine);
    ASSERT_TRUE(
        Pump([&] { return !queue.running && window_->Book().FindJobRecord(7)->state == 4; }));
    EXPECT_FALSE(listed()) << "an idle queue without a shown job goes";
    EXPECT_TRUE(window_->Lines().lines.empty());
    EXPECT_EQ(window_->List()->model()->rowCount(), 0);
}

// A compact active job's status column: its processes' percentages before
// the engine's text. A compact error job shows its process's error and
// keeps the engine's text in its record.
TEST_F(WindowTest, ACompactJobShowsItsCompactStatusText) {
    WriteEngineQueue({EntryLine(7, 1, "job7.tif", 0), EntryLine(9, 1, "job9.tif", 5)});
    const uint32_t q1 = 1u << 24, second = 1u << 16;
    Start("expect 3;7\nsend 0;44;2;7;" + EntryLine(7, 1, "job7.tif", 2) + ";\nsend 0;131;7;" +
          std::to_string(q1) + ";;\nsend 0;133;7;" + std::to_string(q1) + ";;\nsend 0;131;7;" +
          std::to_string(q1 + second) + ";;\nsend 0;132;7;" + std::to_string(q1 + second + 63) +
          ";;\n");
    ASSERT_TRUE(Ready(9));
    window_->Command(kCmdResumeEngine);
    ASSERT_TRUE(Pump([&] {
        const sgui::QEntry* j = window_->Book().FindJobRecord(7);
        return j && j->processes[0].state == 4 && j->processes[1].percent == 63;
    }));
    auto drawn = [&](int32_t job, int code = kJobCompact) {
        auto recorder = std::make_unique<TextRecorder>();
        const int line = window_->Lines().FindLine(uint16_t(job), code);
        EXPECT_GE(line, 0) << job;
        QPainter p(recorder.get());
        window_->PaintLine(p, QRect(0, 0, 986, 17), line, false);
        p.end();
        return recorder;
    };
    const auto active = drawn(7);
    EXPECT_TRUE(active->Drew("100%  63% Status of job7.tif")) << active->All();

    sgui::QEntry& failed = *window_->Book().FindJobRecord(9);
    failed.processes[1].message = "Plate punch jammed";
    const auto error = drawn(9);
    EXPECT_TRUE(error->Drew("Plate punch jammed")) << error->All();
    EXPECT_FALSE(error->Drew("Status of job9.tif")) << error->All();
    EXPECT_EQ(failed.status, "Status of job9.tif");

    // Expanded, the first line keeps the error and leaves an active job's
    // progress to its process lines.
    ASSERT_TRUE(Choose("&View", "E&xpand All Jobs"));
    const auto expanded = drawn(7, kJobFirst);
    EXPECT_FALSE(expanded->Drew("100%  63% Status of job7.tif")) << expanded->All();
    EXPECT_FALSE(expanded->Drew("Status of job7.tif")) << expanded->All();
    EXPECT_TRUE(drawn(9, kJobFirst)->Drew("Plate punch jammed"));
}

// An expanded job's process lines end in the process's message as the
// engine's reports leave it: a job sent back to its second process while its
// queue runs has no report of the first ("[data missing]"); a process that
// failed shows the engine's text.
TEST_F(WindowTest, ProcessLinesShowTheMessageOfEachProcess) {
    WriteEngineQueue({EntryLine(7, 1, "job7.tif", 0), EntryLine(9, 1, "job9.tif", 5)});
    const uint32_t q1 = 1u << 24, second = 1u << 16;
    Start("expect 3;7\nsend 0;112;2;1;;\nsend 0;44;2;7;" + EntryLine(7, 1, "job7.tif", 2) +
          ";\nsend 0;131;7;" + std::to_string(q1) + ";;\nsend 0;133;7;" + std::to_string(q1) +
          ";;\nsend 0;131;7;" + std::to_string(q1 + second) + ";;\nsend 0;44;2;7;" +
          EntryLine(7, 1, "job7.tif", 0, 1) + ";\nsend 0;40;2;0;1:0:9:Plate punch jammed;\n");
    ASSERT_TRUE(Ready(9));
    window_->Command(kCmdResumeEngine);
    ASSERT_TRUE(Pump([&] {
        const sgui::QEntry* j = window_->Book().FindJobRecord(7);
        return j && j->state == 0 && j->current_process == 1 &&
               window_->Book().FindJobRecord(9)->processes[0].state == 5;
    }));
    ASSERT_TRUE(Choose("&View", "E&xpand All Jobs"));
    auto drawn = [&](int32_t job, int process) {
        auto recorder = std::make_unique<TextRecorder>();
        const int line = window_->Lines().FindLine(uint16_t(job), kJobProcess1 + process);
        EXPECT_GE(line, 0) << job;
        QPainter p(recorder.get());
        window_->PaintLine(p, QRect(0, 0, 986, 17), line, false);
        p.end();
        return recorder;
    };
    const struct {
        int32_t job;
        int process;
        const char* message;
    } cases[] = {{7, 0, "[data missing]"}, {9, 0, "Plate punch jammed"}};
    for (const auto& c : cases) {
        const auto line = drawn(c.job, c.process);
        EXPECT_TRUE(line->Drew(c.message)) << c.job << ": " << line->All();
    }
}

// The engine names a low-res image for a job (0/146): the job looks for its
// picture again, finds the file named like the job in a folder of the
// thumbnail directory and, expanded, shows it in its thumbnail (saved as
// controller_lowres.png). A file the engine names that is not named like a
// job of a single file is not taken.
TEST_F(WindowTest, ScreenshotOfTheLowResImageTheEngineNames) {
    const std::string thumbs = home_.home + "/thumbs";
    ASSERT_TRUE(MakeLowRes(thumbs + "/other/plate7_lowres.tif")) << "ImageMagick's convert";
    consoletest::WriteFile(home_.home + "/Queues.cfg",
                           consoletest::QueueLine("Proof", "hot/proof", 0) + "\n" +
                               ThumbnailQueueLine("Plate", "hot/plate", 2, thumbs) + "\n");
    Start("expect 3;7\nsend 0;146;7;0;plate7_lowres.tif;\n");
    ASSERT_TRUE(Ready());
    ASSERT_TRUE(Choose("&View", "E&xpand All Jobs"));
    EXPECT_NE(window_->ThumbnailState(7), 3) << "no file is named like the job";
    ASSERT_TRUE(MakeLowRes(thumbs + "/side/job7.tif")) << "ImageMagick's convert";
    window_->Command(kCmdResumeEngine);
    ASSERT_TRUE(Pump([&] {
        return window_->ThumbnailState(7) == 3 &&
               window_->Book().FindJobRecord(7)->image_path == "plate7_lowres.tif";
    }));
    // The picture's red upper half in the job's first slice, its blue lower
    // half further down.
    const int first = window_->Lines().FindLine(7, kJobFirst);
    ASSERT_GE(first, 0);
    const QRect thumb(20, 0, 85, 17);
    EXPECT_GT(CountColour(Painted(first), thumb, qRgb(255, 0, 0)), 200);
    EXPECT_GT(CountColour(Painted(first + 4), thumb, qRgb(0, 0, 255)), 200);
    window_->resize(986, 340);
    QApplication::processEvents();
    const std::string file = ShotFolder() + "/controller_lowres.png";
    ASSERT_TRUE(window_->grab().save(QString::fromStdString(file), "PNG"));
}

// A process error whose line begins with a time stamp: Display Job Error,
// chosen from the Job menu, names that time and finds its line in the log.
TEST_F(WindowTest, DisplayJobErrorShowsTheTimeOfTheEnginesErrorLine) {
    WriteEngineQueue({EntryLine(7, 1, "job7.tif", 0), EntryLine(8, 1, "job8.tif", 5)});
    const auto when = sgui::ErrorLineTime("20250102-030405");
    ASSERT_TRUE(when);
    const std::string text = sgui::FormatFileTime(*when);
    ASSERT_EQ(text, "Thu 02 Jan 2025 03:04:05");
    consoletest::WriteFile(sgui::TodaysEngineLogPath(home_.home),
                           "Wed 01 Jan 2025 10:00:00 started\r\n" + text +
                               " job 8: Plate punch jammed\r\n");
    Start("expect 3;7\nsend 0;40;2;0;1:0:8:20250102-030405: Plate punch jammed;\n");
    ASSERT_TRUE(Ready(8));
    window_->Command(kCmdResumeEngine);
    ASSERT_TRUE(Pump([&] { return window_->Book().FindJobRecord(8)->error_time == *when; }));
    EXPECT_EQ(window_->Book().FindJobRecord(8)->processes[0].message, " Plate punch jammed");
    window_->SelectLines({JobLine(8)});
    ASSERT_TRUE(Choose("&Job", "Display Job Err&or"));
    ASSERT_FALSE(ui_.boxes.empty());
    EXPECT_NE(ui_.boxes.back().find("Job 8, file \"job8.tif\", terminated at " + text +
                                    " with the error:"),
              std::string::npos)
        << ui_.boxes.back();
    EXPECT_EQ(window_->LogList()->currentRow(), 1);
}

// The engine's resumption beeps; a log-full warning raises the status
// bar's warning picture, which blinks until the log is truncated.
TEST_F(WindowTest, ResumeBeepsAndAWarningBlinksUntilTruncated) {
    Start("expect 3;7\nsend 0;23;2;0;;\n");
    ASSERT_TRUE(Ready());
    EXPECT_EQ(window_->WarningFrame(), -1);
    const int beeps = window_->Beeps();
    ASSERT_TRUE(Choose("&System", "&Resume Engine"));
    ASSERT_TRUE(Pump([&] { return window_->EngineActive(); }));
    EXPECT_GE(window_->Beeps(), beeps + 1);
    ASSERT_TRUE(Pump([&] { return window_->WarningFrame() == 0; }));
    ASSERT_TRUE(Pump([&] { return window_->WarningFrame() == 1; }));
    ASSERT_TRUE(Pump([&] { return window_->WarningFrame() == 0; }));
    ASSERT_TRUE(Choose("&System", "&Truncate Log"));
    EXPECT_TRUE(Pump([&] { return window_->WarningFrame() == -1; }));
    EXPECT_TRUE(Recorded("3;24;1;2;;"));
}

// The log-in fields drop what is not a letter or a digit at once, and the
// caret and the selection stay where they were.
TEST_F(WindowTest, LogInFieldsKeepTheCaretWhenCleaned) {
    const std::string users = home_.home + "/Users.cfg";
    consoletest::WriteFile(users, "");
    platetest::ModalAnswer answer([](QWidget* w) {
        const auto fields = w->findChildren<QLineEdit*>();
        ASSERT_EQ(fields.size(), 2);
        for (QLineEdit* field : fields) {
            field->setFocus();
            QTest::keyClicks(field, "abcd");
            field->setCursorPosition(2);
            QTest::keyClicks(field, "!");
            EXPECT_EQ(field->text(), "abcd");
            EXPECT_EQ(field->cursorPosition(), 2);
            QTest::keyClicks(field, "x");
            EXPECT_EQ(field->text(), "abxcd");
            EXPECT_EQ(field->cursorPosition(), 3);
            // Pasted text is cleaned too; a character typed over a selection lands
            // where the selection began.
            field->setText("ab cd");
            EXPECT_EQ(field->text(), "abcd");
            field->setSelection(1, 2);
            field->insert("-");
            EXPECT_EQ(field->text(), "ad");
            EXPECT_EQ(field->cursorPosition(), 1);
        }
        for (QPushButton* b : w->findChildren<QPushButton*>())
            if (b->text() == "Quit") b->click();
    });
    bool quit = false;
    EXPECT_EQ(sguiapp_ui::RunLogin(nullptr, users, quit), "");
    EXPECT_TRUE(answer.seen());
    EXPECT_TRUE(quit);
}

// A warning raised while the engine is suspended outlives its resumption:
// the resumption clears the status texts, not the warning's level, so the
// warning picture blinks on until the log is truncated.
TEST_F(WindowTest, ResumptionKeepsAStandingWarning) {
    Start("send 0;23;2;0;;\n");
    ASSERT_TRUE(Ready());
    ASSERT_TRUE(Pump([&] {
        return window_->StatusPart(3).toStdString() == "Log file is full. Please truncate it.";
    }));
    ASSERT_TRUE(Choose("&System", "&Resume Engine"));
    ASSERT_TRUE(Pump([&] { return window_->EngineActive(); }));
    EXPECT_EQ(window_->StatusPart(3).toStdString(), "");
    ASSERT_TRUE(Pump([&] { return window_->WarningFrame() == 0; }));
    ASSERT_TRUE(Pump([&] { return window_->WarningFrame() == 1; }));
    ASSERT_TRUE(Choose("&System", "&Truncate Log"));
    EXPECT_TRUE(Pump([&] { return window_->WarningFrame() == -1; }));
}

// Column widths dragged by the operator and a maximised window are there
// again at the next start.
TEST_F(WindowTest, ColumnWidthsAndTheMaximisedWindowAreKept) {
    opt_.start.start_engine = false;
    window_ = std::make_unique<sguiapp_ui::ConsoleWindow>(opt_);
    ASSERT_TRUE(window_->Start());
    ASSERT_TRUE(window_->ColumnHeader());
    EXPECT_EQ(window_->ColumnHeader()->sectionSize(1), 270);
    window_->ColumnHeader()->resizeSection(1, 333);
    window_->showMaximized();
    QApplication::processEvents();
    window_->DestroyWindow();
    ASSERT_TRUE(Pump([&] { return window_->Destroyed(); }));
    window_.reset();
    plugincomms::PipeCloseAll();
    plugincomms::PipeResetQuitForTesting();
    uint32_t width = 0;
    ASSERT_TRUE(plugincomms::GetMachineDword(kDisplaySettingsKey, "Column 2 Width", &width));
    EXPECT_EQ(width, 333u);
    // Offscreen windows cannot always be maximised; the value says so.
    ASSERT_TRUE(plugincomms::SetMachineDword(kDisplaySettingsKey, "Window Is Maximised", 1));
    window_ = std::make_unique<sguiapp_ui::ConsoleWindow>(opt_);
    ASSERT_TRUE(window_->Start());
    EXPECT_EQ(window_->ColumnHeader()->sectionSize(1), 333);
    EXPECT_TRUE(window_->windowState() & Qt::WindowMaximized);
}

// Stored widths are used as they are: 0 hides a column, a wide one stays
// wide; only a value that would be a negative width keeps the default.
TEST_F(WindowTest, StoredColumnWidthsAreUsedAsTheyAre) {
    ASSERT_TRUE(plugincomms::SetMachineDword(kDisplaySettingsKey, "Column 3 Width", 0));
    ASSERT_TRUE(plugincomms::SetMachineDword(kDisplaySettingsKey, "Column 4 Width", 12000));
    ASSERT_TRUE(plugincomms::SetMachineDword(kDisplaySettingsKey, "Column 5 Width", 0x80000000u));
    opt_.start.start_engine = false;
    window_ = std::make_unique<sguiapp_ui::ConsoleWindow>(opt_);
    ASSERT_TRUE(window_->Start());
    ASSERT_TRUE(window_->ColumnHeader());
    EXPECT_EQ(window_->ColumnHeader()->sectionSize(2), 0);
    EXPECT_EQ(window_->ColumnHeader()->sectionSize(3), 12000);
    EXPECT_EQ(window_->ColumnHeader()->sectionSize(4), 110);
}

// The status parts end at their fixed edges (86, 236, 272), the status
// text at the client width less 102 (at least 236) and the clock 2 pixels
// short of the right edge, whatever the window's width.
TEST_F(WindowTest, StatusPartsEndAtTheirEdges) {
    opt_.start.start_engine = false;
    window_ = std::make_unique<sguiapp_ui::ConsoleWindow>(opt_);
    ASSERT_TRUE(window_->Start());
    window_->show();
    struct Case {
        int width;
        std::array<int, 5> parts;
    } cases[] = {
        {800, {86, 150, 36, 426, 100}},
        {1000, {86, 150, 36, 626, 100}},
        {500, {86, 150, 36, 126, 100}},
    };
    for (const auto& k : cases) {
        window_->resize(k.width, 400);
        ASSERT_TRUE(Pump([&] { return window_->width() == k.width; })) << k.width;
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(window_->StatusPartWidth(i), k.parts[std::size_t(i)]) << k.width << " " << i;
    }
}

// Quitting hands the quit state to the comms, so that a pipe that breaks
// while the engine ends tells nobody.
TEST_F(WindowTest, QuitHandsItsStateToTheComms) {
    Start("");
    ASSERT_TRUE(Ready());
    EXPECT_FALSE(window_->Comms()->QuitRequested());
    ASSERT_TRUE(Choose("&System", "&Quit"));
    ASSERT_TRUE(Pump([&] { return window_->Destroyed(); }));
    EXPECT_TRUE(window_->Comms()->QuitRequested());
    EXPECT_FALSE(boxes_.Saw("Pipe comms aborted"));
}

// While a quit waits for the engine's processes the whole window, its menu
// bar with it, takes no input, and closing it starts nothing new: no second
// suspend (3/6), no second end of the jobs (3/5 -2), the wait goes on where
// it was.
TEST_F(WindowTest, ClosingTheWindowDuringTheQuitWaitStartsNothingNew) {
    // The engine reports processes still running for as long as the test
    // looks; without prompts the console never offers to end them, it waits.
    opt_.start.no_prompt = true;
    Start("busy 1000000\n");
    ASSERT_TRUE(Ready());
    window_->show();
    auto count = [&](const std::string& text) {
        const std::string r = Record();
        int n = 0;
        for (auto at = r.find("recv " + text); at != std::string::npos;
             at = r.find("recv " + text, at + 1))
            ++n;
        return n;
    };
    ASSERT_TRUE(Choose("&System", "&Quit"));
    ASSERT_TRUE(Pump([&] { return window_->Quit().counter() >= 2; }));
    EXPECT_EQ(window_->Quit().status(), sguiapp::QS_WAIT_QUIT);
    EXPECT_FALSE(window_->isEnabled());
    EXPECT_FALSE(window_->menuBar()->isEnabled());
    const int counter = window_->Quit().counter();
    EXPECT_FALSE(window_->close()) << "the window stays until the engine has gone";
    EXPECT_EQ(window_->Quit().status(), sguiapp::QS_WAIT_QUIT);
    EXPECT_EQ(window_->Quit().counter(), counter) << "the wait was started again";
    // Messages reach the engine in the order sent: once a later question
    // about the processes is there, a 3/6 of the close would be too.
    const int asked = count("3;205;");
    ASSERT_TRUE(Pump([&] { return count("3;205;") >= asked + 2; }));
    EXPECT_EQ(count("3;6;"), 1);
    EXPECT_EQ(count("3;5;1;-2;"), 1);
    EXPECT_EQ(window_->Quit().status(), sguiapp::QS_WAIT_QUIT);
    EXPECT_FALSE(window_->isEnabled());
    EXPECT_FALSE(window_->menuBar()->isEnabled());
    EXPECT_FALSE(window_->Destroyed());
}

// The quitting window is not shown over a minimised main window, but one
// shown before the main window was minimised is hidden when asked.
TEST_F(WindowTest, TheQuittingWindowHidesWhileTheMainWindowIsMinimised) {
    Start("");
    ASSERT_TRUE(Ready());
    window_->show();
    auto quitting = [&]() -> QLabel* {
        for (QLabel* l : window_->findChildren<QLabel*>())
            if (l->text() == "Quitting...") return l;
        return nullptr;
    };
    window_->ShowQuitting(true);
    ASSERT_TRUE(quitting());
    EXPECT_TRUE(quitting()->isVisible());
    window_->showMinimized();
    ASSERT_TRUE(window_->isMinimized());
    window_->ShowQuitting(false);
    EXPECT_FALSE(quitting()->isVisible());
    window_->ShowQuitting(true);
    EXPECT_FALSE(quitting()->isVisible()) << "not shown over a minimised window";
    window_->showNormal();
    window_->ShowQuitting(true);
    EXPECT_TRUE(quitting()->isVisible());
}

// Options starts the editor and logs its command line; one that cannot be
// started says so with the command line.
TEST_F(WindowTest, OptionsStartsTheEditorOrSaysWhyNot) {
    const std::string editor = home_.home + "/System/Editor";
    consoletest::WriteFile(editor, "not a program");
    fs::permissions(editor, fs::perms::owner_read | fs::perms::owner_write);
    opt_.start.start_engine = false;
    window_ = std::make_unique<sguiapp_ui::ConsoleWindow>(opt_);
    ASSERT_TRUE(window_->Start());
    ASSERT_TRUE(Choose("&System", "&Options..."));
    ASSERT_EQ(boxes_.Texts().size(), 1u);
    EXPECT_EQ(boxes_.Texts()[0].rfind("Found executable, but could not start editor process."
                                      "\r\n\r\nCommand line:\r\n\"" +
                                          editor + "\" -preferences \"" + home_.home + "\"",
                                      0),
              0u)
        << boxes_.Texts()[0]; // A stop box, task-modal and in the foreground.
    EXPECT_EQ(boxes_.FlagsOf("could not start editor process"),
              plat::kMbOk | plat::kMbIconError | plat::kMbTaskModal | plat::kMbSetForeground);
}

// An entry line the console cannot read is refused with a stop box. The box
// runs an event loop while it is up, in which the window can go on with the
// engine's events: the book's lock must be free by then, or the next event
// locks it again on the same thread and the console freezes.
TEST_F(WindowTest, AnUnreadableEntryIsReportedWithTheBookUnlocked) {
    const std::string bad = "0::1::garbled";
    Start("expect 3;7\nsend 0;42;2;8;" + bad + ";\n");
    ASSERT_TRUE(Ready());
    const std::string box = "Extract line data could not interpret a queue data entry.\r\n\r\n\"" +
                            bad + "\"\r\n\r\nThis item will not be displayed.";
    bool shown = false, lock_free = false, next_applied = false;
    boxes_.OnBox([&](const std::string& text) {
        if (text != box) return;
        shown = true;
        // Asked from another thread: a thread may not try a mutex it holds.
        auto& lock = window_->Book().lock;
        lock_free = std::async(std::launch::async, [&lock] {
                        if (!lock.try_lock()) return false;
                        lock.unlock();
                        return true;
                    }).get();
        // With the lock still held the next event would never return.
        if (!lock_free) return;
        // The next engine event, taken while the box is up.
        sgui::GuiEvent next;
        next.message = sgui::SGUI_MESSAGE__ADD_ENTRY;
        next.record = sgui::MakeMsgRecord(9, EntryLine(9, 1, "job9.tif", 0));
        next_applied = sgui::ApplyEngineEvent(window_->Book(), nullptr, next) &&
                       window_->Book().FindJobRecord(9) != nullptr;
    });
    window_->Command(kCmdResumeEngine);
    ASSERT_TRUE(Pump([&] { return shown; }));
    boxes_.OnBox(nullptr);
    EXPECT_TRUE(lock_free) << "the box was shown under the book's lock";
    EXPECT_TRUE(next_applied) << "the next event was not applied while the box was up";
    EXPECT_EQ(boxes_.Texts(), std::vector<std::string>{box});
    EXPECT_EQ(boxes_.FlagsOf(box),
              plat::kMbIconError | plat::kMbTaskModal | plat::kMbSetForeground);
    EXPECT_EQ(window_->Book().FindJobRecord(8), nullptr);
}

// Open Log File: the desktop's text program for text/plain opens the log;
// without one, or with a program that is not there or a terminal program
// without a terminal, the operator is told. The log is created once a
// program is configured.
TEST_F(WindowTest, OpenLogFileInTheTextProgram) {
    const std::string config = home_.home + "/xdg/config", data = home_.home + "/xdg/data";
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (home_.home + "/xdg/none").c_str(), 1);
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    setenv("XDG_DATA_DIRS", (home_.home + "/xdg/none").c_str(), 1);
    opt_.start.start_engine = false;
    window_ = std::make_unique<sguiapp_ui::ConsoleWindow>(opt_);
    ASSERT_TRUE(window_->Start());
    struct Case {
        std::string exec; // "" for no association
        bool terminal;    // Terminal=true, with no terminal program on PATH
        std::string box;  // "" when the program opens the log
        bool created;     // the log exists afterwards
    };
    const std::vector<Case> cases = {
        {"", false, "There's no application configured in Windows for .txt files", false},
        {"/nowhere/texted %f", false, "Can't find application for .txt files", true},
        {"/bin/sh", true, "Can't open log file in application for .txt files", true},
        {"/bin/sh -c 'true' %U", false, "", true},
        {"/bin/sh", false, "", true},
    };
    const char* path = std::getenv("PATH");
    const std::string saved_path = path ? path : "/usr/bin:/bin";
    const std::string log = sgui::EngineLogPath();
    // The engine's log is named by the debug module name of this weekday.
    EXPECT_EQ(std::string(kxsup::KxDBGetModuleName()), fs::path(log).stem().string());
    for (const auto& c : cases) {
        boxes_.Clear();
        ui_.launched.clear();
        fs::remove_all(config);
        fs::remove(log);
        setenv("PATH", c.terminal ? (home_.home + "/xdg/none").c_str() : saved_path.c_str(), 1);
        if (!c.exec.empty()) {
            consoletest::WriteFile(config + "/mimeapps.list",
                                   "[Added Associations]\ntext/plain=other.desktop;\n"
                                   "[Default Applications]\ntext/plain=missing.desktop;texted."
                                   "desktop\n");
            consoletest::WriteFile(data + "/applications/texted.desktop",
                                   "[Desktop Entry]\nName=Text\nExec=" + c.exec + "\n" +
                                       (c.terminal ? "Terminal=true\n" : ""));
        }
        ASSERT_TRUE(Choose("&View", "&Open Log File")) << c.exec;
        setenv("PATH", saved_path.c_str(), 1);
        EXPECT_EQ(fs::exists(log), c.created) << c.exec;
        if (c.box.empty()) {
            EXPECT_TRUE(boxes_.Texts().empty()) << c.exec;
            ASSERT_EQ(ui_.launched.size(), 1u) << c.exec;
            EXPECT_EQ(ui_.launched[0].back(), log) << c.exec;
        } else {
            EXPECT_EQ(boxes_.Texts(), std::vector<std::string>{c.box}) << c.exec;
            EXPECT_TRUE(ui_.launched.empty()) << c.exec;
        }
    }
}

// The About box shows the profiles' texts beside the module versions; the
// engine's and editor's profiles are read once (saved as
// controller_about.png).
TEST_F(WindowTest, ScreenshotOfTheAboutBoxWithTheProfileTexts) {
    consoletest::WriteFile(home_.home + "/Profile/Engine/EngineProfile.cfg",
                           "PRODUCT_NAME = Spool Engine\n");
    // The editor's profile names no product: its line stays in its place,
    // empty.
    consoletest::WriteFile(home_.home + "/Profile/Editor/EditorProfile.cfg",
                           "SYSTEM_NAME = Spool Configuration Editor\n");
    // The engine's profile brings its own icon (made by an outside tool); the
    // editor's does not.
    ASSERT_EQ(std::system(("convert -size 32x32 xc:'rgb(255,0,0)' '" + home_.home +
                           "/Profile/Engine/Engine.ico'")
                              .c_str()),
              0);
    opt_.console_profile = {"Ostrel Output System", "Output Controller", "4.2.1",
                            "Corvane Designs"};
    opt_.start.start_engine = false;
    // The programs are looked for in the console's own folder first: one
    // without them shows the Spreader missing.
    opt_.program_dir = platetest::MakeTempFolder("console");
    window_ = std::make_unique<sguiapp_ui::ConsoleWindow>(opt_);
    ASSERT_TRUE(window_->Start());
    window_->show();
    std::map<std::string, std::string> shown;
    std::map<std::string, bool> visible;
    std::map<std::string, QImage> icons;
    auto read_about = [&](bool shoot) {
        shown.clear();
        visible.clear();
        QTimer look;
        QObject::connect(&look, &QTimer::timeout, [&] {
            QDialog* about = nullptr;
            for (QWidget* w : QApplication::topLevelWidgets())
                if (w->objectName() == "About" && w->isVisible()) about = qobject_cast<QDialog*>(w);
            if (!about) return;
            look.stop();
            for (QLabel* l : about->findChildren<QLabel*>())
                if (!l->objectName().isEmpty()) {
                    shown[l->objectName().toStdString()] = l->text().toStdString();
                    visible[l->objectName().toStdString()] = l->isVisibleTo(about);
                }
            icons.clear();
            for (const char* name : {"ControllerIcon", "EngineIcon", "EditorIcon", "SpreaderIcon"})
                if (auto* l = about->findChild<QLabel*>(name))
                    icons[name] = l->isVisibleTo(about) ? l->pixmap().toImage() : QImage();
            if (shoot) {
                about->adjustSize();
                QApplication::processEvents();
                about->grab().save(QString::fromStdString(ShotFolder() + "/controller_about.png"),
                                   "PNG");
            }
            about->accept();
        });
        look.start(20);
        EXPECT_TRUE(Choose("&?", QString::fromStdString("&" + sgui::Identity().caption)));
    };
    read_about(true);
    EXPECT_EQ(shown["SystemName"], "Ostrel Output System");
    EXPECT_EQ(shown["VersionNumber"], "4.2.1");
    EXPECT_EQ(shown["CompanyName"], "Corvane Designs");
    EXPECT_EQ(shown["ConsoleProduct"], "Output Controller");
    EXPECT_EQ(shown["EngineProduct"], "Spool Engine");
    EXPECT_EQ(shown["EditorProduct"], "");
    EXPECT_TRUE(visible["EditorProduct"]);
    EXPECT_EQ(shown["SpreaderProduct"], "Spreader not found");
    // The engine's own icon (red) in its place; the editor and the missing
    // Spreader keep the default icon; the console, without an icon of its
    // own, shows none.
    ASSERT_FALSE(icons["EngineIcon"].isNull());
    EXPECT_EQ(icons["EngineIcon"].pixelColor(16, 16), QColor(255, 0, 0));
    EXPECT_FALSE(icons["EditorIcon"].isNull());
    EXPECT_NE(icons["EditorIcon"], icons["EngineIcon"]);
    EXPECT_FALSE(icons["SpreaderIcon"].isNull());
    EXPECT_TRUE(icons["ControllerIcon"].isNull());
    // Kept from the first opening.
    fs::remove_all(home_.home + "/Profile/Engine");
    read_about(false);
    EXPECT_EQ(shown["EngineProduct"], "Spool Engine");
}

// The console with a running, a suspended, an erroring and a completed job
// (saved as controller_jobs.png): state pictures, colours, the column
// header and a thumbnail.
TEST_F(WindowTest, ScreenshotOfRunningSuspendedErroringAndCompletedJobs) {
    const std::string thumbs = home_.home + "/thumbs";
    ASSERT_TRUE(MakeLowRes(thumbs + "/job7.tif")) << "ImageMagick's convert";
    consoletest::WriteFile(home_.home + "/Queues.cfg",
                           consoletest::QueueLine("Proof", "hot/proof", 0) + "\n" +
                               ThumbnailQueueLine("Plate", "hot/plate", 2, thumbs) + "\n");
    WriteEngineQueue({EntryLine(7, 1, "job7.tif", 0), EntryLine(8, 1, "job8.tif", 7),
                      EntryLine(9, 1, "job9.tif", 5), EntryLine(10, 0, "job10.tif", 4),
                      EntryLine(11, 0, "job11.tif", 0)});
    // Job 7 runs its first process (40 %), job 9 fails in its second.
    const uint32_t q1 = 1u << 24;
    Start("expect 3;7\nsend 0;44;2;7;" + EntryLine(7, 1, "job7.tif", 2) + ";\nsend 0;131;7;" +
          std::to_string(q1) + ";;\nsend 0;132;7;" + std::to_string(q1 + 40) +
          ";;\nsend 0;40;2;0;1:1:9:20250102-030405: Plate punch jammed;\n");
    ASSERT_TRUE(Ready(11));
    window_->Command(kCmdResumeEngine);
    ASSERT_TRUE(Pump([&] {
        const sgui::QEntry* j = window_->Book().FindJobRecord(7);
        const sgui::QEntry* e = window_->Book().FindJobRecord(9);
        return j && e && j->processes[0].percent == 40 && e->processes[1].state == 5;
    }));
    // The start expanded the running job, whose low-res file is there.
    ASSERT_TRUE(Pump([&] { return window_->ThumbnailState(7) == 3; }));
    EXPECT_GE(window_->Lines().FindLine(7, kJobFirst), 0);
    // Pictures: active, held, error, completed, waiting.
    struct Look {
        int32_t job;
        int code;
        QRgb background; // of the job's cells, at the status column
    };
    const std::vector<Look> looks = {
        {7, kJobFirst, qRgb(20, 100, 20)},
        {8, kJobCompact, window_->palette().button().color().rgb()},
        {9, kJobCompact, window_->palette().button().color().rgb()},
        {10, kJobCompact, window_->palette().button().color().rgb()},
    };
    for (const auto& l : looks) {
        const int line = window_->Lines().FindLine(uint16_t(l.job), uint16_t(l.code));
        ASSERT_GE(line, 0) << l.job;
        const QImage image = Painted(line);
        EXPECT_EQ(image.pixel(980, 1), l.background) << l.job;
        // The state picture stands in the 20 pixels after column 1.
        std::set<QRgb> colours;
        for (int y = 0; y < 17; ++y)
            for (int x = 110; x < 130; ++x)
                colours.insert(image.pixel(x, y));
        EXPECT_GT(colours.size(), 2u) << "a picture, not a plain cell, for job " << l.job;
    }
    // The failed process's line: its text in red.
    window_->SelectLines({JobLine(9)});
    window_->Command(kCmdCompactJob);
    const int failed = window_->Lines().FindLine(9, kJobProcess1 + 1);
    ASSERT_GE(failed, 0);
    EXPECT_GT(CountColour(Painted(failed), QRect(500, 0, 480, 17), qRgb(200, 0, 0), 10), 10);
    window_->ClearSelection();
    window_->resize(986, 460);
    window_->show();
    QApplication::processEvents();
    const std::string file = ShotFolder() + "/controller_jobs.png";
    ASSERT_TRUE(window_->grab().save(QString::fromStdString(file), "PNG"));
}

// The requeue dialog: choosing a line of the source list shows that
// queue's done files; a job ticket shows as its folder and DISPLAYNAME.
TEST_F(WindowTest, RequeueDialogFollowsTheChosenSourceQueue) {
    Start("");
    ASSERT_TRUE(Ready());
    auto& book = window_->Book();
    const std::string done0 = home_.home + "/done0", done1 = home_.home + "/done1";
    for (int q : {0, 1}) {
        book.targets[std::size_t(q)].after_completion = -2;
        book.targets[std::size_t(q)].done_dir = q == 0 ? done0 : done1;
    }
    consoletest::WriteFile(done0 + "/a.tif", "1");
    consoletest::WriteFile(done1 + "/b.tif", "2");
    consoletest::WriteFile(done1 + "/c.tkt", "VERSION 1\r\nDISPLAYNAME Plate C\r\n");
    window_->SelectLines({window_->Lines().HeaderLastLine(1)});

    std::set<std::string> first, after;
    std::string folder;
    auto texts = [](QListWidget* l) {
        std::set<std::string> out;
        for (int i = 0; i < l->count(); ++i)
            out.insert(l->item(i)->text().toStdString());
        return out;
    };
    std::vector<int> selected_by_key;
    windowtest::DialogWatch<QDialog> requeue(
        [&](QDialog* d) {
            first = texts(d->findChild<QListWidget*>("jobs"));
            // 'a' and 'A' in the job list select all its entries.
            auto* jobs = d->findChild<QListWidget*>("jobs");
            for (const Qt::KeyboardModifier shift : {Qt::NoModifier, Qt::ShiftModifier}) {
                jobs->clearSelection();
                QTest::keyClick(jobs, Qt::Key_A, shift);
                selected_by_key.push_back(int(jobs->selectedItems().size()));
            }
            d->findChild<QCheckBox*>("all")->click();
            auto* sources = d->findChild<QListWidget*>("sources");
            if (sources->count() == 2) sources->setCurrentRow(0);
            d->findChild<QCheckBox*>("all")->click();
            after = texts(d->findChild<QListWidget*>("jobs"));
            folder = d->findChild<QLineEdit*>("folder")->text().toStdString();
            d->reject();
        },
        [](QDialog* d) { return d->findChild<QListWidget*>("sources") != nullptr; });
    ASSERT_TRUE(Choose("&Queue", "Requeue Job(s) From &Done Directory..."));
    EXPECT_EQ(first, (std::set<std::string>{done1 + "/b.tif", done1 + "/Plate C"}));
    EXPECT_EQ(selected_by_key, (std::vector<int>{2, 2}));
    EXPECT_EQ(after, (std::set<std::string>{done0 + "/a.tif"}));
    EXPECT_EQ(folder, done0);
}

} // namespace

namespace {

// A box that the pipe's listen thread asks for, under the window's real
// message-box handler.
TEST_F(WindowTest, ListenThreadBoxIsShownOnTheWindowThread) {
    plat::MessageBoxHandler catcher = plat::set_message_box_handler({});
    KxInstallQtMessageBox();
    QThread* box_thread = nullptr;
    QString text;
    platetest::ModalAnswer answer([&](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        ASSERT_NE(box, nullptr);
        box_thread = box->thread();
        text = box->text();
        box->button(QMessageBox::Ok)->click();
    });
    // The bad error report, then a message that the listen thread passes on
    // only once the box has been answered.
    Start("expect 3;32\nsend 2;1003;7;0;1:5:1:0:x;y\nsend 0;23;2;0;;\n");
    ASSERT_TRUE(Ready());
    EXPECT_TRUE(Pump([&] {
        return window_->StatusPart(3).toStdString() == "Log file is full. Please truncate it.";
    }));
    EXPECT_TRUE(answer.seen());
    EXPECT_EQ(box_thread, qApp->thread());
    EXPECT_TRUE(text.startsWith("Received invalid process index 5 in error message string"))
        << text.toStdString();
    plat::set_message_box_handler(catcher);
}

// The window closes while the listen thread's box waits to be shown: the
// close does not wait for the box, and nothing is shown after it.
TEST_F(WindowTest, ClosingWhileTheListenThreadAsksForABox) {
    plat::MessageBoxHandler catcher = plat::set_message_box_handler({});
    KxInstallQtMessageBox();
    Start("expect 3;32\nsend 2;1003;7;0;1:5:1:0:x;y\nsleep 200\nsend 0;23;2;0;;\n");
    // The engine's world arrives, the box is asked for; the window's thread
    // does not look at its events meanwhile.
    ASSERT_TRUE(Pump([&] { return window_->EngineReady(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto engine = window_->EngineProcess();
    window_.reset();
    QApplication::processEvents();
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    if (engine && engine->running()) engine->terminate(1);
    if (engine) plat::wait(*engine, 5000);
    plat::set_message_box_handler(catcher);
}

// The window closes while the pop-up thread waits, after its box, for the
// window to take the event that enables the window again (the window's
// thread no longer looks at its events): the close releases it and ends.
TEST_F(WindowTest, ClosingWhileThePopUpThreadWaitsForTheWindow) {
    std::mutex lock;
    std::vector<std::string> shown;
    plat::MessageBoxHandler catcher =
        plat::set_message_box_handler([&](const std::string& text, const std::string&, unsigned) {
            std::lock_guard<std::mutex> g(lock);
            shown.push_back(text);
            return int(plat::kIdOk);
        });
    Start("expect 3;32\nsend 2;1003;7;0;1:0:1:0:Disk full;details\n");
    ASSERT_TRUE(Ready());
    auto error_box_shown = [&] {
        std::lock_guard<std::mutex> g(lock);
        for (const auto& t : shown)
            if (t.find("Disk full") != std::string::npos) return true;
        return false;
    };
    ASSERT_TRUE(Pump(error_box_shown));
    // The pop-up thread now sends its enabling event, which nobody takes.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::mutex done_lock;
    std::condition_variable done_changed;
    bool closed = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> g(done_lock);
        if (!done_changed.wait_for(g, std::chrono::seconds(60), [&] { return closed; })) {
            fprintf(stderr, "the window did not close within 60 s\n");
            std::_Exit(1);
        }
    });
    auto engine = window_->EngineProcess();
    window_.reset();
    {
        std::lock_guard<std::mutex> g(done_lock);
        closed = true;
    }
    done_changed.notify_all();
    watchdog.join();
    if (engine && engine->running()) engine->terminate(1);
    if (engine) plat::wait(*engine, 5000);
    plat::set_message_box_handler(catcher);
}

} // namespace

namespace {

// A Queues.cfg line whose queue shows a job's thumbnail from `dir` only
// while the job is active.
std::string ActiveOnlyThumbnailQueueLine(const std::string& name, const std::string& hot, int app,
                                         const std::string& dir) {
    std::string line = ThumbnailQueueLine(name, hot, app, dir);
    std::vector<std::string> f;
    for (std::size_t at = 0;;) {
        const std::size_t sep = line.find("::", at);
        f.push_back(line.substr(at, sep == std::string::npos ? sep : sep - at));
        if (sep == std::string::npos) break;
        at = sep + 2;
    }
    f[18] = "0";
    f[28] = "1"; // only while the job is active
    return Fields(f);
}

// After Expand All Jobs a job that arrives comes expanded. In a queue that
// shows the thumbnails of every job its picture shows; in one that shows
// them only while jobs are active the waiting job shows none.
TEST_F(WindowTest, AJobArrivingExpandedShowsItsThumbnail) {
    const std::string thumbs = home_.home + "/thumbs";
    ASSERT_TRUE(MakeLowRes(thumbs + "/job8.tif")) << "ImageMagick's convert";
    for (const bool everyJob : {true, false}) {
        SCOPED_TRACE(everyJob ? "every job" : "only while active");
        if (window_) TearDown();
        window_.reset();
        consoletest::WriteFile(
            home_.home + "/Queues.cfg",
            consoletest::QueueLine("Proof", "hot/proof", 0) + "\n" +
                (everyJob ? ThumbnailQueueLine("Plate", "hot/plate", 2, thumbs)
                          : ActiveOnlyThumbnailQueueLine("Plate", "hot/plate", 2, thumbs)) +
                "\n");
        Start("expect 3;7\nsend 0;42;1;8;" + EntryLine(8, 1, "job8.tif", 0) + ";\n");
        ASSERT_TRUE(Ready());
        ASSERT_TRUE(Choose("&View", "E&xpand All Jobs"));
        window_->Command(kCmdResumeEngine);
        ASSERT_TRUE(Pump([&] { return window_->Book().FindJobRecord(8) != nullptr; }));
        ASSERT_TRUE(window_->Book().FindJobRecord(8)->lines_expanded);
        const int first = window_->Lines().FindLine(8, kJobFirst);
        ASSERT_GE(first, 0);
        if (everyJob) {
            EXPECT_TRUE(Pump([&] { return window_->ThumbnailState(8) == 3; }));
            EXPECT_GT(CountColour(Painted(window_->Lines().FindLine(8, kJobFirst)),
                                  QRect(20, 0, 85, 17), qRgb(255, 0, 0)),
                      200);
            continue;
        }
        // Several refreshes (every 500 ms): nothing is loaded for it.
        int loaded = 0;
        Pump(
            [&] {
                if (window_->ThumbnailState(8) != 0) ++loaded;
                return false;
            },
            2500);
        EXPECT_EQ(loaded, 0);
        EXPECT_EQ(CountColour(Painted(window_->Lines().FindLine(8, kJobFirst)),
                              QRect(20, 0, 85, 17), qRgb(255, 0, 0)),
                  0);
    }
}

// A completed job's thumbnail in a queue that shows it only while the job is
// active is hidden and stays hidden over the refreshes that follow.
TEST_F(WindowTest, ACompletedJobsThumbnailStaysHidden) {
    const std::string thumbs = home_.home + "/thumbs";
    ASSERT_TRUE(MakeLowRes(thumbs + "/job7.tif")) << "ImageMagick's convert";
    consoletest::WriteFile(home_.home + "/Queues.cfg",
                           consoletest::QueueLine("Proof", "hot/proof", 0) + "\n" +
                               ActiveOnlyThumbnailQueueLine("Plate", "hot/plate", 2, thumbs) +
                               "\n");
    Start("expect 3;7\nrun 7 0 50\n");
    ASSERT_TRUE(Ready());
    // Expanding the queue's jobs starts their thumbnails.
    ContextMenu(window_->Lines().HeaderLastLine(1), "Compact This Queue's &Jobs");
    ASSERT_TRUE(Pump([&] { return window_->ThumbnailState(7) == 3; }));
    window_->Command(kCmdResumeEngine);
    ASSERT_TRUE(Pump([&] {
        const sgui::QEntry* j = window_->Book().FindJobRecord(7);
        return j && j->state == sgui::JOB_COMPLETED_OK;
    }));
    EXPECT_EQ(window_->ThumbnailState(7), 4);
    // Several refreshes (every 500 ms): still hidden, and not painted.
    int shown = 0;
    Pump(
        [&] {
            if (window_->ThumbnailState(7) != 4) ++shown;
            return false;
        },
        2500);
    EXPECT_EQ(shown, 0);
    const int first = window_->Lines().FindLine(7, kJobFirst);
    ASSERT_GE(first, 0);
    EXPECT_EQ(CountColour(Painted(first), QRect(20, 0, 85, 17), qRgb(255, 0, 0)), 0);
    // Compacting and expanding the job again leaves it hidden.
    ContextMenu(first, "Compact &Job");
    ASSERT_FALSE(window_->Book().FindJobRecord(7)->lines_expanded);
    ContextMenu(JobLine(7), "Compact &Job");
    ASSERT_TRUE(window_->Book().FindJobRecord(7)->lines_expanded);
    EXPECT_EQ(window_->ThumbnailState(7), 4);
}

// A job that the engine moves to a queue without a thumbnail folder (an ADD
// with the other queue) leaves its picture behind: nothing is painted where
// it was.
TEST_F(WindowTest, AMovedJobLeavesItsThumbnailBehind) {
    const std::string thumbs = home_.home + "/thumbs";
    ASSERT_TRUE(MakeLowRes(thumbs + "/job7.tif")) << "ImageMagick's convert";
    consoletest::WriteFile(home_.home + "/Queues.cfg",
                           consoletest::QueueLine("Proof", "hot/proof", 0) + "\n" +
                               ThumbnailQueueLine("Plate", "hot/plate", 2, thumbs) + "\n");
    Start("expect 3;7\nsend 0;42;0;7;" + EntryLine(7, 0, "job7.tif", 0) + ";\n");
    ASSERT_TRUE(Ready());
    ASSERT_TRUE(Choose("&View", "E&xpand All Jobs"));
    ASSERT_TRUE(Pump([&] { return window_->ThumbnailState(7) == 3; }));
    window_->Command(kCmdResumeEngine);
    ASSERT_TRUE(Pump([&] {
        const sgui::QEntry* j = window_->Book().FindJobRecord(7);
        return j && j->target == 0;
    }));
    EXPECT_EQ(window_->ThumbnailState(7), 0);
    const int first = window_->Lines().JobFirstLine(7);
    ASSERT_GE(first, 0);
    EXPECT_EQ(CountColour(Painted(first), QRect(20, 0, 85, 17), qRgb(255, 0, 0)), 0);
}

// A job whose picture was loaded (by expanding it) while its file was still
// being written (states 8 and 10) keeps that picture, shown, once the engine
// reports the job waiting, held or suspended: the thumbnail is looked for
// again, and a job that has its picture loads nothing and hides nothing.
TEST_F(WindowTest, AShownPictureStaysWhenTheJobsFileIsNoLongerWritten) {
    const std::string thumbs = home_.home + "/thumbs";
    ASSERT_TRUE(MakeLowRes(thumbs + "/job7.tif")) << "ImageMagick's convert";
    consoletest::WriteFile(home_.home + "/Queues.cfg",
                           consoletest::QueueLine("Proof", "hot/proof", 0) + "\n" +
                               ThumbnailQueueLine("Plate", "hot/plate", 2, thumbs) + "\n");
    const struct {
        int from;
        int to;
    } cases[] = {{8, 0}, {10, 1}, {8, 7}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
        if (window_) TearDown();
        window_.reset();
        started_ = false;
        WriteEngineQueue({EntryLine(7, 1, "job7.tif", c.from)});
        Start("expect 3;7\nsend 0;44;1;7;" + EntryLine(7, 1, "job7.tif", c.to) + ";\n");
        ASSERT_TRUE(Ready());
        ASSERT_TRUE(Choose("&View", "E&xpand All Jobs"));
        ASSERT_TRUE(Pump([&] { return window_->ThumbnailState(7) == 3; }));
        const int loads = window_->ThumbnailLoads();
        window_->Command(kCmdResumeEngine);
        ASSERT_TRUE(Pump([&] {
            const sgui::QEntry* j = window_->Book().FindJobRecord(7);
            return j && j->state == c.to;
        }));
        // Queue 1 suspended is told after the job's report has been applied:
        // once it shows, the window has acted on the job's change too.
        window_->Comms()->App_KxMessageHandler("0;21;1;0;;");
        ASSERT_TRUE(Pump([&] { return window_->Book().targets[1].suspended; }));
        EXPECT_EQ(window_->ThumbnailState(7), 3);
        EXPECT_EQ(window_->ThumbnailLoads(), loads) << "nothing loaded again";
        const int first = window_->Lines().FindLine(7, kJobFirst);
        ASSERT_GE(first, 0);
        EXPECT_GT(CountColour(Painted(first), QRect(20, 0, 85, 17), qRgb(255, 0, 0)), 200);
    }
}

// Display Thumbnail shows the picture of an expanded job that shows none
// (the job stays expanded), and hides a picture that shows.
TEST_F(WindowTest, DisplayThumbnailShowsThePictureOfAnExpandedJob) {
    const std::string thumbs = home_.home + "/thumbs";
    fs::create_directories(thumbs);
    // Only while jobs are active: the refreshes never load the waiting job's
    // picture by themselves.
    consoletest::WriteFile(home_.home + "/Queues.cfg",
                           consoletest::QueueLine("Proof", "hot/proof", 0) + "\n" +
                               ActiveOnlyThumbnailQueueLine("Plate", "hot/plate", 2, thumbs) +
                               "\n");
    Start("");
    ASSERT_TRUE(Ready());
    ASSERT_TRUE(Choose("&View", "E&xpand All Jobs"));
    ASSERT_EQ(window_->ThumbnailState(7), 0) << "no low-res file yet";
    ASSERT_TRUE(MakeLowRes(thumbs + "/job7.tif")) << "ImageMagick's convert";
    ContextMenu(window_->Lines().JobFirstLine(7), "Display &Thumbnail");
    EXPECT_TRUE(window_->Book().FindJobRecord(7)->lines_expanded);
    ASSERT_TRUE(Pump([&] { return window_->ThumbnailState(7) == 3; }));
    EXPECT_GT(CountColour(Painted(window_->Lines().FindLine(7, kJobFirst)), QRect(20, 0, 85, 17),
                          qRgb(255, 0, 0)),
              200);
    ContextMenu(window_->Lines().JobFirstLine(7), "Display &Thumbnail");
    EXPECT_FALSE(window_->Book().FindJobRecord(7)->lines_expanded) << "hidden";
}

// The Delete key on the job list asks to send the selected job to the
// recycle bin and sends it on Yes; it does nothing while the log is shown,
// and other keys do not delete.
TEST_F(WindowTest, TheDeleteKeyOnTheListSendsTheJobToTheRecycleBin) {
    struct Case {
        const char* what;
        Qt::Key key;
        bool log_shown;
        bool sends;
    };
    const Case cases[] = {
        {"Delete on the list", Qt::Key_Delete, false, true},
        {"another key", Qt::Key_Backspace, false, false},
        {"Delete while the log is shown", Qt::Key_Delete, true, false},
    };
    for (const Case& c : cases) {
        Start("");
        ASSERT_TRUE(Ready()) << c.what;
        window_->SelectLines({JobLine(7)});
        if (c.log_shown) window_->Command(kCmdDisplayLog);
        ui_.questions.clear();
        ui_.answers = {sguiapp::kAnswerYes};
        // The engine's record is kept from one case to the next.
        const std::size_t before = Record().size();
        auto sent = [&] {
            return Record().find("recv 3;10;1;65543;;\n", before) != std::string::npos;
        };
        QTest::keyClick(window_->List(), c.key);
        if (c.sends) {
            ASSERT_EQ(ui_.questions.size(), 1u) << c.what;
            EXPECT_EQ(ui_.questions[0], "Send the file \"job7.tif\" to the Recycle Bin?") << c.what;
            EXPECT_TRUE(Pump(sent)) << c.what;
        } else {
            EXPECT_TRUE(ui_.questions.empty()) << c.what;
            EXPECT_FALSE(sent()) << c.what;
            EXPECT_NE(window_->Book().FindJobRecord(7), nullptr) << c.what;
        }
        TearDown();
        started_ = false;
    }
}

// A thumbnail file that cannot be read yet is loading: the place shows the
// loading animation (never the crossed box) while the file is tried again
// every second, and the picture once the file is whole. The window closes
// cleanly while a loader is still under way (idle, and after the engine
// died).
TEST_F(WindowTest, AnUnreadableThumbnailLoadsAgainUntilItIsWhole) {
    const std::string thumbs = home_.home + "/thumbs";
    fs::create_directories(thumbs);
    ASSERT_TRUE(MakeLowRes(thumbs + "/whole.tif"));
    std::string tiff = consoletest::ReadFile(thumbs + "/whole.tif");
    const std::vector<std::pair<std::string, std::string>> files = {
        {"text", "this is text, not an image\n"},
        {"truncated TIFF", tiff.substr(0, 200)},
        {"TIFF whose directory lies past its end",
         tiff.substr(0, 4) + std::string("\xff\xff\xff\x7f", 4) + tiff.substr(8)},
        {"empty file being written", ""},
    };
    consoletest::WriteFile(home_.home + "/Queues.cfg",
                           consoletest::QueueLine("Proof", "hot/proof", 0) + "\n" +
                               ThumbnailQueueLine("Plate", "hot/plate", 2, thumbs) + "\n");
    // The thumbnail's place: the loading animation, and nothing of the
    // crossed box.
    auto shows_loading = [&](const std::string& what) {
        const int first = window_->Lines().FindLine(7, kJobFirst);
        ASSERT_GE(first, 0) << what;
        for (int slice = 0; slice < 5; ++slice) {
            const QImage painted = Painted(first + slice);
            EXPECT_GT(CountColour(painted, QRect(20, 0, 85, 17), qRgb(224, 224, 224), 8), 200)
                << what << " slice " << slice;
            EXPECT_EQ(CountColour(painted, QRect(20, 0, 85, 17), qRgb(192, 192, 192), 8), 0)
                << what << " slice " << slice;
            EXPECT_EQ(CountColour(painted, QRect(20, 0, 85, 17), qRgb(120, 0, 0), 8), 0)
                << what << " slice " << slice;
        }
    };
    for (const auto& [what, content] : files) {
        consoletest::WriteFile(thumbs + "/job7.tif", content);
        LoaderTurnstile turnstile;
        opt_.thumbnail_loader_hold = turnstile.Hold();
        Start("");
        ASSERT_TRUE(Ready());
        ASSERT_TRUE(Choose("&View", "E&xpand All Jobs"));
        // The first load waits before it reads the file: loading.
        ASSERT_TRUE(Pump([&] { return turnstile.Waiting(); })) << what;
        EXPECT_EQ(window_->ThumbnailState(7), 2) << what;
        shows_loading(what);
        // Each try fails and the next one follows; in between and at each
        // try the job is still loading.
        for (int attempt = 0; attempt < 2; ++attempt) {
            const int loads = window_->ThumbnailLoads();
            turnstile.Pass();
            ASSERT_TRUE(Pump([&] {
                return window_->ThumbnailLoads() > loads && turnstile.Waiting();
            })) << what;
            EXPECT_EQ(window_->ThumbnailState(7), 2) << what;
            shows_loading(what);
        }
        if (what == files.front().first) {
            // As the operator sees it (controller_unreadable_thumbnail.png).
            window_->List()->viewport()->update();
            QApplication::processEvents();
            const std::string shot = ShotFolder() + "/controller_unreadable_thumbnail.png";
            EXPECT_TRUE(window_->grab().save(QString::fromStdString(shot), "PNG"));
        }
        // Once the file is whole the next try shows its picture.
        consoletest::WriteFile(thumbs + "/job7.tif", tiff);
        turnstile.Pass();
        EXPECT_TRUE(Pump([&] {
            const int line = window_->Lines().FindLine(7, kJobFirst);
            return window_->ThumbnailState(7) == 3 && line >= 0 &&
                   CountColour(Painted(line), QRect(20, 0, 85, 17), qRgb(255, 0, 0)) > 200;
        })) << what;
        turnstile.OpenAll();
        TearDown();
        started_ = false;
        opt_.thumbnail_loader_hold = nullptr;
    }

    // Closing while a loader waits to try again: nothing is posted to the
    // window once it has gone.
    consoletest::WriteFile(thumbs + "/job7.tif", "");
    enum class End { idle, active_yes, engine_died };
    for (const End end : {End::idle, End::active_yes, End::engine_died}) {
        // With its job active, the quit asks first; the box's default (Yes)
        // ends the jobs and the console.
        WriteEngineQueue({EntryLine(7, 1, "job7.tif", end == End::active_yes ? 2 : 0)});
        Start(end == End::engine_died ? "expect 3;7\ncrash\n" : "");
        ASSERT_TRUE(Ready());
        ASSERT_TRUE(Choose("&View", "E&xpand All Jobs"));
        const int loads = window_->ThumbnailLoads();
        ASSERT_TRUE(Pump([&] { return window_->ThumbnailLoads() >= loads + 1; }));
        if (end == End::engine_died)
            window_->Command(kCmdResumeEngine);
        else
            window_->Command(kCmdQuit);
        EXPECT_TRUE(Pump([&] { return window_->Destroyed(); })) << int(end);
        TearDown();
        started_ = false;
        // A loader that outlived the window would post about now.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        QApplication::processEvents();
    }
}

} // namespace

namespace {

// The image library's own texts about a thumbnail it cannot read reach the
// console's debug log while the thumbnails are up.
TEST_F(WindowTest, TheImageLibrarysTextsReachTheDebugLog) {
    const std::string thumbs = home_.home + "/thumbs";
    consoletest::WriteFile(thumbs + "/job7.tif", "this is text, not an image\n");
    consoletest::WriteFile(home_.home + "/Queues.cfg",
                           consoletest::QueueLine("Proof", "hot/proof", 0) + "\n" +
                               ThumbnailQueueLine("Plate", "hot/plate", 2, thumbs) + "\n");
    const std::string log = home_.home + "/controller.log";
    const char* const saved = kxsup::g_MonitorFileName;
    kxsup::g_MonitorFileName = log.c_str();
    kxsup::EnableOutput();
    Start("");
    ASSERT_TRUE(Ready());
    ASSERT_TRUE(Choose("&View", "E&xpand All Jobs"));
    const int loads = window_->ThumbnailLoads();
    ASSERT_TRUE(Pump([&] { return window_->ThumbnailLoads() >= loads + 1; }));
    TearDown();
    started_ = false;
    kxsup::pClose();
    kxsup::g_MonitorFileName = saved;
    const std::string logged = consoletest::ReadFile(log);
    EXPECT_NE(logged.find("thumbs/job7.tif"), std::string::npos) << logged;
}

// The close-down closes the debug monitor ("Closing the monitor window"):
// nothing written to it afterwards reaches its file.
TEST_F(WindowTest, CloseDownClosesTheDebugMonitor) {
    const std::string log = home_.home + "/controller.log";
    const char* const saved = kxsup::g_MonitorFileName;
    kxsup::g_MonitorFileName = log.c_str();
    kxsup::EnableOutput();
    kxsup::p("written before the start\n");
    Start("");
    ASSERT_TRUE(Ready());
    window_->Command(kCmdQuit);
    ASSERT_TRUE(Pump([&] { return window_->Destroyed(); }));
    TearDown();
    started_ = false;
    kxsup::p("written after the close-down\n");
    kxsup::pClose();
    kxsup::g_MonitorFileName = saved;
    const std::string logged = consoletest::ReadFile(log);
    EXPECT_NE(logged.find("written before the start"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("written after the close-down"), std::string::npos) << logged;
}

// A job ticket in a queue whose hot folder Queues.cfg gives relative to the
// spool home: its image is found and its thumbnail shown.
TEST_F(WindowTest, ATicketJobInARelativeHotFolderGetsItsThumbnail) {
    const std::string thumbs = home_.home + "/thumbs";
    ASSERT_TRUE(MakeLowRes(thumbs + "/job8/page1.tif")) << "ImageMagick's convert";
    consoletest::WriteFile(home_.home + "/pages/page1.tif", "the full-size page");
    consoletest::WriteFile(home_.home + "/hot/plate/job8.tkt",
                           "VERSION 1\r\nJOBPATH " + home_.home + "/pages\r\n");
    std::string line = EntryLine(8, 1, "job8.tkt", 0);
    line.replace(line.find("::0::0::0::0::1::job8.tkt"), 25, "::1::0::0::0::1::job8.tkt");
    WriteEngineQueue({line});
    consoletest::WriteFile(home_.home + "/Queues.cfg",
                           consoletest::QueueLine("Proof", "hot/proof", 0) + "\n" +
                               ThumbnailQueueLine("Plate", "hot/plate", 2, thumbs) + "\n");
    Start("");
    ASSERT_TRUE(Ready(8));
    EXPECT_EQ(window_->Book().FindJobRecord(8)->image_path, "page1.tif");
    ASSERT_TRUE(Choose("&View", "E&xpand All Jobs"));
    ASSERT_TRUE(Pump([&] { return window_->ThumbnailState(8) == 3; }));
    const int first = window_->Lines().FindLine(8, kJobFirst);
    ASSERT_GE(first, 0);
    EXPECT_GT(CountColour(Painted(first), QRect(20, 0, 85, 17), qRgb(255, 0, 0)), 200);
}

// A thumbnail is looked for only while its queue's thumbnail directory
// exists: without it, expanding a ticket job neither reads its ticket again
// nor starts a load.
TEST_F(WindowTest, NoThumbnailIsLookedForWithoutItsDirectory) {
    for (const bool exists : {true, false}) {
        const std::string thumbs = home_.home + (exists ? "/thumbs" : "/no-thumbs");
        if (exists) fs::create_directories(thumbs);
        consoletest::WriteFile(home_.home + "/pages/page1.tif", "the full-size page");
        consoletest::WriteFile(home_.home + "/pages2/page2.tif", "the next page");
        consoletest::WriteFile(home_.home + "/hot/plate/job8.tkt",
                               "VERSION 1\r\nJOBPATH " + home_.home + "/pages\r\n");
        std::string line = EntryLine(8, 1, "job8.tkt", 0);
        line.replace(line.find("::0::0::0::0::1::job8.tkt"), 25, "::1::0::0::0::1::job8.tkt");
        WriteEngineQueue({line});
        consoletest::WriteFile(home_.home + "/Queues.cfg",
                               consoletest::QueueLine("Proof", "hot/proof", 0) + "\n" +
                                   ThumbnailQueueLine("Plate", "hot/plate", 2, thumbs) + "\n");
        Start("");
        ASSERT_TRUE(Ready(8)) << exists;
        ASSERT_EQ(window_->Book().FindJobRecord(8)->image_path, "page1.tif") << exists;
        // The ticket now names other pages; a look for the thumbnail reads it.
        consoletest::WriteFile(home_.home + "/hot/plate/job8.tkt",
                               "VERSION 1\r\nJOBPATH " + home_.home + "/pages2\r\n");
        const int loads = window_->ThumbnailLoads();
        ASSERT_TRUE(Choose("&View", "E&xpand All Jobs")) << exists;
        EXPECT_EQ(window_->Book().FindJobRecord(8)->image_path, exists ? "page2.tif" : "page1.tif")
            << exists;
        EXPECT_EQ(window_->ThumbnailLoads(), loads) << exists;
        EXPECT_EQ(window_->ThumbnailState(8), 0) << exists;
        TearDown();
        started_ = false;
    }
}

} // namespace

namespace {

// The operator's mouse on the list.
void Mouse(QWidget* viewport, QEvent::Type type, const QPoint& at, Qt::MouseButtons buttons,
           Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent e(type, QPointF(at), viewport->mapToGlobal(QPointF(at)), button, buttons,
                  modifiers);
    QApplication::sendEvent(viewport, &e);
}

// Three selected jobs dragged onto another queue's header all move (the
// engine is asked to move each, and its records show them in the new queue),
// however small the pointer's steps; the list's cursor says several jobs are
// carried. The pointer goes through the window as the operator's does:
// Ctrl-clicks pick the jobs, then the button is held on one of them and the
// pointer carried a few pixels at a time, first sideways within the pressed
// line, then up to the Proof queue's header.
TEST_F(WindowTest, DraggingSeveralSelectedJobsMovesThemAll) {
    WriteEngineQueue({EntryLine(7, 1, "job7.tif", 0), EntryLine(8, 1, "job8.tif", 0),
                      EntryLine(9, 1, "job9.tif", 0)});
    fs::create_directories(home_.home + "/hot/proof");
    fs::create_directories(home_.home + "/hot/plate");
    Start("");
    ASSERT_TRUE(Ready(9));
    window_->show();
    window_->activateWindow();
    QListView* list = window_->List();
    QWidget* viewport = list->viewport();
    auto centre = [&](int line) {
        list->scrollTo(list->model()->index(line, 0));
        return list->visualRect(list->model()->index(line, 0)).center();
    };
    for (int32_t id : {7, 8, 9})
        QTest::mouseClick(viewport, Qt::LeftButton, Qt::ControlModifier, centre(JobLine(id)));
    ASSERT_EQ(list->selectionModel()->selectedIndexes().size(), 3);
    const QPoint from = centre(JobLine(8));
    const QPoint to = centre(window_->Lines().HeaderLastLine(0));
    QTest::mousePress(viewport, Qt::LeftButton, Qt::NoModifier, from, 600);
    QPoint at = from;
    for (int step = 0; step < 10; ++step) {
        at += QPoint(3, step % 3 == 0 ? 1 : 0);
        QTest::mouseMove(viewport, at);
    }
    // Small moves within the pressed line leave the selection whole.
    EXPECT_EQ(list->selectionModel()->selectedIndexes().size(), 3);
    while (at.y() > to.y()) {
        at.setY(std::max(to.y(), at.y() - 3));
        QTest::mouseMove(viewport, at);
    }
    EXPECT_EQ(window_->DragCursorId(), 164);
    QTest::mouseRelease(viewport, Qt::LeftButton, Qt::NoModifier, to);
    EXPECT_EQ(window_->DragCursorId(), 0);
    for (int32_t id : {7, 8, 9}) {
        EXPECT_TRUE(Pump([&] { return Recorded("3;13;1;" + std::to_string(id) + ";;"); }))
            << id << Record();
        EXPECT_TRUE(Pump([&] {
            const sgui::QEntry* j = window_->Book().FindJobRecord(id);
            return j && j->target == 0;
        })) << id;
    }
}

// A drag of one job shows the one-job cursor; a selection of active jobs
// only does not start a drag.
TEST_F(WindowTest, ADragNeedsAJobThatIsNotActive) {
    WriteEngineQueue({EntryLine(7, 1, "job7.tif", 0), EntryLine(8, 1, "job8.tif", 2)});
    Start("");
    ASSERT_TRUE(Ready(8));
    QListView* list = window_->List();
    QWidget* viewport = list->viewport();
    auto centre = [&](int line) {
        return list->visualRect(list->model()->index(line, 0)).center();
    };
    const QPoint to = centre(window_->Lines().HeaderLastLine(0));
    struct Case {
        int32_t job;
        int cursor;
    } cases[] = {{7, 163}, {8, 0}};
    for (const auto& c : cases) {
        const QPoint from = centre(JobLine(c.job));
        Mouse(viewport, QEvent::MouseButtonPress, from, Qt::LeftButton);
        Mouse(viewport, QEvent::MouseMove, to, Qt::LeftButton);
        EXPECT_EQ(window_->DragCursorId(), c.cursor) << c.job;
        Mouse(viewport, QEvent::MouseButtonRelease, centre(JobLine(c.job)), Qt::NoButton);
    }
}

// A right-click below the lines opens the general part of the context menu.
TEST_F(WindowTest, RightClickOnEmptyListSpaceShowsTheGeneralMenu) {
    Start("");
    ASSERT_TRUE(Ready());
    QListView* list = window_->List();
    const int last = list->model()->rowCount() - 1;
    const QRect r = list->visualRect(list->model()->index(last, 0));
    const QPoint below(r.center().x(), r.bottom() + 40);
    ASSERT_FALSE(list->indexAt(below).isValid());
    const QStringList texts = ContextMenuAt(below, "");
    EXPECT_TRUE(texts.contains("E&xpand All Jobs")) << texts.join('|').toStdString();
    EXPECT_TRUE(texts.contains("Display &Log File")) << texts.join('|').toStdString();
}

} // namespace

namespace {

// The job's context menu offers Display Thumbnail only when its queue's
// low-res folder exists, and not while the thumbnail loads; the queue's
// context menu offers Resume Queue only for a suspended queue.
TEST_F(WindowTest, ContextMenusFollowTheirLine) {
    const std::string thumbs = home_.home + "/thumbs";
    consoletest::WriteFile(home_.home + "/Queues.cfg",
                           consoletest::QueueLine("Proof", "hot/proof", 0) + "\n" +
                               ThumbnailQueueLine("Plate", "hot/plate", 2, thumbs) + "\n");
    // The loader waits for the test's word before it reads its file, so the
    // picture is loading for as long as the test looks.
    LoaderGate gate;
    opt_.thumbnail_loader_hold = gate.Hold();
    Start("");
    ASSERT_TRUE(Ready());
    std::map<QString, bool> on;
    ContextMenu(JobLine(7), "", &on);
    EXPECT_FALSE(on["Display &Thumbnail"]) << "no low-res folder";
    fs::create_directories(thumbs);
    on.clear();
    ContextMenu(JobLine(7), "", &on);
    EXPECT_TRUE(on["Display &Thumbnail"]);
    ASSERT_TRUE(MakeLowRes(thumbs + "/job7.tif"));
    ContextMenu(JobLine(7), "Display &Thumbnail");
    ASSERT_EQ(window_->ThumbnailState(7), 2);
    on.clear();
    ContextMenu(window_->Lines().JobFirstLine(7), "", &on);
    EXPECT_FALSE(on["Display &Thumbnail"]) << "loading";
    gate.Open();
    ASSERT_TRUE(Pump([&] { return window_->ThumbnailState(7) == 3; }));
    on.clear();
    ContextMenu(window_->Lines().JobFirstLine(7), "", &on);
    EXPECT_TRUE(on["Display &Thumbnail"]);

    const int header = window_->Lines().HeaderLastLine(1);
    on.clear();
    ContextMenu(header, "", &on);
    EXPECT_TRUE(on["&Suspend Queue"]);
    EXPECT_FALSE(on["&Resume Queue"]);
}

} // namespace

namespace {

// Quit names the steps of the window's end and of the close-down in the
// debug log, in order.
TEST_F(WindowTest, QuitNamesItsStepsInTheDebugLog) {
    Start("");
    // Taken after the start: the window hands the debug print to the image
    // library, whose texts go to its own debug log.
    consoletest::DebugCapture debug;
    ASSERT_TRUE(Ready());
    debug.Clear();
    window_->Command(kCmdQuit);
    ASSERT_TRUE(Pump([&] { return window_->Destroyed(); }));
    TearDown();
    EXPECT_TRUE(platetest::InOrder(
        debug.Text(),
        {"WM_DESTROY...\n", "Quitting = TRUE\n", "Destroying Main Queue (hJobList)..\n",
         "Destroying Log File Window (hLogList)..\n", "Destroying the menu..\n",
         "Destroying the timers..\n", "Deleting list view local objects..\n",
         "Posting the windows quit message..\n", "Deleting bitmap resources\n",
         "Closing the comms\n", "Closing the threads\n", "Destroying the heap\n",
         "Deleting the critical sections\n", "Closing the monitor window\n"}));
}

// Each command logs its name as it starts; an id that is no command logs
// "DefWindowProc" only.
TEST_F(WindowTest, EachCommandLogsItsName) {
    Start("");
    consoletest::DebugCapture debug; // after the start, as above
    ASSERT_TRUE(Ready());
    const struct {
        int id;
        const char* line;
    } cases[] = {
        {kCmdResumeEngine, "RESUME_SPOOLER\n"},  {kCmdSuspendEngine, "SUSPEND_SPOOLER\n"},
        {kCmdDisplayLog, "DISPLAY_LOGFILE\n"},   {kCmdDisplayQueue, "DISPLAY_QUEUE\n"},
        {kCmdCompactJobs, "COMPACT_ALL_JOBS\n"}, {kCmdExpandJobs, "EXPAND_ALL_JOBS\n"},
        {kCmdShowJobIds, "SHOW_JOB_IDS\n"},      {kCmdShowJobIds, "SHOW_JOB_IDS\n"},
        {kCmdResumeEngine, "RESUME_SPOOLER\n"},
    };
    for (const auto& c : cases) {
        debug.Clear();
        window_->Command(c.id);
        EXPECT_TRUE(debug.Has(c.line)) << c.line << debug.Text();
        EXPECT_FALSE(debug.Has("WM_COMMAND")) << debug.Text();
    }
    debug.Clear();
    window_->Command(31999);
    EXPECT_TRUE(debug.Has("DefWindowProc\n")) << debug.Text();
    EXPECT_FALSE(debug.Has("31999")) << debug.Text();
    // Quit and Abort are named by the quit sequence ("QUIT", "ABORT_SPOOLER").
    EXPECT_EQ(CommandName(kCmdQuit), nullptr);
    EXPECT_EQ(CommandName(kCmdAbort), nullptr);
}

} // namespace

namespace {

// Open Image from the Job menu starts the viewer under the spool home (a
// stand-in here) with the job's file; one beside the console is not used.
TEST_F(WindowTest, OpenImageStartsTheViewerUnderTheHome) {
    const std::string programs = platetest::MakeTempFolder("console");
    fs::create_symlink(bin_ + "/Engine", programs + "/Engine");
    consoletest::WriteFile(programs + "/platescope", "#!/bin/sh\n");
    consoletest::WriteFile(home_.home + "/hot/plate/job7.tif", "x");
    opt_.program_dir = programs;
    Start("");
    ASSERT_TRUE(Ready());
    window_->SelectLines({JobLine(7)});
    ASSERT_TRUE(Choose("&Job", "Open &Image In platescope"));
    EXPECT_TRUE(ui_.launched.empty());
    ASSERT_EQ(ui_.boxes.size(), 1u);
    EXPECT_EQ(ui_.boxes.back(), "No viewing application found.\r\n\r\nPlease install platescope.");
    consoletest::WriteFile(home_.home + "/platescope/platescope", "#!/bin/sh\n");
    window_->SelectLines({JobLine(7)});
    ASSERT_TRUE(Choose("&Job", "Open &Image In platescope"));
    ASSERT_EQ(ui_.launched.size(), 1u) << (ui_.boxes.empty() ? "" : ui_.boxes.back());
    EXPECT_EQ(ui_.launched[0], (std::vector<std::string>{home_.home + "/platescope/platescope",
                                                         home_.home + "/hot/plate/job7.tif"}));
}

} // namespace

namespace {

// E-mail Log File from the System menu: a mail system that cannot be set up
// is told (an exclamation box and the error log), and so is a log mail
// without recipients (the mail interface's stop box); a log that went, or
// one the mail program refused, leaves the boxes and the status bar alone.
TEST_F(WindowTest, EmailLogFileTellsAMissingMailSystemOrRecipient) {
    const std::string dir = platetest::MakeTempFolder("logmail");
    const std::string outbox = dir + "/outbox";
    fs::create_directories(outbox);
    const std::string settings = dir + "/mail.ini";
    setenv("PLATE_MAIL_SETTINGS", settings.c_str(), 1);
    setenv("SENDMAIL_OUTBOX", outbox.c_str(), 1);
    const std::string more = home_.home + "/logs/Engine_More.log";
    struct Case {
        std::string program; // the configured mail program
        std::string preferences;
        std::string box;       // "" when none
        unsigned flags;        // the box's flags
        std::string error_log; // "" when nothing is logged
    } cases[] = {
        {dir + "/nomail", "SPOOLER_LOGFILE_ADDRESS ops@example.org\n",
         "Unable to set up mail application to send logfile.",
         plat::kMbOk | plat::kMbIconWarning | plat::kMbTaskModal | plat::kMbSetForeground,
         "Internal Error      : ParentWndProc - Could not create handle for mail."},
        {bin_ + "/sendmail", "", "No mail recipients found.",
         plat::kMbIconError | plat::kMbSetForeground, ""},
        {bin_ + "/sendmail", "SPOOLER_LOGFILE_ADDRESS ops@example.org\n", "", 0, ""},
    };
    for (const auto& c : cases) {
        consoletest::WriteFile(settings, "[MAIL]\r\nProgram=" + c.program + "\r\n");
        consoletest::WriteFile(home_.home + "/Preferences.cfg", c.preferences);
        fs::remove(more);
        Start("");
        ASSERT_TRUE(Ready());
        boxes_.Clear();
        const std::string status = window_->StatusPart(3).toStdString();
        ASSERT_TRUE(Choose("&System", "E-mail Log File"));
        if (c.box.empty()) {
            EXPECT_EQ(boxes_.Texts(), std::vector<std::string>{}) << c.program;
        } else {
            EXPECT_EQ(boxes_.Texts(), std::vector<std::string>{c.box});
            EXPECT_EQ(boxes_.FlagsOf(c.box), c.flags) << c.box;
        }
        EXPECT_EQ(window_->StatusPart(3).toStdString(), status) << c.preferences;
        const std::string logged = consoletest::ReadFile(more);
        if (c.error_log.empty()) {
            EXPECT_EQ(logged.find("mail"), std::string::npos) << logged;
        } else {
            EXPECT_NE(logged.find(c.error_log), std::string::npos) << logged;
        }
        TearDown();
        started_ = false;
    }
    EXPECT_TRUE(fs::exists(outbox + "/msg-1.eml"));
    unsetenv("PLATE_MAIL_SETTINGS");
    unsetenv("SENDMAIL_OUTBOX");
}

} // namespace

namespace {

// Launch Application for a queue without a launch program hands the file to
// the desktop's opener, detached: however the opener ends, the console
// reports nothing (no box, no status text).
TEST_F(WindowTest, LaunchApplicationHandsTheFileOnAndReportsNothing) {
    const std::string tools = platetest::MakeTempFolder("desktop");
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (tools + ":" + path).c_str(), 1);
    consoletest::WriteFile(home_.home + "/hot/plate/job7.tif", "x");
    const std::string file = home_.home + "/hot/plate/job7.tif";
    opt_.command_ui = nullptr; // the window's own launching and boxes
    Start("");
    ASSERT_TRUE(Ready());
    for (const int code : {3, 0}) {
        SCOPED_TRACE(code);
        const std::string ended = tools + "/ended";
        fs::remove(ended);
        consoletest::WriteFile(tools + "/xdg-open", "#!/bin/sh\necho \"$1\" > '" + ended +
                                                        "'\nexit " + std::to_string(code) + "\n");
        fs::permissions(tools + "/xdg-open", fs::perms(0755));
        boxes_.Clear();
        window_->SelectLines({JobLine(7)});
        ASSERT_TRUE(Choose("&Job", "&Launch Application"));
        ASSERT_TRUE(Pump([&] { return consoletest::ReadFile(ended) == file + "\n"; }));
        // A box would show within a few turns of the window.
        Pump([&] { return !boxes_.Texts().empty(); }, 1000);
        EXPECT_TRUE(boxes_.Texts().empty()) << boxes_.Texts().front();
        EXPECT_EQ(window_->StatusPart(3).toStdString(), "");
    }
    setenv("PATH", path.c_str(), 1);
}

} // namespace

namespace {

// The log-folder watch is the thread registry's thread: it runs while the
// window lives, the window's close stops it, and a window started later
// clears the stop and watches again.
TEST_F(WindowTest, TheLogFolderWatchLivesInTheThreadRegistry) {
    for (int run = 0; run < 2; ++run) {
        Start("");
        ASSERT_TRUE(Ready()) << run;
        EXPECT_EQ(plugincomms::RegisteredThreadCount(), 1u) << run;
        EXPECT_FALSE(plugincomms::StopEvent().is_set()) << run;
        auto engine = window_->EngineProcess();
        window_.reset();
        EXPECT_TRUE(plugincomms::StopEvent().is_set()) << run;
        EXPECT_EQ(plugincomms::RegisteredThreadCount(), 0u) << run;
        if (engine && engine->running()) engine->terminate(1);
        if (engine) plat::wait(*engine, 5000);
        plugincomms::PipeCloseAll();
        plugincomms::PipeResetQuitForTesting();
    }
}

// A change of the system's colours is passed on and the list takes the new
// button face as its background.
TEST_F(WindowTest, ASystemColourChangeGivesTheListTheNewButtonFace) {
    Start("");
    ASSERT_TRUE(Ready());
    const QPalette before = QApplication::palette();
    EXPECT_EQ(window_->List()->palette().color(QPalette::Base), before.button().color());
    consoletest::DebugCapture log;
    QPalette changed = before;
    const QColor face(12, 34, 56);
    changed.setColor(QPalette::Button, face);
    QApplication::setPalette(changed);
    EXPECT_TRUE(Pump([&] { return window_->List()->palette().color(QPalette::Base) == face; }));
    EXPECT_TRUE(log.Has("WM_SYSCOLORCHANGE\n"));
    QApplication::setPalette(before);
    EXPECT_TRUE(Pump([&] {
        return window_->List()->palette().color(QPalette::Base) == before.button().color();
    }));
}

// The engine's abort notice is an information box brought to the front.
TEST_F(WindowTest, TheEnginesAbortNoticeComesToTheFront) {
    Start("expect 3;32\nsend 0;27;2;0;;\n");
    consoletest::DebugCapture log; // after the start (see the quit's steps)
    ASSERT_TRUE(Ready());
    const std::string notice = "The engine process has aborted. Closing the Viewer";
    ASSERT_TRUE(Pump([&] { return boxes_.Saw(notice); }));
    const unsigned flags = boxes_.FlagsOf(notice);
    EXPECT_EQ(flags & 0xF0u, unsigned(plat::kMbIconInformation)); // the icon bits
    EXPECT_TRUE(flags & plat::kMbTaskModal);
    EXPECT_TRUE(flags & plat::kMbSetForeground);
    EXPECT_TRUE(log.Has("POP_UP_TEXT\n"));
}

// A record update that changes the job's status text is logged as a
// changed message; one that changes only its priority is not.
TEST_F(WindowTest, ANewStatusTextIsLoggedAsAChangedMessage) {
    std::string renamed = EntryLine(7, 1, "job7.tif", 0, 0, 5);
    const std::string higher = renamed;
    renamed.replace(renamed.find("Status of job7.tif"), 18, "Imaging the plate");
    Start("expect 3;7\nsend 0;44;2;7;" + higher + ";\nexpect 3;7\nsend 0;44;2;7;" + renamed +
          ";\n");
    consoletest::DebugCapture log; // after the start (see the quit's steps)
    ASSERT_TRUE(Ready());
    window_->Command(kCmdResumeEngine);
    ASSERT_TRUE(Pump([&] { return window_->Book().FindJobRecord(7)->priority == 5; }));
    EXPECT_FALSE(log.Has("Message has been changed."));
    window_->Command(kCmdResumeEngine);
    ASSERT_TRUE(
        Pump([&] { return window_->Book().FindJobRecord(7)->status == "Imaging the plate"; }));
    EXPECT_TRUE(log.Has("Message has been changed. Adding to update region.\n"));
}

// Until someone logs in the log-in name is "Not available": a log-out
// before any log-in tells the engine so.
TEST_F(WindowTest, ALogOutBeforeAnyLogInNamesNobody) {
    RequireLogIns({"", "bob"});
    Start("");
    ASSERT_TRUE(Ready());
    EXPECT_EQ(window_->User(), "Not available");
    ASSERT_TRUE(Choose("&System", "&Log Out..."));
    ASSERT_TRUE(Pump([&] { return Recorded("0;201;1;0;bob;"); }));
    EXPECT_TRUE(Recorded("0;202;1;0;Not available;"));
    EXPECT_FALSE(Recorded("0;201;1;0;;"));
    EXPECT_EQ(window_->User(), "bob");
}

// The "to all" questions of a command on several jobs show the system's
// question icon beside the question, with the to-all button offered.
TEST_F(WindowTest, ToAllQuestionsShowTheQuestionIcon) {
    opt_.command_ui = nullptr; // the window's own dialogs
    WriteEngineQueue({EntryLine(7, 1, "job7.tif", 0), EntryLine(8, 1, "job8.tif", 0)});
    Start("");
    ASSERT_TRUE(Ready(8));
    QListView* list = window_->List();
    for (int32_t id : {7, 8})
        list->selectionModel()->select(list->model()->index(JobLine(id), 0),
                                       QItemSelectionModel::Select);
    struct Case {
        int command;
        const char* question;
        const char* to_all;
    } cases[] = {
        {kCmdDeleteJob, "Delete the file \"job7.tif\"?", "Yes to &All"},
        {kCmdChangeCopies, "Enter number of copies up to", "OK to All"},
        {kCmdChangePriority, "job7.tif", "OK to All"},
    };
    for (const auto& c : cases) {
        bool icon_drawn = false, to_all = false;
        QString question;
        {
            windowtest::DialogWatch<QDialog> watch(
                [&](QDialog* d) {
                    auto* icon = d->findChild<QLabel*>("Question icon");
                    if (icon && icon->isVisible() && !icon->pixmap().isNull()) {
                        // What a paint of the icon's place shows: more than
                        // the dialog's background.
                        const QImage shot = icon->grab().toImage();
                        std::set<QRgb> colours;
                        for (int y = 0; y < shot.height(); ++y)
                            for (int x = 0; x < shot.width(); ++x)
                                colours.insert(shot.pixel(x, y));
                        icon_drawn = colours.size() > 2;
                    }
                    question = d->findChild<QLabel*>("Question")->text();
                    for (auto* b : d->findChildren<QPushButton*>())
                        if (b->text() == c.to_all) to_all = b->isEnabled();
                    d->reject();
                },
                [](QDialog* d) { return d->findChild<QLabel*>("Question") != nullptr; });
            window_->Command(c.command);
        }
        EXPECT_TRUE(icon_drawn) << c.command;
        EXPECT_TRUE(question.contains(c.question)) << c.command << " " << question.toStdString();
        EXPECT_TRUE(to_all) << c.command;
    }
}

// The copies field's arrows keep within 1 to 10000, while a number typed
// outside that range is taken as typed and refused by the command.
TEST_F(WindowTest, CopiesArrowsKeepTheRangeTypedNumbersReachTheCheck) {
    opt_.command_ui = nullptr; // the window's own dialogs
    WriteEngineQueue({EntryLine(7, 1, "job7.tif", 0)});
    Start("");
    ASSERT_TRUE(Ready(7));
    struct Case {
        QString typed;
        int steps; // arrow steps after typing
        int shown; // the field's value afterwards
        bool sent; // 3/18 went to the engine
    } cases[] = {
        {"1", -1, 1, true}, {"10000", 1, 10000, true},  {"9999", 2, 10000, true},
        {"0", 0, 0, false}, {"20000", 0, 20000, false}, {"20000", -1, 10000, true},
    };
    for (const auto& k : cases) {
        window_->SelectLines({JobLine(7)});
        int shown = -1;
        {
            windowtest::DialogWatch<QDialog> watch(
                [&](QDialog* d) {
                    auto* spin = d->findChild<QSpinBox*>("copies");
                    ASSERT_NE(spin, nullptr);
                    QTest::keyClick(spin, Qt::Key_A, Qt::ControlModifier);
                    QTest::keyClicks(spin, k.typed);
                    for (int i = 0; i < std::abs(k.steps); ++i)
                        QTest::keyClick(spin, k.steps > 0 ? Qt::Key_Up : Qt::Key_Down);
                    shown = spin->value();
                    for (auto* b : d->findChildren<QPushButton*>())
                        if (b->text() == "OK") QTest::mouseClick(b, Qt::LeftButton);
                },
                [](QDialog* d) { return d->findChild<QSpinBox*>("copies") != nullptr; });
            ASSERT_TRUE(Choose("&Job", "Change Number Of &Copies...")) << k.typed.toStdString();
        }
        EXPECT_EQ(shown, k.shown) << k.typed.toStdString() << " " << k.steps;
        const std::string sent = "3;18;1;" + std::to_string((k.shown << 16) + 7) + ";;";
        EXPECT_EQ(k.sent, Pump([&] { return Recorded(sent); }, k.sent ? 20000 : 200))
            << k.typed.toStdString() << " " << k.steps;
        EXPECT_EQ(boxes_.Saw("Number out of range."), !k.sent) << k.typed.toStdString();
        boxes_.Clear();
    }
}

// Open Image in the Job menu is offered for a job in any state up to held,
// an active one included; the job's own context menu greys it for an active
// job and offers it for a waiting one.
TEST_F(WindowTest, OpenImageInTheJobMenuAndTheContextMenu) {
    WriteEngineQueue({EntryLine(7, 1, "job7.tif", 2), EntryLine(8, 1, "job8.tif", 0)});
    Start("");
    ASSERT_TRUE(Ready(8));
    const QString entry = "Open &Image In platescope";
    struct Case {
        int id;
        bool inBar;
        bool inContext;
    };
    for (const Case& k : {Case{7, true, false}, Case{8, true, true}}) {
        window_->SelectLines({JobLine(k.id)});
        QAction* bar = Entry(BarMenu("&Job"), entry);
        ASSERT_NE(bar, nullptr);
        EXPECT_EQ(bar->isEnabled(), k.inBar) << k.id;
        std::map<QString, bool> enabled;
        ContextMenu(JobLine(k.id), "", &enabled);
        ASSERT_TRUE(enabled.count(entry)) << k.id;
        EXPECT_EQ(enabled[entry], k.inContext) << k.id;
    }
}

} // namespace

namespace {

// Moving through a menu shows each entry's help text in status part 3; a
// greyed entry, an entry without a help text and the closing of the menu
// leave part 3 empty.
TEST_F(WindowTest, MenuHelpTextFollowsThePointer) {
    Start("");
    ASSERT_TRUE(Ready());
    QMenu* view = BarMenu("&View");
    ASSERT_NE(view, nullptr);
    view->popup(window_->mapToGlobal(QPoint(20, 20)));
    ASSERT_TRUE(Pump([&] { return view->isVisible(); }));
    const std::string log_text = "View the " + sgui::Identity().caption + " activity log file.";
    struct Case {
        const char* entry;
        std::string text;
    } cases[] = {
        {"Display &Log File", log_text},
        {"Display &Queue", ""}, // greyed while the queue list is shown
        {"Display &Log File", log_text},
        {"&Expand All Queue Headers", ""}, // no help text
        {"Display &Log File", log_text},
    };
    for (const auto& c : cases) {
        QAction* a = Entry(view, c.entry);
        ASSERT_NE(a, nullptr) << c.entry;
        QTest::mouseMove(view, view->actionGeometry(a).center());
        EXPECT_TRUE(Pump([&] { return window_->StatusPart(3).toStdString() == c.text; }, 5000))
            << c.entry << ": " << window_->StatusPart(3).toStdString();
    }
    QTest::keyClick(view, Qt::Key_Escape);
    ASSERT_TRUE(Pump([&] { return !view->isVisible(); }));
    EXPECT_EQ(window_->StatusPart(3).toStdString(), "");
}

} // namespace

namespace {

// A data environment that cannot be set up is told in an information box
// (task-modal, foreground) and the window does not start.
TEST_F(WindowTest, AFailedDataEnvironmentIsAnInformationBox) {
    opt_.start.start_engine = false;
    fs::remove(home_.home + "/Applications.cfg");
    window_ = std::make_unique<sguiapp_ui::ConsoleWindow>(opt_);
    EXPECT_FALSE(window_->Start());
    const std::string text = sgui::Identity().caption +
                             " failed to set up its data environment.\nCheck configuration "
                             "files. \nTry re-starting your system.";
    ASSERT_TRUE(boxes_.Saw(text));
    EXPECT_EQ(boxes_.FlagsOf(text), unsigned(plat::kMbOk | plat::kMbIconInformation |
                                             plat::kMbTaskModal | plat::kMbSetForeground));
}

} // namespace
