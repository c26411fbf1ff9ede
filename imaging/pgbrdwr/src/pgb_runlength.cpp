// Run-length pages on the page-buffer device: reading and expanding bands,
// writing blocks line by line through the write buffer (with partial paints
// merged into earlier ones), and the screen files under "RLE Screens/".
//
// Screen names come from file headers: a name may only name a file below
// "RLE Screens/" (no empty, "." or ".." components; "\" counts as a
// separator), so that no header can make the library read or write elsewhere.
#include "pgb_file.h"

#include "pgbkit/file_io.h"
#include "pgbkit/report.h"
#include "pgbrdwr/rle.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace pgbrdwr {

using namespace pgbkit;

namespace {

// Run-length read and write buffers are tried at the largest size and
// halved down to the smallest until one can be had.
constexpr size_t kRleBufferMax = 128 * 1024;
constexpr size_t kRleBufferMin = 8 * 1024;
constexpr const char kScreenFolder[] = "RLE Screens/";
constexpr const char kScreenPrefix[] = "Screens/";
constexpr size_t kScreenHeaderSize = 28;
constexpr size_t kScreenRecordSize = 64;

uint32_t get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

int64_t data_end(const PgbData& f) {
    return f.write_fill > 0 ? f.write_buffer_position + static_cast<int64_t>(f.write_fill)
                            : f.end_of_file;
}

bool append(PgbData& f, const uint8_t* data, size_t length) {
    if (f.write_fill == 0) f.write_buffer_position = f.end_of_file;
    if (f.write_fill + length > f.write_buffer.size()) {
        if (!rle_flush(f)) return false;
        f.write_buffer_position = f.end_of_file;
    }
    if (length > f.write_buffer.size()) {
        return io_seek(f, f.write_buffer_position) &&
               io_write(f, data, static_cast<int64_t>(length));
    }
    std::memcpy(f.write_buffer.data() + f.write_fill, data, length);
    f.write_fill += length;
    return true;
}

// Writes one block with the given continuation word.
bool append_block(PgbData& f, uint32_t continuation, const uint8_t* block, uint32_t length) {
    uint8_t word[4];
    put32(word, continuation);
    return append(f, word, 4) && append(f, block + 4, length);
}

// Moves the band just completed at the end of the data to `hole`; the data
// end goes back to where the band began.
bool move_band_into(PgbData& f, int32_t band, int64_t hole) {
    auto b = static_cast<size_t>(band);
    const int64_t start = f.rle_start[b];
    const int64_t length = f.rle_bytes[b];
    if (f.write_fill > 0 && start >= f.write_buffer_position && data_end(f) == start + length) {
        // Still in the write buffer: written once, straight into the hole.
        const size_t from = static_cast<size_t>(start - f.write_buffer_position);
        if (!io_seek(f, hole) || !io_write(f, f.write_buffer.data() + from, length)) return false;
        f.write_fill = from;
    } else {
        if (!rle_flush(f)) return false;
        std::vector<uint8_t> piece(static_cast<size_t>(std::min<int64_t>(length, 65536)));
        for (int64_t done = 0; done < length;) {
            const int64_t take =
                std::min<int64_t>(static_cast<int64_t>(piece.size()), length - done);
            if (!io_seek(f, start + done) || !io_read(f, piece.data(), take) ||
                !io_seek(f, hole + done) || !io_write(f, piece.data(), take))
                return false;
            done += take;
        }
        f.end_of_file = start;
    }
    f.band_offsets[b] = hole;
    return true;
}

// Copies the earlier paint's blocks of the next line before the new ones.
// Each is written with continuation 1, and a final record of type 5 in the
// line's last block becomes type 6: the line ends with the new paint only.
bool merge_old_line(PgbData& f) {
    size_t& at = f.rle_old_cursor;
    const std::vector<uint8_t>& old = f.rle_old;
    if (at >= old.size()) return true;
    // The line's blocks, checked, and the positions of their record words.
    std::vector<size_t> blocks;
    std::vector<uint32_t> words;
    std::vector<size_t> word_at;
    size_t line_end = at;
    for (;;) {
        if (line_end >= old.size()) break;
        if (old.size() - line_end < 8) {
            PGB_ASSERT_LINE("Bad RLE block length");
            return false;
        }
        uint32_t continuation = get32(old.data() + line_end);
        uint32_t header = get32(old.data() + line_end + 4);
        uint32_t length = header >> 16;
        if ((header & 0xFF) != kRleBlockType || length < 4 || length % 4 != 0 ||
            length + 4 > old.size() - line_end) {
            PGB_ASSERT_LINE("Bad RLE block header");
            return false;
        }
        blocks.push_back(line_end);
        for (size_t w = line_end + 8; w < line_end + 4 + length; w += 4) {
            words.push_back(get32(old.data() + w));
            word_at.push_back(w);
        }
        line_end += 4 + length;
        if (continuation == 0) break;
    }
    std::vector<uint8_t> line(old.begin() + static_cast<std::ptrdiff_t>(at),
                              old.begin() + static_cast<std::ptrdiff_t>(line_end));
    // Mend: the line's last record is found by walking its records; the last
    // word of the block may be data of a longer record (runs, STORE, skip),
    // which must not be taken for a record of type 5.
    const bool line_ends = get32(old.data() + blocks.back()) == 0;
    const int64_t last = rle_last_record(words.data(), words.size(), f.rle_interleaved);
    if (line_ends && last >= 0 && word_at[static_cast<size_t>(last)] > blocks.back() &&
        (words[static_cast<size_t>(last)] & 0x3F) == 5) {
        uint8_t* record = line.data() + (word_at[static_cast<size_t>(last)] - at);
        put32(record, (get32(record) & ~0x3Fu) | 6);
    }
    for (size_t block : blocks) {
        const uint8_t* data = line.data() + (block - at);
        uint32_t length = get32(data + 4) >> 16;
        if (!append_block(f, 1, data, length)) return false;
        f.rle_bytes[static_cast<size_t>(f.rle_active_band)] += 4 + length;
    }
    at = line_end;
    return true;
}

// Gives up the band being written after a write failed part-way: its table
// entry keeps what it held (or, once complete, where it was gathered), and
// the next write of the band starts it again from its first line. Mend: the
// band was kept open, so that later lines followed a line cut short and the
// band could be completed and stored with it, reported as written.
int64_t abandon_band(PgbData& f) {
    f.rle_active_band = -1;
    f.rle_line_open = false;
    f.rle_old.clear();
    return -1;
}

char* duplicate(const char* text) {
    size_t length = std::strlen(text);
    auto* copy = static_cast<char*>(std::malloc(length + 1));
    if (copy) std::memcpy(copy, text, length + 1);
    return copy;
}

std::string screen_folder_path(const char* name) {
    std::string path = std::string(kScreenFolder) + name;
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

void screen_header(const RleScreenData& screen, uint8_t* header) {
    std::memset(header, 0, kScreenHeaderSize);
    put32(header + 8, static_cast<uint32_t>(screen.RleIndex));
    put32(header + 12, static_cast<uint32_t>(screen.RleColor));
}

bool read_screen_file(PgbData& f, RleScreenData& screen, const std::string& path) {
    Device* io = f.io;
    int fd = io->open_file(path.c_str(), kOpenRead);
    if (fd < 0) return false;
    uint8_t header[kScreenHeaderSize];
    bool ok = false;
    screen.record = static_cast<uint8_t*>(std::malloc(kScreenRecordSize));
    if (screen.record &&
        io->read_file(fd, header, kScreenHeaderSize) == static_cast<int64_t>(kScreenHeaderSize) &&
        io->read_file(fd, screen.record, kScreenRecordSize) ==
            static_cast<int64_t>(kScreenRecordSize)) {
        uint32_t count = get32(screen.record + 36);
        // The tables are bounded by what the file holds after the record, so
        // that a count the file cannot hold is refused before it is allocated.
        int64_t end = 0;
        int64_t back = static_cast<int64_t>(kScreenHeaderSize + kScreenRecordSize);
        if (count == 0) {
            ok = true;
        } else if (io->seek_file(fd, &end, 2) == 1 && io->seek_file(fd, &back, 0) == 1 &&
                   static_cast<int64_t>(count) * 4 <= end - back) {
            int64_t bytes = static_cast<int64_t>(count) * 2;
            screen.tableA = static_cast<uint16_t*>(std::malloc(static_cast<size_t>(bytes)));
            screen.tableB = static_cast<uint16_t*>(std::malloc(static_cast<size_t>(bytes)));
            ok = screen.tableA && screen.tableB &&
                 io->read_file(fd, reinterpret_cast<uint8_t*>(screen.tableA), bytes) == bytes &&
                 io->read_file(fd, reinterpret_cast<uint8_t*>(screen.tableB), bytes) == bytes;
        }
    }
    io->close_file(fd);
    return ok;
}

} // namespace

// Mend: a screen name is a path below "RLE Screens/" taken from the file;
// an empty, "." or ".." part would reach outside that folder, so it is
// refused.
bool screen_path_safe(const char* name) {
    if (!name || std::strncmp(name, kScreenPrefix, std::strlen(kScreenPrefix)) != 0) return false;
    std::string path = name;
    std::replace(path.begin(), path.end(), '\\', '/');
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        std::string part = path.substr(start, slash - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = slash + 1;
    }
    return true;
}

namespace {

bool allocate_halving(std::vector<uint8_t>& buffer, RleAllocation what) {
    for (size_t size = kRleBufferMax; size >= kRleBufferMin; size /= 2) {
        if (rle_allocation_allowed && !rle_allocation_allowed(what, size)) continue;
        try {
            buffer.resize(size);
            return true;
        } catch (const std::bad_alloc&) {
        }
    }
    return false;
}

// The stored bytes of a band read in pieces through the file's read buffer.
// A block that straddles the end of the piece in the buffer is moved to the
// front of the buffer and the buffer is refilled behind it.
class FileBandSource final : public RleSource {
public:
    FileBandSource(PgbData& f, int64_t offset, int64_t size)
        : RleSource(size), f_(f), base_(offset) {}

