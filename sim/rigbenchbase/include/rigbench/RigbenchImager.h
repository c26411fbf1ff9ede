#pragma once
// RigbenchImagerUserC: the imager client that the host hands to test pages
// (CRigbenchParams::GetImager). It runs the plate imager as a child process
// (the foundation's ImagerUserC) and passes what the imager says to the
// listeners attached to it: the pages that expose plates.
//
// A listener is attached by GetImager and detached by Detach; the client
// calls SetImagerUser with itself on attach and with null on detach. Once
// Detach has returned the listener is never called again. When the last
// listener detaches the imager is stopped.
//
// Threads: the imager messages reach the listeners on the client's listener
// thread; attach and detach come from the test threads.
#include <mutex>
#include <string>
#include <vector>

#include "KxErrors.h"
#include "KxImagerClient.h"

class RigbenchImagerUserC : public ImagerUserC {
public:
    class ImagerListenerC {
    public:
        ImagerListenerC() = default;
        ImagerListenerC(const ImagerListenerC&) = default;
        ImagerListenerC& operator=(const ImagerListenerC&) = default;
        virtual ~ImagerListenerC() = default;
        virtual KxErrors::KxErrorT
        NotifyImagerMessage(const KxErrors::KxMessagePacketT& packet) = 0;
        virtual KxErrors::KxErrorT NotifyImagerDied(const char* reason) = 0;
        virtual KxErrors::KxErrorT SetImagerUser(RigbenchImagerUserC* imager) = 0;
    };

    // program: the imager's executable; whoAmI: the name the client answers
    // the imager's who-am-I question with.
    RigbenchImagerUserC(const char* program, const char* whoAmI);
    // Stops the imager when it still runs.
    ~RigbenchImagerUserC() override;

    // Adds the listener (once) and tells it the client. 2100 for null.
    KxErrors::KxErrorT Attach(ImagerListenerC* listener);
    // Removes the listener and tells it null; the last one stops the
    // imager (its stop result). 2100 for a listener that is not attached.
    KxErrors::KxErrorT Detach(ImagerListenerC* listener);
    int GetListenerCount() const;
    // 1 while the imager runs (started, not stopped, not died).
    int IsRunning() const;
    KxErrors::KxErrorT Start(const ImagerStartDataC& start);
    KxErrors::KxErrorT Stop();
    const char* GetWhoAmI() const { return m_WhoAmI.c_str(); }

protected:
    KxErrors::KxErrorT NotifyImagerMessage(const KxErrors::KxMessagePacketT& packet) override;
    void NotifyImagerDied(const char* text) override;

private:
    mutable std::recursive_mutex m_Lock;
    std::vector<ImagerListenerC*> m_Listeners;
    std::string m_WhoAmI;
    int m_bRunning = 0;
};
