/*
 * Each notification becomes at most one spooler message, sent synchronously within the call, and
 * nothing is kept between calls. The send's result is dropped and both methods answer 0, so
 * neither a missing transmitter nor a failed send stops the engine's step.
 */
#include "OstrelEngineStatus.h"

#include <cstdio>

using KxErrors::KxErrorT;

KxErrorT OstrelEngineStatusC::NotifyStateChange(StatusMonitorCommonC::StateT state,
                                                KxErrorT error) {
    if (!m_pTransmitter) return KxErrors::e_NoError;
    const char* name = StatusMonitorCommonC::StateName(state);
    // The error text needs both a fault state and a non-zero error.
    const char* qualifier =
        StatusMonitorCommonC::IsErrorState(state) && error != KxErrors::e_NoError
            ? KxErrToStr(error)
            : "";
    (void)m_pTransmitter->SendOstrelMessage(0, kSpoolerStateCode, static_cast<uint32_t>(state),
                                            name ? name : "", qualifier);
    return KxErrors::e_NoError;
}

// The value is cut, not rounded: 99.9 goes out as 99 with the text "99.900000".
KxErrorT OstrelEngineStatusC::NotifyStateProgress(double progress) {
    if (!m_pTransmitter) return KxErrors::e_NoError;
    char text[64];
    std::snprintf(text, sizeof(text), "%f", progress);
    (void)m_pTransmitter->SendOstrelMessage(0, kSpoolerProgressCode,
                                            static_cast<uint32_t>(progress), text, "");
    return KxErrors::e_NoError;
}
