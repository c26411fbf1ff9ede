// Frames of the status connections: the receiver and the message send and
// receive of StatusMonitorCommonC.
#include <sstream>

#include "KxCommsMessage.h"
#include "StatusMonitorCommon.h"
#include "platform/sync.h"

using KxErrors::KxErrorT;

namespace {
constexpr KxErrorT kFrameTooLong = KxErrors::e_BufferHasOverflowed;
constexpr KxErrorT kBadFrame = KxErrors::e_BadlyFormedXml;
constexpr std::size_t kReadChunk = 4096;
} // namespace

// Only the first frame held is measured, so several short frames may together exceed the limit.
// Without a line feed, 65536 bytes still pass and one more byte empties the receiver.
KxErrorT StatusMonitorCommonC::ReceiverC::Append(const char* data, std::size_t size) {
    m_Residue.append(data, size);
    const std::size_t end = m_Residue.find('\n');
    const std::size_t frame = end == std::string::npos ? m_Residue.size() : end + 1;
    if (frame > kMaxFrameBytes) {
        m_Residue.clear();
        return kFrameTooLong;
    }
    return KxErrors::e_NoError;
}

KxErrorT StatusMonitorCommonC::ReceiverC::ProcessResidue(KxCommMsgC& message, bool& got) {
    got = false;
    for (;;) {
        const std::size_t end = m_Residue.find('\n');
        if (end == std::string::npos) return KxErrors::e_NoError;
        std::string frame = m_Residue.substr(0, end);
        // The frame is removed before it is decoded, so after a bad one the next call starts at
        // the following frame.
        m_Residue.erase(0, end + 1);
        if (!frame.empty() && frame.back() == '\r') frame.pop_back();
        // Blank lines are skipped: "\r\n" yields no message and the search goes on.
        if (frame.empty()) continue;
        std::istringstream in(frame);
        message.Clear();
        message.SetFormat(1);
        in >> message;
        if (message.GetLastError() != KxErrors::e_NoError || in.bad()) return kBadFrame;
        got = true;
        return KxErrors::e_NoError;
    }
}

// The caller's message is left switched to format 1.
KxErrorT StatusMonitorCommonC::SendMsg(KxCommMsgC& message) {
    message.SetFormat(1);
    std::ostringstream out;
    out << message;
    if (message.GetLastError() != KxErrors::e_NoError) return message.GetLastError();
    std::string text = out.str();
    // The element's own terminating zero is not part of a frame.
    while (!text.empty() && text.back() == '\0')
        text.pop_back();
    // The line feed goes on after the zeros are stripped, because SendText takes a C string and
    // would stop at a zero before reaching it. It counts towards the limit, leaving 65535 bytes
    // for the element.
    text += '\n';
    if (text.size() > kMaxFrameBytes) return kFrameTooLong;
    return SendText(text.c_str());
}

// Frames already held are delivered before the stop event is tested, so buffered messages still
// come out after a stop. The event is tested again before every read, which makes the short pause
// in ReceiveBytes set how quickly a stop is noticed.
KxErrorT StatusMonitorCommonC::ReceiveMsg(KxHandle stopEvent, ReceiverC& receiver,
                                          KxCommMsgC& message) {
    for (;;) {
        bool got = false;
        if (const KxErrorT r = receiver.ProcessResidue(message, got)) return r;
        if (got) return KxErrors::e_NoError;
        if (stopEvent && plat::wait(*stopEvent, 0) == plat::kWaitObject0)
            return KxErrors::e_WaitForcedToExit;
        // Only what the frame in hand may still need is read.
        if (const KxErrorT r = ReceiveBytes(receiver, kReadChunk)) return r;
    }
}
