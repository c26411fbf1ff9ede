#include "platform/shm.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/sync.h"

namespace plat {
namespace {

uint64_t fnv64(const std::string& text) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : text) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return h;
}

std::string hex64(uint64_t v) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
    return buf;
}

// Absolute CLOCK_MONOTONIC deadline ms from now.
timespec deadline_after(uint32_t ms) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += ms / 1000;
    ts.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

// Waits on a semaphore; kWaitObject0, kWaitTimeout or kWaitFailed.
uint32_t wait_sem(sem_t* sem, uint32_t ms) {
    if (ms == kInfinite) {
        while (sem_wait(sem) != 0) {
            if (errno != EINTR) {
                set_last_error_from_errno();
                return kWaitFailed;
            }
        }
        return kWaitObject0;
    }
    timespec until = deadline_after(ms);
    while (sem_clockwait(sem, CLOCK_MONOTONIC, &until) != 0) {
        if (errno == ETIMEDOUT) return kWaitTimeout;
        if (errno != EINTR) {
            set_last_error_from_errno();
            return kWaitFailed;
        }
    }
    return kWaitObject0;
}

bool process_lives(uint32_t pid) {
    if (pid == 0) return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

} // namespace

std::string shared_object_name(const std::string& kind, const std::string& name) {
    std::string out = "/plate." + std::to_string(::getuid());
    if (const char* dir = std::getenv("PLATE_RUNTIME_DIR"); dir && *dir)
        out += "." + hex64(fnv64(dir));
    out += "." + kind + ".";
    std::string clean;
    for (unsigned char c : name) clean += (c == '/' || c < 0x20 || c == 0x7f) ? '_' : char(c);
    constexpr std::size_t kMax = 200; // leaves room for the "sem." prefix of NAME_MAX
    if (out.size() + clean.size() > kMax) {
        std::size_t keep = kMax - out.size() - 17;
        clean = clean.substr(0, keep) + "." + hex64(fnv64(name));
    }
    return out + clean;
}

// ---- SharedMemory --------------------------------------------------------

SharedMemory::SharedMemory(SharedMemory&& other) noexcept { *this = std::move(other); }

SharedMemory& SharedMemory::operator=(SharedMemory&& other) noexcept {
    if (this != &other) {
        close();
        data_ = other.data_;
        size_ = other.size_;
        system_name_ = std::move(other.system_name_);
        creator_ = other.creator_;
        other.data_ = nullptr;
        other.size_ = 0;
        other.creator_ = false;
    }
    return *this;
}

SharedMemory::~SharedMemory() { close(); }

bool SharedMemory::create(const std::string& name, std::size_t size, bool* existed) {
    close();
    if (size == 0) {
        set_last_error(kErrInvalidParameter);
        return false;
    }
    std::string sys = shared_object_name("shm", name);
    bool made = true;
    int fd = ::shm_open(sys.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) {
        made = false;
        fd = ::shm_open(sys.c_str(), O_RDWR | O_CLOEXEC, 0600);
    }
    if (fd < 0) {
        set_last_error_from_errno();
        return false;
    }
    std::size_t map_size = size;
    if (made) {
        if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
            set_last_error_from_errno();
            ::close(fd);
            ::shm_unlink(sys.c_str());
            return false;
        }
    } else {
        struct stat st {};
        if (::fstat(fd, &st) != 0 || st.st_size <= 0) {
            set_last_error(st.st_size <= 0 ? kErrInvalidData : from_errno(errno));
            ::close(fd);
            return false;
        }
        map_size = static_cast<std::size_t>(st.st_size);
    }
    void* p = ::mmap(nullptr, map_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (p == MAP_FAILED) {
        set_last_error_from_errno();
        if (made) ::shm_unlink(sys.c_str());
        return false;
    }
    data_ = p;
    size_ = map_size;
    system_name_ = sys;
    creator_ = made;
    if (existed) *existed = !made;
    set_last_error(made ? kErrSuccess : kErrAlreadyExists);
    return true;
}

bool SharedMemory::open(const std::string& name) {
    close();
    std::string sys = shared_object_name("shm", name);
    int fd = ::shm_open(sys.c_str(), O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        set_last_error_from_errno();
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size <= 0) {
        set_last_error(kErrInvalidData);
        ::close(fd);
        return false;
    }
    void* p = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ | PROT_WRITE,
                     MAP_SHARED, fd, 0);
    ::close(fd);
    if (p == MAP_FAILED) {
        set_last_error_from_errno();
        return false;
    }
    data_ = p;
    size_ = static_cast<std::size_t>(st.st_size);
    system_name_ = sys;
    creator_ = false;
    return true;
}

void SharedMemory::close() {
    if (data_) ::munmap(data_, size_);
    if (creator_ && !system_name_.empty()) ::shm_unlink(system_name_.c_str());
    data_ = nullptr;
    size_ = 0;
    creator_ = false;
    system_name_.clear();
}

void SharedMemory::remove(const std::string& name) {
    ::shm_unlink(shared_object_name("shm", name).c_str());
}

// ---- NamedSemaphore ------------------------------------------------------

NamedSemaphore::~NamedSemaphore() { close(); }

bool NamedSemaphore::create(const std::string& name, long initial, long maximum, bool* existed) {
    close();
    if (initial < 0 || maximum <= 0 || initial > maximum) {
        set_last_error(kErrInvalidParameter);
        return false;
    }
    std::string sys = shared_object_name("sem", name);
    bool made = true;
    sem_t* s = ::sem_open(sys.c_str(), O_CREAT | O_EXCL, 0600, static_cast<unsigned>(initial));
    if (s == SEM_FAILED && errno == EEXIST) {
        made = false;
        s = ::sem_open(sys.c_str(), 0);
    }
    if (s == SEM_FAILED) {
        set_last_error_from_errno();
        return false;
    }
    sem_ = s;
    system_name_ = sys;
    maximum_ = maximum;
    creator_ = made;
    if (existed) *existed = !made;
    set_last_error(made ? kErrSuccess : kErrAlreadyExists);
    return true;
}

