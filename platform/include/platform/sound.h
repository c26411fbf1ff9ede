#pragma once
// Sound output: the tone of the system's Beep, the short alert sound of a
// message beep, and the playing of wave files (PlaySound), all through one
// process-wide back end.
//
// Back ends:
//   AlsaSoundBackend       the default: 16-bit PCM through the ALSA library,
//                          which is loaded on first use (programs that never
//                          sound never load it). Device from
//                          $PLATE_SOUND_DEVICE, else "default".
//   RecordingSoundBackend  for tests: remembers every request in order and
//                          sounds nothing; a wave "plays" for the length its
//                          samples give (or a length the test sets).
// A back end is installed for the whole process with set_sound_backend; the
// calls below may come from any thread.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace plat {

// PlaySound flags the system uses.
enum : uint32_t {
    kSndSync = 0x0000,
    kSndAsync = 0x0001,
    kSndNoDefault = 0x0002,
    kSndNoStop = 0x0010,
    kSndPurge = 0x0040,
    kSndFilename = 0x00020000,
};

// Message beep types.
enum : uint32_t {
    kMbSimpleBeep = 0xFFFFFFFFu,
};

// Decoded PCM samples of a wave file.
struct WaveData {
    uint16_t channels = 0;        // 1 or 2
    uint32_t rate = 0;            // samples per second
    uint16_t bits = 0;            // 8 (unsigned) or 16 (signed, little-endian)
    std::vector<uint8_t> samples; // whole frames only
    uint32_t frame_bytes() const { return channels * (bits / 8u); }
    uint32_t frames() const { return frame_bytes() ? uint32_t(samples.size() / frame_bytes()) : 0; }
    // Length in milliseconds, rounded up.
    uint32_t duration_ms() const;
};

// Reads a RIFF/WAVE file of PCM samples (8 or 16 bits, mono or stereo, at
// most 64 MiB). Every chunk length is bounded by the data present; a data
// chunk cut short keeps its whole frames. False with last error 2 (missing
// file), 5 (not readable) or 13 (not such a wave) otherwise.
bool read_wave_file(const std::string& path, WaveData& out);
bool parse_wave(const uint8_t* data, std::size_t size, WaveData& out);

class SoundBackend {
public:
    virtual ~SoundBackend() = default;
    // Sounds a tone and returns when it has ended. False (last error set)
    // when there is no output to sound it on.
    virtual bool tone(uint32_t frequency, uint32_t duration_ms) = 0;
    // The short alert of a message beep; returns at once.
    virtual bool alert(uint32_t type) = 0;
    // Starts playing the samples in the background, ending any wave that
    // still plays. False (last error set) when they cannot be played.
    virtual bool start_wave(const std::string& path, const WaveData& wave) = 0;
    virtual bool wave_playing() = 0;
    // Ends the wave that plays, if any.
    virtual void stop_wave() = 0;
};

class RecordingSoundBackend : public SoundBackend {
public:
    enum class Kind { Tone, Alert, Wave, Stop };
    struct Record {
        Kind kind = Kind::Tone;
        uint32_t frequency = 0;   // Tone
        uint32_t duration_ms = 0; // Tone, Wave
        uint32_t type = 0;        // Alert
        std::string path;         // Wave
        uint64_t tick = 0;        // when it was asked for
    };

    // `realtime`: a tone takes its length before tone() returns, as a real
    // one does. Otherwise tone() returns at once.
    explicit RecordingSoundBackend(bool realtime = false) : realtime_(realtime) {}

    bool tone(uint32_t frequency, uint32_t duration_ms) override;
    bool alert(uint32_t type) override;
    bool start_wave(const std::string& path, const WaveData& wave) override;
    bool wave_playing() override;
    void stop_wave() override;

    // Every later tone fails with this last error (0: tones work again).
    void fail_tones(uint32_t error);
    // Every later wave plays this long instead of its own length (0: its own).
    void set_wave_duration(uint32_t ms);

    std::vector<Record> records() const;
    std::size_t count(Kind kind) const;
    void clear();

private:
    mutable std::mutex lock_;
    std::vector<Record> records_;
    bool realtime_;
    uint32_t tone_error_ = 0;
    uint32_t wave_override_ms_ = 0;
    bool playing_ = false;
    uint64_t wave_end_tick_ = 0;
};

class AlsaSoundBackend : public SoundBackend {
public:
    AlsaSoundBackend();
    ~AlsaSoundBackend() override;
    bool tone(uint32_t frequency, uint32_t duration_ms) override;
    bool alert(uint32_t type) override;
    bool start_wave(const std::string& path, const WaveData& wave) override;
    bool wave_playing() override;
    void stop_wave() override;

private:
    struct Player;
    std::unique_ptr<Player> player_;
};

// Installs the back end for the whole process (null: back to the default
// ALSA back end) and returns the previous one.
std::shared_ptr<SoundBackend> set_sound_backend(std::shared_ptr<SoundBackend> backend);
std::shared_ptr<SoundBackend> sound_backend();

// The system's sound calls over the installed back end.
// Beep: a tone of `frequency` hertz (37..32767) for `duration_ms`; returns
// when it has sounded. False (last error 87 for a frequency outside that
// range, else the back end's) on failure.
bool beep(uint32_t frequency, uint32_t duration_ms);
// MessageBeep: the alert sound; false when there is no output.
bool message_beep(uint32_t type);
// PlaySound with kSndFilename: plays the wave file `path`. kSndPurge (or a
// null path) ends what plays. kSndNoStop refuses (false) while a wave plays.
// Without kSndAsync the call returns when the wave has ended. Without
// kSndNoDefault a file that cannot be played sounds the alert instead (the
// result is still false). False with the last error on any failure.
bool play_sound(const char* path, uint32_t flags);

} // namespace plat
