// The console window against the stand-in engine, offscreen: start-up,
// job commands, log-in, quitting, the engine's death, the GUI launcher and
// the plate search. The test is the operator: it calls the window's
// commands and answers its questions through a scripted command UI.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QFileDialog>
#include <QListView>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QListWidget>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QLineEdit>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <thread>
#include <sstream>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "app_fixture.h"
#include "plugincomms/PipeComms.h"
#include "sgui/StatusText.h"
#include "sguiapp_ui/ConsoleWindow.h"
#include "sguiapp_ui/Dialogs.h"
#include "window_fixture.h"

using windowtest::EntryLine;
using namespace sguiapp;
namespace fs = std::filesystem;

namespace {

// The window fixture with the console's own engine wait, a count of the
// engine's receipts, the menu bar's entries found by command and the dialogs
// a command opens.
class ConsoleTest : public windowtest::WindowTest {
protected:
    ConsoleTest() { engine_expect_ms_ = 10000; }

    void Start(const std::string& scenario) {
        WindowTest::Start(scenario);
        for (const auto& t : boxes_.Texts())
            ADD_FAILURE() << "box: " << t;
    }

    int Count(const std::string& text) const {
        const std::string r = Record(), k = "recv " + text + "\n";
        int n = 0;
        for (auto p = r.find(k); p != std::string::npos; p = r.find(k, p + 1))
            ++n;
        return n;
    }

    // The menu bar's menu of that title, made ready as the operator opening
    // it makes it ready.
    QMenu* OpenMenu(const char* title) {
        QMenu* menu = BarMenu(title);
        if (!menu) ADD_FAILURE() << "no menu " << title;
        return menu;
    }
    // The open Process Completion Summaries: windows without owner.
    static std::vector<QDialog*> Summaries() {
        std::vector<QDialog*> out;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* d = qobject_cast<QDialog*>(w);
                d && d->objectName() == "Process Completion Summary" && d->isVisible())
                out.push_back(d);
        return out;
    }
    using WindowTest::Entry;
    // The entry of a command in an open menu.
    QAction* Entry(QMenu* menu, int id) {
        if (menu)
            for (QAction* a : menu->actions())
                if (a->data().toInt() == id) return a;
        ADD_FAILURE() << "no entry " << id;
        return nullptr;
    }
};

TEST_F(ConsoleTest, StartShowsTheQueuesAndTheSuspendedEngine) {
    Start("");
    ASSERT_TRUE(Ready());
    EXPECT_EQ(window_->StatusPart(1).toStdString(), "Engine Suspended");
    auto& lines = window_->Lines();
    EXPECT_GE(lines.HeaderLastLine(0), 0);
    EXPECT_GE(lines.HeaderLastLine(1), 0);
    EXPECT_GE(JobLine(7), lines.HeaderLastLine(1));
    // Without display settings: 986 pixels wide, headers expanded, jobs
    // compact.
    EXPECT_EQ(window_->width(), 986);
    EXPECT_GE(lines.FindLine(0, kHeaderBand), 0);
    EXPECT_GE(lines.FindLine(7, kJobCompact), 0);
    EXPECT_TRUE(Pump([&] { return Recorded("3;32;1;0;;"); }));
    EXPECT_EQ(Count("3;7;1;0;;"), 0);
}

// A queue file with a short line and an older line (no include-subdirectories
// flag) starts the console: each is read and shows as a queue.
TEST_F(ConsoleTest, StartsOnAShortAndAnOlderQueueLine) {
    consoletest::WriteFile(home_.home + "/Queues.cfg",
                           consoletest::QueueLine("Proof", "hot/proof", 0) + "\n" +
                               consoletest::QueueLine("Plate", "hot/plate", 2, true) + "\n" +
                               "Short::1::hot/short::x\nOld::hot/old::1:: ::-3::4::1\n");
    Start("");
    ASSERT_TRUE(Ready());
    const sgui::QueueBook& book = window_->Book();
    ASSERT_EQ(book.QueueCount(), 4);
    EXPECT_EQ(book.targets[2].name, "Short");
    EXPECT_EQ(book.targets[2].hot_dir, "hot/short");
    EXPECT_EQ(book.apps[std::size_t(book.targets[2].application)].path, "Application Unknown");
    EXPECT_EQ(book.targets[3].name, "Old");
    EXPECT_EQ(book.targets[3].hot_dir, "hot/old");
    EXPECT_EQ(book.targets[3].include_subdirs, 0);
    EXPECT_EQ(book.targets[3].application, 1);
    for (int queue : {2, 3})
        EXPECT_GE(window_->Lines().HeaderLastLine(queue), 0) << queue;
}

// The main window with its queues and a job, saved where
// CONTROLLER_SCREENSHOTS says (the screenshot run under a virtual X server),
// else into the test's home.
TEST_F(ConsoleTest, ScreenshotOfTheMainWindow) {
    Start("");
    ASSERT_TRUE(Ready());
    const std::string folder = ShotFolder();
    QApplication::processEvents();
    const std::string file = folder + "/controller.png";
    const QPixmap shot = window_->grab();
    ASSERT_FALSE(shot.isNull());
    ASSERT_TRUE(shot.save(QString::fromStdString(file), "PNG"));
    EXPECT_GT(std::filesystem::file_size(file), 1000u);
}

