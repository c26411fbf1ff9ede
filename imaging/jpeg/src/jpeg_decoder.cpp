// The decoder's entry points, its compressed-data buffer and the decoding of
// whole MCU rows: entropy decoding, inverse DCT, upsampling, colour and the
// hand-out of finished rows.
#include <algorithm>
#include <cstring>

#include "jpeg/JpegCodec.h"
#include "jpeg_colour.h"
#include "jpeg_dct.h"
#include "jpeg_decoder_state.h"
#include "jpeg_memory.h"
#include "jpeg_tables.h"

using namespace jpegcodec;

namespace {

constexpr uint32_t kHeaderChunk = 98304;

// ---- Entropy-coded data ----------------------------------------------------

inline bool hasFF(uint64_t w) {
    const uint64_t x = ~w;
    return ((x - 0x0101010101010101ull) & ~x & 0x8080808080808080ull) != 0;
}

inline void fill(BitReader& r, const uint8_t* data, uint32_t used) {
    if (!r.atMarker && used - r.pos >= 8 && r.pos <= used) {
        uint64_t w;
        std::memcpy(&w, data + r.pos, 8);
        if (!hasFF(w)) {
            const uint32_t n = static_cast<uint32_t>(63 - r.count) >> 3;
            if (n > 0) {
                r.bits |= (__builtin_bswap64(w) >> (64 - 8 * n)) << (64 - r.count - 8 * n);
                r.pos += n;
                r.count += static_cast<int32_t>(8 * n);
            }
            return;
        }
    }
    while (r.count <= 56) {
        if (r.atMarker) {
            r.count += 8;
            r.markerFed += 8;
            continue;
        }
        if (r.pos >= used) {
            r.count += 8;
            r.zerosFed += 8;
            continue;
        }
        const uint8_t b = data[r.pos];
        if (b == 0xFF) {
            if (r.pos + 1 >= used) {
                // Whether a stuffed zero or a marker follows is not known yet.
                r.count += 8;
                r.zerosFed += 8;
                continue;
            }
            if (data[r.pos + 1] != 0) {
                r.atMarker = true;
                r.count += 8;
                r.markerFed += 8;
                continue;
            }
            r.pos += 2;
        } else {
            r.pos += 1;
        }
        r.bits |= static_cast<uint64_t>(b) << (56 - r.count);
        r.count += 8;
    }
}

// The reader as the block decoder works on it: local values that stay in
// registers, gone back to the state only for the slow refill, around
// restarts and at the end of the row.
struct Scan {
    uint64_t bits;
    int32_t count;
    uint32_t pos;
    uint32_t fastEnd; // the one-load refill takes the bytes at positions below this
    int32_t zerosFed;
    int32_t markerFed;
    bool atMarker;
    bool corrupt = false; // a code matched none of its table
    const uint8_t* data;
    uint32_t used;

    Scan(const BitReader& r, const uint8_t* d, uint32_t u)
        : bits(r.bits), count(r.count), pos(r.pos), fastEnd(fastEndOf(r.atMarker, u)),
          zerosFed(r.zerosFed), markerFed(r.markerFed), atMarker(r.atMarker), data(d), used(u) {}

    // Eight bytes from `pos` are at hand and before any marker.
    static uint32_t fastEndOf(bool atMarker, uint32_t used) {
        return atMarker || used < 8 ? 0 : used - 7;
    }

    BitReader state() const { return BitReader{pos, bits, count, zerosFed, markerFed, atMarker}; }

    // Out of line, on a copy: the local values never have their address taken.
    [[gnu::noinline]] static BitReader filled(BitReader r, const uint8_t* data, uint32_t used) {
        fill(r, data, used);
        return r;
    }

    void refillSlow() {
        const BitReader r = filled(state(), data, used);
        bits = r.bits;
        count = r.count;
        pos = r.pos;
        zerosFed = r.zerosFed;
        markerFed = r.markerFed;
        atMarker = r.atMarker;
        fastEnd = fastEndOf(atMarker, used);
    }

    // At least 32 bits at hand afterwards: a code and its value's bits. Eight
    // bytes without 0xFF among them go in with one load.
    [[gnu::always_inline]] void refill() {
        if (count >= 32) return;
        if (pos < fastEnd) {
            uint64_t w;
            std::memcpy(&w, data + pos, 8);
            if (!hasFF(w)) {
                const uint32_t n = static_cast<uint32_t>(63 - count) >> 3;
                bits |= (__builtin_bswap64(w) >> (64 - 8 * n)) << (64 - count - 8 * n);
                pos += n;
                count += static_cast<int32_t>(8 * n);
                return;
            }
        }
        refillSlow();
    }

