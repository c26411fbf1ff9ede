#pragma once
// Synchronisation wrappers of the class-based code.
//
// KxCriticalSectionC: a recursive section for the threads of one process. It
// knows its owner thread and the name the owner gave on entry, counts nested
// entries, can be entered with a time-out and a kill event, and reports
// misuse in the log. State: free (flag 0, owner 0, count 0) or held (flag 1,
// owner set, count >= 1); only the owner's last leave frees it and posts one
// wake-up on the semaphore (maximum 1), on which waiters sleep and retry.
// It is entered and left through the scoped KxCriticalSectionUserC, whose
// destructor undoes the entries it made.
//
// KxLockC: an unnamed mutex with a fixed time-out and an owner name.
// KxEventC: a non-owning holder of an event handle.
#include <atomic>
#include <cstdint>
#include <ostream>

#include "KxErrors.h"
#include "platform/sync.h"

class KxLogStreamC;

// The system handle of a waitable object (event, mutex, semaphore, thread).
using KxHandle = plat::Waitable*;

class KxCriticalSectionC {
public:
    KxCriticalSectionC();
    KxCriticalSectionC(const KxCriticalSectionC& other);
    KxCriticalSectionC& operator=(const KxCriticalSectionC&) = delete;
    virtual ~KxCriticalSectionC();

    class KxCriticalSectionUserC {
    public:
        explicit KxCriticalSectionUserC(KxCriticalSectionC* section);
        KxCriticalSectionUserC(const KxCriticalSectionUserC& other) = default;
        KxCriticalSectionUserC& operator=(const KxCriticalSectionUserC& other) = default;
        virtual ~KxCriticalSectionUserC();

        KxErrors::KxErrorT EnterCriticalSection(const char* name, unsigned long timeout);
        KxErrors::KxErrorT EnterCriticalSection(const char* name, KxHandle kill_event,
                                                unsigned long timeout);
        KxErrors::KxErrorT LeaveCriticalSection(const char* name);
        KxErrors::KxErrorT RollbackLockCount();

        unsigned FirstLockCount() const { return m_nFirstLockCount; }

    private:
        KxCriticalSectionC* m_pSection;
        uint32_t m_nFirstLockCount = 0;
    };

    uint32_t GetLockCount() const { return m_nLockCount; }
    uint32_t GetOwnerTID() const { return m_dwCurrentOwnerTID.load(); }
    const char* GetSafeOwnerName() const { return m_pOwnerName ? m_pOwnerName : "unknown"; }
    KxHandle GetSemaphore() const { return m_hSemaphore; }

    friend std::ostream& operator<<(std::ostream& os, const KxCriticalSectionC& cs);
    friend KxLogStreamC& operator<<(KxLogStreamC& log, const KxCriticalSectionC& cs);

protected:
    explicit KxCriticalSectionC(int report_by_message_box);

private:
    friend class KxCriticalSectionUserC;
    friend KxErrors::KxErrorT KxEnterCriticalSectionEx(KxCriticalSectionC** cell, const char* name,
                                                       unsigned tag, unsigned long timeout);
    friend KxErrors::KxErrorT KxLeaveCriticalSectionEx(KxCriticalSectionC** cell, const char* name,
                                                       unsigned tag);
    friend KxErrors::KxErrorT KxInitializeCriticalSectionEx(KxCriticalSectionC** cell, int report);
    friend KxCriticalSectionC** KxCreateCriticalSection(int report);

    KxErrors::KxErrorT EnterCriticalSection(const char* name, KxHandle kill_event,
                                            unsigned long timeout, int log_timeout, unsigned tag);
    KxErrors::KxErrorT EnterCriticalSection(const char* name, unsigned long timeout,
                                            int log_timeout, unsigned tag);
    KxErrors::KxErrorT LeaveCriticalSection(const char* name, uint32_t* lock_count, unsigned tag);

    void LogError(const char* text) const;
    void LogWarning(const char* text) const;
    void LogInfo(const char* text) const;
    void Report(int kind, const char* text) const;
    bool CallerIsOwner() const;

    std::atomic<int32_t> m_lSectionLock{0};
    plat::Semaphore* m_hSemaphore = nullptr;
    std::atomic<uint32_t> m_dwCurrentOwnerTID{0};
    uint32_t m_nLockCount = 0;
    const char* m_pOwnerName = nullptr;
    uint32_t m_Tag = 0xFFFFFFFFu;
    int m_bReportByMessageBox = 0;
};

// Plain-function interface: the handle is a cell holding a section pointer.
KxErrors::KxErrorT KxInitializeCriticalSectionEx(KxCriticalSectionC** cell, int report);
KxCriticalSectionC** KxCreateCriticalSection(int report);
KxErrors::KxErrorT KxEnterCriticalSectionEx(KxCriticalSectionC** cell, const char* name,
                                            unsigned tag, unsigned long timeout);
KxErrors::KxErrorT KxLeaveCriticalSectionEx(KxCriticalSectionC** cell, const char* name,
                                            unsigned tag);
KxErrors::KxErrorT KxDeleteCriticalSection(KxCriticalSectionC** cell);
KxErrors::KxErrorT KxDestroyCriticalSection(KxCriticalSectionC** cell);
// Writes the cell's address (or "Invalid (NULL pointer).") into buffer as a
// fixed-size string stream does: exactly length bytes, 0xFF after the
// terminating zero.
// Returns the length of the text with its zero.
int KxCriticalSectionToString(KxCriticalSectionC** cell, char* buffer, int length);

class KxLockC {
public:
    explicit KxLockC(const char* owner = nullptr, unsigned long timeout = 0xFFFFFFFFul);
    ~KxLockC();
    KxLockC(const KxLockC&) = delete;
    KxLockC& operator=(const KxLockC&) = delete;

    KxErrors::KxErrorT lock();
    KxErrors::KxErrorT unlock();
    KxErrors::KxErrorT fail();

private:
    plat::Mutex* m_hMutex = nullptr;
    unsigned long m_Timeout;
    const char* m_pOwner;
};

class KxEventC {
public:
    explicit KxEventC(KxHandle event = nullptr) : m_hEvent(event) {}
    virtual ~KxEventC() = default;

    static int IsEventSignalled(KxHandle event, unsigned long* result, unsigned long timeout,
                                std::ostream* os);
    int IsEventSignalled(unsigned long* result, unsigned long timeout, std::ostream* os) const {
        return IsEventSignalled(m_hEvent, result, timeout, os);
    }
    static int IsEventValid(KxHandle event) { return event != nullptr; }
    int IsEventValid() const { return IsEventValid(m_hEvent); }
    KxHandle GetHandle() const { return m_hEvent; }

private:
    KxHandle m_hEvent;
};
