/*
 * Checks the time helpers: what is left of a timeout, conversions between seconds, FILETIME,
 * SYSTEMTIME and std::tm, splitting seconds into parts, and the text forms. Most cases sit on an
 * edge, such as a half unit, an out-of-range field or a stamp in the future. Tests that read the
 * clock check bounds, the others exact values.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "KxTime.h"

TEST(RealSeconds, NextTimeOutCountsDownAndNeverReachesZeroEarly) {
    RealSecondsC stamp;
    const unsigned long zero = 0, infinite = 0xFFFFFFFFul, second = 1000;
    EXPECT_EQ(stamp.NextTimeOut(zero), 0ul);
    EXPECT_EQ(stamp.NextTimeOut(infinite), 0xFFFFFFFFul);
    const unsigned long left = stamp.NextTimeOut(second);
    EXPECT_GE(left, 1ul);
    // A fresh stamp has almost the whole second left; the extra millisecond leaves room for
    // rounding up.
    EXPECT_LE(left, 1001ul);
    // A stamp taken two seconds ago has nothing left of one second.
    RealSecondsC old(RealSecondsC::Now() - 2000000000LL);
    EXPECT_EQ(old.NextTimeOut(second), 0ul);
    EXPECT_GE(old.Ago(), 2.0);
    // Stamps count nanoseconds, so this one lies 5 s ahead. Its age is held at 0 instead of going
    // negative.
    RealSecondsC future(RealSecondsC::Now() + 5000000000LL);
    EXPECT_EQ(future.Ago(), 0.0);
}

TEST(TimeConversions, RoundingAndRanges) {
    // A FILETIME unit is 100 ns, so 5000000 units are exactly half a second, and the half rounds
    // up.
    EXPECT_EQ(ToSeconds(KxMakeFileTime(4999999)), 0u);
    EXPECT_EQ(ToSeconds(KxMakeFileTime(5000000)), 1u);
    // -5e-8 s is minus half a unit; it rounds away from zero to -1, which reads as all bits set
    // when unsigned.
    EXPECT_EQ(KxFileTimeValue(ToFileTime(-5e-8)), static_cast<uint64_t>(-1));
    EXPECT_EQ(KxFileTimeValue(ToFileTime(1.5)), 15000000u);
    EXPECT_EQ(KxFileTimeValue(ToFileTime(uint64_t{3})), 30000000u);
    EXPECT_TRUE(IsZero(FILETIME{0, 0}));
    EXPECT_FALSE(IsZero(FILETIME{0, 1}));

    std::tm t{};
    // std::tm counts years from 1900 and months from 0, so 104 and 0 must become 2004 and 1.
    t.tm_year = 104, t.tm_mon = 0, t.tm_mday = 5, t.tm_wday = 1, t.tm_hour = 9, t.tm_min = 3,
    t.tm_sec = 7;
    SYSTEMTIME st = ToSystemTime(t);
    EXPECT_EQ(st.wYear, 2004);
    EXPECT_EQ(st.wMonth, 1);
    // The seconds form and back.
    const uint64_t secs = ToSeconds(st);
    SYSTEMTIME back = ToSystemTime(secs);
    EXPECT_EQ(back.wDay, 5);
    // The weekday has to be worked out from the date, as a count of seconds carries none.
    EXPECT_EQ(back.wDayOfWeek, 1);
}

TEST(TimeConversions, Split) {
    struct Case {
        double seconds;
        unsigned days, hours, minutes, secs, ms, hours_only;
    } cases[] = {
        {90061.5, 1, 1, 1, 1, 500, 1},
        {3661.5, 0, 1, 1, 1, 500, 1},
        {59.999, 0, 0, 0, 59, 999, 0},
        {0.0, 0, 0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        unsigned d, h, m, s, ms;
        Split(c.seconds, d, h, m, s, ms);
        EXPECT_EQ(d, c.days) << c.seconds;
        EXPECT_EQ(h, c.hours) << c.seconds;
        EXPECT_EQ(m, c.minutes) << c.seconds;
        EXPECT_EQ(s, c.secs) << c.seconds;
        EXPECT_EQ(ms, c.ms) << c.seconds;
        Split(c.seconds, h, m, s, ms);
        EXPECT_EQ(h, c.hours_only) << c.seconds;
    }
}

TEST(TimeText, SystemTimeAndFileTimeForms) {
    std::ostringstream os;
    os << SYSTEMTIME{2004, 1, 1, 5, 9, 3, 7, 45};
    EXPECT_EQ(os.str(), "Mon Jan 05 09:03:07.045 2004");
    os.str("");
    // Month 13 and weekday 9 have no name and print as question marks, while the other fields
    // still appear.
    os << SYSTEMTIME{2004, 13, 9, 5, 9, 3, 7, 45};
    EXPECT_EQ(os.str(), "??? ??? 05 09:03:07.045 2004");
    os.str("");
    os << KxMakeFileTime(0xFFFFFFFFFFFFFFFFull);
    EXPECT_EQ(os.str(), "Invalid File Time");
    // The stream's own flags survive.
    os.str("");
    // The date must print in decimal under std::hex, and the 255 after it must still come out as
    // ff.
    os << std::hex << SYSTEMTIME{2004, 1, 1, 5, 9, 3, 7, 45} << 255;
    EXPECT_EQ(os.str(), "Mon Jan 05 09:03:07.045 2004ff");
    os.str("");
    os << RealSecondsC();
    EXPECT_NE(os.str().find(" mSec ago)"), std::string::npos);
}

TEST(KxTime, LocalClockInMilliseconds) {
    const int64_t a = KxTimeC::GetTimeMS();
    const int64_t b = KxTimeC::GetTimeMS();
    EXPECT_GE(KxTimeC::Difference(b, a), 0);
    // Milliseconds since 1601: more than 400 years' worth.
    EXPECT_GT(a, int64_t{400} * 365 * 24 * 3600 * 1000);
}
