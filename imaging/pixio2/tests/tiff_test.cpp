// The TIFF reader against libtiff's decode of files made with libtiff's own
// tools, the TIFF writer against libtiff's reader and comparer, and the
// reader's refusal of damaged files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>

#include "platform/error.h"
#include "platform/file_io.h"
#include "support/test_support.h"

using namespace pixio2_test;

namespace {

constexpr uint32_t kRead = PIXIO2_MODE_READ;
constexpr uint32_t kWrite = PIXIO2_MODE_WRITE;

// One missing tool is enough to turn the dependent tests off, as they chain several of these
// programs.
bool HaveTools() {
    for (const char* tool : {"tiffcp", "raw2tiff", "ppm2tiff", "tiffset", "tiffinfo", "tiffcmp"})
        if (!HaveProgram(tool)) return false;
    return true;
}

// Pixels of a test image, lines of `bytes` bytes, interleaved samples.
Bytes Pixels(uint32_t height, uint32_t bytes) {
    // Line y starts at y * bytes, which lets a test cut its expected lines straight out of this
    // buffer.
    Bytes data;
    for (uint32_t y = 0; y < height; ++y) {
        const Bytes line = PatternLine(y, 0, bytes);
        data.insert(data.end(), line.begin(), line.end());
    }
    return data;
}

// Base files made by libtiff's tools, uncompressed, 300 per inch.
class ToolFiles {
public:
    // The odd sizes reach the edge cases: 37 pixels leave 3 unused bits in the fifth byte, and 23
    // rows in strips of 5 leave a last strip of 3 rows.
    static constexpr uint32_t kWidth1 = 37, kWidth8 = 29, kHeight = 23;

    // Keeps a reference, so the folder must outlive this object.
    explicit ToolFiles(const TempDir& dir) : dir_(dir) {}

    // 1-bit through a PBM; 8-bit samples through raw data.
    std::string Base(uint32_t bits, uint32_t samples) {
        // The name depends on bits and samples alone, so a second call with the same pair writes
        // the same file again. An empty string tells the caller that a tool failed.
        const std::string name =
            dir_.file("base" + std::to_string(bits) + "_" + std::to_string(samples) + ".tif");
        if (bits == 1) {
            // 37 pixels round up to (37 + 7) / 8 = 5 bytes, the row size that a binary PBM uses.
            const uint32_t bytes = (kWidth1 + 7) / 8;
            std::string header =
                "P4\n" + std::to_string(kWidth1) + " " + std::to_string(kHeight) + "\n";
            Bytes pbm(header.begin(), header.end());
            const Bytes data = Pixels(kHeight, bytes);
            pbm.insert(pbm.end(), data.begin(), data.end());
            WriteFile(dir_.file("base.pbm"), pbm);
            if (RunProgram({"ppm2tiff", "-R", "300", dir_.file("base.pbm"), name}) != 0) return {};
            return name;
        }
        // Raw data carry no layout, so width, height, band count and photometric are all given to
        // raw2tiff on its command line and must agree with the bytes written here.
        WriteFile(dir_.file("base.raw"), Pixels(kHeight, kWidth8 * samples));
        const char* photometric = samples == 1 ? "minisblack" : samples == 3 ? "rgb" : "cmyk";
        if (RunProgram({"raw2tiff", "-w", std::to_string(kWidth8), "-l", std::to_string(kHeight),
                        "-b", std::to_string(samples), "-p", photometric, "-c", "none",
                        dir_.file("base.raw"), name}) != 0)
            return {};
        // Sets XResolution and YResolution, and below the unit 2 for inches, so that these files
        // state 300 per inch as the 1-bit one does.
        for (const char* field : {"282", "283"})
            if (RunProgram({"tiffset", "-s", field, "300", name}) != 0) return {};
        if (RunProgram({"tiffset", "-s", "296", "2", name}) != 0) return {};
        return name;
    }

