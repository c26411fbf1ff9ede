// The engine's "engine.q" and "queues.sta", "CommandLine.cfg" and an
// "OEMApps.cfg" line from arbitrary text: entries written read back alike,
// and the entry rule only gives queue numbers of existing queues.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "spoolcfg/associations.h"
#include "spoolcfg/command_line.h"
#include "spoolcfg/engine_files.h"

using namespace spoolcfg;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const EngineQueueFile file = ParseEngineQueue(text);
    const std::string written = FormatEngineQueue(file.entries);
    if (ParseEngineQueue(written).entries.size() != file.entries.size()) __builtin_trap();

    QueueTables tables;
    tables.outputs.resize(3);
    tables.spreaders.resize(1);
    AppTables apps;
    Snapshot snapshot = TakeSnapshot(tables, apps);
    tables.outputs.erase(tables.outputs.begin());
    DeletedFlags deleted{};
    deleted[1] = true;
    ChangeTable changes;
    CompareWithSnapshot(snapshot, tables, apps, changes);
    for (const EngineEntry& e : file.entries)
        if (auto kept = ApplyEntryRule(e, snapshot, changes, deleted, tables))
            if (kept->queue < 0 || kept->queue >= 3) __builtin_trap();
    for (int n : RenumberQueueState(ParseQueueState(text), snapshot, changes, deleted))
        if (n < 0 || n >= 3) __builtin_trap();

    if (ParseCommandLineParams(text).size() > kMaxParameters) __builtin_trap();
    AssociationProgram(text, text.substr(0, size / 3));
    return 0;
}
