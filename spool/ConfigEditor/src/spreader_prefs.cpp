// "SPPrefs.cfg": the balancing rules of each Spreader input queue, for the
// Spreader. INPUT_QUEUE and OUTPUT_QUEUE both hold queue numbers of
// "Queues.cfg" (the line of the queue, from 0), as the Spreader and the
// engine number queues. Older files numbered INPUT_QUEUE after the output
// queues; the reader takes both.
#include <cstdio>

#include "KxPrompts.h"
#include "spool/fields.h"
#include "spoolcfg/files.h"

namespace spoolcfg {

const std::array<RuleText, 3> kGroupIdRules = {{
    {"None", ""},
    {"Same head name", "FILE_GROUP_ID_RULE same.*"},
    {"All seps for a job. Use filename mask", "FILE_GROUP_ID_RULE *C*"},
}};
const std::array<RuleText, 3> kGroupOutputRules = {{
    {"Don't care", "FILE_GROUP_RULE NONE"},
    {"On the same device", "FILE_GROUP_RULE SAME_DEVICE"},
    {"At the same time", "FILE_GROUP_RULE ANY_DEVICE"},
}};
const std::array<RuleText, 4> kReassignRules = {{
    {"Blocked jobs only", "JOB_REASSIGNMENT_RULE NO"},
    {"All jobs except user-moved", "JOB_REASSIGNMENT_RULE NONUSERMOVE"},
    {"All jobs", "JOB_REASSIGNMENT_RULE ALL"},
    {"All jobs but don't split groups", "JOB_REASSIGNMENT_RULE NOSPLIT"},
}};

namespace {

constexpr const char* kInconsistency =
    "Found an inconsistency in the configuration files for the load balanced input queue ";

template <std::size_t N>
int MatchRule(const std::array<RuleText, N>& table, std::string_view line) {
    for (std::size_t i = 0; i < N; ++i)
        if (*table[i].line && spool::EqualsNoCase(table[i].line, line)) return static_cast<int>(i);
    return -1;
}

struct RangedKey {
    const char* key;
    int SpreaderRules::*field;
    int low;
    int high;
};

const RangedKey kRanged[] = {
    {"TIME_PRIORITY_VALUE", &SpreaderRules::timePriority, 1, 100},
    {"FILE_GROUP_PURGE_MINUTES", &SpreaderRules::purgeMinutes, 1, 1439},
    {"MINIMUM_COPIES_SPLIT_SIZE", &SpreaderRules::minCopiesSplit, 0, 1000},
    {"MINIMUM_PAGES_SPLIT_SIZE", &SpreaderRules::minPagesSplit, 0, 1000},
};

std::vector<std::string_view> Words(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < line.size() && words.size() < 2) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t')
            ++i;
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    return words;
}

} // namespace

int SpreaderInputIndex(int number, int group, int spreaders, int outputs) {
    // The queue's own number: Spreader input queues are the first lines of
    // "Queues.cfg".
    const int own = number >= 0 && number < spreaders ? number : -1;
    // The older form: the number of output queues plus the place.
    const int older = number - outputs >= 0 && number - outputs < spreaders ? number - outputs : -1;
    if (own < 0 || older < 0 || own == older) return own >= 0 ? own : older;
    // Both forms name a queue: the group number, which the editor always
    // wrote as the place, decides.
    return group == older ? older : own;
}

