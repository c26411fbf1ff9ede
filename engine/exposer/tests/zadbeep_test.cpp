// Engine sounds and themes: state cues through the recording sound back end,
// sound files that read back what was written (names in any case),
// themes that fall back to the default, and removal that takes a theme's
// sound file wherever it lies but never a file that is not an unlocked
// sound theme.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <vector>

#include "KxXml.h"
#include "ZadBeep.h"
#include "../../calibration/tests/engine_folder_testing.h"
#include "platform/clock.h"
#include "platform/sound.h"

namespace {

using Kind = plat::RecordingSoundBackend::Kind;
using SM = StatusMonitorCommonC;

// Runs a ZadBeepC against a temporary engine folder with a recording sound back end in place of
// the one in use, so a test can read which wave or tone was asked for. A test writes sound and
// theme files under root_, drives the ZadBeepC by state, command or theme name, then compares
// return codes, the records in rec_, the files on disk and the captured log. Sounds may be
// recorded after the call that asks for them, so a test clears rec_ before a cue and polls through
// FirstRecord. Google Test builds a new fixture for each test, so recorder and folder paths are
// not carried from one test to the next.
class ZadBeepTest : public EngineFolderTest {
protected:
    // The base class goes first because root_ is built from its data_. The back end is swapped
    // before a test body can create a ZadBeepC, so the first cue is already recorded.
    void SetUp() override {
        EngineFolderTest::SetUp();
        // set_sound_backend hands back the one it replaces; it is kept so that TearDown can put it
        // back for tests that run later in the same process.
        previous_ = plat::set_sound_backend(rec_);
        root_ = data_ + "/Beep";
        std::filesystem::create_directories(root_ + "/sounds");
    }
    // Undoes SetUp in reverse order: first the process-wide back end, then the folder of the base
    // class.
    void TearDown() override {
        plat::set_sound_backend(previous_);
        EngineFolderTest::TearDown();
    }

    // A valid wave file of 100 ms at root/sounds/name.
    std::string Wave(const std::string& name) {
        std::vector<uint8_t> v = {'R', 'I', 'F',  'F',  0,   0,   0,    0,    'W',  'A', 'V',
                                  'E', 'f', 'm',  't',  ' ', 16,  0,    0,    0,    1,   0,
                                  1,   0,   0x40, 0x1F, 0,   0,   0x80, 0x3E, 0,    0,   2,
                                  0,   16,  0,    'd',  'a', 't', 'a',  0x40, 0x06, 0,   0};
        // The samples are 1600 zero bytes, so the wave is silence. The tests look at the recorded
        // path, not at what is heard.
        v.resize(v.size() + 1600, 0);
        const std::string path = root_ + "/sounds/" + name;
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the file is complete on disk before the path is returned.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(v.data()), std::streamsize(v.size()));
        return path;
    }

    // The first sound asked for after the call (stops of the sound before
    // it are passed over), waited for generously.
    plat::RecordingSoundBackend::Record FirstRecord() {
        // Polls up to 1000 times with 5 ms between, about 5 seconds in all, and returns as soon as
        // a record that is not a stop appears. A cue that works therefore costs little time, while
        // a slow machine still passes.
        for (int i = 0; i < 1000; ++i) {
            // The record is returned by value, so it stays valid after the next clear() of the
            // recorder.
            for (const auto& record : rec_->records())
                if (record.kind != Kind::Stop) return record;
            plat::sleep_ms(5);
        }
        // ADD_FAILURE marks the test as failed but lets it run on. The caller then gets a default
        // record and its own expectations are still evaluated.
        ADD_FAILURE() << "no sound was played";
        return {};
    }

    // Held as a shared pointer because the fixture and the sound library both use it: the library
    // plays into it while the test reads and clears it.
    std::shared_ptr<plat::RecordingSoundBackend> rec_ =
        std::make_shared<plat::RecordingSoundBackend>();
    // The back end that was active before the test, held here from SetUp until TearDown gives it
    // back.
    std::shared_ptr<plat::SoundBackend> previous_;
    // The sounds folder, data_ + "/Beep". Beep.xml and Themes.xml lie directly in it, the wave
    // files in its "sounds" sub-folder.
    std::string root_;
};

