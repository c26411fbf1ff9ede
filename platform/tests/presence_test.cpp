// The identity of a running program: the presence service (single instance,
// finding another program, asking it to show itself or close) and the version
// information built into a program.
//
// Tests that need a second process re-run this program with
// PLATE_PRESENCE_CHILD set to the name to hold; the child's work is done
// before main().
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/presence.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "platform/version.h"
#include "platetest/temp.h"

using namespace plat;

// The VersionInfo tests at the end read these texts back from this program's own file:
// ProductVersion under 040904B0 must give "4, 0, 2, 0", while the same name under 080904B0 must
// not be found.
PLAT_VERSION_INFO(PLAT_VERSION_TEXT("040904B0", "CompanyName", "Corvane Designs")
                      PLAT_VERSION_TEXT("040904B0", "ProductVersion", "4, 0, 2, 0"));

namespace {

// Holds the name until asked to close; exit code 3 after a Close, 4 when
// the name was taken.
struct PresenceChild {
    // Runs during static initialisation each time this program starts. With the variable unset or
    // empty it returns and the tests run as usual; otherwise it ends the process through _Exit, so
    // the child does not go on to run tests of its own.
    PresenceChild() {
        const char* name = std::getenv("PLATE_PRESENCE_CHILD");
        if (!name || !*name) return;
        // The loop below only sleeps, so the handler has to run outside it; the atomic flag makes
        // its write visible here.
        std::atomic<bool> closing{false};
        auto p = Presence::announce(name, "child window", [&](PresenceRequest r) {
            if (r == PresenceRequest::Close) closing = true;
        });
        if (!p) std::_Exit(4);
        while (!closing)
            sleep_ms(5);
        // _Exit runs no destructors, so the name is given up by hand first.
        p.reset();
        std::_Exit(3);
    }
} presence_child;

class PresenceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fresh runtime folder per test keeps these names apart from those of programs really
        // running. It is set before a child is started, because holder and seeker must use the
        // same folder to meet.
        tmp_ = platetest::MakeTempFolder("presence");
        setenv("PLATE_RUNTIME_DIR", (tmp_ + "/run").c_str(), 1);
    }
    void TearDown() override {
        unsetenv("PLATE_RUNTIME_DIR");
        (void)!std::system(("rm -rf '" + tmp_ + "'").c_str());
    }
    // Returns as soon as the process is started, which may be before it holds the name; callers
    // use wait_held() before they rely on it.
    std::shared_ptr<ProcessHandle> child(const std::string& name) {
        ProcessOptions opt;
        opt.environment.push_back("PLATE_PRESENCE_CHILD=" + name);
        return start_process({current_program_path()}, opt);
    }
    // Polls up to 1000 times at 5 ms, about 5 seconds. The last call decides the result, so
    // running out of tries gives false instead of hanging the test.
    static bool wait_held(const std::string& name) {
        for (int i = 0; i < 1000 && !presence_held(name); ++i)
            sleep_ms(5);
        return presence_held(name);
    }
    std::string tmp_;
};

} // namespace

TEST_F(PresenceTest, OneHolderPerNameRegardlessOfCase) {
    auto first = Presence::announce("LogPad", "Log viewer", nullptr);
    ASSERT_TRUE(first);
    // "logpad" and "LogPad" count as one name, so the second announce gives a null pointer even
    // within the same process.
    EXPECT_FALSE(Presence::announce("logpad", "", nullptr));
    EXPECT_EQ(last_error(), kErrAlreadyExists);

    PresenceInfo info;
    ASSERT_TRUE(presence_find("LOGPAD", info));
    EXPECT_EQ(info.pid, current_process_id());
    EXPECT_EQ(info.program, current_program_path());
    EXPECT_EQ(info.title, "Log viewer");

    // Destroying the holder is what frees the name; the last announce below proves that it can be
    // taken again.
    first.reset();
    EXPECT_FALSE(presence_find("LogPad", info));
    EXPECT_EQ(last_error(), kErrFileNotFound);
    EXPECT_TRUE(Presence::announce("LogPad", "", nullptr));
}

