// The host's parameter records: save and load through the host's
// preferences, defaults, the plate file and its rewrite watch, and the
// machine-wide settings (engineer, calibration change time).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "KxPrefs.h"
#include "platetest/temp.h"
#include "platform/module.h"
#include "rigbench/Rigbench.h"
#include "wait_helpers.h"

using KxErrors::KxErrorT;

namespace {

// Builds one plate's block of the plate file, with the number n as the suffix of each key. Sizes
// and thickness are in hundredths of a millimetre: height 103000 is read back as 1030.0 mm and
// thickness 20 as 0.20 mm. The calibration name and cassette follow from n, so plate 2 gets Cal2
// and cassette 2.
std::string Plate(int n, const std::string& name, const char* height, const char* width,
                  const char* type, const char* laser, const char* thickness) {
    const std::string k = std::to_string(n);
    return "PLATE_NAME_" + k + " " + name + "\r\nPLATE_HEIGHT_" + k + " " + height +
           "\r\nPLATE_WIDTH_" + k + " " + width + "\r\nPLATE_TYPE_" + k + " " + type +
           "\r\nPLATE_LASER_" + k + " " + laser + "\r\nPLATE_THICKNESS_" + k + " " + thickness +
           "\r\nPLATE_CALIBRATION_" + k + " Cal" + k + "\r\nPLATE_CASSETTE_" + k + " " + k + "\r\n";
}

// Binary mode keeps the CRLF line ends as they are given. Opening replaces the old contents, and
// the temporary stream closes at the end of the statement, so the text has been handed to the file
// system when the function returns.
void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// The two plates differ in each value that the tests read back, so a mix-up of plates is noticed.
// Alpha comes first and is thus the default plate.
const std::string kTwoPlates = "VERSION 1\r\n" +
                               Plate(1, "Alpha", "50000", "40000", "POSITIVE", "80", "30") +
                               Plate(2, "Beta", "103000", "74500", "NEGATIVE", "72.5", "20");

} // namespace

TEST(Records, SurviveSaveAndLoad) {
    CKxPrefs prefs("rigbenchtest", "1.0", "Preferences");
    {
        // These records end with the block. The second set is built afresh on the same
        // preferences, so the values it shows can only have come through the store.
        CStripParams strip(&prefs);
        strip.m_Width = 12.5;
        strip.m_Height = 7.25;
        strip.m_Gap = 3.0;
        strip.m_Count = 42;
        CBannerParams banner(&prefs);
        banner.m_Width = 33.0;
        banner.m_RepeatOffsetY = 4.5;
        banner.m_PointSize = 18.0;
        banner.m_Rotation = 90.0;
        banner.SetMessage("Calibration strip of plate 7");
        banner.m_bWrapText = 1;
        banner.m_bEnabled = 0;
        CMailParams mail(&prefs);
        mail.m_Recipients = "a@example.org;b@example.org";
        mail.m_bShowMail = 0;
        CMachineParams machine(&prefs);
        ASSERT_EQ(machine.SetEngineName("ZD-4"), 0);
        ASSERT_EQ(machine.SetSystemName("Press hall"), 0);
        CTransportBusParams bus(&prefs);
        bus.m_Index = 2;
        // The casts give the braced list one element type, which the loop needs, and Save is then
        // called through the common base.
        for (CRigbenchRecord* r :
             {static_cast<CRigbenchRecord*>(&strip), static_cast<CRigbenchRecord*>(&banner),
              static_cast<CRigbenchRecord*>(&mail), static_cast<CRigbenchRecord*>(&machine),
              static_cast<CRigbenchRecord*>(&bus)})
            ASSERT_EQ(r->Save(), 0);
    }
    CStripParams strip(&prefs);
    CBannerParams banner(&prefs);
    CMailParams mail(&prefs);
    CMachineParams machine(&prefs);
    CTransportBusParams bus(&prefs);
    for (CRigbenchRecord* r :
         {static_cast<CRigbenchRecord*>(&strip), static_cast<CRigbenchRecord*>(&banner),
          static_cast<CRigbenchRecord*>(&mail), static_cast<CRigbenchRecord*>(&machine),
          static_cast<CRigbenchRecord*>(&bus)})
        ASSERT_EQ(r->Load(0), 0);
    EXPECT_DOUBLE_EQ(strip.m_Width, 12.5);
    EXPECT_DOUBLE_EQ(strip.m_Height, 7.25);
    EXPECT_DOUBLE_EQ(strip.m_Gap, 3.0);
    EXPECT_EQ(strip.m_Count, 42u);
    EXPECT_DOUBLE_EQ(banner.m_Width, 33.0);
    EXPECT_DOUBLE_EQ(banner.m_RepeatOffsetY, 4.5);
    EXPECT_DOUBLE_EQ(banner.m_PointSize, 18.0);
    EXPECT_DOUBLE_EQ(banner.m_Rotation, 90.0);
    EXPECT_STREQ(banner.GetMessage(), "Calibration strip of plate 7");
    EXPECT_EQ(banner.m_bWrapText, 1);
    EXPECT_EQ(banner.m_bEnabled, 0);
    EXPECT_EQ(mail.m_Recipients, "a@example.org;b@example.org");
    EXPECT_EQ(mail.m_bShowMail, 0);
    EXPECT_EQ(machine.GetEngineName(), "ZD-4");
    EXPECT_EQ(machine.GetSystemName(), "Press hall");
    EXPECT_EQ(bus.m_Index, 2u);

    // The defaults flag ignores what was saved.
    ASSERT_EQ(strip.Load(1), 0);
    ASSERT_EQ(banner.Load(1), 0);
    ASSERT_EQ(machine.Load(1), 0);
    // A record built without preferences holds its built-in defaults. Comparing with such a record
    // keeps the test valid if a default is changed.
    const CStripParams stripDefaults(nullptr);
    const CBannerParams bannerDefaults(nullptr);
    EXPECT_DOUBLE_EQ(strip.m_Width, stripDefaults.m_Width);
    EXPECT_EQ(strip.m_Count, stripDefaults.m_Count);
    EXPECT_STREQ(banner.GetMessage(), bannerDefaults.GetMessage());
    EXPECT_EQ(machine.GetEngineName(), "");
}

