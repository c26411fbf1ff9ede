// A program that holds a presence name for the imager's tests, as the test
// host or the console holds its window class: it announces the name given
// as its argument and ends when asked to close (or after a minute); with a
// second argument "stay" it does not close when asked.
#include <atomic>
#include <string_view>

#include "platform/clock.h"
#include "platform/presence.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    std::atomic<bool> close{false};
    const bool stay = argc > 2 && std::string_view(argv[2]) == "stay";
    auto presence = plat::Presence::announce(argv[1], "holder", [&](plat::PresenceRequest r) {
        if (r == plat::PresenceRequest::Close && !stay) close = true;
    });
    if (!presence) return 3;
    for (int i = 0; i < 1200 && !close; ++i)
        plat::sleep_ms(50);
    return 0;
}
