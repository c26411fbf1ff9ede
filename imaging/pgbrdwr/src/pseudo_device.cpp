#include "pgbrdwr/pseudo_device.h"

#include "pgbkit/report.h"

#include <sys/stat.h>
#include <unistd.h>

namespace pgbrdwr {

using namespace pgbkit;

namespace {

// Whether a seek of `offset` from `whence` asks for a position before the
// start of the file.
bool asks_negative_position(int fd, int64_t offset, int whence) {
    if (offset >= 0) return false;
    int64_t base = 0;
    if (whence == SEEK_CUR) {
        off_t current = ::lseek(fd, 0, SEEK_CUR);
        if (current < 0) return false;
        base = current;
    } else if (whence == SEEK_END) {
        struct stat st;
        if (::fstat(fd, &st) != 0) return false;
        base = st.st_size;
    } else if (whence != SEEK_SET) {
        return false;
    }
    return base + offset < 0;
}

} // namespace

PseudoDevice::PseudoDevice(int* error_slot)
    : Device("PseudoPGB", kTypeNumber), error_(error_slot) {}

int PseudoDevice::open_file(const char* name, int flags) {
    // Mend: a null name would be read by the platform open; it is refused.
    if (!(flags & (kOpenRead | kOpenWrite | kOpenReadWrite)) || !name) {
        *error_ = kDevNotAllowed;
        return -1;
    }
    int fd = file_open(name, (flags & 0x7F) | kOpenBinary, *error_);
    return fd < 0 ? -1 : fd;
}

int64_t PseudoDevice::read_file(int fd, uint8_t* buffer, int64_t length) {
    if (fd < 0 || !buffer || length < 0) {
        PGB_ASSERT_LINE("PD_pseudoDevReadFile: bad param");
        *error_ = kDevFailure;
        return -1;
    }
    return file_read(fd, buffer, length, *error_);
}

int64_t PseudoDevice::write_file(int fd, uint8_t* buffer, int64_t length) {
    if (fd < 0 || !buffer || length < 0) {
        PGB_ASSERT_LINE("PD_pseudoDevWriteFile: bad param");
        *error_ = kDevFailure;
        return -1;
    }
    return file_write(fd, buffer, length, *error_);
}

int PseudoDevice::close_file(int fd) {
    return file_close(fd, *error_);
}

int PseudoDevice::seek_file(int fd, int64_t* destination, int whence) {
    // Mend: a null destination is refused; the seek would read and write
    // through a null pointer.
    if (!destination) {
        *error_ = kDevFailure;
        return 0;
    }
    int64_t pos = file_seek(fd, *destination, whence, *error_);
    if (pos < 0) {
        if (asks_negative_position(fd, *destination, whence)) PGB_ASSERT_LINE("-ve file pos");
        return 0;
    }
    *destination = pos;
    return 1;
}

int PseudoDevice::rename_file(const char* from, const char* to) {
    return file_rename(from, to, *error_);
}

int PseudoDevice::delete_file(const char* name) {
    return file_delete(name, *error_);
}

} // namespace pgbrdwr
