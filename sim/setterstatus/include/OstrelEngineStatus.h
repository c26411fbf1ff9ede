#pragma once
// OstrelEngineStatusC: turns engine notifications into spooler messages.
// The personality hands each notification to it first; it answers 0 to let
// the caller go on, and passes the spooler's view of the engine to its
// transmitter:
//   NotifyStateChange   class 0, code kSpoolerStateCode, value = the state,
//                       text = the state's name, qualifier = the error's
//                       text for an error state (else empty);
//   NotifyStateProgress class 0, code kSpoolerProgressCode, value = whole
//                       percent, text = the progress printed with "%f".
// The geometry and information notifications carry nothing for the spooler.
#include <cstdint>

#include "StatusMonitorCommon.h"

class OstrelEngineStatusC : public StatusMonitorCommonC::StatusNotificationListenerC {
public:
    static constexpr uint32_t kSpoolerStateCode = 205;
    static constexpr uint32_t kSpoolerProgressCode = 206;

    class OstrelCommsTransmitterC {
    public:
        virtual KxErrors::KxErrorT SendOstrelMessage(uint32_t msgClass, uint32_t code,
                                                     uint32_t value, const char* text,
                                                     const char* qualifier) = 0;

    protected:
        ~OstrelCommsTransmitterC() = default;
    };

    explicit OstrelEngineStatusC(OstrelCommsTransmitterC* transmitter)
        : m_pTransmitter(transmitter) {}
    virtual ~OstrelEngineStatusC() = default;

    KxErrors::KxErrorT NotifyStateChange(StatusMonitorCommonC::StateT state,
                                         KxErrors::KxErrorT error) override;
    KxErrors::KxErrorT NotifyStateProgress(double progress) override;

private:
    OstrelCommsTransmitterC* m_pTransmitter;
};
