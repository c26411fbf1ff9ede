// PageBuffer pages through pagebufio: sample layouts, band order, word order
// of 1-bit bands, negation, the page description, and the library's binding
// across several images.
//
// The pages are written with pagebufio in a child process, so that this
// process meets the library only through PixIO2.
#if __has_include("pagebufio/pagebufio.h")
#include "pagebufio/pagebufio.h"
// Defined just when the pagebufio header can be found. It selects the real tests below; without it
// the file compiles to the single failing test at its end.
#define PIXIO2_HAVE_PAGEBUFIO 1
#endif

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>

#include "image.h"
#include "support/test_support.h"

using namespace pixio2_test;

namespace {

#ifdef PIXIO2_HAVE_PAGEBUFIO

struct Colorant {
    std::string name;
    uint32_t channel;
};

// What WritePages needs for one file. The tests read the same values back from here, for instance
// negate and bytesInBand, so a change to a page changes what they expect.
struct Page {
    std::string file;
    int32_t colorType = 0;
    int32_t width = 0, height = 0, depth = 8, channels = 1, style = 1;
    // bytesInBand is the length of each buffer handed to pagebufio, and maxBand counts the buffers
    // of the whole file. The 10-byte CMYK page has 10 * 4 lines * 4 channels = 160 bytes per band,
    // and its 10 rows in bands of 4 make 3 bands.
    int32_t bytesInLine = 0, bandHeight = 0, maxBand = 0, bytesInBand = 0;
    int32_t negate = 0;
    int32_t compressed = 0;  // BandLayout's Compressed: -1 stores the bands raw
    int32_t styleInFile = 0; // when not 0, the style the header is changed to afterwards
    std::string family = "DeviceGray";
    // The order of this list is the order in which the planes are expected back; the channel says
    // which block of the band belongs to the plane.
    std::vector<Colorant> colorants;
    std::vector<Bytes> bands;
};

// Writes the pages with pagebufio in a child process; true when all were
// written.
bool WritePages(const std::vector<Page>& pages) {
    // The child works on its own copy of the pages and leaves through _exit on each path, so it
    // never returns into gtest and runs no exit handlers or static destructors of the test
    // process.
    const pid_t child = fork();
    if (child < 0) return false;
    if (child > 0) {
        int status = 0;
        // A child ended by a signal counts as a failure too, since WIFEXITED is false then.
        return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    const std::string path = std::string(std::getenv("PLATE_BIN_DIR")) + "/pagebufio.so";
    void* library = dlopen(path.c_str(), RTLD_NOW);
    // The exit codes tell the stages apart: 2 loading, 3 symbols or initialising, 4 opening, 5
    // writing, 6 closing. The parent reduces them to false.
    if (!library) _exit(2);
    auto initialise = reinterpret_cast<PD_initialise_fn>(dlsym(library, "PD_initialise"));
    auto open = reinterpret_cast<PD_file_open_fn>(dlsym(library, "PD_file_open"));
    auto write = reinterpret_cast<PD_file_write_fn>(dlsym(library, "PD_file_write"));
    auto close = reinterpret_cast<PD_file_close_fn>(dlsym(library, "PD_file_close"));
    if (!initialise || !open || !write || !close || initialise() != PD_OK) _exit(3);
    for (const Page& p : pages) {
        PageHeader header{};
        header.PageHeaderVersion = 17;
        header.ImageWidth = p.width;
        header.ImageHeight = p.height;
        header.XResolution = 2400;
        // Added to XResolution this gives the 2400.5 dpi that the 1-bit test expects, so a lost
        // fraction is noticed.
        header.XResFrac = 0.5f;
        header.YResolution = 1200;
        header.ImageNegate = p.negate;
        header.JobNumber = 4711;
        header.PageNumber = 3;
        std::strcpy(header.JobName, "Brochure cover");
        header.ColorType = p.colorType;
        header.ColorBits[0] = p.depth;
        for (int k = 0; k < 4; ++k)
            header.ColorValues[k] = k == 3 ? 65535 : 0;
        header.NumChannels = p.channels;
        header.InterleavingStyle = p.style;
        header.RasterDepth = p.depth;
        header.PluginDecompression = -1;
        // The header was zeroed above, so leaving out the last byte keeps the name terminated even
        // when it fills the field.
        std::strncpy(header.ColorantFamily, p.family.c_str(), sizeof header.ColorantFamily - 1);
        std::vector<ColorantRecord> list(p.colorants.size());
        for (std::size_t i = 0; i < list.size(); ++i) {
            list[i] = ColorantRecord{};
            // The records form a linked list inside the vector. It got its full size beforehand,
            // so the address of the next element stays valid although that element is filled in
            // the next turn.
            list[i].next = i + 1 < list.size() ? &list[i + 1] : nullptr;
            list[i].Channel = p.colorants[i].channel;
            std::strncpy(list[i].ColorantName, p.colorants[i].name.c_str(), 63);
            // Grows with the position in the list: the first entry gets 0.25 and the fourth 1.0,
            // which the CMYK test checks on Yellow.
            list[i].NeutralDensity = 0.25f * static_cast<float>(i + 1);
        }
        header.PageHeaderColorants = list.empty() ? nullptr : list.data();
        BandLayout layout{};
        layout.BytesInLine = p.bytesInLine;
        layout.BytesInBand = p.bytesInBand;
        layout.BandHeight = p.bandHeight;
        layout.MaxBand = p.maxBand;
        layout.Compressed = p.compressed;
        // The descriptor points to the header and the layout, and the header to the colorant list.
        // All of them live until the end of this turn of the loop, after the file has been closed.
        PgbHeaderDescriptor descriptor{};
        descriptor.pageHeader = &header;
        descriptor.bandLayout = &layout;
        int32_t handle = 0;
        // A writable copy of the path with its own terminator, because data() of the vector gives
        // a plain char pointer.
        std::vector<char> name(p.file.begin(), p.file.end());
        name.push_back(0);
        if (open(name.data(), PD_MODE_CREATE, &descriptor, &handle) != PD_OK) _exit(4);
        for (const Bytes& band : p.bands) {
            // The library gets a writable copy, which leaves the page's own band as it was. The
            // size is set afresh for each band because it is passed by address.
            Bytes copy = band;
            // Short last bands are written at full size as well; Band has filled the rest with
            // zeros.
            int32_t size = p.bytesInBand;
            if (write(handle, copy.data(), &size) != PD_OK) _exit(5);
        }
        if (close(handle) != PD_OK) _exit(6);
    }
    _exit(0);
}

// Changes the interleaving style that the page's header names.
bool ChangeStyle(const std::string& file, int32_t from, int32_t to) {
    // Overwrites the last digit of the first match in place, so the file keeps its length and
    // nothing behind the digit moves. Both styles must therefore be single digits. A missing key
    // gives false, which SetUp later reports for every test.
    Bytes data = ReadFile(file);
    const std::string key = "/InterleavingStyle " + std::to_string(from);
    const auto at = std::search(data.begin(), data.end(), key.begin(), key.end());
    if (at == data.end()) return false;
    *(at + static_cast<long>(key.size()) - 1) = static_cast<uint8_t>('0' + to);
    WriteFile(file, data);
    return true;
}

// A band holding `rows` lines for each channel block it carries.
Bytes Band(const Page& p, int32_t firstRow, int32_t rows, const std::vector<uint32_t>& channels) {
    // The buffer has the full band size, and the lines are packed from its start. In a short band
    // the next channel follows directly: the last CMYK band has 2 rows of 10 bytes per channel, so
    // channel 1 starts at byte 20, not 40, and the last 80 bytes stay zero.
    Bytes band(static_cast<std::size_t>(p.bytesInBand), 0);
    std::size_t at = 0;
    for (uint32_t channel : channels)
        for (int32_t r = 0; r < rows; ++r) {
            // The pattern takes the row counted from the top of the page, not of the band, so a
            // test can compute the expected line from row and channel alone.
            const Bytes line = PatternLine(static_cast<uint32_t>(firstRow + r), channel,
                                           static_cast<uint32_t>(p.bytesInLine));
            std::copy(line.begin(), line.end(), band.begin() + static_cast<long>(at));
            at += line.size();
        }
    return band;
}

// The last band may be short: for 20 rows in bands of 8, band 2 has min(8, 20 - 16) = 4. The band
// is counted within one plane, so the RGB page passes 0 to 2 for each colour.
int32_t RowsIn(const Page& p, int32_t band) {
    return std::min(p.bandHeight, p.height - band * p.bandHeight);
}

// The pages are written once for the whole suite and then shared, so a test that needs a changed
// file works on a copy under another name. The static members carry the folder, the descriptions
// and the outcome of the writing from the suite's set-up to each test.
class PageBuffer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Leaves dir_ and pages_ null. SetUp skips each test in that case before Get could use
        // them, and deleting null at the end does nothing.
        if (!HaveModule("pagebufio")) return;
        dir_ = new TempDir;
        // 1-bit, one channel, bands of 8 lines of 16 bytes (13 used).
        Page mono;
        mono.file = dir_->file("mono.pgb");
        mono.width = 100, mono.height = 20, mono.depth = 1;
        // 100 pixels of one bit take 13 bytes, and 16 is the next multiple of four, which the word
        // order needs. 20 rows make 3 bands, and 16 * 8 gives the 128 bytes of a band.
        mono.bytesInLine = 16, mono.bandHeight = 8, mono.maxBand = 3, mono.bytesInBand = 128;
        mono.colorants = {{"Black", 0}};
        for (int32_t b = 0; b < 3; ++b)
            mono.bands.push_back(Band(mono, b * 8, RowsIn(mono, b), {0}));
        // Carries the same band bytes as mono; just the header asks for negation. The lines read
        // back must therefore be the complement of mono's.
        Page negative = mono;
        negative.file = dir_->file("negative.pgb");
        negative.negate = 1;
        // CMYK, line-interleaved; colorants listed in another order than their channels.
        Page cmyk;
        cmyk.file = dir_->file("cmyk.pgb");
        cmyk.width = 10, cmyk.height = 10, cmyk.channels = 4, cmyk.style = 3;
        cmyk.family = "DeviceCMYK";
        cmyk.bytesInLine = 10, cmyk.bandHeight = 4, cmyk.maxBand = 3, cmyk.bytesInBand = 160;
        // Plane 0 is Black and lies in channel 3, plane 1 is Cyan in channel 0, and so on. A
        // reader that took the list position for the channel would return the wrong plane for all
        // four.
        cmyk.colorants = {{"Black", 3}, {"Cyan", 0}, {"Magenta", 1}, {"Yellow", 2}};
        for (int32_t b = 0; b < 3; ++b)
            cmyk.bands.push_back(Band(cmyk, b * 4, RowsIn(cmyk, b), {0, 1, 2, 3}));
        // The same planes under a header that names another interleaving
        // style: every band still holds the lines of all four planes.
        // pagebufio keeps only one plane's lines in such a band, so the page
        // is written line-interleaved with raw bands and its style changed
        // afterwards.
        Page cmykStyle2 = cmyk;
        cmykStyle2.file = dir_->file("cmyk-style2.pgb");
        // style stays 3 here: the page is written with it, and ChangeStyle searches for it before
        // putting styleInFile in its place.
        cmykStyle2.colorType = 6, cmykStyle2.compressed = -1, cmykStyle2.styleInFile = 2;
        // RGB separated by bands: red's bands, then green's, then blue's.
        Page rgb;
        rgb.file = dir_->file("rgb.pgb");
        rgb.width = 12, rgb.height = 9, rgb.channels = 3, rgb.style = 4;
        rgb.family = "DeviceRGB";
        // A band holds one plane, 12 * 4 = 48 bytes. Each plane needs 3 bands for its 9 rows, the
        // last with a single row, which makes 9 bands in all.
        rgb.bytesInLine = 12, rgb.bandHeight = 4, rgb.maxBand = 9, rgb.bytesInBand = 48;
        rgb.colorants = {{"Red", 0}, {"Green", 1}, {"Blue", 2}};
        for (uint32_t c = 0; c < 3; ++c)
            for (int32_t b = 0; b < 3; ++b)
                rgb.bands.push_back(Band(rgb, b * 4, RowsIn(rgb, b), {c}));
        // 1-bit, one band taller than the whole page.
        Page tall = mono;
        tall.file = dir_->file("tall-band.pgb");
        tall.height = 5, tall.maxBand = 1;
        // Replaces the three bands copied from mono. The 5 rows fill 80 of the 128 bytes.
        tall.bands = {Band(tall, 0, 5, {0})};
        pages_ = new std::vector<Page>{mono, negative, cmyk, cmykStyle2, rgb, tall};
        written_ = WritePages(*pages_);
        for (const Page& p : *pages_)
            if (p.styleInFile && written_) written_ = ChangeStyle(p.file, p.style, p.styleInFile);
    }
    static void TearDownTestSuite() {
        delete pages_;
        delete dir_;
        pages_ = nullptr;
        dir_ = nullptr;
    }
    void SetUp() override {
        // Must come before the assertion: without the module written_ is false as well, and the
        // tests would fail instead of being skipped.
        if (!HaveModule("pagebufio")) GTEST_SKIP() << "pagebufio is not built";
        ASSERT_TRUE(written_) << "pagebufio could not write the test pages";
    }
    // The reference points into pages_ and holds until the suite is torn down. A name that was
    // never written throws, which ends the test instead of comparing with a wrong page.
    static const Page& Get(const std::string& name) {
        for (const Page& p : *pages_)
            if (p.file == dir_->file(name)) return p;
        throw std::runtime_error(name);
    }
    static TempDir* dir_;
    static std::vector<Page>* pages_;
    static bool written_;
};

