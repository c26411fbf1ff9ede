// Tokenizer, trim functions and heap string arrays.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KxStringArray.h"
#include "KxTokenizer.h"

using namespace kxsup;

// The program is linked with its realloc and malloc wrapped: a test can make
// the next request for a given size fail.
namespace {
// Zero means no failure is armed. The value is matched by exact size and shared by the whole
// program, so a test arms it just before the call it aims at; left armed, it would fail the next
// request of that size anywhere.
std::size_t g_failReallocOfSize = 0;
std::size_t g_failMallocOfSize = 0;
} // namespace
// Declared here but defined nowhere: the linker's wrap option binds this name to the library's
// realloc and sends the program's own calls to the wrapper below.
extern "C" void* __real_realloc(void* block, std::size_t size);
extern "C" void* __wrap_realloc(void* block, std::size_t size) {
    if (g_failReallocOfSize != 0 && size == g_failReallocOfSize) {
        // Disarming before the null return makes just one request fail. It also serves as a
        // signal: a test that reads zero afterwards knows the request was really made.
        g_failReallocOfSize = 0;
        return nullptr;
    }
    return __real_realloc(block, size);
}
extern "C" void* __real_malloc(std::size_t size);
extern "C" void* __wrap_malloc(std::size_t size) {
    if (g_failMallocOfSize != 0 && size == g_failMallocOfSize) {
        g_failMallocOfSize = 0;
        return nullptr;
    }
    return __real_malloc(size);
}

namespace {

// Every token NextToken hands out, "<null>" standing for the final null.
std::vector<std::string> Tokens(const char* text, const char* delim, uint32_t mode,
                                int ignoreCase = 0) {
    Tokenizer* t = nullptr;
    EXPECT_EQ(TokenizerCreate(&t, text, delim, mode, -1, 0, ignoreCase), 1);
    std::vector<std::string> out;
    // The bound stops a tokenizer that never returns null from hanging the run. With more than ten
    // tokens the check after the loop fails.
    for (int i = 0; i < 10; ++i) {
        char* tok = TokenizerNextToken(t);
        if (!tok) break;
        out.emplace_back(tok);
        // Each token is a heap string that belongs to the caller.
        std::free(tok);
    }
    EXPECT_EQ(TokenizerNextToken(t), nullptr); // and it stays so
    TokenizerDestroy(&t);
    EXPECT_EQ(t, nullptr);
    return out;
}

using V = std::vector<std::string>;

int Count(const char* text, const char* delim, uint32_t mode, int ignoreCase) {
    Tokenizer* t = nullptr;
    TokenizerCreate(&t, text, delim, mode, -1, 0, ignoreCase);
    // A new tokenizer is counted, so no token has been taken from the text before.
    const int n = TokenizerCountTokens(t);
    TokenizerDestroy(&t);
    return n;
}

} // namespace

TEST(Tokenizer, SplitsAndCounts) {
    struct Case {
        const char* text;
        const char* delim;
        uint32_t mode;
        int ignoreCase;
        V tokens;
        int count;
    };
    // Tokens and count differ because empty fields are counted but not handed out: ",,," gives no
    // token and counts 3, while the end after a last separator adds nothing, so "a,b," counts 2.
    // In mode 1 each character of delim separates; in mode 0 the whole string does, so "a--b--c"
    // gives three tokens. In mode 2 delim is a keyword that must open the text and end as a word:
    // "WF_VERSION   2" gives "2" without the blanks, but "WF_VERSIONX 2" gives nothing.
    const Case cases[] = {
        {"abc\r\ndef", "\r\n", 1, 0, {"abc", "def"}, 3}, // the empty field between CR and LF counts
        {"a,,b", ",", 1, 0, {"a", "b"}, 3},
        {"a,b,", ",", 1, 0, {"a", "b"}, 2},
        {",,,", ",", 1, 0, {}, 3},
        {"one two\tthree", " \t", 1, 0, {"one", "two", "three"}, 3},
        {"x y", " ", 3, 0, {"x", "y"}, 1},
        {"WF_VERSION   2", "WF_VERSION", 2, 0, {"2"}, 1},
        {"WF_VERSIONX 2", "WF_VERSION", 2, 0, {}, 1},
        {"  WF_VERSION 2", "WF_VERSION", 2, 0, {}, 1},
        {"wf_version 3", "WF_VERSION", 2, 1, {"3"}, 1},
        {"WORKFLOW_ID 4", "WORKFLOW", 2, 0, {}, 1},
        {"a--b--c", "--", 0, 0, {"a", "b", "c"}, 3},
        {"--a--b", "--", 0, 0, {"a", "b"}, 3},
        {"A<SEP>b<sep>cdefgh\n", "<sep>", 0, 1, {"A", "b", "cdefgh"}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " / " + c.delim);
        EXPECT_EQ(Tokens(c.text, c.delim, c.mode, c.ignoreCase), c.tokens);
        EXPECT_EQ(Count(c.text, c.delim, c.mode, c.ignoreCase), c.count);
    }
}