// Display Thumbnail on a job of a queue without thumbnails paints nothing
// where the picture would be (saved as controller_no_thumbnail.png).
TEST_F(ConsoleTest, ScreenshotOfDisplayThumbnailWithoutOne) {
    Start("");
    ASSERT_TRUE(Ready());
    window_->SelectLines({JobLine(7)});
    window_->Command(kCmdThumbnail);
    const int first = window_->Lines().FindLine(7, kJobFirst);
    ASSERT_GE(first, 0) << "the job shows its thumbnail lines";
    const std::string folder = ShotFolder();
    QApplication::processEvents();
    const QImage shot = window_->grab().toImage();
    ASSERT_FALSE(shot.isNull());
    const std::string file = folder + "/controller_no_thumbnail.png";
    ASSERT_TRUE(shot.save(QString::fromStdString(file), "PNG"));

    // Where the picture would be, the job's lines stay as the line's own
    // background leaves them: no text, no box.
    for (int at = first; at < first + 5; ++at) {
        QImage line(400, 17, QImage::Format_RGB32);
        line.fill(Qt::white);
        QPainter painter(&line);
        window_->PaintLine(painter, QRect(0, 0, 400, 17), at, false);
        painter.end();
        const QColor ground = line.pixelColor(20, 0);
        int other = 0;
        for (int y = 0; y < line.height(); ++y)
            for (int x = 20; x < 105; ++x)
                other += line.pixelColor(x, y) != ground;
        EXPECT_EQ(other, 0) << "line " << at - first;
    }
}

TEST_F(ConsoleTest, ResumeIsSentOnceAfterTheWorld) {
    opt_.start.resume = true;
    Start("");
    ASSERT_TRUE(Ready());
    ASSERT_TRUE(Pump([&] { return Recorded("3;7;1;0;;"); }));
    EXPECT_TRUE(Pump([&] { return window_->EngineActive(); }));
    EXPECT_EQ(Count("3;7;1;0;;"), 1);
    EXPECT_EQ(window_->StatusPart(1).toStdString(), "Engine Active");
}

TEST_F(ConsoleTest, LogInSuspendsFirstAndReportsTheUser) {
    consoletest::WriteFile(home_.home + "/Preferences.cfg", "REQUIRE_LOGIN TRUE\n");
    opt_.ask_login = [] { return std::string("alice"); };
    Start("");
    ASSERT_TRUE(Ready());
    ASSERT_TRUE(Pump([&] { return Recorded("0;201;1;0;alice;"); }));
    const std::string r = Record();
    EXPECT_LT(r.find("recv 3;6;1;0;;"), r.find("recv 0;201;1;0;alice;"));
    EXPECT_EQ(window_->windowTitle().toStdString(), sgui::Identity().caption + " [alice]");
}

TEST_F(ConsoleTest, DoubleClickSuspendsThenResumes) {
    Start("");
    ASSERT_TRUE(Ready());
    window_->DoubleClickLine(JobLine(7));
    ASSERT_TRUE(Pump(
        [&] { return window_->Book().FindJobRecord(7)->state == sgui::JOB_PERMANENTLY_HELD; }));
    window_->DoubleClickLine(JobLine(7));
    EXPECT_TRUE(Pump([&] { return Recorded("3;17;1;7;;"); }));
    EXPECT_TRUE(Recorded("3;30;1;7;;"));
}

TEST_F(ConsoleTest, CommandsOnTheSelection) {
    Start("");
    ASSERT_TRUE(Ready());
    window_->SelectLines({JobLine(7)});
    // Both the main and the context menu's Compact Job follow the job.
    window_->RefreshMenus();
    ASSERT_EQ(window_->Actions(kCmdCompactJob).size(), 2u);
    for (QAction* a : window_->Actions(kCmdCompactJob)) {
        EXPECT_TRUE(a->isChecked());
        EXPECT_TRUE(a->isEnabled());
    }
    window_->Command(kCmdCompactJob);
    window_->SelectLines({JobLine(7)});
    window_->RefreshMenus();
    for (QAction* a : window_->Actions(kCmdCompactJob))
        EXPECT_FALSE(a->isChecked());
    window_->Command(kCmdCompactJob);
    window_->SelectLines({JobLine(7)});
    ui_.numbers = {10000};
    ui_.answers = {kAnswerOkNumber};
    window_->Command(kCmdChangeCopies);
    EXPECT_TRUE(Pump([&] { return Recorded("3;18;1;655360007;;"); }));

    // Two files dropped with Ctrl held on queue 1's header.
    window_->DropFilesOnLine(window_->Lines().HeaderLastLine(1), {"/x/a.tif", "/x/b.tif"}, true);
    EXPECT_TRUE(Pump([&] { return Recorded("3;64;1;1;/x/b.tif::COPY;"); }));
    EXPECT_TRUE(Recorded("3;64;1;1;/x/a.tif::COPY;"));
    // A drop below the last line (no line there, nor below it) is ignored,
    // headers shown expanded or not; the next drop is the first sent after.
    window_->Lines().default_header = 1;
    window_->DropFilesOnLine(-1, {"/x/c.tif"}, false);
    window_->DropFilesOnLine(window_->Lines().HeaderLastLine(1), {"/x/d.tif"}, false);
    EXPECT_TRUE(Pump([&] { return Recorded("3;64;1;1;/x/d.tif::MOVE;"); }));
    EXPECT_EQ(Record().find("/x/c.tif"), std::string::npos);

    // A queue header's Delete does nothing; the job's asks and sends.
    window_->SelectLines({JobLine(7)});
    ui_.answers = {kAnswerYes};
    window_->Command(kCmdDeleteJob);
    EXPECT_TRUE(Pump([&] { return !window_->Book().FindJobRecord(7); }));
    EXPECT_TRUE(Recorded("3;10;1;7;;"));
    EXPECT_EQ(JobLine(7), -1);
}

