#pragma once
// A thin file layer with fixed result conventions (byte counts or -1, true
// or false), a sector-size query for aligning transfers, a memory-mapping
// pair, and the keyed list: a small dictionary from text keys to typed
// values on the intrusive lists of kxlist.h.
//
// Failures set the platform's last error (plat::last_error()). Sharing modes
// are accepted and not enforced. Files are opened close-on-exec, so programs
// this process starts do not inherit them.
#include <cstddef>
#include <cstdint>

#include "kxlist.h"

#include "platform/file_io.h"

namespace kxsup {

using KxFileHandle = int;
constexpr KxFileHandle kKxInvalidHandle = -1;

enum : uint32_t {
    kKxGenericRead = 0x80000000u,
    kKxGenericWrite = 0x40000000u,
    kKxShareRead = 1,
    kKxShareWrite = 2,
    kKxCreateNew = 1,
    kKxCreateAlways = 2,
    kKxOpenExisting = 3,
    kKxOpenAlways = 4,
    kKxTruncateExisting = 5,
    kKxFileAttributeNormal = 0x80,
    kKxFileFlagOverlapped = 0x40000000u,
    kKxPageReadOnly = 0x02,
    kKxPageReadWrite = 0x04,
};

enum : int32_t { kKxFileBegin = 0, kKxFileCurrent = 1, kKxFileEnd = 2 };

// The completion record of a positioned transfer (plat::Completion: offset,
// bytes_done, status, event). Transfers complete before the call returns:
// the record then holds the status and byte count, and its event (when
// given) is set.
using KxOverlapped = plat::Completion;

// Runs in the issuing thread once the transfer is done.
using KxCompletionRoutine = void (*)(uint32_t error, uint32_t bytes, KxOverlapped* overlapped);

// An existing file is also found when only the letter case of its last name
// component differs.
KxFileHandle KxOpenFileEx(const char* name, uint32_t share, uint32_t access, uint32_t disposition,
                          uint32_t flags);
KxFileHandle KxOpenFile(const char* name, uint32_t access, uint32_t disposition, uint32_t flags);
bool KxCloseFile(KxFileHandle handle);
bool KxSetEOF(KxFileHandle handle);
bool Kxlseek(KxFileHandle handle, int32_t offset, int32_t origin);
int32_t KxreadFile(KxFileHandle handle, void* buffer, uint32_t count);
int32_t KxwriteFile(KxFileHandle handle, const void* buffer, uint32_t count);
int32_t KxreadFileEx(KxFileHandle handle, void* buffer, uint32_t count, KxOverlapped* overlapped,
                     KxCompletionRoutine routine);
int32_t KxwriteFileEx(KxFileHandle handle, const void* buffer, uint32_t count,
                      KxOverlapped* overlapped, KxCompletionRoutine routine);
bool KxGetOverlappedResult(KxFileHandle handle, KxOverlapped* overlapped, uint32_t* bytes,
                           bool wait);
bool KxCancelIo(KxFileHandle handle);
bool Kxremove(const char* name);
// True when any file or folder matches the path or pattern (* ? [..]).
bool VuVuziExists(const char* pattern);
// Logs the text with the last error's text; returns the last error number.
uint32_t VuVuziError(const char* text);
// The transfer alignment unit of the file system holding the path (or the
// current folder).
bool KxGetSectorSize(const char* path, uint32_t* size);

struct KxMapping {
    void* mapping; // non-null while mapped
    void* view;
    std::size_t size;
};
// Maps the whole file from its start.
bool KxMemMapFile(KxFileHandle handle, KxMapping* mapping, uint32_t protection);
bool KxMemUnmapFile(void* unused, KxMapping* mapping);

// Looks for `path` and, when it is missing, for a name in the same folder
// that differs only in letter case. Returns the path found, or `path`.
const char* KxResolveFileName(const char* path, char* found, std::size_t size);

// ---- keyed list ---------------------------------------------------------

enum : uint32_t { kKeyedText = 0, kKeyedFlag = 1, kKeyedQuad = 2 };

struct KeyedListEntry {
    Kx_LISTHDR header;
    char* key;
    uint32_t type;
    union {
        char* text;     // kKeyedText: the list's own copy
        uint64_t quad;  // kKeyedQuad: copied from the address given
        uintptr_t word; // every other type: the value given
    } value;
};

struct KeyedList {
    int32_t copyKeys; // nonzero: own key copies compared by text; zero: by pointer
    KeyedListEntry* head;
};

KeyedList* KeyedListCreate(int32_t copyKeys);
// Frees every entry; the record itself stays the caller's (free()).
int32_t KeyedListDestroy(KeyedList* list);
// `value` is the text (type 0), the address of 8 bytes (type 2) or the value.
int32_t KeyedListSet(KeyedList* list, const char* key, uintptr_t value, uint32_t type);
void* KeyedListGet(KeyedList* list, const char* key);
KeyedListEntry* KeyedListFind(KeyedList* list, const char* key);
void KeyedListRemoveEntry(KeyedList* list, KeyedListEntry* entry, int32_t copyKeys);
int32_t KeyedListFreeEntry(Kx_LISTHDR* entry, uintptr_t copyKeys);

} // namespace kxsup
