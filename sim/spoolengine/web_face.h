#pragma once
// The stand-in engine's face to the web control: the server end of
// "\\.\pipe\SpoolerWebViewer". Frames are a 32-bit little-endian byte count
// and a UTF-16LE text (behind U+FEFF) with its zero character; texts are
// the message text of the queue (class;code;id;value;s1;s2).
//
// A client that connects gets "3;4;2;0;;". Commands (class 3, value
// (queue << 16) + job):
//   33 status: "0;65;2;0;;" while the engine is suspended, else "0;66;2;0;;"
//   6 / 7 suspend / resume the engine
//   30 / 17 job state 1 / 0; 10 delete the job; 12 requeue (state 0);
//   13 move the job to queue value >> 16
//   15 / 16 suspend / resume queue `value` (its task number)
// Job changes rewrite queue/engine.q and queue changes state/queues.sta
// (one suspended task number a line), each through a temporary file and a
// rename. Every text received is recorded as "web <text>".
//
// States: waiting for a client -> serving it -> (it leaves) waiting again;
// all on the main thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/pipe.h"
#include "world.h"

namespace spoolengine {

struct WebKnobs {
    bool mute = false;      // no answer to 3/33
    bool suspended = false; // the engine starts suspended
    bool noready = false;   // no 3/4 to a new client
};

class WebFace {
public:
    using Recorder = std::function<void(const std::string& line)>;

    WebFace(World world, WebKnobs knobs, Recorder record);
    // Serves until asked to close; the exit code.
    int run(const std::function<bool()>& close_requested);

    // Applies one received text (exposed for tests of the commands alone);
    // the answer, if any, goes to `reply`.
    void handle(const std::string& text, std::vector<std::string>& reply);
    const World& world() const { return world_; }
    const std::set<int>& suspended_queues() const { return suspended_queues_; }

    // Frames: the text of one frame, or false when `bytes` holds no whole
    // frame yet; `used` tells how many bytes the frame took (frames of more
    // than 4608 bytes are used up without a text).
    static bool take_frame(const std::vector<uint8_t>& bytes, std::size_t& used, std::string& text);
    static std::vector<uint8_t> make_frame(const std::string& text);

private:
    void save_queues();

    World world_;
    WebKnobs knobs_;
    Recorder record_;
    std::set<int> suspended_queues_;
    bool engine_suspended_ = false;
};

} // namespace spoolengine
