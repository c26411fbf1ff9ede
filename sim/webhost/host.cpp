/*
 * Serves web pages over HTTP whose content comes from a control object loaded out of a registered
 * module. Configure sets the server's limits and checks the Host header of each request before
 * routing; AddRoutes adds the handlers. A handler that needs the control wraps the request and
 * response in a HostPage, opens a PageObject on it and calls methods by name, while the control
 * writes its output back into the page's body. ControlModule::Load has to succeed before such
 * pages can be served; without a factory they answer 500. Text is UTF-8 on the HTTP side and
 * UTF-16 on the control's side.
 */
#include "host.h"

#include <httplib.h>

#include <strings.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/registry.h"

namespace webhost {

using namespace ostrel;

namespace {

// Reads the unnamed default value of a key under HKEY_LOCAL_MACHINE. A key that is missing, a
// failed read and an empty value all give an empty string, so callers cannot tell them apart.
std::string RegText(const std::string& key) {
    plat::HKEY k = nullptr;
    if (plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, key.c_str(), plat::KEY_READ, &k)) return {};
    char data[4096] = {};
    // One byte less than the zeroed buffer, so the last byte stays zero and the text is terminated
    // even if the stored value is not.
    uint32_t size = sizeof data - 1;
    unsigned long type = 0;
    const uint32_t r = plat::reg_query_value(k, nullptr, &type, data, &size);
    // Closed before the result is looked at, so the handle is released on the failing path too.
    plat::reg_close_key(k);
    return r ? std::string() : std::string(data);
}

// Works in one pass over the input, so the ampersands it inserts are not escaped again. Both kinds
// of quote are covered, which makes the result usable inside attribute values. Bytes of multi-byte
// UTF-8 characters pass through unchanged.
std::string Escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// The page's scripting objects over one request and its response.
class HostPage : public PageContext {
public:
    // Holds references only, so a page must not outlive the handler call that was given the
    // request and response.
    HostPage(const httplib::Request& req, httplib::Response& res) : req_(req), res_(res) {}

