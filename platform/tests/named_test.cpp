// Named objects shared between processes, and child processes. Tests that
// need a second process re-run this test program with PLATE_TEST_CHILD set;
// the child's work is done before main() in child_main below.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/named.h"
#include "platform/process.h"
#include "platform/runtime.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "platetest/temp.h"

using namespace plat;

namespace {

// Reads the arguments from /proc, because the child's work runs in a static constructor, before
// main() is handed argv. Each argument there ends with a zero byte, so pushing at each zero keeps
// empty arguments and spaces: "prog\0a b\0" gives {"prog", "a b"}.
std::vector<std::string> own_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::string cur;
    for (char c : all) {
        if (c == 0) {
            args.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    return args;
}

// Child roles, chosen by PLATE_TEST_CHILD; arguments follow in argv[1..].
int run_child(const std::string& role, const std::vector<std::string>& args) {
    if (role == "echo") {
        // The stream is local to this function, so it is flushed and closed on return, before the
        // caller's _Exit, which would not run destructors of objects still alive.
        std::ofstream out(args.at(1), std::ios::binary);
        for (std::size_t i = 2; i < args.size(); ++i)
            out << args[i] << '\n';
        return 7;
    }
    if (role == "hold-mutex") { // mutex name, ready event name
        auto m = NamedMutex::create(args.at(1), false);
        auto ready = NamedEvent::create(args.at(2), true, false);
        // The event is set only once the mutex is owned, so a parent that sees it can count on the
        // mutex being held. The role then sleeps without end and never releases: the parent has to
        // kill it.
        if (!m || !ready || wait(*m, 5000) != kWaitObject0) return 1;
        ready->set();
        for (;;)
            sleep_ms(1000);
    }
    if (role == "hold-mapping") { // mapping name, ready event name
        auto map = NamedMapping::create(args.at(1), 4096);
        auto ready = NamedEvent::create(args.at(2), true, false);
        if (!map || !ready) return 1;
        // The fill comes before the signal, so a parent woken by the event finds the bytes already
        // written.
        std::memset(map->data(), 0xAB, map->size());
        ready->set();
        for (;;)
            sleep_ms(1000);
    }
    if (role == "set-event") { // event name, delay ms
        auto ev = NamedEvent::create(args.at(1), false, false);
        if (!ev) return 1;
        sleep_ms(static_cast<uint32_t>(std::atoi(args.at(2).c_str())));
        ev->set();
        return 0;
    }
    return 99;
}

// Turns this program into a child process when PLATE_TEST_CHILD names a role. The constructor of
// the global below runs before main(), so a child never reaches the tests, and _Exit ends it
// without running atexit handlers or static destructors. With the variable unset or empty the
// constructor returns and the tests run as usual.
struct ChildMain {
    ChildMain() {
        const char* role = std::getenv("PLATE_TEST_CHILD");
        if (!role || !*role) return;
        std::_Exit(run_child(role, own_arguments()));
    }
} child_main;

// Gives each test its own runtime folder, so that object names used in one test, such as "m" or
// "ready", do not meet those of another. SetUp only names the folder and does not make it; the
// first object created does that. The variable must be set before any named object is made, and a
// child has to see the same value to find its parent's objects.
class NamedObjects : public ::testing::Test {
protected:
    void SetUp() override {
        tmp_ = platetest::MakeTempFolder("named");
        runtime_ = tmp_ + "/run";
        setenv("PLATE_RUNTIME_DIR", runtime_.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("PLATE_RUNTIME_DIR");
        std::string cmd = "rm -rf '" + tmp_ + "'";
        (void)!std::system(cmd.c_str());
    }

    // Puts the program's path in front, so that the role finds its own arguments from index 1:
    // child("hold-mutex", {"held", "ready"}) starts with {program, "held", "ready"}.
    std::shared_ptr<ProcessHandle> child(const std::string& role, std::vector<std::string> args) {
        args.insert(args.begin(), current_program_path());
        ProcessOptions opt;
        opt.environment.push_back("PLATE_TEST_CHILD=" + role);
        return start_process(args, opt);
    }

    std::string object_path(const std::string& name) {
        return runtime_ + "/objects/" + named_object_file(name);
    }

    std::string tmp_, runtime_;
};

TEST_F(NamedObjects, CreateReportsExistingAndVanishesWithLastHandle) {
    auto a = NamedEvent::create("Vandrel_Comms_Event", true, false);
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->existed());
    // The error code tells a fresh object from a joined one even on success, so it is read before
    // another platform call can change it.
    EXPECT_EQ(last_error(), kErrSuccess);
    auto b = NamedEvent::create("Vandrel_Comms_Event", false, true);
    ASSERT_TRUE(b);
    EXPECT_TRUE(b->existed());
    EXPECT_EQ(last_error(), kErrAlreadyExists);
    // The second create joined the first event: its flags did not count.
    EXPECT_FALSE(b->is_set());
    a->set();
    EXPECT_TRUE(b->is_set());

    a.reset();
    // The handle opened here is a temporary that closes at the end of the statement. That leaves b
    // as the last one, and its reset must remove both the name and the file behind it.
    EXPECT_TRUE(NamedEvent::open("Vandrel_Comms_Event"));
    b.reset();
    EXPECT_FALSE(NamedEvent::open("Vandrel_Comms_Event"));
    EXPECT_EQ(last_error(), kErrFileNotFound);
    struct stat st {};
    EXPECT_NE(stat(object_path("Vandrel_Comms_Event").c_str(), &st), 0);
}

TEST_F(NamedObjects, NamesShareOneSpaceAndFilesArePrivate) {
    // The "Global\" prefix is not part of the stored name: the file is found under "Shared", and
    // an event asking for plain "Shared" runs into this mutex and is refused for being of another
    // kind.
    auto m = NamedMutex::create("Global\\Shared", false);
    ASSERT_TRUE(m);
    EXPECT_FALSE(NamedEvent::create("Shared", true, false));
    EXPECT_EQ(last_error(), kErrInvalidHandle);

    struct stat st {};
    ASSERT_EQ(stat(object_path("Shared").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(runtime_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat((runtime_ + "/objects").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(NamedObjects, RuntimeFolderOpenToOthersIsRefused) {
    const std::string open_dir = tmp_ + "/open";
    ASSERT_EQ(mkdir(open_dir.c_str(), 0755), 0);
    // mkdir's mode is cut down by the umask: under 077 the folder would come out as 0700, which is
    // acceptable, and the refusal would not be tested. chmod sets the exact bits.
    ASSERT_EQ(chmod(open_dir.c_str(), 0755), 0);
    setenv("PLATE_RUNTIME_DIR", open_dir.c_str(), 1);
    EXPECT_FALSE(NamedMutex::create("m", false));
    EXPECT_EQ(last_error(), kErrAccessDenied);
    struct stat st {};
    // The refusal has to come before anything is made inside the folder.
    EXPECT_NE(stat((open_dir + "/objects").c_str(), &st), 0);
}

// What a program tells the operator about a runtime folder it cannot use:
// the folder it would use and what is there.
TEST_F(NamedObjects, RuntimeFolderInfoNamesTheFolderAndItsMode) {
    struct Case {
        const char* name;
        int mode; // -1: not made
        bool exists;
        unsigned shown_mode;
        bool usable;
    } cases[] = {{"missing", -1, false, 0, true},
                 {"open", 0755, true, 0755, false},
                 {"private", 0700, true, 0700, true}};
    for (const auto& k : cases) {
        const std::string dir = tmp_ + "/" + k.name;
        if (k.mode >= 0) {
            ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
            ASSERT_EQ(chmod(dir.c_str(), mode_t(k.mode)), 0);
        }
        // The slash added here must not show up in info.path, which is compared with the plain
        // folder name.
        setenv("PLATE_RUNTIME_DIR", (dir + "/").c_str(), 1);
        // The info is taken before runtime_dir() is called, so the "missing" row describes the
        // disk as that call finds it. A missing folder counts as usable, while one with mode 0755
        // does not.
        const RuntimeDirInfo info = runtime_dir_info();
        EXPECT_EQ(info.path, dir) << k.name;
        EXPECT_EQ(info.exists, k.exists) << k.name;
        EXPECT_EQ(info.directory, k.exists) << k.name;
        EXPECT_EQ(info.owned, k.exists) << k.name;
        EXPECT_EQ(info.mode, k.shown_mode) << k.name;
        EXPECT_EQ(!runtime_dir().empty(), k.usable) << k.name;
    }
}

TEST_F(NamedObjects, MutexIsRecursiveForOwnerAndAbandonedWhenThreadEnds) {
    // Creating with true makes the caller the owner at level one. The wait below makes it two, so
    // two releases succeed and the third fails with kErrNotOwner.
    auto m = NamedMutex::create("m", true);
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->owned_by_caller());
    EXPECT_EQ(wait(*m, 0), kWaitObject0); // second level
    // The waiting is done in another thread because recursion belongs to the owning thread: there
    // the same wait times out, and its result comes back as the exit code.
    auto other = start_thread([&] { return wait(*m, 0); });
    ASSERT_EQ(wait(*other, 5000), kWaitObject0);
    EXPECT_EQ(other->exit_code(), kWaitTimeout);
    EXPECT_TRUE(m->release());
    EXPECT_TRUE(m->release());
    EXPECT_FALSE(m->release());
    EXPECT_EQ(last_error(), kErrNotOwner);

    // A second handle of this process is the same mutex.
    auto m2 = NamedMutex::open("m");
    ASSERT_TRUE(m2);
    auto holder = start_thread([&] { return wait(*m2, 0); }); // ends while owning it
    ASSERT_EQ(wait(*holder, 5000), kWaitObject0);
    ASSERT_EQ(holder->exit_code(), kWaitObject0);
    // An abandoned result still hands over ownership, so it needs a release like an ordinary wait.
    // The abandoned mark is used up by it, and the next wait gives a plain kWaitObject0.
    EXPECT_EQ(wait(*m, 1000), kWaitAbandoned0);
    EXPECT_TRUE(m->release());
    EXPECT_EQ(wait(*m, 0), kWaitObject0); // not abandoned a second time
    EXPECT_TRUE(m->release());
}

namespace {
// A thread-local that is slow to go: a thread that ends spends a while in
// its thread-local destructors.
struct SlowToGo {
    // Only a thread that sets this pays the 300 ms, so other threads that end are not slowed.
    bool used = false;
    ~SlowToGo() {
        if (used) sleep_ms(300);
    }
};
thread_local SlowToGo t_slow_to_go;
} // namespace

// The thread is seen to end only once its mutex is handed over: the waiter
// that saw it end takes the mutex at once, abandoned.
TEST_F(NamedObjects, MutexAbandonedBeforeTheOwnersEndIsSeen) {
    auto m = NamedMutex::create("slow", false);
    ASSERT_TRUE(m);
    auto holder = start_thread([&] {
        // The wait must come before t_slow_to_go is touched. Thread-locals go in the reverse order
        // of their construction, so the sleep then happens while the thread still owns the mutex,
        // which stretches the moment this test is about.
        const uint32_t r = wait(*m, 0);
        t_slow_to_go.used = true; // destroyed before the owned list's own
        return r;
    });
    ASSERT_EQ(wait(*holder, 5000), kWaitObject0);
    ASSERT_EQ(holder->exit_code(), kWaitObject0);
    // The time-out is zero on purpose: if the thread's end could be seen before its mutex was
    // handed over, this wait would fall into the 300 ms gap and time out.
    EXPECT_EQ(wait(*m, 0), kWaitAbandoned0);
    EXPECT_TRUE(m->release());
}

TEST_F(NamedObjects, MutexOfKilledProcessIsHandedOverAsAbandoned) {
    // Made before the child starts, so the child joins this event. It is a manual-reset one and
    // stays set however late the parent gets to wait for it.
    auto ready = NamedEvent::create("ready", true, false);
    auto m = NamedMutex::create("held", false);
    ASSERT_TRUE(ready && m);
    auto p = child("hold-mutex", {"held", "ready"});
    ASSERT_TRUE(p);
    ASSERT_EQ(wait(*ready, 10000), kWaitObject0);
    EXPECT_EQ(wait(*m, 0), kWaitTimeout);

    // A waiter already sleeping on the mutex takes it once the holder dies.
    std::atomic<uint32_t> result{1234};
    auto waiter = start_thread([&] {
        result = wait(*m, 10000);
        // The waiter has to release before it ends. Otherwise its own end would abandon the mutex
        // again, and the plain wait at the bottom of the test would get kWaitAbandoned0.
        if (result == kWaitAbandoned0) m->release();
        return 0u;
    });
    // Gives the waiter time to fall asleep on the mutex. If it is slower than that, it still gets
    // the abandoned result, but the wake-up of a sleeping waiter is not exercised.
    sleep_ms(50);
    ASSERT_TRUE(p->terminate(9));
    ASSERT_EQ(wait(*p, 10000), kWaitObject0);
    // The number passed to terminate() comes back as the exit code.
    EXPECT_EQ(p->exit_code(), 9u);
    ASSERT_EQ(wait(*waiter, 10000), kWaitObject0);
    EXPECT_EQ(result.load(), kWaitAbandoned0);
    EXPECT_EQ(wait(*m, 0), kWaitObject0);
    EXPECT_TRUE(m->release());
}

TEST_F(NamedObjects, MappingOfKilledLastHolderStartsAfresh) {
    auto ready = NamedEvent::create("ready", true, false);
    auto p = child("hold-mapping", {"pool", "ready"});
    ASSERT_TRUE(p);
    ASSERT_EQ(wait(*ready, 10000), kWaitObject0);
    {
        // The inner scope closes this handle again, which leaves the child as the last holder.
        // Were it still open, the mapping would live on after the kill and the create further down
        // would join it.
        auto joined = NamedMapping::create("pool", 4096);
        ASSERT_TRUE(joined);
        EXPECT_TRUE(joined->existed());
        EXPECT_EQ(static_cast<unsigned char*>(joined->data())[100], 0xAB);
    }
    p->terminate(1);
    ASSERT_EQ(wait(*p, 10000), kWaitObject0);
    auto fresh = NamedMapping::create("pool", 4096);
    ASSERT_TRUE(fresh);
    // The killed child could not tidy up after itself, so create has to notice that no living
    // holder is left: the mapping counts as new, and byte 100 reads 0 instead of 0xAB.
    EXPECT_FALSE(fresh->existed());
    EXPECT_EQ(static_cast<unsigned char*>(fresh->data())[100], 0);
    EXPECT_EQ(fresh->size(), 4096u);
}

TEST_F(NamedObjects, EventFromOtherProcessWakesWaiter) {
    auto ev = NamedEvent::create("go", false, false);
    ASSERT_TRUE(ev);
    // The child delays its set by 100 ms so that the parent is likely to be asleep in its wait by
    // then, which tests a wake-up across processes and not just a look at an event already set.
    auto p = child("set-event", {"go", "100"});
    ASSERT_TRUE(p);
    EXPECT_EQ(wait(*ev, 10000), kWaitObject0);
    EXPECT_FALSE(ev->is_set()); // auto reset
    ASSERT_EQ(wait(*p, 10000), kWaitObject0);
    EXPECT_EQ(p->exit_code(), 0u);
}

TEST_F(NamedObjects, WaitAllTakesEventAndMutexTogether) {
    auto ev = NamedEvent::create("e", true, false);
    auto m = NamedMutex::create("m", false);
    ASSERT_TRUE(ev && m);
    // These two in-process events fix the order: the test goes on only after the holder owns the
    // mutex, and the holder lets go only when told. The release has to be made in that thread,
    // since it is the owner.
    Event taken(true, false), done(true, false);
    auto holder = start_thread([&] {
        if (wait(*m, 0) != kWaitObject0) return 1u;
        taken.set();
        wait(done, 10000);
        m->release();
        return 0u;
    });
    ASSERT_EQ(wait(taken, 10000), kWaitObject0);
    ev->set();
    // The event is set but the mutex is held: nothing may be taken yet.
    EXPECT_EQ(wait_multiple({ev.get(), m.get()}, true, 0), kWaitTimeout);
    done.set();
    // The wait may start before the holder has released, so it has a time-out of 5000 where the
    // one above had 0. Once it succeeds, this thread owns the mutex.
    EXPECT_EQ(wait_multiple({ev.get(), m.get()}, true, 5000), kWaitObject0);
    EXPECT_TRUE(m->owned_by_caller());
    EXPECT_TRUE(m->release());
    ASSERT_EQ(wait(*holder, 5000), kWaitObject0);
    EXPECT_EQ(holder->exit_code(), 0u);
}

TEST_F(NamedObjects, OneWaitCoversNamedAndInProcessObjects) {
    auto named = NamedEvent::create("e", false, false);
    Event local(false, false);
    ASSERT_TRUE(named);
    auto setter = start_thread([&] {
        sleep_ms(50);
        local.set();
        return 0u;
    });
    // When any one object will do, the result is kWaitObject0 plus the place in the list: local is
    // at index 1. This wait also resets local, so the later wait can be met by named alone, at
    // index 0.
    EXPECT_EQ(wait_multiple({named.get(), &local}, false, 5000), kWaitObject0 + 1);
    wait(*setter, 5000);
    named->set();
    EXPECT_EQ(wait_multiple({named.get(), &local}, false, 0), kWaitObject0);
}

TEST_F(NamedObjects, SemaphoreCountsUpToItsMaximum) {
    auto s = SharedSemaphore::create("s", 1, 2);
    ASSERT_TRUE(s);
    EXPECT_EQ(wait(*s, 0), kWaitObject0);
    EXPECT_EQ(wait(*s, 0), kWaitTimeout);
    long previous = -1;
    // The count goes from 1 to 0 with the first wait, and the second times out. Releasing 2
    // reports the earlier count of 0 and reaches the maximum of 2; one more would make 3, so it is
    // refused whole and the count stays at 2.
    EXPECT_TRUE(s->release(2, &previous));
    EXPECT_EQ(previous, 0);
    EXPECT_FALSE(s->release(1));
    EXPECT_EQ(last_error(), kErrTooManyPosts);
    EXPECT_EQ(s->count(), 2);
    EXPECT_FALSE(SharedSemaphore::create("bad", 3, 2));
    EXPECT_EQ(last_error(), kErrInvalidParameter);
}

TEST_F(NamedObjects, MappingIsSharedAndKeepsItsSize) {
    auto a = NamedMapping::create("map", 100);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->size(), 100u);
    static_cast<char*>(a->data())[5] = 'x';
    // Joining ignores the size asked for: this handle gets all 100 bytes of the first create, not
    // 50.
    auto b = NamedMapping::create("map", 50);
    ASSERT_TRUE(b);
    EXPECT_TRUE(b->existed());
    EXPECT_EQ(b->size(), 100u);
    EXPECT_EQ(static_cast<char*>(b->data())[5], 'x');
    EXPECT_FALSE(NamedMapping::open("missing"));
    EXPECT_EQ(last_error(), kErrFileNotFound);
}

// ---- processes ----------------------------------------------------------------

TEST_F(NamedObjects, ProcessGetsItsArgumentsUnchanged) {
    const std::string out = tmp_ + "/args.txt";
    // A shell would change each of these except "-pr": it would strip quotes, split at spaces,
    // expand $HOME, run the backticks and cut at the semicolon. None holds a line break, because
    // the child writes one argument a line.
    const std::vector<std::string> given{"-pr", "\"quoted\" path", "a b", "$HOME", "`x`;y"};
    std::vector<std::string> args{out};
    args.insert(args.end(), given.begin(), given.end());
    auto p = child("echo", args);
    ASSERT_TRUE(p);
    ASSERT_EQ(wait(*p, 10000), kWaitObject0);
    EXPECT_EQ(p->exit_code(), 7u);
    std::ifstream in(out);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    EXPECT_EQ(lines, given);
}

TEST_F(NamedObjects, MissingProgramIsReported) {
    EXPECT_FALSE(start_process({tmp_ + "/no-such-program"}));
    EXPECT_EQ(last_error(), kErrFileNotFound);
    // An empty argument list names no program at all, so it is a bad parameter and not a missing
    // file.
    EXPECT_FALSE(start_process({}));
    EXPECT_EQ(last_error(), kErrInvalidParameter);
}

TEST_F(NamedObjects, ExeSuffixRunsTheProgramWithoutIt) {
    const std::string prog = tmp_ + "/tool";
    {
        // The block closes the script before it is started: its text must be on disk by then, and
        // Linux can refuse to run a file that is still open for writing.
        std::ofstream s(prog);
        s << "#!/bin/sh\nexit 3\n";
    }
    chmod(prog.c_str(), 0700);
    auto p = start_process({prog + ".exe"});
    ASSERT_TRUE(p);
    ASSERT_EQ(wait(*p, 10000), kWaitObject0);
    EXPECT_EQ(p->exit_code(), 3u);
    EXPECT_FALSE(p->running());
    // find_program names the file the start runs.
    EXPECT_EQ(find_program(prog + ".exe"), prog);
    EXPECT_EQ(find_program(prog), prog);
    EXPECT_EQ(find_program(prog + ".EXE"), prog);
    EXPECT_EQ(find_program(tmp_ + "/no-such-program.exe"), "");
    EXPECT_EQ(find_program(""), "");
    EXPECT_FALSE(find_program("sh").empty()) << "looked up in PATH";
}

// A program that is there but may not be run is refused with access denied
// (5), however it was found: by its path, through its "Name.exe" name, or in
// PATH. Only a program found nowhere is file-not-found (2). In PATH a runnable
// file later in the list wins over one that may not be run.
TEST_F(NamedObjects, AProgramThatMayNotRunIsAccessDenied) {
    const std::string locked = tmp_ + "/locked";
    const std::string runnable = tmp_ + "/runnable";
    const std::string script = "#!/bin/sh\nexit 4\n";
    for (const std::string& dir : {locked, runnable}) {
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        std::ofstream(dir + "/tool") << script;
    }
    // With no execute bit set at all, even root may not run the file, so the refusals hold
    // whichever user runs the tests.
    ASSERT_EQ(chmod((locked + "/tool").c_str(), 0644), 0);
    ASSERT_EQ(chmod((runnable + "/tool").c_str(), 0700), 0);
    const char* old_path = std::getenv("PATH");
    const std::string saved = old_path ? old_path : "";
    struct Case {
        const char* what;
        std::string path_variable; // "" leaves PATH alone
        std::string program;
        uint32_t error; // 0: started
    } cases[] = {
        {"by its path", "", locked + "/tool", kErrAccessDenied},
        {"through its .exe name", "", locked + "/tool.exe", kErrAccessDenied},
        {"through its .EXE name", "", locked + "/tool.EXE", kErrAccessDenied},
        {"in PATH", locked, "tool", kErrAccessDenied},
        {"in PATH through its .exe name", locked, "tool.exe", kErrAccessDenied},
        {"in PATH after one that may not run", locked + ":" + runnable, "tool", 0},
        {"missing", "", tmp_ + "/locked/other.exe", kErrFileNotFound},
        {"missing from PATH", locked, "other", kErrFileNotFound},
    };
    for (const Case& c : cases) {
        if (!c.path_variable.empty()) setenv("PATH", c.path_variable.c_str(), 1);
        set_last_error(0);
        auto p = start_program(c.program, {"tool"});
        // The error is kept before setenv and the checks below can disturb it. PATH is put back
        // before them too, since a failing ASSERT leaves the test at once and later tests would
        // inherit the changed PATH.
        const uint32_t error = last_error();
        setenv("PATH", saved.c_str(), 1);
        if (c.error == 0) {
            ASSERT_TRUE(p) << c.what << ": error " << error;
            ASSERT_EQ(wait(*p, 10000), kWaitObject0) << c.what;
            // Exit code 4 shows that the script itself ran: in the row with both folders the
            // search passed over locked/tool and went on to runnable/tool.
            EXPECT_EQ(p->exit_code(), 4u) << c.what;
        } else {
            EXPECT_FALSE(p) << c.what;
            EXPECT_EQ(error, c.error) << c.what;
        }
    }
    // find_program still names only a file that runs.
    EXPECT_EQ(find_program(locked + "/tool.exe"), "");
}

TEST_F(NamedObjects, LivenessTellsReusedIdsApart) {
    // A process id can be given out again after its process ends, so the id is paired with a start
    // time: the same id with start + 1 counts as a different process, which is not alive. The
    // optional thread id narrows it further, and 0x3FFFFFFF lies above any id Linux hands out, so
    // that look-up fails although the process lives.
    const int me = current_process_id();
    const uint64_t start = current_process_start_time();
    ASSERT_NE(start, 0u);
    EXPECT_TRUE(process_alive(me, start, static_cast<int>(current_thread_id())));
    EXPECT_FALSE(process_alive(me, start + 1));
    EXPECT_FALSE(process_alive(me, start, 0x3FFFFFFF));
}

} // namespace
