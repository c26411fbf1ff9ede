/*
 * Provides a re-entrant lock between threads, a guard object that undoes its own entries, a
 * plain-function interface over heap cells, a logged mutex wrapper and a test of an event.
 * Ownership of the section lies in the lock word, which is won by changing it from 0 to 1; the
 * semaphore only wakes waiters, who must then compete for the word again. Owner ID, lock count,
 * name and tag are shared state that a thread changes only after getting past the lock word. Every
 * successful entry needs one leave by the same thread, and the last leave frees the word before it
 * posts the semaphore. Failures come back as error codes and mostly leave a line in the log or a
 * message box as well.
 */
#include "KxCriticalSection.h"

#include <iomanip>
#include <new>
#include <sstream>
#include <string>

#include "KxLogStream.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/notify.h"
#include "platform/thread.h"

using namespace KxErrors;

namespace {
// The values index the caption and tag tables in Report, so the order here must match the order
// there.
enum { kError, kWarning, kInfo };

// The pause between two retries of a wait on the semaphore that failed.
constexpr uint32_t kFailedWaitPauseMs = 10;

void LogLine(const char* tag, const std::string& text) {
    KxLogStreamC log;
    KxSetMessageLevel(log, 0);
    log << tag << text.c_str() << std::endl;
}

// Reads the thread's last platform error, so it has to be called before anything else can
// overwrite that error.
std::string OsErrorText() {
    return KxErrToStr(KxOSErrorCode());
}
} // namespace

// ---- KxCriticalSectionC ----------------------------------------------------

KxCriticalSectionC::KxCriticalSectionC() : KxCriticalSectionC(0) {}

// The semaphore starts at 0 because a free section is taken through the lock word without any
// wait. If its allocation fails, uncontended entries still work; an entry that has to wait then
// goes through the failed-wait path.
KxCriticalSectionC::KxCriticalSectionC(int report_by_message_box)
    : m_hSemaphore(new (std::nothrow) plat::Semaphore(0, 1)),
      m_bReportByMessageBox(report_by_message_box) {}

// A copy is a free section of its own with its own semaphore.
KxCriticalSectionC::KxCriticalSectionC(const KxCriticalSectionC& other)
    : KxCriticalSectionC(other.m_bReportByMessageBox) {}

// An unbalanced count is only reported; destruction goes on regardless. No thread may still be
// waiting here, since the semaphore it waits on is deleted.
KxCriticalSectionC::~KxCriticalSectionC() {
    if (m_nLockCount > 0) {
        std::ostringstream os;
        os << "KxCriticalSectionC::~KxCriticalSectionC(): Critical section being deleted with "
              "imbalanced lock count: "
           << *this;
        LogError(os.str().c_str());
    }
    delete m_hSemaphore;
}

// Reliable without the lock: only the calling thread stores its own ID, so other threads can
// change the value between 0 and their IDs but never make it match by accident.
bool KxCriticalSectionC::CallerIsOwner() const {
    return m_dwCurrentOwnerTID.load() == plat::current_thread_id();
}

void KxCriticalSectionC::Report(int kind, const char* text) const {
    static const char* const kCaptions[] = {
        "KxCriticalSectionC::LogError(): ", "KxCriticalSectionC::LogWarning(): ",
        "KxCriticalSectionC::LogInfo(): "};
    static const char* const kTags[] = {" ERROR: ", " WARNING: ", " INFO: "};
    std::string body;
    // The text ends at a zero or at a 0xFF byte, whichever comes first; a null text gives an empty
    // body.
    for (const char* p = text; p && *p && static_cast<unsigned char>(*p) != 0xFF; ++p)
        body += *p;
    // The report goes either to a message box or to the log, not to both.
    if (m_bReportByMessageBox) {
        const unsigned icon = kind == kError     ? plat::kMbIconError
                              : kind == kWarning ? plat::kMbIconWarning
                                                 : plat::kMbIconInformation;
        plat::message_box(body, kCaptions[kind], plat::kMbOk | plat::kMbTaskModal | icon);
    } else {
        LogLine(kTags[kind], body);
    }
}

