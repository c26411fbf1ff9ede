// Asynchronous reading: one reader thread per image that has received a
// queued read, serving the requests in order.
//
// States of an image: no reader thread; idle (thread waits for the work
// event, busy false); busy (requests queued or one being served). Queuing a
// request sets busy and the work event; the thread takes the first request,
// serves it without the image lock (the format's read takes the lock for
// each cache change), completes it and goes on until the queue is empty,
// then clears busy and sets the idle event. Cancelling sets the cancel flag:
// the request being served ends early with what it copied, the queued ones
// complete with status 111. Closing sets the stop flag and waits for the
// thread to end. The image lock guards the queue, the flags and both
// position sets; the idle event is set again by every waiter that consumed
// it, so any number of threads can wait for idleness.

#include "image.h"

namespace pixio2 {
namespace {

void Complete(plat::Completion* completion, uint32_t status) {
    completion->status = status;
    if (completion->event) completion->event->set();
}

// Completes every queued request as cancelled (image lock held).
void CancelQueued(PixIO2Image* image) {
    for (AsyncRequest& request : image->requests)
        Complete(request.completion, PIXIO2_STATUS_CANCELLED);
    image->requests.clear();
}

uint32_t ReadThread(PixIO2Image* image) {
    std::unique_lock<std::recursive_mutex> hold(image->lock);
    for (;;) {
        if (image->stop.load()) {
            CancelQueued(image);
            image->busy = false;
            image->cancel = false;
            hold.unlock();
            image->idleEvent->set();
            return 0;
        }
        if (image->cancel.load()) {
            CancelQueued(image);
            image->cancel = false;
        }
        if (image->requests.empty()) {
            image->busy = false;
            image->idleEvent->set();
            hold.unlock();
            plat::wait(*image->workEvent, plat::kInfinite);
            hold.lock();
            continue;
        }
        const AsyncRequest request = image->requests.front();
        image->activeRequest = request.completion;
        hold.unlock();

        {
            ImageLock seekHold(image->lock);
            if (request.plane < image->planes) image->reader.plane = request.plane;
            // A position behind the reader is refused unless the mode allows
            // it; the read then goes on from where the reader stands.
            (void)SeekBytes(image, image->reader, static_cast<int64_t>(request.start),
                            PIXIO2_SEEK_SET);
        }
        uint32_t done = 0;
        const int32_t result = image->ops->read(image, request.buffer, request.count, &done);

        hold.lock();
        image->activeRequest = nullptr;
        Complete(request.completion, static_cast<uint32_t>(result));
        image->requests.pop_front();
    }
}

int32_t StartReaderThread(PixIO2Image* image, int priority) {
    try {
        image->workEvent = std::make_unique<plat::Event>(false, false);
        image->idleEvent = std::make_shared<plat::Event>(false, false);
        image->queue.position = image->reader.position;
        image->queue.line = image->reader.line;
        image->queue.plane = image->reader.plane;
        image->readerThread =
            plat::start_thread([image] { return ReadThread(image); }, "PixIO2 reader", priority);
    } catch (const std::bad_alloc&) {
        // Mend: memory running out while the reader is set up fails the
        // request like a reader that cannot start; the exception would
        // leave the library and end the caller's program.
        image->readerThread.reset();
    }
    if (!image->readerThread) {
        // Mend: a reader that cannot be started fails the request with 2001;
        // accepted, it would never complete and its caller would wait for it
        // for ever.
        image->workEvent.reset();
        image->idleEvent.reset();
        return PIXIO2_E_NO_MEMORY;
    }
    image->readerThreadId = image->readerThread->id();
    return PIXIO2_OK;
}

} // namespace

bool OnReaderThread(const PixIO2Image* image) {
    const uint32_t id = image->readerThreadId.load();
    return id != 0 && id == plat::current_thread_id();
}

namespace {

// Waits for the idle event that was taken under the image lock and sets it
// again for the other waiters.
void WaitForIdle(const std::shared_ptr<plat::Event>& idle) {
    plat::wait(*idle, plat::kInfinite);
    idle->set();
}

} // namespace

void WaitUntilIdle(PixIO2Image* image) {
    if (!image->readerThread || !image->busy.load() || OnReaderThread(image)) return;
    WaitForIdle(image->idleEvent);
}

// Mend: a cancel from another thread than the image's own (cancel-all)
// could run beside a close of the image, which ends the reader thread and
// drops its events: the reader thread and the busy flag are looked at under
// the image lock, and the idle event is held while it is waited for, so the
// close can neither drop an event the cancel is about to use nor one it
// waits on. The close clears them under the same lock.
void CancelAsync(PixIO2Image* image) {
    std::shared_ptr<plat::Event> idle;
    {
        ImageLock hold(image->lock);
        if (!image->readerThread || !image->busy.load()) return;
        image->cancel = true;
        image->workEvent->set();
        if (OnReaderThread(image)) return;
        idle = image->idleEvent;
    }
    WaitForIdle(idle);
}

void StopReaderThread(PixIO2Image* image) {
    std::shared_ptr<plat::ThreadHandle> thread;
    {
        ImageLock hold(image->lock);
        if (!image->readerThread) return;
        thread = image->readerThread;
        image->stop = true;
        image->workEvent->set();
    }
    plat::wait(*thread, plat::kInfinite);
    ImageLock hold(image->lock);
    image->readerThread.reset();
    image->readerThreadId = 0;
    image->workEvent.reset();
    image->idleEvent.reset();
    image->busy = false;
    image->cancel = false;
    image->stop = false;
}

void SetAsyncPriority(PixIO2Image* image, int priority) {
    ImageLock hold(image->lock);
    if (image->readerThread) image->readerThread->set_priority(priority);
}

void ReportProgress(PixIO2Image* image, uint32_t done) {
    ImageLock hold(image->lock);
    if (image->activeRequest && OnReaderThread(image)) image->activeRequest->bytes_done = done;
}

} // namespace pixio2

