// One balance pass over the 100 queue-group slots.
#include "balancer/SPBalancer.h"
#include "balancer/SPEngine.h"
#include "balancer/SPLog.h"

namespace spreader {

namespace {
// One time serves all the groups although the interval is asked per group, so a purge set off by
// one group restarts the wait for the others as well.
plat::SystemTime g_lastPurge;
}

void SPSetLastPurgeTime(const plat::SystemTime& time) {
    g_lastPurge = time;
}

// The result of one group's work is carried into the next turn of the loop, where it decides
// whether the pass goes on; the value left at the end is returned.
int32_t SPBalanceQueueGroups() {
    SPLogPrint(4, 2, "Number of queue groups%ld%s", long(SPGetNumQGroups()), "\r\n");
    SPTime now;
    SPGetLocalFileTime(&now);
    int32_t result = 0;
    for (int32_t g = 0; g < SP_MAX_Q_GROUPS; ++g) {
        // These two results end the whole pass. Other errors concern a single group, and the loop
        // moves on to the next slot.
        if (result == -1 || result == SP_ERR_ENGINE_GONE) break;
        SPLogPrint(4, 2, "Balancing queue group %ld - ", long(g));
        if (SPGetQGroupStatus(g) == SP_ERR_NO_QGROUP) {
            SPLogPrint(4, 2, "Non-existent%s", "\r\n");
            continue;
        }
        if (SPIsSpoolerSuspended()) {
            SPLogPrint(1, 2, "Spreader suspended%s", "\r\n");
            return 0;
        }
        if (SPJobPending(g)) {
            SPDecrementPendingCounts(g);
            SPLogPrint(4, 2, "Jobs pending%s", "\r\n");
            continue;
        }
        const plat::SystemTime local = SPGetLocalSystemTime();
        const int32_t minutes = SPGetQGroupPurgeMinutes(g);
        // This stands before the PAUSED test, so a paused group can still set off a purge; a group
        // with pending jobs has been skipped by now.
        if (SPTimeElapsed(g_lastPurge, local, minutes)) {
            SPLogPrint(1, 2, "Purging job group information%s", "\r\n");
            SPLogPrint(1, 2, "Date: %02ld/%02ld/%04ld.    Time: %02ld:%02ld%s", long(local.wDay),
                       long(local.wMonth), long(local.wYear), long(local.wHour),
                       long(local.wMinute), "\r\n");
            SPLogPrint(1, 2, "%s", "\r\n");
            // The cut-off is the present minute less the interval: at minute 10000 with an
            // interval of 1440, records made before minute 8560 are cleared.
            result = SPPurgeJobGroups(SPGetTimeInMinutes() - uint32_t(minutes));
            SPSaveJobGroups();
            g_lastPurge = SPGetLocalSystemTime();
        }
        if (SPGetQGroupStatus(g) != 0) {
            SPLogPrint(4, 2, "PAUSED%s", "\r\n");
            continue;
        }
        SPLogPrint(4, 2, "ACTIVE%s", "\r\n");
        SPQueue* input = SPGetQGroupInputQ(g);
        if (!input) {
            SPLogPrint(1, 2, "Failed to get input Q");
            continue;
        }
        if (input->QStatus != SP_Q_ACTIVE) {
            SPLogPrint(4, 2, "InputQ not active won't balance QGroup%s", "\r\n");
            continue;
        }
        const int32_t t = SPGetQGroupTimePriority(g);
        if (t < 0 || t > 100) {
            SPLogPrint(1, 2, "Invalid TimePriorityFactor value %ld.%s", long(t), "\r\n");
            return SP_ERR_TIME_PRIORITY;
        }
        // The two weights add up to 1: a factor of 30 gives w1 = 0.3 and w2 = 0.7.
        const float w1 = float(t) * 0.01f;
        const float w2 = 1.0f - w1;
        result = SPReassignBlockedQueues(g, w1, w2, &now);
        if (result != 0) {
            SPLogPrint(1, 2, "Error processing blocked queues. Err %ld%s", long(result), "\r\n");
            if (result == SP_ERR_ENGINE_GONE) return result;
            continue;
        }
        if (!SPAnyOutputQActive(g)) {
            SPLogPrint(2, 2, "No active output queues%s", "\r\n");
            continue;
        }
        const int32_t r = SPGetQGroupReassignmentRule(g);
        if (r != -1 && r != 0) {
            // Mode 0 stands for SP_REASSIGN_ALL, 2 for SP_REASSIGN_NOSPLIT and 1 for the remaining
            // rules.
            const int32_t mode = r == SP_REASSIGN_ALL ? 0 : r == SP_REASSIGN_NOSPLIT ? 2 : 1;
            result = SPBalanceQueues(g, mode, w1, w2, &now);
            // Full output queues do not count as a failure, but the input queue is left alone for
            // this group, since there is no room to send its jobs to.
            if (result == SP_ERR_ALL_QS_FULL) {
                result = 0;
                continue;
            }
            if (result != 0) continue;
        }
        // Suspension is asked again here, after the reassignment calls, so that a suspended engine
        // gets no new work from the input queue.
        if (!WasJobSplitQGrp(g) && !SPIsSpoolerSuspended() && SPEngineFlags().ready == 1) {
            result = SPBalanceInputQ(g, w1, w2, &now);
            if (result != 0)
                SPLogPrint(1, 2, "Error balancing jobs QGrp %ld. Error: %ld.%s", long(g),
                           long(result), "\r\n");
        }
    }
    return result;
}

} // namespace spreader
