// Device faults against the simulated board: the spinner stalls during the
// traverse, and an overheated laser, which reports itself on its own thread
// only when it is given a power during the engine's initialisation (the
// start fails). Each run ends with its code and the engine exposes again.
#include "exposer_board.h"

namespace {

TEST_P(ExposerFaultTest, EndsWithItsCodeAndTheEngineRunsAgain) {
    RunFault(GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Exposer, ExposerFaultTest,
    ::testing::Values(FaultT{"SpinnerStall", "spinner_stall", "1", "spinner_stall", "0",
                             KxErrors::e_Spinner_Stalled},
                      FaultT{"LaserOverTemperature", "laser_over_temperature", "1",
                             "laser_over_temperature", "0", KxErrors::e_Laser_OverTemperature,
                             true}),
    [](const ::testing::TestParamInfo<FaultT>& info) { return std::string(info.param.name); });

} // namespace
