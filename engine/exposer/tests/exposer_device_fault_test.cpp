// Device faults during a run against the simulated board: the spinner
// stalls, the laser overheats. Each run ends with its code and the engine
// exposes again.
#include "exposer_board.h"

namespace {

TEST_P(ExposerFaultTest, EndsWithItsCodeAndTheEngineRunsAgain) { RunFault(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Exposer, ExposerFaultTest,
    ::testing::Values(FaultT{"SpinnerStall", "spinner_stall", "1", "spinner_stall", "0",
                             KxErrors::KxErrorT(0)},
                      FaultT{"LaserOverTemperature", "laser_over_temperature", "1",
                             "laser_over_temperature", "0", KxErrors::e_Laser_OverTemperature}),
    [](const ::testing::TestParamInfo<FaultT>& info) { return std::string(info.param.name); });

} // namespace
