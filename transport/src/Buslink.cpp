// The transport base: reference-counted open and close, the transport
// check and the firmware defaults.
#include "Buslink.h"

#include "KxLogStream.h"

using namespace KxErrors;

// Counts opens and closes so that a derived class's DoOpen runs on the step from 0 to 1, and its
// DoClose on the step from 1 to 0 or after a failed DoOpen. One mutex guards the count and the
// open index and stays held across both hooks, so a hook that called Open, Close or a getter on
// the same object would lock itself out. The firmware operations answer that they are
// unimplemented, and the transport check compares runtime classes and logs why it refuses.
KX_IMPLEMENT_RUNTIME_CLASS(BuslinkC, CObject)

BuslinkC::BuslinkC(const char* name, unsigned long stopTimeOutMS)
    : KxThreadC(name, nullptr, stopTimeOutMS) {}

// An unbalanced count is only reported here. DoClose is not called, since the derived part is
// already destroyed and a virtual call would no longer reach it, so a derived class has to free
// its own driver resources.
BuslinkC::~BuslinkC() {
    const long count = GetOpenCount();
    if (count != 0) {
        KxLogStreamC log;
        KxSetMessageLevel(log, 3)._LogWarning()
            << "BuslinkC::~BuslinkC():  Reference count is non-zero (" << count
            << ") in D'tor, unbalanced calls to open/close " << std::endl;
    }
    const KxErrorT stopped = stop();
    if (stopped != e_NoError) {
        KxLogStreamC log;
        KxSetMessageLevel(log, 3)._LogWarning()
            << "BuslinkC::~BuslinkC(): stop() failed with: " << KxErrToStr(stopped) << std::endl;
    }
}

KxErrorT BuslinkC::Open(unsigned index) {
    // Mend: Open and Close take one mutex around the count, the index and the
    // driver's own open and close. Two threads opening at once both saw a
    // count of 0 and opened the driver twice, or one closed it under the
    // other.
    std::lock_guard<std::mutex> guard(m_OpenLock);
    // All ones means that no index is held. With index 3 open, a request for 4 is refused before
    // the count moves, so the caller owes no Close for it.
    if (m_OpenIndex != 0xFFFFFFFFu && m_OpenIndex != index) {
        KxLogStreamC log;
        KxSetMessageLevel(log, 0)._LogError()
            << "BuslinkC::Open():Device is already open with a different index value: "
            << m_OpenIndex << ", you requested: " << index << std::endl;
        return e_FailedToOpenDeviceDriver;
    }
    // Mend: under the lock the count never reaches -1, so the roll-over is
    // caught here instead: the increment that would overflow it is refused.
    if (m_OpenCount == INT32_MAX) {
        KxLogStreamC log;
        KxSetMessageLevel(log, 0)._LogError()
            << "BuslinkC::IncrementOpenCount(): , rolled over open reference counter: " << -1
            << std::endl;
        return e_UnknownError;
    }
    if (++m_OpenCount != 1) return e_NoError;
    const KxErrorT opened = DoOpen(index);
    // DoClose has to cope with a half-finished open, as it also runs when DoOpen fails. Its result
    // is dropped in favour of the first error, and m_OpenIndex still holds all ones.
    if (opened != e_NoError) {
        DoClose();
        --m_OpenCount;
        return opened;
    }
    m_OpenIndex = index;
    return e_NoError;
}

KxErrorT BuslinkC::Close() {
    std::lock_guard<std::mutex> guard(m_OpenLock);
    if (m_OpenCount <= 0) {
        KxLogStreamC log;
        KxSetMessageLevel(log, 3)._LogWarning()
            << "BuslinkC::Close(): closed when not open!" << std::endl;
        return e_UnknownError;
    }
    KxErrorT closed = e_NoError;
    // The index and the count are reset even when DoClose fails, so its error is no cue to retry:
    // another Close would be refused as not open.
    if (m_OpenCount == 1) {
        closed = DoClose();
        m_OpenIndex = 0xFFFFFFFFu;
    }
    --m_OpenCount;
    return closed;
}

long BuslinkC::GetOpenCount() const {
    std::lock_guard<std::mutex> guard(m_OpenLock);
    return m_OpenCount;
}

unsigned long BuslinkC::GetOpenIndex() const {
    std::lock_guard<std::mutex> guard(m_OpenLock);
    return m_OpenIndex;
}

KxErrorT BuslinkC::UploadFirmware(const char*, const UploadCommitT&, void*,
                                  FirmwareProgressListenerC*) {
    return e_UnimplementedRoutine;
}

KxErrorT BuslinkC::DownloadFirmware(const char*, void*, FirmwareProgressListenerC*) {
    return e_UnimplementedRoutine;
}

KxErrorT BuslinkC::VerifyFirmware(const char*, void*, FirmwareProgressListenerC*) {
    return e_UnimplementedRoutine;
}

KxErrorT BuslinkC::IsValidTransport(const BuslinkC* transport, const char* where,
                                    const CRuntimeClass* kind) {
    KxErrorT result = e_NoError;
    const char* reason = nullptr;
    // The class is checked before the transport, so with both null the log names the class.
    if (kind == nullptr) {
        result = e_NullObjectProvided;
        reason = "NULL pRuntimeClass object!";
    } else if (transport == nullptr) {
        result = e_NullObjectProvided;
        reason = "NULL transport object!";
    } else if (transport->IsKindOf(kind)) {
        return e_NoError;
    } else {
        result = e_Transport_InvalidObject;
        reason = "The transport object is invalid!";
    }
    const char* caller = where ? where : "";
    {
        KxLogStreamC log;
        KxSetMessageLevel(log, 0)._LogError()
            << caller << " transport object is invalid because: " << reason
            << ", returning: " << KxErrToStr(result) << std::endl;
    }
    // This result is reached only with a non-null kind, which makes reading its class name valid.
    if (result == e_Transport_InvalidObject) {
        KxLogStreamC log;
        KxSetMessageLevel(log, 6)._LogInfo()
            << caller << kind->m_lpszClassName << " is not a valid transport object" << std::endl;
    }
    return result;
}