TempDir* PageBuffer::dir_ = nullptr;
std::vector<Page>* PageBuffer::pages_ = nullptr;
bool PageBuffer::written_ = false;

TEST_F(PageBuffer, OneBitBandsComeWithTheirWordsTurnedAndNegatedWhenAsked) {
    for (const char* name : {"mono.pgb", "negative.pgb"}) {
        const Page& page = Get(name);
        Image image;
        ASSERT_EQ(PixIO2OpenA(image, page.file.c_str(), PIXIO2_MODE_READ, 0), 0) << name;
        EXPECT_EQ(PixIO2GetType(image), PIXIO2_TYPE_PAGEBUFFER);
        EXPECT_EQ(PixIO2GetBitsPerSample(image), 1u);
        EXPECT_EQ(PixIO2GetPhotometric(image), 0);
        // The bytes that the pixels need, not the 16 stored per line.
        EXPECT_EQ(PixIO2GetBytesPerLine(image), 13u);
        EXPECT_STREQ(PixIO2GetCompressionStringA(image), "Harlequin PageBuffer");
        double x = 0, y = 0;
        ASSERT_EQ(PixIO2GetResolutionDPI(image, &x, &y), 0);
        EXPECT_EQ(x, 2400.5);
        EXPECT_EQ(y, 1200.0);
        const std::vector<Bytes> lines = ReadAllLines(image);
        ASSERT_EQ(lines.size(), 20u);
        for (uint32_t r = 0; r < 20; ++r) {
            // Starts from all 16 stored bytes, because the words must be turned before the line is
            // cut. Byte 15 of the stored line moves to position 12 and is the last byte the caller
            // sees; cutting to 13 first would lose it.
            Bytes expected = PatternLine(r, 0, 16);
            for (std::size_t w = 0; w < 16; w += 4)
                std::reverse(expected.begin() + w, expected.begin() + w + 4);
            expected.resize(13);
            if (page.negate)
                for (uint8_t& b : expected)
                    b = static_cast<uint8_t>(~b);
            EXPECT_EQ(lines[r], expected) << name << " line " << r;
        }
    }
}

