// The exposure geometry against values worked out by hand: resolutions and
// their units, margins and the clamp, positive plates and the scrub
// distance, re-exposing a plate in place, the drum start position and the
// refusals.
#include <gtest/gtest.h>

#include <cmath>

#include "ExposeGeometry.h"

namespace {

const double kTable[] = {2540.0, 1270.0};

// A drum of 270 mm radius with a 0.2 mm plate: circumference
// 2 pi 0.2698 m = 1.695203 m; the standard spinner's pixel clock is 100 MHz
// at 100 dots/mm and 50 MHz at 50 dots/mm, so the spinner turns at
// 1000 / 1.695203 = 589.8997 rev/s at both resolutions.
constexpr double kRevsPerSec = 589.8997149440153;

KxErrors::KxErrorT StandardClock(double dotsPerMM, double& hz) {
    if (dotsPerMM == 100.0)
        hz = 100e6;
    else if (dotsPerMM == 50.0)
        hz = 50e6;
    else
        return KxErrors::KxErrorT(23068);
    return KxErrors::e_NoError;
}

struct CaseT {
    const char* name;
    // record
    uint32_t units, fast, fastDiv, slow, slowDiv;
    int32_t top, bottom, right;
    int32_t positive = 0, noNewPlate = 0, trueRight = 0;
    double scrub = 2.0;
    // calibration
    double clamp = 0.0, rhs = 10.0, angle = 165.0, maxTravel = 688.0;
    // expected
    KxErrors::KxErrorT result = KxErrors::e_NoError;
    double speed = 0, distance = 0;
    uint32_t timeout = 0, sector = 0, offset = 0;
    int32_t newTop = 0, newBottom = 0, newRight = 0;
    double imageOffsetMM = 0, rhsOut = 0;
};

class GeometryTable : public ::testing::TestWithParam<CaseT> {};

TEST_P(GeometryTable, MatchesTheHandWorkedValues) {
    const CaseT& c = GetParam();
    KxExposerC::ExposeDataC d;
    d.m_nPixelCount = 2000;
    d.m_nLineCount = 300;
    d.m_nResolutionUnits = c.units;
    d.m_nFastScanResolution = c.fast;
    d.m_nFastScanDivisor = c.fastDiv;
    d.m_nSlowScanResolution = c.slow;
    d.m_nSlowScanDivisor = c.slowDiv;
    d.m_nTopMargin = c.top;
    d.m_nBottomMargin = c.bottom;
    d.m_nRightMargin = c.right;
    d.m_bPositivePlate = c.positive;
    d.m_bNoNewPlate = c.noNewPlate;
    d.m_bTrueRightMargin = c.trueRight;
    d.m_ExtraScrubDistanceMM = c.scrub;
    ExposeGeometryC g;
    g.m_NominalDrumRadiusMM = 270.0;
    g.m_MaxTravelMM = c.maxTravel;
    g.m_PlateInClampLengthMM = c.clamp;
    g.m_RHSLimitToImageStartMM = c.rhs;
    g.m_DrumStartAngle = c.angle;
    g.m_FastImagebleDrumAngleDegrees = 132.6291195;
    MachineTransformC t(kTable, kTable, 2);
    ASSERT_EQ(ComputeExposeGeometry(g, t, d, StandardClock), c.result);
    if (c.result) return;
    EXPECT_NEAR(g.m_Spinner_RevsPerSec, kRevsPerSec, 1e-9);
    EXPECT_NEAR(g.m_CarriageSpeed_MMPerSec, c.speed, 1e-9);
    EXPECT_NEAR(g.m_CarriageDistance_MM, c.distance, 1e-9);
    EXPECT_EQ(g.m_ExposeTimeoutMS, c.timeout);
    const auto& p = d.GetPrivateData();
    EXPECT_EQ(p.m_Sector, c.sector);
    EXPECT_EQ(p.m_Offset, c.offset);
    EXPECT_EQ(static_cast<int32_t>(d.m_nTopMargin), c.newTop);
    EXPECT_EQ(static_cast<int32_t>(d.m_nBottomMargin), c.newBottom);
    EXPECT_EQ(static_cast<int32_t>(d.m_nRightMargin), c.newRight);
    EXPECT_NEAR(p.m_SlowAxisImageOffsetMM, c.imageOffsetMM, 1e-9);
    EXPECT_NEAR(p.m_RHSLimitToImageStartMM, c.rhsOut, 1e-9);
    EXPECT_NEAR(p.m_BedWidthMM, 624.5370382460652, 1e-6); // circumference x 132.63 / 360
    EXPECT_EQ(p.m_BedLengthMM, c.maxTravel);
    EXPECT_EQ(p.m_UnimageablePlateAtClampMM, c.clamp);
}

CaseT Make(const char* name, uint32_t units, uint32_t fast, uint32_t slow) {
    CaseT c{};
    c.name = name;
    c.units = units;
    c.fast = fast;
    c.fastDiv = 1;
    c.slow = slow;
    c.slowDiv = 1;
    c.top = 10;
    c.bottom = 12;
    c.right = 64;
    c.scrub = 2.0;
    c.clamp = 0.0;
    c.rhs = 10.0;
    c.angle = 165.0;
    c.maxTravel = 688.0;
    return c;
}

// 2540 dpi: 100 lines/mm, speed = 589.8997 x 25.4 / 2540 mm/s; travel = 322
// lines (3.22 mm) + 3.36 ramp + 15 flag + 10 approach = 31.58 mm; time-out
// 31.58 / 5.899 s + 10 s = 15353 ms; 165 degrees = 57.2917 sectors of 125,
// each (1e8 / 589.8997) / 125 = 1356.16 pixels: sector 57, offset 396.
CaseT Standard() {
    CaseT c = Make("Inch2540", 2, 2540, 2540);
    c.speed = 5.898997149440153;
    c.distance = 31.58;
    c.timeout = 15353;
    c.sector = 57;
    c.offset = 396;
    c.newTop = 10;
    c.newBottom = 12;
    c.newRight = 64;
    c.rhsOut = 10.0;
    return c;
}

std::vector<CaseT> Cases() {
    std::vector<CaseT> cases;
    cases.push_back(Standard());
    {
        CaseT c = Standard(); // 1000 per cm = 2540 per inch
        c.name = "Centimetre1000";
        c.units = 3;
        c.fast = c.slow = 1000;
        cases.push_back(c);
    }
    {
        // 1270 dpi: 50 lines/mm, pixel clock 50 MHz: twice the carriage
        // speed; 322 lines = 6.44 mm; 34.8 mm travel, 12949 ms; sectors of
        // 678.08 pixels: offset 198.
        CaseT c = Make("Inch1270", 2, 1270, 1270);
        c.speed = 11.797994298880306;
        c.distance = 34.8;
        c.timeout = 12949;
        c.sector = 57;
        c.offset = 198;
        c.newTop = 10;
        c.newBottom = 12;
        c.newRight = 64;
        c.rhsOut = 10.0;
        cases.push_back(c);
    }
    {
        // A clamp of 0.64 mm is 64 pixels: a right margin of exactly that
        // passes and ends as 0.
        CaseT c = Standard();
        c.name = "RightMarginEqualToClamp";
        c.clamp = 0.64;
        c.newRight = 0;
        cases.push_back(c);
    }
    {
        // A true right margin is neither checked nor reduced.
        CaseT c = Standard();
        c.name = "TrueRightMargin";
        c.clamp = 5.0;
        c.trueRight = 1;
        cases.push_back(c);
    }
    {
        // Positive plate, scrub 2 mm < approach 10 mm: 200 lines before
        // and after the image, approach 8 mm: (10+200+12+200+300) lines =
        // 7.22 mm + 3.36 + 15 + 8 = 33.58 mm.
        CaseT c = Standard();
        c.name = "PositivePlate";
        c.positive = 1;
        c.newTop = 210;
        c.newBottom = 212;
        c.distance = 33.58;
        c.timeout = static_cast<uint32_t>(33.58 / 5.898997149440153 * 1000.0 + 10000.0);
        c.rhsOut = 8.0;
        cases.push_back(c);
    }
    {
        // Scrub 12 mm > approach 10 mm: only 10 mm (1000 lines) before the
        // image, 1200 after, no approach left: 25.22 + 3.36 + 15 = 43.58.
        CaseT c = Standard();
        c.name = "PositivePlateScrubBeyondApproach";
        c.positive = 1;
        c.scrub = 12.0;
        c.newTop = 1010;
        c.newBottom = 1212;
        c.distance = 43.58;
        c.timeout = static_cast<uint32_t>(43.58 / 5.898997149440153 * 1000.0 + 10000.0);
        c.rhsOut = 0.0;
        cases.push_back(c);
    }
    {
        // Re-exposing the plate on the drum with a top margin of 100 lines:
        // the image starts 1 mm along the carriage, no reference flag, no
        // margins: 3 + 3.36 + 10 = 16.36 mm.
        CaseT c = Standard();
        c.name = "NoNewPlateWithTopMargin";
        c.noNewPlate = 1;
        c.top = 100;
        c.newTop = 0;
        c.newBottom = 0;
        c.imageOffsetMM = 1.0;
        c.distance = 16.36;
        c.timeout = static_cast<uint32_t>(16.36 / 5.898997149440153 * 1000.0 + 10000.0);
        cases.push_back(c);
    }
    {
        // With a zero top margin the flag travel stays: 3 + 3.36 + 15 + 10.
        CaseT c = Standard();
        c.name = "NoNewPlateWithoutTopMargin";
        c.noNewPlate = 1;
        c.top = 0;
        c.newTop = 0;
        c.newBottom = 0;
        c.distance = 31.36;
        c.timeout = static_cast<uint32_t>(31.36 / 5.898997149440153 * 1000.0 + 10000.0);
        cases.push_back(c);
    }
    {
        // Negative top and bottom margins (size checking on) shorten the
        // travel: (-40 - 60 + 300) lines = 2 mm + 3.36 + 15 + 10 = 30.36 mm.
        CaseT c = Standard();
        c.name = "NegativeTopAndBottomMargins";
        c.top = -40;
        c.bottom = -60;
        c.newTop = -40;
        c.newBottom = -60;
        c.distance = 30.36;
        c.timeout = static_cast<uint32_t>(30.36 / 5.898997149440153 * 1000.0 + 10000.0);
        cases.push_back(c);
    }
    {
        // -30 degrees is 330: 114.58 sectors: sector 114, offset 791.
        CaseT c = Standard();
        c.name = "NegativeDrumStartAngle";
        c.angle = -30.0;
        c.sector = 114;
        c.offset = 791;
        cases.push_back(c);
    }
    {
        CaseT c = Standard(); // exactly 720 degrees passes (two turns: sector 250)
        c.name = "DrumStartAngle720";
        c.angle = 720.0;
        c.sector = 250;
        c.offset = 0;
        cases.push_back(c);
    }
    auto refused = [&](const char* name, KxErrors::KxErrorT code, auto change) {
        CaseT c = Standard();
        c.name = name;
        change(c);
        c.result = code;
        cases.push_back(c);
    };
    using E = KxErrors::KxErrorT;
    refused("Inch2400", E(578), [](CaseT& c) { c.fast = c.slow = 2400; });
    refused("FastDivisorZero", E(608), [](CaseT& c) { c.fastDiv = 0; });
    refused("SlowDivisorZero", E(602), [](CaseT& c) { c.slowDiv = 0; });
    refused("UnitsFour", E(469), [](CaseT& c) { c.units = 4; });
    refused("AxesDiffer", E(469), [](CaseT& c) { c.slow = 1270; });
    refused("RightMarginBelowClamp", KxErrors::e_KxExposer_RightMarginTooSmall,
            [](CaseT& c) { c.clamp = 0.65; });
    refused("NegativeRightMarginWithClamp", KxErrors::e_KxExposer_RightMarginTooSmall,
            [](CaseT& c) {
                c.right = -5;
                c.clamp = 0.1;
            });
    refused("TravelTooLong", KxErrors::e_KxExposer_CarriageTravelTooLong,
            [](CaseT& c) { c.maxTravel = 31.5; });
    refused("DrumStartAngleBeyond720", KxErrors::e_KxExposer_ExcessiveDrumStartAngle,
            [](CaseT& c) { c.angle = 720.5; });
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Exposer, GeometryTable, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<CaseT>& info) {
                             return std::string(info.param.name);
                         });

