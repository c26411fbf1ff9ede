#pragma once
// The two times a folder listing gives for a file: when it was created and
// when it was last written, as file times (UTC). The creation time is the
// file's birth time where the file system records one, else its
// modification time.
#include <string>

#include "platform/clock.h"

namespace plat {

struct FileTimes {
    FileTime creation = 0;
    FileTime last_write = 0;
};

// False (last error set: 2 missing, 3 a folder on the way missing, 5 no
// rights) when the file's times cannot be read. Symbolic links are followed.
bool file_times(const std::string& path, FileTimes& times);

} // namespace plat