// Display Job Error selects the first log line that begins with the job's
// error time and shows the error; a job without an error time selects none.
TEST_F(ConsoleTest, JobErrorSelectsItsLogLine) {
    const uint64_t when = 134100000000000000ull; // a file time in 2025
    auto failed = [](int id, uint64_t t) {
        std::string line = EntryLine(id, 1, "job" + std::to_string(id) + ".tif", 5);
        // Fields 30 and 31: the error time's low and high words.
        const auto cut = line.rfind("::0::0");
        line = line.substr(0, cut) + "::" + std::to_string(uint32_t(t)) +
               "::" + std::to_string(uint32_t(t >> 32));
        return line;
    };
    consoletest::WriteFile(home_.home + "/queue/engine.q", EntryLine(7, 1, "job7.tif", 0) + "\r\n" +
                                                               failed(8, when) + "\r\n" +
                                                               failed(9, 0) + "\r\nEND OF QUEUE");
    const std::string text = sgui::FormatFileTime(when);
    ASSERT_FALSE(text.empty());
    consoletest::WriteFile(sgui::TodaysEngineLogPath(home_.home),
                           "Mon 01 Jan 2024 00:00:00 earlier\r\n" + text + " job 8 failed\r\n" +
                               text + " again\r\n");
    Start("");
    ASSERT_TRUE(Ready());
    ASSERT_TRUE(Pump([&] { return window_->Book().FindJobRecord(9) != nullptr; }));

    window_->SelectLines({JobLine(9)});
    window_->Command(kCmdJobError);
    ASSERT_EQ(ui_.boxes.size(), 1u);
    EXPECT_EQ(ui_.boxes[0], "Job 9, file \"job9.tif\", terminated with the error:\r\n\r\n"
                            "Status of job9.tif\r\n");
    EXPECT_EQ(window_->LogList()->currentRow(), -1);

    window_->SelectLines({JobLine(8)});
    window_->Command(kCmdJobError);
    ASSERT_EQ(ui_.boxes.size(), 2u);
    EXPECT_EQ(ui_.boxes[1], "Job 8, file \"job8.tif\", terminated at " + text +
                                " with the error:\r\n\r\nStatus of job8.tif\r\n");
    EXPECT_EQ(window_->LogList()->currentRow(), 1);
}

// Options starts the editor of the home's System folder; the console ends
// it when its window goes.
TEST_F(ConsoleTest, TheStartedEditorEndsWithTheWindow) {
    const std::string editor = home_.home + "/System/Editor";
    consoletest::WriteFile(editor, "#!/bin/sh\nexec sleep 30\n");
    fs::permissions(editor, fs::perms::owner_all);
    opt_.editor_close_ms = 50;
    Start("");
    ASSERT_TRUE(Ready());
    window_->Command(kCmdOptions);
    auto started = window_->EditorProcess();
    ASSERT_TRUE(started);
    EXPECT_TRUE(started->running());
    // An open summary is destroyed with the window, before the editor is
    // ended.
    window_->Book().FindJobRecord(7)->state = sgui::JOB_COMPLETED_OK;
    window_->DoubleClickLine(JobLine(7));
    ASSERT_EQ(Summaries().size(), 1u);
    QPointer<QDialog> summary = Summaries()[0];
    int editor_at_close = -1;
    QObject::connect(summary, &QObject::destroyed,
                     [&] { editor_at_close = started->running() ? 1 : 0; });
    window_->DestroyWindow();
    ASSERT_TRUE(Pump([&] { return window_->Destroyed(); }));
    EXPECT_TRUE(summary.isNull());
    EXPECT_EQ(editor_at_close, 1);
    EXPECT_FALSE(started->running());
    EXPECT_EQ(window_->EditorProcess(), nullptr);
}

// The nice value of process `pid` (its main thread), 100 when unreadable.
int NiceOfProcess(int pid) {
    const std::string stat = consoletest::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return 100;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    // Fields 3 to 18, then the nice value (field 19).
    for (int i = 3; i <= 18; ++i)
        fields >> field;
    int nice = 100;
    fields >> nice;
    return nice;
}

// The console runs raised (the high priority class); the engine and the
// editor it starts run at normal priority from their start.
TEST_F(ConsoleTest, TheEngineAndTheEditorStartAtNormalPriority) {
    const auto self = static_cast<id_t>(::gettid());
    errno = 0;
    const int before = getpriority(PRIO_PROCESS, self);
    ASSERT_EQ(errno, 0);
    if (setpriority(PRIO_PROCESS, self, -10) != 0)
        GTEST_SKIP() << "raising the priority is not permitted here";
    struct Restore {
        id_t self;
        int nice;
        ~Restore() { setpriority(PRIO_PROCESS, self, nice); }
    } restore{self, before};

    const std::string editor = home_.home + "/System/Editor";
    const std::string seen = home_.home + "/editor-nice";
    consoletest::WriteFile(editor, "#!/bin/sh\ncut -d' ' -f19 /proc/self/stat > \"" + seen +
                                       ".part\"\nmv \"" + seen + ".part\" \"" + seen +
                                       "\"\nexec sleep 30\n");
    fs::permissions(editor, fs::perms::owner_all);
    opt_.editor_close_ms = 50;
    Start("");
    ASSERT_TRUE(Ready());
    ASSERT_TRUE(window_->EngineProcess());
    EXPECT_EQ(NiceOfProcess(window_->EngineProcess()->pid()), 0);
    window_->Command(kCmdOptions);
    ASSERT_TRUE(window_->EditorProcess());
    ASSERT_TRUE(Pump([&] { return fs::exists(seen); }));
    EXPECT_EQ(consoletest::ReadFile(seen), "0\n");
    window_->DestroyWindow();
    ASSERT_TRUE(Pump([&] { return window_->Destroyed(); }));
}

TEST_F(ConsoleTest, QuitWithoutActiveJobsEndsTheEngine) {
    Start("");
    ASSERT_TRUE(Ready());
    window_->Command(kCmdQuit);
    ASSERT_TRUE(Pump([&] { return window_->Destroyed(); }));
    const std::string r = Record();
    std::size_t at = 0;
    for (const char* step : {"3;6;1;0;;", "3;5;1;-2;;", "3;205;1;0;;", "3;5;1;-4;;"}) {
        at = r.find(std::string("recv ") + step + "\n", at);
        EXPECT_NE(at, std::string::npos) << step;
    }
    EXPECT_FALSE(fs::exists("Quit.log"));
    EXPECT_TRUE(Pump([&] { return !window_->EngineProcess()->running(); }));
    EXPECT_FALSE(window_->Quit().ended_engine());
}

