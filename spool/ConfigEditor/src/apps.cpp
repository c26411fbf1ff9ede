// "Applications.cfg": application entries, then groups of two to four of
// them; a queue names an entry by its position in the file.
#include <algorithm>
#include <cctype>

#include "paths.h"
#include "spool/fields.h"
#include "spoolcfg/files.h"

namespace spoolcfg {
namespace {

using spool::FieldReader;

void Note(ReadNotes* notes, std::string text) {
    if (notes) notes->push_back(std::move(text));
}

char PriorityLetter(std::string_view field) {
    if (field.size() == 1) {
        const char c = field[0];
        if (c == 'R' || c == 'H' || c == 'N' || c == 'I') return c;
    }
    return 'N';
}

int RunMode(std::string_view field) {
    return field == "A" || field == "a" ? 1 : 0;
}

bool EndsWithNoCase(std::string_view text, std::string_view ending) {
    return text.size() >= ending.size() &&
           spool::EqualsNoCase(text.substr(text.size() - ending.size()), ending);
}

std::size_t FindNoCase(std::string_view text, std::string_view what) {
    if (what.size() > text.size()) return std::string_view::npos;
    for (std::size_t i = 0; i + what.size() <= text.size(); ++i)
        if (spool::EqualsNoCase(text.substr(i, what.size()), what)) return i;
    return std::string_view::npos;
}

// Run mode and priority are left out on purpose: they depend on who runs the process, and
// AddTargetApps compares them separately.
bool SameProcess(const AppEntry& e, const ProcessDesc& p) {
    return e.path == p.path && e.args == p.args && e.oldMessages == p.oldMessages &&
           e.resident == p.resident && e.nonSpooler == p.nonSpooler && e.spare == p.spare &&
           e.showWindow == p.showWindow && e.iconFile == p.iconFile;
}

// Copies the same fields SameProcess compares, so a filled entry is found again later. The caller
// must still set used, priority and runMode.
void Fill(AppEntry& e, const ProcessDesc& p) {
    e.path = p.path;
    e.args = p.args;
    e.oldMessages = p.oldMessages;
    e.resident = p.resident;
    e.nonSpooler = p.nonSpooler;
    e.spare = p.spare;
    e.showWindow = p.showWindow;
    e.iconFile = p.iconFile;
}

// With chain 0 the order counts, so 3,5 does not match 5,3; with another chain it does.
bool MembersMatch(const GroupEntry& g, const std::vector<int>& numbers, int chain) {
    if (g.count != static_cast<int>(numbers.size())) return false;
    if (chain == 0) {
        for (int i = 0; i < g.count; ++i)
            if (g.members[i] != numbers[i]) return false;
        return true;
    }
    // Each member can be matched once only. Without this, numbers 3,3 would match a group holding
    // 3,5.
    std::array<bool, kMaxGroupMembers> taken{};
    for (int number : numbers) {
        bool found = false;
        for (int m = 0; m < g.count; ++m) {
            if (!taken[m] && g.members[m] == number) {
                taken[m] = true;
                found = true;
                break;
            }
        }
        if (!found) return false;
    }
    return true;
}

} // namespace

// A quoted path ends at its closing quote. An unquoted one ends after the first ".exe" in either
// case, so "C:\My Files\x.exe -q" keeps its space and gives the args "-q"; without ".exe" it ends
// at the first space.
void SplitProgram(std::string_view field, std::string& path, std::string& args) {
    path.clear();
    args.clear();
    std::size_t i = 0;
    while (i < field.size() && field[i] == ' ')
        ++i;
    field.remove_prefix(i);
    std::size_t end;
    if (!field.empty() && field[0] == '"') {
        const std::size_t close = field.find('"', 1);
        path = std::string(
            field.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
        end = close == std::string_view::npos ? field.size() : close + 1;
    } else {
        const std::size_t exe = FindNoCase(field, ".exe");
        // find gives npos when there is no space, and min turns that into the field length, so the
        // substr calls below stay in range.
        end = exe != std::string_view::npos ? exe + 4 : std::min(field.find(' '), field.size());
        path = std::string(field.substr(0, end));
    }
    std::string_view rest = field.substr(end);
    while (!rest.empty() && rest[0] == ' ')
        rest.remove_prefix(1);
    args = std::string(rest);
}

// "3,,7:0" gives members 3 and 7 with chain 0. On false the group is left untouched, and the
// caller then reads the text as a program.
bool ParseMemberList(std::string_view text, GroupEntry& group, ReadNotes* notes) {
    std::vector<int> members;
    std::string_view rest = text;
    while (true) {
        std::size_t i = 0;
        while (i < rest.size() && rest[i] == ' ')
            ++i;
        if (i < rest.size() && (rest[i] == '-' || rest[i] == '+')) ++i;
        const std::size_t digits = i;
        while (i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i])))
            ++i;
        if (i == digits) return false;
        const int number = spool::IntOr(rest.substr(0, i), -1);
        // Mends a reference past the tables: a member outside the 200
        // application entries cannot be run; such a text is no member list
        // (it is read as an application entry).
        if (number < 0 || number >= kMaxApps) return false;
        members.push_back(number);
        rest.remove_prefix(i);
        if (rest.substr(0, 2) != ",,") break;
        rest.remove_prefix(2);
    }
    // A single number is not a group, so a program named "12" stays an application entry.
    if (members.size() < 2) return false;
    int chain = 1;
    // The chain stays 1 when no colon follows the last member, whatever other text stands there.
    if (!rest.empty() && rest[0] == ':') chain = spool::IntOr(rest.substr(1), 1);
    if (members.size() > kMaxGroupMembers) {
        Note(notes, "group \"" + std::string(text) + "\" has " + std::to_string(members.size()) +
                        " members; the first four are kept");
        // The cut must come before the copy below, as the group has room for kMaxGroupMembers
        // numbers only.
        members.resize(kMaxGroupMembers);
    }
    group = {};
    group.count = static_cast<int>(members.size());
    std::copy(members.begin(), members.end(), group.members.begin());
    group.chain = chain;
    return true;
}

