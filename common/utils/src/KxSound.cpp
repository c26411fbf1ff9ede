/*
 * Plays a .wav file, or a tone when the file cannot be played, in repeated rounds on a thread of
 * its own, and keeps the settings of such a sound as XML. Starting with a KxPlaySoundC ends a run
 * still under way, stores a private copy under m_CS and hands the numbers to the second Start(),
 * which launches run(). There each round tries the file through BeepPlaySound() and falls back to
 * the beep. When its loop ends, run() purges the sound and frees the copy.
 */
#include "KxSound.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <strings.h>

#include "KxLogStream.h"
#include "KxXml.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/sound.h"

using namespace KxErrors;

namespace {

void Log(unsigned level, const std::string& text) {
    KxLogStreamC log;
    KxSetMessageLevel(log, level);
    log << text.c_str() << std::endl;
}

char* CopyText(const char* text) {
    // Null and empty text both become null, so a stored name is either null or has at least one
    // character. A failed allocation gives null as well. The caller owns the copy and frees it
    // with delete[].
    if (!text || !*text) return nullptr;
    const std::size_t n = std::strlen(text) + 1;
    char* copy = new (std::nothrow) char[n];
    if (copy) std::memcpy(copy, text, n);
    return copy;
}

// The system error form of the last error (0 stays 0).
KxErrorT LastSystemError() {
    // Last error 2 becomes 0x20000002. Without the test, 0 would become 0x20000000 and look like a
    // failure.
    const uint32_t e = plat::last_error();
    return e ? KxErrorT(0x20000000 | e) : e_NoError;
}

// ToXML() and FromXML() both go through this table by index, so a new order here needs the same
// change in the value list and the index ranges there.
const char* const kPropertyNames[7] = {"m_pSound",      "m_nRepeats",     "m_AltBeepFreq",
                                       "m_AltBeepMark", "m_AltBeepSpace", "m_bEnabled",
                                       "m_bStopOnKbHit"};

} // namespace

// ---------------------------------------------------------------------------
// KxPlaySoundC

KxPlaySoundC::KxPlaySoundC() = default;

KxPlaySoundC::KxPlaySoundC(const char* sound, uint32_t repeats, uint32_t frequency, uint32_t mark,
                           uint32_t space, int stopOnKbHit)
    : m_pSound(CopyText(sound)), m_nRepeats(repeats), m_AltBeepFreq(frequency), m_AltBeepMark(mark),
      m_AltBeepSpace(space), m_bEnabled(1), m_bStopOnKbHit(stopOnKbHit) {}

KxPlaySoundC::KxPlaySoundC(const KxPlaySoundC& other)
    : m_pSound(CopyText(other.m_pSound)), m_nRepeats(other.m_nRepeats),
      m_AltBeepFreq(other.m_AltBeepFreq), m_AltBeepMark(other.m_AltBeepMark),
      m_AltBeepSpace(other.m_AltBeepSpace), m_bEnabled(other.m_bEnabled),
      m_bStopOnKbHit(other.m_bStopOnKbHit) {}

KxPlaySoundC& KxPlaySoundC::operator=(const KxPlaySoundC& other) {
    if (this != &other) {
        SetSoundName(other.m_pSound);
        m_nRepeats = other.m_nRepeats;
        m_AltBeepFreq = other.m_AltBeepFreq;
        m_AltBeepMark = other.m_AltBeepMark;
        m_AltBeepSpace = other.m_AltBeepSpace;
        m_bEnabled = other.m_bEnabled;
        m_bStopOnKbHit = other.m_bStopOnKbHit;
    }
    return *this;
}

KxPlaySoundC::~KxPlaySoundC() {
    delete[] m_pSound;
}

void KxPlaySoundC::SetSoundName(const char* path) {
    // Copied before the old name is freed, so that a path pointing into m_pSound itself can still
    // be read.
    char* copy = CopyText(path);
    delete[] m_pSound;
    m_pSound = copy;
}

