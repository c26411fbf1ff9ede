// The file image layer through genlow and the one-image generation.
#include <utility>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>
#include <sys/resource.h>
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

#include "KxErrors.h"
#include "lowres/HFSLine.h"
#include "lowres/InkDuct.h"
#include "lowres/LowResGen.h"
#include "lowres/LrgLog.h"
#include "platetest/temp.h"
#include "platform/error.h"
#include "tiff_fixture.h"

namespace {

using namespace LowResNS;
using lowrestest::ReadTiffInfo;
using lowrestest::TiffSpec;
using lowrestest::WriteTiff;

bool Exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// A 64 x 64 grey image at 72 dpi whose second column holds the line number.
bool WriteGradient64(const std::string& path) {
    TiffSpec spec;
    spec.width = 64;
    spec.height = 64;
    return WriteTiff(path, spec,
                     [](int, uint32_t y, uint8_t* line) { line[1] = static_cast<uint8_t>(y); });
}

// One input file and one output file as the low-res run hands them to the
// image layer, each with its layer state.
struct OneToOne {
    std::string inName, outName;
    LRSimage input{}, output{};
    OneToOne(std::string in, std::string out) : inName(std::move(in)), outName(std::move(out)) {
        input.fileCount = output.fileCount = 1;
        input.fileNames[0] = inName.data();
        output.fileNames[0] = outName.data();
        input.imagePrivate = HFSLINEinitPrivate(1, nullptr, nullptr);
        output.imagePrivate = HFSLINEinitPrivate(0, nullptr, nullptr);
    }
    OneToOne(const OneToOne&) = delete;
    OneToOne& operator=(const OneToOne&) = delete;
};

class FileLayer : public ::testing::Test {
protected:
    void SetUp() override {
        SetLogProgramFolder(dir_.path());
        SetLogConsole([](const char*) {});
        initLogFile("layer.log");
        SetLowResGen(low_res_gen);
        SetPcntPrinter([](int) {});
        conf_low_types = kLowTypeTIFF;
        conf_low_class = 0;
        conf_low_quality = 5;
        IDGResetOptions();
        generate_data = 0;
    }
    void TearDown() override {
        SetLowResGen(nullptr);
        SetLogConsole(nullptr);
        SetLogProgramFolder("");
    }
    std::string Log() { return platetest::ReadFile(dir_.path() + "/Logs/layer.log"); }
    platetest::TempDir dir_{"hfsline"};
};

TEST_F(FileLayer, OutputSizeFollowsTheResolutionInEitherUnit) {
    struct Case {
        uint32_t width, height;
        uint16_t bits;
        uint16_t unit;
        float res;
        float dpi;
        uint32_t outWidth, outHeight;
    };
    const Case cases[] = {
        {19200, 24000, 1, RESUNIT_INCH, 2400.0f, 72.0f, 576, 720},
        {19200, 24000, 1, RESUNIT_CENTIMETER, 2400.0f / 2.54f, 72.0f, 576, 720},
        {300, 200, 8, RESUNIT_INCH, 300.0f, 150.0f, 150, 100},
        {300, 200, 8, RESUNIT_CENTIMETER, 300.0f / 2.54f, 150.0f, 150, 100},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n);
        TiffSpec spec;
        spec.width = c.width;
        spec.height = c.height;
        spec.bits = c.bits;
        spec.unit = c.unit;
        spec.xres = spec.yres = c.res;
        const std::string in = dir_.file("in" + std::to_string(n) + ".tif");
        const std::string out = dir_.file("out" + std::to_string(n) + ".tif");
        ++n;
        ASSERT_TRUE(WriteTiff(
            in, spec, [&](int, uint32_t y, uint8_t* line) { line[0] = static_cast<uint8_t>(y); }));
        ASSERT_EQ(genlow(in.c_str(), out.c_str(), 1, c.dpi, 8, nullptr, nullptr), 0) << Log();
        const auto info = ReadTiffInfo(out);
        ASSERT_TRUE(info.ok);
        EXPECT_EQ(info.width, c.outWidth);
        EXPECT_EQ(info.height, c.outHeight);
        EXPECT_EQ(info.bits, 8);
        EXPECT_EQ(info.samples, 1);
        EXPECT_EQ(info.photometric, PHOTOMETRIC_MINISWHITE);
        EXPECT_EQ(info.compression, COMPRESSION_NONE);
        EXPECT_EQ(info.unit, RESUNIT_INCH);
        EXPECT_FLOAT_EQ(info.xres, c.dpi);
        EXPECT_FALSE(Exists(dir_.file("out" + std::to_string(n - 1) + ".tmptif")));
    }
}

