#pragma once
// The exposer against the simulated board: a calibrated engine on a fast
// clock, an attached transport, an exposer with shortened waits, the
// owner's error listener and status recorder, and the raster helpers
// (blocks written through the video buffers, the captured plate read back).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../control/tests/board_client.h"
#include "../../usb/tests/sim_board.h"
#include "BrakkaVideoMemoryBufferProvider.h"
#include "EngineStats.h"
#include "KxExposer.h"
#include "KxRegistry.h"
#include "BallScrew.h"
#include "Shutter.h"
#include "StatusRecorder.h"

using KxErrors::KxErrorT;

// The owner's error listener: keeps every error it hears.
struct RecordingErrorListener : ErrorListenerC {
    KxErrorT Error(const char* where, KxErrorT error, const RealSecondsC&) override {
        std::lock_guard<std::mutex> lock(mutex);
        errors.push_back(error);
        wheres.push_back(where ? where : "");
        return error;
    }
    std::vector<KxErrorT> Errors() const {
        std::lock_guard<std::mutex> lock(mutex);
        return errors;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex);
        errors.clear();
        wheres.clear();
    }
    mutable std::mutex mutex;
    std::vector<KxErrorT> errors;
    std::vector<std::string> wheres;
};

// A raster page and its geometry.
struct PageT {
    uint32_t pixels = 2000;
    uint32_t lines = 300;
    int32_t top = 10, bottom = 12, left = 160, right = 64;
    uint32_t BytesPerLine() const { return (pixels + 7) / 8; }
    uint8_t Byte(uint32_t line, uint32_t column) const {
        return static_cast<uint8_t>(line * 31 + column * 7 + (line ^ column));
    }
    std::vector<uint8_t> Raster() const {
        std::vector<uint8_t> raster(size_t{BytesPerLine()} * lines);
        for (uint32_t l = 0; l < lines; ++l)
            for (uint32_t c = 0; c < BytesPerLine(); ++c)
                raster[size_t{l} * BytesPerLine() + c] = Byte(l, c);
        return raster;
    }
};

inline bool ReadPbm(const std::string& path, unsigned& width, unsigned& height,
                    std::vector<uint8_t>& bits) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::string magic, size;
    std::getline(in, magic);
    std::getline(in, size);
    std::istringstream fields(size);
    if (magic != "P4" || !(fields >> width >> height)) return false;
    bits.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

inline std::string RecordValue(const std::string& path, const std::string& key) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    return "";
}

class ExposerBoardTest : public ::testing::Test {
protected:
    // The knobs of every test: a calibrated engine with the standard
    // spinner, short spin-up, warm-up and operator steps, and a fast clock.
    static std::vector<std::string> BaseKnobs() {
        return {"eeprom_image=2",        "fast_spinner=0",         "speed=10",
                "spinner_spinup_ms=200", "laser_warmup_ms=200",    "laser_calibration_ms=100",
                "operator_step_ms=200",  "interpreter_start_ms=10"};
    }

    void SetUp() override {
        const char* tmp = std::getenv("TMPDIR");
        data_ = std::string(tmp && *tmp ? tmp : "/tmp") + "/engine-data";
        HKEY key = nullptr;
        ASSERT_EQ(KxRegistryC::OpenKey(HKEY_LOCAL_MACHINE,
                                       "SOFTWARE\\Corvane Designs\\Vessik\\Calibrations", 1, &key),
                  0);
        ASSERT_EQ(KxRegistryC::SaveKeyData(key, "EngineStatsDir", data_.c_str()), 0);
        (void)KxRegistryC::CloseKey(key, 1);
        // Short register-bar times, so that a plate registers quickly.
        ASSERT_EQ(
            KxRegistryC::OpenKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Corvane Designs\\Vessik", 1, &key),
            0);
        ASSERT_EQ(KxRegistryC::SaveKeyData(key, "RegisterBarDwellMS", 200ul), 0);
        ASSERT_EQ(KxRegistryC::SaveKeyData(key, "RegisterBarFixingMS", 100ul), 0);
        (void)KxRegistryC::CloseKey(key, 1);
        died_ = std::make_unique<plat::Event>(true, false);
    }

    void TearDown() override {
        exposer.reset();
        stopHelpers_ = true;
        finished_.set();
        for (std::thread& t : helpers_)
            if (t.joinable()) t.join();
        usb.reset();
        board.reset();
    }

