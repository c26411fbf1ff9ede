// The encoder: headers, bands of 8 rows, colour conversion, forward DCT,
// banded quantisation and Huffman coding with the tables of T.81 Annex K,
// restart markers every 16 MCUs.
//
// Life: InitJPEGComp builds the tables and buffers; the first DoJPEGComp
// writes the headers; every call then hands out waiting coded bytes, takes
// input rows and codes each complete band; after the last band come the
// padding bits and EOI, and once all is handed out Do answers 1.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "jpeg/JpegCodec.h"
#include "jpeg_colour.h"
#include "jpeg_dct.h"
#include "jpeg_huffman.h"
#include "jpeg_memory.h"
#include "jpeg_tables.h"

using namespace jpegcodec;

namespace {

constexpr uint32_t kRestartInterval = 16;
// The caller's allocation routine is asked for these areas, in this order,
// after the band and coded-output buffers.
constexpr uint32_t kHuffmanArea = 10000;
constexpr uint32_t kZigZagArea = 128;
constexpr uint32_t kColourArea = 230320;
constexpr uint32_t kQuantArea = 131120;
constexpr uint32_t kBlockWorstCase = 420; // coded bytes of one block at most, stuffing included
constexpr int16_t kSegmentListEnd = JPEG_SEGMENT_LIST_END;

// Band quantisers by level: luminance bands 1-4, chroma bands 1-4.
constexpr uint8_t kLevels[12][8] = {
    {1, 1, 1, 1, 1, 1, 1, 1},             // -1 and below
    {2, 2, 2, 2, 2, 2, 2, 2},             // 0
    {4, 4, 4, 4, 6, 6, 6, 6},             // 1
    {4, 6, 12, 16, 6, 8, 16, 24},         // 2
    {6, 9, 18, 24, 9, 12, 24, 36},        // 3
    {8, 12, 24, 32, 12, 16, 32, 48},      // 4
    {12, 18, 36, 48, 18, 24, 48, 72},     // 5
    {16, 24, 48, 64, 24, 32, 64, 96},     // 6
    {16, 30, 60, 80, 24, 40, 80, 120},    // 7
    {24, 36, 72, 96, 36, 48, 96, 144},    // 8
    {24, 48, 108, 144, 36, 72, 144, 144}, // 9
    {24, 60, 160, 144, 48, 90, 144, 160}, // 10
};

// Band of each zig-zag position.
constexpr int band(int k) {
    return k < 10 ? 0 : k < 21 ? 1 : k < 35 ? 2 : 3;
}

} // namespace

// The state behind JpegEncodeParams::state.
struct JpegEncoder {
    uint32_t tag;
    JpegAllocFn allocFn;
    JpegFreeFn freeFn;

    uint32_t width, height, components;
    const uint8_t* levels; // the level's eight band quantisers
    bool reduce, inversion, transform;
    uint32_t colourKind;
    bool jfif, adobe, own;
    uint32_t resolution[4];
    char text[50];
    uint8_t chroma[4]; // table class of each component (0 luminance, 1 chroma)
    uint32_t tableSets;

    // Rows.
    uint32_t rowBytes;
    uint32_t rowsTaken;
    uint32_t rowFill; // bytes of the row being gathered
    uint32_t bandRows;
    uint8_t* band;
    const uint8_t* bandSource; // the band's rows: `band`, or the caller's input
    uint32_t bandSize;
    int16_t* planes; // one band of level-shifted samples per component
    uint32_t planeWidth;

    // Coded output. The buffer holds `outSize` bytes; headers and the codes
    // of a band are judged against `outRoom`, twice the band buffer and at
    // least 700 bytes.
    uint8_t* out;
    uint32_t outSize, outRoom, outUsed, outPos;
    uint64_t bits;
    uint32_t bitCount;

    // Tables.
    EncodeTable* huffman;      // dc0, ac0, dc1, ac1: in the Huffman area
    uint8_t* zigZag;           // zig-zag order and its inverse: the zig-zag area
    int16_t (*reciprocal)[64]; // per class and natural position: its band's reciprocal
    int32_t (*colour)[256];    // c * i + 512 (0 for i = 0), c = 306 601 117 173 339 429 83
    int16_t (*sampleMap)[256]; // per component: inverted when asked, level-shifted or signed
    void* huffmanArea;
    void* zigZagArea;
    void* colourArea; // colour factors and sample maps
    void* quantArea;  // reciprocals

    uint32_t mcuCount;
    uint32_t restartNumber;
    int32_t dcPred[4];
    bool headersDone, ended, cancelled;
    int32_t failure; // final once set: the state is damaged
};

