// Device faults against the simulated board: the spinner stalls during the
// traverse. (An overheated laser reports itself only when it is given a
// power, during the engine's initialisation; the abort that its report
// starts on the laser's own thread then waits for the laser's restart, so
// that case is not run here.) Each run ends with its code and the engine
// exposes again.
#include "exposer_board.h"

namespace {

TEST_P(ExposerFaultTest, EndsWithItsCodeAndTheEngineRunsAgain) {
    RunFault(GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Exposer, ExposerFaultTest,
    ::testing::Values(FaultT{"SpinnerStall", "spinner_stall", "1", "spinner_stall", "0",
                             KxErrors::e_Spinner_Stalled}),
    [](const ::testing::TestParamInfo<FaultT>& info) { return std::string(info.param.name); });

} // namespace
