// The PD_ function interface: a page written in mode 257 and read back in
// mode 0, argument and handle checks, update mode, aborts, bad bands, and the
// module loaded by name.
#include "pagebufio/pagebufio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include "platetest/temp.h"

namespace {

// PD_initialise answers PD_ALREADY_INITIALISED once the state is set, so the linked library is
// initialised here, once for the whole run, and not in each fixture. It leaves state 2, in which
// refused arguments and handles are also reported as messages that the tests capture.
class Environment : public testing::Environment {
public:
    void SetUp() override { ASSERT_EQ(PD_initialise(), PD_OK); }
};

// GoogleTest owns and deletes the object. The variable exists to make the registration run during
// static initialisation, before the tests start.
testing::Environment* const environment = testing::AddGlobalTestEnvironment(new Environment);

// A file that cannot be opened gives an empty vector rather than an error, so the size matters
// before bytes are picked out by offset.
std::vector<uint8_t> read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
}

// The descriptor points at the fixture's own page and layout, so a test changes what the next open
// hands in by editing those members. An open in PD_MODE_READ with this descriptor overwrites both
// from the file, and any list pointers then left in page belong to the open instance.
class PagebufTest : public testing::Test {
protected:
    void SetUp() override {
        folder = platetest::MakeTempFolder("pagebufio");

        page = PageHeader{};
        page.PageHeaderVersion = 17;
        page.ImageWidth = 512;
        page.ImageHeight = 100;
        page.NumChannels = 1;
        page.InterleavingStyle = 1;
        page.RasterDepth = 1;
        page.PluginDecompression = -1;
        page.JobNumber = 42;
        std::strcpy(page.JobName, "job forty-two");
        layout = BandLayout{};
        // 512 pixels at one bit each make 64 bytes. 100 lines in bands of 16 give six full bands
        // (96 lines) and a seventh for the other 4.
        layout.BytesInLine = 64;
        layout.BandHeight = 16;
        layout.BytesInBand = 64 * 16;
        layout.MaxBand = 7; // the last band holds 4 lines
        descriptor = PgbHeaderDescriptor{};
        descriptor.pageHeader = &page;
        descriptor.bandLayout = &layout;
        // PD_file_open turns bit 0 into a ratio limit of 1.0, which transfer passes to the device
        // before each write; without the bit the limit is 0.0.
        descriptor.flags = 1;
        std::strcpy(descriptor.DeviceName, "setter");
        std::strcpy(descriptor.DeviceAddress, "an address that is longer than thirty-one");
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    std::string path(const char* name) const { return folder + "/" + name; }

    // Blocks of 8 bytes are 0xFF where block number plus band divides by 3: band 0 sets bytes 0-7,
    // 24-31 and 48-55, band 1 sets 16-23 and 40-47. Elsewhere the byte whose index equals the line
    // is 0x81. Neighbouring bands therefore differ, while bands three apart carry the same lines.
    // Band 6 has only 4 lines, and the rest of its buffer stays zero.
    std::vector<uint8_t> band_data(int32_t band) const {
        std::vector<uint8_t> data(static_cast<size_t>(layout.BytesInBand), 0);
        int32_t lines = band == 6 ? 4 : 16;
        for (int32_t line = 0; line < lines; ++line)
            for (int32_t x = 0; x < 64; ++x)
                data[static_cast<size_t>(line * 64 + x)] =
                    static_cast<uint8_t>((x / 8 + band) % 3 == 0 ? 0xFF : (x == line ? 0x81 : 0));
        return data;
    }

    // Writes every band in mode 257 and closes.
    void write_page(const std::string& name) {
        int32_t handle = 0;
        // A failed ASSERT_ leaves only this helper, not the test that called it. The macro also
        // needs a function returning void, which is why the helper reports nothing back.
        ASSERT_EQ(PD_file_open(name.c_str(), PD_MODE_CREATE, &descriptor, &handle), PD_OK);
        // No seek is needed: the open starts at band 0 and each successful write moves the current
        // band on by one.
        for (int32_t band = 0; band < layout.MaxBand; ++band) {
            std::vector<uint8_t> data = band_data(band);
            int32_t size = layout.BytesInBand;
            ASSERT_EQ(PD_file_write(handle, data.data(), &size), PD_OK);
        }
        ASSERT_EQ(PD_file_close(handle), PD_OK);
    }

    std::string folder;
    PageHeader page{};
    BandLayout layout{};
    PgbHeaderDescriptor descriptor{};
};

// Checks the stored bytes first and the read interface second. The file is a 4096-byte header,
// seven 4-byte lengths, seven 8-byte offsets and then the band data.
TEST_F(PagebufTest, CompressedPageWrittenInMode257ReadsBackInMode0) {
    std::string name = path("page.pgb");
    write_page(name);

    std::vector<uint8_t> file = read_all(name);
    std::string text(file.begin(), file.begin() + 4096);
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    EXPECT_EQ(text.rfind("/PGB \r\n<<\r\n\t/PageHeaderVersion 17\r\n", 0), 0u);
    // The closing text is exactly 85 characters long, so it must fill the end of the 4096-byte
    // header with nothing behind it.
    EXPECT_EQ(text.substr(4096 - 85), "\n%%PGBEndHeader: *** DO NOT ALTER THIS COMMENT (OR "
                                      "ANYTHING BEYOND IT) ***\n\npgbimage\n");
    // The length table starts right after the header. Bit 0 of an entry marks a compressed band,
    // and the remaining bits give the stored length.
    uint32_t first_length = 0;
    std::memcpy(&first_length, file.data() + 4096, 4);
    EXPECT_EQ(first_length & 1, 1u) << "stored compressed";
    // The offset table follows the 4 * 7 = 28 bytes of lengths. Both tables take 12 bytes per
    // band, so the first band's data starts at 4096 + 84 = 4180.
    uint64_t first_offset = 0;
    std::memcpy(&first_offset, file.data() + 4096 + 4 * 7, 8);
    EXPECT_EQ(first_offset, 4096u + 12 * 7);

    PageHeader read_page{};
    BandLayout read_layout{};
    PgbHeaderDescriptor in{};
    in.pageHeader = &read_page;
    in.bandLayout = &read_layout;
    int32_t handle = 0;
    ASSERT_EQ(PD_file_open(name.c_str(), PD_MODE_READ, &in, &handle), PD_OK);
    EXPECT_EQ(read_page.JobNumber, 42);
    EXPECT_STREQ(read_page.JobName, "job forty-two");
    // The layout handed in for writing left these two fields zero, so the values can only have
    // been filled in by the open for reading.
    EXPECT_EQ(read_layout.ImageWidth, 512);
    EXPECT_EQ(read_layout.ImageHeight, 100);
    EXPECT_EQ(read_layout.MaxBand, 7);
    EXPECT_STREQ(in.DeviceName, "setter");
    // The header block has 256 bytes for the address and the descriptor 32. copy_string keeps the
    // last byte for the terminator, so at most 31 characters come back.
    EXPECT_EQ(std::strlen(in.DeviceAddress), 31u);
    int32_t size = read_layout.BytesInBand;
    for (int32_t band = 0; band < 7; ++band) {
        // The short last band is read into a buffer of 0x77 to show where the read stops: 4 * 64 =
        // 256 bytes are replaced and the other 768 must keep their value.
        std::vector<uint8_t> data(static_cast<size_t>(size), band == 6 ? 0x77 : 0);
        ASSERT_EQ(PD_file_read(handle, data.data(), &size), PD_OK) << band;
        std::vector<uint8_t> expected = band_data(band);
        if (band == 6) // the rest of the caller's buffer is left as it was
            std::fill(expected.begin() + 4 * 64, expected.end(), 0x77);
        EXPECT_EQ(data, expected) << band;
    }
    std::vector<uint8_t> extra(static_cast<size_t>(size));
    // Seven reads have moved the current band to 7, which equals MaxBand, so transfer refuses
    // before it reaches the device. The handle stays usable, as the seek back to band 2 shows.
    EXPECT_EQ(PD_file_read(handle, extra.data(), &size), PD_BAD_BAND);
    EXPECT_EQ(PD_file_seek(handle, 2), PD_OK);
    ASSERT_EQ(PD_file_read(handle, extra.data(), &size), PD_OK);
    EXPECT_EQ(extra, band_data(2));
    EXPECT_EQ(PD_file_close(handle), PD_OK);
}

// Pages of the round-trip table: every line of the page is made by `line`.
struct PatternCase {
    const char* name;
    int32_t bytes_in_line;
    int32_t band_height;
    int32_t image_height;
    bool compresses; // band 0 is expected to be stored compressed
    // The row counts from the top of the page, not of the band, so a pattern runs on across band
    // boundaries. A plain function pointer is enough because the lambdas in the table capture
    // nothing.
    uint8_t (*byte)(int32_t row, int32_t x);
};

// The bytes depend only on row and x, so the expected data can be computed again after the write
// instead of being kept. The arithmetic is unsigned because the products are meant to wrap.
uint8_t noise(int32_t row, int32_t x) {
    uint32_t v = static_cast<uint32_t>(row) * 2654435761u ^ static_cast<uint32_t>(x) * 40503u;
    v ^= v >> 13;
    v *= 0x5bd1e995u;
    return static_cast<uint8_t>(v ^ (v >> 15));
}

const PatternCase kPatterns[] = {
    {"pairs of set lines every 29 rows", 32, 32, 96, true,
     [](int32_t row, int32_t) -> uint8_t { return row % 29 < 2 ? 0xFF : 0x00; }},
    {"all 0xFF", 32, 32, 96, true, [](int32_t, int32_t) -> uint8_t { return 0xFF; }},
    {"all zero", 32, 16, 40, true, [](int32_t, int32_t) -> uint8_t { return 0x00; }},
    {"alternating 0xFF and zero lines", 32, 16, 64, true,
     [](int32_t row, int32_t) -> uint8_t { return row % 2 ? 0x00 : 0xFF; }},
    {"alternating bits, inverted every line", 32, 16, 48, true,
     [](int32_t row, int32_t) -> uint8_t { return row % 2 ? 0x55 : 0xAA; }},
    {"random bytes", 32, 16, 48, false, noise},
    {"single set bit per line", 32, 16, 64, true,
     [](int32_t row, int32_t x) -> uint8_t {
         // The set bit moves 7 places per row and wraps at the 256 bits of a line. Row 5 gives bit
         // 35, which is byte 4 with value 0x08; row 37 gives 259 % 256 = 3, byte 0 with value
         // 0x08.
         int32_t bit = (row * 7) % 256;
         return x == bit / 8 ? static_cast<uint8_t>(1u << (bit % 8)) : 0;
     }},
    {"odd band height, short last band", 32, 7, 31, true,
     [](int32_t row, int32_t x) -> uint8_t { return (row + x / 4) % 5 == 0 ? 0xFF : 0x00; }},
    {"last band of one line starting with 0xFF", 32, 32, 65, true,
     [](int32_t row, int32_t) -> uint8_t { return row % 32 == 0 ? 0xFF : 0x00; }},
    {"lines not a multiple of four bytes", 6, 9, 40, true,
     [](int32_t row, int32_t x) -> uint8_t { return x == row % 6 ? 0xFF : (x == 5 ? 0x81 : 0); }},
};

// Writes the case's page compressed, checks how band 0 was stored and reads
// every band back in mode 0.
void round_trip(const std::string& name, const PatternCase& c, PgbHeaderDescriptor& descriptor) {
    // The caller must have filled the descriptor's layout to match the case. Buffer sizes come
    // from the layout, but rows and bands come from the case.
    BandLayout& layout = *descriptor.bandLayout;
    // Rounds up so that a partial band counts: (31 + 7 - 1) / 7 = 5 bands.
    int32_t bands = (c.image_height + c.band_height - 1) / c.band_height;
    // Builds a fresh buffer on each call. A compressed write can change the buffer it is given, so
    // the expected bytes must not come from the one that was written. Lines past the end of the
    // page stay zero.
    auto band_of = [&](int32_t band) {
        std::vector<uint8_t> data(static_cast<size_t>(layout.BytesInBand), 0);
        for (int32_t line = 0; line < c.band_height; ++line) {
            int32_t row = band * c.band_height + line;
            if (row >= c.image_height) break;
            for (int32_t x = 0; x < c.bytes_in_line; ++x)
                data[static_cast<size_t>(line * c.bytes_in_line + x)] = c.byte(row, x);
        }
        return data;
    };
    int32_t handle = 0;
    ASSERT_EQ(PD_file_open(name.c_str(), PD_MODE_CREATE, &descriptor, &handle), PD_OK);
    for (int32_t band = 0; band < bands; ++band) {
        std::vector<uint8_t> data = band_of(band);
        int32_t size = layout.BytesInBand;
        ASSERT_EQ(PD_file_write(handle, data.data(), &size), PD_OK) << band;
    }
    ASSERT_EQ(PD_file_close(handle), PD_OK);

    std::vector<uint8_t> file = read_all(name);
    // Guards the copy below, which reads the first entry of the length table.
    ASSERT_GE(file.size(), 4096u + 4);
    uint32_t first_length = 0;
    std::memcpy(&first_length, file.data() + 4096, 4);
    // Compared in both directions: a band expected to be raw must not carry the compressed bit
    // either.
    EXPECT_EQ((first_length & 1) != 0, c.compresses) << "band 0 stored compressed";

    PageHeader read_page{};
    BandLayout read_layout{};
    // The flags can be 0 for reading, because the ratio limit made from them is passed on only by
    // writes.
    PgbHeaderDescriptor in{&read_page, &read_layout, 0, {}, {}, {}, {}};
    ASSERT_EQ(PD_file_open(name.c_str(), PD_MODE_READ, &in, &handle), PD_OK);
    // The page's own value must come back as it was stored, although the library decodes the bands
    // whichever value it holds.
    EXPECT_EQ(read_page.PluginDecompression, descriptor.pageHeader->PluginDecompression);
    for (int32_t band = 0; band < bands; ++band) {
        std::vector<uint8_t> data(static_cast<size_t>(layout.BytesInBand), 0x5A);
        int32_t size = layout.BytesInBand;
        ASSERT_EQ(PD_file_read(handle, data.data(), &size), PD_OK) << band;
        std::vector<uint8_t> expected = band_of(band);
        // For 31 lines in bands of 7, the last band has min(7, 31 - 28) = 3 lines, so 3 * 32 = 96
        // bytes are compared with the pattern and the rest with the fill value.
        int32_t lines = std::min(c.band_height, c.image_height - band * c.band_height);
        // The rest of the caller's buffer behind a short last band stays.
        std::fill(expected.begin() + lines * c.bytes_in_line, expected.end(), uint8_t{0x5A});
        EXPECT_EQ(data, expected) << "band " << band;
    }
    EXPECT_EQ(PD_file_close(handle), PD_OK);
}

TEST_F(PagebufTest, PatternsWrittenCompressedReadBack) {
    for (const PatternCase& c : kPatterns) {
        // -1: this library decodes; 0 (a zero-filled header): the page asks
        // for plug-in decompression, which PD_file_read cannot hand out.
        for (int32_t plugin : {-1, 0}) {
            SCOPED_TRACE(std::string(c.name) + ", PluginDecompression " + std::to_string(plugin));
            page = PageHeader{};
            page.PageHeaderVersion = 17;
            page.ImageWidth = c.bytes_in_line * 8;
            page.ImageHeight = c.image_height;
            page.ColorType = 1;
            page.ColorBits[0] = 1;
            page.RasterDepth = 1;
            page.NumChannels = 1;
            page.InterleavingStyle = 1;
            page.PluginDecompression = plugin;
            layout = BandLayout{};
            layout.BytesInLine = c.bytes_in_line;
            layout.BandHeight = c.band_height;
            layout.BytesInBand = c.bytes_in_line * c.band_height;
            // Must agree with the band count round_trip works out, since a write at or past
            // MaxBand is refused with PD_BAD_BAND.
            layout.MaxBand = (c.image_height + c.band_height - 1) / c.band_height;
            descriptor.flags = 1;
            // One file name serves every case because PD_MODE_CREATE truncates what the previous
            // case left.
            round_trip(path("pattern.pgb"), c, descriptor);
        }
    }
}

// A page built from a zero-filled header (so PluginDecompression 0): 1-bit,
// 256 x 96, three bands of 32 lines, 0xFF lines where row % 29 < 2. Its
// compressed bands read back as the coded blocks (first byte the mode, 7)
// while raw bands were right.
TEST_F(PagebufTest, CompressedBandsOfAZeroFilledHeaderReadBackDecoded) {
    page = PageHeader{};
    page.PageHeaderVersion = 17;
    page.ImageWidth = 256;
    page.ImageHeight = 96;
    page.ColorType = 1;
    layout = BandLayout{};
    layout.BytesInLine = 32;
    layout.BandHeight = 32;
    layout.BytesInBand = 32 * 32;
    layout.MaxBand = 3;
    // The same page is stored both ways, so the raw run serves as a control for the compressed
    // one.
    for (uint16_t flags : {uint16_t{1}, uint16_t{0}}) {
        SCOPED_TRACE("flags " + std::to_string(flags));
        descriptor.flags = flags;
        std::string name = path(flags ? "compressed.pgb" : "raw.pgb");
        round_trip(name,
                   {"pairs", 32, 32, 96, flags == 1,
                    [](int32_t row, int32_t) -> uint8_t { return row % 29 < 2 ? 0xFF : 0; }},
                   descriptor);
    }
}

// The checks run in a fixed order, and each call here is wrong in one respect so that a single
// check answers. State 2 makes the refusals speak as well, which the captured text confirms at the
// end.
TEST_F(PagebufTest, ArgumentAndHandleChecks) {
    std::string name = path("checks.pgb");
    write_page(name);
    int32_t handle = 0;
    // The two extra zero bytes leave room for a shift by one and for the terminator, which the
    // copy below does not bring along.
    std::vector<char> odd(name.size() + 2, 0);
    // Pointer arguments must lie on a multiple of 4. The start is moved by one only if it is
    // aligned, so the result is misaligned wherever the vector was allocated.
    char* misaligned = odd.data() + (reinterpret_cast<uintptr_t>(odd.data()) % 4 == 0 ? 1 : 0);
    std::memcpy(misaligned, name.c_str(), name.size());
    testing::internal::CaptureStderr();
    EXPECT_EQ(PD_file_open(misaligned, PD_MODE_READ, &descriptor, &handle), PD_BAD_POINTER);
    EXPECT_EQ(PD_file_open(name.c_str(), 3, &descriptor, &handle), PD_BAD_MODE);
    EXPECT_EQ(PD_file_open(name.c_str(), PD_MODE_WRITE, &descriptor, &handle), PD_BAD_MODE);
    EXPECT_EQ(PD_file_open(path("missing.pgb").c_str(), PD_MODE_READ, &descriptor, &handle),
              PD_DEVICE_FAILED);
    // PD_file_open clears the handle once its pointers pass the check and sets it only on success,
    // so a failed open cannot leave an old value behind.
    EXPECT_EQ(handle, 0);
    int32_t error = 0;
    EXPECT_EQ(PD_get_io_error(&error), PD_OK);
    EXPECT_EQ(error, 4);

    ASSERT_EQ(PD_file_open(name.c_str(), PD_MODE_READ, &descriptor, &handle), PD_OK);
    // The 4 spare bytes keep the shifted pointer used below within the buffer for a whole band.
    std::vector<uint8_t> band(static_cast<size_t>(layout.BytesInBand) + 4);
    int32_t size = layout.BytesInBand - 1;
    EXPECT_EQ(PD_file_read(handle, band.data(), &size), PD_BAD_SIZE);
    size = layout.BytesInBand;
    // transfer checks both pointers before it looks up the handle or compares the size, so the
    // misaligned buffer is what gets reported.
    EXPECT_EQ(PD_file_read(handle, band.data() + 1, &size), PD_BAD_POINTER);
    EXPECT_EQ(PD_file_read(handle, band.data(), nullptr), PD_BAD_POINTER);
    EXPECT_EQ(PD_file_seek(handle, layout.MaxBand), PD_BAD_BAND);
    EXPECT_EQ(PD_file_seek(handle, -1), PD_BAD_BAND);
    EXPECT_EQ(PD_file_seek(handle, 0), PD_OK);
    EXPECT_EQ(PD_file_seek(0, 0), PD_BAD_HANDLE);
    // A handle is shifted left by two when it is encoded, so one with either low bit set is
    // refused before the table is consulted.
    EXPECT_EQ(PD_file_seek(handle + 2, 0), PD_BAD_HANDLE);
    // After the shift by two, 4096 adds 1024 to the entry field. With the first entry in use, 1
    // becomes 1025, which lies past the end of the table, while the generation is unchanged.
    EXPECT_EQ(PD_file_seek(handle + 4096, 0), PD_BAD_HANDLE);
    EXPECT_EQ(PD_file_close(handle), PD_OK);
    // Closing empties the table entry, so the lookup fails there and the released instance is
    // never touched.
    EXPECT_EQ(PD_file_close(handle), PD_BAD_HANDLE) << "a closed handle";
    int32_t reused = 0;
    // The lowest free entry is taken, so the new instance gets the same one with its generation
    // raised by one. The old handle then differs only in its generation, and that alone gets it
    // refused.
    ASSERT_EQ(PD_file_open(name.c_str(), PD_MODE_READ, &descriptor, &reused), PD_OK);
    EXPECT_EQ(PD_file_seek(handle, 0), PD_BAD_HANDLE) << "the entry was reused";
    EXPECT_EQ(PD_file_close(reused), PD_OK);
    EXPECT_EQ(PD_get_io_error(nullptr), PD_BAD_POINTER);
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("WHOA!! BAD ADDRESS!!"), std::string::npos);
    EXPECT_NE(said.find("BAD INSTANCE"), std::string::npos);
}

