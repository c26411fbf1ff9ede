// Band tables, band geometry and the band read and write of the page-buffer
// device. Every length and offset taken from a file is bounded by the band,
// the caller's buffer and the end of the file before it is used.
#include "pgb_file.h"

#include "pgbkit/report.h"
#include "pgbrdwr/band_coding.h"

#include <algorithm>
#include <cstring>

namespace pgbrdwr {

using namespace pgbkit;

namespace {

int io_error(PgbData& f) {
    int code = f.io->last_error();
    return code ? code : kDevFailure;
}

void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

} // namespace

bool io_seek(PgbData& f, int64_t position) {
    if (f.position_known && f.position == position) return true;
    int64_t destination = position;
    if (f.io->seek_file(f.fd, &destination, 0) != 1) {
        f.fail(io_error(f));
        f.position_known = false;
        return false;
    }
    f.position = position;
    f.position_known = true;
    return true;
}

bool io_read(PgbData& f, void* buffer, int64_t length) {
    int64_t got = f.io->read_file(f.fd, static_cast<uint8_t*>(buffer), length);
    if (got != length) {
        // Mend: a short read (end of file before the stored length) sets no
        // error in the underlying device; it fails with error 2 here, so that
        // a band cut short is not reported as read.
        f.fail(got < 0 ? io_error(f) : kDevFailure);
        f.position_known = false;
        return false;
    }
    f.position += got;
    return true;
}

bool io_write(PgbData& f, const void* buffer, int64_t length) {
    int64_t put = f.io->write_file(f.fd, static_cast<uint8_t*>(const_cast<void*>(buffer)), length);
    if (put != length) {
        f.fail(put < 0 ? io_error(f) : kDevFailure);
        f.position_known = false;
        return false;
    }
    f.position += put;
    if (f.position > f.end_of_file) f.end_of_file = f.position;
    return true;
}

int offset_width(const PgbData& f) {
    return f.hdr.block.pageHeader.PageHeaderVersion <= 10 ? 4 : 8;
}

int64_t tables_size(const PgbData& f) {
    return static_cast<int64_t>(f.hdr.block.bandLayout.MaxBand) * (4 + offset_width(f));
}

// Mend: a header whose band layout cannot hold its own lines (no bands, no
// line or band size, a band smaller than its lines) is refused when the band
// table is first loaded or a created file's header is first set; the band
// reads and writes would run past the band buffers.
bool check_geometry(PgbData& f) {
    const BandLayout& layout = f.hdr.block.bandLayout;
    const PageHeader& page = f.hdr.block.pageHeader;
    bool ok = layout.MaxBand >= 1 && layout.MaxBand <= 0x7FFFFFFF / 12 && layout.BytesInLine >= 1 &&
              layout.BandHeight >= 1 && layout.BytesInBand >= 1 && page.ImageHeight >= 0;
    int64_t channels = page.NumChannels >= 1 ? page.NumChannels : 1;
    if (ok && page.InterleavingStyle == 4)
        ok = page.NumChannels >= 1 && layout.MaxBand / page.NumChannels >= 1;
    if (ok) {
        int64_t per_band = page.InterleavingStyle == 3 ? channels : 1;
        int64_t full = static_cast<int64_t>(layout.BandHeight) * layout.BytesInLine * per_band;
        ok = full <= layout.BytesInBand;
    }
    if (!ok) f.fail(kDevFailure);
    return ok;
}

BandGeometry band_geometry(const PgbData& f, int32_t band) {
    const BandLayout& layout = f.hdr.block.bandLayout;
    const PageHeader& page = f.hdr.block.pageHeader;
    int32_t channels = page.NumChannels >= 1 ? page.NumChannels : 1;
    int32_t per_channel = page.InterleavingStyle == 4 ? layout.MaxBand / channels : layout.MaxBand;
    if (per_channel < 1) per_channel = 1;
    int32_t index = band % per_channel;
    int64_t lines = layout.BandHeight;
    if (index == per_channel - 1)
        lines = static_cast<int64_t>(page.ImageHeight) -
                static_cast<int64_t>(per_channel - 1) * layout.BandHeight;
    // Mend: an image height that does not fit the bands would give the last
    // band a negative line count or more lines than a band has.
    lines = std::clamp<int64_t>(lines, 0, layout.BandHeight);
    BandGeometry g;
    g.lines = static_cast<int32_t>(lines);
    g.channels_in_band = page.InterleavingStyle == 3 ? channels : 1;
    g.raw_size = lines * layout.BytesInLine * g.channels_in_band;
    return g;
}

bool load_tables(PgbData& f) {
    if (f.tables_loaded) return true;
    if (!check_geometry(f)) return false;
    int64_t bands = f.hdr.block.bandLayout.MaxBand;
    int width = offset_width(f);
    // Mend: band tables that end past the end of the file are refused before
    // they are allocated; a header naming more bands than the file can hold
    // would otherwise have tables of that size allocated and read short.
    if (f.tables_position + tables_size(f) > f.end_of_file) {
        f.fail(kDevFailure);
        return false;
    }
    std::vector<uint8_t> raw(static_cast<size_t>(tables_size(f)));
    if (!io_seek(f, f.tables_position) || !io_read(f, raw.data(), static_cast<int64_t>(raw.size())))
        return false;
    f.band_lengths.resize(static_cast<size_t>(bands));
    f.band_offsets.resize(static_cast<size_t>(bands));
    for (int64_t b = 0; b < bands; ++b)
        f.band_lengths[static_cast<size_t>(b)] = get32(raw.data() + 4 * b);
    const uint8_t* offsets = raw.data() + 4 * bands;
    for (int64_t b = 0; b < bands; ++b) {
        if (width == 4) {
            f.band_offsets[static_cast<size_t>(b)] = static_cast<int32_t>(get32(offsets + 4 * b));
        } else {
            uint64_t low = get32(offsets + 8 * b);
            uint64_t high = get32(offsets + 8 * b + 4);
            f.band_offsets[static_cast<size_t>(b)] = static_cast<int64_t>(low | (high << 32));
        }
    }
    f.tables_loaded = true;
    return true;
}

bool write_tables(PgbData& f) {
    int64_t bands = f.hdr.block.bandLayout.MaxBand;
    // Mend: tables whose size no longer matches the band count (a header
    // changed under a loaded table) would be written past their end or
    // short; they are refused.
    if (static_cast<int64_t>(f.band_lengths.size()) != bands) {
        f.fail(kDevFailure);
        return false;
    }
    int width = offset_width(f);
    std::vector<uint8_t> raw(static_cast<size_t>(tables_size(f)));
    for (int64_t b = 0; b < bands; ++b)
        put32(raw.data() + 4 * b, f.band_lengths[static_cast<size_t>(b)]);
    uint8_t* offsets = raw.data() + 4 * bands;
    for (int64_t b = 0; b < bands; ++b) {
        auto value = static_cast<uint64_t>(f.band_offsets[static_cast<size_t>(b)]);
        if (width == 4) {
            put32(offsets + 4 * b, static_cast<uint32_t>(value));
        } else {
            put32(offsets + 8 * b, static_cast<uint32_t>(value));
            put32(offsets + 8 * b + 4, static_cast<uint32_t>(value >> 32));
        }
    }
    return io_seek(f, f.tables_position) &&
           io_write(f, raw.data(), static_cast<int64_t>(raw.size()));
}

int64_t read_pgb_band(PgbData& f, uint8_t* buffer, int64_t length, bool decode_all, bool* as_stored,
                      bool with_pad) {
    *as_stored = false;
    if ((f.open_flags & kOpenWrite) && !(f.open_flags & (kOpenRead | kOpenReadWrite))) {
        PGB_ASSERT_LINE("attempt to readPGBBand() on writeonly PGB");
        f.fail(kDevNotAllowed);
        return -1;
    }
    if (!rle_flush(f) || !load_tables(f)) return -1;
    const BandLayout& layout = f.hdr.block.bandLayout;
    int32_t band = f.current_band;
    // Mend: seek does not range-check the band, and a band outside
    // 0..MaxBand-1 would index past the band tables; a negative length would
    // be taken as a huge size when the buffer is cleared or filled. The band
    // is checked against the tables' own size too: a header replaced after
    // the tables were loaded may name more bands than they hold.
    if (!band_in_tables(f, band) || length < 0) {
        f.fail(kDevFailure);
        return -1;
    }
    BandGeometry g = band_geometry(f, band);
    uint32_t entry = f.band_lengths[static_cast<size_t>(band)];
    if (entry == 0) {
        // Mend: at most the caller's length is cleared, not BytesInBand bytes
        // whatever the buffer: a shorter buffer would be written past its end.
        std::memset(buffer, 0, static_cast<size_t>(std::min<int64_t>(length, layout.BytesInBand)));
        return 0;
    }
    if (f.run_length) return rle_read_band(f, band, buffer, length);

    bool compressed = (entry & 1) != 0;
    int64_t stored = entry & ~1u;
    int64_t offset = f.band_offsets[static_cast<size_t>(band)];
    // Mend: a table entry pointing past the end of the file is refused;
    // reading it would hand out whatever lay in the buffer as the band.
    if (offset < 0 || offset > f.end_of_file || stored > f.end_of_file - offset) {
        f.fail(kDevFailure);
        return -1;
    }
    bool to_scratch = compressed && (decode_all || f.hdr.block.pageHeader.PluginDecompression < 0);
    if (to_scratch) {
        // Mend: besides a band larger than the scratch buffer, a band whose
        // decoded size exceeds the caller's buffer is refused: decoding it
        // would write past the buffer's end.
        if (!f.scratch || !f.scratch->data || stored > f.scratch->size || g.raw_size > length) {
            f.fail(kDevFailure);
            return -1;
        }
        if (!io_seek(f, offset) || !io_read(f, f.scratch->data, stored)) return -1;
        BandForm source{f.scratch->type, layout.BytesInLine, static_cast<int32_t>(stored), 0,
                        f.scratch->data};
        BandForm destination{2, layout.BytesInLine, static_cast<int32_t>(g.raw_size), g.lines,
                             buffer};
        // Mend: a band that does not decode fails the read (the device's
        // failure code) instead of handing out the partly decoded buffer as
        // the band.
        if (decompress1PageBuffer(&source, &destination) != 0) {
            f.fail(kDevFailure);
            return -1;
        }
        predictor_decode(destination, g.channels_in_band);
        return g.raw_size;
    }
    // Returned as stored. A raw band of odd size carries one byte of padding
    // (see the write).
    int64_t take = stored;
    // Mend: the pad byte of an odd raw band is not handed out; copying it
    // would overwrite the caller's byte after the band's lines and return
    // more than the band's size.
    if (!compressed && stored == g.raw_size + 1 && !(with_pad && stored <= length))
        take = g.raw_size;
    // Mend: a band longer than the caller's buffer is refused, not read
    // past the buffer's end.
    if (take > length) {
        f.fail(kDevFailure);
        return -1;
    }
    if (!io_seek(f, offset) || !io_read(f, buffer, take)) return -1;
    // Raw bands and undecoded compressed bands alike leave as stored.
    *as_stored = true;
    return take;
}

namespace {

// Where a band's stored bytes go, and the part of its old slot that the new
// bytes leave free.
struct Placement {
    int64_t offset = -1;
    int64_t release_offset = 0;
    int64_t release_size = 0;
    bool compacted = false; // the file was compacted on the way
};

// Chooses where the band's n stored bytes go (taking a hole when one is
// used). The old slot, or its unused tail, is not given back here: the band
// tables name it until the new bytes are written.
Placement place_band(PgbData& f, int32_t band, int64_t n) {
    Placement p;
    // Mend: a created file's band goes to the end of the file rather than to
    // the current position; after a band read on a read-write create open
    // the position lies inside the band just read, which would be overwritten.
    if (f.created) {
        p.offset = f.end_of_file;
        return p;
    }
    int64_t old_length = f.band_lengths[static_cast<size_t>(band)] & ~1u;
    int64_t old_offset = f.band_offsets[static_cast<size_t>(band)];
    if (old_length >= n && old_length > 0) {
        p.offset = old_offset;
        p.release_offset = old_offset + n;
        p.release_size = old_length - n;
        return p;
    }
    int64_t offset = take_hole(f, n);
    if (offset < 0) {
        if (f.end_of_file + n > growth_limit(f)) {
            if (!compact(f)) return p;
            p.compacted = true;
        }
        offset = f.end_of_file;
    }
    p.offset = offset;
    // Compaction may have moved the old slot.
    p.release_offset = f.band_offsets[static_cast<size_t>(band)];
    p.release_size = old_length;
    return p;
}

} // namespace

int64_t write_pgb_band(PgbData& f, uint8_t* buffer, int64_t length) {
    if (f.format_version != kFormatVersion) {
        PGB_ASSERT_LINE("Cannot overwrite PGB of a previous version.");
        f.fail(kDevNotAllowed);
        return -1;
    }
    if (f.run_length) {
        if (f.params.rleBand < 0) {
            PGB_ASSERT_LINE("Error writing args. Use PGBIOCTL_WRITEPARAM to ioctl in a form");
            f.fail(kDevFailure);
            return -1;
        }
    } else if (!(f.params.ratioLimit >= 0.0)) {
        PGB_ASSERT_LINE("Error writing args. Use PGBIOCTL_WRITEPARAM to ioctl in a form");
        f.fail(kDevFailure);
        return -1;
    }
    if (f.read_only) {
        PGB_ASSERT_LINE("attempt to writePGBBand() on readonly PGB");
        f.fail(kDevNotAllowed);
        return -1;
    }
    if (!load_tables(f)) return -1;
    if (f.run_length) return rle_write_band(f, buffer, length);

    const BandLayout& layout = f.hdr.block.bandLayout;
    int32_t band = f.current_band;
    // Mend: seek does not range-check the band, and a band outside
    // 0..MaxBand-1 (or past the tables in memory, when the header was
    // replaced after they were loaded) would index past the band tables.
    if (!band_in_tables(f, band)) {
        f.fail(kDevFailure);
        return -1;
    }
    BandGeometry g = band_geometry(f, band);
    // Mend: a buffer shorter than the band's raw size would be read past its
    // end by the predictor and the write; a missing scratch buffer would be
    // written through.
    if (length < g.raw_size || !f.scratch || !f.scratch->data) {
        f.fail(kDevFailure);
        return -1;
    }

    // The caller's band is predicted in place; after a compressed write it
    // holds that predicted form, and it is restored when the band is stored
    // raw.
    // Mend: the product is bounded by the scratch size before it is made an
    // integer; an infinite or huge ratio limit from control 131 would not fit
    // 64 bits, and its conversion is undefined.
    const double limit = static_cast<double>(g.raw_size) * f.params.ratioLimit;
    int64_t capacity = limit < static_cast<double>(f.scratch->size) ? static_cast<int64_t>(limit)
                                                                    : int64_t{f.scratch->size};
    capacity &= ~int64_t{3};
    const uint8_t* data = buffer;
    int64_t n = g.raw_size;
    bool compressed = false;
    if (layout.Compressed >= 0 && capacity >= 1 && g.raw_size > 0) {
        BandForm source{2, layout.BytesInLine, static_cast<int32_t>(g.raw_size), g.lines, buffer};
        predictor_encode(source, g.channels_in_band);
        BandForm destination{2, layout.BytesInLine, static_cast<int32_t>(capacity), 0,
                             f.scratch->data};
        int block = compress1PageBuffer(&source, &destination);
        if (block > 0) {
            data = f.scratch->data;
            n = block;
            compressed = true;
        } else {
            predictor_decode(source, g.channels_in_band);
        }
    }
    // Mend: a raw band of odd size gets one pad byte. The table keeps a
    // band's stored length with bit 0 as the "compressed" flag, so an odd raw
    // length would read back as a compressed band.
    int64_t stored = compressed ? n : (n + 1) & ~int64_t{1};
    const Placement placement = place_band(f, band, stored);
    const int64_t offset = placement.offset;
    if (offset < 0) return -1;
    if (placement.compacted && compressed) {
        // Compaction copied through the scratch buffer: code the (predicted)
        // band into it again.
        BandForm source{2, layout.BytesInLine, static_cast<int32_t>(g.raw_size), g.lines, buffer};
        BandForm destination{2, layout.BytesInLine, static_cast<int32_t>(capacity), 0,
                             f.scratch->data};
        if (compress1PageBuffer(&source, &destination) != n) {
            f.fail(kDevFailure);
            return -1;
        }
    }
    if (!io_seek(f, offset) || !io_write(f, data, n)) return -1;
    if (stored > n) {
        const uint8_t pad = 0;
        if (!io_write(f, &pad, 1)) return -1;
    }
    // Mend: the band's length and offset go into the tables only after its
    // bytes were written, and only then is its old slot given back. Set
    // before a write that fails, the tables would name bytes never written;
    // an old slot freed before it would be taken as a hole by a later write
    // in this session and overwritten while the tables still name it.
    f.band_lengths[static_cast<size_t>(band)] =
        static_cast<uint32_t>(stored) | (compressed ? 1u : 0u);
    f.band_offsets[static_cast<size_t>(band)] = offset;
    f.tables_dirty = true;
    give_back(f, placement.release_offset, placement.release_size);
    return g.raw_size;
}

} // namespace pgbrdwr
