#pragma once
// Named objects shared between processes: shared memory, counting
// semaphores, and a message port that stands in for a top-level window that
// other processes find by class and title and post messages to.
//
// Names are per user and, when PLATE_RUNTIME_DIR is set, per runtime folder
// as well, so that tests running side by side in their own folders never
// meet. The process that created an object removes its name when it closes
// it; a process that only opened it leaves the name alone. Objects are
// readable and writable by their user only.
#include <cstddef>
#include <cstdint>
#include <string>

namespace plat {

// The system-wide name behind an object name of the given kind ("shm",
// "sem", "port"): a leading "/", the user id, a digest of PLATE_RUNTIME_DIR
// when it is set, the kind and the name with "/" and control characters
// replaced. Long names are cut and completed with a digest of the whole.
std::string shared_object_name(const std::string& kind, const std::string& name);

class SharedMemory {
public:
    SharedMemory() = default;
    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;
    SharedMemory(SharedMemory&& other) noexcept;
    SharedMemory& operator=(SharedMemory&& other) noexcept;
    ~SharedMemory();

    // Creates the object with `size` bytes (zero-filled) or opens it when it
    // exists already; `existed` says which. False with last error set.
    bool create(const std::string& name, std::size_t size, bool* existed = nullptr);
    // Opens an existing object and maps all of it; false (last error 2) when
    // there is none.
    bool open(const std::string& name);
    void close();
    // Removes a name left behind by a creator that died.
    static void remove(const std::string& name);

    bool is_open() const { return data_ != nullptr; }
    void* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    void* data_ = nullptr;
    std::size_t size_ = 0;
    std::string system_name_;
    bool creator_ = false;
};

class NamedSemaphore {
public:
    NamedSemaphore() = default;
    NamedSemaphore(const NamedSemaphore&) = delete;
    NamedSemaphore& operator=(const NamedSemaphore&) = delete;
    ~NamedSemaphore();

    // Creates the semaphore with its initial count, or opens it when it
    // exists (the counts given are then ignored); `existed` says which.
    bool create(const std::string& name, long initial, long maximum, bool* existed = nullptr);
    // False (last error 2) when it does not exist.
    bool open(const std::string& name);
    void close();
    static void remove(const std::string& name);

    // kWaitObject0 (0) when a count was taken, kWaitTimeout (258), or
    // kWaitFailed with last error set. ms may be kInfinite.
    uint32_t wait(uint32_t ms);
    // Adds one; false (last error 298) when the maximum known to this handle
    // would be exceeded.
    bool release();
    bool is_open() const { return sem_ != nullptr; }

private:
    void* sem_ = nullptr; // sem_t*
    std::string system_name_;
    long maximum_ = 0x7FFFFFFF;
    bool creator_ = false;
};

// The stand-in for a window that other processes find and post to. The
// owner creates it and receives; any process of the same user may find it
// and post while the owner process lives.
class MessagePort {
public:
    struct Message {
        uint32_t msg = 0;
        uint64_t wparam = 0;
        int64_t lparam = 0;
    };

    MessagePort() = default;
    MessagePort(const MessagePort&) = delete;
    MessagePort& operator=(const MessagePort&) = delete;
    ~MessagePort();

    // Owner side: false (last error 183) when a living process owns a port
    // of that class and title; a port left by a dead owner is replaced.
    bool create(const std::string& class_name, const std::string& title);
    // Client side: true when a port of that class and title exists and its
    // owner lives. A null or empty part matches only an empty part.
    bool find(const std::string& class_name, const std::string& title);
    // Queues a message; false (last error 1400) when the port is gone or its
    // owner died, (last error 1816) when the queue is full.
    bool post(uint32_t msg, uint64_t wparam = 0, int64_t lparam = 0);
    // Owner side: takes the next message; false on time-out.
    bool receive(Message& message, uint32_t ms);
    // True while the port is open and its owner process lives.
    bool alive() const;
    uint32_t owner_pid() const;
    void close();

private:
    SharedMemory memory_;
    bool owner_ = false;
};

// A message number in 0xC000..0xFFFF that is the same in every process for
// the same name (letter case ignored), as registered window messages are.
uint32_t register_message(const std::string& name);

constexpr uint32_t kWmClose = 0x0010;

} // namespace plat
