#pragma once
// A call-back waiter made on the heap for one command whose completion may
// come after its waiter gave up (a kill event, a time-out): the device then
// still holds the waiter's record and calls it later. Retire deletes the
// waiter only once no completion can come any more; a completion that does
// not come within the bound leaves the waiter allocated (logged), so a late
// call never reaches freed memory.
#include <memory>

#include "KxCallBack.h"
#include "platform/sync.h"

class RetiringCallBackC : public KxCallBackC {
public:
    RetiringCallBackC(const char* name, unsigned id)
        : KxCallBackC(name, id), m_Done(std::make_shared<plat::Event>(true, false)) {}

    // Deletes waiter when its command was never accepted or has completed
    // (waiting at most ms for the completion).
    static void Retire(RetiringCallBackC* waiter, bool commandAccepted, unsigned long ms);

protected:
    void CallBackFunction(KxErrors::KxErrorT result) override {
        // The waiter may be deleted as soon as the base has completed; only
        // the shared event is touched after that.
        const std::shared_ptr<plat::Event> done = m_Done;
        KxCallBackC::CallBackFunction(result);
        done->set();
    }

private:
    std::shared_ptr<plat::Event> m_Done;
};
