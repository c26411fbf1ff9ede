// Small arbitrary files through genlow and the file image layer: every input
// either gives a preview or a clean failure, and no temporary output is left.
//
// The input is a memory file, rewritten for each input and opened by a
// ".tif" name (a link to it) or, when bit 3 of the first byte is set, by its
// own name without extension, so that the image library tries every format;
// the outputs and the log go to a folder in /dev/shm made once. The image
// layer's page allocator (plat::resident_alloc / resident_free, which maps
// and unmaps pages for every block of the image library) is linked wrapped
// onto blocks kept between inputs, and so is the engine's image open
// (PixKxNS::KxImageOpen), which refuses an input image larger than the
// bounds below as soon as its header is read: every input costs about the
// same, and the file is opened only once. The program lives in the build's
// program folder, next to the library's format modules (lowres.cmake), so
// that they are found at the first place looked and stay mapped once loaded.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

#include <sanitizer/asan_interface.h>

#include "lowres/HFSLine.h"
#include "lowres/InkDuct.h"
#include "lowres/LowResGen.h"
#include "lowres/LowResUtil.h"
#include "lowres/LrgLog.h"
#include "lowres/PixKx.h"

// The page allocator as the engine's image layer calls it (the wrapped
// plat::resident_alloc, plat::resident_free and plat::resident_size). Blocks come zero-filled, as
// fresh pages do. Large blocks (the image library's line pools take about a
// megabyte each, of a size that follows the line length) are kept between
// inputs in rooms rounded up to 64 KB, so that the next image of a similar
// size takes a room already mapped; the bytes of a room past the block and
// a whole room while it is kept are poisoned, so that overruns and uses after
// release are still reported.
namespace {

constexpr std::size_t kKeepFrom = 32 * 1024;
constexpr std::size_t kRoomStep = 64 * 1024;
constexpr int kRooms = 32;

struct Room {
    uint8_t* bytes = nullptr;
    std::size_t capacity = 0;
    bool lent = false;
};
Room g_rooms[kRooms];

// The size each block was given with, as plat::resident_size answers it.
std::unordered_map<const void*, std::size_t> g_given;

void* Given(void* block, std::size_t size) {
    if (block) g_given[block] = size;
    return block;
}

} // namespace

extern "C" void* __wrap__ZN4plat14resident_allocEm(std::size_t size) {
    if (size == 0) size = 1;
    if (size < kKeepFrom) return Given(std::calloc(1, size), size);
    const std::size_t capacity = (size + kRoomStep - 1) / kRoomStep * kRoomStep;
    Room* room = nullptr;
    for (Room& r : g_rooms)
        if (r.bytes && !r.lent && r.capacity == capacity) room = &r;
    if (!room) {
        for (Room& r : g_rooms)
            if (!r.bytes) room = &r;
        if (!room) return Given(std::calloc(1, size), size);
        room->bytes = static_cast<uint8_t*>(std::malloc(capacity));
        if (!room->bytes) return nullptr;
        room->capacity = capacity;
    }
    room->lent = true;
    ASAN_UNPOISON_MEMORY_REGION(room->bytes, size);
    std::memset(room->bytes, 0, size);
    ASAN_POISON_MEMORY_REGION(room->bytes + size, capacity - size);
    return Given(room->bytes, size);
}

extern "C" bool __wrap__ZN4plat13resident_freeEPvm(void* block, std::size_t) {
    if (!block) return true;
    g_given.erase(block);
    for (Room& r : g_rooms)
        if (r.bytes == block && r.lent) {
            r.lent = false;
            ASAN_POISON_MEMORY_REGION(r.bytes, r.capacity);
            return true;
        }
    std::free(block);
    return true;
}

extern "C" std::size_t __wrap__ZN4plat13resident_sizeEPKv(const void* block) {
    const auto it = g_given.find(block);
    return it == g_given.end() ? 0 : it->second;
}