    [[gnu::always_inline]] void skip(int n) {
        bits <<= n;
        count -= n;
    }

    // A code longer than the lookahead: (length << 8 | symbol). Bits that
    // match no code of the table are damaged data: they set `corrupt`, and
    // sixteen bits go as a zero symbol (an end of block, a DC difference of
    // 0) so that the row ends; it is then refused, not delivered.
    [[gnu::noinline]] static uint32_t decodeLong(const DecodeTable& t, uint64_t bits,
                                                 bool& corrupt) {
        for (uint32_t length = kLookaheadBits + 1; length <= 16; ++length) {
            const int32_t code = static_cast<int32_t>(bits >> (64 - length));
            if (code <= t.maxCode[length])
                return length << 8 | t.symbols[t.valueOffset[length] + code];
        }
        // Mend: a miss was read as a zero symbol and nothing said, so a
        // damaged scan decoded to a wrong picture that was reported whole.
        // Zeros fed past the data at hand never get here: a prefix of a
        // code padded with zeros is still the start of a code.
        corrupt = true;
        return 16u << 8;
    }

    // The value of `size` (at most 15) extra bits; the bits must be at hand.
    [[gnu::always_inline]] int32_t receive(int size) {
        if (size == 0) return 0;
        const int32_t v = static_cast<int32_t>(bits >> (64 - size));
        skip(size);
        return v < (1 << (size - 1)) ? v - (1 << size) + 1 : v;
    }
};

struct Snapshot {
    BitReader reader;
    int32_t dcPred[4];
    uint32_t mcuCount;
    uint32_t restartNumber;
};

Snapshot take(const JpegDecoder& d) {
    Snapshot s{d.reader, {}, d.mcuCount, d.restartNumber};
    std::memcpy(s.dcPred, d.dcPred, sizeof s.dcPred);
    return s;
}

void restore(JpegDecoder& d, const Snapshot& s) {
    d.reader = s.reader;
    std::memcpy(d.dcPred, s.dcPred, sizeof s.dcPred);
    d.mcuCount = s.mcuCount;
    d.restartNumber = s.restartNumber;
}

// Passes over the restart marker that ends an interval; false when the data
// at hand end before it could be seen.
bool restart(JpegDecoder& d) {
    BitReader& r = d.reader;
    r.bits = 0;
    r.count = 0;
    r.zerosFed = 0;
    r.markerFed = 0;
    r.atMarker = false;
    const uint8_t* p = d.data + r.pos;
    const uint8_t* end = d.data + d.dataUsed;
    if (end - p >= 2 && p[0] == 0xFF && p[1] == 0x00) p += 2;
    if (end - p >= 2 && p[0] == 0xFF && p[1] == 0xFF) p += 1;
    if (end - p < 2) return false;
    if (end - p >= 2 && p[0] == 0xFF && p[1] >= 0xD0 && p[1] <= 0xD7) p += 2;
    r.pos = static_cast<uint32_t>(p - d.data);
    std::memset(d.dcPred, 0, sizeof d.dcPred);
    return true;
}

// Clears what decodeBlock set, in whole vector stores.
[[gnu::always_inline]] inline void clearBlock(int16_t* coef, int last) {
    if (last == 0) {
        coef[0] = 0;
        return;
    }
    using Lanes = int16_t __attribute__((vector_size(16)));
    for (int i = 0; i < 64; i += 8)
        *reinterpret_cast<Lanes*>(coef + i) = Lanes{};
}

// The four values of the reader that the block loop works on; the rest stay
// in the Scan, for the slow refill. A local whose address is never taken, so
// that they stay in registers.
struct HotBits {
    uint64_t bits;
    int32_t count;
    const uint8_t* at;      // the next byte
    const uint8_t* fastEnd; // the one-load refill takes bytes below this

    static HotBits of(const Scan& s) {
        return {s.bits, s.count, s.data + s.pos, s.data + s.fastEnd};
    }
    void backTo(Scan& s) const {
        s.bits = bits;
        s.count = count;
        s.pos = static_cast<uint32_t>(at - s.data);
    }