// Walks one ZadBeepC through state cues, then a repeated state, then the beeps-only and silent
// modes. The parts build on each other: the last state and the mode set in one part are still in
// force in the next, so their order matters.
TEST_F(ZadBeepTest, StateChangesPlayTheSoundTheThemeMapsThemTo) {
    // Waves exist for four cues. None is written for the bad register cue, which is what makes the
    // last table row fall back to a tone.
    const std::string load = Wave("loadplate.wav");
    const std::string unload = Wave("unloadplate.wav");
    const std::string cover = Wave("closecover.wav");
    const std::string error = Wave("error.wav");
    ZadBeepC beep;
    // Has to come before the first StateChange: the sounds are loaded on demand, and without
    // Beep.xml the cue would return e_UnableToFindFile.
    ASSERT_EQ(beep.Save(nullptr, nullptr), KxErrors::e_NoError); // Beep.xml, theme "Default"
    ASSERT_TRUE(Exists(root_ + "/Beep.xml"));
    ASSERT_STREQ(beep.GetCurrentTheme(), "Default");

    // Each row gives a state, the error passed with it and the sound expected. PLATE_LOADED comes
    // with e_CommandTimedOut and must give the error wave: the error outweighs the state.
    // PLATE_BAD_REGISTER expects a tone of 4000 since its wave file is absent.
    struct {
        SM::StateT state;
        KxErrors::KxErrorT error;
        std::string wave;   // expected wave, or empty for a beep
        uint32_t frequency; // expected beep frequency
    } const table[] = {
        {SM::WAITING_USER_LOAD_PLATE, KxErrors::e_NoError, load, 0},
        {SM::WAITING_USER_UNLOAD_PLATE, KxErrors::e_NoError, unload, 0},
        {SM::WAITING_CLOSE_COVER, KxErrors::e_NoError, cover, 0},
        {SM::PLATE_LOADED, KxErrors::e_CommandTimedOut, error, 0}, // any state with an error
        {SM::ERROR_LASER, KxErrors::e_NoError, error, 0},
        {SM::PLATE_BAD_REGISTER, KxErrors::e_NoError, "", 4000}, // no wave file: its beep
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.state);
        // Without this the record of the row before would still be in the list, and FirstRecord
        // would return that one.
        rec_->clear();
        ASSERT_EQ(beep.StateChange(row.state, row.error), KxErrors::e_NoError);
        const auto first = FirstRecord();
        if (!row.wave.empty()) {
            EXPECT_EQ(first.kind, Kind::Wave);
            EXPECT_EQ(first.path, row.wave);
        } else {
            EXPECT_EQ(first.kind, Kind::Tone);
            EXPECT_EQ(first.frequency, row.frequency);
        }
    }
    // The test makes no call to Load, so the object has loaded its sound file by itself while
    // handling the cues.
    EXPECT_TRUE(beep.IsLoaded());

    // The same state again plays nothing new; state 0 stops the sound.
    ASSERT_EQ(beep.StateChange(SM::WAITING_USER_LOAD_PLATE, KxErrors::e_NoError),
              KxErrors::e_NoError);
    // The sound is stopped before the same state is sent again. That nothing plays afterwards
    // shows that the repeat is recognised by the state, not by a sound that is still running.
    ASSERT_EQ(beep.StopCurrentSound(), KxErrors::e_NoError);
    rec_->clear();
    EXPECT_EQ(beep.StateChange(SM::WAITING_USER_LOAD_PLATE, KxErrors::e_NoError),
              KxErrors::e_NoError);
    // Silence can only be checked over a span of time: 50 ms gives a sound that was wrongly
    // started the chance to reach the recorder.
    plat::sleep_ms(50);
    EXPECT_TRUE(rec_->records().empty());
    EXPECT_EQ(beep.StateChange(SM::ENGINE_READY, KxErrors::e_NoError), KxErrors::e_NoError);
    EXPECT_TRUE(beep.HasEnded());

    // Beeps only: the alternative frequency of the cue.
    ASSERT_EQ(beep.Start(ZadBeepC::NO_SOUNDS), KxErrors::e_NoError);
    rec_->clear();
    // closecover.wav is on disk and was played for this state in the table, yet now a tone of 4500
    // is expected: after NO_SOUNDS the wave is passed over even where it exists.
    ASSERT_EQ(beep.StateChange(SM::WAITING_CLOSE_COVER, KxErrors::e_NoError), KxErrors::e_NoError);
    const auto tone = FirstRecord();
    EXPECT_EQ(tone.kind, Kind::Tone);
    EXPECT_EQ(tone.frequency, 4500u);
    // All silent: nothing plays.
    ASSERT_EQ(beep.StopCurrentSound(), KxErrors::e_NoError);
    // Like NO_SOUNDS, this command switches a mode that holds for later cues instead of playing
    // something itself.
    ASSERT_EQ(beep.Start(ZadBeepC::ALL_SILENT), KxErrors::e_NoError);
    rec_->clear();
    // The last state sent was WAITING_CLOSE_COVER, so this one is a change. The silence comes from
    // the mode and not from the rule for repeated states.
    EXPECT_EQ(beep.StateChange(SM::WAITING_USER_LOAD_PLATE, KxErrors::e_NoError),
              KxErrors::e_NoError);
    plat::sleep_ms(50);
    EXPECT_TRUE(rec_->records().empty());
}

// A failed load on demand must be returned to the caller and must not be remembered as final: once
// the file exists, the next cue on the same object loads it.
TEST_F(ZadBeepTest, WithoutASoundFileAStateChangeGivesTheLoadFailureAndRetries) {
    ZadBeepC beep;
    EXPECT_EQ(beep.StateChange(SM::WAITING_USER_LOAD_PLATE, KxErrors::e_NoError),
              KxErrors::e_UnableToFindFile);
    EXPECT_FALSE(beep.IsLoaded());
    ASSERT_EQ(beep.Save(nullptr, nullptr), KxErrors::e_NoError);
    // A different state from the first call, so the rule that a repeated state plays nothing
    // cannot hide the retry.
    EXPECT_EQ(beep.StateChange(SM::WAITING_CLOSE_COVER, KxErrors::e_NoError), KxErrors::e_NoError);
    EXPECT_TRUE(beep.IsLoaded());
    (void)beep.StopCurrentSound();
}