TEST_F(PageBuffer, LineInterleavedPlanesFollowTheirColorantsChannels) {
    Image image;
    ASSERT_EQ(PixIO2OpenA(image, Get("cmyk.pgb").file.c_str(), PIXIO2_MODE_READ, 0), 0);
    EXPECT_EQ(PixIO2GetPlanesPerPixel(image), 4u);
    EXPECT_EQ(PixIO2GetMultiplane(image), 1);
    EXPECT_EQ(PixIO2GetPhotometric(image), 5);
    const std::vector<Bytes> lines = ReadAllLines(image);
    ASSERT_EQ(lines.size(), 40u);
    const uint32_t channels[4] = {3, 0, 1, 2};
    for (uint32_t p = 0; p < 4; ++p)
        for (uint32_t y = 0; y < 10; ++y)
            EXPECT_EQ(lines[p * 10 + y], PatternLine(y, channels[p], 10)) << p << " " << y;

    const HeaderTextW* header = PixIO2GetPGBHeaderW(image);
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(std::wstring(header->Text), L"Brochure cover");
    EXPECT_EQ(header->First, 4711u);
    EXPECT_EQ(header->Second, 3u);
    ASSERT_EQ(header->SeparationCount, 4);
    EXPECT_EQ(std::wstring(header->Separations[0].ColorantName), L"Black");
    EXPECT_EQ(header->Separations[0].Channel, 3u);
    const HeaderTextA* narrow = PixIO2GetPGBHeaderA(image);
    ASSERT_NE(narrow, nullptr);
    // The second call must return the same pointer, so the narrow header is not built anew while a
    // caller holds the first one.
    EXPECT_EQ(PixIO2GetPGBHeaderA(image), narrow);
    EXPECT_STREQ(narrow->Separations[3].ColorantName, "Yellow");
    EXPECT_FLOAT_EQ(narrow->Separations[3].NeutralDensity, 1.0f);
}

