// Error reflection to a listener and hard-error reporting, also from several
// threads at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ErrorReflector.h"
#include "engine_log_capture.h"
#include "platform/sync.h"

using namespace KxErrors;

namespace {

// `answer` is separate from the error received, so a test can tell whether the reflector returns
// the listener's reply or the original error.
struct CountingListener : ErrorListenerC {
    KxErrorT Error(const char*, KxErrorT error, const RealSecondsC&) override {
        ++calls;
        last = error;
        return answer;
    }
    std::atomic<int> calls{0};
    std::atomic<KxErrorT> last{e_NoError};
    KxErrorT answer = e_NoError;
};

} // namespace

// While the event is unset the caller gets the listener's answer, here e_Engine_NotReady for a
// reported e_CommandTimedOut. A success is returned without a call, so the count stays at 1. Once
// the event is set the error comes back unchanged and only a warning is logged.
TEST(ErrorReflector, ForwardsFailuresWhileTheListenerLives) {
    EngineLogCapture capture;
    CountingListener listener;
    listener.answer = e_Engine_NotReady;
    plat::Event died(true, false);
    ErrorReflectorC reflector("Exposer", 3, &listener, &died);
    EXPECT_EQ(reflector.ReflectError("KxExposerC::Go()", e_CommandTimedOut, RealSecondsC()),
              e_Engine_NotReady);
    EXPECT_EQ(listener.last.load(), e_CommandTimedOut);
    EXPECT_EQ(reflector.ReflectError("KxExposerC::Go()", e_NoError, RealSecondsC()), e_NoError);
    EXPECT_EQ(listener.calls.load(), 1);

    died.set();
    // Drops the lines logged during construction, so that exactly one line, the warning, is left
    // to compare.
    EngineLogCapture::Take();
    EXPECT_EQ(reflector.ReflectError("KxExposerC::Go()", e_CommandTimedOut, RealSecondsC()),
              e_CommandTimedOut);
    EXPECT_EQ(listener.calls.load(), 1);
    const auto lines = EngineLogCapture::Take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(
        lines[0].text,
        std::string(" WARNING: ErrorReflectorC::ReflectError():  Exposer listener has died so "
                    "cannot report: ") +
            KxErrToStr(e_CommandTimedOut) + " originated from: KxExposerC::Go()\n");
    EXPECT_EQ(lines[0].level, 3u);
}

// A missing event counts as a listener that has died, even though the listener pointer is valid. A
// live event without a listener gives a different warning. In both cases the error is returned
// unchanged.
TEST(ErrorReflector, MissingEventOrListener) {
    EngineLogCapture capture;
    CountingListener listener;
    ErrorReflectorC noEvent("Stats", 5, &listener, nullptr);
    EXPECT_EQ(noEvent.ReflectError("W()", e_CommandTimedOut, RealSecondsC()), e_CommandTimedOut);
    EXPECT_EQ(listener.calls.load(), 0);
    EXPECT_TRUE(EngineLogCapture::Contains("Stats listener has died so cannot report: "));

    plat::Event alive(true, false);
    ErrorReflectorC noListener("Plate", 10, nullptr, &alive);
    EngineLogCapture::Take();
    EXPECT_EQ(noListener.ReflectError("W()", e_CommandTimedOut, RealSecondsC()), e_CommandTimedOut);
    const auto lines = EngineLogCapture::Texts();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(
        lines[0],
        std::string(" WARNING: ErrorReflectorC::ReflectError():  Plate has no Listener so cannot "
                    "report: ") +
            KxErrToStr(e_CommandTimedOut) + " originated from: W()\n");
}

// The constructor logs through both setters, also for null values. The lines end in pointer
// values, so only their beginnings are compared.
TEST(ErrorReflector, SettersLogTheirValues) {
    EngineLogCapture capture;
    ErrorReflectorC reflector("Named", 4, nullptr, nullptr);
    const auto lines = EngineLogCapture::Texts();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(
        lines[0].rfind(" INFO: ErrorReflectorC::SetListener():  Named, m_pErrorListener = ", 0),
        0u);
    EXPECT_EQ(
        lines[1].rfind(" INFO: ErrorReflectorC::SethListenerDied():  Named, m_hListenerDied = ", 0),
        0u);
}

