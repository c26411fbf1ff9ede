/*
 * Models the queue dialog, the pages opened from it and the short summaries of a queue's settings.
 * QueueDialogModel edits a copy of one output queue, and its Accept puts that copy into the shared
 * table. The pages write their fields into the work queue they were given from their own Accept.
 * The multi-job page is one level deeper: it writes into the Job Settings page's copy, which then
 * passes the values on. Follow-on queues are typed as names and turned into table positions by a
 * lookup.
 */
#include "spoolcfg/queue_pages.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "KxMonitor.h"
#include "paths.h"
#include "platform/notify.h"
#include "platform/sound.h"
#include "spoolcfg/associations.h"
#include "spoolcfg/field_check.h"
#include "spoolcfg/queue_list.h"

namespace spoolcfg {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kLineBuffer = 260;

// The cast to unsigned char matters: std::tolower is undefined for negative values, which plain
// char can give for bytes above 127.
std::string Lower(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// blanks can be narrowed: QueueDialogModel::Accept trims spaces alone from a queue name, so a tab
// stays.
std::string Trim(const std::string& text, const char* blanks = " \t") {
    const auto begin = text.find_first_not_of(blanks);
    if (begin == std::string::npos) return {};
    const auto end = text.find_last_not_of(blanks);
    return text.substr(begin, end - begin + 1);
}

std::string Cut(std::string text, std::size_t most) {
    if (text.size() > most) text.resize(most);
    return text;
}

void Box(const DataSet& data, const std::string& text, unsigned flags) {
    plat::message_box(text, data.Options().caption, plat::kMbOk | flags);
}

// A refusal that beeps, with the stop icon; `how` is task-modal or brought
// to the front.
void Refuse(const DataSet& data, const std::string& text, unsigned how = plat::kMbTaskModal) {
    plat::message_beep(plat::kMbIconError);
    Box(data, text, plat::kMbIconError | how);
}

// A refusal told in the editor's information box, without a beep.
void Tell(const DataSet& data, const std::string& text) {
    Box(data, text, plat::kMbIconInformation | plat::kMbTaskModal | plat::kMbSetForeground);
}

bool Ask(const DataSet& data, const std::string& text, unsigned icon) {
    return plat::message_box(text, data.Options().caption,
                             plat::kMbYesNo | icon | plat::kMbSetForeground) == plat::kIdYes;
}

// A path that exists as a folder or is absolute.
bool UsableFolder(const std::string& path) {
    return detail::DirExists(path) || detail::IsAbsolutePath(path);
}

// Finds an output queue by name without regard to case; -1 when none.
int FindQueue(const DataSet& data, const std::string& name) {
    // The typed name is trimmed but the stored names are not. Blank text matches nothing, not even
    // a queue without a name.
    const std::string wanted = Lower(Trim(name));
    if (wanted.empty()) return -1;
    for (std::size_t i = 0; i < data.tables.outputs.size(); ++i)
        if (Lower(data.tables.outputs[i].name) == wanted) return static_cast<int>(i);
    return -1;
}

// "<prefix>\n<text>", or the stand-in when the whole would not fit the
// line's buffer with `spare` characters to spare.
std::string Fitted(const std::string& prefix, const std::string& text, std::size_t spare,
                   const char* standIn) {
    if (prefix.size() + text.size() + spare >= kLineBuffer) return prefix + standIn;
    return prefix + text;
}

// The length is passed in because a signature can contain zero bytes, where a string length would
// stop short.
bool HasPrefix(const std::string& bytes, const char* magic, std::size_t n) {
    return bytes.size() >= n && std::memcmp(bytes.data(), magic, n) == 0;
}

// Judges a file by its first 64 bytes, not by its extension. A text marker must lie wholly within
// them, and a file that cannot be opened counts as having no icon.
bool DefaultIconProbe(const std::string& path) {
    std::ifstream in(detail::NormalisePath(path), std::ios::binary);
    if (!in) return false;
    std::string head(64, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    // Cutting to what was read keeps the zero padding of a short file out of the comparisons.
    head.resize(static_cast<std::size_t>(in.gcount()));
    if (HasPrefix(head, "\0\0\1\0", 4) || HasPrefix(head, "\x89PNG", 4) ||
        HasPrefix(head, "BM", 2) || HasPrefix(head, "GIF8", 4) ||
        HasPrefix(head, "\xFF\xD8\xFF", 3))
        return true;
    return head.find("/* XPM */") != std::string::npos || head.find("<svg") != std::string::npos;
}

// One probe serves the whole program; FileHasIcon calls through this pointer, so it must not be
// null.
IconProbe g_iconProbe = &DefaultIconProbe;

} // namespace

// 1 is the highest priority and 7 the lowest: 4 gives "Normal". A number outside that range gives
// empty text rather than reading past the table.
const char* PriorityName(int priority) {
    static constexpr std::array<const char*, 7> kNames = {
        "Highest", "High", "Above Normal", "Normal", "Below Normal", "Low", "Lowest"};
    if (priority < 1 || priority > 7) return "";
    return kNames[priority - 1];
}

// Passing null brings back DefaultIconProbe, which keeps g_iconProbe callable.
void SetIconProbe(IconProbe probe) {
    g_iconProbe = probe ? probe : &DefaultIconProbe;
}

// A path starting with a space is refused, while trailing blanks are dropped before the probe. The
// empty test comes first, so front() has a character to read.
bool FileHasIcon(const std::string& path) {
    const std::string trimmed = Trim(path);
    if (trimmed.empty() || path.front() == ' ') return false;
    return g_iconProbe(trimmed);
}

namespace {

template <typename Queues>
std::string NewFolder(const DataSet& data, int index, const char* folder, const char* stem,
                      const Queues& queues) {
    // Numbers are tried upward from index + 1 until a path is neither on disk nor used by a queue
    // in the given list. For index 2, with folder 3 present on disk and 4 held by a queue, the
    // result ends in 5. The folder is just named here, not created.
    const std::string base = data.Home() + "/" + folder + "/" + stem;
    for (int n = index + 1;; ++n) {
        const std::string path = base + " " + std::to_string(n);
        std::error_code ec;
        // With an error code passed in, exists() reports a failed query as absent instead of
        // throwing, and the path stays a candidate.
        if (fs::exists(detail::NormalisePath(path), ec)) continue;
        bool taken = false;
        // A queue may name a folder that does not exist yet, so the disk test alone could hand out
        // the same path twice.
        for (const auto& q : queues)
            taken = taken || q.hotDir == path;
        if (!taken) {
            kxsup::p("Created the path string \"%s\". Returning (void)\n", path.c_str());
            return path;
        }
    }
}

} // namespace

std::string Get_NewHotDir(const DataSet& data, int index) {
    kxsup::p("Get_NewHotDir ( )\n");
    return NewFolder(data, index, "Hot Folders", "Hot Folder", data.tables.outputs);
}

std::string Get_NewSPQDir(const DataSet& data, int index) {
    kxsup::p("Get_NewSPQDir ( )\n");
    return NewFolder(data, index, "Spreader Inputs", "Input", data.tables.spreaders);
}

// kNoProcess is tested before the range, so it gives NoProcess rather than None. For a group,
// appNumber indexes the group table, whose chain flag separates parallel from series.
ProcessIcon QueueProcessIcon(const DataSet& data, const OutputQueue& q) {
    if (q.noProcesses || q.appNumber == kNoProcess) return ProcessIcon::NoProcess;
    if (q.appNumber < 0 || q.appNumber >= kMaxApps) return ProcessIcon::None;
    if (q.runsGroup)
        return data.apps.groups[q.appNumber].chain ? ProcessIcon::GroupParallel
                                                   : ProcessIcon::GroupSeries;
    return ProcessIcon::Application;
}

// ---- summary lines --------------------------------------------------------

std::string InputsLine(const OutputQueue& q) {
    std::string text;
    // A single space counts as empty here, as it does for the parameter text.
    if (q.hotDir.empty() || q.hotDir == " ")
        text = "No input directories.";
    else
        text = Fitted("Get jobs to queue from the directory:\n", q.hotDir, 20, "[name too long]");
    if (q.includeSubdirs) text += "\nand its sub-directories.";
    return text;
}

std::string ThumbnailLine(const OutputQueue& q) {
    if (Trim(q.thumbnailDir).empty()) return "No thumbnail image directory specified.";
    return Fitted("Get thumbnail images from the directory:\n", q.thumbnailDir, 20,
                  "[name too long]");
}

std::string JobSettingsLine(const OutputQueue& q) {
    std::string text;
    if (q.initialState == 7) text = "Suspend jobs on arrival.";
    if (q.copies > 1)
        text += (text.empty() ? "Run " : ", run ") + std::to_string(q.copies) + " copies per job";
    if (!text.empty()) text += ". ";
    text += std::string("Default priority is '") + PriorityName(q.priority) + "'.";
    if (q.jobsAtATime > 1) text += " Process " + std::to_string(q.jobsAtATime) + " jobs at a time.";
    return text;
}

// This summary also changes the queue: with noProcesses set it resets appNumber to kNoProcess,
// which is why q is not const. ProcessesPage::Accept leaves appNumber as it was in that case.
std::string ProcessesLine(const DataSet& data, OutputQueue& q) {
    if (q.noProcesses) {
        q.appNumber = kNoProcess;
        return "No processes queue.";
    }
    if (q.appNumber >= 0 && q.appNumber < kMaxApps && q.runsGroup) {
        const GroupEntry& g = data.apps.groups[q.appNumber];
        return std::to_string(g.count) +
               (g.chain ? " processes running in parallel." : " processes running in series.");
    }
    // The range tests must come first, because the later ones use appNumber as a table index.
    if (q.appNumber < 0 || q.appNumber >= kMaxApps || !data.apps.apps[q.appNumber].used ||
        data.apps.apps[q.appNumber].path.empty())
        return "No processes.";
    return Fitted("Run the process:\n", data.apps.apps[q.appNumber].path, 5, "[name too long]");
}

std::string InstructionsLine(const OutputQueue& q) {
    if (q.params.empty() || q.params == " ") return "No parameters.";
    if (!q.paramsNameFile)
        return Fitted("Using the parameters:\n", q.params, 5, "[string too long]");
    return Fitted("Using the file:\n", q.params, 5, "[name too long]");
}

std::string CleanUpLine(const DataSet& data, const OutputQueue& q) {
    switch (q.completionAction) {
    case kActionRecycle:
        return "Send jobs to the recycle bin.";
    case kActionNothing:
        return "Leave jobs where they are.";
    case kActionMoveToDone:
        return "Move jobs to:\n" + q.doneDir;
    case kActionDelete:
        return "Delete jobs.";
    default:
        break;
    }
    const auto& outputs = data.tables.outputs;
    // A value that matched no fixed action is a zero-based position in the output table; one past
    // its end gives empty text.
    if (q.completionAction >= 0 && q.completionAction < static_cast<int>(outputs.size()))
        return "Pass jobs to \"" + outputs[q.completionAction].name + "\".";
    return "";
}

std::string ResourceLine(const OutputQueue& q) {
    if (q.mutexGroup.empty() && q.outputIdentity.empty())
        return "This queue runs independently of all others.";
    std::string text = q.mutexGroup.empty() ? "Not a member of a mutex group.\n"
                                            : "Member of the \"" + q.mutexGroup + "\" group, \n";
    text += q.outputIdentity.empty() ? "with no output identity string.\n"
                                     : "with output identity \"" + q.outputIdentity + "\".\n";
    return text;
}

std::string MultiJobLine(const OutputQueue& q) {
    if (q.jobsAtATime <= 1) return "Process jobs individually.";
    if (q.timeoutAction == kTimeoutNever)
        return "Process " + std::to_string(q.jobsAtATime) + " jobs at a time.";
    char head[128];
    // The wait is split into minutes and two-digit seconds, so 125 seconds reads 2:05.
    std::snprintf(head, sizeof head, "Wait up to %d:%02d minutes for %d jobs, then ",
                  q.timeoutSeconds / 60, q.timeoutSeconds % 60, q.jobsAtATime);
    std::string text = head;
    switch (q.timeoutAction) {
    case kTimeoutProcess:
        return text + "process any waiting jobs anyway.";
    case kTimeoutMove:
        return text + "move waiting jobs to another directory.";
    case kTimeoutRecycle:
        return text + "send all waiting jobs to the recycle bin.";
    case kTimeoutDelete:
        return text + "delete all waiting jobs.";
    case kTimeoutPassUnchosen:
        return text;
    default:
        // The value is a zero-based queue position, shown counted from one: 2 gives "queue 3".
        return text + "move waiting jobs to queue " + std::to_string(q.timeoutAction + 1) + ".";
    }
}

// ---- the queue dialog -----------------------------------------------------

QueueDialogModel::QueueDialogModel(DataSet& data, int index)
    : data_(data), index_(index),
      isNew_(index < 0 || index >= static_cast<int>(data.tables.outputs.size())) {
    kxsup::p("TargetMan_Dlg(); wm_initdialog\n");
    kxsup::p("Open Page %d\n", index);
    if (!isNew_) {
        work = data.tables.outputs[index];
    } else {
        kxsup::p("LOAD_NEW_PAGE_DATA\n");
        // Whatever out-of-range index came in, the new queue takes the next free position, which
        // is where Accept appends it and where the folder numbering starts.
        index_ = static_cast<int>(data.tables.outputs.size());
        work = OutputQueue{};
        work.name = kNewQueueName;
        work.hotDir = Get_NewHotDir(data, index_);
        work.doneDir = data.Home() + "/Done";
        work.timeoutDir = data.Home() + "/Timed Out Waiting";
        work.timeoutOverwrite = true;
        work.holdAll = false;
        work.oldMessages = 0;
        work.snapshotNumber = -1;
        work.position = index_;
    }
    // For a monitored queue the word "Monitor" takes the place of a folder, and Accept skips the
    // folder check for such a queue.
    if (work.monitorProcesses && work.hotDir.find("Monitor") == std::string::npos)
        work.hotDir = "Monitor";
    if (work.hidden) work.errorSuspend = false;
    name = work.name;
    // A stored icon file that has since gone, or no longer holds an image, is dropped from the
    // copy.
    if (!work.iconFile.empty() && !FileHasIcon(work.iconFile)) work.iconFile.clear();
}

bool QueueDialogModel::HasOwnIcon() const {
    return FileHasIcon(work.iconFile);
}

// Carries the switch flag over to the stored queues in the same mutex group, so the members agree.
// It writes to the table at once, not to the copy, and must follow IdentityPage::Accept, which
// sets both values in work. Group names are compared with case here.
void QueueDialogModel::IdentityClosed() {
    for (OutputQueue& q : data_.tables.outputs)
        if (q.mutexGroup == work.mutexGroup) q.switchQueue = work.switchQueue;
}

void QueueDialogModel::InputsClosed() {
    if (!FileHasIcon(work.iconFile)) work.iconFile.clear();
}

// The checks run from the name to the duplicate test, and the table is written after the last of
// them. A missing parameter file is reported but does not stop the save; a bad name, an unusable
// folder or a missing process does.
bool QueueDialogModel::Accept() {
    kxsup::p("Queue Dlg: Done\n");
    kxsup::p("Close Page %d \n", index_);
    // The name is cut before trimming, so trimming also removes a space left at the cut.
    const std::string taken = Trim(Cut(name, 255), " ");
    if (taken.empty() || taken == kNewQueueName) {
        Refuse(data_, "You must enter a name for this queue before continuing.");
        return false;
    }
    if (taken.find_first_of("/\\\":*?<>|") != std::string::npos) {
        Refuse(data_, "The name of a queue cannot contain any of the following characters: / \\ "
                      "\" : * ? < > |");
        return false;
    }
    if (work.paramsNameFile && !detail::FileExists(work.params))
        Box(data_,
            "The chosen parameter file has not been recognised.  This file does not exist. This "
            "will be saved as a string only.",
            plat::kMbIconInformation);
    if (!work.monitorProcesses && !UsableFolder(work.hotDir)) {
        Tell(data_, "The chosen hot directory is not a valid path name.  Please correct the "
                    "entry or select an existing directory using the chooser.");
        return false;
    }
    if (!work.noProcesses && work.appNumber == kNoProcess) {
        Refuse(data_, "You have no applications configured.  Cannot save this queue.",
               plat::kMbSetForeground);
        return false;
    }
    int other = -1;
    // index_ leaves this queue out of the comparison; for a new queue it equals the table size and
    // leaves nothing out.
    if (!Check_UniqueQueueName(data_, taken, index_, &other)) {
        Refuse(data_,
               "This queue has the same name as queue " + std::to_string(other + 1) +
                   ".  Cannot save this queue.",
               plat::kMbSetForeground);
        return false;
    }
    work.name = taken;
    work.position = index_;
    auto& outputs = data_.tables.outputs;
    // A position past the end appends a new queue. Otherwise the stored one is replaced whole, so
    // a field changed in the table meanwhile is overwritten by the copy.
    if (index_ >= static_cast<int>(outputs.size()))
        outputs.push_back(work);
    else
        outputs[index_] = work;
    return true;
}

// ---- Identity --------------------------------------------------------------

IdentityPage::IdentityPage(const DataSet& data, OutputQueue& work)
    : mutexGroup(work.mutexGroup), outputIdentity(work.outputIdentity),
      switchQueue(work.switchQueue != 0), data_(data), work_(work) {
    kxsup::p("QueueIdentity_Dlg(); wm_initdialog\n");
    kxsup::p("WRITE_PAGE_DATA\n");
}

namespace {

// Collects the differing values of one text field. Blank values are left out, and of spellings
// that differ in case the first is kept: "Press A" followed by "press a" gives just "Press A".
std::vector<std::string> Distinct(const DataSet& data, std::string OutputQueue::*field) {
    std::vector<std::string> names, lowered;
    for (const OutputQueue& q : data.tables.outputs) {
        const std::string& value = q.*field;
        if (Trim(value).empty()) continue;
        const std::string low = Lower(value);
        if (std::find(lowered.begin(), lowered.end(), low) != lowered.end()) continue;
        lowered.push_back(low);
        names.push_back(value);
    }
    return names;
}

} // namespace

std::vector<std::string> IdentityPage::MutexGroups() const {
    return Distinct(data_, &OutputQueue::mutexGroup);
}

std::vector<std::string> IdentityPage::OutputIdentities() const {
    return Distinct(data_, &OutputQueue::outputIdentity);
}

bool IdentityPage::Accept() {
    kxsup::p("Queue Identity Dlg: OK\n");
    // The fields hold 64 characters; longer text is cut.
    std::string group = Cut(mutexGroup, 260);
    std::string identity = Cut(outputIdentity, 260);
    if (Trim(group).empty()) group.clear();
    if (Trim(identity).empty()) identity.clear();
    work_.mutexGroup = Cut(group, 64);
    // The switch flag applies within a group, so it is stored as 0 when the group is blank.
    work_.switchQueue = !work_.mutexGroup.empty() && switchQueue ? 1 : 0;
    work_.outputIdentity = Cut(identity, 64);
    return true;
}

// ---- Inputs ----------------------------------------------------------------

InputsPage::InputsPage(const DataSet& data, OutputQueue& work)
    : hotDir(work.hotDir), includeSubdirs(work.includeSubdirs), iconFile(work.iconFile),
      data_(data), work_(work) {
    kxsup::p("QueueInputs_Dlg(); wm_initdialog\n");
    kxsup::p("WRITE_PAGE_DATA\n");
}

bool InputsPage::ChangeIcon(const std::string& path) {
    if (!FileHasIcon(path)) {
        Box(data_, "The file selected did not contain a valid icon or bitmap.",
            plat::kMbIconInformation);
        // A bad choice also removes the icon chosen before.
        iconFile.clear();
        return false;
    }
    iconFile = path;
    return true;
}

bool InputsPage::Accept() {
    kxsup::p("Queue Inputs Dlg: OK\n");
    // A short path gets no drive root (":\"): paths here have no drive letters.
    std::string path = Cut(hotDir, 259);
    if (!work_.monitorProcesses && !UsableFolder(path)) {
        Tell(data_, "The chosen hot directory is not a valid path name.  Please correct the "
                    "entry or select an existing directory using the chooser.");
        return false;
    }
    work_.hotDir = path;
    work_.includeSubdirs = includeSubdirs;
    work_.iconFile = iconFile;
    return true;
}

// ---- Thumbnail Image Directory --------------------------------------------

bool ThumbnailDirsClash(const std::string& a, const std::string& b) {
    auto skip = [](const std::string& s) {
        const auto at = s.find_first_not_of(" \t");
        return at == std::string::npos ? std::string() : detail::NormalisePath(s.substr(at));
    };
    const std::string x = Lower(skip(a)), y = Lower(skip(b));
    // A blank directory means none is set, so it clashes with nothing.
    if (x.empty() || y.empty()) return false;
    const std::string& shorter = x.size() <= y.size() ? x : y;
    const std::string& longer = x.size() <= y.size() ? y : x;
    if (longer.compare(0, shorter.size(), shorter) != 0) return false;
    // A shared beginning is a clash at a folder boundary alone: /a/b clashes with /a/b and /a/b/c,
    // but not with /a/bc, where the next character is c.
    return longer.size() == shorter.size() || longer[shorter.size()] == '/';
}

ThumbnailPage::ThumbnailPage(const DataSet& data, OutputQueue& work, int index)
    : dir(work.thumbnailDir), data_(data), work_(work), index_(index) {
    kxsup::p("QueueLowResImageDir_Dlg(); wm_initdialog\n");
    kxsup::p("WRITE_PAGE_DATA\n");
}

bool ThumbnailPage::Accept() {
    kxsup::p("Queue Inputs Dlg: OK\n");
    const std::string taken = Cut(dir, 259);
    const auto& outputs = data_.tables.outputs;
    for (int i = 0; i < static_cast<int>(outputs.size()); ++i) {
        // The queue's own stored directory is skipped, so that leaving it unchanged does not count
        // as a clash.
        if (i == index_) continue;
        if (ThumbnailDirsClash(taken, outputs[i].thumbnailDir)) {
            Box(data_,
                "The thumbnail directory should not be the parent or a child of another "
                "thumbnail directory or be the same as another thumbnail directory.",
                plat::kMbIconWarning);
            return false;
        }
    }
    // Blank is accepted and means no thumbnail directory.
    if (!Trim(taken).empty() && !UsableFolder(taken)) {
        Tell(data_, "The chosen directory is not a valid path name.  Please correct the entry "
                    "or select an existing directory using the chooser.");
        return false;
    }
    work_.thumbnailDir = taken;
    return true;
}

// ---- Job Settings -----------------------------------------------------------

JobSettingsPage::JobSettingsPage(const DataSet& data, OutputQueue& work)
    : copy(work), copies(std::to_string(work.copies)), countDown(std::to_string(work.countDown)),
      filterExtensions(work.filterExtensions), excludeDir(work.excludeDir), data_(data),
      work_(work) {
    kxsup::p("QueueJobSettings_Dlg(); wm_initdialog\n");
    kxsup::p("WRITE_PAGE_DATA\n");
    // Values 1 and 7 are treated alike on this page. Accept stores 7 or 0, so a stored 1 comes
    // back as 7.
    if (copy.initialState == 1) copy.initialState = 7;
}

void JobSettingsPage::ToggleActiveOnly() {
    kxsup::p("Queue Job Settings Dlg: Display Low Res During Job Active Only\n");
    copy.thumbnailActiveOnly = !copy.thumbnailActiveOnly;
}

void JobSettingsPage::ToggleThumbnailAll() {
    kxsup::p("Queue Job Settings Dlg: Display Low Res\n");
    // While thumbnailActiveOnly is on, this toggle does nothing and the arrival flag keeps its
    // value.
    if (!copy.thumbnailActiveOnly) copy.thumbnailOnArrival = !copy.thumbnailOnArrival;
}

// Keeps bits 16, 32, 64 and 128 and clears the rest, including bit 1 that SetExclude sets: 321
// becomes 64 here and 65 there.
void JobSettingsPage::SetInclude() {
    copy.filterFlags &= (16 | 32 | 64 | 128);
}

void JobSettingsPage::SetExclude() {
    copy.filterFlags &= (16 | 32 | 64 | 128);
    copy.filterFlags |= 1;
}

// Bits 64 and 128 take turns: 129 becomes 65, and 65 becomes 129. Setting 64 also clears 256.
void JobSettingsPage::ToggleDelete() {
    if (!(copy.filterFlags & 64)) {
        copy.filterFlags &= ~(64 | 128 | 256);
        copy.filterFlags |= 64;
    } else {
        copy.filterFlags &= ~64;
        copy.filterFlags |= 128;
    }
}

void JobSettingsPage::ExcludeDirChosen(const std::string& dir) {
    excludeDir = dir;
    // Choosing a folder clears bit 16 and sets bit 32, whichever was set before: 17 becomes 33.
    copy.filterFlags &= ~16;
    copy.filterFlags |= 32;
}

bool JobSettingsPage::Accept() {
    kxsup::p("Queue Job Settings Dlg: OK\n");
    const std::string& caption = data_.Options().caption;
    // failedField names the refused box: 0 for copies, 1 for the countdown, and -1 when no number
    // was refused.
    failedField = -1;
    auto fail = [this](int field) {
        failedField = field;
        return false;
    };
    if (!CheckFieldValue(copies, &copy.copies, 1, 10000, caption).taken) return fail(0);
    if (!CheckFieldValue(countDown, &copy.countDown, 1, 10000, caption).taken) return fail(1);
    work_.copies = copy.copies;
    work_.priority = copy.priority;
    work_.initialState = copy.initialState == 7 ? 7 : 0;
    work_.jobGrouping = copy.jobGrouping;
    work_.openFileRule = copy.openFileRule;
    work_.thumbnailOnArrival = copy.thumbnailOnArrival;
    work_.countDown = copy.countDown;
    // MultiJobPage::Accept leaves these five fields in copy. They reach the work queue here, so
    // closing that page alone does not change it.
    work_.jobsAtATime = copy.jobsAtATime;
    work_.timeoutAction = copy.timeoutAction;
    work_.timeoutSeconds = copy.timeoutSeconds;
    work_.timeoutDir = copy.timeoutDir;
    work_.timeoutOverwrite = copy.timeoutOverwrite;
    work_.thumbnailActiveOnly = copy.thumbnailActiveOnly;
    work_.hidden = copy.hidden;
    work_.filterFlags = copy.filterFlags;
    work_.filterExtensions = Cut(filterExtensions, 259);
    // A short path gets no drive root (":\"): paths here have no drive letters.
    work_.excludeDir = Cut(excludeDir, 259);
    if (!Trim(work_.excludeDir).empty() && !UsableFolder(work_.excludeDir)) {
        Tell(data_, "The chosen Filter directory for excluded files is not a valid path name.  "
                    "Please correct the entry or select an existing directory using the "
                    "chooser.");
        return false;
    }
    if (!Trim(work_.includeDir).empty() && !UsableFolder(work_.includeDir)) {
        Tell(data_, "The chosen Filter directory for included files is not a valid path name.  "
                    "Please correct the entry or select an existing directory using the "
                    "chooser.");
        return false;
    }
    return true;
}

// ---- Multi-Job Settings ---------------------------------------------------

MultiJobPage::MultiJobPage(const DataSet& data, OutputQueue& jobPage, int index)
    : jobs(std::to_string(jobPage.jobsAtATime)),
      minutes(std::to_string(jobPage.timeoutSeconds / 60)),
      seconds(std::to_string(jobPage.timeoutSeconds % 60)),
      forceOverwrite(jobPage.timeoutOverwrite), action(jobPage.timeoutAction),
      rememberedQueue(jobPage.timeoutAction >= 0 ? jobPage.timeoutAction : -1),
      rememberedAction(jobPage.timeoutAction == kTimeoutNever ? kTimeoutProcess
                                                              : jobPage.timeoutAction),
      data_(data), jobPage_(jobPage), index_(index) {
    kxsup::p("QueueMultiJobSettings_Dlg(); wm_initdialog\n");
    kxsup::p("WRITE_PAGE_DATA\n");
    // TargetText reads action and jobPage_, so it is called once both are set.
    target = TargetText();
}

std::string MultiJobPage::TargetText() const {
    if (action == kTimeoutMove) return jobPage_.timeoutDir;
    if (action >= 0 && action < static_cast<int>(data_.tables.outputs.size()))
        return data_.tables.outputs[action].name;
    return {};
}

bool MultiJobPage::TimeoutEnabled() const {
    // atoi gives 0 for text that is not a number, so such an entry disables the timeout controls,
    // as 1 does.
    return std::atoi(jobs.c_str()) > 1 && action != kTimeoutNever;
}

bool MultiJobPage::TargetEnabled() const {
    return TimeoutEnabled() &&
           (action == kTimeoutPassUnchosen || action == kTimeoutMove || action >= 0);
}

// A negative number means no choice and changes nothing. The warning about choosing the current
// queue does not undo the choice; Accept asks again before keeping it.
void MultiJobPage::QueueChosen(int queue) {
    if (queue < 0) return;
    action = queue;
    rememberedQueue = queue;
    if (queue == index_)
        Box(data_,
            "Warning: The chosen follow on queue is also the current queue.  Jobs will not be "
            "moved out of this queue given the current setting.",
            plat::kMbIconWarning | plat::kMbSetForeground);
    target = TargetText();
}

bool MultiJobPage::Accept() {
    kxsup::p("Queue Multi Job Settings Dlg: OK\n");
    const std::string& caption = data_.Options().caption;
    failedField = -1;
    auto fail = [this](int field) {
        failedField = field;
        return false;
    };
    // The values stored in the Job Settings page copy are what Yes puts back.
    int count = jobPage_.jobsAtATime, mins = jobPage_.timeoutSeconds / 60,
        secs = jobPage_.timeoutSeconds % 60;
    if (!CheckFieldValue(jobs, &count, 1, 16, caption).taken) return fail(0);
    // With one job at a time there is nothing to wait for, so the timeout is switched off whatever
    // was chosen. The minutes and seconds are still checked.
    if (count == 1) action = kTimeoutNever;
    if (!CheckFieldValue(minutes, &mins, 0, 1440, caption).taken) return fail(1);
    if (!CheckFieldValue(seconds, &secs, 0, 60, caption).taken) return fail(2);
    if (action == kTimeoutPassUnchosen) {
        Box(data_,
            "No queue for passing waiting jobs to has been chosen.  Cannot continue with save.",
            plat::kMbIconError);
        return false;
    }
    jobPage_.jobsAtATime = count;
    // Seconds may be 60: 2 minutes and 60 seconds store 180, which the page shows as 3 and 0 when
    // reopened.
    jobPage_.timeoutSeconds = mins * 60 + secs;
    const std::string text = Cut(target, 259);
    if (action == kTimeoutMove) {
        jobPage_.timeoutAction = action;
        if (!UsableFolder(text)) {
            Tell(data_, "The chosen follow on directory is not a valid path name.  Please "
                        "correct the entry or select an existing directory using the chooser.");
            return false;
        }
        jobPage_.timeoutDir = text;
        jobPage_.timeoutOverwrite = forceOverwrite;
        return true;
    }
    // The directory and unchosen cases are dealt with above, so a negative action left here needs
    // no target.
    if (action < 0) {
        jobPage_.timeoutAction = action;
        jobPage_.timeoutOverwrite = forceOverwrite;
        return true;
    }
    jobPage_.timeoutAction = action;
    // The text decides, not the position in action: a name typed after a queue was chosen replaces
    // that choice. The lookup ignores case.
    const int found = FindQueue(data_, text);
    if (found < 0) {
        Tell(data_, "The chosen follow on queue has not been recognised.  Please correct the "
                    "entry or select another.");
        return false;
    }
    if (found == index_ &&
        !Ask(data_,
             "The chosen follow on queue is also the current queue.  Are you sure you want to "
             "keep re-queuing files infinitely in this queue?",
             plat::kMbIconError))
        return false;
    jobPage_.timeoutAction = found;
    jobPage_.timeoutOverwrite = forceOverwrite;
    return true;
}

// ---- Clean-Up ----------------------------------------------------------------

CleanUpPage::CleanUpPage(const DataSet& data, OutputQueue& work, int index)
    : copy(work), data_(data), work_(work), index_(index) {
    kxsup::p("AfterAction_Dlg(); wm_initdialog\n");
    kxsup::p("WRITE_PAGE_DATA\n");
    // The delay is held in seconds: 93784 splits into 1 day, 2 hours, 3 minutes and 4 seconds, and
    // Accept adds the parts up again.
    const int t = work.completedDelay;
    days = std::to_string(t / 86400);
    hours = std::to_string(t % 86400 / 3600);
    mins = std::to_string(t % 3600 / 60);
    secs = std::to_string(t % 60);
    limit = std::to_string(work.doneFileLimit);
    if (copy.completionAction == kActionMoveToDone)
        target = copy.doneDir;
    else if (copy.completionAction >= 0 &&
             copy.completionAction < static_cast<int>(data.tables.outputs.size()))
        target = data.tables.outputs[copy.completionAction].name;
}

void CleanUpPage::ChooseAction(int value) {
    copy.completionAction = value;
    if (value == kActionMoveToDone)
        target = copy.doneDir;
    else if (value == kActionPassUnchosen)
        target.clear();
    // For kActionPassUnchosen the target has just been cleared; with an old queue name left in it,
    // this lookup would turn the action back into that queue.
    ReadEdit(false);
}

void CleanUpPage::TakeEdit(const std::string& text) {
    // Text is ignored while the action has no target, so target keeps what it held.
    if (!TargetEnabled()) return;
    target = text;
    ReadEdit(false);
}

void CleanUpPage::QueueChosen(int queue) {
    if (queue < 0 || queue >= static_cast<int>(data_.tables.outputs.size())) return;
    copy.completionAction = queue;
    target = data_.tables.outputs[queue].name;
}

// Settles what was typed and shows it as stored: with "press b" typed and a queue named "Press B",
// the action becomes that queue's position and target its exact name. An unknown name gives way to
// the queue chosen before, or to empty text if there was none.
void CleanUpPage::ReadTarget() {
    ReadEdit(false);
    const int action = copy.completionAction;
    const auto& outputs = data_.tables.outputs;
    if (action == kActionMoveToDone)
        target = copy.doneDir;
    else if (action == kActionPassUnchosen)
        target.clear();
    else if (action >= 0 && action < static_cast<int>(outputs.size()))
        target = outputs[action].name;
}

bool CleanUpPage::TargetEnabled() const {
    return copy.completionAction == kActionMoveToDone ||
           copy.completionAction == kActionPassUnchosen || copy.completionAction >= 0;
}

std::string CleanUpPage::TargetCaption() const {
    if (copy.completionAction == kActionMoveToDone) return "Done Directory:";
    if (copy.completionAction == kActionPassUnchosen || copy.completionAction >= 0)
        return "Next queue:";
    return "";
}

// Turns target into a done directory or a queue position. Without checks it is silent and an
// unknown name leaves the action alone, which suits a half-typed entry; with checks an unusable
// folder or unknown queue is refused. Both modes change copy, not work_.
bool CleanUpPage::ReadEdit(bool checks) {
    const int action = copy.completionAction;
    if (action == kActionMoveToDone) {
        // A short path gets no drive root (":\"): paths here have no drive letters.
        const std::string text = Cut(target, 259);
        if (checks && !UsableFolder(text)) {
            Tell(data_, "The chosen done directory for completed files is not a valid path "
                        "name.  Please correct the entry or select an existing directory using "
                        "the chooser.");
            return false;
        }
        copy.doneDir = text;
        return true;
    }
    // Fixed actions without a target succeed at once and leave the text unread.
    if (action != kActionPassUnchosen && action < 0) return true;
    const int found = FindQueue(data_, target);
    if (!checks) {
        if (found >= 0) copy.completionAction = found;
        return true;
    }
    if (found < 0) {
        Tell(data_, "The chosen follow on queue has not been recognised.  Please correct the "
                    "entry or select another.");
        return false;
    }
    if (found == index_ &&
        !Ask(data_,
             "The chosen follow on queue is also the current queue.  Are you sure you want to "
             "keep re-queuing files infinitely in this queue?",
             plat::kMbIconError))
        return false;
    copy.completionAction = found;
    return true;
}

bool CleanUpPage::Accept() {
    kxsup::p("Queue Dlg: Done\n");
    failedField = -1;
    // The target is settled first, and its refusal leaves failedField at -1; 0 to 4 name days,
    // hours, minutes, seconds and the file limit. work_ is written after the last check, so a
    // refused page leaves the queue as it was.
    if (!ReadEdit(true)) return false;
    const std::string& caption = data_.Options().caption;
    auto fail = [this](int field) {
        failedField = field;
        return false;
    };
    // The values the page opened with are what Yes puts back.
    const int t = work_.completedDelay;
    int d = t / 86400, h = t % 86400 / 3600, m = t % 3600 / 60, s = t % 60, l = work_.doneFileLimit;
    if (!CheckFieldValue(days, &d, 0, 31, caption).taken) return fail(0);
    if (!CheckFieldValue(hours, &h, 0, 24, caption).taken) return fail(1);
    if (!CheckFieldValue(mins, &m, 0, 60, caption).taken) return fail(2);
    if (!CheckFieldValue(secs, &s, 0, 60, caption).taken) return fail(3);
    if (!CheckFieldValue(limit, &l, 1, 30000, caption).taken) return fail(4);
    // The upper limits may be reached, so the parts can overlap: 24 hours is stored as 86400 and
    // shown next time as 1 day.
    copy.completedDelay = d * 86400 + h * 3600 + m * 60 + s;
    copy.doneFileLimit = l;
    work_.completionAction = copy.completionAction;
    work_.doneDir = copy.doneDir;
    work_.beepOnComplete = copy.beepOnComplete;
    work_.forceOverwrite = copy.forceOverwrite;
    work_.errorAlert = copy.errorAlert;
    work_.errorSuspend = copy.errorSuspend;
    work_.completedDelay = copy.completedDelay;
    work_.limitDoneFiles = copy.limitDoneFiles;
    work_.doneFileLimit = copy.doneFileLimit;
    return true;
}

} // namespace spoolcfg
