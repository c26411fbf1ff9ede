#include "ostrel/PipeW.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ostrel/MessageW.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/pipe.h"

namespace ostrel {

namespace {

constexpr int kSlots = 6;
constexpr int kNoSlot = 20;
constexpr int kTimedOut = 2013;
constexpr uint32_t kBrokenPipe = 109;
constexpr uint32_t kNoData = 230;
constexpr uint32_t kMarker = 0x26021997, kMarkerPipe7 = 0x26021996;

struct Slot {
    std::string name;
    PipeHandlerW handler;
    uint16_t pipeId = 0;
    bool autoReconnect = false;
    std::atomic<bool> connected{false};
    std::atomic<bool> stop{false};
    std::mutex lock; // guards pipe and fresh
    std::unique_ptr<plat::NamedPipe> pipe;
    bool fresh = false; // the end was opened and has not been peeked yet
    std::thread listener;
};

std::recursive_mutex g_table;
std::shared_ptr<Slot> g_slots[kSlots]; // guarded by g_table
std::mutex g_timingsLock;
PipeTimingsW g_timings;

PipeTimingsW Timings() {
    std::lock_guard<std::mutex> g(g_timingsLock);
    return g_timings;
}

std::shared_ptr<Slot> Find(uint16_t pipeId) {
    std::lock_guard<std::recursive_mutex> g(g_table);
    for (auto& s : g_slots)
        if (s && s->pipeId == pipeId) return s;
    return nullptr;
}

// Sleeps in short steps; false as soon as the slot is told to stop.
bool PauseUnlessStopped(Slot& slot, uint32_t ms) {
    const uint64_t end = plat::tick_count64() + ms;
    while (!slot.stop) {
        const uint64_t now = plat::tick_count64();
        if (now >= end) return true;
        plat::sleep_ms(uint32_t(std::min<uint64_t>(10, end - now)));
    }
    return false;
}

// Connects the slot's client end: 0, or 2013 after the failed waits (or
// when the slot is told to stop). Each open and the storing of its end are
// done under the table lock, so a send that waits out its tries holds the
// listener's connects back; the pauses are taken without it.
int Connect(Slot& slot) {
    const PipeTimingsW t = Timings();
    int failedWaits = 0;
    // Mends an endless loop: when the wait keeps saying that the pipe is
    // there but every open fails, the tries are bounded as well.
    for (int tries = 0; tries < 4 * t.connectWaits + 4 && !slot.stop; ++tries) {
        {
            std::lock_guard<std::recursive_mutex> table(g_table);
            if (slot.stop) break;
            auto pipe = plat::NamedPipe::open_client(slot.name, t.connectWaitMs);
            if (pipe) {
                std::lock_guard<std::mutex> g(slot.lock);
                slot.pipe = std::move(pipe);
                slot.fresh = true;
                return 0;
            }
        }
        if (!plat::wait_named_pipe(slot.name, 0)) {
            if (!PauseUnlessStopped(slot, t.connectWaitMs)) break;
            if (++failedWaits >= t.connectWaits) break;
        } else if (!PauseUnlessStopped(slot, 10)) {
            break;
        }
    }
    return kTimedOut;
}

bool Fresh(Slot& slot) {
    std::lock_guard<std::mutex> g(slot.lock);
    return slot.fresh;
}

int Reconnect(Slot& slot) {
    {
        std::lock_guard<std::recursive_mutex> table(g_table);
        std::lock_guard<std::mutex> g(slot.lock);
        slot.pipe.reset();
        slot.fresh = false;
    }
    slot.connected = false;
    return Connect(slot);
}

// Reads `size` bytes (the frame's length said they are there); gives the
// number of bytes read, fewer when a read fails first.
std::size_t ReadAll(plat::NamedPipe& pipe, uint8_t* data, std::size_t size) {
    std::size_t have = 0;
    while (have < size) {
        uint32_t got = 0;
        if (!pipe.read(data + have, uint32_t(size - have), got, 1000) || got == 0) break;
        have += got;
    }
    return have;
}

// The UTF-16LE text in `size` bytes, ending at its first zero character or
// at the last whole character.
std::u16string TextOf(const uint8_t* data, std::size_t size) {
    std::u16string text;
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        const char16_t c = char16_t(data[i] | data[i + 1] << 8);
        if (c == 0) break;
        text += c;
    }
    return text;
}

// Takes one frame off the pipe if a whole length field waits: 1 a text in
// `text`, 0 nothing (or a frame dropped), -1 the peek failed (error in
// `error`), -2 the frame's read failed (with the text read so far in
// `text` when at least the length field came).
int TakeOne(Slot& slot, std::u16string& text, bool& gotText, uint32_t& error) {
    gotText = false;
    std::lock_guard<std::mutex> g(slot.lock);
    if (!slot.pipe) {
        error = kBrokenPipe;
        return -1;
    }
    uint8_t head[4];
    uint32_t copied = 0, available = 0;
    slot.fresh = false;
    if (!slot.pipe->peek(head, 4, &copied, &available)) {
        error = plat::last_error();
        return -1;
    }
    slot.connected = true;
    if (copied < 4) return 0;
    const uint32_t length = uint32_t(head[0]) | uint32_t(head[1]) << 8 | uint32_t(head[2]) << 16 |
                            uint32_t(head[3]) << 24;
    const uint64_t total = uint64_t(length) + 4;
    if (total > kMaxFrameBytes) {
        // Read and dropped piece by piece, never into a buffer too small.
        // Mends a close held back: a peer may announce up to 4 GiB and keep
        // sending, so a slot that is being closed stops dropping at once.
        uint8_t scrap[1024];
        for (uint64_t left = total; left > 0;) {
            if (slot.stop) return 0;
            const std::size_t n = std::size_t(std::min<uint64_t>(left, sizeof scrap));
            if (ReadAll(*slot.pipe, scrap, n) < n) return -2;
            left -= n;
        }
        return 0;
    }
    std::vector<uint8_t> frame(static_cast<std::size_t>(total));
    const std::size_t got = ReadAll(*slot.pipe, frame.data(), frame.size());
    if (got < frame.size()) {
        // A read failure ends the frame at what came: with its length field
        // whole, the text read so far is handed on; a shorter one is dropped.
        if (got >= 4) {
            text = TextOf(frame.data() + 4, got - 4);
            gotText = true;
        }
        return -2;
    }
    std::size_t used = 0;
    gotText = TakeFrameW(frame.data(), frame.size(), used, text);
    return 1;
}

void Listen(std::shared_ptr<Slot> slot) {
    const PipeTimingsW t = Timings();
    // The slot counts as connected once a peek on its end succeeds (the
    // first pass below), not when the connect returns.
    while (!slot->stop && !slot->connected && slot->autoReconnect) {
        if (Connect(*slot) == 0) break;
        PauseUnlessStopped(*slot, t.reconnectPauseMs);
    }
    while (!slot->stop) {
        std::u16string text;
        bool gotText = false;
        uint32_t error = 0;
        const int r = TakeOne(*slot, text, gotText, error);
        if (r < 0 && error == kBrokenPipe) {
            if (slot->autoReconnect) {
                while (!slot->stop && Reconnect(*slot) != 0)
                    PauseUnlessStopped(*slot, t.reconnectPauseMs);
            } else if (slot->handler) {
                slot->handler(nullptr, slot->pipeId == 7 ? kMarkerPipe7 : kMarker);
            }
        } else if (gotText && slot->handler) {
            slot->handler(text.c_str(), 0);
        }
        PauseUnlessStopped(*slot, t.listenPollMs);
    }
}

void CloseSlot(std::shared_ptr<Slot> slot) {
    slot->stop = true;
    if (slot->listener.joinable()) {
        if (slot->listener.get_id() == std::this_thread::get_id())
            slot->listener.detach();
        else
            slot->listener.join();
    }
    std::lock_guard<std::mutex> g(slot->lock);
    slot->pipe.reset();
}

} // namespace

