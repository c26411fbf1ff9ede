#include "KxModulePaths.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "KxLogStream.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/process.h"

using KxErrors::KxErrorT;

namespace {

constexpr int kUniqueVariants = 999;

bool IsSeparator(char c) {
    return c == '/' || c == '\\';
}

// The path as the file system takes it: "\" becomes "/".
std::string Native(const char* path) {
    std::string p = path ? path : "";
    for (char& c : p)
        if (c == '\\') c = '/';
    return p;
}

void LogError(const char* where, const std::string& text) {
    KxLogStreamC log;
    KxSetMessageLevel(log, 0)._LogError() << where << text << std::endl;
}

KxErrorT ModuleFile(KxModuleHandleT module, std::string& path, const char* where) {
    if (!module) {
        path = plat::current_program_path();
        if (path.empty()) {
            const KxErrorT r = KxErrors::KxOSErrorCode();
            LogError(where, KxErrToStr(r));
            return r;
        }
        return KxErrors::e_NoError;
    }
    Dl_info info{};
    if (!dladdr(module, &info) || !info.dli_fname) {
        const KxErrorT r = KxErrors::KxOSErrorCode(plat::kErrModNotFound);
        LogError(where, KxErrToStr(r));
        return r;
    }
    path = info.dli_fname;
    return KxErrors::e_NoError;
}

std::size_t LastCut(const std::string& s) {
    const std::size_t p = s.find_last_of(":\\/");
    return p;
}

bool WildMatch(const char* pattern, const char* text) {
    // "*" any run, "?" any one character, letters matched without case.
    if (!*pattern) return !*text;
    if (*pattern == '*')
        return WildMatch(pattern + 1, text) || (*text && WildMatch(pattern, text + 1));
    if (!*text) return false;
    if (*pattern != '?' && std::tolower(static_cast<unsigned char>(*pattern)) !=
                               std::tolower(static_cast<unsigned char>(*text)))
        return false;
    return WildMatch(pattern + 1, text + 1);
}

} // namespace

KxErrorT CKxAppUtils::GetModulePath(KxCString& out, bool folderOnly) {
    return GetModulePath(nullptr, out, folderOnly);
}

KxErrorT CKxAppUtils::GetModulePath(KxModuleHandleT module, KxCString& out, bool folderOnly) {
    std::string path;
    const KxErrorT r = ModuleFile(module, path,
                                  module ? "CKxAppUtils::GetModulePath(h,s): "
                                         : "CKxAppUtils::GetModulePath(s): ");
    if (r != KxErrors::e_NoError) return r;
    if (folderOnly) {
        const std::size_t cut = LastCut(path);
        path = cut == std::string::npos ? std::string() : path.substr(0, cut);
    }
    out = path.c_str();
    return KxErrors::e_NoError;
}

KxErrorT CKxAppUtils::GetModuleName(KxCString& out, bool noExtension) {
    return GetModuleName(nullptr, out, noExtension);
}

KxErrorT CKxAppUtils::GetModuleName(KxModuleHandleT module, KxCString& out, bool noExtension) {
    std::string path;
    const KxErrorT r = ModuleFile(module, path, "CKxAppUtils::GetModuleName(s): ");
    if (r != KxErrors::e_NoError) return r;
    const std::size_t cut = LastCut(path);
    std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
    if (noExtension) {
        const std::size_t dot = name.rfind('.');
        if (dot != std::string::npos) name.erase(dot);
    }
    out = name.c_str();
    return KxErrors::e_NoError;
}

void CKxAppUtils::SplitPath(const KxCString& path, KxCString* drive, KxCString* folder,
                            KxCString* name, KxCString* extension) {
    std::string rest = static_cast<const char*>(path);
    std::string d, f, n, e;
    if (const std::size_t colon = rest.find(':'); colon != std::string::npos) {
        d = rest.substr(0, colon);
        rest.erase(0, colon + 1);
    }
    std::size_t sep = std::string::npos;
    for (std::size_t i = rest.size(); i-- > 0;)
        if (IsSeparator(rest[i])) {
            sep = i;
            break;
        }
    if (sep != std::string::npos) {
        // Mend: a file in the root keeps the root as its folder. Cut off with
        // its separator, the folder came out empty, as for a bare name, and
        // the path made from it named a file in the working folder.
        f = rest.substr(0, sep == 0 ? 1 : sep);
        rest.erase(0, sep + 1);
    }
    if (const std::size_t dot = rest.rfind('.'); dot != std::string::npos) {
        n = rest.substr(0, dot);
        e = rest.substr(dot + 1);
    } else {
        n = rest;
    }
    if (drive) *drive = d.c_str();
    if (folder) *folder = f.c_str();
    if (name) *name = n.c_str();
    if (extension) *extension = e.c_str();
}

