/*
 * Reads a log as raw bytes, repairs its line ends, searches it by conditions and converts lines
 * between bytes and UTF-16. SearchFile loads the file and hands it to SearchBytes, which cuts it
 * into pieces and lets Evaluate decide on each through Occurs; matches are kept as offsets and
 * become text at the end. DetectEncoding looks at the whole text first, and its answer must go to
 * both DecodeLine and EncodeLine, since the two undo each other only under the same encoding. The
 * last part makes and clears up temporary files.
 */
#include "logpad/document_text.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "KxFileUtils.h"

namespace logpad {

// --- load and repair ---------------------------------------------------------

RepairOutcome RepairLineEnds(std::string_view bytes, const std::function<void()>& warnLoneCr,
                             const std::function<bool()>& askRemoveBlank) {
    RepairOutcome out;
    out.text.assign(bytes);
    out.repaired = RepairLineEndsInPlace(out.text, warnLoneCr, askRemoveBlank);
    return out;
}

// Returns true when the bytes were rewritten; on false they are untouched. Either callback may be
// empty: then nothing is warned of, or blank lines stay.
bool RepairLineEndsInPlace(std::string& bytes, const std::function<void()>& warnLoneCr,
                           const std::function<bool()>& askRemoveBlank) {
    // Scan: a carriage return not followed by a line feed is lone (the byte
    // after the first carriage return is read ahead and not counted); a
    // carriage return that ends a line without visible characters asks
    // once whether blank lines go.
    std::size_t lineCount = 0;
    bool loneCr = false, asked = false, removeBlank = false;
    // The scan can stop early once both questions are settled, as neither callback may run twice.
    for (std::size_t i = 0; i < bytes.size() && !(loneCr && asked); ++i) {
        const char c = bytes[i];
        if (c == '\r') {
            if (!loneCr) {
                const bool lineFeed = i + 1 < bytes.size() && bytes[i + 1] == '\n';
                if (i + 1 < bytes.size()) ++i;
                if (!lineFeed) {
                    if (warnLoneCr) warnLoneCr();
                    loneCr = true;
                }
            }
            // lineCount holds the bytes since the last carriage return, spaces included. In
            // "a\r\n\r\nb" it is 1 at the first return and 0 at the second, which asks.
            if (lineCount == 0 && !asked) {
                asked = true;
                removeBlank = askRemoveBlank && askRemoveBlank();
            }
            lineCount = 0;
        } else if (c != '\n') {
            ++lineCount;
        }
    }
    // Blank lines alone change nothing when the answer was to keep them.
    if (!loneCr && !removeBlank) return false;
    // Rewrite: every carriage return ends its line with CR LF (a blank one
    // is dropped when asked), the line feed after it is skipped.
    RepairOutcome out;
    out.text.reserve(bytes.size() + bytes.size() / 16);
    lineCount = 0;
    bool afterCr = false;
    for (const char c : bytes) {
        if (c == '\r') {
            // With removal on, "a\rb\r\n\r\nc" becomes "a\r\nb\r\nc": the lone return gains its
            // line feed and the blank line goes.
            if (!(removeBlank && lineCount == 0)) out.text += "\r\n";
            lineCount = 0;
            afterCr = true;
        } else if (c == '\n') {
            // A line feed with no carriage return before it stays a bare line feed.
            if (!afterCr) out.text += '\n';
            afterCr = false;
        } else {
            out.text += c;
            ++lineCount;
            afterCr = false;
        }
    }
    bytes.swap(out.text);
    return true;
}

bool ReadWholeFile(const std::string& path, std::string& bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    // Read into a string made at the file's size: a log searched from its
    // file is held once, not once in a stream and again in its copy.
    std::string read;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    in.seekg(0, std::ios::beg);
    // The size only reserves room; the loop below reads to the end whatever it says.
    if (size > 0) read.reserve(static_cast<std::size_t>(size) + 1);
    char buffer[65536];
    // The last, short read fails but still delivers bytes, so gcount has to be looked at as well
    // or the tail of the file would be lost.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0)
        read.append(buffer, static_cast<std::size_t>(in.gcount()));
    if (in.bad()) return false;
    // Swapped in only after a full read, so the caller's string keeps its content on failure.
    bytes.swap(read);
    return true;
}

// --- conditions ----------------------------------------------------------------

int OperatorCode(std::string_view text) {
    if (text == "Contains") return kOpContains;
    if (text == "Does Not Contain") return kOpNotContains;
    if (text == "And") return kOpAnd;
    if (text == "Or") return kOpOr;
    if (text == "Ignore") return kOpIgnore;
    // "<None>" ends up here too, as does any unknown text.
    return 0;
}

Condition BuildCondition(std::string_view opText, std::string_view searchText,
                         std::string_view combineText) {
    Condition c;
    c.op = OperatorCode(opText);
    c.combine = OperatorCode(combineText);
    if (!searchText.empty()) c.text.assign(searchText);
    return c;
}

namespace {

bool IsWordByte(char c) {
    // Without the cast a byte from 0x80 up could be negative, which isalnum does not allow. An
    // underscore is no word byte, so the whole word "foo" is found in "foo_bar".
    return std::isalnum(static_cast<unsigned char>(c)) != 0;
}

// The first occurrence of `text` in the zero-terminated `line` from `from`.
const char* Next(const char* from, const char* text, bool matchCase) {
    return matchCase ? std::strstr(from, text) : UiStrStr(from, text);
}

// `view` as a zero-terminated text: in `buffer` when it fits (the lines of a
// search always do), else in `heap`.
template <std::size_t N>
const char* Terminated(std::string_view view, char (&buffer)[N], std::string& heap) {
    // Strictly less, to leave room for the closing zero.
    if (view.size() < N) {
        std::memcpy(buffer, view.data(), view.size());
        buffer[view.size()] = '\0';
        return buffer;
    }
    // The result points into heap, so the caller must keep that string alive and unchanged while
    // using it.
    heap.assign(view);
    return heap.c_str();
}

} // namespace

bool Occurs(std::string_view lineView, std::string_view textView, unsigned options) {
    // Lines and texts end at their first zero byte. Nothing is allocated for
    // a line of a search.
    lineView = lineView.substr(0, lineView.find('\0'));
    textView = textView.substr(0, textView.find('\0'));
    char lineBuffer[4096];
    char textBuffer[512];
    std::string lineHeap, textHeap;
    const char* begin = Terminated(lineView, lineBuffer, lineHeap);
    const char* text = Terminated(textView, textBuffer, textHeap);
    const bool matchCase = options & kMatchCase;
    const char* end = begin + lineView.size();
    const char* at = Next(begin, text, matchCase);
    if (!(options & kWholeWords)) return at != nullptr;
    while (at) {
        const char* after = at + textView.size();
        const bool startOk = at == begin || !IsWordByte(at[-1]);
        const bool endOk = after >= end || !IsWordByte(*after);
        if (startOk && endOk) return true;
        // An empty text would be found at the same place again and the loop would not end.
        if (after >= end || textView.empty()) return false;
        // Goes on behind the rejected hit. For the whole word "log" in "logs log", the hit at 0
        // fails on the "s", and the next one, at 5, has a space before it and the line's end after
        // it.
        at = Next(after, text, matchCase);
    }
    return false;
}

// Works strictly from left to right without precedence: a Or b And c means (a or b) and c. The
// conditions are not const because each one receives the running result up to and including
// itself.
bool Evaluate(std::string_view line, std::vector<Condition>& conditions, unsigned options) {
    bool result = false;
    for (std::size_t i = 0; i < conditions.size(); ++i) {
        Condition& c = conditions[i];
        bool value = Occurs(line, c.text, options);
        if (c.op == kOpNotContains) value = !value;
        if (i == 0) {
            result = value;
        } else {
            // The combine that joins this row to the ones above is stored in the row before it.
            // "Ignore" takes away the lines this row matches, and every other code, 0 included,
            // acts as "And".
            switch (conditions[i - 1].combine) {
            case kOpOr:
                result = result || value;
                break;
            case kOpIgnore:
                result = result && !value;
                break;
            default:
                result = result && value;
                break;
            }
        }
        c.result = result;
    }
    // No conditions match no line.
    return !conditions.empty() && result;
}

// --- searches --------------------------------------------------------------------

namespace {

constexpr std::size_t kLinePiece = 2048;

// One line as the archive's line reader gives it: up to kLinePiece
// characters; a line feed, or a carriage return with the byte after it,
// ends it and is consumed.
std::string_view ReadPiece(std::string_view bytes, std::size_t& pos) {
    const std::size_t start = pos;
    std::size_t length = 0;
    // A longer line comes in several pieces, and SearchBytes numbers and tests each as a line:
    // 5000 bytes give 2048, 2048 and 904. Each call with bytes left moves pos on, so the caller's
    // loop ends.
    while (length < kLinePiece && pos < bytes.size()) {
        const char c = bytes[pos++];
        if (c == '\n') break;
        if (c == '\r') {
            if (pos < bytes.size()) ++pos;
            break;
        }
        ++length;
    }
    // A view into the caller's bytes, not a copy; SearchBytes works out match offsets from its
    // address.
    return bytes.substr(start, length);
}

std::string Numbered(long number, std::string_view line, std::string_view end) {
    char head[32];
    std::snprintf(head, sizeof head, "%08ld: ", number);
    std::string out(head);
    out.append(line.substr(0, line.find('\0')));
    out.append(end);
    return out;
}

} // namespace

// Takes the conditions by value because Evaluate writes into them. Empty input returns with
// neither summary nor error.
Matches SearchBytes(std::string_view bytes, std::vector<Condition> conditions, unsigned options) {
    Matches r;
    if (bytes.empty()) return r;
    // The casts matter: where char is signed, a plain byte would not equal 0xFF.
    if (bytes.size() >= 2 && uint8_t(bytes[0]) == 0xFF && uint8_t(bytes[1]) == 0xFE) {
        r.error = "cannot handle Unicode files\n";
        return r;
    }
    if (bytes.size() >= 2 && uint8_t(bytes[0]) == 0xFE && uint8_t(bytes[1]) == 0xFF) {
        r.error = "cannot handle reverse byte unicode\n";
        return r;
    }
    long number = 0;
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const std::string_view line = ReadPiece(bytes, pos);
        ++number;
        // Empty lines are counted but cannot match, not even a "Does Not Contain" condition.
        if (line.empty() || conditions.empty()) continue;
        if (Evaluate(line, conditions, options)) {
            // A line is shown up to its first zero byte, as a C string would be.
            const std::size_t shown = std::min(line.size(), line.find('\0'));
            r.matches.push_back({std::uint64_t(line.data() - bytes.data()), std::uint32_t(number),
                                 std::uint32_t(shown)});
        }
    }
    if (r.matches.empty()) {
        r.summary = "No matching items found";
    } else {
        char summary[32];
        std::snprintf(summary, sizeof summary, "%08ld ", long(r.matches.size()));
        r.summary = summary;
        r.summary += "Matching items found\r\n";
    }
    return r;
}

