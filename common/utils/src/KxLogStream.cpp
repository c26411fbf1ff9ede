/*
 * Gathers one log statement as text in a string buffer and hands it to a process-wide write hook
 * when the buffer is synced. Insertions first compare the message level with the debug level, so
 * the level has to be set before the text it governs. A flush, std::endl or the stream's
 * destructor leads to sync, which empties the buffer, puts the mode back to 1 and then calls the
 * hook. Hooks and clock are atomics shared by all streams, while level, mode and pending text
 * belong to one buffer. The rest supplies time and date stamps, peeking at input, and 64-bit and
 * sized stream operators.
 */
#include "KxLogStream.h"

#include <atomic>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <vector>

#include "KxLogClock.h"
#include "platform/thread.h"

namespace {

// The process-wide hooks: installed once, read without a lock.
std::atomic<KxDBFnT> g_write{nullptr};
// Null until a stream or setter installs one; SetLogFileName then does nothing.
std::atomic<KxDBSetLogNameFnT> g_set_name{nullptr};
std::atomic<KxDBSetLevelFnT> g_set_level{nullptr};
// While null, GetDebugLevel answers from the message level itself, so logging works before any
// level store exists.
std::atomic<KxDBGetLevelFnT> g_get_level{nullptr};

std::atomic<KxLogClock::SourceT> g_clock{nullptr};

// Stands in for a missing write hook. Level and mode are dropped, and the text needs no null check
// because sync passes the data of a non-empty string.
void WriteToStandardError(unsigned, int, char* text) {
    std::cerr << text;
}

// Size in bytes of the buffer Format prints into, terminator included, so longer output is cut at
// 32767 characters.
constexpr std::size_t kFormatBufferSize = 32768;

// Copies the unread characters of a stream buffer to `out` up to a stop byte
// and leaves the read position where it was. A buffer that cannot tell its
// position is left alone, so nothing is ever consumed.
void PeekInto(std::string& out, std::streambuf* sb, int stop1, int stop2) {
    if (!sb) return;
    // A seek by zero reports the read position without moving it; -1 means the buffer cannot seek,
    // and reading on would consume input for good.
    const auto start = sb->pubseekoff(0, std::ios::cur, std::ios::in);
    if (start == std::streampos(std::streamoff(-1))) return;
    for (;;) {
        const int c = sb->sgetc();
        // A zero byte ends the copy whatever the stops are, so callers with one stop byte pass 0
        // as the other.
        if (c == std::char_traits<char>::eof() || c == 0 || c == stop1 || c == stop2) break;
        out.push_back(static_cast<char>(c));
        sb->sbumpc();
    }
    // Returns by absolute position, since the loop has moved the read pointer past everything it
    // copied.
    sb->pubseekpos(start, std::ios::in);
}

} // namespace

// ---------------------------------------------------------------------------
// Clock

namespace KxLogClock {
void SetSource(SourceT source) {
    g_clock.store(source);
}
plat::SystemTime Now() {
    const SourceT source = g_clock.load();
    return source ? source() : plat::local_time();
}
} // namespace KxLogClock

// ---------------------------------------------------------------------------
// KxLogStrstreambufC

KxLogStrstreambufC::KxLogStrstreambufC() : std::stringbuf(std::ios::out) {}

// Sends text that is still pending. After a KxLogStreamC has synced in its own destructor the
// buffer is empty and the hook is not called a second time.
KxLogStrstreambufC::~KxLogStrstreambufC() {
    KxLogStrstreambufC::sync();
}

// Returns the old level so that a caller can restore it. Unlike the mode, the level survives a
// sync and holds for later statements too.
unsigned KxLogStrstreambufC::SetMessageLevel(unsigned level) {
    const unsigned previous = m_MessageLevel;
    m_MessageLevel = level;
    return previous;
}

// The mode reaches the write hook as its flags; KxLogFileC::DebugOut takes bit 1 for the file and
// 2, 4 and 8 for its boxes. It lasts until the next sync, which sets it back to 1.
unsigned KxLogStrstreambufC::SetMode(unsigned mode) {
    const unsigned previous = m_Mode;
    m_Mode = mode;
    return previous;
}