namespace {

// ---- Coded bytes -----------------------------------------------------------

void putByte(JpegEncoder& e, uint8_t b) {
    e.out[e.outUsed++] = b;
    if (b == 0xFF) e.out[e.outUsed++] = 0;
}

inline void putBits(JpegEncoder& e, uint32_t code, uint32_t length) {
    e.bits |= static_cast<uint64_t>(code) << (64 - e.bitCount - length);
    e.bitCount += length;
    if (e.bitCount >= 32) {
        const uint32_t word = static_cast<uint32_t>(e.bits >> 32);
        const uint32_t inverse = ~word;
        const bool anyFF = ((inverse - 0x01010101u) & ~inverse & 0x80808080u) != 0;
        if (!anyFF) {
            const uint32_t be = __builtin_bswap32(word);
            std::memcpy(e.out + e.outUsed, &be, 4);
            e.outUsed += 4;
        } else {
            putByte(e, static_cast<uint8_t>(word >> 24));
            putByte(e, static_cast<uint8_t>(word >> 16));
            putByte(e, static_cast<uint8_t>(word >> 8));
            putByte(e, static_cast<uint8_t>(word));
        }
        e.bits <<= 32;
        e.bitCount -= 32;
    }
}

// Pads the bits to a byte with 1 bits and writes the whole bytes.
void padBits(JpegEncoder& e) {
    const uint32_t pad = (8 - e.bitCount % 8) % 8;
    if (pad != 0) putBits(e, (1u << pad) - 1, pad);
    while (e.bitCount > 0) {
        putByte(e, static_cast<uint8_t>(e.bits >> 56));
        e.bits <<= 8;
        e.bitCount -= 8;
    }
}

inline uint32_t category(int32_t v) {
    const uint32_t m = static_cast<uint32_t>(v < 0 ? -v : v);
    return m == 0 ? 0 : 32 - __builtin_clz(m);
}

// The value's extra bits: its low bits, one's complement when negative.
inline uint32_t extraBits(int32_t v, uint32_t size) {
    return static_cast<uint32_t>(v < 0 ? v - 1 : v) & ((1u << size) - 1);
}

// ---- Headers ---------------------------------------------------------------

// Header bytes go to the coded-output buffer, or straight to the output
// callback when there is one.
struct HeaderWriter {
    JpegEncoder& e;
    JpegEncodeParams& p;
    int32_t failure = JPEG_OK;

