/*
 * Plays a scripted scenario against a child process over a shared message pool. run() loops on one
 * thread: poll() drains the pool, records each text, keeps the readable ones for expect steps,
 * answers queries, sends late answers that are due and notices the child's end; advance() then
 * runs steps until one has to wait. The two halves meet in unmatched_, pending_ and child_. A
 * child step has to come before steps that send, since it opens the pool and sets both ids.
 */
#include "child_face.h"

#include <sys/stat.h>

#include <cstdlib>
#include <sstream>
#include <strings.h>

#include "platform/clock.h"
#include "platform/error.h"

namespace spoolengine {

namespace {

constexpr uint32_t kPollMs = 5;
// Once this many messages are kept, newer ones are still recorded and answered but can no longer
// satisfy an expect step.
constexpr std::size_t kMaxUnmatched = 4096;

// True when strtol consumes the whole text: "12" passes, "12x" and "" do not. v may be written
// even when the result is false.
bool to_long(const std::string& s, long& v) {
    if (s.empty()) return false;
    char* end = nullptr;
    v = std::strtol(s.c_str(), &end, 10);
    return *end == '\0';
}

std::vector<std::string> words(const std::string& s) {
    std::istringstream in(s);
    std::vector<std::string> out;
    std::string w;
    while (in >> w)
        out.push_back(w);
    return out;
}

// The value after `option` (case ignored) in an argument vector, or -1.
long option_value(const std::vector<std::string>& args, const char* option) {
    // Starts at 1 to pass over the program name and stops one short of the end, so an option in
    // last place has no value to read. A value that is not a number does not end the search.
    for (std::size_t i = 1; i + 1 < args.size(); ++i) {
        long v = 0;
        if (::strcasecmp(args[i].c_str(), option) == 0 && to_long(args[i + 1], v)) return v;
    }
    return -1;
}

std::string printable(const std::string& text) {
    std::string out;
    // As a signed char, bytes from 0x80 up would be negative and print as sign-extended hex.
    for (unsigned char c : text) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c < 0x20 || c >= 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else
            out += char(c);
    }
    return out;
}

} // namespace

// The short forms abort, job and quit become Tell steps, so advance() needs one way to send. They
// carry the placeholder %p because the parent id is not known until the child step has run: "abort
// 7" gives "3;5;%p;7;;".
int parse_child_step(const std::string& word, const std::string& rest, Step& s,
                     std::string& error) {
    long v = 0;
    const std::vector<std::string> w = words(rest);
    if (word == "child") {
        // The comma expression sets error and then yields -1 as the result; the other argument
        // errors use the same form.
        if (w.empty()) return error = "child needs a program", -1;
        s.kind = Step::Child;
        s.args = w;
    } else if (word == "tell") {
        s.kind = Step::Tell;
        s.text = rest;
    } else if (word == "abort") {
        if (w.size() != 1 || !to_long(w[0], v)) return error = "abort needs a parameter", -1;
        s.kind = Step::Tell;
        s.text = "3;5;%p;" + std::to_string(v) + ";;";
    } else if (word == "job") {
        // Without an argument v keeps its initial 0, the default class.
        if (w.size() > 1 || (w.size() == 1 && !to_long(w[0], v)))
            return error = "job takes a class", -1;
        s.kind = Step::Tell;
        s.text = std::to_string(v) + ";135;%p;0;;";
    } else if (word == "quit") {
        s.kind = Step::Tell;
        s.text = "0;134;%p;0;;";
    } else if (word == "wait") {
        s.kind = Step::Wait;
    } else if (word == "answer") {
        if (w.empty() || !to_long(w[0], v)) return error = "answer needs a query code", -1;
        s.kind = Step::Answer;
        s.code = int(v);
        // Everything after the first blank is the string, so it may hold blanks itself: "194 My
        // Child" gives code 194 and "My Child".
        const auto blank = rest.find(' ');
        s.text = blank == std::string::npos ? "" : rest.substr(blank + 1);
    } else if (word == "copies") {
        long c = 0;
        if (w.size() != 2 || !to_long(w[0], v) || !to_long(w[1], c))
            return error = "copies needs two numbers", -1;
        s.kind = Step::Copies;
        s.code = int(v);
        s.count = int(c);
    } else if (word == "answers") {
        s.kind = Step::Answers;
        if (w.size() == 1 && (w[0] == "normal" || w[0] == "none" || w[0] == "garbled")) {
            s.text = w[0];
        } else if (w.size() == 2 && w[0] == "late" && to_long(w[1], v) && v >= 0) {
            s.text = w[0];
            s.ms = uint32_t(v);
        } else {
            return error = "answers takes normal, none, garbled or late <ms>", -1;
        }
    } else {
        return 0;
    }
    return 1;
}

