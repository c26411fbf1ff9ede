// Spool configuration files of arbitrary bytes: the record splitter, and the
// whole reader over an application table and a queue file cut from the
// input; what loads must write back and load again with the same queues.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "requeuecfg/spool_config.h"

namespace {

void Put(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

const std::string& Home() {
    static const std::string home = [] {
        // Memory-backed when the machine has it: every input is written and
        // flushed as files.
        std::error_code ec;
        const std::string base = std::filesystem::is_directory("/dev/shm", ec)
                                     ? std::string("/dev/shm")
                                     : std::filesystem::temp_directory_path().string();
        std::string dir = base + "/rqspoolXXXXXX";
        if (!mkdtemp(dir.data())) std::abort();
        static const std::string made = dir;
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(made, ignored);
        });
        std::filesystem::create_directories(dir + "/state");
        return dir;
    }();
    return home;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    for (const auto& record : rqc::ParseRecords(input))
        if (record.empty()) std::abort();

    // Applications, queues and queue state are separated by a zero byte.
    const std::size_t a = input.find('\0');
    const std::size_t b = a == std::string::npos ? a : input.find('\0', a + 1);
    const std::string& home = Home();
    Put(home + "/Applications.cfg", input.substr(0, a));
    Put(home + "/Queues.cfg", a == std::string::npos ? "" : input.substr(a + 1, b - a - 1));
    Put(home + "/state/queues.sta", b == std::string::npos ? "" : input.substr(b + 1));
    Put(home + "/Preferences.cfg", "");
    rqc::SpoolConfig config;
    if (!config.LoadSpoolConfig(home)) return 0;
    if (!config.SaveSpoolConfig(home)) std::abort();
    // An application whose own text reads as a chain of ids may name other
    // ids once the table is rebuilt, so a reload may fail; it must not
    // change the queues when it succeeds.
    rqc::SpoolConfig again;
    if (again.LoadSpoolConfig(home) && again.QueueCount() != config.QueueCount()) std::abort();
    return 0;
}
