// The viewer's second set of commands offscreen: dot percentage, overview,
// printing to PDF (read back with poppler's pdftoppm), the Configuration,
// Image info and Image size dialogs.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QScreen>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QStatusBar>
#include <QPageLayout>
#include <QPrintDialog>
#include <QPrintPreviewDialog>
#include <QPainter>
#include <QPrinter>
#include <QTest>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tiffio.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <numeric>
#include <thread>

#include "colour_table_fixture.h"
#include "dialogs.h"
#include "app_suite_fixture.h"
#include "main_window.h"
#include "platescope/image_file.h"
#include "platescope/printing.h"
#include "platescope/render.h"
#include "platform/named.h"
#include "platform/sync.h"
#include "platetest/bilevel_tiff.h"
#include "platetest/dialogs.h"
#include "platetest/temp.h"
#include "print_job.h"
#include "tool_windows.h"

using namespace platescope;

namespace {

// A 1-bit image: `ink(x, y)` true where the plate carries ink.
template <typename Ink>
void WriteBits(const std::string& path, uint32_t w, uint32_t h, double dpiX, double dpiY, Ink ink,
               uint16_t compression = COMPRESSION_NONE,
               uint16_t photometric = PHOTOMETRIC_MINISWHITE) {
    platetest::BilevelTiff page;
    page.width = w;
    page.height = h;
    page.dpiX = dpiX;
    page.dpiY = dpiY;
    page.compression = compression;
    page.photometric = photometric;
    page.rowsPerStrip = 64;
    const size_t stride = (w + 7) / 8;
    std::vector<uint8_t> rows(stride * h);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            if (ink(x, y) == (photometric == PHOTOMETRIC_MINISWHITE))
                rows[y * stride + x / 8] |= uint8_t(0x80 >> (x % 8));
    ASSERT_TRUE(platetest::WriteBilevelTiff(path, page, rows));
}

bool WaitIdle(RenderJob& job) {
    for (int i = 0; i < 3000; ++i) {
        QTest::qWait(5);
        if (!job.Active()) return true;
    }
    return false;
}

// A grey page read back from a PDF at 600 dpi.
struct Grey {
    int width = 0, height = 0;
    std::vector<uint8_t> px;
    uint8_t At(int x, int y) const { return px[size_t(y) * width + x]; }
    // The box of the dark pixels (below 128): left, top, right, bottom.
    std::array<int, 4> DarkBox() const {
        std::array<int, 4> b{width, height, -1, -1};
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                if (At(x, y) < 128) {
                    b[0] = std::min(b[0], x);
                    b[1] = std::min(b[1], y);
                    b[2] = std::max(b[2], x);
                    b[3] = std::max(b[3], y);
                }
        return b;
    }
};

// The page's top left corner only, when `areaW` and `areaH` are given.
Grey Rasterise(const std::string& pdf, const std::string& prefix, int areaW = 0, int areaH = 0) {
    Grey g;
    const std::string area =
        areaW > 0 ? " -x 0 -y 0 -W " + std::to_string(areaW) + " -H " + std::to_string(areaH) : "";
    const std::string cmd = "pdftocairo -r 600 -gray -singlefile -tiff" + area + " '" + pdf +
                            "' '" + prefix + "' 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) return g;
    TIFF* t = TIFFOpen((prefix + ".tif").c_str(), "r");
    if (!t) return g;
    uint32_t w = 0, h = 0;
    uint16_t bits = 0, spp = 0;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
    if (bits == 8 && spp >= 1) {
        g.width = int(w);
        g.height = int(h);
        g.px.resize(size_t(w) * h);
        std::vector<uint8_t> row(TIFFScanlineSize(t));
        for (uint32_t y = 0; y < h; ++y) {
            TIFFReadScanline(t, row.data(), y, 0);
            for (uint32_t x = 0; x < w; ++x)
                g.px[size_t(y) * w + x] = row[size_t(x) * spp];
        }
    }
    TIFFClose(t);
    return g;
}

// The sizes of the images embedded in a PDF, as pdfimages lists them.
std::vector<std::pair<int, int>> EmbeddedImages(const std::string& pdf, const std::string& list) {
    std::vector<std::pair<int, int>> out;
    if (std::system(("pdfimages -list '" + pdf + "' > '" + list + "' 2>/dev/null").c_str()) != 0)
        return out;
    std::ifstream in(list);
    std::string line;
    while (std::getline(in, line)) {
        int page = 0, num = 0, w = 0, h = 0;
        char type[16];
        if (std::sscanf(line.c_str(), "%d %d %15s %d %d", &page, &num, type, &w, &h) == 5)
            out.emplace_back(w, h);
    }
    return out;
}

// A print-to-file printer at 600 dpi on Letter, kept in the settings file.
PrinterRecord PdfPrinter(const std::string& out) {
    PrinterRecord r;
    r.outputFile = out;
    r.pageSizeId = QPageSize::Letter;
    r.resolution = 600;
    return r;
}

void SavePrinter(const std::string& settings, const PrinterRecord& r) {
    ASSERT_TRUE(WritePrinterBlocks(settings, ViewerSettings{}, EncodePrinterRecord(r),
                                   EncodePrinterNames(r.printerName)));
}

// The system's default printer, for as long as it lives: the printer
// Print Direct takes gets `r` applied.
class DefaultPrinterIs {
public:
    explicit DefaultPrinterIs(const PrinterRecord& r) {
        ScopeView::defaultPrinterHook = [r](QPrinter& p) { ApplyPrinterRecord(p, r); };
    }
    ~DefaultPrinterIs() { ScopeView::defaultPrinterHook = nullptr; }
    DefaultPrinterIs(const DefaultPrinterIs&) = delete;
    DefaultPrinterIs& operator=(const DefaultPrinterIs&) = delete;
};

// Where the printable area starts on the page, in 600 dpi pixels.
QPoint PrintableOrigin(const PrinterRecord& r) {
    QPrinter p(QPrinter::HighResolution);
    ApplyPrinterRecord(p, r);
    return p.pageLayout().paintRectPixels(600).topLeft();
}

class Tools : public scopetest::AppSuite {};

MainWindow* OpenWindow(ViewerSettings& settings, const std::string& path,
                       const std::string& settingsPath) {
    auto* w = new MainWindow(settings, 10);
    w->View()->SetInteractive(false);
    w->View()->SetSettingsPath(settingsPath);
    w->resize(900, 600);
    w->show();
    if (!path.empty()) {
        EXPECT_TRUE(w->View()->OpenImage(QString::fromStdString(path)));
    }
    return w;
}

// A window showing a 2000 by 300 plate at 2400 dpi, inked left of column
// 1000, written into `dir` with the window's settings file.
MainWindow* HalfInkedWindow(const platetest::TempDir& dir, ViewerSettings& settings) {
    const std::string path = dir.file("plate.tif");
    WriteBits(path, 2000, 300, 2400, 2400, [](uint32_t x, uint32_t) { return x < 1000; });
    return OpenWindow(settings, path, dir.file("p.ini"));
}

// The picture is drawn whole and the view's tick has taken that in.
bool DrawnWhole(ScopeView* view) {
    return WaitIdle(const_cast<RenderJob&>(view->Job())) &&
           platetest::WaitFor([&] { return view->FurthestProgress() == INT_MAX; });
}

} // namespace

TEST_F(Tools, DotPercentageWindowMeasuresAndCloses) {
    platetest::TempDir dir("dot");
    ViewerSettings settings;
    std::unique_ptr<MainWindow> w(HalfInkedWindow(dir, settings));
    ScopeView* view = w->View();
    ASSERT_TRUE(DrawnWhole(view));
    view->ToggleDot();
    ASSERT_TRUE(view->DotMode());
    EXPECT_TRUE(w->Action("dot")->isChecked());
    ASSERT_NE(view->DotPercentageWindow(), nullptr);
    EXPECT_TRUE(view->DotPercentageWindow()->isVisible());
    EXPECT_EQ(view->DotPercentageWindow()->windowTitle(), "Image Dot Percentage");

    // The pointer over image column 1000 (fit zoom: the image fills the width).
    const int x = int(std::lround(1000 * view->Zoom()));
    view->MeasureAt(QPoint(x, 20));
    EXPECT_EQ(view->DotPercentageWindow()->Lines(), QStringList{"Black 49.47%"});
    const QSize before = view->DotPercentageWindow()->size();
    view->DotPercentageWindow()->SetText("A much longer line of text than before, B");
    view->DotPercentageWindow()->SetText("C");
    EXPECT_GE(view->DotPercentageWindow()->width(), before.width());
    const int grown = view->DotPercentageWindow()->width();
    view->DotPercentageWindow()->SetText("D");
    EXPECT_EQ(view->DotPercentageWindow()->width(), grown);

    // Switching to another program hides it, coming back shows it.
    view->ActivationChanged(false);
    EXPECT_FALSE(view->DotPercentageWindow()->isVisible());
    view->ActivationChanged(true);
    EXPECT_TRUE(view->DotPercentageWindow()->isVisible());

    // The close box turns the command off.
    view->DotPercentageWindow()->close();
    EXPECT_FALSE(view->DotMode());
    EXPECT_FALSE(w->Action("dot")->isChecked());
    EXPECT_FALSE(view->DotPercentageWindow()->isVisible());
}

// The tool windows go while a dialog of the viewer is the active window, as
// they go for another program's window, and come back with the frame. The
// Image Info dialog leaves the dot percentage area on; the About box turns
// it off, so only the overview comes back after it.
TEST_F(Tools, ToolWindowsHideWhileADialogOfTheViewerIsActive) {
    platetest::TempDir dir("tooldialogs");
    ViewerSettings settings;
    std::unique_ptr<MainWindow> w(HalfInkedWindow(dir, settings));
    ScopeView* view = w->View();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
    ASSERT_TRUE(DrawnWhole(view));
    w->Action("overview")->trigger();
    w->Action("dot")->trigger();
    ASSERT_TRUE(view->Overview() && view->DotPercentageWindow());
    QWidget* overview = view->Overview();
    QWidget* dot = view->DotPercentageWindow();
    w->activateWindow();
    ASSERT_TRUE(platetest::WaitFor([&] { return overview->isVisible() && dot->isVisible(); }));

    const struct {
        const char* command;
        bool dotAfter;
    } dialogs[] = {{"info", true}, {"about", false}};
    for (const auto& d : dialogs) {
        SCOPED_TRACE(d.command);
        bool overviewInside = true, dotInside = true;
        QString title;
        {
            platetest::ModalAnswer answer([&](QWidget* modal) {
                title = modal->windowTitle();
                platetest::WaitFor(
                    [&] { return QGuiApplication::focusWindow() == modal->windowHandle(); });
                QApplication::processEvents();
                overviewInside = overview->isVisible();
                dotInside = dot->isVisible();
                platetest::CloseModal(modal);
            });
            w->Action(d.command)->trigger();
            ASSERT_TRUE(answer.seen());
        }
        EXPECT_FALSE(overviewInside) << "overview shown over " << title.toStdString();
        EXPECT_FALSE(dotInside) << "dot percentage window shown over " << title.toStdString();
        w->activateWindow();
        EXPECT_TRUE(platetest::WaitFor([&] { return overview->isVisible(); }))
            << "the overview comes back with the frame";
        EXPECT_TRUE(platetest::WaitFor([&] { return dot->isVisible() == d.dotAfter; }));
        EXPECT_EQ(view->DotMode(), d.dotAfter);
    }
}

