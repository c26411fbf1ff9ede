/*
 * Implements file access by offset on Linux descriptors, along with aligned buffers, spill files,
 * thread affinity, machine facts and UTF-8 conversion. A File owns at most one descriptor, with -1
 * meaning none, and whatever gives it a new one closes the old one first. The Completion forms of
 * read and write do their work through read_at and write_at and are finished when they return, so
 * result only reads back what they stored. Failed File calls return false and leave the reason in
 * the last error.
 */
#include "platform/file_io.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "platform/error.h"

namespace plat {

// A failed close goes unseen here; code that must know whether it succeeded calls close() itself
// first.
File::~File() {
    close();
}

// The source is left with -1, so its destructor does not close the descriptor that moved.
File::File(File&& other) noexcept : fd_(other.fd_), unbuffered_(other.unbuffered_) {
    other.fd_ = -1;
}

File& File::operator=(File&& other) noexcept {
    // Without this test a self-move would close the descriptor and then keep its dead number.
    if (this != &other) {
        close();
        fd_ = other.fd_;
        unbuffered_ = other.unbuffered_;
        other.fd_ = -1;
    }
    return *this;
}

// Any file already held is closed first, even if the new open then fails. The members are set only
// after the last step that can fail, so a failed open leaves the File closed.
bool File::open(const std::string& path, FileAccess access, FileCreate create, bool unbuffered,
                bool follow_links) {
    close();
    int flags = O_CLOEXEC;
    // O_NOFOLLOW refuses a link only as the last part of the path; links among the folders before
    // it are still followed.
    if (!follow_links) flags |= O_NOFOLLOW;
    flags |= access == FileAccess::read    ? O_RDONLY
             : access == FileAccess::write ? O_WRONLY
                                           : O_RDWR;
    switch (create) {
    case FileCreate::open_existing:
        break;
    case FileCreate::create_new:
        // With O_EXCL the test for the name and its creation are one step, so of two processes
        // creating the same name just one succeeds.
        flags |= O_CREAT | O_EXCL;
        break;
    case FileCreate::create_always:
        flags |= O_CREAT | O_TRUNC;
        break;
    case FileCreate::open_always:
        flags |= O_CREAT;
        break;
    }
    // Opened without waiting: a named pipe with no peer would otherwise hold
    // the open for ever (its write-only open then fails with no reader). The
    // flag is cleared at once, so reads and writes behave as before; on a
    // regular file it changes nothing.
    const int fd = ::open(path.c_str(), flags | O_NONBLOCK, 0644);
    if (fd < 0) {
        const int err = errno;
        // A taken name gets its own code here, so callers of create_new can tell it from other
        // failures.
        set_last_error(err == EEXIST ? kErrFileExists : from_errno(err));
        return false;
    }
    const int opened = ::fcntl(fd, F_GETFL);
    if (opened < 0 || ::fcntl(fd, F_SETFL, opened & ~O_NONBLOCK) != 0) {
        // Recorded before the close below, which may change errno.
        set_last_error_from_errno();
        ::close(fd);
        return false;
    }
    if (unbuffered) {
        // Some file systems (tmpfs) refuse direct access: use the cache.
        const int status = ::fcntl(fd, F_GETFL);
        // The flags are read again because O_NONBLOCK has been cleared since. If direct access is
        // refused the open still succeeds, and unbuffered_ then says false, which sector_size()
        // relies on.
        if (status < 0 || ::fcntl(fd, F_SETFL, status | O_DIRECT) != 0) unbuffered = false;
    }
    fd_ = fd;
    unbuffered_ = unbuffered;
    return true;
}

// Takes ownership: from here on the File closes fd, and the caller must not. The unbuffered flag
// is only recorded; the descriptor's own flags are not changed to match.
void File::adopt(int fd, bool unbuffered) {
    close();
    fd_ = fd;
    unbuffered_ = unbuffered;
}

namespace {
// Zero means no failure is pending. Being per thread, it cannot hit a close made by another
// thread.
thread_local uint32_t next_close_failure = 0;
} // namespace

// Makes one later File::close on this thread report `error`. The descriptor is still really
// closed, and passing 0 withdraws the request. A close made by open, adopt, a move or the
// destructor uses it up too.
void fail_next_file_close(uint32_t error) {
    next_close_failure = error;
}

bool File::close() {
    // Closing an empty File succeeds and leaves a pending forced failure in place for the next
    // real close.
    if (fd_ < 0) return true;
    const int rc = ::close(fd_);
    const int err = errno;
    // Cleared whatever close returned: a second try could close a descriptor another thread has
    // just been given under the same number.
    fd_ = -1;
    if (next_close_failure != 0) {
        set_last_error(next_close_failure);
        next_close_failure = 0;
        return false;
    }
    // EINTR: the descriptor is gone all the same on Linux, and what it held
    // has been handed on; only a real failure is reported.
    if (rc != 0 && err != EINTR) {
        set_last_error(from_errno(err));
        return false;
    }
    return true;
}

// Repeats pread until `size` bytes have arrived or the file ends, without moving the file
// position. The end of the file is not an error: 100 bytes asked at offset 950 of a 1000-byte file
// give 50, then 0, so the result is true with *done at 50.
bool File::read_at(void* buffer, uint32_t size, uint64_t offset, uint32_t* done) {
    if (done) *done = 0;
    if (fd_ < 0) {
        set_last_error(kErrInvalidHandle);
        return false;
    }
    uint32_t total = 0;
    auto* p = static_cast<char*>(buffer);
    while (total < size) {
        const ssize_t n = pread(fd_, p + total, size - total, static_cast<off_t>(offset + total));
        if (n < 0) {
            if (errno == EINTR) continue;
            set_last_error_from_errno();
            // The bytes that arrived before the failure are counted, so the caller knows how much
            // of the buffer is filled.
            if (done) *done = total;
            return false;
        }
        if (n == 0) break;
        total += static_cast<uint32_t>(n);
    }
    if (done) *done = total;
    return true;
}

// Repeats pwrite after partial writes, each time from the first byte not yet written. On failure
// *done tells how many bytes were taken before it.
bool File::write_at(const void* buffer, uint32_t size, uint64_t offset, uint32_t* done) {
    if (done) *done = 0;
    if (fd_ < 0) {
        set_last_error(kErrInvalidHandle);
        return false;
    }
    uint32_t total = 0;
    const auto* p = static_cast<const char*>(buffer);
    while (total < size) {
        const ssize_t n = pwrite(fd_, p + total, size - total, static_cast<off_t>(offset + total));
        if (n < 0) {
            if (errno == EINTR) continue;
            set_last_error_from_errno();
            if (done) *done = total;
            return false;
        }
        total += static_cast<uint32_t>(n);
    }
    if (done) *done = total;
    return true;
}

// Runs read_at at c.offset and stores the outcome in c. Unlike read_at, it turns an empty read
// into kErrHandleEof: in a 1000-byte file a read at 950 succeeds with 50 bytes, while one at 1000
// fails. A request for 0 bytes is not counted as the end.
bool File::read(void* buffer, uint32_t size, Completion& c) {
    uint32_t done = 0;
    const bool ok = read_at(buffer, size, c.offset, &done);
    c.bytes_done = done;
    c.status = ok ? 0 : last_error();
    if (ok && done == 0 && size > 0) c.status = kErrHandleEof;
    // Set after the count and status are stored, because a thread waiting on the event may read
    // them at once.
    if (c.event) c.event->set();
    // read_at succeeded in this case and set no error, so it is set here.
    if (c.status == kErrHandleEof) set_last_error(kErrHandleEof);
    return c.status == 0;
}

// Same scheme as read, but without an end-of-file case, so the return value is that of write_at.
bool File::write(const void* buffer, uint32_t size, Completion& c) {
    uint32_t done = 0;
    const bool ok = write_at(buffer, size, c.offset, &done);
    c.bytes_done = done;
    c.status = ok ? 0 : last_error();
    if (c.event) c.event->set();
    return ok;
}

// Does not wait. It repeats the stored outcome and sets the last error again, since other calls
// may have changed it in the meantime.
bool File::result(const Completion& c, uint32_t* done) {
    if (done) *done = c.bytes_done;
    if (c.status != 0) {
        set_last_error(c.status);
        return false;
    }
    return true;
}

// On failure `bytes` is left untouched.
bool File::size(uint64_t& bytes) const {
    struct stat st {};
    if (fd_ < 0 || fstat(fd_, &st) != 0) {
        // errno has a meaning only if fstat was called, which the test on fd_ skips for a closed
        // File. truncate and flush use the same pattern.
        set_last_error(fd_ < 0 ? kErrInvalidHandle : from_errno(errno));
        return false;
    }
    bytes = static_cast<uint64_t>(st.st_size);
    return true;
}

// Also lengthens: bytes added beyond the old end read as zero.
bool File::truncate(uint64_t bytes) {
    if (fd_ < 0 || ftruncate(fd_, static_cast<off_t>(bytes)) != 0) {
        set_last_error(fd_ < 0 ? kErrInvalidHandle : from_errno(errno));
        return false;
    }
    return true;
}

bool File::flush() {
    if (fd_ < 0 || fsync(fd_) != 0) {
        set_last_error(fd_ < 0 ? kErrInvalidHandle : from_errno(errno));
        return false;
    }
    return true;
}

uint32_t File::sector_size() const {
    // Direct transfers on Linux need the logical block size of the device,
    // 512 bytes on the devices this system writes to; 4096 covers the rest.
    return unbuffered_ ? 4096 : 512;
}

// Writes the data out first, because the kernel does not drop pages that are still dirty. The
// range 0, 0 stands for the whole file.
bool flush_and_drop_cache(File& file) {
    if (!file.is_open()) {
        set_last_error(kErrInvalidHandle);
        return false;
    }
    if (::fdatasync(file.fd()) != 0) {
        set_last_error_from_errno();
        return false;
    }
    // Advice only: a kernel that keeps the pages leaves the data correct.
    (void)::posix_fadvise(file.fd(), 0, 0, POSIX_FADV_DONTNEED);
    return true;
}

// The alignment must be a power of two and a multiple of the pointer size, otherwise the result is
// null. A size of 0 is raised to one alignment unit, so null means failure alone. The last error
// is not set.
void* aligned_alloc_io(std::size_t size, std::size_t alignment) {
    void* p = nullptr;
    if (posix_memalign(&p, alignment, size ? size : alignment) != 0) return nullptr;
    return p;
}

void aligned_free_io(void* p) {
    std::free(p);
}

// Probes by asking for a shared flock without waiting, which is refused while another open of the
// file holds an exclusive one. Only flock locks are seen. A file that cannot be opened counts as
// not held, and the answer may be out of date as soon as it is returned.
bool file_held_exclusively(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    bool held = false;
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0)
        held = errno == EWOULDBLOCK;
    else
        ::flock(fd, LOCK_UN);
    ::close(fd);
    return held;
}