void KxPlaySoundC::SetSoundName(const std::stringstream& stream) {
    SetSoundName(stream.str().c_str());
}

KxErrorT KxPlaySoundC::ToXML(KxXmlC& parent) const {
    KxXmlC* xml = new (std::nothrow) KxXmlC("KxPlaySoundC");
    if (!xml) {
        Log(0, " ERROR: KxPlaySoundC::ToXML(): failed while allocating pXML");
        return e_MemoryAllocationFailed;
    }
    // Same order as kPropertyNames. A null name is written as empty text, which SetSoundName()
    // turns back into null on reading.
    const std::string values[7] = {m_pSound ? m_pSound : "",       std::to_string(m_nRepeats),
                                   std::to_string(m_AltBeepFreq),  std::to_string(m_AltBeepMark),
                                   std::to_string(m_AltBeepSpace), std::to_string(m_bEnabled),
                                   std::to_string(m_bStopOnKbHit)};
    for (int i = 0; i < 7; ++i) {
        const KxErrorT err = xml->AddProperty(kPropertyNames[i], values[i].c_str());
        if (err != e_NoError) {
            // Until AddChild() the element belongs to this method, so an early return has to free
            // it; afterwards it is left to the parent's tree.
            delete xml;
            return err;
        }
    }
    (void)parent.AddChild(*xml);
    return e_NoError;
}

// Reads the properties in table order and returns at the first one that cannot be got; the fields
// before it then already hold their new values.
KxErrorT KxPlaySoundC::FromXML(KxXmlC& element) {
    std::ostringstream name;
    element.GetObjectName(name);
    const std::string text = name.str();
    const char* objectName = text.c_str(); // ends at the written 0
    if (strcasecmp(objectName, "KxPlaySoundC") != 0) {
        Log(0, std::string(" ERROR: ") +
                   "KxPlaySoundC::FromXML(): Object is not a KxPlaySoundC: GetObjectName() "
                   "returned: " +
                   objectName);
        return e_BadCommandLineArguments;
    }
    // Index 0 is the name, 1 to 4 go to numbers and 5 to 6 to flags: i = 4 sets m_AltBeepSpace
    // through numbers[3], i = 5 sets m_bEnabled through flags[0]. Text that does not start with a
    // number gives 0.
    uint32_t* const numbers[4] = {&m_nRepeats, &m_AltBeepFreq, &m_AltBeepMark, &m_AltBeepSpace};
    int* const flags[2] = {&m_bEnabled, &m_bStopOnKbHit};
    for (int i = 0; i < 7; ++i) {
        std::ostringstream os;
        const KxErrorT err = element.GetProperty(kPropertyNames[i], os);
        if (err != e_NoError) return err;
        const std::string value = os.str();
        const char* v = value.c_str(); // the property text ends at its 0
        if (i == 0)
            SetSoundName(v);
        else if (i <= 4)
            *numbers[i - 1] = static_cast<uint32_t>(std::strtoul(v, nullptr, 10));
        else
            *flags[i - 5] = static_cast<int>(std::strtol(v, nullptr, 10));
    }
    return e_NoError;
}

// ---------------------------------------------------------------------------
// BeepC

BeepC::BeepC() : KxThreadC("BeepC", nullptr, 0xFFFFFFFFul, 0) {}

// m_pPlaySound is left out: each object deletes its own, and a shared pointer would be freed
// twice.
BeepC::BeepC(const BeepC& other)
    : KxThreadC(other), m_nRepeats(other.m_nRepeats), m_nFrequency(other.m_nFrequency),
      m_nMark(other.m_nMark), m_nSpace(other.m_nSpace), m_bStopOnKbHit(other.m_bStopOnKbHit) {}

// The thread is stopped first because run() uses m_pPlaySound. With the stop timeout of
// 0xFFFFFFFF, stop() waits without limit for it to end.
BeepC::~BeepC() {
    (void)stop();
    delete m_pPlaySound;
}

