// The line cache: the memory budget on a plate-wide image, the spill file
// and its life, seeking back with and without the cache modes, and decoders
// that can only go forwards.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "support/test_support.h"

using namespace pixio2_test;

namespace {

constexpr uint32_t kRead = PIXIO2_MODE_READ;
constexpr uint32_t kBudget = PIXIO2_MODE_CACHE_BUDGET;
constexpr uint32_t kSpill = PIXIO2_MODE_SPILL_FILE;

// A plate's width at 2400 dpi, 1 bit, and part of its height: several times
// the budgets below and the pools' 1 MB chunks, as a whole plate would be.
constexpr uint32_t kPlateWidth = 19840;
constexpr uint32_t kPlateHeight = 6000;
constexpr uint32_t kPlateBytes = kPlateWidth / 8;

Bytes PlateLine(uint32_t y) {
    return PatternLine(y, 0, kPlateBytes);
}

// Writes the plate with PixIO2 itself, uncompressed, in strips of about 1 MB.
void WritePlate(const std::string& name) {
    Image image;
    ASSERT_EQ(PixIO2OpenA(image, name.c_str(), PIXIO2_MODE_WRITE, PIXIO2_TYPE_TIFF), 0);
    ASSERT_EQ(PixIO2SetWidthPixels(image, kPlateWidth), 0);
    ASSERT_EQ(PixIO2SetHeightPixels(image, kPlateHeight), 0);
    ASSERT_EQ(PixIO2SetResolutionDPI(image, 2400, 2400), 0);
    for (uint32_t y = 0; y < kPlateHeight; ++y)
        ASSERT_EQ(PixIO2WriteLine(image, PlateLine(y).data()), 0);
    ASSERT_EQ(PixIO2Close(image), 0);
}

// Spill files of this process in `folder` (they have no name: only the
// descriptor links show them).
std::vector<int> SpillFiles(const std::string& folder) {
    std::vector<int> fds;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        if (!error && target.rfind(folder + "/", 0) == 0)
            fds.push_back(std::stoi(entry.path().filename().string()));
    }
    return fds;
}

uint64_t FileSize(int fd) {
    struct stat info {};
    return fstat(fd, &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
}

class PlateCache : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        plate_ = dir_->file("plate.tif");
        WritePlate(plate_);
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static TempDir* dir_;
    static std::string plate_;
};

TempDir* PlateCache::dir_ = nullptr;
std::string PlateCache::plate_;

TEST_F(PlateCache, SmallBudgetReadsToTheEndAndReloadsFromTheSpillFile) {
    TempDir cache;
    Image image;
    ASSERT_EQ(PixIO2SetCacheFolderA(image, cache.path().c_str()), 0);
    ASSERT_EQ(PixIO2OpenA(image, plate_.c_str(), kRead | kBudget | kSpill, 0), 0);
    ASSERT_EQ(PixIO2GetHeightPixels(image), kPlateHeight);
    const uint64_t budget = 2u << 20;
    ASSERT_EQ(PixIO2SetCacheMemory(image, budget), 0);
    ASSERT_EQ(SpillFiles(cache.path()).size(), 1u);
    EXPECT_TRUE(cache.entries().empty()) << "the spill file has no name";

    // The bound: the budget (at least one strip of lines), the slack of the
    // two pools' 1 MB chunks, a record per line and the spill buffer.
    const PixIO2TiffDescriptor* d = PixIO2GetTIFFStruct(image);
    const uint64_t strip = uint64_t{d->rowsPerStrip} * kPlateBytes;
    const uint64_t records = (uint64_t{kPlateHeight} * 64 / (1u << 20) + 1) << 20;
    const uint64_t bound = std::max(budget, strip) + (2u << 20) + records + 2 * kPlateBytes;
    uint64_t peak = 0;
    Bytes line(kPlateBytes);
    for (uint32_t y = 0; y < kPlateHeight; ++y) {
        ASSERT_EQ(PixIO2ReadLine(image, line.data()), 0) << y;
        if (y % 997 == 0) {
            ASSERT_EQ(line, PlateLine(y)) << y;
        }
        if (y % 251 == 0) peak = std::max(peak, PixIO2GetCacheMemoryUsed(image));
    }
    EXPECT_LE(peak, bound);
    EXPECT_EQ(PixIO2ReadLine(image, line.data()), PIXIO2_E_END_OF_FILE);

    const std::vector<int> spill = SpillFiles(cache.path());
    ASSERT_EQ(spill.size(), 1u);
    uint64_t spilled = 0;
    for (int pass = 0; pass < 2; ++pass) {
        ASSERT_EQ(PixIO2SeekLine(image, 0, PIXIO2_SEEK_SET), 0);
        for (uint32_t y = 0; y < 600; ++y) {
            ASSERT_EQ(PixIO2ReadLine(image, line.data()), 0);
            ASSERT_EQ(line, PlateLine(y)) << y;
        }
        // The first pass spills the last lines of the plate; reloaded lines
        // are never written again.
        if (pass == 0) spilled = FileSize(spill[0]);
    }
    EXPECT_GT(spilled, 0u);
    EXPECT_EQ(FileSize(spill[0]), spilled) << "reloaded lines are not spilled again";
    EXPECT_LE(PixIO2GetCacheMemoryUsed(image), bound);

    ASSERT_EQ(PixIO2Close(image), 0);
    EXPECT_TRUE(SpillFiles(cache.path()).empty()) << "the spill file is gone after close";
    EXPECT_TRUE(cache.entries().empty());
}

