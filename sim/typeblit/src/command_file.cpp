/*
 * Turns the text of a command file into options with their values, and options into record lines.
 * ParseCommandText pulls words one at a time from a Scanner over the caller's text, and a table of
 * option names tells it how many of the next words are values. The scanner gives no word both at
 * the end of the text and on an unclosed quote, so the parser asks for its error text to tell the
 * two apart. The first error ends the reading, and the options completed before it stay in the
 * result.
 */
#include "command_file.h"

#include <array>
#include <cstring>

namespace typeblit {
namespace {

struct Entry {
    const char* name;
    int values;
};

// Names are matched exactly, case included. MakeSettings indexes the values by these counts
// without checking them, so a count changed here must agree with what its branch reads.
constexpr std::array<Entry, 15> kOptions{{
    {"-nowrap", 0},
    {"-clip", 0},
    {"-invert", 0},
    {"-cmp", 1},
    {"-o", 1},
    {"-i", 1},
    {"-t", 1},
    {"-r", 2},
    {"-tr", 1},
    {"-p", 1},
    {"-ro", 2},
    {"-box", 4},
    {"-colourvalue", 1},
    {"-colourformat", 1},
    {"-planeformat", 1},
}};

struct Word {
    std::string text;
    // Keeps a quoted "-o" from passing as an option name; for a value it makes no difference.
    bool quoted = false;
};

// Splits the text into words; reports an unterminated quote.
class Scanner {
public:
    // Only a view is kept, so the text must outlive the scanner.
    explicit Scanner(std::string_view text) : text_(text) {}

    // The next word, none at the end of the text or on an error.
    std::optional<Word> Next() {
        SkipBlanks();
        if (pos_ >= text_.size()) return std::nullopt;
        Word word;
        if (text_[pos_] == '"') {
            word.quoted = true;
            ++pos_;
            for (;;) {
                if (pos_ >= text_.size()) {
                    error_ = "a quoted value is not closed";
                    return std::nullopt;
                }
                const char c = text_[pos_];
                if (c == '"') {
                    ++pos_;
                    break;
                }
                // A line end of one, two or three characters becomes CR LF in the value. A lone CR
                // is not a line end here and is copied as it is.
                if (const std::size_t n = LineEnd(pos_)) {
                    word.text += "\r\n";
                    pos_ += n;
                    continue;
                }
                // Taking both characters at once keeps an escaped quote from being seen as the
                // closing one. In C:\temp the backslash stays, because a t follows it.
                if (c == '\\' && pos_ + 1 < text_.size() &&
                    (text_[pos_ + 1] == '\\' || text_[pos_ + 1] == '"')) {
                    word.text += text_[pos_ + 1];
                    pos_ += 2;
                    continue;
                }
                word.text += c;
                ++pos_;
            }
            // A quoted value runs to its closing quote; what touches it
            // belongs to the next word.
            return word;
        }
        // A quote also ends a plain word, so -t"abc" gives -t and then abc. At least one character
        // is taken here, since blanks and a leading quote were dealt with above.
        while (pos_ < text_.size() && !IsBlank(pos_) && text_[pos_] != '"')
            word.text += text_[pos_++];
        return word;
    }

    const std::string& error() const { return error_; }

private:
    // The length of the line end at `at` (CR CR LF, CR LF or LF), else 0.
    std::size_t LineEnd(std::size_t at) const {
        const std::string_view rest = text_.substr(at);
        if (rest.starts_with("\r\r\n")) return 3;
        if (rest.starts_with("\r\n")) return 2;
        if (rest.starts_with("\n")) return 1;
        return 0;
    }
    bool IsBlank(std::size_t at) const {
        const char c = text_[at];
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
    }
    void SkipBlanks() {
        while (pos_ < text_.size() && IsBlank(pos_))
            ++pos_;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    std::string error_;
};

// Appends to `out`. The backslash is escaped too, so that a real tab and a backslash followed by t
// stay different in the record.
void Escape(std::string& out, const std::string& value) {
    for (const char c : value) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\n':
            out += "\\n";
            break;
        default:
            out += c;
        }
    }
}

} // namespace

std::optional<int> ValueCount(std::string_view name) {
    for (const Entry& e : kOptions)
        if (name == e.name) return e.values;
    return std::nullopt;
}

ParseResult ParseCommandText(std::string_view text) {
    ParseResult result;
    Scanner scanner(text);
    for (;;) {
        std::optional<Word> word = scanner.Next();
        if (!word) break;
        const std::optional<int> count = word->quoted ? std::nullopt : ValueCount(word->text);
        if (!count) {
            result.error = "not an option: \"" + word->text + "\"";
            return result;
        }
        Option option{word->text, {}};
        // The next words are taken as values whatever they look like: "-o -i" makes "-i" the
        // output name.
        for (int i = 0; i < *count; ++i) {
            std::optional<Word> value = scanner.Next();
            if (!value) {
                result.error = scanner.error().empty()
                                   ? option.name + " needs " + std::to_string(*count) + " value(s)"
                                   : scanner.error();
                return result;
            }
            option.values.push_back(std::move(value->text));
        }
        result.options.push_back(std::move(option));
    }
    // The loop also ends when a quote is left open where an option was due; this passes that error
    // on and stays empty after a full read.
    result.error = scanner.error();
    return result;
}

std::string RecordLine(const Option& option) {
    std::string line = option.name;
    for (const std::string& value : option.values) {
        line += '\t';
        Escape(line, value);
    }
    line += '\n';
    return line;
}

} // namespace typeblit
