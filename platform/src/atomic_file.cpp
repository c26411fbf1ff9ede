/*
 * Replaces files so that whoever opens the path finds the old content or the new, not a
 * half-written mix. New data goes to a temporary file in the same folder, is flushed, and is then
 * renamed over the target, which is atomic within one file system. The folder is flushed last so
 * that the rename itself lasts. Success clears the last error.
 */
#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include "platform/error.h"

namespace plat {
namespace {

// "a/b" gives "a", "/b" gives "/", and a bare "b" gives ".", the current folder.
std::string folder_of(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

uint32_t fail(int err) {
    return set_last_error_from_errno(err);
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // write may take fewer bytes than asked, so the remainder goes round again.
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

void flush_folder(const std::string& folder) {
    // A folder that cannot be opened or flushed (some file systems refuse)
    // still has the rename; the file's own content is already on disk.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// A temporary name beside `path` that did not exist when it was created.
int create_temporary(const std::string& path, std::string& temp_name) {
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, ".%08x.tmp", static_cast<unsigned>(rd()));
        temp_name = path + suffix;
        const int fd = ::open(temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        // Only a name already taken is worth another random suffix; other errors go back at once
        // with errno intact.
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

} // namespace

uint32_t flush_file_to_disk(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(errno);
    const int rc = ::fsync(fd);
    // Saved here because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (rc != 0) return fail(err);
    set_last_error(0);
    return 0;
}

uint32_t commit_file(const std::string& from, const std::string& to) {
    // Flushing before the rename keeps a crash from leaving the new name on content that never
    // reached the disk.
    if (const uint32_t rc = flush_file_to_disk(from); rc != 0) return rc;
    if (::rename(from.c_str(), to.c_str()) != 0) return fail(errno);
    flush_folder(folder_of(to));
    set_last_error(0);
    return 0;
}

uint32_t replace_file_contents(const std::string& path, std::string_view data) {
    std::string temp_name;
    const int fd = create_temporary(path, temp_name);
    if (fd < 0) return fail(errno);

    // Keep the permissions of the file being replaced.
    struct stat st {};
    // fchmod ignores the umask, which has already cut the 0666 given to open.
    if (::stat(path.c_str(), &st) == 0) ::fchmod(fd, st.st_mode & 07777);

    bool ok = write_all(fd, data) && ::fsync(fd) == 0;
    int err = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && ::rename(temp_name.c_str(), path.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        ::unlink(temp_name.c_str());
        return fail(err);
    }
    flush_folder(folder_of(path));
    set_last_error(0);
    return 0;
}

} // namespace plat
