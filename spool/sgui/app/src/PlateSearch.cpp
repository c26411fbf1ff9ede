/*
 * Finds plates by identifier: runs a configured search program, reads the answer file it writes
 * and hands the named files to a background move. RunPlateSearch stages the files in PendingMoves
 * and commits them once a line names a known queue. RequeueWorker::Pass later takes the committed
 * entries, sends the moves to the engine and has a new job put at the head of its queue.
 * PendingMoves guards its list with its own mutex, while the worker reads the queue book under the
 * book's lock.
 */
#include "sguiapp/PlateSearch.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <strings.h>
#include <thread>

#include "platform/file_io.h"
#include "platform/process.h"
#include "sgui/ConsoleLog.h"
#include "sguiapp/Selection.h"

namespace fs = std::filesystem;

namespace sguiapp {

// Non-digits are dropped and digits after the fourth are ignored, so "12a-3456" gives "1234".
// Fewer digits come back as they are, down to an empty text.
std::string CleanIdentifierGroup(const std::string& text) {
    std::string out;
    for (char c : text)
        if (std::isdigit(static_cast<unsigned char>(c)) && out.size() < 4) out += c;
    return out;
}

std::string PadIdentifierGroup(const std::string& text) {
    std::string out = text;
    while (out.size() < 4)
        out += '0';
    return out;
}

// An empty result means the identifier is not complete: one group that is not exactly four digits
// refuses the whole. "1234", "5678" and "9012" give "1234-5678-9012".
std::string JoinIdentifier(const std::string& a, const std::string& b, const std::string& c) {
    for (const auto* g : {&a, &b, &c}) {
        if (g->size() != 4) return "";
        for (char ch : *g)
            if (!std::isdigit(static_cast<unsigned char>(ch))) return "";
    }
    return a + "-" + b + "-" + c;
}

std::vector<std::string> SplitSearchCommand(const std::string& setting) {
    return plat::split_arguments(setting);
}

namespace {

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// A value after white space: a quoted text (an unclosed quote takes the
// rest) or a word.
std::size_t ReadSwitchValue(const std::string& s, std::size_t i, std::string& value) {
    while (i < s.size() && IsSpace(s[i]))
        ++i;
    value.clear();
    if (i < s.size() && s[i] == '"') {
        std::size_t end = s.find('"', i + 1);
        if (end == std::string::npos) {
            value = s.substr(i + 1);
            return s.size();
        }
        value = s.substr(i + 1, end - i - 1);
        return end + 1;
    }
    while (i < s.size() && !IsSpace(s[i]))
        value += s[i++];
    return i;
}

} // namespace

// Reads the switches -fl, -q and -er, in upper or lower case. The line -fl "/in/a b.tif" -q Main
// gives one file, /in/a b.tif, and the queue Main. Several -fl add up, while a later -q replaces
// an earlier one.
PlateSearchLine ParsePlateSearchLine(const std::string& line) {
    PlateSearchLine out;
    std::size_t i = 0;
    const std::string s = line.size() > 260 ? line.substr(0, 260) : line;
    while (i < s.size()) {
        while (i < s.size() && IsSpace(s[i]))
            ++i;
        if (i >= s.size()) break;
        if (s[i] == '"') {
            std::size_t end = s.find('"', i + 1);
            i = end == std::string::npos ? s.size() : end + 1;
            continue;
        }
        std::size_t w = i;
        while (i < s.size() && !IsSpace(s[i]))
            ++i;
        const std::string word = s.substr(w, i - w);
        if (word.empty() || word[0] != '-' || i >= s.size()) continue;
        std::string value;
        if (strcasecmp(word.c_str(), "-fl") == 0) {
            // The next word is the value even if it starts with a dash: in -fl -q Main the file is
            // "-q" and Main is skipped.
            i = ReadSwitchValue(s, i, value);
            if (!value.empty()) out.files.push_back(value);
        } else if (strcasecmp(word.c_str(), "-q") == 0) {
            i = ReadSwitchValue(s, i, value);
            out.queue = value;
        } else if (strcasecmp(word.c_str(), "-er") == 0) {
            ReadSwitchValue(s, i, value);
            out.error = value;
            break;
        }
    }
    return out;
}

void PendingMoves::Stage(const std::string& path) {
    std::lock_guard<std::mutex> g(lock_);
    entries_.push_back({path, -1});
}

void PendingMoves::Commit(int queue) {
    std::lock_guard<std::mutex> g(lock_);
    // Entries before committed_ keep the queue they were given; only the staged tail gets this
    // one. With committed_ at 2 and five entries, indices 2 to 4 are set and committed_ becomes 5.
    for (std::size_t i = committed_; i < entries_.size(); ++i)
        entries_[i].queue = queue;
    committed_ = entries_.size();
}

void PendingMoves::Discard() {
    std::lock_guard<std::mutex> g(lock_);
    entries_.resize(committed_);
}

// Hands over the committed front of the list and keeps the staged rest, which moves to index 0.
// committed_ must go back to 0 with it, or entries with queue -1 would count as committed.
std::vector<PendingMoves::Entry> PendingMoves::TakeCommitted() {
    std::lock_guard<std::mutex> g(lock_);
    std::vector<Entry> out(entries_.begin(), entries_.begin() + std::ptrdiff_t(committed_));
    entries_.erase(entries_.begin(), entries_.begin() + std::ptrdiff_t(committed_));
    committed_ = 0;
    return out;
}

std::size_t PendingMoves::Staged() const {
    std::lock_guard<std::mutex> g(lock_);
    return entries_.size();
}

std::size_t PendingMoves::Committed() const {
    std::lock_guard<std::mutex> g(lock_);
    return committed_;
}

// Counts up from the seed until a name is free. The link itself is looked at, so a link to a
// missing file also counts as taken.
std::string MakeUniqueAnswerPath(const std::string& folder, int64_t seed) {
    for (int64_t n = seed;; ++n) {
        const std::string path = folder + "/" + std::to_string(n);
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(path, ec))) return path;
    }
}

