// JPEG through the library's own codec: round trips of grey, RGB and CMYK
// images, files of the common encoder against its decoder, the resolution
// rules, refusals, and decoding from the top again for a dropped line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>

#include "jpeg/JpegCodec.h"
#include "support/test_support.h"

using namespace pixio2_test;

namespace {

constexpr uint32_t kRead = PIXIO2_MODE_READ;

struct Difference {
    double mean = 0;
    int largest = 0;
};

Difference Compare(const std::vector<Bytes>& a, const std::vector<Bytes>& b) {
    Difference d;
    std::size_t n = 0;
    for (std::size_t l = 0; l < std::min(a.size(), b.size()); ++l)
        for (std::size_t i = 0; i < std::min(a[l].size(), b[l].size()); ++i) {
            const int diff = std::abs(int(a[l][i]) - int(b[l][i]));
            d.mean += diff;
            d.largest = std::max(d.largest, diff);
            ++n;
        }
    d.mean /= std::max<std::size_t>(1, n);
    return d;
}

// Writes a JPEG with PixIO2; the lines it was given.
// Decodes a file with libjpeg, the samples as coded (no colour conversion):
// one row per line; empty when libjpeg refuses the file.
std::vector<Bytes> LibjpegRows(const std::string& name) {
    std::vector<Bytes> rows;
    FILE* f = std::fopen(name.c_str(), "rb");
    if (!f) return rows;
    jpeg_decompress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);
    errors.error_exit = [](j_common_ptr c) { throw static_cast<int>(c->err->msg_code); };
    try {
        jpeg_create_decompress(&info);
        jpeg_stdio_src(&info, f);
        jpeg_read_header(&info, TRUE);
        info.out_color_space = JCS_UNKNOWN;
        info.jpeg_color_space = JCS_UNKNOWN;
        jpeg_start_decompress(&info);
        Bytes row(std::size_t{info.output_width} * info.output_components);
        while (info.output_scanline < info.output_height) {
            JSAMPROW r = row.data();
            jpeg_read_scanlines(&info, &r, 1);
            rows.push_back(row);
        }
        jpeg_finish_decompress(&info);
    } catch (int) {
        rows.clear();
    }
    jpeg_destroy_decompress(&info);
    std::fclose(f);
    return rows;
}

std::vector<Bytes> WriteJpeg(const std::string& name, uint32_t width, uint32_t height,
                             uint32_t samples, int32_t photometric, int32_t quality = 1) {
    Image image;
    EXPECT_EQ(PixIO2OpenA(image, name.c_str(), PIXIO2_MODE_WRITE, PIXIO2_TYPE_JPEG), 0);
    EXPECT_EQ(PixIO2SetWidthPixels(image, width), 0);
    EXPECT_EQ(PixIO2SetHeightPixels(image, height), 0);
    EXPECT_EQ(PixIO2SetBitsPerSample(image, 8), 0);
    EXPECT_EQ(PixIO2SetSamplesPerPixel(image, samples), 0);
    if (photometric >= 0) {
        EXPECT_EQ(PixIO2SetPhotometric(image, photometric), 0);
    }
    EXPECT_EQ(PixIO2SetResolutionDPI(image, 300, 300), 0);
    EXPECT_EQ(PixIO2SetJPEGQuality(image, quality), 0);
    std::vector<Bytes> lines;
    for (uint32_t y = 0; y < height; ++y) {
        lines.push_back(SmoothLine(y, width, samples));
        EXPECT_EQ(PixIO2WriteLine(image, lines.back().data()), 0);
    }
    EXPECT_EQ(PixIO2Close(image), 0);
    return lines;
}