// Loads a hand-written file, saves it, loads the result into a second object and compares the two
// sound by sound. It also checks the form in which Save writes commands and the theme link.
TEST_F(ZadBeepTest, SoundFileRoundTripKeepsEveryCommand) {
    // A hand-written file: commands named in another case.
    const std::string older = root_ + "/older.xml";
    PersistTempFolder::write(older,
                             "<ZadBeepC m_Version = \"1\" m_bNoSounds = \"0\" m_bSilent = \"0\" "
                             "m_bLocked = \"0\" >\r\n"
                             " <ZadBeepC_PlaySoundC m_Cmd = \"load_plate\" >\r\n"
                             "  <KxPlaySoundC m_pSound = \"/x/load.wav\" m_nRepeats = \"7\" "
                             "m_AltBeepFreq = \"1234\" m_AltBeepMark = \"11\" m_AltBeepSpace = "
                             "\"22\" m_bEnabled = \"1\" m_bStopOnKbHit = \"0\"  />\r\n"
                             " </ZadBeepC_PlaySoundC >\r\n"
                             " <ZadBeepC_PlaySoundC m_Cmd = \"error_alert\" >\r\n"
                             "  <KxPlaySoundC m_pSound = \"err.wav\" m_nRepeats = \"2\" "
                             "m_AltBeepFreq = \"999\" m_AltBeepMark = \"5\" m_AltBeepSpace = "
                             "\"6\" m_bEnabled = \"0\" m_bStopOnKbHit = \"1\"  />\r\n"
                             " </ZadBeepC_PlaySoundC >\r\n"
                             "</ZadBeepC >\r\n");
    ZadBeepC first;
    ASSERT_EQ(first.Load(older.c_str(), 1), KxErrors::e_NoError);
    const ZadBeepC::PlaySoundC* load = first.GetSound(ZadBeepC::LOAD_PLATE);
    ASSERT_NE(load, nullptr);
    // No such wave exists. Load keeps the name as it stands in the file and does not ask for the
    // wave to be there.
    EXPECT_STREQ(load->m_pSound, "/x/load.wav");
    EXPECT_EQ(load->m_nRepeats, 7u);
    EXPECT_EQ(first.GetSound(ZadBeepC::ERROR_ALERT)->m_AltBeepFreq, 999u);

    const std::string saved = root_ + "/saved.xml";
    ASSERT_EQ(first.Save(saved.c_str(), "Saved"), KxErrors::e_NoError);
    const std::string text = PersistTempFolder::read(saved);
    // The file read had "load_plate". Command names are matched in any case when read but written
    // in upper case.
    EXPECT_NE(text.find("m_Cmd = \"LOAD_PLATE\""), std::string::npos) << text;
    // The hand-written file defines two sounds and this is not one of them. Sounds that a file
    // leaves out stay in the object and are saved with the rest.
    EXPECT_NE(text.find("m_Cmd = \"CAL_CHANGE_STRIP\""), std::string::npos);
    // No file with the saved name plus ".tmp" may be left beside the result of a successful save.
    EXPECT_FALSE(Exists(saved + ".tmp"));

    ZadBeepC second;
    ASSERT_EQ(second.Load(saved.c_str(), 1), KxErrors::e_NoError);
    ASSERT_EQ(second.GetSoundCount(), first.GetSoundCount());
    // Steps through the commands as numbers, so it relies on BAD_PLATE_REGISTER to
    // CAL_CHANGE_STRIP being consecutive, each with a sound. A new command with a sound placed
    // after CAL_CHANGE_STRIP needs this upper bound moved.
    for (uint32_t c = ZadBeepC::BAD_PLATE_REGISTER; c <= ZadBeepC::CAL_CHANGE_STRIP; ++c) {
        SCOPED_TRACE(c);
        const auto* a = first.GetSound(static_cast<ZadBeepC::BeepCmdT>(c));
        const auto* b = second.GetSound(static_cast<ZadBeepC::BeepCmdT>(c));
        // Fatal on purpose: the lines below read through both pointers.
        ASSERT_TRUE(a && b);
        EXPECT_STREQ(a->m_pSound, b->m_pSound);
        EXPECT_EQ(a->m_nRepeats, b->m_nRepeats);
        EXPECT_EQ(a->m_AltBeepFreq, b->m_AltBeepFreq);
        EXPECT_EQ(a->m_AltBeepMark, b->m_AltBeepMark);
        EXPECT_EQ(a->m_AltBeepSpace, b->m_AltBeepSpace);
        EXPECT_EQ(a->m_bEnabled, b->m_bEnabled);
        EXPECT_EQ(a->m_bStopOnKbHit, b->m_bStopOnKbHit);
    }
    // The theme was recorded with the file's name inside the folder.
    KxXmlC themes;
    ASSERT_EQ(themes.Load((root_ + "/Themes.xml").c_str()), KxErrors::e_NoError);
    KxXmlC* link = themes.Find("ThemeLinks.Saved", 1);
    ASSERT_NE(link, nullptr);
    // GetProperty returns an array that the caller owns, hence the unique_ptr with delete[].
    std::unique_ptr<char[]> file(link->GetProperty("file"));
    // A file inside the sounds folder is linked by its name relative to that folder. One outside
    // it gets its whole path, as the removal test checks for "Sibling".
    EXPECT_STREQ(file.get(), "saved.xml");
}