TEST(ErrorReflector, RemovingTheListenerWhileOthersReportIsSafe) {
    EngineLogCapture capture(1);
    plat::Event alive(true, false);
    auto listener = std::make_unique<CountingListener>();
    ErrorReflectorC reflector("Busy", 3, listener.get(), &alive);
    std::atomic<bool> stop{false};
    std::vector<std::thread> reporters;
    for (int i = 0; i < 4; ++i)
        reporters.emplace_back([&] {
            while (!stop.load())
                reflector.ReflectError("T()", e_CommandTimedOut, RealSecondsC());
        });
    // Waits for 100 calls so that all the setup is over and reports are really running when the
    // listener is removed.
    while (listener->calls.load() < 100)
        std::this_thread::yield();
    reflector.SetListener(nullptr);
    // Once SetListener has returned the old listener is not called again.
    const int calls = listener->calls.load();
    // The listener is freed while the four threads still report. The pause that follows gives them
    // time to do so, and a late call would then use freed memory.
    listener.reset();
    plat::sleep_ms(10);
    stop = true;
    for (auto& t : reporters)
        t.join();
    EXPECT_GE(calls, 100);
}

namespace {

// Resets, from inside its own call, the listener of the reflector that
// calls it, as the exposer's end resets its command call-backs.
struct ResettingListener : ErrorListenerC {
    KxErrorT Error(const char*, KxErrorT error, const RealSecondsC&) override {
        ++calls;
        // Passes the same listener and event again, so the reflector must still call this object
        // for the next error.
        reflector->SetListener(this, died);
        return error;
    }
    ErrorReflectorC* reflector = nullptr;
    plat::Event* died = nullptr;
    std::atomic<int> calls{0};
};

} // namespace

// A listener that resets the listener of its reflector during its call
// returns (it used to wait for its own call to end), and is called again
// afterwards; a change from another thread still waits for that call.
TEST(ErrorReflector, AListenerMayResetTheListenerOfItsReflector) {
    EngineLogCapture capture(1);
    plat::Event alive(true, false);
    ResettingListener listener;
    ErrorReflectorC reflector("CallBack", 3, &listener, &alive);
    listener.reflector = &reflector;
    listener.died = &alive;
    // This call would never return if the reset inside it waited for the call to end. The second
    // report then shows that the listener is still attached, which makes two calls.
    EXPECT_EQ(reflector.ReflectError("T()", e_CommandTimedOut, RealSecondsC()), e_CommandTimedOut);
    EXPECT_EQ(reflector.ReflectError("T()", e_Engine_NotReady, RealSecondsC()), e_Engine_NotReady);
    EXPECT_EQ(listener.calls.load(), 2);

    // A listener held in its call on one thread: a change from another
    // thread returns only once that call has ended.
    struct HeldListener : ErrorListenerC {
        KxErrorT Error(const char*, KxErrorT error, const RealSecondsC&) override {
            entered.set();
            plat::wait(release, plat::kInfinite);
            return error;
        }
        plat::Event entered{true, false};
        plat::Event release{true, false};
    } held;
    reflector.SetListener(&held);
    std::thread caller([&] { reflector.ReflectError("T()", e_CommandTimedOut, RealSecondsC()); });
    // Makes sure that the listener's call is in progress before the other thread tries to change
    // the listener.
    ASSERT_EQ(plat::wait(held.entered, plat::kInfinite), plat::kWaitObject0);
    std::atomic<bool> changed{false};
    std::thread changer([&] {
        reflector.SetListener(nullptr);
        changed = true;
    });
    // The change cannot have returned while the call is held.
    EXPECT_FALSE(changed.load());
    // Must come before the joins: `caller` stays in the listener until this is set, and `changer`
    // waits for `caller`. `held` is a local object, so both threads have to end before it goes.
    held.release.set();
    changer.join();
    caller.join();
    EXPECT_TRUE(changed.load());
}