TEST_F(PageBuffer, EveryPlaneOfABandIsServedWhateverTheInterleavingStyle) {
    const std::string file = Get("cmyk-style2.pgb").file;
    {
        // Plane 1 first, before plane 0 has been read.
        Image image;
        ASSERT_EQ(PixIO2OpenA(image, file.c_str(), PIXIO2_MODE_READ, 0), 0);
        EXPECT_EQ(PixIO2GetPlanesPerPixel(image), 4u);
        EXPECT_EQ(PixIO2GetMultiplane(image), 1);
        Bytes line(10);
        // Plane 1 is Cyan, channel 0. Row 6 lies in the second band, which holds rows 4 to 7, so
        // the read has to load a band from the middle of the file and pick its first block.
        ASSERT_EQ(PixIO2SeekPlane(image, 1, PIXIO2_SEEK_SET), 0);
        ASSERT_EQ(PixIO2SeekLine(image, 6, PIXIO2_SEEK_SET), 0);
        ASSERT_EQ(PixIO2ReadLine(image, line.data()), 0);
        EXPECT_EQ(line, PatternLine(6, 0, 10));
    }
    Image image;
    ASSERT_EQ(PixIO2OpenA(image, file.c_str(), PIXIO2_MODE_READ, 0), 0);
    int32_t error = 0;
    const std::vector<Bytes> lines = ReadAllLines(image, &error);
    ASSERT_EQ(error, 0);
    ASSERT_EQ(lines.size(), 40u);
    const uint32_t channels[4] = {3, 0, 1, 2};
    for (uint32_t p = 0; p < 4; ++p)
        for (uint32_t y = 0; y < 10; ++y)
            EXPECT_EQ(lines[p * 10 + y], PatternLine(y, channels[p], 10)) << p << " " << y;
}