    std::string Variant(const std::string& base, const std::string& name,
                        const std::vector<std::string>& options) {
        // Options come before the two file names, as tiffcp takes them. The result is the new
        // file's path, or an empty string when the tool fails.
        std::vector<std::string> argv = {"tiffcp"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(base);
        argv.push_back(dir_.file(name));
        return RunProgram(argv) == 0 ? dir_.file(name) : std::string();
    }

private:
    const TempDir& dir_;
};

// One way of storing an image: the layout of the samples and the options that tiffcp is to write
// it with.
struct MatrixCase {
    uint32_t bits;
    uint32_t samples;
    std::string compression; // tiffcp's name
    bool oneStrip;
    bool bigEndian;
    bool planar;
    bool lsbFirst = false;
};

// Serves both as trace text and as file name, so each combination needs a text of its own. 8 bits,
// 3 samples, "lzw:2", strips of 5, big-endian and planar give "8bit_3s_lzw:2_r5_MM_planar".
std::string Describe(const MatrixCase& c) {
    return std::to_string(c.bits) + "bit_" + std::to_string(c.samples) + "s_" + c.compression +
           (c.oneStrip ? "_strip1" : "_r5") + (c.bigEndian ? "_MM" : "_II") +
           (c.planar ? "_planar" : "") + (c.lsbFirst ? "_lsb" : "");
}

// Each pairing of strip form and byte order gives 4 one-bit and 20 eight-bit cases, 96 over the
// four pairings. The reversed bit order adds 4 per strip form, which makes 104.
std::vector<MatrixCase> Matrix() {
    std::vector<MatrixCase> cases;
    for (bool oneStrip : {true, false}) {
        for (bool bigEndian : {false, true}) {
            for (const char* comp : {"none", "g4", "lzw", "packbits"})
                cases.push_back({1, 1, comp, oneStrip, bigEndian, false});
            for (uint32_t samples : {1u, 3u, 4u})
                for (const char* comp : {"none", "lzw", "lzw:2", "packbits"})
                    for (bool planar : {false, true})
                        if (!planar || samples > 1)
                            cases.push_back({8, samples, comp, oneStrip, bigEndian, planar});
        }
        // Reversed bit order is tried on 1-bit little-endian files alone; the last initializer
        // sets lsbFirst, which the cases above leave false.
        for (const char* comp : {"none", "g4", "lzw", "packbits"})
            cases.push_back({1, 1, comp, oneStrip, false, false, true});
    }
    return cases;
}

class TiffMatrix : public ::testing::Test {
protected:
    // A skip in SetUp keeps the test body from running. For the module, HaveModule has already
    // recorded a failure by then, so a missing squeeze2 shows up as a failed test and not just as
    // a skipped one.
    void SetUp() override {
        if (!HaveTools()) GTEST_SKIP() << "libtiff's tools are not installed";
        if (!HaveModule("squeeze2")) GTEST_SKIP() << "squeeze2 is not built";
    }
};

// Converts a base file into each form of the matrix, decodes it once through libtiff and once
// through PixIO2, and asks for the same lines byte for byte.
TEST_F(TiffMatrix, ReadsByteEqualToLibtiff) {
    TempDir dir;
    ToolFiles tools(dir);
    std::map<std::pair<uint32_t, uint32_t>, std::string> bases;
    for (const MatrixCase& c : Matrix()) {
        SCOPED_TRACE(Describe(c));
        // The reference points into the map, so a base made here is kept: the 104 cases share four
        // base files, one per pair of bits and samples.
        std::string& base = bases[{c.bits, c.samples}];
        if (base.empty()) base = tools.Base(c.bits, c.samples);
        ASSERT_FALSE(base.empty());
        // 100000 rows per strip is far above the height of 23, so tiffcp puts the whole image into
        // one strip. Bit order, byte order and planar form are spelled out each time and do not
        // depend on what the base file has.
        std::vector<std::string> options = {c.bigEndian ? "-B" : "-L",
                                            "-c",
                                            c.compression,
                                            "-r",
                                            c.oneStrip ? "100000" : "5",
                                            "-p",
                                            c.planar ? "separate" : "contig",
                                            "-f",
                                            c.lsbFirst ? "lsb2msb" : "msb2lsb"};
        const std::string file = tools.Variant(base, Describe(c) + ".tif", options);
        ASSERT_FALSE(file.empty());
        const std::vector<Bytes> expected = DecodeWithLibtiff(file);
        // An empty result would mean that libtiff itself failed, and there would be nothing to
        // compare against.
        ASSERT_FALSE(expected.empty());

        Image image;
        ASSERT_EQ(PixIO2OpenA(image, file.c_str(), kRead, 0), 0);
        EXPECT_EQ(PixIO2GetType(image), PIXIO2_TYPE_TIFF);
        // Interleaved samples count as one plane; separated ones give a plane per sample, so a
        // planar RGB case yields 3 * 23 = 69 lines.
        EXPECT_EQ(PixIO2GetPlanesPerPixel(image), c.planar ? c.samples : 1u);
        int32_t error = 0;
        const std::vector<Bytes> lines = ReadAllLines(image, &error);
        ASSERT_EQ(error, 0);
        ASSERT_EQ(lines.size(), expected.size());
        // Comparing line by line names the first line that differs; comparing the whole vectors
        // would bury it in the output.
        for (std::size_t i = 0; i < lines.size(); ++i)
            ASSERT_EQ(lines[i], expected[i]) << "line " << i;
    }
}

// 1-bit LZW data with horizontal differencing are undifferenced byte by
// byte. libtiff writes no such file: an 8-bit one differenced byte by byte is
// relabelled as 1-bit lines of the same bytes.
TEST_F(TiffMatrix, OneBitLzwWithPredictorIsUndifferencedByteByByte) {
    TempDir dir;
    ToolFiles tools(dir);
    const std::string base = tools.Base(8, 1);
    ASSERT_FALSE(base.empty());
    // The expected bytes come from the generator and not from libtiff, since the relabelled file
    // is one that libtiff does not write.
    const Bytes pixels = Pixels(ToolFiles::kHeight, ToolFiles::kWidth8);
    for (const char* rows : {"5", "100000"}) {
        SCOPED_TRACE(rows);
        const std::string file = tools.Variant(base, std::string("p") + rows + ".tif",
                                               {"-c", "lzw:2", "-r", rows, "-f", "msb2lsb"});
        ASSERT_FALSE(file.empty());
        // Bits drop from 8 to 1 while the width grows from 29 to 29 * 8 = 232, so a line is still
        // 29 bytes and the strip data fit the new labels unchanged.
        ASSERT_EQ(RunProgram({"tiffset", "-s", "258", "1", file}), 0);
        ASSERT_EQ(
            RunProgram({"tiffset", "-s", "256", std::to_string(ToolFiles::kWidth8 * 8), file}), 0);
        Image image;
        ASSERT_EQ(PixIO2OpenA(image, file.c_str(), kRead, 0), 0);
        ASSERT_EQ(PixIO2GetBitsPerSample(image), 1u);
        // Confirms the relabelling before any pixels are compared: 232 one-bit pixels make 29
        // bytes.
        ASSERT_EQ(PixIO2GetBytesPerLine(image), ToolFiles::kWidth8);
        int32_t error = 0;
        const std::vector<Bytes> lines = ReadAllLines(image, &error);
        ASSERT_EQ(error, 0);
        ASSERT_EQ(lines.size(), ToolFiles::kHeight);
        for (uint32_t y = 0; y < ToolFiles::kHeight; ++y)
            EXPECT_EQ(lines[y], Bytes(pixels.begin() + y * ToolFiles::kWidth8,
                                      pixels.begin() + (y + 1) * ToolFiles::kWidth8))
                << "line " << y;
    }
}

// A single strip is decoded a line at a time from a window of two lines of
// coded data; a checkerboard's Group 4 lines are longer coded than that.
TEST_F(TiffMatrix, OneStripWhoseCodedLinesOutgrowTheWindow) {
    TempDir dir;
    // 64 pixels fill 8 bytes exactly, so no padding bits come into play.
    const uint32_t width = 64, height = 40, bytes = width / 8;
    std::string header = "P4\n" + std::to_string(width) + " " + std::to_string(height) + "\n";
    Bytes pbm(header.begin(), header.end());
    // 0xAA and 0x55 are each other's inverse, so a pixel differs from its neighbours both along
    // the line and from line to line. That leaves Group 4 no runs and no likeness to the line
    // above to save bits with.
    for (uint32_t y = 0; y < height; ++y)
        pbm.insert(pbm.end(), bytes, y % 2 ? 0x55 : 0xAA);
    WriteFile(dir.file("checker.pbm"), pbm);
    ASSERT_EQ(RunProgram({"ppm2tiff", "-R", "300", dir.file("checker.pbm"), dir.file("c.tif")}), 0);
    for (const char* compression : {"g4", "lzw", "packbits"}) {
        SCOPED_TRACE(compression);
        const std::string file = dir.file(std::string(compression) + ".tif");
        ASSERT_EQ(
            RunProgram({"tiffcp", "-c", compression, "-r", "100000", dir.file("c.tif"), file}), 0);
        Image image;
        ASSERT_EQ(PixIO2OpenA(image, file.c_str(), kRead, 0), 0);
        int32_t error = 0;
        // Both functions return nothing on failure, so equal results alone could mean that both
        // failed; the error check below rules that out.
        EXPECT_EQ(ReadAllLines(image, &error), DecodeWithLibtiff(file));
        EXPECT_EQ(error, 0);
    }
}

// A line of 37 pixels is 5 bytes. Aligned to 32 bits it becomes 8, and the 3 bytes added must be
// zero while the first 5 stay as libtiff decodes them.
TEST_F(TiffMatrix, AlignedOneBitLinesArePaddedWithZeros) {
    TempDir dir;
    ToolFiles tools(dir);
    const std::string base = tools.Base(1, 1);
    for (const char* comp : {"none", "g4"}) {
        const std::string file =
            tools.Variant(base, std::string(comp) + ".tif", {"-c", comp, "-r", "5"});
        const std::vector<Bytes> expected = DecodeWithLibtiff(file);
        Image image;
        ASSERT_EQ(PixIO2OpenA(image, file.c_str(), kRead, 0), 0);
        // Alignment is set before the first read because ReadAllLines sizes its buffers by the
        // line length that the image reports at that moment.
        ASSERT_EQ(PixIO2Set32BitAligned(image, 1), 0);
        ASSERT_EQ(PixIO2GetBytesPerLine(image), 8u);
        const std::vector<Bytes> lines = ReadAllLines(image);
        ASSERT_EQ(lines.size(), expected.size());
        for (std::size_t i = 0; i < lines.size(); ++i) {
            // The range compared is the 5 bytes of libtiff's line, so the longer aligned line is
            // checked up to where its padding starts.
            EXPECT_TRUE(std::equal(expected[i].begin(), expected[i].end(), lines[i].begin())) << i;
            EXPECT_EQ(lines[i][5], 0);
            EXPECT_EQ(lines[i][7], 0);
        }
    }
}

TEST(TiffReader, DescriptorAndTagsOfAToolFile) {
    if (!HaveTools()) GTEST_SKIP() << "libtiff's tools are not installed";
    TempDir dir;
    ToolFiles tools(dir);
    // Big-endian output makes the later checks prove byte swapping, and 4 rows per strip cut the
    // 23 rows into 6 strips, the last one of 3 rows.
    const std::string file = tools.Variant(tools.Base(8, 3), "d.tif", {"-B", "-r", "4"});
    Image image;
    ASSERT_EQ(PixIO2OpenA(image, file.c_str(), kRead, 0), 0);
    const PixIO2TiffDescriptor* d = PixIO2GetTIFFStruct(image);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->width, ToolFiles::kWidth8);
    EXPECT_EQ(d->rowsPerStrip, 4u);
    EXPECT_EQ(d->stripCount, 6u);
    EXPECT_EQ(d->header[0], 'M');
    EXPECT_EQ(d->xResolutionNumerator, 300u);
    const PixIO2TagList* tags = PixIO2GetTIFFHeader(image);
    ASSERT_NE(tags, nullptr);
    ASSERT_GT(tags->count, 5);
    // Strictly ascending tags also mean that no tag is listed twice.
    for (int32_t i = 1; i < tags->count; ++i)
        EXPECT_LT(tags->entries[i - 1].tag, tags->entries[i].tag);
    // Tags are fetched by their index in the list, so the tag number is looked up first; a
    // negative index would mean that it is absent.
    const int32_t bits = PixIO2IndexOfTIFFTag(image, 258);
    ASSERT_GE(bits, 0);
    uint16_t values[3] = {};
    // The size goes in as the room in the buffer: 6 bytes, just enough for three SHORT values.
    uint32_t size = sizeof values;
    ASSERT_EQ(PixIO2GetTIFFTag(image, bits, nullptr, nullptr, nullptr, values, &size), 0);
    // The file is big-endian, so on a little-endian machine an 8 left unswapped would show up as
    // 0x0800, which is 2048.
    EXPECT_EQ(values[2], 8) << "values in the machine's order";
    double x = 0;
    // The second output is passed as null: a caller may ask for one direction alone.
    EXPECT_EQ(PixIO2GetResolutionDPI(image, &x, nullptr), 0);
    EXPECT_EQ(x, 300.0);
}

// Reads every line of a file made with the builder.
std::vector<Bytes> ReadBuilt(const TempDir& dir, const TiffBuilder& builder, int32_t* openError,
                             int32_t* readError = nullptr, const std::string& name = "b.tif") {
    // Build's bytes go through a real file because the reader is opened by path. When the open
    // fails the result is empty and *readError stays as the caller set it.
    WriteFile(dir.file(name), builder.Build());
    Image image;
    *openError = PixIO2OpenA(image, dir.file(name).c_str(), kRead, PIXIO2_TYPE_TIFF);
    if (*openError) return {};
    return ReadAllLines(image, readError);
}

// Starts from one small valid file per case, spoils a single aspect of it and expects the open
// itself to fail, before any pixel is read.
TEST(TiffReader, RefusesDamagedAndUnusableFiles) {
    TempDir dir;
    // One strip with all 3 rows of 4 pixels, a byte each.
    const Bytes strip(4 * 3, 0x11);
    struct Case {
        const char* what;
        std::function<void(TiffBuilder&)> change;
        int32_t error;
    };
    const std::vector<Case> cases = {
        {"RowsPerStrip 0", [](TiffBuilder& b) { b.Long(278, {0}); }, PIXIO2_E_FILE_FORMAT},
        {"offset table short",
         [](TiffBuilder& b) {
             // One row per strip and a height of 3 call for three strips, but both tables list
             // two.
             b.Long(278, {1}).Long(273, {8, 12}).Long(279, {4, 4});
         },
         PIXIO2_E_FILE_FORMAT},
        {"one strip for three planes",
         [](TiffBuilder& b) {
             // PlanarConfiguration 2 stores each sample apart. Three samples with all rows in one
             // strip need three strips, and the builder holds one.
             b.Short(277, {3}).Short(258, {8, 8, 8}).Short(284, {2});
         },
         PIXIO2_E_FILE_FORMAT},
        {"count table short",
         [](TiffBuilder& b) {
             // The offsets are complete with three entries while the byte counts stop after one.
             b.Long(278, {1}).Long(273, {8, 12, 16}).Long(279, {4});
         },
         PIXIO2_E_FILE_FORMAT},
        {"line too wide",
         [](TiffBuilder& b) {
             // 0xFFFFFFFF pixels of 4 bytes come to 17179869180 bytes a line, more than 32 bits
             // can hold.
             b.Long(256, {0xFFFFFFFFu}).Short(277, {4}).Short(258, {8, 8, 8, 8});
         },
         PIXIO2_E_FILE_FORMAT},
        {"width 0", [](TiffBuilder& b) { b.Long(256, {0}); }, PIXIO2_E_FILE_FORMAT},
        {"DOUBLE tag", [](TiffBuilder& b) { b.Field(700, 12, 1, Bytes(8, 0)); },
         PIXIO2_E_FILE_FORMAT},
        {"bits 8,8,16",
         [](TiffBuilder& b) {
             // Samples of unequal depth in one pixel are refused.
             b.Short(277, {3}).Short(258, {8, 8, 16});
         },
         PIXIO2_E_FILE_FORMAT},
        {"bits 1,1",
         [](TiffBuilder& b) {
             // Two 1-bit samples listed as two values are refused, whereas a single 1 that stands
             // for several samples is accepted in a test further down.
             b.Short(277, {2}).Short(258, {1, 1});
         },
         PIXIO2_E_FILE_FORMAT},
        {"bits 4", [](TiffBuilder& b) { b.Short(258, {4}); }, PIXIO2_E_FILE_FORMAT},
        {"no photometric", [](TiffBuilder& b) { b.Remove(262); }, PIXIO2_E_FILE_FORMAT},
        {"XResolution of two values", [](TiffBuilder& b) { b.Field(282, 5, 2, Bytes(16, 1)); },
         PIXIO2_E_FILE_FORMAT},
        {"width as RATIONAL", [](TiffBuilder& b) { b.Remove(256).Rational(256, 4, 1); },
         PIXIO2_E_FILE_FORMAT},
        {"long Software", [](TiffBuilder& b) { b.Ascii(305, std::string(300, 'x')); },
         PIXIO2_E_FILE_FORMAT},
        {"value past the end", [](TiffBuilder& b) { b.Field(700, 4, 0x10000000, Bytes(4, 0)); },
         PIXIO2_E_FILE_FORMAT},
    };
    for (const Case& c : cases) {
        // 4 by 3 pixels of one byte with 3 rows per strip. The change runs last, so its fields
        // replace those that Basic has set.
        TiffBuilder builder = TiffBuilder::Basic(4, 3, 8, 1, 3);
        builder.Strip(strip);
        c.change(builder);
        int32_t error = 0;
        // The lines are ignored, as only the result of the open matters here.
        ReadBuilt(dir, builder, &error);
        EXPECT_EQ(error, c.error) << c.what;
    }

    // These headers are written byte by byte because the builder itself cannot produce a wrong
    // one.
    struct Header {
        const char* what;
        Bytes bytes;
        int32_t error;
    };
    // A file under 8 bytes is a failed read, while a complete but wrong header is a format error.
    // In the big-endian case the offset bytes 0, 0, 1, 0 mean 256, in a file of 10 bytes; the last
    // case claims 65535 entries and holds none.
    for (const Header& h :
         {Header{"short", {'I', 'I', 42}, PIXIO2_E_READ_FAILED},
          Header{"magic", {'I', 'I', 43, 0, 8, 0, 0, 0, 0, 0}, PIXIO2_E_FILE_FORMAT},
          Header{"IFD at 4", {'I', 'I', 42, 0, 4, 0, 0, 0, 0, 0}, PIXIO2_E_FILE_FORMAT},
          Header{"IFD past end", {'M', 'M', 0, 42, 0, 0, 1, 0, 0, 0}, PIXIO2_E_FILE_FORMAT},
          Header{"entries past end",
                 {'I', 'I', 42, 0, 8, 0, 0, 0, 0xFF, 0xFF},
                 PIXIO2_E_FILE_FORMAT}}) {
        WriteFile(dir.file("h.tif"), h.bytes);
        Image image;
        EXPECT_EQ(PixIO2OpenA(image, dir.file("h.tif").c_str(), kRead, PIXIO2_TYPE_TIFF), h.error)
            << h.what;
    }
}

// The counterpart of the refusals above: unusual but usable forms must open and give the same
// pixels as the plain file.
TEST(TiffReader, AcceptsTheLooserForms) {
    TempDir dir;
    // 4 pixels of 3 samples make 12 bytes a line and 36 for the strip of 3 lines.
    Bytes strip;
    for (uint32_t y = 0; y < 3; ++y) {
        const Bytes line = PatternLine(y, 0, 12);
        strip.insert(strip.end(), line.begin(), line.end());
    }
    struct Case {
        const char* what;
        std::function<void(TiffBuilder&)> change;
    };
    const std::vector<Case> cases = {
        {"bits 8,8,8", [](TiffBuilder&) {}},
        {"SHORT byte count", [](TiffBuilder& b) { b.Short(279, {36}); }},
        {"RowsPerStrip above the height", [](TiffBuilder& b) { b.Long(278, {1000}); }},
        {"SHORT width", [](TiffBuilder& b) { b.Short(256, {4}); }},
        {"unsorted directory", [](TiffBuilder& b) { b.Short(700, {1}).Short(600, {2}); }},
        {"count larger than the strip buffer", [](TiffBuilder& b) { b.Long(279, {36 + 50}); }},
        {"Software of no characters", [](TiffBuilder& b) { b.Field(305, 2, 0, {}); }},
    };
    for (const Case& c : cases) {
        TiffBuilder builder = TiffBuilder::Basic(4, 3, 8, 3, 3);
        Bytes stored = strip;
        // The strip grows to 36 + 64 = 100 bytes. The case that claims 36 + 50 = 86 thus stays
        // inside the stored data, and 0xEE would stand out if the surplus reached a line.
        stored.resize(strip.size() + 64, 0xEE); // room for a generous byte count
        // The count is set by hand, since Build would otherwise state the 100 bytes that are
        // stored.
        builder.Strip(stored).Long(279, {36});
        c.change(builder);
        int32_t error = 0;
        const std::vector<Bytes> lines = ReadBuilt(dir, builder, &error);
        ASSERT_EQ(error, 0) << c.what;
        ASSERT_EQ(lines.size(), 3u) << c.what;
        for (uint32_t y = 0; y < 3; ++y)
            EXPECT_EQ(lines[y], PatternLine(y, 0, 12)) << c.what;
    }
}

// BitsPerSample 1 given once holds for every sample: three 1-bit samples a
// pixel open and read as they are stored.
TEST(TiffReader, OneBitWithSeveralSamplesOpens) {
    TempDir dir;
    Bytes strip;
    for (uint32_t y = 0; y < 3; ++y) {
        const Bytes line = PatternLine(y, 0, 3);
        strip.insert(strip.end(), line.begin(), line.end());
    }
    // 8 pixels of 3 one-bit samples are 24 bits, so a line is 3 bytes, the length that PatternLine
    // was asked for.
    TiffBuilder builder = TiffBuilder::Basic(8, 3, 1, 3, 3);
    // Basic writes one depth per sample, here 1, 1, 1; this replaces it with a single value.
    builder.Strip(strip).Short(258, {1}).Short(262, {2});
    int32_t error = -1;
    const std::vector<Bytes> lines = ReadBuilt(dir, builder, &error);
    ASSERT_EQ(error, 0);
    ASSERT_EQ(lines.size(), 3u);
    for (uint32_t y = 0; y < 3; ++y)
        EXPECT_EQ(lines[y], PatternLine(y, 0, 3)) << y;
}

TEST(TiffReader, ShortUncompressedStripsFailInsteadOfHandingOutOldBytes) {
    TempDir dir;
    TiffBuilder builder = TiffBuilder::Basic(4, 4, 8, 1, 2);
    // Two rows of 4 bytes make 8 bytes a strip. The second strip is stored in full but its count
    // says 5, so the reader has to go by the count and report the shortage.
    builder.Strip(Bytes(8, 1)).Strip(Bytes(8, 2)).Long(279, {8, 5});
    int32_t openError = 0, readError = 0;
    ReadBuilt(dir, builder, &openError, &readError);
    // The directory is well formed, so the fault shows at reading and not at opening.
    EXPECT_EQ(openError, 0);
    EXPECT_EQ(readError, PIXIO2_E_READ_FAILED);
}

TEST(TiffReader, ResolutionWithoutAnAbsoluteUnit) {
    TempDir dir;
    TiffBuilder builder = TiffBuilder::Basic(4, 1, 8, 1, 1);
    // Unit 1 means that the two resolutions give a ratio but no absolute scale, so dots per inch
    // cannot be worked out.
    builder.Strip(Bytes(4, 0)).Short(296, {1});
    WriteFile(dir.file("u.tif"), builder.Build());
    Image image;
    ASSERT_EQ(PixIO2OpenA(image, dir.file("u.tif").c_str(), kRead, 0), 0);
    // -1 is no possible resolution, so a value still at -1 shows that the failed call left it
    // alone.
    double x = -1, y = -1;
    EXPECT_EQ(PixIO2GetResolutionDPI(image, &x, &y), PIXIO2_E_UNSUPPORTED_RES_UNITS);
    EXPECT_EQ(x, -1.0) << "outputs untouched";
    // Without an absolute unit a width in inches is unknown and comes back as 0.
    EXPECT_EQ(PixIO2GetWidth(image, PIXIO2_UNIT_INCH), 0.0);
}

// Many writers leave the resolution out: such a file opens, reads as any
// other and states no resolution (unit 1), whatever ResolutionUnit says.
TEST(TiffReader, FilesWithoutAResolutionOpenAndStateNone) {
    TempDir dir;
    struct Case {
        const char* what;
        std::function<void(TiffBuilder&)> change;
    };
    const std::vector<Case> cases = {
        {"neither", [](TiffBuilder& b) { b.Remove(282).Remove(283); }},
        {"neither, unit inch", [](TiffBuilder& b) { b.Remove(282).Remove(283).Short(296, {2}); }},
        {"neither, unit centimetre",
         [](TiffBuilder& b) { b.Remove(282).Remove(283).Short(296, {3}); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TiffBuilder builder = TiffBuilder::Basic(5, 3, 8, 1, 2);
        // 3 rows at 2 per strip: the first strip holds 10 bytes and the last one just 5. Their
        // different fill bytes show which strip a line came from.
        builder.Strip(Bytes(10, 0x21)).Strip(Bytes(5, 0x42));
        c.change(builder);
        WriteFile(dir.file("n.tif"), builder.Build());
        Image image;
        ASSERT_EQ(PixIO2OpenA(image, dir.file("n.tif").c_str(), kRead, PIXIO2_TYPE_TIFF), 0);
        double x = -1, y = -1;
        // The request for dots per inch fails, while the plain query below succeeds and reports
        // unit 1; a caller can thus tell "none stated" from a damaged file.
        EXPECT_EQ(PixIO2GetResolutionDPI(image, &x, &y), PIXIO2_E_UNSUPPORTED_RES_UNITS);
        EXPECT_EQ(x, -1.0);
        int32_t unit = 0;
        EXPECT_EQ(PixIO2GetResolution(image, &unit, &x, &y), 0);
        EXPECT_EQ(unit, 1);
        int32_t readError = 0;
        const std::vector<Bytes> lines = ReadAllLines(image, &readError);
        EXPECT_EQ(readError, 0);
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[0], Bytes(5, 0x21));
        EXPECT_EQ(lines[2], Bytes(5, 0x42));
    }
    // One resolution without the other is a damaged directory: refused.
    for (const uint16_t missing : {uint16_t{282}, uint16_t{283}}) {
        SCOPED_TRACE(missing);
        TiffBuilder builder = TiffBuilder::Basic(5, 3, 8, 1, 2);
        builder.Strip(Bytes(10, 0x21)).Strip(Bytes(5, 0x42));
        builder.Remove(missing);
        WriteFile(dir.file("one.tif"), builder.Build());
        Image image;
        EXPECT_EQ(PixIO2OpenA(image, dir.file("one.tif").c_str(), kRead, PIXIO2_TYPE_TIFF), 2015);
    }
}

// A file cut short: a header or directory that cannot be read fails the
// open (2056 for a header under 8 bytes, 2015 for the directory and its
// values); strips that the directory places past the end open and fail when
// they are read (2056).
TEST(TiffReader, FilesCutShortFailWhereTheCutIsMet) {
    TempDir dir;
    // 64 bytes a line and 8 rows a strip give four strips of 512 bytes, so the directory starts at
    // 8 + 2048 = 2056.
    TiffBuilder builder = TiffBuilder::Basic(64, 32, 8, 1, 8);
    for (int s = 0; s < 4; ++s)
        builder.Strip(Bytes(64 * 8, static_cast<uint8_t>(s)));
    const Bytes whole = builder.Build();
    // The builder writes the strips first, then the directory and its values.
    const size_t ifd = whole[4] | whole[5] << 8;
    struct Cut {
        const char* what;
        size_t keep;
        int32_t error;
    };
    // A cut inside the strips also takes the directory away, so it fails as a format error at the
    // open. The last cut removes 4 bytes from the end, where the builder puts the value of the
    // highest tag that does not fit its entry: the denominator of YResolution.
    for (const Cut& c : {Cut{"in the header", 5, PIXIO2_E_READ_FAILED},
                         Cut{"in the strips", 8 + 700, PIXIO2_E_FILE_FORMAT},
                         Cut{"before the directory", ifd, PIXIO2_E_FILE_FORMAT},
                         Cut{"in the directory", ifd + 20, PIXIO2_E_FILE_FORMAT},
                         Cut{"in the values", whole.size() - 4, PIXIO2_E_FILE_FORMAT}}) {
        // Copies the first `keep` bytes, so the part that remains is exactly what the whole file
        // starts with.
        WriteFile(dir.file("cut.tif"), Bytes(whole.begin(), whole.begin() + c.keep));
        Image image;
        EXPECT_EQ(PixIO2OpenA(image, dir.file("cut.tif").c_str(), kRead, PIXIO2_TYPE_TIFF), c.error)
            << c.what;
    }

    const struct {
        const char* what;
        std::function<void(TiffBuilder&)> change;
        bool compressed;
        // An upper bound for the lines that a failing read may return.
        size_t whole; // lines before the strip that fails
    } strips[] = {
        {"second strip past the end",
         [](TiffBuilder& b) {
             // The first strip keeps its true place right after the 8-byte header; the second is
             // sent to an offset near the top of the 32-bit range, far past the end.
             b.Long(273, {8, 0xFFFFFF00u});
         },
         false, 2},
        {"one strip past the end",
         [](TiffBuilder& b) { b.Long(278, {4}).Long(273, {0xFFFFFF00u}).Long(279, {48}); }, false,
         0},
        {"packed strip longer than the file",
         [](TiffBuilder& b) {
             // The first count stays right at 4 bytes, two packets of 2. The second claims far
             // more than the file has left.
             b.Long(279, {4, 100000});
         },
         true, 2},
    };
    for (const auto& c : strips) {
        SCOPED_TRACE(c.what);
        // Going on without the module does not hide anything, as HaveModule has already failed the
        // test.
        if (c.compressed && !HaveModule("squeeze2")) continue;
        TiffBuilder b = TiffBuilder::Basic(12, 4, 8, 1, 2);
        // Compression 32773 is PackBits. There a header byte n above 128 repeats the next byte 257
        // - n times, so 0xF5, which is 245, gives 12 copies: one full row of 12 pixels.
        if (c.compressed) b.Short(259, {32773});
        // Two rows of 7s a strip; packed, each row is one repeat packet.
        for (int s = 0; s < 2; ++s)
            b.Strip(c.compressed ? Bytes{0xF5, 7, 0xF5, 7} : Bytes(24, 7));
        c.change(b);
        // Both start at values that the checks below would reject, so a result that is not set
        // cannot pass.
        int32_t openError = -1, readError = 0;
        const std::vector<Bytes> lines = ReadBuilt(dir, b, &openError, &readError, "s.tif");
        EXPECT_EQ(openError, 0);
        EXPECT_EQ(readError, PIXIO2_E_READ_FAILED);
        // The cache may fetch ahead: the failure comes at the latest with
        // the first line of the strip that lies past the end.
        ASSERT_LE(lines.size(), c.whole);
        for (const Bytes& line : lines)
            EXPECT_EQ(line, Bytes(12, 7));
    }
}

// Sets the value of a SHORT or LONG entry of count 1 in the first directory
// of a little-endian file.
void SetEntryValue(Bytes& file, uint16_t tag, uint32_t value) {
    // Puts a little-endian number together from single bytes, whatever the machine's own order.
    // at() throws when a damaged offset leads outside the buffer.
    auto get = [&](size_t at, int bytes) {
        uint32_t v = 0;
        for (int i = 0; i < bytes; ++i)
            v |= uint32_t{file.at(at + i)} << (8 * i);
        return v;
    };
    // A failed assertion here leaves this function but not the calling test, which runs on with
    // the file unpatched and the failure recorded.
    ASSERT_EQ(file.at(0), 'I');
    const size_t ifd = get(4, 4);
    const uint32_t entries = get(ifd, 2);
    for (uint32_t i = 0; i < entries; ++i) {
        // Entries follow the 2-byte entry count and take 12 bytes each: tag 2, type 2, count 4,
        // value 4.
        const size_t entry = ifd + 2 + 12 * i;
        if (get(entry, 2) != tag) continue;
        // With one SHORT or LONG the value is inside the entry; with more it could be an offset,
        // and patching it would redirect the tag.
        ASSERT_EQ(get(entry + 4, 4), 1u);
        // Type 3 is SHORT and fills the first 2 of the 4 value bytes. Writing 4 there would touch
        // the padding.
        const int bytes = get(entry + 2, 2) == 3 ? 2 : 4;
        for (int k = 0; k < bytes; ++k)
            file.at(entry + 8 + k) = static_cast<uint8_t>(value >> (8 * k));
        return;
    }
    // Reached when the loop finds no such tag, so a patch that did nothing cannot go unnoticed.
    FAIL() << "no tag " << tag;
}

// 1-bit LZW lines of 3 or 4 samples a pixel with horizontal differencing,
// one or two pixels wide (a line of 1 byte, shorter than a pixel's stride of
// bytes). The codec has no predictor routine for 1-bit pixels of several
// samples, so reading such a file is an error (and not a line of wrong or
// stale bytes), and under the sanitizer nothing is read past a line's end.
// libtiff writes no such file: 8-bit lines of one sample and one pixel are
// relabelled as 1-byte lines of 1-bit pixels of 3 or 4 samples.
TEST(TiffReader, OneBitLzwOfSeveralSamplesWithPredictorIsRefused) {
    if (!HaveTools()) GTEST_SKIP() << "libtiff's tools are not installed";
    if (!HaveModule("squeeze2")) GTEST_SKIP() << "squeeze2 is not built";
    TempDir dir;
    const uint32_t height = 24;
    // Samples times width come to 3, 6, 4 and 8 bits, each of which fits one byte, the line length
    // of the file that is relabelled.
    const struct {
        uint32_t samples, width;
        bool oneStrip;
    } cases[] = {{3, 1, true}, {3, 2, false}, {4, 1, false}, {4, 2, true}};
    const std::string raw = dir.file("short.raw"), base = dir.file("short.tif");
    // 24 rows of a single byte: enough for several strips of 5 as well as for one strip.
    WriteFile(raw, Pixels(height, 1));
    ASSERT_EQ(RunProgram({"raw2tiff", "-w", "1", "-l", std::to_string(height), "-b", "1", "-p",
                          "minisblack", "-c", "none", raw, base}),
              0);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.samples << " samples, width " << c.width
                                        << (c.oneStrip ? ", one strip" : ", strips of 5"));
        const std::string file = dir.file("short_lzw.tif");
        // The suffix 2 asks tiffcp for LZW with horizontal differencing, so the data are
        // differenced as 8-bit single samples.
        ASSERT_EQ(RunProgram({"tiffcp", "-c", "lzw:2", "-f", "msb2lsb", "-r",
                              c.oneStrip ? "100000" : "5", base, file}),
                  0);
        ASSERT_EQ(RunProgram({"tiffset", "-s", "258", "1", file}), 0);
        // Width, samples and photometric are changed inside the file's bytes, so strip data and
        // offsets stay where they are. Photometric 2 is RGB for three samples and 5 is separated
        // inks for four.
        Bytes bytes = ReadFile(file);
        SetEntryValue(bytes, 256, c.width);
        SetEntryValue(bytes, 277, c.samples);
        SetEntryValue(bytes, 262, c.samples == 3 ? 2 : 5);
        WriteFile(file, bytes);

        Image image;
        // The open succeeds: the combination is turned down when lines are decoded, not when the
        // directory is read.
        ASSERT_EQ(PixIO2OpenA(image, file.c_str(), kRead, 0), 0);
        ASSERT_EQ(PixIO2GetBitsPerSample(image), 1u);
        ASSERT_EQ(PixIO2GetSamplesPerPixel(image), c.samples);
        // Makes sure that the predictor survived the relabelling; without it the refusal below
        // would not be what is tested.
        ASSERT_EQ(PixIO2GetTIFFStruct(image)->predictor, 2);
        ASSERT_EQ(PixIO2GetBytesPerLine(image), 1u);
        int32_t error = 0;
        const std::vector<Bytes> read = ReadAllLines(image, &error);
        EXPECT_EQ(error, 8999) << "Unsupported Decompression Type";
        EXPECT_TRUE(read.empty());
    }
}

