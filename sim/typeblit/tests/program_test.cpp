// The renderer as a program: what it writes for each option of its command
// file (read back with libtiff), its exit codes, and the knobs with which
// tests of its callers make it fail.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platetest/temp.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/sync.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kBound = 60000; // ms; a run that takes longer has hung

std::string Program() {
    const char* bin = std::getenv("PLATE_BIN_DIR");
    return std::string(bin ? bin : ".") + "/typeblit";
}

// A read-back image: header values and, per plane, rows of pixel values
// (0/1 for one-bit images, the samples for 8-bit ones).
struct Image {
    uint32_t width = 0, height = 0;
    uint16_t bits = 0, samples = 0, photometric = 0, compression = 0, planar = 0;
    float xres = 0, yres = 0;
    std::vector<std::vector<std::vector<uint8_t>>> planes; // [plane][row][column]

    // The bounds of the pixels of plane 0 that equal `value`: left, top,
    // right, bottom (exclusive); all zero when there are none.
    std::vector<int64_t> Bounds(uint8_t value) const {
        int64_t l = width, t = height, r = 0, b = 0;
        for (uint32_t y = 0; y < height; ++y)
            for (uint32_t x = 0; x < width; ++x)
                if (planes[0][y][x] == value) {
                    l = std::min<int64_t>(l, x);
                    t = std::min<int64_t>(t, y);
                    r = std::max<int64_t>(r, x + 1);
                    b = std::max<int64_t>(b, y + 1);
                }
        if (r == 0) return {0, 0, 0, 0};
        return {l, t, r, b};
    }
    int64_t Count(uint8_t value) const {
        int64_t n = 0;
        for (const auto& row : planes[0])
            n += std::count(row.begin(), row.end(), value);
        return n;
    }
};

Image ReadTiff(const std::string& path) {
    Image image;
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    if (!tif) {
        ADD_FAILURE() << "libtiff cannot open " << path;
        return image;
    }
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &image.width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &image.height);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &image.bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &image.samples);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &image.photometric);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &image.compression);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &image.planar);
    TIFFGetField(tif, TIFFTAG_XRESOLUTION, &image.xres);
    TIFFGetField(tif, TIFFTAG_YRESOLUTION, &image.yres);
    const uint32_t planes = image.planar == PLANARCONFIG_SEPARATE ? image.samples : 1;
    const uint32_t perPixel = image.planar == PLANARCONFIG_SEPARATE ? 1 : image.samples;
    std::vector<uint8_t> line(TIFFScanlineSize(tif));
    image.planes.assign(
        planes, std::vector<std::vector<uint8_t>>(image.height, std::vector<uint8_t>(image.width)));
    for (uint32_t p = 0; p < planes; ++p)
        for (uint32_t y = 0; y < image.height; ++y) {
            if (TIFFReadScanline(tif, line.data(), y, static_cast<uint16_t>(p)) < 0) {
                ADD_FAILURE() << "row " << y << " of " << path;
                TIFFClose(tif);
                return image;
            }
            for (uint32_t x = 0; x < image.width; ++x)
                image.planes[p][y][x] = image.bits == 1
                                            ? (line[x / 8] >> (7 - x % 8)) & 1
                                            : line[static_cast<std::size_t>(x) * perPixel];
        }
    TIFFClose(tif);
    return image;
}

// A one-bit uncompressed TIFF, min-is-white, with `rows` (0/1 pixels).
void WriteTiff(const std::string& path, const std::vector<std::vector<uint8_t>>& rows, float dpi) {
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tif, nullptr);
    const uint32_t width = static_cast<uint32_t>(rows[0].size());
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(rows.size()));
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 1);
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, dpi);
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, dpi);
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    std::vector<uint8_t> line((width + 7) / 8);
    for (uint32_t y = 0; y < rows.size(); ++y) {
        std::fill(line.begin(), line.end(), 0);
        for (uint32_t x = 0; x < width; ++x)
            if (rows[y][x]) line[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
        TIFFWriteScanline(tif, line.data(), y, 0);
    }
    TIFFClose(tif);
}

class Typeblit : public testing::Test {
protected:
    // Writes the command file and runs the renderer on it; the exit code,
    // or -1 when it had to be ended.
    int Run(const std::string& commands, std::vector<std::string> env = {}) {
        platetest::WriteFile(commandFile_, commands);
        return RunArgs({Program(), "-pr", commandFile_}, std::move(env));
    }
    int RunArgs(const std::vector<std::string>& argv, std::vector<std::string> env = {}) {
        plat::ProcessOptions options;
        options.environment = std::move(env);
        options.null_input = true;
        auto child = plat::start_process(argv, options);
        if (!child) return -2;
        if (plat::wait(*child, kBound) != 0) {
            child->terminate(1);
            return -1;
        }
        return static_cast<int>(child->exit_code());
    }
    std::string Lines(std::initializer_list<std::string> lines) {
        std::string text;
        for (const std::string& l : lines)
            text += l + " \r\r\n";
        return text;
    }
    std::string Quote(const std::string& s) { return "\"" + s + "\""; }

