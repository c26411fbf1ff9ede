// The control-object base and state machine, driven by a small probe device
// against the simulated board.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "../../usb/tests/sim_board.h"
#include "board_client.h"
#include "BrakkaStateMachine.h"
#include "LogMod.h"
#include "SystemCalls.h"
#include "platform/sync.h"

using namespace BrakkaUsbStuff;
using KxErrors::KxErrorT;

namespace {

// The first two codes come out of MapCallBackError as 40000 plus the call-back error, 1 for a
// wrong magic and 4 for a missing function. The other three are produced by PerformStateProcessing
// itself, so a test can tell from the number alone which path ended its command.
constexpr KxErrorT kProbeBadMagic = static_cast<KxErrorT>(40001);
constexpr KxErrorT kProbeNoFunction = static_cast<KxErrorT>(40004);
constexpr KxErrorT kProbeStoppedWhenBusy = static_cast<KxErrorT>(40010);
constexpr KxErrorT kProbeFailed = static_cast<KxErrorT>(40011);
constexpr KxErrorT kProbeTimedOut = static_cast<KxErrorT>(40012);

// A device with one command: write a value into the ball-screw parameters
// page (which the board reads back as written) and wait until the page
// says so. Modes make it fail, hang, or hold its command back.
class ProbeC : public BrakkaStateMachineC {
public:
    // Set enters Failing or Hanging for the modes Fail and Hang, and Busy for Normal and Delayed
    // alike. Every end of a command leads back to Idle.
    enum StateT { Idle, Busy, Failing, Hanging };
    enum ModeT { Normal, Fail, Hang, Delayed };
    static constexpr uint64_t kMagic = 0x50524F4245000001ull;

    // Offset 0 of the object's EEPROM window lies at board address 0xFF00, which the EEPROM test
    // relies on when it reaches the same bytes directly.
    explicit ProbeC(BrakkaUsbC& usb) : BrakkaStateMachineC(usb, 0xFF00, 256, "ProbeC", "Motor") {
        NewState(Idle);
    }
    // The threads must end here and not in the base destructor: by then the overrides they call,
    // and members such as m_Page, would already be gone.
    ~ProbeC() override { StopThreads(); }

    uint64_t GetUserCallBackMagic() const override { return kMagic; }
    const char* MyName() const override { return "ProbeC"; }
    KxErrorT MapCallBackError(CallBackErrorT error) const override {
        if (error == cbe_Acceptable) return KxErrors::e_NoError;
        return static_cast<KxErrorT>(40000 + error);
    }
    // Answers with the error kept from the last page read; the board is not asked again.
    KxErrorT GetStatus(unsigned long, void*) override { return m_StatusError; }
    KxErrorT GetStatusStr(void*, std::ostream& out) override {
        out << m_StatusError;
        return m_StatusError;
    }

    // Starts a command and returns at once; the result arrives later through the call-back. On
    // entry dwTimeOutMS is the caller's time-out, where 0 means none, and on return it holds the
    // one in force. A non-zero return means that no call-back will follow.
    KxErrorT Set(const CallBackT& callBack, uint32_t value, ModeT mode, unsigned long& dwTimeOutMS,
                 unsigned long myTimeOut = 10000) {
        char fn[300];
        FN("Set()", fn);
        // A bad call-back is refused before the lock is taken and before anything is stored, so a
        // running command is not disturbed.
        KxErrorT rc = Acceptable(callBack);
        if (rc) {
            LogModNS::LogError(fn, "Bad call back", rc);
            return rc;
        }
        // Held from the readiness check until the new state is entered, so two callers can't both
        // find the probe free.
        KX_CRITICAL_SECTION(lock, m_hMutex, kInfinite);
        // This must come before SetCallBack: a second caller is turned away here while the first
        // one's call-back, target and mode stay as they are.
        if ((rc = ReadyToStartOperation())) return rc;
        SetCallBack(callBack);
        SetSignalControl(callBack);
        m_Target = value;
        m_Mode = mode;
        rc = ProbeStarting(true, myTimeOut, dwTimeOutMS);
        // The command could not be written. The call-back is withdrawn so the caller learns of the
        // failure once, from the return value, and the state is still Idle for the next attempt.
        if (rc) {
            ClearCallBack();
            ClearSignalControl();
            return rc;
        }
        // Fail and Hang have sent their command like the others; only the state entered makes them
        // end differently.
        NewState(mode == Fail ? Failing : mode == Hang ? Hanging : Busy);
        return KxErrors::e_NoError;
    }