TEST_F(PageBuffer, PlanesSeparatedByBandsReadFromTheirOwnBands) {
    Image image;
    ASSERT_EQ(PixIO2OpenA(image, Get("rgb.pgb").file.c_str(), PIXIO2_MODE_READ, 0), 0);
    EXPECT_EQ(PixIO2GetPlanesPerPixel(image), 3u);
    EXPECT_EQ(PixIO2GetPhotometric(image), 2);
    const std::vector<Bytes> lines = ReadAllLines(image);
    ASSERT_EQ(lines.size(), 27u);
    // The colorants are listed in channel order here, so plane and channel agree. Row y of plane p
    // comes from band p * 3 + y / 4: row 8 of Green is the first line of band 5.
    for (uint32_t p = 0; p < 3; ++p)
        for (uint32_t y = 0; y < 9; ++y)
            EXPECT_EQ(lines[p * 9 + y], PatternLine(y, p, 12)) << p << " " << y;
}

TEST_F(PageBuffer, RowsPerStripAreTheBandHeightEvenPastThePagesEnd) {
    Image image;
    ASSERT_EQ(PixIO2OpenA(image, Get("tall-band.pgb").file.c_str(), PIXIO2_MODE_READ, 0), 0);
    // Read from the structure itself: 8 is the band height, although the page has 5 rows. The line
    // count below shows that the zero rows filling up the band are not served.
    EXPECT_EQ(static_cast<PixIO2Image*>(image)->rowsPerStrip, 8u);
    const std::vector<Bytes> lines = ReadAllLines(image);
    ASSERT_EQ(lines.size(), 5u);
    for (uint32_t r = 0; r < 5; ++r) {
        Bytes expected = PatternLine(r, 0, 16);
        for (std::size_t w = 0; w < 16; w += 4)
            std::reverse(expected.begin() + w, expected.begin() + w + 4);
        expected.resize(13);
        EXPECT_EQ(lines[r], expected) << r;
    }
}

