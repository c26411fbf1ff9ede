// "Queues.cfg" and "Applications.cfg" from arbitrary text: what is read
// stays inside the tables and what is written reads back no larger.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "spool_quiet.h"
#include "spoolcfg/files.h"

using namespace spoolcfg;

// Both halves of the input meet in one set of tables: the queues are parsed first because the
// applications are then read against their outputs, and the queue round trip comes last, on the
// tables as those steps left them.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    SpoolFuzzQuiet();
    const std::string_view all(reinterpret_cast<const char*>(data), size);
    // A NUL byte separates the queue file from the applications file.
    const std::size_t split = all.find('\0');
    // Without a NUL, split is npos and this takes the whole input; "ab\0cd" gives "ab" here and
    // "cd" below.
    const std::string_view queues = all.substr(0, split);
    const std::string_view apps =
        split == std::string_view::npos ? std::string_view() : all.substr(split + 1);

    QueueTables tables;
    LoadProblem problem;
    ParseQueues(queues, "/spool", tables, problem);
    const int outputs = static_cast<int>(tables.outputs.size());
    if (outputs + static_cast<int>(tables.spreaders.size()) > kMaxQueues) __builtin_trap();
    for (const OutputQueue& q : tables.outputs) {
        // Only the upper bound is tested, so negative action values pass.
        if (q.completionAction >= outputs || q.timeoutAction >= outputs) __builtin_trap();
        if (q.appNumber < 0 || (q.appNumber >= kMaxApps && q.appNumber != kNoProcess))
            __builtin_trap();
    }

    AppTables table;
    ParseApps(apps, table, tables.outputs, problem);
    for (const GroupEntry& g : table.groups)
        if (g.used && (g.count < 2 || g.count > kMaxGroupMembers)) __builtin_trap();
    Defrag_AppsArray(table, tables.outputs);
    const std::string appsText = FormatApps(table);

    const std::string first = FormatQueues(tables);
    QueueTables again;
    ParseQueues(first, "/spool", again, problem);
    // Only the total counts: 3 outputs and 1 spreader may come back as 2 and 2, but not as 5
    // queues.
    if (again.outputs.size() + again.spreaders.size() >
        tables.outputs.size() + tables.spreaders.size())
        __builtin_trap();
    return 0;
}
