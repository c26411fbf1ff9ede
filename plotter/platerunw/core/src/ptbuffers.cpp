// Aligned buffers, buffer queues and the autoloader commands.
#include <algorithm>
#include <cstring>
#include <new>

#include "platform/error.h"
#include "platform/sync.h"
#include "ptcore.h"
#include "ptlog.h"
#include "ptscsi.h"

using ptcore::logl;

// Asks for one `alignment` more than the usable size, so that `data` can move up to a boundary
// inside the allocation. A size of 1000 with multiple and alignment 512 gives 1024 usable bytes
// and 1536 allocated. Returns 1 on success and 0 on failure. The record is overwritten at once, so
// one that still holds an allocation must go through FreeBuffer first.
int AllocateBuffer(uint32_t alignment, uint32_t multiple, uint32_t size, AlignedBuffer* buffer) {
    if (!buffer) return 0;
    *buffer = AlignedBuffer{};
    uint64_t usable = size;
    if (multiple) usable = (usable + multiple - 1) / multiple * multiple;
    const uint64_t total = usable + (alignment > 1 ? alignment : 0);
    // Mends an overrun: a size that would wrap the 32-bit allocation size
    // would give a buffer shorter than the one asked for; it is refused.
    if (total > 0xFFFFFFFFull) return 0;
    auto* start = static_cast<uint8_t*>(ptGetMemory(static_cast<uint32_t>(total)));
    if (!start) return 0;
    buffer->allocation = start;
    buffer->allocation_size = static_cast<uint32_t>(total);
    buffer->size = static_cast<uint32_t>(usable);
    if (alignment <= 1) {
        buffer->data = start;
    } else {
        const auto address = reinterpret_cast<uintptr_t>(start);
        // An address already on a boundary still moves a whole alignment, which the extra bytes
        // cover: with 512, both 0x1000 and 0x1003 give 0x1200.
        buffer->data = start + (alignment - address % alignment);
    }
    return 1;
}

// Releases `allocation`, not `data`, which may have been moved up from the start. A record without
// an allocation counts as freed and gives 1, so a repeated call on the same record does nothing.
int FreeBuffer(AlignedBuffer* buffer) {
    if (!buffer || !buffer->allocation) return 1;
    if (!ptFreeMemory(buffer->allocation, buffer->allocation_size)) {
        // Mends a double release: the working set refuses mostly when its
        // count falls under its floor, after the pages have gone back. A
        // record kept with its allocation would give the same address back
        // again on the next release, so it is cleared all the same.
        buffer->allocation = nullptr;
        buffer->data = nullptr;
        buffer->allocation_size = buffer->size = 0;
        return 0;
    }
    buffer->allocation = nullptr;
    buffer->data = nullptr;
    buffer->allocation_size = buffer->size = 0;
    return 1;
}

// Builds `count` records linked through chain_next, each record itself taken from ptGetMemory
// beside its data. It is all or nothing: a failure part way frees what was built and returns null.
// The caller releases the chain with FreeBufferChain.
AlignedBuffer* ptGetAlignedBuffers(uint32_t alignment, uint32_t multiple, uint32_t size,
                                   uint32_t count) {
    if (size == 0 || count == 0) return nullptr;
    AlignedBuffer* first = nullptr;
    AlignedBuffer* last = nullptr;
    for (uint32_t i = 0; i < count; ++i) {
        void* memory = ptGetMemory(sizeof(AlignedBuffer));
        if (!memory) {
            FreeBufferChain(first);
            return nullptr;
        }
        auto* record = new (memory) AlignedBuffer;
        if (!AllocateBuffer(alignment, multiple, size, record)) {
            // This record is not linked yet, so it is freed by itself; the chain holds only the
            // earlier ones.
            ptFreeMemory(record, sizeof(AlignedBuffer));
            FreeBufferChain(first);
            return nullptr;
        }
        logl(2, "Allocated Buffer @%p, size %ld", static_cast<void*>(record->data),
             long(record->size));
        if (last)
            last->chain_next = record;
        else
            first = record;
        last = record;
    }
    return first;
}

int FreeBufferChain(AlignedBuffer* first) {
    int result = 1;
    while (first) {
        // The link is read first because the record holding it is released below.
        AlignedBuffer* next = first->chain_next;
        result = FreeBuffer(first);
        ptFreeMemory(first, sizeof(AlignedBuffer));
        first = next;
    }
    return result;
}

