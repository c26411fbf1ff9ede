// The TIFF directory reader against libtiff's tools on a corpus those tools
// make, crafted files for its checks, and the header writer read back by
// libtiff (linked by this test only).
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "KxDBWIN.h"
#include "KxTiff.h"
#include "support_temp.h"
#include "tiff_builder.h"

// POSIX leaves this declaration to the program. RunTool hands it to posix_spawnp, so the tools
// start with the environment of the test itself.
extern char** environ;

using namespace kxsup;
using support_test::TiffBuilder;
using Record = kxsup::tiff; // libtiff has a struct of that name too

namespace {

std::string Dir() {
    return support_test::TempDir();
}
std::string PathOf(const std::string& name) {
    return Dir() + "/" + name;
}

// The stream is a temporary, so it is flushed and closed at the end of the statement and the file
// can be reopened at once. An existing file of that name is truncated. A failed write is not
// reported here; it shows up when the file is read.
void WriteFile(const std::string& path, const std::vector<uint8_t>& data) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()),
               static_cast<std::streamsize>(data.size()));
}

// Runs a tool with an argument vector; its standard output and error go to
// `out` (when given). Returns the exit status.
int RunTool(const std::vector<std::string>& args, std::string* out = nullptr) {
    // Every run writes to this one file, so the output must be copied into `out` before the next
    // call truncates it.
    const std::string capture = PathOf("tool.out");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child carries out these actions in the order they were added: descriptor 1 has to be the
    // capture file before it is duplicated onto 2. In the other order the error output would go to
    // the test's own standard output.
    posix_spawn_file_actions_addopen(&actions, 1, capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // The pointers refer to the strings inside `args`, which outlives the spawn. posix_spawnp
    // wants char* without const, hence the cast, and a null pointer to mark the end of the vector.
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawnp looks the tool up in PATH and returns an error number instead of setting errno.
    // After a failure there is no child to wait for, so the function returns -1 before waitpid.
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (out) *out = support_test::ReadFile(capture);
    // A tool killed by a signal has no exit status and gives -1, so callers that compare with 0
    // treat it as a failure too.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Lines printed by the debug print at any level.
std::vector<std::string> g_log;
// Registered as the first debug callback by the TiffReader fixture. The text is copied into g_log,
// so the lines stay readable after the callback returns.
void Capture(const char*, const char* text) {
    g_log.emplace_back(text);
}

// Finds the part anywhere in a line, so expected messages can leave out prefixes and line ends.
bool Logged(const std::string& part) {
    for (const std::string& l : g_log)
        if (l.find(part) != std::string::npos) return true;
    return false;
}

// Opens a file and reads its directory into `record`.
int32_t ReadDirectory(const std::string& path, Record& record) {
    // Zeroing first means the table pointers start as null, so AllTablesReleased and
    // TiffFreeTables can be used on the record even when the read is refused early.
    std::memset(&record, 0, sizeof record);
    std::snprintf(record.filename, sizeof record.filename, "%s", path.c_str());
    record.handle = KxOpenFile(path.c_str(), kKxGenericRead, kKxOpenExisting, 0);
    EXPECT_NE(record.handle, kKxInvalidHandle);
    const int32_t r = TiffReadDirectory(&record);
    // The handle is closed whether or not the read succeeded, so record.handle is stale on return.
    // A test that goes on to write from the record must put in a new handle first, as FromARecord
    // does. On success the caller still has to free the tables.
    KxCloseFile(record.handle);
    return r;
}

// True when the four table pointers are null and the argument length is back to 0. It is checked
// both after TiffFreeTables and after a refused file, where the reader itself must have cleaned
// up.
bool AllTablesReleased(const Record& r) {
    return !r.strip_offsets && !r.strip_byte_counts && !r.colour_map && !r.args &&
           r.arg_length == 0;
}

// A 1-bit PBM and an 8-bit PGM with a fixed pseudo-random pattern.
void MakeSources() {
    // The standard fixes the output of mt19937 for a given seed, so both pictures have the same
    // bytes on every run. The PGM continues the sequence where the PBM stopped.
    std::mt19937 rng(7);
    {
        const int w = 37, h = 23;
        std::ofstream pbm(PathOf("src1.pbm"), std::ios::binary);
        pbm << "P4\n" << w << " " << h << "\n";
        // PBM rows are padded to whole bytes: 37 pixels take (37 + 7) / 8 = 5 bytes, so 23 rows
        // make 115 bytes.
        for (int i = 0; i < h * ((w + 7) / 8); ++i)
            pbm.put(char(rng() & 0xFF));
    }
    {
        const int w = 29, h = 17;
        std::ofstream pgm(PathOf("src8.pgm"), std::ios::binary);
        pgm << "P5\n" << w << " " << h << "\n255\n";
        // With a maximum of 255 a PGM sample is one byte and rows have no padding, which gives 29
        // * 17 = 493 bytes.
        for (int i = 0; i < w * h; ++i)
            pgm.put(char(rng() & 0xFF));
    }
}

// One file to make, with the commands that make it. The first step copies a base file and later
// steps change tags in place, so the order matters.
struct CorpusFile {
    std::string name;
    std::vector<std::vector<std::string>> steps; // commands run in order
};

// Runs nothing itself: it returns the command lines, which SetUpTestSuite executes once. The tests
// call it again just for the names. The sources base1.tif and base8.tif must exist before the
// steps run.
std::vector<CorpusFile> Corpus() {
    const std::string d = Dir() + "/";
    // Builds a tiffcp command: options first, then the source and the destination, both placed in
    // the temporary directory.
    auto cp = [&](const std::string& src, const std::string& dst, std::vector<std::string> opts) {
        std::vector<std::string> c = {"tiffcp"};
        c.insert(c.end(), opts.begin(), opts.end());
        c.push_back(d + src);
        c.push_back(d + dst);
        return c;
    };
    // Builds a tiffset command that changes one tag of a file already made. Tags are given by
    // number: 296 is ResolutionUnit (3 means centimetres), 282 and 283 are the X and Y
    // resolutions.
    auto set = [&](const std::string& file, const std::string& tag, const std::string& value) {
        return std::vector<std::string>{"tiffset", "-s", tag, value, d + file};
    };
    // The rows given with -r decide the strip count. The 1-bit picture has 23 rows, so 4 rows per
    // strip make 6 strips, the last with 3 rows, and 5 make 5 strips. The 8-bit one has 17 rows,
    // so 3 make 6. A value of 1000 exceeds both heights and leaves one strip.
    return {
        {"le_1bit_one_strip.tif",
         {cp("base1.tif", "le_1bit_one_strip.tif", {"-c", "none", "-L", "-r", "1000"})}},
        {"be_1bit_many_strips.tif",
         {cp("base1.tif", "be_1bit_many_strips.tif", {"-c", "none", "-B", "-r", "4"})}},
        {"le_1bit_packbits_cm.tif",
         {cp("base1.tif", "le_1bit_packbits_cm.tif", {"-c", "packbits", "-L", "-r", "5"}),
          set("le_1bit_packbits_cm.tif", "296", "3"), set("le_1bit_packbits_cm.tif", "282", "40"),
          set("le_1bit_packbits_cm.tif", "283", "40.5")}},
        {"le_8bit_one_strip.tif",
         {cp("base8.tif", "le_8bit_one_strip.tif", {"-c", "none", "-L", "-r", "1000"})}},
        {"be_8bit_many_strips_cm.tif",
         {cp("base8.tif", "be_8bit_many_strips_cm.tif", {"-c", "none", "-B", "-r", "3"}),
          set("be_8bit_many_strips_cm.tif", "296", "3"),
          set("be_8bit_many_strips_cm.tif", "282", "118.11"),
          set("be_8bit_many_strips_cm.tif", "283", "59")}},
        {"be_8bit_one_strip_inch.tif",
         {cp("base8.tif", "be_8bit_one_strip_inch.tif", {"-c", "none", "-B"})}},
    };
}

class TiffCorpus : public ::testing::Test {
protected:
    // Runs once before the tests of this suite, in a fixed order: the PBM and PGM, then the two
    // base TIFFs, then the corpus copied from them. A failed ASSERT returns from this function, so
    // later files are then not made.
    static void SetUpTestSuite() {
        MakeSources();
        ASSERT_EQ(RunTool({"ppm2tiff", "-c", "none", "-R", "300", PathOf("src1.pbm"),
                           PathOf("base1.tif")}),
                  0);
        ASSERT_EQ(RunTool({"ppm2tiff", "-c", "none", "-R", "150", PathOf("src8.pgm"),
                           PathOf("base8.tif")}),
                  0);
        for (const CorpusFile& f : Corpus())
            for (const auto& step : f.steps)
                ASSERT_EQ(RunTool(step), 0) << step[0] << " for " << f.name;
    }
};

// What tiffinfo -s and tiffdump say about a file.
struct Oracle {
    // A value of -1 means the tool printed no such line, which makes the later comparison fail
    // instead of passing by chance. Samples per pixel starts at 1, the default TIFF gives to a
    // file without that tag.
    long width = -1, length = -1, bits = -1, spp = 1, rows = -1;
    std::string compression, photometric, unit;
    double xres = 0, yres = 0;
    std::vector<uint32_t> offsets, counts;
    bool big = false;
    long ifd = -1, entries = 0;
};

// Fills the Oracle by matching regular expressions on the printed text of both tools. A pattern
// that finds nothing leaves the default in place, so the caller has to check at least one value,
// as the tests do with width or offsets.
Oracle Ask(const std::string& path) {
    Oracle o;
    std::string info, dump;
    EXPECT_EQ(RunTool({"tiffinfo", "-s", path}, &info), 0);
    EXPECT_EQ(RunTool({"tiffdump", path}, &dump), 0);
    std::smatch m;
    if (std::regex_search(info, m, std::regex(R"(Image Width: (\d+) Image Length: (\d+))")))
        o.width = std::stol(m[1]), o.length = std::stol(m[2]);
    if (std::regex_search(info, m, std::regex(R"(Bits/Sample: (\d+))"))) o.bits = std::stol(m[1]);
    if (std::regex_search(info, m, std::regex(R"(Samples/Pixel: (\d+))"))) o.spp = std::stol(m[1]);
    if (std::regex_search(info, m, std::regex(R"(Rows/Strip: (\d+))"))) o.rows = std::stol(m[1]);
    if (std::regex_search(info, m, std::regex(R"(Compression Scheme: (\S+))")))
        o.compression = m[1];
    if (std::regex_search(info, m, std::regex(R"(Photometric Interpretation: (\S+))")))
        o.photometric = m[1];
    if (std::regex_search(info, m, std::regex(R"(Resolution: ([\d.]+), ([\d.]+) pixels/(\w+))")))
        o.xres = std::stod(m[1]), o.yres = std::stod(m[2]), o.unit = m[3];
    // Matches the strip list of tiffinfo -s, where a line such as "0: [ 8, 115]" gives the offset
    // and then the byte count. One match appends to both vectors, so they have equal length.
    const std::regex strip(R"(\s+\d+: \[\s*(\d+),\s*(\d+)\])");
    for (auto it = std::sregex_iterator(info.begin(), info.end(), strip);
         it != std::sregex_iterator(); ++it) {
        o.offsets.push_back(uint32_t(std::stoul((*it)[1])));
        o.counts.push_back(uint32_t(std::stoul((*it)[2])));
    }
    o.big = dump.find("<big-endian>") != std::string::npos;
    if (std::regex_search(dump, m, std::regex(R"(Directory 0: offset (\d+))")))
        o.ifd = std::stol(m[1]);
    // Counts the tag lines of tiffdump, which have the form "name (tag) type (type) count<". Each
    // match starts at the newline before its line and stops at the '<', so the newline of the
    // following line is still there for the next match.
    const std::regex tagLine(R"(\n\w+ \(\d+\) \w+ \(\d+\) \d+<)");
    o.entries = std::distance(std::sregex_iterator(dump.begin(), dump.end(), tagLine),
                              std::sregex_iterator());
    return o;
}

} // namespace

// Compares the record with the tools' view field by field for each corpus file, then checks that
// the tables are released.
TEST_F(TiffCorpus, DirectoryReaderAgreesWithTiffinfoAndTiffdump) {
    for (const CorpusFile& f : Corpus()) {
        SCOPED_TRACE(f.name);
        const std::string path = PathOf(f.name);
        const Oracle o = Ask(path);
        // Stops the test when the output of tiffinfo could not be parsed, because the comparisons
        // below would have nothing to compare with.
        ASSERT_GT(o.width, 0);
        Record r;
        ASSERT_EQ(ReadDirectory(path, r), 1);
        EXPECT_EQ(r.width, o.width);
        EXPECT_EQ(r.length, o.length);
        EXPECT_EQ(r.bits_per_sample, o.bits);
        EXPECT_EQ(long(r.samples_per_pixel), o.spp);
        EXPECT_EQ(long(r.rows_per_strip), o.rows);
        // Any scheme name other than the two used by the corpus maps to 0, so an unexpected one
        // does not pass as None or PackBits.
        EXPECT_EQ(r.compression, o.compression == "None"       ? 1u
                                 : o.compression == "PackBits" ? 32773u
                                                               : 0u);
        EXPECT_EQ(r.photometric, o.photometric == "min-is-white" ? 0 : 1);
        EXPECT_EQ(r.planar, 1);
        EXPECT_EQ((r.flags & kTiffBigEndian) != 0, o.big);
        // The record says 0x4949 for big-endian files as well, since its values are already in
        // machine order. The order found in the file survives only in the kTiffBigEndian flag
        // checked above.
        EXPECT_EQ(r.byte_order, 0x4949);
        EXPECT_EQ(long(r.ifd_offset), o.ifd);
        EXPECT_EQ(long(r.entry_count), o.entries);
        // The unit is inches even for the centimetre files, because the reader converts the
        // resolutions while reading.
        EXPECT_EQ(r.res_unit, 2);
        // tiffinfo prints the stored value in the file's own unit, so it is scaled to inches
        // before comparing: 40 per centimetre becomes 40 * 2.54 = 101.6 per inch.
        const double toInch = o.unit == "cm" ? 2.54 : 1.0;
        EXPECT_NEAR(double(r.xres) / r.xres_div, o.xres * toInch, 1e-3);
        EXPECT_NEAR(double(r.yres) / r.yres_div, o.yres * toInch, 1e-3);
        // Converted resolutions carry the divisor 10000 to keep the decimals: 40 per centimetre is
        // held as 1016000 / 10000.
        if (o.unit == "cm") {
            EXPECT_EQ(r.xres_div, 10000);
        }

        // Both counts are asserted, not just expected, because the loop below indexes the record's
        // tables with the tools' count.
        ASSERT_EQ(r.strip_count, o.offsets.size());
        ASSERT_EQ(r.byte_count_count, o.counts.size());
        uint64_t total = 0;
        for (uint32_t c : o.counts)
            total += c;
        EXPECT_EQ(r.byte_count, total);
        // A single strip has its offset in strip_offset. The two tables are compared only when
        // there is more than one strip.
        if (r.strip_count == 1) {
            EXPECT_EQ(r.strip_offset, o.offsets[0]);
        } else {
            for (std::size_t i = 0; i < o.offsets.size(); ++i) {
                EXPECT_EQ(r.strip_offsets[i], o.offsets[i]) << i;
                EXPECT_EQ(r.strip_byte_counts[i], o.counts[i]) << i;
            }
        }
        // A row is rounded up to whole bytes: 37 pixels of 1 bit give (37 + 7) / 8 = 5, and 29
        // pixels of 8 bits give 29.
        EXPECT_EQ(TiffBytesPerRow(&r), uint32_t((r.width * r.bits_per_sample + 7) / 8));
        TiffFreeTables(&r);
        EXPECT_TRUE(AllTablesReleased(r));
    }
}

// TiffReadInfo with selector 0 must return the offset of the first strip and also leave the
// descriptor positioned there, so that a caller can read image data straight away.
TEST_F(TiffCorpus, ImageDataOffsetAgreesWithTiffinfo) {
    for (const CorpusFile& f : Corpus()) {
        SCOPED_TRACE(f.name);
        const Oracle o = Ask(PathOf(f.name));
        const int fd = ::open(PathOf(f.name).c_str(), O_RDONLY);
        int32_t w, l, bits, xr, yr, xd, yd, planar, spp, photo, comp;
        const int32_t at =
            TiffReadInfo(fd, &w, &l, &bits, &xr, &yr, &xd, &yd, 0, &planar, &spp, &photo, &comp);
        EXPECT_EQ(at, int32_t(o.offsets[0]));
        EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), at);
        EXPECT_EQ(w, o.width);
        EXPECT_EQ(l, o.length);
        EXPECT_EQ(bits, o.bits);
        ::close(fd);
    }
}

