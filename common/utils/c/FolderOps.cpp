// Deleting, moving, copying, recycling, counting and sizing the files of a
// folder.
//
// Links: every walk looks at entries with lstat and opens folders below the
// one it was given with O_NOFOLLOW relative to their parent's descriptor, so
// a link inside the tree (also one swapped in while the walk runs) is
// removed or moved as a link and never followed out of the tree. Only a
// copy reads through a link, as it copies a file's content: a link to a
// file gives a file holding that content, a link to anything else fails.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "KxFileTools.h"
#include "KxMonitor.h"
#include "KxPathInternal.h"
#include "KxPaths.h"
#include "platform/clock.h"
#include "platform/disk.h"
#include "platform/error.h"
#include "platform/trash.h"

namespace kxsup {

using detail::DirEntry;
using detail::JoinPath;
using detail::kMaxPath;

namespace {

constexpr std::size_t kFolderRoom = 254;
constexpr int kMoveTries = 4;
constexpr uint32_t kMoveRetryMs = 300;
constexpr uint32_t kReadOnlyWaitMs = 500;

// Mend: a null text would be read through; it is taken as empty.
std::string Text(const char* text) {
    return text ? std::string(text) : std::string();
}

// The entries of the walks of KxDeleteFilesInFolder and KxXferFilesInFolder:
// everything but folders and names beginning with '.'.
bool FilesOf(const std::string& folder, std::vector<DirEntry>& files) {
    std::vector<DirEntry> all;
    if (!detail::ListFolder(folder, all)) return false;
    files.clear();
    for (DirEntry& e : all)
        if (!e.isDir && e.name[0] != '.') files.push_back(std::move(e));
    return true;
}

// Gives a read-only file its write permission back, as the system clears
// the read-only attribute before deleting, and looks again after a while.
void ClearReadOnly(int dirfd, const DirEntry& entry) {
    if (entry.isLink || (entry.mode & S_IWUSR)) return;
    // Never through a link: an entry swapped for one since it was looked at
    // would give the link's target the write right.
    ::fchmodat(dirfd, entry.name.c_str(), (entry.mode & 07777) | S_IWUSR, AT_SYMLINK_NOFOLLOW);
    plat::sleep_ms(kReadOnlyWaitMs);
    struct stat st {};
    if (::fstatat(dirfd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !(st.st_mode & S_IWUSR))
        p("Read only bit was NOT reset\n");
}

// Copies one regular file; the destination must not exist. A link is
// copied as the content of the file it names, unless `keepLinks` (a move
// that has to copy), which makes a new link of the same target. A partial
// destination is removed.
bool CopyEntry(const std::string& from, const std::string& to, const DirEntry& entry,
               bool keepLinks) {
    if (entry.isLink && keepLinks) {
        std::vector<char> target(PATH_MAX + 1);
        const ssize_t n = ::readlink(from.c_str(), target.data(), PATH_MAX);
        if (n < 0) return false;
        target[static_cast<std::size_t>(n)] = '\0';
        return ::symlink(target.data(), to.c_str()) == 0;
    }
    // Non-blocking: a pipe (or a link to one) fails below instead of waiting
    // for a writer.
    const int in =
        ::open(from.c_str(), O_RDONLY | O_CLOEXEC | (entry.isLink ? 0 : O_NOFOLLOW) | O_NONBLOCK);
    if (in < 0) return false;
    struct stat st {};
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(in);
        return false;
    }
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 0777);
    if (out < 0) {
        ::close(in);
        return false;
    }
    bool ok = true;
    char block[65536];
    for (;;) {
        const ssize_t n = ::read(in, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out, block + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                ok = false;
                break;
            }
            done += w;
        }
        if (!ok) break;
    }
    if (::close(out) != 0) ok = false;
    ::close(in);
    if (!ok) ::unlink(to.c_str());
    return ok;
}

// Renames without replacing an existing destination.
bool RenameNoReplace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // File systems without the flag: refuse what exists, then rename.
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) {
        errno = EEXIST;
        return false;
    }
    return ::rename(from.c_str(), to.c_str()) == 0;
}

