// The transport base (open and close counting, the transport check) and the
// control-object bases (names, waiting, spontaneous errors, the absent
// facilities, the EEPROM dump) and the library's entry object.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <sstream>
#include <thread>
#include <vector>

#include "../../common/utils/tests/log_capture.h"
#include "Buslink.h"
#include "platform/clock.h"
#include "platform/module_self.h"
#include "platform/sync.h"

using namespace KxErrors;

namespace {

// Exercises the transport base, the control-object bases, the EEPROM dump and the library's entry
// object through small fakes. FakeTransport counts its DoOpen and DoClose calls, can be told to
// fail or to pause inside DoOpen, and records whether a close ran in the meantime. FakeControl and
// FakeEeprom supply only what the code under test asks of a derived class. Where a message
// matters, a LogCapture is made before the objects under test, so that it is still there when
// their destructors log.
class FakeTransport : public BuslinkC {
    KX_DECLARE_RUNTIME_CLASS(FakeTransport)
public:
    FakeTransport() : BuslinkC("FakeTransport", 5000) {}
    // Frees the resource when a test leaves the transport open, as the base destructor does not
    // call DoClose. After a close the pointer is null and the delete does nothing.
    ~FakeTransport() override { delete resource; }

    KxErrorT Attach(unsigned, bool, bool) override { return e_NoError; }
    KxErrorT Detach() override { return e_NoError; }
    int IsReady() const override { return 1; }
    KxErrorT WaitForTransportReady(KxHandle, unsigned long) override { return e_NoError; }
    KxErrorT ResetTransport() override { return e_NoError; }
    KxErrorT ResetController() override { return e_NoError; }
    KxErrorT GetDescription(Kxstrstream&) override { return e_NoError; }
    KxErrorT GetFirmwareVersion(Kxstrstream&) override { return e_NoError; }
    VideoMemoryBufferProviderC* GetNewVideoMemoryBufferProvider(void* (*)(unsigned),
                                                                int (*)(void*, unsigned)) override {
        return nullptr;
    }
    unsigned long GetMinCommandTimeoutMS() override { return 100; }

    using BuslinkC::Close;
    using BuslinkC::GetOpenCount;
    using BuslinkC::GetOpenIndex;
    using BuslinkC::Open;

    // Makes its resource even when openResult is an error, so the DoClose that Open then calls has
    // something to free.
    KxErrorT DoOpen(unsigned index) override {
        ++opens;
        inOpen = true;
        resource = new int(static_cast<int>(index));
        // Lets a test hold the opener at a known point, inside DoOpen and so inside the base's
        // lock. The wait is limited to 10 seconds, so a test that never signals cannot hang here
        // for good.
        if (blockOpen) {
            openEntered.set();
            plat::wait(openProceed, 10000);
        }
        // Uses what it made; a close that ran meanwhile would have freed it.
        if (resource == nullptr) useAfterClose = true;
        inOpen = false;
        return openResult;
    }
    KxErrorT DoClose() override {
        ++closes;
        // Set if a close overlaps an open, which the base's lock has to rule out. The flag is
        // atomic, as are the counters, because the opening and closing threads are different ones.
        if (inOpen) closedDuringOpen = true;
        delete resource;
        resource = nullptr;
        return closeResult;
    }

    std::atomic<int> opens{0};
    std::atomic<int> closes{0};
    std::atomic<bool> inOpen{false};
    std::atomic<bool> closedDuringOpen{false};
    std::atomic<bool> useAfterClose{false};
    int* resource = nullptr;
    KxErrorT openResult = e_NoError;
    KxErrorT closeResult = e_NoError;
    bool blockOpen = false;
    plat::Event openEntered{true, false};
    plat::Event openProceed{true, false};
};
KX_IMPLEMENT_RUNTIME_CLASS(FakeTransport, BuslinkC)

class DerivedTransport : public FakeTransport {
    KX_DECLARE_RUNTIME_CLASS(DerivedTransport)
};
KX_IMPLEMENT_RUNTIME_CLASS(DerivedTransport, FakeTransport)

class OtherTransport : public FakeTransport {
    KX_DECLARE_RUNTIME_CLASS(OtherTransport)
};
// In C++ this class derives from FakeTransport, but its runtime class names BuslinkC as the base.
// IsKindOf follows the runtime classes, so an OtherTransport does not count as a FakeTransport in
// the table below.
KX_IMPLEMENT_RUNTIME_CLASS(OtherTransport, BuslinkC)

} // namespace

