// The strip page's run against the stand-in imager: what the imager is
// asked to expose (its record of each job's control file), the counts, the
// imager's messages, the clean-up and the sounds.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "StatusMonitorCommon.h"
#include "platform/sound.h"
#include "strip_test_support.h"

extern std::shared_ptr<plat::RecordingSoundBackend> g_Sound;

namespace fs = std::filesystem;
using exposetest::Has;
using exposetest::Jobs;
using exposetest::WaitFor;
using KxErrors::KxErrorT;
using striptest::StripPage;

namespace {

class StripRun : public ::testing::Test {
protected:
    void SetUp() override {
        record = Folder() + "/record-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".txt";
        std::remove(record.c_str());
        fs::create_directories(Folder() + "/Calibration Jobs");
        page.m_Image = Folder() + "/Calibration Jobs/CalStrip_175lscr.TIF";
        if (!fs::exists(page.m_Image)) striptest::WriteTestImage(page.m_Image, 3000, 3000);
        g_Sound->clear();
    }
    static std::string Folder() {
        KxCString folder;
        (void)CKxAppUtils::GetModulePath(folder, true);
        return static_cast<const char*>(folder);
    }
    // A host for one run: strips 700 by 20 mm, 5 mm apart, three of them;
    // a banner box inside the test image.
    std::unique_ptr<exposetest::Host> MakeHost(const std::string& script, bool banner = true) {
        auto host = std::make_unique<exposetest::Host>(Folder(), record, script);
        host->strips->m_Width = 700;
        host->strips->m_Height = 20;
        host->strips->m_Gap = 5;
        host->strips->m_Count = 3;
        host->banner->m_bEnabled = banner ? 1 : 0;
        host->banner->m_OriginX = 1;
        host->banner->m_OriginY = 5;
        host->banner->m_Width = 25;
        host->banner->m_Height = 20;
        host->banner->m_PointSize = 6;
        host->banner->m_bWrapText = 0;
        CMachineParams* machine = nullptr;
        EXPECT_EQ(host->host.GetMachineParams(&machine), 0);
        (void)machine->SetEngineName("Bench 7");
        return host;
    }
    KxErrorT Run(strippage::StripRunC& run) {
        page.m_pRun = &run;
        return run.Run();
    }
    // Files the run may leave: strip images beside the program, control and
    // job files in "Image Control" (its template aside).
    std::vector<std::string> LeftOver() {
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(Folder()))
            if (entry.path().filename().string().rfind("CalStrip_175lscr_", 0) == 0)
                left.push_back(entry.path().string());
        if (fs::exists(Folder() + "/Image Control"))
            for (const auto& entry : fs::directory_iterator(Folder() + "/Image Control"))
                if (entry.path().filename() != "plate.icf") left.push_back(entry.path().string());
        return left;
    }

    std::string record;
    StripPage page;
};

