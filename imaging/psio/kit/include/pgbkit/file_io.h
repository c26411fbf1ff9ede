// Platform file access of the page-buffer library.
//
// Thin wrappers over the operating system's file calls. Every failure is
// reported as one of the library's device codes (see DeviceCode) so that no
// errno value travels further than this layer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pgbkit {

// Device codes of the page-buffer library.
enum DeviceCode : int {
    kDevOk = 0,
    kDevNotAllowed = 1,  // operation not supported or not allowed
    kDevFailure = 2,     // bad state, bad data, input/output error
    kDevLimit = 3,       // limit exceeded
    kDevFileError = 4,   // a further class of platform file error (missing, exists)
    kDevUndefined = 5,   // undefined request
    kDevInterrupted = 6, // interrupted
    kDevNoMemory = 7,    // out of memory
};

// Open flags shared by every device of the library.
enum OpenFlag : int {
    kOpenRead = 0x01,
    kOpenWrite = 0x02,
    kOpenReadWrite = 0x04,
    kOpenCreate = 0x10,
    kOpenTruncate = 0x20,
    kOpenExclusive = 0x40,
    kOpenBinary = 0x80,
};

// Maps an errno value to a device code.
int device_code_from_errno(int err);

// Each function returns -1 on failure and stores the device code in `error`.
int file_open(const char* name, int flags, int& error);
int64_t file_read(int fd, void* buffer, int64_t length, int& error);
int64_t file_write(int fd, const void* buffer, int64_t length, int& error);
int64_t file_seek(int fd, int64_t offset, int whence, int& error);
int file_close(int fd, int& error);
int file_rename(const char* from, const char* to, int& error);
int file_delete(const char* name, int& error);
int make_directories(const std::string& path, int& error);

// Names of the plain files in `folder` (no sub-folders); empty when the folder
// cannot be read.
std::vector<std::string> list_files(const std::string& folder);

} // namespace pgbkit
