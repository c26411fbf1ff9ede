/*
 * Keeps an ini-style settings file in memory as an ordered list of entries, edits it and writes it
 * back. An entry has a key and a value or, for comments, blank lines and section headers, no key
 * and the whole line as its value. Load reads the text, undoes escapes if asked, cuts it into
 * lines and has SplitLine put the current section before each key, as in `gui.maxmemory`; Save
 * takes that prefix off again. Path, flags and separator persist between calls, so later calls can
 * leave them out. Edits change only the list until Save runs.
 */
#include "PrefsFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "platform/atomic_file.h"
#include "platform/process.h"

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

bool IsLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Only ASCII letters change, whatever the locale, so bytes from 0x80 up must match exactly when
// SameKey compares keys.
char Lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string TrimRight(std::string s) {
    while (!s.empty() && IsBlank(s.back()))
        s.pop_back();
    return s;
}

std::string TrimLeft(const std::string& s) {
    std::size_t i = 0;
    while (i < s.size() && IsBlank(s[i]))
        ++i;
    return s.substr(i);
}

std::string Trim(const std::string& s) {
    return TrimRight(TrimLeft(s));
}

bool SameKey(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The value of `count` hexadecimal digits at `pos`, or -1 when the text ends
// first or one of them is not a digit.
int HexAt(const std::string& text, std::size_t pos, std::size_t count) {
    if (pos + count > text.size()) return -1;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const int d = HexDigit(text[pos + i]);
        if (d < 0) return -1;
        // For "E9" the value goes 0, 14, then 14 * 16 + 9 = 233.
        value = value * 16 + d;
    }
    return value;
}

} // namespace

// `text` is set only once the whole file has been read; a failure leaves it alone and puts the
// reason in `why`.
bool CPrefsFile::ReadTextFile(const std::string& path, std::string& text, std::string& why) {
    std::error_code ec;
    // Follows symbolic links, so a link to a plain file loads like the file itself.
    const auto status = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(status)) {
        why = "does not exist";
        return false;
    }
    // A folder cannot be opened as a file where these files come from;
    // here it would open and read as nothing.
    if (std::filesystem::is_directory(status)) {
        why = "is a folder, not a file";
        return false;
    }
    // Only a plain file loads: a pipe waits for a writer without end, a
    // terminal for input and a device such as /dev/zero reads for ever, so
    // anything else is refused so that a load never hangs.
    if (!std::filesystem::is_regular_file(status)) {
        why = "is not a plain file";
        return false;
    }
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        why = std::strerror(errno);
        return false;
    }
    std::string out;
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    const bool failed = std::ferror(f) != 0;
    // Kept before fclose, which may change errno.
    const int err = errno;
    std::fclose(f);
    if (failed) {
        why = std::string("cannot be read: ") + std::strerror(err);
        return false;
    }
    text = std::move(out);
    return true;
}

std::string CPrefsFile::DefaultPathFor(const std::string& program) {
    const std::size_t dot = program.find_last_of('.');
    const std::size_t slash = program.find_last_of("/\\");
    // A dot before the last slash belongs to a folder name: in "/opt/plate.d/sidekick" the dot is
    // at 10 and the slash at 12, so ".ini" is added at the end and nothing is cut.
    if (dot == std::string::npos || (slash != std::string::npos && slash > dot))
        return program + ".ini";
    return program.substr(0, dot) + ".ini";
}

// At least one letter, digit or '_' must stand between the brackets, so "[]" and "[a.b]" are
// ordinary lines and start no section.
bool CPrefsFile::IsSectionHeader(const std::string& line) {
    if (line.size() < 3 || line.front() != '[' || line.back() != ']') return false;
    for (std::size_t i = 1; i + 1 < line.size(); ++i) {
        const char c = line[i];
        if (!IsLetter(c) && !IsDigit(c) && c != '_') return false;
    }
    return true;
}

std::string CPrefsFile::Escape(const std::string& line) {
    std::string out;
    out.reserve(line.size());
    for (const char ch : line) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '\\') {
            out += "\\\\";
        } else if (c >= 0x80) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(c));
            out += buf;
        } else {
            out += ch;
        }
    }
    return out;
}

std::string CPrefsFile::Unescape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        // A backslash that ends the text has nothing to escape and is copied like any other
        // character.
        if (c != '\\' || i + 1 >= text.size()) {
            out += c;
            ++i;
            continue;
        }
        const char next = text[i + 1];
        // Both backslashes are consumed together, so in "\\x41" the second one cannot start a hex
        // escape and the result is "\x41".
        if (next == '\\') {
            out += '\\';
            i += 2;
            continue;
        }
        const std::size_t digits = (next == 'u' || next == 'U')   ? 4
                                   : (next == 'x' || next == 'X') ? 2
                                                                  : 0;
        const int value = digits ? HexAt(text, i + 2, digits) : -1;
        if (value < 0) {
            out += c; // not an escape: the backslash stays as it stands
            ++i;
            continue;
        }
        out += static_cast<char>(value & 0xFF);
        i += 2 + digits;
    }
    return out;
}

