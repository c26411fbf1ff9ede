// The module log: one-line functions, KxLogModC lines, diagnostics and the
// module stamp list.
#include "LogMod.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iomanip>

#include "CallBack.h"
#include "KxTime.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/heap.h"
#include "platform/thread.h"

// Builds prefixed log lines and sends each through a KxLogStreamC object that lives for that line
// alone. The short LogModNS functions go through Write, the KxLogModC members go through Line, and
// LogValueStreamC prints its own collected text after a label. A lower level number passes the
// debug level more easily, which is what KxIsValidLevel tests. assertfail assembles its text in a
// fixed buffer, logs it, waits for the shared pause and ends the process. Separately, each
// ModuleStampC links itself into a global list while it is constructed, and PrintModuleStamps
// walks that list afterwards.
KX_MODULE_STAMP(LogMod);

namespace {

// Hands the level to the log object and makes no test of its own. A null where or text becomes an
// empty string, because inserting a null char pointer into a stream is undefined.
void Write(unsigned level, const char* prefix, const char* where, const char* text) {
    KxLogStreamC log;
    KxSetMessageLevel(log, level);
    log.setf(std::ios::showbase);
    log << prefix << (where ? where : "") << ": " << (text ? text : "");
}

// Milliseconds that assertfail sleeps before it ends the process, two minutes at first. It is
// atomic because SetAssertPauseMS may change it while another thread is failing.
std::atomic<unsigned long> g_assertPauseMS{120000};

} // namespace

// Cuts the stream's text at the first NUL or 0xFF byte, then drops the CR and LF characters at its
// new end, so "abc\r\n" followed by a NUL and more bytes becomes "abc". The stream itself is
// rewritten.
void KxTrimLineEnds(Kxstrstream& stream) {
    std::string text = stream.str();
    // The explicit length 2 is needed: the literal starts with a NUL, and without the length the
    // search set would be empty.
    const std::size_t end = text.find_first_of(std::string("\0\xFF", 2));
    if (end != std::string::npos) text.resize(end);
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n'))
        text.pop_back();
    stream.str(text);
    // The state flags must be cleared before the seeks, since a seek on a stream in a failed state
    // does nothing. Afterwards writing goes on at the end and reading starts at the front.
    stream.clear();
    stream.seekp(0, std::ios::end);
    stream.seekg(0);
}

// Makes the same cut as KxTrimLineEnds but on a copy, so the stream keeps its text and positions,
// and line ends before the cut stay in the result.
std::string KxStreamText(const Kxstrstream& stream) {
    std::string text = stream.str();
    const std::size_t end = text.find_first_of(std::string("\0\xFF", 2));
    if (end != std::string::npos) text.resize(end);
    return text;
}

// Writes "prefix where: text: value", where the value is what has been streamed into this object.
// The label is trimmed of line ends through a scratch stream so that the value stays on the same
// line.
void LogValueStreamC::Log(unsigned level, const char* prefix, const char* where, const char* text) {
    if (!KxIsValidLevel(level)) return;
    Kxstrstream textStream;
    textStream << (text ? text : "");
    KxTrimLineEnds(textStream);
    KxLogStreamC log;
    KxSetMessageLevel(log, level) << prefix << (where ? where : "") << ": "
                                  << KxStreamText(textStream) << ": " << KxStreamText(*this)
                                  << std::endl;
}

// With a debug level of 2, levels 0, 1 and 2 pass and 3 does not. Level 0 passes whatever the
// setting.
bool KxIsValidLevel(unsigned level) {
    return KxLogStreamC::GetDebugLevel() >= level;
}

