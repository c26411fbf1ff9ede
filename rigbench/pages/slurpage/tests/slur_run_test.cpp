// The slur page's run against the stand-in imager: the folder's images in
// name order, each job's control file as the imager received it, and the
// ends of a run.
#include <filesystem>
#include <memory>
#include <thread>

#include "ExposeTestSupport.h"
#include "SlurRun.h"
#include "rigbench/KxImageUtils.h"
#include "platetest/bilevel_tiff.h"

namespace fs = std::filesystem;
using exposetest::Jobs;
using exposetest::WaitFor;
using KxErrors::KxErrorT;

namespace {

// Stands in for the page: SlurRunC reads its settings from these fields, so a test changes a field
// before Run() and looks afterwards at what the run reported.
class SlurPage : public exposetest::FakePage<slurpage::SlurPageI> {
public:
    std::string GetImageFolder() override { return m_Folder; }
    double ReadPower() override { return m_Power; }
    bool IsReloadTicked() override { return m_bReload; }
    bool IsIgnoreVacuumTicked() override { return m_bIgnore; }
    unsigned long GetAllowIgnoreVacuum() override { return m_Allow; }
    // The text is asked for at the moment of the post, while the run is alive, and kept under 'T'
    // for Texts('T') to find later. Without a run an empty text is recorded.
    void PostImageProgress(unsigned number) override {
        Add('T', number, m_pRun ? m_pRun->ProgressText(number).c_str() : "");
    }
    void ClearRepeatStatus() override {}

    std::string m_Folder;
    double m_Power = 33;
    bool m_bReload = true, m_bIgnore = false;
    unsigned long m_Allow = 0;
    // Not owned, and valid only while that run lives: whoever makes a run points this at it before
    // calling Run().
    slurpage::SlurRunC* m_pRun = nullptr;
};

std::string ProgramFolder() {
    KxCString folder;
    (void)CKxAppUtils::GetModulePath(folder, true);
    return static_cast<const char*>(folder);
}

// Each test gets its own record and image folder, named after the test, so that one test's jobs
// are not counted in another.
class SlurRun : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        record = ProgramFolder() + "/slur-record-" + name + ".txt";
        page.m_Folder = ProgramFolder() + "/slur-" + name;
        page.m_Name = "slurpage";
        // A directory with an image's extension: the tests expect two jobs, so it must not be
        // taken for an image.
        fs::create_directories(page.m_Folder + "/sub.tif");
        // 1000 pixels wide at 2540 dpi: 10 mm.
        platetest::BilevelTiff tiff;
        tiff.width = 1000;
        // 100 rows at 2540 dpi are 100 / 2540 * 25.4 = 1 mm; with unequal sides a swap of the two
        // axes would show in the control file.
        tiff.height = 100;
        tiff.dpiX = tiff.dpiY = 2540;
        // The extension is in capitals, so the folder search has to match it without regard to
        // case.
        ASSERT_TRUE(platetest::WriteBilevelTiff(page.m_Folder + "/b.TIF", tiff,
                                                platetest::BilevelPattern(1000, 100)));
        std::ofstream(page.m_Folder + "/a.pgb") << "not really a page buffer";
        std::ofstream(page.m_Folder + "/c.txt") << "not an image";
    }
    // Makes a fresh host and run for each call. The host is declared first and so outlives the run
    // that works with it. Tests that count the jobs of several calls remove the record in between.
    KxErrorT Run(const std::string& script = "", const char* plateType = "NEGATIVE") {
        exposetest::Host host(ProgramFolder(), record, script, plateType);
        slurpage::SlurRunC run(page);
        page.m_pRun = &run;
        return run.Run();
    }
    std::string record;
    SlurPage page;
};

