// The preferences reader (see PersonalityPrefs.h).
#include "PersonalityPrefs.h"

#include <cctype>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "KxLibrary.h"
#include "platform/error.h"
#include "platform/file_io.h"

using KxErrors::KxErrorT;

namespace {

constexpr KxErrorT kOpenFailed = static_cast<KxErrorT>(202);
constexpr KxErrorT kSizeFailed = static_cast<KxErrorT>(203);
constexpr KxErrorT kNoMemory = static_cast<KxErrorT>(204);
constexpr KxErrorT kReadFailed = static_cast<KxErrorT>(205);
constexpr KxErrorT kRefused = static_cast<KxErrorT>(206);
constexpr long kRefusedValue = 120;
// Reported as the error value under code 202; it only shares its number with kRefused, which is a
// result code.
constexpr long kNameTooLong = 206; // the system's "file name too long"
// Keeps the block from having no bytes for an empty file and leaves zeros after the text.
constexpr std::size_t kSlack = 64;

// The record is optional, the returned code is not. Callers pass their own __LINE__, so the record
// points at the step that failed and not at this helper.
KxErrorT Fail(KxErrors::KxERROR_ST* error, KxErrorT code, long value, int line) {
    if (error) KxFillError(error, code, value, __FILE__, line);
    return code;
}

bool IsSpace(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The whole file in a zero-filled block of its size plus kSlack bytes.
struct PrefsBuffer {
    std::unique_ptr<char[]> bytes;
    // Counts the bytes of the file only, without the slack.
    std::size_t length = 0;
};

KxErrorT ReadPrefsFile(const char* fileName, PrefsBuffer& out, KxErrors::KxERROR_ST* error) {
    // The limit counts the terminator: 255 characters still fit into the name buffer, 256 are
    // refused before any file is touched.
    if (!fileName || std::strlen(fileName) >= kPrefsMaxName) {
        KxDBprintf(0, 0, "Failed to open personality prefs file <%.255s>, Error %ld\r\n",
                   fileName ? fileName : "", kNameTooLong);
        return Fail(error, kOpenFailed, kNameTooLong, __LINE__);
    }
    char name[kPrefsMaxName] = {};
    // The terminator is not copied; the zero-filled array supplies it.
    std::memcpy(name, fileName, std::strlen(fileName));

    plat::File file;
    if (!file.open(name, plat::FileAccess::read, plat::FileCreate::open_existing)) {
        const long err = static_cast<long>(plat::last_error());
        KxDBprintf(0, 0, "Failed to open personality prefs file <%s>, Error %ld\r\n", name, err);
        return Fail(error, kOpenFailed, err, __LINE__);
    }
    uint64_t size = 0;
    if (!file.size(size)) {
        const long err = static_cast<long>(plat::last_error());
        // A failed size query that leaves no system error is taken as an empty file.
        if (err != 0) {
            KxDBprintf(0, 0, "Failed to determine personality prefs file size, Error %ld\r\n", err);
            return Fail(error, kSizeFailed, err, __LINE__);
        }
        size = 0;
    }
    // Mends a size cut to 32 bits: reads are counted in 32 bits, and a larger
    // file cannot be a preferences file.
    if (size > 0x7FFFFFFFull - kSlack) {
        KxDBprintf(0, 0, "Failed to allocate memory to read personality prefs file\r\n");
        return Fail(error, kNoMemory, 0, __LINE__);
    }
    // The nothrow form turns a lack of memory into a null pointer, and so into code 204, where
    // plain new would throw. The trailing parentheses zero the block.
    out.bytes.reset(new (std::nothrow) char[size + kSlack]());
    if (!out.bytes) {
        KxDBprintf(0, 0, "Failed to allocate memory to read personality prefs file\r\n");
        return Fail(error, kNoMemory, 0, __LINE__);
    }
    uint32_t done = 0;
    // A short read counts as a failure too, so no caller sees half a file.
    if (!file.read_at(out.bytes.get(), static_cast<uint32_t>(size), 0, &done) || done != size) {
        const long err = static_cast<long>(plat::last_error());
        KxDBprintf(0, 0, "Failed to read personality prefs file, Error %ld\r\n", err);
        out.bytes.reset();
        return Fail(error, kReadFailed, err, __LINE__);
    }
    out.length = static_cast<std::size_t>(size);
    return KxErrors::e_NoError;
}

void FreePrefsBuffer(PrefsBuffer& buffer) {
    buffer.bytes.reset();
    buffer.length = 0;
}

} // namespace

namespace PrefsNS {

// Takes an unsigned char because a plain char holding 0xFF may be negative and would then not
// match.
bool iseoln(unsigned char c) {
    return c == 0 || c == '\n' || c == '\r' || c == 0xFF;
}

// Leading white space is skipped, line ends included, so blank lines give no result and the line
// feed of a CR LF pair is dropped by the next call. A "#" met at the start of a line skips up to
// its end. A NUL or 0xFF is not white space, so one met here gives an empty line and still true.
bool GetLine(const char* buffer, std::size_t length, std::size_t& position, char* line) {
    while (position < length) {
        const auto c = static_cast<unsigned char>(buffer[position]);
        if (IsSpace(c)) {
            ++position;
            continue;
        }
        if (c == '#') {
            while (position < length && !iseoln(static_cast<unsigned char>(buffer[position])))
                ++position;
            continue;
        }
        std::size_t n = 0;
        while (position < length && n < kPrefsMaxLine &&
               !iseoln(static_cast<unsigned char>(buffer[position])))
            line[n++] = buffer[position++];
        line[n] = '\0';
        // The byte that stopped the copy is passed over: an end of line, or
        // the 256th character of an overlong line.
        if (position < length) ++position;
        return true;
    }
    return false;
}

// For "width 30" the token is "width" and the value is " 30", with its leading space, which the
// callback has to deal with. Without a match the value stays at the start of the line. The first
// matching row wins, and an id whose low 16 bits are 0xFFFF cannot be told from an unknown key.
uint32_t IdentifyLine(const PREFS_KEY_ST* table, const char* line, const char** value) {
    *value = line;
    auto delimiter = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    std::size_t start = 0;
    const std::size_t length = strnlen(line, kPrefsMaxLine);
    while (start < length && delimiter(line[start]))
        ++start;
    std::size_t end = start;
    while (end < length && !delimiter(line[end]))
        ++end;
    if (end == start || !table) return kPrefsNoKeyId;
    const std::string token(line + start, end - start);
    for (const PREFS_KEY_ST* row = table; row->key && row->key[0]; ++row) {
        if (token == row->key) {
            *value = line + end;
            return row->id & 0xFFFF;
        }
    }
    return kPrefsNoKeyId;
}

// The value handed to the callback points into the local line buffer, which the next line
// overwrites, so a callback must copy what it wants to keep. A refusal stops the reading, but
// values already handed over are not taken back. With no callback the lines are read and dropped.
KxErrorT ReadPrefsText(const char* fileName, const char* text, std::size_t length,
                       const PREFS_KEY_ST* table, PrefsCallbackT callback,
                       KxErrors::KxERROR_ST* error) {
    std::size_t position = 0;
    char line[kPrefsMaxLine + 1];
    while (GetLine(text, length, position, line)) {
        // GetLine gives an empty line for a stray NUL or 0xFF; the reading goes on after it.
        if (!line[0]) continue;
        const char* value = line;
        const uint32_t id = IdentifyLine(table, line, &value);
        if (id == kPrefsNoKeyId || id == kPrefsRemarkId || !callback) continue;
        if (!callback(fileName, value, id)) return Fail(error, kRefused, kRefusedValue, __LINE__);
    }
    return KxErrors::e_NoError;
}

} // namespace PrefsNS

KxErrorT DoReadPrefs(const char* fileName, const PREFS_KEY_ST* table, PrefsCallbackT callback,
                     int lowerCase, KxErrors::KxERROR_ST* error) {
    PrefsBuffer buffer;
    const KxErrorT result = ReadPrefsFile(fileName, buffer, error);
    // The record is already filled at this point, so the code is passed on unchanged.
    if (result != KxErrors::e_NoError) return result;
    // Only the value 1 converts; any other number leaves the text as it is.
    if (lowerCase == 1) {
        for (std::size_t i = 0; i < buffer.length; ++i)
            buffer.bytes[i] =
                static_cast<char>(std::tolower(static_cast<unsigned char>(buffer.bytes[i])));
    }
    const KxErrorT read =
        PrefsNS::ReadPrefsText(fileName, buffer.bytes.get(), buffer.length, table, callback, error);
    FreePrefsBuffer(buffer);
    return read;
}

// Since the table is compared exactly after the text is lowered, a table key with a capital letter
// can never match here.
KxErrorT ReadPrefs(const char* fileName, const PREFS_KEY_ST* table, PrefsCallbackT callback,
                   KxErrors::KxERROR_ST* error) {
    return DoReadPrefs(fileName, table, callback, 1, error);
}

// Suits values whose case matters, such as file names; the keys must then be spelt in the file
// just as in the table.
KxErrorT ReadPrefsNoConvert(const char* fileName, const PREFS_KEY_ST* table,
                            PrefsCallbackT callback, KxErrors::KxERROR_ST* error) {
    return DoReadPrefs(fileName, table, callback, 0, error);
}
