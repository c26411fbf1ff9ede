// The library frame: entry object, module handle, debug-print hook and the
// interface tag.
//
// Per-thread blocks: each entry object with the flag allocates a slot number
// (never reused) at Attach. A thread's blocks live in a thread-local table
// keyed by slot; when the thread ends, the table calls ThreadDetach of every
// entry object that still holds its slot, and frees the blocks of slots that
// are gone. The table of live slots is guarded by one mutex, which is also
// held while a thread's end calls ThreadDetach, so an entry object cannot be
// detached under it.
#include "KxLibrary.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include "KxMagic.h"
#include "platform/module_self.h"

namespace {

struct SlotRegistry {
    std::mutex lock;
    std::unordered_map<uint64_t, KxDllEntryC*> live;
    uint64_t lastSlot = 0;
};

// Never destroyed: threads may end after the library's static objects are
// gone.
SlotRegistry& Registry() {
    static SlotRegistry* registry = new SlotRegistry;
    return *registry;
}

struct ThreadBlocks {
    std::unordered_map<uint64_t, unsigned char*> blocks;

    ~ThreadBlocks() {
        std::vector<uint64_t> slots;
        for (const auto& entry : blocks)
            slots.push_back(entry.first);
        SlotRegistry& registry = Registry();
        std::lock_guard<std::mutex> guard(registry.lock);
        for (uint64_t slot : slots) {
            auto owner = registry.live.find(slot);
            if (owner != registry.live.end()) owner->second->ThreadDetach();
        }
        for (auto& entry : blocks)
            delete[] entry.second;
        blocks.clear();
    }
};

thread_local ThreadBlocks t_threadBlocks;

std::atomic<KxDBCallbackT> g_dbHook{nullptr};
std::atomic<unsigned> g_dbLevel{0};

} // namespace

// ---- entry object ----

KxDllEntryC::KxDllEntryC(bool perThreadBuffer) : m_bPerThreadBuffer(perThreadBuffer) {}

KxDllEntryC::~KxDllEntryC() {
    if (m_Slot != 0) {
        SlotRegistry& registry = Registry();
        std::lock_guard<std::mutex> guard(registry.lock);
        registry.live.erase(m_Slot);
    }
}

KxModuleHandleT KxDllEntryC::SetModuleHandle(KxModuleHandleT module) {
    KxModuleHandleT previous = m_hModule;
    m_hModule = module;
    return previous;
}

int KxDllEntryC::Attach() {
    if (!m_bPerThreadBuffer) return 1;
    try {
        SlotRegistry& registry = Registry();
        std::lock_guard<std::mutex> guard(registry.lock);
        const uint64_t slot = ++registry.lastSlot;
        registry.live.emplace(slot, this);
        m_Slot = slot;
        return 1;
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

int KxDllEntryC::ThreadAttach() {
    if (!m_bPerThreadBuffer || m_Slot == 0) return 1;
    auto& blocks = t_threadBlocks.blocks;
    if (blocks.count(m_Slot) != 0) return 1;
    unsigned char* block = new (std::nothrow) unsigned char[kThreadBufferSize]();
    if (block) {
        try {
            blocks.emplace(m_Slot, block);
        } catch (const std::bad_alloc&) {
            delete[] block;
        }
    }
    return 1;
}

int KxDllEntryC::ThreadDetach() {
    if (!m_bPerThreadBuffer || m_Slot == 0) return 1;
    auto& blocks = t_threadBlocks.blocks;
    auto found = blocks.find(m_Slot);
    if (found != blocks.end()) {
        delete[] found->second;
        blocks.erase(found);
    }
    return 1;
}

int KxDllEntryC::Detach() {
    if (!m_bPerThreadBuffer || m_Slot == 0) return 1;
    ThreadDetach();
    SlotRegistry& registry = Registry();
    std::lock_guard<std::mutex> guard(registry.lock);
    registry.live.erase(m_Slot);
    m_Slot = 0;
    return 1;
}

void* KxDllEntryC::GetThreadBuffer() {
    if (!m_bPerThreadBuffer || m_Slot == 0) return nullptr;
    auto& blocks = t_threadBlocks.blocks;
    auto found = blocks.find(m_Slot);
    if (found == blocks.end()) {
        ThreadAttach();
        found = blocks.find(m_Slot);
        if (found == blocks.end()) return nullptr;
    }
    return found->second;
}

int KxDllEntry(KxDllEntryC& entry, KxModuleHandleT module, unsigned reason) {
    switch (reason) {
    case KxDllProcessAttach:
        entry.SetModuleHandle(module);
        if (entry.Attach() == 0) return 0;
        return entry.ThreadAttach();
    case KxDllThreadAttach:
        return entry.ThreadAttach();
    case KxDllThreadDetach:
        return entry.ThreadDetach();
    case KxDllProcessDetach:
        return entry.Detach();
    default:
        return 1;
    }
}

KxDllAttachmentC::KxDllAttachmentC(KxDllEntryC& entry, const void* addressInModule)
    : m_Entry(entry),
      m_Result(KxDllEntry(entry, plat::module_containing(addressInModule), KxDllProcessAttach)) {}

KxDllAttachmentC::~KxDllAttachmentC() {
    if (m_Result != 0) KxDllEntry(m_Entry, m_Entry.GetModuleHandle(), KxDllProcessDetach);
}

// ---- groundwork's own frame ----

namespace {
// Every module of the suite builds its entry object without per-thread
// blocks.
KxDllEntryC g_entry(false);
KxDllAttachmentC g_attachment(g_entry, &g_entry);
} // namespace

KxModuleHandleT KxGetModuleHandle() {
    return g_entry.GetModuleHandle();
}

KxModuleHandleT KxSetModuleHandle(KxModuleHandleT module) {
    return g_entry.SetModuleHandle(module);
}

namespace groundwork {

int KxDBprintf(unsigned level, int mode, const char* format, ...) {
    const KxDBCallbackT hook = g_dbHook.load(std::memory_order_acquire);
    if (!hook) return 0;
    char text[2052];
    text[0] = '\0';
    if (format) {
        va_list args;
        va_start(args, format);
        std::vsnprintf(text, sizeof(text), format, args);
        va_end(args);
    }
    text[sizeof(text) - 1] = '\0';
    return hook(level, mode, text);
}

KxDBCallbackT KxDBNewRegisterCallback(KxDBCallbackT hook) {
    g_dbHook.store(hook, std::memory_order_release);
    return hook;
}

unsigned KxDBSetLevel(unsigned level) {
    g_dbLevel.store(level, std::memory_order_relaxed);
    return level;
}

unsigned KxDBGetLevel() {
    return g_dbLevel.load(std::memory_order_relaxed);
}

} // namespace groundwork

extern "C" KxErrors::KxErrorT KxGetMagic(const char* /*subsystemId*/, uint64_t* tag) {
    // A loader that passes no place for the tag would have it written
    // through a null pointer: refused as a bad argument instead.
    if (!tag) return KxErrors::e_BadCommandLineArguments;
    *tag = KxMagic::kGroundwork;
    return KxErrors::e_NoError;
}