// The tool-made one-strip files of the cases below: the file tiffcp makes
// with one strip for the whole image, and its lines as libtiff decodes them.
struct OneStripCase {
    uint32_t bits;
    const char* compression; // tiffcp's name
};
bool MakeOneStrip(ToolFiles& tools, const OneStripCase& c, std::string& file,
                  std::vector<Bytes>& expected) {
    // The base has one sample and thus one plane, so a sound decode has exactly as many lines as
    // the image has rows. The function returns false when a tool fails or the count differs, and
    // the caller stops there.
    const std::string base = tools.Base(c.bits, 1);
    if (base.empty()) return false;
    file = tools.Variant(base, "one.tif", {"-c", c.compression, "-r", "100000"});
    if (file.empty()) return false;
    expected = DecodeWithLibtiff(file);
    return expected.size() == ToolFiles::kHeight;
}

// One compressed strip for the whole image is decoded on from the file after
// it, whatever its byte count says; only the data themselves end it.
TEST(TiffReader, OneCompressedStripReadsOnPastItsByteCount) {
    if (!HaveTools() || !HaveModule("squeeze2")) GTEST_SKIP() << "needs libtiff's tools, squeeze2";
    TempDir dir;
    ToolFiles tools(dir);
    for (const OneStripCase& c : {OneStripCase{1, "g4"}, OneStripCase{1, "lzw"},
                                  OneStripCase{8, "lzw"}, OneStripCase{8, "lzw:2"}}) {
        SCOPED_TRACE(std::to_string(c.bits) + " bit " + c.compression);
        std::string one;
        std::vector<Bytes> expected;
        ASSERT_TRUE(MakeOneStrip(tools, c, one, expected));
        // Kept unpatched, so each false count below is set on a fresh copy of the file.
        const Bytes whole = ReadFile(one);
        // Each of these is far too small for 23 coded lines, so a reader that stopped at the count
        // would run dry early.
        for (uint32_t count : {1u, 3u, 10u}) {
            SCOPED_TRACE(count);
            Bytes file = whole;
            // SetEntryValue insists on a table of one count, which holds here because the file has
            // one strip.
            SetEntryValue(file, 279, count);
            WriteFile(dir.file("short.tif"), file);
            Image image;
            ASSERT_EQ(PixIO2OpenA(image, dir.file("short.tif").c_str(), kRead, 0), 0);
            ASSERT_EQ(PixIO2GetTIFFStruct(image)->stripCount, 1u);
            int32_t error = -1;
            EXPECT_EQ(ReadAllLines(image, &error), expected);
            EXPECT_EQ(error, 0);
        }
    }
}

