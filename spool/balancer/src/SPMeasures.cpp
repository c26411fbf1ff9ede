// Measures of work and space, job ranking, placement, pending moves, last
// destinations and the request sequence of a move.
#include <cstring>

#include "balancer/SPBalancer.h"
#include "balancer/SPEngine.h"
#include "balancer/SPLog.h"

namespace spreader {

namespace {

// One job name waiting in a group's pending table. An empty name marks the slot free, so clearing
// a slot means resetting it whole, and count holds how many more calls of SPDecrementPendingCounts
// the name survives.
struct PendingSlot {
    char name[SP_JOB_NAME_SIZE] = {};
    int32_t count = 0;
};
PendingSlot g_pending[SP_MAX_Q_GROUPS][SP_PENDING_SLOTS];
// Copies of queues, not pointers into the live queue lists. An ID of -1 means that no destination
// is recorded for the group.
SPQueue g_lastDestination[SP_MAX_Q_GROUPS];

// Multiplies complexity, copies and pages, lifting each factor below 1 to 1 so that an unset one
// cannot wipe out the product: complexity 50, 0 copies and 3 pages give 50 * 1 * 3 = 150.
uint32_t PlainWork(const SPJob* job) {
    const uint32_t x = job->Complexity < 1 ? 1u : uint32_t(job->Complexity);
    const uint32_t c = job->Copies < 1 ? 1u : uint32_t(job->Copies);
    const uint32_t p = job->Pages < 1 ? 1u : uint32_t(job->Pages);
    return x * c * p;
}

} // namespace

bool SPIsWaiting(const SPJob* job) {
    return job && (job->Status == SP_JOB_INACTIVE || job->Status == SP_JOB_ARRIVING);
}

bool SPIsCounted(const SPJob* job) {
    return SPIsWaiting(job) || (job && job->Status == SP_JOB_ACTIVE);
}

// Work still left in a job. A job that is not active, or has no start time, counts in full; an
// active one is credited with Complexity / 100 units per elapsed second. With complexity 50, 2
// copies and 3 pages the work is 300, and after 100 seconds 100 * 50 / 100 = 50 is done, leaving
// 250.
uint32_t SPCalcJobComplexity(const SPJob* job) {
    if (!job) return 0;
    const uint32_t work = PlainWork(job);
    if (job->Status != SP_JOB_ACTIVE || !job->pActiveTime) return work;
    SPTime now;
    SPGetLocalFileTime(&now);
    const uint64_t start = SPTimeValue(*job->pActiveTime);
    const uint64_t at = SPTimeValue(now);
    // File times count 100 ns ticks, hence ten million to the second. A start time later than now
    // gives 0 rather than a huge unsigned difference.
    const uint64_t seconds = at > start ? (at - start) / 10000000ull : 0;
    const uint64_t s = seconds % 60, m = (seconds / 60) % 60, h = (seconds / 3600) % 24;
    const uint64_t x = job->Complexity < 1 ? 1u : uint64_t(job->Complexity);
    const uint64_t done = (s + (h * 60 + m) * 60) * x / 100;
    // The estimate can run past the job's whole work, so the result stops at 0 instead of wrapping
    // round.
    return done > work ? 0 : uint32_t(work - done);
}

// Adds up the work standing ahead of beforeJobID in the queue, or in the whole queue when that is
// -1 or not found there. Active jobs count with what is left of them, waiting ones in full, and
// jobID itself is left out while it waits. An unknown jobID also gives 0, the same answer as a
// queue with nothing to do.
uint32_t SPGetJobOutputRating(int32_t jobID, int32_t queueID, int32_t beforeJobID) {
    if (!SPGetJob(jobID, 0)) {
        SPLogPrint(0, 2, "Failed to get job form ID %ld%s", long(jobID), "\r\n");
        return 0;
    }
    uint32_t work = 0;
    for (SPJob* j = SPGetFirstValidJobInQ(queueID); j; j = SPGetNextValidJob(j)) {
        if (beforeJobID != -1 && j->JobID == beforeJobID) break;
        if (j->Status == SP_JOB_ACTIVE)
            work += SPCalcJobComplexity(j);
        else if (SPIsWaiting(j) && j->JobID != jobID)
            work += PlainWork(j);
    }
    return work;
}

int32_t SPGetNumPrecedingJobs(int32_t beforeJobID, int32_t queueID) {
    int32_t n = 0;
    for (SPJob* j = SPGetFirstValidJobInQ(queueID); j; j = SPGetNextValidJob(j)) {
        if (beforeJobID != -1 && j->JobID == beforeJobID) break;
        if (SPIsCounted(j)) ++n;
    }
    return n;
}

int32_t SPGetQCapacity(const SPQueue*) {
    return SP_QUEUE_CAPACITY;
}

// Free places in the queue as seen by jobID, whose own waiting entry does not take one up. The
// walk stops once the count reaches capacity, since the result is then 0 anyway.
int32_t SPGetSpaceInQ(const SPQueue* queue, int32_t jobID) {
    if (!queue) return 0;
    int32_t n = 0;
    for (SPJob* j = SPGetFirstValidJobInQ(queue->ID); j && n < SP_QUEUE_CAPACITY;
         j = SPGetNextValidJob(j)) {
        if (j->JobID != jobID) ++n;
        // Takes back the count just made for a job that is not waiting, so an active job uses no
        // place here, although SPIsCounted includes it.
        if (j->Status != SP_JOB_INACTIVE && j->Status != SP_JOB_ARRIVING) --n;
    }
    const int32_t space = n < SP_QUEUE_CAPACITY ? SP_QUEUE_CAPACITY - n : 0;
    SPLogPrint(6, 2, "SPGetSpaceInQ %ld.%s", long(space), "\r\n");
    return space;
}

// Capacity of the group's active output queues, whether or not jobs already stand in them.
int32_t SPGetTotalSpaces(int32_t group) {
    int32_t n = 0;
    for (SPQueue* q = SPGetQGroupOutputQs(group); q; q = q->pNextQ)
        if (q->QStatus == SP_Q_ACTIVE) n += SP_QUEUE_CAPACITY;
    return n;
}

// Compares the group's jobs as one total with the pooled capacity, not queue by queue. Active jobs
// count here too, and a group without an active output queue reports full because 0 >= 0.
int32_t SPAllOutputQsFull(int32_t group) {
    int32_t counted = 0, active = 0;
    for (SPQueue* q = SPGetQGroupOutputQs(group); q; q = q->pNextQ) {
        if (q->QStatus != SP_Q_ACTIVE) continue;
        ++active;
        for (SPJob* j = SPGetFirstValidJobInQ(q->ID); j; j = SPGetNextValidJob(j))
            if (SPIsCounted(j)) ++counted;
    }
    return counted >= SP_QUEUE_CAPACITY * active ? 1 : 0;
}

// A queue passes as empty when its whole capacity is free for this job, so one that is still
// working on an active job can qualify. The queue lastDestQID is passed over.
int32_t SPIsEmptyQAvailable(int32_t group, int32_t lastDestQID, const SPJob* job) {
    if (group == -1 || !job) return 0;
    for (SPQueue* q = SPGetQGroupOutputQs(group); q; q = q->pNextQ)
        if (q->QStatus == SP_Q_ACTIVE && q->ID != lastDestQID &&
            SPGetSpaceInQ(q, job->JobID) >= SP_QUEUE_CAPACITY)
            return 1;
    return 0;
}

// The return value tells only whether the input queue was found; its state comes back through
// active, which is set to 0 on failure as well.
int32_t SPIsInputQActive(int32_t group, int32_t* active) {
    SPQueue* input = SPGetQGroupInputQ(group);
    if (!input) {
        if (active) *active = 0;
        SPLogPrint(0, 2, "Failed to get input Q for QGrp %ld%s", long(group), "\r\n");
        return SP_ERR_NO_QUEUE;
    }
    if (active) *active = input->QStatus == SP_Q_ACTIVE ? 1 : 0;
    return 0;
}

int32_t SPAnyOutputQActive(int32_t group) {
    for (SPQueue* q = SPGetQGroupOutputQs(group); q; q = q->pNextQ)
        if (q->QStatus == SP_Q_ACTIVE) return 1;
    return 0;
}

SPJob* SPGetLastValidJobInQ(int32_t queueID) {
    SPJob* last = nullptr;
    for (SPJob* j = SPGetFirstValidJobInQ(queueID); j; j = SPGetNextValidJob(j))
        last = j;
    return last;
}

// Matches by ID rather than by address, so a copy such as the one from SPGetLastDestination is
// found too.
int32_t SPIsQInList(const SPQueue* queue, const SPQueue* list) {
    if (!queue) return 0;
    for (; list; list = list->pNextQ)
        if (list->ID == queue->ID) return 1;
    return 0;
}

// Returns the JobID of the job that should go first. On equal priority a job already outside the
// input queue beats one still in it; otherwise the higher rating wins, and a tie goes to the lower
// JobID, which keeps the order the same whichever way round the two are passed.
int32_t SPCompareJobs(SPJob* job1, SPJob* job2, float w1, float w2, const SPTime* now) {
    if (job1->Priority == job2->Priority) {
        const int32_t q1 = SPGetQIDOfJob(job1);
        if (q1 < 0) return job2->JobID;
        const int32_t q2 = SPGetQIDOfJob(job2);
        if (q2 < 0) return job1->JobID;
        const int32_t group = SPGetQGroupOfQ(q1);
        if (group < 0) return job2->JobID;
        SPQueue* input = SPGetQGroupInputQ(group);
        if (!input) return job1->JobID;
        const bool in1 = q1 == input->ID, in2 = q2 == input->ID;
        if (in1 != in2) return in1 ? job2->JobID : job1->JobID;
    }
    const double r1 = SPGetJobRating(job1->JobID, now, w1, w2);
    const double r2 = SPGetJobRating(job2->JobID, now, w1, w2);
    if (r1 > r2) return job1->JobID;
    if (r2 > r1) return job2->JobID;
    return job1->JobID <= job2->JobID ? job1->JobID : job2->JobID;
}

int32_t JobsPartOfSameTicketJob(const SPJob* job1, const SPJob* job2) {
    return job1 && job2 && std::strcmp(job1->JobName, job2->JobName) == 0 ? 1 : 0;
}

// Whether the database names another member of `job`'s job group that
// stands, in the world, in a queue of `group` other than its input queue.
bool SPMemberStandsInGroup(int32_t group, const SPJob* job, const char* idRule) {
    // Without an input queue, a member standing in whichever queue of the group is enough.
    SPQueue* input = SPGetQGroupInputQ(group);
    int32_t qid = -1;
    // Mends an endless walk: the member cursor wraps back to the first slot
    // after the last one (999), so without this bound a group whose members
    // stand elsewhere (or are gone from the world) would be walked for ever.
    for (int32_t asked = 0; asked < SP_JOB_GROUP_SLOTS; ++asked) {
        const int32_t member = SPGetNextJobGroupMember(job->JobID, idRule, &qid);
        if (member < 0) return false;
        SPJob* m = SPGetJob(member, 0);
        if (!m) {
            SPLogPrint(3, 2, "Job group member %ld not found%s", long(member), "\r\n");
            continue;
        }
        const int32_t at = SPGetQIDOfJob(m);
        if (SPGetQGroupOfQ(at) == group && (!input || at != input->ID)) return true;
    }
    return false;
}

// Finds the JobID that the job should be placed in front of; -1 means the end of the queue, and is
// also the answer for a null job or an empty queue. The first waiting job that the new one
// outranks decides, so the queue is taken to be in order already.
int32_t SPCalcJobPositionInQ(int32_t group, int32_t toInputQ, SPJob* job, int32_t sourceQID,
                             const char* idRule, int32_t jobGroupRule, SPJobListNode* list,
                             int32_t destQID, float w1, float w2, const SPTime* now) {
    if (!job) return -1;
    SPJob* first = SPGetFirstValidJobInQ(destQID);
    if (!first) return -1;
    SPJob* start = first;
    if (!toInputQ) {
        // A job being re-placed within its own queue looks back from where it stands, and one
        // coming from elsewhere looks back from the end.
        SPJob* from = sourceQID == destQID && SPGetQIDOfJob(job) == destQID
                          ? job
                          : SPGetLastValidJobInQ(destQID);
        SPJob* walked = nullptr;
        start = first;
        for (SPJob* j = from; j; j = SPGetPrevValidJob(j)) {
            // Jobs with a UserMovedToQID keep their lead: the search starts just behind the
            // nearest one. In the queue A, B (user moved), C, D, walking back from D stops at B
            // and starts at C, so A is not considered.
            if (j->UserMovedToQID != -1) {
                start = walked ? walked : j;
                break;
            }
            walked = j;
        }
    }
    for (SPJob* j = start; j; j = SPGetNextValidJob(j)) {
        if (!SPIsWaiting(j)) continue;
        if (toInputQ) {
            if (j->Status != SP_JOB_INACTIVE) continue;
            // In the input queue a job moved by the user goes in front of the first inactive job
            // without being compared.
            if (job->UserMovedToQID != -1 || SPCompareJobs(job, j, w1, w2, now) == job->JobID)
                return j->JobID;
            continue;
        }
        if (j->UserMovedToQID != -1) continue;
        // A job whose group already has a member in this group's output queues is not overtaken;
        // the search moves on to the one behind it.
        if (jobGroupRule == SP_JOBGROUP_ANY_DEVICE && SPMemberStandsInGroup(group, j, idRule))
            continue;
        // Jobs in the given list are ranked by list order, which takes the place of the rating
        // comparison.
        if (list && SPIsJobInList(j, list)) {
            if (SPGetJobOrderInList(job, j, list) == job) return j->JobID;
        } else if (SPCompareJobs(job, j, w1, w2, now) == job->JobID) {
            return j->JobID;
        }
    }
    return -1;
}

void SPInitialisePendingJobs() {
    SPLogPrint(2, 2, "SPInitialisePendingJobs called%s", "\r\n");
    for (auto& group : g_pending)
        for (PendingSlot& slot : group)
            slot = PendingSlot{};
}

// A name already pending keeps its present count, which is not renewed. When no slot is free the
// name is dropped without a message.
void SPAddJobToPendingList(int32_t group, const char* name) {
    if (!name || !*name) return;
    SPLogPrint(2, 2, "SPAddJobToPendingList called QGrp %ld Job %s%s", long(group), name, "\r\n");
    if (!SPValidGroupNumber(group)) return;
    for (PendingSlot& slot : g_pending[group])
        if (slot.name[0] && std::strncmp(slot.name, name, 255) == 0) return;
    for (PendingSlot& slot : g_pending[group])
        if (!slot.name[0]) {
            std::snprintf(slot.name, sizeof slot.name, "%s", name);
            // The third call of SPDecrementPendingCounts without a removal frees the slot: 3, 2,
            // 1, gone.
            slot.count = 3;
            return;
        }
}

void SPRemoveJobFromPendingList(int32_t group, const char* name) {
    if (!name || !*name) return;
    SPLogPrint(2, 2, "SPRemoveJobFromPendingList called QGrp %ld Job %s%s", long(group), name,
               "\r\n");
    if (!SPValidGroupNumber(group)) return;
    for (PendingSlot& slot : g_pending[group])
        if (slot.name[0] && std::strncmp(slot.name, name, 255) == 0) {
            slot = PendingSlot{};
            return;
        }
}

void SPDecrementPendingCounts(int32_t group) {
    SPLogPrint(2, 2, "SPDecrementPendingCounts called QGrp %ld%s", long(group), "\r\n");
    if (!SPValidGroupNumber(group)) return;
    for (PendingSlot& slot : g_pending[group])
        if (slot.name[0] && --slot.count <= 0) slot = PendingSlot{};
}

int32_t SPJobPending(int32_t group) {
    SPLogPrint(2, 2, "SPJobPending called QGrp %ld%s", long(group), "\r\n");
    if (!SPValidGroupNumber(group)) return 0;
    for (const PendingSlot& slot : g_pending[group])
        if (slot.name[0]) return 1;
    return 0;
}

void SPInitLastDestinations() {
    for (SPQueue& q : g_lastDestination) {
        q = SPQueue{};
        q.ID = -1;
    }
}

// Stores a snapshot, with the links to neighbours and jobs cleared so that the copy cannot lead
// into lists that change later.
void SPSetLastDestination(int32_t group, const SPQueue* queue) {
    if (!SPValidGroupNumber(group) || !queue) return;
    g_lastDestination[group] = *queue;
    g_lastDestination[group].pPrevQ = g_lastDestination[group].pNextQ = nullptr;
    g_lastDestination[group].pFirstJob = nullptr;
}

void SPGetLastDestination(SPQueue* out, int32_t group) {
    if (!out) return;
    if (!SPValidGroupNumber(group)) {
        *out = SPQueue{};
        out->ID = -1;
        return;
    }
    *out = g_lastDestination[group];
}

// Moves the job in this process's world first and tells the engine only if that worked; a non-zero
// result of SPMoveJob goes back with no message sent. The move request precedes the reorder
// request, which places the job in front of beforeJobID. The reassignForm flag changes only what
// is logged.
int32_t SPRequestMove(int32_t group, SPJob* job, int32_t sourceQID, int32_t destQID,
                      int32_t beforeJobID, bool recordLastDestination, bool pause,
                      bool reassignForm, int32_t reorderLevel) {
    const int32_t jobID = job->JobID;
    char name[SP_JOB_NAME_SIZE];
    // The name is copied before the move, so the requests below do not depend on the job record
    // after SPMoveJob has run.
    std::memcpy(name, job->JobName, sizeof name);
    if (const int32_t r = SPMoveJob(jobID, destQID, beforeJobID); r != 0) return r;
    SPSetEngineErrorReports(0);
    if (recordLastDestination) SPSetLastDestination(group, SPGetQueue(destQID));
    // The move out of a blocked queue logs only its reorder, in words of
    // its own.
    if (!reassignForm) SPLogPrint(1, 2, "Sending comms move msg %s", "\r\n");
    SPSendMoveRequest(jobID, name, sourceQID, destQID);
    if (reassignForm)
        SPLogPrint(3, 2, "Sending Reorder message%s", "\r\n");
    else
        SPLogPrint(reorderLevel, 2, "Sending reorder message.%s", "\r\n");
    SPSendReorderRequest(jobID, beforeJobID);
    if (pause) SPSleep(SPTimings().requestPauseMs);
    return 0;
}

} // namespace spreader
