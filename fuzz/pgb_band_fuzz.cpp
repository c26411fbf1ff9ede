// Fuzz target: the band decoders on their own. The first bytes choose the
// decoder and the band's geometry; the rest is the stored band. The band
// buffers are kept from one input to the next (fuzz_memory.h), cleared to
// the size the geometry declares.
#include "pgbrdwr/band_coding.h"
#include "pgbrdwr/rle.h"

#include "pgbkit/report.h"

#include "fuzz_memory.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = [] {
        pgbkit::set_quiet(true);
        return true;
    }();
    (void)quiet;
    if (size < 6) return 0;
    uint8_t which = data[0];
    int32_t bytes_per_line = 1 + (data[1] | ((data[2] & 0x0F) << 8)); // 1 to 4096
    int32_t lines = 1 + (data[3] & 0x3F);                             // 1 to 64
    int32_t channels = 1 + (data[4] & 0x07);                          // 1 to 8
    uint8_t flags = data[5];
    static fuzzmem::Buffer stored_buffer, out_buffer, block_buffer, back_buffer, slots_buffer;
    const size_t stored_size = size - 6;
    uint8_t* stored = stored_buffer.Take(data + 6, stored_size);

    if (which % 3 == 0) {
        // The band is compressed again whole, whatever the data held: bands
        // beyond what the stored bytes could expand to get fewer lines.
        const size_t most = 4096 + 64 * stored_size;
        if (static_cast<size_t>(bytes_per_line) * lines > most)
            lines = std::max<int32_t>(1, static_cast<int32_t>(most / bytes_per_line));
        const size_t out_size = static_cast<size_t>(bytes_per_line) * lines;
        uint8_t* out = out_buffer.Take(out_size, 0);
        BandForm source{2, bytes_per_line, static_cast<int32_t>(stored_size), 0, stored};
        BandForm destination{2, bytes_per_line, static_cast<int32_t>(out_size), lines, out};
        if (decompress1PageBuffer(&source, &destination) == 0)
            pgbrdwr::predictor_decode(destination, 1);
        // Whatever came out must survive a compress and decompress.
        const size_t block_size = out_size + 64;
        uint8_t* block = block_buffer.Take(block_size, 0);
        BandForm raw{2, bytes_per_line, static_cast<int32_t>(out_size), lines, out};
        BandForm packed{2, bytes_per_line, static_cast<int32_t>(block_size), 0, block};
        int length = compress1PageBuffer(&raw, &packed);
        if (length > 0) {
            uint8_t* back = back_buffer.Take(out_size, 0);
            packed.size = length;
            BandForm again{2, bytes_per_line, static_cast<int32_t>(out_size), lines, back};
            if (decompress1PageBuffer(&packed, &again) != 0 ||
                std::memcmp(back, out, out_size) != 0)
                __builtin_trap();
        }
    } else if (which % 3 == 1) {
        pgbrdwr::RleGeometry g;
        g.bytes_per_line = bytes_per_line;
        g.lines = lines;
        g.channels = channels;
        g.mask = (flags & 1) ? 63 : 255;
        g.multi_channel = (flags & 2) != 0;
        size_t planes = g.multi_channel ? static_cast<size_t>(channels) : 1;
        const size_t out_size = static_cast<size_t>(bytes_per_line) * lines * planes;
        uint8_t* out = out_buffer.Take(out_size, 0);
        pgbrdwr::rle_expand_band(stored, stored_size, g, out, out_size);
    } else {
        uint8_t* slots = slots_buffer.Take(4 * 1036, 0);
        size_t offset = 0;
        for (int call = 0; call < 64; ++call) {
            int32_t room = 4 * 259;
            int32_t state = 0;
            pgbrdwr::rle_handout(stored, stored_size, &offset, slots, &room, &state);
            if (state != pgbrdwr::kHandoutMore) break;
        }
    }
    return 0;
}