    // Splits the Cookie header at semicolons and drops leading spaces: from "a=1; b=2" the name b
    // gives 2. An absent cookie is still S_OK with an empty value, and if a name occurs twice the
    // last one wins because the loop runs to the end.
    HRESULT RequestCookie(std::u16string_view name, std::u16string& value) override {
        value.clear();
        const std::string want = Utf8(name);
        std::istringstream in(req_.get_header_value("Cookie"));
        std::string part;
        while (std::getline(in, part, ';')) {
            const auto b = part.find_first_not_of(' ');
            if (b == std::string::npos) continue;
            part = part.substr(b);
            // Only the first equals sign separates name from value, so a value may contain more of
            // them.
            const auto eq = part.find('=');
            if (eq != std::string::npos && part.substr(0, eq) == want)
                value = Utf16(part.substr(eq + 1));
        }
        return S_OK;
    }
    // Knows QUERY_STRING alone; other names give S_OK and an empty value. The text is cut from the
    // raw request target, so percent escapes are still in place.
    HRESULT ServerVariable(std::u16string_view name, std::u16string& value) override {
        value.clear();
        if (name == u"QUERY_STRING") {
            const auto q = req_.target.find('?');
            if (q != std::string::npos) value = Utf16(req_.target.substr(q + 1));
        }
        return S_OK;
    }
    // Output is gathered here and sent by the handler at the end, so a handler can still put its
    // own markup around it or answer with an error status.
    HRESULT Write(std::u16string_view text) override {
        body += Utf8(text);
        return S_OK;
    }
    HRESULT SetResponseCookie(std::u16string_view name, std::u16string_view value,
                              std::u16string_view attributes) override {
        // The attributes are appended as they come, so the caller has to supply the separator in
        // front of them.
        res_.set_header("Set-Cookie", Utf8(name) + "=" + Utf8(value) + Utf8(attributes));
        return S_OK;
    }
    std::string body;

private:
    const httplib::Request& req_;
    httplib::Response& res_;
};

// One control object for the length of a request; OnEndPage on every path.
class PageObject {
public:
    // Create may return null, and OnStartPage may refuse; either way ok() is false. The control is
    // handed a pointer to the page, so the page must be declared before this object and outlive
    // it.
    PageObject(ControlModule& module, HostPage& page) : object_(module.Create()) {
        if (object_) started_ = object_->OnStartPage(&page) == S_OK;
    }
    // OnEndPage is called even when OnStartPage did not return S_OK. Release comes last because it
    // gives up the reference obtained from Create.
    ~PageObject() {
        if (object_) {
            object_->OnEndPage();
            object_->Release();
        }
    }
    bool ok() const { return object_ && started_; }
    // Use it only after ok() has returned true, since object_ is not tested here. The output is
    // stored whatever the HRESULT says, and is an empty optional when the method set no value.
    HRESULT Call(const char* method, std::vector<Variant> args = {},
                 std::optional<std::u16string>* out = nullptr) {
        std::optional<std::u16string> v;
        const HRESULT r = object_->Invoke(DispidOf(method), args, v);
        if (out) *out = v;
        return r;
    }

private:
    IOstrelcontrol* object_;
    bool started_ = false;
};

// A missing parameter and one that does not start with a number both give 0; trailing text is
// ignored, so "12abc" gives 12.
int32_t Param(const httplib::Request& req, const char* name) {
    return req.has_param(name)
               ? int32_t(std::strtol(req.get_param_value(name).c_str(), nullptr, 10))
               : 0;
}

bool Allowed(const httplib::Request& req) {
    return SameSiteRequest(req.get_header_value("Host"), req.get_header_value("Origin"),
                           req.get_header_value("Referer"), req.get_header_value("Sec-Fetch-Site"));
}

void Refuse(httplib::Response& res) {
    res.status = 403;
    res.set_content("Refused: a command from another site.", "text/plain");
}

// A fixed set of workers over a bounded queue: when the queue is full the
// listener waits (and stops accepting) until a worker takes a connection.
class BoundedPool : public httplib::TaskQueue {
public:
    BoundedPool(std::size_t workers, std::size_t maxQueued)
        : max_(std::max<std::size_t>(1, maxQueued)) {
        // Both numbers are raised to at least one: without a worker no job would run, and with a
        // queue of zero length enqueue would wait until shutdown. The threads start in the
        // constructor body, when all members they use, stopping_ included, are already
        // initialised.
        for (std::size_t i = 0; i < std::max<std::size_t>(1, workers); ++i)
            threads_.emplace_back([this] { Work(); });
    }
    void enqueue(std::function<void()> fn) override {
        std::unique_lock<std::mutex> lock(mutex_);
        // The stop flag also ends this wait, otherwise a listener blocked on a full queue would
        // hang at shutdown.
        notFull_.wait(lock, [&] { return jobs_.size() < max_ || stopping_; });
        jobs_.push_back(std::move(fn));
        notEmpty_.notify_one();
    }
    void shutdown() override {
        {
            // The flag changes under the mutex so that a thread which has just tested its
            // condition and is about to sleep cannot miss the wake-up that follows.
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        notEmpty_.notify_all();
        notFull_.notify_all();
        // A std::thread destroyed while still joinable ends the program, so each one is joined
        // before the vector is cleared. This waits for running jobs to finish.
        for (std::thread& t : threads_)
            t.join();
        threads_.clear();
    }

private:
    void Work() {
        for (;;) {
            std::function<void()> fn;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                notEmpty_.wait(lock, [&] { return !jobs_.empty() || stopping_; });
                // Reached with an empty queue only when stopping. Jobs still queued at shutdown
                // are therefore run first, and the worker leaves once nothing remains.
                if (jobs_.empty()) return;
                fn = std::move(jobs_.front());
                jobs_.pop_front();
                notFull_.notify_one();
            }
            // Runs after the lock is released, so a slow request does not hold up the other
            // workers or the listener.
            fn();
        }
    }