void KxCriticalSectionC::LogError(const char* text) const {
    Report(kError, text);
}
void KxCriticalSectionC::LogWarning(const char* text) const {
    Report(kWarning, text);
}
void KxCriticalSectionC::LogInfo(const char* text) const {
    Report(kInfo, text);
}

KxErrorT KxCriticalSectionC::EnterCriticalSection(const char* name, unsigned long timeout,
                                                  int log_timeout, unsigned tag) {
    return EnterCriticalSection(name, nullptr, timeout, log_timeout, tag);
}

// Takes the section or waits for it; log_timeout set to 0 silences only the time-out line, not the
// lines about failed waits. The kill event is looked at only when a wait is needed, so a free
// section is entered even if the event is already signalled.
KxErrorT KxCriticalSectionC::EnterCriticalSection(const char* name, KxHandle kill_event,
                                                  unsigned long timeout, int log_timeout,
                                                  unsigned tag) {
    const uint32_t self = plat::current_thread_id();
    const char* const where = "KxCriticalSectionC::EnterCriticalSection(): ";
    // Waits that keep failing are retried until the time-out has passed
    // since the first of them, and then end as a time-out.
    uint64_t failing_since = 0;
    for (;;) {
        int32_t expected = 0;
        // This exchange is what grants the section; the thread that changes 0 to 1 has it.
        if (m_lSectionLock.compare_exchange_strong(expected, 1)) break;
        // Re-entry: the word is already 1, but the caller set it. Without this test a thread would
        // wait for itself.
        if (m_dwCurrentOwnerTID.load() == self) break;

        uint32_t result;
        if (!m_hSemaphore) {
            plat::set_last_error(plat::kErrInvalidHandle);
            result = plat::kWaitFailed;
        } else if (kill_event) {
            // The position decides the meaning of the result: index 0 is the semaphore, index 1
            // the kill event, which is why the kill test below looks for the base codes plus 1.
            plat::Waitable* objects[2] = {m_hSemaphore, kill_event};
            result = plat::wait_multiple(std::span<plat::Waitable* const>(objects, 2), false,
                                         static_cast<uint32_t>(timeout));
        } else {
            result = plat::wait(*m_hSemaphore, static_cast<uint32_t>(timeout));
        }
        // A wake is only a chance, not ownership: another thread may have taken the word first, or
        // the post may be an old one that nobody was waiting for. The loop therefore tries the
        // exchange again, and a loser waits anew with the full time-out.
        if (result == plat::kWaitObject0) continue;
        std::ostringstream os;
        if (result == plat::kWaitObject0 + 1 || result == plat::kWaitAbandoned0 + 1) {
            os << where << ", locker: " << (name ? name : "unknown") << ", kill event signalled:";
            LogError(os.str().c_str());
            return e_CriticalSection_KillSignalled;
        }
        if (result != plat::kWaitTimeout) {
            os << where << ", locker: " << (name ? name : "unknown")
               << ", error waiting on m_hSemaphore:" << OsErrorText();
            LogError(os.str().c_str());
            const uint64_t now = plat::tick_count64();
            if (!failing_since) failing_since = now;
            // With a time-out of 25 and waits that fail at 0, 10, 20 and 30 ms, the first three
            // pause and retry, and the fourth ends as a time-out because 30 is not below 25. A
            // time-out of 0 ends at the first failure, since 0 is not below 0.
            if (timeout == plat::kInfinite || now - failing_since < timeout) {
                // Mend: a wait that keeps failing (with no time-out above
                // all) would otherwise retry at once without end, spinning
                // and writing its error line on every turn; a short pause
                // between the retries keeps both in bounds.
                plat::sleep_ms(kFailedWaitPauseMs);
                continue;
            }
            // Drops the failed-wait text, already logged, so that the time-out line below starts
            // empty.
            os.str("");
        }
        if (!log_timeout) return e_CriticalSection_TimeOut;
        os << where << ", locker: " << (name ? name : "unknown")
           << ", timed out waiting to obtain critical section, already owned by thread ID:"
           << m_dwCurrentOwnerTID.load() << ", owner name: " << GetSafeOwnerName();
        LogError(os.str().c_str());
        return e_CriticalSection_TimeOut;
    }

    // From here on the caller is past the lock word. One more increment at this value would wrap
    // the count to 0 and make a held section look free, so the entry is refused with the state
    // unchanged.
    if (m_nLockCount == 0xFFFFFFFFu) {
        std::ostringstream os;
        os << where << "locker: " << (name ? name : "unknown")
           << ", too many attempts to lock, last locked by: " << GetSafeOwnerName();
        LogError(os.str().c_str());
        return e_CriticalSection_TooManyLocks;
    }
    if (m_nLockCount == 0) {
        m_dwCurrentOwnerTID.store(self);
    } else if (m_dwCurrentOwnerTID.load() != self) {
        std::ostringstream os;
        os << where << "locker: " << (name ? name : "unknown")
           << ", additional enter attempted with non-original owner : " << GetSafeOwnerName();
        LogWarning(os.str().c_str());
    }
    // A nested entry replaces the name and tag of the outer one, and leaving does not bring them
    // back; log lines therefore name the latest entry, not the first.
    m_pOwnerName = name;
    m_Tag = tag;
    ++m_nLockCount;
    return e_NoError;
}

