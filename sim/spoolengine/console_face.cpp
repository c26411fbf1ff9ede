/*
 * Plays the engine's side of a connection to a console: scenario text becomes steps and knobs,
 * which then run while the console's commands are obeyed. parse_scenario() hands words it does not
 * know to parse_child_step(). run() alternates between advance(), which runs steps until one must
 * wait, and handle(), which records each received text, keeps readable ones for expect steps and
 * passes class 3 commands through kCommandRoutes to a handler. Handlers work on world_ and reply
 * through send(); suspended_, suspending_ and exit_ carry state between handlers, steps and loop.
 */
#include "console_face.h"
#include "child_face.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/clock.h"
#include "platform/trash.h"

namespace spoolengine {

namespace {

// At this limit the oldest kept message makes room for the newest.
constexpr std::size_t kMaxUnmatched = 4096;
constexpr std::size_t kOrderIds = 55;

std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    const auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

bool to_int(const std::string& s, long& v) {
    if (s.empty()) return false;
    char* end = nullptr;
    v = std::strtol(s.c_str(), &end, 10);
    return *end == '\0';
}

// Gives -1 for any other character, which the raw step uses to refuse bad input.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Value of the process messages: queue << 24 | process << 16 | percent, as
// the 32-bit number the console reads.
long process_value(int queue, int process, int percent) {
    // Masking keeps each part inside its field: queue 1, process 2 and 50 percent give 0x01020032,
    // or 16908338. From queue 128 up the top bit is set and the signed result is negative.
    const uint32_t v = (uint32_t(queue) & 0xFF) << 24 | (uint32_t(process) & 0xFF) << 16 |
                       (uint32_t(percent) & 0xFFFF);
    return long(int32_t(v));
}

// Keeps a text on one line of the record or log; bytes other than the two line-end characters pass
// unchanged.
std::string one_line(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else
            out += c;
    }
    return out;
}

} // namespace

// Splits at up to five semicolons; what follows the fifth goes into s2 whole, so
// "0;144;700;0;;2;3" gives an empty s1 and "2;3" in s2. The first four fields must be numbers. m
// is written after all checks, so a false result leaves it as it was.
bool parse_message(const std::string& text, Message& m) {
    std::string part[6];
    std::size_t at = 0;
    for (int i = 0; i < 5; ++i) {
        const std::size_t semi = text.find(';', at);
        if (semi == std::string::npos) {
            // A text that ends within the first three fields has no value and is refused; one that
            // ends in the fourth or fifth is accepted, with the remaining text fields empty.
            if (i < 3) return false;
            part[i] = text.substr(at);
            at = text.size();
            break;
        }
        part[i] = text.substr(at, semi - at);
        at = semi + 1;
    }
    if (at < text.size()) part[5] = text.substr(at);
    long v[4];
    for (int i = 0; i < 4; ++i)
        if (!to_int(part[i], v[i])) return false;
    m.cls = int(v[0]);
    m.code = int(v[1]);
    m.id = int(v[2]);
    m.value = v[3];
    m.s1 = part[4];
    m.s2 = part[5];
    return true;
}