bool MoveEntry(const std::string& from, const std::string& to, const DirEntry& entry) {
    for (int attempt = 0; attempt < kMoveTries; ++attempt) {
        if (RenameNoReplace(from, to)) return true;
        if (errno == EXDEV && CopyEntry(from, to, entry, true) && ::unlink(from.c_str()) == 0)
            return true;
        if (attempt + 1 < kMoveTries) plat::sleep_ms(kMoveRetryMs);
    }
    return false;
}

// Reads a folder through its descriptor and hands each entry, with lstat's
// view of it, to `each` as it is read. An entry that is gone by the time
// it is looked at (removed by another program meanwhile) is skipped, not
// taken for a failed listing. Gives the first 0 of `each`, else 1, or -1
// when the search could not start (`error` set); a listing that fails
// part-way sets `error` (the system's error) and ends the walk with what
// was handed on so far.
template <class Each> int32_t EachAt(int dirfd, Each each, int& error) {
    error = 0;
    const int copy = ::dup(dirfd);
    if (copy < 0) {
        error = errno;
        return -1;
    }
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
        error = errno;
        ::close(copy);
        return -1;
    }
    for (;;) {
        errno = 0;
        const dirent* d = ::readdir(dir);
        if (!d) {
            error = errno;
            break;
        }
        if (!std::strcmp(d->d_name, ".") || !std::strcmp(d->d_name, "..")) continue;
        DirEntry e;
        e.name = d->d_name;
        struct stat st {};
        if (::fstatat(dirfd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            e.isDir = S_ISDIR(st.st_mode);
            e.isLink = S_ISLNK(st.st_mode);
            e.mode = st.st_mode;
        } else if (errno == ENOENT) {
            continue;
        }
        if (!each(e)) {
            ::closedir(dir);
            return 0;
        }
    }
    ::closedir(dir);
    return 1;
}

void StripOneTrailingSep(char* text) {
    if (!text) return;
    const std::size_t len = std::strlen(text);
    if (len > 1 && detail::IsSep(text[len - 1])) text[len - 1] = '\0';
}

// Empties the folder open as `dirfd` (shown to the user as `shown`); with
// `recurse` its folders too, each opened without following links.
int32_t EmptyFolderAt(int dirfd, const std::string& shown, bool recurse) {
    // Each entry is deleted as the search finds it.
    int error = 0;
    const int32_t result = EachAt(
        dirfd,
        [&](const DirEntry& e) -> int32_t {
            const std::string path = shown + "/" + e.name;
            if (!e.isDir) {
                p("File attributes are 0x%lx\n",
                  static_cast<unsigned long>(detail::EntryAttributes(e)));
                ClearReadOnly(dirfd, e);
                if (::unlinkat(dirfd, e.name.c_str(), 0) != 0) {
                    p("DeleteEntireContentsOfFolder() - Could not delete the file %s. Error %d.\n",
                      path.c_str(), static_cast<int>(plat::set_last_error_from_errno()));
                    return 0;
                }
                return 1;
            }
            if (!recurse) return 1;
            if (path.size() + 6 > kMaxPath) {
                p("DeleteEntireContentsOfFolder() - Pathname to search exceeds MAX_PATH.");
                return 0;
            }
            const int child =
                ::openat(dirfd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0) {
                p("DeleteEntireContentsOfFolder() - Could not get file search handle for %s/?*.*. "
                  "Error %d.\n",
                  path.c_str(), static_cast<int>(plat::set_last_error_from_errno()));
                return 0;
            }
            const int32_t emptied = EmptyFolderAt(child, path, true);
            ::close(child);
            if (!emptied) return 0;
            if (::unlinkat(dirfd, e.name.c_str(), AT_REMOVEDIR) != 0) {
                p("DeleteEntireContentsOfFolder() - Could not delete the folder %s. Error %d.\n",
                  shown.c_str(), static_cast<int>(plat::set_last_error_from_errno()));
                return 0;
            }
            return 1;
        },
        error);
    if (!result) return 0;
    if (result < 0) {
        errno = error;
        p("DeleteEntireContentsOfFolder() - Could not get file search handle for %s/?*.*. "
          "Error %d.\n",
          shown.c_str(), static_cast<int>(plat::set_last_error_from_errno()));
        return 0;
    }
    if (error) {
        errno = error;
        p("FindNextFile on %s returned error %d.\n", shown.c_str(),
          static_cast<int>(plat::set_last_error_from_errno()));
    }
    return 1;
}

} // namespace

