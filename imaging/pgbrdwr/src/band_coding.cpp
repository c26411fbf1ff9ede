// Band coders of mode 0 (16-bit word runs) and mode 7 (byte codes), and the
// line-difference predictor.
#include "pgbrdwr/band_coding.h"

#include "pgbkit/report.h"

#include <cstring>

namespace pgbrdwr {

namespace {

// Codes a band into a block and back, as word runs (mode 0) or byte codes (mode 7), with an XOR
// step between lines that turns repeated lines into zeros the coders can shorten.
// compress1PageBuffer picks the coder from the shared mode variable and puts the mode in byte 0 of
// the block. decompress1PageBuffer goes by that byte alone, so a block decodes whatever mode is
// set at the time. A band that went through predictor_encode before coding needs predictor_decode
// after decoding.
int g_mode = 7;

constexpr const char* kDecodeError =
    "Error during decompression. Pagebuffer may be corrupt or an incompatible version\n";

// Words are low byte first whatever the host's byte order: bytes 0x34 0x12 give 0x1234.
uint16_t load16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

void store16(uint8_t* p, uint16_t value) {
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> 8);
}

// ---- Mode 0 -------------------------------------------------------------

constexpr int64_t kMaxRun = 32761;
// The scan flushes a literal at this many words. At the end of the source up to three tail words
// join a shorter one, so the longest is 32759 + 3 = 32762, which still fits one length word.
constexpr int64_t kMaxLiteral = 32760;

// Puts words after the two header bytes. Neither put nor put_end checks the room, so fits must
// have returned true for the words about to be written.
class WordWriter {
public:
    WordWriter(uint8_t* out, int64_t capacity_bytes)
        : out_(out), max_words_(capacity_bytes / 2 - 1) {}