// With no hook the threshold is one above the message's own level: level 3 gives 4, and 3 < 4 lets
// the message through.
unsigned KxLogStrstreambufC::GetDebugLevel() const {
    const KxDBGetLevelFnT get = g_get_level.load();
    return get ? get() : m_MessageLevel + 1;
}

// Returns the level in force before the call; without a set hook nothing changes.
unsigned KxLogStrstreambufC::SetDebugLevel(unsigned level) {
    const unsigned previous = GetDebugLevel();
    if (const KxDBSetLevelFnT set = g_set_level.load()) set(level);
    return previous;
}

// A null name is passed on as it is; KxLogFileC::SetLogName takes it as a request to rebuild the
// name from its root.
void KxLogStrstreambufC::SetLogFileName(const char* name) {
    if (const KxDBSetLogNameFnT set = g_set_name.load()) set(name);
}

// The comparison is strict: debug level 1 admits message level 0 alone, and debug level 0 admits
// nothing.
bool KxLogStrstreambufC::IsValidDebugLevel() const {
    return m_MessageLevel < GetDebugLevel();
}

bool KxLogStrstreambufC::HasPendingText() const {
    return pptr() > pbase();
}

// A null argument is ignored here and in the setters below, so a stream built with null hooks
// keeps those already installed. What is installed applies to every stream in the process.
void KxLogStrstreambufC::SetDBFn(KxDBFnT fn) {
    if (fn) g_write.store(fn);
}
void KxLogStrstreambufC::GetDBFn(KxDBFnT* fn) const {
    if (fn) *fn = g_write.load();
}
void KxLogStrstreambufC::SetDBSetLogNameFn(KxDBSetLogNameFnT fn) {
    if (fn) g_set_name.store(fn);
}
void KxLogStrstreambufC::GetDBSetLogNameFn(KxDBSetLogNameFnT* fn) const {
    if (fn) *fn = g_set_name.load();
}
void KxLogStrstreambufC::SetDBSetLevelFn(KxDBSetLevelFnT fn) {
    if (fn) g_set_level.store(fn);
}
void KxLogStrstreambufC::GetDBSetLevelFn(KxDBSetLevelFnT* fn) const {
    if (fn) *fn = g_set_level.load();
}
void KxLogStrstreambufC::SetDBGetLevelFn(KxDBGetLevelFnT fn) {
    if (fn) g_get_level.store(fn);
}
void KxLogStrstreambufC::GetDBGetLevelFn(KxDBGetLevelFnT* fn) const {
    if (fn) *fn = g_get_level.load();
}

// Ends a statement: reached through flush, std::endl and both destructors. It reports success
// whatever the hook does, as the hook returns nothing.
int KxLogStrstreambufC::sync() {
    KxDBFnT write = g_write.load();
    if (!write) write = WriteToStandardError;
    // The hook works on this copy, which stays valid and writable after the buffer has been
    // cleared.
    std::string text(pbase(), pptr());
    // The buffer is reused for the next statement; clear it before the hook
    // runs so that a hook logging through another stream sees a clean state.
    str(std::string());
    // The mode is taken and reset before the hook runs, so it covers one sync, even one with no
    // text.
    const unsigned mode = m_Mode;
    m_Mode = 1;
    // Skipping empty text keeps a flush that follows std::endl from writing a blank statement.
    if (!text.empty()) write(m_MessageLevel, static_cast<int>(mode), text.data());
    return 0;
}

// ---------------------------------------------------------------------------
// KxLogStreamC

KxLogStreamC::KxLogStreamC(KxDBFnT write, KxDBSetLogNameFnT set_name, KxDBSetLevelFnT set_level,
                           KxDBGetLevelFnT get_level) {
    m_Buffer.SetDBFn(write);
    m_Buffer.SetDBSetLogNameFn(set_name);
    m_Buffer.SetDBSetLevelFn(set_level);
    m_Buffer.SetDBGetLevelFn(get_level);
    m_Buffer.SetMode(1);
}

// Completes an unfinished statement: pending text gets a line end, and std::endl syncs it to the
// hook. The ostream goes before m_Buffer, which it points to. The last pubsync normally finds
// nothing left to send.
KxLogStreamC::~KxLogStreamC() {
    if (m_pOstream) {
        if (m_Buffer.HasPendingText()) *m_pOstream << std::endl;
        m_pOstream->flush();
        m_pOstream.reset();
    }
    m_Buffer.pubsync();
}

