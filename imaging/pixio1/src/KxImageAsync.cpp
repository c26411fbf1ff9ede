// Asynchronous reads: one read thread per process serves a queue of I/O
// records taken from the images' pools.
//
// States of an I/O record: free (on its image's free list) -> pending (in
// the queue, status 109) -> being read (owned by the thread, on no list) ->
// free again with its status set and its event signalled. A cancelled
// record goes from pending straight to free with status 2014.
//
// Locks: the queue lock guards the pending list, the command word, the
// image whose read is running and every image's free list; it is released
// while a read runs and no lock but the completion lock is taken under it.
// The thread lock guards the thread and queue pointers (start and end of the
// thread) and is never held while waiting for the queue lock's holders. The
// completion lock is held while a record's final status is published and its
// event set; a caller that has seen the final status takes it once before
// returning, so that it never frees an event the thread is still setting.
#include <atomic>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "KxImageInternal.h"
#include "KxLegacy.h"
#include "platform/error.h"
#include "platform/thread.h"

namespace pixio1 {
namespace {

enum : uint32_t { kIoRead = 0, kIoQuit = 2 };
constexpr int kFreeRecordAttempts = 5;
constexpr uint32_t kFreeRecordPauseMs = 500;
constexpr uint32_t kQuitWaitMs = 5000;

struct ReadQueue {
    std::mutex lock;
    plat::Event ioEvent{false, false}; // auto-reset: something was queued
    kxsup::Kx_LISTHDR* pending = nullptr;
    uint32_t command = kIoRead;
    bool workPending = false;
    bool alive = true;            // false once the thread has torn the queue down
    _KxImageT* reading = nullptr; // the image whose read runs now
    // Set when the thread outlived the kill-all wait: the queue takes no new
    // read and stays in place until its thread has ended.
    std::atomic<bool> orphaned{false};
};

std::mutex g_threadLock;
std::mutex g_completionLock;
std::shared_ptr<ReadQueue> g_queue;
std::shared_ptr<plat::ThreadHandle> g_thread;
std::atomic<int32_t> g_priority{0};

uint32_t LoadStatus(const plat::Completion* c) {
    return __atomic_load_n(&c->status, __ATOMIC_ACQUIRE);
}
void StoreStatus(plat::Completion* c, uint32_t status) {
    __atomic_store_n(&c->status, status, __ATOMIC_RELEASE);
}

// Publishes a record's final status and sets its event (completion lock held).
void Finish(plat::Completion* c, uint32_t status) {
    std::lock_guard<std::mutex> guard(g_completionLock);
    StoreStatus(c, status);
    if (c->event) c->event->set();
}

KxImageIoT* AsIo(kxsup::Kx_LISTHDR* h) {
    return reinterpret_cast<KxImageIoT*>(h);
}

// Unlinks one record from the list that `head` starts.
void Unlink(kxsup::Kx_LISTHDR** head, kxsup::Kx_LISTHDR* e) {
    if (e->pPrev) e->pPrev->pNext = e->pNext;
    if (e->pNext) e->pNext->pPrev = e->pPrev;
    if (*head == e) *head = e->pNext;
    e->pNext = e->pPrev = nullptr;
}

void ReturnRecord(KxImageIoT* io) {
    io->header.pNext = io->header.pPrev = nullptr;
    kxsup::KxAddListElement(&io->image->freeIo, &io->header);
}

std::shared_ptr<ReadQueue> CurrentQueue() {
    std::lock_guard<std::mutex> guard(g_threadLock);
    return g_queue;
}

int32_t KxPrepareImageReadThread(std::shared_ptr<ReadQueue>& queue) {
    try {
        queue = std::make_shared<ReadQueue>();
    } catch (...) {
        Debug(0, "KxPrepareImageReadThread ERROR: Creating IOEvent\r\n");
        return kUnknownError;
    }
    return kOk;
}

// A queue that is gone has no lock to wait on: the wait fails as a wait on
// an invalid handle does.
int32_t NoQueueLock() {
    plat::set_last_error(plat::kErrInvalidHandle);
    Debug(0, "KxImAddIO WARNING: failed waiting for mutex, %s\r\n", LastErrorText());
    return kUnknownError;
}

int32_t KxImAddIO(ReadQueue* q, uint32_t type, _KxImageT* image, void* buffer, uint32_t length,
                  plat::Completion* overlapped) {
    if (!q) return NoQueueLock();
    if (type == kIoQuit) {
        {
            std::lock_guard<std::mutex> guard(q->lock);
            if (!q->alive) return NoQueueLock();
            q->command = kIoQuit;
        }
        q->ioEvent.set();
        return kOk;
    }
    for (int attempt = 0; attempt < kFreeRecordAttempts; ++attempt) {
        {
            std::lock_guard<std::mutex> guard(q->lock);
            if (!q->alive) return NoQueueLock();
            if (q->orphaned.load() || image->closing.load()) return kUnknownError;
            if (kxsup::Kx_LISTHDR* head = image->freeIo) {
                Unlink(&image->freeIo, head);
                KxImageIoT* io = AsIo(head);
                io->image = image;
                io->buffer = buffer;
                io->length = length;
                io->overlapped = overlapped;
                io->type = type;
                overlapped->bytes_done = 0;
                StoreStatus(overlapped, kTransferPending);
                kxsup::KxAddListElement(&q->pending, head);
                q->command = type;
                q->ioEvent.set();
                return kOk;
            }
        }
        if (attempt + 1 < kFreeRecordAttempts) plat::sleep_ms(kFreeRecordPauseMs);
    }
    return kUnknownError;
}

void ServeRecord(ReadQueue* q, KxImageIoT* io) {
    plat::Completion* ov = io->overlapped;
    const char* name = io->image->imageHeader.tif.filename;
    uint32_t status = kUnknownError;
    if (LoadStatus(ov) != kTransferPending) {
        Debug(0, "KxImageReadThread ERROR: ERR_TRANSFER_PENDING != IO status.\r\n");
        Debug(0, "KxImageReadThread ERROR: %s %s\r\n", name, ErrorText(kUnknownError));
        status = LoadStatus(ov);
    } else {
        uint32_t bytes = 0;
        int32_t rc = KxImageRead(io->image, io->buffer, io->length, &bytes);
        if (rc == kEndOfFile && bytes > 0) rc = kOk;
        ov->bytes_done = bytes;
        status = static_cast<uint32_t>(rc);
        if (rc == kEndOfFile)
            Debug(2, "KxImageReadThread INFO: End of image for: %s\r\n", name);
        else if (rc != kOk)
            Debug(0, "KxImageReadThread ERROR: %s %s\r\n", name, ErrorText(rc));
    }
    {
        std::lock_guard<std::mutex> guard(q->lock);
        ReturnRecord(io);
    }
    // The caller may free the completion and its event once it sees this.
    Finish(ov, status);
    // Only now may a cancelling caller free what this read touched.
    std::lock_guard<std::mutex> guard(q->lock);
    q->reading = nullptr;
}

// Ends the queue: what is still pending is cancelled and reported. Mend:
// each pending read is finished with 2014 and its record returned; left
// queued, a caller waiting on its completion waited for ever.
void TearDown(ReadQueue* q) {
    std::lock_guard<std::mutex> guard(q->lock);
    q->alive = false;
    while (kxsup::Kx_LISTHDR* head = q->pending) {
        Unlink(&q->pending, head);
        KxImageIoT* io = AsIo(head);
        plat::Completion* ov = io->overlapped;
        ReturnRecord(io);
        Finish(ov, kAborted);
    }
    q->workPending = false;
}

// Takes the queue lock for the read thread; a lock that cannot be had is
// logged and ends the thread.
bool LockForThread(std::unique_lock<std::mutex>& guard) {
    try {
        guard.lock();
        return true;
    } catch (const std::system_error& e) {
        Debug(0, "KxImageReadThread ERROR: waiting for IO mutex, %s\r\n",
              e.code().message().c_str());
        return false;
    }
}

uint32_t KxImageReadThread(std::shared_ptr<ReadQueue> q) {
    Debug(2, "KxImageReadThread INFO:Thread started\r\n");
    for (;;) {
        if (q->workPending) {
            KxImageIoT* io = nullptr;
            {
                std::unique_lock<std::mutex> guard(q->lock, std::defer_lock);
                if (!LockForThread(guard)) break;
                if (kxsup::Kx_LISTHDR* head = q->pending) {
                    Unlink(&q->pending, head);
                    io = AsIo(head);
                    q->reading = io->image;
                }
                q->workPending = q->pending != nullptr;
            }
            if (io) ServeRecord(q.get(), io);
            continue;
        }
        const uint32_t woken = plat::wait(q->ioEvent, plat::kInfinite);
        if (woken != plat::kWaitObject0) {
            Debug(0, "KxImageReadThread ERROR: waiting for IO event, %s\r\n", LastErrorText());
            break;
        }
        std::unique_lock<std::mutex> guard(q->lock, std::defer_lock);
        if (!LockForThread(guard)) break;
        if (q->command == kIoRead) {
            q->workPending = q->pending != nullptr;
            continue;
        }
        if (q->command != kIoQuit)
            Debug(0, "KxImageReadThread ERROR: unkown IO code: 0x%02lX\r\n",
                  static_cast<unsigned long>(q->command));
        break;
    }
    TearDown(q.get());
    return 0;
}

const char* PriorityName(int32_t priority) {
    switch (priority) {
    case 0:
        return "THREAD_PRIORITY_NORMAL";
    case 1:
        return "THREAD_PRIORITY_ABOVE_NORMAL";
    case 2:
        return "THREAD_PRIORITY_HIGHEST";
    case 15:
        return "THREAD_PRIORITY_TIME_CRITICAL";
    case -15:
        return "THREAD_PRIORITY_IDLE";
    case -2:
        return "THREAD_PRIORITY_LOWEST";
    case -1:
        return "THREAD_PRIORITY_BELOW_NORMAL";
    default:
        return nullptr;
    }
}

} // namespace

void BuildIoFreeList(_KxImageT* image) {
    image->freeIo = nullptr;
    for (KxImageIoT& io : image->io) {
        io = KxImageIoT{};
        kxsup::KxInitListHdr(&io.header);
        io.image = image;
        kxsup::KxAddListElement(&image->freeIo, &io.header);
    }
}

int32_t KxImageKillIO(_KxImageT* image) {
    const std::shared_ptr<ReadQueue> q = CurrentQueue();
    if (!q) return kOk;
    {
        std::lock_guard<std::mutex> guard(q->lock);
        kxsup::Kx_LISTHDR* e = q->pending;
        while (e) {
            KxImageIoT* io = AsIo(e);
            kxsup::Kx_LISTHDR* next = e->pNext;
            Debug(4, "KxImageKillIO INFO: pImIO=%p, pImIO->pNext=%p, %s\r\n",
                  static_cast<void*>(io), static_cast<void*>(next),
                  io->image->imageHeader.tif.filename);
            if (io->image == image) {
                Debug(4, "KxImageKillIO INFO: waiting for %p, %s to complete\r\n",
                      static_cast<void*>(io), image->imageHeader.tif.filename);
                Debug(4, "KxImageKillIO INFO: Deleting I/O %p for %s\r\n", static_cast<void*>(io),
                      image->imageHeader.tif.filename);
                Unlink(&q->pending, e);
                if (!q->pending) Debug(0, "KxImageKillIO INFO: IO List is empty\r\n");
                plat::Completion* ov = io->overlapped;
                ReturnRecord(io);
                Finish(ov, kAborted);
            }
            e = next;
        }
    }
    // A read the thread has already taken for this image ends first.
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(q->lock);
            if (q->reading != image) break;
        }
        plat::sleep_ms(1);
    }
    return kOk;
}

} // namespace pixio1