// While the About box or the Configuration dialog is open the viewer is not
// ready: nothing is measured, the dot percentage area is off and its command
// cannot be used. Once the dialog is gone the command is offered again.
TEST_F(Tools, DialogsOfTheApplicationStopTheMeasuring) {
    platetest::TempDir dir("ready");
    ViewerSettings settings;
    std::unique_ptr<MainWindow> w(HalfInkedWindow(dir, settings));
    ScopeView* view = w->View();
    ASSERT_TRUE(DrawnWhole(view));
    const QPoint at(int(std::lround(1000 * view->Zoom())), 20);
    QAction* dot = w->Action("dot");

    struct Inside {
        bool enabled = true, dotMode = true, dotShown = true, ready = true;
        QString status;
    };
    auto look = [&] {
        Inside in;
        in.enabled = dot->isEnabled();
        // Neither the command nor the view switches the area on now.
        dot->trigger();
        view->ToggleDot();
        in.dotMode = view->DotMode();
        in.dotShown = view->DotPercentageWindow() && view->DotPercentageWindow()->isVisible();
        in.ready = view->Ready();
        view->MeasureAt(at);
        in.status = w->StatusShown();
        return in;
    };
    const char* commands[] = {"&About platescope...", "&Configuration..."};
    for (const char* command : commands) {
        SCOPED_TRACE(command);
        dot->trigger();
        ASSERT_TRUE(view->DotMode());
        view->MeasureAt(at);
        ASSERT_EQ(view->DotPercentageWindow()->Lines(), QStringList{"Black 49.47%"});

        QAction* entry = nullptr;
        for (QAction* m : w->menuBar()->actions())
            if (m->menu())
                for (QAction* a : m->menu()->actions())
                    if (a->text() == command) entry = a;
        ASSERT_TRUE(entry);
        Inside in;
        QString title;
        view->configDialogHook = [&](ConfigurationDialog&) {
            in = look();
            return false;
        };
        platetest::ModalAnswer answer([&](QWidget* box) {
            title = box->windowTitle();
            in = look();
            platetest::CloseModal(box);
        });
        entry->trigger();
        if (std::string(command) == "&About platescope...") {
            EXPECT_TRUE(answer.seen());
            EXPECT_EQ(title, "About platescope");
        }
        EXPECT_FALSE(in.enabled);
        EXPECT_FALSE(in.dotMode);
        EXPECT_FALSE(in.dotShown);
        EXPECT_FALSE(in.ready);
        EXPECT_EQ(in.status, "") << "measured while the dialog was open";

        // The command is offered again and measures as before.
        EXPECT_TRUE(view->Ready());
        EXPECT_TRUE(dot->isEnabled());
        EXPECT_FALSE(dot->isChecked());
        view->MeasureAt(at);
        EXPECT_EQ(w->StatusShown(), "Black 49.47%");
        w->statusBar()->clearMessage();
        view->configDialogHook = nullptr;
    }

    // Nor while an image opens (here while it asks for a raw image's width).
    const std::string raw = dir.file("bits.mem");
    std::ofstream(raw, std::ios::binary) << std::string(4096, '\x0F');
    bool readyAsked = true, enabledAsked = true;
    view->sizeDialogHook = [&](ImageSizeDialog& dlg) {
        readyAsked = view->Ready();
        enabledAsked = dot->isEnabled();
        dlg.width->setText("64");
        dlg.accept();
        return true;
    };
    ASSERT_TRUE(view->OpenImage(QString::fromStdString(raw)));
    EXPECT_FALSE(readyAsked);
    EXPECT_FALSE(enabledAsked);
    EXPECT_TRUE(view->Ready());
    EXPECT_TRUE(dot->isEnabled());
}

// On a fresh start the start-up file opens before the window shows; the
// dot percentage window, turned on, stands on the screen in the picture's
// top right corner with its figures in sight, and stays where it was put
// when it is turned off and on again.
TEST_F(Tools, DotPercentageWindowIsPlacedOnTheScreenOverThePicture) {
    platetest::TempDir dir("dotplace");
    const std::string path = dir.file("plate.tif");
    WriteBits(path, 2000, 300, 2400, 2400, [](uint32_t x, uint32_t) { return x < 1000; });
    ViewerSettings settings;
    std::unique_ptr<MainWindow> w(new MainWindow(settings, 10));
    ScopeView* view = w->View();
    view->SetInteractive(false);
    view->SetSettingsPath(dir.file("p.ini"));
    ASSERT_TRUE(view->OpenImage(QString::fromStdString(path)));
    w->resize(700, 500);
    w->move(40, 30);
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
    ASSERT_TRUE(DrawnWhole(view));
    w->Action("dot")->trigger();
    DotWindow* dot = view->DotPercentageWindow();
    ASSERT_TRUE(dot && dot->isVisible());
    const QRect screen = w->screen()->availableGeometry();
    const QRect picture(view->viewport()->mapToGlobal(QPoint(0, 0)), view->viewport()->size());
    EXPECT_TRUE(screen.contains(dot->frameGeometry()))
        << dot->frameGeometry().x() << "," << dot->frameGeometry().y();
    EXPECT_TRUE(picture.contains(dot->geometry().topLeft()));
    EXPECT_GT(dot->geometry().center().x(), picture.center().x()) << "on the right";
    EXPECT_LT(dot->geometry().center().y(), picture.center().y()) << "at the top";
    const QPoint placed = dot->pos();
    // Moved by the user, it stays where it was put.
    dot->move(placed - QPoint(100, 0));
    w->Action("dot")->trigger();
    w->Action("dot")->trigger();
    ASSERT_TRUE(dot->isVisible());
    EXPECT_EQ(dot->pos(), placed - QPoint(100, 0));
}

// File Open stops the measuring only while its dialog is up: cancelled,
// refused or taken, the pointer resting over the picture is measured again
// (in the status bar, and in the window once the command is on again).
TEST_F(Tools, FileOpenStopsTheMeasuringOnlyWhileItsDialogIsUp) {
    platetest::TempDir dir("openmeasure");
    ViewerSettings settings;
    std::unique_ptr<MainWindow> w(HalfInkedWindow(dir, settings));
    ScopeView* view = w->View();
    ASSERT_TRUE(DrawnWhole(view));
    const QPoint at(int(std::lround(1000 * view->Zoom())), 20);
    platetest::WriteFile(dir.file("words.tif"), "Not a picture, only words.\n");
    // The pointer comes to rest at `to` and the view's timer measures there.
    auto restAt = [&](QPoint to, const QString& expected, auto shown) {
        QTest::mouseMove(view->viewport(), to + QPoint(7, 3));
        QTest::mouseMove(view->viewport(), to);
        return platetest::WaitFor([&] { return shown() == expected; });
    };
    auto inStatus = [&] { return w->StatusShown(); };
    auto inWindow = [&] {
        DotWindow* d = view->DotPercentageWindow();
        return d && d->isVisible() ? d->Lines().join(", ") : QString();
    };
    ASSERT_TRUE(restAt(at, "Black 49.47%", inStatus));

    const struct {
        const char* name;
        std::string chosen; // "" cancels the dialog
    } opens[] = {
        {"cancelled", ""},
        {"refused", dir.file("words.tif")},
        {"taken", dir.file("plate.tif")},
    };
    for (const auto& o : opens) {
        SCOPED_TRACE(o.name);
        bool readyInside = true;
        w->openDialogHook = [&](QFileDialog& dlg) {
            readyInside = view->Ready();
            if (o.chosen.empty()) return false;
            dlg.selectFile(QString::fromStdString(o.chosen));
            return true;
        };
        w->Action("open")->trigger();
        EXPECT_FALSE(readyInside);
        ASSERT_TRUE(DrawnWhole(view));
        EXPECT_TRUE(view->Ready());
        EXPECT_TRUE(restAt(at, "Black 49.47%", inStatus)) << "status bar";
        w->Action("dot")->trigger();
        ASSERT_TRUE(view->DotMode());
        EXPECT_TRUE(restAt(at, "Black 49.47%", inWindow)) << "dot percentage window";
        w->Action("dot")->trigger();
        ASSERT_FALSE(view->DotMode());
    }
    w->openDialogHook = nullptr;
}

// As a user works the window: File Open's own dialog (a name typed and
// Enter pressed), then the toolbar's "Dot percentage area" button. The
// measuring comes on again and the window shows the figure round the
// pointer, after a file taken, a file refused and a cancel alike.
TEST_F(Tools, DotPercentageComesOnAfterFileOpenThroughItsDialog) {
    platetest::TempDir dir("opendialog");
    ViewerSettings settings;
    WriteBits(dir.file("plate.tif"), 2000, 300, 2400, 2400,
              [](uint32_t x, uint32_t) { return x < 1000; });
    std::unique_ptr<MainWindow> w(OpenWindow(settings, "", dir.file("p.ini")));
    ScopeView* view = w->View();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
    platetest::WriteFile(dir.file("words.tif"), "Not a picture, only words.\n");
    QToolBar* bar = w->findChild<QToolBar*>();
    ASSERT_TRUE(bar);
    QWidget* openButton = bar->widgetForAction(w->Action("open"));
    QWidget* dotButton = bar->widgetForAction(w->Action("dot"));
    ASSERT_TRUE(openButton && dotButton);
    auto inWindow = [&] {
        DotWindow* d = view->DotPercentageWindow();
        return d && d->isVisible() ? d->Lines().join(", ") : QString();
    };

    const struct {
        const char* name;
        std::string typed; // "" cancels the dialog
    } opens[] = {
        {"taken", dir.file("plate.tif")},
        {"refused", dir.file("words.tif")},
        {"cancelled", ""},
    };
    for (const auto& o : opens) {
        SCOPED_TRACE(o.name);
        if (view->HasImage()) QTest::mouseClick(dotButton, Qt::LeftButton);
        {
            platetest::ModalAnswer answer([&](QWidget* modal) {
                auto* d = qobject_cast<QFileDialog*>(modal);
                ASSERT_TRUE(d);
                if (o.typed.empty()) {
                    QTest::keyClick(d, Qt::Key_Escape);
                    return;
                }
                auto* name = d->findChild<QLineEdit*>("fileNameEdit");
                ASSERT_TRUE(name);
                name->setText(QString::fromStdString(o.typed));
                QTest::keyClick(name, Qt::Key_Return);
            });
            QTest::mouseClick(openButton, Qt::LeftButton);
            ASSERT_TRUE(answer.seen());
        }
        // A refusal is told in a box of its own, answered by the view's
        // notifier in this test.
        ASSERT_TRUE(DrawnWhole(view));
        ASSERT_TRUE(platetest::WaitFor([&] { return dotButton->isEnabled(); }, 5000))
            << "the button stays off";
        QTest::mouseClick(dotButton, Qt::LeftButton);
        EXPECT_TRUE(view->DotMode());
        EXPECT_TRUE(w->Action("dot")->isChecked());
        // The pointer over image column 1000 (fit zoom: the image fills the width).
        const QPoint at(int(std::lround(1000 * view->Zoom())), 20);
        QTest::mouseMove(view->viewport(), at + QPoint(7, 3));
        QTest::mouseMove(view->viewport(), at);
        EXPECT_TRUE(platetest::WaitFor([&] { return inWindow() == "Black 49.47%"; }, 5000))
            << "measured: '" << inWindow().toStdString() << "'"
            << " visible "
            << (view->DotPercentageWindow() ? view->DotPercentageWindow()->isVisible() : -1)
            << " status '" << w->StatusShown().toStdString() << "' ready " << view->Ready();
        QTest::mouseClick(dotButton, Qt::LeftButton);
        EXPECT_FALSE(view->DotMode());
    }
}

