#pragma once
// Test pieces shared by the control objects' board tests: a call-back record
// that keeps what it receives, and a transport that detaches on destruction.
#include <atomic>
#include <cstdint>

#include "BrakkaUsb.h"
#include "CallBack.h"
#include "SystemCalls.h"
#include "platform/sync.h"

// A call-back record for one class (its magic), with the results received.
struct CallBackClient {
    explicit CallBackClient(uint64_t magic, SignalActionT action = StopAndCallBackImmediately) {
        event = CreateEventA("CallBackClient", nullptr, true, false, nullptr);
        callBack = {magic, event, action, &Done, this};
    }
    ~CallBackClient() { CloseHandle("CallBackClient", event); }
    static void Done(KxErrors::KxErrorT result, const void* user) {
        auto* self = static_cast<CallBackClient*>(const_cast<void*>(user));
        self->result = result;
        ++self->calls;
        self->done.set();
    }
    bool Wait(uint32_t ms = 20000) { return plat::wait(done, ms) == plat::kWaitObject0; }
    // Waits for the next call-back and makes the record ready for the one
    // after it: the result, or -1 when none came in time.
    KxErrors::KxErrorT WaitResult(uint32_t ms = 20000) {
        if (!Wait(ms)) return KxErrors::KxErrorT(-1);
        done.reset();
        return result.load();
    }

    KxHandle event = nullptr;
    CallBackT callBack{};
    std::atomic<KxErrors::KxErrorT> result{KxErrors::e_NoError};
    std::atomic<int> calls{0};
    plat::Event done{true, false};
};

// The board's transport, detached however often it was attached.
struct DetachingTransport : BrakkaUsbC {
    ~DetachingTransport() override {
        while (IsReady())
            Detach();
    }
};