// Makes the list's event and mutex, then queues buffers from the chain: the first `limit` of them,
// or the whole chain when `limit` is 0. These appends count towards `priming` like later ones. The
// old contents of `list` are overwritten, not released, so a list in use needs DestroyBufList
// first.
int InitialiseBufList(BufferList* list, AlignedBuffer* chain, uint32_t limit, uint32_t priming) {
    if (!list) return 0;
    *list = BufferList{};
    list->wake = new (std::nothrow) plat::Event(false, false);
    list->lock = new (std::nothrow) plat::Mutex(false);
    if (!list->wake || !list->lock) {
        delete list->wake;
        delete list->lock;
        *list = BufferList{};
        return 0;
    }
    list->priming = priming;
    if (priming)
        logl(1, "InitialiseBufList INFO: nMinBuffers = %ld for list %p", long(priming),
             static_cast<void*>(list));
    list->valid = true;
    uint32_t n = 0;
    // Walks chain_next while AppendBuffer changes queue_next, so queueing a buffer does not
    // disturb the walk or the ownership chain.
    for (AlignedBuffer* b = chain; b && (limit == 0 || n < limit); b = b->chain_next, ++n)
        AppendBuffer(list, b);
    return 1;
}

// Deletes the event and the mutex but not the buffers, which still belong to their chain. The lock
// is not taken here, so threads using the list must have finished with it.
int DestroyBufList(BufferList* list) {
    if (!list) return 1;
    list->valid = false;
    delete list->wake;
    delete list->lock;
    list->wake = nullptr;
    list->lock = nullptr;
    list->head = nullptr;
    list->queued = 0;
    return 1;
}

// Adds the buffer at the tail, so GetBuffer hands buffers out in the order they came. The buffer
// must not be queued already: clearing its link would cut off those behind it, and it would end up
// linked to itself.
int AppendBuffer(BufferList* list, AlignedBuffer* buffer) {
    if (!list || !list->lock || !buffer) return 0;
    auto* lock = static_cast<plat::Mutex*>(list->lock);
    plat::wait(*lock, plat::kInfinite);
    buffer->queue_next = nullptr;
    AlignedBuffer** tail = &list->head;
    while (*tail)
        tail = &(*tail)->queue_next;
    *tail = buffer;
    ++list->queued;
    lock->release();
    // Priming holds back the wake, not the buffer. With priming 3 the first three appends only
    // queue; the fourth logs and sets the event, and each later one sets it without the log line,
    // as the count stops at 4. A reader that looks at the list meanwhile can still take a queued
    // buffer.
    if (list->appended < list->priming) {
        ++list->appended;
        return 1;
    }
    if (list->appended == list->priming) {
        logl(0, "AppendBuffer INFO: about to set event on buffer %ld for List %p",
             long(list->appended), static_cast<void*>(list));
    }
    if (list->appended <= list->priming) ++list->appended;
    list->wake->set();
    return 1;
}

// Takes the head buffer, or waits for one. The queue is looked at before the stop events, so
// buffers already queued are still handed out after a stop. Null stands alike for an invalid list,
// a stop, a time-out or a failed wait. The time-out applies to each wait separately, so a call can
// last longer than `timeout_ms`.
AlignedBuffer* GetBuffer(BufferList* list, uint32_t timeout_ms, plat::Waitable* stop,
                         plat::Waitable* also_stop) {
    if (!list || !list->valid) return nullptr;
    auto* lock = static_cast<plat::Mutex*>(list->lock);
    for (;;) {
        const uint32_t w = plat::wait(*lock, timeout_ms);
        // An abandoned mutex is accepted too: its last owner ended without releasing it, and this
        // thread now holds it.
        if (w != plat::kWaitObject0 && w != plat::kWaitAbandoned0) return nullptr;
        if (list->head) {
            AlignedBuffer* b = list->head;
            list->head = b->queue_next;
            b->queue_next = nullptr;
            --list->queued;
            lock->release();
            return b;
        }
        // Released before the wait below, or no appender could get in to queue a buffer.
        lock->release();
        // The list's event last, after whichever stop events are given.
        plat::Waitable* objects[3];
        uint32_t count = 0;
        if (stop) objects[count++] = stop;
        if (also_stop) objects[count++] = also_stop;
        objects[count++] = list->wake;
        const uint32_t r = plat::wait_multiple(std::span<plat::Waitable* const>(objects, count),
                                               false, timeout_ms);
        // The list's event has the last index, 2 with both stop events and 0 with none. It only
        // sends the loop round to look again, since another reader may have taken the buffer by
        // then.
        if (r != plat::kWaitObject0 + count - 1) return nullptr;
    }
}

// ------------------------------------------------------------ autoloader

uint32_t AllocParameterBlock(uint32_t length, AlignedBuffer* record, uint8_t** page) {
    if (!record || !page) return 20;
    *page = nullptr;
    uint32_t block_length = 0;
    if (const uint32_t rc = ptScsiGetBlockSize(&block_length)) return rc;
    // A block length of 0 is taken as 1, which leaves the buffer unpadded and puts 1 in the
    // descriptor.
    if (block_length == 0) block_length = 1;
    if (!AllocateBuffer(block_length, block_length, length, record)) return 2001;
    std::memset(record->data, 0, record->size);
    uint8_t* b = record->data;
    b[7] = 8; // one block descriptor
    // The block length goes in high byte first: 512 is stored as 00 02 00.
    b[13] = static_cast<uint8_t>(block_length >> 16);
    b[14] = static_cast<uint8_t>(block_length >> 8);
    b[15] = static_cast<uint8_t>(block_length);
    *page = b + 16;
    return 0;
}

