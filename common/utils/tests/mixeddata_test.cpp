/*
 * Checks a value that carries its own format: numbers are turned into text and back, typed text is
 * judged and mended, and values are compared, tested against their limits and converted between
 * units. Most tests are tables of cases, and each row gets a fresh object, because formatting can
 * leave a divisor in the object that later reading uses. The last argument of the text functions
 * chooses between the C rules, 0, and the locale set on the object, 1. Tests that change the
 * process-wide locale put the earlier one back before they check their results.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <limits>
#include <locale>
#include <string>
#include <thread>
#include <vector>

#include "KxMixedData.h"

namespace {

using F = CMDFormat;

// The English locale of the machine, or null when it has none.
const char* english_locale() {
    // A locale that is not installed makes the constructor throw, so the loop goes on to the next
    // name. The returned pointer is to a string literal and stays valid.
    for (const char* name : {"en_US.UTF-8", "en_US.utf8", "en_US", "en_GB.UTF-8"}) {
        try {
            std::locale probe(name);
            return name;
        } catch (const std::runtime_error&) {
        }
    }
    return nullptr;
}

// Joining flags with | gives a plain integer, so it is cast back to the enum here, once for all
// tables.
KxMixedDataC with_flags(uint32_t flags, unsigned width, unsigned precision) {
    return KxMixedDataC(static_cast<F::FormatFlagsT>(flags), width, precision);
}

// Makes a std::string so that the checks compare characters and not pointers.
std::string text(const KxCString& s) {
    return static_cast<const char*>(s);
}

TEST(MixedData, NumberToText) {
    // One flag word joins the value type, the style and the unit. A double with precision 0 keeps
    // its point, so 120 shows as "120."; zero padding to the width is for numbers that are not
    // negative, 7 at width 3 giving "007" but -7 staying "-7".
    struct Case {
        const char* what;
        uint32_t flags;
        unsigned width, precision;
        // Rates and powers choose a prefix by size: 2500000 is divided by 1e6 for "2.5 Mb/s", and
        // exactly 1000 stays in b/s. Below a milliwatt uW is used however small the number, so
        // 5e-7 shows as "0.5 uW". Square millimetres go to sqm by 1e6 and to sqkm by 1e12.
        double value;
        // Chooses the int or the double form of ToString. The int form has no fraction to show:
        // 2500000 bits per second becomes "2 Mb/s".
        bool asInteger;
        // The number 5e12 comes out as 1099511627776, which is 2^40, the largest number written.
        // The time counter splits 3723.5 seconds into 1 hour, 2 minutes and 3.5 seconds.
        std::string expected;
    } cases[] = {
        {"double, plain", F::MD_DOUBLE, 0, 2, 1234.5, false, "1234.50"},
        {"zero padded to the width", F::MD_INTEGER, 3, 0, 7, true, "007"},
        {"negative never padded", F::MD_INTEGER, 3, 0, -7, true, "-7"},
        {"hexadecimal", F::MD_INTEGER | F::MD_STYLE_HEX, 0, 0, 255, true, "0xFF"},
        {"octal", F::MD_INTEGER | F::MD_STYLE_OCTAL, 0, 0, 255, true, "0377"},
        {"plain decimal style", F::MD_INTEGER | F::MD_STYLE_DECIMAL, 0, 0, 1234567, true,
         "1234567"},
        {"double general", F::MD_DOUBLE | F::MD_GENERAL, 0, 3, 1234.5, false, "1.23e+03"},
        {"millimetres", F::MD_DOUBLE | F::MD_MM, 0, 1, 12, false, "12.0 mm"},
        {"inches", F::MD_DOUBLE | F::MD_INCHES, 0, 2, 1.5, false, "1.50 \""},
        {"percent", F::MD_INTEGER | F::MD_PERCENT, 0, 0, 50, true, "50 %"},
        {"dpi", F::MD_INTEGER | F::MD_DPI, 0, 0, 2400, true, "2400 dpi"},
        {"celsius", F::MD_DOUBLE | F::MD_CELSIUS, 0, 1, 21.5, false, "21.5 oC"},
        {"energy density", F::MD_DOUBLE | F::MD_UJ_PER_CM2, 0, 0, 120, false, "120. uJ/cm^2"},
        {"no postfix", F::MD_DOUBLE | F::MD_MM | F::MD_NO_POSTFIX, 0, 1, 12, false, "12.0"},
        {"bits per second", F::MD_DOUBLE | F::MD_BITS_PER_SECOND, 0, 1, 2500000, false, "2.5 Mb/s"},
        {"bits per second, integer", F::MD_INTEGER | F::MD_BITS_PER_SECOND, 0, 0, 2500000, true,
         "2 Mb/s"},
        {"kilobits", F::MD_DOUBLE | F::MD_BITS_PER_SECOND, 0, 1, 1500, false, "1.5 Kb/s"},
        {"gigabits", F::MD_DOUBLE | F::MD_BITS_PER_SECOND, 0, 0, 3e9, false, "3. Gb/s"},
        {"bits", F::MD_DOUBLE | F::MD_BITS_PER_SECOND, 0, 0, 1000, false, "1000. b/s"},
        {"watts zero", F::MD_DOUBLE | F::MD_WATTS, 0, 1, 0, false, "0.0 W"},
        {"milliwatts", F::MD_DOUBLE | F::MD_WATTS, 0, 1, 0.005, false, "5.0 mW"},
        {"microwatts", F::MD_DOUBLE | F::MD_WATTS, 0, 1, 0.0005, false, "500.0 uW"},
        {"kilowatts", F::MD_DOUBLE | F::MD_WATTS, 0, 1, 2500, false, "2.5 KW"},
        {"below a microwatt", F::MD_DOUBLE | F::MD_WATTS, 0, 1, 5e-7, false, "0.5 uW"},
        {"negative milliwatts", F::MD_DOUBLE | F::MD_WATTS, 0, 1, -0.005, false, "-5.0 mW"},
        {"watts per square centimetre", F::MD_DOUBLE | F::MD_WATTS | F::MD_SQUARED, 0, 1, 0.005,
         false, "5.0 mW/cm^2"},
        {"square metres", F::MD_DOUBLE | F::MD_MM | F::MD_SQUARED, 0, 1, 2e6, false, "2.0 sqm"},
        {"square kilometres", F::MD_DOUBLE | F::MD_MM | F::MD_SQUARED, 0, 0, 3e12, false,
         "3. sqkm"},
        {"square inches", F::MD_DOUBLE | F::MD_INCHES | F::MD_SQUARED, 0, 0, 5, false, "5. sq\""},
        {"millimetres per second", F::MD_DOUBLE | F::MD_MM | F::MD_PER_SECOND, 0, 0, 5, false,
         "5. mm/s"},
        {"inches per second", F::MD_DOUBLE | F::MD_INCHES | F::MD_PER_SECOND, 0, 0, 5, false,
         "5. \"/s"},
        {"limit of the shown number", F::MD_DOUBLE, 0, 6, 5e12, false, "1099511627776.000000"},
        {"time counter", F::MD_DOUBLE | F::MD_TIME_COUNTER, 0, 0, 3723.5, false,
         "00000001:02:03.500"},
        {"time counter words", F::MD_DOUBLE | F::MD_TIME_COUNTER_HMS, 0, 0, 3725, false,
         "1h  2m  5s"},
    };
    for (const auto& c : cases) {
        KxMixedDataC data = with_flags(c.flags, c.width, c.precision);
        KxCString out;
        if (c.asInteger)
            data.ToString(out, static_cast<int>(c.value), 0);
        else
            data.ToString(out, c.value, 0);
        EXPECT_EQ(text(out), c.expected) << c.what;
    }
}

TEST(MixedData, LocaleFormattingUsesTheObjectsLocale) {
    const char* english = english_locale();
    if (!english) GTEST_SKIP() << "no English locale on this machine";
    KxMixedDataC data(1234.5, 0, 2);
    data.SetLocale(english);
    KxCString out;
    // With 1 the English locale groups the thousands; with 0 the same object ignores its locale.
    EXPECT_EQ(text(data.ToString(out, 1234.5, 1)), "1,234.50");
    EXPECT_EQ(text(data.ToString(out, 1234.5, 0)), "1234.50");
    double value = 0;
    EXPECT_EQ(data.FromString("1,234.50", value, 1), 1234.5);
    // Reading stops at the comma, which the C rules do not know, so only the 1 is taken.
    EXPECT_EQ(data.FromString("1,234.50", value, 0), 1.0) << "the C locale does not group";

    KxMixedDataC bad(1.5, 0, 1);
    bad.SetLocale("no_SUCH.locale");
    EXPECT_EQ(text(bad.ToString(out, 1234.5, 1)), "1234.5") << "an unknown locale falls back to C";
}

TEST(MixedData, TheProcessWideLocaleIsNeverTouched) {
    // A global C++ locale with a comma for a point must not change the C
    // formatting of a value, and formatting in threads must not change the
    // runtime library's locale.
    struct Comma : std::numpunct<char> {
        char do_decimal_point() const override { return ','; }
    };
    const std::locale previous =
        std::locale::global(std::locale(std::locale::classic(), new Comma));
    // With null, setlocale only asks. The answer is copied because later calls may change the text
    // behind the pointer.
    const std::string before = std::setlocale(LC_ALL, nullptr);
    const char* english = english_locale();
    std::vector<std::thread> threads;
    // One counter for each thread: different elements may be written at the same time without a
    // lock.
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                KxMixedDataC data(2.5, 0, 6);
                if (english) data.SetLocale(english);
                KxCString out;
                // Threads 0 and 2 use the C rules, 1 and 3 the object's locale. English writes 2.5
                // in the same way as C, so one expected text serves both.
                data.ToString(out, 2.5, t % 2);
                double v = 0;
                if (text(out) != "2.500000" || data.FromString("2.5", v, t % 2) != 2.5)
                    ++failures[t];
            }
        });
    }
    for (auto& th : threads)
        th.join();
    // Put back once the threads have ended and before the checks, so later tests run under the
    // earlier locale.
    std::locale::global(previous);
    EXPECT_EQ(failures, std::vector<int>(4, 0));
    EXPECT_EQ(std::string(std::setlocale(LC_ALL, nullptr)), before);
}

TEST(MixedData, TextToNumberAndScaling) {
    KxMixedDataC rate = with_flags(F::MD_DOUBLE | F::MD_BITS_PER_SECOND, 0, 1);
    KxCString out;
    // Formatting first is what matters: it leaves the divisor 1e6 in the object, and the "2.5"
    // read next is multiplied by it.
    rate.ToString(out, 2500000.0, 0);
    double value = 0;
    EXPECT_EQ(rate.FromString("2.5", value, 0), 2500000.0);
    EXPECT_EQ(rate.GetDivisor(), 1e6);
    EXPECT_STREQ(rate.GetPostFix(F::MD_BITS_PER_SECOND), " Mb/s");

    // Reading takes the longest number at the front and ignores the rest; text without one gives
    // 0. The type decides how far it goes: "1e3" is 1 as an integer and 1000 as a double, and
    // "0x10" stops at the x in both.
    struct Case {
        const char* input;
        int integer;
        double real;
    } cases[] = {
        {"42", 42, 42},    {"  -17 rest", -17, -17}, {"abc", 0, 0}, {"", 0, 0},
        {"3.75", 3, 3.75}, {"1e3", 1, 1000},         {"+8", 8, 8},  {"0x10", 0, 0},
    };
    for (const auto& c : cases) {
        KxMixedDataC data(0.0, 0, 6);
        int i = -1;
        double d = -1;
        EXPECT_EQ(data.FromString(c.input, i, 0), c.integer) << c.input;
        EXPECT_EQ(data.FromString(c.input, d, 0), c.real) << c.input;
    }

    // Numbers beyond the type are what a stream reading that type gives.
    KxMixedDataC integer(0, 0, 0);
    int i = 0;
    unsigned u = 0;
    unsigned long ul = 0;
    // A number too large or too small is held at the nearest end of the type; it does not wrap
    // round.
    EXPECT_EQ(integer.FromString("3000000000", i, 0), 2147483647);
    // Written as a subtraction because 2147483648 does not fit into an int before the minus is
    // applied.
    EXPECT_EQ(integer.FromString("-3000000000", i, 0), -2147483647 - 1);
    EXPECT_EQ(integer.FromString("5000000000", u, 0), 4294967295u);
    EXPECT_EQ(integer.FromString("3000000000", u, 0), 3000000000u);
    EXPECT_EQ(integer.FromString("3000000000", ul, 0), 3000000000ul);
    integer.FromString("3000000000", 0);
    // This form of FromString stores the number in the object. The null pointer passed to GetValue
    // only chooses the type to be returned.
    EXPECT_EQ(integer.GetValue(static_cast<int*>(nullptr)), 2147483647);

    KxMixedDataC timer = with_flags(F::MD_DOUBLE | F::MD_TIME_COUNTER, 0, 0);
    timer.FromString("1:02:03.5", 0);
    // The digits after the point are read as a count of milliseconds and not as a fraction: 3600 +
    // 120 + 3 seconds and 5 ms make 3723.005. Half a second would have to be written ".500".
    EXPECT_DOUBLE_EQ(timer.GetValue(static_cast<double*>(nullptr)), 3723.005);
    EXPECT_EQ(text(timer.AToString(out, 0)), "00000001:02:03.005");
    KxMixedDataC word("abc", 10);
    word.FromString("xyz", 0);
    EXPECT_EQ(text(word.AToString(out, 0)), "xyz");
}

TEST(MixedData, OwnValueToTextKeepsItsSign) {
    // An unsigned value shows unsigned whatever its size; a signed one signed.
    struct Case {
        // The constructor argument decides the sign. Read as a signed 32-bit number, 3000000000
        // would show as -1294967296, so the rows above 2147483647 tell the two apart.
        KxMixedDataC data;
        const char* shown;
    } cases[] = {
        {KxMixedDataC(3000000000u, 0, 0), "3000000000"},
        {KxMixedDataC(4294967295u, 0, 0), "4294967295"},
        {KxMixedDataC(2147483648u, 0, 0), "2147483648"},
        {KxMixedDataC(7u, 0, 0), "7"},
        {KxMixedDataC(-5, 0, 0), "-5"},
        {KxMixedDataC(2147483647, 0, 0), "2147483647"},
        {KxMixedDataC(3000000000ul, 0, 0), "3000000000"},
    };
    for (auto& c : cases) {
        KxCString out;
        EXPECT_EQ(text(c.data.AToString(out, 0)), c.shown);
    }
}

TEST(MixedData, FormatsThatDoNotScaleShowTheNumberUnchanged) {
    // A divisor set on a format without scaling of its own neither scales the
    // number shown nor changes; the postfix divisor takes it over.
    KxMixedDataC real(0.0, 0, 2);
    // The divisor is remembered but not used: 5000 is shown whole and not as 5.00.
    real.SetDivisor(1000);
    KxCString out;
    EXPECT_EQ(text(real.ToString(out, 5000.0, 0)), "5000.00");
    EXPECT_EQ(real.GetDivisor(), 1000);
    EXPECT_EQ(real.GetPostFixDivisor(), 1000);
    KxMixedDataC mm = with_flags(F::MD_INTEGER | F::MD_MM, 0, 0);
    mm.SetDivisor(10);
    // Dividing by 10 would have given "5 mm".
    EXPECT_EQ(text(mm.ToString(out, 50, 0)), "50 mm");
    EXPECT_EQ(mm.GetDivisor(), 10);

    // A scaling format chooses its divisor whatever was set before.
    KxMixedDataC rate = with_flags(F::MD_DOUBLE | F::MD_BITS_PER_SECOND, 0, 1);
    rate.SetDivisor(7);
    EXPECT_EQ(text(rate.ToString(out, 2500.0, 0)), "2.5 Kb/s");
    // The 7 has been replaced by the divisor that fits 2500, so the object no longer shows what
    // was set.
    EXPECT_EQ(rate.GetDivisor(), 1000);
}

TEST(MixedData, OnlyAWrittenNumberIsLimited) {
    // The limit of 2^40 holds for a number written out, not for the seconds
    // of a time counter.
    KxCString out;
    for (uint32_t unit : {F::MD_TIME_COUNTER, F::MD_TIME_COUNTER_HMS}) {
        KxMixedDataC timer = with_flags(F::MD_DOUBLE | unit, 0, 0);
        // 5e12 seconds are 1388888888 full hours and 3200 seconds, which is 53 minutes and 20
        // seconds. Held at 2^40, the hours would be far fewer.
        timer.ToString(out, 5e12, 0);
        if (unit == F::MD_TIME_COUNTER)
            EXPECT_EQ(text(out), "1388888888:53:20");
        else
            EXPECT_EQ(text(out), "1388888888h 53m 20s");
    }
    KxMixedDataC rate = with_flags(F::MD_DOUBLE | F::MD_BITS_PER_SECOND, 0, 0);
    // The limit comes after the scaling: 5e21 / 1e9 is 5e12, still above 2^40, so 2^40 is written
    // with the unit.
    EXPECT_EQ(text(rate.ToString(out, 5e21, 0)), "1099511627776. Gb/s");
}

TEST(MixedData, TimeCounters) {
    // The counter pads the hours to eight digits and adds milliseconds only when there are some.
    // The words leave out zero hours and minutes, pad minutes and seconds with a space to two
    // places and drop the fraction, so 360000 seconds is "100h  0s".
    struct Out {
        double seconds;
        const char* counter;
        const char* words;
    } outs[] = {
        {0, "00000000:00:00", " 0s"},
        {59, "00000000:00:59", "59s"},
        {65, "00000000:01:05", " 1m  5s"},
        {3725, "00000001:02:05", "1h  2m  5s"},
        {3723.5, "00000001:02:03.500", "1h  2m  3s"},
        {360000, "00000100:00:00", "100h  0s"},
    };
    for (const auto& o : outs) {
        KxCString a, b;
        EXPECT_EQ(text(KxMixedDataC::ToTimeCounterString(a, o.seconds)), o.counter) << o.seconds;
        EXPECT_EQ(text(KxMixedDataC::ToTimeCounterStringHMS(b, o.seconds)), o.words) << o.seconds;
    }
    // Fields are filled from the left, starting with the hours, and missing ones count as 0: "2"
    // is two hours, 7200 seconds. "1.250" has 250 milliseconds and so gives 1.25.
    struct In {
        const char* text;
        double seconds;
    } ins[] = {
        {"1:02:03.5", 3723.005},
        {"2", 7200},
        {"1h  2m  5s", 3725},
        {"00:00:59", 59},
        {"007:00:00", 25200},
        {"", 0},
        {"0:0:1.250", 1.25},
        {"+2", 7200},
        // The fields are unsigned: a minus kept in front of a number does not
        // make the field negative, the number is read as an unsigned one.
        {"-1:00:00", 4294967295.0 * 3600},
    };
    for (const auto& in : ins) {
        // Rows in words are read by the same h:m:s format, so the reader takes both spellings.
        KxMixedDataC timer = with_flags(F::MD_DOUBLE | F::MD_TIME_COUNTER, 0, 0);
        timer.FromString(in.text, 0);
        EXPECT_DOUBLE_EQ(timer.GetValue(static_cast<double*>(nullptr)), in.seconds) << in.text;
    }
}

TEST(MixedData, ValidateInput) {
    // Result 1 means that the text is good and left as typed. Result 0 means that it was mended:
    // offending characters are dropped and the remaining number is written again in the object's
    // format, so "1+5" at precision 1 becomes 15 and then "15.0".
    struct Case {
        const char* what;
        uint32_t flags;
        unsigned width, precision;
        // The x at the end of the large numbers forces the mending, which also holds the number
        // inside its type. Time is stricter: "1:2:3" can be read but is not in the full form, so
        // it is rewritten with result 0. The doubled colon in "1::2" counts as one, which makes
        // the 2 minutes.
        const char* input;
        int result;
        const char* output;
    } cases[] = {
        {"letter in an integer", F::MD_INTEGER, 0, 0, "12a3", 0, "123"},
        {"inner minus in an integer", F::MD_INTEGER, 0, 0, "1-2", 0, "12"},
        {"good integer", F::MD_INTEGER, 0, 0, "42", 1, "42"},
        {"leading minus", F::MD_INTEGER, 0, 0, "-42", 1, "-42"},
        {"sign on an unsigned", F::MD_INTEGER | F::MD_UNSIGNED, 0, 0, "-5", 0, "5"},
        {"large unsigned stays unsigned", F::MD_INTEGER | F::MD_UNSIGNED, 0, 0, "300000000x0", 0,
         "3000000000"},
        {"largest unsigned", F::MD_INTEGER | F::MD_UNSIGNED, 0, 0, "4294967295x", 0, "4294967295"},
        {"large signed held at its end", F::MD_INTEGER, 0, 0, "3000000000x", 0, "2147483647"},
        {"small signed held at its end", F::MD_INTEGER, 0, 0, "-3000000000x", 0, "-2147483648"},
        {"exponent", F::MD_DOUBLE, 0, 6, "1e-5", 1, "1e-5"},
        {"two points", F::MD_DOUBLE, 0, 2, "1.2.3", 0, "1.23"},
        {"plus after a digit", F::MD_DOUBLE, 0, 1, "1+5", 0, "15.0"},
        {"empty", F::MD_INTEGER, 0, 0, "", 1, ""},
        {"postfix is not offending", F::MD_DOUBLE | F::MD_MM, 0, 1, "12 mm", 1, "12 mm"},
        {"mended with its postfix", F::MD_DOUBLE | F::MD_MM, 0, 1, "1x2 mm", 0, "12.0 mm"},
        {"string cut to the width", F::MD_STRING, 4, 0, "abcdef", 0, "abcd"},
        {"string width 0 never cuts", F::MD_STRING, 0, 0, "abcdef", 1, "abcdef"},
        {"canonical time", F::MD_DOUBLE | F::MD_TIME_COUNTER, 0, 0, "00000001:02:03", 1,
         "00000001:02:03"},
        {"short time made canonical", F::MD_DOUBLE | F::MD_TIME_COUNTER, 0, 0, "1:2:3", 0,
         "00000001:02:03"},
        {"double separator", F::MD_DOUBLE | F::MD_TIME_COUNTER, 0, 0, "1::2", 0, "00000001:02:00"},
        {"words become h:m:s", F::MD_DOUBLE | F::MD_TIME_COUNTER_HMS, 0, 0, "1h  2m  5s", 0,
         "00000001:02:05"},
    };
    for (const auto& c : cases) {
        KxMixedDataC data = with_flags(c.flags, c.width, c.precision);
        // The text is passed in and changed in place, so each row needs a copy of its own.
        KxCString t(c.input);
        EXPECT_EQ(data.ValidateInput(t, 0), c.result) << c.what;
        EXPECT_EQ(text(t), c.output) << c.what;
    }
}

// Typing is checked, and a mended text read, under the process-wide locale:
// where that locale writes a comma for the point, "1,5" is a good number.
TEST(MixedData, ValidateInputFollowsTheProcessWideLocale) {
    const std::string before = std::setlocale(LC_ALL, nullptr);
    // A failed setlocale changes nothing, so the test can be skipped without putting anything
    // back.
    if (!std::setlocale(LC_ALL, "de_DE.UTF-8") && !std::setlocale(LC_ALL, "de_DE.utf8"))
        GTEST_SKIP() << "no German locale on this machine";
    KxMixedDataC data = with_flags(F::MD_DOUBLE, 0, 2);
    KxCString good("1,5");
    // Results are only collected while the German locale is set. Checking waits until the old one
    // is back, so the checks run under the usual locale.
    const int goodResult = data.ValidateInput(good, 0);
    KxCString mended("1,5x");
    const int mendedResult = data.ValidateInput(mended, 0);
    std::setlocale(LC_ALL, before.c_str());
    EXPECT_EQ(goodResult, 1);
    EXPECT_EQ(text(good), "1,5");
    EXPECT_EQ(mendedResult, 0);
    EXPECT_EQ(text(mended), "1.50"); // written back without the locale
}

TEST(MixedData, LimitsAndComparison) {
    // The minimum of a double is the smallest positive normal number, as in std::numeric_limits,
    // so 0.0 is not a minimum. For an unsigned value the minimum is 0.
    struct Case {
        const char* what;
        KxMixedDataC value;
        int isMax, isMin;
    } cases[] = {
        {"double 0", KxMixedDataC(0.0, 0, 6), 0, 0},
        {"largest double", KxMixedDataC(std::numeric_limits<double>::max(), 0, 6), 1, 0},
        {"smallest normal double", KxMixedDataC(2.2250738585072014e-308, 0, 6), 0, 1},
        {"int max", KxMixedDataC(0x7FFFFFFF, 0, 0), 1, 0},
        {"int min", KxMixedDataC(static_cast<int>(0x80000000u), 0, 0), 0, 1},
        {"unsigned max", KxMixedDataC(0xFFFFFFFFu, 0, 0), 1, 0},
        {"unsigned 0", KxMixedDataC(0u, 0, 0), 0, 1},
        {"unsigned long without the unsigned bit", KxMixedDataC(0xFFFFFFFFul, 0, 0), 0, 0},
        {"string", KxMixedDataC("x", 4), 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.value.IsMaxValue(), c.isMax) << c.what;
        EXPECT_EQ(c.value.IsMinValue(), c.isMin) << c.what;
    }
    // The limit of an unsigned long is recognised only with the unsigned flag set. The constructor
    // used in the table does not set it, so the same number is no maximum there.
    KxMixedDataC ulong = with_flags(F::MD_ULONG | F::MD_UNSIGNED, 0, 0);
    ulong.SetValue(0xFFFFFFFFul);
    EXPECT_EQ(ulong.IsMaxValue(), 1);

    KxMixedDataC a("same", 10), b("same", 10), c("other", 10);
    // Two separate objects with the same characters are equal, so the content is compared and not
    // the buffers.
    EXPECT_TRUE(a == b);
    EXPECT_TRUE(a != c);
    KxMixedDataC copy(a);
    // Assigning to an object that already holds a string has to replace its old text, a path that
    // the copy above does not take.
    c = a;
    EXPECT_TRUE(copy == a);
    EXPECT_TRUE(c == a);
    KxCString s;
    EXPECT_EQ(text(copy.GetValue(s)), "same");
    // The stored values are compared; the precision of 1 matters for showing them and does not
    // make them equal.
    EXPECT_TRUE(KxMixedDataC(2.5, 0, 1) != KxMixedDataC(2.25, 0, 1));
}

TEST(MixedData, UnitConversion) {
    // Conversion has to be asked for with this flag. Without it, or with a flag that forbids
    // conversion or the postfix, the value comes back as it was, and so do pairs of units that are
    // not known.
    const unsigned on = F::MD_CONVERT;
    struct Case {
        const char* what;
        double value;
        // The integer form gives whole numbers by cutting: 2 inches are 50.8 mm and come out as
        // 50, not 51.
        bool integer;
        unsigned flags, from, to, precision;
        // The factor counts only for the custom unit: going to it multiplies, 3 * 2.5 = 7.5, and
        // coming from it divides. An inch is 25.4 mm or 72 points, and squared inches use 25.4 *
        // 25.4 = 645.16.
        double factor, expected;
    } cases[] = {
        {"integer inches to mm", 2, true, on, F::MD_INCHES, F::MD_MM, 0, 1, 50},
        {"double inches to mm", 2, false, on, F::MD_INCHES, F::MD_MM, 3, 1, 50.8},
        {"conversion not enabled", 2, false, 0, F::MD_INCHES, F::MD_MM, 3, 1, 2},
        {"conversion disabled wins", 2, false, on | F::MD_NO_CONVERT, F::MD_INCHES, F::MD_MM, 3, 1,
         2},
        {"no postfix, no conversion", 2, false, on | F::MD_NO_POSTFIX, F::MD_INCHES, F::MD_MM, 3, 1,
         2},
        {"same unit", 2, false, on, F::MD_MM, F::MD_MM, 3, 1, 2},
        {"mm to inches", 50.8, false, on, F::MD_MM, F::MD_INCHES, 3, 1, 2},
        {"points to inches", 144, false, on, F::MD_POINTS, F::MD_INCHES, 3, 1, 2},
        {"inches to points", 2, false, on, F::MD_INCHES, F::MD_POINTS, 3, 1, 144},
        {"points to mm", 72, false, on, F::MD_POINTS, F::MD_MM, 3, 1, 25.4},
        {"mm to points", 25.4, false, on, F::MD_MM, F::MD_POINTS, 3, 1, 72},
        {"dpi to dots per mm", 254, false, on, F::MD_DPI, F::MD_MM, 3, 1, 10},
        {"dots per mm to dpi", 10, false, on, F::MD_MM, F::MD_DPI, 3, 1, 254},
        {"points to dpi", 2, false, on, F::MD_POINTS, F::MD_DPI, 3, 1, 144},
        {"integer mm to inches cut", 30, true, on, F::MD_MM, F::MD_INCHES, 0, 1, 1},
        {"to a custom unit", 3, false, on, F::MD_MM, F::MD_CUSTOM_UNIT, 3, 2.5, 7.5},
        {"from a custom unit", 7.5, false, on, F::MD_CUSTOM_UNIT, F::MD_MM, 3, 2.5, 3},
        {"square inches to mm", 1, false, on | F::MD_SQUARED, F::MD_INCHES, F::MD_MM, 3, 1, 645.16},
        {"square mm to inches", 645.16, false, on | F::MD_SQUARED, F::MD_MM, F::MD_INCHES, 3, 1, 1},
        {"other squared pairs stay", 2, false, on | F::MD_SQUARED, F::MD_POINTS, F::MD_MM, 3, 1, 2},
        {"unknown pair stays", 2, false, on, F::MD_PERCENT, F::MD_MM, 3, 1, 2},
    };
    for (const auto& c : cases) {
        const double got =
            c.integer ? KxMixedDataC::ConvertBetweenUnits(static_cast<int>(c.value), c.flags,
                                                          c.from, c.to, c.precision, c.factor)
                      : KxMixedDataC::ConvertBetweenUnits(c.value, c.flags, c.from, c.to,
                                                          c.precision, c.factor);
        // A small tolerance is needed, since 25.4 has no exact binary form and the results may
        // differ in the last digits.
        EXPECT_NEAR(got, c.expected, 1e-9) << c.what;
    }
    KxMixedDataC data = with_flags(F::MD_DOUBLE | F::MD_CONVERT, 0, 3);
    double v = 2;
    // The member form takes flags and precision from the object and changes the variable in place,
    // besides returning the result.
    EXPECT_NEAR(data.ConvertBetweenUnits(&v, F::MD_INCHES, F::MD_MM, 1), 50.8, 1e-9);
    EXPECT_NEAR(v, 50.8, 1e-9);
}

} // namespace