// Writes page.tif.Y/.M/.C/.K of 16 x 16 with one ink level each; a
// min-is-black file holds 255 - the ink.
void WriteSeparations(const std::string& base, const int inks[4],
                      uint16_t photometric = PHOTOMETRIC_MINISWHITE) {
    const char* suffixes[] = {".Y", ".M", ".C", ".K"};
    for (int i = 0; i < 4; ++i) {
        TiffSpec spec;
        spec.width = 16;
        spec.height = 16;
        spec.photometric = photometric;
        const int value = photometric == PHOTOMETRIC_MINISBLACK ? 255 - inks[i] : inks[i];
        ASSERT_TRUE(WriteTiff(base + suffixes[i], spec, [&](int, uint32_t, uint8_t* line) {
            std::fill(line, line + 16, static_cast<uint8_t>(value));
        }));
    }
}

// Writes base.Y/.M/.C/.K of 16 x 16. A file of one plane holds one sample
// per pixel of the given bits and photometric value; one of four planes is
// an 8-bit separate-plane CMYK file. Sample value of file f, plane q:
// 16 * f + q + 1 (8 bits), or 0 (1 bit).
void WriteSeparationSet(const std::string& base, uint16_t bits, const int planes[4],
                        uint16_t photometric = PHOTOMETRIC_MINISWHITE) {
    const char* suffixes[] = {".Y", ".M", ".C", ".K"};
    for (int f = 0; f < 4; ++f) {
        TiffSpec spec;
        spec.width = 16;
        spec.height = 16;
        spec.bits = planes[f] > 1 ? uint16_t{8} : bits;
        if (planes[f] > 1) {
            spec.samples = static_cast<uint16_t>(planes[f]);
            spec.planar = PLANARCONFIG_SEPARATE;
            spec.photometric = PHOTOMETRIC_SEPARATED;
        } else {
            spec.photometric = photometric;
        }
        ASSERT_TRUE(WriteTiff(base + suffixes[f], spec, [&](int q, uint32_t, uint8_t* line) {
            if (spec.bits == 8) std::fill(line, line + 16, static_cast<uint8_t>(16 * f + q + 1));
        }));
    }
}

// Each separation file is positioned on its own plane: file i on plane i.
// Files of one plane have no plane 1 to 3, so the image is refused with the
// positioning's error and nothing is written.
TEST_F(FileLayer, OnePlaneSeparationFilesAreRefusedAtTheirPlane) {
    for (const uint16_t bits : {uint16_t{8}, uint16_t{1}}) {
        SCOPED_TRACE("bits " + std::to_string(bits));
        const std::string tag = std::to_string(bits);
        const std::string base = dir_.file("flat" + tag + ".tif");
        const int planes[4] = {1, 1, 1, 1};
        WriteSeparationSet(base, bits, planes);
        std::string name = base;
        LRSimage image{};
        image.fileCount = 1;
        image.fileNames[0] = name.data();
        image.imagePrivate = HFSLINEinitPrivate(1, nullptr, nullptr);
        EXPECT_EQ(HFSLINEreadDataHeader(&image), -1);
        EXPECT_EQ(image.imagePrivate, nullptr);
        EXPECT_EQ(image.fileNames[0], name.data());
        EXPECT_EQ(image.fileNames[1], nullptr);
        EXPECT_NE(Log().find("HFSOpenFile: ERROR - Seek Failed"), std::string::npos) << Log();
        EXPECT_NE(Log().find("ERROR: HFSOpen failed "), std::string::npos) << Log();

        const std::string out = dir_.file("flatout" + tag);
        EXPECT_NE(genlow(base.c_str(), out.c_str(), 1, 36.0f, 8, nullptr, nullptr), 0);
        EXPECT_FALSE(Exists(out));
        EXPECT_FALSE(Exists(out + ".tif"));
        EXPECT_FALSE(Exists(out + ".tmptif"));
    }
}

