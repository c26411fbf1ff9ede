// The viewer as a user meets it, offscreen: pages made by ImageMagick and
// libtiff's tools, the title with the magnification, the wait cursor, the
// cache budget of a plate's first render, crop mode and the scroll step kept
// from one image to the next, File Open, the status bar, a start-up file
// that cannot be shown, and printing beside a window that keeps answering.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QElapsedTimer>
#include <QPageSize>
#include <QPainter>
#include <QPrintDialog>
#include <QProgressDialog>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QStatusBar>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QWheelEvent>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>

#include "dialogs.h"
#include "app_suite_fixture.h"
#include "main_window.h"
#include "platescope/image_file.h"
#include "platescope/printing.h"
#include "platescope/settings.h"
#include "platetest/bilevel_tiff.h"
#include "platetest/dialogs.h"
#include "platetest/menus.h"
#include "platetest/temp.h"
#include "print_job.h"

using namespace platescope;
namespace fs = std::filesystem;

namespace {

using scopetest::WaitRendered;

// Waits of 5 ms for a render to end, at most.
constexpr int kRenderSteps = 20000;

// Runs a program with its arguments (no shell); its exit status, 127 when
// it cannot be started.
int RunProgram(const std::vector<std::string>& argv, const std::string& output = "/dev/null") {
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (FILE* out = std::freopen(output.c_str(), "w", stdout)) (void)out;
        if (FILE* err = std::freopen("/dev/null", "w", stderr)) (void)err;
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool Have(const char* program) {
    return RunProgram({"sh", "-c", std::string("command -v ") + program}) == 0;
}

// Calls `seen` for each event of a type that reaches an object.
class EventWatch : public QObject {
public:
    EventWatch(QObject* target, QEvent::Type type, std::function<void()> seen)
        : type_(type), seen_(std::move(seen)) {
        target->installEventFilter(this);
    }
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == type_) seen_();
        return false;
    }

private:
    QEvent::Type type_;
    std::function<void()> seen_;
};

// A 1-bit plate with bands of ink, written by libtiff.
void WritePlate(const std::string& path, uint32_t w, uint32_t h, double dpi,
                uint16_t compression = COMPRESSION_CCITTFAX4, uint32_t rowsPerStrip = 0) {
    platetest::BilevelTiff page;
    page.width = w;
    page.height = h;
    page.dpiX = page.dpiY = dpi;
    page.compression = compression;
    page.rowsPerStrip = rowsPerStrip;
    const size_t stride = (w + 7) / 8;
    std::vector<uint8_t> rows(stride * h);
    for (uint32_t y = 0; y < h; ++y)
        for (size_t i = 0; i < stride; ++i)
            rows[y * stride + i] = ((i / 16 + y / 128) % 2) ? 0xFF : 0x00;
    ASSERT_TRUE(platetest::WriteBilevelTiff(path, page, rows));
}

// An 8-bit grey page of `rows` rows in strips of 16, written by libtiff
// with its directory and strip tables before the image data, so that a cut
// of the file's tail cuts image data and leaves the header sound.
void WriteHeaderFirstPage(const std::string& path, uint32_t width, uint32_t rows) {
    TIFF* t = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(t, nullptr);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, rows);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 16);
    TIFFSetField(t, TIFFTAG_XRESOLUTION, 300.0);
    TIFFSetField(t, TIFFTAG_YRESOLUTION, 300.0);
    TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    ASSERT_EQ(TIFFDeferStrileArrayWriting(t), 1);
    ASSERT_EQ(TIFFWriteCheck(t, 0, "header first"), 1);
    ASSERT_EQ(TIFFWriteDirectory(t), 1);
    ASSERT_EQ(TIFFSetDirectory(t, 0), 1);
    std::vector<uint8_t> row(width);
    for (uint32_t y = 0; y < rows; ++y) {
        for (uint32_t x = 0; x < width; ++x)
            row[x] = uint8_t((x / 20 + y / 20) % 2 ? 0x30 : 0xD0);
        ASSERT_EQ(TIFFWriteScanline(t, row.data(), y, 0), 1);
    }
    ASSERT_EQ(TIFFFlushData(t), 1);
    ASSERT_EQ(TIFFForceStrileArrayWriting(t), 1);
    TIFFClose(t);
}

MainWindow* NewWindow(ViewerSettings& settings, const std::string& ini, int timerMs = 10) {
    auto* w = new MainWindow(settings, timerMs);
    w->View()->SetInteractive(false);
    w->View()->SetSettingsPath(ini);
    w->resize(900, 640);
    w->show();
    return w;
}

// A settings file whose printer prints A4 pages at 150 dpi into `pdf`.
bool WriteA4Printer(const std::string& ini, const std::string& pdf) {
    PrinterRecord printer;
    printer.outputFile = pdf;
    printer.pageSizeId = QPageSize::A4;
    printer.resolution = 150;
    return WritePrinterBlocks(ini, ViewerSettings{}, EncodePrinterRecord(printer),
                              EncodePrinterNames(""));
}

// What pdfinfo, a reader from outside, says of a PDF ("" when it cannot
// read it), and the page count it names (-1 for none).
std::string PdfInfo(const platetest::TempDir& dir, const std::string& pdf) {
    const std::string info = dir.file("pdfinfo.txt");
    return RunProgram({"pdfinfo", pdf}, info) == 0 ? platetest::ReadFile(info) : "";
}
int PdfPages(const std::string& info) {
    const size_t at = info.find("Pages:");
    int pages = -1;
    if (at != std::string::npos) std::istringstream(info.substr(at + 6)) >> pages;
    return pages;
}

// The units a window wrote into its settings file on the way out.
int SavedUnits(const std::string& ini) {
    ViewerSettings back;
    LoadViewerSettings(ini, back, 4096);
    return back.units;
}

class Use : public scopetest::AppSuite {};

// A 4000x3000 plate at 600 dpi written to `path`, opened in `view` and
// zoomed in three clicks, so that both scroll bars have room to move.
void OpenZoomedPlate(ScopeView* view, const std::string& path) {
    WritePlate(path, 4000, 3000, 600);
    ASSERT_TRUE(view->OpenImage(QString::fromStdString(path)));
    for (int i = 0; i < 3; ++i)
        view->ClickZoomAt(QPoint(10, 10), false);
}

// An 800x600 plate at 600 dpi, shown in a window whose timer waits an hour
// (the test gives every tick itself) and rendered to its end.
void ShowPlateUntimed(const platetest::TempDir& dir, ViewerSettings& settings,
                      std::unique_ptr<MainWindow>& w) {
    const std::string path = dir.file("plate.tif");
    WritePlate(path, 800, 600, 600);
    w.reset(NewWindow(settings, dir.file("p.ini"), 3600 * 1000));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
    ASSERT_TRUE(w->View()->OpenImage(QString::fromStdString(path)));
    ASSERT_TRUE(WaitRendered(w->View(), kRenderSteps));
}

} // namespace