    const std::size_t max_;
    std::mutex mutex_;
    std::condition_variable notEmpty_, notFull_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    bool stopping_ = false;
};

// The page's text for a command that went through: what was asked of the
// engine. The control itself writes why a command did not.
std::string Confirmation(const std::string& ctrl, int32_t job, int32_t task, int32_t dest) {
    const std::string j = std::to_string(job), t = std::to_string(task);
    if (ctrl == "SuspendFile") return "Job " + j + ": suspend sent to Ostrel.";
    if (ctrl == "ResumeFile") return "Job " + j + ": resume sent to Ostrel.";
    if (ctrl == "DeleteFile") return "Job " + j + ": delete sent to Ostrel.";
    if (ctrl == "RequeueFile") return "Job " + j + ": requeue sent to Ostrel.";
    if (ctrl == "MoveFile")
        return "Job " + j + ": move to queue " + std::to_string(dest) + " sent to Ostrel.";
    if (ctrl == "SuspendTask") return "Queue " + t + ": suspend sent to Ostrel.";
    if (ctrl == "ResumeTask") return "Queue " + t + ": resume sent to Ostrel.";
    if (ctrl == "SuspendOstrel") return "Suspend of all processing sent to Ostrel.";
    if (ctrl == "ResumeOstrel") return "Resume of all processing sent to Ostrel.";
    if (ctrl == "Detach") return "Detached from Ostrel.";
    // Commands without a confirmation, such as Connect, GetDestForMove and GetOstrelStatus, end
    // here; the caller adds nothing for an empty text.
    return {};
}

// A text of the control shown on the page: escaped, its line breaks kept.
std::string ControlText(const std::string& text) {
    // Everything is escaped first and then only the exact upper-case BR tag is restored, so other
    // markup in the text stays inert. The 10 is the length of the escaped tag, and the loop ends
    // because the restored tag no longer matches.
    std::string out = Escape(text);
    for (std::size_t at; (at = out.find("&lt;BR&gt;")) != std::string::npos;)
        out.replace(at, 10, "<BR>");
    return out;
}

// One text serves both script addresses. Its updateURL joins parameters with semicolons, so page
// a.asp with rest x=1, unscrolled, becomes a.asp?offsetx=0;offsety=0;x=1.
constexpr const char* kScripts = R"(// Stand-in page scripts.
function IsNavigator() { return false; }
var docOffsetX = 0, docOffsetY = 0;
function SetDocOffset(x, y) { docOffsetX = x; docOffsetY = y; }
function GetDocOffsetX() { return docOffsetX; }
function GetDocOffsetY() { return docOffsetY; }
function queryLocation() {}
function updateLocation() {}
function updateURL(page, rest) {
  window.location = page + '?offsetx=' + window.scrollX + ';offsety=' + window.scrollY + ';' + rest;
}
function show_links(what) {
  var parts = what.split('^');
  window.status = 'Job ' + parts[0];
}
)";

constexpr const char* kStyles = R"(/* Stand-in style sheet. */
#OstrelJobStyle, #OstrelTargetStyle { color: #000000; }
#OstrelJobSuspendedStyle, #OstrelTargetSuspendedStyle { color: #808080; }
#OstrelJobActiveStyle { color: #006000; }
#OstrelJobErrorStyle { color: #C00000; }
#OstrelJobSettlingStyle, #OstrelJobMovingOutStyle { color: #000080; }
)";

// A 1x1 GIF, the stand-in of every picture.
const std::string kPicture("GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff!"
                           "\xf9\x04\x01\x00\x00\x00\x00,\x00\x00\x00\x00\x01\x00\x01\x00\x00"
                           "\x02\x02\x44\x01\x00;",
                           43);

} // namespace

// Joins a surrogate pair into one code point before encoding: D83D DE00 becomes 0x10000 + 0xF400 +
// 0x200 = 0x1F600, written as the bytes F0 9F 98 80. The ++i inside the sum consumes the second
// half of the pair.
std::string Utf8(std::u16string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        uint32_t c = s[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
            s[i + 1] < 0xE000)
            c = 0x10000 + ((c - 0xD800) << 10) + (s[++i] - 0xDC00);
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | c >> 6);
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | c >> 12);
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | c >> 18);
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Decodes leniently and does not fail: a stray continuation byte or a broken sequence becomes
// U+FFFD. For example E2 82 AC gives 0x20AC, while E2 82 41 gives U+FFFD followed by A.
std::u16string Utf16(std::string_view s) {
    std::u16string out;
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char b = static_cast<unsigned char>(s[i]);
        uint32_t c = b;
        int extra = 0;
        if (b >= 0xF0 && b < 0xF8) {
            c = b & 0x07;
            extra = 3;
        } else if (b >= 0xE0) {
            c = b & 0x0F;
            extra = 2;
        } else if (b >= 0xC0) {
            c = b & 0x1F;
            extra = 1;
        } else if (b >= 0x80) {
            c = 0xFFFD;
        }
        ++i;
        for (int k = 0; k < extra; ++k, ++i) {
            // The byte that breaks a sequence is not consumed, so the outer loop reads it again as
            // the start of the next character.
            if (i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
                c = 0xFFFD;
                break;
            }
            c = c << 6 | (static_cast<unsigned char>(s[i]) & 0x3F);
        }
        if (c >= 0x10000 && c < 0x110000) {
            // Beyond 16 bits a character needs a surrogate pair: 0x1F600 less 0x10000 is 0xF600,
            // which splits into D83D and DE00.
            c -= 0x10000;
            out += char16_t(0xD800 + (c >> 10));
            out += char16_t(0xDC00 + (c & 0x3FF));
        } else {
            out += char16_t(c > 0xFFFF ? 0xFFFD : c);
        }
    }
    return out;
}