    platetest::TempDir dir_{"typeblit"};
    std::string commandFile_ = dir_.file("bannercmd0.tmp");
    std::string out_ = dir_.file("bannerImg0.tmp");
};

// A new image is the box's size at the -r resolution, one bit deep, in the
// -cmp compression; the text sets bits.
TEST_F(Typeblit, NewImageInEachCompression) {
    const struct {
        const char* word;
        uint16_t code;
    } cases[] = {{"g4", COMPRESSION_CCITTFAX4},
                 {"pb", COMPRESSION_PACKBITS},
                 {"lzw", COMPRESSION_LZW},
                 {"none", COMPRESSION_NONE}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        ASSERT_EQ(
            Run(Lines({"-nowrap", "-cmp " + std::string(c.word), "-o " + Quote(out_),
                       "-r 300.000000 300.000000", "-tr 0.000000", "-p 12", "-ro 1.000000 8.000000",
                       "-box 0.000000 0.000000 10.000000 50.000000", "-t \"BANNER 12\""})),
            0);
        const Image image = ReadTiff(out_);
        EXPECT_EQ(image.compression, c.code);
        EXPECT_EQ(image.width, 591u); // 50 mm at 300 dpi
        EXPECT_EQ(image.height, 118u);
        EXPECT_EQ(image.bits, 1);
        EXPECT_EQ(image.samples, 1);
        EXPECT_EQ(image.photometric, PHOTOMETRIC_MINISWHITE);
        EXPECT_NEAR(image.xres, 300.0, 0.01);
        EXPECT_NEAR(image.yres, 300.0, 0.01);
        // The text starts at the offset, 1 mm (12 pixels) down and 8 mm
        // (94 pixels) across, and stays on one band of rows.
        const std::vector<int64_t> ink = image.Bounds(1);
        ASSERT_GT(image.Count(1), 0);
        EXPECT_GE(ink[0], 94);
        EXPECT_GE(ink[1], 12);
        EXPECT_LT(ink[1], 60);
        EXPECT_LT(ink[3] - ink[1], 60);
    }
    for (const auto& entry : fs::directory_iterator(dir_.path()))
        EXPECT_EQ(entry.path().string().find(".~typeblit"), std::string::npos) << entry.path();
}

// The colour lines of the command file: -invert gives a min-is-black image
// whose background is set and whose text is clear; a colour format gives
// 8-bit samples, chunky for "pixel" and one plane per sample for "plane".
TEST_F(Typeblit, ColourAndPlaneOptions) {
    const std::string common = Lines({"-cmp none", "-o " + Quote(out_), "-r 200 200", "-p 14",
                                      "-box 0 0 8 40", "-t \"Colour\"", "-colourvalue -1"});
    const struct {
        const char* label;
        std::string lines;
        uint16_t bits, samples, photometric, planar;
        uint8_t background, ink;
    } cases[] = {
        {"bilevel inverted", Lines({"-invert", "-planeformat pixel"}), 1, 1, PHOTOMETRIC_MINISBLACK,
         PLANARCONFIG_CONTIG, 1, 0},
        {"grey inverted", Lines({"-invert", "-colourformat MONO", "-planeformat pixel"}), 8, 1,
         PHOTOMETRIC_MINISBLACK, PLANARCONFIG_CONTIG, 255, 0},
        {"grey", Lines({"-colourformat MONO", "-planeformat pixel"}), 8, 1, PHOTOMETRIC_MINISWHITE,
         PLANARCONFIG_CONTIG, 0, 255},
        {"rgb chunky", Lines({"-colourformat RGB", "-planeformat pixel"}), 8, 3, PHOTOMETRIC_RGB,
         PLANARCONFIG_CONTIG, 0, 255},
        {"rgb planes", Lines({"-colourformat RGB", "-planeformat plane"}), 8, 3, PHOTOMETRIC_RGB,
         PLANARCONFIG_SEPARATE, 0, 255},
        {"cmyk planes", Lines({"-colourformat CMYK", "-planeformat plane"}), 8, 4,
         PHOTOMETRIC_SEPARATED, PLANARCONFIG_SEPARATE, 0, 255},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_EQ(Run(common + c.lines), 0);
        const Image image = ReadTiff(out_);
        EXPECT_EQ(image.bits, c.bits);
        EXPECT_EQ(image.samples, c.samples);
        EXPECT_EQ(image.photometric, c.photometric);
        EXPECT_EQ(image.planar, c.planar);
        const int64_t ink = image.Count(c.ink), background = image.Count(c.background);
        EXPECT_GT(ink, 0);
        EXPECT_GT(background, ink);
        EXPECT_EQ(ink + background, int64_t{image.width} * image.height);
        if (c.planar == PLANARCONFIG_SEPARATE) {
            for (const auto& plane : image.planes)
                EXPECT_EQ(plane, image.planes[0]);
        }
    }
}