    [[gnu::noinline]] static HotBits refilled(Scan& s, HotBits h) {
        h.backTo(s);
        s.refillSlow();
        return of(s);
    }

    [[gnu::always_inline]] void refill(Scan& cold) {
        if (count >= 32) return;
        if (at < fastEnd) {
            uint64_t w;
            std::memcpy(&w, at, 8);
            if (!hasFF(w)) {
                const uint32_t n = static_cast<uint32_t>(63 - count) >> 3;
                bits |= (__builtin_bswap64(w) >> (64 - 8 * n)) << (64 - count - 8 * n);
                at += n;
                count += static_cast<int32_t>(8 * n);
                return;
            }
        }
        *this = refilled(cold, *this);
    }

    [[gnu::always_inline]] void skip(int n) {
        bits <<= n;
        count -= n;
    }

    // A symbol; the bits must be at hand (refill). A code that matches none
    // of the table is marked in `cold`; only the long lookup can miss.
    [[gnu::always_inline]] int decode(const DecodeTable& t, Scan& cold) {
        const uint16_t e = t.fast[bits >> (64 - kLookaheadBits)];
        if (e != 0) {
            skip(e >> 8);
            return e & 0xFF;
        }
        const uint32_t found = Scan::decodeLong(t, bits, cold.corrupt);
        skip(static_cast<int>(found >> 8));
        return found & 0xFF;
    }

