// Character checks, Unicode text files and file-system helpers.
#include "KxFileUtils.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "KxLogStream.h"
#include "platform/error.h"
#include "platform/sync.h"

namespace fs = std::filesystem;
using KxErrors::KxErrorT;

// ---- characters ----

int TchrToAscii(char* destination, const char* source, int size) {
    // Mend: a null destination or source is refused (2006) instead of read
    // or written through null.
    if (!destination || !source) return KxErrors::e_BadCommandLineArguments;
    for (const char* p = source; *p; ++p) {
        if (static_cast<unsigned char>(*p) & 0x80) return KxErrors::e_ErrorNameNotAscii;
    }
    if (size > 0) std::strncpy(destination, source, static_cast<std::size_t>(size));
    return KxErrors::e_NoError;
}

int WsToAscii(char* destination, const char16_t* source, int size) {
    // Mend: a null destination or source is refused (2006) instead of read
    // or written through null.
    if (!destination || !source) return KxErrors::e_BadCommandLineArguments;
    const int limit = size > 0 ? size : 0;
    int i = 0;
    for (; source[i]; ++i) {
        if (source[i] >= 128) {
            // Mend: the characters before it are copied only up to the
            // size, so a destination of that size is not written past.
            for (int j = 0; j < i && j < limit; ++j)
                destination[j] = static_cast<char>(source[j]);
            return KxErrors::e_ErrorNameNotAscii;
        }
    }
    // The whole text with its terminator when there is room for it.
    for (int j = 0; j <= i && j < limit; ++j)
        destination[j] = static_cast<char>(source[j]);
    return KxErrors::e_NoError;
}

const char* UiStrStr(const char* text, const char* part) {
    if (!text || !part || !*text || !*part) return nullptr;
    for (const char* start = text; *start; ++start) {
        const char* t = start;
        const char* p = part;
        while (*t && *p &&
               std::tolower(static_cast<unsigned char>(*t)) ==
                   std::tolower(static_cast<unsigned char>(*p))) {
            ++t;
            ++p;
        }
        if (!*p) return start;
        if (!*t) break;
    }
    return nullptr;
}

char* UiStrStr(char* text, const char* part) {
    return const_cast<char*>(UiStrStr(static_cast<const char*>(text), part));
}

