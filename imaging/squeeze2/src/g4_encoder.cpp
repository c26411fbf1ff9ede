/*
 * Codes rows as Group 4 data in a loop that stops when input or output room runs out and resumes
 * on the next call. step hands out all pending bytes before coding more, so codeRow and finish
 * start with an empty buffer. Leftover bits carry over from row to row, so rows are not
 * byte-aligned. The context made on the first call holds this state until release.
 */
#include "g4_encoder.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "bits.h"
#include "g4_codes.h"
#include "row_bits.h"

namespace sq2 {
namespace {

// Entries equal to the width, placed after a row's last change. They let codeRow look ahead
// without bounds checks and end its searches, which run only while a0 is below the width.
constexpr uint32_t kSentinels = 6;

} // namespace

struct G4Encoder::Context {
    uint32_t width = 0;
    uint32_t rows = 0;
    uint32_t bytesPerRow = 0;
    std::unique_ptr<uint8_t[]> row; // a row gathered from pieces of input
    uint32_t rowFill = 0;
    std::unique_ptr<uint32_t[]> current;
    std::unique_ptr<uint32_t[]> reference;
    std::unique_ptr<uint8_t[]> pending; // coded bytes not yet handed out
    uint32_t pendingEnd = 0;
    uint32_t pendingPos = 0;
    uint64_t bits = 0; // coded bits not yet whole bytes, from the top
    uint32_t bitCount = 0;
    uint32_t rowsDone = 0;
    bool done = false;

    // Needs bitCount below 32 and leaves it so: with 30 bits waiting, a 7-bit code is shifted by
    // 27, four bytes are stored and 5 bits remain.
    void put(g4::CodeWord word) {
        bits |= static_cast<uint64_t>(word.bits) << (64 - bitCount - word.length);
        bitCount += word.length;
        if (bitCount >= 32) {
            storeBigEndian32(pending.get() + pendingEnd, static_cast<uint32_t>(bits >> 32));
            pendingEnd += 4;
            bits <<= 32;
            bitCount -= 32;
        }
    }

    void putRun(const g4::RunCodes& codes, uint32_t run) {
        while (run >= 2560) {
            put(codes.makeup[40]);
            run -= 2560;
        }
        if (run >= 64) {
            put(codes.makeup[run / 64]);
            run %= 64;
        }
        // Needed even for 0, as it closes the run: 5200 goes out as 2560, 2560, 64 and 16.
        put(codes.terminating[run]);
    }