namespace {

// Gives the first directory's entry of tag `from` the tag `to` (a
// little-endian file).
void RetagEntry(const std::string& path, uint16_t from, uint16_t to) {
    std::string bytes = support_test::ReadFile(path);
    // The bytes go through uint8_t because char may be signed: a byte of 0x80 or more would
    // otherwise be sign-extended and spoil the upper half of the result.
    auto u16 = [&](std::size_t at) {
        return uint16_t(uint8_t(bytes[at]) | uint8_t(bytes[at + 1]) << 8);
    };
    // Bytes 4 to 7 of the header hold the directory offset, low half first. The directory starts
    // with a 2-byte entry count, followed by entries of 12 bytes.
    const std::size_t ifd = uint32_t(u16(4)) | uint32_t(u16(6)) << 16;
    ASSERT_LT(ifd + 2, bytes.size());
    const uint16_t n = u16(ifd);
    for (uint16_t i = 0; i < n; ++i) {
        const std::size_t at = ifd + 2 + std::size_t(i) * 12;
        if (u16(at) != from) continue;
        // Only the tag number changes; type, count and value stay, so the file keeps its size and
        // layout. The entry also keeps its place, so the tags may no longer be in ascending order.
        bytes[at] = char(to & 0xFF);
        bytes[at + 1] = char(to >> 8);
        WriteFile(path, std::vector<uint8_t>(bytes.begin(), bytes.end()));
        // Stops at the first match. Running past the loop means that the tag was missing, and the
        // test is then marked as failed.
        return;
    }
    FAIL() << "no entry " << from << " in " << path;
}

} // namespace

