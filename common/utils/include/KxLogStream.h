#pragma once
// The logging stream of the class-based code, its string streams and stream
// helpers.
//
// A statement is built in a KxLogStreamC with ordinary insertions. The
// statement carries a message level; each insertion is carried out only while
// the level is below the process's current debug level (tested anew for every
// insertion). End of line or flush hands the statement's text to the
// process-wide write hook together with the message level and a destination
// mode; the mode then returns to 1, the message level is kept.
//
// The four hooks (write, set log name, set debug level, get debug level) are
// installed once per process, normally by KxLogFileC. Constructing a stream
// with null hooks keeps the installed ones; an installed hook is never
// removed. Without a write hook the text goes to the standard error stream;
// without a get-level hook every statement passes.
//
// The library's own log statements look like
//     KxLogStreamC log;
//     KxSetMessageLevel(log, 0)._LogError() << "Where: " << code << std::endl;
#include <cstdint>
#include <iomanip>
#include <ios>
#include <istream>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>

#include "platform/clock.h"

// The process-wide hooks.
using KxDBFnT = void (*)(unsigned level, int mode, char* text);
using KxDBSetLogNameFnT = void (*)(const char* name);
using KxDBSetLevelFnT = void (*)(unsigned level);
using KxDBGetLevelFnT = unsigned (*)();

// Plain string streams over a growing buffer, without state of their own.
// The text written so far is str(); the _w and _c forms exist because
// interfaces name them and behave exactly as their plain forms.
class Kxstrstream : public std::stringstream {
public:
    Kxstrstream() = default;
    explicit Kxstrstream(const std::string& text) : std::stringstream(text) {}
};
class Kxistrstream : public std::istringstream {
public:
    Kxistrstream() = default;
    explicit Kxistrstream(const char* text) : std::istringstream(text ? text : "") {}
    Kxistrstream(const char* text, std::size_t length)
        : std::istringstream(std::string(text ? text : "", text ? length : 0)) {}
    explicit Kxistrstream(const std::string& text) : std::istringstream(text) {}
};
class Kxostrstream : public std::ostringstream {
public:
    Kxostrstream() = default;
};
class Kxstrstream_w : public Kxstrstream {
public:
    using Kxstrstream::Kxstrstream;
};
class Kxistrstream_w : public Kxistrstream {
public:
    using Kxistrstream::Kxistrstream;
};
class Kxstrstream_c : public Kxstrstream {
public:
    using Kxstrstream::Kxstrstream;
};
class Kxistrstream_c : public Kxistrstream {
public:
    using Kxistrstream::Kxistrstream;
};

// The statement buffer of a KxLogStreamC. sync() ends a statement: the text
// written since the previous one goes to the write hook.
class KxLogStrstreambufC : public std::stringbuf {
public:
    KxLogStrstreambufC();
    // Synchronises (hands over pending text), then destroys the buffer.
    ~KxLogStrstreambufC() override;
    KxLogStrstreambufC(const KxLogStrstreambufC&) = delete;
    KxLogStrstreambufC& operator=(const KxLogStrstreambufC&) = delete;

    // Each returns the previous value.
    unsigned SetMessageLevel(unsigned level);
    unsigned SetMode(unsigned mode);
    unsigned GetMessageLevel() const { return m_MessageLevel; }
    unsigned GetMode() const { return m_Mode; }

    // The get-level hook's result, or the message level plus 1 without one.
    unsigned GetDebugLevel() const;
    // Passes the level to the set-level hook; returns the previous level.
    unsigned SetDebugLevel(unsigned level);
    void SetLogFileName(const char* name);
    // The level rule: message level below the current debug level.
    bool IsValidDebugLevel() const;
    // True while text of the current statement is waiting for its end.
    bool HasPendingText() const;

    // Setters ignore null; getters write the installed hook through a
    // non-null out-pointer.
    void SetDBFn(KxDBFnT fn);
    void GetDBFn(KxDBFnT* fn) const;
    void SetDBSetLogNameFn(KxDBSetLogNameFnT fn);
    void GetDBSetLogNameFn(KxDBSetLogNameFnT* fn) const;
    void SetDBSetLevelFn(KxDBSetLevelFnT fn);
    void GetDBSetLevelFn(KxDBSetLevelFnT* fn) const;
    void SetDBGetLevelFn(KxDBGetLevelFnT fn);
    void GetDBGetLevelFn(KxDBGetLevelFnT* fn) const;

    int sync() override;

private:
    unsigned m_MessageLevel = 0;
    unsigned m_Mode = 1;
};

class KxLogStreamC {
public:
    // Installs each non-null hook for the whole process.
    KxLogStreamC(KxDBFnT write, KxDBSetLogNameFnT set_name, KxDBSetLevelFnT set_level,
                 KxDBGetLevelFnT get_level);
    KxLogStreamC() : KxLogStreamC(nullptr, nullptr, nullptr, nullptr) {}
    // Ends a pending statement (hands it to the hook), then releases the
    // output stream and the buffer.
    ~KxLogStreamC();
    // A stream is one statement's buffer; it is never shared or copied.
    KxLogStreamC(const KxLogStreamC&) = delete;
    KxLogStreamC& operator=(const KxLogStreamC&) = delete;

    // The output stream over the buffer, created on the first call. Text
    // written straight into it bypasses the level rule.
    std::ostream& GetOstream();
    KxLogStrstreambufC& GetBuffer() { return m_Buffer; }