TEST(Tokenizer, KeywordCountEndsAtTheTextsEnd) {
    // The second search of a count starts past the text; it finds nothing
    // and the count ends instead of searching on for ever.
    struct Case {
        const char* text;
        const char* keyword;
        int count;
    };
    // A count of 1 does not show that the keyword is there: "other" counts 1 just as "WF_VERSION
    // 2" does.
    const Case cases[] = {
        {"WF_VERSION 2", "WF_VERSION", 1},
        {"WF_VERSION", "WF_VERSION", 1},
        {"WF_VERSION 2 WF_VERSION 3", "WF_VERSION", 2},
        {"KEY", "KEY", 1},
        {"other", "WF_VERSION", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " / " + c.keyword);
        EXPECT_EQ(Count(c.text, c.keyword, 2, 0), c.count);
    }
}

TEST(Tokenizer, HasMoreTokensDoesNotAnnounceTheLastField) {
    Tokenizer* t = nullptr;
    ASSERT_EQ(TokenizerCreate(&t, "abc\r\ndef", "\r\n", 1, -1, 0, 0), 1);
    EXPECT_TRUE(TokenizerHasMoreTokens(t));
    char* tok = TokenizerNextToken(t);
    EXPECT_STREQ(tok, "abc");
    std::free(tok);
    // False although "def" is still to come. A loop that runs on this answer would lose the last
    // field; one that runs until NextToken returns null gets it.
    EXPECT_FALSE(TokenizerHasMoreTokens(t));
    tok = TokenizerNextToken(t);
    EXPECT_STREQ(tok, "def");
    std::free(tok);
    // The text is used up: nothing more is announced, nothing more comes.
    EXPECT_FALSE(TokenizerHasMoreTokens(t));
    EXPECT_EQ(TokenizerNextToken(t), nullptr);
    EXPECT_FALSE(TokenizerHasMoreTokens(t));
    TokenizerDestroy(&t);
}

TEST(Tokenizer, HasMoreTokensIsFalseOnceEveryTokenIsTaken) {
    struct Case {
        const char* text;
        const char* separators;
        int tokens;
    };
    // Each text ends in separators, so after its last token only empty fields are left, and these
    // must not be announced.
    for (const Case& c : {Case{"a,b,", ",", 2}, Case{"a,,b,,", ",", 2}, Case{"x;", ",;", 1}}) {
        SCOPED_TRACE(c.text);
        Tokenizer* t = nullptr;
        ASSERT_EQ(TokenizerCreate(&t, c.text, c.separators, 1, -1, 0, 0), 1);
        for (int i = 0; i < c.tokens; ++i) {
            char* tok = TokenizerNextToken(t);
            ASSERT_NE(tok, nullptr);
            std::free(tok);
        }
        EXPECT_FALSE(TokenizerHasMoreTokens(t));
        EXPECT_EQ(TokenizerNextToken(t), nullptr);
        TokenizerDestroy(&t);
    }
}

