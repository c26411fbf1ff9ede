// Run-length pages on the device: writing blocks line by line, reading them
// expanded to 8-bit samples, the raw hand-out of the variant device and the
// screen files under "RLE Screens/".
#include "pgb_file.h"
#include "pgb_fixtures.h"
#include "pgbrdwr/rle.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <unistd.h>

namespace {

using namespace pgbtest;
using namespace pgbrdwr;

// Blocks chained in memory as a writer hands them over: continuation word =
// distance to the next block, 0 after the last.
std::vector<uint8_t> chain(const std::vector<std::vector<uint32_t>>& blocks) {
    std::vector<uint8_t> out;
    for (size_t b = 0; b < blocks.size(); ++b) {
        uint32_t length = 4 + 4 * static_cast<uint32_t>(blocks[b].size());
        std::vector<uint32_t> words = {b + 1 < blocks.size() ? length + 4 : 0u,
                                       4u | (0x55u << 8) | (length << 16)};
        words.insert(words.end(), blocks[b].begin(), blocks[b].end());
        for (uint32_t w : words)
            for (int i = 0; i < 4; ++i)
                out.push_back(static_cast<uint8_t>(w >> (8 * i)));
    }
    return out;
}

uint32_t fill(uint32_t length, uint8_t value) {
    return (uint32_t{value} << 8) | (length << 16);
}

class RunLengthTest : public testing::Test {
protected:
    void SetUp() override {
        // Screen files live below the working folder.
        ASSERT_NE(getcwd(saved_cwd, sizeof(saved_cwd)), nullptr);
        ASSERT_EQ(chdir(folder.path().c_str()), 0);
        g.width = 10;
        g.bytes_in_line = 12;
        g.band_height = 2;
        g.height = 4;
        block = make_block(g);
        block.pageHeader.RunLength = 1;
        block.pageHeader.RasterDepth = 8;
    }
    void TearDown() override { ASSERT_EQ(chdir(saved_cwd), 0); }

    int create(const std::string& path) {
        int fd = device.open_file(path.c_str(),
                                  pgbkit::kOpenWrite | pgbkit::kOpenCreate | pgbkit::kOpenTruncate);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(device.ioctl(fd, PGBIOCTL_SETPAGEHEADER, &block), 0);
        device.ioctl(fd, PGBIOCTL_SCRATCHFORM, &scratch.form);
        return fd;
    }

    int64_t write_line(int fd, int32_t band, std::vector<uint8_t> blocks, bool end_of_line) {
        PgbWriteParams params{-1.0, {0, 0}, band, end_of_line ? 1 : 0};
        device.ioctl(fd, PGBIOCTL_WRITEPARAM, &params);
        written_marks = blocks;
        int64_t result =
            device.write_file(fd, written_marks.data(), static_cast<int64_t>(written_marks.size()));
        return result;
    }

    // Writes the page used by the tests: band 0 two lines, band 1 two lines.
    // Every call returns the band's raw size (two lines of 12 bytes), whatever
    // the size of the blocks it stored.
    void write_page(const std::string& path) {
        int fd = create(path);
        EXPECT_EQ(write_line(fd, 0, chain({{fill(10, 0x80)}}), true), 24);
        EXPECT_EQ(written_marks[5], 0) << "the mark byte is cleared in the caller's copy";
        EXPECT_EQ(write_line(fd, 0, chain({{fill(3, 1)}, {fill(2, 2)}}), false), 24);
        EXPECT_EQ(write_line(fd, 0, chain({{fill(1, 3)}}), true), 24);
        EXPECT_EQ(write_line(fd, 1, chain({{2u | (8u << 8), fill(2, 9)}}), true), 24);
        EXPECT_EQ(write_line(fd, 1, chain({{5u}}), true), 24);
        EXPECT_EQ(device.close_file(fd), 0);
    }

    std::vector<uint8_t> expected_band(int32_t band) {
        std::vector<uint8_t> out(24, 0);
        if (band == 0) {
            std::fill(out.begin(), out.begin() + 10, 0x80);
            uint8_t second[] = {1, 1, 1, 2, 2, 3};
            std::memcpy(out.data() + 12, second, sizeof(second));
        } else {
            out[8] = out[9] = 9;
        }
        return out;
    }

