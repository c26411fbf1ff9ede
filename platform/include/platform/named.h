#pragma once
// Named kernel objects shared between processes of one user: mutexes, events
// (manual or auto reset), semaphores and file mappings, found by name.
//
// Semantics, as the system was written against them:
// - A named object exists while any handle to it is open in any process and
//   vanishes with the last one (also when the last holder was killed: the
//   next opener finds no living holder and starts it afresh).
// - Creating reports whether the object already existed (existed(), and
//   last error 183 after a successful create that joined an existing one).
//   Names are one namespace: a name in use by another kind of object gives
//   last error 6. "Global\" and "Local\" prefixes are accepted and ignored.
// - A mutex is recursive for its owning thread and is released as often as
//   it was taken. When the owning thread ends, or its whole process dies
//   (killed included), the next waiter takes it with kWaitAbandoned0.
// - Every object is a Waitable: wait() and wait_multiple() of sync.h take
//   named objects alone or mixed with objects of this process.
//
// How: each object is a file of mode 0600 in the runtime folder's "objects"
// folder (runtime.h: per user, mode 0700), mapped into every process that
// holds it. Each handle keeps a shared lock on its file, which the kernel
// drops when the process ends, so the last holder (or the next opener after a
// killed one) can tell that nobody else holds it. The objects' state is
// guarded by one robust process-shared lock per runtime folder (a holder that
// dies inside it cannot block the others), and sleepers wait on one shared
// counter that every change moves on (sync.h, SharedDomain). A mutex records
// its owner's process id, start time and thread id, so a waiter sees when
// that process or thread has gone.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/sync.h"

namespace plat {

class NamedSegment; // one object's shared file and mapping (named.cpp)

class NamedObject : public Waitable {
public:
    // Handles are made by the create and open functions of each kind.
    NamedObject(std::shared_ptr<NamedSegment> segment, std::string name, bool existed);
    ~NamedObject() override;
    const std::string& name() const { return name_; }
    // True when the create joined an object that existed already.
    bool existed() const { return existed_; }

protected:
    SharedDomain* shared_domain() const override;
    std::shared_ptr<NamedSegment> segment_;

private:
    std::string name_;
    bool existed_;
};

class NamedMutex : public NamedObject {
public:
    using NamedObject::NamedObject;
    // Creates the mutex or opens the existing one (then `initially_owned` is
    // ignored, as the system does). Null with last error set on failure.
    static std::shared_ptr<NamedMutex> create(const std::string& name, bool initially_owned);
    // Opens an existing mutex; null with last error 2 when there is none.
    static std::shared_ptr<NamedMutex> open(const std::string& name);
    // Releases one level of ownership; false (last error 288) when the
    // calling thread does not own it.
    bool release();
    bool owned_by_caller() const;

protected:
    bool ready_for(uint64_t self) const override;
    bool take(uint64_t self) override;
};

class NamedEvent : public NamedObject {
public:
    using NamedObject::NamedObject;
    // `manual_reset` and `initially_set` count only when the event is new.
    static std::shared_ptr<NamedEvent> create(const std::string& name, bool manual_reset,
                                              bool initially_set);
    static std::shared_ptr<NamedEvent> open(const std::string& name);
    void set();
    void reset();
    bool is_set() const;

protected:
    bool ready_for(uint64_t self) const override;
    bool take(uint64_t self) override;
};

// A named counting semaphore. (Named SharedSemaphore because shm.h still
// holds a smaller semaphore class of the debug-window channel.)
class SharedSemaphore : public NamedObject {
public:
    using NamedObject::NamedObject;
    static std::shared_ptr<SharedSemaphore> create(const std::string& name, long initial,
                                                   long maximum);
    static std::shared_ptr<SharedSemaphore> open(const std::string& name);
    // Adds count; false (last error 298) when the maximum would be exceeded.
    bool release(long count = 1, long* previous = nullptr);
    long count() const;

protected:
    bool ready_for(uint64_t self) const override;
    bool take(uint64_t self) override;
};

// A named block of shared memory, zero-filled when new. Not waitable.
class NamedMapping {
public:
    // Creates the block with `size` bytes or joins the existing one, which
    // keeps its own size (check size()). Null with last error set on failure.
    static std::unique_ptr<NamedMapping> create(const std::string& name, std::size_t size);
    static std::unique_ptr<NamedMapping> open(const std::string& name);
    ~NamedMapping();
    NamedMapping(const NamedMapping&) = delete;
    NamedMapping& operator=(const NamedMapping&) = delete;

    void* data() const { return data_; }
    std::size_t size() const { return size_; }
    bool existed() const { return existed_; }
    const std::string& name() const { return name_; }

private:
    NamedMapping() = default;
    std::shared_ptr<NamedSegment> segment_;
    void* data_ = nullptr;
    std::size_t size_ = 0;
    bool existed_ = false;
    std::string name_;
};

// The file name under which a named object is kept (for tests and tools);
// empty (last error 206) for a name that is too long.
std::string named_object_file(const std::string& name);

} // namespace plat