// Stops at the first bad line and puts its number in error. Knob words set something for the whole
// scenario, wherever they stand, and continue; step words reach the push_back at the end and so
// keep their order.
std::optional<Scenario> parse_scenario(const std::string& text, std::string& error) {
    Scenario sc;
    std::istringstream in(text);
    std::string raw;
    int number = 0;
    while (std::getline(in, raw)) {
        ++number;
        const std::string line = trim(raw);
        // Skipped after counting, so that reported line numbers match the text.
        if (line.empty() || line[0] == '#') continue;
        const auto space = line.find(' ');
        const std::string word = line.substr(0, space);
        const std::string rest = space == std::string::npos ? "" : trim(line.substr(space + 1));
        auto bad = [&](const char* why) {
            error = "line " + std::to_string(number) + ": " + why;
            return std::nullopt;
        };
        Step s;
        long v = 0;
        std::string sp_why;
        // Sees each line before the other words are tried: a positive result means the line is
        // used up, a negative one ends the parse with an error.
        const int sp_line = parse_spreader_line(word, rest, sc.spreader, sp_why);
        if (sp_line < 0) return bad(sp_why.c_str());
        if (sp_line > 0) continue;
        if (word == "noready") {
            sc.noready = true;
            continue;
        } else if (word == "mute205") {
            sc.mute205 = true;
            continue;
        } else if (word == "nodie") {
            sc.nodie = true;
            continue;
        } else if (word == "web") {
            sc.web = true;
            continue;
        } else if (word == "webmute") {
            sc.web_knobs.mute = true;
            continue;
        } else if (word == "websuspended") {
            sc.web_knobs.suspended = true;
            continue;
        } else if (word == "webnoready") {
            sc.web_knobs.noready = true;
            continue;
        } else if (word == "busy") {
            if (!to_int(rest, v) || v < 0) return bad("busy needs a count");
            sc.busy = int(v);
            continue;
        } else if (word == "send") {
            // raw is used because rest is already trimmed. The offset 5 passes over "send" and one
            // blank; a carriage return left by the line end is taken off below.
            s.kind = Step::Send;
            // The text as written after "send ", blanks included.
            s.text = space == std::string::npos ? "" : raw.substr(raw.find("send") + 5);
            while (!s.text.empty() && (s.text.back() == '\r' || s.text.back() == '\n'))
                s.text.pop_back();
        } else if (word == "raw") {
            s.kind = Step::Raw;
            std::string digits;
            for (char c : rest)
                if (c != ' ') digits += c;
            // The even count also keeps digits[i + 1] below in range.
            if (digits.size() % 2) return bad("raw needs whole bytes");
            for (std::size_t i = 0; i < digits.size(); i += 2) {
                const int hi = hex_digit(digits[i]), lo = hex_digit(digits[i + 1]);
                if (hi < 0 || lo < 0) return bad("raw takes hexadecimal digits");
                // "3b" gives 3 << 4 | 11 = 59.
                s.bytes.push_back(uint8_t(hi << 4 | lo));
            }
        } else if (word == "expect") {
            s.kind = Step::Expect;
            Message m;
            // Checks the form alone; the step keeps the text and expect_seen() parses it again.
            // "0;205" passes as "0;205;0;0", while a lone "5" fails both ways.
            if (!parse_message(rest + ";0;0", m) && !parse_message(rest + ";0", m))
                return bad("expect needs class;code[;value]");
            s.text = rest;
        } else if (word == "sleep") {
            if (!to_int(rest, v) || v < 0) return bad("sleep needs milliseconds");
            s.kind = Step::Sleep;
            s.ms = uint32_t(v);
        } else if (word == "run") {
            s.kind = Step::Run;
            std::istringstream r(rest);
            std::vector<long> nums;
            std::string tok;
            while (r >> tok) {
                if (!to_int(tok, v)) return bad("run takes numbers");
                nums.push_back(v);
            }
            // "run 12 1 50 100" means job 12, process 1 and two progress messages. Without
            // percents the run has a start and an end but no progress.
            if (nums.size() < 2) return bad("run needs a job and a process");
            s.job = int(nums[0]);
            s.process = int(nums[1]);
            for (std::size_t i = 2; i < nums.size(); ++i)
                s.percents.push_back(int(nums[i]));
        } else if (word == "drop") {
            s.kind = Step::Drop;
        } else if (word == "crash") {
            s.kind = Step::Crash;
        } else {
            std::string why;
            // Asked last, so 0 means that the word is unknown everywhere.
            const int child_step = parse_child_step(word, rest, s, why);
            if (child_step == 0) return bad("unknown step");
            if (child_step < 0) return bad(why.c_str());
            if (s.kind == Step::Child) sc.children = true;
        }
        sc.steps.push_back(std::move(s));
    }
    return sc;
}

// busy_left_ reads the member scenario_, not the parameter, which has been moved from. Members are
// initialised in the order of their declaration, so scenario_ has to be declared before
// busy_left_.
ConsoleFace::ConsoleFace(World world, Scenario scenario, Wire wire, Recorder record)
    : world_(std::move(world)), scenario_(std::move(scenario)), wire_(std::move(wire)),
      record_(std::move(record)), busy_left_(scenario_.busy) {}

