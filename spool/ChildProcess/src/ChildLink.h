#pragma once
// What the two reference children share: their line to the parent over the
// older message-queue functions, their log file, their boxes and their
// waits.
//
// Waits: every pause of these programs (the 100 ms progress pause, the
// 500 ms sleeps, the seconds of -startsleep and -quitsleep) is its default
// multiplied by PLATE_CHILD_TIME_PERCENT (1 to 100, default 100), and every
// receive time-out by PLATE_CHILD_RECEIVE_PERCENT (the same range; by
// default the time percentage), so that tests run the protocol quickly.
#include <cstdint>
#include <cstdio>
#include <string>

#include "KxErrors.h"

namespace childproc {

// A default wait in milliseconds, scaled as above.
uint32_t ScaledMs(uint32_t ms);
// A default receive time-out in milliseconds, scaled as above.
uint32_t ReceiveMs(uint32_t ms);
void SleepScaled(uint32_t ms);

// Ends the process at once with `code` after flushing the log and the
// standard streams (a thread may still be running).
[[noreturn]] void EndProcess(int code);

// The comms error texts of a failed send to the parent; empty for other codes.
std::string CommsErrorText(KxErrors::KxErrorT code);

class ParentLink {
public:
    ParentLink(uint16_t base, uint16_t parent, std::string caption, std::FILE* log)
        : base_(base), parent_(parent), caption_(std::move(caption)), log_(log) {}

    uint16_t base() const { return base_; }
    void SetLog(std::FILE* log) { log_ = log; }

    // Builds a message from the base id and sends it without a time limit;
    // a failure shows the comms error box, closes the queue and ends the
    // process with 0.
    void SendToParent(int cls, int code, int param, const char* s1 = "", const char* s2 = "");
    // Sends a message from the base id, waiting up to 1000 ms for the queue.
    KxErrors::KxErrorT Send(int cls, int code, int param, const char* s1 = "", const char* s2 = "");
    // Asks the parent with 0 / code from `sender` and writes the first
    // string of the answer to the log. A receive error shows the box
    // "VdReceiveMessage" when `receiveBox` is set.
    void Query(const char* label, int code, uint16_t sender, bool receiveBox);

private:
    uint16_t base_;
    uint16_t parent_;
    std::string caption_;
    std::FILE* log_;
};

// A box with no caption and an OK button.
void ErrorBox(const std::string& text);

} // namespace childproc
