/*
 * Carries messages from the balancer to the engine process over a pipe and waits for the engine to
 * come up. InitComms sets the message handler and opens the pipe server, SPWaitForWorld then waits
 * for the ready flag and asks for the world, and IPCMessage does the sending. They share the
 * engine flags: once a send finds the pipe gone, commsAborted makes later sends return at once.
 */
#include "balancer/SPPipeEnd.h"

#include <memory>

#include "KxMessageText.h"
#include "balancer/SPLog.h"
#include "platform/named.h"
#include "platform/notify.h"
#include "platform/sync.h"
#include "plugincomms/PipeComms.h"

namespace spreader {

namespace {

// Results of PipeSendMessage that get their own text. A time-out leaves the link in use, while the
// other two end it through CommsGone.
constexpr int32_t kSendTimedOut = 2013;
constexpr int32_t kSendAborted = 2014;
constexpr int32_t kSendBroken = 20;

// Shows the text in a box (no caption, exclamation).
void Report(const char* text) {
    plat::message_box(
        text, "", plat::kMbOk | plat::kMbIconWarning | plat::kMbTaskModal | plat::kMbSetForeground);
}

void CommsGone(const char* text) {
    Report(text);
    SPEngineFlags().commsAborted = 1;
    SPEngineFlags().commsDied = 1;
}

} // namespace

// Hands out the one shared instance by reference, so a change made through it applies to later
// sends and waits.
SPPipeTimings& SPPipeWaits() {
    static SPPipeTimings timings;
    return timings;
}

int32_t PipeEngineLink::IPCMessage(int32_t msgClass, int32_t msgCode, int32_t parameter,
                                   const char* string1, const char* string2, int32_t pipeId) {
    // A message that is too long, a time-out and any other send error are
    // shown and give 1; only an aborted pipe (and a pipe id other than the
    // engine's) gives 0.
    if (SPEngineFlags().commsAborted) return 0;
    char text[SP_MESSAGE_BUFFER];
    if (KxCreateMessage(msgClass, msgCode, SP_SENDER_ID, parameter, string1 ? string1 : "",
                        string2 ? string2 : "", text, sizeof text) != 0) {
        Report("Message to be sent to engine process is too long");
        return 1;
    }
    if (pipeId != SP_ENGINE_PIPE_ID) return 0;
    const int32_t r =
        plugincomms::PipeSendMessage(text, SPPipeWaits().sendWaitMs, uint16_t(SP_ENGINE_PIPE_ID));
    switch (r) {
    case 0:
        return 1;
    case kSendAborted:
        CommsGone("Corvane Comms aborted");
        return 0;
    case kSendBroken:
        CommsGone("Pipe comms aborted");
        return 0;
    case kSendTimedOut:
        Report("Comms send message timeout");
        return 1;
    default:
        Report("Comms send message error");
        return 1;
    }
}

int32_t OpenSpreaderPipeServer() {
    return plugincomms::OpenSpreaderPipeServer() ? 1 : 0;
}

// Makes one attempt. The handler is set before the server opens, so it is in place for the first
// message; after a failure the pause spaces out a caller's repeated tries.
int32_t PipeEngineLink::InitComms() {
    plugincomms::PipeSetDefaultHandler(&App_KxMessageHandler);
    if (OpenSpreaderPipeServer()) return 1;
    SPSleep(SPTimings().commsRetryMs);
    return 0;
}

// Waits for the ready flag in up to readyWaits steps, and gives SP_ERR_ENGINE_GONE if it is still
// unset. It works on a copy of the timings, so changes made meanwhile have no effect on a wait
// under way.
int32_t PipeEngineLink::SPWaitForWorld() {
    const SPPipeTimings t = SPPipeWaits();
    EngineFlags& flags = SPEngineFlags();
    auto closeDown = plat::NamedEvent::create(SP_CLOSE_DOWN_EVENT, false, false);
    if (!flags.ready) {
        // Without the event the wait fails at once and the waiting stops.
        for (uint32_t i = 0; i < t.readyWaits && closeDown; ++i) {
            // A time-out is the normal case and leads to a look at the flag; a signalled
            // close-down event or a failed wait ends the waiting early.
            if (plat::wait(*closeDown, t.readyWaitMs) != plat::kWaitTimeout) break;
            if (flags.ready) break;
        }
    }
    closeDown.reset();
    if (!flags.ready) return SP_ERR_ENGINE_GONE;
    flags.ready = 1;
    spreader::IPCMessage(3, 32, 0, "", "", SP_ENGINE_PIPE_ID);
    // The wait for the world is bounded too, and 0 is returned even if worldSent is still unset,
    // so a caller must not take 0 as proof that the world has arrived.
    for (uint32_t i = 0; i < t.worldChecks && !flags.worldSent; ++i)
        SPSleep(t.worldCheckMs);
    return 0;
}

} // namespace spreader
