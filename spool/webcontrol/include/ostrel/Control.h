#pragma once
// The web control object `Ostrelcontrol`: one per page. Page script calls
// its methods; a method writes HTML into the page's response and returns a
// text result (pVal). The page's scripting objects are reached through a
// PageContext, which the host provides from OnStartPage to OnEndPage.
//
// Process-wide state (ControlProcess): the command lock (an atomic flag:
// command methods of several pages run one at a time; a page that finds it
// taken polls every 500 ms and, after 180 s, goes on anyway), the page gate
// (one page at a time between OnStartPage and OnEndPage; like a mutex, the
// thread that holds it may enter again), the connection
// state, the view flags, the engine status flags, the engine link and the
// spool state. Waits can be shortened through ControlSettings.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "ostrel/EngineLink.h"
#include "ostrel/Page.h"
#include "ostrel/World.h"

namespace ostrel {

struct ControlSettings {
    uint32_t lockPollMs = 500;
    uint32_t lockTimeoutMs = 180000;
    uint32_t statusPollMs = 100;
    int statusPolls = 51;
    std::string enginePipe = kEnginePipe;
};

class ControlProcess {
public:
    ControlProcess();
    ~ControlProcess();

    ControlSettings settings;
    std::atomic<bool> commandLock{false};
    std::atomic<int> linkConnected{0};
    std::atomic<int> interactiveView{0};
    std::atomic<int> fileLinks{0};
    EngineStatus status;
    EngineLink link{status};
    CWorld world;

    // The page gate: held by one thread at a time, entered again by the
    // thread that holds it, free when each entry has left.
    bool EnterGate();
    void LeaveGate();

private:
    std::mutex gateLock_;
    std::condition_variable gateFree_;
    bool pageInProgress_ = false;
    std::thread::id gateOwner_;
    int gateDepth_ = 0;
};

// The module's process-wide state.
ControlProcess& TheControlProcess();

class Ostrelcontrol {
public:
    explicit Ostrelcontrol(ControlProcess& process = TheControlProcess()) : p_(process) {}
    ~Ostrelcontrol();

    using Out = std::optional<std::u16string>;

    HRESULT OnStartPage(PageContext* page);
    HRESULT OnEndPage();
    HRESULT GetCookie(Out& pVal);
    HRESULT view(int features, int refreshRate, Out& pVal);
    HRESULT TestString(const std::u16string* fileName, const std::u16string* hVal, Out& pVal);
    HRESULT StartOstrel(Out& pVal);
    HRESULT QuitOstrel(Out& pVal);
    HRESULT SuspendFile(int jobId, Out& pVal);
    HRESULT Connect(Out& pVal);
    HRESULT ResumeFile(int jobId, Out& pVal);
    HRESULT Detach(Out& pVal);
    HRESULT DeleteFile(int jobId, Out& pVal);
    HRESULT SuspendOstrel(Out& pVal);
    HRESULT ResumeOstrel(Out& pVal);
    HRESULT RequeueFile(int jobId, Out& pVal);
    HRESULT MoveFile(int destTaskId, int jobId, Out& pVal);
    HRESULT GetOstrelStatus(Out& pVal);
    HRESULT SuspendTask(int taskId, Out& pVal);
    HRESULT ResumeTask(int taskId, Out& pVal);
    HRESULT GetDestForMove(int jobId, Out& pVal);
    HRESULT ServerReadFile(const std::u16string* fileName, uint32_t sizeToRead,
                           uint32_t indexFromByte, Out& pVal);

    // Writes one text to the page (cut to 4095 characters, as a formatted
    // write was).
    void WritePage(std::u16string_view text);

private:
    void SetLock();
    void ReleaseLock();
    HRESULT Command(const char16_t* method, int code, int number, int param, Out& pVal);

    ControlProcess& p_;
    PageContext* page_ = nullptr;
    bool started_ = false;
    bool holdsGate_ = false;
};

} // namespace ostrel
