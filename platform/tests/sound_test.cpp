// Sound output: wave parsing, the system's sound calls over the recording
// back end.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/sound.h"
#include "platetest/temp.h"

using namespace plat;

namespace {

// Lowest byte first, as RIFF wants it whatever the byte order of the host: 0x12345678 is appended
// as 78 56 34 12.
void put32(std::vector<uint8_t>& v, uint32_t x) {
    for (int i = 0; i < 4; ++i)
        v.push_back(uint8_t(x >> (8 * i)));
}
void put16(std::vector<uint8_t>& v, uint16_t x) {
    v.push_back(uint8_t(x));
    v.push_back(uint8_t(x >> 8));
}

// A wave file: format chunk (tag, channels, rate, bits), then a data chunk of
// `data_bytes` bytes whose header claims `claimed` bytes.
std::vector<uint8_t> make_wave(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits,
                               uint32_t data_bytes, uint32_t claimed) {
    // The RIFF size counts what follows its own field: 4 bytes of WAVE, 8 + 16 of the format chunk
    // and 8 of the data header make 36, plus the data. It is built from `data_bytes`, so a false
    // `claimed` spoils the data header only.
    std::vector<uint8_t> v = {'R', 'I', 'F', 'F'};
    put32(v, 36 + data_bytes);
    v.insert(v.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    put32(v, 16);
    put16(v, tag);
    put16(v, channels);
    put32(v, rate);
    // Bytes per second, then bytes per frame: 8000 Hz, 2 channels and 16 bits give 32000 and 4.
    put32(v, rate * channels * bits / 8);
    put16(v, uint16_t(channels * bits / 8));
    put16(v, bits);
    v.insert(v.end(), {'d', 'a', 't', 'a'});
    put32(v, claimed);
    v.insert(v.end(), data_bytes, 0x10);
    return v;
}

class TempFolder : public platetest::TempDir {
public:
    TempFolder() : platetest::TempDir("sound") {}
    std::string write(const std::string& name, const std::vector<uint8_t>& bytes) const {
        const std::string p = file(name);
        platetest::WriteFile(p, std::string(bytes.begin(), bytes.end()));
        return p;
    }
};

// Puts a recording back end in place for each test and restores the previous one afterwards. The
// back end is process-wide, so without the restore later tests would play into this fixture's
// recorder. gtest builds a new fixture per test, so the records start empty.
class SoundCalls : public ::testing::Test {
protected:
    void SetUp() override { previous_ = set_sound_backend(rec_); }
    void TearDown() override { set_sound_backend(previous_); }
    std::shared_ptr<RecordingSoundBackend> rec_ = std::make_shared<RecordingSoundBackend>();
    std::shared_ptr<SoundBackend> previous_;
    TempFolder tmp_;
};

} // namespace

TEST(WaveParsing, AcceptsPcmAndBoundsEveryChunk) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        bool ok;
        uint32_t frames;
    };
    std::vector<uint8_t> tiny = make_wave(1, 1, 8000, 16, 4, 4);
    // Swap: a data chunk before any format chunk is refused.
    std::vector<uint8_t> data_first = {'R', 'I', 'F', 'F', 0,   0, 0, 0, 'W', 'A', 'V',
                                       'E', 'd', 'a', 't', 'a', 2, 0, 0, 0,   1,   2};
    // The claimed chunk size is the largest 32-bit value. Added to an offset in 32 bits it would
    // wrap, 20 + 0xFFFFFFFF giving 19, so it has to be held against the bytes that remain.
    std::vector<uint8_t> huge_fmt = {'R', 'I', 'F', 'F', 0,   0,   0,    0,    'W',  'A',
                                     'V', 'E', 'f', 'm', 't', ' ', 0xFF, 0xFF, 0xFF, 0xFF};
    // Frames are data bytes divided by channels * bits / 8: 800 / 2 = 400, and 100 / 2 = 50. In
    // the cut file 10 / 4 leaves 2 whole frames and drops the last 2 bytes.
    const Case cases[] = {
        {"16-bit mono", make_wave(1, 1, 8000, 16, 800, 800), true, 400},
        {"8-bit stereo", make_wave(1, 2, 11025, 8, 100, 100), true, 50},
        {"data cut short keeps whole frames", make_wave(1, 2, 8000, 16, 10, 4000), true, 2},
        {"float samples", make_wave(3, 1, 8000, 32, 16, 16), false, 0},
        {"24-bit", make_wave(1, 1, 8000, 24, 30, 30), false, 0},
        {"three channels", make_wave(1, 3, 8000, 16, 12, 12), false, 0},
        {"data before format", data_first, false, 0},
        {"format chunk longer than the file", huge_fmt, false, 0},
        {"not RIFF", {'R', 'I', 'F', 'X', 0, 0, 0, 0, 'W', 'A', 'V', 'E'}, false, 0},
        {"empty", {}, false, 0},
    };
    for (const Case& c : cases) {
        // A new object per case, so a refused file must also leave frames() at 0.
        WaveData w;
        EXPECT_EQ(parse_wave(c.bytes.data(), c.bytes.size(), w), c.ok) << c.what;
        EXPECT_EQ(w.frames(), c.frames) << c.what;
        if (!c.ok) {
            EXPECT_EQ(last_error(), kErrInvalidData) << c.what;
        }
    }
    WaveData w;
    ASSERT_TRUE(parse_wave(tiny.data(), tiny.size(), w));
    EXPECT_EQ(w.duration_ms(), 1u); // 2 frames at 8 kHz, rounded up
}

