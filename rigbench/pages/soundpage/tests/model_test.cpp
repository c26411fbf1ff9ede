// The sound page's requests and rules, without its window; the witnesses
// are the sound player's files and the recording sound back end.
#include <thread>

#include "SoundModel.h"
#include "sound_fixture.h"

using namespace soundpage;
using namespace soundpage::testing;
using KxErrors::KxErrorT;

TEST(SoundRules, ThemeNamesAreCutBeforeTheFirstForbiddenCharacter) {
    const struct {
        const char* typed;
        const char* cut;
    } cases[] = {{"Night", "Night"},
                 {"my theme", "my"},
                 {"a/b", "a"},
                 {"/x", ""},
                 {"a\\b", "a"},
                 {"x:y", "x"},
                 {"p+q", "p"},
                 {"m-n", "m"},
                 {"tab\tx", "tab"},
                 {"\xA3money", ""},
                 {"\xC2\xA3money", ""},
                 {"S\xC3\xA3o", "S\xC3\xA3o"},
                 {"a\xC2\xA3"
                  "b",
                  "a"},
                 {"ok%", "ok"},
                 {"", ""}};
    for (const auto& c : cases)
        EXPECT_EQ(SoundModel::CutThemeName(c.typed), c.cut) << c.typed;
}

TEST(SoundRules, LookUpFindsTheFirstEntryBeginningWithTheTextFromTheSecond) {
    const std::vector<std::string> list = {"Nightly", "Day", "Night"};
    EXPECT_EQ(SoundModel::FindTheme(list, "ni", 1), 2);
    EXPECT_EQ(SoundModel::FindTheme(list, "NIGHTL", 1), 0); // wraps to the first
    EXPECT_EQ(SoundModel::FindTheme(list, "d", 1), 1);
    EXPECT_EQ(SoundModel::FindTheme(list, "Evening", 1), -1);
    EXPECT_EQ(SoundModel::FindTheme({}, "x", 1), -1);
}

TEST(SoundRules, ControlsFollowEnableAllAndTheLock) {
    const std::vector<std::string> list = {"Night"};
    struct Case {
        bool enableAll, locked;
        bool rowEnable, rowPlay, rowBrowse, all, remove;
    } cases[] = {
        {true, false, true, true, true, true, true},
        {false, false, false, false, true, true, true},
        {true, true, false, true, false, false, false},
        {false, true, false, false, false, false, false},
    };
    for (const Case& c : cases) {
        const EnablesT e = SoundModel::ComputeEnables(1, c.enableAll, c.locked, "Night", list);
        EXPECT_EQ(e.rowEnable, c.rowEnable);
        EXPECT_EQ(e.rowPlay, c.rowPlay);
        EXPECT_EQ(e.rowBrowse, c.rowBrowse);
        EXPECT_EQ(e.enableAll, c.all);
        EXPECT_EQ(e.remove, c.remove);
        EXPECT_TRUE(e.lock);
        EXPECT_FALSE(e.newTheme); // "Night" is listed
    }
    EXPECT_TRUE(SoundModel::ComputeEnables(1, true, false, "Nigh", list).newTheme);
    EXPECT_FALSE(SoundModel::ComputeEnables(1, true, false, "", list).newTheme);
    const EnablesT off = SoundModel::ComputeEnables(0, true, false, "x", list);
    EXPECT_FALSE(off.rowBrowse || off.list || off.newTheme || off.remove || off.lock);
}

class SoundModelTest : public SoundFolderTest {
protected:
    KxErrorT Do(int code, const std::string& theme = "") {
        model.m_RequestTheme = theme;
        model.m_Request = code;
        return model.RunRequests(nullptr);
    }
    SoundModel model;
};