// An allocation routine that refuses blocks of one size.
uint32_t g_refusedSize = 0;
// Refuses just the requests of exactly g_refusedSize bytes. A request for 0 bytes asks malloc for
// 1 so that it does not look like a failure, except while g_refusedSize is 0, when empty requests
// are the ones refused.
void* RefusingAlloc(uint32_t size) {
    return size == g_refusedSize ? nullptr : std::malloc(size ? size : 1);
}
void RefusingFree(void* block, uint32_t) {
    std::free(block);
}

// A page that the PageBuffer handler gives up on after reading its header
// (its band buffer cannot be had) is found as the next type that takes it,
// here the raw bitmap; that open starts from the closed defaults, not with
// the negation, rows per strip and cache units the PageBuffer had taken.
TEST_F(PageBuffer, AFailedPageLeavesNothingToTheNextCandidate) {
    const Page& page = Get("negative.pgb");
    // Under a name that names no format, so that the search goes on past
    // the page to the raw bitmap, the last resort.
    const std::string unnamed = page.file + ".dat";
    WriteFile(unnamed, ReadFile(page.file));
    // Set before either image is created, so it applies to both. It is the size of a whole band,
    // 128 bytes here.
    g_refusedSize = static_cast<uint32_t>(page.bytesInBand);
    PixIO2Image* found = PixIO2Create(RefusingAlloc, RefusingFree);
    PixIO2Image* direct = PixIO2Create(RefusingAlloc, RefusingFree);
    ASSERT_NE(found, nullptr);
    ASSERT_NE(direct, nullptr);
    ASSERT_EQ(PixIO2OpenA(found, unnamed.c_str(), PIXIO2_MODE_READ, 0), 0);
    // Opened with its type named, this image never goes through the search and so shows the values
    // that found must have as well.
    ASSERT_EQ(PixIO2OpenA(direct, unnamed.c_str(), PIXIO2_MODE_READ, PIXIO2_TYPE_RAW_BITMAP), 0);
    EXPECT_EQ(PixIO2GetType(found), PIXIO2_TYPE_RAW_BITMAP);
    // The page's header asks for negation, so a flag left over from the failed attempt would show
    // here.
    EXPECT_FALSE(found->invert);
    EXPECT_EQ(found->rowsPerStrip, direct->rowsPerStrip);
    EXPECT_EQ(found->cacheUnitCount, direct->cacheUnitCount);
    // A budget is taken only by an image that has rows per strip: the raw
    // bitmap has none.
    const uint64_t budget = PixIO2GetCacheMemory(direct);
    EXPECT_EQ(PixIO2SetCacheMemory(found, 4096), 0);
    EXPECT_EQ(PixIO2SetCacheMemory(direct, 4096), 0);
    EXPECT_EQ(PixIO2GetCacheMemory(direct), budget);
    EXPECT_EQ(PixIO2GetCacheMemory(found), PixIO2GetCacheMemory(direct));
    // The file's own bytes, as they stand.
    const Bytes file = ReadFile(unnamed);
    const std::vector<Bytes> lines = ReadAllLines(found);
    // The raw bitmap is read in lines of 32 bytes, and an incomplete last line is not served: a
    // file of 100 bytes would give 3 lines.
    ASSERT_EQ(lines.size(), file.size() / 32);
    for (std::size_t y = 0; y < lines.size(); ++y)
        EXPECT_EQ(lines[y], Bytes(file.begin() + 32 * y, file.begin() + 32 * (y + 1)))
            << "line " << y;
    EXPECT_EQ(PixIO2Destroy(found), 0);
    EXPECT_EQ(PixIO2Destroy(direct), 0);
    g_refusedSize = 0;
}

