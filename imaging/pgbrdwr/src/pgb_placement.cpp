// Band placement and free space of files opened for update: the hole list
// (at most 128 holes, largest first), compaction when the stored data grows
// past 1.3 times the raw page, and relocation of bands that a longer header's
// band tables would overlap.
//
// Holes are looked for only once 32 KB have been given back, so that a page
// written once in band order pays nothing for this.
#include "pgb_file.h"

#include "pgbkit/file_io.h"

#include <algorithm>
#include <numeric>

namespace pgbrdwr {

namespace {

constexpr int kMaxHoles = 128;
constexpr int64_t kHoleThreshold = 32768;
constexpr int64_t kRelocationPiece = 4096;

bool allocate_holes(PgbData& f) {
    if (f.holes_allocated) return true;
    try {
        f.hole_sizes.assign(kMaxHoles, 0);
        f.hole_offsets.assign(kMaxHoles, 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    f.holes_allocated = true;
    return true;
}

void remove_hole(PgbData& f, int index) {
    for (int i = index; i + 1 < f.hole_count; ++i) {
        f.hole_sizes[static_cast<size_t>(i)] = f.hole_sizes[static_cast<size_t>(i + 1)];
        f.hole_offsets[static_cast<size_t>(i)] = f.hole_offsets[static_cast<size_t>(i + 1)];
    }
    --f.hole_count;
}

// Stored bands in order of their offsets.
std::vector<int32_t> bands_by_offset(const PgbData& f) {
    std::vector<int32_t> order;
    for (size_t b = 0; b < f.band_lengths.size(); ++b)
        if ((f.band_lengths[b] & ~1u) != 0) order.push_back(static_cast<int32_t>(b));
    std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) {
        return f.band_offsets[static_cast<size_t>(a)] < f.band_offsets[static_cast<size_t>(b)];
    });
    return order;
}

void rebuild_holes(PgbData& f) {
    f.hole_count = 0;
    f.free_bytes = 0;
    std::vector<int32_t> order = bands_by_offset(f);
    for (size_t i = 0; i + 1 < order.size(); ++i) {
        auto a = static_cast<size_t>(order[i]);
        auto b = static_cast<size_t>(order[i + 1]);
        int64_t end = f.band_offsets[a] + (f.band_lengths[a] & ~1u);
        int64_t gap = f.band_offsets[b] - end;
        if (gap > 0) give_back(f, end, gap);
    }
}

int64_t take_listed_hole(PgbData& f, int64_t size) {
    if (f.hole_count <= 0 || f.hole_sizes[0] < size) return -1;
    for (int i = f.hole_count - 1; i >= 0; --i) {
        int64_t hole = f.hole_sizes[static_cast<size_t>(i)];
        if (hole > size) {
            int64_t offset = f.hole_offsets[static_cast<size_t>(i)];
            remove_hole(f, i);
            give_back(f, offset + size, hole - size);
            return offset;
        }
    }
    return -1;
}

bool move_bytes(PgbData& f, int64_t from, int64_t to, int64_t length, uint8_t* piece,
                int64_t piece_size) {
    int64_t done = 0;
    while (done < length) {
        int64_t take = std::min<int64_t>(piece_size, length - done);
        if (!io_seek(f, from + done) || !io_read(f, piece, take) || !io_seek(f, to + done) ||
            !io_write(f, piece, take))
            return false;
        done += take;
    }
    return true;
}

} // namespace

int64_t growth_limit(const PgbData& f) {
    const PageHeader& page = f.hdr.block.pageHeader;
    return static_cast<int64_t>(1.3 * page.ImageHeight * f.hdr.block.bandLayout.BytesInLine *
                                page.NumChannels);
}

namespace {

// Lists a hole (largest first) without counting it as given back.
void list_hole(PgbData& f, int64_t offset, int64_t size) {
    if (size <= 0 || !f.holes_allocated) return;
    // The hole table keeps 32-bit sizes: a larger hole is listed at the
    // largest size it can hold.
    if (size > 0xFFFFFFFFll) size = 0xFFFFFFFFll;
    if (f.hole_count <= 0) {
        f.hole_sizes[0] = static_cast<uint32_t>(size);
        f.hole_offsets[0] = offset;
        f.hole_count = 1;
        return;
    }
    int at = 0;
    while (at < f.hole_count && f.hole_sizes[static_cast<size_t>(at)] > size)
        ++at;
    if (at == f.hole_count) return; // smaller than every listed hole
    int last = f.hole_count < kMaxHoles ? f.hole_count : kMaxHoles - 1;
    for (int i = last; i > at; --i) {
        f.hole_sizes[static_cast<size_t>(i)] = f.hole_sizes[static_cast<size_t>(i - 1)];
        f.hole_offsets[static_cast<size_t>(i)] = f.hole_offsets[static_cast<size_t>(i - 1)];
    }
    f.hole_sizes[static_cast<size_t>(at)] = static_cast<uint32_t>(size);
    f.hole_offsets[static_cast<size_t>(at)] = offset;
    if (f.hole_count < kMaxHoles) ++f.hole_count;
}

// Listed holes that start before `floor` are shortened to begin there, or
// dropped when nothing of them remains. A shortened hole moves down to its
// place by size and stays listed, also when it is now the smallest.
void trim_holes(PgbData& f, int64_t floor) {
    for (int i = 0; i < f.hole_count;) {
        const int64_t offset = f.hole_offsets[static_cast<size_t>(i)];
        const int64_t size = f.hole_sizes[static_cast<size_t>(i)];
        if (offset >= floor) {
            ++i;
            continue;
        }
        if (offset + size <= floor) {
            remove_hole(f, i);
            continue;
        }
        const auto shortened = static_cast<uint32_t>(offset + size - floor);
        int at = i;
        while (at + 1 < f.hole_count && f.hole_sizes[static_cast<size_t>(at + 1)] > shortened) {
            f.hole_sizes[static_cast<size_t>(at)] = f.hole_sizes[static_cast<size_t>(at + 1)];
            f.hole_offsets[static_cast<size_t>(at)] = f.hole_offsets[static_cast<size_t>(at + 1)];
            ++at;
        }
        f.hole_sizes[static_cast<size_t>(at)] = shortened;
        f.hole_offsets[static_cast<size_t>(at)] = floor;
        // The entry now at i has not been looked at yet unless it is the
        // shortened hole itself.
        if (at == i) ++i;
    }
}

int64_t take_hole_above(PgbData& f, int64_t size, int64_t floor) {
    if (!allocate_holes(f)) return -1;
    if (f.hole_count >= 0 && (f.free_bytes < size || f.free_bytes < kHoleThreshold)) return -1;
    if (f.hole_count <= 0) {
        rebuild_holes(f);
        // Mend: a rebuilt list also holds the gaps that a relocation leaves among
        // the bands it has not moved yet, in the area the larger header and
        // its band tables take: a band copied there would be overwritten
        // when the tables are written. Such holes are cut at the floor.
        if (floor > 0) trim_holes(f, floor);
        if (f.free_bytes < size || f.free_bytes < kHoleThreshold) return -1;
    }
    return take_listed_hole(f, size);
}

} // namespace

void give_back(PgbData& f, int64_t offset, int64_t size) {
    if (size <= 0) return;
    f.free_bytes += size;
    list_hole(f, offset, size);
}

int64_t take_hole(PgbData& f, int64_t size) {
    return take_hole_above(f, size, 0);
}

// The bands are copied through the scratch buffer in pieces of its size; a
// band write that compacts codes its band again afterwards.
bool compact(PgbData& f) {
    if (!f.scratch || !f.scratch->data || f.scratch->size < 1) {
        f.fail(pgbkit::kDevFailure);
        return false;
    }
    int64_t position = f.tables_position + tables_size(f);
    for (int32_t band : bands_by_offset(f)) {
        auto b = static_cast<size_t>(band);
        int64_t length = f.band_lengths[b] & ~1u;
        int64_t offset = f.band_offsets[b];
        if (offset > position) {
            if (!move_bytes(f, offset, position, length, f.scratch->data, f.scratch->size))
                return false;
            f.band_offsets[b] = position;
            f.tables_dirty = true;
            offset = position;
        }
        position = std::max(position, offset + length);
    }
    f.end_of_file = position;
    f.hole_count = -1;
    f.free_bytes = 0;
    f.position_known = false;
    return true;
}

bool relocate_for_header(PgbData& f, int64_t new_data_offset) {
    const int64_t tables_end = new_data_offset + tables_size(f);
    // Holes in the area that the header and the tables now take are shortened.
    trim_holes(f, tables_end);
    // Mends a band appended inside the area the tables now take (it would be
    // overwritten with them): the end of the file starts past that area.
    if (f.end_of_file < tables_end) f.end_of_file = tables_end;
    std::vector<uint8_t> piece(kRelocationPiece);
    for (int32_t band : bands_by_offset(f)) {
        auto b = static_cast<size_t>(band);
        int64_t offset = f.band_offsets[b];
        if (offset >= tables_end) continue;
        int64_t length = f.band_lengths[b] & ~1u;
        int64_t destination = take_hole_above(f, length, tables_end);
        if (destination < 0) destination = f.end_of_file;
        if (!move_bytes(f, offset, destination, length, piece.data(),
                        static_cast<int64_t>(piece.size())))
            return false;
        f.band_offsets[b] = destination;
        f.end_of_file = std::max(f.end_of_file, destination + length);
        f.tables_dirty = true;
    }
    return true;
}

} // namespace pgbrdwr
