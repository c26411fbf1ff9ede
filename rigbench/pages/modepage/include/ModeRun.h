#pragma once
// CModeRunC: the run of the "Engine Modes" page, apart from its window. It
// moves the engine's mechanics into service, shipping or user mode through
// the plate handler and the ball screw (ModeDevicesI, made anew for each
// run), checks the cover first, makes the carriage position known when the
// mode needs it, shows the carriage position once a second while it works,
// and turns the plate handler's state reports into log lines.
//
// Threads: Run runs on the page's test thread; the position thread writes
// the ball screw text; the plate handler calls the listener operations from
// the engine library's threads; the call-backs are completed there too.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "CallBack.h"
#include "ErrorReflector.h"
#include "KxCallBack.h"
#include "KxCriticalSection.h"
#include "KxErrors.h"
#include "KxThread.h"
#include "StatusMonitorCommon.h"

class ModePageI;

// The engine objects of one run.
class ModeDevicesI {
public:
    virtual ~ModeDevicesI() = default;
    // Attaches the transport, makes the control objects of `flags`, waits
    // for the transport and makes the plate handler with `listener` as its
    // error and status listener. 0, or the failure (reported and stacked,
    // nothing kept).
    virtual KxErrors::KxErrorT Allocate(unsigned flags, void* endEvent, ModePageI& page,
                                        StatusMonitorCommonC::StatusNotificationListenerC& status,
                                        ErrorListenerC& errors) = 0;
    virtual void Release() = 0;
    virtual void EnableClamp(int on) = 0;
    // The plate handler's load and unload sequences with the mode page's
    // arguments; the event is passed as all three events.
    virtual KxErrors::KxErrorT LoadPlate(void* event) = 0;
    virtual KxErrors::KxErrorT UnloadPlate(void* event) = 0;
    virtual bool HasBallScrew() = 0;
    virtual bool HasCoverSwitch() = 0;
    virtual KxErrors::KxErrorT IsCoverOpen(void* event, int& open) = 0;
    virtual KxErrors::KxErrorT PositionKnown() = 0;
    virtual KxErrors::KxErrorT GetPosition(double& metres) = 0;
    // The carriage's limit switch bits (status bits 1 right and 0 left).
    virtual KxErrors::KxErrorT ReadSwitches(void* event, bool& atRight, bool& atLeft) = 0;
    virtual KxErrors::KxErrorT GotoLimit(const CallBackT& callBack, int direction,
                                         unsigned long& timeOutMS) = 0;
    virtual KxErrors::KxErrorT ForcePark(void* event, const CallBackT& callBack,
                                         unsigned long& timeOutMS, bool* moving, int park) = 0;
    virtual uint64_t GetUserCallBackMagic() = 0;
    virtual unsigned long GetMinCommandTimeoutMS() = 0;
    virtual KxErrors::KxErrorT StopDevices(unsigned flags) = 0;
};

// The page's side of a run.
class ModePageI {
public:
    virtual ~ModePageI() = default;
    virtual std::string Text(unsigned id) = 0;
    // The status messages text (1010) and the ball screw position text (1009).
    virtual void ShowText(const std::string& text) = 0;
    virtual void ShowPosition(const std::string& text) = 0;
    virtual void Status(unsigned id, const char* text = nullptr) = 0;
    virtual void ErrorStatus(unsigned id, const char* text = nullptr) = 0;
    virtual void RepeatStatus(unsigned id) = 0;
    // The warning dialog with OK and Cancel: true when not closed with OK.
    virtual bool Warn(const std::string& text) = 0;
    virtual void ResetWarning() = 0;
    virtual KxHandle EndEvent() = 0;
    virtual bool Ended() = 0;
    virtual void Sleep(unsigned long ms) = 0;
    virtual void Log(const char* kind, const char* where, const char* text) = 0;
};

class CModeRunC : public StatusMonitorCommonC::StatusNotificationListenerC, public ErrorListenerC {
public:
    enum ModeT : int { kService = 0, kShipping = 1, kUser = 2 };
    enum : unsigned {
        kStrBlank = 117,
        kStrNotReady = 118,
        kStrTesting = 130,
        kStrComplete = 131,
        kStrFailed = 132,
        kStrCancelled = 135,
        kStrCoverWarning = 143,
        kStrInState = 152,
        kStrShipping = 155,
        kStrServicing = 156,
        kStrRestoring = 157,
        kStrKnownState = 158,
    };
    // The devices of plate handling with the ball screw (flags 0 mean these).
    static constexpr unsigned kDefaultFlags = 132382;
    static constexpr KxErrors::KxErrorT kCancelled = static_cast<KxErrors::KxErrorT>(2050);
    static constexpr unsigned long kScrewBudgetMS = 5000;

    CModeRunC(ModePageI& page, ModeDevicesI& devices);
    ~CModeRunC();
    CModeRunC(const CModeRunC&) = delete;
    CModeRunC& operator=(const CModeRunC&) = delete;

    void SetMode(int mode) { m_Mode = mode; }
    int GetMode() const { return m_Mode; }
    KxErrors::KxErrorT Run();
    // The ball screw text now (also shown).
    std::string UpdatePositions();
    bool PositionThreadRunning() const { return m_Thread.IsAlive(); }

    // The plate handler's listeners.
    KxErrors::KxErrorT NotifyStateChange(StatusMonitorCommonC::StateT state,
                                         KxErrors::KxErrorT error) override;
    KxErrors::KxErrorT NotifyStateProgress(double) override { return KxErrors::e_NoError; }
    KxErrors::KxErrorT Error(const char* where, KxErrors::KxErrorT error,
                             const RealSecondsC& time) override;

private:
    class CPositionThread : public KxThreadC {
    public:
        explicit CPositionThread(CModeRunC& run) : m_Run(run) {}
        ~CPositionThread() override { (void)stop(); }
        KxErrors::KxErrorT run() override;

    private:
        CModeRunC& m_Run;
    };

    KxErrors::KxErrorT Preamble();
    KxErrors::KxErrorT Commands();
    // One ball screw command, re-armed and tried again while the screw is
    // busy; `moving` false leaves the call-back idle.
    KxErrors::KxErrorT
    ScrewStep(const std::function<KxErrors::KxErrorT(unsigned long&, bool&)>& command);
    void Stack(const char* where, KxErrors::KxErrorT code, const std::string& text);

    ModePageI& m_Page;
    ModeDevicesI& m_Devices;
    int m_Mode = kService;
    std::atomic<int> m_bCancel{0};
    std::atomic<unsigned> m_Flags{0};
    std::atomic<bool> m_bAllocated{false};
    KxCallBackC m_BallScrewCB{"CSerratModePage::BallScrewCB", 2};
    KxCallBackC m_CrossBarCB{"CSerratModePage::CrossBarCB", 8};
    CPositionThread m_Thread{*this};
};
