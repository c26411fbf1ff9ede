// The Spreader's engine-message handler fed whole message texts, one a
// line, as they come off the pipe: "class;code;sender;parameter;s1;s2".
// Afterwards every queue's job list must still be a proper list whose jobs
// name that queue, and a balance pass over what arrived must not fail
// unsafely.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "balancer/SPBalancer.h"
#include "balancer/SPEngine.h"
#include "balancer/SPLog.h"
#include "balancer/SPPrefs.h"
#include "balancer/SPQueueEntries.h"
#include "balancer/SPWorldModel.h"
#include "balancer/Spreader.h"
#include "spool_quiet.h"

using namespace spreader;

namespace {

class NullEngine : public EngineLink {
public:
    int32_t IPCMessage(int32_t, int32_t, int32_t, const char*, const char*, int32_t) override {
        return 1;
    }
    int32_t InitComms() override { return 1; }
    int32_t SPWaitForWorld() override { return 0; }
};

void Quiet() {
    static const bool done = [] {
        SpoolFuzzQuiet();
        std::freopen("/dev/null", "w", stdout);
        static NullEngine engine;
        SPSetEngineLink(&engine);
        SPSetLocalClock([] { return uint64_t(133000000000000000ull); });
        SPSetSleeper([](uint32_t) {});
        SPTimings().worldLockMs = 0;
        return true;
    }();
    (void)done;
}

// Three queues "In", "A" and "B" in group 0, all known to the queue table.
void SmallWorld() {
    SPDestroyWorldModel();
    SPResetEntryArena();
    SPInitialisePendingJobs();
    SPInitJobSplitPendings();
    SPInitLastDestinations();
    SPResetEngineFlags();
    SPInitQGroup(0, 0, -1, "(unspecified)", 0, 1);
    SPAddQGroupOutputQ(0, 1, 1, 0, 0);
    SPAddQGroupOutputQ(0, 2, 1, 0, 0);
    SPSetQGroupInputQ(0, 0);
    SPSetQGroupTimePriority(0, 50);
    static const char table[] = "In::1::/in::101\r\nA::1::/a::101\r\nB::1::/b::101\r\n";
    std::FILE* f = fmemopen(const_cast<char*>(table), sizeof table - 1, "r");
    if (!f) return;
    SPReadQueuesStream(f);
    std::fclose(f);
}

void CheckLists() {
    for (int32_t q = 0; q < 3; ++q) {
        const SPQueue* queue = SPGetQueue(q);
        if (!queue) continue;
        uint32_t n = 0;
        for (const SPJob* j = queue->pFirstJob; j; j = j->pNextJob) {
            if (++n > 1u << 20) __builtin_trap(); // a cycle
            if (SPGetQIDOfJob(j) != q) __builtin_trap();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Quiet();
    SmallWorld();
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        const std::string line(text.substr(at, end - at));
        at = end + 1;
        App_KxMessageHandler(line.c_str());
        CheckLists();
    }
    if (SPEngineFlags().ready && !SPEngineFlags().suspended) (void)SPBalanceQueueGroups();
    SPClearArrivingLeaving();
    CheckLists();
    SPDestroyWorldModel();
    return 0;
}
