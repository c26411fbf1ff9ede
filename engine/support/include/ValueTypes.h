#pragma once
// Small value types of the engine library's log lines and their printers:
// system error codes (LastErrorC) and engine codes, wait results, thread ids,
// memory sizes, binary strings, a stream-format saver, a list separator and
// the class/function/object where-text of a log line (MakeFNC).
#include <cstdint>
#include <ios>
#include <ostream>

#include "KxErrors.h"

class LastErrorC {
public:
    // The calling thread's last error.
    LastErrorC();
    explicit LastErrorC(unsigned long code) : m_LastError(static_cast<uint32_t>(code)) {}
    LastErrorC(const LastErrorC&) = default;
    LastErrorC& operator=(const LastErrorC&) = default;

    unsigned long GetLastError() const { return m_LastError; }
    void SetLastError(unsigned long code) { m_LastError = static_cast<uint32_t>(code); }
    // 0 for 0, else the code with bit 0x20000000 set.
    operator KxErrors::KxErrorT() const;

private:
    uint32_t m_LastError;
};
// The system's message text for the code, on one line.
std::ostream& operator<<(std::ostream& os, const LastErrorC& error);

namespace KxErrors {
// An operating-system code as its system text, a run-time library code as
// its errno text, any other code as the engine's error text.
std::ostream& operator<<(std::ostream& os, const KxErrorT& code);
} // namespace KxErrors

// The result of a system wait, printed by name.
enum WaitForObjectResultT : uint32_t {};
std::ostream& operator<<(std::ostream& os, const WaitForObjectResultT& result);

// A thread id printed as "0x" and at least four lower-case hex digits.
struct ThreadIdC {
    explicit ThreadIdC(uint32_t id) : m_Id(id) {}
    // The calling thread.
    ThreadIdC();
    uint32_t m_Id;
};
std::ostream& operator<<(std::ostream& os, const ThreadIdC& id);

// A byte count, printed with its size in K, M or G above 1,024 bytes.
struct MemorySizeC {
    explicit MemorySizeC(uint64_t bytes) : m_Bytes(bytes) {}
    uint64_t m_Bytes;
};
std::ostream& operator<<(std::ostream& os, const MemorySizeC& size);

// Bytes to print: printable characters as they are, control characters
// (and DEL) by their ASCII names in angle brackets ("<NUL>" ... "<US>",
// "<DEL>"), bytes from 0x80 up as two lower-case hexadecimal digits in angle
// brackets ("<ff>"); a line end follows as soon as a line has reached 71
// columns. The data is not copied (but a single character is held in the
// object).
class BinaryStringC {
public:
    BinaryStringC() = default;
    explicit BinaryStringC(char c) : m_pData(&m_Char), m_Length(1), m_Char(c) {}
    explicit BinaryStringC(const char* s);
    BinaryStringC(const char* p, unsigned n) : m_pData(p), m_Length(n) {}
    BinaryStringC(const BinaryStringC& other);
    BinaryStringC& operator=(const BinaryStringC& other);

    unsigned Length() const { return m_pData ? m_Length : 0; }
    const char* Data() const { return m_pData; }

private:
    const char* m_pData = nullptr;
    unsigned m_Length = 0;
    char m_Char = 0;
};
std::ostream& operator<<(std::ostream& os, const BinaryStringC& text);

// Saves a stream's flags, fill and width; sets fill '0', hexadecimal, no
// show-base, lower case; restores all three on destruction.
class IoSaverC {
public:
    explicit IoSaverC(std::ios& stream);
    ~IoSaverC();
    IoSaverC(const IoSaverC&) = delete;
    IoSaverC& operator=(const IoSaverC&) = delete;

private:
    std::ios& m_Stream;
    std::ios::fmtflags m_Flags;
    char m_Fill;
    std::streamsize m_Width;
};

// "first" on the first call to Next, "later" on every further call.
class ListSeparatorC {
public:
    ListSeparatorC(const char* first, const char* later) : m_pFirst(first), m_pLater(later) {}
    const char* Next() {
        if (m_bFirst) {
            m_bFirst = false;
            return m_pFirst;
        }
        return m_pLater;
    }

private:
    const char* m_pFirst;
    const char* m_pLater;
    bool m_bFirst = true;
};

// The where-text "{class}::{function} ({object})" of an object's log lines.
class MakeFNC {
public:
    MakeFNC(const char* className, const char* objectName);
    MakeFNC(const MakeFNC&) = default;
    MakeFNC& operator=(const MakeFNC&) = default;
    // Writes at most size - 1 characters and a terminator; returns buffer.
    char* MakeFN(const char* function, char* buffer, unsigned size) const;

private:
    char m_ClassName[128];
    char m_ObjectName[128];
};
