#pragma once
// The load-balancing process: single instance, the world lock, start-up,
// the main loop that alternates balance passes and renewals of the world
// model, and the stop.
//
// States: starting, running, stopping. The loop ends when the engine is no
// longer ready, when the world lock cannot be taken (also for the tidy step
// after a renewal), when a pass reports that the engine quit (-309), or
// when a world request fails. Lock order: the world lock is the only lock
// the loop and the message handler share; the log and the clock hooks take
// their own short locks inside it.
#include <cstdint>

#include "balancer/SPEngine.h"
#include "platform/clock.h"

namespace spreader {

// World lock "Spreader_semaphore" (count 1). Waits return the platform's
// wait result (0 when taken).
bool SPCreateWorldLock();
uint32_t SPWaitWorldLock();
void SPReleaseWorldLock();
void SPCloseWorldLock();

// Start-up steps 2 to 12 with the given engine link: SP_RUN_LOOP to run the
// loop, or the exit code (>= 0) to end with. Separated for tests.
constexpr int32_t SP_RUN_LOOP = -1;
int32_t SPStartup(EngineLink& link);
// One iteration of the main loop: true to go on.
bool SPMainLoopIteration();
// Stop: job groups saved, world deleted, log closed.
void SPShutdown();
// The whole process (single instance through the presence service under
// "Spreader"): start-up, loop and stop. Returns the exit code.
int32_t SpreaderMain(EngineLink& link);

// The time of the last renewal (tests set it to test the minute rule).
void SPSetLastRenewal(const plat::SystemTime& time);

} // namespace spreader
