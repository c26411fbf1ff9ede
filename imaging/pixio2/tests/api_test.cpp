// The interface rules that do not depend on a codec: handles, the type table,
// finding a handler, the position model, the setters and getters, the name
// tables, the tag list and the two raw formats.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "support/test_support.h"

using namespace pixio2_test;

namespace {

// The reading tests that need a cache mode OR its flag onto kRead, as Positions does with
// PIXIO2_MODE_CACHE_BUDGET and PIXIO2_MODE_SPILL_FILE; bare kRead means forward-only reading.
constexpr uint32_t kRead = PIXIO2_MODE_READ;
constexpr uint32_t kWrite = PIXIO2_MODE_WRITE;

// Counts nothing, whatever its name: it forwards to malloc. It is paired with CountingFree so that
// PixIO2Create can be given two valid routines, and blocks from one must be released through the
// other.
void* CountingAlloc(uint32_t size) {
    return std::malloc(size);
}
// The second argument goes unused because std::free needs no size, but the signature has to keep
// it to match the callback type PixIO2Create takes.
void CountingFree(void* block, uint32_t) {
    std::free(block);
}

// Builds the 22-byte header in front of Lumetra pixel data: two single bytes, then five 32-bit
// fields, which puts width at offset 2, height at 6, kind at 10, numerator at 14 and denominator
// at 18. The arguments are not checked, so HeaderRules can use it for invalid headers too.
Bytes Lumetra(uint8_t version, uint8_t order, uint32_t width, uint32_t height, uint32_t kind,
              uint32_t numerator, uint32_t denominator) {
    Bytes header = {version, order};
    for (uint32_t v : {width, height, kind, numerator, denominator}) {
        for (int i = 0; i < 4; ++i) {
            // Order 1 stores the most significant byte first, with shifts 24, 16, 8, 0; any other
            // order value stores the least significant first. A width of 1024 becomes 00 00 04 00
            // with order 1 and 00 04 00 00 with order 0.
            const int shift = order == 1 ? 8 * (3 - i) : 8 * i;
            header.push_back(static_cast<uint8_t>(v >> shift));
        }
    }
    return header;
}

// A lone allocator or a lone free routine yields no handle, since blocks would then be obtained
// and released by routines that do not belong together. Destroying a null handle answers 0, so
// cleanup code needs no check of its own.
TEST(Handles, CreateNeedsBothRoutinesOrNeither) {
    EXPECT_EQ(PixIO2Create(CountingAlloc, nullptr), nullptr);
    EXPECT_EQ(PixIO2Create(nullptr, CountingFree), nullptr);
    PixIO2Image* image = PixIO2Create(CountingAlloc, CountingFree);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(PixIO2Destroy(image), 0);
    EXPECT_EQ(PixIO2Destroy(nullptr), 0);
}

// Two states are covered: first a null handle, then a created image that has not been opened.
// Getters answer with a neutral value, while calls that do work answer with the error for the
// missing state, which differs between reading, writing and plain access.
TEST(Handles, NullAndClosedImagesAnswerWithDefaults) {
    EXPECT_EQ(PixIO2GetPhotometric(nullptr), -1);
    EXPECT_EQ(PixIO2GetFileHandle(nullptr), -1);
    EXPECT_EQ(PixIO2GetFileNameW(nullptr), nullptr);
    EXPECT_EQ(PixIO2GetCompression(nullptr), 1u);
    EXPECT_EQ(PixIO2Read(nullptr, nullptr, 0, nullptr), PIXIO2_E_NOT_OPEN_FOR_READ);
    EXPECT_EQ(PixIO2Write(nullptr, "x", 1, nullptr), PIXIO2_E_NOT_OPEN_FOR_WRITE);
    EXPECT_EQ(PixIO2SetCacheMemory(nullptr, 1), PIXIO2_E_NOT_OPEN);
    EXPECT_STREQ(PixIO2GetTypeStringA(nullptr), "Unknown type");
    Image image;
    EXPECT_EQ(PixIO2IsOpen(image), 0);
    EXPECT_EQ(PixIO2GetCompressionStringA(image), nullptr);
    EXPECT_EQ(PixIO2GetResolution(image, nullptr, nullptr, nullptr), PIXIO2_E_NOT_OPEN);
    EXPECT_EQ(PixIO2Close(image), 0);
    // The budget is read first because its default is not fixed here. The setter then answers 0
    // yet has no effect on a closed image, unlike the null handle above, which gets
    // PIXIO2_E_NOT_OPEN.
    const uint64_t budget = PixIO2GetCacheMemory(image);
    EXPECT_GT(budget, 0u);
    EXPECT_EQ(PixIO2SetCacheMemory(image, 1234), 0);
    EXPECT_EQ(PixIO2GetCacheMemory(image), budget) << "a closed image keeps its budget";
}

// The guess uses the last extension, ignoring case. In "a.tif.bak" that is "bak", so the answer is
// 0, and a dot in front of a slash or backslash belongs to a folder, so "dir.d/name" has no
// extension.
TEST(TypeTable, GuessTypeByExtension) {
    struct Case {
        const char* name;
        int32_t type;
    };
    for (const Case& c : {Case{"a.jpeg", 8}, Case{"a.JPG", 8}, Case{"a.tif", 1}, Case{"b.TIFF", 1},
                          Case{"c.pgb", 5}, Case{"d.bin", 6}, Case{"e.mem", 7}, Case{"f.ras", 9},
                          Case{"a.tif.bak", 0}, Case{"dir.d\\name", 0}, Case{"dir.d/name", 0},
                          Case{"noext", 0}, Case{"x.abcdef", 0}})
        EXPECT_EQ(PixIO2GuessTypeA(c.name), c.type) << c.name;
    EXPECT_EQ(PixIO2GuessTypeW(L"picture.Tif"), 1);
    // Six is also the number of distinct non-zero codes in the table above: 1, 5, 6, 7, 8 and 9. A
    // new type needs both the table and this count updated.
    EXPECT_EQ(PixIO2CountTypes(), 6);
}

// One image goes through the whole series of failed opens, so the last call also proves that a
// failure leaves the handle closed and fit for another try. The calls depend on that: an open that
// wrongly succeeded would change what the following ones test.
TEST(Opening, RefusesBadArguments) {
    TempDir dir;
    WriteFile(dir.file("a.mem"), Bytes(64, 0));
    Image image;
    EXPECT_EQ(PixIO2OpenA(nullptr, dir.file("a.mem").c_str(), kRead, 0), PIXIO2_E_BAD_ARGUMENT);
    EXPECT_EQ(PixIO2OpenA(image, "", kRead, 0), PIXIO2_E_BAD_ARGUMENT);
    // 2 is not among the type codes that TypeTable lists, so it is refused as an argument before
    // the file's content matters.
    EXPECT_EQ(PixIO2OpenA(image, dir.file("a.mem").c_str(), kRead, 2), PIXIO2_E_BAD_ARGUMENT);
    EXPECT_EQ(PixIO2OpenA(image, dir.file("a.mem").c_str(), 3, 0), PIXIO2_E_BAD_ARGUMENT);
    EXPECT_EQ(PixIO2IsOpen(image), 0);
    // A folder counts as a failed open just like a missing file; neither is reported as a format
    // error.
    EXPECT_EQ(PixIO2OpenA(image, dir.path().c_str(), kRead, 0), PIXIO2_E_OPEN_FAILED);
    EXPECT_EQ(PixIO2OpenA(image, dir.file("missing.tif").c_str(), kRead, 0), PIXIO2_E_OPEN_FAILED);
    // With type 0 a reader can be found from the file, but a writer has no data to go by, and the
    // .tif extension is not taken as an answer. The caller must name the type when writing.
    EXPECT_EQ(PixIO2OpenA(image, dir.file("w.tif").c_str(), kWrite, 0), PIXIO2_E_UNKNOWN_TYPE);
    // Type 5 is a known code, the one guessed for .pgb, so the error differs from the one for an
    // unknown type: the type exists but cannot be written.
    EXPECT_EQ(PixIO2OpenA(image, dir.file("w.pgb").c_str(), kWrite, 5), PIXIO2_E_UNSUITABLE_TYPE);
    EXPECT_EQ(PixIO2OpenA(image, dir.file("a.mem").c_str(), kRead, 0), 0)
        << "reusable after failures";
}

// The raw bitmap type has no signature and would accept the garbage, so the extension decides
// whether falling back to it is allowed. Under .tif, .jpg or .bin, names that promise a format of
// their own, garbage is an error; under .mem, an unknown extension or none it opens as raw.
TEST(Opening, FindsTheHandlerAndNeverTakesADamagedFileForARawBitmap) {
    TempDir dir;
    const Bytes garbage(4096, 0x5C);
    // A 4 by 2 image of kind 1 needs 8 data bytes, which the resize appends after the 22-byte
    // header, giving a complete file of 30 bytes.
    Bytes lumetra = Lumetra(1, 0, 4, 2, 1, 72, 1);
    lumetra.resize(lumetra.size() + 8, 7);
    struct Case {
        std::string name;
        Bytes data;
        int32_t error; // 0: opens
        int32_t type;
    };
    const std::vector<Case> cases = {
        {"broken.tif", garbage, PIXIO2_E_FILE_FORMAT, 0},
        {"broken.TIFF", garbage, PIXIO2_E_FILE_FORMAT, 0},
        {"broken.jpg", garbage, PIXIO2_E_FILE_FORMAT, 0},
        {"broken.bin", garbage, PIXIO2_E_FILE_FORMAT, 0},
        {"data.xyz", garbage, 0, PIXIO2_TYPE_RAW_BITMAP},
        {"noextension", garbage, 0, PIXIO2_TYPE_RAW_BITMAP},
        {"page.mem", garbage, 0, PIXIO2_TYPE_RAW_BITMAP},
        {"proof.bin", lumetra, 0, PIXIO2_TYPE_LUMETRA_RAW},
        {"proof.dat", lumetra, 0, PIXIO2_TYPE_LUMETRA_RAW},
        // Formats that recognise their own data are still tried.
        {"proof.tif", lumetra, 0, PIXIO2_TYPE_LUMETRA_RAW},
    };
    for (const Case& c : cases) {
        WriteFile(dir.file(c.name), c.data);
        Image image;
        EXPECT_EQ(PixIO2OpenA(image, dir.file(c.name).c_str(), kRead, 0), c.error) << c.name;
        // A failed open must leave the type at 0 as well as the image closed, so both are checked
        // for the failing rows too.
        EXPECT_EQ(PixIO2GetType(image), c.type) << c.name;
        EXPECT_EQ(PixIO2IsOpen(image), c.error == 0 ? 1 : 0) << c.name;
    }
}

// Runs the same seeks in forward-only mode and in the two cache modes. Positions are bytes of the
// plane, clamped to the range 0 to 320; going back is what separates the modes.
TEST(Positions, SeeksClampAndRefuseGoingBackWithoutACacheMode) {
    TempDir dir;
    WriteFile(dir.file("p.mem"), Bytes(320, 0)); // 10 lines of 32 bytes
    for (uint32_t mode :
         {kRead, kRead | PIXIO2_MODE_CACHE_BUDGET, kRead | PIXIO2_MODE_SPILL_FILE}) {
        Image image;
        ASSERT_EQ(PixIO2OpenA(image, dir.file("p.mem").c_str(), mode, 0), 0);
        // Clamping -1 gives 0, where the reader already stands, so this is no backward move and
        // succeeds in forward-only mode too.
        EXPECT_EQ(PixIO2Seek(image, -1, PIXIO2_SEEK_SET), 0);
        EXPECT_EQ(PixIO2Tell(image), 0u);
        EXPECT_EQ(PixIO2Seek(image, 1000, PIXIO2_SEEK_CUR), 0);
        EXPECT_EQ(PixIO2Tell(image), 320u);
        EXPECT_EQ(PixIO2Seek(image, 0, 4), PIXIO2_E_BAD_ARGUMENT);
        const int32_t back = PixIO2Seek(image, -40, PIXIO2_SEEK_END);
        const int32_t backLine = PixIO2SeekLine(image, 2, PIXIO2_SEEK_SET);
        if (mode == kRead) {
            EXPECT_EQ(back, PIXIO2_E_SEEK_FAILED);
            EXPECT_EQ(backLine, PIXIO2_E_SEEK_FAILED);
            EXPECT_EQ(PixIO2Tell(image), 320u) << "a refused seek changes nothing";
        } else {
            EXPECT_EQ(back, 0);
            EXPECT_EQ(backLine, 0);
            EXPECT_EQ(PixIO2Tell(image), 64u);
        }
        // Plane seeks do not clamp as byte seeks do. The image has one plane, number 0, so plane 1
        // and the place after the last plane are both errors, whatever the mode.
        EXPECT_EQ(PixIO2SeekPlane(image, 1, PIXIO2_SEEK_SET), PIXIO2_E_SEEK_FAILED);
        EXPECT_EQ(PixIO2SeekPlane(image, 0, PIXIO2_SEEK_END), PIXIO2_E_SEEK_FAILED);
    }
}

// A raw bitmap has no header, so its height is worked out as the number of whole lines the file
// holds at the current width. Changing the width therefore changes the height, and a remainder too
// short for a line is left out.
TEST(RawBitmap, GeometryFollowsTheWidth) {
    TempDir dir;
    Bytes data(1000);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 7);
    // Neighbouring bytes of the pattern differ by 7 and it repeats only after 256 bytes, so a read
    // that is off by a few bytes cannot match by accident.
    WriteFile(dir.file("r.mem"), data);
    Image image;
    // The cache mode is needed for the seek back to byte 14 further down; a forward-only image
    // would refuse it once 48 bytes have been read.
    ASSERT_EQ(PixIO2OpenA(image, dir.file("r.mem").c_str(), kRead | PIXIO2_MODE_CACHE_BUDGET, 0),
              0);
    // The default width of 256 pixels at one bit each makes 32-byte lines: 1000 / 32 = 31.25, so
    // 31 lines.
    EXPECT_EQ(PixIO2GetWidthPixels(image), 256u);
    EXPECT_EQ(PixIO2GetHeightPixels(image), 31u);
    EXPECT_EQ(PixIO2GetPhotometric(image), 1);
    double x = 0, y = 0;
    EXPECT_EQ(PixIO2GetResolutionDPI(image, &x, &y), 0);
    EXPECT_EQ(x, 90.0);
    // 100 one-bit pixels take 12.5 bytes, rounded up to 13 per line, and 1000 / 13 = 76.9 leaves
    // 76 whole lines.
    EXPECT_EQ(PixIO2SetWidthPixels(image, 100), 0);
    EXPECT_EQ(PixIO2GetWidthPixels(image), 100u);
    EXPECT_EQ(PixIO2GetHeightPixels(image), 76u);
    EXPECT_EQ(PixIO2GetBytesPerLine(image), 13u);

