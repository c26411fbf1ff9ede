// Whether a file is open elsewhere, whole text files, folders that must
// exist and free file names.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "KxFileTools.h"
#include "KxMonitor.h"
#include "KxPathInternal.h"
#include "KxPaths.h"
#include "platform/regular_file.h"
#include "platform/error.h"

namespace kxsup {
namespace {

constexpr const char* kFileToString = "FileToString";
constexpr std::size_t kPiece = 259;
constexpr int kMostCandidates = 65535;

// Whether another open of the file exists: a write lease is refused while
// anyone else has the file open, a read lease while anyone has it open for
// writing. A file system or owner that allows no lease tells nothing.
bool OpenedElsewhere(const char* path, int lease) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return true;
    // A folder (or a device) opens for reading here, but it is no file that
    // can be opened: it answers as one that cannot (its lease would fail
    // with another error and read as free).
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return true;
    }
    bool busy = false;
    // Mends a program ended by a signal: another open of the file while the
    // lease is held tells the holder with SIGIO, whose default action ends
    // the process. The lease's notice is SIGURG here, which is ignored
    // unless a handler was set.
    (void)::fcntl(fd, F_SETSIG, SIGURG);
    if (::fcntl(fd, F_SETLEASE, lease) == 0)
        ::fcntl(fd, F_SETLEASE, F_UNLCK);
    else
        busy = errno == EAGAIN || errno == EBUSY;
    ::close(fd);
    return busy;
}

// Converts the line ends of text read from a file as a text-mode read does:
// each CR LF becomes LF; any other CR stays.
std::string TextModeLines(const std::string& raw) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
        out += raw[i];
    }
    return out;
}

// A name is free when it cannot be opened for reading. Mends a wrong result
// (a name handed out as free that is in use): a name whose file exists but
// cannot be read (no read right for this process) is taken too, so that a
// caller writing to the name it was given does not overwrite another file;
// and so is the name of a folder (which opens for reading here), where the
// caller could not make its file at all.
bool NameIsFree(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return false;
    }
    struct stat st {};
    return ::lstat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

} // namespace

// Mend (both): a null path would be read through; it answers as a file that
// is open elsewhere, so that no caller goes on to use it.
int32_t FileIsOpenForRead(const char* path) {
    return (!path || OpenedElsewhere(path, F_WRLCK)) ? 1 : 0;
}

int32_t FileIsOpenForWrite(const char* path) {
    return (!path || OpenedElsewhere(path, F_RDLCK)) ? 1 : 0;
}

KxString* VuVuziToString(const char* path) {
    // Mend: a null path would be read through; it names no file.
    const char* name = path ? path : "";
    // Only a regular file is opened: a folder fails as a file that cannot
    // be opened, not as a read error afterwards, and a pipe with no writer
    // or a device would hold the read for ever (mend of a hang).
    plat::RegularOpen opened;
    FILE* file = plat::open_regular_file(name, opened);
    if (!file) {
        p("(%s) Could not open %s. Exiting.\n", kFileToString, name);
        return nullptr;
    }
    std::string raw;
    char piece[kPiece];
    std::size_t n;
    while ((n = std::fread(piece, 1, sizeof piece, file)) > 0)
        raw.append(piece, n);
    if (std::ferror(file)) {
        p("(%s) Error incurred reading file. Exiting.\n", kFileToString);
        if (std::fclose(file) != 0) p("(%s) Error closing file (%s).\n", kFileToString, name);
        return nullptr;
    }
    if (std::fclose(file) != 0) p("(%s) Error closing file %s.\n", kFileToString, name);
    if (raw.empty()) return nullptr;
    KxString* text = KxStringCreate("");
    if (!text) {
        p("(%s) Error incurred creating growable string. Exiting.\n", kFileToString);
        return nullptr;
    }
    const std::string lines = TextModeLines(raw);
    // The text is appended in pieces, as a file of any length may be; a
    // zero byte in the file ends a piece there.
    for (std::size_t at = 0; at < lines.size(); at += kPiece) {
        const std::string part = lines.substr(at, kPiece);
        if (part.empty() || part[0] == '\0') continue;
        if (!KxStringAppend(text, part.c_str())) {
            p("(%s) Error incurred appending to growable string. Exiting.\n", kFileToString);
            if (KxStringDelete(text) == 0)
                p("(%s) Error freeing growable string.\n", kFileToString);
            return nullptr;
        }
    }
    return text;
}

int32_t KxCreateDir(const char* path) {
    if (!path || !*path || std::strcmp(path, " ") == 0) return 0;
    struct stat st {};
    if (::stat(path, &st) == 0) return 1;
    if (::mkdir(path, 0777) == 0) return 1;
    // A missing parent (the system's "path not found"): every missing level.
    if (errno == ENOENT) {
        uint32_t error = 0;
        CreateDirectory_Multiple(path, &error);
    }
    return DirExists(path);
}

int32_t Kx_GetUniqueFileName(const char* path, char** result) {
    // Mend: a null result would be written through.
    if (!result) return 0;
    *result = nullptr;
    // Mend: a null path would be read through; it is taken as empty.
    const std::string whole = path ? path : "";
    if (whole.size() > detail::kMaxPath - 1) {
        p("Kx_GetUniqueFileName: Path \"%s\" too long\r\n", whole.c_str());
        return 0;
    }
    char* out = static_cast<char*>(std::calloc(detail::kMaxPath, 1));
    if (!out) {
        p("Kx_GetUniqueFileName: Failed to allocate for return string\r\n");
        return 0;
    }
    if (NameIsFree(whole)) {
        detail::CopyBounded(out, detail::kMaxPath, whole);
        *result = out;
        return 1;
    }
    const std::size_t sep = detail::LastSep(whole);
    const std::string folder = sep == std::string::npos ? std::string() : whole.substr(0, sep + 1);
    const std::string file = sep == std::string::npos ? whole : whole.substr(sep + 1);
    const std::size_t dot = file.rfind('.');
    const std::string base = dot == std::string::npos ? file : file.substr(0, dot);
    const std::string extension = dot == std::string::npos ? std::string() : file.substr(dot);
    for (int n = 1; n <= kMostCandidates; ++n) {
        const std::string stem = base + std::to_string(n);
        const std::string candidate = folder + stem + extension;
        if (candidate.size() > detail::kMaxPath - 1) {
            p("Kx_GetUniqueFileName: Stem name \"%s\" has become too long\r\n", stem.c_str());
            std::free(out);
            return 0;
        }
        if (NameIsFree(candidate)) {
            detail::CopyBounded(out, detail::kMaxPath, candidate);
            *result = out;
            return 1;
        }
    }
    p("Kx_GetUniqueFileName: Failed to create unique file name\r\n");
    std::free(out);
    return 0;
}

} // namespace kxsup