TEST_F(StripRun, ExposesThreeStripsSideBySideOnOnePlate) {
    auto host = MakeHost("");
    strippage::StripRunC run(page);
    ASSERT_EQ(Run(run), 0) << exposetest::StackText();

    const auto jobs = Jobs(record);
    ASSERT_EQ(jobs.size(), 3u);
    const char* starts[] = {"0.00", "25.00", "50.00"};
    const char* ends[] = {"20.00", "45.00", "70.00"};
    const char* powers[] = {"12.00", "15.00", "18.00"};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const auto& keys = jobs[i].keys;
        EXPECT_EQ(keys.at("exposeStartS"), starts[i]);
        EXPECT_EQ(keys.at("exposeEndS"), ends[i]);
        EXPECT_EQ(keys.at("windowStartS"), starts[i]);
        EXPECT_EQ(keys.at("windowEndS"), ends[i]);
        EXPECT_EQ(keys.at("exposeStartF"), "0.00");
        EXPECT_EQ(keys.at("exposeEndF"), "700.00");
        EXPECT_EQ(keys.at("laserpower"), powers[i]);
        EXPECT_EQ(keys.at("NoLoadPlate"), i == 0 ? "0" : "1");
        EXPECT_EQ(keys.at("NoUnloadPlate"), i == 2 ? "0" : "1");
        EXPECT_EQ(keys.at("NoFlyBack"), i == 2 ? "0" : "1");
        EXPECT_EQ(keys.at("NoNewPlate"), "1");
        EXPECT_EQ(keys.at("plate"), "neg");
        EXPECT_EQ(keys.at("platesizeF"), "1030.00");
        EXPECT_EQ(keys.at("platesizeS"), "800.00");
        EXPECT_EQ(keys.at("platethickness"), "0.30");
        EXPECT_EQ(keys.at("TrueRightMargin"), "1");
        EXPECT_EQ(keys.at("IgnoreSizeChecking"), "1");
        EXPECT_EQ(keys.at("ExtraScrubDistance"), "0.00");
        const std::string image = Folder() + "/CalStrip_175lscr_" + std::to_string(i) + ".TIF";
        EXPECT_EQ(jobs[i].line.rfind("-jobid " + std::to_string(i + 1) + " -fl \"" + image +
                                         "\" -pr \"" + Folder() + "/Image Control/",
                                     0),
                  0u)
            << jobs[i].line;
    }
    EXPECT_TRUE(LeftOver().empty()) << LeftOver().front();
    EXPECT_TRUE(fs::exists(page.m_Image)); // the selected image is never deleted

    const auto texts = page.Texts('T');
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), "Strip 3 of 3, power = 18.00 %");
    EXPECT_EQ(page.Ids('S').back(), strippage::kStrTestCompleted);
    EXPECT_TRUE(page.Ids('E').empty());
    // Four 50 ms beeps at 2250 Hz after each strip is started. A strip
    // that is exposed sooner than its beeps last cuts them short (the next
    // strip's beeps start anew), so only the last strip's four are certain.
    ASSERT_TRUE(WaitFor([] {
        return g_Sound->count(plat::RecordingSoundBackend::Kind::Tone) >= 4;
    })) << g_Sound->count(plat::RecordingSoundBackend::Kind::Tone)
        << " tones";
    EXPECT_LE(g_Sound->count(plat::RecordingSoundBackend::Kind::Tone), 12u);
    for (const auto& tone : g_Sound->records()) {
        EXPECT_EQ(tone.frequency, 2250u);
        EXPECT_EQ(tone.duration_ms, 50u);
    }
}

