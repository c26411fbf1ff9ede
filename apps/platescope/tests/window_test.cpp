// The window offscreen: an image opens at fit, renders to its end, turns and
// zooms; dropped files and bad files give their messages.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDropEvent>
#include <QMimeData>
#include <QTest>
#include <QUrl>
#include <cstdlib>
#include <filesystem>
#include <tiffio.h>

#include "app_suite_fixture.h"
#include "main_window.h"
#include "platetest/bilevel_tiff.h"
#include "platetest/temp.h"
#include "platescope/startup.h"

namespace {

using scopetest::WaitRendered;

// Waits of 5 ms for a render to end, at most.
constexpr int kRenderSteps = 3000;

// Fills whole bytes only, so the rows hold full 0x00 and 0xFF bytes that a test can look for. The
// ASSERT ends just this helper: a failed write marks the test failed, but the caller runs on to
// its next line.
void WritePlate(const std::string& path, uint32_t w, uint32_t h) {
    platetest::BilevelTiff page;
    page.width = w;
    page.height = h;
    page.dpiX = page.dpiY = 2400;
    page.rowsPerStrip = 64;
    // One bit a pixel, rounded up to whole bytes: 1984 pixels take 248 bytes, and a width of 1985
    // would take 249.
    const size_t stride = (w + 7) / 8;
    std::vector<uint8_t> rows(stride * h);
    // Squares of 32 by 32 pixels (4 bytes by 32 rows). In row 0, byte 3 gives 0 + 0 and stays
    // 0x00, byte 4 gives 1 + 0 and becomes 0xFF; in row 32, byte 4 gives 1 + 1 and is 0x00 again.
    for (uint32_t y = 0; y < h; ++y)
        for (size_t i = 0; i < stride; ++i)
            rows[y * stride + i] = ((i / 4 + y / 32) % 2) ? 0xFF : 0x00;
    ASSERT_TRUE(platetest::WriteBilevelTiff(path, page, rows));
}

// Adds nothing to AppSuite; gtest takes the suite name of the tests below from this class.
class Window : public scopetest::AppSuite {};

} // namespace

TEST_F(Window, OpensRendersTurnsAndZooms) {
    // Declared before the window, so it is destroyed after it and the folder object outlives the
    // view that has the plate open.
    platetest::TempDir dir("window");
    const std::string path = dir.file("plate.tif");
    WritePlate(path, 1984, 1403);
    platescope::ViewerSettings settings;
    settings.rotation = 1;
    settings.mirror = true;
    MainWindow window(settings, 10);
    window.View()->SetInteractive(false);
    window.show();
    ASSERT_TRUE(window.View()->OpenImage(QString::fromStdString(path)));
    // Turn 1 with the mirror must give 7; the single Rotate further down takes 7 to 1.
    EXPECT_EQ(window.View()->Orientation(), 7);
    ASSERT_TRUE(WaitRendered(window.View(), kRenderSteps));
    EXPECT_EQ(window.View()->Job().Error(), 0);
    std::vector<uint8_t> buf;
    window.View()->Job().CopyBuffer(buf);
    // An empty buffer counts 0 as well, so this also fails when the render left nothing to copy.
    EXPECT_NE(std::count(buf.begin(), buf.end(), 0xFF), 0);
    // Read before the click, as the expected zoom is 1.5 times this value.
    const double fit = window.View()->Zoom();
    window.View()->ClickZoomAt(QPoint(50, 50), false);
    EXPECT_DOUBLE_EQ(window.View()->Zoom(), fit * 1.5);
    window.View()->Rotate();
    EXPECT_EQ(window.View()->Orientation(), 1);
    ASSERT_TRUE(WaitRendered(window.View(), kRenderSteps));
    // Opening a null path closes the image.
    window.View()->OpenImage(QString());
    EXPECT_FALSE(window.View()->HasImage());
}

// The command line as the program reads it: an absolute path opens.
TEST_F(Window, OpensAnAbsolutePathFromTheCommandLine) {
    platetest::TempDir dir("absolute");
    const std::string path = std::filesystem::absolute(dir.file("plate.tif")).string();
    ASSERT_EQ(path[0], '/');
    WritePlate(path, 640, 480);
    const platescope::StartArgs start = platescope::ParseStartArgs({"platescope", path});
    // Exactly the one path: the program name in front must not count as a file. It is an ASSERT
    // because files[0] is read below.
    ASSERT_EQ(start.files, std::vector<std::string>{path});
    EXPECT_FALSE(start.print);
    platescope::ViewerSettings settings;
    MainWindow window(settings, 10);
    window.View()->SetInteractive(false);
    window.show();
    ASSERT_TRUE(window.View()->OpenImage(QString::fromStdString(start.files[0])));
    EXPECT_TRUE(window.View()->HasImage());
    ASSERT_TRUE(WaitRendered(window.View(), kRenderSteps));
    EXPECT_EQ(window.View()->Job().Error(), 0);
}

