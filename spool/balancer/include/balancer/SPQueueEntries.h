#pragma once
// The engine's queue entries and what each world message does: entry lines
// added, updated and removed, moves, reorders and splits applied or
// answered, queues blocked and freed. Runs in the message handler with the
// world lock held.
#include <cstddef>
#include <cstdint>
#include <string>

#include "balancer/SPBalancer.h"
#include "balancer/SPPrefs.h"

namespace spreader {

constexpr int32_t SP_MAX_SPLIT_PARTS = 31;

// A parsed split text.
struct SPSplitText {
    int32_t JobID = 0;
    int32_t SplitType = 0;
    int32_t Parts = 0;
    SPSplitBoundary Boundaries[SP_MAX_SPLIT_PARTS];
    int32_t LastValue = 0;
};

// Parses a queue entry line (25 "::" fields, none empty). On failure shows
// the "could not interpret" box and returns 0.
int32_t ExtractLineData(const char* line, QEntry* entry);
// The same parse without the box (for checks).
bool SPParseEntryLine(const char* line, QEntry* entry);

void AddQEntry(const char* line);
void RemoveQEntry(const char* line, int32_t ask);
void AcceptMove(int32_t destQID, int32_t jobID, int32_t ask);
void AcceptReorder(int32_t beforeJobID, int32_t jobID, int32_t ask);
void SPQueueSplit(const char* text, int32_t ask);
void AcceptSplit(int32_t jobID, int32_t splitType, int32_t parts, const SPSplitBoundary* boundaries,
                 int32_t lastValue, int32_t ask);
void SPQueueBlocked(int32_t queueID);
void SPQueueUnblocked(int32_t queueID);

// "%ld::%ld::%ld" (job, type, n), n x "::%ld::%ld::%ld" (queue, low, high),
// "::%ld" (last value), whatever its length; `boundaries` holds the n parts.
std::string SPMakeSplitText(int32_t jobID, int32_t splitType, int32_t parts,
                            const SPSplitBoundary* boundaries, int32_t lastValue);
// The same text into `out`. Returns the length written, or -1 when it does
// not fit, or when n is more than a split text can hold or no parts are given.
int32_t SPFormatSplitText(char* out, std::size_t size, int32_t jobID, int32_t splitType,
                          int32_t parts, const SPSplitBoundary* boundaries, int32_t lastValue);
// 1 when readable.
int32_t SPParseSplitText(const char* text, SPSplitText* out);

// The entry of a job (and name, when given): index, or SP_NO_ENTRY.
int32_t SPFindEntry(int32_t jobID, const char* name, int32_t* queueIndex);

} // namespace spreader