// Does nothing on a closed wire, so handlers and steps need no check of their own after a drop.
void ConsoleFace::send(const std::string& text) {
    if (wire_.open()) wire_.send(text);
}

void ConsoleFace::send_entry(int code, const Job& j) {
    send("0;" + std::to_string(code) + ";" + std::to_string(j.queue()) + ";" +
         std::to_string(j.id()) + ";" + j.line() + ";");
}

// Opens and closes the file for each line, so on_clear_log() can truncate it between two lines.
void ConsoleFace::log(const std::string& line) {
    if (log_path.empty()) return;
    std::ofstream out(log_path, std::ios::app);
    const auto t = plat::local_time();
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "[%02u:%02u:%02u] ", t.wHour, t.wMinute, t.wSecond);
    out << stamp << one_line(line) << "\n";
}

void ConsoleFace::changed(Job& j) {
    send_entry(44, j);
}

// Message 114 goes out before the job's changed entry. The job is altered but not taken out of the
// world, which on_abort() relies on while it walks the jobs.
void ConsoleFace::abort_job(Job& j) {
    send("0;114;" + std::to_string(j.id()) + ";" +
         std::to_string(process_value(j.queue(), j.process(), 0)) + ";;");
    j.set(6, 6);
    changed(j);
}

// Sends the 65 that on_suspend() held back, once per suspension because suspending_ is cleared
// with it. Code that may end an active job has to call this afterwards, or the console would wait
// for the 65.
void ConsoleFace::check_suspended() {
    if (suspending_ && world_.active_count() == 0) {
        suspending_ = false;
        send("0;65;2;0;;");
    }
}

// Plays a whole run in one call: entry 44, start 131, one 132 per percent, end 133 and entry 44
// again. No received message is handled in between.
void ConsoleFace::run_job(const Step& s) {
    Job* j = world_.find(s.job);
    if (!j) {
        record_("note run: no job " + std::to_string(s.job));
        return;
    }
    const int q = j->queue();
    const std::string id = std::to_string(j->id());
    j->set(6, 2);
    j->set(11, s.process);
    changed(*j);
    send("0;131;" + id + ";" + std::to_string(process_value(q, s.process, 0)) + ";;");
    for (int percent : s.percents)
        send("0;132;" + id + ";" + std::to_string(process_value(q, s.process, percent)) + ";;");
    send("0;133;" + id + ";" + std::to_string(process_value(q, s.process, 0)) + ";;");
    j->set(6, 4);
    changed(*j);
    check_suspended();
}

bool ConsoleFace::expect_seen(const std::string& pattern) {
    Message want;
    // With one field added, "3;5;-2" parses as "3;5;-2;0" and its third number lands in want.id.
    // "3;5" is then still too short; it gets two fields and matches any value.
    const bool with_value = parse_message(pattern + ";0", want);
    if (!with_value) parse_message(pattern + ";0;0", want);
    for (auto it = unmatched_.begin(); it != unmatched_.end(); ++it) {
        if (it->cls != want.cls || it->code != want.code) continue;
        if (with_value && it->value != want.id) continue; // pattern's third number
        // Removes the match alone, so messages can be expected in another order than they came.
        // The children's face also discards those before the match.
        unmatched_.erase(it);
        return true;
    }
    return false;
}

// True both when a step must wait and when the steps are used up; false means that a timeout has
// set exit_.
bool ConsoleFace::advance() {
    while (next_step_ < scenario_.steps.size()) {
        const Step& s = scenario_.steps[next_step_];
        const uint64_t now = plat::tick_count64();
        // The clock of a waiting step starts on its first visit; step_running_ keeps later calls
        // from restarting it.
        if ((s.kind == Step::Sleep || s.kind == Step::Expect) && !step_running_) {
            step_running_ = true;
            step_started_ = now;
        }
        switch (s.kind) {
        case Step::Send:
            send(s.text);
            break;
        case Step::Raw:
            if (wire_.open()) wire_.send_raw(s.bytes);
            break;
        case Step::Sleep:
            if (now - step_started_ < s.ms) return true;
            break;
        case Step::Expect:
            if (!expect_seen(s.text)) {
                if (now - step_started_ < expect_timeout_ms) return true;
                record_("expect-timeout " + s.text);
                exit_ = 3;
                return false;
            }
            break;
        case Step::Run:
            run_job(s);
            break;
        case Step::Drop:
            wire_.close();
            // Lets run() end after the last step instead of idling on the closed wire.
            dropped_ = true;
            break;
        case Step::Crash:
            record_("crash");
            std::_Exit(99);
        case Step::Child:
        case Step::Tell:
        case Step::Wait:
        case Step::Answer:
        case Step::Copies:
        case Step::Answers:
            // A scenario with a child runs on the children's face alone.
            break;
        }
        step_running_ = false;
        ++next_step_;
    }
    return true;
}

