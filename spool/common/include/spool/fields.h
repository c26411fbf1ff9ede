#pragma once
// Reading the spool system's text files: lines and "::" fields.
//
// The files come from Windows and from this system: lines may end in LF,
// CR LF or CR CR LF. A line's fields are joined by "::"; a single ':' belongs
// to the field (so "C:\x" survives), a carriage return ends the field and the
// line, and a field that holds no character at all counts as missing, which
// also ends the line's fields.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace spool {

// The lines of a text without their line ends. A last line without a line
// end counts; an empty text has no lines.
std::vector<std::string_view> SplitLines(std::string_view text);

// Walks the fields of one line.
class FieldReader {
public:
    explicit FieldReader(std::string_view line);

    // The next field, or nothing when the line has no further field.
    std::optional<std::string_view> Next();
    // The next field without taking it.
    std::optional<std::string_view> Peek() const;
    // True when no further field can be read.
    bool AtEnd() const { return done_; }

private:
    std::string_view rest_;
    bool done_ = false;
};

// All fields of a line, up to the first missing one.
std::vector<std::string_view> SplitFields(std::string_view line);

// "%d" of a field: leading blanks, a sign and digits. Nothing when the text
// does not begin with a number; values beyond 32 bits are held at the limit.
std::optional<int> ParseInt(std::string_view text);
// ParseInt with a fallback for text that is not a number.
int IntOr(std::string_view text, int fallback);

// Turns "\n" line ends into CR LF (the files are text files of Windows
// programs); text that already holds CR LF is left as it is.
std::string ToCrLf(std::string_view text);

// Case-insensitive comparison of ASCII text.
bool EqualsNoCase(std::string_view a, std::string_view b);

} // namespace spool
