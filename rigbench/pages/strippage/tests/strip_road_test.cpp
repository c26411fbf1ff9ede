// The whole road of a calibration strip run: the strip page's run through
// the plate imager, the personality and the engine library onto the
// simulated board (fast clock, small strips), with the test as the operator
// at the board. The board is the witness: each strip's page is kept as a
// capture whose image area must be the test image as libtiff wrote it,
// apart from the rows of the banner box; the carriage trace shows one
// traverse a strip, each a strip and a gap further on.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <thread>

#include "KxMessageText.h"
#include "imager_test_support.h"
#include "platetest/sim_capture.h"
#include "platetest/board_road.h"
#include "sim_board.h"
#include "strip_test_support.h"

namespace fs = std::filesystem;
using KxErrors::KxErrorT;

namespace {

constexpr uint32_t kImagePixels = 2000; // 19.7 mm each way at 2540 dpi
constexpr double kStripMM = 20, kGapMM = 5;
constexpr uint32_t kBoxTop = 500, kBoxBottom = 1500; // 5 mm to 15 mm

// The page as the run sees it, and the operator at the board: the engine's
// states reach the run as imager messages it only logs; on the state that
// asks for a plate the operator lays one, on the one that asks for it to be
// taken off he takes it off.
class RoadPage : public striptest::StripPage {
public:
    void Log(unsigned level, const char* kind, const char* where,
             const std::string& text) override {
        StripPage::Log(level, kind, where, text);
        const std::string mark = "Ignored message: ";
        const std::size_t at = text.find(mark);
        if (at == std::string::npos || !m_pBoard) return;
        const std::string message = text.substr(at + mark.size());
        int cls = -1, code = -1, state = -1;
        uint16_t sender = 0;
        char one[256] = {}, two[256] = {};
        if (KxExtractMessageN(message.c_str(), message.size(), &cls, &code, &sender, &state, one,
                              sizeof one, two, sizeof two) != KxErrors::e_NoError ||
            cls != 0 || code != 205 || state == m_LastState.exchange(state))
            return;
        if (state == 24)
            m_pBoard->Control("operator cover=0,wait=2000,switch=1,wait=3000,switch=0,wait=2000,"
                              "pins=7,wait=2000,cover=1");
        else if (state == 25)
            m_pBoard->Control("operator cover=0,wait=20000,pins=0,wait=2000,cover=1");
    }

    SimBoard* m_pBoard = nullptr;
    std::atomic<int> m_LastState{-1};
};

class StripRoad : public ::testing::Test {
protected:
    static std::string Folder() {
        KxCString folder;
        (void)CKxAppUtils::GetModulePath(folder, true);
        return static_cast<const char*>(folder);
    }

    void SetUp() override {
        ASSERT_TRUE(platetest::WriteEngineKeys(Folder() + "/engine-data", true));

        board = std::make_unique<SimBoard>();
        ASSERT_TRUE(board->Up());
        for (const char* knob :
             {"eeprom_image=2", "register_bars_calibrated=1", "keep_captures=1", "fast_spinner=0",
              "speed=10", "spinner_spinup_ms=200", "laser_warmup_ms=200",
              "laser_calibration_ms=100", "operator_step_ms=200", "interpreter_start_ms=10"}) {
            const std::string k(knob);
            const std::size_t eq = k.find('=');
            ASSERT_TRUE(board->Knob(k.substr(0, eq), k.substr(eq + 1))) << k;
        }
        capture = board->Dir() + "/strip.pbm";
        ASSERT_EQ(board->Control("capture " + capture).rfind("ok", 0), 0u);
        trace = board->Dir() + "/trace.txt";
        ASSERT_EQ(board->Control("trace " + trace).rfind("ok", 0), 0u);

        // The plate imager with the suite's own modules, beside the host.
        char settings[160];
        std::snprintf(settings, sizeof settings,
                      "statusport %x\ndebuglevel 5\ntransferbuffersize 64\ntransferbuffers 4\n",
                      platetest::FreePort());
        imager = imagertest::MakeRoadFolder(Folder() + "/road", settings);

        fs::create_directories(Folder() + "/Calibration Jobs");
        page.m_Image = Folder() + "/Calibration Jobs/CalStrip_175lscr.TIF";
        source = striptest::WriteTestImage(page.m_Image, kImagePixels, kImagePixels);
        page.m_pBoard = board.get();
    }

