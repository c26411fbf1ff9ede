/*
 * Measures elapsed time on the monotonic clock and converts calendar times between FILETIME,
 * SYSTEMTIME, std::tm and seconds. The FILETIME conversions go through one 64-bit count of 100 ns
 * ticks, and the local and system variants differ only in the clock they read. RealSecondsC holds
 * just a counter without a date, so printing one works out its time of day from the local clock
 * and its age.
 */
#include "KxTime.h"

#include <cmath>
#include <iomanip>

namespace {
// One FILETIME tick is 100 ns, hence 10,000,000 to the second.
constexpr double kTicksPerSecond = 1e7;

// Puts the stream's flags and fill character back when the scope ends, so that std::dec and the
// '0' fill do not leak into the caller's output. Precision is not saved.
struct FlagSaver {
    explicit FlagSaver(std::ostream& os) : os_(os), flags_(os.flags()), fill_(os.fill()) {}
    ~FlagSaver() {
        os_.flags(flags_);
        os_.fill(fill_);
    }
    std::ostream& os_;
    std::ios::fmtflags flags_;
    char fill_;
};
} // namespace

// The counter is the monotonic clock in nanoseconds.
int64_t RealSecondsC::Now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Has to match the unit of Now(), as Ago() and Time() divide by it.
double RealSecondsC::Frequency() {
    return 1e9;
}

RealSecondsC::RealSecondsC() : m_Counter(Now()) {}
RealSecondsC::RealSecondsC(int64_t counter) : m_Counter(counter) {}
void RealSecondsC::Reset() {
    m_Counter = Now();
}

double RealSecondsC::Ago() const {
    // A counter ahead of the clock, possible through the int64_t constructor, gives an age of 0
    // and not a negative one.
    const int64_t diff = Now() - m_Counter;
    return diff < 0 ? 0.0 : static_cast<double>(diff) / Frequency();
}

double RealSecondsC::Time() const {
    return static_cast<double>(m_Counter) / Frequency();
}

unsigned long RealSecondsC::NextTimeOut(const unsigned long& timeout) const {
    // 0 and 0xFFFFFFFF (no wait and endless wait) are passed on unchanged. Otherwise the rest is
    // returned: a timeout of 500 with 250 ms gone gives 251. The added 1 keeps a rest below one
    // millisecond from being cut to 0.
    if (timeout == 0 || timeout == 0xFFFFFFFFul) return timeout;
    const double left = static_cast<double>(timeout) * 0.001 - Ago();
    if (left <= 0.0) return 0;
    return 1 + static_cast<unsigned long>(left * 1000.0);
}

int64_t KxTimeC::GetTimeMS() {
    // 10000 ticks make one millisecond. The value follows the local clock and jumps when that is
    // set.
    return static_cast<int64_t>(KxFileTimeValue(GetLocalTimeAsFileTime()) / 10000);
}

bool IsZero(const FILETIME& ft) {
    return ft.dwLowDateTime == 0 && ft.dwHighDateTime == 0;
}

uint64_t ToSeconds(const FILETIME& ft) {
    // Half a second is added to round to the nearest: 14999999 ticks give 1, 15000000 give 2.
    return (KxFileTimeValue(ft) + 5000000ULL) / 10000000ULL;
}

uint64_t ToSeconds(const SYSTEMTIME& st) {
    plat::FileTime ft = 0;
    plat::system_time_to_file_time(st, ft);
    return ToSeconds(KxMakeFileTime(ft));
}

double ToRealSeconds(const FILETIME& ft) {
    // Keeps the fraction, but a double resolves present-day dates only to about 2 microseconds.
    return static_cast<double>(KxFileTimeValue(ft)) * 1e-7;
}

FILETIME ToFileTime(uint64_t seconds) {
    return KxMakeFileTime(seconds * 10000000ULL);
}

FILETIME ToFileTime(double seconds) {
    return KxMakeFileTime(
        static_cast<uint64_t>(static_cast<int64_t>(std::llround(seconds * kTicksPerSecond))));
}

SYSTEMTIME ToSystemTime(uint64_t seconds) {
    SYSTEMTIME st;
    plat::file_time_to_system_time(seconds * 10000000ULL, st);
    return st;
}

