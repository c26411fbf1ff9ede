// The status dump of the world model written to the log (short form) or to
// the console (long form).
#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "balancer/SPLog.h"
#include "balancer/SPWorldModel.h"

namespace spreader {

namespace {

// Prints the world model as text without changing it. SPPrintWorld walks the group slots and hands
// each queue to ShortQueue or LongQueue, which walk its jobs. Group headings and the whole short
// form go through SPLogPrint, while the queue and job details of the long form go through Console.
// Small helpers turn status numbers into words or bracket marks, and a number they do not know
// gives an empty text instead of an error.
const char* const kNL = "\r\n";

// Long-form lines go to the console only.
void Console(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Prints nothing below debug level 2. The attribute on the declaration above makes the compiler
// check the arguments against the format, as for printf.
void Console(const char* format, ...) {
    if (SPGetDebugLevel() < 2) return;
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
}

// Has the same words as LongQueueWord except for -1; a new queue status has to be added to both,
// and to the table in SPPrintWorld.
const char* QueueWord(int32_t status) {
    switch (status) {
    case -1:
        return "Unknown status. ";
    case 0:
        return "Active. ";
    case 1:
        return "Blocked. ";
    case 2:
        return "Paused -- reassign. ";
    case 3:
        return "Paused -- no reassign. ";
    default:
        return "";
    }
}

const char* LongQueueWord(int32_t status) {
    switch (status) {
    case -1:
        return "Unknown. ";
    case 0:
        return "Active. ";
    case 1:
        return "Blocked. ";
    case 2:
        return "Paused -- reassign. ";
    case 3:
        return "Paused -- no reassign. ";
    default:
        return "";
    }
}

// Both texts are set to empty first, so a status without a case, such as inactive, shows the job
// with no marks. The marks must agree with the key line in SPPrintWorld: an active job 12 named A
// comes out as {12:A}.
void Brackets(int32_t status, const char*& open, const char*& close) {
    open = close = "";
    switch (status) {
    case SP_JOB_PAUSED:
        open = close = "\"";
        break;
    case SP_JOB_ACTIVE:
        open = "{";
        close = "}";
        break;
    case SP_JOB_DIED:
        open = "DIED";
        close = "+";
        break;
    case SP_JOB_COMPLETED:
        open = "[";
        close = "]";
        break;
    case SP_JOB_ERROR:
        open = "[ ERROR ";
        close = "]";
        break;
    case SP_JOB_ABORTED:
        open = "[ ABORTED ";
        close = "]";
        break;
    case SP_JOB_HELD:
        open = "<";
        close = ">";
        break;
    case SP_JOB_ARRIVING:
        open = close = "+";
        break;
    case SP_JOB_LEAVING:
        open = close = "-";
        break;
    default:
        break;
    }
}

// The cases are plain numbers here, while Brackets uses the SP_JOB constants, so a renumbering of
// those has to be carried over by hand.
const char* LongJobWord(int32_t status) {
    switch (status) {
    case -1:
        return "Unknown. ";
    case 0:
        return "Inactive. ";
    case 1:
        return "Paused. ";
    case 2:
        return "Active. ";
    case 3:
        return "Died.";
    case 4:
        return "Completed. ";
    case 5:
        return "Error. ";
    case 6:
        return "Aborted. ";
    case 7:
        return "Held. ";
    case 15:
        return "Arriving. ";
    case 16:
        return "Leaving. ";
    default:
        return "";
    }
}

// Builds one output line per queue from several log calls, with the jobs in queue order.
void ShortQueue(const SPQueue* q) {
    SPLogPrint(2, 2, "%ld, ", long(q->ID));
    SPLogPrint(2, 2, "P%ld, ", long(q->QPriority));
    SPLogPrint(2, 2, "%s", QueueWord(q->QStatus));
    if (!q->pFirstJob) {
        SPLogPrint(2, 2, "\tEmpty%s", kNL);
        return;
    }
    SPLogPrint(2, 2, "\t");
    for (const SPJob* j = q->pFirstJob; j; j = j->pNextJob) {
        // Without the magic number the record is not taken as a live job, so neither its other
        // fields nor its link are read, and the rest of the queue is left out.
        if (j->magicNo != SP_JOB_MAGIC_NO) {
            SPLogPrint(2, 2, "Job has invalid magic no.%s", kNL);
            return;
        }
        const char *open, *close;
        Brackets(j->Status, open, close);
        SPLogPrint(2, 2, "%s", open);
        // A value of -1 means not moved by a user and -2 reordered; every other value is shown as
        // a move.
        if (j->UserMovedToQID == -2)
            SPLogPrint(2, 2, " USERREORDER  ");
        else if (j->UserMovedToQID != -1)
            SPLogPrint(2, 2, " USERMOVE  ");
        SPLogPrint(2, 2, "%ld:", long(j->JobID));
        SPLogPrint(2, 2, "%s", j->JobName);
        SPLogPrint(2, 2, "%s ", close);
    }
    SPLogPrint(2, 2, "%s", kNL);
}

// A job without this time gets no output for it. The low half is printed before the high half, so
// the two do not read as one number from left to right.
void PrintTime(const char* label, const SPTime* t) {
    if (!t) return;
    Console("%s%d %d", label, int(t->dwLowDateTime), int(t->dwHighDateTime));
}

// Addresses are printed as decimal numbers, so that a job's pPrevJob and pNextJob can be matched
// against the Address of its neighbours when a chain has to be traced.
void LongQueue(const SPQueue* q) {
    Console("\t\tQueue ID: %ld, ", long(q->ID));
    if (q->pPrevQ)
        Console("\tpPrevQ: %ld, ", long(reinterpret_cast<intptr_t>(q->pPrevQ)));
    else
        Console("pPrevQ: NULL, ");
    if (q->pNextQ)
        Console("\tpNextQ %ld%s", long(reinterpret_cast<intptr_t>(q->pNextQ)), kNL);
    else
        Console("pNextQ: NULL%s", kNL);
    Console("\t\tQPriority: %ld, ", long(q->QPriority));
    Console("QStatus: %s", LongQueueWord(q->QStatus));
    Console("\tQStatistics %ld%s", long(q->QStatistics), kNL);
    if (!q->pFirstJob) {
        Console("\t\tThere are no jobs in this queue.%s", kNL);
        return;
    }
    Console("\t\tJobs:%s", kNL);
    for (const SPJob* j = q->pFirstJob; j; j = j->pNextJob) {
        if (j->magicNo != SP_JOB_MAGIC_NO) {
            Console("Job has invalid magic no.");
            return;
        }
        Console("\t\t\tJobName: %s, ", j->JobName);
        Console("\tAddress: %ld, ", long(reinterpret_cast<intptr_t>(j)));
        Console("\tJobID: %ld\n", long(j->JobID));
        Console("\t\t\tpPrevJob: %ld, ", long(reinterpret_cast<intptr_t>(j->pPrevJob)));
        Console("\tpNextJob: %ld, ", long(reinterpret_cast<intptr_t>(j->pNextJob)));
        Console("\tPriority: %ld%s", long(j->Priority), kNL);
        Console("\t\t\tStatus: %s", LongJobWord(j->Status));
        // Only -1 is singled out here; -2, which the short form shows as a reorder, appears as a
        // queue number.
        if (j->UserMovedToQID == -1)
            Console("\tThe user has not moved this job.%s", kNL);
        else
            Console("\tThe user moved this job to queue %ld.%s", long(j->UserMovedToQID), kNL);
        PrintTime("\t\t\tArrivalTime: ", j->pArrivalTime);
        PrintTime("\t\t\tPredictedCompletionTime: ", j->pPredictedCompletionTime);
        // This is the local time at which SPSetJobStatus made the job active, so the entry is
        // missing unless the job went active and kept that time.
        PrintTime("\t\t\tActiveCompletionTime: ", j->pActiveTime);
        Console("\tCopies: %ld", long(j->Copies));
        Console("\tPages: %ld", long(j->Pages));
        Console("\tPage split: %ld", long(j->PageSplit));
        Console("\tCopy split: %ld", long(j->CopySplit));
        Console("\tJob Type: %ld", long(j->JobType));
        Console("\tComplexity: %ld%s%s", long(j->Complexity), kNL, kNL);
    }
}

} // namespace

// A non-zero shortForm gives one line per queue and passes over empty groups without a word; zero
// gives the full listing and names the empty groups too.
void SPPrintWorld(int32_t shortForm) {
    if (shortForm)
        SPLogPrint(2, 2,
                   "%sKey: +Arriving+ -Leaving- {Active} [Completed] \"Paused\" <Permanently "
                   "held>%s",
                   kNL, kNL);
    SPLogPrint(2, 2, "%sThe current world is:%s", kNL, kNL);
    for (int32_t g = 0; g < SP_MAX_Q_GROUPS; ++g) {
        const SPQGroup& group = theSPWorldModel.SPQGroups[g];
        // A slot is in use when its ID equals its own index; SPInitialiseWorldModel puts
        // SP_NO_QUEUE_GROUP in each of them to mark it free.
        if (group.ID != g) {
            if (!shortForm) SPLogPrint(2, 2, "%sQueue Group %ld is empty.%s", kNL, long(g), kNL);
            continue;
        }
        SPLogPrint(2, 2, "%sQueue Group %ld,%s", kNL, long(g), kNL);
        if (!shortForm) {
            SPLogPrint(2, 2, "\tID %ld, ", long(group.ID));
            SPLogPrint(2, 2, "\tQStatus: ");
            // Indexed by status plus 1, so -1 gives Unknown and 3 the last entry; the range test
            // below keeps other values out of the table. The entries serve as format strings, each
            // with one %s for the line end.
            static const char* const kWords[] = {"Unknown.%s", "Active.%s", "Blocked.%s",
                                                 "Paused -- reassign.%s",
                                                 "Paused -- no reassign.%s"};
            if (group.QStatus >= -1 && group.QStatus <= 3)
                SPLogPrint(2, 2, kWords[group.QStatus + 1], kNL);
        }
        SPLogPrint(2, 2, "\tJobGroupPurgeMinutes %ld%s", long(group.JobGroupPurgeMinutes), kNL);
        SPLogPrint(2, 2, "\tJobTimePriorityPreference %ld%s", long(group.JobTimePriorityPreference),
                   kNL);
        if (group.pQGroup_InputQ) {
            if (shortForm) {
                SPLogPrint(2, 2, "\tInput  queue ");
                ShortQueue(group.pQGroup_InputQ);
            } else {
                SPLogPrint(2, 2, "\tpQGroup_InputQ %ld%s",
                           long(reinterpret_cast<intptr_t>(group.pQGroup_InputQ)), kNL);
                LongQueue(group.pQGroup_InputQ);
            }
            SPLogPrint(2, 2, "%s", kNL);
        } else {
            SPLogPrint(2, 2, "\tThere in no input queue in this queue group.%s", kNL);
        }
        if (!shortForm) {
            SPLogPrint(2, 2, "\tJobGroupIDRule '%s', ", group.JobGroupIDRule);
            // Rule numbers outside 0 to 2 are printed as they are.
            switch (group.JobGroupRule) {
            case 0:
                SPLogPrint(2, 2, "\tJobGroupRule 'NONE', ");
                break;
            case 1:
                SPLogPrint(2, 2, "\tJobGroupRule 'SAME_DEVICE', ");
                break;
            case 2:
                SPLogPrint(2, 2, "\tJobGroupRule 'ANY_DEVICE', ");
                break;
            default:
                SPLogPrint(2, 2, "\tJobGroupRule %ld, ", long(group.JobGroupRule));
            }
            SPLogPrint(2, 2, "\tJobReassignmentRule %ld%s", long(group.JobReassignmentRule), kNL);
        }
        if (!group.pQGroup_OutputQs)
            SPLogPrint(2, 2, "\tThere are no output queues in this queue group.%s", kNL);
        for (const SPQueue* q = group.pQGroup_OutputQs; q; q = q->pNextQ) {
            if (shortForm) {
                SPLogPrint(2, 2, "\tOutput queue ");
                ShortQueue(q);
            } else {
                SPLogPrint(2, 2, "\tOutput Queue:%s", kNL);
                LongQueue(q);
            }
            SPLogPrint(2, 2, "%s", kNL);
        }
        if (shortForm) SPLogPrint(2, 2, "%s", kNL);
    }
}

} // namespace spreader