// Pages as other programs write them, with and without a resolution: each
// opens, renders to its end with ink where it was drawn, and the Image info
// dialog gives the file's resolution or the viewer's 72 dpi.
TEST_F(Use, OutsideMadePagesShowWithTheirResolution) {
    if (!Have("convert") || !Have("tiffcp")) GTEST_SKIP() << "ImageMagick or tiffcp missing";
    platetest::TempDir dir("outside");
    auto at = [&](const char* name) { return dir.file(name); };
    // A white page with a black (or red) box in its upper left part.
    const std::vector<std::string> page = {
        "convert", "-size", "400x300", "xc:white",
        "-fill",   "black", "-draw",   "rectangle 40,30 200,150"};
    auto make = [&](std::vector<std::string> tail) {
        std::vector<std::string> argv = page;
        argv.insert(argv.end(), tail.begin(), tail.end());
        return argv;
    };
    // The same box in red, so that the JPEG is written in colour.
    auto colour = [&](std::vector<std::string> tail) {
        std::vector<std::string> argv = make(tail);
        argv[5] = "red";
        return argv;
    };
    // A file without resolution tags shows the 72 dpi it is opened at.
    const std::string noRes = "72 dpi";
    struct Case {
        const char* file;
        std::vector<std::vector<std::string>> commands;
        const char* resolution;
        const char* bits;
    } cases[] = {
        {"g4.tif",
         {make({"-monochrome", "-compress", "Group4", at("g4.tif")})},
         noRes.c_str(),
         "1 bit"},
        {"g4-2400.tif",
         {make({"-monochrome", "-compress", "Group4", "-density", "2400", "-units", "PixelsPerInch",
                at("g4-2400.tif")})},
         "2400 dpi",
         "1 bit"},
        {"bits.tif",
         {make({"-monochrome", "-depth", "1", "-compress", "None", at("bits.tif")})},
         noRes.c_str(),
         "1 bit"},
        {"bits-tiffcp-g4.tif",
         {make({"-monochrome", "-depth", "1", "-compress", "None", at("bits-src.tif")}),
          {"tiffcp", "-c", "g4", at("bits-src.tif"), at("bits-tiffcp-g4.tif")}},
         noRes.c_str(),
         "1 bit"},
        {"grey.tif",
         {make({"-colorspace", "Gray", "-type", "Grayscale", "-depth", "8", "-compress", "None",
                at("grey.tif")})},
         noRes.c_str(),
         "8 bits"},
        {"grey-lzw-1200x600.tif",
         {make({"-colorspace", "Gray", "-type", "Grayscale", "-depth", "8", "-density", "1200x600",
                "-units", "PixelsPerInch", at("grey-src.tif")}),
          {"tiffcp", "-c", "lzw", at("grey-src.tif"), at("grey-lzw-1200x600.tif")}},
         "1200 x 600 dpi",
         "8 bits"},
        // ImageMagick's CMYK carries a fifth (alpha) sample unless told not to.
        {"cmyk.tif",
         {make({"-colorspace", "CMYK", "-depth", "8", "-compress", "None", at("cmyk.tif")})},
         noRes.c_str(),
         "40 bits"},
        {"cmyk-4.tif",
         {make({"-alpha", "off", "-colorspace", "CMYK", "-depth", "8", "-compress", "lzw",
                at("cmyk-4.tif")})},
         noRes.c_str(),
         "32 bits"},
        {"cmyk-planar.tif",
         {make({"-alpha", "off", "-colorspace", "CMYK", "-depth", "8", "-compress", "None",
                at("cmyk-src.tif")}),
          {"tiffcp", "-p", "separate", at("cmyk-src.tif"), at("cmyk-planar.tif")}},
         noRes.c_str(),
         "32 bits"},
        {"cmyk-planar-300.tif",
         {make({"-alpha", "off", "-colorspace", "CMYK", "-depth", "8", "-compress", "None",
                "-density", "300", "-units", "PixelsPerInch", at("cmyk300-src.tif")}),
          {"tiffcp", "-p", "separate", at("cmyk300-src.tif"), at("cmyk-planar-300.tif")}},
         "300 dpi",
         "32 bits"},
        // A JFIF header without a unit reads as 300 per inch (the image
        // library's rule for such files).
        {"rgb.jpg", {colour({"-quality", "95", at("rgb.jpg")})}, "300 dpi", "24 bits"},
        {"rgb-150.jpg",
         {colour(
             {"-quality", "95", "-density", "150", "-units", "PixelsPerInch", at("rgb-150.jpg")})},
         "150 dpi",
         "24 bits"},
    };
    ViewerSettings settings;
    std::unique_ptr<MainWindow> w(NewWindow(settings, dir.file("p.ini")));
    ScopeView* view = w->View();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        for (const auto& argv : c.commands)
            ASSERT_EQ(RunProgram(argv), 0) << argv[0];
        ASSERT_TRUE(view->OpenImage(QString::fromStdString(dir.file(c.file))))
            << view->LastMessage().toStdString();
        ASSERT_TRUE(WaitRendered(view, kRenderSteps));
        EXPECT_EQ(view->Job().Error(), 0);
        // The box is dark, the page round it light.
        std::vector<uint8_t> buf;
        view->Job().CopyBuffer(buf);
        const size_t stride = view->Job().Stride();
        const int width = int(view->Job().Params().width);
        const int height = int(view->Job().Params().height);
        const double zoom = view->Zoom();
        // Image points mapped to the buffer at the fit zoom (square pixels
        // on screen for every page of this table but the 1200 x 600 one,
        // whose columns are scaled by its resolution ratio).
        const double sx = c.resolution == std::string("1200 x 600 dpi") ? zoom * 0.5 : zoom;
        auto pixel = [&](int x, int y) {
            const int px = int(x * sx), py = int(y * zoom);
            EXPECT_LT(px, width);
            EXPECT_LT(py, height);
            const uint8_t* p = buf.data() + size_t(py) * stride + size_t(px) * 3;
            return (int(p[0]) + p[1] + p[2]) / 3;
        };
        EXPECT_LT(pixel(120, 90), 100) << "inside the box";
        EXPECT_GT(pixel(300, 250), 200) << "outside the box";
        QStringList fields;
        view->infoDialogHook = [&](ImageInfoDialog& dlg) {
            fields = dlg.Fields();
            return true;
        };
        view->ShowImageInfo();
        ASSERT_EQ(fields.size(), 9);
        EXPECT_EQ(fields[3].toStdString(), c.resolution);
        EXPECT_EQ(fields[2].toStdString(), c.bits);
    }
}

// Messages of a window that is not interactive, as it logs them, and
// whether the window watched was on the screen at any of them.
QStringList g_logged;
const QWidget* g_watched = nullptr;
bool g_shownAtMessage = false;
void Capture(QtMsgType, const QMessageLogContext&, const QString& text) {
    g_logged << text;
    if (g_watched && g_watched->isVisible()) g_shownAtMessage = true;
}

// A start-up file that the image library refuses leaves the window open
// without an image and saying why; one that cannot be opened at all (a
// folder among them) ends the run after saying why. The window shows only
// after the file was tried. The settings are written on the way out either
// way.
TEST_F(Use, StartupFilesThatCannotBeShown) {
    platetest::TempDir dir("startup");
    platetest::WriteFile(dir.file("words.tif"), "Not a picture at all, only words.\n");
    std::filesystem::create_directories(dir.file("folder.tif"));
    // A pipe with no writer: refused at once, not waited on.
    ASSERT_EQ(::mkfifo(dir.file("pipe.tif").c_str(), 0600), 0);
    struct Case {
        std::string file;
        int code;
        bool ran; // the window ran its event loop
        const char* cause;
    } cases[] = {
        {dir.file("words.tif"), 0, true, "not an image"},
        {dir.file("absent.tif"), 1, false, "does not exist"},
        {dir.file("folder.tif"), 1, false, "It is a folder"},
        {dir.file("pipe.tif"), 1, false, "It is not a plain file."},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string ini = dir.file("settings" + std::to_string(n++) + ".ini");
        ViewerSettings settings;
        settings.units = 3;
        bool ran = false, shown = false, hadImage = true;
        g_logged.clear();
        g_shownAtMessage = false;
        const QtMessageHandler before = qInstallMessageHandler(Capture);
        const int code = RunViewer(settings, ini, "", {c.file}, [&](MainWindow& w) {
            g_watched = &w;
            w.View()->SetInteractive(false);
            QTimer::singleShot(0, &w, [&] {
                ran = true;
                shown = w.isVisible();
                hadImage = w.View()->HasImage();
                w.close();
            });
        });
        qInstallMessageHandler(before);
        g_watched = nullptr;
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(ran, c.ran);
        EXPECT_FALSE(g_shownAtMessage) << "the window was on the screen behind the message";
        if (c.ran) {
            EXPECT_TRUE(shown);
            EXPECT_FALSE(hadImage);
        }
        const QString told = g_logged.join("\n");
        EXPECT_NE(told.toStdString().find(c.cause), std::string::npos) << told.toStdString();
        EXPECT_EQ(SavedUnits(ini), 3) << "settings written on the way out";
    }
}

// A start-up image opens before the window shows and is fitted to the view
// as it is shown.
TEST_F(Use, StartupImageIsFittedToTheWindowShown) {
    platetest::TempDir dir("startfit");
    const std::string path = dir.file("plate.tif");
    WritePlate(path, 1600, 900, 600, COMPRESSION_NONE, 64);
    const std::string ini = dir.file("p.ini");
    ViewerSettings settings;
    bool ran = false, openedHidden = false;
    double zoom = 0, fit = -1;
    const int code = RunViewer(settings, ini, "", {path}, [&](MainWindow& w) {
        w.View()->SetInteractive(false);
        w.resize(900, 700);
        QObject::connect(w.View(), &ScopeView::ImageChanged, &w,
                         [&] { openedHidden = !w.isVisible(); });
        QTimer::singleShot(0, &w, [&] {
            ran = true;
            if (QTest::qWaitForWindowExposed(&w)) {
                QWidget* vp = w.View()->viewport();
                vp->repaint();
                zoom = w.View()->Zoom();
                fit = FitZoom(ImageShape{1600, 900, 600, 600}, w.View()->Orientation(), vp->width(),
                              vp->height());
            }
            w.close();
        });
    });
    EXPECT_EQ(code, 0);
    ASSERT_TRUE(ran);
    EXPECT_TRUE(openedHidden) << "the image opened after the window showed";
    EXPECT_DOUBLE_EQ(zoom, fit);
}

// The title names the image and its magnification (vertical resolution x
// zoom / screen resolution) after the open and after a click zooms in.
TEST_F(Use, TitleShowsTheMagnificationAfterAZoom) {
    platetest::TempDir dir("title");
    const std::string path = dir.file("plate.tif");
    WritePlate(path, 4960, 3508, 600, COMPRESSION_CCITTFAX4, 256);
    ViewerSettings settings;
    std::unique_ptr<MainWindow> w(NewWindow(settings, dir.file("p.ini")));
    ScopeView* view = w->View();
    ASSERT_TRUE(view->OpenImage(QString::fromStdString(path)));
    const double screen = view->logicalDpiY();
    auto expected = [&] {
        return QString::fromStdString(ViewerTitle(path, 600, view->Zoom(), screen));
    };
    EXPECT_EQ(w->windowTitle(), expected());
    EXPECT_TRUE(w->windowTitle().contains(QString::fromStdString(path)));
    const double fit = view->Zoom();
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, QPoint(200, 150));
    ASSERT_DOUBLE_EQ(view->Zoom(), fit * 1.5);
    EXPECT_EQ(w->windowTitle(), expected());
    // The number in the title, read back: the magnification to within its
    // rounding.
    const QString t = w->windowTitle();
    const int open = t.lastIndexOf('(');
    ASSERT_TRUE(open > 0 && t.endsWith("%)")) << t.toStdString();
    const double shown = t.mid(open + 1, t.size() - open - 3).toDouble();
    EXPECT_NEAR(shown, 600 * fit * 1.5 / screen * 100, 0.5) << t.toStdString();
    ASSERT_TRUE(WaitRendered(view, kRenderSteps));
    view->OpenImage(QString());
    EXPECT_EQ(w->windowTitle(), "platescope");
}

