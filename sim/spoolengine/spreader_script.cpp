/*
 * Turns the `sp` lines of a scenario into a list of steps, then plays those steps against a
 * Spreader over a pipe. Patterns and numbers are checked while reading, so a malformed step is
 * refused there instead of timing out later. A run copies the world's queues and jobs into a
 * SpreaderFace, connects, announces itself and takes the steps in order, pumping the face whenever
 * a step has to wait. Flags kept beside the received texts carry over from step to step and stop
 * one text from satisfying two expectations. A raised stop flag ends the run with 0, not with a
 * failure code.
 */
#include "spreader_script.h"

#include <chrono>
#include <cstdlib>

#include "console_face.h"
#include "platform/clock.h"
#include "spreader_face.h"

namespace spoolengine {

namespace {

// strtol stops at the first character it cannot use, so "20ms" leaves `end` at the m and is
// refused. Empty text is turned away first, since it would otherwise pass as 0.
bool to_number(const std::string& s, long& v) {
    if (s.empty()) return false;
    char* end = nullptr;
    v = std::strtol(s.c_str(), &end, 10);
    return *end == '\0';
}

// "class;code" or "class;code;value".
bool read_pattern(const std::string& text, Message& want, bool& with_value) {
    // parse_message needs four numbers, so zeros fill up the shorter pattern. "0;13;65537" passes
    // with one zero added and leaves 65537 in `id`; "0;13" fails with one and passes with two,
    // which tells the forms apart.
    with_value = parse_message(text + ";0", want);
    return with_value || parse_message(text + ";0;0", want);
}

bool matches(const std::string& text, const std::string& pattern) {
    Message want, got;
    bool with_value = false;
    if (!read_pattern(pattern, want, with_value) || !parse_message(text, got)) return false;
    if (got.cls != want.cls || got.code != want.code) return false;
    // A message carries its value fourth, a pattern third: "0;13;65537" accepts 0;13;7;65537;; and
    // the 7 is never compared.
    return !with_value || got.value == want.id; // the pattern's third number
}

// A file-time count a minute before now: every job of the world has waited
// that long when the Spreader first sees it.
uint64_t a_minute_ago() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const uint64_t secs = uint64_t(std::chrono::duration_cast<std::chrono::seconds>(now).count());
    // 11644473600 is the number of seconds from 1601, where file times begin, to 1970; the factor
    // turns seconds into units of 100 ns.
    return (secs + 11644473600ull - 60) * 10000000ull;
}

} // namespace

int parse_spreader_line(const std::string& word, const std::string& rest, SpreaderScenario& sc,
                        std::string& why) {
    if (word == "spreader") {
        sc.enabled = true;
        return 1;
    }
    // Unlike `spreader` and the `sp` steps, the two switches leave `enabled` alone, so a scenario
    // needs one of those lines as well.
    if (word == "spnoready") {
        sc.noready = true;
        return 1;
    }
    if (word == "spnoend") {
        sc.noend = true;
        return 1;
    }
    if (word != "sp") return 0;
    sc.enabled = true;
    const auto space = rest.find(' ');
    const std::string verb = rest.substr(0, space);
    std::string arg = space == std::string::npos ? "" : rest.substr(space + 1);
    // Without this a trailing carriage return would stay in the argument, and to_number would
    // refuse "20\r".
    while (!arg.empty() && (arg.back() == '\r' || arg.back() == ' '))
        arg.pop_back();
    SpreaderStep s;
    long v = 0;
    Message m;
    bool with_value = false;
    if (verb == "send") {
        if (arg.empty()) {
            why = "sp send needs a text";
            return -1;
        }
        s.kind = SpreaderStep::Send;
        s.text = arg;
    } else if (verb == "suspend" || verb == "resume" || verb == "quit") {
        s.kind = SpreaderStep::Send;
        // Shorthands for a plain send: `sp suspend` does the same as `sp send 0;65;2;0;;`.
        s.text = verb == "suspend" ? "0;65;2;0;;" : verb == "resume" ? "0;66;2;0;;" : "3;5;2;0;;";
    } else if (verb == "expect") {
        // Only the check matters here; the parsed numbers are dropped and matches() reads the
        // pattern again from the step's text.
        if (!read_pattern(arg, m, with_value)) {
            why = "sp expect needs class;code[;value]";
            return -1;
        }
        s.kind = SpreaderStep::Expect;
        s.text = arg;
    } else if (verb == "absent") {
        // The first blank divides the argument: "0;13 1500" gives the pattern "0;13" and 1500
        // milliseconds.
        const auto blank = arg.find(' ');
        const std::string pattern = arg.substr(0, blank);
        if (blank == std::string::npos || !read_pattern(pattern, m, with_value) ||
            !to_number(arg.substr(blank + 1), v) || v < 0) {
            why = "sp absent needs class;code[;value] and milliseconds";
            return -1;
        }
        s.kind = SpreaderStep::Absent;
        s.text = pattern;
        s.ms = uint32_t(v);
    } else if (verb == "sleep") {
        if (!to_number(arg, v) || v < 0) {
            why = "sp sleep needs milliseconds";
            return -1;
        }
        s.kind = SpreaderStep::Sleep;
        s.ms = uint32_t(v);
    } else if (verb == "drop") {
        s.kind = SpreaderStep::Drop;
    } else if (verb == "deaf") {
        s.kind = SpreaderStep::Deaf;
    } else if (verb == "listen") {
        s.kind = SpreaderStep::Listen;
    } else if (verb == "wait") {
        s.kind = SpreaderStep::Wait;
    } else {
        why = "unknown sp step";
        return -1;
    }
    sc.steps.push_back(std::move(s));
    return 1;
}

