// Sound output over a process-wide back end; see sound.h.
//
// The ALSA back end opens the PCM device for each tone and for each wave and
// closes it afterwards, so that other programs can use the device in
// between. A wave plays on a thread of its own; stop_wave() tells that
// thread to drop what is queued and waits for it.
#include "platform/sound.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "platform/clock.h"
#include "platform/error.h"

#if __has_include(<alsa/asoundlib.h>)
#include <alsa/asoundlib.h>
// Only the header is needed to build; the library itself is loaded at run time by AlsaLibrary.
#define PLAT_HAVE_ALSA 1
#else
#define PLAT_HAVE_ALSA 0
#endif

namespace plat {

namespace {

// read_wave_file() holds the whole file in memory, so larger files are refused before anything is
// allocated.
constexpr std::size_t kMaxWaveFile = 64u * 1024u * 1024u;

uint32_t read_le32(const uint8_t* p) {
    // Built byte by byte, so neither the alignment of p nor the machine's byte order matters: 44
    // AC 00 00 reads as 44100. The caller must make sure that four bytes are there.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t read_le16(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}

// One tone as 16-bit mono samples, with a short rise and fall so that it
// starts and ends without a click.
std::vector<int16_t> make_tone(uint32_t frequency, uint32_t duration_ms, uint32_t rate) {
    // Widened before multiplying so that long tones do not overflow 32 bits: 60 ms at 44100 gives
    // 2646 samples. A duration of 0 gives an empty tone.
    const std::size_t n = std::size_t(rate) * duration_ms / 1000u;
    std::vector<int16_t> samples(n);
    // Capped at half the tone so that rise and fall do not overlap. At 44100 the ramp is 220
    // samples, but a 1 ms tone has only 44 samples and gets 22.
    const std::size_t ramp = std::min<std::size_t>(rate / 200u, n / 2); // 5 ms
    const double step = 2.0 * M_PI * frequency / rate;
    for (std::size_t i = 0; i < n; ++i) {
        double gain = 0.5;
        if (ramp && i < ramp) gain *= double(i) / ramp;
        // The distance is counted from the last sample, so that one ends at exactly zero, as the
        // first one starts.
        if (ramp && n - 1 - i < ramp) gain *= double(n - 1 - i) / ramp;
        // With a gain of 0.5 the peak is about 16384, well inside the 16-bit range.
        samples[i] = int16_t(std::lround(std::sin(step * double(i)) * gain * 32767.0));
    }
    return samples;
}

std::mutex& backend_lock() {
    // Created on first use, which C++ guards against concurrent callers, so sound calls work even
    // while other static objects are being constructed.
    static std::mutex m;
    return m;
}
std::shared_ptr<SoundBackend>& backend_slot() {
    static std::shared_ptr<SoundBackend> slot;
    return slot;
}

} // namespace

uint32_t WaveData::duration_ms() const {
    if (!rate) return 0;
    // Rounded up so that a wave is not reported as over before its last frame: a single frame at
    // 44100 Hz counts as 1 ms. The 64-bit product keeps long waves from overflowing.
    return uint32_t((uint64_t(frames()) * 1000u + rate - 1) / rate);
}

bool parse_wave(const uint8_t* data, std::size_t size, WaveData& out) {
    // Cleared at the start and again on the failing way out, so a caller never gets a half-filled
    // wave.
    out = WaveData{};
    if (!data || size < 12 || std::memcmp(data, "RIFF", 4) != 0 ||
        std::memcmp(data + 8, "WAVE", 4) != 0) {
        set_last_error(kErrInvalidData);
        return false;
    }
    bool have_format = false;
    std::size_t pos = 12;
    // Walks the chunks, each an 8-byte header followed by its body, until the data chunk is found.
    // Every break leads to the common failure below the loop.
    while (pos + 8 <= size) {
        const uint8_t* chunk = data + pos;
        const std::size_t length = read_le32(chunk + 4);
        const std::size_t body = pos + 8;
        // The length comes from the file and may claim more than there is, so reads are limited to
        // the bytes present.
        const std::size_t present = std::min(length, size - body);
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            if (present < 16) break;
            const uint16_t tag = read_le16(chunk + 8);
            out.channels = read_le16(chunk + 10);
            out.rate = read_le32(chunk + 12);
            out.bits = read_le16(chunk + 22);
            // Tag 1 is plain PCM. The limits on channels and bits also match the two sample
            // formats that Pcm can choose between.
            if (tag != 1 || (out.channels != 1 && out.channels != 2) ||
                (out.bits != 8 && out.bits != 16) || out.rate < 1000 || out.rate > 384000)
                break;
            have_format = true;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            // Without a format the size of a frame is unknown, so the format chunk has to come
            // first.
            if (!have_format) break;
            // Drops a partial frame at the end: 10 bytes of 4-byte frames keep 8. A data chunk cut
            // short is still accepted and plays what is there.
            const std::size_t whole = present - present % out.frame_bytes();
            out.samples.assign(chunk + 8, chunk + 8 + whole);
            return true;
        }
        if (length > size - body) break; // a chunk other than the data cut short
        // Chunks are padded to an even length that the length field does not count, so a 5-byte
        // body moves on by 6.
        pos = body + length + (length & 1u);
    }
    out = WaveData{};
    set_last_error(kErrInvalidData);
    return false;
}

bool read_wave_file(const std::string& path, WaveData& out) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        set_last_error_from_errno();
        return false;
    }
    // Only regular files pass; a pipe, for instance, could block the read and has no meaningful
    // size.
    if (!S_ISREG(st.st_mode) || std::size_t(st.st_size) > kMaxWaveFile) {
        set_last_error(kErrInvalidData);
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        set_last_error(kErrAccessDenied);
        return false;
    }
    std::vector<uint8_t> bytes(std::size_t(st.st_size));
    in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
    // The file may have become shorter since stat(), so only the bytes really read are parsed.
    bytes.resize(std::size_t(in.gcount()));
    return parse_wave(bytes.data(), bytes.size(), out);
}

