#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ptrun.h"
#include "ptrun_engine.h"
#include "ptrun_home.h"
#include "ptscsi_fixture.h"

namespace {

uint32_t be32(const uint8_t* p) {
    // The first three bytes are widened before shifting, so a top byte of 0x80 or more does not
    // shift into the sign bit of an int. The caller must supply four readable bytes.
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// The page's eight coordinates: expose y0 x0 y1 x1, data start y x, end y x.
std::vector<uint32_t> coordinates(const uint8_t* page) {
    std::vector<uint32_t> v;
    // Eight 4-byte values starting at byte 10 fill bytes 10 to 41, so the next field starts at 42.
    for (int i = 0; i < 8; ++i)
        v.push_back(be32(page + 10 + 4 * i));
    return v;
}

// 100 x 50 mm at 1200 dpi with a 2000 x 1000 image in its middle.
prun::ExposeDetails area() {
    prun::ExposeDetails a;
    a.expose = PtRect{0, 0, 2362, 4724};
    // Rows come first and the far edges are inclusive: 681 to 1680 is 1000 rows and 1362 to 3361
    // is 2000 columns. The page carries exclusive ends, hence 1681 and 3362 in the expected
    // values. Centring gives (2362 - 1000) / 2 = 681 and (4724 - 2000) / 2 = 1362.
    a.data = PtRect{681, 1362, 1680, 3361};
    a.x_numerator = a.y_numerator = 1200;
    return a;
}

TEST(ExposePage, Cases) {
    struct Case {
        const char* name;
        uint32_t plate_flags;
        uint32_t run_flags;
        // Millimetres, added once to each far edge: 2.0 mm at 1200 dpi is 94 pixels, so 2362 x
        // 4724 grows to 2456 x 4818. With limits of 2400 and 4760 the result is cut to those.
        double overscan;
        int32_t max_x, max_y;
        uint8_t no_unload;
        // Without the flip flag the x data coordinates run backwards, 3362 to 1362; flip puts them
        // in rising order. Mirror swaps the y pair of both the expose and the data area.
        std::vector<uint32_t> coordinates;
        // The no_unload value shows up in b49: 2 gives 0xF3 and 0 gives 0xF1. Flip and forced bit
        // reversal each clear 0x10, giving 0xE3.
        uint8_t b48, b49;
    } cases[] = {
        {"plain",
         0,
         0,
         2.0,
         26400,
         36000,
         2,
         {0, 0, 2456, 4818, 681, 3362, 1681, 1362},
         0x00,
         0xF3},
        {"no overscan",
         0,
         0,
         0.0,
         26400,
         36000,
         2,
         {0, 0, 2362, 4724, 681, 3362, 1681, 1362},
         0x00,
         0xF3},
        {"overscan to the largest area",
         0,
         0,
         2.0,
         4760,
         2400,
         0,
         {0, 0, 2400, 4760, 681, 3362, 1681, 1362},
         0x00,
         0xF1},
        {"mirror, no flip",
         prun::kPlateMirror,
         0,
         0.0,
         26400,
         36000,
         2,
         {2362, 0, 0, 4724, 1681, 3362, 681, 1362},
         0x00,
         0xF3},
        {"mirror, no flip, reversed bits",
         prun::kPlateMirror,
         prun::kRunForceReverseBits,
         0.0,
         26400,
         36000,
         2,
         {2362, 0, 0, 4724, 1681, 3362, 681, 1362},
         0x00,
         0xE3},
        {"flip",
         prun::kPlateFlip,
         0,
         0.0,
         26400,
         36000,
         2,
         {0, 0, 2362, 4724, 681, 1362, 1681, 3362},
         0x00,
         0xE3},
        {"negative plate",
         0,
         prun::kRunNegative,
         0.0,
         26400,
         36000,
         2,
         {0, 0, 2362, 4724, 681, 3362, 1681, 1362},
         0x00,
         0x53},
        {"old plate, no fly-back, no alert",
         prun::kPlateOld | prun::kPlateNoFlyBack | prun::kPlateNoAlert,
         0,
         0.0,
         26400,
         36000,
         2,
         {0, 0, 2362, 4724, 681, 3362, 1681, 1362},
         0x00,
         0xBF},
        {"off line and no pixel boost",
         0,
         prun::kRunAutoload | prun::kRunNoPixelBoost,
         0.0,
         26400,
         36000,
         2,
         {0, 0, 2362, 4724, 681, 3362, 1681, 1362},
         0x03,
         0xF3},
    };
    for (const Case& c : cases) {
        prun::RunParams p;
        p.overscan = c.overscan;
        p.flags = c.run_flags;
        // Set for every case, yet b48 becomes nonzero only in the row whose run flags include
        // kRunAutoload and kRunNoPixelBoost.
        p.autoload_command = kAlOffLine;
        prun::ExposeDetails a = area();
        a.plate_flags = c.plate_flags;
        uint8_t page[54];
        prun::BuildExposePage(a, p, c.max_x, c.max_y, c.no_unload, page);
        EXPECT_EQ(page[0], 0x20) << c.name;
        // The length byte leaves out the two header bytes: 54 - 2 = 52.
        EXPECT_EQ(page[1], 52) << c.name;
        EXPECT_EQ(be32(page + 2), 1200u) << c.name;
        EXPECT_EQ(be32(page + 6), 1200u) << c.name;
        EXPECT_EQ(coordinates(page), c.coordinates) << c.name;
        EXPECT_EQ(be32(page + 42), 200u) << c.name;
        EXPECT_EQ(page[48], c.b48) << c.name;
        EXPECT_EQ(page[49], c.b49) << c.name;
        EXPECT_EQ(be32(page + 50), 25600u) << c.name;
    }
}

class DetailsEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = ptruntest::MakeHome("details_home");
        old_cwd_ = std::filesystem::current_path();
        std::filesystem::current_path(home_);
        setenv("PLOTDATADIR", home_.c_str(), 1);
        // Needed for the log_.has checks, which would otherwise depend on the level left by an
        // earlier test.
        PtResetConfig();
        // The lines read back are written at level 1, whatever ran before.
        kxsup::KxDBSetLevel(1);
        ASSERT_TRUE(ptOpenMemory());
        PtScsiWaits w;
        w.command_timeout_ms = 5000;
        w.ready_retry_ms = 1;
        ptScsiSetWaits(w);
        prun::EngineHooks& h = prun::ptEngineHooks();
        // The hooks report success as 0. This one returns 1/100 as the unit in force, the value
        // the engine must be given back afterwards.
        h.read_units = [this](uint32_t* unit, uint32_t* divisor) {
            *unit = 1;
            *divisor = 100;
            units.push_back("read");
            return 0u;
        };
        h.write_units = [this](uint32_t unit, uint32_t divisor) {
            units.push_back(std::to_string(unit) + "/" + std::to_string(divisor));
            return 0u;
        };
        // Read while the unit is 0/2540: 55880 / 2540 is 22 inches, or 26400 pixels at 1200 dpi,
        // and 76200 / 2540 is 30 inches, or 36000 pixels.
        h.read_max_area = [](uint32_t* fast, uint32_t* slow) {
            *fast = 55880;
            *slow = 76200;
            return 0u;
        };
    }
    void TearDown() override {
        ptScsiClose();
        // The installed lambdas capture this fixture, so they must be gone before it is destroyed.
        prun::ptEngineHooks() = prun::EngineHooks{};
        ptScsiSetWaits(PtScsiWaits{});
        ptCloseMemory();
        std::filesystem::current_path(old_cwd_);
        PtResetConfig();
        unsetenv("PLOTDATADIR");
    }
    std::filesystem::path home_, old_cwd_;
    std::vector<std::string> units;
    ptruntest::EngineProcess engine_;
    pttest::LogCapture log_;
};

