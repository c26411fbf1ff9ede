// VuVUZI: the file-output personality. It takes the personality interface's
// calls like the engine personality does, but writes the raster records it
// receives to a file instead of exposing them, with a text file that
// describes each record. Tests of a host check the bytes without an engine.
//
// The blocks it reads are its own copies of the interface layouts, written
// from the interface's description; it shares no header with its hosts.
//
// Files (see README.md): the raster file named by VUVUZI_OUTPUT (default
// "VuVUZI.raw" in the current folder) holds the data of every record of the
// load, one after another; "<raster file>.info" describes each record.
// VUVUZI_FAIL_BLOCK=n makes the n-th RecordData of each record fail.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "KxMagic.h"
#include "platform/clock.h"
#include "platform/file_io.h"
#include "platform/sync.h"

// C linkage keeps the names unmangled, so that a host can look them up by name; the visibility
// attribute exports them even when the build hides symbols by default.
#define VUVUZI_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The order of the fields matters beyond the layout: SetTime fills them by position.
struct LocalTime {
    uint16_t year, month, dayOfWeek, day, hour, minute, second, milliseconds;
};
static_assert(sizeof(LocalTime) == 16);

// Error record: 160 bytes.
struct ErrorRecord {
    // Fail sets outer and inner separately from the code that the call returns, so the three can
    // differ.
    int32_t outer;
    int32_t inner;
    int32_t value;
    int16_t line;
    char file[128];
    LocalTime time;
    uint16_t reserved;
};
static_assert(sizeof(ErrorRecord) == 160);
// Three 32-bit codes, the 16-bit line and 128 characters make 12 + 2 + 128 = 142, so the time
// follows without padding. With its 16 bytes and the reserved field the record ends at 160.
static_assert(offsetof(ErrorRecord, time) == 142);

// The image description.
struct RecordInfo {
    uint32_t reserved0;
    uint32_t pixelsPerLine;
    uint32_t lines;
    uint32_t samplesPerPixel;
    uint32_t bitsPerSample;
    uint32_t bytesPerLine;
    uint32_t imageSize;
    uint32_t inverseVideo;
    // Each resolution is a pair of numbers, written to the description as first/second without
    // being divided.
    uint32_t xRes[2];
    uint32_t yRes[2];
    int32_t topMargin;
    int32_t leftMargin;
    int32_t rightMargin;
    int32_t bottomMargin;
    uint32_t marginColour;
    uint32_t reserved1;
    uint32_t trueRightMargin;
    // The four names may fill their fields without a terminating zero, so read them through Text
    // and never as plain C strings.
    char imageFileName[257];
    char displayName[257];
    char lowResPath[257];
    char layoutName[257];
};
static_assert(sizeof(RecordInfo) == 1104);
// 19 fields of 4 bytes come before the names: 19 * 4 = 76. Three names of 257 bytes then put
// layoutName at 76 + 771 = 847.
static_assert(offsetof(RecordInfo, imageFileName) == 76);
static_assert(offsetof(RecordInfo, layoutName) == 847);

// The data block: the raster bytes, their count and the completion record.
struct RecordDataBlock {
    uint8_t* buffer;
    uint32_t byteCount;
    // RecordData fills this in before it returns, so the host finds the block already completed.
    plat::Completion overlapped;
};

struct VersionInfo {
    char software[11];
    char driver[13];
    uint32_t dmaHardware;
    uint32_t personalityHardware;
};
static_assert(sizeof(VersionInfo) == 32);

// The plate block of command 2008: only what the record text shows.
struct PlateInfo {
    uint32_t version;
    int32_t plateTypeId;
    uint32_t positivePlate;
    uint32_t reserved0;
    double thicknessMM;
    double fastScanMM;
    double slowScanMM;
    double extraScrubMM;
    uint8_t flags[24];
    double laserPowerPercent;
    uint8_t rest[104];
};
static_assert(sizeof(PlateInfo) == 184);
// 16 bytes of integers, four doubles and 24 flag bytes make 16 + 32 + 24 = 72. A field added or
// resized before this one would shift the power that is printed.
static_assert(offsetof(PlateInfo, laserPowerPercent) == 72);

using DebugPrintFn = int (*)(unsigned level, int mode, const char* text);
using AllocateFn = void* (*)(unsigned size);
using FreeFn = int (*)(void* block, unsigned size);

