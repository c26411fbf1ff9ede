/*
 * Runs the codec for the tests and supplies their images, bit patterns and TIFF files. makeParams
 * hooks Heap into the parameters, so requests a state makes through them land in one table, shared
 * by the whole process, that tests reset before a run and query after it. code takes a state from
 * init through repeated calls to close, and encode and decode build their parameters and go
 * through it. The images come from a seeded generator, so equal arguments give equal bytes.
 * writeTiff and readTiff move strips as stored, without coding or decoding them.
 */
#include "test_support.h"

#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>

namespace sq2test {
namespace {

// Maps each live block to the size it was requested with. A negative failAt means that no request
// is made to fail.
struct HeapState {
    std::map<void*, uint32_t> blocks;
    size_t requests = 0;
    int failAt = -1;
    bool sizesMatched = true;
};
// A local static is built on first use, so the static methods of Heap share it without depending
// on the order of initialisation.
HeapState& heap() {
    static HeapState state;
    return state;
}

// A xorshift generator: a state of zero would stay zero for ever. The callers' 32-bit seeds change
// just the low half of a constant whose high half is not zero, so that cannot arise.
struct Random {
    uint64_t s;
    uint32_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return static_cast<uint32_t>(s >> 11);
    }
    // Gives 0 to n - 1; n must not be zero.
    uint32_t below(uint32_t n) { return next() % n; }
};

// The highest bit is the leftmost pixel: x = 10 sets 0x20 in byte 1. The bit is added with OR, so
// the row must start out clear.
void setPixel(uint8_t* row, uint32_t x) {
    row[x >> 3] |= static_cast<uint8_t>(0x80u >> (x & 7));
}

} // namespace

// Frees what is still recorded, so a state that uses this heap must be closed before the call.
// failAt counts from 0: with 2, the third request fails and later ones are served again.
void Heap::reset(int failAt) {
    HeapState& h = heap();
    for (auto& [block, size] : h.blocks)
        std::free(block);
    h.blocks.clear();
    h.requests = 0;
    h.failAt = failAt;
    h.sizesMatched = true;
}
size_t Heap::outstanding() {
    return heap().blocks.size();
}
size_t Heap::requests() {
    return heap().requests;
}
bool Heap::sizesMatched() {
    return heap().sizesMatched;
}

void* Heap::alloc(uint32_t size) {
    HeapState& h = heap();
    // The increment runs only when failAt is not negative, and the next line counts the other
    // case, so a request is counted once either way, a failed one too.
    if (h.failAt >= 0 && static_cast<size_t>(h.failAt) == h.requests++) return nullptr;
    if (h.failAt < 0) ++h.requests;
    void* block = std::malloc(size);
    // Fresh blocks hold garbage, as a real heap's may.
    if (block != nullptr) std::memset(block, 0xA5, size);
    h.blocks[block] = size;
    return block;
}

// Null is ignored. A known block released with the wrong size is flagged but still freed; an
// unknown pointer is flagged and left alone, as freeing it could corrupt the real heap.
void Heap::release(void* block, uint32_t size) {
    if (block == nullptr) return;
    HeapState& h = heap();
    auto it = h.blocks.find(block);
    if (it == h.blocks.end() || it->second != size) {
        h.sizesMatched = false;
        if (it == h.blocks.end()) return;
    }
    h.blocks.erase(it);
    std::free(block);
}

// Describes one strip with bit order 1. Fields not set here are zero, and a compressedSize of 0
// stands for the raw size.
Squeeze2Params makeParams(uint32_t compression, uint32_t bitsPerRow, uint32_t rows,
                          uint32_t compressedSize, uint32_t bitsPerSample, uint32_t samples) {
    Squeeze2Params p{};
    p.magic = SQUEEZE2_MAGIC;
    p.compression = compression;
    p.fillOrder = 1;
    p.bitsPerRow = bitsPerRow;
    // Rounds up to whole bytes: 77 bits take 10.
    p.bytesPerRow = (bitsPerRow + 7) / 8;
    p.inputSize = compressedSize != 0 ? compressedSize : p.bytesPerRow * rows;
    p.outputSize = p.bytesPerRow * rows;
    p.stripCount = 1;
    p.planarConfig = 1;
    p.samplesPerPixel = samples;
    p.bitsPerSample = bitsPerSample;
    p.allocFn = &Heap::alloc;
    p.freeFn = &Heap::release;
    return p;
}

