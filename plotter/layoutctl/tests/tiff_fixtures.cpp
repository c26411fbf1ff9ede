/*
 * Builds a TIFF image in memory from a set of field values, and can write the same bytes to a disk
 * file. The layout is fixed in advance: header, one directory, two resolution rationals, strip
 * offset table, then optional pixels. Offsets are computed before anything is appended, so the
 * order of the writes must match them.
 */
#include "tiff_fixtures.h"

#include <fstream>

namespace fixtures {

namespace {

struct Out {
    bool big;
    std::vector<uint8_t> b;
    void U16(uint16_t v) {
        if (big)
            b.insert(b.end(), {uint8_t(v >> 8), uint8_t(v)});
        else
            b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8)});
    }
    void U32(uint32_t v) {
        if (big)
            b.insert(b.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
        else
            b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
    }
};

} // namespace

std::vector<uint8_t> MakeTiff(const TiffFields& s) {
    Out o{s.bigEndian, {}};
    // Must equal the number of entries written below, since the later offsets depend on it: 12
    // entries put extra at 158, table at 174 and, with one strip, data at 178.
    const uint16_t count = 12;
    const uint32_t ifd = 8;
    const uint32_t extra = ifd + 2 + count * 12 + 4; // rationals, then the strip table
    const uint32_t table = extra + 16;
    const uint32_t data = table + 4 * s.strips;
    // Rounds up so the last strip may be short: height 40 in 3 strips gives 14 rows. Separate
    // planes each span the full height.
    const uint32_t rows = s.strips > 1 && !(s.photometric == 5 && s.planar == 2)
                              ? (s.height + s.strips - 1) / s.strips
                              : s.height;
    if (s.bigEndian)
        o.b.insert(o.b.end(), {'M', 'M', 0, 42});
    else
        o.b.insert(o.b.end(), {'I', 'I', 42, 0});
    o.U32(ifd);
    o.U16(count);
    auto shortEntry = [&](uint16_t tag, uint16_t v) {
        o.U16(tag);
        o.U16(3);
        o.U32(1);
        o.U16(v);
        // A short sits in the first two bytes of the four-byte value field in either byte order,
        // so the padding follows it.
        o.U16(0);
    };
    auto longEntry = [&](uint16_t tag, uint16_t type, uint32_t n, uint32_t v) {
        o.U16(tag);
        o.U16(type);
        o.U32(n);
        o.U32(v);
    };
    // TIFF wants entries in ascending tag order.
    longEntry(256, 4, 1, s.width);
    longEntry(257, 4, 1, s.height);
    shortEntry(258, s.bits);
    shortEntry(259, s.compression);
    shortEntry(262, s.photometric);
    // A single offset fits in the entry itself; several need a pointer to the table.
    longEntry(273, 4, s.strips, s.strips == 1 ? data : table);
    shortEntry(277, s.samples);
    longEntry(278, 4, 1, rows);
    longEntry(282, 5, 1, extra);
    longEntry(283, 5, 1, extra + 8);
    shortEntry(284, s.planar);
    shortEntry(296, s.unit);
    o.U32(0);
    o.U32(s.xNum);
    o.U32(s.xDen);
    o.U32(s.yNum);
    o.U32(s.yDen);
    const uint32_t planeBytes = s.width * s.height * (s.planar == 2 ? 1 : s.samples);
    for (uint32_t i = 0; i < s.strips; ++i)
        o.U32(s.photometric == 5 && s.planar == 2 ? data + i * planeBytes : data + i * 16);
    if (s.withPixels)
        o.b.insert(o.b.end(), std::size_t(s.width) * s.height * s.samples * s.bits / 8, s.value);
    return o.b;
}

void WriteTiff(const std::string& path, const TiffFields& fields) {
    const std::vector<uint8_t> bytes = MakeTiff(fields);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

} // namespace fixtures