SYSTEMTIME ToSystemTime(const std::tm& t) {
    SYSTEMTIME st;
    // std::tm counts years from 1900 and months from 0: 124 and 0 become 2024 and 1. The weekday
    // starts with Sunday as 0 in both.
    st.wYear = static_cast<uint16_t>(t.tm_year + 1900);
    st.wMonth = static_cast<uint16_t>(t.tm_mon + 1);
    st.wDayOfWeek = static_cast<uint16_t>(t.tm_wday);
    st.wDay = static_cast<uint16_t>(t.tm_mday);
    st.wHour = static_cast<uint16_t>(t.tm_hour);
    st.wMinute = static_cast<uint16_t>(t.tm_min);
    st.wSecond = static_cast<uint16_t>(t.tm_sec);
    st.wMilliseconds = 0;
    return st;
}

SYSTEMTIME GetSystemTime() {
    return plat::system_time();
}
SYSTEMTIME GetLocalTime() {
    return plat::local_time();
}

FILETIME GetSystemTimeAsFileTime() {
    plat::FileTime ft = 0;
    plat::system_time_to_file_time(GetSystemTime(), ft);
    return KxMakeFileTime(ft);
}

FILETIME GetLocalTimeAsFileTime() {
    plat::FileTime ft = 0;
    // The result holds local time, so it must not be compared with GetSystemTimeAsFileTime()
    // without allowing for the zone.
    plat::system_time_to_file_time(GetLocalTime(), ft);
    return KxMakeFileTime(ft);
}

uint64_t GetSystemTimeInSeconds() {
    return ToSeconds(GetSystemTimeAsFileTime());
}
uint64_t GetLocalTimeInSeconds() {
    return ToSeconds(GetLocalTimeAsFileTime());
}

void Split(double seconds, unsigned& days, unsigned& hours, unsigned& minutes, unsigned& secs,
           unsigned& milliseconds) {
    double whole = 0;
    // Each part is cut off, not rounded: 93784.5 gives 500 ms, 4 s, 3 min (of 1563), 2 h (of 26)
    // and 1 day.
    milliseconds = static_cast<unsigned>(std::modf(seconds, &whole) * 1000.0);
    secs = static_cast<unsigned>(std::fmod(seconds, 60.0));
    double x = seconds / 60.0;
    minutes = static_cast<unsigned>(std::fmod(x, 60.0));
    x /= 60.0;
    hours = static_cast<unsigned>(std::fmod(x, 24.0));
    days = static_cast<unsigned>(x / 24.0);
}

void Split(double seconds, unsigned& hours, unsigned& minutes, unsigned& secs,
           unsigned& milliseconds) {
    unsigned days = 0;
    // Whole days are dropped, not added to the hours: 90000 seconds give 1 hour, not 25.
    Split(seconds, days, hours, minutes, secs, milliseconds);
}

std::ostream& operator<<(std::ostream& os, const SYSTEMTIME& st) {
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    FlagSaver saver(os);
    os << std::dec << (st.wDayOfWeek <= 6 ? kDays[st.wDayOfWeek] : "???") << ' '
       << (st.wMonth >= 1 && st.wMonth <= 12 ? kMonths[st.wMonth - 1] : "???") << ' '
       << std::setfill('0') << std::setw(2) << st.wDay << ' ' << std::setw(2) << st.wHour << ':'
       << std::setw(2) << st.wMinute << ':' << std::setw(2) << st.wSecond << '.' << std::setw(3)
       << st.wMilliseconds << ' ' << std::setw(4) << st.wYear;
    return os;
}

std::ostream& operator<<(std::ostream& os, const FILETIME& ft) {
    SYSTEMTIME st;
    if (!plat::file_time_to_system_time(KxFileTimeValue(ft), st)) return os << "Invalid File Time";
    return os << st;
}

std::ostream& operator<<(std::ostream& os, const RealSecondsC& rs) {
    os << rs.Time() << " (";
    const double taken = ToRealSeconds(GetLocalTimeAsFileTime()) - rs.Ago();
    SYSTEMTIME st;
    // A negative time is ruled out before it becomes an unsigned tick count. If there is no valid
    // time of day, it is left out and the age is still printed.
    if (taken >= 0 && plat::file_time_to_system_time(KxFileTimeValue(ToFileTime(taken)), st)) {
        FlagSaver saver(os);
        os << std::dec << std::setfill('0') << std::setw(2) << st.wHour << ':' << std::setw(2)
           << st.wMinute << ':' << std::setw(2) << st.wSecond << '.' << std::setw(3)
           << st.wMilliseconds << ' ';
    }
    return os << rs.Ago() * 1000.0 << " mSec ago)";
}
