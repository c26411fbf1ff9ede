// Profile files: entries and whole sections are removed as well as written,
// and the rest of the file stays as it was.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/profile.h"
#include "platetest/temp.h"

namespace {

// Binary mode keeps "\r\n" as it is, so the comparisons below cover line ends too.
std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(Profile, NullKeyRemovesTheSectionAndNullValueTheKey) {
    platetest::TempDir dir;
    const std::string file = dir.path() + "/a.ini";
    // [FIND] and [Find] are one section name to the calls below. The temporary stream closes at
    // the end of the statement, so the text is on disk before the first call.
    std::ofstream(file, std::ios::binary)
        << "[FIND]\r\nS0=error\r\nS1=timeout\r\n[font]\r\nSIZE=100\r\n[Find]\r\nS2=late\r\n";

    // The [font] header stays although its only key is gone.
    EXPECT_TRUE(plat::write_private_profile_string("FONT", "size", nullptr, file.c_str()));
    EXPECT_EQ(Read(file), "[FIND]\r\nS0=error\r\nS1=timeout\r\n[font]\r\n[Find]\r\nS2=late\r\n");

    EXPECT_TRUE(plat::write_private_profile_string("find", nullptr, nullptr, file.c_str()));
    EXPECT_EQ(Read(file), "[font]\r\n") << "every section of the name goes";

    // Removing what is not there changes nothing and succeeds, with or
    // without the file.
    EXPECT_TRUE(plat::write_private_profile_string("Mail", nullptr, nullptr, file.c_str()));
    EXPECT_EQ(Read(file), "[font]\r\n");
    const std::string missing = dir.path() + "/none.ini";
    // A removal must not create the file as a side effect.
    EXPECT_TRUE(plat::write_private_profile_string("Mail", "To", nullptr, missing.c_str()));
    EXPECT_FALSE(std::ifstream(missing).good());

    // The section was removed above, so this write has to make it anew. The length read back is 3,
    // without the terminator.
    EXPECT_TRUE(plat::write_private_profile_string("FIND", "S0", "new", file.c_str()));
    char buffer[16];
    EXPECT_EQ(
        plat::get_private_profile_string("find", "s0", "", buffer, sizeof buffer, file.c_str()),
        3u);
    EXPECT_STREQ(buffer, "new");
}

TEST(Profile, ASectionIsReplacedWholeInItsPlace) {
    platetest::TempDir dir;
    const std::string file = dir.path() + "/b.ini";
    std::ofstream(file, std::ios::binary)
        << "[A]\r\nx=1\r\n[find]\r\nS0=old\r\nS1=older\r\n[B]\r\ny=2\r\n";
    // The new header takes the caller's spelling, [find] becoming [FIND], and S1 goes because it
    // is not in the new list.
    EXPECT_TRUE(plat::write_private_profile_section("FIND", {{"S0", "new"}}, file.c_str()));
    EXPECT_EQ(Read(file), "[A]\r\nx=1\r\n[FIND]\r\nS0=new\r\n[B]\r\ny=2\r\n");
    // An empty list removes the header too, leaving no empty section behind.
    EXPECT_TRUE(plat::write_private_profile_section("Find", {}, file.c_str()));
    EXPECT_EQ(Read(file), "[A]\r\nx=1\r\n[B]\r\ny=2\r\n");
    // A section that does not exist yet is added at the end.
    EXPECT_TRUE(plat::write_private_profile_section("C", {{"a", "b"}}, file.c_str()));
    EXPECT_EQ(Read(file), "[A]\r\nx=1\r\n[B]\r\ny=2\r\n[C]\r\na=b\r\n");
}

} // namespace
