// The conversions between stored words and typed values, and the
// calculators' formulas.
#include <gtest/gtest.h>

#include <cmath>

#include "CalMath.h"

using namespace calpage;

TEST(CalConversions, SleepTimeIsStoredInHalfMinutesWithTheOffBit) {
    const struct {
        double seconds;
        bool enabled;
        uint16_t word;
        double shown;
    } cases[] = {
        {59, true, 1, 30},
        {60, true, 2, 60},
        {983010, true, 32767, 983010},
        {2000000, true, 32767, 983010},
        {600, false, 0x8014, 600},
        {0, true, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(SleepWord(c.seconds, c.enabled), c.word);
        EXPECT_EQ(SleepSeconds(c.word), c.shown);
        EXPECT_EQ(SleepEnabled(c.word), c.enabled);
    }
}

TEST(CalConversions, MaximumPowerStopsAtWhatThirtyTwoBitsHold) {
    EXPECT_EQ(MaxPowerUnits(0.06), 600u);
    EXPECT_EQ(MaxPowerUnits(429496.7295), 0xFFFFFFFFu);
    EXPECT_EQ(MaxPowerUnits(500000.0), 0xFFFFFFFFu); // not wrapped round
    EXPECT_EQ(MaxPowerUnits(-1.0), 0u);
    EXPECT_DOUBLE_EQ(MaxPowerWatts(0xFFFFFFFFu), 429496.7295);
    EXPECT_DOUBLE_EQ(MaxPowerWatts(600), 0.06);
}

TEST(CalConversions, VideoWordsKeepTheLowSixteenBits) {
    EXPECT_EQ(VideoWord(-2), 0xFFFE);
    EXPECT_EQ(VideoSigned(0xFFFE), -2);
    EXPECT_EQ(VideoWord(31), 31);
    EXPECT_EQ(VideoSigned(7), 7);
}

TEST(CalFormulas, ImagingStart) {
    EXPECT_DOUBLE_EQ(HOffsetResult(10.0, -3, true, false), 7.0);
    EXPECT_DOUBLE_EQ(HOffsetResult(10.0, 12, true, false), 0.0); // never below 0
    EXPECT_DOUBLE_EQ(HOffsetResult(10.0, -3, true, true), 13.0);
    EXPECT_DOUBLE_EQ(HOffsetResult(10.0, 5, false, true), 10.0); // reading disabled
}

TEST(CalFormulas, DrumRadius) {
    EXPECT_NEAR(LinearityResult(270, 0.15, 101, 100), 272.6985, 1e-9);
    EXPECT_EQ(LinearityResult(270, 0.15, 0, 100), 270);
    EXPECT_EQ(LinearityResult(270, 0.15, 101, 0), 270);
}

TEST(CalFormulas, DrumStartAngle) {
    const double radius = 270, thickness = 0.15;
    const double circumference = 2 * std::acos(-1.0) * (radius - thickness);
    const double tenDegrees = circumference * 10 / 360;
    double angle = 0;
    // Image ruler: subtracted, not wrapped below 0.
    ASSERT_EQ(VOffsetResult(radius, thickness, tenDegrees, 5, true, 0, angle), 0);
    EXPECT_NEAR(angle, -5, 1e-9);
    // Own ruler: the plate in clamp comes off the reading first.
    ASSERT_EQ(VOffsetResult(radius, thickness, tenDegrees + 12, 355, false, 12, angle), 0);
    EXPECT_NEAR(angle, 5, 1e-9);
    // A reading below the plate in clamp changes nothing.
    EXPECT_EQ(VOffsetResult(radius, thickness, 11, 165, false, 12, angle), kMeasurementTooSmall);
    EXPECT_EQ(angle, 165);
    EXPECT_FALSE(VOffsetNeedsWarning(165, 175));
    EXPECT_TRUE(VOffsetNeedsWarning(165, 175.5));
    EXPECT_TRUE(VOffsetNeedsWarning(165, 154.5));
}

// Angles above 360 come down into (0, 360] as repeated subtraction brings
// them; an angle that is no number (a zero effective radius, where the
// plate is as thick as the drum's radius) keeps the old one; a reading so
// large that subtracting 360 no longer changes the angle ends as well.
TEST(CalFormulas, DrumStartAngleWrapsAndNeverHangs) {
    struct Case {
        const char* what;
        double radius, thickness, reading, oldAngle;
        bool imageRuler;
        double expected; // < -1000: any angle in (0, 360]
    };
    const Case cases[] = {
        {"a whole turn stays 360", 270, 0.15, 0, 360, true, 360},
        {"three turns come down to 360", 270, 0.15, 0, 1080, true, 360},
        {"725 comes down to 5", 270, 0.15, 0, 725, true, 5},
        {"below 0 is left as it is", 270, 0.15, 0, -725, true, -725},
        {"zero radius, own ruler: infinite angle", 0.15, 0.15, 10, 165, false, 165},
        {"zero radius, image ruler: minus infinity", 0.15, 0.15, 10, 165, true, 165},
        {"zero radius and reading: no number", 0.15, 0.15, 0, 165, true, 165},
        {"huge reading, own ruler", 270, 0.15, 1e20, 165, false, -2000},
        {"largest reading, own ruler", 270, 0.15, 1.7976931348623157e308, 165, false, -2000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        double angle = -1;
        ASSERT_EQ(
            VOffsetResult(c.radius, c.thickness, c.reading, c.oldAngle, c.imageRuler, 0, angle), 0);
        if (c.expected < -1000) {
            EXPECT_TRUE(std::isfinite(angle));
            EXPECT_GT(angle, 0);
            EXPECT_LE(angle, 360);
        } else {
            EXPECT_DOUBLE_EQ(angle, c.expected);
        }
    }
}
