#pragma once
// The frame of a library of the suite: its entry object with the load and
// unload notifications, its module handle, the process-wide debug-print hook
// KxDBprintf with its level, KxGetMagic, by which a loader recognises a
// library (tags: KxMagic.h), and KxDLLTestMagic, the check of a table of
// libraries against the tags they must report.
//
// The operating system here sends no notifications to a library, so a
// library drives its entry object itself: a static KxDllAttachmentC sends
// process attach (and thread attach for the loading thread) when the
// library's static objects are made and process detach when they are
// destroyed. Other threads are attached when they first ask for their block
// and detached when they end.
#include <cstdint>

#include "KxErrors.h"
#include "platform/module.h"

// A loaded module (program or library), identified by its load address.
using KxModuleHandleT = void*;

// The debug-print hook: (message level, destination mode, text).
using KxDBCallbackT = int (*)(unsigned level, int mode, const char* text);

// The four notifications, numbered as the entry function receives them.
enum : unsigned {
    KxDllProcessDetach = 0,
    KxDllProcessAttach = 1,
    KxDllThreadAttach = 2,
    KxDllThreadDetach = 3,
};

// The entry object of a library. With the per-thread-buffer flag each
// attached thread owns a zero-filled block of kThreadBufferSize bytes.
class KxDllEntryC {
public:
    static constexpr unsigned kThreadBufferSize = 256;

    explicit KxDllEntryC(bool perThreadBuffer = false);
    virtual ~KxDllEntryC();
    KxDllEntryC(const KxDllEntryC&) = delete;
    KxDllEntryC& operator=(const KxDllEntryC&) = delete;

    // Each returns non-zero on success. Attach fails (0) when the
    // thread-local slot cannot be allocated; the thread operations always
    // return 1.
    virtual int Attach();
    virtual int Detach();
    virtual int ThreadAttach();
    virtual int ThreadDetach();

    // The calling thread's block (attaching the thread first when needed);
    // null without the flag or when the block could not be allocated.
    void* GetThreadBuffer();
    bool HasPerThreadBuffer() const { return m_bPerThreadBuffer; }

    KxModuleHandleT GetModuleHandle() const { return m_hModule; }
    // Returns the previous handle.
    KxModuleHandleT SetModuleHandle(KxModuleHandleT module);

protected:
    bool m_bPerThreadBuffer;

private:
    KxModuleHandleT m_hModule = nullptr;
    uint64_t m_Slot = 0; // 0 while no slot is allocated
};

// The entry function: process attach stores the module handle and calls
// Attach, then ThreadAttach (0 when Attach fails); thread attach, thread
// detach and process detach return the result of their operation; any other
// notification returns 1.
int KxDllEntry(KxDllEntryC& entry, KxModuleHandleT module, unsigned reason);

// Drives an entry object from a library's static objects: construct one as
// a static object of the library, after its entry object, with the address
// of anything inside the library.
class KxDllAttachmentC {
public:
    KxDllAttachmentC(KxDllEntryC& entry, const void* addressInModule);
    ~KxDllAttachmentC();
    KxDllAttachmentC(const KxDllAttachmentC&) = delete;
    KxDllAttachmentC& operator=(const KxDllAttachmentC&) = delete;
    // The result of process attach.
    int Result() const { return m_Result; }

private:
    KxDllEntryC& m_Entry;
    int m_Result;
};

// groundwork's own module handle; the setter returns the previous one.
KxModuleHandleT KxGetModuleHandle();
KxModuleHandleT KxSetModuleHandle(KxModuleHandleT module);

// The debug print. The common support library has a debug print of the same
// names; groundwork's lives in its own namespace so that a program can link
// both.
namespace groundwork {
// Formats (at most 2051 characters; longer text is cut) and returns the
// hook's result for (level, mode, text); without a hook returns 0 and does
// nothing. The level is not tested here.
int KxDBprintf(unsigned level, int mode, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// Installs the hook (null removes it) and returns it.
KxDBCallbackT KxDBNewRegisterCallback(KxDBCallbackT hook);
// Stores the level and returns it.
unsigned KxDBSetLevel(unsigned level);
unsigned KxDBGetLevel();
} // namespace groundwork

using groundwork::KxDBGetLevel;
using groundwork::KxDBNewRegisterCallback;
using groundwork::KxDBprintf;
using groundwork::KxDBSetLevel;

// Writes groundwork's interface tag (KxMagic::kGroundwork) and returns 0,
// whatever the sub-system identifier (which may be null). A null tag pointer
// gives 2006. Exported under its plain name for loaders.
extern "C" KxErrors::KxErrorT KxGetMagic(const char* subsystemId, uint64_t* tag);

// The export that KxDLLTestMagic and the test host's loader ask:
// (sub-system identifier or null, tag out) -> 0 with the tag written, 9411
// when the library has no such sub-system, another code on other failures.
using KxGetMagicFnT = KxErrors::KxErrorT (*)(const char* subsystemId, uint64_t* tag);

// One row of a library tag check. The first four fields are the table's;
// KxDLLTestMagic clears and writes the others.
struct LIBRARY_CHECK_ST {
    const char* fileName;    // the library's Windows name ("groundwork.dll")
    const char* subsystemId; // passed to KxGetMagic; null for none
    uint64_t expected;       // the tag the library must report
    uint32_t skip;           // 1: a library without a tag, only opened
    uint64_t retrieved;      // the tag it reported
    uint32_t opened;         // the library could be loaded
    uint32_t checked;        // its KxGetMagic was found and asked
    uint32_t verified;       // the tags agree
    int32_t result;          // this row's code, 0 = good
};

// Checks each row in order: loads the library (from the folder, or by the
// module search when the folder is null or empty), and unless the row is
// tagless asks the library's own KxGetMagic for this row and for every later
// row of exactly the same name. Failures: 2032 cannot be loaded, 2034 no
// KxGetMagic of its own, 2002 a different tag, 9411 an unknown sub-system,
// or KxGetMagic's own code. Each failure prints one line through KxDBprintf
// (level 0, flags 1). Returns the first non-zero row result in table order,
// 0 when every row is good.
KxErrors::KxErrorT KxDLLTestMagic(const char* folder, LIBRARY_CHECK_ST* table, int count);

// Loads a library of the suite by its Windows name: "name.dll" as
// "name.so", and, for the shared libraries that the build names
// "libname.so", that name too (in the same folder when the name has one). False (last error and the
// module's error() of the first attempt) when neither loads.
bool KxLoadSuiteLibrary(plat::Module& module, const char* name);