    void bytes(const uint8_t* data, uint32_t n) {
        if (failure != JPEG_OK) return;
        if (p.outputCallback != nullptr) {
            uint32_t count = n;
            if (p.outputCallback(JPEG_EVENT_OUTPUT, &count, const_cast<uint8_t*>(data), &p) != 0)
                failure = JPEG_E_HEADER_WRITE;
            return;
        }
        if (e.outUsed > e.outRoom || e.outRoom - e.outUsed < n) {
            failure = JPEG_E_HEADER_WRITE;
            return;
        }
        std::memcpy(e.out + e.outUsed, data, n);
        e.outUsed += n;
    }
};

struct Segment {
    uint8_t data[1024];
    uint32_t size = 0;
    void u8(uint32_t v) { data[size++] = static_cast<uint8_t>(v); }
    void u16(uint32_t v) {
        u8(v >> 8);
        u8(v);
    }
    void u32(uint32_t v) {
        u16(v >> 16);
        u16(v);
    }
    void text(const char* s, size_t n) {
        std::memcpy(data + size, s, n);
        size += static_cast<uint32_t>(n);
    }
    // Marker and a length field to be filled by end().
    void begin(uint8_t marker) {
        u8(0xFF);
        u8(marker);
        u16(0);
    }
    void end(uint32_t start) {
        const uint32_t length = size - start - 2;
        data[start + 2] = static_cast<uint8_t>(length >> 8);
        data[start + 3] = static_cast<uint8_t>(length);
    }
};

uint32_t density(uint32_t numerator, uint32_t denominator) {
    // Mend: a denominator of 0 would divide by zero; the numerator is taken
    // as it stands.
    if (denominator == 0) return numerator;
    return (numerator + denominator / 2) / denominator;
}

void fixed16(Segment& s, uint32_t numerator, uint32_t denominator) {
    // Mend: a denominator of 0 would divide by zero; the numerator is taken
    // as it stands.
    if (denominator == 0) denominator = 1;
    s.u16(numerator / denominator);
    s.u16(static_cast<uint32_t>((uint64_t{numerator % denominator} << 16) / denominator));
}

void addHuffman(Segment& s, uint8_t classAndId, const HuffmanSpec& spec) {
    s.u8(classAndId);
    for (uint8_t c : spec.counts)
        s.u8(c);
    for (uint32_t i = 0; i < spec.symbolCount; ++i)
        s.u8(spec.symbols[i]);
}

int32_t callerSegments(JpegEncoder& e, JpegEncodeParams& p, HeaderWriter& w) {
    if (p.segmentCallback == nullptr) return JPEG_OK;
    for (;;) {
        uint32_t size = 0;
        const int32_t code =
            p.segmentCallback(JPEG_EVENT_SEGMENT_CODE, nullptr, &size, p.segmentUser);
        if (code == kSegmentListEnd) return JPEG_OK;
        if (code < 0xE0 || code > 0xEF) return JPEG_E_SEGMENT_MARKER;
        // Mend: sizes above 65533 are refused; the length field counts
        // itself (size + 2) and would wrap past 65535.
        if (size < 1 || size > 65533) return JPEG_E_SEGMENT_SIZE;
        auto* block = static_cast<uint8_t*>(obtain(e.allocFn, size + 4, false));
        if (block == nullptr) return JPEG_E_ALLOCATION;
        block[0] = 0xFF;
        block[1] = static_cast<uint8_t>(code);
        block[2] = static_cast<uint8_t>((size + 2) >> 8);
        block[3] = static_cast<uint8_t>(size + 2);
        uint32_t filled = size;
        // A segment its callback could not fill is left out.
        if (p.segmentCallback(JPEG_EVENT_SEGMENT_FILL, block + 4, &filled, p.segmentUser) == 0)
            w.bytes(block, size + 4);
        release(e.freeFn, block);
        if (w.failure != JPEG_OK) return w.failure;
    }
}

int32_t writeHeaders(JpegEncoder& e, JpegEncodeParams& p) {
    HeaderWriter w{e, p};
    Segment s;
    s.u8(0xFF);
    s.u8(0xD8);
    if (e.jfif) {
        const uint32_t at = s.size;
        s.begin(0xE0);
        s.text("JFIF", 5);
        s.u16(0x0102);
        s.u8(1);
        s.u16(density(e.resolution[0], e.resolution[1]));
        s.u16(density(e.resolution[2], e.resolution[3]));
        s.u16(0);
        s.end(at);
    }
    if (e.adobe) {
        uint32_t at = s.size;
        s.begin(0xED);
        s.text("Photoshop 3.0", 14);
        s.text("8BIM", 4);
        s.u16(1005);
        s.u16(0);
        s.u32(16);
        fixed16(s, e.resolution[0], e.resolution[1]);
        s.u16(1);
        s.u16(1);
        fixed16(s, e.resolution[2], e.resolution[3]);
        s.u16(1);
        s.u16(1);
        s.end(at);
        at = s.size;
        s.begin(0xEE);
        s.text("Adobe", 5);
        s.u16(100);
        s.u16(0);
        s.u16(0);
        const uint32_t transform = e.components == 3   ? (e.transform && e.colourKind == 4 ? 1 : 0)
                                   : e.components == 4 ? (e.transform ? 2 : 0)
                                                       : 0;
        s.u8(transform);
        s.end(at);
    }
    if (e.own) {
        const uint32_t at = s.size;
        s.begin(0xEA);
        s.text("Corvane", 7);
        for (uint32_t r : e.resolution)
            s.u32(r);
        s.u8(e.colourKind);
        s.text(e.text, std::strlen(e.text) + 1);
        s.end(at);
    }
    w.bytes(s.data, s.size);
    if (w.failure != JPEG_OK) return w.failure;
    const int32_t rc = callerSegments(e, p, w);
    if (rc != JPEG_OK) return rc;

    s.size = 0;
    uint32_t at = s.size;
    s.begin(0xDD);
    s.u16(kRestartInterval);
    s.end(at);

    at = s.size;
    s.begin(0xC0);
    s.u8(8);
    s.u16(e.height);
    s.u16(e.width);
    s.u8(e.components);
    for (uint32_t c = 0; c < e.components; ++c) {
        s.u8(c);
        s.u8(0x11);
        s.u8(e.chroma[c]);
    }
    s.end(at);

    at = s.size;
    s.begin(0xC4);
    addHuffman(s, 0x00, kLuminanceDc);
    addHuffman(s, 0x10, kLuminanceAc);
    if (e.tableSets == 2) {
        addHuffman(s, 0x01, kChrominanceDc);
        addHuffman(s, 0x11, kChrominanceAc);
    }
    s.end(at);

    at = s.size;
    s.begin(0xDB);
    for (uint32_t t = 0; t < e.tableSets; ++t) {
        s.u8(t);
        for (int k = 0; k < 64; ++k)
            s.u8(e.levels[t * 4 + band(k)]);
    }
    s.end(at);

    at = s.size;
    s.begin(0xDA);
    s.u8(e.components);
    for (uint32_t c = 0; c < e.components; ++c) {
        s.u8(c);
        s.u8(e.chroma[c] ? 0x11 : 0x00);
    }
    s.u8(0);
    s.u8(63);
    s.u8(0);
    s.end(at);
    w.bytes(s.data, s.size);
    return w.failure;
}

// ---- Tables ----------------------------------------------------------------

int32_t buildTables(JpegEncoder& e) {
    int32_t rc = buildEncodeTable(TableClass::Dc, kLuminanceDc.counts, kLuminanceDc.symbols,
                                  kLuminanceDc.symbolCount, e.huffman[0]);
    if (rc == JPEG_OK)
        rc = buildEncodeTable(TableClass::Ac, kLuminanceAc.counts, kLuminanceAc.symbols,
                              kLuminanceAc.symbolCount, e.huffman[1]);
    if (rc == JPEG_OK)
        rc = buildEncodeTable(TableClass::Dc, kChrominanceDc.counts, kChrominanceDc.symbols,
                              kChrominanceDc.symbolCount, e.huffman[2]);
    if (rc == JPEG_OK)
        rc = buildEncodeTable(TableClass::Ac, kChrominanceAc.counts, kChrominanceAc.symbols,
                              kChrominanceAc.symbolCount, e.huffman[3]);
    if (rc != JPEG_OK) return rc;
    for (int cls = 0; cls < 2; ++cls)
        for (int k = 0; k < 64; ++k) {
            int32_t value = e.levels[cls * 4 + band(k)];
            // Reduced: every band but the first luminance one quantises one eighth finer.
            if (e.reduce && cls * 4 + band(k) != 0) value -= value / 8;
            e.reciprocal[cls][e.zigZag[k]] = static_cast<int16_t>((value / 2 + 16384) / value);
        }
    constexpr int kFactors[7] = {306, 601, 117, 173, 339, 429, 83};
    for (int t = 0; t < 7; ++t)
        for (int i = 0; i < 256; ++i)
            e.colour[t][i] = i == 0 ? 0 : kFactors[t] * i + 512;
    const bool signedChroma = e.colourKind == 2 || e.colourKind == 3;
    for (uint32_t c = 0; c < 4; ++c)
        for (int i = 0; i < 256; ++i) {
            const int v = e.inversion ? 255 - i : i;
            e.sampleMap[c][i] =
                static_cast<int16_t>((signedChroma && c > 0) ? static_cast<int8_t>(v) : v - 128);
        }
    return JPEG_OK;
}

// ---- Bands -----------------------------------------------------------------

// Turns the band's rows into level-shifted planes, the last row and column
// repeated to whole blocks.
void fillPlanes(JpegEncoder& e) {
    const uint32_t n = e.components;
    const bool convert = e.transform && e.colourKind == 4 && n >= 3;
    const auto& T = e.colour;
    // The plain path converts through the tables, the others in vector lanes.
    const bool vector = transformPath() != TransformPath::Plain;
    const bool signedChroma = e.colourKind == 2 || e.colourKind == 3;
    for (uint32_t y = 0; y < 8; ++y) {
        const uint8_t* px = e.bandSource + std::min(y, e.bandRows - 1) * e.rowBytes;
        int16_t* plane[4] = {};
        for (uint32_t c = 0; c < n; ++c)
            plane[c] = e.planes + (c * 8 + y) * e.planeWidth;
        if (vector && convert && n == 3) {
            rgbToPlanes(px, plane[0], plane[1], plane[2], e.width, e.inversion);
        } else if (vector && n == 1 && !signedChroma) {
            greyToPlane(px, plane[0], e.width, e.inversion);
        } else if (convert) {
            for (uint32_t x = 0; x < e.width; ++x, px += n) {
                const int r = px[0], g = px[1], b = px[2];
                const int yy = (T[0][r] + T[1][g] + T[2][b]) >> 10;
                const int cb = ((b + 1) >> 1) - ((T[3][r] + T[4][g]) >> 10) + 128;
                const int cr = ((r + 1) >> 1) - ((T[5][g] + T[6][b]) >> 10) + 128;
                plane[0][x] = e.sampleMap[0][std::clamp(yy, 0, 255)];
                plane[1][x] = e.sampleMap[1][std::clamp(cb, 0, 255)];
                plane[2][x] = e.sampleMap[2][std::clamp(cr, 0, 255)];
                if (n == 4) plane[3][x] = e.sampleMap[3][255 - px[3]];
            }
        } else if (n == 1) {
            for (uint32_t x = 0; x < e.width; ++x)
                plane[0][x] = e.sampleMap[0][px[x]];
        } else {
            for (uint32_t x = 0; x < e.width; ++x, px += n)
                for (uint32_t c = 0; c < n; ++c)
                    plane[c][x] = e.sampleMap[c][px[c]];
        }
        for (uint32_t c = 0; c < n; ++c)
            for (uint32_t x = e.width; x < e.planeWidth; ++x)
                plane[c][x] = plane[c][e.width - 1];
    }
}

// Codes one block of component c: its quantised values in natural order and
// their zig-zag set (as quantise gives them).
void codeBlock(JpegEncoder& e, uint32_t c, const int16_t* q, uint64_t nonzero) {
    const uint32_t cls = e.chroma[c];
    const EncodeTable& dc = e.huffman[cls * 2];
    const EncodeTable& ac = e.huffman[cls * 2 + 1];

    const int32_t value = q[0];
    const int32_t diff = value - e.dcPred[c];
    e.dcPred[c] = value;
    const uint32_t dcSize = category(diff);
    putBits(e, dc.code[dcSize], dc.length[dcSize]);
    if (dcSize != 0) putBits(e, extraBits(diff, dcSize), dcSize);

    // The AC coefficients that are not zero, visited in zig-zag order.
    nonzero &= ~uint64_t{1};
    int last = 0;
    while (nonzero != 0) {
        const int k = __builtin_ctzll(nonzero);
        nonzero &= nonzero - 1;
        uint32_t run = static_cast<uint32_t>(k - last - 1);
        while (run >= 16) {
            putBits(e, ac.code[0xF0], ac.length[0xF0]);
            run -= 16;
        }
        const int32_t v = q[e.zigZag[k]];
        const uint32_t size = category(v);
        const uint32_t symbol = run << 4 | size;
        // The code and the value's bits in one go (at most 16 + 11 bits).
        putBits(e, static_cast<uint32_t>(ac.code[symbol]) << size | extraBits(v, size),
                ac.length[symbol] + size);
        last = k;
    }
    if (last != 63) putBits(e, ac.code[0x00], ac.length[0x00]);
}

int32_t codeBand(JpegEncoder& e) {
    fillPlanes(e);
    const uint32_t columns = e.planeWidth / 8;
    // Two columns of blocks are transformed and quantised at a time, then
    // coded MCU by MCU.
    alignas(32) int16_t q[4][128];
    uint64_t nonzero[4][2];
    for (uint32_t column = 0; column < columns; column += 2) {
        const uint32_t count = std::min(2u, columns - column);
        for (uint32_t c = 0; c < e.components; ++c) {
            const int16_t* samples = e.planes + c * 8 * e.planeWidth + column * 8;
            const int16_t* reciprocal = e.reciprocal[e.chroma[c]];
            if (count == 2) {
                forwardQuantisePair(samples, e.planeWidth, reciprocal, q[c], nonzero[c]);
            } else {
                alignas(32) int16_t coef[64];
                forwardDct(samples, e.planeWidth, coef);
                nonzero[c][0] = quantise(coef, reciprocal, q[c]);
            }
        }
        for (uint32_t i = 0; i < count; ++i) {
            if (e.mcuCount > 0 && e.mcuCount % kRestartInterval == 0) {
                padBits(e);
                e.out[e.outUsed++] = 0xFF;
                e.out[e.outUsed++] = static_cast<uint8_t>(0xD0 + e.restartNumber);
                e.restartNumber = (e.restartNumber + 1) & 7;
                std::memset(e.dcPred, 0, sizeof e.dcPred);
            }
            for (uint32_t c = 0; c < e.components; ++c) {
                // Mend: checked before each block, so that no block's codes
                // can run past the end of the coded-output buffer.
                if (e.outSize - e.outUsed < kBlockWorstCase + 200) return JPEG_E_BAND_TOO_BIG;
                codeBlock(e, c, q[c] + 64 * i, nonzero[c][i]);
            }
            ++e.mcuCount;
        }
    }
    // The band's coded bytes: those written, and the whole bytes still in
    // the bit accumulator with the zero that each 0xFF among them brings.
    uint32_t coded = e.outUsed;
    for (uint32_t k = 0; k < e.bitCount / 8; ++k)
        coded += (e.bits >> (56 - 8 * k) & 0xFF) == 0xFF ? 2 : 1;
    if (coded > e.outRoom - 200) return JPEG_E_BAND_TOO_BIG;
    return JPEG_OK;
}

// ---- Delivery and input ----------------------------------------------------

int32_t deliver(JpegEncoder& e, JpegEncodeParams& p) {
    if (e.outPos >= e.outUsed) return JPEG_OK;
    if (p.outputCallback != nullptr) {
        uint32_t count = e.outUsed - e.outPos;
        const int16_t result = p.outputCallback(JPEG_EVENT_OUTPUT, &count, e.out + e.outPos, &p);
        if (result < 0) return result;
        // Mend: a positive refusal fails with -43; handed back as it stands,
        // 1 would read as "image complete" and the caller would keep a file
        // that lacks its coded data.
        if (result > 0) return JPEG_E_OUTPUT;
        e.outPos = e.outUsed;
    } else {
        // Mend: room with no output buffer would be written through a null
        // pointer; it is no room.
        const uint32_t room =
            p.output != nullptr && p.outputRoom > p.produced ? p.outputRoom - p.produced : 0;
        const uint32_t n = std::min(e.outUsed - e.outPos, room);
        if (n > 0) std::memcpy(p.output + p.produced, e.out + e.outPos, n);
        p.produced += n;
        e.outPos += n;
    }
    if (e.outPos == e.outUsed) e.outPos = e.outUsed = 0;
    return JPEG_OK;
}

// Gathers rows into the band; false when the input has nothing more now.
// Mend: the caller's input and input count are left as the caller set them;
// this call reads from input plus what it has taken so far (consumed). Moved
// on here as well, they would be moved twice by a caller that advances by
// consumed, which would skip the taken rows and get a wrong image reported
// as complete.
int32_t takeRows(JpegEncoder& e, JpegEncodeParams& p, bool* more) {
    *more = true;
    const bool fromCaller = p.inputCallback == nullptr && p.input != nullptr;
    const uint8_t* at = fromCaller ? p.input + p.consumed : nullptr;
    uint32_t left = fromCaller && p.inputCount > p.consumed ? p.inputCount - p.consumed : 0;
    if (e.bandRows == 0 && e.rowFill == 0 && fromCaller) {
        // A whole band in the caller's input is coded from there, uncopied;
        // it is coded before this call returns.
        const uint32_t rows = std::min(8u, e.height - e.rowsTaken);
        const uint64_t bytes = uint64_t{rows} * e.rowBytes;
        if (rows > 0 && left >= bytes) {
            e.bandSource = at;
            p.consumed += static_cast<uint32_t>(bytes);
            e.bandRows = rows;
            e.rowsTaken += rows;
            return JPEG_OK;
        }
    }
    e.bandSource = e.band;
    while (e.bandRows < 8 && e.rowsTaken < e.height) {
        uint8_t* dest = e.band + e.bandRows * e.rowBytes + e.rowFill;
        uint32_t wanted = e.rowBytes - e.rowFill;
        uint32_t got;
        if (p.inputCallback != nullptr) {
            got = wanted;
            if (p.inputCallback(JPEG_EVENT_INPUT, &got, dest, &p) != 0) return JPEG_E_INPUT;
            got = std::min(got, wanted);
        } else {
            got = at != nullptr ? std::min(wanted, left) : 0;
            if (got > 0) std::memcpy(dest, at, got);
            at += got;
            left -= got;
        }
        p.consumed += got;
        e.rowFill += got;
        if (e.rowFill < e.rowBytes) {
            *more = false;
            return JPEG_OK;
        }
        e.rowFill = 0;
        ++e.bandRows;
        ++e.rowsTaken;
    }
    return JPEG_OK;
}

// After the last band: the padding bits and EOI.
void endImage(JpegEncoder& e) {
    padBits(e);
    e.out[e.outUsed++] = 0xFF;
    e.out[e.outUsed++] = 0xD9;
    e.ended = true;
}

// Codes the gathered band and reports the progress; a progress answer below
// 1 cancels.
int32_t codeReadyBand(JpegEncoder& e, JpegEncodeParams& p) {
    const int32_t coded = codeBand(e);
    if (coded != JPEG_OK) return coded;
    e.bandRows = 0;
    if (p.progressCallback != nullptr) {
        uint32_t done = e.rowsTaken, total = e.height;
        if (p.progressCallback(JPEG_EVENT_PROGRESS, &done, &total, p.progressUser) < 1)
            return JPEG_E_CANCELLED;
    }
    return JPEG_OK;
}

// Cancellation is final; other failures leave the state as it was, and a
// later call tries again.
int32_t fail(JpegEncoder& e, int32_t code) {
    if (code == JPEG_E_CANCELLED) e.cancelled = true;
    return code;
}

// A failure after headers or a band were partly written is final: a later
// call would write the headers again, or code the band again with the
// predictors and restart count already moved on, giving a damaged file.
int32_t failFinally(JpegEncoder& e, int32_t code) {
    e.failure = code;
    return fail(e, code);
}

// Lays the encoder's tables out in the areas obtained for them; the
// reciprocals, read in 16-byte lanes, start on a 16-byte boundary.
void placeTables(JpegEncoder& e) {
    static_assert(4 * sizeof(EncodeTable) <= kHuffmanArea);
    static_assert(sizeof kZigZag + sizeof kZigZagIndex <= kZigZagArea);
    static_assert(7 * 256 * sizeof(int32_t) + 4 * 256 * sizeof(int16_t) <= kColourArea);
    static_assert(2 * 64 * sizeof(int16_t) + 15 <= kQuantArea);
    e.huffman = static_cast<EncodeTable*>(e.huffmanArea);
    e.zigZag = static_cast<uint8_t*>(e.zigZagArea);
    std::memcpy(e.zigZag, kZigZag.data(), kZigZag.size());
    std::memcpy(e.zigZag + kZigZag.size(), kZigZagIndex.data(), kZigZagIndex.size());
    auto* colour = static_cast<uint8_t*>(e.colourArea);
    e.colour = reinterpret_cast<int32_t(*)[256]>(colour);
    e.sampleMap = reinterpret_cast<int16_t(*)[256]>(colour + 7 * 256 * sizeof(int32_t));
    const auto quant = reinterpret_cast<uintptr_t>(e.quantArea);
    e.reciprocal = reinterpret_cast<int16_t(*)[64]>((quant + 15) & ~uintptr_t{15});
}

// In the reverse order of obtaining: the buffers and tables, last obtained
// first, then the state.
void releaseAll(JpegEncoder* e) {
    if (e == nullptr) return;
    const JpegFreeFn freeFn = e->freeFn;
    release(freeFn, e->planes);
    release(freeFn, e->quantArea);
    release(freeFn, e->colourArea);
    release(freeFn, e->zigZagArea);
    release(freeFn, e->huffmanArea);
    release(freeFn, e->out);
    release(freeFn, e->band);
    release(freeFn, e);
}

} // namespace