// The host's own pair of memory functions. Command 2010 creates a Provider, 2012 and 2013 call
// through it, and 2011 deletes it; the blocks themselves belong to the host's allocator.
struct Provider {
    AllocateFn allocate;
    FreeFn free;
};

struct OpenProviderBlock {
    AllocateFn allocate;
    FreeFn free;
    // Filled in by command 2010; the host hands it back in the later commands.
    Provider* provider;
};
struct AllocateBlock {
    Provider* provider;
    uint32_t size;
    void* buffer;
};
struct FreeBlock {
    Provider* provider;
    void* buffer;
    uint32_t size;
};
struct PlateBlock {
    PlateInfo* info;
    uint32_t size;
};

// Codes of the interface.
enum : int32_t {
    kErrDevice = 1,
    kErrImaging = 6,
    kErrComms = 8,
    kErrUnknown = 20,
    kErrInit = 85,
    kErrNullBlock = 116,
    kErrVersion = 157,
    kErrNoMemory = 2001,
    kErrFailedToStart = 33328,
    kErrWriteImage = 33329,
    kErrNoReason = 33335,
    kErrInvalidPlate = 33337,
    kErrUndetermined = 33343,
};

// State shared by the exported calls. They take the lock first, and the helpers below rely on it
// being held and do not take it themselves.
struct State {
    std::mutex lock;
    DebugPrintFn print = nullptr;
    std::FILE* raster = nullptr;
    // Open exactly when raster is open, so testing raster alone is enough.
    std::FILE* info = nullptr;
    bool recordActive = false;
    unsigned records = 0;
    unsigned blocks = 0;
    uint64_t recordBytes = 0;
    // Bytes written since the files were opened, over all records, whereas recordBytes starts
    // again at 0 for each record.
    uint64_t rasterOffset = 0;
    long failBlock = 0;
    PlateInfo plate{};
    // Stays set once a plate has been accepted, so later records show the most recent plate.
    bool havePlate = false;
    // The first error since InitPersonality or InitialiseRecord; later ones do not replace it, so
    // the cause is not hidden by what follows from it.
    ErrorRecord stored{};
    bool errorStored = false;
};

State& state() {
    static State s;
    return s;
}

// The callback runs with the lock held, and std::mutex is not recursive, so it must not call back
// into the exported functions that take the lock.
void Log(const char* text) {
    if (state().print) state().print(2, 0, text);
}

void SetTime(ErrorRecord* error) {
    const plat::SystemTime now = plat::local_time();
    error->time = {now.wYear, now.wMonth,  now.wDayOfWeek, now.wDay,
                   now.wHour, now.wMinute, now.wSecond,    now.wMilliseconds};
}

// Called on entry, so that a call that succeeds leaves a zeroed record and no remains of an
// earlier error.
void Clear(ErrorRecord* error) {
    if (error) std::memset(error, 0, sizeof(*error));
}

// Returns `result` unchanged, so that a caller can report and leave in one statement. With a null
// `error` it does nothing else.
int32_t Fail(ErrorRecord* error, int32_t result, int32_t outer, int32_t inner, int line) {
    if (error) {
        error->outer = outer;
        error->inner = inner;
        error->value = 0;
        error->line = static_cast<int16_t>(line);
        std::snprintf(error->file, sizeof(error->file), "%s", "vuvuzi.cpp");
        SetTime(error);
        State& s = state();
        if (!s.errorStored) {
            s.stored = *error;
            s.errorStored = true;
        }
    }
    return result;
}

std::string OutputPath() {
    const char* env = std::getenv("VUVUZI_OUTPUT");
    // A variable that is set but empty counts as not set.
    return env && *env ? env : "VuVUZI.raw";
}

bool OpenFiles() {
    State& s = state();
    // Files that are already open are kept, so InitPersonality and the records after it share one
    // pair. Once they are closed, the next opening truncates them and starts the counts again.
    if (s.raster) return true;
    const std::string path = OutputPath();
    s.raster = std::fopen(path.c_str(), "wb");
    if (!s.raster) return false;
    s.info = std::fopen((path + ".info").c_str(), "wb");
    if (!s.info) {
        // Either both files are open or neither is; a raster file left open here would make the
        // next call report success without a description file.
        std::fclose(s.raster);
        s.raster = nullptr;
        return false;
    }
    s.rasterOffset = 0;
    s.records = 0;
    return true;
}

