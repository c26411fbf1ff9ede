// The engine receiver's events and IPCMessage's send rules, without an
// engine: texts are handed to the receiver as the listen thread would.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "console_fixture.h"
#include "debug_capture.h"
#include "platform/pipe.h"
#include "plugincomms/PipeComms.h"
#include "plugincomms/PipeFrame.h"
#include "sgui/Comms.h"
#include "sgui/EventApply.h"
#include "sgui/StatusText.h"

using consoletest::EntryLine;

namespace {

sgui::CommsTimings Fast() {
    sgui::CommsTimings t;
    t.connect_wait_ms = 1;
    t.retry_sleep_ms = 1;
    t.window_poll_ms = 5;
    t.log_poll_ms = 20;
    t.open_fail_wait_ms = 1;
    return t;
}

class Receiver : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(home_.Load(book_));
        window_.SetConsumerReady(true);
    }

    // Hands a text to the receiver and collects the events it queued.
    std::vector<sgui::GuiEvent> Feed(const std::string& text) {
        std::vector<sgui::GuiEvent> events;
        std::atomic<bool> done{false};
        std::thread listen([&] {
            comms_.App_KxMessageHandler(text.c_str());
            done = true;
        });
        // Sent events block the receiver until they are drained.
        auto keep = [&](sgui::GuiEvent& e) { events.push_back(e); };
        while (!done)
            window_.Drain(keep, 20);
        listen.join();
        window_.Drain(keep);
        return events;
    }

    consoletest::SpoolHome home_;
    consoletest::BoxCatcher boxes_;
    sgui::QueueBook book_;
    sgui::EventQueue window_;
    sgui::EngineComms comms_{book_, window_, Fast()};
};

