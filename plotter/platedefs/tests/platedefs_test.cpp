// The plate definitions reader and the update monitor across processes.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "KxMagic.h"
#include "platedefs/platedefs.h"
#include "platetest/temp.h"
#include "platform/clock.h"
#include "platform/module.h"
#include "platform/named.h"
#include "platform/process.h"

namespace {

// One plate's lines; `skip` leaves out the line of that key word.
std::string Plate(int n, const std::string& eol = "\r\n", const std::string& skip = "",
                  const std::string& extra = "") {
    // The plate number ends every key and also serves as name suffix and cassette, so Plate(2)
    // gives "PLATE_NAME_2 Plate 2" and "PLATE_CASSETTE_2 2".
    const std::string k = std::to_string(n);
    std::string text;
    // The skipped word is compared without the plate number but with its trailing underscore.
    // Skipping a line and giving a new one in `extra` replaces its value, though the new line then
    // comes last.
    auto line = [&](const std::string& word, const std::string& value) {
        if (word != skip) text += word + k + " " + value + eol;
    };
    line("PLATE_NAME_", "Plate " + k);
    line("PLATE_HEIGHT_", "103000");
    line("PLATE_WIDTH_", "74500");
    line("PLATE_TYPE_", "NEGATIVE");
    line("PLATE_LASER_", "72.5");
    line("PLATE_CALIBRATION_", "Cal" + k);
    line("PLATE_CASSETTE_", k);
    line("PLATE_THICKNESS_", "30");
    return text + extra;
}

// Owns the records that were read; they are deleted with the list.
struct Plates {
    KxErrors::KxErrorT result = KxErrors::e_NoError;
    std::vector<std::unique_ptr<KxPlateC>> list;
};

// Turns the reader's linked list into an owning vector in the same order and checks the back links
// on the way. The first record must have no predecessor, since `prev` starts as null.
Plates Read(const std::string& path) {
    Plates out;
    KxPlateC* first = nullptr;
    out.result = GetPlateDefinition(path.c_str(), &first);
    KxPlateC* prev = nullptr;
    for (KxPlateC* p = first; p;) {
        EXPECT_EQ(p->GetPrev(), prev);
        prev = p;
        KxPlateC* next = p->GetNext();
        out.list.emplace_back(p);
        p = next;
    }
    return out;
}

// The result holds the records themselves, so it stays usable after the temporary folder object is
// gone.
Plates ReadText(const std::string& text) {
    platetest::TempDir dir("plates");
    const std::string path = dir.file("plotter.dat");
    platetest::WriteFile(path, text);
    return Read(path);
}

// One file text with the result code and the number of plates expected from it. The name becomes
// part of the test's name.
struct FileCase {
    const char* name;
    std::string text;
    long result;
    std::size_t plates;
};

class PlotterDat : public ::testing::TestWithParam<FileCase> {};

// The expected names count up from "Plate 1", so the reader must also keep the order of the file.
// The size is asserted first because the loop indexes the list.
TEST_P(PlotterDat, GivesItsPlatesAndResult) {
    const FileCase& c = GetParam();
    const Plates got = ReadText(c.text);
    EXPECT_EQ(static_cast<long>(got.result), c.result);
    ASSERT_EQ(got.list.size(), c.plates);
    for (std::size_t i = 0; i < got.list.size(); ++i)
        EXPECT_EQ(std::string(got.list[i]->m_Name), "Plate " + std::to_string(i + 1));
}

// An error doesn't always empty the list: a second plate without its cassette gives 206 but keeps
// plate 1, while version 0 gives 2068 and no plates. A first plate without its name is no error,
// just an empty list. The last case cuts two characters, the final CR and LF.
INSTANTIATE_TEST_SUITE_P(
    Files, PlotterDat,
    ::testing::Values(FileCase{"TwoPlatesWithoutVersion", Plate(1) + Plate(2), 0, 2},
                      FileCase{"VersionZero", "VERSION 0\r\n" + Plate(1) + Plate(2), 2068, 0},
                      FileCase{"VersionTwo", "VERSION 2\r\n" + Plate(1), 0, 1},
                      FileCase{"SecondPlateWithoutCassette",
                               Plate(1) + Plate(2, "\r\n", "PLATE_CASSETTE_"), 206, 1},
                      FileCase{"FirstPlateWithoutName", Plate(1, "\r\n", "PLATE_NAME_"), 0, 0},
                      FileCase{"LineFeedsOnly", Plate(1, "\n") + Plate(2, "\n"), 0, 2},
                      FileCase{"Empty", "", 0, 0},
                      FileCase{"NoLineEndAtTheEnd", Plate(1).substr(0, Plate(1).size() - 2), 0, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PlotterDatValues, AreConvertedAsTheRecordHoldsThem) {
    // Plates 2 and 3 skip the standard type line so that the one in `extra` is their sole type.
    // Plate 2 also ends its lines with LF alone, which mixes both line ends in one file.
    const Plates got = ReadText(Plate(1, "\r\n", "", "POWER_TYPE_1 \t PERCENT\r\n") +
                                Plate(2, "\n", "PLATE_TYPE_",
                                      "PLATE_TYPE_2 POSITIVE\n"
                                      "POWER_TYPE_2 UJCM2\n") +
                                Plate(3, "\r\n", "PLATE_TYPE_", "PLATE_TYPE_3 positive\r\n"));
    ASSERT_EQ(got.result, 0);
    ASSERT_EQ(got.list.size(), 3u);
    const KxPlateC& p1 = *got.list[0];
    // Sizes are divided by 100000: 103000 in the file becomes 1.03 and 74500 becomes 0.745.
    EXPECT_DOUBLE_EQ(p1.m_dHeight, 1.03);
    EXPECT_DOUBLE_EQ(p1.m_dWidth, 0.745);
    EXPECT_DOUBLE_EQ(p1.m_dLaserPower, 72.5);
    EXPECT_EQ(p1.m_bPositive, 0);
    // The value is found although blanks and a tab separate it from its key.
    EXPECT_EQ(p1.m_PowerType, KxPlateC::PERCENT);
    EXPECT_STREQ(p1.m_Calibration, "Cal1");
    EXPECT_EQ(p1.m_nCassette, 1);
    EXPECT_EQ(p1.m_nThickness, 30);
    EXPECT_EQ(got.list[1]->m_bPositive, 1);
    EXPECT_EQ(got.list[1]->m_PowerType, KxPlateC::ENERGY_DENSITY);
    EXPECT_EQ(got.list[2]->m_bPositive, 0); // the match is case-sensitive
    // Plate 3 has no POWER_TYPE line, so this is the value a record has without one.
    EXPECT_EQ(got.list[2]->m_PowerType, KxPlateC::PERCENT);
}

TEST(PlotterDatValues, AKeyAloneOnItsLineTakesTheNextLine) {
    const Plates got = ReadText("PLATE_NAME_1 Plate 1\r\n"
                                "PLATE_HEIGHT_1 103000\r\n"
                                "PLATE_WIDTH_1 74500\r\n"
                                "PLATE_TYPE_1 NEGATIVE\r\n"
                                "PLATE_LASER_1 72.5\r\n"
                                "PLATE_CALIBRATION_1\r\n"
                                "PLATE_CASSETTE_1 2\r\n"
                                "PLATE_THICKNESS_1 30\r\n");
    ASSERT_EQ(got.result, 0);
    ASSERT_EQ(got.list.size(), 1u);
    // The whole following line becomes the calibration text, key included. That line is still read
    // as a key of its own as well, which is why the cassette below is 2.
    EXPECT_STREQ(got.list[0]->m_Calibration, "PLATE_CASSETTE_1 2");
    EXPECT_EQ(got.list[0]->m_nCassette, 2);
}

TEST(PlotterDatValues, ALongValueIsCutAt254) {
    // 300 characters go in and 254 must come out; the rest is dropped without an error.
    const std::string longName(300, 'x');
    const Plates got =
        ReadText("PLATE_NAME_1 " + longName + "\r\n" + Plate(1, "\r\n", "PLATE_NAME_"));
    ASSERT_EQ(got.result, 0);
    ASSERT_EQ(got.list.size(), 1u);
    EXPECT_EQ(std::string(got.list[0]->m_Name), std::string(254, 'x'));
}

TEST(PlotterDatFile, AMissingFileGivesTheReadersCode) {
    platetest::TempDir dir("plates");
    // The folder exists but nothing was written under this name, so opening the file is what
    // fails.
    const Plates got = Read(dir.file("nothing.dat"));
    EXPECT_EQ(got.result, 1001);
    EXPECT_TRUE(got.list.empty());
}

// Holds the file with an exclusive lock for `ms` milliseconds.
class Holder {
public:
    // The lock is taken in the constructor, not in the thread, so the file is surely held once the
    // object exists. An flock lock belongs to the open file description, so it also conflicts with
    // a separate open in this same process.
    Holder(const std::string& path, uint32_t ms) {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd_, 0);
        EXPECT_EQ(::flock(fd_, LOCK_EX), 0);
        thread_ = std::thread([this, ms] {
            plat::sleep_ms(ms);
            ::flock(fd_, LOCK_UN);
        });
    }
    // Joining first keeps the descriptor open until the thread has unlocked it. It also means that
    // leaving the scope waits out the full holding time.
    ~Holder() {
        thread_.join();
        ::close(fd_);
    }

private:
    int fd_ = -1;
    std::thread thread_;
};

TEST(PlotterDatFile, AFileHeldByAnotherIsTriedAgain) {
    platetest::TempDir dir("plates");
    const std::string path = dir.file("plotter.dat");
    platetest::WriteFile(path, Plate(1));
    {
        // Well under the 400 ms that three tries 200 ms apart span.
        Holder briefly(path, 250);
        // Tries fall at about 0, 200 and 400 ms. The lock goes at 250 ms, so the first two find
        // the file held and the third reads it.
        const Plates got = Read(path);
        EXPECT_EQ(got.result, 0);
        EXPECT_EQ(got.list.size(), 1u);
    }
    {
        // One second outlasts all the tries. The previous holder was destroyed with its block, so
        // the two locks don't meet.
        Holder long_(path, 1000);
        const Plates got = Read(path);
        // The low part, 0x20 or 32, is the system's sharing violation code.
        EXPECT_EQ(got.result, 0x20000020);
        EXPECT_TRUE(got.list.empty());
    }
}

TEST(PlatedefsLibrary, LoadedByNameHasItsExportsAndTag) {
    plat::Module lib;
    ASSERT_TRUE(lib.load("libplatedefs.so")) << lib.error();
    for (const char* name :
         {"KxGetMagic", "GetPlateDefinition", "StartMonitorThread", "UpdateNotify"})
        EXPECT_NE(lib.symbol(name), nullptr) << name;
    // A lookup by name doesn't check the signature, so this type must be kept in step with the
    // exported function by hand.
    auto magic = lib.function<int32_t (*)(int32_t, uint64_t*)>("KxGetMagic");
    ASSERT_NE(magic, nullptr);
    uint64_t tag = 0;
    EXPECT_EQ(magic(0, &tag), 0);
    EXPECT_EQ(tag, KxMagic::kPlateDefs);
}

TEST(UpdateMonitor, WithoutARecordIsRefused) {
    EXPECT_EQ(StartMonitorThread(nullptr), 2100);
}

// Shared by the test's thread and the monitor's thread, hence the atomics. It is global because
// the callback is a plain function that receives just a 32-bit number.
struct InProcess {
    std::atomic<int> calls{0};
    std::atomic<bool> notifyInside{false};
};
InProcess g_state;

void Count(uint32_t userData) {
    EXPECT_EQ(userData, 5u);
    // fetch_add returns the old count, so just the first call after a reset sends another notify.
    // Notifying from every call would keep the callbacks going without end.
    if (g_state.calls.fetch_add(1) == 0 && g_state.notifyInside) {
        EXPECT_EQ(UpdateNotify(), 0);
    }
}

// Polls every 5 ms until the condition holds or the time is up. The condition is checked before
// the clock, so one that is already true succeeds even with a timeout of 0.
bool WaitUntil(const std::function<bool()>& done, uint32_t ms = 10000) {
    const uint64_t end = plat::tick_count64() + ms;
    while (!done()) {
        if (plat::tick_count64() > end) return false;
        plat::sleep_ms(5);
    }
    return true;
}

TEST(UpdateMonitor, ANotifyDuringACallbackIsDeliveredAfterIt) {
    // The state is global and outlives a test, so it is reset before the monitor can call back.
    g_state.calls = 0;
    g_state.notifyInside = true;
    plat::Event stop(true, false);
    PlateUpdateMonitor m;
    // A start value that no expected result equals shows that the thread really stored its result.
    m.Result = -1;
    m.StopEvent = &stop;
    m.Callback = Count;
    m.UserData = 5;
    ASSERT_EQ(StartMonitorThread(&m), 0);
    ASSERT_NE(m.ThreadHandle, nullptr);
    EXPECT_NE(m.ThreadId, 0u);
    // Sent as soon as the start returns, so the monitor must not miss an update that comes while
    // its thread is still getting going.
    ASSERT_EQ(UpdateNotify(), 0);
    // The notify above causes call 1, which notifies from inside the callback and so causes call
    // 2. Waiting for two or more lets the exact count be checked at the end.
    EXPECT_TRUE(WaitUntil([] { return g_state.calls >= 2; }));
    stop.set();
    // The thread must have ended before Result is read and before `m` and `stop`, which live on
    // this stack, go away.
    ASSERT_EQ(plat::wait(*m.ThreadHandle, 10000), plat::kWaitObject0);
    EXPECT_EQ(m.Result, 0);
    EXPECT_EQ(g_state.calls, 2);
}

// A monitor without a stop event ends at once with the invalid-handle error
// its wait gives, instead of running for ever.
TEST(UpdateMonitor, WithoutAStopEventTheThreadEndsWithError6) {
    PlateUpdateMonitor m;
    m.Result = -1;
    m.StopEvent = nullptr;
    m.Callback = Count;
    ASSERT_EQ(StartMonitorThread(&m), 0);
    ASSERT_NE(m.ThreadHandle, nullptr);
    ASSERT_EQ(plat::wait(*m.ThreadHandle, 10000), plat::kWaitObject0);
    EXPECT_EQ(m.Result, 6);
}

// A wait that fails ends the thread with the wait's system error itself.
// The stop event here lives in another runtime folder than the update event,
// so that the wait on both of them fails (87, invalid parameter).
TEST(UpdateMonitor, AFailedWaitLeavesTheSystemErrorInResult) {
    // Created before the variable below changes, so that it belongs to the old runtime folder.
    auto stop = plat::NamedEvent::create("PlatedefsTestOtherStop", true, false);
    ASSERT_NE(stop, nullptr);
    platetest::TempDir dir("other_runtime");
    const char* old = std::getenv("PLATE_RUNTIME_DIR");
    // Copied because setenv may invalidate the pointer that getenv returned.
    const std::string saved = old ? old : "";
    setenv("PLATE_RUNTIME_DIR", dir.file("run").c_str(), 1);
    PlateUpdateMonitor m;
    m.Result = -1;
    m.StopEvent = stop.get();
    const KxErrors::KxErrorT started = StartMonitorThread(&m);
    // The outcome is kept in a variable rather than asserted here: a failing ASSERT returns at
    // once and would leave the changed folder set for later tests. Waiting first also keeps the
    // variable unchanged while the thread runs.
    const bool ended =
        started == 0 && m.ThreadHandle && plat::wait(*m.ThreadHandle, 10000) == plat::kWaitObject0;
    // A variable that was unset is removed again, not set to an empty text.
    if (old)
        setenv("PLATE_RUNTIME_DIR", saved.c_str(), 1);
    else
        unsetenv("PLATE_RUNTIME_DIR");
    ASSERT_EQ(started, 0);
    ASSERT_TRUE(ended);
    EXPECT_EQ(m.Result, 87);
}

TEST(UpdateMonitor, EveryMonitorInEveryProcessHearsEachNotify) {
    platetest::TempDir dir("monitors");
    const std::string stopName = "PlatedefsTestStop";
    // The children receive the same name, so setting this one event ends all three monitors.
    auto stop = plat::NamedEvent::create(stopName, true, false);
    ASSERT_NE(stop, nullptr);
    std::vector<std::string> folders;
    std::vector<std::shared_ptr<plat::ProcessHandle>> children;
    for (int i = 0; i < 3; ++i) {
        // A folder per child keeps their equally named ready, count and result files apart.
        folders.push_back(dir.file("m" + std::to_string(i)));
        ASSERT_EQ(::mkdir(folders.back().c_str(), 0700), 0);
        children.push_back(
            plat::start_process({PLATEDEFS_MONITOR_CHILD, folders.back(), stopName}));
        ASSERT_NE(children.back(), nullptr);
    }
    auto exists = [](const std::string& path) { return ::access(path.c_str(), F_OK) == 0; };
    // A child writes "ready" after its monitor has started. Notifying earlier could pass by a
    // child that isn't listening yet.
    for (const auto& f : folders)
        ASSERT_TRUE(WaitUntil([&] { return exists(f + "/ready"); }));

    ASSERT_EQ(UpdateNotify(), 0);
    // The child renames a finished temporary file to "count", so once the name exists its text is
    // complete.
    for (const auto& f : folders)
        EXPECT_TRUE(WaitUntil([&] { return exists(f + "/count"); })) << f;
    stop->set();
    for (auto& child : children) {
        ASSERT_EQ(plat::wait(*child, 10000), plat::kWaitObject0);
        // The child exits with 2, 3 or 4 when its arguments, its stop event or its monitor fail.
        EXPECT_EQ(child->exit_code(), 0u);
    }
    for (const auto& f : folders) {
        // One callback with user data 77; a notify delivered twice would show as "2 77". The files
        // are read after the children have ended, so they are final.
        EXPECT_EQ(platetest::ReadFile(f + "/count"), "1 77") << f;
        // The same single callback, followed by the monitor's Result of 0 for a normal stop.
        EXPECT_EQ(platetest::ReadFile(f + "/result"), "1 0") << f;
    }
}

} // namespace
