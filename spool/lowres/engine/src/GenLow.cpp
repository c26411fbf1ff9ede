// One file: name the outputs, run the program's one-image generation and
// move the finished temporary files to their final names.
#include <cstdio>
#include <cstring>
#include <string>

#include "KxFileIO.h"
#include "lowres/LowRes.h"
#include "lowres/LowResUtil.h"
#include "platform/atomic_file.h"

namespace LowResNS {

int32_t conf_low_types = 0;
float conf_low_dpi = 72.0f;
int32_t bits_per_sample = 1;
int32_t conf_low_quality = 5;
int32_t conf_low_class = 0;

namespace {

LowResGenFn g_generate = nullptr;
uint16_t g_progressCount = 0;

bool IsSeparator(char c) {
    return c == '\\' || c == '/';
}

const char* LastSeparator(const char* path) {
    const char* last = nullptr;
    for (const char* c = path; *c; ++c)
        if (IsSeparator(*c)) last = c;
    return last;
}

struct OutputKind {
    int32_t bit;
    const char* temporary;
    const char* final;
};
constexpr OutputKind kKinds[] = {{kLowTypeTIFF, ".tmptif", ".tif"},
                                 {kLowTypeJPEG, ".tmpjpg", ".jpg"}};

} // namespace

int progress() {
    ++g_progressCount;
    std::printf("%03d%%\r", g_progressCount);
    std::fflush(stdout);
    return 0;
}

int request() {
    std::printf("Request function entered\n");
    return 0;
}

int analyse() {
    return 0;
}

LowResGenFn SetLowResGen(LowResGenFn generate) {
    LowResGenFn previous = g_generate;
    g_generate = generate;
    return previous;
}

void remove_file_name(char* path) {
    if (!path) return;
    if (const char* last = LastSeparator(path)) path[last - path + 1] = '\0';
}

void extract_filename(const char* path, char* out, std::size_t outSize) {
    if (!out || outSize == 0) return;
    out[0] = '\0';
    if (!path) return;
    const char* last = LastSeparator(path);
    std::snprintf(out, outSize, "%s", last ? last + 1 : path);
}

bool ConvertExtension(char* path, std::size_t size, const char* extension) {
    if (!path) return false;
    const std::size_t length = strnlen(path, size);
    if (length >= size) return false;
    const char* last = LastSeparator(path);
    const char* name = last ? last + 1 : path;
    const char* dot = std::strrchr(name, '.');
    const std::size_t stem = dot ? static_cast<std::size_t>(dot - path) : length;
    std::string result(path, stem);
    if (extension && *extension) {
        if (*extension != '.') result += '.';
        result += extension;
    }
    if (result.size() + 1 > size) return false;
    std::memcpy(path, result.c_str(), result.size() + 1);
    return true;
}

int genlow(const char* input, const char* output, int method, float resolution,
           uint16_t bitsPerSample, LRGappFn progressFn, LRGappFn requestFn) {
    if ((conf_low_types & (kLowTypeTIFF | kLowTypeJPEG)) == 0) return -1;
    if (!input || !output) return -1;

    // Mends an overflow of the name buffer: a longer output name is
    // refused instead of being cut or written past the buffer.
    char base[kOutputBaseSize];
    if (std::snprintf(base, sizeof base, "%s", output) >= static_cast<int>(sizeof base) ||
        !ConvertExtension(base, sizeof base, "")) {
        LRSlog("genlow: output name too long <%s>", output);
        return -1;
    }

    if (!g_generate) {
        LRSlog("genlow: no image generation installed");
        return -1;
    }
    const int generated =
        g_generate(progressFn, requestFn, input, base, method, resolution, bitsPerSample);
    if (generated != 0) return generated == -2 ? -2 : -1;

    int result = 0;
    for (const OutputKind& kind : kKinds) {
        if ((conf_low_types & kind.bit) == 0) continue;
        const std::string from = std::string(base) + kind.temporary;
        const std::string to = std::string(base) + kind.final;
        // The new copy replaces any older one in one step.
        const uint32_t moved = plat::commit_file(from, to);
        if (moved != 0) {
            // Mends a failed move reported as success: it is logged, the
            // temporary file is removed and the run returns -1, so no caller
            // reports a copy that is not there.
            LRSlog("genlow: cannot move <%s> to <%s>, error %u", from.c_str(), to.c_str(),
                   static_cast<unsigned>(moved));
            kxsup::Kxremove(from.c_str());
            result = -1;
        }
    }
    return result;
}

} // namespace LowResNS
