// The file layer over POSIX descriptors. errno becomes the platform's last
// error here and nowhere deeper.
#include "KxFileIO.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <string>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "KxDBWIN.h"
#include "KxErrors.h"
#include "platform/error.h"
#include "platform/sync.h"

namespace kxsup {
namespace {

uint32_t Fail() {
    return plat::set_last_error_from_errno();
}

} // namespace

const char* KxResolveFileName(const char* path, char* found, std::size_t size) {
    if (!path || !found || size == 0) return path;
    struct stat st {};
    if (::lstat(path, &st) == 0) return path;
    std::string p(path);
    const std::size_t slash = p.find_last_of('/');
    const std::string dir =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
    const std::string leaf = slash == std::string::npos ? p : p.substr(slash + 1);
    DIR* d = ::opendir(dir.c_str());
    if (!d) return path;
    const char* result = path;
    while (dirent* e = ::readdir(d)) {
        if (::strcasecmp(e->d_name, leaf.c_str()) == 0) {
            const std::string full = slash == std::string::npos
                                         ? std::string(e->d_name)
                                         : p.substr(0, slash + 1) + e->d_name;
            if (full.size() < size) {
                std::memcpy(found, full.c_str(), full.size() + 1);
                result = found;
            }
            break;
        }
    }
    ::closedir(d);
    return result;
}

KxFileHandle KxOpenFileEx(const char* name, uint32_t share, uint32_t access, uint32_t disposition,
                          uint32_t flags) {
    (void)share;
    (void)flags; // the normal-file attribute is the only one a file gets here
    if (!name || !*name) {
        plat::set_last_error(plat::kErrInvalidParameter);
        return kKxInvalidHandle;
    }
    int oflags = O_CLOEXEC;
    const bool rd = access & kKxGenericRead, wr = access & kKxGenericWrite;
    oflags |= (rd && wr) ? O_RDWR : wr ? O_WRONLY : O_RDONLY;
    switch (disposition) {
    case kKxCreateNew:
        oflags |= O_CREAT | O_EXCL;
        break;
    case kKxCreateAlways:
        oflags |= O_CREAT | O_TRUNC;
        break;
    case kKxOpenExisting:
        break;
    case kKxOpenAlways:
        oflags |= O_CREAT;
        break;
    case kKxTruncateExisting:
        oflags |= O_TRUNC;
        break;
    default:
        plat::set_last_error(plat::kErrInvalidParameter);
        return kKxInvalidHandle;
    }
    char found[4096];
    const char* path =
        disposition == kKxCreateNew ? name : KxResolveFileName(name, found, sizeof found);
    // Opened without waiting: a named pipe with no peer would otherwise hold
    // the open for ever. The flag is cleared at once, so reads and writes
    // behave as before; on a regular file it changes nothing.
    const int fd = ::open(path, oflags | O_NONBLOCK, 0644);
    if (fd < 0) {
        Fail();
        return kKxInvalidHandle;
    }
    const int opened = ::fcntl(fd, F_GETFL);
    if (opened < 0 || ::fcntl(fd, F_SETFL, opened & ~O_NONBLOCK) != 0) {
        Fail();
        ::close(fd);
        return kKxInvalidHandle;
    }
    plat::set_last_error(0);
    return fd;
}

KxFileHandle KxOpenFile(const char* name, uint32_t access, uint32_t disposition, uint32_t flags) {
    return KxOpenFileEx(name, kKxShareRead | kKxShareWrite, access, disposition, flags);
}

bool KxCloseFile(KxFileHandle handle) {
    if (::close(handle) != 0) {
        Fail();
        return false;
    }
    return true;
}

bool KxSetEOF(KxFileHandle handle) {
    const off_t here = ::lseek(handle, 0, SEEK_CUR);
    if (here < 0 || ::ftruncate(handle, here) != 0) {
        Fail();
        return false;
    }
    return true;
}

bool Kxlseek(KxFileHandle handle, int32_t offset, int32_t origin) {
    const int whence = origin == kKxFileCurrent ? SEEK_CUR
                       : origin == kKxFileEnd   ? SEEK_END
                                                : SEEK_SET;
    if (::lseek(handle, offset, whence) < 0) {
        Fail();
        return false;
    }
    return true;
}

int32_t KxreadFile(KxFileHandle handle, void* buffer, uint32_t count) {
    if (count > 0x7FFFFFFFu) count = 0x7FFFFFFFu;
    ssize_t n;
    do
        n = ::read(handle, buffer, count);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
        Fail();
        return -1;
    }
    return static_cast<int32_t>(n);
}