// Both tool windows are wide enough for their whole caption; the dot
// percentage window stays so when asked to be narrow, emptied or shown
// again.
TEST_F(Tools, ToolWindowsHoldTheirWholeCaption) {
    platetest::TempDir dir("captions");
    const std::string path = dir.file("plate.tif");
    WriteBits(path, 800, 400, 600, 600, [](uint32_t x, uint32_t) { return x % 50 < 10; });
    ViewerSettings settings;
    std::unique_ptr<MainWindow> w(OpenWindow(settings, path, dir.file("p.ini")));
    w->Action("dot")->trigger();
    w->Action("overview")->trigger();
    ASSERT_TRUE(w->View()->DotPercentageWindow() && w->View()->Overview());
    const QFontMetrics caption(QApplication::font());
    for (QWidget* tool : {static_cast<QWidget*>(w->View()->DotPercentageWindow()),
                          static_cast<QWidget*>(w->View()->Overview())}) {
        SCOPED_TRACE(tool->windowTitle().toStdString());
        EXPECT_GE(tool->width(), caption.horizontalAdvance(tool->windowTitle()) + kCaptionRoom);
    }
    DotWindow* dot = w->View()->DotPercentageWindow();
    EXPECT_EQ(dot->windowTitle(), "Image Dot Percentage");
    const int needed = CaptionWidth(dot->windowTitle());
    EXPECT_GE(dot->width(), needed);
    dot->resize(60, 30);
    EXPECT_GE(dot->width(), needed);
    dot->SetText("Black 1.00%");
    dot->hide();
    dot->show();
    EXPECT_GE(dot->width(), needed);
}

TEST_F(Tools, OverviewRendersTheFitPictureAndCentres) {
    platetest::TempDir dir("overview");
    const std::string path = dir.file("plate.tif");
    WriteBits(path, 3000, 2000, 1200, 1200,
              [](uint32_t x, uint32_t y) { return ((x / 100) + (y / 100)) % 2 == 0; });
    ViewerSettings settings;
    std::unique_ptr<MainWindow> w(OpenWindow(settings, path, dir.file("p.ini")));
    ScopeView* view = w->View();
    view->ToggleOverview();
    ASSERT_TRUE(view->OverviewShown());
    EXPECT_TRUE(w->Action("overview")->isChecked());
    OverviewWindow* ov = view->Overview();
    ASSERT_NE(ov, nullptr);
    ASSERT_TRUE(WaitIdle(ov->Job()));
    EXPECT_EQ(ov->Job().Error(), 0);

    // The same picture as the renderer gives for the image fitted to 200 x 200.
    ImageFile file;
    ASSERT_EQ(file.Open(path).error, 0);
    RenderJob fit(&file, nullptr);
    RenderParams p;
    p.width = p.height = 200;
    p.zoom = FitZoom({3000, 2000, 1200, 1200}, 0, 200, 200);
    fit.RunHere(p);
    std::vector<uint8_t> want, got;
    fit.CopyBuffer(want);
    ov->Job().CopyBuffer(got);
    EXPECT_EQ(got, want);

    // Zoomed in, a click at the overview's centre centres the main view.
    view->ClickZoomAt(QPoint(10, 10), false);
    view->ClickZoomAt(QPoint(10, 10), false);
    view->ClickZoomAt(QPoint(10, 10), false);
    ASSERT_TRUE(WaitIdle(const_cast<RenderJob&>(view->Job())));
    const double ovHeight = 2000 * 200.0 / 3000;
    ov->ClickAt(QPoint(100, int(ovHeight / 2)));
    const QSize client = view->viewport()->size();
    View v{{3000, 2000, 1200, 1200},
           view->Zoom(),
           view->Orientation(),
           view->ScrollX(),
           view->ScrollY()};
    PointD centre = ClientToImage(v, client.width() / 2.0, client.height() / 2.0);
    EXPECT_NEAR(centre.x, 1500, 2 * 3000 / 200.0);
    EXPECT_NEAR(centre.y, 1000, 2 * 3000 / 200.0);

    // Mirrored: the overview's left edge is the image's last column.
    view->Mirror();
    ASSERT_TRUE(WaitIdle(ov->Job()));
    ov->ClickAt(QPoint(0, int(ovHeight / 2)));
    v = {{3000, 2000, 1200, 1200},
         view->Zoom(),
         view->Orientation(),
         view->ScrollX(),
         view->ScrollY()};
    EXPECT_EQ(view->ScrollX(), 0);
    EXPECT_NEAR(ClientToImage(v, 0, 0).x, 3000, 1e-6);

    view->ActivationChanged(false);
    EXPECT_FALSE(ov->isVisible());
    view->ActivationChanged(true);
    EXPECT_TRUE(ov->isVisible());

    // The close box, then the overview again: the picture it drew comes back
    // from its cache file, with no pass rendered anew.
    std::vector<uint8_t> before;
    ov->Job().CopyBuffer(before);
    ov->close();
    EXPECT_EQ(view->Overview(), nullptr);
    EXPECT_FALSE(view->OverviewShown());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    view->ToggleOverview();
    ov = view->Overview();
    ASSERT_NE(ov, nullptr);
    ASSERT_TRUE(WaitIdle(ov->Job()));
    EXPECT_EQ(ov->Job().Error(), 0);
    EXPECT_TRUE(ov->Job().Passes().empty());
    ov->Job().CopyBuffer(got);
    EXPECT_EQ(got, before);

    // Another image: the overview goes and its command is unchecked.
    ASSERT_TRUE(view->OpenImage(QString::fromStdString(path)));
    EXPECT_EQ(view->Overview(), nullptr);
    EXPECT_FALSE(view->OverviewShown());
    EXPECT_FALSE(w->Action("overview")->isChecked());
}

TEST_F(Tools, PrintsAtPhysicalSizeToPdf) {
    platetest::TempDir dir("print");
    const std::string path = dir.file("plate.tif");
    auto ink = [](uint32_t x, uint32_t y) { return ((x * 7 + y * 3) / 11) % 3 == 0 || x < 40; };
    WriteBits(path, 1200, 600, 600, 600, ink);
    const std::string ini = dir.file("p.ini");
    const std::string pdf = dir.file("page.pdf");
    const PrinterRecord printer = PdfPrinter(pdf);
    const DefaultPrinterIs defaultPrinter(printer);
    ViewerSettings settings;
    std::unique_ptr<MainWindow> w(OpenWindow(settings, path, ini));
    ASSERT_TRUE(w->View()->PrintDirect());
    // The page went out in bands of at most 1 MB, the whole width each.
    const auto bands = EmbeddedImages(pdf, dir.file("list.txt"));
    ASSERT_FALSE(bands.empty());
    int rows = 0;
    for (const auto& [bw, bh] : bands) {
        EXPECT_EQ(bw, 1200);
        EXPECT_LE(bw * 3 * bh, int(kBandBytes));
        rows += bh;
    }
    EXPECT_EQ(rows, 600);
    const Grey page = Rasterise(pdf, dir.file("page"));
    ASSERT_GT(page.width, 0);
    EXPECT_EQ(page.width, 5100); // Letter at 600 dpi
    const QPoint o = PrintableOrigin(printer);
    int wrong = 0;
    for (int y = 0; y < 600; ++y)
        for (int x = 0; x < 1200; ++x)
            wrong += (page.At(o.x() + x, o.y() + y) < 128) != ink(x, y);
    EXPECT_EQ(wrong, 0);
    // Nothing printed beyond 2 by 1 inches.
    const auto box = page.DarkBox();
    EXPECT_EQ(box[0], o.x());
    EXPECT_EQ(box[1], o.y());
    EXPECT_LE(box[2], o.x() + 1199);
    EXPECT_LE(box[3], o.y() + 599);
}

TEST_F(Tools, PrintsCropAreaOnlyWhenAskedAndTheHairline) {
    platetest::TempDir dir("crop");
    const std::string path = dir.file("black.tif");
    WriteBits(path, 1200, 800, 600, 600, [](uint32_t, uint32_t) { return true; });
    WriteBits(dir.file("white.tif"), 600, 240, 300, 300, [](uint32_t, uint32_t) { return false; });
    const std::string ini = dir.file("p.ini");
    struct Case {
        const char* image;
        bool crop;
        bool answer;
        bool hairline;
        std::array<int, 4> box; // from the printable origin
        bool inkInside;
    } cases[] = {
        {"black.tif", true, false, false, {0, 0, 1199, 799}, true},
        {"black.tif", true, true, false, {0, 0, 599, 399}, true},
        {"black.tif", false, true, false, {0, 0, 1199, 799}, true},
        // The hairline frames the whole image (599 / 300 and 239 / 300 inches).
        {"white.tif", false, false, true, {0, 0, 1198, 478}, false},
        {"black.tif", true, true, true, {0, 0, 1199, 799}, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.image << " crop " << c.crop << " " << c.answer);
        const std::string pdf = dir.file("out" + std::to_string(n++) + ".pdf");
        const PrinterRecord printer = PdfPrinter(pdf);
        SavePrinter(ini, printer);
        ViewerSettings settings;
        settings.hairline = c.hairline;
        std::unique_ptr<MainWindow> w(OpenWindow(settings, dir.file(c.image), ini));
        if (c.crop) {
            // The crop rectangle starts as the middle half of the image.
            w->Action("crop")->trigger();
        }
        bool asked = false;
        w->View()->cropQuestionHook = [&] {
            asked = true;
            return c.answer;
        };
        w->View()->printDialogHook = [](QPrintDialog&) { return true; };
        ASSERT_TRUE(w->View()->Print(false));
        EXPECT_EQ(asked, c.crop);
        const Grey page = Rasterise(pdf, dir.file("out" + std::to_string(n)), 1400, 1000);
        ASSERT_GT(page.width, 0);
        const QPoint o = PrintableOrigin(printer);
        const auto box = page.DarkBox();
        EXPECT_EQ(box[0] - o.x(), c.box[0]);
        EXPECT_EQ(box[1] - o.y(), c.box[1]);
        EXPECT_EQ(box[2] - o.x(), c.box[2]);
        EXPECT_EQ(box[3] - o.y(), c.box[3]);
        EXPECT_EQ(page.At(o.x() + (c.box[0] + c.box[2]) / 2, o.y() + (c.box[1] + c.box[3]) / 2) <
                      128,
                  c.inkInside);
    }
}