// Follows the count through 1, 2, 1 and 0. The driver is opened on the first step and closed on
// the last, and the index is held until then.
TEST(BuslinkOpen, SecondOpenOnlyCountsAndLastCloseCloses) {
    FakeTransport t;
    EXPECT_EQ(t.Open(3), e_NoError);
    EXPECT_EQ(t.Open(3), e_NoError);
    EXPECT_EQ(t.opens.load(), 1);
    EXPECT_EQ(t.Close(), e_NoError);
    EXPECT_EQ(t.GetOpenCount(), 1);
    EXPECT_EQ(t.GetOpenIndex(), 3u);
    EXPECT_EQ(t.closes.load(), 0);
    EXPECT_EQ(t.Close(), e_NoError);
    EXPECT_EQ(t.closes.load(), 1);
    EXPECT_EQ(t.GetOpenCount(), 0);
    EXPECT_EQ(t.GetOpenIndex(), 0xFFFFFFFFu);
}

// The refusal leaves the count at 1, so the single Close at the end balances the one open that
// succeeded.
TEST(BuslinkOpen, AnotherIndexIsRefusedAndChangesNothing) {
    LogCapture capture;
    FakeTransport t;
    ASSERT_EQ(t.Open(3), e_NoError);
    EXPECT_EQ(t.Open(4), e_FailedToOpenDeviceDriver);
    EXPECT_EQ(t.GetOpenCount(), 1);
    EXPECT_EQ(t.GetOpenIndex(), 3u);
    EXPECT_TRUE(LogCapture::Contains(" ERROR: BuslinkC::Open():Device is already open with a "
                                     "different index value: 3, you requested: 4"));
    EXPECT_EQ(t.Close(), e_NoError);
}

// The one close counted here comes from Open itself. The test makes no Close call, as a failed
// open leaves nothing to balance.
TEST(BuslinkOpen, FailingDoOpenClosesOnceAndLeavesTheTransportClosed) {
    FakeTransport t;
    t.openResult = e_Transport_NotFound;
    EXPECT_EQ(t.Open(2), e_Transport_NotFound);
    EXPECT_EQ(t.closes.load(), 1);
    EXPECT_EQ(t.GetOpenCount(), 0);
    EXPECT_EQ(t.GetOpenIndex(), 0xFFFFFFFFu);
}

// The refusal comes before the driver is touched, hence no DoClose.
TEST(BuslinkOpen, CloseWhenNotOpenIsRefused) {
    LogCapture capture;
    FakeTransport t;
    EXPECT_EQ(t.Close(), e_UnknownError);
    EXPECT_TRUE(LogCapture::Contains(" WARNING: BuslinkC::Close(): closed when not open!"));
    EXPECT_EQ(t.closes.load(), 0);
}

// A driver error on the last close is passed on, yet the count returns to 0 and the index to all
// ones, so the transport can be opened again.
TEST(BuslinkOpen, CloseErrorIsReturnedAndTheTransportIsClosedAnyway) {
    FakeTransport t;
    t.closeResult = e_Transport_BusError;
    ASSERT_EQ(t.Open(1), e_NoError);
    EXPECT_EQ(t.Close(), e_Transport_BusError);
    EXPECT_EQ(t.GetOpenCount(), 0);
    EXPECT_EQ(t.GetOpenIndex(), 0xFFFFFFFFu);
}

// Starts a close while the first open is still inside DoOpen, and checks that it waits and then
// closes normally.
TEST(BuslinkOpen, CloseDuringAFirstOpenWaitsForIt) {
    FakeTransport t;
    t.blockOpen = true;
    std::thread opener([&] { EXPECT_EQ(t.Open(5), e_NoError); });
    // The closer may start only once the opener is inside DoOpen and so holds the lock; started
    // earlier, it could find a count of 0 and be refused.
    ASSERT_EQ(plat::wait(t.openEntered, 10000), plat::kWaitObject0);
    // The count already reads 1 for the opener; a close now must not run
    // DoClose under the open's feet.
    std::atomic<KxErrorT> closed{e_UnknownError};
    std::thread closer([&] { closed = t.Close(); });
    // Gives the closer time to reach the lock. The opener is still paused, so a DoClose in this
    // span would set closedDuringOpen.
    plat::sleep_ms(50);
    EXPECT_FALSE(t.closedDuringOpen.load());
    t.openProceed.set();
    opener.join();
    closer.join();
    EXPECT_FALSE(t.closedDuringOpen.load());
    EXPECT_FALSE(t.useAfterClose.load());
    EXPECT_EQ(closed.load(), e_NoError);
    EXPECT_EQ(t.closes.load(), 1);
    EXPECT_EQ(t.GetOpenCount(), 0);
}

