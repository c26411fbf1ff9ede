#pragma once
// The stand-in engine's side of the console pipe: a frame is a 32-bit
// little-endian count of the bytes that follow, which are the message text
// and a closing zero. Frames of more than 2304 bytes, of none, or without
// the zero are passed over.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/pipe.h"

namespace spoolengine {

class Wire {
public:
    explicit Wire(std::unique_ptr<plat::NamedPipe> pipe) : pipe_(std::move(pipe)) {}

    bool open() const { return pipe_ != nullptr; }
    void close() { pipe_.reset(); }
    // Sends one text as a frame; false when it could not be written.
    bool send(const std::string& text);
    // Writes bytes as they are.
    bool send_raw(const std::vector<uint8_t>& bytes);
    // Waits up to `ms` for data, then collects every whole frame that has
    // arrived into `texts`. False once the console's end has closed.
    bool receive(uint32_t ms, std::vector<std::string>& texts);
    uint64_t refused() const { return refused_; }

    // Splits bytes into texts (exposed for tests of the wire itself).
    void take(const char* data, std::size_t size, std::vector<std::string>& texts);

private:
    std::unique_ptr<plat::NamedPipe> pipe_;
    std::string pending_;
    uint64_t to_skip_ = 0;
    uint64_t refused_ = 0;
};

} // namespace spoolengine
