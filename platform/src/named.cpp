/*
 * Implements named mutexes, events, semaphores and memory mappings that processes of one user
 * share through files in a runtime folder. Each object is a mapped file whose first page holds its
 * state, and the folder has one process-shared lock and one change counter. Creating and opening
 * go through open_segment, which works under that lock and leaves a shared flock on the file as
 * the sign of a living holder. For waiting, ready_for tests and take claims, neither of them
 * locking; releasing or setting an object bumps the counter through notify.
 */
#include "platform/named.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <vector>

#include "platform/error.h"
#include "platform/process.h"
#include "platform/runtime.h"
#include "platform/thread.h"
#include "thread_end.h"

namespace plat {
namespace {

constexpr uint32_t kDomainMagic = 0x4E444D31; // "1MDN"
constexpr uint32_t kObjectMagic = 0x4E4F424A; // "JBON"
constexpr std::size_t kHeaderBytes = 4096;    // a mapping's data starts on the next page
constexpr std::size_t kMaxFileName = 240;

enum class Kind : uint32_t { Mutex = 1, Event = 2, Semaphore = 3, Mapping = 4 };

// The shared block of one runtime folder: the lock over every named object's
// state and the counter that sleepers wait on.
struct DomainBlock {
    uint32_t magic;
    uint32_t version;
    // Goes up by one at each notify. It is also the futex word, hence 32 bits.
    uint32_t generation;
    // Threads inside wait_change, so that notify can skip the system call when there are none.
    uint32_t sleepers;
    // Process-shared and robust; it guards the object state of the whole folder.
    pthread_mutex_t lock;
};

// The head of every object's file. Fields of the other kinds are unused.
struct ObjectBlock {
    uint32_t magic;
    uint32_t kind;
    uint64_t data_size; // mapping: bytes of data after the header page
    // mutex
    int32_t owner_pid;
    int32_t owner_tid;
    // Start time of the owning process, which tells it from a later one given the same pid.
    uint64_t owner_start;
    // How many takes the owner has not yet released; zero when the mutex is free.
    uint32_t recursion;
    // Set when an owner ended without releasing; the next take reports it and clears it.
    uint32_t abandoned;
    // event
    uint32_t manual;
    uint32_t signaled;
    // semaphore
    int64_t count;
    int64_t maximum;
};
// Keeps the state clear of a mapping's data, which starts at kHeaderBytes.
static_assert(sizeof(ObjectBlock) <= kHeaderBytes);

long futex(uint32_t* word, int op, uint32_t value, const timespec* timeout) {
    return syscall(SYS_futex, word, op, value, timeout, nullptr, 0);
}

class Domain final : public SharedDomain {
public:
    // The domain's file stays open (and mapped) for the life of the process.
    Domain(std::string dir, int fd, DomainBlock* block)
        : dir_(std::move(dir)), fd_(fd), block_(block) {}
    int fd() const { return fd_; }

    // After a holder's death the mutex must be marked consistent before it is unlocked, or it
    // becomes unusable for good.
    void lock() override {
        int rc = pthread_mutex_lock(&block_->lock);
        // The previous holder died inside; every change under this lock is a
        // few stores that leave the objects usable, so carry on.
        if (rc == EOWNERDEAD) pthread_mutex_consistent(&block_->lock);
    }
    void unlock() override { pthread_mutex_unlock(&block_->lock); }
    uint32_t generation() const override {
        return __atomic_load_n(&block_->generation, __ATOMIC_SEQ_CST);
    }
    // Sleeps until the counter leaves `seen`, the time runs out or a signal interrupts, without
    // telling which. The caller must read `seen` before testing its condition: the kernel compares
    // it again, so a change in between makes the call return at once.
    void wait_change(uint32_t seen, uint32_t ms) override {
        // Counted before sleeping, while notify raises the counter before it reads sleepers. So
        // either notify sees this sleeper and wakes it, or the futex call sees the new counter and
        // does not sleep.
        __atomic_add_fetch(&block_->sleepers, 1, __ATOMIC_SEQ_CST);
        if (ms == kInfinite) {
            futex(&block_->generation, FUTEX_WAIT, seen, nullptr);
        } else {
            timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
            futex(&block_->generation, FUTEX_WAIT, seen, &ts);
        }
        __atomic_sub_fetch(&block_->sleepers, 1, __ATOMIC_SEQ_CST);
    }
    // Wakes every sleeper of the folder, whichever object changed, as they share one counter.
    void notify() override {
        __atomic_add_fetch(&block_->generation, 1, __ATOMIC_SEQ_CST);
        if (__atomic_load_n(&block_->sleepers, __ATOMIC_SEQ_CST) != 0)
            futex(&block_->generation, FUTEX_WAKE, INT_MAX, nullptr);
    }
    const std::string& dir() const { return dir_; }

private:
    std::string dir_;
    int fd_;
    DomainBlock* block_;
};

// Accepts only a regular file of the effective user with no group or other permissions: mode 0600
// passes, 0644 gives kErrAccessDenied.
bool private_file(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        set_last_error_from_errno();
        return false;
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 0077) != 0) {
        set_last_error(kErrAccessDenied);
        return false;
    }
    return true;
}