TEST_F(FileLayer, EachSeparationFileIsReadFromItsOwnPlane) {
    const std::string base = dir_.file("named.tif");
    const int planes[4] = {4, 4, 4, 4};
    WriteSeparationSet(base, 8, planes);
    std::string name = base;
    LRSimage image{};
    image.fileCount = 1;
    image.fileNames[0] = name.data();
    image.imagePrivate = HFSLINEinitPrivate(1, nullptr, nullptr);
    ASSERT_EQ(HFSLINEreadDataHeader(&image), 0) << Log();
    const char* suffixes[] = {".Y", ".M", ".C", ".K"};
    for (int i = 0; i < 4; ++i)
        ASSERT_NE(image.fileNames[i], nullptr);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(std::string(image.fileNames[i]), base + suffixes[i]);
    EXPECT_EQ(image.interleave, kInterleavePlanes);

    // Buffer p is read from file p's plane p.
    std::vector<uint8_t> rows[4];
    uint8_t* buffers[4];
    for (int p = 0; p < 4; ++p) {
        rows[p].assign(16, 0);
        buffers[p] = rows[p].data();
    }
    LRSbufferList list{16, 4, 1, buffers};
    int32_t read = 0;
    ASSERT_EQ(HFSLINEreadBandData(&list, image.imagePrivate, 0, 1, &read), 1) << Log();
    EXPECT_EQ(read, 1);
    for (int p = 0; p < 4; ++p)
        EXPECT_EQ(rows[p][0], 16 * p + p + 1) << "plane " << p;

    static std::string trace;
    trace.clear();
    const LRSdebugSink old = SetDebugSink([](int, const char* text) {
        trace += text;
        trace += '\n';
    });
    HFSLINEprintImg(&image);
    for (int i = 0; i < 4; ++i)
        EXPECT_NE(trace.find("ImgRefs[" + std::to_string(i) + "]: "), std::string::npos) << trace;
    EXPECT_EQ(trace.find("ImgRefs[0]: 0"), std::string::npos) << trace;

    HFSLINEclearPrivate(image.imagePrivate, 1);
    // The caller's names are back.
    EXPECT_EQ(image.fileNames[0], name.data());
    EXPECT_EQ(image.fileNames[1], nullptr);

    // An output record shows its formats.
    conf_low_types = kLowTypeTIFF | kLowTypeJPEG;
    OneToOne io(base, dir_.file("named_out"));
    LRSimage& input = io.input;
    LRSimage& output = io.output;
    ASSERT_EQ(HFSLINEreadDataHeader(&input), 0);
    ASSERT_EQ(HFSLINEstartWrite(&input, &output), 1);
    trace.clear();
    HFSLINEprintImg(&output, 0);
    EXPECT_NE(trace.find("TIFF_IMG_TYPE"), std::string::npos) << trace;
    EXPECT_NE(trace.find("JPEG_IMG_TYPE"), std::string::npos) << trace;
    EXPECT_NE(trace.find("ImgRefs[1]: "), std::string::npos) << trace;
    SetDebugSink(old);
    HFSLINEclearPrivate(output.imagePrivate, 0);
    HFSLINEclearPrivate(input.imagePrivate, 1);
}

// A first separation file of one grey sample per pixel takes the first rule
// that applies to it, as a single grey file would: line art "L" for 1 bit,
// "K" for 8, no interleave; a min-is-black one inverts the first map only;
// its grey copy is written min-is-white like any grey copy.
TEST_F(FileLayer, AOneSampleFirstSeparationFileIsDescribedAsOneGreyPlane) {
    struct Case {
        uint16_t bits;
        uint16_t photometric;
        const char* spec;
    };
    const Case cases[] = {
        {1, PHOTOMETRIC_MINISWHITE, "L"},
        {8, PHOTOMETRIC_MINISWHITE, "K"},
        {8, PHOTOMETRIC_MINISBLACK, "K"},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string tag = std::to_string(n++);
        SCOPED_TRACE(tag);
        const std::string base = dir_.file("grey" + tag + ".tif");
        const int planes[4] = {1, 4, 4, 4};
        WriteSeparationSet(base, c.bits, planes, c.photometric);
        std::string name = base;
        uint8_t tables[4][256];
        uint8_t* maps[4];
        for (int m = 0; m < 4; ++m) {
            std::fill(tables[m], tables[m] + 256, uint8_t{7});
            maps[m] = tables[m];
        }
        LRSimage image{};
        image.fileCount = 1;
        image.fileNames[0] = name.data();
        image.maps = maps;
        image.imagePrivate = HFSLINEinitPrivate(1, nullptr, nullptr);
        ASSERT_EQ(HFSLINEreadDataHeader(&image), 0) << Log();
        EXPECT_EQ(image.interleave, kInterleaveNone);
        EXPECT_STREQ(image.sepSpec, c.spec);
        if (c.photometric == PHOTOMETRIC_MINISBLACK) {
            ASSERT_EQ(image.maps, maps);
            EXPECT_EQ(tables[0][0], 255);
            EXPECT_EQ(tables[0][255], 0);
            for (int m = 1; m < 4; ++m)
                EXPECT_EQ(tables[m][0], 7) << "map " << m;
        } else {
            EXPECT_EQ(image.maps, nullptr);
        }
        HFSLINEclearPrivate(image.imagePrivate, 1);

        const std::string out = dir_.file("greyout" + tag);
        ASSERT_EQ(genlow(base.c_str(), out.c_str(), 1, 36.0f, 8, nullptr, nullptr), 0) << Log();
        const auto info = ReadTiffInfo(out + ".tif");
        ASSERT_TRUE(info.ok);
        EXPECT_EQ(info.samples, 1);
        EXPECT_EQ(info.photometric, PHOTOMETRIC_MINISWHITE);
    }
}