// In a fresh profile the first print to a file places the page as the
// next one does: at the corner, as a file has no unprintable border.
TEST_F(Tools, TheSamePagePrintsTheSameWayEachTime) {
    platetest::TempDir dir("again");
    const std::string path = dir.file("plate.tif");
    WriteBits(path, 300, 200, 600, 600, [](uint32_t, uint32_t) { return true; });
    ViewerSettings settings;
    std::unique_ptr<MainWindow> w(OpenWindow(settings, path, dir.file("fresh.ini")));
    std::vector<std::array<int, 4>> boxes;
    for (const char* name : {"first", "second"}) {
        SCOPED_TRACE(name);
        const std::string pdf = dir.file(std::string(name) + ".pdf");
        w->View()->printDialogHook = [&](QPrintDialog& d) {
            d.printer()->setOutputFileName(QString::fromStdString(pdf));
            return true;
        };
        ASSERT_TRUE(w->View()->Print(false));
        const Grey g = Rasterise(pdf, dir.file(name), 600, 600);
        ASSERT_GT(g.width, 0);
        boxes.push_back(g.DarkBox());
    }
    EXPECT_EQ(boxes[0], boxes[1]);
    EXPECT_EQ(boxes[0][0], 0) << "at the page's left edge";
    EXPECT_EQ(boxes[0][1], 0) << "at the page's top edge";
}

TEST_F(Tools, MissingPrintCopyPrintsNothing) {
    platetest::TempDir dir("missing");
    const std::string path = dir.file("plate.tif");
    WriteBits(path, 200, 100, 600, 600, [](uint32_t x, uint32_t) { return x < 50; });
    const std::string ini = dir.file("p.ini");
    const std::string pdf = dir.file("page.pdf");
    const DefaultPrinterIs defaultPrinter(PdfPrinter(pdf));
    ViewerSettings settings;
    std::unique_ptr<MainWindow> w(OpenWindow(settings, path, ini));
    std::filesystem::remove(path);
    EXPECT_FALSE(w->View()->PrintDirect());
    EXPECT_FALSE(std::filesystem::exists(pdf));
    // The print copy's open names the cause.
    EXPECT_TRUE(w->View()->LastMessage().startsWith(kMsgCannotOpen));
    EXPECT_TRUE(w->View()->LastMessage().contains("does not exist"))
        << w->View()->LastMessage().toStdString();
}

TEST_F(Tools, CommandLineAndCloseAndPrint) {
    platetest::TempDir dir("cmdline");
    const std::string path = dir.file("plate.tif");
    WriteBits(path, 300, 200, 600, 600, [](uint32_t x, uint32_t) { return x < 50; });
    const std::string ini = dir.file("p.ini");
    const std::string pdf = dir.file("page.pdf");
    // The saved printer serves the print dialogs; the command line prints
    // on the default printer.
    const std::string saved = dir.file("saved.pdf");
    SavePrinter(ini, PdfPrinter(saved));
    ViewerSettings settings;
    // A file that cannot be opened is said so in a message box.
    auto printAnswering = [&](const std::string& settingsFile,
                              const std::vector<std::string>& files) {
        platetest::ModalAnswer answer([](QWidget* box) { platetest::CloseModal(box); });
        const int rc = PrintFromCommandLine(settings, settingsFile, files);
        EXPECT_EQ(answer.seen(), !files.empty());
        return rc;
    };
    {
        const DefaultPrinterIs defaultPrinter(PdfPrinter(pdf));
        EXPECT_EQ(printAnswering(ini, {dir.file("absent.tif")}), 1);
        EXPECT_FALSE(std::filesystem::exists(pdf));
        EXPECT_EQ(printAnswering(ini, {}), 1);
        // The settings are written whether anything printed or not.
        for (const char* name : {"none.ini", "absent.ini"}) {
            const std::string written = dir.file(name);
            EXPECT_EQ(
                printAnswering(written, std::string(name) == "none.ini"
                                            ? std::vector<std::string>{}
                                            : std::vector<std::string>{dir.file("absent.tif")}),
                1);
            EXPECT_TRUE(std::filesystem::exists(written)) << name;
        }
        EXPECT_EQ(PrintFromCommandLine(settings, ini, {path}), 0);
    }
    EXPECT_GT(Rasterise(pdf, dir.file("cl"), 100, 100).width, 0);
    EXPECT_FALSE(std::filesystem::exists(saved)) << "not on the saved printer";
    const QWidgetList tops = QApplication::topLevelWidgets();
    EXPECT_TRUE(std::none_of(tops.begin(), tops.end(), [](QWidget* t) { return t->isVisible(); }));

    const std::string pdf2 = dir.file("closing.pdf");
    SavePrinter(ini, PdfPrinter(pdf2));
    std::unique_ptr<MainWindow> w(OpenWindow(settings, path, ini));
    ASSERT_TRUE(WaitIdle(const_cast<RenderJob&>(w->View()->Job())));
    bool closed = false;
    QObject::connect(w->View(), &ScopeView::CloseRequested, [&] { closed = true; });
    w->View()->printDialogHook = [](QPrintDialog&) { return true; };
    // While the page is built the view's own handle holds no cache, and
    // the hidden frame's title says that it prints.
    std::mutex mu;
    uint64_t cacheWhilePrinting = 1;
    bool hiddenWhilePrinting = false;
    QString titleWhilePrinting;
    QObject::connect(w->View(), &ScopeView::PrintingChanged, w.get(), [&](bool on) {
        if (!on) return;
        hiddenWhilePrinting = !w->isVisible();
        titleWhilePrinting = w->windowTitle();
    });
    w->View()->printBandHook = [&](int, int) {
        std::lock_guard<std::mutex> l(mu);
        cacheWhilePrinting = w->View()->CacheUsed();
    };
    ASSERT_TRUE(w->View()->Print(true));
    EXPECT_TRUE(closed);
    EXPECT_FALSE(w->isVisible());
    EXPECT_EQ(cacheWhilePrinting, 0u);
    EXPECT_TRUE(hiddenWhilePrinting);
    EXPECT_TRUE(titleWhilePrinting.startsWith("Printing - ")) << titleWhilePrinting.toStdString();
    EXPECT_GT(Rasterise(pdf2, dir.file("cp"), 100, 100).width, 0);
}

// The print switch opens its file as the window does: a raw bitmap's width
// is asked in the Image size dialog and the page printed; an image the
// library refuses is said so in a message box and nothing is printed.
TEST_F(Tools, CommandLinePrintAsksAndTellsAsTheWindowDoes) {
    platetest::TempDir dir("cmdask");
    const std::string raw = dir.file("bits.mem");
    std::ofstream(raw, std::ios::binary) << std::string(4096, '\x0F');
    const std::string words = dir.file("words.tif");
    platetest::WriteFile(words, "Not a picture at all, only words.\n");
    const std::string ini = dir.file("p.ini");
    ViewerSettings settings;
    {
        const std::string pdf = dir.file("raw.pdf");
        const DefaultPrinterIs defaultPrinter(PdfPrinter(pdf));
        QString asked;
        platetest::ModalAnswer answer([&](QWidget* modal) {
            asked = modal->windowTitle();
            auto* size = qobject_cast<ImageSizeDialog*>(modal);
            if (!size) return platetest::CloseModal(modal);
            size->width->setText("64");
            size->accept();
        });
        EXPECT_EQ(PrintFromCommandLine(settings, ini, {raw}), 0);
        EXPECT_TRUE(answer.seen());
        EXPECT_EQ(asked, "Image size");
        // Stripes of four pixels: both ink and paper on the page.
        const Grey page = Rasterise(pdf, dir.file("raw"), 400, 400);
        ASSERT_GT(page.width, 0);
        const auto [lo, hi] = std::minmax_element(page.px.begin(), page.px.end());
        EXPECT_LT(*lo, 100);
        EXPECT_GT(*hi, 200);
    }
    {
        const std::string pdf = dir.file("words.pdf");
        const DefaultPrinterIs defaultPrinter(PdfPrinter(pdf));
        QString told;
        platetest::ModalAnswer answer([&](QWidget* box) {
            if (auto* m = qobject_cast<QMessageBox*>(box)) told = m->text();
            platetest::CloseModal(box);
        });
        EXPECT_EQ(PrintFromCommandLine(settings, ini, {words}), 1);
        EXPECT_TRUE(answer.seen());
        EXPECT_TRUE(told.startsWith(kMsgCannotOpen)) << told.toStdString();
        EXPECT_FALSE(std::filesystem::exists(pdf));
    }
    {
        // A pipe with no writer is refused at once, not waited on.
        const std::string pipe = dir.file("pipe.tif");
        ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
        const std::string pdf = dir.file("pipe.pdf");
        const DefaultPrinterIs defaultPrinter(PdfPrinter(pdf));
        QString told;
        platetest::ModalAnswer answer([&](QWidget* box) {
            if (auto* m = qobject_cast<QMessageBox*>(box)) told = m->text();
            platetest::CloseModal(box);
        });
        EXPECT_EQ(PrintFromCommandLine(settings, ini, {pipe}), 1);
        EXPECT_TRUE(answer.seen());
        EXPECT_TRUE(told.startsWith(kMsgCannotOpen)) << told.toStdString();
        EXPECT_TRUE(told.contains(kMsgNotPlainFile)) << told.toStdString();
        EXPECT_FALSE(std::filesystem::exists(pdf));
    }
}

