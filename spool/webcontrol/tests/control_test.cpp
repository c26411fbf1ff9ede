// The web control object against a stand-in page and a stand-in engine end
// of the pipe (this test serves "\\.\pipe\SpoolerWebViewer" itself).
#include <algorithm>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ostrel/Control.h"
#include "ostrel/MessageW.h"
#include "ostrel/PipeW.h"
#include "platetest/temp.h"
#include "platform/clock.h"
#include "platform/pipe.h"

using namespace ostrel;
namespace fs = std::filesystem;

// The largest single block asked of the allocator while a test watches: a
// read of the file view must take memory by what it returns, not by what the
// page asks for.
static std::atomic<bool> g_watchAllocations{false};
// Only ever raised by Allocate, so a test must set it back to 0 before it starts to watch.
static std::atomic<std::size_t> g_largestAllocation{0};

// Every form of the plain allocation is replaced, so that each block is
// given back by the form that made it.
static void* Allocate(std::size_t size) noexcept {
    if (g_watchAllocations) {
        std::size_t seen = g_largestAllocation;
        // A failed exchange loads the current maximum into seen, so the loop ends once this size
        // is stored or another thread has stored one at least as large. Nothing here may allocate,
        // or operator new would call itself.
        while (size > seen && !g_largestAllocation.compare_exchange_weak(seen, size)) {
        }
    }
    // malloc(0) may return null, which the callers would take for a lack of memory; one byte gives
    // an empty request a pointer of its own.
    return std::malloc(size ? size : 1);
}
void* operator new(std::size_t size) {
    if (void* p = Allocate(size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    if (void* p = Allocate(size)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return Allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return Allocate(size);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}

namespace {

std::string Narrow(std::u16string_view s) {
    std::string out;
    for (char16_t c : s)
        out += c < 0x80 ? char(c) : '?';
    return out;
}

// Widens byte by byte without decoding, so it fits ASCII only. Names beyond ASCII are written as
// u"" literals in the tests instead.
std::u16string W(const std::string& s) {
    return std::u16string(s.begin(), s.end());
}

// A page held in memory: it answers with the preset cookie and query whatever name is asked for,
// and gathers what the control writes. The lock covers the written text alone; the other fields
// are plain and are set by the test between calls.
class FakePage : public PageContext {
public:
    HRESULT RequestCookie(std::u16string_view, std::u16string& value) override {
        value = cookie;
        return S_OK;
    }
    HRESULT ServerVariable(std::u16string_view, std::u16string& value) override {
        value = query;
        return S_OK;
    }
    HRESULT Write(std::u16string_view text) override {
        std::lock_guard<std::mutex> g(lock);
        written += Narrow(text);
        // Runs with the lock still held, on the thread that writes. A callback that called
        // Written() or Write() would lock the same mutex twice, so it may use only the text it is
        // given.
        if (onWrite) onWrite(Narrow(text));
        return S_OK;
    }
    HRESULT SetResponseCookie(std::u16string_view name, std::u16string_view value,
                              std::u16string_view attributes) override {
        // Nothing is put between value and attributes, so the attributes must bring their own ";
        // ". Only the last cookie set is kept.
        setCookie = Narrow(name) + "=" + Narrow(value) + Narrow(attributes);
        return S_OK;
    }
    std::string Written() {
        std::lock_guard<std::mutex> g(lock);
        return written;
    }

    std::u16string cookie, query;
    std::string setCookie;
    std::function<void(const std::string&)> onWrite;

private:
    std::mutex lock;
    std::string written;
};

// The engine's end of the pipe: records every text, answers 3/33 with
// `statusReply` when set.
class FakeEngine {
public:
    // The pipe is made before the thread starts, because Serve uses it at once, and so that a
    // client can find it as soon as the constructor returns. If it can't be made, Serve ends
    // immediately and ok() tells the test.
    explicit FakeEngine(std::string statusReply) : reply_(std::move(statusReply)) {
        pipe_ = plat::NamedPipe::create_server(kEnginePipe, 1);
        thread_ = std::thread([this] { Serve(); });
    }
    // The join must come before the members go, since Serve uses them all. The thread notices
    // stop_ after its current wait, which is kept to 20 ms for that reason.
    ~FakeEngine() {
        stop_ = true;
        thread_.join();
    }
    bool ok() const { return pipe_ != nullptr; }
    std::vector<std::u16string> Texts() {
        std::lock_guard<std::mutex> g(lock_);
        return texts_;
    }
    // Whether `text` arrives within `ms`: the engine's thread reads the pipe
    // on its own pace, so a text just sent may not be recorded yet.
    bool Received(const std::u16string& text, int ms = 20000) {
        // The list is looked at before the time is, so even ms = 0 checks once. Only the sleeps
        // are counted, so the real wait can be somewhat longer than ms.
        for (int waited = 0;; waited += 10) {
            {
                // The inner block frees the lock before the sleep; otherwise Serve could not
                // record the very text being waited for.
                std::lock_guard<std::mutex> g(lock_);
                if (std::find(texts_.begin(), texts_.end(), text) != texts_.end()) return true;
            }
            if (waited >= ms) return false;
            plat::sleep_ms(10);
        }
    }

private:
    // Gathers bytes in pending and cuts frames from its front, because one read may bring part of
    // a frame or several at once. When TakeFrameW uses no bytes the rest stays for the next read;
    // when it uses some without giving a whole text, those are dropped and the loop goes on.
    void Serve() {
        if (!pipe_) return;
        std::vector<uint8_t> pending;
        while (!stop_) {
            if (!pipe_->wait_readable(20)) continue;
            uint8_t buf[4096];
            uint32_t got = 0;
            if (!pipe_->read(buf, sizeof buf, got, 20)) {
                // A failed read is tried again after a short pause, so a pipe without a client
                // does not keep the loop spinning.
                plat::sleep_ms(5);
                continue;
            }
            pending.insert(pending.end(), buf, buf + got);
            std::size_t used = 0;
            std::u16string text;
            while (!pending.empty()) {
                const bool whole = TakeFrameW(pending.data(), pending.size(), used, text);
                if (used == 0) break;
                pending.erase(pending.begin(), pending.begin() + long(used));
                if (!whole) continue;
                {
                    std::lock_guard<std::mutex> g(lock_);
                    texts_.push_back(text);
                }
                // The text keeps its leading 0xFEFF at index 0, so a status request has "3;33;" at
                // index 1. Each such request is answered, and with an empty reply_ the engine only
                // records.
                if (!reply_.empty() && text.find(u"3;33;") == 1) Send(W(reply_));
            }
        }
    }
    void Send(const std::u16string& text) {
        std::vector<uint8_t> frame;
        // Counts the mark before the text and the zero after it, two bytes each, but not the four
        // length bytes. "0;66;2;0;;" has 10 characters, so the length is (10 + 2) * 2 = 24 and the
        // whole frame takes 28 bytes, with the low byte first throughout.
        const uint32_t length = uint32_t((text.size() + 2) * 2);
        for (int i = 0; i < 4; ++i)
            frame.push_back(uint8_t(length >> (8 * i)));
        for (char16_t c : u"\xFEFF" + text + u'\0') {
            frame.push_back(uint8_t(c));
            frame.push_back(uint8_t(c >> 8));
        }
        uint32_t written = 0;
        pipe_->write(frame.data(), uint32_t(frame.size()), written, 1000);
    }

    std::string reply_;
    std::unique_ptr<plat::NamedPipe> pipe_;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::vector<std::u16string> texts_;
    std::thread thread_;
};

// Gives each test a ControlProcess of its own, an empty temporary home folder and waits cut to
// milliseconds. No engine is started here; a test that wants one makes a FakeEngine.
class Control : public ::testing::Test {
protected:
    void SetUp() override {
        PipeTimingsW t;
        t.connectWaitMs = 20;
        t.connectWaits = 2;
        t.reconnectPauseMs = 20;
        t.sendRetryPauseMs = 5;
        process_ = std::make_unique<ControlProcess>();
        process_->settings.statusPollMs = 20;
        process_->settings.lockPollMs = 5;
        process_->settings.lockTimeoutMs = 60;
        // The loads pause this long after each failed open. With none of the three files present a
        // refresh makes 6 + 3 + 3 tries, so it costs about 12 ms.
        process_->world.retryPauseMs = 1;
        // These timings are not part of process_, so they also hold for a ControlProcess that a
        // test makes itself.
        PipeSetTimingsW(t);
        home_ = platetest::MakeTempFolder("ostrelctl");
        ::setenv("OstrelHOME", home_.c_str(), 1);
    }
    void TearDown() override {
        // The process object goes first, so that its home folder outlasts whatever it does while
        // being destroyed.
        process_.reset();
        fs::remove_all(home_);
    }

    std::unique_ptr<ControlProcess> process_;
    std::string home_;
};

} // namespace

// A command refused for want of a connection still returns S_OK: the refusal shows in the message
// on the page and in the result left unset. SuspendTask is the exception and gives its error in
// the result.
TEST_F(Control, CommandsBeforeConnect) {
    FakePage page;
    Ostrelcontrol c(*process_);
    ASSERT_EQ(c.OnStartPage(&page), S_OK);
    const struct {
        const char* method;
        std::function<HRESULT(Ostrelcontrol::Out&)> call;
    } cases[] = {
        {"SuspendFile", [&](auto& v) { return c.SuspendFile(7, v); }},
        {"ResumeFile", [&](auto& v) { return c.ResumeFile(7, v); }},
        {"DeleteFile", [&](auto& v) { return c.DeleteFile(7, v); }},
        {"RequeueFile", [&](auto& v) { return c.RequeueFile(7, v); }},
        {"MoveFile", [&](auto& v) { return c.MoveFile(2, 7, v); }},
        {"ResumeTask", [&](auto& v) { return c.ResumeTask(1, v); }},
        {"SuspendOstrel", [&](auto& v) { return c.SuspendOstrel(v); }},
        {"ResumeOstrel", [&](auto& v) { return c.ResumeOstrel(v); }},
    };
    // All the cases write to one page, whose text keeps growing; each search includes the method's
    // name, so an earlier message cannot satisfy a later case.
    for (const auto& k : cases) {
        Ostrelcontrol::Out v;
        EXPECT_EQ(k.call(v), S_OK);
        EXPECT_FALSE(v) << k.method;
        EXPECT_NE(page.Written().find(std::string("<BR>ALT: Ostrelcontrol::") + k.method +
                                      "() Not connected to Ostrel Workflow server."),
                  std::string::npos)
            << k.method;
    }
    // SuspendTask sends regardless, into no pipe slot.
    Ostrelcontrol::Out v;
    EXPECT_EQ(c.SuspendTask(0, v), S_OK);
    EXPECT_EQ(Narrow(*v), "0 <BR>Failed with error = 20");
    v.reset();
    EXPECT_EQ(c.Detach(v), S_OK);
    EXPECT_FALSE(v);
    EXPECT_NE(page.Written().find("<BR>ALT: Ostrelcontrol::Detach() nothing to detach."),
              std::string::npos);
    // None of the calls above, refused or failed, may leave the lock set, or the next command
    // would wait for it.
    EXPECT_FALSE(process_->commandLock);
    EXPECT_EQ(c.OnStartPage(nullptr), E_POINTER);
}

TEST_F(Control, ConnectStatusAndCommandsThroughTheEngine) {
    const struct { std::string reply, digit; } cases[] = {{"0;66;2;0;;", "1"}, {"0;65;2;0;;", "2"}};
    for (const auto& k : cases) {
        // Declared first in the round and so destroyed last: the engine's end of the pipe outlives
        // the control and the process that use it.
        FakeEngine engine(k.reply);
        ASSERT_TRUE(engine.ok());
        // A new process for each round, so that the second reply is not read over the connection
        // of the first.
        auto process = std::make_unique<ControlProcess>();
        process->settings.statusPollMs = 20;
        process->settings.statusPolls = 250; // the listen thread connects meanwhile
        FakePage page;
        Ostrelcontrol c(*process);
        ASSERT_EQ(c.OnStartPage(&page), S_OK);
        Ostrelcontrol::Out v;
        // The first status request may come before the pipe is connected.
        for (int i = 0; i < 50 && (!v || *v == u"0"); ++i)
            c.Connect(v);
        EXPECT_EQ(Narrow(*v), k.digit);
        EXPECT_NE(page.Written().find(" successfully created pipe.<BR>"), std::string::npos);
        v.reset();
        // Success leaves the result unset; what was really sent is checked below from the engine's
        // records.
        EXPECT_EQ(c.MoveFile(2, 7, v), S_OK);
        EXPECT_FALSE(v);
        v.reset();
        EXPECT_EQ(c.Detach(v), S_OK);
        EXPECT_EQ(Narrow(*v), "0");
        c.OnEndPage();
        // The literal is split because a hex escape takes every hex digit that follows: "\xFEFF3"
        // would be read as one longer number. In the second text 131079 is 2 * 65536 + 7, the two
        // arguments of MoveFile(2, 7) in one number.
        EXPECT_TRUE(engine.Received(u"\xFEFF"
                                    u"3;33;1;65538;empty1;empty2"));
        EXPECT_TRUE(engine.Received(u"\xFEFF"
                                    u"3;13;1;131079;empty1;empty2"));
    }
}

// With no pipe to reach, Connect still returns S_OK and reports "0". From then on commands are no
// longer refused as not connected but run into the timeout, error 2013. DeleteFile puts its
// message on the page, ResumeOstrel and SuspendOstrel put theirs in the result.
TEST_F(Control, WithoutAnEngine) {
    FakePage page;
    Ostrelcontrol c(*process_);
    ASSERT_EQ(c.OnStartPage(&page), S_OK);
    Ostrelcontrol::Out v;
    EXPECT_EQ(c.Connect(v), S_OK);
    EXPECT_EQ(Narrow(*v), "0");
    EXPECT_NE(page.Written().find("Ostrel engine is <font color=\"#FF0000\">NOT responding</font> "
                                  "or NOT running on this server "),
              std::string::npos);
    v.reset();
    EXPECT_EQ(c.GetOstrelStatus(v), kNotResponding);
    // rfind with position 0 can match only at the very start, so a result of 0 means "begins
    // with". The tests below use the same form.
    EXPECT_EQ(Narrow(*v).rfind("Ostrel engine is <font", 0), 0u);
    v.reset();
    EXPECT_EQ(c.DeleteFile(7, v), S_OK);
    EXPECT_NE(page.Written().find("<BR>ALT: Ostrelcontrol::DeleteFile() JobID = 7 <BR>Failed with "
                                  "error = 2013 Comms Timeout, Ostrel NOT responding or NOT "
                                  "running."),
              std::string::npos);
    v.reset();
    EXPECT_EQ(c.ResumeOstrel(v), S_OK);
    EXPECT_EQ(Narrow(*v),
              "<BR>Failed with error = 2013 Comms Timeout, Ostrel NOT responding or NOT running.");
    v.reset();
    EXPECT_EQ(c.SuspendOstrel(v), S_OK);
    EXPECT_EQ(Narrow(*v), "<BR>Failed with error = 2013");
}

// The computer's name is shown as it is named, also when it is not ASCII.
// A child process names its computer in a namespace of its own, where the
// system allows that.
TEST_F(Control, NotRespondingNamesAComputerThatIsNotAscii) {
    // Set before the fork, so that the child's copy has it too and gives up soon.
    process_->settings.statusPolls = 2;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child reports by exit code: 0 when the name was shown, 1 when not, 2 when the computer
    // could not be named. It must leave through _exit, as a normal return would run the fixture's
    // TearDown and remove the parent's home folder.
    if (child == 0) {
        const char name[] = "M\xC3\xBCnchen-\xE5\xB0\x81";
        // A namespace for the name alone needs a privilege; the second try adds a user namespace,
        // which grants it inside. That call needs a process with a single thread, as a forked
        // child is. sizeof name - 1 leaves out the closing zero.
        if ((::unshare(CLONE_NEWUTS) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWUTS) != 0) ||
            ::sethostname(name, sizeof name - 1) != 0)
            ::_exit(2);
        FakePage page;
        Ostrelcontrol c(*process_);
        Ostrelcontrol::Out v;
        const bool shown =
            c.OnStartPage(&page) == S_OK && c.GetOstrelStatus(v) == kNotResponding && v &&
            v->find(u"running on this server M\u00FCnchen-\u5C01.<BR>") != std::u16string::npos;
        ::_exit(shown ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "the computer cannot be named here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Runs StartOstrel twice against a lock already set. In the first round the page's callback frees
// it after the second dot; in the second nobody does, and the command goes on after the 60 ms
// timeout, saying that the lock is ignored.
TEST_F(Control, CommandLockWaitsThenGoesOn) {
    for (const bool released : {true, false}) {
        FakePage page;
        Ostrelcontrol c(*process_);
        ASSERT_EQ(c.OnStartPage(&page), S_OK);
        process_->commandLock = true; // another page's command runs
        int dots = 0;
        page.onWrite = [&](const std::string& t) {
            // Only the dots written one at a time while waiting are counted. The callback touches
            // the flag and not the page, whose lock is held here.
            if (t == "." && ++dots == 2 && released) process_->commandLock = false;
        };
        Ostrelcontrol::Out v;
        EXPECT_EQ(c.StartOstrel(v), S_OK);
        const std::string w = page.Written();
        // The 180 seconds are part of the expected text even though the fixture sets the timeout
        // to 60 ms.
        EXPECT_EQ(w.rfind("<BR>ALT: Ostrelcontrol::SetLock() DLL is in use by another user, max "
                          "time out in 180 seconds, retrying..",
                          0),
                  0u)
            << w;
        EXPECT_EQ(w.find("lock ignored") != std::string::npos, !released) << w;
        // Holds in both rounds: a command that ignored the lock also leaves it clear when it ends.
        EXPECT_FALSE(process_->commandLock);
        c.OnEndPage();
    }
}

// A command lock left set (a page that ended inside a command) is cleared
// by Connect before its status check, which then runs without waiting.
TEST_F(Control, ConnectClearsALeftCommandLock) {
    FakePage page;
    Ostrelcontrol c(*process_);
    ASSERT_EQ(c.OnStartPage(&page), S_OK);
    process_->commandLock = true;
    Ostrelcontrol::Out v;
    EXPECT_EQ(c.Connect(v), S_OK);
    EXPECT_EQ(Narrow(*v), "0");
    // Taken before the second Connect, so the check for "SetLock()" speaks of the first one alone.
    const std::string w = page.Written();
    EXPECT_EQ(w.find("SetLock()"), std::string::npos) << w;
    EXPECT_NE(w.find("NOT responding"), std::string::npos) << w;
    EXPECT_FALSE(process_->commandLock);
    // Connected already: the status check comes first, the lock is clear
    // after it.
    process_->commandLock = true;
    v.reset();
    EXPECT_EQ(c.Connect(v), S_OK);
    EXPECT_FALSE(process_->commandLock);
    c.OnEndPage();
}

// The file view reads a job's own file in its queue's folder and nothing
// else: not the spool's other files (the users' file above all), not other
// files of the queue folder, not what a link or ".." leads to. A read gives
// the bytes asked for that the file holds, up to its first zero byte,
// however large the request.
TEST_F(Control, ReadsOnlyTheJobsFilesAndWhatTheyHold) {
    const std::string queueDir = platetest::MakeTempFolder("ostrelqueue");
    const std::string outside = platetest::MakeTempFolder("ostreloutside");
    // The load asks for "queues.cfg"; the capital letter here is bridged by ResolveNoCase. A job
    // names its queue by position from 0, so queue 0 is Proof in queueDir and queue 1 is Spool in
    // the home folder itself.
    platetest::WriteFile(home_ + "/Queues.cfg",
                         "Proof::1::" + queueDir + "::202\r\nSpool::2::" + home_ + "::202\r\n");
    // Builds a line with the 17 fields that AddItem requires: seven written out and ten more of
    // "0". The line feed matters, since LoadJobs ignores a last line without an end.
    const auto entry = [](int id, int queue, const std::string& name) {
        std::string line =
            std::to_string(id) + "::" + std::to_string(queue) + "::" + name + "::4::1::0::shown";
        for (int i = 8; i <= 17; ++i)
            line += "::0";
        return line + "\n";
    };
    fs::create_directories(home_ + "/queue");
    // A name of 80 characters of three bytes each in UTF-8.
    std::string wideName;
    for (int i = 0; i < 80; ++i)
        wideName += "\xE4\xB8\xAD";
    // Some of these jobs must be refused although they are listed: 3 is a link, 4 and 5 name the
    // users' file in two spellings, and 6 climbs out of its folder. Without them the refusals
    // would only show that unlisted files are turned away.
    platetest::WriteFile(
        home_ + "/queue/engine.q",
        entry(1, 0, "job.tif") + entry(2, 0, "M\xC3\xBCller.tif") + entry(3, 0, "link") +
            entry(4, 1, "Users.cfg") + entry(5, 1, "users.CFG") + entry(6, 0, "../outside.tif") +
            entry(7, 0, "big.ps") + entry(8, 0, wideName + ".tif") + entry(9, 0, "plate.tif"));
    std::string content(20000, 'a');
    // The zero byte divides the file: a read from 0 ends at 17000 however much is asked for, while
    // one from 19998 starts behind the zero and gets the last two bytes.
    content[17000] = '\0';
    platetest::WriteFile(queueDir + "/job.tif", content);
    platetest::WriteFile(queueDir + "/M\xC3\xBCller.tif", "umlaut");
    constexpr std::size_t kBig = 3u << 20; // a job of 3 MiB with no zero byte
    platetest::WriteFile(queueDir + "/big.ps", std::string(kBig, 'p'));
    platetest::WriteFile(queueDir + "/other.tif", "not a job");
    platetest::WriteFile(home_ + "/note.txt", "spool note");
    platetest::WriteFile(home_ + "/Users.cfg", "hashes");
    platetest::WriteFile(home_ + "/users.CFG", "hashes");
    platetest::WriteFile(outside + "/secret", "secret");
    fs::create_symlink(outside + "/secret", queueDir + "/link");
    FakePage page;
    Ostrelcontrol c(*process_);
    ASSERT_EQ(c.OnStartPage(&page), S_OK);
    const std::string refused = "Error: Failed to open file.";
    // size is the number of bytes asked for and index the offset to start from. From 16990 only 10
    // bytes remain before the zero at 17000, from 16383 there are 617 and from 16384 there are
    // 616. An index at or past the end gives an empty text, which is not the same as a refusal.
    const struct {
        std::u16string path;
        uint32_t size, index;
        std::string expected;
    } cases[] = {
        {W(queueDir + "/job.tif"), 16383, 0, std::string(16383, 'a')},
        {W(queueDir + "/job.tif"), 16384, 0, std::string(16384, 'a')},
        {W(queueDir + "/job.tif"), 100000, 16990, std::string(10, 'a')},
        {W(queueDir + "/job.tif"), 10, 30000, ""},
        {W(queueDir + "/job.tif"), 16385, 0, std::string(16385, 'a')},
        {W(queueDir + "/job.tif"), 0xFFFFFFFFu, 16383, std::string(617, 'a')},
        {W(queueDir + "/job.tif"), 0xFFFFFFFFu, 16384, std::string(616, 'a')},
        {W(queueDir + "/job.tif"), 0xFFFFFFFFu, 0, std::string(17000, 'a')},
        {W(queueDir + "/job.tif"), 0xFFFFFFFFu, 19998, "aa"},
        {W(queueDir + "/job.tif"), 0xFFFFFFFFu, 20000, ""},
        {W(queueDir + "/./job.tif"), 3, 0, "aaa"},
        {W(queueDir) + u"/M\u00FCller.tif", 100, 0, "umlaut"},
        {W(queueDir + "/other.tif"), 100, 0, refused},
        {W(home_ + "/note.txt"), 100, 0, refused},
        {W(home_ + "/Users.cfg"), 100, 0, refused},
        {W(home_ + "/users.CFG"), 100, 0, refused},
        {W(queueDir + "/../" + fs::path(home_).filename().string() + "/Users.cfg"), 100, 0,
         refused},
        {W(outside + "/secret"), 100, 0, refused},
        {W(queueDir + "/link"), 100, 0, refused},
        {W(queueDir + "/missing"), 100, 0, refused},
        {W(queueDir), 100, 0, refused},
    };
    for (const auto& k : cases) {
        Ostrelcontrol::Out v;
        // A refusal also returns S_OK, so only the text tells it from a read that worked.
        EXPECT_EQ(c.ServerReadFile(&k.path, k.size, k.index, v), S_OK);
        EXPECT_EQ(Narrow(*v), k.expected) << Narrow(k.path) << " " << k.size;
    }
    // A name of at most 1024 characters is read whole, however many bytes
    // its characters take: here some 420 characters, over 1200 bytes.
    {
        platetest::WriteFile(queueDir + "/" + wideName + ".tif", "wide");
        // The folder has to exist, because the path below steps into it and back out through "..".
        fs::create_directories(queueDir + "/" + wideName);
        const std::u16string wide(80, u'\u4E2D');
        std::u16string path = W(queueDir);
        // Each turn adds 84 characters that lead nowhere: a slash, 80 wide ones and "/..". Four
        // turns and the file name make 421 characters, plus those of queueDir, while the wide ones
        // alone take 5 * 240 = 1200 bytes.
        for (int i = 0; i < 4; ++i)
            path += u"/" + wide + u"/..";
        path += u"/" + wide + u".tif";
        ASSERT_LE(path.size(), 1024u);
        Ostrelcontrol::Out v;
        EXPECT_EQ(c.ServerReadFile(&path, 100, 0, v), S_OK);
        ASSERT_TRUE(v);
        EXPECT_EQ(Narrow(*v), "wide");
    }
    const std::u16string big = W(queueDir + "/big.ps");
    // With no zero byte in the file, only its end limits a read. From 1 MiB + 7 there are 2097145
    // of the 3145728 bytes left. The last row would wrap round if index and size were added in 32
    // bits, and must still give nothing.
    const struct {
        uint32_t size, index;
        std::size_t expected;
    } bigCases[] = {
        {0xFFFFFFFFu, 0, kBig},
        {(2u << 20) + 1, 1, (2u << 20) + 1},
        {0xFFFFFFFFu, (1u << 20) + 7, kBig - (1u << 20) - 7},
        {0xFFFFFFFFu, kBig, 0},
        {0xFFFFFFFFu, 0xFFFFFFFFu, 0},
    };
    for (const auto& k : bigCases) {
        Ostrelcontrol::Out v;
        EXPECT_EQ(c.ServerReadFile(&big, k.size, k.index, v), S_OK);
        ASSERT_TRUE(v);
        EXPECT_EQ(v->size(), k.expected) << k.size << " from " << k.index;
        EXPECT_EQ(v->find_first_not_of(u'p'), std::u16string::npos);
    }
    // A plate of 64 MiB whose text ends at its fourth byte: whatever the page
    // asks for, the read takes no memory by the file's size.
    {
        const std::string plate = queueDir + "/plate.tif";
        // The explicit length 4 keeps the zero, at which the string would otherwise end. The file
        // is then stretched to 64 MiB by resize_file, so a buffer made by file size would stand
        // out clearly.
        platetest::WriteFile(plate, std::string("II*\0", 4) + std::string(4096, 'x'));
        fs::resize_file(plate, 64u << 20);
        const std::u16string path = W(plate);
        for (const uint32_t size : {16384u, 16385u, 1u << 20, 0xFFFFFFFFu}) {
            Ostrelcontrol::Out v;
            // The maximum is cleared before watching starts, and watching stops before the results
            // are checked, so that blocks taken by Narrow and the test's messages do not count.
            // Other threads' blocks would.
            g_largestAllocation = 0;
            g_watchAllocations = true;
            EXPECT_EQ(c.ServerReadFile(&path, size, 0, v), S_OK);
            g_watchAllocations = false;
            ASSERT_TRUE(v);
            EXPECT_EQ(Narrow(*v), "II*") << size;
            // The limit is 1 MiB, so for the request of exactly 1 MiB even a single buffer of the
            // size asked for would fail.
            EXPECT_LT(g_largestAllocation.load(), std::size_t(1) << 20) << size;
        }
    }
    fs::remove_all(queueDir);
    fs::remove_all(outside);
}

// Follows GetCookie through three states: with no page it gives nothing, with a cookie from the
// browser it returns that and sets none, and without one it makes an identifier of upper-case hex
// digits and sends it to the browser too.
TEST_F(Control, CookieAndTestString) {
    FakePage page;
    Ostrelcontrol c(*process_);
    Ostrelcontrol::Out v;
    EXPECT_EQ(c.GetCookie(v), S_OK); // before the page started
    EXPECT_FALSE(v);
    ASSERT_EQ(c.OnStartPage(&page), S_OK);
    page.cookie = u"ABC123";
    EXPECT_EQ(c.GetCookie(v), S_OK);
    EXPECT_EQ(*v, u"ABC123");
    EXPECT_TRUE(page.setCookie.empty());
    page.cookie.clear();
    v.reset();
    EXPECT_EQ(c.GetCookie(v), S_OK);
    ASSERT_TRUE(v);
    EXPECT_FALSE(v->empty());
    EXPECT_EQ(Narrow(*v).find_first_not_of("0123456789ABCDEF"), std::string::npos);
    // The identifier returned and the one sent as GUID must be the same, or the next request would
    // come back under another.
    EXPECT_EQ(page.setCookie.rfind("GUID=" + Narrow(*v) + "; expires=", 0), 0u);
    // An identifier of the page's user, with no attributes beyond its expiry
    // and path.
    const std::string tail = " GMT; Path=/";
    // Guards the subtraction below, which would wrap on a text shorter than the tail.
    ASSERT_GE(page.setCookie.size(), tail.size());
    EXPECT_EQ(page.setCookie.substr(page.setCookie.size() - tail.size()), tail) << page.setCookie;
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    // tm_year counts from 1900 and the cookie is to last into the next year: a tm_year of 100
    // gives 2001.
    EXPECT_NE(page.setCookie.find(std::to_string(tm.tm_year + 1900 + 1)), std::string::npos);

    v.reset();
    const std::u16string a = u"<b>", b = u"x";
    EXPECT_EQ(c.TestString(&a, &b, v), S_OK);
    EXPECT_EQ(*v, u"Yow");
    // The arguments reach the page with their angle brackets escaped, so "<b>" shows as text and
    // does not act as markup.
    EXPECT_NE(page.Written().find("<BR>Here = &lt;b&gt;x"), std::string::npos);
}

// OnStartPage takes a gate shared by the objects of one process and OnEndPage gives it back. The
// second page starts on a thread of its own, since the thread that holds the gate would be let in
// at once.
TEST_F(Control, OnePageAtATime) {
    FakePage first, second;
    Ostrelcontrol a(*process_), b(*process_);
    ASSERT_EQ(a.OnStartPage(&first), S_OK);
    std::atomic<bool> secondStarted{false};
    std::thread t([&] {
        b.OnStartPage(&second);
        secondStarted = true;
        b.OnEndPage();
    });
    // The pause gives the thread time to reach the gate. On a slow machine it may not have got
    // there yet, which could hide an error but cannot make a correct gate fail.
    plat::sleep_ms(50);
    EXPECT_FALSE(secondStarted); // still held by the first page
    a.OnEndPage();
    // Joined before the last check, so the flag is certain to be set by then if the second page
    // was let in.
    t.join();
    EXPECT_TRUE(secondStarted);
}

TEST_F(Control, TheGateLetsItsOwnThreadInAgain) {
    FakePage first, nested, other;
    Ostrelcontrol a(*process_), b(*process_), c(*process_);
    ASSERT_EQ(a.OnStartPage(&first), S_OK);
    // A second object on the thread that holds the gate enters at once.
    ASSERT_EQ(b.OnStartPage(&nested), S_OK);

    std::atomic<bool> otherStarted{false};
    std::thread t([&] {
        c.OnStartPage(&other);
        otherStarted = true;
        c.OnEndPage();
    });
    plat::sleep_ms(50);
    EXPECT_FALSE(otherStarted); // another thread still waits
    // Entries are counted: this gives back only the inner one. A gate that opened at the first
    // OnEndPage would let the waiting thread in during the pause that follows.
    b.OnEndPage();
    plat::sleep_ms(50);
    EXPECT_FALSE(otherStarted); // the first entry still holds the gate
    a.OnEndPage();
    t.join();
    EXPECT_TRUE(otherStarted);
}