TEST(Jpeg, RoundTrips) {
    TempDir dir;
    struct Case {
        uint32_t samples;
        int32_t photometricWritten, photometricRead;
        bool complemented;
        uint32_t width = 61, height = 45;
    };
    // Two samples are written as given and read back complemented, like
    // every plane the decoder does not convert from luminance and chroma.
    for (const Case& c :
         {Case{1, 0, 0, false}, Case{1, 1, 0, true}, Case{3, -1, 2, false}, Case{4, -1, 5, false},
          Case{3, -1, 2, false, 16, 8}, Case{2, -1, 7, true}}) {
        SCOPED_TRACE(std::to_string(c.samples) + " samples, " + std::to_string(c.width) + "x" +
                     std::to_string(c.height));
        const std::string name = dir.file("r.jpg");
        std::vector<Bytes> written =
            WriteJpeg(name, c.width, c.height, c.samples, c.photometricWritten);
        if (c.complemented)
            for (Bytes& line : written)
                for (uint8_t& b : line)
                    b = static_cast<uint8_t>(~b);
        Image image;
        ASSERT_EQ(PixIO2OpenA(image, name.c_str(), kRead, 0), 0);
        EXPECT_EQ(PixIO2GetType(image), PIXIO2_TYPE_JPEG);
        EXPECT_EQ(PixIO2GetWidthPixels(image), c.width);
        EXPECT_EQ(PixIO2GetHeightPixels(image), c.height);
        EXPECT_EQ(PixIO2GetSamplesPerPixel(image), c.samples);
        EXPECT_EQ(PixIO2GetPhotometric(image), c.photometricRead);
        EXPECT_EQ(PixIO2GetCompression(image), 7u);
        double x = 0;
        EXPECT_EQ(PixIO2GetResolutionDPI(image, &x, nullptr), 0);
        EXPECT_EQ(x, 300.0);
        int32_t error = 0;
        const std::vector<Bytes> read = ReadAllLines(image, &error);
        ASSERT_EQ(error, 0);
        ASSERT_EQ(read.size(), written.size());
        const Difference d = Compare(read, written);
        EXPECT_LT(d.mean, 4.0);
        EXPECT_LT(d.largest, 48);
        if (c.samples == 2) {
            // No image format of djpeg holds two samples: libjpeg itself
            // reads the planes as coded, the complement of what was read.
            const std::vector<Bytes> coded = LibjpegRows(name);
            ASSERT_EQ(coded.size(), read.size());
            std::vector<Bytes> complement = coded;
            for (Bytes& line : complement)
                for (uint8_t& b : line)
                    b = static_cast<uint8_t>(~b);
            EXPECT_LE(Compare(complement, read).largest, 3);
        } else if (HaveProgram("djpeg")) {
            std::string out;
            EXPECT_EQ(RunProgram({"djpeg", "-outfile", "/dev/null", name}, &out), 0);
        }
    }
}

TEST(Jpeg, FilesOfTheCommonEncoderDecodeLikeItsDecoder) {
    if (!HaveProgram("cjpeg") || !HaveProgram("djpeg"))
        GTEST_SKIP() << "cjpeg and djpeg are not installed";
    TempDir dir;
    const uint32_t width = 83, height = 57;
    for (bool colour : {false, true}) {
        SCOPED_TRACE(colour ? "colour" : "grey");
        const uint32_t samples = colour ? 3 : 1;
        std::string header = std::string(colour ? "P6\n" : "P5\n") + std::to_string(width) + " " +
                             std::to_string(height) + "\n255\n";
        Bytes pnm(header.begin(), header.end());
        for (uint32_t y = 0; y < height; ++y) {
            const Bytes line = SmoothLine(y, width, samples);
            pnm.insert(pnm.end(), line.begin(), line.end());
        }
        WriteFile(dir.file("in.pnm"), pnm);
        for (const char* sampling : {"1x1", "2x2"}) {
            if (!colour && std::string(sampling) == "2x2") continue;
            ASSERT_EQ(RunProgram({"cjpeg", "-baseline", "-quality", "90", "-sample", sampling,
                                  "-outfile", dir.file("c.jpg"), dir.file("in.pnm")}),
                      0);
            // Chroma is enlarged by repeating samples, as -nosmooth does.
            ASSERT_EQ(RunProgram({"djpeg", "-nosmooth", "-pnm", "-outfile", dir.file("out.pnm"),
                                  dir.file("c.jpg")}),
                      0);
            const Bytes reference = ReadFile(dir.file("out.pnm"));
            std::vector<Bytes> expected;
            const std::size_t start = reference.size() - std::size_t{width} * height * samples;
            for (uint32_t y = 0; y < height; ++y)
                expected.emplace_back(
                    reference.begin() + static_cast<long>(start + y * width * samples),
                    reference.begin() + static_cast<long>(start + (y + 1) * width * samples));
            Image image;
            ASSERT_EQ(PixIO2OpenA(image, dir.file("c.jpg").c_str(), kRead, 0), 0);
            std::vector<Bytes> lines = ReadAllLines(image);
            ASSERT_EQ(lines.size(), height);
            if (!colour) // grey comes out min-is-white
                for (Bytes& line : lines)
                    for (uint8_t& b : line)
                        b = static_cast<uint8_t>(~b);
            const Difference d = Compare(lines, expected);
            EXPECT_LT(d.mean, 1.5) << sampling << " largest " << d.largest;
            EXPECT_LE(d.largest, 12) << sampling << " mean " << d.mean;
        }
    }
}