    void codeRow(const uint8_t* source);
    void finish();
};

void G4Encoder::Context::codeRow(const uint8_t* source) {
    uint32_t* cur = current.get();
    const uint32_t* ref = reference.get();
    const uint32_t n = findChanges(source, width, cur);
    for (uint32_t i = 0; i < kSentinels; ++i)
        cur[n + i] = width;

    uint32_t a0 = 0;
    uint32_t ai = 0; // index of a1; its parity is a0's colour
    uint32_t bi = 0; // index of b1
    for (;;) {
        const uint32_t a1 = cur[ai];
        const uint32_t b1 = ref[bi];
        const uint32_t b2 = ref[bi + 1];
        if (b2 < a1) {
            put(g4::kPass);
            a0 = b2;
            bi += 2;
            // Steps of two keep bi at the parity of ai, so b1 stays a change of the same direction
            // as a1.
            while (ref[bi] <= a0)
                bi += 2;
            continue;
        }
        const int32_t d = static_cast<int32_t>(a1) - static_cast<int32_t>(b1);
        if (d >= -3 && d <= 3) {
            put(g4::kVertical[d + 3]);
            a0 = a1;
            ++ai;
            // Must come before the search below, which the sentinels could not stop once a0 equals
            // the width.
            if (a0 >= width) break;
            // The colour flips, so bi changes parity. It looks one entry back because a1 may lie
            // left of b1: with reference changes 5, 9, 10, b1 at 10 and a1 at 7, the next b1 is 9.
            uint32_t j = bi > 0 ? bi - 1 : bi + 1;
            while (ref[j] <= a0)
                j += 2;
            bi = j;
            continue;
        }
        const uint32_t a2 = cur[ai + 1];
        const bool white = (ai & 1) == 0;
        put(g4::kHorizontal);
        putRun(white ? g4::kWhiteCodes : g4::kBlackCodes, a1 - a0);
        // With a1 already at the width, a2 is a sentinel and this run is 0.
        putRun(white ? g4::kBlackCodes : g4::kWhiteCodes, a2 - a1);
        a0 = a2;
        ai += 2;
        if (a0 >= width) break;
        while (ref[bi] <= a0)
            bi += 2;
    }
    std::swap(current, reference);
    ++rowsDone;
}

void G4Encoder::Context::finish() {
    put(g4::kEndOfLine);
    put(g4::kEndOfLine);
    while (bitCount > 0) {
        pending[pendingEnd++] = static_cast<uint8_t>(bits >> 56);
        bits <<= 8;
        bitCount = bitCount > 8 ? bitCount - 8 : 0;
    }
    done = true;
}

int32_t G4Encoder::step(const Setup& setup, bool first, Io& io) {
    const Squeeze2Params& p = setup.params;
    if (first) {
        context_ = new (std::nothrow) Context;
        if (context_ == nullptr) return SQUEEZE2_E_UNKNOWN;
        Context& c = *context_;
        c.width = p.bitsPerRow;
        c.rows = p.inputSize / p.bytesPerRow;
        c.bytesPerRow = p.bytesPerRow;
        // A row codes to less than 30 bits per pixel in the worst case.
        const size_t pendingSize = (static_cast<size_t>(c.width) + 8) * 4 + 16;
        const size_t changesSize = static_cast<size_t>(c.width) + 1 + kSentinels;
        c.row.reset(new (std::nothrow) uint8_t[c.bytesPerRow]);
        c.current.reset(new (std::nothrow) uint32_t[changesSize]);
        c.reference.reset(new (std::nothrow) uint32_t[changesSize]);
        c.pending.reset(new (std::nothrow) uint8_t[pendingSize]);
        if (!c.row || !c.current || !c.reference || !c.pending) return SQUEEZE2_E_UNKNOWN;
        // The first row is coded against an all-white row, which has no changes, so b1 and b2 both
        // start at the width.
        for (uint32_t i = 0; i < kSentinels; ++i)
            c.reference[i] = c.width;
    }
    Context& c = *context_;
    for (;;) {
        if (c.pendingPos < c.pendingEnd) {
            const uint32_t n = std::min(c.pendingEnd - c.pendingPos, io.roomLeft());
            std::memcpy(io.out + io.outDone, c.pending.get() + c.pendingPos, n);
            io.outDone += n;
            c.pendingPos += n;
            if (c.pendingPos < c.pendingEnd) return SQUEEZE2_OK;
        }
        c.pendingPos = c.pendingEnd = 0;
        if (c.done) return SQUEEZE2_OK;
        if (c.rowsDone == c.rows) {
            c.finish();
            continue;
        }
        // Once part of a row is gathered, the rest must join it: with 216-byte rows, inputs of 100
        // and then 300 bytes complete one row with 116, and the other 184 begin the next.
        if (c.rowFill > 0 || io.inLeft < c.bytesPerRow) {
            const uint32_t n = std::min(c.bytesPerRow - c.rowFill, io.inLeft);
            std::memcpy(c.row.get() + c.rowFill, io.in, n);
            io.take(n);
            c.rowFill += n;
            if (c.rowFill < c.bytesPerRow) return SQUEEZE2_OK;
            c.rowFill = 0;
            c.codeRow(c.row.get());
        } else {
            c.codeRow(io.in);
            io.take(c.bytesPerRow);
        }
    }
}

void G4Encoder::release(const Setup&) {
    delete context_;
    context_ = nullptr;
}

} // namespace sq2
