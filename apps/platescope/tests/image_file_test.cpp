// Images opened through the image file library render exactly as their
// libtiff decode does: every compression and layout the viewer meets, at
// zoom 1 and reduced, in every orientation; and the open checks.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <tiffio.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "colour_table_fixture.h"
#include "platescope/colour_table.h"
#include "pixio2/PixIO2.h"
#include "platform/module.h"
#include "platescope/image_file.h"
#include "platescope/render.h"
#include "platetest/temp.h"

using namespace platescope;

namespace {

struct Fixture {
    const char* name;
    uint32_t width, height, bps, spp;
    int photometric;
    bool planar;
    int compression;
    uint32_t rowsPerStrip;
};

// Writes a TIFF with libtiff; the samples are a pattern with noise. With
// `headerFirst` the directory and its strip tables come before the image
// data (libtiff's deferred strip tables), so that cutting the file's tail
// cuts image data and leaves the header sound.
void WriteTiff(const std::string& path, const Fixture& f, bool headerFirst = false) {
    TIFF* t = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(t, nullptr);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, f.width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, f.height);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, f.bps);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, f.spp);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, f.photometric);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, f.planar ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, f.compression);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, f.rowsPerStrip);
    TIFFSetField(t, TIFFTAG_XRESOLUTION, 2400.0);
    TIFFSetField(t, TIFFTAG_YRESOLUTION, 1200.0);
    TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    if (f.photometric == PHOTOMETRIC_SEPARATED) TIFFSetField(t, TIFFTAG_INKSET, INKSET_CMYK);
    if (headerFirst) {
        ASSERT_EQ(TIFFDeferStrileArrayWriting(t), 1);
        ASSERT_EQ(TIFFWriteCheck(t, 0, "header first"), 1);
        ASSERT_EQ(TIFFWriteDirectory(t), 1);
        ASSERT_EQ(TIFFSetDirectory(t, 0), 1);
    }
    const uint32_t planes = f.planar ? f.spp : 1;
    const tmsize_t line = TIFFScanlineSize(t);
    std::vector<uint8_t> row(static_cast<size_t>(line));
    std::mt19937 rng(f.width * 7 + f.spp + f.compression);
    for (uint32_t p = 0; p < planes; ++p)
        for (uint32_t y = 0; y < f.height; ++y) {
            for (tmsize_t i = 0; i < line; ++i)
                row[i] = ((i / 3 + y / 5 + p) % 2) ? uint8_t(rng()) : uint8_t(0xF0 ^ (y * 3));
            ASSERT_EQ(TIFFWriteScanline(t, row.data(), y, static_cast<uint16_t>(p)), 1);
        }
    if (headerFirst) {
        ASSERT_EQ(TIFFFlushData(t), 1);
        ASSERT_EQ(TIFFForceStrileArrayWriting(t), 1);
    }
    TIFFClose(t);
}

// True when libtiff reads every strip of the file whole.
bool LibtiffReadsEveryStrip(const std::string& path) {
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
    TIFF* t = TIFFOpen(path.c_str(), "r");
    if (!t) return false;
    std::vector<uint8_t> strip(static_cast<size_t>(TIFFStripSize(t)));
    bool whole = true;
    for (tstrip_t i = 0; i < TIFFNumberOfStrips(t) && whole; ++i)
        whole = TIFFReadEncodedStrip(t, i, strip.data(), -1) > 0;
    TIFFClose(t);
    return whole;
}

// The libtiff decode as a source of its own.
class DecodedSource : public ImageSource {
public:
    SourceInfo info;
    std::vector<std::vector<uint8_t>> planes;
    SourceInfo Info() override { return info; }
    int ReadRow(uint32_t plane, uint32_t row, uint64_t first, uint32_t count,
                uint8_t* out) override {
        std::memcpy(out, planes[plane].data() + row * info.bytesPerLine + first, count);
        return 0;
    }
};