// ---------------------------------------------------------------------------
// Recording back end

bool RecordingSoundBackend::tone(uint32_t frequency, uint32_t duration_ms) {
    {
        // The lock covers only the record. The sleep comes after the block, so other threads can
        // still query or stop the back end during a long tone.
        std::lock_guard<std::mutex> g(lock_);
        // A tone made to fail by fail_tones() leaves no record.
        if (tone_error_) {
            set_last_error(tone_error_);
            return false;
        }
        Record r;
        r.kind = Kind::Tone;
        r.frequency = frequency;
        r.duration_ms = duration_ms;
        r.tick = tick_count64();
        records_.push_back(r);
    }
    if (realtime_) sleep_ms(duration_ms);
    return true;
}

bool RecordingSoundBackend::alert(uint32_t type) {
    std::lock_guard<std::mutex> g(lock_);
    Record r;
    r.kind = Kind::Alert;
    r.type = type;
    r.tick = tick_count64();
    records_.push_back(r);
    return true;
}

bool RecordingSoundBackend::start_wave(const std::string& path, const WaveData& wave) {
    std::lock_guard<std::mutex> g(lock_);
    Record r;
    r.kind = Kind::Wave;
    r.path = path;
    // A nonzero override replaces the real length, so the wave can appear to last any time
    // regardless of its data.
    r.duration_ms = wave_override_ms_ ? wave_override_ms_ : wave.duration_ms();
    r.tick = tick_count64();
    records_.push_back(r);
    playing_ = true;
    // No thread runs here; a wave is over once the tick count reaches this value. Starting another
    // wave moves the end without adding a Stop record.
    wave_end_tick_ = r.tick + r.duration_ms;
    return true;
}

bool RecordingSoundBackend::wave_playing() {
    std::lock_guard<std::mutex> g(lock_);
    // The end is noticed on asking, as nothing else clears the flag when time runs out.
    if (playing_ && tick_count64() >= wave_end_tick_) playing_ = false;
    return playing_;
}

void RecordingSoundBackend::stop_wave() {
    std::lock_guard<std::mutex> g(lock_);
    // A Stop record is added only if it cut a wave short; stopping after the end, or twice,
    // records nothing more.
    if (playing_ && tick_count64() < wave_end_tick_) {
        Record r;
        r.kind = Kind::Stop;
        r.tick = tick_count64();
        records_.push_back(r);
    }
    playing_ = false;
}

void RecordingSoundBackend::fail_tones(uint32_t error) {
    std::lock_guard<std::mutex> g(lock_);
    // Stays in force for later tones until it is set to 0.
    tone_error_ = error;
}

void RecordingSoundBackend::set_wave_duration(uint32_t ms) {
    std::lock_guard<std::mutex> g(lock_);
    wave_override_ms_ = ms;
}

