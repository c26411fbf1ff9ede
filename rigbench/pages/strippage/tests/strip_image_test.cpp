// The strip image builder: the banner text, the image it makes (read back
// with the legacy TIFF library), and its worker's hand-over.
#include <filesystem>

#include "KxImage.h"
#include "KxPrefs.h"
#include "StripImage.h"
#include "rigbench/RigbenchRecords.h"
#include "strip_test_support.h"

namespace fs = std::filesystem;
using exposetest::WaitFor;
using KxErrors::KxErrorT;

namespace {

void* Alloc(uint32_t size) {
    return std::calloc(1, size ? size : 1);
}
void Free(void* block, uint32_t) {
    std::free(block);
}

// Every row of a 1-bit image through the legacy TIFF library, and its width.
std::vector<std::vector<uint8_t>> ReadRows(const std::string& path, int32_t* width) {
    std::vector<std::vector<uint8_t>> rows;
    KxImageT image = KxImageCreate(Alloc, Free);
    EXPECT_NE(image, nullptr);
    if (!image) return rows;
    EXPECT_EQ(KxImageOpen(image, path.c_str(), 1, 0, 0), 0) << path;
    *width = KxImageGetWidth(image);
    const uint32_t bytes = KxImageGetBytesPerLine(image);
    const int32_t depth = KxImageGetDepth(image);
    for (int32_t y = 0; y < depth; ++y) {
        std::vector<uint8_t> row(bytes);
        uint32_t got = 0;
        if (KxImageRead(image, row.data(), bytes, &got) != 0 || got != bytes) break;
        rows.push_back(row);
    }
    (void)KxImageCloseHandle(image);
    return rows;
}

class Listener : public strippage::CreateImageC::ListenerC {
public:
    KxErrorT NotifyComplete(KxErrorT result) override {
        m_Result = result;
        m_Done.set();
        if (m_pHold) (void)plat::wait(*m_pHold, 60000);
        return KxErrors::e_NoError;
    }
    std::atomic<KxErrorT> m_Result{KxErrors::e_NoError};
    plat::Event m_Done{true, false};
    plat::Event* m_pHold = nullptr;
};

std::string TestFolder() {
    KxCString folder;
    (void)CKxAppUtils::GetModulePath(folder, true);
    return std::string(static_cast<const char*>(folder)) + "/builder";
}

} // namespace

// With the multi-line flag the parts up to the power end their lines; the
// banner's own text follows the plate on the last line.
TEST(BannerText, MultiLinePutsThePartsUpToThePowerOnLinesOfTheirOwn) {
    const std::string dat = TestFolder() + "-plotter.dat";
    fs::create_directories(TestFolder());
    std::ofstream(dat, std::ios::binary) << exposetest::FixturePlateFile();
    CPlateParams plate(nullptr, dat.c_str());
    ASSERT_EQ(plate.Load(1), 0);
    ASSERT_EQ(plate.SetCurrentPlate("Fixture"), 0);

    const std::string multi =
        strippage::BannerText("Bench 7", "/x/CalStrip.TIF", 12, &plate, "Test Exposure", true);
    std::vector<std::string> lines;
    std::istringstream in(multi);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    ASSERT_EQ(lines.size(), 6u) << multi;
    EXPECT_EQ(lines[0], "Bench 7 ");
    EXPECT_EQ(lines[1].rfind("Expose (Time= ", 0), 0u);
    EXPECT_EQ(lines[2], "File:( Name=/x/CalStrip.TIF ) ");
    EXPECT_EQ(lines[3], "Resolution= 2540.0dpi ");
    EXPECT_EQ(lines[4], "Power= 12.00% ");
    EXPECT_EQ(lines[5], "Plate= 1030.00mm x 800.00mm x 0.30mm Test Exposure");

    const std::string single =
        strippage::BannerText("", "/x/CalStrip.TIF", 15.5, &plate, "Test Exposure", false);
    EXPECT_EQ(single.find('\n'), std::string::npos);
    EXPECT_EQ(single.rfind("Unknown Expose (Time= ", 0), 0u) << single;
    EXPECT_NE(single.find(") File:( Name=/x/CalStrip.TIF ) Resolution= 2540.0dpi Power= 15.50% "
                          "Plate= 1030.00mm x 800.00mm x 0.30mm Test Exposure"),
              std::string::npos)
        << single;

    CPlateParams none(nullptr, (TestFolder() + "/no-such-plotter.dat").c_str());
    EXPECT_NE(strippage::BannerText("E", "p", 1, &none, "", false)
                  .find("Plate= ** UNKNOWN - Bad Plate Information **"),
              std::string::npos);
    plate.StopUpdateMonitor();
}

