// Engine statistics: counts, times and area accumulate over a run of
// simulated exposures, the saving thread writes them and a new object reads
// them back (counting a start), and the statistics file has the lines of a
// fixture.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "EngineStats.h"
#include "calibration_testing.h"
#include "engine_folder_testing.h"
#include "platform/clock.h"

namespace {

using KxErrors::KxErrorT;
using ZaD = CtPDMAVideoDeviceC::ZaDExposeDataC;

// 2540 dots per inch on both axes: 100 pixels (or lines) to the millimetre.
const double kResolution[1] = {2540.0};

// Stands in for the video device with calls that succeed and do nothing. What the statistics take
// from it is the machine transform, whose resolution turns pixels and lines into millimetres.
class FakeVideo : public CtPDMAVideoDeviceC {
public:
    FakeVideo() { (void)GetMachineTransform().Set(kResolution, kResolution, 1); }
    KxErrorT SetBlackHole(int) override { return KxErrors::e_NoError; }
    KxErrorT GetFirmwareVersion(Kxstrstream&) override { return KxErrors::e_NoError; }
    KxErrorT GetName(Kxstrstream&) override { return KxErrors::e_NoError; }
    KxErrorT StopDMA(int) override { return KxErrors::e_NoError; }
    KxErrorT StartVideo() override { return KxErrors::e_NoError; }
    using CtPDMAVideoDeviceC::SetExposeData;
    // Overriding one overload hides the base's others of that name, which is why the
    // using-declaration stands above it.
    KxErrorT SetExposeData(void*, ZaD&, DMAPreloadListenerC* const, JobCompleteListenerC* const,
                           uint32_t, uint32_t) override {
        return KxErrors::e_NoError;
    }
    KxErrorT Write(const void*, uint32_t, uint32_t*, plat::Completion*) override {
        return KxErrors::e_NoError;
    }
    KxErrorT GetOverlappedResult(plat::Completion*, uint32_t&) override {
        return KxErrors::e_NoError;
    }
    KxErrorT GetDMAProgress(double* const, int) override { return KxErrors::e_NoError; }
    KxErrorT GetDMALineCount(unsigned* const) override { return KxErrors::e_NoError; }
    KxErrorT ResetVideoControl() override { return KxErrors::e_NoError; }

protected:
    KxErrorT RestartDMA() override { return KxErrors::e_NoError; }
};

// The exposer's record as far as the statistics read it.
struct ExposeRecord : ZaD {
    int32_t m_bPositivePlate = 0;
};

// The saving thread reports here while the test thread polls, so both sides take the mutex.
class ErrorsHeard : public ErrorListenerC {
public:
    KxErrorT Error(const char* where, KxErrorT error, const RealSecondsC&) override {
        std::lock_guard<std::mutex> hold(mutex);
        errors.push_back(error);
        return error;
    }
    // Returns a copy and leaves the list as it is, so a test can poll until something arrives and
    // then compare the whole list.
    std::vector<KxErrorT> Take() {
        std::lock_guard<std::mutex> hold(mutex);
        return errors;
    }
    std::mutex mutex;
    std::vector<KxErrorT> errors;
};

// Reaches the protected fields: the exposure clock and the stored values.
class TestStats : public KxEngineStatsC {
public:
    TestStats(CtPDMAVideoDeviceC* video, ErrorListenerC* listener, KxHandle died)
        : KxEngineStatsC(video, Guid(), listener, died) {}
    static GuidC& Guid() {
        // One GUID is shared by all objects of this class, so a later object has the same identity
        // as the one that wrote the file. Being static, it also outlives each of them.
        static GuidC guid = MakeGuid(0x5747A75u);
        return guid;
    }
    // The exposure started this many seconds ago.
    void ExposureStartedAgo(double seconds) {
        // Moves the stored start back by the given number of clock ticks, so a long exposure needs
        // no waiting. Tests call it between the plain Update(), which opens the period, and the
        // Update() that takes the record.
        m_ExposureTimer = RealSecondsC(RealSecondsC::Now() -
                                       static_cast<int64_t>(seconds * RealSecondsC::Frequency()));
    }
    // The counts come as good and bad pairs for exposures, loads and unloads, in that order.
    // Taking the array by reference to six elements makes an array of another length a compile
    // error.
    void SetValues(uint32_t reboots, const StatsTimeT& operating, const StatsTimeT& laser,
                   double area, const uint32_t (&counts)[6]) {
        m_nReboots = reboots;
        m_OperatingTime = operating;
        m_LaserOnTime = laser;
        m_ExposeArea = area;
        m_nGoodExposures = counts[0];
        m_nBadExposures = counts[1];
        m_nGoodPlateLoads = counts[2];
        m_nBadPlateLoads = counts[3];
        m_nGoodPlateUnloads = counts[4];
        m_nBadPlateUnloads = counts[5];
        // A fixed time is needed because the saved file is compared with the fixture character by
        // character, and the clock would differ on each run.
        m_LastModified = MakeTime(14, 12, 2026, 9, 30, 5, 250);
    }
};

// The device, listener and event are fixture members, so they outlive the statistics objects that
// test bodies create and the saving threads that use them.
class EngineStatsTest : public EngineFolderTest {
protected:
    std::string StatsFile() const { return data_ + "/stats/enginestats.txt"; }

