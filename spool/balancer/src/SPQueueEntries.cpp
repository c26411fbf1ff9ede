/*
 * Applies queue messages to the entry lists and passes the same changes to the world model. An
 * entry line is parsed into a QEntry and looked up by job ID and name; a known job is updated and
 * relinked if its queue changed, and a new one is appended and then offered to the world. In the
 * remove, move, reorder and split handlers, ask separates a request that wants an answer through
 * IPCMessage from a notice to be carried out. The queue table has to be loaded first, because the
 * lists hang from its records.
 */
#include "balancer/SPQueueEntries.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "balancer/SPEngine.h"
#include "balancer/SPLog.h"
#include "platform/notify.h"

namespace spreader {

namespace {

// Fields are numbered 0 to 24 in the code below, and a line needs all of them.
constexpr int32_t kEntryFields = 25;

void Box(const char* text, const char* caption) {
    plat::message_box(text, caption,
                      plat::kMbOk | plat::kMbIconError | plat::kMbTaskModal |
                          plat::kMbSetForeground);
}

// A decimal number over a whole field; saturates at the 64-bit range.
int64_t FieldNumber(const std::string& field) {
    const char* p = field.c_str();
    while (*p == ' ' || *p == '\t')
        ++p;
    bool negative = false;
    if (*p == '-' || *p == '+') negative = *p++ == '-';
    int64_t v = 0;
    while (*p >= '0' && *p <= '9') {
        // Digits are no longer added once v reaches 2 to the power of 50, which keeps the
        // multiplication inside 64 bits. Numbers of up to 16 digits come through whole; longer
        // ones stay far above the 32-bit range, so Clamp32 still gives its limit.
        if (v < (int64_t(1) << 50)) v = v * 10 + (*p - '0');
        ++p;
    }
    return negative ? -v : v;
}

// Limits instead of wrapping: 3000000000 becomes 2147483647, where a plain cast would give a
// negative number.
int32_t Clamp32(int64_t v) {
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return int32_t(v);
}

// AcceptMove and AcceptSplit drop the entry of a job in one of these states instead of treating it
// as work still to be done.
bool Finished(int32_t status) {
    return status == SP_JOB_DIED || status == SP_JOB_COMPLETED || status == SP_JOB_ERROR ||
           status == SP_JOB_ABORTED;
}

// Unlinks an entry from its queue's list and releases it.
void DropEntry(int32_t queueIndex, int32_t index) {
    QRecord* record = SPQueueRecord(queueIndex);
    if (!record) return;
    // link points at the index that leads to the current entry, be it the head or the next field
    // of the entry before. Dropping 8 from 5, 8, 2 thus writes 2 into entry 5, and the first entry
    // needs no special case.
    int32_t* link = &record->head;
    while (*link != SP_NO_ENTRY) {
        QEntry* e = SPEntryAt(*link);
        if (!e) return;
        // The list is closed around the entry before its index is released, so no link is left
        // naming a free slot.
        if (*link == index) {
            *link = e->next;
            (void)SPReleaseEntry(index);
            return;
        }
        link = &e->next;
    }
}

void AppendEntry(int32_t queueIndex, int32_t index) {
    QRecord* record = SPQueueRecord(queueIndex);
    QEntry* entry = SPEntryAt(index);
    if (!record || !entry) return;
    // An entry that comes from another list still carries its old link, which would tie the two
    // lists together.
    entry->next = SP_NO_ENTRY;
    int32_t* link = &record->head;
    while (*link != SP_NO_ENTRY) {
        QEntry* e = SPEntryAt(*link);
        if (!e) return;
        link = &e->next;
    }
    *link = index;
}

// A refused queue ID of an engine message.
bool KnownQueue(int32_t queueID, const char* what) {
    if (SPQueueRecord(queueID)) return true;
    SPLogPrint(0, 2, "%s for queue %ld ignored: the queue table has no such queue%s", what,
               long(queueID), "\r\n");
    return false;
}

// The format has to take an int, a string and a long in that order, as the arguments are passed
// without a check.
void Refuse(int32_t jobID, const char* name, int32_t error, const char* format,
            const char* second) {
    char text[512];
    std::snprintf(text, sizeof text, format, int(jobID), name, long(error));
    IPCMessage(1, 20, 0, text, second, SP_ENGINE_PIPE_ID);
}

} // namespace

// Writes to entry only after the whole line has been accepted, so a refused line leaves the
// caller's entry as it was.
bool SPParseEntryLine(const char* line, QEntry* entry) {
    if (!line || !entry) return false;
    std::string fields[kEntryFields];
    const char* p = line;
    for (int32_t i = 0; i < kEntryFields; ++i) {
        const char* start = p;
        // A single colon belongs to the field; just the double colon, a carriage return or the end
        // of the text closes it.
        while (*p && *p != '\r' && !(p[0] == ':' && p[1] == ':'))
            ++p;
        fields[i].assign(start, p);
        // One empty field refuses the whole line, even a field whose value is not used, such as 7
        // to 11.
        if (fields[i].empty()) return false;
        if (p[0] == ':' && p[1] == ':')
            p += 2;
        else if (i + 1 < kEntryFields)
            return false;
    }
    QEntry e;
    e.JobID = Clamp32(FieldNumber(fields[0]));
    e.QueueID = Clamp32(FieldNumber(fields[1]));
    std::snprintf(e.JobName, sizeof e.JobName, "%s", fields[2].c_str());
    e.Priority = Clamp32(FieldNumber(fields[3]));
    e.Copies = Clamp32(FieldNumber(fields[4]));
    e.Status = Clamp32(FieldNumber(fields[5]));
    std::snprintf(e.Message, sizeof e.Message, "%s", fields[6].c_str());
    e.Complexity = Clamp32(FieldNumber(fields[12]));
    // The time comes as two 32-bit halves, the low one in field 14 and the high one in field 15.
    // With 5 and 1 the result is 4294967301. The cast to uint32_t also turns a half written as a
    // negative number back into its bits.
    e.ArrivalTime =
        (uint64_t(uint32_t(FieldNumber(fields[15]))) << 32) | uint32_t(FieldNumber(fields[14]));
    e.UserMoved = int16_t(FieldNumber(fields[16]));
    // Field 18 (job type) is read with the world's values.
    e.Pages = Clamp32(FieldNumber(fields[18]));
    e.PageSplit = Clamp32(FieldNumber(fields[19]));
    e.CopySplit = Clamp32(FieldNumber(fields[20]));
    e.CopiesDone = Clamp32(FieldNumber(fields[21]));
    e.PagesDone = Clamp32(FieldNumber(fields[24]));
    *entry = e;
    return true;
}

// Shows a line that cannot be parsed to the operator, cut to 2304 characters, and returns 0 so
// that the caller leaves the lists alone.
int32_t ExtractLineData(const char* line, QEntry* entry) {
    if (SPParseEntryLine(line, entry)) return 1;
    std::string text = "Extract line data could not interpret a queue data entry.\r\nCheck "
                       "software version comms compatibility.\r\n\"";
    text += std::string(line ? line : "").substr(0, 2304);
    text += "\"\r\n\r\nThis item will not be displayed.";
    Box(text.c_str(), "");
    return 0;
}

// Returns the first match in table order; a null name matches on the job ID alone. queueIndex is
// written on a hit and names the list that holds the entry, which is what DropEntry needs.
int32_t SPFindEntry(int32_t jobID, const char* name, int32_t* queueIndex) {
    for (int32_t q = 0; q < SPQueueRecordCount(); ++q) {
        for (int32_t i = SPQueueTable()[q].head; i != SP_NO_ENTRY;) {
            QEntry* e = SPEntryAt(i);
            // A broken link ends the search of this queue, and the next queue is still searched.
            if (!e) break;
            if (e->JobID == jobID && (!name || std::strcmp(e->JobName, name) == 0)) {
                if (queueIndex) *queueIndex = q;
                return i;
            }
            i = e->next;
        }
    }
    return SP_NO_ENTRY;
}

// The world's values of an entry line, added as a job at the end of its queue.
static int32_t SPCommsAddEntry(const char* line) {
    SPLogPrint(3, 2, "SPCommsAddEntry%s", "\r\n");
    QEntry e;
    if (!SPParseEntryLine(line, &e)) return SP_ERR_NO_JOB;
    // Split a second time because QEntry has no place for the size and the job type. No checks are
    // needed here, since SPParseEntryLine has already found all 25 fields.
    std::string fields[kEntryFields];
    const char* p = line;
    for (int32_t i = 0; i < kEntryFields; ++i) {
        const char* start = p;
        while (*p && *p != '\r' && !(p[0] == ':' && p[1] == ':'))
            ++p;
        fields[i].assign(start, p);
        if (p[0] == ':' && p[1] == ':') p += 2;
    }
    const int32_t jobType = Clamp32(FieldNumber(fields[17]));
    // The size goes into the log line and is not passed to SPAddJobToQ.
    const uint64_t size = uint64_t(FieldNumber(fields[13]));
    SPLogPrint(3, 2,
               "Calling  SPAddJobToQ with QID %ld JobID %ld JobName %s Priority %ld Status %ld "
               "UserMove %ld%s",
               long(e.QueueID), long(e.JobID), e.JobName, long(e.Priority), long(e.Status),
               long(e.UserMoved), "\r\n");
    SPLogPrint(3, 2,
               " Size %uld, Complexity %ld, JobType %ld PageSplit %ld CopySplit %ld Pages %ld "
               "Copies %ld%s",
               unsigned(size), long(e.Complexity), long(jobType), long(e.PageSplit),
               long(e.CopySplit), long(e.Pages), long(e.Copies), "\r\n");
    const SPTime arrival = SPTimeFrom(e.ArrivalTime);
    const SPTime predicted{};
    const int32_t result = SPAddJobToQ(e.QueueID, -1, e.JobID, e.JobName, e.Priority, e.Status,
                                       e.UserMoved, &arrival, &predicted, e.Complexity, jobType,
                                       e.Pages, e.PageSplit, e.CopySplit, e.Copies, -1, 1);
    // The name leaves the pending list whether or not the world took the job; the result is
    // returned afterwards so that AddQEntry can undo the entry.
    SPRemoveJobFromPendingList(SPGetQGroupOfQ(e.QueueID), e.JobName);
    return result;
}

void AddQEntry(const char* line) {
    QEntry parsed;
    if (!ExtractLineData(line, &parsed)) return;
    // Checked before anything changes, so a line for an unknown queue alters neither the lists nor
    // the world.
    if (!KnownQueue(parsed.QueueID, "Queue entry")) return;
    int32_t queueIndex = -1;
    const int32_t found = SPFindEntry(parsed.JobID, parsed.JobName, &queueIndex);
    if (found != SP_NO_ENTRY) {
        QEntry* e = SPEntryAt(found);
        const int32_t id = e->JobID;
        // The assignment inside the call gives the entry and the world the same value, and the
        // setter runs just when the value differs. Copies going from 3 to 5 makes one call with 5.
        // The entry keeps the new value whatever the setter returns.
        if (e->Copies != parsed.Copies) (void)SPSetJobCopies(id, e->Copies = parsed.Copies);
        if (e->Status != parsed.Status) (void)SPSetJobStatus(id, e->Status = parsed.Status);
        if (e->Priority != parsed.Priority)
            (void)SPSetJobPriority(id, e->Priority = parsed.Priority);
        if (e->PageSplit != parsed.PageSplit)
            (void)SPSetJobPageSplit(id, e->PageSplit = parsed.PageSplit);
        if (e->CopySplit != parsed.CopySplit)
            (void)SPSetJobCopySplit(id, e->CopySplit = parsed.CopySplit);
        if (e->Pages != parsed.Pages) (void)SPSetJobPages(id, e->Pages = parsed.Pages);
        if (e->CopiesDone != parsed.CopiesDone)
            (void)SPSetJobCopiesDone(id, e->CopiesDone = parsed.CopiesDone);
        if (e->PagesDone != parsed.PagesDone)
            (void)SPSetJobPagesDone(id, e->PagesDone = parsed.PagesDone);
        // The message and the user-moved mark are kept in the entry, with no call to the world.
        std::memcpy(e->Message, parsed.Message, sizeof e->Message);
        e->UserMoved = parsed.UserMoved;
        if (e->QueueID != parsed.QueueID) {
            e->QueueID = parsed.QueueID;
            // Unlink from the old list without releasing, then append.
            QRecord* old = SPQueueRecord(queueIndex);
            // The old list comes from queueIndex, because the entry's own QueueID has just been
            // overwritten.
            int32_t* link = old ? &old->head : nullptr;
            while (link && *link != SP_NO_ENTRY && *link != found) {
                QEntry* at = SPEntryAt(*link);
                link = at ? &at->next : nullptr;
            }
            // Has to happen before AppendEntry, which clears the entry's link; the rest of the old
            // list would be lost with it.
            if (link && *link == found) *link = e->next;
            AppendEntry(parsed.QueueID, found);
        }
        return;
    }
    const int32_t index = SPAllocEntry();
    // Without a slot the job is not offered to the world either, so the two sides stay alike.
    if (index == SP_NO_ENTRY) {
        Box("There is insufficient space reserved in memory to display all queue items.\r\nSome "
            "queue items cannot be displayed.",
            "Engine");
        return;
    }
    *SPEntryAt(index) = parsed;
    AppendEntry(parsed.QueueID, index);
    // A job the world did not take: the entry goes again as a removal
    // notice (0/45) takes it.
    if (SPCommsAddEntry(line) != 0) RemoveQEntry(line, 0);
}

void RemoveQEntry(const char* line, int32_t ask) {
    QEntry parsed;
    if (!ExtractLineData(line, &parsed)) return;
    int32_t queueIndex = -1;
    const int32_t found = SPFindEntry(parsed.JobID, parsed.JobName, &queueIndex);
    if (found == SP_NO_ENTRY) {
        // A job that is not held here is no obstacle, so the answer is the same 10 that permits a
        // removal.
        if (ask) IPCMessage(0, 10, parsed.JobID, "", "", SP_ENGINE_PIPE_ID);
        return;
    }
    const int32_t allowed = SPIsDeleteAllowed(parsed.JobID);
    if (ask) {
        // A job or queue unknown to the world cannot stand against the removal and counts as a
        // yes. The entry stays until the notice with ask 0 arrives.
        const bool ok = allowed == 0 || allowed == SP_ERR_NO_JOB || allowed == SP_ERR_NO_QUEUE;
        IPCMessage(0, ok ? 10 : 51, parsed.JobID, "", "", SP_ENGINE_PIPE_ID);
        return;
    }
    if (allowed != 0 && allowed != SP_ERR_NO_JOB) return;
    SPLogPrint(3, 2, "Deleting job %ld%s", long(parsed.JobID), "\r\n");
    const int32_t r = SPDeleteJob(parsed.JobID);
    // The entry goes once the world has deleted the job or does not know it; after another error
    // it stays.
    if (r == 0 || r == SP_ERR_NO_JOB || r == SP_ERR_NO_QUEUE) DropEntry(queueIndex, found);
}

void AcceptMove(int32_t destQID, int32_t jobID, int32_t ask) {
    // Packs both IDs into one number, the queue in the upper 16 bits: queue 3 and job 7 give
    // 196615. The unsigned types keep the shift free of signed overflow.
    const int32_t parameter = int32_t((uint32_t(destQID) << 16) + uint32_t(jobID));
    int32_t queueIndex = -1;
    const int32_t found = SPFindEntry(jobID, nullptr, &queueIndex);
    if (found == SP_NO_ENTRY) {
        if (ask) IPCMessage(0, 13, parameter, "", "", SP_ENGINE_PIPE_ID);
        return;
    }
    QEntry* e = SPEntryAt(found);
    // A finished job is not moved. Its entry is dropped and 13 is sent with or without ask; e must
    // not be used after the drop.
    if (Finished(e->Status)) {
        DropEntry(queueIndex, found);
        IPCMessage(0, 13, parameter, "", "", SP_ENGINE_PIPE_ID);
        return;
    }
    // The notice leaves the entry in its list here. AddQEntry relinks it when a line arrives with
    // another queue ID.
    if (!ask) {
        SPLogPrint(3, 2, "Moving job %ld%s", long(jobID), "\r\n");
        (void)SPUserMoveJob(jobID, destQID, e->UserMoved);
        return;
    }
    const int32_t r = SPIsMoveAllowed(jobID, destQID, 1);
    if (r == 0 || r == SP_ERR_NO_JOB || r == SP_ERR_NO_QUEUE) {
        IPCMessage(0, 13, parameter, "", "", SP_ENGINE_PIPE_ID);
        return;
    }
    // A refusal sends two messages: the text with the error number, then 52 with the job ID.
    Refuse(jobID, e->JobName, r, "Job %d, file \"%s\" Spreader move denied Err %ld",
           "Move job failed");
    IPCMessage(0, 52, jobID, "", "", SP_ENGINE_PIPE_ID);
}

void AcceptReorder(int32_t beforeJobID, int32_t jobID, int32_t ask) {
    const int32_t parameter = int32_t((uint32_t(beforeJobID) << 16) + uint32_t(jobID));
    int32_t queueIndex = -1;
    const int32_t found = SPFindEntry(jobID, nullptr, &queueIndex);
    if (found == SP_NO_ENTRY) {
        if (ask) IPCMessage(0, 11, parameter, "", "", SP_ENGINE_PIPE_ID);
        return;
    }
    const int32_t r = SPCheckJobMovable(jobID);
    if (r != 0 && r != SP_ERR_NO_JOB && r != SP_ERR_NO_QUEUE) return;
    QEntry* e = SPEntryAt(found);
    // The request marks the job as moved by the user within its present queue and answers 11; the
    // reordering itself is done when the notice comes with ask 0.
    if (ask) {
        (void)SPSetJobUserMovedToQID(jobID, e->QueueID, beforeJobID);
        IPCMessage(0, 11, parameter, "", "", SP_ENGINE_PIPE_ID);
        return;
    }
    (void)SPUserReorderJob(jobID, beforeJobID, e->UserMoved);
}

void AcceptSplit(int32_t jobID, int32_t splitType, int32_t parts, const SPSplitBoundary* boundaries,
                 int32_t lastValue, int32_t ask) {
    int32_t queueIndex = -1;
    const int32_t found = SPFindEntry(jobID, nullptr, &queueIndex);
    if (found == SP_NO_ENTRY) {
        if (!ask) return;
        char text[2304];
        // A negative length means the text did not fit or the parts were not valid, and then
        // nothing is sent.
        if (SPFormatSplitText(text, sizeof text, jobID, splitType, parts, boundaries, lastValue) >=
            0)
            IPCMessage(0, 37, 0, text, "", SP_ENGINE_PIPE_ID);
        return;
    }
    QEntry* e = SPEntryAt(found);
    if (Finished(e->Status)) {
        DropEntry(queueIndex, found);
        IPCMessage(0, 37, jobID, "", "", SP_ENGINE_PIPE_ID);
        return;
    }
    // A job that is still held here and not finished may not be split, so the request is answered
    // with the text and then 54.
    if (ask) {
        Refuse(jobID, e->JobName, -1, "Job %d, file \"%s\" Spreader Split denied Err %ld",
               "Split job failed");
        IPCMessage(0, 54, jobID, "", "", SP_ENGINE_PIPE_ID);
        return;
    }
    SPLogPrint(3, 2, "Splitting job %ld%s", long(jobID), "\r\n");
    (void)SPDeleteJob(jobID);
}

// A text that cannot be parsed is dropped without an answer or a log line.
void SPQueueSplit(const char* text, int32_t ask) {
    SPSplitText split;
    if (!SPParseSplitText(text, &split)) return;
    AcceptSplit(split.JobID, split.SplitType, split.Parts, split.Boundaries, split.LastValue, ask);
}

void SPQueueBlocked(int32_t queueID) {
    // This check has to come first, since SPQueueRecord gives null for an unknown ID and the next
    // line writes through it.
    if (!KnownQueue(queueID, "Block")) return;
    SPQueueRecord(queueID)->Blocked = 1;
    (void)SPSetQStatus(queueID, SP_Q_BLOCKED);
}

void SPQueueUnblocked(int32_t queueID) {
    if (!KnownQueue(queueID, "Unblock")) return;
    SPQueueRecord(queueID)->Blocked = 0;
    (void)SPSetQStatus(queueID, SP_Q_ACTIVE);
}

// Job 7, type 1, parts 4/1/10 and 5/11/20 and last value 0 give 7::1::2::4::1::10::5::11::20::0,
// the form that SPParseSplitText reads. With no parts, boundaries is not touched and may be null.
std::string SPMakeSplitText(int32_t jobID, int32_t splitType, int32_t parts,
                            const SPSplitBoundary* boundaries, int32_t lastValue) {
    std::string text =
        std::to_string(jobID) + "::" + std::to_string(splitType) + "::" + std::to_string(parts);
    for (int32_t i = 0; i < parts; ++i)
        text += "::" + std::to_string(boundaries[i].QID) +
                "::" + std::to_string(boundaries[i].Low) +
                "::" + std::to_string(boundaries[i].High);
    text += "::" + std::to_string(lastValue);
    return text;
}

// Returns the length without the terminator, or -1; a text that does not fit is refused, not cut.
// 20 characters need a buffer of 21.
int32_t SPFormatSplitText(char* out, std::size_t size, int32_t jobID, int32_t splitType,
                          int32_t parts, const SPSplitBoundary* boundaries, int32_t lastValue) {
    if (!out || size == 0 || parts > SP_MAX_SPLIT_PARTS || (parts > 0 && !boundaries)) return -1;
    const std::string text = SPMakeSplitText(jobID, splitType, parts, boundaries, lastValue);
    if (text.size() + 1 > size) return -1;
    std::memcpy(out, text.c_str(), text.size() + 1);
    return int32_t(text.size());
}

int32_t SPParseSplitText(const char* text, SPSplitText* out) {
    if (!text || !out) return 0;
    const char* p = text;
    bool first = true;
    // One value: "::" before every value but the first of the text.
    auto value = [&](int32_t& v) {
        // Works on a copy of the position, so a value that fails moves neither p nor first.
        const char* q = p;
        if (!first) {
            if (q[0] != ':' || q[1] != ':') return false;
            q += 2;
        }
        while (*q == ' ' || *q == '\t' || *q == '\r' || *q == '\n')
            ++q;
        bool negative = false;
        if (*q == '-' || *q == '+') negative = *q++ == '-';
        if (*q < '0' || *q > '9') return false;
        int64_t n = 0;
        while (*q >= '0' && *q <= '9') {
            // Further digits are skipped without being added, which keeps n inside 64 bits;
            // Clamp32 then brings it into range.
            if (n < (int64_t(1) << 40)) n = n * 10 + (*q - '0');
            ++q;
        }
        v = Clamp32(negative ? -n : n);
        p = q;
        first = false;
        return true;
    };
    // Each value read replaces the one before it, also in a later record
    // that stops short of its n.
    SPSplitText result;
    // Set once a record has its three leading values and all its boundaries. From then on, a text
    // that ends early is still accepted, and a missing last value counts as such an end.
    bool any = false;
    // Records may follow one another, and the last values read win. 7::1::0::5::9 ends with job 9,
    // type 1, no parts and last value 5.
    for (;;) {
        if (!value(result.JobID) || !value(result.SplitType) || !value(result.Parts)) {
            if (!any) return 0;
            break;
        }
        // Tested before the loop so that the index stays below SP_MAX_SPLIT_PARTS. Returning here
        // or in the loop leaves out unchanged.
        if (result.Parts > SP_MAX_SPLIT_PARTS) return 0;
        for (int32_t i = 0; i < result.Parts; ++i)
            if (!value(result.Boundaries[i].QID) || !value(result.Boundaries[i].Low) ||
                !value(result.Boundaries[i].High))
                return 0;
        any = true;
        if (!value(result.LastValue)) break;
    }
    *out = result;
    return 1;
}

} // namespace spreader
