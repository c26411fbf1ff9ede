// The low-res programs' behaviour of the library (PixIO2SetLowResMode) and
// the JPEG codec's stream entry points.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "pixio2/PixIO2Jpeg.h"
#include "support/test_support.h"

using namespace pixio2_test;

namespace {

// Switches the low-res behaviour on or off for a scope.
class Mode {
public:
    explicit Mode(bool on) : previous_(PixIO2SetLowResMode(on ? 1 : 0)) {}
    ~Mode() { PixIO2SetLowResMode(previous_); }

private:
    int32_t previous_;
};

void WriteJpeg(const std::string& name, uint32_t width, uint32_t height) {
    Image image;
    ASSERT_EQ(PixIO2OpenA(image, name.c_str(), PIXIO2_MODE_WRITE, PIXIO2_TYPE_JPEG), 0);
    ASSERT_EQ(PixIO2SetWidthPixels(image, width), 0);
    ASSERT_EQ(PixIO2SetHeightPixels(image, height), 0);
    ASSERT_EQ(PixIO2SetBitsPerSample(image, 8), 0);
    ASSERT_EQ(PixIO2SetSamplesPerPixel(image, 3), 0);
    ASSERT_EQ(PixIO2SetResolutionDPI(image, 300, 300), 0);
    for (uint32_t y = 0; y < height; ++y)
        ASSERT_EQ(PixIO2WriteLine(image, SmoothLine(y, width, 3).data()), 0);
    ASSERT_EQ(PixIO2Close(image), 0);
}

double MeanDifference(const Bytes& a, const Bytes& b) {
    double sum = 0;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        sum += std::abs(int(a[i]) - int(b[i]));
    return sum / std::max<std::size_t>(1, std::min(a.size(), b.size()));
}

void WriteTiff(const std::string& name) {
    WriteFile(name, TiffBuilder::Basic(16, 4, 8, 1, 4).Strip(Bytes(64, 0x40)).Build());
}

struct Opened {
    int32_t result;
    int32_t type;
    std::string typeString;
};

Opened OpenRead(const std::string& name, int32_t type = 0) {
    Image image;
    Opened opened;
    opened.result = PixIO2OpenA(image, name.c_str(), PIXIO2_MODE_READ, type);
    opened.type = opened.result == 0 ? PixIO2GetType(image) : -1;
    opened.typeString = opened.result == 0 ? PixIO2GetTypeString(image) : "";
    return opened;
}

TEST(LowResMode, OpenForReading) {
    TempDir dir;
    // Bytes no format recognises; a raw bitmap handler takes any file.
    WriteFile(dir.file("x.mem"), Bytes(4096, 0x5A));
    WriteTiff(dir.file("t.mem"));
    WriteJpeg(dir.file("j.tif"), 64, 32);
    WriteJpeg(dir.file("j.jpg"), 64, 32);
    WriteTiff(dir.file("t.tif"));
    struct Case {
        const char* name;
        int32_t type;   // asked for
        int32_t normal; // type opened without the mode, -1 failed
        int32_t lowRes; // type opened with it, -1 failed
        const char* lowResString;
    } cases[] = {
        {"x.mem", 0, PIXIO2_TYPE_RAW_BITMAP, -1, ""},
        // Without the mode a ".mem" file is a raw bitmap whatever it holds.
        {"t.mem", 0, PIXIO2_TYPE_RAW_BITMAP, PIXIO2_TYPE_TIFF, "TIFF"},
        {"j.tif", 0, PIXIO2_TYPE_JPEG, PIXIO2_TYPE_JPEG, "Unknown type"},
        {"j.jpg", 0, PIXIO2_TYPE_JPEG, PIXIO2_TYPE_JPEG, "Unknown type"},
        {"t.tif", 0, PIXIO2_TYPE_TIFF, PIXIO2_TYPE_TIFF, "TIFF"},
        {"x.mem", PIXIO2_TYPE_RAW_BITMAP, PIXIO2_TYPE_RAW_BITMAP, PIXIO2_TYPE_RAW_BITMAP,
         "Raw bitmap"},
    };
    for (const Case& c : cases) {
        {
            Mode off(false);
            EXPECT_EQ(OpenRead(dir.file(c.name), c.type).type, c.normal) << c.name;
        }
        Mode on(true);
        const Opened opened = OpenRead(dir.file(c.name), c.type);
        EXPECT_EQ(opened.type, c.lowRes) << c.name;
        EXPECT_EQ(opened.typeString, c.lowResString) << c.name;
        if (c.lowRes < 0) {
            EXPECT_NE(opened.result, 0) << c.name;
        }
    }
    Mode on(true);
    EXPECT_EQ(OpenRead(dir.file("none.tif")).result, PIXIO2_E_OPEN_FAILED);
    EXPECT_EQ(OpenRead(dir.path()).result, PIXIO2_E_OPEN_FAILED);
    EXPECT_EQ(OpenRead(dir.file("t.tif"), PIXIO2_TYPE_RASTER).result, PIXIO2_E_UNKNOWN);
}

TEST(LowResMode, TypeTableAndWrites) {
    TempDir dir;
    struct Case {
        bool lowRes;
        int32_t count;
        int32_t rasGuess;
        int32_t writePageBuffer;
        int32_t writeRaster;
    } cases[] = {{false, 6, PIXIO2_TYPE_RASTER, -1, -1}, {true, 5, 0, 20, 20}};
    for (const Case& c : cases) {
        Mode mode(c.lowRes);
        EXPECT_EQ(PixIO2CountTypes(), c.count);
        EXPECT_EQ(PixIO2GuessType("page.ras"), c.rasGuess);
        EXPECT_EQ(PixIO2GuessType("page.JPG"), PIXIO2_TYPE_JPEG);
        Image pgb, ras, tif;
        const int32_t pgbResult =
            PixIO2OpenA(pgb, dir.file("w.pgb").c_str(), PIXIO2_MODE_WRITE, PIXIO2_TYPE_PAGEBUFFER);
        const int32_t rasResult =
            PixIO2OpenA(ras, dir.file("w.ras").c_str(), PIXIO2_MODE_WRITE, PIXIO2_TYPE_RASTER);
        if (c.writePageBuffer >= 0) {
            EXPECT_EQ(pgbResult, c.writePageBuffer);
            EXPECT_EQ(rasResult, c.writeRaster);
        } else {
            // Without the mode these fail with the library's own codes.
            EXPECT_NE(pgbResult, PIXIO2_E_UNKNOWN);
            EXPECT_NE(rasResult, PIXIO2_E_UNKNOWN);
        }
        EXPECT_EQ(PixIO2OpenA(tif, dir.file("w.tif").c_str(), PIXIO2_MODE_WRITE, PIXIO2_TYPE_TIFF),
                  0);
    }
}

// A JPEG write the codec cannot take (no size, a 1-bit grey image) is
// refused with 20 by the low-res programs' copy, with the library's own
// codes otherwise.
TEST(LowResMode, RefusedJpegWritesGiveTwenty) {
    TempDir dir;
    struct Case {
        const char* what;
        uint32_t width, bits;
        int32_t photometric; // -1: none set
    } cases[] = {
        {"no width", 0, 8, -1}, {"1-bit grey", 16, 1, 0}, {"1-bit photometric 1", 16, 1, 1}};
    for (const bool lowRes : {false, true}) {
        Mode mode(lowRes);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (lowRes ? " (low-res)" : ""));
            Image image;
            ASSERT_EQ(
                PixIO2OpenA(image, dir.file("r.jpg").c_str(), PIXIO2_MODE_WRITE, PIXIO2_TYPE_JPEG),
                0);
            if (c.width) {
                ASSERT_EQ(PixIO2SetWidthPixels(image, c.width), 0);
            }
            ASSERT_EQ(PixIO2SetHeightPixels(image, 2), 0);
            ASSERT_EQ(PixIO2SetBitsPerSample(image, c.bits), 0);
            ASSERT_EQ(PixIO2SetSamplesPerPixel(image, 1), 0);
            if (c.photometric >= 0) {
                ASSERT_EQ(PixIO2SetPhotometric(image, c.photometric), 0);
            }
            const std::vector<uint8_t> line(64, 0x55);
            const int32_t result = PixIO2WriteLine(image, line.data());
            if (lowRes) {
                EXPECT_EQ(result, PIXIO2_E_UNKNOWN);
            } else {
                EXPECT_NE(result, 0);
                EXPECT_NE(result, PIXIO2_E_UNKNOWN);
            }
            (void)PixIO2Close(image);
        }
    }
}