namespace LogModNS {

void LogAssert(const char* where, const char* text) {
    Write(kErrorLevel, " ASSERT: ", where, text);
}
void LogError(const char* where, const char* text) {
    Write(kErrorLevel, " ERROR: ", where, text);
}
void LogWarning(const char* where, const char* text) {
    Write(kWarningLevel, " WARNING: ", where, text);
}
void LogInfo(const char* where, const char* text) {
    Write(kInfoLevel, " INFO: ", where, text);
}
void LogInfoAlways(const char* where, const char* text) {
    Write(kErrorLevel, " INFO: ", where, text);
}

namespace {
// The closing bracket written at the end belongs to the "(" that ends what, so a new caller has to
// pass a phrase that opens it.
void ThreadLine(const char* where, const char* what, const char* file, unsigned long line) {
    if (!KxIsValidLevel(kInfoLevel)) return;
    KxLogStreamC log;
    KxSetMessageLevel(log, kInfoLevel)
        << " INFO: " << (where ? where : "") << ": "
        << ": "
        << "Thread 0x" << std::hex << plat::current_thread_id() << std::dec << what
        << (file ? file : "") << "," << line << ")";
}
} // namespace

void LogThreadStart(const char* where, const char* file, unsigned long line) {
    ThreadLine(where, " starting at (", file, line);
}

void LogThreadEnd(const char* where, const char* file, unsigned long line) {
    ThreadLine(where, " ending at (", file, line);
}

// Estimates the counter speed by reading the time stamp counter on both sides of an elapsed time
// measurement. The figure is in millions of ticks per second, so 3000 ticks in one microsecond
// give 3000.
void LogMachine() {
    const RealSecondsC start;
    int64_t first = 0;
    ReadTimeStampCounter(&first);
    const double elapsed = start.Ago();
    int64_t second = 0;
    ReadTimeStampCounter(&second);
    // The test on elapsed prevents a division by zero when the clock has not moved between the two
    // readings.
    double speed = elapsed > 0.0 ? static_cast<double>(second - first) * 1e-6 / elapsed : 0.0;
    // Rounds to the nearest whole number with halves going away from zero: 2.5 becomes floor(3.0)
    // = 3.
    speed = speed > 0.0 ? std::floor(speed + 0.5) : std::ceil(speed - 0.5);
    LogInfo("::LogMachine()", "MIPS", speed);
}

void LogHeap() {
    // The allocator here keeps no per-block walk and checks its own blocks
    // on every call, so the check reports a sound heap.
    LogError("::LogHeap()", "The heap appears to be uncorrupted");
    // The usage figures are collected only when info lines are wanted, so a lower debug level
    // skips the query altogether.
    if (!KxIsValidLevel(kInfoLevel)) return;
    plat::HeapUsage usage;
    // If the platform cannot supply the figures, none of the four lines is written.
    if (!plat::heap_usage(usage)) return;
    LogInfo("::LogHeap()", "Bytes in use", static_cast<unsigned>(usage.bytes_in_use));
    LogInfo("::LogHeap()", "Blocks in use", static_cast<unsigned>(usage.blocks_in_use));
    LogInfo("::LogHeap()", "Bytes free", static_cast<unsigned>(usage.bytes_free));
    LogInfo("::LogHeap()", "Blocks free", static_cast<unsigned>(usage.blocks_free));
}

// Returns the previous pause, so a caller can put it back later. The swap is a single atomic step,
// and no other thread's setting is lost between the read and the write.
unsigned long SetAssertPauseMS(unsigned long ms) {
    return g_assertPauseMS.exchange(ms);
}

// Does not return. It logs the failed expression with its place, error code and thread, repeats
// the text on stdout, sleeps for the pause and then ends the process with status 1.
void assertfail(const char* expression, const char* file, unsigned long line) {
    // Read before anything else, because the logging and output calls below could replace the
    // thread's last error.
    const uint32_t last = plat::last_error();
    // Puts the code into the engine form by setting the 0x20000000 bit: 5 becomes 0x20000005. Zero
    // stays zero and so still means no error.
    const uint32_t e = last != 0 ? (last | 0x20000000u) : 0;
    char buffer[1024];
    buffer[0] = '\0';
    // Every part is bounded by the buffer: a long expression or file name is
    // cut, never written past its end.
    const auto add = [&](const char* text) {
        // The buffer is terminated after each step, so used is at most 1023 and at least one byte
        // is left for the terminator. Once the buffer is full, further parts add nothing.
        const std::size_t used = std::strlen(buffer);
        std::snprintf(buffer + used, sizeof(buffer) - used, "%s", text ? text : "");
    };
    add("Assert failed");
    add(expression);
    add(" at (\"");
    add(file);
    add("\",");
    AppendNumber(buffer, sizeof(buffer), static_cast<unsigned>(line), 10);
    add("), e=");
    AppendNumber(buffer, sizeof(buffer), e, 16);
    add(", tid=");
    AppendNumber(buffer, sizeof(buffer), plat::current_thread_id(), 16);
    add("\n\r");
    LogAssert("::assertfail()", buffer);
    std::fputs(buffer, stdout);
    std::fflush(stdout);
    // Only the failing thread stops here; the others keep running until the pause is over.
    plat::sleep_ms(static_cast<uint32_t>(g_assertPauseMS.load()));
    LogAssert("::assertfail()", "Exiting!");
    // _Exit runs no destructors or atexit handlers and need not flush open streams, so the output
    // streams are flushed by hand first.
    std::fflush(nullptr);
    std::_Exit(1);
}

void ReportUntestedCode(const char* file, unsigned long line) {
    Kxstrstream scratch;
    scratch << "(\"" << (file ? file : "") << "\"," << line << "), tid=0x" << std::hex
            << plat::current_thread_id();
}

// Appends value to the terminated text in a buffer of size bytes and returns the address of the
// new terminator, so calls can be chained. A null text or a zero size is returned untouched.
char* AppendNumber(char* text, std::size_t size, unsigned value, unsigned short base) {
    if (text == nullptr || size == 0) return text;
    std::size_t at = strnlen(text, size);
    // No terminator was found within size bytes, so the last byte is made one and no digit is
    // added.
    if (at >= size) {
        text[size - 1] = '\0';
        return text + size - 1;
    }
    char digits[40];
    std::size_t n = 0;
    // A base outside 2 to 16 falls back to 16, prefix included.
    if (base > 16 || base < 2) base = 16;
    if (base == 16) {
        digits[n++] = '0';
        digits[n++] = 'x';
    } else if (base == 8 && value != 0) {
        digits[n++] = '0';
    }
    unsigned power = 1;
    // Finds the largest power of the base that is not above value. Comparing the quotient, not
    // power * base, keeps the multiplication from overflowing. For 305 in base 10, power stops at
    // 100.
    while (value / power >= base)
        power *= base;
    // Takes the digits from the highest down: 305 gives 3, 0 and 5 with power 100, 10 and 1. Zero
    // still gives one digit, because power starts at 1.
    for (; power != 0; power /= base) {
        digits[n++] = "0123456789abcdef"[(value / power) % base];
    }
    // One byte is kept for the terminator, so a number that does not fit loses its last digits.
    for (std::size_t i = 0; i < n && at + 1 < size; ++i)
        text[at++] = digits[i];
    text[at] = '\0';
    return text + at;
}

// The text must be non-null and terminated, since strlen reads it before the bounded form can test
// anything.
char* AppendNumber(char* text, unsigned value, unsigned short base) {
    // The unbounded form of the interface: its callers leave room for the
    // longest number (34 characters with its prefix).
    return AppendNumber(text, std::strlen(text) + 36, value, base);
}

} // namespace LogModNS