namespace {

// Keeps the pointer and not a copy of the name, so the text must outlive the reporter; the tests
// pass string literals.
class Reporter : public HardErrorReporterC {
public:
    explicit Reporter(const char* name) : m_Name(name) {}
    ~Reporter() override = default;
    const char* MyName() const override { return m_Name; }

private:
    const char* m_Name;
};

// The lock is needed because reports arrive on several threads. The tests read the counts without
// it, but only after the reporting calls have returned or their threads were joined.
struct Heard {
    std::mutex lock;
    std::map<std::pair<std::string, KxErrorT>, int> counts;
    int total = 0;
};

void Hear(const char* name, KxErrorT error, const RealSecondsC&, void* user) {
    auto* h = static_cast<Heard*>(user);
    std::lock_guard<std::mutex> g(h->lock);
    ++h->counts[{name, error}];
    ++h->total;
}

struct SelfRemover {
    Reporter* reporter = nullptr;
    int calls = 0;
};

// Runs inside ReportError and removes its own entry there, so the reporter has to accept a
// deletion while it is delivering. `user` must be the same pointer that was added, as it is part
// of what identifies the entry.
void RemoveMyself(const char*, KxErrorT, const RealSecondsC&, void* user) {
    auto* s = static_cast<SelfRemover*>(user);
    ++s->calls;
    EXPECT_TRUE(s->reporter->OnError_Delete(&RemoveMyself, s));
}

} // namespace

TEST(HardErrors, EachCodeOnceUntilReset) {
    EngineLogCapture capture(1);
    // The record of announced codes is shared by all reporters and outlives them. Codes left by an
    // earlier test would be held back here without this reset.
    HardErrorReporterC::ResetErrorReporter();
    Reporter laser("LaserC");
    Reporter spinner("SpinnerC");
    Heard heard;
    ASSERT_TRUE(laser.OnError_Add(&Hear, &heard));
    ASSERT_TRUE(spinner.OnError_Add(&Hear, &heard));
    laser.ReportError(e_CommandTimedOut);
    laser.ReportError(e_CommandTimedOut);
    spinner.ReportError(e_CommandTimedOut); // already announced by the laser
    // The same receiver is added to both reporters but hears one call, so a report goes only to
    // the call-backs of the reporter that made it.
    EXPECT_EQ(heard.total, 1);
    // The extra parentheses keep the macro from splitting the braces at the comma. An entry that
    // does not exist is created with 0, so a wrong name fails the comparison.
    EXPECT_EQ((heard.counts[{"LaserC", e_CommandTimedOut}]), 1);
    laser.ReportError(e_Engine_NotReady);
    ASSERT_EQ(HardErrorReporterC::m_ErrorListLength, 2u);
    EXPECT_EQ(HardErrorReporterC::m_ErrorList[0], e_CommandTimedOut);
    EXPECT_EQ(HardErrorReporterC::m_ErrorList[1], e_Engine_NotReady);
    HardErrorReporterC::ResetErrorReporter();
    EXPECT_EQ(HardErrorReporterC::m_ErrorList, nullptr);
    EXPECT_EQ(HardErrorReporterC::m_ErrorListLength, 0u);
    // After the reset the same code is new again, and this time it is heard under the spinner's
    // name.
    spinner.ReportError(e_CommandTimedOut);
    EXPECT_EQ((heard.counts[{"SpinnerC", e_CommandTimedOut}]), 1);
}

TEST(HardErrors, AddAndDelete) {
    EngineLogCapture capture;
    HardErrorReporterC::ResetErrorReporter();
    Reporter r("Dev");
    Heard a, b;
    EXPECT_FALSE(r.OnError_Add(nullptr, &a));
    EXPECT_TRUE(EngineLogCapture::Contains(
        " ERROR: HardErrorReporterC::OnError_Add(): No call back function provided"));
    ASSERT_TRUE(r.OnError_Add(&Hear, &a));
    ASSERT_TRUE(r.OnError_Add(&Hear, &b));
    // An entry is found by function and context together. The wrong function with the right
    // context removes nothing, and removing `a` leaves the entry with the same function and
    // context `b` in place.
    EXPECT_FALSE(r.OnError_Delete(&RemoveMyself, &a));
    EXPECT_TRUE(r.OnError_Delete(&Hear, &a));
    EXPECT_FALSE(r.OnError_Delete(&Hear, &a));
    r.ReportError(e_Engine_NotReady);
    EXPECT_EQ(a.total, 0);
    EXPECT_EQ(b.total, 1);
}