// Undoes one entry and stores the remaining count in *lock_count, which stays unwritten when the
// leave is refused. A null receiver is only warned about. The tag is not used.
KxErrorT KxCriticalSectionC::LeaveCriticalSection(const char* name, uint32_t* lock_count,
                                                  unsigned) {
    const char* const where = "KxCriticalSectionC::LeaveCriticalSection(): ";
    if (!lock_count) {
        std::ostringstream os;
        os << where << " - leave attempted with null lock count receiver : " << GetSafeOwnerName();
        LogWarning(os.str().c_str());
    }
    if (m_nLockCount == 0) {
        std::ostringstream os;
        os << where << " - leave attempted with zero lock count : " << GetSafeOwnerName();
        LogWarning(os.str().c_str());
    }
    // Must come before the count is touched, because only the owner may change it. A surplus leave
    // usually ends here as well, since the last proper leave has cleared the owner ID.
    if (!CallerIsOwner()) {
        std::ostringstream os;
        os << where << " - leave attempted by non-owner : " << GetSafeOwnerName();
        LogWarning(os.str().c_str());
        return e_CriticalSection_NonOwnerLeave;
    }
    if (m_nLockCount == 0) {
        std::ostringstream os;
        os << where << "locker: " << (name ? name : "unknown")
           << ", too many attempts to unlock, last locked by: " << GetSafeOwnerName();
        LogError(os.str().c_str());
        return e_CriticalSection_TooManyUnlocks;
    }
    --m_nLockCount;
    if (lock_count) *lock_count = m_nLockCount;
    if (m_nLockCount > 0) return e_NoError;

    KxErrorT result = e_NoError;
    // The owner is cleared while the word is still 1. Done after the release, this store could
    // wipe out the ID of a thread that had just taken the section.
    m_dwCurrentOwnerTID.store(0);
    int32_t expected = 1;
    if (!m_lSectionLock.compare_exchange_strong(expected, 0)) {
        std::ostringstream os;
        os << "KxCriticalSectionC::LeaveCriticalSection(): failed releasing m_lSectionLock: "
           << expected;
        LogError(os.str().c_str());
        result = e_CriticalSection_SectionLockReleaseFailed;
    }
    // Posted only after the word is free: a waiter woken earlier could find the word still taken,
    // use up the post and sleep again with no other post to come. The semaphore holds at most one
    // post, so a refusal for too many posts means a wake is already pending and is no error.
    if (m_hSemaphore && !m_hSemaphore->release(1) && plat::last_error() != plat::kErrTooManyPosts) {
        std::ostringstream os;
        os << "KxCriticalSectionC::LeaveCriticalSection(): failed releasing m_hSemaphore: "
           << OsErrorText();
        LogError(os.str().c_str());
        return e_CriticalSection_LockReleaseFailed;
    }
    return result;
}

