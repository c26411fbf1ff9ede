#pragma once
// StatusRecorderC: a status listener that keeps everything it hears, in
// order, so that a test (or a diagnostic display) can read back the sequence
// of states an engine went through. Safe to call from several threads.
//
// A result can be set that every later notification answers with, to play a
// display that refuses a step.
#include <mutex>
#include <string>
#include <vector>

#include "StatusMonitorCommon.h"

class StatusRecorderC : public StatusMonitorCommonC::StatusNotificationListenerC {
public:
    struct EventT {
        enum KindT { State, Progress, PlateBed, Plate, Image, Info };
        KindT kind = State;
        StatusMonitorCommonC::StateT state = StatusMonitorCommonC::ENGINE_READY;
        KxErrors::KxErrorT error = KxErrors::e_NoError;
        double value = 0.0; // progress, drum radius, thickness or resolution 0
        uint32_t code = 0;  // message code
        std::string text;   // message text, or media name
        StatusMonitorCommonC::EngineAreaC area;
    };

    StatusRecorderC() = default;
    StatusRecorderC(const StatusRecorderC&) = delete;
    StatusRecorderC& operator=(const StatusRecorderC&) = delete;
    virtual ~StatusRecorderC() = default;

    KxErrors::KxErrorT NotifyStateChange(StatusMonitorCommonC::StateT state,
                                         KxErrors::KxErrorT error) override;
    KxErrors::KxErrorT NotifyStateProgress(double progress) override;
    KxErrors::KxErrorT NotifyPlateBedInfo(const StatusMonitorCommonC::EngineAreaC& bed,
                                          StatusMonitorCommonC::OriginT bedOrigin,
                                          StatusMonitorCommonC::OriginT plateOrigin,
                                          StatusMonitorCommonC::OriginT imageOrigin,
                                          double drumRadiusMM, int flags) override;
    KxErrors::KxErrorT NotifyPlateInfo(const StatusMonitorCommonC::EngineAreaC& plate,
                                       double thicknessMM, int positive, double laserPower,
                                       const char* media, const char* calibration) override;
    KxErrors::KxErrorT NotifyImageInfo(const StatusMonitorCommonC::EngineAreaC& image,
                                       double resolution0, double resolution1) override;
    KxErrors::KxErrorT NotifyInfo(KxErrors::KxMessageCodeT code, const char* text) override;

    // Every notification heard, oldest first.
    std::vector<EventT> Events() const;
    // The states of the state changes heard, oldest first.
    std::vector<StatusMonitorCommonC::StateT> States() const;
    void Clear();
    // What later notifications answer (0 accepts).
    void SetAnswer(KxErrors::KxErrorT answer);

private:
    KxErrors::KxErrorT Record(EventT event);

    mutable std::mutex m_Mutex;
    std::vector<EventT> m_Events;
    KxErrors::KxErrorT m_Answer = KxErrors::e_NoError;
};