TEST_F(PresenceTest, RequestsReachTheHandler) {
    std::atomic<int> shows{0}, closes{0};
    auto p = Presence::announce(
        "Viewer", "", [&](PresenceRequest r) { (r == PresenceRequest::Show ? shows : closes)++; });
    ASSERT_TRUE(p);
    EXPECT_TRUE(presence_request("Viewer", PresenceRequest::Show));
    EXPECT_TRUE(presence_request("Viewer", PresenceRequest::Close));
    // Waits up to 2 seconds (400 times 5 ms) for Close alone. Close was sent after Show, so the
    // check on shows relies on requests being handled in the order sent.
    for (int i = 0; i < 400 && closes == 0; ++i)
        sleep_ms(5);
    EXPECT_EQ(shows.load(), 1);
    EXPECT_EQ(closes.load(), 1);
    EXPECT_FALSE(presence_request("Nobody", PresenceRequest::Show));
    EXPECT_EQ(last_error(), kErrFileNotFound);
}

TEST_F(PresenceTest, NamesNeverLeaveTheirFolder) {
    for (const char* name : {"../escape", "a/b", ".hidden", "with space", ""}) {
        auto p = Presence::announce(name, "", nullptr);
        // Only the empty name is refused. The odd ones must be accepted and held, which means they
        // are made harmless as file names and not rejected.
        if (!*name) {
            EXPECT_FALSE(p);
            EXPECT_EQ(last_error(), kErrInvalidParameter);
            continue;
        }
        ASSERT_TRUE(p) << name;
        EXPECT_TRUE(presence_held(name)) << name;
    }
    struct stat st {};
    // Taken literally, "../escape" below the run folder would land in tmp_ itself; the second path
    // is where it would land if just the "../" were dropped. Neither file may exist.
    EXPECT_NE(::stat((tmp_ + "/escape.lock").c_str(), &st), 0);
    EXPECT_NE(::stat((tmp_ + "/run/escape.lock").c_str(), &st), 0);
}

TEST_F(PresenceTest, AnotherProcessIsFoundAskedToCloseAndWaitedFor) {
    auto c = child("Plate Scope");
    ASSERT_TRUE(c);
    ASSERT_TRUE(wait_held("Plate Scope"));
    // The holder takes its name before it writes what it is: wait for both.
    PresenceInfo info;
    for (int i = 0; i < 1000 && !presence_find("plate scope", info); ++i)
        sleep_ms(5);
    ASSERT_TRUE(presence_find("plate scope", info));
    EXPECT_EQ(info.pid, c->pid());
    EXPECT_EQ(info.title, "child window");

    // The child still holds the name, so a 50 ms wait has to time out. This also shows that the
    // later success comes from the Close request.
    EXPECT_FALSE(presence_wait_gone("Plate Scope", 50));
    EXPECT_EQ(last_error(), kErrTimeout);
    ASSERT_TRUE(presence_request("Plate Scope", PresenceRequest::Close));
    EXPECT_TRUE(presence_wait_gone("Plate Scope", 10000));
    ASSERT_EQ(wait(*c, 10000), kWaitObject0);
    // Code 3 proves that the child left through its Close handler; 4 would mean it had not got the
    // name.
    EXPECT_EQ(c->exit_code(), 3u);
}

TEST_F(PresenceTest, AHolderThatDiedFreesItsNameAtOnce) {
    auto c = child("Sidekick");
    ASSERT_TRUE(c);
    ASSERT_TRUE(wait_held("Sidekick"));
    // The child is ended from outside and does not reach its own p.reset(), so the name must come
    // free without the holder's help.
    ASSERT_TRUE(c->terminate(1));
    ASSERT_EQ(wait(*c, 10000), kWaitObject0);
    EXPECT_TRUE(presence_wait_gone("Sidekick", 5000));
    // Its socket file is left behind; the new holder replaces it.
    auto p = Presence::announce("Sidekick", "again", nullptr);
    ASSERT_TRUE(p);
    PresenceInfo info;
    ASSERT_TRUE(presence_find("Sidekick", info));
    EXPECT_EQ(info.pid, current_process_id());
}