// Raw writes: a raw proof of a sample count the format has no photometric
// for is refused (20 in low-res mode), and in low-res mode the data go to the
// file as they come, so a last line cut short is written too.
TEST(LowResMode, RawWrites) {
    TempDir dir;
    for (const bool lowRes : {false, true}) {
        Mode mode(lowRes);
        SCOPED_TRACE(lowRes ? "low-res" : "normal");
        {
            Image image;
            ASSERT_EQ(PixIO2OpenA(image, dir.file("two.bin").c_str(), PIXIO2_MODE_WRITE,
                                  PIXIO2_TYPE_LUMETRA_RAW),
                      0);
            ASSERT_EQ(PixIO2SetWidthPixels(image, 16), 0);
            ASSERT_EQ(PixIO2SetHeightPixels(image, 2), 0);
            ASSERT_EQ(PixIO2SetBitsPerSample(image, 8), 0);
            ASSERT_EQ(PixIO2SetSamplesPerPixel(image, 2), 0);
            ASSERT_EQ(PixIO2SetResolutionDPI(image, 300, 300), 0);
            const Bytes line(32, 0x11);
            EXPECT_EQ(PixIO2WriteLine(image, line.data()),
                      lowRes ? PIXIO2_E_UNKNOWN : PIXIO2_E_FILE_FORMAT);
            (void)PixIO2Close(image);
        }
        struct Format {
            const char* name;
            int32_t type;
            uint32_t bits, header;
        } formats[] = {{"p.bin", PIXIO2_TYPE_LUMETRA_RAW, 8, 22},
                       {"b.mem", PIXIO2_TYPE_RAW_BITMAP, 1, 0}};
        for (const Format& f : formats) {
            SCOPED_TRACE(f.name);
            const std::string path = dir.file(f.name);
            Image image;
            ASSERT_EQ(PixIO2OpenA(image, path.c_str(), PIXIO2_MODE_WRITE, f.type), 0);
            ASSERT_EQ(PixIO2SetWidthPixels(image, 64), 0);
            ASSERT_EQ(PixIO2SetHeightPixels(image, 4), 0);
            ASSERT_EQ(PixIO2SetBitsPerSample(image, f.bits), 0);
            ASSERT_EQ(PixIO2SetSamplesPerPixel(image, 1), 0);
            ASSERT_EQ(PixIO2SetResolutionDPI(image, 300, 300), 0);
            const uint32_t lineBytes = 64 * f.bits / 8;
            Bytes data(lineBytes + lineBytes / 2);
            for (size_t i = 0; i < data.size(); ++i)
                data[i] = static_cast<uint8_t>(i * 7 + 1);
            // Pieces that do not follow the lines.
            uint32_t done = 0;
            ASSERT_EQ(PixIO2Write(image, data.data(), 3, &done), 0);
            ASSERT_EQ(done, 3u);
            ASSERT_EQ(
                PixIO2Write(image, data.data() + 3, static_cast<uint32_t>(data.size() - 3), &done),
                0);
            ASSERT_EQ(PixIO2Close(image), 0);
            const Bytes file = ReadFile(path);
            const size_t kept = lowRes ? data.size() : lineBytes;
            ASSERT_EQ(file.size(), f.header + kept);
            EXPECT_TRUE(std::equal(data.begin(), data.begin() + kept, file.begin() + f.header));
        }
    }
}