const char* AutoLoadCommandName(uint16_t command) {
    switch (command) {
    case kAlLoadPlate:
        return "AL_LoadPlate";
    case kAlUnloadPlate:
        return "AL_UnloadPlate";
    case kAlOffLine:
        return "AL_OffLine";
    case kAlOnLine:
        return "AL_OnLine";
    default:
        return "Unknown command";
    }
}

// Sends the command number in a four-byte page after the 16 bytes of header and descriptor, 20 in
// all. The number is not checked; an unknown one is logged as such and still sent.
uint32_t plotterAutoLoadCommand(uint16_t command) {
    logl(0, "plotterAutoLoadCommand INFO: called with %s", AutoLoadCommandName(command));
    constexpr uint32_t kBytes = 20;
    AlignedBuffer block;
    uint8_t* page = nullptr;
    if (const uint32_t rc = AllocParameterBlock(kBytes, &block, &page)) return rc;
    page[0] = 0x37;
    page[1] = 19;
    page[2] = static_cast<uint8_t>(command >> 8);
    page[3] = static_cast<uint8_t>(command & 0xFF);
    // The result is kept so that the block is freed whether or not the engine took the command.
    const uint32_t sent = ptModeSelect(block.data, kBytes);
    FreeBuffer(&block);
    return sent;
}

// Mends reads past the answer: the block-descriptor length and the page
// length are the engine's, so a header, page or page code that lies outside
// the bytes received is refused rather than read from beyond them.
uint32_t PtLocateModePage(const uint8_t* data, uint32_t received, uint8_t page, uint32_t* offset,
                          uint32_t* length) {
    if (!data || received < 8) {
        logl(0, "Mode page 0x%02x: the answer of %u bytes holds no header", page, received);
        return 20;
    }
    const uint32_t descriptors = (static_cast<uint32_t>(data[6]) << 8) | data[7];
    const uint64_t at = 8ull + descriptors;
    // Both the page code and the length byte after it must have been received before the length is
    // read.
    if (at + 2 > received) {
        logl(0, "Mode page 0x%02x: block descriptors of %u bytes leave no page in %u bytes", page,
             descriptors, received);
        return 20;
    }
    // The length byte does not count the two bytes before the page's contents. With 8 descriptor
    // bytes the page starts at 16, and a length byte of 15 makes it 17 bytes, so at least 33 must
    // have been received.
    const uint32_t page_length = data[at + 1] + 2u;
    if (at + page_length > received) {
        logl(0, "Mode page 0x%02x: page of %u bytes runs past the %u bytes received", page,
             page_length, received);
        return 20;
    }
    if (offset) *offset = static_cast<uint32_t>(at);
    if (length) *length = page_length;
    return 0;
}

// Reads page 0x37 and fills `state` only after every check has passed, so on an error the caller's
// record keeps its old values.
uint32_t GetAutoLoaderState(AutoloaderState* state) {
    if (!state) return 20;
    uint8_t data[256] = {};
    const uint32_t rc = ptModeSense(0x37, data, sizeof data);
    if (rc) return rc;
    // The answer's own length (header bytes 0 and 1 count what follows
    // them), within the bytes asked for.
    const uint32_t received =
        std::min<uint32_t>(((uint32_t(data[0]) << 8) | data[1]) + 2u, sizeof data);
    uint32_t at = 0, length = 0;
    if (PtLocateModePage(data, received, 0x37, &at, &length) != 0) return 20;
    // Mends a loader state made of bytes the engine never sent: a page cut
    // short before its last field is refused.
    if (length < 17) {
        logl(0, "GetAutoLoaderState ERROR: page 0x37 of %u bytes is too short", length);
        return 20;
    }
    const uint8_t* p = data + at;
    auto be32 = [](const uint8_t* b) {
        // The bytes are widened to unsigned before shifting, as a top byte of 0x80 or more would
        // not fit a signed int.
        return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
    };
    state->present = be32(p + 4);
    state->word = static_cast<uint16_t>((p[10] << 8) | p[11]);
    state->value = be32(p + 12);
    state->byte = p[16];
    return 0;
}

// Zero means present, and a default AutoloaderState holds zero, so check that GetAutoLoaderState
// returned 0 before asking this.
int HasAutoLoader(const AutoloaderState& state) {
    return state.present == 0 ? 1 : 0;
}