bool NamedSemaphore::open(const std::string& name) {
    close();
    std::string sys = shared_object_name("sem", name);
    sem_t* s = ::sem_open(sys.c_str(), 0);
    if (s == SEM_FAILED) {
        set_last_error_from_errno();
        return false;
    }
    sem_ = s;
    system_name_ = sys;
    creator_ = false;
    return true;
}

void NamedSemaphore::close() {
    if (sem_) ::sem_close(static_cast<sem_t*>(sem_));
    if (creator_ && !system_name_.empty()) ::sem_unlink(system_name_.c_str());
    sem_ = nullptr;
    creator_ = false;
    system_name_.clear();
}

void NamedSemaphore::remove(const std::string& name) {
    ::sem_unlink(shared_object_name("sem", name).c_str());
}

uint32_t NamedSemaphore::wait(uint32_t ms) {
    if (!sem_) {
        set_last_error(kErrInvalidHandle);
        return kWaitFailed;
    }
    return wait_sem(static_cast<sem_t*>(sem_), ms);
}

bool NamedSemaphore::release() {
    if (!sem_) {
        set_last_error(kErrInvalidHandle);
        return false;
    }
    int value = 0;
    if (::sem_getvalue(static_cast<sem_t*>(sem_), &value) == 0 && value >= maximum_) {
        set_last_error(kErrTooManyPosts);
        return false;
    }
    if (::sem_post(static_cast<sem_t*>(sem_)) != 0) {
        set_last_error_from_errno();
        return false;
    }
    return true;
}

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
    pthread_mutex_t lock;
    sem_t pending;
    uint32_t head;
    uint32_t count;
    PortSlot slots[kPortSlots];
};

std::string port_name(const std::string& class_name, const std::string& title) {
    return class_name + "|" + title;
}

PortBlock* block_of(const SharedMemory& m) {
    if (!m.is_open() || m.size() < sizeof(PortBlock)) return nullptr;
    return static_cast<PortBlock*>(m.data());
}

bool lock_port(PortBlock* b) {
    int rc = pthread_mutex_lock(&b->lock);
    if (rc == EOWNERDEAD) {
        pthread_mutex_consistent(&b->lock);
        rc = 0;
    }
    return rc == 0;
}

} // namespace

MessagePort::~MessagePort() { close(); }

bool MessagePort::create(const std::string& class_name, const std::string& title) {
    close();
    const std::string name = port_name(class_name, title);
    for (int attempt = 0; attempt < 2; ++attempt) {
        bool existed = false;
        if (!memory_.create(name, sizeof(PortBlock), &existed)) return false;
        if (existed) {
            PortBlock* b = block_of(memory_);
            if (b && b->magic == kPortMagic && process_lives(b->owner_pid)) {
                memory_.close();
                set_last_error(kErrAlreadyExists);
                return false;
            }
            // Left behind by an owner that died: start afresh.
            memory_.close();
            SharedMemory::remove(name);
            continue;
        }
        PortBlock* b = block_of(memory_);
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
        pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
        pthread_mutex_init(&b->lock, &attr);
        pthread_mutexattr_destroy(&attr);
        sem_init(&b->pending, 1, 0);
        b->head = 0;
        b->count = 0;
        b->owner_pid = static_cast<uint32_t>(::getpid());
        __atomic_store_n(&b->magic, kPortMagic, __ATOMIC_RELEASE);
        owner_ = true;
        set_last_error(kErrSuccess);
        return true;
    }
    set_last_error(kErrAlreadyExists);
    return false;
}

bool MessagePort::find(const std::string& class_name, const std::string& title) {
    close();
    if (!memory_.open(port_name(class_name, title))) return false;
    PortBlock* b = block_of(memory_);
    if (!b || __atomic_load_n(&b->magic, __ATOMIC_ACQUIRE) != kPortMagic ||
        !process_lives(b->owner_pid)) {
        memory_.close();
        set_last_error(kErrFileNotFound);
        return false;
    }
    return true;
}

bool MessagePort::alive() const {
    PortBlock* b = block_of(memory_);
    return b && b->magic == kPortMagic && process_lives(b->owner_pid);
}

uint32_t MessagePort::owner_pid() const {
    PortBlock* b = block_of(memory_);
    return b ? b->owner_pid : 0;
}

bool MessagePort::post(uint32_t msg, uint64_t wparam, int64_t lparam) {
    PortBlock* b = block_of(memory_);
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
    PortSlot& s = b->slots[(b->head + b->count) % kPortSlots];
    s.msg = msg;
    s.reserved = 0;
    s.wparam = wparam;
    s.lparam = lparam;
    ++b->count;
    pthread_mutex_unlock(&b->lock);
    sem_post(&b->pending);
    return true;
}

bool MessagePort::receive(Message& message, uint32_t ms) {
    PortBlock* b = block_of(memory_);
    if (!b || !owner_) {
        set_last_error(kErrInvalidWindow);
        return false;
    }
    if (wait_sem(&b->pending, ms) != kWaitObject0) return false;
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
        if (PortBlock* b = block_of(memory_)) b->magic = 0;
    }
    memory_.close();
    owner_ = false;
}

uint32_t register_message(const std::string& name) {
    uint32_t h = 0x811c9dc5u;
    for (unsigned char c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
        h ^= c;
        h *= 0x01000193u;
    }
    return 0xC000u + (h % 0x4000u);
}

} // namespace plat
