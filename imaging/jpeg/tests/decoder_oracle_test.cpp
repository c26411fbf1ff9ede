// The decoder against libjpeg-turbo: baseline files that cjpeg wrote decode
// within 3 of djpeg's integer DCT per sample, and the files the decoder does
// not take are refused with their codes.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/jpeg_test_support.h"

namespace jpegtest {
namespace {

struct Variant {
    const char* name;
    uint32_t components;
    std::vector<std::string> options; // of cjpeg
};

class DecoderOracle : public ::testing::TestWithParam<Variant> {
protected:
    void SetUp() override {
        if (!haveTool("cjpeg") || !haveTool("djpeg"))
            GTEST_SKIP() << "cjpeg and djpeg are not on PATH";
    }

    // Writes the source image, compresses it with cjpeg, and returns the file.
    Bytes compress(const Image& source, const std::vector<std::string>& options) {
        const auto pnm = dir_.path() / "source.pnm";
        const auto jpg = dir_.path() / "source.jpg";
        writePnm(pnm, source);
        std::vector<std::string> args = {"cjpeg"};
        if (baseline_) args.push_back("-baseline");
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), {"-outfile", jpg.string(), pnm.string()});
        std::string errors;
        EXPECT_EQ(runTool(args, &errors), 0) << errors;
        return readFile(jpg);
    }

    Image reference(const Bytes& jpeg) {
        const auto jpg = dir_.path() / "ref.jpg";
        const auto out = dir_.path() / "ref.pnm";
        writeFile(jpg, jpeg);
        std::string errors;
        EXPECT_EQ(runTool({"djpeg", "-nosmooth", "-dct", "int", "-pnm", "-outfile", out.string(),
                           jpg.string()},
                          &errors),
                  0)
            << errors;
        return readPnm(out);
    }

    TempDir dir_;
    bool baseline_ = true;
};

int maxDifference(const Image& a, const Image& b, bool inverted) {
    int worst = 0;
    for (size_t i = 0; i < a.pixels.size(); ++i) {
        const int av = inverted ? 255 - a.pixels[i] : a.pixels[i];
        worst = std::max(worst, std::abs(av - int{b.pixels[i]}));
    }
    return worst;
}

TEST_P(DecoderOracle, DecodesWithin3OfTheIntegerDct) {
    const Variant& v = GetParam();
    for (auto [w, h] : {std::pair<uint32_t, uint32_t>{123, 77}, {64, 48}, {17, 300}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        const Image source = photo(w, h, v.components, w + h);
        const Bytes jpeg = compress(source, v.options);
        const Image expected = reference(jpeg);
        const Decoded ours = decode(jpeg);
        ASSERT_TRUE(ours.init == JPEG_OK || ours.init == JPEG_E_NO_RESOLUTION) << ours.init;
        ASSERT_EQ(ours.result, JPEG_DONE);
        EXPECT_EQ(ours.params.bandHeight,
                  std::string(v.name).find("420") != std::string::npos ? 16u : 8u);
        ASSERT_EQ(ours.image.width, expected.width);
        ASSERT_EQ(ours.image.height, expected.height);
        ASSERT_EQ(ours.image.components, expected.components);
        ASSERT_EQ(ours.image.pixels.size(), expected.pixels.size());
        // Grey leaves the decoder inverted, as the image file library reads it.
        EXPECT_LE(maxDifference(ours.image, expected, v.components == 1), 3);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cjpeg, DecoderOracle,
    ::testing::Values(Variant{"grey", 1, {"-grayscale", "-quality", "85"}},
                      Variant{"grey_restarts", 1, {"-grayscale", "-restart", "1"}},
                      Variant{"colour_444", 3, {"-sample", "1x1", "-quality", "90"}},
                      Variant{"colour_420", 3, {"-sample", "2x2", "-quality", "75"}},
                      Variant{"colour_420_restarts", 3, {"-sample", "2x2", "-restart", "3B"}},
                      Variant{"colour_444_low_quality", 3, {"-sample", "1x1", "-quality", "20"}}),
    [](const ::testing::TestParamInfo<Variant>& info) { return std::string(info.param.name); });

struct Refusal {
    const char* name;
    uint32_t components;
    std::vector<std::string> options;
    int32_t code;
};

class DecoderRefusal : public DecoderOracle {};

TEST_F(DecoderRefusal, FramesOtherThanBaselineAndOtherSamplingsAreRefused) {
    const Refusal cases[] = {
        {"progressive", 3, {"-progressive"}, JPEG_E_PROGRESSIVE},
        {"sampling_2x1", 3, {"-sample", "2x1"}, JPEG_E_SAMPLING},
        {"sampling_1x2", 3, {"-sample", "1x2"}, JPEG_E_SAMPLING},
        {"arithmetic", 3, {"-arithmetic"}, JPEG_E_ARITHMETIC},
    };
    baseline_ = false;
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        Heap::reset();
        const Bytes jpeg = compress(photo(40, 40, c.components, 1), c.options);
        if (jpeg.empty()) continue; // this cjpeg cannot write the variant
        const Decoded ours = decode(jpeg);
        EXPECT_EQ(ours.init, c.code);
        EXPECT_EQ(Heap::outstanding(), 0u);
    }
    // Without -baseline a low quality needs 16-bit quantisation tables.
    const Decoded wide = decode(compress(photo(40, 40, 3, 2), {"-quality", "5"}));
    EXPECT_TRUE(wide.init == JPEG_E_DQT_SIZE || wide.init == JPEG_E_EXTENDED) << wide.init;
}

// Optimised Huffman tables decode correctly when their codes have the shape
// the decoder holds, and are refused with -18 otherwise (the decoder tests
// make tables of the other shape); never mis-decoded.
TEST_F(DecoderRefusal, OptimisedTablesAreDecodedOrRefused) {
    int decoded = 0, refused = 0;
    for (uint32_t seed = 0; seed < 6; ++seed) {
        const Image source = photo(96 + seed * 8, 64, seed % 2 ? 3 : 1, seed);
        const Bytes jpeg =
            compress(source, {"-optimize", "-quality", std::to_string(30 + seed * 12)});
        const Decoded ours = decode(jpeg);
        if (ours.init == JPEG_E_HUFFMAN_TABLE) {
            ++refused;
            continue;
        }
        ASSERT_TRUE(ours.init == JPEG_OK || ours.init == JPEG_E_NO_RESOLUTION) << ours.init;
        ASSERT_EQ(ours.result, JPEG_DONE);
        EXPECT_LE(maxDifference(ours.image, reference(jpeg), source.components == 1), 3);
        ++decoded;
    }
    RecordProperty("decoded", decoded);
    RecordProperty("refused", refused);
    EXPECT_EQ(decoded + refused, 6);
}

} // namespace
} // namespace jpegtest
