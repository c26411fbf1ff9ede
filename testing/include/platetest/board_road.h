#pragma once
// The plate road on the simulated board (platesetter), as the tests and the
// benchmark that drive a page onto it set it up: this machine's engine keys,
// the board's knobs for a quick run, the operator's hands at the board and
// the board's capture record. Header only; the user links groundwork (the
// registry) and reaches the board's control channel itself.
#include <string>
#include <vector>

#include "KxRegistry.h"
#include "platetest/free_port.h"
#include "platetest/sim_capture.h"

namespace platetest {

// This machine's engine: its data folder, and the calibration of the
// board's calibrated EEPROM image known. With shortRegisterBar the register
// bar's dwell and fixing take 200 and 100 ms. False when a key could not
// be written.
inline bool WriteEngineKeys(const std::string& engineData, bool shortRegisterBar) {
    const std::string base = "SOFTWARE\\Corvane Designs\\Vessik";
    const std::string calibrations = base + "\\Calibrations";
    HKEY key = nullptr;
    if (KxRegistryC::OpenKey(HKEY_LOCAL_MACHINE, calibrations.c_str(), 1, &key) != 0) return false;
    bool ok = KxRegistryC::SaveKeyData(key, "EngineStatsDir", engineData.c_str()) == 0;
    (void)KxRegistryC::CloseKey(key, 1);
    const std::string calpage = calibrations + "\\{7c3e5a10-2b4f-4d1a-9e21-5c88036fa417}\\calpage";
    key = nullptr;
    if (KxRegistryC::OpenKey(HKEY_LOCAL_MACHINE, calpage.c_str(), 1, &key) != 0) return false;
    (void)KxRegistryC::CloseKey(key, 1);
    if (!shortRegisterBar) return ok;
    key = nullptr;
    if (KxRegistryC::OpenKey(HKEY_LOCAL_MACHINE, base.c_str(), 1, &key) != 0) return false;
    ok = KxRegistryC::SaveKeyData(key, "RegisterBarDwellMS", 200ul) == 0 && ok;
    ok = KxRegistryC::SaveKeyData(key, "RegisterBarFixingMS", 100ul) == 0 && ok;
    (void)KxRegistryC::CloseKey(key, 1);
    return ok;
}

// The board's knobs for a quick run ("name value", as the control
// channel's "knob" line takes them): the calibrated EEPROM image, a clock
// ten times as fast, short spin-up, laser and operator steps.
inline const std::vector<std::string>& QuickBoardKnobs() {
    static const std::vector<std::string> knobs = {
        "eeprom_image 2",        "fast_spinner 0",          "speed 10",
        "spinner_spinup_ms 200", "laser_warmup_ms 200",     "laser_calibration_ms 100",
        "operator_step_ms 200",  "interpreter_start_ms 10",
    };
    return knobs;
}

// The engine's states that call the operator: a plate is wanted, the
// plate is to be taken off.
constexpr int kEngineWantsPlate = 24;
constexpr int kEngineUnloadsPlate = 25;

// The control lines of the operator's answer to an engine state (none for
// a state that does not call the operator). A plate is laid with the vacuum
// switch held long enough for the register's polling on the fast clock; it
// is taken off at the usual speed with the cover open long enough for the
// engine to release the vacuum.
inline std::vector<std::string> OperatorLines(int state) {
    if (state == kEngineWantsPlate)
        return {"operator cover=0,wait=2000,switch=1,wait=3000,switch=0,wait=2000,pins=7,"
                "wait=2000,cover=1"};
    if (state == kEngineUnloadsPlate)
        return {"knob speed 10", "operator cover=0,wait=20000,pins=0,wait=2000,cover=1"};
    return {};
}

} // namespace platetest
