// The registry and XML forms of the calibration records, the header's text
// forms and checks, archive names, and saves cut short by a killed process.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iomanip>
#include <memory>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "calibration_testing.h"
#include "platform/registry.h"

using namespace KxErrors;

namespace {

// A small record: a double and a text besides the header.
class SmallRecordC : public CalibrationC {
public:
    // The defaults set here matter to the tests: a fresh record already holds valid values, so a
    // test that checks loading first changes a value and then looks for the stored one.
    SmallRecordC() : CalibrationC(MakeGuid(0x01020304), "small", 3, PLATE) {
        std::strcpy(m_Label, "two words");
    }
    // The hook runs before either value is written, so whatever it does happens while the save is
    // under way. A nonzero code from the first value is returned at once and the label is then not
    // written.
    KxErrorT SaveParameters() override {
        if (onSave) onSave(*this);
        KxErrorT r = SaveParameter("m_Width", m_Width, 8, 6, 16);
        return r ? r : SaveParameter("m_Label", m_Label, 64, 6, 16);
    }
    // The count goes up before anything is read, so a count of 0 after a failed load shows that
    // the failure came before the values were reached. The read order matches SaveParameters().
    KxErrorT LoadParameters() override {
        ++loads;
        KxErrorT r = LoadParameter("m_Width", m_Width, 8, 16);
        return r ? r : LoadParameter("m_Label", m_Label, 64, 16);
    }
    // The type found in the store is ignored: the answer is PLATE whatever was read.
    CalTypeT VerifySubClassType(CalTypeT) const override { return PLATE; }
    // Versions up to 3 are kept as found and later ones are brought down to 3: 2 gives 2, 7 gives
    // 3.
    unsigned VerifySubClassVersion(unsigned found) const override { return found <= 3 ? found : 3; }
    using CalibrationC::GetName;
    using CalibrationC::IsToFile;
    using CalibrationC::m_ClassVersion;
    using CalibrationC::m_LastModified;
    using CalibrationC::m_Lock;
    using CalibrationC::SetName;

