/*
 * Turns the text of a workflow configuration into a list of elements joined by input and output
 * pointers, and uses that list to decide which queues are shown. Reading goes from file to text to
 * trimmed lines; the version header then picks one of two parsers, and a failure in either
 * discards the whole list. Links are raw addresses of elements in the same list, so an element may
 * be removed only after the links to it. The functions that load, install or regroup a list share
 * one recursive lock and call each other while holding it. Once a list is installed, the workflow
 * names kept per queue must be rebuilt from it.
 */
#include "sgui/Workflow.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <strings.h>

#include "KxJobTicket.h"
#include "platform/notify.h"
#include "sgui/ConsoleLog.h"
#include "sgui/Records.h"
#include "spool/textfile.h"

namespace fs = std::filesystem;

namespace sgui {

namespace {

// Line ends are not counted as blanks; Lines has already cut the text at them before any trimming
// happens.
bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string TrimRight(std::string s) {
    while (!s.empty() && IsBlank(s.back()))
        s.pop_back();
    return s;
}

// Text made up wholly of characters from the set gives an empty string. ReadLinkRow passes a wider
// set to strip an opening bracket together with the blanks.
std::string TrimLeft(const std::string& s, const char* set = " \t") {
    const std::size_t i = s.find_first_not_of(set);
    return i == std::string::npos ? std::string() : s.substr(i);
}

// A blank line counts as a comment too, which lets the parsers skip both with one test. The '#'
// has to be the first non-blank character; further along the line it is ordinary data.
bool IsComment(const std::string& line) {
    const std::string t = TrimLeft(line);
    return t.empty() || t[0] == '#';
}

// Only a blank or tab ends the word, so punctuation written against it stays part of it: "{ x"
// gives "{", but "{x" gives "{x" and is not taken for a brace. A blank line gives an empty word.
std::string FirstWord(const std::string& line) {
    const std::string t = TrimLeft(line);
    std::size_t end = 0;
    while (end < t.size() && !IsBlank(t[end]))
        ++end;
    return t.substr(0, end);
}

// The size test makes this a whole-word match. Without it "WORKFLOW" would match the start of
// "WORKFLOW_ID", and the parsers could not tell the two keywords apart.
bool NoCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

// A keyword line: its first word is the keyword (case ignored); the value
// is the rest without leading blanks.
bool Keyword(const std::string& line, const char* key, std::string* value = nullptr) {
    // On a mismatch the caller's value is left untouched. On a match the keyword is cut off by its
    // length: "WORKFLOW_ID  Night run" gives "Night run", and a bare keyword gives an empty value.
    if (!NoCase(FirstWord(line), key)) return false;
    if (value) {
        const std::string t = TrimLeft(line);
        *value = TrimLeft(t.substr(std::string(key).size()));
    }
    return true;
}

// Lines split at runs of CR and LF, trailing blanks removed.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t end = text.find_first_of("\r\n", i);
        const std::string line = text.substr(i, end == std::string::npos ? end : end - i);
        // The emptiness test comes before the trimming, so a line of blanks alone is kept as an
        // empty string and still counts in the line numbers, whereas runs of line ends leave no
        // entry at all.
        if (!line.empty()) lines.push_back(TrimRight(line));
        if (end == std::string::npos) break;
        i = text.find_first_not_of("\r\n", end);
        if (i == std::string::npos) break;
    }
    return lines;
}

// Decimal with leading blanks skipped; text that is not a number reads 0.
int32_t Number(const std::string& field) {
    // Conversion stops at the first character that is not a digit, so " 12 x" reads 12. A leading
    // minus is accepted, which the tables need for their -1 entries.
    return int32_t(strtol(TrimLeft(field).c_str(), nullptr, 10));
}

// Splits at runs of any of `separators`; returns the fields.
std::vector<std::string> SplitRuns(const std::string& text, const char* separators) {
    // Since separators are taken in runs, no field is ever empty: "5,7,,9]" split at ",]" gives 5,
    // 7 and 9. A field may still consist of blanks, which callers have to test for.
    std::vector<std::string> out;
    std::size_t i = text.find_first_not_of(separators);
    while (i != std::string::npos) {
        const std::size_t end = text.find_first_of(separators, i);
        out.push_back(text.substr(i, end == std::string::npos ? end : end - i));
        if (end == std::string::npos) break;
        i = text.find_first_not_of(separators, end);
    }
    return out;
}

// The first field of a data line (up to the first comma) and the rest
// after the run of commas that follows it.
bool TakeField(std::string& rest, std::string& field) {
    // Consumes one column from the front of rest, so successive calls walk along the row. With
    // "3,,Press" the field becomes "3" and rest becomes "Press". The result is false when the
    // field is blank, but rest has been advanced even then.
    const std::size_t comma = rest.find(',');
    if (comma == std::string::npos) {
        field = rest;
        rest.clear();
        return !TrimLeft(field).empty();
    }
    field = rest.substr(0, comma);
    // The search starts at the comma itself and swallows the whole run. An empty column therefore
    // cannot be expressed: in "4,1,,20" the column after 1 is 20.
    const std::size_t next = rest.find_first_not_of(',', comma);
    rest = next == std::string::npos ? std::string() : rest.substr(next);
    return !TrimLeft(field).empty();
}

