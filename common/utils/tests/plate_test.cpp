/*
 * Pins down the length limits and copy rules of KxPlateC and the unit arithmetic of
 * MachineTransformC. The plate tests set names and calibrations at and past the limit and read the
 * public fields back. The transform tests hand over two parallel dpi tables, make one entry
 * current by index or by value, and then convert, as the length conversions depend on the current
 * entry.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "KxPlate.h"

namespace {

TEST(Plate, NamesAndCalibrationsAreBounded) {
    // The thickness argument counts hundredths of a millimetre: 30 here reads back as 0.30 mm.
    KxPlateC plate("Thermal 830", 0.745, 0.605, 30, 1, 120.0, KxPlateC::ENERGY_DENSITY, "cal-A", 2);
    EXPECT_STREQ(plate.m_Name, "Thermal 830");
    EXPECT_STREQ(plate.m_Calibration, "cal-A");
    EXPECT_DOUBLE_EQ(plate.GetThicknessMM(), 0.30);
    EXPECT_EQ(plate.IsPositivePlate(), 1);
    EXPECT_EQ(plate.m_nCassette, 2);

    // 255 characters is the longest text accepted; 256 is refused rather than cut, and the refusal
    // leaves the previous text in place.
    const std::string longest(255, 'n');
    const std::string tooLong(256, 'n');
    EXPECT_EQ(plate.SetName(longest.c_str()), 0);
    EXPECT_EQ(std::string(plate.m_Name), longest);
    EXPECT_EQ(plate.SetName(tooLong.c_str()), KxErrors::e_BadCommandLineArguments);
    EXPECT_EQ(std::string(plate.m_Name), longest);
    EXPECT_EQ(plate.SetName(nullptr), KxErrors::KxErrorT(2100));

    // A shorter calibration replaces a longer one whole; the name stays.
    EXPECT_EQ(plate.SetCalibration("a-much-longer-calibration"), 0);
    EXPECT_EQ(plate.SetCalibration("b"), 0);
    EXPECT_STREQ(plate.m_Calibration, "b");
    EXPECT_EQ(std::string(plate.m_Name), longest);
    EXPECT_EQ(plate.SetCalibration(tooLong.c_str()), KxErrors::e_BadCommandLineArguments);
    EXPECT_STREQ(plate.m_Calibration, "b");
    // Null clears the calibration and succeeds, whereas a null name is refused with 2100.
    EXPECT_EQ(plate.SetCalibration(nullptr), 0);
    EXPECT_STREQ(plate.m_Calibration, "");
}

TEST(Plate, CopyKeepsLinksButAssignmentDoesNot) {
    KxPlateC a("a", 1, 1, 10, 0, 50, KxPlateC::PERCENT, "c", 1);
    KxPlateC b("b", 2, 2, 20, 1, 60, KxPlateC::PERCENT, "d", 2);
    a.m_pNext = &b;
    KxPlateC copy(a);
    EXPECT_EQ(copy.m_pNext, &b);
    EXPECT_STREQ(copy.m_Name, "a");
    KxPlateC assigned;
    assigned = a;
    EXPECT_EQ(assigned.m_pNext, nullptr);
    EXPECT_STREQ(assigned.m_Name, "a");
    EXPECT_EQ(assigned.m_nThickness, 10);
}

// 2400 stands at index 1 and index 3 beside different line values (2000 and 3000), so the line
// resolution shows which of the two a search picked.
const double kPixels[] = {1200.0, 2400.0, 2540.0, 2400.0};
const double kLines[] = {1000.0, 2000.0, 2540.0, 3000.0};

TEST(MachineTransform, Conversions) {
    MachineTransformC t(kPixels, kLines, 4);
    ASSERT_EQ(t.SetResolution(1u), 0); // 2400 dpi pixels, 2000 dpi lines
    struct Case {
        const char* what;
        double got;
        double want;
    } cases[] = {
        {"1 mm in pixels at 2400 dpi", double(t.MMToPixels(1.0, 1)), 94},
        {"2400 pixels in mm", t.PixelsToMM(2400, 1), 25.4},
        {"2400 pixels in metres", t.PixelsToMetre(2400, 1), 0.0254},
        {"25.4 mm in lines at 2000 dpi", double(t.MMToLines(25.4)), 2000},
        {"1000 lines in mm", t.LinesToMM(1000), 12.7},
        {"0.0254 m in lines", double(t.MetreToLines(0.0254)), 2000},
        {"negative length cut toward zero", double(t.MetreToPixels(-0.00001, 1)), 0},
        {"pixel resolution", t.GetResolution(1), 2400},
        {"line resolution", t.GetResolution(0), 2000},
        {"resolution by index", t.GetResolution(3u, 0), 3000},
        {"1 rps in rpm", MachineTransformC::RPStoRPM(1), 60},
        {"90 rpm in rps", MachineTransformC::RPMtoRPS(90), 1.5},
    };
    // Whole pixels come from dropping the fraction: 1 mm at 2400 dpi is 2400 / 25.4 = 94.49, hence
    // 94, and -0.00001 m is -0.94 pixels, hence 0 and not -1.
    for (const auto& c : cases)
        EXPECT_NEAR(c.got, c.want, 1e-9) << c.what;

    ASSERT_EQ(t.SetResolution(0u), 0);
    // One pixel at index 0 is 0.0254 m / 1200 = 0.0000211667 m.
    EXPECT_NEAR(t.GetPixelSizeM(), 0.0000211667, 1e-10);
}

TEST(MachineTransform, ResolutionByValue) {
    MachineTransformC t(kPixels, kLines, 4);
    // A double is looked up by value, while an unsigned such as 1u is an index. The second
    // argument selects the table: 1 for pixels, 0 for lines.
    EXPECT_EQ(t.SetResolution(2400.0, 1), 0);
    EXPECT_EQ(t.GetResolution(1), 2400.0);
    EXPECT_EQ(t.GetResolution(0), 2000.0) << "the first of two equal entries is taken";
    EXPECT_EQ(t.SetResolution(3000.0, 0), 0);
    // nextafter gives the smallest double above 2540, so the search has to compare exactly, with
    // no tolerance.
    EXPECT_EQ(t.SetResolution(std::nextafter(2540.0, 3000.0), 1), KxErrors::KxErrorT(578));
    EXPECT_EQ(t.GetResolution(0), 3000.0) << "a failed search keeps the current index";

    MachineTransformC copy(t);
    EXPECT_EQ(copy.GetResolution(0), 3000.0);
    const double other[] = {600.0};
    EXPECT_EQ(copy.Set(other, other, 1), 0);
    EXPECT_EQ(copy.SetResolution(600.0, 1), 0);
    EXPECT_EQ(copy.GetResolution(1), 600.0);
}

} // namespace
