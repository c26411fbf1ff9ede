/*
 * Remembers which queue each job of a job group went to, so that later members can be matched with
 * earlier ones, and builds the ordered job lists used for balancing. The records sit in a fixed
 * table that is loaded from a text file on first need and written back by SPSaveJobGroups; changes
 * in between live in memory alone. SPJobsInSameGroup is the one test of membership, shared by the
 * lookup in the table and the sorting of lists. The lists are doubly linked nodes that point to
 * jobs without owning them, and SPFreeJobsList must release them.
 */
#include "balancer/SPJobGroups.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "balancer/SPBalancer.h"
#include "balancer/SPLog.h"
#include "platform/atomic_file.h"

namespace spreader {

namespace {

// A slot is free when its JobID is -1. The table does not grow, so a new record needs a free slot.
struct Database {
    bool loaded = false;
    std::string path;
    SPJobRecord slots[SP_JOB_GROUP_SLOTS];
    int32_t lastAskedJob = 0;
    // Belongs to lastAskedJob: the slot where the search for that job's next member goes on.
    int32_t cursor = 0;
};
Database g_db;

std::function<void()> g_readMasks;
// Decides membership for the rule "*C*"; while it is not set, that rule matches no jobs.
std::function<int32_t(const char*, const char*)> g_maskMatch;

// An empty rule passes this test, so SPSortJobsList checks for emptiness itself.
bool RuleInForce(const char* rule) {
    return rule && !std::strstr(rule, "(unspecified)");
}

// False, with the slot as it was, when the name's copy cannot be had.
bool FillSlot(SPJobRecord& slot, const SPJob* job, int32_t queueID) {
    try {
        // The name goes first because copying it is the one step that can fail; the numbers are
        // written once nothing can go wrong any more.
        slot.JobName = job->JobName;
    } catch (const std::bad_alloc&) {
        return false;
    }
    slot.JobID = job->JobID;
    slot.RecordedMinutes = SPGetTimeInMinutes();
    slot.QID = queueID;
    return true;
}

// A decimal number as a decimal conversion reads it: leading white space
// skipped, an optional sign, then digits; a part without digits reads as 0.
int64_t ReadNumber(const char*& p, const char* end) {
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\v' || *p == '\f'))
        ++p;
    const char* q = p;
    bool negative = false;
    // The sign is read through q, and p moves on only when digits follow. For "-x" the result is 0
    // and p still points at the sign.
    if (q < end && (*q == '-' || *q == '+')) negative = *q++ == '-';
    if (q >= end || *q < '0' || *q > '9') return 0;
    int64_t v = 0;
    while (q < end && *q >= '0' && *q <= '9') {
        // Stops the value growing once it has reached 2 to the power 40, so a long run of digits
        // cannot overflow. The remaining digits are still stepped over.
        if (v < (int64_t(1) << 40)) v = v * 10 + (*q - '0');
        ++q;
    }
    p = q;
    return negative ? -v : v;
}

// One record line "id, minutes, queue, name": 1 when read, 0 when the line
// lacks its three commas, -2 when the name's copy cannot be had.
int ParseRecord(const char* line, std::size_t length, SPJobRecord& record) {
    // For "120, 27000000, 5, PAY.001" this gives job 120, minute 27000000, queue 5 and the name
    // "PAY.001". Only the first three commas separate fields, so a name may contain commas of its
    // own.
    const char* p = line;
    const char* end = line + length;
    int64_t values[3];
    for (int i = 0; i < 3; ++i) {
        values[i] = ReadNumber(p, end);
        while (p < end && *p != ',')
            ++p;
        if (p >= end) return 0;
        ++p;
    }
    while (p < end && (*p == ' ' || *p == '\t'))
        ++p;
    record.JobID = int32_t(values[0]);
    record.RecordedMinutes = uint32_t(values[1]);
    record.QID = int32_t(values[2]);
    try {
        record.JobName.assign(p, end);
    } catch (const std::bad_alloc&) {
        return -2;
    }
    return 1;
}

void ClearSlots() {
    for (SPJobRecord& slot : g_db.slots)
        slot = SPJobRecord{};
}

} // namespace

void SPSetJobNameMaskTest(std::function<void()> readMasks,
                          std::function<int32_t(const char*, const char*)> match) {
    g_readMasks = std::move(readMasks);
    g_maskMatch = std::move(match);
}

// Forgets the table in memory without touching the file. With the path cleared, a save does
// nothing until the next load.
void SPResetJobGroups() {
    g_db.loaded = false;
    g_db.path.clear();
    ClearSlots();
    g_db.lastAskedJob = 0;
    g_db.cursor = 0;
}

// A slot number out of range yields a shared blank record, so the reference returned is valid in
// either case.
const SPJobRecord& SPGetJobGroupSlot(int32_t slot) {
    static const SPJobRecord none;
    return slot >= 0 && slot < SP_JOB_GROUP_SLOTS ? g_db.slots[slot] : none;
}

// Records a job's queue if the group has a job group rule. A missing queue, group, rule or job ID
// is no error: it returns 0 and records nothing.
int32_t SPAddJobToGroupDatabase(int32_t jobID, int32_t queueID) {
    if (queueID == -1) return 0;
    const int32_t group = SPGetQGroupOfQ(queueID);
    if (group < 0) return 0;
    if (!RuleInForce(SPGetQGroupJobGroupIDRule(group)) || jobID == -1) return 0;
    if (!g_db.loaded) (void)SPLoadJobGroups();
    const SPJob* job = SPGetJob(jobID, 0);
    if (!job) return SP_ERR_NO_JOB;
    // A job already in the table has its slot rewritten, which keeps one record per job.
    for (int32_t slot = 0; slot < SP_JOB_GROUP_SLOTS; ++slot)
        if (g_db.slots[slot].JobID == jobID) return SPUpdateJobRecordLow(job, queueID, slot);
    return SPAddJobToGroupDatabaseLow(job, queueID);
}

// Takes the first free slot without looking for an earlier record of the job; the caller must have
// ruled that out.
int32_t SPAddJobToGroupDatabaseLow(const SPJob* job, int32_t queueID) {
    if (!job) return SP_ERR_NO_JOB;
    SPLogPrint(5, 2, "SPAddJobToGroupDatabaseLow Job:%ld Q:%ld%s", long(job->JobID), long(queueID),
               "\r\n");
    if (!g_db.loaded) (void)SPLoadJobGroups();
    if (!g_db.loaded) return -1; // not loaded: no slot is usable
    for (int32_t slot = 0; slot < SP_JOB_GROUP_SLOTS; ++slot) {
        if (g_db.slots[slot].JobID != -1) continue;
        if (!FillSlot(g_db.slots[slot], job, queueID)) return -2;
        SPLogPrint(5, 2, "Added to slot %ld%s", long(slot), "\r\n");
        return 0;
    }
    // The table is full. No older record is pushed out; slots become free through
    // SPPurgeJobGroups.
    return -1;
}

int32_t SPUpdateJobRecordLow(const SPJob* job, int32_t queueID, int32_t slot) {
    if (!job || slot < 0 || slot >= SP_JOB_GROUP_SLOTS) return SP_ERR_NO_JOB;
    // Loading comes before the write because it clears all the slots and would wipe out a record
    // written earlier.
    if (!g_db.loaded) (void)SPLoadJobGroups();
    SPLogPrint(5, 2, "SPUpdateJobRecordLow Job:%ld Q:%ld%s", long(job->JobID), long(queueID),
               "\r\n");
    if (!FillSlot(g_db.slots[slot], job, queueID)) {
        SPLogPrint(0, 2, "Insufficient memory%s", "\r\n");
        return -2;
    }
    SPLogPrint(5, 2, "Update slot %ld%s", long(slot), "\r\n");
    return 0;
}

int32_t SPJobsInSameGroup(const char* name1, const char* name2, const char* rule) {
    if (!name1 || !name2 || !rule) return 0;
    if (std::strcmp(rule, "same.*") == 0) {
        // Under "same.*" the parts before the first dot must be equal, case included. "PAY.001"
        // and "PAY.002" match, while "PAY.001" and "PAYROLL.001" do not, as their heads are 3 and
        // 7 characters long. A name without a dot is compared whole.
        const std::size_t head1 = std::strcspn(name1, ".");
        const std::size_t head2 = std::strcspn(name2, ".");
        return head1 == head2 && std::strncmp(name1, name2, head1) == 0 ? 1 : 0;
    }
    if (std::strcmp(rule, "*C*") == 0) return g_maskMatch && g_maskMatch(name1, name2) ? 1 : 0;
    return 0;
}

// Gives one member per call and remembers where to go on, so callers repeat the call with the same
// job ID to walk the group. Asking about another job in between restarts the walk.
int32_t SPGetNextJobGroupMember(int32_t jobID, const char* rule, int32_t* queueID) {
    if (jobID == -1) return -1;
    if (queueID) *queueID = -1;
    if (jobID != g_db.lastAskedJob) {
        g_db.cursor = 0;
        g_db.lastAskedJob = jobID;
    }
    const SPJob* job = SPGetJob(jobID, 0);
    if (!job) return SP_ERR_NO_JOB;
    if (!g_db.loaded) (void)SPLoadJobGroups();
    for (int32_t slot = g_db.cursor; slot < SP_JOB_GROUP_SLOTS; ++slot) {
        const SPJobRecord& r = g_db.slots[slot];
        if (r.JobID == -1 || r.JobID == jobID) continue;
        if (!SPJobsInSameGroup(job->JobName, r.JobName.c_str(), rule)) continue;
        // After a match in the last slot the cursor returns to 0, and the next call begins the
        // table again. A caller therefore needs a bound of its own and cannot count on -1 to end
        // the walk.
        g_db.cursor = slot + 1 < SP_JOB_GROUP_SLOTS ? slot + 1 : 0;
        if (queueID) *queueID = r.QID;
        return r.JobID;
    }
    return -1;
}

// Fills the slots from 0 upwards and leaves those beyond the last record untouched, so the table
// must be cleared beforehand, as SPLoadJobGroups does.
int32_t SPParseJobGroups(const char* data, std::size_t size) {
    const char* p = data;
    const char* end = data + size;
    int32_t slot = 0;
    while (p < end && slot < SP_JOB_GROUP_SLOTS) {
        // Skips a whole run of line-end characters, so the CR CR LF written by SPSaveJobGroups
        // counts as one line end and blank lines use no slot.
        while (p < end && (*p == '\r' || *p == '\n'))
            ++p;
        const char* start = p;
        while (p < end && *p != '\r' && *p != '\n')
            ++p;
        if (p >= end) break; // a last line without its line end is not read
        const std::size_t length = std::size_t(p - start);
        // An overlong line ends the reading, but the records before it are kept and the result is
        // still 0.
        if (length >= 255) {
            SPLogPrint(1, 2, "Buffer exceeded - old style file%s", "\r\n");
            break;
        }
        SPJobRecord record;
        const int read = ParseRecord(start, length, record);
        if (read < 0) return -2; // the records read so far stay
        if (read == 0) continue;
        g_db.slots[slot++] = std::move(record);
    }
    return 0;
}

int32_t SPLoadJobGroups() {
    if (g_readMasks) g_readMasks();
    const std::string& home = SPSpoolHome();
    if (home.empty()) {
        SPLogPrint(1, 2, "Spreader: Environment variable %s not defined%s", "SPOOLHOME", "\r\n");
        // Returns 0 although nothing was loaded, so callers that need the table must look at
        // `loaded` and not at the result.
        return 0;
    }
    g_db.path = home + "/JobGroups";
    ClearSlots();
    // Set before the file is opened: a missing file counts as an empty database and is not looked
    // for again at each access.
    g_db.loaded = true;
    std::FILE* file = std::fopen(g_db.path.c_str(), "rb");
    if (!file) return 0;
    std::vector<char> data;
    char chunk[4096];
    std::size_t n;
    // Read to the end of the file; the parse stops after the last slot.
    while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0)
        data.insert(data.end(), chunk, chunk + n);
    std::fclose(file);
    return SPParseJobGroups(data.data(), data.size());
}

