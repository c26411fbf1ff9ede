/*
 * Two state machines over PackBits packets, each able to stop at any byte and resume on the next
 * call. The decoder keeps the unfinished packet as counts still to copy or repeat, and finishes it
 * before reading another header. The encoder has two routes to the same packets: packWhole writes
 * them directly into the output, while feed gathers single bytes in packet_, close puts the header
 * on and deliver sends it. Both routes share rowLeft_ and taken_, and step chooses between them at
 * each packet boundary.
 */
#include "packbits.h"

#include <algorithm>
#include <cstring>

namespace sq2 {

int32_t PackBitsDecoder::step(const Setup&, bool, Io& io) {
    const uint8_t* in = io.in;
    const uint8_t* const inEnd = io.in + io.inLeft;
    uint8_t* out = io.out + io.outDone;
    uint8_t* const outEnd = io.out + io.outRoom;
    for (;;) {
        // Must come before any header is read: data of a packet begun earlier would otherwise be
        // taken for a header.
        if (literalLeft_ > 0) {
            const uint32_t n = static_cast<uint32_t>(
                std::min<size_t>({literalLeft_, size_t(inEnd - in), size_t(outEnd - out)}));
            std::memcpy(out, in, n);
            out += n;
            in += n;
            literalLeft_ -= n;
            if (literalLeft_ > 0) break;
        }
        if (repeatLeft_ > 0) {
            // The header may have been the last input byte of a call, so the byte to repeat is
            // fetched separately and remembered while the run waits for room.
            if (!repeatKnown_) {
                if (in == inEnd) break;
                repeatByte_ = *in++;
                repeatKnown_ = true;
            }
            const uint32_t n =
                static_cast<uint32_t>(std::min<size_t>(repeatLeft_, size_t(outEnd - out)));
            std::memset(out, repeatByte_, n);
            out += n;
            repeatLeft_ -= n;
            if (repeatLeft_ > 0) break;
            repeatKnown_ = false;
        }
        if (in == inEnd || out == outEnd) break;
        // Whole packets straight through while both sides have room for the
        // largest one and the 16-byte pieces it is copied in.
        while (inEnd - in >= 129 + 16 && outEnd - out >= 128 + 16) {
            const int8_t header = static_cast<int8_t>(*in);
            if (header >= 0) {
                const uint32_t n = static_cast<uint32_t>(header) + 1;
                for (uint32_t i = 0; i < n; i += 16)
                    std::memcpy(out + i, in + 1 + i, 16);
                in += n + 1;
                out += n;
            } else if (header != -128) {
                // The negative header wraps in unsigned arithmetic to the count: -3 gives 4
                // repeats, -127 gives 128. -128 is excluded because it is a no-op that carries no
                // data.
                const uint32_t n = 1u - header;
                uint8_t fill[16];
                std::memset(fill, in[1], 16);
                for (uint32_t i = 0; i < n; i += 16)
                    std::memcpy(out + i, fill, 16);
                in += 2;
                out += n;
            } else {
                in += 1;
            }
        }
        if (in == inEnd || out == outEnd) break;
        const int8_t header = static_cast<int8_t>(*in++);
        // Only the counts are set here; the top of the loop does the copying, or leaves it for a
        // later call.
        if (header >= 0) {
            literalLeft_ = static_cast<uint32_t>(header) + 1;
        } else if (header != -128) {
            repeatLeft_ = 1u - header;
        }
    }
    io.take(static_cast<uint32_t>(in - io.in));
    io.outDone = static_cast<uint32_t>(out - io.out);
    return SQUEEZE2_OK;
}

// Closes the packet being built: the header goes in front of its data.
void PackBitsEncoder::close() {
    if (phase_ == Phase::Repeat) {
        // Five equal bytes give 1 - 5 = -4, stored as 0xFC. A lone byte, still in phase Second
        // when its row ends, takes the other branch and becomes a literal with header 0.
        packet_[0] = static_cast<uint8_t>(1 - static_cast<int>(length_));
        length_ = 1; // the repeated byte is already at packet_[1]
    } else {
        packet_[0] = static_cast<uint8_t>(length_ - 1);
    }
    sent_ = 0;
    phase_ = Phase::Flush;
}

// Expects a byte that step has already found to fit the open packet, and no packet waiting in
// Flush. Closing at 128 data bytes keeps the index within packet_, whose slot 0 is reserved for
// the header.
void PackBitsEncoder::feed(uint8_t byte, uint32_t bytesPerRow) {
    const bool rowEnds = (--rowLeft_ == 0);
    switch (phase_) {
    case Phase::Start:
        packet_[1] = byte;
        length_ = 1;
        phase_ = Phase::Second;
        break;
    case Phase::Second:
        packet_[2] = byte;
        length_ = 2;
        phase_ = byte == packet_[1] ? Phase::Repeat : Phase::Literal;
        break;
    case Phase::Repeat:
        ++length_;
        break;
    case Phase::Literal:
        packet_[++length_] = byte;
        break;
    case Phase::Flush:
        break;
    }
    if (rowEnds) {
        // No packet spans two rows.
        rowLeft_ = bytesPerRow;
        close();
    } else if (length_ == 128) {
        close();
    }
}

bool PackBitsEncoder::deliver(Io& io) {
    // For a repeat, close has set length_ to 1, so the total is two bytes however long the run
    // was.
    const uint32_t total = length_ + 1;
    const uint32_t n = std::min(total - sent_, io.roomLeft());
    std::memcpy(io.out + io.outDone, packet_ + sent_, n);
    io.outDone += n;
    sent_ += n;
    if (sent_ < total) return false;
    phase_ = Phase::Start;
    length_ = 0;
    return true;
}

// Builds packets straight from the input while each one lies wholly in it
// and the room holds it; the same packets that feeding byte by byte builds.
bool PackBitsEncoder::packWhole(Io& io, uint32_t bytesPerRow, uint32_t inputSize) {
    bool progress = false;
    // 129 bytes hold the largest packet, a header and 128 literals, so no room check is needed
    // further down.
    while (io.roomLeft() >= 129) {
        const uint32_t avail = std::min({io.inLeft, inputSize - taken_, rowLeft_});
        // Telling a repeat from a literal takes two bytes; the last byte of a row or of the input
        // at hand is left to feed.
        if (avail < 2) break;
        const uint8_t* p = io.in;
        const uint32_t limit = std::min(avail, 128u);
        uint32_t n = 2;
        uint8_t* out = io.out + io.outDone;
        if (p[1] == p[0]) {
            while (n < limit && p[n] == p[0])
                ++n;
            if (n < 128 && n == avail && avail < rowLeft_) break; // its end is not here yet
            out[0] = static_cast<uint8_t>(1 - static_cast<int>(n));
            out[1] = p[0];
            io.outDone += 2;
        } else {
            // The first byte of an equal pair stays in the literal: 1 2 2 2 becomes the literal 1
            // 2 and then a repeat of two 2s. The test against packet_[length_] in step splits at
            // the same place.
            while (n < limit && p[n] != p[n - 1])
                ++n;
            if (n < 128 && n == avail && avail < rowLeft_) break;
            out[0] = static_cast<uint8_t>(n - 1);
            std::memcpy(out + 1, p, n);
            io.outDone += n + 1;
        }
        io.take(n);
        taken_ += n;
        rowLeft_ -= n;
        if (rowLeft_ == 0) rowLeft_ = bytesPerRow;
        progress = true;
    }
    return progress;
}

int32_t PackBitsEncoder::step(const Setup& setup, bool first, Io& io) {
    const uint32_t bytesPerRow = setup.params.bytesPerRow;
    if (first) rowLeft_ = bytesPerRow;
    const uint32_t inputSize = setup.params.inputSize;
    for (;;) {
        // Comes before the end-of-input test so that the last packet still gets out. That packet
        // needs no closing of its own: squeeze2_init accepts only whole rows, so the final byte
        // also ends a row.
        if (phase_ == Phase::Flush && !deliver(io)) return SQUEEZE2_OK;
        if (taken_ == inputSize || io.inLeft == 0) return SQUEEZE2_OK;
        // Only at a packet start, since bytes already gathered in packet_ belong to the same
        // packet as those that follow. Without progress the byte goes through feed.
        if (phase_ == Phase::Start && packWhole(io, bytesPerRow, inputSize)) continue;
        const uint8_t byte = *io.in;
        // A byte that cannot join the packet being built closes it and
        // opens the next one.
        if ((phase_ == Phase::Repeat && byte != packet_[1]) ||
            (phase_ == Phase::Literal && byte == packet_[length_])) {
            // The byte is not taken yet; after the flush the loop meets it again as the start of a
            // new packet.
            close();
            continue;
        }
        io.take(1);
        ++taken_;
        feed(byte, bytesPerRow);
    }
}

} // namespace sq2