TEST_F(SlurRun, ExposesTheFolderInNameOrder) {
    ASSERT_EQ(Run(), 0) << exposetest::StackText();
    const auto jobs = Jobs(record);
    ASSERT_EQ(jobs.size(), 2u);
    // rfind with position 0 can match only at the start, so the rest of the line is left open.
    EXPECT_EQ(jobs[0].line.rfind("-jobid 1 -fl \"" + page.m_Folder + "/a.pgb\"", 0), 0u)
        << jobs[0].line;
    EXPECT_EQ(jobs[1].line.rfind("-jobid 2 -fl \"" + page.m_Folder + "/b.TIF\"", 0), 0u)
        << jobs[1].line;
    bool listed = false;
    for (const std::string& line : page.LogLines())
        listed =
            listed || line.find("Images output in this order:\na.pgb\nb.TIF") != std::string::npos;
    EXPECT_TRUE(listed);
    const auto texts = page.Texts('T');
    EXPECT_TRUE(exposetest::Has(texts, "Image 1 of 2, a.pgb"));
    EXPECT_TRUE(exposetest::Has(texts, "Image 2 of 2, b.TIF"));

    // Both jobs carry the same settings: with reloading ticked each image loads and unloads its
    // own plate, and the exposed area does not follow the image, since a.pgb has no measurable
    // size.
    for (const auto& job : jobs) {
        EXPECT_EQ(job.keys.at("NoLoadPlate"), "0");
        EXPECT_EQ(job.keys.at("NoUnloadPlate"), "0");
        EXPECT_EQ(job.keys.at("NoNewPlate"), "0");
        EXPECT_EQ(job.keys.at("exposeEndF"), "1030.00");
        EXPECT_EQ(job.keys.at("exposeEndS"), "800.00");
        EXPECT_EQ(job.keys.at("laserpower"), "33.00");
        EXPECT_EQ(job.keys.at("plate"), "neg");
        EXPECT_EQ(job.keys.at("InvertImage"), "1");
        EXPECT_EQ(job.keys.at("Colour"), "0");
        EXPECT_EQ(job.keys.at("ForceMarginColour"), "1");
        EXPECT_EQ(job.keys.at("AlwaysCycleVacSequencer"), "1");
        EXPECT_EQ(job.keys.at("NoVacuumSequencer"), "0");
        EXPECT_EQ(job.keys.at("TrueRightMargin"), "1");
        EXPECT_EQ(job.keys.at("IgnoreSizeChecking"), "1");
    }
    // The page buffer cannot be opened by the TIFF library: no window.
    EXPECT_EQ(jobs[0].keys.at("windowEndF"), "0.00");
    // The window is the image's size in millimetres: 1000 / 2540 * 25.4 = 10.00 one way and 100 /
    // 2540 * 25.4 = 1.00 the other.
    EXPECT_EQ(jobs[1].keys.at("windowEndF"), "10.00");
    EXPECT_EQ(jobs[1].keys.at("windowEndS"), "1.00");
    // Control and job files are gone; the images stay.
    for (const auto& entry : fs::directory_iterator(ProgramFolder() + "/Image Control"))
        EXPECT_EQ(entry.path().filename(), "plate.icf");
    EXPECT_TRUE(fs::exists(page.m_Folder + "/a.pgb"));
}

TEST_F(SlurRun, WithoutReloadingTheImagesShareOnePlate) {
    page.m_bReload = false;
    ASSERT_EQ(Run(), 0) << exposetest::StackText();
    const auto jobs = Jobs(record);
    ASSERT_EQ(jobs.size(), 2u);
    // The first job loads the plate and leaves it on; the last takes it over and unloads it.
    EXPECT_EQ(jobs[0].keys.at("NoLoadPlate"), "0");
    EXPECT_EQ(jobs[0].keys.at("NoUnloadPlate"), "1");
    EXPECT_EQ(jobs[1].keys.at("NoLoadPlate"), "1");
    EXPECT_EQ(jobs[1].keys.at("NoUnloadPlate"), "0");
}