// The domain of the current runtime folder. Domains live as long as the
// process: objects and sleepers may refer to them at any time.
Domain* current_domain() {
    const std::string dir = runtime_subdir("objects");
    if (dir.empty()) return nullptr;
    static std::mutex lock;
    static auto* domains = new std::map<std::string, Domain*>;
    std::lock_guard<std::mutex> g(lock);
    if (auto it = domains->find(dir); it != domains->end()) return it->second;

    const std::string path = dir + "/~domain";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        set_last_error_from_errno();
        return nullptr;
    }
    if (!private_file(fd)) {
        ::close(fd);
        return nullptr;
    }
    // Exclusive file lock while a new block is set up, so that two processes
    // starting together initialise it once.
    flock(fd, LOCK_EX);
    struct stat st {};
    fstat(fd, &st);
    // An empty file must grow before it is used through the mapping, as touching pages beyond its
    // end raises SIGBUS.
    if (static_cast<std::size_t>(st.st_size) < sizeof(DomainBlock) &&
        ftruncate(fd, sizeof(DomainBlock)) != 0) {
        set_last_error_from_errno();
        flock(fd, LOCK_UN);
        ::close(fd);
        return nullptr;
    }
    void* p = mmap(nullptr, sizeof(DomainBlock), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        set_last_error_from_errno();
        flock(fd, LOCK_UN);
        ::close(fd);
        return nullptr;
    }
    auto* block = static_cast<DomainBlock*>(p);
    // Setting up again would wipe a lock that other processes may hold, so only a block without
    // the magic is initialised.
    if (__atomic_load_n(&block->magic, __ATOMIC_ACQUIRE) != kDomainMagic) {
        std::memset(block, 0, sizeof *block);
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
        // With a robust mutex, the next locker after a holder's death gets EOWNERDEAD instead of
        // blocking forever.
        pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
        pthread_mutex_init(&block->lock, &attr);
        pthread_mutexattr_destroy(&attr);
        block->version = 1;
        // Stored last, so that a process that dies halfway leaves a block the next one sets up
        // afresh.
        __atomic_store_n(&block->magic, kDomainMagic, __ATOMIC_RELEASE);
    }
    flock(fd, LOCK_UN);
    auto* d = new Domain(dir, fd, block);
    (*domains)[dir] = d;
    return d;
}

// Holds the domain lock for a scope. The lock is not recursive, so a thread must not drop the last
// reference to a segment inside such a scope: ~NamedSegment locks the domain again.
struct DomainLock {
    explicit DomainLock(Domain& d) : d_(d) { d_.lock(); }
    ~DomainLock() { d_.unlock(); }
    Domain& d_;
};

} // namespace

// ---- Segments --------------------------------------------------------------

class NamedSegment {
public:
    NamedSegment(Domain& domain, std::string path, int fd, void* base, std::size_t size)
        : domain_(domain), path_(std::move(path)), fd_(fd), base_(base), size_(size) {}
    ~NamedSegment();
    NamedSegment(const NamedSegment&) = delete;
    NamedSegment& operator=(const NamedSegment&) = delete;

    Domain& domain() const { return domain_; }
    ObjectBlock* block() const { return static_cast<ObjectBlock*>(base_); }
    void* data() const { return static_cast<char*>(base_) + kHeaderBytes; }

private:
    // A plain reference is enough, as domains are never destroyed.
    Domain& domain_;
    std::string path_;
    int fd_;
    void* base_;
    std::size_t size_;
};

