// The load balancer's readers of outside data. The first byte picks the
// reader; the rest is its input:
//   0  engine messages: lines of "code parameter text" applied to a small
//      world (entry lines, moves, reorders, splits, blocks)
//   1  a split text: what reads back formats and reads back the same
//   2  SPPrefs.cfg
//   3  Queues.cfg
//   4  the job-group file
// Nothing may be read or written outside the tables.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "balancer/SPBalancer.h"
#include "balancer/SPEngine.h"
#include "balancer/SPLog.h"
#include "balancer/SPPrefs.h"
#include "balancer/SPQueueEntries.h"
#include "spool_quiet.h"

using namespace spreader;

namespace {

// An engine link with nothing behind it: messages are dropped and answered with 1, and the wait
// for the world returns at once.
class NullEngine : public EngineLink {
public:
    int32_t IPCMessage(int32_t, int32_t, int32_t, const char*, const char*, int32_t) override {
        return 1;
    }
    int32_t InitComms() override { return 1; }
    int32_t SPWaitForWorld() override { return 0; }
};

// The static initialiser runs the setup on the first input only; later inputs find it done.
void Quiet() {
    static const bool done = [] {
        SpoolFuzzQuiet();
        std::freopen("/dev/null", "w", stdout);
        // Static because the link's address is handed over and has to stay valid for later inputs.
        static NullEngine engine;
        SPSetEngineLink(&engine);
        // A fixed time and a sleeper that returns at once make an input behave the same on each
        // run and cost no waiting.
        SPSetLocalClock([] { return uint64_t(133000000000000000ull); });
        SPSetSleeper([](uint32_t) {});
        return true;
    }();
    (void)done;
}

// A stream over the input text.
struct Stream {
    // fmemopen may refuse a length of 0, so empty input gets an empty temporary file. The text is
    // not copied and must outlive the stream; the const_cast is sound because mode "r" only reads.
    explicit Stream(std::string_view text) {
        file = text.empty() ? std::tmpfile()
                            : fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    }
    ~Stream() {
        if (file) std::fclose(file);
    }
    std::FILE* file;
};

// Rebuilds the world for each input, so nothing carries over from the one before. Queue 0 is the
// input of group 0 and queues 1 and 2 are its outputs, in the order of the table's lines.
void SmallWorld() {
    SPDestroyWorldModel();
    SPInitialisePendingJobs();
    SPInitJobSplitPendings();
    SPInitLastDestinations();
    SPInitQGroup(0, 0, -1, "same.*", 2, 1);
    SPAddQGroupOutputQ(0, 1, 1, 0, 0);
    SPAddQGroupOutputQ(0, 2, 1, 0, 0);
    SPSetQGroupInputQ(0, 0);
    SPSetQStatus(0, 0);
    SPSetQGroupMinCopiesSplit(0, 2);
    static const char table[] = "In::1::/in::101\r\nA::1::/a::101\r\nB::1::/b::101\r\n";
    // The length leaves out the literal's closing zero byte, so the reader sees only the three
    // lines.
    Stream s(std::string_view(table, sizeof table - 1));
    SPReadQueuesStream(s.file);
}

void EngineMessages(std::string_view text) {
    SmallWorld();
    // Set directly, so the messages meet a running engine without the input having to start it
    // first.
    SPEngineFlags().ready = 1;
    SPEngineFlags().suspended = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        const std::string line(text.substr(at, end - at));
        // After a last line without a newline this is one past the size, which ends the loop.
        at = end + 1;
        int code = 0;
        long parameter = 0;
        int used = 0;
        // %n is not counted in the result, so 2 means that both numbers were read. For "12 5 abc"
        // used becomes 5, the start of "abc".
        if (std::sscanf(line.c_str(), "%d %ld %n", &code, &parameter, &used) < 2) continue;
        SPApplyEngineMessage(0, code, int32_t(parameter), line.c_str() + used);
    }
    // Balance what arrived, then settle it.
    (void)SPBalanceQueueGroups();
    SPClearArrivingLeaving();
    SPDestroyWorldModel();
}

// Text that parses must survive formatting and a second parse unchanged; text that does not parse
// is simply passed over.
void SplitText(std::string_view text) {
    const std::string s(text);
    SPSplitText parsed;
    if (!SPParseSplitText(s.c_str(), &parsed)) return;
    if (parsed.Parts > SP_MAX_SPLIT_PARTS) __builtin_trap();
    // A negative count holds no parts; no text is formatted from it again.
    if (parsed.Parts < 0) return;
    // A negative result from formatting traps, so this buffer must hold the longest split the
    // parser accepts; check it when raising SP_MAX_SPLIT_PARTS.
    char out[2304];
    if (SPFormatSplitText(out, sizeof out, parsed.JobID, parsed.SplitType, parsed.Parts,
                          parsed.Boundaries, parsed.LastValue) < 0)
        __builtin_trap();
    SPSplitText again;
    if (!SPParseSplitText(out, &again) || again.JobID != parsed.JobID ||
        again.Parts != parsed.Parts || again.LastValue != parsed.LastValue)
        __builtin_trap();
    // Boundaries are compared byte for byte, so any padding in SPSplitBoundary takes part too.
    for (int32_t i = 0; i < parsed.Parts; ++i)
        if (std::memcmp(&again.Boundaries[i], &parsed.Boundaries[i], sizeof(SPSplitBoundary)))
            __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Quiet();
    // Without a first byte there is no reader to pick, and size - 1 below would wrap around.
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    // The remainder gives each byte value a reader: 7, for example, picks 2, the preferences.
    switch (data[0] % 5) {
    case 0:
        EngineMessages(text);
        break;
    case 1:
        SplitText(text);
        break;
    case 2: {
        SPDestroyWorldModel();
        Stream s(text);
        (void)SPReadPrefsStream(s.file);
        // Puts the level back whatever the file did to it, so that it does not carry into the next
        // input.
        SPSetDebugLevel(0);
        for (int32_t g = 0; g < SP_MAX_Q_GROUPS; ++g)
            if (SPIsQGroupUsed(g) && std::strlen(SPGetQGroupJobGroupIDRule(g)) > 31)
                __builtin_trap();
        SPDestroyWorldModel();
        break;
    }
    case 3: {
        Stream s(text);
        const int32_t n = SPReadQueuesStream(s.file);
        // The record at index n must be null, so n has to stay below the table size and one slot
        // remains free as the end.
        if (n < 0 || n >= SP_MAX_QUEUE_RECORDS || SPQueueRecord(n) != nullptr) __builtin_trap();
        break;
    }
    default:
        SPResetJobGroups();
        (void)SPParseJobGroups(text.data(), text.size());
        // Goes through each slot, filled or not; a name of 254 characters is the longest that
        // passes.
        for (int32_t slot = 0; slot < SP_JOB_GROUP_SLOTS; ++slot)
            if (SPGetJobGroupSlot(slot).JobName.size() >= 255) __builtin_trap();
        break;
    }
    return 0;
}
