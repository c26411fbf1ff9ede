#pragma once
// Time helpers of the class-based code: a high-resolution stamp that tells
// its age and what is left of a time-out, the local clock in milliseconds,
// and conversions between seconds, file times (100 ns since 1 January 1601),
// broken-down system times and the run-time library's tm.
#include <cstdint>
#include <ctime>
#include <ostream>

#include "platform/clock.h"

struct FILETIME {
    uint32_t dwLowDateTime;
    uint32_t dwHighDateTime;
};
using SYSTEMTIME = plat::SystemTime;

inline uint64_t KxFileTimeValue(const FILETIME& ft) {
    return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}
inline FILETIME KxMakeFileTime(uint64_t v) {
    return FILETIME{static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32)};
}

class RealSecondsC {
public:
    RealSecondsC();
    explicit RealSecondsC(int64_t counter);
    RealSecondsC& operator=(const RealSecondsC&) = default;
    RealSecondsC(const RealSecondsC&) = default;

    void Reset();
    // Seconds since the stamp; 0.0 for a stamp in the future.
    double Ago() const;
    // The stamp on the counter's own scale, in seconds.
    double Time() const;
    // What is left of a time-out started at the stamp: 0 and 0xFFFFFFFF pass
    // through; otherwise at least 1 while time is left, 0 once it has run out.
    unsigned long NextTimeOut(const unsigned long& timeout) const;

    int64_t Counter() const { return m_Counter; }
    static double Frequency();
    static int64_t Now();

private:
    int64_t m_Counter;
};

class KxTimeC {
public:
    // The local clock in milliseconds since 1601.
    static int64_t GetTimeMS();
    static int64_t Difference(int64_t a, int64_t b) { return a - b; }
};

bool IsZero(const FILETIME& ft);
uint64_t ToSeconds(const FILETIME& ft);
uint64_t ToSeconds(const SYSTEMTIME& st);
double ToRealSeconds(const FILETIME& ft);
FILETIME ToFileTime(uint64_t seconds);
FILETIME ToFileTime(double seconds);
SYSTEMTIME ToSystemTime(uint64_t seconds);
SYSTEMTIME ToSystemTime(const std::tm& t);
FILETIME GetSystemTimeAsFileTime();
FILETIME GetLocalTimeAsFileTime();
SYSTEMTIME GetSystemTime();
SYSTEMTIME GetLocalTime();
uint64_t GetSystemTimeInSeconds();
uint64_t GetLocalTimeInSeconds();

void Split(double seconds, unsigned& days, unsigned& hours, unsigned& minutes, unsigned& secs,
           unsigned& milliseconds);
void Split(double seconds, unsigned& hours, unsigned& minutes, unsigned& secs,
           unsigned& milliseconds);

std::ostream& operator<<(std::ostream& os, const SYSTEMTIME& st);
std::ostream& operator<<(std::ostream& os, const FILETIME& ft);
std::ostream& operator<<(std::ostream& os, const RealSecondsC& rs);