// Offers at most inPiece bytes and outPiece bytes of room in a call, and gathers what comes out.
// If init fails, the result is its error code and there is no state to close.
Outcome code(const Squeeze2Params& params, uint32_t flags, const Bytes& input, size_t inPiece,
             size_t outPiece) {
    Outcome run;
    int32_t rc = 0;
    Squeeze2State* state = squeeze2_init(&params, &rc, flags);
    if (state == nullptr) {
        run.result = rc;
        return run;
    }
    const bool encoding = (flags & SQUEEZE2_ENCODE) != 0;
    Bytes room(outPiece);
    size_t pos = 0;
    // The cap ends a run that keeps reporting progress without finishing.
    for (size_t guard = 0; guard < 100'000'000; ++guard) {
        // Falls to 0 once the input is used up; the calls go on, since the coder may still hold
        // output.
        const uint32_t offered = static_cast<uint32_t>(std::min(input.size() - pos, inPiece));
        const uint8_t* in = input.data() + pos;
        uint32_t inCount = offered;
        uint32_t outCount = static_cast<uint32_t>(outPiece);
        rc = squeeze2(state, &in, &inCount, room.data(), &outCount);
        ++run.calls;
        // squeeze2 leaves in inCount the bytes it did not take and in outCount the bytes it wrote.
        const size_t taken = offered - inCount;
        if (in != input.data() + pos + taken) {
            rc = -1; // the pointer and the count disagree
            break;
        }
        pos += taken;
        run.output.insert(run.output.end(), room.begin(), room.begin() + outCount);
        if (rc != 0) break;
        if (encoding) {
            // Room left over shows that the encoder had nothing more to write. If the output
            // exactly fills the room, another call is needed to find that out.
            if (pos == input.size() && outCount < outPiece) break;
        } else {
            // Other codecs may leave an end code unread when the output is complete. PackBits goes
            // on, so that no-operation headers at the end are consumed.
            if (run.output.size() >= params.outputSize &&
                params.compression != SQUEEZE2_COMPRESSION_PACKBITS)
                break;
            // A call that takes and writes nothing ends the run, so truncated input gives short
            // output with result 0 and not an endless loop.
            if (taken == 0 && outCount == 0 && (pos == input.size() || offered > 0)) break;
        }
    }
    run.result = rc;
    run.consumed = pos;
    squeeze2_close(state);
    return run;
}

// Throws on failure, so callers can use the bytes without checking a result; decode hands back the
// whole Outcome, errors included.
Bytes encode(uint32_t compression, const Bytes& raw, uint32_t bitsPerRow, uint32_t rows) {
    const Squeeze2Params p = makeParams(compression, bitsPerRow, rows);
    Outcome run = code(p, SQUEEZE2_ENCODE, raw);
    if (run.result != 0) throw std::runtime_error("encoding failed: " + std::to_string(run.result));
    return run.output;
}

Outcome decode(uint32_t compression, const Bytes& coded, uint32_t bitsPerRow, uint32_t rows,
               uint16_t fillOrder, uint32_t flags) {
    // Empty input is declared as 1 byte, since makeParams would replace 0 with the raw size.
    Squeeze2Params p = makeParams(compression, bitsPerRow, rows,
                                  static_cast<uint32_t>(std::max<size_t>(coded.size(), 1)));
    p.fillOrder = fillOrder;
    return code(p, flags, coded);
}

