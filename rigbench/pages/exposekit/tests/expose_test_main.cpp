// The main of the exposing pages' tests: the program runs from a copy of
// itself (the host's folder, where strip images, "Image Control" and
// "plotter.dat" go), with one application object on the offscreen platform
// and a recording sound back end.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>
#include <memory>

#include "platetest/program_copy.h"
#include "platform/sound.h"

std::shared_ptr<plat::RecordingSoundBackend> g_Sound;

int main(int argc, char** argv) {
    (void)platetest::RunFromProgramCopy(argv);
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    g_Sound = std::make_shared<plat::RecordingSoundBackend>();
    (void)plat::set_sound_backend(g_Sound);
    int result = 0;
    {
        QApplication app(argc, argv);
        ::testing::InitGoogleTest(&argc, argv);
        result = RUN_ALL_TESTS();
    }
    return result;
}