TEST(StripCount, ThePowerRangeLimitsTheStrips) {
    struct Case {
        unsigned n;
        double s, p;
        unsigned expected;
        const char* logged;
    } cases[] = {
        {40, 12, 3, 30, "Decreasing required strip count from 40to 30"},
        {3, 100, 5, 1, "Decreasing required strip count from 3to 1"},
        {3, 12, 0, 3, nullptr}, // no step: every strip at the start power
        {3, 12, 3, 3, nullptr},
        {5, 98, 1, 3, "Decreasing required strip count from 5to 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.s) + " " + std::to_string(c.p));
        std::string log;
        EXPECT_EQ(strippage::StripRunC::StripCount(c.n, c.s, c.p, &log), c.expected);
        if (c.logged)
            EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        else
            EXPECT_TRUE(log.empty()) << log;
    }
}

TEST_F(StripRun, CountsAndPowersOfWholeRuns) {
    struct Case {
        unsigned n;
        double s, p;
        std::vector<std::string> powers; // of the first and the last strip
        std::size_t jobs;
    } cases[] = {
        {40, 12, 3, {"12.00", "99.00"}, 30},
        {3, 100, 5, {"100.00", "100.00"}, 1},
        {3, 12, 0, {"12.00", "12.00"}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.jobs);
        std::remove(record.c_str());
        auto host = MakeHost("", false);
        host->strips->m_Height = 1;
        host->strips->m_Gap = 0;
        host->strips->m_Count = c.n;
        page.m_Start = c.s;
        page.m_Step = c.p;
        strippage::StripRunC run(page);
        ASSERT_EQ(Run(run), 0) << exposetest::StackText();
        const auto jobs = Jobs(record);
        ASSERT_EQ(jobs.size(), c.jobs);
        EXPECT_EQ(jobs.front().keys.at("laserpower"), c.powers[0]);
        EXPECT_EQ(jobs.back().keys.at("laserpower"), c.powers[1]);
        EXPECT_EQ(jobs.back().keys.at("NoUnloadPlate"), "0");
    }
    bool logged = false;
    for (const std::string& line : page.LogLines())
        logged = logged || line == " INFO: CStrippage::Run(): Decreasing required strip count from "
                                   "40to 30";
    EXPECT_TRUE(logged);
}

TEST_F(StripRun, WithoutABannerTheSelectedImageIsExposedAndKept) {
    auto host = MakeHost("", false);
    host->strips->m_Count = 2;
    strippage::StripRunC run(page);
    ASSERT_EQ(Run(run), 0) << exposetest::StackText();
    const auto jobs = Jobs(record);
    ASSERT_EQ(jobs.size(), 2u);
    for (const auto& job : jobs)
        EXPECT_EQ(job.line.rfind("-jobid 0 -fl \"" + page.m_Image + "\"", 0), 0u) << job.line;
    EXPECT_TRUE(fs::exists(page.m_Image));
    EXPECT_TRUE(LeftOver().empty());
    bool noWait = false;
    for (const std::string& line : page.LogLines())
        noWait = noWait ||
                 line.find("No text is being created so not waiting for it.") != std::string::npos;
    EXPECT_TRUE(noWait);
}

TEST_F(StripRun, ImagerMessagesReachThePage) {
    const std::string script =
        "progress:25;progress:50;progress:100;status20:Laser warming;status115:Loading plate;"
        "state:24;copy;msg:0:77:5:odd one";
    auto host = MakeHost(script, false);
    host->strips->m_Count = 1;
    strippage::StripRunC run(page);
    ASSERT_EQ(Run(run), 0) << exposetest::StackText();
    const auto progress = page.Ids('P');
    for (unsigned percent : {25u, 50u, 100u})
        EXPECT_NE(std::find(progress.begin(), progress.end(), percent), progress.end()) << percent;
    const auto alerts = page.Texts('A');
    std::ostringstream state;
    StatusMonitorCommonC::GetEngineStateMessage(state, StatusMonitorCommonC::StateT(24));
    for (const std::string& text :
         {std::string("Laser warming"), std::string("Loading plate"), state.str()})
        EXPECT_TRUE(Has(alerts, text)) << text;
    // The copy query is answered "0;1" for the job.
    ASSERT_TRUE(WaitFor([&] {
        for (const auto& line : exposetest::Lines(record))
            if (line.rfind("copyinfo:", 0) == 0 && line.find(":0;1") != std::string::npos)
                return true;
        return false;
    }));
    EXPECT_EQ(page.LogLevelOf("Ignored message: "), 10);
    EXPECT_EQ(page.Ids('S').back(), strippage::kStrTestCompleted);
}

TEST_F(StripRun, AnImagerErrorEndsTheRun) {
    auto host = MakeHost("error:2042:Engine fault:Head stalled");
    strippage::StripRunC run(page);
    EXPECT_EQ(Run(run), 2206);
    EXPECT_EQ(Jobs(record).size(), 1u);
    EXPECT_EQ(page.Ids('E'),
              (std::vector<unsigned>{exposekit::kStrImagerError, strippage::kStrTestFailed}));
    EXPECT_NE(exposetest::StackText().find("Engine fault, Head stalled"), std::string::npos)
        << exposetest::StackText();
    EXPECT_TRUE(LeftOver().empty()) << LeftOver().front();
}

TEST_F(StripRun, TheImagersDeathEndsTheRun) {
    auto host = MakeHost("progress:25;die");
    strippage::StripRunC run(page);
    EXPECT_EQ(Run(run), 2999);
    EXPECT_EQ(Jobs(record).size(), 1u);
    const auto errors = page.Ids('E');
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.front(), exposekit::kStrImagerDied);
    EXPECT_EQ(errors.back(), strippage::kStrTestFailed);
    EXPECT_TRUE(LeftOver().empty()) << LeftOver().front();
}

