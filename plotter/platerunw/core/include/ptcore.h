#pragma once
// Services of the plate output driver: its PLOTTER.CFG and temporary folder,
// layout arithmetic, parent messages, progress monitors and counters,
// aligned buffers and queues, autoloader commands and the working-set
// allocator.
#include <cstdint>
#include <string>

namespace plat {
class Event;
class Waitable;
} // namespace plat

// ---------------------------------------------------------------- PLOTTER.CFG
// Read from the working directory. Paths use '/' and end with one.
struct PtExposeFormat {
    double fast = 0;
    double slow = 0;
};
constexpr int kPtMaxExposeFormats = 32;

int ReadFormats();
// Null when empty or the file cannot be read.
const char* GetConfigCmdLine();
int GetTmpDir(std::string& folder);
int GetTmpFormat(std::string& word);
uint32_t CheckExposeFormat(double fast, double slow, PtExposeFormat* out);
uint32_t CreateTmpName(const std::string& file_name, std::string& out);
void CleanTmpDir(int minutes);
// The formats read so far and their count.
int PtExposeFormatCount();
PtExposeFormat PtExposeFormatAt(int index);
// Forgets what was read, so that the next query reads the file again.
void PtResetConfig();

// --------------------------------------------------------- layout arithmetic
// Rectangles: y start, x start, y end, x end.
struct PtRect {
    int32_t y0 = 0, x0 = 0, y1 = 0, x1 = 0;
};
struct PtRectMm {
    double y0 = 0, x0 = 0, y1 = 0, x1 = 0;
};
enum : uint32_t {
    kPtCentreX = 0x01,
    kPtCentreY = 0x02,
    kPtFarY = 0x04,
    kPtFarX = 0x08,
};
void PlaceRect(int32_t y_offset, int32_t x_offset, const PtRect& container, int32_t width,
               int32_t depth, uint32_t flags, PtRect* out);
int64_t MmToPixels(double mm, int32_t numerator, int32_t denominator);
void UnionRectMm(const PtRectMm& a, const PtRectMm& b, PtRectMm* out);
void UnionRectPixels(const PtRect& a, const PtRect& b, PtRect* out);
int32_t RectWidth(const PtRect& r);
int32_t RectDepth(const PtRect& r);
uint8_t* AndMergeBits(uint8_t* dest, uint32_t dest_bit, const uint8_t* src, uint32_t src_bit,
                      uint32_t bits);

// The version record the working-set test reads (the fields it needs).
struct PtOsVersion {
    uint32_t platform = 0; // 0 Win32s, 1 the 9x family, 2 NT, 3 other
    uint32_t major = 0;
    uint32_t minor = 0;
    uint32_t build = 0;
    uint16_t service_pack_major = 0;
    uint8_t product_type = 0;
    std::string service_pack;
};
constexpr uint32_t kPtPlatformNt = 2;
constexpr uint32_t kPtPlatformOther = 3;
// Switches the shared libraries to the driver's forms: the list append
// without header checks (20 for a missing list); the image library's output
// lines collected in buffers of at least kPtOutputLineMinimum bytes and its
// timing dummies opened without taking a template's header; the message
// queue without trace lines of its own.
void PtUseDriverLibraryForms();
constexpr uint32_t kPtOutputLineMinimum = 524288;
// The record of the running system (always "other platform" here).
PtOsVersion PtCurrentOsVersion();
void LogOsVersion(const PtOsVersion* version);
int CanLockWorkingSet(const PtOsVersion* version);

// ------------------------------------------------------------ working set
bool ptOpenMemory();
bool ptCloseMemory();
void* ptGetMemory(uint32_t bytes);
bool ptFreeMemory(void* memory, uint32_t bytes);
bool ptSetWorkingSet(uint32_t total);
bool ptCanUseSetWorkingSet();
// The bytes counted into the working set.
uint32_t ptMemTotal();
constexpr uint32_t kPtMinWorkingSet = 0x800000;
// The version record the working-set answer is computed from (the running
// system's by default); computes the answer again.
void ptSetOsVersion(const PtOsVersion& version);
// Retries of ptSetWorkingSet (defaults 30 tries 2000 ms apart).
void ptSetWorkingSetRetry(int tries, uint32_t wait_ms);

// ----------------------------------------------------------- parent messages
uint32_t StartComms(uint16_t own_id, uint16_t parent_id);
void EndComms();
void CommsSendMessage(int cls, int code, int parameter, uint16_t sender, uint16_t dest,
                      const char* text1, const char* text2);
void GetCommsIds(uint16_t* parent_id, uint16_t* own_id);
void SetCommsIds(uint16_t parent_id, uint16_t own_id);
// The process-wide abort (manual reset).
plat::Event& PtGlobalKill();
// Waits of the listen thread: its receive time-out and EndComms's wait.
void PtSetListenWaits(uint32_t receive_ms, uint32_t join_ms);
// The parent command handler (called by the listen thread).
void HandleParentMessage(int cls, int code, uint16_t sender, int parameter, const char* text1,
                         const char* text2);