int32_t SPSaveJobGroups() {
    // An empty path means that no load has got as far as finding the spool directory, so there is
    // no place to write to.
    if (g_db.path.empty()) return 0;
    std::string text;
    char line[320];
    for (const SPJobRecord& r : g_db.slots) {
        if (r.JobID == -1) continue;
        std::snprintf(line, sizeof line, "%ld, %lu, %ld, ", long(r.JobID),
                      static_cast<unsigned long>(r.RecordedMinutes), long(r.QID));
        text += line;
        text += r.JobName;
        // Each line ends CR CR LF: the line end CR LF written through a
        // text-mode stream, as the other readers of the file expect it.
        text += "\r\r\n";
    }
    // The text goes to a temporary file first, so a write that breaks off halfway does not damage
    // the existing database.
    const std::string temp = g_db.path + ".tmp";
    std::FILE* file = std::fopen(temp.c_str(), "wb");
    if (!file) return 0;
    // The flush brings out errors still waiting in the stream's buffer; fwrite alone may report
    // success for data that has not reached the file.
    const bool written =
        std::fwrite(text.data(), 1, text.size(), file) == text.size() && std::fflush(file) == 0;
    const bool closed = std::fclose(file) == 0;
    // commit_file runs only after both the write and the close have succeeded. On any failure the
    // temporary file is removed, and the caller still gets 0.
    if (!written || !closed || plat::commit_file(temp, g_db.path) != 0) {
        std::remove(temp.c_str());
    }
    return 0;
}