DecodedSource Decode(const std::string& path, const Fixture& f) {
    DecodedSource d;
    TIFF* t = TIFFOpen(path.c_str(), "r");
    EXPECT_NE(t, nullptr);
    if (!t) return d;
    const uint32_t planes = f.planar ? f.spp : 1;
    const tmsize_t line = TIFFScanlineSize(t);
    d.info = {f.width,
              f.height,
              f.bps,
              f.spp,
              f.photometric,
              f.planar,
              TIFFNumberOfStrips(t) / planes,
              2400,
              1200,
              static_cast<uint64_t>(line)};
    d.planes.assign(planes, std::vector<uint8_t>(static_cast<size_t>(line) * f.height));
    for (uint32_t p = 0; p < planes; ++p)
        for (uint32_t y = 0; y < f.height; ++y)
            EXPECT_EQ(
                TIFFReadScanline(t, d.planes[p].data() + y * line, y, static_cast<uint16_t>(p)), 1);
    TIFFClose(t);
    return d;
}

std::vector<uint8_t> RenderOf(ImageSource& src, const RenderParams& p) {
    RenderJob job(&src, nullptr);
    job.RunHere(p);
    EXPECT_EQ(job.Error(), 0);
    std::vector<uint8_t> out;
    job.CopyBuffer(out);
    return out;
}

} // namespace

TEST(ImageFileRender, MatchesTheIndependentDecode) {
    const Fixture fixtures[] = {
        {"bilevel white none", 203, 70, 1, 1, 0, false, COMPRESSION_NONE, 7},
        {"bilevel black none", 203, 70, 1, 1, 1, false, COMPRESSION_NONE, 7},
        {"bilevel g4", 203, 70, 1, 1, 0, false, COMPRESSION_CCITTFAX4, 7},
        {"bilevel lzw", 203, 70, 1, 1, 1, false, COMPRESSION_LZW, 7},
        {"bilevel packbits", 203, 70, 1, 1, 0, false, COMPRESSION_PACKBITS, 7},
        {"grey", 61, 40, 8, 1, 1, false, COMPRESSION_NONE, 8},
        {"rgb chunky", 61, 40, 8, 3, 2, false, COMPRESSION_LZW, 40},
        {"rgb planar", 61, 40, 8, 3, 2, true, COMPRESSION_NONE, 40},
        {"cmyk", 61, 40, 8, 4, 5, false, COMPRESSION_PACKBITS, 5},
    };
    platetest::TempDir dir("tiffs");
    for (const Fixture& f : fixtures) {
        SCOPED_TRACE(f.name);
        const std::string path =
            dir.file(std::string("img") + std::to_string(&f - fixtures) + ".tif");
        WriteTiff(path, f);
        DecodedSource decoded = Decode(path, f);
        ImageFile image;
        const OpenResult r = image.Open(path);
        ASSERT_EQ(r.error, 0) << r.message;
        const SourceInfo info = image.Info();
        EXPECT_EQ(info.width, f.width);
        EXPECT_EQ(info.height, f.height);
        EXPECT_DOUBLE_EQ(info.dpiX, 2400);
        EXPECT_DOUBLE_EQ(info.dpiY, 1200);
        // Pixels are twice as tall as wide: the zoom halves the columns.
        for (double zoom : {2.0, 2.0 / 3, 0.1})
            for (int o = 0; o < 8; ++o) {
                const RenderParams p{true, false, 0, 0, zoom, o, 150, 130};
                ASSERT_EQ(RenderOf(image, p), RenderOf(decoded, p)) << zoom << " " << o;
            }
    }
}