// Group 4 cannot hold 8-bit samples: they are packed instead.
TEST_F(Typeblit, EightBitImagesAskedForGroup4ArePacked) {
    ASSERT_EQ(
        Run(Lines({"-cmp g4", "-o " + Quote(out_), "-r 100 100", "-box 0 0 5 20", "-t \"G\"",
                   "-colourvalue -1", "-invert", "-colourformat MONO", "-planeformat pixel"})),
        0);
    const Image image = ReadTiff(out_);
    EXPECT_EQ(image.bits, 8);
    EXPECT_EQ(image.compression, COMPRESSION_PACKBITS);
}

// Without -nowrap a text too wide for its box goes on to further lines; with
// it the text stays on one line. A turned text runs down instead of across.
TEST_F(Typeblit, WrapAndRotation) {
    const std::string words = "-t \"WORD WORD WORD WORD WORD WORD WORD WORD\"";
    const std::string base =
        Lines({"-cmp g4", "-o " + Quote(out_), "-r 300 300", "-p 10", "-box 0 0 40 40", words});
    ASSERT_EQ(Run(base), 0);
    const std::vector<int64_t> wrapped = ReadTiff(out_).Bounds(1);
    ASSERT_EQ(Run(base + Lines({"-nowrap"})), 0);
    const std::vector<int64_t> single = ReadTiff(out_).Bounds(1);
    ASSERT_GT(wrapped[2], 0);
    ASSERT_GT(single[2], 0);
    EXPECT_GT(wrapped[3] - wrapped[1], 2 * (single[3] - single[1]));
    EXPECT_GT(single[2] - single[0], wrapped[2] - wrapped[0]);

    const std::string shortText = Lines({"-nowrap", "-cmp g4", "-o " + Quote(out_), "-r 300 300",
                                         "-p 10", "-box 0 0 40 40", "-ro 5 5", "-t \"HHHHHHHH\""});
    ASSERT_EQ(Run(shortText + Lines({"-tr 0"})), 0);
    const std::vector<int64_t> across = ReadTiff(out_).Bounds(1);
    ASSERT_EQ(Run(shortText + Lines({"-tr 90"})), 0);
    const std::vector<int64_t> down = ReadTiff(out_).Bounds(1);
    ASSERT_GT(across[2], 0);
    ASSERT_GT(down[2], 0);
    EXPECT_GT(across[2] - across[0], across[3] - across[1]);
    EXPECT_GT(down[3] - down[1], down[2] - down[0]);
}

// Over an image the text goes into the box on the image's own pixels and
// resolution; with -clip nothing is drawn outside the box.
TEST_F(Typeblit, OverAnImageWithAndWithoutClip) {
    // 400 x 100 pixels at 254 dpi (10 pixels a millimetre), a mark in the
    // top left corner.
    std::vector<std::vector<uint8_t>> rows(100, std::vector<uint8_t>(400, 0));
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
            rows[y][x] = 1;
    const std::string in = dir_.file("job.tif");
    WriteTiff(in, rows, 254.0f);

    // The box from x 5, y 2 to x 15, y 8 mm (given y first): pixels 50..150
    // across by 20..80 down.
    const std::string base =
        Lines({"-nowrap", "-cmp none", "-o " + Quote(out_), "-i " + Quote(in), "-p 24", "-ro 0 0",
               "-box 2 5 8 15", "-t \"A TEXT FAR WIDER THAN ITS BOX\""});
    ASSERT_EQ(Run(base), 0);
    Image image = ReadTiff(out_);
    EXPECT_EQ(image.width, 400u);
    EXPECT_EQ(image.height, 100u);
    EXPECT_NEAR(image.xres, 254.0, 0.01);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
            EXPECT_EQ(image.planes[0][y][x], 1);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
            image.planes[0][y][x] = 0;
    std::vector<int64_t> ink = image.Bounds(1);
    EXPECT_GE(ink[0], 50);
    EXPECT_GE(ink[1], 20);
    EXPECT_GT(ink[2], 150); // runs past the box

    ASSERT_EQ(Run(base + Lines({"-clip"})), 0);
    image = ReadTiff(out_);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
            image.planes[0][y][x] = 0;
    ink = image.Bounds(1);
    ASSERT_GT(ink[2], 0);
    EXPECT_GE(ink[0], 50);
    EXPECT_GE(ink[1], 20);
    EXPECT_LE(ink[2], 150);
    EXPECT_LE(ink[3], 80);
}