    double m_Width = 12.5;
    char m_Label[64] = {};
    int loads = 0;
    // Runs inside a save, with the store attached.
    std::function<void(SmallRecordC&)> onSave;
};

std::string Read(const std::string& file) {
    return PersistTempFolder::read(file);
}

class StoreTest : public CalibrationTestBase {};

// Compares a whole saved file with a stored fixture byte for byte, so a change in attribute order,
// line ends or number format fails here, even if the file would still load.
TEST_F(StoreTest, FileBytesOfASmallRecord) {
    SmallRecordC record;
    // The time is pinned because it is part of the bytes compared. MakeTime() takes the day first:
    // this is 5 March 2004, 09:07:02 and 15 ms.
    record.m_LastModified = MakeTime(5, 3, 2004, 9, 7, 2, 15);
    const std::string file = tmp_.file("small.xml");
    ASSERT_EQ(record.Save(file.c_str()), e_NoError);
    // The fixture is found through this environment variable, so the test stops here when it is
    // run without it.
    const char* source = std::getenv("PLATE_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    const std::string fixture =
        Read(std::string(source) + "/engine/calibration/tests/fixtures/small_record.xml");
    ASSERT_FALSE(fixture.empty());
    EXPECT_EQ(Read(file), fixture);

    // The fixture reads back to the same header and values.
    SmallRecordC back;
    // The name and width are moved off their defaults, so the matches below can only come from the
    // file.
    back.SetName("other");
    back.m_Width = 0;
    ASSERT_EQ(back.Load(file.c_str()), e_NoError);
    EXPECT_STREQ(back.GetName(), "small");
    EXPECT_EQ(back.m_Width, 12.5);
    EXPECT_STREQ(back.m_Label, "two words");
    EXPECT_EQ(back.m_LastModified.wMilliseconds, 15);
    EXPECT_EQ(back.GetSubClassVersion(), 3u);
    EXPECT_EQ(back.GetType(), CalibrationC::PLATE);
    // No temporary file is left beside it.
    EXPECT_FALSE(std::ifstream(file + ".tmp").good());
}

// A copy shares its original's lock, also after the original is gone, and
// takes over no store of an operation in progress: a copy taken during a
// registry save later saves to its own file.
TEST_F(StoreTest, ACopySharesTheLockAndNoStoreOfAnOperation) {
    // Held by pointer so that the original can be destroyed in the middle of the test while its
    // copies live on.
    auto original = std::make_unique<SmallRecordC>();
    original->m_Width = 3.25;
    std::unique_ptr<SmallRecordC> during;
    // The copy is taken from inside SaveParameters(), while the registry save is in progress. The
    // check on the pointer keeps it to one copy.
    original->onSave = [&](SmallRecordC& self) {
        if (!during) during = std::make_unique<SmallRecordC>(self);
    };
    ASSERT_EQ(original->SaveToRegistry(), e_NoError);
    ASSERT_NE(during, nullptr);
    // The hook is a member and was copied with the record. It is cleared so that the copy's own
    // save below runs without it.
    during->onSave = nullptr;
    const SmallRecordC copy(*original);
    // The pointers themselves are compared: both copies, the one made during the save and the one
    // made after it, must hold the very same lock object.
    EXPECT_EQ(copy.m_Lock.get(), original->m_Lock.get());
    EXPECT_EQ(during->m_Lock.get(), original->m_Lock.get());
    original.reset();

    // The registry save was still open when this copy was made, yet the copy reports a file as its
    // target.
    EXPECT_EQ(during->IsToFile(), 1);
    const std::string file = tmp_.file("copy.xml");
    ASSERT_EQ(during->Save(file.c_str()), e_NoError);
    SmallRecordC back;
    back.m_Width = 0;
    ASSERT_EQ(back.Load(file.c_str()), e_NoError);
    EXPECT_EQ(back.m_Width, 3.25);
}

// Name and label are stored as XML attribute values, where a raw quote or angle bracket would
// break the markup. The name goes through the header and the label through SaveParameters(), so
// both paths are covered.
TEST_F(StoreTest, TextsWithMarkupCharactersReadBackAsWritten) {
    SmallRecordC record;
    record.SetName("cal \"quoted\" <one>");
    std::strcpy(record.m_Label, "a<b & \"c\" > 'd'");
    const std::string file = tmp_.file("markup.xml");
    ASSERT_EQ(record.Save(file.c_str()), e_NoError);
    // Looks into the raw file as well, since the round trip alone would not show that the
    // characters were written as entities.
    EXPECT_NE(Read(file).find("&lt;"), std::string::npos);
    SmallRecordC back;
    ASSERT_EQ(back.Load(file.c_str()), e_NoError);
    EXPECT_STREQ(back.GetName(), "cal \"quoted\" <one>");
    EXPECT_STREQ(back.m_Label, "a<b & \"c\" > 'd'");
}

TEST_F(StoreTest, GuidTextsLoadThroughTheFoundationReader) {
    SmallRecordC saved;
    const std::string file = tmp_.file("guidtext.xml");
    ASSERT_EQ(saved.Save(file.c_str()), e_NoError);
    // The form in which the GUID is written: lower-case hex in braces. It is the text each case
    // below replaces.
    const std::string stored = "{01020304-beef-4a11-1011-121314151617}";
    const std::string original = Read(file);
    ASSERT_NE(original.find(stored), std::string::npos);

    struct Case {
        const char* text;
        KxErrorT result;
        uint32_t data1; // of the GUID loaded, when it loads
    };
    // Accepted are upper-case digits, a text without braces and extra characters after the closing
    // brace. A text with too few groups is refused with 9400.
    const Case cases[] = {
        {"{0A0B0C0D-BEEF-4A11-1011-121314151617}", e_NoError, 0x0A0B0C0D},
        {"0a0b0c0d-beef-4a11-1011-121314151617", e_NoError, 0x0A0B0C0D},
        {"{0a0b0c0d-beef-4a11-1011-121314151617}tail", e_NoError, 0x0A0B0C0D},
        {"{00000000-0000-0000-0000-000000000000}", e_NoError, 0},
        // Only braces are removed: blanks before the brace do not convert.
        {" {0a0b0c0d-beef-4a11-1011-121314151617}", KxErrorT(9400), 0},
        {"{0a0b0c0d-beef-4a11-1011}", KxErrorT(9400), 0},
        {"", KxErrorT(9400), 0},
    };
    for (const Case& c : cases) {
        // Each case starts from the untouched file text, so the stored GUID is there to be found
        // and replaced every time.
        std::string text = original;
        text.replace(text.find(stored), stored.size(), c.text);
        PersistTempFolder::write(file, text);
        SmallRecordC back;
        EXPECT_EQ(back.Load(file.c_str()), c.result) << c.text;
        if (c.result == e_NoError) {
            EXPECT_TRUE(back.GetGUID().IsValid()) << c.text;
            EXPECT_EQ(static_cast<GUID>(back.GetGUID()).Data1, c.data1) << c.text;
        } else {
            // A text that does not convert leaves the GUID unset.
            EXPECT_FALSE(back.GetGUID().IsValid()) << c.text;
        }
    }
}

TEST_F(StoreTest, FileFailures) {
    SmallRecordC record;
    // A file that is not there and, below, a folder that is not there both give 1001, for reading
    // and for writing alike.
    EXPECT_EQ(record.Load(tmp_.file("missing.xml").c_str()), 1001);
    LogCapture::Take();
    EXPECT_EQ(record.Save(tmp_.file("no/such/folder/x.xml").c_str()), 1001);
    EXPECT_TRUE(LogCapture::Contains("CalibrationC::Save(pFile): failed to open file: "));
    // The XML is logged only once the file is open, so a failed open must leave no such line.
    EXPECT_FALSE(LogCapture::Contains("CalibrationC::Save(pFile): m_pXMLObj = "));

    // Another element: 9304, the header as it was.
    const std::string other = tmp_.file("other.xml");
    PersistTempFolder::write(other, "<Settings\r\nm_Name = \"x\"\r\n />\r\n");
    // A name other than the default, so that the check below can tell an untouched header from a
    // reset one.
    record.SetName("kept");
    EXPECT_EQ(record.Load(other.c_str()), 9304);
    EXPECT_STREQ(record.GetName(), "kept");
    EXPECT_TRUE(LogCapture::Contains("Invalid calibration file!!! Calibration object not found"));
    EXPECT_TRUE(LogCapture::Contains("m_pXMLObj.GetObjectName() returned: Settings"));

    // A file longer than any calibration is not read as one.
    PersistTempFolder::write(other, "<Calibration" + std::string(16u * 1024u * 1024u, ' ') + "/>");
    // The element name is right this time. The padding alone is 16 * 1024 * 1024 = 16777216
    // characters, and the length gives the same code as a wrong element.
    EXPECT_EQ(record.Load(other.c_str()), 9304);

    // A missing header attribute ends the header load with 2007.
    PersistTempFolder::write(other, "<Calibration m_GUID = \"{01020304-beef-4a11-1011-"
                                    "121314151617}\" m_Name = \"n\" />");
    EXPECT_EQ(record.Load(other.c_str()), 2007);

    // A GUID that is not one: 9400, and nothing saved without a GUID.
    SmallRecordC saved;
    const std::string file = tmp_.file("guid.xml");
    ASSERT_EQ(saved.Save(file.c_str()), e_NoError);
    // Logged before the one-attribute-per-line option is set: one line.
    EXPECT_TRUE(
        LogCapture::Contains("CalibrationC::Save(pFile): m_pXMLObj = <Calibration m_GUID = "));
    std::string text = Read(file);
    // Nine characters are replaced by nine, the brace and the first eight digits. The text keeps
    // its length and shape, but "zz" is not hex.
    text.replace(text.find("{01020304"), 9, "{zz020304");
    PersistTempFolder::write(file, text);
    SmallRecordC bad;
    EXPECT_EQ(bad.Load(file.c_str()), 9400);

    EngineCalibrationC unset;
    EXPECT_EQ(unset.Save(tmp_.file("unset.xml").c_str()), 9400);
    // The refusal must come before the file is created, so no empty file is left behind.
    EXPECT_FALSE(std::ifstream(tmp_.file("unset.xml")).good());
}

// The class version decides whether the write count is stored. A version 1 file has none, and
// loading it must not treat that as a missing attribute.
TEST_F(StoreTest, ClassVersionOneStoresNoWriteCount) {
    SmallRecordC record;
    record.m_ClassVersion = 1;
    const std::string file = tmp_.file("v1.xml");
    ASSERT_EQ(record.Save(file.c_str()), e_NoError);
    EXPECT_EQ(Read(file).find("m_nEEpromWrites"), std::string::npos);
    SmallRecordC back;
    ASSERT_EQ(back.Load(file.c_str()), e_NoError);
    // Loading keeps the version found in the file instead of raising it to 2, the current one, so
    // the record reports itself as not the latest.
    EXPECT_EQ(back.GetClassVersion(), 1u);
    EXPECT_EQ(back.IsLatestVersion(), 0);
}

// Pins the key path, the value names, their order and their text forms. The path holds the GUID in
// lower case and in braces.
TEST_F(StoreTest, RegistryKeyAndValuesOfTheEngineRecord) {
    TestEngineCalibrationC cal;
    cal.SetGUID(MakeGuid(0x00ABCDEF));
    cal.SetLastModifiedTo(MakeTime(5, 3, 2004, 9, 7, 2, 15));
    ASSERT_EQ(cal.SaveToRegistry(), e_NoError);

    plat::HKEY key = nullptr;
    ASSERT_EQ(plat::reg_open_key(plat::HKEY_LOCAL_MACHINE,
                                 "SOFTWARE\\Corvane Designs\\Vessik\\Calibrations\\"
                                 "{00abcdef-beef-4a11-1011-121314151617}\\calpage",
                                 plat::KEY_READ, &key),
              0u);
    // The order counts, because the loop below compares by index. Numbers are stored as decimal
    // text: 65534 is the default 0xFFFE of the pixel balance, and the time ends in ".15" for 15 ms
    // without padding.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"m_Name", "calpage"},
        {"m_ClassVersion", "2"},
        {"m_Type", "1"},
        {"m_SubClassVersion", "8"},
        {"m_LastModified", "05/03/2004 09:07:02.15"},
        {"m_nEEpromWrites", "0"},
        {"m_NominalDrumRadiusMM", "270"},
        {"m_MaxTravelMM", "688"},
        {"m_PlateInClampLengthMM", "0"},
        {"m_RHSLimitToImageStartMM", "10"},
        {"m_DrumStartAngle", "165"},
        {"m_BrightupAngle", "-100"},
        {"m_Identity", "Zt"},
        {"m_MinLaserPower", "10"},
        {"m_SleepTimeHalfMinutes", "20"},
        {"m_GPFlags", "0"},
        {"m_MaxLaserPower100UW", "600"},
        {"m_LaserPreCompensation", "4"},
        {"m_LaserPixelBalance", "65534"},
        {"m_FastImagebleDrumAngleDegrees", "132.6291195"},
        {"m_LaserDiodeDischarge", "3"},
        {"m_RegisterBars0.m_dGripMM", "10"},
        {"m_RegisterBars0.m_dOffsetMM", "0"},
        {"m_RegisterBars0.m_Flags.m_Byte", "0"},
        {"m_RegisterBars1.m_dGripMM", "12"},
        {"m_RegisterBars1.m_dOffsetMM", "0"},
        {"m_RegisterBars1.m_Flags.m_Byte", "1"},
        {"m_BallScrewSwitchDistance", "800"},
        {"m_BallScrewGPFlags", "0"},
    };
    // Runs until the registry reports no more items. The index is then the number of values
    // stored, so both a missing and an extra value are caught.
    for (uint32_t i = 0;; ++i) {
        char name[256];
        // Both sizes go in as buffer capacity and come back as the length used, so they are set
        // afresh on each pass.
        uint32_t nameLength = sizeof(name);
        unsigned long type = 0;
        unsigned char data[256];
        uint32_t size = sizeof(data);
        const uint32_t r = plat::reg_enum_value(key, i, name, &nameLength, &type, data, &size);
        if (r == plat::kErrNoMoreItems) {
            EXPECT_EQ(i, expected.size());
            break;
        }
        ASSERT_EQ(r, 0u);
        // Stops before an extra value could index past the end of the list.
        ASSERT_LT(i, expected.size());
        EXPECT_EQ(std::string(name, nameLength), expected[i].first);
        EXPECT_EQ(type, plat::REG_SZ);
        // The string is built from the returned size, so the stored size must not count a
        // terminating zero.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(data), size), expected[i].second)
            << expected[i].first;
    }
    plat::reg_close_key(key);
}

TEST_F(StoreTest, RegistryLoadsAndItsFailures) {
    SmallRecordC record;
    record.SetName("two words");
    record.m_Width = -0.012;
    ASSERT_EQ(record.SaveToRegistry(), e_NoError);
    SmallRecordC back;
    // The loading record gets the same name as the saved one and keeps the same default GUID, so
    // both refer to the same registry record.
    back.SetName("two words");
    back.m_Width = 0;
    // A null file name makes Load() read the registry.
    ASSERT_EQ(back.Load(static_cast<const char*>(nullptr)), e_NoError);
    EXPECT_EQ(back.m_Width, -0.012);
    EXPECT_STREQ(back.GetName(), "two words");

    // A machine whose GUID key does not exist: the registry's code, nothing read.
    SmallRecordC stranger;
    stranger.SetGUID(MakeGuid(0x99));
    stranger.m_Width = 3;
    EXPECT_EQ(stranger.LoadFromRegistry(), 0x20000002);
    // LoadParameters() was not entered, so the width set above survives the failed load.
    EXPECT_EQ(stranger.loads, 0);
    EXPECT_EQ(stranger.m_Width, 3);

    // No valid GUID: nothing goes to the registry either.
    EngineCalibrationC unset;
    EXPECT_EQ(unset.Save(static_cast<const char*>(nullptr)), 2006); // no shutter to save to
    TestEngineCalibrationC noGuid;
    // Called through the base class, where a null name means the registry. The missing GUID then
    // gives 9400, not the 2006 of the call above.
    EXPECT_EQ(static_cast<CalibrationC&>(noGuid).Save(static_cast<const char*>(nullptr)), 9400);
    HKEY any = nullptr;
    // The key must not exist afterwards, which shows that the refused save did not create it.
    EXPECT_NE(KxRegistryC::OpenKey(HKEY_LOCAL_MACHINE, noGuid.GetRegistryPath().c_str(), 0, &any),
              e_NoError);
}

// Takes one attribute out of a saved file and checks how far the gap reaches: values stored before
// it load, the laser values after it stay at their defaults, and the register bars, though stored
// later still, are read.
TEST_F(StoreTest, AFileWithoutALaterValueKeepsItsDefault) {
    TestEngineCalibrationC cal;
    cal.SetGUID(MakeGuid(0x31));
    // None of these is the default (20, 0 and 600), so a loaded value and a default can be told
    // apart.
    cal.m_SleepTimeHalfMinutes = 33;
    cal.u.m_Word = 7;
    cal.m_MaxLaserPower100UW = 900;
    cal.SetBar(0, 4.5, 1.25, 2);
    const std::string file = tmp_.file("nogp.xml");
    ASSERT_EQ(cal.Save(file.c_str()), e_NoError);
    std::string text = Read(file);
    const std::size_t at = text.find("m_GPFlags");
    ASSERT_NE(at, std::string::npos);
    // Erases from the name through its line end, which works because each attribute has its own
    // line. With the name at 100 and the line end at 115, 115 + 2 - 100 = 17 characters go.
    text.erase(at, text.find("\r\n", at) + 2 - at);
    PersistTempFolder::write(file, text);

    TestEngineCalibrationC back;
    ASSERT_EQ(back.Load(file.c_str()), e_NoError);
    EXPECT_EQ(back.m_SleepTimeHalfMinutes, 33);
    EXPECT_EQ(back.u.m_Word, 0);
    EXPECT_EQ(back.m_MaxLaserPower100UW, 600u); // stopped before it: the default
    // The bars are read even though the laser values stopped early.
    EXPECT_EQ(back.m_RegisterBars[0].GetGripMM(), 4.5);
    EXPECT_EQ(back.BarFlags(0), 2);
    // A record read from text takes its GUID for every device.
    const GUID a = back.m_BallScrewGUID;
    const GUID b = cal.GetGUID();
    EXPECT_TRUE(a == b);
}

TEST_F(StoreTest, AVersionFiveFileLoadsWithTheLaterValuesAtTheirDefaults) {
    const char* source = std::getenv("PLATE_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    const std::string file =
        std::string(source) + "/engine/calibration/tests/fixtures/engine_v5.xml";
    TestEngineCalibrationC cal;
    ASSERT_EQ(cal.Load(file.c_str()), e_NoError);
    // Load() keeps the version found; the record is brought up to version 8 only by Transform()
    // and the save below.
    EXPECT_EQ(cal.GetSubClassVersion(), 5u);
    EXPECT_EQ(cal.GetnEEpromWrites(), 12u);
    EXPECT_EQ(cal.m_NominalDrumRadiusMM, 265.25);
    EXPECT_STREQ(cal.m_Identity, "Older engine");
    EXPECT_EQ(cal.m_SleepTimeHalfMinutes, 30);
    EXPECT_EQ(cal.u.m_Word, 5);
    EXPECT_EQ(cal.m_BallScrewSwitchDistance, 799.5);
    EXPECT_EQ(cal.m_BallScrewGPFlags.m_Byte, 1);
    EXPECT_EQ(cal.m_RegisterBars[1].GetOffsetMM(), -0.5);
    EXPECT_EQ(cal.BarFlags(1), 3);
    // Added in versions 6 to 8: the defaults.
    EXPECT_EQ(cal.m_MaxLaserPower100UW, 600u);
    EXPECT_EQ(cal.m_LaserPreCompensation, 4);
    EXPECT_EQ(cal.m_LaserPixelBalance, 0xFFFE);
    EXPECT_EQ(cal.m_FastImagebleDrumAngleDegrees, 132.6291195);
    EXPECT_EQ(cal.m_LaserDiodeDischarge, 3);

    // The values were already at their defaults after the load. Transform() succeeds on the older
    // record and logs a warning that names both versions.
    ASSERT_EQ(cal.Transform(), e_NoError);
    EXPECT_TRUE(
        LogCapture::Contains(" WARNING: EngineCalibrationC::Transform(): Latest Calibration "
                             "verion is: 8. Forcing autounloader defaults into older "
                             "calibration (version: 5)"));
    // Saved again, it is a version-8 record.
    const std::string saved = tmp_.file("upgraded.xml");
    ASSERT_EQ(cal.Save(saved.c_str()), e_NoError);
    EXPECT_NE(Read(saved).find("m_SubClassVersion = \"8\""), std::string::npos);
    EXPECT_NE(Read(saved).find("m_LaserDiodeDischarge = \"3\""), std::string::npos);
}

TEST_F(StoreTest, HeaderBasics) {
    SmallRecordC record;
    EXPECT_EQ(record.GetClassVersion(), 2u);
    EXPECT_EQ(record.IsLatestVersion(), 1);
    EXPECT_EQ(record.GetnEEpromWrites(), 0u);
    EXPECT_TRUE(IsConvertibleTime(record.GetLastModified()));

    // Names hold at most 63 bytes, so 70 characters lose the last 7.
    record.SetName(std::string(70, 'n').c_str());
    EXPECT_EQ(std::string(record.GetName()), std::string(63, 'n'));
    // A multibyte character is not cut in half.
    record.SetName((std::string(62, 'n') + "\xC3\xA9").c_str());
    // 62 letters and a two-byte character make 64 bytes. A plain cut at 63 would keep half of the
    // character, so it is dropped whole and 62 remain.
    EXPECT_EQ(std::string(record.GetName()), std::string(62, 'n'));
    record.SetName(nullptr);
    EXPECT_STREQ(record.GetName(), "");

    // The first argument is the subclass version, the second the class version.
    EXPECT_EQ(record.Transform(5, 1), e_NoError);
    EXPECT_EQ(record.GetClassVersion(), 1u);
    EXPECT_EQ(record.GetSubClassVersion(), 5u);
    // Class version 3 is above the latest, 2, so the call is refused and neither version changes.
    EXPECT_EQ(record.Transform(6, 3), 9300);
    EXPECT_EQ(record.GetSubClassVersion(), 5u);
    record.m_ClassVersion = 3;
    // Now the record's own class version is too new. That is refused as well, although the version
    // asked for is valid.
    EXPECT_EQ(record.Transform(6, 2), 9300);
    EXPECT_EQ(record.GetClassVersion(), 3u);

    SmallRecordC other;
    other.SetGUID(MakeGuid(0x42));
    other.SetnEEpromWrites(9);
    record = other;
    EXPECT_EQ(record.GetnEEpromWrites(), 9u);
    // The name was emptied above, so "small" shows that the assignment took over the header text
    // too.
    EXPECT_STREQ(record.GetName(), "small");
}

TEST(TimeStampTextTest, WrittenAndRead) {
    auto text = [](const SYSTEMTIME& t) {
        std::ostringstream os;
        // The stream is set up the wrong way on purpose: the decimal digits expected below show
        // that the writer sets its own base, and the check after it that hex is put back.
        os << std::hex << std::setfill('*');
        WriteTimeStamp(os, t);
        EXPECT_EQ(os.fill(), '0'); // only the format flags are put back
        EXPECT_TRUE(os.flags() & std::ios::hex);
        return os.str();
    };
    // Milliseconds are written as a plain number, not as a padded fraction: 15 gives ".15" and 150
    // gives ".150".
    EXPECT_EQ(text(MakeTime(5, 3, 2004, 9, 7, 2, 15)), "05/03/2004 09:07:02.15");
    EXPECT_EQ(text(MakeTime(5, 3, 2004, 9, 7, 2, 150)), "05/03/2004 09:07:02.150");
    EXPECT_EQ(text(MakeTime(1, 1, 2005, 0, 0, 0, 0)), "01/01/2005 00:00:00.0");

    // The reader takes other separators and fields without leading zeros. "08" and "09" are read
    // as decimal, and ".080" as 80 ms.
    struct {
        const char* text;
        SYSTEMTIME time;
    } const cases[] = {
        {"01/01/2005 00:00:00.0", MakeTime(1, 1, 2005, 0, 0, 0, 0)},
        {"1-2-2003 4.5.6.7", MakeTime(1, 2, 2003, 4, 5, 6, 7)},
        {"08/09/2010 08:09:00.080", MakeTime(8, 9, 2010, 8, 9, 0, 80)},
    };
    for (const auto& c : cases) {
        std::istringstream in(c.text);
        SYSTEMTIME t{};
        // The text holds no day of the week, so the reader must leave this field as it was.
        t.wDayOfWeek = 4;
        ReadTimeStamp(in, t);
        EXPECT_EQ(
            std::tie(t.wDay, t.wMonth, t.wYear, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds),
            std::tie(c.time.wDay, c.time.wMonth, c.time.wYear, c.time.wHour, c.time.wMinute,
                     c.time.wSecond, c.time.wMilliseconds))
            << c.text;
        EXPECT_EQ(t.wDayOfWeek, 4);
    }
    // 2003 is no leap year and 2004 is, so 29 February fails in one and passes in the other. 999
    // is the last valid millisecond, and the year 1600 lies before the range that converts.
    EXPECT_FALSE(IsConvertibleTime(MakeTime(29, 2, 2003, 0, 0, 0, 0)));
    EXPECT_TRUE(IsConvertibleTime(MakeTime(29, 2, 2004, 23, 59, 59, 999)));
    EXPECT_FALSE(IsConvertibleTime(MakeTime(1, 1, 1600, 0, 0, 0, 0)));
    EXPECT_FALSE(IsConvertibleTime(MakeTime(1, 1, 2000, 0, 0, 0, 1000)));
}

TEST_F(StoreTest, ArchiveNames) {
    TestEngineCalibrationC cal;
    const SYSTEMTIME now = GetLocalTime();
    char date[16];
    // Day, month and year without separators: 5 March 2004 gives "05032004".
    std::snprintf(date, sizeof(date), "%02u%02u%04u", now.wDay, now.wMonth, now.wYear);

    std::ostringstream unloaded;
    ASSERT_EQ(cal.CreateNewArchiveName("1.2", unloaded), e_NoError);
    // Until a record is loaded, "Unknown" stands in for its identity. The dots of the version
    // become underscores, and the text in the stream ends with a zero character, which the
    // comparison includes.
    EXPECT_EQ(unloaded.str(), std::string("Unknown_enginecal_1_2_") + date + ".txt" + '\0');

    cal.m_bLoaded = 1;
    std::ostringstream named;
    ASSERT_EQ(EngineCalibrationC::CreateNewArchiveName(cal, "2.1.0", "enginecal", named),
              e_NoError);
    EXPECT_EQ(named.str(), std::string("Zt_enginecal_2_1_0_") + date + ".txt" + '\0');
    std::ostringstream bin;
    ASSERT_EQ(EngineCalibrationC::CreateNewArchiveName(cal, "1.2", "cal.bin", bin), e_NoError);
    // An extension in the root name moves to the end of the archive name, after the date. Without
    // one, ".txt" is used.
    EXPECT_EQ(bin.str(), std::string("Zt_cal_1_2_") + date + ".bin" + '\0');

    std::ostringstream none;
    EXPECT_EQ(EngineCalibrationC::CreateNewArchiveName(cal, nullptr, "x", none), 2006);
    EXPECT_EQ(EngineCalibrationC::CreateNewArchiveName(cal, "1", nullptr, none), 2006);
    // The arguments are checked before anything is written, so a refused call leaves the stream
    // empty.
    EXPECT_TRUE(none.str().empty());
    EXPECT_TRUE(LogCapture::Contains("NULL == pszRoot, returning: "));
}

// Two records that differ in every stored value.
void Fill(TestEngineCalibrationC& cal, double base, const char* identity) {
    // Both records get the same GUID, so their registry saves land on the same key and overwrite
    // each other.
    cal.SetGUID(MakeGuid(0x600D));
    cal.m_NominalDrumRadiusMM = base + 1;
    cal.m_MaxTravelMM = base + 2;
    cal.m_DrumStartAngle = base + 3;
    cal.SetIdentity(identity);
    cal.m_MinLaserPower = base + 4;
    cal.m_MaxLaserPower100UW = static_cast<uint32_t>(base) + 5;
    cal.m_LaserDiodeDischarge = static_cast<uint16_t>(base) + 6;
    // The flags differ too: 100 & 3 is 0 and 201 & 3 is 1.
    cal.SetBar(1, base + 7, base + 8, static_cast<uint8_t>(base) & 3);
}

// A child process saves two records in turn to one file and one registry key until it is killed.
// The parent then loads both stores. The file must hold one record whole, while the registry may
// hold a mixture.
TEST_F(StoreTest, AKilledSaveLoopLeavesALoadableRecord) {
    const std::string file = tmp_.file("engine.xml");
    TestEngineCalibrationC a;
    TestEngineCalibrationC b;
    Fill(a, 100, "first engine");
    Fill(b, 201, "second engine, a longer text");

    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        // The child uses this pipe to say that both records have been saved once. Without it the
        // kill could come before there is anything to load.
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(ready[0]);
            LogCapture::SetLevel(0);
            for (unsigned i = 0;; ++i) {
                TestEngineCalibrationC& cal = i % 2 ? b : a;
                // _exit() ends the child without running the exit handlers and destructors it
                // inherited from the test program. The loop has no other way out except the
                // signal.
                if (cal.Save(file.c_str()) || cal.SaveToRegistry()) _exit(2);
                // At i == 1 record a (i = 0) and record b (i = 1) have both been stored in full.
                if (i == 1 && write(ready[1], "x", 1) != 1) _exit(3);
            }
        }
        // The parent has to close its own write end. Otherwise read() would wait forever if the
        // child ended without writing, instead of returning 0.
        close(ready[1]);
        char c = 0;
        const ssize_t got = read(ready[0], &c, 1);
        close(ready[0]);
        // The delay grows by round, 3, 10, 17 and 24 ms, so that the kill falls at different
        // points of a save.
        if (got == 1) usleep(static_cast<useconds_t>(3000 + 7000 * round));
        // Also sent when the child has already ended: its process id stays reserved until
        // waitpid(), so no other process can be hit. The result of read() is checked only after
        // that, so no child is left running.
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_EQ(got, 1) << "the saving child stopped early";
        // An exit by _exit(2), a save that failed during the delay, is told apart here from the
        // kill.
        EXPECT_TRUE(WIFSIGNALED(status));

        TestEngineCalibrationC fromFile;
        ASSERT_EQ(fromFile.Load(file.c_str()), e_NoError);
        // The radius, 101 or 202, tells which record the file holds. The other values must then
        // come from that same record.
        const TestEngineCalibrationC& like =
            fromFile.m_NominalDrumRadiusMM == a.m_NominalDrumRadiusMM ? a : b;
        EXPECT_STREQ(fromFile.m_Identity, like.m_Identity);
        EXPECT_EQ(fromFile.m_MaxTravelMM, like.m_MaxTravelMM);
        EXPECT_EQ(fromFile.m_LaserDiodeDischarge, like.m_LaserDiodeDischarge);
        EXPECT_EQ(fromFile.m_RegisterBars[1].GetOffsetMM(), like.m_RegisterBars[1].GetOffsetMM());

        // The registry replaces value by value: each value is one of the two.
        TestEngineCalibrationC fromRegistry;
        // The GUID selects the key to read; the name is left at the default that both saved
        // records have.
        fromRegistry.SetGUID(a.GetGUID());
        ASSERT_EQ(fromRegistry.LoadFromRegistry(), e_NoError);
        auto oneOf = [](auto got, auto x, auto y) { return got == x || got == y; };
        EXPECT_TRUE(oneOf(fromRegistry.m_NominalDrumRadiusMM, a.m_NominalDrumRadiusMM,
                          b.m_NominalDrumRadiusMM));
        EXPECT_TRUE(oneOf(std::string(fromRegistry.m_Identity), std::string(a.m_Identity),
                          std::string(b.m_Identity)));
        EXPECT_TRUE(oneOf(fromRegistry.m_MaxLaserPower100UW, a.m_MaxLaserPower100UW,
                          b.m_MaxLaserPower100UW));
        EXPECT_TRUE(oneOf(fromRegistry.m_RegisterBars[1].GetGripMM(),
                          a.m_RegisterBars[1].GetGripMM(), b.m_RegisterBars[1].GetGripMM()));
    }
}

} // namespace