int32_t InitJPEGComp(JpegEncodeParams* p) {
    // Mend: no block is answered as no state instead of read through a null
    // pointer.
    if (p == nullptr) return JPEG_E_NO_STATE;
    if (p->allocFn == nullptr) return JPEG_E_NO_ALLOC;
    if (p->freeFn == nullptr) return JPEG_E_NO_FREE;
    p->state = nullptr;
    // Mend: the frame header holds width and height in 16 bits and a zero
    // width is no image; such a size would give a file whose header
    // contradicts its data.
    if (p->width < 1 || p->height < 1 || p->width > 65535 || p->height > 65535)
        return JPEG_E_NO_SIZE;
    // Mend: the encoder's component tables hold four components, the most
    // that its one scan may carry; a fifth would be written past their end.
    if (p->components < 1 || p->components > 4) return JPEG_E_NO_COMPONENTS;

    auto* e = static_cast<JpegEncoder*>(obtain(p->allocFn, sizeof(JpegEncoder), false));
    if (e == nullptr) return JPEG_E_ALLOCATION;
    std::memset(e, 0, sizeof *e);
    e->allocFn = p->allocFn;
    e->freeFn = p->freeFn;
    e->width = p->width;
    e->height = p->height;
    e->components = p->components;
    // Mend: levels below -1 take the level -1 row, as the table says; levels
    // above 10 do not exist and are taken as 10, where the level would
    // otherwise be read from beyond the end of the table.
    const int32_t level = std::clamp(p->qualityLevel, -1, 10);
    e->levels = kLevels[level + 1];
    e->reduce = p->reduce == 1;
    e->transform = p->colourTransform != 0 && p->components > 1;
    e->colourKind = p->colourKind;
    e->inversion = p->invert != 0;
    if (p->components == 1 || (p->components == 4 && !e->transform)) e->inversion = !e->inversion;
    e->jfif = p->jfifFlag != 0;
    // Without the colour transform the Adobe segments are always written.
    e->adobe = p->colourTransform != 0 ? p->adobeFlag != 0 : true;
    e->own = p->ownSegmentFlag != 0;
    e->resolution[0] = p->xResNumerator;
    e->resolution[1] = p->xResDenominator;
    e->resolution[2] = p->yResNumerator;
    e->resolution[3] = p->yResDenominator;
    std::memcpy(e->text, p->text, sizeof e->text - 1);
    e->text[sizeof e->text - 1] = 0;
    const bool chroma =
        (p->colourTransform != 0 && p->components > 1) || p->colourKind == 2 || p->colourKind == 3;
    for (uint32_t c = 0; c < e->components; ++c)
        e->chroma[c] = (chroma && (c == 1 || c == 2)) ? 1 : 0;
    e->tableSets = chroma && e->components >= 2 ? 2 : 1; // a chroma component is present

    e->rowBytes = e->width * e->components;
    e->planeWidth = (e->width + 7) / 8 * 8;
    e->bandSize = 8 * e->rowBytes;
    // The headers must fit in twice the band buffer, at least 700 bytes, and
    // a band's codes in that less 200 bytes; beyond that the call fails.
    e->outRoom = std::max(2 * e->bandSize, 700u);
    // Mend: the buffer itself is obtained with room for the codes of a whole
    // band at their longest. A block's codes can take several times its 64
    // bytes (long codes, stuffed bytes), so a band that passes its room is
    // written past the end of a buffer of just that size before the check
    // after the band can see it.
    const uint64_t blocks = uint64_t{e->planeWidth / 8} * e->components;
    const uint64_t outSize =
        std::max<uint64_t>({e->outRoom, 2048, blocks * kBlockWorstCase + 2048});
    e->outSize = static_cast<uint32_t>(outSize);
    // Each is obtained only when the one before it was had; the first
    // failure releases everything obtained so far.
    bool had = (e->band = static_cast<uint8_t*>(obtain(p->allocFn, e->bandSize, false)));
    had = had && (e->out = static_cast<uint8_t*>(obtain(p->allocFn, e->outSize, false)));
    had = had && (e->huffmanArea = obtain(p->allocFn, kHuffmanArea, false));
    had = had && (e->zigZagArea = obtain(p->allocFn, kZigZagArea, false));
    had = had && (e->colourArea = obtain(p->allocFn, kColourArea, false));
    had = had && (e->quantArea = obtain(p->allocFn, kQuantArea, false));
    // The level-shifted planes of a band are a need of this encoder beyond
    // the areas above: they are obtained last.
    had = had &&
          (e->planes = static_cast<int16_t*>(obtain(
               p->allocFn, size_t{e->components} * 8 * e->planeWidth * sizeof(int16_t), false)));
    if (!had) {
        releaseAll(e);
        return JPEG_E_ALLOCATION;
    }
    placeTables(*e);
    const int32_t rc = buildTables(*e);
    if (rc != JPEG_OK) {
        releaseAll(e);
        return rc;
    }
    e->tag = JPEG_ENCODER_TAG;
    p->state = e;
    return JPEG_OK;
}

