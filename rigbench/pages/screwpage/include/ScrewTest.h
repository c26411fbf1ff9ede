#pragma once
// CScrewTestC: the ball screw test of the "BallScrew Test" page, apart from
// its window. The page hands it the ball screw (ScrewDeviceI) for one run
// and the page's side (ScrewPageI: strings, status control, reports to the
// host, the warning dialog, the test's end event); the test does the cover
// check, the position check, the six operations, the position thread and
// the poke.
//
// Threads: Preamble, Run, Poke and Postamble run on the page's test thread;
// the position thread reads the position and writes the status control and
// the progress while a command runs; the ball screw's call-back arrives on
// the engine library's threads.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "CallBack.h"
#include "KxCallBack.h"
#include "KxCriticalSection.h"
#include "KxErrors.h"
#include "KxThread.h"

// The ball screw and the cover switch, as the test drives them. Directions:
// 0 right, 1 left; distances and positions in metres from the right switch.
class ScrewDeviceI {
public:
    virtual ~ScrewDeviceI() = default;
    virtual KxErrors::KxErrorT GotoLimit(const CallBackT& callBack, int direction,
                                         unsigned long& timeOutMS) = 0;
    virtual KxErrors::KxErrorT Move(const CallBackT& callBack, int direction, double speedMps,
                                    double distanceM, unsigned long& timeOutMS) = 0;
    virtual KxErrors::KxErrorT GotoPosition(const CallBackT& callBack, double positionM,
                                            unsigned long& timeOutMS) = 0;
    virtual KxErrors::KxErrorT SetMoveCurrentOffsetPercent(double percent) = 0;
    virtual KxErrors::KxErrorT PositionKnown() = 0;
    virtual KxErrors::KxErrorT GetPosition(double& metres) = 0;
    virtual KxErrors::KxErrorT Stop() = 0;
    virtual uint64_t GetUserCallBackMagic() = 0;
    virtual KxErrors::KxErrorT GetSoftwareVersion(unsigned char& version, void* event) = 0;
    // The control object's name (for the log).
    virtual const char* GetName() = 0;
    virtual bool HasCoverSwitch() = 0;
    virtual KxErrors::KxErrorT IsCoverOpen(void* event, int& open) = 0;
    // The transport's shortest command time-out.
    virtual unsigned long GetMinCommandTimeoutMS() = 0;
};

// The edits of the page, in their display units.
struct ScrewSettingsT {
    int offsetPercent = 0;   // current offset, %
    unsigned timeOutSec = 0; // move time-out, s
    double speedMmps = 40;   // mm/s
    double distanceMm = 0;   // mm
    double positionMm = 0;   // mm
};

// The page's side of a run.
class ScrewPageI {
public:
    virtual ~ScrewPageI() = default;
    // A text of the page's string table.
    virtual std::string Text(unsigned id) = 0;
    // The status control (1013).
    virtual void ShowText(const std::string& text) = 0;
    // The host's status, error status and progress.
    virtual void Status(unsigned id, const char* text = nullptr) = 0;
    virtual void ErrorStatus(unsigned id, const char* text = nullptr) = 0;
    virtual void Progress(int percent) = 0;
    // The warning dialog: sets its text and shows it; true when it was not
    // closed with OK. cancelOnly 1 shows a notice with one button.
    virtual bool Warn(const std::string& text, int cancelOnly) = 0;
    virtual void ResetWarning() = 0;
    // The edits, each updated from its text first.
    virtual ScrewSettingsT ReadSettings() = 0;
    // The test's end event (cancel) and whether it is set.
    virtual KxHandle EndEvent() = 0;
    virtual bool Ended() = 0;
    virtual void Sleep(unsigned long ms) = 0;
    // One log line: kind (" INFO: ", " WARNING: ", " ERROR: "), where, text.
    virtual void Log(const char* kind, const char* where, const char* text) = 0;
    // Lets the devices and the transport go.
    virtual void ReleaseObject() = 0;
};

