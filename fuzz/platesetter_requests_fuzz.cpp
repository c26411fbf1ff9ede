// Feeds the board model a sequence of host requests read from the input:
// each starts with an operation byte (0 control transfer: an 8-byte setup
// packet, then the data stage it announces, as far as the input has it; 1 bulk
// OUT: a length byte and that many bytes; 2 bulk IN: a 16-bit length; 3 time:
// a byte of milliseconds; 4 cancel the last transfer). The board must answer
// every request without reading or writing past what it holds.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platesetter/board.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    psim::Board board;
    board.advance_sim(300 * psim::kNsPerMs);
    (void)board.set_knob("fifo_size", 4096);
    size_t at = 0;
    uint64_t last = 0;
    while (at < size) {
        uint8_t op = data[at++] % 5;
        if (op == 0) {
            if (size - at < 8) break;
            psim::Setup s{data[at], data[at + 1],
                          static_cast<uint16_t>(data[at + 2] | data[at + 3] << 8),
                          static_cast<uint16_t>(data[at + 4] | data[at + 5] << 8),
                          static_cast<uint16_t>(data[at + 6] | data[at + 7] << 8)};
            at += 8;
            uint32_t length = 0;
            if (!(s.request_type & 0x80)) {
                length = static_cast<uint32_t>(std::min<size_t>(s.length, size - at));
                s.length = static_cast<uint16_t>(length);
            }
            std::vector<uint8_t> stage(data + at, data + at + length);
            at += length;
            psim::ControlAnswer a = board.chip().control(s, stage.data(), length);
            if (a.data.size() > s.length) __builtin_trap();
        } else if (op == 1) {
            if (at >= size) break;
            size_t wanted = data[at++];
            size_t n = std::min(wanted, size - at);
            last = board.chip().submit_out(std::vector<uint8_t>(data + at, data + at + n));
            at += n;
        } else if (op == 2) {
            if (size - at < 2) break;
            last = board.chip().submit_in(1u + (data[at] | data[at + 1] << 8));
            at += 2;
        } else if (op == 3) {
            if (at >= size) break;
            board.advance_sim(data[at++] * psim::kNsPerMs);
            (void)board.chip().take_completed();
        } else {
            (void)board.chip().finish(last, psim::XferStatus::Cancelled);
        }
    }
    return 0;
}
