#pragma once
// The "key value" preferences reader that the personality module and the
// plate imager compile in.
//
// The caller gives a file name, a table of the keys it knows (ended by a row
// with an empty key text) and a callback. The reader loads the whole file,
// cuts it into lines of at most kPrefsMaxLine characters, looks each line's
// first token up in the table (exactly, in table order) and hands the rest
// of the line to the callback. A "#" starts a comment that runs to the end
// of its line; lines with the remark key (id kPrefsRemarkId) or with a key
// that is not in the table are skipped. A callback that answers false stops
// the reading with 206.
//
// Errors (logged at level 0 through KxDBprintf, filled into the record with
// the operating-system error as value): 202 the file cannot be opened (also a
// name of kPrefsMaxName characters or more), 203 its size cannot be found,
// 204 no memory for it, 205 it cannot be read whole, 206 the callback refused
// a value (value 120).
#include <cstddef>
#include <cstdint>

#include "KxErrors.h"

struct PREFS_KEY_ST {
    const char* key;
    uint32_t id; // the low 16 bits are used
};

constexpr uint32_t kPrefsRemarkId = 1;
constexpr uint32_t kPrefsNoKeyId = 0xFFFF;
constexpr std::size_t kPrefsMaxLine = 255;
constexpr std::size_t kPrefsMaxName = 256;

// (file name, value text, key id) -> true to go on.
using PrefsCallbackT = uint8_t (*)(const char* fileName, const char* value, uint32_t id);

// Lower-cases the whole file first, so keys and values arrive in lower case.
KxErrors::KxErrorT ReadPrefs(const char* fileName, const PREFS_KEY_ST* table,
                             PrefsCallbackT callback, KxErrors::KxERROR_ST* error);
// Reads the file as it is.
KxErrors::KxErrorT ReadPrefsNoConvert(const char* fileName, const PREFS_KEY_ST* table,
                                      PrefsCallbackT callback, KxErrors::KxERROR_ST* error);
// The worker of both; the file is lower-cased when `lowerCase` is 1.
KxErrors::KxErrorT DoReadPrefs(const char* fileName, const PREFS_KEY_ST* table,
                               PrefsCallbackT callback, int lowerCase, KxErrors::KxERROR_ST* error);

// The steps, for callers that hold the text already (and for tests).
namespace PrefsNS {
// End-of-line bytes: NUL, line feed, carriage return and 0xFF.
bool iseoln(unsigned char c);
// The next line of buffer[0, length) from `position` into `line` (at least
// kPrefsMaxLine + 1 bytes); false when no line is left. Moves `position`
// one past the byte that ended the line.
bool GetLine(const char* buffer, std::size_t length, std::size_t& position, char* line);
// The id of the line's first token in the table (kPrefsNoKeyId for no token
// or an unknown key); `value` points into `line` just after the token.
uint32_t IdentifyLine(const PREFS_KEY_ST* table, const char* line, const char** value);
// Runs the lines of a loaded text through the table and the callback: 0, or
// 206 (value 120) when the callback refuses a value.
KxErrors::KxErrorT ReadPrefsText(const char* fileName, const char* text, std::size_t length,
                                 const PREFS_KEY_ST* table, PrefsCallbackT callback,
                                 KxErrors::KxERROR_ST* error);
} // namespace PrefsNS
