// Feeds arbitrary bytes to the helper's line reader in chunks of varying
// size and every line to the command dispatcher, with settings that name no
// program (nothing is started). The lines must give back the input.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/desktop_windows.h"
#include "sidekick/command_server.h"
#include "sidekick/log.h"
#include "sidekick/process_control.h"

namespace {

class CountingBrowser : public sidekick::BrowserSink {
public:
    void SetPosition(int, int, int width, int height) override {
        if (width < 0 || height < 0) std::abort();
    }
    void SetVisible(bool) override {}
    void SetUrl(const std::string&) override {}
};

struct World {
    World() {
        log.SetPath("/dev/null");
        // A settings file that cannot be read: reloads keep the empty list.
        (void)settings.Load("/dev/null/sidekickgui.ini", 0, "=");
    }
    sidekick::Log log;
    CPrefsFile settings;
    std::unique_ptr<plat::DesktopWindows> windows = plat::open_desktop_windows();
    sidekick::ProcessControl processes{settings, log, *windows};
    CountingBrowser browser;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World* world = [] {
        ::unsetenv("DISPLAY");
        return new World;
    }();
    if (size == 0) return 0;
    const std::size_t chunk = 1 + data[0] % 64;
    const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::size_t at = 0;
    sidekick::LineReader reader([&](char* out, std::size_t room) -> long {
        const std::size_t n = std::min({chunk, room, input.size() - at});
        input.copy(out, n, at);
        at += n;
        return static_cast<long>(n);
    });
    std::string replies;
    sidekick::Dispatcher dispatcher(world->settings, world->log, world->processes, &world->browser,
                                    nullptr, "/dev/null", 0.1,
                                    [&replies](const std::string& r) { replies += r; });
    std::string seen;
    for (std::string line; !(line = reader.ReadLine()).empty();) {
        seen += line;
        (void)sidekick::Printable(line);
        std::size_t b = 0, e = line.size();
        while (b < e && std::isspace(static_cast<unsigned char>(line[b])))
            ++b;
        while (e > b && std::isspace(static_cast<unsigned char>(line[e - 1])))
            --e;
        dispatcher.Handle(line.substr(b, e - b));
    }
    if (seen != input) std::abort();
    return 0;
}
