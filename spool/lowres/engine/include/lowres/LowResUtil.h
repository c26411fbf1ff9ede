#pragma once
// Memory, trace and small utilities of the low-res programs.
//
// Kxmalloc hands out blocks and records the large ones (above 2048 bytes) in
// a 32-entry table; when an allocation fails it tries again (62 tries, 1000
// ms apart by default). MemAlloc / MemFree are the engine's allocator.
//
// The trace writes entry and return lines with an indentation per call
// depth, formatted lines and hex dumps to the engine's message sink, which
// discards them unless a sink is installed.
#include <cstddef>
#include <cstdint>

#include "KxDBWIN.h"
#include "KxFileIO.h"
#include "KxFileTools.h"
#include "KxPaths.h"
#include "PersonalityPrefs.h"
#include "lowres/PixKx.h"

namespace LowResNS {

// ---- memory ------------------------------------------------------------------

constexpr int kKxmallocEntries = 32;
constexpr std::size_t kKxmallocLargeBlock = 2048;

extern void* KxmallocAdd[kKxmallocEntries];
extern intptr_t KxmallocSiz[kKxmallocEntries];
extern int MallocInit;

void* Kxmalloc(std::size_t size);
int Kxfree(void* block);
void Kx_mallocInit();
void KxmallocInit();
// How often and how far apart a failed allocation is tried (62, 1000 ms).
void KxmallocSetRetry(int tries, uint32_t waitMs);
int rndByte();
int iseoln(int c);

void* MemAlloc(std::size_t size);
int MemFree(void* block);
void PrintMemAllocList();
void BadMemAllocList();
// Milliseconds since the process started.
uint32_t GetTimeStamp();

// ---- files ---------------------------------------------------------------------

// The file wrappers come from the support library as they are.
using kxsup::FoundFile;
using kxsup::KxCancelIo;
using kxsup::KxCloseFile;
using kxsup::KxDBbreak;
using kxsup::KxDBGetModuleName;
using kxsup::KxGetDiskFreeSpace;
using kxsup::KxGetFileSize;
using kxsup::KxGetOverlappedResult;
using kxsup::Kxlseek;
using kxsup::KxMemUnmapFile;
using kxsup::KxOpenFile;
using kxsup::KxOpenFileEx;
using kxsup::KxreadFile;
using kxsup::Kxremove;
using kxsup::KxSetEOF;
using kxsup::KxwriteFile;
using kxsup::VuVuziError;
using kxsup::VuVuziExists;

// ---- keyword files -------------------------------------------------------------

using ::ReadPrefs;
using ::ReadPrefsNoConvert;
void FreePrefsBuffer(void* buffer);

// ---- output handles ------------------------------------------------------------

constexpr int kMaxOutputs = 32;
constexpr std::size_t kPathSize = 260;
// genlow's name buffer: an output base of at most 1023 characters.
constexpr std::size_t kOutputBaseSize = 1024;
// An output base and its temporary extension (".tmptif" / ".tmpjpg").
constexpr std::size_t kOutputPathSize = kOutputBaseSize + 7;

// The image layer's write state: one entry per output file.
struct HFSwriteState {
    int32_t outputs;
    PixKxNS::KxImageT handles[kMaxOutputs]; // kClosedImage when closed
    int32_t types[kMaxOutputs];             // 1 TIFF, 2 JPEG
    char paths[kMaxOutputs][kOutputPathSize];
    int32_t samplesPerPixel;
    int32_t reserved;
};

void CleanHandle(PixKxNS::KxImageT* handle);
void CleanAllHandles(HFSwriteState* state, int count);

// An information box (the platform notifier); returns the box's answer.
int Say(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Lets the debug monitor write its output.
void EnableOutput();

// ---- trace ---------------------------------------------------------------------

using LRSdebugSink = void (*)(int level, const char* text);
// Installs the sink of debmes; null discards. Returns the previous one.
LRSdebugSink SetDebugSink(LRSdebugSink sink);
void debmes(int level, const char* text);

extern int DbPrintoutOn;

void SetDbPrintout(const char* reason, int on);
void FuncTrace(const char* function);
void FuncReturns(const char* function);
void dbPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void PrintPixels(const char* label, int count, const uint8_t* bytes);
void PrintAccum(const char* label, int count, const uint32_t* values);
void PrintShortList(const char* label, int count, const uint16_t* values);

} // namespace LowResNS