// 1-bit separation files: the ink-duct data is kept under the name of the
// first file read (page.tif.Y), not under the name that was asked for.
TEST_F(FileLayer, OneBitSeparationFilesKeepTheirInkDuctDataUnderTheFirstFile) {
    const std::string data = dir_.file("data");
    ::mkdir(data.c_str(), 0777);
    setenv("PLOTDATADIR", data.c_str(), 1);
    const std::string base = dir_.file("sep.tif");
    const int planes[4] = {1, 4, 4, 4};
    WriteSeparationSet(base, 1, planes);
    generate_data = 1;
    std::string name = base;
    LRSimage image{};
    image.fileCount = 1;
    image.fileNames[0] = name.data();
    image.imagePrivate = HFSLINEinitPrivate(1, nullptr, nullptr);
    ASSERT_EQ(HFSLINEreadDataHeader(&image), 0) << Log();
    HFSLINEclearPrivate(image.imagePrivate, 1);
    generate_data = 0;
    unsetenv("PLOTDATADIR");
    const std::string input = data + "/plotdata/InkDucts/Input/";
    EXPECT_TRUE(Exists(input + "sep.tif.Y.idg"));
    EXPECT_FALSE(Exists(input + "sep.tif.idg"));
}

// Every line read goes to the ink-duct sums with the band's bytes per line:
// a band of whole lines is counted, a band narrower than the image's lines
// is refused by the sums (and so fails the read) while they are open.
TEST_F(FileLayer, LinesReadGoToTheInkDuctSumsWithTheBandsBytesPerLine) {
    const std::string data = dir_.file("idgdata");
    ::mkdir(data.c_str(), 0777);
    setenv("PLOTDATADIR", data.c_str(), 1);
    TiffSpec spec;
    spec.width = 24;
    spec.height = 4;
    spec.bits = 1;
    const std::string in = dir_.file("band1.tif");
    ASSERT_TRUE(WriteTiff(in, spec, [](int, uint32_t y, uint8_t* line) {
        line[0] = y == 1 ? 0xFF : 0x00;
        line[1] = 0x00;
        line[2] = 0x01;
    }));
    struct Case {
        int16_t generate;
        int32_t bytes;
        int result;
    };
    const Case cases[] = {{1, 3, 1}, {1, 2, -1}, {0, 2, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.generate << " " << c.bytes);
        generate_data = c.generate;
        std::string name = in;
        LRSimage image{};
        image.fileCount = 1;
        image.fileNames[0] = name.data();
        image.imagePrivate = HFSLINEinitPrivate(1, nullptr, nullptr);
        ASSERT_EQ(HFSLINEreadDataHeader(&image), 0) << Log();
        std::vector<uint8_t> band(12);
        uint8_t* buffers[1] = {band.data()};
        LRSbufferList list{c.bytes, 1, 4, buffers};
        int32_t rows = 0;
        EXPECT_EQ(HFSLINEreadBandData(&list, image.imagePrivate, 0, 4, &rows), c.result);
        if (c.result == 1) {
            EXPECT_EQ(rows, 4);
        }
        HFSLINEclearPrivate(image.imagePrivate, 1);
        if (c.generate == 1 && c.result == 1) {
            const std::string idg =
                platetest::ReadFile(data + "/plotdata/InkDucts/Input/band1.tif.idg");
            ASSERT_EQ(idg.size(), 9u + 4 * 4 + 4 + 24 * 4);
            EXPECT_EQ(static_cast<uint8_t>(idg[9 + 4]), 9u); // line 1: 8 + 1 set
        }
    }
    generate_data = 0;
    unsetenv("PLOTDATADIR");
}