// ---- UTF-8 and UTF-16 ----

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Appends the UTF-8 form of a code point when it fits in `limit` bytes;
// false when it does not.
bool AppendUtf8(std::string& out, char32_t cp, std::size_t limit) {
    char bytes[4];
    std::size_t n;
    if (cp < 0x80) {
        bytes[0] = static_cast<char>(cp);
        n = 1;
    } else if (cp < 0x800) {
        bytes[0] = static_cast<char>(0xC0 | (cp >> 6));
        bytes[1] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 2;
    } else if (cp < 0x10000) {
        bytes[0] = static_cast<char>(0xE0 | (cp >> 12));
        bytes[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        bytes[2] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 3;
    } else {
        bytes[0] = static_cast<char>(0xF0 | (cp >> 18));
        bytes[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        bytes[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        bytes[3] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 4;
    }
    if (out.size() + n > limit) return false;
    out.append(bytes, n);
    return true;
}

// UTF-16 units to UTF-8 of at most `limit` bytes (whole characters only);
// unpaired surrogates become U+FFFD.
std::string Utf16ToUtf8(const std::vector<char16_t>& units, std::size_t limit) {
    std::string out;
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t cp = units[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = kReplacement;
        }
        if (!AppendUtf8(out, cp, limit)) break;
    }
    return out;
}

// UTF-8 to at most `limit` UTF-16 units (whole characters only); a byte
// that starts no valid sequence becomes U+FFFD.
std::vector<char16_t> Utf8ToUtf16(const char* text, std::size_t length, std::size_t limit) {
    std::vector<char16_t> out;
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    std::size_t i = 0;
    while (i < length) {
        char32_t cp = kReplacement;
        std::size_t n = 1;
        const unsigned char b = s[i];
        if (b < 0x80) {
            cp = b;
        } else {
            const std::size_t need = b >= 0xF0 && b < 0xF5 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 0;
            if (need != 0 && i + need <= length && (b < 0xF0 || need == 4)) {
                char32_t value = b & (need == 2 ? 0x1F : need == 3 ? 0x0F : 0x07);
                bool ok = true;
                for (std::size_t k = 1; k < need; ++k) {
                    if ((s[i + k] & 0xC0) != 0x80) {
                        ok = false;
                        break;
                    }
                    value = (value << 6) | (s[i + k] & 0x3F);
                }
                const char32_t minimum = need == 2 ? 0x80 : need == 3 ? 0x800 : 0x10000;
                if (ok && value >= minimum && value <= 0x10FFFF &&
                    !(value >= 0xD800 && value <= 0xDFFF)) {
                    cp = value;
                    n = need;
                }
            }
        }
        const std::size_t units = cp >= 0x10000 ? 2 : 1;
        if (out.size() + units > limit) break;
        if (units == 2) {
            out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += n;
    }
    return out;
}

bool ReadsFile(const char* mode) {
    return std::strchr(mode, 'w') == nullptr;
}

} // namespace

// ---- text files ----

int FileIsUnicode(FILE* file) {
    if (!file) return 0;
    const long position = std::ftell(file);
    if (position < 0 || std::fseek(file, 0, SEEK_SET) != 0) return 0;
    unsigned char mark[2];
    const std::size_t got = std::fread(mark, 1, sizeof(mark), file);
    std::clearerr(file);
    std::fseek(file, position, SEEK_SET);
    if (got != sizeof(mark)) return 0;
    if (mark[0] == 0xFF && mark[1] == 0xFE) return 1;
    if (mark[0] == 0xFE && mark[1] == 0xFF) return -1;
    return 0;
}

FILE* FOpen(const char* path, const char* mode, int* unicode) {
    if (!path || !mode) return nullptr;
    FILE* file = std::fopen(path, mode);
    if (!file) return nullptr;
    if (ReadsFile(mode)) {
        // Appending streams cannot always be read: look at the mark through a
        // reading stream of its own.
        int isUnicode = 0;
        if (FILE* probe = std::fopen(path, "rb")) {
            isUnicode = FileIsUnicode(probe) != 0 ? 1 : 0;
            std::fclose(probe);
        }
        if (unicode) *unicode = isUnicode;
        // Appending modes too: the position only matters for reading ("a+"),
        // writes still go to the end.
        if (isUnicode) std::fseek(file, 2, SEEK_SET);
    } else if (unicode && *unicode == 1) {
        static const unsigned char kMark[2] = {0xFF, 0xFE};
        std::fwrite(kMark, 1, sizeof(kMark), file);
    }
    return file;
}

char* FGets(char* buffer, int size, FILE* file, int unicode) {
    if (!buffer || !file || size <= 0) return nullptr;
    if (!unicode) {
        if (!std::fgets(buffer, size, file)) return nullptr;
    } else {
        std::vector<char16_t> units;
        while (units.size() + 1 < static_cast<std::size_t>(size)) {
            const int low = std::fgetc(file);
            if (low == EOF) break;
            const int high = std::fgetc(file);
            if (high == EOF) break; // half a character at the end is not one
            const auto unit = static_cast<char16_t>(low | (high << 8));
            units.push_back(unit);
            if (unit == u'\n') break;
        }
        if (units.empty() || std::ferror(file)) return nullptr;
        const std::string text = Utf16ToUtf8(units, static_cast<std::size_t>(size) - 1);
        std::memcpy(buffer, text.data(), text.size());
        buffer[text.size()] = '\0';
    }
    if (char* feed = std::strrchr(buffer, '\n')) *feed = '\0';
    return buffer;
}

int vFPrint(FILE* file, int unicode, int size, const char* format, va_list args) {
    if (!file || !format) return -1;
    if (size <= 0) return 0;
    std::vector<char> work(static_cast<std::size_t>(size));
    const int formatted = std::vsnprintf(work.data(), work.size(), format, args);
    if (formatted < 0) return -1;
    const std::size_t length = std::strlen(work.data());
    if (!unicode) return static_cast<int>(std::fwrite(work.data(), 1, length, file));

    const std::vector<char16_t> units =
        Utf8ToUtf16(work.data(), length, static_cast<std::size_t>(size));
    std::vector<unsigned char> bytes;
    bytes.reserve(units.size() * 2);
    for (char16_t unit : units) {
        bytes.push_back(static_cast<unsigned char>(unit & 0xFF));
        bytes.push_back(static_cast<unsigned char>(unit >> 8));
    }
    return static_cast<int>(std::fwrite(bytes.data(), 2, units.size(), file));
}

int FPrint(FILE* file, int unicode, int size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int result = vFPrint(file, unicode, size, format, args);
    va_end(args);
    return result;
}

// ---- file-system helpers ----

namespace {

// Records a failed file-system call as the thread's last error and gives its
// operating-system error form.
KxErrorT OSFailure(const std::error_code& ec) {
    plat::set_last_error_from_errno(ec.value());
    return KxErrors::KxOSErrorCode();
}

KxErrorT OSFailure(uint32_t lastError) {
    plat::set_last_error(lastError);
    return KxErrors::KxOSErrorCode();
}

bool IsSeparator(char ch) {
    return ch == '/' || ch == '\\';
}

std::string WithSlashes(std::string path) {
    for (char& ch : path) {
        if (ch == '\\') ch = '/';
    }
    return path;
}

// Names may come with '\' as folder separator.
fs::path FsPath(const char* name) {
    return fs::path(WithSlashes(name));
}

} // namespace

// Linux files have no hidden attribute: the file's existence is checked as
// the attribute read would check it, and nothing is set or cleared.
KxErrorT VuVuziUtilsC::HideFile(const char* name, int hide) {
    std::error_code ec;
    KxErrorT result = KxErrors::e_NoError;
    if (!name)
        result = OSFailure(plat::kErrInvalidParameter);
    else if (!fs::exists(fs::status(FsPath(name), ec)))
        result = OSFailure(ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory));
    if (result != KxErrors::e_NoError) {
        KxLogStreamC log;
        KxSetMessageLevel(log, 0)
            << " ERROR: "
            << "VuVuziUtilsC::HideFile(): GetFileAttributes() failed, reason: "
            << KxErrToStr(result) << std::endl;
    }
    return result;
}

KxErrorT VuVuziUtilsC::MakeFolder(const char* path) {
    // Mend: a null path is refused (2006) instead of read through null.
    if (!path) return KxErrors::e_BadCommandLineArguments;
    if (FileExists(path)) return KxErrors::e_NoError;

    const std::string whole(path);
    std::error_code lastFailure;
    for (std::size_t i = 0; i <= whole.size(); ++i) {
        if (i < whole.size() && !IsSeparator(whole[i])) continue;
        const std::string collected = whole.substr(0, i < whole.size() ? i + 1 : i);
        if (i == whole.size() && !collected.empty() && IsSeparator(collected.back()))
            break; // the path ended in a separator: already created
        std::error_code ec;
        fs::create_directory(WithSlashes(collected), ec);
        if (!ec) continue;
        if (ec == std::errc::no_such_file_or_directory) {
            KxLogStreamC log;
            KxSetMessageLevel(log, 0) << " ERROR: "
                                      << "VuVuziUtilsC::MakeFolder(): "
                                      << "Creating directory: " << collected << std::endl;
            return KxErrors::KxCRTErrorCode(ec.value());
        }
        // An existing folder or the root: go on.
        lastFailure = ec;
    }

    // Mend: a folder that could not be made (a file in the way, no
    // permission) is a failure even when the parent folders were fine; the
    // walk alone ignores it and reported success.
    std::error_code ec;
    if (!fs::is_directory(WithSlashes(whole), ec)) {
        const int err = lastFailure ? lastFailure.value() : ENOTDIR;
        KxLogStreamC log;
        KxSetMessageLevel(log, 0) << " ERROR: "
                                  << "VuVuziUtilsC::MakeFolder(): "
                                  << "Creating directory: " << whole << std::endl;
        return KxErrors::KxCRTErrorCode(err);
    }
    return KxErrors::e_NoError;
}

int VuVuziUtilsC::FileExists(const char* name) {
    if (!name || !*name) return 0;
    std::error_code ec;
    return fs::exists(fs::status(FsPath(name), ec)) ? 1 : 0;
}

int VuVuziUtilsC::DeleteFile(const char* name, int force) {
    if (!force && !FileExists(name)) return 1;
    std::error_code ec;
    KxErrorT failure = KxErrors::e_NoError;
    if (!name) {
        failure = OSFailure(plat::kErrInvalidParameter);
    } else if (fs::is_directory(fs::status(FsPath(name), ec))) {
        failure = OSFailure(plat::kErrAccessDenied); // folders are not files
    } else if (!fs::remove(FsPath(name), ec)) {
        failure = OSFailure(ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory));
    }
    if (failure == KxErrors::e_NoError) return 1;
    KxLogStreamC log;
    KxSetMessageLevel(log, 0) << " ERROR: "
                              << "VuVuziUtilsC::DeleteFile(): failed deleting: "
                              << (name ? name : "NULL") << ", reason: " << KxErrToStr(failure)
                              << std::endl;
    return 0;
}

