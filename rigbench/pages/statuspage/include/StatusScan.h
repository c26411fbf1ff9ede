#pragma once
// The scan of the status page: the host program's version, every engine
// controller the host can open with the version and status of its ball
// screw, shutter, laser and spinner (one CAsyncVersion thread each,
// optionally with the calibration and the engine statistics that the
// EEPROMs hold), and the host's programs and plug-in libraries. The result
// is a reportkit tree that the page's view shows and its report writes.
//
// Threads: Scan runs on the page's test thread; the device threads write
// only their own results, which the scan reads after each has ended.
#include <functional>
#include <string>
#include <vector>

#include "KxErrors.h"
#include "KxThread.h"
#include "reportkit/ReportTree.h"

class BasicControlObjectC;

namespace statuspage {

// Indexes into the view's image strip.
enum ImageT : int {
    kImgGroupSelected = 0,
    kImgGroup = 1,
    kImgLibrary = 3,
    kImgProgram = 4,
    kImgDeviceOk = 5,
    kImgDeviceFailed = 6,
    kImgText = 7,
    kImgFirmware = 8,
    kImgTransport = 9,
    kImgShutterOk = 12,
    kImgNone = 255,
};

// The page's texts that the scan writes.
struct ScanStringsT {
    std::string hardware = "Hardware";                          // 1
    std::string software = "Software";                          // 2
    std::string failedStatus = "Failed to get Status.";         // 3
    std::string failedVersion = "Failed to get Version.";       // 4
    std::string notResponding = "Not responding.";              // 5
    std::string noController = "No Hardware Controller found."; // 6
    // 26, "%s" filled with the host's name without extension.
    std::string inUse = "The driver is being used by another process. Ensure Ostrel is not "
                        "running or that you are not already using another copy of %s with this "
                        "adapter.";
    std::string calibrationFailed = "EngineCalibrationC - Failed to interpret EEprom data. {}";
    std::string board = "%s Board"; // 29
};

// One log line: kind (" INFO: ", " WARNING: ", " ERROR: "), where, text.
using LogFnT = std::function<void(const char* kind, const char* where, const std::string& text)>;

// What one device's thread found.
struct DeviceResultT {
    std::string name;  // "Ball Screw", "Shutter", "Laser", "Spinner"
    std::string board; // the device's hardware location name ("" when none)
    bool hasEeprom = false;
    int image = kImgDeviceFailed;
    std::string line; // name, version and status
    std::string eeprom, calibration, statistics;
};

// The time-out codes of the devices and of the transport, as 2013.
KxErrors::KxErrorT NormaliseTimeOut(KxErrors::KxErrorT code);

// The thread that reads one device.
class CAsyncVersion : public KxThreadC {
public:
    CAsyncVersion(BasicControlObjectC* device, const char* name, unsigned long statusMS,
                  unsigned long contentsMS, bool full, const ScanStringsT& strings, LogFnT log);
    ~CAsyncVersion() override;
    KxErrors::KxErrorT run() override;
    // The device's status: 0 with its text, or the failure (time-outs as
    // 2013). The status code itself is kept in m_Status.
    KxErrors::KxErrorT GetStatus(std::string& text);

    DeviceResultT m_Result;
    KxErrors::KxErrorT m_Code = KxErrors::e_NoError;
    KxErrors::KxErrorT m_Status = KxErrors::e_NoError;

private:
    BasicControlObjectC* m_pDevice;
    unsigned long m_StatusMS;
    unsigned long m_ContentsMS;
    bool m_bFull;
    const ScanStringsT& m_Strings;
    LogFnT m_Log;
    unsigned char* m_pEeprom = nullptr;
};

// Adds one transport's device results under its item, grouped by board: a
// device with an EEPROM starts a marked line under its board, the others
// go under the board's last marked line. With `full`, an EEPROM device's
// "Eeprom" item holds its EEPROM and calibration texts, and statistics go
// into an "EngineStatistics" item under the transport.
void AddDeviceResults(reportkit::CReportTree& tree, reportkit::CReportItem* transport,
                      const std::vector<DeviceResultT>& results, bool full,
                      const std::string& boardFormat);

// Adds the items of a structured text under `parent`.
void AddStructuredText(reportkit::CReportTree& tree, reportkit::CReportItem* parent,
                       const std::string& text);

// The host's programs and plug-in libraries of `folder` (with its "/"):
// executables and ".so" files with their versions, and the sub-folders
// "Component Tests" and "System Tests"; `module` (the host) is skipped.
KxErrors::KxErrorT AddFiles(reportkit::CReportTree& tree, reportkit::CReportItem* parent,
                            const std::string& folder, const std::string& module);

// The item text of a transport Open failure (empty: no item, after at least
// one transport); `hostName` fills the in-use text.
std::string OpenFailureText(KxErrors::KxErrorT code, bool hadTransport, const ScanStringsT& strings,
                            const std::string& hostName);

class CStatusScanC {
public:
    CStatusScanC(reportkit::CReportTree& tree, const ScanStringsT& strings, LogFnT log);

    // Replaces the tree by a new scan: 0 or the error that stopped it.
    // `hookArg` goes to the device provider's start, whose waits for the
    // devices it ends early: the page gives the test's end event.
    KxErrors::KxErrorT Scan(void* hookArg, bool sequential, bool full);
    KxErrors::KxErrorT AddHardware(reportkit::CReportItem* hardware, void* hookArg, bool full);
    // Reads the devices behind the host's transport bus.
    KxErrors::KxErrorT AddControlDevices(std::vector<DeviceResultT>& results, void* hookArg,
                                         bool full);

private:
    reportkit::CReportTree& m_Tree;
    const ScanStringsT& m_Strings;
    LogFnT m_Log;
    bool m_bSequential = false;
};

} // namespace statuspage
