// Sound descriptions in XML and the beep thread, over the recording sound
// back end.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "KxSound.h"
#include "KxXml.h"
#include "log_capture.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/sound.h"
#include "platetest/temp.h"

using Kind = plat::RecordingSoundBackend::Kind;

namespace {

// Fixture for the tests that run real beep threads. Each test gets a new recording back end, so
// what a thread would have played ends up as entries in rec_, which the test body reads once the
// thread is over or has reached a known count.
class BeepTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The call installs the recorder and hands back the back end it replaced, which TearDown
        // needs. Until then every sound goes to rec_.
        previous_ = plat::set_sound_backend(rec_);
        tmp_ = platetest::MakeTempFolder("beep");
    }
    void TearDown() override {
        plat::set_sound_backend(previous_);
        (void)!std::system(("rm -rf '" + tmp_ + "'").c_str());
    }
    // Waits (generously) for the thread body to end.
    static void WaitEnded(BeepC& beep) {
        // 2000 pauses of 5 ms allow at least 10 seconds before giving up. The assertion below only
        // returns from this helper, so on a timeout the calling test is marked failed but still
        // runs on.
        for (int i = 0; i < 2000 && !beep.HasEnded(); ++i)
            plat::sleep_ms(5);
        ASSERT_TRUE(beep.HasEnded());
    }
    // A valid wave file of 100 ms.
    std::string Wave(const std::string& name) {
        std::vector<uint8_t> v = {'R', 'I', 'F',  'F',  0,   0,   0,    0,    'W',  'A', 'V',
                                  'E', 'f', 'm',  't',  ' ', 16,  0,    0,    0,    1,   0,
                                  1,   0,   0x40, 0x1F, 0,   0,   0x80, 0x3E, 0,    0,   2,
                                  0,   16,  0,    'd',  'a', 't', 'a',  0x40, 0x06, 0,   0};
        // Appends 1600 zero bytes of sample data behind the header, so the file is silent.
        v.resize(v.size() + 1600, 0);
        const std::string p = tmp_ + "/" + name;
        // The stream is a temporary: it is flushed and closed at the end of this statement, so the
        // file is complete before a beep thread can open the returned path.
        std::ofstream(p, std::ios::binary)
            .write(reinterpret_cast<const char*>(v.data()), std::streamsize(v.size()));
        return p;
    }
    std::shared_ptr<plat::RecordingSoundBackend> rec_ =
        std::make_shared<plat::RecordingSoundBackend>();
    std::shared_ptr<plat::SoundBackend> previous_;
    std::string tmp_;
    LogCapture log_;
};

} // namespace

TEST_F(BeepTest, MissingFileWithThreeRepeatsPlaysThreeTonesAndWarnsOnce) {
    // After the path come repeats, tone frequency, tone length, pause and the stop-on-key flag:
    // three tones of 1800 for 20 ms, 10 ms apart.
    KxPlaySoundC signal((tmp_ + "/missing.wav").c_str(), 3, 1800, 20, 10, 0);
    BeepC beep;
    ASSERT_EQ(beep.Start(signal), KxErrors::e_NoError);
    WaitEnded(beep);
    auto records = rec_->records();
    ASSERT_EQ(records.size(), 3u);
    for (const auto& r : records) {
        EXPECT_EQ(r.kind, Kind::Tone);
        EXPECT_EQ(r.frequency, 1800u);
        EXPECT_EQ(r.duration_ms, 20u);
    }
    int warnings = 0;
    // The comparison adds 1 for each matching line. Three repeats must still give a single
    // warning, so a missing file may not be reported again for each tone.
    for (const auto& line : LogCapture::Take())
        warnings += line.find("does not exist.") != std::string::npos;
    EXPECT_EQ(warnings, 1);
}