TEST(Records, TheBannerMessageKeepsThirtyTwoCharacters) {
    CBannerParams banner(nullptr);
    // Forty characters go in and the first 32 stay: three full runs of ten digits and then 01. The
    // rest is cut off without an error.
    banner.SetMessage("0123456789012345678901234567890123456789");
    EXPECT_STREQ(banner.GetMessage(), "01234567890123456789012345678901");
    // A null message clears the text; it does not leave the old one standing.
    banner.SetMessage(nullptr);
    EXPECT_STREQ(banner.GetMessage(), "");
    // The record was built without preferences, so there is nowhere to save it.
    EXPECT_EQ(banner.Save(), KxErrors::e_NullObjectProvided);
}

TEST(PlateParams, PlatesCurrentPlateAndOverridesSurviveSaveAndLoad) {
    platetest::TempDir dir("plates");
    const std::string dat = dir.file("plotter.dat");
    WriteFile(dat, kTwoPlates);
    CKxPrefs prefs("rigbenchtest", "1.0", "Preferences");
    {
        CPlateParams plates(&prefs, dat.c_str());
        ASSERT_EQ(plates.Load(0), 0);
        EXPECT_EQ(plates.GetPlateNames(), (std::vector<std::string>{"Alpha", "Beta"}));
        KxCString name;
        ASSERT_EQ(plates.GetPlateName(name), 0);
        // No plate has been chosen in this store yet, so the first one of the file is current.
        EXPECT_STREQ(name, "Alpha");
        // An unknown name gives 2007, the same code that the getters return when there is no plate
        // at all. A null name is told apart by its own code.
        EXPECT_EQ(plates.SetCurrentPlate("Gamma"), 2007);
        EXPECT_EQ(plates.SetCurrentPlate(nullptr), KxErrors::e_NullObjectProvided);
        ASSERT_EQ(plates.SetCurrentPlate("Beta"), 0);
        // The start values differ from the expected results. The two types start at -1 because 0
        // is a valid answer for them.
        double fast = 0, slow = 0, thick = 0, power = 0;
        int type = -1, powerType = -1;
        ASSERT_EQ(plates.GetPlateFastScanMM(&fast), 0);
        ASSERT_EQ(plates.GetPlateSlowScanMM(&slow), 0);
        ASSERT_EQ(plates.GetPlateThicknessMM(&thick), 0);
        ASSERT_EQ(plates.GetPlateType(&type), 0);
        ASSERT_EQ(plates.GetPower(&power), 0);
        ASSERT_EQ(plates.GetPowerType(&powerType), 0);
        // Fast scan is the plate's width and slow scan its height. For Beta, 74500 / 100 gives 745
        // mm and 103000 / 100 gives 1030 mm. Its type NEGATIVE is read as 0, and the laser value
        // 72.5 is returned as the power, with power type 0.
        EXPECT_NEAR(fast, 745.0, 1e-9);
        EXPECT_NEAR(slow, 1030.0, 1e-9);
        EXPECT_NEAR(thick, 0.20, 1e-9);
        EXPECT_EQ(type, 0);
        EXPECT_DOUBLE_EQ(power, 72.5);
        EXPECT_EQ(powerType, 0);

        COverrides o;
        // Override sizes are in metres, unlike the plate file, while the thickness stays in
        // hundredths of a millimetre. After the reload, 0.5 is read as 500 mm, and 29.6 is rounded
        // to 30 and read as 0.30 mm.
        o.m_Width = 0.5;
        o.m_Height = 0.6;
        o.m_Thickness = 29.6;
        o.m_Power = 120.0;
        o.m_PowerType = 1;
        o.m_bPositive = 1;
        o.m_bOverride = 1;
        ASSERT_EQ(plates.Set(o), 0);
        // A negative width is refused as a whole. The 500 mm found after the reload shows that the
        // refused call left the earlier overrides in place.
        COverrides bad = o;
        bad.m_Width = -1;
        EXPECT_EQ(plates.Set(bad), KxErrors::e_BadCommandLineArguments);
        ASSERT_EQ(plates.Save(), 0);
    }
    // A new object reads the plates from the file again but takes the chosen plate and the
    // overrides from the preferences.
    CPlateParams plates(&prefs, dat.c_str());
    ASSERT_EQ(plates.Load(0), 0);
    KxCString name;
    ASSERT_EQ(plates.GetPlateName(name), 0);
    EXPECT_STREQ(name, "Beta");
    double fast = 0, thick = 0, power = 0;
    int type = -1, powerType = -1;
    ASSERT_EQ(plates.GetPlateFastScanMM(&fast), 0);
    ASSERT_EQ(plates.GetPlateThicknessMM(&thick), 0);
    ASSERT_EQ(plates.GetPlateType(&type), 0);
    ASSERT_EQ(plates.GetPower(&power), 0);
    ASSERT_EQ(plates.GetPowerType(&powerType), 0);
    EXPECT_NEAR(fast, 500.0, 1e-9);
    EXPECT_NEAR(thick, 0.30, 1e-9);
    // Beta is negative in the file, so 1 can only come from the override; the same holds for power
    // 120 and power type 1.
    EXPECT_EQ(type, 1);
    EXPECT_DOUBLE_EQ(power, 120.0);
    EXPECT_EQ(powerType, 1);

    // Without the override flag the plate's own values come back.
    plates.ClearOverride();
    ASSERT_EQ(plates.GetPlateFastScanMM(&fast), 0);
    EXPECT_NEAR(fast, 745.0, 1e-9);

    // Defaults: the first plate, no overrides.
    ASSERT_EQ(plates.Load(1), 0);
    ASSERT_EQ(plates.GetPlateName(name), 0);
    EXPECT_STREQ(name, "Alpha");
    EXPECT_EQ(plates.GetOverrides().m_bOverride, 0);
}