// Each header that is present must agree with this host; an empty one is passed over, as when a
// user types the address. A Sec-Fetch-Site of "same-site" is refused too, since only "same-origin"
// and "none" are accepted.
bool SameSiteRequest(const std::string& host, const std::string& origin, const std::string& referer,
                     const std::string& fetchSite) {
    if (!fetchSite.empty() && fetchSite != "same-origin" && fetchSite != "none") return false;
    const std::string self = "http://" + host;
    if (!origin.empty() && origin != self) return false;
    // The slash after the host matters: without it a Host of a:80 would also match a referer from
    // a:8080.
    if (!referer.empty() && referer != self && referer.rfind(self + "/", 0) != 0) return false;
    return true;
}

// Name and port must both fit. A header without a port counts as port 80, so with the server on
// 8080 "box:8080" can pass but plain "box" cannot. Listed names are compared without regard to
// case.
bool HostAllowed(const std::string& hostHeader, int port, const std::vector<std::string>& allowed) {
    if (hostHeader.empty() || port <= 0) return false;
    std::string name = hostHeader;
    int given = 80;
    const std::size_t colon = name.rfind(':');
    if (colon != std::string::npos) {
        const std::string digits = name.substr(colon + 1);
        // At most five digits, so the conversion below cannot overflow an int.
        if (digits.empty() || digits.size() > 5 ||
            digits.find_first_not_of("0123456789") != std::string::npos)
            return false;
        given = std::atoi(digits.c_str());
        name.resize(colon);
    }
    if (given != port || name.empty()) return false;
    if (name == "127.0.0.1") return true;
    for (const std::string& a : allowed)
        if (!a.empty() && ::strcasecmp(a.c_str(), name.c_str()) == 0) return true;
    return false;
}

// The port is captured by reference and read at each request, so it may be filled in after this
// call, but the variable must outlive the server. While it is zero or negative each request is
// refused.
void Configure(httplib::Server& server, const HostOptions& options, const int& port) {
    const std::size_t workers = options.workers, queued = options.maxQueued;
    // The server takes ownership of the returned pool. The two numbers are copied into the lambda,
    // so options need not stay alive for it.
    server.new_task_queue = [workers, queued] { return new BoundedPool(workers, queued); };
    server.set_read_timeout(options.readTimeoutSec, 0);
    server.set_write_timeout(options.readTimeoutSec, 0);
    server.set_keep_alive_timeout(options.idleTimeoutSec);
    server.set_payload_max_length(options.maxBodyBytes);
    const std::vector<std::string> allowed = options.allowedHosts;
    server.set_pre_routing_handler(
        [allowed, &port](const httplib::Request& req, httplib::Response& res) {
            // Unhandled lets the request go on to its route; Handled ends it here with the 421
            // answer, before a route handler runs.
            if (HostAllowed(req.get_header_value("Host"), port, allowed))
                return httplib::Server::HandlerResponse::Unhandled;
            res.status = 421;
            res.set_content("Refused: this host answers only for its own address.", "text/plain");
            return httplib::Server::HandlerResponse::Handled;
        });
}

std::string RegisteredModulePath() {
    // Two steps: the program id leads to a class id, and that key's InprocServer32 entry holds the
    // module path. An empty result means that one of the two is not registered.
    const std::string clsid = RegText(std::string("Software\\Classes\\") + kProgId + "\\CLSID");
    if (clsid.empty()) return {};
    return RegText("Software\\Classes\\CLSID\\" + clsid + "\\InprocServer32");
}

