/*
 * Carries numbered link operations and coded messages to an engine over one named pipe, and keeps
 * a status from what the engine sends back. Call dispatches an operation to Open, Close or a pipe
 * send or read and folds the pipe's codes into small negative results. Open hands the pipe a
 * callback, so OnEngineMessage runs on the pipe's listener thread while callers use the link from
 * their own.
 */
#include "ostrel/EngineLink.h"

#include <vector>

#include "ostrel/MessageW.h"
#include "ostrel/PipeW.h"

namespace ostrel {

namespace {

std::string Narrow(const std::u16string& s) {
    std::string out;
    for (char16_t c : s)
        out += c < 0x80 ? char(c) : '?';
    return out;
}

int MapSendError(int r) {
    if (r == 0) return 0;
    // 2013 is the pipe's code for a time-out or a lost connection; its other failures fold into
    // -7.
    return r == 2013 ? -3 : -7;
}

} // namespace

EngineLink::~EngineLink() {
    // The callback holds `this`, so the listener must be stopped before the members go.
    PipeCloseW(kEnginePipeId);
}

int EngineLink::Open(const std::u16string& name) {
    const int r = PipeOpenW(
        Narrow(name),
        [this](const char16_t* text, uint32_t marker) {
            if (text) OnEngineMessage(text);
            (void)marker;
        },
        true, true, kEnginePipeId);
    // With reconnect on, PipeOpenW returns before a connection exists; a full slot table or a
    // thread that fails to start gives -2.
    return r ? -2 : openResult.load();
}

int EngineLink::Close() {
    if (openResult < 0) return -6;
    PipeCloseW(kEnginePipeId);
    return 0;
}

std::unique_ptr<LinkRequest> EngineLink::Call(int op, const std::u16string* text,
                                              std::u16string* version) {
    auto request = std::make_unique<LinkRequest>(LinkRequest{op, 0, 0, -1});
    switch (op) {
    case 0:
        request->result = Open(text ? *text : std::u16string());
        break;
    case 1:
        request->result = Close();
        break;
    case 2:
        if (openResult < 0)
            request->result = -1;
        else if (!text)
            request->result = -7;
        else
            request->result = MapSendError(PipeSendW(text->c_str(), 10000, kEnginePipeId));
        break;
    case 3: {
        char16_t buffer[kMessageWChars];
        std::size_t n = 0;
        const int r = PipeReadW(kEnginePipeId, buffer, kMessageWChars, &n);
        if (r)
            request->result = MapSendError(r);
        else if (n == 0)
            request->result = -8;
        else
            request->result = 0;
        if (version && request->result == 0) *version = kLinkVersion;
        break;
    }
    case 5:
        request->result = text && *text == kLinkVersion ? 0 : -10;
        if (version) *version = kLinkVersion;
        break;
    default:
        request->result = -1;
        break;
    }
    return request;
}

int EngineLink::Send(int code, int param) {
    // Returns the pipe's raw codes, not those of MapSendError.
    return PipeSendMessageW(3, code, param, u"empty1", u"empty2", kEnginePipeId, 1);
}

void EngineLink::OnEngineMessage(const char16_t* text) {
    int cls = 0, code = 0, param = 0;
    uint16_t id = 0;
    std::vector<char16_t> s1(kMessageWChars), s2(kMessageWChars);
    // kMessageWChars holds either string, because the extractor refuses longer texts.
    if (KxExtractMessageW(text, &cls, &code, &id, &param, s1.data(), s1.size(), s2.data(),
                          s2.size()) != 0)
        return;
    if (cls == 3 && code == 4) {
        status_.running = 1;
    } else if ((cls == 3 && code == 5) || (cls == 0 && (code == 3 || code == 27))) {
        status_.running = 0;
    } else if (cls == 0 && (code == 65 || code == 66)) {
        status_.suspended = code == 65 ? 1 : 0;
        status_.running = 1;
        status_.received = 1;
    }
}

} // namespace ostrel
