#pragma once
// Audible signals for the operator.
//
// KxPlaySoundC describes one signal: a wave file, how many times to play it,
// the plain beep (frequency, on time, off time) that stands in when the file
// cannot be played, whether the signal is enabled and whether a key hit
// stops it. It is kept in XML as one element "KxPlaySoundC" with seven
// properties.
//
// BeepC is a named thread that plays one signal in the background: the wave
// file (polled every 200 ms while it plays) or the beep, then the pause, as
// many times as asked, until the thread is stopped or, when asked, a key hit
// is signalled. Sound goes through the platform's sound layer
// (platform/sound.h), so tests install its recording back end.
//
// Lock: m_CS guards the current signal and the key-hit flag; the run holds
// it while it plays one pass, so SignalKbHit waits for the pass to end. The
// five settings are written only while the thread is stopped.
#include <atomic>
#include <cstdint>
#include <sstream>

#include "KxCriticalSection.h"
#include "KxErrors.h"
#include "KxThread.h"

class KxXmlC;

class KxPlaySoundC {
public:
    static constexpr uint32_t kForever = 0xFFFFFFFFu;

    KxPlaySoundC();
    KxPlaySoundC(const char* sound, uint32_t repeats, uint32_t frequency, uint32_t mark,
                 uint32_t space, int stopOnKbHit);
    KxPlaySoundC(const KxPlaySoundC& other);
    KxPlaySoundC& operator=(const KxPlaySoundC& other);
    ~KxPlaySoundC();

    // Keeps a copy of the path; null or empty: none.
    void SetSoundName(const char* path);
    // The same with the stream's whole text.
    void SetSoundName(const std::stringstream& stream);

    // Adds the element "KxPlaySoundC" to parent. 2001 when the element
    // cannot be made; a failing property deletes it and is returned.
    KxErrors::KxErrorT ToXML(KxXmlC& parent) const;
    // Reads the seven properties in order, the numbers as decimal (a text
    // that is not a number reads as what its leading digits give, else 0);
    // only a missing property ends the reading (2007), and members read
    // before it keep their new values. 2006 when the element is not a
    // "KxPlaySoundC" (case does not count).
    KxErrors::KxErrorT FromXML(KxXmlC& element);

    char* m_pSound = nullptr;
    uint32_t m_nRepeats = kForever;
    uint32_t m_AltBeepFreq = 2250;
    uint32_t m_AltBeepMark = 50;
    uint32_t m_AltBeepSpace = 50;
    int m_bEnabled = 1;
    int m_bStopOnKbHit = 0;
};

class BeepC : public KxThreadC {
public:
    BeepC();
    // The thread settings and the five settings; no current signal.
    BeepC(const BeepC& other);
    BeepC& operator=(const BeepC&) = delete;
    ~BeepC() override;

    // Stops a running signal, takes a copy of this one and plays it.
    KxErrors::KxErrorT Start(KxPlaySoundC& signal);
    // Stops a running signal and beeps with these settings (or plays the
    // current signal's file, when one is still set).
    virtual KxErrors::KxErrorT Start(uint32_t repeats, uint32_t frequency, uint32_t mark,
                                     uint32_t space, int stopOnKbHit);
    void SignalKbHit();
    // Stops the thread (unless called from it) and ends a wave that plays.
    KxErrors::KxErrorT StopCurrentSound();

protected:
    KxErrors::KxErrorT run() override;
    // Starts the current signal's wave file; repeat set: logs nothing.
    // 0x8300 when there is no file, 2006 when it is not a ".wav".
    KxErrors::KxErrorT BeepPlaySound(int repeat);
    int IsPlaying();
    static int Exists(const char* path);

private:
    uint32_t m_nRepeats = KxPlaySoundC::kForever;
    uint32_t m_nFrequency = 2250;
    uint32_t m_nMark = 50;
    uint32_t m_nSpace = 50;
    int m_bStopOnKbHit = 0;
    KxPlaySoundC* m_pPlaySound = nullptr;
    std::atomic<int> m_bKbHit{0};
    KxCriticalSectionC m_CS;
};