TEST_F(FileLayer, BadInputsFailWithTheirCodes) {
    struct Case {
        const char* name;
        TiffSpec spec;
        int32_t code;
        const char* text;
    };
    TiffSpec fivePlanes;
    fivePlanes.samples = 5;
    fivePlanes.planar = PLANARCONFIG_SEPARATE;
    fivePlanes.photometric = PHOTOMETRIC_SEPARATED;
    TiffSpec noUnit;
    noUnit.unit = RESUNIT_NONE;
    const Case cases[] = {
        {"five.tif", fivePlanes, kHFSTooManyPlanes, "File contains too many planes"},
        {"nounit.tif", noUnit, kHFSBadResolutionUnit, "Unsupported res units"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = dir_.file(c.name);
        ASSERT_TRUE(WriteTiff(in, c.spec, [](int, uint32_t, uint8_t*) {}));
        char* names[1] = {const_cast<char*>(in.c_str())};
        LRSimage image{};
        image.fileCount = 1;
        image.fileNames[0] = names[0];
        HFSreadState state{};
        EXPECT_EQ(HFSOpenFile(&image, &state), c.code);
        for (auto* handle : state.handles)
            EXPECT_EQ(handle, nullptr);
        EXPECT_NE(Log().find(c.text), std::string::npos);
        // The run's log names the reason in words.
        const std::string words = std::string("ERROR: HFSOpen failed ") +
                                  KxErrToStr(static_cast<KxErrors::KxErrorT>(c.code));
        const std::string out = dir_.file("bad.tif");
        EXPECT_EQ(genlow(in.c_str(), out.c_str(), 1, 36.0f, 8, nullptr, nullptr), -1);
        EXPECT_FALSE(Exists(out));
        EXPECT_FALSE(Exists(dir_.file("bad.tmptif")));
        EXPECT_NE(Log().find(words), std::string::npos) << Log();
    }
}

TEST_F(FileLayer, AnOutputSizeThatCannotBeMadeIsRefusedAndLeavesNoFile) {
    struct Case {
        uint32_t width, height;
        int32_t code;
        const char* text;
        float res = 300.0f;
    };
    // At 300 dpi reduced to 72: one input column or row gives none. No
    // columns is refused as the output is opened; no rows is the scaling
    // error of the run.
    const Case cases[] = {
        {1, 300, 0, "HFSLINEstartWrite: ERROR - output size 0 x 72"},
        {300, 1, kLRSScaling, "LRSstart() - Scaling Factor Error 0/1"},
        // An output larger than the input: the same error, and no copy left.
        {8, 8, kLRSScaling, "LRSstart() - Scaling Factor Error 32/8", 18.0f},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        TiffSpec spec;
        spec.width = c.width;
        spec.height = c.height;
        spec.xres = spec.yres = c.res;
        const std::string in = dir_.file("thin" + std::to_string(n) + ".tif");
        const std::string out = dir_.file("thinout" + std::to_string(n) + ".tif");
        ++n;
        ASSERT_TRUE(WriteTiff(in, spec, [](int, uint32_t, uint8_t*) {}));
        EXPECT_EQ(genlow(in.c_str(), out.c_str(), 1, 72.0f, 8, nullptr, nullptr), -1);
        EXPECT_FALSE(Exists(out));
        EXPECT_FALSE(Exists(dir_.file("thinout" + std::to_string(n - 1) + ".tmptif")));
        if (c.code == 0) {
            EXPECT_NE(Log().find(c.text), std::string::npos) << Log();
        } else {
            LRSerrorRec error{};
            LRSerror(&error);
            EXPECT_EQ(error.code, c.code);
            ASSERT_NE(error.text, nullptr);
            EXPECT_STREQ(error.text, c.text);
        }
    }
}

TEST_F(FileLayer, ARefusedJpegQualityLeavesOnlyTheTiff) {
    const std::string in = dir_.file("q.tif");
    ASSERT_TRUE(WriteGradient64(in));
    conf_low_types = kLowTypeTIFF | kLowTypeJPEG;
    conf_low_quality = 99;
    const std::string out = dir_.file("qout.tif");
    EXPECT_EQ(genlow(in.c_str(), out.c_str(), 1, 36.0f, 8, nullptr, nullptr), 0);
    EXPECT_TRUE(Exists(out));
    EXPECT_FALSE(Exists(dir_.file("qout.jpg")));
    EXPECT_FALSE(Exists(dir_.file("qout.tmpjpg")));
    EXPECT_EQ(conf_low_types, kLowTypeTIFF);
    EXPECT_NE(Log().find("Could not set JPEG quality"), std::string::npos);
}

TEST_F(FileLayer, AFailedWriteDropsOnlyThatOutput) {
    // 1024 x 1024 grey, reduced by 2: a 256 KB TIFF, a small JPEG of a flat
    // image. A file-size limit between the two stops the TIFF half-way.
    TiffSpec spec;
    spec.width = 1024;
    spec.height = 1024;
    spec.xres = spec.yres = 144;
    const std::string in = dir_.file("big.tif");
    ASSERT_TRUE(WriteTiff(
        in, spec, [](int, uint32_t, uint8_t* line) { std::fill(line, line + 1024, 0x80); }));
    conf_low_types = kLowTypeTIFF | kLowTypeJPEG;
    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    const auto oldSignal = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limited = old;
    limited.rlim_cur = 180 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    const std::string out = dir_.file("bigout.tif");
    const int result = genlow(in.c_str(), out.c_str(), 1, 72.0f, 8, nullptr, nullptr);
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldSignal);
    EXPECT_EQ(result, 0) << Log();
    EXPECT_FALSE(Exists(out));
    EXPECT_FALSE(Exists(dir_.file("bigout.tmptif")));
    EXPECT_TRUE(Exists(dir_.file("bigout.jpg")));
    EXPECT_EQ(conf_low_types, kLowTypeJPEG);
    // The code's text and the system's reason.
    const std::string log = Log();
    const std::size_t at = log.find("HFSLINEwriteBandData: WriteFile error: ");
    ASSERT_NE(at, std::string::npos) << log;
    const std::string line = log.substr(at, log.find('\n', at) - at);
    EXPECT_NE(line.find(" [ "), std::string::npos) << line;
    EXPECT_EQ(line.find(" [  ]"), std::string::npos) << line;
}