int VuVuziUtilsC::CopyFile(const char* source, const char* destination, int failIfExists) {
    KxErrorT failure = KxErrors::e_NoError;
    std::error_code ec;
    if (!source || !destination) {
        failure = OSFailure(plat::kErrInvalidParameter);
    } else if (failIfExists && fs::exists(fs::status(FsPath(destination), ec))) {
        failure = OSFailure(plat::kErrFileExists);
    } else {
        // Mend: the copy goes to a temporary file beside the destination and
        // is renamed over it once complete, so a copy that fails half-way
        // (a full disk) leaves the old destination whole instead of a
        // truncated file under its name.
        static std::atomic<unsigned> counter{0};
        const fs::path from = FsPath(source);
        const fs::path target = FsPath(destination);
        fs::path temporary = target;
        temporary += ".copy" + std::to_string(plat::thread_serial()) + "_" +
                     std::to_string(counter.fetch_add(1));
        if (!fs::copy_file(from, temporary, fs::copy_options::overwrite_existing, ec)) {
            failure = OSFailure(ec ? ec : std::make_error_code(std::errc::io_error));
        } else {
            // The copy keeps the source's last-write time, as copies here
            // always have.
            std::error_code timeError;
            const auto written = fs::last_write_time(from, timeError);
            if (!timeError) fs::last_write_time(temporary, written, timeError);
            if (failIfExists) {
                // Mend: the existence check above and a rename are two steps,
                // and a rename replaces a destination made in between. The
                // copy is linked under the destination's name instead, which
                // fails when the name is taken, so nothing is replaced.
                fs::create_hard_link(temporary, target, ec);
                if (ec == std::errc::operation_not_permitted ||
                    ec == std::errc::operation_not_supported ||
                    ec == std::errc::function_not_supported) {
                    // A file system without links: checked once more, then
                    // renamed as before.
                    ec.clear();
                    if (fs::exists(fs::symlink_status(target, ec)))
                        ec = std::make_error_code(std::errc::file_exists);
                    else
                        fs::rename(temporary, target, ec);
                }
                if (ec == std::errc::file_exists) {
                    failure = OSFailure(plat::kErrFileExists);
                } else if (ec) {
                    failure = OSFailure(ec);
                } else {
                    std::error_code ignored;
                    fs::remove(temporary, ignored);
                }
            } else {
                fs::rename(temporary, target, ec);
                if (ec) failure = OSFailure(ec);
            }
        }
        if (failure != KxErrors::e_NoError) {
            std::error_code ignored;
            fs::remove(temporary, ignored);
        }
    }
    if (failure == KxErrors::e_NoError) return 1;
    KxLogStreamC log;
    KxSetMessageLevel(log, 0) << " ERROR: "
                              << "VuVuziUtilsC::CopyFile(): failed: " << KxErrToStr(failure)
                              << std::endl;
    return 0;
}

