// KxDLLTestMagic: the tag check of a table of libraries, against two test
// modules (groundwork_tagmod with a scriptable tag of its own,
// groundwork_notagmod that only links the foundation) and the foundation.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "KxLibrary.h"
#include "KxMagic.h"

namespace {

struct Line {
    unsigned level;
    int mode;
    std::string text;
};
std::vector<Line> g_lines;

int Record(unsigned level, int mode, const char* text) {
    g_lines.push_back({level, mode, text});
    return 0;
}

constexpr uint64_t kTagModTag = 0x1122334455667788ULL;

class TagCheck : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("GROUNDWORK_TAGMOD_TAG");
        g_lines.clear();
        KxDBNewRegisterCallback(&Record);
    }
    void TearDown() override {
        KxDBNewRegisterCallback(nullptr);
        unsetenv("GROUNDWORK_TAGMOD_TAG");
    }
    static LIBRARY_CHECK_ST Row(const char* name, const char* id, uint64_t tag, uint32_t skip) {
        // Written fields start dirty: the check must clear them.
        return {name, id, tag, skip, 0xDEAD, 7, 7, 7, 99};
    }
    static std::vector<std::string> Texts() {
        std::vector<std::string> texts;
        for (const Line& line : g_lines) {
            EXPECT_EQ(line.level, 0u);
            EXPECT_EQ(line.mode, 1);
            texts.push_back(line.text);
        }
        return texts;
    }
};

TEST_F(TagCheck, GoodTableClearsTheFieldsAndChecksEveryRowOfALibrary) {
    LIBRARY_CHECK_ST rows[] = {
        Row("groundwork_tagmod.dll", nullptr, kTagModTag, 0),
        Row("groundwork.dll", nullptr, KxMagic::kGroundwork, 0), // as libgroundwork.so
        Row("groundwork_tagmod.dll", "second", kTagModTag, 0),
        Row("platform_testmod.dll", nullptr, 0, 1),
    };
    EXPECT_EQ(KxDLLTestMagic(nullptr, rows, 4), KxErrors::e_NoError);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        // The later row of the same library is checked with the first, which
        // alone was opened.
        EXPECT_EQ(rows[i].opened, i == 2 ? 0u : 1u);
        EXPECT_EQ(rows[i].checked, 1u);
        EXPECT_EQ(rows[i].verified, 1u);
        EXPECT_EQ(rows[i].result, 0);
        EXPECT_EQ(rows[i].retrieved, rows[i].expected);
    }
    // The tagless row is opened, never asked.
    EXPECT_EQ(rows[3].opened, 1u);
    EXPECT_EQ(rows[3].checked, 0u);
    EXPECT_EQ(rows[3].verified, 0u);
    EXPECT_EQ(rows[3].retrieved, 0u);
    EXPECT_EQ(rows[3].result, 0);
    EXPECT_TRUE(g_lines.empty());
}

// Every later row of the same name is checked with the first, its own
// no-tag flag notwithstanding.
TEST_F(TagCheck, LaterRowsOfTheSameNameAreCheckedWithTheFirst) {
    LIBRARY_CHECK_ST rows[] = {
        Row("groundwork_tagmod.dll", nullptr, kTagModTag, 0),
        Row("groundwork_tagmod.dll", "second", kTagModTag + 1, 1),
    };
    EXPECT_EQ(KxDLLTestMagic(nullptr, rows, 2), KxErrors::e_BadMagicNumber);
    EXPECT_EQ(rows[0].result, 0);
    EXPECT_EQ(rows[0].opened, 1u);
    EXPECT_EQ(rows[1].checked, 1u);
    EXPECT_EQ(rows[1].opened, 0u);
    EXPECT_EQ(rows[1].retrieved, kTagModTag);
    EXPECT_EQ(rows[1].result, KxErrors::e_BadMagicNumber);
}

