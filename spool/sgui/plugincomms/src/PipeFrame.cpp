/*
 * Builds pipe frames from texts and cuts a byte stream back into texts. A frame is a four-byte
 * length, lowest byte first, then the text and a zero; the length counts the zero but not itself.
 * Feed keeps its place in members between calls, so a stream may be split at any byte: skip_,
 * body_need_ and header_have_ tell whether the next byte is refused, body or header.
 */
#include "plugincomms/PipeFrame.h"

#include <algorithm>
#include <cstring>

#include "KxMonitor.h"

namespace plugincomms {

bool PipeBuildFrame(std::string_view text, PipeFrame& frame) {
    // Cleared first, so a refused text leaves an empty frame, not the previous one.
    frame.size = 0;
    if (const auto zero = text.find('\0'); zero != std::string_view::npos)
        text = text.substr(0, zero);
    if (text.size() > kPipeMaxText) return false;
    const uint32_t length = uint32_t(text.size()) + 1;
    for (int i = 0; i < 4; ++i)
        frame.bytes[i] = uint8_t(length >> (8 * i));
    std::memcpy(frame.bytes.data() + 4, text.data(), text.size());
    frame.bytes[4 + text.size()] = 0;
    frame.size = length + 4;
    return true;
}

void PipeFrameReader::Drop(const char* why, uint32_t length) {
    ++dropped_;
    kxsup::p("PluginListenThread - ERROR: Dropped a pipe frame of length %u: %s\n", length, why);
}

void PipeFrameReader::Feed(const uint8_t* data, std::size_t size, const Sink& sink) {
    while (size > 0) {
        if (skip_ > 0) {
            const std::size_t n = std::size_t(std::min<uint64_t>(skip_, size));
            skip_ -= n;
            data += n;
            size -= n;
            continue;
        }
        if (body_need_ == 0) {
            const std::size_t n = std::min<std::size_t>(4 - header_have_, size);
            std::memcpy(header_.data() + header_have_, data, n);
            header_have_ += uint32_t(n);
            data += n;
            size -= n;
            if (header_have_ < 4) return;
            header_have_ = 0;
            const uint32_t length = uint32_t(header_[0]) | uint32_t(header_[1]) << 8 |
                                    uint32_t(header_[2]) << 16 | uint32_t(header_[3]) << 24;
            if (length == 0) {
                Drop("no text", length);
                continue;
            }
            if (length > MESSAGE_SIZE) {
                Drop("longer than the receive buffer", length);
                // The refused body is still to come and must be counted off, or its bytes would be
                // read as the next header.
                skip_ = length;
                continue;
            }
            body_need_ = length;
            body_have_ = 0;
            continue;
        }
        const std::size_t n = std::min<std::size_t>(body_need_ - body_have_, size);
        std::memcpy(body_.data() + body_have_, data, n);
        body_have_ += uint32_t(n);
        data += n;
        size -= n;
        if (body_have_ < body_need_) return;
        const uint32_t length = body_need_;
        // Reset before the zero check, so a dropped frame and a delivered one both leave the
        // reader at a header.
        body_need_ = 0;
        body_have_ = 0;
        const void* zero = std::memchr(body_.data(), 0, length);
        if (!zero) {
            Drop("text not ended by a zero", length);
            continue;
        }
        // The text lies in body_, which the next frame overwrites, so a sink that keeps it must
        // copy it.
        if (sink) sink(body_.data(), uint32_t(static_cast<const char*>(zero) - body_.data()));
    }
}

} // namespace plugincomms