    [[gnu::always_inline]] int32_t receive(int size) {
        if (size == 0) return 0;
        const int32_t v = static_cast<int32_t>(bits >> (64 - size));
        skip(size);
        return v < (1 << (size - 1)) ? v - (1 << size) + 1 : v;
    }
};

// Decodes one block's coefficients into `coef` (all zero on entry) and
// returns the zig-zag index of the last one set (0: only the DC term).
[[gnu::noinline]] int decodeBlock(Scan& reader, const DecodeTable& dc, const DecodeTable& ac,
                                  const uint8_t* q, int32_t& dcPred, int16_t* coef) {
    HotBits scan = HotBits::of(reader);
    scan.refill(reader);
    const int s = scan.decode(dc, reader);
    // Mend: the predictor is held to 17 bits; on damaged data its sum would
    // overflow.
    const int32_t pred = std::clamp(dcPred + scan.receive(s > 15 ? 15 : s), -65536, 65535);
    dcPred = pred;
    // Products beyond 16 bits come only from damaged data; they wrap.
    coef[0] = static_cast<int16_t>(pred * q[0]);
    int last = 0;
    for (int k = 1; k < 64;) {
        scan.refill(reader);
        // A short code with its value, in one lookup.
        const FastAc f = ac.fastAc[scan.bits >> (64 - kLookaheadBits)];
        if (f.length != 0) {
            scan.skip(f.length);
            k += f.run;
            if (k > 63) break;
            coef[kZigZag[k]] = static_cast<int16_t>(f.value * q[k]);
            last = k++;
            continue;
        }
        const int rs = scan.decode(ac, reader);
        const int run = rs >> 4, size = rs & 15;
        if (size == 0) {
            if (run != 15) break;
            k += 16;
            continue;
        }
        k += run;
        if (k > 63) break;
        coef[kZigZag[k]] = static_cast<int16_t>(scan.receive(size) * q[k]);
        last = k++;
    }
    scan.backTo(reader);
    return last;
}

enum class RowResult {
    Decoded,
    NeedData, // the data at hand ran out inside the row
    Corrupt,  // a code matched none of its table
};

// Decodes one MCU row into the planes. When it is not decoded, the position
// is back at the row's start.
RowResult decodeMcuRow(JpegDecoder& d) {
    const Snapshot start = take(d);
    Scan scan(d.reader, d.data, d.dataUsed);
    // The coefficients are cleared once, and again after each block. Blocks
    // with AC terms wait for a second one and are transformed as a pair.
    alignas(32) int16_t coef[2][64] = {};
    struct Waiting {
        uint8_t* dest;
        uint32_t stride;
        int last;
    } waiting{nullptr, 0, 0};
    for (uint32_t mx = 0; mx < d.mcusPerRow; ++mx) {
        if (d.restartInterval != 0 && d.mcuCount > 0 && d.mcuCount % d.restartInterval == 0) {
            d.reader = scan.state();
            if (!restart(d)) {
                restore(d, start);
                return RowResult::NeedData;
            }
            scan = Scan(d.reader, d.data, d.dataUsed);
            d.restartNumber = (d.restartNumber + 1) & 7;
        }
        for (uint32_t c = 0; c < d.componentCount; ++c) {
            const FrameComponent& fc = d.components[c];
            const DecodeTable& dc = *d.huffman[0][fc.dc];
            const DecodeTable& ac = *d.huffman[1][fc.ac];
            const uint8_t* q = d.quant[fc.quant];
            for (uint32_t by = 0; by < fc.v; ++by) {
                for (uint32_t bx = 0; bx < fc.h; ++bx) {
                    int16_t* block = coef[waiting.dest != nullptr ? 1 : 0];
                    const int last = decodeBlock(scan, dc, ac, q, d.dcPred[c], block);
                    uint8_t* dest =
                        d.planes + fc.planeOffset + by * 8 * fc.planeWidth + (mx * fc.h + bx) * 8;
                    if (last == 0) {
                        inverseDct(block, dest, fc.planeWidth, 0);
                        clearBlock(block, 0);
                    } else if (waiting.dest == nullptr) {
                        waiting = {dest, fc.planeWidth, last};
                    } else {
                        inverseDctPair(coef[0], waiting.dest, waiting.stride, waiting.last, coef[1],
                                       dest, fc.planeWidth, last);
                        clearBlock(coef[0], waiting.last);
                        clearBlock(coef[1], last);
                        waiting.dest = nullptr;
                    }
                }
            }
        }
        // Once an MCU: the decoding of a symbol only marks the miss. Mend:
        // an MCU that took bits fed at a marker (the scan's data end, or an
        // interval's restart marker is missing, before the image is whole)
        // is damaged data too; decoded from zeros, it gave a wrong picture
        // reported as whole.
        if (scan.corrupt || scan.count < scan.markerFed) {
            restore(d, start);
            return RowResult::Corrupt;
        }
        ++d.mcuCount;
    }
    if (waiting.dest != nullptr) inverseDct(coef[0], waiting.dest, waiting.stride, waiting.last);
    d.reader = scan.state();
    BitReader& r = d.reader;
    if (r.count < r.zerosFed) {
        restore(d, start);
        return RowResult::NeedData;
    }
    if (r.zerosFed > 0) {
        // Zeros fed ahead of data yet to come are no data.
        r.count -= r.zerosFed;
        r.zerosFed = 0;
    }
    return RowResult::Decoded;
}

// ---- Colour and rows -------------------------------------------------------

// Builds the tables that map decoded samples to output values.
void buildOutputTables(JpegDecoder& d) {
    for (int s = 0; s < 256; ++s) {
        const int m = d.inversion ? s : 255 - s;
        d.mapped[s] = static_cast<uint8_t>(m);
        // With b = p - 127 and r = q - 127: R = 255 - y - T1436(r),
        // G = 255 - y + T352(b) + T731(r), B = 255 - y - T1815(b).
        d.lumaTerm[s] = static_cast<int16_t>(255 - m);
        d.redFromCr[s] = d.crToR[m + 1];
        d.greenFromCb[s] = d.cbToG[m + 1];
        d.greenFromCr[s] = d.crToG[m + 1];
        d.blueFromCb[s] = d.cbToB[m + 1];
    }
    for (int v = 0; v < 1280; ++v)
        d.clampTable[v] = static_cast<uint8_t>(std::clamp(v - 512, 0, 255));
}

// Converts the decoded band into rows at `dest` (the row buffer, or the
// caller's output when it has room for them all).
void emitRows(JpegDecoder& d, uint8_t* dest) {
    const uint32_t first = d.mcuRow * d.bandHeight;
    const uint32_t count = std::min(d.bandHeight, d.height - first);
    const uint32_t n = d.componentCount;
    const uint32_t w = d.width;
    const bool signedChroma = d.colourKind == 2 || d.colourKind == 3;
    const bool convert = !signedChroma && d.colourTransform && n >= 3;
    const uint8_t* clamp = d.clampTable + 512;
    // The plain path converts through the tables, the others in vector lanes.
    const bool vector = transformPath() != TransformPath::Plain;
    for (uint32_t y = 0; y < count; ++y) {
        const uint8_t* line[4] = {};
        uint32_t shift[4] = {};
        for (uint32_t c = 0; c < n; ++c) {
            const FrameComponent& fc = d.components[c];
            line[c] = d.planes + fc.planeOffset + (y * fc.v / d.maxV) * fc.planeWidth;
            shift[c] = fc.h == d.maxH ? 0 : 1; // 2x2-subsampled chroma repeats each sample
        }
        uint8_t* out = dest + static_cast<size_t>(y) * w * n;
        if (vector && n == 1) {
            convertGrey(line[0], d.inversion, out, w);
        } else if (vector && convert && n == 3) {
            convertYcc(line[0], line[1], line[2], shift[1] != 0, d.inversion, out, w);
        } else if (n == 1) {
            for (uint32_t x = 0; x < w; ++x)
                out[x] = d.mapped[line[0][x]];
        } else if (convert) {
            const uint8_t *l = line[0], *cb = line[1], *cr = line[2];
            const uint32_t cs = shift[1];
            for (uint32_t x = 0; x < w; ++x, out += n) {
                const int luma = d.lumaTerm[l[x]];
                const uint8_t b = cb[x >> cs], r = cr[x >> cs];
                out[0] = clamp[luma - d.redFromCr[r]];
                out[1] = clamp[luma + d.greenFromCb[b] + d.greenFromCr[r]];
                out[2] = clamp[luma - d.blueFromCb[b]];
                if (n == 4) out[3] = d.mapped[line[3][x >> shift[3]]];
            }
        } else {
            for (uint32_t x = 0; x < w; ++x, out += n)
                for (uint32_t c = 0; c < n; ++c) {
                    uint8_t v = d.mapped[line[c][x >> shift[c]]];
                    // Kinds 2 and 3: the chroma leave as signed bytes.
                    if (signedChroma && (c == 1 || c == 2)) v = static_cast<uint8_t>(v + 128);
                    out[c] = v;
                }
        }
    }
    d.rowsPos = 0;
    d.rowsEnd = count * w * n;
}

int32_t handOut(JpegDecoder& d, JpegDecodeParams& p) {
    if (d.rowsPos >= d.rowsEnd) return JPEG_OK;
    if (p.outputCallback != nullptr) {
        uint32_t count = d.rowsEnd - d.rowsPos;
        if (p.outputCallback(JPEG_EVENT_OUTPUT, &count, d.rows + d.rowsPos, &p) != 0)
            return JPEG_E_OUTPUT;
        d.rowsPos = d.rowsEnd;
        return JPEG_OK;
    }
    // Mend: room with no output buffer would be written through a null
    // pointer; it is no room.
    const uint32_t room =
        p.output != nullptr && p.outputRoom > p.produced ? p.outputRoom - p.produced : 0;
    const uint32_t n = std::min(d.rowsEnd - d.rowsPos, room);
    if (n > 0) {
        std::memcpy(p.output + p.produced, d.rows + d.rowsPos, n);
        p.produced += n;
        d.rowsPos += n;
    }
    return JPEG_OK;
}

// ---- Compressed data in ----------------------------------------------------

// Moves what the decoder has not read to the front and appends what the
// input gives; returns the bytes appended, or a failure.
int32_t gather(JpegDecoder& d, JpegDecodeParams& p) {
    // What was read goes once the free end runs short.
    if (d.reader.pos > 0 &&
        (d.dataSize - d.dataUsed < d.dataSize / 4 || d.reader.pos == d.dataUsed)) {
        std::memmove(d.data, d.data + d.reader.pos, d.dataUsed - d.reader.pos);
        d.dataUsed -= d.reader.pos;
        d.reader.pos = 0;
    }
    const uint32_t free = d.dataSize - d.dataUsed;
    if (free == 0) return 0;
    uint8_t* at = d.data + d.dataUsed;
    if (d.fromCallback) {
        while (d.headerLeft > 0) {
            uint32_t count = std::min(d.headerLeft, free);
            if (p.inputCallback(JPEG_EVENT_INPUT, &count, at, &p) != 0) return JPEG_E_INPUT;
            if (count == 0) return 0;
            count = std::min(count, d.headerLeft);
            d.headerLeft -= count;
            p.consumed += count;
        }
        uint32_t count = free;
        if (p.inputCallback(JPEG_EVENT_INPUT, &count, at, &p) != 0) return JPEG_E_INPUT;
        count = std::min(count, free);
        d.dataUsed += count;
        p.consumed += count;
        return static_cast<int32_t>(count);
    }
    if (p.input == nullptr) return 0;
    if (d.headerLeft > 0) {
        // The header bytes lie in front of the input and are not in its count.
        p.input += d.headerLeft;
        p.consumed += d.headerLeft;
        d.headerLeft = 0;
    }
    const uint32_t n = std::min(free, p.inputCount);
    std::memcpy(at, p.input, n);
    p.input += n;
    p.inputCount -= n;
    p.consumed += n;
    d.dataUsed += n;
    return static_cast<int32_t>(n);
}

// ---- Set-up ----------------------------------------------------------------

// In the reverse order of obtaining: the data buffers (last obtained first),
// the tables, the state.
void releaseAll(JpegDecoder* d) {
    if (d == nullptr) return;
    const JpegFreeFn freeFn = d->freeFn;
    release(freeFn, d->rows);
    release(freeFn, d->planes);
    release(freeFn, d->data);
    release(freeFn, d->tableBlock);
    release(freeFn, d);
}

int32_t sizeBuffers(JpegDecoder& d) {
    // A description without components or without a band height (answered
    // by the description check) has no MCUs: nothing is divided by 0.
    d.mcusPerRow = d.maxH == 0 ? 0 : (d.width + 8 * d.maxH - 1) / (8 * d.maxH);
    d.mcuRows = d.maxV == 0 ? 0 : (d.height + 8 * d.maxV - 1) / (8 * d.maxV);
    uint64_t planes = 0;
    for (uint32_t c = 0; c < d.componentCount; ++c) {
        FrameComponent& fc = d.components[c];
        fc.planeWidth = d.mcusPerRow * 8 * fc.h;
        fc.planeOffset = static_cast<uint32_t>(planes);
        planes += uint64_t{fc.planeWidth} * 8 * fc.v;
    }
    // Mend: the compressed-data buffer holds the most one MCU row can take
    // coded (every code at its longest, every byte stuffed); sized from the
    // band alone, valid dense MCU rows would not fit and fail with -33.
    const uint64_t blocks = uint64_t{d.mcusPerRow} * d.blocksPerMcu;
    const uint64_t data = blocks * 420 + uint64_t{d.mcusPerRow} * 4 + 4096;
    const uint64_t rows = uint64_t{d.bandHeight} * d.width * d.componentCount;
    // Such a description has planes and rows of no size; their blocks get
    // a byte, so that every buffer is there (and released) alike.
    planes = std::max<uint64_t>(planes, 1);
    const uint64_t rowBytes = std::max<uint64_t>(rows, 1);
    if (planes > UINT32_MAX / 2 || data > UINT32_MAX / 2 || rowBytes > UINT32_MAX / 2)
        return JPEG_E_ALLOCATION;
    d.planesSize = static_cast<uint32_t>(planes);
    d.dataSize = static_cast<uint32_t>(data);
    d.rowsSize = static_cast<uint32_t>(rowBytes);
    d.data = static_cast<uint8_t*>(obtain(d.allocFn, d.dataSize, true));
    d.planes = static_cast<uint8_t*>(obtain(d.allocFn, d.planesSize, true));
    d.rows = static_cast<uint8_t*>(obtain(d.allocFn, d.rowsSize, true));
    if (d.data == nullptr || d.planes == nullptr || d.rows == nullptr) return JPEG_E_ALLOCATION;
    return JPEG_OK;
}

void buildColourTables(JpegDecoder& d) {
    for (int i = 0; i <= 256; ++i) {
        const int k = i - 128;
        // Arithmetic shifts round towards minus infinity.
        d.crToR[i] = static_cast<int16_t>((1436 * k) >> 10);
        d.cbToG[i] = static_cast<int16_t>((352 * k) >> 10);
        d.crToG[i] = static_cast<int16_t>((731 * k) >> 10);
        d.cbToB[i] = static_cast<int16_t>((1815 * k) >> 10);
    }
}

// The block's description of the image, from the headers read so far.
void fillOutFields(JpegDecodeParams& p, const JpegDecoder& d) {
    p.width = d.width;
    p.height = d.height;
    p.components = d.componentCount;
    p.interleaved = d.componentCount > 1 ? 1 : 0;
    p.bandHeight = d.bandHeight;
    p.xResNumerator = d.resolution[0];
    p.xResDenominator = d.resolution[1];
    p.yResNumerator = d.resolution[2];
    p.yResDenominator = d.resolution[3];
    std::memcpy(p.text, d.text, sizeof p.text);
    p.colourKind = d.colourKind;
    p.ownSegmentSeen = d.ownSegmentSeen ? 1 : 0;
}

// Mend: no call-start state is restored on a failure; restoring it would
// deliver this call's rows again and lose the input already taken.
int32_t fail(JpegDecoder& d, int32_t code) {
    if (code == JPEG_E_CANCELLED) d.cancelled = true;
    return code;
}

} // namespace

