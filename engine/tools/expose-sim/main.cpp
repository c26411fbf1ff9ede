// expose-sim: exposes a 1-bit raster file (binary PBM) on the engine behind
// the USB transport (in practice the simulated board) through KxExposerC,
// and reports the result.
//
//   expose-sim --pbm FILE [--dpi 2540|1270] [--margins TOP,BOTTOM,LEFT,RIGHT]
//              [--plate] [--trust-calibration] [--engine-data DIR] [--timeout-ms MS]
//
// Without --plate no plate is loaded or unloaded (nobody needs to stand at
// the engine); with it the engine waits for the operator as usual.
// --trust-calibration enters the calibration that the engine carries into
// this computer's registry when this computer does not know it yet.
// --engine-data names the engine's data folder (statistics, laser history,
// sounds: the machine-wide "EngineStatsDir"), which exposing needs. The
// run is abandoned (as if the owner went away) after --timeout-ms
// (default 600000). Exit status 0 when the page was exposed, 1 otherwise.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "BallScrew.h"
#include "BrakkaUsb.h"
#include "BrakkaVideoMemoryBufferProvider.h"
#include "EngineCalibration.h"
#include "KxExposer.h"
#include "KxRegistry.h"
#include "Shutter.h"
#include "pbm.h"
#include "platform/clock.h"

namespace {

// The defaults are what a run with only --pbm uses. The margins are kept in the order of the
// command line: top, bottom, left, right.
struct OptionsT {
    std::string pbm;
    uint32_t dpi = 2540;
    int32_t margins[4] = {0, 0, 0, 0};
    bool plate = false;
    bool trustCalibration = false;
    std::string engineData;
    uint32_t timeoutMS = 600000;
};

// The result becomes the exit status, so a wrong command line ends with 2, apart from the 1 that
// Report() gives for a failed step.
int Usage(const char* why) {
    std::fprintf(stderr,
                 "expose-sim: %s\nusage: expose-sim --pbm FILE [--dpi 2540|1270] "
                 "[--margins TOP,BOTTOM,LEFT,RIGHT] [--plate] [--trust-calibration] "
                 "[--engine-data DIR] [--timeout-ms MS]\n",
                 why);
    return 2;
}

// Reads numbers from 0 to 1000000 separated by commas. Fewer than four fail: "10,20,30" stops at
// its end with n = 3. The array may be partly filled on failure, which does no harm because main()
// then ends.
bool ParseMargins(const char* text, int32_t (&m)[4]) {
    int n = 0;
    const char* at = text;
    while (n < 4) {
        char* end = nullptr;
        const long v = std::strtol(at, &end, 10);
        // end == at catches an empty field, as in "1,,2". The upper limit also ensures that the
        // value fits in 32 bits, and it rejects the clamped result strtol gives for a number too
        // large.
        if (end == at || v < 0 || v > 1000000) return false;
        m[n++] = static_cast<int32_t>(v);
        if (*end == 0) break;
        if (*end != ',') return false;
        at = end + 1;
    }
    return n == 4;
}

// Detaches for as long as the transport reports ready, so the early returns in main() need no
// clean-up of their own.
struct Transport : BrakkaUsbC {
    ~Transport() override {
        while (IsReady())
            Detach();
    }
};

// Prints each reported error and hands it back unchanged, so listening does not alter the outcome
// of a run.
struct Listener : ErrorListenerC {
    KxErrors::KxErrorT Error(const char* where, KxErrors::KxErrorT error,
                             const RealSecondsC&) override {
        std::fprintf(stderr, "expose-sim: error %d (%s) from %s\n", static_cast<int>(error),
                     KxErrToStr(error), where ? where : "?");
        return error;
    }
};

// Prints the result with the step it belongs to and turns it into the exit status, so main() can
// return it directly.
int Report(KxErrors::KxErrorT r, const char* step) {
    std::printf("result=%d %s (%s)\n", static_cast<int>(r), KxErrToStr(r), step);
    return r ? 1 : 0;
}

} // namespace

