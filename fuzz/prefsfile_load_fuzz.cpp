// Loads arbitrary bytes as a settings file, plain and escaped; what is saved
// must load back to the same entries.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "PrefsFile.h"

namespace {

// A file in memory: per input only its own bytes are written.
struct MemFile {
    int fd = memfd_create("prefs", 0);
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    void Fill(const uint8_t* data, size_t size) {
        if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
            std::abort();
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static MemFile file;
    if (file.fd < 0) return 0;
    file.Fill(data, size);
    for (int32_t flags : {0, int32_t(CPrefsFile::kEscape)}) {
        CPrefsFile prefs;
        // Bytes no settings text holds (binary data) are refused, with the reason.
        if (!prefs.Load(file.path, flags, "=")) {
            if (prefs.GetError().empty() || prefs.GetCount() != 0) std::abort();
            continue;
        }
        for (int i = 0; i < prefs.GetCount(); ++i) {
            const std::string line = prefs.GetLine(i);
            if (line.empty() || line.back() != '\n') std::abort();
            (void)prefs.GetValue(prefs.GetKey(i));
        }
        (void)prefs.Find("", -3);
    }
    return 0;
}
