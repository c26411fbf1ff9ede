// Arbitrary bytes as the plate output program's command line: split with and
// without quote handling and parsed in both passes, then written as an
// argument file and read through "-pr" (the file may name itself). Logging
// is off; the layout only records.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "KxDBWIN.h"
#include "platform/affinity.h"
#include "ptrun.h"

namespace {

const std::string& ArgFile() {
    static const std::string path = [] {
        // A memory file system when there is one: rewriting a file on disk
        // costs a flush each time.
        static char folder[64];
        std::snprintf(folder, sizeof folder, "%s/platerunw-args-fuzz-XXXXXX",
                      std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp");
        if (!mkdtemp(folder)) std::abort();
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        });
        return std::string(folder) + "/args.txt";
    }();
    return path;
}

uint64_t AllProcessors() {
    static const uint64_t mask = [] {
        uint64_t m = 0;
        if (!plat::process_affinity(m)) std::abort();
        return m;
    }();
    return mask;
}

uint32_t Parse(const std::vector<std::string>& args, bool file) {
    prun::RunParams run;
    prun::ptInitRunParams(&run);
    prun::EngineConfigRequest config;
    prun::CalRequest cal;
    uint32_t test_flags = 0;
    prun::RecordingLayout layout;
    prun::CommandLine parser(prun::ParseTargets{&run, &config, &cal, &test_flags, &layout});
    uint32_t result = 0;
    for (prun::ParseMode mode : {prun::kFirstPass, prun::kSecondPass}) {
        result = file ? parser.processFileArgs(args[0], mode, "fuzz")
                      : parser.processArgs(args, false, mode, "fuzz");
        if (result) break;
    }
    kxsup::KxDBSetLevel(0);
    // -SETCPU binds the calling thread: give it all processors back.
    plat::set_thread_affinity_of(0, AllProcessors());
    return result;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kxsup::KxDBSetLevel(0);
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (bool quotes : {true, false}) {
        const std::vector<std::string> args = prun::SplitCommandLine(text, quotes);
        for (const std::string& a : args)
            // A quoted argument may hold blanks; no argument holds a quote
            // when quotes are handled, nor a separator when they are not.
            if (a.find_first_of(quotes ? "\"" : " \r\n") != std::string::npos) std::abort();
        // A line that names a file reads it: keep those to the file test.
        bool names_file = false;
        for (const std::string& a : args)
            if (a.size() >= 3 && (a[1] == 'p' || a[1] == 'P') && (a[2] == 'r' || a[2] == 'R'))
                names_file = true;
        if (!names_file) (void)Parse(args, false);
    }
    FILE* file = std::fopen(ArgFile().c_str(), "wb");
    if (!file) std::abort();
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
    (void)Parse({ArgFile()}, true);
    return 0;
}
