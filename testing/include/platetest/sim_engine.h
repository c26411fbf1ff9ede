#pragma once
// What a test that runs the engine on the simulated board sets up on this
// computer: a free port for a status server, and the engine's settings in
// the registry (its data folder, the calibration of the board's calibrated
// EEPROM known here, short register-bar times for the fast clock).
#include <cstdint>
#include <string>

#include "KxRegistry.h"
#include "platform/socket.h"

namespace platetest {

inline uint16_t FreePort() {
    plat::SocketsVersion granted{};
    (void)plat::sockets_startup(2, 0, granted);
    const plat::Socket s = plat::socket_tcp();
    uint16_t port = 0;
    if (plat::socket_bind(s, "127.0.0.1", 0)) (void)plat::socket_local_port(s, port);
    plat::socket_close(s);
    return port;
}

// False when a key cannot be opened or written.
inline bool KnowSimulatedEngine(const std::string& dataFolder) {
    const std::string base = "SOFTWARE\\Corvane Designs\\Vessik";
    HKEY key = nullptr;
    if (KxRegistryC::OpenKey(HKEY_LOCAL_MACHINE, (base + "\\Calibrations").c_str(), 1, &key) != 0)
        return false;
    bool ok = KxRegistryC::SaveKeyData(key, "EngineStatsDir", dataFolder.c_str()) == 0;
    (void)KxRegistryC::CloseKey(key, 1);
    key = nullptr;
    if (KxRegistryC::OpenKey(HKEY_LOCAL_MACHINE,
                             (base + "\\Calibrations\\{7c3e5a10-2b4f-4d1a-9e21-5c88036fa417}"
                                     "\\calpage")
                                 .c_str(),
                             1, &key) != 0)
        return false;
    (void)KxRegistryC::CloseKey(key, 1);
    key = nullptr;
    if (KxRegistryC::OpenKey(HKEY_LOCAL_MACHINE, base.c_str(), 1, &key) != 0) return false;
    ok = ok && KxRegistryC::SaveKeyData(key, "RegisterBarDwellMS", 200ul) == 0 &&
         KxRegistryC::SaveKeyData(key, "RegisterBarFixingMS", 100ul) == 0;
    (void)KxRegistryC::CloseKey(key, 1);
    return ok;
}

} // namespace platetest