// Eight threads make 200 open and close pairs each, 1600 in all. They share index 7, so no open is
// refused for a different index.
TEST(BuslinkOpen, ManyThreadsOpeningAndClosingStayBalanced) {
    FakeTransport t;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            for (int n = 0; n < 200; ++n) {
                if (t.Open(7) == e_NoError) t.Close();
            }
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(t.GetOpenCount(), 0);
    EXPECT_EQ(t.GetOpenIndex(), 0xFFFFFFFFu);
    // How often the driver is really opened depends on how the threads overlap, so only the
    // balance of the two counters can be checked, not their value.
    EXPECT_EQ(t.opens.load(), t.closes.load());
    EXPECT_FALSE(t.closedDuringOpen.load());
}

// The transport is not opened first: the base answers without looking at its state or at the
// arguments.
TEST(BuslinkOpen, FirmwareOperationsAreUnimplemented) {
    FakeTransport t;
    EXPECT_EQ(t.DownloadFirmware("x.hex", nullptr, nullptr), e_UnimplementedRoutine);
    EXPECT_EQ(t.VerifyFirmware("x.hex", nullptr, nullptr), e_UnimplementedRoutine);
}

TEST(BuslinkOpen, DestroyingAnOpenTransportWarns) {
    LogCapture capture;
    {
        // The inner scope destroys the transport while the capture is still in place. Its Close is
        // left out on purpose, which gives the count of 1 in the message.
        FakeTransport t;
        ASSERT_EQ(t.Open(1), e_NoError);
    }
    EXPECT_TRUE(LogCapture::Contains(
        " WARNING: BuslinkC::~BuslinkC():  Reference count is non-zero (1) in D'tor, "
        "unbalanced calls to open/close "));
}

// Runs the check over exact, derived, unrelated and null cases. A derived transport passes for its
// base class, while a base transport does not pass for a derived one.
TEST(IsValidTransport, ClassesAndNulls) {
    LogCapture capture;
    FakeTransport fake;
    DerivedTransport derived;
    OtherTransport other;
    struct Case {
        const BuslinkC* transport;
        const CRuntimeClass* kind;
        KxErrorT result;
        const char* reason;
    };
    // The last row has both pointers null and expects the class message, which pins the order of
    // the two null checks.
    const Case cases[] = {
        {&fake, RUNTIME_CLASS(FakeTransport), e_NoError, nullptr},
        {&derived, RUNTIME_CLASS(FakeTransport), e_NoError, nullptr},
        {&fake, RUNTIME_CLASS(BuslinkC), e_NoError, nullptr},
        {&other, RUNTIME_CLASS(FakeTransport), e_Transport_InvalidObject,
         "The transport object is invalid!"},
        {&fake, RUNTIME_CLASS(DerivedTransport), e_Transport_InvalidObject,
         "The transport object is invalid!"},
        {nullptr, RUNTIME_CLASS(FakeTransport), e_NullObjectProvided, "NULL transport object!"},
        {&fake, nullptr, e_NullObjectProvided, "NULL pRuntimeClass object!"},
        {nullptr, nullptr, e_NullObjectProvided, "NULL pRuntimeClass object!"},
    };
    for (const Case& c : cases) {
        // Empties the capture, so the lines taken after the call belong to this case alone.
        LogCapture::Take();
        EXPECT_EQ(BuslinkC::IsValidTransport(c.transport, "Caller()", c.kind), c.result);
        const std::vector<std::string> lines = LogCapture::Take();
        if (c.reason == nullptr) {
            // A valid transport is accepted without a word in the log.
            EXPECT_TRUE(lines.empty());
            continue;
        }
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], std::string(" ERROR: Caller() transport object is invalid because: ") +
                                c.reason + ", returning: " + KxErrToStr(c.result) + "\n");
        // Only a class mismatch adds a second line, since only then are both the transport and the
        // class there to name.
        if (c.result == e_Transport_InvalidObject) {
            ASSERT_EQ(lines.size(), 2u);
            EXPECT_EQ(lines[1], std::string(" INFO: Caller()") + c.kind->m_lpszClassName +
                                    " is not a valid transport object\n");
        }
    }
}

namespace {

// Its readiness is a flag that a test can set from another thread while WaitReady polls it, hence
// the atomic.
class FakeControl : public BasicControlObjectC {
public:
    FakeControl(BuslinkC& t, const char* name) : BasicControlObjectC(t, name, "Board") {}
    KxErrorT Stop() override { return e_NoError; }
    int IsReady() const override { return ready.load() ? 1 : 0; }
    KxErrorT GetStatus(unsigned long, void*) override { return e_NoError; }
    KxErrorT GetStatusStr(void*, std::ostream&) override { return e_NoError; }
    std::atomic<bool> ready{false};
};

} // namespace

