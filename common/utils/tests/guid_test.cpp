/*
 * Checks the conversion of identifiers between text, the GuidC object and the raw GUID structure.
 * Text goes in through FromString or stream extraction and comes back through ToString or stream
 * insertion, so the tests compare what is written with what was read. Text that does not convert
 * yields error 9400 and a log line, which the tests look up through LogCapture.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "KxGuid.h"
#include "log_capture.h"

namespace {

// A non-zero braces argument puts the text in braces; 0 gives the bare 36 characters.
std::string text_of(const GuidC& g, int braces) {
    std::ostringstream s;
    g.ToString(s, braces);
    return s.str();
}

TEST(Guid, TextFormsRoundTrip) {
    // Braces are dropped wherever they stand, even in the middle as in the third case. What
    // remains must be 36 characters with the dashes in their places and hex digits elsewhere. A
    // leading blank is not dropped and makes the text invalid.
    struct Case {
        const char* text;
        KxErrors::KxErrorT result;
        const char* written; // lower case with braces, when it converts
    } cases[] = {
        {"6b29fc40-ca47-1067-b31d-00dd010662da", KxErrors::e_NoError,
         "{6b29fc40-ca47-1067-b31d-00dd010662da}"},
        {"{6B29FC40-CA47-1067-B31D-00DD010662DA}", KxErrors::e_NoError,
         "{6b29fc40-ca47-1067-b31d-00dd010662da}"},
        {"6b29{fc40-ca47-1067-b31d-00dd01}0662da}}", KxErrors::e_NoError,
         "{6b29fc40-ca47-1067-b31d-00dd010662da}"},
        {" {6b29fc40-ca47-1067-b31d-00dd010662da}", KxErrors::KxErrorT(9400), nullptr},
        {"6b29fc40-ca47-1067-b31d-00dd010662d", KxErrors::KxErrorT(9400), nullptr},
        {"6b29fc40ca47-1067-b31d-00dd010662da0", KxErrors::KxErrorT(9400), nullptr},
        {"6b29fc40-ca47-1067-b31d-00dd010662dg", KxErrors::KxErrorT(9400), nullptr},
        {"", KxErrors::KxErrorT(9400), nullptr},
    };
    LogCapture capture;
    for (const auto& c : cases) {
        GuidC g;
        EXPECT_EQ(g.FromString(c.text), c.result) << c.text;
        if (c.written) {
            EXPECT_EQ(text_of(g, 1), c.written);
            // Skips the opening brace and takes 36 characters, which leaves out the closing one.
            EXPECT_EQ(text_of(g, 0), std::string(c.written + 1, 36));
            EXPECT_EQ(g.IsValid(), 1);
        } else {
            EXPECT_TRUE(LogCapture::Contains("Invalid Uuid String: "));
        }
    }
}

TEST(Guid, UnsetIsInvalidAndCreatedIsValid) {
    LogCapture capture;
    GuidC unset;
    EXPECT_EQ(unset.IsValid(), 0);
    EXPECT_TRUE(LogCapture::Contains("this GUID is uninitialised: "));

    GuidC a, b;
    ASSERT_EQ(a.CreateGUID(), 0);
    ASSERT_EQ(b.CreateGUID(), 0);
    EXPECT_EQ(a.IsValid(), 1);
    EXPECT_NE(text_of(a, 0), text_of(b, 0));
    GUID raw = a;
    // The top four bits of Data3 hold the version, and 4 marks a randomly generated identifier.
    EXPECT_EQ(raw.Data3 >> 12, 4) << "a random identifier";

    GuidC back;
    ASSERT_EQ(back.FromString(text_of(a, 1).c_str()), 0);
    EXPECT_TRUE(static_cast<GUID>(back) == raw);
}

TEST(Guid, StreamExtraction) {
    LogCapture capture;
    GuidC g;
    std::istringstream in("{6b29fc40-ca47-1067-b31d-00dd010662da} rest");
    in >> g;
    EXPECT_EQ(text_of(g, 0), "6b29fc40-ca47-1067-b31d-00dd010662da");
    // The blank is still unread, so whatever follows the identifier stays available to the next
    // extraction.
    EXPECT_EQ(in.get(), ' ') << "only up to the closing brace is taken";

    GuidC blanks;
    std::istringstream spaced("  {6b29fc40-ca47-1067-b31d-00dd010662da}");
    spaced >> blanks; // blanks are not removed: the text does not convert
    EXPECT_EQ(text_of(blanks, 0), "00000000-0000-0000-0000-000000000000");

    std::ostringstream out;
    out << g;
    EXPECT_EQ(out.str(), "{6b29fc40-ca47-1067-b31d-00dd010662da}");
}

} // namespace
