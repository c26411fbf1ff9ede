// Splitting a ticket job on copies between two output queues so that both
// finish at about the same time.
#include <cstring>
#include <memory>
#include <new>

#include "balancer/SPBalancer.h"
#include "balancer/SPEngine.h"
#include "balancer/SPLog.h"

namespace spreader {

namespace {
// Splits one job's copies over two output queues of a group, or leaves it whole. SPSplitJob drives
// the pass: it tests the job, builds a list of candidate queues sorted by work ahead, has the
// copies divided into ranges, gives the ranges their queue IDs and sends a request. The job
// records stay unchanged here. The state kept between calls is this array, which holds for each
// group the job last sent for splitting, or -1. SPInitJobSplitPendings must run first, because the
// array starts as zeros and 0 would read as a pending job.
int32_t g_splitPending[SP_MAX_Q_GROUPS];
constexpr int32_t kSplitQueues = 2;
} // namespace

void SPInitJobSplitPendings() {
    for (int32_t& p : g_splitPending)
        p = -1;
}

int32_t WasJobSplit() {
    for (int32_t p : g_splitPending)
        if (p != -1) return 1;
    return 0;
}

int32_t WasJobSplitQGrp(int32_t group) {
    return SPValidGroupNumber(group) && g_splitPending[group] != -1 ? 1 : 0;
}

void SetJobSplitQGrp(int32_t group, int32_t jobID) {
    if (SPValidGroupNumber(group)) g_splitPending[group] = jobID;
}

// The job needs at least twice the group's minimum, so that two parts can each reach it: with a
// minimum of 50, 100 copies pass and 99 do not. A minimum below 1 turns copy splitting off for the
// group.
int32_t SPIsCopySplittable(int32_t group, const SPJob* job) {
    if (!job) return 0;
    if (job->PageSplit == 1 || job->CopySplit == 1) {
        SPLogPrint(5, 2, "Job already split!!%s", "\r\n");
        return 0;
    }
    const int32_t m = SPGetQGroupMinCopiesSplit(group);
    if (m < 1) {
        SPLogPrint(5, 2, "Copy split not enabled!!%s", "\r\n");
        return 0;
    }
    // Both sides are widened to 64 bits so that doubling a large minimum cannot overflow.
    if (int64_t(job->Copies) >= 2 * int64_t(m)) {
        SPLogPrint(5, 2, "Copy split enabled%s", "\r\n");
        return 1;
    }
    SPLogPrint(5, 2, "Not enough copies to split.%s", "\r\n");
    return 0;
}

int32_t SPIsPageSplittable(int32_t group, const SPJob* job) {
    if (!job) return 0;
    if (job->PageSplit == 1 || job->CopySplit == 1) {
        SPLogPrint(5, 2, "Job already split!!%s", "\r\n");
        return 0;
    }
    int64_t m = SPGetQGroupMinPagesSplit(group);
    if (m < 1) return 0;
    // An odd minimum goes up to the next even number before it is doubled: 5 becomes 6, so the job
    // needs 12 pages instead of 10.
    if (m % 2) {
        SPLogPrint(5, 2, "MinSplitSize not even rounding up.%s", "\r\n");
        ++m;
    }
    if (int64_t(job->Pages) >= 2 * m) {
        SPLogPrint(5, 2, "Page split enabled%s", "\r\n");
        return 1;
    }
    SPLogPrint(5, 2, "Not enough pages to split.%s", "\r\n");
    return 0;
}

// Takes queues in the group's list order, not by load, and compares by ID because the nodes hold
// copies of the queue records. Null means that no further active queue is left.
SPQueue* SPGetNextFreeQ(int32_t group, const SPSplitQNode* list) {
    for (SPQueue* q = SPGetQGroupOutputQs(group); q; q = q->pNextQ) {
        if (q->QStatus != SP_Q_ACTIVE) continue;
        bool listed = false;
        for (const SPSplitQNode* n = list; n; n = n->pNext)
            if (n->Q.ID == q->ID) listed = true;
        if (!listed) return q;
    }
    return nullptr;
}

void DestroyQList(SPSplitQNode* list) {
    while (list) {
        SPSplitQNode* next = list->pNext;
        delete list;
        list = next;
    }
}

// numQs goes in as the number of queues wanted and comes out as the number found, which may be
// smaller. The first candidate comes from SPGetDestinationQ, the later ones from SPGetNextFreeQ.
// The caller owns the nodes and frees them with DestroyQList.
SPSplitQNode* SPBuildSplitQList(int32_t group, SPJob* job, SPJobListNode* list, int32_t sourceQID,
                                int32_t* numQs, float w1, float w2, const SPTime* now) {
    const int32_t wanted = numQs ? *numQs : kSplitQueues;
    SPQueue* input = SPGetQGroupInputQ(group);
    const int32_t toInput = input && sourceQID == input->ID ? 1 : 0;
    SPSplitQNode* head = nullptr;
    int32_t count = 0;
    int32_t position = -1;
    SPQueue* q = SPGetDestinationQ(group, job, -1, 0, list, sourceQID, w1, w2, now, &position);
    while (q && count < wanted) {
        SPSplitQNode* node = new (std::nothrow) SPSplitQNode{};
        if (!node) {
            SPLogPrint(0, 2, "Failed to allocate new node%s", "\r\n");
            DestroyQList(head);
            // -1, not a count: the caller tells a failed allocation from
            // too few queues.
            if (numQs) *numQs = -1;
            return nullptr;
        }
        node->Q = *q;
        // The copy must not lead back into the world model's own lists, so its links and job
        // pointer are cleared.
        node->Q.pPrevQ = node->Q.pNextQ = nullptr;
        node->Q.pFirstJob = nullptr;
        const int32_t p =
            SPCalcJobPositionInQ(group, toInput, job, sourceQID, SPGetQGroupJobGroupIDRule(group),
                                 0, list, q->ID, w1, w2, now);
        node->Q.PlannedPosition = p;
        node->Q.WorkAhead = SPGetJobOutputRating(job->JobID, q->ID, p);
        node->NumPrecedingJobs = SPGetNumPrecedingJobs(p, q->ID);
        SPSplitQNode** at = &head;
        // Keeps the list ascending by work ahead, then by preceding jobs; a node equal in both
        // goes behind those already there. With 40/2 in the list, a new 40/1 goes in front and a
        // new 40/2 behind. DetermineJobCopySplit relies on this order when it subtracts the first
        // queue's work from the second's.
        while (*at && ((*at)->Q.WorkAhead < node->Q.WorkAhead ||
                       ((*at)->Q.WorkAhead == node->Q.WorkAhead &&
                        (*at)->NumPrecedingJobs <= node->NumPrecedingJobs)))
            at = &(*at)->pNext;
        node->pNext = *at;
        *at = node;
        ++count;
        q = SPGetNextFreeQ(group, head);
    }
    if (numQs) *numQs = count;
    return head;
}

int32_t SPALLQueuesFull(const SPSplitQNode* list) {
    SPLogPrint(6, 2, "SPALLQueuesFull()%s", "\r\n");
    int32_t nodes = 0, counted = 0;
    for (const SPSplitQNode* n = list; n; n = n->pNext) {
        ++nodes;
        counted += n->NumPrecedingJobs;
        SPLogPrint(6, 2, "NumPrecJobs %ld: NumQs %ld ", long(n->NumPrecedingJobs), long(nodes));
    }
    // The test is on the sum, not on each queue: two queues are full from 9 preceding jobs on,
    // even when all 9 are in one of them. An empty list gives 0 against 3 and so is not full.
    return counted >= 3 * (nodes + 1) ? 1 : 0;
}

// The outcome is in *parts, 1 for a whole job or 2 for a split; each path returns 0. The array
// needs room for two ranges. With a null argument or fewer than one copy, *parts keeps its
// incoming value.
int32_t DetermineJobCopySplit(int32_t group, int32_t* parts, const SPSplitQNode* list,
                              const SPJob* job, SPSplitBoundary* boundaries) {
    if (!parts || !job || !boundaries) return 0;
    const int64_t n = job->Copies;
    if (n < 1) {
        SPLogPrint(1, 2, "%ld copies not enough to split.%s", long(n), "\r\n");
        return 0;
    }
    if (!list || !list->pNext) {
        SPLogPrint(5, 2, "Only one queue.%s", "\r\n");
        *parts = 1;
        return 0;
    }
    if (n == 1) {
        SPLogPrint(5, 2, "Only one copy.%s", "\r\n");
        *parts = 1;
        return 0;
    }
    // Pages and complexity count as at least 1, since their product is a divisor below.
    const int64_t p = job->Pages < 1 ? 1 : job->Pages;
    const int64_t x = job->Complexity < 1 ? 1 : job->Complexity;
    int64_t w = SPCalcJobComplexity(job);
    if (w == 0) w = 1;
    const int64_t m = SPGetQGroupMinCopiesSplit(group);
    const int64_t d = int64_t(list->pNext->Q.WorkAhead) - int64_t(list->Q.WorkAhead);
    SPLogPrint(5, 2, "TotDiff %ld%s", long(d), "\r\n");
    // The second queue is behind the first by at least the whole job, so the first would finish it
    // before the second could begin.
    if (d >= w) {
        SPLogPrint(5, 2, "Job fits into %ld queue(s)%s", 1L, "\r\n");
        *parts = 1;
        return 0;
    }
    if (w - d <= m) {
        SPLogPrint(5, 2, "Use %ld queue(s)%s", 1L, "\r\n");
        *parts = 1;
        return 0;
    }
    // Half of the work left after levelling the two queues goes to the second one. For 100 copies
    // of 10 pages at complexity 1 and a difference of 200, f is (1000 - 200) / 2 = 400 and s is
    // 40: the first queue does 600, the second 200 + 400, also 600. The cast drops any fraction,
    // which leaves that copy with the first queue.
    const double f = double(n * p * x - d) / 2.0;
    int64_t s = int64_t(f / double(p * x));
    SPLogPrint(5, 2, "factor %lf splitsize %ld : MinCopiesPerSplit %ld%s", f, long(s), long(m),
               "\r\n");
    if (s < m) {
        s = m;
        SPLogPrint(5, 2, "Using %ld of remainder %ld%s", long(s), long(n - s), "\r\n");
    }
    // Guard for direct callers: with s below 1 or not below the copies one
    // part would hold no copy or a range running backwards, so the job stays
    // whole. The split pass never gets here with such a job.
    if (s < 1 || s >= n) {
        *parts = 1;
        return 0;
    }
    // The ranges are inclusive, start at copy 1 and meet without a gap: for s = 40 of 100 they are
    // 1 to 60 and 61 to 100. The queue ID stays -1 until EncodeQIDs fills it in.
    boundaries[1] = SPSplitBoundary{int32_t(n - s + 1), int32_t(n), -1};
    SPLogPrint(5, 2, "CopiesLeft %ld%s", long(n - s), "\r\n");
    boundaries[0] = SPSplitBoundary{1, int32_t(n - s), -1};
    SPLogPrint(5, 2, "CopiesLeft %ld%s", 0L, "\r\n");
    *parts = 2;
    return 0;
}

// Pairs range i with node i, so the first range goes to the queue with the least work ahead. If
// the list is shorter than *parts, *parts is cut to the number of ranges that got a queue.
void EncodeQIDs(SPSplitBoundary* boundaries, int32_t* parts, int32_t /*jobID*/,
                const SPSplitQNode* list) {
    int32_t i = 0;
    for (; i < *parts && list; ++i, list = list->pNext)
        boundaries[i].QID = list->Q.ID;
    if (i < *parts) {
        SPLogPrint(0, 2, "Too few queues%s", "\r\n");
        *parts = i;
    }
}

// A return of 0 covers both a request sent and a job left whole; WasJobSplitQGrp tells them apart
// afterwards, as the group's mark is cleared on entry and set only after the request has gone out.
// Once the queue list is built, each exit has to free it.
int32_t SPSplitJob(int32_t group, int32_t /*group2*/, SPJob* job, SPJobListNode* list,
                   int32_t sourceQID, float w1, float w2, const SPTime* now) {
    SPLogPrint(2, 2, "SPSplitJob()%s", "\r\n");
    SetJobSplitQGrp(group, -1);
    if (!job) return 0;
    const int32_t copySplit = SPIsCopySplittable(group, job);
    const int32_t pageSplit = SPIsPageSplittable(group, job);
    if (!copySplit && !pageSplit) {
        SPLogPrint(2, 2, "Job %ld not splittable%s", long(job->JobID), "\r\n");
        return 0;
    }
    int32_t active = 0;
    for (SPQueue* q = SPGetQGroupOutputQs(group); q; q = q->pNextQ)
        if (q->QStatus == SP_Q_ACTIVE) ++active;
    SPLogPrint(0, 2, "Num output Qs %ld%s", long(active), "\r\n");
    if (active < 2) {
        SPLogPrint(0, 2, "Not enough output Qs to split job%s", "\r\n");
        return 0;
    }
    int32_t numQs = kSplitQueues;
    SPSplitQNode* qlist = SPBuildSplitQList(group, job, list, sourceQID, &numQs, w1, w2, now);
    // A node that could not be allocated ends the attempt without a split;
    // that is no lack of queues.
    if (numQs < 0) return 0;
    if (numQs < 2) {
        SPLogPrint(0, 2, "Insufficient queues to split job%s", "\r\n");
        DestroyQList(qlist);
        return 0;
    }
    if (SPALLQueuesFull(qlist)) {
        SPLogPrint(0, 2, "All Qs full won't split job%s", "\r\n");
        DestroyQList(qlist);
        return SP_ERR_ALL_QS_FULL;
    }
    int32_t result = 0;
    int32_t parts = 0;
    std::unique_ptr<SPSplitBoundary[]> boundaries;
    if (copySplit) {
        SPLogPrint(2, 2, "Could split job %ld to %ld Qs%s", long(job->JobID), long(numQs), "\r\n");
        boundaries.reset(new (std::nothrow) SPSplitBoundary[numQs]);
        if (!boundaries) {
            SPLogPrint(0, 2, "Failed to allocate boundary array%s", "\r\n");
            DestroyQList(qlist);
            return SP_ERR_SPLIT_MEMORY;
        }
        SPLogPrint(2, 2, "Allocated SplitBoundaries of %ld elements%s", long(numQs), "\r\n");
        const int32_t m = SPGetQGroupMinCopiesSplit(group);
        parts = numQs;
        if (job->Copies / m < parts) {
            parts = job->Copies / m;
            SPLogPrint(2, 2, "Limiting no of Qs to %ld copies %ld SplitsSize %ld%s", long(parts),
                       long(job->Copies), long(m), "\r\n");
        }
        if (parts > 1) {
            result = DetermineJobCopySplit(group, &parts, qlist, job, boundaries.get());
            if (result != 0) {
                SPLogPrint(0, 2, "DetermineJobCopySplit returned an error%s", "\r\n");
                DestroyQList(qlist);
                return result;
            }
        }
    } else {
        SPLogPrint(1, 2, "Split on pages not supported%s", "\r\n");
        DestroyQList(qlist);
        return 0;
    }
    if (parts > 1) {
        SPLogPrint(2, 2, "Splitting job %ld NumOutputQs %ld%s", long(job->JobID), long(numQs),
                   "\r\n");
        EncodeQIDs(boundaries.get(), &parts, job->JobID, qlist);
        for (int32_t i = 0; i < parts; ++i)
            SPLogPrint(5, 2, "Q %ld Low %ld:High %ld [%ld] ", long(boundaries[i].QID),
                       long(boundaries[i].Low), long(boundaries[i].High), long(i));
        int32_t inputActive = 0;
        if (SPIsSpoolerSuspended()) {
            SPLogPrint(1, 2, "Spreader suspended%s", "\r\n");
            result = 0;
        } else if (const int32_t r = SPIsInputQActive(group, &inputActive); r != 0) {
            result = r;
        } else if (!inputActive) {
            result = 0;
        } else {
            const plat::SystemTime t = SPGetLocalSystemTime();
            SPLogPrint(1, 2,
                       "Time: %ld:%ld:%ld    Request split job %ld:%s from input queue %ld.%s",
                       long(t.wHour), long(t.wMinute), long(t.wSecond), long(job->JobID),
                       job->JobName, long(sourceQID), "\r\n");
            SPLogPrint(1, 2, " split on copies%s", "\r\n");
            if (job->JobID < 0) {
                SPLogPrint(0, 2, "Attempt to move invalid jobID.%s", "\r\n");
            } else {
                // Looks the job up again in the world model and checks the minimum per part and
                // the move to each chosen queue; a refusal becomes the result and nothing is sent.
                result = SPSplitJobCheck(job->JobID, parts, qlist, 0, 1);
                if (result == 0) {
                    SPSetEngineErrorReports(0);
                    SPLogPrint(1, 2, "Sending comms split msg");
                    SPSendSplitRequest(job->JobID, 1, parts, boundaries.get(), 0);
                    SetJobSplitQGrp(group, job->JobID);
                }
            }
        }
    }
    DestroyQList(qlist);
    return result;
}

} // namespace spreader
