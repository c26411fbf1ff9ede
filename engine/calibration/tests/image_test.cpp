// The engine calibration in the controller boards' EEPROMs: the image's
// bytes, the header checks, room in the image, the ball-screw group, the
// listener, the version gates, change detection and the GUID checks.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstddef>

#include "calibration_testing.h"

using namespace KxErrors;

namespace {

// Little-endian bytes, written independently of the record's encoders.
class BytesC {
public:
    // The buffer is filled with zeros and keeps its size, so places that are skipped read as zero.
    // The cursor pos is public because OlderImage moves it by hand to reach the register bars.
    explicit BytesC(std::size_t size) : bytes(size, 0) {}
    // at() throws once the cursor passes the end, so a layout that is too long fails the test
    // instead of growing the image.
    void u8(unsigned v) { bytes.at(pos++) = static_cast<uint8_t>(v); }
    void u16(unsigned v) {
        u8(v & 0xFF);
        u8((v >> 8) & 0xFF);
    }
    // The low half goes first, and u8 masks nothing itself, so u16 has to cut each byte out:
    // 0x12345678 becomes 78 56 34 12.
    void u32(uint32_t v) {
        u16(v & 0xFFFF);
        u16(v >> 16);
    }
    // Copies the bit pattern of the double instead of converting its value, so signed zeros and
    // extreme values keep their exact bits.
    void f64(double d) {
        uint64_t bits;
        std::memcpy(&bits, &d, 8);
        u32(static_cast<uint32_t>(bits));
        u32(static_cast<uint32_t>(bits >> 32));
    }
    // Writes exactly n bytes: a shorter string is padded with zeros, and a longer one is cut
    // without a terminating zero.
    void text(const std::string& s, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i)
            u8(i < s.size() ? static_cast<unsigned char>(s[i]) : 0);
    }
    // Only the first field varies. The rest is the same fixed tail that the saved-header test
    // expects from MakeGuid: EF BE 11 4A, then 10 to 17.
    void guid(uint32_t data1) {
        u32(data1);
        u16(0xBEEF);
        u16(0x4A11);
        for (int i = 0; i < 8; ++i)
            u8(0x10 + i);
    }
    std::vector<uint8_t> bytes;
    std::size_t pos = 0;
};