// Gives Load five kinds of damaged content. Each must return its own code and leave a fresh object
// with its default sounds and flags, so a load takes effect as a whole or not at all.
TEST_F(ZadBeepTest, ADamagedSoundFileLeavesTheSoundsInPlace) {
    ZadBeepC beep;
    const std::string good = root_ + "/good.xml";
    ASSERT_EQ(beep.Save(good.c_str(), "Good"), KxErrors::e_NoError);
    const std::string text = PersistTempFolder::read(good);
    // The cases fail at different depths: text cut in half is not well-formed XML, a wrong root
    // has no ZadBeepC, then come a wrongly named sound, a sound without its child and a missing
    // flag. The two cases with a bad sound carry valid flags set to 1, so the failure comes after
    // flags that could already have been read.
    struct {
        const char* name;
        std::string content;
        KxErrors::KxErrorT code;
    } const cases[] = {
        {"cut short", text.substr(0, text.size() / 2), KxErrors::e_BadlyFormedXml},
        {"no ZadBeepC", "<Other a = \"1\"  />\r\n", KxErrors::e_BadCommandLineArguments},
        {"sound of another name",
         "<ZadBeepC m_Version = \"1\" m_bNoSounds = \"1\" m_bSilent = \"1\" m_bLocked = \"0\" >"
         "<Wrong m_Cmd = \"LOAD_PLATE\"  /></ZadBeepC >",
         KxErrors::e_BadlyFormedXml},
        {"sound without child",
         "<ZadBeepC m_Version = \"1\" m_bNoSounds = \"1\" m_bSilent = \"1\" m_bLocked = \"0\" >"
         "<ZadBeepC_PlaySoundC m_Cmd = \"LOAD_PLATE\"  /></ZadBeepC >",
         KxErrors::e_BadlyFormedXml},
        {"missing flag", "<ZadBeepC m_Version = \"1\"  />", KxErrors::KxErrorT(2007)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bad = root_ + "/bad.xml";
        PersistTempFolder::write(bad, c.content);
        ZadBeepC reader;
        EXPECT_EQ(reader.Load(bad.c_str(), 1), c.code);
        EXPECT_FALSE(reader.IsLoaded());
        // Two of the files say m_bSilent = "1". A zero here shows that flags from a file that
        // fails later are not kept.
        EXPECT_EQ(reader.IsSilent(), 0);
        EXPECT_STREQ(reader.GetSound(ZadBeepC::LOAD_PLATE)->m_pSound, "sounds/loadplate.wav");
    }
}

// Two themes files, two results: with no current theme named, the load uses Beep.xml and succeeds;
// with a current theme whose file is missing, it fails even though Beep.xml is there.
TEST_F(ZadBeepTest, ThemesWithoutACurrentThemeFallBackToTheDefault) {
    // A separate object writes Beep.xml, so the one under test starts without a current theme of
    // its own. The Themes.xml written by this save is replaced just below.
    ZadBeepC writer;
    ASSERT_EQ(writer.Save(nullptr, nullptr), KxErrors::e_NoError);
    PersistTempFolder::write(root_ + "/Themes.xml",
                             "<Themes version = \"1\" >\r\n <ThemeLinks >\r\n"
                             "  <Other file = \"missing.xml\"  />\r\n </ThemeLinks >\r\n"
                             "</Themes >\r\n");
    ZadBeepC beep;
    EXPECT_EQ(beep.Load(nullptr, KxErrors::e_NoError), KxErrors::e_NoError);
    EXPECT_STREQ(beep.GetCurrentTheme(), "Default");
    EXPECT_TRUE(beep.IsLoaded());
    EXPECT_TRUE(LogCapture::Contains("No current theme defined"));

    // A current theme whose file is missing fails the load.
    PersistTempFolder::write(root_ + "/Themes.xml",
                             "<Themes version = \"1\" >\r\n <ThemeLinks >\r\n"
                             "  <Other file = \"missing.xml\"  />\r\n </ThemeLinks >\r\n"
                             " <m_pCurrentTheme ref = \"ThemeLinks.Other\"  />\r\n"
                             "</Themes >\r\n");
    // A new object again, since the first one is already loaded and has "Default" as its theme.
    ZadBeepC other;
    EXPECT_EQ(other.Load(nullptr, 0), KxErrors::e_UnableToFindFile);
    // The name is set although the load failed, so GetCurrentTheme tells which theme was tried,
    // not that its sounds are in use.
    EXPECT_STREQ(other.GetCurrentTheme(), "Other");
}

// Checks removal in three stages: links that must be refused with nothing changed, themes in
// unusual places that must go with file and link, and the current theme. Themes are added by Save
// or by editing Themes.xml directly, and RemoveTheme must see both.
TEST_F(ZadBeepTest, RemoveThemeTakesASoundThemeFromAnywhereAndNothingElse) {
    ZadBeepC beep;
    ASSERT_EQ(beep.Save(nullptr, nullptr), KxErrors::e_NoError); // "Default" current
    // Sound themes wherever they lie: saved outside the folder (the link
    // holds the whole path), beside it under a name that starts with the
    // folder's, in a sub-folder, and one reached by a hand-edited link with
    // backslashes.
    const std::string outside = tmp_.file("outside.xml");
    // This path starts with the same characters as the folder: ".../Beep" and ".../BeepOther.xml".
    // A plain prefix comparison would take it for a file inside and cut the link short, so the
    // whole path is checked in the link further down.
    const std::string sibling = data_ + "/BeepOther.xml";
    const std::string deep = root_ + "/sub/deep.xml";
    std::filesystem::create_directories(root_ + "/sub");
    ASSERT_EQ(beep.Save(outside.c_str(), "Outside"), KxErrors::e_NoError);
    ASSERT_EQ(beep.Save(sibling.c_str(), "Sibling"), KxErrors::e_NoError);
    ASSERT_EQ(beep.Save(deep.c_str(), "Deep"), KxErrors::e_NoError);
    ASSERT_EQ(beep.Save((root_ + "/sub/back.xml").c_str(), "Back"), KxErrors::e_NoError);

    // Files that are not sound themes, named by hand-edited links.
    const std::string notes = tmp_.file("notes.txt");
    PersistTempFolder::write(notes, "keep");
    const std::string otherXml = data_ + "/other.xml";
    PersistTempFolder::write(otherXml, "<Other a = \"1\"  />\r\n");
    const std::string noLock = data_ + "/nolock.xml";
    PersistTempFolder::write(noLock, "<ZadBeepC m_Version = \"1\"  />\r\n");
    // The code shows why a removal was refused: a file that is no XML or has no ZadBeepC gives
    // e_BadlyFormedXml, one without the lock flag 2007, and an absent one e_UnableToFindFile.
    // "Climb" reaches notes.txt through two parent steps from the sounds folder; as it gives the
    // same code as "Text", the relative path with backslashes was resolved and the file read.
    const struct {
        const char* name;
        std::string link;
        std::string file; // kept as it was, when not empty
        KxErrors::KxErrorT code;
    } refused[] = {
        {"Text", notes, notes, KxErrors::e_BadlyFormedXml},
        {"Climb", "..\\..\\notes.txt", notes, KxErrors::e_BadlyFormedXml},
        {"NoSounds", otherXml, otherXml, KxErrors::e_BadlyFormedXml},
        {"NoLockFlag", "../nolock.xml", noLock, KxErrors::KxErrorT(2007)},
        {"Missing", data_ + "/gone.xml", "", KxErrors::e_UnableToFindFile},
    };
    {
        KxXmlC themes;
        ASSERT_EQ(themes.Load((root_ + "/Themes.xml").c_str()), KxErrors::e_NoError);
        std::unique_ptr<char[]> file(themes.Find("ThemeLinks.Sibling", 1)->GetProperty("file"));
        EXPECT_STREQ(file.get(), sibling.c_str());
        // The file was saved as sub/back.xml. Its link now names the same place with a backslash,
        // and removal must still find and delete it.
        ASSERT_EQ(themes.Find("ThemeLinks.Back", 1)->AddProperty("file", "sub\\back.xml"),
                  KxErrors::e_NoError);
        for (const auto& row : refused) {
            // The new element is handed out through this pointer and belongs to the tree in
            // themes, so it is filled in here and not freed.
            KxXmlC* entry = nullptr;
            ASSERT_EQ(themes.AddChild((std::string("ThemeLinks.") + row.name).c_str(), &entry),
                      KxErrors::e_NoError);
            ASSERT_EQ(entry->AddProperty("file", row.link.c_str()), KxErrors::e_NoError);
        }
        // RemoveTheme works from the file on disk, so the edited links count only once they are
        // saved.
        ASSERT_EQ(themes.Save((root_ + "/Themes.xml").c_str()), KxErrors::e_NoError);
    }
    // Taken after the edits and compared after each refusal: a refused removal must leave
    // Themes.xml the same to the last byte.
    const std::string before = PersistTempFolder::read(root_ + "/Themes.xml");
    for (const auto& row : refused) {
        SCOPED_TRACE(row.name);
        // "Missing" has no file whose content could be compared; for that row the code and the
        // unchanged Themes.xml are the whole check.
        const std::string text = row.file.empty() ? "" : PersistTempFolder::read(row.file);
        EXPECT_EQ(beep.RemoveTheme(row.name), row.code);
        EXPECT_EQ(PersistTempFolder::read(root_ + "/Themes.xml"), before);
        if (!row.file.empty()) {
            EXPECT_EQ(PersistTempFolder::read(row.file), text);
        }
    }

    const struct {
        const char* name;
        std::string file;
    } removed[] = {
        {"Outside", outside},
        {"Sibling", sibling},
        {"Deep", deep},
        {"Back", root_ + "/sub/back.xml"},
    };
    for (const auto& row : removed) {
        SCOPED_TRACE(row.name);
        // Without this check, the later expectation that the file is gone would also pass for a
        // theme that was never written.
        ASSERT_TRUE(Exists(row.file));
        EXPECT_EQ(beep.RemoveTheme(row.name), KxErrors::e_NoError);
        EXPECT_FALSE(Exists(row.file));
        // Parsed afresh from disk in each pass, so the check sees what RemoveTheme saved and not a
        // tree held in memory.
        KxXmlC after;
        ASSERT_EQ(after.Load((root_ + "/Themes.xml").c_str()), KxErrors::e_NoError);
        EXPECT_EQ(after.Find((std::string("ThemeLinks.") + row.name).c_str(), 1), nullptr);
        EXPECT_NE(after.Find("ThemeLinks.Default", 1), nullptr);
    }
    // Saving four more themes and removing them again has not moved the current theme: Save under
    // a name records a link but does not select it.
    EXPECT_STREQ(beep.GetCurrentTheme(), "Default");

    // A theme of the folder goes, file and link; being current, the
    // reference is emptied.
    char* path = nullptr;
    ASSERT_EQ(beep.MakeThemePath("Mine", &path), KxErrors::e_NoError);
    // MakeThemePath gives the caller an array to free. The unique_ptr takes it over, and path
    // stays usable until the end of the test.
    std::unique_ptr<char[]> owned(path);
    ASSERT_EQ(beep.Save(path, "Mine"), KxErrors::e_NoError);
    // Makes "Mine" current, so the removal below also has to clear the reference to it, in the
    // object and in Themes.xml.
    ASSERT_EQ(beep.SetCurrentTheme("Mine", 1), KxErrors::e_NoError);
    EXPECT_EQ(beep.RemoveTheme("Mine"), KxErrors::e_NoError);
    EXPECT_FALSE(Exists(path));
    EXPECT_EQ(beep.GetCurrentTheme(), nullptr);
    KxXmlC after;
    ASSERT_EQ(after.Load((root_ + "/Themes.xml").c_str()), KxErrors::e_NoError);
    EXPECT_EQ(after.Find("ThemeLinks.Mine", 1), nullptr);
    // The m_pCurrentTheme element itself stays in the file; what is cleared is its "ref" property.
    std::unique_ptr<char[]> ref(after.Find("m_pCurrentTheme", 1)->GetProperty("ref"));
    EXPECT_STREQ(ref.get(), "");
    // Unknown themes and a missing themes file are not failures.
    EXPECT_EQ(beep.RemoveTheme("Nobody"), KxErrors::e_NoError);
    std::filesystem::remove(root_ + "/Themes.xml");
    // With Themes.xml gone there is no link to follow, so this returns success without touching
    // Beep.xml.
    EXPECT_EQ(beep.RemoveTheme("Default"), KxErrors::e_NoError);
}

// The default wave names use '/'; names with backslashes that a sound file
// holds still play from the same place.
TEST_F(ZadBeepTest, WaveNamesWithEitherSeparatorPlayFromTheSoundsFolder) {
    ZadBeepC beep;
    ASSERT_EQ(beep.Save(nullptr, nullptr), KxErrors::e_NoError);
    // None of these waves has been created yet. The default names are written whether or not the
    // files exist.
    const std::string text = PersistTempFolder::read(root_ + "/Beep.xml");
    for (const char* wave :
         {"badregister", "loadplate", "unloadplate", "closecover", "error", "calstrip"}) {
        SCOPED_TRACE(wave);
        EXPECT_NE(text.find(std::string("m_pSound = \"sounds/") + wave + ".wav\""),
                  std::string::npos)
            << text;
    }
    EXPECT_EQ(text.find('\\'), std::string::npos) << text;

    // One file on disk serves both cases, so both spellings must lead to exactly this path.
    const std::string error = Wave("error.wav");
    const std::string file = root_ + "/older.xml";
    const struct {
        const char* name;
        std::string played;
    } cases[] = {
        {"sounds\\error.wav", error},
        {"sounds/error.wav", error},
    };
    // Each pass rewrites the sound file with one spelling and reads it with a new player, so
    // nothing loaded in the pass before can answer for it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PersistTempFolder::write(
            file, std::string("<ZadBeepC m_Version = \"1\" m_bNoSounds = \"0\" m_bSilent = \"0\" "
                              "m_bLocked = \"0\" >\r\n"
                              " <ZadBeepC_PlaySoundC m_Cmd = \"ERROR_ALERT\" >\r\n"
                              "  <KxPlaySoundC m_pSound = \"") +
                      c.name +
                      "\" m_nRepeats = \"1\" m_AltBeepFreq = \"1500\" m_AltBeepMark = \"5\" "
                      "m_AltBeepSpace = \"5\" m_bEnabled = \"1\" m_bStopOnKbHit = \"0\"  />\r\n"
                      " </ZadBeepC_PlaySoundC >\r\n</ZadBeepC >\r\n");
        ZadBeepC player;
        ASSERT_EQ(player.Load(file.c_str(), 1), KxErrors::e_NoError);
        rec_->clear();
        ASSERT_EQ(player.Start(ZadBeepC::ERROR_ALERT), KxErrors::e_NoError);
        const auto first = FirstRecord();
        EXPECT_EQ(first.kind, Kind::Wave);
        // The recorded path must equal the full path of the wave: the name is taken relative to
        // the sounds folder and its backslash turned into "/".
        EXPECT_EQ(first.path, c.played);
        (void)player.StopCurrentSound();
    }
}

