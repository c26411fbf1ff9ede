#pragma once
// CKxImageUtils: the memory and debug-print routines that test pages hand
// to the legacy image library (KxImageCreate, KxImageRegisterDebugFn).
#include <cstdint>

class CKxImageUtils {
public:
    // Zero-filled blocks (null when the size is 0 or there is no memory).
    static void* VAllocFN(uint32_t size);
    static void VFreeFN(void* block, uint32_t size);
    // While set, VAllocFN answers null as on a machine out of memory (tests
    // of the pages' failure paths).
    static void FailAllocations(bool fail);
    // A debug line of the image library into the process log, when its
    // level is below the current debug level.
    static void Debug(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
    // The current debug level of the process log.
    static int GetLevel();
};
