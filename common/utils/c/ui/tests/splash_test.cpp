// The splash screen on the GUI thread: time-out, click, and cooperative
// stopping from another thread.
#include <gtest/gtest.h>

#include <QScreen>
#include <QTest>
#include <atomic>
#include <cstring>
#include <thread>

#include "KxWindowUtils.h"
#include "ui_support.h"

using namespace kxsup;

namespace {

// Shows a splash window from a hand-made record and checks how it goes away: by its time-out, by a
// click, or by a stop from another thread. The window belongs to the GUI thread, which is the
// test's own thread, so other threads can only ask for it and the change happens when that thread
// runs its loop. SplashWidget looks at the actual window, while SplashScreenShowing gives the
// module's own state. The two may change at different moments, so tests check both.
HINSTANCE Instance() {
    static int self;
    return &self;
}

// Only a visible window counts, so one that is hidden but not yet destroyed is taken as gone.
QWidget* SplashWidget() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == QLatin1String("SplashScreenClass") && w->isVisible()) return w;
    return nullptr;
}

// A record with a 120 x 60 splash bitmap.
class Splash : public ::testing::Test {
protected:
    void SetUp() override {
        std::memset(&record_, 0, sizeof record_);
        QImage image(120, 60, QImage::Format_RGB32);
        image.fill(Qt::darkCyan);
        record_.splashBitmap = KxCreateBitmap(image);
        // Set by hand because no profile is loaded here, and ShowSplashScreen refuses a record
        // without it.
        record_.splashLoaded = 1;
        std::strcpy(record_.productName, "Spool Viewer");
    }
    void TearDown() override {
        // Stop first, wait until the window is gone, and only then delete the bitmap, so that it
        // is not removed under a window that still shows it. This also runs after tests whose
        // splash has already closed.
        StopSplashScreen();
        ui_test::WaitFor([] { return !SplashWidget(); });
        KxDeleteBitmap(record_.splashBitmap);
    }
    KxCustomisation record_;
};

} // namespace

TEST_F(Splash, NeedsAnInstanceAndALoadedBitmap) {
    EXPECT_EQ(ShowSplashScreen(nullptr, &record_, 100, 1), 0);
    EXPECT_EQ(ShowSplashScreen(Instance(), nullptr, 100, 1), 0);
    // Works on a copy so that record_ stays intact. The copy shares the bitmap handle and must not
    // release it.
    KxCustomisation none = record_;
    none.splashLoaded = 0;
    EXPECT_EQ(ShowSplashScreen(Instance(), &none, 100, 1), 0);
    EXPECT_FALSE(SplashScreenShowing());
    EXPECT_EQ(SplashWidget(), nullptr);
}

TEST_F(Splash, ShowsTheBitmapCentredUntilItsTimeOut) {
    ASSERT_EQ(ShowSplashScreen(Instance(), &record_, 150, 1), 1);
    QWidget* splash = SplashWidget();
    ASSERT_NE(splash, nullptr);
    EXPECT_TRUE(SplashScreenShowing());
    EXPECT_EQ(splash->size(), QSize(120, 60));
    EXPECT_EQ(splash->windowTitle(), QStringLiteral("Spool Viewer"));
    const QRect work = splash->screen()->availableGeometry();
    EXPECT_EQ(splash->pos(), QPoint(work.left() + (work.width() - 120) / 2,
                                    work.top() + (work.height() - 60) / 2));
    EXPECT_TRUE(ui_test::WaitFor([] { return !SplashScreenShowing() && !SplashWidget(); }));
}

TEST_F(Splash, AClickClosesItAtOnce) {
    // The long time-out keeps it from closing the window before the click does.
    ASSERT_EQ(ShowSplashScreen(Instance(), &record_, 60000, 1), 1);
    QWidget* splash = SplashWidget();
    ASSERT_NE(splash, nullptr);
    QTest::mouseClick(splash, Qt::LeftButton);
    // The state changes within the click itself, while the window may need the loop to run before
    // it goes.
    EXPECT_FALSE(SplashScreenShowing());
    EXPECT_TRUE(ui_test::WaitFor([] { return !SplashWidget(); }));
}

TEST_F(Splash, AnotherThreadShowsAndStopsItThroughTheGuiThread) {
    // Starts at -1, which is neither of the results 0 and 1, so a value never stored would be
    // noticed.
    std::atomic<int> shown{-1};
    std::thread starter([&] { shown = ShowSplashScreen(Instance(), &record_, 60000, 0); });
    // This join blocks the GUI thread, so ShowSplashScreen must return without waiting for it. The
    // window appears only once the loop runs below.
    starter.join();
    EXPECT_EQ(shown, 1);
    ASSERT_TRUE(ui_test::WaitFor([] { return SplashWidget() != nullptr; }));

    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        StopSplashScreen();
        // The flag lets the GUI thread run its loop until the stop has returned. Joining at once
        // would block the thread that has to serve it.
        stopped = true;
    });
    // The GUI thread keeps running its loop; the stop is served there.
    EXPECT_TRUE(ui_test::WaitFor([&] { return stopped.load(); }));
    stopper.join();
    EXPECT_FALSE(SplashScreenShowing());
    EXPECT_TRUE(ui_test::WaitFor([] { return !SplashWidget(); }));
}

TEST_F(Splash, StoppingWhileTheGuiThreadIsBusyGivesUpWithoutForce) {
    ASSERT_EQ(ShowSplashScreen(Instance(), &record_, 60000, 0), 1);
    // Nobody runs the loop while the other thread waits: it returns after
    // its wait, and the close happens once the loop runs again.
    std::thread stopper([] { StopSplashScreen(); });
    // Joining straight away keeps the loop from running, so this returns only because
    // StopSplashScreen limits its wait.
    stopper.join();
    EXPECT_TRUE(ui_test::WaitFor([] { return !SplashWidget(); }));
    EXPECT_FALSE(SplashScreenShowing());
}