TEST_F(SoundModelTest, NewThemeWritesItsFileAndBecomesCurrent) {
    ASSERT_EQ(Do(kNewTheme, "Night"), 0);
    EXPECT_TRUE(Exists("Night.xml"));
    EXPECT_NE(Read("Themes.xml").find("m_pCurrentTheme ref = \"ThemeLinks.Night\""),
              std::string::npos)
        << Read("Themes.xml");
    EXPECT_EQ(model.m_Themes, std::vector<std::string>{"Night"});
    EXPECT_EQ(model.m_Selected, 0);

    // A name holding a separator is cut as the timer cuts it; one that is
    // all separator is refused and writes nothing.
    ASSERT_EQ(Do(kNewTheme, "a/b"), 0);
    EXPECT_TRUE(Exists("a.xml"));
    const auto files = Files();
    EXPECT_EQ(Do(kNewTheme, "/x"), KxErrors::e_BadCommandLineArguments);
    EXPECT_EQ(model.LastErrorStatus(), kStrActionFailed);
    EXPECT_EQ(Files(), files);
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/x.xml"));

    // A second model reads the list from the themes file.
    SoundModel again;
    again.FillThemes();
    EXPECT_EQ(again.m_Themes, (std::vector<std::string>{"Night", "a"}));
}

TEST_F(SoundModelTest, SwitchingSavesIntoThePreviousThemeAndLoadsTheNewOne) {
    // From no theme: the settings go into the no-theme file.
    model.m_Beep.SetSilent(1);
    ASSERT_EQ(Do(kNewTheme, "Day"), 0);
    ASSERT_EQ(Do(kNewTheme, "Night"), 0);
    model.m_Beep.SetSilent(0);
    (void)model.m_Beep.SetCurrentTheme(nullptr, 0);
    ASSERT_EQ(Do(kSwitchTheme, "Day"), 0);
    EXPECT_TRUE(Exists("Beep.xml"));
    EXPECT_FALSE(Exists(".xml"));
    EXPECT_STREQ(model.m_Beep.GetCurrentTheme(), "Day");
    EXPECT_EQ(model.m_Beep.IsSilent(), 1); // Day's own settings

    // Day -> Night: Day's file takes the present settings.
    model.m_Beep.SetLocked(1);
    ASSERT_EQ(Do(kSwitchTheme, "Night"), 0);
    EXPECT_NE(Read("Day.xml").find("m_bLocked = \"1\""), std::string::npos) << Read("Day.xml");
    EXPECT_STREQ(model.m_Beep.GetCurrentTheme(), "Night");
    EXPECT_EQ(model.m_Beep.IsLocked(), 0);
}

