// "SPPrefs.cfg": the balancing rules of each Spreader input queue, for the
// Spreader. INPUT_QUEUE and OUTPUT_QUEUE both hold queue numbers of
// "Queues.cfg" (the line of the queue, from 0), as the Spreader and the
// engine number queues. Older files numbered INPUT_QUEUE after the output
// queues; the reader takes both.
#include <cstdio>

#include "KxPrompts.h"
#include "key_lines.h"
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

// Keys that belong to a group: they mean something only after the group's
// INPUT_QUEUE line.
bool IsGroupKey(std::string_view key) {
    for (const char* k : {"QUEUE_GROUP_ENABLED", "OUTPUT_QUEUE", "FILE_GROUP_ID_RULE",
                          "FILE_GROUP_RULE", "JOB_REASSIGNMENT_RULE"})
        if (spool::EqualsNoCase(key, k)) return true;
    for (const RangedKey& r : kRanged)
        if (spool::EqualsNoCase(key, r.key)) return true;
    return false;
}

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
    tables.spreaderOtherLines.clear();
    for (SpreaderQueue& s : tables.spreaders)
        s.otherLines.clear();
    SpreaderQueue* current = nullptr;
    int group = -1;
    int lastOutput = -1;
    // The lines behind an INPUT_QUEUE that names no Spreader input queue
    // belong to no queue: they are ignored up to the next group.
    bool ignoring = false;
    // Lines with keys the editor does not know that wait for their group's
    // INPUT_QUEUE line.
    std::vector<std::string> waiting;
    const auto lines = spool::SplitLines(text);
    auto keep = [&](std::string_view line) {
        if (current)
            current->otherLines.push_back({lastOutput, std::string(line)});
        else if (group < 0)
            tables.spreaderOtherLines.emplace_back(line);
        else
            waiting.emplace_back(line);
    };
    for (std::size_t index = 0; index < lines.size(); ++index) {
        const std::string_view line = lines[index];
        if (line.empty() || line[0] == '#') continue;
        const auto words = Words(line);
        if (words.empty() || !detail::IsKeyLine(line)) continue;
        const std::string_view key = words[0];
        const int number = words.size() > 1 ? spool::IntOr(words[1], -1) : -1;
        if (spool::EqualsNoCase(key, "DEBUG_LEVEL")) {
            if (number >= 0) debugLevel = number;
            continue;
        }
        if (spool::EqualsNoCase(key, "INPUT_QUEUE")) {
            if (number < 0) continue;
            const int index2 = SpreaderInputIndex(number, group, spreaders, outputs);
            current = index2 >= 0 ? &tables.spreaders[index2] : nullptr;
            lastOutput = -1;
            ignoring = !current;
            if (!current) {
                if (notes)
                    notes->push_back("INPUT_QUEUE " + std::to_string(number) +
                                     " names no Spreader input queue; its settings are ignored");
                continue;
            }
            for (std::string& other : waiting)
                current->otherLines.push_back({-1, std::move(other)});
            waiting.clear();
            continue;
        }
        if (spool::EqualsNoCase(key, "QUEUE_GROUP")) {
            group = number;
            // Mends settings written to the wrong group: the keys after a
            // new group's QUEUE_GROUP line belong to that group, so they no
            // longer go to the previous queue, whose settings a save would
            // otherwise change and write back.
            current = nullptr;
            ignoring = false;
            continue;
        }
        if (ignoring) continue;
        if (!current) {
            if (IsGroupKey(key)) {
                // It applies to no queue, and written back after its group's
                // INPUT_QUEUE it would become that group's rule: ignored,
                // with a note.
                if (notes)
                    notes->push_back("line " + std::to_string(index + 1) + ": " + std::string(key) +
                                     " stands before the INPUT_QUEUE line of its group and "
                                     "applies to no queue; it is ignored");
                continue;
            }
            keep(line);
            continue;
        }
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
                lastOutput = j;
            } else {
                kxsup::SayWithTitle(caption.c_str(), "%s\"%s\".  The queue \"%d\" does not exist.",
                                    kInconsistency, current->name.c_str(), j);
            }
            continue;
        }
        // Mends lost settings: a key the editor does not know, or a rule line
        // outside its table, may be one the Spreader reads (QUEUE_PRIORITY
        // of a member queue), so it stays as it stands instead of being
        // dropped by the next save.
        keep(line);
    }
    for (std::string& other : waiting)
        tables.spreaderOtherLines.push_back(std::move(other));
    return debugLevel;
}

std::string FormatSpreaderPrefs(const QueueTables& tables, int debugLevel) {
    const int outputs = static_cast<int>(tables.outputs.size());
    const int spreaders = static_cast<int>(tables.spreaders.size());
    std::string t = "# Spreader Configuration File\r\n";
    for (const std::string& other : tables.spreaderOtherLines)
        t += other + "\r\n";
    for (int i = 0; i < spreaders; ++i) {
        const SpreaderQueue& s = tables.spreaders[i];
        const SpreaderRules& r = s.rules;
        t += "\r\n# " + s.name + "\r\n";
        t += "QUEUE_GROUP " + std::to_string(i) + "\r\n";
        // The queue's own number of "Queues.cfg" (input queues come first):
        // the Spreader takes INPUT_QUEUE as that number, so the number of
        // output queues plus i would hand it an output queue to balance from.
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
        // Kept lines follow the queue line they followed when it is still
        // written, else the group's own keys.
        auto others = [&](int after) {
            for (const SpreaderQueue::OtherLine& other : s.otherLines) {
                const bool placed =
                    other.after >= 0 && other.after < outputs && s.members[other.after];
                if (placed ? other.after == after : after == -1) t += other.text + "\r\n";
            }
        };
        others(-1);
        for (int j = 0; j < outputs; ++j) {
            if (!s.members[j]) continue;
            t += "OUTPUT_QUEUE " + std::to_string(spreaders + j) + "\r\n";
            others(j);
        }
    }
    t += "\r\nDEBUG_LEVEL " + std::to_string(debugLevel) + "\r\n";
    return t;
}

} // namespace spoolcfg
