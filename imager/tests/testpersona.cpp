// A small personality module for the imager's tests: it takes the records
// of raster data the imager hands over and writes them to a file, and notes
// every call. Built twice: complete, and once without SerialCmd.
//
// Environment:
//   PLATE_TESTPERSONA_DIR       folder for "calls.log" (one line per call)
//                               and "<image file name>.raw" (the raster of
//                               the last record, as received)
//   PLATE_TESTPERSONA_DELAY_MS  milliseconds each RecordData takes
//   PLATE_TESTPERSONA_TAG       interface tag to report (hexadecimal)
//   PLATE_TESTPERSONA_FAIL      "init": InitialiseRecord fails; "data": the
//                               second RecordData fails; "engine": the engine
//                               reports an error at the third RecordData (the
//                               host's child-error event is set, the block
//                               never completes); "2001" / "2007": that
//                               command fails
// The status server's start (2001) is noted with the port it was given.
//   PLATE_TESTPERSONA_HOLD      "N:PATH": the Nth block of a record (once
//                               per process) completes only once the file
//                               PATH exists
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "KxErrors.h"
#include "KxMagic.h"
#include "platform/file_io.h"
#include "platform/named.h"
#include "platform/sync.h"
#include "platform/version.h"

// The version the imager's log header reads from the file.
PLAT_VERSION_INFO(PLAT_VERSION_TEXT("040904B0", "ProductVersion", "4, 0, 2, 0"));

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct ErrorRecord {
    int32_t outer, inner, value;
    int16_t line;
    char file[128];
    uint8_t time[16];
    uint8_t pad[2];
};
static_assert(sizeof(ErrorRecord) == 160);

struct RecordInfo {
    uint32_t reserved0, pixelsPerLine, lines, samplesPerPixel, bitsPerSample, bytesPerLine,
        imageSize, inverseVideo;
    uint32_t res[4];
    int32_t margins[4];
    uint32_t marginColour, reserved1, trueRightMargin;
    char imageFileName[257], displayName[257], lowResPath[257], layoutName[257];
};
static_assert(sizeof(RecordInfo) == 1104);

struct DataBlock {
    uint8_t* buffer;
    uint32_t byteCount;
    plat::Completion overlapped;
};

using ProgressFn = void (*)(const char*, const char*);
struct Reporters {
    void* message;
    ProgressFn progress;
    void* setError;
    void* getError;
};

std::mutex g_lock;
std::string g_raw;
FILE* g_out = nullptr;
uint32_t g_size = 0, g_done = 0, g_records = 0;
ProgressFn g_progress = nullptr;

std::string Dir() {
    const char* d = std::getenv("PLATE_TESTPERSONA_DIR");
    return d && *d ? d : std::string();
}

void Note(const std::string& line) {
    std::lock_guard<std::mutex> guard(g_lock);
    if (Dir().empty()) return;
    if (FILE* f = std::fopen((Dir() + "/calls.log").c_str(), "a")) {
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
    }
}

plat::NamedEvent* g_childError = nullptr;

bool Fail(const char* what) {
    const char* f = std::getenv("PLATE_TESTPERSONA_FAIL");
    return f && std::strcmp(f, what) == 0;
}

void Clear(void* error) {
    std::memset(error, 0, sizeof(ErrorRecord));
}

int32_t Failed(void* error, int32_t outer, int32_t inner, int32_t result) {
    auto* r = static_cast<ErrorRecord*>(error);
    Clear(r);
    r->outer = outer;
    r->inner = inner;
    std::snprintf(r->file, sizeof r->file, "testpersona.cpp");
    return result;
}

} // namespace

EXPORT int32_t KxGetMagic(const char*, uint64_t* tag) {
    const char* t = std::getenv("PLATE_TESTPERSONA_TAG");
    *tag = t && *t ? std::strtoull(t, nullptr, 16) : KxMagic::kSetterDrive;
    return 0;
}

EXPORT int32_t InitPersonality(uint32_t device, uint32_t level, void* error) {
    Clear(error);
    Note("InitPersonality " + std::to_string(~device));
    return 0;
}

EXPORT int32_t DeinitPersonality(uint32_t, void* error) {
    Clear(error);
    Note("DeinitPersonality");
    return 0;
}

EXPORT int32_t RegisterCallbacks(uint32_t, void*, void*, void* error) {
    Clear(error);
    Note("RegisterCallbacks");
    return 0;
}

EXPORT int32_t ConfigurePersonality(uint32_t, void* block, uint32_t length, void* error) {
    Clear(error);
    Note("ConfigurePersonality " + std::to_string(length));
    return 0;
}

EXPORT int32_t InitialiseRecord(uint32_t, RecordInfo* info, void* error) {
    Clear(error);
    if (Fail("init")) return Failed(error, 33328, 1, 1);
    std::lock_guard<std::mutex> guard(g_lock);
    g_size = info->imageSize;
    g_done = 0;
    g_records = 0;
    if (g_out) std::fclose(g_out);
    g_out = Dir().empty() ? nullptr
                          : std::fopen((Dir() + "/" + info->imageFileName + ".raw").c_str(), "wb");
    if (FILE* f = std::fopen((Dir() + "/calls.log").c_str(), "a")) {
        std::fprintf(f, "InitialiseRecord %s %ux%u bpl=%u size=%u top=%d layout=<%s>\n",
                     info->imageFileName, info->pixelsPerLine, info->lines, info->bytesPerLine,
                     info->imageSize, info->margins[0], info->layoutName);
        std::fclose(f);
    }
    return 0;
}