TEST(ImageFileOpen, RefusesWhatItCannotShow) {
    platetest::TempDir dir("refuse");
    const std::string palette = dir.file("palette.tif");
    {
        TIFF* t = TIFFOpen(palette.c_str(), "w");
        ASSERT_NE(t, nullptr);
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 4);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, 2);
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_PALETTE);
        std::vector<uint16_t> map(256);
        TIFFSetField(t, TIFFTAG_COLORMAP, map.data(), map.data(), map.data());
        uint8_t row[4] = {};
        TIFFWriteScanline(t, row, 0, 0);
        TIFFWriteScanline(t, row, 1, 0);
        TIFFClose(t);
    }
    platetest::WriteFile(dir.file("noext"), "data");
    platetest::WriteFile(dir.file("x.unknown"), "data");
    platetest::WriteFile(dir.file("empty.tif"), "");
    platetest::WriteFile(dir.file("text.tif"), "These are words, not a picture.\n");
    // A sound TIFF in a form the image library does not read.
    WriteTiff(dir.file("grey16.tif"), Fixture{"grey16", 30, 20, 16, 1, PHOTOMETRIC_MINISBLACK,
                                              false, COMPRESSION_NONE, 20});
    // A fax page: CCITT G3 is not among the codecs.
    WriteTiff(dir.file("g3.tif"), Fixture{"g3", 64, 16, 1, 1, PHOTOMETRIC_MINISWHITE, false,
                                          COMPRESSION_CCITTFAX3, 16});
    ASSERT_EQ(mkdir(dir.file("folder.tif").c_str(), 0700), 0);
    // Pipes with no writer, as an image and as a job file: refused at once,
    // not waited on.
    ASSERT_EQ(mkfifo(dir.file("pipe.tif").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(dir.file("pipe.job").c_str(), 0600), 0);
    // A job file that names a pipe as its image.
    const std::string jobFolder = dir.path() + "/PLATE_7_P1";
    ASSERT_EQ(mkdir(jobFolder.c_str(), 0700), 0);
    ASSERT_EQ(mkfifo((jobFolder + "/P1.tif").c_str(), 0600), 0);
    platetest::WriteFile(dir.file("named.job"), "JOBPATH " + jobFolder + "\n");
    // A page cut in half on its way.
    const Fixture f{"cut", 64, 64, 8, 1, 1, false, COMPRESSION_NONE, 8};
    WriteTiff(dir.file("whole.tif"), f);
    const std::string whole = platetest::ReadFile(dir.file("whole.tif"));
    platetest::WriteFile(dir.file("cut.tif"), whole.substr(0, whole.size() / 2));
    struct Case {
        std::string path;
        int error;
        const char* cause;      // in the message
        const char* library;    // the library's code and text, "" for none
        std::string named = {}; // the path the message names, when not `path`
    } cases[] = {
        {palette, 20, "colour model (RGB palette)", ""},
        {dir.file("noext"), 20, "extension", ""},
        {dir.file("x.unknown"), 20, "extension", ""},
        {dir.file("missing.tif"), 1001, "does not exist", "error 1001: Failed to Open File"},
        {dir.file("empty.tif"), 2056, "is empty", "error 2056: Failed to read from file"},
        {dir.file("text.tif"), 2015, "not an image", "error 2015: File format error"},
        {dir.file("grey16.tif"), 2015, "such as 16 bits per sample",
         "error 2015: File format error"},
        // Cut before its directory: the directory cannot be read.
        {dir.file("cut.tif"), 2015, "not an image", "error 2015: File format error"},
        {dir.file("g3.tif"), 9007, "\nIts compression is not one the viewer reads.",
         "(Image library error 9007: Unknown Decompression Type)"},
        {dir.file("folder.tif"), 20, "is a folder", ""},
        {dir.file("pipe.tif"), 20, "\nIt is not a plain file.", ""},
        {dir.file("pipe.job"), 20, "\nIt is not a plain file.", ""},
        {dir.file("named.job"), 20, "\nIt is not a plain file.", "", jobFolder + "/P1.tif"},
    };
    ImageFile image;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const OpenResult r = image.Open(c.path);
        EXPECT_NE(r.error, 0);
        if (c.error) {
            EXPECT_EQ(r.error, c.error);
        }
        EXPECT_EQ(r.message.rfind(kMsgCannotOpen, 0), 0u) << r.message;
        EXPECT_NE(r.message.find(c.named.empty() ? c.path : c.named), std::string::npos)
            << r.message;
        EXPECT_NE(r.message.find(c.cause), std::string::npos) << r.message;
        if (*c.library) {
            EXPECT_NE(r.message.find(c.library), std::string::npos) << r.message;
        }
        EXPECT_FALSE(image.IsOpen());
    }
    EXPECT_EQ(image.Open("").error, 0);
    EXPECT_NE(ModuleMessage(1).find("squeeze2.dll"), std::string::npos);
    EXPECT_NE(ModuleMessage(1).find("tiff"), std::string::npos);
}