    // Each insertion is carried out only when the level rule passes.
    KxLogStreamC& operator<<(std::ostream& (*manip)(std::ostream&));
    KxLogStreamC& operator<<(std::ios& (*manip)(std::ios&));
    KxLogStreamC& operator<<(std::ios_base& (*manip)(std::ios_base&));
    // The format manipulators with an argument.
    KxLogStreamC& operator<<(decltype(std::setw(0)) manip);
    KxLogStreamC& operator<<(decltype(std::setprecision(0)) manip);
    KxLogStreamC& operator<<(decltype(std::setbase(0)) manip);
    KxLogStreamC& operator<<(decltype(std::setfill('0')) manip);
    KxLogStreamC& operator<<(decltype(std::setiosflags(std::ios::dec)) manip);
    KxLogStreamC& operator<<(decltype(std::resetiosflags(std::ios::dec)) manip);
    KxLogStreamC& operator<<(int value);
    KxLogStreamC& operator<<(double value);
    KxLogStreamC& operator<<(const char* text);
    KxLogStreamC& operator<<(const std::string& text);
    KxLogStreamC& operator<<(char value);
    KxLogStreamC& operator<<(unsigned int value);
    // unsigned long and long are 64 bits wide here: both widths of 64-bit
    // value go through the 64-bit writers of KxStreamOps.
    KxLogStreamC& operator<<(unsigned long value);
    KxLogStreamC& operator<<(unsigned long long value);
    KxLogStreamC& operator<<(long value);
    KxLogStreamC& operator<<(long long value);
    KxLogStreamC& operator<<(const void* pointer);
    KxLogStreamC& operator<<(unsigned short value);
    KxLogStreamC& operator<<(unsigned char value);

    KxLogStreamC& _LogAssert();
    KxLogStreamC& _LogError();
    KxLogStreamC& _LogWarning();
    KxLogStreamC& _LogInfo();
    // " thread: 0x" and the calling thread's identifier in hexadecimal.
    KxLogStreamC& _LogThread();

    // Copies the stream's unread characters (up to a 0 or 0xFF byte or the
    // end) into the statement without moving the stream's read position.
    // Serves Kxstrstream, Kxistrstream and their _w and _c forms.
    KxLogStreamC& PeekString(const std::istream& stream);

    // A whole statement in one call: printf conversions, at most 32767
    // characters (longer text is cut), then end of line.
    void Format(unsigned level, unsigned mode, const char* format, ...)
        __attribute__((format(printf, 4, 5)));

    void flush();
    std::ios::fmtflags setf(std::ios::fmtflags flags);
    std::ios::fmtflags setf(std::ios::fmtflags flags, std::ios::fmtflags mask);

    int IsValidDebugLevel() const { return m_Buffer.IsValidDebugLevel() ? 1 : 0; }
    // The current debug level of the process (1 without a get-level hook).
    static unsigned GetDebugLevel();
    // Copies out the installed hooks; each out-pointer may be null.
    static void GetHooks(KxDBFnT* write, KxDBSetLogNameFnT* set_name, KxDBSetLevelFnT* set_level,
                         KxDBGetLevelFnT* get_level);

private:
    template <typename T> KxLogStreamC& Insert(const T& value);

    KxLogStrstreambufC m_Buffer;
    std::unique_ptr<std::ostream> m_pOstream;
    std::mutex m_FlagsLock;
};

// Set the message level / destination mode of a stream's statement; the
// rvalue forms let a temporary stream carry one statement.
KxLogStreamC& KxSetMessageLevel(KxLogStreamC& stream, unsigned level);
KxLogStreamC& KxSetMessageLevel(KxLogStreamC&& stream, unsigned level);
KxLogStreamC& KxSetMessageMode(KxLogStreamC& stream, unsigned mode);
KxLogStreamC& KxSetMessageMode(KxLogStreamC&& stream, unsigned mode);

// Time and date stamps.
class KxLogUtilsC {
public:
    // "hh:mm:ss.mmm " of the local time; leaves the fill character '0'.
    static std::ostream& TimeStamp(std::ostream& os);
    // " dd\mm\yyyy " of the local date.
    static std::ostream& DateStamp(std::ostream& os);
    // Three-letter name of today's weekday ("SUN" .. "SAT"); copies the local
    // time out through a non-null pointer.
    static const char* GetDayOfWeek(plat::SystemTime* now);
};

// Copies the text written to a string stream (start of its buffer up to the
// put position) into a new zero-terminated heap text that the caller frees
// with delete[]. A stream not over a string buffer gives an empty text.
char* KxNewStringFromStream(std::ostream& stream);
// Copies characters of `in` to `out` up to the stop character, a 0 byte, the
// end or an error, and leaves `in`'s read position where it was.
std::ostream& KxPeekString(std::ostream& out, std::istream& in, char stop);

// 64-bit and sized integer stream operators with the system's own format:
// base from the stream's flags, upper-case digits with the upper-case flag,
// show-base gives a leading 0 (octal) or "0x" (hexadecimal, always a
// lower-case x); the digits are written as one text, so width and fill apply
// to them; a sign is written on its own before the digits. Reading takes
// the base from the flags and switches to hexadecimal at an 'x' while the
// value is still 0.
//
// The standard streams have operators for the same types, so these live in
// their own namespace and are called by name, e.g.
// KxStreamOps::operator>>(in, value).
namespace KxStreamOps {
std::ostream& operator<<(std::ostream& os, uint64_t value);
std::ostream& operator<<(std::ostream& os, int64_t value);
std::istream& operator>>(std::istream& is, uint64_t& value);
std::istream& operator>>(std::istream& is, uint16_t& value);
std::istream& operator>>(std::istream& is, uint32_t& value);
std::istream& operator>>(std::istream& is, int16_t& value);
std::istream& operator>>(std::istream& is, int32_t& value);
} // namespace KxStreamOps