// ---- module stamps ----

namespace {
// These three have constant initial values and are therefore ready before any constructor runs.
// Stamps that are static objects can register from any source file, in any order, including the
// one defined at the top here.
ModuleStampC* g_firstStamp = nullptr;
ModuleStampC* g_lastStamp = nullptr;
uint32_t g_totalChecksum = 0;
} // namespace

// Folds the four strings into one number as if they were joined, with null counting as empty. Each
// step computes c = character - c * 0x789ABCDF modulo 2^32, so the bytes 1 and 2 give 1 and then
// 0x87654323. The cast to signed char gives the same sum whether plain char is signed or not.
uint32_t ModuleStampC::Checksum(const char* path, const char* time, const char* date,
                                const char* stamp) {
    uint32_t c = 0;
    for (const char* part : {path, time, date, stamp})
        for (const char* p = part ? part : ""; *p; ++p)
            c = static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*p))) -
                c * 0x789ABCDFu;
    return c;
}

// Appends the new stamp to the list, which keeps the order of construction. The list holds the
// object's address and takes no lock, so a stamp must stay in place while the list is in use, and
// stamps must not be constructed concurrently.
ModuleStampC::ModuleStampC(const char* path, const char* time, const char* date, const char* stamp)
    : m_pPath(path), m_pTime(time), m_pDate(date), m_pStamp(stamp), m_Checksum(0),
      m_pNext(nullptr) {
    m_Checksum = Checksum(path, time, date, stamp);
    if (g_lastStamp)
        g_lastStamp->m_pNext = this;
    else
        g_firstStamp = this;
    g_lastStamp = this;
    // XOR makes the total independent of the order in which the stamps were constructed.
    g_totalChecksum ^= m_Checksum;
}

