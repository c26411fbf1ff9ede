// The three operations on one queue group: reassigning jobs out of blocked
// output queues, moving or reordering the first jobs of the group's jobs
// list, and handing the input queue's jobs to the output queues.
#include <cstring>
#include <optional>

#include "balancer/SPBalancer.h"
#include "balancer/SPEngine.h"
#include "balancer/SPLog.h"

namespace spreader {

namespace {

// Caps the list nodes looked at in one SPBalanceQueues call, not the moves made: a job skipped for
// its type or left in place uses up one of the four. SPBalanceInputQ has no such cap.
constexpr int32_t kJobsPerBalance = 4;

// The "check" of every step: 1 to go on; otherwise `result` ends the step.
bool Check(int32_t group, int32_t& result) {
    // A suspended spooler and an inactive input queue are ordinary ends and give 0; only a failed
    // query gives its own code. When the function returns true, `result` is left as it was.
    if (SPIsSpoolerSuspended()) {
        SPLogPrint(1, 2, "Spreader suspended%s", "\r\n");
        result = 0;
        return false;
    }
    int32_t active = 0;
    if (const int32_t r = SPIsInputQActive(group, &active); r != 0) {
        result = r;
        return false;
    }
    if (!active) {
        result = 0;
        return false;
    }
    return true;
}

// Null, empty, or text with "(unspecified)" anywhere in it counts as no rule; a fresh SPQGroup
// starts with that text.
bool RuleInForce(const char* rule) {
    return rule && *rule && !std::strstr(rule, "(unspecified)");
}

// Sorting by group happens only when a rule is in force and the group's job group rule is not 0.
// The head may change, so callers must go on with the returned pointer.
SPJobListNode* WithInputJobs(int32_t group, SPJobListNode* list, float w1, float w2,
                             const SPTime* now) {
    SPQueue* input = SPGetQGroupInputQ(group);
    list = SPAddQueueToJobsList(0, list, input, w1, w2, now);
    const char* rule = SPGetQGroupJobGroupIDRule(group);
    const int32_t jobGroupRule = SPGetQGroupJobGroupRule(group);
    if (list && input && RuleInForce(rule) && jobGroupRule != 0)
        list = SPSortJobsList(0, input->ID, rule, jobGroupRule, list);
    return list;
}

// The format has to take exactly nine arguments in this order: three longs for the time, a long, a
// string, three longs and the closing line break.
void LogTime(const char* format, long a, const char* name, long b, long c, long d) {
    const plat::SystemTime t = SPGetLocalSystemTime();
    SPLogPrint(1, 2, format, long(t.wHour), long(t.wMinute), long(t.wSecond), a, name, b, c, d,
               "\r\n");
}

} // namespace

// Adds up the work of the counted jobs ahead of `position`, where -1 means the whole queue, and
// compares it with the job's present place. Less work wins, then fewer preceding jobs; a full tie
// gives 0, so a job does not wander between equal places. With work 500 and 3 jobs ahead now, a
// place behind two counted jobs of 200 and 300 returns 1.
int32_t SPIsBetterQ(int32_t destQID, SPJob* job, uint32_t currentWork, int32_t currentCount,
                    int32_t position) {
    uint32_t work = 0;
    for (SPJob* j = SPGetFirstValidJobInQ(destQID); j; j = SPGetNextValidJob(j)) {
        if (position != -1 && j->JobID == position) break;
        if (SPIsCounted(j)) work += SPCalcJobComplexity(j);
    }
    SPLogPrint(3, 2, "SPIsBetterQ ");
    SPLogPrint(3, 2, " CurrRating %ld NewRating %ld", long(currentWork), long(work));
    (void)job;
    if (work < currentWork) return 1;
    if (work == currentWork && SPGetNumPrecedingJobs(position, destQID) < currentCount) return 1;
    return 0;
}

namespace {

void LogBalanceRule(int32_t group, int32_t mode) {
    static const char* const kModes[] = {
        "%sSPBalanceQueues balancing queue group %ld. Reassign rule - reassign ALL jobs.%s",
        "%sSPBalanceQueues balancing queue group %ld. Reassign rule - reassign non user-move "
        "jobs.%s",
        "%sSPBalanceQueues balancing queue group %ld. Reassign rule - reassign ALL jobs unless "
        "it would split a group.%s",
    };
    // `mode` counts from 0, while the SP_REASSIGN_ codes of the same wording count from 1: mode 0
    // logs the text for ALL, whose code is 1. The range test keeps other values out of the table.
    SPLogPrint(2, 2,
               mode >= 0 && mode <= 2
                   ? kModes[mode]
                   : "%sSPBalanceQueues balancing queue group %ld. Unknown Reassign rule.%s",
               "\r\n", long(group), "\r\n");
}

// The jobs to look at, the input queue's jobs with them; null when there
// is nothing to balance, `result` then being the balance's result.
SPJobListNode* JobsToBalance(int32_t group, int32_t mode, float w1, float w2, const SPTime* now,
                             SPQueue*& input, int32_t& result) {
    // Null returns mean nothing to do and keep this 0, except for a missing input queue, which
    // sets an error. When a list is returned, `input` is non-null and the caller must free the
    // list.
    result = 0;
    SPJobListNode* list = SPBuildJobsList(group, mode, w1, w2, now);
    if (!list) {
        SPLogPrint(2, 2, "No jobs in output queues to balance%s", "\r\n");
        return nullptr;
    }
    input = SPGetQGroupInputQ(group);
    if (!input) {
        SPLogPrint(0, 2, "No input queue. Grp %ld%s", long(group), "\r\n");
        SPFreeJobsList(list);
        result = SP_ERR_NO_INPUT_Q;
        return nullptr;
    }
    if (input->QStatus != SP_Q_ACTIVE) {
        SPFreeJobsList(list);
        return nullptr;
    }
    list = WithInputJobs(group, list, w1, w2, now);
    if (SPGetTotalSpaces(group) == 0) {
        SPFreeJobsList(list);
        return nullptr;
    }
    if (!list) SPLogPrint(2, 2, "No jobs in output queues to reassign.%s", "\r\n");
    return list;
}

// A ticket job split over the group; the balance ends when the group is
// full or the job was split.
std::optional<int32_t> SplitTicketJob(int32_t group, SPJob* job, SPJobListNode* list,
                                      int32_t source, float w1, float w2, const SPTime* now) {
    const int32_t r = SPSplitJob(group, group, job, list, source, w1, w2, now);
    // A full group ends the balance at once. After any other outcome the group is asked whether a
    // split took place: if so, the balance ends with the split's code; if not, nullopt lets the
    // caller try to move the job whole.
    if (r == SP_ERR_ALL_QS_FULL) return r;
    if (r != 0) SPLogPrint(0, 2, "Failed to split job%s", "\r\n");
    if (WasJobSplitQGrp(group)) {
        SPLogPrint(5, 2, "Split TICKET_JOB%s", "\r\n");
        return r;
    }
    SPLogPrint(1, 2, "Didn't split TICKET_JOB%s", "\r\n");
    return std::nullopt;
}

// A queue and position better than the job's own, or null. `lastFound`
// tells whether any destination was found.
SPQueue* BetterQueue(int32_t group, SPJob* job, SPJobListNode* list, int32_t source,
                     int32_t inputID, float w1, float w2, const SPTime* now, int32_t& p,
                     bool& lastFound) {
    SPQueue* dest = SPGetDestinationQ(group, job, -1, 0, list, source, w1, w2, now, &p);
    lastFound = dest != nullptr;
    if (!dest) return nullptr;
    dest->PlannedPosition = p;
    dest->WorkAhead = SPGetJobOutputRating(job->JobID, dest->ID, p);
    // Two ways of standing still: the place is before the job itself, or the job is the last valid
    // one and the end of its own queue was chosen. Job 12, last in queue 3, stays when p is -1 and
    // the destination is 3.
    if (p == job->JobID || (!SPGetNextValidJob(job) && p == -1 && dest->ID == source)) {
        SPLogPrint(2, 2, "New position same as current location.%s", "\r\n");
        return nullptr;
    }
    if (SPGetSpaceInQ(dest, job->JobID) == 0) {
        SPLogPrint(3, 2, "Queue is full.%s", "\r\n");
        // A full queue other than the job's own counts as no destination;
        // in its own queue the job stays where it is.
        if (dest->ID != source) lastFound = false;
        return nullptr;
    }
    SPLogPrint(2, 2, "Got possible queue %ld Position %ld%s", long(dest->ID), long(p), "\r\n");
    // A job still in the input queue takes any destination that got this far. A job from another
    // queue has to gain by moving, judged against the work and job count ahead of it now.
    if (source == inputID) return dest;
    const uint32_t work = SPGetJobOutputRating(job->JobID, source, job->JobID);
    const int32_t count = SPGetNumPrecedingJobs(job->JobID, source);
    return SPIsBetterQ(dest->ID, job, work, count, p) != 0 ? dest : nullptr;
}

// The job reordered in its queue or moved to another: 0, or the failed
// request's code.
int32_t MoveJob(int32_t group, SPJob* job, int32_t source, int32_t destID, int32_t p) {
    LogTime("Time: %ld:%2ld:%2ld    Requesting move job %ld:%s from Q %ld to Q %ld before "
            "job %ld.%s",
            long(job->JobID), job->JobName, long(source), long(destID), long(p));
    if (job->JobID < 0) {
        SPLogPrint(0, 2, "Attempt to move invalid jobID.%s", "\r\n");
        return 0;
    }
    if (destID == source) {
        SPLogPrint(1, 2, "Requesting reorder job %ld:%s in Q %ld to before job %ld.%s",
                   long(job->JobID), job->JobName, long(source), long(p), "\r\n");
        // The ID is taken out of the record before the world model changes, because a reorder
        // leaves the old record as Leaving and adds another as Arriving. The model is changed
        // first, then the engine is asked.
        const int32_t jobID = job->JobID;
        (void)SPReorderJob(jobID, p);
        SPSetEngineErrorReports(0);
        SPSendReorderRequest(jobID, p);
        SPSleep(SPTimings().requestPauseMs);
        return 0;
    }
    SPLogPrint(3, 2, "Resetting UserMoved field from %ld to %ld%s", long(job->UserMovedToQID), -1L,
               "\r\n");
    job->UserMovedToQID = -1;
    if (const int32_t r = SPRequestMove(group, job, source, destID, p, true, true); r != 0) {
        SPLogPrint(1, 2, "SPReqMoveJob returned error %ld%s", long(r), "\r\n");
        return r;
    }
    return 0;
}

// One job of the balance; the balance's result when it ends here.
std::optional<int32_t> ReassignJob(int32_t group, SPJob* job, SPJobListNode* list, int32_t inputID,
                                   float w1, float w2, const SPTime* now, bool& lastFound) {
    int32_t result = 0;
    const int32_t source = SPGetQIDOfJob(job);
    if (!Check(group, result)) return result;
    SPLogPrint(3, 2, "Job to reassign %ld:%s in Q %ld JobType %ld.%s", long(job->JobID),
               job->JobName, long(source), long(job->JobType), "\r\n");
    // Type 1 is first tried as a split and, if that comes to nothing, goes on like type 0 and may
    // be moved whole. Any other type stays where it is.
    if (job->JobType == 1) {
        if (const auto end = SplitTicketJob(group, job, list, source, w1, w2, now)) return end;
    } else if (job->JobType != 0) {
        return std::nullopt;
    }
    // The check is repeated after the split attempt and again after the queue search, so a
    // suspension that begins in between ends the balance before a move is requested.
    if (!Check(group, result)) return result;
    int32_t p = -1;
    SPQueue* dest = BetterQueue(group, job, list, source, inputID, w1, w2, now, p, lastFound);
    if (!dest) return std::nullopt;
    SPLogPrint(3, 2, "Better Q found.%s", "\r\n");
    if (!Check(group, result)) return result;
    if (const int32_t r = MoveJob(group, job, source, dest->ID, p); r != 0) return r;
    return std::nullopt;
}

} // namespace

// Builds the list once and hands its first nodes to the eight-argument ReassignJob; the
// seven-argument one further down serves the blocked queues. A returned value, even 0, ends the
// pass, while nullopt goes on to the next node.
int32_t SPBalanceQueues(int32_t group, int32_t mode, float w1, float w2, const SPTime* now) {
    if (SPIsSpoolerSuspended()) {
        SPLogPrint(1, 2, "Spreader suspended%s", "\r\n");
        return 0;
    }
    LogBalanceRule(group, mode);
    SPQueue* input = nullptr;
    int32_t result = 0;
    SPJobListNode* list = JobsToBalance(group, mode, w1, w2, now, input, result);
    if (!list) return result;
    bool lastFound = true;
    SPJobListNode* node = list;
    for (int32_t examined = 0; node && examined < kJobsPerBalance; ++examined, node = node->pNext)
        if (const auto end =
                ReassignJob(group, node->pJob, list, input->ID, w1, w2, now, lastFound)) {
            SPFreeJobsList(list);
            return *end;
        }
    // `lastFound` speaks for the last job that reached the queue search, and stays true if none
    // did. Otherwise `node` is null only when the list ran out within the limit: 4 jobs log the
    // second message, while 6 stop at the fifth node and log nothing.
    if (!lastFound)
        SPLogPrint(2, 2, "No alternative location.%s", "\r\n");
    else if (!node)
        SPLogPrint(2, 2, "No more jobs to be reassigned.%s", "\r\n");
    SPFreeJobsList(list);
    return 0;
}

// Hands the input queue's jobs to output queues in list order until the jobs or the space run out.
// A successful split also ends the pass, so the jobs behind it wait for another call.
int32_t SPBalanceInputQ(int32_t group, float w1, float w2, const SPTime* now) {
    SPLogPrint(2, 2, "%sBalancing jobs in input queue", "\r\n");
    SPQueue* input = SPGetQGroupInputQ(group);
    if (!input) {
        SPLogPrint(0, 2, "No Input queue for group %ld%s", long(group), "\r\n");
        return -1;
    }
    SPLogPrint(2, 2, " %ld Status %ld%s", long(input->ID), long(input->QStatus), "\r\n");
    if (input->QStatus != SP_Q_ACTIVE) {
        SPLogPrint(3, 2, "Queue not active%s", "\r\n");
        return 0;
    }
    if (!SPGetFirstValidJobInQ(input->ID)) {
        SPLogPrint(3, 2, "No jobs in input queue%s", "\r\n");
        return 0;
    }
    if (SPIsSpoolerSuspended()) {
        SPLogPrint(1, 2, "Spreader suspended%s", "\r\n");
        return 0;
    }
    // The output queues' jobs are in this list too, because the split and the destination search
    // are given the whole of it. Both loops below therefore skip nodes outside the input queue.
    SPJobListNode* list = WithInputJobs(group, SPBuildJobsList(group, 0, w1, w2, now), w1, w2, now);
    SPJobListNode* node = list;
    while (node && SPGetQIDOfJob(node->pJob) != input->ID)
        node = node->pNext;
    if (!node) {
        SPLogPrint(3, 2, "No jobs to assign.%s", "\r\n");
        SPFreeJobsList(list);
        return 0;
    }
    if (node->pJob->JobID == -1) {
        SPLogPrint(3, 2, "No valid jobs to assign.%s", "\r\n");
        SPFreeJobsList(list);
        return 0;
    }
    SPLogPrint(2, 2, "Got job %ld:%s Type %ld.%s", long(node->pJob->JobID), node->pJob->JobName,
               long(node->pJob->JobType), "\r\n");
    int32_t result = 0;
    bool full = false;
    for (; node; node = node->pNext) {
        SPJob* job = node->pJob;
        if (SPGetQIDOfJob(job) != input->ID) continue;
        // Asked again for each job, since a move made earlier in this loop may have taken the last
        // space.
        if (SPAllOutputQsFull(group)) {
            full = true;
            break;
        }
        if (job->JobType == 1) {
            const int32_t r = SPSplitJob(group, group, job, list, input->ID, w1, w2, now);
            if (r == SP_ERR_ALL_QS_FULL) {
                SPFreeJobsList(list);
                return r;
            }
            if (r != 0) SPLogPrint(0, 2, "Failed to split job%s", "\r\n");
            if (WasJobSplitQGrp(group)) {
                SPLogPrint(5, 2, "Split TICKET_JOB%s", "\r\n");
                SPFreeJobsList(list);
                return r;
            }
            SPLogPrint(1, 2, "Didn't split TICKET_JOB%s", "\r\n");
        } else if (job->JobType != 0) {
            continue;
        }
        if (!Check(group, result)) {
            SPFreeJobsList(list);
            return result;
        }
        int32_t p = -1;
        SPQueue* dest = SPGetDestinationQ(group, job, -1, 0, list, input->ID, w1, w2, now, &p);
        // Space is asked for only when the job would go to the end of the queue; a place before a
        // particular job is accepted without that test. A job without a queue stays, and the next
        // one is tried.
        if (!dest || (p == -1 && SPGetSpaceInQ(dest, job->JobID) <= 0)) {
            SPLogPrint(2, 2, "No available Q for job.%s", "\r\n");
            continue;
        }
        dest->PlannedPosition = p;
        dest->WorkAhead = SPGetJobOutputRating(job->JobID, dest->ID, p);
        // Only the value -2 is cleared here, whereas MoveJob resets the field whatever it holds.
        if (job->UserMovedToQID == -2) job->UserMovedToQID = -1;
        if (!Check(group, result)) {
            SPFreeJobsList(list);
            return result;
        }
        LogTime("Time: %ld:%ld:%ld    Request move job %ld:%s from input queue %ld to output "
                "queue %ld at position %ld.%s",
                long(job->JobID), job->JobName, long(input->ID), long(dest->ID), long(p));
        if (job->JobID < 0) {
            SPLogPrint(0, 2, "Attempt to move invalid jobID.%s", "\r\n");
            continue;
        }
        // Whatever code the request fails with, the caller gets SP_ERR_MOVE_REFUSED (-304), and
        // the jobs behind this one are not tried in this call.
        if (const int32_t r =
                SPRequestMove(group, job, input->ID, dest->ID, p, true, true, false, 0);
            r != 0) {
            SPLogPrint(0, 2, "Request move failed.%s", "\r\n");
            SPFreeJobsList(list);
            return SP_ERR_MOVE_REFUSED;
        }
    }
    if (SPGetDebugLevel() >= 2) SPPrintWorld(1);
    if (!node && !full) SPLogPrint(2, 2, "No more jobs to reassign.%s", "\r\n");
    if (!SPGetQGroupOutputQs(group)) SPLogPrint(2, 2, "No available output queue.%s", "\r\n");
    if (full) SPLogPrint(2, 2, "All output queues full.%s", "\r\n");
    SPFreeJobsList(list);
    return 0;
}

// Works as a cursor: a null `after` starts at the group's first output queue; otherwise the search
// resumes behind that job, first in its own queue and then in the queues that follow. `queueID`
// may be null and is written only when a job is found.
SPJob* SPGetJobToReassignFromBlockedQ(int32_t group, int32_t* queueID, SPJob* after) {
    const bool nosplit = SPGetQGroupReassignmentRule(group) == SP_REASSIGN_NOSPLIT;
    SPJob* found = nullptr;
    SPQueue* from = SPGetQGroupOutputQs(group);
    if (after) {
        const int32_t afterQ = SPGetQIDOfJob(after);
        SPLogPrint(3, 2, "Searching from job %ld:%s in Q %ld.%s", long(after->JobID),
                   after->JobName, long(afterQ), "\r\n");
        found = SPGetNextValidJob(after);
        SPQueue* q = SPGetQueue(afterQ);
        from = q ? q->pNextQ : nullptr;
    } else if (from) {
        SPLogPrint(3, 2, "Searching from first queue %ld.%s", long(from->ID), "\r\n");
    }
    for (SPQueue* q = from; q && !found; q = q->pNextQ) {
        // Queues paused with reassignment are emptied like blocked ones; those in
        // SP_Q_PAUSED_NO_REASSIGN keep their jobs.
        if (q->QStatus != SP_Q_BLOCKED && q->QStatus != SP_Q_PAUSED_REASSIGN) continue;
        SPLogPrint(3, 2, "Queue %ld blocked - looking for job.%s", long(q->ID), "\r\n");
        for (SPJob* j = SPGetFirstValidJobInQ(q->ID); j; j = SPGetNextValidJob(j)) {
            if (j->Status != SP_JOB_INACTIVE && j->Status != SP_JOB_PAUSED) continue;
            if (nosplit && !after && SPIsGroupBoundToQ(group, q, j)) continue;
            found = j;
            break;
        }
    }
    if (!found) {
        SPLogPrint(3, 2, "No reassignable job found.%s", "\r\n");
        return nullptr;
    }
    const int32_t qid = SPGetQIDOfJob(found);
    if (queueID) *queueID = qid;
    SPLogPrint(3, 2, "Job %ld:%s found in queue %ld.%s", long(found->JobID), found->JobName,
               long(qid), "\r\n");
    return found;
}

SPJob* SPGetBestBlockedJob(int32_t group, int32_t* queueID, float w1, float w2, const SPTime* now) {
    SPJob* best = nullptr;
    int32_t bestQ = -1;
    int32_t qid = -1;
    for (SPJob* j = SPGetJobToReassignFromBlockedQ(group, &qid, nullptr); j;
         j = SPGetJobToReassignFromBlockedQ(group, &qid, j)) {
        // SPCompareJobs gives an ID, and `best` changes only when the newcomer's own comes back.
        // `qid` moves on with each search, so `bestQ` keeps the matching queue: if job 9 in queue
        // 2 beats job 5 in queue 1, the result is 9 and 2.
        if (!best || SPCompareJobs(j, best, w1, w2, now) == j->JobID) {
            best = j;
            bestQ = qid;
        }
    }
    if (queueID) *queueID = bestQ;
    return best;
}

// Finds a new place for one job of a blocked queue: an output queue if one suits, otherwise the
// input queue. Under SP_REASSIGN_NOSPLIT no output queue is sought and the job goes straight to
// the input queue.
int32_t ReassignJob(int32_t group, int32_t sourceQID, SPJob* job, const char* previousName,
                    float w1, float w2, const SPTime* now) {
    SPLogPrint(3, 2, "ReassignJob%s", "\r\n");
    SPSleep(SPTimings().requestPauseMs);
    const char* rule = SPGetQGroupJobGroupIDRule(group);
    SPQueue* dest = nullptr;
    int32_t p = -1;
    if (SPGetQGroupReassignmentRule(group) != SP_REASSIGN_NOSPLIT) {
        dest = SPGetDestinationQ(group, job, -1, 0, nullptr, sourceQID, w1, w2, now, &p);
        // Becomes true when the group may use any device, the job shares a job group with the one
        // moved before it, and a further member is in this queue group. Such a job skips the space
        // test below.
        bool followsGroup = false;
        if (SPGetQGroupJobGroupRule(group) == SP_JOBGROUP_ANY_DEVICE && previousName &&
            SPJobsInSameGroup(job->JobName, previousName, rule)) {
            int32_t qid = -1;
            const int32_t member = SPGetNextJobGroupMember(job->JobID, rule, &qid);
            SPJob* m = member >= 0 ? SPGetJob(member, 0) : nullptr;
            followsGroup = m && SPGetQGroupOfQ(SPGetQIDOfJob(m)) == group;
        }
        if (dest && !followsGroup && p == -1 && SPGetSpaceInQ(dest, job->JobID) <= 0) {
            SPLogPrint(3, 2, "Queue is full.%s", "\r\n");
            dest = nullptr;
        } else if (dest) {
            SPLogPrint(3, 2, "ReassignJob - output queue with space found reassigning job(s).%s",
                       "\r\n");
        }
    }
    if (!dest) {
        SPLogPrint(3, 2, "Unable to reassign job to alternative output queue.%s", "\r\n");
        SPQueue* input = SPGetQGroupInputQ(group);
        if (!input) {
            SPLogPrint(0, 2, "ReassignJob - No input queue found%s", "\r\n");
            return SP_ERR_NO_INPUT_Q;
        }
        SPLogPrint(3, 2, "Reassigning job to input queue.%s", "\r\n");
        // A position found for an output queue means nothing in the input queue, so it is worked
        // out anew.
        p = SPCalcJobPositionInQ(group, 1, job, sourceQID, rule, SPGetQGroupJobGroupRule(group),
                                 nullptr, input->ID, w1, w2, now);
        dest = input;
    }
    LogTime("Time: %2ld:%2ld:%2ld    Requesting move: Job %ld:%s from queue %ld to queue %ld "
            "before job %ld.%s",
            long(job->JobID), job->JobName, long(sourceQID), long(dest->ID), long(p));
    if (job->JobID < 0) {
        SPLogPrint(0, 2, "Attempt to move invalid jobID.%s", "\r\n");
        return 0;
    }
    if (const int32_t r = SPRequestMove(group, job, sourceQID, dest->ID, p, false, false, true);
        r != 0) {
        SPLogPrint(1, 2, "SPReqMoveJob failed%s", "\r\n");
        return r;
    }
    if (SPGetDebugLevel() > 6) SPPrintWorld(1);
    return 0;
}

// Moves one job at a time and searches afresh for the best after each move, since the move changes
// the records the last search saw. The first failed move ends the pass with its code; earlier
// moves stand.
int32_t SPReassignBlockedQueues(int32_t group, float w1, float w2, const SPTime* now) {
    SPLogPrint(2, 2, "%sReassigning jobs from blocked queue(s)%s", "\r\n", "\r\n");
    if (!SPGetQGroupOutputQs(group)) {
        SPLogPrint(3, 2, "No output queues%s.", "\r\n");
        return SP_ERR_NO_OUTPUT_QS;
    }
    int32_t result = 0;
    if (!Check(group, result)) return result;
    int32_t source = -1;
    SPJob* job = SPGetBestBlockedJob(group, &source, w1, w2, now);
    if (!job) {
        SPLogPrint(2, 2, "No jobs in blocked queues to reassign.%s", "\r\n");
        return 0;
    }
    char previous[SP_JOB_NAME_SIZE] = {};
    const bool nosplit = SPGetQGroupReassignmentRule(group) == SP_REASSIGN_NOSPLIT;
    while (job) {
        SPLogPrint(2, 2, "Queue %ld is blocked.%s", long(source), "\r\n");
        if (!Check(group, result)) return result;
        if (job->Status == SP_JOB_COMPLETED) {
            job = SPGetNextValidJob(job);
            continue;
        }
        // A job bound to the group's first output queue is not moved: that queue's ID is noted in
        // it, and the walk goes on to the next valid job of the same queue, so `source` still
        // fits.
        if (nosplit && SPIsGroupBoundToQ(group, SPGetQGroupOutputQs(group), job)) {
            job->JobGroupQID = SPGetQGroupOutputQs(group)->ID;
            job = SPGetNextValidJob(job);
            continue;
        }
        char name[SP_JOB_NAME_SIZE];
        // The name is saved first because the move may change the job's record. The arrays share
        // the field's full size, so the whole-array copies stay in bounds. `previous` is updated
        // only after a successful move.
        std::memcpy(name, job->JobName, sizeof name);
        if (const int32_t r = ReassignJob(group, source, job, previous, w1, w2, now); r != 0) {
            SPLogPrint(2, 2, "Failed to reassign job. Err %ld%s", long(r), "\r\n");
            return r;
        }
        std::memcpy(previous, name, sizeof previous);
        job = SPGetBestBlockedJob(group, &source, w1, w2, now);
    }
    SPLogPrint(2, 2, "No more jobs in blocked queues to reassign.%s", "\r\n");
    return 0;
}

} // namespace spreader