// Guards the sounds folder: a link that leads to a directory must be refused while loading, before
// a delete is attempted.
TEST_F(ZadBeepTest, AThemeWithAnEmptyFileNameIsNotRemoved) {
    ZadBeepC beep;
    ASSERT_EQ(beep.Save(nullptr, nullptr), KxErrors::e_NoError); // "Default" current
    {
        KxXmlC themes;
        ASSERT_EQ(themes.Load((root_ + "/Themes.xml").c_str()), KxErrors::e_NoError);
        KxXmlC* entry = nullptr;
        ASSERT_EQ(themes.AddChild("ThemeLinks.Empty", &entry), KxErrors::e_NoError);
        ASSERT_EQ(entry->AddProperty("file", ""), KxErrors::e_NoError);
        ASSERT_EQ(themes.Save((root_ + "/Themes.xml").c_str()), KxErrors::e_NoError);
    }
    // An empty name gives the sounds folder itself, which does not load as a
    // sound file: that failure is the answer, and nothing is removed.
    const KxErrors::KxErrorT result = beep.RemoveTheme("Empty");
    EXPECT_NE(result, KxErrors::e_NoError);
    // A refusal alone is not enough. This code and the log line below are both ruled out to show
    // that the call did not get as far as deleting.
    EXPECT_NE(result, KxErrors::KxErrorT(2019));
    EXPECT_FALSE(LogCapture::Contains("VuVuziUtilsC::DeleteFile(): failed deleting: "));
    EXPECT_TRUE(std::filesystem::is_directory(root_));
    EXPECT_TRUE(Exists(root_ + "/Beep.xml"));
    KxXmlC after;
    ASSERT_EQ(after.Load((root_ + "/Themes.xml").c_str()), KxErrors::e_NoError);
    // The refused theme keeps its link as well, as with the other refusals.
    EXPECT_NE(after.Find("ThemeLinks.Empty", 1), nullptr);
    EXPECT_NE(after.Find("ThemeLinks.Default", 1), nullptr);
}