    const uint8_t* peek(size_t n) override {
        std::vector<uint8_t>& buffer = f_.rle_read_buffer;
        const int64_t at = offset_;
        if (static_cast<int64_t>(n) > size_ - at) return nullptr;
        if (at >= start_ && at + static_cast<int64_t>(n) <= start_ + static_cast<int64_t>(fill_))
            return buffer.data() + (at - start_);
        size_t keep = 0;
        if (at >= start_ && at < start_ + static_cast<int64_t>(fill_)) {
            keep = fill_ - static_cast<size_t>(at - start_);
            std::memmove(buffer.data(), buffer.data() + (at - start_), keep);
        }
        start_ = at;
        fill_ = keep;
        // Mend: a block longer than the read buffer (a buffer halved down
        // for want of memory) gets a buffer of its size; it could never be
        // moved whole into the smaller one, and a sound band would fail.
        if (n > buffer.size()) buffer.resize(n);
        const size_t want =
            static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buffer.size() - fill_),
                                                  size_ - (at + static_cast<int64_t>(fill_))));
        if (want > 0 && (!io_seek(f_, base_ + at + static_cast<int64_t>(fill_)) ||
                         !io_read(f_, buffer.data() + fill_, static_cast<int64_t>(want)))) {
            failed_ = true;
            fill_ = 0;
            return nullptr;
        }
        fill_ += want;
        return buffer.data();
    }

    bool read_at(int64_t offset, uint8_t* to, size_t n) override {
        if (offset < 0 || offset > size_ || static_cast<int64_t>(n) > size_ - offset) return false;
        if (offset >= start_ &&
            offset + static_cast<int64_t>(n) <= start_ + static_cast<int64_t>(fill_)) {
            std::memcpy(to, f_.rle_read_buffer.data() + (offset - start_), n);
            return true;
        }
        if (!io_seek(f_, base_ + offset) || !io_read(f_, to, static_cast<int64_t>(n))) {
            failed_ = true;
            return false;
        }
        return true;
    }