// The JPEG without its APP0 segment: no resolution anywhere.
Bytes WithoutApp0(const Bytes& jpeg) {
    if (jpeg.size() < 6 || jpeg[2] != 0xFF || jpeg[3] != 0xE0) return jpeg;
    const std::size_t length = std::size_t{jpeg[4]} << 8 | jpeg[5];
    Bytes out(jpeg.begin(), jpeg.begin() + 2);
    out.insert(out.end(), jpeg.begin() + 4 + static_cast<long>(length), jpeg.end());
    return out;
}

TEST(Jpeg, ResolutionFallsBackTo72) {
    if (!HaveProgram("cjpeg")) GTEST_SKIP() << "cjpeg is not installed";
    TempDir dir;
    std::string header = "P5\n16 16\n255\n";
    Bytes pgm(header.begin(), header.end());
    pgm.resize(pgm.size() + 256, 90);
    WriteFile(dir.file("in.pgm"), pgm);
    ASSERT_EQ(RunProgram({"cjpeg", "-outfile", dir.file("a.jpg"), dir.file("in.pgm")}), 0);
    WriteFile(dir.file("b.jpg"), WithoutApp0(ReadFile(dir.file("a.jpg"))));
    Image image;
    ASSERT_EQ(PixIO2OpenA(image, dir.file("b.jpg").c_str(), kRead, 0), 0);
    double x = 0, y = 0;
    ASSERT_EQ(PixIO2GetResolutionDPI(image, &x, &y), 0);
    EXPECT_EQ(x, 72.0);
    EXPECT_EQ(y, 72.0);
}

// The decoded lines of a JPEG file as djpeg gives them (chroma enlarged by
// repeating samples, as -nosmooth does); empty when djpeg fails.
std::vector<Bytes> DecodeWithDjpeg(const TempDir& dir, const std::string& jpeg, uint32_t width,
                                   uint32_t height, uint32_t samples) {
    if (RunProgram({"djpeg", "-nosmooth", "-pnm", "-outfile", dir.file("djpeg.pnm"), jpeg}) != 0)
        return {};
    const Bytes pnm = ReadFile(dir.file("djpeg.pnm"));
    const std::size_t bytes = std::size_t{width} * height * samples;
    if (pnm.size() < bytes) return {};
    std::vector<Bytes> lines;
    const std::size_t start = pnm.size() - bytes;
    for (uint32_t y = 0; y < height; ++y)
        lines.emplace_back(
            pnm.begin() + static_cast<long>(start + std::size_t{y} * width * samples),
            pnm.begin() + static_cast<long>(start + std::size_t{y + 1} * width * samples));
    return lines;
}

