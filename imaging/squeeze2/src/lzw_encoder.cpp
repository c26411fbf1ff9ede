#include "lzw_encoder.h"

#include <algorithm>
#include <cstring>

namespace sq2 {
namespace {

constexpr uint32_t kClear = 256;
constexpr uint32_t kEndOfInformation = 257;
constexpr uint32_t kFirstCode = 258;
constexpr uint32_t kLastCode = 4093;
constexpr uint16_t kEmpty = 0xFFFF;
constexpr uint64_t kTableEntries = 4096 * 256;

uint32_t widthFor(uint32_t position) {
    if (position < 512) return 9;
    if (position < 1024) return 10;
    if (position < 2048) return 11;
    return 12;
}

} // namespace

int32_t LzwEncoder::setUp(const Setup& setup) {
    const Memory& m = setup.memory;
    // The buffers are asked for in turn; the first refusal ends the set-up
    // and releases those already obtained.
    table_ = static_cast<uint16_t*>(m.get(kTableEntries * sizeof(uint16_t)));
    if (table_ != nullptr) codes_ = static_cast<uint16_t*>(m.get(4096 * sizeof(uint16_t)));
    if (codes_ != nullptr) slots_ = static_cast<uint32_t*>(m.get(4096 * sizeof(uint32_t)));
    if (slots_ == nullptr) {
        release(setup);
        return SQUEEZE2_E_NO_MEMORY;
    }
    std::memset(table_, 0xFF, kTableEntries * sizeof(uint16_t));
    return SQUEEZE2_OK;
}

void LzwEncoder::release(const Setup& setup) {
    const Memory& m = setup.memory;
    m.put(table_, kTableEntries * sizeof(uint16_t));
    m.put(codes_, 4096 * sizeof(uint16_t));
    m.put(slots_, 4096 * sizeof(uint32_t));
    table_ = codes_ = nullptr;
    slots_ = nullptr;
}

void LzwEncoder::resetTable() {
    for (uint32_t i = 0; i < slotCount_; ++i)
        table_[slots_[i]] = kEmpty;
    slotCount_ = 0;
    next_ = kFirstCode;
}

void LzwEncoder::match(const Setup& setup, Io& io) {
    const uint32_t limit = std::min(io.inLeft, setup.params.inputSize - taken_);
    const uint8_t* p = io.in;
    const uint8_t* const end = p + limit;
    uint32_t prefix = prefix_;
    if (prefix == kEmpty && p < end) prefix = *p++;
    uint16_t* const table = table_;
    uint32_t next = next_;
    uint32_t count = codeCount_;
    while (p < end) {
        const uint32_t c = *p++;
        const uint32_t slot = c << 12 | prefix; // byte-major: runs of one byte stay close
        const uint16_t hit = table[slot];
        if (hit != kEmpty) {
            prefix = hit;
            continue;
        }
        codes_[count++] = static_cast<uint16_t>(prefix);
        table[slot] = static_cast<uint16_t>(next);
        slots_[slotCount_++] = slot;
        prefix = c;
        if (next++ == kLastCode) break;
    }
    next_ = next;
    codeCount_ = count;
    prefix_ = prefix;
    const uint32_t taken = static_cast<uint32_t>(p - io.in);
    io.take(taken);
    taken_ += taken;
}

// Moves whole bytes of the accumulator to the output until at most `keep`
// bits are held; false when the room ran out first.
bool LzwEncoder::flush(Io& io, uint32_t keep) {
    while (bitCount_ > keep && bitCount_ >= 8) {
        if (io.roomLeft() == 0) return false;
        io.out[io.outDone++] = static_cast<uint8_t>(bits_ >> 56);
        bits_ <<= 8;
        bitCount_ -= 8;
    }
    return true;
}

bool LzwEncoder::put(Io& io, uint32_t code, uint32_t width) {
    if (bitCount_ + width > 64 && !flush(io, 40)) return false;
    bits_ |= static_cast<uint64_t>(code) << (64 - bitCount_ - width);
    bitCount_ += width;
    return true;
}

bool LzwEncoder::writeBatch(Io& io) {
    if (position_ == 0) {
        if (!put(io, kClear, width_)) return false;
        position_ = kFirstCode;
        width_ = 9;
    }
    while (written_ < codeCount_) {
        if (bitCount_ > 40) {
            // Whole 32-bit words out at once while the room allows.
            if (io.roomLeft() >= 4) {
                const uint32_t word = static_cast<uint32_t>(bits_ >> 32);
                io.out[io.outDone] = static_cast<uint8_t>(word >> 24);
                io.out[io.outDone + 1] = static_cast<uint8_t>(word >> 16);
                io.out[io.outDone + 2] = static_cast<uint8_t>(word >> 8);
                io.out[io.outDone + 3] = static_cast<uint8_t>(word);
                io.outDone += 4;
                bits_ <<= 32;
                bitCount_ -= 32;
            } else if (!flush(io, 40)) {
                return false;
            }
        }
        bits_ |= static_cast<uint64_t>(codes_[written_]) << (64 - bitCount_ - width_);
        bitCount_ += width_;
        ++written_;
        ++position_;
        width_ = widthFor(position_);
    }
    return true;
}

int32_t LzwEncoder::step(const Setup& setup, bool first, Io& io) {
    if (first) {
        const int32_t rc = setUp(setup);
        if (rc != SQUEEZE2_OK) return rc;
    }
    for (;;) {
        switch (phase_) {
        case Phase::Matching:
            match(setup, io);
            // The last byte taken ends the data whatever stopped the
            // matching, also when it was the assignment of the last code.
            if (taken_ == setup.params.inputSize) {
                codes_[codeCount_++] = static_cast<uint16_t>(prefix_);
                final_ = true;
            } else if (next_ <= kLastCode) {
                return SQUEEZE2_OK; // wait for more input
            }
            // Mend: a full table is written out even when the input at hand
            // ended with its last code; waiting for more input, the matching
            // would assign codes past the last one and overrun the code list.
            resetTable();
            phase_ = Phase::Writing;
            break;
        case Phase::Writing:
            if (!writeBatch(io)) return SQUEEZE2_OK;
            codeCount_ = 0;
            written_ = 0;
            position_ = 0;
            phase_ = final_ ? Phase::Clear : Phase::Matching;
            break;
        case Phase::Clear:
            if (!put(io, kClear, width_)) return SQUEEZE2_OK;
            phase_ = Phase::End;
            break;
        case Phase::End:
            if (!put(io, kEndOfInformation, 9)) return SQUEEZE2_OK;
            phase_ = Phase::Tail;
            break;
        case Phase::Tail:
            // The last bits, the final byte padded with 0 bits.
            if (!flush(io, 0)) return SQUEEZE2_OK;
            if (bitCount_ > 0) {
                if (io.roomLeft() == 0) return SQUEEZE2_OK;
                io.out[io.outDone++] = static_cast<uint8_t>(bits_ >> 56);
                bits_ = 0;
                bitCount_ = 0;
            }
            phase_ = Phase::Done;
            break;
        case Phase::Done:
            return SQUEEZE2_OK;
        }
    }
}

} // namespace sq2
