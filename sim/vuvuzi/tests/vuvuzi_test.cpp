// The file-output personality loaded by its Windows name, as a host loads it:
// what it writes must be exactly what it was given.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "KxMagic.h"
#include "Personality.h"
#include "platform/module.h"

namespace {

// The pointers lead into the loaded module, so keep the Api alive for as long as they are called.
// They stay null until Load has run.
struct Api {
    plat::Module module;
    InitPersonalityFn init = nullptr;
    DeinitPersonalityFn deinit = nullptr;
    RegisterCallbacksFn registerCallbacks = nullptr;
    InitialiseRecordFn initRecord = nullptr;
    RecordDataFn recordData = nullptr;
    RecordDataCompleteFn recordComplete = nullptr;
    DeInitialiseRecordFn deinitRecord = nullptr;
    AbortRecordFn abortRecord = nullptr;
    GetRecordErrorFn getRecordError = nullptr;
    SerialCmdFn serialCmd = nullptr;
    ConfigurePersonalityFn configure = nullptr;
    GetVersionInformationFn version = nullptr;
    KxGetMagicFn magic = nullptr;

    // False when the module does not load or one of the thirteen exports is absent. The tests
    // resolve registerCallbacks, configure and version but do not call them, so a renamed export
    // still fails each test at its first assertion.
    bool Load() {
        if (!module.load("VuVUZI.dll")) return false;
        init = module.function<InitPersonalityFn>("InitPersonality");
        deinit = module.function<DeinitPersonalityFn>("DeinitPersonality");
        registerCallbacks = module.function<RegisterCallbacksFn>("RegisterCallbacks");
        initRecord = module.function<InitialiseRecordFn>("InitialiseRecord");
        recordData = module.function<RecordDataFn>("RecordData");
        recordComplete = module.function<RecordDataCompleteFn>("RecordDataComplete");
        deinitRecord = module.function<DeInitialiseRecordFn>("DeInitialiseRecord");
        abortRecord = module.function<AbortRecordFn>("AbortRecord");
        getRecordError = module.function<GetRecordErrorFn>("GetRecordError");
        serialCmd = module.function<SerialCmdFn>("SerialCmd");
        configure = module.function<ConfigurePersonalityFn>("ConfigurePersonality");
        version = module.function<GetVersionInformationFn>("GetVersionInformation");
        magic = module.function<KxGetMagicFn>("KxGetMagic");
        return init && deinit && registerCallbacks && initRecord && recordData && recordComplete &&
               deinitRecord && abortRecord && getRecordError && serialCmd && configure && version &&
               magic;
    }
};

// Looks at the raw bytes, padding included, so a struct with zero fields but dirty padding does
// not count as zero.
bool IsZero(const PERSONALITY_ERROR_ST& e) {
    const auto* p = reinterpret_cast<const unsigned char*>(&e);
    for (std::size_t i = 0; i < sizeof(e); ++i)
        if (p[i]) return false;
    return true;
}

// A missing file gives an empty string just as an empty one does, so a lost output shows up as a
// failed comparison in the caller.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

class VuVUZITest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tmp = std::getenv("TMPDIR");
        ASSERT_NE(tmp, nullptr);
        path_ = std::string(tmp) + "/plate.raw";
        setenv("VUVUZI_OUTPUT", path_.c_str(), 1);
        unsetenv("VUVUZI_FAIL_BLOCK");
    }
    // The environment is process-wide, so the fault setting is cleared on both sides of a test,
    // even when an ASSERT ended it early.
    void TearDown() override { unsetenv("VUVUZI_FAIL_BLOCK"); }

    static RECORD_INFO_ST Info(uint32_t pixels, uint32_t lines) {
        RECORD_INFO_ST info{};
        info.pixelsPerLine = pixels;
        info.lines = lines;
        // Rounds up to whole bytes: 100 pixels give (100 + 7) / 8 = 13 bytes a line, and 8 lines
        // give an image size of 104.
        info.bytesPerLine = (pixels + 7) / 8;
        info.imageSize = info.bytesPerLine * lines;
        info.xResNumerator = 2540000;
        info.xResDenominator = 1000;
        info.yResNumerator = 2540000;
        info.yResDenominator = 1000;
        std::strcpy(info.imageFileName, "page1.tif");
        std::strcpy(info.layoutName, "layout A");
        return info;
    }

    std::string path_;
};