void CloseFiles() {
    State& s = state();
    if (s.raster) std::fclose(s.raster);
    if (s.info) std::fclose(s.info);
    // The null pointers are what lets OpenFiles open the files again.
    s.raster = nullptr;
    s.info = nullptr;
}

// Prints a text field that may lack its terminating zero.
std::string Text(const char* field, std::size_t size) {
    // strnlen stops at the field's size, so a name that fills all 257 bytes is read whole and not
    // beyond its end.
    return std::string(field, strnlen(field, size));
}

// Writes the closing lines of the current record, with `how` as the reason. Without an active
// record it does nothing, so a deinit after a normal end adds no second ending.
void EndRecord(const char* how) {
    State& s = state();
    if (!s.recordActive) return;
    std::fprintf(s.info, "blocks %u\ndata_bytes %llu\nend %s\n", s.blocks,
                 static_cast<unsigned long long>(s.recordBytes), how);
    // Both files are flushed so that a test can read a finished record while the personality is
    // still loaded.
    std::fflush(s.info);
    std::fflush(s.raster);
    s.recordActive = false;
}

} // namespace

VUVUZI_EXPORT int32_t KxGetMagic(const char*, uint64_t* tag) {
    // This call has no error record, so the return value alone reports the null pointer.
    if (!tag) return 2006;
    *tag = KxMagic::kSetterDrive;
    return 0;
}

VUVUZI_EXPORT int32_t RegisterCallbacks(uint32_t, void*, DebugPrintFn print, ErrorRecord* error) {
    Clear(error);
    std::lock_guard<std::mutex> guard(state().lock);
    // Stored before the Log call, so that the new callback already receives this message. A null
    // callback turns logging off.
    state().print = print;
    Log("RegisterCallbacks()\r\n");
    return 0;
}

VUVUZI_EXPORT int32_t InitPersonality(uint32_t, uint32_t, ErrorRecord* error) {
    Clear(error);
    std::lock_guard<std::mutex> guard(state().lock);
    Log("InitPersonality()\r\n");
    State& s = state();
    s.errorStored = false;
    s.stored = {};
    const char* fail = std::getenv("VUVUZI_FAIL_BLOCK");
    // Read again at each initialisation. Text that is not a number gives 0, which like an unset
    // variable makes no block fail.
    s.failBlock = fail ? std::strtol(fail, nullptr, 10) : 0;
    if (!OpenFiles()) return Fail(error, kErrInit, kErrInit, kErrDevice, __LINE__);
    return 0;
}

VUVUZI_EXPORT int32_t DeinitPersonality(uint32_t, ErrorRecord* error) {
    Clear(error);
    std::lock_guard<std::mutex> guard(state().lock);
    Log("DeinitPersonality()\r\n");
    // Must come before CloseFiles, since it writes to the description file. The callback is
    // dropped last, after its final message.
    EndRecord("deinit");
    CloseFiles();
    state().print = nullptr;
    return 0;
}

VUVUZI_EXPORT int32_t ConfigurePersonality(uint32_t, void*, uint32_t, ErrorRecord* error) {
    Clear(error);
    std::lock_guard<std::mutex> guard(state().lock);
    Log("ConfigurePersonality()\r\n");
    return 0;
}

