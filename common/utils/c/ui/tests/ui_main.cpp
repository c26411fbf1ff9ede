// The main of the window-side tests: one application object for the whole
// program, on the offscreen platform unless the environment says otherwise,
// with the toolkit's runtime folder in a temporary folder of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <cstdlib>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
    if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const char* base = std::getenv("TEST_TMPDIR");
    std::string runtime = std::string(base && *base ? base : "/tmp") + "/kxui-XXXXXX";
    if (::mkdtemp(runtime.data())) ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    int result = 0;
    {
        QApplication app(argc, argv);
        ::testing::InitGoogleTest(&argc, argv);
        result = RUN_ALL_TESTS();
    }
    std::error_code ignored;
    std::filesystem::remove_all(runtime, ignored);
    return result;
}