    // Marks the object broken under the mutex and then signals the event, because an idle probe
    // has an infinite state time-out and nothing else would wake its worker soon.
    void Break() {
        KX_CRITICAL_SECTION(lock, m_hMutex, kInfinite);
        SetBroken("test");
        SetEvent("ProbeC::Break()", m_hEvent);
    }

    // Atomic because the worker counts while the test thread reads.
    std::atomic<int> m_ReadyCalls{0};
    std::atomic<int> m_DelayedSends{0};
    using BrakkaStateMachineC::WriteDifference;

protected:
    // Only the mode Delayed holds its command back. MyTimeOut is a reference, so the 150 ms of
    // waiting are added to the operation's own time: 10000 becomes 10150.
    bool DelayCommand(unsigned long& MyTimeOut) override {
        if (m_Mode != Delayed) return false;
        m_DelayedCommandMS = 150;
        m_DelayedCommandStart = RealSecondsC();
        MyTimeOut += 150;
        return true;
    }
    // Writes m_Target, which Set stored earlier, so the late command is the same as an immediate
    // one.
    KxErrorT SendDelayedCommand() override {
        ++m_DelayedSends;
        return WriteCommand();
    }
    void EngineIsNowReady() override { ++m_ReadyCalls; }

    // Reads the page that the Busy state compares with its target. A failed read is also kept in
    // m_StatusError, which Busy turns into the result of the command.
    KxErrorT GetWhatTheStateMachineNeeds() override {
        m_StatusError = m_rTransport.GetBallScrewParametersPage(m_Page);
        return m_StatusError;
    }