// One strip holds the whole image whatever RowsPerStrip says: a one-strip
// file whose RowsPerStrip is lowered below its height reads as libtiff
// decodes it with RowsPerStrip equal to the height.
TEST(TiffReader, OneStripWithFewerRowsPerStripThanTheImageReadsWhole) {
    if (!HaveTools() || !HaveModule("squeeze2")) GTEST_SKIP() << "needs libtiff's tools, squeeze2";
    TempDir dir;
    ToolFiles tools(dir);
    for (const OneStripCase& c : {OneStripCase{1, "none"}, OneStripCase{8, "none"},
                                  OneStripCase{1, "g4"}, OneStripCase{8, "lzw"}}) {
        SCOPED_TRACE(std::to_string(c.bits) + " bit " + c.compression);
        std::string file;
        std::vector<Bytes> expected;
        ASSERT_TRUE(MakeOneStrip(tools, c, file, expected));
        // 23 rows at 5 per strip would call for 5 strips while the file has one. The number of
        // strips has to win over RowsPerStrip.
        ASSERT_EQ(RunProgram({"tiffset", "-s", "278", "5", file}), 0);

        Image image;
        ASSERT_EQ(PixIO2OpenA(image, file.c_str(), kRead, 0), 0);
        ASSERT_EQ(PixIO2GetTIFFStruct(image)->stripCount, 1u);
        // The descriptor still reports the 5 that the file states; only the decoding treats the
        // strip as the whole image.
        ASSERT_EQ(PixIO2GetTIFFStruct(image)->rowsPerStrip, 5u);
        int32_t error = -1;
        EXPECT_EQ(ReadAllLines(image, &error), expected);
        EXPECT_EQ(error, 0);
    }
}