int32_t KxwriteFile(KxFileHandle handle, const void* buffer, uint32_t count) {
    if (count > 0x7FFFFFFFu) count = 0x7FFFFFFFu;
    const char* p = static_cast<const char*>(buffer);
    uint32_t done = 0;
    while (done < count) {
        const ssize_t n = ::write(handle, p + done, count - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            Fail();
            return -1;
        }
        // Mend: a write that makes no progress without an error (a full
        // disk) is a failure; the loop used to try it again for ever.
        if (n == 0) {
            errno = ENOSPC;
            Fail();
            return -1;
        }
        done += static_cast<uint32_t>(n);
    }
    return static_cast<int32_t>(done);
}

namespace {

// One positioned or plain transfer, completed before returning; fills the
// record, sets its event and runs the completion routine.
int32_t Transfer(bool write, KxFileHandle handle, void* buffer, uint32_t count, KxOverlapped* ov,
                 KxCompletionRoutine routine) {
    if (count > 0x7FFFFFFFu) count = 0x7FFFFFFFu;
    ssize_t n;
    uint32_t bytes = 0;
    // Mend: a write goes on until the whole count is written, as a
    // completed write does on the system the callers were written for. A
    // write that stops short (a full disk) then fails with the system's
    // error and the bytes it did write, where it used to report the whole
    // count as written.
    do {
        char* at = static_cast<char*>(buffer) + bytes;
        const uint32_t left = count - bytes;
        if (ov)
            n = write ? ::pwrite(handle, at, left, static_cast<off_t>(ov->offset + bytes))
                      : ::pread(handle, at, left, static_cast<off_t>(ov->offset));
        else
            n = write ? ::write(handle, at, left) : ::read(handle, at, left);
        if (n > 0) bytes += static_cast<uint32_t>(n);
        if (n < 0 && errno == EINTR) continue;
        if (!write || n <= 0) break;
    } while (bytes < count);
    // A write that made no progress without an error is a full disk too.
    if (write && n == 0 && bytes < count) {
        errno = ENOSPC;
        n = -1;
    }
    const uint32_t error = n < 0 ? Fail() : 0;
    if (ov) {
        ov->status = error;
        ov->bytes_done = bytes;
        if (ov->event) ov->event->set();
    }
    // Mend: a failed transfer is reported once, by -1, as a request that
    // could not be queued; its completion routine does not run as well, or
    // a caller that cleans up on -1 would see the transfer end twice.
    if (n < 0) return -1;
    // With a completion routine the transfer counts as queued: 0 both ways.
    if (routine) {
        routine(0, bytes, ov);
        return 0;
    }
    return write ? static_cast<int32_t>(count) : 0;
}

} // namespace

int32_t KxreadFileEx(KxFileHandle handle, void* buffer, uint32_t count, KxOverlapped* overlapped,
                     KxCompletionRoutine routine) {
    return Transfer(false, handle, buffer, count, overlapped, routine);
}

int32_t KxwriteFileEx(KxFileHandle handle, const void* buffer, uint32_t count,
                      KxOverlapped* overlapped, KxCompletionRoutine routine) {
    return Transfer(true, handle, const_cast<void*>(buffer), count, overlapped, routine);
}