ChildFace::ChildFace(Scenario scenario, Recorder record)
    : scenario_(std::move(scenario)), record_(std::move(record)),
      first_strings_{{194, "Generic Child"}, {196, "Queue1"}, {197, "1"},
                     {198, "operator"},      {199, "job"},    {200, "/jobs/job"}} {}

// run() can return while the child still lives, on a close request or a timeout, so the process is
// ended here.
ChildFace::~ChildFace() {
    if (child_ && child_->running()) child_->terminate(1);
}

uint64_t ChildFace::since_start() const {
    return started_ ? plat::tick_count64() - started_ : 0;
}

bool ChildFace::start_child(const Step& s) {
    std::vector<std::string> args = s.args;
    // The lookup changes the copy alone; the record line below is built from s.args and so does
    // not depend on program_dir.
    if (args[0].find('/') == std::string::npos && !program_dir.empty()) {
        struct stat st {};
        const std::string beside = program_dir + "/" + args[0];
        if (::stat(beside.c_str(), &st) == 0) args[0] = beside;
    }
    std::string line = "child";
    for (const auto& a : s.args)
        line += " " + a;
    record_(line);
    const long id = option_value(args, "-id"), pid = option_value(args, "-pid");
    // A missing option counts as id 0. The cast keeps the low 16 bits, the width of the pool's
    // destination field.
    child_id_ = uint16_t(id < 0 ? 0 : id);
    parent_id_ = uint16_t(pid < 0 ? 0 : pid);
    // The pool is opened before the child starts, so that nothing it sends
    // is lost and nothing old is left for the parent's id.
    if (!pool_.open(parent_id_))
        record_("note message pool not open (error " + std::to_string(plat::last_error()) + ")");
    // Queued answers and kept messages belong to an earlier child; they must not reach the new one
    // or satisfy its expect steps.
    pending_.clear();
    unmatched_.clear();
    started_ = plat::tick_count64();
    child_ = plat::start_process(args);
    if (!child_) {
        record_("note child not started (error " + std::to_string(plat::last_error()) + ")");
        return false;
    }
    return true;
}

void ChildFace::to_child(const std::string& text) {
    std::string t = text;
    // The replacement is digits, so each pass removes one %p and the loop ends. With parent id
    // 700, "3;5;%p;7;;" goes out as "3;5;700;7;;".
    for (std::size_t at = t.find("%p"); at != std::string::npos; at = t.find("%p"))
        t.replace(at, 2, std::to_string(parent_id_));
    if (pool_.send(t, child_id_))
        record_("sent " + std::to_string(since_start()) + " " + printable(t));
    else
        record_("note not sent: " + printable(t));
}

void ChildFace::answer(const Message& m) {
    std::string reply;
    // 195 falls outside the test and gets no reply. With parent id 700, query 196 first yields
    // "0;196;700;0;Queue1;".
    if (m.cls == 0 && (m.code == 194 || (m.code >= 196 && m.code <= 200)))
        reply = "0;" + std::to_string(m.code) + ";" + std::to_string(parent_id_) + ";0;" +
                first_strings_[m.code] + ";";
    else if (m.cls == 0 && m.code == 144)
        reply = "0;144;" + std::to_string(parent_id_) + ";0;;" + std::to_string(copy_) + ";" +
                std::to_string(copies_);
    if (reply.empty()) return;
    switch (mode_) {
    case Mode::None:
        return;
    case Mode::Garbled:
        to_child(std::string("\xFE\xFF") + reply);
        return;
    case Mode::Late:
        // The text is built now, so a later answer or answers step does not alter a reply already
        // queued.
        pending_.push_back({plat::tick_count64() + late_ms_, reply});
        return;
    case Mode::Normal:
        to_child(reply);
        return;
    }
}

