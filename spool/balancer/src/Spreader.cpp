/*
 * Runs the balancer process from start to exit code. SpreaderMain starts up once, then repeats the
 * loop iteration until it returns false, and ends either with a stored exit code or through an
 * orderly shutdown. Each iteration takes the world lock, then renews the world model, idles or
 * balances the queue groups, and gives the lock back before its closing sleep. The engine link,
 * the time of the last renewal and the exit request are file-level state, so startup must come
 * before the first iteration.
 */
#include "balancer/Spreader.h"

#include <cstdio>
#include <memory>
#include <mutex>

#include "balancer/SPBalancer.h"
#include "balancer/SPLog.h"
#include "balancer/SPPrefs.h"
#include "platform/error.h"
#include "platform/named.h"
#include "platform/presence.h"

namespace spreader {

namespace {

// Guards only the g_worldLock pointer. The world model itself is covered by the semaphore that it
// points to.
std::mutex g_lockGuard;
std::shared_ptr<plat::SharedSemaphore> g_worldLock;
EngineLink* g_engine = nullptr;
plat::SystemTime g_lastRenewal;
// Set when the process must end without SPShutdown; SpreaderMain then returns g_exitCode.
bool g_exitNow = false;
int32_t g_exitCode = 0;

void Dump() {
    if (SPGetDebugLevel() >= 2) SPPrintWorld(1);
}

int32_t WaitForWorld() {
    SPInitialisePendingJobs();
    return g_engine ? g_engine->SPWaitForWorld() : SP_ERR_ENGINE_GONE;
}

void EndProcess(int32_t code) {
    g_exitNow = true;
    g_exitCode = code;
}

// Renewal of the world model. False when the world request failed or the
// process is to end; the world lock is released either way.
bool Renew(bool afterPass) {
    // The caller must hold the world lock on entry, because every path below releases it.
    SPDestroyWorldModel();
    SPEngineFlags().worldSent = 0;
    if (const int32_t r = SPReadPrefs(); r != 0) {
        SPLogPrint(0, 2, "Failed to read preferences - exiting. Error %ld.", long(r));
        SPReleaseWorldLock();
        EndProcess(1);
        return false;
    }
    if (afterPass) SPSleep(SPTimings().renewPauseMs);
    if (!InitialliseQ()) {
        SPLogPrint(1, 3, "Failed InitialliseQ() - exiting.");
        SPReleaseWorldLock();
        // Exit code 1, not 0: the queue lists could not be set up, and a zero
        // code would tell whoever started the Spreader that it ended well.
        EndProcess(1);
        return false;
    }
    // Released before the wait, so a slow answer from the engine does not keep the lock from
    // others.
    SPReleaseWorldLock();
    // Unlike the failures above, this one leaves g_exitNow false: the loop still ends, but through
    // SPShutdown and with exit code 0.
    if (const int32_t r = WaitForWorld(); r != 0) {
        SPLogPrint(0, 2, "Error getting job information - exiting. Error: %ld", long(r));
        return false;
    }
    return true;
}

} // namespace

bool SPCreateWorldLock() {
    std::lock_guard<std::mutex> g(g_lockGuard);
    if (!g_worldLock) g_worldLock = plat::SharedSemaphore::create("Spreader_semaphore", 1, 1);
    return g_worldLock != nullptr;
}

uint32_t SPWaitWorldLock() {
    if (!SPCreateWorldLock()) return plat::kWaitFailed;
    std::shared_ptr<plat::SharedSemaphore> lock;
    {
        // The pointer is copied under the mutex and waited on outside it. Waiting with the mutex
        // held would block SPReleaseWorldLock, which needs the same mutex. The copy also keeps the
        // semaphore object alive if SPCloseWorldLock runs meanwhile.
        std::lock_guard<std::mutex> g(g_lockGuard);
        lock = g_worldLock;
    }
    return plat::wait(*lock, SPTimings().worldLockMs);
}

void SPReleaseWorldLock() {
    std::lock_guard<std::mutex> g(g_lockGuard);
    if (g_worldLock) g_worldLock->release();
}

void SPCloseWorldLock() {
    std::lock_guard<std::mutex> g(g_lockGuard);
    g_worldLock.reset();
}

void SPSetLastRenewal(const plat::SystemTime& time) {
    g_lastRenewal = time;
}

// Returns SP_RUN_LOOP when the loop may start and 1 on failure. The link is kept by address, so it
// must outlive the run.
int32_t SPStartup(EngineLink& link) {
    g_engine = &link;
    SPSetEngineLink(&link);
    g_exitNow = false;
    g_exitCode = 0;
    SPOpenLogFile();
    if (!SPCreateWorldLock()) {
        SPLogPrint(0, 2, "Could not create the Spreader semaphore%s", "\r\n");
        return 1;
    }
    SPLogPrint(3, 2, "Created Spreader semaphore%s", "\r\n");
    SPDestroyWorldModel();
    SPInitJobSplitPendings();
    SPInitLastDestinations();
    const plat::SystemTime start = SPGetLocalSystemTime();
    SPSetLastPurgeTime(start);
    char version[16];
    SPGetProgramVersion(version);
    SPLogPrint(0, 2, "Spreader Logfile%s", "\r\n");
    SPLogPrint(0, 2, "=====================%s", "\r\n");
    SPLogPrint(0, 2, "%s", "\r\n");
    SPLogPrint(0, 2, "Date: %02ld/%02ld/%04ld.    Time: %02ld:%02ld%s", long(start.wDay),
               long(start.wMonth), long(start.wYear), long(start.wHour), long(start.wMinute),
               "\r\n");
    SPLogPrint(0, 2, "%s", "\r\n");
    SPLogPrint(0, 2, "Version %s%s", version, "\r\n");
    if (const int32_t r = SPReadPrefs(); r != 0) {
        SPLogPrint(0, 2, "Failed to read preferences - exiting. Error %ld.", long(r));
        return 1;
    }
    if (!InitialliseQ()) {
        SPLogPrint(0, 3, "Failed InitialliseQ() - exiting");
        // Exit code 1, not 0: like every other failed start, one whose queue
        // lists cannot be set up must not look like an orderly end to
        // whoever started the Spreader.
        return 1;
    }
    // InitComms() is called only if the engine is not yet marked ready.
    if (!SPEngineFlags().ready && !link.InitComms()) {
        SPLogPrint(0, 3, "Failed to InitComms() - exiting");
        return 1;
    }
    Dump();
    (void)SPLoadJobGroups();
    if (const int32_t r = WaitForWorld(); r != 0) {
        if (r == SP_ERR_ENGINE_GONE)
            SPLogPrint(0, 2, "Spooler not responding - exiting. Error: %ld", long(r));
        else
            SPLogPrint(0, 2, "Error getting job information - exiting. Error: %ld", long(r));
        return 1;
    }
    SPSaveJobGroups();
    // Taken afresh, so the time spent waiting for the world does not count towards the first
    // renewal.
    const plat::SystemTime now = SPGetLocalSystemTime();
    SPSetLastPurgeTime(now);
    g_lastRenewal = now;
    return SP_RUN_LOOP;
}

bool SPMainLoopIteration() {
    const SpreaderTimings& t = SPTimings();
    EngineFlags& flags = SPEngineFlags();
    if (!flags.ready) return false;
    if (SPWaitWorldLock() != 0) return false;
    const plat::SystemTime now = SPGetLocalSystemTime();
    // Tested before the suspended and worldChanged flags, so a due renewal also happens while
    // idle. This branch does not clear worldChanged itself, leaving a pending change for a later
    // iteration.
    if (SPTimeElapsed(g_lastRenewal, now, 1)) {
        g_lastRenewal = now;
        Dump();
        SPLogPrint(3, 2, "Renewing world model.%s", "\r\n");
        const bool ok = Renew(false);
        if (g_exitNow) return false;
        SPSleep(t.loopSleepMs);
        return ok;
    }
    if (flags.suspended || !flags.worldChanged) {
        SPReleaseWorldLock();
        SPSleep(t.idleSleepMs);
        SPSleep(t.loopSleepMs);
        return true;
    }
    Dump();
    const int32_t result = SPBalanceQueueGroups();
    // No renewal is tried once the engine has gone. g_exitNow stays false, so job groups are still
    // saved.
    if (result == SP_ERR_ENGINE_GONE) {
        SPLogPrint(1, 2, "Spooler Quit received. Exiting%s", "\r\n");
        SPReleaseWorldLock();
        return false;
    }
    bool worldOk = true;
    if (result != 0 || WasJobSplit()) {
        const bool split = WasJobSplit() != 0;
        if (split) SPSleep(t.splitSettleMs);
        // This pass renews the model itself, so the interval for the timed renewal starts again
        // here.
        g_lastRenewal = SPGetLocalSystemTime();
        if (result != 0) SPLogPrint(0, 2, "Error balancing world. Error: %ld", long(result));
        SPLogPrint(0, 2, "Renewing world model.%s", "\r\n");
        worldOk = Renew(true);
        // Renew has already released the lock, so this return must not release it again.
        if (g_exitNow) return false;
        if (split) SPInitJobSplitPendings();
        // The tidy step needs the lock again; without it the loop ends.
        if (SPWaitWorldLock() != 0) return false;
    }
    SPClearArrivingLeaving();
    SPLogPrint(3, 2, "Queues tidied");
    Dump();
    flags.worldChanged = 0;
    SPReleaseWorldLock();
    SPSleep(t.loopSleepMs);
    // After a failed world request the tidy step has still run; only then does false end the loop.
    return worldOk;
}

void SPShutdown() {
    SPSaveJobGroups();
    SPDestroyWorldModel();
    SPCloseLogFile();
}

int32_t SpreaderMain(EngineLink& link) {
    auto presence = plat::Presence::announce("Spreader", "", nullptr);
    if (!presence) {
        // Another Spreader runs (or the name cannot be held): end quietly.
        return 0;
    }
    const int32_t start = SPStartup(link);
    // A failed start closes the log but skips SPShutdown, so job groups are not saved on this
    // path.
    if (start != SP_RUN_LOOP) {
        SPCloseLogFile();
        return start;
    }
    while (SPMainLoopIteration()) {
    }
    // For example, unreadable preferences during a renewal set g_exitCode to 1, which is returned
    // here.
    if (g_exitNow) {
        SPCloseLogFile();
        return g_exitCode;
    }
    SPShutdown();
    return 0;
}

} // namespace spreader
