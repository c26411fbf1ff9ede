// The console core against the stand-in spool engine over the real pipe:
// the test is the window. It drains the core's events, applies them to the
// records, answers ENGINE_READY with 3/32 and checks what the records and
// texts show.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "console_fixture.h"
#include "platform/process.h"
#include "plugincomms/PipeComms.h"
#include "sgui/Comms.h"
#include "sgui/EventApply.h"
#include "sgui/StatusText.h"

using consoletest::EntryLine;

namespace {

// Runs each test with a fresh spool home, record book, event queue and comms object. A test starts
// the engine with a scenario and then calls Pump, which applies events on the test's own thread,
// so records can be read between pumps without a lock.
class EngineEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        // Job 7 in queue 1: priority 4, 2 copies, 1 done, waiting.
        consoletest::WriteFile(home_.home + "/queue/engine.q",
                               EntryLine(7, 1, "job7.tif", 0) + "\r\nEND OF QUEUE");
        // The book is loaded and the pipe timings are set before the comms object is built and
        // started. The waits are a few milliseconds so that the tests of failing sends end
        // quickly.
        ASSERT_TRUE(home_.Load(book_));
        plugincomms::PipeTimings t;
        t.connect_wait_ms = 5;
        t.close_wait_ms = 1000;
        plugincomms::PipeSetTimings(t);
        sgui::CommsTimings c;
        c.connect_wait_ms = 5;
        c.retry_sleep_ms = 1;
        c.window_poll_ms = 5;
        c.log_poll_ms = 50;
        comms_ = std::make_unique<sgui::EngineComms>(book_, window_, c);
        ASSERT_EQ(comms_->InitComms(), 1);
        window_.SetConsumerReady(true);
    }

    // The order matters. The engine goes first so that it sends nothing more; closing the window
    // then releases a sender still waiting for an event to be handled, which could otherwise hold
    // up the end of comms_. The pipe state is shared by the whole process and is reset last for
    // the next test. This also runs when SetUp failed, hence the checks for a null engine_.
    void TearDown() override {
        if (engine_ && engine_->running()) engine_->terminate(1);
        if (engine_) plat::wait(*engine_, 5000);
        window_.Close();
        comms_.reset();
        plugincomms::PipeCloseAll();
        plugincomms::PipeResetQuitForTesting();
    }

    // The scenario must be on disk before the process starts, as the engine gets only its path. An
    // ASSERT here leaves just this helper, not the calling test.
    void Start(const std::string& scenario) {
        consoletest::WriteFile(home_.home + "/scenario", scenario);
        plat::ProcessOptions opt;
        opt.environment = {"PLATE_SPOOL_HOME=" + home_.home,
                           "PLATE_SIM_ENGINE_RECORD=" + home_.home + "/record",
                           "PLATE_SIM_ENGINE_SCRIPT=" + home_.home + "/scenario",
                           "PLATE_SIM_ENGINE_WAIT_MS=20", "PLATE_SIM_ENGINE_EXPECT_MS=10000"};
        // PLATE_BIN_DIR must name the folder that holds the Engine.exe to run.
        const char* bin = std::getenv("PLATE_BIN_DIR");
        ASSERT_TRUE(bin);
        engine_ = plat::start_process({std::string(bin) + "/Engine.exe", "-debug"}, opt);
        ASSERT_TRUE(engine_);
    }

    // The window's loop: handles events until `done` says so (checked after
    // every event) or `bound_ms` pass. `seen` sees every event after it is
    // applied.
    bool Pump(const std::function<bool()>& done,
              const std::function<void(const sgui::GuiEvent&)>& seen = {}, int bound_ms = 20000) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
        // A condition that already holds returns at once, without draining anything.
        bool finished = done();
        while (!finished && std::chrono::steady_clock::now() < until) {
            window_.Drain(
                [&](sgui::GuiEvent& e) {
                    // The engine is marked ready before the 3/32 request goes out. Scenarios that
                    // begin with "expect 3;32" wait for this request before they send their own
                    // messages.
                    if (e.message == sgui::SGUI_MESSAGE__ENGINE_READY) {
                        comms_->SetEngineReady(true);
                        comms_->IPCMessage(3, 32, 0);
                    } else if (e.message == sgui::SGUI_MESSAGE__ENGINE_DIED) {
                        ++died_;
                    } else if (e.message == sgui::SGUI_MESSAGE__POP_UP_ERROR) {
                        popups_.push_back(e.text);
                    } else {
                        sgui::ApplyEngineEvent(book_, comms_->Sender(), e);
                    }
                    if (seen) seen(e);
                    // Once the condition has held it is not asked again, but the remaining events
                    // of the same drain are still applied. A later event can therefore overwrite
                    // the state that ended the wait.
                    if (!finished) finished = done();
                },
                20);
        }
        return finished;
    }

    std::string Record() const { return consoletest::ReadFile(home_.home + "/record"); }
    bool Recorded(const std::string& text) const {
        // The closing line break makes the match run to the end of the recorded line, so a longer
        // message with the same beginning does not count.
        return Record().find("recv " + text + "\n") != std::string::npos;
    }

    consoletest::SpoolHome home_;
    consoletest::BoxCatcher boxes_;
    // The book and the window are declared before comms_, which is built from them, so they
    // outlive it.
    sgui::QueueBook book_;
    sgui::EventQueue window_;
    std::unique_ptr<sgui::EngineComms> comms_;
    std::shared_ptr<plat::ProcessHandle> engine_;
    int died_ = 0;
    std::vector<std::string> popups_;
};