void ChildFace::poll() {
    while (auto text = pool_.take()) {
        record_("msg " + std::to_string(since_start()) + " " + printable(*text));
        Message m;
        if (!parse_message(*text, m)) {
            record_("note unreadable message");
            continue;
        }
        if (unmatched_.size() < kMaxUnmatched) unmatched_.push_back(m);
        answer(m);
    }
    // Read after the draining above, so an answer queued with a delay of 0 ms is already due in
    // the same pass.
    const uint64_t now = plat::tick_count64();
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->due > now) {
            ++it;
            continue;
        }
        to_child(it->text);
        it = pending_.erase(it);
    }
    if (child_ && !child_->running()) child_ended();
}

// What is drained here is recorded but neither answered nor kept for expect steps. The empty
// child_ afterwards is what lets a wait step pass and run() finish.
void ChildFace::child_ended() {
    // Messages sent just before the end are still taken and recorded.
    while (auto text = pool_.take())
        record_("msg " + std::to_string(since_start()) + " " + printable(*text));
    record_("exit " + std::to_string(child_->exit_code()));
    child_.reset();
}

bool ChildFace::expect_seen(const std::string& pattern) {
    Message want;
    // Padding tells the two pattern forms apart. "0;134" becomes "0;134;0", one number short, and
    // fails, so it is padded again below. "0;134;5" becomes "0;134;5;0" and parses with 5 in id,
    // which is why id is compared with the message's value.
    const bool with_value = parse_message(pattern + ";0", want);
    if (!with_value) parse_message(pattern + ";0;0", want);
    for (std::size_t i = 0; i < unmatched_.size(); ++i) {
        const Message& m = unmatched_[i];
        if (m.cls != want.cls || m.code != want.code) continue;
        if (with_value && m.value != want.id) continue; // the pattern's third number
        // What came before the match is passed over: steps follow the order.
        unmatched_.erase(unmatched_.begin(), unmatched_.begin() + long(i) + 1);
        return true;
    }
    return false;
}

// True both while a step is waiting and when all steps are done; run() tells these apart by
// next_step_. Steps that need no time run back to back in one call.
bool ChildFace::advance() {
    while (next_step_ < scenario_.steps.size()) {
        const Step& s = scenario_.steps[next_step_];
        const uint64_t now = plat::tick_count64();
        const bool timed = s.kind == Step::Sleep || s.kind == Step::Expect || s.kind == Step::Wait;
        // The start time is taken on the first visit; later calls find step_running_ set and
        // measure from the same moment.
        if (timed && !step_running_) {
            step_running_ = true;
            step_started_ = now;
        }
        switch (s.kind) {
        case Step::Child:
            // The result is not used: after a failed start the note is recorded, child_ is empty
            // and the scenario goes on.
            start_child(s);
            break;
        case Step::Tell:
            to_child(s.text);
            break;
        case Step::Answer:
            first_strings_[s.code] = s.text;
            break;
        case Step::Copies:
            copy_ = s.code;
            copies_ = s.count;
            break;
        case Step::Answers:
            mode_ = s.text == "none"      ? Mode::None
                    : s.text == "garbled" ? Mode::Garbled
                    : s.text == "late"    ? Mode::Late
                                          : Mode::Normal;
            late_ms_ = s.ms;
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
        case Step::Wait:
            if (child_) {
                if (now - step_started_ < expect_timeout_ms) return true;
                record_("wait-timeout");
                exit_ = 3;
                return false;
            }
            break;
        case Step::Crash:
            record_("crash");
            // _Exit runs no destructors, so ~ChildFace does not terminate the child here.
            std::_Exit(99);
        default:
            record_("note step without a console");
            break;
        }
        step_running_ = false;
        ++next_step_;
    }
    return true;
}

int ChildFace::run(const std::function<bool()>& close_requested) {
    uint64_t done_at = 0;
    for (;;) {
        if (close_requested()) return 0;
        // Comes before advance(), so that expect and wait steps judge the newest messages and the
        // child's end.
        poll();
        if (!advance()) return exit_;
        if (next_step_ >= scenario_.steps.size()) {
            if (!child_) return 0;
            // After the last step the engine answers until the child ends.
            if (!done_at) done_at = plat::tick_count64();
            if (plat::tick_count64() - done_at >= expect_timeout_ms) {
                record_("wait-timeout");
                return 3;
            }
        }
        plat::sleep_ms(kPollMs);
    }
}

} // namespace spoolengine
