#include "g4_decoder.h"

#include <algorithm>
#include <cstring>

#include "bits.h"
#include "g4_codes.h"

namespace sq2 {
namespace {

// Sentinel entries behind the last changing element of a row, so that b1 and
// b2 can always be read without a bounds check.
constexpr uint32_t kSentinels = 6;

} // namespace

// The reader works on copies of the decoder's bit buffer while a row is
// decoded; `avail` is what it may still take from the caller's input.
struct G4Decoder::Reader {
    uint64_t bits;
    uint32_t count;
    const uint8_t* p;
    uint32_t avail;
    bool reverse;

    void refill() {
        if (avail >= 8 && !reverse) {
            const uint32_t n = (63 - count) >> 3;
            if (n == 0) return;
            const uint64_t word = loadBigEndian64(p);
            bits |= (word >> (64 - 8 * n)) << (64 - count - 8 * n);
            p += n;
            avail -= n;
            count += 8 * n;
            return;
        }
        while (count <= 56 && avail > 0) {
            uint8_t byte = *p++;
            if (reverse) byte = g4::kReversed[byte];
            bits |= static_cast<uint64_t>(byte) << (56 - count);
            count += 8;
            --avail;
        }
    }
    void consume(uint32_t n) {
        bits <<= n;
        count -= n;
    }
};

int32_t G4Decoder::setUp(const Setup& setup) {
    const Squeeze2Params& p = setup.params;
    const Memory& memory = setup.memory;
    rowBufferSize_ = p.bytesPerRow;
    // A row has at most one changing element per pixel plus the one at its
    // end; the limit also stops rows of zero-length runs from growing.
    changesLimit_ = p.bitsPerRow + 2;
    changesSize_ = (static_cast<uint64_t>(changesLimit_) + kSentinels) * sizeof(uint32_t);
    rowBuffer_ = static_cast<uint8_t*>(memory.get(rowBufferSize_));
    current_ = static_cast<uint32_t*>(memory.get(changesSize_));
    reference_ = static_cast<uint32_t*>(memory.get(changesSize_));
    if (rowBuffer_ == nullptr || current_ == nullptr || reference_ == nullptr) {
        release(setup);
        return SQUEEZE2_E_NO_MEMORY;
    }
    resetReference(p.bitsPerRow);
    startRow();
    outputLeft_ = p.outputSize;
    stripBounded_ = setup.multiStrip();
    stripLeft_ = stripBounded_ ? setup.stripSize(0) : 0;
    return SQUEEZE2_OK;
}

void G4Decoder::release(const Setup& setup) {
    setup.memory.put(rowBuffer_, rowBufferSize_);
    setup.memory.put(current_, changesSize_);
    setup.memory.put(reference_, changesSize_);
    rowBuffer_ = nullptr;
    current_ = reference_ = nullptr;
}

void G4Decoder::resetReference(uint32_t width) {
    // One white run over the whole row.
    for (uint32_t i = 0; i < kSentinels; ++i)
        reference_[i] = width;
    bits_ = 0;
    bitCount_ = 0;
}

void G4Decoder::startRow() {
    phase_ = Phase::Mode;
    a0_ = 0;
    changes_ = 0;
    b1Index_ = 0;
    runsLeft_ = 0;
    runLength_ = 0;
    afterMakeup_ = false;
}

G4Decoder::RowResult G4Decoder::decodeRow(uint32_t width, bool reverse, Io& io) {
    const uint32_t avail = stripBounded_ ? std::min(io.inLeft, stripLeft_) : io.inLeft;
    Reader r{bits_, bitCount_, io.in, avail, reverse};
    Phase phase = phase_;
    uint32_t a0 = a0_;
    uint32_t changes = changes_;
    uint32_t b1i = b1Index_;
    uint32_t* const cur = current_;
    const uint32_t* const ref = reference_;
    const uint32_t limit = changesLimit_;

    RowResult result = RowResult::Done;
    for (;;) {
        if (r.count < 32) r.refill();
        if (phase == Phase::Mode && r.count >= g4::kGroupBits) {
            const g4::VerticalGroup& g = g4::kVerticalGroups[r.bits >> (64 - g4::kGroupBits)];
            if (g.count != 0) {
                // Each code as a vertical code below; the bits are taken once
                // for the group, or up to the code that ends the row or fails.
                bool stop = false;
                for (uint32_t i = 0; i < g.count; ++i) {
                    const int64_t a1 = static_cast<int64_t>(ref[b1i]) + g.offset[i];
                    if (a1 < a0 || a1 > width || changes >= limit) {
                        r.consume(g.end[i]);
                        result = RowResult::Error;
                        stop = true;
                        break;
                    }
                    cur[changes++] = static_cast<uint32_t>(a1);
                    a0 = static_cast<uint32_t>(a1);
                    if (a0 >= width) {
                        r.consume(g.end[i]);
                        stop = true;
                        break;
                    }
                    uint32_t j = b1i > 0 ? b1i - 1 : b1i + 1;
                    while (ref[j] <= a0)
                        j += 2;
                    b1i = j;
                }
                if (stop) break;
                r.consume(g.end[g.count - 1]);
                continue;
            }
        }
        if (phase == Phase::Mode) {
            const g4::ModeEntry e = g4::kModeTable[r.bits >> (64 - g4::kModeBits)];
            if (e.length > r.count) {
                result = RowResult::NeedInput;
                break;
            }
            r.consume(e.length);
            if (e.mode == g4::Mode::Vertical) {
                const int64_t a1 = static_cast<int64_t>(ref[b1i]) + e.offset;
                if (a1 < a0 || a1 > width || changes >= limit) {
                    result = RowResult::Error;
                    break;
                }
                cur[changes++] = static_cast<uint32_t>(a1);
                a0 = static_cast<uint32_t>(a1);
                if (a0 >= width) break;
                // b1 of the new colour: at most one element back.
                uint32_t j = b1i > 0 ? b1i - 1 : b1i + 1;
                while (ref[j] <= a0)
                    j += 2;
                b1i = j;
            } else if (e.mode == g4::Mode::Pass) {
                a0 = ref[b1i + 1];
                if (a0 >= width) {
                    phase = Phase::PassTail;
                    continue;
                }
                b1i += 2;
                while (ref[b1i] <= a0)
                    b1i += 2;
            } else if (e.mode == g4::Mode::Horizontal) {
                phase = Phase::Run;
                runsLeft_ = 2;
                runStart_ = a0;
                runLength_ = 0;
                afterMakeup_ = false;
            } else {
                // Extension codes (uncompressed mode) are not supported, and the
                // end-of-block code cannot come before the last row.
                result = RowResult::Error;
                break;
            }
        } else if (phase == Phase::Run) {
            const bool white = ((changes & 1) == 0);
            uint32_t end;
            if (afterMakeup_ && r.count < 11 && (r.count == 0 || (r.bits >> (64 - r.count)) == 0)) {
                // Not yet decidable whether an end-of-line pattern follows.
                result = RowResult::NeedInput;
                break;
            }
            if (afterMakeup_ && (r.bits >> 53) == 1) {
                // Ten 0 bits and a 1 after a make-up code: the run goes to the row's end.
                r.consume(11);
                end = width;
            } else {
                const g4::RunEntry e = white ? g4::kWhiteTable[r.bits >> (64 - g4::kWhiteBits)]
                                             : g4::kBlackTable[r.bits >> (64 - g4::kBlackBits)];
                if (e.kind == g4::RunKind::Invalid) {
                    result = r.count < (white ? g4::kWhiteBits : g4::kBlackBits)
                                 ? RowResult::NeedInput
                                 : RowResult::Error;
                    break;
                }
                if (e.length > r.count) {
                    result = RowResult::NeedInput;
                    break;
                }
                r.consume(e.length);
                runLength_ += e.run;
                if (static_cast<uint64_t>(runStart_) + runLength_ > width) {
                    result = RowResult::Error;
                    break;
                }
                if (e.kind == g4::RunKind::Makeup) {
                    afterMakeup_ = true;
                    continue;
                }
                end = runStart_ + runLength_;
            }
            if (changes >= limit) {
                result = RowResult::Error;
                break;
            }
            cur[changes++] = end;
            runStart_ = end;
            runLength_ = 0;
            afterMakeup_ = false;
            if (--runsLeft_ == 0) {
                a0 = end;
                phase = Phase::Mode;
                if (a0 >= width) break;
                while (ref[b1i] <= a0)
                    b1i += 2;
            }
        } else {
            // A row that a pass code ended must be closed by a V0 code.
            if (r.count == 0) {
                result = RowResult::NeedInput;
                break;
            }
            const bool one = (r.bits >> 63) != 0;
            r.consume(1);
            if (!one) result = RowResult::Error;
            break;
        }
    }

    const uint32_t taken = static_cast<uint32_t>(r.p - io.in);
    io.take(taken);
    if (stripBounded_) stripLeft_ -= taken;
    bits_ = r.bits;
    bitCount_ = r.count;
    phase_ = phase;
    a0_ = a0;
    changes_ = changes;
    b1Index_ = b1i;
    return result;
}

namespace {

// Running XOR of a word's bits from its most significant bit down: every set
// bit flips the colour of itself and of all bits after it.
inline uint64_t prefixXor(uint64_t x) {
    x ^= x >> 1;
    x ^= x >> 2;
    x ^= x >> 4;
    x ^= x >> 8;
    x ^= x >> 16;
    x ^= x >> 32;
    return x;
}

} // namespace

void G4Decoder::writeRow(uint8_t* dest, uint32_t width, uint32_t bytesPerRow) const {
    // Each changing element first marks its pixel in the cleared row; a
    // running XOR along the row, a 64-pixel word at a time with the colour
    // carried from word to word, then turns the marks into runs. Marks at
    // or behind the row's last byte change nothing inside it; the pixels
    // behind the row's end are cleared at the close.
    const uint32_t* cur = current_;
    const uint32_t pixelBytes = (width + 7) >> 3;
    const uint32_t pixelLimit = 8 * pixelBytes;
    std::memset(dest, 0, bytesPerRow);
    uint32_t n = changes_;
    while (n > 0 && cur[n - 1] >= pixelLimit)
        --n;
    for (uint32_t k = 0; k < n; ++k)
        dest[cur[k] >> 3] ^= static_cast<uint8_t>(0x80u >> (cur[k] & 7));
    uint64_t carry = 0;
    uint32_t i = 0;
    for (; i + 8 <= pixelBytes; i += 8) {
        const uint64_t x = prefixXor(loadBigEndian64(dest + i)) ^ carry;
        storeBigEndian64(dest + i, x);
        carry = 0 - (x & 1);
    }
    for (; i < pixelBytes; ++i) {
        uint32_t x = dest[i];
        x ^= x >> 1;
        x ^= x >> 2;
        x ^= x >> 4;
        x ^= static_cast<uint32_t>(carry) & 0xFF;
        dest[i] = static_cast<uint8_t>(x);
        carry = 0 - static_cast<uint64_t>(x & 1);
    }
    if (pixelLimit > width)
        dest[pixelBytes - 1] &= static_cast<uint8_t>(0xFFu << (pixelLimit - width));
}

void G4Decoder::endRow(const Setup& setup) {
    const Squeeze2Params& p = setup.params;
    // The finished row becomes the reference of the next one.
    for (uint32_t i = 0; i < kSentinels; ++i)
        current_[changes_ + i] = p.bitsPerRow;
    std::swap(current_, reference_);
    startRow();
    ++stripRows_;
    if (stripBounded_ && stripRows_ == p.rowsPerStrip) {
        // Pass over the rest of the strip and start the next one afresh.
        skipLeft_ = stripLeft_;
        ++strip_;
        stripLeft_ = strip_ < p.stripCount ? setup.stripSize(strip_) : 0;
        stripRows_ = 0;
        resetReference(p.bitsPerRow);
    }
}

int32_t G4Decoder::step(const Setup& setup, bool first, Io& io) {
    if (first) {
        const int32_t rc = setUp(setup);
        if (rc != SQUEEZE2_OK) return rc;
    }
    const Squeeze2Params& p = setup.params;
    const uint32_t bytesPerRow = p.bytesPerRow;
    const bool reverse = (p.fillOrder == 2);
    for (;;) {
        if (finished_) {
            // The image is complete: whatever input is left counts as consumed.
            io.take(io.inLeft);
            return SQUEEZE2_OK;
        }
        if (skipLeft_ > 0) {
            const uint32_t n = std::min(skipLeft_, io.inLeft);
            io.take(n);
            skipLeft_ -= n;
            if (skipLeft_ > 0) return SQUEEZE2_OK;
        }
        if (pendingPos_ < pendingEnd_) {
            const uint32_t n = std::min(pendingEnd_ - pendingPos_, io.roomLeft());
            std::memcpy(io.out + io.outDone, rowBuffer_ + pendingPos_, n);
            io.outDone += n;
            pendingPos_ += n;
            outputLeft_ -= n;
            if (pendingPos_ < pendingEnd_) return SQUEEZE2_OK;
        }
        if (outputLeft_ == 0) {
            finished_ = true;
            continue;
        }
        if (io.roomLeft() == 0) return SQUEEZE2_OK;

        const RowResult result = decodeRow(p.bitsPerRow, reverse, io);
        if (result == RowResult::Error) return SQUEEZE2_E_G4_DATA;
        if (result == RowResult::NeedInput) {
            // Within a strip of known size, running out of its bytes means the
            // strip's data ended before its last row.
            if (stripBounded_ && stripLeft_ == 0) return SQUEEZE2_E_G4_DATA;
            return SQUEEZE2_OK;
        }
        if (io.roomLeft() >= bytesPerRow) {
            writeRow(io.out + io.outDone, p.bitsPerRow, bytesPerRow);
            io.outDone += bytesPerRow;
            outputLeft_ -= bytesPerRow;
        } else {
            writeRow(rowBuffer_, p.bitsPerRow, bytesPerRow);
            pendingPos_ = 0;
            pendingEnd_ = bytesPerRow;
        }
        endRow(setup);
    }
}

} // namespace sq2
