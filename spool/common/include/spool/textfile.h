#pragma once
// Reading and replacing the spool system's configuration and state files.
//
// A file is replaced, never truncated in place: the new content goes into a
// temporary file beside it, is flushed, and is renamed over the old name, so
// that a crash or a failed write leaves the old file as it was.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace spool {

// The whole file, or nothing when it cannot be read. `error` receives the
// system's error number when given.
std::optional<std::string> ReadWholeFile(const std::string& path, uint32_t* error = nullptr);

struct ReplaceOptions {
    // Permission bits of a new file, less the umask; an existing file keeps
    // its own mode and owner (`force_mode` sets `mode` exactly either way).
    unsigned mode = 0644;
    bool force_mode = false;
};

// Replaces `path` with `data` as described above. Returns 0 or the system's
// error number (also the platform's last error).
uint32_t ReplaceFile(const std::string& path, std::string_view data,
                     const ReplaceOptions& options = {});

// Seams for tests: a hook that fails the write of a file (returning an error
// number) and one that runs after the temporary file is complete and before
// it is renamed. Empty hooks do nothing.
struct ReplaceHooks {
    std::function<uint32_t(const std::string& path)> fail_write;
    std::function<void(const std::string& path)> before_rename;
};
void SetReplaceHooksForTesting(ReplaceHooks hooks);

} // namespace spool
