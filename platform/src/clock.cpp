/*
 * Reads the monotonic and wall clocks and converts between Unix seconds, 100-nanosecond ticks
 * counted from 1601, and calendar fields. Calendar conversions pass through a day number relative
 * to 1970-01-01, which two inverse helpers compute with integer arithmetic alone. Local time is a
 * tick count shifted by the zone offset and then fed to the same UTC conversions, so a tick value
 * doesn't tell which kind it is and callers must keep track.
 */
#include "platform/clock.h"

#include <ctime>
#include <cerrno>
#include <time.h>

namespace plat {
namespace {
constexpr int64_t kEpochDiff = 11644473600LL; // seconds from 1601 to 1970
constexpr int64_t kTicksPerSecond = 10000000LL;

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) noexcept {
    // January and February count as months 10 and 11 of the year before, which puts the leap day
    // at the end of the counted year.
    y -= m <= 2;
    // An era is 400 years, or 146097 days. Subtracting 399 first makes the division round down for
    // negative years, so yoe stays within 0 to 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and doe 135080; 584388 + 135080 - 719468
    // gives day 0.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Inverse of days_from_civil: shifts to the same March-based era, then peels off year, day of year
// and month.
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) noexcept {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

bool is_leap(int64_t y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

unsigned days_in_month(int64_t y, unsigned m) {
    static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month must already be within 1 to 12, since it indexes the table.
    return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}
} // namespace

uint64_t tick_count64() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

uint32_t tick_count() noexcept {
    // Keeps the low 32 bits, so the count wraps to 0 after about 49.7 days; compare two readings
    // by unsigned subtraction.
    return static_cast<uint32_t>(tick_count64());
}

void sleep_ms(uint32_t ms) noexcept {
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // On a signal nanosleep writes the time left back into ts, so the loop sleeps only the
    // remainder.
    while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
    }
}

FileTime file_time_from_unix(int64_t seconds, uint32_t nanoseconds) noexcept {
    return static_cast<FileTime>((seconds + kEpochDiff) * kTicksPerSecond + nanoseconds / 100);
}

int64_t unix_from_file_time(FileTime ft) noexcept {
    // Drops the fraction of a second. The cast to signed comes before the subtraction so that
    // times before 1970 turn out negative.
    return static_cast<int64_t>(ft / kTicksPerSecond) - kEpochDiff;
}

FileTime file_time_now() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return file_time_from_unix(ts.tv_sec, static_cast<uint32_t>(ts.tv_nsec));
}

bool file_time_to_system_time(FileTime ft, SystemTime& st) noexcept {
    // Values with the top bit set would turn negative in the signed arithmetic below; st is left
    // untouched for them.
    if (ft >= 0x8000000000000000ULL) return false;
    const int64_t total_ms = static_cast<int64_t>(ft / 10000);
    const int64_t secs = total_ms / 1000;
    const int64_t days = secs / 86400 - 134774; // 1601-01-01 to 1970-01-01 in days
    const int64_t rem = secs % 86400;
    int64_t y;
    unsigned m, d;
    civil_from_days(days, y, m, d);
    st.wYear = static_cast<uint16_t>(y);
    st.wMonth = static_cast<uint16_t>(m);
    st.wDay = static_cast<uint16_t>(d);
    st.wHour = static_cast<uint16_t>(rem / 3600);
    st.wMinute = static_cast<uint16_t>(rem / 60 % 60);
    st.wSecond = static_cast<uint16_t>(rem % 60);
    st.wMilliseconds = static_cast<uint16_t>(total_ms % 1000);
    // 1970-01-01 was a Thursday (4).
    int64_t dow = (days % 7 + 7 + 4) % 7;
    // Adding 7 keeps the remainder positive before 1970: day -1 gives (-1 + 7 + 4) % 7 = 3, a
    // Wednesday.
    st.wDayOfWeek = static_cast<uint16_t>(dow);
    return true;
}

bool system_time_to_file_time(const SystemTime& st, FileTime& ft) noexcept {
    // The month is tested before days_in_month uses it as an index. The year limit keeps the ticks
    // within signed 64 bits. wDayOfWeek is not looked at, and ft stays unchanged on refusal.
    if (st.wYear < 1601 || st.wYear > 30827 || st.wMonth < 1 || st.wMonth > 12 || st.wDay < 1 ||
        st.wDay > days_in_month(st.wYear, st.wMonth) || st.wHour > 23 || st.wMinute > 59 ||
        st.wSecond > 59 || st.wMilliseconds > 999)
        return false;
    const int64_t days = days_from_civil(st.wYear, st.wMonth, st.wDay);
    const int64_t secs = days * 86400 + st.wHour * 3600 + st.wMinute * 60 + st.wSecond;
    ft = static_cast<FileTime>((secs + kEpochDiff) * kTicksPerSecond +
                               static_cast<int64_t>(st.wMilliseconds) * 10000);
    return true;
}

int64_t local_offset_seconds(int64_t unix_seconds) noexcept {
    time_t t = static_cast<time_t>(unix_seconds);
    tm lt{};
    localtime_r(&t, &lt);
    return lt.tm_gmtoff;
}

bool file_time_to_local(FileTime utc, FileTime& local) noexcept {
    const int64_t off = local_offset_seconds(unix_from_file_time(utc));
    local = static_cast<FileTime>(static_cast<int64_t>(utc) + off * kTicksPerSecond);
    return true;
}

bool local_to_file_time(FileTime local, FileTime& utc) noexcept {
    // The offset at the instant itself; around a change of the clocks the
    // first guess is corrected once.
    int64_t guess = unix_from_file_time(local);
    int64_t off = local_offset_seconds(guess);
    // Say the offset goes from +1 h to +2 h at 01:00 UTC. Local 01:30 read as UTC gives +2 h;
    // looking again at 23:30 gives +1 h, hence the right answer, 00:30 UTC.
    off = local_offset_seconds(guess - off);
    utc = static_cast<FileTime>(static_cast<int64_t>(local) - off * kTicksPerSecond);
    return true;
}

SystemTime system_time() noexcept {
    SystemTime st;
    file_time_to_system_time(file_time_now(), st);
    return st;
}

SystemTime local_time() noexcept {
    FileTime local;
    file_time_to_local(file_time_now(), local);
    SystemTime st;
    file_time_to_system_time(local, st);
    return st;
}

} // namespace plat
