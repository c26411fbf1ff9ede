// Demonstration program: four named threads log 500 lines each into a daily
// process log, errors are collected on the error stack and listed, and a set
// of idle threads is stopped with stopAll.
//
//   groundwork_logdemo <log folder>
//
// Prints "stack:" with the error stack's text, "empty:" and whether the stack
// is empty afterwards, and "stopAll-ms:" with the time stopAll took.
#include <cstdio>
#include <string>

#include "KxErrorC.h"
#include "KxLogFile.h"
#include "KxThread.h"
#include "platform/clock.h"

namespace {
class Writer : public KxThreadC {
public:
    explicit Writer(const char* name) : KxThreadC(name) {}
    ~Writer() override { (void)stop(); }
    KxErrors::KxErrorT run() override {
        for (int i = 0; i < 500; ++i) {
            KxLogStreamC log;
            KxSetMessageLevel(log, 1)
                << GetSafeThreadName() << " line " << i << " of 500" << std::endl;
        }
        return KxErrors::e_NoError;
    }
};

class Idle : public KxThreadC {
public:
    explicit Idle(const char* name) : KxThreadC(name) {}
    ~Idle() override { (void)stop(); }
    KxErrors::KxErrorT run() override {
        while (SleepEx(5000, false) != 0xFFFFFFFFul) {
        }
        return KxErrors::e_NoError;
    }
};
} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: groundwork_logdemo <log folder>\n");
        return 2;
    }
    const std::string name = std::string(argv[1]) + "/demo.log";
    KxLogFileC logfile(name.c_str(), true, true, false);
    KxLogFileC::SetDebugLevel(5);

    {
        Writer w1("writer-1"), w2("writer-2"), w3("writer-3"), w4("writer-4");
        for (Writer* w : {&w1, &w2, &w3, &w4})
            if (w->start() != KxErrors::e_NoError) return 1;
        for (Writer* w : {&w1, &w2, &w3, &w4})
            (void)w->stop();
    }

    (void)KxErrorC::Stack("Demo::first", KxErrors::e_CommandTimedOut, "no answer");
    (void)KxErrorC::Stack("Demo::second", KxErrors::e_MemoryAllocationFailed, "out of memory");
    (void)KxErrorC::Stack("Demo::third", KxErrors::e_UnableToFindFile, "missing");
    char* text = KxErrorC::GetStack()->ToString(false, true);
    std::printf("stack:\n%s", text);
    delete[] text;
    std::printf("empty: %d\n", KxErrorC::IsEmpty());

    Idle i1("idle-1"), i2("idle-2"), i3("idle-3"), i4("idle-4");
    for (Idle* i : {&i1, &i2, &i3, &i4})
        if (i->start() != KxErrors::e_NoError) return 1;
    const uint64_t before = plat::tick_count64();
    const KxErrors::KxErrorT stopped = KxThreadC::stopAll();
    std::printf("stopAll-ms: %llu\n",
                static_cast<unsigned long long>(plat::tick_count64() - before));
    std::printf("stopAll: %d\n", static_cast<int>(stopped));
    return 0;
}