PlateSearchResult RunPlateSearch(const std::string& setting, const std::string& identifier,
                                 const std::string& home, PendingMoves& moves,
                                 const std::function<int(const std::string&)>& queue_of,
                                 const PlateSearchTimings& /*timings*/,
                                 const std::function<void(const std::string&)>& show) {
    PlateSearchResult result;
    // Each box is shown at its line: the worker moves a committed line's
    // files at once, so a later line must not be committed while an earlier
    // line's error is still to be seen.
    auto say = [&](const std::string& text) {
        result.messages.push_back(text);
        if (show) show(text);
    };
    const std::vector<std::string> command = SplitSearchCommand(setting);
    const std::string answer =
        MakeUniqueAnswerPath(home, std::chrono::duration_cast<std::chrono::seconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
    if (!command.empty()) {
        // The fixed arguments come first and the setting's own arguments last: "find -v" runs as
        // find, -id, the identifier, -op, the answer path, -v.
        std::vector<std::string> argv{command[0], "-id", identifier, "-op", answer};
        argv.insert(argv.end(), command.begin() + 1, command.end());
        plat::ProcessOptions opt;
        opt.null_input = true;
        auto child = plat::start_process(argv, opt);
        if (child) {
            // The search program runs to its end: the console waits for it
            // without a limit.
            plat::wait(*child, plat::kInfinite);
            // The answer is read whatever the program's exit code: one that
            // fails may still have written why (an -er line).
        }
    }
    // A program that did not start, or wrote no answer, leaves no file to
    // open; an empty answer assigns nothing and says nothing.
    std::ifstream in(answer, std::ios::binary);
    if (!in.is_open() || !in) {
        say("Can't find a plate with that ID");
        return result;
    }
    std::string line;
    while (std::getline(in, line)) {
        PlateSearchLine parsed = ParsePlateSearchLine(line);
        // Files gather over several lines until one names a queue, so two -fl lines followed by a
        // -q line are committed together.
        for (const auto& f : parsed.files)
            moves.Stage(f);
        if (!parsed.error.empty()) {
            say(parsed.error);
            continue;
        }
        if (parsed.queue.empty()) continue;
        const int q = queue_of(parsed.queue);
        if (q >= 0) {
            moves.Commit(q);
            result.assigned = true;
        } else {
            say("Can't find queue \"" + parsed.queue + "\"");
            moves.Discard();
        }
    }
    in.close();
    std::remove(answer.c_str());
    return result;
}

int32_t RequeueWorker::FirstJobOf(int queue) {
    std::lock_guard<std::mutex> g(book_.lock);
    if (!book_.ValidQueue(queue)) return -1;
    const auto& jobs = book_.targets[std::size_t(queue)].jobs;
    return jobs.empty() ? -1 : jobs.front().job_id;
}

int32_t RequeueWorker::JobByFileName(const std::string& name) {
    std::lock_guard<std::mutex> g(book_.lock);
    for (const auto& t : book_.targets)
        for (const auto& j : t.jobs)
            if (strcasecmp(j.name.c_str(), name.c_str()) == 0) return j.job_id;
    return 0;
}

void RequeueWorker::Pass() {
    std::vector<PendingMoves::Entry> taken = moves_.TakeCommitted();
    int previous_queue = -2;
    int32_t first = -1;
    for (const auto& e : taken) {
        // Looked up once for a run of entries with the same queue, before their moves are sent, so
        // these are placed against the same job. The start value -2 matches no committed queue, so
        // the first entry looks it up.
        if (e.queue != previous_queue) first = FirstJobOf(e.queue);
        previous_queue = e.queue;
        std::error_code ec;
        if (!fs::exists(e.path, ec)) continue;
        const std::string name = fs::path(e.path).filename().string();
        std::string hot;
        {
            // The lock ends with this block: JobByFileName below takes the same mutex, which must
            // not be locked twice by one thread.
            std::lock_guard<std::mutex> g(book_.lock);
            hot = HotDirectory(book_, e.queue);
        }
        const std::string dest = hot.empty() ? name : hot + "/" + name;
        if (fs::exists(dest, ec)) {
            const int32_t id = JobByFileName(name);
            if (id) send_(3, 17, id, "", "");
            continue;
        }
        send_(3, 64, e.queue, e.path + "::MOVE", "");
        if (first < 0) continue;
        int32_t id = 0;
        // Mends a hang: the wait is bounded, as a file the engine never
        // takes would otherwise hold back every later move for good.
        for (uint32_t waited = 0; !stop_; waited += timings_.job_poll_ms) {
            // The job is looked for before the limit is tested, so there is one last look after
            // the final sleep: a poll of 100 ms and a limit of 1000 ms give up to 11 looks and 10
            // sleeps.
            id = JobByFileName(name);
            if (id || waited >= timings_.job_wait_ms) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(timings_.job_poll_ms));
        }
        if (!id) {
            sgui::ReportInternalError("RequeueWorkerThread",
                                      "No job appeared for \"%s\" within %u ms; it was not "
                                      "placed at the head of its queue",
                                      e.path.c_str(), timings_.job_wait_ms);
            continue;
        }
        // Both ids travel in one number, the first job in the upper 16 bits and the new one in the
        // lower: 5 and 9 give 5 * 65536 + 9 = 327689.
        send_(3, 11, ((first & 0xFFFF) << 16) + (id & 0xFFFF), "", "");
    }
}

} // namespace sguiapp