TEST_F(Receiver, EngineMessagesBecomeEvents) {
    struct Case {
        std::string text;
        uint32_t message; // 0: no event
        int64_t wparam, lparam;
        std::string event_text;
    };
    using namespace sgui;
    const std::vector<Case> cases = {
        {"3;4;2;0;;", SGUI_MESSAGE__ENGINE_READY, 0, 0, ""},
        {"3;5;2;0;;", 0, 0, 0, ""},
        {"0;11;2;196615;;", SGUI_MESSAGE__MOVE_ENTRY, 7, 3, ""},
        {"0;11;2;-65529;;", SGUI_MESSAGE__MOVE_ENTRY, 7, 65535, ""},
        {"0;21;1;5;;", SGUI_MESSAGE__QUEUE_SUSPENDED, 1, 5, ""},
        {"0;22;0;0;;", SGUI_MESSAGE__QUEUE_RESUMED, 0, 0, ""},
        {"0;21;2;0;;", 0, 0, 0, ""}, // queue 2 is not configured
        {"0;23;2;0;;", SGUI_MESSAGE__LOG_FILE_FULL, 0, 0, ""},
        {"0;34;1;0;  \tPaper low;", SGUI_MESSAGE__QUEUE_NOTE, 0, 1, "Paper low"},
        {"0;34;9;0;note;", 0, 0, 0, ""},
        {"0;42;1;7;line;", SGUI_MESSAGE__ADD_ENTRY, 0, 0, ""},
        {"0;45;2;7;;", SGUI_MESSAGE__REMOVE_ENTRY, 7, 0, ""},
        {"0;112;2;1;;", SGUI_MESSAGE__QUEUE_RUNNING, 0, 1, ""},
        {"0;113;2;250;;", 0, 0, 0, ""},
        {"0;120;2;1;3 1 2;", SGUI_MESSAGE__CHECK_QUEUE, 0, 0, ""},
        {"0;120;2;65537;3 1 2;", SGUI_MESSAGE__CHECK_QUEUE_EX, 0, 0, ""},
        // Queue 5 is not configured: the order check itself passes it over.
        {"0;120;2;5;3 1 2;", SGUI_MESSAGE__CHECK_QUEUE, 0, 0, ""},
        {"0;122;2;65537;Imaging;", SGUI_MESSAGE__QUEUE_PROCESS, 1, 1, "Imaging"},
        {"0;122;2;3;Imaging;", 0, 0, 0, ""},
        {"0;131;7;16777216;;", SGUI_MESSAGE__PROCESS_STARTED, 7, 16777216, ""},
        {"0;131;0;16777216;;", 0, 0, 0, ""},
        {"0;132;7;16842802;;", SGUI_MESSAGE__PROCESS_PROGRESS, 7, 16842802, ""},
        // The queue byte (250 here) only names the header to redraw: the
        // process update goes to the window whatever it holds.
        {"0;132;7;-100663246;;", SGUI_MESSAGE__PROCESS_PROGRESS, 7, -100663246, ""},
        {"0;118;7;-100597760;;", SGUI_MESSAGE__PROCESS_DIED, 7, -100597760, ""},
        {"0;146;7;0;low.tif;", SGUI_MESSAGE__JOB_LOWRES, 7, 0, "low.tif"},
        {"0;181;7;0;wf;", SGUI_MESSAGE__WORKFLOW_TEXT, 7, 0, "wf"},
        {"0;205;2;3;;", 0, 0, 0, ""},
        {"0;999;2;3;;", 0, 0, 0, ""},
        {"0;40;2;0;1:1:7:Bad file;more", SGUI_MESSAGE__PROCESS_ERROR, (1 << 16) + 7, 0,
         "Bad file : more"},
        {"0;40;2;0;1:255:7:x;", SGUI_MESSAGE__PROCESS_ERROR, -65536 + 7, 0, "x"},
        {"0;40;2;0;no prefix;", 0, 0, 0, ""},
        {"", 0, 0, 0, ""},
        {"not a message", 0, 0, 0, ""},
    };
    comms_.SetEngineReady(true);
    for (const auto& c : cases) {
        const auto events = Feed(c.text);
        if (!c.message) {
            EXPECT_TRUE(events.empty()) << c.text;
            continue;
        }
        ASSERT_EQ(events.size(), 1u) << c.text;
        const GuiEvent& e = events[0];
        EXPECT_STREQ(SguiMessageName(e.message), SguiMessageName(c.message)) << c.text;
        if (e.message == SGUI_MESSAGE__ADD_ENTRY) {
            ASSERT_TRUE(e.record);
            EXPECT_EQ(e.record->number, 7);
            EXPECT_EQ(e.record->text, "line");
            continue;
        }
        if (e.check) {
            EXPECT_EQ(e.check->text, "3 1 2");
            continue;
        }
        EXPECT_EQ(e.wparam, c.wparam) << c.text;
        EXPECT_EQ(e.lparam, c.lparam) << c.text;
        EXPECT_EQ(e.text, c.event_text) << c.text;
    }
    EXPECT_EQ(comms_.ActiveProcessCount(), 3);
    const std::string log = home_.MoreLog();
    EXPECT_NE(log.find("Queue 250 of a queue message (code 113)"), std::string::npos) << log;
    EXPECT_EQ(log.find("of a process message"), std::string::npos) << log;
    // The order check and the running-process text of an unknown queue
    // write no internal error.
    EXPECT_EQ(log.find("(code 120)"), std::string::npos) << log;
    EXPECT_EQ(log.find("(code 122)"), std::string::npos) << log;
}

TEST_F(Receiver, JobListMessagesWaitForReadiness) {
    for (const std::string text : {"0;42;1;7;line;", "0;44;1;7;line;", "0;45;2;7;;", "0;11;2;7;;",
                                   "0;131;7;0;;", "0;133;7;0;;", "0;192;7;0;;"})
        EXPECT_TRUE(Feed(text).empty()) << text;
    // Not job-list messages: progress and queue marks pass.
    EXPECT_EQ(Feed("0;132;7;0;;").size(), 1u);
    comms_.SetEngineReady(true);
    EXPECT_EQ(Feed("0;45;2;7;;").size(), 1u);
}

TEST_F(Receiver, ATextThatLooksWideIsReadOnlyToItsZero) {
    comms_.SetEngineReady(true);
    // Exactly as long as the text and its one zero: nothing past it is read.
    const char bytes[] = {'\xff', '\xfe', '0', ';', '\0'};
    auto text = std::make_unique<char[]>(sizeof bytes);
    std::copy(bytes, bytes + sizeof bytes, text.get());
    comms_.App_KxMessageHandler(text.get());
    EXPECT_EQ(window_.Pending(), 0u);
}

