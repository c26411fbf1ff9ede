// "Queues.cfg": one line per queue, Spreader input queues first. Field
// layout and reading rules as the spool engine, the console and the Spreader
// expect them; see records.h for the fields.
#include <algorithm>
#include <cctype>

#include "paths.h"
#include "spool/fields.h"
#include "spoolcfg/files.h"

namespace spoolcfg {
namespace {

using spool::FieldReader;
using spool::IntOr;

// Undoes what Out does when writing: a lone space stands for an empty text. Longer runs of spaces
// and texts that merely begin with a space are kept as they are.
std::string Text(std::string_view field) {
    return field == " " ? std::string() : std::string(field);
}

// Stricter than Text: a field that begins with a space counts as empty whatever follows, so " abc"
// gives "". Used for the exclude folder and the launch application.
std::string TextFirst(std::string_view field) {
    return !field.empty() && field[0] == ' ' ? std::string() : std::string(field);
}

// Here a field is on unless it is empty or begins with '0', so "1", "2" and "x" are on. Flag1
// accepts only a leading '1'; swapping the two changes how odd values are read.
bool Flag(std::string_view field) {
    return !field.empty() && field[0] != '0';
}

bool Flag1(std::string_view field) {
    return !field.empty() && field[0] == '1';
}

// Out-of-range numbers are pulled to the nearer limit instead of rejected: priority 9 becomes 7, 0
// becomes 1.
int Clamp(int value, int low, int high) {
    return std::clamp(value, low, high);
}

std::string Out(const std::string& text) {
    return text.empty() ? std::string(" ") : text;
}

// The line at `from` is counted too, so the result includes the line where reading stopped. Blank
// lines at the end of the file add nothing.
int NonEmptyFrom(const std::vector<std::string_view>& lines, std::size_t from) {
    int n = 0;
    for (std::size_t i = from; i < lines.size(); ++i)
        if (!lines[i].empty()) ++n;
    return n;
}

// Must equal the number of entries in the field list of FormatOutputLine; CutShort measures a lone
// output line against it.
constexpr int kOutputLineFields = 42;

int FieldCount(std::string_view line) {
    FieldReader r(line);
    int n = 0;
    while (r.Next())
        ++n;
    return n;
}

// Mends a loss of data: a queue file cut short in its last line is reported
// instead of read, as saving over it would lose the cut queue's settings.
// A last output line without its line end lacks fields when the other
// output lines have more, or, alone, holds more than the eight mandatory
// fields (the shortest older form) and fewer than a whole line.
bool CutShort(const std::vector<std::string_view>& lines, std::size_t last) {
    const int count = FieldCount(lines[last]);
    int widest = 0;
    for (std::size_t i = 0; i < last; ++i) {
        FieldReader r(lines[i]);
        int fields = 0;
        std::optional<std::string_view> field;
        bool spreader = false;
        while ((field = r.Next())) {
            ++fields;
            // The process number is field 4, or field 3 in lines without the subdirectory flag, so
            // the marker is looked for among the first four fields. Spreader lines are short by
            // design and must not set the width expected of output lines.
            if (fields <= 4 && IntOr(*field, 0) == kSpreaderMarker) spreader = true;
        }
        if (!spreader) widest = std::max(widest, fields);
    }
    if (widest > 0) return count < widest;
    return count > 8 && count < kOutputLineFields;
}

void Note(ReadNotes* notes, std::string text) {
    if (notes) notes->push_back(std::move(text));
}

// Reads the fields after field 8 of an output queue line.
void ReadOptionalFields(FieldReader& r, OutputQueue& q, const std::string& home) {
    auto f = r.Next();
    if (!f) {
        // This overrides the completion action already taken from field 6: a line that ends before
        // the done folder gets the default folder and no follow-on action.
        q.completionAction = kActionNothing;
        q.doneDir = detail::HomeFolder(home, "Done");
    } else {
        q.doneDir = Text(*f);
    }
    if ((f = r.Next())) q.beepOnComplete = Flag(*f);
    if ((f = r.Next())) q.forceOverwrite = Flag(*f);
    if ((f = r.Next())) q.errorAlert = Flag(*f);
    if ((f = r.Next())) q.errorSuspend = Flag(*f);
    if ((f = r.Next())) q.completedDelay = Clamp(IntOr(*f, 0), 0, 2678400);
    if ((f = r.Next())) q.mutexGroup = Text(*f);
    if ((f = r.Next())) q.outputIdentity = Text(*f);
    if ((f = r.Next())) {
        const int state = IntOr(*f, 0);
        // Only two states leave here: 1 and 7 both become 7, anything else becomes 0.
        q.initialState = state == 1 || state == 7 ? 7 : 0;
    }
    if ((f = r.Next())) q.jobGrouping = Flag(*f);
    if ((f = r.Next())) q.thumbnailOnArrival = Flag(*f);
    if ((f = r.Next())) q.countDown = Clamp(IntOr(*f, 1), 1, 10000);
    if ((f = r.Next())) q.jobsAtATime = Clamp(IntOr(*f, 1), 1, 16);
    if ((f = r.Next())) q.oldMessages = Flag(*f) ? 1 : 0;
    if ((f = r.Next())) {
        const int action = IntOr(*f, kTimeoutNever);
        q.timeoutAction = action > 200 || action < -6 ? kTimeoutNever : action;
    }
    // The field is consumed even when the queue never times out, because Next runs before the
    // second test. Reversing the two conditions would shift every later field by one.
    if ((f = r.Next()) && q.timeoutAction != kTimeoutNever)
        q.timeoutSeconds = Clamp(IntOr(*f, 300), 0, 86400);
    const std::string timedOut = detail::HomeFolder(home, "Timed Out Waiting");
    if ((f = r.Next())) {
        q.timeoutDir = Text(*f);
        if (q.timeoutAction == kTimeoutMove) {
            // A move needs a target: a folder that exists or at least an absolute path. A relative
            // path that does not exist turns the time-out off. For the other actions the stored
            // folder is replaced by the default under home.
            if (!detail::DirExists(q.timeoutDir) && !detail::IsAbsolutePath(q.timeoutDir)) {
                q.timeoutAction = kTimeoutNever;
                q.timeoutDir.clear();
            }
        } else {
            q.timeoutDir = timedOut;
        }
    } else {
        // Without a folder field there is nowhere to move to, so a move falls back to never timing
        // out.
        if (q.timeoutAction == kTimeoutMove) q.timeoutAction = kTimeoutNever;
        q.timeoutDir = timedOut;
    }
    if ((f = r.Next())) q.timeoutOverwrite = Flag1(*f);
    if ((f = r.Next())) {
        const int rule = IntOr(*f, 2);
        q.openFileRule = rule < 0 || rule > 2 ? 2 : rule;
    }
    if ((f = r.Next())) q.thumbnailDir = Text(*f);
    if ((f = r.Next())) {
        q.thumbnailActiveOnly = Flag1(*f);
        // The two thumbnail settings exclude each other, and this later field wins.
        // FormatOutputLine applies the same rule when writing.
        if (q.thumbnailActiveOnly) q.thumbnailOnArrival = false;
    }
    if ((f = r.Next())) q.hidden = Flag1(*f);
    if ((f = r.Next())) q.limitDoneFiles = Flag1(*f);
    if ((f = r.Next())) q.doneFileLimit = Clamp(IntOr(*f, 10), 1, 30000);
    if ((f = r.Next())) q.monitorProcesses = Flag1(*f);
    if ((f = r.Next())) q.noProcesses = Flag1(*f);
    if ((f = r.Next())) q.spare = Text(*f);
    if ((f = r.Next())) q.filterExtensions = Text(*f);
    if ((f = r.Next())) q.filterFlags = IntOr(*f, 0);
    if ((f = r.Next())) q.excludeDir = TextFirst(*f);
    if ((f = r.Next())) q.holdAll = Flag(*f);
    if ((f = r.Next())) q.iconFile = Text(*f);
    if ((f = r.Next())) q.launchApp = TextFirst(*f);
    if ((f = r.Next())) q.switchQueue = IntOr(*f, 0);
}

// A follow-on reference as stored (a number over the whole file) turned into
// an output queue position. Mends a reference past the tables: a number that
// names no output queue (beyond the last one, or a Spreader input queue)
// would send jobs to a queue that is not there and index past the output
// queue table; it gives `none` (do nothing further, never time out).
int ToPosition(int stored, int spreaders, int outputs, int none, const std::string& queue,
               const char* what, ReadNotes* notes) {
    if (stored <= 0) return stored;
    const int position = stored - spreaders;
    if (position < 0 || position >= outputs) {
        Note(notes, "queue \"" + queue + "\": " + what + " names queue " + std::to_string(stored) +
                        ", which is no output queue; set to " + std::to_string(none));
        return none;
    }
    return position;
}

} // namespace

int SpreaderQueue::MemberCount() const {
    return static_cast<int>(std::count(members.begin(), members.end(), true));
}

// Returns true when no non-empty line was left unread. On false, `tables` holds the queues before
// the line where reading stopped, and `problem` tells where and why. Saving such tables would drop
// the unread lines, so callers must heed the result.
bool ParseQueues(std::string_view text, const std::string& home, QueueTables& tables,
                 LoadProblem& problem, ReadNotes* notes) {
    tables = {};
    problem = {};
    problem.file = "Queues.cfg";
    const auto lines = spool::SplitLines(text);
    bool complete = true;
    for (std::size_t index = 0; index < lines.size(); ++index) {
        const std::string_view line = lines[index];
        auto stop = [&](const char* reason) {
            problem.line = static_cast<int>(index) + 1;
            problem.linesNotRead = NonEmptyFrom(lines, index);
            problem.reason = reason;
            // Stopping is not in itself a failure: an empty line followed by nothing but blank
            // lines still counts as a complete read, although `problem` then has a reason filled
            // in.
            complete = problem.linesNotRead == 0;
        };
        if (line.empty()) {
            stop("an empty line ends the queue list");
            break;
        }
        // Spreader and output queues share the one limit, so this stops at the line after the
        // 200th queue.
        if (static_cast<int>(tables.outputs.size() + tables.spreaders.size()) >= kMaxQueues) {
            stop("more than 200 queues");
            break;
        }
        FieldReader r(line);
        OutputQueue q;
        const auto name = r.Next();
        auto second = r.Next();
        if (!name || !second) {
            stop("the line ends before the hot directory");
            break;
        }
        q.name = std::string(*name);
        std::optional<std::string_view> hot = second;
        // Older lines have no subdirectory flag and go straight from the name to the hot
        // directory. A single character that is not a letter is taken as the flag; a single letter
        // or anything longer is the directory. The cast keeps isalpha defined for characters above
        // 127.
        if (second->size() == 1 && !std::isalpha(static_cast<unsigned char>((*second)[0]))) {
            q.includeSubdirs = (*second)[0] != '0';
            hot = r.Next();
        }
        const auto app = r.Next();
        const auto params = r.Next();
        const auto action = r.Next();
        const auto priority = r.Next();
        const auto copies = r.Next();
        if (!hot || !app || !params || !action || !priority || !copies) {
            stop("the line ends before one of its first eight fields");
            break;
        }
        if (!spool::ParseInt(*app) || !spool::ParseInt(*action) || !spool::ParseInt(*priority) ||
            !spool::ParseInt(*copies)) {
            stop("one of its first eight fields that hold numbers is no number");
            break;
        }
        q.hotDir = std::string(*hot);
        int number = IntOr(*app, kNoProcess);
        // Mends a reference past the tables: a process number outside the
        // 200 entries of Applications.cfg (other than the Spreader input
        // queue marker and "no process") would index past the application
        // and group tables; the queue is read as running no process.
        if (number != kSpreaderMarker && number != kNoProcess &&
            (number < 0 || number >= kMaxApps)) {
            // -1 becomes "no process" without a note; other bad numbers are reported.
            if (number != -1)
                Note(notes, "queue \"" + q.name + "\": process number " + std::to_string(number) +
                                " names no application; read as no process");
            number = kNoProcess;
        }
        q.appNumber = number;
        q.params = Text(*params);
        const int act = IntOr(*action, kActionNothing);
        // Still the number as stored in the file. It can be turned into a position only when all
        // lines are read and the Spreader queues are counted.
        q.completionAction = act < -4 || act >= 200 ? kActionNothing : act;
        q.priority = Clamp(IntOr(*priority, 1), 1, 7);
        q.copies = Clamp(IntOr(*copies, 1), 1, 10000);

        // A Spreader line supplies only these fields; anything after the eighth is ignored, and
        // the cut-short test below does not apply to it.
        if (number == kSpreaderMarker) {
            SpreaderQueue s;
            s.name = q.name;
            s.includeSubdirs = q.includeSubdirs;
            s.hotDir = q.hotDir;
            s.priority = q.priority;
            s.copies = q.copies;
            tables.spreaders.push_back(std::move(s));
            continue;
        }
        ReadOptionalFields(r, q, home);
        // Every line the editor writes ends with its line end: a last output
        // line without one that lacks fields was cut short.
        if (index + 1 == lines.size() && text.back() != '\n' && CutShort(lines, index)) {
            stop("the file ends inside this line");
            break;
        }
        // Quotes are removed only for the file test, so "C:\a b.ini" in quotes is found on disk;
        // q.params keeps them.
        std::string unquoted;
        for (char c : q.params)
            if (c != '"') unquoted += c;
        q.paramsNameFile = detail::FileExists(unquoted);
        tables.outputs.push_back(std::move(q));
    }

    const int spreaders = static_cast<int>(tables.spreaders.size());
    const int outputs = static_cast<int>(tables.outputs.size());
    // A second pass is needed because a queue may refer to one further down. After an early stop,
    // references to unread queues also become "nothing" or "never": with 3 output queues read and
    // no Spreader queues, stored 4 is dropped with a note.
    for (int i = 0; i < outputs; ++i) {
        OutputQueue& q = tables.outputs[i];
        q.position = i;
        q.completionAction = ToPosition(q.completionAction, spreaders, outputs, kActionNothing,
                                        q.name, "the follow-on queue", notes);
        q.timeoutAction = ToPosition(q.timeoutAction, spreaders, outputs, kTimeoutNever, q.name,
                                     "the time-out queue", notes);
    }
    return complete;
}

std::string FormatSpreaderLine(const SpreaderQueue& s, bool last) {
    std::string line = Out(s.name) + "::" + (s.includeSubdirs ? "1" : "0") + "::" + Out(s.hotDir) +
                       "::" + std::to_string(kSpreaderMarker) +
                       ":: ::" + std::to_string(kActionNothing) +
                       "::" + std::to_string(s.priority) + "::" + std::to_string(s.copies);
    // The line end is left off only when this is the last line of the file, that is, when no
    // output queues follow.
    if (!last) line += "\r\n";
    return line;
}

// Changes the queue passed in: four empty texts become a single space in memory as well as in the
// file. Code that uses the queue after saving must treat " " as empty for these.
std::string FormatOutputLine(OutputQueue& q, int spreaderCount) {
    auto num = [](int v) { return std::to_string(v); };
    auto flag = [](bool v) { return std::string(v ? "1" : "0"); };
    // Reverses ToPosition: position 4 with 2 Spreader queues is written as 6, and negative action
    // codes stay as they are. The count must be that of the Spreader lines written ahead of this
    // one.
    auto ref = [&](int v) { return num(v >= 0 ? v + spreaderCount : v); };
    if (q.filterExtensions.empty()) q.filterExtensions = " ";
    if (q.excludeDir.empty()) q.excludeDir = " ";
    if (q.iconFile.empty()) q.iconFile = " ";
    if (q.launchApp.empty()) q.launchApp = " ";
    // Works on a copy, so the flags in memory stay as set. A directory bit is written only if its
    // directory holds a real text.
    int filterFlags = q.filterFlags;
    if (q.excludeDir.empty() || q.excludeDir == " ") filterFlags &= ~kFilterExcludeDirSet;
    if (q.includeDir.empty() || q.includeDir == " ") filterFlags &= ~kFilterIncludeDirSet;
    // The order must match ParseQueues for the first eight fields and ReadOptionalFields for the
    // rest. The literal "0" holds the place of the old-messages field, so that the fields after it
    // keep their positions. Adding or removing an entry also means changing kOutputLineFields.
    const std::vector<std::string> fields = {
        Out(q.name),
        flag(q.includeSubdirs),
        Out(q.hotDir),
        num(q.noProcesses ? kNoProcess : q.appNumber),
        Out(q.params),
        ref(q.completionAction),
        num(q.priority),
        num(q.copies),
        Out(q.doneDir),
        flag(q.beepOnComplete),
        flag(q.forceOverwrite),
        flag(q.errorAlert),
        flag(q.errorSuspend),
        num(q.completedDelay),
        Out(q.mutexGroup),
        Out(q.outputIdentity),
        num(q.initialState),
        flag(q.jobGrouping),
        flag(q.thumbnailActiveOnly ? false : q.thumbnailOnArrival),
        num(q.countDown),
        num(q.jobsAtATime),
        "0",
        ref(q.timeoutAction),
        num(q.timeoutSeconds),
        Out(q.timeoutDir),
        flag(q.timeoutOverwrite),
        num(q.openFileRule),
        Out(q.thumbnailDir),
        flag(q.thumbnailActiveOnly),
        flag(q.hidden),
        flag(q.limitDoneFiles),
        num(q.doneFileLimit),
        flag(q.monitorProcesses),
        flag(q.noProcesses),
        Out(q.spare),
        Out(q.filterExtensions),
        num(filterFlags),
        Out(q.excludeDir),
        flag(q.holdAll),
        Out(q.iconFile),
        Out(q.launchApp),
        num(q.switchQueue),
    };
    std::string line;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i) line += "::";
        line += fields[i];
    }
    // The line end is written for the last queue too; ParseQueues takes its absence as a sign that
    // the file may be cut short.
    return line + "\r\n";
}

// Takes the tables by non-const reference because FormatOutputLine alters the output queues.
// References are written from the queues' order in the vector, so after queues are moved, added or
// removed, the stored positions must be adjusted before this runs.
std::string FormatQueues(QueueTables& tables) {
    std::string text;
    const int spreaders = static_cast<int>(tables.spreaders.size());
    for (int i = 0; i < spreaders; ++i)
        text +=
            FormatSpreaderLine(tables.spreaders[i], i + 1 == spreaders && tables.outputs.empty());
    for (OutputQueue& q : tables.outputs)
        text += FormatOutputLine(q, spreaders);
    return text;
}

} // namespace spoolcfg
