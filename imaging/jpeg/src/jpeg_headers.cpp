// The marker segments before the scan: frame, tables, restart interval,
// resolution and colour segments, and the scan header.
#include <algorithm>
#include <cstring>

#include "jpeg_decoder_state.h"
#include "jpeg_memory.h"

namespace jpegcodec {
namespace {

uint32_t be16(const uint8_t* p) {
    return uint32_t{p[0]} << 8 | p[1];
}
uint32_t be32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

bool startsWith(const uint8_t* data, uint32_t size, const char* text) {
    const size_t n = std::strlen(text);
    return size >= n && std::memcmp(data, text, n) == 0;
}

constexpr char kOwnIdentifier[] = "Corvane";

bool hasLength(uint8_t m) {
    if (m >= 0xC0 && m <= 0xCF && m != 0xC8) return true; // frames, DHT, DAC
    return m == 0xDA || m == 0xDB || m == 0xDD || m == 0xDE || m == 0xDF ||
           (m >= 0xE0 && m <= 0xEF) || m == 0xFE;
}

int32_t frame(JpegDecoder& d, const uint8_t* s, uint32_t n) {
    // Mend: a segment too short for the fields read from it is refused with
    // the code of a bad segment length (-7), rather than read past its end;
    // the same holds for every field count checked below.
    if (n < 6) return JPEG_E_SHORT_SEGMENT;
    d.height = be16(s + 1);
    d.width = be16(s + 3);
    const uint32_t count = s[5];
    if (d.width < 9 && d.height < 9) return JPEG_E_TOO_SMALL;
    // Mend: the frame keeps four components, the most that one scan may
    // carry; a fifth would be written past the end of its component table.
    // The table is not made larger: the frame is decoded from one scan that
    // holds every component, so a frame of five or more (which needs scans
    // of its own) could not be decoded all the same.
    if (count > 4) return JPEG_E_SAMPLING;
    // Mend: a frame shorter than its component entries is refused (-7), not
    // read past its end.
    if (n < 6 + 3 * count) return JPEG_E_SHORT_SEGMENT;
    d.componentCount = count;
    for (uint32_t i = 0; i < count; ++i) {
        FrameComponent& c = d.components[i];
        c = {};
        c.id = s[6 + 3 * i];
        c.h = s[7 + 3 * i] >> 4;
        c.v = s[7 + 3 * i] & 15;
        c.tq = s[8 + 3 * i];
        // Mend: a horizontal factor of 0 is refused; it gives an MCU of no
        // width, and the MCUs of a row would be counted by dividing by 0.
        // Factors above 4 do not exist in a frame and are refused too. A
        // vertical factor of 0 passes here: a band of no height is answered
        // once the headers are read.
        if (c.h == 0 || c.h > 4 || c.v > 4) return JPEG_E_SAMPLING;
    }
    auto factors = [&](uint32_t i, uint8_t h, uint8_t v) {
        return d.components[i].h == h && d.components[i].v == v;
    };
    bool allOnes = true;
    for (uint32_t i = 0; i < count; ++i)
        allOnes = allOnes && factors(i, 1, 1);
    if (count == 1) {
        if (d.components[0].h == 3) return JPEG_E_SAMPLING;
        // Mend: a single component is one block per MCU, whatever its
        // factors (a vertical factor of 0 stays, for a band of no height). A
        // single-component scan is never interleaved: decoded with the
        // factors' blocks per MCU, a 2x2 frame's blocks would land in the
        // wrong places and a wrong picture would be reported as whole.
        d.components[0].h = 1;
        d.components[0].v = std::min<uint8_t>(d.components[0].v, 1);
    } else if (count == 2) {
        uint32_t largest = 1;
        for (uint32_t i = 0; i < count; ++i)
            largest = std::max<uint32_t>(largest, d.components[i].h);
        if (largest == 3) return JPEG_E_SAMPLING;
        // Mend: the rows are built with each sample of a component repeated
        // at most twice across; a component narrower than half the largest
        // factor would be read past the end of its plane (and one of 3
        // beside 4 read at the wrong columns).
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t h = d.components[i].h;
            if (h != largest && 2 * h != largest) return JPEG_E_SAMPLING;
        }
    } else if (!allOnes) {
        const bool ok = (count == 3 && factors(0, 2, 2) && factors(1, 1, 1) && factors(2, 1, 1)) ||
                        (count == 4 && factors(0, 2, 2) && factors(1, 1, 1) && factors(2, 1, 1) &&
                         factors(3, 2, 2));
        if (!ok) return JPEG_E_SAMPLING;
    }
    d.maxH = d.maxV = 0;
    d.blocksPerMcu = 0;
    for (uint32_t i = 0; i < count; ++i) {
        d.maxH = std::max<uint32_t>(d.maxH, d.components[i].h);
        d.maxV = std::max<uint32_t>(d.maxV, d.components[i].v);
        d.blocksPerMcu += d.components[i].h * d.components[i].v;
    }
    // Mend: a component with a vertical factor of 0 beside one of 1 or more
    // has no rows of blocks, and its rows would be read from beyond the end
    // of its plane. When every vertical factor is 0 the band height is 0.
    for (uint32_t i = 0; i < count; ++i)
        if (d.components[i].v == 0 && d.maxV != 0) return JPEG_E_SAMPLING;
    d.bandHeight = 8 * d.maxV;
    d.frameSeen = true;
    return JPEG_OK;
}

int32_t huffmanTables(JpegDecoder& d, const uint8_t* s, uint32_t n) {
    uint32_t pos = 0;
    while (pos < n) {
        // Mend: a table cut off within its class byte and 16 counts, or
        // within the symbols they count (below), is refused (-7), not read
        // past the segment's end.
        if (n - pos < 17) return JPEG_E_SHORT_SEGMENT;
        const uint32_t cls = s[pos] >> 4 == 1 ? 1 : 0; // every other class is DC
        const uint32_t id = s[pos] & 15;
        const uint8_t* counts = s + pos + 1;
        uint32_t total = 0;
        for (int i = 0; i < 16; ++i)
            total += counts[i];
        if (cls == 1 && total > 164) return JPEG_E_AC_TABLE_SIZE;
        if (n - pos - 17 < total) return JPEG_E_SHORT_SEGMENT;
        // Mend: a table redefined with a held identifier replaces it; held as
        // a further table it would never be chosen, and the scan would be
        // decoded with the stale one. At most two are held.
        uint32_t slot = d.huffmanCount[cls];
        for (uint32_t i = 0; i < d.huffmanCount[cls]; ++i)
            if (d.huffmanId[cls][i] == id) slot = i;
        if (slot >= 2) return JPEG_E_HUFFMAN_TABLE;
        const int32_t rc = buildDecodeTable(cls == 0 ? TableClass::Dc : TableClass::Ac, counts,
                                            s + pos + 17, *d.huffman[cls][slot]);
        if (rc != JPEG_OK) return rc;
        d.huffmanId[cls][slot] = static_cast<uint8_t>(id);
        if (slot == d.huffmanCount[cls]) ++d.huffmanCount[cls];
        pos += 17 + total;
    }
    return JPEG_OK;
}

int32_t quantTables(JpegDecoder& d, const uint8_t* s, uint32_t n) {
    if (d.dqtSegments == 2) return JPEG_E_THIRD_DQT;
    const uint32_t tables = n == 65 ? 1 : (n == 130 && d.dqtSegments == 0) ? 2 : 0;
    if (tables == 0) return JPEG_E_DQT_SIZE;
    for (uint32_t t = 0; t < tables; ++t) {
        // Mend: a table redefined with a held identifier replaces it, as a
        // Huffman table does. Held beside it, it would never be chosen (the
        // scan takes the first table whose identifier matches), and after two
        // held tables it was dropped: either way the scan would be
        // dequantised with the stale table. A table with a third identifier
        // is more than the decoder holds and is refused.
        const uint8_t id = s[t * 65] & 15;
        uint32_t slot = d.quantCount;
        for (uint32_t i = 0; i < d.quantCount; ++i)
            if (d.quantId[i] == id) slot = i;
        if (slot >= 2) return JPEG_E_THIRD_DQT;
        d.quantId[slot] = id;
        std::memcpy(d.quant[slot], s + t * 65 + 1, 64);
        if (slot == d.quantCount) ++d.quantCount;
    }
    ++d.dqtSegments;
    return JPEG_OK;
}

void jfifResolution(JpegDecoder& d, const uint8_t* s, uint32_t n) {
    // Mend: a segment too short for the density fields (units, X and Y) is
    // passed over, not read past its end.
    if (n < 12) return;
    const uint32_t x = be16(s + 8), y = be16(s + 10);
    switch (s[7]) {
    case 0:
        d.resolution[0] = d.resolution[2] = 300;
        d.resolution[1] = d.resolution[3] = 1;
        break;
    case 1:
        d.resolution[0] = x;
        d.resolution[2] = y;
        d.resolution[1] = d.resolution[3] = 1;
        break;
    case 2:
        d.resolution[0] = x * 2540;
        d.resolution[2] = y * 2540;
        d.resolution[1] = d.resolution[3] = 1000;
        break;
    default:
        break;
    }
}

void ownSegment(JpegDecoder& d, const uint8_t* s, uint32_t n) {
    const uint32_t idLength = sizeof kOwnIdentifier - 1;
    if (!startsWith(s, n, kOwnIdentifier)) return;
    d.ownSegmentSeen = true;
    // Mend: a segment too short for the four resolution values and the
    // colour kind is passed over (seen, nothing taken), not read past its
    // end; the text is taken only up to the segment's end, and cut to the
    // 49 characters its field holds with the terminator (a longer one
    // would be written past the field).
    if (n < idLength + 17) return;
    for (int i = 0; i < 4; ++i)
        d.resolution[i] = be32(s + idLength + 4 * i);
    d.colourKind = s[idLength + 16];
    uint32_t k = 0;
    for (uint32_t i = idLength + 17; i < n && s[i] != 0 && k < sizeof d.text - 1; ++i)
        d.text[k++] = static_cast<char>(s[i]);
    d.text[k] = 0;
}

void photoshopResolution(JpegDecoder& d, const uint8_t* s, uint32_t n) {
    if (!startsWith(s, n, "Photoshop")) return;
    uint32_t pos = 0;
    while (pos < n && s[pos] != 0)
        ++pos;
    ++pos; // the identifier's terminator
    // Mend: every field of a resource (its id and name, its size, its data,
    // and for resource 1005 the 10 bytes that hold both integer parts) is
    // read only when the segment holds it; a resource cut short ends the
    // walk instead of being read past the segment's end.
    while (pos + 4 <= n && std::memcmp(s + pos, "8BIM", 4) == 0) {
        pos += 4;
        if (pos + 3 > n) return;
        const uint32_t id = be16(s + pos);
        pos += 2;
        const uint32_t nameField = (1u + s[pos] + 1u) & ~1u; // length byte and name, even
        pos += nameField;
        if (pos + 4 > n) return;
        const uint32_t size = be32(s + pos);
        pos += 4;
        if (id == 232) pos += 12;
        if (pos > n) return;
        // Mend: the resolution's ten bytes are taken when they lie in the
        // segment, whatever size the resource declares; only a read past
        // the segment's end is refused.
        if (id == 1005 && n - pos >= 10) {
            d.resolution[0] = be16(s + pos);
            d.resolution[2] = be16(s + pos + 8);
            d.resolution[1] = d.resolution[3] = 1;
        }
        if (size > n - pos) return;
        pos += (size + 1) & ~1u;
    }
}

void adobeSegment(JpegDecoder& d, const uint8_t* s, uint32_t n) {
    // Mend: a segment too short for the transform byte leaves the flag as
    // it is, not read past its end.
    if (n >= 12) d.colourTransform = s[11] != 0;
    const uint32_t at = n == 417 ? 17 : n == 440 ? 156 : 0;
    if (at != 0) {
        const uint32_t r = be32(s + at);
        d.resolution[0] = d.resolution[2] = r;
        d.resolution[1] = d.resolution[3] = 65536;
    }
}

int32_t scan(JpegDecoder& d, const uint8_t* s, uint32_t n) {
    // A scan before any frame ends the headers with no description: the
    // description check answers it (no size, -54) and releases the decoder,
    // so none is kept for the caller.
    if (!d.frameSeen) return JPEG_OK;
    // So does a frame with no components (-52): the scan's own checks below
    // would answer it with a code that names another cause.
    if (d.componentCount == 0) return JPEG_OK;
    // Mend: a scan header too short for its component count, its component
    // entries or the three bytes after them is refused (-7), not read past
    // the segment's end.
    if (n < 1) return JPEG_E_SHORT_SEGMENT;
    const uint32_t count = s[0];
    if (n < 1 + 2 * count + 3) return JPEG_E_SHORT_SEGMENT;
    // Mend: one interleaved scan with every component of the frame; a scan
    // with another count would leave components undecoded or decode past
    // the frame's components.
    if (count != d.componentCount) return JPEG_E_SAMPLING;
    // Mend: a scan with no DC or AC table, or with no quantisation table,
    // is refused; it would be decoded through empty tables into wrong
    // pixels reported as a good image.
    if (d.huffmanCount[0] == 0 || d.huffmanCount[1] == 0) return JPEG_E_HUFFMAN_TABLE;
    if (d.quantCount == 0) return JPEG_E_DQT_SIZE;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t id = s[1 + 2 * i], tables = s[2 + 2 * i];
        FrameComponent* c = nullptr;
        uint32_t index = 0;
        for (uint32_t k = 0; k < d.componentCount; ++k)
            if (d.components[k].id == id) {
                c = &d.components[k];
                index = k;
            }
        // Mend: a scan component that no frame component matches has nothing
        // to be decoded into; it is refused, not read through nothing. So is
        // one out of the frame's order (or named twice): the blocks of an
        // MCU are decoded in the frame's order, which a scan must follow,
        // and would land in the wrong planes.
        if (c == nullptr || index != i) return JPEG_E_SAMPLING;
        // Mend: with only one table of a kind held, an identifier that is
        // not its own names a table never declared (the second, empty):
        // the scan is refused rather than decoded through it or through
        // another table into a wrong picture.
        if ((d.quantCount < 2 && d.quantId[0] != c->tq) ||
            (d.huffmanCount[0] < 2 && d.huffmanId[0][0] != (tables >> 4)) ||
            (d.huffmanCount[1] < 2 && d.huffmanId[1][0] != (tables & 15)))
            return d.quantCount < 2 && d.quantId[0] != c->tq ? JPEG_E_DQT_SIZE
                                                             : JPEG_E_HUFFMAN_TABLE;
        c->quant = d.quantId[0] == c->tq ? 0 : 1;
        c->dc = d.huffmanId[0][0] == (tables >> 4) ? 0 : 1;
        c->ac = d.huffmanId[1][0] == (tables & 15) ? 0 : 1;
    }
    if (d.componentCount == 3 && !d.colourTransform) d.inversion = !d.inversion;
    return JPEG_OK;
}

} // namespace

