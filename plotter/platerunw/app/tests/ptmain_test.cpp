#include <gtest/gtest.h>
#include <tiffio.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "KxErrors.h"
#include "KxMessageQueue.h"
#include "ptengine.h"
#include "ptrun.h"
#include "ptrun_engine.h"
#include "ptrun_home.h"
#include "ptscsi.h"

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// Rows of a 1-bit picture, 250 bytes each, different on every row.
std::vector<uint8_t> Rows(uint32_t width, uint32_t height) {
    const uint32_t stride = (width + 7) / 8;
    std::vector<uint8_t> data(std::size_t(stride) * height);
    uint32_t s = 12345;
    for (auto& b : data) {
        s = s * 1103515245u + 12345u;
        b = static_cast<uint8_t>(s >> 16);
    }
    return data;
}

// Rows of a TIFF as libtiff decodes them.
bool ReadRows(const std::string& path, uint32_t* width, uint32_t* height,
              std::vector<uint8_t>* rows) {
    TIFF* t = TIFFOpen(path.c_str(), "r");
    if (!t) return false;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, width);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, height);
    const tmsize_t stride = TIFFScanlineSize(t);
    rows->assign(static_cast<std::size_t>(stride) * *height, 0);
    bool ok = true;
    for (uint32_t y = 0; y < *height && ok; ++y)
        ok = TIFFReadScanline(t, rows->data() + std::size_t(y) * stride, y, 0) == 1;
    TIFFClose(t);
    return ok;
}

// The program with the engine request and layout libraries, in this
// process; the test is the parent (id 1).
class MainRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = ptruntest::MakeHome("main_home");
        old_cwd_ = fs::current_path();
        setenv("PLOTHOME", home_.c_str(), 1);
        setenv("PLOTDATADIR", home_.c_str(), 1);
        PtResetConfig();
        ASSERT_EQ(VdOpenComms(1), 0u);
        PtSetEnginePauses(1, 1);
        ptruntest::ShortenDriverWaits();
        prun::PlotWaits pw;
        pw.carriage_ms = 500;
        prun::SetPlotWaits(pw);
        prun::ResetStartBanner();
        prun::ptSettings() = prun::ProgramSettings{};
        prun::InstallEngineRequests();
        prun::InstallLayout();
        rows_ = Rows(2000, 1000);
        ASSERT_TRUE(ptruntest::WriteG4((home_ / "img.tif").string(), 2000, 1000, 1200, rows_));
    }
    void TearDown() override {
        VdCloseComms();
        prun::ptRunHooks() = prun::RunHooks{};
        prun::ptEngineHooks() = prun::EngineHooks{};
        prun::ptPlotHooks() = prun::PlotHooks{};
        ptScsiSetWaits(PtScsiWaits{});
        fs::current_path(old_cwd_);
        unsetenv("PLOTHOME");
        unsetenv("PLOTDATADIR");
        PtResetConfig();
    }
    int run(const std::vector<std::string>& args) {
        const int code = prun::RunPlaterun(args);
        fs::current_path(old_cwd_);
        return code;
    }
    Lines messages() { return ptruntest::ParentMessages(); }
    std::string img() const { return (home_ / "img.tif").string(); }

    fs::path home_, old_cwd_;
    std::vector<uint8_t> rows_;
    ptruntest::EngineProcess engine_;
};

TEST_F(MainRunTest, OneImageOnTheEngineWithoutAutoloader) {
    if (!engine_.start("main_scenario", {"autoloader=0", "max_transfer=1048576", "max_pages=257"}))
        GTEST_SKIP() << "no stand-in engine";
    const int code =
        run({"-sid", "0",   "7",   "6",           "-id",     "21",  "-pid", "1", "-EXPOSE",
             "0",    "0",   "100", "50",          "-WINDOW", "1",   "0",    "0", "0",
             "0",    "100", "50",  "-AUTOCENTRE", "vh",      "-FL", img()});
    EXPECT_EQ(code, 0);
    const Lines m = ptruntest::WithoutProgress(messages());
    const Lines expected = {"0;0;21;0;Process Started;", "0;131;22;0;;" + img(),
                            "0;133;22;0;;" + img(), "0;2;21;0;Process Finished;"};
    EXPECT_EQ(m, expected);
    EXPECT_EQ(engine_.capture_field(1, "yres"), "1200");
    EXPECT_EQ(engine_.capture_field(1, "xres"), "1200");
    EXPECT_EQ(engine_.capture_field(1, "expose"), "0,0,2456,4818");
    EXPECT_EQ(engine_.capture_field(1, "data"), "681,3362,1681,1362");
    EXPECT_EQ(engine_.capture_field(1, "scanrate"), "200");
    EXPECT_EQ(engine_.capture_field(1, "bits48"), "0");
    EXPECT_EQ(engine_.capture_field(1, "bits49"), std::to_string(0xF3));
    EXPECT_EQ(engine_.capture_field(1, "power"), "25600");
    std::vector<uint8_t> data = rows_;
    data.resize(489 * 512, 0);
    const std::string captured = engine_.read("capture.1");
    EXPECT_EQ(std::vector<uint8_t>(captured.begin(), captured.end()), data);
    Lines writes;
    for (const std::string& cdb : engine_.cdbs())
        if (cdb.rfind("2A", 0) == 0) writes.push_back(cdb);
    EXPECT_EQ(writes, Lines{"2A 00 00 00 00 01 00 01 E9 00"});
    const Lines cdbs = engine_.cdbs();
    ASSERT_FALSE(cdbs.empty());
    EXPECT_EQ(cdbs.back().substr(0, 2), "17");
}

