#pragma once
// The load balancer's picture of the spool engine's queues: 100 queue-group
// slots, each with one input queue and a list of output queues, each queue
// with its jobs in queue order.
//
// A move or reorder that the balancer has asked for but the engine has not
// confirmed leaves the old record in place as Leaving and puts a record of
// the same job ID at the destination as Arriving; a job ID therefore has at
// most one Leaving record and one other. `SPClearArrivingLeaving` settles
// both after a balance pass.
//
// Process-wide state; the callers hold the world lock ("Spreader_semaphore")
// while they use it. Operations return 0 or a negative code of SPTypes.h.
// A broken precondition (group outside 0..99, negative ID, missing record,
// a job record without its magic number) is refused before anything is
// touched.
#include <cstdint>

#include "balancer/SPTypes.h"

namespace spreader {

struct SPJob {
    int32_t magicNo = 0;
    SPJob* pPrevJob = nullptr;
    SPJob* pNextJob = nullptr;
    int32_t JobID = -1;
    char JobName[SP_JOB_NAME_SIZE] = {};
    int32_t Priority = -1;
    int32_t Status = -1;
    int32_t UserMovedToQID = -1;
    SPTime* pArrivalTime = nullptr;
    SPTime* pPredictedCompletionTime = nullptr;
    SPTime* pActiveTime = nullptr;
    int32_t Complexity = 0;
    int32_t JobType = 0;
    int32_t Pages = 0;
    int32_t PageSplit = 0;
    int32_t CopySplit = 0;
    int32_t Copies = 0;
    int32_t CopiesDone = 0;
    int32_t PagesDone = 0;
    int32_t JobGroupQID = -1;
};

struct SPQueue {
    SPQueue* pPrevQ = nullptr;
    SPQueue* pNextQ = nullptr;
    int32_t ID = SP_NO_QUEUE;
    int32_t QPriority = 0;
    int32_t QStatus = 0;
    int32_t QStatistics = 0;
    SPJob* pFirstJob = nullptr;
    int32_t PlannedPosition = 0; // balancer scratch: job to stand before, -1 the end
    uint32_t WorkAhead = 0;      // balancer scratch: work ahead of that position
};

struct SPQGroup {
    int32_t ID = SP_NO_QUEUE_GROUP;
    int32_t QStatus = -1;
    int32_t JobGroupPurgeMinutes = 20;
    SPQueue* pQGroup_InputQ = nullptr;
    SPQueue* pQGroup_OutputQs = nullptr;
    char JobGroupIDRule[SP_RULE_SIZE] = "(unspecified)";
    int32_t JobGroupRule = 0;
    int32_t JobReassignmentRule = -1;
    int32_t JobTimePriorityPreference = 0;
    int32_t MinimumCopiesSplitSize = 0;
    int32_t MinimumPagesSplitSize = 0;
};

struct SPWorldModel {
    int32_t initialised = 0;
    SPQGroup SPQGroups[SP_MAX_Q_GROUPS];
};
extern SPWorldModel theSPWorldModel;

inline bool SPValidGroupNumber(int32_t group) {
    return group >= 0 && group < SP_MAX_Q_GROUPS;
}
// Valid: none of Leaving, Unknown, Died, Completed, Aborted.
bool SPIsValidStatus(int32_t status);

// World and groups.
void SPInitialiseWorldModel();
void SPDestroyWorldModel();
int32_t SPClearArrivingLeaving();
int32_t SPInitQGroup(int32_t group, int32_t status, int32_t inputQID, const char* idRule,
                     int32_t jobGroupRule, int32_t reassignmentRule);
int32_t SPSetQGroupInputQ(int32_t group, int32_t queueID);
int32_t SPAddQGroupOutputQ(int32_t group, int32_t queueID, int32_t priority, int32_t status,
                           int32_t statistics);
int32_t SPGetNumQGroups();
SPQueue* SPGetQGroupInputQ(int32_t group);
SPQueue* SPGetQGroupOutputQs(int32_t group);
SPQueue* SPGetNextQ(SPQueue* queue);
int32_t SPGetQGroupOfQ(int32_t queueID);
SPQueue* SPGetQueue(int32_t queueID);
int32_t SPGetQGroupOfJob(int32_t jobID);
int32_t SPGetQIDOfJob(const SPJob* job);
const char* SPGetQGroupJobGroupIDRule(int32_t group);
bool SPIsQGroupUsed(int32_t group);

int32_t SPSetQGroupStatus(int32_t group, int32_t value);
int32_t SPGetQGroupStatus(int32_t group);
int32_t SPSetQGroupPurgeMinutes(int32_t group, int32_t value);
int32_t SPGetQGroupPurgeMinutes(int32_t group);
int32_t SPSetQGroupJobGroupRule(int32_t group, int32_t value);
int32_t SPGetQGroupJobGroupRule(int32_t group);
int32_t SPSetQGroupReassignmentRule(int32_t group, int32_t value);
int32_t SPGetQGroupReassignmentRule(int32_t group);
int32_t SPSetQGroupTimePriority(int32_t group, int32_t value);
int32_t SPGetQGroupTimePriority(int32_t group);
int32_t SPSetQGroupMinCopiesSplit(int32_t group, int32_t value);
int32_t SPGetQGroupMinCopiesSplit(int32_t group);
int32_t SPSetQGroupMinPagesSplit(int32_t group, int32_t value);
int32_t SPGetQGroupMinPagesSplit(int32_t group);
// Copies at most 31 characters of the rule; a longer one is cut.
int32_t SPSetQGroupJobGroupIDRule(int32_t group, const char* rule);

// Queues.
int32_t SPSetQStatus(int32_t queueID, int32_t status);
int32_t SPGetQStatus(int32_t queueID);
int32_t SPSetQPriority(int32_t queueID, int32_t priority);

// Jobs. Names longer than 255 characters are cut to the field.
int32_t SPAddJobToQ(int32_t queueID, int32_t positionJobID, int32_t jobID, const char* name,
                    int32_t priority, int32_t status, int32_t userMoved, const SPTime* arrival,
                    const SPTime* predicted, int32_t complexity, int32_t jobType, int32_t pages,
                    int32_t pageSplit, int32_t copySplit, int32_t copies, int32_t jobGroupQID,
                    int32_t recordInJobGroups);
SPJob* SPGetJob(int32_t jobID, int32_t leaving);
SPJob* SPSearchQForJob(SPQueue* queue, int32_t jobID, int32_t leaving);
int32_t SPIsJobInQ(const SPQueue* queue, const SPJob* job);
SPJob* SPGetFirstValidJobInQ(int32_t queueID);
SPJob* SPGetNextValidJob(SPJob* job);
SPJob* SPGetPrevValidJob(SPJob* job);
int32_t SPSetJobStatus(int32_t jobID, int32_t status);
int32_t SPSetJobPriority(int32_t jobID, int32_t value);
int32_t SPSetJobCopies(int32_t jobID, int32_t value);
int32_t SPSetJobCopySplit(int32_t jobID, int32_t value);
int32_t SPSetJobPageSplit(int32_t jobID, int32_t value);
int32_t SPSetJobPages(int32_t jobID, int32_t value);
int32_t SPSetJobCopiesDone(int32_t jobID, int32_t value);
int32_t SPSetJobPagesDone(int32_t jobID, int32_t value);
int32_t SPSetJobUserMovedToQID(int32_t jobID, int32_t value, int32_t positionJobID);
int32_t SPCheckJobMovable(int32_t jobID);
int32_t SPIsJobReorderable(const SPJob* job, int32_t queueID);
int32_t SPReorderJob(int32_t jobID, int32_t positionJobID);
int32_t SPUserReorderJob(int32_t jobID, int32_t positionJobID, int32_t userMoved);
int32_t SPIsMoveAllowed(int32_t jobID, int32_t destQID, int32_t requester);
int32_t SPMoveJob(int32_t jobID, int32_t destQID, int32_t positionJobID);
int32_t SPUserMoveJob(int32_t jobID, int32_t destQID, int32_t userMoved);
int32_t SPIsJobSplittable(int32_t jobID, int32_t parts, int32_t checkMinimum);
// A node of the splitter's queue list: a copy of an output queue's record
// (its scratch fields hold the planned position and the work ahead of it)
// and the counted jobs ahead of that position.
struct SPSplitQNode {
    SPSplitQNode* pNext = nullptr;
    SPQueue Q;
    int32_t NumPrecedingJobs = 0;
};
int32_t SPSplitJobCheck(int32_t jobID, int32_t parts, const SPSplitQNode* list, int32_t unused,
                        int32_t checkMinimum);
int32_t SPIsDeleteAllowed(int32_t jobID);
int32_t SPDeleteJob(int32_t jobID);
int32_t SPDeleteJobLow(SPQueue* queue, SPJob* job);
double SPGetJobRating(int32_t jobID, const SPTime* now, float a, float b);
void SPPrintWorld(int32_t shortForm);

} // namespace spreader