int32_t parseHeaders(JpegDecoder& d, const JpegDecodeParams& p, const uint8_t* data, uint32_t size,
                     uint32_t* headerBytes) {
    uint32_t pos = 0;
    for (;;) {
        while (pos < size && data[pos] != 0xFF)
            ++pos;
        while (pos < size && data[pos] == 0xFF)
            ++pos; // fill bytes
        if (pos >= size) return JPEG_E_END_BEFORE_SCAN;
        const uint8_t marker = data[pos++];
        // Mend: EOI carries no length. Reading one would take the two bytes
        // behind the image's end (or past the data) as a segment; the end
        // before the scan gives -16 at once, without a segment or an event.
        if (marker == 0xD9) return JPEG_E_END_BEFORE_SCAN;
        if (!hasLength(marker)) continue; // SOI, RST, TEM, DNL and the rest
        if (size - pos < 2) return JPEG_E_END_BEFORE_SCAN;
        uint32_t length = be16(data + pos);
        if (length < 2) return JPEG_E_SHORT_SEGMENT;
        if (size - pos < length) return JPEG_E_END_BEFORE_SCAN;
        const uint32_t n = length - 2;
        // The segment's bytes in a block of their own, released when the
        // segment has been acted on: the marker callback may change them
        // without reaching the caller's input.
        struct Segment {
            JpegFreeFn freeFn;
            uint8_t* bytes;
            ~Segment() { release(freeFn, bytes); }
        } segment{d.freeFn, nullptr};
        uint8_t none = 0; // where an empty segment's bytes point
        if (n > 0) {
            segment.bytes = static_cast<uint8_t*>(obtain(d.allocFn, n, true));
            if (segment.bytes == nullptr) return JPEG_E_ALLOCATION;
            std::memcpy(segment.bytes, data + pos + 2, n);
        }
        uint8_t* const bytes = n > 0 ? segment.bytes : &none;
        const uint8_t* s = bytes;
        pos += length;

        if (p.markerCallback != nullptr) {
            uint32_t code = marker;
            if (p.markerCallback(JPEG_EVENT_MARKER, &code, &length, p.markerUser) ==
                JPEG_MARKER_WANT_DATA)
                p.markerCallback(JPEG_EVENT_MARKER_DATA, &length, bytes, p.markerUser);
        }

        int32_t rc = JPEG_OK;
        switch (marker) {
        case 0xC0:
            rc = frame(d, s, n);
            break;
        case 0xC1:
            return JPEG_E_EXTENDED;
        case 0xC2:
            return JPEG_E_PROGRESSIVE;
        case 0xC3:
            return JPEG_E_LOSSLESS;
        case 0xC5:
            return JPEG_E_SOF5;
        case 0xC6:
        case 0xDE:
        case 0xDF:
            return JPEG_E_SOF6;
        case 0xC7:
            return JPEG_E_SOF7;
        case 0xC9:
        case 0xCA:
        case 0xCB:
        case 0xCC:
        case 0xCD:
        case 0xCE:
        case 0xCF:
            return JPEG_E_ARITHMETIC;
        case 0xC4:
            rc = huffmanTables(d, s, n);
            break;
        case 0xDB:
            rc = quantTables(d, s, n);
            break;
        case 0xDD:
            // Mend: a segment too short for the interval leaves it as it is,
            // not read past its end.
            if (n >= 2) d.restartInterval = be16(s);
            break;
        case 0xE0:
            jfifResolution(d, s, n);
            break;
        case 0xEA:
            ownSegment(d, s, n);
            break;
        case 0xED:
            photoshopResolution(d, s, n);
            break;
        case 0xEE:
            adobeSegment(d, s, n);
            break;
        case 0xDA:
            rc = scan(d, s, n);
            if (rc == JPEG_OK) *headerBytes = pos;
            return rc;
        default:
            break;
        }
        if (rc != JPEG_OK) return rc;
    }
}

} // namespace jpegcodec