SpreaderRun::SpreaderRun(SpreaderScenario scenario, World world, Recorder record)
    : scenario_(std::move(scenario)), world_(std::move(world)), record_(std::move(record)) {}

int SpreaderRun::run(const std::atomic<bool>& stop) {
    auto note = [this](const std::string& line) {
        if (record_) record_(line);
    };
    SpreaderFace face([&note](const std::string& line) { note("sp " + line); });
    face.send_world_end = !scenario_.noend;
    for (const Queue& q : world_.queues)
        face.queues.push_back({q.name, true});
    // Taken once, so that the jobs share one arrival time and none looks older than another.
    const uint64_t arrival = a_minute_ago();
    for (const Job& j : world_.jobs) {
        SpreaderJob sj;
        sj.id = j.id();
        sj.queue = j.queue();
        sj.name = j.name();
        // The indexes count from zero: an entry line starting 3::0::a.tif::4::1 gives priority 4
        // and 1 copy.
        sj.priority = j.number(3);
        sj.copies = j.number(4);
        sj.status = j.state();
        sj.arrival = arrival;
        face.jobs.push_back(sj);
    }

    const uint64_t connect_end = plat::tick_count64() + connect_ms;
    while (!face.connect(100)) {
        if (stop) return 0;
        if (plat::tick_count64() >= connect_end) {
            note("sp-note no Spreader");
            return 1;
        }
    }
    note("sp-note connected");
    if (!scenario_.noready) face.announce();

    // A received text counts for one `expect` only.
    std::vector<bool> used;
    auto find = [&](const std::string& pattern) -> bool {
        const auto& got = face.received();
        // Flags and texts share their indexes. Resizing keeps the marks already set and starts
        // newly arrived texts as unused.
        used.resize(got.size(), false);
        // The search starts at the oldest text each time, so an `expect` may be met by something
        // that arrived before the text an earlier `expect` took.
        for (std::size_t i = 0; i < got.size(); ++i) {
            if (used[i] || !matches(got[i], pattern)) continue;
            used[i] = true;
            return true;
        }
        return false;
    };
    auto stopped = [&stop] { return stop.load(); };

    for (const SpreaderStep& s : scenario_.steps) {
        if (stop) return 0;
        switch (s.kind) {
        case SpreaderStep::Send:
            face.send(s.text);
            break;
        case SpreaderStep::Expect:
            // The stop test comes first so that no text is used up after a stop. A stop also makes
            // the pump succeed, hence the second look at the flag, which returns 0 instead of
            // reporting a timeout.
            if (!face.pump(expect_timeout_ms, [&] { return stopped() || find(s.text); }) || stop) {
                if (stop) return 0;
                note("sp-expect-timeout " + s.text);
                return 3;
            }
            break;
        case SpreaderStep::Absent: {
            std::string seen;
            // The pump's result is ignored because `seen` decides. Texts that came before this
            // step count too, unless an `expect` has used them.
            face.pump(s.ms, [&] {
                if (stopped()) return true;
                const auto& got = face.received();
                used.resize(got.size(), false);
                for (std::size_t i = 0; i < got.size(); ++i)
                    if (!used[i] && matches(got[i], s.text)) {
                        seen = got[i];
                        return true;
                    }
                return false;
            });
            if (!seen.empty()) {
                note("sp-unexpected " + seen);
                return 3;
            }
            break;
        }
        case SpreaderStep::Sleep:
            // Sleeping pumps as well, so the Spreader is still served meanwhile; only a stop cuts
            // it short.
            face.pump(s.ms, stopped);
            break;
        case SpreaderStep::Drop:
            face.break_pipe();
            break;
        case SpreaderStep::Deaf:
            face.reading = false;
            break;
        case SpreaderStep::Listen:
            face.reading = true;
            break;
        case SpreaderStep::Wait:
            // A stop satisfies this wait too; the loop or the code after it then ends the run.
            if (!face.pump(expect_timeout_ms, [&] { return stopped() || !face.connected(); })) {
                note("sp-wait-timeout");
                return 3;
            }
            break;
        }
    }
    // Answer on until the Spreader's end closes (or ours was dropped).
    while (!stop && face.connected())
        face.pump(100, [&] { return stopped() || !face.connected(); });
    note("sp-note done");
    return 0;
}

} // namespace spoolengine