TEST(PlateParams, AMissingPlateFileLeavesNoPlates) {
    platetest::TempDir dir("plates");
    CPlateParams plates(nullptr, dir.file("absent.dat").c_str());
    // The load reports the missing file, but the object stays usable: its list is empty and its
    // getters return an error code.
    EXPECT_NE(plates.Load(0), 0);
    EXPECT_TRUE(plates.GetPlateNames().empty());
    double fast = 0;
    EXPECT_EQ(plates.GetPlateFastScanMM(&fast), 2007);
    // The pointer is checked before the plate is looked up: with no plates loaded, a null pointer
    // still gives its own code and not 2007.
    EXPECT_EQ(plates.GetPlateFastScanMM(nullptr), KxErrors::e_NullObjectProvided);
}

TEST(PlateParams, RewritingThePlateFileSetsTheChangedFlag) {
    platetest::TempDir dir("plates");
    const std::string dat = dir.file("plotter.dat");
    WriteFile(dat, kTwoPlates);
    CPlateParams plates(nullptr, dat.c_str());
    ASSERT_EQ(plates.Load(0), 0);
    // Beta is not the default, so finding it current after the rewrite shows that the choice was
    // carried over by name and not reset to the first plate.
    ASSERT_EQ(plates.SetCurrentPlate("Beta"), 0);
    ASSERT_EQ(plates.StartUpdateMonitor(), 0);
    EXPECT_EQ(plates.IsChanged(), 0);

    // Replaces the whole file, with the old two plates unchanged and a third one added.
    WriteFile(dat, kTwoPlates + Plate(3, "Gamma", "60000", "50000", "POSITIVE", "90", "30"));
    // The notification is looked up by name in the shared library at run time. The function
    // pointer is valid only while the module is loaded, so the call stays within this object's
    // lifetime.
    plat::Module platedefs;
    ASSERT_TRUE(platedefs.load("libplatedefs.so")) << platedefs.error();
    auto notify = platedefs.function<KxErrorT (*)()>("UpdateNotify");
    ASSERT_NE(notify, nullptr);
    ASSERT_EQ(notify(), 0);
    // The change arrives asynchronously after the notification, so the flag is polled and not read
    // once.
    ASSERT_TRUE(WaitUntil([&] { return plates.IsChanged() != 0; }));
    // The test does not call Load again. The new list must already be in place when the flag is
    // seen, so the watch has to reload the plates before it raises the flag.
    EXPECT_EQ(plates.GetPlateNames(), (std::vector<std::string>{"Alpha", "Beta", "Gamma"}));
    KxCString name;
    ASSERT_EQ(plates.GetPlateName(name), 0);
    EXPECT_STREQ(name, "Beta");
    // The flag stays up until the reader lowers it. The watch is then stopped before the plates
    // object goes out of scope.
    plates.SetChanged(0);
    plates.StopUpdateMonitor();
}