// Photos as ImageMagick writes them: optimised Huffman tables, JFIF density,
// both common samplings, a size whose last band is partly outside the image,
// and metadata (here a long comment) that fill more than the first 64 KB.
TEST(Jpeg, ImageMagickPhotosDecodeLikeDjpeg) {
    if (!HaveProgram("convert") || !HaveProgram("djpeg"))
        GTEST_SKIP() << "ImageMagick and djpeg are needed";
    TempDir dir;
    const uint32_t width = 2000, height = 1500;
    ASSERT_EQ(RunProgram({"convert", "-size", "2000x1500", "-seed", "5", "plasma:fractal",
                          dir.file("photo.ppm")}),
              0);
    const std::string comment(100000, 'c');
    struct Case {
        const char* sampling;
        bool comment;
    };
    for (const Case& c : {Case{"4:2:0", false}, Case{"4:4:4", false}, Case{"4:2:0", true}}) {
        SCOPED_TRACE(std::string(c.sampling) + (c.comment ? " with a long comment" : ""));
        const std::string name = dir.file("photo.jpg");
        std::vector<std::string> argv = {"convert",
                                         dir.file("photo.ppm"),
                                         "-type",
                                         "TrueColor",
                                         "-sampling-factor",
                                         c.sampling,
                                         "-density",
                                         "300"};
        if (c.comment) argv.insert(argv.end(), {"-set", "comment", comment});
        argv.push_back(name);
        ASSERT_EQ(RunProgram(argv), 0);
        if (c.comment) {
            ASSERT_GT(ReadFile(name).size(), 100000u); // the comment went in
        }
        const std::vector<Bytes> expected = DecodeWithDjpeg(dir, name, width, height, 3);
        ASSERT_EQ(expected.size(), height);
        Image image;
        ASSERT_EQ(PixIO2OpenA(image, name.c_str(), kRead | PIXIO2_MODE_CACHE_BUDGET, 0), 0);
        EXPECT_EQ(PixIO2GetType(image), PIXIO2_TYPE_JPEG);
        EXPECT_EQ(PixIO2GetWidthPixels(image), width);
        EXPECT_EQ(PixIO2GetHeightPixels(image), height);
        EXPECT_EQ(PixIO2GetSamplesPerPixel(image), 3u);
        EXPECT_EQ(PixIO2GetPhotometric(image), 2);
        double x = 0, y = 0;
        EXPECT_EQ(PixIO2GetResolutionDPI(image, &x, &y), 0);
        EXPECT_EQ(x, 300.0);
        EXPECT_EQ(y, 300.0);
        int32_t error = 0;
        std::vector<Bytes> lines = ReadAllLines(image, &error);
        ASSERT_EQ(error, 0);
        ASSERT_EQ(lines.size(), height);
        // Two inverse transforms of the same coefficients. The codec's rounds
        // both passes down and takes the square root of 2 as a sum of
        // rounded-down shifts: up to 5 levels below the exact transform on a
        // plane, about half a level on average, and on a colour sample up to
        // 14 with 1.772 times the chroma's; djpeg's rounds to within a level,
        // and the two colour conversions round differently.
        const Difference d = Compare(lines, expected);
        EXPECT_LT(d.mean, 1.5) << "largest " << d.largest;
        EXPECT_LE(d.largest, 16) << "mean " << d.mean;
        // Back to the top: the decoder starts again on the same headers.
        Bytes line(std::size_t{width} * 3);
        ASSERT_EQ(PixIO2SeekLine(image, 0, PIXIO2_SEEK_SET), 0);
        ASSERT_EQ(PixIO2ReadLine(image, line.data()), 0);
        EXPECT_EQ(line, lines[0]);
    }
}