TEST(ControlObject, NamesAndRuntimeClass) {
    FakeTransport t;
    FakeControl named(t, "Laser");
    FakeControl unnamed(t, nullptr);
    EXPECT_STREQ(named.GetName(), "Laser");
    EXPECT_STREQ(named.GetHardwareLocationName(), "Board");
    // A null name is allowed, and GetName gives this fixed text instead of a null pointer.
    EXPECT_STREQ(unnamed.GetName(), "BaseControlObjectC::GetName(): Unamed Object!");
    EXPECT_TRUE(named.IsKindOf(RUNTIME_CLASS(BasicControlObjectC)));
    EXPECT_TRUE(named.IsKindOf(RUNTIME_CLASS(BaseControlObjectC)));
    EXPECT_FALSE(named.IsKindOf(RUNTIME_CLASS(BuslinkC)));
    // Comparing addresses shows that the control object refers to the transport it was given and
    // holds no copy of it.
    EXPECT_EQ(&named.GetTransport(), &t);
}

TEST(ControlObject, WaitReady) {
    LogCapture capture;
    FakeTransport t;
    FakeControl c(t, "Spinner");
    plat::Event quit(true, false);

    // Not ready, not signalled and a timeout of 0: one pass, then the timeout error.
    EXPECT_EQ(c.WaitReady(&quit, 0), e_CommandTimedOut);
    EXPECT_TRUE(LogCapture::Contains(" WARNING: BaseControlObjectC::WaitReady(): timed out"));

    quit.set();
    // With no time limit and the object still not ready, only the quit event can end this wait.
    EXPECT_EQ(c.WaitReady(&quit, 0xFFFFFFFFul), e_Device_ToldToDie);
    EXPECT_TRUE(
        LogCapture::Contains(" WARNING: BaseControlObjectC::WaitReady(): Signalled to quit"));
    // The event has to be cleared, or the next wait would end with e_Device_ToldToDie before the
    // object turns ready.
    quit.reset();

    // Turns the object ready after 30 ms, a few polls into the wait, so the loop is seen to go
    // round and not just to succeed at once.
    std::thread later([&] {
        plat::sleep_ms(30);
        c.ready = true;
    });
    EXPECT_EQ(c.WaitReady(&quit, 0xFFFFFFFFul), e_NoError);
    later.join();
    // The object is still ready, so even a timeout of 0 succeeds, and no quit event is needed.
    EXPECT_EQ(c.WaitReady(nullptr, 0), e_NoError);
}

TEST(ControlObject, SpontaneousErrorsAreIgnoredUntilEnabled) {
    LogCapture capture;
    FakeTransport t;
    FakeControl c(t, "Shutter");
    // A new object ignores such errors: the call answers true and logs a warning.
    EXPECT_TRUE(c.bIgnoreSpontaneousError("ShutterC::run()", e_CommandTimedOut));
    EXPECT_TRUE(
        LogCapture::Contains(std::string(" WARNING: ShutterC::run() IGNORING spontaneous error: ") +
                             KxErrToStr(e_CommandTimedOut)));
    EXPECT_FALSE(c.EnableSpontaneousErrors(true));
    // Drops the earlier warning, so that the empty log below speaks for the enabled case alone.
    LogCapture::Take();
    EXPECT_FALSE(c.bIgnoreSpontaneousError("ShutterC::run()", e_CommandTimedOut));
    EXPECT_TRUE(LogCapture::Take().empty());
    // The answer is the former setting, true from the call above, not the new one.
    EXPECT_TRUE(c.EnableSpontaneousErrors(false));
}