TEST(RigbenchParams, EngineerModeIsMachineWideOrForced) {
    CRigbenchParams host;
    // The static accessor finds the host that is alive now; code without a pointer to it, such as
    // a page, can reach it this way.
    EXPECT_EQ(CRigbenchParams::GetRigbenchParams(), &host);
    int engineer = -1;
    ASSERT_EQ(host.IsEngineer(&engineer), 0);
    EXPECT_EQ(engineer, 0);
    // The forced mode wins over the stored value, which is still off. It is cleared again below,
    // so that the next answer of 1 can only come from the saved setting.
    host.m_bForceEngineerMode = 1;
    ASSERT_EQ(host.IsEngineer(&engineer), 0);
    EXPECT_EQ(engineer, 1);
    host.m_bForceEngineerMode = 0;
    // The ul suffix picks the numeric overload. This matters most for the 0 below, since a plain 0
    // could also be taken as a null text pointer.
    ASSERT_EQ(host.GetHostPrefs()->SaveAppParam("Engineer", 1ul), 0);
    ASSERT_EQ(host.IsEngineer(&engineer), 0);
    EXPECT_EQ(engineer, 1);
    EXPECT_EQ(host.IsEngineer(nullptr), KxErrors::e_NullObjectProvided);
    // The setting is machine-wide and outlives this host, so it is put back; otherwise later tests
    // would start in engineer mode.
    ASSERT_EQ(host.GetHostPrefs()->SaveAppParam("Engineer", 0ul), 0);
}

TEST(RigbenchParams, TheCalibrationChangeTimeIsSharedAndMovesOn) {
    KxFileTimeT first = 1, second = 0, seen = 0;
    {
        CRigbenchParams host;
        // Only the success of this first read matters, as a change time need not have been set
        // yet. Its value is overwritten after the first SetEngineCalModified.
        ASSERT_EQ(host.GetEngineCalLastModified(&first), 0);
        ASSERT_EQ(host.SetEngineCalModified(), 0);
        ASSERT_EQ(host.GetEngineCalLastModified(&first), 0);
        ASSERT_EQ(host.SetEngineCalModified(), 0);
        ASSERT_EQ(host.GetEngineCalLastModified(&second), 0);
        // Strictly greater, although the two changes follow each other at once: a reader that
        // compares times must be able to notice the second change.
        EXPECT_GT(second, first);
        // A time of this century (file time ticks from 1601).
        EXPECT_GT(first, 130000000000000000ull);
    }
    // Another host object (another program of the machine) sees it.
    CRigbenchParams other;
    ASSERT_EQ(other.GetEngineCalLastModified(&seen), 0);
    EXPECT_EQ(seen, second);
}

