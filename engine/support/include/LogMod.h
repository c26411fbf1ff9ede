#pragma once
// The engine library's module log: the one-line functions of LogModNS, the
// value-log family (where, text, value), the KxLogModC base that gives an
// object its own message level, and the module's diagnostics (thread start
// and end lines, processor speed, heap report, the fatal assertion routine,
// the untested-code marker, a number appender and module build stamps).
//
// Every statement builds one line in a temporary KxLogStreamC and hands it
// to the process's log hooks. A line of message level L is written when the
// process debug level is above L. Levels: errors, assertions and
// always-written information 0; warnings 3; information 6.
#include <atomic>
#include <cstdint>
#include <ostream>
#include <sstream>
#include <string>
#include <type_traits>

#include "KxErrors.h"
#include "KxLogStream.h"
#include "ValueTypes.h"

// A Kxstrstream with the show-base flag set, holding one formatted value.
// Each Log member writes, when the debug level is at least `level`, one line
// at that message level: prefix, where, ": ", the text without trailing CR
// and LF, ": " and the stream's own text.
class LogValueStreamC : public Kxstrstream {
public:
    LogValueStreamC() { setf(std::ios::showbase); }
    void LogError(unsigned level, const char* where, const char* text) {
        Log(level, " ERROR: ", where, text);
    }
    void LogWarning(unsigned level, const char* where, const char* text) {
        Log(level, " WARNING: ", where, text);
    }
    void LogInfo(unsigned level, const char* where, const char* text) {
        Log(level, " INFO: ", where, text);
    }
    void Log(unsigned level, const char* prefix, const char* where, const char* text);
};

// Marks the end of the text before trailing CR and LF characters with a 0xFF
// byte and rewinds the read position.
void KxTrimLineEnds(Kxstrstream& stream);
// The stream's text up to a 0 or 0xFF byte.
std::string KxStreamText(const Kxstrstream& stream);

// True when the process debug level is at least level.
bool KxIsValidLevel(unsigned level);

namespace LogModNS {

enum : unsigned {
    kErrorLevel = 0,
    kWarningLevel = 3,
    kInfoLevel = 6,
};

void LogAssert(const char* where, const char* text);
void LogError(const char* where, const char* text);
void LogWarning(const char* where, const char* text);
void LogInfo(const char* where, const char* text);
void LogInfoAlways(const char* where, const char* text);

// At level 6, from debug level 7: " INFO: " where ": : Thread 0x<id>
// starting at (file,line)" (or "ending at").
void LogThreadStart(const char* where, const char* file, unsigned long line);
void LogThreadEnd(const char* where, const char* file, unsigned long line);
// The processor's speed in millions of cycles per second (level 6).
void LogMachine();
// A heap check and summary. The heap here cannot be walked: the run-time
// library's allocator reports itself sound, and the totals are those the
// allocator keeps.
void LogHeap();

// The fatal assertion routine: logs and prints the assertion, pauses (two
// minutes unless SetAssertPauseMS changed it), logs "Exiting!" and ends the
// process with exit code 1.
[[noreturn]] void assertfail(const char* expression, const char* file, unsigned long line);
// Shortens the pause of assertfail for tests; the default is the constant
// 120,000 ms (two minutes), which nothing else changes. Returns the previous
// pause.
unsigned long SetAssertPauseMS(unsigned long ms);

// Marks a code path that has never been exercised; writes nothing.
void ReportUntestedCode(const char* file, unsigned long line);
// Marks such a path on its first run in the process only. Each call site
// passes an empty lambda of its own ([] {}), whose type gives the site its
// own flag.
template <typename SiteT> void ReportUntestedOnce(SiteT, const char* file, unsigned long line) {
    static std::atomic<bool> reported{false};
    if (!reported.exchange(true)) ReportUntestedCode(file, line);
}

// Appends value in base (2 to 16; any other base is 16) to the
// zero-terminated text; "0x" before base 16, "0" before a non-zero octal
// value. Returns the new terminating zero. The caller provides room: at most
// 35 characters are added.
char* AppendNumber(char* text, unsigned value, unsigned short base);
// The same, never writing beyond text + size (always zero-terminated).
char* AppendNumber(char* text, std::size_t size, unsigned value, unsigned short base);

// The level-guarded value line: prefix where ": " text ": " value, written at
// `level` when the debug level is at least level (the value is not formatted
// otherwise). Trailing CR and LF of the text are dropped.
template <typename T>
void LogValueLine(unsigned level, const char* prefix, const char* where, const char* text,
                  const T& value, std::ios_base& (*base)(std::ios_base&) = nullptr);

template <typename T> void LogError(const char* where, const char* text, const T& value) {
    LogValueLine(kErrorLevel, " ERROR: ", where, text, value);
}
template <typename T>
void LogError(const char* where, const char* text, std::ios_base& (*base)(std::ios_base&),
              const T& value) {
    LogValueLine(kErrorLevel, " ERROR: ", where, text, value, base);
}
template <typename T> void LogWarning(const char* where, const char* text, const T& value) {
    LogValueLine(kWarningLevel, " WARNING: ", where, text, value);
}
template <typename T> void LogInfo(const char* where, const char* text, const T& value) {
    LogValueLine(kInfoLevel, " INFO: ", where, text, value);
}

} // namespace LogModNS

