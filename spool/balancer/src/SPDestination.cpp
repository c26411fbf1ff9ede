// Choosing the output queue that should take a job, and the job before
// which it should stand there: job groups first (same device, or spread so
// that members finish together), then the queue with the least work ahead,
// avoiding the group's last destination.
#include <cstdlib>
#include <cstring>
#include <sched.h>

#include "balancer/SPBalancer.h"
#include "balancer/SPLog.h"

namespace spreader {

bool SPMemberStandsInGroup(int32_t group, const SPJob* job, const char* idRule);

namespace {

// A null or empty rule, or one containing "(unspecified)", switches the job-group paths off, and
// the choice falls back to the plain comparison of ratings.
bool RuleInForce(const char* rule) {
    return rule && *rule && !std::strstr(rule, "(unspecified)");
}

// Position -1 means the end of the queue, and free space is asked for just that case. A place
// before a named job passes without the question.
bool HasSpace(SPQueue* q, int32_t position, const SPJob* job) {
    return position != -1 || SPGetSpaceInQ(q, job->JobID) > 0;
}

// A group without an input queue has nothing to exclude, so then belonging to the group is enough.
bool InGroupNotInput(int32_t group, int32_t queueID) {
    SPQueue* input = SPGetQGroupInputQ(group);
    return SPGetQGroupOfQ(queueID) == group && (!input || input->ID != queueID);
}

// Walks the other members of `job`'s group in the database (at most `limit`
// of them when `limit` is not 0, and never more than the table's slots) and
// gives the queue of the first one standing in a queue of `group` other than
// its input queue.
SPQueue* FirstMemberQueue(int32_t group, SPJob* job, const char* rule, int32_t limit) {
    int32_t qid = -1;
    // A member whose job no longer exists also uses up one turn, so `limit` bounds the records
    // looked at, not the living jobs found.
    for (int32_t n = 0; limit == 0 || n < limit; ++n) {
        // Mends an endless walk: the member cursor wraps back to the first
        // slot after the last one (999), so without this bound a group with
        // no member in the wanted queues (or none left in the world) would
        // be walked for ever.
        if (n > SP_JOB_GROUP_SLOTS) return nullptr;
        // The cursor lives in the job group database between calls and restarts when a different
        // job is asked about. A second walk for the same job therefore goes on after the last
        // member given, not from the first slot.
        const int32_t member = SPGetNextJobGroupMember(job->JobID, rule, &qid);
        if (member < 0) return nullptr;
        // Gives other threads a chance to run between lookups, as the walk can cover the whole
        // table.
        sched_yield();
        SPJob* m = SPGetJob(member, 0);
        if (!m) {
            SPLogPrint(3, 2, "Job group member %ld not found%s", long(member), "\r\n");
            continue;
        }
        // The queue where the member stands now decides, not the queue recorded in its slot,
        // because the job may have been moved since.
        const int32_t at = SPGetQIDOfJob(m);
        if (InGroupNotInput(group, at)) return SPGetQueue(at);
    }
    return nullptr;
}

} // namespace

// Answers whether the group is tied to this queue and also records the tie. With queue 5 and a
// group mate active in it, both that mate and `job` leave with JobGroupQID 5, so a later call
// finds the tie even after the mate has gone. Callers must expect this change to the jobs.
int32_t SPIsGroupBoundToQ(int32_t group, SPQueue* queue, SPJob* job) {
    if (!queue || !job) return 0;
    const char* rule = SPGetQGroupJobGroupIDRule(group);
    bool bound = job->Status == SP_JOB_ACTIVE || job->Status == SP_JOB_COMPLETED ||
                 job->JobGroupQID == queue->ID;
    // The links are followed directly, and the walk ends at a node without the magic number, so
    // nothing is read from or written to such a node.
    for (SPJob* j = queue->pFirstJob; j && j->magicNo == SP_JOB_MAGIC_NO; j = j->pNextJob) {
        if (j == job || !SPJobsInSameGroup(job->JobName, j->JobName, rule)) continue;
        if (j->Status == SP_JOB_ACTIVE || j->Status == SP_JOB_COMPLETED ||
            j->JobGroupQID == queue->ID) {
            j->JobGroupQID = queue->ID;
            bound = true;
        }
    }
    if (bound) job->JobGroupQID = queue->ID;
    return bound ? 1 : 0;
}

// Has two ways of working. For the same device it gives the first output queue, in list order,
// that holds a group mate or is bound to the group. Otherwise it looks for the mate that ranks
// latest and gives that mate's queue, with the mate's ID in memberJobID so that the caller can
// take its rating as a target.
SPQueue* SPFindPreviousOutputQ(int32_t group, float w1, float w2, const SPTime* now, SPJob* job,
                               int32_t kind, const char* idRule, SPJobListNode* /*list*/,
                               int32_t* memberJobID) {
    if (memberJobID) *memberJobID = -1;
    if (!job) return nullptr;
    if (kind == SP_JOBGROUP_SAME_DEVICE) {
        for (SPQueue* q = SPGetQGroupOutputQs(group); q; q = q->pNextQ) {
            // Tested before the queue's status: under NOSPLIT a bound group keeps its queue even
            // while that queue is not active.
            if (SPGetQGroupReassignmentRule(group) == SP_REASSIGN_NOSPLIT &&
                SPIsGroupBoundToQ(group, q, job))
                return q;
            if (q->QStatus != SP_Q_ACTIVE) continue;
            for (SPJob* j = SPGetFirstValidJobInQ(q->ID); j; j = SPGetNextValidJob(j))
                if (std::strcmp(j->JobName, job->JobName) != 0 &&
                    SPJobsInSameGroup(job->JobName, j->JobName, idRule))
                    return q;
        }
        return nullptr;
    }
    SPQueue* kept = nullptr;
    SPJob* keptMember = nullptr;
    for (SPQueue* q = SPGetQGroupOutputQs(group); q; q = q->pNextQ) {
        if (q->QStatus != SP_Q_ACTIVE) continue;
        for (SPJob* j = SPGetFirstValidJobInQ(q->ID); j; j = SPGetNextValidJob(j)) {
            if (j == job || j->JobID == job->JobID ||
                !SPJobsInSameGroup(job->JobName, j->JobName, idRule))
                continue;
            // The kept member gives way when it ranks ahead of j, so the latest-ranking mate seen
            // so far remains.
            if (!keptMember || SPCompareJobs(keptMember, j, w1, w2, now) == keptMember->JobID) {
                keptMember = j;
                kept = q;
            }
            // The search ends at the first mate that `job` ranks ahead of. With mates ranking 1
            // and 3 and the job ranking 2, mate 1 is kept first, mate 3 replaces it, and the queue
            // of mate 3 is returned.
            if (SPCompareJobs(job, j, w1, w2, now) == job->JobID) {
                if (memberJobID && keptMember) *memberJobID = keptMember->JobID;
                return kept;
            }
        }
    }
    if (memberJobID && keptMember) *memberJobID = keptMember->JobID;
    return kept;
}

// Finds in each usable queue the earliest place the job may take, rates it and keeps the lowest
// rating. Equal ratings leave the queue found first in place. `position` is written just when a
// queue is found, so a caller must not read it after a null result.
SPQueue* SPGetSlotWithLowestOutputRating(int32_t group, SPJob* job, const char* idRule,
                                         int32_t* position) {
    SPQueue* best = nullptr;
    int32_t bestSlot = -1;
    uint32_t bestRating = 0;
    for (SPQueue* q = SPGetQGroupOutputQs(group); q; q = q->pNextQ) {
        // Wider than a test for SP_Q_ACTIVE: a queue in any state but these two still competes.
        if (q->QStatus == SP_Q_BLOCKED || q->QStatus == SP_Q_PAUSED_NO_REASSIGN) continue;
        int32_t slot = -1;
        bool found = false, tied = false;
        for (SPJob* j = SPGetFirstValidJobInQ(q->ID); j && !tied; j = SPGetNextValidJob(j)) {
            if (j->Status != SP_JOB_ACTIVE && j->UserMovedToQID == -1) {
                slot = j->JobID;
                found = true;
                break;
            }
            // Active jobs and jobs moved by a user cannot be passed, so the walk goes on behind
            // them. If SPMemberStandsInGroup reports such a job, no place before a later job is
            // taken and the end of the queue is used instead.
            if (SPMemberStandsInGroup(group, j, idRule)) tied = true;
        }
        if (!found) {
            slot = -1;
            // Joining the end needs a free place; a queue that has none drops out before it is
            // rated.
            if (SPGetSpaceInQ(q, job->JobID) <= 0) continue;
        }
        const uint32_t r = SPGetJobOutputRating(job->JobID, q->ID, slot);
        if (!best || r < bestRating) {
            best = q;
            bestSlot = slot;
            bestRating = r;
        }
    }
    if (best && position) *position = bestSlot;
    return best;
}

// Tries the place before each waiting job that `job` ranks ahead of, and returns the rating
// nearest to `target`. The end of the queue is rated only when no such place exists, and its free
// space is not checked here: the caller does that.
uint32_t SPGetPositionWithNearestRating(int32_t group, SPQueue* queue, SPJob* job, uint32_t target,
                                        const char* idRule, float w1, float w2, const SPTime* now,
                                        int32_t* position) {
    bool kept = false;
    uint32_t keptRating = 0;
    int32_t keptPosition = -1;
    // Ratings are unsigned, so the smaller is taken from the larger; a plain difference would wrap
    // round to a huge number.
    auto diff = [&](uint32_t r) { return r > target ? r - target : target - r; };
    for (SPJob* j = SPGetFirstValidJobInQ(queue->ID); j; j = SPGetNextValidJob(j)) {
        if (j->Status == SP_JOB_ACTIVE) continue;
        const bool jobFirst = SPCompareJobs(job, j, w1, w2, now) == job->JobID;
        const bool tied = SPJobsInSameGroup(job->JobName, j->JobName, idRule) && !jobFirst &&
                          SPMemberStandsInGroup(group, j, idRule);
        if (!jobFirst || j->UserMovedToQID != -1 || tied) continue;
        const uint32_t r = SPGetJobOutputRating(job->JobID, queue->ID, j->JobID);
        // Passing the target from below beats being close to it. With target 100 and 90 kept, a
        // rating of 130 is taken although it is 30 away and not 10; after that 105 replaces 130
        // for being nearer.
        if (!kept || diff(r) < diff(keptRating) || (keptRating < target && r > target)) {
            kept = true;
            keptRating = r;
            keptPosition = j->JobID;
        }
    }
    if (!kept) {
        keptRating = SPGetJobOutputRating(job->JobID, queue->ID, -1);
        keptPosition = -1;
    }
    if (position) *position = keptPosition;
    return keptRating;
}

// Puts the job where its rating comes closest to that of a group mate. The first queue chosen must
// improve on the job's present place; later ones are compared with the best so far alone. Null
// means that no queue qualified, and `position` is then left as it was.
SPQueue* SPGetOutputQWithNearestRating(int32_t group, SPJob* job, uint32_t target, float w1,
                                       float w2, const SPTime* now, const char* idRule,
                                       int32_t* position) {
    const int32_t curID = SPGetQIDOfJob(job);
    SPQueue* cur = SPGetQueue(curID);
    SPQueue* input = SPGetQGroupInputQ(group);
    const bool inInput = input && curID == input->ID;
    // The rating of the job where it stands now, taken as the place before itself. It is the mark
    // to beat for a job that is already in an output queue.
    const uint32_t w0 = SPGetJobOutputRating(job->JobID, curID, job->JobID);
    const int32_t k = SPGetNumPrecedingJobs(job->JobID, curID);
    SPQueue* best = nullptr;
    int32_t bestPos = -1, bestCount = 0;
    uint32_t bestRating = 0, bestDiff = 0;
    for (SPQueue* q = SPGetQGroupOutputQs(group); q; q = q->pNextQ) {
        if (q->QStatus != SP_Q_ACTIVE) continue;
        int32_t p = -1;
        const uint32_t r =
            SPGetPositionWithNearestRating(group, q, job, target, idRule, w1, w2, now, &p);
        const int32_t n = SPGetNumPrecedingJobs(p, q->ID);
        const bool space = HasSpace(q, p, job);
        const uint32_t d = r > target ? r - target : target - r;
        if (!best) {
            // A job from the input queue has no place worth keeping, so any rating will do. A job
            // elsewhere moves for a lower rating, or for an equal one with fewer jobs ahead.
            bool better = inInput || (space && (r < w0 || (r == w0 && n < k)));
            // In a blocked queue the present rating means little, so any queue with space is
            // accepted as a start.
            if (space && cur && cur->QStatus == SP_Q_BLOCKED) better = true;
            if (better && space) {
                best = q;
                bestPos = p;
                bestRating = r;
                bestCount = n;
                bestDiff = d;
            }
            continue;
        }
        if (!space) continue;
        const bool sameSide = (r < target) == (bestRating < target);
        // On the same side of the target the nearer rating wins, and a rating at or above the
        // target beats one below it. With target 100, 150 replaces 80 although it is farther off,
        // while 95 does not replace 110.
        bool replace = (d < bestDiff && sameSide) || (bestRating < target && r >= target);
        // Equal distances are settled by the number of jobs ahead, but just between places of the
        // same kind: both at the end, or both before a job.
        if (!replace && d == bestDiff)
            replace = ((p == -1 && bestPos == -1) || (p != -1 && bestPos != -1)) && n < bestCount;
        if (replace) {
            best = q;
            bestPos = p;
            bestRating = r;
            bestCount = n;
            bestDiff = d;
        }
    }
    if (best && position) *position = bestPos;
    return best;
}

// Steps 2a and 2b of the choice: the job-group paths. `decided` is set when
// they settled the answer (a queue or none).
static SPQueue* JobGroupChoice(int32_t group, SPJob* job, SPJobListNode* list, int32_t cur,
                               float w1, float w2, const SPTime* now, int32_t* position,
                               bool& decided) {
    decided = false;
    const char* rule = SPGetQGroupJobGroupIDRule(group);
    const int32_t jobGroupRule = SPGetQGroupJobGroupRule(group);
    // Returning with `decided` still false sends the caller on to the plain comparison of all
    // queues.
    if (job->JobType == 1 || !RuleInForce(rule)) return nullptr;
    if (jobGroupRule == SP_JOBGROUP_SAME_DEVICE) {
        SPQueue* q = SPFindPreviousOutputQ(group, w1, w2, now, job, 1, rule, list, nullptr);
        if (q) {
            decided = true;
            const int32_t p = SPCalcJobPositionInQ(group, 0, job, cur, rule, jobGroupRule, list,
                                                   q->ID, w1, w2, now);
            // When the mates' queue is full the answer is null with `decided` set, so the job
            // waits for that queue and is not sent to a different device.
            if (p != -1 || SPGetSpaceInQ(q, -1) > 0) {
                *position = p;
                return q;
            }
            return nullptr;
        }
        // No mate was found in the output queues' own lists, so the recorded members are tried;
        // one of them may stand in a queue that the search above passed over.
        q = FirstMemberQueue(group, job, rule, 1001);
        if (!q) {
            SPLogPrint(4, 2, "Previous Q not found%s", "\r\n");
            return nullptr;
        }
        // A blocked or paused queue releases the job to the plain choice, unless NOSPLIT has bound
        // the group to it. A bound group goes on below and keeps to its queue.
        if ((q->QStatus == SP_Q_BLOCKED || q->QStatus == SP_Q_PAUSED_NO_REASSIGN) &&
            !(SPGetQGroupReassignmentRule(group) == SP_REASSIGN_NOSPLIT &&
              SPIsGroupBoundToQ(group, q, job))) {
            SPLogPrint(4, 2, "Previous queue unavailable. Searching for alternative.%s", "\r\n");
            return nullptr;
        }
        decided = true;
        // Null together with `decided` tells the caller that no move is needed, and stops the
        // plain choice from moving the job away from its mates.
        if (q->ID == cur) {
            SPLogPrint(3, 2, "Job already in correct Q.%s", "\r\n");
            return nullptr;
        }
        const int32_t p =
            SPCalcJobPositionInQ(group, 0, job, cur, rule, jobGroupRule, list, q->ID, w1, w2, now);
        if (p != -1) {
            SPLogPrint(3, 2, "Inserting into queue.%s", "\r\n");
            *position = p;
            return q;
        }
        if (SPGetSpaceInQ(q, job->JobID) > 0) {
            SPLogPrint(3, 2, "Adding to end of queue.%s", "\r\n");
            *position = -1;
            return q;
        }
        SPLogPrint(3, 2, "Queue is full.%s", "\r\n");
        return nullptr;
    }
    if (jobGroupRule == SP_JOBGROUP_ANY_DEVICE) {
        int32_t member = -1;
        SPQueue* q = SPFindPreviousOutputQ(group, w1, w2, now, job, 2, rule, list, &member);
        if (q) {
            decided = true;
            // The target is the mate's rating at its own place, so that the job is put where it
            // should finish at about the same time.
            const uint32_t target = SPGetJobOutputRating(member, q->ID, member);
            return SPGetOutputQWithNearestRating(group, job, target, w1, w2, now, rule, position);
        }
        SPLogPrint(5, 2, "Searching job groups database - ");
        q = FirstMemberQueue(group, job, rule, 0);
        if (q) {
            decided = true;
            SPLogPrint(5, 2, "found previously used queue %ld%s", long(q->ID), "\r\n");
            // The queue found merely proves that the group has a member at work. The destination
            // is chosen afresh by lowest rating and may be a different queue.
            return SPGetSlotWithLowestOutputRating(group, job, rule, position);
        }
        SPLogPrint(5, 2, " no job found%s", "\r\n");
    }
    return nullptr;
}

// Asks the job-group paths first and accepts their answer when they settled it, even if that
// answer is null. Otherwise it rates the active output queues and takes the lowest. The two hints
// serve the log alone. Null means the job stays where it is.
SPQueue* SPGetDestinationQ(int32_t group, SPJob* job, int32_t ratingHint, int32_t inputHint,
                           SPJobListNode* list, int32_t /*sourceQID*/, float w1, float w2,
                           const SPTime* now, int32_t* position) {
    if (!job) return nullptr;
    SPLogPrint(3, 2,
               "SPGetDestinationQ - looking for queue for job %ld:%s IsInputQ %ld, "
               "JobOutputRating %ld%s",
               long(job->JobID), job->JobName, long(inputHint), long(ratingHint), "\r\n");
    // Lets the code below write a position without testing the pointer each time.
    int32_t scratch = -1;
    if (!position) position = &scratch;
    const int32_t cur = SPGetQIDOfJob(job);
    bool decided = false;
    SPQueue* chosen = JobGroupChoice(group, job, list, cur, w1, w2, now, position, decided);
    if (decided) return chosen;

    const char* rule = SPGetQGroupJobGroupIDRule(group);
    const int32_t jobGroupRule = SPGetQGroupJobGroupRule(group);
    SPQueue* input = SPGetQGroupInputQ(group);
    const bool inInput = input && cur == input->ID;
    SPQueue last;
    SPGetLastDestination(&last, group);
    int32_t lastID = last.ID;
    // For a job from the input queue, the last destination is avoided as long as
    // SPIsEmptyQAvailable reports an alternative. Setting lastID to -1 lets that queue compete
    // again.
    if (inInput && !SPIsEmptyQAvailable(group, lastID, job)) lastID = -1;
    SPQueue* start = SPGetQGroupOutputQs(group);
    if (lastID != -1) {
        SPQueue* l = nullptr;
        for (SPQueue* q = SPGetQGroupOutputQs(group); q; q = q->pNextQ)
            if (q->ID == lastID) l = q;
        if (!l) return nullptr;
        start = l->pNextQ ? l->pNextQ : SPGetQGroupOutputQs(group);
    }
    SPQueue* best = nullptr;
    int32_t bestPos = -1, bestCount = 0;
    uint32_t bestRating = 0;
    for (SPQueue* q = start; q; q = q->pNextQ) {
        if (q->ID == lastID) continue;
        if (q->QStatus != SP_Q_ACTIVE) {
            SPLogPrint(5, 2, "Queue found but not active.%s", "\r\n");
            continue;
        }
        const int32_t p =
            SPCalcJobPositionInQ(group, 0, job, cur, rule, jobGroupRule, list, q->ID, w1, w2, now);
        const int32_t n = SPGetNumPrecedingJobs(p, q->ID);
        const bool space = HasSpace(q, p, job);
        const uint32_t r = SPGetJobOutputRating(job->JobID, q->ID, p);
        bool better = !best || r < bestRating;
        // Equal ratings are settled in this order: for a job from the input queue, the end of a
        // queue over a place before a job; the job's present queue over a place before a job;
        // fewer jobs ahead; and last, with equal counts, the end of the queue.
        if (best && !better && r == bestRating)
            better = (inInput && p == -1 && bestPos != -1) || (q->ID == cur && bestPos != -1) ||
                     n < bestCount || (n == bestCount && p == -1 && bestPos != -1);
        // A queue picked by the user displaces the best so far whatever its rating, provided it
        // has room.
        if (space && job->UserMovedToQID == q->ID) better = true;
        if (better) {
            SPLogPrint(5, 2, "Got better Q %ld Position %ld%s", long(q->ID), long(p), "\r\n");
            best = q;
            bestPos = p;
            bestRating = r;
            bestCount = n;
        } else {
            SPLogPrint(5, 2, "Q %ld not better%s", long(q->ID), "\r\n");
        }
    }
    if (!best) return nullptr;
    // The end of the chosen queue needs a free place at this point, or the job stays put. Jobs of
    // type 1 are let through without this check.
    if (bestPos == -1 && job->JobType != 1 && SPGetSpaceInQ(best, job->JobID) <= 0) {
        SPLogPrint(3, 2, "Queue is full.%s", "\r\n");
        return nullptr;
    }
    *position = bestPos;
    return best;
}

} // namespace spreader
