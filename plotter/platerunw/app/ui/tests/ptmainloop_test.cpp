#include <gtest/gtest.h>
#include <tiffio.h>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "KxMessageQueue.h"
#include "ptcore.h"
#include "ptengine.h"
#include "ptmainloop.h"
#include "ptrun.h"
#include "ptrun_engine.h"
#include "ptrun_home.h"
#include "ptscsi.h"
#include "ptstatuswindow.h"

namespace {

namespace fs = std::filesystem;

QString StatusText() {
    QWidget* w = PtStatusWindow();
    auto* label = w ? w->findChild<QLabel*>(QStringLiteral("statusText")) : nullptr;
    return label ? label->text() : QString();
}

// The program with windows in this process: the test's QApplication is the
// program's, its thread the main thread.
class MainLoopTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "ptmainloop_test";
        static char* argv[] = {name, nullptr};
        app_ = new QApplication(argc, argv);
    }
    static void TearDownTestSuite() {
        delete app_;
        app_ = nullptr;
    }
    void SetUp() override {
        home_ = ptruntest::MakeHome("loop_home");
        old_cwd_ = fs::current_path();
        setenv("PLOTHOME", home_.c_str(), 1);
        setenv("PLOTDATADIR", home_.c_str(), 1);
        PtResetConfig();
        PtSetEnginePauses(1, 1);
        ptruntest::ShortenDriverWaits();
        prun::PlotWaits pw;
        pw.carriage_ms = 200;
        prun::SetPlotWaits(pw);
        prun::ResetStartBanner();
        prun::ptSettings() = prun::ProgramSettings{};
        prun::InstallEngineRequests();
        prun::InstallLayout();
        ASSERT_TRUE(ptruntest::WriteG4((home_ / "img.tif").string(), 2000, 1000, 1200.0f,
                                       std::vector<uint8_t>(250 * 1000, 0x5A)));
    }
    void TearDown() override {
        prun::ptRunHooks() = prun::RunHooks{};
        prun::ptEngineHooks() = prun::EngineHooks{};
        prun::ptPlotHooks() = prun::PlotHooks{};
        ptScsiSetWaits(PtScsiWaits{});
        fs::current_path(old_cwd_);
        unsetenv("PLOTHOME");
        unsetenv("PLOTDATADIR");
        PtResetConfig();
        SetCommsIds(0, 0);
    }
    std::vector<std::string> args() const {
        return {"-id",
                "65535",
                "-pid",
                "65535",
                "-EXPOSE",
                "0",
                "0",
                "100",
                "50",
                "-WINDOW",
                "1",
                "0",
                "0",
                "0",
                "0",
                "100",
                "50",
                "-FL",
                (home_ / "img.tif").string()};
    }

    static QApplication* app_;
    fs::path home_, old_cwd_;
    ptruntest::EngineProcess engine_;
};

QApplication* MainLoopTest::app_ = nullptr;

// Looks at the status window every 10 ms from the main thread's loop; once
// it shows `text` (or after about 30 s) the run is aborted.
void AbortWhenShown(const QString& text, QString* seen, int tries = 3000) {
    QTimer::singleShot(10, [text, seen, tries] {
        if (StatusText() == text || tries <= 0) {
            *seen = StatusText();
            PtGlobalKill().set();
            return;
        }
        AbortWhenShown(text, seen, tries - 1);
    });
}

