// The imager's parts in one process: the control file reader, the raster
// check, the personality loader, the per-context log library and the
// message builder's cut.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <iterator>
#include <vector>

#include "platetest/boxes.h"
#include "BufferLog.h"
#include "Imager.h"
#include "KxDBContext.h"
#include "KxJobTicket.h"
#include "KxMagic.h"
#include "KxMessageQueue.h"
#include "KxMessageText.h"
#include "PersonalityGlue.h"
#include "imager_test_support.h"
#include "platetest/temp.h"
#include "platform/clock.h"
#include "platform/module.h"
#include "platform/notify.h"
#include "platform/presence.h"
#include "platform/process.h"
#include "platform/thread.h"

namespace fs = std::filesystem;
using namespace imagertest;

namespace {

std::string Fixture(const char* name) {
    const char* src = std::getenv("PLATE_SOURCE_DIR");
    return std::string(src ? src : ".") + "/imager/tests/fixtures/" + name;
}

} // namespace

// ------------------------------------------------------------ control file

// A caller that takes no debug level gets the record all the same.
TEST(ControlFile, ReadsWithoutADebugLevelOut) {
    ControlRecordT r;
    ASSERT_EQ(ReadICF(Fixture("full.icf").c_str(), &r, nullptr), 0);
    EXPECT_EQ(r.deviceId, 3);
}

TEST(ControlFile, ReadsEveryKeyOfAFullFile) {
    ControlRecordT r;
    uint32_t level = 0;
    ASSERT_EQ(ReadICF(Fixture("full.icf").c_str(), &r, &level), 0);
    EXPECT_EQ(level, 7u);
    EXPECT_EQ(r.deviceId, 3);
    EXPECT_EQ(r.packLastByte, 1);
    EXPECT_EQ(r.marginColour, 1);
    for (int32_t flag : {r.NoArmClamp,        r.NoAutoUnloader,
                         r.NoBallScrew,       r.NoBridge,
                         r.NoCrossBar,        r.NoLaser,
                         r.NoOffsetTimer,     r.NoPlateHandler,
                         r.NoRoller,          r.NoPws,
                         r.NoShutter,         r.NoSpinner,
                         r.NoTiltTable,       r.NoVacuum,
                         r.NoVacuumSequencer, r.forceMarginColour,
                         r.invertImage,       r.ignoreUserPlateLoad,
                         r.trueRightMargin,   r.noFlyBack})
        EXPECT_EQ(flag, 1);
    for (uint8_t flag :
         {r.ignoreUnknownLimits, r.ignoreSizeChecking, r.ignoreSpuriousExposeErrors,
          r.noRecoverEngine, r.ignoreClamp, r.alwaysCycleVacSequencer, r.alwaysCycleClamp})
        EXPECT_EQ(flag, 1);
    EXPECT_EQ(r.plateTypeId, 12);
    EXPECT_DOUBLE_EQ(r.extraScrubDistance, 2.5);
    // NoLoadPlate 0 in the engine section cannot clear the layout's 1; and
    // the reverse for NoUnloadPlate.
    EXPECT_EQ(r.noLoadPlate, 1);
    EXPECT_EQ(r.noUnloadPlate, 1);
    EXPECT_EQ(r.noNewPlate, 0);
    EXPECT_DOUBLE_EQ(r.laserPower, 87.5);
    EXPECT_EQ(r.positivePlate, 1); // "POS", lower-cased
    EXPECT_DOUBLE_EQ(r.plateThickness, 0.3);
    EXPECT_DOUBLE_EQ(r.plateSizeF, 745);
    EXPECT_DOUBLE_EQ(r.plateSizeS, 605);
    EXPECT_DOUBLE_EQ(r.windowStartF, 10);
    EXPECT_DOUBLE_EQ(r.windowStartS, 11);
    EXPECT_DOUBLE_EQ(r.windowEndF, 700);
    EXPECT_DOUBLE_EQ(r.windowEndS, 600);
    EXPECT_DOUBLE_EQ(r.exposeStartF, 5);
    EXPECT_DOUBLE_EQ(r.exposeStartS, 6);
    EXPECT_DOUBLE_EQ(r.exposeEndF, 740);
    EXPECT_DOUBLE_EQ(r.exposeEndS, 602);
    EXPECT_EQ(r.alignTop, 1);
    EXPECT_EQ(r.alignLeft, 1);
    EXPECT_EQ(r.alignBottom, 0);
    EXPECT_EQ(r.alignRight, 0);
    EXPECT_EQ(r.centreWindowF, 1);
    EXPECT_EQ(r.centreWindowS, 1);
    EXPECT_STREQ(r.layoutName, "Eight Up");
    EXPECT_STREQ(r.plateName, "Thermal 0.3");
}

// The parameter dump at level 4: each label padded so that its "=" stands
// in the column of the layout labels, the value after "= ".
namespace {
std::string g_icfDump;
void CollectIcfDump(int level, const char* text) {
    if (level == 4) g_icfDump += text;
}
} // namespace

TEST(ControlFile, TheParameterDumpLinesUpItsValues) {
    ControlRecordT r;
    uint32_t level = 0;
    g_icfDump.clear();
    SetIcfLog(CollectIcfDump);
    ASSERT_EQ(ReadICF(Fixture("full.icf").c_str(), &r, &level), 0);
    SetIcfLog(nullptr);
    for (const char* line :
         {"Debug->DebugLevel                = 7\r\n", "Target->DeviceID                 = 3\r\n",
          "Margins->MarginColour            = True\r\n",
          "ZadLayout->LaserPower            = 87.500000\r\n",
          "ZadLayout->PosPlate              = True\r\n",
          "ZadLayout->layoutname            = Eight Up\r\n"})
        EXPECT_NE(g_icfDump.find(line), std::string::npos) << line << "\n" << g_icfDump;
}

TEST(ControlFile, OddValuesFollowTheReadingRules) {
    ControlRecordT r;
    r.plateTypeId = 5;
    r.NoPws = 1;
    r.positivePlate = 1;
    uint32_t level = 9;
    ASSERT_EQ(ReadICF(Fixture("odd.icf").c_str(), &r, &level), 0);
    EXPECT_EQ(level, 9u);          // absent: unchanged
    EXPECT_EQ(r.positivePlate, 0); // only "pos" is positive
    EXPECT_EQ(r.alignBottom, 1);
    EXPECT_EQ(r.alignRight, 1);
    EXPECT_EQ(r.noFlyBack, 0);         // 2 is not 1
    EXPECT_DOUBLE_EQ(r.laserPower, 0); // not a number
    EXPECT_EQ(std::strlen(r.layoutName), 79u);
    EXPECT_EQ(r.plateTypeId, 0); // an empty integer reads 0
    EXPECT_EQ(r.NoPws, 0);       // a flag without a value reads as 0
}

// An integer key that is present reads as the profile integer read takes it
// (leading digits, else 0); only an absent key leaves the field unchanged.
TEST(ControlFile, APresentIntegerKeyReadsItsLeadingDigitsOrZero) {
    platetest::TempDir tmp{"icfint"};
    struct Case {
        const char* line;
        int32_t want;
    } cases[] = {{"PlateTypeID=12", 12}, {"PlateTypeID=-3", -3}, {"PlateTypeID=7abc", 7},
                 {"PlateTypeID=", 0},    {"PlateTypeID=abc", 0}, {"Other=4", 5}};
    for (const Case& c : cases) {
        const std::string path = tmp.file("int.icf");
        platetest::WriteFile(path, std::string("[VeDAvozur]\n") + c.line + "\n");
        ControlRecordT r;
        r.plateTypeId = 5;
        uint32_t level = 0;
        ASSERT_EQ(ReadICF(path.c_str(), &r, &level), 0) << c.line;
        EXPECT_EQ(r.plateTypeId, c.want) << c.line;
    }
}

TEST(ControlFile, MissingFolderOrDamagedFiles) {
    platetest::TempDir tmp("icf");
    JobEntryT entry;
    uint32_t level = 0;
    EXPECT_EQ(ReadICFInto(&entry, tmp.file("missing.icf").c_str(), &level), 2061);
    EXPECT_NE(ReadICFInto(&entry, tmp.path().c_str(), &level), 0);
    // A damaged file reads as far as it can; the defaults stay.
    ControlRecordT r;
    EXPECT_EQ(ReadICF(Fixture("damaged.icf").c_str(), &r, &level), 0);
    EXPECT_DOUBLE_EQ(r.plateSizeF, 0);
}

// ------------------------------------------------------------ job text

// A path option is followed by one blank and the path in double quotes; the
// path runs from the character after the opening quote to the next quote or
// the end of the text, blanks included.
TEST(JobText, PathsRunFromTheOpeningQuoteToTheNextQuoteOrTheEnd) {
    platetest::TempDir tmp("jobtext");
    const std::string control = tmp.file("my control");
    platetest::WriteFile(control + ".icf", "[VeDAvozur]\nPlateTypeID=12\n");
    struct Case {
        std::string text;
        int32_t result;
        const char* jobName;
        uint16_t commsOffset;
        std::string controlPath; // the control file read, "" for none
    } cases[] = {
        {"-jobid 3 -fl \"/jobs/a b.tif\" -pr \"" + control + "\"\r\n", 0, "/jobs/a b.tif", 3,
         control + ".icf"},
        {"-fl \"/jobs/open ended.tif", 0, "/jobs/open ended.tif", 1, ""},
        // The character after the blank stands for the opening quote.
        {"-fl /jobs/a.tif", 0, "jobs/a.tif", 1, ""},
        {"-fl \"/jobs/a.tif\" -pr \"/nowhere/c\"", 2061, "/jobs/a.tif", 1, "/nowhere/c.icf"},
        {"-jobid 2 -fl", 2005, "", 2, ""},
    };
    const std::string savedPath = g.controlPath;
    JobEntryT* const savedIn = g.in;
    for (const Case& c : cases) {
        JobEntryT entry;
        g.in = &entry;
        g.controlPath[0] = 0;
        EXPECT_EQ(ProcessOstrelCmd(c.text.c_str()), c.result) << c.text;
        EXPECT_STREQ(entry.jobName, c.jobName) << c.text;
        EXPECT_EQ(entry.commsOffset, c.commsOffset) << c.text;
        EXPECT_EQ(g.controlPath, c.controlPath) << c.text;
        if (c.result == 0 && !c.controlPath.empty()) {
            EXPECT_EQ(entry.control.plateTypeId, 12) << c.text;
        }
    }
    g.in = savedIn;
    std::snprintf(g.controlPath, sizeof g.controlPath, "%s", savedPath.c_str());
}

