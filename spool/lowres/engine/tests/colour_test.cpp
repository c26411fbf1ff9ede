// Separation specs and the colour converters on one-row bands.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "lowres/LowRes.h"
#include "lowres/LowResUtil.h"

namespace {

using namespace LowResNS;

// A pixel-interleaved (or one-separation) band of one row.
struct TestBand {
    // The value-initialisation zeroes the fields the constructor leaves alone. The band points
    // into this object's own vector, so a copy of a TestBand would still refer to the original's
    // pixels.
    LRSband band{};
    std::vector<uint8_t> data;
    TestBand(const char* spec, std::vector<uint8_t> row, int32_t width,
             int32_t interleave = kInterleavePixel) {
        std::strcpy(band.sepSpec, spec);
        band.seps = static_cast<int32_t>(std::strlen(spec));
        band.width = width;
        band.interleave = interleave;
        band.lineStride = band.seps * width;
        band.bandRows = 1;
        band.rowsInBand = 1;
        data = std::move(row);
        // An empty row becomes a zero-filled one, which is how the output bands are made. Four
        // spare bytes follow the pixels.
        data.resize(static_cast<std::size_t>(band.lineStride) + 4);
        // The pointer is taken only after the resize, since growing the vector may move its
        // storage.
        band.buffers[0] = data.data();
        band.model = kModelUnknown;
    }
    // Only the line's own bytes are returned, so the four spare ones never enter a comparison.
    std::vector<uint8_t> row() const { return {data.begin(), data.begin() + band.lineStride}; }
};

// Runs one row through StartColour and ConvertBandColour and returns the output pixels. The maps,
// if given, go to the input band. The source spec must not be empty, because the width is the
// pixel count divided by its length.
std::vector<uint8_t> Convert(const char* from, std::vector<uint8_t> pixels, const char* to,
                             uint8_t** maps = nullptr) {
    // The size is read here because the next line moves the vector away: three bytes of "K" give
    // width 3, three of "RGB" give width 1.
    const int32_t width = static_cast<int32_t>(pixels.size() / std::strlen(from));
    TestBand mid(from, std::move(pixels), width);
    TestBand out(to, {}, width);
    mid.band.maps = maps;
    // An ASSERT macro returns without a value, so it cannot be used in this function; a refusal is
    // reported and the run goes on.
    EXPECT_EQ(StartColour(&mid.band, &out.band, nullptr), 1) << ErrorString;
    EXPECT_EQ(ConvertBandColour(&mid.band, &out.band), 1);
    EXPECT_EQ(out.band.rowsInBand, 1);
    // The conversion must use up the input row: the count starts at 1 and has to end at 0.
    EXPECT_EQ(mid.band.rowsInBand, 0);
    return out.row();
}

// Each position is the index in the spec of a colour in the model's own order, with -1 where there
// is none. For "KCMY", C, M and Y are at 1, 2 and 3 and K is at 0, giving {1, 2, 3, 0}.
TEST(SepSpecs, DecodeToModelsAndPositions) {
    struct Case {
        const char* spec;
        int model;
        std::vector<int32_t> positions;
    };
    const Case cases[] = {
        {"K", kModelGrey, {0, -1, -1, -1}},        {"l", kModelGrey, {0, -1, -1, -1}},
        {"BGR", kModelRGB, {2, 1, 0, -1}},         {"KCMY", kModelCMYK, {1, 2, 3, 0}},
        {"YMCK", kModelCMYK, {2, 1, 0, 3}},        {"cmy", kModelCMY, {0, 1, 2, -1}},
        {"....", kModelUnknown, {-1, -1, -1, -1}}, {"RGBA", kModelUnknown, {-1, -1, -1, -1}},
        {"X", kModelUnknown, {-1, -1, -1, -1}},    {"", kModelUnknown, {-1, -1, -1, -1}},
    };
    for (const Case& c : cases) {
        // The array starts uninitialised and all four entries are compared, so DecodeSepSpec has
        // to fill every one, even for an unknown spec.
        int32_t positions[4];
        EXPECT_EQ(DecodeSepSpec(c.spec, positions), c.model) << c.spec;
        EXPECT_EQ(std::vector<int32_t>(positions, positions + 4), c.positions) << c.spec;
    }
    EXPECT_EQ(FindSep("Kk", "cmyk"), 3);
    EXPECT_EQ(FindSep("Zz", "CMYK"), -1);
}

TEST(Converters, GiveTheDocumentedColours) {
    struct Case {
        const char* what;
        const char* from;
        std::vector<uint8_t> in;
        const char* to;
        std::vector<uint8_t> out;
    };
    // In the first case 200, 100, 50 inverts to 55, 155, 205; the smallest, 55, becomes K and is
    // taken from each, leaving 0, 100, 150. In the RGB to grey case 60 is the mean 181 / 3,
    // rounded down.
    const Case cases[] = {
        {"RGB to CMYK removes the grey into K", "RGB", {200, 100, 50}, "CMYK", {0, 100, 150, 55}},
        {"white CMYK to RGB stays 254", "CMYK", {0, 0, 0, 0}, "RGB", {254, 254, 254}},
        {"full CMY to RGB is black", "CMYK", {255, 255, 255, 0}, "RGB", {0, 0, 0}},
        {"KCMY reordered", "KCMY", {1, 2, 3, 4}, "CMYK", {2, 3, 4, 1}},
        {"BGR reordered", "BGR", {1, 2, 3}, "RGB", {3, 2, 1}},
        {"grey to CMYK is all K", "K", {100}, "CMYK", {0, 0, 0, 155}},
        {"grey to RGB", "K", {77}, "RGB", {77, 77, 77}},
        {"RGB to grey", "RGB", {30, 60, 91}, "K", {60}},
        {"CMYK to grey", "CMYK", {100, 100, 100, 100}, "K", {155}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Convert(c.from, c.in, c.to), c.out) << c.what;
}

TEST(Converters, AMinIsBlackGreyInputIsInverted) {
    uint8_t invert[256];
    for (int i = 0; i < 256; ++i)
        invert[i] = static_cast<uint8_t>(255 - i);
    uint8_t* maps[4] = {invert, nullptr, nullptr, nullptr};
    EXPECT_EQ(Convert("K", {0, 255, 100}, "K", maps), (std::vector<uint8_t>{255, 0, 155}));
}

TEST(Converters, AKMapAboveItsInputLeavesNoColourUnderflow) {
    uint8_t heavy[256];
    for (int i = 0; i < 256; ++i)
        heavy[i] = 255;
    uint8_t identity[256];
    for (int i = 0; i < 256; ++i)
        identity[i] = static_cast<uint8_t>(i);
    // The smallest inverted colour is 55, but the K map turns it into 255. Taking 255 from 55, 155
    // and 205 gives -200, -100 and -50, which must end as 0; stored in a byte unclamped they would
    // be 56, 156 and 206.
    uint8_t* outMaps[4] = {identity, identity, identity, heavy};
    TestBand mid("RGB", {200, 100, 50}, 1);
    TestBand out("CMYK", {}, 1);
    out.band.maps = outMaps;
    ASSERT_EQ(StartColour(&mid.band, &out.band, nullptr), 1);
    ConvertBandColour(&mid.band, &out.band);
    EXPECT_EQ(out.row(), (std::vector<uint8_t>{0, 0, 0, 255}));
}

TEST(Converters, MultiplierTablesOfEachColourAddUpToFullScale) {
    EXPECT_EQ(LRSmulTbl1[255] + LRSmulTbl2[255] + LRSmulTbl3[255], 255);
    EXPECT_EQ(LRSmulTbl4[255] + LRSmulTbl5[255] + LRSmulTbl6[255], 255);
    EXPECT_EQ(LRSmulTbl7[255] + LRSmulTbl8[255] + LRSmulTbl9[255], 255);
    // The sums above would still hold if weight moved between tables of one trio, so one entry of
    // each trio is fixed as well: 224 here leaves 31 for the other two.
    EXPECT_EQ(LRSmulTbl1[255], 224);
    EXPECT_EQ(LRSmulTbl5[255], 148);
    EXPECT_EQ(LRSmulTbl9[255], 135);
}

TEST(Converters, AColourCorrectionReplacesTheFormula) {
    TestBand mid("RGB", {1, 2, 3}, 1);
    TestBand out("CMYK", {}, 1);
    ASSERT_EQ(StartColour(&mid.band, &out.band,
                          [](int a, int b, int c, int d, uint8_t* o0, uint8_t* o1, uint8_t* o2,
                             uint8_t* o3) {
                              *o0 = static_cast<uint8_t>(a + 10);
                              *o1 = static_cast<uint8_t>(b + 10);
                              *o2 = static_cast<uint8_t>(c + 10);
                              *o3 = static_cast<uint8_t>(d + 10);
                          }),
              1);
    ConvertBandColour(&mid.band, &out.band);
    // The built-in formula would give 2, 1, 0, 252 for this pixel. The last value, 10, shows that
    // the callback's fourth argument is 0 when the input has three separations.
    EXPECT_EQ(out.row(), (std::vector<uint8_t>{11, 12, 13, 10}));
}

TEST(StartColour, RefusesBandsThatDoNotMatch) {
    struct Case {
        const char* what;
        void (*spoil)(LRSband& mid, LRSband& out);
        const char* midSpec;
        const char* outSpec;
        int code;
        const char* text;
    };
    // The first three cases use the same spec on both sides, so the spoiled field is the only
    // mismatch. The numbers in the "Unimplemented" texts are the input and output models, so
    // renumbering the model constants changes these strings.
    const Case cases[] = {
        {"rows", [](LRSband&, LRSband& o) { o.bandRows = 2; }, "RGB", "RGB", 5,
         "Mid & Out Bands different sizes"},
        {"interleave", [](LRSband&, LRSband& o) { o.interleave = kInterleaveLine; }, "RGB", "RGB",
         6, "Mid & Out Bands different Interleave"},
        {"width", [](LRSband&, LRSband& o) { o.width = 3; }, "RGB", "RGB", 7,
         "Mid & Out Bands different widths (2->3)"},
        {"unnamed", [](LRSband&, LRSband&) {}, "....", "CMYK", 8,
         "Unimplemented colour conversion (4->1)"},
        {"CMY", [](LRSband&, LRSband&) {}, "CMY", "RGB", 8,
         "Unimplemented colour conversion (3->2)"},
        {"both unnamed", [](LRSband&, LRSband&) {}, "....", "....", 8,
         "Unimplemented colour conversion (4->4)"},
        {"two greys", [](LRSband&, LRSband&) {}, "KK", "KK", 8,
         "Unimplemented colour conversion (4->4)"},
    };
    for (const Case& c : cases) {
        TestBand mid(c.midSpec, {}, 2);
        TestBand out(c.outSpec, {}, 2);
        c.spoil(mid.band, out.band);
        // The error state is shared between cases, and several in a row expect code 8; without
        // this reset a leftover error could satisfy the next case.
        LRSsetError(0, "%s", "");
        EXPECT_EQ(StartColour(&mid.band, &out.band, nullptr), -1) << c.what;
        EXPECT_EQ(ErrorCode, c.code) << c.what;
        EXPECT_STREQ(ErrorString, c.text) << c.what;
    }
}

} // namespace