using namespace pixio2;

extern "C" {

PixIO2Error PixIO2ReadEx(PixIO2Image* image, void* buffer, uint32_t count,
                         plat::Completion* completion) {
    // Mend: a request without a buffer or completion record is refused
    // instead of written through a null pointer. A request on an image that
    // is not open for reading is refused too: it would start a reader thread
    // that no close ever stops (closing does nothing to an image that is not
    // open), so the thread would outlive the image record once destroyed.
    if (!image || !completion || !buffer) return PIXIO2_E_BAD_ARGUMENT;
    if (!IsReadImage(image)) return PIXIO2_E_NOT_OPEN_FOR_READ;
    // Mend: the first request takes the library lock before the image lock
    // and keeps it until its reader thread runs. The reader's priority read
    // inside the image lock took the locks in the opposite order to a
    // priority change over every image, and the two could wait on each other
    // for ever; read before the image lock without keeping the library lock,
    // a change made in between missed the new thread, which then ran at the
    // priority the change had replaced. Only this image's caller thread
    // starts or ends its reader thread, so it may look without the lock.
    std::unique_lock<std::recursive_mutex> library(LibraryLock(), std::defer_lock);
    if (!image->readerThread) library.lock();
    std::unique_lock<std::recursive_mutex> hold(image->lock);
    if (!image->readerThread) {
        const int32_t started = StartReaderThread(image, ReaderPriority());
        if (started != PIXIO2_OK) return started;
        library.unlock();
    } else if (image->requests.empty()) {
        // Mend: seeks made while nothing was queued moved the reader
        // positions; a queue that started from where earlier requests left
        // it would hand the caller other lines than those it sought.
        try {
            image->queue.position = image->reader.position;
        } catch (const std::bad_alloc&) {
            return PIXIO2_E_NO_MEMORY; // nothing queued, the queue set unused
        }
        image->queue.line = image->reader.line;
        image->queue.plane = image->reader.plane;
    }
    AsyncRequest request;
    request.plane = image->queue.plane;
    request.start = image->queue.position[request.plane];
    const uint64_t left =
        image->totalBytesPerPlane > request.start ? image->totalBytesPerPlane - request.start : 0;
    request.count = static_cast<uint32_t>(std::min<uint64_t>(count, left));
    request.buffer = buffer;
    request.completion = completion;
    // Mend: a request that cannot be queued for memory gives 2001 with the
    // queue positions unmoved; the exception would leave the library and end
    // the caller's program.
    try {
        image->requests.push_back(request);
    } catch (const std::bad_alloc&) {
        return PIXIO2_E_NO_MEMORY;
    }
    image->queue.position[request.plane] += count;
    image->queue.line =
        image->bytesPerLine
            ? static_cast<uint32_t>(image->queue.position[request.plane] / image->bytesPerLine)
            : 0;
    completion->bytes_done = 0;
    completion->status = PIXIO2_STATUS_PENDING;
    image->busy = true;
    image->idleEvent->reset();
    image->workEvent->set();
    return PIXIO2_OK;
}

PixIO2Error PixIO2GetOverlappedResult(PixIO2Image* image, plat::Completion* completion,
                                      uint32_t* bytesTransferred, int32_t wait) {
    if (!IsReadImage(image) || !image->readerThread) return PIXIO2_E_NO_OVERLAPPED_RESULT;
    if (!completion) return PIXIO2_E_BAD_ARGUMENT;
    // A record without an event has nothing to wait on (a wait on a null
    // handle returns at once); waited for, it would be waited for ever.
    if (wait && completion->event) plat::wait(*completion->event, plat::kInfinite);
    ImageLock hold(image->lock);
    if (bytesTransferred) *bytesTransferred = completion->bytes_done;
    return static_cast<PixIO2Error>(completion->status);
}

PixIO2Error PixIO2CancelAsync(PixIO2Image* image) {
    if (IsReadImage(image)) CancelAsync(image);
    return PIXIO2_OK;
}

} // extern "C"
