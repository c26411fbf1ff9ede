// The codecs against libtiff's tools: strips that tiffcp compressed decode to
// the bytes of its uncompressed copy, strips that we compress make a file
// that tiffcmp finds pixel-equal to the source, and our Group 4 strips are
// byte-identical to tiffcp's.
#include <gtest/gtest.h>

#include <string>

#include "support/test_support.h"

namespace sq2test {
namespace {

// One test image and the strip height to request from tiffcp. The name becomes the suffix of the
// test's name, so it should hold letters, digits and underscores.
struct Source {
    const char* name;
    uint32_t width;
    uint32_t height;
    uint16_t bitsPerSample;
    uint16_t samples;
    uint32_t rowsPerStrip; // 0: one strip
};

// Pairs an option of tiffcp with the code our codec uses for the same data. The predictor flag is
// passed on when decoding, and the last two flags keep a compression away from images of the wrong
// depth.
struct Compression {
    const char* option; // tiffcp -c
    uint32_t code;
    bool predictor;
    bool bilevelOnly;
    bool contoneOnly;
};

// Group 4 codes black and white runs, so it needs 1-bit images; lzw:2 stores differences between
// neighbouring samples, so it is kept for the 8-bit ones.
constexpr Compression kCompressions[] = {
    {"g4", SQUEEZE2_COMPRESSION_G4, false, true, false},
    {"lzw", SQUEEZE2_COMPRESSION_LZW, false, false, false},
    {"lzw:2", SQUEEZE2_COMPRESSION_LZW, true, false, true},
    {"packbits", SQUEEZE2_COMPRESSION_PACKBITS, false, false, false},
};

// SetUp writes the source as a TIFF of one strip; tiffcp then cuts it into the strip height of the
// case, and the tests compare strips of its copies by index.
class Oracle : public ::testing::TestWithParam<Source> {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp and googletest then leaves out the test body, so a machine
        // without the tools reports a skip, not a failure.
        if (!haveTool("tiffcp") || !haveTool("tiffcmp"))
            GTEST_SKIP() << "libtiff tools (tiffcp, tiffcmp) are not on PATH";
        const Source& s = GetParam();
        source_.width = s.width;
        source_.height = s.height;
        source_.bitsPerSample = s.bitsPerSample;
        source_.samplesPerPixel = s.samples;
        // 2 is RGB, 0 means that zero is white and 1 that zero is black. Bilevel images take 0
        // because bilevelImage sets a bit for a black pixel.
        source_.photometric = s.samples == 3 ? 2 : s.bitsPerSample == 1 ? 0 : 1;
        source_.rowsPerStrip = s.height;
        source_.strips = {s.bitsPerSample == 1 ? bilevelImage(s.width, s.height, s.width + s.height)
                                               : greyImage(s.width, s.height, s.samples, s.height)};
        sourcePath_ = dir_.path() / "source.tif";
        writeTiff(sourcePath_, source_);
    }

    std::string rows() const {
        const uint32_t r = GetParam().rowsPerStrip;
        return std::to_string(r == 0 ? GetParam().height : r);
    }

    // tiffcp of the source with the given options; the result as read back.
    TiffImage copy(const std::string& name, std::vector<std::string> options) {
        // A second call with the same name reuses the path, so the result is read back before the
        // next copy is made.
        const auto out = dir_.path() / name;
        std::vector<std::string> args = {"tiffcp"};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), {"-r", rows(), sourcePath_.string(), out.string()});
        std::string errors;
        // EXPECT is needed here, since ASSERT returns without a value. If the tool left no output,
        // readTiff throws on the short file.
        EXPECT_EQ(runTool(args, &errors), 0) << errors;
        return readTiff(out);
    }

    // The compressed size of 1 is a placeholder, because makeParams takes 0 as a request for the
    // raw size; callers must set inputSize themselves. For the RGB case a row has 65 * 8 * 3 =
    // 1560 bits, or 195 bytes.
    Squeeze2Params decodeParams(const TiffImage& image, uint32_t code) const {
        const uint32_t bitsPerRow = image.width * image.bitsPerSample * image.samplesPerPixel;
        Squeeze2Params p = makeParams(code, bitsPerRow, image.height, 1, image.bitsPerSample,
                                      image.samplesPerPixel);
        p.fillOrder = image.fillOrder;
        p.rowsPerStrip = image.rowsPerStrip;
        return p;
    }

    TempDir dir_;
    TiffImage source_;
    std::filesystem::path sourcePath_;
};

bool applies(const Compression& c, const Source& s) {
    return !(c.bilevelOnly && s.bitsPerSample != 1) && !(c.contoneOnly && s.bitsPerSample == 1);
}