// The lock is set by editing the theme's file, while the object that removes it is itself
// unlocked. What decides is therefore the flag in the file at the time of removal.
TEST_F(ZadBeepTest, ALockedThemeIsNotRemoved) {
    ZadBeepC beep;
    ASSERT_EQ(beep.Save(nullptr, nullptr), KxErrors::e_NoError);
    const std::string locked = root_ + "/Locked.xml";
    ASSERT_EQ(beep.Save(locked.c_str(), "Locked"), KxErrors::e_NoError);
    std::string text = PersistTempFolder::read(locked);
    const std::size_t at = text.find("m_bLocked = \"0\"");
    ASSERT_NE(at, std::string::npos);
    // The searched text is 15 characters long: 9 for the name, 3 for the equals sign with its
    // spaces and 3 for the quoted digit. Changing the pattern means changing this count.
    text.replace(at, 15, "m_bLocked = \"1\"");
    PersistTempFolder::write(locked, text);
    const std::string before = PersistTempFolder::read(root_ + "/Themes.xml");

    EXPECT_EQ(beep.RemoveTheme("Locked"), KxErrors::KxErrorT(9412));
    EXPECT_TRUE(LogCapture::Contains(
        " ERROR: ZadBeepC::RemoveTheme(): The theme: Locked is locked - cannot remove."));
    EXPECT_TRUE(Exists(locked));
    EXPECT_EQ(PersistTempFolder::read(root_ + "/Themes.xml"), before);
    ZadBeepC reader;
    // The lock prevents removal, not reading: the file still loads and reports itself as locked.
    ASSERT_EQ(reader.Load(locked.c_str(), 1), KxErrors::e_NoError);
    EXPECT_EQ(reader.IsLocked(), 1);
}

// The flags and the version are read as the stream reads an unsigned
// number: only a missing property fails the load.
TEST_F(ZadBeepTest, FlagsAreReadAsTheStreamReadsThem) {
    // Standard extraction of an unsigned number explains the results. "-1" wraps to a large value
    // and counts as set, leading space in " 1" is skipped, "x" fails and leaves 0, and "2" is set
    // because it is not zero.
    struct {
        const char* silent;
        const char* locked;
        bool silentSet;
        bool lockedSet;
    } const cases[] = {
        {"1", "0", true, false},
        {"-1", " 1", true, true},
        {"x", "2", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.silent) + "/" + c.locked);
        const std::string file = root_ + "/flags.xml";
        PersistTempFolder::write(file, std::string("<ZadBeepC m_Version = \"1\" m_bNoSounds = "
                                                   "\"0\" m_bSilent = \"") +
                                           c.silent + "\" m_bLocked = \"" + c.locked +
                                           "\"  />\r\n");
        ZadBeepC beep;
        EXPECT_EQ(beep.Load(file.c_str(), 1), KxErrors::e_NoError);
        EXPECT_TRUE(beep.IsLoaded());
        // Compared with zero instead of 1, since the rule under test is that a value other than
        // zero means set.
        EXPECT_EQ(beep.IsSilent() != 0, c.silentSet);
        EXPECT_EQ(beep.IsLocked() != 0, c.lockedSet);
    }
}

