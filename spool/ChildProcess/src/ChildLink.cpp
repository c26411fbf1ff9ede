/*
 * Carries a child's messages to its parent: each is built as text in a local buffer, then queued
 * under the parent's id. The three ways of sending differ in what a failure does: SendToParent
 * ends the process, Send hands the code back, and Query at most shows boxes and returns. Nothing
 * here opens the queue, so the caller must do that first.
 */
#include "ChildLink.h"

#include <cstdlib>
#include <cstring>

#include "KxMessageQueue.h"
#include "KxMessageText.h"
#include "platform/clock.h"
#include "platform/notify.h"

namespace childproc {

namespace comms = KxLegacyCommsNS;

namespace {

constexpr uint32_t kQueueWaitMs = 1000;
constexpr uint32_t kQueryReceiveMs = 1000;
constexpr uint32_t kNoLimit = 0xFFFFFFFFu;

uint32_t Percent(const char* name, uint32_t fallback) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    char* end = nullptr;
    const long n = std::strtol(v, &end, 10);
    // Trailing text or a number out of range gives the fallback, so "50%", "0" and "101" all count
    // as not set.
    if (*end || n < 1 || n > 100) return fallback;
    return static_cast<uint32_t>(n);
}

uint32_t TimePercent() {
    // Read once, at first use; later changes to the environment have no effect. The language makes
    // this initialisation safe across threads.
    static const uint32_t percent = Percent("PLATE_CHILD_TIME_PERCENT", 100);
    return percent;
}

uint32_t ReceivePercent() {
    static const uint32_t percent = Percent("PLATE_CHILD_RECEIVE_PERCENT", TimePercent());
    return percent;
}

} // namespace

uint32_t ScaledMs(uint32_t ms) {
    // Widened to 64 bits because ms * 100 would overflow 32 bits from about 43 million ms. Rounds
    // down: 500 at 25 percent gives 125, and 1 gives 0.
    return static_cast<uint32_t>(uint64_t{ms} * TimePercent() / 100);
}

uint32_t ReceiveMs(uint32_t ms) {
    return static_cast<uint32_t>(uint64_t{ms} * ReceivePercent() / 100);
}

void SleepScaled(uint32_t ms) {
    plat::sleep_ms(ScaledMs(ms));
}

void EndProcess(int code) {
    // _Exit runs no destructors or exit handlers and needn't flush streams, so buffered log lines
    // could be lost without this.
    std::fflush(nullptr);
    std::_Exit(code);
}

std::string CommsErrorText(KxErrors::KxErrorT code) {
    switch (static_cast<int>(code)) {
    case 2011:
        return "COMMS resource error";
    case 2012:
        return "COMMS file mapping error";
    case 2013:
        return "COMMS timeout error";
    case 2014:
        return "COMMS aborted";
    default:
        return {};
    }
}

void ErrorBox(const std::string& text) {
    plat::message_box(text, "", plat::kMbOk);
}

void ParentLink::SendToParent(int cls, int code, int param, const char* s1, const char* s2) {
    char text[KX_MESSAGE_TEXT_SIZE];
    KxErrors::KxErrorT r = KxCreateMessage(cls, code, base_, param, s1, s2, text, sizeof text);
    // A message that could not be built skips the send and takes the same fatal path below.
    if (r == KxErrors::e_NoError) r = comms::VdSendMessage(text, kNoLimit, parent_);
    if (r == KxErrors::e_NoError) return;
    const std::string box = CommsErrorText(r);
    // Codes without a text end the process with no box.
    if (!box.empty()) plat::message_box(box, caption_, plat::kMbOk | plat::kMbIconError);
    comms::VdCloseComms();
    EndProcess(0);
}

KxErrors::KxErrorT ParentLink::Send(int cls, int code, int param, const char* s1, const char* s2) {
    char text[KX_MESSAGE_TEXT_SIZE];
    const KxErrors::KxErrorT r =
        KxCreateMessage(cls, code, base_, param, s1, s2, text, sizeof text);
    if (r != KxErrors::e_NoError) return r;
    return comms::VdSendMessage(text, kQueueWaitMs, parent_);
}

void ParentLink::Query(const char* label, int code, uint16_t sender, bool receiveBox) {
    char text[KX_MESSAGE_TEXT_SIZE - 1];
    if (KxCreateMessage(0, code, sender, 0, "", "", text, sizeof text) != KxErrors::e_NoError)
        ErrorBox(std::string("KxCreateMessage KxCode_") + label);
    else if (comms::VdSendMessage(text, kQueueWaitMs, parent_) != KxErrors::e_NoError)
        ErrorBox(std::string("VdSendMessage KxCode_") + label);

    char answer[KX_MESSAGE_TEXT_SIZE];
    // Tried even if the send failed. It takes whichever message comes next, so no other thread may
    // be receiving meanwhile; childproc starts its listen thread after its queries.
    if (comms::VdReceiveMessage(answer, sizeof answer, ReceiveMs(kQueryReceiveMs)) !=
        KxErrors::e_NoError) {
        if (receiveBox) ErrorBox("VdReceiveMessage");
        return;
    }
    char s1[255], s2[255];
    if (KxExtractMessageN(answer, strnlen(answer, sizeof answer), nullptr, nullptr, nullptr,
                          nullptr, s1, sizeof s1, s2, sizeof s2) != KxErrors::e_NoError) {
        ErrorBox("KxExtractMessage");
        return;
    }
    // The log may be null: opening it can fail, and keepproc clears it once closed.
    if (log_) {
        std::fprintf(log_, "%s\n", s1);
        std::fflush(log_);
    }
}

} // namespace childproc