// The queues must already hold their appNumber, since runsGroup is worked out from it here. On
// false, the entries before the line named in the problem remain in the tables, and the caller can
// tell from linesNotRead how much was left out.
bool ParseApps(std::string_view text, AppTables& tables, std::vector<OutputQueue>& outputs,
               LoadProblem& problem, ReadNotes* notes) {
    tables = {};
    problem = {};
    problem.file = "Applications.cfg";
    const auto lines = spool::SplitLines(text);
    bool complete = true;
    int n = 0;
    for (std::size_t index = 0; index < lines.size(); ++index) {
        const std::string_view line = lines[index];
        // An empty line has no first field and ends the read, as it ends the
        // console's: skipping it numbered the entries after it one lower
        // than the console does. Only lines after it that hold text are lost.
        if (line.empty()) {
            int later = 0;
            for (std::size_t k = index; k < lines.size(); ++k)
                if (!lines[k].empty()) ++later;
            if (later > 0) {
                problem.line = static_cast<int>(index) + 1;
                problem.linesNotRead = later;
                problem.reason = "the first field of the line cannot be read";
                complete = false;
            }
            break;
        }
        FieldReader r(line);
        const auto first = r.Next();
        // The count is tested before anything is stored, which also keeps n a valid index into
        // both tables below.
        if (!first || n >= kMaxApps) {
            problem.line = static_cast<int>(index) + 1;
            for (std::size_t k = index; k < lines.size(); ++k)
                if (!lines[k].empty()) ++problem.linesNotRead;
            problem.reason = n >= kMaxApps ? "more than 200 entries"
                                           : "the first field of the line cannot be read";
            complete = false;
            break;
        }
        const auto mode = r.Next();
        const auto prio = r.Next();
        const std::string_view program = first->substr(
            first->find_first_not_of(' ') == first->npos ? 0 : first->find_first_not_of(' '));
        // Mends a loss of data from a cut file: a path without its closing
        // quote, or a last line without fields 2 and 3, is where the file
        // was cut; read as it stands, the cut entry would be saved as if
        // whole. The read ends there and the loss is reported.
        const char* damage = nullptr;
        // The quote is checked on every line, but missing fields count as damage on the last line
        // only. An earlier line without them is accepted and gets run mode 0 and priority 'N'.
        if (!program.empty() && program[0] == '"' && program.find('"', 1) == program.npos)
            damage = "the program path has no closing quote";
        else if ((!mode || !prio) && index + 1 == lines.size())
            damage = "the file ends before the third field of its last line";
        if (damage) {
            problem.line = static_cast<int>(index) + 1;
            for (std::size_t k = index; k < lines.size(); ++k)
                if (!lines[k].empty()) ++problem.linesNotRead;
            problem.reason = damage;
            complete = false;
            break;
        }
        std::string path, args;
        SplitProgram(*first, path, args);
        GroupEntry group;
        // The disk is asked first, so an existing program whose name looks like a member list is
        // still read as an application. SplitProgram has to run before this, as it supplies the
        // path.
        if (!detail::ProgramExists(path) && ParseMemberList(*first, group, notes)) {
            group.used = true;
            group.runMode = mode ? RunMode(*mode) : 0;
            group.priority = prio ? PriorityLetter(*prio) : 'N';
            tables.groups[n] = group;
        } else {
            AppEntry& e = tables.apps[n];
            e = {};
            e.used = true;
            e.path = path;
            e.args = args;
            e.runMode = mode ? RunMode(*mode) : 0;
            e.priority = prio ? PriorityLetter(*prio) : 'N';
            // From here on each Next takes the following field of the line, so these statements
            // must stay in file order. A missing field gives 2 here, which keeps it apart from a
            // present field that is not "1".
            auto f = r.Next();
            e.oldMessages = f ? (*f == "1" ? 1 : 0) : 2;
            e.resident = (f = r.Next()) && *f == "1";
            const auto show = r.Next();
            // The .bat default applies only when the field is missing; a field that is present but
            // is no number gives 0.
            e.showWindow = show ? spool::IntOr(*show, 0) : (EndsWithNoCase(path, ".bat") ? 6 : 0);
            e.nonSpooler = (f = r.Next()) && *f == "1";
            e.spare = (f = r.Next()) && *f == "1";
        }
        ++n;
    }
    // This has to come before the loop below, which relies on runsGroup to tell direct use from
    // use through a group. A number outside the tables gives false.
    for (OutputQueue& q : outputs)
        q.runsGroup = q.appNumber >= 0 && q.appNumber < kMaxApps && tables.groups[q.appNumber].used;
    for (int i = 0; i < kMaxApps; ++i) {
        AppEntry& e = tables.apps[i];
        if (!e.used) continue;
        // Only a queue that runs the entry directly counts. An entry used just as a group member
        // is therefore marked -1 and 'U' whatever its line said, and AddTargetApps may later take
        // it over with new settings.
        const bool named = std::any_of(outputs.begin(), outputs.end(), [&](const OutputQueue& q) {
            return q.appNumber == i && !q.runsGroup;
        });
        if (!named) {
            e.runMode = -1;
            e.priority = 'U';
        }
    }
    return complete;
}