TEST(Tokenizer, OneLineReadWithTwoDelimiters) {
    Tokenizer* t = nullptr;
    ASSERT_EQ(TokenizerCreate(&t, "WF_VERSION 2 x", "WF_VERSION", 2, -1, 0, 0), 1);
    char* value = TokenizerNextToken(t);
    EXPECT_STREQ(value, "2 x");
    std::free(value);
    // The new delimiter works on the text behind the keyword once more: "2 x" was already handed
    // out whole, and the blank now cuts "2" from that same text.
    ASSERT_EQ(TokenizerSetDelimiter(t, " ", 1), 1);
    char* first = TokenizerNextToken(t);
    EXPECT_STREQ(first, "2");
    std::free(first);
    TokenizerDestroy(&t);
}

TEST(Tokenizer, CreationAndDelimiterErrors) {
    Tokenizer* t = nullptr;
    // An empty delimiter does not fail the creation; it is stored as null, and every later call on
    // this tokenizer has to cope with that.
    ASSERT_EQ(TokenizerCreate(&t, "abc", "", 1, -1, 0, 0), 1);
    EXPECT_EQ(t->delimiter, nullptr);
    EXPECT_EQ(TokenizerSetDelimiter(t, ",", 1), 0);
    EXPECT_EQ(TokenizerNextToken(t), nullptr);
    EXPECT_EQ(TokenizerCountTokens(t), 0);
    TokenizerDestroy(&t);
    EXPECT_EQ(TokenizerSetDelimiter(nullptr, ",", 1), 0);
    EXPECT_EQ(TokenizerDestroy(nullptr), 1);
    // A null text is accepted as well and acts as a text without tokens.
    ASSERT_EQ(TokenizerCreate(&t, nullptr, ",", 1, -1, 0, 0), 1);
    EXPECT_EQ(TokenizerHasMoreTokens(t), 0);
    TokenizerDestroy(&t);
}

TEST(Tokenizer, NthToken) {
    struct Case {
        const char* text;
        const char* delim;
        int n;
        const char* expect;
    };
    // The index starts at 0, and one below 0 or past the last token gives null. The "aXbxc" row
    // shows that case is ignored: "X" separates too, which makes "c" token 2.
    const Case cases[] = {
        {"a,b,c", ",", 0, "a"},      {"a,b,c", ",", 2, "c"}, {"a,b,c", ",", 3, nullptr},
        {"a,b,c", ",", -1, nullptr}, {"", ",", 0, nullptr},  {"aXbxc", "x", 2, "c"},
    };
    for (const Case& c : cases) {
        char* tok = GetNthToken(c.text, c.delim, c.n);
        if (c.expect) {
            EXPECT_STREQ(tok, c.expect);
        } else {
            EXPECT_EQ(tok, nullptr);
        }
        std::free(tok);
    }
}

TEST(Tokenizer, Trims) {
    // The string must be on the heap, since the trim takes the pointer's address and can put a
    // shorter block in its place.
    char* s = strdup("  \tx");
    EXPECT_EQ(TrimLeadingChars(&s, " \t"), 3);
    EXPECT_STREQ(s, "x");
    EXPECT_EQ(TrimLeadingChars(&s, " \t"), 0);
    std::free(s);
    char* empty = strdup("");
    // The result is the number of characters removed, with -1 for an empty string, so 0 means that
    // there was nothing to trim.
    EXPECT_EQ(TrimLeadingChars(&empty, " "), -1);
    EXPECT_EQ(TrimTrailingBlanks(&empty), 0);
    std::free(empty);

    char* blanks = strdup(" \t \t");
    // A yes or no, not a count: four blanks go and the result is still 1.
    EXPECT_EQ(TrimTrailingBlanks(&blanks), 1);
    EXPECT_STREQ(blanks, "");
    std::free(blanks);
    char* abc = strdup("abc \t");
    EXPECT_EQ(TrimTrailingBlanks(&abc), 1);
    EXPECT_STREQ(abc, "abc");
    std::free(abc);
}