// When no path is registered, the module is loaded by its plain name and asked to register itself,
// after which the path is read again. The final load goes through the registered path in both
// cases. On failure the reason is left in error.
bool ControlModule::Load(std::string& error) {
    std::string path = RegisteredModulePath();
    if (path.empty()) {
        plat::Module m;
        if (!m.load("Ostrel.dll")) {
            error = "cannot load Ostrel: " + m.error();
            return false;
        }
        auto reg = m.function<DllRegisterServerFn>("DllRegisterServer");
        if (!reg || reg() != S_OK) {
            error = "Ostrel did not register";
            return false;
        }
        path = RegisteredModulePath();
    }
    if (!module_.load(path)) {
        error = "cannot load " + path + ": " + module_.error();
        return false;
    }
    auto get = module_.function<DllGetClassObjectFn>("DllGetClassObject");
    void* out = nullptr;
    if (!get || get(&kClsidOstrelcontrol, &kIidIClassFactory, &out) != S_OK) {
        error = "no class object in " + path;
        return false;
    }
    // This reference belongs to the ControlModule and is released in its destructor.
    factory_ = static_cast<IClassFactory*>(out);
    return true;
}

// The caller owns the returned reference and must release it, as PageObject does. Null means that
// Load has not succeeded or that the factory refused.
IOstrelcontrol* ControlModule::Create() {
    IOstrelcontrol* object = nullptr;
    if (!factory_ || factory_->CreateInstance(kIidIOstrelcontrol, &object) != S_OK) return nullptr;
    return object;
}

ControlModule::~ControlModule() {
    if (factory_) factory_->Release();
}