// The top byte is cast before its shift, because a byte of 0x80 or more shifted by 24 would not
// fit in a signed int.
uint32_t LE32(const std::vector<uint8_t>& b, std::size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
// Collects the bytes from the highest address down, so the byte at `at` ends up lowest, then
// copies the pattern into a double.
double LE64(const std::vector<uint8_t>& b, std::size_t at) {
    uint64_t bits = 0;
    for (int i = 7; i >= 0; --i)
        bits = bits << 8 | b[at + i];
    double d;
    std::memcpy(&d, &bits, 8);
    return d;
}
// Does not check its range: at + n must not exceed the size of the vector.
std::vector<uint8_t> Slice(const std::vector<uint8_t>& b, std::size_t at, std::size_t n) {
    return std::vector<uint8_t>(b.begin() + at, b.begin() + at + n);
}

// A record with no parameters of its own.
class BareRecordC : public CalibrationC {
public:
    // Saving this record writes the common header and nothing after it, which lets a test measure
    // the room the header needs by itself.
    BareRecordC() : CalibrationC(MakeGuid(1), "bare", 1, PLATE) {}
    KxErrorT SaveParameters() override { return e_NoError; }
    KxErrorT LoadParameters() override { return e_NoError; }
    CalTypeT VerifySubClassType(CalTypeT) const override { return PLATE; }
    // Returns the version it was given, so no sub-class version is turned down and only the base
    // class's own checks remain.
    unsigned VerifySubClassVersion(unsigned found) const override { return found; }
    using CalibrationC::m_ClassVersion;
};

// Fixture with two boards of 256 bytes each, one for the shutter and one for the ball screw, both
// standing on one idle transport. The engine image takes bytes 32 to 253 of the shutter's EEPROM.
// The ball-screw board holds the switch distance at 32, a copy of the GUID at 238 and an option
// byte at 254. Tests attach records to these boards, save through one record and usually load
// through a fresh one, so values can't survive in the object alone.
class EngineImageTest : public CalibrationTestBase {
protected:
    // Both EEPROMs start at 0xFF. A save writes zeros into its unused places, so a byte still at
    // 0xFF shows that it was not touched.
    void SetUp() override {
        CalibrationTestBase::SetUp();
        shutter.eeprom.bytes.assign(256, 0xFF);
        ballScrew.eeprom.bytes.assign(256, 0xFF);
    }
    // The record gets pointers to the fixture's boards. Several records in one test may share
    // them, which is how one record reads what another wrote.
    void Attach(TestEngineCalibrationC& cal) {
        cal.SetShutter(&shutter);
        cal.SetBallScrew(&ballScrew);
    }
    // A copy of the 222 image bytes that start at 32. Byte 254 is the first one behind them.
    std::vector<uint8_t> Image() const { return Slice(shutter.eeprom.bytes, 32, 222); }

    // Declared before the boards because they take it in their constructors, and members are built
    // in the order of declaration.
    IdleTransportC transport;
    MemoryBoardC shutter{transport, "Shutter", "ShutterBoard", 256};
    MemoryBoardC ballScrew{transport, "BallScrew", "BallScrewBoard", 256};
};

TEST_F(EngineImageTest, SavedHeaderHasTheFieldsAtTheirOffsets) {
    static_assert(offsetof(CalibrationImageHeaderT, classVersion) == 16);
    static_assert(offsetof(CalibrationImageHeaderT, type) == 20);
    static_assert(offsetof(CalibrationImageHeaderT, subClassVersion) == 24);
    static_assert(offsetof(CalibrationImageHeaderT, day) == 28);
    // The time stamp takes nine bytes, 28 to 36, so the write count follows at 37 without
    // alignment.
    static_assert(offsetof(CalibrationImageHeaderT, eepromWrites) == 37);

    TestEngineCalibrationC cal;
    Attach(cal);
    cal.SetGUID(MakeGuid(0x12345678));
    ASSERT_EQ(cal.Save(nullptr), e_NoError);
    const std::vector<uint8_t> img = Image();
    // The first three GUID fields are stored low byte first, while the last eight bytes keep their
    // order.
    EXPECT_EQ(Slice(img, 0, 16),
              (std::vector<uint8_t>{0x78, 0x56, 0x34, 0x12, 0xEF, 0xBE, 0x11, 0x4A, 0x10, 0x11,
                                    0x12, 0x13, 0x14, 0x15, 0x16, 0x17}));
    EXPECT_EQ(LE32(img, 16), 2u); // class version
    EXPECT_EQ(LE32(img, 20), 1u); // ENGINE
    EXPECT_EQ(LE32(img, 24), 8u); // sub-class version
    const SYSTEMTIME& t = cal.GetLastModified();
    // The expected bytes come from the record's own time stamp, so the test does not depend on the
    // clock.
    EXPECT_EQ(Slice(img, 28, 9),
              (std::vector<uint8_t>{uint8_t(t.wDay), uint8_t(t.wMonth), uint8_t(t.wYear & 0xFF),
                                    uint8_t(t.wYear >> 8), uint8_t(t.wHour), uint8_t(t.wMinute),
                                    uint8_t(t.wSecond), uint8_t(t.wMilliseconds & 0xFF),
                                    uint8_t(t.wMilliseconds >> 8)}));
    EXPECT_EQ(LE32(img, 37), 1u); // first save
    // The primary parameters follow at 41, the register bars fill the end.
    EXPECT_EQ(LE64(img, 41), 270.0);
    EXPECT_EQ(LE64(img, 49), 688.0);
    // The identity starts at 89, after six doubles from 41 (41 + 48). Its field is 64 bytes long
    // and ends at 153, where the minimum laser power begins.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&img[89])), "Zt");
    EXPECT_EQ(img[161] | img[162] << 8, 20);
    EXPECT_EQ(LE32(img, 165), 600u);
    EXPECT_EQ(img[171] | img[172] << 8, 0xFFFE);
    EXPECT_EQ(img[181] | img[182] << 8, 3);
    // The primary parameters end at 183 and the bars begin at 188. The five bytes between them are
    // written as zeros, not left at 0xFF.
    EXPECT_EQ(Slice(img, 183, 5), std::vector<uint8_t>(5, 0));
    // Each bar takes 17 bytes: grip, offset and one flag byte. Two bars make 34, so the block
    // starts at 222 - 34 = 188 and the second bar at 205.
    EXPECT_EQ(LE64(img, 188), 10.0);
    EXPECT_EQ(LE64(img, 196), 0.0);
    EXPECT_EQ(img[204], 0);
    EXPECT_EQ(LE64(img, 205), 12.0);
    EXPECT_EQ(img[221], 1);
    // Outside the region the EEPROM is untouched.
    EXPECT_EQ(Slice(shutter.eeprom.bytes, 0, 32), std::vector<uint8_t>(32, 0xFF));
    EXPECT_EQ(shutter.eeprom.bytes[254], 0xFF);

    // The ball-screw board: distance 800 mm as 40000, the GUID, the option byte.
    const std::vector<uint8_t>& bs = ballScrew.eeprom.bytes;
    // 800 / 0.02 = 40000 = 0x9C40, stored low byte first.
    EXPECT_EQ(bs[32], 0x40);
    EXPECT_EQ(bs[33], 0x9C);
    // The board carries the same sixteen GUID bytes as the image, which is what VerifyGUIDs later
    // relies on to tell whether the two boards belong together.
    EXPECT_EQ(Slice(bs, 238, 16), Slice(img, 0, 16));
    EXPECT_EQ(bs[254], 0);
    EXPECT_EQ(Slice(bs, 0, 32), std::vector<uint8_t>(32, 0xFF));
    // Nothing between the distance and the GUID is written, so other data on the board would
    // survive a save.
    EXPECT_EQ(Slice(bs, 34, 238 - 34), std::vector<uint8_t>(238 - 34, 0xFF));

    // A second save to the same boards has to raise the count both in the image and in the record.
    ASSERT_EQ(cal.Save(nullptr), e_NoError);
    EXPECT_EQ(LE32(Image(), 37), 2u);
    EXPECT_EQ(cal.GetnEEpromWrites(), 2u);
}

TEST(CalibrationEncodingTest, BinaryFormsAsTheLayoutGivesThem) {
    unsigned char out[16] = {};
    // The year 2004 is 0x07D4 and gives D4 07; 999 milliseconds are 0x03E7 and give E7 03.
    EXPECT_EQ(ToBytes(out, MakeTime(31, 12, 2004, 23, 59, 58, 999), 16), 9u);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 9),
              (std::vector<uint8_t>{0x1F, 0x0C, 0xD4, 0x07, 0x17, 0x3B, 0x3A, 0xE7, 0x03}));
    SYSTEMTIME back{};
    // Set to a value that is not zero, so the check below can see that reading clears the field.
    back.wDayOfWeek = 5;
    EXPECT_EQ(FromBytes(out, back, 16), 9u);
    EXPECT_EQ(back.wYear, 2004);
    EXPECT_EQ(back.wMilliseconds, 999);
    EXPECT_EQ(back.wDayOfWeek, 0); // not stored

    // An elapsed time is stored as one double in seconds: 3600 + 2 * 60 + 3 = 3723. Reading splits
    // it into hours, minutes and seconds again.
    CalibrationC::StatsTimeT elapsed{1, 2, 3};
    EXPECT_EQ(ToBytes(out, elapsed, 8), 8u);
    double seconds = 0;
    FromBytes(out, seconds, 8);
    EXPECT_EQ(seconds, 3723.0);
    CalibrationC::StatsTimeT read{};
    FromBytes(out, read, 8);
    EXPECT_EQ(read.hours, 1u);
    EXPECT_EQ(read.minutes, 2);
    EXPECT_EQ(read.seconds, 3);
    // A stored time that no unsigned number holds reads as nothing elapsed.
    const double negative = -5.0;
    ToBytes(out, negative, 8);
    FromBytes(out, read, 8);
    EXPECT_EQ(read.hours + read.minutes + read.seconds, 0u);

    // The four characters fill the field and leave no room for an end, so the last one is lost and
    // the text reads back as "abc".
    char text[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(ToBytes(out, text, 4), 4u);
    char readText[4] = {};
    EXPECT_EQ(FromBytes(out, readText, 4), 4u);
    EXPECT_STREQ(readText, "abc");
    // With no room at all nothing is consumed, and the returned size of 0 says so.
    EXPECT_EQ(FromBytes(out, readText, 0), 0u);
}