private:
    PgbData& f_;
    int64_t base_;
    int64_t start_ = 0; // band offset of the buffer's first byte
    size_t fill_ = 0;   // bytes of the band in the buffer
};

} // namespace

bool rle_open_buffers(PgbData& f, bool reading) {
    if (reading) {
        if (allocate_halving(f.rle_read_buffer, RleAllocation::ReadBuffer)) return true;
    } else if (allocate_halving(f.write_buffer, RleAllocation::WriteBuffer)) {
        f.write_fill = 0;
        return true;
    }
    f.fail(kDevNoMemory);
    return false;
}

bool rle_flush(PgbData& f) {
    if (f.write_fill == 0) return true;
    if (!io_seek(f, f.write_buffer_position) ||
        !io_write(f, f.write_buffer.data(), static_cast<int64_t>(f.write_fill)))
        return false;
    f.write_buffer_position += static_cast<int64_t>(f.write_fill);
    f.write_fill = 0;
    return true;
}

namespace {

// Where the stored bytes of a band lie; false (with the error set) when the
// band tables do not describe bytes inside the file.
bool stored_extent(PgbData& f, int32_t band, int64_t& offset, int64_t& stored) {
    if (!rle_flush(f) || !load_tables(f)) return false;
    // Mend: the band is checked against the tables in memory as well as the
    // header's band count, which a header replaced after the tables were
    // loaded may have raised.
    if (!band_in_tables(f, band)) {
        f.fail(kDevFailure);
        return false;
    }
    stored = f.band_lengths[static_cast<size_t>(band)] & ~1u;
    offset = f.band_offsets[static_cast<size_t>(band)];
    if (stored == 0) return true;
    if (offset < 0 || offset > f.end_of_file || stored > f.end_of_file - offset) {
        f.fail(kDevFailure);
        return false;
    }
    return true;
}

} // namespace

