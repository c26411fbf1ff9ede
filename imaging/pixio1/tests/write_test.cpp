// Output TIFFs written through pixio1: accepted by tiffinfo, read back
// pixel-equal by libtiff, with and without a template, compressed or not.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "KxImage.h"
#include "platform/error.h"
#include "platform/file_io.h"
#include "test_support.h"

using namespace pixio1test;

namespace {

std::vector<uint8_t> FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// tiffinfo accepts the file and says nothing about errors.
void ExpectTiffinfoAccepts(const std::string& path) {
    const std::string out = path + ".info";
    ASSERT_EQ(Run("tiffinfo '" + path + "' > '" + out + "' 2>&1"), 0);
    std::ifstream in(out);
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(text.find("rror"), std::string::npos) << text;
    EXPECT_EQ(text.find("arning"), std::string::npos) << text;
}

int32_t WriteAll(KxImageT image, const Bitmap& b, uint32_t chunk) {
    size_t at = 0;
    while (at < b.bits.size()) {
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(chunk, b.bits.size() - at));
        uint32_t written = 0;
        if (const int32_t rc = KxImageWrite(image, b.bits.data() + at, n, &written); rc != 0)
            return rc;
        if (written != n) return -1;
        at += n;
    }
    return 0;
}

// An output without a template gets sound defaults; the header area is
// cleared and the file ends after the tag block, whatever was there before.
TEST(WriteTiff, WithoutTemplateDefaultsAndCleanHeader) {
    const Bitmap plate = PlateLike(1003, 300, 9);
    const std::string path = TempDir() + "/out_plain.tif";
    std::ofstream(path, std::ios::binary) << std::string(1 << 20, 'x'); // old, longer content
    Image im;
    ASSERT_EQ(KxImageOpen(im.h, path.c_str(), KX_IMAGE_WRITE, 1, 0), 0);
    ASSERT_EQ(KxImageSetWidth(im.h, plate.width), 0);
    ASSERT_EQ(KxImageSetDepth(im.h, plate.height), 0);
    ASSERT_EQ(WriteAll(im.h, plate, 777), 0);
    ASSERT_EQ(im.Close(), 0);

    ExpectTiffinfoAccepts(path);
    Bitmap back;
    int photometric = -1;
    ASSERT_TRUE(ReadWithLibtiff(path, back, &photometric));
    EXPECT_EQ(back.width, plate.width);
    EXPECT_EQ(back.bits, plate.bits);
    EXPECT_EQ(photometric, 0);
    const std::vector<uint8_t> bytes = FileBytes(path);
    ASSERT_GT(bytes.size(), 512u);
    EXPECT_EQ(bytes[0], 'I');
    EXPECT_EQ(bytes[1], 'I');
    EXPECT_EQ(bytes[2], 42);
    EXPECT_EQ(bytes[3], 0);
    TIFF* t = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(t, nullptr);
    uint64_t* offsets = nullptr;
    uint16_t fill = 0, planar = 0, unit = 0, spp = 0, bps = 0;
    ASSERT_TRUE(TIFFGetField(t, TIFFTAG_STRIPOFFSETS, &offsets));
    TIFFGetField(t, TIFFTAG_FILLORDER, &fill);
    TIFFGetField(t, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetField(t, TIFFTAG_RESOLUTIONUNIT, &unit);
    TIFFGetField(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetField(t, TIFFTAG_BITSPERSAMPLE, &bps);
    const uint64_t dataAt = offsets[0];
    TIFFClose(t);
    EXPECT_EQ(fill, 1);
    EXPECT_EQ(planar, 1);
    EXPECT_EQ(unit, 2);
    EXPECT_EQ(spp, 1);
    EXPECT_EQ(bps, 1);
    for (uint64_t i = 8; i < dataAt; ++i)
        ASSERT_EQ(bytes[i], 0) << "header byte " << i;
    EXPECT_LT(bytes.size(), 1u << 20);
}

// The layout of a small output: data on the first sector after byte 512,
// the tag block on the sector after the data, the directory 16 bytes in,
// the file ending after the block's used sectors.
TEST(WriteTiff, LayoutOfHundredLinesOfThirteenBytes) {
    const std::string path = TempDir() + "/out_layout.tif";
    Bitmap b;
    b.width = 104;
    b.height = 100;
    b.bits.assign(1300, 0x5a);
    Image im;
    ASSERT_EQ(KxImageOpen(im.h, path.c_str(), KX_IMAGE_WRITE, 1, 0), 0);
    ASSERT_EQ(KxImageSetWidth(im.h, 104), 0);
    ASSERT_EQ(KxImageSetDepth(im.h, 100), 0);
    const uint64_t sector = KxImageGetHeader(im.h)->sectorSize;
    ASSERT_EQ(WriteAll(im.h, b, 13), 0);
    ASSERT_EQ(im.Close(), 0);
    const uint64_t dataAt = (512 + sector - 1) / sector * sector;
    const uint64_t tagsAt = dataAt + (1300 + sector - 1) / sector * sector;
    const std::vector<uint8_t> bytes = FileBytes(path);
    const uint32_t ifd = bytes[4] | bytes[5] << 8 | bytes[6] << 16 | uint32_t(bytes[7]) << 24;
    EXPECT_EQ(ifd, tagsAt + 16);
    EXPECT_EQ(bytes.size(), tagsAt + (16 + 2 + 14 * 12 + 12 + sector - 1) / sector * sector);
    Bitmap back;
    ASSERT_TRUE(ReadWithLibtiff(path, back));
    EXPECT_EQ(back.bits, b.bits);
}

struct TemplateCase {
    const char* name;
    uint32_t compression;
    uint32_t mode;
    int photometric;
};

class WriteFromTemplate : public ::testing::TestWithParam<TemplateCase> {};

TEST_P(WriteFromTemplate, TakesTheTemplatesParametersAndReadsBackEqual) {
    const TemplateCase& c = GetParam();
    const Bitmap plate = PlateLike(2001, 257, 4);
    TiffOptions o;
    o.xres = 1200;
    o.yres = 2400;
    o.rowsPerStrip = 32;
    const std::string source = WriteTiff(std::string("tmpl_src_") + c.name, plate, o);
    Image templ;
    ASSERT_EQ(KxImageOpen(templ.h, source.c_str(), KX_IMAGE_READ, 1, 0), 0);
    const std::string path = TempDir() + "/out_" + c.name + ".tif";
    Image im;
    ASSERT_EQ(
        KxImageOpenEx(im.h, path.c_str(), KX_IMAGE_WRITE | c.mode, 1, 0, c.compression, templ.h),
        0);
    EXPECT_EQ(KxImageGetWidth(im.h), 2001);
    EXPECT_EQ(KxImageGetDepth(im.h), 257);
    EXPECT_EQ(KxImageGetCompression(im.h), c.compression <= 1 ? 1u : c.compression);
    ASSERT_EQ(WriteAll(im.h, plate, 4096), 0);
    ASSERT_EQ(im.Close(), 0);

    ExpectTiffinfoAccepts(path);
    Bitmap back;
    int photometric = -1;
    ASSERT_TRUE(ReadWithLibtiff(path, back, &photometric));
    EXPECT_EQ(back.bits, plate.bits);
    EXPECT_EQ(photometric, c.photometric);
    TIFF* t = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(t, nullptr);
    float xres = 0, yres = 0;
    uint16_t compression = 0;
    TIFFGetField(t, TIFFTAG_XRESOLUTION, &xres);
    TIFFGetField(t, TIFFTAG_YRESOLUTION, &yres);
    TIFFGetField(t, TIFFTAG_COMPRESSION, &compression);
    TIFFClose(t);
    EXPECT_FLOAT_EQ(xres, 1200);
    EXPECT_FLOAT_EQ(yres, 2400);
    EXPECT_EQ(compression, c.compression <= 1 ? 1 : c.compression);

    // What pixio1 wrote it also reads back.
    Image again;
    ASSERT_EQ(KxImageOpen(again.h, path.c_str(), KX_IMAGE_READ, 1, 0), 0);
    std::vector<uint8_t> all(plate.bits.size() + 10);
    uint32_t got = 0;
    EXPECT_EQ(KxImageRead(again.h, all.data(), static_cast<uint32_t>(all.size()), &got), 0);
    all.resize(got);
    EXPECT_EQ(all, plate.bits);
}

INSTANTIATE_TEST_SUITE_P(
    Compressions, WriteFromTemplate,
    ::testing::Values(TemplateCase{"none", 1, 0, 0}, TemplateCase{"g4", 4, 0, 0},
                      TemplateCase{"packbits", 32773, 0, 0},
                      TemplateCase{"lzw_photometric1", 5, KX_IMAGE_PHOTOMETRIC1, 1}),
    [](const auto& info) { return std::string(info.param.name); });

namespace {
// An output's resolution is set in the TIFF record of its header.
void SetResolution(KxImageT image, int32_t x, int32_t xd, int32_t y, int32_t yd, int32_t unit) {
    kxsup::tiff& t = KxImageGetHeader(image)->tif;
    t.xres = x;
    t.xres_div = xd;
    t.yres = y;
    t.yres_div = yd;
    t.res_unit = static_cast<uint16_t>(unit);
}
} // namespace

// The resolution set on an output reaches its tags, over what the template
// carried, and what pixio1 reads back; a compressed output keeps it too.
TEST(WriteTiff, ResolutionSetOnTheOutputIsWrittenInItsTags) {
    const Bitmap plate = PlateLike(700, 90, 3);
    TiffOptions o;
    o.xres = 1200;
    o.yres = 1200;
    const std::string source = WriteTiff("res_src", plate, o);
    Image templ;
    ASSERT_EQ(KxImageOpen(templ.h, source.c_str(), KX_IMAGE_READ, 1, 0), 0);
    struct Case {
        const char* name;
        uint32_t compression;
        int32_t x, xd, y, yd, unit;
        float xres, yres;
        uint16_t tiffUnit;
    };
    for (const Case& c : {Case{"g4_inch", 4, 2540, 1, 2540, 1, 2, 2540, 2540, 2},
                          Case{"plain_cm", 1, 100000, 100, 40000, 100, 3, 1000, 400, 3},
                          Case{"g4_rational", 4, 254000, 100, 127000, 50, 2, 2540, 2540, 2}}) {
        SCOPED_TRACE(c.name);
        const std::string path = TempDir() + "/out_res_" + c.name + ".tif";
        Image im;
        ASSERT_EQ(KxImageOpenEx(im.h, path.c_str(), KX_IMAGE_WRITE, 1, 0, c.compression, templ.h),
                  0);
        SetResolution(im.h, c.x, c.xd, c.y, c.yd, c.unit);
        ASSERT_EQ(WriteAll(im.h, plate, 1000), 0);
        ASSERT_EQ(im.Close(), 0);
        ExpectTiffinfoAccepts(path);
        TIFF* t = TIFFOpen(path.c_str(), "r");
        ASSERT_NE(t, nullptr);
        float xres = 0, yres = 0;
        uint16_t unit = 0;
        TIFFGetField(t, TIFFTAG_XRESOLUTION, &xres);
        TIFFGetField(t, TIFFTAG_YRESOLUTION, &yres);
        TIFFGetField(t, TIFFTAG_RESOLUTIONUNIT, &unit);
        TIFFClose(t);
        EXPECT_FLOAT_EQ(xres, c.xres);
        EXPECT_FLOAT_EQ(yres, c.yres);
        EXPECT_EQ(unit, c.tiffUnit);
        Image again;
        ASSERT_EQ(KxImageOpen(again.h, path.c_str(), KX_IMAGE_READ, 1, 0), 0);
        double dx = 0, dy = 0;
        ASSERT_EQ(KxImageGetResolutionDPI(again.h, &dx, &dy), 0);
        EXPECT_NEAR(dx, c.tiffUnit == 3 ? c.xres * 2.54 : c.xres, 0.01);
        EXPECT_NEAR(dy, c.tiffUnit == 3 ? c.yres * 2.54 : c.yres, 0.01);
        std::vector<uint8_t> all(plate.bits.size());
        uint32_t got = 0;
        EXPECT_EQ(KxImageRead(again.h, all.data(), static_cast<uint32_t>(all.size()), &got), 0);
        EXPECT_EQ(all, plate.bits);
    }
}

TEST(WriteTiff, WrongByteCountFailsTheCloseAndLeavesNoFile) {
    const std::string path = TempDir() + "/out_short.tif";
    Image im;
    ASSERT_EQ(KxImageOpen(im.h, path.c_str(), KX_IMAGE_WRITE, 1, 0), 0);
    ASSERT_EQ(KxImageSetWidth(im.h, 80), 0);
    ASSERT_EQ(KxImageSetDepth(im.h, 10), 0);
    const std::vector<uint8_t> line(10, 0xff);
    uint32_t written = 0;
    ASSERT_EQ(KxImageWrite(im.h, line.data(), 10, &written), 0);
    EXPECT_EQ(im.Close(), 20);
    EXPECT_FALSE(std::filesystem::exists(path));
}

// The close of the output file is the last step that can fail: a close the
// system reports as failed fails the image's close, and the output, which
// may lack what the close could not write, is removed.
TEST(WriteTiff, FailedCloseOfTheFileFailsTheCloseAndLeavesNoFile) {
    const Bitmap plate = PlateLike(80, 10, 3);
    const std::string path = TempDir() + "/out_close.tif";
    Image im;
    ASSERT_EQ(KxImageOpen(im.h, path.c_str(), KX_IMAGE_WRITE, 1, 0), 0);
    ASSERT_EQ(KxImageSetWidth(im.h, plate.width), 0);
    ASSERT_EQ(KxImageSetDepth(im.h, plate.height), 0);
    ASSERT_EQ(WriteAll(im.h, plate, 512), 0);
    plat::fail_next_file_close(plat::kErrGenFailure);
    EXPECT_EQ(im.Close(), 20);
    plat::fail_next_file_close(0);
    EXPECT_FALSE(std::filesystem::exists(path));
}

// A write of an output half that ends in an error fails the write that next
// waits for that half with the wait's own error (here the system's disk
// full), not with a code of its own. Writes complete at once on this
// platform, so the half's finished record is given the error a write that
// failed after it was started leaves there.
TEST(WriteTiff, AFailedHalfWriteGivesTheWaitsOwnError) {
    const Bitmap plate = PlateLike(8000, 200, 5);
    const std::string path = TempDir() + "/out_wait.tif";
    Image im;
    ASSERT_EQ(KxImageOpen(im.h, path.c_str(), KX_IMAGE_WRITE, 1, 0), 0);
    ASSERT_EQ(KxImageSetWidth(im.h, plate.width), 0);
    ASSERT_EQ(KxImageSetDepth(im.h, plate.height), 0);
    uint32_t written = 0;
    ASSERT_EQ(KxImageWrite(im.h, plate.bits.data(), 1, &written), 0);
    const uint32_t half = im.h->outputHalfSize;
    ASSERT_GT(half, 0u);
    ASSERT_LT(2 * size_t{half}, plate.bits.size());
    ASSERT_EQ(KxImageWrite(im.h, plate.bits.data() + 1, half - 1, &written), 0);
    KxOutputHalfT& first = im.h->outputHalves[0];
    ASSERT_EQ(first.pending, 1) << "the first half is on its way";
    first.overlapped.status = plat::kErrDiskFull;
    EXPECT_EQ(KxImageWrite(im.h, plate.bits.data() + half, half, &written),
              int32_t{plat::kErrDiskFull});
    EXPECT_EQ(im.Close(), 20);
    EXPECT_FALSE(std::filesystem::exists(path));
}

// A name longer than the TIFF record holds is refused; cut short it would
// name another file, which an open for writing would create.
TEST(WriteTiff, NameTooLongForTheRecordIsRefusedAndCreatesNothing) {
    const std::string folder = TempDir() + "/" + std::string(200, 'd');
    std::filesystem::create_directories(folder);
    const std::string path = folder + "/" + std::string(120, 'f') + ".tif";
    ASSERT_GT(path.size(), 261u);
    Image im;
    EXPECT_EQ(KxImageOpen(im.h, path.c_str(), KX_IMAGE_WRITE, 1, 0), 1001);
    EXPECT_TRUE(std::filesystem::is_empty(folder)) << "no file is made under a cut name";
}

// An output image has no strips to read: a read finds the end of the image
// at once (2007, nothing read) and leaves the output to be written whole.
TEST(WriteTiff, ReadingAnOutputImageFindsNoStripsLeft) {
    const std::string path = TempDir() + "/out_read.tif";
    Bitmap b;
    b.width = 64;
    b.height = 10;
    b.bits.assign(80, 0xa5);
    Image im;
    ASSERT_EQ(KxImageOpen(im.h, path.c_str(), KX_IMAGE_WRITE, 1, 0), 0);
    ASSERT_EQ(KxImageSetWidth(im.h, 64), 0);
    ASSERT_EQ(KxImageSetDepth(im.h, 10), 0);
    std::vector<uint8_t> line(8, 0xee);
    uint32_t n = 99;
    EXPECT_EQ(KxImageRead(im.h, line.data(), 8, &n), 2007);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(line, std::vector<uint8_t>(8, 0xee));
    ASSERT_EQ(WriteAll(im.h, b, 8), 0);
    EXPECT_EQ(KxImageRead(im.h, line.data(), 8, &n), 2007);
    EXPECT_EQ(n, 0u);
    ASSERT_EQ(im.Close(), 0);
    ExpectTiffinfoAccepts(path);
    Bitmap back;
    ASSERT_TRUE(ReadWithLibtiff(path, back));
    EXPECT_EQ(back.bits, b.bits);
}

// An output is one strip: resetting it (a plane seek to plane 0) succeeds
// and leaves the writing where it was, so the lines written before and after
// make one image; another plane is refused.
TEST(WriteTiff, ResettingAnOutputKeepsItsLines) {
    const Bitmap plate = PlateLike(200, 40, 6);
    const std::string source = WriteTiff("reset_tmpl", plate, {});
    Image templ;
    ASSERT_EQ(KxImageOpen(templ.h, source.c_str(), KX_IMAGE_READ, 1, 0), 0);
    struct Case {
        const char* name;
        uint32_t compression;
    } cases[] = {{"plain", 1}, {"group4", 4}, {"packbits", 32773}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = TempDir() + "/out_reset_" + c.name + ".tif";
        Image im;
        ASSERT_EQ(KxImageOpenEx(im.h, path.c_str(), KX_IMAGE_WRITE, 1, 0, c.compression, templ.h),
                  0);
        const uint32_t half = plate.stride() * 17;
        uint32_t written = 0;
        ASSERT_EQ(KxImageWrite(im.h, plate.bits.data(), half, &written), 0);
        EXPECT_EQ(KxImageResetImage(im.h), 0);
        EXPECT_EQ(KxImageSeek(im.h, 0, KX_SEEK_PLANE), 0);
        EXPECT_EQ(KxImageSeek(im.h, 1, KX_SEEK_PLANE), 20);
        const uint32_t rest = static_cast<uint32_t>(plate.bits.size()) - half;
        ASSERT_EQ(KxImageWrite(im.h, plate.bits.data() + half, rest, &written), 0);
        ASSERT_EQ(written, rest);
        ASSERT_EQ(im.Close(), 0);
        ExpectTiffinfoAccepts(path);
        Bitmap back;
        ASSERT_TRUE(ReadWithLibtiff(path, back));
        EXPECT_EQ(back.bits, plate.bits);
    }
}

// A named pipe is no image file: given as the TIFF to read or as the output,
// with or without a peer at its other end, the open fails at once with the
// open's error code instead of waiting for a peer, and the pipe is left.
TEST(WriteTiff, NamedPipeIsRefusedAtOnceAsInputAndOutput) {
    const std::string fifo = TempDir() + "/pipe.tif";
    std::filesystem::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const bool peer : {false, true}) {
        SCOPED_TRACE(peer ? "with a peer" : "alone");
        {
            // A writer at the other end, held open without waiting: read
            // and write on one descriptor never blocks on a pipe.
            const int other = peer ? ::open(fifo.c_str(), O_RDWR | O_NONBLOCK) : -1;
            Image in;
            EXPECT_EQ(KxImageOpen(in.h, fifo.c_str(), KX_IMAGE_READ, 1, 0), 1001);
            Image out;
            EXPECT_EQ(KxImageOpen(out.h, fifo.c_str(), KX_IMAGE_WRITE, 1, 0), 1001);
            if (other >= 0) ::close(other);
        }
        struct stat st {};
        ASSERT_EQ(::stat(fifo.c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
    }
}

TEST(WriteTiff, ReadOnlyAndTemplateRulesAreEnforced) {
    const Bitmap plate = PlateLike(64, 8, 1);
    const std::string source = WriteTiff("ro_src", plate, {});
    Image in;
    ASSERT_EQ(KxImageOpen(in.h, source.c_str(), KX_IMAGE_READ, 1, 0), 0);
    uint32_t n = 0;
    EXPECT_EQ(KxImageWrite(in.h, plate.bits.data(), 8, &n), 20);
    EXPECT_EQ(KxImageSetDepth(in.h, 3), 20);
    Image other;
    const std::string path = TempDir() + "/out_ro.tif";
    EXPECT_EQ(KxImageOpenEx(other.h, path.c_str(), KX_IMAGE_READ, 1, 0, 1, in.h), 20);
    EXPECT_EQ(KxImageOpenEx(other.h, path.c_str(), KX_IMAGE_WRITE, 1, 0, 1, nullptr), 2006);
    {
        // A template that was made but never opened is taken as it is.
        Image unopened, output;
        EXPECT_EQ(KxImageOpenEx(output.h, path.c_str(), KX_IMAGE_WRITE, 1, 0, 1, unopened.h), 0);
    }
    // A blank taking its size from the template.
    Image blank;
    ASSERT_EQ(KxImageOpenEx(blank.h, "blank", KX_IMAGE_READ, KX_IMAGE_BLANK, 0, 1, in.h), 0);
    std::vector<uint8_t> all(1000, 0xee);
    EXPECT_EQ(KxImageRead(blank.h, all.data(), 1000, &n), 0);
    EXPECT_EQ(n, plate.bits.size());
    EXPECT_EQ(all[0], 0);
}

} // namespace

namespace {

// A timing dummy that takes a template's header for output runs the
// compression set-up when its size changes, as an output file does.
TEST(WriteTiff, DummyOutputSizesRunTheCompressionSetUp) {
    const Bitmap plate = PlateLike(64, 8, 3);
    const std::string source = WriteTiff("dummy_tmpl", plate, {});
    Image templ;
    ASSERT_EQ(KxImageOpen(templ.h, source.c_str(), KX_IMAGE_READ, 1, 0), 0);
    Image dummy;
    ASSERT_EQ(
        KxImageOpenEx(dummy.h, "timing", KX_IMAGE_WRITE, KX_IMAGE_DUMMY_TIMING, 0, 1, templ.h), 0);
    KxImageGetHeader(dummy.h)->tif.compression = 0;
    ASSERT_EQ(KxImageSetDepth(dummy.h, 4), 0);
    EXPECT_EQ(KxImageGetCompression(dummy.h), 1u) << "compression 0 is set up as 1";
}

// The parameters taken from a template with several strips: a timing dummy
// takes the template's whole header (its strip layout and directory place,
// its sector size) but no file and no tables of the template; an output
// takes the TIFF fields from the width onward and makes one strip of its
// own. Both close without touching what the template still owns.
TEST(WriteTiff, TemplateParametersReachTheDummyAndTheOutput) {
    const Bitmap plate = PlateLike(96, 30, 3);
    TiffOptions o;
    o.rowsPerStrip = 8;
    const std::string source = WriteTiff("tmpl_strips", plate, o);
    Image templ;
    ASSERT_EQ(KxImageOpen(templ.h, source.c_str(), KX_IMAGE_READ, 1, 0), 0);
    const KxImageHeaderT* from = KxImageGetHeader(templ.h);
    ASSERT_NE(from, nullptr);
    ASSERT_EQ(from->tif.strip_count, 4u);
    ASSERT_NE(from->tif.ifd_offset, 0u);
    ASSERT_NE(from->tif.strip_offsets, nullptr);

    struct Case {
        const char* name;
        uint32_t type;
    };
    for (const Case c : {Case{"dummy", KX_IMAGE_DUMMY_TIMING}, Case{"output", 1u}}) {
        SCOPED_TRACE(c.name);
        const std::string path = TempDir() + "/tmpl_strips_" + c.name + ".tif";
        Image out;
        ASSERT_EQ(KxImageOpenEx(out.h, path.c_str(), KX_IMAGE_WRITE, c.type, 0, 1, templ.h), 0);
        const KxImageHeaderT* h = KxImageGetHeader(out.h);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->tif.ifd_offset, from->tif.ifd_offset);
        EXPECT_EQ(h->tif.entry_count, from->tif.entry_count);
        EXPECT_EQ(h->tif.rows_per_strip, from->tif.rows_per_strip);
        EXPECT_NE(h->tif.strip_offsets, from->tif.strip_offsets);
        EXPECT_NE(h->tif.strip_byte_counts, from->tif.strip_byte_counts);
        if (c.type == KX_IMAGE_DUMMY_TIMING) {
            EXPECT_EQ(h->tif.strip_count, 4u);
            EXPECT_EQ(h->tif.strip_offset, from->tif.strip_offset);
            EXPECT_EQ(h->sectorSize, from->sectorSize);
            EXPECT_EQ(h->stripsToRead, from->stripsToRead);
            EXPECT_EQ(h->file, nullptr);
            EXPECT_EQ(h->cacheA.buffer, nullptr);
            EXPECT_EQ(KxImageGetFileHandle(out.h), kxsup::kKxInvalidHandle);
        } else {
            EXPECT_EQ(h->tif.strip_count, 1u);
            EXPECT_EQ(h->tif.byte_count, 12u * 30u);
            ASSERT_EQ(WriteAll(out.h, plate, 12 * 7), 0);
        }
        EXPECT_EQ(out.Close(), 0);
        if (c.type == KX_IMAGE_DUMMY_TIMING) continue;
        // The output is a sound TIFF with the pixels of a plain write.
        ExpectTiffinfoAccepts(path);
        const std::string plain = TempDir() + "/tmpl_strips_plain.tif";
        Image direct;
        ASSERT_EQ(KxImageOpen(direct.h, plain.c_str(), KX_IMAGE_WRITE, 1, 0), 0);
        ASSERT_EQ(KxImageSetWidth(direct.h, plate.width), 0);
        ASSERT_EQ(KxImageSetDepth(direct.h, plate.height), 0);
        SetResolution(direct.h, 2400, 1, 2400, 1, 2); // the template's
        ASSERT_EQ(WriteAll(direct.h, plate, 12 * 7), 0);
        ASSERT_EQ(direct.Close(), 0);
        // tiffcmp prints every tag or pixel that differs (its status does not
        // tell every difference).
        const std::string differences = path + ".cmp";
        EXPECT_EQ(
            pixio1test::Run("tiffcmp '" + plain + "' '" + path + "' > '" + differences + "' 2>&1"),
            0);
        std::ifstream in(differences);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "");
    }
    // The template reads on as before.
    std::vector<uint8_t> all(plate.bits.size());
    uint32_t n = 0;
    EXPECT_EQ(KxImageRead(templ.h, all.data(), static_cast<uint32_t>(all.size()), &n), 0);
    EXPECT_EQ(n, all.size());
    EXPECT_TRUE(all == plate.bits);
}

} // namespace
