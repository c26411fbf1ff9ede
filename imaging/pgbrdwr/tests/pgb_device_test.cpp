// The page-buffer device on real files: layout of created files, header
// versions, band placement in update mode, aborts and bad band data.
#include "pgb_file.h"
#include "pgb_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

namespace {

using namespace pgbtest;
using namespace pgbrdwr;
using pgbkit::kOpenCreate;
using pgbkit::kOpenRead;
using pgbkit::kOpenReadWrite;
using pgbkit::kOpenTruncate;
using pgbkit::kOpenWrite;

const std::string kMarker =
    "\n%%PGBEndHeader: *** DO NOT ALTER THIS COMMENT (OR ANYTHING BEYOND IT) ***\n\npgbimage\n";

std::vector<std::vector<uint8_t>> make_bands(const Geometry& g, bool noise) {
    std::vector<std::vector<uint8_t>> bands;
    PgbHeaderBlock block = make_block(g);
    for (int32_t b = 0; b < block.bandLayout.MaxBand; ++b) {
        size_t size = static_cast<size_t>(block.bandLayout.BytesInBand);
        std::vector<uint8_t> band = noise ? noise_band(size, b) : pattern_band(size, b);
        // The last band holds fewer lines; the rest of the buffer is not stored.
        int32_t last_lines = g.height - (block.bandLayout.MaxBand - 1) * g.band_height;
        if (b == block.bandLayout.MaxBand - 1)
            std::fill(band.begin() + last_lines * g.bytes_in_line, band.end(), 0);
        bands.push_back(band);
    }
    return bands;
}

struct Layout {
    std::string text;
    int64_t data_offset;
    std::vector<uint32_t> lengths;
    std::vector<uint64_t> offsets;
};

Layout layout_of(const std::vector<uint8_t>& file, int32_t max_band) {
    Layout l;
    std::string all(file.begin(), file.end());
    size_t marker = all.find(kMarker);
    EXPECT_NE(marker, std::string::npos);
    l.data_offset = static_cast<int64_t>(marker + kMarker.size());
    l.text = all.substr(0, marker);
    for (int32_t b = 0; b < max_band; ++b) {
        l.lengths.push_back(le32(file.data() + l.data_offset + 4 * b));
        l.offsets.push_back(le64(file.data() + l.data_offset + 4 * max_band + 8 * b));
    }
    return l;
}

class DeviceTest : public testing::Test {
protected:
    TempFolder folder;
    Devices devices;
    PgbDevice& device = *devices.device;
};

TEST_F(DeviceTest, CreatedFileHasTheLayoutAndReadsBack) {
    struct Case {
        const char* name;
        double ratio;
        bool noise;
        bool expect_compressed;
    };
    const Case cases[] = {
        {"compressed", 1.0, false, true},
        {"raw by ratio 0", 0.0, false, false},
        {"raw when compression does not pay", 1.0, true, false},
        // Limits whose product with the band size passes 64 bits: bounded by
        // the scratch buffer, not converted as they stand.
        {"compressed under an infinite limit", std::numeric_limits<double>::infinity(), false,
         true},
        {"compressed under a huge limit", 1e300, false, true},
    };
    Geometry g;
    g.width = 256;
    g.bytes_in_line = 32;
    g.height = 75;
    g.band_height = 16;
    for (const Case& c : cases) {
        std::string path = folder.file(std::string(c.name) + ".pgb");
        auto bands = make_bands(g, c.noise);
        PgbHeaderBlock block = make_block(g);
        create_file(device, path, block, bands, c.ratio);
        EXPECT_EQ(read_bands(device, path), bands) << c.name;

        std::vector<uint8_t> file = read_file(path);
        Layout l = layout_of(file, block.bandLayout.MaxBand);
        EXPECT_EQ(l.data_offset, 4096) << c.name;
        EXPECT_EQ(
            l.text.rfind("/PGB \r\n<<\r\n\t/PageHeaderVersion 17\r\n\t/HighByteFirst false\r\n", 0),
            0u);
        EXPECT_NE(l.text.find("\t/JobName (plate job)\r\n"), std::string::npos);
        EXPECT_NE(
            l.text.find("\t/DeviceAddress ()\r\n\t/RleScreens \r\n\t[\r\n\t]\r\n\r\n"
                        "\t/Colorants \r\n\t[\r\n\t]\r\n\r\n\t/PaperType \r\n\t[\r\n\t]\r\n\r\n"
                        ">>\r\n\r\n\r\n"),
            std::string::npos);
        // Padding of spaces between the text and the marker.
        size_t text_end = l.text.find(">>\r\n\r\n\r\n") + 8;
        EXPECT_EQ(l.text.find_first_not_of(' ', text_end), std::string::npos);
        // Bands contiguous after the tables, in band order.
        uint64_t at = 4096 + 12 * static_cast<uint64_t>(block.bandLayout.MaxBand);
        for (size_t b = 0; b < l.lengths.size(); ++b) {
            EXPECT_EQ(l.offsets[b], at) << c.name << " band " << b;
            EXPECT_EQ((l.lengths[b] & 1) != 0, c.expect_compressed) << c.name << " band " << b;
            at += l.lengths[b] & ~1u;
        }
        EXPECT_EQ(file.size(), at) << c.name;
        // The raw last band holds only its lines.
        if (!c.expect_compressed) {
            EXPECT_EQ(l.lengths.back(), static_cast<uint32_t>((75 - 4 * 16) * 32));
        }
    }
}

// A page that leaves decoding to a plug-in (PluginDecompression 0): its
// compressed bands come out as stored, with their stored length, unless the
// device decodes all bands; raw bands hold the same bytes either way, and the
// variant device marks them as stored too.
TEST_F(DeviceTest, CompressedBandsOfPluginPagesAreReadAsStoredUnlessAllAreDecoded) {
    Geometry g;
    g.width = 256;
    g.bytes_in_line = 32;
    g.height = 48;
    g.band_height = 16;
    PgbHeaderBlock block = make_block(g);
    block.pageHeader.PluginDecompression = 0;
    auto bands = make_bands(g, false);
    bands[1] = noise_band(bands[1].size(), 4); // stored raw
    std::string path = folder.file("plugin.pgb");
    create_file(device, path, block, bands, 1.0);
    Layout l = layout_of(read_file(path), block.bandLayout.MaxBand);
    ASSERT_EQ(l.lengths[0] & 1, 1u);
    ASSERT_EQ(l.lengths[1], static_cast<uint32_t>(bands[1].size()));

    struct Case {
        const char* name;
        PgbDevice* device;
        bool decode_all;
        int64_t odd_bit; // the variant marks bytes returned as stored
    };
    const Case cases[] = {
        {"standard device", &device, false, 0},
        {"variant device", devices.raw.get(), false, 1},
        {"standard device decoding all", &device, true, 0},
    };
    for (const Case& c : cases) {
        c.device->set_decode_all_bands(c.decode_all);
        int fd = c.device->open_file(path.c_str(), kOpenRead);
        ASSERT_GE(fd, 0) << c.name;
        Scratch scratch(block.bandLayout.BytesInBand);
        ASSERT_EQ(c.device->ioctl(fd, PGBIOCTL_SCRATCHFORM, &scratch.form), 0);
        for (int64_t b = 0; b < 2; ++b) {
            int64_t band = b;
            ASSERT_EQ(c.device->seek_file(fd, &band, 0), 1);
            std::vector<uint8_t> got(bands[0].size(), 0x5A);
            int64_t length = c.device->read_file(fd, got.data(), static_cast<int64_t>(got.size()));
            if (b == 0 && !c.decode_all) {
                int64_t stored = l.lengths[0] & ~1u;
                EXPECT_EQ(length, stored | c.odd_bit) << c.name;
                EXPECT_EQ(got[0], 7) << c.name << ": the mode byte";
                EXPECT_EQ(got[static_cast<size_t>(stored)], 0x5A) << c.name;
            } else {
                int64_t odd_bit = b == 1 ? c.odd_bit : 0; // band 1 is raw
                EXPECT_EQ(length, static_cast<int64_t>(bands[b].size()) | odd_bit)
                    << c.name << " band " << b;
                EXPECT_EQ(got, bands[static_cast<size_t>(b)]) << c.name << " band " << b;
            }
        }
        EXPECT_EQ(c.device->close_file(fd), 0);
        c.device->set_decode_all_bands(false);
    }
}

// On a page the device decodes itself (PluginDecompression negative), the
// variant device returns decoded bands with their raw size and raw bands with
// bit 0 of the length set: those bytes are the band as stored. The standard
// device never sets the bit.
TEST_F(DeviceTest, VariantDeviceMarksRawBandsAsStored) {
    Geometry g;
    g.width = 256;
    g.bytes_in_line = 32;
    g.height = 48;
    g.band_height = 16;
    PgbHeaderBlock block = make_block(g);
    block.pageHeader.PluginDecompression = -1;
    auto bands = make_bands(g, false);
    bands[1] = noise_band(bands[1].size(), 4); // stored raw
    std::string path = folder.file("decoded.pgb");
    create_file(device, path, block, bands, 1.0);
    Layout l = layout_of(read_file(path), block.bandLayout.MaxBand);
    ASSERT_EQ(l.lengths[0] & 1, 1u);
    ASSERT_EQ(l.lengths[1], static_cast<uint32_t>(bands[1].size()));

    struct Case {
        const char* name;
        PgbDevice* device;
        int64_t raw_bit; // bit 0 of the length of the raw band
    };
    const Case cases[] = {{"standard device", &device, 0},
                          {"variant device", devices.raw.get(), 1}};
    for (const Case& c : cases) {
        int fd = c.device->open_file(path.c_str(), kOpenRead);
        ASSERT_GE(fd, 0) << c.name;
        Scratch scratch(block.bandLayout.BytesInBand);
        ASSERT_EQ(c.device->ioctl(fd, PGBIOCTL_SCRATCHFORM, &scratch.form), 0);
        for (int64_t b = 0; b < 2; ++b) {
            int64_t band = b;
            ASSERT_EQ(c.device->seek_file(fd, &band, 0), 1);
            std::vector<uint8_t> got(bands[0].size(), 0x5A);
            int64_t length = c.device->read_file(fd, got.data(), static_cast<int64_t>(got.size()));
            int64_t expected = static_cast<int64_t>(bands[static_cast<size_t>(b)].size());
            if (b == 1) expected |= c.raw_bit;
            EXPECT_EQ(length, expected) << c.name << " band " << b;
            EXPECT_EQ(got, bands[static_cast<size_t>(b)]) << c.name << " band " << b;
        }
        EXPECT_EQ(c.device->close_file(fd), 0);
    }
}

// A raw last band of odd size is stored with one pad byte. The standard
// device hands out only the band's lines and leaves the caller's next byte
// as it was; the variant device hands out the band as stored, pad included,
// so that bit 0 of its length can mark it without a byte being lost, and
// fails when the caller has no room for the pad.
TEST_F(DeviceTest, OddRawLastBandReadsItsOwnSize) {
    Geometry g;
    g.width = 72;
    g.bytes_in_line = 9;
    g.height = 43; // 6 bands, the last of 3 lines: 27 bytes
    g.compressed = -1;
    PgbHeaderBlock block = make_block(g);
    ASSERT_EQ(block.bandLayout.MaxBand, 6);
    auto bands = make_bands(g, true);
    std::string path = folder.file("odd.pgb");
    create_file(device, path, block, bands, 1.0);
    Layout l = layout_of(read_file(path), block.bandLayout.MaxBand);
    ASSERT_EQ(l.lengths[5], 28u) << "27 bytes and the pad";

    struct Case {
        const char* name;
        PgbDevice* device;
        int64_t buffer_size;
        int64_t result;
        size_t untouched; // the first byte the read leaves as it was
    };
    const Case cases[] = {
        {"standard device, band buffer", &device, 72, 27, 27},
        {"variant device, band buffer", devices.raw.get(), 72, 28 | 1, 28},
        {"standard device, buffer of the band's size", &device, 27, 27, 27},
        {"variant device, buffer of the band's size", devices.raw.get(), 27, -1, 27},
    };
    for (const Case& c : cases) {
        int fd = c.device->open_file(path.c_str(), kOpenRead);
        ASSERT_GE(fd, 0) << c.name;
        Scratch scratch(block.bandLayout.BytesInBand);
        ASSERT_EQ(c.device->ioctl(fd, PGBIOCTL_SCRATCHFORM, &scratch.form), 0);
        int64_t band = 5;
        ASSERT_EQ(c.device->seek_file(fd, &band, 0), 1);
        std::vector<uint8_t> got(static_cast<size_t>(c.buffer_size) + 1, 0x5A);
        testing::internal::CaptureStdout();
        EXPECT_EQ(c.device->read_file(fd, got.data(), c.buffer_size), c.result) << c.name;
        const std::string said = testing::internal::GetCapturedStdout();
        if (c.result < 0) {
            EXPECT_EQ(c.device->last_error(), pgbkit::kDevFailure) << c.name;
            EXPECT_NE(said.find("Error: size returned appears to be odd."), std::string::npos);
        } else {
            EXPECT_TRUE(std::equal(got.begin(), got.begin() + 27, bands[5].begin())) << c.name;
            if (c.untouched == 28) {
                EXPECT_EQ(got[27], 0) << c.name << ": the pad byte";
            }
            EXPECT_EQ(said.find("appears to be odd"), std::string::npos) << c.name;
        }
        EXPECT_EQ(got[c.untouched], 0x5A) << c.name << ": the byte after what was read";
        EXPECT_EQ(c.device->close_file(fd), 0);
    }
}

TEST_F(DeviceTest, NewFileTablesAreZeroUntilBandsAreWritten) {
    Geometry g;
    g.height = 80; // 10 bands of 8 lines
    std::string path = folder.file("empty.pgb");
    create_file(device, path, make_block(g), {}, 1.0);
    std::vector<uint8_t> file = read_file(path);
    ASSERT_EQ(file.size(), 4096u + 120u);
    EXPECT_EQ(std::vector<uint8_t>(file.begin() + 4096, file.end()), std::vector<uint8_t>(120, 0));
    auto bands = read_bands(device, path);
    ASSERT_EQ(bands.size(), 10u);
    for (const auto& band : bands)
        EXPECT_EQ(band, std::vector<uint8_t>(band.size(), 0));
}

// A created file always leaves room for both tables with 64-bit offsets,
// whatever version the caller's header names: band data starts 12 bytes a
// band after the data offset. A header of version 10 or less (a zero-filled
// one among them) still gets its offsets written in 32 bits.
TEST_F(DeviceTest, CreatedFileStartsBandsPastRoomForWideTables) {
    struct Case {
        int32_t version;
        bool with_bands;
    };
    const Case cases[] = {{0, true}, {10, true}, {17, true}, {0, false}, {17, false}};
    Geometry g;
    g.height = 80; // 10 bands of 8 lines
    for (const Case& c : cases) {
        std::string name = "v" + std::to_string(c.version) + (c.with_bands ? "-bands" : "-empty");
        std::string path = folder.file(name + ".pgb");
        PgbHeaderBlock block = make_block(g);
        block.pageHeader.PageHeaderVersion = c.version;
        const int32_t max_band = block.bandLayout.MaxBand;
        auto bands = c.with_bands ? make_bands(g, false) : std::vector<std::vector<uint8_t>>{};
        create_file(device, path, block, bands, 1.0);

        std::vector<uint8_t> file = read_file(path);
        std::string all(file.begin(), file.end());
        size_t marker = all.find(kMarker);
        ASSERT_NE(marker, std::string::npos) << name;
        const uint64_t data_offset = marker + kMarker.size();
        const uint64_t data_start = data_offset + 12 * static_cast<uint64_t>(max_band);
        ASSERT_GE(file.size(), data_start) << name;
        const uint8_t* tables = file.data() + data_offset;
        const int width = c.version <= 10 ? 4 : 8;
        uint64_t at = data_start;
        for (int32_t b = 0; b < max_band; ++b) {
            uint32_t length = le32(tables + 4 * b);
            const uint8_t* entry = tables + 4 * max_band + width * b;
            uint64_t offset = width == 4 ? le32(entry) : le64(entry);
            if (!c.with_bands) {
                EXPECT_EQ(length, 0u) << name << " band " << b;
                EXPECT_EQ(offset, 0u) << name << " band " << b;
                continue;
            }
            EXPECT_EQ(offset, at) << name << " band " << b;
            at += length & ~1u;
        }
        EXPECT_EQ(file.size(), at) << name;
        // The bytes between the tables and the first band stay zero.
        const uint64_t tables_end = data_offset + (4 + static_cast<uint64_t>(width)) * max_band;
        EXPECT_TRUE(std::all_of(file.begin() + static_cast<std::ptrdiff_t>(tables_end),
                                file.begin() + static_cast<std::ptrdiff_t>(data_start),
                                [](uint8_t v) { return v == 0; }))
            << name;

        auto read = read_bands(device, path);
        if (c.with_bands) {
            EXPECT_EQ(read, bands) << name;
        } else {
            ASSERT_EQ(read.size(), static_cast<size_t>(max_band)) << name;
            for (const auto& band : read)
                EXPECT_EQ(band, std::vector<uint8_t>(band.size(), 0)) << name;
        }
    }
}

TEST_F(DeviceTest, LongHeaderMovesTheDataOffset) {
    Geometry g;
    PgbHeaderBlock block = make_block(g);
    std::vector<std::string> names;
    std::vector<PaperTypeNode> nodes(60);
    for (size_t i = 0; i < nodes.size(); ++i)
        names.push_back("paper type number " + std::to_string(i) + " with a long description");
    for (size_t i = 0; i < nodes.size(); ++i) {
        nodes[i].name = names[i].data();
        nodes[i].next = i + 1 < nodes.size() ? &nodes[i + 1] : nullptr;
    }
    block.pageHeader.PaperType = nodes.data();
    std::string path = folder.file("long.pgb");
    create_file(device, path, block, make_bands(g, false), 1.0);
    std::vector<uint8_t> file = read_file(path);
    Layout l = layout_of(file, block.bandLayout.MaxBand);
    size_t text_length = l.text.find(">>\r\n\r\n\r\n") + 8;
    ASSERT_GT(text_length + 1109, 4096u);
    EXPECT_EQ(l.data_offset, static_cast<int64_t>(text_length + 1109));

    int fd = device.open_file(path.c_str(), kOpenRead);
    ASSERT_GE(fd, 0);
    PgbHeaderBlock* read = nullptr;
    ASSERT_EQ(device.ioctl(fd, PGBIOCTL_GETPAGEHEADER, &read), 0);
    int count = 0;
    for (PaperTypeNode* node = read->pageHeader.PaperType; node; node = node->next)
        EXPECT_EQ(std::string(node->name), names[static_cast<size_t>(count++)]);
    EXPECT_EQ(count, 60);
    EXPECT_EQ(device.close_file(fd), 0);

    // The block the device hands out, or a copy of it sharing its lists, may
    // be set back: its lists stay, in the device and in the file.
    enum class SetBack { kNothing, kItself, kACopy };
    auto paper_types = [&](int mode, SetBack how) {
        int f = device.open_file(path.c_str(), mode);
        EXPECT_GE(f, 0);
        PgbHeaderBlock* own = nullptr;
        EXPECT_EQ(device.ioctl(f, PGBIOCTL_GETPAGEHEADER, &own), 0);
        PgbHeaderBlock copy = *own;
        if (how != SetBack::kNothing) {
            EXPECT_EQ(
                device.ioctl(f, PGBIOCTL_SETPAGEHEADER, how == SetBack::kItself ? own : &copy), 0);
        }
        int n = 0;
        for (PaperTypeNode* node = own->pageHeader.PaperType; node; node = node->next)
            n += std::string(node->name) == names[static_cast<size_t>(n)];
        EXPECT_EQ(device.close_file(f), 0);
        return n;
    };
    EXPECT_EQ(paper_types(kOpenReadWrite, SetBack::kItself), 60);
    EXPECT_EQ(paper_types(kOpenReadWrite, SetBack::kACopy), 60);
    EXPECT_EQ(paper_types(kOpenRead, SetBack::kNothing), 60);
}

TEST_F(DeviceTest, Version11HeaderIsConverted) {
    Geometry g;
    g.channels = 4;
    g.style = 3;
    KeyValues keys = current_keys(g, 11);
    keys.resize(59); // keys 1 to 59
    for (auto& [key, value] : keys)
        if (key == "ColorType") value = "6";
    keys.push_back({"ColorFactor", "3"});
    std::string text = header_text(keys, "\t/RleScreens \r\n\t[\r\n\t]\r\n\r\n");
    std::string path = folder.file("v11.pgb");
    write_file(path, build_file(text, band_count(g), 8, {}));

    int fd = device.open_file(path.c_str(), kOpenReadWrite);
    ASSERT_GE(fd, 0);
    PgbHeaderBlock* block = nullptr;
    ASSERT_EQ(device.ioctl(fd, PGBIOCTL_GETPAGEHEADER, &block), 0);
    const PageHeader& page = block->pageHeader;
    EXPECT_EQ(page.PageHeaderVersion, 17);
    EXPECT_EQ(page.ColorType, 0);
    EXPECT_EQ(page.NumChannels, 4);
    EXPECT_EQ(page.InterleavingStyle, 3);
    EXPECT_EQ(page.RasterDepth, 1);
    EXPECT_EQ(page.RasterFormat, -1);
    EXPECT_EQ(page.RunOverlap, 1);
    EXPECT_STREQ(page.ColorantFamily, "DeviceCMYK");
    EXPECT_STREQ(block->DeviceType, "");
    const char* expected[] = {"Cyan", "Magenta", "Yellow", "Black"};
    uint32_t channel = 0;
    for (const ColorantRecord* c = page.PageHeaderColorants; c; c = c->next, ++channel) {
        ASSERT_LT(channel, 4u);
        EXPECT_STREQ(c->ColorantName, expected[channel]);
        EXPECT_EQ(c->Channel, channel);
    }
    EXPECT_EQ(channel, 4u);
    EXPECT_FLOAT_EQ(page.PageHeaderColorants->CMYKEquivalent[0], 1.0f);
    int32_t version = 0;
    ASSERT_EQ(device.ioctl(fd, PGBIOCTL_VERSION, &version), 0);
    EXPECT_EQ(version, 11);

    // Opened read-only even though write access was asked for.
    Scratch scratch(block->bandLayout.BytesInBand);
    device.ioctl(fd, PGBIOCTL_SCRATCHFORM, &scratch.form);
    PgbWriteParams params{1.0, {0, 0}, -1, 0};
    device.ioctl(fd, PGBIOCTL_WRITEPARAM, &params);
    std::vector<uint8_t> band(static_cast<size_t>(block->bandLayout.BytesInBand), 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(device.write_file(fd, band.data(), static_cast<int64_t>(band.size())), -1);
    EXPECT_NE(
        testing::internal::GetCapturedStderr().find("Cannot overwrite PGB of a previous version."),
        std::string::npos);
    EXPECT_EQ(device.close_file(fd), 0);
}

TEST_F(DeviceTest, OlderAndIncompleteHeaders) {
    Geometry g;
    struct Case {
        const char* name;
        int version;
        const char* drop; // key left out
        bool opens;
        int format;
    };
    const Case cases[] = {
        {"version 16 without DeviceType", 16, "DeviceType", true, 16},
        {"version 15 without RunOverlap", 15, "RunOverlap", true, 15},
        {"version 12 without DeviceType", 12, "DeviceType", false, 0},
        {"version 17 without DeviceType", 17, "DeviceType", false, 0},
        {"version 17 without CollateCopies", 17, "CollateCopies", true, 17},
    };
    for (const Case& c : cases) {
        KeyValues keys = current_keys(g, c.version);
        KeyValues kept;
        for (const auto& kv : keys)
            if (kv.first != c.drop) kept.push_back(kv);
        std::string path = folder.file(std::string(c.name) + ".pgb");
        std::vector<uint8_t> band(8 * 8, 0x5A);
        write_file(path, build_file(header_text(kept, empty_arrays()), band_count(g), 8, {band}));
        int fd = device.open_file(path.c_str(), kOpenReadWrite);
        if (!c.opens) {
            EXPECT_LT(fd, 0) << c.name;
            EXPECT_EQ(device.last_error(), pgbkit::kDevFailure) << c.name;
            continue;
        }
        ASSERT_GE(fd, 0) << c.name;
        int32_t version = 0;
        device.ioctl(fd, PGBIOCTL_VERSION, &version);
        EXPECT_EQ(version, c.format) << c.name;
        PgbHeaderBlock* block = nullptr;
        device.ioctl(fd, PGBIOCTL_GETPAGEHEADER, &block);
        EXPECT_EQ(block->CollateCopies, 0) << c.name;
        if (c.format != 17) {
            // Keys from the first missing one on stay zero.
            EXPECT_EQ(block->Plugin[0], '\0');
            EXPECT_EQ(block->pageHeader.NumChannels, c.version == 16 ? 1 : 0) << c.name;
        }
        Scratch scratch(block->bandLayout.BytesInBand);
        device.ioctl(fd, PGBIOCTL_SCRATCHFORM, &scratch.form);
        std::vector<uint8_t> got(64, 0);
        EXPECT_EQ(device.read_file(fd, got.data(), 64), 64) << c.name;
        EXPECT_EQ(got, band) << c.name;
        PgbWriteParams params{0.0, {0, 0}, -1, 0};
        device.ioctl(fd, PGBIOCTL_WRITEPARAM, &params);
        testing::internal::CaptureStderr();
        int64_t wrote = device.write_file(fd, got.data(), 64);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(wrote < 0, c.format != 17) << c.name;
        EXPECT_EQ(device.close_file(fd), 0) << c.name;
    }
}

TEST_F(DeviceTest, AbortDeletesANewFileAndLeavesAnUpdatedOneAsItWas) {
    Geometry g;
    std::string path = folder.file("aborted.pgb");
    int fd = device.open_file(path.c_str(), kOpenWrite | kOpenCreate | kOpenTruncate);
    ASSERT_GE(fd, 0);
    PgbHeaderBlock block = make_block(g);
    ASSERT_EQ(device.ioctl(fd, PGBIOCTL_SETPAGEHEADER, &block), 0);
    EXPECT_TRUE(file_exists(path));
    EXPECT_EQ(device.abort_file(fd), 0);
    EXPECT_FALSE(file_exists(path));

    std::string kept = folder.file("kept.pgb");
    create_file(device, kept, block, make_bands(g, false), 1.0);
    std::vector<uint8_t> before = read_file(kept);
    fd = device.open_file(kept.c_str(), kOpenReadWrite);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(device.ioctl(fd, PGBIOCTL_SETPAGEHEADER, &block), 0);
    EXPECT_EQ(device.abort_file(fd), 0);
    EXPECT_EQ(read_file(kept), before);
}

TEST_F(DeviceTest, OpeningTheSameNameTwice) {
    Geometry g;
    std::string path = folder.file("twice.pgb");
    create_file(device, path, make_block(g), {}, 1.0);
    int first = device.open_file(path.c_str(), kOpenRead);
    int second = device.open_file(path.c_str(), kOpenRead);
    EXPECT_GE(first, 0);
    EXPECT_GE(second, 0);
    testing::internal::CaptureStderr();
    EXPECT_LT(device.open_file(path.c_str(), kOpenWrite | kOpenCreate), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(device.last_error(), pgbkit::kDevFailure);
    EXPECT_EQ(device.close_file(first), 0);
    EXPECT_EQ(device.close_file(second), 0);
}

TEST_F(DeviceTest, SeekControlAndDescriptorChecks) {
    Geometry g;
    std::string path = folder.file("seek.pgb");
    create_file(device, path, make_block(g), {}, 1.0);
    int fd = device.open_file(path.c_str(), kOpenRead);
    ASSERT_GE(fd, 0);
    int64_t at = 3;
    EXPECT_EQ(device.seek_file(fd, &at, 0), 1);
    at = -1;
    EXPECT_EQ(device.seek_file(fd, &at, 1), 1);
    EXPECT_EQ(at, 2);
    ASSERT_EQ(device.last_error(), 0);
    EXPECT_EQ(device.seek_file(fd, nullptr, 0), 0) << "no destination";
    EXPECT_EQ(device.last_error(), pgbkit::kDevFailure);
    at = 0;
    EXPECT_EQ(device.seek_file(fd, &at, 2), 0);
    EXPECT_EQ(device.last_error(), pgbkit::kDevFailure);
    at = int64_t{1} << 40;
    testing::internal::CaptureStdout();
    EXPECT_EQ(device.seek_file(fd, &at, 0), 0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("larger than int32"), std::string::npos);
    testing::internal::CaptureStderr();
    EXPECT_EQ(device.ioctl(fd, 999, nullptr), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Unknown opcode for pgbioctl ignored."),
              std::string::npos);
    EXPECT_EQ(device.ioctl(fd + 7, PGBIOCTL_VERSION, &at), -1);
    std::vector<uint8_t> band(64);
    testing::internal::CaptureStderr();
    EXPECT_EQ(device.read_file(fd, band.data(), 64), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Uninitialised scratchform"),
              std::string::npos);
    EXPECT_EQ(device.close_file(fd), 0);
    EXPECT_EQ(device.close_file(fd), -1);
}

// The pseudo device's seek fails for a position before the start of the file
// and says so; other failures (a bad whence, a descriptor not open) fail with
// the same code but ask for no negative position, and say nothing of one.
TEST_F(DeviceTest, PseudoSeekSaysNegativePositionOnlyWhenOneIsAsked) {
    std::string path = folder.file("ten.bin");
    write_file(path, std::vector<uint8_t>(10, 7));
    PseudoDevice& pseudo = *devices.pseudo;
    int fd = pseudo.open_file(path.c_str(), kOpenRead);
    ASSERT_GE(fd, 0);
    struct Case {
        const char* name;
        int fd;
        int64_t from_start; // position set first
        int64_t destination;
        int whence;
        int64_t result; // -1: the seek fails
        bool says;
    };
    const Case cases[] = {
        {"before the start", fd, 0, -1, SEEK_SET, -1, true},
        {"back past the start", fd, 4, -5, SEEK_CUR, -1, true},
        {"back to the start", fd, 4, -4, SEEK_CUR, 0, false},
        {"before the start from the end", fd, 0, -11, SEEK_END, -1, true},
        {"the start from the end", fd, 0, -10, SEEK_END, 0, false},
        {"bad whence", fd, 0, 0, 7, -1, false},
        {"bad whence, negative destination", fd, 0, -1, 7, -1, false},
        {"descriptor not open", 1 << 20, 0, 0, SEEK_SET, -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int64_t at = c.from_start;
        ASSERT_EQ(pseudo.seek_file(fd, &at, SEEK_SET), 1);
        devices.io_error = 0;
        at = c.destination;
        testing::internal::CaptureStderr();
        int ok = pseudo.seek_file(c.fd, &at, c.whence);
        std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ok, c.result < 0 ? 0 : 1);
        if (c.result < 0)
            EXPECT_EQ(devices.io_error, pgbkit::kDevFailure);
        else
            EXPECT_EQ(at, c.result);
        EXPECT_EQ(said.find("-ve file pos") != std::string::npos, c.says) << said;
    }
    EXPECT_EQ(pseudo.close_file(fd), 0);
}

TEST_F(DeviceTest, BadBandDataFailsTheRead) {
    Geometry g;
    std::string text = header_text(current_keys(g, 17), empty_arrays());
    std::vector<uint8_t> good(64, 0);
    std::vector<uint8_t> bad_block = {7, 251, 9, 4}; // wrong last byte
    std::vector<uint8_t> odd_raw(66, 1);             // longer than the band
    std::string path = folder.file("bad.pgb");
    std::vector<uint8_t> file = build_file(text, band_count(g), 8, {good, bad_block, odd_raw, good},
                                           {false, true, false, false});
    // Band 3 points past the end of the file.
    uint64_t beyond = file.size() + 10;
    std::memcpy(file.data() + 4096 + 4 * band_count(g) + 8 * 3, &beyond, 8);
    write_file(path, file);

    int fd = device.open_file(path.c_str(), kOpenRead);
    ASSERT_GE(fd, 0);
    Scratch scratch(64);
    device.ioctl(fd, PGBIOCTL_SCRATCHFORM, &scratch.form);
    for (int64_t band : {1, 2, 3}) {
        int64_t at = band;
        device.seek_file(fd, &at, 0);
        std::vector<uint8_t> out(64);
        testing::internal::CaptureStdout();
        EXPECT_EQ(device.read_file(fd, out.data(), 64), -1) << band;
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(device.last_error(), pgbkit::kDevFailure) << band;
    }
    EXPECT_EQ(device.close_file(fd), 0);
}

TEST_F(DeviceTest, MissingMarkerOrNotAHeader) {
    Geometry g;
    std::string text = header_text(current_keys(g, 17), empty_arrays());
    std::vector<uint8_t> no_marker(text.begin(), text.end());
    no_marker.resize(5000, ' ');
    std::vector<uint8_t> half_marker = build_file(text, band_count(g), 8, {});
    half_marker.resize(4096 - 40);
    std::string garbage = "%!PS\n/PGB << /PageHeaderVersion 17 { } >>\n";
    std::vector<uint8_t> not_header = build_file(garbage, band_count(g), 8, {});
    for (const auto& content : {no_marker, half_marker, not_header}) {
        std::string path = folder.file("broken.pgb");
        write_file(path, content);
        EXPECT_LT(device.open_file(path.c_str(), kOpenRead), 0);
        EXPECT_EQ(device.last_error(), pgbkit::kDevFailure);
    }
}

// ---- Update mode: band placement -------------------------------------------

class PlacementTest : public DeviceTest {
protected:
    void SetUp() override {
        g.width = 8192;
        g.bytes_in_line = 1024;
        g.band_height = 16;
        g.height = 8 * 16;
        block = make_block(g);
        bands = make_bands(g, true);
        path = folder.file("update.pgb");
        create_file(device, path, block, bands, 0.0);
        fd = device.open_file(path.c_str(), kOpenReadWrite);
        ASSERT_GE(fd, 0);
        device.ioctl(fd, PGBIOCTL_SCRATCHFORM, &scratch.form);
    }

    // Rewrites a band; the expected contents follow.
    void rewrite(int32_t band, const std::vector<uint8_t>& data, double ratio) {
        PgbWriteParams params{ratio, {0, 0}, -1, 0};
        ASSERT_EQ(device.ioctl(fd, PGBIOCTL_WRITEPARAM, &params), 0);
        int64_t at = band;
        ASSERT_EQ(device.seek_file(fd, &at, 0), 1);
        std::vector<uint8_t> copy = data;
        ASSERT_EQ(device.write_file(fd, copy.data(), static_cast<int64_t>(copy.size())), 16384);
        if (file().band_lengths[static_cast<size_t>(band)] & 1u) {
            // Every line but the first exclusive-or'ed with the line above.
            std::vector<uint8_t> predicted = data;
            const size_t line = static_cast<size_t>(g.bytes_in_line);
            for (size_t i = line; i < predicted.size(); ++i)
                predicted[i] = static_cast<uint8_t>(data[i] ^ data[i - line]);
            EXPECT_EQ(copy, predicted) << "a compressed write leaves the caller's band predicted";
        } else {
            EXPECT_EQ(copy, data) << "a band stored raw is given back as it was";
        }
        bands[static_cast<size_t>(band)] = data;
    }

    PgbData& file() { return *device.file_record(fd); }

    void close_and_check() {
        ASSERT_EQ(device.close_file(fd), 0);
        fd = -1;
        EXPECT_EQ(read_bands(device, path), bands);
    }

    Geometry g;
    PgbHeaderBlock block{};
    std::vector<std::vector<uint8_t>> bands;
    std::string path;
    int fd = -1;
    Scratch scratch{16384};
    const std::vector<uint8_t> zeros = std::vector<uint8_t>(16384, 0);
    static constexpr int64_t kDataStart = 4096 + 12 * 8;
};

std::vector<uint8_t> half_noise(int seed) {
    std::vector<uint8_t> band = noise_band(16384, seed);
    std::fill(band.begin() + 8192, band.end(), 0);
    return band;
}

TEST_F(PlacementTest, BetterCompressionKeepsTheSlotAndFreesTheTail) {
    rewrite(3, zeros, 1.0);
    PgbData& f = file();
    EXPECT_EQ(f.band_offsets[3], kDataStart + 3 * 16384);
    EXPECT_EQ(f.band_lengths[3], 6u | 1u);
    EXPECT_EQ(f.free_bytes, 16384 - 6);
    close_and_check();
}

TEST_F(PlacementTest, FewFreeBytesMeanTheEndOfTheFile) {
    rewrite(1, zeros, 1.0);         // frees 16378 bytes: below the 32 KB threshold
    rewrite(1, half_noise(1), 1.0); // longer than its 6-byte slot
    PgbData& f = file();
    EXPECT_EQ(f.band_offsets[1], kDataStart + 8 * 16384);
    close_and_check();
}

TEST_F(PlacementTest, HolesAreReusedOnceEnoughIsFree) {
    rewrite(1, zeros, 1.0);
    rewrite(2, zeros, 1.0);
    rewrite(3, zeros, 1.0); // three holes of 16378 bytes
    int64_t end_before = file().end_of_file;
    rewrite(1, half_noise(7), 1.0);
    PgbData& f = file();
    // The smallest hole strictly larger than the band: the one after band 1's slot.
    EXPECT_EQ(f.band_offsets[1], kDataStart + 16384 + 6);
    EXPECT_EQ(f.end_of_file, end_before);
    EXPECT_EQ(f.hole_count, 2);
    // Free bytes count what was given back since the list was built: the
    // three tails, the remainder of the hole taken and band 1's old slot.
    const int64_t length = f.band_lengths[1] & ~1u;
    EXPECT_EQ(f.free_bytes, 3 * 16378 + (16378 - length) + 6);
    close_and_check();
}

TEST_F(PlacementTest, GrowthPastTheLimitCompacts) {
    for (int32_t band : {1, 2}) {
        rewrite(band, zeros, 1.0);
        rewrite(band, noise_band(16384, 100 + band), 0.0); // to the end of the file
    }
    rewrite(3, zeros, 1.0);
    EXPECT_EQ(file().end_of_file, kDataStart + 10 * 16384);
    rewrite(3, noise_band(16384, 103), 0.0); // would pass 1.3 x the raw page
    PgbData& f = file();
    // After compaction all bands lie back to back after the tables; band 3's
    // old 6-byte slot was given back after the move and band 3 went last.
    EXPECT_EQ(f.end_of_file, kDataStart + 7 * 16384 + 6 + 16384);
    EXPECT_EQ(f.band_offsets[3], kDataStart + 7 * 16384 + 6);
    EXPECT_EQ(f.band_offsets[0], kDataStart);
    close_and_check();
}

// The growth limit counts the header's channels as they stand: a page with
// no channels has a limit of 0, and every append compacts the file first.
TEST_F(PlacementTest, PageWithoutChannelsCompactsBeforeEveryAppend) {
    file().page().NumChannels = 0;
    EXPECT_EQ(growth_limit(file()), 0);
    rewrite(1, zeros, 1.0);         // 6 bytes in its old slot
    rewrite(1, half_noise(1), 1.0); // to the end, after compacting
    PgbData& f = file();
    // Band 1's old 6-byte slot is still in place while the others close up
    // behind it; then it is given back and band 1 goes last.
    EXPECT_EQ(f.band_offsets[7], kDataStart + 6 * 16384 + 6);
    EXPECT_EQ(f.band_offsets[1], kDataStart + 7 * 16384 + 6);
    close_and_check();
}

// A small page whose header alone passes the growth limit: a rewritten band
// that no longer fits its slot compacts the file, and stored compressed it is
// coded again after the compaction has used the scratch buffer.
TEST_F(DeviceTest, CompressedBandWrittenAfterCompactionReadsBack) {
    Geometry g;
    g.width = 256;
    g.bytes_in_line = 32;
    g.band_height = 16;
    g.height = 128; // 8 bands of 512 bytes
    PgbHeaderBlock block = make_block(g);
    auto bands = make_bands(g, true);
    std::string path = folder.file("compact.pgb");
    create_file(device, path, block, bands, 0.0);

    int fd = device.open_file(path.c_str(), kOpenReadWrite);
    ASSERT_GE(fd, 0);
    Scratch scratch(512);
    ASSERT_EQ(device.ioctl(fd, PGBIOCTL_SCRATCHFORM, &scratch.form), 0);
    PgbWriteParams params{1.0, {0, 0}, -1, 0};
    ASSERT_EQ(device.ioctl(fd, PGBIOCTL_WRITEPARAM, &params), 0);
    std::vector<uint8_t> half = noise_band(512, 33);
    std::fill(half.begin() + 256, half.end(), 0);
    for (const auto& data : {std::vector<uint8_t>(512, 0), half}) {
        int64_t band = 3;
        ASSERT_EQ(device.seek_file(fd, &band, 0), 1);
        std::vector<uint8_t> copy = data;
        ASSERT_EQ(device.write_file(fd, copy.data(), 512), 512);
    }
    bands[3] = half;
    const PgbData& f = *device.file_record(fd);
    const int64_t data_start = 4096 + 12 * 8;
    ASSERT_EQ(f.band_lengths[3] & 1u, 1u) << "stored compressed";
    const int64_t stored = f.band_lengths[3] & ~1u;
    ASSERT_LT(stored, 512);
    // Compacted: the bands lie back to back after the tables (band 3's old
    // slot among them until it was given back) and band 3 went last.
    const int64_t old_slot = f.band_offsets[4] - (data_start + 3 * 512);
    EXPECT_EQ(f.band_offsets[0], data_start);
    EXPECT_EQ(f.band_offsets[7], data_start + 6 * 512 + old_slot);
    EXPECT_EQ(f.band_offsets[3], data_start + 7 * 512 + old_slot);
    EXPECT_EQ(f.end_of_file, data_start + 7 * 512 + old_slot + stored);
    ASSERT_EQ(device.close_file(fd), 0);
    EXPECT_EQ(read_bands(device, path), bands);
}

// Sets a page header whose paper types make the header text longer than the
// room before the data.
class LongHeader {
public:
    explicit LongHeader(const PgbHeaderBlock& block) : nodes_(60), longer_(block) {
        for (size_t i = 0; i < nodes_.size(); ++i)
            names_.push_back("a paper type with a rather long name, number " + std::to_string(i));
        for (size_t i = 0; i < nodes_.size(); ++i) {
            nodes_[i].name = names_[i].data();
            nodes_[i].next = i + 1 < nodes_.size() ? &nodes_[i + 1] : nullptr;
        }
        longer_.pageHeader.PaperType = nodes_.data();
    }
    PgbHeaderBlock* block() { return &longer_; }

private:
    std::vector<std::string> names_;
    std::vector<PaperTypeNode> nodes_;
    PgbHeaderBlock longer_;
};

// A band moved out of the larger header's way takes a hole only as any band
// does: with less than 32 KB given back it goes to the end of the file, even
// though a hole would fit it.
TEST_F(PlacementTest, RelocatedBandsTakeHolesOnlyOnceEnoughIsFree) {
    rewrite(0, zeros, 1.0); // 6 bytes in its old slot
    rewrite(3, zeros, 1.0); // two tails of 16378 bytes: 32756 free
    LongHeader longer(block);
    ASSERT_EQ(device.ioctl(fd, PGBIOCTL_SETPAGEHEADER, longer.block()), 0);
    ASSERT_EQ(device.close_file(fd), 0);
    fd = -1;
    const Layout l = layout_of(read_file(path), 8);
    EXPECT_EQ(l.offsets[0], static_cast<uint64_t>(kDataStart + 8 * 16384));
    EXPECT_EQ(read_bands(device, path), bands);
}

// A listed hole that the larger header's tables cut into is shortened, and
// stays listed though it is now the smallest hole: the band moved out of the
// way takes it as the smallest hole that fits.
TEST_F(PlacementTest, HoleShortenedByTheLargerHeaderStaysListed) {
    rewrite(0, zeros, 1.0); // band 0 keeps 6 bytes; the rest of its slot is a hole
    rewrite(2, zeros, 1.0);
    rewrite(4, zeros, 1.0); // three holes of 16378 bytes
    LongHeader longer(block);
    ASSERT_EQ(device.ioctl(fd, PGBIOCTL_SETPAGEHEADER, longer.block()), 0);
    ASSERT_EQ(device.close_file(fd), 0);
    fd = -1;
    const Layout l = layout_of(read_file(path), 8);
    const int64_t tables_end = l.data_offset + 96;
    ASSERT_GT(tables_end, kDataStart + 6);
    ASSERT_LT(tables_end, kDataStart + 16384);
    EXPECT_EQ(static_cast<int64_t>(l.offsets[0]), tables_end);
    EXPECT_EQ(read_bands(device, path), bands);
}

TEST_F(PlacementTest, LargerHeaderMovesTheFirstBands) {
    std::vector<std::string> names;
    std::vector<PaperTypeNode> nodes(60);
    for (size_t i = 0; i < nodes.size(); ++i)
        names.push_back("a paper type with a rather long name, number " + std::to_string(i));
    for (size_t i = 0; i < nodes.size(); ++i) {
        nodes[i].name = names[i].data();
        nodes[i].next = i + 1 < nodes.size() ? &nodes[i + 1] : nullptr;
    }
    PgbHeaderBlock longer = block;
    longer.pageHeader.PaperType = nodes.data();
    ASSERT_EQ(device.ioctl(fd, PGBIOCTL_SETPAGEHEADER, &longer), 0);
    ASSERT_EQ(device.close_file(fd), 0);
    fd = -1;
    std::vector<uint8_t> content = read_file(path);
    Layout l = layout_of(content, 8);
    size_t text_length = l.text.find(">>\r\n\r\n\r\n") + 8;
    EXPECT_EQ(l.data_offset, static_cast<int64_t>(text_length + 1109));
    int64_t tables_end = l.data_offset + 96;
    int moved = 0;
    for (size_t b = 0; b < 8; ++b) {
        EXPECT_GE(static_cast<int64_t>(l.offsets[b]), tables_end) << b;
        if (l.offsets[b] != static_cast<uint64_t>(kDataStart + 16384 * static_cast<int64_t>(b)))
            ++moved;
    }
    EXPECT_EQ(moved, 1);
    EXPECT_GE(l.offsets[0], static_cast<uint64_t>(kDataStart + 8 * 16384));
    EXPECT_EQ(read_bands(device, path), bands);
}

// A header replaced after the band tables were loaded or created (control 129,
// or a caller writing through the block that control 128 hands out) may name
// more bands than the tables hold. Bands past the tables are refused with the
// device's failure code, as any band past MaxBand is.
TEST_F(DeviceTest, BandsPastTheTablesInMemoryAreRefused) {
    Geometry g; // 5 bands of 64 bytes
    const PgbHeaderBlock block = make_block(g);
    const std::string path = folder.file("bands.pgb");
    create_file(device, path, block, make_bands(g, false), 1.0);
    Scratch scratch{4096};
    std::vector<uint8_t> band(4096, 0x5A);
    PgbWriteParams params{1.0, {0, 0}, -1, 0};

    struct Case {
        const char* name;
        bool created;     // a new file with its header set twice, else an update open
        bool through_128; // MaxBand raised through the block 128 hands out
        bool raw_device;  // read through the variant device
        bool write;
    };
    const Case cases[] = {
        {"second 129 on a created file, write", true, false, false, true},
        {"second 129 on a created file, read", true, false, false, false},
        {"129 after a read on an update open, write", false, false, false, true},
        {"129 after a read on an update open, read", false, false, false, false},
        {"128 after a read on an update open, write", false, true, false, true},
        {"128 after a read on an update open, read", false, true, false, false},
        {"128 after a read, variant device read", false, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PgbDevice& dev = c.raw_device ? static_cast<PgbDevice&>(*devices.raw) : device;
        const std::string name = c.created ? folder.file("new.pgb") : path;
        int fd =
            dev.open_file(name.c_str(), c.created ? kOpenReadWrite | kOpenCreate : kOpenReadWrite);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(dev.ioctl(fd, PGBIOCTL_SCRATCHFORM, &scratch.form), 0);
        ASSERT_EQ(dev.ioctl(fd, PGBIOCTL_WRITEPARAM, &params), 0);
        if (c.created) {
            ASSERT_EQ(dev.ioctl(fd, PGBIOCTL_SETPAGEHEADER, const_cast<PgbHeaderBlock*>(&block)),
                      0);
        } else {
            ASSERT_GE(dev.read_file(fd, band.data(), 4096), 0); // loads the tables
        }
        if (c.through_128) {
            PgbHeaderBlock* held = nullptr;
            ASSERT_EQ(dev.ioctl(fd, PGBIOCTL_GETPAGEHEADER, &held), 0);
            held->bandLayout.MaxBand = 64;
        } else {
            PgbHeaderBlock more = block;
            more.bandLayout.MaxBand = 64;
            ASSERT_EQ(dev.ioctl(fd, PGBIOCTL_SETPAGEHEADER, &more), 0);
        }
        int64_t at = 40;
        ASSERT_EQ(dev.seek_file(fd, &at, 0), 1);
        std::fill(band.begin(), band.end(), 0x5A);
        const int64_t result =
            c.write ? dev.write_file(fd, band.data(), 4096) : dev.read_file(fd, band.data(), 4096);
        EXPECT_EQ(result, -1);
        EXPECT_EQ(dev.last_error(), pgbkit::kDevFailure);
        EXPECT_EQ(dev.abort_file(fd), 0);
    }
    // The file opened for update still holds its bands.
    EXPECT_EQ(read_bands(device, path), make_bands(g, false));
}

// The pseudo device with writes that fail, as on a full disk, while
// `fail_writes` is set.
class FailingWrites final : public Device {
public:
    explicit FailingWrites(Device& real) : Device("FailingPGB", 3), real_(real) {}
    bool fail_writes = false;

    int last_error() override { return failed_ ? pgbkit::kDevLimit : real_.last_error(); }
    int initialise() override { return real_.initialise(); }
    int open_file(const char* name, int flags) override {
        return pass(real_.open_file(name, flags));
    }
    int64_t read_file(int fd, uint8_t* buffer, int64_t length) override {
        return pass(real_.read_file(fd, buffer, length));
    }
    int64_t write_file(int fd, uint8_t* buffer, int64_t length) override {
        if (fail_writes) {
            failed_ = true;
            return -1;
        }
        return pass(real_.write_file(fd, buffer, length));
    }
    int close_file(int fd) override { return pass(real_.close_file(fd)); }
    int abort_file(int fd) override { return pass(real_.abort_file(fd)); }
    int seek_file(int fd, int64_t* destination, int whence) override {
        return pass(real_.seek_file(fd, destination, whence));
    }
    int bytes_in_file(int fd, int64_t* bytes) override { return real_.bytes_in_file(fd, bytes); }
    int status_of_file(const char* name, FileStatus* status) override {
        return real_.status_of_file(name, status);
    }
    int start_file_list() override { return real_.start_file_list(); }
    int next_file(std::string* name) override { return real_.next_file(name); }
    int end_file_list() override { return real_.end_file_list(); }
    int rename_file(const char* from, const char* to) override {
        return pass(real_.rename_file(from, to));
    }
    int delete_file(const char* name) override { return pass(real_.delete_file(name)); }
    int set_param(const char* name, const ParamValue& value) override {
        return real_.set_param(name, value);
    }
    int start_param_list() override { return real_.start_param_list(); }
    int get_param(std::string* name, ParamValue* value) override {
        return real_.get_param(name, value);
    }
    int device_status() override { return real_.device_status(); }
    int dismount() override { return real_.dismount(); }
    int buffer_size() override { return real_.buffer_size(); }
    int ioctl(int fd, int opcode, void* argument) override {
        return real_.ioctl(fd, opcode, argument);
    }
    int spare() override { return real_.spare(); }

private:
    template <typename T> T pass(T result) {
        failed_ = false;
        return result;
    }

    Device& real_;
    bool failed_ = false;
};

class FailedWriteTest : public PlacementTest {
protected:
    void SetUp() override {
        devices.directory.add(&failing);
        ASSERT_EQ(device.set_param("IODevice", ParamValue{kParamString, "FailingPGB", 0}), 1);
        PlacementTest::SetUp();
    }

    FailingWrites failing{*devices.pseudo};
};

// A band rewrite that fails leaves the band where the tables say it is: its
// slot is not given back, so a later write in the same session cannot take
// it as a hole and overwrite the band.
TEST_F(FailedWriteTest, BandWhoseRewriteFailedKeepsItsSlot) {
    std::vector<uint8_t> three_quarters = noise_band(16384, 11);
    std::fill(three_quarters.begin() + 12288, three_quarters.end(), 0);
    rewrite(1, three_quarters, 1.0); // shrinks in its slot
    rewrite(2, zeros, 1.0);
    rewrite(3, zeros, 1.0); // enough given back for holes to be used
    rewrite(4, zeros, 1.0); // a slot too small for what band 4 gets next
    const int64_t slot = file().band_offsets[1];
    const uint32_t entry = file().band_lengths[1];
    const int64_t slot_end = slot + (entry & ~1u);

    // Band 1 grown to raw noise no longer fits its slot; its write to the
    // end of the file fails.
    failing.fail_writes = true;
    PgbWriteParams raw{0.0, {0, 0}, -1, 0};
    ASSERT_EQ(device.ioctl(fd, PGBIOCTL_WRITEPARAM, &raw), 0);
    int64_t at = 1;
    ASSERT_EQ(device.seek_file(fd, &at, 0), 1);
    std::vector<uint8_t> grown = noise_band(16384, 12);
    EXPECT_EQ(device.write_file(fd, grown.data(), 16384), -1);
    EXPECT_EQ(device.last_error(), pgbkit::kDevLimit);
    failing.fail_writes = false;
    EXPECT_EQ(file().band_offsets[1], slot) << "the tables still name the old slot";
    EXPECT_EQ(file().band_lengths[1], entry);

    // Band 4 grows past its slot into a hole. The smallest hole larger than
    // it would be band 1's slot, were that slot free; it must go elsewhere.
    rewrite(4, half_noise(4), 1.0);
    const int64_t four = file().band_offsets[4];
    const int64_t four_end = four + (file().band_lengths[4] & ~1u);
    EXPECT_LT(four_end - four, slot_end - slot);
    EXPECT_NE(four, kDataStart + 4 * 16384) << "band 4 left its slot";
    EXPECT_LT(four, kDataStart + 8 * 16384) << "band 4 went into a hole";
    EXPECT_TRUE(four_end <= slot || four >= slot_end) << "band 4 at " << four;

    // Band 1 reads back as it was, in this session and after closing.
    std::vector<uint8_t> back(16384);
    at = 1;
    ASSERT_EQ(device.seek_file(fd, &at, 0), 1);
    EXPECT_EQ(device.read_file(fd, back.data(), 16384), 16384);
    EXPECT_TRUE(back == three_quarters) << "band 1 was overwritten";
    close_and_check();
}

} // namespace