// Both parsers come here to turn an action text into one element. The id is advanced only when an
// element was added; the version 1.2 reader relies on that for its running number, while
// ReadElementRow passes a local copy and ignores the change.
bool AddAction(const std::string& text, WorkflowList& list, int32_t& id,
               const std::string& workflow_name) {
    const std::string word = FirstWord(text);
    struct Key {
        const char* word;
        int32_t kind;
    };
    static const Key kKeys[] = {{"RECYCLER", kWfRecycler},    {"TRASHCAN", kWfTrashCan},
                                {"HOT_FOLDER", kWfHotFolder}, {"HOT_FOLDER_SD", kWfHotFolderSd},
                                {"HOLDER", kWfHolder},        {"STEERING", kWfSteering}};
    // Succeeds without adding an element, so a true result does not prove that the list grew.
    // FromStringV1_2 compares sizes for this reason.
    if (NoCase(word, "FILE_FILTER")) {
        DebugLog("AddAction Found %s tag: ignoring but will be dealt with eventually\r\n",
                 word.c_str());
        return true;
    }
    // An action whose first word is not in the table is an ordinary process step.
    int32_t kind = kWfProcess;
    // The loop needs no early exit: words are compared whole, so HOT_FOLDER_SD does not also match
    // HOT_FOLDER.
    for (const auto& k : kKeys)
        if (NoCase(word, k.word)) {
            kind = k.kind;
            std::string value;
            Keyword(text, k.word, &value);
            DebugLog("AddAction Found %s tag: name \"%s\"\r\n", k.word, value.c_str());
        }
    // The element is named by the full action text, keyword included; the value split off above
    // goes to the log alone. "HOLDER Proofs" becomes an element of kind kWfHolder named "HOLDER
    // Proofs".
    if (!list.AddWFElement(id, text, kind, workflow_name)) return false;
    ++id;
    return true;
}

// The version 1.2 reader makes its links from the order of the lines. The element is found by
// address, not by id, and the one just before it becomes its input. The first element has nothing
// to link to, which counts as success.
bool LinkToPredecessor(WorkflowList& list, WorkflowElement* element) {
    auto it = std::find_if(list.elements.begin(), list.elements.end(),
                           [&](const WorkflowElement& e) { return &e == element; });
    if (it == list.elements.end()) return false;
    if (it == list.elements.begin()) return true;
    return LinkWFElements(&*std::prev(it), element);
}

// The rows of the four tables of a version 1.3 file; each reports its own
// error line and returns false for a row it cannot take.
bool ReadWorkflowRow(std::string rest, WorkflowList& list, int line_number) {
    std::string field;
    if (!TakeField(rest, field)) {
        Trace("FromStringV1_3",
              "ERROR: reading workflow file, failed to locate workflow id at line: %d",
              line_number);
        return false;
    }
    // A row such as "1,Day, late" gives id 1 and the name "Day, late": everything after the first
    // run of commas is the name, so later commas survive.
    const int32_t id = Number(field);
    if (rest.empty()) {
        Trace("FromStringV1_3",
              "ERROR: reading workflow file, failed to locate workflow name at line: %d",
              line_number);
        return false;
    }
    DebugLog("Found workflow %d %s\n", id, rest.c_str());
    // A workflow is stored as an element like the steps are, with its own name as both name and
    // workflow_name. The steps copy that name when they refer to its id.
    return list.AddWFElement(id, rest, kWfWorkflow, rest);
}

// Takes the columns element id, workflow id, x, y and action in that order. From
// "10,1,40,60,HOLDER Proofs" it makes element 10 in workflow 1 with the action "HOLDER Proofs".
bool ReadElementRow(std::string rest, WorkflowList& list, int line_number) {
    std::string field;
    if (!TakeField(rest, field)) {
        Trace("FromStringV1_3", "ERROR: failed to get element id at line: %d", line_number);
        return false;
    }
    int32_t id = Number(field);
    if (!TakeField(rest, field)) {
        Trace("FromStringV1_3", "ERROR: failed to get workflow id at line: %d", line_number);
        return false;
    }
    // The lookup sees just the rows read so far, so the table of workflow names has to come before
    // the table of elements.
    const WorkflowElement* wf = list.FindById(Number(field));
    if (!wf) {
        Trace("FromStringV1_3", "ERROR: Illegal workflow ID at line: %d", line_number);
        return false;
    }
    // The two coordinates have to be present and not blank, but their values are not stored; they
    // are read to get past them to the action.
    if (!TakeField(rest, field)) {
        Trace("FromStringV1_3", "ERROR: failed to get x co-ord at line: %d", line_number);
        return false;
    }
    if (!TakeField(rest, field)) {
        Trace("FromStringV1_3", "ERROR: failed to get y co-ord at line: %d", line_number);
        return false;
    }
    // The action text is the rest of the line as it stands, leading blanks
    // included.
    if (rest.empty()) return false;
    // The name is copied out first, so that AddAction does not work with a reference into the list
    // it is appending to.
    const std::string workflow_name = wf->workflow_name;
    return AddAction(rest, list, id, workflow_name);
}

// Links the element to each id that follows its own, up to a -1 or the end of the row. The fields
// 10, 11, 12, -1 give the links 10 to 11 and 10 to 12. A row with no targets is accepted. Links
// made before a bad id stay in place, which does no harm because the caller then drops the list.
bool ReadConnectionRow(const std::vector<std::string>& fields, WorkflowElement* element, int32_t id,
                       WorkflowList& list, int line_number) {
    for (std::size_t k = 1; k < fields.size(); ++k) {
        const int32_t target_id = Number(fields[k]);
        if (target_id == -1) break;
        // Targets are looked up, not created, so the element table must already have been read in
        // full.
        WorkflowElement* target = list.FindById(target_id);
        if (!target) {
            Trace("FromStringV1_3", "ERROR: no action for connect info %d at line: %d", target_id,
                  line_number);
            return false;
        }
        // LinkWFElements refuses a link from an element to itself, so a row that names its own id
        // as a target fails the file.
        if (!LinkWFElements(element, target)) {
            Trace("FromStringV1_3", "ERROR: Failed to link elements ids: %d, %d", id, target_id);
            return false;
        }
    }
    return true;
}