TEST_F(VuVUZITest, LoadsByWindowsNameAndReportsTheEngineStackTag) {
    Api api;
    ASSERT_TRUE(api.Load()) << api.module.error();
    uint64_t tag = 0;
    EXPECT_EQ(api.magic(nullptr, &tag), 0);
    EXPECT_EQ(tag, KxMagic::kSetterDrive);
}

TEST_F(VuVUZITest, WritesExactlyTheBytesOfEachRecord) {
    Api api;
    ASSERT_TRUE(api.Load()) << api.module.error();
    PERSONALITY_ERROR_ST err;
    // Filled with a non-zero pattern so that the check below proves init cleared the struct rather
    // than left it alone.
    std::memset(static_cast<void*>(&err), 0xAB, sizeof(err));
    ASSERT_EQ(api.init(0xFFFFFFFFu, 0, &err), 0);
    EXPECT_TRUE(IsZero(err));

    PLATE_INFO_ST plate{};
    plate.version = kPlateInfoVersion;
    // The .info check further down wants the type id 3 and the thickness with three decimals,
    // 0.300. The laser power is sent but not checked.
    plate.plateTypeId = 3;
    plate.plateThicknessMM = 0.3;
    plate.laserPowerPercent = 90.0;
    PERS_CMD_PLATE_ST plateCmd{&plate, sizeof(plate)};
    ASSERT_EQ(api.serialCmd(0xFFFFFFFFu, kPersCmdPlateInfo, &plateCmd, &err), 0);

    // Transfer buffers from the provider commands, as a host gets them.
    PERS_CMD_OPEN_PROVIDER_ST open{[](unsigned n) -> void* { return std::malloc(n); },
                                   [](void* p, unsigned) -> int {
                                       std::free(p);
                                       return 1;
                                   },
                                   nullptr};
    ASSERT_EQ(api.serialCmd(0xFFFFFFFFu, kPersCmdOpenBufferProvider, &open, &err), 0);
    ASSERT_NE(open.provider, nullptr);
    PERS_CMD_ALLOCATE_ST alloc{open.provider, 64, nullptr};
    ASSERT_EQ(api.serialCmd(0xFFFFFFFFu, kPersCmdAllocateBuffer, &alloc, &err), 0);
    ASSERT_NE(alloc.buffer, nullptr);

    std::string expected;
    for (int record = 0; record < 2; ++record) {
        RECORD_INFO_ST info = Info(100, 8);
        ASSERT_EQ(api.initRecord(0xFFFFFFFFu, &info, &err), 0);
        // Three blocks of 52 bytes make 156, more than the declared image size of 104, so the test
        // also shows that the output is not cut at that size.
        for (int block = 0; block < 3; ++block) {
            auto* bytes = static_cast<uint8_t*>(alloc.buffer);
            // Each block starts at another value, so a lost, repeated or swapped block changes the
            // file. The highest value is 100 + 14 + 51 = 165, which fits a byte.
            for (int i = 0; i < 52; ++i)
                bytes[i] = static_cast<uint8_t>(record * 100 + block * 7 + i);
            // A new event for each block, so an earlier signal cannot satisfy the check. It has to
            // be set when recordData returns, before recordComplete is called.
            plat::Event done(true, false);
            RECORD_DATA_ST data{bytes, 52, {}};
            data.overlapped.event = &done;
            ASSERT_EQ(api.recordData(0xFFFFFFFFu, &data, 0, &err), 0);
            EXPECT_TRUE(done.is_set());
            EXPECT_EQ(data.overlapped.bytes_done, 52u);
            ASSERT_EQ(api.recordComplete(0xFFFFFFFFu, &data, &err), 0);
            // Copied now because the next round overwrites the same buffer.
            expected.append(reinterpret_cast<char*>(bytes), 52);
        }
        // The first record ends normally and the second by abort, yet expected holds the bytes of
        // both: an abort must not take back blocks already written.
        if (record == 0)
            ASSERT_EQ(api.deinitRecord(0xFFFFFFFFu, &err), 0);
        else
            ASSERT_EQ(api.abortRecord(0xFFFFFFFFu, &err), 0);
        EXPECT_TRUE(IsZero(err));
    }
    PERS_CMD_FREE_ST freeCmd{open.provider, alloc.buffer, 64};
    ASSERT_EQ(api.serialCmd(0xFFFFFFFFu, kPersCmdFreeBuffer, &freeCmd, &err), 0);
    PERS_CMD_CLOSE_PROVIDER_ST close{open.provider};
    ASSERT_EQ(api.serialCmd(0xFFFFFFFFu, kPersCmdCloseBufferProvider, &close, &err), 0);
    ASSERT_EQ(api.deinit(0xFFFFFFFFu, &err), 0);

    EXPECT_EQ(ReadAll(path_), expected);
    const std::string info = ReadAll(path_ + ".info");
    EXPECT_NE(info.find("record 1\npixels_per_line 100\nlines 8\n"), std::string::npos) << info;
    EXPECT_NE(info.find("bytes_per_line 13\nimage_size 104\n"), std::string::npos) << info;
    EXPECT_NE(info.find("x_resolution 2540000/1000\n"), std::string::npos);
    EXPECT_NE(info.find("image_file page1.tif\n"), std::string::npos);
    EXPECT_NE(info.find("layout_name layout A\n"), std::string::npos);
    EXPECT_NE(info.find("plate 3 0 0.300"), std::string::npos) << info;
    EXPECT_NE(info.find("data_offset 0\n"), std::string::npos);
    EXPECT_NE(info.find("blocks 3\ndata_bytes 156\nend normal\nrecord 2\n"), std::string::npos);
    EXPECT_NE(info.find("data_offset 156\n"), std::string::npos);
    EXPECT_NE(info.find("end abort\n"), std::string::npos);
}