TEST_F(TagCheck, EachFailureHasItsCodeAndLine) {
    struct Case {
        const char* what;
        LIBRARY_CHECK_ST row;
        int32_t result;
        std::string line;
    } cases[] = {
        {"missing tagless library", Row("no_such_library.dll", nullptr, 0, 1), 2032,
         "ERROR: KxDLLTestMagic(): failed opening no_such_library.dll, "},
        {"missing tagged library", Row("no_such_library.dll", nullptr, 5, 0), 2032,
         "ERROR: KxDLLTestMagic(): failed opening no_such_library.dll, "},
        // Only the foundation it links has a KxGetMagic: that is not the
        // library's own.
        {"library without a tag", Row("groundwork_notagmod.dll", nullptr, KxMagic::kGroundwork, 0),
         2034,
         "ERROR: KxDLLTestMagic(): failed to locate KxGetMagic, in library "
         "groundwork_notagmod.dll, "},
        {"wrong tag", Row("groundwork_tagmod.dll", nullptr, 0xABCDEF, 0), 2002,
         "ERROR: KxDLLTestMagic(): m_ExpectedMagic ( 0x0000000000ABCDEF ) != m_RetrievedMagic ( "
         "0x1122334455667788 ) \r\n"},
        {"unknown sub-system", Row("groundwork_tagmod.dll", "unknown", kTagModTag, 0), 9411,
         "ERROR: KxDLLTestMagic(): subsystem ID unknown, is invalid in groundwork_tagmod.dll.\r\n"},
        {"other failure", Row("groundwork_tagmod.dll", "broken", kTagModTag, 0), 20,
         "ERROR: KxDLLTestMagic(): from KxGetMagic, "},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_lines.clear();
        EXPECT_EQ(KxDLLTestMagic(nullptr, &c.row, 1), c.result);
        EXPECT_EQ(c.row.result, c.result);
        EXPECT_EQ(c.row.verified, 0u);
        const std::vector<std::string> texts = Texts();
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_EQ(texts[0].substr(0, c.line.size()), c.line);
    }
}

TEST_F(TagCheck, ReturnsTheFirstFailingRowInTableOrder) {
    setenv("GROUNDWORK_TAGMOD_TAG", "42", 1);
    LIBRARY_CHECK_ST rows[] = {
        Row("groundwork.dll", nullptr, KxMagic::kGroundwork, 0),
        Row("groundwork_tagmod.dll", nullptr, kTagModTag, 0),
        Row("no_such_library.dll", nullptr, 0, 1),
    };
    EXPECT_EQ(KxDLLTestMagic(nullptr, rows, 3), KxErrors::e_BadMagicNumber);
    EXPECT_EQ(rows[0].result, 0);
    EXPECT_EQ(rows[1].retrieved, 0x42u);
    EXPECT_EQ(rows[2].result, 2032);
    EXPECT_EQ(rows[2].opened, 0u);

    LIBRARY_CHECK_ST reversed[] = {rows[2], rows[1], rows[0]};
    EXPECT_EQ(KxDLLTestMagic(nullptr, reversed, 3), KxErrors::e_UnableToOpenLibrary);
    // Results of an earlier run are cleared, not kept.
    unsetenv("GROUNDWORK_TAGMOD_TAG");
    EXPECT_EQ(KxDLLTestMagic(nullptr, rows, 2), KxErrors::e_NoError);
    EXPECT_EQ(rows[1].result, 0);
}

TEST_F(TagCheck, AFolderNamesWhereTheLibrariesAre) {
    const char* bin = std::getenv("PLATE_BIN_DIR");
    ASSERT_NE(bin, nullptr);
    // The shared library's "lib" name is looked for in the folder too.
    LIBRARY_CHECK_ST rows[] = {Row("groundwork_tagmod.dll", nullptr, kTagModTag, 0),
                               Row("groundwork.dll", nullptr, KxMagic::kGroundwork, 0)};
    EXPECT_EQ(KxDLLTestMagic(bin, rows, 2), KxErrors::e_NoError);
    EXPECT_EQ(rows[1].verified, 1u);
    EXPECT_EQ(KxDLLTestMagic("/nonexistent-folder", rows, 2), KxErrors::e_UnableToOpenLibrary);
    EXPECT_EQ(rows[1].result, KxErrors::e_UnableToOpenLibrary);
}

} // namespace
