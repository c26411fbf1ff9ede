// Per-file state of the page-buffer device and the steps that work on it:
// header reading and writing, band tables, band reading and writing, band
// placement, run-length bands and screens.
#pragma once

#include "pagebufio/pgb_records.h"
#include "pgbrdwr/device.h"
#include "pgbrdwr/pgb_device.h"

#include <cstdint>
#include <string>
#include <vector>

namespace pgbrdwr {

constexpr uint32_t kPgbDataMagic = 0xFEED;
constexpr int kFormatVersion = 17;
constexpr int64_t kHeaderSpare = 1109; // 1024 bytes of room plus the 85-byte marker
constexpr int64_t kFirstDataOffset = 4096;
// Sizes reported by controls 134 and 135. The in-memory records keep native
// pointer widths, so on a 64-bit build these are 128 and 48 bytes rather than
// the 120 and 28 of a 32-bit layout; the reader of the controls compares them
// with its own records, which are the same types.
constexpr size_t kColorantSize = sizeof(ColorantRecord);
constexpr size_t kScreenDataSize = sizeof(RleScreenData);

extern const char kEndMarker[];
constexpr size_t kEndMarkerLength = 85;

// One entry of the RleScreens array of the header.
struct RleScreenEntry {
    RleScreenEntry* next;
    char Name[255];
    int32_t RleIndex;
    int32_t RleColor;
};

// The record that the header dictionary is translated into: the header block
// with the list of RLE screens and the private value of version-11 headers.
struct PgbHeaderImage {
    PgbHeaderBlock block;
    RleScreenEntry* rleScreens;
    int32_t colorFactor;
};

struct PgbData {
    uint32_t magic = kPgbDataMagic;
    std::string name;
    int error = 0;
    int fd = -1;
    Device* io = nullptr;

    int64_t position = 0;
    bool position_known = false;
    int64_t end_of_file = 0;
    int64_t tables_position = 0;

    std::vector<uint32_t> band_lengths;
    std::vector<int64_t> band_offsets;
    bool tables_loaded = false;

    // Free-space list.
    bool holes_allocated = false;
    std::vector<uint32_t> hole_sizes;
    std::vector<int64_t> hole_offsets;
    int hole_count = -1;
    int64_t free_bytes = 0;

    // Sequential writes of run-length pages.
    std::vector<uint8_t> write_buffer;
    size_t write_fill = 0;
    int64_t write_buffer_position = 0;

    bool header_dirty = false;
    bool tables_dirty = false;
    bool header_read = false;
    bool header_set = false;

    PgbHeaderImage hdr{};
    int format_version = kFormatVersion;
    int open_flags = 0;
    bool read_only = false;
    bool created = false;
    bool busy = false;

    BandForm* scratch = nullptr;
    PgbWriteParams params{-1.0, {0, 0}, -1, 0};
    int32_t current_band = 0;

    // Run-length reading.
    bool run_length = false;
    int32_t rle_header_depth = 0;
    bool rle_interleaved = false;
    uint32_t rle_mask = 255;
    // Read buffer through which a band's records are read in pieces.
    std::vector<uint8_t> rle_read_buffer;
    size_t handout_offset = 0;
    int32_t handout_band = -1;
    std::vector<uint8_t> handout_data;
    // The list of screens in use (PageHeader +520) was built from the file's
    // RleScreens entries (variant device).
    bool screens_loaded = false;

    // Run-length writing: per band, the lines written and where the band began.
    std::vector<int32_t> rle_lines;
    std::vector<int64_t> rle_start;
    std::vector<int64_t> rle_bytes;
    int32_t rle_active_band = -1;
    bool rle_line_open = false;
    std::vector<uint8_t> rle_old; // earlier paint of the band being written
    size_t rle_old_cursor = 0;
    uint32_t rle_old_entry = 0;
    int64_t rle_old_offset = 0;

