// "Preferences.cfg" and "SPPrefs.cfg" from arbitrary text (the first byte
// picks the file): values stay in their ranges and a written file reads back
// to the same text once its log sizes have settled.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "spool_quiet.h"
#include "spoolcfg/files.h"

using namespace spoolcfg;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    SpoolFuzzQuiet();
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] & 1) {
        SpoolerGlobals g;
        ParsePreferences(text, g);
        if (g.settleTime < 0 || g.settleTime > 1200) __builtin_trap();
        if (g.ripRow < -1 || g.ripRow >= static_cast<int>(kRipRows.size())) __builtin_trap();
        // The log sizes settle after one more round (the maximum is brought
        // into range only when the minimum follows it); then a written file
        // reads back to the same text.
        SpoolerGlobals once = g;
        ParsePreferences(FormatPreferences(g), once);
        const std::string written = FormatPreferences(once);
        SpoolerGlobals back = once;
        ParsePreferences(written, back);
        if (FormatPreferences(back) != written) __builtin_trap();
    } else {
        QueueTables tables;
        tables.outputs.resize(data[0] >> 5);
        tables.spreaders.resize((data[0] >> 1) & 3);
        const int level = ParseSpreaderPrefs(text, tables, "fuzz");
        if (level < 0) __builtin_trap();
        for (const SpreaderQueue& s : tables.spreaders) {
            const SpreaderRules& r = s.rules;
            if (r.timePriority < 1 || r.timePriority > 100 || r.purgeMinutes < 1 ||
                r.purgeMinutes > 1439 || r.groupIdRule < 0 || r.groupIdRule > 2 ||
                r.reassignRule < 0 || r.reassignRule > 3)
                __builtin_trap();
            for (std::size_t j = tables.outputs.size(); j < s.members.size(); ++j)
                if (s.members[j]) __builtin_trap();
        }
        // A known key kept where it applied to no group (before its group's
        // INPUT_QUEUE) is read as that group's rule once the file has been
        // written in order: after one more round a written file reads back
        // to the same text.
        const auto reread = [](const QueueTables& from, const std::string& text) {
            QueueTables to = from;
            for (SpreaderQueue& s : to.spreaders) {
                s.rules = {};
                s.members = {};
            }
            const int got = ParseSpreaderPrefs(text, to, "fuzz");
            return std::pair<QueueTables, int>(to, got);
        };
        const auto once = reread(tables, FormatSpreaderPrefs(tables, level));
        const std::string written = FormatSpreaderPrefs(once.first, once.second);
        const auto back = reread(once.first, written);
        if (FormatSpreaderPrefs(back.first, back.second) != written) __builtin_trap();
    }
    return 0;
}
