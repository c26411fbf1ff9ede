#pragma once
// Message ports: the stand-in for a top-level window that other processes
// find by class and title and post messages to (FindWindow, PostMessage,
// RegisterWindowMessage), for programs that talk to an outside window
// program such as the debug window.
//
// A port is a named mapping (named.h) holding a small queue. Its owner
// creates it and receives; any process of the same user may find it and
// post while the owner process lives. A port whose owner died is taken over
// by the next process that creates it.
#include <cstdint>
#include <memory>
#include <string>

namespace plat {

class NamedMapping;

class MessagePort {
public:
    struct Message {
        uint32_t msg = 0;
        uint64_t wparam = 0;
        int64_t lparam = 0;
    };

    MessagePort();
    MessagePort(const MessagePort&) = delete;
    MessagePort& operator=(const MessagePort&) = delete;
    ~MessagePort();

    // Owner side: false (last error 183) when a living process owns a port
    // of that class and title.
    bool create(const std::string& class_name, const std::string& title);
    // Client side: true when a port of that class and title exists and its
    // owner lives; false (last error 2) otherwise.
    bool find(const std::string& class_name, const std::string& title);
    // Queues a message; false (last error 1400) when the port is gone or its
    // owner died, (last error 1816) when its queue of 64 is full.
    bool post(uint32_t msg, uint64_t wparam = 0, int64_t lparam = 0);
    // Owner side: takes the next message; false when none came within ms.
    bool receive(Message& message, uint32_t ms);
    // True while the port is open and its owner process lives.
    bool alive() const;
    uint32_t owner_pid() const;
    void close();

private:
    std::unique_ptr<NamedMapping> mapping_;
    bool owner_ = false;
};

// A message number in 0xC000..0xFFFF that is the same in every process for
// the same name (letter case ignored), as registered window messages are.
uint32_t register_message(const std::string& name);

constexpr uint32_t kWmClose = 0x0010;

} // namespace plat