// In low-res mode a JPEG of five samples per pixel is written as the first
// three samples of each pixel (RGB); two samples cannot give three and are
// refused with 20.
TEST(LowResMode, JpegOfOtherSampleCounts) {
    TempDir dir;
    Mode mode(true);
    const uint32_t width = 32, height = 16;
    {
        Image image;
        const std::string path = dir.file("five.jpg");
        ASSERT_EQ(PixIO2OpenA(image, path.c_str(), PIXIO2_MODE_WRITE, PIXIO2_TYPE_JPEG), 0);
        ASSERT_EQ(PixIO2SetWidthPixels(image, width), 0);
        ASSERT_EQ(PixIO2SetHeightPixels(image, height), 0);
        ASSERT_EQ(PixIO2SetBitsPerSample(image, 8), 0);
        ASSERT_EQ(PixIO2SetSamplesPerPixel(image, 5), 0);
        Bytes expected;
        for (uint32_t y = 0; y < height; ++y) {
            const Bytes rgb = SmoothLine(y, width, 3);
            Bytes line;
            for (uint32_t x = 0; x < width; ++x) {
                line.insert(line.end(), rgb.begin() + 3 * x, rgb.begin() + 3 * x + 3);
                line.insert(line.end(), {0x00, 0xFF}); // not written
            }
            expected.insert(expected.end(), rgb.begin(), rgb.end());
            ASSERT_EQ(PixIO2WriteLine(image, line.data()), 0);
        }
        ASSERT_EQ(PixIO2Close(image), 0);
        Image back;
        ASSERT_EQ(PixIO2OpenA(back, path.c_str(), PIXIO2_MODE_READ, PIXIO2_TYPE_JPEG), 0);
        ASSERT_EQ(PixIO2GetSamplesPerPixel(back), 3u);
        Bytes read(width * 3 * height);
        for (uint32_t y = 0; y < height; ++y)
            ASSERT_EQ(PixIO2ReadLine(back, read.data() + y * width * 3), 0);
        EXPECT_LT(MeanDifference(read, expected), 4.0);
    }
    Image two;
    ASSERT_EQ(PixIO2OpenA(two, dir.file("two.jpg").c_str(), PIXIO2_MODE_WRITE, PIXIO2_TYPE_JPEG),
              0);
    ASSERT_EQ(PixIO2SetWidthPixels(two, width), 0);
    ASSERT_EQ(PixIO2SetHeightPixels(two, height), 0);
    ASSERT_EQ(PixIO2SetBitsPerSample(two, 8), 0);
    ASSERT_EQ(PixIO2SetSamplesPerPixel(two, 2), 0);
    const Bytes line(2 * width, 0x40);
    EXPECT_EQ(PixIO2WriteLine(two, line.data()), PIXIO2_E_UNKNOWN);
}

