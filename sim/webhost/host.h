#pragma once
// The stand-in web server for the web control: pages that create one
// control object per request, as script pages would, and the static files
// the pages refer to.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ostrel/Module.h"
#include "platform/module.h"

namespace httplib {
class Server;
}

namespace webhost {

struct HostOptions {
    int features = 1;    // the view's Features (0 plain, 1 command links, 2 file links)
    int refreshRate = 0; // the view's RefreshRate
    // Names besides the listening address that a request's Host may give
    // (with the listening port), e.g. "localhost".
    std::vector<std::string> allowedHosts;
    // Workers enough for many pages with their style sheet, scripts and
    // pictures; connections beyond them wait in a bounded queue (the
    // listener stops accepting while it is full).
    std::size_t workers = 64;
    std::size_t maxQueued = 256;
    // A connection that sends nothing for this long is closed, so idle or
    // half-open connections free their workers.
    int idleTimeoutSec = 5;
    int readTimeoutSec = 5;
    // The largest request body taken: the pages post no forms, so this is
    // ample for any; a larger body is answered 413 and not kept.
    std::size_t maxBodyBytes = 64 * 1024;
};

// True when a request's Host header names the address the host listens on
// (127.0.0.1) or one of `allowed` (case ignored), with the listening port
// (80 when the header gives none). Any other Host is refused (421), so a
// page of another site cannot reach the host under a name of its own.
bool HostAllowed(const std::string& hostHeader, int port, const std::vector<std::string>& allowed);

// Sets the host's time-outs, workers, queue, body limit and the Host check
// on `server`; `port` is read when requests come (set once bound).
void Configure(httplib::Server& server, const HostOptions& options, const int& port);

// The control's module found through its registered keys; registered first
// (by loading "Ostrel.dll" by name) when the keys are missing.
class ControlModule {
public:
    bool Load(std::string& error);
    // A new object, or null.
    ostrel::IOstrelcontrol* Create();
    ~ControlModule();

private:
    plat::Module module_;
    ostrel::IClassFactory* factory_ = nullptr;
};

// Registry: the module path registered for the control's ProgID, or "".
std::string RegisteredModulePath();

// True when a request may run a command or read a file: no Origin,
// Referer or Sec-Fetch-Site that names another site than `host`.
bool SameSiteRequest(const std::string& host, const std::string& origin, const std::string& referer,
                     const std::string& fetchSite);

// Adds the pages and files to `server`.
void AddRoutes(httplib::Server& server, ControlModule& module, const HostOptions& options);

// UTF-16 to UTF-8 and back.
std::string Utf8(std::u16string_view text);
std::u16string Utf16(std::string_view text);

} // namespace webhost