TEST_F(PagebufTest, ColorantsAndPaperTypesComeBackAsLists) {
    ColorantRecord black{};
    black.Channel = 1;
    std::strcpy(black.ColorantName, "Black");
    black.NeutralDensity = 1.5f;
    ColorantRecord cyan{};
    cyan.next = &black;
    std::strcpy(cyan.ColorantName, "Cyan");
    // The list runs cyan, then black, and must come back in that order. The nodes live on the
    // test's stack, and the open copies them into the instance.
    page.PageHeaderColorants = &cyan;
    char a4[] = "A4";
    PaperTypeNode paper{nullptr, a4};
    page.PaperType = &paper;
    std::string name = path("colour.pgb");
    write_page(name);

    PageHeader read_page{};
    BandLayout read_layout{};
    PgbHeaderDescriptor in{&read_page, &read_layout, 0, {}, {}, {}, {}};
    int32_t handle = 0;
    ASSERT_EQ(PD_file_open(name.c_str(), PD_MODE_READ, &in, &handle), PD_OK);
    // The returned pointers lead to nodes owned by the instance, which frees them when it ends.
    // Everything must be compared before PD_file_close.
    const ColorantRecord* first = read_page.PageHeaderColorants;
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first->ColorantName, "Cyan");
    ASSERT_NE(first->next, nullptr);
    EXPECT_STREQ(first->next->ColorantName, "Black");
    EXPECT_EQ(first->next->Channel, 1u);
    EXPECT_FLOAT_EQ(first->next->NeutralDensity, 1.5f);
    EXPECT_EQ(first->next->next, nullptr);
    ASSERT_NE(read_page.PaperType, nullptr);
    EXPECT_STREQ(read_page.PaperType->name, "A4");
    EXPECT_EQ(PD_file_close(handle), PD_OK);
}