TEST_F(SoundCalls, BeepRecordsOneToneAndRefusesInaudibleFrequencies) {
    EXPECT_TRUE(beep(2250, 50));
    EXPECT_FALSE(beep(20, 50));
    EXPECT_EQ(last_error(), kErrInvalidParameter);
    EXPECT_FALSE(beep(40000, 50));
    auto r = rec_->records();
    // Both refused frequencies left no record; only the 2250 Hz tone reached the back end.
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].kind, RecordingSoundBackend::Kind::Tone);
    EXPECT_EQ(r[0].frequency, 2250u);
    EXPECT_EQ(r[0].duration_ms, 50u);

    // An error raised by the back end has to come through beep() unchanged.
    rec_->fail_tones(kErrDeviceNotConnected);
    EXPECT_FALSE(beep(1000, 10));
    EXPECT_EQ(last_error(), kErrDeviceNotConnected);
}

TEST_F(SoundCalls, PlaySoundOfMissingOrBadFileFallsBackToAlertUnlessNoDefault) {
    const std::string bad = tmp_.write("bad.wav", {'n', 'o', 'p', 'e'});
    EXPECT_FALSE(play_sound((bad + ".missing").c_str(), kSndFilename | kSndAsync));
    EXPECT_EQ(last_error(), kErrFileNotFound);
    EXPECT_FALSE(play_sound(bad.c_str(), kSndFilename | kSndAsync | kSndNoDefault));
    EXPECT_EQ(last_error(), kErrInvalidData);
    // The alert comes from the first call. The second carries kSndNoDefault and stays silent, and
    // both calls return false whether or not an alert sounded.
    EXPECT_EQ(rec_->count(RecordingSoundBackend::Kind::Alert), 1u);
    EXPECT_EQ(rec_->count(RecordingSoundBackend::Kind::Wave), 0u);
}

TEST_F(SoundCalls, AsyncWavePlaysUntilPurgedAndNoStopRefusesWhilePlaying) {
    const std::string wav = tmp_.write("a.wav", make_wave(1, 1, 8000, 16, 1600, 1600));
    // The file holds only 100 ms of sound. Stretching it to a minute keeps it playing through the
    // checks below, however slow the machine is.
    rec_->set_wave_duration(60000);
    ASSERT_TRUE(play_sound(wav.c_str(), kSndFilename | kSndAsync | kSndNoDefault));
    EXPECT_TRUE(rec_->wave_playing());
    EXPECT_FALSE(play_sound(wav.c_str(), kSndFilename | kSndAsync | kSndNoDefault | kSndNoStop));
    EXPECT_EQ(last_error(), kErrBusy);
    EXPECT_TRUE(play_sound(nullptr, kSndPurge));
    EXPECT_FALSE(rec_->wave_playing());
    EXPECT_TRUE(play_sound(wav.c_str(), kSndFilename | kSndAsync | kSndNoDefault | kSndNoStop));
    // The first and the last play count; the one refused as busy never reached the back end, and
    // the purge accounts for the single stop.
    EXPECT_EQ(rec_->count(RecordingSoundBackend::Kind::Wave), 2u);
    EXPECT_EQ(rec_->count(RecordingSoundBackend::Kind::Stop), 1u);

    // Its own length when nothing overrides it: a synchronous play returns
    // once the wave (100 ms) has ended.
    rec_->set_wave_duration(0);
    // 1600 bytes are 800 frames, 100 ms at 8 kHz. Without kSndNoStop the wave started above is no
    // ground for refusal.
    ASSERT_TRUE(play_sound(wav.c_str(), kSndFilename | kSndSync));
    EXPECT_FALSE(rec_->wave_playing());
}

TEST(AlsaBackend, FailsCleanlyWithoutADevice) {
    // On machines without a sound card the back end reports an error rather
    // than hanging; with one, the tone sounds.
    setenv("PLATE_SOUND_DEVICE", "plate_no_such_device", 1);
    AlsaSoundBackend alsa;
    EXPECT_FALSE(alsa.tone(1000, 10));
    EXPECT_NE(last_error(), 0u);
    EXPECT_FALSE(alsa.wave_playing());
    // The environment belongs to the whole process, so the device name must not stay for later
    // tests.
    unsetenv("PLATE_SOUND_DEVICE");
}