TEST_F(EngineEndToEnd, WorldAndCommandRoundTrip) {
    Start("");
    ASSERT_TRUE(Pump([&] { return book_.FindJobRecord(7) != nullptr; }));
    ASSERT_EQ(book_.targets[1].jobs.size(), 1u);
    // This reference is used across the later pumps, so the updates they apply must change the
    // entry in place and not replace it.
    const sgui::QEntry& job = book_.targets[1].jobs.front();
    EXPECT_EQ(job.job_id, 7);
    EXPECT_EQ(job.name, "job7.tif");
    // One copy done of two, as EntryLine fills in by default.
    EXPECT_EQ(sgui::JobCopiesText(book_, job), "Copies: 1 / 2");
    EXPECT_EQ(sgui::JobPriorityText(book_, job), "Priority: Normal");
    EXPECT_EQ(sgui::QueueHeaderText(book_, 1).rfind("Plate        [ Jobs: \"", 0), 0u);
    EXPECT_TRUE(book_.targets[0].jobs.empty());

    ASSERT_EQ(comms_->IPCMessage(3, 30, 7), 1);
    // 3/30 holds the job and 3/17 below releases it. The record changes only when the engine's
    // answer has been drained, so the state is awaited and not read straight after the send.
    ASSERT_TRUE(Pump([&] { return job.state == sgui::JOB_PERMANENTLY_HELD; }));
    EXPECT_TRUE(Recorded("3;30;1;7;;")) << Record();
    EXPECT_EQ(sgui::JobStateTextPlain(job), "Suspended");
    EXPECT_TRUE(job.change_flags & sgui::kChangedState);

    ASSERT_EQ(comms_->IPCMessage(3, 17, 7), 1);
    ASSERT_TRUE(Pump([&] { return job.state == sgui::JOB_WAITING; }));
    EXPECT_EQ(sgui::JobStateTextPlain(job), "");
    EXPECT_TRUE(boxes_.Texts().empty());
}

TEST_F(EngineEndToEnd, ProcessProgressAndValuesOutOfRange) {
    // Process 4 and queue 250 first, then a real run of process 0.
    const int q1 = 1 << 24;
    // The value packs the queue into the top 8 bits, the process into the next 8 and a number into
    // the low 16: 16777216 + 262144 + 77 = 17039437.
    const int p4 = q1 | (4 << 16) | 77;
    // 250 << 24 does not fit a signed int, so the shift is done unsigned; the converted value is
    // -100663219.
    const int q250 = int((250u << 24) | 77u);
    Start("expect 3;32\n"
          "send 0;132;7;" +
          std::to_string(p4) +
          ";;\n"
          "send 0;131;7;" +
          std::to_string(q1 | (4 << 16)) +
          ";;\n"
          "send 0;132;7;" +
          std::to_string(q250) +
          ";;\n"
          "send 0;118;7;" +
          std::to_string(q250) +
          ";;\n"
          "run 7 0 50\n");
    // The whole run may be drained by the first pump, so every event is
    // watched from the start; processes 1-3 are taken as the job first shows
    // them.
    bool checked = false;
    std::string progress;
    int state = -1, percent = -1;
    bool untouched_then = false;
    bool have_untouched = false;
    decltype(sgui::QEntry::processes) untouched{};
    auto seen = [&](const sgui::GuiEvent& e) {
        sgui::QEntry* j = book_.FindJobRecord(7);
        if (j && !have_untouched) {
            // The first sight of the job is the baseline for processes 1 to 3, which the message
            // for process 4 must leave alone.
            untouched = j->processes;
            have_untouched = true;
        }
        if (e.message != sgui::SGUI_MESSAGE__PROCESS_PROGRESS || checked) return;
        // Progress with another percent is passed over. The values are copied here because the end
        // of the run overwrites them: state 2 now, 4 once completed.
        if (!j || j->processes[0].percent != 50) return;
        checked = true;
        state = j->processes[0].state;
        percent = j->processes[0].percent;
        progress = sgui::JobProgressText(book_, *j, true);
        untouched_then = j->processes[1].state == untouched[1].state &&
                         j->processes[2].state == untouched[2].state &&
                         j->processes[3].state == untouched[3].state &&
                         j->processes[3].percent == untouched[3].percent;
    };
    // The second pump's condition uses the record without a null check, so this one first waits
    // until the job exists.
    ASSERT_TRUE(Pump([&] { return book_.FindJobRecord(7) != nullptr; }, seen));
    ASSERT_TRUE(
        Pump([&] { return book_.FindJobRecord(7)->state == sgui::JOB_COMPLETED_OK; }, seen));
    ASSERT_TRUE(checked);
    EXPECT_EQ(state, 2);
    EXPECT_EQ(percent, 50);
    EXPECT_EQ(progress.rfind(" 50% ", 0), 0u) << progress;
    EXPECT_TRUE(untouched_then);
    const std::string more = home_.MoreLog();
    EXPECT_NE(more.find("Process index 4 for job 7 is out of range"), std::string::npos) << more;
    // Queue 250 names no header to redraw; the updates themselves apply.
    EXPECT_EQ(more.find("Queue 250"), std::string::npos) << more;
    EXPECT_EQ(book_.FindJobRecord(7)->processes[0].state, 4);
}

