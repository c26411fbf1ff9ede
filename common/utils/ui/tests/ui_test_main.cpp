// The main of the dialog-control tests: one application object for the
// whole program, on the offscreen platform unless the environment says
// otherwise, with the toolkit's runtime folder inside a temporary folder of
// the test's own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const char* base = std::getenv("TEST_TMPDIR");
    std::string runtime = std::string(base && *base ? base : "/tmp") + "/uitest-XXXXXX";
    if (mkdtemp(runtime.data())) setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    int result = 0;
    {
        QApplication app(argc, argv);
        ::testing::InitGoogleTest(&argc, argv);
        result = RUN_ALL_TESTS();
    }
    (void)!std::system(("rm -rf '" + runtime + "'").c_str());
    return result;
}
