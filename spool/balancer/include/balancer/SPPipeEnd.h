#pragma once
// The Spreader's end of "\\.\pipe\Spreader Pipe": the engine link over the
// pipe library's server slot (pipe id 2), the send routine and the
// start-of-world handshake with the close-down event.
//
// A send gives 0 only for an aborted pipe (2014 or 20) or a pipe id other
// than 2; a text that is too long, a time-out or any other error gives 1
// after its box. Boxes go through the notifier, which logs and never blocks,
// so that a send failing on the listen thread while it holds the world lock
// cannot stall the main loop. After a broken send every later send is
// dropped.
#include <cstdint>

#include "balancer/SPEngine.h"

namespace spreader {

// Waits of the pipe end; the defaults are the process's, tests shorten them.
struct SPPipeTimings {
    uint32_t readyWaits = 60;     // looks for the engine's ready message
    uint32_t readyWaitMs = 1000;  // one look (a wait on the close-down event)
    uint32_t worldChecks = 60;    // looks for the end of the world
    uint32_t worldCheckMs = 1000; // between them
    uint32_t sendWaitMs = 1000;   // one send
};
SPPipeTimings& SPPipeWaits();

constexpr const char* SP_CLOSE_DOWN_EVENT = "The Close Down Signal Event";
// The longest text the send routine builds, terminator included.
constexpr uint32_t SP_MESSAGE_BUFFER = 2304;
constexpr uint16_t SP_SENDER_ID = 7;

class PipeEngineLink : public EngineLink {
public:
    int32_t IPCMessage(int32_t msgClass, int32_t msgCode, int32_t parameter, const char* string1,
                       const char* string2, int32_t pipeId) override;
    int32_t InitComms() override;
    int32_t SPWaitForWorld() override;
};

// Opens the server end with its listen thread: 1 when open, else 0.
int32_t OpenSpreaderPipeServer();

// Job-name masks: reads SPOOLER_JOBNAME_GROUPMASK from Preferences.cfg in
// the spool home; the "*C*" test of two names (the first argument is not
// read). SPInstallJobNameMasks plugs both into the job-group database.
void SPReadJobNameMasks();
int32_t SPJobNamesMatchByMask(int32_t ignored, const char* name1, const char* name2);
void SPInstallJobNameMasks();
// Forgets the mask (tests).
void SPResetJobNameMasks();

} // namespace spreader