// Mouse bands: a band under 8 client pixels in either direction is a click
// (1.5 times, 2/3 with Shift), a zoom band larger both ways zooms to its
// rectangle, and a Shift band under 8 pixels only one way measures without
// zooming. The band follows the pointer at the view's tick, when the pointer
// moved since the last one, not at each mouse move; the timer is left idle
// here and the ticks are given by hand.
TEST_F(Use, MouseBandsTrackAtTheTickAndThinOnesAreClicks) {
    platetest::TempDir dir("bands");
    const std::string path = dir.file("plate.tif");
    WritePlate(path, 4960, 3508, 600, COMPRESSION_CCITTFAX4, 256);
    ViewerSettings settings;
    std::unique_ptr<MainWindow> w(NewWindow(settings, dir.file("p.ini"), 3600 * 1000));
    ScopeView* view = w->View();
    QWidget* vp = view->viewport();
    QString status;
    QObject::connect(view, &ScopeView::StatusText, [&status](const QString& t) { status = t; });
    ASSERT_TRUE(view->OpenImage(QString::fromStdString(path)));
    QApplication::processEvents();
    struct Case {
        const char* what;
        Qt::KeyboardModifiers keys;
        QPoint to;     // the band runs from (200, 150) to here
        double factor; // new zoom / fit zoom; 0: zoomed to the rectangle
    };
    const Case cases[] = {
        {"click", Qt::NoModifier, {203, 152}, 1.5},
        {"thin across", Qt::NoModifier, {205, 400}, 1.5},
        {"thin down", Qt::NoModifier, {500, 154}, 1.5},
        {"rectangle", Qt::NoModifier, {500, 400}, 0},
        {"shift click", Qt::ShiftModifier, {202, 151}, 2.0 / 3},
        {"thin shift band", Qt::ShiftModifier, {204, 400}, 1},
    };
    const QPoint from(200, 150);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        view->ScaleToFit();
        const double fit = view->Zoom();
        QTest::mousePress(vp, Qt::LeftButton, c.keys, from);
        QTest::mouseMove(vp, c.to);
        EXPECT_TRUE(status.isEmpty()) << "tracked before the tick: " << status.toStdString();
        view->TimerTick();
        EXPECT_TRUE(status.startsWith(c.keys ? "Measure" : "Zoom")) << status.toStdString();
        QTest::mouseRelease(vp, Qt::LeftButton, c.keys, c.to);
        if (c.factor > 0)
            EXPECT_DOUBLE_EQ(view->Zoom(), fit * c.factor);
        else
            EXPECT_GT(view->Zoom(), fit * 2);
    }
}

// A measuring rectangle states where the drag began and its size: dragged
// up and to the left, x and y are the start point (the bottom-right corner),
// width and height are the same as for the drag the other way.
TEST_F(Use, RectangleStatusGivesTheDragStartPoint) {
    platetest::TempDir dir("band-start");
    const std::string path = dir.file("plate.tif");
    WritePlate(path, 4960, 3508, 600, COMPRESSION_CCITTFAX4, 256);
    ViewerSettings settings;
    settings.units = 3; // pixels
    std::unique_ptr<MainWindow> w(NewWindow(settings, dir.file("p.ini"), 3600 * 1000));
    ScopeView* view = w->View();
    QWidget* vp = view->viewport();
    QString status;
    QObject::connect(view, &ScopeView::StatusText, [&status](const QString& t) { status = t; });
    ASSERT_TRUE(view->OpenImage(QString::fromStdString(path)));
    QApplication::processEvents();
    const QRegularExpression form(
        "^Measure: x (\\d+) px, y (\\d+) px, width (\\d+) px, height (\\d+) px$");
    const QPoint a(100, 80), b(400, 300);
    struct Drag {
        const char* what;
        QPoint from, to;
    } drags[] = {{"down-right", a, b}, {"up-left", b, a}};
    int got[2][4] = {};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(drags[i].what);
        view->ScaleToFit();
        status.clear();
        QTest::mousePress(vp, Qt::LeftButton, Qt::ShiftModifier, drags[i].from);
        QTest::mouseMove(vp, drags[i].to);
        view->TimerTick();
        const QRegularExpressionMatch m = form.match(status);
        ASSERT_TRUE(m.hasMatch()) << status.toStdString();
        for (int k = 0; k < 4; ++k)
            got[i][k] = m.captured(k + 1).toInt();
        QTest::mouseRelease(vp, Qt::LeftButton, Qt::ShiftModifier, drags[i].to);
    }
    EXPECT_GT(got[0][2], 100);
    EXPECT_GT(got[0][3], 100);
    EXPECT_NEAR(got[1][2], got[0][2], 1); // width
    EXPECT_NEAR(got[1][3], got[0][3], 1); // height
    // The up-left drag starts at the other drag's far corner.
    EXPECT_NEAR(got[1][0], got[0][0] + got[0][2], 1);
    EXPECT_NEAR(got[1][1], got[0][1] + got[0][3], 1);
}

// The wait cursor is up while an image opens and down again afterwards,
// also when the open fails.
// An open refused for too little free memory first leaves crop mode and
// stops the render; the image shown stays open and the view ready.
TEST_F(Use, OpenRefusedForMemoryEndsCropModeFirst) {
    platetest::TempDir dir("memory");
    const std::string path = dir.file("plate.tif");
    WritePlate(path, 800, 600, 600);
    ViewerSettings settings;
    std::unique_ptr<MainWindow> w(NewWindow(settings, dir.file("p.ini")));
    ScopeView* view = w->View();
    ASSERT_TRUE(view->OpenImage(QString::fromStdString(path)));
    w->Action("crop")->trigger();
    ASSERT_TRUE(view->CropMode());
    settings.minRamMB = INT_MAX;
    EXPECT_FALSE(view->OpenImage(QString::fromStdString(path)));
    EXPECT_FALSE(view->CropMode());
    EXPECT_FALSE(view->Rendering());
    EXPECT_TRUE(view->HasImage());
    EXPECT_TRUE(view->Ready());
}

// An open refused for memory after a Flip leaves the flipped picture on
// screen: the orientation stays, and a point measures what it measured
// before (not the rows of the unflipped image, and not "not yet drawn").
// The display cache files are closed all the same.
TEST_F(Use, OpenRefusedForMemoryKeepsTheOrientationShown) {
    platetest::TempDir dir("memory-flip");
    const std::string path = dir.file("plate.tif");
    ViewerSettings settings;
    std::unique_ptr<MainWindow> w;
    ShowPlateUntimed(dir, settings, w);
    if (HasFatalFailure()) return;
    ScopeView* view = w->View();
    QString status;
    QObject::connect(view, &ScopeView::StatusText, [&status](const QString& t) { status = t; });
    view->Flip();
    ASSERT_TRUE(WaitRendered(view, kRenderSteps));
    const int flipped = view->Orientation();
    ASSERT_NE(flipped, 0); // the settings' initial orientation
    // Image column 60, row 100 (no ink) lies where the unflipped image has
    // row 499 (all ink).
    const double z = view->Zoom();
    const QPoint p(int(std::lround(60 * z)), int(std::lround(499 * z)));
    view->TimerTick();
    view->TimerTick();
    view->MeasureAt(p);
    const QString before = status;
    ASSERT_FALSE(before.isEmpty());

    settings.minRamMB = INT_MAX;
    EXPECT_FALSE(view->OpenImage(QString::fromStdString(path)));
    EXPECT_EQ(view->Orientation(), flipped);
    view->TimerTick();
    view->TimerTick();
    status.clear();
    view->MeasureAt(p);
    EXPECT_EQ(status, before);

    // Both display cache files were closed before the memory test: the
    // picture flipped back is rendered anew, not restored from a file.
    view->Flip();
    ASSERT_TRUE(WaitRendered(view, kRenderSteps));
    EXPECT_EQ(view->Orientation(), 0);
    EXPECT_EQ(view->Job().Error(), 0);
    EXPECT_FALSE(view->Job().Passes().empty());
}

TEST_F(Use, WaitCursorWhileOpening) {
    platetest::TempDir dir("wait");
    const std::string path = dir.file("plate.tif");
    WritePlate(path, 800, 600, 600);
    platetest::WriteFile(dir.file("bad.tif"), "bad");
    ViewerSettings settings;
    std::unique_ptr<MainWindow> w(NewWindow(settings, dir.file("p.ini")));
    std::vector<std::pair<bool, bool>> seen; // on, the cursor was the wait cursor
    QObject::connect(w->View(), &ScopeView::Waiting, [&](bool on) {
        const QCursor* c = QApplication::overrideCursor();
        seen.emplace_back(on, c && c->shape() == Qt::WaitCursor);
    });
    for (const std::string& file : {path, dir.file("bad.tif")}) {
        SCOPED_TRACE(file);
        seen.clear();
        w->View()->OpenImage(QString::fromStdString(file));
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0], std::make_pair(true, true));
        EXPECT_EQ(seen[1], std::make_pair(false, false));
        EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    }
}

// The configured budget (512 MB here) reaches the library only through the
// view's timer: the first render of a newly opened plate runs under the
// library's own budget while no tick comes (the timer waits an hour); a
// tick with no render running then applies the configured one, and the
// next render's cache grows past 10 MB.
TEST_F(Use, TheBudgetComesWithTheTimer) {
    platetest::TempDir dir("budget");
    const std::string path = dir.file("plate.tif");
    WritePlate(path, 19840, 14030, 2400);
    ViewerSettings settings;
    settings.minRamMB = 32;
    settings.maxRamMB = 569; // 569 * 9 / 10 = 512
    settings.cacheBalance = 100;
    const uint64_t configured = CacheBudgetBytes(32, 569, 100);
    ASSERT_EQ(configured, 512ull << 20);
    std::unique_ptr<MainWindow> w(NewWindow(settings, dir.file("p.ini"), 3600 * 1000));
    ScopeView* view = w->View();
    ASSERT_TRUE(view->OpenImage(QString::fromStdString(path)));
    ASSERT_TRUE(WaitRendered(view, kRenderSteps));
    EXPECT_EQ(view->Job().Error(), 0);
    EXPECT_NE(view->CacheBudget(), configured - (6ull << 20)) << "applied without a tick";
    view->TimerTick(); // an odd tick with no render running
    // 6 MB of the budget stay outside the image's cache.
    EXPECT_EQ(view->CacheBudget(), configured - (6ull << 20));
    view->Rotate(); // the whole plate again, read anew
    ASSERT_TRUE(WaitRendered(view, kRenderSteps));
    EXPECT_EQ(view->Job().Error(), 0);
    EXPECT_GT(view->CacheUsed(), 10ull << 20);

    // A tick while a render runs asks the render to apply the budget; the
    // new settings reach the library before that render ends.
    settings.maxRamMB = 200;
    view->ClickZoomAt(QPoint(100, 100), false);
    view->TimerTick();
    view->TimerTick();
    ASSERT_TRUE(WaitRendered(view, kRenderSteps));
    EXPECT_EQ(view->CacheBudget(), CacheBudgetBytes(32, 200, 100) - (6ull << 20));
}