// An empty path or separator, or kKeepFlags, leaves the stored setting as it is; the program's
// default path is used only when no path was ever set. Load and Save call this first, so the new
// settings stay even when the call then fails.
void CPrefsFile::ApplyArguments(const std::string& path, int32_t flags,
                                const std::string& separator) {
    if (!path.empty())
        path_ = path;
    else if (path_.empty())
        path_ = DefaultPathFor(plat::current_program_path());
    if (flags != kKeepFlags) flags_ = static_cast<uint32_t>(flags);
    if (!separator.empty()) separator_ = separator;
}

// Stores the default blank on first use, so GetSeparator returns " " from then on.
const std::string& CPrefsFile::Separator() {
    if (separator_.empty()) separator_ = " ";
    return separator_;
}

// Only a line that starts with an ASCII letter and holds the separator gets a key; other lines are
// kept whole, trimmed, without one. The first separator splits, so with "=" the line "k==v" gives
// key "k" and value "=v".
CPrefsFile::Entry CPrefsFile::SplitLine(const std::string& raw, const std::string& prefix) {
    const std::string line = Trim(raw);
    const std::string& sep = Separator();
    if (!line.empty() && IsLetter(line[0])) {
        const std::size_t at = line.find(sep);
        if (at != std::string::npos && at >= 1)
            return Entry{prefix + TrimRight(line.substr(0, at)),
                         TrimLeft(line.substr(at + sep.size()))};
    }
    return Entry{std::nullopt, line};
}

// Replaces the entries only after the file has been read; on failure the old ones stay and error_
// holds the reason.
bool CPrefsFile::Load(const std::string& path, int32_t flags, const std::string& separator) {
    ApplyArguments(path, flags, separator);
    error_.clear();
    std::string text;
    if (!ReadTextFile(path_, text, error_)) return false;
    Clear();
    // Runs on the whole text before it is cut into lines, so a line break written as an escape
    // also ends a line.
    if (flags_ & kEscape) text = Unescape(text);

    std::string prefix;
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (true) {
        // Leading blanks go before the end test, so blanks after the last line end make no entry
        // of their own.
        while (i < n && IsBlank(text[i]))
            ++i;
        if (i >= n) break;
        std::string line;
        while (i < n && text[i] != '\r' && text[i] != '\n') {
            // A tab becomes a space, so "units<tab>mm" also splits at the default separator.
            line += text[i] == '\t' ? ' ' : text[i];
            ++i;
        }
        Entry e = SplitLine(line, prefix);
        // A header stays in the list as a line entry and sets the prefix for the keys after it:
        // "[gui]" gives "gui.", until the next header.
        if (!e.key && IsSectionHeader(e.value))
            prefix = e.value.substr(1, e.value.size() - 2) + ".";
        entries_.push_back(std::move(e));
        if (i < n) {
            const char first = text[i++];
            // Two different end characters count as one line end, two equal ones as two. So
            // "\r\r\n" is a lone "\r" followed by a "\r\n" pair, with an empty line between them.
            if (i < n && (text[i] == '\r' || text[i] == '\n') && text[i] != first) ++i;
        }
    }
    return true;
}

// Rebuilds the file from the entries, so line ends become "\r\n" and blanks around separators are
// not kept.
bool CPrefsFile::Save(const std::string& path, int32_t flags, const std::string& separator) {
    ApplyArguments(path, flags, separator);
    const std::string& sep = Separator();
    std::string prefix;
    std::string out;
    for (const Entry& e : entries_) {
        std::string line;
        if (e.key) {
            const std::string& key = *e.key;
            // The comparison has case: under "[sec]", "sec.inner" is written as "inner", but
            // "Sec.other" keeps its full name.
            const bool strip = !prefix.empty() && key.compare(0, prefix.size(), prefix) == 0;
            line = (strip ? key.substr(prefix.size()) : key) + sep + e.value;
        } else {
            if (IsSectionHeader(e.value)) prefix = e.value.substr(1, e.value.size() - 2) + ".";
            line = e.value;
        }
        if (flags_ & kEscape) line = Escape(line);
        out += line;
        out += "\r\n";
    }
    error_.clear();
    std::error_code ec;
    if (std::filesystem::is_directory(path_, ec)) {
        error_ = "is a folder, not a file";
        return false;
    }
    if (const uint32_t rc = plat::replace_file_contents(path_, out); rc != 0) {
        error_ = "cannot be written (error " + std::to_string(rc) + ")";
        return false;
    }
    return true;
}