    void TearDown() override {
        page.m_pBoard = nullptr;
        board.reset();
    }

    // The carriage positions (mm) at which the video was armed, in order.
    std::vector<double> ArmedAt() {
        std::vector<double> at;
        std::ifstream in(trace);
        double x = 0;
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("#", 0) == 0) {
                if (line.find("video armed") != std::string::npos) at.push_back(x);
                continue;
            }
            double t = 0;
            std::istringstream(line) >> t >> x;
        }
        return at;
    }

    std::unique_ptr<SimBoard> board;
    std::string capture, trace, imager;
    std::vector<uint8_t> source;
    RoadPage page;
};

TEST_F(StripRoad, EachStripReachesThePlateWithItsBannerAStripAndAGapFurtherOn) {
    exposetest::Host host(Folder(), Folder() + "/road-record.txt", "");
    ASSERT_EQ(host.host.GetHostPrefs()->SaveAppParam("ImagerProgram", imager.c_str()), 0);
    host.strips->m_Width = 25;
    host.strips->m_Height = kStripMM;
    host.strips->m_Gap = kGapMM;
    host.strips->m_Count = 3;
    host.banner->m_bEnabled = 1;
    host.banner->m_OriginX = 1;
    host.banner->m_OriginY = 5;
    host.banner->m_Width = 15;
    host.banner->m_Height = 10;
    host.banner->m_PointSize = 6;
    host.banner->m_bWrapText = 0;

    strippage::StripRunC run(page);
    page.m_pRun = &run;
    ASSERT_EQ(run.Run(), 0) << exposetest::StackText();
    EXPECT_EQ(page.Ids('S').back(), strippage::kStrTestCompleted);
    // The imager's progress of each exposure reaches the page's progress.
    {
        std::string seen;
        bool moved = false;
        for (const auto& r : page.Reports('P')) {
            seen += std::to_string(r.id) + " ";
            moved = moved || (r.id > 0 && r.id < 100);
        }
        EXPECT_TRUE(moved) << seen;
    }

    // One kept capture a strip, each the test image outside the banner's
    // rows and something burned into them.
    const std::size_t stride = (kImagePixels + 7) / 8;
    for (int strip = 0; strip < 3; ++strip) {
        SCOPED_TRACE(strip);
        const std::string kept = board->Dir() + "/strip-" + std::to_string(strip + 1) + ".pbm";
        EXPECT_EQ(platetest::CaptureRecordValue(kept + ".txt", "end"), "ended");
        EXPECT_EQ(platetest::CaptureRecordValue(kept + ".txt", "underrun_lines"), "0");
        std::vector<std::string> rows;
        std::string why;
        ASSERT_TRUE(platetest::CapturedImageRows(kept, rows, why)) << why;
        ASSERT_EQ(rows.size(), std::size_t{kImagePixels});
        int banner = 0;
        for (uint32_t y = 0; y < kImagePixels; ++y) {
            ASSERT_GE(rows[y].size(), stride) << "row " << y;
            const std::string want(reinterpret_cast<const char*>(&source[y * stride]), stride);
            const std::string got = rows[y].substr(0, stride);
            if (y >= kBoxTop && y < kBoxBottom) {
                banner += got != want;
            } else {
                ASSERT_EQ(got, want) << "row " << y << " outside the banner differs";
            }
        }
        EXPECT_GT(banner, 0) << "no banner text in the box";
    }

    // Three traverses, each a strip and a gap beyond the one before.
    const std::vector<double> armed = ArmedAt();
    ASSERT_EQ(armed.size(), 3u);
    for (std::size_t i = 1; i < armed.size(); ++i)
        EXPECT_NEAR(armed[i] - armed[i - 1], kStripMM + kGapMM, 1.0) << "traverse " << i;
}

} // namespace
