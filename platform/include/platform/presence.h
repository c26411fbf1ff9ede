#pragma once
// The presence service: a running program announces itself under a name (a
// program name or the class name of its main window), per user; another
// program finds it by that name, learns its process and executable, and asks
// it to show itself or to close. One process at most holds a name, which
// gives the single-instance check.
//
// Each name has two files in runtime_subdir("presence") (mode 0700):
//   <name>.lock  locked (an open-file-description lock) by the holder for as
//                long as it runs; the lock goes with the process, so a holder
//                that died frees the name at once;
//   <name>.sock  the holder's Unix-domain socket, on which it answers.
// Names are matched without regard to ASCII case; characters other than
// letters, digits, '.', '_' and '-' are escaped in the file names.
//
// The holder answers only peers that run as the same user (the socket's
// peer credentials are checked on both ends), and every frame is of fixed
// size with bounded texts.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace plat {

enum class PresenceRequest : uint32_t {
    Query = 0, // who are you (answered by the service itself)
    Show = 1,  // come to the front
    Close = 2, // close as the operator would
    Text = 3,  // take this text (a file to open, ...): presence_hand_over
};

// The longest text a hand-over carries, its terminating zero included.
constexpr uint32_t kPresenceMaxText = 4096;

struct PresenceInfo {
    int pid = 0;
    std::string program; // full path of the holder's executable
    std::string title;   // its main window's title (may be empty)
};

class Presence {
public:
    // Called on the service's own thread for Show and Close, after the asker
    // has had its answer. A window program hands the request on to its
    // window thread.
    using Handler = std::function<void(PresenceRequest)>;

    // Announces this process under `name`. Null with last error 183 when a
    // living process holds the name already; 87 for an empty name, 206 when
    // the runtime folder's path is too long for a socket, or the error of
    // the failing call.
    static std::unique_ptr<Presence> announce(const std::string& name, const std::string& title,
                                              Handler handler);
    // Withdraws: afterwards nobody finds this process under the name.
    ~Presence();
    Presence(const Presence&) = delete;
    Presence& operator=(const Presence&) = delete;

    void set_title(const std::string& title);

    // Called on the service's own thread for each text handed over, before
    // the asker has its answer; returns whether the text was taken. Without
    // one, hand-overs are not taken.
    using TextHandler = std::function<bool(const std::string& text)>;
    void set_text_handler(TextHandler handler);
    const std::string& name() const;

private:
    struct State;
    explicit Presence(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// Looks for the holder of `name`. False with last error 2 when there is none,
// 5 when the holder runs as another user, 1460 when it does not answer
// within `timeout_ms`.
bool presence_find(const std::string& name, PresenceInfo& info, uint32_t timeout_ms = 2000);

// The process that holds `name`, read from the peer credentials of a
// connection to its socket, without asking it anything: a holder that does
// not answer is found too. 0 with last error 2 when there is none, 5 when
// the holder runs as another user.
int presence_holder(const std::string& name);

// Asks the holder of `name` to show itself or to close. False (last error as
// for presence_find) when the request could not be delivered; true says
// only that the holder has received it.
bool presence_request(const std::string& name, PresenceRequest request, uint32_t timeout_ms = 2000);

// Hands a text to the holder of `name`: one text of at most
// kPresenceMaxText - 1 bytes without a zero byte, sent with its terminator.
// True when the holder took it. False with last error 87 for a text that is
// too long or holds a zero byte, 50 when the holder did not take it, or as
// for presence_find when it could not be delivered.
bool presence_hand_over(const std::string& name, const std::string& text,
                        uint32_t timeout_ms = 2000);

// True once no process holds `name`; false (last error 1460) when one still
// does after `timeout_ms` (kInfinite: no limit).
bool presence_wait_gone(const std::string& name, uint32_t timeout_ms);

// True while a living process holds `name`.
bool presence_held(const std::string& name);

} // namespace plat