TEST_F(FileLayer, TheLastBlockIsPaddedToWholeSectors) {
    // 100 x 10 grey: 1000 bytes staged, 1024 written.
    TiffSpec spec;
    spec.width = 100;
    spec.height = 10;
    const std::string in = dir_.file("small.tif");
    ASSERT_TRUE(WriteTiff(
        in, spec, [](int, uint32_t y, uint8_t* line) { line[5] = static_cast<uint8_t>(y * 9); }));
    const std::string out = dir_.file("smallout.tif");
    ASSERT_EQ(genlow(in.c_str(), out.c_str(), 1, 72.0f, 8, nullptr, nullptr), 0) << Log();
    EXPECT_EQ(HFSLastWriteSize(), 1024u);
    const auto info = ReadTiffInfo(out);
    EXPECT_EQ(info.width, 100u);
    EXPECT_EQ(info.height, 10u);
}

TEST_F(FileLayer, AnUnknownMethodFailsAndRemovesTheOutputName) {
    TiffSpec spec;
    const std::string in = dir_.file("m.tif");
    ASSERT_TRUE(WriteTiff(in, spec, [](int, uint32_t, uint8_t*) {}));
    const std::string base = dir_.file("mout");
    platetest::WriteFile(base, "stale");
    EXPECT_EQ(low_res_gen(nullptr, nullptr, in.c_str(), base.c_str(), 2, 36.0f, 8), -1);
    EXPECT_FALSE(Exists(base));
    EXPECT_NE(Log().find("low_res_gen: unsupproted method"), std::string::npos);
    EXPECT_NE(Log().find("LRG error"), std::string::npos);
}

// A failed run removes the file of the output name in both programs; the
// daemon logs "LRG error", the per-job process reports to its engine instead.
TEST_F(FileLayer, AFailedRunIsLoggedAsLrgErrorByTheDaemonOnly) {
    struct Case {
        bool job;
        bool logged;
    };
    const Case cases[] = {{false, true}, {true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.job ? "previewjob" : "previewd");
        const std::string log = dir_.path() + "/Logs/layer.log";
        platetest::WriteFile(log, "");
        const std::string base = dir_.file("failout");
        platetest::WriteFile(base, "stale");
        UseJobProgress(c.job);
        EXPECT_EQ(low_res_gen(nullptr, nullptr, dir_.file("missing.tif").c_str(), base.c_str(), 1,
                              36.0f, 8),
                  -1);
        UseJobProgress(false);
        EXPECT_FALSE(Exists(base));
        EXPECT_EQ(Log().find("LRG error") != std::string::npos, c.logged) << Log();
    }
}

TEST_F(FileLayer, ABandLargerThanTheStagingBufferIsWrittenWhole) {
    // 400 x 1000 grey at 72 dpi kept at 72 dpi: one band of 400000 bytes.
    TiffSpec spec;
    spec.width = 400;
    spec.height = 1000;
    const std::string in = dir_.file("wide.tif");
    ASSERT_TRUE(WriteTiff(in, spec, [](int, uint32_t, uint8_t*) {}));
    conf_low_dpi = 72.0f;
    bits_per_sample = 8;
    OneToOne io(in, dir_.file("band"));
    LRSimage& input = io.input;
    LRSimage& output = io.output;
    ASSERT_EQ(HFSLINEreadDataHeader(&input), 0);
    ASSERT_EQ(HFSLINEstartWrite(&input, &output), 1);
    ASSERT_EQ(output.width, 400);
    ASSERT_EQ(output.height, 1000);
    std::vector<uint8_t> band(400000);
    for (std::size_t i = 0; i < band.size(); ++i)
        band[i] = static_cast<uint8_t>(i * 7 + i / 400);
    uint8_t* buffers[1] = {band.data()};
    LRSbufferList list{400, 1, 1000, buffers};
    EXPECT_EQ(HFSLINEwriteBandData(&list, input.imagePrivate, output.imagePrivate, 0, 1000), 1);
    EXPECT_EQ(HFSLINEwriteDataHeader(&input, &output), 1);
    HFSLINEclearPrivate(output.imagePrivate, 0);
    HFSLINEclearPrivate(input.imagePrivate, 1);
    TIFF* tif = TIFFOpen((io.outName + ".tmptif").c_str(), "r");
    ASSERT_NE(tif, nullptr);
    std::vector<uint8_t> line(400);
    for (uint32_t y = 0; y < 1000; ++y) {
        ASSERT_EQ(TIFFReadScanline(tif, line.data(), y, 0), 1);
        ASSERT_EQ(0, std::memcmp(line.data(), band.data() + y * 400, 400)) << "row " << y;
    }
    TIFFClose(tif);
}

