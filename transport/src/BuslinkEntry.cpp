// The library's entry object: the foundation's entry object without
// per-thread blocks, attached when the library's static objects are made.
#include "KxLibrary.h"

namespace {
KxDllEntryC g_buslinkEntry(false);
KxDllAttachmentC g_buslinkAttachment(g_buslinkEntry, &g_buslinkEntry);
} // namespace

// The library's module handle (its load address).
KxModuleHandleT BuslinkGetModuleHandle() {
    return g_buslinkEntry.GetModuleHandle();
}
