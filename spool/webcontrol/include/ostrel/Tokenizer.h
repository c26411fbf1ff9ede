#pragma once
// Splits a text into tokens. Mode CharacterSet: any single character of the
// delimiter text splits, runs of delimiters count as one before a token,
// and the rest after the last delimiter is the last token (possibly empty).
// Mode WholeText: the whole delimiter text splits, empty fields between two
// delimiters come back as empty tokens, and an empty rest gives no token.
#include <optional>
#include <string>

namespace ostrel {

class Tokenizer {
public:
    enum Mode { CharacterSet = 0, WholeText = 1 };

    Tokenizer(std::u16string text, std::u16string delimiters, Mode mode)
        : text_(std::move(text)), delimiters_(std::move(delimiters)), mode_(mode) {}

    // The next token, or none once the text is used up.
    std::optional<std::u16string> Next();

private:
    std::u16string text_;
    std::u16string delimiters_;
    Mode mode_;
    std::size_t position_ = 0;
    bool done_ = false;
};

} // namespace ostrel
