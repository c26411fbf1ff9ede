#pragma once
// The text of a log as the viewer loads and searches it: the repair of
// line ends on load, the occurrence test, the conditions of the Find and
// Filter commands and the two searches that list matching lines.
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace logpad {

// --- load and repair ---------------------------------------------------------

struct RepairOutcome {
    bool repaired = false; // the text was rewritten: the document is modified
    std::string text;      // the bytes to show
};

// Scans the file's bytes for carriage returns without a line feed and for
// blank lines ended by a carriage return. `warnLoneCr` is called once for
// the first lone carriage return; `askRemoveBlank` at most once, at the
// first carriage return (lone or not) that ends an empty line, returning
// the answer (remove them). Lone carriage returns become CR LF; removed
// blank lines go.
RepairOutcome RepairLineEnds(std::string_view bytes, const std::function<void()>& warnLoneCr,
                             const std::function<bool()>& askRemoveBlank);

// The same repair on the bytes themselves: they are replaced only when the
// text was rewritten (true then).
bool RepairLineEndsInPlace(std::string& bytes, const std::function<void()>& warnLoneCr,
                           const std::function<bool()>& askRemoveBlank);

// Loads a file's bytes; false when it cannot be read. Files another program
// holds open for writing are read as they are.
bool ReadWholeFile(const std::string& path, std::string& bytes);

// --- encodings -----------------------------------------------------------------

// How a document's bytes are shown. Every byte sequence maps to text and
// back to the same bytes: control bytes (but tab) are shown as their
// control pictures (U+2400 + byte, U+2421 for DEL).
enum class TextEncoding {
    kUtf8,   // the system's encoding: the bytes are valid UTF-8
    kLatin1, // the fallback: one character per byte
};

// UTF-8 when the bytes are valid UTF-8 holding no character that a shown
// text cannot keep (control pictures, line and paragraph separators,
// non-characters the text panes use); otherwise Latin-1.
TextEncoding DetectEncoding(std::string_view bytes);
// One line's bytes (without its line end) as UTF-16 code units.
std::u16string DecodeLine(std::string_view bytes, TextEncoding encoding);
// Appends a shown line's bytes. Characters Latin-1 has no byte for (typed
// into a Latin-1 document) are written as UTF-8.
void EncodeLine(std::u16string_view text, TextEncoding encoding, std::string& out);

// --- conditions ----------------------------------------------------------------

enum : int {
    kOpContains = 1,
    kOpNotContains = 16,
    kOpAnd = 1,
    kOpOr = 2,
    kOpIgnore = 17,
};

enum : unsigned {
    kMatchCase = 1,
    kWholeWords = 2,
};

int OperatorCode(std::string_view text);

struct Condition {
    std::string text;
    int op = 0;
    int combine = 0;
    bool result = false; // the result so far, after Evaluate
};

Condition BuildCondition(std::string_view opText, std::string_view searchText,
                         std::string_view combineText);

// Whether `text` occurs in `line` under the options.
bool Occurs(std::string_view line, std::string_view text, unsigned options);
// Folds the conditions from left to right; true when the line matches.
bool Evaluate(std::string_view line, std::vector<Condition>& conditions, unsigned options);

// --- searches --------------------------------------------------------------------

struct SearchResult {
    std::string text;  // what the result pane receives
    std::string error; // written to the standard error stream
};

// One matching line of a search: its number and where its bytes lie in
// what was searched (the line end not included).
// Kept small: a search of a large log can list every one of its lines.
struct Match {
    std::uint64_t offset = 0;
    std::uint32_t number = 0;
    std::uint32_t length = 0; // at most one piece of 2048 characters
};

// A search's outcome without copies of the lines: the matches point into
// the bytes searched, which the caller keeps for as long as it shows them.
struct Matches {
    // In blocks: a list that grows to a million rows never holds two copies
    // of itself while it grows.
    std::deque<Match> matches;
    std::string summary; // the summary line with its line end; empty: no output at all
    std::string error;   // written to the standard error stream
};

// Searches `bytes` (a file's contents) line by line, each line a piece of at
// most 2048 characters, as SearchFile does.
Matches SearchBytes(std::string_view bytes, std::vector<Condition> conditions, unsigned options);

// Whether a line of the text pane holds `text` (at most 2047 characters of
// the line are searched, as the pane search does).
bool OccursInPaneLine(std::string_view line, std::string_view text, unsigned options);

// The "%08ld: " head of a result line.
std::string ResultHead(long number);

// Reads the file line by line (pieces of at most 2048 characters) and lists
// "%08ld: line\r\n" for each match, then the summary line. An empty or
// unreadable file gives nothing; a UTF-16 file only the error.
SearchResult SearchFile(const std::string& path, std::vector<Condition> conditions,
                        unsigned options);

// Lists "%08ld: line" plus the pane's line end for each pane line (at most
// 2047 characters of it) holding the text; no summary.
std::string FindInLines(const std::vector<std::string>& lines, std::string_view text,
                        unsigned options, std::string_view lineEnd = "\n", long firstNumber = 1);

} // namespace logpad

namespace logpad {

// A new, empty temporary file "padt…" in the settings' CONFIG TMP folder
// (made when missing) or the temporary folder; empty when none could be
// made.
std::string TempFileName();
// Removes the CONFIG TMP folder when it is set and empty.
void RemoveTmpFolder();

} // namespace logpad
