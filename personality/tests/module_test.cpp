// The personality module loaded by its Windows name: its tag, and every
// failure the interface lists filling the 160-byte error record, without an
// engine attached.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Buslink.h"
#include "KxLibrary.h"
#include "KxLogStream.h"
#include "KxMagic.h"
#include "platform/sync.h"
#include "support/personality_api.h"

namespace {

// Each test gets its own fixture, which loads the module in SetUp and deinitialises it in
// TearDown, so a test body starts from a module that has had no other call. The tests drive its
// functions through the PersonalityApi pointers and compare the returned code with the bytes of
// the error record, usually poisoned beforehand so that an untouched record shows. The logging
// tests register CapturePrint as the debug print, send commands and search the lines gathered in
// g_Printed. The debug level and the print hook outlast a fixture, so those tests put both back
// before they end.
constexpr uint32_t kDevice0 = 0xFFFFFFFFu;

class ModuleTest : public ::testing::Test {
protected:
    // A fatal failure here skips the test body, so the tests can use the function pointers without
    // checking them.
    void SetUp() override { ASSERT_TRUE(api.Load("setterdrive.dll")) << api.module.error(); }
    void TearDown() override {
        PERSONALITY_ERROR_ST e;
        // GoogleTest runs TearDown even when SetUp failed, and a failed load may leave no function
        // to call. Tests that have already deinitialised come through here too, so a repeated call
        // must also return 0.
        if (api.deinit) {
            EXPECT_EQ(api.deinit(kDevice0, &e), 0);
        }
    }

    // Checks the record as bytes: outer and inner codes, a source line, the
    // source file's base name, a local time, and zero padding.
    static void ExpectRecord(const PERSONALITY_ERROR_ST& e, int32_t outer, int32_t inner,
                             const char* file) {
        // The record is read by fixed offsets and not by member names, so a change in the
        // structure's packing or field order shows up here. Word 0 holds the outer code, word 4
        // the inner one, and word 8 has to stay zero.
        EXPECT_EQ(Word(e, 0), outer);
        EXPECT_EQ(Word(e, 4), inner);
        EXPECT_EQ(Word(e, 8), 0);
        int16_t line;
        // The line number is a 16-bit value at offset 12. It is copied out with memcpy because a
        // cast pointer into the record would break the aliasing rules.
        std::memcpy(&line, reinterpret_cast<const unsigned char*>(&e) + 12, 2);
        EXPECT_GT(line, 0);
        // The name starts at offset 14 and has the 128 bytes up to the year at 142. An exact match
        // also proves that the folder part of the path was dropped.
        EXPECT_STREQ(reinterpret_cast<const char*>(&e) + 14, file);
        uint16_t year, month;
        // The time fills the 16 bytes from 142 to 157, beginning with a 16-bit year and month.
        // Only plausible ranges can be checked, as the clock differs on every run.
        std::memcpy(&year, reinterpret_cast<const unsigned char*>(&e) + 142, 2);
        std::memcpy(&month, reinterpret_cast<const unsigned char*>(&e) + 144, 2);
        EXPECT_GE(year, 2020);
        EXPECT_TRUE(month >= 1 && month <= 12);
        // Bytes 158 and 159 are the last two of the 160. They must be cleared as well, or they
        // would carry whatever the caller's memory held.
        EXPECT_EQ(reinterpret_cast<const unsigned char*>(&e)[158], 0);
        EXPECT_EQ(reinterpret_cast<const unsigned char*>(&e)[159], 0);
    }

