// Round trip of one message between two processes:
//   BM_QueueRoundTrip      the shared-memory message queue (send to the echo
//                          process, receive its answer), for each pairing of
//                          this side and the echo: the newer or the older
//                          functions ("new", "old")
//   BM_PosixMqRoundTrip    the same over two POSIX message queues
// The echo process is this program started again with --echo-queue GEN or
// --echo-mq. Named objects live in a runtime folder of the run's own.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <mqueue.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "KxCommsLink.h"
#include "KxMessageQueue.h"
#include "platform/process.h"

namespace {

constexpr int kBenchId = 5;
constexpr int kEchoId = 6;
constexpr const char* kQuit = "quit";

// One side of the queue: whether it calls the current or the older
// functions.
enum Gen { kNew, kOld };
const char* const kGenNames[] = {"new", "old"};

struct Side {
    bool old = false;
    KxErrors::KxErrorT Open(int id) const {
        return old ? KxLegacyCommsNS::VdOpenComms(id) : VdOpenComms(id);
    }
    KxErrors::KxErrorT Send(const char* text, uint32_t ms, uint32_t dest) const {
        return old ? KxLegacyCommsNS::VdSendMessage(text, ms, dest) : VdSendMessage(text, ms, dest);
    }
    KxErrors::KxErrorT Receive(char* text, int size, uint32_t ms) const {
        return old ? KxLegacyCommsNS::VdReceiveMessage(text, size, ms)
                   : VdReceiveMessage(text, size, ms);
    }
    void Close() const { old ? KxLegacyCommsNS::VdCloseComms() : VdCloseComms(); }
};

Side MakeSide(int gen) {
    KxLegacyCommsNS::VdSetTrace(false);
    return Side{gen == kOld};
}

int EchoQueue(const char* genName) {
    int gen = -1;
    for (int g = kNew; g <= kOld; ++g)
        if (std::strcmp(genName, kGenNames[g]) == 0) gen = g;
    if (gen < 0) return 5;
    const Side side = MakeSide(gen);
    if (side.Open(kEchoId) != 0) return 1;
    // Opening purges what was sent to this id before: say when to start.
    if (side.Send("ready", 10000, kBenchId) != 0) return 4;
    char text[256];
    for (;;) {
        if (side.Receive(text, sizeof text, 0xFFFFFFFF) != 0) return 2;
        if (std::strcmp(text, kQuit) == 0) break;
        if (side.Send(text, 0xFFFFFFFF, kBenchId) != 0) return 3;
    }
    side.Close();
    return 0;
}

int EchoMq(const char* request, const char* reply) {
    mqd_t in = mq_open(request, O_RDONLY);
    mqd_t out = mq_open(reply, O_WRONLY);
    if (in == (mqd_t)-1 || out == (mqd_t)-1) return 1;
    char text[256];
    for (;;) {
        const ssize_t n = mq_receive(in, text, sizeof text, nullptr);
        if (n < 0) return 2;
        if (n == 4 && std::memcmp(text, kQuit, 4) == 0) break;
        if (mq_send(out, text, static_cast<size_t>(n), 0) != 0) return 3;
    }
    mq_close(in);
    mq_close(out);
    return 0;
}

// Arguments: this side's and the echo's kind (Gen).
void BM_QueueRoundTrip(benchmark::State& state) {
    const int echoGen = static_cast<int>(state.range(1));
    const Side side = MakeSide(static_cast<int>(state.range(0)));
    state.SetLabel(std::string(kGenNames[state.range(0)]) + " -> " + kGenNames[echoGen]);
    if (side.Open(kBenchId) != 0) {
        state.SkipWithError("cannot open the message queue");
        return;
    }
    auto echo =
        plat::start_process({plat::current_program_path(), "--echo-queue", kGenNames[echoGen]});
    if (!echo) {
        state.SkipWithError("cannot start the echo process");
        side.Close();
        return;
    }
    char text[256];
    // The echo process says when it is up; one exchange follows before timing.
    if (side.Receive(text, sizeof text, 10000) != 0 ||
        side.Send("3;135;5;1;warm-up;", 0xFFFFFFFF, kEchoId) != 0 ||
        side.Receive(text, sizeof text, 10000) != 0) {
        state.SkipWithError("no answer from the echo process");
    } else {
        for (auto _ : state) {
            side.Send("0;131;5;25;/jobs/plate_000.txt;", 0xFFFFFFFF, kEchoId);
            side.Receive(text, sizeof text, 0xFFFFFFFF);
            benchmark::DoNotOptimize(text);
        }
    }
    side.Send(kQuit, 1000, kEchoId);
    plat::wait(*echo, 10000);
    side.Close();
}

void BM_PosixMqRoundTrip(benchmark::State& state) {
    const std::string request = "/plate-bench-" + std::to_string(getpid()) + "-request";
    const std::string reply = "/plate-bench-" + std::to_string(getpid()) + "-reply";
    mq_attr attr{};
    attr.mq_maxmsg = 10;
    attr.mq_msgsize = 256;
    mqd_t out = mq_open(request.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600, &attr);
    mqd_t in = mq_open(reply.c_str(), O_RDONLY | O_CREAT | O_EXCL, 0600, &attr);
    if (out == (mqd_t)-1 || in == (mqd_t)-1) {
        state.SkipWithError("POSIX message queues are not available");
        mq_unlink(request.c_str());
        mq_unlink(reply.c_str());
        return;
    }
    auto echo = plat::start_process({plat::current_program_path(), "--echo-mq", request, reply});
    char text[256];
    const char message[] = "0;131;5;25;/jobs/plate_000.txt;";
    if (!echo || mq_send(out, message, sizeof message, 0) != 0 ||
        mq_receive(in, text, sizeof text, nullptr) < 0) {
        state.SkipWithError("no answer from the echo process");
    } else {
        for (auto _ : state) {
            mq_send(out, message, sizeof message, 0);
            mq_receive(in, text, sizeof text, nullptr);
            benchmark::DoNotOptimize(text);
        }
    }
    mq_send(out, kQuit, 4, 0);
    if (echo) plat::wait(*echo, 10000);
    mq_close(out);
    mq_close(in);
    mq_unlink(request.c_str());
    mq_unlink(reply.c_str());
}

// Each pairing a few times over, so that the run reports medians.
void QueuePairings(benchmark::internal::Benchmark* b) {
    b->ArgNames({"side", "echo"});
    b->Args({kNew, kNew})->Args({kOld, kOld})->Args({kNew, kOld})->Args({kOld, kNew});
}
BENCHMARK(BM_QueueRoundTrip)->Apply(QueuePairings)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_PosixMqRoundTrip)->UseRealTime()->Repetitions(5);

} // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "--echo-queue") == 0) return EchoQueue(argv[2]);
    if (argc >= 4 && std::strcmp(argv[1], "--echo-mq") == 0) return EchoMq(argv[2], argv[3]);
    // The named objects of this run live in a folder of its own.
    char folder[] = "/tmp/comms-bench-XXXXXX";
    if (!std::getenv("PLATE_RUNTIME_DIR") && mkdtemp(folder))
        setenv("PLATE_RUNTIME_DIR", folder, 1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (std::strcmp(folder, "/tmp/comms-bench-XXXXXX") != 0) {
        const std::string cmd = std::string("rm -rf '") + folder + "'";
        (void)!std::system(cmd.c_str());
    }
    return 0;
}