TEST_F(SoundModelTest, RemovingThemesKeepsTheListInStep) {
    for (const char* name : {"A", "B", "C"})
        ASSERT_EQ(Do(kNewTheme, name), 0);
    // The last entry: entry 0 is selected and loaded.
    ASSERT_EQ(Do(kRemove, "C"), 0);
    EXPECT_FALSE(Exists("C.xml"));
    EXPECT_EQ(model.m_Themes, (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(model.m_Selected, 0);
    EXPECT_STREQ(model.m_Beep.GetCurrentTheme(), "A");

    // A locked theme stays.
    model.m_Beep.SetLocked(1);
    ASSERT_EQ(Do(kSave), 0);
    EXPECT_EQ(Do(kRemove, "A"), KxErrorT(9412));
    EXPECT_EQ(model.LastErrorStatus(), kStrActionFailed);
    EXPECT_TRUE(Exists("A.xml"));
    EXPECT_EQ(model.m_Themes.size(), 2u);

    // The only entry: the list empties and nothing is loaded.
    model.m_Beep.SetLocked(0);
    ASSERT_EQ(Do(kSave), 0);
    ASSERT_EQ(Do(kRemove, "B"), 0);
    ASSERT_EQ(Do(kRemove, "A"), 0);
    const int reloads = model.m_Reloads;
    EXPECT_TRUE(model.m_Themes.empty());
    EXPECT_EQ(model.m_Selected, -1);
    EXPECT_EQ(model.m_Reloads, reloads);
}

TEST_F(SoundModelTest, LoadDefaultsSavesTheDefaultsIntoTheCurrentTheme) {
    ASSERT_EQ(Do(kNewTheme, "Night"), 0);
    ASSERT_EQ(model.m_Beep.SetSoundName(ZadBeepC::LOAD_PLATE, "custom.wav"), 0);
    ASSERT_EQ(Do(kSave), 0);
    ASSERT_NE(Read("Night.xml").find("custom.wav"), std::string::npos);
    EXPECT_EQ(model.ResetToDefaults(), 1);
    EXPECT_STREQ(model.m_Beep.GetCurrentTheme(), "Night");
    EXPECT_EQ(Read("Night.xml").find("custom.wav"), std::string::npos);
}

TEST_F(SoundModelTest, PlaySoundsTheRowsWaveAndACancelStopsIt) {
    const std::string wave = Wave("load.wav");
    ASSERT_EQ(model.m_Beep.SetSoundName(ZadBeepC::LOAD_PLATE, wave.c_str()), 0);
    // A wave of ten minutes: the test's end event cancels the wait once it
    // plays, and the sound stops.
    sound->set_wave_duration(600000);
    plat::Event end(true, false);
    std::thread canceller([&] {
        for (int i = 0; i < 2000 && sound->count(plat::RecordingSoundBackend::Kind::Wave) == 0; ++i)
            plat::sleep_ms(10);
        end.set();
    });
    model.m_PlayEvent = ZadBeepC::LOAD_PLATE;
    model.m_Request = kPlay;
    EXPECT_EQ(model.RunRequests(&end), 0);
    canceller.join();
    bool played = false;
    for (const auto& r : sound->records())
        if (r.kind == plat::RecordingSoundBackend::Kind::Wave && r.path == wave) played = true;
    EXPECT_TRUE(played);
    EXPECT_FALSE(sound->wave_playing());
}

// A sound that cannot be played: its file is missing, and the beep that
// takes its place has no device. Play fails with the player's code.
TEST_F(SoundModelTest, PlayWithNothingToPlayFails) {
    ASSERT_EQ(model.m_Beep.SetSoundName(ZadBeepC::LOAD_PLATE, (root + "/missing.wav").c_str()), 0);
    sound->fail_tones(1167);
    model.m_PlayEvent = ZadBeepC::LOAD_PLATE;
    model.m_Request = kPlay;
    const KxErrorT rc = model.RunRequests(nullptr);
    sound->fail_tones(0);
    EXPECT_EQ(rc, KxErrorT(0x20000000u | 1167)) << KxErrToStr(rc);
    EXPECT_EQ(model.LastErrorStatus(), kStrActionFailed);
    // The code is stacked with an empty text.
    ASSERT_NE(KxErrorC::GetStack(), nullptr);
    EXPECT_EQ(KxErrorC::GetStack()->GetError(), rc);
    {
        std::unique_ptr<char[]> last(KxErrorC::GetStack()->ToString(true, false));
        const std::string line = last ? last.get() : "";
        const std::size_t reason = line.rfind("REASON:");
        ASSERT_NE(reason, std::string::npos) << line;
        EXPECT_EQ(line.find_first_not_of(" \r\n", reason + 7), std::string::npos) << line;
    }
    KxErrorC::ClearStack();
    // The same sound with a device for the beep plays it.
    model.m_Request = kPlay;
    EXPECT_EQ(model.RunRequests(nullptr), 0);
    EXPECT_EQ(model.LastErrorStatus(), 0u);
}

TEST_F(SoundModelTest, WithoutTheEngineFolderRequestsFailWithoutAStatus) {
    DropStatsDir();
    EXPECT_EQ(Do(kNewTheme, "Night"), KxErrors::e_NullObjectProvided);
    EXPECT_EQ(model.LastErrorStatus(), 0u);
    EXPECT_NE(StackText().find("from m_SerratBeep.GetRootFolder"), std::string::npos)
        << StackText();
    EXPECT_TRUE(model.m_Themes.empty());
    KxErrorC::ClearStack();
    EXPECT_EQ(Do(kSwitchTheme, "Night"), KxErrors::e_NullObjectProvided);
    EXPECT_EQ(model.LastErrorStatus(), 0u);
}

TEST_F(SoundModelTest, AnUnknownRequestIsRefused) {
    EXPECT_EQ(Do(7), kInvalidOpcode);
    EXPECT_EQ(model.LastErrorStatus(), kStrActionFailed);
    // The odd state's entry, then the failed request's with an empty text.
    const std::string stack = StackText();
    const std::size_t odd = stack.find("called with odd state:7\r\n");
    ASSERT_NE(odd, std::string::npos) << stack;
    const std::string after = stack.substr(odd + 25);
    EXPECT_NE(after.find("Invalid opcode"), std::string::npos) << stack;
    EXPECT_EQ(after.size() - after.rfind(" REASON: \r\n"), 11u) << stack;
}