TEST_F(Receiver, EachEventOwnsItsTexts) {
    comms_.SetEngineReady(true);
    // Two thumbnail texts in a row: the first event still holds its own.
    std::vector<sgui::GuiEvent> events;
    comms_.App_KxMessageHandler("0;146;7;0;first.tif;");
    comms_.App_KxMessageHandler("0;146;8;0;second-longer.tif;");
    window_.Drain([&](sgui::GuiEvent& e) { events.push_back(e); });
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].text, "first.tif");
    EXPECT_EQ(events[1].text, "second-longer.tif");
}

TEST_F(Receiver, ErrorReports) {
    comms_.SetEngineReady(true);
    book_.AddQEntry(7, EntryLine(7, 1, "job7.tif", 2));

    auto events = Feed("2;1003;7;0;1:0:1:0:Disk full;details");
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].message, sgui::SGUI_MESSAGE__PROCESS_ERROR);
    EXPECT_EQ(events[0].wparam, 7);
    EXPECT_EQ(events[0].text, "Disk full : details");
    EXPECT_EQ(events[1].message, sgui::SGUI_MESSAGE__QUEUE_NOTE);
    EXPECT_EQ(events[1].lparam, 1);
    EXPECT_EQ(events[1].text, "Disk full: details");
    EXPECT_EQ(events[1].note_kind, 1);
    EXPECT_EQ(events[2].message, sgui::SGUI_MESSAGE__POP_UP_ERROR);
    EXPECT_EQ(events[2].text, "Error 1003 received from queue\r\n\"Plate\",\r\n\r\nrunning "
                              "application\r\n\"0,,1:0\"\r\n\r\nOn file \"job7.tif\" (job 7):"
                              "\r\n\r\nDisk full\r\n\r\ndetails");

    // Applied, the note reaches the queue header.
    for (auto& e : events)
        sgui::ApplyEngineEvent(book_, comms_.Sender(), e);
    const std::string header = sgui::QueueHeaderText(book_, 1);
    EXPECT_TRUE(header.ends_with("        [ ERROR: Disk full: details ] ")) << header;
    EXPECT_EQ(book_.FindJobRecord(7)->processes[0].state, 5);
    // The process keeps the report's line after its first colon.
    EXPECT_EQ(book_.FindJobRecord(7)->processes[0].message, " details");

    // A class 1 report clears the note; queue 0 does not pop up.
    events = Feed("1;0;7;0;0:0:0:0:Minor;");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].text, "");

    // Process indexes other than 0 to 3 are refused with a box.
    for (int index : {5, 4, -1}) {
        boxes_.Clear();
        const std::string s1 = "1:" + std::to_string(index) + ":1:0:x";
        EXPECT_TRUE(Feed("2;1003;7;0;" + s1 + ";y").empty()) << index;
        EXPECT_TRUE(boxes_.Saw("Received invalid process index " + std::to_string(index) +
                               " in error message string " + s1))
            << index;
    }
    // A queue that is not configured is logged and dropped.
    EXPECT_TRUE(Feed("2;1003;7;0;250:0:1:0:x;y").empty());
    EXPECT_TRUE(Feed("2;1003;7;0;no prefix;y").empty());

    // The engine's own errors, with a system error code.
    sgui::Identity().engine_name = "Spool";
    events = Feed("1;20;2;536870917;Stopped;why");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].text.substr(0, 42), "Error from Spool engine:\r\n\r\nStopped\r\n\r\nwhy");
    EXPECT_NE(events[0].text.find("System error: 5 (0x5) "), std::string::npos);
    events = Feed("1;1003;2;0;a;b");
    EXPECT_EQ(events[0].text, "Error 1003 from Spool engine:\r\n\r\na\r\n\r\nb");
}

