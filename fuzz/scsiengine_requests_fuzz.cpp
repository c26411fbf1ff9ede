// Feeds the engine a run of request frames read from the input: an optional
// first line of knob script (when the input starts with '#', the rest of
// that line is one "name value" line), then frames of a 64-byte header
// followed by the data-out it announces, as far as the input has it. Frames
// the parser refuses end the run, as they end a connection. The engine has
// no file-store folder, record or capture, so nothing touches the disk.
// Every reply must stay within what the request allows.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "scsiengine/engine.h"
#include "scsiengine/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    scsisim::Engine engine(scsisim::EngineOptions{});
    size_t at = 0;
    if (size && data[0] == '#') {
        const uint8_t* end = std::find(data, data + size, '\n');
        std::string line(reinterpret_cast<const char*>(data + 1),
                         static_cast<size_t>(end - data - 1));
        std::string error;
        (void)engine.run_script_text(line, error);
        at = static_cast<size_t>(end - data) + (end < data + size ? 1 : 0);
    }
    int first = engine.connect();
    int second = engine.connect();
    int turn = 0;
    while (size - at >= scsisim::kFrameHeader) {
        scsisim::Request request;
        std::string reason;
        if (!scsisim::parse_request(data + at, scsisim::kFrameHeader, request, reason)) break;
        at += scsisim::kFrameHeader;
        size_t n = std::min<size_t>(request.data_out_length, size - at);
        std::vector<uint8_t> out(data + at, data + at + n);
        at += n;
        request.data_out_length = static_cast<uint32_t>(n);
        int connection = (turn++ & 1) ? second : first;
        scsisim::Outcome o = engine.handle(connection, request, out);
        const scsisim::Reply& r = o.reply;
        if (r.data.size() > request.data_in_length) __builtin_trap();
        if (r.sense.size() > scsisim::kMaxSense) __builtin_trap();
        if (!o.withhold && !o.drop && request.direction == scsisim::Direction::In &&
            r.residue != request.data_in_length - r.data.size())
            __builtin_trap();
        (void)scsisim::build_reply(r);
    }
    engine.disconnect(first);
    engine.disconnect(second);
    return 0;
}