    PageHeader& page() { return hdr.block.pageHeader; }
    BandLayout& layout() { return hdr.block.bandLayout; }
    void fail(int code) { error = code; }
};

// ---- Underlying file access (tracks the position) ------------------------
bool io_seek(PgbData& f, int64_t position);
bool io_read(PgbData& f, void* buffer, int64_t length);
bool io_write(PgbData& f, const void* buffer, int64_t length);

// ---- Header (pgb_header.cpp) -------------------------------------------
void free_header_lists(PgbHeaderImage& image);
// Deep copy of the lists of `from` into `to` (whose lists must be empty).
bool copy_header_lists(PgbHeaderBlock& to, const PgbHeaderBlock& from);
bool copy_rle_entries(RleScreenEntry** to, const RleScreenEntry* from);
// Reads the header text (stops after the end marker); sets the format version.
bool read_header(PgbData& f);
// Writes the header; `creating` chooses the first data offset.
bool write_header(PgbData& f, bool creating);
// Bytes of the header text as it would be written now; -1 on failure.
int64_t measure_header(PgbData& f);
void convert_version11(PgbHeaderImage& image);
ColorantRecord* make_colorant(const char* name, uint32_t channel);

// ---- Band tables and geometry (pgb_bands.cpp) ----------------------------
int offset_width(const PgbData& f);
int64_t tables_size(const PgbData& f);
bool check_geometry(PgbData& f);
bool load_tables(PgbData& f);
bool write_tables(PgbData& f);
struct BandGeometry {
    int32_t lines;
    int32_t channels_in_band; // NumChannels for line-interleaved pages, else 1
    int64_t raw_size;
};
BandGeometry band_geometry(const PgbData& f, int32_t band);
// Whether `band` has an entry in the band tables in memory. The band count of
// the header is not enough: the header may be replaced (control 129, or a
// caller writing through the block that control 128 hands out) after the
// tables were loaded or created, and the tables keep their own size.
inline bool band_in_tables(const PgbData& f, int32_t band) {
    return band >= 0 && band < f.hdr.block.bandLayout.MaxBand &&
           static_cast<size_t>(band) < f.band_lengths.size() &&
           static_cast<size_t>(band) < f.band_offsets.size();
}
// Reads the current band. A compressed band is decoded into `buffer`, except on
// pages that leave decoding to a plug-in (PluginDecompression 0 or more): there
// it is handed out as stored unless `decode_all` is set. *as_stored tells
// whether the bytes left as stored: always for a raw band, and for a
// compressed band that was not decoded. `with_pad` hands out a raw band of
// odd size with its pad byte, as stored, when `length` has room for it.
int64_t read_pgb_band(PgbData& f, uint8_t* buffer, int64_t length, bool decode_all, bool* as_stored,
                      bool with_pad = false);
int64_t write_pgb_band(PgbData& f, uint8_t* buffer, int64_t length);

// ---- Placement (pgb_placement.cpp) --------------------------------------
void give_back(PgbData& f, int64_t offset, int64_t size);
// Offset of a hole strictly larger than `size`, or -1.
int64_t take_hole(PgbData& f, int64_t size);
bool compact(PgbData& f);
bool relocate_for_header(PgbData& f, int64_t new_data_offset);
int64_t growth_limit(const PgbData& f);

// ---- Run-length pages (pgb_runlength.cpp) -------------------------------
bool rle_open_buffers(PgbData& f, bool reading);
bool rle_flush(PgbData& f);
int64_t rle_read_band(PgbData& f, int32_t band, uint8_t* buffer, int64_t length);
// Writes the caller's chain of blocks to the band of the write parameters;
// returns the band's raw size, or -1.
int64_t rle_write_band(PgbData& f, uint8_t* buffer, int64_t length);
bool rle_read_stored(PgbData& f, int32_t band, std::vector<uint8_t>& data);
bool load_screens(PgbData& f);
void free_screens(PgbData& f);
bool store_screens(PgbData& f);
bool screen_path_safe(const char* name);

} // namespace pgbrdwr
