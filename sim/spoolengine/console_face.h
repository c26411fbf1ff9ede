#pragma once
// The stand-in spool engine's face to its console: it answers the console's
// commands from its queue world and runs a scenario of scripted steps.
//
// States: waiting for the console -> ready (3/4 sent) -> running the
// scenario while answering -> answering only; it ends when the console's end
// of the pipe closes, on 3/5 with -4 (after writing engine.q), on a `crash`
// step, when a scenario that dropped the pipe has run out, or when asked to
// close through its presence name. Everything runs on the main thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "spreader_script.h"
#include "web_face.h"
#include "wire.h"
#include "world.h"

namespace spoolengine {

struct Step {
    enum Kind {
        Send,
        Raw,
        Expect,
        Sleep,
        Run,
        Drop,
        Crash,
        // Steps of a child's run (child_face.h).
        Child,
        Tell,
        Wait,
        Answer,
        Copies,
        Answers
    } kind = Send;
    std::string text;              // Send, Tell, Answer; Expect: "class;code[;value]"
    std::vector<uint8_t> bytes;    // Raw
    uint32_t ms = 0;               // Sleep
    int job = 0, process = 0;      // Run
    std::vector<int> percents;     // Run
    std::vector<std::string> args; // Child: the argument vector
    int code = 0;                  // Answer: the query code; Copies: copy
    int count = 0;                 // Copies: copies
};

struct Scenario {
    std::vector<Step> steps;
    bool noready = false;
    bool mute205 = false;
    bool nodie = false;
    int busy = 0;
    bool children = false;     // a `child` step: the engine runs its children's side
    bool web = false;          // `web`: the engine serves the web control's pipe
    WebKnobs web_knobs;        // `webmute`, `websuspended`, `webnoready`
    SpreaderScenario spreader; // "sp" lines: the Spreader's pipe (spreader_script.h)
};

// Reads a scenario; a line that cannot be read is reported in `error` (with
// its number) and the result is empty.
std::optional<Scenario> parse_scenario(const std::string& text, std::string& error);

// One message text: class;code;id;value;s1;s2.
struct Message {
    int cls = 0, code = 0, id = 0;
    long value = 0;
    std::string s1, s2;
};
bool parse_message(const std::string& text, Message& m);

class ConsoleFace {
public:
    using Recorder = std::function<void(const std::string& line)>;

    ConsoleFace(World world, Scenario scenario, Wire wire, Recorder record);
    // Runs until the engine ends; the exit code.
    int run(const std::function<bool()>& close_requested);

    // Answers one received text (exposed for tests of the answers alone).
    void handle(const std::string& text);
    const World& world() const { return world_; }
    // Set when an answer ends the engine (3/5 with -4).
    std::optional<int> exit_code() const { return exit_; }

    uint32_t expect_timeout_ms = 10000;
    std::string log_path;
    // Appends a line to the activity log (log_path), led by the time.
    void log(const std::string& line);

private:
    // A console command (class 3) as its handler sees it: the message, the
    // job its value's low half names (null when there is none) and the
    // value's high half.
    struct Command {
        const Message& m;
        int job_id;
        int upper;
        Job* job;
    };
    // A command code and its handler; the handler that sets a job's field
    // takes the field and the value from its row (kUpper: the command's high
    // half).
    struct CommandRoute {
        int code;
        void (ConsoleFace::*handle)(const Command& c, const CommandRoute& route);
        int field;
        long value;
    };
    static constexpr long kUpper = -1;
    static const CommandRoute kCommandRoutes[];

    void on_list(const Command& c, const CommandRoute& route);
    void on_suspend(const Command& c, const CommandRoute& route);
    void on_resume(const Command& c, const CommandRoute& route);
    void on_abort(const Command& c, const CommandRoute& route);
    void on_active_count(const Command& c, const CommandRoute& route);
    void on_set_field(const Command& c, const CommandRoute& route);
    void on_release(const Command& c, const CommandRoute& route);
    void on_remove(const Command& c, const CommandRoute& route);
    void on_move(const Command& c, const CommandRoute& route);
    void on_copy_job(const Command& c, const CommandRoute& route);
    void on_queue_switch(const Command& c, const CommandRoute& route);
    void on_add_file(const Command& c, const CommandRoute& route);
    void on_order(const Command& c, const CommandRoute& route);
    void on_clear_log(const Command& c, const CommandRoute& route);

    void send(const std::string& text);
    void send_entry(int code, const Job& j);
    void abort_job(Job& j);
    void changed(Job& j);
    void check_suspended();
    void run_job(const Step& s);
    // Runs steps that are due; false when the scenario ends the engine.
    bool advance();
    bool expect_seen(const std::string& pattern);

    World world_;
    Scenario scenario_;
    Wire wire_;
    Recorder record_;
    std::size_t next_step_ = 0;
    uint64_t step_started_ = 0;
    bool step_running_ = false;
    bool suspended_ = true;
    bool suspending_ = false;
    bool dropped_ = false;
    int busy_left_ = 0;
    std::optional<int> exit_;
    std::vector<Message> unmatched_;
};

} // namespace spoolengine