// Built on first use, so a filtered statement does not pay for an ostream. Flags set on it last as
// long as this stream object.
std::ostream& KxLogStreamC::GetOstream() {
    if (!m_pOstream) m_pOstream = std::make_unique<std::ostream>(&m_Buffer);
    return *m_pOstream;
}

// Skips the formatting when the level is filtered out; the caller has evaluated the argument by
// then all the same.
template <typename T> KxLogStreamC& KxLogStreamC::Insert(const T& value) {
    if (m_Buffer.IsValidDebugLevel()) GetOstream() << value;
    return *this;
}

// std::endl arrives here. In a filtered statement it is not run, so it causes no sync either.
KxLogStreamC& KxLogStreamC::operator<<(std::ostream& (*manip)(std::ostream&)) {
    if (m_Buffer.IsValidDebugLevel()) manip(GetOstream());
    return *this;
}
KxLogStreamC& KxLogStreamC::operator<<(std::ios& (*manip)(std::ios&)) {
    if (m_Buffer.IsValidDebugLevel()) manip(GetOstream());
    return *this;
}
KxLogStreamC& KxLogStreamC::operator<<(std::ios_base& (*manip)(std::ios_base&)) {
    if (m_Buffer.IsValidDebugLevel()) manip(GetOstream());
    return *this;
}
// The standard leaves the manipulators' types unnamed, so decltype of a sample call supplies them;
// the sample argument has no effect.
KxLogStreamC& KxLogStreamC::operator<<(decltype(std::setw(0)) manip) {
    return Insert(manip);
}
KxLogStreamC& KxLogStreamC::operator<<(decltype(std::setprecision(0)) manip) {
    return Insert(manip);
}
KxLogStreamC& KxLogStreamC::operator<<(decltype(std::setbase(0)) manip) {
    return Insert(manip);
}
KxLogStreamC& KxLogStreamC::operator<<(decltype(std::setfill('0')) manip) {
    return Insert(manip);
}
KxLogStreamC& KxLogStreamC::operator<<(decltype(std::setiosflags(std::ios::dec)) manip) {
    return Insert(manip);
}
KxLogStreamC& KxLogStreamC::operator<<(decltype(std::resetiosflags(std::ios::dec)) manip) {
    return Insert(manip);
}
KxLogStreamC& KxLogStreamC::operator<<(int value) {
    return Insert(value);
}
KxLogStreamC& KxLogStreamC::operator<<(double value) {
    return Insert(value);
}
KxLogStreamC& KxLogStreamC::operator<<(const char* text) {
    // Mend: a null text is written as "(null)"; streaming it crashed.
    if (m_Buffer.IsValidDebugLevel()) GetOstream() << (text ? text : "(null)");
    return *this;
}
KxLogStreamC& KxLogStreamC::operator<<(const std::string& text) {
    return Insert(text);
}
KxLogStreamC& KxLogStreamC::operator<<(char value) {
    return Insert(value);
}
KxLogStreamC& KxLogStreamC::operator<<(unsigned int value) {
    return Insert(value);
}
// The width of unsigned long differs between platforms, so it is widened to 64 bits. The qualified
// call selects this file's operator over the standard member.
KxLogStreamC& KxLogStreamC::operator<<(unsigned long value) {
    if (m_Buffer.IsValidDebugLevel()) KxStreamOps::operator<<(GetOstream(), uint64_t(value));
    return *this;
}
KxLogStreamC& KxLogStreamC::operator<<(unsigned long long value) {
    if (m_Buffer.IsValidDebugLevel()) KxStreamOps::operator<<(GetOstream(), uint64_t(value));
    return *this;
}
// Negative values print as sign and magnitude in every base: -255 in hex gives "-ff", not its
// two's complement digits.
KxLogStreamC& KxLogStreamC::operator<<(long value) {
    if (m_Buffer.IsValidDebugLevel()) KxStreamOps::operator<<(GetOstream(), int64_t(value));
    return *this;
}
KxLogStreamC& KxLogStreamC::operator<<(long long value) {
    if (m_Buffer.IsValidDebugLevel()) KxStreamOps::operator<<(GetOstream(), int64_t(value));
    return *this;
}
KxLogStreamC& KxLogStreamC::operator<<(const void* pointer) {
    return Insert(pointer);
}
KxLogStreamC& KxLogStreamC::operator<<(unsigned short value) {
    return Insert(value);
}
// Written as a character, not a number: 65 appears as "A".
KxLogStreamC& KxLogStreamC::operator<<(unsigned char value) {
    return Insert(static_cast<char>(value));
}

