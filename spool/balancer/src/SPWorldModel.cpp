// The world model: groups own their queue records, queues own their jobs,
// jobs own their three time copies. Lookups by ID walk the group slots in
// number order, the input queue before the output queues; the first match
// wins.
#include "balancer/SPWorldModel.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "balancer/SPJobGroups.h"
#include "balancer/SPLog.h"

namespace spreader {

// Keeps the one shared world model and the functions that search and change it. Queue lookups by
// ID go through FindQueue, and job lookups run FindJobIn on each queue it visits. A job on the
// move has two records with the same ID, the old one marked leaving and the new one arriving, so a
// job lookup has to say which kind it wants. Moves and reorders mark the old record first and then
// add a copy through SPAddJobToQ. SPInitialiseWorldModel has to run before the other functions, as
// it marks the group slots free.
SPWorldModel theSPWorldModel;

namespace {

// A null result covers both a number out of range and a slot that is not in use.
SPQGroup* UsedGroup(int32_t group) {
    if (!SPValidGroupNumber(group)) return nullptr;
    SPQGroup& g = theSPWorldModel.SPQGroups[group];
    return g.ID == group ? &g : nullptr;
}

// snprintf cuts a long text to the field and still ends it with a zero: a field of 8 keeps 7
// characters. A null text gives an empty field.
void CopyCut(char* field, std::size_t size, const char* text) {
    std::snprintf(field, size, "%s", text ? text : "");
}

// Stops at the first queue for which match gives true and leaves *groupOut untouched when none
// does, so callers preset it to their error value. A match that gives false each time turns this
// into a visit to all queues, as in SPClearArrivingLeaving. match must not free the queue, because
// its link is read afterwards.
template <typename Fn> SPQueue* FindQueue(Fn match, int32_t* groupOut = nullptr) {
    for (int32_t g = 0; g < SP_MAX_Q_GROUPS; ++g) {
        SPQGroup& group = theSPWorldModel.SPQGroups[g];
        if (group.ID != g) continue;
        if (group.pQGroup_InputQ && match(group.pQGroup_InputQ)) {
            if (groupOut) *groupOut = g;
            return group.pQGroup_InputQ;
        }
        for (SPQueue* q = group.pQGroup_OutputQs; q; q = q->pNextQ)
            if (match(q)) {
                if (groupOut) *groupOut = g;
                return q;
            }
    }
    return nullptr;
}

// A queue's job whose record is live; walks stop at a record without the
// magic number.
template <typename Fn> SPJob* FindJobIn(SPQueue* q, Fn match) {
    for (SPJob* j = q->pFirstJob; j && j->magicNo == SP_JOB_MAGIC_NO; j = j->pNextJob)
        if (match(j)) return j;
    return nullptr;
}

// With leaving 0 the records marked leaving are passed over, and with any other value only those
// are found; this tells the two records of a moving job apart. *queueOut gets the holding queue,
// or null if there is no such job.
SPJob* FindJob(int32_t jobID, int32_t leaving, SPQueue** queueOut = nullptr) {
    if (jobID < 0) return nullptr;
    SPJob* found = nullptr;
    SPQueue* q = FindQueue([&](SPQueue* queue) {
        found = FindJobIn(queue, [&](SPJob* j) {
            return j->JobID == jobID && ((j->Status == SP_JOB_LEAVING) == (leaving != 0));
        });
        return found != nullptr;
    });
    if (queueOut) *queueOut = q;
    return found;
}

// The job must already be out of its queue, or never have been in one. A plain struct copy of the
// record holds the same time pointers, which are dead after this call.
void FreeJob(SPJob* job) {
    delete job->pArrivalTime;
    delete job->pPredictedCompletionTime;
    delete job->pActiveTime;
    *job = SPJob{};
    delete job;
}

void UnlinkJob(SPQueue* q, SPJob* job) {
    if (job->pPrevJob)
        job->pPrevJob->pNextJob = job->pNextJob;
    else if (q->pFirstJob == job)
        q->pFirstJob = job->pNextJob;
    if (job->pNextJob) job->pNextJob->pPrevJob = job->pPrevJob;
    job->pPrevJob = job->pNextJob = nullptr;
}

void DestroyQueue(SPQueue* q) {
    if (!q) return;
    while (q->pFirstJob)
        SPDeleteJobLow(q, q->pFirstJob);
    delete q;
}

// True when a used group other than `self` holds `q`, as its input queue or
// in its output list. A group set up with a queue ID already in the world
// shares that record with the group that made it.
bool HeldByAnotherGroup(const SPQueue* q, int32_t self) {
    for (int32_t g = 0; g < SP_MAX_Q_GROUPS; ++g) {
        const SPQGroup& group = theSPWorldModel.SPQGroups[g];
        if (g == self || group.ID != g) continue;
        if (group.pQGroup_InputQ == q) return true;
        for (const SPQueue* o = group.pQGroup_OutputQs; o; o = o->pNextQ)
            if (o == q) return true;
    }
    return false;
}

// Releases a record of group `self` unless another group still holds it.
// A record kept from the group's own output list drops its links into that
// list; an input record kept keeps its links, which belong to the list of
// the group that made it.
void ReleaseQueueOf(SPQueue* q, int32_t self, bool fromOutputList) {
    if (!q) return;
    if (HeldByAnotherGroup(q, self)) {
        if (fromOutputList) q->pPrevQ = q->pNextQ = nullptr;
        return;
    }
    DestroyQueue(q);
}

// Position -1 appends; any other value names the job the new one goes in front of: with 5, 7 in
// the queue, position 7 puts job 9 between them. The record must come with null links. An unknown
// position returns an error with queue and record unchanged.
int32_t InsertJobInQ(SPQueue* q, SPJob* job, int32_t positionJobID) {
    // An empty queue takes the job whatever position is given, so a position job that has gone is
    // no error here.
    if (!q->pFirstJob) {
        q->pFirstJob = job;
        return 0;
    }
    if (positionJobID == -1) {
        SPJob* last = q->pFirstJob;
        while (last->pNextJob)
            last = last->pNextJob;
        last->pNextJob = job;
        job->pPrevJob = last;
        return 0;
    }
    SPJob* before = FindJobIn(
        q, [&](SPJob* j) { return j->JobID == positionJobID && j->Status != SP_JOB_LEAVING; });
    if (!before) return SP_ERR_NO_JOB;
    job->pNextJob = before;
    job->pPrevJob = before->pPrevJob;
    if (before->pPrevJob)
        before->pPrevJob->pNextJob = job;
    else
        q->pFirstJob = job;
    before->pPrevJob = job;
    return 0;
}

// Leaving, arriving, unknown and active jobs must stay where they are; a job in another state,
// such as paused or held, gives 0.
int32_t StatusRefusal(int32_t status) {
    switch (status) {
    case SP_JOB_LEAVING:
        return SP_ERR_JOB_LEAVING;
    case SP_JOB_ARRIVING:
        return SP_ERR_JOB_ARRIVING;
    case SP_JOB_UNKNOWN:
        return SP_ERR_JOB_UNKNOWN;
    case SP_JOB_ACTIVE:
        return SP_ERR_JOB_ACTIVE;
    default:
        return 0;
    }
}

// A copy of `job` added to `queueID` at `positionJobID` with a new status.
int32_t AddCopy(const SPJob& job, int32_t queueID, int32_t positionJobID, int32_t status,
                int32_t userMoved) {
    // The times and the name are copied out, so the new record shares nothing with the old one.
    // The old record must still be alive at this point, as job may be a struct copy with the same
    // time pointers. The active time is not carried over.
    const SPTime arrival = job.pArrivalTime ? *job.pArrivalTime : SPTime{};
    const SPTime predicted =
        job.pPredictedCompletionTime ? *job.pPredictedCompletionTime : SPTime{};
    char name[SP_JOB_NAME_SIZE];
    std::memcpy(name, job.JobName, sizeof name);
    return SPAddJobToQ(queueID, positionJobID, job.JobID, name, job.Priority, status, userMoved,
                       &arrival, &predicted, job.Complexity, job.JobType, job.Pages, job.PageSplit,
                       job.CopySplit, job.Copies, job.JobGroupQID, 0);
}

} // namespace

// Paused, held and arriving jobs still count as valid; the states listed here are the ones that
// the ValidFrom walks pass over.
bool SPIsValidStatus(int32_t status) {
    return status != SP_JOB_LEAVING && status != SP_JOB_UNKNOWN && status != SP_JOB_DIED &&
           status != SP_JOB_COMPLETED && status != SP_JOB_ABORTED;
}

// Forgets the queue pointers without freeing the records, so a filled model has to go through
// SPDestroyWorldModel instead.
void SPInitialiseWorldModel() {
    for (int32_t g = 0; g < SP_MAX_Q_GROUPS; ++g) {
        SPQGroup& group = theSPWorldModel.SPQGroups[g];
        group.ID = SP_NO_QUEUE_GROUP;
        group.QStatus = -1;
        group.JobGroupPurgeMinutes = 20;
        group.pQGroup_InputQ = nullptr;
        group.pQGroup_OutputQs = nullptr;
        CopyCut(group.JobGroupIDRule, sizeof group.JobGroupIDRule, "(unspecified)");
        group.JobGroupRule = 0;
        group.JobReassignmentRule = -1;
    }
    theSPWorldModel.initialised = 1;
}

void SPDestroyWorldModel() {
    // Mend: a record two groups share (one group's input set up with a
    // queue ID already in the world) is released once, by the last group
    // that holds it; releasing it for each group freed it twice.
    for (int32_t g = 0; g < SP_MAX_Q_GROUPS; ++g) {
        SPQGroup& group = theSPWorldModel.SPQGroups[g];
        if (group.ID != g) continue;
        SPQueue* input = group.pQGroup_InputQ;
        SPQueue* outputs = group.pQGroup_OutputQs;
        // The group lets go of its pointers before the release, so that HeldByAnotherGroup no
        // longer counts it when a later group comes to release the same record.
        group.pQGroup_InputQ = nullptr;
        group.pQGroup_OutputQs = nullptr;
        for (SPQueue* q = outputs; q;) {
            SPQueue* next = q->pNextQ;
            // An input queue that also stands in this group's output list is dealt with in this
            // loop and must not be released a second time after it.
            if (q == input) input = nullptr;
            ReleaseQueueOf(q, g, true);
            q = next;
        }
        ReleaseQueueOf(input, g, false);
    }
    SPInitialiseWorldModel();
}

// Undoes moves that were under way: arriving copies are deleted and leaving originals become
// inactive again. The lambda gives false each time so that FindQueue visits all queues.
int32_t SPClearArrivingLeaving() {
    FindQueue([](SPQueue* q) {
        for (SPJob* j = q->pFirstJob; j && j->magicNo == SP_JOB_MAGIC_NO;) {
            SPJob* next = j->pNextJob;
            if (j->Status == SP_JOB_ARRIVING)
                SPDeleteJobLow(q, j);
            else if (j->Status == SP_JOB_LEAVING)
                j->Status = SP_JOB_INACTIVE;
            j = next;
        }
        return false;
    });
    return 0;
}

int32_t SPInitQGroup(int32_t group, int32_t status, int32_t inputQID, const char* idRule,
                     int32_t jobGroupRule, int32_t reassignmentRule) {
    if (!SPValidGroupNumber(group) || !idRule) return SP_ERR_NO_QGROUP;
    SPQGroup& g = theSPWorldModel.SPQGroups[group];
    // The lookup has to come before the releases below, since the queue may be one of this group's
    // own. An ID found nowhere gives a group without an input queue, not an error.
    SPQueue* input = inputQID == -1 ? nullptr : SPGetQueue(inputQID);
    // Mend: a group set up again frees the queue records it owned, which
    // would otherwise be lost (a leak on every renewal); a record another
    // group still holds stays for that group. An input queue taken from its
    // outputs drops its links to the records freed here.
    if (g.ID == group) {
        if (g.pQGroup_InputQ != input) ReleaseQueueOf(g.pQGroup_InputQ, group, false);
        bool inputWasOwnOutput = false;
        for (SPQueue* q = g.pQGroup_OutputQs; q;) {
            SPQueue* next = q->pNextQ;
            if (q != input)
                ReleaseQueueOf(q, group, true);
            else
                inputWasOwnOutput = true;
            q = next;
        }
        g.pQGroup_InputQ = nullptr;
        g.pQGroup_OutputQs = nullptr;
        // Mends a cut list: an input queue that stands in another group's
        // output list keeps its links, so that list keeps its later records.
        if (inputWasOwnOutput) input->pPrevQ = input->pNextQ = nullptr;
    }
    g.ID = group;
    g.QStatus = status;
    CopyCut(g.JobGroupIDRule, sizeof g.JobGroupIDRule, idRule);
    g.JobGroupRule = jobGroupRule;
    g.JobReassignmentRule = reassignmentRule;
    g.pQGroup_InputQ = input;
    // Output queues have to be added again with SPAddQGroupOutputQ. Purge minutes, time preference
    // and the split minimums keep the values they had.
    g.pQGroup_OutputQs = nullptr;
    return 0;
}

// Makes a new record, where SPInitQGroup takes one that exists already; the ID must therefore not
// be in the world yet. Priority, status and statistics stay at -1 until they are set. The old
// input queue is released only after the new record is allocated, so a failed allocation leaves
// the group as it was.
int32_t SPSetQGroupInputQ(int32_t group, int32_t queueID) {
    SPQGroup* g = UsedGroup(group);
    if (!g || queueID < 0) return SP_ERR_NO_QGROUP;
    if (SPGetQueue(queueID)) return SP_ERR_QUEUE_EXISTS;
    SPQueue* q = new (std::nothrow) SPQueue{};
    if (!q) return SP_ERR_NO_MEMORY;
    q->ID = queueID;
    q->QPriority = q->QStatus = q->QStatistics = -1;
    // Mend: a second input queue replaces the first, whose record the group
    // owned and would otherwise lose (unless another group holds it too).
    ReleaseQueueOf(g->pQGroup_InputQ, group, false);
    g->pQGroup_InputQ = q;
    return 0;
}

int32_t SPAddQGroupOutputQ(int32_t group, int32_t queueID, int32_t priority, int32_t status,
                           int32_t statistics) {
    SPQGroup* g = UsedGroup(group);
    if (!g || queueID < 0) return SP_ERR_NO_QGROUP;
    SPQueue* q = new (std::nothrow) SPQueue{};
    if (!q) return SP_ERR_NO_MEMORY;
    q->ID = queueID;
    q->QPriority = priority;
    q->QStatus = status;
    q->QStatistics = statistics;
    // Appends at the end, so the order of these calls is the order in which SPGetNextFreeQ offers
    // the queues.
    if (!g->pQGroup_OutputQs) {
        g->pQGroup_OutputQs = q;
    } else {
        SPQueue* last = g->pQGroup_OutputQs;
        while (last->pNextQ)
            last = last->pNextQ;
        last->pNextQ = q;
        q->pPrevQ = last;
    }
    return 0;
}

int32_t SPGetNumQGroups() {
    int32_t n = 0;
    for (int32_t g = 0; g < SP_MAX_Q_GROUPS; ++g)
        if (theSPWorldModel.SPQGroups[g].ID == g) ++n;
    return n;
}

bool SPIsQGroupUsed(int32_t group) {
    return UsedGroup(group) != nullptr;
}

SPQueue* SPGetQGroupInputQ(int32_t group) {
    SPQGroup* g = UsedGroup(group);
    return g ? g->pQGroup_InputQ : nullptr;
}

SPQueue* SPGetQGroupOutputQs(int32_t group) {
    SPQGroup* g = UsedGroup(group);
    return g ? g->pQGroup_OutputQs : nullptr;
}

SPQueue* SPGetNextQ(SPQueue* queue) {
    return queue ? queue->pNextQ : nullptr;
}

int32_t SPGetQGroupOfQ(int32_t queueID) {
    if (queueID == -1) return SP_ERR_NO_QUEUE;
    int32_t group = SP_ERR_NO_QUEUE;
    FindQueue([&](SPQueue* q) { return q->ID == queueID; }, &group);
    return group;
}

SPQueue* SPGetQueue(int32_t queueID) {
    if (queueID == -1) return nullptr;
    return FindQueue([&](SPQueue* q) { return q->ID == queueID; });
}

int32_t SPGetQGroupOfJob(int32_t jobID) {
    if (jobID < 0) return SP_ERR_NO_QGROUP;
    int32_t group = SP_ERR_NO_QGROUP;
    FindQueue(
        [&](SPQueue* q) {
            return FindJobIn(q, [&](SPJob* j) {
                       return j->JobID == jobID && j->Status != SP_JOB_LEAVING;
                   }) != nullptr;
        },
        &group);
    return group;
}

// Finds this very record by address, so it also works for one marked leaving; two records with the
// same job ID each give their own queue.
int32_t SPGetQIDOfJob(const SPJob* job) {
    if (!job) return SP_ERR_NO_JOB;
    SPQueue* q = FindQueue(
        [&](SPQueue* queue) { return FindJobIn(queue, [&](SPJob* j) { return j == job; }); });
    return q ? q->ID : SP_ERR_NO_JOB;
}

// Returns a pointer into the model, so the text changes with the next SPSetQGroupJobGroupIDRule or
// SPInitQGroup. The slot need not be in use.
const char* SPGetQGroupJobGroupIDRule(int32_t group) {
    if (!SPValidGroupNumber(group)) return "(unspecified)";
    return theSPWorldModel.SPQGroups[group].JobGroupIDRule;
}

// Makes a setter and a getter for one group field. The setter stores the value without a range
// check, and the getter returns its error code through the same int as the value, so a field must
// not hold SP_ERR_NO_QGROUP as a real setting.
#define SP_GROUP_FIELD(Set, Get, Field)                                                            \
    int32_t Set(int32_t group, int32_t value) {                                                    \
        SPQGroup* g = UsedGroup(group);                                                            \
        if (!g) return SP_ERR_NO_QGROUP;                                                           \
        g->Field = value;                                                                          \
        return 0;                                                                                  \
    }                                                                                              \
    int32_t Get(int32_t group) {                                                                   \
        SPQGroup* g = UsedGroup(group);                                                            \
        return g ? g->Field : SP_ERR_NO_QGROUP;                                                    \
    }
SP_GROUP_FIELD(SPSetQGroupStatus, SPGetQGroupStatus, QStatus)
SP_GROUP_FIELD(SPSetQGroupPurgeMinutes, SPGetQGroupPurgeMinutes, JobGroupPurgeMinutes)
SP_GROUP_FIELD(SPSetQGroupJobGroupRule, SPGetQGroupJobGroupRule, JobGroupRule)
SP_GROUP_FIELD(SPSetQGroupReassignmentRule, SPGetQGroupReassignmentRule, JobReassignmentRule)
SP_GROUP_FIELD(SPSetQGroupTimePriority, SPGetQGroupTimePriority, JobTimePriorityPreference)
SP_GROUP_FIELD(SPSetQGroupMinCopiesSplit, SPGetQGroupMinCopiesSplit, MinimumCopiesSplitSize)
SP_GROUP_FIELD(SPSetQGroupMinPagesSplit, SPGetQGroupMinPagesSplit, MinimumPagesSplitSize)
#undef SP_GROUP_FIELD

int32_t SPSetQGroupJobGroupIDRule(int32_t group, const char* rule) {
    SPQGroup* g = UsedGroup(group);
    if (!g || !rule) return SP_ERR_NO_QGROUP;
    CopyCut(g->JobGroupIDRule, sizeof g->JobGroupIDRule, rule);
    return 0;
}

int32_t SPSetQStatus(int32_t queueID, int32_t status) {
    SPQueue* q = SPGetQueue(queueID);
    if (!q) return SP_ERR_NO_QUEUE;
    q->QStatus = status;
    return 0;
}

int32_t SPGetQStatus(int32_t queueID) {
    SPQueue* q = SPGetQueue(queueID);
    return q ? q->QStatus : SP_ERR_NO_QUEUE;
}

int32_t SPSetQPriority(int32_t queueID, int32_t priority) {
    SPQueue* q = SPGetQueue(queueID);
    if (!q) return SP_ERR_NO_QUEUE;
    q->QPriority = priority;
    return 0;
}

int32_t SPAddJobToQ(int32_t queueID, int32_t positionJobID, int32_t jobID, const char* name,
                    int32_t priority, int32_t status, int32_t userMoved, const SPTime* arrival,
                    const SPTime* predicted, int32_t /*complexity*/, int32_t jobType, int32_t pages,
                    int32_t pageSplit, int32_t copySplit, int32_t copies, int32_t jobGroupQID,
                    int32_t recordInJobGroups) {
    if (jobID < 0 || queueID < 0) return SP_ERR_NO_JOB;
    // An older record with this ID is replaced; one marked leaving is not found here and stays,
    // which is what lets a move hold both records at once.
    if (SPGetJob(jobID, 0)) (void)SPDeleteJob(jobID);
    SPQueue* q = SPGetQueue(queueID);
    if (!q) return SP_ERR_NO_QUEUE;
    SPJob* job = new (std::nothrow) SPJob{};
    if (!job) return SP_ERR_NO_MEMORY;
    job->pArrivalTime = new (std::nothrow) SPTime(arrival ? *arrival : SPTime{});
    job->pPredictedCompletionTime = new (std::nothrow) SPTime(predicted ? *predicted : SPTime{});
    if (!job->pArrivalTime || !job->pPredictedCompletionTime) {
        FreeJob(job);
        return SP_ERR_NO_MEMORY;
    }
    if (const int32_t r = InsertJobInQ(q, job, positionJobID); r != 0) {
        FreeJob(job);
        return r;
    }
    // The searches stop at a record without the magic number, so it and the ID have to be set
    // before SPSetJobStatus looks the job up.
    job->magicNo = SP_JOB_MAGIC_NO;
    job->JobID = jobID;
    CopyCut(job->JobName, sizeof job->JobName, name);
    job->Priority = priority;
    job->JobType = jobType;
    // Pages, like copies below, are raised to at least 1; the later setters store what they are
    // given.
    job->Pages = pages < 1 ? 1 : pages;
    job->PageSplit = pageSplit;
    job->CopySplit = copySplit;
    job->Copies = copies < 1 ? 1 : copies;
    job->UserMovedToQID = userMoved == 1 ? queueID : -1;
    job->Complexity = 1;
    job->JobGroupQID = jobGroupQID;
    // Starts as unknown and goes through SPSetJobStatus, so that a job added as active gets its
    // active time. Job ID 0 passes the check at the top but is refused by SPSetJobStatus, and the
    // record is then taken out again.
    job->Status = SP_JOB_UNKNOWN;
    if (const int32_t r = SPSetJobStatus(jobID, status); r != 0) {
        UnlinkJob(q, job);
        FreeJob(job);
        return r;
    }
    if (recordInJobGroups == 1) (void)SPAddJobToGroupDatabase(jobID, queueID);
    return 0;
}

SPJob* SPGetJob(int32_t jobID, int32_t leaving) {
    return FindJob(jobID, leaving);
}

SPJob* SPSearchQForJob(SPQueue* queue, int32_t jobID, int32_t leaving) {
    SPLogPrint(9, 2, "SPSearchQForJob%s", "\r\n");
    if (!queue) {
        SPLogPrint(0, 2, "NULL queue supplied%s", "\r\n");
        return nullptr;
    }
    if (jobID == -1) {
        SPLogPrint(0, 2, "Invalid jobID supplied%s", "\r\n");
        return nullptr;
    }
    return FindJobIn(queue, [&](SPJob* j) {
        return j->JobID == jobID && ((j->Status == SP_JOB_LEAVING) == (leaving != 0));
    });
}

int32_t SPIsJobInQ(const SPQueue* queue, const SPJob* job) {
    if (!queue || !job) return 0;
    for (const SPJob* j = queue->pFirstJob; j && j->magicNo == SP_JOB_MAGIC_NO; j = j->pNextJob)
        if (j == job) return 1;
    return 0;
}

// Passes over jobs whose status is not valid and gives null at the end of the list or at a record
// without the magic number. A valid start job is returned itself, so the next and previous
// functions pass the neighbour.
static SPJob* ValidFrom(SPJob* j, bool forward) {
    while (j && j->magicNo == SP_JOB_MAGIC_NO && !SPIsValidStatus(j->Status))
        j = forward ? j->pNextJob : j->pPrevJob;
    return j && j->magicNo == SP_JOB_MAGIC_NO ? j : nullptr;
}

SPJob* SPGetFirstValidJobInQ(int32_t queueID) {
    SPQueue* q = SPGetQueue(queueID);
    return q ? ValidFrom(q->pFirstJob, true) : nullptr;
}

SPJob* SPGetNextValidJob(SPJob* job) {
    return job && job->magicNo == SP_JOB_MAGIC_NO ? ValidFrom(job->pNextJob, true) : nullptr;
}

SPJob* SPGetPrevValidJob(SPJob* job) {
    return job && job->magicNo == SP_JOB_MAGIC_NO ? ValidFrom(job->pPrevJob, false) : nullptr;
}

int32_t SPSetJobStatus(int32_t jobID, int32_t status) {
    if (jobID <= 0) return SP_ERR_NO_JOB;
    SPQueue* q = nullptr;
    SPJob* job = FindJob(jobID, 0, &q);
    if (!job) {
        // Only the inactive status may reach a leaving record, which is how a move is taken back;
        // for another status the job counts as missing. An arriving copy, if there is one, is
        // found first by the lookup above.
        if (status != SP_JOB_INACTIVE) return SP_ERR_NO_JOB;
        job = FindJob(jobID, 1, &q);
        if (!job) return SP_ERR_NO_JOB;
    }
    // Setting Active on a job that already holds an active time breaks the
    // caller's precondition: the record stays as it is.
    if (status == SP_JOB_ACTIVE && job->pActiveTime) return SP_ERR_NO_JOB;
    // An active job that completes, dies, fails or is aborted returns early and so keeps its
    // active time; a completion is also passed to the job group database.
    if (job->Status == SP_JOB_ACTIVE) {
        if (status == SP_JOB_COMPLETED) {
            (void)SPAddJobToGroupDatabase(jobID, q->ID);
            job->Status = status;
            return 0;
        }
        if (status == SP_JOB_DIED || status == SP_JOB_ERROR || status == SP_JOB_ABORTED) {
            job->Status = status;
            return 0;
        }
    }
    // Other changes drop the active time. So active, completed, active is refused by the check
    // above, while active, paused, active works and takes a new time.
    if (status == SP_JOB_ACTIVE) {
        SPTime now;
        SPGetLocalFileTime(&now);
        job->pActiveTime = new (std::nothrow) SPTime(now);
        if (!job->pActiveTime) return SP_ERR_NO_MEMORY;
    } else {
        delete job->pActiveTime;
        job->pActiveTime = nullptr;
    }
    job->Status = status;
    return 0;
}

// CheckID true refuses job ID 0 as well as negative ones, false only the negative ones. Leaving
// records are not touched, and values are stored without a range check.
#define SP_JOB_SETTER(Name, Field, CheckID)                                                        \
    int32_t Name(int32_t jobID, int32_t value) {                                                   \
        if (jobID < (CheckID ? 1 : 0)) return SP_ERR_NO_JOB;                                       \
        SPJob* job = FindJob(jobID, 0);                                                            \
        if (!job) return SP_ERR_NO_JOB;                                                            \
        job->Field = value;                                                                        \
        return 0;                                                                                  \
    }
SP_JOB_SETTER(SPSetJobPriority, Priority, true)
SP_JOB_SETTER(SPSetJobCopies, Copies, true)
SP_JOB_SETTER(SPSetJobCopySplit, CopySplit, false)
SP_JOB_SETTER(SPSetJobPageSplit, PageSplit, false)
SP_JOB_SETTER(SPSetJobPages, Pages, false)
SP_JOB_SETTER(SPSetJobCopiesDone, CopiesDone, false)
SP_JOB_SETTER(SPSetJobPagesDone, PagesDone, false)
#undef SP_JOB_SETTER

int32_t SPSetJobUserMovedToQID(int32_t jobID, int32_t value, int32_t positionJobID) {
    SPJob* job = FindJob(jobID, 0);
    if (!job) return SP_ERR_NO_JOB;
    // The job is already where it is wanted: directly in front of the position job, or last when
    // the position is -1. It is then not marked as moved.
    const bool inPlace =
        job->pNextJob ? job->pNextJob->JobID == positionJobID : positionJobID == -1;
    if (!inPlace) job->UserMovedToQID = value;
    return 0;
}

int32_t SPCheckJobMovable(int32_t jobID) {
    SPJob* job = FindJob(jobID, 0);
    if (!job) return SP_ERR_NO_JOB;
    const int32_t qid = SPGetQIDOfJob(job);
    if (qid < 0) return qid;
    return StatusRefusal(job->Status);
}

int32_t SPIsJobReorderable(const SPJob* job, int32_t queueID) {
    SPLogPrint(2, 2, "SPIsJobReorderable%s", "\r\n");
    if (!job) {
        SPLogPrint(0, 2, "NULL job supplied%s", "\r\n");
        return SP_ERR_NO_JOB;
    }
    if (job->JobID == -1) {
        SPLogPrint(0, 2, "Invalid job supplied%s", "\r\n");
        return SP_ERR_NO_JOB;
    }
    if (const int32_t r = StatusRefusal(job->Status); r != 0) return r;
    // A job tied to this queue by a user is refused; SPUserReorderJob overrides that when its
    // userMoved is set.
    return job->UserMovedToQID == queueID ? SP_ERR_USER_MOVED : 0;
}

// On success two records remain: the old one marked leaving in its place and an arriving copy at
// the new position.
int32_t SPReorderJob(int32_t jobID, int32_t positionJobID) {
    SPQueue* q = nullptr;
    SPJob* job = FindJob(jobID, 0, &q);
    if (!job) return SP_ERR_NO_JOB;
    if (!q) return SP_ERR_NO_QUEUE;
    if (SPIsJobReorderable(job, q->ID) != 0) return SP_ERR_NOT_REORDERABLE;
    const SPJob copy = *job;
    // The old record has to be marked first, because SPAddJobToQ deletes a record with the same ID
    // that is not leaving, and copy still points to its times.
    if (const int32_t r = SPSetJobStatus(jobID, SP_JOB_LEAVING); r != 0) return r;
    return AddCopy(copy, q->ID, positionJobID, SP_JOB_ARRIVING, copy.UserMovedToQID);
}

int32_t SPUserReorderJob(int32_t jobID, int32_t positionJobID, int32_t userMoved) {
    SPQueue* q = nullptr;
    SPJob* job = FindJob(jobID, 0, &q);
    if (!job) return SP_ERR_NO_JOB;
    if (!q) return SP_ERR_NO_QUEUE;
    const int32_t r = SPIsJobReorderable(job, q->ID);
    if (r != 0 && !(r == SP_ERR_USER_MOVED && userMoved)) return r;
    const SPJob copy = *job;
    if (const int32_t s = SPSetJobStatus(jobID, SP_JOB_LEAVING); s != 0) return s;
    // If the copy cannot be placed, the old record is set to inactive, whatever its status was
    // before. This also happens when a job is to go in front of itself, as its record is by now
    // leaving and not accepted as a position.
    if (const int32_t a = AddCopy(copy, q->ID, positionJobID, SP_JOB_INACTIVE, userMoved); a != 0) {
        (void)SPSetJobStatus(jobID, SP_JOB_INACTIVE);
        return a;
    }
    SPDeleteJobLow(q, job);
    return 0;
}

// Changes nothing; the requester only picks the log wording. Both queues must belong to a group,
// though not to the same one, and the job's status must pass StatusRefusal.
int32_t SPIsMoveAllowed(int32_t jobID, int32_t destQID, int32_t requester) {
    SPLogPrint(1, 2,
               requester == 1 ? "User request to move job %ld to Q %ld"
                              : "Balancer request to move job %ld to Q %ld",
               long(jobID), long(destQID));
    SPQueue* q = nullptr;
    SPJob* job = FindJob(jobID, 0, &q);
    if (!job) {
        SPLogPrint(1, 2, " no such job - move denied%s", "\r\n");
        return SP_ERR_NO_JOB;
    }
    if (!q) {
        SPLogPrint(1, 2, " no such queue - move denied%s", "\r\n");
        return SP_ERR_NO_QUEUE;
    }
    SPLogPrint(1, 2, " %ld:%s from Q %ld to Q %ld", long(jobID), job->JobName, long(q->ID),
               long(destQID));
    if (SPGetQGroupOfQ(q->ID) < 0) {
        SPLogPrint(1, 2, " failed to find source queue group - move denied%s", "\r\n");
        return SP_ERR_NO_QUEUE;
    }
    if (SPGetQGroupOfQ(destQID) < 0) {
        SPLogPrint(1, 2, " failed to find destination queue group - move denied%s", "\r\n");
        return SP_ERR_NO_QUEUE;
    }
    if (const int32_t r = StatusRefusal(job->Status); r != 0) return r;
    SPLogPrint(1, 2, " Move okay%s", "\r\n");
    return 0;
}

// Takes the same steps as SPReorderJob, but the arriving copy goes into the destination queue
// while the leaving record stays in the source.
int32_t SPMoveJob(int32_t jobID, int32_t destQID, int32_t positionJobID) {
    SPQueue* q = nullptr;
    SPJob* job = FindJob(jobID, 0, &q);
    if (!job) return SP_ERR_NO_JOB;
    if (!q) return SP_ERR_NO_QUEUE;
    if (const int32_t r = SPIsMoveAllowed(jobID, destQID, 0); r != 0) return r;
    if (!SPGetQueue(destQID)) return SP_ERR_NO_QUEUE;
    const SPJob copy = *job;
    if (const int32_t r = SPSetJobStatus(jobID, SP_JOB_LEAVING); r != 0) return r;
    return AddCopy(copy, destQID, positionJobID, SP_JOB_ARRIVING, copy.UserMovedToQID);
}

// Unlike SPMoveJob, this takes the old record away at once and asks for the end of the destination
// queue.
int32_t SPUserMoveJob(int32_t jobID, int32_t destQID, int32_t userMoved) {
    SPQueue* q = nullptr;
    SPJob* job = FindJob(jobID, 0, &q);
    if (!job) return SP_ERR_NO_JOB;
    if (!q) return SP_ERR_NO_QUEUE;
    if (const int32_t r = SPIsMoveAllowed(jobID, destQID, 0); r != 0) return r;
    if (!SPGetQueue(destQID)) return SP_ERR_NO_QUEUE;
    const SPJob copy = *job;
    if (const int32_t r = SPSetJobStatus(jobID, SP_JOB_LEAVING); r != 0) return r;
    (void)AddCopy(copy, destQID, -1, SP_JOB_ARRIVING, userMoved);
    SPDeleteJobLow(q, job);
    return 0;
}

int32_t SPIsJobSplittable(int32_t jobID, int32_t parts, int32_t checkMinimum) {
    if (parts < 1) return SP_ERR_NOT_SPLITTABLE;
    SPJob* job = FindJob(jobID, 0);
    if (!job) return SP_ERR_NO_JOB;
    if (job->CopySplit == 1 || job->PageSplit == 1) return SP_ERR_NOT_SPLITTABLE;
    const int32_t group = SPGetQGroupOfJob(jobID);
    const int32_t minimum =
        SPValidGroupNumber(group) ? theSPWorldModel.SPQGroups[group].MinimumCopiesSplitSize : 0;
    // The division rounds down, so for two parts it agrees with SPIsCopySplittable: with a minimum
    // of 50, 100 copies give 50 and pass, 99 give 49 and are refused. A minimum below 1 sets no
    // limit.
    if (checkMinimum == 1 && minimum >= 1 && job->Copies / parts < minimum)
        return SP_ERR_NOT_SPLITTABLE;
    return 0;
}

int32_t SPSplitJobCheck(int32_t jobID, int32_t parts, const SPSplitQNode* list, int32_t /*unused*/,
                        int32_t checkMinimum) {
    if (!FindJob(jobID, 0)) return SP_ERR_NO_JOB;
    if (const int32_t r = SPIsJobSplittable(jobID, parts, checkMinimum); r != 0) return r;
    const SPSplitQNode* node = list;
    // Tests at most as many nodes as there are parts and ends early on a shorter list; the first
    // refusal is returned.
    for (int32_t i = 0; i < parts && node; ++i, node = node->pNext)
        if (const int32_t r = SPIsMoveAllowed(jobID, node->Q.ID, 0); r != 0) return r;
    return 0;
}

int32_t SPIsDeleteAllowed(int32_t jobID) {
    SPLogPrint(1, 2, "User request to delete job %ld%s", long(jobID), "\r\n");
    SPJob* job = FindJob(jobID, 0);
    if (!job) return SP_ERR_NO_JOB;
    // An active job is refused only once the model is initialised; before that it passes, and the
    // next test leaves active out so as not to refuse it there.
    if (job->Status == SP_JOB_ACTIVE && theSPWorldModel.initialised) return SP_ERR_JOB_ACTIVE;
    if (job->Status != SP_JOB_ACTIVE)
        if (const int32_t r = StatusRefusal(job->Status); r != 0) return r;
    SPLogPrint(1, 2, " OK%s", "\r\n");
    return 0;
}

// A refusal by SPIsDeleteAllowed does not stop the deletion, so a caller that wants to respect it
// has to ask first. A record marked leaving is not found here.
int32_t SPDeleteJob(int32_t jobID) {
    SPLogPrint(6, 2, "SPDeleteJob %ld%s", long(jobID), "\r\n");
    if (jobID < 0) return 0;
    (void)SPIsDeleteAllowed(jobID);
    SPQueue* q = nullptr;
    SPJob* job = FindJob(jobID, 0, &q);
    if (!job) return SP_ERR_NO_JOB;
    if (!q) return SP_ERR_NO_QUEUE;
    return SPDeleteJobLow(q, job);
}

int32_t SPDeleteJobLow(SPQueue* queue, SPJob* job) {
    SPLogPrint(9, 2, "SPDeleteJobLow%s", "\r\n");
    // A job that is not in this queue is left alone, and 0 is returned all the same. Unlinking it
    // from the wrong queue could leave its real queue pointing to freed memory.
    if (!queue || !job || !SPIsJobInQ(queue, job)) return 0;
    UnlinkJob(queue, job);
    FreeJob(job);
    return 0;
}

// With positive weights the rating grows with age and falls as the priority number rises. With
// both weights 1, priority 1 and an age of 100 units it is 64999 * 100 = 6499900. A missing job,
// current time or arrival time gives -102.
double SPGetJobRating(int32_t jobID, const SPTime* now, float a, float b) {
    SPLogPrint(7, 2, "SPGetJobRating%s", "\r\n");
    if (jobID == -1) {
        SPLogPrint(0, 2, "Invalid jobID supplied%s", "\r\n");
        return -102.0;
    }
    if (!now) {
        SPLogPrint(0, 2, "NULL time supplied%s", "\r\n");
        return -102.0;
    }
    SPJob* job = FindJob(jobID, 0);
    if (!job || !job->pArrivalTime) return -102.0;
    auto value = [](const SPTime& t) {
        return double(t.dwHighDateTime) * 4294967295.0 + double(t.dwLowDateTime);
    };
    const double age = value(*now) - value(*job->pArrivalTime);
    const double p = 65000.0 - double(job->Priority);
    // Priority and age factors of zero or less are replaced by 1, so a priority of 65000 and up,
    // or an arrival later than now, does not turn the rating to zero or flip its sign.
    const double rating = double(a) * double(b) * (p > 0 ? p : 1.0) * (age > 0 ? age : 1.0);
    SPLogPrint(7, 2, "Rating %lf%s", rating, "\r\n");
    return rating;
}

} // namespace spreader
