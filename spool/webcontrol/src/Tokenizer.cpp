/*
 * Cuts a text into tokens, one per call, resuming at position_ until done_ is set. CharacterSet
 * mode splits at runs of delimiter characters; the other mode splits at the whole delimiter string
 * and gives empty tokens between adjacent ones.
 */
#include "ostrel/Tokenizer.h"

namespace ostrel {

std::optional<std::u16string> Tokenizer::Next() {
    if (done_) return std::nullopt;
    if (mode_ == CharacterSet) {
        const std::size_t start = text_.find_first_not_of(delimiters_, position_);
        if (start == std::u16string::npos) {
            // Trailing delimiters give one empty token before the end: "a=1;" split at "=;" yields
            // a, 1, an empty text, then nothing.
            done_ = true;
            return std::u16string();
        }
        const std::size_t end = text_.find_first_of(delimiters_, start);
        if (end == std::u16string::npos) {
            done_ = true;
            return text_.substr(start);
        }
        position_ = end + 1;
        return text_.substr(start, end - start);
    }
    const std::size_t end =
        delimiters_.empty() ? std::u16string::npos : text_.find(delimiters_, position_);
    if (end == std::u16string::npos) {
        done_ = true;
        // Here a text that ends with the delimiter gives no empty last token.
        if (position_ >= text_.size()) return std::nullopt;
        return text_.substr(position_);
    }
    std::u16string token = text_.substr(position_, end - position_);
    position_ = end + delimiters_.size();
    return token;
}

} // namespace ostrel
