// Engine_More.log, the system error texts and the pop-up queue.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <thread>

#include "console_fixture.h"
#include "KxDBWIN.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "sgui/ConsoleLog.h"
#include "sgui/Events.h"

namespace {

// A code with a known text gives "Error N: text"; one without, such as 13 or 9999, gives the bare
// "Error N" with no colon.
TEST(ConsoleLog, ErrorTexts) {
    const std::vector<std::pair<uint32_t, std::string>> cases = {
        {0, "Error 0: The operation completed successfully."},
        {5, "Error 5: Access is denied."},
        {11, "Error 11: An attempt was made to load a program with an\r\nincorrect format."},
        {13, "Error 13"},
        {183, "Error 183: The file already exists in the destination directory."},
        {9999, "Error 9999"},
    };
    for (const auto& [code, text] : cases)
        EXPECT_EQ(sgui::ErrorCodeText(code), text);

    // The joined text is held to 1000 characters by cutting the caller's message, not the error:
    // the last 30 characters are still the two line breaks (4) and "Error 5: Access is denied."
    // (26).
    const std::string joined = sgui::JoinSystemError(std::string(1200, 'a'), 5);
    EXPECT_LE(joined.size(), 1000u);
    EXPECT_EQ(joined.substr(joined.size() - 30), "\r\n\r\nError 5: Access is denied.");
    EXPECT_EQ(sgui::JoinSystemError("short", 13), "short\r\n\r\nError 13");
}

TEST(ConsoleLog, EngineMoreLogLines) {
    consoletest::SpoolHome h;
    // The fixture has already pointed the engine log path at its logs folder, and Engine_More.log
    // is written beside that log. The line end given in the format must not survive: each entry
    // ends in one plain "\n".
    sgui::ReportInternalError("Caller", "value %d\r\n", 7);
    sgui::ReportInternalError("Other", "second");
    const std::string log = h.MoreLog();
    EXPECT_NE(log.find(": Internal Error      : Caller - value 7\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("\r"), std::string::npos);
    EXPECT_NE(log.find("Other - second\n"), std::string::npos);

    // Without a folder in the engine log path nothing is written.
    sgui::SetEngineLogPath("Engine_MON.log");
    sgui::WriteEngineMoreLog("lost");
    EXPECT_EQ(h.MoreLog(), log);
}

// The engine's log is named by the weekday the debug log takes for its
// module names (the system's, UTC), not the local one: in a time zone whose
// weekday differs from UTC's now both still name the same file.
TEST(ConsoleLog, TodaysEngineLogIsTheDebugLogsModuleOfToday) {
    // The value is copied before setenv, which may invalidate the pointer getenv returned;
    // afterwards the pointer only tells whether TZ was set at all.
    const char* saved = std::getenv("TZ");
    const std::string previous = saved ? saved : "";
    // The UTC hour picks a zone whose date surely differs. POSIX offsets are reversed, so
    // "AHEAD-14" is UTC+14: 12:00 UTC is 02:00 tomorrow there. "BEHIND+12" is UTC-12: 11:59 UTC is
    // 23:59 yesterday.
    const plat::SystemTime before = plat::system_time();
    ::setenv("TZ", before.wHour >= 12 ? "AHEAD-14" : "BEHIND+12", 1);
    ::tzset();
    const std::string path = sgui::TodaysEngineLogPath("/home");
    const std::string name = kxsup::KxDBGetTodaysLogName("Engine");
    // Names taken across midnight (UTC) may differ by their day.
    const bool sameDay = plat::system_time().wDayOfWeek == before.wDayOfWeek;
    // TZ belongs to the whole process, so it is put back before the early return and the checks,
    // or later tests would run in the made-up zone.
    if (saved)
        ::setenv("TZ", previous.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
    if (!sameDay) return;
    EXPECT_EQ(path, "/home/logs/" + name + ".log");
    static const char* const kDays[] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};
    EXPECT_EQ(name, std::string("Engine_") + kDays[before.wDayOfWeek % 7]);
}

TEST(ConsoleLog, FileTimes) {
    // Zero stands for no time and gives an empty text, not a date in 1601.
    EXPECT_EQ(sgui::FormatFileTime(0), "");
    // 2001-09-09 01:46:40 UTC; the weekday and year do not depend on the
    // time zone's offset of a few hours.
    const uint64_t t = (1000000000ULL + 11644473600ULL) * 10000000ULL;
    // File times count 100 ns steps from 1601, so the Unix time is first moved by the 11644473600
    // seconds between 1601 and 1970.
    const std::string text = sgui::FormatFileTime(t);
    EXPECT_NE(text.find("2001"), std::string::npos) << text;
    EXPECT_LE(text.size(), 32u);
}

TEST(ConsoleLog, ShowSystemErrorGoesThroughTheWindowWhenThereIsOne) {
    consoletest::BoxCatcher boxes;
    sgui::EventQueue window;
    plat::set_last_error(5);
    // No consumer is ready yet, so the error comes up as a message box on this thread.
    sgui::ShowSystemError("Cannot reset", &window);
    EXPECT_TRUE(boxes.Saw("Cannot reset\r\n\r\nError 5: Access is denied."));

    window.SetConsumerReady(true);
    // With a consumer ready the error arrives as an event instead. It is raised on a second thread
    // so that this one is free to drain; joining before the drain could leave both waiting.
    std::thread shower([&] {
        plat::set_last_error(2);
        sgui::ShowSystemError("Cannot watch", &window);
    });
    std::string got;
    while (got.empty())
        window.Drain(
            [&](sgui::GuiEvent& e) {
                if (e.message == sgui::SGUI_MESSAGE__POP_UP_ERROR) got = e.text;
            },
            100);
    shower.join();
    EXPECT_EQ(got, "Cannot watch\r\n\r\nError 2: The system cannot find the file specified.");
}

TEST(ConsoleLog, PopUpsAreShownInOrderWithTheWindowDisabled) {
    consoletest::BoxCatcher boxes;
    sgui::EventQueue window;
    sgui::PopUpQueue popups(window);
    popups.QueuePopUpText("first");
    popups.QueuePopUpText("second");
    popups.Start();
    std::vector<std::string> seen;
    // Two pop-ups give four events, a disable and an enable for each.
    while (seen.size() < 4)
        window.Drain(
            [&](sgui::GuiEvent& e) {
                ASSERT_EQ(e.message, sgui::SGUI_MESSAGE__DISABLE_WINDOW);
                // Each entry is the disable flag and the number of boxes shown so far: "1:0" is
                // disabled before any box, "0:1" enabled after the first.
                seen.push_back(std::to_string(e.wparam) + ":" +
                               std::to_string(boxes.Texts().size()));
            },
            100);
    popups.Stop();
    // Disabled before each box, enabled after it.
    EXPECT_EQ(seen, (std::vector<std::string>{"1:0", "0:1", "1:1", "0:2"}));
    EXPECT_EQ(boxes.Texts(), (std::vector<std::string>{"first", "second"}));
}

TEST(ConsoleLog, QuitLog) {
    const std::string dir = platetest::MakeTempFolder("quit");
    // Quit.log is written to the current directory, so the test moves into its own folder and goes
    // back at the end.
    const auto old = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    sgui::QuitLog("quit.cpp", 12, "step %d", 3);
    const std::string log = consoletest::ReadFile("Quit.log");
    EXPECT_NE(log.find("] {quit.cpp, line 12} step 3\n"), std::string::npos) << log;
    sgui::DeleteQuitLog();
    EXPECT_FALSE(std::filesystem::exists("Quit.log"));
    std::filesystem::current_path(old);
}

TEST(EventQueue, SendWaitsForTheConsumer) {
    sgui::EventQueue q;
    std::atomic<bool> returned{false};
    std::thread sender([&] {
        sgui::GuiEvent e;
        e.message = sgui::SGUI_MESSAGE__PROCESS_ERROR;
        e.text = "line";
        EXPECT_TRUE(q.Send(std::move(e)));
        returned = true;
    });
    std::string text;
    while (text.empty())
        q.Drain(
            [&](sgui::GuiEvent& e) {
                EXPECT_FALSE(returned.load()) << "the sender waits while the event is handled";
                text = e.text;
            },
            100);
    sender.join();
    EXPECT_TRUE(returned);
    EXPECT_EQ(text, "line");

    // Closing releases a sender nobody serves.
    std::thread orphan([&] {
        sgui::GuiEvent e;
        EXPECT_FALSE(q.Send(std::move(e)));
    });
    // Close must meet an event that is already waiting; without this loop it could run before the
    // orphan has queued anything.
    while (q.Pending() == 0)
        std::this_thread::yield();
    // Close has to come before the join, since nothing drains the queue any more and the orphan's
    // Send would not return.
    q.Close();
    orphan.join();
}

} // namespace