std::ostream& operator<<(std::ostream& os, const KxCriticalSectionC& cs) {
    // The caller's number format is saved because the thread ID switches the stream to
    // hexadecimal.
    const std::ios::fmtflags flags = os.flags();
    os << "KxCriticalSectionC = {"
       << "m_dwCurrentOwnerTID = " << std::hex << cs.m_dwCurrentOwnerTID.load() << std::dec << ", "
       << "m_hSemaphore = " << static_cast<const void*>(cs.m_hSemaphore) << ", "
       << "m_nLockCount = " << cs.m_nLockCount << ", "
       << "m_pOwnerName = " << cs.GetSafeOwnerName() << ", "
       << "}";
    os.flags(flags);
    return os;
}

KxLogStreamC& operator<<(KxLogStreamC& log, const KxCriticalSectionC& cs) {
    // The section is formatted only when the log would take the text.
    if (log.IsValidDebugLevel()) {
        std::ostringstream os;
        os << cs;
        log << os.str().c_str();
    }
    return log;
}

// ---- KxCriticalSectionUserC ------------------------------------------------

KxCriticalSectionC::KxCriticalSectionUserC::KxCriticalSectionUserC(KxCriticalSectionC* section)
    : m_pSection(section) {}

// Gives back the entries still open through this object. The section must outlive it, and it must
// be destroyed on the thread that entered: from another thread the probe times out and nothing is
// released.
KxCriticalSectionC::KxCriticalSectionUserC::~KxCriticalSectionUserC() {
    (void)RollbackLockCount();
}

KxErrorT KxCriticalSectionC::KxCriticalSectionUserC::EnterCriticalSection(const char* name,
                                                                          unsigned long timeout) {
    return EnterCriticalSection(name, nullptr, timeout);
}

KxErrorT KxCriticalSectionC::KxCriticalSectionUserC::EnterCriticalSection(const char* name,
                                                                          KxHandle kill_event,
                                                                          unsigned long timeout) {
    if (!m_pSection) return e_CriticalSectionUser_InvalidSection;
    const KxErrorT err =
        m_pSection->EnterCriticalSection(name, kill_event, timeout, 1, 0xFFFFFFFFu);
    // Remembers the count right after the first entry, which is the level to roll back below. If
    // the thread already held the section twice, the first entry here stores 3. The count can be
    // read directly because the caller owns the section at this point.
    if (err == e_NoError && m_nFirstLockCount == 0) m_nFirstLockCount = m_pSection->m_nLockCount;
    return err;
}

KxErrorT KxCriticalSectionC::KxCriticalSectionUserC::LeaveCriticalSection(const char* name) {
    if (!m_pSection) return e_CriticalSectionUser_InvalidSection;
    uint32_t count = 0;
    return m_pSection->LeaveCriticalSection(name, &count, 0xFFFFFFFFu);
}