// Adds the slash only where it is lacking: "/tmp" and "/tmp/" with number 17 both give
// "/tmp/17.tmp".
std::string spill_file_name(const std::string& folder, int64_t number) {
    std::string name = folder;
    if (name.empty() || name.back() != '/') name += '/';
    return name + std::to_string(number) + ".tmp";
}

// Starts from the current time in seconds and counts upwards past names that exist. O_EXCL keeps
// two processes that start in the same second from sharing a file.
bool open_numbered_spill_file(const std::string& folder, File& file) {
    int64_t number = static_cast<int64_t>(::time(nullptr));
    // Mend: the tries are bounded. A folder that takes no new file under any
    // of these names would otherwise be tried for ever.
    for (int attempt = 0; attempt < 10000; ++attempt, ++number) {
        const std::string name = spill_file_name(folder, number);
        const int f = ::open(name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
        if (f >= 0) {
            // Unlinked at once: the file goes when it is closed.
            unlink(name.c_str());
            file.adopt(f);
            return true;
        }
        if (errno != EEXIST) break; // only a taken name is worth another try
    }
    set_last_error_from_errno();
    return false;
}

// An empty folder means /tmp. Where the system or the file system has no unnamed files, the
// numbered way is taken, which creates a name and removes it at once.
bool open_spill_file(const std::string& folder, File& file) {
    const std::string dir = folder.empty() ? "/tmp" : folder;
#ifdef O_TMPFILE
    // An unnamed file stands in for a temporary file deleted on close.
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) {
        file.adopt(fd);
        return true;
    }
#endif
    return open_numbered_spill_file(dir, file);
}

