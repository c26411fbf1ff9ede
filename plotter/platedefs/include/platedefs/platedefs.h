#pragma once
// platedefs: the plate definitions file (plotter.dat) and the update monitor.
//
// plotter.dat is a text file of "KEY value" lines. Every value is found by
// searching the whole text for its key, so the first occurrence anywhere
// wins; the value is the text after the key and any white space (line ends
// included) up to the next CR or LF or the end of the file, cut at 254
// characters. Per plate n (1, 2, ...): PLATE_NAME_n, PLATE_HEIGHT_n and
// PLATE_WIDTH_n (units of 0.01 mm, stored in metres), PLATE_TYPE_n
// ("POSITIVE" exactly: positive), PLATE_LASER_n, POWER_TYPE_n (optional:
// absent or "PERCENT" gives 0, any other word 1), PLATE_CALIBRATION_n,
// PLATE_CASSETTE_n, PLATE_THICKNESS_n. A VERSION that reads as 0 is refused.
//
// Writers of the file call UpdateNotify; every monitor thread started with
// StartMonitorThread in any process of the user then calls its callback once
// per UpdateNotify. A notify given while a callback runs is delivered after
// it returns.
#include <cstdint>
#include <memory>
#include <string_view>

#include "KxErrors.h"
#include "KxPlate.h"
#include "platform/sync.h"
#include "platform/thread.h"

// The caller's record of one monitor. The caller keeps it alive until the
// thread has ended (wait on ThreadHandle after signalling StopEvent).
struct PlateUpdateMonitor {
    int32_t Result = 0;    // 0 after the stop event; the error when the thread failed
    uint32_t ThreadId = 0; // set by StartMonitorThread
    std::shared_ptr<plat::ThreadHandle> ThreadHandle; // set by StartMonitorThread
    plat::Waitable* StopEvent = nullptr;              // signalled by the caller to end the thread
    void (*Callback)(uint32_t userData) = nullptr;    // runs on the monitor thread; may be null
    uint32_t UserData = 0;
};

namespace platedefs {
// Names of the shared objects behind UpdateNotify: the event that wakes the
// monitors and the change count that every monitor compares with its own.
constexpr const char* kUpdateEventName = "Global\\PlatedefsUpdateEvent";
constexpr const char* kUpdateCountName = "Global\\PlatedefsUpdateCount";
// The longest value kept from the file.
constexpr int kMaxValueLength = 254;
} // namespace platedefs

extern "C" {
// Writes the library's identification tag (KxMagic::kPlateDefs); always 0.
int32_t KxGetMagic(int32_t unused, uint64_t* magic);
// Reads plotter.dat (null path: "plotter.dat" in the running program's
// folder) into a chain of plates; *first receives the plates read so far,
// also on error. The caller deletes each plate. 0, 200, 206, 2001, 2068,
// 0x20000000 | 32 (file held by another process after three tries), or the
// file reader's 1001, 1015, 2056, 2001.
KxErrors::KxErrorT GetPlateDefinition(const char* path, KxPlateC** first);
// 0; 2100 without a record; 0x20000000 | system error when no thread starts.
KxErrors::KxErrorT StartMonitorThread(PlateUpdateMonitor* monitor);
// Announces a change to every monitor; 0 or 0x20000000 | system error.
KxErrors::KxErrorT UpdateNotify();
}

namespace platedefs {
// The plates of a plotter.dat text already in memory, as GetPlateDefinition
// reads them after loading the file.
KxErrors::KxErrorT ReadPlateText(std::string_view text, KxPlateC** first);
} // namespace platedefs