TEST(LowResMode, MissingCacheFolder) {
    TempDir dir;
    const std::string missing = dir.file("no/such/folder");
    struct Case {
        bool lowRes;
        int32_t code;
    } cases[] = {{false, PIXIO2_E_NO_CACHE_FOLDER}, {true, PIXIO2_E_UNKNOWN}};
    for (const Case& c : cases) {
        Mode mode(c.lowRes);
        EXPECT_EQ(PixIO2SetDefaultCacheFolder(missing.c_str()), c.code);
        Image image;
        EXPECT_EQ(PixIO2SetCacheFolder(image, missing.c_str()), c.code);
        EXPECT_EQ(PixIO2SetCacheFolder(image, dir.path().c_str()), 0);
    }
}

// Sizes of the blocks an image asked for.
std::vector<uint32_t> g_imageBlocks;
std::vector<uint32_t> g_freedBlocks;
void* RecordingAlloc(uint32_t size) {
    g_imageBlocks.push_back(size);
    return std::malloc(size ? size : 1);
}
void RecordingFree(void* block, uint32_t size) {
    if (block) g_freedBlocks.push_back(size);
    std::free(block);
}

// Noise codes to more than a small buffer per band.
Bytes NoisyLine(uint32_t y, uint32_t width) {
    Bytes line(width * 3);
    uint32_t state = 12345u + y * 7919u;
    for (uint8_t& v : line) {
        state = state * 1103515245u + 12345u;
        v = static_cast<uint8_t>(state >> 24);
    }
    return line;
}