// Bit i of the mask stands for processor i, so 5 selects processors 0 and 2. It acts on the
// calling thread and returns its former mask, which can be passed back to restore it; 0 reports a
// failure. Only processors 0 to 63 can be expressed.
uint64_t set_thread_affinity(uint64_t mask) {
    cpu_set_t old_set;
    CPU_ZERO(&old_set);
    // Read before the change, as the old set could not be learned afterwards.
    if (sched_getaffinity(0, sizeof old_set, &old_set) != 0) {
        set_last_error_from_errno();
        return 0;
    }
    uint64_t previous = 0;
    for (int i = 0; i < 64; ++i)
        if (CPU_ISSET(i, &old_set)) previous |= uint64_t{1} << i;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int i = 0; i < 64; ++i)
        if (mask & (uint64_t{1} << i)) CPU_SET(i, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) {
        set_last_error_from_errno();
        return 0;
    }
    return previous;
}

// Counts the processors now online and falls back to 1, so callers may divide by the result.
unsigned processor_count() {
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<unsigned>(n) : 1;
}

uint64_t physical_memory_bytes() {
    struct sysinfo info {};
    if (sysinfo(&info) != 0) return 0;
    // totalram counts units of mem_unit bytes; the cast makes the product 64 bits wide.
    return static_cast<uint64_t>(info.totalram) * info.mem_unit;
}