TEST_F(Window, RefusesBadFilesAndManyDrops) {
    platetest::TempDir dir("refuse");
    platescope::ViewerSettings settings;
    MainWindow window(settings, 10);
    window.View()->SetInteractive(false);
    // The file is never written, yet the message has to speak of the extension.
    EXPECT_FALSE(window.View()->OpenImage(QString::fromStdString(dir.file("x.unknown"))));
    EXPECT_TRUE(window.View()->LastMessage().startsWith(platescope::kMsgCannotOpen));
    EXPECT_TRUE(window.View()->LastMessage().contains("extension"));
    // Neither path needs to exist, since two names are enough for the refusal.
    window.View()->OpenDropped({"/a.tif", "/b.tif"});
    EXPECT_EQ(window.View()->LastMessage(), QString(platescope::kMsgOneFile));
    EXPECT_FALSE(window.View()->HasImage());
}

// Drops as the window receives them: only local files count as dropped
// files. A drop that holds no file (a link) is refused with the one-file
// message like two files are, and the image shown stays open.
TEST_F(Window, DropsCountOnlyLocalFiles) {
    platetest::TempDir dir("drops");
    // Absolute, so that the path survives the trip through a file URL and compares equal to
    // FilePath() as text.
    const std::string shown = std::filesystem::absolute(dir.file("shown.tif")).string();
    const std::string other = std::filesystem::absolute(dir.file("other.tif")).string();
    WritePlate(shown, 320, 240);
    WritePlate(other, 640, 480);
    // Both links end in .tif like the plates, so only the scheme tells them from a droppable file.
    const QUrl link("http://127.0.0.1/plates/plate.tif");
    const QUrl second("http://127.0.0.1/plates/second.tif");
    const QUrl file = QUrl::fromLocalFile(QString::fromStdString(other));
    const QUrl same = QUrl::fromLocalFile(QString::fromStdString(shown));
    // The count is of local files, not of URLs: a link and a file make one and open it, two links
    // make none and are refused.
    const struct {
        const char* what;
        QList<QUrl> urls;
        bool refused;
    } cases[] = {
        {"a link", {link}, true},
        {"two links", {link, second}, true},
        {"two files", {file, same}, true},
        {"one file", {file}, false},
        {"a link and a file", {link, file}, false},
    };
    // A new window for each case, so that neither the message nor the open image of one case
    // reaches the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        platescope::ViewerSettings settings;
        MainWindow window(settings, 10);
        window.View()->SetInteractive(false);
        window.show();
        ASSERT_TRUE(window.View()->OpenImage(QString::fromStdString(shown)));
        // The events keep only a pointer to the data, so it has to live until both are sent.
        QMimeData data;
        data.setUrls(c.urls);
        QWidget* target = window.View()->viewport();
        // The enter has to come first: QApplication remembers the widget that accepted it and
        // hands the drop to that one. A drag of links must therefore be accepted here too, or its
        // refusal message would never be set.
        QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton,
                              Qt::NoModifier);
        QApplication::sendEvent(target, &enter);
        QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &drop);
        ASSERT_TRUE(window.View()->HasImage());
        EXPECT_EQ(window.View()->FilePath().toStdString(), c.refused ? shown : other);
        EXPECT_EQ(window.View()->LastMessage(), c.refused ? QString(platescope::kMsgOneFile) : "");
    }
}

// The plate page at fit, after a zoom and after a Rotate, saved where
// PLATESCOPE_SCREENSHOTS says (the screenshot run under a virtual X server),
// else into the test's folder.
TEST_F(Window, ScreenshotsAtFitAfterAZoomAndARotate) {
    platetest::TempDir dir("shots");
    const char* target = std::getenv("PLATESCOPE_SCREENSHOTS");
    // A variable that is set but empty counts as unset.
    const std::string folder = target && *target ? target : dir.path();
    std::filesystem::create_directories(folder);
    const std::string path = dir.file("plate.tif");
    WritePlate(path, 1984, 1403);
    platescope::ViewerSettings settings;
    MainWindow window(settings, 10);
    window.View()->SetInteractive(false);
    // Sized before the image opens, because the fit depends on the room the view has.
    window.resize(900, 700);
    window.show();
    ASSERT_TRUE(window.View()->OpenImage(QString::fromStdString(path)));
    // Waits for the render and then lets queued events run, so the grab shows the finished page. A
    // failed ASSERT leaves only this lambda; the later shots are still tried.
    auto shoot = [&](const char* name) {
        ASSERT_TRUE(WaitRendered(window.View(), kRenderSteps));
        QApplication::processEvents();
        const std::string file = folder + "/" + name;
        const QPixmap shot = window.grab();
        ASSERT_FALSE(shot.isNull());
        ASSERT_TRUE(shot.save(QString::fromStdString(file), "PNG"));
        EXPECT_GT(std::filesystem::file_size(file), 1000u);
    };
    shoot("platescope-fit.png");
    window.View()->ClickZoomAt(QPoint(200, 200), false);
    shoot("platescope-zoom.png");
    window.View()->Rotate();
    shoot("platescope-rotate.png");
}
