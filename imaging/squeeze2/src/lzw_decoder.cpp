#include "lzw_decoder.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "g4_codes.h"

namespace sq2 {
namespace {

constexpr uint32_t kClear = 256;
constexpr uint32_t kEndOfInformation = 257;
constexpr uint32_t kNoPos = 0xFFFFFFFF;

// Copies `n` bytes forwards in 16-byte pieces, writing up to 15 bytes past
// the end. The `n` bytes of the source lie wholly before the destination;
// a piece may read past them into what this copy wrote, which only lands
// past the end.
inline void copyAhead(uint8_t* dest, const uint8_t* src, uint32_t n) {
    for (uint32_t i = 0; i < n; i += 16) {
        uint8_t piece[16];
        std::memcpy(piece, src + i, 16);
        std::memcpy(dest + i, piece, 16);
    }
}

// Writes the eight bytes of an entry's head, first byte first.
inline void storeHead(uint8_t* out, uint64_t head) {
    if constexpr (std::endian::native == std::endian::big) head = __builtin_bswap64(head);
    std::memcpy(out, &head, 8);
}

} // namespace

// After the string of `code` (first byte `first`, at stream position `pos`):
// the next free entry becomes the previous string and that byte, and the
// code width grows one code early; a full table starts over by itself.
inline void LzwDecoder::learn(Entry* table, uint32_t code, uint32_t pos, uint8_t first,
                              uint32_t& next, uint32_t& width, uint32_t& previous,
                              uint32_t& previousPos) {
    if (previous != kNone) {
        Entry& e = table[next];
        const Entry& p = table[previous];
        e.pos = previousPos;
        e.length = static_cast<uint16_t>(p.length + 1);
        e.prefix = static_cast<uint16_t>(previous);
        // Both forms are formed and one is picked, without a branch.
        const bool shortString = p.length < kHeadBytes;
        const uint64_t grown = p.head | uint64_t{first} << (8 * (p.length & 7));
        const uint64_t ends = (p.head & 0xFF) | uint64_t{first} << 8;
        e.head = shortString ? grown : ends;
    }
    ++next;
    previous = code;
    previousPos = pos;
    if (next == 511 || next == 1023 || next == 2047) {
        ++width;
    } else if (next == 4095) {
        width = 9;
        next = 257;
        previous = kNone;
    }
}

int32_t LzwDecoder::setUp(const Setup& setup) {
    const Squeeze2Params& p = setup.params;
    if (!predictor_.choose(p)) return SQUEEZE2_E_UNSUPPORTED_LAYOUT;
    predict_ = (setup.flags & SQUEEZE2_PREDICTOR) != 0;
    for (uint32_t c = 0; c < 256; ++c)
        table_[c] = {c, kNoPos, 1, static_cast<uint16_t>(kNone)};
    resetTable();
    imageLeft_ = p.outputSize;
    readBounded_ = setup.multiStrip();
    if (setup.multiStrip()) {
        stripInLeft_ = setup.stripSize(0);
        stripOutLeft_ = uint64_t{p.rowsPerStrip} * p.bytesPerRow;
    } else {
        // The strip's size serves to pass over what follows its end of
        // information. A size of 0 leaves nothing to pass over, and the data
        // run on until that code or until the image is complete: taken as a
        // strip of no data, a file whose count is missing would decode as an
        // empty image reported as read. Codes are read past the size: it
        // bounds only that pass.
        stripBounded_ = p.inputSize != 0;
        stripInLeft_ = p.inputSize;
        stripOutLeft_ = p.outputSize;
    }
    return SQUEEZE2_OK;
}

void LzwDecoder::resetTable() {
    width_ = 9;
    next_ = 257;
    previous_ = kNone;
}

void LzwDecoder::endStrip(const Setup& setup) {
    resetTable();
    bits_ = 0;
    bitCount_ = 0;
    stackPos_ = stackEnd_ = 0;
    skipLeft_ = stripBounded_ ? stripInLeft_ : 0;
    stripInLeft_ = 0;
    ++strip_;
    if (setup.multiStrip() && strip_ < setup.params.stripCount) {
        stripInLeft_ = setup.stripSize(strip_);
        stripOutLeft_ = uint64_t{setup.params.rowsPerStrip} * setup.params.bytesPerRow;
    } else {
        // Mend: after the last strip, and at the end-of-information code of a
        // single strip, decoding stops. Going on would take a next strip size
        // from past the end of the strip-size array, or decode whatever bytes
        // follow the strip as more image data.
        done_ = true;
    }
}

// Counts `taken` bytes against the strip's size. One strip's codes may run
// past its size, so the count stops at 0: below it, the pass over the rest of
// the strip would wrap round and swallow the input after the strip.
void LzwDecoder::takeFromStrip(uint32_t taken) {
    stripInLeft_ -= std::min(taken, stripInLeft_);
}

// Writes the string of `code` backwards so that it ends just before `end`;
// returns its length.
uint32_t LzwDecoder::spell(uint32_t code, uint8_t* end) const {
    const uint32_t length = table_[code].length;
    uint8_t* p = end;
    while (table_[code].length > kHeadBytes) {
        *--p = table_[code].last();
        code = table_[code].prefix;
    }
    // The first bytes come whole from the head.
    const uint32_t n = table_[code].length;
    uint8_t head[8];
    storeHead(head, table_[code].head);
    std::memcpy(p - n, head, n);
    return length;
}

// Hands out what waits on the stack; false when the room ran out before it
// was all out and the image and strip still want more.
bool LzwDecoder::drainStack(Io& io, uint32_t& room) {
    if (stackPos_ >= stackEnd_) return true;
    const uint32_t n = std::min(room, stackEnd_ - stackPos_);
    std::memcpy(io.out + io.outDone, stack_ + stackPos_, n);
    stackPos_ += n;
    io.outDone += n;
    streamPos_ += n;
    imageLeft_ -= n;
    stripOutLeft_ -= n;
    room -= n;
    return !(stackPos_ < stackEnd_ && room == 0 && imageLeft_ > 0 && stripOutLeft_ > 0);
}

// Takes the next code, most significant bit first, into `code`.
LzwDecoder::Read LzwDecoder::readCode(bool reverse, Io& io, uint32_t& code) {
    if (bitCount_ < width_) {
        uint32_t avail = io.inLeft;
        if (readBounded_) {
            // Mend: with several strips, codes are read only within the
            // strip's byte count; read past it, they would take the next
            // strip's bytes and the strip's count would wrap.
            avail = std::min(avail, stripInLeft_);
        } else if (stripBounded_) {
            // One strip's codes run on past its size, but only by the bytes
            // each code needs, so that nothing after the codes is taken.
            const uint32_t need = (width_ - bitCount_ + 7) / 8;
            avail = std::min(avail, std::max(stripInLeft_, need));
        }
        const uint32_t before = avail;
        const uint8_t* in = io.in;
        while (bitCount_ <= 56 && avail > 0) {
            uint8_t byte = *in++;
            if (reverse) byte = g4::kReversed[byte];
            bits_ |= static_cast<uint64_t>(byte) << (56 - bitCount_);
            bitCount_ += 8;
            --avail;
        }
        const uint32_t taken = before - avail;
        io.take(taken);
        takeFromStrip(taken);
        if (bitCount_ < width_) {
            // With several strips, a strip's data ending inside a code end
            // the strip.
            return readBounded_ && stripInLeft_ == 0 ? Read::StripOver : Read::NeedInput;
        }
    }
    code = static_cast<uint32_t>(bits_ >> (64 - width_));
    bits_ <<= width_;
    bitCount_ -= width_;
    return Read::Code;
}

// Writes the string of a string code (at most next_) into the output when it
// fits the room, otherwise onto the stack, and learns the new entry.
void LzwDecoder::emitString(uint32_t code, Io& io, uint32_t room, uint8_t* callOut,
                            uint32_t callStart) {
    // A known code, or (code == next_) the previous string followed by its
    // own first byte.
    const bool known = code < next_;
    const uint32_t base = known ? code : previous_;
    const uint32_t length = table_[base].length + (known ? 0 : 1);
    const uint8_t firstByte = table_[base].first();
    const uint32_t pos = streamPos_;

    const bool direct = length <= room;
    uint8_t* const dest = direct ? io.out + io.outDone : stack_;
    if (!known) dest[length - 1] = firstByte;
    const uint32_t baseLength = table_[base].length;
    if (base < 256) {
        dest[0] = static_cast<uint8_t>(base);
    } else {
        const uint32_t from = known ? table_[base].pos : previousPos_;
        if (direct && from != kNoPos && from >= callStart) {
            std::memcpy(dest, callOut + (from - callStart), baseLength);
        } else {
            spell(base, dest + baseLength);
        }
    }

    learn(table_, code, pos, firstByte, next_, width_, previous_, previousPos_);

    if (direct) {
        io.outDone += length;
        streamPos_ += length;
        imageLeft_ -= length;
        stripOutLeft_ -= length;
    } else {
        stackPos_ = 0;
        stackEnd_ = length;
    }
}

int32_t LzwDecoder::translate(const Setup& setup, Io& io, uint8_t* callOut, uint32_t callStart) {
    const bool reverse = setup.params.fillOrder == 2;
    for (;;) {
        if (skipLeft_ > 0) {
            const uint32_t n = std::min(skipLeft_, io.inLeft);
            io.take(n);
            skipLeft_ -= n;
            if (skipLeft_ > 0) return SQUEEZE2_OK;
        }
        if (done_) return SQUEEZE2_OK;
        uint32_t room = io.roomLeft();
        room = std::min(room, imageLeft_);
        room = static_cast<uint32_t>(std::min<uint64_t>(room, stripOutLeft_));
        if (!drainStack(io, room)) return SQUEEZE2_OK;
        if (imageLeft_ == 0 || stripOutLeft_ == 0) {
            // The strip's output is complete without an end-of-information code.
            endStrip(setup);
            continue;
        }
        if (room == 0) return SQUEEZE2_OK;
        if (!reverse && room >= kFastRoom && io.inLeft >= 8 &&
            (!stripBounded_ || stripInLeft_ >= 8)) {
            if (fastTranslate(io, room, callOut, callStart)) continue;
        }

        uint32_t code = 0;
        const Read read = readCode(reverse, io, code);
        if (read == Read::NeedInput) return SQUEEZE2_OK;
        if (read == Read::StripOver || code == kEndOfInformation) {
            endStrip(setup);
            continue;
        }
        if (code == kClear) {
            resetTable();
            continue;
        }
        if (code > next_) return SQUEEZE2_E_LZW_DATA;
        emitString(code, io, room, callOut, callStart);
    }
}

// Writes the string of a known code longer than an entry's head: copied from
// its last appearance when that lies in this call's output, else spelled.
[[gnu::always_inline]] inline void
LzwDecoder::emitLong(uint32_t code, uint8_t* out, const uint8_t* callOut, uint32_t callStart) {
    const Entry& e = table_[code];
    if (e.pos >= callStart && e.pos != kNoPos) {
        copyAhead(out, callOut + (e.pos - callStart), e.length);
    } else {
        spell(code, out + e.length);
    }
}

// Translates codes while the room holds the longest string with slack and
// the input holds a whole code, without the checks of the general path.
// Stops before an end-of-information or an untranslatable code, which the
// general path then reads. Returns whether it made progress.
bool LzwDecoder::fastTranslate(Io& io, uint32_t room, uint8_t* callOut, uint32_t callStart) {
    const uint8_t* in = io.in;
    const uint32_t inAvail = stripBounded_ ? std::min(io.inLeft, stripInLeft_) : io.inLeft;
    const uint8_t* const inEnd = in + inAvail - 4;
    uint8_t* const outStart = io.out + io.outDone;
    uint8_t* out = outStart;
    uint8_t* const outEnd = outStart + room - kFastRoom;
    uint64_t bits = bits_;
    uint32_t count = bitCount_;
    uint32_t width = width_;
    uint32_t next = next_;
    uint32_t previous = previous_;
    uint32_t previousPos = previousPos_;
    Entry* const table = table_;
    const uint32_t streamStart = streamPos_;

    while (out <= outEnd && in <= inEnd) {
        if (count < 32) {
            uint32_t word;
            std::memcpy(&word, in, 4);
            bits |= static_cast<uint64_t>(__builtin_bswap32(word)) << (32 - count);
            in += 4;
            count += 32;
        }
        const uint32_t code = static_cast<uint32_t>(bits >> (64 - width));
        if (code == kClear) {
            bits <<= width;
            count -= width;
            width = 9;
            next = 257;
            previous = kNone;
            continue;
        }
        if (code == kEndOfInformation || code > next) break;
        bits <<= width;
        count -= width;

        const uint32_t pos = streamStart + static_cast<uint32_t>(out - outStart);
        uint32_t length;
        if (code < next) {
            // A known string; learning changes another entry than this one.
            const Entry& e = table[code];
            length = e.length;
            const uint8_t first = e.first();
            if (length <= kHeadBytes) {
                storeHead(out, e.head);
            } else {
                emitLong(code, out, callOut, callStart);
                table[code].pos = pos;
            }
            learn(table, code, pos, first, next, width, previous, previousPos);
        } else {
            // The next free code: the previous string and its own first byte.
            // (After a Clear `next` is the end-of-information code, so a
            // previous string exists.)
            const Entry& p = table[previous];
            length = p.length + 1u;
            const uint8_t first = p.first();
            if (length <= kHeadBytes) {
                const uint64_t head = p.head | uint64_t{first} << (8 * p.length);
                storeHead(out, head);
            } else if (previousPos >= callStart && previousPos != kNoPos) {
                copyAhead(out, callOut + (previousPos - callStart), length - 1);
                out[length - 1] = first;
            } else {
                spell(previous, out + length - 1);
                out[length - 1] = first;
            }
            learn(table, code, pos, first, next, width, previous, previousPos);
        }
        out += length;
    }

    const uint32_t taken = static_cast<uint32_t>(in - io.in);
    const uint32_t produced = static_cast<uint32_t>(out - outStart);
    io.take(taken);
    takeFromStrip(taken);
    io.outDone += produced;
    streamPos_ += produced;
    imageLeft_ -= produced;
    stripOutLeft_ -= produced;
    bits_ = bits;
    bitCount_ = count;
    width_ = width;
    next_ = next;
    previous_ = previous;
    previousPos_ = previousPos;
    return taken > 0 || produced > 0;
}

int32_t LzwDecoder::step(const Setup& setup, bool first, Io& io) {
    if (first) {
        const int32_t rc = setUp(setup);
        if (rc != SQUEEZE2_OK) return rc;
    }
    uint8_t* const callOut = io.out + io.outDone;
    const uint32_t startDone = io.outDone;
    const int32_t rc = translate(setup, io, callOut, streamPos_);
    if (predict_) predictor_.apply(callOut, io.outDone - startDone);
    return rc;
}

} // namespace sq2
