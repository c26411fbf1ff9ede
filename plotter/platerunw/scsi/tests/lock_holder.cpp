// Holds the SCSI lock in a process of its own: takes "PlaterunwSCSILock",
// sets the named event given as its first argument, then keeps the lock
// until the event named second is set (or 60 s pass) and exits.
#include <cstdio>
#include <string>

#include "platform/clock.h"
#include "platform/named.h"
#include "platform/sync.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: ptscsi_lock_holder READY-EVENT RELEASE-EVENT\n");
        return 2;
    }
    auto lock = plat::NamedMutex::create("PlaterunwSCSILock", false);
    auto ready = plat::NamedEvent::create(argv[1], true, false);
    auto release = plat::NamedEvent::create(argv[2], true, false);
    if (!lock || !ready || !release) return 3;
    if (plat::wait(*lock, 60000) != plat::kWaitObject0) return 4;
    ready->set();
    plat::wait(*release, 60000);
    lock->release();
    return 0;
}
