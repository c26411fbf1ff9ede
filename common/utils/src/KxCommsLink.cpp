#include "KxCommsLink.h"

#include <map>

#include "KxLibrary.h"
#include "platform/wake_word.h"

namespace KxCommsPoolNS {

KxErrors::KxErrorT OpenEventAndPool(Link& link, LinkState& state, bool& joined) {
    joined = false;
    link.event = plat::NamedEvent::create(kEventName, true, false);
    if (!link.event) {
        state.StoreLastError();
        return KxErrors::e_ResourceAllocationFailed;
    }
    std::shared_ptr<plat::NamedMapping> mapping =
        plat::NamedMapping::create(kMappingName, sizeof(PoolT));
    state.StoreLastError();
    if (!mapping || mapping->size() < sizeof(PoolT)) return KxErrors::KxErrorT(2012);
    link.mapping = mapping;
    if (!mapping->existed()) {
        Initialise(*link.pool());
        return KxErrors::e_NoError;
    }
    if (link.pool()->magic != kMagic) return KxErrors::e_BadMagicNumber;
    joined = true;
    return KxErrors::e_NoError;
}

namespace {

std::atomic<uint32_t> g_pause_ms{100};
std::atomic<uint64_t> g_pauses{0};
std::atomic<uint64_t> g_wakes{0};
std::atomic<bool> g_wake_ups{false};
std::atomic<void (*)(uint16_t)> g_wake_hook{nullptr};

} // namespace

void CheckPool(const Link& link, bool abandoned) {
    PoolT* pool = link.pool();
    if (!pool) return;
    // The cheap test every holder makes: an empty pool has both indexes at 0,
    // and any other list starts at a slot in use.
    const bool emptyForm =
        pool->nMessages == 0 && pool->start_of_list == 0 && pool->end_of_list == 0;
    if (!abandoned && !(HeadFree(*pool) && !emptyForm)) return;
    const unsigned count = pool->nMessages, first = pool->start_of_list, last = pool->end_of_list;
    const bool repaired = Repair(*pool);
    if (repaired)
        KxDBprintf(1, 1,
                   "Message pool repaired (%s): %u messages, first %u, last %u (were %u, %u, "
                   "%u)\r\n",
                   abandoned ? "its last holder died" : "its list started at a free slot",
                   pool->nMessages, pool->start_of_list, pool->end_of_list, count, first, last);
    if (!link.event || !(abandoned || repaired)) return;
    if (pool->nMessages > 0) {
        link.event->set();
        WakeAllListed(*pool);
    } else {
        link.event->reset();
    }
}

std::string WakeName(uint16_t id) {
    return kWakePrefix + std::to_string(id);
}

namespace {

// The wake-ups of other ids that this process has set: kept open so that a
// send costs no look-up by name. A holder here keeps such a wake-up in being
// after its receiver ended; a receiver of this build that comes back with
// that id joins it. Forgotten at every open and close.
struct HeldWakeUps {
    std::mutex lock;
    std::map<uint16_t, std::shared_ptr<plat::NamedMapping>> byId;
};
HeldWakeUps& Held() {
    static auto* h = new HeldWakeUps; // senders may still use it while statics go
    return *h;
}
constexpr std::size_t kHeldMax = 64;
constexpr std::size_t kWakeBytes = 64;

void ForgetHeld() {
    std::map<uint16_t, std::shared_ptr<plat::NamedMapping>> gone;
    std::lock_guard<std::mutex> g(Held().lock);
    gone.swap(Held().byId);
}

std::shared_ptr<plat::NamedMapping> MakeWakeUp(const std::string& name) {
    std::shared_ptr<plat::NamedMapping> m = plat::NamedMapping::create(name, kWakeBytes);
    return m && m->size() >= sizeof(uint32_t) ? m : nullptr;
}

} // namespace

void OpenWakeUps(Link& link) {
    ForgetHeld();
    if (!WakeUps() || link.id == 0) return;
    const uint32_t saved = plat::last_error();
    link.wake = MakeWakeUp(WakeName(link.id));
    link.room = MakeWakeUp(kRoomName);
    plat::set_last_error(saved);
}

void CloseWakeUps(Link& link) {
    link.wake.reset();
    link.room.reset();
    ForgetHeld();
}

void WakeReceiver(uint16_t dest) {
    if (dest == 0 || !WakeUps()) return;
    if (void (*hook)(uint16_t) = g_wake_hook.load()) hook(dest);
    HeldWakeUps& held = Held();
    std::shared_ptr<plat::NamedMapping> wake;
    {
        std::lock_guard<std::mutex> g(held.lock);
        if (auto it = held.byId.find(dest); it != held.byId.end()) wake = it->second;
    }
    if (!wake) {
        // Only a receiver that is there holds its wake-up: a missing one is
        // an older peer (which polls) or nobody; either way nothing to do.
        const uint32_t saved = plat::last_error();
        std::unique_ptr<plat::NamedMapping> opened = plat::NamedMapping::open(WakeName(dest));
        plat::set_last_error(saved);
        if (!opened || opened->size() < sizeof(uint32_t)) return;
        wake = std::move(opened);
        std::lock_guard<std::mutex> g(held.lock);
        if (held.byId.size() < kHeldMax) held.byId.emplace(dest, wake);
    }
    plat::wake_word_set(WakeWord(wake));
}

void WakeRoom(const Link& link, bool freed) {
    if (freed && link.room) plat::wake_word_set(WakeWord(link.room));
}

void ClearRoom(const Link& link) {
    if (link.room) plat::wake_word_reset(WakeWord(link.room));
}

void WakeAllListed(const PoolT& pool) {
    if (!WakeUps()) return;
    uint16_t ids[kSlots];
    unsigned n = 0;
    AnyListed(pool, [&](const SlotT& slot) {
        for (unsigned k = 0; k < n; ++k)
            if (ids[k] == slot.destId) return false;
        if (n < kSlots) ids[n++] = slot.destId;
        return false;
    });
    for (unsigned k = 0; k < n; ++k)
        WakeReceiver(ids[k]);
}

void SetWakeUps(bool on) {
    g_wake_ups.store(on);
}

bool WakeUps() {
    return g_wake_ups.load();
}

void SetWakeHook(void (*hook)(uint16_t dest)) {
    g_wake_hook.store(hook);
}

uint64_t WakeCount() {
    return g_wakes.load();
}

void SetPauseMs(uint32_t ms) {
    g_pause_ms.store(ms);
}

uint32_t PauseMs() {
    return g_pause_ms.load();
}

uint32_t Pause(uint32_t ms, WakeT wake, bool* woken) {
    g_pauses.fetch_add(1);
    if (!wake.word) {
        plat::sleep_ms(ms);
        return ms;
    }
    const uint32_t start = plat::tick_count();
    const bool set =
        wake.manual ? plat::wake_word_wait(wake.word, ms) : plat::wake_word_take(wake.word, ms);
    if (woken) *woken = set;
    if (!set) return ms;
    g_wakes.fetch_add(1);
    const uint32_t spent = plat::tick_count() - start;
    return spent < ms ? spent : ms;
}

uint64_t PauseCount() {
    return g_pauses.load();
}

} // namespace KxCommsPoolNS