// A process error line that begins with a local time stamp gives its job
// that error time (Display Job Error shows it); the process keeps the text
// after the line's first colon, stamp or not. A line without a whole stamp
// leaves the time alone.
TEST_F(Receiver, ProcessErrorLinesCarryTheJobsErrorTime) {
    struct Case {
        std::string s1;
        std::string shown_time; // FormatFileTime of the job's error time
        std::string message;    // the process's message
    };
    const std::vector<Case> cases = {
        {"1:0:7:20250102-030405: Plate punch jammed", "Thu 02 Jan 2025 03:04:05",
         " Plate punch jammed"},
        {"1:0:7:20241231-235959:Disk full: imager stopped", "Tue 31 Dec 2024 23:59:59",
         "Disk full: imager stopped"},
        // No stamp: no time, and the text after the first colon.
        {"1:0:7:Plate punch jammed: imager stopped", "", " imager stopped"},
        {"1:0:7:20250102-0304: cut short", "", " cut short"},
        {"1:0:7:2025-01-02 03:04:05 other form", "", "04:05 other form"},
        {"1:0:7:no colon at all", "", "no colon at all"},
    };
    comms_.SetEngineReady(true);
    for (const auto& c : cases) {
        book_.RemoveQEntry(7);
        book_.AddQEntry(7, EntryLine(7, 1, "job7.tif", 5));
        for (auto& e : Feed("0;40;2;0;" + c.s1 + ";"))
            sgui::ApplyEngineEvent(book_, comms_.Sender(), e);
        const sgui::QEntry* j = book_.FindJobRecord(7);
        ASSERT_TRUE(j);
        EXPECT_EQ(sgui::FormatFileTime(j->error_time), c.shown_time) << c.s1;
        EXPECT_EQ(j->processes[0].state, 5) << c.s1;
        EXPECT_EQ(j->processes[0].message, c.message) << c.s1;
    }
    // A later unstamped line keeps the time of the stamped one.
    book_.RemoveQEntry(7);
    book_.AddQEntry(7, EntryLine(7, 1, "job7.tif", 5));
    for (const char* s1 : {"1:0:7:20250102-030405: first", "1:1:7:second"})
        for (auto& e : Feed(std::string("0;40;2;0;") + s1 + ";"))
            sgui::ApplyEngineEvent(book_, comms_.Sender(), e);
    EXPECT_EQ(sgui::FormatFileTime(book_.FindJobRecord(7)->error_time), "Thu 02 Jan 2025 03:04:05");
    EXPECT_EQ(book_.FindJobRecord(7)->processes[1].message, "second");
}

// The engine names a queue's current process: the queue keeps it, and its
// waiting jobs of that process show the running text.
TEST_F(Receiver, TheQueuesCurrentProcessComesFromTheEngine) {
    comms_.SetEngineReady(true);
    for (auto& e : Feed("0;122;2;65537;Imaging;"))
        sgui::ApplyEngineEvent(book_, comms_.Sender(), e);
    EXPECT_EQ(book_.targets[1].running_process, 1);
    EXPECT_EQ(book_.targets[1].running_text, "Imaging");
    for (auto& e : Feed("0;122;2;1;Proofing;"))
        sgui::ApplyEngineEvent(book_, comms_.Sender(), e);
    EXPECT_EQ(book_.targets[1].running_process, 0);
}

// A queue waiting for files in use says so in its header until the engine
// reports it running or idle.
TEST_F(Receiver, RunningOrIdleClearsTheFilesInUseMark) {
    const std::string mark = "[ WAITING - FILES BEING USED ]";
    for (const char* clear : {"0;112;2;1;;", "0;113;2;1;;"}) {
        for (const char* text : {"0;203;2;1;;", clear}) {
            for (auto& e : Feed(text))
                sgui::ApplyEngineEvent(book_, comms_.Sender(), e);
            if (std::string(text) == "0;203;2;1;;") {
                EXPECT_NE(sgui::QueueHeaderText(book_, 1).find(mark), std::string::npos);
            }
        }
        EXPECT_FALSE(book_.targets[1].files_in_use) << clear;
        EXPECT_EQ(sgui::QueueHeaderText(book_, 1).find(mark), std::string::npos) << clear;
    }
}