// A write that the output takes only in part fails that output. The
// library refuses the bytes past the output's end without an error of its
// own, so the log line's bracket holds the system's text for no error: the
// reason is the system's, never one made up for it.
TEST_F(FileLayer, AShortWriteLogsTheSystemsOwnLastError) {
    TiffSpec spec;
    spec.width = 16;
    spec.height = 16;
    const std::string in = dir_.file("short.tif");
    ASSERT_TRUE(WriteTiff(in, spec, [](int, uint32_t, uint8_t*) {}));
    conf_low_dpi = 72.0f;
    bits_per_sample = 8;
    OneToOne io(in, dir_.file("shortout"));
    LRSimage& input = io.input;
    LRSimage& output = io.output;
    ASSERT_EQ(HFSLINEreadDataHeader(&input), 0);
    ASSERT_EQ(HFSLINEstartWrite(&input, &output), 1);
    // 131072 bytes for an output of 256: the staging buffer fills and is
    // written, and the output refuses what lies past its end.
    std::vector<uint8_t> band(kStagingBytes, 0x40);
    uint8_t* buffers[1] = {band.data()};
    LRSbufferList list{static_cast<int32_t>(kStagingBytes), 1, 1, buffers};
    plat::set_last_error(0);
    EXPECT_EQ(HFSLINEwriteBandData(&list, input.imagePrivate, output.imagePrivate, 0, 1), 1);
    HFSLINEclearPrivate(output.imagePrivate, 0);
    HFSLINEclearPrivate(input.imagePrivate, 1);
    EXPECT_FALSE(Exists(io.outName + ".tmptif"));
    EXPECT_EQ(conf_low_types, 0);
    std::string reason;
    ASSERT_TRUE(plat::error_message(0, reason));
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r'))
        reason.pop_back();
    const std::string log = Log();
    const std::size_t at = log.find("HFSLINEwriteBandData: WriteFile error: ");
    ASSERT_NE(at, std::string::npos) << log;
    const std::string line = log.substr(at, log.find('\n', at) - at);
    EXPECT_NE(line.find(" [ " + reason + " ]"), std::string::npos) << line;
}

TEST_F(FileLayer, AReadFailureHalfWayLeavesNoTemporaryFile) {
    TiffSpec spec;
    spec.width = 256;
    spec.height = 256;
    const std::string in = dir_.file("cut.tif");
    // Strip data follows the header: cut the file in the middle of it.
    ASSERT_TRUE(WriteTiff(
        in, spec, [](int, uint32_t y, uint8_t* line) { line[0] = static_cast<uint8_t>(y); }));
    std::string bytes = platetest::ReadFile(in);
    ASSERT_EQ(::truncate(in.c_str(), static_cast<off_t>(bytes.size() / 2)), 0);
    conf_low_types = kLowTypeTIFF | kLowTypeJPEG;
    const std::string out = dir_.file("cutout.tif");
    EXPECT_EQ(genlow(in.c_str(), out.c_str(), 1, 36.0f, 8, nullptr, nullptr), -1);
    for (const char* name : {"cutout.tif", "cutout.jpg", "cutout.tmptif", "cutout.tmpjpg"})
        EXPECT_FALSE(Exists(dir_.file(name))) << name;
}

// A base name of `total` characters in `folder`: "./" steps, then a name of
// 100 or 101 characters, so that a long name needs no deep folders.
std::string LongBase(const std::string& folder, std::size_t total) {
    std::string base = folder + "/";
    const std::size_t steps = (total - base.size() - 100) / 2;
    for (std::size_t i = 0; i < steps; ++i)
        base += "./";
    base.append(total - base.size(), 'n');
    return base;
}