void VuVuziUtilsC::SplitPath(const char* path, KxCString* drive, KxCString* folder, KxCString* name,
                             KxCString* extension) {
    std::string rest(path ? path : "");
    std::string driveText, folderText, nameText, extensionText;
    const auto colon = rest.find(':');
    if (colon != std::string::npos) {
        driveText = rest.substr(0, colon);
        rest.erase(0, colon + 1);
    }
    const auto separator = rest.find_last_of("/\\");
    if (separator != std::string::npos) {
        folderText = rest.substr(0, separator);
        rest.erase(0, separator + 1);
    }
    const auto dot = rest.rfind('.');
    if (dot != std::string::npos) {
        nameText = rest.substr(0, dot);
        extensionText = rest.substr(dot + 1);
    } else {
        nameText = rest;
    }
    if (drive) *drive = driveText.c_str();
    if (folder) *folder = folderText.c_str();
    if (name) *name = nameText.c_str();
    if (extension) *extension = extensionText.c_str();
}

void VuVuziUtilsC::MakePath(KxCString& result, const KxCString* drive, const KxCString* folder,
                            const KxCString* name, const KxCString* extension) {
    std::string path;
    // Paths here have no drives: an empty drive adds nothing.
    if (drive && !drive->IsEmpty()) {
        path += static_cast<const char*>(*drive);
        path += ':';
    }
    if (folder) {
        path += WithSlashes(static_cast<const char*>(*folder));
        path += '/';
    }
    if (name) path += static_cast<const char*>(*name);
    if (extension && !extension->IsEmpty()) {
        path += '.';
        path += static_cast<const char*>(*extension);
    }
    result = path.c_str();
}