// JPEG data go through 16384-byte file buffers in low-res mode, 65536-byte
// ones otherwise; a band whose codes fill several buffers is written whole.
TEST(LowResMode, JpegFileBuffers) {
    TempDir dir;
    const uint32_t width = 1500, height = 40;
    struct Case {
        bool lowRes;
        uint32_t buffer, other;
    } cases[] = {{false, 65536, 16384}, {true, 16384, 65536}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lowRes ? "low-res" : "normal");
        Mode mode(c.lowRes);
        const std::string name = dir.file(c.lowRes ? "low.jpg" : "normal.jpg");
        std::vector<Bytes> lines;
        g_imageBlocks.clear();
        {
            PixIO2Image* image = PixIO2Create(RecordingAlloc, RecordingFree);
            ASSERT_NE(image, nullptr);
            ASSERT_EQ(PixIO2OpenA(image, name.c_str(), PIXIO2_MODE_WRITE, PIXIO2_TYPE_JPEG), 0);
            ASSERT_EQ(PixIO2SetWidthPixels(image, width), 0);
            ASSERT_EQ(PixIO2SetHeightPixels(image, height), 0);
            ASSERT_EQ(PixIO2SetBitsPerSample(image, 8), 0);
            ASSERT_EQ(PixIO2SetSamplesPerPixel(image, 3), 0);
            ASSERT_EQ(PixIO2SetJPEGQuality(image, 1), 0);
            for (uint32_t y = 0; y < height; ++y) {
                lines.push_back(NoisyLine(y, width));
                ASSERT_EQ(PixIO2WriteLine(image, lines.back().data()), 0);
            }
            ASSERT_EQ(PixIO2Close(image), 0);
            PixIO2Destroy(image);
        }
        const auto asked = [](uint32_t size) {
            return std::count(g_imageBlocks.begin(), g_imageBlocks.end(), size);
        };
        EXPECT_EQ(asked(c.buffer), 1) << "writing";
        EXPECT_EQ(asked(c.other), 0) << "writing";
        // More coded bytes than one buffer holds, and a whole JPEG file.
        const Bytes file = ReadFile(name);
        ASSERT_GT(file.size(), 2u * 65536);
        EXPECT_EQ(file[file.size() - 2], 0xFF);
        EXPECT_EQ(file.back(), 0xD9);
        if (HaveProgram("djpeg")) {
            EXPECT_EQ(RunProgram({"djpeg", "-outfile", "/dev/null", name}), 0);
        }

        g_imageBlocks.clear();
        PixIO2Image* back = PixIO2Create(RecordingAlloc, RecordingFree);
        ASSERT_NE(back, nullptr);
        ASSERT_EQ(PixIO2OpenA(back, name.c_str(), PIXIO2_MODE_READ, PIXIO2_TYPE_JPEG), 0);
        Bytes read(width * 3);
        double difference = 0;
        for (uint32_t y = 0; y < height; ++y) {
            ASSERT_EQ(PixIO2ReadLine(back, read.data()), 0) << y;
            difference += MeanDifference(read, lines[y]);
        }
        PixIO2Destroy(back);
        EXPECT_LT(difference / height, 16.0);
        EXPECT_EQ(asked(c.buffer), 1) << "reading";
        EXPECT_EQ(asked(c.other), 0) << "reading";
    }
}

// In low-res mode the line cache takes each line's block from the image's
// allocation callback and keeps freed blocks on a stack for the next line:
// reading through a small cache asks for about as many blocks as the cache
// holds, not one for every line, and gives them all back at the end.
TEST(LowResMode, LineBlocksComeBackThroughTheFreeStack) {
    TempDir dir;
    constexpr uint32_t width = 1000, height = 60, rowsPerStrip = 4;
    Bytes pixels(width * height);
    for (std::size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = static_cast<uint8_t>(i * 7 / 3);
    TiffBuilder builder = TiffBuilder::Basic(width, height, 8, 1, rowsPerStrip);
    for (uint32_t y = 0; y < height; y += rowsPerStrip)
        builder.Strip(
            Bytes(pixels.begin() + y * width, pixels.begin() + (y + rowsPerStrip) * width));
    const std::string name = dir.file("lines.tif");
    WriteFile(name, builder.Build());
    struct Case {
        bool lowRes;
        int32_t mode;
    } cases[] = {
        {false, PIXIO2_MODE_READ | PIXIO2_MODE_CACHE_BUDGET},
        {true, PIXIO2_MODE_READ | PIXIO2_MODE_CACHE_BUDGET},
        {true, PIXIO2_MODE_READ | PIXIO2_MODE_CACHE_BUDGET | PIXIO2_MODE_SPILL_FILE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.lowRes ? "low-res" : "normal") << " mode " << c.mode);
        Mode mode(c.lowRes);
        g_imageBlocks.clear();
        g_freedBlocks.clear();
        PixIO2Image* image = PixIO2Create(RecordingAlloc, RecordingFree);
        ASSERT_NE(image, nullptr);
        ASSERT_EQ(PixIO2SetCacheFolder(image, dir.path().c_str()), 0);
        ASSERT_EQ(PixIO2OpenA(image, name.c_str(), c.mode, PIXIO2_TYPE_TIFF), 0);
        ASSERT_EQ(PixIO2SetCacheMemory(image, 2 * rowsPerStrip * width), 0); // 8 lines
        Bytes line(width);
        // Forwards, then backwards (spilled lines come back from the file).
        for (int pass = 0; pass < 2; ++pass) {
            for (uint32_t k = 0; k < height; ++k) {
                const uint32_t y = pass == 0 ? k : height - 1 - k;
                ASSERT_EQ(PixIO2SeekLine(image, static_cast<int32_t>(y), PIXIO2_SEEK_SET), 0) << y;
                ASSERT_EQ(PixIO2ReadLine(image, line.data()), 0) << y;
                ASSERT_TRUE(std::equal(line.begin(), line.end(), pixels.begin() + y * width)) << y;
            }
        }
        const auto lineBlocks = [&](const std::vector<uint32_t>& sizes) {
            return std::count(sizes.begin(), sizes.end(), width);
        };
        const auto asked = lineBlocks(g_imageBlocks);
        if (c.lowRes) {
            EXPECT_GE(asked, 8);
            EXPECT_LE(asked, 12);
        } else {
            EXPECT_LE(asked, 2); // the pool's chunks hold the lines
        }
        PixIO2Destroy(image);
        EXPECT_EQ(lineBlocks(g_freedBlocks), asked);
        EXPECT_EQ(g_freedBlocks.size(), g_imageBlocks.size());
    }
}

