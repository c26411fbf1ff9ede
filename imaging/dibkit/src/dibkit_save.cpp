// Saving a DIB under a file name: the file is written under a temporary
// name in the same folder and moved over the old one only when complete, so
// an old file is never truncated nor left half written.
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "dibkit_bmp.h"
#include "dibkit_internal.h"
#include "platform/atomic_file.h"
#include "platform/process.h"

namespace dibkit {
namespace {

// A new file in the folder of `name`; its path goes to `path`. The name is
// short, so that a long file name still has room for its temporary file.
kxsup::KxFileHandle CreateTemporary(const std::string& name, std::string& path) {
    static std::atomic<uint32_t> counter{0};
    const std::filesystem::path folder = std::filesystem::path(name).parent_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        path = (folder / (".~dib" + std::to_string(plat::current_process_id()) + "-" +
                          std::to_string(counter++)))
                   .string();
        const kxsup::KxFileHandle file =
            kxsup::KxOpenFileEx(path.c_str(), 0, kxsup::kKxGenericRead | kxsup::kKxGenericWrite,
                                kxsup::kKxCreateNew, 0);
        if (file != kxsup::kKxInvalidHandle || (plat::last_error() != plat::kErrFileExists &&
                                                plat::last_error() != plat::kErrAlreadyExists))
            return file;
    }
    return kxsup::kKxInvalidHandle;
}

// The file a name's symbolic links lead to, whether or not it exists yet
// (an open with create makes the file a dangling link names). A link's
// target is taken from the link's real folder, as the system resolves it
// (a ".." after a folder that is itself a link leaves the link's target).
// False for links that do not end (a loop) or cannot be read, which an
// open would refuse too.
bool FollowLinks(std::string& name) {
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code error;
        const std::filesystem::file_status link = std::filesystem::symlink_status(name, error);
        if (error) {
            if (error == std::errc::no_such_file_or_directory) return true;
            plat::set_last_error_from_errno(error.value());
            return false;
        }
        if (!std::filesystem::is_symlink(link)) return true;
        std::filesystem::path to = std::filesystem::read_symlink(name, error);
        if (error) {
            plat::set_last_error_from_errno(error.value());
            return false;
        }
        if (to.is_relative()) {
            const std::filesystem::path folder =
                std::filesystem::canonical(std::filesystem::path(name).parent_path().empty()
                                               ? std::filesystem::path(".")
                                               : std::filesystem::path(name).parent_path(),
                                           error);
            if (error) {
                plat::set_last_error_from_errno(error.value());
                return false;
            }
            to = folder / to;
        }
        name = to.string();
    }
    plat::set_last_error_from_errno(ELOOP);
    return false;
}

// Writes the DIB into an open file in the format asked for. A BMP with a
// colour name is tinted first, once: `tinted` tells a second write (into the
// file itself after the temporary one could not be moved) that it was.
bool WriteDib(kxsup::KxFileHandle file, HKXDIB dib, uint32_t format, const char* colorName,
              uint32_t value, int32_t chunky, int32_t photometric, bool& tinted) {
    static const uint32_t kCompression[] = {0, 0, 1, SQUEEZE2_COMPRESSION_PACKBITS,
                                            SQUEEZE2_COMPRESSION_G4};
    if (format == DIB_SAVE_BMP) {
        if (colorName && !tinted) TintColorTable(dib, colorName, value);
        tinted = true;
        return WriteBmp(file, dib);
    }
    return SaveDIBasTIFF2(file, dib, kCompression[format], chunky, colorName, value, photometric) ==
           1;
}

} // namespace
} // namespace dibkit

int32_t SaveDIB(const char* fileName, HKXDIB dib, uint32_t format) {
    // Mend: without a colour the pixels are written at full strength. The
    // colour value 0 would scale every 8-bit sample to 0 and save the picture
    // all black.
    const uint32_t colorValue = 0xFFFFFFFFu;
    return SaveDIB2(fileName, dib, format, nullptr, &colorValue, 1, 0);
}