int main(int argc, char** argv) {
    OptionsT o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // An option that needs a value but stands last matches no branch and ends up as an unknown
        // argument.
        const bool more = i + 1 < argc;
        if (a == "--pbm" && more) {
            o.pbm = argv[++i];
        } else if (a == "--dpi" && more) {
            o.dpi = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
            // Text that is not a number reads as 0 and is refused here too.
            if (o.dpi != 2540 && o.dpi != 1270) return Usage("--dpi is 2540 or 1270");
        } else if (a == "--margins" && more) {
            if (!ParseMargins(argv[++i], o.margins)) return Usage("bad --margins");
        } else if (a == "--plate") {
            o.plate = true;
        } else if (a == "--engine-data" && more) {
            o.engineData = argv[++i];
        } else if (a == "--trust-calibration") {
            o.trustCalibration = true;
        } else if (a == "--timeout-ms" && more) {
            o.timeoutMS = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        } else {
            return Usage(("unknown argument " + a).c_str());
        }
    }
    if (o.pbm.empty()) return Usage("--pbm is needed");
    PbmImageT image;
    std::string reason;
    // The picture is read before the registry or the engine is touched, so a bad file changes
    // nothing.
    if (!ReadPbmFile(o.pbm, image, reason)) {
        std::fprintf(stderr, "expose-sim: %s\n", reason.c_str());
        return 1;
    }

    if (!o.engineData.empty()) {
        HKEY key = nullptr;
        KxErrors::KxErrorT r = KxRegistryC::OpenKey(
            HKEY_LOCAL_MACHINE, "SOFTWARE\\Corvane Designs\\Vessik\\Calibrations", 1, &key);
        if (r == 0) r = KxRegistryC::SaveKeyData(key, "EngineStatsDir", o.engineData.c_str());
        // Closed whether or not saving worked. The result is dropped so that the error reported is
        // the one from opening or saving.
        if (key) (void)KxRegistryC::CloseKey(key, 1);
        if (r) return Report(r, "engine data folder");
    }

    Transport usb;
    if (KxErrors::KxErrorT r = usb.Attach(0, false, true)) return Report(r, "attach");
    KxErrors::KxErrorT ready = usb.BrakkaIsReady();
    // Zero means ready. The board gets up to 1000 * 10 ms = 10 s, and the last error it gave is
    // reported if it never becomes ready.
    for (int i = 0; i < 1000 && ready; ++i) {
        plat::sleep_ms(10);
        ready = usb.BrakkaIsReady();
    }
    if (ready) return Report(ready, "board ready");
    if (o.trustCalibration) {
        // The calibration is given pointers to these two, so they are declared before it and
        // outlive it. All three are gone before the exposer is made.
        ShutterC shutter(usb);
        BallScrewC ballScrew(usb);
        EngineCalibrationC calibration;
        calibration.SetShutter(&shutter);
        calibration.SetBallScrew(&ballScrew);
        // Read from the engine; unknown here (9308) means loaded but not yet
        // entered in this computer's registry.
        const KxErrors::KxErrorT known = calibration.ReloadIfChanged();
        if (known && !(known == KxErrors::KxErrorT(9308) && calibration.bIsLoaded()))
            return Report(known, "calibration");
        // Past the check above, a non-zero value can only be 9308 with the calibration loaded.
        // Zero means this computer knows it already and nothing is saved.
        if (known)
            if (KxErrors::KxErrorT r = calibration.SaveToRegistry())
                return Report(r, "calibration");
    }

    plat::Event ownerGone(true, false);
    plat::Event finished(true, false);
    // This thread is the only one that sets ownerGone, when finished has not come within the time
    // limit. From here to the join there must be no return: destroying a joinable std::thread ends
    // the program. That is why the steps below record failures in r and step instead.
    std::thread guard([&] {
        if (plat::wait(finished, o.timeoutMS) != plat::kWaitObject0) {
            std::fprintf(stderr, "expose-sim: giving up after %u ms\n", o.timeoutMS);
            ownerGone.set();
        }
    });
    Listener listener;
    KxErrors::KxErrorT r;
    const char* step = "expose";
    {
        // The inner scope destroys the exposer before finished is set, so the time limit also
        // covers its shutting down.
        KxExposerC exposer(&usb, nullptr, nullptr, nullptr);
        r = exposer.Initialise(0, 0, &listener, &ownerGone);
        KxCallBackC& init = exposer.GetInitialiseEngineCallBack();
        // Initialising goes on in the background and reports through the call-back. The wait
        // doubles as a 10 ms pause between looks and ends the loop once ownerGone is set.
        while (r == 0 && !init.IsCalledBack() && plat::wait(ownerGone, 10) == plat::kWaitTimeout) {
        }
        // If the loop ended without a call-back, the owner went away, so there is no result to
        // fetch and an error is put in its place.
        if (r == 0) r = init.IsCalledBack() ? init.GetResult() : KxErrors::e_Device_ToldToDie;
        if (r) step = "initialise";
        KxExposerC::ExposeDataC job;
        job.m_nPixelCount = image.width;
        job.m_nBytesPerLine = image.BytesPerRow();
        job.m_nLineCount = image.height;
        // Converted before multiplying, so the product is formed in 64 bits: 10000 bytes by 500000
        // lines is 5000000000, more than 32 bits hold.
        job.m_nSizeImageBytes = uint64_t{image.BytesPerRow()} * image.height;
        job.m_nFastScanResolution = job.m_nSlowScanResolution = o.dpi;
        job.m_nTopMargin = o.margins[0];
        job.m_nBottomMargin = o.margins[1];
        job.m_nLeftMargin = o.margins[2];
        job.m_nRightMargin = o.margins[3];
        // Without --plate, loading, unloading and the operator's part in them are all switched
        // off; with it the flags turn round and the end waits for the unloading.
        job.m_bNoLoadPlate = o.plate ? 0 : 1;
        job.m_bNoUnloadPlate = o.plate ? 0 : 1;
        job.m_bIgnoreUserLoadPlate = o.plate ? 0 : 1;
        job.m_bWaitUnload = o.plate ? 1 : 0;
        job.m_bIgnoreUnknownLimits = 1;
        job.m_pErrorListener = &listener;
        // Later steps run only while r is 0, so r and step keep the first failure.
        if (r == 0 && (r = exposer.StartExpose(job, &ownerGone))) step = "start";
        if (r == 0) {
            const uint32_t block = 65536;
            BrakkaVideoMemoryBufferProviderC provider(nullptr, nullptr);
            void* buffer = nullptr;
            if ((r = provider.AllocateBuffer(buffer, block))) step = "buffer";
            plat::Event done(true, false);
            plat::Completion completion;
            completion.event = &done;
            // Sends the rows in blocks of 65536 bytes with a shorter last one: 150000 bytes go as
            // 65536, 65536 and 18928.
            for (size_t at = 0; r == 0 && at < image.rows.size();) {
                const uint32_t n =
                    static_cast<uint32_t>(std::min<size_t>(block, image.rows.size() - at));
                std::memcpy(buffer, image.rows.data() + at, n);
                uint32_t written = 0;
                KxErrors::KxERROR_ST record{};
                // One event serves all the blocks. Left set from the previous block, it would make
                // the wait below return before this write is done.
                done.reset();
                r = exposer.Write(&record, buffer, n, &written, &completion);
                // 997 means that the write is still pending and is not a failure. The system bit
                // is masked out so that the code matches with or without it.
                if ((static_cast<uint32_t>(r) & ~0x20000000u) == 997) {
                    // Waits in slices of 100 ms to notice when the owner goes away. The write is
                    // then cancelled and given up to 5 s to finish, because it still refers to
                    // buffer and completion.
                    while (plat::wait(done, 100) != plat::kWaitObject0)
                        if (plat::wait(ownerGone, 0) == plat::kWaitObject0) {
                            usb.CancelIo();
                            plat::wait(done, 5000);
                            break;
                        }
                    // The true outcome and byte count of a pending write are known only from here;
                    // the earlier 997 is overwritten.
                    r = exposer.GetOverlappedResult(&record, &completion, written);
                }
                // Moves on by what was really written, so a short write resumes at the first byte
                // not yet sent.
                at += written;
            }
            if (r) step = "write";
            if (buffer) (void)provider.FreeBuffer(buffer, block);
            // Called after a failed write as well, since the exposure was started and must be
            // ended. The argument tells whether it failed, and the earlier error in r is kept over
            // any error from stopping.
            const KxErrors::KxErrorT stopped = exposer.StopExpose(r ? 1 : 0);
            // A run that its own error has ended and unwound is already
            // stopped (36893): its first error, below, tells why.
            if (r == 0 && stopped && stopped != KxErrors::e_KxExposer_AlreadyStopped) {
                r = stopped;
                step = "stop";
            }
            // Asked only after stopping, for errors that the run met on its own while all the
            // calls here succeeded.
            if (r == 0 && exposer.GetFirstError()) {
                r = exposer.GetFirstError();
                step = "exposure";
            }
        }
    }
    // Wakes the guard, so that the join does not have to sit out the rest of the time limit.
    finished.set();
    guard.join();
    if (r == 0) std::printf("exposed %ux%u at %u dpi\n", image.width, image.height, o.dpi);
    return Report(r, step);
}