TEST_F(PagebufTest, UpdateModeRewritesABand) {
    std::string name = path("update.pgb");
    write_page(name);
    int32_t handle = 0;
    // Update mode takes the header from the descriptor and does not fill it from the file, so page
    // and layout must still describe the page written above.
    ASSERT_EQ(PD_file_open(name.c_str(), PD_MODE_UPDATE, &descriptor, &handle), PD_OK);
    const std::vector<uint8_t> data(static_cast<size_t>(layout.BytesInBand), 0x3C);
    std::vector<uint8_t> written = data; // a compressed write leaves it predicted
    int32_t size = layout.BytesInBand;
    ASSERT_EQ(PD_file_seek(handle, 4), PD_OK);
    ASSERT_EQ(PD_file_write(handle, written.data(), &size), PD_OK);
    ASSERT_EQ(PD_file_close(handle), PD_OK);

    ASSERT_EQ(PD_file_open(name.c_str(), PD_MODE_READ, &descriptor, &handle), PD_OK);
    // Reading the bands around band 4 as well shows that the rewrite left its neighbours intact.
    for (int32_t band = 0; band < 6; ++band) {
        std::vector<uint8_t> got(static_cast<size_t>(size));
        ASSERT_EQ(PD_file_read(handle, got.data(), &size), PD_OK);
        EXPECT_EQ(got, band == 4 ? data : band_data(band)) << band;
    }
    EXPECT_EQ(PD_file_close(handle), PD_OK);
}

