// The spool state's line parser on any UTF-16 text, as a queue line and as
// a job line: fields are cut to their sizes and nothing is read past them.
#include <cstdint>
#include <string>
#include <vector>

#include "ostrel/World.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::u16string line;
    for (size_t i = 0; i + 1 < size; i += 2)
        line += char16_t(data[i] | data[i + 1] << 8);
    ostrel::CWorld world;
    std::vector<ostrel::QueueItem> queues;
    std::vector<ostrel::JobItem> jobs;
    if (world.AddItem(queues, line)) {
        if (queues.back().name.size() > 260 || queues.back().folder.size() > 260 ||
            queues.back().picture.size() > 519)
            __builtin_trap();
    }
    if (world.AddItem(jobs, line)) {
        if (jobs.back().fileName.size() > 260 || jobs.back().display.size() > 259) __builtin_trap();
    }
    return 0;
}