TEST_F(SlurRun, APositivePlateInColourAndTheVacuumChoice) {
    // The vacuum sequencer is turned off only when m_Allow is set and the box is ticked; either
    // alone keeps NoVacuumSequencer at 0.
    struct Case {
        unsigned long allow;
        bool ticked;
        const char* noVacuum;
    } cases[] = {{1, true, "1"}, {1, false, "0"}, {0, true, "0"}};
    for (const Case& c : cases) {
        // Names the case in a failure: allow 1 with the tick gives 11, allow 1 alone 10, the tick
        // alone 1.
        SCOPED_TRACE(c.allow * 10 + c.ticked);
        // Starts the case without a record, so that the count of two below covers this run alone.
        std::remove(record.c_str());
        page.m_Allow = c.allow;
        page.m_bIgnore = c.ticked;
        ASSERT_EQ(Run("", "POSITIVE"), 0) << exposetest::StackText();
        const auto jobs = Jobs(record);
        ASSERT_EQ(jobs.size(), 2u);
        EXPECT_EQ(jobs[1].keys.at("plate"), "pos");
        EXPECT_EQ(jobs[1].keys.at("Colour"), "1");
        EXPECT_EQ(jobs[1].keys.at("InvertImage"), "0");
        EXPECT_EQ(jobs[1].keys.at("NoVacuumSequencer"), c.noVacuum);
    }
}

TEST_F(SlurRun, AFolderWithoutImagesFails) {
    page.m_Folder = ProgramFolder() + "/slur-empty";
    fs::create_directories(page.m_Folder);
    EXPECT_EQ(Run(), slurpage::SlurRunC::kNoImages);
    EXPECT_EQ(page.Ids('E'), std::vector<unsigned>{exposekit::kStrImageExposeFailed});
    EXPECT_STREQ(slurpage::SlurString(exposekit::kStrImageExposeFailed), "Image Expose Failed.");
    EXPECT_TRUE(Jobs(record).empty());

    page.m_Folder = ProgramFolder() + "/slur-missing";
    page.m_Reports.clear();
    const KxErrorT missing = Run();
    EXPECT_NE(missing, 0);
    // A folder that cannot be read is told apart from one that is merely empty.
    EXPECT_NE(missing, slurpage::SlurRunC::kNoImages);
    const std::string stack = exposetest::StackText();
    EXPECT_NE(stack.find("locating test images"), std::string::npos) << stack;
    ASSERT_EQ(page.Ids('E'), std::vector<unsigned>{exposekit::kStrImageExposeFailed});
    // The imager client was taken before the folder was read, and let go:
    // nothing was exposed.
    bool started = false;
    // Jobs stays empty here, so the raw lines are searched: one beginning with arg: shows that the
    // imager was started.
    for (const std::string& line : exposetest::Lines(record))
        started = started || line.rfind("arg:", 0) == 0;
    EXPECT_TRUE(started);
    EXPECT_TRUE(Jobs(record).empty());
}

TEST_F(SlurRun, AnImageObjectThatCannotBeMadeEndsTheRunUnexposed) {
    CKxImageUtils::FailAllocations(true);
    const KxErrorT rc = Run();
    // Switched back before the checks, since the setting is static and could reach later tests.
    CKxImageUtils::FailAllocations(false);
    EXPECT_EQ(rc, KxErrors::e_ResourceAllocationFailed);
    const std::string stack = exposetest::StackText();
    EXPECT_NE(stack.find("from KxImageCreate()"), std::string::npos) << stack;
    // The order counts: the step that failed reports first, then the run as a whole.
    EXPECT_EQ(page.Ids('E'), (std::vector<unsigned>{exposekit::kStrProgramError,
                                                    exposekit::kStrImageExposeFailed}));
    EXPECT_TRUE(Jobs(record).empty());
}