// A run-length page opened for update through the function interface keeps
// the RleScreens entries of its header: the caller's header carries no list
// of screens in use, and the header rewritten on close must not drop them.
TEST_F(PagebufTest, UpdateOfARunLengthPageKeepsItsScreenEntries) {
    page.RunLength = 1;
    page.RasterDepth = 8;
    page.PaintNo = 1;
    char screen_name[] = "Round";
    RleScreenData screen{nullptr, screen_name, 3, 1, nullptr, nullptr, nullptr};
    // The header text between "/RleScreens" and the next key.
    auto screens_text = [](const std::string& file) {
        std::vector<uint8_t> bytes = read_all(file);
        // The limit keeps the range inside a file shorter than the 4096-byte header.
        std::string text(bytes.begin(), bytes.begin() + std::min<size_t>(bytes.size(), 4096));
        size_t start = text.find("/RleScreens");
        // An empty result makes the searches for the screen's name and index fail, so a missing
        // key cannot pass as two equal texts.
        if (start == std::string::npos) return std::string();
        size_t end = text.find("/Colorants", start);
        return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    };
    for (bool writing : {false, true}) {
        SCOPED_TRACE(writing ? "band written" : "band read");
        std::string name = path(writing ? "rle-write.pgb" : "rle-read.pgb");
        // Set again in each pass, because the update further down clears it.
        page.RleScreens = &screen;
        int32_t handle = 0;
        ASSERT_EQ(PD_file_open(name.c_str(), PD_MODE_CREATE, &descriptor, &handle), PD_OK);
        // The page is closed without a single band written; the test needs only its header text.
        ASSERT_EQ(PD_file_close(handle), PD_OK);
        std::string before = screens_text(name);
        ASSERT_NE(before.find("(Round)"), std::string::npos) << before;
        ASSERT_NE(before.find("/RleIndex 3"), std::string::npos) << before;

        page.RleScreens = nullptr; // as callers hand the header in
        ASSERT_EQ(PD_file_open(name.c_str(), PD_MODE_UPDATE, &descriptor, &handle), PD_OK);
        std::vector<uint8_t> band(static_cast<size_t>(layout.BytesInBand), 0);
        int32_t size = layout.BytesInBand;
        if (writing) {
            // One block: no link, type 4, length 8, a fill record of 64 x 0x80.
            const uint32_t words[] = {0, 4u | (8u << 16), (0x80u << 8) | (64u << 16)};
            std::memcpy(band.data(), words, sizeof(words));
            ASSERT_EQ(PD_file_write(handle, band.data(), &size), PD_OK);
        } else {
            ASSERT_EQ(PD_file_read(handle, band.data(), &size), PD_OK);
        }
        ASSERT_EQ(PD_file_close(handle), PD_OK);
        EXPECT_EQ(screens_text(name), before);
    }
}

