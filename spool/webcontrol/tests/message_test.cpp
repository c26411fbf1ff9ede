// The wide message text of the engine's web pipe.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ostrel/MessageW.h"

using namespace ostrel;

namespace {

std::u16string Create(int cls, int code, uint16_t id, int param, const std::u16string& s1,
                      const std::u16string& s2, int* result, std::size_t size = kMessageWChars) {
    std::vector<char16_t> out(size + 1, u'#');
    *result = KxCreateMessageW(cls, code, id, param, s1.c_str(), s2.c_str(), out.data(), size);
    return *result ? std::u16string() : std::u16string(out.data());
}

} // namespace

TEST(MessageW, BuildsTheTextBehindTheMark) {
    int r = -1;
    EXPECT_EQ(Create(3, 33, 1, 65538, u"empty1", u"empty2", &r), u"\xFEFF"
                                                                 u"3;33;1;65538;empty1;empty2");
    EXPECT_EQ(r, 0);
    EXPECT_EQ(Create(-1, 0, 65535, -7, u"", u"", &r), u"\xFEFF-1;0;65535;-7;;");
    for (std::size_t size : {0u, 1u, 2u}) {
        Create(0, 0, 0, 0, u"", u"", &r, size);
        EXPECT_EQ(r, 124) << size;
    }
}

TEST(MessageW, LongestText) {
    // "\xFEFF" + "0;0;0;0;" + ";" is 10 characters; the second string fills the rest.
    const struct {
        std::size_t total;
        int result;
    } cases[] = {{2301, 0}, {2302, 124}};
    for (const auto& c : cases) {
        int r = -1;
        const std::u16string text = Create(0, 0, 0, 0, u"", std::u16string(c.total - 10, u'x'), &r);
        EXPECT_EQ(r, c.result) << c.total;
        if (r == 0) {
            EXPECT_EQ(text.size(), c.total);
        }
    }
}

TEST(MessageW, ReadsTextsAndRefusesWhatDoesNotFit) {
    const struct {
        std::u16string text;
        int result;
        int cls, code, id, param;
        std::u16string s1, s2;
    } cases[] = {
        {u"\xFEFF"
         u"0;66;2;7;up;a;b;c",
         0, 0, 66, 2, 7, u"up", u"a;b;c"},
        {u"3;5;2;-4;;", 0, 3, 5, 2, -4, u"", u""},
        {u"1;2;70000;x;s;t", 0, 1, 2, 70000 & 0xFFFF, 0, u"s", u"t"},
        {u"\xFFFE"
         u"0;66;2;7;;",
         20, 0, 0, 0, 0, u"", u""},
        {u"0;66;2;7", 20, 0, 0, 0, 0, u"", u""},
        {u"0;66;2;7;" + std::u16string(16, u'a') + u";", 124, 0, 0, 0, 0, u"", u""},
        {u"0;66;2;7;;" + std::u16string(16, u'b'), 124, 0, 0, 0, 0, u"", u""},
        {u"0;66;2;7;;" + std::u16string(3000, u'b'), 124, 0, 0, 0, 0, u"", u""},
    };
    for (const auto& c : cases) {
        int cls = 0, code = 0, param = 0;
        uint16_t id = 0;
        char16_t s1[16] = {}, s2[16] = {};
        const int r = KxExtractMessageW(c.text.c_str(), &cls, &code, &id, &param, s1, 16, s2, 16);
        ASSERT_EQ(r, c.result) << std::string(c.text.begin(), c.text.begin() + 12);
        if (r) continue;
        EXPECT_EQ(cls, c.cls);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(id, c.id);
        EXPECT_EQ(param, c.param);
        EXPECT_EQ(std::u16string(s1), c.s1);
        EXPECT_EQ(std::u16string(s2), c.s2);
    }
}
