#pragma once
// Thread-local "last error" in the operating system numbering the rest of the
// system was written against, mapped from errno at this boundary only.
#include <cstdint>
#include <string>

namespace plat {

// The values the system names.
enum : uint32_t {
    kErrSuccess = 0,
    kErrInvalidFunction = 1,
    kErrFileNotFound = 2,
    kErrPathNotFound = 3,
    kErrTooManyOpenFiles = 4,
    kErrAccessDenied = 5,
    kErrInvalidHandle = 6,
    kErrNotEnoughMemory = 8,
    kErrInvalidData = 13,
    kErrOutOfMemory = 14,
    kErrWriteProtect = 19,
    kErrNotReady = 21,
    kErrCrc = 23,
    kErrSeek = 25,
    kErrWriteFault = 29,
    kErrReadFault = 30,
    kErrGenFailure = 31,
    kErrSharingViolation = 32,
    kErrLockViolation = 33,
    kErrHandleEof = 38,
    kErrHandleDiskFull = 39,
    kErrNotSupported = 50,
    kErrNetworkUnreachable = 51,
    kErrFileExists = 80,
    kErrCannotMake = 82,
    kErrInvalidParameter = 87,
    kErrBrokenPipe = 109,
    kErrOpenFailed = 110,
    kErrBufferOverflow = 111,
    kErrDiskFull = 112,
    kErrCallNotImplemented = 120,
    kErrSemTimeout = 121,
    kErrInsufficientBuffer = 122,
    kErrInvalidName = 123,
    kErrModNotFound = 126,
    kErrProcNotFound = 127,
    kErrWaitNoChildren = 128,
    kErrDirNotEmpty = 145,
    kErrBusy = 170,
    kErrAlreadyExists = 183,
    kErrFilenameExcedRange = 206,
    kErrBadPipe = 230,
    kErrPipeBusy = 231,
    kErrNoData = 232,
    kErrPipeNotConnected = 233,
    kErrMoreData = 234,
    kErrWaitTimeout = 258,
    kErrNoMoreItems = 259,
    kErrDirectory = 267,
    kErrNotOwner = 288,
    kErrTooManyPosts = 298,
    kErrPartialCopy = 299,
    kErrMrMidNotFound = 317,
    kErrInvalidAddress = 487,
    kErrPipeConnected = 535,
    kErrPipeListening = 536,
    kErrOperationAborted = 995,
    kErrIoIncomplete = 996,
    kErrIoPending = 997,
    kErrNoaccess = 998,
    kErrCanNotComplete = 1003,
    kErrInvalidFlags = 1004,
    kErrServiceRequestTimeout = 1053,
    kErrProcessAborted = 1067,
    kErrDeviceNotConnected = 1167,
    kErrNotFound = 1168,
    kErrCancelled = 1223,
    kErrConnectionRefused = 1225,
    kErrConnectionAborted = 1236,
    kErrNotAllAssigned = 1300,
    kErrInvalidWindowHandle = 1400,
    kErrTimeout = 1460,
    kErrInvalidEventCount = 151,
    kErrNegativeSeek = 131,
    kErrAbandonedWaitZero = 735,
    kErrDiskOperationFailed = 1127,
    kErrEaAccessDenied = 994,
    kErrArithmeticOverflow = 534,
    kErrPrivilegeNotHeld = 1314,
    kErrWorkingSetQuota = 1453,
};

// The calling thread's last error (0 when nothing failed since it was cleared).
uint32_t last_error() noexcept;
void set_last_error(uint32_t code) noexcept;

// Maps an errno value to the numbering above.
uint32_t from_errno(int err) noexcept;
// set_last_error(from_errno(errno)) and returns the mapped value.
uint32_t set_last_error_from_errno() noexcept;
uint32_t set_last_error_from_errno(int err) noexcept;

// The system's one-line text for an error number, ending in a line break as
// the system's message table gives it. Returns false for a number the table
// does not hold (the caller then reports a failed text request).
bool error_message(uint32_t code, std::string& text);

} // namespace plat
