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

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Value of the process messages: queue << 24 | process << 16 | percent, as
// the 32-bit number the console reads.
long process_value(int queue, int process, int percent) {
    const uint32_t v = (uint32_t(queue) & 0xFF) << 24 | (uint32_t(process) & 0xFF) << 16 |
                       (uint32_t(percent) & 0xFFFF);
    return long(int32_t(v));
}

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

bool parse_message(const std::string& text, Message& m) {
    std::string part[6];
    std::size_t at = 0;
    for (int i = 0; i < 5; ++i) {
        const std::size_t semi = text.find(';', at);
        if (semi == std::string::npos) {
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

std::optional<Scenario> parse_scenario(const std::string& text, std::string& error) {
    Scenario sc;
    std::istringstream in(text);
    std::string raw;
    int number = 0;
    while (std::getline(in, raw)) {
        ++number;
        const std::string line = trim(raw);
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
            if (digits.size() % 2) return bad("raw needs whole bytes");
            for (std::size_t i = 0; i < digits.size(); i += 2) {
                const int hi = hex_digit(digits[i]), lo = hex_digit(digits[i + 1]);
                if (hi < 0 || lo < 0) return bad("raw takes hexadecimal digits");
                s.bytes.push_back(uint8_t(hi << 4 | lo));
            }
        } else if (word == "expect") {
            s.kind = Step::Expect;
            Message m;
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
            const int child_step = parse_child_step(word, rest, s, why);
            if (child_step == 0) return bad("unknown step");
            if (child_step < 0) return bad(why.c_str());
            if (s.kind == Step::Child) sc.children = true;
        }
        sc.steps.push_back(std::move(s));
    }
    return sc;
}

ConsoleFace::ConsoleFace(World world, Scenario scenario, Wire wire, Recorder record)
    : world_(std::move(world)), scenario_(std::move(scenario)), wire_(std::move(wire)),
      record_(std::move(record)), busy_left_(scenario_.busy) {}

void ConsoleFace::send(const std::string& text) {
    if (wire_.open()) wire_.send(text);
}

void ConsoleFace::send_entry(int code, const Job& j) {
    send("0;" + std::to_string(code) + ";" + std::to_string(j.queue()) + ";" +
         std::to_string(j.id()) + ";" + j.line() + ";");
}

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

void ConsoleFace::abort_job(Job& j) {
    send("0;114;" + std::to_string(j.id()) + ";" +
         std::to_string(process_value(j.queue(), j.process(), 0)) + ";;");
    j.set(6, 6);
    changed(j);
}

void ConsoleFace::check_suspended() {
    if (suspending_ && world_.active_count() == 0) {
        suspending_ = false;
        send("0;65;2;0;;");
    }
}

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
    const bool with_value = parse_message(pattern + ";0", want);
    if (!with_value) parse_message(pattern + ";0;0", want);
    for (auto it = unmatched_.begin(); it != unmatched_.end(); ++it) {
        if (it->cls != want.cls || it->code != want.code) continue;
        if (with_value && it->value != want.id) continue; // pattern's third number
        unmatched_.erase(it);
        return true;
    }
    return false;
}

bool ConsoleFace::advance() {
    while (next_step_ < scenario_.steps.size()) {
        const Step& s = scenario_.steps[next_step_];
        const uint64_t now = plat::tick_count64();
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

void ConsoleFace::handle(const std::string& text) {
    record_("recv " + one_line(text));
    log("Received: " + text);
    Message m;
    if (!parse_message(text, m)) return;
    if (unmatched_.size() >= kMaxUnmatched) unmatched_.erase(unmatched_.begin());
    unmatched_.push_back(m);
    if (m.cls != 3) return;

    const int job_id = int(m.value & 0xFFFF);
    const int upper = int((m.value >> 16) & 0xFFFF);
    Job* j = world_.find(job_id);
    auto set_and_send = [&](int field, long value) {
        if (!j) return;
        j->set(field, value);
        changed(*j);
    };
    switch (m.code) {
    case 32: {
        std::set<int> numbers;
        for (std::size_t q = 0; q < world_.queues.size(); ++q)
            numbers.insert(int(q));
        for (const Job& x : world_.jobs)
            numbers.insert(x.queue());
        for (int q : numbers) {
            if (m.value != 0 && q != m.value - 1) continue;
            for (const Job& x : world_.jobs)
                if (x.queue() == q) send_entry(42, x);
        }
        send("0;43;2;0;;");
        break;
    }
    case 6:
        suspended_ = true;
        if (world_.active_count() > 0) {
            suspending_ = true;
            send("0;68;2;0;;");
        } else {
            send("0;65;2;0;;");
        }
        break;
    case 7:
        suspended_ = false;
        suspending_ = false;
        send("0;66;2;0;;");
        break;
    case 5: {
        const long v = m.value;
        if (v == -4) {
            if (scenario_.nodie) break;
            if (const uint32_t rc = world_.save(); rc != 0)
                record_("note engine.q not written: error " + std::to_string(rc));
            exit_ = 0;
            break;
        }
        const int queue = v == -3 ? std::atoi(m.s2.c_str()) : -1;
        for (Job& x : world_.jobs) {
            if (x.state() != 2) continue;
            if ((v > 0 && x.id() == v) || v == -2 || (v == -3 && x.queue() == queue)) abort_job(x);
        }
        check_suspended();
        break;
    }
    case 205: {
        if (scenario_.mute205) break;
        int count = world_.active_count();
        if (busy_left_ > 0) {
            --busy_left_;
            count = scenario_.busy;
        }
        send("0;205;2;" + std::to_string(count) + ";;");
        break;
    }
    case 8:
        set_and_send(4, upper);
        break;
    case 18:
        set_and_send(5, upper);
        break;
    case 9:
        set_and_send(6, 1);
        break;
    case 30:
        set_and_send(6, 7);
        break;
    case 17:
        set_and_send(6, 0);
        break;
    case 12:
        if (!j) break;
        j->set(6, 0);
        j->set(11, std::atoi(m.s2.c_str()));
        changed(*j);
        break;
    case 13:
        set_and_send(2, upper);
        break;
    case 10:
    case 28: {
        if (!j) break;
        if (m.code == 10 && (m.value & 0x10000)) {
            const int q = j->queue();
            const std::string name = j->name();
            if (q >= 0 && std::size_t(q) < world_.queues.size() &&
                name.find("..") == std::string::npos && name[0] != '/') {
                const std::string path = world_.queues[std::size_t(q)].hot_dir + "/" + name;
                if (!plat::move_to_trash(path)) record_("note not trashed: " + path);
            }
        }
        const std::string q = std::to_string(j->queue());
        world_.remove(job_id);
        send("0;45;" + q + ";" + std::to_string(job_id) + ";;");
        break;
    }
    case 11:
        world_.move(job_id, upper == 0xFFFF ? -1 : upper);
        send("0;11;2;" + std::to_string(m.value) + ";;");
        break;
    case 55:
        if (!j) break;
        send_entry(42, world_.add(upper, std::string(j->name())));
        break;
    case 15:
    case 16:
        send("0;" + std::to_string(m.code == 15 ? 21 : 22) + ";" + std::to_string(m.value) +
             ";0;;");
        break;
    case 64: {
        const long q = m.value;
        if (q < 0 || std::size_t(q) >= world_.queues.size() ||
            world_.queues[std::size_t(q)].hot_dir.empty()) {
            record_("note 64: no hot directory for queue " + std::to_string(q));
            break;
        }
        std::string path = m.s1;
        bool move = false;
        for (const char* suffix : {"::COPY", "::MOVE"}) {
            const std::string s = suffix;
            if (path.size() > s.size() && path.compare(path.size() - s.size(), s.size(), s) == 0) {
                move = s == "::MOVE";
                path.resize(path.size() - s.size());
            }
        }
        namespace fs = std::filesystem;
        const std::string base = fs::path(path).filename().string();
        std::error_code ec;
        const fs::path target = fs::path(world_.queues[std::size_t(q)].hot_dir) / base;
        if (base.empty() || base == "." || base == "..")
            ec = std::make_error_code(std::errc::invalid_argument);
        if (!ec) fs::copy_file(path, target, fs::copy_options::overwrite_existing, ec);
        if (!ec && move) fs::remove(path, ec);
        if (ec) {
            record_("note 64: " + path + ": " + ec.message());
            break;
        }
        send_entry(42, world_.add(int(q), base));
        break;
    }
    case 119:
        send("0;120;2;" + std::to_string(m.value) + ";" + world_.order_of(int(m.value), kOrderIds) +
             ";");
        break;
    case 24:
        if (!log_path.empty()) std::ofstream(log_path, std::ios::trunc);
        break;
    default:
        break;
    }
}

int ConsoleFace::run(const std::function<bool()>& close_requested) {
    if (wire_.open() && !scenario_.noready) send("3;4;2;0;;");
    const bool console = wire_.open();
    for (;;) {
        if (close_requested()) return 0;
        if (!advance() || exit_) return exit_.value_or(0);
        if (wire_.open()) {
            std::vector<std::string> texts;
            const bool alive = wire_.receive(10, texts);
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