    // Aligned lines: 13 file bytes and 3 zero bytes each.
    ASSERT_EQ(PixIO2Set32BitAligned(image, 1), 0);
    EXPECT_EQ(PixIO2GetBytesPerLine(image), 16u);
    Bytes lines(48);
    uint32_t got = 0;
    ASSERT_EQ(PixIO2Read(image, lines.data(), 48, &got), 0);
    ASSERT_EQ(got, 48u);
    // Output lines start 16 bytes apart but their data is packed 13 bytes apart in the file, hence
    // the two different factors. Checking bytes 13 and 15 covers both ends of the padding.
    for (int l = 0; l < 3; ++l) {
        EXPECT_TRUE(
            std::equal(lines.begin() + 16 * l, lines.begin() + 16 * l + 13, data.begin() + 13 * l));
        EXPECT_EQ(lines[16 * l + 13], 0);
        EXPECT_EQ(lines[16 * l + 15], 0);
    }
    // A read across a padded line boundary starting inside the padding.
    ASSERT_EQ(PixIO2Seek(image, 14, PIXIO2_SEEK_SET), 0);
    Bytes part(6);
    ASSERT_EQ(PixIO2Read(image, part.data(), 6, &got), 0);
    EXPECT_EQ(part, (Bytes{0, 0, data[13], data[14], data[15], data[16]}));
}

