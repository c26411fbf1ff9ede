#include "ostrel/Control.h"

#include <strings.h>
#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "ostrel/Utf8.h"
#include "ostrel/Views.h"
#include "platform/clock.h"
#include "platform/host_name.h"
#include "platform/uuid.h"

namespace ostrel {

namespace {

constexpr std::size_t kWriteChars = 4095;
constexpr std::size_t kFileNameChars = 1024;
constexpr std::size_t kReadChunk = 16384;

// An 8-bit text (UTF-8) as a wide one.
std::u16string W(const std::string& s) {
    return Utf16(s);
}

std::u16string Num(long v) {
    return W(std::to_string(v));
}

// The real path of an existing file or folder, "" when there is none.
std::string RealPath(const std::string& path) {
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

// A queue's folder as a path: "\\" read as "/", a relative folder taken
// below the spool home.
std::string QueueFolder(const QueueItem& q) {
    std::string folder = Utf8(q.folder);
    for (char& c : folder)
        if (c == '\\') c = '/';
    const char* home = std::getenv("OstrelHOME");
    if (!folder.empty() && folder[0] != '/' && home && *home)
        folder = std::string(home) + "/" + folder;
    return folder;
}

std::u16string CookieExpiry() {
    const std::time_t when = std::time(nullptr) + 365 * 24 * 3600;
    std::tm tm{};
    ::gmtime_r(&when, &tm);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return W(text);
}

} // namespace

ControlProcess::ControlProcess() = default;

ControlProcess::~ControlProcess() {
    link.Call(1);
}

bool ControlProcess::EnterGate() {
    std::unique_lock<std::mutex> g(gateLock_);
    const std::thread::id self = std::this_thread::get_id();
    // Mends a hang: the gate is a mutex owned by the thread that holds it, so
    // a second page object started on that thread enters again instead of
    // waiting for itself for ever; the gate is free when every entry has left.
    if (gateDepth_ > 0 && gateOwner_ == self) {
        ++gateDepth_;
        return true;
    }
    gateFree_.wait(g, [this] { return gateDepth_ == 0; });
    gateOwner_ = self;
    gateDepth_ = 1;
    pageInProgress_ = true;
    return true;
}

void ControlProcess::LeaveGate() {
    plat::sleep_ms(5);
    {
        std::lock_guard<std::mutex> g(gateLock_);
        if (gateDepth_ > 0 && --gateDepth_ > 0) return;
        gateOwner_ = std::thread::id();
        pageInProgress_ = false;
    }
    gateFree_.notify_one();
}

ControlProcess& TheControlProcess() {
    static ControlProcess process;
    return process;
}

Ostrelcontrol::~Ostrelcontrol() {
    // Mends a hang: an object released without its OnEndPage would leave the
    // gate held, and every later page would wait for it for ever.
    if (holdsGate_) OnEndPage();
}

void Ostrelcontrol::WritePage(std::u16string_view text) {
    if (page_) page_->Write(text.substr(0, kWriteChars));
}

HRESULT Ostrelcontrol::OnStartPage(PageContext* page) {
    if (!page) return E_POINTER;
    // Mends a hang: a second OnStartPage on the same object enters the gate
    // only once, since its one OnEndPage leaves it only once; otherwise the
    // gate would stay held and every later page wait for it for ever.
    if (!holdsGate_) {
        if (!p_.EnterGate()) return E_POINTER;
        holdsGate_ = true;
    }
    if (const HRESULT r = page->Attach(); r != S_OK) return r;
    page_ = page;
    started_ = true;
    return S_OK;
}

HRESULT Ostrelcontrol::OnEndPage() {
    started_ = false;
    page_ = nullptr;
    if (holdsGate_) {
        holdsGate_ = false;
        p_.LeaveGate();
    }
    return S_OK;
}

void Ostrelcontrol::SetLock() {
    bool expected = false;
    if (p_.commandLock.compare_exchange_strong(expected, true)) return;
    WritePage(u"<BR>ALT: Ostrelcontrol::SetLock() DLL is in use by another user, max time out in "
              u"180 seconds, retrying");
    for (uint32_t waited = 0; waited < p_.settings.lockTimeoutMs;) {
        plat::sleep_ms(p_.settings.lockPollMs);
        waited += p_.settings.lockPollMs ? p_.settings.lockPollMs : 1;
        expected = false;
        if (p_.commandLock.compare_exchange_strong(expected, true)) return;
        WritePage(u".");
    }
    WritePage(u"<BR>ALT: Ostrelcontrol::SetLock() 180 seconds have passed without lock release, "
              u"lock ignored.");
    p_.commandLock = true;
}

void Ostrelcontrol::ReleaseLock() {
    p_.commandLock = false;
}

HRESULT Ostrelcontrol::GetCookie(Out& pVal) {
    if (!started_ || !page_) return S_OK;
    std::u16string value;
    if (const HRESULT r = page_->RequestCookie(u"GUID", value); r != S_OK) return r;
    if (!value.empty()) {
        pVal = value;
        return S_OK;
    }
    plat::GUID g{};
    plat::uuid_create(g);
    char text[64];
    std::snprintf(text, sizeof text, "%X%X%X%X%X%X%X%X%X%X%X", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5],
                  g.Data4[6], g.Data4[7]);
    const std::u16string id = W(text);
    // Mends a cookie that expires at once: the fixed date of 2010 lies in
    // the past, so every page made a new user; the cookie is kept for a
    // year instead. "Path=/" mends the same loss across folders: without it
    // a browser keeps the cookie for the page's own folder only, and a page
    // in another folder would make a new user again.
    if (const HRESULT r =
            page_->SetResponseCookie(u"GUID", id, u"; expires=" + CookieExpiry() + u"; Path=/");
        r != S_OK)
        return r;
    pVal = id;
    return S_OK;
}

HRESULT Ostrelcontrol::view(int features, int refreshRate, Out&) {
    p_.interactiveView = features != 0;
    p_.fileLinks = features == 2;
    std::u16string query;
    if (page_)
        if (const HRESULT r = page_->ServerVariable(u"QUERY_STRING", query); r != S_OK) return r;
    ViewQuery q;
    ParseViewQuery(query, q);
    const ViewFlags flags{p_.interactiveView != 0, p_.fileLinks != 0};
    RenderMainPage(
        p_.world, [this](std::u16string_view t) { WritePage(t); }, flags, q, refreshRate);
    return S_OK;
}

HRESULT Ostrelcontrol::GetDestForMove(int jobId, Out&) {
    std::u16string query;
    if (page_)
        if (const HRESULT r = page_->ServerVariable(u"QUERY_STRING", query); r != S_OK) return r;
    ViewQuery q;
    ParseViewQuery(query, q);
    const ViewFlags flags{p_.interactiveView != 0, p_.fileLinks != 0};
    RenderMovePage(
        p_.world, [this](std::u16string_view t) { WritePage(t); }, flags, jobId);
    return S_OK;
}

HRESULT Ostrelcontrol::TestString(const std::u16string* fileName, const std::u16string* hVal,
                                  Out& pVal) {
    WritePage(u"<BR>Here = ");
    if (fileName) WritePage(HtmlEscape(*fileName));
    if (hVal) WritePage(HtmlEscape(*hVal));
    pVal = u"Yow";
    return S_OK;
}

HRESULT Ostrelcontrol::StartOstrel(Out&) {
    SetLock();
    ReleaseLock();
    return S_OK;
}

HRESULT Ostrelcontrol::QuitOstrel(Out&) {
    SetLock();
    ReleaseLock();
    return S_OK;
}

HRESULT Ostrelcontrol::Command(const char16_t* method, int code, int number, int param, Out& pVal) {
    const std::u16string name = method;
    const bool engineWide = name == u"SuspendOstrel" || name == u"ResumeOstrel";
    SetLock();
    int error = 0;
    if (p_.linkConnected || name == u"SuspendTask")
        error = p_.link.Send(code, param);
    else
        WritePage(u"<BR>ALT: Ostrelcontrol::" + name +
                  u"() Not connected to Ostrel Workflow server.");
    if (error != 0) {
        std::u16string text = engineWide ? std::u16string() : Num(number) + u" ";
        text += u"<BR>Failed with error = " + Num(error);
        if (error == 2013 && name != u"SuspendOstrel")
            text += u" Comms Timeout, Ostrel NOT responding or NOT running.";
        else if (error == 20 && name == u"ResumeFile")
            text += u" Ostrel comms not open";
        pVal = text;
        if (name == u"DeleteFile" || name == u"RequeueFile" || name == u"MoveFile")
            WritePage(u"<BR>ALT: Ostrelcontrol::" + name + u"() JobID = " + text);
        else if (engineWide)
            WritePage(u"<BR>ALT: Ostrelcontrol::" + name + u"()" + text);
    }
    ReleaseLock();
    return S_OK;
}

HRESULT Ostrelcontrol::SuspendFile(int jobId, Out& pVal) {
    return Command(u"SuspendFile", 30, jobId, jobId, pVal);
}
HRESULT Ostrelcontrol::ResumeFile(int jobId, Out& pVal) {
    return Command(u"ResumeFile", 17, jobId, jobId, pVal);
}
HRESULT Ostrelcontrol::DeleteFile(int jobId, Out& pVal) {
    return Command(u"DeleteFile", 10, jobId, jobId, pVal);
}
HRESULT Ostrelcontrol::RequeueFile(int jobId, Out& pVal) {
    return Command(u"RequeueFile", 12, jobId, jobId, pVal);
}
HRESULT Ostrelcontrol::MoveFile(int destTaskId, int jobId, Out& pVal) {
    return Command(u"MoveFile", 13, jobId, int(uint32_t(destTaskId) << 16) + jobId, pVal);
}
HRESULT Ostrelcontrol::SuspendTask(int taskId, Out& pVal) {
    return Command(u"SuspendTask", 15, taskId, taskId, pVal);
}
HRESULT Ostrelcontrol::ResumeTask(int taskId, Out& pVal) {
    return Command(u"ResumeTask", 16, taskId, taskId, pVal);
}
HRESULT Ostrelcontrol::SuspendOstrel(Out& pVal) {
    return Command(u"SuspendOstrel", 6, 0, 0, pVal);
}
HRESULT Ostrelcontrol::ResumeOstrel(Out& pVal) {
    return Command(u"ResumeOstrel", 7, 0, 0, pVal);
}

HRESULT Ostrelcontrol::GetOstrelStatus(Out& pVal) {
    SetLock();
    WritePage(u"<BR>Checking for Ostrel (OstrelWorkflow v1.5+) engine status.");
    p_.status.suspended = 0;
    p_.status.running = 0;
    p_.status.received = 0;
    plat::sleep_ms(10);
    WritePage(u".");
    (void)p_.link.Send(33, 0x10002);
    for (int i = 0; i < p_.settings.statusPolls; ++i) {
        if (p_.status.received) break;
        WritePage(u".");
        plat::sleep_ms(p_.settings.statusPollMs);
    }
    WritePage(u".<BR>");
    if (p_.status.running) {
        WritePage(u"Ostrel engine is responding and running<BR>");
        WritePage(p_.status.suspended ? u"Ostrel engine processing is currently <font "
                                        u"color=\"#FF0000\">suspended</font> and inactive.<BR>"
                                      : u"Ostrel engine processing currently is <font "
                                        u"color=\"#FF0000\">resumed</font> and active.<BR>");
        ReleaseLock();
        return S_OK;
    }
    const std::u16string text =
        u"Ostrel engine is <font color=\"#FF0000\">NOT responding</font> or NOT running on this "
        u"server " +
        HtmlEscape(W(plat::computer_name())) + u".<BR>";
    WritePage(text);
    pVal = text;
    ReleaseLock();
    return kNotResponding;
}

HRESULT Ostrelcontrol::Connect(Out& pVal) {
    p_.interactiveView = 1;
    auto digit = [this] {
        return Num((p_.status.running ? 1 : 0) + (p_.status.suspended ? 1 : 0));
    };
    // Connect never takes the command lock; it clears it, so that a lock
    // left set does not hold up the status check of a new connection.
    if (p_.linkConnected) {
        Out ignored;
        (void)GetOstrelStatus(ignored);
        pVal = digit();
        ReleaseLock();
        return S_OK;
    }
    const std::u16string name = W(p_.settings.enginePipe);
    const int result = p_.link.Call(0, &name)->result;
    if (result >= 0) {
        WritePage(u" successfully created pipe.<BR>");
    } else {
        const std::u16string text = u"Error connecting to Ostrel. Err = " + Num(result);
        WritePage(u"<BR>ALT: Ostrelcontrol::Connect() failed to connect to Ostrel pipe comms.<BR>" +
                  text);
    }
    p_.link.openResult = result;
    ReleaseLock();
    Out ignored;
    (void)GetOstrelStatus(ignored);
    p_.linkConnected = 1;
    pVal = digit();
    return S_OK;
}

HRESULT Ostrelcontrol::Detach(Out& pVal) {
    if (!p_.linkConnected) {
        WritePage(u"<BR>ALT: Ostrelcontrol::Detach() nothing to detach.");
        return S_OK;
    }
    SetLock();
    const int result = p_.link.Call(1)->result;
    if (result < 0) {
        const std::u16string text = u"Error Detaching to Ostrel. Err = " + Num(result);
        pVal = text;
        WritePage(u"<BR>ALT: Ostrelcontrol::Detach() failed to Detach to Ostrel pipe comms.<BR>" +
                  text);
    } else {
        pVal = u"0";
    }
    p_.linkConnected = 0;
    ReleaseLock();
    return S_OK;
}

HRESULT Ostrelcontrol::ServerReadFile(const std::u16string* fileName, uint32_t sizeToRead,
                                      uint32_t indexFromByte, Out& pVal) {
    SetLock();
    std::string path = fileName ? Utf8(fileName->substr(0, kFileNameChars)) : std::string();
    for (char& c : path)
        if (c == '\\') c = '/';
    // Mends an unsafe read: the page names the file, so an open of any path
    // would hand any file the server may read (the users' passwords among
    // them) to whoever can reach the page. The file view shows the jobs' own
    // files and nothing else: a file is read only when it is the file of a
    // job of the spool's queue, in its queue's folder (after links and ".."
    // are resolved). The users' file never is, wherever it lies.
    // The lists are read into a world of the call's own: the shared one's
    // first-time set-up belongs to the first page, which writes the
    // missing-variable message when it has to.
    CWorld world;
    world.retryPauseMs = p_.world.retryPauseMs;
    world.pause = p_.world.pause;
    world.Refresh(nullptr);
    const std::string real = RealPath(path);
    bool allowed = false;
    if (!real.empty() &&
        ::strcasecmp(real.substr(real.find_last_of('/') + 1).c_str(), "Users.cfg") != 0)
        for (const JobItem& job : world.jobs) {
            if (job.queue < 0 || std::size_t(job.queue) >= world.queues.size()) continue;
            if (job.fileName.find_first_of(u"/\\") != std::u16string::npos) continue;
            const std::string folder = RealPath(QueueFolder(world.queues[job.queue]));
            if (!folder.empty() &&
                real == (folder == "/" ? "" : folder) + "/" + Utf8(job.fileName)) {
                allowed = true;
                break;
            }
        }
    struct stat st {};
    std::FILE* f = allowed && ::stat(real.c_str(), &st) == 0 && S_ISREG(st.st_mode)
                       ? std::fopen(real.c_str(), "rb")
                       : nullptr;
    if (!f) {
        pVal = u"Error: Failed to open file.";
        ReleaseLock();
        return S_OK;
    }
    // Mends an unsafe allocation: SizeToRead comes from the page and may be
    // up to 4 GiB whatever the file holds, while the text ends at the first
    // zero byte. The file is read in chunks into one buffer of kReadChunk
    // bytes and the reading stops at the first zero byte, after SizeToRead
    // bytes or at the end of the file, so the memory taken is bounded by
    // the text returned.
    std::u16string text;
    if (std::fseek(f, long(indexFromByte), SEEK_SET) == 0) {
        unsigned char chunk[kReadChunk];
        for (uint64_t left = sizeToRead; left > 0;) {
            const std::size_t want = std::size_t(std::min<uint64_t>(left, sizeof chunk));
            const std::size_t got = std::fread(chunk, 1, want, f);
            const auto* zero = static_cast<const unsigned char*>(std::memchr(chunk, 0, got));
            const std::size_t keep = zero ? std::size_t(zero - chunk) : got;
            text.append(chunk, chunk + keep);
            if (zero || got < want) break;
            left -= got;
        }
    }
    std::fclose(f);
    pVal = text;
    ReleaseLock();
    return S_OK;
}

} // namespace ostrel