// A TIFF whose header is sound but whose data end early is refused at its
// open with the cause and the path, whatever its compression and layout;
// the same file whole opens. libtiff judges which copies are whole.
TEST(ImageFileOpen, ATiffCutShortIsRefusedWhenItOpens) {
    platetest::TempDir dir("cutshort");
    const struct {
        Fixture f;
        double keep; // the part of the file that is kept
    } cases[] = {
        {{"rgb", 500, 250, 8, 3, PHOTOMETRIC_RGB, false, COMPRESSION_NONE, 16}, 0.27},
        {{"grey1strip", 300, 200, 8, 1, PHOTOMETRIC_MINISBLACK, false, COMPRESSION_NONE, 200}, 0.5},
        {{"lzw", 500, 250, 8, 3, PHOTOMETRIC_RGB, false, COMPRESSION_LZW, 16}, 0.4},
        {{"cmykplanar", 120, 90, 8, 4, PHOTOMETRIC_SEPARATED, true, COMPRESSION_NONE, 30}, 0.8},
        {{"packbits", 800, 300, 1, 1, PHOTOMETRIC_MINISWHITE, false, COMPRESSION_PACKBITS, 100},
         0.6},
        {{"g4", 800, 300, 1, 1, PHOTOMETRIC_MINISWHITE, false, COMPRESSION_CCITTFAX4, 32}, 0.7},
        // Only the last byte of the last strip is missing.
        {{"lastbyte", 64, 64, 8, 1, PHOTOMETRIC_MINISBLACK, false, COMPRESSION_NONE, 8}, -1},
    };
    ImageFile image;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.f.name);
        const std::string whole = dir.file(std::string(c.f.name) + ".tif");
        const std::string cut = dir.file(std::string(c.f.name) + "-cut.tif");
        WriteTiff(whole, c.f, true);
        const std::string bytes = platetest::ReadFile(whole);
        const size_t keep = c.keep < 0 ? bytes.size() - 1 : size_t(bytes.size() * c.keep);
        platetest::WriteFile(cut, bytes.substr(0, keep));
        ASSERT_TRUE(LibtiffReadsEveryStrip(whole));
        ASSERT_FALSE(LibtiffReadsEveryStrip(cut));

        EXPECT_EQ(image.Open(whole).error, 0);
        EXPECT_TRUE(image.IsOpen());
        const OpenResult r = image.Open(cut);
        EXPECT_EQ(r.error, 2042);
        EXPECT_EQ(r.message, std::string(kMsgCannotOpen) + "\n\n" + cut +
                                 "\nIts data end early: the file is cut short.\n(Image library "
                                 "error 2042: Error Premature File End)");
        EXPECT_FALSE(image.IsOpen());
    }
}