TEST_F(BeepTest, DisabledSignalPlaysNothing) {
    KxPlaySoundC signal(nullptr, 5, 1000, 10, 10, 0);
    // The constructor takes no enabled flag, so it is cleared afterwards. Start still reports
    // success, and the thread ends by itself without touching the back end, despite the five
    // repeats.
    signal.m_bEnabled = 0;
    BeepC beep;
    ASSERT_EQ(beep.Start(signal), KxErrors::e_NoError);
    WaitEnded(beep);
    EXPECT_TRUE(rec_->records().empty());
    EXPECT_TRUE(LogCapture::Contains("sound is disabled NOT playing it"));
}

TEST_F(BeepTest, WaveFilesPlayAndOtherExtensionsFallBackToTheBeep) {
    {
        // The upper-case extension is deliberate: the check on it must ignore case.
        KxPlaySoundC signal(Wave("ding.WAV").c_str(), 2, 1000, 10, 10, 0);
        BeepC beep;
        ASSERT_EQ(beep.Start(signal), KxErrors::e_NoError);
        WaitEnded(beep);
        EXPECT_EQ(rec_->count(Kind::Tone), 0u);
        EXPECT_GE(rec_->count(Kind::Wave), 2u);
    }
    rec_->clear();
    {
        // The same bytes under another extension: the name alone decides, and each of the two
        // repeats becomes a tone.
        KxPlaySoundC signal(Wave("ding.snd").c_str(), 2, 1000, 10, 10, 0);
        BeepC beep;
        ASSERT_EQ(beep.Start(signal), KxErrors::e_NoError);
        WaitEnded(beep);
        EXPECT_EQ(rec_->count(Kind::Tone), 2u);
        EXPECT_EQ(rec_->count(Kind::Wave), 0u);
        EXPECT_TRUE(LogCapture::Contains("not a valid .wav file"));
    }
}

TEST_F(BeepTest, ForeverUntilStoppedAndKeyHitEndsTheRun) {
    BeepC beep;
    ASSERT_EQ(beep.Start(KxPlaySoundC::kForever, 900, 5, 5, 0), KxErrors::e_NoError);
    while (rec_->count(Kind::Tone) < 3)
        plat::sleep_ms(2);
    EXPECT_EQ(beep.StopCurrentSound(), KxErrors::e_NoError);
    EXPECT_TRUE(beep.HasEnded() || !beep.IsAlive());
    // With 5 ms tones and 5 ms pauses, a thread that was still running would add about three tones
    // during the 30 ms sleep, so an unchanged count shows that the stop took effect.
    const std::size_t after = rec_->count(Kind::Tone);
    plat::sleep_ms(30);
    EXPECT_EQ(rec_->count(Kind::Tone), after);

    // The same object is started again after its stop, this time with the last argument set so
    // that a key hit ends the run.
    ASSERT_EQ(beep.Start(KxPlaySoundC::kForever, 900, 5, 20, 1), KxErrors::e_NoError);
    // Counts from the first run's total, so the key hit is sent only after the second run has
    // played a tone.
    while (rec_->count(Kind::Tone) < after + 1)
        plat::sleep_ms(2);
    beep.SignalKbHit();
    WaitEnded(beep);
    EXPECT_TRUE(LogCapture::Contains("key hit so stopping sound."));
}

TEST_F(BeepTest, FailingBeepEndsTheRunWithTheSystemError) {
    rec_->fail_tones(plat::kErrDeviceNotConnected);
    BeepC beep;
    ASSERT_EQ(beep.Start(3, 1000, 10, 10, 0), KxErrors::e_NoError);
    // Waits on the thread handle itself, because the exit code read next is final only once the
    // thread has ended.
    ASSERT_EQ(plat::wait(*static_cast<plat::ThreadHandle*>(beep.GetThread()), 10000),
              plat::kWaitObject0);
    // The run's error travels out as the thread's exit code: the system error with bit 0x20000000
    // set.
    EXPECT_EQ(static_cast<plat::ThreadHandle*>(beep.GetThread())->exit_code(),
              uint32_t(0x20000000 | plat::kErrDeviceNotConnected));
}