int32_t SPPurgeJobGroups(uint32_t cutOffMinutes) {
    for (SPJobRecord& r : g_db.slots) {
        // A record made exactly at the cut-off stays: with 8560, minute 8559 goes and 8560
        // remains. The change is in memory, so a save must follow to bring it into the file.
        if (r.JobID == -1 || r.RecordedMinutes >= cutOffMinutes) continue;
        r.JobID = -1;
        if (!r.JobName.empty()) {
            SPLogPrint(2, 2, "Purging %s%s", r.JobName.c_str(), "\r\n");
            r.JobName.clear();
        }
    }
    return 0;
}

// Jobs lists.

int32_t SPIsJobCandidate(const SPJob* job, int32_t mode) {
    // A job qualifies while it is inactive and has not been placed by a user; active, finished and
    // user-moved jobs stay where they are.
    if (!job || job->Status != SP_JOB_INACTIVE || job->UserMovedToQID != -1) return 0;
    // Mode 2 also leaves out jobs already tied to a queue, the mark that SPIsGroupBoundToQ sets.
    if (mode == 2 && job->JobGroupQID >= 0) return 0;
    return 1;
}

// Inserts the queue's candidates one by one into a list that is already in order, so calls for
// several queues build a single ranking across them. The head may change, so the caller must go on
// with the returned pointer.
SPJobListNode* SPAddQueueToJobsList(int32_t mode, SPJobListNode* list, SPQueue* queue, float w1,
                                    float w2, const SPTime* now) {
    if (!queue) return list;
    SPLogPrint(2, 2, "Building jobs list for Q %ld.%s", long(queue->ID), "\r\n");
    if (queue->QStatus != SP_Q_ACTIVE) return list;
    int32_t walked = 0;
    // At most 100 jobs are looked at per queue, and those that do not qualify count towards that
    // number.
    for (SPJob* j = SPGetFirstValidJobInQ(queue->ID); j && walked < 100;
         j = SPGetNextValidJob(j), ++walked) {
        if (!SPIsJobCandidate(j, mode)) continue;
        SPJobListNode* node = new (std::nothrow) SPJobListNode{};
        // Without memory for a node, the list built so far is returned; it is shorter but still
        // properly linked.
        if (!node) return list;
        node->pJob = j;
        if (!list) {
            list = node;
            continue;
        }
        SPJobListNode* at = list;
        // Steps over the nodes that rank ahead of j and halts at the last node at the latest,
        // because a node is needed to link to.
        while (at->pNext && SPCompareJobs(j, at->pJob, w1, w2, now) == at->pJob->JobID)
            at = at->pNext;
        // The comparison is repeated because the loop may have halted merely for want of a next
        // node. With ranks 1 and 4 in the list and 3 to insert, it halts at 4, and 3 is linked in
        // before it.
        if (SPCompareJobs(j, at->pJob, w1, w2, now) == j->JobID) {
            node->pNext = at;
            node->pPrev = at->pPrev;
            if (at->pPrev)
                at->pPrev->pNext = node;
            else
                list = node;
            at->pPrev = node;
        } else {
            node->pPrev = at;
            node->pNext = at->pNext;
            if (at->pNext) at->pNext->pPrev = node;
            at->pNext = node;
        }
    }
    if (SPGetDebugLevel() >= 3)
        for (SPJobListNode* n = list; n; n = n->pNext) {
            const SPJob* j = n->pJob;
            const SPTime t = j->pArrivalTime ? *j->pArrivalTime : SPTime{};
            SPLogPrint(1, 2,
                       "Job %ld:%s Prty %ld: Complexity %u: ArrivTime: L%u H%ld: Status: %ld "
                       "UserMovedToQID %ld.%s",
                       long(j->JobID), j->JobName, long(j->Priority), unsigned(j->Complexity),
                       unsigned(t.dwLowDateTime), long(t.dwHighDateTime), long(j->Status),
                       long(j->UserMovedToQID), "\r\n");
        }
    return list;
}

