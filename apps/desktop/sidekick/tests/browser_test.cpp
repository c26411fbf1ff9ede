// The browser window on an X server of the test's own: requests queued from
// another thread place, show and point it; a local page shows on screen;
// "app:" addresses keep the current page.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "platetest/temp.h"
#include "sidekick/browser_window.h"
#include "xvfb.h"

using namespace sidekick;

#if defined(__SANITIZE_ADDRESS__)
// The browser engine library frees some of its objects through a base of
// another size; that check is left to its own builds.
extern "C" const char* __asan_default_options() {
    return "new_delete_type_mismatch=0";
}
#endif

namespace {

bool WaitFor(const std::function<bool()>& condition, int ms = 30000) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > ms) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// The colour in the middle of a screen area.
QColor Middle(const QRect& area) {
    const QImage shot = QGuiApplication::primaryScreen()
                            ->grabWindow(0, area.x(), area.y(), area.width(), area.height())
                            .toImage();
    return shot.isNull() ? QColor() : shot.pixelColor(shot.width() / 2, shot.height() / 2);
}

} // namespace

TEST(BrowserWindow, PlacedShownAndPointedFromAnotherThread) {
    sidekick_test::Xvfb xvfb;
    if (xvfb.display().empty()) GTEST_SKIP() << "Xvfb is not available";
    ::setenv("DISPLAY", xvfb.display().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    // The browser engine's sandbox does not run as root.
    ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--no-sandbox --disable-gpu", 1);
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    int argc = 1;
    char name[] = "browser_test";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);

    platetest::TempDir dir("page");
    std::ofstream(dir.file("red page.html"))
        << "<html><body style='margin:0;background:#ff0000'></body></html>";
    const std::string url = "file://" + dir.file("red page.html");

    BrowserWindow window;
    BrowserPoster poster(&window);
    // Requests come from the server's thread and are only queued there.
    std::thread([&] {
        poster.SetPosition(40, 50, 320, 200);
        poster.SetUrl(url);
    }).join();
    ASSERT_TRUE(WaitFor([&] { return window.geometry() == QRect(40, 50, 320, 200); }));
    EXPECT_FALSE(window.isVisible());

    std::thread([&] { poster.SetVisible(true); }).join();
    ASSERT_TRUE(WaitFor([&] { return window.isVisible(); }));
    EXPECT_EQ(window.geometry(), QRect(40, 50, 320, 200)); // the place set while hidden
    const QRect area(40, 50, 320, 200);
    EXPECT_TRUE(WaitFor([&] { return Middle(area) == QColor(255, 0, 0); }, 90000))
        << Middle(area).name().toStdString();

    std::thread([&] { poster.SetUrl("APP:open/something"); }).join();
    QElapsedTimer settle;
    settle.start();
    WaitFor([&] { return settle.elapsed() > 500; });
    EXPECT_EQ(window.CurrentUrl().toStdString(), url);
    EXPECT_EQ(Middle(area), QColor(255, 0, 0));

    std::thread([&] { poster.SetVisible(false); }).join();
    EXPECT_TRUE(WaitFor([&] { return !window.isVisible(); }));
}

// The browser engine's own threads keep blocks until the process ends, and
// their stacks cannot be unwound reliably enough to tell them apart from
// ours; the program therefore ends without the leak check at exit. The
// helper's own code is leak-checked by its other test programs.
int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    std::fflush(nullptr);
    std::_Exit(status);
}