namespace {

// Bounds of the work for one input: pixels read and pixels written. Every
// path of the pipeline (bands, reducers, the 128 KB staging blocks of a
// colour output) is reached well within them.
constexpr double kMaxInputPixels = 1 << 18;
constexpr double kMaxOutputPixels = 1 << 16;

// The preview resolution of the current input.
float g_dpi = 1;

std::string g_folder;
int g_input = -1;
std::string g_inputPath; // the memory file: every format is tried
std::string g_tiffPath;  // a ".tif" name for it: the TIFF reader is chosen by the name

// The folder and what it holds, at the end of the run.
void RemoveFolder() {
    LowResNS::closeLogFile();
    const std::string logs = LowResNS::LogFolder();
    std::remove((logs + "/fuzz.log").c_str());
    if (logs != g_folder) ::rmdir(logs.c_str());
    for (const char* name : {"/in.tif", "/out.tif", "/out.jpg", "/out.tmptif", "/out.tmpjpg"})
        std::remove((g_folder + name).c_str());
    ::rmdir(g_folder.c_str());
}

void Setup() {
    if (!g_folder.empty()) return;
    std::string base = "/dev/shm";
    struct stat st {};
    if (::stat(base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        const char* tmp = std::getenv("TMPDIR");
        base = tmp && *tmp ? tmp : "/tmp";
    }
    std::string pattern = base + "/lowres-genlow-fuzz-XXXXXX";
    const char* made = mkdtemp(pattern.data());
    if (!made) std::abort();
    g_folder = made;
    g_input = memfd_create("lowres-genlow-fuzz-input", MFD_CLOEXEC);
    if (g_input < 0) std::abort();
    g_inputPath = "/proc/self/fd/" + std::to_string(g_input);
    g_tiffPath = g_folder + "/in.tif";
    if (::symlink(g_inputPath.c_str(), g_tiffPath.c_str()) != 0) std::abort();
    std::atexit(RemoveFolder);
    LowResNS::SetLogProgramFolder(g_folder);
    LowResNS::SetLogConsole([](const char*) {});
    LowResNS::initLogFile("fuzz.log");
    LowResNS::LRSsetLogger([](const char*) {});
    LowResNS::SetDebugSink(nullptr);
    LowResNS::SetPcntPrinter([](int) {});
    LowResNS::KxmallocSetRetry(1, 0);
    LowResNS::SetLowResGen(LowResNS::low_res_gen);
    LowResNS::generate_data = 0;
}

void PutInput(const uint8_t* data, std::size_t size) {
    if (::ftruncate(g_input, 0) != 0) std::abort();
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pwrite(g_input, data + done, size - done, static_cast<off_t>(done));
        if (n <= 0) std::abort();
        done += static_cast<std::size_t>(n);
    }
}

bool Exists(const std::string& path) {
    return ::access(path.c_str(), F_OK) == 0;
}

// The work an open image asks for: its pixels and the preview's.
bool Affordable(PixKxNS::KxImageT image) {
    using namespace PixKxNS;
    const double w = KxImageGetWidth(image), h = KxImageGetDepth(image);
    double x = 0, y = 0;
    KxImageGetResolutionDPI(image, &x, &y);
    return w * h <= kMaxInputPixels &&
           (x <= 0 || y <= 0 || (w * g_dpi / x) * (h * g_dpi / y) <= kMaxOutputPixels);
}

} // namespace

// The engine's image open (wrapped, see lowres.cmake): an input image beyond
// the bounds fails to open, as one the memory cannot take does.
extern "C" int32_t __real__ZN7PixKxNS11KxImageOpenEPNS_10KxImageRecEPKcjii(
    PixKxNS::KxImageT image, const char* path, uint32_t mode, int32_t type, int32_t deleteOnClose);
extern "C" int32_t __wrap__ZN7PixKxNS11KxImageOpenEPNS_10KxImageRecEPKcjii(
    PixKxNS::KxImageT image, const char* path, uint32_t mode, int32_t type, int32_t deleteOnClose) {
    const int32_t result = __real__ZN7PixKxNS11KxImageOpenEPNS_10KxImageRecEPKcjii(
        image, path, mode, type, deleteOnClose);
    if (result != 0 || (mode & 2) != 0 || Affordable(image)) return result;
    return LowResNS::kHFSNoMemory;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Setup();
    if (size < 2) return 0;
    const int method = data[0] & 1;
    const int types = (data[0] >> 1) % 3 + 1;
    g_dpi = static_cast<float>(data[1] % 96 + 1);
    const std::string& input = (data[0] & 8) ? g_inputPath : g_tiffPath;
    PutInput(data + 2, size - 2);
    LowResNS::conf_low_types = types;
    LowResNS::conf_low_class = data[0] >> 7;
    const std::string output = g_folder + "/out.tif";
    const int result =
        LowResNS::genlow(input.c_str(), output.c_str(), method, g_dpi, 8, nullptr, nullptr);
    // A finished generation moves its temporary outputs into place; a failed
    // one leaves them to the clean-up of leftovers, which this harness does.
    for (const char* temporary : {"/out.tmptif", "/out.tmpjpg"})
        if (Exists(g_folder + temporary)) {
            if (result == 0) std::abort();
            std::remove((g_folder + temporary).c_str());
        }
    std::remove((g_folder + "/out.tif").c_str());
    std::remove((g_folder + "/out.jpg").c_str());
    // The log is kept across inputs: the engine cuts it at its size limit.
    return 0;
}
