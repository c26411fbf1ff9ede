#pragma once
// The banner renderer's command file: options and their values, read from
// text whose lines end in CR CR LF, CR LF or LF.
//
// Words are separated by white space (line ends included). A word in double
// quotes is a value whatever it holds; inside it "\\" stands for a
// backslash and "\"" for a double quote (any other backslash is kept as it
// is), and a line end belongs to the value as "\r\n", so a quoted value may
// span lines. Every option is a name of the table below followed by its
// fixed number of values; an option given twice is kept twice (the last one
// counts when the image is made).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace typeblit {

struct Option {
    std::string name;                // "-o", "-box", ...
    std::vector<std::string> values; // as read (quotes and escapes removed)
};

struct ParseResult {
    std::vector<Option> options; // those read before any error
    std::string error;           // empty when the whole text was read
};

// Reads every option of `text`.
ParseResult ParseCommandText(std::string_view text);

// The number of values of an option name, none for a name that is not one.
std::optional<int> ValueCount(std::string_view name);

// One line of the record of the options read: the name and each value,
// separated by tabs; backslash, tab, CR and LF in values are written as
// "\\", "\t", "\r" and "\n".
std::string RecordLine(const Option& option);

} // namespace typeblit