void CKxAppUtils::MakePath(KxCString& out, const KxCString* drive, const KxCString* folder,
                           const KxCString* name, const KxCString* extension) {
    KxCString path;
    // No drive letters here: an empty drive adds nothing. An empty folder
    // adds no separator either (mend: a bare name would otherwise be put in
    // the root folder, "/job_000.tif").
    if (drive && !drive->IsEmpty()) {
        path += static_cast<const char*>(*drive);
        path += ':';
    }
    if (folder && !folder->IsEmpty()) {
        path += static_cast<const char*>(*folder);
        // The root folder is its separator alone.
        if (folder->Compare("/") != 0 && folder->Compare("\\") != 0) path += '/';
    }
    if (name) path += static_cast<const char*>(*name);
    if (extension && !extension->IsEmpty()) {
        path += '.';
        path += static_cast<const char*>(*extension);
    }
    out = path;
}

void CKxAppUtils::MakeTimeStampedPath(KxCString& out, const KxCString* drive,
                                      const KxCString* folder, const KxCString* name,
                                      const KxCString* extension) {
    const plat::SystemTime t = plat::local_time();
    char stamp[48];
    std::snprintf(stamp, sizeof stamp, "_%02d%02d%04d_%02d%02d%02d", t.wDay, t.wMonth, t.wYear,
                  t.wHour, t.wMinute, t.wSecond);
    KxCString stamped = name ? *name : KxCString();
    stamped += stamp;
    MakePath(out, drive, folder, &stamped, extension);
}

int CKxAppUtils::FileExists(const char* path) {
    const std::string p = Native(path);
    if (p.empty()) return 0;
    struct stat st {};
    if (stat(p.c_str(), &st) == 0) return 1;
    const std::size_t slash = p.rfind('/');
    const std::string dir =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
    const std::string pattern = slash == std::string::npos ? p : p.substr(slash + 1);
    if (pattern.empty()) return 0;
    DIR* d = opendir(dir.c_str());
    if (!d) return 0;
    int found = 0;
    while (dirent* e = readdir(d)) {
        if (std::string(e->d_name) == "." || std::string(e->d_name) == "..") continue;
        if (WildMatch(pattern.c_str(), e->d_name)) {
            found = 1;
            break;
        }
    }
    closedir(d);
    return found;
}

KxCString CKxAppUtils::MakeUniqueName(const char* path) {
    KxCString drive, folder, name, extension;
    SplitPath(KxCString(path), &drive, &folder, &name, &extension);
    for (long i = 0; i < kUniqueVariants; ++i) {
        KxCString variant;
        variant.Format("%s_%03ld", static_cast<const char*>(name), i);
        KxCString candidate;
        MakePath(candidate, &drive, &folder, &variant, &extension);
        // Mend: the name is taken by creating its file (O_EXCL) where the
        // name of the first missing file was returned. Between that check and
        // the caller's use another caller could be given the same name and
        // both would write one file.
        const int fd =
            ::open(Native(candidate).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            return candidate;
        }
        // The file could not be made for another cause (no folder, no
        // permission): the first name that is not there is the answer.
        if (errno != EEXIST && !FileExists(candidate)) return candidate;
    }
    return KxCString();
}

KxErrorT CKxAppUtils::MakeFolder(const char* path) {
    const std::string p = Native(path);
    // Only a folder of exactly this name is done already. Taking any existing
    // name for done would report a file of that name as a folder made (a
    // failure reported as success): the walk below then finds it is none.
    struct stat existing {};
    if (!p.empty() && ::stat(p.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode))
        return KxErrors::e_NoError;
    for (std::size_t i = 1; i <= p.size(); ++i) {
        if (i < p.size() && p[i] != '/') continue;
        const std::string part = p.substr(0, i);
        if (::mkdir(part.c_str(), 0777) == 0 || errno != ENOENT) continue;
        const int err = errno;
        LogError("CKxAppUtils::MakeFolder(): ", "Creating directory: " + part);
        return KxErrors::KxCRTErrorCode(err);
    }
    // Mends a failure reported as success: a part that exists as a file was
    // passed over above like an existing folder, so the folder is not there.
    // What is left must be a folder, or the call fails with the error that
    // stands in its way.
    struct stat st {};
    if (stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        const int err = errno != 0 && stat(p.c_str(), &st) != 0 ? errno : ENOTDIR;
        LogError("CKxAppUtils::MakeFolder(): ", "Creating directory: " + p);
        return KxErrors::KxCRTErrorCode(err);
    }
    return KxErrors::e_NoError;
}