KxErrorT VuVuziUtilsC::GetLastWriteTime(const char* name, plat::FileTime& time) {
    if (!name) return KxErrors::e_BadCommandLineArguments;
    if (!FileExists(name)) return KxErrors::e_UnableToFindFile;
    std::error_code ec;
    // A folder is not opened as a file: access is denied, as the system
    // denies it.
    const fs::file_status status = fs::status(FsPath(name), ec);
    const bool folder = fs::is_directory(status);
    // A file that does not open for reading is refused with its error,
    // as the system's open refuses it; the time alone needs no read access.
    // Only regular files are opened: opening a pipe would wait for a writer.
    if (!folder && fs::is_regular_file(status)) {
        FILE* file = std::fopen(FsPath(name).c_str(), "rb");
        if (!file)
            ec = std::error_code(errno, std::generic_category());
        else
            std::fclose(file);
    }
    const auto written =
        folder || ec ? fs::file_time_type{} : fs::last_write_time(FsPath(name), ec);
    if (folder || ec) {
        const KxErrorT result =
            folder ? OSFailure(uint32_t{plat::kErrAccessDenied}) : OSFailure(ec);
        if (result != KxErrors::e_NoError) {
            KxLogStreamC log;
            KxSetMessageLevel(log, 10)
                << " WARNING: "
                << "VuVuziUtilsC::GetLastWriteTime(): Returning: " << KxErrToStr(result)
                << std::endl;
        }
        return result;
    }
    const auto since = std::chrono::file_clock::to_sys(written).time_since_epoch();
    const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds);
    time = plat::file_time_from_unix(seconds.count(), static_cast<uint32_t>(nanoseconds.count()));
    return KxErrors::e_NoError;
}
