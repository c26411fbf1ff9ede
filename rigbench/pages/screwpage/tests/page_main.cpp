// The main of the page tests: the program runs from a copy of itself (the
// host's loader looks for plug-ins beside the program, and the tests put
// them there), with one application object on the offscreen platform.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdio>
#include <cstdlib>

#include "platetest/program_copy.h"

int main(int argc, char** argv) {
    if (platetest::RunFromProgramCopy(argv).empty()) {
        std::fprintf(stderr, "the program's copy could not be run\n");
        return 1;
    }
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    int result = 0;
    {
        QApplication app(argc, argv);
        ::testing::InitGoogleTest(&argc, argv);
        result = RUN_ALL_TESTS();
    }
    return result;
}
