/*
 * Supplies the vocabulary shared by the balancer's code: a time value with its two conversions,
 * plus enumerators and limits of fixed width. SPTimeValue joins the halves for comparison and
 * arithmetic, and SPTimeFrom splits the result again, so a round trip loses nothing. The
 * enumerations are unnamed, so the compiler does not stop a job state from being used where a
 * queue state belongs, although the same numbers occur in both.
 */
#pragma once
// Shared types of the load balancer: result codes, job and queue states and
// the 64-bit local time in the halves the world model keeps.
#include <cstdint>

namespace spreader {

// Local time as a file-time count (100 ns units since 1601), low half first.
struct SPTime {
    uint32_t dwLowDateTime = 0;
    uint32_t dwHighDateTime = 0;
};

// The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
// High 1 and low 5 give 4294967296 + 5 = 4294967301.
inline uint64_t SPTimeValue(const SPTime& t) {
    return (uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}
inline SPTime SPTimeFrom(uint64_t v) {
    return SPTime{uint32_t(v), uint32_t(v >> 32)};
}

enum : int32_t {
    SP_OK = 0,
    SP_ERR_NO_MEMORY = -2,
    SP_ERR_NO_QGROUP = -100,
    SP_ERR_NO_QUEUE = -101,
    SP_ERR_NO_JOB = -102,
    SP_ERR_QUEUE_EXISTS = -103,
    SP_ERR_NOT_REORDERABLE = -105,
    SP_ERR_USER_MOVED = -107,
    SP_ERR_JOB_LEAVING = -108,
    SP_ERR_JOB_ARRIVING = -109,
    SP_ERR_JOB_ACTIVE = -110,
    SP_ERR_JOB_UNKNOWN = -111,
    SP_ERR_PREFS_OPEN = -200,
    SP_ERR_PREFS_READ = -202,
    SP_ERR_NO_OUTPUT_QS = -301,
    SP_ERR_NO_INPUT_Q = -302,
    SP_ERR_MOVE_REFUSED = -304,
    SP_ERR_ALL_QS_FULL = -305,
    SP_ERR_TIME_PRIORITY = -306,
    SP_ERR_SPLIT_MEMORY = -307,
    SP_ERR_NOT_SPLITTABLE = -308,
    SP_ERR_ENGINE_GONE = -309,
};

enum : int32_t {
    SP_JOB_UNKNOWN = -1,
    SP_JOB_INACTIVE = 0,
    SP_JOB_PAUSED = 1,
    SP_JOB_ACTIVE = 2,
    SP_JOB_DIED = 3,
    SP_JOB_COMPLETED = 4,
    SP_JOB_ERROR = 5,
    SP_JOB_ABORTED = 6,
    SP_JOB_HELD = 7,
    SP_JOB_ARRIVING = 15,
    SP_JOB_LEAVING = 16,
};

// Zero is the active state here, unlike the job states, where SP_JOB_ACTIVE is 2.
enum : int32_t {
    SP_Q_UNKNOWN = -1,
    SP_Q_ACTIVE = 0,
    SP_Q_BLOCKED = 1,
    SP_Q_PAUSED_REASSIGN = 2,
    SP_Q_PAUSED_NO_REASSIGN = 3,
};

enum : int32_t { SP_JOBGROUP_NONE = 0, SP_JOBGROUP_SAME_DEVICE = 1, SP_JOBGROUP_ANY_DEVICE = 2 };
enum : int32_t {
    SP_REASSIGN_UNSET = -1,
    SP_REASSIGN_NO = 0,
    SP_REASSIGN_ALL = 1,
    SP_REASSIGN_NONUSERMOVE = 2,
    SP_REASSIGN_NOSPLIT = 3,
};

constexpr int32_t SP_MAX_Q_GROUPS = 100;
constexpr int32_t SP_NO_QUEUE_GROUP = -1;
constexpr int32_t SP_NO_QUEUE = -1;
constexpr int32_t SP_JOB_MAGIC_NO = 12345;
constexpr int32_t SP_QUEUE_CAPACITY = 2;
constexpr std::size_t SP_JOB_NAME_SIZE = 256;
constexpr std::size_t SP_RULE_SIZE = 32;

} // namespace spreader