// ------------------------------------------------------------ raster check

struct RasterCase {
    const char* name;
    TiffLayout layout;
    double windowW, windowL, exposeW, exposeL, plateW, plateL;
    int ignoreSize;
    int32_t result, recorded;
    const char* text;
};

class RasterCheck : public ::testing::TestWithParam<RasterCase> {};

TEST_P(RasterCheck, RefusesWhatCannotBeExposed) {
    const RasterCase& c = GetParam();
    platetest::TempDir tmp("raster");
    const std::string image = tmp.file("page.tif");
    WriteTiff(image, c.layout);
    JobEntryT entry;
    std::snprintf(entry.imagePath, sizeof entry.imagePath, "%s", image.c_str());
    entry.control.windowEndF = c.windowW;
    entry.control.windowEndS = c.windowL;
    entry.control.exposeEndF = c.exposeW;
    entry.control.exposeEndS = c.exposeL;
    entry.control.plateSizeF = c.plateW;
    entry.control.plateSizeS = c.plateL;
    entry.control.ignoreSizeChecking = static_cast<uint8_t>(c.ignoreSize);
    EXPECT_EQ(Read_TIFF_Header(&entry), c.result);
    EXPECT_EQ(entry.recorded.stored, c.result ? 1 : 0);
    if (c.result) {
        EXPECT_EQ(entry.recorded.code, c.recorded);
        EXPECT_STREQ(entry.recorded.string, c.text);
        EXPECT_EQ(entry.image, nullptr);
    } else {
        EXPECT_EQ(entry.info.pixelsPerLine, c.layout.width);
        EXPECT_EQ(entry.info.lines, c.layout.lines);
        EXPECT_EQ(entry.info.xResNumerator, static_cast<uint32_t>(c.layout.xdpi * 1000));
        EXPECT_EQ(entry.info.xResDenominator, 1000u);
        EXPECT_STREQ(entry.info.imageFileName, "page.tif");
        EXPECT_STREQ(entry.info.lowResPath, "page.jpg");
        CloseTargetFile(&entry.image);
    }
    CloseBufferLog(&entry);
}

// A tiled page is one the image library cannot open: it is refused at the
// open; a file of several pages is checked as its first page.
TEST(RasterCheckLayout, TiledPagesAreRefusedAtTheOpenAndLaterPagesAreLeft) {
    platetest::TempDir tmp("layout");
    const std::vector<uint8_t> rows(size_t{8} * 64, 0x5A);
    auto write = [&](const std::string& path, bool tiled, int pages) {
        TIFF* t = TIFFOpen(path.c_str(), "w");
        ASSERT_TRUE(t);
        for (int p = 0; p < pages; ++p) {
            TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 64u);
            TIFFSetField(t, TIFFTAG_IMAGELENGTH, 64u);
            TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
            TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
            TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
            TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
            TIFFSetField(t, TIFFTAG_XRESOLUTION, 1000.0);
            TIFFSetField(t, TIFFTAG_YRESOLUTION, 1000.0);
            TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
            if (tiled) {
                TIFFSetField(t, TIFFTAG_TILEWIDTH, 16u);
                TIFFSetField(t, TIFFTAG_TILELENGTH, 16u);
                std::vector<uint8_t> tile(size_t(TIFFTileSize(t)), 0x5A);
                for (uint32_t k = 0; k < TIFFNumberOfTiles(t); ++k)
                    TIFFWriteEncodedTile(t, k, tile.data(), tmsize_t(tile.size()));
            } else {
                TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 64u);
                TIFFWriteEncodedStrip(t, 0, const_cast<uint8_t*>(rows.data()),
                                      tmsize_t(rows.size()));
            }
            TIFFWriteDirectory(t);
        }
        TIFFClose(t);
    };
    auto entryFor = [&](JobEntryT& entry, const std::string& path) {
        std::snprintf(entry.imagePath, sizeof entry.imagePath, "%s", path.c_str());
        entry.control.windowEndF = entry.control.windowEndS = 10;
        entry.control.exposeEndF = entry.control.exposeEndS = 10;
        entry.control.plateSizeF = entry.control.plateSizeS = 10;
    };
    {
        const std::string path = tmp.file("tiled.tif");
        write(path, true, 1);
        JobEntryT entry;
        entryFor(entry, path);
        EXPECT_EQ(Read_TIFF_Header(&entry), 1001);
        EXPECT_EQ(entry.recorded.code, 1001);
        EXPECT_STREQ(entry.recorded.string, "Unable to open file.");
        EXPECT_EQ(entry.image, nullptr);
    }
    {
        const std::string path = tmp.file("three.tif");
        write(path, false, 3);
        JobEntryT entry;
        entryFor(entry, path);
        EXPECT_EQ(Read_TIFF_Header(&entry), 0);
        EXPECT_EQ(entry.recorded.stored, 0);
        EXPECT_EQ(entry.info.lines, 64u);
        CloseTargetFile(&entry.image);
        CloseBufferLog(&entry);
    }
}

// At 1000 dpi 1 mm is 39.37 dots: a 64 x 16 image needs 1.626 x 0.406 mm.
const TiffLayout kPage{};
TiffLayout With(uint16_t compression, uint16_t bits, double dpi) {
    TiffLayout s;
    s.compression = compression;
    s.bitsPerSample = bits;
    s.xdpi = s.ydpi = dpi;
    return s;
}