// A row holds code, handler, field and value; the last two matter to on_set_field() alone. kUpper
// stands for the upper 16 bits of the message's value, while other values are written as they are.
// handle() takes the first row whose code matches.
const ConsoleFace::CommandRoute ConsoleFace::kCommandRoutes[] = {
    {32, &ConsoleFace::on_list, 0, 0},           {6, &ConsoleFace::on_suspend, 0, 0},
    {7, &ConsoleFace::on_resume, 0, 0},          {5, &ConsoleFace::on_abort, 0, 0},
    {205, &ConsoleFace::on_active_count, 0, 0},  {8, &ConsoleFace::on_set_field, 4, kUpper},
    {18, &ConsoleFace::on_set_field, 5, kUpper}, {9, &ConsoleFace::on_set_field, 6, 1},
    {30, &ConsoleFace::on_set_field, 6, 7},      {17, &ConsoleFace::on_set_field, 6, 0},
    {12, &ConsoleFace::on_release, 0, 0},        {13, &ConsoleFace::on_set_field, 2, kUpper},
    {10, &ConsoleFace::on_remove, 0, 0},         {28, &ConsoleFace::on_remove, 0, 0},
    {11, &ConsoleFace::on_move, 0, 0},           {55, &ConsoleFace::on_copy_job, 0, 0},
    {15, &ConsoleFace::on_queue_switch, 0, 0},   {16, &ConsoleFace::on_queue_switch, 0, 0},
    {64, &ConsoleFace::on_add_file, 0, 0},       {119, &ConsoleFace::on_order, 0, 0},
    {24, &ConsoleFace::on_clear_log, 0, 0},
};

void ConsoleFace::handle(const std::string& text) {
    record_("recv " + one_line(text));
    log("Received: " + text);
    Message m;
    // An unreadable text has been recorded and logged by now, but cannot satisfy an expect step.
    if (!parse_message(text, m)) return;
    if (unmatched_.size() >= kMaxUnmatched) unmatched_.erase(unmatched_.begin());
    unmatched_.push_back(m);
    // A user logging in (the console suspended the engine for the log-in)
    // resumes a suspended engine; a log-out is only recorded.
    if (m.cls == 0 && m.code == 201 && !m.s1.empty() && (suspended_ || suspending_)) {
        suspended_ = false;
        suspending_ = false;
        send("0;66;2;0;;");
        return;
    }
    if (m.cls != 3) return;

    // The low 16 bits name the job and the next 16 carry a parameter: 196620 is 0x3000C, so job 12
    // and upper 3. The commands with special negative values read c.m.value itself.
    const int job_id = int(m.value & 0xFFFF);
    const Command c{m, job_id, int((m.value >> 16) & 0xFFFF), world_.find(job_id)};
    // A code without a row falls out of the loop and gets no reply.
    for (const CommandRoute& route : kCommandRoutes)
        if (route.code == m.code) return (this->*route.handle)(c, route);
}

// The job list, of one queue (value: its number + 1) or of all.
void ConsoleFace::on_list(const Command& c, const CommandRoute&) {
    // Merges the world's queues with those named by jobs, so a job whose queue number is not
    // configured is still listed. The set gives ascending order without duplicates.
    std::set<int> numbers;
    for (std::size_t q = 0; q < world_.queues.size(); ++q)
        numbers.insert(int(q));
    for (const Job& x : world_.jobs)
        numbers.insert(x.queue());
    for (int q : numbers) {
        if (c.m.value != 0 && q != c.m.value - 1) continue;
        for (const Job& x : world_.jobs)
            if (x.queue() == q) send_entry(42, x);
    }
    // The end mark goes out even when no job matched.
    send("0;43;2;0;;");
}