TEST(TiffReader, DamagedCompressedDataIsAnErrorAndLatches) {
    if (!HaveModule("squeeze2")) GTEST_SKIP() << "squeeze2 is not built";
    TempDir dir;
    // Packbits data that stop after two of four lines, at the end of the
    // file: one strip for the whole image is decoded on from the file after
    // it, so nothing may follow it.
    const Bytes data = {7, 1, 2, 3, 4, 5, 6, 7, 8, 0xF9, 9};
    TiffBuilder builder = TiffBuilder::Basic(8, 4, 8, 1, 4);
    // This strip is a placeholder that gives the byte count its right value, 11, and gives the
    // offset an entry to patch.
    builder.Short(259, {32773}).Strip(Bytes(data.size(), 0x80));
    Bytes file = builder.Build();
    // The size is taken before the data are appended, so the offset points at their first byte,
    // and after them the file ends.
    SetEntryValue(file, 273, static_cast<uint32_t>(file.size()));
    file.insert(file.end(), data.begin(), data.end());
    WriteFile(dir.file("p.tif"), file);
    Image image;
    ASSERT_EQ(PixIO2OpenA(image, dir.file("p.tif").c_str(), kRead, 0), 0);
    Bytes line(8);
    EXPECT_EQ(PixIO2ReadLine(image, line.data()), 0);
    // A PackBits header of 7 copies the next 7 + 1 = 8 bytes as they are: one line.
    EXPECT_EQ(line, (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(PixIO2ReadLine(image, line.data()), 0);
    // 0xF9 is 249, so the byte after it is repeated 257 - 249 = 8 times: the second line. The data
    // end here.
    EXPECT_EQ(line, Bytes(8, 9));
    EXPECT_EQ(PixIO2ReadLine(image, line.data()), PIXIO2_E_COMPRESSED_READ);
    // The error stays: asking again does not go on into whatever follows, nor hand out the last
    // line once more.
    EXPECT_EQ(PixIO2ReadLine(image, line.data()), PIXIO2_E_COMPRESSED_READ);

    // The same data as two strips of two lines: the second strip is short.
    TiffBuilder two = TiffBuilder::Basic(8, 4, 8, 1, 2);
    // The first strip holds both of its lines, the second one line where two are due. The two good
    // lines are read, and the first read from the short strip already fails.
    two.Short(259, {32773}).Strip({7, 1, 2, 3, 4, 5, 6, 7, 8, 0xF9, 9}).Strip({0xF9, 9});
    WriteFile(dir.file("q.tif"), two.Build());
    Image strips;
    ASSERT_EQ(PixIO2OpenA(strips, dir.file("q.tif").c_str(), kRead, 0), 0);
    EXPECT_EQ(PixIO2ReadLine(strips, line.data()), 0);
    EXPECT_EQ(PixIO2ReadLine(strips, line.data()), 0);
    EXPECT_EQ(PixIO2ReadLine(strips, line.data()), PIXIO2_E_COMPRESSED_READ);
}

// --- writer ------------------------------------------------------------

struct WriteCase {
    uint32_t width, height, bits, samples;
    uint32_t compression;
    bool multiplane;
};

// Writes the pattern image; the lines written, plane after plane.
std::vector<Bytes> WriteTiff(const std::string& name, const WriteCase& c, uint32_t piece = 0,
                             const std::function<void(PixIO2Image*)>& before = {}) {
    // The checks are EXPECT and not ASSERT because an assertion that returns from its function
    // needs one that returns void, and this one returns the lines.
    Image image;
    EXPECT_EQ(PixIO2OpenA(image, name.c_str(), kWrite, PIXIO2_TYPE_TIFF), 0);
    EXPECT_EQ(PixIO2SetWidthPixels(image, c.width), 0);
    EXPECT_EQ(PixIO2SetHeightPixels(image, c.height), 0);
    EXPECT_EQ(PixIO2SetBitsPerSample(image, c.bits), 0);
    EXPECT_EQ(PixIO2SetSamplesPerPixel(image, c.samples), 0);
    EXPECT_EQ(PixIO2SetMultiplane(image, c.multiplane), 0);
    EXPECT_EQ(PixIO2SetCompression(image, c.compression), 0);
    EXPECT_EQ(PixIO2SetResolutionDPI(image, 300, 300), 0);
    // The hook runs with the layout complete and no line written yet, the point at which a test
    // can still add or override tags.
    if (before) before(image);
    std::vector<Bytes> lines;
    // Asked for after the setters, since the line length follows from width, depth, samples and
    // planes.
    const uint32_t bytes = PixIO2GetBytesPerLine(image);
    for (uint32_t p = 0; p < PixIO2GetPlanesPerPixel(image); ++p) {
        EXPECT_EQ(PixIO2SeekPlane(image, static_cast<int32_t>(p), PIXIO2_SEEK_SET), 0);
        for (uint32_t y = 0; y < c.height; ++y) {
            Bytes line = PatternLine(y, p, bytes);
            // Clears the unused bits after the last pixel, so that files can be compared byte by
            // byte. For 45 pixels 5 bits are used, and 0xFF << 3 cut to a byte is 0xF8.
            if (c.bits == 1 && c.width % 8)
                line.back() &= static_cast<uint8_t>(0xFF << (8 - c.width % 8));
            if (piece == 0) {
                EXPECT_EQ(PixIO2WriteLine(image, line.data()), 0);
            } else {
                // The last piece is cut to what is left of the line, so no write runs into the
                // next one. 6 bytes in pieces of 4 would go out as 4 and 2.
                for (uint32_t at = 0; at < bytes; at += piece)
                    EXPECT_EQ(
                        PixIO2Write(image, line.data() + at, std::min(piece, bytes - at), nullptr),
                        0);
            }
            lines.push_back(std::move(line));
        }
    }
    // Closed by hand because the destructor of Image could not report a failure, and a writer may
    // fail as late as here.
    EXPECT_EQ(PixIO2Close(image), 0);
    return lines;
}

// The written pattern as a reference file made by libtiff's tools.
std::string ReferenceFile(const TempDir& dir, const WriteCase& c, const std::vector<Bytes>& lines) {
    const std::string ref = dir.file("ref.tif");
    if (c.bits == 1) {
        // The lines are already rows of packed bits padded to whole bytes, so they follow a binary
        // PBM header as they are.
        std::string header =
            "P4\n" + std::to_string(c.width) + " " + std::to_string(c.height) + "\n";
        Bytes pbm(header.begin(), header.end());
        for (const Bytes& line : lines)
            pbm.insert(pbm.end(), line.begin(), line.end());
        WriteFile(dir.file("ref.pbm"), pbm);
        return RunProgram({"ppm2tiff", dir.file("ref.pbm"), ref}) == 0 ? ref : std::string();
    }
    // Interleave planar lines back into pixels for raw2tiff.
    Bytes raw;
    for (uint32_t y = 0; y < c.height; ++y) {
        // Interleaved lines already have the order that raw2tiff expects.
        if (!c.multiplane) {
            raw.insert(raw.end(), lines[y].begin(), lines[y].end());
            continue;
        }
        for (uint32_t x = 0; x < c.width; ++x)
            for (uint32_t s = 0; s < c.samples; ++s)
                raw.push_back(lines[s * c.height + y][x]);
    }
    WriteFile(dir.file("ref.raw"), raw);
    const char* photometric = c.samples == 1 ? "minisblack" : c.samples == 3 ? "rgb" : "cmyk";
    if (RunProgram({"raw2tiff", "-w", std::to_string(c.width), "-l", std::to_string(c.height), "-b",
                    std::to_string(c.samples), "-p", photometric, "-c", "none", dir.file("ref.raw"),
                    ref}) != 0)
        return {};
    // raw2tiff was fed interleaved pixels, so tiffcp splits them into planes to match the layout
    // of the file under test.
    if (!c.multiplane) return ref;
    const std::string planar = dir.file("ref_planar.tif");
    return RunProgram({"tiffcp", "-p", "separate", ref, planar}) == 0 ? planar : std::string();
}

class TiffWriter : public ::testing::Test {
protected:
    // The module is left to the single tests, because uncompressed writing is tested without it.
    void SetUp() override {
        if (!HaveTools()) GTEST_SKIP() << "libtiff's tools are not installed";
    }
};

TEST_F(TiffWriter, FilesPassTiffinfoAndArePixelEqualUnderTiffcmp) {
    const std::vector<WriteCase> cases = {
        {45, 30, 1, 1, 1, false},     {45, 30, 1, 1, 4, false},     {45, 30, 1, 1, 5, false},
        {45, 30, 1, 1, 32773, false}, {31, 20, 8, 1, 1, false},     {31, 20, 8, 1, 5, false},
        {31, 20, 8, 1, 32773, false}, {31, 20, 8, 3, 5, false},     {31, 20, 8, 4, 5, true},
        {31, 20, 8, 3, 1, true},      {31, 20, 8, 4, 32773, false},
    };
    for (const WriteCase& c : cases) {
        // Names the layout and compression of the case, as the cases share one body.
        SCOPED_TRACE(std::to_string(c.bits) + "bit " + std::to_string(c.samples) + "s comp " +
                     std::to_string(c.compression) + (c.multiplane ? " planar" : ""));
        if (c.compression != 1 && !HaveModule("squeeze2")) continue;
        TempDir dir;
        const std::string file = dir.file("w.tif");
        const std::vector<Bytes> lines = WriteTiff(file, c);
        std::string info;
        EXPECT_EQ(RunProgram({"tiffinfo", "-D", file}, &info), 0);
        // Leaving out the first letter finds both "Error" and "error".
        EXPECT_EQ(info.find("rror"), std::string::npos) << info;
        const std::string ref = ReferenceFile(dir, c, lines);
        ASSERT_FALSE(ref.empty());
        std::string differences;
        // -t makes tiffcmp ignore differences in tags, since the reference is uncompressed and
        // comes from another writer; pixels still have to match.
        EXPECT_EQ(RunProgram({"tiffcmp", "-t", ref, file}, &differences), 0) << differences;
        EXPECT_EQ(DecodeWithLibtiff(file), lines);
        // And this library reads back what it wrote.
        Image image;
        ASSERT_EQ(PixIO2OpenA(image, file.c_str(), kRead, 0), 0);
        EXPECT_EQ(ReadAllLines(image), lines);
    }
}

// Copies the bytes in the machine's order, so it reads these files right where that order is the
// file's own. memcpy also allows offsets that are not a multiple of 4.
uint32_t Get32(const Bytes& b, std::size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

// Nothing is padded: the directory follows the last strip at once (here at
// an odd offset), and the longer values follow the next-directory field one
// after another in entry order. libtiff's tools read the file as written.
TEST_F(TiffWriter, DirectoryAndValuesFollowWithoutPadding) {
    TempDir dir;
    const std::string file = dir.file("a.tif");
    // 33 * 7 * 3 = 693 bytes of pixels after the 8-byte header put the directory at 701, the odd
    // offset wanted here.
    const WriteCase c{33, 7, 8, 3, 1, false};
    const std::vector<Bytes> lines = WriteTiff(file, c, 0, [](PixIO2Image* image) {
        // With its closing zero the text takes 9 bytes, so a value stored after it starts where an
        // even-offset rule would have added a byte.
        const char software[] = "odd text";
        EXPECT_EQ(PixIO2SetTIFFTag(image, 305, 2, sizeof software, software), 0);
    });
    const Bytes bytes = ReadFile(file);
    const uint32_t ifd = Get32(bytes, 4);
    EXPECT_EQ(ifd, 8u + 33 * 7 * 3);
    uint16_t entries;
    std::memcpy(&entries, bytes.data() + ifd, 2);
    // The first place after the directory: 2 bytes of count, 12 per entry and 4 for the
    // next-directory field.
    uint32_t next = ifd + 2 + 12 * entries + 4;
    for (uint16_t i = 0; i < entries; ++i) {
        const std::size_t at = ifd + 2 + 12 * i;
        uint16_t type;
        std::memcpy(&type, bytes.data() + at + 2, 2);
        const uint32_t count = Get32(bytes, at + 4);
        // Bytes per item by type: SHORT 2, LONG 4, RATIONAL 8 and otherwise 1. Three depths as
        // SHORT make 6 bytes and are stored outside the entry.
        const uint32_t size = count * (type == 3 ? 2 : type == 4 ? 4 : type == 5 ? 8 : 1);
        // Values of 4 bytes or less are inside the entry and do not move the running offset.
        if (size > 4) {
            EXPECT_EQ(Get32(bytes, at + 8), next) << "tag entry " << i;
            next += size;
        }
    }
    // The last value ends the file, with nothing after it.
    EXPECT_EQ(next, bytes.size());
    std::string info;
    EXPECT_EQ(RunProgram({"tiffinfo", "-D", file}, &info), 0);
    EXPECT_EQ(info.find("rror"), std::string::npos) << info;
    EXPECT_NE(info.find("Software: odd text"), std::string::npos) << info;
    std::string dump;
    EXPECT_EQ(RunProgram({"tiffdump", file}, &dump), 0);
    EXPECT_EQ(dump.find("rror"), std::string::npos) << dump;
    EXPECT_EQ(DecodeWithLibtiff(file), lines);
}

TEST_F(TiffWriter, StripsOfAboutOneMegabyte) {
    struct Case {
        WriteCase image;
        uint32_t rowsPerStrip;
    };
    for (const Case& c :
         {Case{{10000, 200, 8, 1, 1, false}, 104}, Case{{20000, 500, 1, 1, 1, false}, 419},
          Case{{8192, 1000, 1, 1, 1, false}, 1000}}) {
        TempDir dir;
        const std::string file = dir.file("s.tif");
        WriteTiff(file, c.image);
        Image image;
        ASSERT_EQ(PixIO2OpenA(image, file.c_str(), kRead, 0), 0);
        EXPECT_EQ(PixIO2GetTIFFStruct(image)->rowsPerStrip, c.rowsPerStrip);
    }
}

TEST_F(TiffWriter, PredictorAndPlaneOrder) {
    if (!HaveModule("squeeze2")) GTEST_SKIP() << "squeeze2 is not built";
    TempDir dir;
    // LZW on 8-bit RGB with nothing set by the caller: the writer is expected to choose Predictor
    // 2 by itself.
    WriteTiff(dir.file("p2.tif"), {31, 20, 8, 3, 5, false});
    WriteTiff(dir.file("p1.tif"), {31, 20, 8, 3, 5, false}, 0, [](PixIO2Image* image) {
        const uint16_t none = 1;
        // An explicit Predictor of 1 must win over the writer's choice.
        EXPECT_EQ(PixIO2SetTIFFTag(image, 317, 3, 1, &none), 0);
    });
    // A caller's Predictor 2 on 1-bit data, which are never differenced:
    // the file must not claim it.
    const std::vector<Bytes> bilevel =
        WriteTiff(dir.file("p2_1bit.tif"), {45, 30, 1, 1, 5, false}, 0, [](PixIO2Image* image) {
            const uint16_t horizontal = 2;
            EXPECT_EQ(PixIO2SetTIFFTag(image, 317, 3, 1, &horizontal), 0);
        });
    std::string info;
    EXPECT_EQ(RunProgram({"tiffinfo", "-D", dir.file("p2_1bit.tif")}, &info), 0);
    EXPECT_EQ(info.find("rror"), std::string::npos) << info;
    // If the file claimed differencing that was not applied, libtiff would undo it and these lines
    // would come out changed.
    EXPECT_EQ(DecodeWithLibtiff(dir.file("p2_1bit.tif")), bilevel);
    const std::vector<Bytes> planar = WriteTiff(dir.file("cmyk.tif"), {31, 300, 8, 4, 5, true});
    for (const char* name : {"p2.tif", "p1.tif"}) {
        Image image;
        ASSERT_EQ(PixIO2OpenA(image, dir.file(name).c_str(), kRead, 0), 0);
        // The digit in the file name is the predictor expected in it.
        EXPECT_EQ(PixIO2GetTIFFStruct(image)->predictor, name[1] == '2' ? 2 : 1);
        EXPECT_FALSE(DecodeWithLibtiff(dir.file(name)).empty());
    }
    Image image;
    ASSERT_EQ(PixIO2OpenA(image, dir.file("cmyk.tif").c_str(), kRead, 0), 0);
    const PixIO2TiffDescriptor* d = PixIO2GetTIFFStruct(image);
    // 31 * 300 = 9300 bytes a plane stay far below a megabyte, so each of the four planes is one
    // strip.
    ASSERT_EQ(d->stripCount, 4u);
    // Rising offsets show that the planes were stored in the order in which they were written.
    for (uint32_t i = 1; i < d->stripCount; ++i)
        EXPECT_GT(d->stripOffsets[i], d->stripOffsets[i - 1]);
    EXPECT_EQ(DecodeWithLibtiff(dir.file("cmyk.tif")), planar);
}

TEST_F(TiffWriter, WriteLineAndWriteInPiecesMakeTheSameFile) {
    TempDir dir;
    const WriteCase c{45, 30, 1, 1, 1, false};
    WriteTiff(dir.file("lines.tif"), c, 0);
    // 45 pixels make 6 bytes a line, written here in three calls of 2 bytes.
    WriteTiff(dir.file("pieces.tif"), c, 2);
    EXPECT_EQ(ReadFile(dir.file("lines.tif")), ReadFile(dir.file("pieces.tif")));
}

TEST_F(TiffWriter, IncompleteImagesGetNoDirectory) {
    TempDir dir;
    const std::string file = dir.file("i.tif");
    Image image;
    ASSERT_EQ(PixIO2OpenA(image, file.c_str(), kWrite, PIXIO2_TYPE_TIFF), 0);
    ASSERT_EQ(PixIO2SetWidthPixels(image, 8192), 0);
    ASSERT_EQ(PixIO2SetHeightPixels(image, 1000), 0);
    // 8192 pixels in 1024 bytes means 1 bit a pixel, the depth in force when none is set.
    const Bytes line(1024, 0x0F);
    // One line short of the height, so the image is as nearly complete as it can be.
    for (int y = 0; y < 999; ++y)
        ASSERT_EQ(PixIO2WriteLine(image, line.data()), 0);
    EXPECT_EQ(PixIO2Close(image), PIXIO2_E_INSUFFICIENT_DATA);
    // The directory offset in the header is still zero, so a reader finds no image instead of a
    // partial one.
    EXPECT_EQ(Get32(ReadFile(file), 4), 0u);

    // The same object is opened again after the failure, this time without writing a line: that
    // too is reported as incomplete.
    ASSERT_EQ(PixIO2OpenA(image, file.c_str(), kWrite, PIXIO2_TYPE_TIFF), 0);
    EXPECT_EQ(PixIO2Close(image), PIXIO2_E_INSUFFICIENT_DATA);
}

// The close of the file is the writer's last step that can fail: a close the
// system reports as failed fails an otherwise complete image with 2055,
// since the last strips or the directory may not be stored; an image that
// already failed keeps its own error. The image is closed either way and
// opens again.
TEST(TiffWriterClose, AFailedCloseOfTheFileIsReported) {
    struct Case {
        const char* what;
        uint32_t lines;
        bool failClose;
        int32_t result;
    };
    for (const Case& c : {
             Case{"complete, close fails", 20, true, PIXIO2_E_WRITE_FAILED},
             Case{"incomplete, close fails", 19, true, PIXIO2_E_INSUFFICIENT_DATA},
             Case{"nothing written, close fails", 0, true, PIXIO2_E_INSUFFICIENT_DATA},
             Case{"complete, close succeeds", 20, false, PIXIO2_OK},
         }) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string file = dir.file("c.tif");
        Image image;
        ASSERT_EQ(PixIO2OpenA(image, file.c_str(), kWrite, PIXIO2_TYPE_TIFF), 0);
        ASSERT_EQ(PixIO2SetWidthPixels(image, 31), 0);
        ASSERT_EQ(PixIO2SetHeightPixels(image, 20), 0);
        ASSERT_EQ(PixIO2SetBitsPerSample(image, 8), 0);
        const uint32_t bytes = PixIO2GetBytesPerLine(image);
        // 19 of the 20 lines leave an image that is incomplete on its own account, which is how
        // the case tells whose error is reported.
        for (uint32_t y = 0; y < c.lines; ++y)
            ASSERT_EQ(PixIO2WriteLine(image, PatternLine(y, 0, bytes).data()), 0);
        // Armed right before the close under test, so that no earlier file close can use the
        // failure up.
        if (c.failClose) plat::fail_next_file_close(plat::kErrGenFailure);
        EXPECT_EQ(PixIO2Close(image), c.result);
        // Disarmed even after a case that should have used it, so a leftover failure cannot reach
        // the reopened file or the next case.
        plat::fail_next_file_close(0);
        EXPECT_EQ(PixIO2IsOpen(image), 0);
        ASSERT_EQ(PixIO2OpenA(image, file.c_str(), kWrite, PIXIO2_TYPE_TIFF), 0);
        EXPECT_EQ(PixIO2Close(image), PIXIO2_E_INSUFFICIENT_DATA);
    }
}

// An allocator with a budget of bytes outstanding: a block that would go
// over it is refused, as a machine out of memory would.
struct Budget {
    static inline uint64_t limit = 0;
    static inline uint64_t used = 0;
    static void* Alloc(uint32_t size) {
        // The sum is formed in 64 bits, so a large request cannot wrap around and slip under the
        // limit.
        if (used + size > limit) return nullptr;
        void* block = std::malloc(size);
        // Charged once malloc has succeeded, so a block that was not handed out never counts as
        // outstanding.
        if (block) used += size;
        return block;
    }
    static void Free(void* block, uint32_t size) {
        if (!block) return;
        std::free(block);
        // The caller states the size again at release; the total returns to zero only if it is the
        // size that was asked for.
        used -= size;
    }
};

// The lines of a strip being gathered are the only copy of the caller's
// bytes: when no block can be had for the next line, the write fails with
// 2001 and the image gets no directory, instead of the strip going out with
// zeros where its first lines were. Under a budget that holds the strip the
// file reads back, through libtiff, as written. The spill mode changes
// nothing for a write image.
TEST(TiffWriterMemory, LinesOfAStripInTheMakingAreNeverEvicted) {
    // 1024 bytes a line, 1024 rows a strip: one strip needs a little more
    // than one 1 MB chunk of line blocks.
    constexpr uint32_t kWidth = 8192, kHeight = 2048, kBytes = 1024;
    constexpr uint64_t kMB = 1048576;
    struct Case {
        const char* what;
        uint32_t mode;
        uint64_t budget;
        bool fits;
    };
    // 2048 rows at 1024 a strip make two strips of a megabyte each. 8 MB leaves room to gather
    // them; kMB * 7 / 2 is 3670016 bytes, where the write is expected to run out.
    for (const Case& c : {
             Case{"room for one strip", kWrite, 8 * kMB, true},
             Case{"one chunk of lines", kWrite, kMB * 7 / 2, false},
             Case{"one chunk, spill mode", kWrite | PIXIO2_MODE_SPILL_FILE, kMB * 7 / 2, false},
         }) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string file = dir.file("budget.tif");
        Budget::limit = c.budget;
        Budget::used = 0;
        // Made by hand because Image does not pass an allocator; Destroy must therefore be called
        // on the way out.
        PixIO2Image* image = PixIO2Create(Budget::Alloc, Budget::Free);
        ASSERT_NE(image, nullptr);
        ASSERT_EQ(PixIO2OpenA(image, file.c_str(), c.mode, PIXIO2_TYPE_TIFF), 0);
        ASSERT_EQ(PixIO2SetCacheFolderA(image, dir.path().c_str()), 0);
        ASSERT_EQ(PixIO2SetWidthPixels(image, kWidth), 0);
        ASSERT_EQ(PixIO2SetHeightPixels(image, kHeight), 0);
        ASSERT_EQ(PixIO2SetResolutionDPI(image, 300, 300), 0);
        std::vector<Bytes> written;
        int32_t failure = 0;
        // Stops at the first line that fails, which keeps its error for the checks below.
        for (uint32_t y = 0; y < kHeight && failure == 0; ++y) {
            written.push_back(PatternLine(y, 0, kBytes));
            failure = PixIO2WriteLine(image, written.back().data());
        }
        // Close, then Destroy, then the checks: the budget is back at zero only after the object
        // itself is released, and the file is complete only after the close.
        const int32_t closed = PixIO2Close(image);
        PixIO2Destroy(image);
        EXPECT_EQ(Budget::used, 0u) << "every block given back";
        if (c.fits) {
            EXPECT_EQ(failure, 0);
            EXPECT_EQ(closed, 0);
            EXPECT_EQ(DecodeWithLibtiff(file), written);
            continue;
        }
        EXPECT_EQ(failure, PIXIO2_E_NO_MEMORY);
        EXPECT_EQ(closed, PIXIO2_E_INSUFFICIENT_DATA);
        const Bytes bytes = ReadFile(file);
        // The header is there but its directory offset is zero, so libtiff finds nothing to
        // decode.
        ASSERT_GE(bytes.size(), 8u);
        EXPECT_EQ(Get32(bytes, 4), 0u) << "no directory";
        EXPECT_TRUE(DecodeWithLibtiff(file).empty());
    }
}

// Group 4 takes any layout whose rows the codec can code: 8-bit grey and
// RGB rows are coded as rows of bits and read back as they were written.
TEST_F(TiffWriter, Group4OfSeveralBitsAPixelReadsBack) {
    if (!HaveModule("squeeze2")) GTEST_SKIP() << "squeeze2 is not built";
    // A row of 31 grey bytes is coded as 248 black or white dots, a row of 17 RGB pixels as 17 * 3
    // * 8 = 408.
    for (const WriteCase& c :
         {WriteCase{31, 20, 8, 1, 4, false}, WriteCase{17, 9, 8, 3, 4, false}}) {
        SCOPED_TRACE(std::to_string(c.samples) + " samples");
        TempDir dir;
        const std::string file = dir.file("g4.tif");
        const std::vector<Bytes> written = WriteTiff(file, c);
        Image image;
        ASSERT_EQ(PixIO2OpenA(image, file.c_str(), kRead, 0), 0);
        EXPECT_EQ(PixIO2GetCompression(image), 4u);
        // The depth must still read as 8: Group 4 coding by bits does not relabel the image as
        // bilevel.
        EXPECT_EQ(PixIO2GetBitsPerSample(image), 8u);
        int32_t error = -1;
        EXPECT_EQ(ReadAllLines(image, &error), written);
        EXPECT_EQ(error, 0);
    }
}

TEST_F(TiffWriter, CompressionsThatDoNotFitAreRefusedBeforeAnythingIsWritten) {
    // The codec's "Error: Unknown compression".
    constexpr int32_t SQUEEZE2_E_UNKNOWN_ENCODE = 9009;
    struct Case {
        uint32_t bits, samples, compression;
        int32_t error;
    };
    // Three cases name a compression that the codec turns down with its own error. The last is
    // uncompressed, but two samples a pixel is a layout that the TIFF writer itself refuses.
    for (const Case& c :
         {Case{8, 1, 2, SQUEEZE2_E_UNKNOWN_ENCODE}, Case{8, 3, 3, SQUEEZE2_E_UNKNOWN_ENCODE},
          Case{1, 1, 7, SQUEEZE2_E_UNKNOWN_ENCODE}, Case{8, 2, 1, PIXIO2_E_FILE_FORMAT}}) {
        TempDir dir;
        const std::string file = dir.file("r.tif");
        Image image;
        ASSERT_EQ(PixIO2OpenA(image, file.c_str(), kWrite, PIXIO2_TYPE_TIFF), 0);
        ASSERT_EQ(PixIO2SetWidthPixels(image, 16), 0);
        ASSERT_EQ(PixIO2SetHeightPixels(image, 4), 0);
        ASSERT_EQ(PixIO2SetBitsPerSample(image, c.bits), 0);
        ASSERT_EQ(PixIO2SetSamplesPerPixel(image, c.samples), 0);
        // The setter takes the value without complaint; the combination is judged when the first
        // line arrives.
        ASSERT_EQ(PixIO2SetCompression(image, c.compression), 0);
        const Bytes line(PixIO2GetBytesPerLine(image), 0);
        EXPECT_EQ(PixIO2WriteLine(image, line.data()), c.error);
        // The check comes before the header goes out, so not even its 8 bytes are in the file.
        EXPECT_TRUE(ReadFile(file).empty()) << "nothing written";
    }
}

} // namespace