using namespace pixio1;

extern "C" {

int32_t KxImageReadEx(KxImageT image, void* buffer, uint32_t length, uint32_t,
                      plat::Completion* overlapped) {
    // Mend: a null image or completion record is refused; the read thread
    // would go through the null pointer.
    if (!image || !overlapped) return kBadArguments;
    std::shared_ptr<ReadQueue> q;
    {
        std::lock_guard<std::mutex> guard(g_threadLock);
        // A thread that outlived the kill-all wait and has ended since is
        // gone as if the kill had ended it: a fresh thread and queue follow.
        if (g_thread && g_queue && g_queue->orphaned.load() && !g_thread->running()) {
            g_thread.reset();
            g_queue.reset();
        }
        if (!g_thread) {
            Debug(0, "KxImageReadEx INFO: Number of useable processors is %ld\r\n",
                  static_cast<long>(kxlegacy::GetProcessorCount(nullptr)));
            if (const int32_t rc = KxPrepareImageReadThread(g_queue); rc != kOk) return rc;
            std::shared_ptr<ReadQueue> queue = g_queue;
            g_thread = plat::start_thread([queue] { return KxImageReadThread(queue); },
                                          "KxImageReadThread", g_priority.load());
            if (!g_thread) {
                Debug(0, "KxImageReadEx ERROR: failed to create hImageReadThread\r\n");
                g_queue.reset();
                return kUnknownError;
            }
        }
        q = g_queue;
    }
    return KxImAddIO(q.get(), kIoRead, image, buffer, length, overlapped);
}

int32_t KxImageGetOverlappedResult(KxImageT, plat::Completion* overlapped, uint32_t* bytes,
                                   int32_t wait) {
    // Mend: a null completion record is refused with 2006; it would be read
    // through the null pointer.
    if (!overlapped) return kBadArguments;
    // A record without an event gives nothing to wait on: the wait fails as
    // a wait on an invalid handle does.
    if (wait && !overlapped->event) {
        plat::set_last_error(plat::kErrInvalidHandle);
        Debug(0, "KxImageGetOverlappedResult ERROR: waiting on event %s\r\n", LastErrorText());
        return kUnknownError;
    }
    auto inFlight = [&] {
        const uint32_t s = LoadStatus(overlapped);
        return s == kTransferPending || s == plat::kErrIoPending;
    };
    // Mend: only a record still in flight is waited for; a finished
    // record's auto-reset event may already have been taken, and waiting on
    // it would block for ever.
    while (wait && inFlight()) {
        const uint32_t r = plat::wait(*overlapped->event, plat::kInfinite);
        if (r != plat::kWaitObject0 && r != plat::kWaitAbandoned0) {
            Debug(0, "KxImageGetOverlappedResult ERROR: waiting on event %s\r\n", LastErrorText());
            return kUnknownError;
        }
    }
    // A finished record's event may still be being set: wait for that before
    // the caller may free it.
    { std::lock_guard<std::mutex> guard(g_completionLock); }
    if (bytes) *bytes = overlapped->bytes_done;
    return static_cast<int32_t>(LoadStatus(overlapped));
}

int32_t KxImageKillImageIO(KxImageT image) {
    if (!image) return kUnknownError;
    return KxImageKillIO(image);
}

int32_t KxImageKillAllImageIO() {
    std::shared_ptr<ReadQueue> q;
    std::shared_ptr<plat::ThreadHandle> thread;
    {
        std::lock_guard<std::mutex> guard(g_threadLock);
        q = g_queue;
        thread = g_thread;
    }
    if (!q) return NoQueueLock();
    const int32_t rc = KxImAddIO(q.get(), kIoQuit, nullptr, nullptr, 0, nullptr);
    if (thread && plat::wait(*thread, kQuitWaitMs) == plat::kWaitTimeout) {
        // A thread cannot be ended from outside here (no counterpart of
        // terminating it); it ends after the read it is doing.
        // Mend: the queue stays reachable until its thread has ended.
        // Dropped here, a later close of the image being read found no
        // queue, did not wait for that read and freed the image under it.
        // Until then new reads are refused (20) and the quit is queued again,
        // since a read queued meanwhile replaced the command word.
        {
            std::lock_guard<std::mutex> guard(q->lock);
            q->orphaned.store(true);
            if (q->alive) q->command = kIoQuit;
        }
        q->ioEvent.set();
        if (thread->running()) return rc;
    }
    std::lock_guard<std::mutex> guard(g_threadLock);
    if (g_thread == thread) {
        g_thread.reset();
        g_queue.reset();
    }
    return rc;
}

int32_t KxImageSetThreadPriorities(int32_t priority) {
    const char* name = PriorityName(priority);
    if (!name) {
        Debug(0, "KxImageSetThreadPriorities Unknown priority %d\r\n", priority);
        return g_priority.load();
    }
    Debug(0, "KxImageSetThreadPriorities Thread Priorities set to %d %s\r\n", priority, name);
    const int32_t previous = g_priority.exchange(priority);
    std::lock_guard<std::mutex> guard(g_threadLock);
    if (g_thread && g_thread->running()) g_thread->set_priority(priority);
    return previous;
}

} // extern "C"