// The timer looks at the render every second tick: a render that ended is
// painted at the next tick that looks, not at the one in between.
TEST_F(Use, TheTimerPaintsEverySecondTick) {
    platetest::TempDir dir("ticks");
    ViewerSettings settings;
    std::unique_ptr<MainWindow> w;
    ShowPlateUntimed(dir, settings, w);
    if (HasFatalFailure()) return;
    ScopeView* view = w->View();
    int paints = 0;
    EventWatch watch(view->viewport(), QEvent::Paint, [&] { ++paints; });
    view->TimerTick(); // a tick that looks: the render's end is painted
    QTest::qWait(20);
    ASSERT_GE(paints, 1);
    view->Rotate();
    ASSERT_TRUE(WaitRendered(view, kRenderSteps));
    QTest::qWait(20);
    paints = 0;
    view->TimerTick(); // the tick in between
    QTest::qWait(20);
    EXPECT_EQ(paints, 0) << "painted at a tick that does not look";
    view->TimerTick();
    QTest::qWait(20);
    EXPECT_GE(paints, 1) << "the render's end was not painted";
}

// A budget that trims a cache holding far more than it shows the wait
// cursor while it is applied: directly by a timer tick with no render
// running, and through the window thread when a render's worker applies it
// between two rows (which it never waits for). A budget that trims little
// shows none. When the window goes while the worker's wait is still up, the
// wait ends with the window.
TEST_F(Use, WaitCursorWhileABudgetTrimsTheCache) {
    platetest::TempDir dir("trim");
    const std::string path = dir.file("plate.tif");
    WritePlate(path, 9920, 7015, 2400, COMPRESSION_CCITTFAX4, 512);
    ViewerSettings settings;
    auto large = [&] {
        settings.minRamMB = 32;
        settings.maxRamMB = 569; // 512 MB
        settings.cacheBalance = 100;
    };
    auto small = [&] {
        settings.minRamMB = 10;
        settings.maxRamMB = 10; // 10 MB, 4 MB of it for the image's cache
        settings.cacheBalance = 0;
    };
    const uint64_t smallImageBudget = CacheBudgetBytes(10, 10, 0) - (6ull << 20);
    large();
    std::unique_ptr<MainWindow> w(NewWindow(settings, dir.file("p.ini"), 3600 * 1000));
    ScopeView* view = w->View();
    struct Seen {
        bool on, waitCursor, windowThread;
        bool operator==(const Seen&) const = default;
    };
    std::vector<Seen> seen;
    QObject::connect(view, &ScopeView::Waiting, [&](bool on) {
        const QCursor* c = QApplication::overrideCursor();
        seen.push_back({on, c && c->shape() == Qt::WaitCursor,
                        QThread::currentThread() == QCoreApplication::instance()->thread()});
    });
    const std::vector<Seen> pair{{true, true, true}, {false, false, true}};
    // Opens the plate, applies the large budget with the timer and renders
    // it anew, which fills the image's cache well past the small budget and
    // one strip.
    auto openFilled = [&] {
        large();
        ASSERT_TRUE(view->OpenImage(QString::fromStdString(path)));
        ASSERT_TRUE(WaitRendered(view, kRenderSteps));
        view->TimerTick();
        view->TimerTick();
        ASSERT_EQ(view->CacheBudget(), (512ull << 20) - (6ull << 20));
        view->Rotate();
        ASSERT_TRUE(WaitRendered(view, kRenderSteps));
        QCoreApplication::processEvents();
        ASSERT_GT(view->CacheUsed(), 6ull << 20);
        seen.clear();
    };

    {
        SCOPED_TRACE("on the window thread");
        ASSERT_TRUE(view->OpenImage(QString::fromStdString(path)));
        ASSERT_TRUE(WaitRendered(view, kRenderSteps));
        QCoreApplication::processEvents();
        // Only the open's wait.
        EXPECT_EQ(seen, pair);
        ASSERT_GT(view->CacheUsed(), 6ull << 20);
        seen.clear();
        small();
        ASSERT_FALSE(view->Rendering());
        view->TimerTick(); // an odd tick applies the budget
        EXPECT_EQ(view->CacheBudget(), smallImageBudget);
        EXPECT_EQ(seen, pair);
        EXPECT_EQ(QApplication::overrideCursor(), nullptr);
        // A budget well above what the cache holds: no wait.
        seen.clear();
        large();
        view->TimerTick();
        view->TimerTick();
        EXPECT_EQ(view->CacheBudget(), (512ull << 20) - (6ull << 20));
        EXPECT_TRUE(seen.empty());
    }
    {
        SCOPED_TRACE("on the render's worker");
        openFilled();
        small();
        view->ClickZoomAt(QPoint(100, 100), false);
        ASSERT_TRUE(view->Rendering());
        view->TimerTick();
        view->TimerTick();
        ASSERT_TRUE(WaitRendered(view, kRenderSteps));
        QCoreApplication::processEvents();
        EXPECT_EQ(view->CacheBudget(), smallImageBudget);
        EXPECT_EQ(seen, pair);
        EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    }
    {
        SCOPED_TRACE("the window goes while the worker's wait is up");
        openFilled();
        small();
        // Once the wait is up, the calls posted to the view are held back,
        // as they are when the view goes before they run.
        int held = 0;
        struct Holder : QObject {
            std::vector<Seen>* seen;
            int* held;
            bool eventFilter(QObject*, QEvent* e) override {
                if (e->type() != QEvent::MetaCall || seen->empty()) return false;
                ++*held;
                return true;
            }
        } holder;
        holder.seen = &seen;
        holder.held = &held;
        view->installEventFilter(&holder);
        view->ClickZoomAt(QPoint(100, 100), false);
        ASSERT_TRUE(view->Rendering());
        view->TimerTick();
        view->TimerTick();
        ASSERT_TRUE(WaitRendered(view, kRenderSteps));
        QCoreApplication::processEvents();
        ASSERT_EQ(seen, std::vector<Seen>{pair[0]});
        ASSERT_GE(held, 1);
        ASSERT_NE(QApplication::overrideCursor(), nullptr);
        EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
        w.reset();
        EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    }
}

// Crop mode comes back from its stored flag with the stored rectangle; a
// stored rectangle that does not fit the image becomes its middle half and
// crop mode, left on, is turned off.
TEST_F(Use, CropModeComesBackFromItsStoredFlag) {
    platetest::TempDir dir("crop");
    const std::string path = dir.file("plate.tif");
    WritePlate(path, 2400, 1200, 600); // 101.6 by 50.8 mm
    struct Case {
        bool flag;
        double left, top, right, bottom; // mm
        bool mode;
        CropRect rect;
    } cases[] = {
        {true, 10, 5, 50.8, 25.4, true, {236, 118, 1200, 600}},
        {false, 10, 5, 50.8, 25.4, false, {236, 118, 1200, 600}},
        {true, 10, 5, 200, 25.4, false, {600, 300, 1800, 900}},
        {true, 0, 0, 0, 0, false, {600, 300, 1800, 900}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.flag << " " << c.right);
        ViewerSettings settings;
        settings.cropValid = c.flag;
        settings.cropLeft = c.left;
        settings.cropTop = c.top;
        settings.cropRight = c.right;
        settings.cropBottom = c.bottom;
        std::unique_ptr<MainWindow> w(NewWindow(settings, dir.file("p.ini")));
        ASSERT_TRUE(w->View()->OpenImage(QString::fromStdString(path)));
        QApplication::processEvents();
        EXPECT_EQ(w->View()->CropMode(), c.mode);
        EXPECT_EQ(w->Action("crop")->isChecked(), c.mode);
        EXPECT_EQ(w->View()->Crop(), c.rect);
    }
}

// The scroll bars' arrows move a sixteenth of a page.
TEST_F(Use, ScrollBarsStepASixteenthOfAPage) {
    platetest::TempDir dir("scroll");
    ViewerSettings settings;
    std::unique_ptr<MainWindow> w(NewWindow(settings, dir.file("p.ini")));
    ScopeView* view = w->View();
    ASSERT_NO_FATAL_FAILURE(OpenZoomedPlate(view, dir.file("plate.tif")));
    for (QScrollBar* bar : {view->horizontalScrollBar(), view->verticalScrollBar()}) {
        ASSERT_GT(bar->pageStep(), 15);
        ASSERT_GT(bar->maximum(), bar->pageStep());
        const int before = bar->value();
        bar->triggerAction(QAbstractSlider::SliderSingleStepAdd);
        EXPECT_EQ(bar->value() - before, bar->pageStep() / 16);
    }
    ASSERT_TRUE(WaitRendered(view, kRenderSteps));
}