// The whole stored band, for the hand-out of the variant device and for the
// earlier paint of a band being painted again.
bool rle_read_stored(PgbData& f, int32_t band, std::vector<uint8_t>& data) {
    data.clear();
    int64_t offset = 0;
    int64_t stored = 0;
    if (!stored_extent(f, band, offset, stored)) return false;
    if (stored == 0) return true;
    data.resize(static_cast<size_t>(stored));
    return io_seek(f, offset) && io_read(f, data.data(), stored);
}

int64_t rle_read_band(PgbData& f, int32_t band, uint8_t* buffer, int64_t length) {
    int64_t offset = 0;
    int64_t stored = 0;
    if (!stored_extent(f, band, offset, stored)) return -1;
    // A file opened for update has a write buffer only; its read buffer is
    // had on the first band read.
    if (f.rle_read_buffer.empty() && !rle_open_buffers(f, true)) return -1;
    BandGeometry g = band_geometry(f, band);
    RleGeometry rg;
    rg.bytes_per_line = f.layout().BytesInLine;
    rg.mask = f.rle_mask;
    rg.multi_channel = f.rle_interleaved;
    if (f.rle_interleaved) {
        rg.lines = g.lines;
        rg.channels = f.page().NumChannels >= 1 ? f.page().NumChannels : 1;
    } else {
        rg.lines = g.lines * g.channels_in_band;
        rg.channels = 1;
    }
    // Mend: at most the caller's length is cleared and expanded into, not
    // BytesInBand bytes whatever the buffer, which may be shorter.
    int64_t band_bytes = std::min<int64_t>(length, f.layout().BytesInBand);
    std::memset(buffer, 0, static_cast<size_t>(band_bytes));
    FileBandSource source(f, offset, stored);
    if (rle_expand_source(source, rg, buffer, static_cast<size_t>(band_bytes)) != 0) {
        // A failed read keeps the error of the underlying device.
        if (!source.failed() || f.error == 0) f.fail(kDevFailure);
        return -1;
    }
    return g.raw_size;
}

