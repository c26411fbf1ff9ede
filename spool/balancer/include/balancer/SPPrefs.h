#pragma once
// The spool configuration as the balancer reads it: SPPrefs.cfg (queue
// groups and their rules, into the world model), Applications.cfg (must be
// readable) and Queues.cfg (the queue table: record i stands for engine
// queue ID i, at most 199 records and then "End Of List").
//
// Entry records of the queues live in an arena of fixed-size records with
// checked indices; a double release or a foreign index is caught, reported
// once as a corrupted table, and refused.
#include <cstdint>
#include <cstdio>

#include "balancer/SPTypes.h"

namespace spreader {

constexpr int32_t SP_MAX_QUEUE_RECORDS = 200;
constexpr int32_t SP_NO_ENTRY = -1;

// One queue entry (one job of an engine queue).
struct QEntry {
    int32_t next = SP_NO_ENTRY;
    int32_t JobID = 0;
    int32_t QueueID = 0;
    char JobName[260] = {};
    int32_t Copies = 0;
    int32_t Priority = 0;
    int32_t Status = 0;
    char Message[260] = {};
    int32_t Complexity = 0;
    uint64_t ArrivalTime = 0;
    int32_t CopiesDone = 0;
    int32_t PagesDone = 0;
    int16_t UserMoved = 0;
    int32_t Pages = 0;
    int32_t PageSplit = 0;
    int32_t CopySplit = 0;
};

struct QRecord {
    int32_t head = SP_NO_ENTRY;
    char Name[261] = {};
    char Field2[261] = {};
    int32_t Field3 = 0;
    char Field4[261] = {};
    int32_t Blocked = 0;
    int32_t Index = 0;
};

// The queue table and the number of records read from Queues.cfg.
QRecord* SPQueueTable();
int32_t SPQueueRecordCount();
// The record of a queue ID, or none when the table has no record for it.
QRecord* SPQueueRecord(int32_t queueID);

// The entry arena.
QEntry* SPEntryAt(int32_t index);
int32_t SPAllocEntry();             // index, or SP_NO_ENTRY when memory runs out
bool SPReleaseEntry(int32_t index); // false for an index that is not allocated
int32_t SPEntriesInUse();
// Creates the arena with its first size unless it exists already; false
// when that room cannot be had.
bool SPCreateEntryHeap();
// The arena's first size in bytes (3376000); tests ask for one that cannot
// be had.
void SPSetEntryHeapBytes(std::size_t bytes);
// Drops the arena and every entry; the next set-up creates it anew, with
// the first size of 3376000 bytes.
void SPResetEntryArena();

// Reads SPPrefs.cfg from the spool home into the world model. Without a
// spool home it prints a note and returns 0 (the world has no groups); a
// missing file gives SP_ERR_PREFS_OPEN (-200). Lines starting with "#" and
// empty lines are skipped; a line made only of spaces ends the reading as the
// end of the file does. Keys it does not know are ignored; a failing world
// operation stops the reading with its code. At the end the input queues are
// created in file order; a failure there (SP_ERR_QUEUE_EXISTS, -103, for an
// ID that is a queue already) is returned. A read error other than the end
// of the file gives SP_ERR_PREFS_READ (-202). Group keys before any usable
// QUEUE_GROUP, group numbers outside 0..99 and queue IDs outside the queue
// table are logged and ignored.
int32_t SPReadPrefs();
// Sets up the queue table after creating the entry arena; 0 (after a
// message box saying why) when the arena cannot be created, there is no
// spool home, or Applications.cfg or Queues.cfg does not open. Queues that
// SPPrefs.cfg names and Queues.cfg does not hold are logged.
int32_t InitialliseQ();
// After Queues.cfg was read: logs each queue that SPPrefs.cfg names and the
// queue table does not hold.
void SPCheckQueueTable();
// One "::" field of an open file: 1 when it is not empty.
int32_t SPReadCfgToken(std::FILE* file, char* out, std::size_t size);
// The application name of one Applications.cfg line: its first "::" field,
// without its quotes when it is quoted (the name ends at the closing quote),
// else up to a space followed by a tab. 1 when the field is not empty; the
// rest of the line is left unread.
int32_t SPReadAppName(std::FILE* file, char* name, std::size_t size);
// A name that is a list of two or more numbers separated by ",," becomes
// "app group".
void SPMarkAppGroup(char* name, std::size_t size);
// Reads SPPrefs.cfg text from an open stream (the reader behind SPReadPrefs).
int32_t SPReadPrefsStream(std::FILE* file);
// Reads Queues.cfg text from an open stream into the queue table (the
// reader behind InitialliseQ); returns the number of records.
int32_t SPReadQueuesStream(std::FILE* file);

} // namespace spreader