// A raw bitmap's reader keeps its place in the file when its width changes:
// the next line is the one at the byte it stood at.
TEST(RawBitmap, AWidthChangeKeepsTheReadersPlace) {
    TempDir dir;
    Bytes data(1000);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 7);
    WriteFile(dir.file("r.mem"), data);
    Image image;
    ASSERT_EQ(PixIO2OpenA(image, dir.file("r.mem").c_str(), kRead, 0), 0);
    ASSERT_EQ(PixIO2GetBytesPerLine(image), 32u);
    Bytes line(32);
    ASSERT_EQ(PixIO2ReadLine(image, line.data()), 0);
    ASSERT_EQ(PixIO2ReadLine(image, line.data()), 0);
    ASSERT_EQ(PixIO2SetWidthPixels(image, 128), 0);
    ASSERT_EQ(PixIO2GetBytesPerLine(image), 16u);
    ASSERT_EQ(PixIO2ReadLine(image, line.data()), 0);
    // Lines are now 16 bytes long, so the comparison stops there. The pattern is 192 at byte 64
    // and 224 at byte 32, which tells the two possible starting places apart.
    EXPECT_TRUE(std::equal(line.begin(), line.begin() + 16, data.begin() + 64));
}

// A line written before any format is set is refused, as a write is.
TEST(RawBitmap, ALineWrittenBeforeAnyFormatIsRefused) {
    TempDir dir;
    Image image;
    // No width, height, bits or samples follow the open, so the writer has no line length from
    // which to know how much of the buffer to take.
    ASSERT_EQ(PixIO2OpenA(image, dir.file("w.mem").c_str(), kWrite, PIXIO2_TYPE_RAW_BITMAP), 0);
    Bytes line(32, 0x5A);
    EXPECT_EQ(PixIO2WriteLine(image, line.data()), PIXIO2_E_FILE_FORMAT);
}

// How the caller cuts the data must not show in the file. The sizes stand for one line per call,
// pieces that straddle lines (the fourth piece of 10 covers bytes 30 to 39), single bytes, and the
// whole image of 160 bytes at once.
TEST(RawBitmap, WritingInPiecesMakesTheSameFile) {
    TempDir dir;
    Bytes content(32 * 5);
    // XOR with a constant keeps the 160 values distinct, so a byte lost, repeated or moved changes
    // the comparison.
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<uint8_t>(i ^ 0x3C);
    for (uint32_t piece : {32u, 10u, 1u, 160u}) {
        const std::string name = dir.file("w" + std::to_string(piece) + ".mem");
        Image image;
        ASSERT_EQ(PixIO2OpenA(image, name.c_str(), kWrite, PIXIO2_TYPE_RAW_BITMAP), 0);
        ASSERT_EQ(PixIO2SetWidthPixels(image, 256), 0);
        ASSERT_EQ(PixIO2SetHeightPixels(image, 5), 0);
        ASSERT_EQ(PixIO2SetBitsPerSample(image, 1), 0);
        ASSERT_EQ(PixIO2SetSamplesPerPixel(image, 1), 0);
        for (uint32_t at = 0; at < content.size(); at += piece) {
            uint32_t written = 0;
            const uint32_t n =
                std::min<uint32_t>(piece, static_cast<uint32_t>(content.size()) - at);
            ASSERT_EQ(PixIO2Write(image, content.data() + at, n, &written), 0);
            EXPECT_EQ(written, n);
        }
        // The format is frozen once data has been written, because the lines already in the file
        // were laid out with the old width.
        EXPECT_EQ(PixIO2SetWidthPixels(image, 64), PIXIO2_E_ALREADY_WRITING);
        EXPECT_EQ(PixIO2Close(image), 0);
        // The file equals the content exactly, which also shows that a raw bitmap gets no header.
        // The image has to be closed before the file is read.
        EXPECT_EQ(ReadFile(name), content) << piece;
    }
}

// The value is read straight after the open, before any setter runs, so it is what the writer
// itself puts there.
TEST(RawFormats, OnlyTheLumetraWriterSetsAFillOrder) {
    TempDir dir;
    const struct {
        const char* name;
        uint32_t type;
        uint32_t fillOrder;
    } cases[] = {
        {"plain.mem", PIXIO2_TYPE_RAW_BITMAP, 0},
        {"proof.bin", PIXIO2_TYPE_LUMETRA_RAW, 1},
    };
    for (const auto& c : cases) {
        Image image;
        ASSERT_EQ(PixIO2OpenA(image, dir.file(c.name).c_str(), kWrite, c.type), 0) << c.name;
        EXPECT_EQ(PixIO2GetFillOrder(image), c.fillOrder) << c.name;
    }
}