// Two areas of one plate on an engine whose autoloader is on line and which
// waits for a plate: the first area takes a new plate and keeps it, the
// second exposes onto it and lets it go.
TEST_F(MainRunTest, TwoAreasOnOnePlateWithTheAutoloader) {
    if (!engine_.start("main_two_areas", {"states=4", "max_transfer=1048576", "max_pages=257"}))
        GTEST_SKIP() << "no stand-in engine";
    std::vector<int> waits;
    const auto wait = prun::ptPlotHooks().wait_for_plotter;
    prun::ptPlotHooks().wait_for_plotter = [&waits, wait](int mode) {
        waits.push_back(mode);
        return wait(mode);
    };
    const std::string second = (home_ / "img2.tif").string();
    ASSERT_TRUE(ptruntest::WriteG4(second, 2000, 1000, 1200, rows_));
    const int code =
        run({"-sid", "0",   "7",   "6",       "-id", "21",  "-pid", "1",   "-EXPOSE", "0",
             "0",    "100", "50",  "-WINDOW", "1",   "0",   "0",    "0",   "0",       "100",
             "50",   "-FL", img(), "-EXPOSE", "0",   "60",  "100",  "110", "-WINDOW", "2",
             "0",    "0",   "0",   "60",      "100", "110", "-FL",  second});
    EXPECT_EQ(code, 0);
    // Before each area (a new plate, then the plate on the platen) and after
    // each one.
    EXPECT_EQ(waits, (std::vector<int>{39, 1, 1, 1}));
    EXPECT_EQ(engine_.capture_field(1, "bits49"), std::to_string(0xFF));
    EXPECT_EQ(engine_.capture_field(2, "bits49"), std::to_string(0xB1));

    const Lines expected = {"0;0;21;0;Process Started;",
                            "0;131;22;0;;" + img(),
                            "0;20;21;0;Waiting for Plate; ",
                            "0;20;21;0; ;",
                            "0;20;21;0; ;",
                            "0;133;22;0;;" + img(),
                            "0;131;23;0;;" + second,
                            "0;20;21;0; ;",
                            "0;20;21;0; ;",
                            "0;133;23;0;;" + second,
                            "0;2;21;0;Process Finished;"};
    EXPECT_EQ(ptruntest::WithoutProgress(messages()), expected);

    // The MODE SELECTs in order, each as its page code and, for the loader
    // page, its command: the load comes before the first expose page.
    Lines selects;
    std::istringstream record(engine_.read("record.txt"));
    for (std::string line; std::getline(record, line);) {
        const auto at = line.find("data=");
        if (line.find("cdb=55") == std::string::npos || at == std::string::npos) continue;
        const std::string data = line.substr(at + 5);
        if (data.size() < 17 * 3 - 1) continue;
        std::string page = data.substr(16 * 3, 2);
        if (page == "37" && data.size() >= 20 * 3 - 1) page += " " + data.substr(18 * 3, 5);
        if (page != "03") selects.push_back(page);
    }
    const Lines expected_selects = {"37 00 01", "20", "20"};
    EXPECT_EQ(selects, expected_selects);
    std::vector<uint8_t> data = rows_;
    data.resize(489 * 512, 0);
    for (int n : {1, 2}) {
        const std::string captured = engine_.read("capture." + std::to_string(n));
        EXPECT_EQ(std::vector<uint8_t>(captured.begin(), captured.end()), data) << n;
    }
}