VUVUZI_EXPORT int32_t InitialiseRecord(uint32_t, const RecordInfo* info, ErrorRecord* error) {
    Clear(error);
    std::lock_guard<std::mutex> guard(state().lock);
    Log("InitialiseRecord()\r\n");
    State& s = state();
    if (!info) return Fail(error, kErrDevice, kErrFailedToStart, kErrNullBlock, __LINE__);
    // Opens the files here too, so a record can start after a deinit without another
    // InitPersonality.
    if (!OpenFiles()) return Fail(error, kErrDevice, kErrFailedToStart, kErrDevice, __LINE__);
    // A record still running is closed as "replaced". This comes after the checks above, so a
    // refused call leaves the running record untouched.
    EndRecord("replaced");
    s.errorStored = false;
    s.stored = {};
    ++s.records;
    s.blocks = 0;
    s.recordBytes = 0;
    s.recordActive = true;
    std::FILE* f = s.info;
    std::fprintf(f, "record %u\n", s.records);
    std::fprintf(f, "pixels_per_line %u\nlines %u\nsamples_per_pixel %u\nbits_per_sample %u\n",
                 info->pixelsPerLine, info->lines, info->samplesPerPixel, info->bitsPerSample);
    std::fprintf(f, "bytes_per_line %u\nimage_size %u\ninverse_video %u\n", info->bytesPerLine,
                 info->imageSize, info->inverseVideo);
    std::fprintf(f, "x_resolution %u/%u\ny_resolution %u/%u\n", info->xRes[0], info->xRes[1],
                 info->yRes[0], info->yRes[1]);
    std::fprintf(f, "margins %d %d %d %d\nmargin_colour %u\ntrue_right_margin %u\n",
                 info->topMargin, info->leftMargin, info->rightMargin, info->bottomMargin,
                 info->marginColour, info->trueRightMargin);
    std::fprintf(f, "image_file %s\n", Text(info->imageFileName, 257).c_str());
    std::fprintf(f, "display_name %s\n", Text(info->displayName, 257).c_str());
    std::fprintf(f, "lowres_path %s\n", Text(info->lowResPath, 257).c_str());
    std::fprintf(f, "layout_name %s\n", Text(info->layoutName, 257).c_str());
    // The line is left out until command 2008 has supplied a plate.
    if (s.havePlate)
        std::fprintf(f, "plate %d %u %.3f %.3f %.3f %.1f\n", s.plate.plateTypeId,
                     s.plate.positivePlate, s.plate.thicknessMM, s.plate.fastScanMM,
                     s.plate.slowScanMM, s.plate.laserPowerPercent);
    // Where this record's bytes begin in the raster file: after a first record of 1000 bytes the
    // second one shows 1000.
    std::fprintf(f, "data_offset %llu\n", static_cast<unsigned long long>(s.rasterOffset));
    std::fflush(f);
    return 0;
}

VUVUZI_EXPORT int32_t RecordData(uint32_t, RecordDataBlock* data, uint32_t, ErrorRecord* error) {
    Clear(error);
    std::lock_guard<std::mutex> guard(state().lock);
    State& s = state();
    if (!data) return Fail(error, kErrImaging, kErrWriteImage, kErrNullBlock, __LINE__);
    // A null buffer is accepted when the count is 0; such a block is counted but writes nothing.
    if (!s.recordActive || (!data->buffer && data->byteCount))
        return Fail(error, kErrImaging, kErrWriteImage, kErrImaging, __LINE__);
    // Counted before the forced failure and the write, so the "blocks" line includes blocks that
    // failed while "data_bytes" does not. With VUVUZI_FAIL_BLOCK=2 and three blocks of 100 bytes,
    // the record ends with blocks 3 and data_bytes 200.
    ++s.blocks;
    if (s.failBlock > 0 && s.blocks == static_cast<unsigned long>(s.failBlock))
        return Fail(error, kErrImaging, kErrWriteImage, kErrImaging, __LINE__);
    if (data->byteCount &&
        std::fwrite(data->buffer, 1, data->byteCount, s.raster) != data->byteCount)
        return Fail(error, kErrImaging, kErrWriteImage, kErrImaging, __LINE__);
    s.recordBytes += data->byteCount;
    s.rasterOffset += data->byteCount;
    // The count and status must be in place before the event is set, because a waiting thread may
    // read them at once.
    data->overlapped.bytes_done = data->byteCount;
    data->overlapped.status = 0;
    if (data->overlapped.event) data->overlapped.event->set();
    return 0;
}

VUVUZI_EXPORT int32_t RecordDataComplete(uint32_t, RecordDataBlock* data, ErrorRecord* error) {
    Clear(error);
    std::lock_guard<std::mutex> guard(state().lock);
    // There is nothing to wait for: RecordData has written the block by the time it returns, so
    // only the pointer is checked.
    if (!data) return Fail(error, kErrImaging, kErrWriteImage, kErrNullBlock, __LINE__);
    return 0;
}

VUVUZI_EXPORT int32_t DeInitialiseRecord(uint32_t, ErrorRecord* error) {
    Clear(error);
    std::lock_guard<std::mutex> guard(state().lock);
    Log("DeInitialiseRecord()\r\n");
    EndRecord("normal");
    return 0;
}

