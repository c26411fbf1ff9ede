// Arbitrary bytes as the barcode creator's arguments: split into words and
// parsed as a command line, written as an argument file and parsed through
// "-pr" (the file may name itself), and cut as a PIM code file name with
// counts taken from the first bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "barcode/barcode_args.h"

namespace {

const std::string& ArgFile() {
    static const std::string path = [] {
        static char folder[] = "/tmp/barcode-args-fuzz-XXXXXX";
        if (!mkdtemp(folder)) std::abort();
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        });
        return std::string(folder) + "/args.txt";
    }();
    return path;
}

int32_t Count(const uint8_t* data, size_t size, size_t at) {
    return at < size ? static_cast<int8_t>(data[at]) : 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    barcode::ArgumentParser words;
    (void)words.Parse(barcode::SplitArgumentText(text));

    FILE* file = std::fopen(ArgFile().c_str(), "wb");
    if (!file) std::abort();
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
    barcode::ArgumentParser fromFile;
    (void)fromFile.Parse({"-o", "out", "-pr", ArgFile()});

    std::string code = "CODE ERROR ", message;
    const bool lead = size > 0 && (data[0] & 1);
    if (barcode::CutPimCode(text.substr(size < 3 ? size : 3), Count(data, size, 0), lead,
                            Count(data, size, 1), Count(data, size, 2), code, message)) {
        if (static_cast<int32_t>(code.size()) != Count(data, size, 0)) std::abort();
    }
    if (message.empty()) std::abort();
    return 0;
}