// A raw image opened for writing has no format until the caller sets one:
// a write without bits per sample is refused.
TEST(RawFormats, WritersTakeTheirFormatFromTheCaller) {
    // The two loops differ in one respect: the second also sets bits and samples per pixel. Width,
    // height and resolution are set in both, so the refusal in the first loop can be put down to
    // the missing sample format.
    TempDir dir;
    const struct {
        const char* name;
        uint32_t type;
        uint32_t bits;
    } cases[] = {
        {"plain.mem", PIXIO2_TYPE_RAW_BITMAP, 1},
        {"proof.bin", PIXIO2_TYPE_LUMETRA_RAW, 8},
    };
    for (const auto& c : cases) {
        Image image;
        ASSERT_EQ(PixIO2OpenA(image, dir.file(c.name).c_str(), kWrite, c.type), 0) << c.name;
        EXPECT_EQ(PixIO2GetBitsPerSample(image), 0u) << c.name;
        EXPECT_EQ(PixIO2GetSamplesPerPixel(image), 0u) << c.name;
        ASSERT_EQ(PixIO2SetWidthPixels(image, 8), 0);
        ASSERT_EQ(PixIO2SetHeightPixels(image, 1), 0);
        ASSERT_EQ(PixIO2SetResolutionDPI(image, 72, 72), 0);
        EXPECT_EQ(PixIO2Write(image, "abcdefgh", 8, nullptr), PIXIO2_E_FILE_FORMAT) << c.name;
    }
    for (const auto& c : cases) {
        Image image;
        ASSERT_EQ(PixIO2OpenA(image, dir.file(c.name).c_str(), kWrite, c.type), 0) << c.name;
        ASSERT_EQ(PixIO2SetWidthPixels(image, 8), 0);
        ASSERT_EQ(PixIO2SetHeightPixels(image, 1), 0);
        ASSERT_EQ(PixIO2SetBitsPerSample(image, c.bits), 0);
        ASSERT_EQ(PixIO2SetSamplesPerPixel(image, 1), 0);
        ASSERT_EQ(PixIO2SetResolutionDPI(image, 72, 72), 0);
        // c.bits doubles as the byte count. A line of 8 pixels with one sample takes 8 * bits / 8
        // bytes, so it is 1 byte for the bitmap and 8 for the Lumetra image, in each case the
        // whole one-line picture.
        EXPECT_EQ(PixIO2Write(image, "abcdefgh", c.bits, nullptr), 0) << c.name;
        EXPECT_EQ(PixIO2Close(image), 0) << c.name;
    }
}

// Each refused full header departs from a valid one in a single field: version 2, order 2, width
// 0, width 1000001, kind 2 and denominator 0, in that order. A header cut short is a different
// error, a failed read instead of a bad format.
TEST(LumetraRaw, HeaderRules) {
    TempDir dir;
    struct Case {
        Bytes header;
        int32_t error;
        uint32_t width;
    };
    const std::vector<Case> cases = {
        {Lumetra(1, 1, 1024, 2, 1, 300, 1), 0, 1024},
        {Lumetra(1, 0, 3, 2, 3, 300, 1), 0, 3},
        {Lumetra(2, 0, 3, 2, 1, 300, 1), PIXIO2_E_FILE_FORMAT, 0},
        {Lumetra(1, 2, 3, 2, 1, 300, 1), PIXIO2_E_FILE_FORMAT, 0},
        {Lumetra(1, 0, 0, 2, 1, 300, 1), PIXIO2_E_FILE_FORMAT, 0},
        {Lumetra(1, 0, 1000001, 2, 1, 300, 1), PIXIO2_E_FILE_FORMAT, 0},
        {Lumetra(1, 0, 3, 2, 2, 300, 1), PIXIO2_E_FILE_FORMAT, 0},
        {Lumetra(1, 0, 3, 2, 1, 300, 0), PIXIO2_E_FILE_FORMAT, 0},
        {Bytes{1, 0, 3}, PIXIO2_E_READ_FAILED, 0},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string name = dir.file("h" + std::to_string(i) + ".bin");
        Bytes file = cases[i].header;
        // 4096 filler bytes are more than the largest accepted image needs, 1024 * 2 = 2048, so
        // the valid rows cannot fail for lack of pixel data.
        file.resize(file.size() + 4096, 9);
        // The three-byte header has to stay three bytes. With the filler added it would be long
        // enough to parse, and the row would no longer test a short read.
        if (cases[i].header.size() < 22) file = cases[i].header;
        WriteFile(name, file);
        Image image;
        EXPECT_EQ(PixIO2OpenA(image, name.c_str(), kRead, PIXIO2_TYPE_LUMETRA_RAW), cases[i].error)
            << i;
        // After a refused header the width must read 0, so no value from the rejected data remains
        // visible.
        EXPECT_EQ(PixIO2GetWidthPixels(image), cases[i].width) << i;
    }
}

// Writes a file, checks its header bytes directly, then reads it back through the library. The
// resolution is kept as a fraction, which lets 2540 / 3 dpi (about 846.67) be stored as 2540 over
// 3 instead of being rounded. The photometric value is not set by the writer but follows from the
// sample count on reading: 1 for one sample, 2 for three, 5 for four.
TEST(LumetraRaw, WritesAndReadsBack) {
    TempDir dir;
    struct Case {
        double dpi;
        uint32_t numerator, denominator;
        uint32_t samples;
        int32_t photometric;
    };
    for (const Case& c :
         {Case{72.0, 72, 1, 3, 2}, Case{2540.0 / 3, 2540, 3, 1, 1}, Case{150.0, 150, 1, 4, 5}}) {
        const std::string name = dir.file("out.bin");
        const uint32_t width = 5, height = 3;
        Bytes pixels(width * height * c.samples);
        for (std::size_t i = 0; i < pixels.size(); ++i)
            pixels[i] = static_cast<uint8_t>(i * 13);
        {
            Image image;
            ASSERT_EQ(PixIO2OpenA(image, name.c_str(), kWrite, PIXIO2_TYPE_LUMETRA_RAW), 0);
            ASSERT_EQ(PixIO2SetWidthPixels(image, width), 0);
            ASSERT_EQ(PixIO2SetHeightPixels(image, height), 0);
            ASSERT_EQ(PixIO2SetBitsPerSample(image, 8), 0);
            ASSERT_EQ(PixIO2SetSamplesPerPixel(image, c.samples), 0);
            ASSERT_EQ(PixIO2SetResolutionDPI(image, c.dpi, c.dpi), 0);
            ASSERT_EQ(
                PixIO2Write(image, pixels.data(), static_cast<uint32_t>(pixels.size()), nullptr),
                0);
            ASSERT_EQ(PixIO2Close(image), 0);
        }
        const Bytes file = ReadFile(name);
        // 22 header bytes and one byte per sample: 22 + 5 * 3 * 3 = 67 for the three-sample case.
        // Lines are therefore not padded in the file.
        ASSERT_EQ(file.size(), 22 + pixels.size());
        uint32_t numerator = 0, denominator = 0;
        // Offsets 14 and 18 come from the layout that Lumetra() builds: two bytes, then width,
        // height and kind. memcpy takes the fields in the byte order of the machine running the
        // test.
        std::memcpy(&numerator, file.data() + 14, 4);
        std::memcpy(&denominator, file.data() + 18, 4);
        EXPECT_EQ(numerator, c.numerator);
        EXPECT_EQ(denominator, c.denominator);
        Image image;
        ASSERT_EQ(PixIO2OpenA(image, name.c_str(), kRead, 0), 0);
        EXPECT_EQ(PixIO2GetType(image), PIXIO2_TYPE_LUMETRA_RAW);
        EXPECT_EQ(PixIO2GetPhotometric(image), c.photometric);
        Bytes back(pixels.size());
        uint32_t got = 0;
        // Ten bytes more than the plane holds are requested. Running into the end is not an error:
        // the call answers 0 and the count tells how much arrived.
        ASSERT_EQ(PixIO2Read(image, back.data(), static_cast<uint32_t>(back.size()) + 10, &got), 0);
        EXPECT_EQ(got, pixels.size()) << "reads stop at the end of the plane";
        EXPECT_EQ(back, pixels);
    }
}