    // Waits (generously) until the thread has saved more than `count` times.
    static bool WaitForSaves(const KxEngineStatsC& stats, uint32_t count) {
        // Allows up to 2000 waits of 5 ms, about ten seconds. The caller must read the count
        // before it triggers a save, or a save that finishes in between would go unnoticed.
        for (int i = 0; i < 2000; ++i) {
            if (stats.GetSaveCount() > count) return true;
            plat::sleep_ms(5);
        }
        return false;
    }

    // 1000 x 2000 pixels with margins 100 (top), 300 (bottom), 200 (left),
    // 300 (right): 10 x 20 mm of image, 5 mm of side margins.
    static ExposeRecord Record(int inverse, int positive, int marginColor) {
        // The margins stay dark when "inverse is clear" equals "positive plate without margin
        // colour". For (1, 0, 0) both are false, so they are not exposed; for (0, 0, 0) the first
        // is true and the second false, so they are; for (0, 1, 0) both are true, so they are not.
        ExposeRecord r;
        r.m_nPixelCount = 1000;
        r.m_nLineCount = 2000;
        r.m_nTopMargin = 100;
        r.m_nBottomMargin = 300;
        r.m_nLeftMargin = 200;
        r.m_nRightMargin = 300;
        r.m_bInverseVideo = inverse;
        r.m_bMarginColor = marginColor;
        r.m_bPositivePlate = positive;
        return r;
    }

    FakeVideo video_;
    ErrorsHeard heard_;
    plat::Event died_{true, false};
};

TEST_F(EngineStatsTest, ExposuresAccumulateAreaAndLaserTime) {
    // Time on exposed margins counts in full and time on the image counts half, shared out by
    // area. At 100 percent the image is 200 of 360 square mm: 44.4 s of margin plus half of 55.6 s
    // gives 72.2 s, stored as 72. At 50 percent it is 110 of 180 square mm: 38.9 s plus half of
    // 61.1 s gives 69.4 s, stored as 69.
    struct {
        const char* name;
        ExposeRecord record;
        double percent;
        int good;
        double area;      // square mm x 0.000001
        uint32_t laserOn; // whole seconds of a 100 s exposure
    } const cases[] = {
        // Margins not exposed: only the image, whose time counts half.
        {"inverse negative, 100%", Record(1, 0, 0), 100.0, 1, 10.0 * 20.0e-6, 50},
        // Margins exposed: 15 x 24 mm, of which the image is 10 x 20 mm.
        {"plain negative, 100%", Record(0, 0, 0), 100.0, 1, 15.0 * 24.0e-6, 72},
        // Half the lines: the top margin and 1100 lines of image.
        {"plain negative, 50%", Record(0, 0, 0), 50.0, 0, 15.0 * 12.0e-6, 69},
        // A positive plate with margin colour 0 and inverse video clear:
        // (inverse clear) == (positive and no margin colour): not exposed.
        {"plain positive", Record(0, 1, 0), 100.0, 0, 10.0 * 20.0e-6, 50},
        {"nothing exposed", Record(1, 0, 0), 0.0, 1, 0.0, 0},
    };
    TestStats stats(&video_, &heard_, &died_);
    ASSERT_EQ(stats.WakeUp(), KxErrors::e_NoError);
    double area = 0.0;
    uint32_t laser = 0, good = 0, bad = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Opens a new period for each case, because a second exposure in the same period would not
        // be counted.
        ASSERT_EQ(stats.Update(), KxErrors::e_NoError);
        // Real time spent before the next call adds to the 100 s. The tightest case, 69.4 s, has
        // about 0.8 s of such delay to spare before it would round down to 70 instead of 69.
        stats.ExposureStartedAgo(100.0);
        ASSERT_EQ(stats.Update(c.record, c.percent, c.good), KxErrors::e_NoError);
        area += c.area;
        laser += c.laserOn;
        (c.good ? good : bad) += 1;
        EXPECT_NEAR(stats.GetExposeArea(), area, 1e-12);
        const auto t = stats.GetLaserOnTime();
        EXPECT_EQ(t.hours * 3600u + t.minutes * 60u + t.seconds, laser);
    }
    EXPECT_EQ(stats.GetGoodExposures(), good);
    EXPECT_EQ(stats.GetBadExposures(), bad);
    const auto t = stats.GetLaserOnTime();
    // 50 + 72 + 69 + 50 + 0 is 241 s, so the seconds must have been carried into minutes while the
    // cases were added up.
    EXPECT_EQ(t.minutes, 4u); // 241 s
    EXPECT_EQ(t.seconds, 1u);
    // Each time is told in seconds: the text, the number and " seconds".
    const std::vector<std::string> lines = LogCapture::Take();
    for (const char* text :
         {"exposure elapsedTime = ", "exposure marginTime = ", "exposure laserOnTime = "}) {
        SCOPED_TRACE(text);
        const std::string start = std::string("KxEngineStatsC::Update(): ") + text;
        bool found = false;
        for (const std::string& line : lines) {
            const std::size_t at = line.find(start);
            if (at == std::string::npos) continue;
            const std::string rest = line.substr(at + start.size());
            // The number must follow the label directly, and a colon would mean an
            // hours:minutes:seconds form. The cast is needed because isdigit is undefined for
            // negative char values.
            found = !rest.empty() && std::isdigit(static_cast<unsigned char>(rest[0])) &&
                    rest.find(" seconds") != std::string::npos &&
                    rest.find(':') == std::string::npos;
            if (found) break;
        }
        EXPECT_TRUE(found);
    }
}