NamedSegment::~NamedSegment() {
    {
        // Keeps open_segment in other processes from opening the file between the lock test and
        // the unlink.
        DomainLock g(domain_);
        // Nobody else holds the file when an exclusive lock can be had: it
        // goes with this last handle. Check that the name still means this
        // file before removing it.
        if (flock(fd_, LOCK_EX | LOCK_NB) == 0) {
            struct stat mine {
            }, named{};
            if (fstat(fd_, &mine) == 0 && stat(path_.c_str(), &named) == 0 &&
                mine.st_ino == named.st_ino && mine.st_dev == named.st_dev)
                unlink(path_.c_str());
        }
    }
    munmap(base_, size_);
    ::close(fd_);
}

namespace {

using Init = void (*)(ObjectBlock&, const void*);

// Opens or creates the object file of `name` with the domain locked.
// `create` false: only an existing object with a living holder counts.
std::shared_ptr<NamedSegment> open_segment(const std::string& name, Kind kind, bool create,
                                           std::size_t data_size, Init init, const void* init_arg,
                                           bool& existed) {
    existed = false;
    if (name.empty()) {
        set_last_error(kErrInvalidParameter);
        return nullptr;
    }
    const std::string file = named_object_file(name);
    if (file.empty()) return nullptr;
    Domain* domain = current_domain();
    if (!domain) return nullptr;
    const std::string path = domain->dir() + "/" + file;

    // Held until the return, so that other callers find the object either complete or absent.
    DomainLock g(*domain);
    bool fresh = false;
    int fd = -1;
    if (create) {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        fresh = fd >= 0;
    }
    if (fd < 0) {
        // errno still comes from the exclusive open. EEXIST only means that the existing file is
        // to be used.
        if (create && errno != EEXIST) {
            set_last_error_from_errno();
            return nullptr;
        }
        fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) {
            set_last_error_from_errno();
            return nullptr;
        }
        if (!private_file(fd)) {
            ::close(fd);
            return nullptr;
        }
        // Living holders keep a shared lock, so getting the exclusive one shows that there are
        // none.
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            // Left behind by holders that died: the object no longer exists.
            if (!create) {
                unlink(path.c_str());
                ::close(fd);
                set_last_error(kErrFileNotFound);
                return nullptr;
            }
            fresh = true;
            // Cutting to zero first makes the later growth yield zero bytes, so no old data shows
            // through.
            if (ftruncate(fd, 0) != 0) {
                set_last_error_from_errno();
                ::close(fd);
                return nullptr;
            }
        }
    }

    std::size_t total = kHeaderBytes;
    if (fresh) {
        // A mapping of 100 bytes makes a file of 4096 + 100 = 4196 bytes; the other kinds use the
        // header page alone.
        total += kind == Kind::Mapping ? data_size : 0;
        if (ftruncate(fd, static_cast<off_t>(total)) != 0) {
            set_last_error_from_errno();
            unlink(path.c_str());
            ::close(fd);
            return nullptr;
        }
    } else {
        struct stat st {};
        fstat(fd, &st);
        total = static_cast<std::size_t>(st.st_size);
        if (total < kHeaderBytes) {
            set_last_error(kErrInvalidData);
            ::close(fd);
            return nullptr;
        }
    }
    void* base = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) {
        set_last_error_from_errno();
        if (fresh) unlink(path.c_str());
        ::close(fd);
        return nullptr;
    }
    auto* block = static_cast<ObjectBlock*>(base);
    if (fresh) {
        std::memset(block, 0, sizeof *block);
        block->kind = static_cast<uint32_t>(kind);
        block->data_size = kind == Kind::Mapping ? data_size : 0;
        // Runs only for fresh objects, so a later create does not reset live state.
        if (init) init(*block, init_arg);
        block->magic = kObjectMagic;
    } else if (block->magic != kObjectMagic ||
               (kind == Kind::Mapping && block->data_size != total - kHeaderBytes)) {
        munmap(base, total);
        ::close(fd);
        set_last_error(kErrInvalidData);
        return nullptr;
    } else if (block->kind != static_cast<uint32_t>(kind)) {
        // The name belongs to an object of another kind, which is reported differently from a
        // damaged file.
        munmap(base, total);
        ::close(fd);
        set_last_error(kErrInvalidHandle);
        return nullptr;
    }
    // Every handle holds a shared lock; the kernel drops it with the process.
    flock(fd, LOCK_SH);
    existed = !fresh;
    // Opening without `create` also leaves kErrAlreadyExists here; the callers replace it with
    // success.
    set_last_error(existed ? kErrAlreadyExists : kErrSuccess);
    return std::make_shared<NamedSegment>(*domain, path, fd, base, total);
}