    // Handles one pass of the current state using the page and error fetched by
    // GetWhatTheStateMachineNeeds. A non-zero rc ends the command with that code; zero means
    // either that it goes on or that it has already ended well.
    KxErrorT PerformStateProcessing() override {
        KxErrorT rc = KxErrors::e_NoError;
        switch (m_State_) {
        case Idle:
            // The first idle pass sets up the timing with no command sent and no time limit. The
            // time-out worked out for a caller is thrown away, as there is no caller.
            if (m_bFirstCall) {
                unsigned long local = 0;
                ProbeStarting(false, kInfinite, local);
                m_bFirstCall = false;
                m_StateTimeOutMS = kInfinite;
            }
            return KxErrors::e_NoError;
        case Busy:
            m_PollPeriodMS = 20;
            // The order of these checks decides the result: a stop wins over a read error, a read
            // error over success, and success over a time-out. The flag is cleared because the
            // request is now used up; left set, it would stop the next command too.
            if (m_bStopRequested) {
                m_bStopRequested = false;
                rc = kProbeStoppedWhenBusy;
            } else if (m_StatusError) {
                rc = m_StatusError;
            } else if (Value() == m_Target && m_DelayedCommandMS == 0) {
                // While a command is still held back, a page that happens to hold the target
                // already must not count as success, hence the check that the delay is 0.
                End(KxErrors::e_NoError);
                return KxErrors::e_NoError;
            } else if (m_OperationStartTime.NextTimeOut(m_OperationTimeOutMS) == 0) {
                rc = kProbeTimedOut;
            }
            break;
        case Failing:
            rc = kProbeFailed;
            break;
        case Hanging:
            // Neither the page, a read error nor the time-out is looked at here, so only a stop
            // ends this state, whether a test or the watchdog asks for it.
            m_PollPeriodMS = 20;
            if (m_bStopRequested) {
                m_bStopRequested = false;
                rc = kProbeStoppedWhenBusy;
            }
            break;
        default:
            rc = static_cast<KxErrorT>(sme_StateMachineBroken);
            break;
        }
        // Success has ended the command and returned above; zero here means still waiting.
        if (rc) End(rc);
        return rc;
    }

private:
    // Hides the base method of the same name, so the probe's own state and the base's bookkeeping
    // change together. Changing m_State_ directly would skip the base's part.
    void NewState(StateT state) {
        char fn[300];
        LogModNS::LogInfo(FN("NewState()", fn), "Entering", static_cast<int>(state));
        m_State_ = state;
        BrakkaStateMachineC::NewState();
    }
    // Idle is entered before the client is told, so a client never hears a result while the probe
    // still stands in the old state. With no call-back set, the result is reported as an error
    // instead.
    void End(KxErrorT result) {
        NewState(Idle);
        if (CallBackIsSet()) {
            ClearSignalControl();
            DoCallBack(result);
        } else {
            ReportError(result, RealSecondsC());
        }
    }
    uint32_t Value() const {
        // Big-endian, the mirror of WriteCommand: bytes 01 02 03 04 give 0x01020304. The top byte
        // is widened to unsigned first, since shifting 0x80 or more by 24 would not fit a signed
        // int.
        return (uint32_t(m_Page.b[0]) << 24) | (m_Page.b[1] << 16) | (m_Page.b[2] << 8) |
               m_Page.b[3];
    }
    // Only the first four bytes carry the target; the rest of the page is written as zeros.
    KxErrorT WriteCommand() {
        BallScrewParametersPageT page{};
        page.b[0] = static_cast<uint8_t>(m_Target >> 24);
        page.b[1] = static_cast<uint8_t>(m_Target >> 16);
        page.b[2] = static_cast<uint8_t>(m_Target >> 8);
        page.b[3] = static_cast<uint8_t>(m_Target);
        return m_rTransport.SetBallScrewParametersPage(page);
    }
    // Sends the command, or lets DelayCommand keep it for the worker, and then starts the clock. A
    // failed write returns before StartingOperation, so no time-out starts to run. myTimeOut is a
    // copy, which DelayCommand may lengthen.
    KxErrorT ProbeStarting(bool send, unsigned long myTimeOut, unsigned long& dwTimeOutMS) {
        if (send && !DelayCommand(myTimeOut)) {
            KxErrorT rc = WriteCommand();
            if (rc) return rc;
        }
        StartingOperation(myTimeOut, dwTimeOutMS);
        return KxErrors::e_NoError;
    }

    StateT m_State_ = Idle;
    ModeT m_Mode = Normal;
    // Kept after Set returns, because the worker compares the page with it and may have to send it
    // later.
    uint32_t m_Target = 0;
    BallScrewParametersPageT m_Page{};
    KxErrorT m_StatusError = KxErrors::e_NoError;
};

using Transport = DetachingTransport;

class StateMachineTest : public ::testing::Test {
protected:
    void SetUp() override {
        board = std::make_unique<SimBoard>();
        ASSERT_TRUE(board->Up());
        usb = std::make_unique<Transport>();
        ASSERT_EQ(usb->Attach(0, false, true), 0);
        probe = std::make_unique<ProbeC>(*usb);
        // Waits up to five seconds for the probe, then as long again for the transport, before any
        // test gives a command.
        for (int i = 0; i < 500 && probe->IsReady() == 0; ++i)
            plat::sleep_ms(10);
        ASSERT_EQ(probe->IsReady(), 1);
        for (int i = 0; i < 500 && usb->BrakkaIsReady() != 0; ++i)
            plat::sleep_ms(10);
    }
    void TearDown() override {
        // The probe holds a reference to the transport and its worker uses it, so the probe goes
        // first and the board last.
        probe.reset();
        usb.reset();
        board.reset();
    }