TEST_F(MainLoopTest, StatusTextsReachTheWindowWhileTheWorkRuns) {
    // The engine waits for a plate and its autoloader is off line: the run
    // stays in the wait, its status text shown, until it is aborted.
    if (!engine_.start("loop_status", {"loader_status=3", "states=4"}))
        GTEST_SKIP() << "no stand-in engine";
    QString seen;
    AbortWhenShown(QStringLiteral("Waiting for Plate"), &seen);
    // Should the main thread not run the loop, the run is still aborted.
    std::atomic<bool> done{false};
    std::thread watchdog([&done] {
        for (int i = 0; i < 6000 && !done.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        PtGlobalKill().set();
    });
    EXPECT_EQ(PtRunPlaterunWithWindows(args()), -1);
    done.store(true);
    watchdog.join();
    fs::current_path(old_cwd_);
    EXPECT_EQ(seen, QStringLiteral("Waiting for Plate"));
    QCoreApplication::processEvents();
    EXPECT_EQ(PtStatusWindow(), nullptr) << "the end message closes the window";
}

// Clicks the button of identifier `id` of the dialog shown (looks every
// 5 ms, at most `tries` times); `title` gets the dialog's title.
void ClickWhenShown(int id, QString* title, int tries = 6000) {
    if (tries <= 0) return;
    QTimer::singleShot(5, [id, title, tries] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* dialog = qobject_cast<QDialog*>(w);
            if (!dialog || !dialog->isVisible()) continue;
            if (auto* b = dialog->findChild<QPushButton*>(QStringLiteral("button%1").arg(id))) {
                *title = dialog->windowTitle();
                b->click();
                return;
            }
        }
        ClickWhenShown(id, title, tries - 1);
    });
}

TEST_F(MainLoopTest, HealthCheckDialogIsAnsweredOnTheMainThread) {
    // The engine asks for a health check in the wait before the expose; the
    // operator answers "remind me later" (2) and the run goes on.
    if (!engine_.start("loop_health", {"health_due=1"})) GTEST_SKIP() << "no stand-in engine";
    QString title;
    ClickWhenShown(2, &title);
    EXPECT_EQ(PtRunPlaterunWithWindows(args()), 0);
    fs::current_path(old_cwd_);
    EXPECT_EQ(title, QStringLiteral("PlaterunW"));
    const std::string record = engine_.read("record.txt");
    EXPECT_NE(record.find("data=85 02"), std::string::npos) << "the answer reached the engine";
    EXPECT_EQ(engine_.capture_field(1, "lines"), "1000");
}

TEST_F(MainLoopTest, RunEndingBeforeTheLoopStartsStillEndsIt) {
    // -NS: no engine, the layout runs and the work may end before the main
    // thread enters its loop.
    const std::string out = (home_ / "out.tif").string();
    std::vector<std::string> a = args();
    a.insert(a.begin(), "-NS");
    for (const char* s : {"-FLO", "65535", "65535"})
        a.push_back(s);
    a.push_back(out);
    EXPECT_EQ(PtRunPlaterunWithWindows(a), 0);
    fs::current_path(old_cwd_);
    EXPECT_TRUE(fs::exists(out));
    EXPECT_EQ(PtStatusWindow(), nullptr);
}

TEST(HaveDisplay, NamedWindowSystems) {
    struct Case {
        const char* platform;
        const char* wayland;
        const char* display;
        bool expected;
    } cases[] = {
        {nullptr, nullptr, nullptr, false},    {"", "", "", false},
        {"offscreen", nullptr, nullptr, true}, {nullptr, "wayland-0", nullptr, true},
        {nullptr, nullptr, ":0", true},
    };
    const char* names[] = {"QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "DISPLAY"};
    std::string saved[3];
    bool had[3];
    for (int i = 0; i < 3; ++i) {
        const char* v = std::getenv(names[i]);
        had[i] = v != nullptr;
        saved[i] = v ? v : "";
    }
    for (const Case& c : cases) {
        const char* values[] = {c.platform, c.wayland, c.display};
        for (int i = 0; i < 3; ++i) {
            if (values[i])
                setenv(names[i], values[i], 1);
            else
                unsetenv(names[i]);
        }
        EXPECT_EQ(PtHaveDisplay(), c.expected)
            << (c.platform ? c.platform : "-") << (c.wayland ? c.wayland : "-")
            << (c.display ? c.display : "-");
    }
    for (int i = 0; i < 3; ++i) {
        if (had[i])
            setenv(names[i], saved[i].c_str(), 1);
        else
            unsetenv(names[i]);
    }
}

} // namespace
