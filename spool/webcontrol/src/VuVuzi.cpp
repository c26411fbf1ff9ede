/*
 * Reads text files as UTF-16 lines, whatever the case of the names in the path. Open resolves the
 * path and, for reading, looks at the first two bytes to choose between little-endian UTF-16 and
 * UTF-8. ReadLine takes its units from the file by that choice, through NextUtf8 for UTF-8, and
 * keeps the terminator in the line. The encoding and a held-back surrogate last from call to call
 * until Close resets them, which Open does first.
 */
#include "ostrel/VuVuzi.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <cstring>

#include "KxDBWIN.h"
#include "ostrel/Utf8.h"

namespace ostrel {

namespace {

bool Exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

} // namespace

// Walks the path part by part: a part that exists as spelled is kept, otherwise the first
// directory entry equal but for case replaces it. A relative path is walked from "." and loses the
// "./" at the end, so "a/B" found as "./a/b" gives "a/b". Without a match the path comes back
// unchanged, so a file yet to be created keeps its given name.
std::string ResolveNoCase(const std::string& path) {
    if (path.empty() || Exists(path)) return path;
    std::string out = path[0] == '/' ? "" : ".";
    std::size_t at = path[0] == '/' ? 1 : 0;
    while (at <= path.size()) {
        std::size_t slash = path.find('/', at);
        if (slash == std::string::npos) slash = path.size();
        const std::string part = path.substr(at, slash - at);
        at = slash + 1;
        if (part.empty()) continue;
        std::string next = out + "/" + part;
        if (!Exists(next)) {
            DIR* dir = ::opendir(out.empty() ? "/" : out.c_str());
            if (!dir) return path;
            bool found = false;
            while (dirent* e = ::readdir(dir)) {
                if (::strcasecmp(e->d_name, part.c_str()) == 0) {
                    next = out + "/" + e->d_name;
                    found = true;
                    break;
                }
            }
            ::closedir(dir);
            if (!found) return path;
        }
        out = next;
    }
    return path[0] == '/' ? out : out.substr(2);
}

CVuVuzi::~CVuVuzi() {
    Close();
}

void CVuVuzi::Close() {
    if (file_) std::fclose(file_);
    file_ = nullptr;
    unicode_ = false;
    pending_ = 0;
}

bool CVuVuzi::NextUtf8(char32_t& c) {
    const int lead = std::fgetc(file_);
    if (lead == EOF) return false;
    c = static_cast<unsigned char>(lead);
    uint32_t min = 0;
    const int extra = Utf8Continuations(static_cast<unsigned>(lead), min);
    if (extra == 0) return true;
    // The mask drops the length bits of the lead byte: with one continuation 0x3F >> 1 leaves five
    // bits, so 0xC3 0xBC gives 3 << 6 | 0x3C = 0xFC.
    char32_t value = static_cast<char32_t>(lead) & (0x3F >> extra);
    // Continuation bytes are taken one at a time; the first one that does
    // not fit is left for the next character and the lead byte stands alone.
    const long start = std::ftell(file_);
    for (int i = 0; i < extra; ++i) {
        const int next = std::fgetc(file_);
        if (next == EOF || (next & 0xC0) != 0x80) {
            std::fseek(file_, start, SEEK_SET);
            return true;
        }
        value = value << 6 | (static_cast<char32_t>(next) & 0x3F);
    }
    if (!Utf8Fits(value, min)) {
        std::fseek(file_, start, SEEK_SET);
        return true;
    }
    c = value;
    return true;
}

int CVuVuzi::Open(const std::string& path, const char* mode) {
    Close();
    if (path.empty()) return 0;
    file_ = std::fopen(ResolveNoCase(path).c_str(), mode);
    if (!file_) return 0;
    if (!std::strchr(mode, 'r')) return 1;
    unsigned char mark[2];
    // A file of fewer than two bytes, an empty one included, counts as a failed open.
    if (std::fread(mark, 1, 2, file_) < 2) {
        kxsup::KxDBprintf(0, 2, "CVuVuzi::Open ERROR: reading file\r\n");
        Close();
        return 0;
    }
    if (mark[0] == 0xFE && mark[1] == 0xFF) {
        kxsup::KxDBprintf(0, 2,
                          "CVuVuzi::Open ERROR: cannot handle reverse order UNICODE files\r\n");
        Close();
        return 0;
    }
    if (mark[0] == 0xFF && mark[1] == 0xFE) {
        kxsup::KxDBprintf(0, 2, "CVuVuzi::Open INFO: UNICODE file\r\n");
        unicode_ = true;
        return 1;
    }
    std::rewind(file_);
    return 1;
}

bool CVuVuzi::Failed() const {
    return !file_ || std::ferror(file_);
}

std::size_t CVuVuzi::ReadLine(char16_t* buffer, std::size_t size, char16_t terminator) {
    if (!buffer || size == 0) return 0;
    std::memset(buffer, 0, size * sizeof(char16_t));
    if (!file_) return 0;
    std::size_t n = 0;
    while (n + 1 < size) {
        char16_t c = 0;
        if (pending_) {
            c = pending_;
            pending_ = 0;
        } else if (unicode_) {
            unsigned char two[2];
            if (std::fread(two, 1, 2, file_) < 2) break;
            c = char16_t(two[0] | two[1] << 8);
        } else {
            char32_t wide = 0;
            if (!NextUtf8(wide)) break;
            if (wide >= 0x10000) {
                wide -= 0x10000;
                c = char16_t(0xD800 + (wide >> 10));
                // The low half waits for the next turn, or for the next call when the buffer is
                // full: U+1F600 gives 0xD83D now and 0xDE00 then. A low surrogate is never 0, so 0
                // can mean that nothing waits.
                pending_ = char16_t(0xDC00 + (wide & 0x3FF));
            } else {
                c = char16_t(wide);
            }
        }
        buffer[n++] = c;
        if (c == terminator) break;
    }
    buffer[n] = 0;
    return n;
}

} // namespace ostrel