// Files that libtiff's tools make and then alter: the image data offset
// follows the strip count that the rows give (StripOffsets too short for it
// refuse the file), the resolutions are read X first and only what was
// read is converted from centimetres; a Software text and a single plane
// offset of 4 bytes or fewer are read from the entry itself.
TEST_F(TiffCorpus, ImageDataOffsetAndResolutionsOfAlteredFiles) {
    const std::string d = Dir() + "/";
    // One altered file: how tiffcp cuts the strips, the changes made afterwards, and the expected
    // resolutions as numerator and divisor for X and Y.
    struct Case {
        const char* name;
        const char* rows; // tiffcp's rows per strip
        std::vector<std::vector<std::string>> sets;
        bool refused;
        int32_t xr, xd, yr, yd;
    };
    // The base file has 300 per inch. Setting the unit to 3 makes the same number count per
    // centimetre, so Y becomes 300 * 2.54 * 10000 = 7620000 and X, set to 40, becomes 1016000. A
    // resolution that is not read is reported as 0 over 1, and without an X entry Y is not read
    // either.
    const Case cases[] = {
        // Fewer offsets than the rows give strips: the first offset is read
        // all the same (only that one is ever read).
        {"rows_1_of_6_offsets.tif", "4", {{"-s", "278", "1"}}, false, 300, 1, 300, 1},
        {"rows_all_of_6_offsets.tif", "4", {{"-s", "278", "1000"}}, false, 300, 1, 300, 1},
        {"x_without_y_cm.tif",
         "1000",
         {{"-s", "296", "3"}, {"-s", "282", "40"}, {"retag", "283"}},
         false,
         1016000,
         10000,
         0,
         1},
        {"y_without_x.tif", "1000", {{"retag", "282"}}, false, 0, 1, 0, 1},
        {"both_cm.tif",
         "1000",
         {{"-s", "296", "3"}, {"-s", "282", "40"}},
         false,
         1016000,
         10000,
         7620000,
         10000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = d + c.name;
        ASSERT_EQ(RunTool({"tiffcp", "-c", "none", "-L", "-r", c.rows, d + "base1.tif", path}), 0);
        // The offsets are taken before the changes, since the altered row count or tags may make
        // the tools report something else. The image data itself is expected to stay where it was.
        const Oracle before = Ask(path);
        ASSERT_FALSE(before.offsets.empty());
        for (const auto& set : c.sets) {
            // libtiff's tools set or unset both resolutions together: one
            // of them is taken away by giving its entry a private tag.
            if (set[0] == "retag") {
                // "retag" is a marker of this table and no tiffset option, so it is handled here
                // and skips the command below.
                RetagEntry(path, uint16_t(std::stoi(set[1])), 65000);
                continue;
            }
            std::vector<std::string> args = {"tiffset"};
            args.insert(args.end(), set.begin(), set.end());
            args.push_back(path);
            ASSERT_EQ(RunTool(args), 0) << set[1];
        }
        const int fd = ::open(path.c_str(), O_RDONLY);
        int32_t w, l, bits, xr, yr, xd, yd, planar, spp, photo, comp;
        const int32_t at =
            TiffReadInfo(fd, &w, &l, &bits, &xr, &yr, &xd, &yd, 0, &planar, &spp, &photo, &comp);
        ::close(fd);
        if (c.refused) {
            EXPECT_EQ(at, -3);
            continue;
        }
        EXPECT_EQ(at, int32_t(before.offsets[0]));
        EXPECT_EQ(xr, c.xr);
        EXPECT_EQ(xd, c.xd);
        EXPECT_EQ(yr, c.yr);
        EXPECT_EQ(yd, c.yd);
    }

    const std::string path = d + "short_software.tif";
    ASSERT_EQ(RunTool({"tiffcp", "-c", "none", "-L", "-r", "1000", d + "base1.tif", path}), 0);
    // Tag 305 is Software. "abc" with its closing zero is exactly 4 bytes, the largest text that
    // still fits into the value field of the entry.
    ASSERT_EQ(RunTool({"tiffset", "-s", "305", "abc", path}), 0);
    const Oracle o = Ask(path);
    ASSERT_EQ(o.offsets.size(), 1u);
    Record r;
    ASSERT_EQ(ReadDirectory(path, r), 1);
    EXPECT_STREQ(r.software, "abc");
    TiffFreeTables(&r);
    const int fd = ::open(path.c_str(), O_RDONLY);
    // The 9s are markers: a 0 afterwards proves that the function stored it. The file has a single
    // strip offset, so the first output gets that offset and the planes it does not have get 0.
    uint32_t c = 9, m = 9, y = 9, k = 9;
    EXPECT_EQ(TiffReadPlaneOffsets(fd, &c, &m, &y, &k), 0);
    ::close(fd);
    EXPECT_EQ(c, o.offsets[0]);
    EXPECT_EQ(m, 0u);
    EXPECT_EQ(k, 0u);
}

namespace {

class TiffReader : public ::testing::Test {
protected:
    // Clears the log and routes debug output to Capture at level 5, so that tests can check the
    // messages. TearDown undoes both, which keeps other suites from adding to g_log.
    void SetUp() override {
        g_log.clear();
        KxDBRegisterCallbacks(Capture, nullptr, nullptr, nullptr);
        KxDBSetLevel(5);
    }
    void TearDown() override {
        KxDBRegisterCallbacks(nullptr, nullptr, nullptr, nullptr);
        KxDBSetLevel(0);
    }
    // Writes the built bytes to one fixed name and reads them back, so each call replaces the file
    // of the previous one. When it returns 1 the caller has to free the tables.
    int32_t ReadBuilt(const TiffBuilder& b, Record& r) {
        const std::string path = PathOf("crafted.tif");
        WriteFile(path, b.data());
        return ReadDirectory(path, r);
    }
};

// A valid little file: directory at 8, 16 entries, one strip at 1024.
TiffBuilder Basic(bool big, std::vector<TiffBuilder::Entry> extra = {}, uint32_t stripAt = 1024,
                  uint32_t stripBytes = 16) {
    TiffBuilder b(big);
    // These 14 entries have fixed positions which tests use to patch single values: the value
    // field of entry i lies at 8 + 2 + 12 * i + 8. ResolutionUnit is entry 13, so its value is at
    // 174. Inserting or moving an entry here breaks those patches.
    std::vector<TiffBuilder::Entry> e = {
        {254, 4, 1, 0}, {256, 4, 1, 64},         {257, 3, 1, 2},       {258, 3, 1, 1},
        {259, 3, 1, 1}, {262, 3, 1, 0},          {273, 4, 1, stripAt}, {277, 3, 1, 1},
        {278, 4, 1, 2}, {279, 4, 1, stripBytes}, {282, 5, 1, 600},     {283, 5, 1, 608},
        {284, 3, 1, 1}, {296, 3, 1, 2},
    };
    // Extra entries go behind the fixed ones, so the positions of the first 14 do not shift.
    e.insert(e.end(), extra.begin(), extra.end());
    b.directory(8, e);
    // The X and Y resolutions are rationals of two 32-bit numbers, 300 over 1, at the offsets 600
    // and 608 that the entries 282 and 283 point to.
    b.put32(600, 300);
    b.put32(604, 1);
    b.put32(608, 300);
    b.put32(612, 1);
    // Makes the file long enough to hold the strip. With the defaults it ends at 1024 + 16 = 1040,
    // and 16 bytes are just what 2 rows of 64 one-bit pixels need.
    b.size(stripAt + stripBytes);
    return b;
}

} // namespace

TEST_F(TiffReader, ValidFilesTable) {
    struct Case {
        const char* name;
        TiffBuilder file;
        std::function<void(const Record&)> check;
    };
    TiffBuilder threeStrips = Basic(true, {}, 0, 0);
    // Writes a shorter directory over the one from Basic. The new entry count hides what is left
    // of the old entries. Three SHORT byte counts take 6 bytes, too many for the value field, so
    // the entry holds the offset 720.
    threeStrips.directory(
        8, {{256, 4, 1, 8}, {257, 4, 1, 3}, {273, 4, 3, 700}, {278, 4, 1, 1}, {279, 3, 3, 720}});
    threeStrips.put32(700, 1000), threeStrips.put32(704, 1100), threeStrips.put32(708, 1300);
    threeStrips.put16(720, 100), threeStrips.put16(722, 200), threeStrips.put16(724, 300);
    // The last strip starts at 1300 and has 300 bytes, so the file must reach 1600.
    threeStrips.size(1600);

    TiffBuilder software = Basic(false, {{305, 2, 300, 700}});
    // The count of 300 covers these 299 characters and a zero byte. The letter changes after 260,
    // so a text cut at the wrong place would show an 'x' or miss an 's'.
    software.bytes(700, std::string(260, 's') + std::string(39, 'x'));
    TiffBuilder shortSoftware = Basic(false, {{305, 2, 3, 0}});
    // The extra entry is number 14, so its value field is at 8 + 2 + 168 + 8 = 186. The text
    // overwrites the value there, and the zero bytes left behind it end the string.
    shortSoftware.bytes(8 + 2 + 14 * 12 + 8, "ab");

    TiffBuilder rgbBits = Basic(false, {});
    // Three SHORT values do not fit into 4 bytes, so BitsPerSample is an offset here. One row of 4
    // pixels with 3 samples of 8 bits gives the 12 bytes of the strip.
    rgbBits.directory(
        8, {{256, 4, 1, 4}, {257, 4, 1, 1}, {258, 3, 3, 700}, {273, 4, 1, 1024}, {279, 4, 1, 12}});
    rgbBits.put16(700, 8), rgbBits.put16(702, 8), rgbBits.put16(704, 8);
    rgbBits.size(1036);

    TiffBuilder fourBitsAt = Basic(false, {});
    fourBitsAt.directory(
        8, {{256, 4, 1, 4}, {257, 4, 1, 1}, {258, 3, 3, 700}, {273, 4, 1, 1024}, {279, 4, 1, 6}});
    fourBitsAt.put16(700, 4), fourBitsAt.put16(702, 4), fourBitsAt.put16(704, 4);
    fourBitsAt.size(1030);
    TiffBuilder fourBits = Basic(false, {});
    // A count of 1 keeps the depth in the entry itself, which takes the reader along another path
    // than the table at 700 in the case before.
    fourBits.directory(
        8, {{256, 4, 1, 4}, {257, 4, 1, 1}, {258, 3, 1, 4}, {273, 4, 1, 1024}, {279, 4, 1, 2}});
    fourBits.size(1026);

    TiffBuilder centimetre = Basic(false, {});
    centimetre.put16(8 + 2 + 13 * 12 + 8, 3); // ResolutionUnit entry's value
    // Only the X numerator changes: 40 over 1 per centimetre must come out as 40 * 2.54 * 10000 =
    // 1016000 over 10000.
    centimetre.put32(600, 40);

    const std::vector<Case> cases = {
        {"big-endian values come out in machine order", Basic(true),
         [](const Record& r) {
             EXPECT_EQ(r.width, 64);
             EXPECT_EQ(r.length, 2);
             EXPECT_EQ(r.byte_order, 0x4949);
             EXPECT_EQ(r.flags & kTiffBigEndian, kTiffBigEndian);
             EXPECT_EQ(r.xres, 300);
             // The argument bytes run from the end of the entries to the image data. With 14
             // entries that is from 10 + 168 = 178 to 1024, or 846 bytes.
             EXPECT_EQ(r.arg_length, 1024u - 14 * 12 - 10);
         }},
        {"16 entries and data at 1024 leave 822 bytes of values",
         Basic(false, {{269, 2, 1, 0}, {271, 2, 1, 0}}),
         [](const Record& r) {
             EXPECT_EQ(r.entry_count, 16);
             EXPECT_EQ(r.arg_length, 822u);
             // args starts at file offset 10 + 16 * 12 = 202, so index 398 is the byte at 600. 300
             // is 0x012C, and its low byte 0x2C is 44.
             EXPECT_EQ(r.args[600 - 202], 44); // the X resolution numerator, 300 little-endian
         }},
        {"three strips with SHORT byte counts", threeStrips,
         [](const Record& r) {
             EXPECT_EQ(r.byte_count, 600u);
             EXPECT_EQ(r.strip_offsets[2], 1300u);
             EXPECT_EQ(r.strip_byte_counts[1], 200u);
         }},
        {"a 300-byte Software text keeps 260", software,
         [](const Record& r) { EXPECT_EQ(std::string(r.software), std::string(260, 's')); }},
        {"a short Software text lies in the entry", shortSoftware,
         [](const Record& r) { EXPECT_STREQ(r.software, "ab"); }},
        {"BitsPerSample 8,8,8 at an offset", rgbBits,
         [](const Record& r) {
             EXPECT_EQ(r.bits_per_sample, 8);
             EXPECT_EQ(r.stored_bits_per_sample, 8);
         }},
        // Other depths are kept as 8, and as stored beside it.
        {"BitsPerSample 4,4,4 at an offset", fourBitsAt,
         [](const Record& r) {
             EXPECT_EQ(r.bits_per_sample, 8);
             EXPECT_EQ(r.stored_bits_per_sample, 4);
         }},
        {"BitsPerSample 4 in the entry", fourBits,
         [](const Record& r) {
             EXPECT_EQ(r.bits_per_sample, 8);
             EXPECT_EQ(r.stored_bits_per_sample, 4);
         }},
        {"BitsPerSample 1", Basic(false),
         [](const Record& r) {
             EXPECT_EQ(r.bits_per_sample, 1);
             EXPECT_EQ(r.stored_bits_per_sample, 1);
         }},
        {"40 pixels per centimetre", centimetre,
         [](const Record& r) {
             EXPECT_EQ(r.xres, 1016000);
             EXPECT_EQ(r.xres_div, 10000);
             EXPECT_EQ(r.res_unit, 2);
         }},
        {"a version other than 42 is accepted",
         [] {
             TiffBuilder b = Basic(false);
             b.put16(2, 43);
             return b;
         }(),
         [](const Record& r) { EXPECT_EQ(r.version, 43); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Record r;
        ASSERT_EQ(ReadBuilt(c.file, r), 1);
        c.check(r);
        // The tables may be freed only after the check, which reads strip offsets and argument
        // bytes through the record.
        TiffFreeTables(&r);
    }
}

TEST_F(TiffReader, BadFilesAreRefused) {
    struct Case {
        const char* name;
        TiffBuilder file;
        const char* message;
    };
    TiffBuilder bm(false);
    // "BM" is 0x42 0x4D; read as a little-endian word this is 0x4D42 = 19778, the number in the
    // expected message.
    bm.bytes(0, "BM");
    bm.size(64);
    TiffBuilder dirPastEnd = Basic(false);
    // The file ends at 1040, so a directory offset of 5000 lies behind it. The next case keeps the
    // offset but claims 4000 entries, which would need 48000 bytes.
    dirPastEnd.put32(4, 5000);
    TiffBuilder entriesPastEnd = Basic(false);
    entriesPastEnd.put16(8, 4000);
    TiffBuilder mismatch = Basic(false);
    mismatch.directory(8, {{256, 4, 1, 8}, {273, 4, 5, 700}, {279, 4, 4, 720}});
    mismatch.size(1024);
    TiffBuilder hugeCount = Basic(false);
    // 0x40000000 entries of 4 bytes are 2^32 bytes, which wraps to 0 in 32-bit arithmetic. The
    // reader must refuse the file and not go on with an empty table.
    hugeCount.directory(8, {{256, 4, 1, 8}, {273, 4, 0x40000000, 700}, {279, 4, 0x40000000, 720}});
    hugeCount.size(1024);
    TiffBuilder tableOutside = Basic(false);
    // 100 offsets of 4 bytes from 700 on would end at 1100, behind the end of the file at 1040.
    tableOutside.directory(8, {{273, 4, 100, 700}, {279, 4, 100, 720}});
    tableOutside.size(1024);
    TiffBuilder stripOutside = Basic(false, {}, 1024, 5000);
    stripOutside.size(1100);
    stripOutside.data();
    // The strip offset 20 lies inside the directory, whose entries end at 178. The length of the
    // argument bytes, 20 - 178, would be negative.
    TiffBuilder negativeValues = Basic(false, {}, 20, 4);
    TiffBuilder rationalOutside = Basic(false);
    // Entry 10 is the X resolution, so this replaces its offset with one close to the 32-bit
    // limit, where adding the size of the rational comes near to wrapping around.
    rationalOutside.put32(8 + 2 + 10 * 12 + 8, 0xFFFFFFF0u);
    TiffBuilder colourMap = Basic(false, {{320, 3, 0xFFFFFFF0u, 700}});
    TiffBuilder software = Basic(false, {{305, 2, 0x7FFFFFFF, 0xFFFFFF00u}});

    std::vector<Case> cases;
    cases.push_back({"bad magic", bm, "Not a TIFF file, bad magic number 19778 (0x4d42)"});
    // A word above 0x7FFF is shown signed, and in hex as the signed value is.
    TiffBuilder highMagic(false);
    // The bytes 0x01 0x90 form the little-endian word 0x9001 = 36865, and 36865 - 65536 = -28671.
    highMagic.bytes(0, "\x01\x90");
    highMagic.size(64);
    cases.push_back(
        {"high magic", highMagic, "Not a TIFF file, bad magic number -28671 (0xffff9001)"});
    cases.push_back({"directory past the end", dirPastEnd, "File system fail"});
    cases.push_back({"entries past the end", entriesPastEnd, "File system fail"});
    cases.push_back({"5 strip offsets, 4 byte counts", mismatch,
                     "Strip Byte count does not match strip offsets count"});
    cases.push_back({"a billion strips", hugeCount, "Failed to read file"});
    cases.push_back({"strip tables outside", tableOutside, "Failed to read file"});
    {
        // Make the strip run past the end: Basic() sized the file to hold it.
        TiffBuilder b(false);
        const auto& d = Basic(false, {}, 1024, 5000).data();
        (void)d;
        b = Basic(false, {}, 1024, 16);
        // Entry 9 is StripByteCounts, with its value at 8 + 2 + 108 + 8 = 126. The strip would now
        // end at 1024 + 5000 = 6024 while the file still ends at 1040.
        b.put32(8 + 2 + 9 * 12 + 8, 5000); // StripByteCounts value
        cases.push_back({"strip past the end", b, "Failed to read file"});
    }
    cases.push_back({"image data inside the directory", negativeValues, "File system fail"});
    cases.push_back({"rational outside", rationalOutside, "File system fail"});
    cases.push_back({"colour map outside", colourMap, "Failed to read file"});
    cases.push_back({"software outside", software, "File system fail"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Emptied for each file, so that a message left by an earlier case cannot satisfy the
        // check.
        g_log.clear();
        Record r;
        EXPECT_EQ(ReadBuilt(c.file, r), 0);
        // After a refusal the reader must have released whatever it had already allocated, because
        // this test does not call TiffFreeTables.
        EXPECT_TRUE(AllTablesReleased(r));
        EXPECT_TRUE(Logged(c.message)) << (g_log.empty() ? "nothing logged" : g_log.back());
    }
}

TEST_F(TiffReader, ReadDirectoryOrCloseClosesOnFailure) {
    TiffBuilder bm(false);
    bm.bytes(0, "BM");
    bm.size(16);
    WriteFile(PathOf("bm.tif"), bm.data());
    Record r{};
    r.handle = KxOpenFile(PathOf("bm.tif").c_str(), kKxGenericRead, kKxOpenExisting, 0);
    EXPECT_EQ(TiffReadDirectoryOrClose(&r), 0);
    // fcntl gives -1 for a descriptor that is not open. No file may be opened between the two
    // calls, since the system could hand out the same number again.
    EXPECT_EQ(::fcntl(r.handle, F_GETFD), -1); // closed
}

TEST_F(TiffReader, ByteOrderHelpers) {
    uint8_t s[2] = {1, 2};
    TiffSwapShort(s);
    EXPECT_EQ(s[0], 2);
    uint8_t l[4] = {1, 2, 3, 4};
    TiffSwapLong(l);
    EXPECT_EQ(l[0], 4);
    EXPECT_EQ(l[3], 1);
    // A first argument other than 0 takes the bytes as most significant first, and 0 as least
    // significant first. The same holds for TiffMakeLong.
    EXPECT_EQ(TiffMakeShort(1, 0x12, 0x34), 0x1234);
    EXPECT_EQ(TiffMakeShort(0, 0x12, 0x34), 0x3412);
    EXPECT_EQ(TiffMakeLong(1, 1, 2, 3, 4), 0x01020304u);
    EXPECT_EQ(TiffMakeLong(0, 1, 2, 3, 4), 0x04030201u);
}

// ---- header writer ----------------------------------------------------------

namespace {

// Adds nothing to TiffReader: it takes over the log capture and ReadBuilt under a suite name of
// its own.
class TiffWriter : public TiffReader {};

// The descriptor belongs to the test, which has to close it with KxCloseFile; nothing here does so
// on destruction.
struct Written {
    std::string path;
    int fd;
};

Written Create(const std::string& name) {
    const std::string path = PathOf(name);
    // One test creates the same name again and again and expects size 0 after a refusal, so the
    // file has to start empty each time.
    return {path, KxOpenFile(path.c_str(), kKxGenericRead | kKxGenericWrite, kKxCreateAlways, 0)};
}

// Gives the same bytes for the same seed, so a test can compare the data read back with what it
// wrote.
std::vector<uint8_t> Pattern(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (uint8_t& b : v)
        b = uint8_t(rng());
    return v;
}

// Writes at the current position, so it relies on the header writer leaving the descriptor at the
// end of its 1024 bytes. A short write counts as a failure.
void Append(int fd, const std::vector<uint8_t>& data) {
    ASSERT_EQ(::write(fd, data.data(), data.size()), ssize_t(data.size()));
}

// Every strip of the file through libtiff, concatenated.
std::vector<uint8_t> StripsThroughLibtiff(const std::string& path) {
    std::vector<uint8_t> out;
    TIFF* t = TIFFOpen(path.c_str(), "r");
    // A file that libtiff cannot open gives an empty vector, and a strip that fails ends the loop
    // early. In both cases the comparison with the written data fails.
    if (!t) return out;
    const tstrip_t n = TIFFNumberOfStrips(t);
    for (tstrip_t s = 0; s < n; ++s) {
        // TIFFStripSize is the size of a full strip. The last one may be shorter, so only the
        // bytes actually returned are appended.
        std::vector<uint8_t> buf(TIFFStripSize(t));
        const tmsize_t got = TIFFReadEncodedStrip(t, s, buf.data(), tmsize_t(buf.size()));
        if (got < 0) break;
        out.insert(out.end(), buf.begin(), buf.begin() + got);
    }
    TIFFClose(t);
    return out;
}

// The big-endian directory entries of a written header, by tag.
std::map<int, std::pair<uint32_t, uint32_t>> Entries(const std::string& bytes) {
    auto u16 = [&](std::size_t at) {
        return uint32_t(uint8_t(bytes[at])) << 8 | uint8_t(bytes[at + 1]);
    };
    auto u32 = [&](std::size_t at) { return u16(at) << 16 | u16(at + 2); };
    std::map<int, std::pair<uint32_t, uint32_t>> out;
    // The directory is taken to start at offset 8, directly behind the file header, so the count
    // is there and the entries follow from 10 on.
    const uint32_t n = u16(8);
    for (uint32_t i = 0; i < n; ++i) {
        const std::size_t e = 10 + 12 * i;
        const uint32_t type = u16(e + 2);
        // A SHORT lies in the first two bytes of the value field, so in a big-endian file reading
        // all four would turn 3 into 0x00030000. The map keeps one element per tag, so a tag
        // written twice would lower the size that the tests check.
        out[int(u16(e))] = {u32(e + 4), type == 3 ? u16(e + 8) : u32(e + 8)};
    }
    return out;
}

} // namespace

TEST_F(TiffWriter, HeadersAreAcceptedAndDataReadsBackUnchanged) {
    struct Case {
        const char* name;
        int32_t width, length, code, planar;
        std::size_t bytes; // image data behind the header
        int entries;
    };
    // A bilevel row of 1001 pixels takes (1001 + 7) / 8 = 126 bytes, so 10 rows give 1260. The two
    // colour cases have 17 entries where the one-sample cases have 16.
    const Case cases[] = {
        {"bilevel 1001 wide", 1001, 10, 1, 1, 1260, 16},
        {"grey", 33, 7, 8, 1, 33 * 7, 16},
        {"rgb", 5, 4, 98, 1, 5 * 4 * 3, 17},
        {"cmyk interleaved", 6, 3, 99, 1, 6 * 3 * 4, 17},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Written w = Create(std::string(c.name) + ".tif");
        // On success save_tiff returns the header size, 1024, which is also where the image data
        // begins.
        ASSERT_EQ(save_tiff(w.fd, c.width, c.length, c.code, 600, 300, 1, 1, "Make", "Model",
                            c.planar, 0, 0, 0, 0, 0, "doc"),
                  1024);
        struct stat st {};
        ::fstat(w.fd, &st);
        EXPECT_EQ(st.st_size, 1024);
        const std::vector<uint8_t> data = Pattern(c.bytes, unsigned(c.code));
        Append(w.fd, data);
        KxCloseFile(w.fd);

        std::string info;
        EXPECT_EQ(RunTool({"tiffinfo", w.path}, &info), 0);
        EXPECT_EQ(info.find("Error"), std::string::npos) << info;
        EXPECT_EQ(info.find("Warning"), std::string::npos) << info;
        EXPECT_NE(info.find("Resolution: 600, 300 pixels/inch"), std::string::npos) << info;
        EXPECT_EQ(StripsThroughLibtiff(w.path), data);
        const auto entries = Entries(support_test::ReadFile(w.path));
        EXPECT_EQ(int(entries.size()), c.entries);
        EXPECT_EQ(entries.at(273).second, 1024u);
        EXPECT_EQ(entries.at(279).second, uint32_t(c.bytes));
        // The make text of 4 characters takes 6 bytes; the model follows.
        EXPECT_EQ(entries.at(272).second, entries.at(271).second + 6);
        // The 3-character document name lies in its entry.
        EXPECT_EQ(entries.at(269).first, 4u);
        EXPECT_EQ(entries.at(269).second,
                  uint32_t('d') << 24 | uint32_t('o') << 16 | uint32_t('c') << 8);
        TIFF* t = TIFFOpen(w.path.c_str(), "r");
        ASSERT_NE(t, nullptr);
        char* doc = nullptr;
        TIFFGetField(t, TIFFTAG_DOCUMENTNAME, &doc);
        // The string belongs to the TIFF handle, so it must be compared before TIFFClose.
        EXPECT_STREQ(doc, "doc");
        TIFFClose(t);
    }
}

TEST_F(TiffWriter, CmykByPlanes) {
    Written w = Create("planes.tif");
    // One plane is 8 * 5 pixels of one byte, 40 bytes. The four planes therefore start at 1024,
    // 1064, 1104 and 1144.
    const uint32_t plane = 8 * 5;
    ASSERT_EQ(save_tiff(w.fd, 8, 5, 99, 72, 72, 1, 1, "M", "N", 2, 0, 1024, 1024 + plane,
                        1024 + 2 * plane, 1024 + 3 * plane, "planes"),
              1024);
    const std::vector<uint8_t> data = Pattern(4 * plane, 99);
    Append(w.fd, data);
    KxCloseFile(w.fd);
    EXPECT_EQ(RunTool({"tiffinfo", w.path}), 0);
    EXPECT_EQ(StripsThroughLibtiff(w.path), data);

    // The separated-file readers find the planes.
    const int fd = ::open(w.path.c_str(), O_RDONLY);
    int32_t v[11];
    // Selector 2 asks for the third plane, so the result is 1024 + 80 = 1104 and the descriptor is
    // left there.
    EXPECT_EQ(TiffReadInfo(fd, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], 2, &v[7], &v[8],
                           &v[9], &v[10]),
              int32_t(1024 + 2 * plane));
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), off_t(1024 + 2 * plane));
    uint32_t c = 9, m = 9, y = 9, k = 9;
    EXPECT_EQ(TiffReadPlaneOffsets(fd, &c, &m, &y, &k), 0);
    EXPECT_EQ(c, 1024u);
    EXPECT_EQ(k, 1024 + 3 * plane);
    ::close(fd);

    // Without the K plane the byte-count table holds three counts and a 0.
    Written w3 = Create("three_planes.tif");
    // An offset of 0 for the last plane says that it is absent. No image data is appended, because
    // just the header is looked at.
    ASSERT_EQ(save_tiff(w3.fd, 8, 5, 99, 72, 72, 1, 1, "M", "N", 2, 0, 1024, 1024 + plane,
                        1024 + 2 * plane, 0, "planes"),
              1024);
    KxCloseFile(w3.fd);
    const std::string bytes = support_test::ReadFile(w3.path);
    const auto entries = Entries(bytes);
    // Four 32-bit counts do not fit into the value field, so the entry holds the offset of the
    // table. Its elements are 4 bytes apart: the third is at +8 and the fourth at +12.
    const uint32_t table = entries.at(279).second;
    auto u32 = [&](std::size_t at) {
        return uint32_t(uint8_t(bytes[at])) << 24 | uint32_t(uint8_t(bytes[at + 1])) << 16 |
               uint32_t(uint8_t(bytes[at + 2])) << 8 | uint8_t(bytes[at + 3]);
    };
    EXPECT_EQ(u32(table), plane);
    EXPECT_EQ(u32(table + 8), plane);
    EXPECT_EQ(u32(table + 12), 0u);
}

TEST_F(TiffWriter, TextsThatDoNotFitAreRefusedBeforeWriting) {
    struct Case {
        const char *doc, *make, *model;
        int32_t result;
    };
    const std::string big(600, 'x'), half(300, 'x'), make195(195, 'x');
    // The results tell the reasons apart: -6 for a single text that is too long, -7 for texts that
    // are too long together, and -12 when the texts fit but leave no room for the resolutions.
    const Case cases[] = {
        {big.c_str(), "m", "n", -6},
        {"d", big.c_str(), "n", -6},
        {half.c_str(), "m", half.c_str(), -7},
        {half.c_str(), make195.c_str(), "n", -12}, // no room left for the rationals
    };
    for (const Case& c : cases) {
        Written w = Create("toolong.tif");
        EXPECT_EQ(save_tiff(w.fd, 8, 8, 8, 1, 1, 1, 1, c.make, c.model, 1, 0, 0, 0, 0, 0, c.doc),
                  c.result);
        struct stat st {};
        ::fstat(w.fd, &st);
        // Nothing may have been written: the checks have to come before the first output, so that
        // a refused call leaves an empty file behind.
        EXPECT_EQ(st.st_size, 0);
        KxCloseFile(w.fd);
    }
    Written w = Create("rgb_toolong.tif");
    EXPECT_EQ(save_tiff_rgb(w.fd, 4, 4, 98, 1, 1, 1, 1, big.c_str(), "n", 1), -6);
    KxCloseFile(w.fd);
}

TEST_F(TiffWriter, FromARecord) {
    // A record read from a centimetre file keeps its converted resolution.
    TiffBuilder b = Basic(false);
    b.put16(8 + 2 + 13 * 12 + 8, 3);
    b.put32(600, 40);
    b.put32(608, 40);
    b.directory(8, {{256, 4, 1, 16},
                    {257, 4, 1, 4},
                    {258, 3, 1, 8},
                    {262, 3, 1, 1},
                    {273, 4, 1, 1024},
                    {278, 4, 1, 4},
                    {279, 4, 1, 64},
                    {282, 5, 1, 600},
                    {283, 5, 1, 608},
                    {296, 3, 1, 3}});
    b.size(1024 + 64);
    Record r;
    ASSERT_EQ(ReadBuilt(b, r), 1);
    Written w = Create("record.tif");
    // The writer uses the file name of the record as the document name, so it is replaced by a
    // known text here and read back below.
    std::snprintf(r.filename, sizeof r.filename, "%s", "record-name");
    // ReadDirectory has already closed the handle stored in the record, so the record gets the one
    // of the output file.
    r.handle = w.fd;
    // Drops what the reader logged, so that the lines counted below come from the writer.
    g_log.clear();
    ASSERT_EQ(save_tiff3(&r), 1024);
    // The second index line and the address line carry no line end here,
    // unlike the other lines of the writer.
    std::vector<std::string> indexLines, addrLines;
    for (const std::string& l : g_log) {
        // rfind with position 0 can match only at the start of the line, which makes it a test for
        // the prefix.
        if (l.rfind("data_index: ", 0) == 0) indexLines.push_back(l);
        if (l.rfind("save_tiff3 - addr ", 0) == 0) addrLines.push_back(l);
    }
    ASSERT_EQ(indexLines.size(), 2u);
    EXPECT_EQ(indexLines[0].substr(indexLines[0].size() - 2), "\r\n");
    EXPECT_EQ(indexLines[1].find('\n'), std::string::npos) << indexLines[1];
    EXPECT_EQ(indexLines[1].find('\r'), std::string::npos) << indexLines[1];
    ASSERT_EQ(addrLines.size(), 1u);
    EXPECT_EQ(addrLines[0].find_first_of("\r\n"), std::string::npos) << addrLines[0];
    EXPECT_TRUE(Logged("header_info->xres_div: "));
    const std::vector<uint8_t> data = Pattern(64, 3);
    Append(w.fd, data);
    KxCloseFile(w.fd);
    // The record is released after the header has been written from it, because save_tiff3 takes
    // the whole record and may still use its tables.
    TiffFreeTables(&r);
    EXPECT_EQ(StripsThroughLibtiff(w.path), data);
    TIFF* t = TIFFOpen(w.path.c_str(), "r");
    ASSERT_NE(t, nullptr);
    float xres = 0;
    uint16_t photometric = 9;
    char* doc = nullptr;
    char* make = nullptr;
    TIFFGetField(t, TIFFTAG_XRESOLUTION, &xres);
    TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric);
    TIFFGetField(t, TIFFTAG_DOCUMENTNAME, &doc);
    TIFFGetField(t, TIFFTAG_MAKE, &make);
    // The converted resolution 1016000 / 10000 is written back as 101.6 per inch.
    EXPECT_NEAR(xres, 101.6, 1e-4);
    EXPECT_EQ(photometric, 1);
    EXPECT_STREQ(doc, "record-name");
    // The source file has no entry 271, so this text does not come from it.
    EXPECT_STREQ(make, "Corvane");
    TIFFClose(t);

    // LZW with the predictor writes one more entry; with predictor 1 none.
    struct PredictorCase {
        uint16_t predictor;
        bool written;
    };
    for (PredictorCase pc : {PredictorCase{2, true}, PredictorCase{1, false}}) {
        // Built by hand instead of being read from a file. The braces zero the fields that are not
        // set below, including the table pointers and the file name.
        Record lzw{};
        lzw.width = 16, lzw.length = 4, lzw.bits_per_sample = 8, lzw.samples_per_pixel = 1;
        lzw.compression = 5, lzw.predictor = pc.predictor, lzw.planar = 1;
        lzw.xres = lzw.yres = 72, lzw.xres_div = lzw.yres_div = 1;
        lzw.byte_count_count = 1, lzw.byte_count = 40;
        Written lw = Create("lzw.tif");
        lzw.handle = lw.fd;
        ASSERT_EQ(save_tiff3(&lzw), 1024);
        KxCloseFile(lw.fd);
        const auto entries = Entries(support_test::ReadFile(lw.path));
        EXPECT_EQ(entries.count(317) == 1, pc.written);
        // Entry 317 is the predictor; it accounts for the difference between 17 and 16.
        EXPECT_EQ(entries.size(), pc.written ? 17u : 16u);
        if (pc.written) {
            EXPECT_EQ(entries.at(317).second, 2u);
        }
        // The count comes from byte_count in the record. The dimensions would give 16 * 4 = 64,
        // which is wrong for compressed data.
        EXPECT_EQ(entries.at(279).second, 40u);
    }

    // A compressed record of two strips cannot be described: nothing written.
    Record g4{};
    g4.width = 16, g4.length = 4, g4.bits_per_sample = 1, g4.samples_per_pixel = 1;
    g4.compression = 4, g4.byte_count_count = 2, g4.planar = 1;
    Written gw = Create("g4.tif");
    g4.handle = gw.fd;
    EXPECT_EQ(save_tiff3(&g4), -1);
    struct stat st {};
    ::fstat(gw.fd, &st);
    EXPECT_EQ(st.st_size, 0);
    KxCloseFile(gw.fd);
}