// ---- the stream entry points -------------------------------------------------------

void* Alloc(uint32_t size) {
    return std::malloc(size);
}
void Free(void* block) {
    std::free(block);
}

// A stream over memory. The codec's block comes first: the callbacks get it
// as their last argument.
template <typename Params> struct Stream {
    Params params{};
    Bytes source;
    std::size_t position = 0;
    uint32_t chunk = 0xFFFFFFFF; // most bytes the reader hands over at once
    Bytes sink;
    int readerCalls = 0;
    uint32_t largestAsk = 0; // most bytes the reader was asked for at once
    int32_t nested = 0;      // result of a stream started inside the writer
    bool nest = false;

    static int16_t Reader(int32_t event, void* a, void* b, void* context) {
        auto& s = *static_cast<Stream*>(context);
        if (event != 5) return 1;
        ++s.readerCalls;
        uint32_t& count = *static_cast<uint32_t*>(a);
        s.largestAsk = std::max(s.largestAsk, count);
        const std::size_t n = std::min<std::size_t>({count, s.chunk, s.source.size() - s.position});
        if (n > 0) std::memcpy(b, s.source.data() + s.position, n);
        s.position += n;
        count = static_cast<uint32_t>(n);
        return 0;
    }
    static int16_t Writer(int32_t event, void* a, void* b, void* context) {
        auto& s = *static_cast<Stream*>(context);
        if (event != 6) return 1;
        const uint32_t count = *static_cast<uint32_t*>(a);
        const auto* bytes = static_cast<const uint8_t*>(b);
        s.sink.insert(s.sink.end(), bytes, bytes + count);
        if (s.nest) {
            s.nest = false;
            Stream<JpegEncodeParams> other;
            other.params.inputCallback = Stream<JpegEncodeParams>::Reader;
            other.params.outputCallback = Stream<JpegEncodeParams>::Writer;
            other.params.allocFn = Alloc;
            other.params.freeFn = Free;
            s.nested = CompressToJPEG(&other.params);
        }
        return 0;
    }
};

Stream<JpegEncodeParams> Encoder(uint32_t width, uint32_t height, uint32_t components) {
    Stream<JpegEncodeParams> s;
    s.params.width = width;
    s.params.height = height;
    s.params.components = components;
    s.params.qualityLevel = 1;
    s.params.colourTransform = components == 3 ? 1 : 0;
    s.params.colourKind = 4;
    s.params.jfifFlag = 1;
    s.params.xResNumerator = s.params.yResNumerator = 300;
    s.params.xResDenominator = s.params.yResDenominator = 1;
    s.params.allocFn = Alloc;
    s.params.freeFn = Free;
    s.params.inputCallback = Stream<JpegEncodeParams>::Reader;
    s.params.outputCallback = Stream<JpegEncodeParams>::Writer;
    for (uint32_t y = 0; y < height; ++y) {
        const Bytes line = SmoothLine(y, width, components);
        s.source.insert(s.source.end(), line.begin(), line.end());
    }
    return s;
}

Stream<JpegDecodeParams> Decoder(const Bytes& jpeg) {
    Stream<JpegDecodeParams> s;
    s.params.allocFn = Alloc;
    s.params.freeFn = Free;
    s.params.inputCallback = Stream<JpegDecodeParams>::Reader;
    s.params.outputCallback = Stream<JpegDecodeParams>::Writer;
    s.source = jpeg;
    return s;
}