TEST_F(PlateCache, ShrinkingTheBudgetEvictsAndGivesChunksBack) {
    TempDir cache;
    Image image;
    ASSERT_EQ(PixIO2SetCacheFolderA(image, cache.path().c_str()), 0);
    ASSERT_EQ(PixIO2OpenA(image, plate_.c_str(), kRead | kBudget | kSpill, 0), 0);
    ASSERT_EQ(PixIO2SetCacheMemory(image, 64u << 20), 0);
    Bytes line(kPlateBytes);
    for (uint32_t y = 0; y < kPlateHeight; ++y)
        ASSERT_EQ(PixIO2ReadLine(image, line.data()), 0);
    const uint64_t large = PixIO2GetCacheMemoryUsed(image);
    ASSERT_EQ(PixIO2SetCacheMemory(image, 1), 0);
    const uint64_t small = PixIO2GetCacheMemoryUsed(image);
    EXPECT_LT(small + (8u << 20), large);
    ASSERT_EQ(PixIO2SeekLine(image, 10, PIXIO2_SEEK_SET), 0);
    ASSERT_EQ(PixIO2ReadLine(image, line.data()), 0);
    EXPECT_EQ(line, PlateLine(10));
}

TEST_F(PlateCache, SeekingBackNeedsACacheMode) {
    Bytes line(kPlateBytes);
    {
        Image image;
        ASSERT_EQ(PixIO2OpenA(image, plate_.c_str(), kRead, 0), 0);
        ASSERT_EQ(PixIO2SeekLine(image, 500, PIXIO2_SEEK_SET), 0);
        ASSERT_EQ(PixIO2ReadLine(image, line.data()), 0);
        EXPECT_EQ(line, PlateLine(500));
        EXPECT_EQ(PixIO2SeekLine(image, 0, PIXIO2_SEEK_SET), PIXIO2_E_SEEK_FAILED);
        // A reset starts from the top again, also without a cache mode.
        ASSERT_EQ(PixIO2Reset(image), 0);
        ASSERT_EQ(PixIO2ReadLine(image, line.data()), 0);
        EXPECT_EQ(line, PlateLine(0));
    }
    TempDir cache;
    Image image;
    ASSERT_EQ(PixIO2SetCacheFolderA(image, cache.path().c_str()), 0);
    ASSERT_EQ(PixIO2OpenA(image, plate_.c_str(), kRead | kSpill, 0), 0);
    ASSERT_EQ(PixIO2SeekLine(image, 1000, PIXIO2_SEEK_SET), 0);
    ASSERT_EQ(PixIO2ReadLine(image, line.data()), 0);
    ASSERT_EQ(PixIO2SeekLine(image, 0, PIXIO2_SEEK_SET), 0);
    ASSERT_EQ(PixIO2ReadLine(image, line.data()), 0);
    EXPECT_EQ(line, PlateLine(0));
}