TEST_F(PresenceTest, TextsAreHandedOverOnlyWhenTakenAndBounded) {
    auto p = Presence::announce("Handover", "", nullptr);
    ASSERT_TRUE(p);
    EXPECT_FALSE(presence_hand_over("Handover", "/logs/a.txt"));
    EXPECT_EQ(last_error(), kErrNotSupported) << "no text handler: not taken";

    std::vector<std::string> got;
    std::mutex lock;
    // The handler's result decides the sender's: false reaches it as kErrNotSupported, the same
    // error as with no handler at all.
    p->set_text_handler([&](const std::string& text) {
        std::lock_guard<std::mutex> g(lock);
        got.push_back(text);
        return text != "refuse";
    });
    EXPECT_TRUE(presence_hand_over("Handover", "/logs/my log.txt"));
    EXPECT_FALSE(presence_hand_over("Handover", "refuse"));
    EXPECT_EQ(last_error(), kErrNotSupported);

    // The bound is exclusive: kPresenceMaxText - 1 characters pass, one more is refused.
    const std::string longest(kPresenceMaxText - 1, 'x');
    EXPECT_TRUE(presence_hand_over("Handover", longest));
    EXPECT_FALSE(presence_hand_over("Handover", longest + "x"));
    EXPECT_EQ(last_error(), kErrInvalidParameter);
    // The explicit length 3 keeps the zero byte inside the string; built from the literal alone it
    // would end after "a".
    EXPECT_FALSE(presence_hand_over("Handover", std::string("a\0b", 3)));
    EXPECT_EQ(last_error(), kErrInvalidParameter);
    EXPECT_FALSE(presence_hand_over("Nobody", "x"));
    EXPECT_EQ(last_error(), kErrFileNotFound);

    std::lock_guard<std::mutex> g(lock);
    // The handler saw the path, "refuse" and the longest text. The ones refused as invalid
    // parameters did not get as far as the handler, or the count would be higher.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], "/logs/my log.txt");
    EXPECT_EQ(got[2], longest);
}

TEST(VersionInfo, TextsBuiltIntoTheProgramAreReadFromItsFile) {
    std::string value;
    ASSERT_TRUE(
        version_query(current_program_path(), "\\StringFileInfo\\040904B0\\ProductVersion", value));
    EXPECT_EQ(value, "4, 0, 2, 0");
    EXPECT_FALSE(
        version_query(current_program_path(), "\\StringFileInfo\\080904B0\\ProductVersion", value));
    EXPECT_GT(version_info_size(current_program_path()), 0u);
}

TEST(VersionInfo, FilesWithoutOrWithBrokenInformationGiveNone) {
    const platetest::TempDir folder("version");
    const std::string& t = folder.path();
    const std::string text = t + "/text.txt", cut = t + "/cut";
    std::ofstream(text) << "not a program";
    {
        // The first 4 KiB of this program: headers present, sections gone.
        std::ifstream in(current_program_path(), std::ios::binary);
        std::string head(4096, '\0');
        in.read(head.data(), std::streamsize(head.size()));
        std::ofstream(cut, std::ios::binary) << head;
    }
    // Both cases give size 0, so the error code is what tells a file of the wrong kind from a
    // missing one.
    EXPECT_EQ(version_info_size(text), 0u);
    EXPECT_EQ(last_error(), kErrInvalidData);
    EXPECT_EQ(version_info_size(t + "/missing"), 0u);
    EXPECT_EQ(last_error(), kErrFileNotFound);
    EXPECT_EQ(version_info_size(cut), 0u);
    // A complete program that carries no version information gives 0 as well.
    EXPECT_EQ(version_info_size("/bin/sh"), 0u);
}