TEST_F(ConsoleTest, AnEngineThatIgnoresTheQuitIsEndedAtTheBound) {
    opt_.die_ticks = 5;
    Start("nodie\n");
    ASSERT_TRUE(Ready());
    window_->Command(kCmdQuit);
    ASSERT_TRUE(Pump([&] { return window_->Destroyed(); }));
    EXPECT_TRUE(window_->Quit().ended_engine());
    EXPECT_FALSE(window_->EngineProcess()->running());
}

TEST_F(ConsoleTest, ABrokenPipeClosesTheConsole) {
    Start("sleep 200\ndrop\n");
    ASSERT_TRUE(Ready());
    ASSERT_TRUE(Pump([&] { return window_->Destroyed(); }));
    EXPECT_TRUE(boxes_.Saw("The engine has died. Closing the Viewer"));
}

TEST_F(ConsoleTest, TheGuiLauncherTakesOver) {
    fs::create_directories(home_.home + "/System");
    fs::copy_file(bin_ + "/guilauncher", home_.home + "/System/guilauncher");
    const std::string rec = home_.home + "/launched";
    setenv("PLATE_SIM_GUILAUNCHER_RECORD", rec.c_str(), 1);
    setenv("OstrelHOME", home_.home.c_str(), 1);
    Start("sleep 200\nsend 0;182;2;7;;\n");
    ASSERT_TRUE(Ready());
    ASSERT_TRUE(Pump([&] { return window_->Destroyed(); }));
    ASSERT_TRUE(Pump([&] { return fs::exists(rec); }));
    const std::string text = consoletest::ReadFile(rec);
    EXPECT_NE(text.find("arg ProcessID=" + std::to_string(plat::current_process_id()) + "\n"),
              std::string::npos);
    EXPECT_NE(text.find("cwd " + home_.home + "/System\n"), std::string::npos);
    unsetenv("OstrelHOME");
    unsetenv("PLATE_SIM_GUILAUNCHER_RECORD");
}

// The launcher's folder comes from OstrelHOME only: without it the launcher
// under the spool home is not started, and the console ends all the same.
TEST_F(ConsoleTest, WithoutOstrelHomeTheLauncherIsNotFound) {
    fs::create_directories(home_.home + "/System");
    fs::copy_file(bin_ + "/guilauncher", home_.home + "/System/guilauncher");
    const std::string rec = home_.home + "/launched";
    setenv("PLATE_SIM_GUILAUNCHER_RECORD", rec.c_str(), 1);
    unsetenv("OstrelHOME");
    Start("sleep 200\nsend 0;182;2;7;;\n");
    ASSERT_TRUE(Ready());
    ASSERT_TRUE(Pump([&] { return window_->Destroyed(); }));
    plat::sleep_ms(300);
    EXPECT_FALSE(fs::exists(rec));
    unsetenv("PLATE_SIM_GUILAUNCHER_RECORD");
}

TEST_F(ConsoleTest, PlateSearchMovesFilesToTheHeadOfTheQueue) {
    const std::string table = home_.home + "/table";
    const std::string src = home_.home + "/plates";
    consoletest::WriteFile(src + "/p1.tif", "1");
    consoletest::WriteFile(src + "/p2.tif", "2");
    consoletest::WriteFile(table, "1200-0000-0001 -fl " + src + "/p1.tif -fl " + src +
                                      "/p2.tif -q Plate\n1200-0000-0002 -q Nope\n");
    setenv("PLATE_SIM_PLATESEARCH_TABLE", table.c_str(), 1);
    consoletest::WriteFile(home_.home + "/Preferences.cfg",
                           "PLATE_SEARCH_APP " + bin_ + "/platesearch\n");
    Start("");
    ASSERT_TRUE(Ready());
    EXPECT_FALSE(window_->ProcessIdentifier("1200-0000-0002"));
    EXPECT_TRUE(boxes_.Saw("Can't find queue \"Nope\""));
    EXPECT_TRUE(window_->ProcessIdentifier("1200-0000-0001"));
    ASSERT_TRUE(Pump([&] { return Count("3;11;1;458760;;") + Count("3;11;1;458761;;") == 2; }));
    const std::string r = Record();
    EXPECT_LT(r.find("recv 3;64;1;1;" + src + "/p1.tif::MOVE;"),
              r.find("recv 3;64;1;1;" + src + "/p2.tif::MOVE;"));
    unsetenv("PLATE_SIM_PLATESEARCH_TABLE");
}

TEST_F(ConsoleTest, RequeueFromTheDoneFolder) {
    Start("");
    ASSERT_TRUE(Ready());
    auto& plate = window_->Book().targets[1];
    plate.after_completion = -2;
    plate.done_dir = home_.home + "/done";
    consoletest::WriteFile(home_.home + "/done/xABCx.tif", "1");
    consoletest::WriteFile(home_.home + "/done/other.tif", "2");
    window_->SelectLines({window_->Lines().HeaderLastLine(1)});

    std::vector<std::string> shown;
    bool cancel_after_enable = true;
    auto click = [](QDialog* d, const char* name) {
        d->findChild<QPushButton*>(name)->click();
        QCoreApplication::processEvents();
    };
    // The operator, once the dialog is up.
    {
        windowtest::DialogWatch<QDialog> requeue(
            [&](QDialog* d) {
                auto* filter = d->findChild<QLineEdit*>("filter");
                auto* jobs = d->findChild<QListWidget*>("jobs");
                // The locked mode's text commands.
                filter->setText("enable");
                click(d, "requeue");
                cancel_after_enable = d->findChild<QPushButton*>("cancel")->isEnabled();
                filter->setText("disable");
                click(d, "requeue");
                // A filter in another case lists the matching file only.
                filter->setText("abc");
                for (int i = 0; i < jobs->count(); ++i)
                    shown.push_back(jobs->item(i)->text().toStdString());
                jobs->selectAll();
                click(d, "requeue");
            },
            [](QDialog* d) { return d->findChild<QLineEdit*>("filter") != nullptr; });
        window_->Command(kCmdRequeueDone);
    }
    EXPECT_FALSE(cancel_after_enable);
    EXPECT_EQ(shown, (std::vector<std::string>{home_.home + "/done/xABCx.tif"}));
    EXPECT_TRUE(
        Pump([&] { return Recorded("3;64;1;1;" + home_.home + "/done/xABCx.tif::MOVE;"); }));
}