    // Room for `count` more words plus the end word.
    bool fits(int64_t count) const { return written_ + count + 1 <= max_words_; }
    void put(uint16_t word) { store16(out_ + 2 + 2 * written_++, word); }
    void put_end() { store16(out_ + 2 + 2 * written_++, 0x8000); }
    int64_t written() const { return written_; }

private:
    uint8_t* out_;
    // Words that fit after the header word: 100 bytes give 100 / 2 - 1 = 49.
    int64_t max_words_;
    int64_t written_ = 0;
};

// Codes the words from start up to, not including, end as a length word of count - 1 and then the
// words. Count - 1 stays at 0x7FFF or below, which is how the decoder tells a literal from a run.
// An empty range writes nothing.
bool flush_literal(WordWriter& writer, const uint8_t* src, int64_t start, int64_t end) {
    while (start < end) {
        int64_t count = end - start;
        if (count > 0x8000) count = 0x8000;
        if (!writer.fits(count + 1)) return false;
        writer.put(static_cast<uint16_t>(count - 1));
        for (int64_t k = 0; k < count; ++k)
            writer.put(load16(src + 2 * (start + k)));
        start += count;
    }
    return true;
}

// The pending literal is flushed before each run, so the block keeps source order. Four words 5 5
// 5 5 become 32770, 5 and the end word: 8 bytes with the header.
int code_mode0(const uint8_t* src, int64_t size, uint8_t* out, int64_t capacity) {
    // Mend: a source of odd size is left raw; the word scan would drop its
    // last byte.
    if (size % 2 != 0 || capacity < 4) return -1;
    out[1] = 0;
    int64_t words = size / 2;
    WordWriter writer(out, capacity);
    int64_t i = 0;
    int64_t literal_start = 0;
    for (;;) {
        // The last three words or fewer go out as a literal even when equal. This also keeps the
        // look-ahead to i + 2 inside the source and ends an empty source at once.
        if (words - i <= 3) {
            if (!flush_literal(writer, src, literal_start, words)) return -1;
            break;
        }
        uint16_t w = load16(src + 2 * i);
        if (w == load16(src + 2 * (i + 1)) && w == load16(src + 2 * (i + 2))) {
            if (!flush_literal(writer, src, literal_start, i)) return -1;
            int64_t run = 3;
            while (i + run < words && run < kMaxRun && load16(src + 2 * (i + run)) == w)
                ++run;
            if (!writer.fits(2)) return -1;
            // Runs of 3 to 32761 words give codes 32769 to 65527, so 0x8000 stays free as the end
            // word.
            writer.put(static_cast<uint16_t>(run + 32766));
            writer.put(w);
            i += run;
            literal_start = i;
            continue;
        }
        ++i;
        if (i - literal_start == kMaxLiteral) {
            if (!flush_literal(writer, src, literal_start, i)) return -1;
            literal_start = i;
        }
    }
    if (!writer.fits(0)) return -1;
    writer.put_end();
    // Always even, as the band tables need: they keep the compressed flag in bit 0 of the stored
    // length.
    return static_cast<int>(2 + 2 * writer.written());
}

// Checks every count against both buffers before copying. Input that runs out before the end word
// is a failure; bytes after the end word are not looked at.
bool decode_mode0(const uint8_t* block, int64_t size, uint8_t* out, int64_t out_size) {
    int64_t pos = 2;
    int64_t out_pos = 0;
    for (;;) {
        if (pos + 2 > size) return false;
        uint16_t w = load16(block + pos);
        pos += 2;
        if (w == 0x8000) return true;
        if (w < 0x8000) {
            int64_t count = static_cast<int64_t>(w) + 1;
            if (pos + 2 * count > size || out_pos + 2 * count > out_size) return false;
            std::memcpy(out + out_pos, block + pos, static_cast<size_t>(2 * count));
            pos += 2 * count;
            out_pos += 2 * count;
        } else {
            int64_t count = static_cast<int64_t>(w) - 32766;
            if (pos + 2 > size || out_pos + 2 * count > out_size) return false;
            uint8_t lo = block[pos];
            uint8_t hi = block[pos + 1];
            pos += 2;
            for (int64_t k = 0; k < count; ++k) {
                out[out_pos++] = lo;
                out[out_pos++] = hi;
            }
        }
    }
}

// ---- Mode 7 -------------------------------------------------------------

constexpr int64_t kWindow = 47;
// The long codes hold a 16-bit count. A longer run is split: 65540 zeros go out as one run of
// 65535 and one of 5.
constexpr int64_t kMaxLongRun = 65535;

class ByteWriter {
public:
    ByteWriter(uint8_t* out, int64_t budget) : out_(out), budget_(budget) {}
    bool fits(int64_t count) const { return pos_ + count <= budget_; }
    void put(uint8_t byte) { out_[pos_++] = byte; }
    int64_t pos() const { return pos_; }

private:
    uint8_t* out_;
    // Compared with pos_, which includes the mode byte, so it limits the whole block.
    int64_t budget_;
    int64_t pos_ = 1; // after the mode byte
};

// Cuts the bytes into pieces of at most 49, the largest count that codes 152 to 200 and 201 to 249
// can state, and picks the shorter form for each piece.
bool emit_literal(ByteWriter& writer, const uint8_t* src, int64_t count) {
    while (count > 0) {
        int64_t n = count > 49 ? 49 : count;
        int64_t zeros = 0;
        for (int64_t k = 0; k < n; ++k)
            zeros += src[k] == 0;
        int64_t masks = (n + 7) / 8;
        // The mask form drops zeros but pays one mask byte per eight bytes. For 47 bytes with 7
        // zeros it takes 1 + 6 + 40 = 47 bytes against 48 raw; on a tie the raw form is used.
        if (zeros > masks) {
            if (!writer.fits(1 + masks + (n - zeros))) return false;
            writer.put(static_cast<uint8_t>(151 + n));
            for (int64_t group = 0; group < n; group += 8) {
                int64_t end = group + 8 < n ? group + 8 : n;
                uint8_t mask = 0;
                for (int64_t k = group; k < end; ++k)
                    if (src[k] != 0) mask = static_cast<uint8_t>(mask | (1u << (k - group)));
                // Each mask comes right before its own group's nonzero bytes, with bit 0 for the
                // group's first byte; the decoder depends on this order.
                writer.put(mask);
                for (int64_t k = group; k < end; ++k)
                    if (src[k] != 0) writer.put(src[k]);
            }
        } else {
            if (!writer.fits(1 + n)) return false;
            writer.put(static_cast<uint8_t>(200 + n));
            for (int64_t k = 0; k < n; ++k)
                writer.put(src[k]);
        }
        src += n;
        count -= n;
    }
    return true;
}

// Each pass sends the bytes before the next run of 0x00 or 0xFF as a literal, then codes the run.
// Repeats of other values stay literal bytes.
int code_mode7(const uint8_t* src, int64_t size, uint8_t* out, int64_t capacity) {
    // The bytes held back leave room for the end code and pad, which are written without a check.
    int64_t budget = capacity - 11;
    if (budget < 1) return -1;
    ByteWriter writer(out, budget);
    int64_t i = 0;
    while (size - i > 2) {
        int64_t window_end = i + kWindow < size ? i + kWindow : size;
        int64_t run_start = -1;
        // A run only has to start inside the window; its full length is measured later.
        for (int64_t j = i; j < window_end && j + 2 < size; ++j) {
            uint8_t b = src[j];
            if ((b == 0x00 || b == 0xFF) && src[j + 1] == b && src[j + 2] == b) {
                run_start = j;
                break;
            }
        }
        int64_t literal_end = run_start >= 0 ? run_start : window_end;
        if (!emit_literal(writer, src + i, literal_end - i)) return -1;
        i = literal_end;
        if (run_start < 0) continue;
        uint8_t value = src[run_start];
        int64_t length = 3;
        while (run_start + length < size && length < kMaxLongRun &&
               src[run_start + length] == value)
            ++length;
        int64_t end = run_start + length;
        int64_t after = size - end;
        // The short codes hold runs of 3 to 40 and carry bytes that follow the run. Longer runs,
        // and runs too near the end to have those bytes, take the long codes.
        if (length > 40 || after < 4) {
            bool one_byte = length <= 255;
            if (!writer.fits(one_byte ? 2 : 3)) return -1;
            if (value == 0)
                writer.put(one_byte ? 251 : 252);
            else
                writer.put(one_byte ? 253 : 254);
            // Low byte first: a run of 300 is stored as 44, 1.
            writer.put(static_cast<uint8_t>(length));
            if (!one_byte) writer.put(static_cast<uint8_t>(length >> 8));
            i = end;
        } else if (value == 0xFF) {
            if (!writer.fits(2)) return -1;
            writer.put(static_cast<uint8_t>(111 + length));
            writer.put(src[end]);
            i = end + 1;
        } else {
            // Zeros at the end of the three following bytes are left out so they can join the next
            // run. Five zeros followed by 7 8 0 take two operands: code 35 + 5 = 40, then 7 and 8.
            int operands = src[end + 2] != 0 ? 3 : src[end + 1] != 0 ? 2 : 1;
            if (!writer.fits(1 + operands)) return -1;
            int base = operands == 3 ? 73 : operands == 2 ? 35 : -3;
            writer.put(static_cast<uint8_t>(base + length));
            for (int k = 0; k < operands; ++k)
                writer.put(src[end + k]);
            i = end + operands;
        }
    }
    // The one or two bytes left over always go out as a raw literal.
    if (i < size) {
        const int64_t n = size - i;
        if (!writer.fits(1 + n)) return -1;
        writer.put(static_cast<uint8_t>(200 + n));
        for (int64_t k = 0; k < n; ++k)
            writer.put(src[i + k]);
    }
    int64_t length = writer.pos();
    out[length++] = 255;
    // The pad makes the length even, since bit 0 of the stored length is the compressed flag in
    // the band tables.
    if (length % 2 != 0) out[length++] = 163;
    return static_cast<int>(length);
}

// Reverses code_mode7. Both buffers are checked before each copy, and the counts follow from the
// code ranges, so a change to a base or limit must be made on both sides.
bool decode_mode7(const uint8_t* block, int64_t size, uint8_t* out, int64_t out_size) {
    if (size < 2) return false;
    int64_t end = size;
    // 163 counts as the pad only right after the end code; otherwise the block must end in 255
    // itself.
    if (block[end - 1] == 163 && end >= 3 && block[end - 2] == 255) --end;
    if (block[end - 1] != 255) return false;
    // Clearing the output would destroy an overlapping input before it was read.
    if (block < out + out_size && out < block + size) return false;
    // Zero runs and unset mask bits only move the position forward, so the output has to be zero
    // beforehand.
    std::memset(out, 0, static_cast<size_t>(out_size));
    int64_t pos = 1;
    int64_t at = 0;
    auto need_in = [&](int64_t count) { return pos + count <= end; };
    auto room = [&](int64_t count) { return at + count <= out_size; };
    for (;;) {
        if (pos >= end) return false;
        uint8_t op = block[pos++];
        // Only a 255 in code position ends the block; among operands it is plain data.
        if (op == 255 || op == 250) break;
        if (op <= 113) {
            int64_t skip;
            int64_t operands;
            if (op <= 37) {
                skip = op + 3;
                operands = 1;
            } else if (op <= 75) {
                skip = op - 35;
                operands = 2;
            } else {
                skip = op - 73;
                operands = 3;
            }
            if (!need_in(operands) || !room(skip + operands)) return false;
            at += skip;
            std::memcpy(out + at, block + pos, static_cast<size_t>(operands));
            at += operands;
            pos += operands;
        } else if (op <= 151) {
            int64_t count = op - 111;
            if (!need_in(1) || !room(count + 1)) return false;
            std::memset(out + at, 0xFF, static_cast<size_t>(count));
            at += count;
            out[at++] = block[pos++];
        } else if (op <= 200) {
            int64_t count = op - 151;
            if (!room(count)) return false;
            for (int64_t group = 0; group < count; group += 8) {
                int64_t group_end = group + 8 < count ? group + 8 : count;
                if (!need_in(1)) return false;
                uint8_t mask = block[pos++];
                for (int64_t k = group; k < group_end; ++k) {
                    if (mask & (1u << (k - group))) {
                        if (!need_in(1)) return false;
                        out[at + k] = block[pos++];
                    }
                }
            }
            at += count;
        } else if (op <= 249) {
            int64_t count = op - 200;
            if (!need_in(count) || !room(count)) return false;
            std::memcpy(out + at, block + pos, static_cast<size_t>(count));
            at += count;
            pos += count;
        } else {
            int64_t count;
            if (op == 251 || op == 253) {
                if (!need_in(1)) return false;
                count = block[pos++];
            } else {
                if (!need_in(2)) return false;
                count = load16(block + pos);
                pos += 2;
            }
            if (!room(count)) return false;
            if (op >= 253) std::memset(out + at, 0xFF, static_cast<size_t>(count));
            at += count;
        }
    }
    // A block that yields fewer bytes than the band holds is a failure.
    return at == out_size;
}

} // namespace