TEST_P(Oracle, TheirStripsDecodeToTheUncompressedBytes) {
    // Made with the same -r value as the compressed copies, so strip i covers the same rows in
    // both.
    const TiffImage plain = copy("none.tif", {"-c", "none"});
    for (const Compression& c : kCompressions) {
        if (!applies(c, GetParam())) continue;
        for (const char* fill : {"msb2lsb", "lsb2msb"}) {
            // PackBits does not read the fill order.
            if (c.code == SQUEEZE2_COMPRESSION_PACKBITS && std::string(fill) == "lsb2msb") continue;
            SCOPED_TRACE(std::string(c.option) + " " + fill);
            const TiffImage theirs = copy("theirs.tif", {"-c", c.option, "-f", fill});
            ASSERT_EQ(theirs.strips.size(), plain.strips.size());
            // Confirms that the file really carries the requested bit order; otherwise both passes
            // could test the same one.
            ASSERT_EQ(theirs.fillOrder, std::string(fill) == "lsb2msb" ? 2 : 1);
            const uint32_t flags = c.predictor ? SQUEEZE2_PREDICTOR : 0;

            // One state per strip, as the image file library reads them.
            for (size_t i = 0; i < theirs.strips.size(); ++i) {
                Squeeze2Params p = decodeParams(theirs, c.code);
                // The last strip may be short: 67 rows in strips of 8 leave 3, which at 126 bytes
                // a row is 378 bytes, so the size comes from the strip and not from rowsPerStrip.
                p.outputSize = static_cast<uint32_t>(plain.strips[i].size());
                p.inputSize = static_cast<uint32_t>(theirs.strips[i].size());
                p.rowsPerStrip = 0;
                const Outcome out = code(p, flags, theirs.strips[i]);
                ASSERT_EQ(out.result, 0) << "strip " << i;
                ASSERT_EQ(out.output, plain.strips[i]) << "strip " << i;
            }

            // One state for all strips, their data one after another.
            Squeeze2Params p = decodeParams(theirs, c.code);
            std::vector<uint32_t> sizes;
            for (const Bytes& s : theirs.strips)
                sizes.push_back(static_cast<uint32_t>(s.size()));
            p.stripCount = static_cast<uint32_t>(sizes.size());
            // The parameters point into the vector, which must stay alive and unchanged until code
            // returns.
            p.stripByteCounts = sizes.data();
            // inputSize covers the first strip alone; the table gives the sizes of all the strips,
            // the first included.
            p.inputSize = sizes[0];
            // The piece sizes ignore strip borders, so a strip may end in the middle of a call. In
            // grey_strips a full strip decodes to 333 * 16 = 5328 bytes, no multiple of 1000.
            const Outcome all = code(p, flags, theirs.joined(), 4096, 1000);
            ASSERT_EQ(all.result, 0);
            EXPECT_EQ(all.output, plain.joined());
        }
    }
}

TEST_P(Oracle, OurStripsArePixelEqualUnderTiffcmp) {
    const uint32_t rowsPerStrip = std::stoul(rows());
    const TiffImage plain = copy("none.tif", {"-c", "none"});
    for (const Compression& c : kCompressions) {
        // encode passes no predictor flag, so the predictor row would repeat the plain LZW one.
        if (!applies(c, GetParam()) || c.predictor) continue;
        SCOPED_TRACE(c.option);
        // Copying the source keeps its size, depth and photometric tags, which tiffcmp compares
        // along with the pixels.
        TiffImage ours = source_;
        ours.compression = static_cast<uint16_t>(c.code);
        ours.rowsPerStrip = rowsPerStrip;
        ours.strips.clear();
        const uint32_t bitsPerRow = source_.width * source_.bitsPerSample * source_.samplesPerPixel;
        for (const Bytes& strip : plain.strips) {
            // Derived from the strip's length so that a short last strip is encoded with its true
            // row count.
            const uint32_t stripRows = static_cast<uint32_t>(strip.size() / source_.bytesPerRow());
            ours.strips.push_back(encode(c.code, strip, bitsPerRow, stripRows));
        }
        const auto path = dir_.path() / "ours.tif";
        writeTiff(path, ours);
        std::string errors;
        EXPECT_EQ(runTool({"tiffcmp", sourcePath_.string(), path.string()}, &errors), 0) << errors;

        // Encoders for LZW and PackBits may make different choices that decode alike, so the byte
        // comparison is kept to Group 4.
        if (c.code == SQUEEZE2_COMPRESSION_G4) {
            const TiffImage theirs = copy("theirs.tif", {"-c", "g4"});
            ASSERT_EQ(theirs.strips.size(), ours.strips.size());
            for (size_t i = 0; i < ours.strips.size(); ++i)
                EXPECT_EQ(ours.strips[i], theirs.strips[i]) << "Group 4 strip " << i;
        }
    }
}

// In each case with a strip height the last strip is short, for example 5, 5 and 2 rows of 12. The
// bilevel widths are not multiples of 8, so rows end in unused bits: 1001 pixels take 126 bytes
// and leave 7 bits over.
INSTANTIATE_TEST_SUITE_P(Images, Oracle,
                         ::testing::Values(Source{"bilevel_odd_one_strip", 77, 41, 1, 1, 0},
                                           Source{"bilevel_odd_strips", 1001, 67, 1, 1, 8},
                                           Source{"bilevel_long_runs", 7003, 12, 1, 1, 5},
                                           Source{"bilevel_narrow", 5, 30, 1, 1, 7},
                                           Source{"grey_odd_one_strip", 99, 37, 8, 1, 0},
                                           Source{"grey_strips", 333, 70, 8, 1, 16},
                                           Source{"rgb_strips", 65, 29, 8, 3, 6}),
                         [](const ::testing::TestParamInfo<Source>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
} // namespace sq2test
