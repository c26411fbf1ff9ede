// Job-name masks: a table of names and masks with what they extract.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "KxJobNameMask.h"

using namespace kxsup;

TEST(JobNameMask, MatchTable) {
    struct Case {
        const char* name;
        const char* mask;
        int32_t result;
        const char* extracted; // on a match
    };
    const Case cases[] = {
        {"job_c.tif", "0>_1.tif", kMaskMatch, "c"},
        {"my_job_c.tif", "0>_1.tif", kMaskMatch, "c"},
        {"job_c.tif", "1>_0.tif", kMaskMatch, "job"},
        {"plate.tif", "1>", kMaskMatch, "plate.tif"},
        {"job_c.tif", "_1.tif", kMaskNoMatch, nullptr},
        {"a_bx", "a_>x", kMaskBad, nullptr},
        {"a_b", "0>>_1", kMaskBad, nullptr},
        {"x", ">x", kMaskBad, nullptr},
        {"JOB_C.TIF", "0>_1.TIF", kMaskMatch, "c"},
        {"ab", "1111", kMaskMatch, "ab"}, // "1" past the end adds nothing
        {"ab", "01x", kMaskNoMatch, nullptr},
        {"", "", kMaskMatch, ""},
        {"a", "", kMaskNoMatch, nullptr},
        // Separation letter as the spool preferences use it: the letter
        // between the last underscore and the extension.
        {"Brochure_p12_K.tif", "0>_1.tif", kMaskMatch, "k"},
        // Group stem: everything before "_p" and the page digits.
        {"Brochure_p12_K.tif", "1>_p00_0.tif", kMaskMatch, "brochure"},
        {"Brochure_p1_K.tif", "1>_p00_0.tif", kMaskNoMatch, nullptr},
        // A run with fixed positions in its segment: two characters before
        // the anchor are taken as fixed, the run is what lies before them.
        {"abcdef.x", "1>10.x", kMaskMatch, "abcde"},
        {"job_c.tif", "0>_1", kMaskNoMatch, nullptr}, // the shortest segment is not revisited
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " with " + c.mask);
        char buffer[kJobNameMaxPath];
        std::snprintf(buffer, sizeof buffer, "%s", c.name);
        SetJobNameMask(c.mask);
        EXPECT_EQ(MatchJobNameMask(buffer), c.result);
        if (c.result == kMaskMatch) {
            EXPECT_STREQ(buffer, c.extracted);
        }
        char out[kJobNameMaxPath];
        EXPECT_EQ(ExtractByJobNameMask(c.name, c.mask, out), c.result == kMaskMatch);
    }
}

TEST(JobNameMask, LongMasksAreCut) {
    std::string mask(300, 'a');
    std::string name(259, 'a');
    char buffer[kJobNameMaxPath];
    std::snprintf(buffer, sizeof buffer, "%s", name.c_str());
    SetJobNameMask(mask.c_str());
    EXPECT_EQ(MatchJobNameMask(buffer), kMaskMatch); // the mask was cut to 259
}

TEST(JobNameMask, References) {
    SetJobNameMask("0>_1.tif");
    SetJobNameMaskReference("JOB_C.tif");
    EXPECT_TRUE(MatchesJobNameMaskReference("other_C.TIF"));
    EXPECT_FALSE(MatchesJobNameMaskReference("other_m.tif"));
    EXPECT_FALSE(MatchesJobNameMaskReference("nomatch"));

    SetJobNameMask("1>_0.tif");
    SetJobNameMaskReference("notamatch"); // the reference becomes the lower-cased name
    EXPECT_FALSE(MatchesJobNameMaskReference("notamatch"));

    EXPECT_TRUE(JobNamesMatchByMask("plate_a_1.tif", "PLATE_A_2.tif", "1>_1_0.tif"));
    EXPECT_FALSE(JobNamesMatchByMask("plate_a_1.tif", "plate_b_2.tif", "1>_1_0.tif"));

    char text[] = "MiXeD";
    LowerCaseString(text);
    EXPECT_STREQ(text, "mixed");
}