// The stand-in's largest plate is 558.8 x 762.0 mm. A page past it on
// either axis is refused before anything reaches the engine, the page's and
// the plate's sizes in the message; a page of exactly the plate's width goes
// out whole.
TEST_F(MainRunTest, PagesLargerThanThePlateAreRefusedBeforeAnythingIsSent) {
    struct Case {
        const char* name;
        uint32_t width, height; // pixels at 1200 dpi
        const char* x1;         // the expose area's far edges, millimetres
        const char* y1;
        std::string refusal; // empty: the page is exposed
    } cases[] = {
        // 30000 pixels are 635 mm.
        {"wide", 30000, 100, "635", "10",
         "The page (635.0 x 10.0 mm) is larger than the largest plate of the engine "
         "(558.8 x 762.0 mm)"},
        // 37795 lines are 800 mm.
        {"long", 64, 37795, "10", "800",
         "The page (10.0 x 800.0 mm) is larger than the largest plate of the engine "
         "(558.8 x 762.0 mm)"},
        // 26400 pixels are 558.8 mm.
        {"fits", 26400, 100, "558.8", "10", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!engine_.start(std::string("main_size_") + c.name, {"autoloader=0"}))
            GTEST_SKIP() << "no stand-in engine";
        const std::string page = (home_ / (std::string(c.name) + ".tif")).string();
        const std::vector<uint8_t> rows = Rows(c.width, c.height);
        ASSERT_TRUE(ptruntest::WriteG4(page, c.width, c.height, 1200, rows));
        prun::ResetStartBanner();
        const int code = run({"-id", "21", "-pid", "1", "-EXPOSE", "0", "0", c.x1, c.y1, "-WINDOW",
                              "1", "0", "0", "0", "0", c.x1, c.y1, "-FL", page});
        const Lines m = ptruntest::WithoutProgress(messages());
        Lines writes;
        for (const std::string& cdb : engine_.cdbs())
            if (cdb.rfind("2A", 0) == 0) writes.push_back(cdb);
        if (c.refusal.empty()) {
            EXPECT_EQ(code, 0);
            const std::string captured = engine_.read("capture.1");
            ASSERT_GE(captured.size(), rows.size());
            EXPECT_EQ(
                std::vector<uint8_t>(captured.begin(),
                                     captured.begin() + static_cast<std::ptrdiff_t>(rows.size())),
                rows);
        } else {
            EXPECT_EQ(code, -1);
            ASSERT_GE(m.size(), 3u);
            EXPECT_EQ(m[1], "1;163;21;0;Image too big: 163;" + c.refusal);
            EXPECT_EQ(m.back(), "0;2;21;0;Process Finished;");
            // No expose page and no raster: the record holds no capture.
            EXPECT_EQ(engine_.read("capture.txt"), "");
            EXPECT_TRUE(writes.empty());
        }
        engine_.stop();
    }
}

TEST_F(MainRunTest, NoScsiWritesTheComposedLayoutToTheOutputFile) {
    if (!engine_.start("main_no_scsi")) GTEST_SKIP() << "no stand-in engine";
    const std::string out = (home_ / "out.tif").string();
    const int code =
        run({"-id",         "21",      "-pid", "1",   "-NS",  "-EXPOSE", "0",     "0",   "100",
             "50",          "-WINDOW", "1",    "0",   "0",    "0",       "0",     "100", "50",
             "-AUTOCENTRE", "vh",      "-FL",  img(), "-FLO", "65535",   "65535", out});
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(engine_.cdbs().empty());
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> decoded;
    ASSERT_TRUE(ReadRows(out, &width, &height, &decoded));
    EXPECT_EQ(width, 2000u);
    EXPECT_EQ(height, 1000u);
    EXPECT_EQ(decoded, rows_);
}

// The output image writes its last data when the layout is freed, after the
// run. A file that cannot take that data (a full disk, here the system's
// always-full device) is reported to the parent as a non-fatal error; the
// run's own result and exit code stay as they were.
TEST_F(MainRunTest, AnOutputFileWhoseLastWriteFailsIsReportedToTheParent) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no full-disk device";
    if (!engine_.start("main_full_output")) GTEST_SKIP() << "no stand-in engine";
    // A page small enough that all of its data waits for the close.
    const std::string page = (home_ / "small.tif").string();
    ASSERT_TRUE(ptruntest::WriteG4(page, 400, 200, 1200, Rows(400, 200)));
    const fs::path out = home_ / "full.tif";
    fs::create_symlink("/dev/full", out);
    const int code =
        run({"-id",         "21",      "-pid", "1",  "-NS",  "-EXPOSE", "0",     "0",         "100",
             "50",          "-WINDOW", "1",    "0",  "0",    "0",       "0",     "100",       "50",
             "-AUTOCENTRE", "vh",      "-FL",  page, "-FLO", "65535",   "65535", out.string()});
    EXPECT_EQ(code, 0);
    const Lines m = messages();
    ASSERT_GE(m.size(), 2u);
    for (std::size_t i = 0; i + 2 < m.size(); ++i)
        EXPECT_EQ(m[i].rfind("1;", 0), std::string::npos) << m[i];
    EXPECT_EQ(m[m.size() - 2], "1;20;21;0;Unknown error: 20;non-fatal from ptDestroyParams");
    EXPECT_EQ(m.back(), "0;2;21;0;Process Finished;");
    // The incomplete output is not left behind (only the link was there).
    EXPECT_FALSE(fs::is_symlink(out));
}

} // namespace
