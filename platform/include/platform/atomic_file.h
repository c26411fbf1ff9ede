#pragma once
// Replacing a file that holds state so that a reader (or a crash) only ever
// sees the old content or the new content, never a mixture: the new content is
// written to a temporary file in the same folder, flushed to disk, renamed over
// the old name, and the folder entry is flushed too.
#include <cstdint>
#include <string>
#include <string_view>

namespace plat {

// Writes `data` to `path` as described. Returns 0 or an error in the system's
// numbering (also set as the last error). A failure leaves the old file as it
// was and removes the temporary file.
uint32_t replace_file_contents(const std::string& path, std::string_view data);

// Moves an already written file `from` (which must be in the same folder as
// `to`) over `to` after flushing it, then flushes the folder. Returns 0 or an
// error in the system's numbering (also set as the last error); on failure
// both files are left as they were.
uint32_t commit_file(const std::string& from, const std::string& to);

// Flushes a written file to disk. Returns 0 or an error (also the last error).
uint32_t flush_file_to_disk(const std::string& path);

} // namespace plat
