// The load-balancing process: no arguments, no window. The engine reaches it
// over "\\.\pipe\Spreader Pipe"; see balancer/Spreader.h for its life.
//
// PLATE_SPREADER_WAIT_MS, when set to a number, shortens every wait of the
// process but the world lock's to at most that many milliseconds (tests).
#include <cstdlib>
#include <string>

#include "balancer/SPLog.h"
#include "balancer/SPPipeEnd.h"
#include "balancer/Spreader.h"

namespace {

void ShortenWaits() {
    const char* value = std::getenv("PLATE_SPREADER_WAIT_MS");
    if (!value || !*value) return;
    char* end = nullptr;
    const unsigned long ms = std::strtoul(value, &end, 10);
    if (*end != '\0' || ms == 0 || ms > 60000) return;
    auto cap = [ms](uint32_t& wait) {
        if (wait > ms) wait = uint32_t(ms);
    };
    spreader::SpreaderTimings& t = spreader::SPTimings();
    cap(t.loopSleepMs);
    cap(t.idleSleepMs);
    cap(t.splitSettleMs);
    cap(t.renewPauseMs);
    cap(t.requestPauseMs);
    cap(t.commsRetryMs);
    spreader::SPPipeTimings& p = spreader::SPPipeWaits();
    cap(p.readyWaitMs);
    cap(p.worldCheckMs);
    cap(p.sendWaitMs);
}

} // namespace

int main() {
    ShortenWaits();
    spreader::SPInstallJobNameMasks();
    spreader::PipeEngineLink link;
    return spreader::SpreaderMain(link);
}