// The handlers keep a reference to module, which must outlive the server; the options are copied
// where they are needed.
void AddRoutes(httplib::Server& server, ControlModule& module, const HostOptions& options) {
    server.Get("/ostrelviewer.asp",
               [&module, options](const httplib::Request& req, httplib::Response& res) {
                   HostPage page(req, res);
                   {
                       // The inner block ends the control object before body is read, so whatever
                       // it writes in OnEndPage still reaches the response.
                       PageObject o(module, page);
                       if (!o.ok()) {
                           res.status = 500;
                           return;
                       }
                       // The cookie is read and the connection made before the view is drawn. The
                       // return values are not examined; the page shows what the control wrote.
                       o.Call("GetCookie");
                       o.Call("Connect");
                       o.Call("view", {options.features, options.refreshRate});
                   }
                   res.set_content("<!DOCTYPE html>\r\n<HTML>\r\n" + page.body + "</HTML>\r\n",
                                   "text/html; charset=utf-8");
               });

    server.Get("/ostrelviewercontrol/ostrelviewercontrol.asp",
               [&module](const httplib::Request& req, httplib::Response& res) {
                   // These commands arrive as plain GET requests that a link elsewhere could
                   // trigger, so the check comes before a control object is created.
                   if (!Allowed(req)) return Refuse(res);
                   HostPage page(req, res);
                   const std::string ctrl = req.get_param_value("ctrl");
                   std::optional<std::u16string> result;
                   {
                       PageObject o(module, page);
                       if (!o.ok()) {
                           res.status = 500;
                           return;
                       }
                       const int32_t job = Param(req, "JobID");
                       const int32_t task = Param(req, "TaskID");
                       // Without a DestID the TaskID serves as the destination.
                       const int32_t dest = req.has_param("DestID") ? Param(req, "DestID") : task;
                       // The name from the request is compared with a fixed list, so no other
                       // method of the control can be reached; the rest get 404. MoveFile takes
                       // the destination first: JobID 12 with DestID 5 is passed as 5, 12.
                       if (ctrl == "SuspendFile" || ctrl == "ResumeFile" || ctrl == "DeleteFile" ||
                           ctrl == "RequeueFile" || ctrl == "GetDestForMove")
                           o.Call(ctrl.c_str(), {job}, &result);
                       else if (ctrl == "SuspendTask" || ctrl == "ResumeTask")
                           o.Call(ctrl.c_str(), {task}, &result);
                       else if (ctrl == "MoveFile")
                           o.Call("MoveFile", {dest, job}, &result);
                       else if (ctrl == "SuspendOstrel" || ctrl == "ResumeOstrel" ||
                                ctrl == "GetOstrelStatus" || ctrl == "Connect" || ctrl == "Detach")
                           o.Call(ctrl.c_str(), {}, &result);
                       else {
                           res.status = 404;
                           return;
                       }
                   }
                   // The phrases searched for below are the control's own wording; if that
                   // changes, an unconnected command would be confirmed as sent.
                   std::string body = page.body;
                   // Why a command did not run, or what it asked of the engine.
                   const bool notConnected =
                       body.find("Not connected to Ostrel Workflow server.") != std::string::npos ||
                       body.find("nothing to detach") != std::string::npos;
                   // A non-empty result is treated as a message to show, except from Connect, and
                   // from Detach when it is "0". Results of GetDestForMove and GetOstrelStatus
                   // take the same path.
                   const bool failed = result && !result->empty() && ctrl != "Connect" &&
                                       !(ctrl == "Detach" && *result == u"0");
                   if (failed) {
                       // The control may already have written this message to the page, in which
                       // case it is not added a second time.
                       if (body.find(Utf8(*result)) == std::string::npos)
                           body += "<BR>" + ControlText(Utf8(*result));
                   } else if (!notConnected) {
                       const std::string done = Confirmation(
                           ctrl, Param(req, "JobID"), Param(req, "TaskID"),
                           req.has_param("DestID") ? Param(req, "DestID") : Param(req, "TaskID"));
                       if (!done.empty()) body += "<BR>" + done;
                   }
                   body += "<BR><a href='../ostrelviewer.asp'>Back to the queues</a>\r\n";
                   res.set_content("<!DOCTYPE html>\r\n<HTML>\r\n" + body + "</HTML>\r\n",
                                   "text/html; charset=utf-8");
               });

    server.Get("/ostrelViewercontrol/ostrelViewercontrolView.asp",
               [&module](const httplib::Request& req, httplib::Response& res) {
                   if (!Allowed(req)) return Refuse(res);
                   HostPage page(req, res);
                   std::optional<std::u16string> text;
                   {
                       PageObject o(module, page);
                       if (!o.ok()) {
                           res.status = 500;
                           return;
                       }
                       const std::u16string file = Utf16(req.get_param_value("filepath") + "/" +
                                                         req.get_param_value("Ostrelfile"));
                       o.Call("ServerReadFile", {file, uint32_t(16384), uint32_t(0)}, &text);
                   }
                   // The control gives the file's bytes one character each.
                   std::string bytes;
                   // A character above 0xFF has no single byte and becomes a question mark. If the
                   // call gave no text, the page shows an empty block.
                   if (text)
                       for (char16_t c : *text)
                           bytes += c < 0x100 ? char(c) : '?';
                   res.set_content("<!DOCTYPE html>\r\n<HTML><BODY><PRE>" + Escape(bytes) +
                                       "</PRE></BODY></HTML>\r\n",
                                   "text/html; charset=utf-8");
               });

    server.Get("/ostrelstyles.css", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(kStyles, "text/css");
    });
    for (const char* script : {"/Ostrelupdate.js", "/ClientJava/controlpopuplinks.js"})
        server.Get(script, [](const httplib::Request&, httplib::Response& res) {
            res.set_content(kScripts, "text/javascript");
        });
    server.Get(R"(/ostrelimages/[A-Za-z0-9_]+\.gif)",
               [](const httplib::Request&, httplib::Response& res) {
                   res.set_content(kPicture, "image/gif");
               });
    // Queue pictures, read-only from the workflow folder; a plain name only.
    server.Get(R"(/Workflow/Workflow/([A-Za-z0-9_. -]+))",
               [](const httplib::Request& req, httplib::Response& res) {
                   const char* home = std::getenv("WORKFLOWHOME");
                   const std::string name = req.matches[1];
                   // The route's pattern admits no slash but does admit dots, so this test is what
                   // keeps a name from pointing to the parent folder. An unset WORKFLOWHOME gives
                   // the same 404 as a missing file.
                   if (!home || name.find("..") != std::string::npos) {
                       res.status = 404;
                       return;
                   }
                   std::ifstream in(std::string(home) + "/Workflow/" + name, std::ios::binary);
                   if (!in) {
                       res.status = 404;
                       return;
                   }
                   std::stringstream bytes;
                   bytes << in.rdbuf();
                   res.set_content(bytes.str(), "application/octet-stream");
               });
}

} // namespace webhost