// The print preview holds the printing mutex while it is open, as a print
// does: another viewer's print waits for it. Closed, it lets go.
TEST_F(Tools, PrintPreviewHoldsThePrintingMutex) {
    platetest::TempDir dir("previewlock");
    const std::string path = dir.file("plate.tif");
    WriteBits(path, 300, 200, 600, 600, [](uint32_t x, uint32_t) { return x < 50; });
    ViewerSettings settings;
    std::unique_ptr<MainWindow> w(OpenWindow(settings, path, dir.file("p.ini")));
    const DefaultPrinterIs defaultPrinter(PdfPrinter(dir.file("page.pdf")));
    // What another viewer's wait for the mutex gets at once.
    auto otherViewerWaits = [] {
        uint32_t got = plat::kWaitFailed;
        std::thread other([&] {
            auto m = plat::NamedMutex::create(kPrintMutexName, false);
            if (!m) return;
            got = plat::wait(*m, 0);
            if (got == plat::kWaitObject0 || got == plat::kWaitAbandoned0) m->release();
        });
        other.join();
        return got;
    };
    bool shown = false;
    uint32_t whileOpen = plat::kWaitFailed;
    w->View()->previewDialogHook = [&](QPrintPreviewDialog&) {
        shown = true;
        whileOpen = otherViewerWaits();
    };
    w->Action("preview")->trigger();
    ASSERT_TRUE(shown);
    EXPECT_EQ(whileOpen, uint32_t(plat::kWaitTimeout));
    EXPECT_EQ(otherViewerWaits(), uint32_t(plat::kWaitObject0));
}

// The preview's Print closes the preview, so that its printing lock goes,
// and prints as File > Print does: the print dialog, the crop question and
// the page at the printer's resolution. The dialog's own Print is not shown.
TEST_F(Tools, PrintFromThePreviewIsTheRealPrint) {
    platetest::TempDir dir("previewprint");
    const std::string path = dir.file("plate.tif");
    WriteBits(path, 300, 200, 600, 600, [](uint32_t x, uint32_t) { return x < 50; });
    ViewerSettings settings;
    std::unique_ptr<MainWindow> w(OpenWindow(settings, path, dir.file("p.ini")));
    const std::string pdf = dir.file("printed.pdf");
    const DefaultPrinterIs defaultPrinter(PdfPrinter(dir.file("default.pdf")));
    w->Action("crop")->trigger();
    bool shown = false, builtInShown = true, asked = false, dialog = false;
    uint32_t lockAtPrint = plat::kWaitFailed;
    w->View()->previewDialogHook = [&](QPrintPreviewDialog& dlg) {
        shown = true;
        QTimer::singleShot(0, &dlg, [&] {
            auto* bar = dlg.findChild<QToolBar*>();
            QAction* print = dlg.findChild<QAction*>("previewPrint");
            if (!bar || !print || !bar->actions().contains(print)) {
                dlg.close();
                return;
            }
            builtInShown = false;
            for (QAction* a : bar->actions())
                if (a != print && a->text() == print->text() && a->isVisible()) builtInShown = true;
            print->trigger();
        });
        dlg.exec();
    };
    w->View()->cropQuestionHook = [&] {
        asked = true;
        return false;
    };
    w->View()->printDialogHook = [&](QPrintDialog& d) {
        dialog = true;
        // Another viewer gets the printing mutex at once: the preview let go.
        std::thread other([&] {
            auto m = plat::NamedMutex::create(kPrintMutexName, false);
            if (!m) return;
            lockAtPrint = plat::wait(*m, 0);
            if (lockAtPrint == plat::kWaitObject0 || lockAtPrint == plat::kWaitAbandoned0)
                m->release();
        });
        other.join();
        d.printer()->setOutputFileName(QString::fromStdString(pdf));
        return true;
    };
    w->Action("preview")->trigger();
    ASSERT_TRUE(shown);
    EXPECT_FALSE(builtInShown);
    EXPECT_TRUE(dialog);
    EXPECT_TRUE(asked);
    EXPECT_EQ(lockAtPrint, uint32_t(plat::kWaitObject0));
    // The whole image printed (No to the crop question): the stripe of ink
    // on its left.
    const Grey page = Rasterise(pdf, dir.file("printed"), 600, 600);
    ASSERT_GT(page.width, 0);
    EXPECT_GE(page.DarkBox()[2], 0) << "ink on the page";
}

// Print Direct goes to the default printer whatever Print Setup saved, and
// leaves the saved settings as they were.
TEST_F(Tools, PrintDirectUsesTheDefaultPrinter) {
    platetest::TempDir dir("direct");
    const std::string path = dir.file("plate.tif");
    WriteBits(path, 300, 200, 600, 600, [](uint32_t x, uint32_t) { return x < 50; });
    const std::string ini = dir.file("p.ini");
    const std::string saved = dir.file("saved.pdf");
    const std::string byDefault = dir.file("default.pdf");
    SavePrinter(ini, PdfPrinter(saved));
    ViewerSettings settings;
    std::unique_ptr<MainWindow> w(OpenWindow(settings, path, ini));
    const std::string before = platetest::ReadFile(ini);
    const DefaultPrinterIs defaultPrinter(PdfPrinter(byDefault));
    bool asked = false;
    w->View()->cropQuestionHook = [&] {
        asked = true;
        return true;
    };
    ASSERT_TRUE(w->View()->PrintDirect());
    EXPECT_FALSE(asked) << "asked without crop mode";
    EXPECT_GT(Rasterise(byDefault, dir.file("d"), 100, 100).width, 0);
    EXPECT_FALSE(std::filesystem::exists(saved));
    EXPECT_EQ(platetest::ReadFile(ini), before);

    // In crop mode Print Direct asks whether only the crop area is printed;
    // Yes prints the middle half, which holds no ink of the left stripe.
    w->Action("crop")->trigger();
    std::filesystem::remove(byDefault);
    ASSERT_TRUE(w->View()->PrintDirect());
    EXPECT_TRUE(asked);
    const Grey cropped = Rasterise(byDefault, dir.file("c"), 100, 100);
    ASSERT_GT(cropped.width, 0);
    EXPECT_EQ(cropped.DarkBox()[2], -1) << "the crop area holds no ink";
}

// Print Preview shows the page of the default printer, not of the printer
// that Print Setup saved.
TEST_F(Tools, PrintPreviewUsesTheDefaultPrinter) {
    platetest::TempDir dir("preview");
    const std::string path = dir.file("plate.tif");
    WriteBits(path, 300, 200, 600, 600, [](uint32_t x, uint32_t) { return x < 50; });
    const std::string ini = dir.file("p.ini");
    PrinterRecord saved = PdfPrinter(dir.file("saved.pdf"));
    saved.pageSizeId = QPageSize::A3;
    SavePrinter(ini, saved);
    ViewerSettings settings;
    std::unique_ptr<MainWindow> w(OpenWindow(settings, path, ini));
    const DefaultPrinterIs defaultPrinter(PdfPrinter(dir.file("default.pdf")));
    bool shown = false;
    w->View()->previewDialogHook = [&](QPrintPreviewDialog& dlg) {
        shown = true;
        EXPECT_EQ(dlg.printer()->outputFileName().toStdString(), dir.file("default.pdf"));
        EXPECT_EQ(dlg.printer()->pageLayout().pageSize().id(), QPageSize::Letter);
        EXPECT_EQ(dlg.printer()->docName(), "plate.tif");
    };
    w->View()->PrintPreview();
    EXPECT_TRUE(shown);
}

