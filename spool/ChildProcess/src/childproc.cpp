// childproc: the reference child process of the spool engine. It asks its
// parent who it is and what the job is, reports the job's start, progress
// and completion, listens for aborts on a thread of its own and ends by
// reporting that it has finished. Switches provoke error reports, a change
// of queue and an abnormal end through Yes/No questions (answered through
// the notifier). The job file is not read.
//
// Threads: the main thread runs the job; the listen thread takes the
// parent's aborts and writes the job abort id and the aborted flag, which
// the job loop reads after each progress message. An abort of every job
// sets the flag and sends its report under g_reportLock, which the job loop
// also holds for each of its reports, so no progress message is sent in
// the middle of it. The loop does not end on that abort: it goes on
// sending progress until the listen thread closes the queue (after its
// process-finished report and a 500 ms pause), so progress can still reach
// the parent after the abort report and after the process-finished report;
// from the close on the progress sends fail and are ignored, up to the
// last step, and the job-complete report is left out. The main thread then
// waits until the listen thread has closed the queue and goes on to its
// end: its own process-finished report fails there and ends the process
// through the comms error box.
//
// Exit status: 1 after a normal end, 0 for every other end.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ChildArgs.h"
#include "ChildLink.h"
#include "KxMessageQueue.h"
#include "KxMessageText.h"
#include "platform/notify.h"

using namespace childproc;
namespace comms = KxLegacyCommsNS;

namespace {

constexpr const char* kCaption = "Generic Child Process";
constexpr int kSteps = 100;

std::FILE* g_log = nullptr;
std::atomic<uint16_t> g_jobAbortId{0};
std::atomic<bool> g_aborted{false};
std::mutex g_reportLock;
bool g_allAborted = false; // guarded by g_reportLock
std::promise<void> g_listenFinished;

struct ErrorAnswers {
    bool atStart = false;
    bool duringExecution = false;
    bool atEnd = false;
    bool abnormalDeath = false;
};

// A Yes/No question whose unattended answer is No.
bool Ask(const std::string& question) {
    return plat::message_box(question, kCaption,
                             plat::kMbYesNo | plat::kMbIconQuestion | plat::kMbDefButton2) ==
           plat::kIdYes;
}

void ReportFinished(ParentLink& link) {
    link.SendToParent(0, 2, 0);
    SleepScaled(500);
    comms::VdCloseComms();
}

void ErrorEnd(ParentLink& link, const char* what) {
    link.SendToParent(2, 23, 0, what, "Error Qualifier String");
    SleepScaled(500);
    ReportFinished(link);
    EndProcess(0);
}

void Listen(ParentLink& link) {
    for (;;) {
        SleepScaled(500);
        char text[255];
        const KxErrors::KxErrorT r = comms::VdReceiveMessage(text, sizeof text, ReceiveMs(500));
        if (r != KxErrors::e_NoError || text[0] == 0) continue;
        int cls = 0, code = 0, param = 0;
        char s1[256], s2[256];
        if (KxExtractMessageN(text, strnlen(text, sizeof text), &cls, &code, nullptr, &param, s1,
                              sizeof s1, s2, sizeof s2) != KxErrors::e_NoError)
            continue;
        if (cls != 3 || code != 5) continue;
        if (param != link.base()) {
            g_jobAbortId = static_cast<uint16_t>(param);
            continue;
        }
        {
            std::lock_guard<std::mutex> g(g_reportLock);
            g_aborted = true;
            g_allAborted = true;
            link.SendToParent(0, 114, 0, "All Jobs Aborted", kCaption);
        }
        SleepScaled(500);
        ReportFinished(link);
        g_listenFinished.set_value();
        return;
    }
}

} // namespace