// A one-strip compressed TIFF is decoded to the end of its file whatever
// its strip byte count says: one whose count runs past the end of the file
// opens and reads to its last row. Its strip starting past the end of the
// file is refused as cut short.
TEST(ImageFileOpen, ALoneCompressedStripIsReadToTheEndOfItsFile) {
    platetest::TempDir dir("lonestrip");
    const Fixture f{"lone", 800, 300, 1, 1, PHOTOMETRIC_MINISWHITE, false, COMPRESSION_PACKBITS,
                    300};
    const std::string path = dir.file("lone.tif");
    WriteTiff(path, f);
    // The strip byte count (a value in its directory entry) becomes the
    // whole file's size, which runs past its end from the strip's start.
    std::string bytes = platetest::ReadFile(path);
    ASSERT_EQ(bytes.substr(0, 2), "II");
    auto get = [&](size_t at, int n) {
        uint32_t v = 0;
        for (int i = n - 1; i >= 0; --i)
            v = v << 8 | uint8_t(bytes[at + i]);
        return v;
    };
    auto put = [&](size_t at, uint32_t v, int n) {
        for (int i = 0; i < n; ++i)
            bytes[at + i] = char(v >> (8 * i));
    };
    const size_t ifd = get(4, 4);
    bool patched = false;
    for (uint32_t i = 0; i < get(ifd, 2); ++i) {
        const size_t entry = ifd + 2 + i * 12;
        if (get(entry, 2) != TIFFTAG_STRIPBYTECOUNTS) continue;
        ASSERT_EQ(get(entry + 4, 4), 1u);
        put(entry + 2, TIFF_LONG, 2);
        put(entry + 8, uint32_t(bytes.size()), 4);
        patched = true;
    }
    ASSERT_TRUE(patched);
    const std::string counted = dir.file("counted.tif");
    platetest::WriteFile(counted, bytes);

    ImageFile image;
    ASSERT_EQ(image.Open(counted).error, 0) << image.Open(counted).message;
    std::vector<uint8_t> row((f.width + 7) / 8);
    EXPECT_EQ(image.ReadRow(0, f.height - 1, 0, uint32_t(row.size()), row.data()), 0);

    // The same strip placed past the end of the file.
    for (uint32_t i = 0; i < get(ifd, 2); ++i) {
        const size_t entry = ifd + 2 + i * 12;
        if (get(entry, 2) != TIFFTAG_STRIPOFFSETS) continue;
        put(entry + 2, TIFF_LONG, 2);
        put(entry + 8, uint32_t(bytes.size() + 16), 4);
    }
    const std::string beyond = dir.file("beyond.tif");
    platetest::WriteFile(beyond, bytes);
    const OpenResult r = image.Open(beyond);
    EXPECT_EQ(r.error, 2042) << r.message;
    EXPECT_NE(r.message.find("Its data end early: the file is cut short."), std::string::npos);
}