// With the base folder changed through SetStatsDir, finding the root folder fails. Load must pass
// that failure on, and output pointers must be null after an error.
TEST_F(ZadBeepTest, RootFolderFailures) {
    SetStatsDir("");
    ZadBeepC beep;
    // A marker that is not null and is not dereferenced. It shows that the call itself writes null
    // on failure; a caller that frees the result would otherwise free a stray pointer.
    char* folder = reinterpret_cast<char*>(1);
    EXPECT_EQ(beep.GetRootFolder(&folder), KxErrors::e_NullObjectProvided);
    EXPECT_EQ(folder, nullptr);
    EXPECT_EQ(beep.Load(nullptr, 0), KxErrors::e_NullObjectProvided);
    char* path = reinterpret_cast<char*>(1);
    // The null theme name is reported instead of the missing folder, so the argument is checked
    // ahead of the folder lookup.
    EXPECT_EQ(beep.MakeThemePath(nullptr, &path), KxErrors::e_BadCommandLineArguments);
    EXPECT_EQ(path, nullptr);
}

// Needs neither folder nor sound back end, hence a plain TEST. Each of the commands 0 to 8 is
// written, turned to lower case and read back to the same number.
TEST(ZadBeepCommands, NamesReadAndWrite) {
    for (uint32_t c = 0; c <= 8; ++c) {
        std::ostringstream os;
        os << static_cast<ZadBeepC::BeepCmdT>(c);
        std::string lower = os.str();
        // The cast to unsigned char is needed because std::tolower has undefined behaviour for
        // negative values other than EOF, and char may be signed.
        for (char& ch : lower)
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        std::istringstream is(lower);
        ZadBeepC::BeepCmdT back{};
        is >> back;
        EXPECT_EQ(static_cast<uint32_t>(back), c);
    }
    std::ostringstream os;
    // A number outside the commands is still written, as a text with the number in it. The log
    // lines for unknown commands rely on that form.
    os << static_cast<ZadBeepC::BeepCmdT>(12);
    EXPECT_EQ(os.str(), "unrecognised beep command:12");
    // The trailing space is the point: the reader does not trim it, so a correct name followed by
    // a space counts as unknown.
    std::istringstream is("LOAD_PLATE ");
    ZadBeepC::BeepCmdT back{};
    is >> back;
    EXPECT_EQ(static_cast<uint32_t>(back), ZadBeepC::kUnknownCommand);
}

} // namespace

// Stands outside the unnamed namespace but can still use the fixture, since names of an unnamed
// namespace are visible in the scope around it within the same source file.
TEST_F(ZadBeepTest, SettersOfTheFlagsAndOfASoundAreSaved) {
    ZadBeepC beep;
    beep.SetSilent(1);
    // Being locked does not block the setters or the save that follow; the lock concerns removal
    // of the theme.
    beep.SetLocked(1);
    ASSERT_EQ(beep.SetSoundName(ZadBeepC::LOAD_PLATE, "mine.wav"), KxErrors::e_NoError);
    ASSERT_EQ(beep.SetSoundEnabled(ZadBeepC::LOAD_PLATE, 0), KxErrors::e_NoError);
    // STOP_BEEP and ALL_SILENT are commands without a sound of their own, so there is nothing to
    // set and both calls are refused.
    EXPECT_EQ(beep.SetSoundName(ZadBeepC::STOP_BEEP, "x.wav"), KxErrors::e_BadCommandLineArguments);
    EXPECT_EQ(beep.SetSoundEnabled(ZadBeepC::ALL_SILENT, 1), KxErrors::e_BadCommandLineArguments);
    const std::string file = root_ + "/set.xml";
    ASSERT_EQ(beep.Save(file.c_str(), "Set"), KxErrors::e_NoError);
    ZadBeepC loaded;
    ASSERT_EQ(loaded.Load(file.c_str(), 0), KxErrors::e_NoError);
    EXPECT_EQ(loaded.IsSilent(), 1);
    EXPECT_EQ(loaded.IsLocked(), 1);
    const ZadBeepC::PlaySoundC* sound = loaded.GetSound(ZadBeepC::LOAD_PLATE);
    ASSERT_NE(sound, nullptr);
    EXPECT_STREQ(sound->m_pSound, "mine.wav");
    EXPECT_EQ(sound->m_bEnabled, 0);
    // A null name is accepted and clears the stored one. Code that reads m_pSound from GetSound
    // must therefore expect null.
    ASSERT_EQ(loaded.SetSoundName(ZadBeepC::LOAD_PLATE, nullptr), KxErrors::e_NoError);
    EXPECT_EQ(loaded.GetSound(ZadBeepC::LOAD_PLATE)->m_pSound, nullptr);
}

