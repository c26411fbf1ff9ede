// The banner message's engine sections, read from the simulated engine:
// the product text and, with a calibration loaded, its name and filter.
#include <regex>

#include "ptengine_fixture.h"
#include "ptlayout.h"

namespace ptlayouttest {
namespace {

// Stores one calibration set in the simulated engine and checks the banner message built with and
// without that set in use.
class BannerEngineTest : public ptenginetest::EngineTest {};

TEST_F(BannerEngineTest, ProductCalibrationAndFilterComeFromTheEngine) {
    start({"engine_id=Press Hall 2"});
    const std::filesystem::path file = dir_ / "cal.txt";
    std::ofstream(file, std::ios::binary) << "calset std\r\nlaserpower 50.5 3 10\r\n20 30\r\n"
                                             "filter 2 1.5\r\n";
    // Action 21 takes the path of the calibration file in text1; the second case below then asks
    // for the set by its name, std.
    CalibrateRequest write;
    write.action = 21;
    std::snprintf(write.text1, sizeof write.text1, "%s", file.c_str());
    ASSERT_EQ(DoCalibrateAction(write), 0u) << log_.lines();

    struct Case {
        const char* what;
        int32_t action;
        const char* want;
    };
    const Case cases[] = {
        {"no calibration loaded", 0,
         R"(Prod: Press Hall 2  , job\r\nExpose: \(Time = [^)]*\)\r\nFile:\( Name= \)\r\n)"
         R"(Resolution = unknown ,  Speed =200 Hz\r\nPower = 100\.00%,  )"},
        {"a calibration loaded", 2,
         R"(Prod: Press Hall 2  , job\r\nExpose: \(Time = [^)]*\)\r\nFile:\( Name= \)\r\n)"
         R"(Resolution = unknown ,  Speed =200 Hz\r\nCal = std\r\nPower = 100\.00%,  )"
         R"(Filter = Unknown\r\n)"},
    };
    // Both cases put std in text1 and differ only in the action, so the Cal and Filter lines must
    // come from action 2 and not from the name.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CalibrateRequest cal;
        cal.action = c.action;
        std::snprintf(cal.text1, sizeof cal.text1, "%s", "std");
        BannerInfo b{};
        char job[] = "job";
        b.text = job;
        PtLayoutRunParams run;
        char* text = nullptr;
        // No expose area is passed, which is why both patterns want an empty file name and an
        // unknown resolution. The caller frees the text.
        ASSERT_EQ(ptCreateBannerMessage(nullptr, &b, &run, &cal, &text), 0);
        EXPECT_TRUE(std::regex_match(std::string(text), std::regex(c.want))) << text;
        std::free(text);
    }
}

} // namespace
} // namespace ptlayouttest
