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
    // The row buffer has one byte more than a row; the two changing-element
    // lists have one entry per pixel padded to a multiple of 32.
    rowBufferSize_ = uint64_t{p.bytesPerRow} + 1;
    // A row has at most one changing element per pixel plus the one at its
    // end; the limit also stops rows of zero-length runs from growing.
    changesLimit_ = p.bitsPerRow + 2;
    // The lists also carry the sentinels behind a row's last element, which
    // the padding to 32 does not always leave room for (a width of 32 holds
    // 32 entries but needs 40): they are then made that much larger.
    const uint64_t padded = (uint64_t{p.bitsPerRow} + 31) / 32 * 32;
    const uint64_t entries = std::max(padded, uint64_t{changesLimit_} + kSentinels);
    changesSize_ = entries * sizeof(uint32_t);
    // Obtained one at a time: the first that fails releases those before it.
    rowBuffer_ = static_cast<uint8_t*>(memory.get(rowBufferSize_));
    if (rowBuffer_ != nullptr) current_ = static_cast<uint32_t*>(memory.get(changesSize_));
    if (current_ != nullptr) reference_ = static_cast<uint32_t*>(memory.get(changesSize_));
    if (reference_ == nullptr) {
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

// Where the row being decoded stands. decodeRow keeps it in locals and the
// steps below, all inlined into it, work on them in registers.
struct G4Decoder::RowPosition {
    Phase phase;
    uint32_t a0;
    uint32_t changes; // changing elements found; the parity is a0's colour
    uint32_t b1i;     // index of b1 in the reference row
    uint32_t* cur;    // the row's changing elements
    const uint32_t* ref;
    uint32_t limit; // changing elements the row may hold
    uint32_t width;
};

// A vertical code: a1 = b1 + offset becomes a changing element and a0, and
// b1 moves to the first element right of a0 of the opposite colour.
[[gnu::always_inline]] inline G4Decoder::Step G4Decoder::vertical(RowPosition& row,
                                                                  int32_t offset) {
    const int64_t a1 = static_cast<int64_t>(row.ref[row.b1i]) + offset;
    // Mend: an a1 left of a0 would store a negative run, and a row with more
    // changing elements than its run list holds would write past that list;
    // both are bad data and end decoding with the translation error instead
    // of writing outside the row.
    if (a1 < row.a0 || a1 > row.width || row.changes >= row.limit) return Step::Error;
    row.cur[row.changes++] = static_cast<uint32_t>(a1);
    row.a0 = static_cast<uint32_t>(a1);
    if (row.a0 >= row.width) return Step::RowDone;
    // b1 of the new colour: at most one element back.
    uint32_t j = row.b1i > 0 ? row.b1i - 1 : row.b1i + 1;
    while (row.ref[j] <= row.a0)
        j += 2;
    row.b1i = j;
    return Step::Next;
}

// Up to four vertical codes of one lookup; Other when the next bits do not
// start with a vertical code.
[[gnu::always_inline]] inline G4Decoder::Step G4Decoder::verticalGroup(Reader& r,
                                                                       RowPosition& row) {
    const g4::VerticalGroup& g = g4::kVerticalGroups[r.bits >> (64 - g4::kGroupBits)];
    if (g.count == 0) return Step::Other;
    // The bits are taken once for the group, or up to the code that ends the
    // row or fails.
    for (uint32_t i = 0; i < g.count; ++i) {
        const Step step = vertical(row, g.offset[i]);
        if (step != Step::Next) {
            r.consume(g.end[i]);
            return step;
        }
    }
    r.consume(g.end[g.count - 1]);
    return Step::Next;
}

// One mode code read on its own.
[[gnu::always_inline]] inline G4Decoder::Step G4Decoder::modeCode(Reader& r, RowPosition& row) {
    const g4::ModeEntry e = g4::kModeTable[r.bits >> (64 - g4::kModeBits)];
    if (e.length > r.count) return Step::NeedInput;
    r.consume(e.length);
    if (e.mode == g4::Mode::Vertical) return vertical(row, e.offset);
    if (e.mode == g4::Mode::Pass) {
        row.a0 = row.ref[row.b1i + 1];
        if (row.a0 >= row.width) {
            row.phase = Phase::PassTail;
            return Step::Next;
        }
        row.b1i += 2;
        while (row.ref[row.b1i] <= row.a0)
            row.b1i += 2;
        return Step::Next;
    }
    if (e.mode == g4::Mode::Horizontal) {
        row.phase = Phase::Run;
        runsLeft_ = 2;
        runStart_ = row.a0;
        runLength_ = 0;
        afterMakeup_ = false;
        return Step::Next;
    }
    // The end-of-block ends the data, also before the last row: the caller
    // sees the rows before it and no more, and tells a short image by the
    // rows still owed. Extension codes (uncompressed mode) are not supported.
    if (e.mode == g4::Mode::EndOfBlock) return Step::EndOfData;
    return Step::Error;
}

// One run code of horizontal mode: a terminating or make-up code, or the
// end-of-line pattern that extends a run to the row's end.
[[gnu::always_inline]] inline G4Decoder::Step G4Decoder::runCode(Reader& r, RowPosition& row) {
    const bool white = ((row.changes & 1) == 0);
    uint32_t end;
    if (afterMakeup_ && r.count < 11 && (r.count == 0 || (r.bits >> (64 - r.count)) == 0)) {
        // Not yet decidable whether an end-of-line pattern follows.
        return Step::NeedInput;
    }
    if (afterMakeup_ && (r.bits >> 53) == 1) {
        // Ten 0 bits and a 1 after a make-up code: the run goes to the row's end.
        r.consume(11);
        end = row.width;
    } else {
        const g4::RunEntry e = white ? g4::kWhiteTable[r.bits >> (64 - g4::kWhiteBits)]
                                     : g4::kBlackTable[r.bits >> (64 - g4::kBlackBits)];
        if (e.kind == g4::RunKind::Invalid)
            return r.count < (white ? g4::kWhiteBits : g4::kBlackBits) ? Step::NeedInput
                                                                       : Step::Error;
        if (e.length > r.count) return Step::NeedInput;
        r.consume(e.length);
        runLength_ += e.run;
        if (static_cast<uint64_t>(runStart_) + runLength_ > row.width) return Step::Error;
        if (e.kind == g4::RunKind::Makeup) {
            afterMakeup_ = true;
            return Step::Next;
        }
        end = runStart_ + runLength_;
    }
    // Mend: a row with more changing elements than its run list holds is bad
    // data; it ends decoding rather than writing past the list.
    if (row.changes >= row.limit) return Step::Error;
    row.cur[row.changes++] = end;
    runStart_ = end;
    runLength_ = 0;
    afterMakeup_ = false;
    if (--runsLeft_ == 0) {
        row.a0 = end;
        row.phase = Phase::Mode;
        if (row.a0 >= row.width) return Step::RowDone;
        while (row.ref[row.b1i] <= row.a0)
            row.b1i += 2;
    }
    return Step::Next;
}

// A row that a pass code ended must be closed by a V0 code.
[[gnu::always_inline]] inline G4Decoder::Step G4Decoder::passTail(Reader& r) {
    if (r.count == 0) return Step::NeedInput;
    const bool one = (r.bits >> 63) != 0;
    r.consume(1);
    return one ? Step::RowDone : Step::Error;
}

G4Decoder::RowResult G4Decoder::decodeRow(uint32_t width, bool reverse, Io& io) {
    // Mend: within a strip of known size the codes of a row are read only
    // from that strip's bytes. Reading on would take the next strip's bytes
    // as this row's codes, and the strip's unread count would wrap below 0.
    const uint32_t avail = stripBounded_ ? std::min(io.inLeft, stripLeft_) : io.inLeft;
    Reader r{bits_, bitCount_, io.in, avail, reverse};
    RowPosition row{phase_, a0_, changes_, b1Index_, current_, reference_, changesLimit_, width};

    Step step = Step::Next;
    while (step == Step::Next) {
        if (r.count < 32) r.refill();
        if (row.phase == Phase::Mode) {
            step = r.count >= g4::kGroupBits ? verticalGroup(r, row) : Step::Other;
            if (step == Step::Other) step = modeCode(r, row);
        } else if (row.phase == Phase::Run) {
            step = runCode(r, row);
        } else {
            step = passTail(r);
        }
    }

    const uint32_t taken = static_cast<uint32_t>(r.p - io.in);
    io.take(taken);
    if (stripBounded_) stripLeft_ -= taken;
    bits_ = r.bits;
    bitCount_ = r.count;
    phase_ = row.phase;
    a0_ = row.a0;
    changes_ = row.changes;
    b1Index_ = row.b1i;
    return step == Step::RowDone     ? RowResult::Done
           : step == Step::Error     ? RowResult::Error
           : step == Step::EndOfData ? RowResult::EndOfData
                                     : RowResult::NeedInput;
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

void G4Decoder::writeRow(uint8_t* dest, uint32_t width) const {
    // Each changing element first marks its pixel in the cleared row; a
    // running XOR along the row, a 64-pixel word at a time with the colour
    // carried from word to word, then turns the marks into runs. Marks at
    // or behind the row's last byte change nothing inside it; the pixels
    // behind the row's end are cleared at the close. Only the pixel bytes
    // are cleared: the row's pad bytes are the caller's.
    const uint32_t* cur = current_;
    const uint32_t pixelBytes = (width + 7) >> 3;
    const uint32_t pixelLimit = 8 * pixelBytes;
    std::memset(dest, 0, pixelBytes);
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
        // Mend: after the last strip there is no next size to take; reading
        // one would go past the end of the copied strip-size array.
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
        // Every row delivered, or the end-of-block seen: nothing is taken
        // and nothing written.
        if (finished_) return SQUEEZE2_OK;
        if (skipLeft_ > 0) {
            const uint32_t n = std::min(skipLeft_, io.inLeft);
            io.take(n);
            skipLeft_ -= n;
            if (skipLeft_ > 0) return SQUEEZE2_OK;
        }
        if (pendingPos_ < pendingEnd_) {
            const uint32_t n = std::min(pendingEnd_ - pendingPos_, io.roomLeft());
            // Only the row's pixel bytes are copied: its pad bytes in the
            // caller's buffer are passed over as they are.
            const uint32_t pixelBytes = (p.bitsPerRow + 7) >> 3;
            if (pendingPos_ < pixelBytes)
                std::memcpy(io.out + io.outDone, rowBuffer_ + pendingPos_,
                            std::min(n, pixelBytes - pendingPos_));
            io.outDone += n;
            pendingPos_ += n;
            outputLeft_ -= n;
            if (pendingPos_ < pendingEnd_) return SQUEEZE2_OK;
            if (outputLeft_ == 0) {
                // The handed-out row completes the image: whatever input is
                // left counts as consumed.
                finished_ = true;
                io.take(io.inLeft);
                return SQUEEZE2_OK;
            }
        }
        if (outputLeft_ == 0) {
            finished_ = true;
            continue;
        }
        if (io.roomLeft() == 0) return SQUEEZE2_OK;

        const RowResult result = decodeRow(p.bitsPerRow, reverse, io);
        if (result == RowResult::Error) return SQUEEZE2_E_G4_DATA;
        if (result == RowResult::EndOfData) {
            // The unfinished row is dropped; this and every later call
            // write nothing.
            finished_ = true;
            continue;
        }
        if (result == RowResult::NeedInput) {
            // Mend: the strip's bytes are used up before its last row ended:
            // the strip is short, an error (9005). Its row would otherwise be
            // continued with the next strip's bytes read as its codes, and
            // the strip's unread count would wrap; as reads stop at the
            // strip's end, waiting instead would take no byte again.
            if (stripBounded_ && stripLeft_ == 0) return SQUEEZE2_E_G4_DATA;
            return SQUEEZE2_OK;
        }
        if (io.roomLeft() >= bytesPerRow) {
            writeRow(io.out + io.outDone, p.bitsPerRow);
            io.outDone += bytesPerRow;
            outputLeft_ -= bytesPerRow;
        } else {
            writeRow(rowBuffer_, p.bitsPerRow);
            pendingPos_ = 0;
            pendingEnd_ = bytesPerRow;
        }
        endRow(setup);
    }
}

} // namespace sq2