// A steering row makes no links. It names the one input and the one output to keep among those
// already made by the connection table, so that table has to come first.
bool ReadSteeringRow(const std::vector<std::string>& fields, WorkflowElement* element, int32_t id,
                     int line_number) {
    if (fields.size() < 2) {
        Trace("FromStringV1_3", "ERROR: no input element id for steering element %d at line %d", id,
              line_number);
        return false;
    }
    const int32_t in = Number(fields[1]);
    if (in == -1) {
        Trace("FromStringV1_3", "ERROR: no input connection to steering element %d at line: %d", id,
              line_number);
        return false;
    }
    if (fields.size() < 3) {
        Trace("FromStringV1_3", "ERROR: no output element id for steering element %d at line %d",
              id, line_number);
        return false;
    }
    const int32_t out = Number(fields[2]);
    if (out == -1) {
        Trace("FromStringV1_3", "ERROR: no output connection for steering element %d at line: %d",
              id, line_number);
        return false;
    }
    if (!ConfigSteeringElement(*element, in, out)) {
        Trace("FromStringV1_3", "ERROR: failed to sort the connections for steering element %d",
              id);
        return false;
    }
    return true;
}

// A row of the connection tables (state 5) or of the steering table (7).
bool ReadLinkRow(const std::string& rest, int state, WorkflowList& list, int line_number) {
    // "[10, 11, 12]" loses its opening bracket and splits into "10", " 11" and " 12"; Number skips
    // the blanks that remain.
    const auto fields = SplitRuns(TrimLeft(rest, " \t["), ",]");
    if (fields.empty() || TrimLeft(fields[0]).empty()) {
        Trace("FromStringV1_3", "ERROR: failed to find element id at line: %d", line_number);
        return false;
    }
    const int32_t id = Number(fields[0]);
    WorkflowElement* element = list.FindById(id);
    if (!element) {
        if (state == 5)
            Trace("FromStringV1_3", "ERROR: no action for connect info at line: %d", line_number);
        else
            Trace("FromStringV1_3", "ERROR: no action for connect info %d at line %d", id,
                  line_number);
        return false;
    }
    return state == 5 ? ReadConnectionRow(fields, element, id, list, line_number)
                      : ReadSteeringRow(fields, element, id, line_number);
}

// A table's header line after its brace names the table: the state that
// reads its rows.
int TableState(const std::string& word, int state) {
    // Tables have odd states while their rows are being read; the closing brace adds one, giving
    // the even state that means finished. An unknown name leaves the state as it was, and after a
    // finished table that is an even state, whose rows the parser refuses.
    if (NoCase(word, "WORKFLOW_NAMES")) return 1;
    if (NoCase(word, "WORKFLOW_ELEMENTS")) return 3;
    if (NoCase(word, "ELEMENT_CONNECTIONS")) return 5;
    if (NoCase(word, "STEERING_CONNECTIONS")) return 7;
    return state;
}

// A small state machine: "{" arms open_brace, the next word names the table and sets the state,
// rows are handed to the reader for that state, and "}" moves the state on. For the names table
// the state goes from 0 to 1 and then to 2. The first row that a reader refuses ends the parse.
bool FromStringV1_3(const std::vector<std::string>& lines, std::size_t first, WorkflowList& list) {
    int state = 0;
    bool open_brace = false;
    int line_number = 0;
    for (std::size_t li = first; li < lines.size(); ++li) {
        const std::string& line = lines[li];
        // Counts from the line after the version header, which is 1, and comments are included.
        // Empty lines were already dropped by Lines, so the number in a message can be lower than
        // the position in the file.
        ++line_number;
        if (IsComment(line)) continue;
        const std::string word = FirstWord(line);
        if (NoCase(word, "JOB_DETAILS")) {
            DebugLog("Found %s tag: ignoring but will be dealt with eventually\n", word.c_str());
            continue;
        }
        if (word == "{") {
            open_brace = true;
            continue;
        }
        if (word == "}") {
            open_brace = false;
            // The cap keeps the state at 8, the value accepted at the end as "steering table
            // finished", if another closing brace follows.
            if (state < 8) ++state;
            continue;
        }
        // The first line after a brace is used up as the table's name whether or not it is
        // recognised, so it never reaches a row reader.
        if (open_brace) {
            state = TableState(word, state);
            open_brace = false;
            continue;
        }
        const std::string rest = TrimLeft(line);
        bool ok = false;
        switch (state) {
        case 1:
            ok = ReadWorkflowRow(rest, list, line_number);
            break;
        case 3:
            ok = ReadElementRow(rest, list, line_number);
            break;
        case 5:
        case 7:
            ok = ReadLinkRow(rest, state, list, line_number);
            break;
        default:
            Trace("FromStringV1_3", "ERROR: Illegal state at line: %d", line_number);
            break;
        }
        if (!ok) return false;
    }
    // State 6 means the connection table was closed last and 8 the steering table, so a file may
    // leave out the steering table but not the connections. A file that ends inside a table stops
    // at an odd state and is refused.
    if (state != 6 && state != 8) {
        Trace("FromStringV1_3", "ERROR: Invalid workflow config file. Missing table(s).");
        return false;
    }
    return true;
}