TEST(RigbenchParams, HandsOutItsRecordsAndLoadsThem) {
    CRigbenchParams host;
    CPlateParams* plate = nullptr;
    CStripParams* strip = nullptr;
    CBannerParams* banner = nullptr;
    CMailParams* mail = nullptr;
    CMachineParams* machine = nullptr;
    CTransportBusParams* bus = nullptr;
    EXPECT_EQ(host.GetPlateParams(&plate), 0);
    EXPECT_EQ(host.GetStripParams(&strip), 0);
    EXPECT_EQ(host.GetBannerParams(&banner), 0);
    EXPECT_EQ(host.GetMailParams(&mail), 0);
    EXPECT_EQ(host.GetMachineParams(&machine), 0);
    EXPECT_EQ(host.GetTransportBusParams(&bus), 0);
    // The pointers started as null, so this proves that each getter filled in its own.
    EXPECT_TRUE(plate && strip && banner && mail && machine && bus);
    EXPECT_EQ(host.GetStripParams(nullptr), KxErrors::e_NullObjectProvided);
    strip->m_Count = 77;
    ASSERT_EQ(host.SaveParams(), 0);
    strip->m_Count = 1;
    (void)host.LoadParams(0); // no plotter.dat beside the test program
    // The load goes into the existing record, so the pointer obtained earlier stays valid and
    // shows the saved 77 in place of the 1. It also shows that a failure to read the plate file
    // does not keep the other records from loading.
    EXPECT_EQ(strip->m_Count, 77u);
    // Starts at 99, so that a call which returned success without writing would be noticed.
    unsigned device = 99;
    ASSERT_EQ(host.GetTestDeviceIndex(&device), 0);
    EXPECT_EQ(device, 0u);
    KxCString archive;
    ASSERT_EQ(host.GetCalibrationArchivePath(archive), 0);
    EXPECT_NE(std::string(archive).find("Calibrations"), std::string::npos);
    // A new set-up gets the folder, so that an archive can go into it.
    EXPECT_TRUE(std::filesystem::is_directory(std::string(archive)));
}

// The engine name that a page sets (the calibration page, from the engine's
// calibration) is the host's at its next start too, though nothing saves
// the records.
TEST(RigbenchParams, TheEngineNameSetByAPageIsKeptForTheNextStart) {
    // The order matters: the empty name comes second, when the store still holds Zt, and so proves
    // that clearing the name is kept as well.
    for (const char* name : {"Zt", ""}) {
        SCOPED_TRACE(name);
        {
            // This host ends without SaveParams, so SetEngineName itself must have written the
            // name for the next host to find it.
            CRigbenchParams host;
            CMachineParams* machine = nullptr;
            ASSERT_EQ(host.GetMachineParams(&machine), 0);
            ASSERT_EQ(machine->SetEngineName(name), 0);
        }
        CRigbenchParams host;
        CMachineParams* machine = nullptr;
        ASSERT_EQ(host.GetMachineParams(&machine), 0);
        EXPECT_EQ(machine->GetEngineName(), name);
    }
}

// A settings store that cannot be written (it would lie below a plain file)
// loses the engine name only for the next start: the name is set, and the
// call succeeds, so the page that sets it goes on with its own work.
TEST(RigbenchParams, TheEngineNameIsSetWhenTheStoreCannotBeWritten) {
    platetest::TempDir dir("rigbench-name");
    // A plain file stands where a folder would be needed, so no store can be created below it.
    // This holds even for a user who may write anywhere, which removing permissions would not
    // ensure.
    std::ofstream(dir.file("not-a-folder")) << "a file where the store would be\n";
    const char* before = std::getenv("PLATE_REGISTRY_DIR");
    // A copy, because changing the environment may invalidate the pointer from getenv. After that,
    // the pointer is tested only for null, which tells an unset variable from an empty one.
    const std::string kept = before ? before : "";
    for (const char* name : {"Zt-9", ""}) {
        SCOPED_TRACE(name);
        CRigbenchParams host;
        CMachineParams* machine = nullptr;
        // Fetched before the variable is redirected, so the host loads its records from the usual
        // store and only the writes meet the unusable one.
        ASSERT_EQ(host.GetMachineParams(&machine), 0);
        ::setenv("PLATE_REGISTRY_DIR", dir.file("not-a-folder/registry").c_str(), 1);
        // Both results are only stored here and checked once the environment is restored. An
        // ASSERT leaves the test at once and would otherwise leave the variable pointing at the
        // unusable store for the tests that follow.
        const KxErrorT set = machine->SetEngineName(name);
        const KxErrorT saved = machine->Save();
        if (before)
            ::setenv("PLATE_REGISTRY_DIR", kept.c_str(), 1);
        else
            ::unsetenv("PLATE_REGISTRY_DIR");
        // Without this check the test could pass on a store that works, and would prove nothing
        // about SetEngineName.
        ASSERT_NE(saved, 0); // the store really cannot be written
        EXPECT_EQ(set, 0);
        EXPECT_EQ(machine->GetEngineName(), name);
    }
}