VUVUZI_EXPORT int32_t AbortRecord(uint32_t, ErrorRecord* error) {
    Clear(error);
    std::lock_guard<std::mutex> guard(state().lock);
    Log("AbortRecord()\r\n");
    // Bytes already written stay in the raster file and rasterOffset is not moved back, so the
    // next record's data_offset still fits the file.
    EndRecord("abort");
    return 0;
}

VUVUZI_EXPORT int32_t GetRecordError(uint32_t, ErrorRecord* error) {
    Clear(error);
    std::lock_guard<std::mutex> guard(state().lock);
    State& s = state();
    // Without a record to fill, the code can only be returned.
    if (!error) return kErrNoReason;
    // The stored error is copied but not cleared, so asking again gives the same answer until the
    // next InitPersonality or InitialiseRecord.
    if (s.errorStored) {
        *error = s.stored;
        return 0;
    }
    // With nothing stored, the host gets a record saying that no reason is known, and a non-zero
    // result to match.
    error->outer = kErrUndetermined;
    error->inner = kErrNoReason;
    error->line = static_cast<int16_t>(__LINE__);
    std::snprintf(error->file, sizeof(error->file), "%s", "vuvuzi.cpp");
    SetTime(error);
    return kErrNoReason;
}

VUVUZI_EXPORT int32_t SerialCmd(uint32_t, uint32_t code, void* block, ErrorRecord* error) {
    Clear(error);
    std::lock_guard<std::mutex> guard(state().lock);
    State& s = state();
    switch (code) {
    case 7:
        if (block) *static_cast<uint32_t*>(block) = 0;
        return 0;
    // These commands are accepted without any effect, so that a host which sends them can carry
    // on.
    case 2001:
    case 2002:
    case 2003:
    case 2004:
    case 2005:
    case 2006:
    case 2007:
    case 2009:
        return 0;
    case 2008: {
        auto* b = static_cast<PlateBlock*>(block);
        // The tests run from left to right: the pointers come before what they point to, and the
        // size before the version is read from the block.
        if (!b || !b->info || b->size != sizeof(PlateInfo) || b->info->version != 1)
            return Fail(error, kErrComms, kErrInvalidPlate, kErrInvalidPlate, __LINE__);
        // A copy, so the host may release its block after the call.
        s.plate = *b->info;
        s.havePlate = true;
        return 0;
    }
    case 2010: {
        auto* b = static_cast<OpenProviderBlock*>(block);
        if (!b || !b->allocate || !b->free)
            return Fail(error, kErrComms, kErrNullBlock, kErrNullBlock, __LINE__);
        // Owned by the host from here on, which has to return it with command 2011.
        b->provider = new Provider{b->allocate, b->free};
        return 0;
    }
    case 2011:
        // Here the block is the address of the provider pointer, not one of the structs above.
        // Deleting a null provider does nothing; after this call the pointer must not be used
        // again.
        if (block) delete *static_cast<Provider**>(block);
        return 0;
    case 2012: {
        auto* b = static_cast<AllocateBlock*>(block);
        if (!b || !b->provider)
            return Fail(error, kErrComms, kErrNullBlock, kErrNullBlock, __LINE__);
        // The memory comes from the host's function and has to go back through command 2013 with a
        // provider whose free function matches.
        b->buffer = b->provider->allocate(b->size);
        if (!b->buffer) return Fail(error, kErrComms, kErrNoMemory, kErrNoMemory, __LINE__);
        return 0;
    }
    case 2013: {
        auto* b = static_cast<FreeBlock*>(block);
        if (!b || !b->provider)
            return Fail(error, kErrComms, kErrNullBlock, kErrNullBlock, __LINE__);
        // The size is passed on as the host gave it and is not compared with the one allocated. A
        // null buffer is skipped and still counts as success.
        if (b->buffer) b->provider->free(b->buffer, b->size);
        return 0;
    }
    default:
        return Fail(error, kErrComms, kErrUnknown, 0, __LINE__);
    }
}

VUVUZI_EXPORT int32_t GetVersionInformation(uint32_t, VersionInfo* info, ErrorRecord* error) {
    Clear(error);
    std::lock_guard<std::mutex> guard(state().lock);
    if (!info) return Fail(error, kErrVersion, 33333, kErrNullBlock, __LINE__);
    std::snprintf(info->software, sizeof(info->software), "%s", "VuVUZI 1");
    info->dmaHardware = 0;
    info->personalityHardware = 0;
    return 0;
}