TEST_F(VuVUZITest, AFaultedBlockFillsTheRecordAndIsKeptForGetRecordError) {
    // Set before the module is loaded and initialised. Counting starts at one: the first block
    // below succeeds and the second fails.
    setenv("VUVUZI_FAIL_BLOCK", "2", 1);
    Api api;
    ASSERT_TRUE(api.Load()) << api.module.error();
    PERSONALITY_ERROR_ST err{};
    ASSERT_EQ(api.init(0xFFFFFFFFu, 0, &err), 0);
    RECORD_INFO_ST info = Info(16, 2);
    ASSERT_EQ(api.initRecord(0xFFFFFFFFu, &info, &err), 0);
    uint8_t bytes[2] = {0xF0, 0x0F};
    RECORD_DATA_ST data{bytes, 2, {}};
    ASSERT_EQ(api.recordData(0xFFFFFFFFu, &data, 0, &err), 0);
    EXPECT_EQ(api.recordData(0xFFFFFFFFu, &data, 0, &err), 6);
    EXPECT_EQ(err.record.firstError, 33329);
    EXPECT_NE(err.record.time.wYear, 0);
    // Starts zeroed, so a match with err can only come from the call. The comparison has to
    // precede abortRecord, which is handed the same err.
    PERSONALITY_ERROR_ST stored{};
    EXPECT_EQ(api.getRecordError(0xFFFFFFFFu, &stored), 0);
    EXPECT_EQ(std::memcmp(&stored, &err, sizeof(err)), 0);
    EXPECT_EQ(api.abortRecord(0xFFFFFFFFu, &err), 0);
    EXPECT_EQ(api.serialCmd(0xFFFFFFFFu, 12345, nullptr, &err), 8);
    EXPECT_EQ(err.record.firstError, 20);
    ASSERT_EQ(api.deinit(0xFFFFFFFFu, &err), 0);
    // Only the first block is in the file; the faulted repeat of the same two bytes added nothing.
    EXPECT_EQ(ReadAll(path_), std::string("\xF0\x0F", 2));
}

} // namespace
