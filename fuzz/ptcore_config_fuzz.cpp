// PLOTTER.CFG as the driver reads it. PLOTDATADIR stays unset, so no input
// can make folders; boxes are answered silently.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "platform/notify.h"
#include "ptcore.h"

namespace {
bool set_up() {
    const char* tmp = std::getenv("TMPDIR");
    const std::filesystem::path dir = std::filesystem::path(tmp ? tmp : "/tmp") /
                                      ("ptcore_config_fuzz." + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // The process moves into a folder named after its pid, so the relative PLOTTER.CFG written
    // below stays apart from that of fuzz processes running in parallel.
    std::filesystem::current_path(dir);
    ::unsetenv("PLOTDATADIR");
    plat::set_message_box_handler(
        [](const std::string&, const std::string&, unsigned) { return 1; });
    return true;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = set_up();
    (void)ready;
    {
        // The inner block ends the stream's life, which flushes and closes the file before
        // ReadFormats runs.
        std::ofstream out("PLOTTER.CFG", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    PtResetConfig();
    ReadFormats();
    const int n = PtExposeFormatCount();
    if (n < 0 || n > kPtMaxExposeFormats) std::abort();
    PtExposeFormat f;
    // The results of these two calls are ignored: they only run over whatever configuration was
    // read, and a failure shows as a crash.
    CheckExposeFormat(558.8, 762.0, &f);
    GetConfigCmdLine();
    return 0;
}