TEST_F(DetailsEngineTest, PageReachesTheEngineAndTheUnitIsRestored) {
    if (!engine_.start("details", {"autoloader=0"})) GTEST_SKIP() << "no stand-in engine";
    ASSERT_EQ(ptScsiOpen(0, 7, 6, false), 0u);
    prun::RunParams p;
    EXPECT_EQ(prun::SetExposeDetails(area(), p), 0u);
    EXPECT_EQ(engine_.capture_field(1, "expose"), "0,0,2456,4818");
    EXPECT_EQ(engine_.capture_field(1, "data"), "681,3362,1681,1362");
    EXPECT_EQ(engine_.capture_field(1, "bits48"), "0");
    EXPECT_EQ(engine_.capture_field(1, "bits49"), "243");
    EXPECT_EQ(engine_.capture_field(1, "power"), "25600");
    EXPECT_EQ(engine_.capture_field(1, "scanrate"), "200");
    // The order matters: the old unit is read, the working unit set, and the old one written back
    // last.
    const std::vector<std::string> expected = {"read", "0/2540", "1/100"};
    EXPECT_EQ(units, expected);
    // The length 0x46 is 70 bytes: 16 bytes ahead of the page plus the 54 of the page itself.
    EXPECT_NE(engine_.read("record.txt").find("cdb=55 10 00 00 00 00 00 00 46 00"),
              std::string::npos);
    EXPECT_TRUE(log_.has("SetExposeDetails INFO: Is NOT autoload Vandrel"));
    EXPECT_TRUE(log_.has("noLoad=0x01 noUnload 0x02,")) << log_.lines();
}