// Collects the candidates of the group's output queues in one ranked list, then sorts by job group
// if a rule is in force. Null means no input queue or no candidates. The caller must free the list
// with SPFreeJobsList.
SPJobListNode* SPBuildJobsList(int32_t group, int32_t mode, float w1, float w2, const SPTime* now) {
    const char* rule = SPGetQGroupJobGroupIDRule(group);
    const int32_t jobGroupRule = RuleInForce(rule) ? SPGetQGroupJobGroupRule(group) : 0;
    SPQueue* input = SPGetQGroupInputQ(group);
    if (!input) {
        SPLogPrint(1, 2, "No input queue");
        return nullptr;
    }
    SPJobListNode* list = nullptr;
    for (SPQueue* q = SPGetQGroupOutputQs(group); q; q = q->pNextQ)
        list = SPAddQueueToJobsList(mode, list, q, w1, w2, now);
    if (jobGroupRule != 0 && list) list = SPSortJobsList(mode, input->ID, rule, jobGroupRule, list);
    return list;
}

static SPJobListNode* HeadOf(SPJobListNode* node) {
    while (node && node->pPrev)
        node = node->pPrev;
    return node;
}

// Unlinks `node` and puts it directly before `before`.
static void MoveBefore(SPJobListNode* node, SPJobListNode* before) {
    // Nothing to do when the node is already in place. Going on with node equal to `before` would
    // link it to itself.
    if (node == before || node->pNext == before) return;
    // The neighbours are joined first, while the node still holds its old links; the lines below
    // overwrite them.
    if (node->pPrev) node->pPrev->pNext = node->pNext;
    if (node->pNext) node->pNext->pPrev = node->pPrev;
    node->pPrev = before->pPrev;
    node->pNext = before;
    if (before->pPrev) before->pPrev->pNext = node;
    before->pPrev = node;
}