std::vector<RecordingSoundBackend::Record> RecordingSoundBackend::records() const {
    std::lock_guard<std::mutex> g(lock_);
    // Returns a copy, so the caller can go through it while other threads go on recording.
    return records_;
}

std::size_t RecordingSoundBackend::count(Kind kind) const {
    std::lock_guard<std::mutex> g(lock_);
    std::size_t n = 0;
    for (const auto& r : records_)
        n += r.kind == kind;
    return n;
}

void RecordingSoundBackend::clear() {
    std::lock_guard<std::mutex> g(lock_);
    // Drops the records only; a running wave, the tone error and the duration override stay as
    // they are.
    records_.clear();
}

// ---------------------------------------------------------------------------
// ALSA back end

namespace {

#if PLAT_HAVE_ALSA
// The few library calls used, looked up once.
struct AlsaLibrary {
    // The types come from the header's declarations, so the pointers match the library's
    // signatures without being written out again.
    decltype(&snd_pcm_open) open = nullptr;
    decltype(&snd_pcm_set_params) set_params = nullptr;
    decltype(&snd_pcm_writei) writei = nullptr;
    decltype(&snd_pcm_recover) recover = nullptr;
    decltype(&snd_pcm_drain) drain = nullptr;
    decltype(&snd_pcm_drop) drop = nullptr;
    decltype(&snd_pcm_close) close = nullptr;
    bool ok = false;

    static const AlsaLibrary& get() {
        // Runs once, on the first call, and a failed load is remembered rather than tried again.
        // The handle is left open because the pointers are valid only while the library stays
        // loaded.
        static const AlsaLibrary lib = [] {
            AlsaLibrary l;
            void* h = ::dlopen("libasound.so.2", RTLD_NOW | RTLD_LOCAL);
            if (!h) return l;
            l.open = reinterpret_cast<decltype(l.open)>(::dlsym(h, "snd_pcm_open"));
            l.set_params =
                reinterpret_cast<decltype(l.set_params)>(::dlsym(h, "snd_pcm_set_params"));
            l.writei = reinterpret_cast<decltype(l.writei)>(::dlsym(h, "snd_pcm_writei"));
            l.recover = reinterpret_cast<decltype(l.recover)>(::dlsym(h, "snd_pcm_recover"));
            l.drain = reinterpret_cast<decltype(l.drain)>(::dlsym(h, "snd_pcm_drain"));
            l.drop = reinterpret_cast<decltype(l.drop)>(::dlsym(h, "snd_pcm_drop"));
            l.close = reinterpret_cast<decltype(l.close)>(::dlsym(h, "snd_pcm_close"));
            // One missing function makes the whole library count as absent, so users test ok once
            // and not each pointer.
            l.ok = l.open && l.set_params && l.writei && l.recover && l.drain && l.drop && l.close;
            return l;
        }();
        return lib;
    }
};

// An open playback device; closed with the object.
class Pcm {
public:
    // A constructor cannot return a failure, so pcm_ stays null and the reason is in the last
    // error. Callers must check ok() before they write, drain or drop.
    Pcm(uint16_t channels, uint32_t rate, uint16_t bits) {
        const AlsaLibrary& lib = AlsaLibrary::get();
        if (!lib.ok) {
            set_last_error(kErrModNotFound);
            return;
        }
        const char* device = std::getenv("PLATE_SOUND_DEVICE");
        // An empty variable counts as unset and falls back to ALSA's default device.
        if (lib.open(&pcm_, device && *device ? device : "default", SND_PCM_STREAM_PLAYBACK, 0) <
            0) {
            pcm_ = nullptr;
            set_last_error(kErrDeviceNotConnected);
            return;
        }
        const snd_pcm_format_t format = bits == 8 ? SND_PCM_FORMAT_U8 : SND_PCM_FORMAT_S16_LE;
        // The 1 lets ALSA resample when the device lacks this rate, and 100000 is the wanted
        // latency in microseconds.
        if (lib.set_params(pcm_, format, SND_PCM_ACCESS_RW_INTERLEAVED, channels, rate, 1, 100000) <
            0) {
            lib.close(pcm_);
            // Null again, so that ok() reports the failure and the destructor does not close the
            // device twice.
            pcm_ = nullptr;
            set_last_error(kErrNotSupported);
        }
        // 16-bit stereo gives 2 * 2 = 4 bytes; write() needs this to turn frames into a byte
        // offset.
        frame_bytes_ = channels * (bits / 8u);
    }
    ~Pcm() {
        if (pcm_) AlsaLibrary::get().close(pcm_);
    }
    Pcm(const Pcm&) = delete;
    Pcm& operator=(const Pcm&) = delete;

