// The engine calibration's dumps, the memory dump, the status-bit names and
// the record's small accessors.
#include <gtest/gtest.h>

#include <limits>
#include <sstream>

#include "MemoryDump.h"
#include "calibration_testing.h"

using namespace KxErrors;

// Whether code outside a register bar's friends can set its values.
template <class BarT> constexpr bool kGripSettable = requires(BarT& bar) {
    // Inside a template's requires-expression, a call that access control forbids makes the result
    // false. The same call written on a concrete type outside a template would stop the
    // compilation instead, so the bar type has to be a parameter.
    bar.SetGripMM(1.0);
};
template <class BarT> constexpr bool kOffsetSettable = requires(BarT& bar) {
    bar.SetOffsetMM(1.0);
};
template <class BarT> constexpr bool kCentredSettable = requires(BarT& bar) {
    bar.SetIsCentred(1);
};
template <class BarT> constexpr bool kCalibratedSettable = requires(BarT& bar) {
    bar.SetIsCalibrated(1);
};

namespace {

TEST(EngineCalibrationDumpTest, ANewRecordDumpsItsDefaults) {
    TestEngineCalibrationC cal;
    std::ostringstream os;
    os << cal;
    const std::string text = os.str();
    // Matching fragments leaves the order of the fields open, and lets the GUID's value vary
    // because its line is matched only up to the equals sign. The tabs and newlines are part of
    // the match, so nesting depth and the full value are checked.
    for (const char* part :
         {"EngineCalibrationC {\n", "\tCalibrationC {\n", "\t\tm_Name = calpage\n",
          "\tm_NominalDrumRadiusMM = 270\n", "\tm_MaxTravelMM = 688\n",
          "\tm_DrumStartAngle = 00000000000165\n", "\tm_BrightupAngle = -100\n",
          "\tm_Identity = Zt\n", "\tm_MinLaserPower = 0000000010\n",
          "\tm_SleepTimeHalfMinutes = 20\n", "\tm_LaserPixelBalance = 65534\n",
          "\tm_BallScrewGUID = ", "\tm_BallScrewSwitchDistance = 08e+02\n",
          "\tm_RegisterBars[1].m_dGripMM = 12\n", "\tm_RegisterBars[1].m_Flags.m_Byte = 1\n"})
        EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
    EXPECT_EQ(text.substr(text.size() - 2), "}\n");
    // The tilt table's values are not part of the streamed form, though the record holds them.
    EXPECT_EQ(text.find("m_PastStopDutyCycle"), std::string::npos);
}

// The values written with their own precision and width are the stream's
// general form with that many significant digits, padded with zeros.
TEST(EngineCalibrationDumpTest, ShapedValuesUseTheirSignificantDigits) {
    // The widths are 14, 10 and 6 characters. The distance has two significant digits, so 800 has
    // too large an exponent for plain notation and becomes 8e+02, padded to 08e+02. 812.34 becomes
    // 8.1e+02, which is already seven characters and gets no padding, and 1024.5 rounds to 1e+03,
    // padded to 01e+03.
    const struct {
        double angle, power, distance;
        const char *angleText, *powerText, *distanceText;
    } cases[] = {
        {165.0, 10.0, 800.0, "00000000000165", "0000000010", "08e+02"},
        {165.5, 12.25, 812.34, "000000000165.5", "0000012.25", "8.1e+02"},
        {5.25, 100.0, 1024.5, "00000000005.25", "0000000100", "01e+03"},
    };
    for (const auto& c : cases) {
        TestEngineCalibrationC cal;
        cal.m_DrumStartAngle = c.angle;
        cal.m_MinLaserPower = c.power;
        cal.m_BallScrewSwitchDistance = c.distance;
        std::ostringstream os;
        os << cal;
        const std::string text = os.str();
        // Each part runs from the tab to the newline, so surplus padding or further digits would
        // make the match fail.
        for (const std::string& part :
             {std::string("\tm_DrumStartAngle = ") + c.angleText + "\n",
              std::string("\tm_MinLaserPower = ") + c.powerText + "\n",
              std::string("\tm_BallScrewSwitchDistance = ") + c.distanceText + "\n"})
            EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
        // The stream's own format is as it was: the next value is general.
        EXPECT_NE(text.find("\tm_BrightupAngle = -100\n"), std::string::npos) << text;
    }
}

TEST(EngineCalibrationDumpTest, OneLineFormsSelectTheirGroups) {
    TestEngineCalibrationC cal;
    std::ostringstream os;
    // An unusual fill character shows whether the formatter leaves the caller's stream with the
    // fill it came with.
    os.fill('#');
    // Zero as the second argument gives the general form with the base part and both register
    // bars. A provider code such as BALL_SCREW, used further down, narrows the text to that
    // device's group.
    cal.FormatToBuffer(os, 0);
    EXPECT_EQ(os.fill(), '#');
    const std::string text = os.str();
    EXPECT_EQ(text.find('\n'), std::string::npos);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(text.rfind("EngineCalibrationC {Calibration {m_Name = calpage, m_ClassVersion = 2, "
                         "m_Type = 1, m_SubClassVersion = 8, m_GUID = ",
                         0),
              0u)
        << text;
    EXPECT_NE(text.find(", }, \tm_RegisterBars[0].m_dGripMM = 10,\tm_RegisterBars[0].m_dOffsetMM "
                        "= 0,\tm_RegisterBars[0].m_Flags.m_Byte = 0,\tm_RegisterBars[1]."
                        "m_dGripMM = 12,\tm_RegisterBars[1].m_dOffsetMM = 0,\tm_RegisterBars[1]."
                        "m_Flags.m_Byte = 1,}"),
              std::string::npos)
        << text;

    std::ostringstream ballScrew;
    cal.FormatToBuffer(ballScrew, KxControlObjectProviderC::BALL_SCREW);
    EXPECT_NE(ballScrew.str().find("m_BallScrewGUID"), std::string::npos);
    EXPECT_EQ(ballScrew.str().find("m_NominalDrumRadiusMM"), std::string::npos);

    // Through the log stream only when the line is written.
    LogCapture capture;
    LogCapture::SetLevel(0);
    {
        // The inner scope destroys the log stream before the capture is read, so text it might
        // still write at its end would be noticed too.
        KxLogStreamC log;
        KxSetMessageLevel(log, 3) << cal << std::endl;
    }
    EXPECT_TRUE(LogCapture::Take().empty());
    // This test has no fixture to reset the level, and a level of 0 would silence the log for
    // later tests in the same process.
    LogCapture::SetLevel(100);
}

// The address is only a label for the output; the bytes come from the vector.
std::string Dump(unsigned address, const std::vector<unsigned char>& data, bool chars) {
    std::ostringstream os;
    DumpMemory(os, address, data.data(), static_cast<unsigned>(data.size()), chars);
    return os.str();
}

TEST(MemoryDumpTest, LinesRepeatsAndLimits) {
    const std::string zeros16 = " 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00";
    const std::string dots = "  " + std::string(16, '.');
    // Two equal lines are both written out here. The 64 bytes of the next case make four equal
    // lines, of which the first is printed and the other three become (*3).
    EXPECT_EQ(Dump(0x1000, std::vector<unsigned char>(32, 0), true),
              "00001000" + zeros16 + dots + "\n00001010" + zeros16 + dots);
    EXPECT_EQ(Dump(0, std::vector<unsigned char>(64, 0), false), "00000000" + zeros16 + "\n(*3)");

    std::vector<unsigned char> seventeen(17);
    for (unsigned i = 0; i < 17; ++i)
        seventeen[i] = static_cast<unsigned char>('A' + i);
    // The 17th byte stands alone on its line. Fifteen missing bytes at three characters each, plus
    // the two-space gap, give 47 spaces, which keeps Q in the character column.
    EXPECT_EQ(Dump(0xABCDEF00, seventeen, true),
              "ABCDEF00 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50  ABCDEFGHIJKLMNOP\n"
              "ABCDEF10 51" +
                  std::string(47, ' ') + "Q");
    // Empty input gives no output at all, not even an address.
    EXPECT_EQ(Dump(0, {}, true), "");

    // A thousand lines at most.
    std::vector<unsigned char> many(16 * 1200);
    // Each 16-byte line is filled with its line number modulo 256. Neighbouring lines therefore
    // differ and none can be folded into a repeat count, which would lower the number of lines.
    for (std::size_t i = 0; i < many.size(); ++i)
        many[i] = static_cast<unsigned char>(i / 16);
    many[5] = 0xFF;
    const std::string big = Dump(0, many, false);
    std::size_t lines = 0;
    for (char c : big)
        lines += c == '\n';
    EXPECT_EQ(lines, 1000u);

    const unsigned short words[] = {0x1234, 0xABCD, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
    std::ostringstream os;
    // The size is in bytes and is odd on purpose: 35 bytes hold 17 whole words, and the last half
    // word must be dropped because it lies beyond the array. Eight words fill a line, so the
    // address grows by 0x10 each time, and a space follows every word, the last included.
    DumpMemoryWords(os, 0x10, words, sizeof(words) + 1);
    EXPECT_EQ(os.str(), "00000010 1234 ABCD 0000 0000 0000 0000 0000 0000 \n"
                        "00000020 0000 0000 0000 0000 0000 0000 0000 0000 \n"
                        "00000030 0007 ");
}

TEST(MemoryDumpTest, LineRoutines) {
    EXPECT_TRUE(CheckOnlyPrintable(""));
    EXPECT_TRUE(CheckOnlyPrintable("plain text"));
    LogCapture capture;
    // The escape ends at 01 because z is not a hexadecimal digit; a letter from a to f in its
    // place would be read as part of the number.
    EXPECT_FALSE(CheckOnlyPrintable("ab\x01z"));
    EXPECT_TRUE(LogCapture::Contains("unprintable"));
    char buffer[5];
    // The size counts the terminator, so 5 gives four spaces and a closing zero.
    SpaceFill(buffer, 5);
    EXPECT_STREQ(buffer, "    ");
}

TEST(StatusBitNameTest, NamesLookBothWays) {
    unsigned index = 99;
    EXPECT_TRUE(StatusBitIndexFromString("Vacuum_On", &index));
    EXPECT_EQ(index, 12u);
    EXPECT_TRUE(StatusBitIndexFromString("BallScrew_AtLeft", &index));
    EXPECT_EQ(index, 0u);
    // The successful lookup above left 0 in the variable, so it is set back to 99 to show that
    // failed lookups do not write to it. The lookup also distinguishes upper and lower case.
    index = 99;
    EXPECT_FALSE(StatusBitIndexFromString("vacuum_on", &index));
    EXPECT_FALSE(StatusBitIndexFromString("", &index));
    EXPECT_EQ(index, 99u);
}

TEST(EngineCalibrationAccessTest, AccessorsAndConversions) {
    TestEngineCalibrationC cal;
    // 0x8014 is the top bit plus 20 half minutes. The top bit turns sleep off but is left out of
    // the time: 20 x 30000 ms is 600000 ms.
    cal.m_SleepTimeHalfMinutes = 0x8014;
    EXPECT_EQ(cal.bIsSleepEnabled(), 0);
    EXPECT_EQ(cal.GetSleepTimeMS(), 600000u);

    cal.SetMaxLaserPowerW(0.12345);
    EXPECT_EQ(cal.m_MaxLaserPower100UW, 1234u);
    EXPECT_DOUBLE_EQ(cal.GetMaxLaserPowerW(), 0.1234);

    // The three arguments start with values other than null and zero, so the null buffer checked
    // below must have been stored by the call.
    unsigned char* buffer = reinterpret_cast<unsigned char*>(&cal);
    unsigned offset = 7, size = 9;
    EXPECT_EQ(cal.GetMemParams(&buffer, &offset, &size), 0);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(cal.IsToFile(), 1);
    EXPECT_EQ(cal.IsEEPromLoadSave(), 0);
    unsigned char image[4];
    cal.SetMemParams(image, 1, 4);
    EXPECT_EQ(cal.bIsEEpromLoadSave(), 1);
    EXPECT_EQ(cal.IsEEPromLoadSave(), 1);
    // The array is declared after the record and so is destroyed before it; the record is given a
    // null image again first.
    cal.SetMemParams(nullptr, 0, 0);

    uint16_t value = 0;
    EXPECT_EQ(cal.GetVideoPixelBalance(value), e_NoError);
    EXPECT_EQ(value, 0xFFFE);
    EXPECT_EQ(cal.GetVideoPrecompensation(value), e_NoError);
    EXPECT_EQ(value, 4);
    EXPECT_EQ(cal.GetVideoDiodeDischarge(value), e_NoError);
    EXPECT_EQ(value, 3);

    const EngineCalibrationC::RegisterBarDataC* bar = nullptr;
    EXPECT_EQ(cal.GetRegisterBarData(1, bar), e_NoError);
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->GetGripMM(), 12.0);
    EXPECT_EQ(bar->IsCentred(), 1);
    const EngineCalibrationC::RegisterBarDataC* before = bar;
    // Index 2 is one past the last bar. The call has to fail without touching the output pointer,
    // so a caller keeps the bar it had.
    EXPECT_EQ(cal.GetRegisterBarData(2, bar), 2006);
    EXPECT_EQ(bar, before);
    EXPECT_TRUE(LogCapture::Contains("nBarSideID out of range: do not have: 0 <= 2 < 2"));

    EngineCalibrationC::RegisterBarDataC flags;
    // Any non-zero argument must be stored as the single flag, so 5 reads back as 1.
    TestEngineCalibrationC::SetCentred(flags, 5);
    TestEngineCalibrationC::SetCalibrated(flags, 0);
    EXPECT_EQ(flags.IsCentred(), 1);
    EXPECT_EQ(flags.IsCalibrated(), 0);
    // A bar is changed only by its record and the page that edits it.
    using BarT = EngineCalibrationC::RegisterBarDataC;
    // Checked at compile time on the plain bar type. BarAccessC would not do here, since it makes
    // two of the setters public.
    static_assert(!kGripSettable<BarT> && !kOffsetSettable<BarT>);
    static_assert(!kCentredSettable<BarT> && !kCalibratedSettable<BarT>);

    double duty = 0;
    unsigned timeOut = 0, up = 0, down = 0;
    cal.GetTiltTableParameters(&duty, &timeOut, &up, &down);
    // One step of the stored byte is 100/255, about 0.39 percent, so this tolerance still tells
    // neighbouring stored values apart.
    EXPECT_NEAR(duty, 22.35, 0.01);
    EXPECT_EQ(timeOut, 1003u);
    EXPECT_EQ(up, 229u);
    EXPECT_EQ(down, 116u);
    // The duty cycle and time-out are scaled so that 100 percent and 1024 both become 255. The two
    // angles are not scaled or capped but keep their low byte: 300 - 256 is 44.
    cal.SetTiltTableParameters(100.0, 1024, 300, 7);
    EXPECT_EQ(cal.m_PastStopDutyCycle, 255);
    EXPECT_EQ(cal.m_PastStopTimeout, 255);
    EXPECT_EQ(cal.m_NearlyUp, 44);
    EXPECT_EQ(cal.m_NearlyDown, 7);
    cal.SetTiltTableParameters(150.0, 5000, 0, 0);
    EXPECT_EQ(cal.m_PastStopDutyCycle, 255);
    EXPECT_EQ(cal.m_PastStopTimeout, 255);
    // A time-out whose product with 255 passes 32 bits is still capped.
    cal.SetTiltTableParameters(0.0, 20000000u, 0, 0);
    EXPECT_EQ(cal.m_PastStopTimeout, 255);

    // A version above the record's own 8 is brought down to 8, while an older one such as 3 passes
    // unchanged.
    EXPECT_EQ(cal.VerifySubClassVersion(12), 8u);
    EXPECT_EQ(cal.VerifySubClassVersion(3), 3u);
    EXPECT_EQ(cal.VerifySubClassType(CalibrationC::PLATE), CalibrationC::ENGINE);
    EXPECT_EQ(cal.GetBridgeComportID(), 0xFFFFFFFFu);
    EXPECT_EQ(cal.GetUseBridgeProtocol(), -1);
    EXPECT_EQ(cal.IsBridgeFitted(), 0);
}

TEST(EngineCalibrationAccessTest, SetDefaultsKeepsWhatItDoesNotOwn) {
    TestEngineCalibrationC cal;
    IdleTransportC transport;
    MemoryBoardC shutter(transport, "Shutter", "ShutterBoard", 256);
    cal.SetShutter(&shutter);
    cal.SetGUID(MakeGuid(11));
    cal.m_NominalDrumRadiusMM = 250;
    cal.SetIdentity("Other");
    // The values differ from the defaults, so the checks can tell a field that was reset from one
    // that was kept. Flags of 2 mean calibrated but not centred.
    cal.SetBar(0, 3, 4, 2);
    cal.SetBar(1, 5, 6, 2);
    cal.m_BallScrewGUID = MakeGuid(12);
    cal.m_FurtherDouble0 = 1.0;
    cal.m_FurtherDouble1 = 2.0;
    cal.SetDefaults();
    EXPECT_EQ(cal.m_FurtherDouble0, 476.78);
    EXPECT_EQ(cal.m_FurtherDouble1, 607.28);
    EXPECT_EQ(cal.m_NominalDrumRadiusMM, 270.0);
    EXPECT_STREQ(cal.m_Identity, "Zt");
    // Bar 0 keeps its grip, while bar 1 has its grip and centred flag reset but keeps its offset.
    EXPECT_EQ(cal.m_RegisterBars[0].GetGripMM(), 3.0);
    EXPECT_EQ(cal.m_RegisterBars[1].GetGripMM(), 12.0);
    EXPECT_EQ(cal.m_RegisterBars[1].GetOffsetMM(), 6.0);
    EXPECT_EQ(cal.BarFlags(1), 3); // centred set, calibrated kept
    EXPECT_TRUE(cal.GetGUID().IsValid());
    EXPECT_TRUE(cal.m_BallScrewGUID.IsValid());

    // Copies carry every field.
    cal.m_FurtherDouble0 = 3.5;
    cal.m_FurtherDouble1 = 4.5;
    TestEngineCalibrationC copy(cal);
    EXPECT_EQ(copy.m_RegisterBars[0].GetOffsetMM(), 4.0);
    EXPECT_EQ(copy.m_FurtherDouble0, 3.5);
    EXPECT_EQ(copy.m_FurtherDouble1, 4.5);
    TestEngineCalibrationC assigned;
    // The cast makes this an assignment of EngineCalibrationC itself, the class whose copying is
    // under test, not of the test subclass.
    static_cast<EngineCalibrationC&>(assigned) = cal;
    EXPECT_EQ(assigned.m_RegisterBars[0].GetGripMM(), 3.0);
    EXPECT_EQ(assigned.m_FurtherDouble0, 3.5);
    EXPECT_EQ(assigned.m_FurtherDouble1, 4.5);
    const GUID a = assigned.GetGUID();
    const GUID b = cal.GetGUID();
    EXPECT_TRUE(a == b);
}

// The power is kept in 100 uW units, truncated; a power with no such value
// (negative, not a number, beyond the field) leaves the stored one alone.
TEST(EngineCalibrationAccessTest, MaxLaserPowerTakesOnlyWhatTheFieldHolds) {
    // The starting value 77 shows whether a refused power left the field alone. 0.12345 W is
    // 1234.5 units and loses its half; 429496.7296 W is 4294967296 units, exactly one more than 32
    // bits can hold.
    const struct {
        double watts;
        uint32_t stored;
    } cases[] = {
        {0.12345, 1234u},
        {-0.5, 77u},
        {std::numeric_limits<double>::quiet_NaN(), 77u},
        {429496.7296, 77u},
    };
    for (const auto& c : cases) {
        TestEngineCalibrationC cal;
        cal.m_MaxLaserPower100UW = 77;
        cal.SetMaxLaserPowerW(c.watts);
        EXPECT_EQ(cal.m_MaxLaserPower100UW, c.stored) << c.watts;
    }
}

} // namespace