SPJobListNode* SPSortJobsList(int32_t /*mode*/, int32_t inputQID, const char* rule,
                              int32_t jobGroupRule, SPJobListNode* list) {
    if (!list) return nullptr;
    if (rule && *rule) {
        SPLogPrint(3, 2, "Sorting jobs using job group ID rule %s%s", rule, "\r\n");
        if (jobGroupRule == SP_JOBGROUP_ANY_DEVICE) {
            SPLogPrint(3, 2, "Sorting jobs list for JobGroupRule 'ANY_DEVICE'.%s", "\r\n");
            // The walk runs from the tail to the head and draws the earlier mates back to the
            // latest one. For A1 B1 A2, with all three in the input queue, the anchor is A2; A1 is
            // moved to stand before it, giving B1 A1 A2.
            SPJobListNode* anchor = list;
            while (anchor->pNext)
                anchor = anchor->pNext;
            while (anchor) {
                if (SPGetQIDOfJob(anchor->pJob) == inputQID) {
                    SPJobListNode* scan = anchor->pPrev;
                    while (scan) {
                        // Taken before a possible move, because MoveBefore changes the links of
                        // `scan`.
                        SPJobListNode* earlier = scan->pPrev;
                        if (SPGetQIDOfJob(scan->pJob) == inputQID &&
                            SPJobsInSameGroup(anchor->pJob->JobName, scan->pJob->JobName, rule)) {
                            MoveBefore(scan, anchor);
                            // The moved job becomes the anchor, so the next mate found lands
                            // before it and the members keep their order among themselves.
                            anchor = scan;
                            earlier = anchor->pPrev;
                        }
                        scan = earlier;
                    }
                }
                // The anchor is now the front of the gathered mates, so this step passes over the
                // whole block.
                anchor = anchor->pPrev;
            }
        }
    }
    // `list` may point into the middle after the moves, since the former first node can have been
    // put further back.
    list = HeadOf(list);
    if (SPGetDebugLevel() >= 3) {
        SPLogPrint(2, 2, "Sorted list:%s", "\r\n");
        for (SPJobListNode* n = list; n; n = n->pNext)
            SPLogPrint(2, 2, "   Job %ld:%s.%s", long(n->pJob->JobID), n->pJob->JobName, "\r\n");
    }
    return list;
}