int32_t InitJPEGDecomp(JpegDecodeParams* p) {
    // Mend: no block is answered as no state instead of read through a null
    // pointer.
    if (p == nullptr) return JPEG_E_NO_STATE;
    if (p->allocFn == nullptr) return JPEG_E_NO_ALLOC;
    if (p->freeFn == nullptr) return JPEG_E_NO_FREE;
    // Mend: a count with no input buffer would be read through a null
    // pointer; it is no input.
    if (p->inputCallback == nullptr && (p->inputCount < 1 || p->input == nullptr))
        return JPEG_E_NO_INPUT;
    p->state = nullptr;

    auto* d = static_cast<JpegDecoder*>(obtain(p->allocFn, sizeof(JpegDecoder), true));
    if (d == nullptr) return JPEG_E_ALLOCATION;
    std::memset(d, 0, sizeof *d);
    d->allocFn = p->allocFn;
    d->freeFn = p->freeFn;
    d->tableBlock = static_cast<DecodeTable*>(obtain(p->allocFn, 4 * sizeof(DecodeTable), true));
    if (d->tableBlock == nullptr) {
        releaseAll(d);
        return JPEG_E_ALLOCATION;
    }
    for (int i = 0; i < 4; ++i)
        d->huffman[i / 2][i % 2] = d->tableBlock + i;
    d->inversion = p->invert != 0;
    d->colourTransform = p->assumeNoTransform != 1;
    d->colourKind = 4;
    buildColourTables(*d);

    uint32_t headerBytes = 0;
    int32_t rc;
    if (p->inputCallback != nullptr) {
        auto* chunk = static_cast<uint8_t*>(obtain(p->allocFn, kHeaderChunk, true));
        if (chunk == nullptr) {
            releaseAll(d);
            return JPEG_E_ALLOCATION;
        }
        // Mend: one chunk, gathered over as many deliveries as the callback
        // needs; taken from one delivery only, headers that a callback hands
        // over in pieces would be refused as cut short.
        uint32_t got = 0;
        rc = JPEG_OK;
        while (got < kHeaderChunk) {
            uint32_t count = kHeaderChunk - got;
            if (p->inputCallback(JPEG_EVENT_INPUT, &count, chunk + got, p) != 0) {
                rc = JPEG_E_INPUT;
                break;
            }
            if (count == 0) break;
            got += std::min(count, kHeaderChunk - got);
        }
        if (rc == JPEG_OK) rc = parseHeaders(*d, *p, chunk, got, &headerBytes);
        if (rc == JPEG_OK && p->inputCallback(JPEG_EVENT_REWIND, nullptr, nullptr, p) != 0)
            rc = JPEG_E_INPUT;
        release(p->freeFn, chunk);
        d->fromCallback = true;
    } else {
        rc = parseHeaders(*d, *p, p->input, p->inputCount, &headerBytes);
        if (rc == JPEG_OK) p->inputCount -= headerBytes;
    }
    if (rc != JPEG_OK) {
        // The out fields carry what was read before the failure (a frame's
        // size and components, a resolution) as they do on success; the
        // decoder itself is not kept.
        fillOutFields(*p, *d);
        releaseAll(d);
        return rc;
    }
    rc = sizeBuffers(*d);
    if (rc != JPEG_OK) {
        releaseAll(d);
        return rc;
    }
    buildOutputTables(*d);
    d->headerLeft = headerBytes;
    d->needData = true; // nothing gathered yet
    d->tag = JPEG_DECODER_TAG;

    fillOutFields(*p, *d);
    p->state = d;
    // The description check. The out fields above stay filled, so that the
    // caller sees what the file declared; a description without size,
    // components or band height leaves no decoder behind: everything
    // obtained is released in reverse order and the state is null again.
    int32_t unusable = JPEG_OK;
    if (d->width == 0 || d->height == 0)
        unusable = JPEG_E_NO_SIZE;
    else if (d->componentCount == 0)
        unusable = JPEG_E_NO_COMPONENTS;
    else if (d->bandHeight == 0)
        unusable = JPEG_E_NO_BAND;
    if (unusable != JPEG_OK) {
        d->tag = 0;
        releaseAll(d);
        p->state = nullptr;
        return unusable;
    }
    for (uint32_t r : d->resolution)
        if (r == 0) return JPEG_E_NO_RESOLUTION;
    return JPEG_OK;
}

