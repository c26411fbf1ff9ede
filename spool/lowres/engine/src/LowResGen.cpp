// The one-image generation entry and its status callback.
#include "lowres/LowResGen.h"

#include <cstdio>
#include <cstring>

#include "lowres/HFSLine.h"
#include "lowres/LrgLog.h"

namespace LowResNS {

namespace {

LRGappFn myProgress = nullptr;
char g_inputName[1024];
char g_outputName[1024];
uint8_t g_inputMaps[4][256];
uint8_t g_outputMaps[4][256];
uint8_t* g_inputMapList[4];
uint8_t* g_outputMapList[4];
int32_t showAtLine = 0;
int32_t step = 0;
bool g_jobForm = false;

void PrintPercent(int percent) {
    std::printf("%d%%\r", percent);
    std::fflush(stdout);
}
PcntPrintFn g_printer = PrintPercent;
PcntStartFn g_jobStart = nullptr;
PcntStoreFn g_jobStore = nullptr;
PcntAbortFn g_jobAborted = nullptr;

void Describe(LRSimage* image, char* name, uint8_t maps[4][256], uint8_t** list, uint16_t bits) {
    std::memset(image, 0, sizeof *image);
    image->fileCount = 1;
    image->fileNames[0] = name;
    image->reserved1 = 1;
    image->bits = bits;
    image->width = 1;
    image->height = 1;
    std::memcpy(image->sepSpec, "....", 5);
    for (int m = 0; m < 4; ++m) {
        for (int i = 0; i < 256; ++i)
            maps[m][i] = static_cast<uint8_t>(i);
        list[m] = maps[m];
    }
    image->maps = list;
}

// The shared throttle: true when this row is reported.
bool Throttle(int32_t outNext, int32_t outRows) {
    if (outNext == 0) {
        showAtLine = 0;
        step = outRows / 80;
        return false;
    }
    if (outNext < showAtLine && outNext != outRows) return false;
    showAtLine += step;
    return true;
}

} // namespace

PcntPrintFn SetPcntPrinter(PcntPrintFn printer) {
    PcntPrintFn previous = g_printer;
    g_printer = printer;
    return previous;
}

void SetJobProgressHooks(PcntStartFn start, PcntStoreFn store) {
    g_jobStart = start;
    g_jobStore = store;
}

void SetJobAbortCheck(PcntAbortFn aborted) {
    g_jobAborted = aborted;
}

void UseJobProgress(bool job) {
    g_jobForm = job;
}

int PcntDone(int32_t inNext, int32_t inRows, int32_t outNext, int32_t outRows) {
    if (!Throttle(outNext, outRows)) return 0;
    int64_t percent = inRows > 0 ? static_cast<int64_t>(inNext) * 100 / inRows + 1 : 1;
    if (percent < 1) percent = 1;
    if (percent > 100) percent = 100;
    if (g_printer) g_printer(static_cast<int>(percent));
    return 0;
}

int PcntDoneJob(int32_t inNext, int32_t inRows, int32_t outNext, int32_t outRows) {
    if (g_jobAborted && g_jobAborted()) return -1;
    if (outNext == 0) {
        if (g_jobStart) g_jobStart();
        if (myProgress) myProgress();
    }
    if (!Throttle(outNext, outRows)) return 0;
    const int64_t percent = inRows > 0 ? static_cast<int64_t>(inNext) * 100 / inRows : 0;
    if (g_jobStore) g_jobStore(static_cast<int>(percent));
    return 0;
}

int low_res_gen(LRGappFn status, LRGappFn, const char* input, const char* outputBase, int method,
                float resolution, uint16_t bitsPerSample) {
    bits_per_sample = bitsPerSample;
    conf_low_dpi = resolution;
    myProgress = status;
    if (!input || !outputBase) return -1;
    // Mends a wrong file read: an input name longer than the buffer is
    // refused, never cut to the name of another file.
    if (std::strlen(input) >= sizeof g_inputName) {
        char line[96];
        std::snprintf(line, sizeof line, "low_res_gen: input name too long (%zu characters)\n",
                      std::strlen(input));
        logmess(line);
        return -1;
    }
    std::snprintf(g_inputName, sizeof g_inputName, "%s", input);
    std::snprintf(g_outputName, sizeof g_outputName, "%s", outputBase);
    LRSimage in, out;
    Describe(&in, g_inputName, g_inputMaps, g_inputMapList, bitsPerSample);
    Describe(&out, g_outputName, g_outputMaps, g_outputMapList, bitsPerSample);
    if (method != 0 && method != 1) {
        logmess("low_res_gen: unsupproted method\n");
        std::remove(g_outputName);
        logmess("LRG error");
        return -1;
    }
    LRSerrorRec error{};
    const int average = method != 0;
    const int result = MakeLowRes(&in, &out, 1, 1, average, average, nullptr, nullptr,
                                  g_jobForm ? PcntDoneJob : PcntDone, UseHFSLINE, &error);
    if (result < 0) {
        std::remove(g_outputName);
        // Mends a half-written file left behind: a run refused after its
        // outputs were opened (a scale that cannot be taken) closes them
        // unfinished, and nothing else removes them.
        for (const char* extension : {".tmptif", ".tmpjpg"}) {
            char temporary[sizeof g_outputName + 8];
            std::snprintf(temporary, sizeof temporary, "%s%s", g_outputName, extension);
            std::remove(temporary);
        }
        // The per-job process reports the failure to its engine instead.
        if (!g_jobForm) logmess("LRG error");
        // The daemon knows failure only; the per-job form tells a full disk.
        return g_jobForm && result == -2 ? -2 : -1;
    }
    return 0;
}

} // namespace LowResNS