uint64_t KxGetDiskFreeSpace(const char* path) {
    uint64_t free = 0;
    return plat::disk_free_bytes(Text(path), free) ? free : 0;
}

uint64_t KxGetFileSize(const char* pattern, int32_t recurse) {
    const std::string whole = Text(pattern);
    if (whole.empty()) return 0;
    const std::size_t sep = detail::LastSep(whole);
    const std::string folder =
        sep == std::string::npos ? std::string() : whole.substr(0, sep == 0 ? 1 : sep);
    const std::string name = sep == std::string::npos ? whole : whole.substr(sep + 1);
    std::vector<DirEntry> entries;
    if (!detail::ListFolder(folder, entries)) return 0;
    uint64_t total = 0;
    std::vector<const DirEntry*> matches;
    for (const DirEntry& e : entries) {
        if (!detail::WildcardMatch(name.c_str(), e.name.c_str())) continue;
        total += e.size;
        matches.push_back(&e);
    }
    if (!recurse) return total;
    for (const DirEntry* e : matches) {
        if (!e->isDir || e->name[0] == '.') continue;
        // The folders found: all their files, by the pattern "?*.*". Mend: a
        // pattern without a folder part names folders of the current folder,
        // so their patterns stay relative too; anchoring them at the root
        // ("/name/?*.*") would size a folder of that name under the root.
        const std::string sub = detail::HasWildcard(whole)
                                    ? JoinPath(JoinPath(folder, e->name), "?*.*")
                                    : JoinPath(whole, "?*.*");
        if (sub.size() > kMaxPath) return total;
        total += KxGetFileSize(sub.c_str(), 1);
    }
    return total;
}

int32_t KxDeleteFilesInFolder(const char* folder) {
    const std::string dir = Text(folder);
    if (!DirExists(folder) || dir.size() > kFolderRoom) return 0;
    // Mends a failure reported as success: a folder that cannot be listed
    // (or opened) is not one with no files; its files were not deleted.
    std::vector<DirEntry> files;
    if (!FilesOf(dir, files)) return 0;
    const int dirfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) return 0;
    int32_t result = 1;
    for (const DirEntry& e : files) {
        if (JoinPath(dir, e.name).size() + 1 > kMaxPath) {
            result = 0;
            break;
        }
        ClearReadOnly(dirfd, e);
        if (::unlinkat(dirfd, e.name.c_str(), 0) != 0) result = 0;
    }
    ::close(dirfd);
    return result;
}

int32_t KxXferFilesInFolder(const char* source, const char* destination, int32_t copy) {
    const std::string from = Text(source);
    const std::string to = Text(destination);
    if (!DirExists(source) || from.size() > kFolderRoom) return 0;
    // Mends a failure reported as success: a source that cannot be listed
    // is not an empty one; none of its files were transferred.
    std::vector<DirEntry> files;
    if (!FilesOf(from, files)) return 0;
    int32_t result = 1;
    for (const DirEntry& e : files) {
        const std::string src = JoinPath(from, e.name);
        const std::string dst = JoinPath(to, e.name);
        // A source name that does not fit ends the walk, as for the delete;
        // a destination name that does not fit fails only its own file.
        if (src.size() + 1 > kMaxPath) {
            result = 0;
            break;
        }
        if (dst.size() + 1 > kMaxPath) {
            result = 0;
            continue;
        }
        const bool done = copy ? CopyEntry(src, dst, e, false) : MoveEntry(src, dst, e);
        if (!done) result = 0;
    }
    return result;
}

