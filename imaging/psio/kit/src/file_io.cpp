/*
 * Wraps the POSIX file calls so that callers see a result, or -1 with a device code in `error`.
 * Each errno is translated right where the call failed, before another system call can overwrite
 * it. `error` is written only on failure, so the return value has to be tested first. The folder
 * listing is the exception: it reports nothing and simply comes back empty.
 */
#include "pgbkit/file_io.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pgbkit {

int device_code_from_errno(int err) {
    switch (err) {
    case 0:
        return kDevOk;
    case EACCES:
    case EPERM:
    case EROFS:
    case ETXTBSY:
        return kDevNotAllowed;
    case ENOSPC:
    case EFBIG:
    case EMFILE:
    case ENFILE:
    case ENAMETOOLONG:
    case EOVERFLOW:
        return kDevLimit;
    case ENOENT:
    case ENOTDIR:
    case EISDIR:
    case EEXIST:
    case ELOOP:
        return kDevFileError;
    case EINTR:
        return kDevInterrupted;
    case ENOMEM:
        return kDevNoMemory;
    default:
        return kDevFailure;
    }
}

// kOpenReadWrite wins over the single flags, and read plus write (0x01 | 0x02) also gives O_RDWR.
// With no access flag at all the file is opened for reading. kOpenBinary has no effect here.
int file_open(const char* name, int flags, int& error) {
    int os_flags = 0;
    if (flags & kOpenReadWrite)
        os_flags = O_RDWR;
    else if ((flags & kOpenRead) && (flags & kOpenWrite))
        os_flags = O_RDWR;
    else if (flags & kOpenWrite)
        os_flags = O_WRONLY;
    else
        os_flags = O_RDONLY;
    if (flags & kOpenCreate) os_flags |= O_CREAT;
    if (flags & kOpenTruncate) os_flags |= O_TRUNC;
    if (flags & kOpenExclusive) os_flags |= O_EXCL;
    // Keeps the descriptor from being inherited by a program started through exec.
    os_flags |= O_CLOEXEC;
    int fd;
    do {
        fd = ::open(name, os_flags, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        error = device_code_from_errno(errno);
        return -1;
    }
    // The system lets a folder be opened for reading, so it is caught here instead of at the first
    // read, with the same code that EISDIR maps to.
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        error = kDevFileError;
        return -1;
    }
    return fd;
}

// Loops over short reads, so a count below `length` means the end of the file was reached. After
// an error the bytes already read are not reported, though the file position has moved.
int64_t file_read(int fd, void* buffer, int64_t length, int& error) {
    auto* out = static_cast<char*>(buffer);
    int64_t done = 0;
    while (done < length) {
        ssize_t got = ::read(fd, out + done, static_cast<size_t>(length - done));
        if (got < 0) {
            if (errno == EINTR) continue;
            error = device_code_from_errno(errno);
            return -1;
        }
        if (got == 0) break;
        done += got;
    }
    return done;
}

int64_t file_write(int fd, const void* buffer, int64_t length, int& error) {
    const auto* in = static_cast<const char*>(buffer);
    int64_t done = 0;
    while (done < length) {
        ssize_t put = ::write(fd, in + done, static_cast<size_t>(length - done));
        if (put < 0) {
            if (errno == EINTR) continue;
            error = device_code_from_errno(errno);
            return -1;
        }
        done += put;
    }
    return done;
}

int64_t file_seek(int fd, int64_t offset, int whence, int& error) {
    off_t pos = ::lseek(fd, static_cast<off_t>(offset), whence);
    if (pos < 0) {
        error = device_code_from_errno(errno);
        return -1;
    }
    return pos;
}

int file_close(int fd, int& error) {
    // An interrupted close counts as done: Linux has released the descriptor by then, and a retry
    // could close one just opened elsewhere.
    if (::close(fd) != 0 && errno != EINTR) {
        error = device_code_from_errno(errno);
        return -1;
    }
    return 0;
}

int file_rename(const char* from, const char* to, int& error) {
    if (::rename(from, to) != 0) {
        error = device_code_from_errno(errno);
        return -1;
    }
    return 0;
}

int file_delete(const char* name, int& error) {
    if (::unlink(name) != 0) {
        error = device_code_from_errno(errno);
        return -1;
    }
    return 0;
}

// Creates every prefix in turn: "a/b/c" makes "a", "a/b", then "a/b/c". The empty prefix before a
// leading slash is skipped, and EEXIST is accepted so that existing folders do not stop the walk.
int make_directories(const std::string& path, int& error) {
    std::string partial;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        partial = path.substr(0, slash);
        if (!partial.empty() && ::mkdir(partial.c_str(), 0777) != 0 && errno != EEXIST) {
            error = device_code_from_errno(errno);
            return -1;
        }
        start = slash + 1;
    }
    return 0;
}

std::vector<std::string> list_files(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return names;
    while (dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        // stat follows symbolic links, so a link to a plain file is listed too. Names keep the
        // order of readdir, which is not sorted.
        struct stat st;
        std::string full = folder + "/" + name;
        if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode)) names.push_back(name);
    }
    ::closedir(dir);
    return names;
}

} // namespace pgbkit