// A readable JPEG the decoder does not take is refused for what it is: a
// coding the library does not read, or data that are no JPEG; never as a
// file that cannot be opened.
TEST(Jpeg, RefusalsNameTheirCause) {
    if (!HaveProgram("convert")) GTEST_SKIP() << "ImageMagick is needed";
    TempDir dir;
    struct Case {
        std::vector<std::string> options;
        int32_t error;
    };
    const Case cases[] = {
        {{"-type", "TrueColor", "-interlace", "JPEG"}, PIXIO2_E_UNSUPPORTED_COMPRESSION},
        {{"-type", "TrueColor", "-sampling-factor", "4:2:2"}, PIXIO2_E_UNSUPPORTED_COMPRESSION},
        {{"-colorspace", "Gray"}, PIXIO2_OK},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {"convert", "-size", "64x48", "gradient:red-blue"};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        argv.push_back(dir.file("x.jpg"));
        ASSERT_EQ(RunProgram(argv), 0);
        Image image;
        EXPECT_EQ(PixIO2OpenA(image, dir.file("x.jpg").c_str(), kRead, PIXIO2_TYPE_JPEG), c.error)
            << c.options[2];
        if (c.error != PIXIO2_OK) {
            // Found by its name, it fails with the last candidate's error.
            Image last, found;
            const int32_t expected =
                PixIO2OpenA(last, dir.file("x.jpg").c_str(), kRead, PIXIO2_TYPE_RASTER);
            ASSERT_NE(expected, PIXIO2_OK);
            EXPECT_EQ(PixIO2OpenA(found, dir.file("x.jpg").c_str(), kRead, 0), expected)
                << c.options[2];
        }
    }
    // Cut inside its tables: a damaged file, not a missing one.
    Bytes data = ReadFile(dir.file("x.jpg"));
    data.resize(120);
    WriteFile(dir.file("cut.jpg"), data);
    Image image;
    EXPECT_EQ(PixIO2OpenA(image, dir.file("cut.jpg").c_str(), kRead, 0), PIXIO2_E_FILE_FORMAT);
    EXPECT_EQ(PixIO2OpenA(image, dir.file("missing.jpg").c_str(), kRead, 0), PIXIO2_E_OPEN_FAILED);
    // Cut inside metadata that run past the first 64 KB.
    ASSERT_EQ(RunProgram({"convert", "-size", "64x48", "gradient:red-blue", "-set", "comment",
                          std::string(120000, 'c'), dir.file("long.jpg")}),
              0);
    data = ReadFile(dir.file("long.jpg"));
    ASSERT_GT(data.size(), 120000u);
    data.resize(110000);
    WriteFile(dir.file("long-cut.jpg"), data);
    EXPECT_EQ(PixIO2OpenA(image, dir.file("long-cut.jpg").c_str(), kRead, 0), PIXIO2_E_FILE_FORMAT);
}

// A file the decoder takes whose colour kind the handler has no layout for
// fails to open with 1001, named or found by its content.
TEST(Jpeg, UnknownColourKindFailsToOpen) {
    TempDir dir;
    const std::string name = dir.file("k.jpg");
    WriteJpeg(name, 61, 45, 3, -1);
    Bytes data = ReadFile(name);
    const std::string id = "Corvane";
    const auto at = std::search(data.begin(), data.end(), id.begin(), id.end());
    ASSERT_NE(at, data.end());
    const std::size_t kind = std::size_t(at - data.begin()) + id.size() + 16;
    ASSERT_LT(kind, data.size());
    {
        Image image;
        ASSERT_EQ(PixIO2OpenA(image, name.c_str(), kRead, PIXIO2_TYPE_JPEG), 0) << int(data[kind]);
    }
    for (uint8_t value : {uint8_t{0}, uint8_t{9}}) {
        data[kind] = value;
        WriteFile(name, data);
        Image image;
        const int32_t expected = value == 0 ? PIXIO2_OK : PIXIO2_E_OPEN_FAILED;
        EXPECT_EQ(PixIO2OpenA(image, name.c_str(), kRead, PIXIO2_TYPE_JPEG), expected)
            << int(value);
    }
}

// A frame of no width or no height is a damaged file: the decoder answers
// it once the headers are read, and the open fails with nothing left behind
// (the failed start keeps no decoder).
TEST(Jpeg, AFrameOfNoWidthOrHeightIsAFormatError) {
    TempDir dir;
    const std::string name = dir.file("z.jpg");
    WriteJpeg(name, 61, 45, 3, -1);
    const Bytes data = ReadFile(name);
    const uint8_t sof[] = {0xFF, 0xC0};
    const auto at = std::search(data.begin(), data.end(), std::begin(sof), std::end(sof));
    ASSERT_NE(at, data.end());
    const std::size_t frame = std::size_t(at - data.begin());
    for (std::size_t field : {frame + 5, frame + 7}) { // height, width
        Bytes edited = data;
        edited[field] = edited[field + 1] = 0;
        WriteFile(name, edited);
        Image named, found;
        EXPECT_EQ(PixIO2OpenA(named, name.c_str(), kRead, PIXIO2_TYPE_JPEG), PIXIO2_E_FILE_FORMAT);
        EXPECT_NE(PixIO2OpenA(found, name.c_str(), kRead, 0), PIXIO2_OK);
    }
}