// Reads the older layout, which has no ids or link tables: elements are numbered in reading order
// through running, and links follow from neighbouring lines. A step belongs to the last
// WORKFLOW_ID seen.
bool FromStringV1_2(const std::vector<std::string>& lines, std::size_t first, WorkflowList& list,
                    int32_t& running) {
    // Empty until the first WORKFLOW_ID. AddWFElement refuses an empty workflow name, so a step
    // placed before any WORKFLOW_ID fails the file.
    std::string current;
    for (std::size_t li = first; li < lines.size(); ++li) {
        const std::string& line = lines[li];
        if (IsComment(line)) continue;
        std::string value;
        if (Keyword(line, "WORKFLOW_ID", &value)) {
            DebugLog("Found %s tag: name \"%s\"\n", "WORKFLOW_ID", value.c_str());
            current = value;
            WorkflowElement* e = list.AddWFElement(running, value, kWfWorkflow, value);
            if (!e) return false;
            ++running;
            if (!LinkToPredecessor(list, e)) return false;
            continue;
        }
        if (Keyword(line, "WORKFLOW", &value)) {
            DebugLog("Found %s tag: name \"%s\"\n", "WORKFLOW", value.c_str());
            if (!list.AddWFElement(running, value, kWfOldName, current)) return false;
            ++running;
            continue;
        }
        const std::string word = FirstWord(line);
        if (word == "{" || word == "}") continue;
        std::string action = TrimLeft(line);
        // Drops a leading coordinate pair: in "(40,60) HOLDER Proofs" the comma is at 3 and the
        // bracket closes at 6, leaving "HOLDER Proofs". With no closing bracket the action becomes
        // empty, AddWFElement refuses it and the parse fails.
        if (!action.empty() && action[0] == '(') {
            const std::size_t comma = action.find(',');
            const std::size_t close = action.find(')', comma == std::string::npos ? 0 : comma);
            action =
                close == std::string::npos ? std::string() : TrimLeft(action.substr(close + 1));
        }
        // An ignored FILE_FILTER line succeeds without adding anything. Without the size check,
        // the element already at the end would be linked to its predecessor a second time.
        const std::size_t before = list.size();
        if (!AddAction(action, list, running, current)) return false;
        if (list.size() != before && !LinkToPredecessor(list, &list.elements.back())) return false;
    }
    return true;
}

} // namespace

// Recursive because the callers nest: FetchCheckedWorkFlows holds it while calling FetchWorkFlows,
// which holds it while calling ReadWorkFlowText. A plain mutex would lock up at the second step.
// Being a local static, it is created on first use.
std::recursive_mutex& WorkflowLock() {
    static std::recursive_mutex lock;
    return lock;
}

// Both ends are included. Several lookups replace a group outside this range with kWfFileGroup
// instead of failing, so passing an invalid group means "the group of the file".
bool IsValidWFGroup(int32_t group) {
    return group >= 15 && group <= 65535;
}
bool IsExtraWFGroup(int32_t group) {
    return IsValidWFGroup(group) && group != kWfFileGroup;
}

// Returns the address of the stored element, or null when either name is empty. Ids are not
// checked for duplicates here; WFElementIdsUnique does that once the list is complete.
WorkflowElement* WorkflowList::AddWFElement(int32_t id, const std::string& name, int32_t kind,
                                            const std::string& workflow_name) {
    if (name.empty() || workflow_name.empty()) return nullptr;
    WorkflowElement e;
    e.id = id;
    e.name = name;
    e.kind = kind;
    e.workflow_name = workflow_name;
    elements.push_back(std::move(e));
    DebugLog("Added element \"%s\" to workflow linked list\n", name.c_str());
    return &elements.back();
}

WorkflowElement* WorkflowList::FindById(int32_t id, int32_t group) {
    // -1 stands for "no element" throughout the tables, so it is never looked up. Should two
    // elements of a group share an id, the earlier one is returned.
    if (id == -1) return nullptr;
    if (!IsValidWFGroup(group)) group = kWfFileGroup;
    for (auto& e : elements)
        if (e.id == id && e.group == group) return &e;
    return nullptr;
}

WorkflowElement* WorkflowList::FirstOfGroup(int32_t group) {
    if (!IsValidWFGroup(group)) group = kWfFileGroup;
    for (auto& e : elements)
        if (e.group == group) return &e;
    return nullptr;
}

// A queue matches in whichever slot it stands; WFTargetSlot then tells which slot that is. When
// several elements name the queue, the first in list order wins.
WorkflowElement* WorkflowList::FindByTargetQueue(int32_t queue, int32_t group) {
    if (!IsValidWFGroup(group)) group = kWfFileGroup;
    for (auto& e : elements)
        if (e.group == group && std::find(e.target_queues.begin(), e.target_queues.end(), queue) !=
                                    e.target_queues.end())
            return &e;
    return nullptr;
}

// Every link is recorded at both ends, and code that removes one has to remove both. Repeated
// links are not filtered out: linking the same pair twice stores it twice.
bool LinkWFElements(WorkflowElement* from, WorkflowElement* to) {
    if (!from || !to || from == to) return false;
    from->outputs.push_back(to);
    to->inputs.push_back(from);
    return true;
}