TEST_F(ConsoleTest, ACompletedJobShowsItsSummary) {
    Start("");
    ASSERT_TRUE(Ready());
    window_->Book().FindJobRecord(7)->state = sgui::JOB_COMPLETED_OK;
    window_->DoubleClickLine(JobLine(7));
    ASSERT_EQ(Summaries().size(), 1u);
    QDialog* summary = Summaries()[0];
    // A summary has no owner.
    EXPECT_EQ(summary->parentWidget(), nullptr);
    // Queue 1 runs two processes in series; neither reported.
    EXPECT_EQ(summary->findChild<QLabel*>("completion0")->text().toStdString(),
              "[no information is currently held on this process]");
    EXPECT_TRUE(summary->findChild<QLabel*>("icon0")->pixmap().isNull());
    summary->close();

    // The first process completed, the second died: each shows its icon.
    sgui::QEntry* j = window_->Book().FindJobRecord(7);
    j->processes[0].state = 4;
    j->processes[1].state = 3;
    window_->SelectLines({JobLine(7)});
    window_->Command(kCmdSummary);
    ASSERT_EQ(Summaries().size(), 1u);
    summary = Summaries()[0];
    EXPECT_EQ(summary->findChild<QLabel*>("completion0")->text().toStdString(),
              "The job was completed successfully.");
    const QImage done = summary->findChild<QLabel*>("icon0")->pixmap().toImage();
    const QImage died = summary->findChild<QLabel*>("icon1")->pixmap().toImage();
    EXPECT_FALSE(done.isNull());
    EXPECT_FALSE(died.isNull());
    EXPECT_NE(done, died);
    summary->close();
}

TEST_F(ConsoleTest, ACyanSeparationNamesTheJobInCyan) {
    consoletest::WriteFile(home_.home + "/Preferences.cfg", "SPOOLER_JOBNAME_SEPIDMASK 0>_1.tif\n");
    consoletest::WriteFile(home_.home + "/queue/engine.q",
                           EntryLine(7, 1, "job7_c.tif", 0) + "\r\nEND OF QUEUE");
    Start("");
    ASSERT_TRUE(Ready());
    QImage image(900, 17, QImage::Format_RGB32);
    QPainter p(&image);
    p.setFont(QFont("DejaVu Sans", 11, QFont::Bold));
    window_->PaintLine(p, image.rect(), JobLine(7), false);
    p.end();
    auto cyan = [](const QImage& image) {
        int n = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (image.pixel(x, y) == qRgb(0, 255, 255)) ++n;
        return n;
    };
    EXPECT_GT(cyan(image), 0);
    // The mask is read once, when the window starts: a changed file counts
    // from the next start, not for every line painted.
    consoletest::WriteFile(home_.home + "/Preferences.cfg", "SPOOLER_JOBNAME_SEPIDMASK 0>_2.tif\n");
    QImage again(900, 17, QImage::Format_RGB32);
    QPainter p2(&again);
    p2.setFont(QFont("DejaVu Sans", 11, QFont::Bold));
    window_->PaintLine(p2, again.rect(), JobLine(7), false);
    p2.end();
    EXPECT_GT(cyan(again), 0);
}

// An engine time as the entry line's fields 31 and 32 carry it, and as the
// engine's error line stamps it ("%4d%2d%2d-%2d%2d%2d", local time).
struct EngineTime {
    uint64_t file_time;
    std::string stamp;
};
EngineTime AnEngineTime() {
    const std::time_t t = 1781532900; // a day in 2026
    std::tm local{};
    localtime_r(&t, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    return {(uint64_t(t) + 11644473600ull) * 10000000ull, stamp};
}

std::string WithErrorTime(std::string line, uint64_t t) {
    const auto cut = line.rfind("::0::0");
    return line.substr(0, cut) + "::" + std::to_string(uint32_t(t)) +
           "::" + std::to_string(uint32_t(t >> 32));
}

// Display Job Error is offered for jobs that died or completed in error and
// shows the job's status text for those that completed in error; a running
// job whose process reported an error is not offered it, a died job shows
// nothing.
TEST_F(ConsoleTest, DisplayJobErrorIsForJobsCompletedInError) {
    const EngineTime when = AnEngineTime();
    WriteEngineQueue({EntryLine(7, 1, "job7.tif", 2),
                      WithErrorTime(EntryLine(8, 1, "job8.tif", 5), when.file_time),
                      EntryLine(9, 1, "job9.tif", 3)});
    Start("expect 3;32\nsend 0;40;2;0;1:0:7:" + when.stamp +
          ": Plate punch jammed: imager stopped;\n");
    ASSERT_TRUE(Ready(9));
    ASSERT_TRUE(Pump([&] {
        const sgui::QEntry* j = window_->Book().FindJobRecord(7);
        return j && j->processes[0].state == 5;
    }));
    struct Case {
        int32_t job;
        bool offered;
        std::string box; // "" for none
    } cases[] = {
        {7, false, ""},
        {8, true,
         "Job 8, file \"job8.tif\", terminated at " + sgui::FormatFileTime(when.file_time) +
             " with the error:\r\n\r\nStatus of job8.tif\r\n"},
        {9, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.job);
        ui_.boxes.clear();
        window_->SelectLines({JobLine(c.job)});
        QAction* entry = Entry(OpenMenu("&Job"), kCmdJobError);
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->isEnabled(), c.offered);
        if (!c.offered) continue;
        entry->trigger();
        if (c.box.empty()) {
            EXPECT_TRUE(ui_.boxes.empty());
        } else {
            ASSERT_EQ(ui_.boxes.size(), 1u);
            EXPECT_EQ(ui_.boxes[0], c.box);
        }
    }
}