TEST(PlaySoundXml, RoundTripAndDefaults) {
    KxXmlC root("Sounds");
    KxPlaySoundC defaults;
    ASSERT_EQ(defaults.ToXML(root), KxErrors::e_NoError);
    KxXmlC* element = root.GetFirstChild();
    ASSERT_NE(element, nullptr);
    std::ostringstream sound, repeats;
    EXPECT_EQ(element->GetProperty("m_pSound", sound), KxErrors::e_NoError);
    // Going through c_str() cuts the text at its first zero byte, so a terminator written into the
    // stream would not spoil the comparison.
    EXPECT_EQ(std::string(sound.str().c_str()), "");
    EXPECT_EQ(element->GetProperty("m_nRepeats", repeats), KxErrors::e_NoError);
    EXPECT_EQ(std::string(repeats.str().c_str()), "4294967295");

    // The numeric fields all differ, so two of them swapped while writing or reading would show up
    // below.
    KxPlaySoundC custom("/sounds/alarm.wav", 4, 3000, 70, 30, 1);
    custom.m_bEnabled = 0;
    KxXmlC holder("Sounds");
    ASSERT_EQ(custom.ToXML(holder), KxErrors::e_NoError);
    KxPlaySoundC back;
    ASSERT_EQ(back.FromXML(*holder.GetFirstChild()), KxErrors::e_NoError);
    EXPECT_STREQ(back.m_pSound, "/sounds/alarm.wav");
    EXPECT_EQ(back.m_nRepeats, 4u);
    EXPECT_EQ(back.m_AltBeepFreq, 3000u);
    EXPECT_EQ(back.m_AltBeepMark, 70u);
    EXPECT_EQ(back.m_AltBeepSpace, 30u);
    EXPECT_EQ(back.m_bEnabled, 0);
    EXPECT_EQ(back.m_bStopOnKbHit, 1);
}

TEST(PlaySoundXml, NamesAndBadPropertiesAreRefused) {
    struct Case {
        const char* name;
        const char* repeats; // null: property left out
        KxErrors::KxErrorT expected;
    };
    // The element name is matched without regard to case, a different name is refused, and a
    // left-out repeat count gives error 2007.
    const Case cases[] = {
        {"kxplaysoundc", "3", KxErrors::e_NoError},
        {"OtherSound", "3", KxErrors::e_BadCommandLineArguments},
        {"KxPlaySoundC", nullptr, KxErrors::KxErrorT(2007)},
    };
    for (const Case& c : cases) {
        KxXmlC element(c.name);
        ASSERT_EQ(element.AddProperty("m_pSound", "new.wav"), KxErrors::e_NoError);
        if (c.repeats) {
            ASSERT_EQ(element.AddProperty("m_nRepeats", c.repeats), KxErrors::e_NoError);
        }
        for (const char* p :
             {"m_AltBeepFreq", "m_AltBeepMark", "m_AltBeepSpace", "m_bEnabled", "m_bStopOnKbHit"})
            ASSERT_EQ(element.AddProperty(p, "1"), KxErrors::e_NoError);
        // The old name and the nines differ from everything in the element, which makes a member
        // that was not read recognisable.
        KxPlaySoundC target("old.wav", 9, 9, 9, 9, 0);
        EXPECT_EQ(target.FromXML(element), c.expected)
            << c.name << " " << (c.repeats ? c.repeats : "(none)");
        if (c.expected == KxErrors::e_NoError) {
            EXPECT_EQ(target.m_nRepeats, 3u);
        }
        // Members before the failing property keep what was read; the reading
        // ends there, so those after it are untouched.
        if (std::string(c.name) == "KxPlaySoundC") {
            EXPECT_STREQ(target.m_pSound, "new.wav");
            EXPECT_EQ(target.m_AltBeepFreq, 9u);
        }
    }
}