// Module build stamps: each registering source module adds one record at
// static initialisation.
class ModuleStampC {
public:
    ModuleStampC(const char* path, const char* time, const char* date, const char* stamp);
    ModuleStampC(const ModuleStampC&) = delete;
    ModuleStampC& operator=(const ModuleStampC&) = delete;

    const char* m_pPath;
    const char* m_pTime;
    const char* m_pDate;
    const char* m_pStamp;
    uint32_t m_Checksum;
    ModuleStampC* m_pNext;

    static uint32_t Checksum(const char* path, const char* time, const char* date,
                             const char* stamp);
    static ModuleStampC* First();
    static uint32_t TotalChecksum();
};

// Registers the calling source file's stamp under the file's own path; name
// only names the record's variable.
#define KX_MODULE_STAMP(name)                                                                      \
    static ModuleStampC s_ModuleStamp_##name(__FILE__, __TIME__, __DATE__, __TIMESTAMP__)

// The table of registered stamps.
std::ostream& PrintModuleStamps(std::ostream& os);
// Writes the warning "GotHere()" with the position and the thread.
void GotHere(const char* file, unsigned line);

// Gives an object its own message level (information lines and guards) and
// warning level (warning lines).
class KxLogModC {
public:
    explicit KxLogModC(unsigned level)
        : m_ReservedLevel1(0), m_MessageLevel(level), m_WarningLevel(level), m_ReservedLevel2(0) {}
    KxLogModC(unsigned messageLevel, unsigned warningLevel, unsigned reserved1, unsigned reserved2)
        : m_ReservedLevel1(reserved1), m_MessageLevel(messageLevel), m_WarningLevel(warningLevel),
          m_ReservedLevel2(reserved2) {}
    KxLogModC(const KxLogModC&) = default;
    KxLogModC& operator=(const KxLogModC&) = default;
    virtual ~KxLogModC() = default;

    unsigned GetMessageLevel() const { return m_MessageLevel; }
    static unsigned GetDebugLevel();
    int IsValidErrorLevel() const { return IsValidDebugLevel(); }
    int IsValidWarningLevel() const { return IsValidDebugLevel(); }
    int IsValidInfoLevel() const { return IsValidDebugLevel(); }
    int IsValidDebugLevel() const { return GetDebugLevel() >= m_MessageLevel ? 1 : 0; }

    // Lines: prefix where " " text [": " value], each closed with endl.
    void LogError(const char* where, const char* text) const;
    void LogError(const char* where, const char* text, unsigned value) const;
    void LogError(const char* where, const char* text, char* const value, int unused) const;
    void LogError(const char* where, Kxstrstream& stream) const;

    void LogWarning(const char* where, const char* text) const;
    void LogWarning(const char* where, const char* text, const char* value) const;
    void LogWarning(const char* where, const char* text, unsigned value) const;
    void LogWarning(const char* where, const char* text, char* const value, int unused) const;
    void LogWarning(const char* where, Kxstrstream& stream) const;
    // Enumerations (error codes, states, operation codes) as their numbers.
    template <typename E>
    requires std::is_enum_v<E>
    void LogWarning(const char* where, const char* text, E value) const {
        if (!IsValidDebugLevel()) return;
        Line(m_WarningLevel, " WARNING: ", where, text,
             std::to_string(static_cast<long long>(value)).c_str());
    }

    void LogInfo(const char* where, const char* text) const;
    void LogInfo(const char* where, const char* text, int value) const;
    void LogInfo(const char* where, const char* text, unsigned value) const;
    void LogInfo(const char* where, const char* text, unsigned long value) const;
    void LogInfo(const char* where, const char* text, double value) const;
    void LogInfo(const char* where, const char* text, const char* value) const;
    void LogInfo(const char* where, const char* text, char* const value, int unused) const;
    void LogInfo(const char* where, Kxstrstream& stream) const;

    void LogInfoAlways(const char* where, const char* text) const;
    void LogInfoAlways(const char* where, const char* text, unsigned value) const;
    void LogInfoAlways(const char* where, const char* text, double value) const;
    void LogInfoAlways(const char* where, const char* text, const char* value) const;
    void LogInfoAlways(const char* where, const char* text, char* const value, int unused) const;
    // The stream's unread characters up to a 0 or 0xFF byte, not consumed.
    void LogInfoAlways(const char* where, const char* text, const Kxstrstream& stream) const;
    void LogInfoAlways(const char* where, Kxstrstream& stream) const;
    template <typename E>
    requires std::is_enum_v<E>
    void LogInfoAlways(const char* where, const char* text, E value) const {
        Line(0, " INFO: ", where, text, std::to_string(static_cast<long long>(value)).c_str());
    }

protected:
    // Writes prefix where " " text, then ": " value when value is not null.
    static void Line(unsigned level, const char* prefix, const char* where, const char* text,
                     const char* value);
    template <typename T> static std::string Text(const T& value) {
        std::ostringstream os;
        os << value;
        return os.str();
    }

    unsigned m_ReservedLevel1;
    unsigned m_MessageLevel;
    unsigned m_WarningLevel;
    unsigned m_ReservedLevel2;
};

template <typename T>
void LogModNS::LogValueLine(unsigned level, const char* prefix, const char* where, const char* text,
                            const T& value, std::ios_base& (*base)(std::ios_base&)) {
    if (!KxIsValidLevel(level)) return;
    LogValueStreamC valueStream;
    if (base) valueStream << base;
    valueStream << value;
    valueStream.Log(level, prefix, where, text);
}