// A set bit is black. Many rows are derived from the row above, because Group 4 codes a row by its
// differences from that one.
Bytes bilevelImage(uint32_t width, uint32_t height, uint32_t seed) {
    const uint32_t bpr = (width + 7) / 8;
    Bytes image(static_cast<size_t>(bpr) * height, 0);
    Random rnd{0x9E3779B97F4A7C15ull ^ seed};
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t* row = image.data() + static_cast<size_t>(y) * bpr;
        // The first row has none above it to copy, so it is forced to random runs. Otherwise 0 is
        // white, 1 black, 2 and 3 are runs, 4 to 6 a shifted copy, 7 and 8 an exact copy, and 9 a
        // copy with specks.
        const uint32_t kind = y == 0 ? 2 : rnd.below(10);
        if (kind == 0) continue; // white row
        if (kind == 1) {
            for (uint32_t x = 0; x < width; ++x)
                setPixel(row, x);
            continue;
        }
        if (kind == 2 || kind == 3) {
            // Runs of mixed lengths, some of them longer than a make-up code.
            uint32_t x = 0;
            bool black = rnd.below(2) == 0;
            while (x < width) {
                const uint32_t pick = rnd.below(16);
                // Of 16 picks, 10 give runs of 1 to 8 pixels, 5 up to 200 and 1 up to 6000; the
                // next line cuts a run at the end of the row.
                uint32_t len = pick < 10   ? 1 + rnd.below(8)
                               : pick < 15 ? 1 + rnd.below(200)
                                           : 1 + rnd.below(6000);
                len = std::min(len, width - x);
                if (black)
                    for (uint32_t i = 0; i < len; ++i)
                        setPixel(row, x + i);
                x += len;
                black = !black;
            }
            continue;
        }
        // The row above, its edges moved by a few pixels (vertical and pass modes).
        const uint8_t* above = row - bpr;
        // Ranges from -3 to 3. Pixels whose origin falls outside the row above stay white.
        const int shift = static_cast<int>(rnd.below(7)) - 3;
        for (uint32_t x = 0; x < width; ++x) {
            const int64_t from = static_cast<int64_t>(x) + (kind < 7 ? shift : 0);
            if (from < 0 || from >= width) continue;
            if (above[from >> 3] & (0x80u >> (from & 7))) setPixel(row, x);
        }
        // XOR turns black specks on white and white ones on black; two hits on the same bit cancel
        // out.
        if (kind == 9) // a few single-pixel specks
            for (int i = 0; i < 4; ++i)
                row[rnd.below(bpr)] ^= static_cast<uint8_t>(1u << rnd.below(8));
        // Specks can land in the unused bits, so these are cleared: with 5 pixels in the last byte
        // the mask is 0xF8. The other kinds of row set no bit beyond the width.
        if (width % 8 != 0) row[bpr - 1] &= static_cast<uint8_t>(0xFF00u >> (width % 8));
    }
    return image;
}

// Samples are interleaved by pixel. A gradient, flat patches of 16 by 16 pixels and scattered
// noise give the coders both long repeats and data with few.
Bytes greyImage(uint32_t width, uint32_t height, uint32_t samples, uint32_t seed) {
    Bytes image(static_cast<size_t>(width) * height * samples);
    Random rnd{0xD1B54A32D192ED03ull ^ seed};
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            for (uint32_t s = 0; s < samples; ++s) {
                // The divisor is at least 1, so an image one pixel wide does not divide by zero.
                uint32_t v = (x * 255 / std::max(width - 1, 1u) + y * 3 + s * 40) & 0xFF;
                if ((x / 16 + y / 16) % 3 == 0)
                    v = 200 - s * 30; // flat patches
                else if ((x + y) % 5 == 0)
                    v = (v + rnd.below(9)) & 0xFF;
                image[(static_cast<size_t>(y) * width + x) * samples + s] = static_cast<uint8_t>(v);
            }
    return image;
}

// Turns one fill order into the other: 0x13 becomes 0xC8. Bytes keep their places, and applying it
// twice gives the data back.
Bytes reverseBits(const Bytes& data) {
    Bytes out(data.size());
    for (size_t i = 0; i < data.size(); ++i) {
        uint8_t v = data[i], r = 0;
        for (int b = 0; b < 8; ++b)
            if (v & (1 << b)) r |= static_cast<uint8_t>(0x80 >> b);
        out[i] = r;
    }
    return out;
}

// Writes the highest of the width bits first. Each new byte starts as zero, so unused bits at the
// end stay clear: put(5, 3) alone gives 0xA0.
void BitWriter::put(uint32_t value, unsigned width) {
    for (unsigned i = width; i-- > 0;) {
        if (bitCount_ % 8 == 0) data_.push_back(0);
        if ((value >> i) & 1) data_.back() |= static_cast<uint8_t>(0x80u >> (bitCount_ % 8));
        ++bitCount_;
    }
}