// The position of a line is the number the queues use, so line and index agree only when the
// tables are packed as Defrag_AppsArray leaves them. The tables are changed too: group members
// take on their group's settings.
std::string FormatApps(AppTables& tables) {
    for (const GroupEntry& g : tables.groups) {
        if (!g.used) continue;
        for (int m = 0; m < g.count; ++m) {
            AppEntry& e = tables.apps[g.members[m]];
            // A member marked -1 needs a real run mode before it is written, because any value but
            // 0 comes out as "A".
            e.runMode = g.runMode;
            e.priority = g.priority;
        }
    }
    std::vector<std::string> lines;
    for (const AppEntry& e : tables.apps) {
        if (!e.used) continue;
        std::string first = !e.path.empty() && e.path[0] == '"' ? e.path : "\"" + e.path + "\"";
        if (!e.args.empty() && e.path.find(e.args) == std::string::npos) first += " " + e.args;
        // 'U' lives in memory only. It is written as 'N', and ParseApps sets the mark again from
        // the queues.
        const char priority = e.priority == 'U' ? 'N' : e.priority;
        lines.push_back(first + "::" + (e.runMode != 0 ? "A" : "P") + "::" + priority +
                        "::" + std::to_string(e.oldMessages) + "::" + (e.resident ? "1" : "0") +
                        "::" + std::to_string(e.showWindow) + "::" + (e.nonSpooler ? "1" : "0") +
                        "::" + (e.spare ? "1" : "0"));
    }
    for (const GroupEntry& g : tables.groups) {
        if (!g.used) continue;
        // Members 0 and 2 with chain 1, run mode 1 and priority 'N' give "0,,2:1::A::N", the form
        // ParseMemberList and ParseApps take apart again.
        std::string first;
        for (int m = 0; m < g.count; ++m) {
            if (m) first += ",,";
            first += std::to_string(g.members[m]);
        }
        first += ":" + std::to_string(g.chain);
        lines.push_back(first + "::" + (g.runMode != 0 ? "A" : "P") + "::" + g.priority);
    }
    std::string text;
    // Line ends go between the lines and not after the last one, and empty tables give an empty
    // text.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) text += "\r\n";
        text += lines[i];
    }
    return text;
}