TEST(LumetraRaw, RefusesWhatItsReaderCouldNotRead) {
    TempDir dir;
    Image image;
    ASSERT_EQ(PixIO2OpenA(image, dir.file("x.bin").c_str(), kWrite, PIXIO2_TYPE_LUMETRA_RAW), 0);
    ASSERT_EQ(PixIO2SetWidthPixels(image, 4), 0);
    ASSERT_EQ(PixIO2SetHeightPixels(image, 4), 0);
    ASSERT_EQ(PixIO2SetSamplesPerPixel(image, 2), 0);
    // The setters up to here answer 0. The combination is judged when the first data is written,
    // so callers must check the result of the write as well.
    ASSERT_EQ(PixIO2SetResolutionDPI(image, 72, 72), 0);
    EXPECT_EQ(PixIO2Write(image, "abcdefgh", 8, nullptr), PIXIO2_E_FILE_FORMAT);
}

// Lengths are turned into whole pixels with the resolution in force at that moment, so a
// resolution has to be set before a width or height in inches or centimetres. Only the pixel count
// matters afterwards: the length getters work back from it.
TEST(Setters, UnitsAndRefusals) {
    TempDir dir;
    Image image;
    ASSERT_EQ(PixIO2OpenA(image, dir.file("s.tif").c_str(), kWrite, PIXIO2_TYPE_TIFF), 0);
    ASSERT_EQ(PixIO2SetResolutionDPI(image, 300, 300), 0);
    ASSERT_EQ(PixIO2SetWidth(image, PIXIO2_UNIT_INCH, 2.0), 0);
    EXPECT_EQ(PixIO2GetWidthPixels(image), 600u);
    // The second resolution is given per centimetre while the width stays in inches. 2 * 2.54 *
    // 118.11 is 599.9988, so the expected 600 requires rounding to the nearest pixel; cutting off
    // the fraction would give 599.
    ASSERT_EQ(PixIO2SetResolution(image, PIXIO2_UNIT_CM, 118.11, 100.0), 0);
    ASSERT_EQ(PixIO2SetWidth(image, PIXIO2_UNIT_INCH, 2.0), 0);
    EXPECT_EQ(PixIO2GetWidthPixels(image), 600u);
    ASSERT_EQ(PixIO2SetHeight(image, PIXIO2_UNIT_CM, 1.0), 0);
    EXPECT_EQ(PixIO2GetHeightPixels(image), 100u);
    EXPECT_NEAR(PixIO2GetHeight(image, PIXIO2_UNIT_CM), 1.0, 1e-9);
    // Derived from the stored 600 pixels, the width is about 2.000004 inches, not the 2.0 that was
    // passed in. The tolerance of 1e-9 is tight enough to tell the two apart.
    EXPECT_NEAR(PixIO2GetWidth(image, PIXIO2_UNIT_INCH), 600 / 118.11 / 2.54, 1e-9);

    EXPECT_EQ(PixIO2SetWidth(image, PIXIO2_UNIT_NONE, 2.0), PIXIO2_E_BAD_ARGUMENT);
    EXPECT_EQ(PixIO2SetWidth(image, PIXIO2_UNIT_INCH, -1.0), PIXIO2_E_BAD_ARGUMENT);
    EXPECT_EQ(PixIO2SetWidth(image, PIXIO2_UNIT_INCH, NAN), PIXIO2_E_BAD_ARGUMENT);
    // A finite positive length is still refused when its pixel count is out of range: 1e12 inches
    // at about 300 pixels each is roughly 3e14, far beyond 32 bits.
    EXPECT_EQ(PixIO2SetWidth(image, PIXIO2_UNIT_INCH, 1e12), PIXIO2_E_BAD_ARGUMENT);
    EXPECT_EQ(PixIO2SetWidthPixels(image, 0), PIXIO2_E_BAD_ARGUMENT);
    EXPECT_EQ(PixIO2GetWidthPixels(image), 600u) << "a refused setter leaves the field";
    EXPECT_EQ(PixIO2SetBitsPerSample(image, 4), PIXIO2_E_BAD_ARGUMENT);
    EXPECT_EQ(PixIO2SetSamplesPerPixel(image, 0), PIXIO2_E_BAD_ARGUMENT);
    EXPECT_EQ(PixIO2SetResolution(image, PIXIO2_UNIT_NONE, 1, 1), PIXIO2_E_BAD_ARGUMENT);
    EXPECT_EQ(PixIO2SetResolution(image, PIXIO2_UNIT_INCH, INFINITY, 1), PIXIO2_E_BAD_ARGUMENT);
    // Accepted by the setter although the name table has no text for it. The refused 8 on the next
    // line leaves this 6 in place, and that is why the compression string further down reads
    // "Unknown".
    EXPECT_EQ(PixIO2SetCompression(image, 6), 0);
    EXPECT_EQ(PixIO2SetCompression(image, 8), PIXIO2_E_UNSUPPORTED_COMPRESSION);
    EXPECT_EQ(PixIO2SetPhotometric(image, 7), PIXIO2_E_BAD_ARGUMENT);
    // The value 5 would be valid for a JPEG; it is the type of the image that makes the call fail.
    EXPECT_EQ(PixIO2SetJPEGQuality(image, 5), PIXIO2_E_UNSUITABLE_TYPE);
    EXPECT_STREQ(PixIO2GetCompressionStringA(image), "Unknown");
    EXPECT_STREQ(PixIO2GetTypeStringA(image), "TIFF");
    ASSERT_EQ(PixIO2SetCompression(image, 5), 0);
    EXPECT_STREQ(PixIO2GetCompressionStringA(image), "Lempel-Ziv & Welch");
    EXPECT_EQ(std::wstring(PixIO2GetCompressionStringW(image)), L"Lempel-Ziv & Welch");
    ASSERT_EQ(PixIO2SetPhotometric(image, 8), 0);
    EXPECT_STREQ(PixIO2GetPhotometricStringA(image), "1976 CIE L*a*b*");
    // Line alignment shapes what a reader hands out, so an image open for writing refuses it, with
    // the error for the mode and not for the argument.
    EXPECT_EQ(PixIO2Set32BitAligned(image, 1), PIXIO2_E_NOT_OPEN_FOR_READ);
}