    PersonalityApi api;
};

TEST_F(ModuleTest, ReportsTheEngineStackTag) {
    uint64_t tag = 0;
    EXPECT_EQ(api.magic("any", &tag), 0);
    EXPECT_EQ(tag, KxMagic::kSetterDrive);
}

TEST_F(ModuleTest, CallsThatSucceedLeaveTheRecordZero) {
    PERSONALITY_ERROR_ST e;
    Poison(e);
    // Deinitialising needs no earlier initialisation: on a freshly loaded module it returns 0 and
    // clears the record.
    EXPECT_EQ(api.deinit(kDevice0, &e), 0) << "before any other call";
    EXPECT_TRUE(AllZero(e));
    Poison(e);
    // A null block is accepted even with a length of 100, and further down a valid block is
    // accepted with a length of 0. Neither counts as an error, so a caller gets no warning that
    // nothing was configured.
    EXPECT_EQ(api.configure(kDevice0, nullptr, 100, &e), 0);
    EXPECT_TRUE(AllZero(e));
    CONFIGURE_INFO_ST config{};
    EXPECT_EQ(api.configure(kDevice0, &config, 0, &e), 0);
    config.version = 0;
    config.debugLevel = 1;
    std::strcpy(config.setterName, "ZaD 1");
    config.imageWidth = 510.5;
    Poison(e);
    EXPECT_EQ(api.configure(kDevice0, &config, sizeof(config), &e), 0);
    EXPECT_TRUE(AllZero(e));

    // The status starts at 99, so the 0 expected below can only come from the command writing it.
    PERS_CMD_STATUS_ST status{99};
    EXPECT_EQ(api.serialCmd(kDevice0, kPersCmdStatus, &status, &e), 0);
    EXPECT_EQ(status.status, 0u);
    PERS_CMD_CLOSE_PROVIDER_ST close{nullptr};
    EXPECT_EQ(api.serialCmd(kDevice0, kPersCmdCloseBufferProvider, &close, &e), 0);
    EXPECT_EQ(api.serialCmd(kDevice0, kPersCmdStopStatusServer, nullptr, &e), 0);
    EXPECT_EQ(api.serialCmd(kDevice0, kPersCmdStatistics, nullptr, &e), 0);
    PLATE_INFO_ST plate{};
    // The plate is accepted with this version and its full size. EachFailureFillsTheRecord sends a
    // version of 2, a size of 180 and a null plate, and each is refused with 33337.
    plate.version = kPlateInfoVersion;
    PERS_CMD_PLATE_ST plateCmd{&plate, sizeof(plate)};
    EXPECT_EQ(api.serialCmd(kDevice0, kPersCmdPlateInfo, &plateCmd, &e), 0);
    EXPECT_TRUE(AllZero(e));

    // Without a transport the hardware words keep their marker.
    VERSION_INFO_ST version{};
    Poison(e);
    EXPECT_EQ(api.version(kDevice0, &version, &e), 0);
    EXPECT_TRUE(AllZero(e));
    // The structure was zeroed before the call, so both markers and the text "Unknown" must have
    // been written by the call itself.
    EXPECT_EQ(version.dmaHardwareVersion, 0x0BADC0DEu);
    EXPECT_EQ(version.personalityHardwareVersion, 0x0BADC0DEu);
    EXPECT_STREQ(version.softwareVersion, "Unknown");
}

// A configuration block shorter than its version word is taken as it is:
// nothing past its end is read (the sanitizer build sees any such read).
TEST_F(ModuleTest, AConfigurationBlockShorterThanItsVersionIsReadWithinItsLength) {
    for (const uint32_t length : {1u, 2u, 3u}) {
        SCOPED_TRACE(length);
        // The heap block is exactly as long as the length passed on. With a length of 3, reading a
        // whole four-byte version would touch one byte past the allocation, which a sanitizer
        // reports; a larger buffer would hide it.
        auto block = std::make_unique<unsigned char[]>(length);
        std::memset(block.get(), 0x5A, length);
        PERSONALITY_ERROR_ST e;
        Poison(e);
        EXPECT_EQ(
            api.configure(kDevice0, reinterpret_cast<CONFIGURE_INFO_ST*>(block.get()), length, &e),
            0);
        EXPECT_TRUE(AllZero(e));
    }
}

// A provider whose every buffer request fails with the code it is given.
class RefusingProvider : public VideoMemoryBufferProviderC {
public:
    // The base class can be given two null pointers because both overrides answer by themselves
    // and never call into it.
    explicit RefusingProvider(int32_t code)
        : VideoMemoryBufferProviderC(nullptr, nullptr), code_(code) {}
    // The buffer reference is left as it came, so the caller has to rely on the returned code
    // alone.
    KxErrors::KxErrorT AllocateBuffer(void*&, unsigned) override {
        return static_cast<KxErrors::KxErrorT>(code_);
    }
    KxErrors::KxErrorT FreeBuffer(void*&, unsigned) override {
        return static_cast<KxErrors::KxErrorT>(code_);
    }

private:
    int32_t code_;
};

// Runs a table of failing calls against a module that was never initialised, then checks the one
// record that a different source file writes.
TEST_F(ModuleTest, EachFailureFillsTheRecord) {
    PLATE_INFO_ST plate{};
    plate.version = 2;
    PERS_CMD_PLATE_ST wrongVersion{&plate, sizeof(plate)};
    PERS_CMD_PLATE_ST wrongSize{&plate, 180};
    PERS_CMD_PLATE_ST nullPlate{nullptr, sizeof(plate)};
    PERS_CMD_OPEN_PROVIDER_ST open{nullptr, nullptr, nullptr};
    RECORD_DATA_ST data{};
    RECORD_INFO_ST info{};
    // The code 2222 is this test's own choice. Finding it as the outer code in both buffer cases
    // proves that the provider's code is passed on unchanged.
    RefusingProvider refusing(2222);
    PERS_CMD_ALLOCATE_ST allocate{&refusing, 4096, nullptr};
    // The provider refuses without looking at the pointer, so the address of a plain int is enough
    // for a buffer to free.
    int buffer = 0;
    PERS_CMD_FREE_ST release{&refusing, &buffer, 4096};

    // A failed command carries its own code as the outer code and no inner
    // code; failures of an exposure's steps carry both.
    struct Case {
        const char* name;
        // The lambdas capture by reference, so the structures declared above must stay alive and
        // unchanged until the loop has run.
        std::function<int32_t(PERSONALITY_ERROR_ST*)> call;
        // The result is what the function returns; outer and inner are words 0 and 4 of the
        // record. They are separate values: record data with a null pointer returns 6, while its
        // record holds 33329 and 116.
        int32_t result, outer, inner;
    } const cases[] = {
        {"unknown command", [&](auto* e) { return api.serialCmd(kDevice0, 4242, nullptr, e); }, 8,
         20, 0},
        {"plate info null",
         [&](auto* e) { return api.serialCmd(kDevice0, kPersCmdPlateInfo, &nullPlate, e); }, 8,
         33337, 0},
        {"plate info size",
         [&](auto* e) { return api.serialCmd(kDevice0, kPersCmdPlateInfo, &wrongSize, e); }, 8,
         33337, 0},
        {"plate info version",
         [&](auto* e) { return api.serialCmd(kDevice0, kPersCmdPlateInfo, &wrongVersion, e); }, 8,
         33337, 0},
        {"provider without transport",
         [&](auto* e) { return api.serialCmd(kDevice0, kPersCmdOpenBufferProvider, &open, e); }, 8,
         2053, 0},
        {"buffer refused",
         [&](auto* e) { return api.serialCmd(kDevice0, kPersCmdAllocateBuffer, &allocate, e); }, 8,
         2222, 0},
        {"buffer not given back",
         [&](auto* e) { return api.serialCmd(kDevice0, kPersCmdFreeBuffer, &release, e); }, 8, 2222,
         0},
        {"record data null", [&](auto* e) { return api.recordData(kDevice0, nullptr, 0, e); }, 6,
         33329, 116},
        {"record data no exposer", [&](auto* e) { return api.recordData(kDevice0, &data, 0, e); },
         6, 33329, 33326},
        {"record complete no exposer",
         [&](auto* e) { return api.recordComplete(kDevice0, &data, e); }, 6, 6, 33326},
        {"version null", [&](auto* e) { return api.version(kDevice0, nullptr, e); }, 157, 33333,
         116},
        {"initialise record no exposer",
         [&](auto* e) { return api.initRecord(kDevice0, &info, e); }, 1, 33328, 33326},
        {"deinitialise record no exposer", [&](auto* e) { return api.deinitRecord(kDevice0, e); },
         1, 33331, 33326},
        {"abort record no exposer", [&](auto* e) { return api.abortRecord(kDevice0, e); }, 1, 33332,
         33326},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PERSONALITY_ERROR_ST e;
        // Poisoning before each call keeps one case from passing on the record that the case
        // before it filled.
        Poison(e);
        EXPECT_EQ(c.call(&e), c.result);
        ExpectRecord(e, c.outer, c.inner, "SerratDll.cpp");
    }

    // No error stored: the module's own record.
    PERSONALITY_ERROR_ST e;
    Poison(e);
    // Here the returned code is also the inner code, under an outer code of 33343. The failed
    // commands in the table differ: they return 8, and only the record tells them apart.
    EXPECT_EQ(api.getRecordError(kDevice0, &e), 33335);
    ExpectRecord(e, 33343, 33335, "SetterDrive.cpp");
}

// The debug print is a plain function pointer with no context argument, so its lines have to be
// collected in a global. Each logging test clears it before the step it wants to observe.
std::vector<std::string> g_Printed;
int CapturePrint(unsigned, int, const char* text) {
    // Building a std::string from a null pointer is undefined, so a null text is stored as an
    // empty line.
    g_Printed.emplace_back(text ? text : "");
    return 0;
}
// Hooks of the test program itself: what the module installs points into the
// module, which goes away with the fixture.
void QuietWrite(unsigned, int, char*) {}
void KeepLevel(unsigned level) {
    (void)KxDBSetLevel(level);
}
unsigned ReadLevel() {
    return KxDBGetLevel();
}
// The reporters do nothing. The tests need them for their addresses, which the module logs when
// they are set.
void MessageReporter(uint32_t, uint32_t, uint32_t, const char*, const char*) {}
void ProgressReporter(const char*, const char*) {}
void SetErrorFlag(uint32_t, int32_t, const char*) {}
uint32_t GetErrorFlag() {
    return 0;
}

// Gives a pointer in the form the log uses: 0x and hexadecimal digits without leading zeros. The
// %p format would not do, since its text depends on the C library. A 64-bit address needs at most
// 2 + 16 + 1 = 19 of the 32 characters.
std::string Hex(const void* pointer) {
    char text[32];
    std::snprintf(text, sizeof(text), "0x%" PRIxPTR, reinterpret_cast<uintptr_t>(pointer));
    return text;
}

// Searches for a part of a line, so anything the log puts before or after the expected text does
// not matter.
bool Printed(const std::string& line) {
    for (const std::string& printed : g_Printed)
        if (printed.find(line) != std::string::npos) return true;
    return false;
}

// Each setter command logs its new values at level 4 through the host's
// debug print: seen with a debug level above 4, not with 4 itself.
TEST_F(ModuleTest, EachSetterLogsItsNewValuesAtLevelFour) {
    // The level belongs to the whole program and not to the fixture, so it is kept here and set
    // again at the end.
    const unsigned oldLevel = KxDBGetLevel();
    g_Printed.clear();
    PERSONALITY_ERROR_ST e;
    ASSERT_EQ(api.registerCallbacks(kDevice0, nullptr, &CapturePrint, &e), 0);

    PERS_CMD_LEVEL_ST level{5};
    EXPECT_EQ(api.serialCmd(kDevice0, kPersCmdDebugLevel, &level, &e), 0);
    // The level was set through the module but is read by the test program, so both work on the
    // same one.
    EXPECT_EQ(KxDBGetLevel(), 5u);
    PERS_CMD_REPORTERS_ST reporters{&MessageReporter, &ProgressReporter, &SetErrorFlag,
                                    &GetErrorFlag};
    EXPECT_EQ(api.serialCmd(kDevice0, kPersCmdSetReporters, &reporters, &e), 0);
    // The middle value differs from its neighbours: 1, 0, 1 must be logged as TRUE, FALSE, TRUE.
    PERS_CMD_HARDWARE_ST hardware{1, 0, 1};
    EXPECT_EQ(api.serialCmd(kDevice0, kPersCmdHardwareDefaults, &hardware, &e), 0);
    plat::Event event{true, false};
    // The expected line casts the event to plat::Waitable before printing it, because the address
    // of a base class can differ from that of the whole object.
    PERS_CMD_EVENT_ST childError{&event};
    EXPECT_EQ(api.serialCmd(kDevice0, kPersCmdChildErrorEvent, &childError, &e), 0);
    const std::string pre = "VeDAvozur_SerialCmd: ";
    for (const std::string& line : {
             pre + "DebugLevel set to 5",
             pre + "m_pMessageReporter set to " + Hex(reinterpret_cast<void*>(&MessageReporter)),
             pre + "m_pProgressReporter set to " + Hex(reinterpret_cast<void*>(&ProgressReporter)),
             pre + "m_pSetErrorFlag set to " + Hex(reinterpret_cast<void*>(&SetErrorFlag)),
             pre + "m_pGetErrorFlag set to " + Hex(reinterpret_cast<void*>(&GetErrorFlag)),
             pre + "NoPws set to TRUE",
             pre + "NoRoller set to FALSE",
             pre + "NoVacuumSequencer set to TRUE",
             pre + "ChildErrorEvent set to " + Hex(static_cast<plat::Waitable*>(&event)),
         }) {
        EXPECT_TRUE(Printed(line)) << line;
    }

    g_Printed.clear();
    // The level is still 5 when this command arrives, yet its own "set to" line must not appear.
    // The new level therefore has to take effect before the message is logged, and a message at
    // level 4 is not shown at level 4.
    level.level = 4;
    EXPECT_EQ(api.serialCmd(kDevice0, kPersCmdDebugLevel, &level, &e), 0);
    EXPECT_EQ(api.serialCmd(kDevice0, kPersCmdSetReporters, &reporters, &e), 0);
    EXPECT_FALSE(Printed("set to"));

    // The test program's functions replace the hooks the module left behind. The print callback is
    // then removed, so that later tests do not add to g_Printed, and the old level comes back
    // last.
    KxLogStreamC restore(&QuietWrite, nullptr, &KeepLevel, &ReadLevel);
    (void)KxDBNewRegisterCallback(nullptr);
    (void)KxDBSetLevel(oldLevel);
}

// A configuration block registers its debug callback whatever it holds: a
// null callback unhooks the host's earlier one.
TEST_F(ModuleTest, AConfigurationWithANullCallbackUnhooksTheDebugPrint) {
    const unsigned oldLevel = KxDBGetLevel();
    PERSONALITY_ERROR_ST e;
    ASSERT_EQ(api.registerCallbacks(kDevice0, nullptr, &CapturePrint, &e), 0);
    PERS_CMD_LEVEL_ST level{5};
    g_Printed.clear();
    EXPECT_EQ(api.serialCmd(kDevice0, kPersCmdDebugLevel, &level, &e), 0);
    // Proves that the hook works before it is taken away. Without this, the missing line at the
    // end could also mean that nothing was ever logged.
    ASSERT_TRUE(Printed("DebugLevel set to 5"));

    CONFIGURE_INFO_ST config{};
    // The configuration keeps the level at 5, so that silence afterwards comes from the null
    // callback and not from a lower level.
    config.debugLevel = 5;
    config.debugCallback = nullptr;
    ASSERT_EQ(api.configure(kDevice0, &config, sizeof(config), &e), 0);
    // The earlier "DebugLevel set to 5" line would still match, so it has to go before the same
    // command is sent again.
    g_Printed.clear();
    EXPECT_EQ(api.serialCmd(kDevice0, kPersCmdDebugLevel, &level, &e), 0);
    EXPECT_FALSE(Printed("DebugLevel set to 5"));

    KxLogStreamC restore(&QuietWrite, nullptr, &KeepLevel, &ReadLevel);
    (void)KxDBNewRegisterCallback(nullptr);
    (void)KxDBSetLevel(oldLevel);
}

int g_ErrorFlagCalls = 0;
// Takes the place of SetErrorFlag among the reporters, so each call the module makes to the host's
// error flag is counted.
void CountErrorFlag(uint32_t, int32_t, const char*) {
    ++g_ErrorFlagCalls;
}

// Deinitialising logs "Called" and clears the host's error flag once: the
// object that goes with it does not deinitialise a second time.
TEST_F(ModuleTest, DeinitialisingLogsAndClearsTheErrorFlagOnce) {
    const unsigned oldLevel = KxDBGetLevel();
    PERSONALITY_ERROR_ST e;
    ASSERT_EQ(api.registerCallbacks(kDevice0, nullptr, &CapturePrint, &e), 0);
    PERS_CMD_REPORTERS_ST reporters{&MessageReporter, &ProgressReporter, &CountErrorFlag,
                                    &GetErrorFlag};
    ASSERT_EQ(api.serialCmd(kDevice0, kPersCmdSetReporters, &reporters, &e), 0);
    PERS_CMD_LEVEL_ST level{5};
    ASSERT_EQ(api.serialCmd(kDevice0, kPersCmdDebugLevel, &level, &e), 0);
    // The commands that prepared the test log lines too, so the lines and the counter are reset
    // just before the call under test.
    g_Printed.clear();
    g_ErrorFlagCalls = 0;
    EXPECT_EQ(api.deinit(kDevice0, &e), 0);
    int called = 0;
    // Counts the matching lines instead of using Printed, which could not tell one call from two.
    // TearDown deinitialises once more, but only after these checks.
    for (const std::string& line : g_Printed)
        if (line.find("VeDAvozur_DeinitPersonality(): Called") != std::string::npos) ++called;
    EXPECT_EQ(called, 1);
    EXPECT_EQ(g_ErrorFlagCalls, 1);

    KxLogStreamC restore(&QuietWrite, nullptr, &KeepLevel, &ReadLevel);
    (void)KxDBNewRegisterCallback(nullptr);
    (void)KxDBSetLevel(oldLevel);
}

TEST_F(ModuleTest, InitialisingWithoutAnEngineFails) {
    // No board behind the USB layer: the attach fails.
    PERSONALITY_ERROR_ST e;
    Poison(e);
    // The returned 85 is separate from the codes in the record, whose inner 33326 is the same one
    // the calls without an exposer give.
    EXPECT_EQ(api.init(kDevice0, 0, &e), 85);
    ExpectRecord(e, 33341, 33326, "SerratDll.cpp");
    PERS_CMD_OPEN_PROVIDER_ST open{nullptr, nullptr, nullptr};
    // A failed initialisation must leave no transport behind: opening a provider is refused with
    // 8, just as it is on a module that was never initialised.
    EXPECT_EQ(api.serialCmd(kDevice0, kPersCmdOpenBufferProvider, &open, &e), 8);
}

} // namespace