// Field values that test the edges of each stored form.
struct ValueSetT {
    const char* name;
    // In the order of the pointer table in Apply and the array in ExpectValues. The three have to
    // change together.
    double geometry[6];
    std::string identity;
    // What the identity should read back as. It differs from the input when the text fills its
    // whole field.
    std::string identityBack;
    double minLaserPower;
    uint32_t maxLaserPower;
    uint16_t words[5]; // sleep, GP flags, pre-compensation, pixel balance, discharge
    double fastAngle;
    // Grip and offset of bar 0, then grip and offset of bar 1.
    double bars[4];
    uint8_t barFlags[2];
    double switchDistance;
    uint8_t ballScrewFlags;
};

// The third set holds -0.0, which only a comparison of bits can tell from 0.0, and an identity
// with quotes and angle brackets, which have a meaning of their own in the XML file.
const ValueSetT kValueSets[] = {
    {"zeros", {0, 0, 0, 0, 0, 0}, "", "", 0, 0, {0, 0, 0, 0, 0}, 0, {0, 0, 0, 0}, {0, 0}, 0, 0},
    {"maxima",
     {DBL_MAX, DBL_MAX, DBL_MAX, DBL_MAX, DBL_MAX, DBL_MAX},
     std::string(64, 'x'), // no room for the end: the last byte reads back as the end
     std::string(63, 'x'),
     DBL_MAX,
     0xFFFFFFFFu,
     {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF},
     DBL_MAX,
     {DBL_MAX, DBL_MAX, DBL_MAX, DBL_MAX},
     {0xFF, 0xFF},
     1310.7, // the largest distance the board holds
     0xFF},
    {"negatives",
     {-0.5, -DBL_MAX, -1e-300, -123.456789012345, -0.0, -100.0},
     "two words <&\"quoted\">",
     "two words <&\"quoted\">",
     -DBL_MIN,
     1,
     {0x8014, 1, 2, 3, 4},
     -132.6291195,
     {-1.5, -2.25, -DBL_MAX, -0.001},
     {0x01, 0x02},
     12.34,
     0x80},
};

// Sets each field that ExpectValues checks. A new stored value has to be added to both, or the
// round trip won't cover it.
void Apply(TestEngineCalibrationC& cal, const ValueSetT& v) {
    double* geometry[] = {&cal.m_NominalDrumRadiusMM,  &cal.m_MaxTravelMM,
                          &cal.m_PlateInClampLengthMM, &cal.m_RHSLimitToImageStartMM,
                          &cal.m_DrumStartAngle,       &cal.m_BrightupAngle};
    for (int i = 0; i < 6; ++i)
        *geometry[i] = v.geometry[i];
    cal.SetIdentity(v.identity);
    cal.m_MinLaserPower = v.minLaserPower;
    cal.m_MaxLaserPower100UW = v.maxLaserPower;
    cal.m_SleepTimeHalfMinutes = v.words[0];
    // Sets the flags as one whole word, so each of its sixteen bits takes part in the round trip.
    cal.u.m_Word = v.words[1];
    cal.m_LaserPreCompensation = v.words[2];
    cal.m_LaserPixelBalance = v.words[3];
    cal.m_LaserDiodeDischarge = v.words[4];
    cal.m_FastImagebleDrumAngleDegrees = v.fastAngle;
    cal.SetBar(0, v.bars[0], v.bars[1], v.barFlags[0]);
    cal.SetBar(1, v.bars[2], v.bars[3], v.barFlags[1]);
    cal.m_BallScrewSwitchDistance = v.switchDistance;
    cal.m_BallScrewGPFlags.m_Byte = v.ballScrewFlags;
}

// Every stored value of `got` as `v` gives it; `exact` for the image, else
// within the text form's digits.
void ExpectValues(TestEngineCalibrationC& got, const ValueSetT& v, bool exact) {
    // For the image the eight bytes are compared, because == would accept 0.0 for -0.0.
    auto same = [&](double a, double b, const char* what) {
        if (exact) {
            EXPECT_EQ(std::memcmp(&a, &b, 8), 0) << what << ": " << a << " vs " << b;
        } else {
            // The tolerance follows the size of the value, and the added 1e-300 keeps it above
            // zero when 0 is expected. It also lets -1e-300 come back from text as 0.
            EXPECT_NEAR(a, b, std::fabs(b) * 1e-5 + 1e-300) << what;
        }
    };
    const double geometry[] = {got.m_NominalDrumRadiusMM,  got.m_MaxTravelMM,
                               got.m_PlateInClampLengthMM, got.m_RHSLimitToImageStartMM,
                               got.m_DrumStartAngle,       got.m_BrightupAngle};
    for (int i = 0; i < 6; ++i)
        same(geometry[i], v.geometry[i], "geometry");
    // Compared with the expected form, not the input: 64 characters go in and 63 come back.
    EXPECT_EQ(std::string(got.m_Identity), v.identityBack);
    same(got.m_MinLaserPower, v.minLaserPower, "m_MinLaserPower");
    EXPECT_EQ(got.m_MaxLaserPower100UW, v.maxLaserPower);
    EXPECT_EQ(got.m_SleepTimeHalfMinutes, v.words[0]);
    EXPECT_EQ(got.u.m_Word, v.words[1]);
    EXPECT_EQ(got.m_LaserPreCompensation, v.words[2]);
    EXPECT_EQ(got.m_LaserPixelBalance, v.words[3]);
    EXPECT_EQ(got.m_LaserDiodeDischarge, v.words[4]);
    same(got.m_FastImagebleDrumAngleDegrees, v.fastAngle, "fast angle");
    same(got.m_RegisterBars[0].GetGripMM(), v.bars[0], "bar 0 grip");
    same(got.m_RegisterBars[0].GetOffsetMM(), v.bars[1], "bar 0 offset");
    same(got.m_RegisterBars[1].GetGripMM(), v.bars[2], "bar 1 grip");
    same(got.m_RegisterBars[1].GetOffsetMM(), v.bars[3], "bar 1 offset");
    EXPECT_EQ(got.BarFlags(0), v.barFlags[0]);
    EXPECT_EQ(got.BarFlags(1), v.barFlags[1]);
    // The board keeps the distance in units of 0.02 mm.
    EXPECT_NEAR(got.m_BallScrewSwitchDistance, v.switchDistance, exact ? 0.0201 : 1e-6);
    EXPECT_EQ(got.m_BallScrewGPFlags.m_Byte, v.ballScrewFlags);
}

