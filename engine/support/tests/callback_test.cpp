// The command contract: the control object's checks and one-time delivery,
// its signal control, and the blocking caller's KxCallBackC.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "CallBack.h"
#include "KxCallBack.h"
#include "engine_log_capture.h"
#include "platform/clock.h"
#include "platform/sync.h"

using namespace KxErrors;

namespace {

// TestDevice refuses a request that carries another value, as the case with kMagic + 1 below
// shows, so every request meant to be accepted has to hold this one.
constexpr uint64_t kMagic = 0xB411'5C12'E000'0001ULL;

// A control object that maps the checks onto the ball screw's codes and
// runs one operation on a worker thread, watching the caller's signal.
class TestDevice : public CallBackC, public SignalControlC {
public:
    // A std::thread that is still joinable when destroyed ends the process, so the worker is
    // joined first. The worker uses the events and flags of this object, which is a second reason
    // to wait for it here.
    ~TestDevice() override { Join(); }

    uint64_t GetUserCallBackMagic() const override { return kMagic; }
    const char* MyName() const override { return "TestDevice"; }
    // The check's number is the index into the table, so the entries must stay in the order of
    // CallBackErrorT. Index 6 gives e_BallScrew_AlreadyHaveCallBack, the answer Start returns to a
    // second request; a number outside 0 to 6 gives e_UnknownError instead of reading past the
    // table.
    KxErrorT MapCallBackError(CallBackErrorT error) const override {
        static const KxErrorT codes[] = {e_NoError,
                                         e_BallScrew_BadMagic,
                                         e_BallScrew_NoEventProvided,
                                         e_BallScrew_BadEvent,
                                         e_BallScrew_NoCallBackFunctionProvided,
                                         e_BallScrew_BadSignalAction,
                                         e_BallScrew_AlreadyHaveCallBack};
        return error >= 0 && error <= 6 ? codes[error] : e_UnknownError;
    }

    // Starts an operation that ends when `finish` is set, or reacts to the
    // caller's signal by its action.
    KxErrorT Start(const CallBackT& request) {
        // The busy check comes before Acceptable, so a device that still owes a call-back answers
        // with that error even when the new request is valid.
        if (CallBackIsSet()) return MapCallBackError(cbe_AlreadyHaveCallBack);
        const KxErrorT e = Acceptable(request);
        if (e != e_NoError) return e;
        // The call-back and the signal control are stored before the thread starts, because Run
        // reads both without waiting for them.
        SetCallBack(request);
        SetSignalControl(request);
        // The call-back may have been delivered while the old worker still runs, as with
        // CallBackImmediately. Assigning to a joinable std::thread would end the process, so the
        // old worker has to end first; this can block until `finish` is set or its wait runs out.
        Join();
        m_Worker = std::thread([this] { Run(); });
        return e_NoError;
    }

    void Join() {
        if (m_Worker.joinable()) m_Worker.join();
    }