// Treats each wchar_t as one whole code point, as on Linux, and gives an empty string for null.
// U+20AC, for example, takes the three-byte branch and becomes E2 82 AC.
std::string to_utf8(const wchar_t* text) {
    std::string out;
    if (!text) return out;
    for (const wchar_t* p = text; *p; ++p) {
        uint32_t c = static_cast<uint32_t>(*p);
        // Surrogates and values past the Unicode range have no valid UTF-8 form, so U+FFFD is
        // written in their place.
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// The lead byte gives the number of bytes to follow, and each of those adds six bits. When a
// sequence is broken, one U+FFFD is written and decoding resumes just one byte further, so no good
// character is swallowed: E2 82 41 gives U+FFFD twice, then "A".
std::wstring from_utf8(const std::string& text) {
    std::wstring out;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        uint32_t c;
        std::size_t extra;
        if (b < 0x80) {
            c = b;
            extra = 0;
        } else if ((b & 0xE0) == 0xC0) {
            c = b & 0x1F;
            extra = 1;
        } else if ((b & 0xF0) == 0xE0) {
            c = b & 0x0F;
            extra = 2;
        } else if ((b & 0xF8) == 0xF0) {
            c = b & 0x07;
            extra = 3;
        } else {
            out += static_cast<wchar_t>(0xFFFD);
            ++i;
            continue;
        }
        bool ok = true;
        for (std::size_t k = 1; ok && k <= extra; ++k) {
            // The length is tested first, so a sequence cut off by the end of the text is never
            // read past it.
            if (i + k >= text.size() || (static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
                ok = false;
            else
                c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        }
        if (!ok) {
            out += static_cast<wchar_t>(0xFFFD);
            ++i;
            continue;
        }
        out += static_cast<wchar_t>(c);
        i += extra + 1;
    }
    return out;
}

} // namespace plat