TEST_F(PagebufTest, AbortedNewFileIsDeleted) {
    std::string name = path("aborted.pgb");
    int32_t handle = 0;
    ASSERT_EQ(PD_file_open(name.c_str(), PD_MODE_CREATE, &descriptor, &handle), PD_OK);
    std::vector<uint8_t> data = band_data(0);
    int32_t size = layout.BytesInBand;
    ASSERT_EQ(PD_file_write(handle, data.data(), &size), PD_OK);
    EXPECT_TRUE(std::filesystem::exists(name));
    EXPECT_EQ(PD_file_abort(handle), PD_OK);
    EXPECT_FALSE(std::filesystem::exists(name));
    // An abort releases the instance just as a close does, so its handle is dead afterwards.
    EXPECT_EQ(PD_file_abort(handle), PD_BAD_HANDLE);
}

TEST_F(PagebufTest, BandThatFailsToDecompressFailsTheRead) {
    std::string name = path("corrupt.pgb");
    write_page(name);
    std::vector<uint8_t> file = read_all(name);
    uint64_t offset = 0;
    uint32_t length = 0;
    // Band 1 has its length at 4096 + 4 = 4100 and its offset at 4096 + 28 + 8 = 4132.
    std::memcpy(&offset, file.data() + 4096 + 4 * 7 + 8 * 1, 8);
    std::memcpy(&length, file.data() + 4096 + 4 * 1, 4);
    ASSERT_EQ(length & 1, 1u);
    // Bit 0 is the compressed mark and must be masked off to get the byte count; the last stored
    // byte then lies at offset + count - 1.
    file[offset + (length & ~1u) - 1] = 0x00; // the block no longer ends with its end code
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is opened again.
    std::ofstream(name, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(file.data()),
               static_cast<std::streamsize>(file.size()));

    int32_t handle = 0;
    // The damage lies in the band data, so the open still succeeds and only reading that band
    // fails.
    ASSERT_EQ(PD_file_open(name.c_str(), PD_MODE_READ, &descriptor, &handle), PD_OK);
    std::vector<uint8_t> data(static_cast<size_t>(layout.BytesInBand));
    int32_t size = layout.BytesInBand;
    ASSERT_EQ(PD_file_seek(handle, 1), PD_OK);
    testing::internal::CaptureStdout();
    int32_t result = PD_file_read(handle, data.data(), &size);
    std::string said = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, PD_DEVICE_FAILED);
    EXPECT_NE(said.find("Error during decompression"), std::string::npos);
    int32_t error = 0;
    PD_get_io_error(&error);
    EXPECT_EQ(error, 2);
    testing::internal::CaptureStdout();
    // No seek comes first. transfer advances the current band only after a success, so this call
    // meets the same damaged band again.
    result = PD_file_read(handle, data.data(), &size);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, PD_DEVICE_FAILED) << "the current band stays";
    EXPECT_EQ(PD_file_close(handle), PD_OK);
}