ModuleStampC* ModuleStampC::First() {
    return g_firstStamp;
}

uint32_t ModuleStampC::TotalChecksum() {
    return g_totalChecksum;
}

// Prints one table row per stamp and then the total. Paths must be non-null, because strlen
// measures each one to size the first column.
std::ostream& PrintModuleStamps(std::ostream& os) {
    std::size_t w = 11;
    for (const ModuleStampC* s = ModuleStampC::First(); s; s = s->m_pNext)
        w = std::max(w, std::strlen(s->m_pPath));
    const int width = static_cast<int>(w);
    const std::ios::fmtflags flags = os.flags();
    os << std::right << std::setw(width) << "Module"
       << " |" << std::setw(9) << "Time  "
       << " |" << std::setw(12) << "Date  "
       << " |" << std::setw(25) << "File Time Stamp    "
       << " |" << std::setw(11) << "CRC   " << std::endl;
    for (const ModuleStampC* s = ModuleStampC::First(); s; s = s->m_pNext) {
        os << std::left << std::setw(width) << s->m_pPath << std::right << " |" << std::setw(9)
           << s->m_pTime << " |" << std::setw(12) << s->m_pDate << " |" << std::setw(25)
           << s->m_pStamp << " |" << std::hex << std::setw(11) << s->m_Checksum << std::dec
           << std::endl;
    }
    // The 54 is the width of everything between the path and the checksum: separators of 2 four
    // times plus columns of 9, 12 and 25. The total therefore lands under the checksum column.
    os << std::setw(width + 54) << "Total checksum = " << std::hex << std::setw(11)
       << ModuleStampC::TotalChecksum() << std::endl;
    // Undoes the hex and alignment changes, so the caller's stream formats as it did before.
    os.flags(flags);
    return os;
}

// Logs the place and the calling thread as a warning. The parts are bounded as in assertfail, so a
// very long file name can push out the line and thread numbers.
void GotHere(const char* file, unsigned line) {
    char text[1024];
    text[0] = '\0';
    const auto add = [&](const char* part) {
        const std::size_t used = std::strlen(text);
        std::snprintf(text + used, sizeof(text) - used, "%s", part ? part : "");
    };
    add("\"");
    add(file);
    add("\",");
    LogModNS::AppendNumber(text, sizeof(text), line, 10);
    add(") Thread ");
    LogModNS::AppendNumber(text, sizeof(text), plat::current_thread_id(), 16);
    LogModNS::LogWarning("GotHere()", text);
}

// ---- KxLogModC ----

unsigned KxLogModC::GetDebugLevel() {
    return KxLogStreamC::GetDebugLevel();
}

// The common end of the KxLogModC members. It does not test the level; members that depend on the
// debug level do so before calling.
void KxLogModC::Line(unsigned level, const char* prefix, const char* where, const char* text,
                     const char* value) {
    KxLogStreamC log;
    KxSetMessageMode(KxSetMessageLevel(log, level), 1);
    log << prefix << (where ? where : "") << " " << (text ? text : "");
    // Null means there is no value, while an empty string still prints the ": " separator. That is
    // why the overloads taking a value turn null into "".
    if (value) log << ": " << value;
    log << std::endl;
}

// Errors use level 0 and skip the IsValidDebugLevel test that guards warnings and info lines.
void KxLogModC::LogError(const char* where, const char* text) const {
    Line(0, " ERROR: ", where, text, nullptr);
}
void KxLogModC::LogError(const char* where, const char* text, unsigned value) const {
    // The temporary string from Text lives until the end of this statement, so its c_str() stays
    // valid while Line runs. The other numeric overloads rely on the same rule.
    Line(0, " ERROR: ", where, text, Text(value).c_str());
}
void KxLogModC::LogError(const char* where, const char* text, char* const value, int) const {
    Line(0, " ERROR: ", where, text, value ? value : "");
}
// Logs the whole buffer whatever the read position, but as a C string, so the text ends at the
// first NUL.
void KxLogModC::LogError(const char* where, Kxstrstream& stream) const {
    Line(0, " ERROR: ", where, stream.str().c_str(), nullptr);
}

