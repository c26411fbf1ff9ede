#pragma once
// The machine-wide message queue between the system's processes: one named
// block of shared memory ("Vandrel_Comms_Queue", 200 slots of 255-character
// texts), guarded by the named mutex "Vandrel_Comms_Mutex" and signalled by
// the manual-reset named event "Vandrel_Comms_Event". A process opens it
// under its 16-bit comms id, sends texts to a destination id and receives,
// oldest first, the texts addressed to its own id.
//
// A process that takes the mutex from a holder that died (the mutex comes
// abandoned) checks the pool and repairs it before using it: every message
// still in a slot in use is listed again in sending order as far as the
// links tell, and the count and the event are made to agree with the list.
// Both generations below do so; a sound pool is not touched. Every index
// read from the pool is checked and every walk of its list is bounded, so a
// list left half-changed ends a walk instead of looping or reading outside
// the pool.
//
// A received text is the buffer's characters up to its first zero: parse it
// with that length, KxExtractMessageN(buffer, strnlen(buffer, size), ...).
//
// Plain functions with one set of process-wide values: a process takes part
// under one comms id at a time. Open before any thread sends or receives and
// close after they stop. Time-outs are in milliseconds; 0xFFFFFFFF waits
// without limit.
//
// Results: 0; 2011 the mutex or event could not be made; 2012 the mapping
// could not be made; 2002 an existing pool without the magic number; 2013 a
// time-out (a full pool included); 2014 a failed wait, or no comms id.
#include <cstdint>

#include "KxErrors.h"

// The queue's named mutex, for a process that guards its own use of the
// pool with it.
constexpr const char* kVdCommsMutexName = "Vandrel_Comms_Mutex";

// Predicate of VdHavePendingMessage: non-zero accepts the message.
using VdPendingPredicateT = int (*)(const char* text, int userValue);

// Opens the queue under `commsId` (its low 16 bits); id 0 opens nothing.
KxErrors::KxErrorT VdOpenComms(int commsId);
// Sends `text` (cut to 255 characters) to `destId` (its low 16 bits).
KxErrors::KxErrorT VdSendMessage(const char* text, uint32_t timeoutMs, uint32_t destId);
// Takes the oldest message for this id into `buffer` (cut to size - 1).
KxErrors::KxErrorT VdReceiveMessage(char* buffer, int size, uint32_t timeoutMs);
// Takes every message for this id that fits, each text followed by its zero
// and the list ended by an empty text. Messages that do not fit stay in the
// pool for the next call. 0 with an empty list when none came in time.
KxErrors::KxErrorT VdReceiveMultipleMessages(char* buffer, int size, uint32_t timeoutMs);
// 1 when the predicate accepts one of this id's messages (nothing is taken).
int VdHavePendingMessage(VdPendingPredicateT predicate, int userValue);
// 1 when 180 or more messages wait in the pool.
int VdIsOverloaded();
void VdCloseComms();
// The operating-system error stored by the last wait or creation step.
int VdGetCommsOSError();

// The older generation of the queue functions that the reference child
// processes and the older plate output driver carry: the same pool, names
// and codes, with a receive that polls in 100 ms steps, a fetch that never
// drops messages, an open that also opens for id 0 and closes again on any
// failure, a send without id checks that tries 21 times, and a close that
// does not purge. Its process-wide values are its own.
namespace KxLegacyCommsNS {
KxErrors::KxErrorT VdOpenComms(int commsId);
// The open for a process that takes the queue's mutex itself and holds it
// around the open (the mutex is recursive for its owner), given the result
// of its own wait: a mutex it took from a holder that died leads to the
// same check and repair of the pool as an open that took it so itself.
KxErrors::KxErrorT VdOpenCommsHolding(int commsId, uint32_t heldWait);
KxErrors::KxErrorT VdSendMessage(const char* text, uint32_t timeoutMs, uint32_t destId);
KxErrors::KxErrorT VdReceiveMessage(char* buffer, int size, uint32_t timeoutMs);
void VdCloseComms();
int VdGetCommsOSError();
// Switches the queue's own trace lines (purges, the pool dump at close,
// each send) through the debug print on or off (on by default); returns
// the previous setting.
bool VdSetTrace(bool on);
// The trace lines go to the program's own debug print: the support
// library's debug print installs itself here when the program registers its
// output routines, and removes itself when they are all unregistered.
// Without one the lines go to the foundation's debug print hook. Returns the
// previous sink.
using VdTraceSinkT = void (*)(const char* line);
VdTraceSinkT VdSetTraceSink(VdTraceSinkT sink);
} // namespace KxLegacyCommsNS
