// The strip image builder.
#include "StripImage.h"

#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <iomanip>
#include <sstream>
#include <vector>

#include "KxErrorC.h"
#include "dibkit/dibkit.h"
#include "exposekit/ImagerExposure.h"
#include "rigbench/RigbenchRecords.h"

using KxErrors::KxErrorT;

namespace strippage {

namespace {

// One code for each stage of run(): saving, loading and drawing the text. The code is both
// returned and passed to the listener, so it tells which stage stopped the job.
constexpr KxErrorT kDibSaveFailed = KxErrorT(2203);
constexpr KxErrorT kDibLoadFailed = KxErrorT(2204);
constexpr KxErrorT kDibTextFailed = KxErrorT(2205);
constexpr const char* kRunWhere = "CreateImageC::run(): ";

// A request for 0 bytes becomes 1, because malloc(0) may return null and that would look like a
// failed allocation.
void* DibAlloc(uint32_t size) {
    return std::malloc(size ? size : 1);
}
// Must stay the counterpart of DibAlloc: InitDibkits receives the two as a pair.
void DibFree(void* block) {
    std::free(block);
}

// The DIB library's log lines, formatted into a buffer that grows by 256
// bytes while the text does not fit.
void DibLog(int32_t level, const char* format, ...) {
    // A 300-character line does not fit in 257 bytes, so the buffer grows to 513 and the second
    // pass succeeds.
    std::vector<char> buffer(257);
    for (;;) {
        va_list args;
        // The argument list is used up by vsnprintf, so it is started afresh on each pass.
        va_start(args, format);
        const int written = std::vsnprintf(buffer.data(), buffer.size(), format, args);
        va_end(args);
        if (written < 0) {
            KxLogStreamC log;
            KxSetMessageLevel(log, 0) << " ERROR: "
                                      << "Error writing DIB debug." << std::endl;
            return;
        }
        // The count excludes the terminating null, hence the strict comparison: 256 characters fit
        // into 257 bytes, 257 do not.
        if (std::size_t(written) < buffer.size()) break;
        buffer.resize(buffer.size() + 256);
    }
    KxLogStreamC log;
    // Negative levels are raised to 0 before the cast, which would otherwise turn them into huge
    // unsigned values.
    KxSetMessageLevel(log, level < 0 ? 0u : unsigned(level)) << buffer.data() << std::flush;
}

// Based on the steady clock, so a change of the system time cannot distort the logged durations.
class Stopwatch {
public:
    void Restart() { m_Start = std::chrono::steady_clock::now(); }
    double Seconds() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_Start).count();
    }

private:
    std::chrono::steady_clock::time_point m_Start = std::chrono::steady_clock::now();
};

} // namespace

// The two flag inputs work inverted: zero sets the flag. A single-line job with input 1 at 0 and
// input 2 at 1 gets repeat-X, single-line and top-down, but not the no-size-limit flag.
uint32_t TextFlags(const CreateImageJobC& job) {
    uint32_t flags = DIB_TEXT_REPEAT_X;
    if (job.m_bSingleLine) flags |= DIB_TEXT_SINGLE_LINE;
    if (job.m_FlagInput1 == 0) flags |= DIB_TEXT_TOP_DOWN;
    if (job.m_FlagInput2 == 0) flags |= DIB_TEXT_NO_SIZE_LIMIT;
    return flags;
}

CreateImageC::CreateImageC() : KxThreadC("Create Image", nullptr, 0xFFFFFFFFul, 0) {}

// Stops the thread here, while m_Job and the other members that run() uses still exist.
CreateImageC::~CreateImageC() {
    (void)stop();
}

// Both pointers are borrowed and must outlive their use by the thread. They are atomic because
// NotifyComplete loads them on the worker while the owner may be setting them.
void CreateImageC::SetListener(ListenerC* listener, plat::Waitable* cancel) {
    m_pListener.store(listener);
    m_pCancel.store(cancel);
}

// Polls every 10 ms until the previous job's thread has ended. The check comes before the deadline
// test, so a timeout of 0 still starts a job when idle and reports a timeout at once when busy.
KxErrorT CreateImageC::StartCreateImage(CreateImageJobC* job, unsigned long timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (!IsAlive()) {
            if (!job) return KxErrors::e_NullObjectProvided;
            // Copied only while no thread is running, so run() can read m_Job without a lock and
            // the caller may discard its own job afterwards.
            m_Job = *job;
            return start();
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        (void)SleepEx(10, false);
    }
    KxSetMessageLevel(m_Log, 0) << " WARNING: "
                                << "CreateImageC::StartCreateImage(): still busy" << std::endl;
    return KxErrors::e_CommandTimedOut;
}

KxErrorT CreateImageC::NotifyComplete(KxErrorT result) {
    ListenerC* listener = m_pListener.load();
    plat::Waitable* cancel = m_pCancel.load();
    // A wait of 0 ms only polls the event. Once it is signalled, the result is logged instead of
    // delivered, and the caller gets no error.
    const bool cancelled = cancel && plat::wait(*cancel, 0) == plat::kWaitObject0;
    if (listener && !cancelled) return listener->NotifyComplete(result);
    KxSetMessageLevel(m_Log, 0) << " INFO: "
                                << "CreateImageC::NotifyComplete(): No listener to receive:"
                                << KxErrToStr(result) << std::endl;
    return KxErrors::e_NoError;
}