void PipeSetTimingsW(const PipeTimingsW& timings) {
    std::lock_guard<std::mutex> g(g_timingsLock);
    g_timings = timings;
}

bool TakeFrameW(const uint8_t* data, std::size_t size, std::size_t& used, std::u16string& text) {
    used = 0;
    text.clear();
    if (size < 4) return false;
    const uint32_t length = uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 |
                            uint32_t(data[3]) << 24;
    const uint64_t total = uint64_t(length) + 4;
    if (total > size) {
        if (total > kMaxFrameBytes) used = size; // dropped as it comes
        return false;
    }
    used = std::size_t(total);
    if (total > kMaxFrameBytes) return false;
    text = TextOf(data + 4, used - 4);
    return true;
}

int PipeOpenW(const std::string& name, PipeHandlerW handler, bool startListener, bool autoReconnect,
              uint16_t pipeId) {
    std::lock_guard<std::recursive_mutex> g(g_table);
    int free = -1;
    for (int i = 0; i < kSlots && free < 0; ++i)
        if (!g_slots[i]) free = i;
    if (free < 0) return kNoSlot;
    auto slot = std::make_shared<Slot>();
    slot->name = name;
    slot->handler = std::move(handler);
    slot->pipeId = pipeId;
    slot->autoReconnect = autoReconnect;
    g_slots[free] = slot;
    if (!autoReconnect) {
        if (Connect(*slot) != 0) {
            PipeCloseW(pipeId);
            return kNoSlot;
        }
    }
    if (startListener) {
        try {
            slot->listener = std::thread(Listen, slot);
        } catch (const std::exception&) {
            PipeCloseW(pipeId);
            return kNoSlot;
        }
    }
    return 0;
}

