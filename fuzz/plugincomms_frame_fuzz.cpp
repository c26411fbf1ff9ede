// The pipe frame reader on any byte stream: the texts it hands on are the
// same whether the stream comes whole or in pieces (the first input byte
// picks the piece sizes), each is shorter than the receive buffer and holds
// no zero, and a stream of good frames built from the texts reads back to
// the same texts.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "plugincomms/PipeFrame.h"

using plugincomms::PipeFrameReader;

namespace {

std::vector<std::string> read_in_pieces(const uint8_t* data, std::size_t size, unsigned seed,
                                        uint64_t& dropped) {
    std::vector<std::string> texts;
    PipeFrameReader reader;
    const PipeFrameReader::Sink sink = [&](const char* text, uint32_t length) {
        if (length >= plugincomms::MESSAGE_SIZE || std::memchr(text, 0, length)) std::abort();
        texts.emplace_back(text, length);
    };
    std::size_t at = 0;
    unsigned s = seed | 1;
    while (at < size) {
        s = s * 1103515245u + 12345u;
        const std::size_t piece = seed == 0 ? size : 1 + (s >> 16) % 64;
        const std::size_t n = piece < size - at ? piece : size - at;
        reader.Feed(data + at, n, sink);
        at += n;
    }
    dropped = reader.Dropped();
    return texts;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const unsigned seed = data[0];
    ++data;
    --size;
    uint64_t dropped_whole = 0, dropped_pieces = 0;
    const auto whole = read_in_pieces(data, size, 0, dropped_whole);
    const auto pieces = read_in_pieces(data, size, seed, dropped_pieces);
    if (whole != pieces || dropped_whole != dropped_pieces) std::abort();

    std::vector<uint8_t> rebuilt;
    std::vector<std::string> sendable;
    for (const auto& t : whole) {
        plugincomms::PipeFrame f;
        if (!plugincomms::PipeBuildFrame(t, f)) {
            if (t.size() <= plugincomms::kPipeMaxText) std::abort();
            continue;
        }
        sendable.push_back(t);
        rebuilt.insert(rebuilt.end(), f.bytes.begin(), f.bytes.begin() + f.size);
    }
    uint64_t dropped_again = 0;
    if (read_in_pieces(rebuilt.data(), rebuilt.size(), seed, dropped_again) != sendable ||
        dropped_again != 0)
        std::abort();
    return 0;
}