TEST(Jpeg, DroppedAndSpilledLines) {
    TempDir dir;
    const std::string name = dir.file("long.jpg");
    WriteJpeg(name, 200, 300, 3, -1);
    std::vector<Bytes> reference;
    {
        Image image;
        ASSERT_EQ(PixIO2OpenA(image, name.c_str(), kRead, 0), 0);
        reference = ReadAllLines(image);
        ASSERT_EQ(reference.size(), 300u);
    }
    for (uint32_t mode : {uint32_t{PIXIO2_MODE_CACHE_BUDGET},
                          uint32_t{PIXIO2_MODE_SPILL_FILE | PIXIO2_MODE_CACHE_BUDGET}}) {
        Image image;
        ASSERT_EQ(PixIO2SetCacheFolderA(image, dir.path().c_str()), 0);
        ASSERT_EQ(PixIO2OpenA(image, name.c_str(), kRead | mode, 0), 0);
        ASSERT_EQ(PixIO2SetCacheMemory(image, 1), 0);
        Bytes line(600);
        for (uint32_t y : {100u, 0u, 299u, 1u, 150u}) {
            ASSERT_EQ(PixIO2SeekLine(image, static_cast<int32_t>(y), PIXIO2_SEEK_SET), 0);
            ASSERT_EQ(PixIO2ReadLine(image, line.data()), 0);
            EXPECT_EQ(line, reference[y]) << mode << " line " << y;
        }
    }
}

// Where the headers of a JPEG end: the byte after its start-of-scan segment.
std::size_t HeadersEnd(const Bytes& jpeg) {
    std::size_t at = 2;
    while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF) {
        const bool scan = jpeg[at + 1] == 0xDA;
        at += 2 + (std::size_t{jpeg[at + 2]} << 8 | jpeg[at + 3]);
        if (scan) return at;
    }
    return 0;
}

// The JPEG with comment segments in front of its scan, so that its headers
// end exactly at byte `end` of the file.
Bytes WithHeadersEndingAt(const Bytes& jpeg, std::size_t end) {
    const std::size_t headers = HeadersEnd(jpeg);
    std::size_t scan = 2;
    while (jpeg[scan + 1] != 0xDA)
        scan += 2 + (std::size_t{jpeg[scan + 2]} << 8 | jpeg[scan + 3]);
    Bytes out(jpeg.begin(), jpeg.begin() + static_cast<long>(scan));
    for (std::size_t pad = end - headers; pad > 0;) {
        // A segment takes 4 to 65537 bytes; the last one keeps at least 4.
        std::size_t size = std::min<std::size_t>(pad, 65537);
        if (pad - size > 0 && pad - size < 4) size = pad - 4;
        const std::size_t length = size - 2;
        out.insert(out.end(), {0xFF, 0xFE, uint8_t(length >> 8), uint8_t(length & 0xFF)});
        out.insert(out.end(), size - 4, 'c');
        pad -= size;
    }
    out.insert(out.end(), jpeg.begin() + static_cast<long>(scan), jpeg.end());
    return out;
}