// The view scrolls only through its scroll bars: the keys that a scroll
// area takes and the mouse wheel leave the scroll position, while Shift
// and Ctrl still choose the cursor.
TEST_F(Use, KeysAndTheWheelDoNotScroll) {
    platetest::TempDir dir("noscroll");
    ViewerSettings settings;
    std::unique_ptr<MainWindow> w(NewWindow(settings, dir.file("p.ini")));
    ScopeView* view = w->View();
    ASSERT_NO_FATAL_FAILURE(OpenZoomedPlate(view, dir.file("plate.tif")));
    for (QScrollBar* bar : {view->horizontalScrollBar(), view->verticalScrollBar()}) {
        ASSERT_GT(bar->maximum(), bar->pageStep());
        bar->setValue(bar->maximum() / 2);
    }
    const int x = view->ScrollX(), y = view->ScrollY();
    ASSERT_GT(x, 0);
    ASSERT_GT(y, 0);
    QWidget* vp = view->viewport();
    auto wheel = [&](QPoint angle) {
        const QPointF at(vp->width() / 2.0, vp->height() / 2.0);
        QWheelEvent e(at, vp->mapToGlobal(at), QPoint(), angle, Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
        QApplication::sendEvent(vp, &e);
    };
    const struct {
        const char* what;
        std::function<void()> act;
    } cases[] = {
        {"Right", [&] { QTest::keyClick(view, Qt::Key_Right); }},
        {"Left", [&] { QTest::keyClick(view, Qt::Key_Left); }},
        {"Down", [&] { QTest::keyClick(view, Qt::Key_Down); }},
        {"Up", [&] { QTest::keyClick(view, Qt::Key_Up); }},
        {"Page Down", [&] { QTest::keyClick(view, Qt::Key_PageDown); }},
        {"Page Up", [&] { QTest::keyClick(view, Qt::Key_PageUp); }},
        {"Home", [&] { QTest::keyClick(view, Qt::Key_Home); }},
        {"End", [&] { QTest::keyClick(view, Qt::Key_End); }},
        {"wheel down", [&] { wheel(QPoint(0, -120)); }},
        {"wheel up", [&] { wheel(QPoint(0, 120)); }},
        {"wheel sideways", [&] { wheel(QPoint(-120, 0)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.act();
        EXPECT_EQ(view->ScrollX(), x);
        EXPECT_EQ(view->ScrollY(), y);
    }
    QTest::keyPress(view, Qt::Key_Control);
    EXPECT_EQ(view->CurrentCursor(), Cursor::ZoomOut);
    QTest::keyRelease(view, Qt::Key_Control);
    EXPECT_EQ(view->CurrentCursor(), Cursor::ZoomIn);
    ASSERT_TRUE(WaitRendered(view, kRenderSteps));
}

// The File menu's Close and its Ctrl+W are always offered and close the
// image; the toolbar's Close is offered only while an image is open.
TEST_F(Use, FileCloseIsAlwaysOfferedTheToolbarCloseOnlyWithAnImage) {
    platetest::TempDir dir("close");
    const std::string path = dir.file("plate.tif");
    WritePlate(path, 800, 600, 600);
    ViewerSettings settings;
    std::unique_ptr<MainWindow> w(NewWindow(settings, dir.file("p.ini")));
    w->show();
    QApplication::setActiveWindow(w.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(w.get()));
    QMenu* file = nullptr;
    for (QAction* a : w->menuBar()->actions())
        if (a->text() == "&File") file = a->menu();
    ASSERT_NE(file, nullptr);
    QAction* menuClose = nullptr;
    for (QAction* a : file->actions())
        if (a->text() == "&Close") menuClose = a;
    ASSERT_NE(menuClose, nullptr);
    EXPECT_EQ(menuClose->shortcut(), QKeySequence("Ctrl+W"));
    QToolBar* bar = w->findChild<QToolBar*>();
    ASSERT_NE(bar, nullptr);
    QAction* barClose = nullptr;
    for (QAction* a : bar->actions())
        if (a->text() == "&Close") barClose = a;
    ASSERT_NE(barClose, nullptr);
    EXPECT_NE(barClose, menuClose);

    const struct {
        const char* how;
        std::function<void()> close;
    } cases[] = {
        {"Ctrl+W", [&] { QTest::keyClick(w.get(), Qt::Key_W, Qt::ControlModifier); }},
        {"the File menu", [&] { menuClose->trigger(); }},
        {"the toolbar", [&] { barClose->trigger(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        ASSERT_FALSE(w->View()->HasImage());
        EXPECT_TRUE(menuClose->isEnabled()) << "no image open";
        EXPECT_FALSE(barClose->isEnabled()) << "no image open";
        ASSERT_TRUE(w->View()->OpenImage(QString::fromStdString(path)));
        EXPECT_TRUE(menuClose->isEnabled());
        EXPECT_TRUE(barClose->isEnabled());
        c.close();
        EXPECT_FALSE(w->View()->HasImage());
        EXPECT_EQ(w->windowTitle().toStdString(), "platescope");
    }
    // With no image the File menu's Close and Ctrl+W leave the view empty.
    QTest::keyClick(w.get(), Qt::Key_W, Qt::ControlModifier);
    menuClose->trigger();
    EXPECT_FALSE(w->View()->HasImage());
}

// The toolbar shows picture buttons of 17 by 15 pixels in the commands'
// order, each named by its tool tip, with no text; the menus keep text only.
TEST_F(Use, ToolbarShowsPictureButtons) {
    platetest::TempDir dir("toolbar");
    ViewerSettings settings;
    std::unique_ptr<MainWindow> w(NewWindow(settings, dir.file("p.ini")));
    w->show();
    QToolBar* bar = w->findChild<QToolBar*>();
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->iconSize(), QSize(17, 15));
    EXPECT_EQ(bar->toolButtonStyle(), Qt::ToolButtonIconOnly);
    QStringList tips;
    for (QAction* a : bar->actions()) {
        if (a->isSeparator()) {
            tips << "|";
            continue;
        }
        tips << a->toolTip();
        SCOPED_TRACE(a->toolTip().toStdString());
        ASSERT_FALSE(a->icon().isNull());
        EXPECT_FALSE(a->isIconVisibleInMenu());
        const QImage pic = a->icon().pixmap(QSize(17, 15)).toImage();
        EXPECT_EQ(pic.size(), QSize(17, 15));
        // A picture, not an empty square.
        int drawn = 0;
        for (int y = 0; y < pic.height(); ++y)
            for (int x = 0; x < pic.width(); ++x)
                drawn += qAlpha(pic.pixel(x, y)) != 0;
        EXPECT_GT(drawn, 20);
        auto* button = qobject_cast<QToolButton*>(bar->widgetForAction(a));
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(button->toolButtonStyle(), Qt::ToolButtonIconOnly);
    }
    EXPECT_EQ(tips.join(",").toStdString(),
              "Open,Close,|,Print,|,Scale to Fit,Image Overview,Rotate,Mirror,Flip,|,"
              "Dot percentage area,Crop Image,|,Image Info,Configuration,|,About");
    // No two buttons share a picture.
    std::vector<std::pair<QString, QImage>> pictures;
    for (QAction* a : bar->actions())
        if (!a->isSeparator()) {
            const QImage pic = a->icon().pixmap(QSize(17, 15)).toImage();
            for (const auto& [tip, other] : pictures)
                EXPECT_NE(pic, other) << tip.toStdString() << " / " << a->toolTip().toStdString();
            pictures.emplace_back(a->toolTip(), pic);
        }
}

// The View menu holds its commands in their order (Crop is on the toolbar
// only); View > Status Bar hides and shows the status bar.
TEST_F(Use, StatusBarCanBeHidden) {
    platetest::TempDir dir("status");
    ViewerSettings settings;
    std::unique_ptr<MainWindow> w(NewWindow(settings, dir.file("p.ini")));
    QMenu* view = nullptr;
    for (QAction* a : w->menuBar()->actions())
        if (a->text() == "&View") view = a->menu();
    ASSERT_NE(view, nullptr);
    QStringList texts;
    for (QAction* a : view->actions())
        texts << a->text();
    ASSERT_GE(texts.size(), 3);
    EXPECT_EQ(texts.join("|").toStdString(),
              "&Toolbar|&Status Bar|Scale to &Fit|Image O&verview|&Rotate|&Mirror|Fli&p|"
              "&Dot percentage area|&Image Info...|&Configuration...");
    EXPECT_EQ(texts[1], "&Status Bar");
    QAction* status = view->actions()[1];
    EXPECT_TRUE(status->isChecked());
    EXPECT_TRUE(w->statusBar()->isVisible());
    status->trigger();
    EXPECT_FALSE(status->isChecked());
    EXPECT_FALSE(w->statusBar()->isVisible());
    status->trigger();
    EXPECT_TRUE(w->statusBar()->isVisible());
}

// File Open offers every type the viewer reads, one entry each, the first
// chosen. Choosing files from one folder and another writes nothing into the
// settings file, and the dialog is given no folder from it to start in.
TEST_F(Use, FileOpenOffersEveryTypeAndKeepsNoFolder) {
    if (!Have("convert")) GTEST_SKIP() << "ImageMagick missing";
    platetest::TempDir dir("open");
    fs::create_directories(dir.file("plates"));
    fs::create_directories(dir.file("photos"));
    fs::create_directories(dir.file("elsewhere"));
    const std::string tif = dir.file("plates/plate.tif");
    WritePlate(tif, 800, 600, 600);
    const std::string jpg = dir.file("photos/photo.jpg");
    ASSERT_EQ(RunProgram({"convert", "-size", "64x48", "xc:orange", jpg}), 0);
    // A settings file that names a folder under the key an earlier viewer
    // kept its last File Open folder in.
    const std::string ini = dir.file("p.ini");
    const std::string kept = "OpenFolder " + dir.file("elsewhere");
    platetest::WriteFile(ini, kept + "\n");
    // The lines of the settings file that name that key (the recent-file
    // list is written beside them).
    auto folderLines = [&] {
        std::vector<std::string> out;
        std::istringstream in(platetest::ReadFile(ini));
        for (std::string line; std::getline(in, line);)
            if (line.find("OpenFolder") != std::string::npos)
                out.push_back(line.substr(0, line.find_last_not_of(" \r") + 1));
        return out;
    };
    ViewerSettings settings;
    std::unique_ptr<MainWindow> w(NewWindow(settings, ini));
    QString startedIn, chosenFilter;
    QStringList filters;
    std::string choose = jpg;
    w->openDialogHook = [&](QFileDialog& dlg) {
        startedIn = dlg.directory().absolutePath();
        filters = dlg.nameFilters();
        chosenFilter = dlg.selectedNameFilter();
        dlg.selectFile(QString::fromStdString(choose));
        return true;
    };
    w->Action("open")->trigger();
    EXPECT_NE(startedIn.toStdString(), dir.file("elsewhere"));
    ASSERT_FALSE(filters.isEmpty());
    EXPECT_EQ(chosenFilter, filters.front());
    for (const char* ext : {"*.tif", "*.tiff", "*.pgb", "*.bin", "*.mem", "*.jpg", "*.jpeg"})
        EXPECT_EQ(filters.filter(ext).size(), 1) << ext;
    EXPECT_TRUE(w->View()->HasImage());
    EXPECT_EQ(w->View()->FilePath().toStdString(), jpg);
    EXPECT_EQ(folderLines(), std::vector<std::string>{kept});

    choose = tif;
    w->Action("open")->trigger();
    EXPECT_EQ(w->View()->FilePath().toStdString(), tif);
    EXPECT_EQ(folderLines(), std::vector<std::string>{kept});
}

// File Open through its dialog: the entries are the types of the table, the
// TIFF entry first and chosen (it lists the TIFFs only), all files last; a
// chosen file that the viewer refuses leaves the image being viewed open.
TEST_F(Use, FileOpenFiltersListTheirFilesAndARefusedFileKeepsTheImage) {
    platetest::TempDir dir("filters");
    const std::string folder = dir.file("plates");
    fs::create_directories(folder);
    const std::string tif = folder + "/plate.tif";
    WritePlate(tif, 800, 600, 600);
    WritePlate(folder + "/second.tiff", 80, 60, 600);
    platetest::WriteFile(folder + "/photo.jpg", "named as a JPEG");
    platetest::WriteFile(folder + "/notes.txt", "not an image");
    platetest::WriteFile(folder + "/words.tif", "Not a picture at all, only words.\n");
    ViewerSettings settings;
    std::unique_ptr<MainWindow> w(NewWindow(settings, dir.file("p.ini")));
    // The plate chosen in File Open.
    w->openDialogHook = [&](QFileDialog& dlg) {
        dlg.selectFile(QString::fromStdString(tif));
        return true;
    };
    w->Action("open")->trigger();
    ASSERT_TRUE(w->View()->HasImage());
    w->openDialogHook = nullptr;

    // The names the dialog lists under its current filter.
    auto listed = [](QFileDialog* d) {
        QStringList names;
        auto* model = d->findChild<QFileSystemModel*>();
        if (!model) return names;
        const QModelIndex root = model->index(d->directory().absolutePath());
        for (int i = 0; i < model->rowCount(root); ++i) {
            const QModelIndex item = model->index(i, 0, root);
            if (model->flags(item) & Qt::ItemIsEnabled) names << item.data().toString();
        }
        names.sort();
        return names;
    };
    QStringList first, all, filters;
    QString chosen;
    {
        platetest::ModalAnswer answer([&](QWidget* modal) {
            auto* d = qobject_cast<QFileDialog*>(modal);
            ASSERT_TRUE(d);
            filters = d->nameFilters();
            chosen = d->selectedNameFilter();
            // The user goes to the plates' folder.
            d->setDirectory(QString::fromStdString(folder));
            platetest::WaitFor([&] { return listed(d).contains("plate.tif"); });
            first = listed(d);
            d->selectNameFilter(filters.back());
            platetest::WaitFor([&] { return listed(d).contains("notes.txt"); });
            all = listed(d);
            d->reject();
        });
        w->Action("open")->trigger();
        EXPECT_TRUE(answer.seen());
    }
    const QStringList expected = {"Tiff Image files (*.tif *.tiff)", "Page Buffer files (*.pgb)",
                                  "Raw Proof files (*.bin)",         "Raw Bitmap files (*.mem)",
                                  "Jpeg Image files (*.jpg *.jpeg)", "All files (*)"};
    EXPECT_EQ(filters.join('|').toStdString(), expected.join('|').toStdString());
    EXPECT_EQ(chosen, expected.front());
    EXPECT_EQ(first.join(' ').toStdString(), "plate.tif second.tiff words.tif");
    EXPECT_EQ(all.join(' ').toStdString(), "notes.txt photo.jpg plate.tif second.tiff words.tif");

    w->openDialogHook = [&](QFileDialog& dlg) {
        dlg.selectFile(QString::fromStdString(folder + "/words.tif"));
        return true;
    };
    w->Action("open")->trigger();
    EXPECT_TRUE(w->View()->HasImage()) << "the image being viewed stays";
    EXPECT_EQ(w->View()->FilePath().toStdString(), tif);
    EXPECT_TRUE(w->View()->LastMessage().contains("cannot be opened"))
        << w->View()->LastMessage().toStdString();
}

// A TIFF cut short after a sound header, chosen in File Open while a plate
// is shown: the viewer tells why, with the path, and the plate stays; named
// on the command line it is refused the same way and leaves no image.
TEST_F(Use, ATiffCutShortIsRefusedAtItsOpenAndKeepsThePlate) {
    platetest::TempDir dir("cutshort");
    const std::string plate = dir.file("plate.tif");
    WritePlate(plate, 800, 600, 600);
    const std::string whole = dir.file("whole.tif"), cut = dir.file("cut.tif");
    WriteHeaderFirstPage(whole, 500, 750);
    const std::string bytes = platetest::ReadFile(whole);
    platetest::WriteFile(cut, bytes.substr(0, bytes.size() * 4 / 15));
    const std::string told = std::string(kMsgCannotOpen) + "\n\n" + cut +
                             "\nIts data end early: the file is cut short.\n(Image library "
                             "error 2042: Error Premature File End)";

    ViewerSettings settings;
    std::unique_ptr<MainWindow> w(NewWindow(settings, dir.file("p.ini")));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
    QString choose = QString::fromStdString(plate);
    w->openDialogHook = [&](QFileDialog& dlg) {
        dlg.selectFile(choose);
        return true;
    };
    w->Action("open")->trigger();
    ASSERT_TRUE(w->View()->HasImage());
    ASSERT_TRUE(WaitRendered(w->View(), kRenderSteps));
    choose = QString::fromStdString(cut);
    w->Action("open")->trigger();
    EXPECT_EQ(w->View()->LastMessage().toStdString(), told);
    EXPECT_TRUE(w->View()->HasImage()) << "the plate being viewed stays";
    EXPECT_EQ(w->View()->FilePath().toStdString(), plate);
    EXPECT_TRUE(WaitRendered(w->View(), kRenderSteps));
    EXPECT_EQ(w->View()->LastMessage().toStdString(), told) << "nothing else is told";
    // The same page whole opens.
    choose = QString::fromStdString(whole);
    w->Action("open")->trigger();
    EXPECT_EQ(w->View()->FilePath().toStdString(), whole);
    EXPECT_TRUE(WaitRendered(w->View(), kRenderSteps));

    std::unique_ptr<MainWindow> fresh(NewWindow(settings, dir.file("q.ini")));
    EXPECT_FALSE(fresh->View()->OpenImage(QString::fromStdString(cut)));
    EXPECT_EQ(fresh->View()->LastMessage().toStdString(), told);
    EXPECT_FALSE(fresh->View()->HasImage());
    EXPECT_EQ(fresh->windowTitle().toStdString(), "platescope");
}

// Close and Print (Ctrl+L) in a running viewer: the page is printed whole
// and the program ends by itself, its settings written.
TEST_F(Use, CloseAndPrintEndsTheProgramWithThePageWhole) {
    platetest::TempDir dir("closeprint");
    const std::string path = dir.file("plate.tif");
    WritePlate(path, 600, 400, 150, COMPRESSION_NONE, 64);
    const std::string pdf = dir.file("page.pdf");
    const std::string ini = dir.file("p.ini");
    ASSERT_TRUE(WriteA4Printer(ini, pdf));
    ViewerSettings settings;
    settings.units = 2;
    bool asked = false, timedOut = false;
    // A guard against a program that never ends, not a measure.
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, qApp, [&] {
        timedOut = true;
        QCoreApplication::quit();
    });
    const int code = RunViewer(settings, ini, "", {path}, [&](MainWindow& w) {
        w.View()->SetInteractive(false);
        w.View()->printDialogHook = [&](QPrintDialog&) {
            asked = true;
            return true;
        };
        QTimer::singleShot(0, &w, [&w] {
            QApplication::setActiveWindow(&w);
            if (QTest::qWaitForWindowActive(&w))
                QTest::keyClick(&w, Qt::Key_L, Qt::ControlModifier);
        });
        guard.start(120000);
    });
    guard.stop();
    EXPECT_FALSE(timedOut) << "the program did not end after Close and Print";
    EXPECT_TRUE(asked);
    EXPECT_EQ(code, 0);
    const std::string text = PdfInfo(dir, pdf);
    EXPECT_EQ(PdfPages(text), 1) << text;
    EXPECT_EQ(SavedUnits(ini), 2) << "settings written on the way out";
}

// A read error of the screen's render while a plain Print builds its page
// is told and closes the image, as at any other time; the print reads a
// copy of its own.
TEST_F(Use, ARenderReadErrorWhileAPagePrintsClosesTheImage) {
    platetest::TempDir dir("printreaderror");
    const std::string path = dir.file("plate.tif");
    WritePlate(path, 1600, 1200, 600, COMPRESSION_NONE, 8);
    const std::string ini = dir.file("p.ini");
    ASSERT_TRUE(WriteA4Printer(ini, dir.file("page.pdf")));
    ViewerSettings settings;
    std::unique_ptr<MainWindow> w(new MainWindow(settings, 10));
    ScopeView* view = w->View();
    view->SetInteractive(false);
    view->SetSettingsPath(ini);
    w->resize(900, 640);
    // Opened before the window shows: only its first rows are read before
    // the first paint, which comes while the page prints, after the file
    // has lost all but those rows.
    ASSERT_TRUE(view->OpenImage(QString::fromStdString(path)));
    std::mutex mu;
    std::condition_variable cv;
    bool told = false;
    int bands = 0;
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!view->LastMessage().startsWith("The image cannot be read")) return;
        std::lock_guard<std::mutex> g(mu);
        told = true;
        cv.notify_all();
    });
    poll.start();
    view->printBandHook = [&](int, int) {
        std::unique_lock<std::mutex> l(mu);
        if (++bands != 1) return;
        std::filesystem::resize_file(path, 4096);
        MainWindow* frame = w.get();
        QMetaObject::invokeMethod(
            frame, [frame] { frame->show(); }, Qt::QueuedConnection);
        // A guard against a render that never fails, not a measure.
        cv.wait_for(l, std::chrono::minutes(1), [&] { return told; });
    };
    view->printDialogHook = [](QPrintDialog&) { return true; };
    view->Print(false);
    poll.stop();
    ASSERT_TRUE(told) << "no read error was told: " << view->LastMessage().toStdString();
    EXPECT_FALSE(view->HasImage()) << "the failed picture stayed open";
    EXPECT_EQ(w->windowTitle().toStdString(), "platescope");
}

// A close asked for while a page is built waits, with nothing said in the
// status bar, and closes the window when the page is done.
TEST_F(Use, ClosingWhilePrintingClosesWhenThePageIsDone) {
    platetest::TempDir dir("closewait");
    const std::string path = dir.file("plate.tif");
    WritePlate(path, 1200, 1600, 150, COMPRESSION_NONE, 64);
    const std::string ini = dir.file("p.ini");
    ASSERT_TRUE(WriteA4Printer(ini, dir.file("page.pdf")));
    ViewerSettings settings;
    std::unique_ptr<MainWindow> w(NewWindow(settings, ini));
    ScopeView* view = w->View();
    ASSERT_TRUE(view->OpenImage(QString::fromStdString(path)));
    ASSERT_TRUE(WaitRendered(view, kRenderSteps));
    std::mutex mu;
    std::condition_variable cv;
    bool tried = false, stayed = false;
    QString said;
    int bands = 0;
    view->printBandHook = [&](int, int) {
        std::unique_lock<std::mutex> l(mu);
        if (++bands != 1) return;
        MainWindow* frame = w.get();
        QMetaObject::invokeMethod(
            frame,
            [&, frame] {
                frame->close();
                std::lock_guard<std::mutex> g(mu);
                tried = true;
                stayed = frame->isVisible();
                said = frame->StatusShown();
                cv.notify_all();
            },
            Qt::QueuedConnection);
        // A guard against a window that never answers, not a measure.
        cv.wait_for(l, std::chrono::minutes(2), [&] { return tried; });
    };
    view->printDialogHook = [](QPrintDialog&) { return true; };
    ASSERT_TRUE(view->Print(false));
    EXPECT_TRUE(tried);
    EXPECT_TRUE(stayed) << "no close while the page is built";
    EXPECT_TRUE(said.isEmpty()) << said.toStdString();
    EXPECT_TRUE(platetest::WaitFor([&] { return !w->isVisible(); }))
        << "the window closes when the page is done";
}

// While a page is built the "Printing" dialog stands, modal to the window:
// a click on the view and Ctrl+O given to the window reach neither. Its
// Cancel stops the page: nothing is printed, no file is left and no
// message comes. Afterwards the same click and key arrive.
TEST_F(Use, PrintingDialogHoldsTheWindowAndItsCancelPrintsNothing) {
    platetest::TempDir dir("printcancel");
    const std::string path = dir.file("plate.tif");
    WritePlate(path, 1200, 1600, 150, COMPRESSION_NONE, 64);
    const std::string pdf = dir.file("page.pdf");
    const std::string ini = dir.file("p.ini");
    ASSERT_TRUE(WriteA4Printer(ini, pdf));
    ViewerSettings settings;
    std::unique_ptr<MainWindow> w(NewWindow(settings, ini));
    ScopeView* view = w->View();
    ASSERT_TRUE(view->OpenImage(QString::fromStdString(path)));
    ASSERT_TRUE(WaitRendered(view, kRenderSteps));
    QApplication::setActiveWindow(w.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(w.get()));

    int presses = 0, opens = 0;
    EventWatch press(view->viewport(), QEvent::MouseButtonPress, [&] { ++presses; });
    w->openDialogHook = [&](QFileDialog&) {
        ++opens;
        return false;
    };
    QWindow* frame = w->windowHandle();
    const QPoint onView = view->viewport()->mapTo(w.get(), view->viewport()->rect().center());
    auto clickAndOpen = [&] {
        QTest::mouseClick(frame, Qt::LeftButton, Qt::NoModifier, onView);
        QTest::keyClick(frame, Qt::Key_O, Qt::ControlModifier);
    };

    std::mutex mu;
    std::condition_variable cv;
    bool tried = false, shown = false;
    int bands = 0, pressesDuring = -1, opensDuring = -1;
    QString title;
    view->printBandHook = [&](int, int) {
        std::unique_lock<std::mutex> l(mu);
        if (++bands != 1) return;
        QMetaObject::invokeMethod(
            w.get(),
            [&] {
                auto* dialog = qobject_cast<QProgressDialog*>(QApplication::activeModalWidget());
                const bool up = dialog && dialog->isVisible();
                clickAndOpen();
                QPushButton* cancel = dialog ? dialog->findChild<QPushButton*>() : nullptr;
                if (cancel) QTest::mouseClick(cancel, Qt::LeftButton);
                std::lock_guard<std::mutex> g(mu);
                shown = up;
                title = dialog ? dialog->windowTitle() : QString();
                pressesDuring = presses;
                opensDuring = opens;
                tried = true;
                cv.notify_all();
            },
            Qt::QueuedConnection);
        // A guard against a window that never answers, not a measure.
        cv.wait_for(l, std::chrono::minutes(2), [&] { return tried; });
    };
    view->printDialogHook = [](QPrintDialog&) { return true; };
    EXPECT_FALSE(view->Print(false)) << "a cancelled page is no print";
    ASSERT_TRUE(tried);
    EXPECT_TRUE(shown) << "no modal dialog while the page was built";
    EXPECT_EQ(title, "Printing");
    EXPECT_EQ(pressesDuring, 0) << "a click reached the view during the print";
    EXPECT_EQ(opensDuring, 0) << "File Open ran during the print";
    EXPECT_EQ(bands, 1) << "the page went on after Cancel";
    EXPECT_FALSE(fs::exists(pdf));
    for (const auto& entry : fs::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().filename().string().find("-part"), std::string::npos)
            << entry.path();
    EXPECT_TRUE(view->LastMessage().isEmpty()) << view->LastMessage().toStdString();
    EXPECT_FALSE(view->Printing());
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);

    QApplication::setActiveWindow(w.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(w.get()));
    clickAndOpen();
    EXPECT_EQ(presses, 1) << "the window takes its input again";
    EXPECT_EQ(opens, 1);
}

// Resting the pointer on a command of a menu opened from the menu bar puts
// its prompt in the status bar; the short text is the toolbar button's tip.
// A command of the toolbar alone carries the same prompt.
TEST_F(Use, CommandsPromptInTheStatusBar) {
    platetest::TempDir dir("prompts");
    const std::string path = dir.file("plate.tif");
    WritePlate(path, 800, 600, 600);
    ViewerSettings settings;
    std::unique_ptr<MainWindow> w(NewWindow(settings, dir.file("p.ini")));
    ASSERT_TRUE(w->View()->OpenImage(QString::fromStdString(path)));
    QApplication::setActiveWindow(w.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(w.get()));
    const struct {
        const char* menu;
        const char* command;
        const char* prompt;
        const char* tip;
    } cases[] = {
        {"&View", "fit", "Scale to fit", "Scale to Fit"},
        {"&File", "closeprint", "Close and print the active document", "Close and Print"},
        {nullptr, "crop", "Crop image", "Crop Image"}, // on the toolbar only
        {"&File", "open", "Open an existing document", "Open"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        QAction* command = w->Action(c.command);
        ASSERT_TRUE(command);
        EXPECT_EQ(command->toolTip(), c.tip);
        if (!c.menu) {
            EXPECT_EQ(command->statusTip(), c.prompt);
            continue;
        }
        ASSERT_NO_FATAL_FAILURE(platetest::ExpectMenuPrompt(w.get(), c.menu, command, c.prompt));
    }
}

// A page larger than A4 prints on a thread of its own: while its first band
// is being drawn the window answers a paint request (the printing thread
// waits for that paint) and its title stays as it was (only Close and
// Print has it say "Printing"); the PDF appears
// under its name only when it is whole (pdfinfo reads it), no part file is
// left, and the page cuts the image at its edge without a message.
TEST_F(Use, PrintingRunsBesideAWindowThatPaints) {
    platetest::TempDir dir("printing");
    const std::string path = dir.file("large.tif");
    WritePlate(path, 2000, 2400, 150, COMPRESSION_NONE, 64); // 13.3 by 16 inches
    const std::string pdf = dir.file("page.pdf");
    const std::string ini = dir.file("p.ini");
    ASSERT_TRUE(WriteA4Printer(ini, pdf));
    ViewerSettings settings;
    std::unique_ptr<MainWindow> w(NewWindow(settings, ini));
    ScopeView* view = w->View();
    ASSERT_TRUE(view->OpenImage(QString::fromStdString(path)));
    ASSERT_TRUE(WaitRendered(view, kRenderSteps));

    std::mutex mu;
    std::condition_variable cv;
    bool painted = false, answered = false, pdfEarly = true;
    int bands = 0;
    QString title;
    EventWatch paints(view->viewport(), QEvent::Paint, [&] {
        if (!view->Printing()) return;
        std::lock_guard<std::mutex> l(mu);
        painted = true;
        title = w->windowTitle();
        cv.notify_all();
    });
    view->printBandHook = [&](int, int) {
        std::unique_lock<std::mutex> l(mu);
        if (++bands != 1) return;
        pdfEarly = fs::exists(pdf);
        QWidget* port = view->viewport();
        QMetaObject::invokeMethod(
            port, [port] { port->update(); }, Qt::QueuedConnection);
        // A guard against a window that never answers, not a measure.
        answered = cv.wait_for(l, std::chrono::minutes(2), [&] { return painted; });
    };
    view->printDialogHook = [](QPrintDialog&) { return true; };
    ASSERT_TRUE(view->Print(false));
    EXPECT_TRUE(answered) << "the window painted while the page was built";
    EXPECT_TRUE(title.startsWith("platescope - ")) << title.toStdString();
    EXPECT_FALSE(pdfEarly) << "no file under the PDF's name before it is whole";
    EXPECT_TRUE(w->windowTitle().startsWith("platescope - "));
    EXPECT_FALSE(view->Printing());

    const std::string text = PdfInfo(dir, pdf);
    EXPECT_EQ(PdfPages(text), 1) << text;
    EXPECT_NE(text.find("(A4)"), std::string::npos) << text;
    for (const auto& entry : fs::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().filename().string().find("-part"), std::string::npos)
            << entry.path();
    // The page cuts the image at its edge without a word.
    EXPECT_TRUE(view->LastMessage().isEmpty()) << view->LastMessage().toStdString();
}

// The window after a zoom, with its title drawn above it as a title bar
// would show it (the private X server has no window manager to draw one),
// saved where PLATESCOPE_SCREENSHOTS says.
TEST_F(Use, ScreenshotOfTheTitleAfterAZoom) {
    platetest::TempDir dir("shot");
    const char* target = std::getenv("PLATESCOPE_SCREENSHOTS");
    const std::string folder = target && *target ? target : dir.path();
    fs::create_directories(folder);
    const std::string path = dir.file("plate.tif");
    WritePlate(path, 19840, 14030, 2400, COMPRESSION_CCITTFAX4, 512);
    ViewerSettings settings;
    std::unique_ptr<MainWindow> w(NewWindow(settings, dir.file("p.ini")));
    w->resize(1000, 700);
    ASSERT_TRUE(w->View()->OpenImage(QString::fromStdString(path)));
    ASSERT_TRUE(WaitRendered(w->View(), kRenderSteps));
    QTest::mouseClick(w->View()->viewport(), Qt::LeftButton, {}, QPoint(300, 200));
    ASSERT_TRUE(WaitRendered(w->View(), kRenderSteps));
    QApplication::processEvents();
    const QPixmap body = w->grab();
    ASSERT_FALSE(body.isNull());
    const int bar = 30;
    QImage shot(body.width(), body.height() + bar, QImage::Format_RGB32);
    shot.fill(QColor(52, 73, 110));
    QPainter p(&shot);
    p.setPen(Qt::white);
    QFont font = p.font();
    font.setPixelSize(15);
    p.setFont(font);
    p.drawText(QRect(10, 0, body.width() - 20, bar), Qt::AlignVCenter | Qt::AlignLeft,
               w->windowTitle());
    p.drawPixmap(0, bar, body);
    p.end();
    const std::string file = folder + "/platescope-title-zoom.png";
    ASSERT_TRUE(shot.save(QString::fromStdString(file), "PNG"));
    EXPECT_TRUE(w->windowTitle().contains("%)"));
    EXPECT_GT(fs::file_size(file), 1000u);
}

namespace {
// What the window looked like when a refusal was told.
std::function<void(const QString&)> g_onWarning;
void CallOnWarning(QtMsgType, const QMessageLogContext&, const QString& text) {
    if (g_onWarning) g_onWarning(text);
}
} // namespace

// A file the library refuses is told while the image before it is still in
// the title and the viewer not yet ready again; the view empties after.
TEST_F(Use, ARefusalIsToldBeforeTheViewEmpties) {
    platetest::TempDir dir("refusedorder");
    const std::string path = dir.file("plate.tif");
    WritePlate(path, 800, 600, 600);
    const std::string words = dir.file("words.tif");
    platetest::WriteFile(words, "Not a picture at all, only words.\n");
    ViewerSettings settings;
    std::unique_ptr<MainWindow> w(NewWindow(settings, dir.file("p.ini")));
    ScopeView* view = w->View();
    ASSERT_TRUE(view->OpenImage(QString::fromStdString(path)));
    ASSERT_TRUE(WaitRendered(view, kRenderSteps));
    ASSERT_TRUE(w->windowTitle().contains("plate.tif")) << w->windowTitle().toStdString();
    QString titleAtMessage;
    bool readyAtMessage = true, told = false;
    g_onWarning = [&](const QString& text) {
        if (!text.contains(kMsgCannotOpen)) return;
        told = true;
        titleAtMessage = w->windowTitle();
        readyAtMessage = view->Ready();
    };
    const QtMessageHandler before = qInstallMessageHandler(CallOnWarning);
    EXPECT_FALSE(view->OpenImage(QString::fromStdString(words)));
    qInstallMessageHandler(before);
    g_onWarning = nullptr;
    ASSERT_TRUE(told);
    EXPECT_TRUE(titleAtMessage.contains("plate.tif")) << titleAtMessage.toStdString();
    EXPECT_FALSE(readyAtMessage);
    EXPECT_FALSE(view->HasImage());
    EXPECT_TRUE(view->Ready());
    EXPECT_EQ(w->windowTitle(), "platescope");
}

// An open fits the image and renders nothing until the view paints: a view
// that is never shown (the print switch) reads nothing beside the print;
// shown, the picture renders at the size shown. A close starts its empty
// picture at the paint too.
TEST_F(Use, RenderingStartsAtThePaint) {
    platetest::TempDir dir("paintstart");
    const std::string path = dir.file("plate.tif");
    WritePlate(path, 1600, 900, 600, COMPRESSION_NONE, 64);
    ViewerSettings settings;
    std::unique_ptr<MainWindow> w(new MainWindow(settings, 10));
    ScopeView* view = w->View();
    view->SetInteractive(false);
    view->SetSettingsPath(dir.file("p.ini"));
    w->resize(900, 640);
    ASSERT_TRUE(view->OpenImage(QString::fromStdString(path)));
    QTest::qWait(100);
    EXPECT_FALSE(view->Rendering());
    EXPECT_TRUE(view->Job().Passes().empty()) << "the hidden view rendered";
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
    QWidget* vp = view->viewport();
    vp->repaint();
    ASSERT_TRUE(WaitRendered(view, kRenderSteps));
    EXPECT_FALSE(view->Job().Passes().empty());
    EXPECT_EQ(view->Job().Params().width, uint32_t(vp->width()));
    EXPECT_EQ(view->Job().Params().height, uint32_t(vp->height()));
    EXPECT_DOUBLE_EQ(view->Zoom(), FitZoom(ImageShape{1600, 900, 600, 600}, view->Orientation(),
                                           vp->width(), vp->height()));
    view->OpenImage(QString());
    EXPECT_TRUE(view->Job().Params().imageOpen) << "the close rendered before the paint";
    vp->repaint();
    EXPECT_FALSE(view->Job().Params().imageOpen);
    ASSERT_TRUE(WaitRendered(view, kRenderSteps));
}

// A size change puts both scroll bars back at their start.
TEST_F(Use, ASizeChangeScrollsToTheStart) {
    platetest::TempDir dir("sizescroll");
    const std::string path = dir.file("plate.tif");
    WritePlate(path, 1600, 1200, 600, COMPRESSION_NONE, 64);
    ViewerSettings settings;
    std::unique_ptr<MainWindow> w(NewWindow(settings, dir.file("p.ini")));
    ScopeView* view = w->View();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
    ASSERT_TRUE(view->OpenImage(QString::fromStdString(path)));
    view->viewport()->repaint();
    for (int i = 0; i < 4; ++i)
        view->ClickZoomAt(QPoint(200, 200), false);
    view->horizontalScrollBar()->setValue(view->horizontalScrollBar()->maximum() / 2);
    view->verticalScrollBar()->setValue(view->verticalScrollBar()->maximum() / 2);
    ASSERT_GT(view->ScrollX(), 0);
    ASSERT_GT(view->ScrollY(), 0);
    w->resize(800, 560);
    QTest::qWait(50);
    ASSERT_EQ(view->viewport()->width(), view->Job().Params().width);
    EXPECT_EQ(view->ScrollX(), 0);
    EXPECT_EQ(view->ScrollY(), 0);
    ASSERT_TRUE(WaitRendered(view, kRenderSteps));
}

// A read error of the render is told once, with the image still shown
// behind the message, and the image is closed after it; the timer that
// goes on ticking under the message tells it no second time.
TEST_F(Use, ARenderReadErrorIsToldOnceThenTheImageCloses) {
    platetest::TempDir dir("readerror");
    const std::string path = dir.file("plate.tif");
    WritePlate(path, 1600, 1200, 600, COMPRESSION_NONE, 8);
    ViewerSettings settings;
    std::unique_ptr<MainWindow> w(new MainWindow(settings, 10));
    ScopeView* view = w->View();
    view->SetSettingsPath(dir.file("p.ini"));
    w->resize(900, 640);
    // Opened before the window shows: only its first rows are read before
    // the first paint. Then the file loses all but those rows.
    ASSERT_TRUE(view->OpenImage(QString::fromStdString(path)));
    std::filesystem::resize_file(path, 4096);
    QStringList told;
    std::vector<bool> imageBehind;
    QPointer<QWidget> current;
    QElapsedTimer shownFor;
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible()) return;
        if (box != current) {
            current = box;
            told << box->text();
            imageBehind.push_back(view->HasImage());
            shownFor.start();
        } else if (shownFor.elapsed() > 400) {
            // Some 40 ticks under the message.
            platetest::CloseModal(box);
        }
    });
    poll.start();
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
    for (int i = 0; i < 2000 && (told.isEmpty() || view->HasImage()); ++i)
        QTest::qWait(5);
    QTest::qWait(300);
    poll.stop();
    ASSERT_FALSE(told.isEmpty()) << "no read error was told";
    EXPECT_EQ(told.size(), 1) << told.join("\n").toStdString();
    EXPECT_TRUE(told.front().startsWith("The image cannot be read")) << told.front().toStdString();
    EXPECT_TRUE(told.front().endsWith(QString::fromStdString("\n\n" + path)))
        << "the message names the image: " << told.front().toStdString();
    EXPECT_TRUE(imageBehind.front()) << "the image was closed before its error was told";
    EXPECT_FALSE(view->HasImage());
    EXPECT_EQ(w->windowTitle(), "platescope");
}