int ParseSpreaderPrefs(std::string_view text, QueueTables& tables, const std::string& caption,
                       ReadNotes* notes) {
    int debugLevel = 0;
    const int outputs = static_cast<int>(tables.outputs.size());
    const int spreaders = static_cast<int>(tables.spreaders.size());
    SpreaderQueue* current = nullptr;
    int group = -1;
    for (std::string_view line : spool::SplitLines(text)) {
        if (line.empty() || line[0] == '#') continue;
        const auto words = Words(line);
        if (words.empty()) continue;
        const std::string_view key = words[0];
        const int number = words.size() > 1 ? spool::IntOr(words[1], -1) : -1;
        if (spool::EqualsNoCase(key, "DEBUG_LEVEL")) {
            if (number >= 0) debugLevel = number;
            continue;
        }
        if (spool::EqualsNoCase(key, "INPUT_QUEUE")) {
            if (number < 0) continue;
            const int index = SpreaderInputIndex(number, group, spreaders, outputs);
            current = index >= 0 ? &tables.spreaders[index] : nullptr;
            if (!current && notes)
                notes->push_back("INPUT_QUEUE " + std::to_string(number) +
                                 " names no Spreader input queue; its settings are ignored");
            continue;
        }
        if (spool::EqualsNoCase(key, "QUEUE_GROUP")) {
            group = number;
            continue;
        }
        if (!current) continue;
        if (spool::EqualsNoCase(key, "QUEUE_GROUP_ENABLED")) {
            if (number >= 0) current->rules.enabled = number;
            continue;
        }
        if (int rule = MatchRule(kGroupIdRules, line); rule >= 0) {
            current->rules.groupIdRule = rule;
            continue;
        }
        if (int rule = MatchRule(kGroupOutputRules, line); rule >= 0) {
            current->rules.groupOutputRule = rule;
            continue;
        }
        if (int rule = MatchRule(kReassignRules, line); rule >= 0) {
            current->rules.reassignRule = rule;
            continue;
        }
        bool ranged = false;
        for (const RangedKey& r : kRanged) {
            if (!spool::EqualsNoCase(key, r.key)) continue;
            ranged = true;
            if (number == -1) break;
            int value = number;
            if (value < r.low || value > r.high) {
                const bool below = value < r.low;
                value = below ? r.low : r.high;
                kxsup::SayWithTitle(caption.c_str(),
                                    "%s\"%s\".  The token %s is set %s the %s. Resetting from %d "
                                    "to %d.",
                                    kInconsistency, current->name.c_str(), r.key,
                                    below ? "below" : "above", below ? "minimum" : "maximum",
                                    number, value);
            }
            current->rules.*(r.field) = value;
            break;
        }
        if (ranged) continue;
        if (spool::EqualsNoCase(key, "OUTPUT_QUEUE")) {
            if (number == -1) continue;
            const int j = number - spreaders;
            if (j >= 0 && j < outputs) {
                current->members[j] = true;
            } else {
                kxsup::SayWithTitle(caption.c_str(), "%s\"%s\".  The queue \"%d\" does not exist.",
                                    kInconsistency, current->name.c_str(), j);
            }
        }
    }
    return debugLevel;
}

std::string FormatSpreaderPrefs(const QueueTables& tables, int debugLevel) {
    const int outputs = static_cast<int>(tables.outputs.size());
    const int spreaders = static_cast<int>(tables.spreaders.size());
    std::string t = "# Spreader Configuration File\r\n";
    for (int i = 0; i < spreaders; ++i) {
        const SpreaderQueue& s = tables.spreaders[i];
        const SpreaderRules& r = s.rules;
        t += "\r\n# " + s.name + "\r\n";
        t += "QUEUE_GROUP " + std::to_string(i) + "\r\n";
        t += "INPUT_QUEUE " + std::to_string(i) + "\r\n";
        t += "QUEUE_GROUP_ENABLED " + std::to_string(r.enabled) + "\r\n";
        if (r.groupIdRule > 0 && r.groupIdRule < 3)
            t += std::string(kGroupIdRules[r.groupIdRule].line) + "\r\n";
        if (r.groupOutputRule >= 0 && r.groupOutputRule < 3)
            t += std::string(kGroupOutputRules[r.groupOutputRule].line) + "\r\n";
        if (r.reassignRule >= 0 && r.reassignRule < 4)
            t += std::string(kReassignRules[r.reassignRule].line) + "\r\n";
        t += "TIME_PRIORITY_VALUE " + std::to_string(r.timePriority) + "\r\n";
        t += "FILE_GROUP_PURGE_MINUTES " + std::to_string(r.purgeMinutes) + "\r\n";
        t += "MINIMUM_COPIES_SPLIT_SIZE " + std::to_string(r.minCopiesSplit) + "\r\n";
        t += "MINIMUM_PAGES_SPLIT_SIZE " + std::to_string(r.minPagesSplit) + "\r\n";
        for (int j = 0; j < outputs; ++j)
            if (s.members[j]) t += "OUTPUT_QUEUE " + std::to_string(spreaders + j) + "\r\n";
    }
    t += "\r\nDEBUG_LEVEL " + std::to_string(debugLevel) + "\r\n";
    return t;
}

} // namespace spoolcfg