int PipeCloseW(uint16_t pipeId) {
    std::vector<std::shared_ptr<Slot>> closing;
    {
        std::lock_guard<std::recursive_mutex> g(g_table);
        for (auto& s : g_slots) {
            if (s && s->pipeId == pipeId) {
                closing.push_back(s);
                s.reset();
            }
        }
    }
    // The listen thread may itself wait for the table lock: it is stopped
    // outside it.
    for (auto& s : closing)
        CloseSlot(s);
    return 0;
}

bool PipeConnectedW(uint16_t pipeId) {
    auto slot = Find(pipeId);
    return slot && slot->connected;
}

int PipeSendW(const char16_t* text, uint32_t timeoutMs, uint16_t pipeId) {
    auto slot = Find(pipeId);
    if (!slot) return kNoSlot;
    if (!slot->connected) {
        if (slot->autoReconnect) return kTimedOut;
        plat::sleep_ms(timeoutMs);
        if (!slot->connected) return kTimedOut;
    }
    std::u16string t = text ? std::u16string(text) : std::u16string();
    const uint32_t length = uint32_t((t.size() + 1) * 2);
    std::vector<uint8_t> frame;
    frame.reserve(length + 4);
    for (int i = 0; i < 4; ++i)
        frame.push_back(uint8_t(length >> (8 * i)));
    for (char16_t c : t) {
        frame.push_back(uint8_t(c));
        frame.push_back(uint8_t(c >> 8));
    }
    frame.push_back(0);
    frame.push_back(0);
    std::lock_guard<std::mutex> g(slot->lock);
    if (!slot->pipe) return kTimedOut;
    if (slot->autoReconnect) {
        uint32_t copied = 0, available = 0;
        if (!slot->pipe->peek(nullptr, 0, &copied, &available)) return kTimedOut;
    }
    // The pipe's end was in no-wait mode, where a write into a full pipe
    // came back at once having written 0 bytes (2013, and the caller tries
    // again). A write on the local socket has no such mode: against a peer
    // that never reads, it would wait for ever once the socket is full, with
    // the table lock held. Mend of that hang: the write waits at most the
    // caller's time limit. A frame of which nothing went out is the write
    // of 0 bytes (2013); one cut part-way is a failed write (20). The limit
    // rather than no wait at all lets a frame that has started go out whole
    // while the peer reads.
    uint32_t written = 0;
    if (!slot->pipe->write(frame.data(), uint32_t(frame.size()), written, timeoutMs))
        return written == 0 && plat::last_error() == 258 ? kTimedOut : kNoSlot;
    return written == 0 ? kTimedOut : 0;
}

int PipeSendMessageW(int msgClass, int msgCode, int param, const char16_t* s1, const char16_t* s2,
                     uint16_t pipeId, uint16_t senderId) {
    std::lock_guard<std::recursive_mutex> g(g_table);
    std::vector<char16_t> text(kMessageWChars);
    if (const int r =
            KxCreateMessageW(msgClass, msgCode, senderId, param, s1, s2, text.data(), text.size()))
        return r;
    const PipeTimingsW t = Timings();
    int r = PipeSendW(text.data(), 1000, pipeId);
    for (int retry = 0; r == kTimedOut && retry < t.sendRetries; ++retry) {
        plat::sleep_ms(t.sendRetryPauseMs);
        r = PipeSendW(text.data(), 1000, pipeId);
    }
    return r;
}

int PipeReadW(uint16_t pipeId, char16_t* buffer, std::size_t size, std::size_t* charsRead) {
    if (charsRead) *charsRead = 0;
    auto slot = Find(pipeId);
    if (!slot) return kNoSlot;
    // Mends lost data: an end that was opened and has not been peeked yet
    // is not connected either, and reconnecting would throw it away with
    // whatever the engine had already sent on it; it is peeked as it is.
    if (!slot->connected && !Fresh(*slot) && Reconnect(*slot) != 0) return kTimedOut;
    std::u16string text; // the peek below marks the slot connected
    bool gotText = false;
    uint32_t error = 0;
    const int r = TakeOne(*slot, text, gotText, error);
    if (r == -2) return kNoSlot;
    if (r < 0) {
        if (error == kNoData) return 0;
        slot->connected = false;
        return kNoSlot;
    }
    if (!gotText || !buffer || size == 0) return 0;
    const std::size_t n = std::min(text.size(), size - 1);
    std::copy_n(text.data(), n, buffer);
    buffer[n] = 0;
    if (charsRead) *charsRead = n;
    return 0;
}

} // namespace ostrel