// The box of Display Job Error as the operator sees it, saved as
// controller_job_error.png.
TEST_F(ConsoleTest, ScreenshotOfDisplayJobError) {
    const EngineTime when = AnEngineTime();
    WriteEngineQueue({WithErrorTime(EntryLine(7, 1, "job7.tif", 5), when.file_time)});
    opt_.command_ui = nullptr;
    std::string shown;
    const std::string file = ShotFolder() + "/controller_job_error.png";
    boxes_.OnBox([&](const std::string& text) {
        if (text.rfind("Job 7", 0) != 0) return;
        QMessageBox box(QMessageBox::Warning, QString::fromStdString(sgui::Identity().caption),
                        QString::fromStdString(text), QMessageBox::Ok);
        box.show();
        QApplication::processEvents();
        box.grab().save(QString::fromStdString(file), "PNG");
        shown = text;
    });
    Start("");
    ASSERT_TRUE(Ready());
    window_->SelectLines({JobLine(7)});
    Entry(OpenMenu("&Job"), kCmdJobError)->trigger();
    EXPECT_NE(shown.find("Status of job7.tif"), std::string::npos) << shown;
    EXPECT_GT(std::filesystem::file_size(file), 1000u);
}

// An error report for a job of a queue that alerts on errors ("Plate") pops
// up the error box, built on the windows' thread; the window takes input
// again once it is closed.
TEST_F(ConsoleTest, AnAlertQueuesErrorPopsUp) {
    Start("expect 3;32\nsend 1;1234;7;0;1:0:1:0:Plate punch jammed;imager stopped\n");
    ASSERT_TRUE(Ready());
    ASSERT_TRUE(Pump([&] { return boxes_.Saw("Error 1234 received from queue"); }));
    EXPECT_TRUE(boxes_.Saw("Error 1234 received from queue\r\n\"Plate\",\r\n\r\n"));
    EXPECT_TRUE(boxes_.Saw("On file \"job7.tif\" (job 7):\r\n\r\nPlate punch jammed\r\n\r\n"
                           "imager stopped"));
    EXPECT_EQ(boxes_.ThreadOf("Error 1234"), std::this_thread::get_id());
    EXPECT_TRUE(Pump([&] { return window_->isEnabled(); }));
    EXPECT_EQ(window_->Book().FindJobRecord(7)->processes[0].state, 5);
}

// After the log-in the status bar shows what the engine reports: the
// stand-in resumes when a user logs in; without one it stays suspended.
TEST_F(ConsoleTest, LogInThenTheEnginesState) {
    struct Case {
        std::string user;
        std::string status;
        bool active;
    } cases[] = {{"alice", "Engine Active", true}, {"", "Engine Suspended", false}};
    for (const auto& k : cases) {
        consoletest::WriteFile(home_.home + "/Preferences.cfg", "REQUIRE_LOGIN TRUE\n");
        opt_.ask_login = [k] { return k.user; };
        Start("");
        ASSERT_TRUE(Ready()) << k.user;
        if (k.active) {
            ASSERT_TRUE(Pump([&] { return window_->EngineActive(); })) << k.user;
        }
        // Give a wrong answer time to arrive.
        Pump([] { return false; }, 300);
        EXPECT_EQ(window_->EngineActive(), k.active) << k.user;
        EXPECT_EQ(window_->StatusPart(1).toStdString(), k.status) << k.user;
        TearDown();
        window_.reset();
        started_ = false;
    }
}

// The engine is killed: the operator is told while the status bar still
// shows the engine as it was, and the console closes.
TEST_F(ConsoleTest, AKilledEngineIsToldBeforeAnythingElseChanges) {
    opt_.start.resume = true;
    Start("");
    ASSERT_TRUE(Ready());
    ASSERT_TRUE(Pump([&] { return window_->EngineActive(); }));
    std::string status_with_box;
    bool ready_with_box = true;
    boxes_.OnBox([&](const std::string& text) {
        if (text == "The engine has died. Closing the Viewer") {
            status_with_box = window_->StatusPart(1).toStdString();
            ready_with_box = window_->EngineReady();
        }
    });
    ASSERT_TRUE(window_->EngineProcess()->terminate(9));
    ASSERT_TRUE(Pump([&] { return window_->Destroyed(); }));
    EXPECT_TRUE(boxes_.Saw("The engine has died. Closing the Viewer"));
    EXPECT_EQ(status_with_box, "Engine Active");
    EXPECT_FALSE(ready_with_box);
}

// Without an engine program the console tells so once and starts its
// window; each message that then finds no engine is tried again and again
// and ends in "Comms send message timeout" (a few tries here, 102 in use).
TEST_F(ConsoleTest, WithoutAnEngineProgramSendsEndInTheTimeout) {
    // Without a profile the engine has no short name.
    sgui::Identity().engine_name.clear();
    opt_.program_dir = platetest::MakeTempFolder("noengine");
    opt_.comms.send_tries = 3;
    consoletest::WriteFile(home_.home + "/Preferences.cfg", "REQUIRE_LOGIN TRUE\n");
    opt_.ask_login = [] { return std::string("alice"); };
    window_ = std::make_unique<sguiapp_ui::ConsoleWindow>(opt_);
    ASSERT_TRUE(window_->Start());
    const auto texts = boxes_.Texts();
    ASSERT_GE(texts.size(), 2u);
    EXPECT_NE(texts[0].find("Could not find the engine program file."), std::string::npos);
    EXPECT_NE(texts[0].find(home_.home + "/System/Engine.exe"), std::string::npos);
    EXPECT_EQ(
        boxes_.FlagsOf("Could not find the engine program file."),
        unsigned(plat::kMbOk | plat::kMbIconError | plat::kMbTaskModal | plat::kMbSetForeground));
    for (std::size_t i = 1; i < texts.size(); ++i)
        EXPECT_EQ(texts[i], "Comms send message timeout") << i;
    EXPECT_NE(home_.MoreLog().find("Tried 3 times to send the (pipe) message"), std::string::npos)
        << home_.MoreLog();
    EXPECT_EQ(window_->StatusPart(1).toStdString(), " Not Running");
    EXPECT_EQ(window_->User(), "alice");
    EXPECT_EQ(window_->EngineProcess(), nullptr);
}

