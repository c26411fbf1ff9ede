#pragma once
// ImagerUserC: runs the plate imager as a child process and hands it plate
// jobs over the message queue.
//
// States: no imager -> StartImager (process started with "-pid <own id>
// -id <imager id> -nip -pr <control template>", listener thread running,
// waiting for the imager's ready message, class 0 code 0) -> ready ->
// StartExpose (any number of jobs: a control file and a job file in the
// control folder, then the job message class 3 code 135) -> StopImager
// (abort 3/5, quit 3/134, wait for the process to end) -> no imager.
// When the imager dies while not being stopped the client becomes "died":
// NotifyImagerDied is called once and the listener idles until told to end.
//
// Threads: the caller's (start, stop, jobs, replies) and the listener (this
// object's KxThreadC body), which receives the imager's messages, answers
// who-am-I questions itself when it has a WhoAmI name, and hands every
// other message to NotifyImagerMessage. The ready, died and stopping flags
// have one writer at a time and are read by the other side.
//
// Every failure is put on the process-wide error stack (KxErrorC::Stack)
// and returned.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>

#include "KxCString.h"
#include "KxErrors.h"
#include "KxImagerControl.h"
#include "KxLogStream.h"
#include "KxMessageText.h"
#include "KxThread.h"

namespace plat {
class ProcessHandle;
}

class ImagerUserC : public KxThreadC {
public:
    class ImagerStartDataC {
    public:
        KxCString m_Text;             // kept by the client, not read
        KxCString m_ControlTemplate;  // the imager's template control file
        uint16_t m_ParentCommsID = 0; // the client's own comms id
        uint16_t m_ChildCommsID = 0;  // the imager's comms id
        uint32_t m_DeviceIndex = 0;
        int32_t m_CreationFlags = 0; // a priority class for the imager
    };

    static const char* const IMAGE_CONTROL_FOLDER; // "Image Control"

    ImagerUserC();
    ImagerUserC(const char* program, const char* whoAmIName);
    // Stops the listener; the imager keeps running.
    ~ImagerUserC() override;
    // A copy would share the imager's process and the listener.
    ImagerUserC(const ImagerUserC&) = delete;
    ImagerUserC& operator=(const ImagerUserC&) = delete;

    KxErrors::KxErrorT StartImager(const ImagerStartDataC& start);
    // Sends abort and quit and waits for the imager to end. When it has not
    // ended within the stop allowance the user is asked whether to wait
    // longer; Yes waits another allowance, No ends the process. With no
    // message box handler installed the answer is Yes, so an imager that
    // never ends is waited for without end: an unattended stop needs a box
    // handler or scripted answers (PLATE_BOX_ANSWERS).
    KxErrors::KxErrorT StopImager();
    // Writes the job's control file and job file and sends the job message;
    // the two paths go into the streams, each followed by a zero.
    KxErrors::KxErrorT StartExpose(const ICFC::ExposeInfoC& settings, std::ostream& controlFileName,
                                   std::ostream& jobFileName);
    // Sends the packet (sender: the client's id) to the imager.
    KxErrors::KxErrorT SendMessage(KxErrors::KxMessagePacketT& packet);
    KxErrors::KxErrorT ReplyWhoAmI(const char* name);
    KxErrors::KxErrorT ReplyCopyInfo(unsigned copy, unsigned copies, unsigned jobId);

    unsigned GetDeviceIndex() const { return m_DeviceIndex; }
    unsigned GetCommsParentID() const { return m_ParentCommsID; }
    unsigned GetChildCommsID() const { return m_ChildCommsID; }

    // The folder for control and job files; by default "Image Control" in
    // the running program's folder.
    void SetControlFolder(const char* folder) { m_ControlFolder = folder; }

    KxErrors::KxErrorT run() override;

protected:
    virtual KxErrors::KxErrorT NotifyImagerMessage(const KxErrors::KxMessagePacketT& packet) = 0;
    virtual void NotifyImagerDied(const char* text) = 0;

private:
    KxErrors::KxErrorT Send(int msgClass, int msgCode, int value, const char* first,
                            const char* second);
    void ImagerGone(KxErrors::KxErrorT code);
    void CloseImagerHandles();
    // The imager's handle, taken under its lock: the listener works on its
    // own reference, so a stop closing the handle meanwhile frees nothing
    // the listener still uses.
    std::shared_ptr<plat::ProcessHandle> Imager() const;

    KxLogStreamC m_Log;
    char* m_pProgram = nullptr;
    KxCString m_Text;
    KxCString m_ControlTemplate;
    uint16_t m_ParentCommsID = 0;
    uint16_t m_ChildCommsID = 0;
    uint32_t m_DeviceIndex = 0;
    int32_t m_CreationFlags = 32;
    std::atomic<int> m_bStoppingImager{0};
    std::atomic<int> m_bReady{0};
    std::atomic<int> m_bDied{0};
    std::atomic<KxErrors::KxErrorT> m_ListenerStatus{KxErrors::e_NoError};
    KxCString m_WhoAmIName;
    mutable std::mutex m_ImagerLock; // guards m_Imager itself
    std::shared_ptr<plat::ProcessHandle> m_Imager;
    KxCString m_ControlFolder;
};

std::ostream& operator<<(std::ostream& os, const KxErrors::KxMessagePacketT& packet);
KxLogStreamC& operator<<(KxLogStreamC& log, const KxErrors::KxMessagePacketT& packet);