// With active jobs the console gets 68 now and 65 later through check_suspended(); without them it
// gets 65 at once.
void ConsoleFace::on_suspend(const Command&, const CommandRoute&) {
    suspended_ = true;
    if (world_.active_count() > 0) {
        suspending_ = true;
        send("0;68;2;0;;");
    } else {
        send("0;65;2;0;;");
    }
}

void ConsoleFace::on_resume(const Command&, const CommandRoute&) {
    suspended_ = false;
    // Also withdraws a suspension still in progress, so its 65 is no longer sent.
    suspending_ = false;
    send("0;66;2;0;;");
}

// Aborts: a job (value > 0), all (-2), a queue's (-3, s2) or the engine
// itself (-4).
void ConsoleFace::on_abort(const Command& c, const CommandRoute&) {
    const long v = c.m.value;
    if (v == -4) {
        if (scenario_.nodie) return;
        // A failed save is recorded but does not keep the engine running. exit_ is an optional, so
        // the 0 set below counts as a value and ends run().
        if (const uint32_t rc = world_.save(); rc != 0)
            record_("note engine.q not written: error " + std::to_string(rc));
        exit_ = 0;
        return;
    }
    const int queue = v == -3 ? std::atoi(c.m.s2.c_str()) : -1;
    for (Job& x : world_.jobs) {
        // Jobs in another state are passed over, for -2 and -3 as well.
        if (x.state() != 2) continue;
        if ((v > 0 && x.id() == v) || v == -2 || (v == -3 && x.queue() == queue)) abort_job(x);
    }
    check_suspended();
}

void ConsoleFace::on_active_count(const Command&, const CommandRoute&) {
    if (scenario_.mute205) return;
    int count = world_.active_count();
    // With "busy 2" the first two queries are answered with 2, later ones with the world's own
    // count.
    if (busy_left_ > 0) {
        --busy_left_;
        count = scenario_.busy;
    }
    send("0;205;2;" + std::to_string(count) + ";;");
}

// Value 196620 with code 8 sets field 4 of job 12 to 3. With code 9 it sets field 6 to 1 and the
// upper bits are not used.
void ConsoleFace::on_set_field(const Command& c, const CommandRoute& route) {
    if (!c.job) return;
    c.job->set(route.field, route.value == kUpper ? c.upper : route.value);
    changed(*c.job);
}

void ConsoleFace::on_release(const Command& c, const CommandRoute&) {
    if (!c.job) return;
    c.job->set(6, 0);
    // atoi turns a missing or non-numeric s2 into 0.
    c.job->set(11, std::atoi(c.m.s2.c_str()));
    changed(*c.job);
}

// Deletes (10; with 0x10000 its file goes to the trash) or removes (28) a
// job.
void ConsoleFace::on_remove(const Command& c, const CommandRoute&) {
    if (!c.job) return;
    // 0x10000 is the lowest bit above the job id, so the flag does not disturb job_id.
    if (c.m.code == 10 && (c.m.value & 0x10000)) {
        const int q = c.job->queue();
        const std::string name = c.job->name();
        // The name is joined to the queue's folder, so one that contains ".." or starts with "/"
        // is not used for a path. In that case, or with an unknown queue, the job is removed
        // without touching a file.
        if (q >= 0 && std::size_t(q) < world_.queues.size() &&
            name.find("..") == std::string::npos && name[0] != '/') {
            const std::string path = world_.queues[std::size_t(q)].hot_dir + "/" + name;
            if (!plat::move_to_trash(path)) record_("note not trashed: " + path);
        }
    }
    // Read before remove(), after which c.job must not be used.
    const std::string q = std::to_string(c.job->queue());
    world_.remove(c.job_id);
    send("0;45;" + q + ";" + std::to_string(c.job_id) + ";;");
}

