/*
 * Reads whole files and replaces them by way of a temporary file. ReplaceFile runs in a fixed
 * order: create the temporary file, settle owner and mode, write, close, and only then commit it
 * over the target; a failure after creation removes the temporary file. The test hooks are the
 * only state shared between calls besides the name counter, and a mutex guards them.
 */
#include "spool/textfile.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/atomic_file.h"
#include "platform/error.h"
#include "platform/process.h"

#include <sys/stat.h>
#include <unistd.h>

namespace spool {
namespace {

std::mutex g_hooks_lock;
ReplaceHooks g_hooks;

// Returns a copy so that hooks run without the lock held; a hook may then set new hooks without
// blocking itself.
ReplaceHooks CurrentHooks() {
    std::lock_guard<std::mutex> guard(g_hooks_lock);
    return g_hooks;
}

uint32_t Fail(int err) {
    return plat::set_last_error_from_errno(err);
}

} // namespace

void SetReplaceHooksForTesting(ReplaceHooks hooks) {
    std::lock_guard<std::mutex> guard(g_hooks_lock);
    g_hooks = std::move(hooks);
}

std::optional<std::string> ReadWholeFile(const std::string& path, uint32_t* error) {
    std::error_code ec;
    // Opening a directory for reading can succeed and fail only at the first read, so it is turned
    // away beforehand with a clear error.
    if (std::filesystem::is_directory(path, ec)) {
        if (error) *error = plat::set_last_error_from_errno(EISDIR);
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        const uint32_t rc = Fail(errno ? errno : ENOENT);
        if (error) *error = rc;
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    // Only the input stream is tested: copying an empty file sets the fail state of `text`, yet
    // its result "" is right.
    if (in.bad()) {
        const uint32_t rc = Fail(EIO);
        if (error) *error = rc;
        return std::nullopt;
    }
    if (error) *error = 0;
    return text.str();
}

uint32_t ReplaceFile(const std::string& path, std::string_view data,
                     const ReplaceOptions& options) {
    const ReplaceHooks hooks = CurrentHooks();
    if (hooks.fail_write) {
        if (const uint32_t rc = hooks.fail_write(path); rc != 0) {
            plat::set_last_error(rc);
            return rc;
        }
    }
    namespace fs = std::filesystem;
    static std::atomic<unsigned> counter{0};
    // The process number separates programs and the counter separates calls within one, giving
    // names like "Users.cfg.812.0.tmp". The file stands beside the target because a rename cannot
    // cross file systems.
    const std::string temp = path + "." + std::to_string(plat::current_process_id()) + "." +
                             std::to_string(counter++) + ".tmp";
    // The "x" makes the open fail when the name already exists, so no other file is overwritten.
    FILE* file = std::fopen(temp.c_str(), "wbx");
    if (!file) return Fail(errno);

    std::error_code ec;
    // A replaced file keeps its mode and owner; a new one gets the mode
    // asked for less the umask (the temporary file was created with 0666
    // less the umask).
    struct stat old {};
    const bool existed = ::stat(path.c_str(), &old) == 0;
    fs::perms perms = static_cast<fs::perms>(options.mode & 07777);
    if (options.force_mode) {
    } else if (existed) {
        perms = static_cast<fs::perms>(old.st_mode & 07777);
    } else {
        // The umask is read off the file just created: under umask 077 it has 0600, and a
        // requested 0644 becomes 0600.
        struct stat created {};
        if (::fstat(fileno(file), &created) == 0)
            perms &= static_cast<fs::perms>(created.st_mode & 0777);
    }
    if (existed && (old.st_uid != ::geteuid() || old.st_gid != ::getegid())) {
        // Only an owner change the process may make is made.
        if (::fchown(fileno(file), old.st_uid, old.st_gid) != 0 &&
            ::fchown(fileno(file), static_cast<uid_t>(-1), old.st_gid) != 0) {
        }
    }
    // Comes after the owner change, which may clear the set-user-ID and set-group-ID bits, and
    // before the data is written, so that no content goes in under the wider creation mode.
    fs::permissions(temp, perms, fs::perm_options::replace, ec);

    bool ok = !ec;
    int err = ec ? ec.value() : 0;
    if (ok && !data.empty() && std::fwrite(data.data(), 1, data.size(), file) != data.size()) {
        ok = false;
        err = errno ? errno : EIO;
    }
    // Buffered data may reach the disk only at the close, so a full disk can show up here first.
    // The close runs even after a failed write, and the earlier error is then the one kept.
    if (std::fclose(file) != 0 && ok) {
        ok = false;
        err = errno ? errno : EIO;
    }
    if (!ok) {
        std::remove(temp.c_str());
        return Fail(err);
    }
    if (hooks.before_rename) hooks.before_rename(path);
    if (const uint32_t rc = plat::commit_file(temp, path); rc != 0) {
        std::remove(temp.c_str());
        plat::set_last_error(rc);
        return rc;
    }
    return 0;
}

} // namespace spool
