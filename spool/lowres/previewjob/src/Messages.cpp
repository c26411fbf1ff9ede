// The report sender, the listener, the copy-information exchange and the
// progress reporter.
//
// Listener: receiving (finite waits, so that a stop request is seen) ->
// ended, by an abort command (by itself) or by StopListener after the job.
// Reporter: not started -> running (first progress) -> ended for good.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <thread>

#include "Job.h"
#include "KxMessageQueue.h"
#include "KxMessageText.h"
#include "lowres/LrgLog.h"
#include "platform/clock.h"
#include "platform/thread.h"

namespace previewjob {

// Carries the job's reports to the parent's queue and handles what comes back. SendReport prints
// each report and then sends it; Listen, on its own thread, turns received messages into the flags
// that the job thread reads. RequestCopyInfo polls the flag Listen sets, and Report sends the
// percentage last stored by SetProgress. The queue must be open before StartListener, and the
// reporter and the listener must both be ended before it is closed.
uint16_t ownId = 0;
uint16_t parentId = 0;
std::atomic<bool> queueOpen{false};
std::atomic<bool> aborted{false};
std::atomic<bool> copyInfoReceived{false};

namespace {

constexpr int kBufferSize = 2048;
// One receive wait of the listener: short enough to see a stop request.
constexpr uint32_t kListenWaitMs = 200;

std::atomic<bool> g_listenerStop{false};
std::thread g_listener;

// A stop leads to Ended even when nothing was started, so a later SetProgress stores its number
// without starting a thread.
enum class Reporter { None, Running, Ended };
std::mutex g_reporterLock; // guards g_reporterState and g_reporter
Reporter g_reporterState = Reporter::None;
std::thread g_reporter;
// Kept apart from the locked state because Report reads it without the lock: SetProgress holds
// that lock while it joins the thread.
std::atomic<bool> g_reporterRunning{false};
std::atomic<int> g_percentage{0};

std::string TimeStamp() {
    const std::time_t now = std::time(nullptr);
    char text[64] = "";
    ctime_r(&now, text);
    std::string stamp(text);
    if (!stamp.empty() && stamp.back() == '\n') stamp.pop_back();
    return stamp;
}

void PrintReport(int cls, int code, int parameter, const std::string& text1,
                 const std::string& text2) {
    std::string line = TimeStamp() + ": " + text1;
    if (!text2.empty()) line += " - " + text2;
    // Progress ends in a carriage return, so the next line printed overwrites it on a terminal.
    if (cls == 0 && code == 1) {
        std::printf("%s%d%%\r", line.c_str(), parameter);
    } else {
        std::printf("%s\n", line.c_str());
        if (cls == 1) std::printf("\tLRG error %d, OS error %d\n", code, parameter);
    }
    std::fflush(stdout);
}

void Listen() {
    char message[kBufferSize];
    while (!g_listenerStop) {
        // Emptied before each receive, so that a wait which brings nothing is not taken for the
        // previous message again.
        message[0] = '\0';
        if (VdReceiveMessage(message, sizeof message, kListenWaitMs) != 0 || message[0] == '\0')
            continue;
        std::printf("Dummy: Got - %s\n", message);
        std::fflush(stdout);
        int cls = 0, code = 0, parameter = 0;
        uint16_t sender = 0;
        char text1[kBufferSize], text2[kBufferSize];
        if (KxExtractMessageN(message, strnlen(message, sizeof message), &cls, &code, &sender,
                              &parameter, text1, sizeof text1, text2, sizeof text2) != 0)
            continue;
        std::printf("type = %d, code = %d\n", cls, code);
        std::fflush(stdout);
        if (cls == 3 && code == 5) {
            SendReport(0, 3, 0, ownId, "LRG: Aborted by user", "");
            aborted = true;
            return;
        }
        if (cls == 0 && code == 144) {
            std::string answer;
            if (CopyInfoAnswer(text2, answer)) {
                // With id 20 the answer goes out under 21, the id RequestCopyInfo asked with;
                // "2;3" is answered with "2".
                SendReport(0, 145, 0, static_cast<uint16_t>(ownId + 1), answer, "");
            } else {
                const std::string line =
                    "LRG: Copy information without copy numbers: " + std::string(text2);
                LowResNS::logmess(line.c_str());
            }
            // Set even when the numbers were unusable, so that RequestCopyInfo stops waiting; set
            // after the answer, so that the answer goes out before the job's next report.
            copyInfoReceived = true;
        }
    }
}

void Report() {
    plat::set_current_thread_priority(plat::kThreadPriorityBelowNormal);
    // The interval is slept in short steps, so that a stop is seen at once
    // and nothing is sent after it.
    const uint32_t interval = 1000;
    while (g_reporterRunning) {
        for (uint32_t slept = 0; slept < interval && g_reporterRunning; slept += 20)
            plat::sleep_ms(std::min<uint32_t>(20, interval - slept));
        if (!g_reporterRunning) break;
        SendReport(0, 1, g_percentage.load(), ownId, "LRG: progress - ", "");
    }
}

} // namespace

bool CopyInfoAnswer(const std::string& text2, std::string& answer) {
    long copy = 0, copies = 0;
    if (std::sscanf(text2.c_str(), "%ld;%ld", &copy, &copies) != 2) return false;
    // copies - 1 of the smallest long would overflow: no such count.
    if (copies == std::numeric_limits<long>::min()) return false;
    answer = std::to_string(copies - 1);
    return true;
}

int SendReport(int cls, int code, int parameter, uint16_t id, const std::string& text1,
               const std::string& text2) {
    PrintReport(cls, code, parameter, text1, text2);
    if (id == 0 || !queueOpen || parentId == 0) return id;
    char message[kBufferSize];
    if (KxCreateMessage(cls, code, id, parameter, text1.c_str(), text2.c_str(), message,
                        sizeof message) != 0)
        return SendReport(1, 124, 0, id, "LRG: Message too long", "");
    const KxErrors::KxErrorT sent = VdSendMessage(message, plat::kInfinite, parentId);
    if (sent != 0) {
        // Printed only: sending this report would need the queue that has just refused one.
        PrintReport(1, static_cast<int>(sent), 0, "LRG: Cannot send message", "");
        return static_cast<int>(sent);
    }
    return 0;
}

void ReportLogFault(const char* text) {
    SendReport(1, 0, VdGetCommsOSError(), ownId, text ? text : "", "");
}

void StartListener() {
    g_listenerStop = false;
    g_listener = std::thread(Listen);
}

void StopListener() {
    g_listenerStop = true;
    if (g_listener.joinable()) g_listener.join();
}

void RequestCopyInfo() {
    // Cleared before the request goes out; clearing it afterwards could wipe out a quick answer.
    copyInfoReceived = false;
    SendReport(0, 144, 0, static_cast<uint16_t>(ownId + 1), "", "");
    const uint32_t stepMs = 100, limitMs = 5000;
    // Waits from 0 to 5000 in steps of 100 allow 51 sleeps, about 5.1 s without an answer.
    for (uint32_t waited = 0; !copyInfoReceived && waited <= limitMs; waited += stepMs)
        plat::sleep_ms(stepMs);
}

void StartProgress() {
    {
        std::lock_guard<std::mutex> lock(g_reporterLock);
        if (g_reporterState != Reporter::None) return;
    }
    // Called after the block has released the lock, since SetProgress takes the same non-recursive
    // mutex.
    SetProgress(0, false);
}

void SetProgress(int percentage, bool stop) {
    std::lock_guard<std::mutex> lock(g_reporterLock);
    if (g_reporterState == Reporter::None && !stop) {
        // Set before the thread starts, or Report could find it false and end at once.
        g_reporterRunning = true;
        try {
            g_reporter = std::thread(Report);
            g_reporterState = Reporter::Running;
        } catch (const std::system_error&) {
            // The state stays None, so the next progress call tries to start the thread again.
            g_reporterRunning = false;
            SendReport(1, 2014, 0, ownId, "LRG: error", "");
            return;
        }
    }
    if (stop) {
        g_reporterRunning = false;
        // Once joined, the reporter can send nothing more, so the caller may close the queue.
        if (g_reporter.joinable()) g_reporter.join();
        g_reporterState = Reporter::Ended;
    }
    g_percentage = percentage;
}

} // namespace previewjob