// Finds or makes the entry for a target's processes. For one process the result is an index into
// apps, for two to four an index into groups, so the caller has to set runsGroup to match. It is
// -1, with the tables unchanged, when the count is out of range or no slot is free.
int AddTargetApps(AppTables& tables, const ProcessList& list) {
    const int count = static_cast<int>(list.processes.size());
    if (count < 1 || count > kMaxGroupMembers) return -1;
    if (count == 1) {
        const ProcessDesc& p = list.processes[0];
        for (int i = 0; i < kMaxApps; ++i) {
            AppEntry& e = tables.apps[i];
            if (!e.used || !SameProcess(e, p)) continue;
            // An entry with equal settings is shared. One marked 'U' and -1 is taken over, since
            // no queue runs it directly. One with other settings is passed by, so the same program
            // can hold two entries with different priorities.
            if (e.priority == list.priority && e.runMode == list.runMode) return i;
            if (e.priority == 'U' && e.runMode == -1) {
                e.priority = list.priority;
                e.runMode = list.runMode;
                return i;
            }
        }
        for (int i = 0; i < kMaxApps; ++i) {
            AppEntry& e = tables.apps[i];
            if (e.used) continue;
            e = {};
            Fill(e, list.processes[0]);
            e.priority = list.priority;
            e.runMode = list.runMode;
            e.used = true;
            return i;
        }
        return -1;
    }

    // Looks up the first entry for each process; -1 stays where there is none. Settings are not
    // compared, because for members those of the group count.
    std::vector<int> numbers(count, -1);
    for (int k = 0; k < count; ++k)
        for (int i = 0; i < kMaxApps && numbers[k] < 0; ++i)
            if (tables.apps[i].used && SameProcess(tables.apps[i], list.processes[k]))
                numbers[k] = i;

    // A group that already exists can match only if all its members have entries, so the search is
    // skipped otherwise.
    const bool allKnown = std::all_of(numbers.begin(), numbers.end(), [](int n) { return n >= 0; });
    if (allKnown) {
        for (int g = 0; g < kMaxApps; ++g) {
            const GroupEntry& group = tables.groups[g];
            if (group.used && group.priority == list.priority && group.runMode == list.runMode &&
                group.chain == list.chain && MembersMatch(group, numbers, list.chain))
                return g;
        }
    }

    // New entries for the processes without one; nothing is kept unless the
    // group can be stored too.
    AppTables trial = tables;
    for (int k = 0; k < count; ++k) {
        if (numbers[k] >= 0) continue;
        int slot = -1;
        for (int i = 0; i < kMaxApps && slot < 0; ++i)
            if (!trial.apps[i].used) slot = i;
        if (slot < 0) return -1;
        AppEntry& e = trial.apps[slot];
        e = {};
        Fill(e, list.processes[k]);
        // The same mark ParseApps gives to members no queue names directly.
        e.priority = 'U';
        e.runMode = -1;
        e.used = true;
        numbers[k] = slot;
    }
    int groupSlot = -1;
    // Only the groups table is searched, so the slot may have the same index as a used
    // application. Defrag_AppsArray resolves this by giving both kinds one common numbering.
    for (int i = 0; i < kMaxApps && groupSlot < 0; ++i)
        if (!trial.groups[i].used) groupSlot = i;
    if (groupSlot < 0) return -1;
    GroupEntry& group = trial.groups[groupSlot];
    group = {};
    group.used = true;
    group.count = count;
    std::copy(numbers.begin(), numbers.end(), group.members.begin());
    group.priority = list.priority;
    group.runMode = list.runMode;
    group.chain = list.chain;
    // The trial copy replaces the tables only here, after both searches for free slots have
    // succeeded.
    tables = std::move(trial);
    return groupSlot;
}