// Drops the entries but keeps the path, flags and separator for the next Load or Save.
bool CPrefsFile::Clear() {
    entries_.clear();
    entries_.shrink_to_fit();
    return true;
}

// A bad index leaves `key` and `value` untouched; a line entry gives an empty key.
bool CPrefsFile::GetEntry(int index, std::string& key, std::string& value) const {
    if (index < 0 || index >= GetCount()) return false;
    const Entry& e = entries_[static_cast<std::size_t>(index)];
    key = e.key.value_or("");
    value = e.value;
    return true;
}

std::string CPrefsFile::GetKey(int index) const {
    if (index < 0 || index >= GetCount()) return "";
    return entries_[static_cast<std::size_t>(index)].key.value_or("");
}

std::string CPrefsFile::GetValue(const std::string& key) const {
    // A blank key names no entry (Find would give the first line entry).
    if (Trim(key).empty()) return "";
    const int at = Find(key, 0);
    return at < 0 ? "" : entries_[static_cast<std::size_t>(at)].value;
}

std::string CPrefsFile::GetValueAt(int index) const {
    if (index < 0 || index >= GetCount()) return "";
    return entries_[static_cast<std::size_t>(index)].value;
}

// Shows the full key with its section, unlike Save. Being const, it cannot call Separator and uses
// the default blank without storing it.
std::string CPrefsFile::LineOf(const Entry& e) const {
    if (e.key)
        return *e.key + (separator_.empty() ? std::string(" ") : separator_) + e.value + "\n";
    return e.value + "\n";
}

std::string CPrefsFile::GetLine(int index) const {
    if (index < 0 || index >= GetCount()) return "";
    return LineOf(entries_[static_cast<std::size_t>(index)]);
}

// Changes the first entry with this key, keeping the stored spelling of the key; a new key goes to
// the end of the list. There Save writes it below the last header, so a key without that section's
// prefix gains it at the next Load.
bool CPrefsFile::SetValue(const std::string& key, const std::string& value) {
    const std::string k = Trim(key);
    if (k.empty()) return false;
    const int at = Find(k, 0);
    if (at >= 0) {
        entries_[static_cast<std::size_t>(at)].value = Trim(value);
        return true;
    }
    entries_.push_back(Entry{k, Trim(value)});
    return true;
}

bool CPrefsFile::SetKeyAt(int index, const std::string& key) {
    if (index < 0 || index >= GetCount()) return false;
    Entry& e = entries_[static_cast<std::size_t>(index)];
    if (!e.key) return false;
    e.key = Trim(key);
    return true;
}

bool CPrefsFile::SetValueAt(int index, const std::string& value) {
    if (index < 0 || index >= GetCount()) return false;
    Entry& e = entries_[static_cast<std::size_t>(index)];
    if (!e.key) return false;
    e.value = Trim(value);
    return true;
}

// Searches from `first`, a negative one counting as 0, and returns -1 when nothing matches. A
// blank key looks for the next entry without a key.
int CPrefsFile::Find(const std::string& key, int first) const {
    const std::string k = Trim(key);
    for (int i = first < 0 ? 0 : first; i < GetCount(); ++i) {
        const Entry& e = entries_[static_cast<std::size_t>(i)];
        if (k.empty() ? !e.key : (e.key && SameKey(*e.key, k))) return i;
    }
    return -1;
}

bool CPrefsFile::Append(const std::string& key, const std::string& value) {
    return InsertAt(GetCount(), key, value);
}

// `index` may equal the count, which appends. A blank key makes a line entry holding only the
// value.
bool CPrefsFile::InsertAt(int index, const std::string& key, const std::string& value) {
    if (index < 0 || index > GetCount()) return false;
    const std::string k = Trim(key);
    Entry e{k.empty() ? std::nullopt : std::optional<std::string>(k), Trim(value)};
    entries_.insert(entries_.begin() + index, std::move(e));
    return true;
}

bool CPrefsFile::InsertLineAt(int index, const std::string& line) {
    if (index < 0 || index > GetCount()) return false;
    // The empty prefix means that a section above the new line is not added to its key; the caller
    // writes the full name.
    Entry e = SplitLine(line, "");
    entries_.insert(entries_.begin() + index, std::move(e));
    return true;
}

bool CPrefsFile::RemoveAt(int index) {
    if (index < 0 || index >= GetCount()) return false;
    entries_.erase(entries_.begin() + index);
    return true;
}

// When Find gives -1, RemoveAt refuses it, so an absent key returns false. A blank key removes the
// next line entry.
bool CPrefsFile::RemoveKey(const std::string& key, int first) {
    return RemoveAt(Find(key, first));
}

bool CPrefsFile::AppendLine(const std::string& line) {
    return InsertLineAt(GetCount(), line);
}