// Cuts the element down to the named input and output. With inputs 3, 4 and 5 and input_id 4,
// elements 3 and 5 lose their link to this one and 4 stays. The inputs are trimmed before the
// outputs are checked, so a false result can leave the inputs already changed.
bool ConfigSteeringElement(WorkflowElement& element, int32_t input_id, int32_t output_id) {
    if (input_id == -1 || output_id == -1) return false;
    if (element.inputs.empty()) {
        Trace("ConfigSteeringElementInputs", "ERROR: Steering element \"%s\" has no inputs",
              element.name.c_str());
        return false;
    }
    for (auto it = element.inputs.begin(); it != element.inputs.end();) {
        WorkflowElement* other = *it;
        if (other->id == input_id) {
            ++it;
            continue;
        }
        // The far end is cleared before the near one, while the pointer is still at hand. One back
        // link is removed for each link dropped, which keeps the two ends equal even if a pair was
        // linked twice.
        auto back = std::find(other->outputs.begin(), other->outputs.end(), &element);
        if (back != other->outputs.end()) other->outputs.erase(back);
        // Erasing returns the next position, so this path must not advance the iterator again.
        it = element.inputs.erase(it);
    }
    if (element.outputs.empty()) {
        Trace("ConfigSteeringElementOutputs", "ERROR: Steering element \"%s\" has no outputs",
              element.name.c_str());
        return false;
    }
    for (auto it = element.outputs.begin(); it != element.outputs.end();) {
        WorkflowElement* other = *it;
        if (other->id == output_id) {
            ++it;
            continue;
        }
        auto back = std::find(other->inputs.begin(), other->inputs.end(), &element);
        if (back != other->inputs.end()) other->inputs.erase(back);
        it = element.outputs.erase(it);
    }
    return true;
}

// Sorts a copy of the ids, so that equal ones become neighbours, and leaves the list in its order.
// Groups are ignored: the same id in two groups counts as a duplicate.
bool WFElementIdsUnique(const WorkflowList& list) {
    std::vector<int32_t> ids;
    for (const auto& e : list.elements)
        ids.push_back(e.id);
    std::sort(ids.begin(), ids.end());
    return std::adjacent_find(ids.begin(), ids.end()) == ids.end();
}

// Returns null when there is no header, when the parser refuses a line, or when no element was
// read, so a caller never receives a partly filled list.
std::unique_ptr<WorkflowList> ReadWorkFlowText(const std::string& text) {
    std::lock_guard<std::recursive_mutex> g(WorkflowLock());
    DebugLog("Initialising workflow manager\n");
    const auto lines = Lines(text);
    // The line count is one past the last valid index and so serves as the mark for "no header
    // found".
    std::size_t header = lines.size();
    std::string version;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (IsComment(lines[i])) continue;
        // The header stands in the first column.
        if (!lines[i].empty() && !IsBlank(lines[i][0]) &&
            Keyword(lines[i], "WF_VERSION", &version)) {
            DebugLog("Found %s tag: %s\n", "WF_VERSION", version.c_str());
            header = i;
            break;
        }
    }
    if (header == lines.size()) return nullptr;
    auto list = std::make_unique<WorkflowList>();
    bool ok;
    // The versions are compared as text, not as numbers: "1.2" sorts below "1.3" and goes to the
    // older reader, while "1.3" and "2.0" go to the table reader.
    if (strcasecmp(version.c_str(), "1.3") >= 0) {
        ok = FromStringV1_3(lines, header + 1, *list);
    } else {
        int32_t running = 0;
        ok = FromStringV1_2(lines, header + 1, *list, running);
    }
    if (!ok || list->empty()) return nullptr;
    DebugLog("Initialised workflow manager\n");
    return list;
}

// The message box appears when the file cannot be read or is empty. Text that was read but does
// not parse gives null with no box, leaving it to the caller to report.
std::unique_ptr<WorkflowList> FetchWorkFlows(const std::string& path) {
    std::lock_guard<std::recursive_mutex> g(WorkflowLock());
    const auto text = spool::ReadWholeFile(path);
    if (!text || text->empty()) {
        plat::message_box(std::string("Could not read the configuration file") + ":\n\"" + path +
                              "\"\nThe file is either blank, corrupt or does not exist.\n",
                          "", plat::kMbIconWarning | plat::kMbTaskModal | plat::kMbSetForeground);
        return nullptr;
    }
    DebugLog("Finished reading workflow config file\n");
    return ReadWorkFlowText(*text);
}

// Code that finds elements by id relies on ids being unique, so a list with a repeated id is
// treated like one that failed to load.
std::unique_ptr<WorkflowList> FetchCheckedWorkFlows(const std::string& path) {
    std::lock_guard<std::recursive_mutex> g(WorkflowLock());
    auto list = FetchWorkFlows(path);
    if (!list || !WFElementIdsUnique(*list)) return nullptr;
    return list;
}

// Gives null outside 0 to 2, so a caller has to check before printing. The position in this table
// is the slot number that IOETypeNameFind returns.
const char* IOETypeName(int slot) {
    static const char* const kNames[] = {"IN", "OUT", "ERROR"};
    return slot >= 0 && slot < 3 ? kNames[slot] : nullptr;
}

// Tests only the start of the text and ignores case: "output tray" gives 1, and text that starts
// with none of the names gives -1.
int IOETypeNameFind(const std::string& text) {
    for (int slot = 0; slot < 3; ++slot) {
        const std::size_t n = strlen(IOETypeName(slot));
        if (text.size() >= n && strncasecmp(text.c_str(), IOETypeName(slot), n) == 0) return slot;
    }
    return -1;
}