int64_t rle_write_band(PgbData& f, uint8_t* buffer, int64_t length) {
    int32_t band = f.params.rleBand;
    const BandLayout& layout = f.layout();
    // Mend: a band number outside 0..MaxBand-1, or past the tables in memory
    // (a header replaced after they were loaded may name more bands), would
    // index past the band tables, and fewer than 8 bytes cannot hold a
    // block's two header words, which would be read past the caller's buffer.
    if (!band_in_tables(f, band) || length < 8) {
        f.fail(kDevFailure);
        return -1;
    }
    int32_t paint = f.page().PaintNo;
    if (paint < 1) {
        PGB_ASSERT_LINE("Wrong partial paint no. ");
        f.fail(kDevFailure);
        return -1;
    }
    size_t bands = static_cast<size_t>(layout.MaxBand);
    if (f.rle_lines.size() != bands) {
        f.rle_lines.assign(bands, 0);
        f.rle_start.assign(bands, 0);
        f.rle_bytes.assign(bands, 0);
    }
    BandGeometry g = band_geometry(f, band);
    int64_t expected = static_cast<int64_t>(g.lines) * (f.rle_interleaved ? 1 : g.channels_in_band);
    auto b = static_cast<size_t>(band);
    if (f.rle_active_band != band) {
        if (f.rle_active_band >= 0 || expected <= 0) {
            // Mend: lines of another band while one is incomplete are refused;
            // both bands' bytes would otherwise be stored as one band. A band
            // with no lines (below the image, or a zero band height) is
            // refused too: its blocks would be stored as a band that no read
            // ever expands, a write reported as success for data that is lost.
            f.fail(kDevFailure);
            return -1;
        }
        f.rle_active_band = band;
        f.rle_lines[b] = 0;
        f.rle_bytes[b] = 0;
        f.rle_line_open = false;
        f.rle_old.clear();
        f.rle_old_cursor = 0;
        f.rle_old_entry = f.band_lengths[b];
        f.rle_old_offset = f.band_offsets[b];
        if (paint > 1 && !rle_read_stored(f, band, f.rle_old)) return abandon_band(f);
        f.rle_start[b] = data_end(f);
    }

    // Walk the caller's chain; every block must lie inside the buffer.
    // Mend: a block whose type is not 4 is refused ("Bad RLE block header")
    // like one of a bad length: stored, it would fail every later read of
    // the band.
    // Mend: the whole chain is checked before any of it is written. A bad
    // block found after earlier ones were written left them in the line,
    // and the line written again on a retry followed them: the band was
    // then stored with a wrong line and reported as written.
    bool end_of_line = f.params.rleEndOfLine != 0;
    uint8_t* end = buffer + length;
    for (uint8_t* block = buffer;;) {
        if (end - block < 8) {
            f.fail(kDevFailure);
            return -1;
        }
        uint32_t link = get32(block);
        uint32_t header = get32(block + 4);
        uint32_t block_length = header >> 16;
        if ((header & 0xFF) != kRleBlockType || block_length < 4 || block_length % 4 != 0 ||
            block_length + 4 > static_cast<uint64_t>(end - block)) {
            PGB_ASSERT_LINE("Bad RLE block header");
            f.fail(kDevFailure);
            return -1;
        }
        if (link == 0) break;
        if (link < block_length + 4 || link > static_cast<uint64_t>(end - block)) {
            f.fail(kDevFailure);
            return -1;
        }
        block += link;
    }
    if (!f.rle_line_open && paint > 1 && !merge_old_line(f)) return abandon_band(f);
    f.rle_line_open = true;
    for (uint8_t* block = buffer;;) {
        uint32_t link = get32(block);
        uint32_t block_length = get32(block + 4) >> 16;
        bool last = link == 0;
        // The caller's word is the distance to its next block, not an address
        // (a 32-bit word cannot hold one here); the file keeps its
        // meaning, non-zero for a line that goes on, as 1.
        uint32_t continuation = last ? (end_of_line ? 0 : 1) : 1;
        if (!append_block(f, continuation, block, block_length)) return abandon_band(f);
        block[5] = 0;
        f.rle_bytes[b] += block_length + 4;
        if (last) break;
        block += link;
    }
    if (end_of_line) {
        f.rle_line_open = false;
        if (++f.rle_lines[b] >= expected) {
            // Mend: a band total that its 32-bit length entry cannot hold is
            // refused; it would wrap and the band would be read short.
            if (f.rle_bytes[b] > 0xFFFFFFFEll) {
                f.fail(kDevLimit);
                return abandon_band(f);
            }
            f.band_lengths[b] = static_cast<uint32_t>(f.rle_bytes[b]);
            f.band_offsets[b] = f.rle_start[b];
            if (paint > 1) {
                if ((f.rle_old_entry & ~1u) != 0)
                    give_back(f, f.rle_old_offset, f.rle_old_entry & ~1u);
                // The repainted band goes into a hole when one fits; the end
                // of the file, where it was gathered, is free again.
                int64_t hole = take_hole(f, f.rle_bytes[b]);
                if (hole >= 0 && !move_band_into(f, band, hole)) return abandon_band(f);
            }
            f.tables_dirty = true;
            f.rle_active_band = -1;
            f.rle_old.clear();
        }
    }
    // Like any band write, the result is the band's raw size, not the bytes
    // of the blocks this call stored.
    return g.raw_size;
}