int32_t DoJPEGDecomp(JpegDecodeParams* p) {
    // Mend: no block is answered as no state instead of read through a null
    // pointer.
    if (p == nullptr) return JPEG_E_NO_STATE;
    // Nothing is taken or written by a call that is refused at once: the
    // counts of an earlier call are not left standing as this one's.
    p->consumed = 0;
    p->produced = 0;
    if (p->state == nullptr) return JPEG_E_NO_STATE;
    JpegDecoder& d = *p->state;
    if (d.tag != JPEG_DECODER_TAG) return JPEG_E_WRONG_TAG;
    if (d.cancelled) return JPEG_E_CANCELLED;
    const bool hadInput = p->inputCallback != nullptr || (p->input != nullptr && p->inputCount > 0);
    // Whether this call has handed out rows: the call that hands out the
    // last ones answers 0, and only the next one 1.
    bool handedOut = false;
    for (;;) {
        const uint32_t pending = d.rowsPos;
        const int32_t out = handOut(d, *p);
        if (out != JPEG_OK) return fail(d, out);
        if (d.rowsPos != pending) handedOut = true;
        if (d.rowsPos < d.rowsEnd) return JPEG_OK;
        if (d.mcuRow == d.mcuRows) return handedOut ? JPEG_OK : JPEG_DONE;
        if (d.needData) {
            const int32_t added = gather(d, *p);
            if (added < 0) return fail(d, added);
            if (added == 0) {
                if (d.dataUsed == d.dataSize) return fail(d, JPEG_E_ROW_TOO_BIG);
                return hadInput ? JPEG_OK : JPEG_E_NO_INPUT;
            }
            d.needData = false;
        }
        const RowResult row = decodeMcuRow(d);
        // Mend: damaged coded data (a code that matches none of its table)
        // fail the call instead of decoding to a wrong picture reported
        // whole. The codes name no failure of the coded data; they take the
        // code the decoder answers for data that do not fit its buffers, as
        // only damaged data do. The row stays undecoded, so every later
        // call fails alike.
        if (row == RowResult::Corrupt) return fail(d, JPEG_E_ROW_TOO_BIG);
        if (row == RowResult::NeedData) {
            // The data at hand end inside the row: it stands at its start
            // again, and the next call takes more data and decodes it anew.
            d.needData = true;
            return JPEG_OK;
        }
        // Rows go straight into the caller's output when nothing else is
        // told of them first (no callbacks) and it has room for all.
        const uint32_t rows = std::min(d.bandHeight, d.height - d.mcuRow * d.bandHeight);
        const uint64_t bytes = uint64_t{rows} * d.width * d.componentCount;
        const bool direct = p->outputCallback == nullptr && p->progressCallback == nullptr &&
                            p->output != nullptr && p->outputRoom >= p->produced &&
                            p->outputRoom - p->produced >= bytes;
        if (direct) {
            emitRows(d, p->output + p->produced);
            p->produced += static_cast<uint32_t>(bytes);
            d.rowsPos = d.rowsEnd = 0;
            handedOut = true;
        } else {
            emitRows(d, d.rows);
        }
        ++d.mcuRow;
        if (p->progressCallback != nullptr) {
            uint32_t done = std::min(d.mcuRow * d.bandHeight, d.height);
            uint32_t total = d.height;
            if (p->progressCallback(JPEG_EVENT_PROGRESS, &done, &total, p->progressUser) < 1)
                return fail(d, JPEG_E_CANCELLED);
        }
    }
}

int32_t TermJPEGDecomp(JpegDecodeParams* p) {
    // Mend: no block is answered as no state instead of read through a null
    // pointer.
    if (p == nullptr || p->state == nullptr) return JPEG_E_NO_STATE;
    if (p->state->tag != JPEG_DECODER_TAG) return JPEG_E_WRONG_TAG;
    // Mend: the tag and the block's state are cleared, so that a second end
    // answers no state instead of reading the released decoder.
    p->state->tag = 0;
    releaseAll(p->state);
    p->state = nullptr;
    return JPEG_OK;
}