INSTANTIATE_TEST_SUITE_P(
    Table, RasterCheck,
    ::testing::Values(RasterCase{"fits", kPage, 10, 10, 10, 10, 10, 10, 0, 0, 0, ""},
                      RasterCase{"window_exactly_as_wide", kPage, 64 * 25.4 / 1000, 10, 10, 10, 10,
                                 10, 0, 0, 0, ""},
                      RasterCase{"packbits_accepted", With(32773, 1, 1000), 10, 10, 10, 10, 10, 10,
                                 0, 0, 0, ""},
                      // The image library has no Group 3 decoder: it does not open such a
                      // page, which is refused at the open.
                      RasterCase{"group3_refused", With(2, 1, 1000), 10, 10, 10, 10, 10, 10, 0,
                                 1001, 1001, "Unable to open file."},
                      RasterCase{"fax_refused", With(3, 1, 1000), 10, 10, 10, 10, 10, 10, 0, 1001,
                                 1001, "Unable to open file."},
                      RasterCase{"no_resolution", With(1, 1, 0), 10, 10, 10, 10, 10, 10, 0, 2003,
                                 578, "Tiff File Header Resolution Incorrect."},
                      RasterCase{"eight_bit", With(1, 8, 1000), 10, 10, 10, 10, 10, 10, 0, 2003,
                                 2003, "File is not a bitmap."},
                      RasterCase{"wider_than_window", kPage, 1, 10, 10, 10, 10, 10, 0, 2003, 130,
                                 "Job is too wide for specified window size."},
                      RasterCase{"longer_than_window", kPage, 10, 0.2, 10, 10, 10, 10, 0, 2003, 166,
                                 "Job is too long for specified window size."},
                      RasterCase{"window_wider_than_expose", kPage, 10, 10, 5, 10, 10, 10, 0, 2003,
                                 130, "Job window is too wide for specified expose size."},
                      RasterCase{"window_longer_than_expose", kPage, 10, 10, 10, 5, 10, 10, 0, 2003,
                                 166, "Job window is too long for specified expose size."},
                      RasterCase{"window_wider_than_plate", kPage, 10, 10, 10, 10, 5, 10, 0, 2003,
                                 130, "Job window is too wide for specified plate size."},
                      RasterCase{"window_longer_than_plate", kPage, 10, 10, 10, 10, 10, 5, 0, 2003,
                                 166, "Job window is too long for specified plate size."},
                      RasterCase{"size_check_off", kPage, 0, 0, 0, 0, 0, 0, 1, 0, 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RasterNames, LowResPathFollowsTheBitmapsFolder) {
    JobEntryT entry;
    char dest[257];
    ExtractLRGFilePath(&entry, "/spool/BitMaps/Job 7/Cyan.tif", dest, "bitmaps\\");
    EXPECT_STREQ(dest, "job 7/Cyan.jpg");
    ExtractLRGFilePath(&entry, "/elsewhere/Cyan.tif", dest, "bitmaps\\");
    EXPECT_STREQ(dest, "Cyan.jpg");
}

// ------------------------------------------------------ personality loader

class Loader : public ::testing::Test {
protected:
    void TearDown() override {
        for (uint32_t index : {0u, 1u, 31u}) {
            uint32_t ref = ~index;
            PERSONALITY_ERROR_ST e{};
            if (FindPersonality(ref)) UnloadPersonality(&ref, &e);
        }
        unsetenv("PLATE_TESTPERSONA_TAG");
    }
};

TEST_F(Loader, LoadsByNameBindsEveryFunctionAndReturnsTheDeviceReference) {
    char name[260] = "imager_testpersona";
    for (uint32_t index : {0u, 31u}) {
        uint32_t device = index;
        PERSONALITY_ERROR_ST error{};
        ASSERT_EQ(LoadPersonalityEx(name, &device, nullptr, nullptr, 0, nullptr, nullptr, &error),
                  0)
            << index;
        EXPECT_EQ(device, ~index);
        EXPECT_EQ(GetPersonalityAPIRevisionEx(device, &error), 4);
        // A second load returns the same reference without loading again.
        uint32_t again = index;
        ASSERT_EQ(LoadPersonalityEx(name, &again, nullptr, nullptr, 0, nullptr, nullptr, &error),
                  0);
        EXPECT_EQ(again, device);
        VERSION_INFO_ST version{};
        EXPECT_EQ(PersonalityGlue::GetVersionInformation(device, &version, &error), 0);
        EXPECT_STREQ(version.softwareVersion, "1.0");
    }
    uint32_t device = 32;
    PERSONALITY_ERROR_ST error{};
    EXPECT_EQ(LoadPersonalityEx(name, &device, nullptr, nullptr, 0, nullptr, nullptr, &error), 2);
    EXPECT_EQ(error.record.error, 102);
    EXPECT_EQ(error.record.firstError, 52);
}

TEST_F(Loader, AMissingFunctionOrLibraryFailsTheLoadWithItsCodes) {
    char name[260] = "imager_testpersona_nocmd";
    uint32_t device = 1;
    PERSONALITY_ERROR_ST error{};
    EXPECT_EQ(LoadPersonalityEx(name, &device, nullptr, nullptr, 0, nullptr, nullptr, &error), 2);
    EXPECT_EQ(error.record.error, 118);
    EXPECT_EQ(error.record.firstError, 52);
    // The functions bound before it stay until the entry is unloaded.
    ASSERT_NE(FindPersonality(device), nullptr);
    EXPECT_NE(FindPersonality(device)->RecordDataComplete, nullptr);
    EXPECT_EQ(FindPersonality(device)->SerialCmd, nullptr);
    EXPECT_EQ(PersonalityGlue::SerialCmd(device, 7, nullptr, &error), 3);
    EXPECT_EQ(error.record.error, 119);
    EXPECT_EQ(UnloadPersonality(&device, &error), 0);
    EXPECT_EQ(FindPersonality(device), nullptr);

    char missing[260] = "no_such_personality";
    device = 1;
    EXPECT_EQ(LoadPersonalityEx(missing, &device, nullptr, nullptr, 0, nullptr, nullptr, &error),
              2);
    EXPECT_EQ(error.record.error, 52);
    uint32_t bad = 12345;
    EXPECT_EQ(UnloadPersonality(&bad, &error), 4);
    EXPECT_EQ(error.record.error, 101);
    EXPECT_EQ(error.record.firstError, 53);
}

TEST_F(Loader, TagCheckComparesEachRowAndNamesTheFailure) {
    LIBRARY_CHECK_ST rows[] = {
        {"imager_testpersona.dll", nullptr, KxMagic::kSetterDrive, 0, 0, 0, 0, 0, 0},
        {"imager_testpersona.dll", "second", KxMagic::kSetterDrive, 0, 0, 0, 0, 0, 0},
        {"groundwork.dll", nullptr, KxMagic::kGroundwork, 0, 0, 0, 0, 0, 0},
        {"pixio1.dll", nullptr, 0, 1, 0, 0, 0, 0, 0},
    };
    EXPECT_EQ(KxDLLTestMagic(nullptr, rows, 4), 0);
    EXPECT_EQ(rows[0].verified, 1u);
    EXPECT_EQ(rows[1].verified, 1u);
    EXPECT_EQ(rows[2].verified, 1u);
    EXPECT_EQ(rows[3].opened, 1u);
    EXPECT_EQ(rows[3].checked, 0u);

    setenv("PLATE_TESTPERSONA_TAG", "1234", 1);
    EXPECT_EQ(KxDLLTestMagic(nullptr, rows, 4), 2002);
    EXPECT_EQ(rows[0].retrieved, 0x1234u);
    EXPECT_EQ(rows[0].result, 2002);
    LIBRARY_CHECK_ST missing[] = {
        {"platform_testmod.dll", nullptr, 1, 0, 0, 0, 0, 0, 0},
        {"nothing_here.dll", nullptr, 1, 0, 0, 0, 0, 0, 0},
    };
    EXPECT_EQ(KxDLLTestMagic(nullptr, missing, 2), 2034);
    EXPECT_EQ(missing[1].result, 2032);
}

// ------------------------------------------------------- the log library

namespace {
plat::SystemTime g_now{2026, 12, 1, 14, 23, 59, 58, 0}; // a Monday
plat::SystemTime Clock() {
    return g_now;
}
} // namespace

class LogLibrary : public ::testing::Test {
protected:
    void SetUp() override {
        KxDBSetClock(Clock);
        KxDBInitialise(5, "imager", "", KxDBFileHook, nullptr, nullptr, nullptr);
    }
    void TearDown() override {
        KxDBDeinitialise();
        KxDBSetClock(nullptr);
        g_now = {2026, 12, 1, 14, 23, 59, 58, 0};
    }
    long Open(const std::string& folder, const char* name) {
        const long id = KxDBOpenContext();
        KxDBSetContextFolder(id, folder.c_str());
        KxDBSetContextLogName(id, name);
        KxDBSetContextModuleName(id, "Mod");
        KxDBSetContextNaming(id, 2);
        KxDBSetContextTimeStamp(id, 1);
        KxDBSetContextLevel(id, 5);
        KxDBRegisterContextCallbacks(id, KxDBFileHook, nullptr, nullptr, nullptr);
        return id;
    }
    // A log whose folder is a file, so that every write fails, reporting to
    // `failed`.
    long OpenBlocked(KxDBErrorCallbackT failed) {
        const std::string blocked = tmp_.file("blocked");
        Write(blocked, "a file where a folder should be");
        const long id = Open(blocked, "job");
        KxDBSetContextNaming(id, 0);
        KxDBSetContextErrorCallback(id, failed);
        return id;
    }
    platetest::TempDir tmp_{"log"};
};

TEST_F(LogLibrary, WritesLinesOfItsLevelIntoTheWeekdayFile) {
    const long id = Open(tmp_.path(), "job.tif");
    KxDBContextPrint(id, 10, 0, "too detailed\r\n");
    KxDBContextPrint(id, 5, 0, "written\r\n");
    KxDBContextPrint(id, 0, kKxDBRawFlag, "raw line\r\n");
    const std::string text = Read(tmp_.path() + "/MON/job.log");
    EXPECT_EQ(text.find("too detailed"), std::string::npos);
    EXPECT_NE(text.find("File: " + tmp_.path() + "/MON/job.log"), std::string::npos);
    EXPECT_NE(text.find("TagFields:\r\nTimeStamp    Lvl  ThrdIDPrty Module  Message\r\n"),
              std::string::npos);
    // The thread's whole id, which on this system may need more than 16 bits.
    char thread[32];
    std::snprintf(thread, sizeof thread, "23:59:58:000 0005 0x%04x 0x",
                  static_cast<unsigned>(plat::current_thread_id()));
    EXPECT_NE(text.find(thread), std::string::npos) << text;
    EXPECT_NE(text.find("[ Mod ] written\r\n"), std::string::npos);
    EXPECT_NE(text.find("\nraw line\r\n"), std::string::npos);
}

// What the raster check writes into the job's log: the refusal of a page
// that is not 1-bit with its depth on a line of its own, the two sizes of a
// window longer than the plate with the plate first, and a ticket's low-res
// path after the one made from the image path.
TEST_F(LogLibrary, TheRasterCheckWritesItsFindingsIntoTheJobLog) {
    const auto lines = [](const std::string& text, const std::string& piece) {
        std::vector<std::size_t> at;
        for (std::size_t p = text.find(piece); p != std::string::npos; p = text.find(piece, p + 1))
            at.push_back(p);
        return at;
    };
    {
        const std::string image = tmp_.file("grey.tif");
        WriteTiff(image, With(1, 8, 1000));
        JobEntryT entry;
        entry.logId = Open(tmp_.path(), "grey");
        std::snprintf(entry.imagePath, sizeof entry.imagePath, "%s", image.c_str());
        EXPECT_EQ(Read_TIFF_Header(&entry), 2003);
        const std::string log = Read(tmp_.path() + "/MON/grey.log");
        EXPECT_NE(log.find("ERROR: Read_TIFF_Header(): File is not a bitmap\r\n"),
                  std::string::npos)
            << log;
        // The refusal's own line says it all: no line of the image's bits.
        EXPECT_EQ(log.find("bits a pixel"), std::string::npos) << log;
        KxDBCloseContext(entry.logId);
    }
    {
        const std::string image = tmp_.file("long.tif");
        WriteTiff(image, kPage);
        JobEntryT entry;
        entry.logId = Open(tmp_.path(), "long");
        std::snprintf(entry.imagePath, sizeof entry.imagePath, "%s", image.c_str());
        entry.control.windowEndF = entry.control.windowEndS = 10;
        entry.control.exposeEndF = entry.control.exposeEndS = 10;
        entry.control.plateSizeF = 10;
        entry.control.plateSizeS = 5;
        EXPECT_EQ(Read_TIFF_Header(&entry), 2003);
        const std::string log = Read(tmp_.path() + "/MON/long.log");
        const auto plate = lines(log, "ERROR: Read_TIFF_Header(): Plate Length  = ");
        const auto window = lines(log, "ERROR: Read_TIFF_Header(): Window Length = ");
        const auto why = lines(log, "ERROR: Read_TIFF_Header(): Job window is too long for "
                                    "specified plate size\r\n");
        ASSERT_EQ(plate.size(), 1u) << log;
        ASSERT_EQ(window.size(), 1u) << log;
        ASSERT_EQ(why.size(), 1u) << log;
        EXPECT_LT(plate[0], window[0]);
        EXPECT_LT(window[0], why[0]);
        KxDBCloseContext(entry.logId);
    }
    {
        JobEntryT entry;
        entry.logId = Open(tmp_.path(), "lrg");
        kxsup::JT_SetStringEntry(&entry.ticket, "LRGPATH", "low/black.jpg");
        char dest[257];
        ExtractLRGFilePath(&entry, "/spool/bitmaps/Black.tif", dest, "bitmaps\\");
        EXPECT_STREQ(dest, "low/black.jpg");
        const std::string log = Read(tmp_.path() + "/MON/lrg.log");
        const auto made = lines(log, "ExtractLRGFilePath.Dest = <Black.jpg>\r\n");
        const auto given = lines(log, "ExtractLRGFilePath.Dest = <low/black.jpg>\r\n");
        ASSERT_EQ(made.size(), 1u) << log;
        ASSERT_EQ(given.size(), 1u) << log;
        EXPECT_LT(made[0], given[0]);
        kxsup::JT_FreeTicket(&entry.ticket);
        KxDBCloseContext(entry.logId);
    }
}

// Releasing a job closes its log, except in non-resident mode, where the
// log stays open until close-down ends the log library.
TEST_F(LogLibrary, ReleasingAJobClosesItsLogUnlessNonResident) {
    const int saved = g.nonResident;
    for (const int nonResident : {0, 1}) {
        SCOPED_TRACE(nonResident);
        g.nonResident = nonResident;
        JobEntryT entry;
        std::snprintf(entry.imagePath, sizeof entry.imagePath, "job.tif");
        const long id = Open(tmp_.path(), "job.tif");
        entry.logId = id;
        ClearJobEntry(&entry);
        EXPECT_EQ(entry.logId, 0);
        EXPECT_EQ(KxDBGetContextLevel(id), nonResident ? 5 : 0);
        if (nonResident) KxDBCloseContext(id);
    }
    g.nonResident = saved;
}

TEST_F(LogLibrary, SwitchesFilesAtMidnightAndEmptiesAWeekOldFile) {
    const long id = Open(tmp_.path(), "proc");
    KxDBContextPrint(id, 0, 0, "monday\r\n");
    g_now = {2026, 12, 2, 15, 0, 0, 1, 0}; // Tuesday
    KxDBContextPrint(id, 0, 0, "tuesday\r\n");
    const std::string monday = Read(tmp_.path() + "/MON/proc.log");
    const std::string tuesday = Read(tmp_.path() + "/TUE/proc.log");
    EXPECT_NE(monday.find("Logging changing to '" + tmp_.path() + "/TUE/proc.log'"),
              std::string::npos);
    EXPECT_NE(tuesday.find("Logging changed from '" + tmp_.path() + "/MON/proc.log'"),
              std::string::npos);
    EXPECT_NE(tuesday.find("tuesday"), std::string::npos);
}

TEST_F(LogLibrary, AFileOfTheSameWeekdayAWeekOldStartsAfresh) {
    // A file last written three days ago (old-log removal keeps it), and a
    // clock that says it is that weekday one week later.
    const auto written = std::chrono::system_clock::now() - std::chrono::hours(72);
    const std::time_t t = std::chrono::system_clock::to_time_t(written);
    std::tm local{};
    localtime_r(&t, &local);
    g_now = {static_cast<uint16_t>(local.tm_year + 1900),
             static_cast<uint16_t>(local.tm_mon + 1),
             static_cast<uint16_t>(local.tm_wday),
             static_cast<uint16_t>(local.tm_mday),
             12,
             0,
             0,
             0};
    const long id = Open(tmp_.path(), "proc");
    KxDBContextPrint(id, 0, 0, "last week\r\n");
    KxDBCloseContext(id);
    char path[512];
    KxDBMakeLogPath(tmp_.path().c_str(), "proc", 2, g_now.wDayOfWeek, 1, path, sizeof path);
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() -
                                               std::chrono::hours(72));
    g_now.wDay = static_cast<uint16_t>(g_now.wDay + 7);
    const long again = Open(tmp_.path(), "proc");
    KxDBContextPrint(again, 0, 0, "this week\r\n");
    const std::string text = Read(path);
    EXPECT_EQ(text.find("last week"), std::string::npos);
    EXPECT_NE(text.find("this week"), std::string::npos);
    // The emptied file was not created here: it gets no file header, only
    // the tag line of its first line from this context.
    EXPECT_EQ(text.find("Created at"), std::string::npos) << text;
    EXPECT_EQ(text.rfind("TagFields:\r\n", 0), 0u) << text;
    // The same day appends, without a second tag line.
    KxDBContextPrint(again, 0, 0, "later today\r\n");
    const std::string later = Read(path);
    EXPECT_NE(later.find("this week"), std::string::npos);
    EXPECT_EQ(later.find("TagFields:", later.find("TagFields:") + 1), std::string::npos) << later;
}

namespace {
// The locked memory of this process in kB, as the kernel reports it.
long LockedKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmLck:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}
} // namespace

