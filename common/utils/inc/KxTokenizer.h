#pragma once
// A tokenizer over its own heap copy of a text: splitting at any of a set of
// separator characters, at a whole delimiter string, or reading the value
// behind a keyword at the start of a line. Every token handed out is a new
// heap string that the caller frees with free().
#include <cstdint>

namespace kxsup {

enum : uint32_t {
    kTokenizerString = 0,  // the delimiter is one whole string
    kTokenizerCharSet = 1, // the delimiter is a set of separator characters
    kTokenizerKeyword = 2, // the delimiter is a keyword; the token is its value
    kTokenizerSingle = 3,  // a character set whose token count is always 1
};

struct Tokenizer {
    uint32_t mode;
    char* text;      // what is left to read, or null
    char* delimiter; // own copy, or null
    int32_t position;
    uint32_t delimiterLength;
    int32_t ignoreCase;
};

// 1 and the new tokenizer in *out; 0 when out of memory. A null or empty text
// or delimiter leaves that field null.
int32_t TokenizerCreate(Tokenizer** out, const char* text, const char* delimiter, uint32_t mode,
                        int32_t position, uint32_t delimiterLength, int32_t ignoreCase);
int32_t TokenizerDestroy(Tokenizer** tokenizer);
int32_t TokenizerSetDelimiter(Tokenizer* tokenizer, const char* delimiter, uint32_t mode);
char* TokenizerNextToken(Tokenizer* tokenizer);
int32_t TokenizerHasMoreTokens(Tokenizer* tokenizer);
int32_t TokenizerCountTokens(Tokenizer* tokenizer);
// Token n (from 0) of the text split at the whole delimiter, case ignored.
char* GetNthToken(const char* text, const char* delimiter, int32_t n);
// Removes leading characters of the set; how many, or -1.
int32_t TrimLeadingChars(char** string, const char* set);
// Removes trailing blanks and tabs; 1, or 0 for a null or empty string.
int32_t TrimTrailingBlanks(char** string);

// The search behind the calls above: 1 when the match reaches the end of the
// text. `start` -1 means the beginning.
int32_t TokenizerFind(Tokenizer* tokenizer, int32_t start, int32_t peek);

} // namespace kxsup