TEST_F(StripRun, ACancelEndsTheWaitAndNoFurtherStripStarts) {
    auto host = MakeHost("hold");
    strippage::StripRunC run(page);
    std::thread canceller([&] {
        ASSERT_TRUE(WaitFor([&] { return Jobs(record).size() == 1; }));
        page.EndTest();
    });
    EXPECT_EQ(Run(run), exposekit::kCancelled);
    canceller.join();
    EXPECT_EQ(Jobs(record).size(), 1u);
    const auto statuses = page.Ids('S');
    EXPECT_EQ(std::find(statuses.begin(), statuses.end(), strippage::kStrTestCompleted),
              statuses.end());
    EXPECT_TRUE(Has(exposetest::Lines(record), "abort"));
    EXPECT_TRUE(LeftOver().empty()) << LeftOver().front();
}

TEST_F(StripRun, ACancelWhileTheImageIsMadeExposesNothing) {
    auto host = MakeHost("");
    // Cancelled as the run starts waiting for the first strip's image.
    int preparing = 0;
    page.m_OnReport = [&](const exposetest::Report& report) {
        if (report.kind == 'S' && report.id == strippage::kStrPreparingText && ++preparing == 2)
            page.EndTest();
    };
    strippage::StripRunC run(page);
    EXPECT_EQ(Run(run), exposekit::kCancelled);
    EXPECT_TRUE(Jobs(record).empty());
    EXPECT_TRUE(LeftOver().empty()) << LeftOver().front();
    // The end of the wait is on the error stack with the system's last error.
    const std::string stack = exposetest::StackText();
    EXPECT_NE(stack.find("CStrippage::WaitForText():  REASON: waiting for m_CreateImage result: "),
              std::string::npos)
        << stack;
}