    plat::Event finish{true, false};
    plat::Event motorStopped{true, false};
    std::atomic<bool> stopped{false};
    // Set by Finish for a result of e_NoError, and by Run when an operation that has already
    // called back goes on to its end.
    std::atomic<bool> ranToEnd{false};
    std::atomic<bool> stoppedBeforeCallBack{false};
    using CallBackC::GetLastResult;

private:
    void Run() {
        KxHandle signal = SignalControlEvent();
        // Waits for either event. Index 0 is the caller's signal; any other result, a time-out
        // included, takes the normal end with e_NoError.
        const uint32_t got = plat::wait_multiple({signal, &finish}, false, 10000);
        if (got != plat::kWaitObject0) {
            Finish(e_NoError);
            return;
        }
        // The action has to be read before Finish, which clears the signal control.
        switch (SignalControlAction()) {
        case StopAndCallBackImmediately:
            stopped = true;
            Finish(sme_SignalledWhenBusy);
            return;
        case CallBackImmediately:
            // The call-back goes out first and the operation then continues, so the device no
            // longer holds a call-back while its worker is still waiting for `finish`.
            Finish(sme_SignalledWhenBusy);
            plat::wait(finish, 10000);
            ranToEnd = true;
            return;
        case StopAndCallBackWhenStopped:
            plat::wait(motorStopped, 10000);
            stopped = true;
            // Set before Finish so that the flag is already true when the caller learns the
            // result.
            stoppedBeforeCallBack = true;
            Finish(sme_SignalledWhenBusy);
            return;
        }
    }
    // Everything of the device's own is settled before DoCallBack. Once the result is delivered
    // the caller may continue at once and drop its event and call-back record, so the signal
    // control must not refer to them any longer.
    void Finish(KxErrorT result) {
        ClearSignalControl();
        if (result == e_NoError) ranToEnd = true;
        DoCallBack(result);
    }
    std::thread m_Worker;
};

struct Received {
    std::atomic<int> calls{0};
    std::atomic<KxErrorT> result{e_NoError};
};

// The record passes its context as a const pointer; the cast is valid because the tests hand in
// Received objects that are not const. The result is stored before the count goes up, so a reader
// that sees the new count also sees its result.
void Receive(KxErrorT result, const void* user) {
    auto* r = static_cast<Received*>(const_cast<void*>(user));
    r->result = result;
    ++r->calls;
}

// A holder of a call-back and nothing else, which can be copied.
class PlainHolder : public CallBackC {
public:
    uint64_t GetUserCallBackMagic() const override { return kMagic; }
    const char* MyName() const override { return "PlainHolder"; }
    KxErrorT MapCallBackError(CallBackErrorT error) const override {
        return static_cast<KxErrorT>(error);
    }
    using CallBackC::GetLastResult;
};

} // namespace

// The first delivery gives `original` a last result and uses up the call-back to `first`. The
// second call-back is left undelivered in `original`, so the two calls that `second` counts come
// from the two copies alone.
TEST(CallBackCopy, ACopyHoldsTheFunctionTheContextAndTheLastResult) {
    EngineLogCapture capture;
    Received first, second;
    PlainHolder original;
    original.SetCallBack({kMagic, nullptr, CallBackImmediately, &Receive, &first});
    original.DoCallBack(e_CommandTimedOut);
    original.SetCallBack({kMagic, nullptr, CallBackImmediately, &Receive, &second});
    PlainHolder constructed(original);
    PlainHolder assigned;
    assigned = original;
    for (PlainHolder* copy : {&constructed, &assigned}) {
        EXPECT_TRUE(copy->CallBackIsSet());
        // Read before the copy's own DoCallBack, which replaces the last result with e_NoError.
        EXPECT_EQ(copy->GetLastResult(), e_CommandTimedOut);
        copy->DoCallBack(e_NoError);
    }
    EXPECT_EQ(first.calls.load(), 1);
    EXPECT_EQ(second.calls.load(), 2);
    EXPECT_EQ(second.result.load(), e_NoError);
}