TEST(JpegStream, RoundTrips) {
    struct Case {
        uint32_t width, height, components;
        uint32_t chunk; // reader's largest delivery
    } cases[] = {
        {64, 48, 3, 0xFFFFFFFF},
        {64, 48, 1, 1000},
        // More rows than one input buffer holds, and more coded bytes than
        // the decoder's header pass keeps.
        {1200, 300, 3, 7000},
    };
    for (const Case& c : cases) {
        auto encoder = Encoder(c.width, c.height, c.components);
        encoder.chunk = c.chunk;
        ASSERT_EQ(CompressToJPEG(&encoder.params), 0) << c.width;
        ASSERT_GE(encoder.sink.size(), 4u);
        EXPECT_EQ(encoder.sink[0], 0xFF);
        EXPECT_EQ(encoder.sink[1], 0xD8);
        EXPECT_EQ(encoder.sink[encoder.sink.size() - 2], 0xFF);
        EXPECT_EQ(encoder.sink.back(), 0xD9);
        // The caller's callbacks are back in the block.
        EXPECT_EQ(encoder.params.inputCallback, Stream<JpegEncodeParams>::Reader);

        auto decoder = Decoder(encoder.sink);
        decoder.chunk = c.chunk;
        ASSERT_EQ(DecompressToJPEG(&decoder.params), 0) << c.width;
        EXPECT_EQ(decoder.params.width, c.width);
        EXPECT_EQ(decoder.params.height, c.height);
        ASSERT_EQ(decoder.sink.size(), encoder.source.size()) << c.width;
        EXPECT_LT(MeanDifference(decoder.sink, encoder.source), 4.0) << c.width;
        EXPECT_GT(decoder.readerCalls, 1) << c.width;
    }
}

// Decompression works through an input and an output buffer of 32768
// bytes: the reader is asked for no more than that at a time and for the
// rest of the data as the decoder needs it, each byte once.
TEST(JpegStream, DecompressionReadsOnThroughItsInputBuffer) {
    struct Case {
        uint32_t width, height, components;
        uint32_t chunk;
    } cases[] = {
        {1200, 300, 3, 0xFFFFFFFF},
        {1200, 300, 3, 5000},
        {64, 48, 1, 0xFFFFFFFF}, // all of it within the first buffer
        {64, 48, 3, 1},          // the headers a byte at a time
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " by " << c.chunk);
        auto encoder = Encoder(c.width, c.height, c.components);
        ASSERT_EQ(CompressToJPEG(&encoder.params), 0);
        auto decoder = Decoder(encoder.sink);
        decoder.chunk = c.chunk;
        ASSERT_EQ(DecompressToJPEG(&decoder.params), 0);
        EXPECT_EQ(decoder.largestAsk, uint32_t{PIXIO2_JPEG_DECOMPRESS_BUFFER});
        EXPECT_EQ(decoder.position, encoder.sink.size());
        ASSERT_EQ(decoder.sink.size(), encoder.source.size());
        EXPECT_LT(MeanDifference(decoder.sink, encoder.source), 4.0);
        // The block is handed back as it came.
        EXPECT_EQ(decoder.params.inputCallback, Stream<JpegDecodeParams>::Reader);
        EXPECT_EQ(decoder.params.input, nullptr);
    }
    // Headers that do not end within the first buffer are refused, never
    // decoded as an image of their first part.
    auto encoder = Encoder(64, 48, 1);
    ASSERT_EQ(CompressToJPEG(&encoder.params), 0);
    Bytes padded(encoder.sink.begin(), encoder.sink.begin() + 2);
    for (int i = 0; i < 2; ++i) { // two comments of 65533 bytes
        const Bytes comment = {0xFF, 0xFE, 0xFF, 0xFF};
        padded.insert(padded.end(), comment.begin(), comment.end());
        padded.insert(padded.end(), 65533, 'c');
    }
    padded.insert(padded.end(), encoder.sink.begin() + 2, encoder.sink.end());
    auto decoder = Decoder(padded);
    EXPECT_LT(DecompressToJPEG(&decoder.params), 0);
    EXPECT_TRUE(decoder.sink.empty());
}