// A compressed image whose decoding module cannot be loaded is refused with
// the message that names its type and module, though the library finds the
// module missing only at the first read. A child run of this test sees the
// module replaced by an empty file, in a mount namespace of its own.
TEST(ImageFileOpen, AMissingCodecModuleIsNamed) {
    if (const char* image = std::getenv("PLATESCOPE_CODEC_HIDDEN_IMAGE")) {
        ImageFile file;
        const OpenResult r = file.Open(image);
        EXPECT_EQ(r.error, 2032);
        EXPECT_EQ(r.message, ModuleMessage(1));
        EXPECT_FALSE(file.IsOpen());
        return;
    }
    plat::Module codec;
    if (!codec.load("squeeze2.dll")) GTEST_SKIP() << "squeeze2 is not built";
    const std::string module = codec.path();
    if (std::system("unshare --mount --propagation private true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no mount namespace to hide the module in";
    platetest::TempDir dir("nocodec");
    const Fixture f{"g4", 64, 16, 1, 1, PHOTOMETRIC_MINISWHITE, false, COMPRESSION_CCITTFAX4, 16};
    WriteTiff(dir.file("g4.tif"), f);
    {
        // With the module there, the same page opens.
        ImageFile file;
        ASSERT_EQ(file.Open(dir.file("g4.tif")).error, 0);
    }
    platetest::WriteFile(dir.file("empty.so"), "");
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    const std::string image = dir.file("g4.tif"), empty = dir.file("empty.so");
    setenv("PLATESCOPE_CODEC_HIDDEN_IMAGE", image.c_str(), 1);
    const pid_t pid = fork();
    if (pid != 0) unsetenv("PLATESCOPE_CODEC_HIDDEN_IMAGE");
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const char* argv[] = {"unshare",
                              "--mount",
                              "--propagation",
                              "private",
                              "sh",
                              "-c",
                              "mount --bind \"$1\" \"$2\" && exec \"$3\" "
                              "--gtest_filter=ImageFileOpen.AMissingCodecModuleIsNamed",
                              "sh",
                              empty.c_str(),
                              module.c_str(),
                              self,
                              nullptr};
        execvp("unshare", const_cast<char* const*>(argv));
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the open without the module (see its output above)";
}

TEST(ImageFileOpen, JobFilesOpenTheImageTheyName) {
    platetest::TempDir dir("job");
    const std::string folder = dir.path() + "/PLATE_12_A1";
    ASSERT_EQ(system(("mkdir -p '" + folder + "'").c_str()), 0);
    const Fixture f{"small", 16, 8, 1, 1, 0, false, COMPRESSION_NONE, 8};
    WriteTiff(folder + "/A1.tif", f);
    platetest::WriteFile(dir.file("plate.job"), "JOBPATH " + folder + "\n");
    ImageFile image;
    ASSERT_EQ(image.Open(dir.file("plate.job")).error, 0);
    EXPECT_EQ(image.Info().width, 16u);
}

static void PrintToLog(int level, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    LogPrint(level, format, arguments);
    va_end(arguments);
}

// The viewer's log in the program's folder: the library's first message
// deletes the old log even when its level drops it; a message of level 0 is
// then written with its time.
TEST(ImageLibraryBinding, TheFirstMessageDeletesTheOldLogWhateverItsLevel) {
    const std::string path = plat::program_folder() + "/" + kLogFileName;
    platetest::WriteFile(path, "old run\n");
    PrintToLog(1, "dropped %d", 1);
    struct stat st {};
    EXPECT_NE(stat(path.c_str(), &st), 0) << "the old log is still there";
    PrintToLog(0, "kept %d", 7);
    const std::string text = platetest::ReadFile(path);
    EXPECT_EQ(text.find("old run"), std::string::npos);
    EXPECT_EQ(text.find("dropped"), std::string::npos);
    EXPECT_NE(text.find("kept 7\n"), std::string::npos) << text;
    std::remove(path.c_str());
}

// The 64-bit seek comes from the image library when it has one; the
// viewer's own stands in for a library without it and refuses offsets that
// do not fit in 32 bits.
TEST(ImageLibraryBinding, SeekIsTheLibrarysOrTheViewersOwn) {
    EXPECT_EQ(BindImageLibrary(kImageModule), &PixIO2Seek64);
    EXPECT_EQ(BindImageLibrary("no-such-image-library.so"), &SeekRow64);

    platetest::TempDir dir("seek");
    const Fixture f{"grey", 64, 4, 8, 1, 1, false, COMPRESSION_NONE, 4};
    WriteTiff(dir.file("grey.tif"), f);
    PixIO2Image* image = PixIO2Create(nullptr, nullptr);
    ASSERT_NE(image, nullptr);
    ASSERT_EQ(PixIO2OpenA(image, dir.file("grey.tif").c_str(), PIXIO2_MODE_READ, 0), 0);
    TIFF* t = TIFFOpen(dir.file("grey.tif").c_str(), "r");
    ASSERT_NE(t, nullptr);
    std::vector<uint8_t> expected(64), got(64);
    ASSERT_EQ(TIFFReadScanline(t, expected.data(), 2, 0), 1);
    TIFFClose(t);
    EXPECT_EQ(SeekRow64(image, int64_t{1} << 32, PIXIO2_SEEK_SET), 20);
    EXPECT_EQ(SeekRow64(image, -(int64_t{1} << 31) - 1, PIXIO2_SEEK_SET), 20);
    ASSERT_EQ(SeekRow64(image, 2 * 64, PIXIO2_SEEK_SET), 0);
    uint32_t n = 0;
    ASSERT_EQ(PixIO2Read(image, got.data(), 64, &n), 0);
    EXPECT_EQ(n, 64u);
    EXPECT_EQ(got, expected);
    PixIO2Destroy(image);
}

TEST(ColourTableFile, EntriesComeFromTheImageBytes) {
    platetest::TempDir dir("lut");
    // 64^4 entries of three bytes: a 4096 x 4096 RGB image, LZW.
    auto entry = [](uint32_t index, uint8_t rgb[3]) {
        rgb[0] = uint8_t(index >> 18 << 2);
        rgb[1] = uint8_t((index >> 12) & 63) << 2;
        rgb[2] = uint8_t(((index >> 6) & 63) + (index & 63));
    };
    const std::string path = dir.file("table.tif");
    ASSERT_TRUE(platescope_test::WriteColourTable(path, entry));
    std::unique_ptr<ColourTable> table = ColourTable::Open(path);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->TotalBytes(), uint64_t{kColourTableEntries} * 3);
    const uint8_t inks[][4] = {{0, 0, 0, 0},       {255, 255, 255, 255}, {4, 8, 12, 16},
                               {200, 100, 50, 25}, {17, 230, 3, 128},    {255, 0, 255, 0}};
    for (const auto& i : inks) {
        uint8_t rgb[3], want[3];
        table->Convert(i[0], i[1], i[2], i[3], rgb);
        entry(ColourTable::Index(i[0], i[1], i[2], i[3]), want);
        EXPECT_EQ(std::vector<uint8_t>(rgb, rgb + 3), std::vector<uint8_t>(want, want + 3))
            << int(i[0]) << " " << int(i[1]) << " " << int(i[2]) << " " << int(i[3]);
    }

    // The same table as a grey image 1000 bytes wide, where entries 333 and
    // 666 cross a row end, gives the same colours: the table is read as one
    // flat stream of bytes.
    const std::string grey = dir.file("grey.tif");
    ASSERT_TRUE(platescope_test::WriteColourTableAsGrey(grey, 1000, entry));
    std::unique_ptr<ColourTable> flat = ColourTable::Open(grey);
    ASSERT_NE(flat, nullptr);
    const uint32_t indices[] = {0, 333, 666, 999, 1000, 332999, 1234567, kColourTableEntries - 1};
    for (uint32_t index : indices) {
        const uint8_t c = uint8_t(index >> 18 << 2), m = uint8_t(((index >> 12) & 63) << 2),
                      y = uint8_t(((index >> 6) & 63) << 2), k = uint8_t((index & 63) << 2);
        ASSERT_EQ(ColourTable::Index(c, m, y, k), index);
        uint8_t usual[3], got[3];
        table->Convert(c, m, y, k, usual);
        flat->Convert(c, m, y, k, got);
        EXPECT_EQ(std::vector<uint8_t>(got, got + 3), std::vector<uint8_t>(usual, usual + 3))
            << index;
    }

    // A file too small to hold every entry opens; an entry past its end
    // takes the formula's colour.
    const std::string small = dir.file("small.tif");
    Fixture f{"small", 64, 64, 8, 3, PHOTOMETRIC_RGB, false, COMPRESSION_NONE, 16};
    WriteTiff(small, f);
    std::unique_ptr<ColourTable> shortTable = ColourTable::Open(small);
    ASSERT_NE(shortTable, nullptr);
    uint8_t rgb[3], formula[3];
    shortTable->Convert(200, 100, 50, 25, rgb);
    CmykToRgb(200, 100, 50, 25, formula);
    EXPECT_EQ(std::vector<uint8_t>(rgb, rgb + 3), std::vector<uint8_t>(formula, formula + 3));
    EXPECT_EQ(shortTable->Reads(), 1u);
    EXPECT_EQ(ColourTable::Open(dir.file("absent.tif")), nullptr);
}

// The colour table is opened as the image library opens a TIFF, without the
// checks the viewer makes of the images it shows: a table under another
// name, or one cut short, gives the entries its file holds (read back here
// with libtiff), and an entry it cannot give takes the formula's colour. A
// pipe is refused at once instead of being waited on.
TEST(ColourTableFile, OpensAsATiffWhateverItsNameAndLength) {
    platetest::TempDir dir("lutopen");
    const Fixture f{"table", 500, 250, 8, 3, PHOTOMETRIC_RGB, false, COMPRESSION_NONE, 16};
    const std::string whole = dir.file("table.tif");
    WriteTiff(whole, f, true);
    const std::string bytes = platetest::ReadFile(whole);
    const std::string renamed = dir.file("table.lut");
    platetest::WriteFile(renamed, bytes);
    const std::string cut = dir.file("cut.tif");
    platetest::WriteFile(cut, bytes.substr(0, bytes.size() * 27 / 100));
    ASSERT_FALSE(LibtiffReadsEveryStrip(cut));

    // The decoded bytes of the whole table, row after row.
    std::vector<uint8_t> decoded;
    {
        TIFF* t = TIFFOpen(whole.c_str(), "r");
        ASSERT_NE(t, nullptr);
        std::vector<uint8_t> row(static_cast<size_t>(TIFFScanlineSize(t)));
        for (uint32_t y = 0; y < f.height; ++y) {
            ASSERT_EQ(TIFFReadScanline(t, row.data(), y, 0), 1);
            decoded.insert(decoded.end(), row.begin(), row.end());
        }
        TIFFClose(t);
    }
    // Entry 10 (black 40) lies in the first rows; entry 100000 (inks 0, 96,
    // 104, 128) in row 200, past the cut.
    const uint8_t early[4] = {0, 0, 0, 40}, late[4] = {0, 96, 104, 128};
    ASSERT_EQ(ColourTable::Index(early[0], early[1], early[2], early[3]), 10u);
    ASSERT_EQ(ColourTable::Index(late[0], late[1], late[2], late[3]), 100000u);
    auto stored = [&](uint32_t index) {
        return std::vector<uint8_t>(decoded.begin() + index * 3, decoded.begin() + index * 3 + 3);
    };
    uint8_t formula[3];
    CmykToRgb(late[0], late[1], late[2], late[3], formula);
    const std::vector<uint8_t> byFormula(formula, formula + 3);

    const struct {
        std::string path;
        bool lateStored; // the late entry comes from the file
    } cases[] = {{whole, true}, {renamed, true}, {cut, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::unique_ptr<ColourTable> table = ColourTable::Open(c.path);
        ASSERT_NE(table, nullptr);
        EXPECT_EQ(table->TotalBytes(), uint64_t{f.width} * f.height * 3);
        uint8_t rgb[3];
        table->Convert(early[0], early[1], early[2], early[3], rgb);
        EXPECT_EQ(std::vector<uint8_t>(rgb, rgb + 3), stored(10));
        table->Convert(late[0], late[1], late[2], late[3], rgb);
        EXPECT_EQ(std::vector<uint8_t>(rgb, rgb + 3), c.lateStored ? stored(100000) : byFormula);
    }

    const std::string pipe = dir.file("table-pipe.tif");
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    EXPECT_EQ(ColourTable::Open(pipe), nullptr);
    EXPECT_EQ(ColourTable::Open(dir.file("absent.tif")), nullptr);
}