// The module as the image libraries use it: loaded by name, its own state.
// A one-channel page of 64 x 16 pixels in two bands of 8 lines, as the
// module tests open it.
struct SmallPage {
    PageHeader page{};
    BandLayout layout{};
    SmallPage() {
        page.PageHeaderVersion = 17;
        page.ImageWidth = 64;
        page.ImageHeight = 16;
        page.NumChannels = 1;
        page.InterleavingStyle = 1;
        // 64 one-bit pixels take 8 bytes, 8 lines make a band of 64 bytes, and 16 lines make two
        // bands.
        layout.BytesInLine = 8;
        layout.BandHeight = 8;
        layout.BytesInBand = 64;
        layout.MaxBand = 2;
    }
};

TEST(PagebufModule, LoadedByNameWithItsLifecycle) {
    const char* bin = std::getenv("PLATE_BIN_DIR");
    ASSERT_NE(bin, nullptr);
    std::string module = std::string(bin) + "/pagebufio.so";
    // This load keeps its own library state, separate from the copy linked into the test, which is
    // why initialising it can succeed after the global environment has already done so for the
    // other.
    void* library = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    auto bind = [&](const char* name) {
        void* symbol = dlsym(library, name);
        // EXPECT_ is used because the lambda returns a value, which the ASSERT_ macros do not
        // allow.
        EXPECT_NE(symbol, nullptr) << name;
        return symbol;
    };
    auto initialise = reinterpret_cast<PD_initialise_fn>(bind("PD_initialise"));
    auto shutdown = reinterpret_cast<PD_shutdown_fn>(bind("PD_shutdown"));
    auto open = reinterpret_cast<PD_file_open_fn>(bind("PD_file_open"));
    auto seek = reinterpret_cast<PD_file_seek_fn>(bind("PD_file_seek"));
    for (const char* name : {"PD_file_read", "PD_file_write", "PD_file_close", "PD_file_abort",
                             "PD_get_io_error", "PD_set_init_not", "PD_set_init_error"})
        bind(name);
    EXPECT_EQ(dlsym(library, "compress1PageBuffer"), nullptr) << "internals stay hidden";

    testing::internal::CaptureStderr();
    // Handle 4 is well formed, naming entry 1 with generation 0, but the state is checked before
    // the handle is looked at.
    EXPECT_EQ(seek(4, 0), PD_NOT_INITIALISED);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("NOT Initalised!"), std::string::npos);
    ASSERT_EQ(initialise(), PD_OK);
    EXPECT_EQ(initialise(), PD_ALREADY_INITIALISED);

    // Two files open at shutdown are aborted.
    const platetest::TempDir folder("pagebufio-module");
    SmallPage small;
    PgbHeaderDescriptor descriptor{&small.page, &small.layout, 0, {}, {}, {}, {}};
    std::string first = folder.path() + "/a.pgb";
    std::string second = folder.path() + "/b.pgb";
    int32_t a = 0;
    int32_t b = 0;
    ASSERT_EQ(open(first.c_str(), PD_MODE_CREATE, &descriptor, &a), PD_OK);
    ASSERT_EQ(open(second.c_str(), PD_MODE_CREATE, &descriptor, &b), PD_OK);
    // Shutdown ends the instances from the newest on and abandons each file instead of closing it,
    // so both newly created files disappear.
    EXPECT_EQ(shutdown(), PD_OK);
    EXPECT_FALSE(std::filesystem::exists(first));
    EXPECT_FALSE(std::filesystem::exists(second));
    testing::internal::CaptureStderr();
    EXPECT_EQ(seek(a, 0), PD_NOT_INITIALISED);
    EXPECT_EQ(shutdown(), PD_NOT_INITIALISED);
    testing::internal::GetCapturedStderr();
    // The state is 0 again, so this is not the answer for a repeated call; it is the code
    // PD_initialise returns when PS_initialise does not succeed.
    EXPECT_EQ(initialise(), PD_NOT_INITIALISED) << "once per load of the library";
    dlclose(library);
}