TEST_F(EngineStatsTest, OneCountOfEachKindPerPeriod) {
    TestStats stats(&video_, &heard_, &died_);
    // Nothing counts before the statistics were loaded.
    EXPECT_EQ(stats.UpdatePlateLoad(1), KxErrorT(33541));
    // Both calls are refused with the same code until an Update() without arguments has loaded the
    // stored values.
    EXPECT_EQ(stats.Update(Record(1, 0, 0), 100.0, 1), KxErrorT(33541));

    ASSERT_EQ(stats.Update(), KxErrors::e_NoError);
    EXPECT_EQ(stats.UpdatePlateLoad(1), KxErrors::e_NoError);
    // A repeated load in one period is dropped but still returns success, so the log and the
    // unchanged counters are what reveal it.
    EXPECT_EQ(stats.UpdatePlateLoad(0), KxErrors::e_NoError); // ignored
    EXPECT_TRUE(LogCapture::Contains("already updated this session"));
    // Loads, unloads and exposures are limited separately, so this unload counts although a load
    // was already counted in the period.
    EXPECT_EQ(stats.UpdatePlateUnload(0), KxErrors::e_NoError);
    EXPECT_EQ(stats.Update(Record(1, 0, 0), 100.0, 1), KxErrors::e_NoError);
    EXPECT_EQ(stats.Update(Record(1, 0, 0), 100.0, 1), KxErrors::e_NoError); // NOT ready
    EXPECT_TRUE(LogCapture::Contains("NOT ready."));
    EXPECT_EQ(stats.GetGoodPlateLoads(), 1u);
    EXPECT_EQ(stats.GetBadPlateLoads(), 0u);
    EXPECT_EQ(stats.GetBadPlateUnloads(), 1u);
    EXPECT_EQ(stats.GetGoodExposures(), 1u);

    ASSERT_EQ(stats.Update(), KxErrors::e_NoError); // the next period counts again
    EXPECT_EQ(stats.UpdatePlateLoad(0), KxErrors::e_NoError);
    EXPECT_EQ(stats.GetBadPlateLoads(), 1u);

    // Without a video device there is no resolution to compute an area from. Opening a period
    // still works; the exposure itself is refused.
    TestStats blind(nullptr, &heard_, &died_);
    ASSERT_EQ(blind.Update(), KxErrors::e_NoError);
    EXPECT_EQ(blind.Update(Record(1, 0, 0), 100.0, 1), KxErrors::e_BadCommandLineArguments);
}

