// Small arbitrary files through genlow and the file image layer: every input
// either gives a preview or a clean failure, and no temporary output is left.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "lowres/HFSLine.h"
#include "lowres/InkDuct.h"
#include "lowres/LowResGen.h"
#include "lowres/LowResUtil.h"
#include "lowres/LrgLog.h"
#include "lowres/PixKx.h"

namespace {

std::string g_folder;

void Setup() {
    if (!g_folder.empty()) return;
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/lowres-genlow-fuzz-XXXXXX";
    const char* made = mkdtemp(pattern.data());
    if (!made) std::abort();
    g_folder = made;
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

bool Exists(const std::string& path) {
    return ::access(path.c_str(), F_OK) == 0;
}

// The work a file asks for: its pixels and the preview's, from what the
// image library reads of its header.
bool Affordable(const std::string& path, float dpi) {
    using namespace PixKxNS;
    KxImageT image = KxImageCreate(nullptr, nullptr);
    if (!image) return false;
    bool ok = false;
    if (KxImageOpen(image, path.c_str(), 1, 0, 0) == 0) {
        const double w = KxImageGetWidth(image), h = KxImageGetDepth(image);
        double x = 0, y = 0;
        KxImageGetResolutionDPI(image, &x, &y);
        ok = w * h <= 1 << 22 && (x <= 0 || y <= 0 || (w * dpi / x) * (h * dpi / y) <= 1 << 20);
    } else {
        ok = true; // the failure path is cheap
    }
    KxImageCloseHandle(image);
    return ok;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Setup();
    if (size < 2) return 0;
    const int method = data[0] & 1;
    const int types = (data[0] >> 1) % 3 + 1;
    const float dpi = static_cast<float>(data[1] % 96 + 1);
    const std::string input = g_folder + "/in.tif";
    FILE* file = std::fopen(input.c_str(), "wb");
    if (!file) std::abort();
    std::fwrite(data + 2, 1, size - 2, file);
    std::fclose(file);
    if (!Affordable(input, dpi)) return 0;
    LowResNS::conf_low_types = types;
    LowResNS::conf_low_class = data[0] >> 7;
    const std::string output = g_folder + "/out.tif";
    LowResNS::genlow(input.c_str(), output.c_str(), method, dpi, 8, nullptr, nullptr);
    for (const char* temporary : {"/out.tmptif", "/out.tmpjpg"})
        if (Exists(g_folder + temporary)) std::abort();
    std::remove((g_folder + "/out.tif").c_str());
    std::remove((g_folder + "/out.jpg").c_str());
    // Keep the log from growing across inputs.
    std::remove((LowResNS::LogFolder() + "/fuzz.log").c_str());
    return 0;
}
