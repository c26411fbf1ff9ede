/*
 * Backs two pages of the queue dialog: one edits the list of programs a queue runs, the other the
 * parameter text kept with the queue. ProcessesPage loads its list from the shared application
 * tables, shows one entry at a time as text in pathEdit, and passes that text through Commit
 * before moving, adding, inserting or accepting. An index equal to Count() stands for an entry not
 * yet listed, kept in pending_. Both pages hold a reference to the caller's work queue and write
 * to it in Accept, after their checks have passed.
 */
#include <algorithm>

#include "KxMonitor.h"
#include "paths.h"
#include "platform/notify.h"
#include "platform/sound.h"
#include "spoolcfg/associations.h"
#include "spoolcfg/queue_pages.h"

namespace spoolcfg {

namespace {

std::string Trim(const std::string& text) {
    const auto begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) return {};
    const auto end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

void Refuse(const DataSet& data, const std::string& text) {
    plat::message_beep(plat::kMbIconError);
    plat::message_box(text, data.Options().caption,
                      plat::kMbOk | plat::kMbIconError | plat::kMbTaskModal);
}

// A stored oldMessages value of 2 becomes 1 here; other values pass through, so a description read
// from the tables may hold 1 where the entry held 2.
ProcessDesc FromEntry(const AppEntry& e) {
    ProcessDesc d;
    d.path = e.path;
    d.args = e.args;
    d.oldMessages = e.oldMessages == 2 ? 1 : e.oldMessages;
    d.resident = e.resident;
    d.nonSpooler = e.nonSpooler;
    d.spare = e.spare;
    d.showWindow = e.showWindow;
    d.iconFile = e.iconFile;
    return d;
}

// A new process: the old-messages flag on, everything else empty (so it
// runs hidden, the show-window default of the applications file).
ProcessDesc EmptyProcess() {
    ProcessDesc d;
    d.oldMessages = 1;
    d.showWindow = 0;
    return d;
}

} // namespace

// Splits typed text into a program path and its arguments. A quoted path runs to the closing
// quote, or to the end when there is none. Unquoted text is cut after the first ".exe" in any
// letter case, so /opt/My App/run.exe -x gives /opt/My App/run.exe and -x; without ".exe" it is
// cut at the first space, so /usr/bin/lp -n 2 gives /usr/bin/lp and -n 2.
void SplitPathText(const std::string& text, std::string& program, std::string& args) {
    program.clear();
    args.clear();
    std::size_t at = text.find_first_not_of(' ');
    if (at == std::string::npos) return;
    std::size_t end;
    if (text[at] == '"') {
        const std::size_t close = text.find('"', at + 1);
        program =
            text.substr(at + 1, close == std::string::npos ? std::string::npos : close - at - 1);
        end = close == std::string::npos ? text.size() : close + 1;
    } else {
        // The lowered copy has the same length, so offsets found in it are valid in text and the
        // program keeps its own letter case.
        std::string lower = text;
        for (char& c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const std::size_t exe = lower.find(".exe", at);
        if (exe != std::string::npos)
            end = exe + 4;
        else {
            end = text.find(' ', at);
            if (end == std::string::npos) end = text.size();
        }
        program = text.substr(at, end - at);
    }
    args = Trim(text.substr(std::min(end, text.size())));
}

// ---- Processes -------------------------------------------------------------

ProcessesPage::ProcessesPage(DataSet& data, OutputQueue& work)
    : monitor(work.monitorProcesses), noProcesses(work.noProcesses), holdAll(work.holdAll),
      launchApp(Trim(work.launchApp)), data_(data), work_(work) {
    kxsup::p("QueueProcesses_Dlg(); wm_initdialog\n");
    kxsup::p("WRITE_PAGE_DATA\n");
    list.priority = 'N';
    list.runMode = 0;
    list.chain = 0;
    const int n = work.appNumber;
    // appNumber indexes either groups or apps, chosen by runsGroup. A number out of range leaves
    // the list empty with the defaults above.
    if (n >= 0 && n < kMaxApps && n != kNoProcess) {
        if (work.runsGroup) {
            const GroupEntry& g = data.apps.groups[n];
            for (int m = 0; g.used && m < g.count; ++m)
                list.processes.push_back(FromEntry(data.apps.apps[g.members[m]]));
            list.priority = g.priority;
            list.runMode = g.runMode;
            list.chain = g.chain;
        } else if (data.apps.apps[n].used) {
            const AppEntry& e = data.apps.apps[n];
            list.processes.push_back(FromEntry(e));
            list.priority = e.priority == 'U' ? 'N' : e.priority;
            list.runMode = e.runMode < 0 ? 0 : e.runMode;
        }
    }
    if (list.priority != 'R' && list.priority != 'H' && list.priority != 'N' &&
        list.priority != 'I')
        list.priority = 'N';
    // valid runs parallel to list.processes and must grow, shrink and shift with it; Commit and
    // InsertProcess change both together.
    valid.assign(list.processes.size(), true);
    pending_ = EmptyProcess();
    Show();
}

// The reference points into list.processes or at pending_, so it must not be held across a Commit
// or an insertion, which can move the entries.
ProcessDesc& ProcessesPage::Shown() {
    return current < Count() ? list.processes[current] : pending_;
}

const ProcessDesc& ProcessesPage::Shown() const {
    return current < Count() ? list.processes[current] : pending_;
}

void ProcessesPage::Show() {
    // The two flags exclude each other. If stored data has both set, neither is kept.
    if (monitor && noProcesses) monitor = noProcesses = false;
    pathEdit = PathText();
}

// Builds the text that SplitPathText takes apart again. A path with a space gets quotes, since
// otherwise Commit could cut a path without ".exe" at that space.
std::string ProcessesPage::PathText() const {
    if (current >= Count()) return {};
    const ProcessDesc& d = list.processes[current];
    std::string text = d.path;
    if (text.find(' ') != std::string::npos && (text.empty() || text.front() != '"'))
        text = "\"" + text + "\"";
    if (!d.args.empty() && text.find(d.args) == std::string::npos) text += " " + d.args;
    return text;
}

ProcessControls ProcessesPage::Controls() const {
    ProcessControls c;
    c.noProcesses = !monitor;
    c.holdAll = !monitor && noProcesses;
    if (noProcesses) return c;
    const int count = Count();
    c.insert = c.add = count < kMaxGroupMembers && current != kMaxGroupMembers - 1;
    c.remove = count > 1 || current > 0;
    c.next = current < count - 1;
    c.previous = current > 0;
    c.chain = count >= 2 || current > 0;
    // A process not yet in the list (one being added) follows its own flags
    // as a listed one does.
    const ProcessDesc& d = current < count ? list.processes[current] : pending_;
    // The three kinds exclude one another: a box is usable while the other two flags are off, so
    // the one that is set can still be cleared.
    c.compatible = !d.resident && !d.nonSpooler;
    c.resident = !d.oldMessages && !d.nonSpooler;
    c.nonSpooler = !d.resident && !d.oldMessages;
    return c;
}

// Moves pathEdit into the list. Blank text deletes the shown entry and counts as success; a
// program shorter than four characters or not on disk is refused, with a listed entry marked
// invalid and its old path kept. An unlisted entry is appended from pending_ once its path is
// accepted, and current then points at it.
bool ProcessesPage::Commit() {
    std::string text = pathEdit.substr(0, std::min<std::size_t>(pathEdit.size(), 259));
    std::string program, args;
    SplitPathText(text, program, args);
    pathRefused = false;
    if (Trim(text).empty()) {
        if (current < Count()) {
            list.processes.erase(list.processes.begin() + current);
            valid.erase(valid.begin() + current);
        }
        return true;
    }
    if (program.size() < 4 || !detail::FileExists(program)) {
        Refuse(data_, "String does not contain a valid application path");
        pathRefused = true;
        if (current < Count()) valid[current] = false;
        return false;
    }
    if (current >= Count()) {
        list.processes.push_back(pending_);
        pending_ = EmptyProcess();
        valid.push_back(true);
        current = Count() - 1;
    }
    ProcessDesc& d = list.processes[current];
    d.path = program;
    d.args = args;
    valid[current] = true;
    return true;
}

bool ProcessesPage::Next() {
    kxsup::p("Queue Processes Dlg: Next App\n");
    const int before = Count();
    if (!Commit()) return false;
    // If Commit deleted the shown entry, the following one has already slid into its place, so
    // stepping on would skip it.
    if (Count() == before && current < Count() - 1) ++current;
    Show();
    return true;
}

bool ProcessesPage::Previous() {
    kxsup::p("Queue Dlg: Prev App\n");
    if (!Commit()) return false;
    if (current > 0) --current;
    Show();
    return true;
}

bool ProcessesPage::AddProcess() {
    kxsup::p("Queue Processes Dlg: Add App\n");
    if (Count() >= kMaxGroupMembers) return false;
    if (!Commit()) return false;
    current = Count();
    pending_ = EmptyProcess();
    pathEdit.clear();
    return true;
}

// Puts a blank entry in front of the shown one: with A, B and current 1 the list becomes A, blank,
// B and current stays 1. The blank is invalid until Commit stores a path, and disappears if Commit
// finds the text still empty.
bool ProcessesPage::InsertProcess() {
    kxsup::p("Queue Processes Dlg: Insert App\n");
    if (Count() >= kMaxGroupMembers) return false;
    if (!Commit()) return false;
    if (current > Count()) current = Count();
    list.processes.insert(list.processes.begin() + current, EmptyProcess());
    valid.insert(valid.begin() + current, false);
    pathEdit.clear();
    return true;
}

void ProcessesPage::RemoveProcess() {
    kxsup::p("Queue Processes Dlg: Remove App\n");
    // An empty edit makes Commit take its deleting branch, which returns true, so the result needs
    // no test. An unlisted entry is dropped just by stepping back.
    pathEdit.clear();
    Commit();
    if (current > 0) --current;
    Show();
}

void ProcessesPage::SetChain(int chain) {
    kxsup::p(chain ? "Queue Processes Dlg: Parallel Processes\n"
                   : "Queue Processes Dlg: Sequential Processes\n");
    list.chain = chain ? 1 : 0;
}
void ProcessesPage::SetAlone(bool alone) {
    kxsup::p("Queue Processes Dlg: App Alone\n");
    list.runMode = alone ? 1 : 0;
}

void ProcessesPage::ToggleMonitor() {
    kxsup::p("Queue Processes Dlg: Monitor/Control Process(es)\n");
    monitor = !monitor;
    if (monitor) noProcesses = false;
}

void ProcessesPage::ToggleNoProcesses() {
    kxsup::p("Queue Processes Dlg: No Process(es)\n");
    noProcesses = !noProcesses;
    if (noProcesses) monitor = false;
}

bool ProcessesPage::Accept() {
    kxsup::p("Queue Processes Dlg: OK\n");
    int number = kNoProcess;
    if (!noProcesses) {
        if (!Commit()) return false;
        if (Count() == 0) {
            Refuse(data_, "You have no applications configured.");
            return false;
        }
        if (std::find(valid.begin(), valid.end(), false) != valid.end()) {
            Refuse(data_, "One or more application entries do not consist of a valid file path "
                          "to an application.");
            return false;
        }
        // The tables are filled before work_ is touched, so when there is no room the queue keeps
        // its old settings. The data set's tables change here already, ahead of the queue dialog's
        // own Accept.
        number = AddTargetApps(data_.apps, list);
        if (number < 0) {
            Refuse(data_, "No space left to store the new application data");
            return false;
        }
    }
    work_.monitorProcesses = monitor;
    work_.noProcesses = noProcesses;
    work_.holdAll = holdAll;
    work_.launchApp = launchApp.substr(0, std::min<std::size_t>(launchApp.size(), 263));
    if (!noProcesses) {
        work_.appNumber = number;
        // runsGroup must agree with appNumber: the constructor uses it to choose between the group
        // and application tables.
        work_.runsGroup = Count() > 1;
    }
    return true;
}

// ---- Process Instructions ---------------------------------------------------

ProcessInstructionsPage::ProcessInstructionsPage(DataSet& data, OutputQueue& work)
    : params(work.params == " " ? std::string() : work.params), isFile(work.paramsNameFile),
      data_(data), work_(work) {
    kxsup::p("QueueRTI_Dlg(); wm_initdialog\n");
    kxsup::p("WRITE_PAGE_DATA\n");
    const auto programs = QueuePrograms(data.apps, work);
    // The first program the queue runs decides which utility is offered. foundLine_ and
    // foundUtility_ are kept so that Accept can tell whether the utility was changed.
    if (work.appNumber != kNoProcess && !programs.empty()) program_ = programs.front();
    if (!program_.empty()) {
        Associations assoc(data.Home(), data.Options().caption);
        if (assoc.Lookup(program_, foundLine_, foundUtility_)) utility = foundUtility_;
    }
}

bool ProcessInstructionsPage::Edit() {
    if (utility.empty() || Busy()) return false;
    // The utility gets the parameters text as one argument; no shell reads it.
    std::vector<std::string> argv{detail::NormalisePath(utility)};
    if (!params.empty()) argv.push_back(params);
    // child_ is kept so that Busy can hold back a second launch, and Accept, while the utility
    // runs.
    child_ = StartProgram(argv);
    return child_ != nullptr;
}

bool ProcessInstructionsPage::Busy() const {
    return child_ && child_->running();
}

bool ProcessInstructionsPage::Accept() {
    if (Busy()) return false;
    kxsup::p("Queue RTI Dlg: OK\n");
    const std::string text = params.substr(0, std::min<std::size_t>(params.size(), 259));
    if (isFile && !detail::FileExists(text)) {
        plat::message_box("The chosen parameter file has not been recognised.  This file does "
                          "not exist. Please click on the \"Launch...\" key to create it or "
                          "select another.",
                          data_.Options().caption, plat::kMbOk | plat::kMbIconError);
        return false;
    }
    // The association is written back just when utility differs from what Lookup gave, so an
    // untouched page leaves the stored line alone.
    if (!program_.empty() && utility != foundUtility_) {
        Associations assoc(data_.Home(), data_.Options().caption);
        assoc.Store(program_, foundLine_, utility);
    }
    work_.params = text;
    work_.paramsNameFile = isFile;
    return true;
}

} // namespace spoolcfg