    // The board, the transport and an initialised exposer (cold start done,
    // unless `waitForColdStart` is false: then it is handed to the worker).
    void Start(const std::vector<std::string>& extra = {}, bool waitForColdStart = true) {
        std::vector<std::string> knobs = BaseKnobs();
        knobs.insert(knobs.end(), extra.begin(), extra.end());
        board = std::make_unique<SimBoard>();
        ASSERT_TRUE(board->Up());
        for (const std::string& knob : knobs) {
            const std::size_t equals = knob.find('=');
            ASSERT_TRUE(board->Knob(knob.substr(0, equals), knob.substr(equals + 1))) << knob;
        }
        capture_ = board->Dir() + "/plate.pbm";
        ASSERT_EQ(board->Control("capture " + capture_).rfind("ok", 0), 0u);
        usb = std::make_unique<DetachingTransport>();
        ASSERT_EQ(usb->Attach(0, false, true), 0);
        for (int i = 0; i < 500 && usb->BrakkaIsReady() != 0; ++i)
            plat::sleep_ms(10);
        ASSERT_EQ(usb->BrakkaIsReady(), 0);
        RegisterCalibration();
        if (HasFatalFailure()) return;
        exposer = std::make_unique<KxExposerC>(usb.get(), nullptr, &recorder, nullptr);
        exposer->SetRetryPauseMS(100);
        exposer->SetTickMS(50);
        GuardAgainstHanging();
        ASSERT_EQ(exposer->Initialise(0, 0, &errors, died_.get()), 0);
        if (!waitForColdStart) return;
        KxCallBackC& init = exposer->GetInitialiseEngineCallBack();
        for (int i = 0; i < 6000 && !init.IsCalledBack(); ++i)
            plat::sleep_ms(10);
        ASSERT_TRUE(init.IsCalledBack());
        ASSERT_EQ(init.GetResult(), 0);
    }

    // This computer knows the engine's calibration: the record that the
    // board's EEPROM holds is entered in the registry.
    void RegisterCalibration() {
        ShutterC shutter(*usb);
        BallScrewC ballScrew(*usb);
        EngineCalibrationC calibration;
        calibration.SetShutter(&shutter);
        calibration.SetBallScrew(&ballScrew);
        // 9308 the first time: loaded, but not yet known here.
        const KxErrorT known = calibration.ReloadIfChanged();
        ASSERT_TRUE(known == 0 || known == KxErrors::KxErrorT(9308)) << known;
        ASSERT_EQ(calibration.SaveToRegistry(), 0);
    }

    KxExposerC::ExposeDataC Job(const PageT& page) {
        KxExposerC::ExposeDataC job;
        job.m_nPixelCount = page.pixels;
        job.m_nBytesPerLine = page.BytesPerLine();
        job.m_nLineCount = page.lines;
        job.m_nSizeImageBytes = uint64_t{page.BytesPerLine()} * page.lines;
        job.m_nTopMargin = page.top;
        job.m_nBottomMargin = page.bottom;
        job.m_nLeftMargin = page.left;
        job.m_nRightMargin = page.right;
        job.m_bWaitUnload = 1;
        job.m_bPositivePlate = 0;
        job.m_PlateFastScanSizeM = 0.5;
        job.m_PlateSlowScanSizeM = 0.4;
        job.m_bIgnoreUnknownLimits = 1; // the calibrated engine's bar 0 is not calibrated
        job.m_pErrorListener = &errors;
        return job;
    }

    // Plays the operator: lays a plate whenever the engine asks for one
    // (state 24), takes it off whenever the engine asks for that (state
    // 25). The vacuum switch is held, and the cover kept open, long enough
    // for the engine's polling to see them on the fast clock. Once a page
    // has been put out (state 15) or the engine asks for the plate, the
    // clock is made fast again.
    void PlayOperator() {
        helpers_.emplace_back([this] {
            size_t seen = 0;
            while (!stopHelpers_) {
                const auto states = recorder.States();
                if (states.size() < seen) seen = 0; // the recorder was cleared
                for (; seen < states.size(); ++seen) {
                    switch (states[seen]) {
                    case StatusMonitorCommonC::WAITING_USER_LOAD_PLATE:
                        if (board->Get("operator.running") == "1") break;
                        board->Control("operator cover=0,wait=2000,switch=1,wait=3000,switch=0,"
                                       "wait=2000,pins=7,wait=2000,cover=1");
                        break;
                    case StatusMonitorCommonC::EXPOSING_100:
                        board->Knob("speed", "10");
                        break;
                    case StatusMonitorCommonC::WAITING_USER_UNLOAD_PLATE:
                        board->Knob("speed", "10");
                        if (board->Get("operator.running") == "1") break;
                        board->Control("operator cover=0,wait=20000,pins=0,wait=2000,cover=1");
                        break;
                    default:
                        break;
                    }
                }
                plat::sleep_ms(20);
            }
        });
    }