// Drops entries no queue reaches and closes the gaps, then corrects the numbers in queues and
// groups. With applications 1 and 4 in use and group 6 holding 4,1, the applications become 0 and
// 1, and the group becomes 2 and holds 1,0.
void Defrag_AppsArray(AppTables& tables, std::vector<OutputQueue>& outputs) {
    std::array<bool, kMaxApps> appRef{}, groupRef{};
    for (const OutputQueue& q : outputs) {
        if (q.appNumber < 0 || q.appNumber >= kMaxApps) continue;
        if (q.runsGroup && tables.groups[q.appNumber].used) {
            const GroupEntry& g = tables.groups[q.appNumber];
            groupRef[q.appNumber] = true;
            // Members are kept through their group; no queue need name them, and without this they
            // would be dropped below.
            for (int m = 0; m < g.count; ++m)
                appRef[g.members[m]] = true;
        } else {
            appRef[q.appNumber] = true;
        }
    }
    for (int i = 0; i < kMaxApps; ++i) {
        if (!appRef[i]) tables.apps[i].used = false;
        if (!groupRef[i]) tables.groups[i].used = false;
    }
    std::array<int, kMaxApps> appNew, groupNew;
    appNew.fill(-1);
    groupNew.fill(-1);
    // The count runs on from applications to groups. This is the order FormatApps writes them in,
    // so each new index is also the line position in the file.
    int next = 0;
    for (int i = 0; i < kMaxApps; ++i)
        if (tables.apps[i].used) appNew[i] = next++;
    for (int i = 0; i < kMaxApps; ++i)
        if (tables.groups[i].used) groupNew[i] = next++;

    for (OutputQueue& q : outputs) {
        if (q.appNumber < 0 || q.appNumber >= kMaxApps) continue;
        const int renumbered = q.runsGroup ? groupNew[q.appNumber] : appNew[q.appNumber];
        // Mend: a queue whose entry does not exist is left without a
        // process; its number would otherwise be undefined and written to
        // Queues.cfg as it stood.
        q.appNumber = renumbered >= 0 ? renumbered : kNoProcess;
        if (renumbered < 0) q.runsGroup = false;
    }
    // The entries move into a fresh table because groups can move up as well as down: group 0
    // behind three applications goes to 3, and in place it could overwrite a group not yet moved.
    AppTables packed;
    for (int i = 0; i < kMaxApps; ++i) {
        if (appNew[i] >= 0) packed.apps[appNew[i]] = tables.apps[i];
        if (groupNew[i] >= 0) {
            GroupEntry g = tables.groups[i];
            for (int m = 0; m < g.count; ++m)
                g.members[m] = appNew[g.members[m]] >= 0 ? appNew[g.members[m]] : g.members[m];
            packed.groups[groupNew[i]] = g;
        }
    }
    tables = std::move(packed);
}

// Gives the program paths in member order for a group, or the single path. The list is empty when
// the number is outside the tables or its entry is not in use.
std::vector<std::string> QueuePrograms(const AppTables& tables, const OutputQueue& q) {
    std::vector<std::string> programs;
    if (q.appNumber < 0 || q.appNumber >= kMaxApps) return programs;
    if (q.runsGroup) {
        const GroupEntry& g = tables.groups[q.appNumber];
        for (int m = 0; g.used && m < g.count; ++m)
            programs.push_back(tables.apps[g.members[m]].path);
    } else if (tables.apps[q.appNumber].used) {
        programs.push_back(tables.apps[q.appNumber].path);
    }
    return programs;
}

} // namespace spoolcfg