TEST_F(DetailsEngineTest, OnLineLoaderLeavesUnloadToTheEngine) {
    if (!engine_.start("details_loader")) GTEST_SKIP() << "no stand-in engine";
    ASSERT_EQ(ptScsiOpen(0, 7, 6, false), 0u);
    prun::RunParams p;
    prun::ExposeDetails a = area();
    EXPECT_EQ(prun::SetExposeDetails(a, p), 0u);
    EXPECT_EQ(engine_.capture_field(1, "bits49"), std::to_string(0xF1));
    // With the loader on line the unload bit 0x02 is clear by default; this plate flag sets it
    // again, turning 0xF1 into 0xF3 in the second captured page.
    a.plate_flags = prun::kPlateNoUnload;
    EXPECT_EQ(prun::SetExposeDetails(a, p), 0u);
    EXPECT_EQ(engine_.capture_field(2, "bits49"), std::to_string(0xF3));
    EXPECT_TRUE(log_.has("Auto-unload Vandrel is On-line"));
}

// Without the engine nothing is sent, the area takes the overscan unlimited
// and the load bits stay clear (the summary shows them as 0).
TEST_F(DetailsEngineTest, NoEngineSendsNothingAndLimitsNothing) {
    prun::RunParams p;
    p.flags = prun::kRunNoScsi;
    p.overscan = 1000.0; // far past any engine
    prun::ptEngineHooks() = prun::EngineHooks{};
    EXPECT_EQ(prun::SetExposeDetails(area(), p), 0u);
    // 1000 mm is 47244 pixels at 1200 dpi, so the far corner is 2362 + 47244 = 49606 and 4724 +
    // 47244 = 51968, well beyond the 26400 x 36000 limit used with an engine.
    EXPECT_TRUE(log_.has("Expose End(49606,51968)"));
    EXPECT_TRUE(log_.has("noLoad=0x00 noUnload 0x00,")) << log_.lines();
}

TEST_F(DetailsEngineTest, EngineReadErrorsAreReturned) {
    if (!engine_.start("details_errors")) GTEST_SKIP() << "no stand-in engine";
    ASSERT_EQ(ptScsiOpen(0, 7, 6, false), 0u);
    // Replaces only the area query; the fixture's unit hooks stay in place. The error code must
    // come back unchanged, and the empty capture shows that no expose page went out after the
    // failure.
    prun::ptEngineHooks().read_max_area = [](uint32_t*, uint32_t*) { return 2024u; };
    prun::RunParams p;
    EXPECT_EQ(prun::SetExposeDetails(area(), p), 2024u);
    EXPECT_EQ(engine_.read("capture.txt"), "");
}

} // namespace