TEST_F(EngineImageTest, EveryValueComesBackFromTheEngine) {
    for (const ValueSetT& v : kValueSets) {
        SCOPED_TRACE(v.name);
        // The sets are saved one after another on the same boards, so each image has to replace
        // the previous one completely.
        TestEngineCalibrationC saved;
        Attach(saved);
        saved.SetGUID(MakeGuid(0xABCD0001));
        Apply(saved, v);
        ASSERT_EQ(saved.Save(nullptr), e_NoError);

        // A fresh record, so the values checked below can only have come from the two EEPROMs.
        TestEngineCalibrationC loaded;
        Attach(loaded);
        ASSERT_EQ(loaded.Load(nullptr), e_NoError);
        EXPECT_EQ(loaded.bIsLoaded(), 1);
        ExpectValues(loaded, v, true);
        EXPECT_EQ(loaded.GetClassVersion(), 2u);
        EXPECT_EQ(loaded.GetSubClassVersion(), 8u);
        EXPECT_EQ(loaded.GetType(), CalibrationC::ENGINE);
        const GUID a = loaded.GetGUID();
        const GUID b = saved.GetGUID();
        EXPECT_TRUE(a == b);
        // This GUID comes from the ball-screw board, so a valid one shows that the second board
        // was read as well.
        EXPECT_TRUE(loaded.m_BallScrewGUID.IsValid());
        EXPECT_EQ(loaded.GetnEEpromWrites(), saved.GetnEEpromWrites());
        const SYSTEMTIME& x = loaded.GetLastModified();
        const SYSTEMTIME& y = saved.GetLastModified();
        // The day of the week is left out because the stored time stamp does not hold it.
        EXPECT_EQ(
            std::tie(x.wYear, x.wMonth, x.wDay, x.wHour, x.wMinute, x.wSecond, x.wMilliseconds),
            std::tie(y.wYear, y.wMonth, y.wDay, y.wHour, y.wMinute, y.wSecond, y.wMilliseconds));

        // The same values through the file and through the registry, as far
        // as their text forms carry them.
        const std::string file = tmp_.file(std::string(v.name) + ".xml");
        ASSERT_EQ(saved.Save(file.c_str()), e_NoError);
        // No boards are attached here: the file has to carry the ball-screw values too, which the
        // image keeps on a separate board.
        TestEngineCalibrationC fromFile;
        ASSERT_EQ(fromFile.Load(file.c_str()), e_NoError);
        ExpectValues(fromFile, v, false);
        TestEngineCalibrationC fromRegistry;
        // The GUID has to be set before loading, because the registry copy is found by it.
        fromRegistry.SetGUID(saved.GetGUID());
        ASSERT_EQ(fromRegistry.LoadFromRegistry(), e_NoError);
        ExpectValues(fromRegistry, v, false);
    }
}

TEST_F(EngineImageTest, ErasedAndZeroedEepromsAreRefused) {
    TestEngineCalibrationC cal;
    Attach(cal);
    // The checks go on after a failure: the class version and the time stamp are both reported,
    // and the code returned belongs to the later one.
    EXPECT_EQ(cal.Load(nullptr), 9303); // all 0xFF: the last failing check
    EXPECT_EQ(cal.bIsLoaded(), 0);
    EXPECT_TRUE(LogCapture::Contains("Invalid class version expected: 0x2, found: 0xffffffff"));
    EXPECT_TRUE(LogCapture::Contains(" ERROR: CalibrationC::_LoadParameters(): Invalid timestamp"));
    EXPECT_TRUE(LogCapture::Contains("EngineCalibrationC::Load(void): failed to load calibration"));

    shutter.eeprom.bytes.assign(256, 0x00);
    // A header of zeros gets its own code, 9307, apart from the codes for single bad fields.
    EXPECT_EQ(cal.Load(nullptr), 9307);
    EXPECT_TRUE(LogCapture::Contains("Uninitialised calibration header"));
    // A refused image leaves the record marked as changed, so a later ReloadIfChanged tries again.
    EXPECT_EQ(cal.IsChanged(), 1);
}

TEST_F(EngineImageTest, AValueWithoutRoomGives9410AndWritesNothing) {
    TestEngineCalibrationC cal;
    Attach(cal);
    cal.SetGUID(MakeGuid(7));
    MemoryEepromC small("Small", 100, 0xAA);
    LogCapture::Take();
    // The identity starts at 89 and needs 64 bytes, up to 153, but the region ends at 100. The
    // GUID, time stamp and geometry before it still fit.
    EXPECT_EQ(cal.Save(small, 0, 100, 0), 9410);
    EXPECT_TRUE(LogCapture::Contains(
        " ERROR: CalibrationC::SaveMemParam(): No space left to store: m_Identity"));
    // The image is built completely before the EEPROM is touched, so a failure halfway leaves the
    // old contents whole and the write count as it was.
    EXPECT_EQ(small.writes, 0);
    EXPECT_EQ(cal.GetnEEpromWrites(), 0u);

    // The header alone needs 16 free bytes for the time stamp at 28.
    BareRecordC bare;
    // The header itself is 41 bytes long, yet these sizes fail: the time stamp fills nine bytes
    // but asks for sixteen, and 28 + 16 = 44.
    for (unsigned size : {41u, 42u, 43u}) {
        MemoryEepromC region("Region", size);
        LogCapture::Take();
        EXPECT_EQ(bare.Save(region, 0, size, 0), 9410) << size;
        EXPECT_TRUE(LogCapture::Contains("No space left to store: m_LastModified"));
    }
    // 44 is the smallest size that passes the time stamp's demand for room.
    MemoryEepromC enough("Region", 44);
    EXPECT_EQ(bare.Save(enough, 0, 44, 0), e_NoError);
    // Class version 1 stores no write count: the header is then 37 bytes.
    bare.m_ClassVersion = 1;
    // Filled with 0xEE beforehand, so the zero at 37 must come from the save: the unused rest of
    // the region goes out as zeros, and no count stands there.
    MemoryEepromC old("Old", 44, 0xEE);
    EXPECT_EQ(bare.Save(old, 0, 44, 0), e_NoError);
    EXPECT_EQ(old.bytes[37], 0);
}