// Several requests have more than one fault, and the expected code shows which check comes first:
// magic, then event, then function, then action. The first case is wrong in all four and must give
// the magic error; the fourth lacks a function and has action 0, and must give the function error.
TEST(Acceptable, ChecksInOrderMappedByTheObject) {
    EngineLogCapture capture;
    TestDevice device;
    plat::Event quiet(true, false);
    plat::Event signalled(true, true);
    Received r;
    struct Case {
        CallBackT request;
        KxErrorT result;
    };
    // The valid actions are 1 to 3, so 0 and 4 test both sides of that range. The event must exist
    // and must not be signalled already.
    const Case cases[] = {
        {{kMagic + 1, nullptr, SignalActionT(0), nullptr, nullptr}, e_BallScrew_BadMagic},
        {{kMagic, nullptr, SignalActionT(0), nullptr, nullptr}, e_BallScrew_NoEventProvided},
        {{kMagic, &signalled, CallBackImmediately, &Receive, &r}, e_BallScrew_BadEvent},
        {{kMagic, &quiet, SignalActionT(0), nullptr, nullptr},
         e_BallScrew_NoCallBackFunctionProvided},
        {{kMagic, &quiet, SignalActionT(0), &Receive, &r}, e_BallScrew_BadSignalAction},
        {{kMagic, &quiet, SignalActionT(4), &Receive, &r}, e_BallScrew_BadSignalAction},
        {{kMagic, &quiet, StopAndCallBackWhenStopped, &Receive, &r}, e_NoError},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(device.Acceptable(c.request), c.result);
        // Texts also empties the capture, so each case sees its own lines only.
        const auto lines = EngineLogCapture::Texts();
        if (c.result == e_NoError) {
            EXPECT_TRUE(lines.empty());
            continue;
        }
        // Stops the test here if nothing was logged, since back() on an empty vector is undefined.
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), std::string(" ERROR: CallBackC::Acceptable(): TestDevice: ") +
                                    KxErrToStr(c.result) + "\n");
        // A bad action logs two lines, the action itself and then the mapped error; the other
        // refusals must not log the first of them.
        const bool badAction = lines.size() == 2 &&
                               lines[0].find(" ERROR: CallBackC::Acceptable(): Bad action: ") == 0;
        EXPECT_EQ(badAction, c.result == e_BallScrew_BadSignalAction);
    }
}

TEST(DoCallBack, DeliveredOnceOnTheCallingThread) {
    EngineLogCapture capture;
    TestDevice device;
    plat::Event quiet(true, false);
    Received r;
    ASSERT_EQ(device.Start({kMagic, &quiet, CallBackImmediately, &Receive, &r}), e_NoError);
    EXPECT_TRUE(device.CallBackIsSet());
    // The worker is still waiting for `finish`, so the first call-back is outstanding and the same
    // request is refused.
    EXPECT_EQ(device.Start({kMagic, &quiet, CallBackImmediately, &Receive, &r}),
              e_BallScrew_AlreadyHaveCallBack);
    device.finish.set();
    // Joining makes sure that the delivery has ended before the counters are read.
    device.Join();
    EXPECT_EQ(r.calls.load(), 1);
    EXPECT_EQ(r.result.load(), e_NoError);
    EXPECT_FALSE(device.CallBackIsSet());
    // Drops the lines logged so far, so that the search below finds only what the second
    // DoCallBack writes.
    EngineLogCapture::Take();
    // With the call-back used up there is nobody to tell: the receiver's count stays at 1, but the
    // result is still kept as the last one and an error line is logged.
    device.DoCallBack(e_CommandTimedOut);
    EXPECT_EQ(r.calls.load(), 1);
    EXPECT_EQ(device.GetLastResult(), e_CommandTimedOut);
    EXPECT_TRUE(EngineLogCapture::Contains(
        std::string(" ERROR: CallBackC::DoCallBack(): TestDevice: No call back to "
                    "receive ") +
        KxErrToStr(e_CommandTimedOut)));
}

// The first call stores a function and logs nothing. The second finds that one undelivered and
// brings no function itself, so it alone gives both warnings, in this order.
TEST(SetCallBack, WarnsWhenAlreadySetOrEmpty) {
    EngineLogCapture capture;
    TestDevice device;
    Received r;
    device.SetCallBack({kMagic, nullptr, CallBackImmediately, &Receive, &r});
    device.SetCallBack({kMagic, nullptr, CallBackImmediately, nullptr, nullptr});
    const auto lines = EngineLogCapture::Texts();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], " WARNING: CallBackC::SetCallBack(): Already set\n\n");
    EXPECT_EQ(lines[1], " WARNING: CallBackC::SetCallBack(): Not set\n\n");
}