TEST(Tokenizer, TrimLeadingCharsWithoutMemoryLeavesTheStringUnchanged) {
    char* s = strdup("  \tkeep-this-text-of-31-letters");
    const std::string before = s;
    // The text has 31 characters and loses 3, so the shorter block needs 28 plus the terminator,
    // 29 bytes.
    g_failMallocOfSize = before.size() - 3 + 1;
    EXPECT_EQ(TrimLeadingChars(&s, " \t"), -1);
    EXPECT_EQ(g_failMallocOfSize, 0u) << "the shorter block was not asked for";
    // The check above does not stop the test, so a failure still armed is cleared here before it
    // can hit a later request.
    g_failMallocOfSize = 0;
    EXPECT_EQ(std::string(s), before);
    EXPECT_EQ(TrimLeadingChars(&s, " \t"), 3);
    EXPECT_EQ(std::string(s), before.substr(3));
    std::free(s);
}

TEST(StringArray, CopyFreeSplitJoin) {
    char* source[] = {strdup("x"), nullptr, strdup("z")};
    char** copy = Copy2DStringArray(source, 3);
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy[0], "x");
    EXPECT_EQ(copy[1], nullptr);
    EXPECT_STREQ(copy[2], "z");
    EXPECT_NE(copy[0], source[0]);
    // The array does not carry its length; the caller must pass it.
    EXPECT_EQ(Free2DArray(&copy, 0), 0); // refused, nothing freed
    EXPECT_EQ(Free2DArray(&copy, 3), 1);
    EXPECT_EQ(copy, nullptr);
    EXPECT_EQ(Copy2DStringArray(nullptr, 3), nullptr);
    std::free(source[0]);
    std::free(source[2]);

    struct SplitCase {
        const char* text;
        const char* delim;
        int largest;
        V expect;
    };
    const SplitCase splits[] = {
        {"a,b,c", ",", -1, {"a", "b", "c"}},
        {"a,b,c", ",", 2, {"a", "b"}},
        {"one\n;two\n", ";", -1, {"one", "two"}},
        // Only line feeds are taken off: a carriage return stays with its token.
        {"one\r\n;two\r\n", ";", -1, {"one\r", "two\r"}},
        {"a,\r\n", ",", -1, {"a", "\r"}},
        {"", ",", -1, {}},
    };
    for (const SplitCase& c : splits) {
        SCOPED_TRACE(c.text);
        char** array = nullptr;
        const int n = SplitToStringArray(c.text, c.delim, c.largest, &array);
        // Stops the test on a wrong count, so the loop below cannot index past either array.
        ASSERT_EQ(n, static_cast<int>(c.expect.size()));
        for (int i = 0; i < n; ++i)
            EXPECT_EQ(std::string(array[i]), c.expect[std::size_t(i)]);
        // An empty result leaves the array null, so there is nothing to free.
        if (n)
            Free2DArray(&array, c.largest == -1 ? n : c.largest);
        else
            EXPECT_EQ(array, nullptr);
    }

    char* xyz[] = {strdup("x"), strdup("y"), strdup("z"), nullptr};
    char* two = JoinStringArray(xyz, ", ", 2);
    EXPECT_STREQ(two, "x, y");
    // With -1 the join runs up to the null entry that closes the array.
    char* all = JoinStringArray(xyz, ", ", -1);
    EXPECT_STREQ(all, "x, y, z");
    EXPECT_EQ(JoinStringArray(xyz, ", ", 5), nullptr); // the array ends first
    EXPECT_EQ(JoinStringArray(xyz, nullptr, 2), nullptr);
    std::free(two);
    std::free(all);
    for (char* s : xyz)
        std::free(s);
}

TEST(StringArray, SplitThatCannotGrowFailsAndLeavesTheStoredStrings) {
    // The array of unknown length grows by one pointer per string; the growth
    // to two pointers fails.
    char** array = nullptr;
    // The first string asks for one pointer and passes; the second asks for two and fails.
    g_failReallocOfSize = 2 * sizeof(char*);
    EXPECT_EQ(SplitToStringArray("a,b,c", ",", -1, &array), 0);
    EXPECT_EQ(g_failReallocOfSize, 0u) << "the growth was not attempted";
    // Zero is also the result for an empty text, but here the array is not null: it holds "a", and
    // the caller must free it with length 1.
    ASSERT_NE(array, nullptr);
    EXPECT_STREQ(array[0], "a");
    EXPECT_EQ(Free2DArray(&array, 1), 1);
}