TEST_F(EngineImageTest, AnImageCursorBeyondTheEndFindsNoRoom) {
    TestEngineCalibrationC cal;
    Attach(cal);
    std::vector<unsigned char> image(222, 0);
    // A start beyond the end must count as no room. A plain unsigned 222 - 300 would wrap to a
    // huge number and let the read run on.
    EXPECT_EQ(cal.Load(image.data(), 300, 222), 9410);
    // Seven bytes are left here, fewer than the sixteen of the GUID.
    EXPECT_EQ(cal.Load(image.data(), 215, 222), 9410);

    // A primary set that reaches into the register-bar block.
    MemoryEepromC region("Region", 200);
    // The bars are placed from the end, at 200 - 34 = 166, while the primary parameters run to
    // 183. The overlap is found before anything is written.
    EXPECT_EQ(cal.Save(region, 0, 200, 0), e_UnknownError);
    EXPECT_TRUE(LogCapture::Contains(" ERROR: EngineCalibrationC::LoadSaveRegisterBarParameters(): "
                                     "Register bar data overlaps primary parameters!"));
    EXPECT_EQ(region.writes, 0);
}

TEST_F(EngineImageTest, NoWritePrimaryBuildsTheImageAndCountsIt) {
    TestEngineCalibrationC cal;
    Attach(cal);
    cal.SetGUID(MakeGuid(3));
    // The last argument of 1 holds back only the write to the primary EEPROM. The image is still
    // built and the count still goes up.
    EXPECT_EQ(cal.Save(shutter.eeprom, 32, 222, 1), e_NoError);
    EXPECT_EQ(shutter.eeprom.writes, 0);
    EXPECT_EQ(shutter.eeprom.bytes, std::vector<uint8_t>(256, 0xFF));
    EXPECT_EQ(cal.GetnEEpromWrites(), 1u);
    EXPECT_TRUE(LogCapture::Contains("bNoWritePrimaryEEprom is set so NOT writing to EEPROM."));
}

TEST_F(EngineImageTest, TheListenerDecidesAfterAFailedWrite) {
    RecordingListenerC listener;
    TestEngineCalibrationC cal(&listener);
    Attach(cal);
    cal.SetGUID(MakeGuid(4));
    // The memory EEPROM now answers writes with this code, which stands for a shutter board that
    // fails.
    shutter.eeprom.failWrite = e_Memory_BadSize;

    // Carry on: the ball-screw group is still saved, the write's code is
    // returned and the count is put back.
    EXPECT_EQ(cal.Save(nullptr), e_Memory_BadSize);
    ASSERT_EQ(listener.devices.size(), 1u);
    // The listener is told the device's name along with the error, so a user can be asked about
    // that board.
    EXPECT_EQ(listener.devices[0], "Shutter");
    EXPECT_EQ(listener.errors[0], e_Memory_BadSize);
    EXPECT_GT(ballScrew.eeprom.writes, 0);
    EXPECT_EQ(cal.GetnEEpromWrites(), 0u);

    // Stop: the answer comes back at once.
    listener.answer = KxErrorT(777);
    ballScrew.eeprom.writes = 0;
    // The listener's answer takes the place of the EEPROM's own error code.
    EXPECT_EQ(cal.Save(nullptr), 777);
    EXPECT_EQ(ballScrew.eeprom.writes, 0);

    // A Verify failure after a good write keeps the count raised.
    shutter.eeprom.failWrite = e_NoError;
    // From here the write succeeds and only the comparison afterwards fails.
    shutter.eeprom.failVerify = e_Memory_VerificationFailed;
    listener.answer = e_NoError;
    EXPECT_EQ(cal.Save(nullptr), e_Memory_VerificationFailed);
    // The two failed saves left the count at 0, so this one good write makes it 1. The image on
    // the board already holds that number.
    EXPECT_EQ(cal.GetnEEpromWrites(), 1u);
}

TEST_F(EngineImageTest, ASecondaryGroupFailureFailsTheSave) {
    TestEngineCalibrationC cal;
    Attach(cal);
    cal.SetGUID(MakeGuid(5));
    // The shutter's image can be written here; only the second board fails, and its code becomes
    // the result of the whole save.
    ballScrew.eeprom.failWrite = e_Memory_BadAddress;
    EXPECT_EQ(cal.Save(nullptr), e_Memory_BadAddress);
    // The registry copy is written only after a good save.
    HKEY key = nullptr;
    // The registry path depends on the GUID, and this GUID has not been saved before, so a key
    // found here could only come from the failed save.
    EXPECT_NE(KxRegistryC::OpenKey(HKEY_LOCAL_MACHINE, cal.GetRegistryPath().c_str(), 0, &key),
              e_NoError);

    // A missing ball screw fails the group too, and is offered to the listener.
    RecordingListenerC listener;
    listener.answer = e_BadCommandLineArguments;
    TestEngineCalibrationC alone(&listener);
    alone.SetShutter(&shutter);
    alone.SetGUID(MakeGuid(6));
    // The listener's answer is returned in place of the missing device's own error.
    EXPECT_EQ(alone.Save(nullptr), e_BadCommandLineArguments);
    EXPECT_TRUE(LogCapture::Contains("The device is NULL and it should not be so!"));
    ASSERT_FALSE(listener.devices.empty());
    EXPECT_EQ(listener.devices[0], "BallScrew");

    // Unless missing devices are to be ignored.
    alone.SetIgnoreNullDevices(1);
    // Emptied so that the check below sees only what the next save reports.
    listener.devices.clear();
    EXPECT_EQ(alone.Save(nullptr), e_NoError);
    // A missing device that is ignored is logged but not offered to the listener.
    EXPECT_TRUE(listener.devices.empty());
    EXPECT_TRUE(LogCapture::Contains("Ignoring Device: BallScrew"));
}

