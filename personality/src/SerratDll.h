#pragma once
// KxSerratDllC: the one engine object behind the personality interface. It
// owns the engine transport and the exposer, turns the host's blocks into an
// exposure description, passes raster blocks to the exposer, keeps the first
// error of an exposure for the host, answers the personality commands, and
// publishes engine status on its status server.
//
// States: created by the first export -> InitPersonality (transport
// attached, exposer initialised) -> InitialiseRecord sets expose-active ->
// DeInitialiseRecord / AbortRecord clear it -> DeinitPersonality deletes
// everything. Exports run on the host's thread; Error, JobComplete,
// PreLoadComplete, GUIDVerifyError and the status slots run on the
// exposer's threads.
//
// Locks: m_ErrorCS guards the error dump and the stored error record. The
// kill and child-error events carry the exposer's failures to RecordData
// and RecordDataComplete, which poll them. The stored broadcast strings are
// guarded by m_WorldLock: mends a torn read of a string a notification is
// writing (connection threads read them).
//
// A failure the exposer reports during an exposure is kept (m_ExposeError)
// and carried into the results of the following RecordData and
// RecordDataComplete calls, so a failed plate is never reported as written.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "Calibration.h"
#include "ErrorReflector.h"
#include "KxCriticalSection.h"
#include "KxDMAVideoDevice.h"
#include "KxErrorC.h"
#include "KxExposer.h"
#include "KxLogStream.h"
#include "KxThread.h"
#include "OstrelEngineStatus.h"
#include "Personality.h"
#include "StatusMonitorCommon.h"

class BuslinkC;
class CSerratStatusServer;