    // One whole exposure on a plate the operator lays: started, streamed on
    // the real-time clock, ended normally. The first failure.
    KxErrorT ExposeOnce(const PageT& page, int waitUnload = 1) {
        KxExposerC::ExposeDataC job = Job(page);
        job.m_bWaitUnload = waitUnload;
        KxErrorT r = exposer->StartExpose(job, died_.get());
        if (r) return r;
        board->Knob("speed", "1");
        if ((r = WriteRaster(page))) return r;
        return exposer->StopExpose(0);
    }

    // Deletes the exposer on a thread of its own while the cover is open:
    // the destructor must return. A bound far past any step of the
    // close-down; past it the owner "goes away" (the listener-died event),
    // which ends the wait, so that the test ends either way.
    void ExpectDeletingTheExposerReturnsWithTheCoverOpen() {
        plat::Event deleted(true, false);
        std::thread deleter([&] {
            exposer.reset();
            deleted.set();
        });
        const bool returned = plat::wait(deleted, 60000) == plat::kWaitObject0;
        if (!returned) died_->set();
        deleter.join();
        EXPECT_TRUE(returned) << "the destructor waits for the cover to be closed";
        const unsigned inputs = static_cast<unsigned>(std::stoul(board->Get("io.inputs")));
        EXPECT_EQ(inputs & 0x80u, 0u) << "the cover was closed meanwhile";
    }

    // Waits (until the test ends) for a state heard after the first `from`.
    bool WaitForState(StatusMonitorCommonC::StateT state, size_t from) {
        while (!stopHelpers_) {
            const auto states = recorder.States();
            for (size_t i = from; i < states.size(); ++i)
                if (states[i] == state) return true;
            plat::sleep_ms(20);
        }
        return false;
    }

    // A test that goes wrong must not hang: after the limit the owner
    // "goes away" (its listener-died event), which ends every wait.
    void GuardAgainstHanging(uint32_t limitMS = 150000) {
        helpers_.emplace_back([this, limitMS] {
            if (plat::wait(finished_, limitMS) != plat::kWaitObject0) died_->set();
        });
    }

    // Writes the raster in blocks through the exposer; the first failure.
    KxErrorT WriteRaster(const PageT& page, uint32_t block = 16384) {
        BrakkaVideoMemoryBufferProviderC provider(nullptr, nullptr);
        void* buffer = nullptr;
        if (KxErrorT r = provider.AllocateBuffer(buffer, block)) return r;
        const std::vector<uint8_t> raster = page.Raster();
        plat::Event done(true, false);
        plat::Completion completion;
        completion.event = &done;
        KxErrorT result = KxErrors::e_NoError;
        for (size_t at = 0; at < raster.size();) {
            const uint32_t length =
                static_cast<uint32_t>(std::min<size_t>(block, raster.size() - at));
            std::memcpy(buffer, raster.data() + at, length);
            uint32_t written = 0;
            KxErrors::KxERROR_ST record{};
            done.reset();
            KxErrorT r = exposer->Write(&record, buffer, length, &written, &completion);
            if ((static_cast<uint32_t>(r) & ~0x20000000u) == 997) {
                EXPECT_EQ(record.value, 997);
                if (plat::wait(done, 30000) != plat::kWaitObject0) {
                    usb->CancelIo();
                    plat::wait(done, 5000);
                    result = KxErrors::e_CommandTimedOut;
                    break;
                }
                r = exposer->GetOverlappedResult(&record, &completion, written);
            }
            if (r) {
                result = r;
                break;
            }
            at += written;
        }
        void* b = buffer;
        (void)provider.FreeBuffer(b, block);
        return result;
    }

