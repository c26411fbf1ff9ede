#pragma once
// The balancer's side of the spool engine: one small interface that the
// pipe end implements (tests use a recorder), the engine flags, the request
// senders and the handler that applies each engine message to the world.
//
// The handler runs on the pipe's listen thread; it takes the world lock for
// each message. The flags are single words written under the lock and read
// without it.
#include <atomic>
#include <cstdint>
#include <memory>

namespace spreader {

class EngineLink {
public:
    virtual ~EngineLink() = default;
    // Sends one message from comms id 7: 0 when the pipe is aborted or the
    // pipe id is not the engine's; otherwise 1, also after a text too long,
    // a time-out or another send error, each of which is shown in a box.
    virtual int32_t IPCMessage(int32_t msgClass, int32_t msgCode, int32_t parameter,
                               const char* string1, const char* string2, int32_t pipeId) = 0;
    // Opens the pipe end: 1 on success, 0 on failure.
    virtual int32_t InitComms() = 0;
    // Waits for the engine and asks for the world: 0, or -309 when the
    // engine does not answer.
    virtual int32_t SPWaitForWorld() = 0;
};

// The link every sender uses; none drops every message.
void SPSetEngineLink(EngineLink* link);
EngineLink* SPGetEngineLink();

struct EngineFlags {
    std::atomic<int32_t> ready{0};
    std::atomic<int32_t> suspended{0};
    std::atomic<int32_t> worldChanged{1};
    std::atomic<int32_t> worldSent{0};
    std::atomic<int32_t> commsAborted{0};
    std::atomic<int32_t> commsDied{0};
};
EngineFlags& SPEngineFlags();
void SPResetEngineFlags();
int32_t SPIsSpoolerSuspended();

constexpr int32_t SP_ENGINE_PIPE_ID = 2;
constexpr uint32_t SP_PIPE_QUIT_MARKER = 0x26021997u;

int32_t IPCMessage(int32_t msgClass, int32_t msgCode, int32_t parameter, const char* string1,
                   const char* string2, int32_t pipeId);

// Request senders: 0 whatever the send gave (a failed send is shown by
// IPCMessage); a split of fewer than 2 parts gives SP_ERR_NO_OUTPUT_QS.
int32_t SPSendMoveRequest(int32_t jobID, const char* jobName, int32_t sourceQID, int32_t destQID);
int32_t SPSendReorderRequest(int32_t jobID, int32_t beforeJobID);
struct SPSplitBoundary;
int32_t SPSendSplitRequest(int32_t jobID, int32_t splitType, int32_t parts,
                           const SPSplitBoundary* boundaries, int32_t lastValue);
int32_t SPSetEngineErrorReports(int32_t on);

// Applies one parsed engine message (the handler's table); the caller holds
// the world lock.
void SPApplyEngineMessage(int32_t msgClass, int32_t msgCode, int32_t parameter,
                          const char* string1);
// The pipe's message handler: the pipe library's quit marker (the engine's
// end broke: SPEngineQuitMarker, without the world lock), an empty text, or
// a message text.
void App_KxMessageHandler(const char* text);
void SPEngineQuitMarker();

} // namespace spreader