KxErrorT BeepC::Start(KxPlaySoundC& signal) {
    // Stopped before the lock is taken: run() needs m_CS to finish, so a stop() made while holding
    // it could wait forever.
    if (IsAlive()) (void)stop();
    {
        KxCriticalSectionC::KxCriticalSectionUserC user(&m_CS);
        (void)user.EnterCriticalSection("BeepC::Start(KxPlaySoundC): ", plat::kInfinite);
        delete m_pPlaySound;
        m_pPlaySound = new (std::nothrow) KxPlaySoundC(signal);
        // Mend: a copy that cannot be had gives 2001 instead of a null one
        // being played.
        if (!m_pPlaySound) return e_MemoryAllocationFailed;
    }
    // The tone values go along even for a file, as run() beeps with them when the file cannot be
    // played.
    return Start(signal.m_nRepeats, signal.m_AltBeepFreq, signal.m_AltBeepMark,
                 signal.m_AltBeepSpace, signal.m_bStopOnKbHit);
}

KxErrorT BeepC::Start(uint32_t repeats, uint32_t frequency, uint32_t mark, uint32_t space,
                      int stopOnKbHit) {
    if (IsAlive()) (void)stop();
    KxCriticalSectionC::KxCriticalSectionUserC user(&m_CS);
    (void)user.EnterCriticalSection("BeepC::Start(): ", plat::kInfinite);
    // Set before start(), since run() reads the repeat count, the space and the stop flag without
    // taking the lock.
    m_nRepeats = repeats;
    m_nFrequency = frequency;
    m_nMark = mark;
    m_nSpace = space;
    m_bStopOnKbHit = stopOnKbHit;
    return start();
}

void BeepC::SignalKbHit() {
    KxCriticalSectionC::KxCriticalSectionUserC user(&m_CS);
    (void)user.EnterCriticalSection("BeepC::SignalKbHit(): ", plat::kInfinite);
    m_bKbHit = 1;
}

KxErrorT BeepC::run() {
    // A key hit left over from an earlier run must not end this one.
    m_bKbHit = 0;
    // A disabled sound silences the tone too, as the whole loop is skipped, but the cleanup at the
    // end still takes place.
    const bool disabled = [&] {
        KxCriticalSectionC::KxCriticalSectionUserC user(&m_CS);
        (void)user.EnterCriticalSection("BeepC::run(): ", plat::kInfinite);
        if (m_pPlaySound && !m_pPlaySound->m_bEnabled) {
            Log(1, std::string(" INFO: ") +
                       "BeepC::run(): " + "sound is disabled NOT playing it: " +
                       (m_pPlaySound->m_pSound ? m_pPlaySound->m_pSound : ""));
            return true;
        }
        return false;
    }();
    for (uint32_t i = 0; !disabled; ++i) {
        // Unless the count is kForever, it is the number of rounds: 3 gives i = 0, 1 and 2.
        if (m_nRepeats != KxPlaySoundC::kForever && i >= m_nRepeats) break;
        if (IsEndEventSignalled()) break;
        {
            KxCriticalSectionC::KxCriticalSectionUserC user(&m_CS);
            (void)user.EnterCriticalSection("BeepC::run(): ", plat::kInfinite);
            // i > 0 marks a repeat, so that a bad file is warned about in the first round only. An
            // error from the file, like a missing m_pPlaySound, leads to the beep.
            if (m_pPlaySound && BeepPlaySound(i > 0) == e_NoError) {
                Log(1, std::string(" INFO: ") +
                           "BeepC::run(): " + "playing sound: " + m_pPlaySound->m_pSound);
                // The file plays asynchronously, so its end is found by asking every 200 ms; an
                // end request breaks off the waiting.
                while (!IsEndEventSignalled() && IsPlaying())
                    (void)SleepEx(200, false);
            } else if (!plat::beep(m_nFrequency, m_nMark)) {
                const KxErrorT err = LastSystemError();
                Log(0, std::string(" ERROR: ") + "BeepC::run(): " + " " + KxErrToStr(err));
                return err;
            }
        }
        // Looked at after the round's sound or tone, so a key hit prevents further rounds and does
        // not cut the current one short.
        if (m_bKbHit && m_bStopOnKbHit) {
            Log(1, std::string(" INFO: ") + "BeepC::run(): key hit so stopping sound.");
            break;
        }
        if (!IsEndEventSignalled()) (void)SleepEx(m_nSpace, false);
    }
    (void)StopCurrentSound();
    KxCriticalSectionC::KxCriticalSectionUserC user(&m_CS);
    (void)user.EnterCriticalSection("BeepC::run(): ", plat::kInfinite);
    // With the copy gone, a later Start() with plain numbers beeps instead of playing this file
    // again.
    delete m_pPlaySound;
    m_pPlaySound = nullptr;
    return e_NoError;
}