// Loads, draws the text and saves, each stage running only if the earlier ones succeeded. Cleanup
// and notification are reached on every path, so a waiting listener also hears of failures.
KxErrorT CreateImageC::run() {
    const CreateImageJobC* job = &m_Job;
    (void)InitDibkits(DibAlloc, DibFree, DibLog);
    KxErrorT result = KxErrors::e_NoError;
    Stopwatch timer;
    // The DIB library draws into the DIB's own memory: no device is needed.
    HKXDIB dib = LoadDIB(job->m_Source.c_str(), nullptr);
    double pxPerMmX = 0, pxPerMmY = 0;
    if (!dib) {
        const std::string reason = "LoadDIB failed for :" + job->m_Source;
        (void)KxErrorC::Stack(kRunWhere, exposekit::LastSystemError(), reason.c_str());
        result = kDibLoadFailed;
    } else {
        KxSetMessageLevel(m_Log, 0)
            << " INFO: " << kRunWhere << "time to import file to DIB: " << timer.Seconds()
            << "seconds." << std::endl;
        // The header holds pixels per metre, the job millimetres: 100000 pixels per metre gives
        // 100 per millimetre, which is 2540 dpi.
        pxPerMmX = dib->bmi.bmiHeader.biXPelsPerMeter * 0.001;
        pxPerMmY = dib->bmi.bmiHeader.biYPelsPerMeter * 0.001;
    }
    timer.Restart();
    if (result == KxErrors::e_NoError && !job->m_Text.empty()) {
        // The casts cut off fractions of a pixel: at 100 pixels per millimetre, 10.5 mm becomes
        // 1050. The angle below is passed times ten, so 90 becomes 900.
        dib::Rect box{int32_t(job->m_Left * pxPerMmX), int32_t(job->m_Top * pxPerMmY),
                      int32_t(job->m_Right * pxPerMmX), int32_t(job->m_Bottom * pxPerMmY)};
        dib::Size step{int32_t(job->m_StepAcross * pxPerMmX), int32_t(job->m_StepDown * pxPerMmY)};
        if (!TextInDIB2(nullptr, dib, job->m_Text.c_str(), job->m_FontSize,
                        int32_t(job->m_Angle * 10), &box, &step, TextFlags(*job))) {
            (void)KxErrorC::Stack(kRunWhere, kDibTextFailed, "text in DIB failed");
            result = kDibTextFailed;
        } else {
            KxSetMessageLevel(m_Log, 0)
                << " INFO: " << kRunWhere << "time taken to process image:" << timer.Seconds()
                << " seconds." << std::endl;
        }
    } else if (result == KxErrors::e_NoError) {
        KxSetMessageLevel(m_Log, 0) << " INFO: " << kRunWhere << "no text to process" << std::endl;
    }
    timer.Restart();
    if (result == KxErrors::e_NoError) {
        const uint32_t background = job->m_Background;
        if (SaveDIB2(job->m_Destination.c_str(), dib, uint32_t(job->m_Format), nullptr, &background,
                     job->m_SaveChunky, job->m_SavePhotometric)) {
            KxSetMessageLevel(m_Log, 0)
                << " INFO: " << kRunWhere << job->m_Destination << " saved in: " << timer.Seconds()
                << " seconds." << std::endl;
        } else {
            const std::string reason = "SaveDIB2 failed for :" + job->m_Destination;
            (void)KxErrorC::Stack(kRunWhere, kDibSaveFailed, reason.c_str());
            result = kDibSaveFailed;
        }
    }
    // Released before the listener is told, so the image memory is already free when the next job
    // is prepared. After a failed load the handle passed here is null.
    DisposeKxDIB(dib);
    (void)NotifyComplete(result);
    return result;
}

// Builds the text printed with the image. Each part ends in a space, and multi-line mode adds a
// line break after it, so the single-line form still reads as separate words.
std::string BannerText(const std::string& engineName, const std::string& imagePath, double power,
                       const CPlateParams* plate, const std::string& ownText, bool multiLine) {
    const char* sep = multiLine ? "\n" : "";
    std::ostringstream text;
    text << std::fixed;
    text << (engineName.empty() ? "Unknown" : engineName) << " " << sep;
    text << "Expose (Time= ";
    KxLogUtilsC::TimeStamp(text);
    text << " date= ";
    KxLogUtilsC::DateStamp(text);
    text << ") " << sep;
    text << "File:( Name=" << imagePath << " ) " << sep;
    text << std::setprecision(1) << "Resolution= " << 2540.0 << "dpi " << sep;
    // The precision stays in force for the rest of the stream: a power of 12 prints as 12.00%, and
    // the plate sizes below also get two decimals.
    text << std::setprecision(2) << "Power= " << power << "% " << sep;
    text << "Plate= ";
    double fast = 0, slow = 0, thickness = 0;
    // The fast-scan size alone decides whether the plate counts as known. The other two start at
    // 0, so they print as 0.00mm if their calls leave them untouched.
    if (plate && plate->GetPlateFastScanMM(&fast) == KxErrors::e_NoError) {
        (void)plate->GetPlateSlowScanMM(&slow);
        (void)plate->GetPlateThicknessMM(&thickness);
        text << fast << "mm x " << slow << "mm x " << thickness << "mm ";
    } else {
        text << "** UNKNOWN - Bad Plate Information **";
    }
    text << ownText;
    return text.str();
}

} // namespace strippage