// An engine program that may not be run: the box names the start's own
// error (5, access denied) in an information box, and the console comes up
// without an engine.
TEST_F(ConsoleTest, AnEngineProgramThatMayNotRunIsReportedWithItsError) {
    opt_.program_dir = platetest::MakeTempFolder("lockedengine");
    consoletest::WriteFile(opt_.program_dir + "/Engine", "#!/bin/sh\nexit 0\n");
    std::filesystem::permissions(opt_.program_dir + "/Engine", std::filesystem::perms(0644));
    opt_.comms.send_tries = 1;
    window_ = std::make_unique<sguiapp_ui::ConsoleWindow>(opt_);
    ASSERT_TRUE(window_->Start());
    const std::string start = "Found executable, but could not start engine process.";
    ASSERT_TRUE(boxes_.Saw(start));
    std::string text;
    for (const auto& t : boxes_.Texts())
        if (t.find(start) != std::string::npos) text = t;
    EXPECT_NE(text.find("\n\nCommand line:\n\"" + opt_.program_dir + "/Engine.exe\"\n\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\n\nError Code: 5"), std::string::npos) << text;
    EXPECT_EQ(boxes_.FlagsOf(start), unsigned(plat::kMbOk | plat::kMbIconInformation |
                                              plat::kMbTaskModal | plat::kMbSetForeground));
    EXPECT_EQ(window_->EngineProcess(), nullptr);
}

// The About box shows the versions built into the programs (the build's
// version): the console's own, the others' from the home's System folder
// (a program only beside the console is not found); only text its font can
// draw; its animation is a picture. Saved as controller_about_versions.png.
TEST_F(ConsoleTest, ScreenshotOfTheAboutBox) {
    std::filesystem::create_directories(home_.home + "/System");
    for (const char* program : {"Controller", "Engine", "Spreader"})
        std::filesystem::create_symlink(bin_ + "/" + program, home_.home + "/System/" + program);
    Start("");
    ASSERT_TRUE(Ready());
    std::map<std::string, std::string> texts;
    bool drawable = true, picture = false;
    const std::string file = ShotFolder() + "/controller_about_versions.png";
    windowtest::DialogWatch<QDialog> about([&](QDialog* d) {
        for (QLabel* l : d->findChildren<QLabel*>()) {
            texts[l->objectName().toStdString()] = l->text().toStdString();
            const QFontMetrics m(l->font());
            for (const char32_t c : l->text().toUcs4())
                if (c != '\n' && !m.inFontUcs4(uint(c))) drawable = false;
        }
        if (auto* a = d->findChild<QLabel*>("animation")) picture = !a->pixmap().isNull();
        QApplication::processEvents();
        d->grab().save(QString::fromStdString(file), "PNG");
        d->accept();
    });
    Entry(OpenMenu("&?"), kCmdAbout)->trigger();
    const std::string v = PLATE_SUITE_VERSION;
    EXPECT_EQ(texts["Controller"], "Module version: " + v);
    EXPECT_EQ(texts["Engine"], "Module version: " + v);
    EXPECT_EQ(texts["Editor"], "Module version: not found");
    EXPECT_EQ(texts["Spreader"], "Module version: " + v);
    EXPECT_TRUE(drawable);
    EXPECT_TRUE(picture);
    EXPECT_GT(std::filesystem::file_size(file), 1000u);

    // The engine logs the same version.
    const std::string log = consoletest::ReadFile(sgui::EngineLogPath());
    EXPECT_NE(log.find("Engine version " + v), std::string::npos) << log;
    // The status bar's engine picture is a picture too.
    for (int part = 0; part < 5; ++part)
        for (const char32_t c : window_->StatusPart(part).toUcs4())
            EXPECT_TRUE(QFontMetrics(QApplication::font()).inFontUcs4(uint(c))) << part;
}