TEST(ControlObject, AbsentFacilities) {
    FakeTransport t;
    FakeControl c(t, "Offset");
    unsigned char buffer[8] = {};
    unsigned char* out = nullptr;
    EXPECT_EQ(c.GetSoftwareVersion(buffer, nullptr, 100), e_NoSoftwareVersion);
    EXPECT_EQ(c.GetFirmwareVersion(buffer, nullptr, 100), e_NoFirmwareVersion);
    EXPECT_EQ(c.GetEeprom(out, 0, 0, 8, nullptr, 100), e_NoEeprom);
    EXPECT_EQ(c.SetEeprom(buffer, 0, 8, nullptr, 100), e_NoEeprom);
    EXPECT_EQ(c.HasEEprom(), 0);
    EXPECT_EQ(c.GetSoftwareVersionOffset(), 0xFFFFFFFFu);
    EXPECT_EQ(c.GetFirmwareVersionOffset(), 0xFFFFFFFFu);
    EXPECT_EQ(static_cast<BasicEepromC*>(c), nullptr);
    BasicEepromC& absent = c;
    EXPECT_EQ(absent.GetMaxTotalEepromSizeBytes(), 0u);
    EXPECT_EQ(absent.Read(0, buffer, 8, nullptr), e_NoEeprom);
    std::ostringstream os;
    c.DumpEEprom(buffer, os);
    EXPECT_EQ(os.str(), "DumpEEprom method not overriden in:Offset");
}

namespace {
// An EEPROM whose bytes follow from their addresses, so that the dump's text can be worked out by
// hand.
class FakeEeprom : public BasicEepromC {
public:
    explicit FakeEeprom(uint32_t size) : BasicEepromC("Fake"), m_Size(size) {}
    KxErrorT Read(uint32_t address, unsigned char* buffer, uint32_t length, void*) override {
        // All ones switches the failure off. Only the start address is compared, so with failAt at
        // 16 a 16-byte read from 0 still succeeds.
        if (failAt != 0xFFFFFFFFu && address >= failAt) return e_Eeprom_OperationFailed;
        // Address 0 holds 0x3E, '>', and address 19 holds 0x51, 'Q'. Bytes past the size read as
        // 0, as a 20-byte EEPROM is still asked for 16 bytes from address 16.
        for (uint32_t i = 0; i < length; ++i)
            buffer[i] = static_cast<unsigned char>(address + i < m_Size ? 0x3E + address + i : 0);
        return e_NoError;
    }
    KxErrorT Write(uint32_t, const unsigned char*, uint32_t, void*) override { return e_NoError; }
    KxErrorT Verify(uint32_t, const unsigned char*, uint32_t, void*) override { return e_NoError; }
    uint32_t GetMaxTotalEepromSizeBytes() override { return m_Size; }
    uint32_t failAt = 0xFFFFFFFFu;

private:
    uint32_t m_Size;
};
} // namespace

// Twenty bytes give one full row and one of four bytes. The full row ends with its text and the
// short one after its hex, which with the opening and closing lines makes four.
TEST(EepromDump, LinesOfSixteenBytesWithTheirText) {
    LogCapture capture;
    FakeEeprom eeprom(20);
    EXPECT_EQ(eeprom.Dump(), e_NoError);
    const std::vector<std::string> lines = LogCapture::Take();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], " INFO: BasicEepromC::Dump(): {\n");
    EXPECT_EQ(lines[1],
              "00000000 3e 3f 40 41 42 43 44 45 46 47 48 49 4a 4b 4c 4d >?@ABCDEFGHIJKLM\n");
    EXPECT_EQ(lines[2], "00000010 4e 4f 50 51\n");
    EXPECT_EQ(lines[3], " INFO: BasicEepromC::Dump(): }\n");
}

// The second row's address is written before its read is tried, so it stands alone on its line.
// The closing line still follows, and the error is returned.
TEST(EepromDump, ReadErrorEndsTheDump) {
    LogCapture capture;
    FakeEeprom eeprom(64);
    eeprom.failAt = 16;
    EXPECT_EQ(eeprom.Dump(), e_Eeprom_OperationFailed);
    // The whole dump, its read error too, is at the information level.
    EXPECT_EQ(LogCapture::Take(),
              (std::vector<std::string>{
                  " INFO: BasicEepromC::Dump(): {\n",
                  "00000000 3e 3f 40 41 42 43 44 45 46 47 48 49 4a 4b 4c 4d >?@ABCDEFGHIJKLM\n",
                  "00000010\n",
                  std::string(" INFO: BasicEepromC::Dump(): Error reading EEPROM: ") +
                      KxErrToStr(e_Eeprom_OperationFailed) + "\n",
                  " INFO: BasicEepromC::Dump(): }\n",
              }));
}

TEST(EntryObject, AttachedWithTheLibrarysModuleHandle) {
    void* module = BuslinkGetModuleHandle();
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(module,
              plat::module_containing(reinterpret_cast<const void*>(&BuslinkGetModuleHandle)));
    // KxErrToStr has to live in another module than the transport library, so this check holds
    // only where the two are linked as separate shared libraries.
    EXPECT_NE(module, plat::module_containing(reinterpret_cast<const void*>(&KxErrToStr)));
}
