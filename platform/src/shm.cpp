/*
 * Builds a one-way message queue between processes on a named shared memory block. The owner
 * creates and initialises the block, other processes find it by class name and title and post into
 * it, and the owner takes messages out in order. A process-shared mutex guards the ring of slots,
 * while a semaphore carries one count for each posted message so that the owner can sleep until
 * something arrives. A magic word, written last on creation and cleared on close, tells the others
 * whether the block is in use, and the owner's process id and start time catch an owner that died
 * without closing.
 */
#include "platform/shm.h"

#include <cerrno>
#include <ctime>
#include <pthread.h>
#include <semaphore.h>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/named.h"
#include "platform/process.h"
#include "platform/sync.h"

namespace plat {
namespace {

// Absolute CLOCK_MONOTONIC deadline ms from now.
timespec deadline_after(uint32_t ms) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += ms / 1000;
    ts.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    // At most one carry is needed, since both parts are below a second. With 600,000,000 ns on the
    // clock, 1500 ms gives 1 s and 1,100,000,000 ns, which becomes 2 s and 100,000,000 ns.
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

// Waits on a semaphore; true when a count was taken within ms.
bool wait_sem(sem_t* sem, uint32_t ms) {
    if (ms == kInfinite) {
        while (sem_wait(sem) != 0)
            if (errno != EINTR) return false;
        return true;
    }
    // The deadline is absolute and worked out once, so a wait restarted after a signal does not
    // grow longer.
    timespec until = deadline_after(ms);
    while (sem_clockwait(sem, CLOCK_MONOTONIC, &until) != 0)
        if (errno != EINTR) return false;
    return true;
}

} // namespace

// ---- MessagePort ---------------------------------------------------------

namespace {

constexpr uint32_t kPortMagic = 0x57696e31; // "Win1"
constexpr uint32_t kPortSlots = 64;
constexpr uint32_t kErrInvalidWindow = 1400;
constexpr uint32_t kErrPostQueueFull = 1816;

struct PortSlot {
    uint32_t msg;
    uint32_t reserved;
    uint64_t wparam;
    int64_t lparam;
};

// Lives in the port's shared memory; only processes of one build use it.
struct PortBlock {
    uint32_t magic;
    uint32_t owner_pid;
    uint64_t owner_start; // start time, so that a reused process id does not count
    pthread_mutex_t lock;
    sem_t pending;
    uint32_t head;
    uint32_t count;
    PortSlot slots[kPortSlots];
};

std::string port_name(const std::string& class_name, const std::string& title) {
    return "MessagePort:" + class_name + "|" + title;
}

PortBlock* block_of(const std::unique_ptr<NamedMapping>& m) {
    // An existing block under the same name may be smaller than this layout, so the size is
    // checked before the cast.
    if (!m || m->size() < sizeof(PortBlock)) return nullptr;
    return static_cast<PortBlock*>(m->data());
}

bool owner_lives(const PortBlock* b) {
    // The acquire load pairs with the release store in create(): whoever sees the magic also sees
    // the finished lock, semaphore and owner fields.
    return __atomic_load_n(&b->magic, __ATOMIC_ACQUIRE) == kPortMagic &&
           process_alive(static_cast<int>(b->owner_pid), b->owner_start);
}

bool lock_port(PortBlock* b) {
    int rc = pthread_mutex_lock(&b->lock);
    if (rc == EOWNERDEAD) {
        // EOWNERDEAD still hands over the lock. Without marking it consistent, the next unlock
        // would make the mutex unusable for good.
        pthread_mutex_consistent(&b->lock);
        rc = 0;
    }
    return rc == 0;
}

} // namespace

MessagePort::~MessagePort() {
    close();
}

bool MessagePort::create(const std::string& class_name, const std::string& title) {
    close();
    mapping_ = NamedMapping::create(port_name(class_name, title), sizeof(PortBlock));
    PortBlock* b = block_of(mapping_);
    if (!b) {
        if (mapping_) set_last_error(kErrInvalidData);
        mapping_.reset();
        return false;
    }
    if (mapping_->existed() && owner_lives(b)) {
        mapping_.reset();
        set_last_error(kErrAlreadyExists);
        return false;
    }
    // New, or left by an owner that died: (re)initialise in place.
    b->magic = 0;
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    // A robust mutex reports a holder that died instead of blocking the next process forever;
    // lock_port() handles that report.
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(&b->lock, &attr);
    pthread_mutexattr_destroy(&attr);
    sem_init(&b->pending, 1, 0);
    b->head = 0;
    b->count = 0;
    b->owner_pid = static_cast<uint32_t>(current_process_id());
    b->owner_start = current_process_start_time();
    __atomic_store_n(&b->magic, kPortMagic, __ATOMIC_RELEASE);
    owner_ = true;
    set_last_error(kErrSuccess);
    return true;
}

bool MessagePort::find(const std::string& class_name, const std::string& title) {
    close();
    mapping_ = NamedMapping::open(port_name(class_name, title));
    PortBlock* b = block_of(mapping_);
    // The name can outlive its owner, so finding the block is not enough. owner_ stays false here,
    // which is why a port that was found can post but not receive.
    if (!b || !owner_lives(b)) {
        mapping_.reset();
        set_last_error(kErrFileNotFound);
        return false;
    }
    return true;
}

MessagePort::MessagePort() = default;

bool MessagePort::alive() const {
    const PortBlock* b = block_of(mapping_);
    return b && owner_lives(b);
}

uint32_t MessagePort::owner_pid() const {
    PortBlock* b = block_of(mapping_);
    return b ? b->owner_pid : 0;
}

bool MessagePort::post(uint32_t msg, uint64_t wparam, int64_t lparam) {
    PortBlock* b = block_of(mapping_);
    if (!b || !alive()) {
        set_last_error(kErrInvalidWindow);
        return false;
    }
    if (!lock_port(b)) {
        set_last_error(kErrInvalidWindow);
        return false;
    }
    if (b->count >= kPortSlots) {
        pthread_mutex_unlock(&b->lock);
        set_last_error(kErrPostQueueFull);
        return false;
    }
    // The free slot follows the last used one, wrapping round: head 60 with 10 messages waiting
    // gives 70 % 64 = slot 6.
    PortSlot& s = b->slots[(b->head + b->count) % kPortSlots];
    s.msg = msg;
    s.reserved = 0;
    s.wparam = wparam;
    s.lparam = lparam;
    // Raised only after the slot is filled, since the count is what makes a slot part of the
    // queue.
    ++b->count;
    pthread_mutex_unlock(&b->lock);
    sem_post(&b->pending);
    return true;
}

bool MessagePort::receive(Message& message, uint32_t ms) {
    PortBlock* b = block_of(mapping_);
    if (!b || !owner_) {
        set_last_error(kErrInvalidWindow);
        return false;
    }
    // The wait comes before the lock. Waiting with the lock held would keep post() from ever
    // adding the message.
    if (!wait_sem(&b->pending, ms)) return false;
    if (!lock_port(b)) return false;
    if (b->count == 0) {
        pthread_mutex_unlock(&b->lock);
        return false;
    }
    const PortSlot& s = b->slots[b->head];
    message.msg = s.msg;
    message.wparam = s.wparam;
    message.lparam = s.lparam;
    b->head = (b->head + 1) % kPortSlots;
    --b->count;
    pthread_mutex_unlock(&b->lock);
    return true;
}

void MessagePort::close() {
    if (owner_) {
        // Done while the block is still mapped, so that processes holding the port see alive()
        // turn false. A port that was merely found leaves the magic alone.
        if (PortBlock* b = block_of(mapping_)) __atomic_store_n(&b->magic, 0u, __ATOMIC_RELEASE);
    }
    mapping_.reset();
    owner_ = false;
}

uint32_t register_message(const std::string& name) {
    // FNV-1a over the bytes, with ASCII capitals folded to lower case, so "Abc" and "ABC" give the
    // same number in every process without shared state. Different names can still fall on the
    // same value.
    uint32_t h = 0x811c9dc5u;
    for (unsigned char c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
        h ^= c;
        h *= 0x01000193u;
    }
    // Keeps the result within 0xC000 to 0xFFFF.
    return 0xC000u + (h % 0x4000u);
}

} // namespace plat