int compression_mode() {
    return g_mode;
}

// The value is not checked here; compress1PageBuffer judges it on its next call.
void set_compression_mode(int mode) {
    g_mode = mode;
}

// XORs each 32-bit word in place with the one a line earlier, treating the lines of all channels
// as one stack. A column of 5, 7, 7 becomes 5, 2, 0. The first line stays as it is.
void predictor_encode(const BandForm& band, int channels) {
    int64_t b = band.bytesPerLine;
    int64_t lines = static_cast<int64_t>(band.lines) * (channels > 0 ? channels : 1);
    if (b <= 0 || lines <= 1 || !band.data) return;
    int64_t n = (lines - 1) * (b / 4);
    uint8_t* data = band.data;
    // Runs from the end backwards so that the word above is still the original when it is used.
    for (int64_t k = n - 1; k >= 0; --k) {
        uint32_t above;
        uint32_t word;
        std::memcpy(&above, data + 4 * k, 4);
        std::memcpy(&word, data + b + 4 * k, 4);
        word ^= above;
        std::memcpy(data + b + 4 * k, &word, 4);
    }
}

// Undoes predictor_encode, given the same line length, line count and channels.
void predictor_decode(const BandForm& band, int channels) {
    int64_t b = band.bytesPerLine;
    int64_t lines = static_cast<int64_t>(band.lines) * (channels > 0 ? channels : 1);
    if (b <= 0 || lines <= 1 || !band.data) return;
    int64_t n = (lines - 1) * (b / 4);
    uint8_t* data = band.data;
    // Runs forwards, because each word needs the one above already restored.
    for (int64_t k = 0; k < n; ++k) {
        uint32_t above;
        uint32_t word;
        std::memcpy(&above, data + 4 * k, 4);
        std::memcpy(&word, data + b + 4 * k, 4);
        word ^= above;
        std::memcpy(data + b + 4 * k, &word, 4);
    }
}

} // namespace pgbrdwr

