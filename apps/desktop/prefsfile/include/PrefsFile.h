#pragma once
// CPrefsFile keeps a small text settings file in memory as an ordered list of
// lines and writes the list back so that comments, blank lines, section
// headers and the order of lines survive.
//
// Each entry is either a keyed entry (key, value; written as key, separator,
// value) or a line entry (no key; the value is the whole line as it stands).
// Keys under a section header "[name]" are stored as "name.key" and written
// back without the prefix. Keys and values are stored trimmed; keys match
// without regard to ASCII case.
//
// Flags: bit 0 (kEscape) escapes each written line (backslashes doubled,
// bytes 0x80..0xFF as "\u00XX") and unescapes the text on reading ("\\",
// "\uXXXX", "\xXX"). An escape whose digits are not all hexadecimal, or that
// the end of the text cuts off, stays as it stands.
//
// Save replaces the file through a temporary file in the same folder (flushed,
// then renamed), so a failed or interrupted save leaves the old file whole.
//
// The class takes no lock; a program sharing one object between threads
// serialises the calls.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class CPrefsFile {
public:
    enum : uint32_t { kEscape = 1 };
    // Passed as flags to Load or Save: keep the object's flags.
    static constexpr int32_t kKeepFlags = -1;

    CPrefsFile() = default;
    ~CPrefsFile() { Clear(); }

    // An empty path keeps the object's path (the program's own name with
    // ".ini" when that is empty too); flags -1 keep the object's flags; an
    // empty separator keeps the object's separator. These are stored before
    // the file is touched. Load keeps the old entries when the file cannot
    // be read: a missing file, a folder or device, or an unreadable file;
    // GetError() then says why. Any bytes a plain file holds are read as
    // they are.
    bool Load(const std::string& path, int32_t flags, const std::string& separator);
    bool Save(const std::string& path, int32_t flags, const std::string& separator);

    bool Clear();
    int GetCount() const { return static_cast<int>(entries_.size()); }
    bool GetEntry(int index, std::string& key, std::string& value) const;
    std::string GetKey(int index) const;
    std::string GetValue(const std::string& key) const;
    std::string GetValueAt(int index) const;
    // The entry as one line with "\n" ("" when out of range).
    std::string GetLine(int index) const;
    bool SetValue(const std::string& key, const std::string& value);
    bool SetKeyAt(int index, const std::string& key);
    bool SetValueAt(int index, const std::string& value);
    // The first entry at or after `first` whose key matches; an empty key
    // finds the first line entry. -1 when there is none.
    int Find(const std::string& key, int first = 0) const;
    // An empty key makes a line entry.
    bool Append(const std::string& key, const std::string& value);
    bool InsertAt(int index, const std::string& key, const std::string& value);
    // Splits the line as Load does (without a section prefix) and inserts it.
    bool InsertLineAt(int index, const std::string& line);
    // Removes the entry at `index`; any other index does nothing.
    bool RemoveAt(int index);
    // Removes the first entry at or after `first` whose key matches.
    bool RemoveKey(const std::string& key, int first = 0);
    // Splits the line as Load does (without a section prefix) and appends it;
    // an empty line appends an empty line entry.
    bool AppendLine(const std::string& line);

    const std::string& GetPath() const { return path_; }
    uint32_t GetFlags() const { return flags_; }
    const std::string& GetSeparator() const { return separator_; }
    // Why the last Load or Save failed ("" after a success), to be shown
    // after the file's name: "is a folder, not a file", "does not exist", ...
    const std::string& GetError() const { return error_; }

    // The default path for a program file: its extension replaced by ".ini",
    // or ".ini" appended when the name has none.
    static std::string DefaultPathFor(const std::string& program);
    // True for "[x]" where every character between the brackets is a letter,
    // a digit or '_'.
    static bool IsSectionHeader(const std::string& line);
    static std::string Escape(const std::string& line);
    // Reads a whole text file. False, with `why` saying so in words that
    // follow the file's name, for a missing file, a folder, a pipe, a file
    // that cannot be opened or a read error.
    static bool ReadTextFile(const std::string& path, std::string& text, std::string& why);
    static std::string Unescape(const std::string& text);

private:
    struct Entry {
        std::optional<std::string> key; // none: a line entry
        std::string value;
    };

    void ApplyArguments(const std::string& path, int32_t flags, const std::string& separator);
    const std::string& Separator();
    // Splits a trimmed line into an entry (`prefix` prepended to a key).
    Entry SplitLine(const std::string& line, const std::string& prefix);
    std::string LineOf(const Entry& e) const;

    std::string path_;
    uint32_t flags_ = 0;
    std::vector<Entry> entries_;
    std::string separator_;
    std::string error_;
};
