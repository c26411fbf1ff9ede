// The output run: each expose area in turn waits for the engine, sends its
// details, streams its data from the buffer pool to the engine (and its
// output file), reports progress and job status, and waits for the
// carriage to stop.
#include <atomic>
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
constexpr uint32_t kErrAborted = 2014;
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

    const std::vector<ImageInfo> images = area.images();
    if (images.empty() || !area.has_images()) {
        logl(0, "plotSingleExpose ERROR: Called with no images to expose");
        return kErrNoImages;
    }
    for (const ImageInfo& image : images)
        logl(1, "Outputting image %s", image.name.c_str());
    const uint64_t total = area.image_bytes();
    logl(1, "ImageArea in bytes %ld (0x%lX)", static_cast<long>(total),
         static_cast<unsigned long>(total));
    const std::time_t started = std::time(nullptr);

    // A page the engine cannot expose is refused before anything of it is
    // sent or a plate is asked for.
    if (const uint32_t e = CheckExposeFits(area.details(), params)) return e;

    uint32_t block = 0;
    if (!engine) {
        block = area.block_length();
    } else if (const uint32_t e = ptScsiGetBlockSize(&block)) {
        logl(0, "Failed to get scsi blocksize");
        return e;
    }
    if (const uint32_t e = SetupPlotBuffers(&area, params, block)) {
        logl(0, "Failed to get buffers");
        return e;
    }
    run.buffers = true;

    const bool after_wait = (params.flags & kRunAutoChangeQueue) != 0;
    if (!*job_start_sent && !after_wait) SendJobStart(area, job_start_sent);
    const ExposeDetails details = area.details();
    if (vandrel && engine) {
        const uint32_t waited = call(ptPlotHooks().wait_for_plotter, "waitForPlotter",
                                     (details.plate_flags & kPlateOld) ? 1 : 39);
        if (!*job_start_sent && after_wait && waited != kErrExitRequested)
            SendJobStart(area, job_start_sent);
        if (waited) return waited;
    } else if (!*job_start_sent && after_wait) {
        SendJobStart(area, job_start_sent);
    }

    if (const uint32_t e = SetExposeDetails(details, params)) {
        logl(0, "plotSingleExpose SetExposeDetails - failed");
        return e;
    }
    run.progress_event = std::make_unique<plat::Event>(false, false);
    g_progress_event = run.progress_event.get();
    g_carriage = 0;
    uint16_t parent = 0, own = 0;
    GetCommsIds(&parent, &own);
    if (engine) {
        uint32_t e = call(ptEngineHooks().write_units, "WritePlotterUnits", 1u, 100u);
        const PtRectMm mm = area.area_mm();
        const int64_t span = static_cast<int64_t>(std::trunc(mm.y1 * 100)) -
                             static_cast<int64_t>(std::trunc(mm.y0 * 100));
        if (!e)
            e = CreateProgress(area.comms_id(), parent, 0, span, &CarriageProgress, 0,
                               &run.carriage);
        if (e) {
            logl(0, "Warning: failed to start progress thread");
            return e;
        }
    }
    if (area.has_output()) {
        if (const uint32_t e = CreateProgress(area.comms_id(), parent, 0,
                                              static_cast<int64_t>(total), nullptr, 1, &run.file)) {
            logl(0, "Warning: failed to start progress thread");
            return e;
        }
    }
    const bool ignore = (params.flags & kRunIgnoreData) != 0;
    if (ignore) logl(0, "WARNING:Image data being ignored");
    plat::Event plot_event(false, false);

    uint64_t left = total;
    uint64_t sent = 0;
    double longest_wait = 0;
    bool first = true;
    AlignedBuffer* held = nullptr;
    uint32_t result = 0;
    while (left > 0) {
        AlignedBuffer* buffer = held;
        if (!buffer) {
            const std::clock_t before = std::clock();
            buffer = GetFullPlotBuffer(plat::kInfinite, &plot_event);
            const double waited = static_cast<double>(std::clock() - before) / CLOCKS_PER_SEC;
            if (!first && waited > longest_wait) longest_wait = waited;
            first = false;
            if (!buffer) {
                // A kill ends the reader without a last buffer.
                if (plat::wait(PtGlobalKill(), 0) == plat::kWaitObject0) {
                    logl(0, "GetFullPlotBuffer - aborted");
                    result = kErrAborted;
                } else {
                    logl(0, "GetFullPlotBuffer - failed");
                    result = kErrUnknown;
                }
                break;
            }
            if (ignore) held = buffer;
        }
        const uint32_t status = buffer->flags;
        if (status != 0 && status != kEndOfData) {
            logl(0, "GetFullPlotBuffer - pBuf->Status error: %d", static_cast<int>(status));
            result = status;
            break;
        }
        if (status == kEndOfData) {
            logl(1, "plotSingleExpose End of Image reached");
            if (buffer->used == 0) break;
            logl(1, "plotSingleExpose %d bytes left to read", static_cast<int>(left));
        }
        const uint32_t size = buffer->used;
        if (engine) {
            const uint32_t blocks = (size + block - 1) / block;
            if (const uint32_t e = ptScsiSend(buffer->data, 0, 1, blocks)) {
                logl(0, "plotSingleExpose ptScsiSend - failed");
                result = e;
                if (!ignore) PutEmptyPlotBuffer(buffer);
                break;
            }
        }
        if (area.has_output()) {
            const uint32_t e = area.write_output(buffer->data, size);
            if (run.file)
                SetProgress(run.file, static_cast<int64_t>(left - std::min<uint64_t>(left, size)));
            if (e) {
                logl(0, "plotSingleExpose ERROR: writing to file");
                logl(0, "plotSingleExpose ptScsiSend - failed");
                result = e;
                if (!ignore) PutEmptyPlotBuffer(buffer);
                break;
            }
        }
        if (engine && plat::wait(*run.progress_event, 0) == plat::kWaitObject0) {
            bool moving = false;
            if (const uint32_t e = UpdateCarriagePosn(&moving)) {
                result = e;
                if (!ignore) PutEmptyPlotBuffer(buffer);
                break;
            }
        }
        if (params.flags & kRunChecksum)
            for (uint32_t i = 0; i < size; ++i)
                g_checksum += buffer->data[i];
        if (!ignore && !PutEmptyPlotBuffer(buffer)) {
            logl(0, "Failed to PutEmptyPlotBuffer");
            result = kErrUnknown;
            break;
        }
        sent += size;
        left -= std::min<uint64_t>(left, size);
        if (status == kEndOfData) break;
    }
    plat::set_current_thread_priority(0);
    if (!result) {
        logl(1, "plotSingleExpose INFO: Longest time waiting for buffer = %2.2g seconds",
             longest_wait);
        const long seconds = static_cast<long>(std::time(nullptr) - started);
        if (seconds == 0)
            logl(1, "Profile time too small to use!: %d secs", 0);
        else
            logl(1, "Time taken = %ld seconds, bytes = %ld, Profile: %s", seconds,
                 static_cast<long>(sent),
                 FormatDataRate(sent, static_cast<uint64_t>(seconds) * 1000000000ull).c_str());
        if (params.flags & kRunChecksum)
            logl(1, "checkSum = 0x%08lX (%08ld)", static_cast<unsigned long>(g_checksum),
                 static_cast<long>(g_checksum));
        while (engine) {
            bool moving = false;
            if (UpdateCarriagePosn(&moving) || !moving) break;
            if (plat::wait(*run.progress_event, g_waits.carriage_ms) != plat::kWaitObject0) break;
        }
    }
    if (run.carriage) EndProgress(&run.carriage);
    if (run.file) EndProgress(&run.file);
    FreePlotBuffers();
    run.buffers = false;

    if (!result && engine) {
        uint8_t status = 0;
        uint32_t position = 0;
        result = call(ptPlotHooks().read_state, "ReadPlotterState", &status, &position);
        if (!result && !(params.flags & kRunPlotVersion)) {
            AutoloaderState loader;
            result = GetAutoLoaderState(&loader);
            if (!result && loader.present == 0 && (loader.word & 0x3000) == 0x3000) {
                result = call(ptPlotHooks().wait_for_plotter, "waitForPlotter", 1);
                if (!result)
                    result = call(ptPlotHooks().read_state, "ReadPlotterState", &status, &position);
            }
        }
    }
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