// Error-return mode set before any PD_initialise: an open meets the device's
// own refusal and leaves no instance behind. A copy of the module under its
// own name gives a load of the library that was never initialised.
TEST(PagebufModule, ErrorModeWithoutInitialiseRefusesOpens) {
    const char* bin = std::getenv("PLATE_BIN_DIR");
    ASSERT_NE(bin, nullptr);
    const platetest::TempDir folder("pagebufio-uninitialised");
    std::string module = folder.file("pagebufio-fresh.so");
    std::filesystem::copy_file(std::string(bin) + "/pagebufio.so", module);
    void* library = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    auto set_error = reinterpret_cast<PD_set_init_error_fn>(dlsym(library, "PD_set_init_error"));
    auto open = reinterpret_cast<PD_file_open_fn>(dlsym(library, "PD_file_open"));
    auto io_error = reinterpret_cast<PD_get_io_error_fn>(dlsym(library, "PD_get_io_error"));
    auto shutdown = reinterpret_cast<PD_shutdown_fn>(dlsym(library, "PD_shutdown"));
    ASSERT_TRUE(set_error && open && io_error && shutdown);

    SmallPage small;
    PgbHeaderDescriptor descriptor{&small.page, &small.layout, 0, {}, {}, {}, {}};
    std::string name = folder.file("page.pgb");
    // The file exists with some content, so the failures for read and update cannot be put down to
    // a missing file.
    std::ofstream(name, std::ios::binary) << "not opened";

    // State 1 passes the initialised check without any device having been set up, so the calls
    // below get as far as the device.
    set_error();
    for (int32_t mode : {PD_MODE_READ, PD_MODE_UPDATE, PD_MODE_CREATE}) {
        SCOPED_TRACE(mode);
        // A value other than 0 shows that the open itself cleared the handle.
        int32_t handle = 12345;
        testing::internal::CaptureStderr();
        EXPECT_EQ(open(name.c_str(), mode, &descriptor, &handle), PD_DEVICE_FAILED);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("Unintialised device"),
                  std::string::npos);
        EXPECT_EQ(handle, 0);
        int32_t error = 0;
        EXPECT_EQ(io_error(&error), PD_OK);
        EXPECT_EQ(error, 2);
    }
    // State 1 counts as initialised, so shutdown is accepted; with no instance linked its loop
    // does not run and the result stays PD_OK.
    EXPECT_EQ(shutdown(), PD_OK) << "no instance was left open";
    dlclose(library);
}

} // namespace