TEST_F(Receiver, WorldSentResumesTheEngineOnceWhenAskedTo) {
    auto resumes = [&] {
        const std::string log = home_.MoreLog();
        int n = 0;
        for (std::size_t at = log.find("\t3;7;1;0;;"); at != std::string::npos;
             at = log.find("\t3;7;1;0;;", at + 1))
            ++n;
        return n;
    };
    // Without "-resume" nothing is sent.
    Feed("0;43;2;0;;");
    EXPECT_EQ(resumes(), 0);
    book_.settings.resume = true;
    Feed("0;43;2;0;;");
    Feed("0;43;2;0;;");
    EXPECT_EQ(resumes(), 1) << "at most once";
    EXPECT_TRUE(comms_.EngineResumed());

    // An engine that reported itself resumed first is not asked again.
    sgui::EngineComms fresh(book_, window_, Fast());
    fresh.App_KxMessageHandler("0;66;2;0;;");
    window_.Drain([](sgui::GuiEvent&) {});
    fresh.App_KxMessageHandler("0;43;2;0;;");
    EXPECT_EQ(resumes(), 1);
}

TEST_F(Receiver, SendsWithoutAnEngine) {
    // The pipe is not even open: every try times out.
    EXPECT_EQ(comms_.IPCMessage(3, 6, 0), 1);
    EXPECT_TRUE(boxes_.Saw("Comms send message timeout"));
    const std::string log = home_.MoreLog();
    EXPECT_NE(log.find("Tried 102 times to send the (pipe) message:\n\n\t3;6;1;0;;\n\nbut no "
                       "success.  Ignoring message."),
              std::string::npos)
        << log;

    // The engine reads a command into 256 bytes: "3;64;1;1;<path>;" fits
    // with a path of 245 characters (255 and the zero), and a longer one is
    // refused before anything is sent.
    struct Length {
        std::size_t path;
        bool refused;
    };
    for (const Length& c : {Length{245, false}, Length{246, true}, Length{2400, true}}) {
        boxes_.Clear();
        EXPECT_EQ(comms_.IPCMessage(3, 64, 1, std::string(c.path, 'p')), 1) << c.path;
        if (c.refused) {
            EXPECT_EQ(boxes_.Texts(),
                      std::vector<std::string>{"Message to be sent to engine process is too long"})
                << c.path;
        } else {
            EXPECT_FALSE(boxes_.Saw("too long")) << c.path;
        }
    }
    EXPECT_EQ(comms_.IPCMessage(3, 6, 0, "", "", 5), 0) << "only pipe 2 is served";
}

TEST_F(Receiver, TheLogFolderWatchTellsTheWindow) {
    ASSERT_EQ(comms_.InitComms(), 1);
    int changes = 0;
    auto count = [&](sgui::GuiEvent& e) {
        if (e.message == sgui::SGUI_MESSAGE__LOG_CHANGED) ++changes;
    };
    for (int i = 0; i < 500 && changes == 0; ++i)
        window_.Drain(count, 10);
    EXPECT_EQ(changes, 1) << "once when the window exists";
    consoletest::WriteFile(home_.home + "/logs/Engine_TUE.log", "line\n");
    for (int i = 0; i < 500 && changes == 1; ++i)
        window_.Drain(count, 10);
    EXPECT_EQ(changes, 2);
    comms_.ClosePipeComms();
}

