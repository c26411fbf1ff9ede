// Progress monitors, the data-rate text and the counter block.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <thread>

#include "KxErrors.h"
#include "platform/error.h"
#include "platform/named.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "ptcore.h"
#include "ptlog.h"

using ptcore::logl;

// The object lives in memory from ptGetMemory and is built there by placement new, so EndProgress
// must call the destructor by hand and free the same sizeof.
struct ProgressMonitor {
    std::thread thread;
    plat::Event wake{false, false};
    // Atomic because SetProgress writes it from the caller's thread while the monitor thread reads
    // it.
    std::atomic<int64_t> current{0};
    int64_t minimum = 0;
    int64_t maximum = 0;
    int32_t last = 0;
    uint16_t own = 0;
    uint16_t parent = 0;
    int mode = 0;
    PtProgressCallback callback = nullptr;
};

namespace {
std::atomic<uint32_t> g_period_ms{2000};

void monitor_thread(ProgressMonitor* m) {
    (void)plat::set_current_thread_priority(plat::kThreadPriorityBelowNormal);
    for (;;) {
        // One wait serves as both the period and the stop signal: a timeout means another round,
        // and any other result ends the thread. The period is read again each round, so a change
        // by PtSetProgressPeriod counts from the next wait.
        if (plat::wait(m->wake, g_period_ms.load()) != plat::kWaitTimeout) return;
        if (m->callback) {
            int64_t value = m->current.load();
            const uint32_t rc = m->callback(&value);
            if (rc != 0) {
                logl(0, "ProgressMonitorThread callback returned error %s",
                     KxErrToStr(static_cast<KxErrors::KxErrorT>(rc)));
                // Only the thread ends here. The monitor stays allocated until EndProgress joins
                // the thread and frees it.
                return;
            }
            m->current.store(value);
        }
        m->last = PtProgressPercent(m->minimum, m->maximum, m->current.load(), m->mode);
        ptSendMessageQuiet(m->parent, m->own, 0, 1, m->last, "", "");
    }
}

std::unique_ptr<plat::NamedMapping> g_counters;
} // namespace

void PtSetProgressPeriod(uint32_t ms) {
    g_period_ms.store(ms);
}

int32_t PtProgressPercent(int64_t minimum, int64_t maximum, int64_t current, int mode) {
    // Mode 1 counts down: with limits 0 and 1000, a current value of 250 means 750 are done, which
    // gives 75.
    const int64_t raw = mode == 1 ? maximum - current : current;
    // The value and the limits are taken in their low 32 bits.
    const int64_t value = static_cast<int32_t>(static_cast<uint32_t>(raw));
    const int64_t lo = static_cast<int32_t>(static_cast<uint32_t>(minimum));
    const int64_t hi = static_cast<int32_t>(static_cast<uint32_t>(maximum));
    // The range checks come before the test for equal limits, so with both limits at 5 a value of
    // 4 gives 0 and a value of 9 gives 100.
    if (value < lo) {
        logl(0, "WARNING:Progress (%ld%%) < Min (%ld%%)", long(value), long(lo));
        return 0;
    }
    if (value > hi) {
        logl(0, "WARNING:Progress (%ld%%) > Max (%ld%%)", long(value), long(hi));
        return 100;
    }
    // Mends an undefined result: with the minimum equal to the maximum the
    // share would be 0/0, a NaN turned into an integer; the value is at the
    // maximum, so 100.
    if (hi == lo) return 100;
    // The cast cuts the fraction off: 2 in the range 0 to 3 is 66.67 and gives 66.
    const int32_t percent = static_cast<int32_t>(static_cast<double>(value - lo) * 100.0 /
                                                 static_cast<double>(hi - lo));
    logl(4, "Progress %03ld%% (Current %ld,Min %ld, Max %ld)", long(percent), long(value), long(lo),
         long(hi));
    return percent;
}