// Each failure of playing, loading and removing is told in the sounds' own
// words, with the name, file or reference that failed.
TEST_F(ZadBeepTest, FailuresAreLoggedWithWhatFailed) {
    const std::string themesFile = root_ + "/Themes.xml";
    const std::string other = root_ + "/other.xml";
    // Each row has an action and a piece of the log line it must cause. Row order matters: "no
    // themes file" needs Themes.xml to be absent, so it stands before the rows that write it. The
    // actions capture both paths by reference, which is valid as the table lives in the same
    // scope.
    struct {
        const char* name;
        std::function<void(ZadBeepC&)> act;
        std::string line;
    } const cases[] = {
        {"unknown command", [](ZadBeepC& b) { (void)b.Start(static_cast<ZadBeepC::BeepCmdT>(9)); },
         " ERROR: ZadBeepC::Start(): Sound command: unrecognised beep command:9 not found."},
        {"file without the sounds object",
         [&](ZadBeepC& b) {
             PersistTempFolder::write(other, "<Other a = \"1\"  />\r\n");
             EXPECT_EQ(b.Load(other.c_str(), 1), KxErrors::e_BadCommandLineArguments);
         },
         " ERROR: ZadBeepC::Load(): Object: " + other + " doess not contain a ZadBeepC"},
        {"command given as a number",
         [&](ZadBeepC& b) {
             // Commands are read by name, so "4" is not taken as a number but becomes the unknown
             // command, which is logged as 9. The sound is skipped with a warning and the load
             // still succeeds.
             PersistTempFolder::write(
                 other, "<ZadBeepC m_Version = \"1\" m_bNoSounds = \"0\" m_bSilent = \"0\" "
                        "m_bLocked = \"0\" >\r\n <ZadBeepC_PlaySoundC m_Cmd = \"4\" >\r\n"
                        "  <KxPlaySoundC m_pSound = \"n.wav\" m_nRepeats = \"1\" "
                        "m_AltBeepFreq = \"1\" m_AltBeepMark = \"1\" m_AltBeepSpace = \"1\" "
                        "m_bEnabled = \"1\" m_bStopOnKbHit = \"0\"  />\r\n"
                        " </ZadBeepC_PlaySoundC >\r\n</ZadBeepC >\r\n");
             EXPECT_EQ(b.Load(other.c_str(), 1), KxErrors::e_NoError);
             // The skipped sound "n.wav" has not ended up in a known command: LOAD_PLATE still has
             // its default name.
             EXPECT_STREQ(b.GetSound(ZadBeepC::LOAD_PLATE)->m_pSound, "sounds/loadplate.wav");
         },
         " WARNING: ZadBeepC::Load(): request to load sound command id = unrecognised beep "
         "command:9, no sound with that command id found, sound is being ignored in:"},
        {"no themes file", [](ZadBeepC& b) { (void)b.Load(nullptr, 0); },
         std::string(" WARNING: ZadBeepC::Load(): LoadThemes returned: ") +
             KxErrToStr(KxErrors::e_UnableToFindFile) + ", default theme will be used"},
        {"current theme missing",
         [&](ZadBeepC& b) {
             // The reference leads to a theme that is not in ThemeLinks. The result of Load is
             // dropped because this test writes no Beep.xml for the default theme; what counts is
             // the warning and that no theme is current.
             PersistTempFolder::write(themesFile,
                                      "<Themes version = \"1\" >\r\n <ThemeLinks >\r\n"
                                      " </ThemeLinks >\r\n"
                                      " <m_pCurrentTheme ref = \"ThemeLinks.Gone\"  />\r\n"
                                      "</Themes >\r\n");
             (void)b.Load(nullptr, 0);
             EXPECT_EQ(b.GetCurrentTheme(), nullptr);
         },
         " WARNING: ZadBeepC::Load(): Could not find the theme: , ThemeLinks.Gone, default "
         "theme will be used."},
        {"themes file without its root object",
         [&](ZadBeepC& b) {
             PersistTempFolder::write(themesFile, "<Other a = \"1\"  />\r\n");
             KxXmlC themes;
             EXPECT_EQ(b.LoadThemes(themes), KxErrors::e_BadlyFormedXml);
         },
         " WARNING: ZadBeepC::LoadThemes(): themes file:" + themesFile +
             ", deos not contain a Themes Object: "},
        {"theme without a file",
         [&](ZadBeepC& b) {
             PersistTempFolder::write(themesFile, "<Themes version = \"1\" >\r\n <ThemeLinks >\r\n"
                                                  "  <NoFile  />\r\n </ThemeLinks >\r\n"
                                                  " <m_pCurrentTheme ref = \"\"  />\r\n"
                                                  "</Themes >\r\n");
             // A theme whose link has no file property is a failure, unlike a name that is not in
             // the list at all, which the next row expects to succeed.
             EXPECT_NE(b.RemoveTheme("NoFile"), KxErrors::e_NoError);
         },
         " WARNING: ZadBeepC::GetSoundFileName(): NoFile does not define a file path."},
        {"theme not found",
         [&](ZadBeepC& b) {
             PersistTempFolder::write(themesFile, "<Themes version = \"1\" >\r\n <ThemeLinks >\r\n"
                                                  " </ThemeLinks >\r\n</Themes >\r\n");
             EXPECT_EQ(b.RemoveTheme("Nobody"), KxErrors::e_NoError);
         },
         " WARNING: ZadBeepC::RemoveTheme(): The theme: Nobody was not found."},
        {"no themes to remove from",
         [&](ZadBeepC& b) {
             // Deletes the file left by the rows before, so that RemoveTheme finds no themes and
             // answers with a warning and success.
             std::filesystem::remove(themesFile);
             EXPECT_EQ(b.RemoveTheme("Any"), KxErrors::e_NoError);
         },
         " WARNING: ZadBeepC::RemoveTheme(): No themes defined: Any was not removed."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        (void)LogCapture::Take();
        // A new object for each row, so sounds, flags and theme set by one failure do not reach
        // the next.
        ZadBeepC beep;
        c.act(beep);
        // The log was emptied just before the action, so these lines come from this row and an
        // earlier message cannot satisfy it.
        const std::vector<std::string> lines = LogCapture::Take();
        bool found = false;
        // Searches for a part of a line, since the logged line may hold more than the wanted text;
        // the wanted warning for the ignored sound, for one, stops at "in:".
        for (const std::string& line : lines)
            found = found || line.find(c.line) != std::string::npos;
        EXPECT_TRUE(found) << "wanted: " << c.line;
    }
}
