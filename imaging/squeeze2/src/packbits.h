#pragma once
// PackBits (compression 32773) in both directions.
//
// The decoder reads the input as one stream of packets; a literal or repeat
// that does not fit the room, or whose bytes have not all arrived, goes on in
// the next call. The encoder builds packets that never span two rows and
// hands each out as room allows.
#include "codec.h"

namespace sq2 {

class PackBitsDecoder final : public Coder {
public:
    int32_t step(const Setup& setup, bool first, Io& io) override;
    void release(const Setup&) override {}

private:
    uint32_t literalLeft_ = 0; // literal bytes still to copy
    uint32_t repeatLeft_ = 0;  // repeats still to write
    bool repeatKnown_ = false; // the repeated byte has been read
    uint8_t repeatByte_ = 0;
};

class PackBitsEncoder final : public Coder {
public:
    int32_t step(const Setup& setup, bool first, Io& io) override;
    void release(const Setup&) override {}

private:
    enum class Phase : uint8_t { Start, Second, Repeat, Literal, Flush };

    void feed(uint8_t byte, uint32_t bytesPerRow);
    void close();
    bool deliver(Io& io);
    bool packWhole(Io& io, uint32_t bytesPerRow, uint32_t inputSize);

    uint8_t packet_[129]; // header and data
    uint32_t length_ = 0; // data bytes in the packet
    uint32_t sent_ = 0;   // bytes of the closed packet already written
    Phase phase_ = Phase::Start;
    uint32_t rowLeft_ = 0;
    uint32_t taken_ = 0;
};

} // namespace sq2