TEST(HardErrors, ACallBackMayRemoveItselfDuringItsCall) {
    EngineLogCapture capture(1);
    HardErrorReporterC::ResetErrorReporter();
    Reporter r("Dev");
    SelfRemover self;
    self.reporter = &r;
    Heard other;
    ASSERT_TRUE(r.OnError_Add(&Hear, &other));
    ASSERT_TRUE(r.OnError_Add(&RemoveMyself, &self));
    r.ReportError(e_Engine_NotReady);
    // A different code is needed, since a repeat of the first would reach nobody. Only `other` is
    // left to hear it, so the counts end at 2 for `other` and 1 for `self`.
    r.ReportError(e_CommandTimedOut);
    EXPECT_EQ(self.calls, 1);
    EXPECT_EQ(other.total, 2);
    EXPECT_FALSE(r.OnError_Delete(&RemoveMyself, &self));
}

TEST(HardErrors, ManyThreadsManyReportersEachCodeReachesEveryCallBackOnce) {
    EngineLogCapture capture(1);
    HardErrorReporterC::ResetErrorReporter();
    constexpr int kReporters = 3;
    constexpr int kThreads = 6;
    constexpr int kCodes = 40;
    std::vector<std::unique_ptr<Reporter>> reporters;
    Heard first, second;
    for (int i = 0; i < kReporters; ++i) {
        reporters.push_back(std::make_unique<Reporter>("Dev"));
        // Both receivers are added to every reporter, because any of the three may be the first to
        // report a given code and only its own call-backs are told.
        ASSERT_TRUE(reporters.back()->OnError_Add(&Hear, &first));
        ASSERT_TRUE(reporters.back()->OnError_Add(&Hear, &second));
    }
    // A call-back that comes and goes on another thread while reports run.
    Heard transient;
    std::atomic<bool> stop{false};
    // Changes the first reporter's list during deliveries. How many calls `transient` gets depends
    // on timing, so its count is not checked.
    std::thread churn([&] {
        while (!stop.load()) {
            reporters[0]->OnError_Add(&Hear, &transient);
            reporters[0]->OnError_Delete(&Hear, &transient);
        }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Six threads report 40 codes each, 240 reports in all. For code 0 the threads use
            // reporters 0, 1, 2, 0, 1, 2, so each code comes twice through each reporter, yet each
            // receiver must hear it once.
            for (int c = 0; c < kCodes; ++c)
                reporters[(t + c) % kReporters]->ReportError(static_cast<KxErrorT>(50000 + c));
        });
    for (auto& t : threads)
        t.join();
    stop = true;
    // The thread uses `transient` and the first reporter, so it has to end before they do.
    churn.join();
    EXPECT_EQ(first.total, kCodes);
    EXPECT_EQ(second.total, kCodes);
    for (const auto& [key, count] : first.counts)
        EXPECT_EQ(count, 1);
    // The shared record holds every code once.
    ASSERT_EQ(HardErrorReporterC::m_ErrorListLength, static_cast<unsigned>(kCodes));
    // The count was asserted just before, so copying kCodes entries stays inside the list.
    std::vector<KxErrorT> recorded(HardErrorReporterC::m_ErrorList,
                                   HardErrorReporterC::m_ErrorList + kCodes);
    // The record is in order of arrival, which differs from run to run; sorted, it must be 50000
    // to 50039 without a gap or a repeat.
    std::sort(recorded.begin(), recorded.end());
    for (int c = 0; c < kCodes; ++c)
        EXPECT_EQ(recorded[static_cast<std::size_t>(c)], static_cast<KxErrorT>(50000 + c));
}
