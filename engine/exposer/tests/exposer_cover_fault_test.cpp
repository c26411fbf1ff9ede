// Faults during a run against the simulated board: the cover opened during
// the traverse and a video underrun. Each run ends with its code and the
// engine exposes again.
#include "exposer_board.h"

namespace {

TEST_P(ExposerFaultTest, EndsWithItsCodeAndTheEngineRunsAgain) {
    RunFault(GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Exposer, ExposerFaultTest,
    // The cover opened during the traverse stops the ball screw's program, and
    // the laser's idle state reports the opening: whichever poll comes first
    // is heard first.
    ::testing::Values(FaultT{"CoverOpened", "cover_open_after_ms", "1000", "cover_closed", "1",
                             KxErrors::e_BallScrew_CoversOpen, false, KxErrors::e_Laser_CoversOpen},
                      FaultT{"Underrun", "video_underrun", "200", "video_underrun", "0",
                             KxErrorT(149)}),
    [](const ::testing::TestParamInfo<FaultT>& info) { return std::string(info.param.name); });

} // namespace
