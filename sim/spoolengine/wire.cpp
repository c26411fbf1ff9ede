/*
 * Carries texts over a pipe as length-prefixed frames. Sending builds one frame and writes it
 * whole; receive drains the pipe and hands each chunk to take, which may get frames cut at any
 * point. What is unfinished stays in pending_ or to_skip_ until the next call, so chunks must be
 * passed in order.
 */
#include "wire.h"

#include <cstring>

#include "platform/error.h"

namespace spoolengine {

namespace {
constexpr uint32_t kLargestFrame = 2304;
constexpr uint32_t kWriteWaitMs = 10000;
} // namespace

bool Wire::send(const std::string& text) {
    std::vector<uint8_t> bytes(4 + text.size() + 1, 0);
    // The count covers the closing zero but not itself: "abc" gives 4, in a frame of 8 bytes. The
    // zero comes from the vector's initial fill.
    const uint32_t count = uint32_t(text.size() + 1);
    bytes[0] = uint8_t(count & 0xFF);
    bytes[1] = uint8_t((count >> 8) & 0xFF);
    bytes[2] = uint8_t((count >> 16) & 0xFF);
    bytes[3] = uint8_t(count >> 24);
    std::memcpy(bytes.data() + 4, text.data(), text.size());
    return send_raw(bytes);
}

bool Wire::send_raw(const std::vector<uint8_t>& bytes) {
    if (!pipe_) return false;
    uint32_t written = 0;
    return pipe_->write(bytes.data(), uint32_t(bytes.size()), written, kWriteWaitMs);
}

void Wire::take(const char* data, std::size_t size, std::vector<std::string>& texts) {
    // While bytes are still to be skipped pending_ is empty, so the skip applies straight to the
    // new data.
    if (to_skip_ >= size) {
        to_skip_ -= size;
        return;
    }
    data += to_skip_;
    size -= std::size_t(to_skip_);
    to_skip_ = 0;
    pending_.append(data, size);
    std::size_t at = 0;
    while (pending_.size() - at >= 4) {
        const auto* b = reinterpret_cast<const unsigned char*>(pending_.data() + at);
        // The top byte is cast before shifting because a promoted int could overflow into its sign
        // bit.
        const uint32_t count = b[0] | b[1] << 8 | b[2] << 16 | uint32_t(b[3]) << 24;
        if (count == 0 || count > kLargestFrame) {
            ++refused_;
            const std::size_t here = pending_.size() - at - 4;
            // With a count of 3000 and 1000 body bytes here, the remaining 2000 are skipped as
            // they arrive.
            if (count > here) {
                to_skip_ = count - here;
                at = pending_.size();
                break;
            }
            at += 4 + count;
            continue;
        }
        if (pending_.size() - at - 4 < count) break;
        const char* body = pending_.data() + at + 4;
        // The text ends at the first zero; any bytes after it in the frame are dropped.
        const void* zero = std::memchr(body, 0, count);
        if (zero)
            texts.emplace_back(body, static_cast<const char*>(zero) - body);
        else
            ++refused_;
        at += 4 + count;
    }
    pending_.erase(0, at);
}

// Texts gathered before the pipe broke are still in the list when this returns false.
bool Wire::receive(uint32_t ms, std::vector<std::string>& texts) {
    if (!pipe_) return false;
    pipe_->wait_readable(ms);
    char buffer[16384];
    for (;;) {
        uint32_t copied = 0, available = 0;
        if (!pipe_->peek(nullptr, 0, &copied, &available))
            return plat::last_error() != plat::kErrBrokenPipe;
        if (available == 0) return true;
        uint32_t got = 0;
        if (!pipe_->read(buffer, sizeof buffer, got, 0))
            return plat::last_error() != plat::kErrBrokenPipe;
        take(buffer, got, texts);
    }
}

} // namespace spoolengine
