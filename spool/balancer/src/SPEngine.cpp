/*
 * Carries messages between the balancer and the spooling engine and keeps the flags that both
 * sides act on. Requests go out through IPCMessage over the link set beforehand with
 * SPSetEngineLink; with no link they are dropped and 0 is returned. Incoming text reaches
 * App_KxMessageHandler, which parses it under the world lock and passes it to
 * SPApplyEngineMessage, where it changes a flag or is handed on to the queue code. The quit marker
 * takes a shorter path that needs no lock.
 */
#include "balancer/SPEngine.h"

#include <cstring>
#include <mutex>

#include "balancer/SPLog.h"
#include "balancer/SPQueueEntries.h"
#include "balancer/Spreader.h"
#include "KxMessageText.h"
#include "plugincomms/PipeComms.h"

namespace spreader {

namespace {
// Atomic because the link may be set and read by different threads. The object is not owned or
// deleted here, so it must outlive its use.
std::atomic<EngineLink*> g_link{nullptr};
constexpr std::size_t kHandlerTextSize = 2304;
} // namespace

void SPSetEngineLink(EngineLink* link) {
    g_link = link;
}
EngineLink* SPGetEngineLink() {
    return g_link;
}

EngineFlags& SPEngineFlags() {
    static EngineFlags flags;
    return flags;
}

// Brings the flags to the state before the engine has reported. worldChanged alone starts at 1, so
// the world counts as changed from the outset.
void SPResetEngineFlags() {
    EngineFlags& f = SPEngineFlags();
    f.ready = 0;
    f.suspended = 0;
    f.worldChanged = 1;
    f.worldSent = 0;
    f.commsAborted = 0;
    f.commsDied = 0;
}

int32_t SPIsSpoolerSuspended() {
    return SPEngineFlags().suspended;
}

int32_t IPCMessage(int32_t msgClass, int32_t msgCode, int32_t parameter, const char* string1,
                   const char* string2, int32_t pipeId) {
    // Read once, so that the pointer tested is the pointer called even if another thread changes
    // the link in between.
    EngineLink* link = g_link;
    if (!link || SPEngineFlags().commsAborted) return 0;
    return link->IPCMessage(msgClass, msgCode, parameter, string1 ? string1 : "",
                            string2 ? string2 : "", pipeId);
}

// The request senders return 0 whatever the send gave: a failed send has
// been shown by IPCMessage, and the balancer goes on as if the engine had
// the request.
int32_t SPSendMoveRequest(int32_t jobID, const char* jobName, int32_t /*sourceQID*/,
                          int32_t destQID) {
    SPAddJobToPendingList(SPGetQGroupOfJob(jobID), jobName);
    // The parameter holds two numbers, the queue in the upper 16 bits and the job in the lower:
    // queue 3 and job 120 give 196608 + 120 = 196728. A job ID above 65535 would spill into the
    // queue's half.
    IPCMessage(0, 13, int32_t((uint32_t(destQID) << 16) + uint32_t(jobID)), "", "",
               SP_ENGINE_PIPE_ID);
    return 0;
}

int32_t SPSendReorderRequest(int32_t jobID, int32_t beforeJobID) {
    IPCMessage(0, 11, int32_t((uint32_t(beforeJobID) << 16) + uint32_t(jobID)), "", "",
               SP_ENGINE_PIPE_ID);
    return 0;
}

int32_t SPSendSplitRequest(int32_t jobID, int32_t splitType, int32_t parts,
                           const SPSplitBoundary* boundaries, int32_t lastValue) {
    // Fewer than two parts make no split, so nothing is sent.
    if (parts < 2) return SP_ERR_NO_OUTPUT_QS;
    // A text too long for a message is refused by IPCMessage, which says so.
    IPCMessage(0, 37, 0, SPMakeSplitText(jobID, splitType, parts, boundaries, lastValue).c_str(),
               "", SP_ENGINE_PIPE_ID);
    return 0;
}

int32_t SPSetEngineErrorReports(int32_t on) {
    IPCMessage(1, 20, on ? 1 : 0, "Turning SP Errors OFF in Spooler",
               "Turning SP Errors OFF in Spooler", SP_ENGINE_PIPE_ID);
    return 0;
}

void SPApplyEngineMessage(int32_t msgClass, int32_t msgCode, int32_t parameter,
                          const char* string1) {
    EngineFlags& f = SPEngineFlags();
    // Undoes the packing of the senders: 196728 gives low 120 and high 3. The unsigned conversion
    // keeps the shift from spreading a sign bit.
    const int32_t low = int32_t(uint32_t(parameter) & 0xFFFFu);
    const int32_t high = int32_t(uint32_t(parameter) >> 16);
    if (msgClass == 3) {
        if (msgCode == 4) {
            f.ready = 1;
            f.worldChanged = 1;
        } else if (msgCode == 5) {
            f.ready = 0;
        }
        return;
    }
    if (msgClass != 0) return;
    // Cases that break reach the last line and mark the world as changed; those that return leave
    // that flag alone. A new case must choose between the two.
    switch (msgCode) {
    case 3:
    case 27:
        f.ready = 0;
        return;
    case 65:
        f.suspended = 1;
        break;
    case 66:
        f.suspended = 0;
        break;
    case 43:
        f.worldSent = 1;
        break;
    case 42:
    case 44:
        AddQEntry(string1);
        break;
    case 45:
        RemoveQEntry(string1, 0);
        break;
    case 49:
        RemoveQEntry(string1, 1);
        break;
    case 13:
        AcceptMove(high, low, 0);
        break;
    case 48:
        AcceptMove(high, low, 1);
        break;
    case 11:
        AcceptReorder(high, low, 0);
        break;
    case 53:
        AcceptReorder(high, low, 1);
        break;
    case 37:
        SPQueueSplit(string1, 0);
        break;
    case 38:
        SPQueueSplit(string1, 1);
        break;
    case 21:
        SPQueueBlocked(low);
        break;
    case 22:
        SPQueueUnblocked(low);
        break;
    default:
        return;
    }
    f.worldChanged = 1;
}

void SPEngineQuitMarker() {
    SPEngineFlags().commsDied = 1;
    SPEngineFlags().ready = 0;
}

void App_KxMessageHandler(const char* text) {
    // Tested before the lock is taken, so the loss of the engine is noted even when the lock
    // cannot be had.
    if (text && plugincomms::PipeQuitMarkerOf(text) == plugincomms::kPipeQuitMarker) {
        SPEngineQuitMarker();
        return;
    }
    if (!text || !*text) return;
    // A pipe frame holds at most 2303 characters and its zero. The text is
    // parsed within the length received, so that no form of it (a text
    // marked as wide ends only at a pair of zeros) is read past its end.
    const std::size_t length = strnlen(text, kHandlerTextSize);
    if (length >= kHandlerTextSize) return;
    if (SPWaitWorldLock() != 0) return;
    int msgClass = 0, msgCode = 0, parameter = 0;
    uint16_t sender = 0;
    // Static buffers are shared by all calls, so they may be touched only while the world lock is
    // held.
    static char string1[2304], string2[2304];
    if (KxExtractMessageN(text, length, &msgClass, &msgCode, &sender, &parameter, string1,
                          sizeof string1, string2, sizeof string2) == 0)
        SPApplyEngineMessage(msgClass, msgCode, parameter, string1);
    SPReleaseWorldLock();
}

} // namespace spreader