int32_t DoJPEGComp(JpegEncodeParams* p) {
    // Mend: no block is answered as no state instead of read through a null
    // pointer.
    if (p == nullptr) return JPEG_E_NO_STATE;
    // Nothing is taken or written by a call that is refused at once: the
    // counts of an earlier call are not left standing as this one's.
    p->consumed = 0;
    p->produced = 0;
    if (p->state == nullptr) return JPEG_E_NO_STATE;
    JpegEncoder& e = *p->state;
    if (e.tag != JPEG_ENCODER_TAG) return JPEG_E_WRONG_TAG;
    if (e.cancelled) return JPEG_E_CANCELLED;
    if (e.failure != JPEG_OK) return e.failure;
    if (!e.headersDone) {
        const int32_t rc = writeHeaders(e, *p);
        if (rc != JPEG_OK) return failFinally(e, rc);
        e.headersDone = true;
    }
    for (;;) {
        // A refused delivery is offered again by the next call; whatever the
        // callback answered, it is no cancellation.
        const int32_t rc = deliver(e, *p);
        if (rc != JPEG_OK) return rc;
        if (e.outUsed > 0) return JPEG_OK; // the room is full
        if (e.ended) return JPEG_DONE;
        if (e.rowsTaken == e.height && e.bandRows == 0) {
            endImage(e);
            continue;
        }
        bool more = true;
        const int32_t taken = takeRows(e, *p, &more);
        if (taken != JPEG_OK) return fail(e, taken);
        if (e.bandRows == 8 || (e.rowsTaken == e.height && e.bandRows > 0)) {
            const int32_t coded = codeReadyBand(e, *p);
            if (coded == JPEG_E_BAND_TOO_BIG) return failFinally(e, coded);
            if (coded != JPEG_OK) return fail(e, coded);
            continue;
        }
        if (!more) return JPEG_OK;
    }
}

int32_t TermJPEGComp(JpegEncodeParams* p) {
    // Mend: no block is answered as no state instead of read through a null
    // pointer.
    if (p == nullptr || p->state == nullptr) return JPEG_E_NO_STATE;
    if (p->state->tag != JPEG_ENCODER_TAG) return JPEG_E_WRONG_TAG;
    p->state->tag = 0;
    releaseAll(p->state);
    p->state = nullptr;
    return JPEG_OK;
}
