#pragma once
// The test as a parent over the message queue: a program it started (its
// child, e.g. the imager) reports to the test's own queue, and the test
// sends commands and answers to the child's. Header only; the user links
// groundwork (the message queue) and opens its own queue with VdOpenComms.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "KxMessageQueue.h"
#include "KxMessageText.h"

namespace platetest {

// One message from a child: class, code, value, the sender's comms id and
// the two texts.
struct ChildMessage {
    int cls = 0, code = 0, value = 0;
    uint16_t sender = 0;
    std::string text, qualifier;
};

// Waits up to `ms` for the next message on the test's queue: false when
// none came or it could not be read.
inline bool ReceiveChildMessage(ChildMessage& m, uint32_t ms) {
    char text[KX_MESSAGE_TEXT_SIZE] = {};
    if (VdReceiveMessage(text, sizeof text, ms) != 0 || !text[0]) return false;
    m = ChildMessage{};
    char a[256] = {}, b[256] = {};
    if (KxExtractMessageN(text, strnlen(text, sizeof text), &m.cls, &m.code, &m.sender, &m.value, a,
                          sizeof a, b, sizeof b) != 0)
        return false;
    m.text = a;
    m.qualifier = b;
    return true;
}

// Sends a message from the parent's comms id to the child's queue (waiting
// up to 5 s for room): false when it could not be built or sent.
inline bool SendToChild(uint32_t child, int cls, int code, int parent, int value,
                        const std::string& text, const std::string& qualifier = {}) {
    char message[KX_MESSAGE_TEXT_SIZE];
    return KxCreateMessage(cls, code, static_cast<uint16_t>(parent), value, text.c_str(),
                           qualifier.c_str(), message, sizeof message) == 0 &&
           VdSendMessage(message, 5000, child) == 0;
}

// The parent's answer to a job's copy question (0/144): `copies` copies
// of the job whose comms id is `jobSender`.
inline bool AnswerCopies(uint32_t child, int parent, int jobSender, int copies) {
    char counts[32];
    std::snprintf(counts, sizeof counts, "0;%d", copies);
    return SendToChild(child, 0, 144, parent, jobSender, "", counts);
}

} // namespace platetest