// One signal has two readers: the waiting caller, which leaves with e_WaitForcedToExit, and the
// device's worker, which reacts by the action. Each pass therefore checks the caller's release
// first and the device's later call-back separately.
TEST(SignalControl, ActionsOnTheCallersSignal) {
    EngineLogCapture capture;
    for (SignalActionT action :
         {StopAndCallBackImmediately, CallBackImmediately, StopAndCallBackWhenStopped}) {
        TestDevice device;
        KxCallBackC cb("Plate", 7);
        plat::Event signal(true, false);
        ASSERT_EQ(cb.SetWaiting(&signal, device.GetUserCallBackMagic(), action, 1000), e_NoError);
        ASSERT_EQ(device.Start(cb), e_NoError);
        // These reads have to come before the signal is set, because the worker clears the signal
        // control as soon as it reacts.
        EXPECT_EQ(device.SignalControlEvent(), &signal);
        EXPECT_EQ(device.SignalControlAction(), action);
        EXPECT_TRUE(device.SignalControlIsSet());

        signal.set();
        // The caller is released by its own signal at once.
        EXPECT_EQ(cb.WaitForResult(), e_WaitForcedToExit);
        // Released, the record is idle; a device that answers the signal
        // on its own thread in the meantime has marked it called back.
        const auto state = cb.GetState();
        EXPECT_TRUE(state == KxCallBackC::Idle || state == KxCallBackC::CalledBack) << state;
        if (action == StopAndCallBackWhenStopped) {
            // A worker that is slow to wake also passes this check, so the pause can hide a fault
            // but cannot cause a false failure. The device cannot stop before motorStopped is set.
            plat::sleep_ms(20);
            EXPECT_FALSE(device.stopped.load());
            device.motorStopped.set();
        }
        if (action == CallBackImmediately) {
            // The operation goes on after the call-back. The released caller
            // drops a completion that comes after it (its event is reset), so
            // the call-back is seen by its result.
            const uint64_t until = plat::tick_count64() + 10000;
            while (cb.GetResult() != sme_SignalledWhenBusy && plat::tick_count64() < until)
                plat::sleep_ms(1);
            ASSERT_EQ(cb.GetResult(), sme_SignalledWhenBusy);
            EXPECT_FALSE(device.ranToEnd.load());
            // Set only after the call-back has been seen. With `finish` set earlier the worker
            // might wake for that event and report a normal end instead of the signal.
            device.finish.set();
        }
        // `signal` and `cb` are destroyed before `device` at the end of the pass, while the worker
        // uses both, so it has to end here. Joining also makes the flags below final.
        device.Join();
        EXPECT_EQ(cb.GetResult(), sme_SignalledWhenBusy);
        // The expected flags for stopped, ranToEnd and stoppedBeforeCallBack are true, false,
        // false for StopAndCallBackImmediately; false, true, false for CallBackImmediately; and
        // true, false, true for StopAndCallBackWhenStopped.
        EXPECT_EQ(device.stopped.load(), action != CallBackImmediately);
        EXPECT_EQ(device.ranToEnd.load(), action == CallBackImmediately);
        EXPECT_EQ(device.stoppedBeforeCallBack.load(), action == StopAndCallBackWhenStopped);
        EXPECT_FALSE(device.SignalControlIsSet());
        EXPECT_EQ(device.SignalControlEvent(), nullptr);
        EXPECT_FALSE(device.CallBackIsSet());
    }
}

// Setting the control twice warns but does not refuse: the later action replaces the earlier one.
TEST(SignalControl, WarnsWhenAlreadySet) {
    EngineLogCapture capture;
    TestDevice device;
    plat::Event e(true, false);
    device.SetSignalControl({kMagic, &e, CallBackImmediately, nullptr, nullptr});
    device.SetSignalControl({kMagic, &e, StopAndCallBackImmediately, nullptr, nullptr});
    EXPECT_EQ(device.SignalControlAction(), StopAndCallBackImmediately);
    EXPECT_TRUE(
        EngineLogCapture::Contains(" WARNING: SignalControlC::SetSignalControl(): Already set\n"));
}

