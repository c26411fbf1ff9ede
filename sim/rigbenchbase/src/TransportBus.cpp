// The host's transport bus: transports from the engine library's factory.
#include "Buslink.h"
#include "KxPrefs.h"
#include "rigbench/RigbenchRecords.h"

// The engine library's transport factory.
extern "C" BuslinkC* GetNewTransportObject();

using KxErrors::KxErrorT;

namespace {

// A transport attached to the board of that index, or null with the error.
BuslinkC* NewAttached(unsigned index, bool loopBack, bool noReset, KxErrorT& rc) {
    // Either the caller gets an attached transport that it owns, or null with the reason in rc. An
    // object whose Attach fails is deleted here, so no half-attached one gets out.
    BuslinkC* transport = GetNewTransportObject();
    if (!transport) {
        rc = KxErrors::e_ResourceAllocationFailed;
        return nullptr;
    }
    rc = transport->Attach(index, loopBack, noReset);
    if (rc != KxErrors::e_NoError) {
        delete transport;
        return nullptr;
    }
    return transport;
}

// Takes the pointer by reference and clears it, so a second call does nothing. The object is
// deleted even when its Detach fails, and an error already in rc is not replaced.
void DetachAndFree(BuslinkC*& transport, KxErrorT& rc) {
    if (!transport) return;
    const KxErrorT detached = transport->Detach();
    if (rc == KxErrors::e_NoError) rc = detached;
    delete transport;
    transport = nullptr;
}

} // namespace

CTransportBusParams::CTransportBusParams(CKxPrefs* prefs) : CRigbenchRecord(prefs) {}

// Close drops or frees the opened transport first, then Detach frees the attached one; errors have
// no one to go to here.
CTransportBusParams::~CTransportBusParams() {
    (void)Close();
    (void)Detach();
}

KxErrorT CTransportBusParams::Load(int defaults) {
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    m_Index = 0;
    if (!defaults && m_pPrefs) m_Index = m_pPrefs->LoadUsrParam("Transport Index", 0u, 0);
    return KxErrors::e_NoError;
}

KxErrorT CTransportBusParams::Save() {
    if (!m_pPrefs) return KxErrors::e_NullObjectProvided;
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    return m_pPrefs->SaveUsrParam("Transport Index", m_Index, 0);
}

KxErrorT CTransportBusParams::Attach(BuslinkC** transport, unsigned index, int useLoopBack,
                                     int noReset) {
    if (!transport) return KxErrors::e_NullObjectProvided;
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    *transport = nullptr;
    // A transport that is already attached is handed out again as it is; the index and both flags
    // count only when a new one is made.
    if (!m_pAttached) {
        KxErrorT rc = KxErrors::e_NoError;
        m_pAttached = NewAttached(index, useLoopBack != 0, noReset != 0, rc);
        if (!m_pAttached) return rc;
        m_AttachedIndex = index;
    }
    *transport = m_pAttached;
    return KxErrors::e_NoError;
}

KxErrorT CTransportBusParams::Detach() {
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    KxErrorT rc = KxErrors::e_NoError;
    // The opened pointer may be the attached transport itself. It is cleared before the object is
    // deleted, or a later Close would use freed memory.
    if (m_bOpenedIsAttached) {
        m_pOpened = nullptr;
        m_bOpenedIsAttached = false;
    }
    DetachAndFree(m_pAttached, rc);
    return rc;
}

int CTransportBusParams::IsAttached() const {
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    return m_pAttached ? 1 : 0;
}

// Ends the previous opening first, so a separate transport handed out by an earlier Open is gone
// after this call.
KxErrorT CTransportBusParams::Open(BuslinkC** transport, unsigned index) {
    if (!transport) return KxErrors::e_NullObjectProvided;
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    *transport = nullptr;
    (void)Close();
    // A board that is already attached is shared and not attached a second time; the flag records
    // that the opened pointer owns nothing.
    if (m_pAttached && m_AttachedIndex == index) {
        m_pOpened = m_pAttached;
        m_bOpenedIsAttached = true;
    } else {
        KxErrorT rc = KxErrors::e_NoError;
        // Another board gets a transport of its own, without loop-back and with the no-reset flag
        // set.
        m_pOpened = NewAttached(index, false, true, rc);
        if (!m_pOpened) return rc;
    }
    *transport = m_pOpened;
    return KxErrors::e_NoError;
}

KxErrorT CTransportBusParams::Close() {
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    KxErrorT rc = KxErrors::e_NoError;
    // A shared transport is only let go; it stays attached until Detach.
    if (m_bOpenedIsAttached) {
        m_pOpened = nullptr;
        m_bOpenedIsAttached = false;
        return rc;
    }
    DetachAndFree(m_pOpened, rc);
    return rc;
}