class CScrewTestC {
public:
    // The page's string ids.
    enum : unsigned {
        kStrBlank = 117,
        kStrTesting = 130,
        kStrComplete = 131,
        kStrFailed = 132,
        kStrSafety = 134,
        kStrCancelled = 135,
        kStrReadingEeprom = 140,
        kStrFirmwareVersion = 141,
        kStrCoverWarning = 143,
        kStrPositionUnknown = 152,
        kStrInitiateFailed = 153,
        kStrIdle = 154,
        kStrFromRight = 155,
        kStrUnknown = 157,
        kStrThreadFailed = 160,
        kStrSoftwareRevision = 161,
        kStrFailedToLoad = 162,
        kStrCurrentPosition = 163,
        kStrPreambleFailed = 164,
    };
    enum OperationT : int {
        kGotoRight = 0,
        kGotoLeft = 1,
        kMoveRight = 2,
        kMoveLeft = 3,
        kGotoPosition = 4,
        kGetPosition = 5,
    };
    static constexpr KxErrors::KxErrorT kCancelled = static_cast<KxErrors::KxErrorT>(2050);
    static constexpr KxErrors::KxErrorT kPokeFailed = static_cast<KxErrors::KxErrorT>(16960);
    static constexpr KxErrors::KxErrorT kStartFailed = static_cast<KxErrors::KxErrorT>(16961);
    // The carriage travel that the progress bar spans (mm).
    static constexpr double kBarTravelMm = 775.0;

    explicit CScrewTestC(ScrewPageI& page);
    ~CScrewTestC();
    CScrewTestC(const CScrewTestC&) = delete;
    CScrewTestC& operator=(const CScrewTestC&) = delete;

    // The ball screw of the current run (null: none).
    void SetDevice(ScrewDeviceI* device);
    ScrewDeviceI* GetDevice() const { return m_pDevice.load(); }

    void SetOperation(int operation) { m_Operation = operation; }
    int GetOperation() const { return m_Operation; }

    // The cover check: 0 to go on, 2050 after Cancel. bench: skipped.
    KxErrors::KxErrorT CoverCheck(bool bench);
    KxErrors::KxErrorT Preamble(int poke);
    // One run of the selected operation (the cover check first).
    KxErrors::KxErrorT Run(bool bench);
    KxErrors::KxErrorT Postamble();
    KxErrors::KxErrorT Poke();

    // Writes the position into the status control (show) and returns it
    // (0 when unknown).
    double PositionReport(bool final, bool show);
    // The bar for a position: full at the right limit, empty from 775 mm.
    static int ProgressForPosition(double metres);
    // "1.7" for 0x17.
    static std::string VersionText(unsigned char version);
    // Whether the position thread runs.
    bool PositionThreadRunning() const { return m_Thread.IsAlive(); }

private:
    class CPositionThread : public KxThreadC {
    public:
        explicit CPositionThread(CScrewTestC& test) : m_Test(test) {}
        ~CPositionThread() override { (void)stop(); }
        KxErrors::KxErrorT run() override;

    private:
        CScrewTestC& m_Test;
    };

    KxErrors::KxErrorT StartOperation(const ScrewSettingsT& settings);
    // Sends the screw its stop command and returns at once, without
    // waiting for the carriage to come to rest.
    void StopScrew(ScrewDeviceI* device);
    void Stack(const char* where, KxErrors::KxErrorT code, const std::string& text);
    std::string ErrorText(KxErrors::KxErrorT code);

    ScrewPageI& m_Page;
    std::atomic<ScrewDeviceI*> m_pDevice{nullptr};
    int m_Operation = kGotoRight;
    KxCallBackC m_CallBack{"CscrewpagePage::BallScrewCB", 2};
    std::mutex m_ShowLock;
    CPositionThread m_Thread{*this};
};