// Brings the count back to what it was before the first entry of this object. It first enters once
// more to find out whether the calling thread can hold the section, and then leaves that probe
// entry along with the others.
KxErrorT KxCriticalSectionC::KxCriticalSectionUserC::RollbackLockCount() {
    if (!m_pSection) return e_NoError;
    const char* const name = "KxCriticalSectionC::KxCriticalSectionUserC::RollbackLockCount(): ";
    // The probe: a zero-time entry succeeds only if nobody else holds it.
    const KxErrorT probe = m_pSection->EnterCriticalSection(name, nullptr, 0, 1, 0xFFFFFFFFu);
    // Another thread holds the section, so the caller has no entries to give back.
    if (probe == e_CriticalSection_TimeOut) return e_NoError;
    if (probe != e_NoError) {
        if (m_nFirstLockCount != 0) {
            std::ostringstream os;
            os << name << "m_nFirstLockCount( " << m_nFirstLockCount
               << " ) non-zero but we do not have ownership";
            m_pSection->LogError(os.str().c_str());
            return e_CriticalSection_RollbackNotOwner;
        }
        return probe;
    }
    if (m_pSection->m_nLockCount < m_nFirstLockCount) return probe;
    // With a first count of 3 and two open entries the count is 4, and the probe makes it 5; the
    // leaves give 4, 3 and 2, and 2 is below 3, so the loop ends with the two outer entries
    // intact. If all entries were already left, the probe raises 2 to 3 and a single leave
    // restores 2.
    for (;;) {
        uint32_t left = 0;
        const KxErrorT err = m_pSection->LeaveCriticalSection(name, &left, 0xFFFFFFFFu);
        if (err != e_NoError) {
            std::ostringstream os;
            os << name << "failed";
            m_pSection->LogError(os.str().c_str());
            return err;
        }
        // Nothing was entered through this object, so only the probe is undone. A count left over
        // then belongs to entries made elsewhere; it is reported but not released.
        if (m_nFirstLockCount == 0) {
            if (left != 0) {
                std::ostringstream os;
                os << "KxCriticalSectionC::KxCriticalSectionUserC::RollbackLockCount(): Critcal "
                      "Section was not "
                      "locked but nLockCount is: "
                   << left;
                m_pSection->LogError(os.str().c_str());
            }
            return e_NoError;
        }
        if (left < m_nFirstLockCount) return e_NoError;
    }
}

// ---- Plain-function interface ------------------------------------------------

KxErrorT KxInitializeCriticalSectionEx(KxCriticalSectionC** cell, int report) {
    // Mend: a null cell is refused (2006) instead of written through.
    if (!cell) return e_BadCommandLineArguments;
    *cell = new (std::nothrow) KxCriticalSectionC(report);
    // On failure the cell holds null, which the enter and leave functions refuse and the delete
    // functions accept.
    return *cell ? e_NoError : e_MemoryAllocationFailed;
}

// Returns null only if the cell itself cannot be allocated. If just the section fails, the caller
// gets a cell holding null, so a non-null result does not prove that there is a section. The cell
// is to be freed with KxDestroyCriticalSection.
KxCriticalSectionC** KxCreateCriticalSection(int report) {
    auto** cell = new (std::nothrow) KxCriticalSectionC*(nullptr);
    if (cell) (void)KxInitializeCriticalSectionEx(cell, report);
    return cell;
}

KxErrorT KxEnterCriticalSectionEx(KxCriticalSectionC** cell, const char* name, unsigned tag,
                                  unsigned long timeout) {
    if (!cell || !*cell) return e_BadCommandLineArguments;
    return (*cell)->EnterCriticalSection(name, nullptr, timeout, 1, tag);
}

KxErrorT KxLeaveCriticalSectionEx(KxCriticalSectionC** cell, const char* name, unsigned tag) {
    if (!cell || !*cell) return e_BadCommandLineArguments;
    uint32_t count = 0;
    return (*cell)->LeaveCriticalSection(name, &count, tag);
}

// Deletes the section but keeps the cell, set to null, so a second call does nothing and the cell
// can be initialised again.
KxErrorT KxDeleteCriticalSection(KxCriticalSectionC** cell) {
    if (cell && *cell) {
        delete *cell;
        *cell = nullptr;
    }
    return e_NoError;
}

// Frees the cell too, so it takes only cells allocated with new, as KxCreateCriticalSection does;
// a cell that is a variable or a member goes to KxDeleteCriticalSection instead.
KxErrorT KxDestroyCriticalSection(KxCriticalSectionC** cell) {
    if (cell) {
        (void)KxDeleteCriticalSection(cell);
        delete cell;
    }
    return e_NoError;
}