TEST_F(EngineStatsTest, SavedByTheThreadAndReadBackAfterARestart) {
    uint32_t reboots = 0;
    {
        // The object lives in an inner block so that its thread has ended, and made its last save,
        // before the second object reads the file.
        TestStats stats(&video_, &heard_, &died_);
        ASSERT_EQ(stats.WakeUp(), KxErrors::e_NoError);
        EXPECT_EQ(stats.GetReboots(), 0u); // nothing stored yet: not counted
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(stats.Update(), KxErrors::e_NoError);
            stats.ExposureStartedAgo(10.0);
            // Read before the exposure is counted, so the save which that exposure requests is
            // sure to raise the number above it.
            const uint32_t before = stats.GetSaveCount();
            // The second of the three passes is a bad exposure, which gives the two good and one
            // bad expected after the restart.
            ASSERT_EQ(stats.Update(Record(1, 0, 0), 100.0, i != 1), KxErrors::e_NoError);
            ASSERT_TRUE(WaitForSaves(stats, before));
            ASSERT_EQ(stats.UpdatePlateLoad(1), KxErrors::e_NoError);
            // The last of the three unloads is a bad one, giving two good and one bad.
            ASSERT_EQ(stats.UpdatePlateUnload(i == 2 ? 0 : 1), KxErrors::e_NoError);
            ASSERT_EQ(stats.WakeUp(), KxErrors::e_NoError);
        }
        ASSERT_TRUE(Exists(StatsFile()));
        EXPECT_FALSE(Exists(StatsFile() + ".tmp"));
        reboots = stats.GetReboots();
    } // the last save is made as the thread ends
    EXPECT_TRUE(heard_.Take().empty());

    TestStats again(&video_, &heard_, &died_);
    ASSERT_EQ(again.Update(), KxErrors::e_NoError);
    // Loading a stored file counts as a start, so the new object shows one more than the number
    // noted before the first was destroyed.
    EXPECT_EQ(again.GetReboots(), reboots + 1);
    EXPECT_EQ(again.GetGoodExposures(), 2u);
    EXPECT_EQ(again.GetBadExposures(), 1u);
    EXPECT_EQ(again.GetGoodPlateLoads(), 3u);
    EXPECT_EQ(again.GetGoodPlateUnloads(), 2u);
    EXPECT_EQ(again.GetBadPlateUnloads(), 1u);
    EXPECT_NEAR(again.GetExposeArea(), 3 * 10.0 * 20.0e-6, 1e-12);
    const auto laser = again.GetLaserOnTime();
    EXPECT_EQ(laser.seconds, 15u); // 3 x 5 s
    // The text gives the three 10 x 20 mm exposures in the unit it names.
    std::ostringstream text;
    again.FormatToBuffer(text);
    // The area is kept in units of a million square mm and scaled for the text: three times 0.0002
    // is 0.0006, shown as 600.
    EXPECT_NE(text.str().find("m_ExposeArea = 600 Square mm, "), std::string::npos) << text.str();
}

TEST_F(EngineStatsTest, PeriodicSavesWhileAwakeNoneAsleep) {
    TestStats stats(&video_, &heard_, &died_);
    // The short period is set before the object wakes, so the thread works with it from the first
    // periodic save on.
    stats.SetSavePeriodMS(20);
    ASSERT_EQ(stats.WakeUp(), KxErrors::e_NoError);
    const uint32_t first = stats.GetSaveCount();
    ASSERT_TRUE(WaitForSaves(stats, first + 2)); // three more without any request
    // Asleep: the thread waits for requests only.
    ASSERT_EQ(stats.Update(), KxErrors::e_NoError);
    // Gives a save that was already requested or running time to finish before the count is taken.
    // The second pause of 100 ms spans five periods, in which an awake thread would have saved
    // again.
    plat::sleep_ms(50);
    const uint32_t asleep = stats.GetSaveCount();
    plat::sleep_ms(100);
    EXPECT_EQ(stats.GetSaveCount(), asleep);
}

