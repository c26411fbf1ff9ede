/*
 * Builds PGB files and the device stack that tests use to write and read them back. One path goes
 * through the devices: a geometry becomes a header block, which is written with its bands and
 * later read back through the same kind of device. The other bypasses the devices and assembles
 * the file bytes by hand from key/value text, a marker, two band tables and the stored data. Both
 * take their band counts and sizes from the same geometry arithmetic, so their results can be
 * compared.
 */
#include "pgb_fixtures.h"

#include "psio/psio.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

namespace pgbtest {

namespace {

// The text is 85 characters without its terminating NUL, the count that build_file copies and
// subtracts.
const char kMarker[] =
    "\n%%PGBEndHeader: *** DO NOT ALTER THIS COMMENT (OR ANYTHING BEYOND IT) ***\n\npgbimage\n";

} // namespace

// A file that cannot be opened yields an empty vector, the same result as an empty file.
std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

bool file_exists(const std::string& path) {
    return std::filesystem::exists(path);
}

// The PostScript layer is started only if its state is still 0, so several fixtures can be built
// in one process. The directory gets a non-owning pointer to the pseudo device, which must be
// there before the other two are told to use "PseudoPGB" as their IODevice.
Devices::Devices() {
    if (psio::PS_state() == 0) psio::PS_initialise();
    pseudo = std::make_unique<pgbrdwr::PseudoDevice>(&io_error);
    directory.add(pseudo.get());
    device = std::make_unique<pgbrdwr::PgbDevice>(&directory);
    raw = std::make_unique<pgbrdwr::PgbRawDevice>(&directory);
    pseudo->initialise();
    device->initialise();
    raw->initialise();
    pgbrdwr::ParamValue io{pgbrdwr::kParamString, "PseudoPGB", 0};
    device->set_param("IODevice", io);
    raw->set_param("IODevice", io);
}

// Rounds up so that a partial last band counts: height 100 with band height 32 gives 131 / 32 = 4.
// Style 4 stores separate bands per channel, so three channels make that 12.
int32_t band_count(const Geometry& g) {
    int32_t per_channel = (g.height + g.band_height - 1) / g.band_height;
    return g.style == 4 ? per_channel * g.channels : per_channel;
}

PgbHeaderBlock make_block(const Geometry& g) {
    // Zero-initialising leaves fields not set below at 0 and unused strings empty.
    PgbHeaderBlock block{};
    PageHeader& page = block.pageHeader;
    page.PageHeaderVersion = 17;
    page.ImageWidth = g.width;
    page.ImageHeight = g.height;
    page.XResolution = 2400;
    page.YResolution = 2400;
    page.NumChannels = g.channels;
    page.InterleavingStyle = g.style;
    page.RasterDepth = 1;
    page.ColorBits[0] = 1;
    page.PluginDecompression = -1;
    page.PaintNo = 1;
    std::strcpy(page.JobName, "plate job");
    std::strcpy(page.ColorantFamily, "DeviceGray");
    BandLayout& layout = block.bandLayout;
    layout.BytesInLine = g.bytes_in_line;
    layout.BandHeight = g.band_height;
    // In style 3 one band carries the lines of all channels: 16 bytes per line, 32 lines and 3
    // channels give 1536 bytes.
    layout.BytesInBand = g.bytes_in_line * g.band_height * (g.style == 3 ? g.channels : 1);
    layout.MaxBand = band_count(g);
    layout.Compressed = g.compressed;
    std::strcpy(block.DeviceName, "platesetter");
    return block;
}

// Returns void because the ASSERT macros leave the function on failure; the caller still carries
// on after that. The scratch buffer is sized from the block and lives until after the close.
void create_file(pgbrdwr::PgbDevice& device, const std::string& path, const PgbHeaderBlock& block,
                 const std::vector<std::vector<uint8_t>>& bands, double ratio) {
    using namespace pgbkit;
    int fd = device.open_file(path.c_str(), kOpenWrite | kOpenCreate | kOpenTruncate);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(
        device.ioctl(fd, pgbrdwr::PGBIOCTL_SETPAGEHEADER, const_cast<PgbHeaderBlock*>(&block)), 0);
    Scratch scratch(block.bandLayout.BytesInBand);
    ASSERT_EQ(device.ioctl(fd, pgbrdwr::PGBIOCTL_SCRATCHFORM, &scratch.form), 0);
    pgbrdwr::PgbWriteParams params{ratio, {0, 0}, -1, 0};
    ASSERT_EQ(device.ioctl(fd, pgbrdwr::PGBIOCTL_WRITEPARAM, &params), 0);
    for (size_t b = 0; b < bands.size(); ++b) {
        int64_t band = static_cast<int64_t>(b);
        // The seek position is a band index, not a byte offset.
        ASSERT_EQ(device.seek_file(fd, &band, 0), 1);
        // Writing from a copy keeps the caller's const data out of the device's reach.
        std::vector<uint8_t> copy = bands[b];
        ASSERT_GE(device.write_file(fd, copy.data(), static_cast<int64_t>(copy.size())), 0);
    }
    ASSERT_EQ(device.close_file(fd), 0);
}

// Uses EXPECT rather than ASSERT since it returns a value; a failed open gives an empty list. Band
// size and count come from the file's own header, so the scratch form can only be set up after
// that is fetched.
std::vector<std::vector<uint8_t>> read_bands(pgbrdwr::PgbDevice& device, const std::string& path) {
    std::vector<std::vector<uint8_t>> bands;
    int fd = device.open_file(path.c_str(), pgbkit::kOpenRead);
    EXPECT_GE(fd, 0);
    if (fd < 0) return bands;
    PgbHeaderBlock* block = nullptr;
    EXPECT_EQ(device.ioctl(fd, pgbrdwr::PGBIOCTL_GETPAGEHEADER, &block), 0);
    int32_t size = block->bandLayout.BytesInBand;
    Scratch scratch(size);
    device.ioctl(fd, pgbrdwr::PGBIOCTL_SCRATCHFORM, &scratch.form);
    for (int32_t b = 0; b < block->bandLayout.MaxBand; ++b) {
        // Zero filling means a short read leaves zeros at the end, and the returned band keeps its
        // full size.
        std::vector<uint8_t> band(static_cast<size_t>(size), 0);
        int64_t at = b;
        EXPECT_EQ(device.seek_file(fd, &at, 0), 1);
        EXPECT_GE(device.read_file(fd, band.data(), size), 0) << "band " << b;
        bands.push_back(band);
    }
    EXPECT_EQ(device.close_file(fd), 0);
    return bands;
}

// Compressible data: a 16-byte run of 0xFF in every 80 bytes, shifted by the seed, with sparse odd
// values between. Seed 0 fills bytes 0-15 and 80-95, and sets byte 29 to 29.
std::vector<uint8_t> pattern_band(size_t size, int seed) {
    std::vector<uint8_t> band(size, 0);
    for (size_t i = 0; i < size; ++i) {
        if ((i / 16 + static_cast<size_t>(seed)) % 5 == 0)
            band[i] = 0xFF;
        else if ((i * 7 + static_cast<size_t>(seed)) % 29 == 0)
            band[i] = static_cast<uint8_t>(i + static_cast<size_t>(seed));
    }
    return band;
}

// The same seed gives the same bytes on any platform, as the standard fixes the mt19937 sequence;
// the data hardly compresses.
std::vector<uint8_t> noise_band(size_t size, int seed) {
    std::mt19937 random(static_cast<unsigned>(seed));
    std::vector<uint8_t> band(size);
    for (auto& byte : band)
        byte = static_cast<uint8_t>(random());
    return band;
}

// Values are already in PostScript syntax, with strings in parentheses and arrays in brackets. The
// version changes only its own entry, not the set of keys. Job name, job number and page number
// differ from those in make_block.
KeyValues current_keys(const Geometry& g, int version) {
    PgbHeaderBlock block = make_block(g);
    auto n = [](int32_t v) { return std::to_string(v); };
    const BandLayout& l = block.bandLayout;
    KeyValues keys = {
        {"PageHeaderVersion", n(version)},
        {"HighByteFirst", "false"},
        {"BandHeight", n(l.BandHeight)},
        {"BytesInLine", n(l.BytesInLine)},
        {"BytesInBand", n(l.BytesInBand)},
        {"TrimStart", "0"},
        {"TrimEnd", "0"},
        {"MaxBand", n(l.MaxBand)},
        {"Compressed", n(l.Compressed)},
        {"DeviceName", "(platesetter)"},
        {"DeviceSpecifier", "[ 0 0 0 0 0 0 0 0 ]"},
        {"XResolution", "2400"},
        {"YResolution", "2400"},
        {"PrintQuality", "0"},
        {"ImageNegate", "false"},
        {"MarginNegate", "false"},
        {"Exposure", "0"},
        {"XNegEnhance", "0"},
        {"YNegEnhance", "0"},
        {"MediaSelect", "0"},
        {"MediaOffset", "0"},
        {"MediaWidth", "0"},
        {"FFFF", "0"},
        {"LeftMargin", "0"},
        {"RightMargin", "0"},
        {"TopMargin", "0"},
        {"BottomMargin", "0"},
        {"ImageWidth", n(g.width)},
        {"ImageHeight", n(g.height)},
        {"DataWidth", "0"},
        {"CutAfterPage", "false"},
        {"PrePageFeed", "0"},
        {"PostPageFeed", "0"},
        {"NoCopies", "1"},
        {"CtCopies", "0"},
        {"QueueType", "false"},
        {"JobNumber", "7"},
        {"PageNumber", "3"},
        {"JobName", "(old job)"},
        {"Locked", "false"},
        {"MediaCenterPageWidth", "false"},
        {"ColorType", "0"},
        {"ColorBits", "[ 1 0 0 0 ]"},
        {"ColorValues", "[ 0 0 0 0 ]"},
        {"ColorName", "(Black)"},
        {"TrimThePage", "false"},
        {"XResFrac", "0.0"},
        {"YResFrac", "0.0"},
        {"RunLength", "false"},
        {"ScreenDataCount", "0"},
        {"PluginDecompression", "-1"},
        {"InsertSheet", "false"},
        {"PaintNo", "1"},
        {"MediaCenterPageLength", "false"},
        {"MediaHeight", "0"},
        {"RleScreenControl", "()"},
        {"RleScreenGenNum", "0"},
        {"Accelerator", "()"},
        {"CollateCopies", "false"},
        {"RunOverlap", "true"},
        {"OutputAttributes", "0"},
        {"NumSeparations", "1"},
        {"NumChannels", n(g.channels)},
        {"InterleavingStyle", n(g.style)},
        {"RasterDepth", "1"},
        {"RasterFormat", "0"},
        {"ColorantFamily", "(DeviceGray)"},
        {"DeviceType", "(ctp)"},
        {"Plugin", "()"},
        {"DeviceAddress", "(local)"},
    };
    return keys;
}

std::string empty_arrays() {
    return "\t/RleScreens \r\n\t[\r\n\t]\r\n\r\n\t/Colorants \r\n\t[\r\n\t]\r\n\r\n"
           "\t/PaperType \r\n\t[\r\n\t]\r\n\r\n";
}

// The arrays text goes in verbatim before the closing brackets, so it must bring its own tabs and
// line ends.
std::string header_text(const KeyValues& keys, const std::string& arrays) {
    std::string text = "/PGB \r\n<<\r\n";
    for (const auto& [key, value] : keys)
        text += "\t/" + key + " " + value + "\r\n";
    text += arrays;
    text += ">>\r\n\r\n\r\n";
    return text;
}

// Layout: text padded with spaces, marker ending at byte 4096, 4-byte lengths, offsets of the
// given width, then band data. With max_band 4 and width 8 the tables take 48 bytes and data
// starts at 4144. Text must fit in 4011 bytes, and stored must not exceed max_band; bands without
// data keep zero entries.
std::vector<uint8_t> build_file(const std::string& text, int32_t max_band, int width,
                                const std::vector<std::vector<uint8_t>>& stored,
                                const std::vector<bool>& compressed) {
    std::vector<uint8_t> file(text.begin(), text.end());
    const size_t data_offset = 4096;
    file.resize(data_offset - 85, ' ');
    file.insert(file.end(), kMarker, kMarker + 85);
    size_t tables = static_cast<size_t>(max_band) * (4 + static_cast<size_t>(width));
    file.resize(data_offset + tables, 0);
    uint64_t at = data_offset + tables;
    for (size_t b = 0; b < stored.size(); ++b) {
        uint32_t length = static_cast<uint32_t>(stored[b].size());
        // The low bit of the length marks compression: 100 bytes are recorded as 101, while the
        // next offset still advances by 100. Bands past the end of the flag list count as
        // uncompressed.
        if (b < compressed.size() && compressed[b]) length |= 1;
        std::memcpy(file.data() + data_offset + 4 * b, &length, 4);
        // Copies the first width bytes of the 64-bit offset, its low part on a little-endian host,
        // so width may be at most 8.
        std::memcpy(file.data() + data_offset + 4 * static_cast<size_t>(max_band) + width * b, &at,
                    static_cast<size_t>(width));
        file.insert(file.end(), stored[b].begin(), stored[b].end());
        at += stored[b].size();
    }
    return file;
}

// memcpy allows unaligned addresses; the bytes are taken in host order, which is little-endian on
// such hosts.
uint32_t le32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

uint64_t le64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

} // namespace pgbtest