std::string ResultHead(long number) {
    char head[32];
    // The same head as in Numbered; the two formats must change together to keep result rows
    // alike.
    std::snprintf(head, sizeof head, "%08ld: ", number);
    return head;
}

SearchResult SearchFile(const std::string& path, std::vector<Condition> conditions,
                        unsigned options) {
    SearchResult r;
    std::string bytes;
    // An unreadable file gives an empty result without an error text, while a readable one without
    // matches still carries the summary.
    if (!ReadWholeFile(path, bytes)) return r;
    const Matches m = SearchBytes(bytes, std::move(conditions), options);
    r.error = m.error;
    // The matches hold only offsets, so bytes must stay unchanged until these rows are built.
    for (const Match& match : m.matches)
        r.text += Numbered(long(match.number),
                           std::string_view(bytes).substr(match.offset, match.length), "\r\n");
    r.text += m.summary;
    return r;
}

bool OccursInPaneLine(std::string_view line, std::string_view text, unsigned options) {
    return Occurs(line.substr(0, kLinePiece - 1), text, options);
}

std::string FindInLines(const std::vector<std::string>& lines, std::string_view text,
                        unsigned options, std::string_view lineEnd, long firstNumber) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string_view line = std::string_view(lines[i]).substr(0, kLinePiece - 1);
        // Lines that do not match still use up a number, so each row shows its line's place in the
        // list.
        if (OccursInPaneLine(line, text, options))
            out += Numbered(firstNumber + long(i), line, lineEnd);
    }
    return out;
}

