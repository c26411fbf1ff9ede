/*
 * Turns the command lines of two child programs into option structs and builds the usage texts
 * shown when a line is refused. One parser walks its arguments once, echoing them and noting
 * problems in flags, and gives its verdict only after the loop, so a faulty argument doesn't stop
 * the rest from being echoed. The other reports nothing but an empty line and skips what it can't
 * use. Both reset the output struct first, so nothing carries over between calls.
 */
#include "ChildArgs.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <strings.h>

namespace childproc {
namespace {

bool Is(const std::string& arg, const char* option) {
    return ::strcasecmp(arg.c_str(), option) == 0;
}

// Takes the leading decimal number and ignores what follows: "12ab" gives 12, and text without a
// number gives 0, the same as a real 0.
int Number(const std::string& s) {
    return static_cast<int>(std::strtol(s.c_str(), nullptr, 10));
}

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
    // vsnprintf cuts at 511 characters plus the terminator. A long path is therefore shortened in
    // the echo only; parsed values come straight from the arguments.
    char buffer[512];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buffer, sizeof buffer, format, ap);
    va_end(ap);
    return buffer;
}

} // namespace

ChildParse ParseChildArgs(const std::vector<std::string>& args, ChildArgs& out, std::string* echo) {
    out = ChildArgs{};
    bool tooMany = false;
    bool missingValue = false;
    auto say = [&](const std::string& text) {
        if (echo) *echo += text;
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        const bool hasNext = i + 1 < args.size();
        // Empty for the last argument so that the echo has something to print; hasNext is what
        // tells a missing value from an empty one.
        const std::string next = hasNext ? args[i + 1] : std::string();
        say(Format("Arg %d = %s\r\nfollowed by - %s", static_cast<int>(i + 1), a.c_str(),
                   next.c_str()));
        // Mend: an option whose value is missing would read past the
        // arguments; the line is refused with the usage text.
        auto value = [&](const char* form) -> bool {
            // The next argument counts as the value whatever it looks like: "-ChangeQueue -error"
            // names the queue "-error" and doesn't set the error flag.
            if (!hasNext) {
                missingValue = true;
                return false;
            }
            say(Format(form, a.c_str(), next.c_str()));
            // Steps over the value, and the loop's own increment then reaches the next option.
            // Without this the value would be examined as an option too.
            ++i;
            return true;
        };
        auto addJob = [&](int offset) {
            // Both job forms share this limit, and parsing goes on after it is hit so that the
            // remaining arguments are still echoed.
            if (static_cast<int>(out.jobOffsets.size()) < kMaxJobs)
                out.jobOffsets.push_back(offset);
            else
                tooMany = true; // mend: a 17th job would overrun the 16-offset
                                // table; the line is refused with the usage text
        };
        if (Is(a, "-id")) {
            if (value("Found %s, cmd line buf arg is\n%s\n")) {
                out.base = static_cast<uint16_t>(Number(next));
                // Presence is kept apart from the number because "-id 0" is a given id, while base
                // is also 0 when the option is absent.
                out.haveBase = true;
            }
        } else if (Is(a, "-pid")) {
            if (value("Found %s, cmd line buf arg is\n%s\n")) {
                out.parent = static_cast<uint16_t>(Number(next));
                out.haveParent = true;
            }
        } else if (Is(a, "-fl")) {
            if (value("Found %s, cmd line buf arg is\n%s\n")) {
                out.usedFl = true;
                // Counts from 1: the first -fl gets offset 1, the third gets 3. The path itself is
                // only echoed.
                addJob(static_cast<int>(out.jobOffsets.size()) + 1);
            }
        } else if (Is(a, "-flx")) {
            // Two values are needed: with "-flx 3" at the end, i + 2 equals the size and the line
            // is refused. usedFlx stays unset here, so a cut-off -flx next to an -fl ends as
            // Usage, not BothJobForms.
            if (i + 2 >= args.size()) {
                missingValue = true;
                continue;
            }
            say(Format("Found %s, cmd line buf args are\n%s\n", a.c_str(),
                       (args[i + 1] + " " + args[i + 2]).c_str()));
            out.usedFlx = true;
            addJob(Number(args[i + 1]));
            // Skips the offset and the path; the loop's increment does the third step.
            i += 2;
        } else if (Is(a, "-time")) {
            if (value("Found %s, cmd line buf arg is\r\n%s\n")) out.time = Number(next);
        } else if (Is(a, "-ChangeQueue")) {
            if (value("Found %s, cmd line buf arg is\n%s\n")) {
                out.changeQueue = true;
                out.changeQueueName = next;
            }
        } else if (Is(a, "-quitsleep")) {
            if (value("Found %s, cmd line buf arg is\n%s\n")) out.quitSleep = Number(next);
        } else if (Is(a, "-error") || Is(a, "-status") || Is(a, "-Parallel") || Is(a, "-nojobs")) {
            // These four take no value, so i isn't moved and the following argument is read as an
            // option.
            say(Format("Found %s\n", a.c_str()));
            if (Is(a, "-error")) out.error = true;
            if (Is(a, "-status")) out.status = true;
            if (Is(a, "-Parallel")) out.parallel = true;
            if (Is(a, "-nojobs")) out.noJobs = true;
        }
    }
    // Comes before the usage test, so a line mixing both forms gets this result even when -id is
    // missing as well.
    if (out.usedFl && out.usedFlx) return ChildParse::BothJobForms;
    if (tooMany || missingValue || !out.haveBase || !out.haveParent || out.jobOffsets.empty())
        return ChildParse::Usage;
    say(Format("QID = %d, PID = %d", out.base, out.parent));
    return ChildParse::Run;
}