bool load_screens(PgbData& f) {
    f.screens_loaded = true;
    RleScreenData** tail = &f.page().RleScreens;
    while (*tail)
        tail = &(*tail)->next;
    for (const RleScreenEntry* entry = f.hdr.rleScreens; entry; entry = entry->next) {
        auto* screen = static_cast<RleScreenData*>(std::calloc(1, sizeof(RleScreenData)));
        char name[sizeof(entry->Name)];
        std::memcpy(name, entry->Name, sizeof(name));
        name[sizeof(name) - 1] = '\0';
        if (!screen) {
            f.fail(kDevNoMemory);
            return false;
        }
        *tail = screen;
        tail = &screen->next;
        screen->name = duplicate(name);
        screen->RleIndex = entry->RleIndex;
        screen->RleColor = entry->RleColor;
        if (!screen->name) {
            f.fail(kDevNoMemory);
            return false;
        }
        if (std::strncmp(name, kScreenPrefix, std::strlen(kScreenPrefix)) != 0) continue;
        std::string path = screen_folder_path(name);
        if (!screen_path_safe(name) || !read_screen_file(f, *screen, path)) {
            pgbkit::message("Error: Could not read screens for RLEindex %d stored in file %s ",
                            entry->RleIndex, path.c_str());
            f.fail(kDevFailure);
            return false;
        }
    }
    return true;
}

void free_screens(PgbData& f) {
    PageHeader& page = f.page();
    while (page.RleScreens) {
        RleScreenData* next = page.RleScreens->next;
        std::free(page.RleScreens->name);
        std::free(page.RleScreens->record);
        std::free(page.RleScreens->tableA);
        std::free(page.RleScreens->tableB);
        std::free(page.RleScreens);
        page.RleScreens = next;
    }
}

namespace {

// Stores one screen in the folder "RLE Screens/" + `base`; returns the file
// name used.
bool store_screen(const RleScreenData& screen, const std::string& base, std::string& file_name) {
    std::string folder = screen_folder_path(base.c_str());
    int error = 0;
    // Mend: the screen's folders are made when they are missing; a header
    // naming a new screen would otherwise fail its write, and a page opened
    // for update would be abandoned at close with its updates lost.
    if (make_directories(folder, error) != 0) return false;
    const uint8_t* record = screen.record;
    char prefix[16];
    std::snprintf(prefix, sizeof(prefix), "%02X%02X%02X%02X", record[0], record[4], record[8],
                  record[12]);
    uint8_t header[kScreenHeaderSize];
    screen_header(screen, header);
    // Mend: the numbers found are held in 64 bits; in an int the number after
    // 7FFFFFFF overflowed and could name (and truncate) an existing file.
    unsigned long long highest = 0;
    for (const std::string& name : list_files(folder)) {
        size_t at = name.find(std::string(prefix) + ".");
        if (at == std::string::npos) continue;
        highest = std::max(highest, std::strtoull(name.c_str() + at + 9, nullptr, 16));
        std::string path = folder + "/" + name;
        int fd = file_open(path.c_str(), kOpenRead, error);
        if (fd < 0) continue;
        uint8_t existing[kScreenHeaderSize + kScreenRecordSize];
        bool same = file_read(fd, existing, sizeof(existing), error) ==
                        static_cast<int64_t>(sizeof(existing)) &&
                    std::memcmp(existing, header, kScreenHeaderSize) == 0 &&
                    std::memcmp(existing + kScreenHeaderSize, record, kScreenRecordSize) == 0;
        file_close(fd, error);
        if (same) {
            file_name = name;
            return true;
        }
    }
    char made[32];
    // Mend: the next number comes from the 64-bit value above ("%03X" gives
    // it as many digits as it needs), so it cannot overflow onto the number
    // of an existing file; past the largest there is none, and the store
    // fails rather than re-using (and truncating) an existing screen file.
    if (highest == ULLONG_MAX) return false;
    std::snprintf(made, sizeof(made), "%s.%03llX", prefix, highest + 1);
    std::string path = folder + "/" + made;
    int fd = file_open(path.c_str(), kOpenWrite | kOpenCreate | kOpenTruncate, error);
    if (fd < 0) return false;
    uint32_t count = get32(record + 36);
    bool ok =
        file_write(fd, header, kScreenHeaderSize, error) ==
            static_cast<int64_t>(kScreenHeaderSize) &&
        file_write(fd, record, kScreenRecordSize, error) == static_cast<int64_t>(kScreenRecordSize);
    if (ok && count > 0) {
        if (!screen.tableA || !screen.tableB) {
            ok = false;
        } else {
            int64_t bytes = static_cast<int64_t>(count) * 2;
            ok = file_write(fd, screen.tableA, bytes, error) == bytes &&
                 file_write(fd, screen.tableB, bytes, error) == bytes;
        }
    }
    if (file_close(fd, error) != 0) ok = false;
    if (!ok) {
        file_delete(path.c_str(), error);
        return false;
    }
    file_name = made;
    return true;
}

// A name as stored and loaded back ("Screens/X/PPPPPPPP.NNN") names a
// screen file itself; its folder is the name without that last part. Other
// names (and names whose file is gone) are folders of their own.
std::string stored_screen_base(const std::string& name) {
    size_t slash = name.rfind('/');
    if (slash == std::string::npos || slash < std::strlen(kScreenPrefix)) return name;
    const std::string last = name.substr(slash + 1);
    auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    if (last.size() < 10 || last[8] != '.' || !std::all_of(last.begin(), last.begin() + 8, hex) ||
        !std::all_of(last.begin() + 9, last.end(), hex))
        return name;
    std::error_code error;
    if (!std::filesystem::is_regular_file(screen_folder_path(name.c_str()), error)) return name;
    return name.substr(0, slash);
}

} // namespace

