// Another program instance for the tests of the SCSI layer.
//
//   ptscsi_peer hold READY-EVENT RELEASE-EVENT
//       takes "PlaterunwSCSILock", sets READY-EVENT, keeps the lock until
//       RELEASE-EVENT is set (at most 60 s) and exits 0.
//   ptscsi_peer open PROBE
//       ptScsiOpen(0, 7, 6, PROBE != 0); with the connection open, one
//       INQUIRY; exits 0 when both succeed, 1 when the open gives 2021, 2
//       for any other failure.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/clock.h"
#include "platform/named.h"
#include "platform/sync.h"
#include "ptscsi.h"

namespace {

int hold(const char* ready_name, const char* release_name) {
    auto lock = plat::NamedMutex::create("PlaterunwSCSILock", false);
    auto ready = plat::NamedEvent::create(ready_name, true, false);
    auto release = plat::NamedEvent::create(release_name, true, false);
    if (!lock || !ready || !release) return 3;
    if (plat::wait(*lock, 60000) != plat::kWaitObject0) return 4;
    ready->set();
    plat::wait(*release, 60000);
    lock->release();
    return 0;
}

int open(bool probe) {
    PtScsiWaits waits;
    waits.command_timeout_ms = 5000;
    waits.ready_retry_ms = 1;
    ptScsiSetWaits(waits);
    const uint32_t rc = ptScsiOpen(0, 7, 6, probe);
    if (rc == kPtScsiIoError) return 1;
    if (rc != 0) return 2;
    uint8_t inquiry[64];
    uint32_t length = sizeof(inquiry);
    const uint32_t inq = ptScsiInquiry(inquiry, &length);
    ptScsiClose();
    return inq == 0 && length >= 36 ? 0 : 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "hold") == 0) return hold(argv[2], argv[3]);
    if (argc == 3 && std::strcmp(argv[1], "open") == 0) return open(std::strcmp(argv[2], "0") != 0);
    std::fprintf(stderr, "usage: ptscsi_peer hold READY RELEASE | ptscsi_peer open PROBE\n");
    return 9;
}