class KxSerratDllC : public KxThreadC,
                     public KxExposerC::ProgressListenerC,
                     public KxDMAVideoDeviceC::DMAPreloadListenerC,
                     public KxDMAVideoDeviceC::JobCompleteListenerC,
                     public ErrorListenerC,
                     public StatusMonitorCommonC::StatusNotificationListenerC,
                     public CalibrationC::ConfirmErrorListenerC,
                     public OstrelEngineStatusC::OstrelCommsTransmitterC {
public:
    // Waits that tests shorten: the pause between polls of an exposer that
    // is already stopping (200 ms).
    static constexpr unsigned long kStoppingPollMS = 200;
    // The pause between looks at an engine start that is still running.
    static constexpr unsigned long kStartPollMS = 50;
    // How long a close-down waits at most for the engine's start to end.
    static constexpr unsigned long kStartWaitMS = 60000;

    KxSerratDllC();
    ~KxSerratDllC() override;
    KxSerratDllC(const KxSerratDllC&) = delete;
    KxSerratDllC& operator=(const KxSerratDllC&) = delete;

    // One member per export; each fills the caller's record on failure.
    KxErrorC* VeDAvozur_InitPersonality(uint32_t device, uint32_t debugLevel,
                                        PERSONALITY_ERROR_ST* error);
    KxErrorC* VeDAvozur_DeinitPersonality(PERSONALITY_ERROR_ST* error);
    KxErrorC* VeDAvozur_RegisterCallbacks(void* callbackArg, KxDBCallbackT debugPrint,
                                          PERSONALITY_ERROR_ST* error);
    KxErrorC* VeDAvozur_ConfigurePersonality(const CONFIGURE_INFO_ST* info, uint32_t length,
                                             PERSONALITY_ERROR_ST* error);
    KxErrorC* VeDAvozur_InitialiseRecord(const RECORD_INFO_ST* info, PERSONALITY_ERROR_ST* error);
    KxErrorC* VeDAvozur_RecordData(RECORD_DATA_ST* data, PERSONALITY_ERROR_ST* error);
    KxErrorC* VeDAvozur_RecordDataComplete(RECORD_DATA_ST* data, int* inProgress,
                                           PERSONALITY_ERROR_ST* error);
    KxErrorC* VeDAvozur_DeInitialiseRecord(PERSONALITY_ERROR_ST* error);
    KxErrorC* VeDAvozur_AbortRecord(PERSONALITY_ERROR_ST* error);
    KxErrorC* VeDAvozur_GetRecordError(PERSONALITY_ERROR_ST* error);
    KxErrorC* VeDAvozur_SerialCmd(uint32_t code, void* block, PERSONALITY_ERROR_ST* error);
    KxErrorC* VeDAvozur_GetVersionInformation(VERSION_INFO_ST* info, PERSONALITY_ERROR_ST* error);

    // The error dump: MarkErrorStart tells whether this call opened it.
    bool MarkErrorStart();
    void MarkErrorEnd(const PERSONALITY_ERROR_ST* record, bool started);

    // ErrorListenerC, called by the exposer on a failure.
    KxErrors::KxErrorT Error(const char* where, KxErrors::KxErrorT code,
                             const RealSecondsC& time) override;
    // KxExposerC::ProgressListenerC
    void NotifyExposeProgress(double percent) override;
    KxErrors::KxErrorT NotifyProgress(double value);
    // CalibrationC::ConfirmErrorListenerC
    KxErrors::KxErrorT ConfirmDeviceError(const char* deviceName,
                                          KxErrors::KxErrorT error) override {
        return error;
    }
    KxErrors::KxErrorT GUIDVerifyError(const char* boards, KxErrors::KxErrorT code) override;

    // Status (status slots, server, broadcasts).
    // Starts the status server; on failure `step` names the step that failed.
    KxErrors::KxErrorT StartServer(uint32_t port, const char** step = nullptr);
    KxErrors::KxErrorT NotifyStateChange(StatusMonitorCommonC::StateT state,
                                         KxErrors::KxErrorT error) override;
    KxErrors::KxErrorT NotifyStateProgress(double value) override;
    KxErrors::KxErrorT NotifyPlateBedInfo(const StatusMonitorCommonC::EngineAreaC& area,
                                          StatusMonitorCommonC::OriginT a,
                                          StatusMonitorCommonC::OriginT b,
                                          StatusMonitorCommonC::OriginT c, double value,
                                          int flags) override;
    KxErrors::KxErrorT NotifyPlateInfo(const StatusMonitorCommonC::EngineAreaC& area, double first,
                                       int positive, double second, const char* text1,
                                       const char* text2) override;
    KxErrors::KxErrorT NotifyImageInfo(const StatusMonitorCommonC::EngineAreaC& area,
                                       double resolution0, double resolution1) override;
    KxErrors::KxErrorT NotifyInfo(KxErrors::KxMessageCodeT code, const char* text) override;
    KxErrors::KxErrorT NotifyLowResInfo();
    KxErrors::KxErrorT SendLowResWorld(int32_t flags);
    KxErrors::KxErrorT SendInfoWorld();
    KxErrors::KxErrorT SendOstrelMessage(uint32_t msgClass, uint32_t code, uint32_t value,
                                         const char* text, const char* qualifier) override;

    // Tests and tools.
    bool IsExposeActive() const { return m_bExposeActive.load() != 0; }
    KxExposerC* GetExposer() { return m_pExposer.get(); }
    CSerratStatusServer* GetStatusServer() { return m_pStatusServer.get(); }
    void SetStoppingPollMS(unsigned long ms) { m_StoppingPollMS = ms; }
    void SetStartWaitMS(unsigned long ms) { m_StartWaitMS = ms; }

protected:
    KxErrors::KxErrorT PreLoadComplete(KxErrors::KxErrorT result) override;
    KxErrors::KxErrorT JobComplete(KxErrors::KxErrorT result) override;

private:
    // The stored broadcast texts (message, qualifier) of the four pictures.
    enum WorldT { kPlateBed = 0, kPlate = 1, kImage = 2, kLowRes = 3, kWorldCount = 4 };

    // The serial commands: a code and the member that runs it.
    struct SerialCommandT {
        uint32_t code;
        KxErrorC* (KxSerratDllC::*run)(void* block, PERSONALITY_ERROR_ST* error);
    };
    static const SerialCommandT kSerialCommands[];
    KxErrorC* NullBlock(PERSONALITY_ERROR_ST* error, int line);
    KxErrorC* OnStatus(void* block, PERSONALITY_ERROR_ST* error);
    KxErrorC* OnStartStatusServer(void* block, PERSONALITY_ERROR_ST* error);
    KxErrorC* OnStopStatusServer(void* block, PERSONALITY_ERROR_ST* error);
    KxErrorC* OnHardwareDefaults(void* block, PERSONALITY_ERROR_ST* error);
    KxErrorC* OnSetReporters(void* block, PERSONALITY_ERROR_ST* error);
    KxErrorC* OnBroadcast(void* block, PERSONALITY_ERROR_ST* error);
    KxErrorC* OnDebugLevel(void* block, PERSONALITY_ERROR_ST* error);
    KxErrorC* OnChildErrorEvent(void* block, PERSONALITY_ERROR_ST* error);
    KxErrorC* OnPlateInfo(void* block, PERSONALITY_ERROR_ST* error);
    void LogPlateInfo();
    KxErrorC* OnStatistics(void* block, PERSONALITY_ERROR_ST* error);
    KxErrorC* OnOpenBufferProvider(void* block, PERSONALITY_ERROR_ST* error);
    KxErrorC* OnCloseBufferProvider(void* block, PERSONALITY_ERROR_ST* error);
    KxErrorC* OnAllocateBuffer(void* block, PERSONALITY_ERROR_ST* error);
    KxErrorC* OnFreeBuffer(void* block, PERSONALITY_ERROR_ST* error);

    KxErrorC* AttachEngine(uint32_t device, const char* where, PERSONALITY_ERROR_ST* error);
    void ReleaseEngine();
    KxErrorC* StopExpose(int abort, PERSONALITY_ERROR_ST* error);
    bool WaitForEngineStart(const char* where, bool closingDown);
    void SettleBlock(RECORD_DATA_ST* data);
    KxErrorC* PollEvents(const char* where, PERSONALITY_ERROR_ST* error, bool& fired);
    KxErrors::KxErrorT BroadcastWorld(WorldT which, int32_t code, const char* logName);
    void StoreWorld(WorldT which, const std::string& message, const std::string& qualifier);
    void ClearWorld();
    void FillExposeData();
    void CallSetErrorFlag(uint32_t flag, int32_t code, const char* text);

    // Own log stream.
    KxLogStreamC m_Log;

    // The image description, configuration and plate options.
    RECORD_INFO_ST m_RecordInfo{};
    double m_XResolution = 2540.0;
    double m_YResolution = 2540.0;
    CONFIGURE_INFO_ST m_ConfigureInfo{};
    PLATE_INFO_ST m_PlateInfo{};

    std::atomic<int> m_bFirstRecord{1};
    std::atomic<int> m_bExposeActive{0};

    plat::Waitable* m_hChildErrorEvent = nullptr;
    std::unique_ptr<plat::Event> m_hCompletionEvent;
    std::atomic<KxErrors::KxErrorT> m_CompletionCode{KxErrors::e_NoError};
    std::unique_ptr<plat::Event> m_hKillEvent;
    std::atomic<KxErrors::KxErrorT> m_ExposeErrorCode{KxErrors::e_NoError};
    std::unique_ptr<plat::Event> m_hStartOutputEvent;

    KxCriticalSectionC m_ErrorCS;

    PersMessageReporterFn m_pMessageReporter = nullptr;
    PersProgressReporterFn m_pProgressReporter = nullptr;
    PersSetErrorFlagFn m_pSetErrorFlag = nullptr;
    PersGetErrorFlagFn m_pGetErrorFlag = nullptr;

    PERSONALITY_ERROR_ST m_StoredError{};

    std::unique_ptr<CSerratStatusServer> m_pStatusServer;
    std::mutex m_WorldLock;
    std::string m_World[kWorldCount][2];
    const char* m_Separator = "::";
    std::string m_EngineIdText;
    OstrelEngineStatusC m_OstrelStatus;

    std::unique_ptr<BuslinkC> m_pTransport;
    std::unique_ptr<KxExposerC> m_pExposer;
    KxExposerC::ExposeDataC m_ExposeData;

    std::atomic<int> m_bGUIDAsked{0};
    unsigned long m_StoppingPollMS = kStoppingPollMS;
    unsigned long m_StartWaitMS = kStartWaitMS;
};