// The handle of kind T over the object `name`: created (new objects start
// with `init`) or, without `create`, only an existing one with a holder.
template <typename T>
std::shared_ptr<T> make_handle(const std::string& name, Kind kind, bool create, Init init = nullptr,
                               const void* init_arg = nullptr) {
    bool existed = false;
    auto seg = open_segment(name, kind, create, 0, init, init_arg, existed);
    if (!seg) return nullptr;
    std::shared_ptr<T> handle(new T(std::move(seg), name, existed || !create));
    set_last_error(create && existed ? kErrAlreadyExists : kErrSuccess);
    return handle;
}

// Mutexes owned by the calling thread, released as abandoned when it ends.
struct OwnedMutexes {
    // These references keep a held mutex's file in place even if the thread has closed its own
    // handles.
    std::vector<std::shared_ptr<NamedSegment>> list;
    void abandon_all();
    ~OwnedMutexes();
};
thread_local OwnedMutexes t_owned;

// Thread and process ids can be reused, so the start time must match too. Call it with the domain
// locked, as the fields are read one by one.
bool owned_by_me(const ObjectBlock& b) {
    return b.owner_pid == current_process_id() &&
           b.owner_tid == static_cast<int32_t>(current_thread_id()) &&
           b.owner_start == current_process_start_time();
}

OwnedMutexes::~OwnedMutexes() {
    abandon_all();
}

void OwnedMutexes::abandon_all() {
    auto owned = std::move(list);
    list.clear();
    for (auto& seg : owned) {
        DomainLock g(seg->domain());
        ObjectBlock* b = seg->block();
        if (owned_by_me(*b)) {
            b->owner_pid = 0;
            b->owner_tid = 0;
            b->owner_start = 0;
            b->recursion = 0;
            b->abandoned = 1;
            seg->domain().notify();
        }
    }
    // The segments close here, without the domain lock.
}

// Hands the list's reference to the caller, who must let it go after unlocking the domain: if it
// were the last one, its destructor would lock again.
void forget_owned(const NamedSegment* seg, std::shared_ptr<NamedSegment>& out) {
    auto& l = t_owned.list;
    for (auto it = l.begin(); it != l.end(); ++it) {
        if (it->get() == seg) {
            out = std::move(*it);
            l.erase(it);
            return;
        }
    }
}

} // namespace

void detail::abandon_owned_named_mutexes() {
    t_owned.abandon_all();
}

// Letters, digits, _ and - stay, and other bytes become % with two hex digits: "Global\my app"
// gives "n_my%20app". As % is escaped too, names that differ after the prefix never share a file,
// and the leading n_ keeps them apart from ~domain.
std::string named_object_file(const std::string& name) {
    std::string n = name;
    for (const char* prefix : {"Global\\", "Local\\"}) {
        const std::size_t len = std::strlen(prefix);
        // Both prefixes are dropped, so Global\x, Local\x and plain x are one object.
        if (n.compare(0, len, prefix) == 0) {
            n.erase(0, len);
            break;
        }
    }
    static const char hex[] = "0123456789ABCDEF";
    std::string out = "n_";
    for (unsigned char c : n) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '_' || c == '-') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    // An escaped byte counts three: 79 of them give 2 + 237 = 239 and fit, 80 give 242 and fail.
    if (out.size() > kMaxFileName) {
        set_last_error(kErrFilenameExcedRange);
        return {};
    }
    return out;
}

// ---- NamedObject -------------------------------------------------------------

NamedObject::NamedObject(std::shared_ptr<NamedSegment> segment, std::string name, bool existed)
    : segment_(std::move(segment)), name_(std::move(name)), existed_(existed) {}

NamedObject::~NamedObject() = default;