KxErrorT BeepC::BeepPlaySound(int repeat) {
    const KxErrorT result = StopCurrentSound();
    if (m_pPlaySound && Exists(m_pPlaySound->m_pSound)) {
        if (result != e_NoError) return result;
        const std::string path = m_pPlaySound->m_pSound;
        // At least one character must stand before the extension, in either case: "a.wav" and
        // "A.WAV" pass, ".wav" alone has 4 characters and is refused.
        if (path.size() < 5 || strcasecmp(path.c_str() + path.size() - 4, ".wav") != 0) {
            if (!repeat)
                Log(0, std::string(" WARNING: ") +
                           "BeepC::PlaySound(): not a valid .wav file: " + path);
            return e_BadCommandLineArguments;
        }
        if (plat::play_sound(path.c_str(),
                             plat::kSndFilename | plat::kSndNoDefault | plat::kSndAsync))
            return e_NoError;
        const KxErrorT err = LastSystemError();
        if (!repeat)
            Log(0, std::string(" WARNING: ") + "BeepC::PlaySound(): ::PlaySound() failed for:" +
                       path + ", Reason: " + KxErrToStr(err));
        return err;
    }
    if (!repeat) {
        if (m_pPlaySound && m_pPlaySound->m_pSound)
            Log(0, std::string(" WARNING: ") + "BeepC::PlaySound(): " + "m_pPlaySound->m_pSound(" +
                       m_pPlaySound->m_pSound + ") does not exist.");
        else
            Log(0, std::string(" WARNING: ") + "BeepC::PlaySound(): " + "m_pPlaySound == NULL");
    }
    return KxErrorT(0x8300);
}

// Finds out by trying to start the same file with kSndNoStop: a refusal is taken as still playing.
// If the start succeeds, nothing was playing, and the sound just begun is purged again at once.
int BeepC::IsPlaying() {
    if (!m_pPlaySound || !Exists(m_pPlaySound->m_pSound)) return 0;
    if (!plat::play_sound(m_pPlaySound->m_pSound, plat::kSndFilename | plat::kSndNoStop |
                                                      plat::kSndNoDefault | plat::kSndAsync))
        return 1;
    (void)StopCurrentSound();
    return 0;
}

KxErrorT BeepC::StopCurrentSound() {
    // Called from another thread, this ends the whole run. run() itself also gets here, and on its
    // own thread only the purge is wanted.
    if (IsAlive() && plat::current_thread_id() != GetThreadID()) (void)stop();
    // Cleared so that an older error is not taken for one of the purge; a refused purge that sets
    // no error counts as success.
    plat::set_last_error(0);
    if (!plat::play_sound(nullptr, plat::kSndPurge) && plat::last_error() != 0) {
        const KxErrorT err = LastSystemError();
        Log(0, std::string(" WARNING: ") +
                   "BeepC::StopCurrentSound(): unable to purge current sound" + KxErrToStr(err));
        return err;
    }
    return e_NoError;
}

// Tests by opening for reading, so a file that is there but may not be read counts as missing, as
// does a null path.
int BeepC::Exists(const char* path) {
    if (!path) return 0;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    ::close(fd);
    return 1;
}