// Strips a quoted prefix from a queue name: in "\"IN\" Press" the closing quote is at 3 and the
// tag is "Press". CreateThirdPartyProcQueue builds names of this form. A name without quotes is
// returned unchanged, while one with no closing quote, or nothing after it, gives no tag.
std::optional<std::string> GetIOENameTag(const std::string& queue_name) {
    if (queue_name.find('"') == std::string::npos) return queue_name;
    std::size_t i = queue_name.find_first_not_of('"');
    if (i == std::string::npos) {
        Trace("GetIOENameTag", "ERROR: Bad element name in workflow list");
        return std::nullopt;
    }
    const std::size_t close = queue_name.find('"', i);
    if (close == std::string::npos) {
        Trace("GetIOENameTag", "ERROR: Bad element name in workflow list");
        return std::nullopt;
    }
    std::string tag = TrimLeft(queue_name.substr(close + 1));
    if (tag.empty()) {
        Trace("GetIOENameTag", "ERROR: Bad element name in workflow list");
        return std::nullopt;
    }
    return tag;
}

WorkflowElement* FindWFElementByQueueName(WorkflowList& list, const std::string& queue_name,
                                          int32_t group) {
    std::lock_guard<std::recursive_mutex> g(WorkflowLock());
    const auto tag = GetIOENameTag(queue_name);
    if (!tag) return nullptr;
    // Falls back to the file's group when the group is out of range. FindWFStep does not do this
    // and finds nothing for such a group.
    if (!IsValidWFGroup(group)) group = kWfFileGroup;
    for (auto& e : list.elements)
        if (e.group == group && strcasecmp(e.name.c_str(), tag->c_str()) == 0) return &e;
    return nullptr;
}

// A step may occur under the same name in several workflows, so the workflow name is needed to
// pick one. Workflow elements themselves are skipped, and case is ignored in both names.
WorkflowElement* FindWFStep(WorkflowList& list, const std::string& queue_name,
                            const std::string& workflow_name, int32_t group) {
    std::lock_guard<std::recursive_mutex> g(WorkflowLock());
    const auto tag = GetIOENameTag(queue_name);
    if (!tag) return nullptr;
    for (auto& e : list.elements)
        if (e.group == group && e.kind != kWfWorkflow &&
            strcasecmp(e.name.c_str(), tag->c_str()) == 0 &&
            strcasecmp(e.workflow_name.c_str(), workflow_name.c_str()) == 0)
            return &e;
    return nullptr;
}

// Counts distinct workflow names over steps and workflow elements alike, so a workflow is counted
// once however many steps it has. Names that differ in case count separately.
int CountWFWorkflows(const WorkflowList& list, int32_t group) {
    std::vector<std::string> names;
    for (const auto& e : list.elements)
        if (e.group == group &&
            std::find(names.begin(), names.end(), e.workflow_name) == names.end())
            names.push_back(e.workflow_name);
    return int(names.size());
}

// A step name used in two workflows is counted once.
int CountWFSteps(const WorkflowList& list, int32_t group) {
    std::vector<std::string> names;
    for (const auto& e : list.elements)
        if (e.group == group && e.kind != kWfWorkflow &&
            std::find(names.begin(), names.end(), e.name) == names.end())
            names.push_back(e.name);
    return int(names.size());
}

// Names come in the order in which they first occur in the list. Unlike FindWFStep, the step name
// has to match the tag exactly, case included. A malformed queue name gives an empty result.
std::vector<std::string> GetQueueWorkflows(const WorkflowList& list, const std::string& queue_name,
                                           int32_t group) {
    std::vector<std::string> names;
    const auto tag = GetIOENameTag(queue_name);
    if (!tag) return names;
    for (const auto& e : list.elements)
        if (e.group == group && e.kind != kWfWorkflow && e.name == *tag &&
            std::find(names.begin(), names.end(), e.workflow_name) == names.end())
            names.push_back(e.workflow_name);
    return names;
}

// Returns the lowest slot if the queue stands in more than one. The value is compared as it is, so
// a queue of -1 would match a slot that holds -1.
int WFTargetSlot(int32_t queue, const WorkflowElement& element) {
    for (int slot = 0; slot < 3; ++slot)
        if (element.target_queues[std::size_t(slot)] == queue) return slot;
    return -1;
}

// Stops at the end of the first run of the group, so it depends on elements of one group standing
// next to each other in the list.
int WF_IOEFromTargetIndex(WorkflowList& list, int32_t group, int32_t queue) {
    bool in_group = false;
    for (const auto& e : list.elements) {
        if (e.group != group) {
            if (in_group) break;
            continue;
        }
        in_group = true;
        const int slot = WFTargetSlot(queue, e);
        if (slot != -1) return slot;
    }
    return -1;
}

// Moves the whole list into one group, whatever groups its elements had before. An invalid group
// is refused before anything changes.
bool SetWFGroup(WorkflowList& list, int32_t group) {
    if (!IsValidWFGroup(group)) return false;
    std::lock_guard<std::recursive_mutex> g(WorkflowLock());
    for (auto& e : list.elements)
        e.group = group;
    return true;
}