TEST_F(TiffWriter, RgbVariant) {
    Written w = Create("rgb_variant.tif");
    // Unlike save_tiff, this variant returns 2 on success and not the header size, although the
    // header has 1024 bytes as well.
    ASSERT_EQ(save_tiff_rgb(w.fd, 7, 3, 98, 200, 200, 1, 1, "Make", "Model", 1), 2);
    struct stat st {};
    ::fstat(w.fd, &st);
    EXPECT_EQ(st.st_size, 1024);
    const std::vector<uint8_t> data = Pattern(7 * 3 * 3, 5);
    Append(w.fd, data);
    KxCloseFile(w.fd);
    const auto entries = Entries(support_test::ReadFile(w.path));
    // One entry fewer than save_tiff writes for RGB: this variant takes no document name, so tag
    // 269 is missing.
    EXPECT_EQ(entries.size(), 16u);
    EXPECT_EQ(entries.count(269), 0u);
    EXPECT_EQ(entries.at(277).second, 3u);
    EXPECT_EQ(entries.at(279).second, 7u * 3 * 3);
    EXPECT_EQ(StripsThroughLibtiff(w.path), data);

    Written other = Create("rgb_other.tif");
    // Code 8, which save_tiff accepts for grey, is refused here with -3.
    EXPECT_EQ(save_tiff_rgb(other.fd, 7, 3, 8, 200, 200, 1, 1, "Make", "Model", 1), -3);
    KxCloseFile(other.fd);
}
