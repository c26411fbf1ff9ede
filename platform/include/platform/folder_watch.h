#pragma once
// Change notification for one folder (not its sub-folders): it is signalled
// when a file in the folder changes its size or last-write time (also when
// a file is written, created with content or moved in). After a signal it
// stays signalled until re-armed, as a change handle is until the next
// "find next change".
#include <cstdint>
#include <memory>
#include <string>

namespace plat {

class FolderWatch {
public:
    // Null with last_error() set (2/3 no such folder, 5 access denied, ...).
    static std::unique_ptr<FolderWatch> create(const std::string& folder);
    ~FolderWatch();
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    // Waits up to `timeout_ms` for a change; true when one has come since
    // the last re-arm.
    bool signalled(uint32_t timeout_ms);
    // Forgets the changes seen so far; false with last_error() set when the
    // watch no longer works.
    bool rearm();

private:
    explicit FolderWatch(int fd) : fd_(fd) {}
    int fd_;
};

} // namespace plat