namespace {

// The held block: its number within a record, and the file that releases it.
std::string HoldGate() {
    const char* h = std::getenv("PLATE_TESTPERSONA_HOLD");
    const char* colon = h ? std::strchr(h, ':') : nullptr;
    return colon ? colon + 1 : "";
}
bool g_held = false;
// Called with g_records counted: true once, for the block to hold.
bool HoldThis() {
    const char* h = std::getenv("PLATE_TESTPERSONA_HOLD");
    std::lock_guard<std::mutex> guard(g_lock);
    if (!h || !*h || g_held || g_records != static_cast<uint32_t>(std::atoi(h))) return false;
    g_held = true;
    return true;
}

} // namespace

EXPORT int32_t RecordData(uint32_t, DataBlock* data, uint32_t, void* error) {
    Clear(error);
    if (!data) return Failed(error, 33329, 116, 6);
    if (const char* d = std::getenv("PLATE_TESTPERSONA_DELAY_MS"); d && *d)
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(d)));
    {
        std::lock_guard<std::mutex> guard(g_lock);
        ++g_records;
        if (Fail("data") && g_records == 2) return Failed(error, 33329, 6, 6);
        if (Fail("engine") && g_records == 3 && g_childError) {
            g_childError->set();
            return 0;
        }
        if (g_out) std::fwrite(data->buffer, 1, data->byteCount, g_out);
        g_done += data->byteCount;
    }
    data->overlapped.bytes_done = data->byteCount;
    data->overlapped.status = 0;
    if (HoldThis()) {
        std::thread([event = data->overlapped.event, gate = HoldGate()] {
            while (!std::filesystem::exists(gate))
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (event) event->set();
        }).detach();
        return 0;
    }
    if (data->overlapped.event) data->overlapped.event->set();
    return 0;
}

EXPORT int32_t RecordDataComplete(uint32_t, DataBlock*, void* error) {
    Clear(error);
    if (g_progress && g_size) {
        char value[32];
        std::snprintf(value, sizeof value, "%f", 100.0 * g_done / g_size);
        g_progress("Progress", value);
    }
    return 0;
}

EXPORT int32_t DeInitialiseRecord(uint32_t, void* error) {
    Clear(error);
    {
        std::lock_guard<std::mutex> guard(g_lock);
        if (g_out) std::fclose(g_out);
        g_out = nullptr;
    }
    Note("DeInitialiseRecord");
    return 0;
}

EXPORT int32_t AbortRecord(uint32_t, void* error) {
    Clear(error);
    {
        std::lock_guard<std::mutex> guard(g_lock);
        if (g_out) std::fclose(g_out);
        g_out = nullptr;
    }
    Note("AbortRecord");
    return 0;
}

EXPORT int32_t GetRecordError(uint32_t, void* error) {
    return Failed(error, 33329, 6, 0);
}

#ifndef TESTPERSONA_NO_SERIALCMD
EXPORT int32_t SerialCmd(uint32_t, uint32_t code, void* block, void* error) {
    Clear(error);
    if (code == 2004 && block) g_progress = static_cast<Reporters*>(block)->progress;
    if (code == 2001 && Fail("2001")) return Failed(error, 2011, 2011, 2011);
    if (code == 2001 && block) {
        // The block holds the status server's port, a 32-bit number.
        uint32_t port = 0;
        std::memcpy(&port, block, sizeof port);
        Note("SerialCmd 2001 port=" + std::to_string(port));
        return 0;
    }
    if (code == 2007 && Fail("2007")) return Failed(error, 33330, 2011, 8);
    if (code == 2007 && block)
        g_childError = static_cast<plat::NamedEvent*>(*static_cast<plat::Waitable**>(block));
    if (code == 2008 && block) {
        const auto* plate = *static_cast<const uint32_t* const*>(block);
        Note("SerialCmd 2008 version=" + std::to_string(plate ? plate[0] : 0));
        return 0;
    }
    // The video memory buffer provider: buffers from the host's allocator.
    struct Provider {
        void* (*allocate)(uint32_t);
        int (*release)(void*, uint32_t);
    };
    struct Open {
        void* (*allocate)(uint32_t);
        int (*release)(void*, uint32_t);
        Provider* provider;
    };
    struct Alloc {
        Provider* provider;
        uint32_t size;
        void* buffer;
    };
    struct Free {
        Provider* provider;
        void* buffer;
        uint32_t size;
    };
    if (code == 2010 && block) {
        auto* b = static_cast<Open*>(block);
        b->provider = new Provider{b->allocate, b->release};
        Note("OpenBufferProvider");
        return 0;
    }
    if (code == 2011 && block) {
        delete static_cast<Provider*>(*static_cast<void**>(block));
        Note("CloseBufferProvider");
        return 0;
    }
    if (code == 2012 && block) {
        auto* b = static_cast<Alloc*>(block);
        // PLATE_TESTPERSONA_PROVIDER_KB: what the provider gives in all.
        static uint64_t given = 0;
        const char* limit = std::getenv("PLATE_TESTPERSONA_PROVIDER_KB");
        if (limit && *limit && given + b->size > std::strtoull(limit, nullptr, 10) * 1024)
            return Failed(error, 33329, 2001, 6);
        given += b->size;
        b->buffer = b->provider->allocate(b->size);
        if (!b->buffer) return Failed(error, 33329, 2001, 6);
        Note("AllocateBuffer");
        return 0;
    }
    if (code == 2013 && block) {
        auto* b = static_cast<Free*>(block);
        b->provider->release(b->buffer, b->size);
        Note("FreeBuffer");
        return 0;
    }
    Note("SerialCmd " + std::to_string(code));
    return 0;
}
#endif

EXPORT int32_t GetVersionInformation(uint32_t, void* info, void* error) {
    Clear(error);
    std::memset(info, 0, 32);
    std::strcpy(static_cast<char*>(info), "1.0");
    return 0;
}