// What the renderer read is recorded, one block a run; a quote inside a
// text stays in that one text.
TEST_F(Typeblit, RecordsTheOptionsItRead) {
    const std::string record = dir_.file("record.txt");
    const std::vector<std::string> env = {"TYPEBLIT_RECORD=" + record};
    ASSERT_EQ(Run(Lines({"-nowrap", "-cmp g4", "-o " + Quote(out_), "-r 300 300", "-box 0 0 5 20",
                         "-t \"a\\\" -o \\\"x\"", "-colourvalue -1"}),
                  env),
              0);
    EXPECT_TRUE(fs::exists(out_));
    EXPECT_FALSE(fs::exists(dir_.file("x")));
    ASSERT_EQ(Run("-t \"two\r\r\nlines\" \r\r\n-bogus \r\r\n", env), 2);
    EXPECT_EQ(platetest::ReadFile(record),
              "-pr\t" + commandFile_ + "\n-nowrap\n-cmp\tg4\n-o\t" + out_ +
                  "\n-r\t300\t300\n-box\t0\t0\t5\t20\n-t\ta\" -o \"x\n-colourvalue\t-1\n\n"
                  "-pr\t" +
                  commandFile_ + "\n-t\ttwo\\r\\nlines\n!error\tnot an option: \"-bogus\"\n\n");
}

// The knobs: an exit code, a run that never ends, a run without an image.
TEST_F(Typeblit, Knobs) {
    const std::string record = dir_.file("record.txt");
    const std::string commands =
        Lines({"-cmp g4", "-o " + Quote(out_), "-r 300 300", "-box 0 0 5 20", "-t \"x\""});
    EXPECT_EQ(Run(commands, {"TYPEBLIT_EXIT=3", "TYPEBLIT_RECORD=" + record}), 3);
    EXPECT_FALSE(fs::exists(out_));
    EXPECT_TRUE(fs::exists(record));

    EXPECT_EQ(Run(commands, {"TYPEBLIT_NO_OUTPUT=1"}), 0);
    EXPECT_FALSE(fs::exists(out_));

    // A run that never ends: it has recorded its options and is still there
    // once they are; it is ended by the test.
    const std::string hangRecord = dir_.file("hang.txt");
    platetest::WriteFile(commandFile_, commands);
    plat::ProcessOptions options;
    options.environment = {"TYPEBLIT_HANG=1", "TYPEBLIT_RECORD=" + hangRecord};
    auto child = plat::start_process({Program(), "-pr", commandFile_}, options);
    ASSERT_TRUE(child);
    for (int i = 0; i < 6000 && !fs::exists(hangRecord); ++i)
        plat::sleep_ms(10);
    ASSERT_TRUE(fs::exists(hangRecord));
    plat::sleep_ms(50);
    EXPECT_TRUE(child->running());
    EXPECT_TRUE(child->terminate(7));
    EXPECT_EQ(plat::wait(*child, kBound), 0u);
    EXPECT_FALSE(fs::exists(out_));
}

// Exit codes of a run that cannot be done, and no file left behind by it.
TEST_F(Typeblit, Refusals) {
    EXPECT_EQ(RunArgs({Program()}), 1);
    EXPECT_EQ(RunArgs({Program(), "-pr", dir_.file("missing.tmp")}), 1);
    EXPECT_EQ(Run(Lines({"-o " + Quote(out_), "-r 300 300", "-box 0 0 5 20", "-t \"abc"})), 2);
    EXPECT_EQ(Run(Lines({"-o " + Quote(out_), "-box 0 0 5 20"})), 2);
    EXPECT_EQ(Run(Lines({"-o " + Quote(out_), "-r 300 300", "-box 0 0 5 100000"})), 3);
    EXPECT_EQ(Run(Lines({"-o " + Quote(out_), "-i " + Quote(dir_.file("none.tif"))})), 3);
    platetest::WriteFile(dir_.file("bad.tif"), "II*\0garbage");
    EXPECT_EQ(Run(Lines({"-o " + Quote(out_), "-i " + Quote(dir_.file("bad.tif"))})), 3);
    EXPECT_EQ(Run(Lines({"-o " + Quote(dir_.file("no/such/folder.tif")), "-r 300 300",
                         "-box 0 0 5 20", "-t \"x\""})),
              3);
    EXPECT_FALSE(fs::exists(out_));
    std::vector<std::string> names = dir_.entries();
    std::sort(names.begin(), names.end());
    // A missing input is made empty by the DIB library's load, which then
    // fails.
    EXPECT_EQ(names, (std::vector<std::string>{"bad.tif", "bannercmd0.tmp", "none.tif"}));
    EXPECT_EQ(fs::file_size(dir_.file("none.tif")), 0u);
}

} // namespace