// The four labels below are plain text; they leave the message level alone and are filtered like
// other insertions.
KxLogStreamC& KxLogStreamC::_LogAssert() {
    return Insert(" ASSERT: ");
}
KxLogStreamC& KxLogStreamC::_LogError() {
    return Insert(" ERROR: ");
}
KxLogStreamC& KxLogStreamC::_LogWarning() {
    return Insert(" WARNING: ");
}
KxLogStreamC& KxLogStreamC::_LogInfo() {
    return Insert(" INFO: ");
}

KxLogStreamC& KxLogStreamC::_LogThread() {
    if (m_Buffer.IsValidDebugLevel()) {
        std::ostream& os = GetOstream();
        // Saved and restored so that std::hex does not change how later numbers in the statement
        // print.
        const std::ios::fmtflags saved = os.flags();
        os << " thread: 0x" << std::hex << plat::current_thread_id();
        os.flags(saved);
    }
    return *this;
}

KxLogStreamC& KxLogStreamC::PeekString(const std::istream& stream) {
    if (m_Buffer.IsValidDebugLevel() && !stream.fail()) {
        std::string text;
        // Copies up to a 0xFF byte, a zero byte or the end of input. The stream is const, yet its
        // buffer can be moved and put back.
        PeekInto(text, stream.rdbuf(), 0xFF, 0);
        GetOstream() << text;
    }
    return *this;
}

// The level goes in first because the check depends on it. The mode is set after the check, so a
// filtered call leaves no mode behind for the next statement. Text already pending in the buffer
// goes out together with this call's text.
void KxLogStreamC::Format(unsigned level, unsigned mode, const char* format, ...) {
    m_Buffer.SetMessageLevel(level);
    if (!m_Buffer.IsValidDebugLevel()) return;
    m_Buffer.SetMode(mode);
    // Zero-filled, so a null format yields an empty line.
    std::vector<char> text(kFormatBufferSize, '\0');
    if (format) {
        va_list args;
        va_start(args, format);
        std::vsnprintf(text.data(), text.size(), format, args);
        va_end(args);
    }
    GetOstream() << text.data() << std::endl;
}

void KxLogStreamC::flush() {
    if (m_pOstream) m_pOstream->flush();
}

// Creates the ostream whatever the level, so flags set ahead of a statement are kept. The lock
// keeps two setf calls on one stream apart; insertions do not take it.
std::ios::fmtflags KxLogStreamC::setf(std::ios::fmtflags flags) {
    std::lock_guard<std::mutex> guard(m_FlagsLock);
    return GetOstream().setf(flags);
}

std::ios::fmtflags KxLogStreamC::setf(std::ios::fmtflags flags, std::ios::fmtflags mask) {
    std::lock_guard<std::mutex> guard(m_FlagsLock);
    return GetOstream().setf(flags, mask);
}

unsigned KxLogStreamC::GetDebugLevel() {
    // As a fresh statement (message level 0) sees it.
    const KxDBGetLevelFnT get = g_get_level.load();
    return get ? get() : 1;
}

void KxLogStreamC::GetHooks(KxDBFnT* write, KxDBSetLogNameFnT* set_name, KxDBSetLevelFnT* set_level,
                            KxDBGetLevelFnT* get_level) {
    if (write) *write = g_write.load();
    if (set_name) *set_name = g_set_name.load();
    if (set_level) *set_level = g_set_level.load();
    if (get_level) *get_level = g_get_level.load();
}

