// A process that takes part in the message queue for the tests, following a
// script given as arguments:
//   queue_peer <new|old> <comms id> <step>...
// Steps:
//   open | close
//   send:<dest>:<text>          send with a 5000 ms time-out; must give 0
//   send0:<dest>:<text>         send with a time-out of 0; must give 0
//   recv:<text>                 receive within 60000 ms (a loaded machine can
//                               hold a peer back for seconds); must be that text
//   set:<event> | wait:<event>  named auto-reset events shared with the test
//   hang-holding-mutex:<event>  waits inside the queue with its mutex held,
//                               sets the event and never returns
// Exit code 0 when every step went as expected, else 10 + the failing step.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "KxCommsLink.h"
#include "KxMessageQueue.h"
#include "platform/clock.h"
#include "platform/named.h"

namespace {

bool g_old = false;
std::string g_hang_event;

KxErrors::KxErrorT Open(int id) {
    return g_old ? KxLegacyCommsNS::VdOpenComms(id) : VdOpenComms(id);
}
KxErrors::KxErrorT Send(const char* text, uint32_t dest, uint32_t timeoutMs = 5000) {
    return g_old ? KxLegacyCommsNS::VdSendMessage(text, timeoutMs, dest)
                 : VdSendMessage(text, timeoutMs, dest);
}
KxErrors::KxErrorT Receive(char* buf, int size) {
    return g_old ? KxLegacyCommsNS::VdReceiveMessage(buf, size, 60000)
                 : VdReceiveMessage(buf, size, 60000);
}
void Close() {
    g_old ? KxLegacyCommsNS::VdCloseComms() : VdCloseComms();
}

[[noreturn]] void SignalAndHang() {
    if (auto ev = plat::NamedEvent::create(g_hang_event, false, false)) ev->set();
    for (;;)
        plat::sleep_ms(1000);
}

int HangInside(const char*, int) {
    SignalAndHang();
}

bool Step(const std::string& step, int id) {
    const auto colon = step.find(':');
    const std::string verb = step.substr(0, colon);
    const std::string arg = colon == std::string::npos ? "" : step.substr(colon + 1);
    if (verb == "open") return Open(id) == 0;
    if (verb == "close") {
        Close();
        return true;
    }
    if (verb == "send" || verb == "send0") {
        const auto c2 = arg.find(':');
        return Send(arg.substr(c2 + 1).c_str(), static_cast<uint32_t>(std::atoi(arg.c_str())),
                    verb == "send0" ? 0 : 5000) == 0;
    }
    if (verb == "recv") {
        char buf[256];
        const auto r = Receive(buf, sizeof buf);
        if (r != 0 || arg != buf) {
            std::fprintf(stderr, "queue_peer %d: receive gave %d <%s>, expected <%s>\n", id, r, buf,
                         arg.c_str());
            return false;
        }
        return true;
    }
    if (verb == "set" || verb == "wait") {
        auto ev = plat::NamedEvent::create(arg, false, false);
        if (!ev) return false;
        if (verb == "set") {
            ev->set();
            return true;
        }
        return plat::wait(*ev, 60000) == plat::kWaitObject0;
    }
    if (verb == "hang-holding-mutex") {
        g_hang_event = arg;
        VdHavePendingMessage(HangInside, 0);
        return false;
    }
    return false;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::string gen = argv[1];
    g_old = gen == "old";
    const int id = std::atoi(argv[2]);
    for (int i = 3; i < argc; ++i) {
        if (!Step(argv[i], id)) {
            std::fprintf(stderr, "queue_peer %d: step %s failed\n", id, argv[i]);
            return 10 + i;
        }
    }
    return 0;
}