SharedDomain* NamedObject::shared_domain() const {
    return &segment_->domain();
}

// ---- NamedMutex --------------------------------------------------------------

std::shared_ptr<NamedMutex> NamedMutex::create(const std::string& name, bool initially_owned) {
    auto m = make_handle<NamedMutex>(name, Kind::Mutex, true);
    // `initially_owned` has no effect on a mutex that already existed; callers can tell from
    // existed().
    if (m && initially_owned && !m->existed()) {
        // Nobody else can have taken a mutex this thread has just made.
        wait(*m, 0);
        set_last_error(kErrSuccess);
    }
    return m;
}

std::shared_ptr<NamedMutex> NamedMutex::open(const std::string& name) {
    return make_handle<NamedMutex>(name, Kind::Mutex, false);
}

// Each take needs its own release: after two takes, the first release lowers recursion from 2 to 1
// and the mutex stays owned.
bool NamedMutex::release() {
    // Declared outside the locked scope, so that the reference taken from t_owned is dropped after
    // unlocking.
    std::shared_ptr<NamedSegment> dropped;
    {
        DomainLock g(segment_->domain());
        ObjectBlock* b = segment_->block();
        if (!owned_by_me(*b) || b->recursion == 0) {
            set_last_error(kErrNotOwner);
            return false;
        }
        if (--b->recursion == 0) {
            b->owner_pid = 0;
            b->owner_tid = 0;
            b->owner_start = 0;
            forget_owned(segment_.get(), dropped);
            segment_->domain().notify();
        }
    }
    return true;
}

bool NamedMutex::owned_by_caller() const {
    DomainLock g(segment_->domain());
    return owned_by_me(*segment_->block());
}

// Though const, it changes shared state: if the owner is dead, the mutex is freed and marked
// abandoned. It takes no lock itself, so the caller must hold the domain lock, and keep it through
// the take that follows.
bool NamedMutex::ready_for(uint64_t) const {
    ObjectBlock* b = segment_->block();
    if (b->owner_pid == 0 || owned_by_me(*b)) return true;
    if (!process_alive(b->owner_pid, b->owner_start, b->owner_tid)) {
        b->owner_pid = 0;
        b->owner_tid = 0;
        b->owner_start = 0;
        b->recursion = 0;
        b->abandoned = 1;
        return true;
    }
    return false;
}

// Claims the mutex once ready_for has said yes. The result is true if the last owner ended while
// holding it: abandoned is then 1, and take clears it, so only one taker is told.
bool NamedMutex::take(uint64_t) {
    ObjectBlock* b = segment_->block();
    if (owned_by_me(*b)) {
        ++b->recursion;
        return false;
    }
    b->owner_pid = current_process_id();
    b->owner_tid = static_cast<int32_t>(current_thread_id());
    b->owner_start = current_process_start_time();
    b->recursion = 1;
    // One entry per ownership, not per recursive take; release removes it when the count reaches
    // zero.
    t_owned.list.push_back(segment_);
    const bool was_abandoned = b->abandoned != 0;
    b->abandoned = 0;
    return was_abandoned;
}

// ---- NamedEvent --------------------------------------------------------------

std::shared_ptr<NamedEvent> NamedEvent::create(const std::string& name, bool manual_reset,
                                               bool initially_set) {
    // Used only if the event is new; an existing one keeps its mode and state. The array need only
    // last until make_handle returns, as init runs within that call.
    const uint32_t flags[2] = {manual_reset ? 1u : 0u, initially_set ? 1u : 0u};
    return make_handle<NamedEvent>(
        name, Kind::Event, true,
        [](ObjectBlock& b, const void* arg) {
            const auto* f = static_cast<const uint32_t*>(arg);
            b.manual = f[0];
            b.signaled = f[1];
        },
        flags);
}

std::shared_ptr<NamedEvent> NamedEvent::open(const std::string& name) {
    return make_handle<NamedEvent>(name, Kind::Event, false);
}

void NamedEvent::set() {
    DomainLock g(segment_->domain());
    segment_->block()->signaled = 1;
    segment_->domain().notify();
}

// No notify here, since clearing the event cannot make a waiter ready.
void NamedEvent::reset() {
    DomainLock g(segment_->domain());
    segment_->block()->signaled = 0;
}