// Returns true even if no option was recognised; base and parent then stay 0 and the sleeps stay
// -1, which the caller treats as no sleep.
bool ParseKeepArgs(const std::vector<std::string>& args, KeepArgs& out) {
    out = KeepArgs{};
    if (args.empty()) return false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // A value is the next argument unless that is an option itself.
        const bool hasValue = i + 1 < args.size() && !args[i + 1].empty() && args[i + 1][0] != '-';
        // Moves on by one only, so in "-id -pid 7" the -id is dropped and -pid still gets its 7. A
        // negative number is refused as a value in the same way.
        if (!hasValue) continue;
        const std::string& v = args[i + 1];
        if (Is(a, "-id"))
            out.base = static_cast<uint16_t>(Number(v));
        else if (Is(a, "-pid"))
            out.parent = static_cast<uint16_t>(Number(v));
        else if (Is(a, "-fl"))
            out.jobFile = v;
        else if (Is(a, "-startsleep"))
            out.startSleep = Number(v);
        else if (Is(a, "-quitsleep"))
            out.quitSleep = Number(v);
        else
            continue;
        // Reached only when a known option took its value. An unknown one steps by one: in "-time
        // 5 -id 7" the 5 is looked at next, skipped, and -id is still found.
        ++i;
    }
    return true;
}

std::string ChildUsageText(int time) {
    std::string t = "Command line options:\r\n\r\n";
    t += Format("%s n\r\n    n = comms base for this process to use in all messages to "
                "Ostrel.\r\n\r\n",
                "-id");
    t += Format("%s n\r\n    n = comms id of parent process.\r\n\r\n", "-pid");
    t += Format("%s filepath\r\n    filepath is path of job to process (ignored).\r\n\r\n", "-fl");
    // Each option has its own Format call because one call holds at most 511 characters; a longer
    // entry would lose its end.
    t += Format("%s n filepath\r\n    n is comms offset to add to base when sending messages "
                "about this job.\r\n    filepath is path of job to process (ignored).\r\n    "
                "Argument can occur up to %d times.\r\n\r\n",
                "-flx", kMaxJobs);
    t +=
        Format("%s \r\n    forces multiple file output to occur in parallel.\r\n\r\n", "-Parallel");
    t += Format("%s n\r\n    n = delay period (in half-seconds) to use between progress messages "
                "(default = %d).\r\n\r\n",
                "-time", time);
    t += Format("%s \r\n    enables error options during runtime.\r\n\r\n", "-error");
    t += Format("%s \r\n    sends a status message during each job processed.\r\n\r\n", "-status");
    t += Format("%s string\r\n    sends a ChangeQueue message with the string provided.\r\n\r\n",
                "-ChangeQueue");
    t += Format("%s \r\n    forces all messages to be sent using the base comms channel, rather "
                "than a job's.\r\n\r\n",
                "-nojobs");
    t += Format("%s n\r\n    n is number of seconds to sleep before quitting.\r\n\r\n",
                "-quitsleep");
    // Upper bound on the text; the entries above stay below it, so it cuts only if the list grows.
    if (t.size() > 2047) t.resize(2047);
    return t;
}

// Lists more options than ParseKeepArgs stores: -time, -Parallel, -status, -ChangeQueue, -error
// and -flx appear here but are skipped there.
std::string KeepUsageText() {
    std::string t = "Command line options:\n\n";
    t += Format("%s n\n    n = delay period (in half-seconds) to use between progress messages "
                "(default = %d).\n\n",
                "-time", 3);
    t += Format("%s \n    forces multiple file output to occur in parallel.", "-Parallel");
    t += Format("%s \n    sends a status message during each job processed.\n\n", "-status");
    t += Format("%s string\n    sends a ChangeQueue message with the string provided.\n\n",
                "-ChangeQueue");
    t += Format("%s \n    enables error options during runtime.\n\n", "-error");
    t += "\n\n\nAdded by Ostrel:\n\n";
    t += Format("%s n\n    n = comms base for this process to use in all messages to Ostrel.\n\n",
                "-id");
    t += Format("%s n\n    n = comms id of parent process.\n\n", "-pid");
    t += Format("%s filepath \n    filepath is path of job to process (ignored)\n\n", "-fl");
    t += Format("%s n filepath\n    n is comms offset to add to base when sending messages about "
                "this job.\n    filepath is path of job to process (ignored).\n    Argument can "
                "occur up to %d times.\n\n",
                "-flx", kMaxJobs);
    t += Format("%s n\n    n is number of seconds to sleep after starting.\n\n", "-startsleep");
    t += Format("%s n\n    n is number of seconds to sleep before quitting when asked to quit.\n\n",
                "-quitsleep");
    return t;
}

} // namespace childproc