TEST_F(EngineStatsTest, TheFileHoldsTheRecordAsTheFixtureShows) {
    TestStats stats(&video_, &heard_, &died_);
    const uint32_t counts[6] = {1234, 56, 1200, 7, 1190, 3};
    // 3723 s is 1:02:03 and 400 days are 9600 hours, so the time is 9601:02:03; hours do not roll
    // over into days.
    stats.SetValues(42, KxEngineStatsC::FromSeconds(3723 + 86400 * 400), // 9601:02:03
                    KxEngineStatsC::FromSeconds(59), 12.5, counts);
    // Saves from the test's own thread without loading first, so the reboot count goes out as 42.
    // The load further down is what raises it to 43.
    ASSERT_EQ(stats.SaveStats(), KxErrors::e_NoError);
    const std::string fixture =
        PersistTempFolder::read(std::string(std::getenv("PLATE_SOURCE_DIR")) +
                                "/engine/calibration/tests/fixtures/enginestats.txt");
    // Without this check an empty fixture would match an empty saved file and the comparison would
    // prove nothing.
    ASSERT_FALSE(fixture.empty());
    EXPECT_EQ(PersistTempFolder::read(StatsFile()), fixture);

    // The file reads back into a new object, which counts a start.
    TestStats again(&video_, &heard_, &died_);
    ASSERT_EQ(again.Update(), KxErrors::e_NoError);
    EXPECT_EQ(again.GetReboots(), 43u);
    EXPECT_EQ(again.GetOperatingTime().hours, 9601u);
    EXPECT_EQ(again.GetBadPlateUnloads(), 3u);
    EXPECT_DOUBLE_EQ(again.GetExposeArea(), 12.5);

    // The text form.
    std::ostringstream text;
    again.FormatToBuffer(text);
    // 12.5 is 12,500,000 square mm, which the stream's default six significant digits turn into
    // 1.25e+07.
    EXPECT_NE(text.str().find(", m_OperatingTime = 00009601:02:03 seconds, m_LaserOnTime = "
                              "00000000:00:59 seconds, m_nReboots = 43 , m_ExposeArea = 1.25e+07 "
                              "Square mm, m_nGoodExposures = 1234 , m_nGoodPlateLoads = 1200 , "
                              "m_nGoodPlateUnloads = 1190 , m_nBadExposures = 56 , "
                              "m_nBadPlateLoads = 7 , m_nBadPlateUnloads = 3 , "),
              std::string::npos)
        << text.str();
}

TEST_F(EngineStatsTest, ADamagedFileIsReportedAndCountingGoesOn) {
    // No save has run yet, so the test creates the folder itself, and the broken file must be in
    // place before the first Update() loads it.
    std::filesystem::create_directories(data_ + "/stats");
    PersistTempFolder::write(StatsFile(), "<Calibration m_GUID = \"{0");
    TestStats stats(&video_, &heard_, &died_);
    // A file that cannot be parsed does not make the load fail: it is logged, the values stay at
    // zero and the object counts from there.
    ASSERT_EQ(stats.Update(), KxErrors::e_NoError);
    EXPECT_TRUE(LogCapture::Contains("Ignoring"));
    EXPECT_EQ(stats.GetReboots(), 0u);
    EXPECT_EQ(stats.UpdatePlateLoad(1), KxErrors::e_NoError);
    EXPECT_EQ(stats.GetGoodPlateLoads(), 1u);
}

TEST_F(EngineStatsTest, ADamagedTimeLeavesTheOtherValuesLoadedAndSaved) {
    const std::string fixture =
        PersistTempFolder::read(std::string(std::getenv("PLATE_SOURCE_DIR")) +
                                "/engine/calibration/tests/fixtures/enginestats.txt");
    const std::string good = "m_OperatingTime = \"00009601:02:03\"";
    const std::size_t at = fixture.find(good);
    // Replacing at npos would throw, so a fixture that no longer holds this exact text stops the
    // test here with a clear failure.
    ASSERT_NE(at, std::string::npos);
    std::string damaged = fixture;
    damaged.replace(at, good.size(), "m_OperatingTime = \"96x1:02:03\"");
    std::filesystem::create_directories(data_ + "/stats");
    PersistTempFolder::write(StatsFile(), damaged);

    TestStats stats(&video_, &heard_, &died_);
    ASSERT_EQ(stats.Update(), KxErrors::e_NoError);
    // One unreadable value must not cause the whole file to be thrown away, which the log would
    // show with this word.
    EXPECT_FALSE(LogCapture::Contains("Ignoring"));
    EXPECT_EQ(stats.GetReboots(), 43u);
    EXPECT_EQ(stats.GetOperatingTime().hours, 96u); // as far as it parses
    EXPECT_EQ(stats.GetLaserOnTime().seconds, 59u);
    EXPECT_EQ(stats.GetGoodExposures(), 1234u);
    EXPECT_EQ(stats.GetBadPlateUnloads(), 3u);
    EXPECT_DOUBLE_EQ(stats.GetExposeArea(), 12.5);
    // Saving after the partial load must write the surviving values back, not zeros.
    ASSERT_EQ(stats.SaveStats(), KxErrors::e_NoError);
    const std::string saved = PersistTempFolder::read(StatsFile());
    EXPECT_NE(saved.find("m_nGoodExposures = \"1234\""), std::string::npos) << saved;
    EXPECT_NE(saved.find("m_nGoodPlateLoads = \"1200\""), std::string::npos) << saved;
    EXPECT_NE(saved.find("m_nReboots = \"43\""), std::string::npos) << saved;
}