// A next strip's image that cannot be started ends the run at once with
// its code: the strip exposing meanwhile is not waited for (the imager is
// stopped as the run detaches).
TEST_F(StripRun, AStripImageThatCannotStartEndsTheRunAtOnce) {
    auto host = MakeHost("hold");
    strippage::StripRunC run(page);
    run.SetBuilderWaits(0, 250, 240);
    // The builder is kept busy with a job of the test's own as the second
    // strip's image is started, so that start fails (2013, still busy).
    struct HeldListener : strippage::CreateImageC::ListenerC {
        std::atomic<bool> release{false};
        KxErrorT NotifyComplete(KxErrorT) override {
            while (!release.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return KxErrors::e_NoError;
        }
    } held;
    strippage::CreateImageJobC busy;
    busy.m_Source = Folder() + "/no such image.tif";
    int preparing = 0;
    page.m_OnReport = [&](const exposetest::Report& report) {
        if (report.kind == 'S' && report.id == strippage::kStrPreparingText && ++preparing == 3) {
            run.GetBuilder().SetListener(&held, nullptr);
            EXPECT_EQ(run.GetBuilder().StartCreateImage(&busy, 0), KxErrors::e_NoError);
        }
        if (report.kind == 'A' && report.id == strippage::kStrStoppingImager) held.release = true;
    };
    // Were the run to wait for the held strip, a cancel ends that wait after
    // a minute (and the run then reports the cancel instead).
    std::atomic<bool> done{false};
    std::thread watchdog([&] {
        for (int i = 0; i < 6000 && !done.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!done.load()) page.EndTest();
    });
    const KxErrorT rc = Run(run);
    done = true;
    watchdog.join();
    held.release = true;
    EXPECT_EQ(rc, KxErrors::e_CommandTimedOut);
    EXPECT_EQ(Jobs(record).size(), 1u);
    EXPECT_TRUE(Has(exposetest::Lines(record), "abort"));
    EXPECT_EQ(page.Ids('E'),
              (std::vector<unsigned>{exposekit::kStrImageExposeFailed, strippage::kStrTestFailed}));
    EXPECT_TRUE(LeftOver().empty()) << LeftOver().front();
}

TEST_F(StripRun, AFailedDeletionIsReportedAndEndsTheRun) {
    auto host = MakeHost("removejob");
    strippage::StripRunC run(page);
    EXPECT_EQ(Run(run), 2019);
    const auto jobs = Jobs(record);
    ASSERT_EQ(jobs.size(), 1u);
    const std::string stack = exposetest::StackText();
    EXPECT_NE(stack.find("Failed to delete: " + Folder() + "/Image Control/"), std::string::npos)
        << stack;
    EXPECT_EQ(page.Ids('E').back(), strippage::kStrTestFailed);
}

// A banner box off the strip, wholly or in part, is drawn only where it
// falls on the image: every strip is still exposed, at its power.
TEST_F(StripRun, ABannerOffTheStripStillExposesEveryStripAtItsPower) {
    struct Case {
        const char* what;
        double x, y, width, height; // the banner box, mm
    } cases[] = {
        // The strips are 20 mm wide (slow scan); the test image 3000 pixels,
        // 29.5 mm, each way.
        {"below the strip", 1, 20, 25, 10},
        {"beyond the image", 30, 5, 25, 10},
        {"before the strip", -30, 5, 25, 10},
        {"partly off the strip", 1, 15, 25, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::remove(record.c_str());
        KxErrorC::ClearStack();
        {
            std::lock_guard<std::mutex> lock(page.m_Lock);
            page.m_Reports.clear();
            page.m_Log.clear();
            page.m_LogLevels.clear();
        }
        auto host = MakeHost("");
        host->banner->m_OriginX = c.x;
        host->banner->m_OriginY = c.y;
        host->banner->m_Width = c.width;
        host->banner->m_Height = c.height;
        strippage::StripRunC run(page);
        ASSERT_EQ(Run(run), 0) << exposetest::StackText();
        const auto jobs = Jobs(record);
        ASSERT_EQ(jobs.size(), 3u);
        const char* powers[] = {"12.00", "15.00", "18.00"};
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(jobs[i].keys.at("laserpower"), powers[i]) << i;
        EXPECT_TRUE(page.Ids('E').empty());
        EXPECT_EQ(page.Ids('S').back(), strippage::kStrTestCompleted);
        EXPECT_TRUE(LeftOver().empty()) << LeftOver().front();
    }
}

// A test image that cannot be read fails in the strip image builder: 2204,
// "An error occured preparing the text.", then "Image Expose Failed." and
// "Test failed.", and no strip is exposed. A missing image in a folder that
// is there is made empty by the load, which then fails; one in a missing
// folder is named with its open's own system error (file not found).
TEST_F(StripRun, AnUnreadableImageFailsInTheBuilderAndExposesNothing) {
    const std::string text = Folder() + "/Calibration Jobs/not-an-image.TIF";
    std::ofstream(text) << "this is no TIFF\n";
    const std::string kept = page.m_Image;
    struct Case {
        std::string image;
        const char* systemError; // the error stacked with "LoadDIB failed for :"
        bool there;              // the file is there after the run
    };
    const Case cases[] = {
        {Folder() + "/Calibration Jobs/Gone.TIF", nullptr, true},
        {Folder() + "/Gone/Gone.TIF", "The system cannot find the file specified.", false},
        {text, nullptr, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image);
        std::remove(record.c_str());
        KxErrorC::ClearStack();
        {
            std::lock_guard<std::mutex> lock(page.m_Lock);
            page.m_Reports.clear();
            page.m_Log.clear();
            page.m_LogLevels.clear();
        }
        page.m_End.reset();
        auto host = MakeHost("");
        page.m_Image = c.image;
        strippage::StripRunC run(page);
        EXPECT_EQ(int(Run(run)), 2204);
        EXPECT_EQ(page.Ids('E'), (std::vector<unsigned>{strippage::kStrTextFailed,
                                                        exposekit::kStrImageExposeFailed,
                                                        strippage::kStrTestFailed}));
        if (fs::exists(record)) {
            EXPECT_TRUE(Jobs(record).empty());
        }
        const std::string stack = exposetest::StackText();
        const std::size_t load = stack.find("LoadDIB failed for :" + c.image);
        ASSERT_NE(load, std::string::npos) << stack;
        if (c.systemError) {
            const std::size_t from = stack.rfind('\n', load);
            const std::string entry =
                stack.substr(from == std::string::npos ? 0 : from + 1, load - from);
            EXPECT_NE(entry.find(c.systemError), std::string::npos) << stack;
        }
        EXPECT_EQ(fs::exists(c.image), c.there);
    }
    page.m_Image = kept;
}

} // namespace