int32_t SPIsJobInList(const SPJob* job, const SPJobListNode* node) {
    SPLogPrint(8, 2, "SPIsJobInList()%s", "\r\n");
    if (!job) return 0;
    // Jobs are matched by ID, so a different SPJob object carrying the same ID also counts as
    // found.
    for (; node; node = node->pNext)
        if (node->pJob && node->pJob->JobID == job->JobID) {
            SPLogPrint(9, 2, "return TRUE%s", "\r\n");
            return 1;
        }
    SPLogPrint(9, 2, "return FALSE%s", "\r\n");
    return 0;
}

SPJob* SPGetJobOrderInList(SPJob* job1, SPJob* job2, const SPJobListNode* node) {
    SPLogPrint(8, 2, "SPGetJobOrderInList()%s", "\r\n");
    if (!job1 || !job2 || !node) return nullptr;
    SPLogPrint(8, 2, "SPGetJobOrderInList()%s", "\r\n");
    // Parts of one ticket job are not ordered by the list: the first argument wins.
    if (JobsPartOfSameTicketJob(job1, job2)) return job1;
    for (; node; node = node->pNext) {
        if (!node->pJob) continue;
        if (node->pJob->JobID == job1->JobID) return job1;
        if (node->pJob->JobID == job2->JobID) return job2;
    }
    // Neither job is in the list, so it gives no order and the caller must decide by other means.
    return nullptr;
}

// Any node of the list will do, as the head is looked up first. Just the nodes are deleted; the
// jobs they point to remain in their queues.
void SPFreeJobsList(SPJobListNode* node) {
    node = HeadOf(node);
    while (node) {
        // Read before the delete, since the node's links are gone afterwards.
        SPJobListNode* next = node->pNext;
        delete node;
        node = next;
    }
}

} // namespace spreader