int32_t FolderOrFileToRecycleBin(const char* path) {
    const std::string item = Text(path);
    struct stat st {};
    if (item.empty() || ::lstat(item.c_str(), &st) != 0) {
        p("FolderOrFileToRecycleBin - '%s' does not exist: Error %d\n", item.c_str(),
          static_cast<int>(plat::set_last_error_from_errno(item.empty() ? ENOENT : errno)));
        return 1;
    }
    if (!plat::move_to_trash(item)) {
        p("FolderOrFileToRecycleBin - failed to send '%s' to recycle bin: Error %d\n", item.c_str(),
          static_cast<int>(plat::last_error()));
        return 0;
    }
    return 1;
}

void GetLastFolderName(const char* path, char* out) {
    // Mend: a null output would be written through; nothing is done.
    if (!out) return;
    std::string text = Text(path);
    if (!text.empty() && detail::IsSep(text.back())) text.pop_back();
    const std::size_t sep = detail::LastSep(text);
    detail::CopyBounded(out, kMaxPath, sep == std::string::npos ? text : text.substr(sep + 1));
}

int32_t DeleteEntireContentsOfFolder(char* root, char* subPath, int32_t recurse) {
    StripOneTrailingSep(root);
    StripOneTrailingSep(subPath);
    const std::string folder = Text(root) + Text(subPath);
    if (folder.size() + 6 > kMaxPath) {
        p("DeleteEntireContentsOfFolder() - Pathname to search exceeds MAX_PATH.");
        return 0;
    }
    // The folder named by the caller may itself be reached through a link;
    // nothing below it is. An empty name names no folder (not the current
    // one).
    const int dirfd =
        folder.empty() ? -1 : ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) {
        if (folder.empty()) errno = ENOENT;
        p("DeleteEntireContentsOfFolder() - Could not get file search handle for %s/?*.*. Error "
          "%d.\n",
          folder.c_str(), static_cast<int>(plat::set_last_error_from_errno()));
        return 0;
    }
    const int32_t result = EmptyFolderAt(dirfd, folder, recurse != 0);
    ::close(dirfd);
    return result;
}

int32_t DeleteEntireFolder(char* path, char* subPath, int32_t recurse) {
    const std::string item = Text(path);
    struct stat st {};
    if (item.empty() || ::lstat(item.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR || item.empty()) {
            p("DeleteEntireFolder() - Directory or file given (%s) does not exist.\n",
              item.c_str());
        } else {
            p("DeleteEntireFolder() - GetFileAttributes failed on file %s. Error %d.\n",
              item.c_str(), static_cast<int>(plat::set_last_error_from_errno()));
        }
        return 0;
    }
    if (S_ISDIR(st.st_mode)) {
        if (!DeleteEntireContentsOfFolder(path, subPath, recurse)) return 0;
        if (::rmdir(item.c_str()) != 0) {
            p("DeleteEntireFolder() - Could not delete the folder %s. Error %d.\n", item.c_str(),
              static_cast<int>(plat::set_last_error_from_errno()));
            return 0;
        }
        return 1;
    }
    // A file, or a link of any kind, which goes as a link.
    if (S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR)) {
        ::fchmodat(AT_FDCWD, item.c_str(), (st.st_mode & 07777) | S_IWUSR, AT_SYMLINK_NOFOLLOW);
        plat::sleep_ms(kReadOnlyWaitMs);
        struct stat after {};
        if (::lstat(item.c_str(), &after) != 0 || !(after.st_mode & S_IWUSR))
            p("Read only bit was NOT reset\n");
    }
    if (::unlink(item.c_str()) != 0) {
        p("DeleteEntireFolder() - Could not delete the file %s. Error %d.\n", item.c_str(),
          static_cast<int>(plat::set_last_error_from_errno()));
        return 0;
    }
    return 1;
}

int32_t NumFilesInDir(const char* folder) {
    const std::string dir = Text(folder);
    if (dir.size() >= 256) return 0;
    std::vector<DirEntry> entries;
    if (!DirExists(folder) || !detail::ListFolder(dir, entries)) return 1;
    int32_t count = 0;
    for (const DirEntry& e : entries)
        if (!e.isDir) ++count;
    return count;
}

} // namespace kxsup
