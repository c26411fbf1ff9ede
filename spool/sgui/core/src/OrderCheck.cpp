/*
 * Compares a list of job numbers with the order of the book's records for a queue, and has the
 * queue sent again when the two keep differing. CheckQOrder starts at the front of the queue,
 * CheckQOrderEx at the job named first in the text, and both hand over to CheckQOrder_Brains. A
 * mismatch first uses up the queue's retries; after that the local records are freed and the
 * engine is asked for them.
 */
#include "sgui/OrderCheck.h"

#include <sstream>

#include "sgui/ConsoleLog.h"
#include "spool/fields.h"

namespace sgui {

void CheckQOrder(QueueBook& book, const EngineSender& send, int queue, const std::string& text) {
    DebugLog("CheckQOrder called for queue %d\n", queue);
    if (!book.ValidQueue(queue)) return;
    const auto& jobs = book.targets[std::size_t(queue)].jobs;
    if (jobs.empty()) return;
    CheckQOrder_Brains(book, send, queue, jobs.front(), text);
}

void CheckQOrderEx(QueueBook& book, const EngineSender& send, uint32_t value,
                   const std::string& text) {
    DebugLog("CheckQOrderEx called for queue %d\n", int(value));
    // The value is compared as it is with the number of queues, so values
    // above 65535 never get further than the log line.
    if (!book.ValidQueue(int64_t(value))) return;
    const int queue = int(value);
    if (book.targets[std::size_t(queue)].jobs.empty()) return;
    // The first number only picks the starting job and is cut off. With "12 12 15" the check
    // starts at job 12 and compares it with "12 15".
    const auto first = spool::ParseInt(text);
    if (!first) return;
    const QEntry* start = book.FindJobRecord(*first);
    if (!start || start->target != queue) return;
    const std::size_t blank = text.find(' ');
    CheckQOrder_Brains(book, send, queue, *start,
                       blank == std::string::npos ? std::string() : text.substr(blank + 1));
}

void CheckQOrder_Brains(QueueBook& book, const EngineSender& send, int queue, const QEntry& start,
                        const std::string& text) {
    DebugLog("CheckQOrder_Brains to check order exists in queue %d as follows: %s\nStarting "
             "with job %s\n",
             queue, text.c_str(), start.name.c_str());
    TargetRecord& t = book.targets[std::size_t(queue)];
    auto record = t.jobs.begin();
    while (record != t.jobs.end() && &*record != &start)
        ++record;

    std::istringstream ids(text);
    std::string id;
    bool bad = false;
    bool ids_left = false;
    int matched = 0;
    while (record != t.jobs.end()) {
        if (!(ids >> id)) break;
        const auto number = spool::ParseInt(id);
        // An unreadable or zero id ends the check without counting a retry.
        if (!number || *number == 0) return;
        if (uint16_t(*number & 0xFFFF) != record->Key()) {
            if (t.order_retries < kOrderRetries) {
                ++t.order_retries;
                send(3, 119, queue, "", "");
                return;
            }
            bad = true;
            break;
        }
        ++record;
        ++matched;
    }
    // The records ran out without a mismatch, so one more id in the text names a job that the book
    // lacks.
    if (!bad && record == t.jobs.end()) {
        std::string more;
        ids_left = bool(ids >> more);
    }
    const bool together = record == t.jobs.end() && !ids_left;
    // A text shorter than the queue still passes once kOrderIdsChecked ids have matched.
    if (!bad && (together || matched >= kOrderIdsChecked)) {
        t.order_retries = 0;
        return;
    }
    // start refers to one of the records freed here, so it must not be used from this point on.
    book.FreeQueueRecords(queue);
    send(3, 32, queue + 1, "", "");
    ReportInternalError("CheckQOrder_Brains",
                        "Found bad entries in queue %d.  Getting engine to re-send this queue's "
                        "data. User confirmed action.",
                        queue);
}

} // namespace sgui
