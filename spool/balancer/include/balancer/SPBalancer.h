#pragma once
// The balancer: measures of work and space, job ranking and placement, the
// pending-move lists and last destinations, splitting, the choice of a
// destination queue, the three group operations and the balance pass.
//
// Work is an unsigned 32-bit number: pages x copies x complexity, minus the
// share an Active job has done. Every output queue has 2 places. All of it
// runs on the main thread under the world lock.
#include <cstdint>

#include "balancer/SPJobGroups.h"
#include "balancer/SPLog.h"
#include "balancer/SPWorldModel.h"

namespace spreader {

// Measures.
uint32_t SPCalcJobComplexity(const SPJob* job);
uint32_t SPGetJobOutputRating(int32_t jobID, int32_t queueID, int32_t beforeJobID);
int32_t SPGetNumPrecedingJobs(int32_t beforeJobID, int32_t queueID);
int32_t SPGetSpaceInQ(const SPQueue* queue, int32_t jobID);
int32_t SPGetQCapacity(const SPQueue* queue);
int32_t SPGetTotalSpaces(int32_t group);
int32_t SPAllOutputQsFull(int32_t group);
int32_t SPIsEmptyQAvailable(int32_t group, int32_t lastDestQID, const SPJob* job);
int32_t SPIsInputQActive(int32_t group, int32_t* active);
int32_t SPAnyOutputQActive(int32_t group);
SPJob* SPGetLastValidJobInQ(int32_t queueID);
int32_t SPIsQInList(const SPQueue* queue, const SPQueue* list);
bool SPIsWaiting(const SPJob* job);
bool SPIsCounted(const SPJob* job);

// Ranking and placement.
int32_t SPCompareJobs(SPJob* job1, SPJob* job2, float w1, float w2, const SPTime* now);
int32_t JobsPartOfSameTicketJob(const SPJob* job1, const SPJob* job2);
int32_t SPCalcJobPositionInQ(int32_t group, int32_t toInputQ, SPJob* job, int32_t sourceQID,
                             const char* idRule, int32_t jobGroupRule, SPJobListNode* list,
                             int32_t destQID, float w1, float w2, const SPTime* now);

// Pending moves: 10 names per group, each counted down once per pass.
constexpr int32_t SP_PENDING_SLOTS = 10;
void SPInitialisePendingJobs();
void SPAddJobToPendingList(int32_t group, const char* name);
void SPRemoveJobFromPendingList(int32_t group, const char* name);
void SPDecrementPendingCounts(int32_t group);
int32_t SPJobPending(int32_t group);

// Last destinations.
void SPInitLastDestinations();
void SPSetLastDestination(int32_t group, const SPQueue* queue);
void SPGetLastDestination(SPQueue* out, int32_t group);

// The request sequence of a move: world move, 1/20, last destination (unless
// told not to), 0/13, 0/11, pause (unless told not to). The reassign form
// (a job out of a blocked queue) logs only "Sending Reorder message";
// otherwise "Sending reorder message." goes to the log at `reorderLevel`.
int32_t SPRequestMove(int32_t group, SPJob* job, int32_t sourceQID, int32_t destQID,
                      int32_t beforeJobID, bool recordLastDestination, bool pause,
                      bool reassignForm = false, int32_t reorderLevel = 3);

// Splitting.
struct SPSplitBoundary {
    int32_t Low = 0;
    int32_t High = 0;
    int32_t QID = -1;
};
void SPInitJobSplitPendings();
int32_t WasJobSplit();
int32_t WasJobSplitQGrp(int32_t group);
void SetJobSplitQGrp(int32_t group, int32_t jobID);
int32_t SPIsCopySplittable(int32_t group, const SPJob* job);
int32_t SPIsPageSplittable(int32_t group, const SPJob* job);
// Sets *numQs to the number of nodes built, or to -1 (and gives no list) when
// a node cannot be allocated.
SPSplitQNode* SPBuildSplitQList(int32_t group, SPJob* job, SPJobListNode* list, int32_t sourceQID,
                                int32_t* numQs, float w1, float w2, const SPTime* now);
SPQueue* SPGetNextFreeQ(int32_t group, const SPSplitQNode* list);
void DestroyQList(SPSplitQNode* list);
int32_t SPALLQueuesFull(const SPSplitQNode* list);
int32_t DetermineJobCopySplit(int32_t group, int32_t* parts, const SPSplitQNode* list,
                              const SPJob* job, SPSplitBoundary* boundaries);
void EncodeQIDs(SPSplitBoundary* boundaries, int32_t* parts, int32_t jobID,
                const SPSplitQNode* list);
int32_t SPSplitJob(int32_t group, int32_t group2, SPJob* job, SPJobListNode* list,
                   int32_t sourceQID, float w1, float w2, const SPTime* now);

// Destination.
SPQueue* SPGetDestinationQ(int32_t group, SPJob* job, int32_t ratingHint, int32_t inputHint,
                           SPJobListNode* list, int32_t sourceQID, float w1, float w2,
                           const SPTime* now, int32_t* position);
SPQueue* SPFindPreviousOutputQ(int32_t group, float w1, float w2, const SPTime* now, SPJob* job,
                               int32_t kind, const char* idRule, SPJobListNode* list,
                               int32_t* memberJobID);
SPQueue* SPGetSlotWithLowestOutputRating(int32_t group, SPJob* job, const char* idRule,
                                         int32_t* position);
SPQueue* SPGetOutputQWithNearestRating(int32_t group, SPJob* job, uint32_t target, float w1,
                                       float w2, const SPTime* now, const char* idRule,
                                       int32_t* position);
uint32_t SPGetPositionWithNearestRating(int32_t group, SPQueue* queue, SPJob* job, uint32_t target,
                                        const char* idRule, float w1, float w2, const SPTime* now,
                                        int32_t* position);
int32_t SPIsGroupBoundToQ(int32_t group, SPQueue* queue, SPJob* job);

// Group operations.
int32_t SPReassignBlockedQueues(int32_t group, float w1, float w2, const SPTime* now);
int32_t SPBalanceQueues(int32_t group, int32_t mode, float w1, float w2, const SPTime* now);
int32_t SPBalanceInputQ(int32_t group, float w1, float w2, const SPTime* now);
int32_t SPIsBetterQ(int32_t destQID, SPJob* job, uint32_t currentWork, int32_t currentCount,
                    int32_t position);
SPJob* SPGetBestBlockedJob(int32_t group, int32_t* queueID, float w1, float w2, const SPTime* now);
SPJob* SPGetJobToReassignFromBlockedQ(int32_t group, int32_t* queueID, SPJob* after);
int32_t ReassignJob(int32_t group, int32_t sourceQID, SPJob* job, const char* previousName,
                    float w1, float w2, const SPTime* now);

// The balance pass and the time of its last purge (shared with the main
// loop).
int32_t SPBalanceQueueGroups();
void SPSetLastPurgeTime(const plat::SystemTime& time);

} // namespace spreader
