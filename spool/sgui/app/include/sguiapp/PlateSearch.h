#pragma once
// Processing a job by its plate identifier: the identifier's groups, the
// plate search program's command and answer file, and the pending-move list
// that a worker hands to the engine.
//
// The search program is started with an argument vector: the program and
// the extra arguments of PLATE_SEARCH_APP (split once, quotes honoured),
// then -id <identifier> -op <answer file>. The console waits for it without
// a limit and reads its answer whatever its exit status; a program that could
// not start, or wrote no answer file, means "no plate found". The answer
// file's name is the first number from the time in seconds that names no
// file yet; the program makes the file.
//
// Lock: the pending-move lock guards the list and both counts; the worker
// never holds it while it sends or waits.
#include <cstdint>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "sgui/OrderCheck.h"
#include "sgui/Records.h"

namespace sguiapp {

// Keeps the decimal digits, at most four.
std::string CleanIdentifierGroup(const std::string& text);
// Pads a group with '0' on the right to four characters.
std::string PadIdentifierGroup(const std::string& text);
// "dddd-dddd-dddd"; empty unless every group holds exactly four digits.
std::string JoinIdentifier(const std::string& a, const std::string& b, const std::string& c);

// The program and its extra arguments.
std::vector<std::string> SplitSearchCommand(const std::string& setting);

struct PlateSearchLine {
    std::vector<std::string> files;
    std::string queue;
    std::string error;
};
PlateSearchLine ParsePlateSearchLine(const std::string& line);

class PendingMoves {
public:
    struct Entry {
        std::string path;
        int queue = -1;
    };
    void Stage(const std::string& path);
    void Commit(int queue);
    void Discard();
    // Takes the committed entries out; the staged ones stay.
    std::vector<Entry> TakeCommitted();
    std::size_t Staged() const;
    std::size_t Committed() const;

private:
    mutable std::mutex lock_;
    std::vector<Entry> entries_;
    std::size_t committed_ = 0;
};

struct PlateSearchTimings {
    uint32_t job_wait_ms = 30000; // the worker's wait for a moved file's job
    uint32_t job_poll_ms = 100;
};

// A path in `folder` for the answer file, named by the first number from
// `seed` (the time in seconds) on that names no file there yet. The file
// itself is left to the search program.
std::string MakeUniqueAnswerPath(const std::string& folder, int64_t seed);

struct PlateSearchResult {
    bool assigned = false;
    std::vector<std::string> messages; // shown to the operator, in order
};

// Runs the search program and reads its answer. `queue_of` finds a queue by
// name (any case), -1 when there is none. `show`, when given, shows each
// message to the operator at the line that gives it, before the next line
// is read or committed; the messages are also returned in order.
PlateSearchResult RunPlateSearch(const std::string& setting, const std::string& identifier,
                                 const std::string& home, PendingMoves& moves,
                                 const std::function<int(const std::string&)>& queue_of,
                                 const PlateSearchTimings& timings = {},
                                 const std::function<void(const std::string&)>& show = {});

// One pass of the requeue worker over the committed entries. `lock_book`
// guards reads of the records (the window's thread changes them).
class RequeueWorker {
public:
    RequeueWorker(sgui::QueueBook& book, sgui::EngineSender send, PendingMoves& moves,
                  PlateSearchTimings timings = {})
        : book_(book), send_(std::move(send)), moves_(moves), timings_(timings) {}
    void Pass();
    // Stops a running wait (the window is closing).
    void Stop() { stop_ = true; }

private:
    int32_t FirstJobOf(int queue);
    int32_t JobByFileName(const std::string& name);

    sgui::QueueBook& book_;
    sgui::EngineSender send_;
    PendingMoves& moves_;
    PlateSearchTimings timings_;
    std::atomic<bool> stop_{false};
};

} // namespace sguiapp