// Returns the stream so that insertions can follow in the same expression, judged by the new
// level.
KxLogStreamC& KxSetMessageLevel(KxLogStreamC& stream, unsigned level) {
    stream.GetBuffer().SetMessageLevel(level);
    return stream;
}
// Lets a temporary stream head the chain. Inside, the named parameter is an lvalue, so the
// overload above is called, not this one. The result is usable until the full expression ends,
// when the temporary's destructor sends the text.
KxLogStreamC& KxSetMessageLevel(KxLogStreamC&& stream, unsigned level) {
    return KxSetMessageLevel(stream, level);
}
KxLogStreamC& KxSetMessageMode(KxLogStreamC& stream, unsigned mode) {
    stream.GetBuffer().SetMode(mode);
    return stream;
}
KxLogStreamC& KxSetMessageMode(KxLogStreamC&& stream, unsigned mode) {
    return KxSetMessageMode(stream, mode);
}

// ---------------------------------------------------------------------------
// KxLogUtilsC

std::ostream& KxLogUtilsC::TimeStamp(std::ostream& os) {
    const plat::SystemTime now = KxLogClock::Now();
    // Fixes decimal and right alignment whatever the caller had set: 9 h 5 min 7 s 45 ms prints as
    // "09:05:07.045 " even on a hex stream.
    const std::ios::fmtflags saved = os.flags(std::ios::dec | std::ios::right);
    os.fill('0');
    os << std::setw(2) << now.wHour << ':' << std::setw(2) << now.wMinute << ':' << std::setw(2)
       << now.wSecond << '.' << std::setw(3) << now.wMilliseconds << ' ';
    os.flags(saved);
    return os;
}

std::ostream& KxLogUtilsC::DateStamp(std::ostream& os) {
    const plat::SystemTime now = KxLogClock::Now();
    const std::ios::fmtflags saved = os.flags(std::ios::dec | std::ios::right);
    os.fill('0');
    // Day, month, year with backslashes between: day 7 of month 3 begins " 07\03\".
    os << ' ' << std::setw(2) << now.wDay << '\\' << std::setw(2) << now.wMonth << '\\'
       << std::setw(4) << now.wYear << ' ';
    os.flags(saved);
    return os;
}

// Name and date come from one clock reading. KxLogFileC::PSetName relies on that: its file name
// and m_Day cannot fall on different sides of midnight.
const char* KxLogUtilsC::GetDayOfWeek(plat::SystemTime* out) {
    static const char* const kNames[7] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};
    const plat::SystemTime now = KxLogClock::Now();
    if (out) *out = now;
    return kNames[now.wDayOfWeek % 7];
}

// ---------------------------------------------------------------------------
// String stream helpers

char* KxNewStringFromStream(std::ostream& stream) {
    // The caller owns the result and frees it with delete[]. A stream not backed by a stringbuf
    // gives an empty string, not null.
    std::string text;
    if (auto* sb = dynamic_cast<std::stringbuf*>(stream.rdbuf())) {
        text = sb->str();
        // Cuts at the write position, since a rewound buffer still holds older text: "abcdef",
        // seekp(0), then "xy" gives "xy".
        const auto put = sb->pubseekoff(0, std::ios::cur, std::ios::out);
        if (put != std::streampos(std::streamoff(-1)) &&
            static_cast<std::size_t>(std::streamoff(put)) < text.size())
            text.resize(static_cast<std::size_t>(std::streamoff(put)));
    }
    char* copy = new char[text.size() + 1];
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    return copy;
}

std::ostream& KxPeekString(std::ostream& out, std::istream& in, char stop) {
    if (in.fail()) return out;
    std::string text;
    // The buffer returns characters as 0 to 255, so a stop above 127 would not match if passed as
    // a negative char.
    PeekInto(text, in.rdbuf(), static_cast<unsigned char>(stop), 0);
    out << text;
    return out;
}

// ---------------------------------------------------------------------------
// 64-bit and sized operators