    std::unique_ptr<SimBoard> board;
    std::unique_ptr<Transport> usb;
    std::unique_ptr<ProbeC> probe;
};

TEST_F(StateMachineTest, CommandCompletesOnceThroughTheCallBack) {
    CallBackClient client{ProbeC::kMagic};
    unsigned long timeout = 0;
    // A time-out of 0 asks for the default, which the probe works out and hands back.
    ASSERT_EQ(probe->Set(client.callBack, 0x01020304, ProbeC::Normal, timeout), 0);
    EXPECT_EQ(timeout, 16000u); // 10000 x 1.1 + 5000
    ASSERT_TRUE(client.Wait());
    EXPECT_EQ(client.result.load(), 0);
    EXPECT_EQ(board->Get("page.35"), "01020304");
    // Leaves time for a wrong second call-back to show up before the count is checked.
    plat::sleep_ms(100);
    EXPECT_EQ(client.calls.load(), 1);
    // Ready became known on the worker's first wake, once.
    for (int i = 0; i < 200 && probe->m_ReadyCalls.load() == 0; ++i)
        plat::sleep_ms(10);
    EXPECT_EQ(probe->m_ReadyCalls.load(), 1);

    // A caller's shorter time-out wins and is left as given.
    CallBackClient second{ProbeC::kMagic};
    unsigned long shorter = 2000;
    ASSERT_EQ(probe->Set(second.callBack, 7, ProbeC::Normal, shorter), 0);
    EXPECT_EQ(shorter, 2000u);
    ASSERT_TRUE(second.Wait());
    EXPECT_EQ(second.result.load(), 0);
}

TEST_F(StateMachineTest, BusyObjectRefusesASecondCommandAndStops) {
    CallBackClient client{ProbeC::kMagic}, other{ProbeC::kMagic};
    // Long enough that the stop below, and not the watchdog, ends the hanging command.
    unsigned long timeout = 60000;
    ASSERT_EQ(probe->Set(client.callBack, 1, ProbeC::Hang, timeout), 0);
    EXPECT_EQ(probe->Set(other.callBack, 2, ProbeC::Normal, timeout),
              static_cast<KxErrorT>(BrakkaStateMachineC::sme_AlreadyHaveCallBack));
    EXPECT_EQ(probe->Stop(), 0);
    const KxErrorT second = probe->Stop();
    // The worker may already have consumed the first stop.
    EXPECT_TRUE(second == static_cast<KxErrorT>(BrakkaStateMachineC::sme_StopAlreadyPending) ||
                second == static_cast<KxErrorT>(BrakkaStateMachineC::sme_StoppedWhenIdle));
    ASSERT_TRUE(client.Wait());
    EXPECT_EQ(client.result.load(), kProbeStoppedWhenBusy);
    EXPECT_EQ(other.calls.load(), 0);
    // The command has ended, so the probe is idle and a stop has nothing to act on.
    EXPECT_EQ(probe->Stop(), static_cast<KxErrorT>(BrakkaStateMachineC::sme_StoppedWhenIdle));
}

TEST_F(StateMachineTest, FailedStateEndsTheOperationWithItsCode) {
    CallBackClient client{ProbeC::kMagic};
    unsigned long timeout = 0;
    ASSERT_EQ(probe->Set(client.callBack, 3, ProbeC::Fail, timeout), 0);
    ASSERT_TRUE(client.Wait());
    EXPECT_EQ(client.result.load(), kProbeFailed);
    // The object is idle again and takes the next command.
    CallBackClient next{ProbeC::kMagic};
    timeout = 0;
    ASSERT_EQ(probe->Set(next.callBack, 4, ProbeC::Normal, timeout), 0);
    ASSERT_TRUE(next.Wait());
    EXPECT_EQ(next.result.load(), 0);
}

TEST_F(StateMachineTest, WatchdogStopsAnOperationThatOutlivesItsTimeOut) {
    CallBackClient client{ProbeC::kMagic};
    unsigned long timeout = 300; // the watchdog's total time is 1300 ms
    // Hanging ignores its own time-out, so a result of stopped-when-busy can only come from the
    // watchdog's stop. In the Busy state the probe could have ended with kProbeTimedOut first.
    ASSERT_EQ(probe->Set(client.callBack, 5, ProbeC::Hang, timeout), 0);
    ASSERT_TRUE(client.Wait(15000));
    EXPECT_EQ(client.result.load(), kProbeStoppedWhenBusy);
}

TEST_F(StateMachineTest, DelayedCommandIsSentByTheWorker) {
    CallBackClient client{ProbeC::kMagic};
    unsigned long timeout = 0;
    ASSERT_EQ(probe->Set(client.callBack, 0x0A0B0C0D, ProbeC::Delayed, timeout), 0);
    // The 150 ms of delay count in the caller's time-out: 10150 x 1.1 + 5000 = 16165.
    EXPECT_EQ(timeout, static_cast<unsigned long>(10150 * 1.1 + 5000));
    ASSERT_TRUE(client.Wait());
    EXPECT_EQ(client.result.load(), 0);
    EXPECT_EQ(probe->m_DelayedSends.load(), 1);
    EXPECT_EQ(board->Get("page.35"), "0a0b0c0d");
}

TEST_F(StateMachineTest, BadCallBacksAreRefusedWithTheDevicesCodes) {
    CallBackClient client{ProbeC::kMagic};
    unsigned long timeout = 0;
    // A copy with one field spoilt at a time, so each refusal has a single cause.
    CallBackT bad = client.callBack;
    bad.Magic = 1;
    EXPECT_EQ(probe->Set(bad, 1, ProbeC::Normal, timeout), kProbeBadMagic);
    bad = client.callBack;
    bad.pFunction = nullptr;
    EXPECT_EQ(probe->Set(bad, 1, ProbeC::Normal, timeout), kProbeNoFunction);
    EXPECT_EQ(client.calls.load(), 0);
}

TEST_F(StateMachineTest, BrokenObjectRefusesOperationsForGood) {
    probe->Break();
    EXPECT_EQ(probe->IsReady(), 0);
    CallBackClient client{ProbeC::kMagic};
    unsigned long timeout = 0;
    EXPECT_EQ(probe->Set(client.callBack, 1, ProbeC::Normal, timeout),
              static_cast<KxErrorT>(BrakkaStateMachineC::sme_StateMachineBroken));
    // Its worker has left its loop.
    for (int i = 0; i < 500 && !probe->HasEnded(); ++i)
        plat::sleep_ms(10);
    EXPECT_TRUE(probe->HasEnded());
    EXPECT_EQ(client.calls.load(), 0);
}

TEST_F(StateMachineTest, EepromWindowWritesOnlyTheDifference) {
    unsigned char before[16], after[16];
    for (unsigned i = 0; i < 16; ++i)
        before[i] = after[i] = static_cast<unsigned char>(0x30 + i);
    ASSERT_EQ(probe->SetEeprom(before, 0, 16, nullptr, 0), 0);
    // Two equal buffers are a valid request and give success.
    EXPECT_EQ(probe->WriteDifference(0, before, after, 16), 0);
    // Change the board's copy behind the object's back, then write one
    // differing byte: only that byte changes.
    unsigned char marker = 0xEE;
    BrakkaEepromC raw(*usb, "raw", 0, 65536);
    // Address 0xFF02 is byte 2 of the probe's window. Both buffers still hold 0x32 there, so
    // writing the whole block back would wipe out the 0xEE.
    ASSERT_EQ(raw.Write(0xFF00 + 2, &marker, 1, nullptr), 0);
    after[9] = 0x99;
    ASSERT_EQ(probe->WriteDifference(0, before, after, 16), 0);
    const auto bytes = board->Dump("eeprom", 0xFF00, 16);
    ASSERT_EQ(bytes.size(), 16u);
    EXPECT_EQ(bytes[2], 0xEE);
    EXPECT_EQ(bytes[9], 0x99);

    // Passed in as null, the buffer is allocated by GetEeprom and belongs to the caller, who frees
    // it with delete[].
    unsigned char* whole = nullptr;
    ASSERT_EQ(probe->GetEeprom(whole, 1, 100, 1, nullptr, 0), 0);
    ASSERT_NE(whole, nullptr);
    EXPECT_EQ(whole[9], 0x99);
    delete[] whole;
    EXPECT_EQ(probe->HasEEprom(), 1);
}

} // namespace