bool store_screens(PgbData& f) {
    // Mend: the standard device never builds the list of screens in use, and
    // a header handed in by control 129 usually carries none; rebuilt from
    // that empty list, the rewritten header of a page opened for update would
    // lose the file's RleScreens entries. With no list loaded or given, the
    // entries read from the file are kept as they are.
    if (!f.screens_loaded && !f.page().RleScreens) return true;
    RleScreenEntry* entries = nullptr;
    RleScreenEntry** tail = &entries;
    auto fail = [&] {
        while (entries) {
            RleScreenEntry* next = entries->next;
            std::free(entries);
            entries = next;
        }
        f.fail(kDevFailure);
        return false;
    };
    for (const RleScreenData* screen = f.page().RleScreens; screen; screen = screen->next) {
        auto* entry = static_cast<RleScreenEntry*>(std::calloc(1, sizeof(RleScreenEntry)));
        if (!entry) return fail();
        *tail = entry;
        tail = &entry->next;
        entry->RleIndex = screen->RleIndex;
        entry->RleColor = screen->RleColor;
        std::string name = screen->name ? screen->name : "";
        if (name.compare(0, std::strlen(kScreenPrefix), kScreenPrefix) == 0) {
            std::string file_name;
            // Mend: a screen without its record is refused; storing it would
            // read through a null pointer.
            if (!screen_path_safe(name.c_str()) || !screen->record) return fail();
            // Mend: a screen list loaded by the variant device holds the
            // names as stored, each naming its screen file; taken as a folder
            // it could not be made, and a page whose header came from such a
            // list failed its header write (an update lost at close). Such a
            // screen is stored in the file's own folder, where its file is
            // found again and kept.
            std::string base = stored_screen_base(name);
            if (!store_screen(*screen, base, file_name)) return fail();
            name = base + "/" + file_name;
        }
        // Mend: a stored name that does not fit Name with its terminator fails
        // the header write instead of being copied past the end of Name.
        if (name.size() >= sizeof(entry->Name)) return fail();
        std::memcpy(entry->Name, name.c_str(), name.size() + 1);
    }
    while (f.hdr.rleScreens) {
        RleScreenEntry* next = f.hdr.rleScreens->next;
        std::free(f.hdr.rleScreens);
        f.hdr.rleScreens = next;
    }
    f.hdr.rleScreens = entries;
    return true;
}

} // namespace pgbrdwr