TEST_F(EngineEndToEnd, ErrorReportReachesRecordsHeaderAndOperator) {
    Start("expect 3;32\n"
          "send 2;1003;7;0;1:0:1:0:Disk full;details\n"
          "send 2;1003;7;0;1:5:1:0:x;y\n"
          "send 2;1003;7;0;1:4:1:0:x;y\n"
          "send 0;23;2;0;;\n");
    // The log-full event comes from the scenario's last line, so when it arrives the three error
    // reports before it have been handled.
    bool full = false;
    std::vector<std::pair<int64_t, std::string>> errors;
    ASSERT_TRUE(Pump([&] { return full; },
                     [&](const sgui::GuiEvent& e) {
                         if (e.message == sgui::SGUI_MESSAGE__LOG_FILE_FULL) full = true;
                         if (e.message == sgui::SGUI_MESSAGE__PROCESS_ERROR)
                             errors.emplace_back(e.wparam, e.text);
                     }));
    // Only the report for process 0 becomes an event; those naming processes 5 and 4 end in
    // message boxes.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].first, 7);
    EXPECT_EQ(errors[0].second, "Disk full : details");
    EXPECT_TRUE(
        sgui::QueueHeaderText(book_, 1).ends_with("        [ ERROR: Disk full: details ] "));
    EXPECT_EQ(book_.FindJobRecord(7)->processes[0].state, 5);
    ASSERT_EQ(popups_.size(), 1u);
    EXPECT_NE(popups_[0].find("received from queue\r\n\"Plate\""), std::string::npos);
    EXPECT_TRUE(boxes_.Saw("Received invalid process index 5 in error message string"));
    EXPECT_TRUE(boxes_.Saw("Received invalid process index 4 in error message string"));
}

TEST_F(EngineEndToEnd, NoEngineAndABrokenPipe) {
    // Nobody connected yet: the send gives up after 102 tries.
    EXPECT_EQ(comms_->IPCMessage(3, 6, 0), 1);
    // The send still returns 1 after giving up; the box and the log line are what tell of the
    // failure.
    EXPECT_TRUE(boxes_.Saw("Comms send message timeout"));
    EXPECT_NE(home_.MoreLog().find("Tried 102 times to send the (pipe) message:"),
              std::string::npos);

    // Emptied so that the last check covers only what follows: after the quit request, failed
    // sends must show no box.
    boxes_.Clear();
    Start("expect 3;32\nsleep 100\ndrop\n");
    ASSERT_TRUE(Pump([&] { return died_ > 0; }));
    EXPECT_TRUE(comms_->CommsAborted());
    EXPECT_FALSE(comms_->EngineReady());
    // The engine ends once its scenario has run out; no second report.
    EXPECT_EQ(plat::wait(*engine_, 10000), plat::kWaitObject0);
    // The condition never holds, so this pumps for the full 300 ms to give a second death report
    // time to appear.
    Pump([] { return false; }, {}, 300);
    EXPECT_EQ(died_, 1);

    comms_->SetQuitRequested(true);
    EXPECT_EQ(comms_->IPCMessage(3, 5, -4), 0);
    EXPECT_TRUE(comms_->StopSending());
    EXPECT_EQ(comms_->IPCMessage(3, 6, 0), 0);
    // The text after << is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(boxes_.Texts().empty()) << boxes_.Texts().front();
}

} // namespace