// A host hands out its records loaded: the first Get*Params loads them all,
// unless the host loaded them itself before (its defaults then stay).
TEST(RigbenchParams, TheFirstRecordAskedForLoadsThemAll) {
    {
        CRigbenchParams host;
        CStripParams* strip = nullptr;
        CMailParams* mail = nullptr;
        ASSERT_EQ(host.GetStripParams(&strip), 0);
        ASSERT_EQ(host.GetMailParams(&mail), 0);
        strip->m_Count = 55;
        mail->m_Recipients = "night@example.org";
        ASSERT_EQ(host.SaveParams(), 0);
    }
    {
        CRigbenchParams host;
        CMailParams* mail = nullptr;
        CStripParams* strip = nullptr;
        // No LoadParams comes before this call, so the getter must have loaded the stored address
        // itself. The records are asked for in the reverse order of the block above, so the result
        // does not depend on which getter comes first.
        ASSERT_EQ(host.GetMailParams(&mail), 0);
        EXPECT_EQ(std::string(mail->m_Recipients), "night@example.org");
        ASSERT_EQ(host.GetStripParams(&strip), 0);
        EXPECT_EQ(strip->m_Count, 55u);
    }
    {
        CRigbenchParams host;
        (void)host.LoadParams(1);
        CMailParams* mail = nullptr;
        ASSERT_EQ(host.GetMailParams(&mail), 0);
        // The store still holds the address saved above. An empty value shows that the explicit
        // load of the defaults counts as the first load, and that the getter does not load again
        // over it.
        EXPECT_EQ(std::string(mail->m_Recipients), "");
    }
}

TEST(RigbenchPlateDetails, ShowsTheHostsCurrentPlateWithItsOverrides) {
    // Built before there is a host: the host is looked up at each update, so the same object works
    // once one exists.
    CRigbenchPlateDetails details(CPlateDetails::NAME | CPlateDetails::WIDTH);
    EXPECT_EQ(details.UpdatePlateDetails(), KxErrors::e_NullObjectProvided); // no host yet
    platetest::TempDir dir("plates");
    const std::string dat = dir.file("plotter.dat");
    WriteFile(dat, kTwoPlates);
    CRigbenchParams host;
    CPlateParams* plates = nullptr;
    ASSERT_EQ(host.GetPlateParams(&plates), 0);
    // The path must be set before Load, which reads the file. The plates are then loaded again,
    // because the getter's own first load used the default path.
    plates->SetPlotterDatPath(dat.c_str());
    ASSERT_EQ(plates->Load(1), 0);
    ASSERT_EQ(plates->SetCurrentPlate("Beta"), 0);
    COverrides o;
    o.m_Width = 0.25;
    o.m_Height = 0.5;
    o.m_Thickness = 20;
    o.m_bOverride = 1;
    ASSERT_EQ(plates->Set(o), 0);
    ASSERT_EQ(details.UpdatePlateDetails(), 0);
    EXPECT_STREQ(details.GetPlate().m_Name, "Beta");
    // The override's 0.25 is shown in metres, as it was given, in place of Beta's own width of
    // 0.745.
    EXPECT_DOUBLE_EQ(details.GetPlate().m_dWidth, 0.25);

    // No plates at all: the field keeps what it showed.
    plates->SetPlotterDatPath(dir.file("absent.dat").c_str());
    (void)plates->Load(1);
    // The update fails before it touches the field, so the name of the last plate stays on
    // display.
    EXPECT_EQ(details.UpdatePlateDetails(), 2007);
    EXPECT_STREQ(details.GetPlate().m_Name, "Beta");
}