// Headers that end exactly where the first read of the file ends (the first
// 64 KB, or the larger top read for headers past it): the scan data start in
// the next read, and every line decodes as in the file without the padding,
// also when the decoder starts again from the top for a dropped line.
TEST(Jpeg, HeadersEndingAtTheEndOfTheFirstRead) {
    TempDir dir;
    const uint32_t width = 200, height = 300;
    const std::string plain = dir.file("plain.jpg");
    WriteJpeg(plain, width, height, 3, -1);
    std::vector<Bytes> reference;
    {
        Image image;
        ASSERT_EQ(PixIO2OpenA(image, plain.c_str(), kRead, 0), 0);
        reference = ReadAllLines(image);
        ASSERT_EQ(reference.size(), height);
    }
    const Bytes data = ReadFile(plain);
    ASSERT_GT(data.size() - HeadersEnd(data), 4096u); // scan data to read
    for (std::size_t end : {std::size_t{65536}, std::size_t{131072}}) {
        SCOPED_TRACE("headers end at " + std::to_string(end));
        const std::string name = dir.file("padded.jpg");
        const Bytes padded = WithHeadersEndingAt(data, end);
        ASSERT_EQ(HeadersEnd(padded), end);
        WriteFile(name, padded);
        Image image;
        ASSERT_EQ(PixIO2OpenA(image, name.c_str(), kRead | PIXIO2_MODE_CACHE_BUDGET, 0), 0);
        ASSERT_EQ(PixIO2GetWidthPixels(image), width);
        int32_t error = 0;
        const std::vector<Bytes> lines = ReadAllLines(image, &error);
        ASSERT_EQ(error, 0);
        ASSERT_EQ(lines.size(), height);
        EXPECT_TRUE(lines == reference);
        ASSERT_EQ(PixIO2SetCacheMemory(image, 1), 0);
        Bytes line(std::size_t{width} * 3);
        for (uint32_t y : {0u, 299u, 5u}) {
            ASSERT_EQ(PixIO2SeekLine(image, static_cast<int32_t>(y), PIXIO2_SEEK_SET), 0);
            ASSERT_EQ(PixIO2ReadLine(image, line.data()), 0) << "line " << y;
            EXPECT_EQ(line, reference[y]) << "line " << y;
        }
    }
}

TEST(Jpeg, TruncatedFilesFailInsteadOfMakingUpRows) {
    TempDir dir;
    WriteJpeg(dir.file("whole.jpg"), 256, 256, 1, 0);
    Bytes data = ReadFile(dir.file("whole.jpg"));
    data.resize(data.size() * 2 / 3);
    WriteFile(dir.file("half.jpg"), data);
    Image image;
    ASSERT_EQ(PixIO2OpenA(image, dir.file("half.jpg").c_str(), kRead, 0), 0);
    Bytes line(256);
    int32_t result = 0;
    uint32_t y = 0;
    for (; y < 256 && result == 0; ++y)
        result = PixIO2ReadLine(image, line.data());
    EXPECT_NE(result, 0);
    EXPECT_LT(y, 256u);
}

// A write image closed before its last line is coded has no last band and no
// end marker: the close says the data were short, and only a whole image
// closes with 0 (and decodes elsewhere to all its rows).
TEST(Jpeg, ClosingBeforeTheLastLineIsInsufficientData) {
    TempDir dir;
    constexpr uint32_t kWidth = 40, kHeight = 24;
    struct Case {
        uint32_t bytes; // written before the close
        int32_t closed;
    };
    for (const Case& c :
         {Case{0, PIXIO2_E_INSUFFICIENT_DATA}, Case{kWidth, PIXIO2_E_INSUFFICIENT_DATA},
          Case{kWidth * (kHeight - 1), PIXIO2_E_INSUFFICIENT_DATA},
          Case{kWidth * kHeight - 1, PIXIO2_E_INSUFFICIENT_DATA},
          Case{kWidth * kHeight, PIXIO2_OK}}) {
        SCOPED_TRACE(c.bytes);
        const std::string name = dir.file("cut.jpg");
        Image image;
        ASSERT_EQ(PixIO2OpenA(image, name.c_str(), PIXIO2_MODE_WRITE, PIXIO2_TYPE_JPEG), 0);
        ASSERT_EQ(PixIO2SetWidthPixels(image, kWidth), 0);
        ASSERT_EQ(PixIO2SetHeightPixels(image, kHeight), 0);
        ASSERT_EQ(PixIO2SetBitsPerSample(image, 8), 0);
        ASSERT_EQ(PixIO2SetSamplesPerPixel(image, 1), 0);
        ASSERT_EQ(PixIO2SetPhotometric(image, 0), 0);
        Bytes data;
        for (uint32_t y = 0; y < kHeight; ++y) {
            const Bytes line = SmoothLine(y, kWidth, 1);
            data.insert(data.end(), line.begin(), line.end());
        }
        uint32_t done = 0;
        if (c.bytes) {
            ASSERT_EQ(PixIO2Write(image, data.data(), c.bytes, &done), 0);
        }
        EXPECT_EQ(PixIO2Close(image), c.closed);
        if (c.closed == PIXIO2_OK) {
            EXPECT_EQ(LibjpegRows(name).size(), kHeight);
        }
    }
}