// The sample count is a SHORT in a TIFF only: the other writers take a
// count past 65535 as they take any other.
TEST(Setters, SampleCountsPast65535AreRefusedForTiffOnly) {
    TempDir dir;
    const struct {
        const char* file;
        int32_t type;
        int32_t code;
    } cases[] = {
        {"s.tif", PIXIO2_TYPE_TIFF, PIXIO2_E_BAD_ARGUMENT},
        {"s.jpg", PIXIO2_TYPE_JPEG, 0},
        {"s.bin", PIXIO2_TYPE_LUMETRA_RAW, 0},
        {"s.mem", PIXIO2_TYPE_RAW_BITMAP, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        Image image;
        ASSERT_EQ(PixIO2OpenA(image, dir.file(c.file).c_str(), kWrite, c.type), 0);
        // A valid count goes in first so that a refusal can be seen: for the TIFF the getter must
        // still answer 3, whereas the other types now hold 65536.
        ASSERT_EQ(PixIO2SetSamplesPerPixel(image, 3), 0);
        EXPECT_EQ(PixIO2SetSamplesPerPixel(image, 65536), c.code);
        EXPECT_EQ(PixIO2GetSamplesPerPixel(image), c.code == 0 ? 65536u : 3u);
        // 65535 is the largest value a 16-bit SHORT can hold, so the limit itself is accepted for
        // the TIFF too.
        EXPECT_EQ(PixIO2SetSamplesPerPixel(image, 65535), 0);
        EXPECT_EQ(PixIO2GetSamplesPerPixel(image), 65535u);
    }
}

TEST(Setters, JpegQuality) {
    TempDir dir;
    Image image;
    ASSERT_EQ(PixIO2OpenA(image, dir.file("q.jpg").c_str(), kWrite, PIXIO2_TYPE_JPEG), 0);
    // Quality has a value of its own from the moment of opening. It is read here before the
    // setters run, since the later calls replace it.
    EXPECT_EQ(PixIO2GetJPEGQuality(image), 1);
    // Nothing else is set at open: the format is the caller's to give.
    EXPECT_EQ(PixIO2GetCompression(image), 1u);
    EXPECT_EQ(PixIO2GetBitsPerSample(image), 0u);
    EXPECT_EQ(PixIO2GetSamplesPerPixel(image), 0u);
    // 0 and 11 lie just outside the accepted scale. Both refusals come before the valid 7, which
    // must then be the value the getter returns.
    EXPECT_EQ(PixIO2SetJPEGQuality(image, 11), PIXIO2_E_BAD_ARGUMENT);
    EXPECT_EQ(PixIO2SetJPEGQuality(image, 0), PIXIO2_E_BAD_ARGUMENT);
    EXPECT_EQ(PixIO2SetJPEGQuality(image, 7), 0);
    EXPECT_EQ(PixIO2GetJPEGQuality(image), 7);
    // Which photometric values are allowed depends on the type: a JPEG refuses 5, the value a
    // four-sample Lumetra image reports when read.
    EXPECT_EQ(PixIO2SetPhotometric(image, 5), PIXIO2_E_BAD_ARGUMENT);
}

// The list is ordered by tag number, not by the order of the calls, so an index is valid only
// until the next insertion or deletion. Setting a tag that is already present replaces its value
// in place.
TEST(TiffTags, ListOperations) {
    TempDir dir;
    Image image;
    ASSERT_EQ(PixIO2OpenA(image, dir.file("t.tif").c_str(), kWrite, PIXIO2_TYPE_TIFF), 0);
    EXPECT_EQ(PixIO2GetTIFFTagCount(image), 0);
    const char software[] = "plate";
    // sizeof counts the terminating zero, so the ASCII value is 6 bytes long. The later size
    // checks and the string comparison rely on that zero being stored.
    ASSERT_EQ(PixIO2SetTIFFTag(image, 305, 2, sizeof software, software), 0);
    const uint16_t one = 1;
    // 274 is added after 305 but takes index 0 and pushes 305 to index 1.
    ASSERT_EQ(PixIO2SetTIFFTag(image, 274, 3, 1, &one), 0);
    EXPECT_EQ(PixIO2IndexOfTIFFTag(image, 274), 0);
    EXPECT_EQ(PixIO2IndexOfTIFFTag(image, 305), 1);
    EXPECT_EQ(PixIO2IndexOfTIFFTag(image, 300), -1);

    uint16_t tag = 0, type = 0;
    uint32_t count = 0, size = 0;
    // Without a buffer the call only reports, and size receives the number of bytes needed. The
    // usual sequence is to ask first, then call again with a buffer of that size.
    EXPECT_EQ(PixIO2GetTIFFTag(image, 1, &tag, &type, &count, nullptr, &size), 0);
    EXPECT_EQ(tag, 305);
    EXPECT_EQ(size, sizeof software);
    char buffer[16] = {};
    // One byte too few, 5 instead of 6, must give an error and not a shortened value.
    size = sizeof software - 1;
    EXPECT_EQ(PixIO2GetTIFFTag(image, 1, nullptr, nullptr, nullptr, buffer, &size),
              PIXIO2_E_BUFFER_OVERFLOW);
    // size is both input and output: it goes in as the room available and comes back as the size
    // of the value, so it is set afresh before each call that passes a buffer.
    size = sizeof buffer;
    EXPECT_EQ(PixIO2GetTIFFTag(image, 1, nullptr, nullptr, nullptr, buffer, &size), 0);
    EXPECT_STREQ(buffer, "plate");
    EXPECT_EQ(PixIO2GetTIFFTag(image, 2, nullptr, nullptr, nullptr, nullptr, nullptr),
              PIXIO2_E_INDEX_OUT_OF_BOUNDS);

    const uint16_t three[3] = {7, 8, 9};
    // Replaces the single SHORT under 274 with three of them: count 3 at 2 bytes each gives the
    // size 6 checked below, and the tag stays at index 0.
    ASSERT_EQ(PixIO2SetTIFFTag(image, 274, 3, 3, three), 0);
    EXPECT_EQ(PixIO2GetTIFFTag(image, 0, nullptr, nullptr, &count, nullptr, &size), 0);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(size, 6u);
    EXPECT_EQ(PixIO2SetTIFFTag(image, 400, 12, 1, three), PIXIO2_E_BAD_ARGUMENT);
    EXPECT_EQ(PixIO2DeleteTIFFTag(image, 5), PIXIO2_E_INDEX_OUT_OF_BOUNDS);
    EXPECT_EQ(PixIO2DeleteTIFFTag(image, 0), 0);
    // Starting from two tags, one deletion leaves one. The count also confirms that replacing 274
    // added no second entry and that the refused tag 400 was not stored.
    EXPECT_EQ(PixIO2GetTIFFTagCount(image), 1);

    Image raw;
    WriteFile(dir.file("r.mem"), Bytes(64));
    ASSERT_EQ(PixIO2OpenA(raw, dir.file("r.mem").c_str(), kRead, 0), 0);
    // For a type without tags the count is 0, as for an empty list, but setting and searching
    // answer with an error. A negative result from the index search can thus be an ordinary -1,
    // while a positive one may be an error code, so callers should test the type first.
    EXPECT_EQ(PixIO2GetTIFFTagCount(raw), 0);
    // This image is open for reading, yet the answer concerns its type, so for setting a tag the
    // type is looked at before the mode. Deleting goes the other way round.
    EXPECT_EQ(PixIO2SetTIFFTag(raw, 305, 2, 1, ""), PIXIO2_E_UNSUITABLE_TYPE);
    EXPECT_EQ(PixIO2IndexOfTIFFTag(raw, 305), PIXIO2_E_UNSUITABLE_TYPE);
    EXPECT_EQ(PixIO2GetTIFFHeader(raw), nullptr);
}

// Value bytes that are not there are refused, not copied from a null
// pointer; nothing is stored.
TEST(TiffTags, ACountWithoutValueBytesIsRefused) {
    TempDir dir;
    Image image;
    ASSERT_EQ(PixIO2OpenA(image, dir.file("t.tif").c_str(), kWrite, PIXIO2_TYPE_TIFF), 0);
    // Six bytes are announced and none supplied. The count of 0 on the next line shows that the
    // refusal happens before an entry is made.
    EXPECT_EQ(PixIO2SetTIFFTag(image, 305, 2, 6, nullptr), PIXIO2_E_BAD_ARGUMENT);
    EXPECT_EQ(PixIO2GetTIFFTagCount(image), 0);
    EXPECT_EQ(PixIO2SetTIFFTag(image, 305, 2, 0, nullptr), 0) << "no bytes to copy";
    EXPECT_EQ(PixIO2GetTIFFTagCount(image), 1);
    // Values of a type that has no size are refused; the tag alone is kept.
    EXPECT_EQ(PixIO2SetTIFFTag(image, 400, 12, 1, "x"), PIXIO2_E_BAD_ARGUMENT);
    // The same type was refused a line earlier with a count of 1. With a count of 0 there is no
    // value size to work out, so the entry is accepted.
    EXPECT_EQ(PixIO2SetTIFFTag(image, 400, 12, 0, nullptr), 0);
    EXPECT_EQ(PixIO2GetTIFFTagCount(image), 2);
}

// Deleting a tag needs an image open for writing: one that is not open (a
// null handle, an image never opened, one closed again) answers 2074 like
// a TIFF open for reading, before its type is looked at; only an image open
// for writing of another type answers 2069.
TEST(TiffTags, DeleteAnswersNotOpenForWritingBeforeTheType) {
    TempDir dir;
    const std::string tiff = dir.file("t.tif");
    {
        // Writes a real one-line TIFF, 8 pixels of one byte each, because the reader cases below
        // need a file that opens. It must be closed before it is opened for reading.
        Image writer;
        ASSERT_EQ(PixIO2OpenA(writer, tiff.c_str(), kWrite, PIXIO2_TYPE_TIFF), 0);
        ASSERT_EQ(PixIO2SetWidthPixels(writer, 8), 0);
        ASSERT_EQ(PixIO2SetHeightPixels(writer, 1), 0);
        ASSERT_EQ(PixIO2SetBitsPerSample(writer, 8), 0);
        ASSERT_EQ(PixIO2SetSamplesPerPixel(writer, 1), 0);
        ASSERT_EQ(PixIO2SetPhotometric(writer, 1), 0);
        const Bytes line(8, 0x40);
        ASSERT_EQ(PixIO2WriteLine(writer, line.data()), 0);
        ASSERT_EQ(PixIO2Close(writer), 0);
    }
    Image neverOpened, closed, reader, jpeg;
    ASSERT_EQ(PixIO2OpenA(closed, tiff.c_str(), kRead, 0), 0);
    ASSERT_EQ(PixIO2Close(closed), 0);
    ASSERT_EQ(PixIO2OpenA(reader, tiff.c_str(), kRead, 0), 0);
    // Makes sure that index 0 exists in the reader. Otherwise the refusal of the deletion could be
    // confused with an index out of bounds.
    ASSERT_GT(PixIO2GetTIFFTagCount(reader), 0);
    ASSERT_EQ(PixIO2OpenA(jpeg, dir.file("j.jpg").c_str(), kWrite, PIXIO2_TYPE_JPEG), 0);
    const struct {
        const char* name;
        // The table borrows these handles and releases nothing; the Image objects declared above
        // own them and outlive the loop.
        PixIO2Image* image;
        PixIO2Error code;
    } cases[] = {
        {"null_handle", nullptr, PIXIO2_E_NOT_OPEN_FOR_WRITE},
        {"never_opened", neverOpened, PIXIO2_E_NOT_OPEN_FOR_WRITE},
        {"closed_again", closed, PIXIO2_E_NOT_OPEN_FOR_WRITE},
        {"tiff_open_for_reading", reader, PIXIO2_E_NOT_OPEN_FOR_WRITE},
        {"jpeg_open_for_writing", jpeg, PIXIO2_E_UNSUITABLE_TYPE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PixIO2DeleteTIFFTag(c.image, 0), c.code);
    }
    EXPECT_GT(PixIO2GetTIFFTagCount(reader), 0) << "the read image's tags are kept";
}

TEST(Names, NarrowAndWideFileNames) {
    TempDir dir;
    const std::string name = dir.file("b\xC3\xA4nd.mem"); // non-ASCII in UTF-8
    WriteFile(name, Bytes(64));
    Image image;
    ASSERT_EQ(PixIO2OpenA(image, name.c_str(), kRead, 0), 0);
    EXPECT_EQ(std::string(PixIO2GetFileNameA(image)), name);
    // On character pointers EXPECT_EQ compares addresses, not text, so the two calls must return
    // the very same string.
    EXPECT_EQ(PixIO2GetFileNameA(image), PixIO2GetFileName(image));
    const std::wstring wide = PixIO2GetFileNameW(image);
    // Looks just for the file's own name, since the folder in front of it differs from run to run.
    // The two UTF-8 bytes C3 A4 must have become the one character U+00E4.
    EXPECT_NE(wide.find(L"b\u00E4nd.mem"), std::wstring::npos);
}

// A narrow name longer than 260 characters is taken whole: the file opened,
// and the type guessed, are those of the name given, not of its first 260
// characters.
TEST(Names, NarrowNamesPast260CharactersAreTakenWhole) {
    TempDir dir;
    // The length is spread over a folder of 200 characters and a file name of 84, as common file
    // systems limit a single name to 255 bytes.
    const std::string folder = dir.file(std::string(200, 'd'));
    ASSERT_EQ(RunProgram({"mkdir", "-p", folder}), 0);
    const std::string name = folder + "/" + std::string(80, 'n') + ".mem";
    ASSERT_GT(name.size(), 261u);
    WriteFile(name, Bytes(64));
    Image image;
    ASSERT_EQ(PixIO2OpenA(image, name.c_str(), kRead, 0), 0);
    EXPECT_EQ(std::string(PixIO2GetFileNameA(image)), name);
    // Cut at 260 characters the name would lose at least its last 26, the .mem among them, and no
    // type could be guessed from it.
    EXPECT_EQ(PixIO2GuessTypeA(name.c_str()), PIXIO2_TYPE_RAW_BITMAP);
}

// Names with no exact conversion (narrow names that are not UTF-8, wide
// names with no UTF-8 form) open nothing: 2035, the image stays closed, and
// no file of another name is read or created in the folder.
TEST(Names, NamesThatDoNotConvertExactlyOpenNothing) {
    TempDir dir;
    // A file under the name a replacement character would give: the open
    // must not take it for the name asked for.
    WriteFile(dir.file("\xEF\xBF\xBD.mem"), Bytes(64));
    // The literal for the overlong case is split in two because a hex escape takes in as many hex
    // digits as follow, and the b of "b.tif" would be read as part of \x80.
    const std::string narrow[] = {
        dir.file("\xFF.tif"), // not UTF-8 at all
        dir.file("\xFF.mem"), // would read the file above
        dir.file("a\xC0\x80"
                 "b.tif"),                // overlong NUL: would name "a"
        dir.file("\xED\xA0\x80.tif"),     // an encoded surrogate
        dir.file("\xF4\x90\x80\x80.tif"), // beyond U+10FFFF
        dir.file("cut\xC3.tif"),          // a sequence cut short
    };
    const auto listing = [&] {
        std::string out;
        RunProgram({"ls", "-A", dir.path()}, &out);
        return out;
    };
    // Taken after the file with the replacement character has been written, so that file appears
    // in both listings and any difference comes from the opens below.
    const std::string before = listing();
    for (const std::string& name : narrow) {
        Image image;
        // Both modes matter: reading could pick up an existing file of another name, and writing
        // could create one.
        for (uint32_t mode : {kRead, kWrite}) {
            EXPECT_EQ(PixIO2OpenA(image, name.c_str(), mode, PIXIO2_TYPE_TIFF),
                      PIXIO2_E_NAME_NOT_ASCII)
                << name << " mode " << mode;
            // In write mode type 0 is an error in itself, as Opening shows, but the name is judged
            // first and its error is the one returned.
            EXPECT_EQ(PixIO2OpenA(image, name.c_str(), mode, 0), PIXIO2_E_NAME_NOT_ASCII) << name;
            // The raw bitmap type is the strictest probe, since it accepts arbitrary data: if the
            // name were converted loosely, the open could succeed.
            EXPECT_EQ(PixIO2OpenExA(image, name.c_str(), mode, PIXIO2_TYPE_RAW_BITMAP, nullptr),
                      PIXIO2_E_NAME_NOT_ASCII)
                << name;
            EXPECT_EQ(PixIO2IsOpen(image), 0);
            EXPECT_EQ(PixIO2GetFileNameW(image), nullptr);
        }
    }
    // A lone high surrogate and a lone low one. Neither is a character by itself, so no UTF-8 form
    // exists for the name.
    for (const wchar_t* leaf : {L"/\xD800.tif", L"/\xDC00.mem"}) {
        std::string folder = dir.path();
        // Widens byte by byte, which is correct for ASCII alone; a path with multi-byte characters
        // would come out wrong.
        std::wstring name(folder.begin(), folder.end()); // the temp path is ASCII
        name += leaf;
        Image image;
        EXPECT_EQ(PixIO2OpenW(image, name.c_str(), kWrite, PIXIO2_TYPE_TIFF),
                  PIXIO2_E_NAME_NOT_ASCII);
        EXPECT_EQ(PixIO2OpenW(image, name.c_str(), kRead, 0), PIXIO2_E_NAME_NOT_ASCII);
        EXPECT_EQ(PixIO2IsOpen(image), 0);
    }
    EXPECT_EQ(listing(), before) << "nothing was created";

    // A name that is exact UTF-8, replacement character and all, opens the
    // file of that name.
    Image image;
    ASSERT_EQ(PixIO2OpenA(image, dir.file("\xEF\xBF\xBD.mem").c_str(), kRead, 0), 0);
    EXPECT_EQ(std::string(PixIO2GetFileNameA(image)), dir.file("\xEF\xBF\xBD.mem"));
}

// A cache folder may be set on an image that is not open, but it has to exist at the time of the
// call. A null handle is answered with PIXIO2_E_NOT_OPEN.
TEST(CacheFolders, MustExist) {
    TempDir dir;
    Image image;
    EXPECT_EQ(PixIO2SetCacheFolderA(image, (dir.path() + "/missing").c_str()),
              PIXIO2_E_NO_CACHE_FOLDER);
    EXPECT_EQ(PixIO2SetCacheFolderA(image, dir.path().c_str()), 0);
    EXPECT_EQ(PixIO2SetCacheFolderA(image, "  "), 0) << "blank means the default";
    EXPECT_EQ(PixIO2SetCacheFolderA(nullptr, dir.path().c_str()), PIXIO2_E_NOT_OPEN);
    // This call takes no image, so the default is shared by the images of the process, and the
    // same existence check applies to it.
    EXPECT_EQ(PixIO2SetDefaultCacheFolderA((dir.path() + "/missing").c_str()),
              PIXIO2_E_NO_CACHE_FOLDER);
    EXPECT_EQ(PixIO2SetDefaultCacheFolderA(""), 0);
}

TEST(Diagnostics, RegisterReturnsTheSecondCallback) {
    // A lambda without captures converts to a plain function pointer, which is what the
    // registration takes and what the comparison below uses.
    auto level = []() -> int { return 3; };
    EXPECT_EQ(PixIO2RegisterDebugFn(nullptr, level), level);
    // Separates two readings of the return value: if the call gave back the previous registration,
    // the answer here would be level and not null. It also leaves no callback registered for the
    // tests that run later.
    EXPECT_EQ(PixIO2RegisterDebugFn(nullptr, nullptr), nullptr);
}

} // namespace