TEST_F(PageBuffer, TheLibraryStaysBoundWhileAnyPageIsOpen) {
    // The second round opens the same pages after the images of the first have gone out of scope,
    // so binding the library must also work a second time.
    for (int round = 0; round < 2; ++round) {
        Image first, second;
        ASSERT_EQ(PixIO2OpenA(first, Get("mono.pgb").file.c_str(), PIXIO2_MODE_READ, 0), 0)
            << round;
        ASSERT_EQ(PixIO2OpenA(second, Get("cmyk.pgb").file.c_str(), PIXIO2_MODE_READ, 0), 0)
            << round;
        // The page opened first is closed while the second is in use. The read below needs the
        // library again, as no line of the second page has been read so far.
        ASSERT_EQ(PixIO2Close(first), 0);
        Bytes line(10);
        ASSERT_EQ(PixIO2SeekLine(second, 5, PIXIO2_SEEK_SET), 0);
        EXPECT_EQ(PixIO2ReadLine(second, line.data()), 0);
        // No plane was chosen, so this is plane 0, Black, which is stored as channel 3.
        EXPECT_EQ(line, PatternLine(5, 3, 10));
    }
    Image image;
    EXPECT_EQ(
        PixIO2OpenA(image, Get("mono.pgb").file.c_str(), PIXIO2_MODE_WRITE, PIXIO2_TYPE_PAGEBUFFER),
        PIXIO2_E_UNSUITABLE_TYPE);
    // The name ends in .pgb, so the open fails here, whereas the .dat file in the test above was
    // taken as a raw bitmap.
    WriteFile(dir_->file("junk.pgb"), Bytes(300, 'x'));
    EXPECT_EQ(PixIO2OpenA(image, dir_->file("junk.pgb").c_str(), PIXIO2_MODE_READ, 0),
              PIXIO2_E_FILE_FORMAT);
}

#else

TEST(PageBuffer, NeedsThePageBufferHeaders) {
    // A failure and not a skip, so that a build without the headers cannot pass unnoticed.
    FAIL() << "pagebufio's headers are not there: the PageBuffer reading is not tested";
}

#endif

} // namespace