// Colour images 14 pixels wide or less: the encoder's headers (JFIF, Adobe
// and its own segment) do not fit its coded-output buffer. Every line is
// refused with the encoder's code and the close does not call the file
// whole; at 15 pixels the image is written.
TEST(Jpeg, ANarrowColourImageWhoseHeadersDoNotFitIsRefused) {
    TempDir dir;
    constexpr uint32_t kHeight = 12;
    for (const uint32_t width : {1u, 14u, 15u}) {
        SCOPED_TRACE(width);
        const bool fits = width == 15;
        const std::string name = dir.file("narrow" + std::to_string(width) + ".jpg");
        Image image;
        ASSERT_EQ(PixIO2OpenA(image, name.c_str(), PIXIO2_MODE_WRITE, PIXIO2_TYPE_JPEG), 0);
        ASSERT_EQ(PixIO2SetWidthPixels(image, width), 0);
        ASSERT_EQ(PixIO2SetHeightPixels(image, kHeight), 0);
        ASSERT_EQ(PixIO2SetBitsPerSample(image, 8), 0);
        ASSERT_EQ(PixIO2SetSamplesPerPixel(image, 3), 0);
        ASSERT_EQ(PixIO2SetPhotometric(image, 2), 0);
        for (uint32_t y = 0; y < kHeight; ++y) {
            const Bytes line = SmoothLine(y, width, 3);
            EXPECT_EQ(PixIO2WriteLine(image, line.data()), fits ? 0 : JPEG_E_HEADER_WRITE) << y;
        }
        EXPECT_EQ(PixIO2Close(image), fits ? PIXIO2_OK : PIXIO2_E_INSUFFICIENT_DATA);
        EXPECT_EQ(LibjpegRows(name).size(), fits ? kHeight : 0u);
    }
}

TEST(Jpeg, WriterRefusals) {
    TempDir dir;
    struct Case {
        uint32_t width, bits, samples;
        int32_t error, photometric;
    };
    // Sample counts other than 1, 3 and 4 are taken as RGB and go to the
    // encoder, which refuses more than four.
    for (const Case& c :
         {Case{0, 8, 1, PIXIO2_E_FILE_FORMAT, -1}, Case{16, 1, 1, PIXIO2_E_OPEN_FAILED, 0},
          Case{16, 8, 5, JPEG_E_NO_COMPONENTS, 2}, Case{16, 1, 3, PIXIO2_E_OPEN_FAILED, -1}}) {
        Image image;
        ASSERT_EQ(
            PixIO2OpenA(image, dir.file("x.jpg").c_str(), PIXIO2_MODE_WRITE, PIXIO2_TYPE_JPEG), 0);
        if (c.width) {
            ASSERT_EQ(PixIO2SetWidthPixels(image, c.width), 0);
        }
        ASSERT_EQ(PixIO2SetHeightPixels(image, 16), 0);
        ASSERT_EQ(PixIO2SetBitsPerSample(image, c.bits), 0);
        ASSERT_EQ(PixIO2SetSamplesPerPixel(image, c.samples), 0);
        const Bytes line(64, 0);
        EXPECT_EQ(PixIO2Write(image, line.data(), 1, nullptr), c.error)
            << c.width << " " << c.bits << " " << c.samples;
        EXPECT_EQ(PixIO2GetPhotometric(image), c.photometric) << c.samples;
    }
}

} // namespace