void BitWriter::put(const std::string& bits) {
    // Any character other than 1 writes a zero bit, so a space would count as one.
    for (char c : bits)
        put(c == '1' ? 1 : 0, 1);
}

Bytes BitWriter::bytes() const {
    return data_;
}

// Strips follow each other without the padding byte that writeTiff may put between them in a file.
Bytes TiffImage::joined() const {
    Bytes all;
    for (const Bytes& s : strips)
        all.insert(all.end(), s.begin(), s.end());
    return all;
}

namespace {

// A RATIONAL keeps its numerator and denominator as two neighbouring values.
struct Entry {
    uint16_t tag;
    uint16_t type; // 3 SHORT, 4 LONG, 5 RATIONAL
    std::vector<uint32_t> values;
};

void put16(Bytes& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void put32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

} // namespace

// Lays out a little-endian file as header, strips, long values and directory. Offsets are known
// before they are stored, except the directory's, which is filled into the header afterwards.
void writeTiff(const std::filesystem::path& path, const TiffImage& image) {
    Bytes file(8, 0);
    file[0] = file[1] = 'I';
    put16(file, 2, 42);
    std::vector<uint32_t> offsets, counts;
    for (const Bytes& s : image.strips) {
        offsets.push_back(static_cast<uint32_t>(file.size()));
        counts.push_back(static_cast<uint32_t>(s.size()));
        file.insert(file.end(), s.begin(), s.end());
        // TIFF offsets should be even. The count was taken before, so it leaves out the padding.
        if (file.size() & 1) file.push_back(0);
    }
    // TIFF wants the entries in ascending order of tag; the predictor, 317, can be appended
    // because it is the highest.
    std::vector<Entry> entries = {
        {256, 4, {image.width}},
        {257, 4, {image.height}},
        {258, 3, std::vector<uint32_t>(image.samplesPerPixel, image.bitsPerSample)},
        {259, 3, {image.compression}},
        {262, 3, {image.photometric}},
        {266, 3, {image.fillOrder}},
        {273, 4, offsets},
        {277, 3, {image.samplesPerPixel}},
        {278, 4, {image.rowsPerStrip}},
        {279, 4, counts},
        {282, 5, {300, 1}},
        {283, 5, {300, 1}},
        {284, 3, {image.planarConfig}},
        {296, 3, {2}},
    };
    if (image.predictor != 1) entries.push_back({317, 3, {image.predictor}});
    // Values that do not fit the entry go in front of the directory.
    std::vector<uint32_t> valueAt(entries.size(), 0);
    for (size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        const size_t unit = e.type == 3 ? 2 : 4;
        const size_t size = e.values.size() * unit;
        // Up to 4 bytes fit in the entry itself. One 16-bit depth fits, three take 6 bytes and go
        // outside. A valueAt of 0 marks the inline case, as no value can lie at offset 0, inside
        // the header.
        if (size <= 4) continue;
        valueAt[i] = static_cast<uint32_t>(file.size());
        file.resize(file.size() + size);
        for (size_t k = 0; k < e.values.size(); ++k) {
            if (e.type == 3)
                put16(file, valueAt[i] + k * 2, static_cast<uint16_t>(e.values[k]));
            else
                put32(file, valueAt[i] + k * 4, e.values[k]);
        }
        if (file.size() & 1) file.push_back(0);
    }
    const size_t ifd = file.size();
    put32(file, 4, static_cast<uint32_t>(ifd));
    // A 2-byte count, 12 bytes an entry and a zero link that says no directory follows: 14 entries
    // need 174 bytes.
    file.resize(ifd + 2 + entries.size() * 12 + 4, 0);
    put16(file, ifd, static_cast<uint16_t>(entries.size()));
    for (size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        const size_t at = ifd + 2 + i * 12;
        put16(file, at, e.tag);
        put16(file, at + 2, e.type);
        // The count is in units of the type, so the pair 300 and 1 counts as one RATIONAL.
        put32(file, at + 4,
              static_cast<uint32_t>(e.type == 5 ? e.values.size() / 2 : e.values.size()));
        if (valueAt[i] != 0)
            put32(file, at + 8, valueAt[i]);
        else if (e.type == 3)
            for (size_t k = 0; k < e.values.size(); ++k)
                put16(file, at + 8 + k * 2, static_cast<uint16_t>(e.values[k]));
        else
            put32(file, at + 8, e.values[0]);
    }
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()),
               static_cast<std::streamsize>(file.size()));
}