    // The plate as the board should have put it out, from its record.
    std::vector<uint8_t> ExpectedPlate(const PageT& page) const {
        const std::string rec = capture_ + ".txt";
        const unsigned left = std::stoul(RecordValue(rec, "left_margin_bytes"));
        const unsigned right = std::stoul(RecordValue(rec, "right_margin_bytes"));
        const unsigned top = std::stoul(RecordValue(rec, "top_margin_lines"));
        const unsigned bottom = std::stoul(RecordValue(rec, "bottom_margin_lines"));
        const unsigned width = left + page.BytesPerLine() + right;
        std::vector<uint8_t> plate;
        plate.insert(plate.end(), size_t{top} * width, 0);
        for (uint32_t l = 0; l < page.lines; ++l) {
            plate.insert(plate.end(), left, 0);
            for (uint32_t c = 0; c < page.BytesPerLine(); ++c)
                plate.push_back(page.Byte(l, c));
            plate.insert(plate.end(), right, 0);
        }
        plate.insert(plate.end(), size_t{bottom} * width, 0);
        return plate;
    }

    // True when `wanted` appears in `states` in this order (others between).
    static bool InOrder(const std::vector<StatusMonitorCommonC::StateT>& states,
                        const std::vector<int>& wanted) {
        size_t i = 0;
        for (auto s : states)
            if (i < wanted.size() && static_cast<int>(s) == wanted[i]) ++i;
        return i == wanted.size();
    }

    std::string data_;
    std::string capture_;
    std::unique_ptr<plat::Event> died_;
    StatusRecorderC recorder;
    RecordingErrorListener errors;
    std::unique_ptr<SimBoard> board;
    std::unique_ptr<DetachingTransport> usb;
    std::unique_ptr<KxExposerC> exposer;
    std::vector<std::thread> helpers_;
    std::atomic<bool> stopHelpers_{false};
    plat::Event finished_{true, false};
};

// A fault during a run: the knob that makes it (set once the video is
// armed and the clock is real-time), the knob setting that mends it, and
// the error the run must end with.
struct FaultT {
    const char* name;
    const char* knob;
    const char* value;
    const char* mendKnob;
    const char* mendValue;
    KxErrorT expected;
    // Faults that a device reports only when it is given a command are set
    // before the start: the start then fails with the code.
    bool beforeStart = false;
    // A fault that two devices see, each on its own once-a-second poll:
    // either may be heard first (0: only `expected`).
    KxErrorT orExpected = KxErrorT(0);
};

class ExposerFaultTest : public ExposerBoardTest, public ::testing::WithParamInterface<FaultT> {
protected:
    // The run ends with the fault's code (reported to the owner's listener
    // and kept as the first error); once the fault is mended the engine
    // exposes the next page.
    void RunFault(const FaultT& f) {
        Start();
        if (HasFatalFailure()) return;
        PlayOperator();
        PageT longPage;
        longPage.lines = 3000;
        KxExposerC::ExposeDataC job = Job(longPage);
        if (f.beforeStart) {
            ASSERT_TRUE(board->Knob(f.knob, f.value));
            // The start fails (with what the fault did to the initialisation);
            // the fault's own code is the first error the owner hears.
            EXPECT_NE(exposer->StartExpose(job, died_.get()), 0);
            board->Knob(f.mendKnob, f.mendValue);
            (void)exposer->StopExpose(1);
        } else {
            ASSERT_EQ(exposer->StartExpose(job, died_.get()), 0);
            ASSERT_TRUE(board->Knob("speed", "1"));
            ASSERT_TRUE(board->Knob(f.knob, f.value));
            (void)WriteRaster(longPage);
            helpers_.emplace_back([this, f] {
                // Mend the fault once it has been reported.
                while (!stopHelpers_ && errors.Errors().empty())
                    plat::sleep_ms(20);
                board->Knob(f.mendKnob, f.mendValue);
            });
            (void)exposer->StopExpose(0);
        }
        const auto heard = errors.Errors();
        ASSERT_FALSE(heard.empty());
        if (f.orExpected == KxErrorT(0) || heard.front() != f.orExpected) {
            EXPECT_EQ(heard.front(), f.expected) << ::testing::PrintToString(heard);
        }
        // Errors that the fault caused meanwhile may end the run once more:
        // the engine comes to rest within a bounded time.
        for (int i = 0; i < 600 && exposer->GetUserState() != KxExposerC::USER_UNWOUND; ++i)
            plat::sleep_ms(100);
        EXPECT_EQ(exposer->GetUserState(), KxExposerC::USER_UNWOUND);
        board->Knob(f.mendKnob, f.mendValue);

        errors.Clear();
        const PageT page;
        ASSERT_EQ(ExposeOnce(page), 0);
        EXPECT_EQ(RecordValue(capture_ + ".txt", "end"), "ended");
        EXPECT_EQ(exposer->GetFirstError(), 0);
        EXPECT_TRUE(errors.Errors().empty()) << ::testing::PrintToString(errors.Errors());
    }
};