// This system has no working-set control: blocks are plain pages, never
// locked, and no running total refuses a request within 32 bits.
TEST_F(LogLibrary, MemoryIsAPlainPageAllocator) {
    const long saved = g.process.logId;
    g.process.logId = Open(tmp_.path(), "proc");
    KxDBSetContextLevel(g.process.logId, 20);
    ASSERT_EQ(vdOpenMemory(), 1);
    const long lockedBefore = LockedKb();
    ASSERT_GE(lockedBefore, 0);
    void* block = vdGetMemory(4096);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(LockedKb(), lockedBefore);
    static_cast<char*>(block)[4095] = 1;
    // Past what an 8 MB base would leave below 2^32: either handed out or
    // refused by the system, never by a total.
    void* large = vdGetMemory(0xFFFFFFFFu - 0x800000u + 1);
    EXPECT_EQ(vdFreeMemory(large, 0), 1);
    EXPECT_EQ(vdFreeMemory(block, 0), 1);
    EXPECT_EQ(vdCloseMemory(), 1);
    KxDBCloseContext(g.process.logId);
    g.process.logId = saved;
    const std::string log = Read(tmp_.path() + "/MON/proc.log");
    EXPECT_EQ(log.find("memRemaining"), std::string::npos) << log;
    EXPECT_EQ(log.find("Failed to lock"), std::string::npos) << log;
    EXPECT_NE(log.find("vdGetMemory: Allocated 4096 bytes @ "), std::string::npos) << log;
    EXPECT_NE(log.find("vdFreeMemory: Size of region determined as 4096 bytes\r\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("vdFreeMemory: Freed 4096 bytes @ "), std::string::npos) << log;
}

// The OS report carries the record's lines; what this system does not
// have (platform id, service pack) reports as the zeroed record holds it.
TEST_F(LogLibrary, OsReportPrintsTheVersionRecordLines) {
    const long saved = g.process.logId;
    g.process.logId = Open(tmp_.path(), "proc");
    OsVersionRecordT version;
    version.platformId = 9;
    std::snprintf(version.servicePack, sizeof version.servicePack, "stale");
    EXPECT_EQ(vdGetOSVersion(&version), 0u);
    EXPECT_EQ(vdGetOSVersion(nullptr), 0u);
    vdLogOSVersion(&version);
    vdLogOSVersion(nullptr);
    KxDBCloseContext(g.process.logId);
    g.process.logId = saved;
    EXPECT_EQ(version.size, kOsVersionRecordSize);
    EXPECT_GT(version.major, 0u);
    const std::string log = Read(tmp_.path() + "/MON/proc.log");
    std::vector<std::string> keys;
    const std::string info = "] INFO: ";
    for (std::size_t at = log.find(info); at != std::string::npos; at = log.find(info, at + 1)) {
        const std::size_t end = log.find(" = ", at);
        if (end != std::string::npos && end < log.find("\r\n", at))
            keys.push_back(log.substr(at + info.size(), end - at - info.size()));
    }
    const std::vector<std::string> expected = {
        "Build Number              ", "Major Version             ", "Minor Version             ",
        "Platform ID               ", "Service Pack              ", "Service Pack Major Version",
        "Service Pack Minor Version"};
    EXPECT_EQ(keys, expected) << log;
    EXPECT_NE(log.find("================== OS Information ==================\r\n"),
              std::string::npos);
    EXPECT_NE(log.find(info + std::string(52, '=') + "\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Major Version              = " + std::to_string(version.major) + "\r\n"),
              std::string::npos);
    EXPECT_NE(log.find("Platform ID                = 0\r\n"), std::string::npos);
    EXPECT_NE(log.find("Service Pack               = \r\n"), std::string::npos);
}

// The report prints the record it is given, field by field.
TEST_F(LogLibrary, OsReportPrintsTheRecordItIsGiven) {
    const long saved = g.process.logId;
    g.process.logId = Open(tmp_.path(), "given");
    OsVersionRecordT version;
    version.size = kOsVersionRecordSize;
    version.major = 5;
    version.minor = 1;
    version.build = 2600;
    version.platformId = 2;
    std::snprintf(version.servicePack, sizeof version.servicePack, "Service Pack 3");
    version.servicePackMajor = 3;
    version.servicePackMinor = 0;
    vdLogOSVersion(&version);
    KxDBCloseContext(g.process.logId);
    g.process.logId = saved;
    const std::string log = Read(tmp_.path() + "/MON/given.log");
    for (const char* line :
         {"Build Number               = 2600\r\n", "Major Version              = 5\r\n",
          "Minor Version              = 1\r\n", "Platform ID                = 2\r\n",
          "Service Pack               = Service Pack 3\r\n", "Service Pack Major Version = 3\r\n",
          "Service Pack Minor Version = 0\r\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

TEST_F(LogLibrary, TenContextsAndDefaultModuleNames) {
    long ids[10];
    for (long& id : ids)
        id = KxDBOpenContext();
    EXPECT_EQ(ids[2], 4);
    EXPECT_EQ(KxDBOpenContext(), -1);
    char name[32];
    KxDBGetContextModuleName(4, name, sizeof name);
    EXPECT_STREQ(name, "DLL-04");
    KxDBCloseContext(4);
    EXPECT_EQ(KxDBOpenContext(), 4);
}

namespace {
std::vector<long> g_printedTo;
void NoteContext(long id, const char*, const char*) {
    g_printedTo.push_back(id);
}
} // namespace

// A negative id given to the print call means every opened context: the
// fixed slot ids -1 to -10 as much as any other negative value.
TEST_F(LogLibrary, ANegativeIdPrintsToEveryOpenedContext) {
    long ids[3];
    for (long& id : ids) {
        id = KxDBOpenContext();
        KxDBSetContextLevel(id, 5);
        KxDBRegisterContextCallbacks(id, NoteContext, nullptr, nullptr, nullptr);
    }
    const std::vector<long> every(std::begin(ids), std::end(ids));
    for (const long negative : {-1L, -2L, -3L, -4L, -10L, -11L, -1000L}) {
        g_printedTo.clear();
        KxDBContextPrint(negative, 0, 0, "to all\r\n");
        EXPECT_EQ(g_printedTo, every) << "id " << negative;
    }
    // A level above a context's own still leaves that context out.
    KxDBSetContextLevel(ids[1], 0);
    g_printedTo.clear();
    KxDBContextPrint(-2, 3, 0, "detailed\r\n");
    EXPECT_EQ(g_printedTo, (std::vector<long>{ids[0], ids[2]}));
}

namespace {
int g_failures = 0, g_summaries = 0;
void CountFailures(KxDBErrorRecordT* list, int closing) {
    if (closing) {
        for (KxDBErrorRecordT* r = list; r; r = r->pNext)
            ++g_summaries;
    } else {
        ++g_failures;
    }
}
} // namespace

TEST_F(LogLibrary, FailuresGoToTheCallbackNotTheLog) {
    const long id = OpenBlocked(CountFailures);
    KxDBContextPrint(id, 0, 0, "one\r\n");
    KxDBContextPrint(id, 0, 0, "two\r\n");
    EXPECT_EQ(g_failures, 1); // the first failure only
    KxDBCloseContext(id);
    EXPECT_EQ(g_summaries, 2); // and the list when the context closes
}

namespace {
// Opens another log while the closing log's failure list is being shown,
// as another thread would while a message box waits for the operator.
bool g_openedMeanwhile = false;
void OpenAnotherLogMeanwhile(KxDBErrorRecordT*, int closing) {
    if (!closing) return;
    // A thread of its own, left to finish later when the closing log keeps
    // it waiting: the test then fails rather than waits for ever.
    auto opened = std::make_shared<std::promise<long>>();
    std::future<long> other = opened->get_future();
    std::thread([opened] { opened->set_value(KxDBOpenContext()); }).detach();
    g_openedMeanwhile = other.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (g_openedMeanwhile) KxDBCloseContext(other.get());
}
} // namespace

TEST_F(LogLibrary, TheFailureListIsShownWithoutHoldingTheClosingLog) {
    const long id = OpenBlocked(OpenAnotherLogMeanwhile);
    KxDBContextPrint(id, 0, 0, "one\r\n");
    KxDBCloseContext(id);
    EXPECT_TRUE(g_openedMeanwhile);
}

namespace {
std::vector<std::string> g_failedSteps;
void CollectSteps(KxDBErrorRecordT* list, int closing) {
    if (!closing) return;
    for (KxDBErrorRecordT* r = list; r; r = r->pNext)
        g_failedSteps.emplace_back(r->step);
}
} // namespace

// A log on a full device: each failed write names the piece of the line it
// was writing.
TEST_F(LogLibrary, AFailedWriteNamesThePieceOfTheLine) {
    struct Case {
        int timeStamp;
        uint32_t flags;
        const char* step;
    };
    for (const Case& k : {Case{1, 0, "Writing Timestamp to log file"},
                          Case{0, 0, "Writing Thread details to log file"},
                          Case{1, kKxDBRawFlag, "Writing log message to log file"}}) {
        SCOPED_TRACE(k.step);
        const long id = Open(tmp_.path(), "full");
        KxDBSetContextNaming(id, 0);
        KxDBSetContextTimeStamp(id, k.timeStamp);
        char path[1024];
        KxDBGetContextLogPath(id, path, sizeof path);
        std::error_code ec;
        fs::remove(path, ec);
        fs::create_symlink("/dev/full", path, ec);
        ASSERT_FALSE(ec) << ec.message();
        KxDBSetContextErrorCallback(id, CollectSteps);
        g_failedSteps.clear();
        KxDBContextPrint(id, 0, k.flags, "a line\r\n");
        KxDBCloseContext(id);
        EXPECT_NE(std::find(g_failedSteps.begin(), g_failedSteps.end(), k.step),
                  g_failedSteps.end());
        fs::remove(path, ec);
    }
}

// The copy prefix of a job log line while the loop runs: the job being
// preloaded gives its preloaded copies; when it has no copy information yet,
// the job being output gives its copies output, capped at its total.
TEST_F(LogLibrary, TheCopyPrefixComesFromThePreloadedJobOrElseTheJobBeingOutput) {
    struct Case {
        const char* name;
        int preload;
        int preloadedHasInfo;
        const char* expected; // the line as written, prefix first
    };
    for (const Case& k : {Case{"preloaded job known", 1, 1, "<004 of 005> - INFO: a line"},
                          Case{"preloaded job not yet known", 1, 0, "<005 of 005> - INFO: a line"},
                          Case{"no preload", 0, 1, "<005 of 005> - INFO: a line"}}) {
        SCOPED_TRACE(k.name);
        JobEntryT output, preloaded;
        output.copyInfoReceived = 1;
        output.firstCopy = 2;
        output.totalCopies = 5;
        output.copiesOutput = 7;
        preloaded.copyInfoReceived = k.preloadedHasInfo;
        preloaded.firstCopy = 1;
        preloaded.totalCopies = 5;
        preloaded.copiesPreloaded = 3;
        preloaded.logId = Open(tmp_.path(), k.name);
        const long savedProcess = g.process.logId;
        g.process.logId = Open(tmp_.path(), "process");
        g.running = 1;
        g.preloadContext = k.preload;
        g.cur = &output;
        g.out = &preloaded;
        LogInfo(&preloaded, 0, 0, "a line\r\n");
        g.running = 0;
        g.preloadContext = 0;
        g.cur = nullptr;
        g.out = nullptr;
        KxDBCloseContext(preloaded.logId);
        KxDBCloseContext(g.process.logId);
        g.process.logId = savedProcess;
        EXPECT_NE(Read(tmp_.path() + "/MON/" + k.name + ".log").find(k.expected),
                  std::string::npos);
    }
}

// The queue name the parent gives becomes the process's log folder below the
// log root; only a name that could leave the root or names no folder is
// refused, and the logs then stay where they are.
TEST_F(LogLibrary, AQueueNameNamesTheLogFolderUnlessItCouldLeaveTheRoot) {
    struct Case {
        std::string name;
        bool taken;
    };
    const std::vector<Case> cases = {
        {"Queue 7", true}, {"Proof..2", true}, {"..hidden", true},
        {"trail..", true}, {"a:b", true},      {"../escaped", false},
        {"a/b", false},    {"a\\b", false},    {"", false},
        {".", false},      {"..", false},      {std::string(600, 'q'), false}};
    const std::string savedRoot = g.logRoot, savedName = g.processFolderName,
                      savedFolder = g.processFolder;
    const long savedLog = g.process.logId;
    int n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE("queue name '" + k.name + "'");
        const std::string top = tmp_.path() + "/case" + std::to_string(++n);
        const std::string root = top + "/Logs/";
        const std::string old = root + "imager_0042";
        fs::create_directories(old);
        Write(old + "/kept.log", "a line\r\n");
        std::snprintf(g.logRoot, sizeof g.logRoot, "%s", root.c_str());
        std::snprintf(g.processFolderName, sizeof g.processFolderName, "imager_0042");
        std::snprintf(g.processFolder, sizeof g.processFolder, "%s", old.c_str());
        g.process.logId = Open(old, "proc");
        AdjustDebugFiles(k.name.c_str());
        const std::string folderName = g.processFolderName, folder = g.processFolder;
        KxDBCloseContext(g.process.logId);
        if (k.taken) {
            EXPECT_EQ(folderName, k.name);
            EXPECT_EQ(folder, root + k.name);
            EXPECT_EQ(Read(root + k.name + "/kept.log"), "a line\r\n");
            EXPECT_FALSE(fs::exists(old));
        } else {
            EXPECT_EQ(folderName, "imager_0042");
            EXPECT_EQ(folder, old);
            EXPECT_EQ(Read(old + "/kept.log"), "a line\r\n");
            EXPECT_FALSE(fs::exists(top + "/escaped"));
            EXPECT_NE(Read(old + "/MON/proc.log").find("cannot name a log folder"),
                      std::string::npos);
        }
    }
    std::snprintf(g.logRoot, sizeof g.logRoot, "%s", savedRoot.c_str());
    std::snprintf(g.processFolderName, sizeof g.processFolderName, "%s", savedName.c_str());
    std::snprintf(g.processFolder, sizeof g.processFolder, "%s", savedFolder.c_str());
    g.process.logId = savedLog;
}

// ------------------------------------------------------- message builder

TEST(MessageText, TrimAtWordCutsAtABlankAndMarksTheCut) {
    char a[64] = "the quick brown fox jumps";
    EXPECT_EQ(TrimAtWord(a), static_cast<int>(std::strlen("the quick brown fox ...")));
    EXPECT_STREQ(a, "the quick brown fox ...");
    char b[64] = "the quick brown fx";
    TrimAtWord(b); // "fx" and the blank are 3: cut once more
    EXPECT_STREQ(b, "the quick ...");
    char c[64] = "noblanks";
    EXPECT_EQ(TrimAtWord(c), 8);
}

// ---------------------------------------------------- settings and set-up

TEST(Settings, ValuesAreConvertedAsTheirKeysSay) {
    const ControlRecordT saved = g.process.control;
    const uint32_t savedPort = g.process.statusPort;
    const uint32_t level = g.debugLevel;
    g.debugLevel = 5;
    ImagerPrefsValue("debuglevel", "2"); // never lowers the level
    EXPECT_EQ(g.debugLevel, 5u);
    ImagerPrefsValue("debuglevel", "9");
    EXPECT_EQ(g.debugLevel, 9u);
    ImagerPrefsValue("transferbuffersize", "512");
    EXPECT_EQ(g.process.control.maxXferSize, 524288u);
    // The port is the process context's, where it starts at 4660.
    ImagerPrefsValue("statusport", "1f90"); // hexadecimal
    EXPECT_EQ(g.process.statusPort, 8080u);
    ImagerPrefsValue("statusport", "8080");
    EXPECT_EQ(g.process.statusPort, 0x8080u);
    ImagerPrefsValue("statusport", "12345"); // taken whole: the server binds its low 16 bits
    EXPECT_EQ(g.process.statusPort, 0x12345u);
    ImagerPrefsValue("transferbuffers", "51");
    EXPECT_EQ(g.process.control.maxXferBlocks, 50u);
    ImagerPrefsValue("maxactivejobs", "11");
    EXPECT_EQ(g.process.control.maxActiveJobs, 10u);
    ImagerPrefsValue("readerbuffers", "0"); // refused by the reader when it starts
    EXPECT_EQ(g.process.control.numReaderBuffs, 0u);
    ImagerPrefsValue("deviceid", "40"); // refused by the loader
    EXPECT_EQ(g.process.control.deviceId, 40);
    ImagerPrefsValue("transferbuffersize", "0");
    EXPECT_EQ(g.process.control.maxXferSize, 0u);
    g.process.control = saved;
    g.process.statusPort = savedPort;
    g.debugLevel = level;
}

// A setting replaced or a port cut to 16 bits is a plain log line: the
// process's error stays unreported, so a later start-up error is stored.
TEST(Settings, AReplacedSettingLeavesTheProcessErrorUnreported) {
    const struct {
        const char* key;
        const char* value;
    } cases[] = {
        {"transferbuffers", "51"},
        {"maxactivejobs", "0"},
        {"statusport", "12345"},
    };
    const ControlRecordT saved = g.process.control;
    const uint32_t savedPort = g.process.statusPort;
    for (const auto& c : cases) {
        g.process.errorDumped = 0;
        ImagerPrefsValue(c.key, c.value);
        EXPECT_EQ(g.process.errorDumped, 0) << c.key;
    }
    g.process.control = saved;
    g.process.statusPort = savedPort;
}

TEST(Settings, PriorityLevelsMapToTheSystemsPriorities) {
    EXPECT_EQ(ThreadPriorityFromLevel(-1), -15);
    EXPECT_EQ(ThreadPriorityFromLevel(3), 0);
    EXPECT_EQ(ThreadPriorityFromLevel(4), 1);
    EXPECT_EQ(ThreadPriorityFromLevel(7), 15);
    EXPECT_EQ(PriorityClassFromLevel(2), 0x20);
    EXPECT_EQ(PriorityClassFromLevel(9), 0x100);
}

TEST(EngineSetUp, MarginsAndPolarityFollowTheControlRecord) {
    JobEntryT job;
    job.info.pixelsPerLine = 1000;
    job.info.lines = static_cast<uint32_t>(60 / 25.4 * 1000 + 0.5); // 60 mm at 1000 dpi
    job.info.xResNumerator = job.info.yResNumerator = 1000000;
    job.info.xResDenominator = job.info.yResDenominator = 1000;
    job.info.inverseVideo = 0;
    ControlRecordT& c = job.control;
    c.windowStartS = 10;
    c.windowEndS = 110; // 100 mm
    c.centreWindowS = 1;
    c.plateSizeS = 200;
    c.positivePlate = 1;
    c.trueRightMargin = 1;
    c.laserPower = 80;
    SetUp4CTS(&job);
    const RECORD_INFO_ST& info = job.connection.info;
    // Starts 20 mm into the 100 mm window: 30 mm from the plate's edge.
    EXPECT_NEAR(info.topMargin, 30 / 25.4 * 1000, 1.0);
    EXPECT_NEAR(info.bottomMargin, (200 - 90) / 25.4 * 1000, 1.0);
    EXPECT_EQ(info.inverseVideo, 1u); // a positive plate inverts photometric 0
    EXPECT_EQ(info.marginColour, 0u);
    EXPECT_EQ(info.trueRightMargin, 1u);
    EXPECT_EQ(job.connection.plate.version, 1u);
    EXPECT_EQ(job.connection.plate.positivePlate, 1u);
    EXPECT_DOUBLE_EQ(job.connection.plate.laserPowerPercent, 80);

    c.positivePlate = 0; // a negative plate has no bottom margin
    c.invertImage = 1;
    SetUp4CTS(&job);
    EXPECT_EQ(job.connection.info.bottomMargin, 0);
    EXPECT_EQ(job.connection.info.inverseVideo, 1u);
    EXPECT_EQ(job.connection.info.marginColour, 0u);
}

TEST(MessageText, AnOverlongMessageIsCutToFitWithTheQualifierAtMostHalf) {
    ASSERT_EQ(VdOpenComms(40), 0);
    g.commsClosed = 0;
    JobEntryT ctx;
    ctx.destId = 40;
    std::string text, qualifier;
    for (int i = 0; i < 40; ++i) {
        text += "word" + std::to_string(i) + " ";
        qualifier += "path" + std::to_string(i) + " ";
    }
    ASSERT_EQ(BuildAndSendMessage(&ctx, 2, 2056, 40, 0, text.c_str(), qualifier.c_str()), 0);
    char message[KX_MESSAGE_TEXT_SIZE] = {};
    ASSERT_EQ(VdReceiveMessage(message, sizeof message, 2000), 0);
    EXPECT_LE(std::strlen(message), 255u);
    int cls = 0, code = 0, value = 0;
    uint16_t sender = 0;
    char a[256] = {}, b[256] = {};
    ASSERT_EQ(KxExtractMessageN(message, strnlen(message, sizeof message), &cls, &code, &sender,
                                &value, a, sizeof a, b, sizeof b),
              0);
    EXPECT_EQ(code, 2056);
    const std::size_t room = 255 - std::strlen("2;2056;40;0;;");
    EXPECT_LE(std::strlen(b), room / 2);
    EXPECT_TRUE(std::string(a).ends_with(" ...")) << a;
    EXPECT_TRUE(std::string(b).ends_with(" ...")) << b;
    EXPECT_EQ(std::string(a).substr(0, 12), text.substr(0, 12));
    // A short text beside an over-long qualifier is cut at its last word too.
    ASSERT_EQ(BuildAndSendMessage(&ctx, 2, 2056, 40, 0, "Cannot open the file",
                                  (qualifier + qualifier).c_str()),
              0);
    ASSERT_EQ(VdReceiveMessage(message, sizeof message, 2000), 0);
    ASSERT_EQ(KxExtractMessageN(message, strnlen(message, sizeof message), &cls, &code, &sender,
                                &value, a, sizeof a, b, sizeof b),
              0);
    EXPECT_STREQ(a, "Cannot open the ...");
    // A message of numbers only goes out unchanged.
    ASSERT_EQ(BuildAndSendMessage(&ctx, 0, 0, 40, 4, nullptr, nullptr), 0);
    ASSERT_EQ(VdReceiveMessage(message, sizeof message, 2000), 0);
    EXPECT_STREQ(message, "0;0;40;4;;");
    VdCloseComms();
    g.commsClosed = 1;
}

// ------------------------------------------------------------ job tickets

TEST(JobTicket, NamesTheImageInItsFolderAndAControlFileBesideIt) {
    platetest::TempDir tmp("ticket");
    const std::string jobFolder = tmp.file("job 12");
    fs::create_directories(jobFolder);
    TiffLayout layout;
    WriteTiff(jobFolder + "/Black.tif", layout);
    Write(jobFolder + "/plate.icf", ControlFile(100, 100, "layoutname=from control\r\n"));
    kxsup::JobTicketEntry* ticket = nullptr;
    kxsup::JT_SetIntegerEntry(&ticket, "VERSION", 1);
    kxsup::JT_SetStringEntry(&ticket, "JOBPATH", jobFolder.c_str());
    kxsup::JT_SetStringEntry(&ticket, "ICFFILEPATH", "plate.icf"); // a bare name
    kxsup::JT_SetStringEntry(&ticket, "DISPLAYNAME", "Black of job 12");
    kxsup::JT_SetStringEntry(&ticket, "LRGPATH", "low/black.jpg");
    const std::string path = tmp.file("job12.tkt");
    ASSERT_EQ(kxsup::WriteJobTicket(&ticket, path.c_str()), 0);
    kxsup::JT_FreeTicket(&ticket);

    JobEntryT entry;
    std::snprintf(entry.jobName, sizeof entry.jobName, "%s", path.c_str());
    ASSERT_EQ(ReadFileInfo(&entry), 0);
    EXPECT_EQ(entry.fileType, 2);
    EXPECT_EQ(std::string(entry.imagePath), jobFolder + "/Black.tif");
    EXPECT_EQ(std::string(entry.controlPath), jobFolder + "/plate.icf");
    EXPECT_DOUBLE_EQ(entry.control.plateSizeF, 100);
    EXPECT_STREQ(entry.info.displayName, "Black of job 12");
    EXPECT_STREQ(entry.info.layoutName, "plate");
    EXPECT_STREQ(entry.info.lowResPath, "low/black.jpg");
    CloseTargetFile(&entry.image);
    CloseBufferLog(&entry);
    kxsup::JT_FreeTicket(&entry.ticket);
    g.queued = 0;

    // A ticket without its control file is refused.
    kxsup::JT_SetIntegerEntry(&ticket, "VERSION", 1);
    kxsup::JT_SetStringEntry(&ticket, "JOBPATH", jobFolder.c_str());
    ASSERT_EQ(kxsup::WriteJobTicket(&ticket, path.c_str()), 0);
    kxsup::JT_FreeTicket(&ticket);
    JobEntryT bare;
    std::snprintf(bare.jobName, sizeof bare.jobName, "%s", path.c_str());
    EXPECT_EQ(ReadFileInfo(&bare), 2061);
    EXPECT_STREQ(g.startupError, "Missing/Invalid/Unsuitable ICF File");
    kxsup::JT_FreeTicket(&bare.ticket);
    // Neither a ticket nor an image.
    JobEntryT other;
    std::snprintf(other.jobName, sizeof other.jobName, "%s", tmp.file("notes.txt").c_str());
    EXPECT_EQ(ReadFileInfo(&other), 2015);
    EXPECT_EQ(other.recorded.code, 2015);
    EXPECT_EQ(g.queued, 0);
}

// ------------------------------------------------------------ the job list

// With two active jobs, a job whose command arrives while the last queued
// job is being taken off the list already holds an entry but is counted
// only once read in: it must be the next job output, not lost behind an
// empty current entry.
TEST(JobList, AJobReadInWhileTheLastEndsIsOutputNext) {
    const uint32_t active = g.process.control.maxActiveJobs;
    g.process.control.maxActiveJobs = 2;
    ASSERT_EQ(BuildLinkedList(), 1);
    JobEntryT* first = FindFreeJobEntry();
    ASSERT_NE(first, nullptr);
    std::snprintf(first->imagePath, sizeof first->imagePath, "first.tif");
    g.queued = 1;

    JobEntryT* second = FindFreeJobEntry();
    ASSERT_NE(second, nullptr);
    ASSERT_NE(second, first);
    EXPECT_EQ(FindFreeJobEntry(), nullptr) << "a taken entry is not free";

    TakeFinishedJobOffList(first);
    EXPECT_EQ(g.cur, second);
    std::snprintf(second->imagePath, sizeof second->imagePath, "second.tif");
    ++g.queued;
    EXPECT_STREQ(g.cur->imagePath, "second.tif");

    // With nothing left in any entry, the list starts afresh.
    TakeFinishedJobOffList(second);
    EXPECT_EQ(g.queued, 0);
    EXPECT_EQ(g.cur, g.pool[0]);
    EXPECT_EQ(FindFreeJobEntry(), g.pool[0]);
    FreeJobList();
    g.process.control.maxActiveJobs = active;
}

// A job that ends after a quit is counted off, but its entry is left to
// close-down: it is neither released nor moved, and the list is not relinked.
TEST(JobList, AJobEndingAfterAQuitIsLeftToCloseDown) {
    const uint32_t active = g.process.control.maxActiveJobs;
    for (const uint32_t jobs : {1u, 2u}) {
        SCOPED_TRACE(jobs);
        g.process.control.maxActiveJobs = jobs;
        ASSERT_EQ(BuildLinkedList(), 1);
        JobEntryT* job = FindFreeJobEntry();
        ASSERT_NE(job, nullptr);
        std::snprintf(job->imagePath, sizeof job->imagePath, "quit.tif");
        g.queued = 1;
        g.cur = g.out = job;
        JobEntryT* const head = g.head;
        JobEntryT* const next = job->pNext;
        g.quit = 1;
        TakeFinishedJobOffList(job);
        g.quit = 0;
        EXPECT_EQ(g.queued, 0);
        EXPECT_STREQ(job->imagePath, "quit.tif");
        EXPECT_EQ(g.cur, job);
        EXPECT_EQ(g.head, head);
        EXPECT_EQ(job->pNext, next);
        FreeJobList();
    }
    g.process.control.maxActiveJobs = active;
}

// At close-down the listener is asked to stop; one that does not end in time
// (here it waits for a quit that has not come) may still be filling entries
// of the job pool, which is then kept, as is the abort event it may set.
// Once the listener has ended they are freed.
TEST(JobList, ThePoolOutlivesAListenerThatWouldNotEnd) {
    const int spoolerMode = g.spoolerMode;
    const uint16_t ownId = g.ownId, parentId = g.parentId;
    g.spoolerMode = 0;
    g.quit = 0;
    g.ownId = 42;
    g.parentId = 43;
    ASSERT_EQ(BuildLinkedList(), 1);
    JobEntryT* const entry = FindFreeJobEntry();
    ASSERT_NE(entry, nullptr);
    ASSERT_EQ(InitComms(0), 0);
    ASSERT_TRUE(ListenerRunning());

    EXPECT_FALSE(WaitForListenerEnd());
    FreeJobList();
    EXPECT_EQ(g.pool[0], entry) << "the pool was freed under the listener";
    // The listener may still use the entry it holds.
    entry->reserved = false;
    CloseComms();
    EXPECT_TRUE(g.abortEvent) << "the abort event was freed under the listener";

    // The quit lets the listener leave its loop.
    g.quit = 1;
    while (ListenerRunning())
        plat::sleep_ms(50);
    EXPECT_TRUE(WaitForListenerEnd());
    EXPECT_FALSE(ListenerRunning());
    FreeJobList();
    EXPECT_EQ(g.pool[0], nullptr);
    CloseComms();
    EXPECT_FALSE(g.abortEvent);
    g.quit = 0;
    g.listenerStop = 0;
    g.spoolerMode = spoolerMode;
    g.ownId = ownId;
    g.parentId = parentId;
}

// A job being read in is found by its comms offset before its image path is
// known: the parent's copy information may arrive that early.
TEST(JobList, AJobIsFoundByItsCommsOffsetBeforeItsImageIsKnown) {
    ASSERT_EQ(BuildLinkedList(), 1);
    JobEntryT* entry = FindFreeJobEntry();
    ASSERT_NE(entry, nullptr);
    entry->commsOffset = 7;
    EXPECT_EQ(FindJobByCommsOffset(7), entry);
    EXPECT_EQ(FindJobByCommsOffset(8), nullptr);
    FreeJobList();
}

// ------------------------------------------- job ids in the parent's commands

namespace {

// The process context reset as at start-up, two job entries, and this
// imager's ids (own 32, parent 43: job n is addressed as 32 + n), outside
// the spool system. What the tests change of the process-wide state is put
// back.
class JobIds : public ::testing::Test {
protected:
    void SetUp() override {
        ResetProcessContext();
        SetImagerDefaults();
        g.process.control.maxActiveJobs = 2;
        g.ownId = kOwnId;
        g.parentId = kParentId;
        g.nonResident = 0;
        g.spoolerMode = 0; // a TIFF job file is taken as it stands
        g.abortSet = 0;
        ASSERT_EQ(BuildLinkedList(), 1);
    }
    void TearDown() override {
        FreeJobList();
        g.queued = 0;
        g.abortSet = 0;
        g.process = *saved_;
        g.debugLevel = debugLevel_;
        g.ownId = ownId_;
        g.parentId = parentId_;
        g.nonResident = nonResident_;
        g.spoolerMode = spoolerMode_;
    }
    // The listener's dispatch of one message from `sender`.
    static void Deliver(int cls, int code, uint16_t sender, int value, const char* text,
                        const char* qualifier) {
        char message[KX_MESSAGE_TEXT_SIZE] = {};
        ASSERT_EQ(
            KxCreateMessage(cls, code, sender, value, text, qualifier, message, sizeof message - 1),
            0);
        HandleMessage(message);
    }
    // Takes a free entry for a job with its comms offset.
    static JobEntryT* TakeEntry(const char* name, uint16_t offset) {
        JobEntryT* e = FindFreeJobEntry();
        if (!e) return nullptr;
        std::snprintf(e->jobName, sizeof e->jobName, "%s", name);
        std::snprintf(e->imagePath, sizeof e->imagePath, "%s", name);
        e->commsOffset = offset;
        return e;
    }
    static constexpr uint16_t kOwnId = 32;
    static constexpr uint16_t kParentId = 43;

private:
    const std::unique_ptr<JobEntryT> saved_ = std::make_unique<JobEntryT>(g.process);
    const uint32_t debugLevel_ = g.debugLevel;
    const uint16_t ownId_ = g.ownId;
    const uint16_t parentId_ = g.parentId;
    const int nonResident_ = g.nonResident;
    const int spoolerMode_ = g.spoolerMode;
};

} // namespace

// The template of every entry is zeroed but for the copy count, the status
// port and the error-dumped flag: no free entry carries a job's comms
// offset.
TEST_F(JobIds, TheProcessContextHoldsNoJobsCommsOffset) {
    EXPECT_EQ(g.process.commsOffset, 0);
    EXPECT_EQ(g.process.firstCopy, 0);
    EXPECT_EQ(g.process.copiesDone, 0);
    EXPECT_EQ(g.process.totalCopies, 1);
    EXPECT_EQ(g.process.statusPort, 4660u);
    EXPECT_EQ(g.process.errorDumped, 0);
    for (const JobEntryT* e : {g.pool[0], g.pool[1]})
        EXPECT_EQ(e->commsOffset, 0);
}

// Job 1 has been output and its entry released; job 2 is being output. A
// late abort or cancel for job 1 (and a job id that decodes to 0) finds no
// entry: the job being output is neither aborted nor counted off.
TEST_F(JobIds, AReleasedEntryAnswersToNoJobId) {
    JobEntryT* done = TakeEntry("one.tif", 1);
    JobEntryT* cur = TakeEntry("two.tif", 2);
    ASSERT_NE(done, nullptr);
    ASSERT_NE(cur, nullptr);
    ClearJobEntry(done);
    g.cur = g.out = cur;
    g.queued = 1;
    EXPECT_EQ(FindJobByCommsOffset(1), nullptr);
    EXPECT_EQ(FindJobByCommsOffset(0), nullptr);
    EXPECT_EQ(FindJobByCommsOffset(2), cur);

    for (const int value : {kOwnId + 1, 64}) {
        SCOPED_TRACE(value);
        Deliver(3, 5, kParentId, value, "", ""); // abort
        EXPECT_EQ(g.abortSet, 0) << "the job being output was aborted";
        Deliver(3, 192, kParentId, value, "", ""); // cancel
        EXPECT_EQ(g.queued, 1) << "a queued job was counted off";
        EXPECT_EQ(g.cur, cur);
        EXPECT_STREQ(cur->imagePath, "two.tif");
    }
}

// A cancel for a job that is not in the list changes nothing but still
// dumps the list.
TEST_F(LogLibrary, ACancelForAnUnknownJobOnlyDumpsTheList) {
    const auto saved = std::make_unique<JobEntryT>(g.process);
    const uint16_t ownId = g.ownId, parentId = g.parentId;
    g.process.logId = Open(tmp_.path(), "process");
    KxDBSetContextLevel(g.process.logId, 10);
    g.ownId = 32;
    g.parentId = 43;
    ASSERT_EQ(BuildLinkedList(), 1);
    JobEntryT* cur = FindFreeJobEntry();
    ASSERT_NE(cur, nullptr);
    std::snprintf(cur->imagePath, sizeof cur->imagePath, "two.tif");
    cur->commsOffset = 2;
    g.cur = g.out = cur;
    g.queued = 1;

    char message[KX_MESSAGE_TEXT_SIZE] = {};
    ASSERT_EQ(KxCreateMessage(3, 192, 43, 32 + 9, "", "", message, sizeof message - 1), 0);
    HandleMessage(message);
    EXPECT_EQ(g.queued, 1);
    EXPECT_STREQ(cur->imagePath, "two.tif");
    const std::string log = Read(tmp_.path() + "/MON/process.log");
    EXPECT_NE(log.find("DumpInfo(): List Dump after Cancelling single job\r\n"), std::string::npos)
        << log;

    FreeJobList();
    KxDBCloseContext(g.process.logId);
    g.queued = 0;
    g.process = *saved;
    g.ownId = ownId;
    g.parentId = parentId;
}

// Without a resident parent the copy information is asked for before the
// job file is read; a reply that comes first is kept for the job. A resident
// imager asks only afterwards and starts each job from one copy.
TEST_F(JobIds, ACopyCountReceivedBeforeTheJobFileIsReadIsKept) {
    platetest::TempDir tmp("copies");
    const std::string image = tmp.file("copies.tif");
    WriteTiff(image, TiffLayout{});
    const std::string control = tmp.file("plate.icf");
    Write(control, ControlFile(100, 100, ""));
    for (const int nonResident : {1, 0}) {
        SCOPED_TRACE(nonResident);
        g.nonResident = nonResident;
        JobEntryT* entry = FindFreeJobEntry();
        ASSERT_NE(entry, nullptr);
        uint32_t level = 0;
        ASSERT_EQ(ReadICFInto(entry, control.c_str(), &level), 0);
        std::snprintf(entry->jobName, sizeof entry->jobName, "%s", image.c_str());
        entry->commsOffset = 1;
        Deliver(0, 144, kParentId, kOwnId + 1, "", "2;5");
        ASSERT_EQ(entry->copyInfoReceived, 1);
        ASSERT_EQ(ReadFileInfo(entry), 0);
        if (nonResident) {
            EXPECT_EQ(entry->copyInfoReceived, 1);
            EXPECT_EQ(entry->copiesDone, 2);
            EXPECT_EQ(entry->totalCopies, 5);
            EXPECT_EQ(entry->firstCopy, 3);
        } else {
            EXPECT_EQ(entry->copyInfoReceived, 0);
            EXPECT_EQ(entry->copiesDone, 0);
            EXPECT_EQ(entry->totalCopies, 1);
            EXPECT_EQ(entry->firstCopy, 1);
        }
        EXPECT_EQ(g.queued, 1);
        g.queued = 0;
        if (entry->logId) KxDBCloseContext(entry->logId);
        entry->logId = 0;
        g.nonResident = 0;
        ClearJobEntry(entry);
    }
}

// ------------------------------------------------- conflicting programs

namespace {

constexpr const char* kTestHostClass = "Rigbench{3DA93F4F-7A97-47de-B54B-5CF59D1730BE}";
constexpr const char* kConsoleClass = "OstrelGUIWindowClass{FB2A4C56-5A8A-4443-B017-1D4B30421681}";

struct ConflictCaseT {
    const char* name;
    const char* parent;    // the imager's parent's program file
    const char* holder;    // the program file of the program holding the class
    const char* heldClass; // the class it announces
    int answer;            // the operator's answer to a box
    bool clear;            // the check's result
    int boxes;             // boxes shown
    bool holderCloses;     // the holder was asked to close (and did)
};

class ConflictingPrograms : public ::testing::TestWithParam<ConflictCaseT> {
protected:
    void SetUp() override {
        // The holders share this process's runtime folder (the test's own).
        tmp_ = platetest::MakeTempFolder("imgconf");
    }
    void TearDown() override {
        plat::set_message_box_handler({});
        if (holder_ && holder_->running()) {
            holder_->terminate(9);
            (void)plat::wait(*holder_, 10000);
        }
        // The next case's holder is not to be mistaken for this one.
        if (!heldClass_.empty()) (void)plat::presence_wait_gone(heldClass_, 10000);
        std::error_code ec;
        fs::remove_all(tmp_, ec);
    }
    // Starts a copy of the presence holder under the program file name
    // `program`, holding `windowClass`.
    void Hold(const std::string& program, const std::string& windowClass, bool stay = false) {
        const std::string copy = tmp_ + "/" + program;
        fs::copy_file(BinDir() + "/imager_presence_holder", copy,
                      fs::copy_options::overwrite_existing);
        fs::permissions(copy, fs::perms::owner_all);
        std::vector<std::string> argv{copy, windowClass};
        if (stay) argv.push_back("stay");
        holder_ = plat::start_process(argv);
        ASSERT_TRUE(holder_);
        heldClass_ = windowClass;
        // Held by this holder, not by one of an earlier case on its way out.
        const auto heldByIt = [&] {
            plat::PresenceInfo info;
            return plat::presence_find(windowClass, info) &&
                   fs::path(info.program).filename() == program;
        };
        for (int i = 0; i < 1000 && !heldByIt(); ++i)
            plat::sleep_ms(10);
        ASSERT_TRUE(heldByIt());
    }
    std::string tmp_;
    std::string heldClass_;
    std::shared_ptr<plat::ProcessHandle> holder_;
};

} // namespace

TEST_P(ConflictingPrograms, OnlyTheProgramsThatHoldTheEngineAreAskedToClose) {
    const ConflictCaseT& c = GetParam();
    Hold(c.holder, c.heldClass);
    if (HasFatalFailure()) return;
    platetest::BoxRecorder shown(c.answer);
    const std::vector<platetest::ShownBox>& boxes = shown.boxes;
    EXPECT_EQ(CheckForConflictingPrograms(c.parent), c.clear);
    EXPECT_EQ(static_cast<int>(boxes.size()), c.boxes);
    if (!boxes.empty()) {
        EXPECT_NE(boxes.front().text.find("at least one copy of controller.exe is running"),
                  std::string::npos)
            << boxes.front().text;
        // Yes and No under the program's name, with no icon.
        EXPECT_EQ(boxes.front().title, g.programName);
        EXPECT_EQ(boxes.front().flags, static_cast<unsigned>(plat::kMbYesNo));
    }
    if (c.holderCloses) {
        EXPECT_EQ(plat::wait(*holder_, 10000), plat::kWaitObject0);
        EXPECT_FALSE(plat::presence_held(c.heldClass));
    } else {
        EXPECT_TRUE(holder_->running()) << "a program that was not to close has ended";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Imager, ConflictingPrograms,
    ::testing::Values(
        // The test host started the imager: it is never asked.
        ConflictCaseT{"ParentIsTheTestHost", "rigbench", "rigbench", kTestHostClass, plat::kIdNo,
                      true, 0, false},
        // The console, found by the class it announces, is asked by name.
        ConflictCaseT{"ConsoleRunningIsAskedAndCloses", "imager_client", "Controller",
                      kConsoleClass, plat::kIdYes, true, 1, true},
        ConflictCaseT{"ConsoleRunningOperatorDeclines", "imager_client", "controller",
                      kConsoleClass, plat::kIdNo, false, 1, false},
        // Started by the console: it is not offered to close it.
        ConflictCaseT{"StartedByTheConsole", "Controller.exe", "Controller", kConsoleClass,
                      plat::kIdNo, true, 0, false},
        // The console's class held by a program that is not the console.
        ConflictCaseT{"ClassHeldByAnotherProgram", "imager_client", "impostor", kConsoleClass,
                      plat::kIdYes, false, 0, false}),
    [](const ::testing::TestParamInfo<ConflictCaseT>& info) {
        return std::string(info.param.name);
    });

class ConflictingProgram : public ConflictingPrograms {};

TEST_F(ConflictingProgram, AClassHeldByAnotherProgramFailsWith2050WithoutABox) {
    Hold("impostor", kConsoleClass);
    if (HasFatalFailure()) return;
    int boxes = 0;
    plat::set_message_box_handler([&](const std::string&, const std::string&, unsigned) {
        ++boxes;
        return plat::kIdYes;
    });
    EXPECT_EQ(CloseConflictingProgram(kConsoleClass, "controller.exe", true, false), 2050);
    EXPECT_EQ(boxes, 0);
    // Without the comparison the holder is asked and closes.
    EXPECT_EQ(CloseConflictingProgram(kConsoleClass, "controller.exe", false, true), 0);
    EXPECT_EQ(boxes, 0);
    EXPECT_FALSE(plat::presence_held(kConsoleClass));
    // Nobody holding the class: nothing to close.
    EXPECT_EQ(CloseConflictingProgram(kConsoleClass, "controller.exe", true, false), 0);
}

// A program that is asked to close and never does holds the check only for
// the close wait, then the check fails with 2050 and the program runs on.
TEST_F(ConflictingProgram, AProgramThatNeverClosesFailsWith2050AfterTheCloseWait) {
    Hold("controller", kConsoleClass, true);
    if (HasFatalFailure()) return;
    const uint32_t saved = g.closeWaitMs;
    g.closeWaitMs = 300;
    EXPECT_EQ(CloseConflictingProgram(kConsoleClass, "controller.exe", true, true), 2050);
    g.closeWaitMs = saved;
    EXPECT_TRUE(holder_->running());
    EXPECT_TRUE(plat::presence_held(kConsoleClass));
}

// ---------------------------------------------------------------- language

namespace {

class LanguageFixture : public ::testing::Test {
protected:
    void SetUp() override {
        tmp_ = platetest::MakeTempFolder("imglang");
        for (const char* v : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
            const char* old = std::getenv(v);
            saved_.push_back({v, old ? std::optional<std::string>(old) : std::nullopt});
            unsetenv(v);
        }
        ResetLanguage();
    }
    void TearDown() override {
        ResetLanguage();
        for (const auto& [name, value] : saved_)
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        std::error_code ec;
        fs::remove_all(tmp_, ec);
    }
    void PutLibrary(const std::string& file, bool real) {
        fs::create_directories(tmp_ + "/Languages");
        if (real)
            fs::copy_file(BinDir() + "/imager_testlanguage.so", tmp_ + "/Languages/" + file,
                          fs::copy_options::overwrite_existing);
        else
            Write(tmp_ + "/Languages/" + file, "\x7f"
                                               "ELF damaged");
    }
    std::string tmp_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

} // namespace

TEST_F(LanguageFixture, TheUsersLanguageIsNamedFromTheLocaleInEnglish) {
    struct {
        const char* lcAll;
        const char* lcMessages;
        const char* lang;
        const char* name;
    } const cases[] = {
        {nullptr, nullptr, nullptr, "English"},
        {nullptr, nullptr, "C", "English"},
        {nullptr, nullptr, "POSIX", "English"},
        {nullptr, nullptr, "de_DE.UTF-8", "German"},
        {nullptr, nullptr, "fr_CA", "French"},
        {nullptr, nullptr, "pt_BR.UTF-8@euro", "Portuguese"},
        {nullptr, nullptr, "xx_YY", "English"},
        {nullptr, "it_IT", "de_DE", "Italian"},
        {"nl_NL", "it_IT", "de_DE", "Dutch"},
        {"", "", "sv_SE", "Swedish"},
    };
    for (const auto& c : cases) {
        auto put = [](const char* name, const char* value) {
            if (value)
                setenv(name, value, 1);
            else
                unsetenv(name);
        };
        put("LC_ALL", c.lcAll);
        put("LC_MESSAGES", c.lcMessages);
        put("LANG", c.lang);
        EXPECT_EQ(UserLanguageName(), c.name) << (c.lang ? c.lang : "(none)");
    }
}

TEST_F(LanguageFixture, ALanguageLibraryThatDoesNotLoadGives52AndTheProgramsOwnTexts) {
    void* handle = reinterpret_cast<void*>(1);
    EXPECT_EQ(GetLanguageResourceHandle(tmp_.c_str(), "English", &handle), 0);
    EXPECT_EQ(handle, nullptr) << "English needs no library";
    EXPECT_EQ(GetLanguageResourceHandle(tmp_.c_str(), "German", &handle), 52) << "missing";
    EXPECT_EQ(handle, nullptr);
    PutLibrary("German.so", false);
    EXPECT_EQ(GetLanguageResourceHandle(tmp_.c_str(), "German", &handle), 52) << "damaged";
    EXPECT_EQ(handle, nullptr);

    setenv("LANG", "de_DE.UTF-8", 1);
    char language[129] = {};
    InitLanguage(tmp_.c_str(), language);
    EXPECT_STREQ(language, "German");
    char text[257];
    EXPECT_STREQ(TranslateString(110, text), "Imaging ...");
    EXPECT_EQ(std::string(TranslateString(111, nullptr)).rfind("%s has been launched in a non-"),
              0u);
    EXPECT_STREQ(TranslateString(4242, text), "Unknown String Identifier: 4242");
}

TEST_F(LanguageFixture, ALanguageLibraryGivesItsStringsAndTheProgramTheRest) {
    PutLibrary("German.so", true);
    void* handle = nullptr;
    EXPECT_EQ(GetLanguageResourceHandle(tmp_.c_str(), "German", &handle), 0);
    EXPECT_NE(handle, nullptr);
    delete static_cast<plat::Module*>(handle);

    setenv("LANG", "de_CH", 1);
    char language[129] = {};
    InitLanguage(tmp_.c_str(), language);
    EXPECT_STREQ(language, "German");
    char text[257];
    EXPECT_STREQ(TranslateString(110, text), "Belichten ...");
    // A string the library lacks comes from the program's own table.
    EXPECT_EQ(std::string(TranslateString(111, text)).rfind("%s has been launched"), 0u);
    EXPECT_STREQ(TranslateString(-3, text), "Unknown String Identifier: -3");
    // The language is chosen once: a later locale changes nothing.
    setenv("LANG", "C", 1);
    InitLanguage(tmp_.c_str(), language);
    EXPECT_STREQ(language, "German");
    EXPECT_STREQ(TranslateString(110, text), "Belichten ...");
}