// A printed file is the user's output: it follows the umask as the other
// outputs do. The status bar is cleared for the page and says nothing while
// it is built: how much is done is the "Printing" dialog's to show.
TEST_F(Tools, PrintedFileFollowsTheUmaskAndTheStatusBarStaysEmpty) {
    platetest::TempDir dir("umask");
    const std::string path = dir.file("plate.tif");
    WriteBits(path, 2400, 2400, 600, 600, [](uint32_t x, uint32_t y) { return (x ^ y) & 8; });
    ViewerSettings settings;
    std::unique_ptr<MainWindow> w(OpenWindow(settings, path, dir.file("p.ini")));
    QStringList said;
    QObject::connect(w->View(), &ScopeView::StatusText, [&](const QString& text) { said << text; });
    for (const mode_t mask : {mode_t(022), mode_t(077), mode_t(002)}) {
        SCOPED_TRACE(mask);
        said.clear();
        const std::string pdf = dir.file("page" + std::to_string(mask) + ".pdf");
        const mode_t old = ::umask(mask);
        bool printed = false;
        {
            const DefaultPrinterIs defaultPrinter(PdfPrinter(pdf));
            printed = w->View()->PrintDirect();
        }
        ::umask(old);
        ASSERT_TRUE(printed);
        struct stat st {};
        ASSERT_EQ(::stat(pdf.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
        ASSERT_FALSE(said.isEmpty()) << "the status text is cleared";
        for (const QString& t : said)
            EXPECT_TRUE(t.isEmpty()) << t.toStdString();
        EXPECT_TRUE(w->StatusShown().isEmpty());
    }
}

TEST_F(Tools, TwoPrintJobsRunOneAfterTheOther) {
    platetest::TempDir dir("two");
    const std::string path = dir.file("tall.tif");
    WriteBits(path, 4800, 1200, 600, 600, [](uint32_t x, uint32_t y) { return (x ^ y) & 64; });
    std::mutex mu;
    std::vector<int> order;
    auto job = [&](int id) {
        QPrinter printer(QPrinter::HighResolution);
        ApplyPrinterRecord(printer, PdfPrinter(dir.file("job" + std::to_string(id) + ".pdf")));
        PrintOrder o;
        o.path = path;
        o.onBand = [&, id](int, int) {
            std::lock_guard<std::mutex> l(mu);
            order.push_back(id);
        };
        EXPECT_TRUE(PrintImageFile(printer, o).printed);
    };
    std::thread a(job, 1), b(job, 2);
    a.join();
    b.join();
    ASSERT_FALSE(order.empty());
    // All bands of one job, then all of the other.
    const size_t switches = std::inner_product(order.begin() + 1, order.end(), order.begin(),
                                               size_t{0}, std::plus<>(), std::not_equal_to<>());
    EXPECT_EQ(switches, 1u);
    EXPECT_EQ(std::count(order.begin(), order.end(), 1), std::count(order.begin(), order.end(), 2));
}

TEST_F(Tools, PrintSetupIsKeptForTheNextDialog) {
    platetest::TempDir dir("setup");
    const std::string ini = dir.file("p.ini");
    ViewerSettings settings;
    std::unique_ptr<MainWindow> w(OpenWindow(settings, "", ini));
    const std::string out = dir.file("kept.pdf");
    w->View()->printDialogHook = [&](QPrintDialog& dlg) {
        QPrinter* p = dlg.printer();
        p->setOutputFormat(QPrinter::PdfFormat);
        p->setOutputFileName(QString::fromStdString(out));
        p->setPageSize(QPageSize(QPageSize::A5));
        p->setPageOrientation(QPageLayout::Landscape);
        return true;
    };
    w->View()->PrintSetup();
    const auto kept = LoadPrinterRecord(ini);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->outputFile, out);

    bool seen = false;
    w->View()->printDialogHook = [&](QPrintDialog& dlg) {
        QPrinter* p = dlg.printer();
        EXPECT_EQ(p->outputFileName().toStdString(), out);
        EXPECT_EQ(p->pageLayout().pageSize().id(), QPageSize::A5);
        EXPECT_EQ(p->pageLayout().orientation(), QPageLayout::Landscape);
        seen = true;
        return false;
    };
    w->View()->PrintSetup();
    EXPECT_TRUE(seen);
}

TEST_F(Tools, ConfigurationDialog) {
    platetest::TempDir dir("config");
    const std::string ini = dir.file("p.ini");
    ViewerSettings settings;
    settings.maxRamMB = 200;
    ASSERT_TRUE(SaveViewerSettings(ini, settings));
    std::unique_ptr<MainWindow> w(OpenWindow(settings, "", ini));
    auto bytes = [&] {
        std::ifstream in(ini, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string before = bytes();
    const int physical = int(ReadMemoryFigures().totalBytes / 1048576);

    struct Case {
        const char* min;
        const char* max;
        bool accepted;
        int minMB, maxMB;
        QStringList messages;
    } cases[] = {
        {"", "100", true, 10, 100, {}},
        {"5", "100", true, 10, 100, {}},
        {"10", "0", false, 0, 0, {"warning"}},
        {"20", "99999999", true, 20, physical, {"information"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.min << " " << c.max);
        QStringList messages;
        bool stayedOpen = false;
        w->View()->configDialogHook = [&](ConfigurationDialog& dlg) {
            dlg.SetMessenger(
                [&](QWidget*, const QString& kind, const QString&) { messages << kind; });
            dlg.minRam->setText(c.min);
            dlg.maxRam->setText(c.max);
            dlg.units->setCurrentIndex(2);
            dlg.accept();
            stayedOpen = dlg.result() != QDialog::Accepted;
            return !stayedOpen;
        };
        w->View()->Configure();
        EXPECT_EQ(messages, c.messages);
        EXPECT_EQ(stayedOpen, !c.accepted);
        if (c.accepted) {
            EXPECT_EQ(settings.minRamMB, c.minMB);
            EXPECT_EQ(settings.maxRamMB, c.maxMB);
            EXPECT_EQ(settings.units, 2);
            ViewerSettings reread;
            LoadViewerSettings(ini, reread, physical);
            EXPECT_EQ(reread.minRamMB, c.minMB);
            EXPECT_EQ(reread.units, 2);
        }
    }

    // Cancel leaves the file as it was.
    ASSERT_TRUE(SaveViewerSettings(ini, settings));
    const std::string saved = bytes();
    w->View()->configDialogHook = [](ConfigurationDialog& dlg) {
        dlg.minRam->setText("64");
        dlg.reject();
        return false;
    };
    w->View()->Configure();
    EXPECT_EQ(bytes(), saved);
    EXPECT_NE(before, std::string());

    // Letters typed into a memory field vanish at once, the caret kept.
    ConfigurationDialog dlg(settings, physical);
    dlg.minRam->clear();
    dlg.minRam->setFocus();
    QTest::keyClicks(dlg.minRam, "1x2y");
    EXPECT_EQ(dlg.minRam->text(), "12");
    EXPECT_EQ(dlg.minRam->cursorPosition(), 2);
    dlg.minRam->setCursorPosition(1);
    QTest::keyClicks(dlg.minRam, "a");
    EXPECT_EQ(dlg.minRam->text(), "12");
    EXPECT_EQ(dlg.minRam->cursorPosition(), 1);

    // What is pasted loses all but its digits; the caret moves by the
    // positions of the edit the dropped characters took, however many bytes
    // their UTF-8 forms have, and the text after it stays.
    const struct {
        const char* before; // "|" marks the caret, else it is at the end
        const char* pasted;
        const char* shown;
        int caret;
    } pastes[] = {
        {"", "\u00e91", "1", 1},
        {"", "1\u20ac2", "12", 2},
        {"",
         "1\U0001F600"
         "2",
         "12", 2},
        {"|34", "\u00e9\u00e91", "134", 1},
        {"5|6", "x\u00e97y", "576", 2},
    };
    for (const auto& p : pastes) {
        SCOPED_TRACE(p.pasted);
        const QString before = QString::fromUtf8(p.before);
        const qsizetype bar = before.indexOf('|');
        dlg.maxRam->setText(QString(before).remove('|'));
        dlg.maxRam->setCursorPosition(static_cast<int>(bar < 0 ? before.size() : bar));
        QApplication::clipboard()->setText(QString::fromUtf8(p.pasted));
        dlg.maxRam->paste();
        EXPECT_EQ(dlg.maxRam->text().toStdString(), p.shown);
        EXPECT_EQ(dlg.maxRam->cursorPosition(), p.caret);
    }
}

TEST_F(Tools, ImageInfoInTheUsersLocale) {
    platetest::TempDir dir("info");
    const std::string plate = dir.file("plate.tif");
    WriteBits(
        plate, 10000, 8000, 2400, 2400, [](uint32_t, uint32_t) { return false; },
        COMPRESSION_CCITTFAX4);
    const std::string tall = dir.file("tall.tif");
    WriteBits(
        tall, 9600, 10000, 2400, 1200, [](uint32_t, uint32_t) { return false; },
        COMPRESSION_CCITTFAX4);
    const char* old = std::getenv("LC_ALL");
    const std::string saved = old ? old : "";
    struct Case {
        const char* locale;
        const std::string* image;
        QString width, resolution, size;
    } cases[] = {
        {"en_GB.UTF-8", &plate, "10,000 pixels (105.8 mm)", "2400 dpi", "9,765.6 kilobytes"},
        {"de_DE.UTF-8", &plate, "10.000 pixels (105,8 mm)", "2400 dpi", "9.765,6 kilobytes"},
        {"en_GB.UTF-8", &tall, "9,600 pixels (101.6 mm)", "2400 x 1200 dpi", "11.4 megabytes"},
    };
    ViewerSettings settings;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.locale);
        setenv("LC_ALL", c.locale, 1);
        std::unique_ptr<MainWindow> w(OpenWindow(settings, *c.image, dir.file("p.ini")));
        QStringList fields;
        w->View()->infoDialogHook = [&](ImageInfoDialog& dlg) {
            fields = dlg.Fields();
            return true;
        };
        w->View()->ShowImageInfo();
        ASSERT_EQ(fields.size(), 9);
        EXPECT_EQ(fields[0], c.width);
        EXPECT_EQ(fields[2], "1 bit");
        EXPECT_EQ(fields[3], c.resolution);
        EXPECT_EQ(fields[8], c.size);
    }
    if (old)
        setenv("LC_ALL", saved.c_str(), 1);
    else
        unsetenv("LC_ALL");
}

// Messages of a window that is not interactive, as it logs them.
QStringList g_told;
void Told(QtMsgType, const QMessageLogContext&, const QString& text) {
    if (text.startsWith("platescope: ")) g_told << text.mid(12);
}

// A raw bitmap opened with the Image size dialog answered: the width typed,
// then OK or Cancel, and the start of each message told, in order.
struct RawOpenCase {
    const char* typed;
    bool accept;
    bool opens;
    std::vector<const char*> told;
};

// Runs `open` with the Image size dialog answered as `c` says, and checks
// the messages it tells. How many times the dialog was asked.
int OpenAnsweringTheSize(ScopeView* view, const RawOpenCase& c, const std::function<void()>& open) {
    int asked = 0;
    view->sizeDialogHook = [&](ImageSizeDialog& dlg) {
        ++asked;
        dlg.width->setText(c.typed);
        if (!c.accept) return false;
        dlg.accept();
        return true;
    };
    g_told.clear();
    const QtMessageHandler before = qInstallMessageHandler(Told);
    open();
    qInstallMessageHandler(before);
    view->sizeDialogHook = nullptr;
    EXPECT_EQ(size_t(g_told.size()), c.told.size()) << g_told.join("\n").toStdString();
    for (size_t i = 0; i < c.told.size() && i < size_t(g_told.size()); ++i)
        EXPECT_TRUE(g_told[int(i)].startsWith(c.told[i])) << g_told[int(i)].toStdString();
    return asked;
}

// A raw bitmap's width comes from the Image size dialog. A width that is not
// valid is said so first, then the file cannot be opened, as when the
// dialog is cancelled.
TEST_F(Tools, RawBitmapWidthFromTheImageSizeDialog) {
    platetest::TempDir dir("raw");
    const std::string path = dir.file("bits.mem");
    std::ofstream(path, std::ios::binary) << std::string(4096, '\x0F');
    ViewerSettings settings;
    std::unique_ptr<MainWindow> w(OpenWindow(settings, "", dir.file("p.ini")));
    const RawOpenCase cases[] = {
        {"abc", true, false, {kMsgBadWidth, kMsgCannotOpen}},
        {"0", true, false, {kMsgBadWidth, kMsgCannotOpen}},
        {"64", false, false, {kMsgCannotOpen}},
        {"64", true, true, {}},
    };
    for (const RawOpenCase& c : cases) {
        SCOPED_TRACE(c.typed);
        bool opened = false;
        EXPECT_EQ(
            OpenAnsweringTheSize(
                w->View(), c, [&] { opened = w->View()->OpenImage(QString::fromStdString(path)); }),
            1);
        EXPECT_EQ(opened, c.opens);
        EXPECT_EQ(w->View()->HasImage(), c.opens);
    }
}

// A raw bitmap chosen in File Open while a plate is shown: its width is
// asked for once, before anything is let go. Cancelled or not valid, it is
// told and the plate stays; a valid width opens the raw bitmap.
TEST_F(Tools, RawBitmapRefusedInFileOpenKeepsThePlate) {
    platetest::TempDir dir("rawopen");
    const std::string plate = dir.file("plate.tif");
    WriteBits(plate, 300, 200, 600, 600, [](uint32_t x, uint32_t) { return x < 50; });
    const std::string raw = dir.file("bits.mem");
    std::ofstream(raw, std::ios::binary) << std::string(4096, '\x0F');
    ViewerSettings settings;
    std::unique_ptr<MainWindow> w(OpenWindow(settings, plate, dir.file("p.ini")));
    w->openDialogHook = [&](QFileDialog& dlg) {
        dlg.selectFile(QString::fromStdString(raw));
        return true;
    };
    const RawOpenCase cases[] = {
        {"64", false, false, {kMsgCannotOpen}},
        {"0", true, false, {kMsgBadWidth, kMsgCannotOpen}},
        {"64", true, true, {}},
    };
    for (const RawOpenCase& c : cases) {
        SCOPED_TRACE(std::string(c.typed) + (c.accept ? " accepted" : " cancelled"));
        EXPECT_EQ(OpenAnsweringTheSize(w->View(), c, [&] { w->Action("open")->trigger(); }), 1);
        EXPECT_TRUE(w->View()->HasImage());
        EXPECT_EQ(w->View()->FilePath().toStdString(), c.opens ? raw : plate);
    }
}

TEST_F(Tools, CropEdgesDragAndCropBand) {
    platetest::TempDir dir("cropdrag");
    const std::string path = dir.file("plate.tif");
    WriteBits(path, 800, 400, 600, 600, [](uint32_t x, uint32_t) { return x % 50 < 10; });
    ViewerSettings settings;
    std::unique_ptr<MainWindow> w(OpenWindow(settings, path, dir.file("p.ini")));
    ScopeView* view = w->View();
    QWidget* vp = view->viewport();
    EXPECT_EQ(view->CurrentCursor(), Cursor::ZoomIn);
    QTest::keyPress(view, Qt::Key_Shift);
    EXPECT_EQ(view->CurrentCursor(), Cursor::ZoomOut);
    QTest::keyRelease(view, Qt::Key_Shift);
    EXPECT_EQ(view->CurrentCursor(), Cursor::ZoomIn);

    w->Action("crop")->trigger();
    ASSERT_TRUE(view->CropMode());
    EXPECT_TRUE(w->Action("crop")->isChecked());
    EXPECT_EQ(view->Crop(), (CropRect{200, 100, 600, 300}));
    const double z = view->Zoom();
    auto client = [&](double col, double row) {
        return QPoint(int(std::lround(col * z)), int(std::lround(row * z)));
    };
    // Over the left edge: its flag and the sizing cursor.
    // The view's tick looks at the pointer.
    QTest::mouseMove(vp, client(200, 200));
    EXPECT_TRUE(platetest::WaitFor([&] { return view->CropEdges() == kEdgeLeft; }));
    EXPECT_EQ(view->CurrentCursor(), Cursor::SizeWE);
    // Dragged past the right edge, the two are exchanged.
    QTest::mousePress(vp, Qt::LeftButton, Qt::NoModifier, client(200, 200));
    QTest::mouseMove(vp, client(700, 200));
    view->TimerTick(); // the dragged edge follows the pointer at the tick
    QTest::mouseRelease(vp, Qt::LeftButton, Qt::NoModifier, client(700, 200));
    const CropRect dragged = view->Crop();
    EXPECT_EQ(dragged.left, 600);
    EXPECT_NEAR(dragged.right, 700, 2);
    EXPECT_TRUE(settings.cropValid);
    EXPECT_NEAR(settings.cropLeft, 600 / 600.0 * 25.4, 1e-9);

    // Shift and Ctrl drag a new crop rectangle.
    QTest::mouseMove(vp, client(50, 50));
    ASSERT_TRUE(platetest::WaitFor([&] { return view->CropEdges() == 0; }));
    const Qt::KeyboardModifiers both = Qt::ShiftModifier | Qt::ControlModifier;
    QTest::mousePress(vp, Qt::LeftButton, both, client(50, 40));
    QTest::mouseMove(vp, client(350, 240));
    QTest::mouseRelease(vp, Qt::LeftButton, both, client(350, 240));
    const CropRect band = view->Crop();
    EXPECT_NEAR(band.left, 50, 2);
    EXPECT_NEAR(band.top, 40, 2);
    EXPECT_NEAR(band.right, 350, 2);
    EXPECT_NEAR(band.bottom, 240, 2);
}

// Each corner of the crop rectangle gets its diagonal sizing cursor, the
// other diagonal when rows run across the screen; the pointer is moved over
// the corners through the viewport's mouse events.
TEST_F(Tools, CropCornersChooseTheirDiagonalCursor) {
    platetest::TempDir dir("cropcorners");
    const std::string path = dir.file("plate.tif");
    WriteBits(path, 800, 400, 600, 600, [](uint32_t x, uint32_t) { return x % 50 < 10; });
    ViewerSettings settings;
    std::unique_ptr<MainWindow> w(OpenWindow(settings, path, dir.file("p.ini")));
    ScopeView* view = w->View();
    QWidget* vp = view->viewport();
    w->Action("crop")->trigger();
    ASSERT_TRUE(view->CropMode());
    ASSERT_EQ(view->Crop(), (CropRect{200, 100, 600, 300}));

    const struct {
        const char* corner;
        double col, row;
        int edges;
        Qt::CursorShape normal, swapped;
    } corners[] = {
        {"left top", 200, 100, kEdgeLeft | kEdgeTop, Qt::SizeFDiagCursor, Qt::SizeBDiagCursor},
        {"right top", 600, 100, kEdgeRight | kEdgeTop, Qt::SizeBDiagCursor, Qt::SizeFDiagCursor},
        {"left bottom", 200, 300, kEdgeLeft | kEdgeBottom, Qt::SizeBDiagCursor,
         Qt::SizeFDiagCursor},
        {"right bottom", 600, 300, kEdgeRight | kEdgeBottom, Qt::SizeFDiagCursor,
         Qt::SizeBDiagCursor},
    };
    for (const bool swapped : {false, true}) {
        if (swapped) {
            w->Action("rotate")->trigger();
            ASSERT_EQ(view->Orientation() & 4, 4);
        }
        for (const auto& c : corners) {
            SCOPED_TRACE(std::string(c.corner) + (swapped ? ", swapped" : ""));
            const View v{{800, 400, 600, 600},
                         view->Zoom(),
                         view->Orientation(),
                         view->ScrollX(),
                         view->ScrollY()};
            const PointD at = ImageToClient(v, c.col + 0.5, c.row + 0.5);
            QTest::mouseMove(vp, QPoint(int(at.x), int(at.y)));
            ASSERT_TRUE(platetest::WaitFor([&] { return view->CropEdges() == c.edges; }))
                << "edges " << view->CropEdges();
            EXPECT_EQ(vp->cursor().shape(), swapped ? c.swapped : c.normal);
        }
    }
}

// A stored crop rectangle too small to grab becomes the middle half when
// crop mode comes on; its width is measured on the screen, where columns
// of a 2400 x 1200 dpi image are drawn at half the scale of its rows.
TEST_F(Tools, CropTooNarrowOnScreenBecomesTheMiddleHalf) {
    platetest::TempDir dir("cropnarrow");
    const std::string path = dir.file("plate.tif");
    WriteBits(path, 800, 400, 2400, 1200, [](uint32_t x, uint32_t) { return x % 50 < 10; });
    ViewerSettings settings;
    std::unique_ptr<MainWindow> w(OpenWindow(settings, path, dir.file("p.ini")));
    ScopeView* view = w->View();
    const double z = view->Zoom();
    ASSERT_GT(z, 0.5);
    ASSERT_LT(z, 4.0);
    // Columns wide enough at the zoom alone (4 pixels or more), not once
    // the columns' own scale is applied.
    const int cols = int(std::ceil(4.0 / z));
    ASSERT_LT(cols * z * 0.5, 4.0);
    view->OpenImage({});
    settings.cropValid = false;
    settings.cropLeft = 100 / 2400.0 * 25.4;
    settings.cropRight = (100 + cols) / 2400.0 * 25.4;
    settings.cropTop = 50 / 1200.0 * 25.4;
    settings.cropBottom = 350 / 1200.0 * 25.4;
    ASSERT_TRUE(view->OpenImage(QString::fromStdString(path)));
    ASSERT_DOUBLE_EQ(view->Zoom(), z);
    ASSERT_EQ(view->Crop(), (CropRect{100, 50, 100 + cols, 350}));
    w->Action("crop")->trigger();
    ASSERT_TRUE(view->CropMode());
    EXPECT_EQ(view->Crop(), (CropRect{200, 100, 600, 300}));
}

// Before another image opens the crop rectangle and crop mode are stored
// as the image being left has them: a rectangle restored on it goes back in
// its pixels (a coarse image rounds it), one that did not fit it as its
// middle half. One set on an image is what is kept.
TEST_F(Tools, CropIsStoredAsTheImageLeftHasIt) {
    platetest::TempDir dir("cropkept");
    const std::string plate = dir.file("plate.tif");
    WriteBits(plate, 4000, 4000, 2540, 2540, [](uint32_t x, uint32_t) { return x % 50 < 10; });
    const std::string coarse = dir.file("coarse.tif");
    WriteBits(coarse, 200, 200, 72, 72, [](uint32_t x, uint32_t) { return x < 8; });
    const std::string small = dir.file("small.tif");
    WriteBits(small, 20, 20, 72, 72, [](uint32_t x, uint32_t) { return x < 8; });
    auto mm72 = [](int px) { return px / 72.0 * 25.4; };
    struct Case {
        const char* name;
        const std::string* other;
        bool cropOn;
        CropRect there; // the rectangle on the other image
        bool valid;     // crop mode as stored when the plate opens again
    } cases[] = {
        // 1.01, 10 and 12 mm at 72 dpi: 2.86, 28.3 and 34.0 pixels.
        {"coarse, crop off", &coarse, false, {3, 3, 28, 34}, false},
        {"coarse, crop on", &coarse, true, {3, 3, 28, 34}, true},
        // Its middle half; the posted Crop command turns crop mode off.
        {"too small for it, crop on", &small, true, {5, 5, 15, 15}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ViewerSettings settings;
        settings.cropValid = c.cropOn;
        settings.cropLeft = 1.01;
        settings.cropTop = 1.01;
        settings.cropRight = 10.0;
        settings.cropBottom = 12.0;
        std::unique_ptr<MainWindow> w(OpenWindow(settings, plate, dir.file("p.ini")));
        ScopeView* view = w->View();
        EXPECT_EQ(view->Crop(), (CropRect{101, 101, 1000, 1200}));
        ASSERT_TRUE(view->OpenImage(QString::fromStdString(*c.other)));
        QApplication::processEvents(); // a posted Crop command, if any
        EXPECT_EQ(view->Crop(), c.there);
        ASSERT_TRUE(view->OpenImage(QString::fromStdString(plate)));
        EXPECT_EQ(settings.cropValid, c.valid);
        EXPECT_DOUBLE_EQ(settings.cropLeft, mm72(c.there.left));
        EXPECT_DOUBLE_EQ(settings.cropTop, mm72(c.there.top));
        EXPECT_DOUBLE_EQ(settings.cropRight, mm72(c.there.right));
        EXPECT_DOUBLE_EQ(settings.cropBottom, mm72(c.there.bottom));
    }

    // Set on the coarse image (crop turned on there), it is what is kept.
    ViewerSettings settings;
    std::unique_ptr<MainWindow> w(OpenWindow(settings, coarse, dir.file("p.ini")));
    w->Action("crop")->trigger();
    ASSERT_EQ(w->View()->Crop(), (CropRect{50, 50, 150, 150}));
    ASSERT_TRUE(w->View()->OpenImage(QString::fromStdString(plate)));
    EXPECT_TRUE(settings.cropValid);
    EXPECT_DOUBLE_EQ(settings.cropLeft, 50 / 72.0 * 25.4);
    EXPECT_DOUBLE_EQ(settings.cropBottom, 150 / 72.0 * 25.4);
}

// Quitting while a coarse image is shown writes the crop rectangle to the
// settings file as that image has it: one restored on a plate and rounded
// to the coarse image's pixels, and one set on the plate with the Crop
// command.
TEST_F(Tools, QuittingSavesTheCropOfTheImageShown) {
    platetest::TempDir dir("cropquit");
    const std::string plate = dir.file("plate.tif");
    WriteBits(plate, 4000, 4000, 2540, 2540, [](uint32_t x, uint32_t) { return x % 50 < 10; });
    const std::string coarse = dir.file("coarse.tif");
    WriteBits(coarse, 200, 200, 72, 72, [](uint32_t x, uint32_t) { return x < 8; });
    struct Case {
        const char* name;
        bool storedOn;      // crop mode as stored before the run
        double storedRight; // 0: no rectangle stored
        bool cropOnPlate;   // the Crop command is chosen on the plate
        bool valid;
        CropRect coarse; // what the settings file holds after the run, in 72 dpi pixels
    } cases[] = {
        {"stored, crop off", false, 10.0, false, false, {3, 3, 28, 34}},
        {"stored, crop on", true, 10.0, false, true, {3, 3, 28, 34}},
        // None stored: the plate's middle half, 4000 pixels at 2540 dpi
        // from 10 mm to 30 mm (28 to 85 pixels at 72 dpi).
        {"set on the plate", false, 0.0, true, true, {28, 28, 85, 85}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string ini = dir.file("run" + std::to_string(n++) + ".ini");
        ViewerSettings settings;
        settings.cropValid = c.storedOn;
        settings.cropLeft = 1.01;
        settings.cropTop = 1.01;
        settings.cropRight = c.storedRight;
        settings.cropBottom = 12.0;
        bool ran = false, coarseShown = false;
        const int code = RunViewer(settings, ini, "", {plate}, [&](MainWindow& w) {
            w.View()->SetInteractive(false);
            QTimer::singleShot(0, &w, [&] {
                ran = true;
                if (c.cropOnPlate) w.Action("crop")->trigger();
                coarseShown = w.View()->OpenImage(QString::fromStdString(coarse));
                QApplication::processEvents(); // a posted Crop command, if any
                w.close();
            });
        });
        EXPECT_EQ(code, 0);
        ASSERT_TRUE(ran);
        ASSERT_TRUE(coarseShown);
        ViewerSettings saved;
        LoadViewerSettings(ini, saved, 4096);
        EXPECT_EQ(saved.cropValid, c.valid);
        EXPECT_DOUBLE_EQ(saved.cropLeft, c.coarse.left / 72.0 * 25.4);
        EXPECT_DOUBLE_EQ(saved.cropTop, c.coarse.top / 72.0 * 25.4);
        EXPECT_DOUBLE_EQ(saved.cropRight, c.coarse.right / 72.0 * 25.4);
        EXPECT_DOUBLE_EQ(saved.cropBottom, c.coarse.bottom / 72.0 * 25.4);
    }
}

// Shift and Ctrl held at a button press switch crop mode on and nothing
// else: a stored rectangle too narrow to grab stays as it is (the Crop
// command would make it the middle half), and the press starts a crop band.
TEST_F(Tools, ShiftCtrlPressSwitchesCropModeOnAsItIs) {
    platetest::TempDir dir("cropkeys");
    const std::string path = dir.file("plate.tif");
    WriteBits(path, 800, 400, 600, 600, [](uint32_t x, uint32_t) { return x % 50 < 10; });
    ViewerSettings settings;
    settings.cropLeft = 100 / 600.0 * 25.4;
    settings.cropRight = 101 / 600.0 * 25.4;
    settings.cropTop = 50 / 600.0 * 25.4;
    settings.cropBottom = 350 / 600.0 * 25.4;
    std::unique_ptr<MainWindow> w(OpenWindow(settings, path, dir.file("p.ini")));
    ScopeView* view = w->View();
    QWidget* vp = view->viewport();
    ASSERT_FALSE(view->CropMode());
    ASSERT_EQ(view->Crop(), (CropRect{100, 50, 101, 350}));
    const double z = view->Zoom();
    const Qt::KeyboardModifiers both = Qt::ShiftModifier | Qt::ControlModifier;
    QTest::mousePress(vp, Qt::LeftButton, both, QPoint(int(300 * z), int(100 * z)));
    EXPECT_TRUE(view->CropMode());
    EXPECT_TRUE(w->Action("crop")->isChecked());
    EXPECT_EQ(view->Crop(), (CropRect{100, 50, 101, 350}));
    // The band is a crop rectangle.
    QTest::mouseMove(vp, QPoint(int(500 * z), int(300 * z)));
    view->TimerTick();
    QTest::mouseRelease(vp, Qt::LeftButton, both, QPoint(int(500 * z), int(300 * z)));
    const CropRect r = view->Crop();
    EXPECT_NEAR(r.left, 300, 2);
    EXPECT_NEAR(r.right, 500, 2);
    EXPECT_NEAR(r.top, 100, 2);
    EXPECT_NEAR(r.bottom, 300, 2);
}

TEST_F(Tools, RecentFilesFollowTheOpenedImages) {
    platetest::TempDir dir("recentwin");
    const std::string a = dir.file("a.tif"), b = dir.file("b.tif");
    WriteBits(a, 64, 64, 300, 300, [](uint32_t x, uint32_t) { return x < 8; });
    WriteBits(b, 64, 64, 300, 300, [](uint32_t x, uint32_t) { return x < 8; });
    const std::string ini = dir.file("p.ini");
    ViewerSettings settings;
    {
        std::unique_ptr<MainWindow> w(OpenWindow(settings, a, ini));
        ASSERT_TRUE(w->View()->OpenImage(QString::fromStdString(b)));
        EXPECT_EQ(w->RecentFiles(),
                  (QStringList{QString::fromStdString(b), QString::fromStdString(a)}));
    }
    // A new window reads the list back.
    MainWindow again(settings, 10);
    again.View()->SetSettingsPath(ini);
    again.RefreshRecent();
    EXPECT_EQ(again.RecentFiles().size(), 2);

    // A path given relative to the folder the viewer runs in is kept whole,
    // so that the list and the title still name it from another folder.
    std::filesystem::create_directories(dir.file("in"));
    const std::string given = dir.file("in/c.tif");
    WriteBits(given, 64, 64, 300, 300, [](uint32_t x, uint32_t) { return x < 8; });
    const std::filesystem::path was = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    const bool opened = again.View()->OpenImage("in/c.tif");
    std::filesystem::current_path(was);
    ASSERT_TRUE(opened);
    const std::string c = std::filesystem::canonical(given).string();
    EXPECT_EQ(again.View()->FilePath().toStdString(), c);
    EXPECT_TRUE(again.windowTitle().contains(QString::fromStdString(c)))
        << again.windowTitle().toStdString();
    ASSERT_FALSE(again.RecentFiles().isEmpty());
    EXPECT_EQ(again.RecentFiles().front().toStdString(), c);
}

TEST_F(Tools, PreviewShowsTheCropAreaAtItsPrintedSize) {
    platetest::TempDir dir("preview");
    const std::string path = dir.file("black.tif");
    WriteBits(path, 1200, 800, 600, 600, [](uint32_t, uint32_t) { return true; });
    ImageFile image;
    ASSERT_EQ(image.Open(path).error, 0);
    const std::string pdf = dir.file("preview.pdf");
    QPrinter printer(QPrinter::HighResolution);
    ApplyPrinterRecord(printer, PdfPrinter(pdf));
    PrintOrder order;
    order.path = path;
    order.useCrop = true;
    order.crop = {300, 200, 900, 600};
    {
        QPainter painter(&printer);
        PaintPreviewPage(painter, printer, image, order, 96);
    }
    const Grey page = Rasterise(pdf, dir.file("preview"), 1400, 1000);
    ASSERT_GT(page.width, 0);
    const auto box = page.DarkBox();
    EXPECT_EQ(box[0], 0);
    EXPECT_EQ(box[1], 0);
    EXPECT_NEAR(box[2], 599, 1);
    EXPECT_NEAR(box[3], 399, 1);
}

TEST_F(Tools, CmykImagesUseTheColourTable) {
    platetest::TempDir dir("table");
    // The table: 64^4 entries, each the inverse of its cyan and magenta.
    const std::string table = dir.file("cmyk.tif");
    ASSERT_TRUE(platescope_test::WriteColourTable(table, [](uint32_t index, uint8_t rgb[3]) {
        rgb[0] = uint8_t(255 - ((index >> 18) << 2));
        rgb[1] = uint8_t(255 - (((index >> 12) & 63) << 2));
        rgb[2] = 200;
    }));
    // A CMYK image in one strip: a formula pass, then the table's.
    const std::string path = dir.file("cmyk-image.tif");
    {
        TIFF* t = TIFFOpen(path.c_str(), "w");
        ASSERT_NE(t, nullptr);
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 120u);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, 80u);
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 4);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_SEPARATED);
        TIFFSetField(t, TIFFTAG_INKSET, INKSET_CMYK);
        TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 80u);
        TIFFSetField(t, TIFFTAG_XRESOLUTION, 300.0);
        TIFFSetField(t, TIFFTAG_YRESOLUTION, 300.0);
        TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
        std::vector<uint8_t> row(120 * 4);
        for (uint32_t y = 0; y < 80; ++y) {
            for (uint32_t x = 0; x < 120; ++x) {
                row[x * 4] = uint8_t(x * 2);
                row[x * 4 + 1] = uint8_t(y * 3);
                row[x * 4 + 2] = 10;
                row[x * 4 + 3] = 0;
            }
            ASSERT_EQ(TIFFWriteScanline(t, row.data(), y, 0), 1);
        }
        TIFFClose(t);
    }
    ViewerSettings settings;
    MainWindow w(settings, 10);
    w.View()->SetInteractive(false);
    w.View()->SetColourTablePath(table);
    w.resize(900, 600);
    w.show();
    QCoreApplication::processEvents(); // the window's size settles before the image opens
    ASSERT_TRUE(w.View()->OpenImage(QString::fromStdString(path)));
    EXPECT_TRUE(w.View()->HasColourTable());
    ASSERT_TRUE(WaitIdle(const_cast<RenderJob&>(w.View()->Job())));
    const std::vector<PassRecord> passes = w.View()->Job().Passes();
    ASSERT_GE(passes.size(), 2u);
    EXPECT_EQ(passes[0].converter, Converter::CmykFormula);
    EXPECT_EQ(passes[1].converter, Converter::CmykTable);
    // A finished pixel has the table's colour (blue channel 200).
    std::vector<uint8_t> buf;
    w.View()->Job().CopyBuffer(buf);
    EXPECT_EQ(buf[0], 200);

    // The overview ends with the table as well.
    w.Action("overview")->trigger();
    ASSERT_TRUE(w.View()->Overview());
    RenderJob& overview = w.View()->Overview()->Job();
    ASSERT_TRUE(WaitIdle(overview));
    const std::vector<PassRecord> overviewPasses = overview.Passes();
    ASSERT_FALSE(overviewPasses.empty());
    EXPECT_EQ(overviewPasses.back().converter, Converter::CmykTable);
    overview.CopyBuffer(buf);
    EXPECT_EQ(buf[0], 200);
}