// Browse For New Job opens in the queue's input folder, then where the last
// file was taken from, and sends whatever file is chosen: the engine judges
// it, also one that cannot even be opened.
TEST_F(ConsoleTest, BrowseForNewJobQueuesWhatTheApplicationJudges) {
    const std::string folder = platetest::MakeTempFolder("newjobs");
    // A PageBuffer page, a JPEG the image library cannot read, a text, an
    // empty file, a socket (no one may open it, not even the superuser) and
    // a 1-bit TIFF made by an outside tool: the queue's application judges
    // each, the console sends them all.
    consoletest::WriteFile(folder + "/page.pgb",
                           std::string("PGBF\x01\x00\x02\x00", 8) + std::string(64, '\xAA'));
    consoletest::WriteFile(folder + "/cut.jpg", std::string("\xFF\xD8\xFF\xE0\x00\x10JF", 8));
    consoletest::WriteFile(folder + "/fake.tif", "this is text, not an image\n");
    const std::string tiff = folder + "/page.tif";
    ASSERT_EQ(std::system(("convert -size 64x48 xc:white -fill black -draw 'rectangle 4,4 30,30' "
                           "-monochrome -compress Group4 '" +
                           tiff + "'")
                              .c_str()),
              0);
    Start("");
    ASSERT_TRUE(Ready());
    consoletest::WriteFile(folder + "/empty.tif", "");
    const std::string socket_file = folder + "/held.tif";
    const int held = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(held, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socket_file.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socket_file.c_str(), socket_file.size() + 1);
    ASSERT_EQ(::bind(held, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    struct Case {
        std::string file;
        std::string opens_in;
    } cases[] = {
        {folder + "/page.pgb", home_.home + "/hot/plate"},
        {folder + "/cut.jpg", folder},
        {folder + "/fake.tif", folder},
        {folder + "/empty.tif", folder},
        {socket_file, folder},
        {tiff, folder},
    };
    for (const auto& k : cases) {
        std::string opened_in;
        window_->SelectLines({window_->Lines().HeaderLastLine(1)});
        ui_.boxes.clear();
        {
            windowtest::DialogWatch<QFileDialog> browse([&](QFileDialog* d) {
                opened_in = d->directory().absolutePath().toStdString();
                // Typed into the name box as the operator does: selecting
                // sets no text once the box has the focus.
                auto* name = d->findChild<QLineEdit*>("fileNameEdit");
                ASSERT_NE(name, nullptr);
                name->setText(QString::fromStdString(k.file));
                static_cast<QDialog*>(d)->accept();
            });
            Entry(OpenMenu("&Queue"), kCmdBrowseNewJob)->trigger();
        }
        EXPECT_EQ(opened_in, k.opens_in) << k.file;
        EXPECT_TRUE(Pump([&] { return Recorded("3;64;1;1;" + k.file + ";"); })) << k.file;
        EXPECT_TRUE(ui_.boxes.empty()) << k.file;
    }
    ::close(held);
}

// Display Thumbnail on a job whose picture is a 1-bit TIFF made by an outside
// tool shows the picture, compressed (the codecs get the console's
// allocator) or not.
TEST_F(ConsoleTest, DisplayThumbnailOfAOneBitTiff) {
    const std::string thumbs = home_.home + "/thumbs";
    std::filesystem::create_directories(thumbs);
    for (const char* compress : {"Group4", "LZW", "None"}) {
        const std::string file = thumbs + "/job7.tif";
        ASSERT_EQ(std::system(("convert -size 640x480 xc:white -fill black -draw 'rectangle "
                               "40,40 300,300' -monochrome -depth 1 -compress " +
                               std::string(compress) + " '" + file + "'")
                                  .c_str()),
                  0);
        Start("");
        ASSERT_TRUE(Ready());
        window_->Book().targets[1].thumbnail_dir = thumbs;
        window_->SelectLines({JobLine(7)});
        Entry(OpenMenu("&Job"), kCmdThumbnail)->trigger();
        EXPECT_TRUE(Pump([&] { return window_->ThumbnailState(7) == 3; }, 5000)) << compress;
        TearDown();
        window_.reset();
        started_ = false;
    }
}

} // namespace

namespace {

// The identifier dialog as the operator types into it: the groups it leaves
// are padded with zeros, a letter is dropped with the caret kept in its
// place, and Process hands on the whole identifier.
TEST(IdentifierDialog, PadsTheGroupsItLeavesAndKeepsTheCaret) {
    std::string searched;
    std::string first_after_tab, caret_text;
    int caret = -1;
    {
        windowtest::DialogWatch<QDialog> typing([&](QDialog* d) {
            d->activateWindow();
            QApplication::processEvents();
            auto* g1 = d->findChild<QLineEdit*>("group1");
            auto* g2 = d->findChild<QLineEdit*>("group2");
            auto* g3 = d->findChild<QLineEdit*>("group3");
            g1->setFocus();
            QTest::keyClicks(g1, "12");
            QTest::keyClick(g1, Qt::Key_Tab);
            first_after_tab = g1->text().toStdString();
            QTest::keyClicks(g2, "0a0b01");
            // The caret between two digits: a letter typed there is dropped
            // and the caret stays between them.
            g3->setFocus();
            QTest::keyClicks(g3, "15");
            g3->setCursorPosition(1);
            QTest::keyClicks(g3, "x");
            caret_text = g3->text().toStdString();
            caret = g3->cursorPosition();
            d->findChild<QPushButton*>("process")->click();
        });
        sguiapp_ui::RunIdentifierDialog(nullptr, [&](const std::string& id) {
            searched = id;
            return true;
        });
    }
    EXPECT_EQ(first_after_tab, "1200");
    EXPECT_EQ(caret_text, "15");
    EXPECT_EQ(caret, 1);
    EXPECT_EQ(searched, "1200-0001-1500");
}

// A cell's text that is too wide loses characters from its end and ends in
// three dots (not the one-character ellipsis), within the cell's width.
TEST(CellText, LongTextsEndInThreeDots) {
    const QFontMetrics m(QApplication::font());
    const QString name = "a_long_job_name_for_the_plate_of_the_day.tif";
    const int full = m.horizontalAdvance(name);
    struct Case {
        int width;
        bool cut;
    } cases[] = {{full + 10, false}, {full, false}, {full - 1, true}, {full / 2, true}, {0, true}};
    for (const auto& c : cases) {
        const QString shown = sguiapp_ui::CutToWidth(name, m, c.width);
        if (!c.cut) {
            EXPECT_EQ(shown, name) << c.width;
            continue;
        }
        EXPECT_TRUE(shown.endsWith("...")) << c.width << " " << shown.toStdString();
        EXPECT_FALSE(shown.contains(QChar(0x2026))) << c.width;
        const QString kept = shown.left(shown.size() - 3);
        EXPECT_TRUE(name.startsWith(kept)) << c.width;
        // As much as fits: one more character would not.
        if (!kept.isEmpty() || c.width > 0) {
            EXPECT_LE(m.horizontalAdvance(shown), std::max(c.width, m.horizontalAdvance("...")));
            EXPECT_GT(m.horizontalAdvance(name.left(kept.size() + 1) + "..."), c.width) << c.width;
        }
    }
}

} // namespace