TEST(StripImageBuilder, TheImageDiffersFromTheSourceOnlyInTheTextBoxRows) {
    fs::create_directories(TestFolder());
    const std::string source = TestFolder() + "/source.TIF";
    striptest::WriteTestImage(source, 3000, 3000);
    for (int multi = 0; multi < 2; ++multi) {
        SCOPED_TRACE(multi);
        strippage::CreateImageJobC job;
        job.m_Source = source;
        job.m_Destination = TestFolder() + "/strip_" + std::to_string(multi) + ".TIF";
        job.m_Text = multi ? "Bench 7 \nPower= 12.00% \nPlate= 1030.00mm x 800.00mm x 0.30mm "
                           : "Bench 7 Power= 12.00% Plate= 1030.00mm x 800.00mm x 0.30mm ";
        job.m_bSingleLine = multi ? 0 : 1;
        job.m_Left = 1;
        job.m_Top = 5;
        job.m_Right = 26;
        job.m_Bottom = 25;
        job.m_FontSize = 6;
        job.m_Format = 4;
        Listener listener;
        strippage::CreateImageC builder;
        builder.SetListener(&listener, nullptr);
        ASSERT_EQ(builder.StartCreateImage(&job, 20000), 0);
        ASSERT_EQ(plat::wait(listener.m_Done, 60000), plat::kWaitObject0);
        ASSERT_EQ(listener.m_Result.load(), 0);
        (void)builder.stop();

        int32_t width = 0, sourceWidth = 0;
        const auto made = ReadRows(job.m_Destination, &width);
        const auto original = ReadRows(source, &sourceWidth);
        ASSERT_EQ(width, sourceWidth);
        ASSERT_EQ(made.size(), original.size());
        int changed = 0;
        for (std::size_t y = 0; y < made.size(); ++y) {
            const bool inBox = y >= 500 && y < 2500; // 5 mm to 25 mm at 100 pixels a millimetre
            if (!inBox) {
                EXPECT_EQ(made[y], original[y]) << "row " << y;
                if (made[y] != original[y]) break;
            } else if (made[y] != original[y]) {
                ++changed;
            }
        }
        EXPECT_GT(changed, 50); // the text is there
    }
}

