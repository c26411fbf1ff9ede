// Files the encoder writes, decoded by libjpeg-turbo's djpeg: no warning,
// and every sample within the error the quantisers allow.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "support/jpeg_test_support.h"

namespace jpegtest {
namespace {

// The band quantisers of the levels the test uses (luminance, chroma).
struct Level {
    int32_t level;
    double luminance[4];
    double chroma[4];
};
constexpr Level kLevels[] = {
    {-1, {1, 1, 1, 1}, {1, 1, 1, 1}},
    {1, {4, 4, 4, 4}, {6, 6, 6, 6}},
    {5, {12, 18, 36, 48}, {18, 24, 48, 72}},
    {10, {24, 60, 160, 144}, {48, 90, 144, 160}},
};

int bandOf(int zigzagIndex) {
    return zigzagIndex < 10 ? 0 : zigzagIndex < 21 ? 1 : zigzagIndex < 35 ? 2 : 3;
}

// Zig-zag index of each natural position.
std::array<int, 64> zigzagIndex() {
    std::array<int, 64> index{};
    int k = 0;
    for (int s = 0; s < 15; ++s) {
        for (int i = 0; i <= s; ++i) {
            const int row = s % 2 == 0 ? s - i : i, col = s - row;
            if (row < 8 && col < 8) index[row * 8 + col] = k++;
        }
    }
    return index;
}

// The most and the typical error a plane's quantisers allow: half a step
// per coefficient, spread by the basis functions (at most C(u)C(v)/4).
struct Allowance {
    double worst;
    double typical; // root mean square of uniform rounding
};

Allowance allowance(const double (&bands)[4]) {
    const auto zz = zigzagIndex();
    double worst = 0, power = 0;
    for (int v = 0; v < 8; ++v)
        for (int u = 0; u < 8; ++u) {
            const double q = bands[bandOf(zz[v * 8 + u])];
            const double c = (u == 0 ? M_SQRT1_2 : 1.0) * (v == 0 ? M_SQRT1_2 : 1.0) / 4;
            worst += q / 2 * c;
            power += q * q / 12 * c * c;
        }
    return {worst + 2, std::sqrt(power) + 1};
}

class EncoderOracle : public ::testing::TestWithParam<uint32_t> {
protected:
    void SetUp() override {
        if (!haveTool("djpeg")) GTEST_SKIP() << "djpeg is not on PATH";
    }
    TempDir dir_;
};

TEST_P(EncoderOracle, DjpegReadsOurFilesWithinTheQuantiserError) {
    const uint32_t components = GetParam();
    for (const Level& level : kLevels) {
        for (auto [w, h] : {std::pair<uint32_t, uint32_t>{131, 67}, {9, 9}, {300, 16}}) {
            SCOPED_TRACE("level " + std::to_string(level.level) + " " + std::to_string(w) + "x" +
                         std::to_string(h));
            const Image source = photo(w, h, components, w * h);
            EncodeOptions o;
            o.level = level.level;
            // Narrow colour images leave out the own segment: with all three
            // segments their headers pass the coded-output buffer.
            o.own = components == 3 && w < 15 ? 0 : 1;
            const Encoded ours = encode(source, o);
            ASSERT_EQ(ours.result, JPEG_DONE);
            const auto jpg = dir_.path() / "ours.jpg", pnm = dir_.path() / "ours.pnm";
            writeFile(jpg, ours.jpeg);
            std::string errors;
            ASSERT_EQ(runTool({"djpeg", "-dct", "int", "-nosmooth", "-pnm", "-outfile",
                               pnm.string(), jpg.string()},
                              &errors),
                      0);
            EXPECT_EQ(errors, "") << "djpeg warns";
            const Image decoded = readPnm(pnm);
            ASSERT_EQ(decoded.width, w);
            ASSERT_EQ(decoded.height, h);
            ASSERT_EQ(decoded.components, components);

            const Allowance y = allowance(level.luminance), c = allowance(level.chroma);
            // Per channel: the planes' errors through the colour conversion
            // (R: Y + 1.402 Cr, G: Y + 0.344 Cb + 0.714 Cr, B: Y + 1.772 Cb),
            // and a level of rounding for each conversion.
            const double worst[3] = {y.worst + 1.402 * c.worst + 2, y.worst + 1.058 * c.worst + 2,
                                     y.worst + 1.772 * c.worst + 2};
            const double typical[3] = {std::hypot(y.typical, 1.402 * c.typical) + 1,
                                       std::hypot(y.typical, 0.344 * c.typical, 0.714 * c.typical) +
                                           1,
                                       std::hypot(y.typical, 1.772 * c.typical) + 1};
            double sum[3] = {}, most[3] = {};
            for (size_t i = 0; i < source.pixels.size(); ++i) {
                const size_t ch = i % components;
                // A single component is written inverted.
                const int got = components == 1 ? 255 - decoded.pixels[i] : decoded.pixels[i];
                const double e = std::abs(got - int{source.pixels[i]});
                sum[ch] += e;
                most[ch] = std::max(most[ch], e);
            }
            // Our decoder reads the file as djpeg does, short by the
            // decoder's shortfall at most beyond the two levels of rounding
            // that djpeg's transform and colour conversion take otherwise.
            const Decoded back = decode(ours.jpeg);
            ASSERT_EQ(back.result, JPEG_DONE);
            Image theirs = decoded;
            if (components == 1)
                for (uint8_t& v : theirs.pixels)
                    v = static_cast<uint8_t>(255 - v);
            EXPECT_LE(worstDifference(theirs, back.image), decoderShortfall(components) + 2);
            EXPECT_LE(meanDifference(theirs, back.image), decoderMeanShortfall(components));
            for (uint32_t ch = 0; ch < components; ++ch) {
                const double mean = sum[ch] / (source.pixels.size() / components);
                const double allowedWorst = components == 1 ? y.worst : worst[ch];
                const double allowedMean = components == 1 ? y.typical : typical[ch];
                EXPECT_LE(most[ch], allowedWorst) << "channel " << ch;
                EXPECT_LE(mean, allowedMean) << "channel " << ch;
            }
        }
    }
}

// A caller that sets its rows once and moves on by consumed between calls,
// with little output room, so that bands are taken over many calls.
Encoded encodeAdvancingByConsumed(const Image& image, uint32_t room) {
    JpegEncodeParams p{};
    setEncodeParams(p, image);
    Encoded result;
    result.result = InitJPEGComp(&p);
    if (result.result != JPEG_OK) return result;
    Bytes out(room);
    p.input = image.pixels.data();
    p.inputCount = static_cast<uint32_t>(image.pixels.size());
    for (int calls = 0; calls < 1'000'000; ++calls) {
        const uint8_t* const given = p.input;
        const uint32_t count = p.inputCount;
        p.output = out.data();
        p.outputRoom = room;
        result.result = DoJPEGComp(&p);
        // The rows belong to the caller: the codec reports what it took and
        // leaves the pointer and count as they were.
        EXPECT_EQ(p.input, given);
        EXPECT_EQ(p.inputCount, count);
        if (result.result < 0) break;
        EXPECT_LE(p.consumed, count);
        result.jpeg.insert(result.jpeg.end(), out.begin(), out.begin() + p.produced);
        if (result.result == JPEG_DONE) break;
        const uint32_t taken = std::min(p.consumed, count);
        p.input += taken;
        p.inputCount = count - taken;
    }
    TermJPEGComp(&p);
    return result;
}

class CallerOwnedInput : public ::testing::Test {
protected:
    void SetUp() override {
        if (!haveTool("djpeg")) GTEST_SKIP() << "djpeg is not on PATH";
    }
    Image djpeg(const Bytes& jpeg, const char* name) {
        const auto jpg = dir_.path() / (std::string(name) + ".jpg");
        const auto pnm = dir_.path() / (std::string(name) + ".pnm");
        writeFile(jpg, jpeg);
        std::string errors;
        EXPECT_EQ(runTool({"djpeg", "-dct", "int", "-nosmooth", "-pnm", "-outfile", pnm.string(),
                           jpg.string()},
                          &errors),
                  0);
        EXPECT_EQ(errors, "") << "djpeg warns on " << name;
        return readPnm(pnm);
    }
    TempDir dir_;
};

TEST_F(CallerOwnedInput, AdvancingByConsumedGivesTheWholeImageFile) {
    const struct {
        uint32_t width, height, components, room;
    } cases[] = {
        {64, 40, 3, 256},  // several calls per band, a short last band
        {64, 40, 3, 4096}, // whole bands coded straight from the caller's rows
        {33, 17, 1, 100},  // grey, rows of an odd length
        {300, 16, 3, 2000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + "x" +
                     std::to_string(c.components) + " room " + std::to_string(c.room));
        Heap::reset();
        const Image source = photo(c.width, c.height, c.components, c.width + c.height);
        EncodeOptions whole;
        whole.outPiece = 1 << 20;
        const Encoded reference = encode(source, whole);
        ASSERT_EQ(reference.result, JPEG_DONE);
        const Encoded pieces = encodeAdvancingByConsumed(source, c.room);
        ASSERT_EQ(pieces.result, JPEG_DONE);
        EXPECT_EQ(Heap::outstanding(), 0u);
        const Image expected = djpeg(reference.jpeg, "whole");
        const Image got = djpeg(pieces.jpeg, "pieces");
        ASSERT_EQ(got.width, c.width);
        ASSERT_EQ(got.height, c.height);
        EXPECT_TRUE(got.pixels == expected.pixels) << "the decoded images differ";
        EXPECT_TRUE(pieces.jpeg == reference.jpeg);
    }
}

INSTANTIATE_TEST_SUITE_P(Components, EncoderOracle, ::testing::Values(1u, 3u),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                             return info.param == 1 ? std::string("grey") : std::string("colour");
                         });

} // namespace
} // namespace jpegtest