// --- encodings -----------------------------------------------------------------

namespace {

constexpr char16_t kPictures = 0x2400; // control pictures: U+2400 + byte
constexpr char16_t kDeletePicture = 0x2421;

// The code point of a valid UTF-8 sequence at `i` (advanced past it), or -1.
long NextUtf8(std::string_view b, std::size_t& i) {
    // On -1 the position has not moved; the caller must step on by itself or it would loop
    // forever. E2 82 AC gives 0x20AC and moves by three.
    const auto c0 = static_cast<unsigned char>(b[i]);
    if (c0 < 0x80) {
        ++i;
        return c0;
    }
    int n = 0;
    long cp = 0, min = 0;
    // C0 and C1 could only start overlong forms, and lead bytes above F4 only code points beyond
    // U+10FFFF.
    if (c0 >= 0xC2 && c0 <= 0xDF) {
        n = 1;
        cp = c0 & 0x1F;
        min = 0x80;
    } else if (c0 >= 0xE0 && c0 <= 0xEF) {
        n = 2;
        cp = c0 & 0x0F;
        min = 0x800;
    } else if (c0 >= 0xF0 && c0 <= 0xF4) {
        n = 3;
        cp = c0 & 0x07;
        min = 0x10000;
    } else {
        return -1;
    }
    if (i + std::size_t(n) >= b.size()) return -1;
    for (int k = 1; k <= n; ++k) {
        const auto c = static_cast<unsigned char>(b[i + std::size_t(k)]);
        if ((c & 0xC0) != 0x80) return -1;
        cp = (cp << 6) | (c & 0x3F);
    }
    // Refuses overlong forms, such as E0 80 80 for 0, and surrogates, which UTF-8 may not hold.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
    i += std::size_t(n) + 1;
    return cp;
}

// Characters a shown text does not keep as they are.
bool Unkept(long cp) {
    // Control pictures already in a file could not be told from those Shown puts in, and
    // EncodeLine would turn them into control bytes.
    return (cp >= kPictures && cp <= kDeletePicture) || cp == 0x2028 || cp == 0x2029 ||
           cp == 0xFDD0 || cp == 0xFDD1 || cp == 0xFFFC;
}

char16_t Shown(unsigned char c) {
    if (c == 0x7F) return kDeletePicture;
    // The tab keeps its own code; byte 0x01 is shown as U+2401.
    if (c < 0x20 && c != '\t') return char16_t(kPictures + c);
    return c;
}

void PutUtf8(char32_t cp, std::string& out) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

} // namespace

