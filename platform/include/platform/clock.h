#pragma once
// Clocks in the forms the system keeps: a millisecond tick count, the broken
// down date-and-time record and the 64-bit file time (100 ns units since
// 1 January 1601, UTC for system time, local wall time for local file time).
#include <cstdint>

namespace plat {

struct SystemTime {
    uint16_t wYear = 0;
    uint16_t wMonth = 0;     // 1..12
    uint16_t wDayOfWeek = 0; // 0 = Sunday
    uint16_t wDay = 0;       // 1..31
    uint16_t wHour = 0;
    uint16_t wMinute = 0;
    uint16_t wSecond = 0;
    uint16_t wMilliseconds = 0;
};
static_assert(sizeof(SystemTime) == 16);

using FileTime = uint64_t;

constexpr uint32_t kInfinite = 0xFFFFFFFFu;

// Milliseconds since an arbitrary start, wrapping after about 49.7 days.
uint32_t tick_count() noexcept;
uint64_t tick_count64() noexcept;
void sleep_ms(uint32_t ms) noexcept;

SystemTime system_time() noexcept; // UTC
SystemTime local_time() noexcept;  // local wall time

// Converts a record to a file time; false when a field is out of range.
bool system_time_to_file_time(const SystemTime& st, FileTime& ft) noexcept;
// Converts a file time to a record (day of week filled in).
bool file_time_to_system_time(FileTime ft, SystemTime& st) noexcept;
bool file_time_to_local(FileTime utc, FileTime& local) noexcept;
bool local_to_file_time(FileTime local, FileTime& utc) noexcept;

FileTime file_time_now() noexcept; // UTC

// Unix seconds and nanoseconds to and from file time.
FileTime file_time_from_unix(int64_t seconds, uint32_t nanoseconds = 0) noexcept;
int64_t unix_from_file_time(FileTime ft) noexcept;

// Offset of the local wall clock from UTC at the given UTC instant, seconds.
int64_t local_offset_seconds(int64_t unix_seconds) noexcept;

} // namespace plat