void ConsoleFace::on_move(const Command& c, const CommandRoute&) {
    // 0xFFFF in the upper half is passed on as -1. The reply echoes the value whether or not the
    // job exists.
    world_.move(c.job_id, c.upper == 0xFFFF ? -1 : c.upper);
    send("0;11;2;" + std::to_string(c.m.value) + ";;");
}

void ConsoleFace::on_copy_job(const Command& c, const CommandRoute&) {
    if (!c.job) return;
    // upper is the queue of the new job. The name is passed as a copy, independent of the job list
    // that add() works on.
    send_entry(42, world_.add(c.upper, std::string(c.job->name())));
}

// Confirms 15 with 21 and 16 with 22, echoing the value; the engine's own state does not change.
void ConsoleFace::on_queue_switch(const Command& c, const CommandRoute&) {
    send("0;" + std::to_string(c.m.code == 15 ? 21 : 22) + ";" + std::to_string(c.m.value) +
         ";0;;");
}

// A file put into a queue's hot folder (s1, "::COPY" or "::MOVE" after it).
void ConsoleFace::on_add_file(const Command& c, const CommandRoute&) {
    const long q = c.m.value;
    // The value is the queue's index itself here, not the index + 1 as in on_list().
    if (q < 0 || std::size_t(q) >= world_.queues.size() ||
        world_.queues[std::size_t(q)].hot_dir.empty()) {
        record_("note 64: no hot directory for queue " + std::to_string(q));
        return;
    }
    std::string path = c.m.s1;
    bool move = false;
    for (const char* suffix : {"::COPY", "::MOVE"}) {
        const std::string s = suffix;
        // The size test leaves a text that is nothing but a suffix as it is. Without a suffix the
        // file is copied.
        if (path.size() > s.size() && path.compare(path.size() - s.size(), s.size(), s) == 0) {
            move = s == "::MOVE";
            path.resize(path.size() - s.size());
        }
    }
    namespace fs = std::filesystem;
    const std::string base = fs::path(path).filename().string();
    std::error_code ec;
    const fs::path target = fs::path(world_.queues[std::size_t(q)].hot_dir) / base;
    // A path without a usable last part takes the same error route as a failed copy, before any
    // file is touched.
    if (base.empty() || base == "." || base == "..")
        ec = std::make_error_code(std::errc::invalid_argument);
    // A file of the same name in the folder is replaced. A move is a copy followed by removing the
    // source, so a failed copy leaves the source in place.
    if (!ec) fs::copy_file(path, target, fs::copy_options::overwrite_existing, ec);
    if (!ec && move) fs::remove(path, ec);
    if (ec) {
        record_("note 64: " + path + ": " + ec.message());
        return;
    }
    send_entry(42, world_.add(int(q), base));
}

void ConsoleFace::on_order(const Command& c, const CommandRoute&) {
    send("0;120;2;" + std::to_string(c.m.value) + ";" + world_.order_of(int(c.m.value), kOrderIds) +
         ";");
}

void ConsoleFace::on_clear_log(const Command&, const CommandRoute&) {
    // The temporary stream truncates the file and closes it at once. handle() has already logged
    // this command, so that line is wiped too.
    if (!log_path.empty()) std::ofstream(log_path, std::ios::trunc);
}

int ConsoleFace::run(const std::function<bool()>& close_requested) {
    if (wire_.open() && !scenario_.noready) send("3;4;2;0;;");
    // Remembers whether there was a wire at the start. Without one the loop goes on after the last
    // step until it is asked to close.
    const bool console = wire_.open();
    for (;;) {
        if (close_requested()) return 0;
        if (!advance() || exit_) return exit_.value_or(0);
        if (wire_.open()) {
            std::vector<std::string> texts;
            const bool alive = wire_.receive(10, texts);
            // Texts that arrive together with a broken pipe are still handled before the end is
            // noted. Once a handler sets exit_, the remaining texts are left unhandled.
            for (const auto& t : texts) {
                handle(t);
                if (exit_) return *exit_;
            }
            if (!alive) {
                record_("note pipe broken");
                return 0;
            }
        } else {
            if (console && dropped_ && next_step_ >= scenario_.steps.size()) return 0;
            plat::sleep_ms(10);
        }
    }
}

} // namespace spoolengine