TEST(Printers, SignalActionAndRecord) {
    std::ostringstream os;
    // The values 1 to 3 print as names; 7 is outside them and prints with its number.
    os << SignalActionT(1) << "|" << SignalActionT(2) << "|" << SignalActionT(3) << "|"
       << SignalActionT(7);
    EXPECT_EQ(os.str(), "StopAndCallBackImmediately|CallBackImmediately|StopAndCallBackWhenStopped|"
                        "Bad SignalActionT (7)");
    std::ostringstream record;
    // The magic is printed in hexadecimal. The 10 that follows shows that the printer puts the
    // stream back to decimal, as it would otherwise come out as "a".
    record << CallBackT{0xABC, nullptr, CallBackImmediately, nullptr, nullptr} << " " << 10;
    EXPECT_EQ(
        record.str().rfind("Magic=abc, Event=0, CallBackImmediately, pFunction=0, pVoid=0", 0), 0u);
    EXPECT_EQ(record.str().substr(record.str().size() - 3), " 10");
}

// An even and an odd length are both tried: with 8 bytes each one changes places, while with 9 the
// middle byte, index 4, has to stay where it is.
TEST(ByteHelpers, ReverseCopyAndInPlace) {
    const unsigned char source[3] = {1, 2, 3};
    unsigned char destination[3] = {};
    ReverseCopy(destination, source, 3);
    EXPECT_EQ(destination[0], 3);
    EXPECT_EQ(destination[2], 1);
    unsigned char eight[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    ReverseOrderOfBytes(eight, 8);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(eight[i], 7 - i);
    unsigned char nine[9] = {0, 1, 2, 3, 4, 5, 6, 7, 8};
    ReverseOrderOfBytes(nine, 9);
    EXPECT_EQ(nine[4], 4);
    EXPECT_EQ(nine[0], 8);
    int64_t a = 0, b = 0;
    ReadTimeStampCounter(&a);
    ReadTimeStampCounter(&b);
    // Two reads in a row may give the same count, so equality is allowed.
    EXPECT_GE(b, a);
    EXPECT_NE(GetBP(), nullptr);
}

// ---- KxCallBackC ----

namespace {
// Only `seen` is atomic. `thread` and `where` are plain members written on the reporting thread,
// so a test may read them only after joining that thread.
struct RecordingListener : ErrorListenerC {
    KxErrorT Error(const char* where, KxErrorT error, const RealSecondsC&) override {
        seen = error;
        thread = std::this_thread::get_id();
        // A std::string cannot be made from a null pointer, so a missing origin is kept as an
        // empty string.
        this->where = where ? where : "";
        return error;
    }
    std::atomic<KxErrorT> seen{e_NoError};
    std::thread::id thread;
    std::string where;
};

// Attaches the listener during construction, so it is in place before the first command. The event
// must outlive the call-back and stay unset for as long as the listener is to be called.
class ListenedCallBack : public KxCallBackC {
public:
    ListenedCallBack(ErrorListenerC* listener, KxHandle died) : KxCallBackC("Listened", 2) {
        SetListener(listener, died);
    }
};
} // namespace

TEST(KxCallBack, SuccessIsReturnedAndKeptUntilIdle) {
    EngineLogCapture capture;
    TestDevice device;
    KxCallBackC cb("Laser", 3);
    EXPECT_STREQ(cb.GetName(), "Laser");
    EXPECT_EQ(cb.GetID(), 3u);
    // This is the value until SetTimeOut is called. It limits WaitForResult; the last argument of
    // SetWaiting limits something else, the wait for the object to become free.
    EXPECT_EQ(cb.GetTimeOut(), 0xFFFFFFFFul);
    plat::Event signal(true, false);
    ASSERT_EQ(cb.SetWaiting(&signal, kMagic, CallBackImmediately, 100), e_NoError);
    EXPECT_EQ(cb.IsWaiting(), 1);
    ASSERT_EQ(device.Start(cb), e_NoError);
    device.finish.set();
    EXPECT_EQ(cb.WaitForResult(), e_NoError);
    EXPECT_EQ(cb.IsCalledBack(), 1);
    device.Join();
    // Taking a successful result leaves the object in the called-back state; the owner has to
    // return it to Idle.
    EXPECT_EQ(cb.SetIdle(0), e_NoError);
    EXPECT_EQ(cb.GetState(), KxCallBackC::Idle);
}

// The failure is delivered by a thread of the test's own, not by the device's worker, so that the
// identity of the completing thread is known and can be compared with the one the listener saw.
TEST(KxCallBack, FailureReachesTheListenerOnTheCompletingThreadFirst) {
    EngineLogCapture capture;
    RecordingListener listener;
    plat::Event alive(true, false);
    TestDevice device;
    ListenedCallBack cb(&listener, &alive);
    plat::Event signal(true, false);
    ASSERT_EQ(cb.SetWaiting(&signal, kMagic, StopAndCallBackImmediately, 100), e_NoError);
    ASSERT_EQ(device.Start(cb), e_NoError);
    std::thread::id completer;
    std::thread fail([&] {
        completer = std::this_thread::get_id();
        // Calls the function with the context from the record, the same pair that a device
        // receives through Start.
        static_cast<CallBackT&>(cb).pFunction(e_BallScrew_Busy, static_cast<CallBackT&>(cb).pVoid);
    });
    // After the join, `completer` and the listener's plain members can be read without a race. It
    // also means that the completion comes before the wait, so the result has to be kept for a
    // later WaitForResult.
    fail.join();
    EXPECT_EQ(cb.WaitForResult(), e_BallScrew_Busy);
    EXPECT_EQ(listener.seen.load(), e_BallScrew_Busy);
    EXPECT_EQ(listener.thread, completer);
    EXPECT_EQ(listener.where, "KxCallBackC<Listened>::CallBackFunction(): ");
    EXPECT_TRUE(EngineLogCapture::Contains(
        std::string(" ERROR: KxCallBackC<Listened>:: ErrorCallBack():  reported ") +
        KxErrToStr(e_BallScrew_Busy)));
    device.finish.set();
    // The worker still holds the record and delivers its own completion now, so it must end before
    // `cb` is destroyed.
    device.Join();
}

TEST(KxCallBack, FailureWithoutListenerIsOnlyLogged) {
    EngineLogCapture capture;
    KxCallBackC cb("Alone", 1);
    ASSERT_EQ(cb.SetWaiting(nullptr, kMagic, CallBackImmediately, 100), e_NoError);
    // Completes on the test's own thread before anybody waits. With no listener the reflector only
    // warns, and the caller still gets the error from WaitForResult.
    static_cast<CallBackT&>(cb).pFunction(e_CommandTimedOut, static_cast<CallBackT&>(cb).pVoid);
    EXPECT_EQ(cb.WaitForResult(), e_CommandTimedOut);
    EXPECT_TRUE(EngineLogCapture::Contains(
        " WARNING: ErrorReflectorC::ReflectError():  KxCallBackC listener has died "
        "so cannot report: "));
    cb.SetIdle(0);
}

TEST(KxCallBack, BusyObjectRefusesASecondCommand) {
    EngineLogCapture capture;
    KxCallBackC cb("Busy", 1);
    ASSERT_EQ(cb.SetWaiting(nullptr, kMagic, CallBackImmediately, 0), e_NoError);
    // The first command is never completed, so the object stays taken and this call gives up after
    // its limit of 10. After SetIdle a limit of 0 is enough, which shows that the object is free
    // at once.
    EXPECT_EQ(cb.SetWaiting(nullptr, kMagic, CallBackImmediately, 10), e_Device_TimedOutWhenBusy);
    EXPECT_TRUE(EngineLogCapture::Contains(" ERROR: KxCallBackC<Busy>::SetWaiting thread: 0x"));
    EXPECT_TRUE(EngineLogCapture::Contains("Timed Out waiting on m_hSemaphore"));
    cb.SetIdle(0);
    EXPECT_EQ(cb.SetWaiting(nullptr, kMagic, CallBackImmediately, 0), e_NoError);
    cb.SetIdle(0);
}

TEST(KxCallBack, TimeOutThenALateCompletionDoesNotDisturbTheNextCommand) {
    EngineLogCapture capture;
    KxCallBackC cb("Slow", 1);
    cb.SetTimeOut(10);
    ASSERT_EQ(cb.SetWaiting(nullptr, kMagic, CallBackImmediately, 100), e_NoError);
    // Copies just the record, as a device would keep it, so that the completion of the first
    // command can be sent after the wait for it has ended.
    const CallBackT first = cb;
    EXPECT_EQ(cb.WaitForResult(), e_CommandTimedOut);
    EXPECT_TRUE(EngineLogCapture::Contains(
        " WARNING: KxCallBackC::WaitForResult():  Time Out for:: Slow\n"));
    first.pFunction(e_NoError, first.pVoid); // arrives late
    // Succeeds without a SetIdle in between, so the time-out itself has freed the object.
    ASSERT_EQ(cb.SetWaiting(nullptr, kMagic, CallBackImmediately, 100), e_NoError);
    EXPECT_EQ(cb.WaitForResult(), e_CommandTimedOut); // the stale completion was dropped
    cb.SetIdle(0);
}

// An extra SetIdle must not free the object twice. After it one SetWaiting succeeds and the next
// one, with a limit of 0, is refused; a second release would have let both through.
TEST(KxCallBack, SetIdleOnAnIdleObjectOnlyLogs) {
    EngineLogCapture capture;
    KxCallBackC cb("Idle", 1);
    EngineLogCapture::Take();
    cb.SetIdle(0);
    const auto lines = EngineLogCapture::Texts();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], " INFO: KxCallBackC<Idle>::SetIdle(): called\n");
    ASSERT_EQ(cb.SetWaiting(nullptr, kMagic, CallBackImmediately, 0), e_NoError);
    EXPECT_EQ(cb.SetWaiting(nullptr, kMagic, CallBackImmediately, 0), e_Device_TimedOutWhenBusy);
    EngineLogCapture::Take();
    // Here a command is still waiting, so SetIdle also logs that it forces the state and which
    // state it found.
    cb.SetIdle(1);
    EXPECT_TRUE(EngineLogCapture::Contains("::SetIdle():  thread: 0x"));
    EXPECT_TRUE(EngineLogCapture::Contains(
        "about to wait force m_State to: Idle , when m_State is: WaitingForCallBack"));
}

TEST(KxCallBack, EachCompletionFromAnotherThreadIsDeliveredOnce) {
    EngineLogCapture capture(1);
    TestDevice device;
    for (int i = 0; i < 50; ++i) {
        // Each round has its own heap object, so that a completion still using it after the
        // waiter's release would touch freed memory.
        auto cb = std::make_unique<KxCallBackC>("Loop", i);
        plat::Event signal(true, false);
        ASSERT_EQ(cb->SetWaiting(&signal, kMagic, CallBackImmediately, 1000), e_NoError);
        // Has to come before Start; the event left set by the previous round would let the new
        // worker end at once.
        device.finish.reset();
        ASSERT_EQ(device.Start(*cb), e_NoError);
        device.finish.set();
        ASSERT_EQ(cb->WaitForResult(), e_NoError);
        cb->SetIdle(0);
        // The waiter may drop its call-back as soon as it has the result.
        cb.reset();
        // Comes after the reset on purpose: joining first would remove the overlap between the
        // worker's last steps and the destruction of the call-back.
        device.Join();
    }
}
