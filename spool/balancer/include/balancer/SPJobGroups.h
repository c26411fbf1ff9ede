#pragma once
// The job-group database and the balancer's jobs lists.
//
// The database remembers, for up to 1000 recently seen jobs, the name and
// the queue the job was last placed in or output from; members of one job
// group (names that belong together under a group's JobGroupIDRule) are
// sent where earlier members went. It is kept in the text file "JobGroups"
// in the spool home: "%ld, %ld, %ld, %s" (job ID, minutes, queue ID, name)
// and CR LF per record; the reader takes any run of CR and LF between
// records and skips a line without its three commas. Saving writes a
// temporary file beside it and renames it over the old one.
//
// A jobs list is a temporary list of the jobs of a queue group that the
// balancer may reassign, in balancing order. Both are used only under the
// world lock.
#include <cstdint>
#include <functional>
#include <string>

#include "balancer/SPWorldModel.h"

namespace spreader {

constexpr int32_t SP_JOB_GROUP_SLOTS = 1000;

struct SPJobRecord {
    int32_t JobID = -1;
    std::string JobName;
    uint32_t RecordedMinutes = 0;
    int32_t QID = -1;
};

// The job-name mask test behind the "*C*" rule, and its reader. Without a
// test installed "*C*" groups nothing.
void SPSetJobNameMaskTest(std::function<void()> readMasks,
                          std::function<int32_t(const char*, const char*)> match);

int32_t SPAddJobToGroupDatabase(int32_t jobID, int32_t queueID);
int32_t SPAddJobToGroupDatabaseLow(const SPJob* job, int32_t queueID);
int32_t SPUpdateJobRecordLow(const SPJob* job, int32_t queueID, int32_t slot);
int32_t SPGetNextJobGroupMember(int32_t jobID, const char* rule, int32_t* queueID);
int32_t SPJobsInSameGroup(const char* name1, const char* name2, const char* rule);
int32_t SPLoadJobGroups();
int32_t SPSaveJobGroups();
int32_t SPPurgeJobGroups(uint32_t cutOffMinutes);
// Back to the state at program start (not loaded, no path, empty slots).
void SPResetJobGroups();
const SPJobRecord& SPGetJobGroupSlot(int32_t slot);
// Reads database text into the slots as the load does (for the loader and
// for checking outside files); 0 or -2.
int32_t SPParseJobGroups(const char* data, std::size_t size);

struct SPJobListNode {
    SPJobListNode* pNext = nullptr;
    SPJobListNode* pPrev = nullptr;
    SPJob* pJob = nullptr;
};

SPJobListNode* SPBuildJobsList(int32_t group, int32_t mode, float w1, float w2, const SPTime* now);
SPJobListNode* SPAddQueueToJobsList(int32_t mode, SPJobListNode* list, SPQueue* queue, float w1,
                                    float w2, const SPTime* now);
SPJobListNode* SPSortJobsList(int32_t mode, int32_t inputQID, const char* rule,
                              int32_t jobGroupRule, SPJobListNode* list);
int32_t SPIsJobCandidate(const SPJob* job, int32_t mode);
int32_t SPIsJobInList(const SPJob* job, const SPJobListNode* node);
SPJob* SPGetJobOrderInList(SPJob* job1, SPJob* job2, const SPJobListNode* node);
void SPFreeJobsList(SPJobListNode* node);

} // namespace spreader
