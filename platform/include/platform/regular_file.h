#pragma once
// Text files that a program reads as its own input, such as argument files
// that may name further files: opening one only when it is a regular file,
// and the chain of such files being read now, so that a file is never read
// inside itself.
#include <cstdio>
#include <string>
#include <vector>

namespace plat {

enum class RegularOpen {
    opened,      // a regular file, open for reading
    failed,      // it could not be opened (missing, no rights; last error set)
    not_regular, // it opened but is a folder, a device, a pipe or a socket
};

// Opens `path` for reading as a stream when it is a regular file (symbolic
// links are followed); null otherwise, with `outcome` saying why. The open
// never waits (a pipe with no writer answers at once) and takes no
// controlling terminal, and the kind is judged on the open descriptor, so
// nothing can be put in the file's place between the check and the reads.
// The caller closes the stream with fclose.
std::FILE* open_regular_file(const std::string& path, RegularOpen& outcome);

// The files a reader is inside now, outermost first. A file is the same as
// one being read when it is the same file (device and inode), whatever the
// spelling of its path or the links that lead to it.
class FilesBeingRead {
public:
    // Whether `path` names a file being read; false for a path that cannot
    // be looked up.
    bool holds(const std::string& path) const;
    // The reader goes into `path` (kept as an absolute path, so that a
    // change of the working folder does not lose it) and comes out again.
    void enter(const std::string& path);
    void leave();

private:
    std::vector<std::string> paths_;
};

} // namespace plat