// Deletes the first unbroken run of the group's elements; like WF_IOEFromTargetIndex it depends on
// a group being kept together.
bool DeleteWFGroup(WorkflowList& list, int32_t group) {
    std::lock_guard<std::recursive_mutex> g(WorkflowLock());
    auto first = std::find_if(list.elements.begin(), list.elements.end(),
                              [&](const WorkflowElement& e) { return e.group == group; });
    if (first == list.elements.end()) return false;
    auto last = std::find_if(first, list.elements.end(),
                             [&](const WorkflowElement& e) { return e.group != group; });
    // The addresses are gathered and the links cleaned while the elements still exist; erasing
    // comes last. In the other order the links would be compared with addresses of freed elements.
    std::vector<const WorkflowElement*> gone;
    for (auto it = first; it != last; ++it)
        gone.push_back(&*it);
    auto is_gone = [&](const WorkflowElement* e) {
        return std::find(gone.begin(), gone.end(), e) != gone.end();
    };
    // Mends links left dangling: the other elements' links to the deleted
    // ones are removed, so that none points at a freed element.
    for (auto& e : list.elements) {
        e.inputs.erase(std::remove_if(e.inputs.begin(), e.inputs.end(), is_gone), e.inputs.end());
        e.outputs.erase(std::remove_if(e.outputs.begin(), e.outputs.end(), is_gone),
                        e.outputs.end());
    }
    list.elements.erase(first, last);
    return true;
}

// Gives one entry per output, in link order, taken from the first target slot of each and narrowed
// to 16 bits.
std::vector<int16_t> WFGetDestTargets(const WorkflowElement& element) {
    std::vector<int16_t> targets;
    for (const auto* out : element.outputs)
        targets.push_back(int16_t(out->target_queues[0]));
    return targets;
}

void StoreQHeaderWFInfo(QueueBook& book) {
    std::lock_guard<std::recursive_mutex> g(WorkflowLock());
    for (auto& t : book.targets)
        t.workflows = book.workflow ? GetQueueWorkflows(*book.workflow, t.name, kWfFileGroup)
                                    : std::vector<std::string>();
}

namespace {

// Queues named by a step's target queues take the hidden-start setting.
void ApplyTargetQueues(QueueBook& book, const WorkflowList& list) {
    // Touches only the queues that some step names; the rest keep what the caller set beforehand.
    // The callers differ there: start-up hides all queues first, while ReInitWorkFlow shows them
    // all.
    for (const auto& e : list.elements) {
        if (e.kind == kWfWorkflow) continue;
        for (const int32_t q : e.target_queues) {
            // Mends a write past the queue table: a target that is no queue
            // number (none, or beyond the queues read) is skipped.
            if (q == -1 || !book.ValidQueue(q)) continue;
            book.targets[std::size_t(q)].hidden = book.settings.hidden_start;
            book.targets[std::size_t(q)].jobs_hidden = false;
        }
    }
}

} // namespace

bool InstallWorkflowAtStart(QueueBook& book) {
    std::lock_guard<std::recursive_mutex> g(WorkflowLock());
    // The list is loaded and checked before any queue is changed, so a failure leaves the book as
    // it was.
    auto list = FetchCheckedWorkFlows(book.settings.home + "/Workflow.cfg");
    if (!list) return false;
    for (auto& t : book.targets) {
        t.hidden = 1;
        t.jobs_hidden = false;
    }
    ApplyTargetQueues(book, *list);
    // The list has to be in the book before the next call, which reads it from there to name each
    // queue's workflows.
    book.workflow = std::move(list);
    StoreQHeaderWFInfo(book);
    return true;
}

// Returns 1 on success and 0 when workflow mode is off or the file is unusable, in which case no
// queue has been touched. A selector of -1 installs the new list; with another value the hidden
// flags are still recomputed from the file, but the book keeps the list it had.
int ReInitWorkFlow(QueueBook& book, const std::string& /*text*/, int32_t selector,
                   int32_t /*value*/) {
    if (!book.settings.workflow_mode) return 0;
    std::lock_guard<std::recursive_mutex> g(WorkflowLock());
    const std::string path = book.settings.home + "/Workflow.cfg";
    auto list = FetchWorkFlows(path);
    if (!list) {
        Trace("ReInitWorkFlow", "Failed to fetch new workflow from file \"%s\"", path.c_str());
        return 0;
    }
    if (!WFElementIdsUnique(*list)) return 0;
    for (auto& t : book.targets)
        t.hidden = 0;
    ApplyTargetQueues(book, *list);
    if (selector == -1) {
        book.workflow = std::move(list);
        // The per-queue table is built whenever a list is installed (here and
        // at start-up): queue headers name the workflows of the list in use,
        // never those of the list just replaced.
        StoreQHeaderWFInfo(book);
        // The display is told last, when the flags of all queues are final.
        for (int q = 0; q < book.QueueCount(); ++q)
            book.Hooks().ShowQueue(q, !book.targets[std::size_t(q)].hidden);
    }
    return 1;
}