TEST_F(PlateCache, TwoImagesGetTheirOwnSpillFiles) {
    TempDir cache;
    Image first, second;
    for (PixIO2Image* image : {first.get(), second.get()}) {
        ASSERT_EQ(PixIO2SetCacheFolderA(image, cache.path().c_str()), 0);
        ASSERT_EQ(PixIO2OpenA(image, plate_.c_str(), kRead | kSpill, 0), 0);
    }
    EXPECT_EQ(SpillFiles(cache.path()).size(), 2u);
    PixIO2Close(first);
    EXPECT_EQ(SpillFiles(cache.path()).size(), 1u);
}

TEST_F(PlateCache, MissingCacheFolderIsRefused) {
    TempDir cache;
    Image image;
    ASSERT_EQ(PixIO2SetCacheFolderA(image, cache.path().c_str()), 0);
    std::filesystem::remove(cache.path());
    EXPECT_EQ(PixIO2OpenA(image, plate_.c_str(), kRead | kSpill, PIXIO2_TYPE_TIFF),
              PIXIO2_E_NO_CACHE_FOLDER);
    EXPECT_EQ(PixIO2IsOpen(image), 0);
    // Found by its name, the TIFF is tried first and the last candidate's
    // error is the result.
    Image last;
    const int32_t expected = PixIO2OpenA(last, plate_.c_str(), kRead, PIXIO2_TYPE_RASTER);
    ASSERT_NE(expected, PIXIO2_OK);
    EXPECT_EQ(PixIO2OpenA(image, plate_.c_str(), kRead | kSpill, 0), expected);
    EXPECT_EQ(PixIO2IsOpen(image), 0);
    std::filesystem::create_directory(cache.path());
}

// One compressed strip for the whole plate is decoded line by line; with a
// budget but no spill file, a line that was dropped is decoded again from
// the top, never taken from the next line of the stream.
TEST_F(PlateCache, ForwardOnlyDecodingStartsAgainForADroppedLine) {
    if (!HaveModule("squeeze2") || !HaveProgram("tiffcp"))
        GTEST_SKIP() << "needs squeeze2 and tiffcp";
    TempDir dir;
    for (const char* compression : {"g4", "lzw", "packbits"}) {
        SCOPED_TRACE(compression);
        const std::string file = dir.file(std::string(compression) + ".tif");
        ASSERT_EQ(RunProgram({"tiffcp", "-c", compression, "-r", "100000", plate_, file}), 0);
        Image image;
        ASSERT_EQ(PixIO2OpenA(image, file.c_str(), kRead | kBudget, 0), 0);
        ASSERT_EQ(PixIO2GetTIFFStruct(image)->stripCount, 1u);
        ASSERT_EQ(PixIO2SetCacheMemory(image, 1), 0); // a handful of lines
        Bytes line(kPlateBytes);
        ASSERT_EQ(PixIO2SeekLine(image, 700, PIXIO2_SEEK_SET), 0);
        ASSERT_EQ(PixIO2ReadLine(image, line.data()), 0);
        EXPECT_EQ(line, PlateLine(700));
        for (uint32_t y : {0u, 1u, 350u, 701u, 2u}) {
            ASSERT_EQ(PixIO2SeekLine(image, static_cast<int32_t>(y), PIXIO2_SEEK_SET), 0);
            ASSERT_EQ(PixIO2ReadLine(image, line.data()), 0);
            EXPECT_EQ(line, PlateLine(y)) << y;
        }
    }
}