// The image is opened before the plate's values are read: an image object
// that cannot be made fails first even when no plate is chosen; with the
// image measured, a plate that cannot be read fails with its getter named.
TEST_F(SlurRun, TheImageIsOpenedBeforeThePlateIsRead) {
    // Made by hand instead of through Run(), as the test has to change the host's plate before the
    // run starts.
    exposetest::Host host(ProgramFolder(), record, "");
    const std::string none = ProgramFolder() + "/plotter-none.dat";
    std::ofstream(none, std::ios::binary) << "VERSION 1\r\n";
    host.plate->SetPlotterDatPath(none.c_str());
    (void)host.plate->Load(1);
    double fast = 0;
    // Proves the setup: if the getter worked here, the second case could not fail where it should.
    ASSERT_NE(host.plate->GetPlateFastScanMM(&fast), KxErrors::e_NoError);
    slurpage::SlurRunC run(page);
    page.m_pRun = &run;
    const struct {
        bool failImage;
        const char* stacked;
    } cases[] = {
        {true, "from KxImageCreate()"},
        {false, "from PlateParams->GetPlateFastScanMM()"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stacked);
        // Stack text left by the first case could mislead the search in the second.
        KxErrorC::ClearStack();
        page.m_Reports.clear();
        CKxImageUtils::FailAllocations(c.failImage);
        const KxErrorT rc = run.Run();
        CKxImageUtils::FailAllocations(false);
        if (c.failImage) {
            EXPECT_EQ(rc, KxErrors::e_ResourceAllocationFailed);
        }
        EXPECT_NE(rc, KxErrors::e_NoError);
        const std::string stack = exposetest::StackText();
        EXPECT_NE(stack.find(c.stacked), std::string::npos) << stack;
        EXPECT_EQ(page.Ids('E'), (std::vector<unsigned>{exposekit::kStrProgramError,
                                                        exposekit::kStrImageExposeFailed}));
        EXPECT_TRUE(Jobs(record).empty());
    }
}

TEST_F(SlurRun, ACancelEndsTheRun) {
    // The cancel has to come from a second thread, because Run() blocks this one. It waits for the
    // first job in the record, so that the run is cancelled after an exposure was asked for and
    // before the second image is sent.
    std::thread canceller([&] {
        ASSERT_TRUE(WaitFor([&] { return Jobs(record).size() == 1; }));
        page.EndTest();
    });
    EXPECT_EQ(Run("hold"), exposekit::kCancelled);
    canceller.join();
    EXPECT_EQ(Jobs(record).size(), 1u);
}

TEST_F(SlurRun, AnImagerErrorAndTheImagersDeath) {
    // The scripted imager code is 2042, but the run returns 2206 and reports the error once.
    EXPECT_EQ(Run("error:2042:Engine fault:Head stalled"), 2206);
    EXPECT_EQ(page.Ids('E'), std::vector<unsigned>{exposekit::kStrImagerError});
    std::remove(record.c_str());
    page.m_End.reset();
    page.m_Reports.clear();
    EXPECT_EQ(Run("die"), 2999);
    EXPECT_EQ(page.Ids('E'), std::vector<unsigned>{exposekit::kStrImagerDied});
    // The engine state is not shown by this page.
    std::remove(record.c_str());
    page.m_End.reset();
    page.m_Reports.clear();
    EXPECT_EQ(Run("state:24"), 0);
    EXPECT_TRUE(page.Texts('A').empty());
}

} // namespace

namespace {
// The host keeps one imager client at a time: a second run starts a new
// imager after the first run's imager has ended.
TEST_F(SlurRun, ASecondRunOfTheSameHostExposesAgain) {
    exposetest::Host host(ProgramFolder(), record, "");
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        slurpage::SlurRunC run(page);
        // Each pass's run ends with the pass, so the page must be pointed at the new one.
        page.m_pRun = &run;
        EXPECT_EQ(run.Run(), 0) << exposetest::StackText();
    }
    // Two runs of two images add up to 4 jobs in the one record.
    EXPECT_EQ(Jobs(record).size(), 4u);
}
} // namespace