// Writes the address of the cell, not the state of the section. The result is the size needed with
// the closing zero, so a null buffer serves to ask for it: the text for a null cell has 23
// characters and gives 24.
int KxCriticalSectionToString(KxCriticalSectionC** cell, char* buffer, int length) {
    std::ostringstream os;
    if (cell)
        os << static_cast<const void*>(cell);
    else
        os << "Invalid (NULL pointer).";
    std::string text = os.str();
    text.push_back('\0');
    const int needed = static_cast<int>(text.size());
    if (buffer) {
        // The whole length is filled: with 24 bytes needed and a length of 26, the last two become
        // 0xFF. A length below the needed size cuts the text before its closing zero.
        for (int i = 0; i < length; ++i)
            buffer[i] = i < needed ? text[static_cast<std::size_t>(i)] : static_cast<char>(0xFF);
    }
    return needed;
}

// ---- KxLockC -------------------------------------------------------------------

KxLockC::KxLockC(const char* owner, unsigned long timeout)
    : m_hMutex(new (std::nothrow) plat::Mutex(false)), m_Timeout(timeout),
      m_pOwner(owner ? owner : "unknown") {
    // The object stays usable without its mutex; lock and unlock then return the error from fail.
    if (!m_hMutex)
        LogLine(" ERROR: ", std::string("KxLockC::KxLockC(): ") + "owner: " + m_pOwner +
                                "failed to create m_hMutex");
}

KxLockC::~KxLockC() {
    delete m_hMutex;
}

// Serves as a validity check as well: it returns e_NoError as long as the mutex exists.
KxErrorT KxLockC::fail() {
    if (m_hMutex) return e_NoError;
    LogLine("KxErrorC::fail(): ", " ERROR: m_hMutex == NULL");
    return e_ResourceAllocationFailed;
}

KxErrorT KxLockC::lock() {
    if (!m_hMutex) return fail();
    const uint32_t result = plat::wait(*m_hMutex, static_cast<uint32_t>(m_Timeout));
    if (result == plat::kWaitObject0) return e_NoError;
    // A failed wait keeps the platform's own error for the line.
    if (result == plat::kWaitTimeout)
        plat::set_last_error(plat::kErrWaitTimeout);
    else if (result == plat::kWaitAbandoned0)
        plat::set_last_error(plat::kErrAbandonedWaitZero);
    // The return code does not tell why the wait ended; the error text in this line does, which is
    // why the last error is set above for results that are not failures of the call itself.
    LogLine(" ERROR: ", std::string("KxLockC::lock(): ") + "owner: " + m_pOwner +
                            "waiting for mutex" + OsErrorText());
    return e_CommandTimedOut;
}

KxErrorT KxLockC::unlock() {
    if (!m_hMutex) return fail();
    if (m_hMutex->release()) return e_NoError;
    LogLine(" ERROR: ", std::string("KxLockC::unlock(): ") + "owner: " + m_pOwner +
                            "releasing mutex" + OsErrorText());
    return e_FailedToReleaseMutex;
}

// ---- KxEventC --------------------------------------------------------------------

int KxEventC::IsEventSignalled(KxHandle event, unsigned long* result, unsigned long timeout,
                               std::ostream* os) {
    // A null event is treated like a wait that failed, so both take the same path through the
    // result and the text.
    uint32_t r;
    if (event) {
        r = plat::wait(*event, static_cast<uint32_t>(timeout));
    } else {
        plat::set_last_error(plat::kErrInvalidHandle);
        r = plat::kWaitFailed;
    }
    if (result) *result = r;
    if (os) {
        *os << "KxEventC::IsEventSignalled(): Event:" << static_cast<const void*>(event);
        if (r == plat::kWaitObject0)
            *os << " is valid AND signalled.";
        else if (r == plat::kWaitObject0 + 1)
            *os << " is valid AND KxThreadC::EndEvent is signalled.";
        else if (r == plat::kWaitTimeout || r == plat::kWaitAbandoned0)
            *os << " is valid but NOT signalled.";
        else
            *os << " is invalid: " << OsErrorText();
    }
    // Only a time-out gives 0; a failed wait also gives 1, so a caller that must tell it from a
    // signalled event has to look at *result.
    return r == plat::kWaitTimeout ? 0 : 1;
}
