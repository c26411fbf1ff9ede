// The debug monitor. States: off -> on (EnableOutput) -> initialised on the
// first line (the file starts empty) -> off through pClose. The lock keeps
// lines whole and in one order in both outputs.
#include "KxMonitor.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/notify.h"
#include "platform/thread.h"

namespace kxsup {

// A relative name is looked up in the current folder at each open, so a change of folder between
// two lines sends them to different files.
const char* g_MonitorFileName = "debug.log";

namespace {

// vsnprintf cuts longer text to 1039 characters plus the terminator, so a line that ends in a
// newline loses it when it is cut.
constexpr int kTextSize = 1040;
constexpr int kFileNameSize = 272;

bool g_enabled = false;
bool g_initialised = false;
// Null until Initialise makes it and again after pClose, which is why p and Log_File check
// g_initialised before they lock it.
std::unique_ptr<std::recursive_mutex> g_lock;

const char* const kMonths[] = {"January",   "February", "March",    "April",
                               "May",       "June",     "July",     "August",
                               "September", "October",  "November", "December"};

// "14:05 on 3 March 2006".
std::string LongTime(const plat::SystemTime& t) {
    char buf[64];
    // A month outside 1 to 12 falls back to index 0 (January), so the table is never read out of
    // bounds.
    const int month = (t.wMonth >= 1 && t.wMonth <= 12) ? t.wMonth - 1 : 0;
    std::snprintf(buf, sizeof buf, "%02d:%02d on %d %s %d", t.wHour, t.wMinute, t.wDay,
                  kMonths[month], t.wYear);
    return buf;
}

// The program's command line, as the arguments joined by blanks.
std::string CommandLine(std::string& first) {
    // Linux ends each argument in this file with a NUL, so it is read whole in binary and split
    // there. The bytes "kx\0-a\0" give first = "kx" and the line "kx -a"; the last NUL moves pos
    // to the end and stops the loop.
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string line;
    std::size_t pos = 0;
    bool firstArg = true;
    while (pos < all.size()) {
        const std::size_t end = all.find('\0', pos);
        const std::string arg =
            all.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        if (firstArg) first = arg;
        if (!firstArg) line += ' ';
        line += arg;
        firstArg = false;
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    return line;
}

void WriteLine(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
    // Opening and closing for each line gets the text out of the stdio buffer before the call
    // returns, and append mode puts it after whatever Log_File copied. When the open fails, the
    // line still reaches stdout.
    if (FILE* f = std::fopen(g_MonitorFileName, "ab")) {
        std::fputs(line.c_str(), f);
        std::fclose(f);
    }
}

void Initialise() {
    // Must be set before the calls to p below: p calls Initialise while this is false, so setting
    // it later would recurse without end.
    g_initialised = true;
    g_lock = std::make_unique<std::recursive_mutex>();
    {
        std::lock_guard<std::recursive_mutex> guard(*g_lock);
        // Opening with "wb" empties the file; every later open appends.
        if (FILE* f = std::fopen(g_MonitorFileName, "wb")) std::fclose(f);
    }
    p("DEBUG MONITOR started at %s.\n\n", LongTime(plat::local_time()).c_str());
    p_header();
}

} // namespace

void EnableOutput() {
    g_enabled = true;
}

void p(const char* format, ...) {
    if (!g_enabled || !format) return;
    // Runs before this call's own text is written, so the start line and the executable details
    // come first in the file.
    if (!g_initialised) Initialise();
    char text[kTextSize];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    const plat::SystemTime t = plat::local_time();
    char prefix[64];
    // Gives for example "14:05:09:007 0x1a2b ". The prefix goes in once per call, not once per
    // line of text, so a format with inner newlines has it on its first line alone.
    std::snprintf(prefix, sizeof prefix, "%02d:%02d:%02d:%03d 0x%04x ", t.wHour, t.wMinute,
                  t.wSecond, t.wMilliseconds, plat::current_thread_id());
    const std::string line = std::string(prefix) + text;
    // Text and prefix are built in local buffers, so the lock is held just for the two writes.
    std::lock_guard<std::recursive_mutex> guard(*g_lock);
    WriteLine(line);
}

// Takes the hour from system_time, while the prefix that p adds comes from local_time, so the two
// may differ. The leading newline leaves that prefix alone on its line and starts TIME on the
// next.
void pTime() {
    const plat::SystemTime t = plat::system_time();
    p("\nTIME: %02d:%02d\n", t.wHour, t.wMinute);
}

// Finds the executable through the first argument. When that is empty or stat cannot find it, as
// with a bare command name that is not in the current folder, no details are written. The time
// printed is st_mtim, the file's last modification.
void p_header() {
    std::string path;
    const std::string line = CommandLine(path);
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return;
    p("---------------- Executable Details --------------------\n");
    p("File Path: \"%s\"\n", path.c_str());
    plat::SystemTime written;
    if (plat::file_time_to_system_time(plat::file_time_from_unix(st.st_mtim.tv_sec), written))
        p("Created at: %s\n", LongTime(written).c_str());
    p("Command Line: %s\n", line.c_str());
    p("---------------- Executable Details --------------------\n\n");
}

// The format yields the name of a file, whose bytes are copied into the monitor file without the
// prefix p adds. Stdout gets just a note with the name, and so do failures to open either file.
void Log_File(const char* format, ...) {
    if (!g_enabled || !format) return;
    // Mend: a copy before the first p finds no lock made yet and a monitor
    // file of an earlier run; it starts the monitor as that first p does.
    if (!g_initialised) Initialise();
    char name[kFileNameSize];
    va_list args;
    va_start(args, format);
    std::vsnprintf(name, sizeof name, format, args);
    va_end(args);
    std::lock_guard<std::recursive_mutex> guard(*g_lock);
    FILE* in = std::fopen(name, "rb");
    if (!in) {
        std::printf("Could not open the file for logging: \"%s\"\n", name);
        return;
    }
    FILE* out = std::fopen(g_MonitorFileName, "ab");
    if (!out) {
        std::printf("Debug file is not open. Returning (void)\n");
        std::fclose(in);
        return;
    }
    std::printf("Logging the file: \"%s\"\n", name);
    std::string head = std::string("\n") + name;
    // The newline counts towards the 80, so name and padding fill 79 columns: "a.txt" makes a head
    // of 6 and gets 74 underscores. A name of 79 characters or more gets none.
    while (head.size() < 80)
        head += '_';
    head += "\n|\n";
    std::fputs(head.c_str(), out);
    char block[1024];
    std::size_t n;
    // fread returns the bytes it got, so a short last block is written at its true length: 2500
    // bytes go out as 1024, 1024 and 452.
    while ((n = std::fread(block, 1, sizeof block, in)) > 0)
        std::fwrite(block, 1, n, out);
    std::fputs(("\n|" + std::string(79, '_') + "\n\n").c_str(), out);
    std::fclose(in);
    std::fclose(out);
    std::fflush(stdout);
}

// Clearing g_initialised as well means that the first line after another EnableOutput runs
// Initialise again, with a new lock and an emptied file.
void pClose() {
    if (!g_enabled) return;
    g_lock.reset();
    g_enabled = false;
    g_initialised = false;
}

// Independent of EnableOutput: the box appears even when the monitor is off, and nothing is
// logged. A null format shows an empty text.
void Say(const char* format, ...) {
    char text[kTextSize] = "";
    if (format) {
        va_list args;
        va_start(args, format);
        std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
    }
    plat::message_box(text, "",
                      plat::kMbIconInformation | plat::kMbTaskModal | plat::kMbSetForeground);
}

} // namespace kxsup
