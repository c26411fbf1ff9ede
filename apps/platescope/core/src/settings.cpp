/*
 * Reads and writes the viewer's settings, recent files and printer blocks as keys in a text file,
 * and works out defaults that depend on the machine. The loaders turn away a file that
 * IsPlainTextFile refuses and leave the caller's values or an empty list. The savers load the
 * present file first, set their own keys through PutValue and save the whole, so that other
 * entries survive. Printer blocks are binary and pass through EncodeRunHex and DecodeRunHex, whose
 * formats have to be changed together.
 */
#include "platescope/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "PrefsFile.h"
#include "platform/process.h"
#include "platform/runtime.h"
#include "platescope/geometry.h"

namespace platescope {

namespace {

bool ParseInt(const std::string& text, int& out) {
    // Takes the number at the start and ignores what follows, so "90 deg" gives 90. On failure out
    // keeps its value, which lets callers hold on to a default. The explicit limits are needed
    // where long is wider than int and strtol reports no overflow.
    const char* p = text.c_str();
    while (*p == ' ' || *p == '\t')
        ++p;
    if (!*p) return false;
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(p, &end, 10);
    if (end == p || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
    out = static_cast<int>(v);
    return true;
}

bool FileExists(const std::string& path, bool& isDir) {
    struct stat st {};
    // isDir is left alone on failure, so callers set it to false beforehand.
    if (stat(path.c_str(), &st) != 0) return false;
    isDir = S_ISDIR(st.st_mode);
    return true;
}

void PutHexByte(std::string& out, uint8_t b) {
    static const char kDigits[] = "0123456789ABCDEF";
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
}

void PutCount(std::string& out, size_t n) {
    // Each F stands for 15 and means that more follows; the last digit is 0 to E and ends the
    // count. So 32 is written FF2 and 15 is F0, and the final digit is needed even when it is 0.
    out.append(n / 15, 'F');
    static const char kDigits[] = "0123456789ABCDE";
    out += kDigits[n % 15];
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Sets the first entry of a key, or adds one; every other line stays.
void PutValue(CPrefsFile& prefs, const std::string& key, const std::string& value) {
    // An empty value for a key the file does not hold is not added: it
    // would read back as a bare line, which is no key, so that every save
    // added another. A missing key reads as empty anyway.
    if (value.empty() && prefs.Find(key, 0) < 0) return;
    prefs.SetValue(key, value);
}

// Loads the settings file at `path` (keeping all it holds), lets `change`
// set its keys and saves it; false for no path, a folder or a file that is
// not plain text, or when it cannot be saved.
bool ChangeSettingsFile(const std::string& path, const std::function<void(CPrefsFile&)>& change) {
    bool isDir = false;
    if (path.empty() || (FileExists(path, isDir) && (isDir || !IsPlainTextFile(path))))
        return false;
    CPrefsFile prefs;
    // The result of Load is not tested, so a path without a file still goes on to the change and
    // the save.
    prefs.Load(path, CPrefsFile::kKeepFlags, "");
    change(prefs);
    return prefs.Save(path, CPrefsFile::kKeepFlags, "");
}

} // namespace

std::string SettingsPathFor(const std::string& programPath) {
    if (programPath.empty()) return std::string("platescope") + kSettingsSuffix;
    std::string path = programPath;
    const size_t dot = path.rfind('.');
    // Cuts an ending of up to four characters after the last dot: viewer.exe loses .exe, while
    // viewer.release stays whole and just gets the suffix added.
    if (dot != std::string::npos && path.size() - dot <= 5) path.erase(dot);
    return path + kSettingsSuffix;
}

std::string DefaultSettingsPath() {
    // A variable that is set but empty counts as not set.
    if (const char* own = std::getenv(kSettingsVariable); own && *own) return own;
    return SettingsPathFor(plat::current_program_path());
}

MemoryFigures ReadMemoryFigures() {
    MemoryFigures m;
    std::ifstream in("/proc/meminfo");
    std::string key;
    uint64_t kb = 0;
    std::string unit;
    // A line is a key, a number and sometimes a unit; getline takes whatever is left, so lines
    // without a unit do not upset the next key. Without the file the loop does not run and m keeps
    // its initial figures.
    while (in >> key >> kb) {
        std::getline(in, unit);
        if (key == "MemTotal:") m.totalBytes = kb * 1024;
        if (key == "MemAvailable:") m.availableBytes = kb * 1024;
    }
    return m;
}

std::string LibraryCacheFolder() {
    const char* own = std::getenv(kTempVariable);
    // The folder named by the variable is returned as it stands; it is not created here.
    if (own && *own) return own;
    const std::string base = plat::user_cache_dir();
    // The result is not checked, as the folder usually exists; if it could not be made, the mkdir
    // below fails too and base is returned. Mode 0700 keeps the folders to their owner.
    mkdir(base.c_str(), 0700);
    const std::string folder = base + "/platescope";
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return base;
    return folder;
}

int DefaultMaxRamMB(uint64_t total) {
    // Leaves a quarter of the memory to the system below 516 MB and 128 MB from there on: 256 MB
    // gives 192, 8192 MB gives 8064. A total of 0 gives 0.
    const uint64_t mb = total / 1048576;
    const uint64_t less = total < 541065216ull ? total / 4194304 : 128;
    return static_cast<int>(std::min<uint64_t>(mb - std::min(mb, less), INT32_MAX));
}

bool IsPlainTextFile(const std::string& path) {
    // Only a regular file is read: opening a pipe at the settings path waited
    // for a writer without end, which hung start-up and every save. The open
    // does not wait either, and the file's type is checked again on what was
    // opened in case the path changed in between.
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    bool plain = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    char buf[65536];
    while (plain) {
        const ssize_t n = read(fd, buf, sizeof buf);
        // A signal may interrupt the read before any data arrives; that is no error, and the read
        // is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Reaching the end means no forbidden byte was found, so an empty file is plain text;
            // a read error is not.
            plain = n == 0;
            break;
        }
        for (ssize_t i = 0; i < n && plain; ++i) {
            const auto b = static_cast<unsigned char>(buf[i]);
            // Tab, line feed and carriage return are the control characters allowed. Bytes from
            // 128 up pass, so UTF-8 text in file names does not make the file unreadable.
            plain = b == 9 || b == 10 || b == 13 || (b >= 32 && b != 127);
        }
    }
    close(fd);
    return plain;
}

void LoadViewerSettings(const std::string& path, ViewerSettings& s, int totalMB) {
    if (path.empty() || !IsPlainTextFile(path)) return;
    CPrefsFile prefs;
    if (!prefs.Load(path, CPrefsFile::kKeepFlags, "")) return;
    int v = 0;
    // Set without a test, unlike the keys below: when the key is missing, the unit is whatever
    // UnitFromName returns for an empty name.
    s.units = UnitFromName(prefs.GetValue(kKeyUnits));
    if (ParseInt(prefs.GetValue(kKeyHairline), v)) s.hairline = v != 0;
    // A rotation outside 0 to 3 is ignored, not clamped, and the value already in s stays.
    if (ParseInt(prefs.GetValue(kKeyRotation), v) && v >= 0 && v <= 3) s.rotation = v;
    if (ParseInt(prefs.GetValue(kKeyMirror), v)) s.mirror = v != 0;
    if (ParseInt(prefs.GetValue(kKeyFlip), v)) s.flip = v != 0;
    // A memory size that cannot be read (0) would pull both limits to 0 MB
    // and leave the image no cache: the floor of 10 stands then.
    auto ram = [&](int value) { return std::min(std::max(value, 10), std::max(totalMB, 10)); };
    if (ParseInt(prefs.GetValue(kKeyMinRam), v)) s.minRamMB = ram(v);
    if (ParseInt(prefs.GetValue(kKeyMaxRam), v)) s.maxRamMB = ram(v);
    if (ParseInt(prefs.GetValue(kKeyCacheBalance), v)) s.cacheBalance = std::clamp(v, 0, 100);
    const std::string crop = prefs.GetValue(kKeyCrop);
    if (!crop.empty()) {
        // Cleared before parsing, so a crop entry that is cut short leaves no crop rather than a
        // mix of old and new edges. With no entry at all the crop in s is kept. A flag of 0 still
        // loads the four edges.
        s.cropValid = false;
        s.cropLeft = s.cropTop = s.cropRight = s.cropBottom = 0;
        std::istringstream in(crop);
        int flag = 0;
        double l, t, r, b;
        if (in >> flag >> l >> t >> r >> b) {
            s.cropValid = flag != 0;
            s.cropLeft = l;
            s.cropTop = t;
            s.cropRight = r;
            s.cropBottom = b;
        }
    }
    // The maximum wins: a minimum of 500 with a maximum of 200 makes both 200. This comes last
    // because either key may be missing and leave its earlier value.
    if (s.maxRamMB < s.minRamMB) s.minRamMB = s.maxRamMB;
}

bool SaveViewerSettings(const std::string& path, const ViewerSettings& s) {
    if (path.empty()) return false;
    bool isDir = false;
    // An existing file that is not plain text is not overwritten; a path with no file goes on and
    // is saved as new.
    if (FileExists(path, isDir) && !isDir && !IsPlainTextFile(path)) return false;
    CPrefsFile prefs;
    prefs.Load(path, CPrefsFile::kKeepFlags, "");
    PutValue(prefs, kKeyUnits, UnitName(s.units));
    PutValue(prefs, kKeyHairline, s.hairline ? "1" : "0");
    PutValue(prefs, kKeyRotation, std::to_string(s.rotation));
    PutValue(prefs, kKeyMirror, s.mirror ? "1" : "0");
    PutValue(prefs, kKeyFlip, s.flip ? "1" : "0");
    PutValue(prefs, kKeyMinRam, std::to_string(s.minRamMB));
    PutValue(prefs, kKeyMaxRam, std::to_string(s.maxRamMB));
    PutValue(prefs, kKeyCacheBalance, std::to_string(s.cacheBalance));
    char crop[160];
    // 17 significant digits bring a double back exactly. The flag and the order of the edges must
    // match what LoadViewerSettings reads.
    std::snprintf(crop, sizeof crop, "%d %.17g %.17g %.17g %.17g", s.cropValid ? 1 : 0, s.cropLeft,
                  s.cropTop, s.cropRight, s.cropBottom);
    PutValue(prefs, kKeyCrop, crop);
    return prefs.Save(path, CPrefsFile::kKeepFlags, "");
}

std::vector<std::string> LoadRecentFiles(const std::string& path) {
    std::vector<std::string> files;
    if (!IsPlainTextFile(path)) return files;
    CPrefsFile prefs;
    if (!prefs.Load(path, CPrefsFile::kKeepFlags, "")) return files;
    for (size_t i = 1; i <= kRecentFiles; ++i) {
        const std::string v = prefs.GetValue("RecentFile" + std::to_string(i));
        // Empty slots are skipped, so the list closes up and an entry's position may differ from
        // its number in the file.
        if (!v.empty()) files.push_back(v);
    }
    return files;
}

bool SaveRecentFiles(const std::string& path, const std::vector<std::string>& files) {
    return ChangeSettingsFile(path, [&](CPrefsFile& prefs) {
        // Goes through every slot, not just the filled ones: after a list of two, RecentFile3 and
        // later are emptied where they exist, or old names would come back on the next load.
        for (size_t i = 1; i <= kRecentFiles; ++i)
            PutValue(prefs, "RecentFile" + std::to_string(i),
                     i <= files.size() ? files[i - 1] : "");
    });
}

void AddRecentFile(std::vector<std::string>& files, const std::string& file) {
    if (file.empty()) return;
    // Removing the name first moves a file opened again to the front instead of listing it twice.
    // The names are compared as text. The argument must not refer to an element of files, since
    // this step moves the elements.
    files.erase(std::remove(files.begin(), files.end(), file), files.end());
    files.insert(files.begin(), file);
    if (files.size() > kRecentFiles) files.resize(kRecentFiles);
}

std::string EncodeRunHex(const uint8_t* data, size_t size) {
    std::string out;
    for (size_t i = 0; i < size;) {
        size_t n = 1;
        while (i + n < size && data[i + n] == data[i])
            ++n;
        const uint8_t v = data[i];
        // Runs are used where they save space: two zeros take z2 instead of 0000, but two other
        // equal bytes take four characters either way, so r starts at three. The bytes 00 00 00 41
        // 42 42 42 42 become z341r442. Neither letter is a hex digit, so the decoder can tell them
        // from plain bytes.
        if (v == 0 && n >= 2) {
            out += 'z';
            PutCount(out, n);
        } else if (n >= 3) {
            out += 'r';
            PutCount(out, n);
            PutHexByte(out, v);
        } else {
            for (size_t k = 0; k < n; ++k)
                PutHexByte(out, v);
        }
        i += n;
    }
    return out;
}

std::vector<uint8_t> DecodeRunHex(const std::string& text) {
    std::vector<uint8_t> out;
    size_t i = 0;
    const size_t n = text.size();
    // Reads a count; false when the text ends or a non-digit stands where a
    // digit is required.
    auto readCount = [&](size_t& count) {
        count = 0;
        while (i < n) {
            const char c = text[i++];
            if (c == 'F' || c == 'f') {
                count += 15;
                continue;
            }
            const int d = HexValue(c);
            if (d < 0) return false;
            count += static_cast<size_t>(d);
            return true;
        }
        return false;
    };
    auto readByte = [&](int& b) {
        // Both digits are checked before i moves, so a failed read uses up nothing.
        if (i + 2 > n) return false;
        const int hi = HexValue(text[i]), lo = HexValue(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        i += 2;
        b = hi * 16 + lo;
        return true;
    };
    // Decoding ends at a line feed or at the first broken item and returns the bytes gained so
    // far. Blanks and unknown characters between items are passed over, but not inside a count or
    // a byte.
    while (i < n) {
        const char c = text[i];
        if (c == '\n') break;
        if (c == ' ' || c == '\t') {
            ++i;
            continue;
        }
        if (HexValue(c) >= 0) {
            int b = 0;
            if (!readByte(b)) break;
            out.push_back(static_cast<uint8_t>(b));
        } else if (c == 'r' || c == 'R') {
            ++i;
            size_t count = 0;
            int b = 0;
            if (!readCount(count) || !readByte(b)) break;
            out.insert(out.end(), count, static_cast<uint8_t>(b));
        } else if (c == 'z' || c == 'Z') {
            ++i;
            size_t count = 0;
            if (!readCount(count)) break;
            out.insert(out.end(), count, 0);
        } else {
            ++i;
        }
    }
    return out;
}

bool ReadPrinterBlocks(const std::string& path, std::vector<uint8_t>& devMode,
                       std::vector<uint8_t>& devNames) {
    if (!IsPlainTextFile(path)) return false;
    CPrefsFile prefs;
    if (!prefs.Load(path, CPrefsFile::kKeepFlags, "")) return false;
    // Decoded into locals, so that the caller's blocks change only when both are there.
    auto mode = DecodeRunHex(prefs.GetValue(kKeyDevMode));
    auto names = DecodeRunHex(prefs.GetValue(kKeyDevNames));
    if (mode.empty() || names.empty()) return false;
    devMode = std::move(mode);
    devNames = std::move(names);
    return true;
}

bool WritePrinterBlocks(const std::string& path, const ViewerSettings& s,
                        const std::vector<uint8_t>& devMode, const std::vector<uint8_t>& devNames) {
    bool isDir = false;
    if (FileExists(path, isDir) && !isDir && !IsPlainTextFile(path)) return false;
    CPrefsFile prefs;
    prefs.Load(path, CPrefsFile::kKeepFlags, "");
    // Of the viewer settings just the hairline, rotation, mirror and flip go along, under the same
    // keys SaveViewerSettings uses. An empty block is written as an empty value, after which
    // ReadPrinterBlocks returns false.
    PutValue(prefs, kKeyPrinterMarker, "saved");
    PutValue(prefs, kKeyHairline, s.hairline ? "1" : "0");
    PutValue(prefs, kKeyRotation, std::to_string(s.rotation));
    PutValue(prefs, kKeyMirror, s.mirror ? "1" : "0");
    PutValue(prefs, kKeyFlip, s.flip ? "1" : "0");
    PutValue(prefs, kKeyDevMode, EncodeRunHex(devMode.data(), devMode.size()));
    PutValue(prefs, kKeyDevNames, EncodeRunHex(devNames.data(), devNames.size()));
    return prefs.Save(path, CPrefsFile::kKeepFlags, "");
}

} // namespace platescope
