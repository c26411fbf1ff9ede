#pragma once
// The one-image generation: fills the two image descriptions, records the
// target resolution and sample size the image layer reads and runs the band
// pipeline over the file image layer. PcntDone is the pipeline's status
// callback; it reports at most about 80 times per image.
#include <cstdint>

#include "lowres/LowRes.h"

namespace LowResNS {

// 0 done, -1 failed, -2 disk full. Methods: 0 decimate, 1 average.
int low_res_gen(LRGappFn status, LRGappFn request, const char* input, const char* outputBase,
                int method, float resolution, uint16_t bitsPerSample);

// The daemon's form: prints "%d%%\r" (1..100) on the console.
int PcntDone(int32_t inNext, int32_t inRows, int32_t outNext, int32_t outRows);
// The per-job form: stores a x 100 / b through the progress hook.
int PcntDoneJob(int32_t inNext, int32_t inRows, int32_t outNext, int32_t outRows);

// Where the daemon's form prints (standard output by default).
using PcntPrintFn = void (*)(int percent);
PcntPrintFn SetPcntPrinter(PcntPrintFn printer);
// The per-job form's hooks: `start` once per image at its first status call,
// `store` with each report's percentage.
using PcntStartFn = void (*)();
using PcntStoreFn = void (*)(int percent);
void SetJobProgressHooks(PcntStartFn start, PcntStoreFn store);
// The per-job form asks this between rows; true ends the run as a user
// abort (the pipeline's "User Abort"). Null: never.
using PcntAbortFn = bool (*)();
void SetJobAbortCheck(PcntAbortFn aborted);
// Which form low_res_gen hands to the pipeline (the daemon's by default).
void UseJobProgress(bool job);

} // namespace LowResNS
