// Fuzz target: the band decoders on their own. The first bytes choose the
// decoder and the band's geometry; the rest is the stored band.
#include "pgbrdwr/band_coding.h"
#include "pgbrdwr/rle.h"

#include "pgbkit/report.h"

#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = [] {
        pgbkit::set_quiet(true);
        return true;
    }();
    (void)quiet;
    if (size < 6)
        return 0;
    uint8_t which = data[0];
    int32_t bytes_per_line = 1 + (data[1] | ((data[2] & 0x0F) << 8)); // 1 to 4096
    int32_t lines = 1 + (data[3] & 0x3F);                             // 1 to 64
    int32_t channels = 1 + (data[4] & 0x07);                          // 1 to 8
    uint8_t flags = data[5];
    std::vector<uint8_t> stored(data + 6, data + size);

    if (which % 3 == 0) {
        std::vector<uint8_t> out(static_cast<size_t>(bytes_per_line) * lines);
        BandForm source{2, bytes_per_line, static_cast<int32_t>(stored.size()), 0, stored.data()};
        BandForm destination{2, bytes_per_line, static_cast<int32_t>(out.size()), lines, out.data()};
        if (decompress1PageBuffer(&source, &destination) == 0)
            pgbrdwr::predictor_decode(destination, 1);
        // Whatever came out must survive a compress and decompress.
        std::vector<uint8_t> block(out.size() + 64);
        BandForm raw{2, bytes_per_line, static_cast<int32_t>(out.size()), lines, out.data()};
        BandForm packed{2, bytes_per_line, static_cast<int32_t>(block.size()), 0, block.data()};
        int length = compress1PageBuffer(&raw, &packed);
        if (length > 0) {
            std::vector<uint8_t> back(out.size());
            packed.size = length;
            BandForm again{2, bytes_per_line, static_cast<int32_t>(back.size()), lines, back.data()};
            if (decompress1PageBuffer(&packed, &again) != 0 || back != out)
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
        std::vector<uint8_t> out(static_cast<size_t>(bytes_per_line) * lines * planes);
        pgbrdwr::rle_expand_band(stored.data(), stored.size(), g, out.data(), out.size());
    } else {
        std::vector<uint8_t> slots(4 * 1036);
        size_t offset = 0;
        for (int call = 0; call < 64; ++call) {
            int32_t room = 4 * 259;
            int32_t state = 0;
            pgbrdwr::rle_handout(stored.data(), stored.size(), &offset, slots.data(), &room, &state);
            if (state != pgbrdwr::kHandoutMore)
                break;
        }
    }
    return 0;
}