std::vector<std::string> FilesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    return names;
}

// Output names up to the longest that genlow takes (1023 characters) give
// their copy whole; a longer one handed to the layer is refused as a failed
// open. Neither leaves a file under a cut name.
TEST_F(FileLayer, ALongOutputNameGivesItsCopyWholeOrNone) {
    const std::string in = dir_.file("long.tif");
    ASSERT_TRUE(WriteGradient64(in));
    struct Case {
        std::size_t total;
        const char* extension;
        bool whole;
    };
    const Case cases[] = {{330, ".tif", true}, {1023, "", true}, {1100, "", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.total);
        const std::string folder = dir_.file("long" + std::to_string(c.total));
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        const std::string base = LongBase(folder, c.total);
        ASSERT_EQ(base.size(), c.total);
        const std::string name = base.substr(base.rfind('/') + 1);
        platetest::WriteFile(dir_.path() + "/Logs/layer.log", "");
        conf_low_types = kLowTypeTIFF;
        if (c.whole) {
            ASSERT_EQ(
                genlow(in.c_str(), (base + c.extension).c_str(), 1, 36.0f, 8, nullptr, nullptr), 0)
                << Log();
            const auto info = ReadTiffInfo(base + ".tif");
            EXPECT_TRUE(info.ok);
            EXPECT_EQ(info.width, 32u);
            EXPECT_EQ(FilesIn(folder), std::vector<std::string>{name + ".tif"});
            continue;
        }
        // Past what genlow takes: the layer itself, as a caller with its own
        // longer name would drive it.
        conf_low_dpi = 36.0f;
        bits_per_sample = 8;
        OneToOne io(in, base);
        LRSimage& input = io.input;
        LRSimage& output = io.output;
        ASSERT_EQ(HFSLINEreadDataHeader(&input), 0);
        EXPECT_EQ(HFSLINEstartWrite(&input, &output), -1);
        HFSLINEclearPrivate(output.imagePrivate, 0);
        HFSLINEclearPrivate(input.imagePrivate, 1);
        EXPECT_NE(Log().find("HFSLINEstartWrite: ERROR - KxImageOpen() failed"), std::string::npos)
            << Log();
        EXPECT_NE(Log().find("HFSLINEstartWrite: No work to do"), std::string::npos);
        EXPECT_EQ(conf_low_types & kLowTypeTIFF, 0);
        EXPECT_TRUE(FilesIn(folder).empty());
    }
}

// Names too long for their buffers are refused, never cut: the cut name is
// here that of another file, which would otherwise be read as this image.
TEST_F(FileLayer, ALongInputNameIsRefusedNotCut) {
    TiffSpec spec;
    spec.width = 16;
    spec.height = 16;
    const auto writeGrey = [&](const std::string& path) {
        return WriteTiff(path, spec, [](int, uint32_t, uint8_t* line) {
            std::fill(line, line + 16, uint8_t{200});
        });
    };
    {
        // "<input>.Y" is one past the read state's 259 characters: cut, all
        // four names would be "<input>.".
        SCOPED_TRACE("separation files");
        const std::string folder = dir_.file("cutseps");
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        std::string input = LongBase(folder, 258);
        ASSERT_TRUE(writeGrey(input + "."));
        const int inks[4] = {1, 2, 3, 4};
        WriteSeparations(input, inks);
        LRSimage image{};
        image.fileCount = 1;
        image.fileNames[0] = input.data();
        HFSreadState state{};
        EXPECT_EQ(HFSOpenFile(&image, &state), kHFSNoSuchFile);
        for (auto* handle : state.handles)
            EXPECT_EQ(handle, nullptr);
        EXPECT_EQ(image.fileNames[0], input.data());
        EXPECT_EQ(image.fileNames[1], nullptr);
        EXPECT_NE(Log().find("HFSOpenFile: ERROR - Open Failed"), std::string::npos) << Log();
    }
    {
        // low_res_gen's input past 1023 characters, whose first 1023 name
        // a file.
        SCOPED_TRACE("input of low_res_gen");
        const std::string folder = dir_.file("cutinput");
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        const std::string cut = LongBase(folder, 1023);
        ASSERT_TRUE(writeGrey(cut));
        const std::string input = cut + std::string(77, 'n');
        const std::string out = dir_.file("cutout");
        EXPECT_EQ(low_res_gen(nullptr, nullptr, input.c_str(), out.c_str(), 1, 36.0f, 8), -1);
        EXPECT_FALSE(Exists(out + ".tmptif"));
        EXPECT_NE(Log().find("low_res_gen: input name too long (1100 characters)"),
                  std::string::npos)
            << Log();
    }
}

} // namespace