// A box that runs off the image is drawn as given: the text lands only on
// the image, which keeps its size, and nothing is written outside its rows.
// A box wholly off the image leaves the image as it was.
TEST(StripImageBuilder, ABoxRunningOffTheImageIsDrawnWhereItFalls) {
    fs::create_directories(TestFolder());
    const std::string source = TestFolder() + "/edge.TIF";
    striptest::WriteTestImage(source, 3000, 3000); // 29.5 mm each way
    const struct {
        const char* what;
        double left, top, right, bottom; // mm
        std::size_t firstRow;            // rows before it stay as they were
        bool drawn;                      // some of the text is on the image
    } cases[] = {
        {"past the right and bottom edges", 10, 25, 80, 45, 2500, true},
        {"below the image", 1, 40, 26, 50, 0, false},
        {"beyond the right edge", 40, 5, 65, 15, 0, false},
        // The text starts at the box and runs on past its right edge (about
        // 240 mm of it here): the box is put far enough off.
        {"before the left edge", -300, 5, -275, 15, 0, false},
        {"above the image", 1, -30, 26, -20, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        strippage::CreateImageJobC job;
        job.m_Source = source;
        job.m_Destination = TestFolder() + "/edge_out.TIF";
        job.m_Text = "Bench 7 Power= 12.00% Plate= 1030.00mm x 800.00mm x 0.30mm ";
        job.m_bSingleLine = 1;
        job.m_Left = c.left;
        job.m_Top = c.top;
        job.m_Right = c.right;
        job.m_Bottom = c.bottom;
        job.m_FontSize = 24;
        job.m_Format = 4;
        Listener listener;
        strippage::CreateImageC builder;
        builder.SetListener(&listener, nullptr);
        ASSERT_EQ(builder.StartCreateImage(&job, 20000), 0);
        ASSERT_EQ(plat::wait(listener.m_Done, 60000), plat::kWaitObject0);
        ASSERT_EQ(listener.m_Result.load(), 0) << exposetest::StackText();
        (void)builder.stop();
        int32_t width = 0, sourceWidth = 0;
        const auto made = ReadRows(job.m_Destination, &width);
        const auto original = ReadRows(source, &sourceWidth);
        ASSERT_EQ(width, sourceWidth);
        ASSERT_EQ(made.size(), original.size());
        int changed = 0;
        for (std::size_t y = 0; y < made.size(); ++y) {
            if (!c.drawn || y < c.firstRow) {
                EXPECT_EQ(made[y], original[y]) << "row " << y;
                if (made[y] != original[y]) break;
            } else if (made[y] != original[y]) {
                ++changed;
            }
        }
        if (c.drawn) {
            EXPECT_GT(changed, 50); // the part of the text on the image is there
        }
    }
}

TEST(StripImageBuilder, ABusyWorkerRefusesTheNextJobAfterTheWait) {
    fs::create_directories(TestFolder());
    const std::string source = TestFolder() + "/busy.TIF";
    striptest::WriteTestImage(source, 800, 800);
    strippage::CreateImageJobC job;
    job.m_Source = source;
    job.m_Destination = TestFolder() + "/busy_out.TIF";
    job.m_Format = 4;
    plat::Event hold(true, false);
    Listener listener;
    listener.m_pHold = &hold; // the worker stays in its completion until released
    strippage::CreateImageC builder;
    builder.SetListener(&listener, nullptr);
    ASSERT_EQ(builder.StartCreateImage(&job, 20000), 0);
    ASSERT_EQ(plat::wait(listener.m_Done, 60000), plat::kWaitObject0);
    EXPECT_EQ(builder.StartCreateImage(&job, 100), KxErrors::e_CommandTimedOut);
    hold.set();
    (void)builder.stop();
    // Once the worker has ended, the next job starts.
    listener.m_Done.reset();
    listener.m_pHold = nullptr;
    ASSERT_EQ(builder.StartCreateImage(&job, 20000), 0);
    EXPECT_EQ(plat::wait(listener.m_Done, 60000), plat::kWaitObject0);
    (void)builder.stop();
}

TEST(StripImageBuilder, AResultAfterTheCancelIsOnlyLogged) {
    fs::create_directories(TestFolder());
    strippage::CreateImageJobC job;
    job.m_Source = TestFolder() + "/missing.TIF";
    job.m_Destination = TestFolder() + "/never.TIF";
    Listener listener;
    plat::Event cancel(true, true);
    strippage::CreateImageC builder;
    builder.SetListener(&listener, &cancel);
    ASSERT_EQ(builder.StartCreateImage(&job, 20000), 0);
    (void)builder.stop();
    EXPECT_FALSE(listener.m_Done.is_set());
    EXPECT_FALSE(fs::exists(job.m_Destination));
}