    bool ok() const { return pcm_ != nullptr; }

    // Writes frames; false (last error 31) on a failure that cannot be
    // recovered.
    bool write(const uint8_t* data, std::size_t frames) {
        const AlsaLibrary& lib = AlsaLibrary::get();
        while (frames > 0) {
            snd_pcm_sframes_t n = lib.writei(pcm_, data, frames);
            // A recovered underrun returns 0, so nothing is skipped and the loop offers the same
            // frames again. The final 1 keeps ALSA from printing a message.
            if (n < 0) n = lib.recover(pcm_, int(n), 1);
            if (n < 0) {
                set_last_error(kErrGenFailure);
                return false;
            }
            // The device may take fewer frames than offered, so the loop goes on with the rest.
            data += std::size_t(n) * frame_bytes_;
            frames -= std::size_t(n);
        }
        return true;
    }
    // Waits until the queued frames have been played, whereas drop() discards them at once.
    void drain() { AlsaLibrary::get().drain(pcm_); }
    void drop() { AlsaLibrary::get().drop(pcm_); }

private:
    snd_pcm_t* pcm_ = nullptr;
    uint32_t frame_bytes_ = 0;
};
#endif

constexpr uint32_t kToneRate = 44100;

} // namespace

// Holds the thread of the current wave and two flags shared with it. The shared pointers give each
// wave its own pair, so a stop meant for an old wave cannot reach a new one.
struct AlsaSoundBackend::Player {
    std::mutex lock; // guards thread and stop
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<std::atomic<bool>> playing;

    void end() {
        std::unique_lock<std::mutex> g(lock);
        if (stop) stop->store(true);
        // Moved out under the lock, so that of two callers only one joins the thread. The join
        // then happens without the lock, which leaves wave_playing() free to answer while the
        // thread finishes.
        std::thread t = std::move(thread);
        g.unlock();
        if (t.joinable()) t.join();
    }
};

AlsaSoundBackend::AlsaSoundBackend() : player_(std::make_unique<Player>()) {}

AlsaSoundBackend::~AlsaSoundBackend() {
    // A std::thread that is still joinable when destroyed ends the program, so the thread is
    // stopped and joined first.
    player_->end();
}

bool AlsaSoundBackend::tone(uint32_t frequency, uint32_t duration_ms) {
#if PLAT_HAVE_ALSA
    Pcm pcm(1, kToneRate, 16);
    if (!pcm.ok()) return false;
    const std::vector<int16_t> samples = make_tone(frequency, duration_ms, kToneRate);
    if (!pcm.write(reinterpret_cast<const uint8_t*>(samples.data()), samples.size())) return false;
    // Without the drain, the Pcm destructor would close the device while the end of the tone was
    // still queued. It also makes the call last as long as the tone.
    pcm.drain();
    return true;
#else
    set_last_error(kErrModNotFound);
    return false;
#endif
}

bool AlsaSoundBackend::alert(uint32_t) {
    // A short two-step chime, played on its own thread so that the caller
    // (usually a window) does not wait for it.
#if PLAT_HAVE_ALSA
    if (!AlsaLibrary::get().ok) {
        set_last_error(kErrModNotFound);
        return false;
    }
    // The thread uses nothing from this object, so it may outlive the back end. Opening the device
    // happens inside it, so the caller gets true before that outcome is known.
    std::thread([] {
        Pcm pcm(1, kToneRate, 16);
        if (!pcm.ok()) return;
        std::vector<int16_t> a = make_tone(880, 60, kToneRate);
        const std::vector<int16_t> b = make_tone(660, 90, kToneRate);
        // Joined into one buffer so that there is no gap between the steps: 2646 and 3969 samples
        // make 6615, or 150 ms.
        a.insert(a.end(), b.begin(), b.end());
        if (pcm.write(reinterpret_cast<const uint8_t*>(a.data()), a.size())) pcm.drain();
    }).detach();
    return true;
#else
    set_last_error(kErrModNotFound);
    return false;
#endif
}

