// Helpers of the page-buffer device tests: a temporary folder, the devices
// wired as the function interface wires them, header records and hand-made
// PageBuffer files of any header version.
#pragma once

#include "pagebufio/pgb_records.h"
#include "pgbrdwr/pgb_device.h"
#include "pgbrdwr/pseudo_device.h"
#include "platetest/temp.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace pgbtest {

// A folder of its own, removed with everything in it at the end.
using TempFolder = platetest::TempDir;

std::vector<uint8_t> read_file(const std::string& path);
void write_file(const std::string& path, const std::vector<uint8_t>& bytes);
bool file_exists(const std::string& path);

// The pseudo device and both page-buffer devices, initialised and wired.
struct Devices {
    Devices();
    int io_error = 0;
    std::unique_ptr<pgbrdwr::PseudoDevice> pseudo;
    pgbrdwr::DeviceDirectory directory;
    std::unique_ptr<pgbrdwr::PgbDevice> device;
    std::unique_ptr<pgbrdwr::PgbRawDevice> raw;
};

struct Geometry {
    int32_t width = 64;  // ImageWidth
    int32_t height = 40; // ImageHeight
    int32_t bytes_in_line = 8;
    int32_t band_height = 8;
    int32_t channels = 1;
    int32_t style = 1;
    int32_t compressed = 0;
};

// A header block of the current version for the geometry.
PgbHeaderBlock make_block(const Geometry& g);
int32_t band_count(const Geometry& g);

// A scratch form with its own buffer.
struct Scratch {
    explicit Scratch(int32_t size) : buffer(static_cast<size_t>(size)) {
        form = BandForm{2, 0, size, 0, buffer.data()};
    }
    std::vector<uint8_t> buffer;
    BandForm form;
};

// Creates a file through the device: header, then the bands in order.
void create_file(pgbrdwr::PgbDevice& device, const std::string& path, const PgbHeaderBlock& block,
                 const std::vector<std::vector<uint8_t>>& bands, double ratio);

// Reads every band of a file through the device.
std::vector<std::vector<uint8_t>> read_bands(pgbrdwr::PgbDevice& device, const std::string& path);

// Band contents that compress well, and random ones that do not.
std::vector<uint8_t> pattern_band(size_t size, int seed);
std::vector<uint8_t> noise_band(size_t size, int seed);

// Header text by hand: "/PGB \r\n<<\r\n" then "\t/key value\r\n" lines, the
// arrays given, and ">>".
using KeyValues = std::vector<std::pair<std::string, std::string>>;
KeyValues current_keys(const Geometry& g, int version);
std::string header_text(const KeyValues& keys, const std::string& arrays);
std::string empty_arrays();

// A whole file: text, padding to 4096 - 85, the end marker, band tables with
// `width`-byte offsets, then the stored bands (lengths as given).
std::vector<uint8_t> build_file(const std::string& text, int32_t max_band, int width,
                                const std::vector<std::vector<uint8_t>>& stored,
                                const std::vector<bool>& compressed = {});

uint32_t le32(const uint8_t* p);
uint64_t le64(const uint8_t* p);

} // namespace pgbtest
