// The control object's side of the command contract, its printers and the
// byte helpers.
#include "CallBack.h"

#include <cstring>
#include <iomanip>
#include <sstream>

#include "LogMod.h"
#include "ValueTypes.h"
#include "platform/sync.h"
#include "platform/timer.h"

using namespace KxErrors;

// Checks a command's call back request, keeps the part needed to answer it, and reports the result
// once. Acceptable tests a CallBackT and turns its verdict into a KxErrorT; SetCallBack then
// stores the function and user pointer, while SignalControlC stores the event and action.
// DoCallBack consumes the stored pair, so each command needs a fresh SetCallBack. Neither setter
// validates or refuses, so Acceptable has to come first. The stream operators and byte helpers
// share no state with this.
KX_MODULE_STAMP(CallBack);

CallBackC::~CallBackC() {
    ClearCallBack();
}

// Each control object supplies its own code table, so the same verdict can reach callers as
// different errors. A value outside the enum matches no case and is logged, then returned as its
// bare number.
KxErrorT CallBackC::MapCallBackErrorTo(const char* where, CallBackErrorT error,
                                       const CallBackCodesT& codes) {
    switch (error) {
    case cbe_Acceptable:
        return e_NoError;
    case cbe_BadMagic:
        return codes.badMagic;
    case cbe_NoEvent:
        return codes.noEvent;
    case cbe_BadEvent:
        return codes.badEvent;
    case cbe_NoFunction:
        return codes.noFunction;
    case cbe_BadAction:
        return codes.badAction;
    case cbe_AlreadyHaveCallBack:
        return codes.alreadyHaveCallBack;
    }
    LogModNS::LogError(where, "Bad call back error", static_cast<int>(error));
    return static_cast<KxErrorT>(error);
}

// The first failing test decides the verdict. The null test on Event must stay ahead of the wait,
// which dereferences it. A zero timeout polls without blocking, and only kWaitTimeout passes: an
// event already signalled, or one whose wait fails, gives cbe_BadEvent.
KxErrorT CallBackC::Acceptable(const CallBackT& request) const {
    CallBackErrorT verdict = cbe_Acceptable;
    if (request.Magic != GetUserCallBackMagic()) {
        verdict = cbe_BadMagic;
    } else if (request.Event == nullptr) {
        verdict = cbe_NoEvent;
    } else if (plat::wait(*request.Event, 0) != plat::kWaitTimeout) {
        verdict = cbe_BadEvent;
    } else if (request.pFunction == nullptr) {
        verdict = cbe_NoFunction;
    } else if (request.Action < StopAndCallBackImmediately ||
               request.Action > StopAndCallBackWhenStopped) {
        LogModNS::LogError("CallBackC::Acceptable()", "Bad action", request);
        verdict = cbe_BadAction;
    }
    const KxErrorT mapped = MapCallBackError(verdict);
    if (mapped != e_NoError) LogModNS::LogError("CallBackC::Acceptable()", MyName(), mapped);
    return mapped;
}

void CallBackC::SetCallBack(const CallBackT& request) {
    if (m_pUserFunction != nullptr)
        LogModNS::LogWarning("CallBackC::SetCallBack()", "Already set\n");
    m_pUserFunction = request.pFunction;
    m_pUserVoid = request.pVoid;
    if (m_pUserFunction == nullptr) LogModNS::LogWarning("CallBackC::SetCallBack()", "Not set\n");
}

// The pair is copied and cleared before the call, so the user function may install the next call
// back without having it wiped on return. No member is touched after the call.
void CallBackC::DoCallBack(KxErrorT result) {
    const CallBackFunctionT function = m_pUserFunction;
    const void* user = m_pUserVoid;
    ClearCallBack();
    m_LastResult = result;
    if (function != nullptr) {
        function(result, user);
        return;
    }
    std::ostringstream text;
    text << (MyName() ? MyName() : "") << ": No call back to receive " << result;
    LogModNS::LogError("CallBackC::DoCallBack()", text.str().c_str());
}

void SignalControlC::SetSignalControl(const CallBackT& request) {
    if (m_bSet) LogModNS::LogWarning("SignalControlC::SetSignalControl()", "Already set\n");
    m_bSet = true;
    m_hEvent = request.Event;
    m_Action = request.Action;
}

std::ostream& operator<<(std::ostream& os, const SignalActionT& action) {
    switch (action) {
    case StopAndCallBackImmediately:
        return os << "StopAndCallBackImmediately";
    case CallBackImmediately:
        return os << "CallBackImmediately";
    case StopAndCallBackWhenStopped:
        return os << "StopAndCallBackWhenStopped";
    }
    return os << "Bad SignalActionT (" << static_cast<int32_t>(action) << ")";
}

// std::dec undoes the sticky std::hex for later output. The function pointer is cast because a
// stream would otherwise print it as a bool.
std::ostream& operator<<(std::ostream& os, const CallBackT& request) {
    os << "Magic=" << std::hex << request.Magic << std::dec
       << ", Event=" << static_cast<const void*>(request.Event) << ", " << request.Action
       << ", pFunction=" << reinterpret_cast<const void*>(request.pFunction)
       << ", pVoid=" << request.pVoid;
    return os;
}

// The buffers must not overlap: reversing 1 2 3 4 onto itself gives 1 2 2 1. ReverseOrderOfBytes
// works in place.
void ReverseCopy(void* destination, const void* source, unsigned count) {
    auto* to = static_cast<unsigned char*>(destination);
    const auto* from = static_cast<const unsigned char*>(source);
    for (unsigned i = 0; i < count; ++i)
        to[count - 1 - i] = from[i];
}

void ReverseOrderOfBytes(unsigned char* bytes, unsigned count) {
    // With an odd count the middle byte stays put: 5 bytes take 2 swaps.
    for (unsigned i = 0; i < count / 2; ++i) {
        const unsigned char t = bytes[i];
        bytes[i] = bytes[count - 1 - i];
        bytes[count - 1 - i] = t;
    }
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wframe-address"
// noinline gives this function its own frame, so level 1 is the frame of its caller.
__attribute__((noinline)) void* GetBP() {
    return __builtin_frame_address(1);
}
#pragma GCC diagnostic pop

void ReadTimeStampCounter(int64_t* counter) {
    if (counter) *counter = static_cast<int64_t>(plat::read_time_stamp_counter());
}