// The comms object goes only after the pipe's listen thread has ended,
// also when the pipe's close gave up waiting for it: here the receiver is
// still showing the "invalid process index" box when the window closes.
TEST_F(Receiver, TheListenThreadEndsBeforeTheCommsGo) {
    const auto saved = plugincomms::PipeGetTimings();
    auto quick = saved;
    quick.close_wait_ms = 10;
    plugincomms::PipeSetTimings(quick);
    std::mutex m;
    std::condition_variable cv;
    bool in_box = false, released = false, box_done = false;
    boxes_.OnBox([&](const std::string&) {
        std::unique_lock<std::mutex> g(m);
        in_box = true;
        cv.notify_all();
        // Held until the test has destroyed the comms, or a second.
        cv.wait_for(g, std::chrono::seconds(1), [&] { return released; });
        box_done = true;
        cv.notify_all();
    });
    auto comms = std::make_unique<sgui::EngineComms>(book_, window_, Fast());
    ASSERT_EQ(comms->InitComms(), 1);
    auto engine = plat::NamedPipe::open_client(plugincomms::kSpoolerViewerPipe);
    ASSERT_TRUE(engine);
    plugincomms::PipeFrame f;
    ASSERT_TRUE(plugincomms::PipeBuildFrame("1;5;7;0;1:9:1:0:bad;", f));
    uint32_t written = 0;
    ASSERT_TRUE(engine->write(f.bytes.data(), f.size, written, 2000));
    {
        std::unique_lock<std::mutex> g(m);
        ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(30), [&] { return in_box; }));
    }
    // As the window's close-down does it.
    comms->ClosePipeComms();
    window_.Close();
    comms.reset();
    std::unique_lock<std::mutex> g(m);
    const bool ended_first = box_done;
    released = true;
    cv.notify_all();
    cv.wait_for(g, std::chrono::seconds(30), [&] { return box_done; });
    g.unlock();
    plugincomms::PipeSetTimings(saved);
    boxes_.OnBox(nullptr);
    EXPECT_TRUE(ended_first);
}

} // namespace

namespace {

// Each change of the queue list that the window applies is named in the
// debug log; an add without its record changes nothing.
// The codes of messages the console does not act on are named with the
// console's own table, which knows 1017, 1018 and 4000 to 4004; the engine's
// status texts are logged as they come. Each is written as it stands, with
// no line break of its own.
TEST_F(Receiver, UnhandledCodesAndStatusTextsAreNamedWithTheConsoleTable) {
    consoletest::DebugCapture debug;
    const struct {
        const char* text;
        const char* line;
    } cases[] = {
        {"0;1017;0;0;hello;", "Message from engine: hello. MessageCode received: Not enough files: "
                              "1017 "},
        {"0;4000;0;0;hello;", "Message from engine: hello. MessageCode received: : 4000 "},
        {"0;20;0;0;warming up;", "Status message from engine: warming up. MessageCode "
                                 "received: Unknown error: 20 "},
        {"0;115;0;0;cooling;", "Status message from engine: cooling. MessageCode received: "
                               "Unable to initialise device: 115 "},
    };
    for (const auto& c : cases) {
        debug.Clear();
        (void)Feed(c.text);
        EXPECT_EQ(debug.Text(), c.line) << c.text;
    }
}

TEST_F(Receiver, ListChangesAreNamedInTheDebugLog) {
    consoletest::DebugCapture debug;
    auto event = [](uint32_t message, int64_t w, int64_t l, bool with_record) {
        sgui::GuiEvent e;
        e.message = message;
        e.wparam = w;
        e.lparam = l;
        if (with_record) e.record = sgui::MakeMsgRecord(9, EntryLine(9, 1, "job9.tif", 0));
        return e;
    };
    struct Case {
        sgui::GuiEvent e;
        std::string line;
    } cases[] = {
        {event(sgui::SGUI_MESSAGE__ADD_ENTRY, 0, 0, false),
         "ADD / MODIFY message failed; wParam empty\n"},
        {event(sgui::SGUI_MESSAGE__ADD_ENTRY, 0, 0, true), "Executing ADD_ENTRY       Job 9\n"},
        {event(sgui::SGUI_MESSAGE__MODIFY_ENTRY, 0, 0, true), "Executing MODIFY_ENTRY    Job 9\n"},
        {event(sgui::SGUI_MESSAGE__MOVE_ENTRY, 9, 65535, false),
         "Executing MOVE_ENTRY      Job 9; place before job 65535\n"},
        {event(sgui::SGUI_MESSAGE__REMOVE_ENTRY, 9, 0, false),
         "Executing REMOVE_ENTRY      Job 9\n"},
    };
    for (auto& c : cases) {
        debug.Clear();
        sgui::ApplyEngineEvent(book_, comms_.Sender(), c.e);
        EXPECT_TRUE(debug.Has(c.line)) << c.line << debug.Text();
    }
    EXPECT_EQ(book_.FindJobRecord(9), nullptr);
}

} // namespace