void ptSendMessage(uint16_t dest, uint16_t sender, int cls, int code, int parameter,
                   const char* text1, const char* text2);
void ptSendParentMessage(int cls, int code, int parameter, const char* text1, const char* text2);
void ptSendMessageQuiet(uint16_t dest, uint16_t sender, int cls, int code, int parameter,
                        const char* text1, const char* text2);
void ptSendParentStatus(int cls, int code, int parameter, const char* text1, const char* text2);
// The status window's text (0xFFFF/0xFFFF). Shows it through the installed
// status sink; without one the text is logged.
void Msg2Dlg(int cls, int code, const char* text1, const char* text2, char* buffer, uint32_t size);
// What the status window does: show a text, or close (text null).
using PtStatusSink = void (*)(const char* text);
void PtSetStatusSink(PtStatusSink sink);

// ------------------------------------------------------------ progress
using PtProgressCallback = uint32_t (*)(int64_t* current);
struct ProgressMonitor;
uint32_t CreateProgress(uint16_t own_id, uint16_t parent_id, int64_t minimum, int64_t maximum,
                        PtProgressCallback callback, int mode, ProgressMonitor** out);
void SetProgress(ProgressMonitor* monitor, int64_t value);
void EndProgress(ProgressMonitor** monitor);
// The percentage the monitor reports for a value.
int32_t PtProgressPercent(int64_t minimum, int64_t maximum, int64_t current, int mode);
// The monitor's period (default 2000 ms).
void PtSetProgressPeriod(uint32_t ms);
std::string FormatDataRate(uint64_t bytes, uint64_t nanoseconds);

// ------------------------------------------------------------ counters
// A print callback: debug level, then a format and its values.
using PtPrintFn = void (*)(int level, const char* format, ...);
int bInstrumentInitProc(int process, const char* mapping_name, PtPrintFn print, int counters);
// The mapped block (null when none) and its size.
uint32_t* PtCounters();
std::size_t PtCountersSize();
void PtInstrumentClose();

// ------------------------------------------------------------ buffers
struct AlignedBuffer {
    uint8_t* allocation = nullptr;
    uint32_t allocation_size = 0;
    AlignedBuffer* chain_next = nullptr;
    uint8_t* data = nullptr;
    uint32_t size = 0;
    AlignedBuffer* queue_next = nullptr;
    uint32_t used = 0; // bytes filled by the reader
    uint32_t flags = 0;
};
struct BufferList {
    bool valid = false;
    plat::Event* wake = nullptr;
    plat::Waitable* lock = nullptr;
    AlignedBuffer* head = nullptr;
    uint32_t queued = 0;
    uint32_t appended = 0;
    uint32_t priming = 0;
};
int AllocateBuffer(uint32_t alignment, uint32_t multiple, uint32_t size, AlignedBuffer* buffer);
int FreeBuffer(AlignedBuffer* buffer);
AlignedBuffer* ptGetAlignedBuffers(uint32_t alignment, uint32_t multiple, uint32_t size,
                                   uint32_t count);
int FreeBufferChain(AlignedBuffer* first);
int InitialiseBufList(BufferList* list, AlignedBuffer* chain, uint32_t limit, uint32_t priming);
int DestroyBufList(BufferList* list);
int AppendBuffer(BufferList* list, AlignedBuffer* buffer);
AlignedBuffer* GetBuffer(BufferList* list, uint32_t timeout_ms, plat::Waitable* stop,
                         plat::Waitable* also_stop = nullptr);

// ------------------------------------------------------------ autoloader
enum : uint16_t {
    kAlLoadPlate = 1,
    kAlUnloadPlate = 2,
    kAlOffLine = 3,
    kAlOnLine = 4,
};
struct AutoloaderState {
    uint32_t present = 0; // 0: the engine has an autoloader
    uint16_t word = 0;
    uint32_t value = 0;
    uint8_t byte = 0;
};
// A MODE SELECT(10) parameter list of `length` bytes in `record` (rounded
// up to whole engine blocks, aligned to the block length, zeroed): the
// header names one block descriptor of 8 bytes, which holds the engine's
// block length; `page` points at byte 16. The block-length read's error, or
// 2001 when no memory. Free with FreeBuffer.
uint32_t AllocParameterBlock(uint32_t length, AlignedBuffer* record, uint8_t** page);
uint32_t plotterAutoLoadCommand(uint16_t command);
const char* AutoLoadCommandName(uint16_t command);
uint32_t GetAutoLoaderState(AutoloaderState* state);
int HasAutoLoader(const AutoloaderState& state);
// Finds page `page` in a MODE SENSE answer of `received` bytes: 0 with the
// page's offset and length, 20 when the page is not inside the data.
uint32_t PtLocateModePage(const uint8_t* data, uint32_t received, uint8_t page, uint32_t* offset,
                          uint32_t* length);
