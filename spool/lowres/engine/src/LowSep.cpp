// Separation specs and the band colour converters. StartColour decodes the
// middle and output specs once per image and picks the maps and the
// converter; ConvertBandColour runs it over the middle band's rows.
#include <algorithm>
#include <array>
#include <cstring>

#include "lowres/LowRes.h"

namespace LowResNS {

namespace {

// Each entry is x times hundredths/100, rounded to nearest by the added 50: for 88, entry 255 is
// (22440 + 50) / 100 = 224. A factor of at most 100 keeps every entry within a byte.
constexpr LRSmulTable MakeMulTable(int hundredths) {
    LRSmulTable table{};
    for (int x = 0; x < 256; ++x)
        table[x] = static_cast<uint8_t>((x * hundredths + 50) / 100);
    return table;
}

constexpr std::array<uint8_t, 256> MakeNullMap() {
    std::array<uint8_t, 256> map{};
    for (int i = 0; i < 256; ++i)
        map[i] = static_cast<uint8_t>(i);
    return map;
}

constexpr std::array<uint8_t, 256> NullMap = MakeNullMap();
// The maps are indexed by colour role (C, M, Y, K or R, G, B), not by place in the band.
// StartColour sets these file-wide pointers and the converters read them, so only one conversion
// can be set up at a time.
const uint8_t* InMap[4];
const uint8_t* OutMap[4];
int32_t StdSeps[4];
LRScolourCorrection CorrectFunc = nullptr;
int (*BandFunc)(LRSband*, LRSband*) = nullptr;
// Takes the outputs a correction function writes for colours the output band does not have; the
// value is not read.
uint8_t g_scratch;

// Where the samples of one colour of a row lie in a band.
struct Plane {
    uint8_t* ptr;
    // Distance in bytes between neighbouring samples of the same colour: the separation count when
    // pixels are interleaved, otherwise 1.
    int32_t step;
};

// The position must come from a successful decode, because -1 would point before the row. With
// pixel interleave, four separations and position 2, row 0 yields bytes 2, 6, 10 and so on. With
// line interleave the row's separations lie sepStride apart inside one lineStride; any other
// layout has one buffer per separation.
Plane PlaneOf(LRSband* band, int32_t position, int32_t row) {
    const std::size_t offset = static_cast<std::size_t>(row) * band->lineStride;
    switch (band->interleave) {
    case kInterleavePixel:
        return {band->buffers[0] + offset + position, band->seps};
    case kInterleaveLine:
        return {band->buffers[0] + offset + static_cast<std::size_t>(position) * band->sepStride,
                1};
    default:
        return {band->buffers[position] + offset, 1};
    }
}

// Runs `pixel` over every sample of the middle band's rows with the input
// colours (mapped through InMap) and output pointers, both in role order.
template <int InCount, int OutCount, typename F>
int ForEachPixel(LRSband* mid, LRSband* out, F pixel) {
    // The middle band's row count and width drive both bands, which is why StartColour insists on
    // equal rows and widths.
    for (int32_t row = 0; row < mid->rowsInBand; ++row) {
        Plane in[InCount];
        Plane o[OutCount];
        for (int k = 0; k < InCount; ++k)
            in[k] = PlaneOf(mid, mid->positions[k], row);
        for (int k = 0; k < OutCount; ++k)
            o[k] = PlaneOf(out, out->positions[k], row);
        for (int32_t x = 0; x < mid->width; ++x) {
            uint8_t raw[InCount];
            uint8_t mapped[InCount];
            uint8_t* dst[OutCount];
            for (int k = 0; k < InCount; ++k) {
                // Both forms are kept because a correction function gets the raw samples, while
                // the converters get the mapped ones.
                raw[k] = in[k].ptr[static_cast<std::size_t>(x) * in[k].step];
                mapped[k] = InMap[k][raw[k]];
            }
            for (int k = 0; k < OutCount; ++k)
                dst[k] = o[k].ptr + static_cast<std::size_t>(x) * o[k].step;
            // A correction function replaces the converter for the pixel, so neither InMap nor
            // OutMap is applied on this path.
            if (CorrectFunc) {
                // The correction takes four output pointers whatever the model, so roles beyond
                // OutCount point at the scratch byte.
                uint8_t* outs[4] = {&g_scratch, &g_scratch, &g_scratch, &g_scratch};
                for (int k = 0; k < OutCount; ++k)
                    outs[k] = dst[k];
                // The inner conditional keeps the index within raw for every InCount, since the
                // branch not taken is still compiled. Without a fourth colour the correction gets
                // 0.
                const int c3 = InCount > 3 ? raw[InCount > 3 ? 3 : 0] : 0;
                // Grey goes in as three equal colours with a fourth of 0.
                if (InCount == 1)
                    CorrectFunc(raw[0], raw[0], raw[0], 0, outs[0], outs[1], outs[2], outs[3]);
                else
                    CorrectFunc(raw[0], raw[InCount > 1 ? 1 : 0], raw[InCount > 2 ? 2 : 0], c3,
                                outs[0], outs[1], outs[2], outs[3]);
            } else {
                pixel(mapped, dst);
            }
        }
    }
    return 1;
}

// A colour less its K. Mends an out-of-range read: with a K map that
// returns more than its input the difference would leave the range of a
// table index, so it is clamped to 0..255.
uint8_t Sub(int a, int b) {
    return static_cast<uint8_t>(std::clamp(a - b, 0, 255));
}

} // namespace

// Tables 1 to 3 weigh C, M and Y for red, 4 to 6 for green and 7 to 9 for blue in CMYKbandToRGB.
// Each trio of factors adds up to 100, so full ink in all three takes away the whole range: for
// red 224 + 18 + 13 = 255. Change one factor only together with the others of its trio.
const LRSmulTable LRSmulTbl1 = MakeMulTable(88);
const LRSmulTable LRSmulTbl2 = MakeMulTable(7);
const LRSmulTable LRSmulTbl3 = MakeMulTable(5);
const LRSmulTable LRSmulTbl4 = MakeMulTable(36);
const LRSmulTable LRSmulTbl5 = MakeMulTable(58);
const LRSmulTable LRSmulTbl6 = MakeMulTable(6);
const LRSmulTable LRSmulTbl7 = MakeMulTable(18);
const LRSmulTable LRSmulTbl8 = MakeMulTable(29);
const LRSmulTable LRSmulTbl9 = MakeMulTable(53);

// Letters are tried in the order given, so the first letter that occurs in the spec wins even when
// a later one stands further left. The result is a zero-based place in the spec, or -1 for no
// match or a null argument.
int FindSep(const char* letters, const char* spec) {
    if (!letters || !spec) return -1;
    for (const char* l = letters; *l; ++l) {
        const char* at = std::strchr(spec, *l);
        if (at) return static_cast<int>(at - spec);
    }
    return -1;
}

// Fills positions in role order, so "KCMY" gives C=1, M=2, Y=3, K=0. Both letter cases are
// accepted. A spec that lacks a needed letter, such as "CCMY" without K, leaves all four places at
// -1 and returns the unknown model.
int DecodeSepSpec(const char* spec, int32_t positions[4]) {
    for (int k = 0; k < 4; ++k)
        positions[k] = -1;
    // At most 8 characters are looked at, so a long spec ends the count there and matches none of
    // the accepted lengths.
    const std::size_t length = spec ? strnlen(spec, 8) : 0;
    if (length == 1) {
        positions[0] = FindSep("LlKk", spec);
        return positions[0] >= 0 ? kModelGrey : kModelUnknown;
    }
    // Three letters are tried as RGB first and fall through to the CMY test below when one of R, G
    // and B is missing.
    if (length == 3) {
        const int r = FindSep("Rr", spec), g = FindSep("Gg", spec), b = FindSep("Bb", spec);
        if (r >= 0 && g >= 0 && b >= 0) {
            positions[0] = r;
            positions[1] = g;
            positions[2] = b;
            return kModelRGB;
        }
    }
    if (length == 3 || length == 4) {
        const int c = FindSep("Cc", spec), m = FindSep("Mm", spec), y = FindSep("Yy", spec);
        const int k = length == 4 ? FindSep("Kk", spec) : -1;
        if (c >= 0 && m >= 0 && y >= 0 && (length == 3 || k >= 0)) {
            positions[0] = c;
            positions[1] = m;
            positions[2] = y;
            positions[3] = k;
            return length == 4 ? kModelCMYK : kModelCMY;
        }
    }
    for (int k = 0; k < 4; ++k)
        positions[k] = -1;
    return kModelUnknown;
}

// Must succeed before ConvertBandColour is called for the image. It returns 1 on success, or -1
// with the error set. The correction may be null, and then the chosen converter does the work.
int StartColour(LRSband* mid, LRSband* out, LRScolourCorrection correction) {
    if (mid->bandRows != out->bandRows) {
        LRSsetError(kLRSBandSizes, "Mid & Out Bands different sizes");
        return -1;
    }
    if (mid->interleave != out->interleave) {
        LRSsetError(kLRSBandInterleave, "Mid & Out Bands different Interleave");
        return -1;
    }
    if (mid->width != out->width) {
        LRSsetError(kLRSBandWidths, "Mid & Out Bands different widths (%ld->%ld)",
                    static_cast<long>(mid->width), static_cast<long>(out->width));
        return -1;
    }
    // A missing map becomes the identity, so the pixel loop needs no null test. Only the pointers
    // are kept, so the bands' maps must stay alive until the last band is converted.
    for (int i = 0; i < 4; ++i) {
        InMap[i] = (mid->maps && mid->maps[i]) ? mid->maps[i] : NullMap.data();
        OutMap[i] = (out->maps && out->maps[i]) ? out->maps[i] : NullMap.data();
    }
    DecodeSepSpec("CMYK", StdSeps);
    mid->model = DecodeSepSpec(mid->sepSpec, mid->positions);
    mid->decoded = 1;
    out->model = DecodeSepSpec(out->sepSpec, out->positions);
    out->decoded = 1;
    CorrectFunc = correction;

    const int from = mid->model, to = out->model;
    BandFunc = nullptr;
    // Only conversions among CMYK, RGB and grey have a converter. CMY can be copied to CMY, but
    // any pairing of it with another model ends in the error below.
    if (from != to) {
        if (from == kModelCMYK && to == kModelRGB)
            BandFunc = CMYKbandToRGB;
        else if (from == kModelCMYK && to == kModelGrey)
            BandFunc = CMYKbandToGrey;
        else if (from == kModelRGB && to == kModelCMYK)
            BandFunc = RGBbandToCMYK;
        else if (from == kModelRGB && to == kModelGrey)
            BandFunc = RGBbandToGrey;
        else if (from == kModelGrey && to == kModelCMYK)
            BandFunc = GreyBandToCMYK;
        else if (from == kModelGrey && to == kModelRGB)
            BandFunc = GreyBandToRGB;
        if (!BandFunc || from == kModelUnknown || to == kModelUnknown) {
            BandFunc = nullptr;
            LRSsetError(kLRSColourConversion, "Unimplemented colour conversion (%d->%d)", from, to);
            return -1;
        }
        return 1;
    }
    // One model on both sides. Mends a crash: an unknown spec names no
    // separation's place in the band, and a copy by separation count would
    // read and write before the start of both bands' lines; two unknown
    // specs fail as a conversion that is not implemented.
    if (from == kModelUnknown) {
        LRSsetError(kLRSColourConversion, "Unimplemented colour conversion (%d->%d)", from, to);
        return -1;
    }
    // Samples are matched by role, so a copy also reorders them: a "BGR" middle band has R at 2
    // and B at 0, and an "RGB" output receives them at 0 and 2.
    switch (mid->seps) {
    case 4:
        BandFunc = Copy4Seps;
        break;
    case 3:
        BandFunc = Copy3Seps;
        break;
    case 1:
        BandFunc = Copy1Sep;
        break;
    default:
        LRSsetError(kLRSSeparationCount, "Wrong Num of Seps");
        return -1;
    }
    return 1;
}

int ConvertBandColour(LRSband* mid, LRSband* out) {
    // Guard: without a converter (no successful StartColour) there is nothing
    // to call.
    const int result = BandFunc ? BandFunc(mid, out) : -1;
    // The row count moves on whatever the result, leaving the middle band empty for refilling;
    // callers must look at the result to know whether the output rows were written. The converter
    // has to run first because it loops over mid->rowsInBand.
    out->rowsInBand = mid->rowsInBand;
    mid->rowsInBand = 0;
    return result;
}

int Copy1Sep(LRSband* mid, LRSband* out) {
    // The correction is never called here.
    const LRScolourCorrection saved = CorrectFunc;
    // ForEachPixel tests the file-wide pointer at each sample, so it is cleared for this loop and
    // put back for whatever runs next.
    CorrectFunc = nullptr;
    ForEachPixel<1, 1>(mid, out,
                       [](const uint8_t* v, uint8_t* const* o) { *o[0] = OutMap[0][v[0]]; });
    CorrectFunc = saved;
    return 1;
}

// The input map has already been applied when the lambda sees a value, so each sample passes
// through InMap and then OutMap of its role.
int Copy3Seps(LRSband* mid, LRSband* out) {
    return ForEachPixel<3, 3>(mid, out, [](const uint8_t* v, uint8_t* const* o) {
        for (int k = 0; k < 3; ++k)
            *o[k] = OutMap[k][v[k]];
    });
}

int Copy4Seps(LRSband* mid, LRSband* out) {
    return ForEachPixel<4, 4>(mid, out, [](const uint8_t* v, uint8_t* const* o) {
        for (int k = 0; k < 4; ++k)
            *o[k] = OutMap[k][v[k]];
    });
}

// The four inks count equally and their mean is inverted: full ink in all four gives 0, while K
// alone at 255 gives 255 - 63 = 192 before the output map.
int CMYKbandToGrey(LRSband* mid, LRSband* out) {
    return ForEachPixel<4, 1>(mid, out, [](const uint8_t* v, uint8_t* const* o) {
        *o[0] = OutMap[0][255 - ((v[0] + v[1] + v[2] + v[3]) >> 2)];
    });
}

// A plain mean without weights, remainder dropped: pure red (255, 0, 0) gives 85 before the output
// map.
int RGBbandToGrey(LRSband* mid, LRSband* out) {
    return ForEachPixel<3, 1>(mid, out, [](const uint8_t* v, uint8_t* const* o) {
        *o[0] = OutMap[0][(v[0] + v[1] + v[2]) / 3];
    });
}

int GreyBandToRGB(LRSband* mid, LRSband* out) {
    return ForEachPixel<1, 3>(mid, out, [](const uint8_t* v, uint8_t* const* o) {
        for (int k = 0; k < 3; ++k)
            *o[k] = OutMap[k][v[0]];
    });
}

// K is made first, and C, M and Y share what the mapped K leaves. For grey 55 the ink is 200: a K
// map that gives 150 leaves 50 for each colour, and the identity map leaves 0.
int GreyBandToCMYK(LRSband* mid, LRSband* out) {
    return ForEachPixel<1, 4>(mid, out, [](const uint8_t* v, uint8_t* const* o) {
        const uint8_t k = OutMap[3][255 - v[0]];
        // A K map that gives more than its input leaves nothing for c.
        const uint8_t c = Sub(255 - v[0], k);
        *o[3] = k;
        for (int i = 0; i < 3; ++i)
            *o[i] = OutMap[i][c];
    });
}

// The smallest of the three inks goes through the K map, and the mapped value is taken off each
// colour. With identity maps, RGB (200, 100, 50) has inks 55, 155 and 205, so K is 55 and C, M and
// Y become 0, 100 and 150.
int RGBbandToCMYK(LRSband* mid, LRSband* out) {
    return ForEachPixel<3, 4>(mid, out, [](const uint8_t* v, uint8_t* const* o) {
        const int c = 255 - v[0], m = 255 - v[1], y = 255 - v[2];
        const uint8_t k = OutMap[3][std::min({c, m, y})];
        *o[3] = k;
        *o[0] = OutMap[0][Sub(c, k)];
        *o[1] = OutMap[1][Sub(m, k)];
        *o[2] = OutMap[2][Sub(y, k)];
    });
}

// The inks are subtracted from white by the weight tables, the output map is applied, and K
// darkens the mapped value last. The shift divides by 256 rather than 255, so with identity maps
// no ink gives 255 * 255 >> 8 = 254. Cyan alone at 255 gives R = 255 - 224 = 31, which becomes 30.
int CMYKbandToRGB(LRSband* mid, LRSband* out) {
    return ForEachPixel<4, 3>(mid, out, [](const uint8_t* v, uint8_t* const* o) {
        const int k = 255 - v[3];
        const int r = Sub(255, LRSmulTbl1[v[0]] + LRSmulTbl2[v[1]] + LRSmulTbl3[v[2]]);
        const int g = Sub(255, LRSmulTbl4[v[0]] + LRSmulTbl5[v[1]] + LRSmulTbl6[v[2]]);
        const int b = Sub(255, LRSmulTbl7[v[0]] + LRSmulTbl8[v[1]] + LRSmulTbl9[v[2]]);
        *o[0] = static_cast<uint8_t>((OutMap[0][r] * k) >> 8);
        *o[1] = static_cast<uint8_t>((OutMap[1][g] * k) >> 8);
        *o[2] = static_cast<uint8_t>((OutMap[2][b] * k) >> 8);
    });
}

} // namespace LowResNS