TEST(JpegStream, Refusals) {
    auto plain = Encoder(16, 16, 1);
    EXPECT_EQ(CompressToJPEG(nullptr), PIXIO2_JPEG_NO_PARAMETERS);
    EXPECT_EQ(DecompressToJPEG(nullptr), PIXIO2_JPEG_NO_PARAMETERS);
    struct Case {
        const char* what;
        void (*change)(JpegEncodeParams&, JpegDecodeParams&);
        int32_t compress, decompress;
    } cases[] = {
        {"no reader",
         [](JpegEncodeParams& e, JpegDecodeParams& d) {
             e.inputCallback = d.inputCallback = nullptr;
         },
         PIXIO2_JPEG_NO_READER, PIXIO2_JPEG_NO_READER},
        {"no writer",
         [](JpegEncodeParams& e, JpegDecodeParams& d) {
             e.outputCallback = d.outputCallback = nullptr;
         },
         PIXIO2_JPEG_NO_WRITER, PIXIO2_JPEG_NO_WRITER},
        {"no allocation",
         [](JpegEncodeParams& e, JpegDecodeParams& d) { e.allocFn = d.allocFn = nullptr; },
         JPEG_E_NO_ALLOC, JPEG_E_NO_ALLOC},
        {"no free", [](JpegEncodeParams&, JpegDecodeParams& d) { d.freeFn = nullptr; }, 0,
         JPEG_E_NO_FREE},
        // Refused before its buffers are obtained: they could not be given
        // back (the leak check of the sanitizer build sees them).
        {"no free for either",
         [](JpegEncodeParams& e, JpegDecodeParams& d) { e.freeFn = d.freeFn = nullptr; },
         JPEG_E_NO_FREE, JPEG_E_NO_FREE},
    };
    ASSERT_EQ(CompressToJPEG(&plain.params), 0);
    for (const Case& c : cases) {
        auto encoder = Encoder(16, 16, 1);
        auto decoder = Decoder(plain.sink);
        c.change(encoder.params, decoder.params);
        EXPECT_EQ(CompressToJPEG(&encoder.params), c.compress) << c.what;
        EXPECT_EQ(DecompressToJPEG(&decoder.params), c.decompress) << c.what;
    }
}

TEST(JpegStream, DamagedInputFailsCleanly) {
    auto encoder = Encoder(64, 64, 3);
    ASSERT_EQ(CompressToJPEG(&encoder.params), 0);
    struct Case {
        const char* what;
        Bytes data;
    } cases[] = {
        {"empty", {}},
        {"header only", Bytes(encoder.sink.begin(), encoder.sink.begin() + 200)},
        {"no JPEG", Bytes(5000, 0x33)},
    };
    for (const Case& c : cases) {
        auto decoder = Decoder(c.data);
        EXPECT_LT(DecompressToJPEG(&decoder.params), 0) << c.what;
    }
    // A frame of no width: the start fails and leaves no decoder behind.
    Bytes noWidth = encoder.sink;
    const uint8_t sof[] = {0xFF, 0xC0};
    const auto at = std::search(noWidth.begin(), noWidth.end(), std::begin(sof), std::end(sof));
    ASSERT_NE(at, noWidth.end());
    at[7] = at[8] = 0;
    auto unusable = Decoder(noWidth);
    EXPECT_EQ(DecompressToJPEG(&unusable.params), JPEG_E_NO_SIZE);
    // A file that ends inside its scan is no complete image.
    auto cut = Decoder(Bytes(encoder.sink.begin(), encoder.sink.begin() + encoder.sink.size() / 2));
    EXPECT_EQ(DecompressToJPEG(&cut.params), JPEG_E_INPUT);
    // Rows that end before the image does.
    auto short_rows = Encoder(64, 64, 3);
    short_rows.source.resize(short_rows.source.size() / 2);
    EXPECT_EQ(CompressToJPEG(&short_rows.params), JPEG_E_INPUT);
}

TEST(JpegStream, OneStreamAtATime) {
    auto encoder = Encoder(32, 32, 1);
    encoder.nest = true;
    ASSERT_EQ(CompressToJPEG(&encoder.params), 0);
    EXPECT_EQ(encoder.nested, PIXIO2_JPEG_BUSY);
    // Free again afterwards.
    auto again = Encoder(32, 32, 1);
    EXPECT_EQ(CompressToJPEG(&again.params), 0);
}

TEST(JpegStream, VersionText) {
    const std::string version = "Corvane Designs JPEG Libraries:Version 1.2.1, May 2002";
    char text[80];
    EXPECT_EQ(JPEGLibraryVersion(text, sizeof text), version.size());
    EXPECT_EQ(std::string(text), version);
    char small[8];
    EXPECT_EQ(JPEGLibraryVersion(small, sizeof small), version.size());
    EXPECT_EQ(std::string(small), version.substr(0, 7));
    EXPECT_EQ(JPEGLibraryVersion(nullptr, 0), version.size());
}

} // namespace