// Reads either byte order but just the first directory. Tags that are absent leave the defaults of
// TiffImage, and a missing file reads as empty and throws.
TiffImage readTiff(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (file.size() < 8) throw std::runtime_error("short TIFF file");
    const bool big = file[0] == 'M';
    auto need = [&](size_t at, size_t n) {
        // Subtracting after the first test avoids the overflow that at + n could suffer with a
        // wild offset.
        if (at > file.size() || n > file.size() - at)
            throw std::runtime_error("TIFF offset out of range");
    };
    auto get16 = [&](size_t at) -> uint32_t {
        need(at, 2);
        return big ? (file[at] << 8 | file[at + 1]) : (file[at] | file[at + 1] << 8);
    };
    auto get32 = [&](size_t at) -> uint32_t {
        need(at, 4);
        return big ? (uint32_t(file[at]) << 24 | file[at + 1] << 16 | file[at + 2] << 8 |
                      file[at + 3])
                   : (file[at] | file[at + 1] << 8 | file[at + 2] << 16 |
                      uint32_t(file[at + 3]) << 24);
    };
    const uint32_t ifd = get32(4);
    const uint32_t n = get16(ifd);
    TiffImage image;
    std::vector<uint32_t> offsets, counts;
    for (uint32_t i = 0; i < n; ++i) {
        const size_t at = ifd + 2 + i * 12;
        const uint32_t tag = get16(at), type = get16(at + 2), count = get32(at + 4);
        // Values of types other than SHORT and LONG, such as the resolutions, are skipped.
        const size_t unit = type == 3 ? 2 : type == 4 ? 4 : 0;
        if (unit == 0) continue;
        const size_t base = count * unit <= 4 ? at + 8 : get32(at + 8);
        std::vector<uint32_t> v(count);
        for (uint32_t k = 0; k < count; ++k)
            v[k] = unit == 2 ? get16(base + k * 2) : get32(base + k * 4);
        // An entry with a count of 0 has no first value for the cases below to read.
        if (v.empty()) continue;
        switch (tag) {
        case 256:
            image.width = v[0];
            break;
        case 257:
            image.height = v[0];
            break;
        case 258:
            // Takes the depth of the first sample for all of them.
            image.bitsPerSample = static_cast<uint16_t>(v[0]);
            break;
        case 259:
            image.compression = static_cast<uint16_t>(v[0]);
            break;
        case 262:
            image.photometric = static_cast<uint16_t>(v[0]);
            break;
        case 266:
            image.fillOrder = static_cast<uint16_t>(v[0]);
            break;
        case 273:
            offsets = v;
            break;
        case 277:
            image.samplesPerPixel = static_cast<uint16_t>(v[0]);
            break;
        case 278:
            image.rowsPerStrip = v[0];
            break;
        case 279:
            counts = v;
            break;
        case 284:
            image.planarConfig = static_cast<uint16_t>(v[0]);
            break;
        case 317:
            image.predictor = static_cast<uint16_t>(v[0]);
            break;
        default:
            break;
        }
    }
    if (offsets.size() != counts.size()) throw std::runtime_error("strip tables differ");
    for (size_t i = 0; i < offsets.size(); ++i) {
        // Checked before the copy, since offset and count come straight from the file.
        need(offsets[i], counts[i]);
        image.strips.emplace_back(file.begin() + offsets[i], file.begin() + offsets[i] + counts[i]);
    }
    // A file may leave the tag out or give a huge value for a single strip; both come down to the
    // image height.
    if (image.rowsPerStrip == 0 || image.rowsPerStrip > image.height)
        image.rowsPerStrip = image.height;
    return image;
}

} // namespace sq2test