// The cache's strip size is the file's strip, also where one strip holds
// the whole image and is read a line at a time: a budget that a reopen
// keeps holds budget / strip strips of the planned one line. The lines read
// are the same whatever the cache holds.
TEST_F(PlateCache, AOneStripFileIsCachedInStripsOfTheFile) {
    if (!HaveModule("squeeze2") || !HaveProgram("tiffcp"))
        GTEST_SKIP() << "needs squeeze2 and tiffcp";
    TempDir dir;
    const uint64_t whole = uint64_t{kPlateBytes} * kPlateHeight;
    for (const char* compression : {"none", "g4"}) {
        SCOPED_TRACE(compression);
        const std::string file = dir.file(std::string(compression) + ".tif");
        ASSERT_EQ(RunProgram({"tiffcp", "-c", compression, "-r", "100000", plate_, file}), 0);
        Image image;
        ASSERT_EQ(PixIO2OpenA(image, file.c_str(), kRead | kBudget, 0), 0);
        ASSERT_EQ(PixIO2GetTIFFStruct(image)->stripCount, 1u);
        // Room for every line when counted in lines, for one line when
        // counted in strips of the file.
        ASSERT_EQ(PixIO2SetCacheMemory(image, whole + whole / 2), 0);
        ASSERT_EQ(PixIO2Close(image), 0);
        ASSERT_EQ(PixIO2OpenA(image, file.c_str(), kRead | kBudget, 0), 0);
        Bytes line(kPlateBytes);
        for (uint32_t y = 0; y < kPlateHeight; ++y)
            ASSERT_EQ(PixIO2ReadLine(image, line.data()), 0) << y;
        EXPECT_EQ(line, PlateLine(kPlateHeight - 1));
        EXPECT_LT(PixIO2GetCacheMemoryUsed(image), whole / 2);
        for (uint32_t y : {0u, 3000u, 1u}) {
            ASSERT_EQ(PixIO2SeekLine(image, static_cast<int32_t>(y), PIXIO2_SEEK_SET), 0);
            ASSERT_EQ(PixIO2ReadLine(image, line.data()), 0);
            EXPECT_EQ(line, PlateLine(y)) << y;
        }
    }
}

// An allocator that can be made to fail, for the cache's data blocks.
std::atomic<bool> gRefuseMemory{false};
void* GatedAlloc(uint32_t size) {
    return gRefuseMemory.load() ? nullptr : std::malloc(size);
}
void GatedFree(void* block, uint32_t) {
    std::free(block);
}

// A spilled line that cannot get a block on its way back gives 2001; the
// lines still cached are not evicted to make one.
TEST(WideLineCache, ReloadWithoutABlockGives2001) {
    constexpr uint32_t kWidth = 4800000; // 600000 bytes: one line per pool chunk
    constexpr uint32_t kHeight = 6;
    constexpr uint32_t kBytes = kWidth / 8;
    TempDir dir;
    const std::string file = dir.file("wide.tif");
    {
        Image image;
        ASSERT_EQ(PixIO2OpenA(image, file.c_str(), PIXIO2_MODE_WRITE, PIXIO2_TYPE_TIFF), 0);
        ASSERT_EQ(PixIO2SetWidthPixels(image, kWidth), 0);
        ASSERT_EQ(PixIO2SetHeightPixels(image, kHeight), 0);
        for (uint32_t y = 0; y < kHeight; ++y)
            ASSERT_EQ(PixIO2WriteLine(image, PatternLine(y, 0, kBytes).data()), 0);
        ASSERT_EQ(PixIO2Close(image), 0);
    }
    TempDir cache;
    PixIO2Image* image = PixIO2Create(GatedAlloc, GatedFree);
    ASSERT_NE(image, nullptr);
    ASSERT_EQ(PixIO2SetCacheFolderA(image, cache.path().c_str()), 0);
    ASSERT_EQ(PixIO2OpenA(image, file.c_str(), kRead | kBudget | kSpill, 0), 0);
    const uint32_t rows = PixIO2GetTIFFStruct(image)->rowsPerStrip;
    ASSERT_GE(rows, 1u);
    // Room for two strips of lines: reading on spills the earlier lines.
    ASSERT_EQ(PixIO2SetCacheMemory(image, 2ull * rows * kBytes), 0);
    Bytes line(kBytes);
    for (uint32_t y = 0; y < kHeight; ++y)
        ASSERT_EQ(PixIO2ReadLine(image, line.data()), 0) << y;
    ASSERT_EQ(PixIO2SeekLine(image, 0, PIXIO2_SEEK_SET), 0);
    gRefuseMemory = true;
    EXPECT_EQ(PixIO2ReadLine(image, line.data()), PIXIO2_E_NO_MEMORY);
    gRefuseMemory = false;
    PixIO2Destroy(image);
}

} // namespace
