#pragma once
// The controller boards the calibration fuzz targets load from: EEPROMs in
// memory behind a transport that is never opened. Logging is silenced.
#include <cstdint>
#include <cstring>
#include <vector>

#include "Buslink.h"
#include "EngineCalibration.h"
#include "KxLogStream.h"
#include "../engine/calibration/tests/idle_transport.h"

namespace calfuzz {

inline void Quiet(unsigned, int, char*) {}
inline unsigned NoLevel() {
    return 0; // nothing passes the level rule
}

class Eeprom final : public BasicEepromC {
public:
    Eeprom() : BasicEepromC("Fuzz"), bytes(256, 0xFF) {}
    KxErrors::KxErrorT Read(uint32_t a, unsigned char* b, uint32_t n, void*) override {
        if (a > bytes.size() || n > bytes.size() - a) return KxErrors::e_Memory_BadAddress;
        std::memcpy(b, bytes.data() + a, n);
        return KxErrors::e_NoError;
    }
    KxErrors::KxErrorT Write(uint32_t a, const unsigned char* b, uint32_t n, void*) override {
        if (a > bytes.size() || n > bytes.size() - a) return KxErrors::e_Memory_BadAddress;
        std::memcpy(bytes.data() + a, b, n);
        return KxErrors::e_NoError;
    }
    KxErrors::KxErrorT Verify(uint32_t a, const unsigned char* b, uint32_t n, void*) override {
        if (a > bytes.size() || n > bytes.size() - a) return KxErrors::e_Memory_BadAddress;
        return std::memcmp(bytes.data() + a, b, n) ? KxErrors::e_Memory_VerificationFailed
                                                   : KxErrors::e_NoError;
    }
    uint32_t GetMaxTotalEepromSizeBytes() override { return static_cast<uint32_t>(bytes.size()); }
    std::vector<unsigned char> bytes;
};

// The transport the boards stand on, named for this target.
struct Transport : IdleTransportC {
    Transport() : IdleTransportC("FuzzTransport") {}
};

class Board final : public BasicControlObjectC {
public:
    Board(Transport& t, const char* name) : BasicControlObjectC(t, name, name) {}
    KxErrors::KxErrorT Stop() override { return KxErrors::e_NoError; }
    int IsReady() const override { return 1; }
    KxErrors::KxErrorT GetStatus(unsigned long, void*) override { return KxErrors::e_NoError; }
    KxErrors::KxErrorT GetStatusStr(void*, std::ostream&) override { return KxErrors::e_NoError; }
    operator BasicEepromC*() override { return &eeprom; }
    operator BasicEepromC&() override { return eeprom; }
    Eeprom eeprom;
};

// Set up once per process: the quiet log hooks and the two boards.
struct World {
    World()
        : hooks(&Quiet, nullptr, nullptr, &NoLevel), shutter(transport, "Shutter"),
          ballScrew(transport, "BallScrew") {}
    KxLogStreamC hooks;
    Transport transport;
    Board shutter;
    Board ballScrew;
};

inline World& TheWorld() {
    static World world;
    return world;
}

} // namespace calfuzz