int32_t SaveDIB2(const char* fileName, HKXDIB dib, uint32_t format, const char* colorName,
                 const uint32_t* colorValue, int32_t chunky, int32_t photometric) {
    using namespace dibkit;
    // Mend: a null or empty file name would be read through or name no
    // file; the save fails before anything is made.
    if (!CheckDIB(dib, "SaveDIB2") || !fileName || !*fileName) return 0;
    if (format == DIB_SAVE_BY_NAME) format = IsTIFFName(fileName) ? DIB_SAVE_TIFF : DIB_SAVE_BMP;
    // A handle made without pixel bits (text stamping not yet run) would be
    // read through a null pointer: refused before a file is made.
    if (!dib->pBits) {
        return 0;
    }
    // Mend: a null colour value was read through. It counts as full
    // strength, as SaveDIB gives it (0 would save an 8-bit TIFF all black).
    const uint32_t value = colorValue ? *colorValue : 0xFFFFFFFFu;
    const auto unsupported = [format] {
        if (format <= DIB_SAVE_TIFF_G4) return false;
        Log("SaveDIB Unsupported DIB Save format %02X", format);
        return true;
    };

    // The file an open of the name would write: an existing file whose name
    // differs only in letter case, the file its symbolic links lead to.
    char found[4096];
    std::string target = kxsup::KxResolveFileName(fileName, found, sizeof found);
    if (!FollowLinks(target)) return 0;
    struct stat st {};
    const bool exists = ::stat(target.c_str(), &st) == 0;
    if (!exists && errno != ENOENT) {
        plat::set_last_error_from_errno();
        return 0;
    }
    // Writes the existing file in place, as the open gives it (an existing
    // file is not truncated).
    bool tinted = false;
    const auto inPlace = [&]() -> int32_t {
        const kxsup::KxFileHandle file = kxsup::KxOpenFileEx(
            target.c_str(), 0, kxsup::kKxGenericWrite, kxsup::kKxOpenExisting, 0);
        if (file == kxsup::kKxInvalidHandle) return 0;
        bool ok = !unsupported() &&
                  WriteDib(file, dib, format, colorName, value, chunky, photometric, tinted);
        ok = kxsup::KxCloseFile(file) && ok;
        return ok ? 1 : 0;
    };
    // A device or a pipe is written in place; a rename would replace the
    // node itself. A folder cannot be opened.
    if (exists && !S_ISREG(st.st_mode)) return inPlace();
    // Mend: the new file is moved over the old one, which an open for
    // writing refuses when the caller may not write it: a read-only file
    // was replaced and the save reported done. It fails as the open would.
    if (exists && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
        plat::set_last_error(plat::kErrAccessDenied);
        return 0;
    }
    // A file with other names (hard links), or with extended attributes (an
    // access list among them), is written in place, as the open gives it:
    // a new file would leave the other names the old picture and lose the
    // attributes.
    if (exists && (st.st_nlink > 1 || ::listxattr(target.c_str(), nullptr, 0) > 0))
        return inPlace();
    std::string temporary;
    const kxsup::KxFileHandle file = CreateTemporary(target, temporary);
    if (file == kxsup::kKxInvalidHandle) {
        // A folder that takes no new file still lets an existing file in it
        // be written. Any other failure (a full disk) fails the save: the
        // old file is not risked.
        return exists && plat::last_error() == plat::kErrAccessDenied ? inPlace() : 0;
    }
    // The new file is private to its owner, and takes the old one's owner,
    // before anything of the picture is in it; it takes the old one's
    // permissions once it is in place (a file its owner may not read could
    // not be flushed, and a change of owner would drop set-id bits). An
    // owner the process may not give (another user's file it may write)
    // keeps the file: it is written in place.
    if (exists && (::fchmod(file, 0600) != 0 || ::fchown(file, st.st_uid, st.st_gid) != 0)) {
        kxsup::KxCloseFile(file);
        kxsup::Kxremove(temporary.c_str());
        return inPlace();
    }
    bool ok = !unsupported() &&
              WriteDib(file, dib, format, colorName, value, chunky, photometric, tinted);
    ok = kxsup::KxCloseFile(file) && ok;
    if (!ok) {
        kxsup::Kxremove(temporary.c_str());
        return 0;
    }
    if (const uint32_t rc = plat::commit_file(temporary, target); rc != 0) {
        kxsup::Kxremove(temporary.c_str());
        // A folder that refuses the rename (another user's file in a shared
        // folder) still lets the file be written in place. Any other failure
        // fails the save, the old file as it was.
        if (exists && rc == plat::kErrAccessDenied) return inPlace();
        plat::set_last_error(rc);
        return 0;
    }
    if (exists) (void)::chmod(target.c_str(), st.st_mode & 07777);
    return 1;
}