TEST_F(EngineImageTest, TheBallScrewBoardMustAnswerItsVersionQuery) {
    TestEngineCalibrationC cal;
    Attach(cal);
    cal.SetGUID(MakeGuid(8));
    // The code with which the board answers the version query. Success is needed before its EEPROM
    // is used.
    ballScrew.softwareVersion = e_NoError;
    EXPECT_EQ(cal.Save(nullptr), e_NoError);

    ballScrew.softwareVersion = e_CommandTimedOut;
    // The first save has already used this board, so both counters are put back before the refused
    // attempts are counted.
    ballScrew.eeprom.writes = 0;
    ballScrew.eeprom.reads = 0;
    EXPECT_EQ(cal.Save(nullptr), e_CommandTimedOut);
    EXPECT_EQ(ballScrew.eeprom.writes, 0);
    TestEngineCalibrationC loaded;
    Attach(loaded);
    // The same gate holds for loading: the board's EEPROM isn't read, and the load returns the
    // query's own code.
    EXPECT_EQ(loaded.Load(nullptr), e_CommandTimedOut);
    EXPECT_EQ(ballScrew.eeprom.reads, 0);
}

TEST_F(EngineImageTest, SwitchDistanceInUnitsOfTwoHundredthsOfAMillimetre) {
    TestEngineCalibrationC cal;
    Attach(cal);
    cal.SetGUID(MakeGuid(9));
    cal.m_BallScrewSwitchDistance = 12.345;
    ASSERT_EQ(cal.Save(nullptr), e_NoError);
    // 12.345 / 0.02 = 617.25, stored as 617. Reading back gives 617 * 0.02 = 12.34, so the
    // fraction of a unit is lost.
    EXPECT_EQ(ballScrew.eeprom.bytes[32] | ballScrew.eeprom.bytes[33] << 8, 617);
    TestEngineCalibrationC loaded;
    Attach(loaded);
    ASSERT_EQ(loaded.Load(nullptr), e_NoError);
    EXPECT_NEAR(loaded.m_BallScrewSwitchDistance, 12.34, 1e-9);

    cal.m_BallScrewSwitchDistance = 1310.72; // 65536 units: only the low 16 bits
    ASSERT_EQ(cal.Save(nullptr), e_NoError);
    // 65536 is 0x10000, whose low sixteen bits are zero. The save still reports success, so a
    // caller has to keep the distance at 1310.7 or less.
    EXPECT_EQ(ballScrew.eeprom.bytes[32] | ballScrew.eeprom.bytes[33] << 8, 0);
}

// An image of sub-class version v as the layout tables give it.
std::vector<uint8_t> OlderImage(unsigned v, unsigned classVersion = 2) {
    // Fields that the chosen version does not have stay zero, so a loader that reads them anyway
    // finds 0 and not the default.
    BytesC b(222);
    b.guid(0xCAFE0000 + v);
    b.u32(classVersion);
    b.u32(1);
    b.u32(v);
    b.u8(15), b.u8(6), b.u16(2021), b.u8(10), b.u8(20), b.u8(30), b.u16(400);
    // Class version 1 has no count, so the parameters after it move from 41 to 37.
    if (classVersion >= 2) b.u32(5);
    // The six geometry doubles in the order in which the image stores them, radius first and
    // brightup angle last.
    for (double d : {271.5, 690.25, 1.5, 11.25, 166.125, -99.5})
        b.f64(d);
    b.text("Fixture", 64);
    // Each version adds its fields behind those of the one before. Versions 4 and 5 add none, so
    // their layout is that of 3.
    if (v >= 2) b.f64(12.5), b.u16(40);
    if (v >= 3) b.u16(0x1234);
    if (v >= 6) b.u32(700);
    if (v >= 7) b.u16(5), b.u16(0x1111), b.f64(133.5);
    if (v >= 8) b.u16(6);
    // The bars sit at a fixed distance from the end, 222 - 34, however many primary parameters the
    // version has.
    b.pos = 188;
    b.f64(9.5), b.f64(0.25), b.u8(2), b.f64(13.5), b.f64(-0.75), b.u8(3);
    return b.bytes;
}

