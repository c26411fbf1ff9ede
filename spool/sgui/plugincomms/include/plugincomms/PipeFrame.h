#pragma once
// One pipe frame: a 32-bit little-endian length L, then L bytes that hold
// the message text and its terminating zero (L = text length + 1).
//
// A sender builds frames of at most 2305 bytes (a text of at most 2300
// characters). A receiver accepts a length of 1 to MESSAGE_SIZE whose bytes
// hold a zero; any other frame is passed over whole and dropped with a log
// line, and the frame after it is read as usual. The reader never buffers
// more than MESSAGE_SIZE bytes, whatever a length field claims.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

namespace plugincomms {

constexpr uint32_t MESSAGE_SIZE = 2304;
constexpr uint32_t kPipeMaxText = 2300;
constexpr uint32_t kPipeFrameBufferSize = kPipeMaxText + 1 + 4;

// A built frame: `size` bytes of `bytes`.
struct PipeFrame {
    std::array<uint8_t, kPipeFrameBufferSize> bytes{};
    uint32_t size = 0;
};

// Builds the frame of `text` (up to its first zero); false, with the frame
// left empty, for a text of more than 2300 characters.
[[nodiscard]] bool PipeBuildFrame(std::string_view text, PipeFrame& frame);

// Takes the bytes of a pipe as they arrive and hands every whole, good frame
// to the sink as its text (without the length field, up to its zero).
class PipeFrameReader {
public:
    using Sink = std::function<void(const char* text, uint32_t length)>;

    void Feed(const uint8_t* data, std::size_t size, const Sink& sink);
    // Frames dropped so far.
    uint64_t Dropped() const { return dropped_; }
    // True while part of a frame has arrived and the rest has not.
    bool Partial() const { return header_have_ != 0 || body_need_ != 0 || skip_ != 0; }

private:
    void Drop(const char* why, uint32_t length);

    std::array<uint8_t, 4> header_{};
    uint32_t header_have_ = 0;
    std::array<char, MESSAGE_SIZE> body_{};
    uint32_t body_have_ = 0;
    uint32_t body_need_ = 0;
    // Bytes of a refused frame still to pass over.
    uint64_t skip_ = 0;
    uint64_t dropped_ = 0;
};

} // namespace plugincomms
