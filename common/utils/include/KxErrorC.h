#pragma once
// Error objects and the process-wide error stack.
//
// A KxErrorC describes one failure: its code, where it happened (normally
// "Class::Method"), a reason text and the local time it was made. Functions
// that return a handle instead of a code return KxErrorC::NoError on success
// and a handle made by KxErrorC::Error on failure; the caller owns that
// handle until it passes it to DisposeHandle.
//
// The error stack collects the failures of a whole operation, oldest first:
//     KxErrorC::Stack("BallScrewC::Move", KxErrors::e_CommandTimedOut, "no answer");
//     ...
//     char* text = KxErrorC::GetStack()->ToString(false, true); // all, then clear
//     ... log or show text ...
//     delete[] text;
// The stack belongs to the process and is guarded by one mutex (waits of at
// most 60 s). An error put on the stack by Stack(location, code, reason)
// belongs to the stack; Stack(handle) puts copies there and leaves the handle
// with its caller.
#include <atomic>

#include "KxErrors.h"
#include "KxLogStream.h"
#include "platform/clock.h"

namespace plat {
class Mutex;
}

// Base of the foundation library's polymorphic objects: no data, a virtual
// destructor.
class KxObjectC {
public:
    constexpr KxObjectC() = default;
    virtual ~KxObjectC() = default;
};

class KxErrorC : public KxObjectC {
public:
    // All fields empty; the time is not set.
    constexpr KxErrorC() = default;
    // A copy has texts of its own and is in no chain and not on the stack.
    KxErrorC(const KxErrorC& other);
    KxErrorC& operator=(const KxErrorC& other);
    // Frees the texts; does not unlink the object from its chain.
    ~KxErrorC() override;

    // "No error": returned by handle functions on success; stands for the
    // empty stack.
    static KxErrorC* const NoError;
    // Returned when an error object could not be made.
    static KxErrorC* const ErrCreateKxErr;

    // A new error on the heap (ErrCreateKxErr when it cannot be made); with
    // log exactly 1 it is also logged at message level 0.
    static KxErrorC* Error(const char* location, KxErrors::KxErrorT code, const char* reason,
                           int log);
    static KxErrorC* Error(const char* location, KxErrors::KxErrorT code, Kxstrstream& reason,
                           int log);
    static KxErrorC* Error(const char* location, KxErrors::KxErrorT code, Kxostrstream& reason,
                           int log);

    // Makes an error (not logged) and puts it on the stack: 0, 2048 when it
    // could not be made, or the lock's error when the stack could not be
    // locked.
    static KxErrors::KxErrorT Stack(const char* location, KxErrors::KxErrorT code,
                                    const char* reason);
    static KxErrors::KxErrorT Stack(const char* location, KxErrors::KxErrorT code,
                                    Kxstrstream& reason);
    static KxErrors::KxErrorT Stack(const char* location, KxErrors::KxErrorT code,
                                    Kxostrstream& reason);
    // Puts a copy of every error of the handle's chain that is not on the
    // stack yet onto the stack and marks it: 0, or 2001 when a copy could
    // not be made. Null and NoError add nothing; ErrCreateKxErr gives 2048.
    static KxErrors::KxErrorT Stack(KxErrorC* handle);

    // Deletes every error on the stack.
    static void ClearStack();
    static int IsEmpty();
    // True for null and NoError.
    static int IsEmpty(const KxErrorC* handle);
    // The oldest error on the stack, NoError when it is empty.
    static KxErrorC* GetStack() { return m_pStack; }
    // Unlinks and deletes the handle's error and every error after it in its
    // chain; does nothing for null, NoError and ErrCreateKxErr.
    static void DisposeHandle(KxErrorC* handle);
    // The object behind a handle; NoError's for null.
    static KxErrorC& ToError(KxErrorC* handle);
    KxErrorC* ToHandle() { return this; }

    KxErrors::KxErrorT GetError() const { return m_Error; }
    // Local time of creation as a file time.
    plat::FileTime GetErrorTime() const { return m_Time; }
    bool IsOnStack() const { return m_bOnStack; }

    // The chain links: next is the newer error. Owners of a chain link its
    // errors; the stack links its own.
    KxErrorC* GetNext() const { return m_pNext; }
    KxErrorC* GetPrev() const { return m_pPrev; }
    void SetNext(KxErrorC* next) { m_pNext = next; }
    void SetPrev(KxErrorC* prev) { m_pPrev = prev; }

    // One line per error ("At: hh:mm:ss.mmm on: dd/mm/yyyy, ERROR: 0x...
    // text, in FUNCTION: location REASON: reason\r\n"): this error only, or
    // the whole stack oldest first; optionally clears the stack afterwards.
    // The caller frees the text with delete[].
    virtual char* ToString(bool thisErrorOnly, bool clearStack);

    // Takes the source's location, code and reason (own copies) and time.
    void Clone(const KxErrorC& source);

protected:
    void Initialise(const char* location, KxErrors::KxErrorT code, const char* reason);
    void Initialise(const char* location, KxErrors::KxErrorT code, Kxstrstream& reason);
    void Initialise(const char* location, KxErrors::KxErrorT code, Kxostrstream& reason);

    static KxErrorC* m_pStack;

private:
    static char* CopyString(const char* text);
    static const char* SafeString(const char* text) { return text ? text : ""; }
    static plat::FileTime GetTime();
    // Creates the stack lock once for the process.
    static void CreateLock();
    static KxErrors::KxErrorT AddToStack(KxErrorC* error);
    static KxErrors::KxErrorT LockStack();
    static KxErrors::KxErrorT UnlockStack();
    static KxErrors::KxErrorT PushNew(KxErrorC* error);
    // Makes and initialises an error; with log 1 logs it, writing the reason
    // with writeReason.
    template <class Reason, class WriteReason>
    static KxErrorC* Create(const char* location, KxErrors::KxErrorT code, Reason&& reason, int log,
                            WriteReason writeReason);
    void TakeTexts(char* location, KxErrors::KxErrorT code, char* reason);
    void FreeTexts();

    KxErrorC* m_pNext = nullptr;
    KxErrorC* m_pPrev = nullptr;
    char* m_pLocation = nullptr;
    KxErrors::KxErrorT m_Error = KxErrors::e_NoError;
    char* m_pReason = nullptr;
    plat::FileTime m_Time = 0;
    bool m_bOnStack = false;

    static std::atomic<plat::Mutex*> m_hMutex;
};

// A code carried as a value, for code that throws.
class KxExceptionC {
public:
    explicit KxExceptionC(KxErrors::KxErrorT code) : m_Error(code) {}
    KxExceptionC(const KxExceptionC&) = default;
    KxExceptionC& operator=(const KxExceptionC&) = default;
    virtual ~KxExceptionC() = default;

    KxErrors::KxErrorT GetError() const { return m_Error; }
    operator KxErrors::KxErrorT() const { return m_Error; }

private:
    KxErrors::KxErrorT m_Error;
};