TextEncoding DetectEncoding(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        const long cp = NextUtf8(bytes, i);
        // One bad or unkept sequence makes the whole text Latin-1, where each byte has a character
        // of its own and can be written back. Plain ASCII and empty text count as UTF-8.
        if (cp < 0 || Unkept(cp)) return TextEncoding::kLatin1;
    }
    return TextEncoding::kUtf8;
}

std::u16string DecodeLine(std::string_view bytes, TextEncoding encoding) {
    std::u16string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c < 0x80 || encoding == TextEncoding::kLatin1) {
            out += Shown(c);
            ++i;
            continue;
        }
        long cp = NextUtf8(bytes, i);
        if (cp < 0) { // not expected in a UTF-8 document: shown as Latin-1
            out += Shown(c);
            ++i;
            continue;
        }
        // Splits into a surrogate pair: U+1F600 less 0x10000 is 0xF600, which gives D83D and DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += char16_t(0xD800 + (cp >> 10));
            out += char16_t(0xDC00 + (cp & 0x3FF));
        } else {
            out += char16_t(cp);
        }
    }
    return out;
}

// Appends to out without clearing it and adds no line end.
void EncodeLine(std::u16string_view text, TextEncoding encoding, std::string& out) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        // Pictures are turned back before the encoding is considered, as DecodeLine puts them in
        // under both.
        if (c == kDeletePicture) {
            out += char(0x7F);
        } else if (c >= kPictures && c < kPictures + 0x20) {
            out += char(c - kPictures);
        } else if (encoding == TextEncoding::kLatin1 && c < 0x100) {
            out += char(c);
        } else {
            if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
                text[i + 1] <= 0xDFFF) {
                c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
                ++i;
            } else if (c >= 0xD800 && c <= 0xDFFF) {
                c = 0xFFFD; // a lone surrogate has no bytes
            }
            PutUtf8(c, out);
        }
    }
}

} // namespace logpad

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "logpad/settings.h"

namespace logpad {

std::string TempFileName() {
    // The configured folder is made on demand, but only its last level. A failed mkdir is not
    // looked at here, since mkstemp then fails and "" is returned.
    std::string folder = GetTmpDir();
    if (!folder.empty()) {
        ::mkdir(folder.c_str(), 0700);
    } else {
        const char* tmp = std::getenv("TMPDIR");
        // An empty TMPDIR counts as unset.
        folder = tmp && *tmp ? tmp : "/tmp";
    }
    std::string name = folder + "/padtXXXXXX";
    const int fd = ::mkstemp(name.data());
    if (fd < 0) return "";
    ::close(fd);
    // The empty file stays on disk to hold the name; deleting it is up to the caller.
    return name;
}

void RemoveTmpFolder() {
    const std::string folder = GetTmpDir();
    // rmdir removes only an empty folder, so one that still holds files stays. The TMPDIR or /tmp
    // fallback is not touched.
    if (!folder.empty()) ::rmdir(folder.c_str());
}

} // namespace logpad
