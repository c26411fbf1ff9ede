#pragma once
// CalRun: the calibration page's transfer run, apart from its windows. It
// moves the engine calibration between the working record (the inner
// pages' record), the controller board, the engine library's defaults, the
// revert copy and archive files, with the engineer's confirmations.
//
// The operation code is shared between the window thread, which sets it
// before it asks for a run, and the test thread, which runs Run(). Message
// boxes go through the notifier (platform/notify.h); the calibration-header
// dialog, status lines and the inner pages' display go to the host
// interface.
#include <atomic>
#include <cstdint>
#include <string>

#include "ControlObjectProvider.h"
#include "EngineCalibration.h"
#include "KxErrors.h"
#include "KxGuid.h"

class BuslinkC;

namespace calpage {

enum OpCodeT : int {
    kOpIdle = 0,
    kOpLoadDue = 1,
    kOpDefaults = 2,
    kOpSave = 3,
    kOpLoad = 4,
    kOpSaving = 5,
    kOpLoading = 6,
    kOpRevert = 7,
    kOpArchive = 8,
    kOpRetrieve = 9,
};

// Dialog 3011's answers.
enum HeaderAnswerT : int { kHeaderCancel = 2, kHeaderRetrieve = 3047, kHeaderDefaults = 3085 };

constexpr KxErrors::KxErrorT kWrongCalType = KxErrors::KxErrorT(9306);
constexpr KxErrors::KxErrorT kHeaderUninitialised = KxErrors::KxErrorT(9307);
constexpr KxErrors::KxErrorT kEepromStatusTimeOut = KxErrors::KxErrorT(32774);
constexpr KxErrors::KxErrorT kBadState = KxErrors::KxErrorT(33546);
constexpr unsigned kEepromWriteLimit = 100000;
constexpr unsigned kProviderFlags = 330;

// What the run needs of its page.
class CalRunHostI {
public:
    virtual ~CalRunHostI() = default;
    virtual void Status(unsigned id) = 0;
    virtual void AlertStatus(unsigned id) = 0;
    virtual void ErrorStatus(unsigned id) = 0;
    // Dialog 3011 with the path preset; a retrieve writes the chosen path.
    virtual int HeaderDialog(std::string& path) = 0;
    // The inner pages show the working record (posted, never waited for).
    virtual void ShowCalibration() = 0;
    // The archive path changed.
    virtual void ArchivePathChanged() {}
    // The run has recorded a change of the engine calibration with the host:
    // the page takes the host's new time as the one it has seen.
    virtual void CalChangeNoted() {}
    // One log line: kind " INFO: ", " WARNING: " or " ERROR: ".
    virtual void Log(const char* kind, const std::string& text) = 0;
    // The pause after a load (ends early when the run is cancelled).
    virtual void Pause(unsigned long ms) = 0;
    // A message box through the notifier; a window program shows it on its
    // window thread.
    virtual int Box(const std::string& text, unsigned flags);
};

// Collects the boards that failed during a load or a save.
class CalListener : public CalibrationC::ConfirmErrorListenerC {
public:
    explicit CalListener(CalRunHostI* host = nullptr) : m_pHost(host) {}
    KxErrors::KxErrorT ConfirmDeviceError(const char* deviceName,
                                          KxErrors::KxErrorT error) override;
    KxErrors::KxErrorT GUIDVerifyError(const char* deviceName, KxErrors::KxErrorT error) override;

    // One line of the problem text for a board: the name (or "Unknown"), dots
    // to column 19 (2 for names longer than 18), the error text.
    static std::string ProblemLine(const char* deviceName, KxErrors::KxErrorT error);

    std::string m_Problem;
    int m_bFailed = 0;
    CalRunHostI* m_pHost;
};

class CalRun {
public:
    CalRun(EngineCalibrationC& working, CalRunHostI& host);
    virtual ~CalRun();
    CalRun(const CalRun&) = delete;
    CalRun& operator=(const CalRun&) = delete;

    // Runs the operation code until it is idle; the last step's result.
    KxErrors::KxErrorT Run();
    KxErrors::KxErrorT LoadCalibrations(int defaults, int revert, int fromFile);
    KxErrors::KxErrorT SaveCalibrations(int toFile, bool& declined);
    KxErrors::KxErrorT GetControlDevices();
    void ReleaseControlDevices();

    // The archive name after a load: the retrieved file's name when loaded
    // from a file, else identity_version_enginecal_DDMMYYYY; extension "txt"
    // in the archive path's folder.
    void RebuildArchiveName(bool fromFile);

    std::atomic<int> m_OpCode{kOpLoadDue};
    std::string m_ArchivePath;
    std::string m_RetrievePath;
    // The host's version ("4.2.1"); the day the archive name carries (0:
    // today).
    std::string m_Version;
    int m_Day = 0, m_Month = 0, m_Year = 0;
    // The event that cancels the waits of the devices' start.
    void* m_hCancel = nullptr;
    // "plotter.cfg" goes into this folder (empty: the program's folder).
    std::string m_PlotterFolder;

    EngineCalibrationC& Working() { return m_Working; }
    const EngineCalibrationC& RevertCopy() const { return m_Revert; }
    int HaveRevert() const { return m_bHaveRevert; }
    GuidC& EngineGuid() { return m_EngineGuid; }
    CalListener& Listener() { return m_Listener; }
    // The problem text shown at the end of the last run ("" when none).
    const std::string& LastProblemText() const { return m_LastProblem; }

protected:
    // Reads a temporary record from the board (path null) or a file.
    virtual KxErrors::KxErrorT LoadRecord(EngineCalibrationC& cal, const char* path);

private:
    KxErrors::KxErrorT LoadStep(int code);
    KxErrors::KxErrorT SaveStep(int code);
    KxErrors::KxErrorT UpdatePlotterCfg();
    int Ask(unsigned id, unsigned buttons);
    void Stack(KxErrors::KxErrorT code, const std::string& text, const char* where = nullptr);
    KxErrors::KxErrorT Cancelled();
    BasicControlObjectC* Shutter();
    BasicControlObjectC* BallScrew();

    EngineCalibrationC& m_Working;
    CalRunHostI& m_Host;
    EngineCalibrationC m_Revert;
    int m_bHaveRevert = 0;
    CalListener m_Listener;
    std::string m_Tail;
    std::string m_LastProblem;
    GuidC m_EngineGuid;
    ZADControlObjectProviderC m_Provider;
    BuslinkC* m_pTransport = nullptr;
};

} // namespace calpage