// Returns the block's length in bytes, or -1 when nothing usable was coded, including when the
// result exceeds the destination size. The band write then restores the band and stores it raw.
int compress1PageBuffer(const BandForm* source, BandForm* destination) {
    using namespace pgbrdwr;
    if (!source || !destination || !source->data || !destination->data || source->size < 0 ||
        destination->size < 2)
        return -1;
    int mode = g_mode;
    if (mode < 0 || mode > 7 || mode == 1) {
        pgbkit::message("compress1PageBuffer() - Bad compression mode %d\n", mode);
        // The fallback to mode 0 is kept for later calls too, so the message is not repeated for
        // each band.
        g_mode = 0;
        mode = 0;
    }
    if (mode >= 2 && mode <= 6) {
        pgbkit::message("warning: old compress function called now null\n");
        return -1;
    }
    destination->data[0] = static_cast<uint8_t>(mode);
    if (mode == 0)
        return code_mode0(source->data, source->size, destination->data, destination->size);
    return code_mode7(source->data, source->size, destination->data, destination->size);
}

// Returns 0 or -1. The destination size must be the exact decoded size for mode 7, and after a
// failure the buffer may be partly filled.
int decompress1PageBuffer(const BandForm* source, BandForm* destination) {
    using namespace pgbrdwr;
    if (!source || !destination || !source->data || !destination->data || source->size < 1 ||
        destination->size < 0) {
        pgbkit::message("%s", kDecodeError);
        return -1;
    }
    int mode = source->data[0];
    if (mode >= 8 || mode == 1) {
        pgbkit::message("decompress1PageBuffer() - Bad compression mode %d\n", mode);
        return -1;
    }
    if (mode >= 2 && mode <= 6) {
        pgbkit::message("warning: old de-compress function called now null\n");
        return -1;
    }
    bool ok = mode == 0
                  ? decode_mode0(source->data, source->size, destination->data, destination->size)
                  : decode_mode7(source->data, source->size, destination->data, destination->size);
    if (!ok) {
        pgbkit::message("%s", kDecodeError);
        return -1;
    }
    return 0;
}