    TempFolder folder;
    char saved_cwd[4096];
    Devices devices;
    PgbDevice& device = *devices.device;
    Geometry g;
    PgbHeaderBlock block{};
    Scratch scratch{4096};
    std::vector<uint8_t> written_marks;
};

TEST_F(RunLengthTest, WrittenLinesReadBackExpanded) {
    write_page("page.pgb");
    int fd = device.open_file("page.pgb", pgbkit::kOpenRead);
    ASSERT_GE(fd, 0);
    PgbHeaderBlock* header = nullptr;
    device.ioctl(fd, PGBIOCTL_GETPAGEHEADER, &header);
    EXPECT_EQ(header->bandLayout.BytesInLine, 12);
    EXPECT_EQ(header->bandLayout.BytesInBand, 24);
    EXPECT_EQ(header->pageHeader.RasterDepth, 8);
    device.ioctl(fd, PGBIOCTL_SCRATCHFORM, &scratch.form);
    for (int32_t band = 0; band < 2; ++band) {
        std::vector<uint8_t> out(24, 0xEE);
        int64_t at = band;
        device.seek_file(fd, &at, 0);
        EXPECT_EQ(device.read_file(fd, out.data(), 24), 24);
        EXPECT_EQ(out, expected_band(band)) << band;
    }
    EXPECT_EQ(device.close_file(fd), 0);
}

TEST_F(RunLengthTest, VariantDeviceHandsOutTheRecords) {
    write_page("page.pgb");
    PgbRawDevice& raw = *devices.raw;
    int fd = raw.open_file("page.pgb", pgbkit::kOpenRead);
    ASSERT_GE(fd, 0);
    raw.ioctl(fd, PGBIOCTL_SCRATCHFORM, &scratch.form);
    std::vector<uint8_t> slots(4 * 1036, 0);
    scratch.form.bytesPerLine = 4 * 259;
    int64_t bytes = raw.read_file(fd, slots.data(), static_cast<int64_t>(slots.size()));
    EXPECT_EQ(bytes, 12 + 12 + 12 + 12);
    EXPECT_EQ(scratch.form.type, kHandoutComplete);
    EXPECT_EQ(scratch.form.bytesPerLine, 0);
    EXPECT_EQ(le32(slots.data()), 1036u);
    EXPECT_EQ(slots[5], 0xFF);
    EXPECT_EQ(le32(slots.data() + 8), fill(10, 0x80));
    EXPECT_EQ(le32(slots.data() + 3 * 1036), 0u);

    // The band was handed out in full; the current band stays, so a further
    // read without a seek hands out band 0 again, and a seek reaches band 1.
    std::vector<uint8_t> again(4 * 1036, 0);
    scratch.form.bytesPerLine = 4 * 259;
    EXPECT_EQ(raw.read_file(fd, again.data(), static_cast<int64_t>(again.size())), bytes);
    EXPECT_EQ(scratch.form.type, kHandoutComplete);
    EXPECT_EQ(le32(again.data() + 8), fill(10, 0x80));
    int64_t at = 1;
    ASSERT_EQ(raw.seek_file(fd, &at, 0), 1);
    scratch.form.bytesPerLine = 4 * 259;
    EXPECT_EQ(raw.read_file(fd, again.data(), static_cast<int64_t>(again.size())), 16 + 12);
    EXPECT_EQ(le32(again.data() + 12), fill(2, 9));
    EXPECT_EQ(raw.close_file(fd), 0);
}

// A band repainted on a file opened for update goes into a hole that fits
// (here the slot band 1 left when it was repainted first), not after the end
// of the data, and is handed out there as it was written.
TEST_F(RunLengthTest, RepaintedBandGoesIntoAHoleThatFits) {
    g.height = 6; // three bands of two lines
    block = make_block(g);
    block.pageHeader.RunLength = 1;
    block.pageHeader.RasterDepth = 8;
    std::vector<uint32_t> large(8192, 0); // a fill and 8191 empty ones: 32 KB a line
    large[0] = fill(10, 0x80);
    int fd = create("page.pgb");
    for (int line = 0; line < 2; ++line)
        ASSERT_GT(write_line(fd, 0, chain({{fill(10, 1)}}), true), 0);
    for (int line = 0; line < 2; ++line)
        ASSERT_GT(write_line(fd, 1, chain({large}), true), 0);
    for (int line = 0; line < 2; ++line)
        ASSERT_GT(write_line(fd, 2, chain({{fill(4, 3)}}), true), 0);
    ASSERT_EQ(device.close_file(fd), 0);

    fd = device.open_file("page.pgb", pgbkit::kOpenReadWrite);
    ASSERT_GE(fd, 0);
    device.ioctl(fd, PGBIOCTL_SCRATCHFORM, &scratch.form);
    PgbData& f = *device.file_record(fd);
    f.page().PaintNo = 2;
    for (int line = 0; line < 2; ++line)
        ASSERT_GT(write_line(fd, 1, chain({{fill(2, 5)}}), true), 0);
    // Band 1 grew: it went after the end, and its old slot follows band 0.
    const int64_t slot = f.band_offsets[0] + (f.band_lengths[0] & ~1u);
    const int64_t end = f.band_offsets[1] + (f.band_lengths[1] & ~1u);
    EXPECT_GT(f.band_offsets[1], slot);
    for (int line = 0; line < 2; ++line)
        ASSERT_GT(write_line(fd, 2, chain({{fill(2, 6)}}), true), 0);
    EXPECT_EQ(f.band_offsets[2], slot);
    ASSERT_EQ(device.close_file(fd), 0);
    EXPECT_EQ(static_cast<int64_t>(std::filesystem::file_size("page.pgb")), end)
        << "nothing was added after band 1";

    // Each line of band 2: the first paint's block, then the second's.
    PgbRawDevice& raw = *devices.raw;
    fd = raw.open_file("page.pgb", pgbkit::kOpenRead);
    ASSERT_GE(fd, 0);
    raw.ioctl(fd, PGBIOCTL_SCRATCHFORM, &scratch.form);
    int64_t at = 2;
    raw.seek_file(fd, &at, 0);
    std::vector<uint8_t> slots(8 * 1036, 0);
    scratch.form.bytesPerLine = 8 * 259;
    EXPECT_EQ(raw.read_file(fd, slots.data(), static_cast<int64_t>(slots.size())), 4 * 12);
    EXPECT_EQ(scratch.form.type, kHandoutComplete);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(le32(slots.data() + i * 1036 + 8), i % 2 ? fill(2, 6) : fill(4, 3)) << i;
    EXPECT_EQ(raw.close_file(fd), 0);
}

// A later paint copies each line's earlier blocks before its own; a final
// record of type 5 there becomes type 6, and nothing else changes: the last
// word of a block may be data of a longer record whose low six bits are 5.
TEST_F(RunLengthTest, RepaintTurnsOnlyAFinalEndRecordInto6) {
    const uint32_t runs_word = (7u << 24) | (3u << 16) | (9u << 8) | 5u; // 3 x 7, then 5 x 9
    struct Case {
        const char* name;
        std::vector<std::vector<uint32_t>> old_line;
        std::vector<std::vector<uint32_t>> merged; // the old blocks after the repaint
    };
    const std::vector<Case> cases = {
        {"final type 5", {{fill(3, 1), 5u}}, {{fill(3, 1), 6u}}},
        {"type 5 not last", {{5u, fill(3, 1)}}, {{5u, fill(3, 1)}}},
        {"runs", {{1u | (2u << 8), runs_word}}, {{1u | (2u << 8), runs_word}}},
        {"store",
         {{9u | (2u << 8) | (4u << 24), runs_word}},
         {{9u | (2u << 8) | (4u << 24), runs_word}}},
        {"skip", {{13u | (1u << 8), 0x45u}}, {{13u | (1u << 8), 0x45u}}},
        {"runs across blocks", {{1u | (2u << 8)}, {runs_word}}, {{1u | (2u << 8)}, {runs_word}}},
        {"final type 5 after a store",
         {{9u | (2u << 8), runs_word, 5u}},
         {{9u | (2u << 8), runs_word, 6u}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int fd = create("page.pgb");
        for (int band = 0; band < 2; ++band)
            for (int line = 0; line < 2; ++line)
                ASSERT_GT(write_line(fd, band, chain(c.old_line), true), 0);
        ASSERT_EQ(device.close_file(fd), 0);

        fd = device.open_file("page.pgb", pgbkit::kOpenReadWrite);
        ASSERT_GE(fd, 0);
        device.ioctl(fd, PGBIOCTL_SCRATCHFORM, &scratch.form);
        device.file_record(fd)->page().PaintNo = 2;
        for (int line = 0; line < 2; ++line)
            ASSERT_GT(write_line(fd, 0, chain({{fill(2, 0x11)}}), true), 0);
        ASSERT_EQ(device.close_file(fd), 0);

        // Band 0 handed out: per line the old blocks, then the new one.
        PgbRawDevice& raw = *devices.raw;
        fd = raw.open_file("page.pgb", pgbkit::kOpenRead);
        ASSERT_GE(fd, 0);
        raw.ioctl(fd, PGBIOCTL_SCRATCHFORM, &scratch.form);
        std::vector<uint8_t> slots(8 * 1036, 0);
        scratch.form.bytesPerLine = 8 * 259;
        ASSERT_GT(raw.read_file(fd, slots.data(), static_cast<int64_t>(slots.size())), 0);
        EXPECT_EQ(scratch.form.type, kHandoutComplete);
        size_t slot = 0;
        for (int line = 0; line < 2; ++line) {
            for (const auto& words : c.merged) {
                const uint8_t* block = slots.data() + slot++ * 1036;
                ASSERT_EQ(le32(block + 4) >> 16, 4 + 4 * words.size());
                for (size_t w = 0; w < words.size(); ++w)
                    EXPECT_EQ(le32(block + 8 + 4 * w), words[w])
                        << "line " << line << " word " << w;
            }
            EXPECT_EQ(le32(slots.data() + slot++ * 1036 + 8), fill(2, 0x11));
        }
        EXPECT_EQ(raw.close_file(fd), 0);
    }
}

// The picture of a repainted line whose earlier paint ends in a runs record:
// the new paint carries on where the old runs end.
TEST_F(RunLengthTest, RepaintAfterRunsKeepsTheRuns) {
    const uint32_t runs_word = (7u << 24) | (3u << 16) | (9u << 8) | 5u; // 3 x 7, then 5 x 9
    int fd = create("page.pgb");
    for (int band = 0; band < 2; ++band)
        for (int line = 0; line < 2; ++line)
            ASSERT_GT(write_line(fd, band, chain({{1u | (2u << 8), runs_word}}), true), 0);
    ASSERT_EQ(device.close_file(fd), 0);
    fd = device.open_file("page.pgb", pgbkit::kOpenReadWrite);
    ASSERT_GE(fd, 0);
    device.ioctl(fd, PGBIOCTL_SCRATCHFORM, &scratch.form);
    device.file_record(fd)->page().PaintNo = 2;
    for (int line = 0; line < 2; ++line)
        ASSERT_GT(write_line(fd, 0, chain({{fill(2, 0x11)}}), true), 0);
    ASSERT_EQ(device.close_file(fd), 0);

    fd = device.open_file("page.pgb", pgbkit::kOpenRead);
    ASSERT_GE(fd, 0);
    device.ioctl(fd, PGBIOCTL_SCRATCHFORM, &scratch.form);
    std::vector<uint8_t> out(24, 0xEE);
    ASSERT_EQ(device.read_file(fd, out.data(), 24), 24);
    const std::vector<uint8_t> line = {7, 7, 7, 9, 9, 9, 9, 9, 0x11, 0x11, 0, 0};
    std::vector<uint8_t> expected = line;
    expected.insert(expected.end(), line.begin(), line.end());
    EXPECT_EQ(out, expected);
    EXPECT_EQ(device.close_file(fd), 0);
}

TEST_F(RunLengthTest, ScreensAreStoredAndLoadedInsideTheirFolder) {
    uint8_t record[64] = {0x12, 0, 0, 0, 0x34, 0, 0, 0, 0x56, 0, 0, 0, 0x78};
    record[36] = 2; // two entries in each table
    uint16_t table_a[2] = {1, 2};
    uint16_t table_b[2] = {3, 4};
    char name[] = "Screens/Round";
    RleScreenData screen{nullptr, name, 5, 1, record, table_a, table_b};
    block.pageHeader.RleScreens = &screen;
    write_page("screened.pgb");
    EXPECT_TRUE(file_exists("RLE Screens/Screens/Round/12345678.001"));

    PgbRawDevice& raw = *devices.raw;
    int fd = raw.open_file("screened.pgb", pgbkit::kOpenRead);
    ASSERT_GE(fd, 0);
    PgbHeaderBlock* header = nullptr;
    raw.ioctl(fd, PGBIOCTL_GETPAGEHEADER, &header);
    RleScreenData* loaded = header->pageHeader.RleScreens;
    ASSERT_NE(loaded, nullptr);
    EXPECT_STREQ(loaded->name, "Screens/Round/12345678.001");
    EXPECT_EQ(loaded->RleIndex, 5);
    ASSERT_NE(loaded->tableB, nullptr);
    EXPECT_EQ(loaded->tableB[1], 4);
    EXPECT_EQ(std::memcmp(loaded->record, record, 64), 0);
    EXPECT_EQ(raw.close_file(fd), 0);

    // The same screen again reuses its file.
    write_page("again.pgb");
    EXPECT_FALSE(file_exists("RLE Screens/Screens/Round/12345678.002"));
}

// A screen list as the variant device loads it names the stored files; a page
// whose header carries that list stores it again (a new page, or an update
// through control 129) and the screen keeps its file.
TEST_F(RunLengthTest, LoadedScreenListIsStoredAgain) {
    uint8_t record[64] = {0x12, 0, 0, 0, 0x34, 0, 0, 0, 0x56, 0, 0, 0, 0x78};
    record[36] = 2;
    uint16_t table_a[2] = {1, 2};
    uint16_t table_b[2] = {3, 4};
    char name[] = "Screens/Round";
    RleScreenData screen{nullptr, name, 5, 1, record, table_a, table_b};
    block.pageHeader.RleScreens = &screen;
    write_page("screened.pgb");

    PgbRawDevice& raw = *devices.raw;
    int rfd = raw.open_file("screened.pgb", pgbkit::kOpenRead);
    ASSERT_GE(rfd, 0);
    PgbHeaderBlock* loaded = nullptr;
    raw.ioctl(rfd, PGBIOCTL_GETPAGEHEADER, &loaded);
    ASSERT_NE(loaded->pageHeader.RleScreens, nullptr);
    block.pageHeader.RleScreens = loaded->pageHeader.RleScreens;
    write_page("again.pgb");

    // An update whose header comes from the loaded list is written at close.
    int fd = device.open_file("screened.pgb", pgbkit::kOpenReadWrite);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(device.ioctl(fd, PGBIOCTL_SETPAGEHEADER, &block), 0);
    EXPECT_EQ(device.close_file(fd), 0);
    EXPECT_EQ(raw.close_file(rfd), 0);

    EXPECT_FALSE(file_exists("RLE Screens/Screens/Round/12345678.002"));
    for (const char* page : {"again.pgb", "screened.pgb"}) {
        SCOPED_TRACE(page);
        rfd = raw.open_file(page, pgbkit::kOpenRead);
        ASSERT_GE(rfd, 0);
        raw.ioctl(rfd, PGBIOCTL_GETPAGEHEADER, &loaded);
        const RleScreenData* again = loaded->pageHeader.RleScreens;
        ASSERT_NE(again, nullptr);
        EXPECT_STREQ(again->name, "Screens/Round/12345678.001");
        EXPECT_EQ(again->RleIndex, 5);
        ASSERT_NE(again->tableB, nullptr);
        EXPECT_EQ(again->tableA[0], 1);
        EXPECT_EQ(again->tableB[1], 4);
        EXPECT_EQ(again->next, nullptr);
        EXPECT_EQ(raw.close_file(rfd), 0);
    }
}

// The screen tables are as long as the record's count says, bounded only by
// what the screen file holds.
TEST_F(RunLengthTest, ScreenTablesAreBoundedByTheFile) {
    uint8_t record[64] = {0x12, 0, 0, 0, 0x34, 0, 0, 0, 0x56, 0, 0, 0, 0x78};
    char name[] = "Screens/Big";
    RleScreenData screen{nullptr, name, 5, 1, record, nullptr, nullptr};
    block.pageHeader.RleScreens = &screen;
    write_page("screened.pgb");
    const std::string file = "RLE Screens/Screens/Big/12345678.001";
    const std::vector<uint8_t> stored = read_file(file);
    ASSERT_EQ(stored.size(), 92u);

    struct Case {
        uint32_t count;
        uint64_t table_bytes; // both tables, zeros
        bool opens;
    };
    const Case cases[] = {
        {2, 8, true},
        {2, 7, false},
        {0xFFFFFFFFu, 8, false},
        {(1u << 24) + 1, 4 * ((uint64_t{1} << 24) + 1), true},
        {(1u << 24) + 1, 4 * ((uint64_t{1} << 24) + 1) - 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.count << " entries, " << c.table_bytes << " bytes");
        std::vector<uint8_t> bytes = stored;
        for (int i = 0; i < 4; ++i)
            bytes[28 + 36 + static_cast<size_t>(i)] = static_cast<uint8_t>(c.count >> (8 * i));
        write_file(file, bytes);
        std::filesystem::resize_file(file, 92 + c.table_bytes);
        testing::internal::CaptureStdout();
        int fd = devices.raw->open_file("screened.pgb", pgbkit::kOpenRead);
        std::string said = testing::internal::GetCapturedStdout();
        EXPECT_EQ(fd >= 0, c.opens);
        EXPECT_EQ(said.find("Could not read screens for RLEindex 5") != std::string::npos,
                  !c.opens);
        if (fd >= 0) {
            EXPECT_EQ(devices.raw->close_file(fd), 0);
        }
    }

    // A table of that length is stored whole.
    const uint32_t count = (1u << 24) + 1;
    std::vector<uint16_t> table_a(count, 7), table_b(count, 9);
    table_b.back() = 0x1234;
    uint8_t big[64] = {0x12, 0, 0, 0, 0x34, 0, 0, 0, 0x56, 0, 0, 0, 0x79};
    for (int i = 0; i < 4; ++i)
        big[36 + i] = static_cast<uint8_t>(count >> (8 * i));
    RleScreenData large{nullptr, name, 6, 1, big, table_a.data(), table_b.data()};
    block.pageHeader.RleScreens = &large;
    write_page("large.pgb");
    const std::string large_file = "RLE Screens/Screens/Big/12345679.001";
    ASSERT_TRUE(file_exists(large_file));
    EXPECT_EQ(std::filesystem::file_size(large_file), 92 + 4 * uint64_t{count});
    int fd = devices.raw->open_file("large.pgb", pgbkit::kOpenRead);
    ASSERT_GE(fd, 0);
    PgbHeaderBlock* header = nullptr;
    devices.raw->ioctl(fd, PGBIOCTL_GETPAGEHEADER, &header);
    const RleScreenData* loaded = header->pageHeader.RleScreens;
    ASSERT_NE(loaded, nullptr);
    ASSERT_NE(loaded->tableB, nullptr);
    EXPECT_EQ(loaded->tableA[count - 1], 7);
    EXPECT_EQ(loaded->tableB[count - 1], 0x1234);
    EXPECT_EQ(devices.raw->close_file(fd), 0);
}

// A new screen file takes one more than the highest number already used with
// its prefix, however many digits that needs; files already there are kept.
TEST_F(RunLengthTest, NewScreenFileNumberFollowsTheHighest) {
    struct Case {
        std::vector<std::string> existing;
        std::string made;
    };
    const Case cases[] = {
        {{}, "001"},
        {{"001", "00A"}, "00B"},
        {{"000", "FFF"}, "1000"},
        {{"1000", "FFF"}, "1001"},
        {{"7FFFFFFF", "80000000"}, "80000001"},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.made);
        std::string sub = "Screens/R" + std::to_string(round++);
        std::string dir = "RLE Screens/" + sub;
        std::filesystem::create_directories(dir);
        for (const std::string& suffix : c.existing) {
            FILE* f = std::fopen((dir + "/12345678." + suffix).c_str(), "wb");
            ASSERT_NE(f, nullptr);
            std::fputs("other screen", f);
            std::fclose(f);
        }
        uint8_t record[64] = {0x12, 0, 0, 0, 0x34, 0, 0, 0, 0x56, 0, 0, 0, 0x78};
        std::vector<char> name(sub.begin(), sub.end());
        name.push_back(0);
        RleScreenData screen{nullptr, name.data(), 5, 1, record, nullptr, nullptr};
        block.pageHeader.RleScreens = &screen;
        write_page("screened.pgb");
        EXPECT_TRUE(file_exists(dir + "/12345678." + c.made));
        for (const std::string& suffix : c.existing)
            EXPECT_EQ(std::filesystem::file_size(dir + "/12345678." + suffix), 12u) << suffix;
    }
}

TEST_F(RunLengthTest, ScreenNamesCannotLeaveTheirFolder) {
    for (const char* bad : {"Screens/../../outside", "Screens/a/../../../x", "Screens/..\\..\\x",
                            "Screens//x", "Screens/"}) {
        EXPECT_FALSE(screen_path_safe(bad)) << bad;
    }
    EXPECT_TRUE(screen_path_safe("Screens/Round/12345678.001"));

    // A header naming a screen outside the folder fails the open.
    write_file("secret", std::vector<uint8_t>(200, 1));
    KeyValues keys = current_keys(g, 17);
    for (auto& [key, value] : keys) {
        if (key == "RunLength") value = "true";
        if (key == "RasterDepth") value = "8";
    }
    std::string arrays =
        "\t/RleScreens [<< /Name (Screens/../../secret) /RleIndex 1 /RleColor 0 >>]\r\n"
        "\t/Colorants [ ]\r\n\t/PaperType [ ]\r\n";
    write_file("escape.pgb", build_file(header_text(keys, arrays), band_count(g), 8, {}));
    testing::internal::CaptureStdout();
    EXPECT_LT(devices.raw->open_file("escape.pgb", pgbkit::kOpenRead), 0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Could not read screens for RLEindex 1"),
              std::string::npos);

    // Nor can a writer store one there: the header is not written.
    uint8_t record[64] = {};
    char name[] = "Screens/../../written";
    RleScreenData screen{nullptr, name, 1, 0, record, nullptr, nullptr};
    block.pageHeader.RleScreens = &screen;
    int fd = device.open_file("unsafe.pgb",
                              pgbkit::kOpenWrite | pgbkit::kOpenCreate | pgbkit::kOpenTruncate);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(device.ioctl(fd, PGBIOCTL_SETPAGEHEADER, &block), -1);
    EXPECT_EQ(device.abort_file(fd), 0);
    EXPECT_FALSE(file_exists("unsafe.pgb"));
    EXPECT_FALSE(file_exists("../written"));
}

TEST_F(RunLengthTest, BlocksOutsideTheCallersBufferAreRefused) {
    int fd = create("bad.pgb");
    std::vector<uint8_t> blocks = chain({{fill(2, 1)}, {fill(2, 2)}});
    blocks[0] = 200; // the first block points past the buffer
    EXPECT_EQ(write_line(fd, 0, blocks, true), -1);
    EXPECT_EQ(device.last_error(), pgbkit::kDevFailure);
    blocks = chain({{fill(2, 1)}});
    blocks[6] = 0xF0; // block length past the buffer
    testing::internal::CaptureStderr();
    EXPECT_EQ(write_line(fd, 0, blocks, true), -1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(device.abort_file(fd), 0);
}

// A header replaced after the band tables exist may name more bands than
// they hold; such bands are refused on the run-length paths as well: the
// write of a created page after a second header, the expanded read and the
// raw hand-out after the block of control 128 was changed.
TEST_F(RunLengthTest, BandsPastTheTablesInMemoryAreRefused) {
    int fd = create("grown.pgb");
    PgbHeaderBlock more = block;
    more.bandLayout.MaxBand = 64;
    ASSERT_EQ(device.ioctl(fd, PGBIOCTL_SETPAGEHEADER, &more), 0);
    EXPECT_EQ(write_line(fd, 40, chain({{fill(10, 1)}}), true), -1);
    EXPECT_EQ(device.last_error(), pgbkit::kDevFailure);
    EXPECT_EQ(device.abort_file(fd), 0);

    write_page("page.pgb");
    for (PgbDevice* dev : {&device, static_cast<PgbDevice*>(devices.raw.get())}) {
        SCOPED_TRACE(dev == &device ? "expanded read" : "raw hand-out");
        fd = dev->open_file("page.pgb", pgbkit::kOpenRead);
        ASSERT_GE(fd, 0);
        dev->ioctl(fd, PGBIOCTL_SCRATCHFORM, &scratch.form);
        std::vector<uint8_t> out(4 * 1036, 0);
        scratch.form.bytesPerLine = 4 * 259;
        ASSERT_GT(dev->read_file(fd, out.data(), static_cast<int64_t>(out.size())), 0);
        PgbHeaderBlock* held = nullptr;
        ASSERT_EQ(dev->ioctl(fd, PGBIOCTL_GETPAGEHEADER, &held), 0);
        held->bandLayout.MaxBand = 64;
        int64_t at = 40;
        ASSERT_EQ(dev->seek_file(fd, &at, 0), 1);
        scratch.form.bytesPerLine = 4 * 259;
        EXPECT_EQ(dev->read_file(fd, out.data(), static_cast<int64_t>(out.size())), -1);
        EXPECT_EQ(dev->last_error(), pgbkit::kDevFailure);
        held->bandLayout.MaxBand = 2;
        EXPECT_EQ(dev->close_file(fd), 0);
    }
}

// A band whose lines were not all written when the file is closed is not
// stored (callers that write a band a line per call, such as the function
// interface, close after its first line); the bands completed are stored.
TEST_F(RunLengthTest, CloseWithABandIncompleteStoresTheCompletedBands) {
    int fd = create("incomplete.pgb");
    EXPECT_EQ(write_line(fd, 1, chain({{2u | (8u << 8), fill(2, 9)}}), true), 24);
    EXPECT_EQ(write_line(fd, 1, chain({{5u}}), true), 24);
    EXPECT_EQ(write_line(fd, 0, chain({{fill(10, 0x80)}}), true), 24); // 1 line of 2
    EXPECT_EQ(device.close_file(fd), 0);

    fd = device.open_file("incomplete.pgb", pgbkit::kOpenRead);
    ASSERT_GE(fd, 0);
    device.ioctl(fd, PGBIOCTL_SCRATCHFORM, &scratch.form);
    std::vector<uint8_t> out(24, 0xEE);
    EXPECT_EQ(device.read_file(fd, out.data(), 24), 0) << "band 0 was never stored";
    EXPECT_EQ(out, std::vector<uint8_t>(24, 0));
    int64_t at = 1;
    device.seek_file(fd, &at, 0);
    EXPECT_EQ(device.read_file(fd, out.data(), 24), 24);
    EXPECT_EQ(out, expected_band(1));
    EXPECT_EQ(device.close_file(fd), 0);
}

// A write refused for a bad block later in its chain stores none of the
// chain: the line written again afterwards is the line read back.
TEST_F(RunLengthTest, WriteRefusedPartWayStoresNothingOfItsChain) {
    int fd = create("retry.pgb");
    std::vector<uint8_t> bad = chain({{fill(3, 7)}, {fill(2, 7)}});
    bad[4 + 8 + 4] = 5; // the second block's type
    testing::internal::CaptureStderr();
    EXPECT_EQ(write_line(fd, 0, bad, true), -1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(write_line(fd, 0, chain({{fill(10, 0x80)}}), true), 24);
    EXPECT_EQ(write_line(fd, 0, chain({{fill(3, 1)}, {fill(2, 2)}}), false), 24);
    EXPECT_EQ(write_line(fd, 0, chain({{fill(1, 3)}}), true), 24);
    EXPECT_EQ(device.close_file(fd), 0);

    fd = device.open_file("retry.pgb", pgbkit::kOpenRead);
    ASSERT_GE(fd, 0);
    device.ioctl(fd, PGBIOCTL_SCRATCHFORM, &scratch.form);
    std::vector<uint8_t> out(24, 0xEE);
    EXPECT_EQ(device.read_file(fd, out.data(), 24), 24);
    EXPECT_EQ(out, expected_band(0));
    EXPECT_EQ(device.close_file(fd), 0);
}

// Allocations of the run-length code as a test wants them: read buffers up
// to a size, and store slots refused on given calls (or all of them).
struct Allocations {
    static inline size_t read_buffer_limit = SIZE_MAX;
    static inline int store_calls = 0;
    static inline int refused_store_call = -1; // 1-based; -1 none
    static inline bool refuse_every_store = false;

    Allocations() { rle_allocation_allowed = &allow; }
    ~Allocations() {
        rle_allocation_allowed = nullptr;
        read_buffer_limit = SIZE_MAX;
        store_calls = 0;
        refused_store_call = -1;
        refuse_every_store = false;
    }
    Allocations(const Allocations&) = delete;
    Allocations& operator=(const Allocations&) = delete;

    static bool allow(RleAllocation what, size_t bytes) {
        switch (what) {
        case RleAllocation::ReadBuffer:
            return bytes <= read_buffer_limit;
        case RleAllocation::StoreSlot:
            ++store_calls;
            return !refuse_every_store && store_calls != refused_store_call;
        case RleAllocation::WriteBuffer:
            break;
        }
        return true;
    }
};

uint32_t skip_word() {
    return 3u;
}
uint32_t store(uint32_t slot, uint32_t runs) {
    return 9u | (runs << 8) | (slot << 24);
}
uint32_t repeat(uint32_t slot) {
    return 8u | (slot << 24);
}
uint32_t position(uint32_t at) {
    return 2u | (at << 8);
}
uint32_t run_word(uint8_t len_hi, uint8_t val_hi, uint8_t len_lo, uint8_t val_lo) {
    return (uint32_t{val_hi} << 24) | (uint32_t{len_hi} << 16) | (uint32_t{val_lo} << 8) | len_lo;
}

// One band of 300 lines of 40 bytes whose records (about 240 KB) are larger
// than any read buffer, in blocks of sizes that do not divide a buffer, so
// that blocks straddle the end of every piece read. Line 0 stores runs in
// slot 7 (the record word at the end of one block, its runs in the next),
// line 1 stores in slot 8, and the last line repeats both.
class LargeBandTest : public RunLengthTest {
protected:
    static constexpr int32_t kLines = 300;
    static constexpr int32_t kWidth = 40;

    void SetUp() override {
        RunLengthTest::SetUp();
        g.width = kWidth;
        g.bytes_in_line = kWidth;
        g.band_height = kLines;
        g.height = kLines;
        block = make_block(g);
        block.pageHeader.RunLength = 1;
        block.pageHeader.RasterDepth = 8;
        expected.assign(static_cast<size_t>(kLines * kWidth), 0);
        auto set = [&](int32_t line, int32_t from, int32_t count, uint8_t value) {
            std::fill_n(expected.begin() + line * kWidth + from, count, value);
        };
        int fd = create("large.pgb");
        // Line 0: 0x11 x2, then the stored runs A1 x3, A2 x4, A3 x5.
        EXPECT_EQ(write_line(fd, 0,
                             chain({{fill(2, 0x11), store(7, 3)},
                                    {run_word(3, 0xA1, 4, 0xA2), run_word(5, 0xA3, 0, 0)}}),
                             true),
                  kLines * kWidth);
        set(0, 0, 2, 0x11);
        set(0, 2, 3, 0xA1);
        set(0, 5, 4, 0xA2);
        set(0, 9, 5, 0xA3);
        // Line 1: B1 x6, stored in slot 8.
        write_line(fd, 0, chain({{store(8, 1), run_word(6, 0xB1, 0, 0)}}), true);
        set(1, 0, 6, 0xB1);
        for (int32_t line = 2; line < kLines - 1; ++line) {
            std::vector<uint32_t> words = {fill(static_cast<uint32_t>(line % kWidth + 1),
                                                static_cast<uint8_t>(line % 250 + 1))};
            words.resize(100 + static_cast<size_t>(line * 37 % 200), skip_word());
            write_line(fd, 0, chain({words}), true);
            set(line, 0, line % kWidth + 1, static_cast<uint8_t>(line % 250 + 1));
        }
        // Last line: both slots again from byte 20.
        write_line(fd, 0, chain({{position(20), repeat(7), repeat(8)}}), true);
        set(kLines - 1, 20, 3, 0xA1);
        set(kLines - 1, 23, 4, 0xA2);
        set(kLines - 1, 27, 5, 0xA3);
        set(kLines - 1, 32, 6, 0xB1);
        EXPECT_EQ(device.close_file(fd), 0);
        EXPECT_GT(read_file("large.pgb").size(), size_t{200 * 1024});
    }

    // Reads band 0 expanded; returns the device's result.
    int64_t read_band(std::vector<uint8_t>& out) {
        int fd = device.open_file("large.pgb", pgbkit::kOpenRead);
        EXPECT_GE(fd, 0);
        if (fd < 0) return -1;
        device.ioctl(fd, PGBIOCTL_SCRATCHFORM, &scratch.form);
        out.assign(expected.size(), 0xEE);
        int64_t result = device.read_file(fd, out.data(), static_cast<int64_t>(out.size()));
        EXPECT_EQ(device.close_file(fd), 0);
        return result;
    }

    std::vector<uint8_t> expected;
};

TEST_F(LargeBandTest, BlocksStraddlingPiecesExpandAsWritten) {
    struct Case {
        const char* name;
        size_t read_buffer_limit;
    };
    const Case cases[] = {
        {"read buffer of 128 KB", SIZE_MAX},
        {"read buffer halved to 16 KB", 16 * 1024},
        {"read buffer halved to 8 KB", 8 * 1024},
    };
    for (const Case& c : cases) {
        Allocations allocations;
        Allocations::read_buffer_limit = c.read_buffer_limit;
        std::vector<uint8_t> out;
        EXPECT_EQ(read_band(out), kLines * kWidth) << c.name;
        EXPECT_EQ(out, expected) << c.name;
        EXPECT_EQ(Allocations::store_calls, 2) << c.name << ": both slots kept";
    }
}

TEST_F(LargeBandTest, ReadBufferNotHadAtAnySizeFailsTheOpen) {
    Allocations allocations;
    Allocations::read_buffer_limit = 4 * 1024;
    EXPECT_EQ(device.open_file("large.pgb", pgbkit::kOpenRead), -1);
    EXPECT_EQ(device.last_error(), pgbkit::kDevNoMemory);
}

// Slot 8 cannot be allocated at first: slot 7 lets go of its runs, slot 8
// is kept, and the repeat of slot 7 on the last line reads its runs again
// from the file, across the block header between its record and its runs.
TEST_F(LargeBandTest, SlotLetGoIsReadAgainFromTheFile) {
    for (size_t limit : {size_t{8 * 1024}, SIZE_MAX}) {
        Allocations allocations;
        Allocations::read_buffer_limit = limit;
        Allocations::refused_store_call = 2;
        std::vector<uint8_t> out;
        EXPECT_EQ(read_band(out), kLines * kWidth) << limit;
        EXPECT_EQ(out, expected) << limit;
        EXPECT_EQ(Allocations::store_calls, 3) << "slot 8 tried again after slot 7 let go";
    }
}

TEST_F(LargeBandTest, SlotThatCannotBeHadFailsTheRead) {
    Allocations allocations;
    Allocations::refuse_every_store = true;
    std::vector<uint8_t> out;
    testing::internal::CaptureStdout();
    EXPECT_EQ(read_band(out), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("COULD NOT ALLOCATE MEMORY"),
              std::string::npos);
    EXPECT_EQ(device.last_error(), pgbkit::kDevFailure);
}

} // namespace
