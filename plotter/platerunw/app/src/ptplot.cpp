// The output run: each expose area in turn waits for the engine, sends its
// details, streams its data from the buffer pool to the engine (and its
// output file), reports progress and job status, and waits for the
// carriage to stop.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <memory>

#include "KxErrors.h"
#include "platform/clock.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "ptlog.h"
#include "ptrun.h"
#include "ptscsi.h"

namespace prun {

using ptcore::logl;

namespace {

constexpr uint32_t kErrUnknown = 20;
constexpr uint32_t kErrNoImages = 2005;
constexpr uint32_t kErrNothingToOutput = 2020;
constexpr uint32_t kErrExitRequested = 2044;

PlotWaits g_waits;
uint32_t g_checksum = 0;
std::atomic<uint32_t> g_carriage{0};
plat::Event* g_progress_event = nullptr;

const char* ErrText(uint32_t code) {
    return KxErrToStr(static_cast<KxErrors::KxErrorT>(code));
}

template <typename F, typename... A> uint32_t call(const F& hook, const char* name, A&&... args) {
    if (!hook) {
        logl(0, "%s ERROR: not available", name);
        return kErrUnknown;
    }
    return hook(std::forward<A>(args)...);
}

uint32_t CarriageProgress(int64_t* value) {
    *value = g_carriage.load();
    if (g_progress_event) g_progress_event->set();
    return 0;
}

uint32_t UpdateCarriagePosn(bool* moving) {
    uint8_t status = 0;
    uint32_t position = 0;
    const uint32_t e = call(ptPlotHooks().read_state, "ReadPlotterState", &status, &position);
    if (e) {
        logl(0, "UpdateCarriagePosn Failed to get PlotterState");
        *moving = false;
        return e;
    }
    g_carriage = position;
    *moving = (status & 0x20) != 0;
    return 0;
}

// What one expose area holds while it runs; the destructor undoes it.
struct ExposeRun {
    std::unique_ptr<plat::Event> progress_event;
    ProgressMonitor* carriage = nullptr;
    ProgressMonitor* file = nullptr;
    bool buffers = false;
    ~ExposeRun() {
        if (carriage) EndProgress(&carriage);
        if (file) EndProgress(&file);
        g_progress_event = nullptr;
        if (buffers) FreePlotBuffers();
        plat::set_current_thread_priority(0);
    }
};

uint32_t SendJobStart(ExposeArea& area, bool* sent) {
    logl(1, "plotSingleExpose INFO: JobStart being sent before WaitForPlotter");
    ptSendJobStatus(area, 131, 0);
    *sent = true;
    return 0;
}

// One expose area on its way to the engine: what the steps of
// plotSingleExpose share.
struct AreaStream {
    ExposeArea& area;
    const RunParams& params;
    ExposeRun& run;
    bool engine;
    bool ignore; // the first buffer is sent over and over
    uint32_t block = 0;
    uint64_t total = 0;
    uint64_t sent = 0;
    double longest_wait = 0;
    std::time_t started = 0;
};

// The area's images logged and its size checked against the engine; the
// output buffers set up.
uint32_t PrepareArea(AreaStream& s) {
    const std::vector<ImageInfo> images = s.area.images();
    if (images.empty() || !s.area.has_images()) {
        logl(0, "plotSingleExpose ERROR: Called with no images to expose");
        return kErrNoImages;
    }
    for (const ImageInfo& image : images)
        logl(1, "Outputting image %s", image.name.c_str());
    s.total = s.area.image_bytes();
    logl(1, "ImageArea in bytes %ld (0x%lX)", static_cast<long>(s.total),
         static_cast<unsigned long>(s.total));
    s.started = std::time(nullptr);

    // A page the engine cannot expose is refused before anything of it is
    // sent or a plate is asked for.
    if (const uint32_t e = CheckExposeFits(s.area.details(), s.params)) return e;

    if (!s.engine) {
        s.block = s.area.block_length();
    } else if (const uint32_t e = ptScsiGetBlockSize(&s.block)) {
        logl(0, "Failed to get scsi blocksize");
        return e;
    }
    if (const uint32_t e = SetupPlotBuffers(&s.area, s.params, s.block)) {
        logl(0, "Failed to get buffers");
        return e;
    }
    s.run.buffers = true;
    return 0;
}

// The job start reported (before the wait, or after it with
// -AUTOCHANGEQUEUE) and the engine waited for.
uint32_t WaitForEngine(AreaStream& s, bool vandrel, uint32_t plate_flags, bool* job_start_sent) {
    const bool after_wait = (s.params.flags & kRunAutoChangeQueue) != 0;
    if (!*job_start_sent && !after_wait) SendJobStart(s.area, job_start_sent);
    // Only an engine with an autoloading plate handler is waited for, and
    // only then does -AUTOCHANGEQUEUE send the job start; without an engine
    // the handler counts as there and nothing is waited for.
    if (!vandrel) return 0;
    const uint32_t waited = s.engine ? call(ptPlotHooks().wait_for_plotter, "waitForPlotter",
                                            (plate_flags & kPlateOld) ? 1 : 39)
                                     : 0;
    if (!*job_start_sent && after_wait && waited != kErrExitRequested)
        SendJobStart(s.area, job_start_sent);
    return waited;
}

// The progress of the carriage (engine) and of the output file.
uint32_t StartProgress(AreaStream& s) {
    s.run.progress_event = std::make_unique<plat::Event>(false, false);
    g_progress_event = s.run.progress_event.get();
    g_carriage = 0;
    uint16_t parent = 0, own = 0;
    GetCommsIds(&parent, &own);
    if (s.engine) {
        uint32_t e = call(ptEngineHooks().write_units, "WritePlotterUnits", 1u, 100u);
        const PtRectMm mm = s.area.area_mm();
        const int64_t span = static_cast<int64_t>(std::trunc(mm.y1 * 100)) -
                             static_cast<int64_t>(std::trunc(mm.y0 * 100));
        if (!e)
            e = CreateProgress(s.area.comms_id(), parent, 0, span, &CarriageProgress, 0,
                               &s.run.carriage);
        if (e) {
            logl(0, "Warning: failed to start progress thread");
            return e;
        }
    }
    if (s.area.has_output()) {
        if (const uint32_t e =
                CreateProgress(s.area.comms_id(), parent, 0, static_cast<int64_t>(s.total), nullptr,
                               1, &s.run.file)) {
            logl(0, "Warning: failed to start progress thread");
            return e;
        }
    }
    return 0;
}

// The next full buffer of the reader, the longest wait for one kept; null
// with the failure in `failed`.
AlignedBuffer* NextFullBuffer(AreaStream& s, plat::Event& plot_event, bool& first,
                              uint32_t& failed) {
    // Mends a plainly wrong reading: measured on the process clock, every
    // wait would show as none, since the process clock barely moves while
    // the thread sleeps; the wait is measured on the steady clock.
    const auto before = std::chrono::steady_clock::now();
    AlignedBuffer* buffer = GetFullPlotBuffer(plat::kInfinite, &plot_event);
    const double waited =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
    if (!first && waited > s.longest_wait) s.longest_wait = waited;
    first = false;
    if (buffer) return buffer;
    // A kill, which ends the reader without a last buffer, fails here too.
    logl(0, "GetFullPlotBuffer - failed");
    failed = kErrUnknown;
    return nullptr;
}

// One buffer to the engine and the output file, the carriage's position
// read when its progress asks, the checksum; the buffer goes back to the
// pool (kept when the data are ignored).
uint32_t SendBuffer(AreaStream& s, AlignedBuffer* buffer, uint32_t size, uint64_t left) {
    const auto give_back = [&] {
        if (!s.ignore) PutEmptyPlotBuffer(buffer);
    };
    if (s.engine) {
        const uint32_t blocks = (size + s.block - 1) / s.block;
        if (const uint32_t e = ptScsiSend(buffer->data, 0, 1, blocks)) {
            logl(0, "plotSingleExpose ptScsiSend - failed");
            give_back();
            return e;
        }
    }
    if (s.area.has_output()) {
        const uint32_t e = s.area.write_output(buffer->data, size);
        if (s.run.file) SetProgress(s.run.file, static_cast<int64_t>(left));
        if (e) {
            logl(0, "plotSingleExpose ERROR: writing to file: %s, %s", s.area.output_name().c_str(),
                 KxGetLastErrorMsg(nullptr));
            logl(0, "plotSingleExpose ptScsiSend - failed");
            give_back();
            return e;
        }
    }
    if (s.engine && plat::wait(*s.run.progress_event, 0) == plat::kWaitObject0) {
        bool moving = false;
        if (const uint32_t e = UpdateCarriagePosn(&moving)) {
            give_back();
            return e;
        }
    }
    if (s.params.flags & kRunChecksum)
        for (uint32_t i = 0; i < size; ++i)
            g_checksum += buffer->data[i];
    if (!s.ignore && !PutEmptyPlotBuffer(buffer)) {
        logl(0, "Failed to PutEmptyPlotBuffer");
        return kErrUnknown;
    }
    return 0;
}

// The area's data from the buffer pool to the engine, up to its size or
// the reader's end of data.
uint32_t StreamArea(AreaStream& s) {
    plat::Event plot_event(false, false);
    uint64_t left = s.total;
    bool first = true;
    AlignedBuffer* held = nullptr;
    while (left > 0) {
        AlignedBuffer* buffer = held;
        if (!buffer) {
            uint32_t failed = 0;
            buffer = NextFullBuffer(s, plot_event, first, failed);
            if (!buffer) return failed;
            if (s.ignore) held = buffer;
        }
        const uint32_t status = buffer->flags;
        if (status != 0 && status != kEndOfData) {
            logl(0, "GetFullPlotBuffer - pBuf->Status error: %d", static_cast<int>(status));
            return status;
        }
        if (status == kEndOfData) {
            logl(1, "plotSingleExpose End of Image reached");
            if (buffer->used == 0) return 0;
            logl(1, "plotSingleExpose %d bytes left to read", static_cast<int>(left));
        }
        const uint32_t size = buffer->used;
        if (const uint32_t e = SendBuffer(s, buffer, size, left)) return e;
        s.sent += size;
        left -= std::min<uint64_t>(left, size);
        if (status == kEndOfData) return 0;
    }
    return 0;
}

// The run's figures logged; the engine's carriage waited for until it
// stops.
void FinishStream(AreaStream& s) {
    logl(1, "plotSingleExpose INFO: Longest time waiting for buffer = %2.2g seconds",
         s.longest_wait);
    const long seconds = static_cast<long>(std::time(nullptr) - s.started);
    if (seconds == 0)
        logl(1, "Profile time too small to use!: %d secs", 0);
    else
        logl(1, "Time taken = %ld seconds, bytes = %ld, Profile: %s", seconds,
             static_cast<long>(s.sent),
             FormatDataRate(s.sent, static_cast<uint64_t>(seconds) * 1000000000ull).c_str());
    if (s.params.flags & kRunChecksum)
        logl(1, "checkSum = 0x%08lX (%08ld)", static_cast<unsigned long>(g_checksum),
             static_cast<long>(g_checksum));
    while (s.engine) {
        bool moving = false;
        if (UpdateCarriagePosn(&moving) || !moving) break;
        if (plat::wait(*s.run.progress_event, g_waits.carriage_ms) != plat::kWaitObject0) break;
    }
}

// The engine's state after the area; an autoloader that holds a plate it
// could not give is waited for.
uint32_t CheckEngineAfterArea(const RunParams& params) {
    uint8_t status = 0;
    uint32_t position = 0;
    uint32_t result = call(ptPlotHooks().read_state, "ReadPlotterState", &status, &position);
    // Mends a failure reported as success: a failed state read is the
    // result. Going on would return the autoloader read's 0 instead.
    if (result || (params.flags & kRunPlotVersion)) return result;
    AutoloaderState loader;
    result = GetAutoLoaderState(&loader);
    if (!result && loader.present == 0 && (loader.word & 0x3000) == 0x3000) {
        result = call(ptPlotHooks().wait_for_plotter, "waitForPlotter", 1);
        // Mends a failure reported as success: a failed wait is the result;
        // reading the state again would return its 0 instead.
        if (!result)
            result = call(ptPlotHooks().read_state, "ReadPlotterState", &status, &position);
    }
    return result;
}

} // namespace

PlotHooks& ptPlotHooks() {
    static PlotHooks hooks;
    return hooks;
}

void SetPlotWaits(const PlotWaits& waits) {
    g_waits = waits;
}

uint32_t PlotChecksum() {
    return g_checksum;
}

void ptSendJobStatus(ExposeArea& area, int code, uint32_t error) {
    uint16_t parent = 0, own = 0;
    GetCommsIds(&parent, &own);
    for (const ImageInfo& image : area.images()) {
        if (image.comms_id >= 0xFFFF) continue;
        const uint16_t sender =
            (area.use_base_id() || (own == 0 && parent == 0)) ? own : image.comms_id;
        if (error == 0)
            ptSendMessage(parent, sender, 0, code, 0, "", image.name.c_str());
        else
            ptSendMessage(parent, sender, 1, static_cast<int>(error), 0, ErrText(error),
                          image.name.c_str());
    }
}

uint32_t plotSingleExpose(ExposeArea& area, const RunParams& params, bool* job_start_sent) {
    const bool engine = !(params.flags & kRunNoScsi);
    bool vandrel = true;
    if (engine)
        if (const uint32_t e = call(ptPlotHooks().is_vandrel, "IsVandrel", &vandrel)) return e;
    g_checksum = 0;
    ExposeRun run;
    plat::set_current_thread_priority(ptSettings().thread_priority);
    AreaStream s{area, params, run, engine, (params.flags & kRunIgnoreData) != 0};
    if (const uint32_t e = PrepareArea(s)) return e;
    const ExposeDetails details = area.details();
    if (const uint32_t e = WaitForEngine(s, vandrel, details.plate_flags, job_start_sent)) return e;
    if (const uint32_t e = SetExposeDetails(details, params)) {
        logl(0, "plotSingleExpose SetExposeDetails - failed");
        return e;
    }
    if (const uint32_t e = StartProgress(s)) return e;
    if (s.ignore) logl(0, "WARNING:Image data being ignored");

    uint32_t result = StreamArea(s);
    plat::set_current_thread_priority(0);
    if (!result) FinishStream(s);
    if (run.carriage) EndProgress(&run.carriage);
    if (run.file) EndProgress(&run.file);
    FreePlotBuffers();
    run.buffers = false;
    if (!result && engine) result = CheckEngineAfterArea(params);
    return result;
}

uint32_t runPlot(const std::vector<ExposeArea*>& areas, const RunParams& params,
                 uint32_t* engine_error) {
    if (areas.empty()) return kErrNothingToOutput;
    uint32_t result = 0;
    for (ExposeArea* area : areas) {
        g_checksum = 0;
        bool job_start = false;
        result = plotSingleExpose(*area, params, &job_start);
        if (job_start) ptSendJobStatus(*area, 133, result == kErrExitRequested ? 0 : result);
        if (result && area->has_output()) area->delete_output_on_close();
        if (result) break;
    }
    if (engine_error) *engine_error = ptGetEngineError();
    if (result == kErrExitRequested) {
        logl(1, "runPlot INFO: %s seen", ErrText(result));
        return 0;
    }
    return result;
}

} // namespace prun