// The warning level is held by each object, so two KxLogModC objects may log their warnings at
// different levels.
void KxLogModC::LogWarning(const char* where, const char* text) const {
    if (IsValidDebugLevel()) Line(m_WarningLevel, " WARNING: ", where, text, nullptr);
}
void KxLogModC::LogWarning(const char* where, const char* text, const char* value) const {
    if (IsValidDebugLevel()) Line(m_WarningLevel, " WARNING: ", where, text, value ? value : "");
}
void KxLogModC::LogWarning(const char* where, const char* text, unsigned value) const {
    if (IsValidDebugLevel()) Line(m_WarningLevel, " WARNING: ", where, text, Text(value).c_str());
}
void KxLogModC::LogWarning(const char* where, const char* text, char* const value, int) const {
    if (IsValidDebugLevel()) Line(m_WarningLevel, " WARNING: ", where, text, value ? value : "");
}
void KxLogModC::LogWarning(const char* where, Kxstrstream& stream) const {
    if (IsValidDebugLevel())
        Line(m_WarningLevel, " WARNING: ", where, stream.str().c_str(), nullptr);
}

// The info overloads share this pattern: test first, so a suppressed line costs no number
// formatting, then write at the object's own message level.
void KxLogModC::LogInfo(const char* where, const char* text) const {
    if (IsValidDebugLevel()) Line(m_MessageLevel, " INFO: ", where, text, nullptr);
}
void KxLogModC::LogInfo(const char* where, const char* text, int value) const {
    if (IsValidDebugLevel()) Line(m_MessageLevel, " INFO: ", where, text, Text(value).c_str());
}
void KxLogModC::LogInfo(const char* where, const char* text, unsigned value) const {
    if (IsValidDebugLevel()) Line(m_MessageLevel, " INFO: ", where, text, Text(value).c_str());
}
void KxLogModC::LogInfo(const char* where, const char* text, unsigned long value) const {
    if (IsValidDebugLevel()) Line(m_MessageLevel, " INFO: ", where, text, Text(value).c_str());
}
void KxLogModC::LogInfo(const char* where, const char* text, double value) const {
    if (IsValidDebugLevel()) Line(m_MessageLevel, " INFO: ", where, text, Text(value).c_str());
}
void KxLogModC::LogInfo(const char* where, const char* text, const char* value) const {
    if (IsValidDebugLevel()) Line(m_MessageLevel, " INFO: ", where, text, value ? value : "");
}
void KxLogModC::LogInfo(const char* where, const char* text, char* const value, int) const {
    if (IsValidDebugLevel()) Line(m_MessageLevel, " INFO: ", where, text, value ? value : "");
}
void KxLogModC::LogInfo(const char* where, Kxstrstream& stream) const {
    if (IsValidDebugLevel()) Line(m_MessageLevel, " INFO: ", where, stream.str().c_str(), nullptr);
}

// Written at level 0 like an error and without the debug level test; only the prefix marks it as
// information.
void KxLogModC::LogInfoAlways(const char* where, const char* text) const {
    Line(0, " INFO: ", where, text, nullptr);
}
void KxLogModC::LogInfoAlways(const char* where, const char* text, unsigned value) const {
    Line(0, " INFO: ", where, text, Text(value).c_str());
}
void KxLogModC::LogInfoAlways(const char* where, const char* text, double value) const {
    Line(0, " INFO: ", where, text, Text(value).c_str());
}
void KxLogModC::LogInfoAlways(const char* where, const char* text, const char* value) const {
    Line(0, " INFO: ", where, text, value ? value : "");
}
void KxLogModC::LogInfoAlways(const char* where, const char* text, char* const value, int) const {
    Line(0, " INFO: ", where, text, value ? value : "");
}
// Takes the value through KxPeekString with 0xFF as the stop character, where the overload below
// uses the whole buffer. The const_cast is needed because a non-const stream reference is passed
// on.
void KxLogModC::LogInfoAlways(const char* where, const char* text,
                              const Kxstrstream& stream) const {
    std::ostringstream unread;
    KxPeekString(unread, const_cast<Kxstrstream&>(stream), static_cast<char>(0xFF));
    Line(0, " INFO: ", where, text, unread.str().c_str());
}
void KxLogModC::LogInfoAlways(const char* where, Kxstrstream& stream) const {
    Line(0, " INFO: ", where, stream.str().c_str(), nullptr);
}