// Shows or hides all queues of one type. It needs an installed list, and queues that no element
// names are left alone.
int UpdateQueueTypeVisibility(QueueBook& book, int type, int show) {
    if (!book.settings.workflow_mode) return 0;
    std::lock_guard<std::recursive_mutex> g(WorkflowLock());
    if (!book.workflow) {
        Trace("UpdateQueueTypeVisibility", "ERROR: No workflow info stored for queues");
        return 0;
    }
    WorkflowList& list = *book.workflow;
    for (int q = 0; q < book.QueueCount(); ++q) {
        const WorkflowElement* e = list.FindByTargetQueue(q, kWfFileGroup);
        if (!e) continue;
        const int slot = WFTargetSlot(q, *e);
        const bool container =
            e->kind == kWfHolder || e->kind == kWfRecycler || e->kind == kWfTrashCan;
        // Type 0 is the first slot, type 1 the second and third, and type 2 the third alone, so a
        // queue in the third slot answers to both 1 and 2. Holder, recycler and trash can queues
        // count as type 1 whatever their slot, even the first.
        bool of_type = false;
        if (type == 0)
            of_type = slot == 0 && !container;
        else if (type == 1)
            of_type = slot == 1 || slot == 2 || container;
        else if (type == 2)
            of_type = WF_IOEFromTargetIndex(list, kWfFileGroup, q) == 2;
        if (!of_type) continue;
        TargetRecord& t = book.targets[std::size_t(q)];
        if (show == 0) {
            t.hidden = 1;
            t.jobs_hidden = false;
            book.Hooks().ShowQueue(q, false);
            continue;
        }
        // One displayed workflow is enough to update the queue. If all of its workflows are
        // switched off, or missing from the display table, its flags stay as they are.
        for (const auto& name : t.workflows) {
            auto it = book.workflow_display.find(name);
            if (it == book.workflow_display.end()) {
                Trace("UpdateQueueTypeVisibility",
                      "ERROR: Failed to get workflow \"%s\" display status from hash table",
                      name.c_str());
                continue;
            }
            if (it->second) {
                // The hidden-start setting outranks the request: while it is set, asking to show
                // the queue still leaves it hidden, and the hook is told so.
                t.hidden = book.settings.hidden_start ? 1 : 0;
                t.jobs_hidden = false;
                book.Hooks().ShowQueue(q, !t.hidden);
            }
        }
    }
    return 1;
}

// Derives the field list of one of a step's three queues from the step's own fields, working on a
// copy. The slot type runs from 1 to 3, one more than the slot numbers used by IOETypeName.
std::optional<std::vector<std::string>>
CreateThirdPartyProcQueue(const std::vector<std::string>& fields, int slot_type) {
    if (slot_type < 1 || slot_type > 3) return std::nullopt;
    std::vector<std::string> copy = fields;
    // Mends a read past a short array: fields 9, 34, 35 and 39 are read
    // below, so a copy with fewer fields is padded with " ".
    if (copy.size() < 42) copy.resize(42, " ");
    // Field numbers count from 1, so field(9) is element 8 of the vector.
    auto field = [&](int n) -> std::string& { return copy[std::size_t(n - 1)]; };
    // Each slot type has its own source field. An empty source, or the single blank used for
    // padding, means the step has no such queue, and nothing is made.
    const int source = slot_type == 1 ? 3 : slot_type == 2 ? 9 : 35;
    if (field(source).empty() || field(source) == " ") return std::nullopt;
    static const char* const kWords[] = {"\"IN\" ", "\"OUT\" ", "\"ERROR\" "};
    field(1) = kWords[slot_type - 1] + field(1);
    // Must run before fields 9 and 35 are blanked below, since one of them is the source. For slot
    // type 2 the content of field 9 moves to field 3, and a first field of "Press" has become
    // "\"OUT\" Press".
    if (slot_type != 1) field(3) = field(source);
    field(9) = " ";
    field(35) = " ";
    field(4) = "202";
    field(34) = "1";
    field(39) = slot_type == 3 ? "1" : "0";
    return copy;
}

// With a home of "/spool", "hot\in" becomes "/spool/hot/in". Only a leading slash marks a path as
// absolute. An empty path stays empty and does not turn into the home directory.
std::string SpoolHomePath(const QueueBook& book, const std::string& path) {
    std::string p = path;
    std::replace(p.begin(), p.end(), '\\', '/');
    if (p.empty() || p[0] == '/' || book.settings.home.empty()) return p;
    return book.settings.home + "/" + p;
}

// An invalid queue number and a queue without a hot directory both give an empty string.
std::string QueueHotDirectory(const QueueBook& book, int queue) {
    if (!book.ValidQueue(queue)) return "";
    return SpoolHomePath(book, book.targets[std::size_t(queue)].hot_dir);
}

// Takes the image name from the folder that the job's ticket names. If the ticket cannot be read,
// has no JOBPATH or the folder holds no matching file, job.image_path keeps its old value.
void ReadJobImageName(const QueueBook& book, QEntry& job) {
    if (job.entry_kind != 1 || !book.ValidQueue(job.target)) return;
    const std::string ticket_path = QueueHotDirectory(book, job.target) + "/" + job.name;
    kxsup::JobTicketEntry* jt = nullptr;
    if (kxsup::ReadJobTicket(&jt, ticket_path.c_str()) == 0) {
        if (const char* folder = kxsup::JT_GetStringEntry(&jt, "JOBPATH")) {
            // Copied into a string of its own so that the slashes can be changed without writing
            // to the ticket's text.
            std::string dir = folder;
            std::replace(dir.begin(), dir.end(), '\\', '/');
            // With the error code passed in, a folder that cannot be opened gives an empty loop
            // instead of an exception.
            std::error_code ec;
            std::vector<std::string> tiffs;
            for (const auto& entry : fs::directory_iterator(dir, ec)) {
                const std::string name = entry.path().filename().string();
                // The name has to be longer than the extension, so a file called just ".tif" is
                // passed over. Case is ignored, and "page.tiff" does not match.
                if (name.size() > 4 && strcasecmp(name.c_str() + name.size() - 4, ".tif") == 0)
                    tiffs.push_back(name);
            }
            // Directory order is unspecified, so sorting makes the choice repeatable. It goes by
            // character, which puts "page10.tif" before "page2.tif". The file name is stored
            // without its folder.
            std::sort(tiffs.begin(), tiffs.end());
            if (!tiffs.empty()) job.image_path = CutTo(tiffs.front(), kImagePathMax);
        }
    }
    // Reached whether or not the ticket was read, so the release stands in one place for both
    // outcomes.
    kxsup::JT_FreeTicket(&jt);
}

} // namespace sgui
