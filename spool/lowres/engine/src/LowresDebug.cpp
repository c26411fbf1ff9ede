// The engine's trace: entry and return lines indented per call depth with
// the time spent in each traced call, formatted lines and hex dumps. Every
// finished line goes to debmes, which discards it unless a sink is set.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "lowres/LowResUtil.h"

namespace LowResNS {

// Starts on, yet nothing is formatted until SetDebugSink supplies a sink, because Active needs
// both.
int DbPrintoutOn = 1;

namespace {

LRSdebugSink g_sink = nullptr;

constexpr int kTabSize = 256;
constexpr int kFrames = 256;
constexpr std::size_t kDumpLimit = 250;

// The indent itself, two spaces per open call; its length is the only record of the printed depth.
char TabLevel[kTabSize] = "";

// Times of one open call; callees sums the whole time of the calls it made directly, so that it
// can be taken off.
struct Frame {
    uint32_t entry;
    uint32_t start;
    uint32_t callees;
};
Frame g_stack[kFrames];
// Set on first use. The first array element is a base frame belonging to no traced call, so the
// outermost call uses the second.
Frame* Sp = nullptr;

Frame* Current() {
    if (!Sp) Sp = g_stack;
    return Sp;
}

// Appends to a dump line while it is below its limit.
void Append(std::string& line, const char* text) {
    if (line.size() >= kDumpLimit) return;
    line += text;
    if (line.size() > kDumpLimit) line.resize(kDumpLimit);
}

// Lines are only formatted when the trace is on and somebody takes them.
bool Active() {
    return DbPrintoutOn && g_sink;
}

// Values are widened to unsigned long, so a format needs the l modifier. Sixteen values go on a
// row, rows end in a carriage return, and the loop stops once the line reaches kDumpLimit. A null
// pointer prints the heading alone.
template <typename T> void Dump(const char* label, int count, const T* values, const char* format) {
    if (!Active()) return;
    std::string line;
    char chunk[64];
    Append(line, TabLevel);
    Append(line, label ? label : "");
    std::snprintf(chunk, sizeof chunk, "(@%08lx) for %d\r",
                  static_cast<unsigned long>(reinterpret_cast<uintptr_t>(values)), count);
    Append(line, chunk);
    Append(line, TabLevel);
    for (int i = 0; values && i < count && line.size() < kDumpLimit; ++i) {
        std::snprintf(chunk, sizeof chunk, format, static_cast<unsigned long>(values[i]));
        Append(line, chunk);
        if ((i + 1) % 16 == 0) {
            Append(line, "\r");
            Append(line, TabLevel);
        }
    }
    debmes(0, line.c_str());
}

} // namespace

LRSdebugSink SetDebugSink(LRSdebugSink sink) {
    LRSdebugSink previous = g_sink;
    g_sink = sink;
    return previous;
}

void debmes(int level, const char* text) {
    if (g_sink) g_sink(level, text ? text : "");
}

void SetDbPrintout(const char* reason, int on) {
    // Switched on for the moment so that the notice reaches the sink even when the trace was off
    // or is being turned off.
    DbPrintoutOn = 1;
    dbPrintf("DEBUG PRINTOUT set to %s (%s)", on ? "TRUE" : "FALSE", reason ? reason : "");
    DbPrintoutOn = on;
}

void FuncTrace(const char* function) {
    Current();
    // Taken before the line is sent, so the sink's time counts towards the function being entered.
    const uint32_t now = GetTimeStamp();
    if (Active()) {
        char line[512];
        std::snprintf(line, sizeof line, "%sINTO %s()\r", TabLevel, function ? function : "");
        debmes(0, line);
    }
    // The INTO line is sent before the indent grows and the RETURN line after it shrinks, so the
    // two align. The indent stops at 254 characters to leave room for the terminator, and Sp stops
    // at the last frame.
    const std::size_t depth = std::strlen(TabLevel);
    if (depth + 2 < kTabSize) std::strcat(TabLevel, "  ");
    if (Sp < g_stack + kFrames - 1) ++Sp;
    Sp->entry = now;
    Sp->start = now;
    Sp->callees = 0;
}

void FuncReturns(const char* function) {
    const std::size_t depth = std::strlen(TabLevel);
    if (depth >= 2) TabLevel[depth - 2] = '\0';
    Frame* frame = Current();
    const uint32_t now = GetTimeStamp();
    // Unsigned subtraction stays right when the time stamp wraps once. For a call entered at 100
    // whose callees took 30, a return at 150 prints 20 and charges 50 to the caller.
    const uint32_t whole = now - frame->entry;
    if (Active()) {
        char line[512];
        std::snprintf(line, sizeof line, "%sRETURN %s %ld\r", TabLevel, function ? function : "",
                      static_cast<long>(now - frame->start - frame->callees));
        debmes(0, line);
    }
    // The base frame has no caller to charge, and a return without a matching entry leaves Sp
    // there.
    if (Sp > g_stack) {
        --Sp;
        Sp->callees += whole;
    }
}

void dbPrintf(const char* format, ...) {
    if (!Active() || !format) return;
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // The indent and line end are added outside the fixed buffer, so only the formatted text is
    // cut, at 1023 characters.
    std::string line = TabLevel;
    line += text;
    line += "\r";
    debmes(0, line.c_str());
}

void PrintPixels(const char* label, int count, const uint8_t* bytes) {
    Dump(label, count, bytes, "%02lx,");
}
void PrintAccum(const char* label, int count, const uint32_t* values) {
    Dump(label, count, values, "%08lx,");
}
void PrintShortList(const char* label, int count, const uint16_t* values) {
    Dump(label, count, values, "%04lx,");
}

} // namespace LowResNS
