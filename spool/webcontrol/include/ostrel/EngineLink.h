#pragma once
// The web control's link to the spool engine over the pipe
// "\\.\pipe\SpoolerWebViewer" (pipe id 1): open and close, the commands
// (class 3, sender 1, strings "empty1" and "empty2"), and the handler that
// turns the engine's messages into the status flags:
//   3/4 running; 3/5, 0/3, 0/27 not running;
//   0/65 running and suspended, 0/66 running and active (both also mark that
//   a status report came).
// The flags are atomics: the listen thread writes them while pages poll.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace ostrel {

constexpr const char* kEnginePipe = "\\\\.\\pipe\\SpoolerWebViewer";
constexpr uint16_t kEnginePipeId = 1;
constexpr const char16_t* kLinkVersion = u"16112000.01";

// A request to the link: {op, arg, reserved 0, result}.
struct LinkRequest {
    int32_t op;
    int32_t arg;
    int32_t reserved;
    int32_t result;
};
static_assert(sizeof(LinkRequest) == 16);

struct EngineStatus {
    std::atomic<int> running{0};
    std::atomic<int> suspended{1};
    std::atomic<int> received{0};
};

class EngineLink {
public:
    explicit EngineLink(EngineStatus& status) : status_(status) {}
    ~EngineLink();

    // The operation table: 0 open (`text` the pipe's name), 1 close, 2 send
    // a message text, 3 read the version, 4 reserved, 5 check a version
    // text. Ops of 6 or more give -1. `version` receives the version text
    // of ops 3 and 5.
    std::unique_ptr<LinkRequest> Call(int op, const std::u16string* text = nullptr,
                                      std::u16string* version = nullptr);

    // Sends a command of class 3; 0, 20, 124 or 2013.
    int Send(int code, int param);

    // Turns one received text into the status flags.
    void OnEngineMessage(const char16_t* text);

    // The result kept by the control's Connect (0 at first).
    std::atomic<int> openResult{0};

private:
    int Open(const std::u16string& name);
    int Close();

    EngineStatus& status_;
};

} // namespace ostrel
