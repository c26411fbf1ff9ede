// Regular files opened without waiting, and the files being read.
#include "platform/regular_file.h"

#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/error.h"

namespace plat {

std::FILE* open_regular_file(const std::string& path, RegularOpen& outcome) {
    outcome = RegularOpen::failed;
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer, and O_NOCTTY keeps a terminal
    // from becoming the controlling one.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        set_last_error_from_errno();
        return nullptr;
    }
    struct stat st {};
    // Asks about the open descriptor and not the path, so the answer holds for the very file that
    // will be read.
    if (::fstat(fd, &st) != 0) {
        set_last_error_from_errno();
        ::close(fd);
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        set_last_error(kErrAccessDenied);
        outcome = RegularOpen::not_regular;
        return nullptr;
    }
    // Reads of the file wait as reads of a file opened plainly do.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    // From here the stream owns the descriptor, and the caller closes both with fclose.
    std::FILE* file = ::fdopen(fd, "r");
    if (!file) {
        set_last_error_from_errno();
        ::close(fd);
        return nullptr;
    }
    outcome = RegularOpen::opened;
    return file;
}

bool FilesBeingRead::holds(const std::string& path) const {
    for (const std::string& open : paths_) {
        std::error_code error;
        // Compares the files themselves, so another spelling or a link to the same file matches. A
        // path that cannot be examined counts as no match.
        if (std::filesystem::equivalent(path, open, error) && !error) return true;
    }
    return false;
}

void FilesBeingRead::enter(const std::string& path) {
    std::error_code error;
    // Made absolute on entry so that a later change of the working folder does not alter its
    // meaning.
    const std::filesystem::path absolute = std::filesystem::absolute(path, error);
    paths_.push_back(error ? path : absolute.string());
}

void FilesBeingRead::leave() {
    // Removes the latest entry, so calls must nest: each enter is paired with one leave.
    if (!paths_.empty()) paths_.pop_back();
}

} // namespace plat
