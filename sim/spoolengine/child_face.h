#pragma once
// The stand-in engine's face to the child processes it runs: it starts a
// child with an argument vector, talks to it over the machine-wide message
// pool as the child's parent (the `-pid` id), answers its queries and sends
// it commands, as the scenario says.
//
// Queries answered (to the child's `-id`, whatever sender id a query
// carries): 0/194 and 0/196 to 0/200 with "0;<code>;<pid>;0;<first>;" (the
// first strings scripted by `answer`), 0/144 with
// "0;144;<pid>;0;;<copy>;<copies>". The `answers` knob makes them normal,
// absent, late by some milliseconds or garbled (a text behind a swapped
// byte-order mark, which no child can read).
//
// Record lines: "child <argv>", "msg <ms> <text>" for each message the child
// sent (ms since its start), "sent <ms> <text>" for each message to it,
// "exit <status>" when it has ended, "note ..." for trouble.
//
// Everything runs on the main thread; the pool is polled every few
// milliseconds.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "child_pool.h"
#include "console_face.h"
#include "platform/process.h"

namespace spoolengine {

// Reads a step of a child's run: 1 when `word` is one (filled into `step`),
// 0 when it is not, -1 with `error` set when its arguments are wrong.
//
//   child <program> <arguments>...   start the child (a bare program name is
//                                    looked up beside the engine first)
//   tell <text>                      send the text to the child
//   abort <param>                    send 3/5 with the parameter
//   job [<class>]                    send 135 (class 0 unless given)
//   quit                             send 0/134
//   wait                             wait for the child to end
//   answer <code> [<first string>]   the first string of a query's answer
//   copies <copy> <copies>           the answer to 0/144 (2 and 3 at first)
//   answers normal|none|garbled|late <ms>
int parse_child_step(const std::string& word, const std::string& rest, Step& step,
                     std::string& error);

class ChildFace {
public:
    using Recorder = std::function<void(const std::string& line)>;

    ChildFace(Scenario scenario, Recorder record);
    ~ChildFace();
    // Runs the scenario, then answers until the child has ended; the exit
    // code (0, 3 when an expect or a wait ran out of time, 99 a crash step).
    int run(const std::function<bool()>& close_requested);

    uint32_t expect_timeout_ms = 10000;
    // Folder where a bare program name is looked up first.
    std::string program_dir;

private:
    enum class Mode { Normal, None, Garbled, Late };
    struct Pending {
        uint64_t due;
        std::string text;
    };

    bool start_child(const Step& s);
    void to_child(const std::string& text);
    void poll();
    void answer(const Message& m);
    void child_ended();
    // Runs the steps that are due; false once the scenario ends the engine.
    bool advance();
    bool expect_seen(const std::string& pattern);
    uint64_t since_start() const;

    Scenario scenario_;
    Recorder record_;
    ChildPool pool_;
    std::shared_ptr<plat::ProcessHandle> child_;
    uint16_t child_id_ = 0;
    uint16_t parent_id_ = 0;
    uint64_t started_ = 0;
    std::map<int, std::string> first_strings_;
    int copy_ = 2, copies_ = 3;
    Mode mode_ = Mode::Normal;
    uint32_t late_ms_ = 0;
    std::vector<Pending> pending_;
    std::vector<Message> unmatched_;
    std::size_t next_step_ = 0;
    bool step_running_ = false;
    uint64_t step_started_ = 0;
    int exit_ = 0;
};

} // namespace spoolengine