TEST_F(EngineImageTest, OlderVersionsLoadWithTheLaterValuesAtTheirDefaults) {
    // A fresh record supplies the defaults, so the test does not repeat their numbers.
    const TestEngineCalibrationC defaults;
    for (unsigned v = 1; v <= 8; ++v) {
        SCOPED_TRACE(v);
        const std::vector<uint8_t> image = OlderImage(v);
        TestEngineCalibrationC cal;
        Attach(cal);
        LogCapture::Take();
        ASSERT_EQ(cal.Load(image.data(), 0, 222), e_NoError);
        EXPECT_EQ(cal.GetSubClassVersion(), v);
        EXPECT_EQ(cal.m_NominalDrumRadiusMM, 271.5);
        EXPECT_EQ(cal.m_BrightupAngle, -99.5);
        EXPECT_STREQ(cal.m_Identity, "Fixture");
        EXPECT_EQ(cal.m_MinLaserPower, v >= 2 ? 12.5 : defaults.m_MinLaserPower);
        EXPECT_EQ(cal.m_SleepTimeHalfMinutes, v >= 2 ? 40 : defaults.m_SleepTimeHalfMinutes);
        // The flag word is expected to be 0 for versions before 3, and is not compared with a
        // fresh record as its neighbours are.
        EXPECT_EQ(cal.u.m_Word, v >= 3 ? 0x1234 : 0);
        EXPECT_EQ(cal.m_MaxLaserPower100UW, v >= 6 ? 700u : defaults.m_MaxLaserPower100UW);
        EXPECT_EQ(cal.m_LaserPreCompensation, v >= 7 ? 5 : defaults.m_LaserPreCompensation);
        EXPECT_EQ(cal.m_LaserPixelBalance, v >= 7 ? 0x1111 : defaults.m_LaserPixelBalance);
        EXPECT_EQ(cal.m_FastImagebleDrumAngleDegrees,
                  v >= 7 ? 133.5 : defaults.m_FastImagebleDrumAngleDegrees);
        EXPECT_EQ(cal.m_LaserDiodeDischarge, v >= 8 ? 6 : defaults.m_LaserDiodeDischarge);
        EXPECT_EQ(cal.m_RegisterBars[0].GetGripMM(), 9.5);
        EXPECT_EQ(cal.m_RegisterBars[1].GetOffsetMM(), -0.75);
        EXPECT_EQ(cal.BarFlags(1), 3);
        EXPECT_EQ(cal.GetnEEpromWrites(), 5u);

        // Loading keeps the version that was found. Transform is the separate step that raises it
        // to 8.
        EXPECT_EQ(cal.IsLatestVersion(), v == 8 ? 1 : 0);
        ASSERT_EQ(cal.Transform(), e_NoError);
        EXPECT_EQ(cal.GetSubClassVersion(), 8u);
        EXPECT_EQ(cal.IsLatestVersion(), 1);
        // The message is expected up to version 6 only, because from 7 on the image stores the
        // pre-compensation, pixel balance and fast angle itself.
        EXPECT_EQ(LogCapture::Contains("Forcing autounloader defaults into older calibration "
                                       "(version: " +
                                       std::to_string(v) + ")"),
                  v <= 6);
    }

    // Class version 1: no write count, the parameters start at 37.
    const std::vector<uint8_t> old = OlderImage(8, 1);
    TestEngineCalibrationC cal;
    Attach(cal);
    ASSERT_EQ(cal.Load(old.data(), 0, 222), e_NoError);
    EXPECT_EQ(cal.GetClassVersion(), 1u);
    // Without a stored count the record starts at 0, not at whatever stands in the bytes at 37.
    EXPECT_EQ(cal.GetnEEpromWrites(), 0u);
    // Reading 271.5 shows that the parameters were taken from 37; from 41 the double would be made
    // of the wrong bytes.
    EXPECT_EQ(cal.m_NominalDrumRadiusMM, 271.5);
    EXPECT_EQ(cal.m_LaserDiodeDischarge, 6);

    // A newer record is refused and kept as it is.
    const std::vector<uint8_t> newer = OlderImage(9);
    TestEngineCalibrationC future;
    Attach(future);
    // Load and Transform both refuse with 9301, and the version stays at 9, so an older program
    // does not relabel a newer record.
    EXPECT_EQ(future.Load(newer.data(), 0, 222), 9301);
    EXPECT_EQ(future.Transform(), 9301);
    EXPECT_EQ(future.GetSubClassVersion(), 9u);
}

TEST_F(EngineImageTest, ReloadIfChangedChecksTheRegistryForTheLoadedGuid) {
    TestEngineCalibrationC writer;
    Attach(writer);
    writer.SetGUID(MakeGuid(0x5150));
    // Saving straight to an EEPROM leaves out the registry copy that a good Save(nullptr) makes,
    // which sets up the case below.
    ASSERT_EQ(writer.Save(shutter.eeprom, 32, 222, 0), e_NoError); // no registry copy

    TestEngineCalibrationC cal;
    Attach(cal);
    EXPECT_EQ(cal.IsChanged(), 1);
    // The load itself works, as the next check shows. The code 9308 reports that no registry copy
    // exists for the GUID just read, so this result does not mean that the record is empty.
    EXPECT_EQ(cal.ReloadIfChanged(), 9308);
    EXPECT_EQ(cal.bIsLoaded(), 1);
    EXPECT_TRUE(LogCapture::Contains("EngineCalibrationC::ReloadIfChanged(): returning :"));

    // Loaded once: not read again.
    shutter.eeprom.reads = 0;
    // The second call succeeds because nothing is loaded, so the registry is not asked again
    // either.
    EXPECT_EQ(cal.ReloadIfChanged(), e_NoError);
    EXPECT_EQ(shutter.eeprom.reads, 0);
    EXPECT_TRUE(LogCapture::Contains("Calibration has not changed so not re-loading."));

    // With the copy in place, a fresh record loads the same image without the 9308.
    ASSERT_EQ(writer.SaveToRegistry(), e_NoError);
    TestEngineCalibrationC known;
    Attach(known);
    EXPECT_EQ(known.ReloadIfChanged(), e_NoError);

    // A failed load is retried at the next attachment.
    shutter.eeprom.failRead = e_Memory_BadAddress;
    TestEngineCalibrationC failing;
    Attach(failing);
    // The EEPROM's own error comes back, and the record stays marked as changed.
    EXPECT_EQ(failing.ReloadIfChanged(), e_Memory_BadAddress);
    EXPECT_EQ(failing.IsChanged(), 1);
}