bool AlsaSoundBackend::start_wave(const std::string&, const WaveData& wave) {
#if PLAT_HAVE_ALSA
    // Ends the previous wave first. This closes its device before a new one is opened, and it
    // leaves the thread member empty, since assigning over a joinable thread ends the program. The
    // old wave is therefore gone even if the open below fails.
    player_->end();
    auto pcm = std::make_shared<Pcm>(wave.channels, wave.rate, wave.bits);
    if (!pcm->ok()) return false;
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto playing = std::make_shared<std::atomic<bool>>(true);
    std::lock_guard<std::mutex> g(player_->lock);
    player_->stop = stop;
    player_->playing = playing;
    // Everything is captured by value: the thread has its own copy of the wave, and the device
    // closes when the thread lets go of pcm.
    player_->thread = std::thread([pcm, stop, playing, wave] {
        const uint32_t fb = wave.frame_bytes();
        const std::size_t total = wave.frames();
        std::size_t done = 0;
        while (done < total && !stop->load()) {
            // Small pieces let the stop flag be seen soon: 2048 frames are about 46 ms at 44100
            // Hz.
            const std::size_t n = std::min<std::size_t>(2048, total - done);
            if (!pcm->write(wave.samples.data() + done * fb, n)) break;
            done += n;
        }
        if (stop->load())
            pcm->drop();
        else
            pcm->drain();
        // Cleared after the drain, so wave_playing() stays true until the queued end has been
        // heard.
        playing->store(false);
    });
    return true;
#else
    set_last_error(kErrModNotFound);
    return false;
#endif
}

bool AlsaSoundBackend::wave_playing() {
    std::lock_guard<std::mutex> g(player_->lock);
    // The pointer is null until the first wave has been started.
    return player_->playing && player_->playing->load();
}

void AlsaSoundBackend::stop_wave() {
    // Returns after the playing thread has ended, or at once when there is none.
    player_->end();
}

// ---------------------------------------------------------------------------
// The system's calls

std::shared_ptr<SoundBackend> set_sound_backend(std::shared_ptr<SoundBackend> backend) {
    std::lock_guard<std::mutex> g(backend_lock());
    // The old back end is handed back so that a caller can restore it later. Setting a null one
    // makes the next sound_backend() call create the ALSA back end.
    std::shared_ptr<SoundBackend> previous = backend_slot();
    backend_slot() = std::move(backend);
    return previous;
}

std::shared_ptr<SoundBackend> sound_backend() {
    std::lock_guard<std::mutex> g(backend_lock());
    if (!backend_slot()) backend_slot() = std::make_shared<AlsaSoundBackend>();
    // The caller gets a share of its own, so the back end stays alive through the call even if
    // another thread replaces it meanwhile.
    return backend_slot();
}

bool beep(uint32_t frequency, uint32_t duration_ms) {
    // Both ends, 37 and 32767, are accepted; the check is made before a back end is created or
    // used.
    if (frequency < 37 || frequency > 32767) {
        set_last_error(kErrInvalidParameter);
        return false;
    }
    return sound_backend()->tone(frequency, duration_ms);
}

bool message_beep(uint32_t type) {
    return sound_backend()->alert(type);
}

bool play_sound(const char* path, uint32_t flags) {
    std::shared_ptr<SoundBackend> backend = sound_backend();
    // Tested before the other flags, so a null path or a purge stops the wave even without
    // kSndFilename, and a path given along with a purge is not played.
    if (!path || (flags & kSndPurge)) {
        backend->stop_wave();
        return true;
    }
    if (!(flags & kSndFilename)) {
        set_last_error(kErrNotSupported);
        return false;
    }
    // Without kSndNoStop a new wave simply takes the place of the current one in start_wave().
    if ((flags & kSndNoStop) && backend->wave_playing()) {
        set_last_error(kErrBusy);
        return false;
    }
    WaveData wave;
    if (!read_wave_file(path, wave)) {
        // Saved because the alert may set an error of its own, while the caller should learn why
        // the file could not be read.
        const uint32_t error = last_error();
        if (!(flags & kSndNoDefault)) backend->alert(kMbSimpleBeep);
        set_last_error(error);
        return false;
    }
    if (!backend->start_wave(path, wave)) return false;
    // Without kSndAsync the call waits for the end, looking every 20 ms. A stop from another
    // thread ends this wait too.
    if (!(flags & kSndAsync))
        while (backend->wave_playing())
            sleep_ms(20);
    return true;
}

} // namespace plat