TEST(Geometry, IgnoringSizeCheckingZeroesNegativeMargins) {
    KxExposerC::ExposeDataC d;
    d.m_nPixelCount = 2000;
    d.m_nLineCount = 300;
    d.m_nTopMargin = -4;
    d.m_nBottomMargin = -3;
    d.m_nLeftMargin = -2;
    d.m_nRightMargin = 10;
    d.m_bTrueRightMargin = 1;
    d.m_bIgnoreSizeChecking = 1;
    ExposeGeometryC g;
    g.m_NominalDrumRadiusMM = 270.0;
    g.m_MaxTravelMM = 688.0;
    MachineTransformC t(kTable, kTable, 2);
    ASSERT_EQ(ComputeExposeGeometry(g, t, d, StandardClock), 0);
    EXPECT_EQ(d.m_nTopMargin, 0u);
    EXPECT_EQ(d.m_nBottomMargin, 0u);
    EXPECT_EQ(d.m_nLeftMargin, 0u);
    EXPECT_EQ(d.m_nRightMargin, 10u);
}

TEST(Geometry, AFailedPixelClockIsReturned) {
    KxExposerC::ExposeDataC d;
    d.m_nLineCount = 10;
    ExposeGeometryC g;
    g.m_NominalDrumRadiusMM = 270.0;
    g.m_MaxTravelMM = 688.0;
    MachineTransformC t(kTable, kTable, 2);
    auto failing = [](double, double&) { return KxErrors::KxErrorT(23068); };
    EXPECT_EQ(ComputeExposeGeometry(g, t, d, failing), KxErrors::KxErrorT(23068));
}

} // namespace
