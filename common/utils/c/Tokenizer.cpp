#include "KxTokenizer.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "kxlist.h"

namespace kxsup {
namespace {

char* CopyOrNull(const char* text) {
    return (text && *text) ? KxStringDuplicateString(text) : nullptr;
}

bool SameText(const char* a, const char* b, std::size_t n, bool ignoreCase) {
    return (ignoreCase ? ::strncasecmp(a, b, n) : std::strncmp(a, b, n)) == 0;
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

std::size_t TokenizerCountLeading(const char* text, const char* set) {
    return (text && set) ? std::strspn(text, set) : 0;
}

// Drops the first n characters of the text.
void TokenizerCutLeading(Tokenizer* t, std::size_t n) {
    if (!t->text || n == 0) return;
    std::memmove(t->text, t->text + n, std::strlen(t->text + n) + 1);
}

void TokenizerSkipDelimiters(Tokenizer* t) {
    if (!t->text || !*t->text) return;
    TokenizerCutLeading(t, TokenizerCountLeading(t->text, t->delimiter));
}

int32_t TokenizerFindCharSet(Tokenizer* t, int32_t start, bool peek) {
    t->delimiterLength = 1;
    std::size_t from = start < 0 ? 0 : static_cast<std::size_t>(start);
    if (!peek) {
        TokenizerSkipDelimiters(t);
        from = 0;
        if (!*t->text) {
            t->position = -1;
            return 0;
        }
    }
    const std::size_t len = std::strlen(t->text);
    if (from > len) {
        t->position = -1;
        return 0;
    }
    const char* searched = t->text + from;
    const std::size_t pos = std::strcspn(searched, t->delimiter);
    if (peek) {
        const std::size_t slen = std::strlen(searched);
        const bool single = slen == 1 && std::strchr(t->delimiter, searched[0]) != nullptr;
        if (single || pos == slen) {
            t->position = -1;
            return 0;
        }
    }
    t->position = static_cast<int32_t>(from + pos);
    t->delimiterLength = 0;
    return std::size_t(t->position) + 1 >= len ? 1 : 0;
}

int32_t TokenizerFindKeyword(Tokenizer* t, int32_t start, bool peek) {
    const std::size_t klen = std::strlen(t->delimiter);
    t->delimiterLength = static_cast<uint32_t>(klen);
    const std::size_t from = start < 0 ? 0 : static_cast<std::size_t>(start);
    const std::size_t len = std::strlen(t->text);
    if (from > len || len - from < klen) {
        t->position = start;
        return 0;
    }
    if (!SameText(t->text + from, t->delimiter, klen, t->ignoreCase != 0)) {
        t->position = -1;
        return 0;
    }
    std::size_t pos = from + klen;
    if (!peek) {
        if (t->text[pos] != '\0' && !IsBlank(t->text[pos])) {
            t->position = -1;
            return 0;
        }
        while (IsBlank(t->text[pos]))
            ++pos;
        t->delimiterLength = 0;
    }
    t->position = static_cast<int32_t>(pos);
    return pos + t->delimiterLength >= len ? 1 : 0;
}

int32_t TokenizerFindString(Tokenizer* t, int32_t start, bool peek) {
    const std::size_t dlen = std::strlen(t->delimiter);
    const std::size_t from = start < 0 ? 0 : static_cast<std::size_t>(start);
    for (;;) {
        t->delimiterLength = static_cast<uint32_t>(dlen);
        const std::size_t len = std::strlen(t->text);
        if (from > len) {
            t->position = -1;
            return 0;
        }
        if (len - from <= dlen) { // the rest is the last token
            t->position = static_cast<int32_t>(len);
            t->delimiterLength = 0;
            return 1;
        }
        std::size_t found = len;
        for (std::size_t i = from; i + dlen <= len; ++i) {
            if (SameText(t->text + i, t->delimiter, dlen, t->ignoreCase != 0)) {
                found = i;
                break;
            }
        }
        if (found == 0 && !peek) {
            // A delimiter at the very front separates nothing: drop it and
            // scan the shortened text again from its start.
            TokenizerCutLeading(t, dlen);
            continue;
        }
        if (found == len) {
            if (peek) {
                t->position = -1;
                return 0;
            }
            // The remainder is the last token, without a final line feed.
            // Mend: the line feed is consumed with the token; left behind it
            // would come back from the next call as a token of its own.
            const bool lineFeed = t->text[len - 1] == '\n';
            t->position = static_cast<int32_t>(lineFeed ? len - 1 : len);
            t->delimiterLength = lineFeed ? 1 : 0;
            return 1;
        }
        t->position = static_cast<int32_t>(found);
        return found + dlen >= len ? 1 : 0;
    }
}

} // namespace

int32_t TokenizerCreate(Tokenizer** out, const char* text, const char* delimiter, uint32_t mode,
                        int32_t position, uint32_t delimiterLength, int32_t ignoreCase) {
    if (!out) return 0;
    *out = nullptr;
    auto* t = static_cast<Tokenizer*>(std::calloc(1, sizeof(Tokenizer)));
    if (!t) return 0;
    t->mode = mode;
    t->position = position;
    t->delimiterLength = delimiterLength;
    t->ignoreCase = ignoreCase;
    t->text = CopyOrNull(text);
    t->delimiter = CopyOrNull(delimiter);
    if ((text && *text && !t->text) || (delimiter && *delimiter && !t->delimiter)) {
        TokenizerDestroy(&t);
        return 0;
    }
    *out = t;
    return 1;
}

int32_t TokenizerDestroy(Tokenizer** tokenizer) {
    if (tokenizer && *tokenizer) {
        std::free((*tokenizer)->text);
        std::free((*tokenizer)->delimiter);
        std::free(*tokenizer);
        *tokenizer = nullptr;
    }
    return 1;
}

int32_t TokenizerSetDelimiter(Tokenizer* tokenizer, const char* delimiter, uint32_t mode) {
    if (!tokenizer || !tokenizer->delimiter) return 0;
    std::free(tokenizer->delimiter);
    tokenizer->delimiter = CopyOrNull(delimiter);
    if (!tokenizer->delimiter) return 0;
    tokenizer->mode = mode;
    return 1;
}

int32_t TokenizerFind(Tokenizer* tokenizer, int32_t start, int32_t peek) {
    Tokenizer* t = tokenizer;
    if (!t || !t->text || !*t->text || !t->delimiter) return 0;
    switch (t->mode) {
    case kTokenizerString:
        return TokenizerFindString(t, start, peek != 0);
    case kTokenizerKeyword:
        return TokenizerFindKeyword(t, start, peek != 0);
    default:
        return TokenizerFindCharSet(t, start, peek != 0);
    }
}

char* TokenizerNextToken(Tokenizer* tokenizer) {
    Tokenizer* t = tokenizer;
    if (!t || !t->text || !*t->text || !t->delimiter) return nullptr;
    TokenizerFind(t, -1, 0);
    if (!t->text || !*t->text || t->position < 0) {
        if (t->text && !*t->text) {
            std::free(t->text);
            t->text = nullptr;
        }
        return nullptr;
    }
    char* token = KxStringSubString(t->text, 0, t->position);
    const std::size_t len = std::strlen(t->text);
    std::size_t cut = std::size_t(t->position) + t->delimiterLength;
    if (cut > len) cut = len;
    char* rest = KxStringDuplicateString(t->text + cut);
    std::free(t->text);
    t->text = rest;
    if (!token || !rest) {
        std::free(token);
        std::free(t->text);
        t->text = nullptr;
        return nullptr;
    }
    if (t->mode == kTokenizerKeyword) {
        std::free(token);
        return KxStringDuplicateString(t->text);
    }
    TokenizerSkipDelimiters(t);
    return token;
}

int32_t TokenizerHasMoreTokens(Tokenizer* tokenizer) {
    // Mend: once the last token is taken the text is empty, and the search
    // leaves the position of that token behind; an empty text has no more
    // tokens rather than announcing one from the stale position.
    if (!tokenizer || !tokenizer->text || !*tokenizer->text || !tokenizer->delimiter) return 0;
    TokenizerFind(tokenizer, -1, 1);
    return tokenizer->position >= 0 ? 1 : 0;
}

int32_t TokenizerCountTokens(Tokenizer* tokenizer) {
    Tokenizer* t = tokenizer;
    if (!t || !t->text || !t->delimiter) return 0;
    if (t->mode == kTokenizerSingle) return 1;
    int32_t count = 0;
    int32_t start = -1;
    const std::size_t len = std::strlen(t->text);
    for (;;) {
        // Mend: a search from the text's end or past it finds nothing, but the
        // keyword search then leaves the position at the start it was given,
        // not -1; in keyword mode the count never ended. Nothing can be found
        // there in any mode, so stopping changes no count. For the same
        // reason a keyword search that leaves the position at its start found
        // nothing (a match lies behind the keyword) and is not counted.
        if (start >= 0 && static_cast<std::size_t>(start) >= len) break;
        t->position = -1;
        const int32_t atEnd = TokenizerFind(t, start, 1);
        if (t->position < 0) break;
        if (t->mode == kTokenizerKeyword && start >= 0 && t->position == start) break;
        if (!atEnd) ++count;
        start = t->position + static_cast<int32_t>(t->delimiterLength) + 1;
    }
    return count + 1;
}

char* GetNthToken(const char* text, const char* delimiter, int32_t n) {
    if (!text || !*text || !delimiter || !*delimiter || n < 0) return nullptr;
    Tokenizer* t = nullptr;
    if (!TokenizerCreate(&t, text, delimiter, kTokenizerString, -1, 0, 1)) return nullptr;
    char* token = nullptr;
    for (int32_t i = 0; i <= n; ++i) {
        std::free(token);
        token = TokenizerNextToken(t);
        if (!token) break;
    }
    TokenizerDestroy(&t);
    return token;
}

int32_t TrimLeadingChars(char** string, const char* set) {
    if (!string || !*string || !**string || !set) return -1;
    const std::size_t n = std::strspn(*string, set);
    if (n == 0) return 0;
    const std::size_t len = std::strlen(*string);
    // Mend: the shorter block is allocated before anything moves, so that
    // running out of memory leaves the string unchanged (-1) instead of
    // trimmed behind a count that claimed success.
    char* shrunk = static_cast<char*>(std::malloc(len - n + 1));
    if (!shrunk) return -1;
    std::memcpy(shrunk, *string + n, len - n + 1);
    std::free(*string);
    *string = shrunk;
    return static_cast<int32_t>(n);
}

int32_t TrimTrailingBlanks(char** string) {
    if (!string || !*string || !**string) return 0;
    std::size_t len = std::strlen(*string);
    while (len > 0 && IsBlank((*string)[len - 1]))
        --len;
    (*string)[len] = '\0';
    char* shrunk = static_cast<char*>(std::realloc(*string, len + 1));
    if (!shrunk) return 0;
    *string = shrunk;
    return 1;
}

} // namespace kxsup