TEST_F(EngineImageTest, VerifyGuidsComparesTheBallScrewBoard) {
    TestEngineCalibrationC writer;
    Attach(writer);
    writer.SetGUID(MakeGuid(0x77));
    ASSERT_EQ(writer.Save(nullptr), e_NoError);

    TestEngineCalibrationC cal;
    Attach(cal);
    Kxstrstream report;
    // Nothing has been loaded yet, so there is no GUID to compare and the check returns 9305.
    EXPECT_EQ(cal.VerifyGUIDs(report, 0, 0, 0), 9305);
    ASSERT_EQ(cal.Load(nullptr), e_NoError);
    Kxstrstream good;
    EXPECT_EQ(cal.VerifyGUIDs(good, 0, 0, 0), e_NoError);

    // Another engine's ball-screw board.
    ballScrew.eeprom.bytes[240] ^= 0xFF;
    // Byte 240 is the third byte of the GUID at 238. Loading still succeeds: a foreign board is
    // found only by VerifyGUIDs.
    ASSERT_EQ(cal.Load(nullptr), e_NoError);
    Kxstrstream bad;
    EXPECT_EQ(cal.VerifyGUIDs(bad, 0, 0, 0), e_BallScrew_InvalidObject);
    // The report names the board in question, not just the error.
    EXPECT_NE(bad.str().find("BallScrewBoard, "), std::string::npos);
    Kxstrstream ignored;
    // With the second argument set to 1 the ball-screw mismatch is not held against the record.
    EXPECT_EQ(cal.VerifyGUIDs(ignored, 1, 0, 0), e_NoError);

    RecordingListenerC listener;
    listener.answer = KxErrorT(4242);
    // This overload hands the report to the listener, whose answer becomes the result.
    EXPECT_EQ(cal.VerifyGUIDs(&listener, 0, 0, 0), 4242);
    ASSERT_EQ(listener.guidReports.size(), 1u);
    EXPECT_NE(listener.guidReports[0].find("BallScrewBoard"), std::string::npos);
    EXPECT_EQ(listener.errors[0], e_BallScrew_InvalidObject);
    // The cast names the listener overload. Without a listener nobody can accept the mismatch, so
    // its own code is returned.
    EXPECT_EQ(cal.VerifyGUIDs(static_cast<CalibrationC::ConfirmErrorListenerC*>(nullptr), 0, 0, 0),
              e_BallScrew_InvalidObject);
    EXPECT_TRUE(LogCapture::Contains("No ConfirmErrorListenerC was supplied"));

    // The next save puts the record's GUID back on the board.
    ASSERT_EQ(cal.Save(nullptr), e_NoError);
    ASSERT_EQ(cal.Load(nullptr), e_NoError);
    Kxstrstream again;
    EXPECT_EQ(cal.VerifyGUIDs(again, 0, 0, 0), e_NoError);
}

} // namespace

// The public accessors an editor uses reach the stored image: set through
// them, saved, and read back from the EEPROM into a fresh record.
TEST_F(EngineImageTest, PublicSettersReachTheImage) {
    // Uses the class itself and not the test's subclass, so only public access is exercised.
    EngineCalibrationC saved;
    saved.SetShutter(&shutter);
    saved.SetBallScrew(&ballScrew);
    saved.SetGUID(MakeGuid(0xABCD0002));
    saved.SetNominalDrumRadiusMM(268.25);
    saved.SetMaxTravelMM(690.5);
    saved.SetPlateInClampLengthMM(12.5);
    saved.SetRHSLimitToImageStartMM(9.5);
    saved.SetDrumStartAngle(160.125);
    saved.SetBrightupAngle(-99.5);
    saved.SetIdentity("PS-0042 with a name longer than thirty-two");
    saved.SetMinLaserPower(12.5);
    saved.SetMaxLaserPower100UW(0xFFFFFFFFu);
    saved.SetSleepTimeWord(0x8014);
    saved.SetVideoPrecompensation(5);
    saved.SetVideoPixelBalance(0xFFFE);
    saved.SetVideoDiodeDischarge(6);
    saved.SetIsDefaultValues(1);
    // The pointer leads into the record, so changes made through it are part of the next save.
    EngineCalibrationC::RegisterBarDataC* bar = nullptr;
    ASSERT_EQ(saved.GetRegisterBarData(1, bar), e_NoError);
    // Clears the flag byte first, so the two setters that follow start from zero and each has to
    // add its own bit.
    BarAccessC::Set(*bar, 14.5, -0.5, 0);
    TestEngineCalibrationC::SetCentred(*bar, 1);
    TestEngineCalibrationC::SetCalibrated(*bar, 1);
    // The bars are numbered 0 and 1, so 2 is the first index that is refused.
    EXPECT_EQ(saved.GetRegisterBarData(2, bar), e_BadCommandLineArguments);
    EXPECT_EQ(saved.IsDefaultValues(), 1);
    ASSERT_EQ(saved.Save(nullptr), e_NoError);

    EngineCalibrationC loaded;
    loaded.SetShutter(&shutter);
    loaded.SetBallScrew(&ballScrew);
    ASSERT_EQ(loaded.Load(nullptr), e_NoError);
    EXPECT_EQ(loaded.GetNominalDrumRadiusMM(), 268.25);
    EXPECT_EQ(loaded.GetMaxTravelMM(), 690.5);
    EXPECT_EQ(loaded.GetPlateInClampLengthMM(), 12.5);
    EXPECT_EQ(loaded.GetRHSLimitToImageStartMM(), 9.5);
    EXPECT_EQ(loaded.GetDrumStartAngle(), 160.125);
    EXPECT_EQ(loaded.GetBrightupAngle(), -99.5);
    // Exactly 32 characters come back, the last one a blank, although the image's identity field
    // has 64 bytes.
    EXPECT_STREQ(loaded.GetIdentity(), "PS-0042 with a name longer than ");
    EXPECT_EQ(loaded.GetMinLaserPower(), 12.5);
    EXPECT_EQ(loaded.GetMaxLaserPower100UW(), 0xFFFFFFFFu);
    EXPECT_EQ(loaded.GetSleepTimeWord(), 0x8014);
    // The word 0x8014 is 0x14, or 20, with the top bit set. It is kept whole, and the record
    // reports sleep as switched off for it.
    EXPECT_EQ(loaded.bIsSleepEnabled(), 0);
    // One variable serves the three reads below. Each getter returns an error code and fills it,
    // so the code is checked before the value.
    uint16_t word = 0;
    ASSERT_EQ(loaded.GetVideoPrecompensation(word), e_NoError);
    EXPECT_EQ(word, 5);
    ASSERT_EQ(loaded.GetVideoPixelBalance(word), e_NoError);
    EXPECT_EQ(word, 0xFFFE);
    ASSERT_EQ(loaded.GetVideoDiodeDischarge(word), e_NoError);
    EXPECT_EQ(word, 6);
    const EngineCalibrationC::RegisterBarDataC* read = nullptr;
    ASSERT_EQ(loaded.GetRegisterBarData(1, read), e_NoError);
    EXPECT_EQ(read->GetGripMM(), 14.5);
    EXPECT_EQ(read->GetOffsetMM(), -0.5);
    // Both marks have to come back separately, since they share the bar's single flag byte in the
    // image.
    EXPECT_EQ(read->IsCentred(), 1);
    EXPECT_EQ(read->IsCalibrated(), 1);
    // The mark is the editor's, not part of the stored record.
    EXPECT_EQ(loaded.IsDefaultValues(), 0);
}