int main(int argc, char** argv) {
    g_log = std::fopen("childproc.Log", "w+");
    if (g_log) {
        std::fputs("Starting Child Process\n", g_log);
        std::fflush(g_log);
    }

    ChildArgs args;
    std::string echo;
    const ChildParse parsed =
        ParseChildArgs(std::vector<std::string>(argv + 1, argv + argc), args, &echo);
    std::fputs(echo.c_str(), stdout);
    std::fflush(stdout);
    ParentLink link(args.base, args.parent, kCaption, g_log);
    if (parsed == ChildParse::BothJobForms) {
        // The queue is not open yet: this send fails and ends the process.
        link.SendToParent(2, 0, 0,
                          "Cannot use -fl and -flx in the same command line. Must choose one or "
                          "the other",
                          "");
        EndProcess(0);
    }
    if (parsed == ChildParse::Usage) {
        plat::message_box(ChildUsageText(args.time), kCaption,
                          plat::kMbOk | plat::kMbIconInformation);
        EndProcess(0);
    }

    if (comms::VdOpenComms(args.base) != KxErrors::e_NoError)
        plat::message_box("VdCommsFailed", "Child Process", plat::kMbOk | plat::kMbIconQuestion);

    ErrorAnswers answers;
    if (args.error) {
        answers.atStart = Ask("General error at start?");
        if (answers.atStart) ErrorEnd(link, "Process Error occurred before start of jobs.");
        char question[64];
        for (std::size_t job = 1; job <= args.jobOffsets.size(); ++job) {
            std::snprintf(question, sizeof question, "Error during job %d?", int(job));
            Ask(question);
        }
        answers.duringExecution = Ask("General error during execution?");
        if (!answers.duringExecution) {
            answers.atEnd = Ask("General error at end?");
            if (!answers.atEnd) answers.abnormalDeath = Ask("Abnormal death at end?");
        }
    }

    if (args.changeQueue) {
        link.SendToParent(3, 93, 0, args.changeQueueName.c_str(), "");
        SleepScaled(500);
        ReportFinished(link);
        EndProcess(0);
    }

    const uint16_t jobId = static_cast<uint16_t>(args.base + 1);
    link.Query("WhoAmI", 194, args.base, true);
    link.Query("GetJobQueueName", 196, args.base, true);
    link.Query("GetJobID", 197, jobId, true);
    link.Query("GetLogInName", 198, args.base, true);
    link.Query("GetJobName", 199, jobId, true);
    link.Query("GetJobPath", 200, jobId, true);

    try {
        std::thread(Listen, std::ref(link)).detach();
    } catch (const std::exception&) {
        // Told like a comms error of the sender, then as the end of the
        // program.
        plat::message_box("Cannot start the Listen thread.", kCaption,
                          plat::kMbOk | plat::kMbIconError);
        comms::VdCloseComms();
        plat::message_box("Could not start listen thread. Terminating program.", "Child Process",
                          plat::kMbOk | plat::kMbIconWarning);
        EndProcess(0);
    }
    link.SendToParent(0, 0, 0);

    if (link.Send(0, 131, 0) != KxErrors::e_NoError)
        ErrorBox("KxCreateMessage KxCode_ProcessFinish");
    for (int step = 0; step <= kSteps; ++step) {
        {
            // After an abort of every job the listen thread closes the queue;
            // the progress sends from then on fail and are ignored.
            std::lock_guard<std::mutex> g(g_reportLock);
            (void)link.Send(0, 132, step);
        }
        SleepScaled(100);
        std::lock_guard<std::mutex> g(g_reportLock);
        if (g_jobAbortId.load() == jobId) {
            (void)link.Send(0, 114, 0);
            g_aborted = true;
            break;
        }
    }
    bool allAborted = false;
    {
        std::lock_guard<std::mutex> g(g_reportLock);
        allAborted = g_allAborted;
        if (!g_aborted && link.Send(0, 133, 0) != KxErrors::e_NoError)
            ErrorBox("KxCreateMessage KxCode_JobComplete");
    }
    // Mends a race: after an abort of every job the listen thread reports
    // the end and closes the queue, but the main thread's own 0/2 and exit
    // could come first. Waiting for that close makes the reports below fail
    // and end the process through the comms error box, as they should.
    if (allAborted) g_listenFinished.get_future().wait();

    if (answers.atEnd) ErrorEnd(link, "Process Error occurred at end of jobs.");
    if (answers.abnormalDeath) EndProcess(0);

    if (args.quitSleep >= 0) SleepScaled(static_cast<uint32_t>(args.quitSleep) * 1000);
    ReportFinished(link);
    if (g_log) std::fclose(g_log);
    g_log = nullptr;
    EndProcess(1);
}
