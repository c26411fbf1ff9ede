// The imager client with listeners.
#include "rigbench/RigbenchImager.h"

#include <algorithm>

using KxErrors::KxErrorT;

// Shares one imager client among several listeners. Attach and Detach keep a list without
// duplicates, messages are passed on in the order of attachment, and detaching the last listener
// stops a running imager. m_Lock guards the list and the running flag; it is recursive, so a
// listener can detach from inside a notification. The list holds plain pointers and does not own
// them, so a listener must detach before it is destroyed.
RigbenchImagerUserC::RigbenchImagerUserC(const char* program, const char* whoAmI)
    : ImagerUserC(program, whoAmI), m_WhoAmI(whoAmI ? whoAmI : "") {}

RigbenchImagerUserC::~RigbenchImagerUserC() {
    if (IsRunning()) (void)Stop();
    (void)stop();
}

KxErrorT RigbenchImagerUserC::Attach(ImagerListenerC* listener) {
    if (!listener) return KxErrors::e_NullObjectProvided;
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    if (std::find(m_Listeners.begin(), m_Listeners.end(), listener) == m_Listeners.end())
        m_Listeners.push_back(listener);
    return listener->SetImagerUser(this);
}

KxErrorT RigbenchImagerUserC::Detach(ImagerListenerC* listener) {
    bool last = false;
    {
        std::lock_guard<std::recursive_mutex> lock(m_Lock);
        auto found = std::find(m_Listeners.begin(), m_Listeners.end(), listener);
        if (!listener || found == m_Listeners.end()) return KxErrors::e_NullObjectProvided;
        m_Listeners.erase(found);
        (void)listener->SetImagerUser(nullptr);
        last = m_Listeners.empty();
    }
    // Stop is called after the lock is released, so a thread delivering a message can still take
    // it and finish.
    return last && IsRunning() ? Stop() : KxErrors::e_NoError;
}

int RigbenchImagerUserC::GetListenerCount() const {
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    return static_cast<int>(m_Listeners.size());
}

int RigbenchImagerUserC::IsRunning() const {
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    return m_bRunning;
}

KxErrorT RigbenchImagerUserC::Start(const ImagerStartDataC& start) {
    const KxErrorT rc = StartImager(start);
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    m_bRunning = rc == KxErrors::e_NoError ? 1 : 0;
    return rc;
}

KxErrorT RigbenchImagerUserC::Stop() {
    {
        std::lock_guard<std::recursive_mutex> lock(m_Lock);
        m_bRunning = 0;
    }
    return StopImager();
}

KxErrorT RigbenchImagerUserC::NotifyImagerMessage(const KxErrors::KxMessagePacketT& packet) {
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    KxErrorT result = KxErrors::e_NoError;
    // A copy: a listener may detach itself while it is told.
    const std::vector<ImagerListenerC*> listeners = m_Listeners;
    for (ImagerListenerC* listener : listeners) {
        // An earlier listener may have detached this one during the same round, and its pointer
        // may no longer be valid.
        if (std::find(m_Listeners.begin(), m_Listeners.end(), listener) == m_Listeners.end())
            continue;
        const KxErrorT rc = listener->NotifyImagerMessage(packet);
        // A failing listener does not stop the round; the first error is returned.
        if (result == KxErrors::e_NoError) result = rc;
    }
    return result;
}

void RigbenchImagerUserC::NotifyImagerDied(const char* text) {
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    // Cleared before the listeners are told, so a last listener that detaches in response does not
    // trigger Stop.
    m_bRunning = 0;
    const std::vector<ImagerListenerC*> listeners = m_Listeners;
    for (ImagerListenerC* listener : listeners)
        if (std::find(m_Listeners.begin(), m_Listeners.end(), listener) != m_Listeners.end())
            (void)listener->NotifyImagerDied(text);
}
