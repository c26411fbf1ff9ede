#pragma once
// Objects shared by several threads of one process, and the counting pointer
// through which those threads hold them.
//
// A KxCommObjectC has a name for the log, a reference count and its own lock
// (a recursive mutex of the holding thread) that remembers the name its
// current holder gave. With auto-delete it deletes itself when the last
// KxCommObjectPtrC lets go, so such an object must live on the heap:
//
//     auto* shared = new MyShared("status", true);   // derived from KxCommObjectC
//     KxCommObjectPtrC a, b;
//     a.Attach(*shared);  b.Attach(*shared);          // count 2
//     shared->Lock("reader", 1000); ... shared->Unlock();
//     a.Detach();  b.Detach();                        // count 0: deleted
#include <atomic>
#include <cstdint>
#include <ostream>

#include "KxCriticalSection.h"
#include "KxErrors.h"

namespace plat {
class Mutex;
}
class KxLogStreamC;

class KxCommObjectC {
public:
    explicit KxCommObjectC(const char* name = nullptr, bool autoDelete = false);
    // Virtual: an auto-delete object is deleted through this class, and the
    // objects that share it are derived from it.
    virtual ~KxCommObjectC();
    KxCommObjectC(const KxCommObjectC&) = delete;
    KxCommObjectC& operator=(const KxCommObjectC&) = delete;

    // 0 when locked (again, for the holding thread); 2049 when the kill event
    // ended the wait; 2013 on a time-out; another failure as a system error.
    KxErrors::KxErrorT Lock(unsigned long timeoutMs, KxHandle killEvent = nullptr);
    // The same, remembering `ownerName` (not copied) as the holder's name.
    KxErrors::KxErrorT Lock(const char* ownerName, unsigned long timeoutMs,
                            KxHandle killEvent = nullptr);
    KxErrors::KxErrorT Unlock();

    const char* GetSafeName() const { return m_pName ? m_pName : "<unknown>"; }
    // `given` when not null, else the current holder's name, else "<unknown>".
    const char* GetSafeOwnerName(const char* given) const;
    int32_t GetReferenceCount() const { return m_nRefCount; }

    friend std::ostream& operator<<(std::ostream& os, const KxCommObjectC& object);
    friend KxLogStreamC& operator<<(KxLogStreamC& log, const KxCommObjectC& object);

private:
    friend class KxCommObjectPtrC;
    KxErrors::KxErrorT IncrementReference();
    KxErrors::KxErrorT DecrementReference();

    const char* m_pName;
    const char* m_pCurrentOwnerName = nullptr;
    int32_t m_nRefCount = 0;
    std::atomic<plat::Mutex*> m_hMutex{nullptr}; // made by the first lock
    int m_bAutoDelete;
};

std::ostream& operator<<(std::ostream& os, const KxCommObjectC& object);
KxLogStreamC& operator<<(KxLogStreamC& log, const KxCommObjectC& object);

// A counted reference to a KxCommObjectC. Not copyable: a copy would hold a
// reference that was never counted.
class KxCommObjectPtrC {
public:
    KxCommObjectPtrC() = default;
    ~KxCommObjectPtrC() { Detach(); }
    KxCommObjectPtrC(const KxCommObjectPtrC&) = delete;
    KxCommObjectPtrC& operator=(const KxCommObjectPtrC&) = delete;

    // Counts a reference to `object`; a pointer attached to another object
    // lets that one go first. 2104 when already attached to `object`.
    KxErrors::KxErrorT Attach(KxCommObjectC& object);
    // Lets the object go (which may delete it); 0 when not attached.
    KxErrors::KxErrorT Detach();
    KxCommObjectC& GetObjectA() { return *m_pObject; }
    bool IsAttached() const { return m_pObject != nullptr; }

private:
    KxCommObjectC* m_pObject = nullptr;
};