bool KxGetOverlappedResult(KxFileHandle handle, KxOverlapped* overlapped, uint32_t* bytes,
                           bool wait) {
    (void)handle;
    (void)wait; // transfers are complete when their call returns
    if (!overlapped) {
        plat::set_last_error(plat::kErrInvalidParameter);
        return false;
    }
    if (bytes) *bytes = overlapped->bytes_done;
    if (overlapped->status != 0) {
        plat::set_last_error(overlapped->status);
        return false;
    }
    return true;
}

bool KxCancelIo(KxFileHandle handle) {
    (void)handle; // nothing is ever pending
    return true;
}

bool Kxremove(const char* name) {
    char found[4096];
    const char* path = KxResolveFileName(name, found, sizeof found);
    if (!path || ::unlink(path) != 0) {
        Fail();
        return false;
    }
    return true;
}

bool VuVuziExists(const char* pattern) {
    if (!pattern || !*pattern) return false;
    glob_t g{};
    const int rc = ::glob(pattern, GLOB_NOSORT, nullptr, &g);
    const bool any = rc == 0 && g.gl_pathc > 0;
    ::globfree(&g);
    return any;
}

uint32_t VuVuziError(const char* text) {
    const uint32_t error = plat::last_error();
    const long code = static_cast<long>(error);
    KxDBprintf(0, 2, "%s %s\r\n", text ? text : "", KxGetLastErrorMsg(&code));
    return error;
}

bool KxGetSectorSize(const char* path, uint32_t* size) {
    std::string root = ".";
    if (path && *path) {
        struct stat st {};
        std::string p(path);
        if (::stat(p.c_str(), &st) == 0) {
            root = p;
        } else {
            const std::size_t slash = p.find_last_of('/');
            if (slash != std::string::npos) root = slash == 0 ? "/" : p.substr(0, slash);
        }
        KxDBprintf(2, 1, "KxGetSectorSize - called for %s\r\n", root.c_str());
    }
    struct statvfs vfs {};
    if (::statvfs(root.c_str(), &vfs) != 0) {
        Fail();
        KxDBprintf(0, 1, "KxGetSectorSize %s\r\n", KxGetLastErrorMsg(nullptr));
        return false;
    }
    KxDBprintf(2, 1, "SectorsPerCluster = %ld\r\n", 1L);
    KxDBprintf(2, 1, "SectorSize        = %ld\r\n", static_cast<long>(vfs.f_frsize));
    KxDBprintf(2, 1, "FreeClusters      = %ld\r\n", static_cast<long>(vfs.f_bavail));
    KxDBprintf(2, 1, "Clusters          = %ld\r\n", static_cast<long>(vfs.f_blocks));
    if (size) *size = static_cast<uint32_t>(vfs.f_frsize);
    return true;
}

bool KxMemMapFile(KxFileHandle handle, KxMapping* mapping, uint32_t protection) {
    if (!mapping) return false;
    *mapping = KxMapping{};
    struct stat st {};
    if (::fstat(handle, &st) != 0) {
        Fail();
        return false;
    }
    if (st.st_size <= 0) {
        plat::set_last_error(plat::kErrInvalidParameter);
        return false;
    }
    const int prot = protection == kKxPageReadOnly ? PROT_READ : PROT_READ | PROT_WRITE;
    void* view = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), prot, MAP_SHARED, handle, 0);
    if (view == MAP_FAILED) {
        Fail();
        return false;
    }
    mapping->mapping = view;
    mapping->view = view;
    mapping->size = static_cast<std::size_t>(st.st_size);
    return true;
}

bool KxMemUnmapFile(void* unused, KxMapping* mapping) {
    (void)unused;
    if (!mapping || !mapping->view) return true;
    if (::munmap(mapping->view, mapping->size) != 0) {
        Fail();
        return false;
    }
    *mapping = KxMapping{};
    return true;
}

} // namespace kxsup
