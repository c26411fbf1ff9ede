// keepproc: the persistent child process of the spool engine. Started once,
// it waits on the message queue for the engine's commands: 135 runs a job
// (the same protocol as childproc: queries, start, 101 progress steps,
// completion), 134 quits. Only the message code is looked at.
//
// States: waiting -> (135) job -> waiting; (134) quitting -> ended. A single
// thread: commands that arrive during a job wait in the queue.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ChildArgs.h"
#include "ChildLink.h"
#include "KxMessageQueue.h"
#include "KxMessageText.h"
#include "platform/named.h"
#include "platform/notify.h"
#include "platform/sync.h"

using namespace childproc;
namespace comms = KxLegacyCommsNS;

namespace {

constexpr const char* kCaption = "keepproc";
constexpr uint32_t kReceiveMs = 1000;
constexpr int kSteps = 100;
constexpr uint32_t kOpenWaitMs = 20000;

void RunJob(ParentLink& link) {
    if (link.Send(0, 136, 0) != KxErrors::e_NoError)
        ErrorBox("VdSendMessage KxCode_ProcessCmdReceived");
    const uint16_t jobId = static_cast<uint16_t>(link.base() + 1);
    link.Query("WhoAmI", 194, link.base(), false);
    link.Query("GetJobQueueName", 196, link.base(), false);
    link.Query("GetJobID", 197, jobId, false);
    link.Query("GetLogInName", 198, link.base(), false);
    link.Query("GetJobName", 199, jobId, false);
    link.Query("GetJobPath", 200, jobId, false);
    if (link.Send(0, 131, 0) != KxErrors::e_NoError) ErrorBox("KxCreateMessage KxCode_JobStart");
    for (int step = 0; step <= kSteps; ++step) {
        (void)link.Send(0, 132, step);
        SleepScaled(100);
    }
    if (link.Send(0, 133, 0) != KxErrors::e_NoError) ErrorBox("KxCreateMessage KxCode_JobComplete");
}

// The next command's code; waits as long as it takes.
int NextCommand() {
    for (;;) {
        char text[KX_MESSAGE_TEXT_SIZE];
        const KxErrors::KxErrorT r =
            comms::VdReceiveMessage(text, sizeof text, ReceiveMs(kReceiveMs));
        if (r == KxErrors::e_CommandTimedOut) continue;
        // Any other failure leaves the text empty: its extraction fails and
        // is shown like that of a text that does not parse.
        if (r != KxErrors::e_NoError) text[0] = '\0';
        int code = 0;
        char s1[255], s2[255];
        if (KxExtractMessageN(text, strnlen(text, sizeof text), nullptr, &code, nullptr, nullptr,
                              s1, sizeof s1, s2, sizeof s2) != KxErrors::e_NoError) {
            ErrorBox("KxExtractMessage");
            // Mends a busy loop: a queue that is not open fails at once, and
            // without a box to wait on (no display) the loop would spin and
            // fill the log; wait as a receive would have.
            if (r != KxErrors::e_NoError) SleepScaled(kReceiveMs);
            continue;
        }
        return code;
    }
}

} // namespace

int main(int argc, char** argv) {
    std::FILE* log = std::fopen("keepproc.log", "w+");
    if (log) {
        std::fputs("Starting keepproc\n", log);
        std::fflush(log);
    }
    KeepArgs args;
    if (!ParseKeepArgs(std::vector<std::string>(argv + 1, argv + argc), args)) {
        plat::message_box(KeepUsageText(), kCaption, plat::kMbOk | plat::kMbIconInformation);
        EndProcess(0);
    }
    ParentLink link(args.base, args.parent, kCaption, log);

    // The 0/0 to the parent goes while the queue's mutex is still held from
    // the open: the mutex is taken around both (it is recursive for its
    // owner), so no other process uses the pool between the open and it.
    // A mutex left abandoned by a process that died counts as taken; the
    // open is told so, and checks and repairs the pool as any first holder
    // after a dead one does.
    auto poolMutex = plat::NamedMutex::create(kVdCommsMutexName, false);
    const uint32_t waited = poolMutex ? plat::wait(*poolMutex, kOpenWaitMs) : plat::kWaitFailed;
    const bool held = poolMutex && waited != plat::kWaitTimeout && poolMutex->owned_by_caller();
    // A mutex not had within the open's own wait fails the open as the open
    // would (2013), without a second wait of its own.
    if (held && comms::VdOpenCommsHolding(args.base, waited) == KxErrors::e_NoError) {
        (void)link.Send(0, 0, 0);
        poolMutex->release();
    } else {
        if (held) poolMutex->release();
        plat::message_box("VdCommsFailed", kCaption, plat::kMbOk | plat::kMbIconQuestion);
    }
    poolMutex.reset();
    if (args.startSleep >= 0) SleepScaled(static_cast<uint32_t>(args.startSleep) * 1000);

    for (;;) {
        const int code = NextCommand();
        if (code == 134) {
            if (args.quitSleep >= 0) SleepScaled(static_cast<uint32_t>(args.quitSleep) * 1000);
            if (log) std::fclose(log);
            link.SetLog(nullptr);
            link.SendToParent(0, 2, 0);
            SleepScaled(500);
            comms::VdCloseComms();
            EndProcess(0);
        }
        if (code == 135) RunJob(link);
    }
}