namespace KxStreamOps {

// Fills the array from its end towards the front, as division yields the lowest digit first. The
// longest case, 22 octal digits plus a prefix, fits well within 72.
std::ostream& operator<<(std::ostream& os, uint64_t value) {
    const std::ios::fmtflags flags = os.flags();
    const std::ios::fmtflags basefield = flags & std::ios::basefield;
    const unsigned base = basefield == std::ios::oct ? 8 : basefield == std::ios::hex ? 16 : 10;
    const char* digits = (flags & std::ios::uppercase) ? "0123456789ABCDEF" : "0123456789abcdef";
    char text[72];
    std::size_t at = sizeof(text) - 1;
    text[at] = '\0';
    // Runs at least once so that zero prints as "0". For 255 in hex it stores f, then f again from
    // 15.
    do {
        text[--at] = digits[value % base];
        value /= base;
    } while (value != 0);
    // Octal zero gets no prefix as it already begins with 0. Hex gets "0x" for zero too, with a
    // small x even when the digits are upper case.
    if (flags & std::ios::showbase) {
        if (base == 8 && text[at] != '0') {
            text[--at] = '0';
        } else if (base == 16) {
            text[--at] = 'x';
            text[--at] = '0';
        }
    }
    // Goes out as text, so the stream's width and fill apply to prefix and digits together.
    return std::operator<<(os, text + at);
}

std::ostream& operator<<(std::ostream& os, int64_t value) {
    uint64_t magnitude = static_cast<uint64_t>(value);
    // put() ignores the width, so it applies to the digits alone.
    if (value < 0) {
        os.put('-');
        // Negating in unsigned arithmetic also covers the smallest int64_t, whose magnitude no
        // int64_t can hold. With width 4 and fill '0', -42 prints as "-0042".
        magnitude = 0 - magnitude;
    } else if (os.flags() & std::ios::showpos) {
        os.put('+');
    }
    return operator<<(os, magnitude);
}

// Reads straight from the stream buffer, skipping white space itself whatever skipws says. A
// stream not good on entry fails and leaves value untouched.
std::istream& operator>>(std::istream& is, uint64_t& value) {
    std::streambuf* sb = is.rdbuf();
    if (!is.good() || !sb) {
        is.setstate(std::ios::failbit);
        return is;
    }
    constexpr int kEof = std::char_traits<char>::eof();
    int c = sb->sgetc();
    while (c != kEof && std::isspace(static_cast<unsigned char>(c)))
        c = sb->snextc();

    const std::ios::fmtflags basefield = is.flags() & std::ios::basefield;
    unsigned base = basefield == std::ios::oct ? 8 : basefield == std::ios::hex ? 16 : 10;
    static const char kDigits[] = "0123456789ABCDEF";
    uint64_t result = 0;
    bool taken = false;
    for (;;) {
        // End of input after some digits sets eofbit alone, so the number still counts as read.
        if (c == kEof) {
            is.setstate(std::ios::eofbit);
            break;
        }
        const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // strchr would also match the table's terminator, so a zero character is excluded first.
        const char* digit = upper != '\0' ? std::strchr(kDigits, upper) : nullptr;
        if (digit && static_cast<unsigned>(digit - kDigits) < base) {
            result = result * base + static_cast<unsigned>(digit - kDigits);
        } else if (c == 'x' && result == 0) {
            // Switches to hex even on a decimal stream: "0x1F" takes 0, then x while the result is
            // still 0, then 1 and F, giving 31.
            base = 16;
        } else {
            // "12,5" yields 12 and leaves the comma as the next character.
            break; // left in the stream
        }
        taken = true;
        c = sb->snextc();
    }
    value = result;
    // Mend: without a character taken the stream fails; left good at the
    // end of the input, a reading loop would never end.
    if (!taken) is.setstate(std::ios::failbit);
    return is;
}

std::istream& operator>>(std::istream& is, uint16_t& value) {
    unsigned int read = 0;
    // Names the standard member explicitly; a plain >> would also consider the overloads of this
    // namespace.
    is.operator>>(read);
    value = static_cast<uint16_t>(read);
    return is;
}

std::istream& operator>>(std::istream& is, uint32_t& value) {
    unsigned int read = 0;
    // Where uint32_t is unsigned int, a plain >> here would pick this very function and recurse
    // without end.
    is.operator>>(read);
    value = static_cast<uint32_t>(read);
    return is;
}

std::istream& operator>>(std::istream& is, int16_t& value) {
    int read = 0;
    is.operator>>(read);
    value = static_cast<int16_t>(read);
    return is;
}

// A failed read still assigns: 0 when no number was found, or the nearest int limit when it was
// out of range. The stream's failbit tells such a result from a real value.
std::istream& operator>>(std::istream& is, int32_t& value) {
    int read = 0;
    is.operator>>(read);
    value = static_cast<int32_t>(read);
    return is;
}

} // namespace KxStreamOps