// Returns 0 with the monitor in *out. Otherwise *out stays null and the result is 2001 for no
// memory, 20 for a null out or a thread that did not start, or the callback's own error.
uint32_t CreateProgress(uint16_t own_id, uint16_t parent_id, int64_t minimum, int64_t maximum,
                        PtProgressCallback callback, int mode, ProgressMonitor** out) {
    if (!out) return 20;
    *out = nullptr;
    void* memory = ptGetMemory(sizeof(ProgressMonitor));
    if (!memory) return 2001;
    ProgressMonitor* m = new (memory) ProgressMonitor;
    m->minimum = minimum;
    m->maximum = maximum;
    m->own = own_id;
    m->parent = parent_id;
    m->mode = mode;
    m->callback = callback;
    // Every field is set before the thread starts, because the thread reads them without a lock.
    m->current.store(mode == 1 ? maximum : 0);
    try {
        m->thread = std::thread(monitor_thread, m);
    } catch (...) {
        logl(0, "CreateProgress CreateThread error %s", "thread not started");
        m->~ProgressMonitor();
        ptFreeMemory(memory, sizeof(ProgressMonitor));
        return 20;
    }
    // The first call is made on the caller's thread so that an immediate error reaches the caller
    // as the return code. The monitor thread is already running, so the callback must bear calls
    // from both threads. The value it writes here is not stored.
    if (callback) {
        int64_t value = m->current.load();
        const uint32_t rc = callback(&value);
        if (rc != 0) {
            EndProgress(&m);
            return rc;
        }
    }
    *out = m;
    return 0;
}

void SetProgress(ProgressMonitor* monitor, int64_t value) {
    // With a callback the value comes from the callback alone, so a value set here is ignored.
    if (monitor && !monitor->callback) monitor->current.store(value);
}

void EndProgress(ProgressMonitor** monitor) {
    if (!monitor || !*monitor) return;
    ProgressMonitor* m = *monitor;
    // The order matters: wake the thread, join it, and only then destroy the object it reads.
    // Destroying a std::thread that is still joinable would end the process.
    m->wake.set();
    if (m->thread.joinable()) m->thread.join();
    m->~ProgressMonitor();
    ptFreeMemory(m, sizeof(ProgressMonitor));
    *monitor = nullptr;
}

std::string FormatDataRate(uint64_t bytes, uint64_t nanoseconds) {
    char text[64];
    // Mends a rate of "inf" in the log: with no elapsed time the bytes
    // would be divided by zero; the rate is then 0.
    const double seconds = static_cast<double>(nanoseconds) / 1e9;
    const double rate = nanoseconds ? static_cast<double>(bytes) / seconds : 0.0;
    // The bounds are strict, so exactly 1000000 bytes in one second prints as 1000.00 Kb/s.
    if (rate > 1000000.0)
        std::snprintf(text, sizeof text, "%2.2f Mb/s", rate / 1000000.0);
    else if (rate > 1000.0)
        std::snprintf(text, sizeof text, "%2.2f Kb/s", rate / 1000.0);
    else
        std::snprintf(text, sizeof text, "%2.2f bytes/s", rate);
    return text;
}

int bInstrumentInitProc(int process, const char* mapping_name, PtPrintFn print, int counters) {
    (void)process;
    if (print) print(1, "bInstrumentInitProc INFO: entered\r\n");
    if (counters <= 0) return 1;
    // Four bytes a counter plus four more, rounded up to whole 4096-byte pages: 8 counters need 36
    // bytes and get 4096, while 1024 need 4100 and get 8192.
    const std::size_t bytes =
        (4u * static_cast<std::size_t>(counters) + 4u + 4095u) / 4096u * 4096u;
    g_counters =
        plat::NamedMapping::create(mapping_name ? mapping_name : "PlaterunCounters", bytes);
    if (!g_counters) {
        if (print)
            print(1,
                  "bInstrumentInitProc ERROR: Could not Create Mapped Object for Counters %x\r\n",
                  plat::last_error());
        return 0;
    }
    if (print) print(1, "bInstrumentInitProc INFO: completed OK\r\n");
    return 1;
}

// The pointer belongs to the mapping, so fetch it again after PtInstrumentClose or another
// bInstrumentInitProc.
uint32_t* PtCounters() {
    return g_counters ? static_cast<uint32_t*>(g_counters->data()) : nullptr;
}

std::size_t PtCountersSize() {
    return g_counters ? g_counters->size() : 0;
}

void PtInstrumentClose() {
    g_counters.reset();
}