bool NamedEvent::is_set() const {
    DomainLock g(segment_->domain());
    return segment_->block()->signaled != 0;
}

// Unlike is_set it takes no lock, so the waiting code must hold the domain lock already.
bool NamedEvent::ready_for(uint64_t) const {
    return segment_->block()->signaled != 0;
}

bool NamedEvent::take(uint64_t) {
    ObjectBlock* b = segment_->block();
    // With auto reset the first take clears the event, so a thread that tests after it finds it
    // unset.
    if (!b->manual) b->signaled = 0;
    return false;
}

// ---- SharedSemaphore ----------------------------------------------------------

std::shared_ptr<SharedSemaphore> SharedSemaphore::create(const std::string& name, long initial,
                                                         long maximum) {
    // An initial count of 0 is allowed, a maximum of 0 is not. If the semaphore already exists,
    // the values are checked but its own counts stay.
    if (maximum <= 0 || initial < 0 || initial > maximum) {
        set_last_error(kErrInvalidParameter);
        return nullptr;
    }
    const int64_t counts[2] = {initial, maximum};
    return make_handle<SharedSemaphore>(
        name, Kind::Semaphore, true,
        [](ObjectBlock& b, const void* arg) {
            const auto* c = static_cast<const int64_t*>(arg);
            b.count = c[0];
            b.maximum = c[1];
        },
        counts);
}

std::shared_ptr<SharedSemaphore> SharedSemaphore::open(const std::string& name) {
    return make_handle<SharedSemaphore>(name, Kind::Semaphore, false);
}

// All or nothing: with count 2 and maximum 3, releasing 2 would make 4, so nothing changes and the
// error is kErrTooManyPosts. `previous` is written only on success.
bool SharedSemaphore::release(long count, long* previous) {
    DomainLock g(segment_->domain());
    ObjectBlock* b = segment_->block();
    if (count <= 0 || b->count + count > b->maximum) {
        set_last_error(count <= 0 ? kErrInvalidParameter : kErrTooManyPosts);
        return false;
    }
    if (previous) *previous = static_cast<long>(b->count);
    b->count += count;
    segment_->domain().notify();
    return true;
}

long SharedSemaphore::count() const {
    DomainLock g(segment_->domain());
    return static_cast<long>(segment_->block()->count);
}

bool SharedSemaphore::ready_for(uint64_t) const {
    return segment_->block()->count > 0;
}

bool SharedSemaphore::take(uint64_t) {
    // Relies on a ready_for made under the same lock, or the count could fall below zero.
    --segment_->block()->count;
    return false;
}

// ---- NamedMapping ------------------------------------------------------------

std::unique_ptr<NamedMapping> NamedMapping::create(const std::string& name, std::size_t size) {
    if (size == 0) {
        set_last_error(kErrInvalidParameter);
        return nullptr;
    }
    bool existed = false;
    auto seg = open_segment(name, Kind::Mapping, true, size, nullptr, nullptr, existed);
    if (!seg) return nullptr;
    std::unique_ptr<NamedMapping> m(new NamedMapping);
    // Taken from the header, not the argument: asking for 500 bytes of an existing 100-byte
    // mapping gives size 100. Both reads must come before seg is moved from.
    m->size_ = static_cast<std::size_t>(seg->block()->data_size);
    m->data_ = seg->data();
    m->segment_ = std::move(seg);
    m->existed_ = existed;
    m->name_ = name;
    set_last_error(existed ? kErrAlreadyExists : kErrSuccess);
    return m;
}

std::unique_ptr<NamedMapping> NamedMapping::open(const std::string& name) {
    bool existed = false;
    auto seg = open_segment(name, Kind::Mapping, false, 0, nullptr, nullptr, existed);
    if (!seg) return nullptr;
    std::unique_ptr<NamedMapping> m(new NamedMapping);
    m->size_ = static_cast<std::size_t>(seg->block()->data_size);
    m->data_ = seg->data();
    m->segment_ = std::move(seg);
    m->existed_ = true;
    m->name_ = name;
    // Replaces the kErrAlreadyExists that open_segment leaves for a living object.
    set_last_error(kErrSuccess);
    return m;
}

// Lets go of segment_, whose destructor unmaps the data, so pointers into it must not outlive this
// object.
NamedMapping::~NamedMapping() = default;

} // namespace plat