TEST_F(EngineStatsTest, WithoutTheFolderValueEverySaveFailsTo9205) {
    // Must come before the statistics load, since the fixture's set-up has already registered a
    // valid folder.
    UseRegistryWithoutStatsDir();
    TestStats stats(&video_, &heard_, &died_);
    ASSERT_EQ(stats.Update(), KxErrors::e_NoError);
    EXPECT_TRUE(LogCapture::Contains("Ignoring"));
    EXPECT_EQ(stats.GetReboots(), 0u);
    // This direct call returns its error to the caller and does not tell the listener, so the list
    // checked below holds just the thread's one report.
    EXPECT_EQ(stats.SaveStats(), KxErrorT(9205));
    // A save request: the thread fails, tells the listener and ends.
    ASSERT_EQ(stats.UpdatePlateLoad(1), KxErrors::e_NoError);
    for (int i = 0; i < 2000 && heard_.Take().empty(); ++i)
        plat::sleep_ms(5);
    EXPECT_EQ(heard_.Take(), std::vector<KxErrorT>{KxErrorT(9205)});
    // Waited for separately because the listener hears of the error before the thread has ended.
    for (int i = 0; i < 2000 && stats.IsAlive(); ++i)
        plat::sleep_ms(5);
    EXPECT_FALSE(stats.IsAlive());
    // The next request starts it again.
    ASSERT_EQ(stats.Update(), KxErrors::e_NoError);
    EXPECT_TRUE(stats.IsAlive());
}

TEST(EngineStatsTime, CarriesAndSplits) {
    using T = CalibrationC::StatsTimeT;
    // The last row carries twice: 30 + 45 seconds is 75, leaving 15; 30 + 45 + 1 minutes is 76,
    // leaving 16; the hours become 1 + 2 + 1.
    struct {
        T a, b, sum;
    } const cases[] = {
        {{0, 0, 59}, {0, 0, 1}, {0, 1, 0}},
        {{0, 59, 0}, {0, 1, 0}, {1, 0, 0}},
        {{3, 59, 59}, {0, 0, 1}, {4, 0, 0}},
        {{1, 30, 30}, {2, 45, 45}, {4, 16, 15}},
    };
    for (const auto& c : cases) {
        T total = c.a;
        KxEngineStatsC::AddTime(total, c.b);
        EXPECT_EQ(total.hours, c.sum.hours);
        EXPECT_EQ(total.minutes, c.sum.minutes);
        EXPECT_EQ(total.seconds, c.sum.seconds);
    }
    const T t = KxEngineStatsC::FromSeconds(3 * 3600 + 7 * 60 + 9);
    EXPECT_EQ(KxEngineStatsC::TimeText(t), "00000003:07:09");
    // Reading goes as far as the text parses; the fields not reached keep
    // what the time held before (here 7:8:9).
    struct {
        const char* text;
        // True as soon as all three numbers were read, even if other text follows them.
        bool whole;
        T read;
    } const readings[] = {
        {"00000003:07:09", true, {3, 7, 9}},
        {"12:34:56 and more", true, {12, 34, 56}},
        {"", false, {7, 8, 9}},
        {"1:2", false, {1, 2, 9}},
        {"a:1:1", false, {7, 8, 9}},
        {"1::1", false, {1, 8, 9}},
        {"5:x", false, {5, 8, 9}},
    };
    for (const auto& c : readings) {
        SCOPED_TRACE(c.text);
        // Starts from 7:8:9 in every case, so a field the parser did not reach can be recognised
        // by its old value.
        T back{7, 8, 9};
        EXPECT_EQ(KxEngineStatsC::ParseTime(c.text, back), c.whole);
        EXPECT_EQ(back.hours, c.read.hours);
        EXPECT_EQ(back.minutes, c.read.minutes);
        EXPECT_EQ(back.seconds, c.read.seconds);
    }
}

} // namespace
