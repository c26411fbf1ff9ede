#pragma once
// The image view: scrolls by itself, renders through a RenderJob into its
// display buffer and paints that buffer with the progress marker and the
// crop lines drawn inverted.
#include <QAbstractScrollArea>
#include <QCursor>
#include <QImage>
#include <QTimer>
#include <functional>
#include <memory>
#include <mutex>

#include "platescope/colour_table.h"
#include "platescope/display_cache.h"
#include "platescope/geometry.h"
#include "platescope/image_file.h"
#include "platescope/render.h"
#include "platescope/settings.h"

class DotWindow;
class OverviewWindow;
class QPrinter;
class QPrintDialog;
struct PrintOrder;
struct PrintOutcome;

class ScopeView : public QAbstractScrollArea {
    Q_OBJECT
public:
    ScopeView(platescope::ViewerSettings& settings, QWidget* parent = nullptr, int timerMs = 100);
    ~ScopeView() override;

    // Opens (or with an empty path closes) an image; false and a message box
    // when it cannot be opened. A raw bitmap takes `rawWidth` when it is not
    // 0; else its width is asked for.
    bool OpenImage(const QString& path, uint32_t rawWidth = 0);
    // Whether the viewer would open `path`, without touching the open image:
    // the error and its message (and notice) when it would refuse it. A raw
    // bitmap's width is asked for here and given back in `rawWidth` (0 for
    // any other file), for the open that follows.
    platescope::OpenResult CheckImage(const QString& path, uint32_t& rawWidth);
    // Dropped files: exactly one is opened, else the one-file message.
    void OpenDropped(const QStringList& paths);
    bool HasImage() const { return imageOpen_; }
    // The open image's path as the image library has it.
    QString FilePath() { return QString::fromStdString(image_.FileName()); }
    int Orientation() const { return orientation_; }
    double Zoom() const { return zoom_; }
    bool Rendering() const { return job_.Active(); }
    const platescope::RenderJob& Job() const { return job_; }
    // Set to false to keep message boxes from showing (tests).
    void SetInteractive(bool on) { interactive_ = on; }
    QString LastMessage() const { return lastMessage_; }
    // A message box with the warning icon (logged instead when not
    // interactive); the last one is kept.
    void ShowMessage(const QString& text);
    // The settings file: printer blocks and the Configuration dialog's values.
    void SetSettingsPath(const std::string& path) { settingsPath_ = path; }
    // The CMYK colour table's file, opened when the first CMYK image opens.
    void SetColourTablePath(const std::string& path) { tablePath_ = path; }
    bool HasColourTable() const { return table_ != nullptr; }
    // Crop rectangle in image pixels, the edges under the pointer and the
    // cursor chosen.
    platescope::CropRect Crop() const { return crop_; }
    bool CropMode() const { return cropMode_; }
    int CropEdges() const { return cropEdges_; }
    platescope::Cursor CurrentCursor() const { return cursor_; }
    const std::string& SettingsPath() const { return settingsPath_; }

    // Dot percentage.
    bool DotMode() const { return dotMode_; }
    // The viewer is not ready (false) while one of the application's dialogs
    // is open: nothing is measured, the dot percentage area is switched off
    // and cannot be switched on. True again when the dialog is gone.
    void SetReady(bool ready);
    bool Ready() const { return ready_; }
    DotWindow* DotPercentageWindow() { return dot_; }
    // Measures at a client point now (what the hover does after the pointer
    // rested); the text goes to the window or the status bar.
    void MeasureAt(QPoint p);
    int FurthestProgress() const { return furthest_; }

    // Overview.
    bool OverviewShown() const { return overviewShown_; }
    OverviewWindow* Overview() { return overview_; }
    // Centres the main view on an image point.
    void CentreOnImage(double column, double row);
    int ScrollX() const;
    int ScrollY() const;

    // A window became active: one of the viewer's own (true) or any other
    // (false), a dialog of the viewer or another program's window. The tool
    // windows follow.
    void ActivationChanged(bool ours);
    // The main frame, the overview window or the dot percentage window.
    bool IsViewerWindow(const QWindow* w) const;

    // Printing. The hooks stand in for the dialogs in tests: the print
    // dialog (true to print), the crop question (true for the crop area).
    std::function<bool(QPrintDialog&)> printDialogHook;
    // Given the print preview in place of showing it (tests).
    std::function<void(class QPrintPreviewDialog&)> previewDialogHook;
    std::function<bool()> cropQuestionHook;
    // The printer with the saved settings applied.
    void PreparePrinter(QPrinter& printer);
    void StorePrinter(const QPrinter& printer);
    // Print with the dialog (closeAfter: Close and Print); false when
    // nothing was printed. The page is built on a thread of its own while
    // the window goes on painting and rendering behind the modal "Printing"
    // dialog, whose Cancel stops the page; meanwhile Printing() holds.
    bool Print(bool closeAfter);
    bool Printing() const { return printing_; }
    // Called on the printing thread for each band of the page (tests).
    std::function<void(int y0, int rows)> printBandHook;
    // Print Direct and the command line's print: on the system's default
    // printer, without a dialog and without the saved printer settings.
    bool PrintDirect();
    // Stands in for the system's default printer in tests: it is given the
    // printer that Print Direct is about to use.
    static inline std::function<void(QPrinter&)> defaultPrinterHook;
    // The title of the modal dialog shown while a page is built; its Cancel
    // stops the page and nothing is printed.
    static constexpr const char* kPrintingTitle = "Printing";
    void PrintPreview();
    void PrintSetup();
    // In crop mode, whether only the crop area is printed (the question);
    // false otherwise.
    bool AskPrintCrop();
    // The order for the open image (crop area when asked).
    PrintOrder MakePrintOrder(bool useCrop);

    // The title: the image's path and its magnification. Close and Print
    // has the frame say "Printing" in place of the program's name.
    QString Title();
    void UpdateTitle();
    // The budget of the library's cache from the settings, applied to the
    // image (and the colour table) now. The timer calls it every second
    // tick while no render runs; while one runs it asks the render's worker
    // to apply the same budget at its next row. When the caches hold well
    // over both the budget and one strip of the image, the wait cursor is
    // up while the budget is applied.
    void UpdateCacheBudget();
    // The library's cache budget of the view's image and what it holds.
    uint64_t CacheBudget() { return image_.CacheMemory(); }
    uint64_t CacheUsed() { return image_.CacheMemoryUsed(); }
    // One tick of the view's timer (the timer calls it every 100 ms).
    void TimerTick() { Tick(); }
    // The wait cursor, nested: shown from the first BeginWait to the last
    // EndWait.
    void BeginWait();
    void EndWait();

    // Dialogs.
    void ShowImageInfo();
    void Configure();
    std::function<bool(class ConfigurationDialog&)> configDialogHook;
    std::function<bool(class ImageInfoDialog&)> infoDialogHook;
    std::function<bool(class ImageSizeDialog&)> sizeDialogHook;

public slots:
    void ScaleToFit();
    void Rotate();
    void Mirror();
    void Flip();
    void ToggleCrop();
    void ClickZoomAt(QPoint p, bool out);
    void ToggleDot();
    void ToggleOverview();
    void DestroyOverview();

signals:
    void StatusText(const QString& text);
    void TitleChanged(const QString& title);
    // An image was opened or closed.
    void ImageChanged();
    // The wait cursor came (true) or went (false).
    void Waiting(bool on);
    // A page is being built (true) or done (false).
    void PrintingChanged(bool on);
    void DotModeChanged(bool on);
    void ReadyChanged(bool ready);
    void OverviewChanged(bool on);
    void CropModeChanged(bool on);
    // Close and Print has finished: the program ends.
    void CloseRequested();
    void HideFrame();

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    void scrollContentsBy(int, int) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseMoveEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    void wheelEvent(QWheelEvent*) override;
    void dragEnterEvent(QDragEnterEvent*) override;
    void dropEvent(QDropEvent*) override;
    void leaveEvent(QEvent*) override;
    void keyPressEvent(QKeyEvent*) override;
    void keyReleaseEvent(QKeyEvent*) override;

private:
    // Free physical memory is below the configured minimum.
    bool TooLittleMemory() const;
    void ReadyAndGateAgain();
    void ReadyAgain();
    uint64_t ConfiguredBudget() const;
    void ApplyCacheBudget(uint64_t budget);
    void Tick();
    // BeginWait (true) or EndWait (false) from any thread: another thread
    // (the render's worker) posts it to the window thread without waiting.
    void WaitFromAnyThread(bool on);
    void Restart();
    PrintOutcome RunPrint(QPrinter& printer, const PrintOrder& order);
    void SetScrollBars(int scrollX, int scrollY);
    platescope::ImageShape Shape();
    platescope::View CurrentView();
    void ShowStatusOrDot(const QString& text);
    void StartOverviewRender();
    void CreateDotWindow();
    void PlaceDotWindow();
    bool AskWidth(uint32_t& width);
    QPoint Snap(QPoint p);
    QPoint KeepInside(QPoint p) const;
    static QCursor ZoomCursor(bool in);
    void UpdateCursor();
    void CropStatus();
    void StoreCrop();
    void HoverCropEdges(QPoint p);
    void TrackBand(QPoint at);
    platescope::CropRect BandCrop();
    void ZoomToBand();

    platescope::ViewerSettings& settings_;
    platescope::ImageFile image_;
    std::unique_ptr<platescope::DisplayCache> cache_;
    // The overview job's cache file: made with the main one when an image
    // opens and kept while the overview window comes and goes.
    std::unique_ptr<platescope::DisplayCache> overviewCache_;
    platescope::RenderJob job_;
    bool imageOpen_ = false;
    bool interactive_ = true;
    int orientation_ = 0;
    double zoom_ = 1.0;
    // The zoom was fitted to the view as painted, or chosen, since the last
    // open.
    bool zoomEstablished_ = true;
    int unit_ = 1;
    bool cropMode_ = false;
    platescope::CropRect crop_;
    QPoint bandStart_, bandEnd_;
    bool band_ = false;
    bool tick_ = false;
    QTimer timer_;
    std::vector<uint8_t> shown_;
    QString lastMessage_;
    std::string settingsPath_;
    std::string tablePath_;
    std::unique_ptr<platescope::ColourTable> table_;
    // The colour table's converter, for the main and the overview's job.
    platescope::CmykConverter tableConverter_;
    bool tableTried_ = false;

    bool printing_ = false;
    int waitDepth_ = 0;
    // The budget a running render is asked to apply, worked out from the
    // settings on the window thread when the timer asks.
    std::mutex budgetLock_;
    uint64_t requestedBudget_ = 0;

    bool dotMode_ = false;
    bool gateOpen_ = true;
    bool ready_ = true;
    int idle_ = 0;
    QPoint mouse_;
    QPoint measured_{-1, -1};
    bool moved_ = false;
    bool inside_ = false;
    int furthest_ = -1;
    bool rendered_ = false; // a render started since the last open
    DotWindow* dot_ = nullptr;
    bool dotPlaced_ = false; // placed at its first showing
    OverviewWindow* overview_ = nullptr;
    bool overviewShown_ = false;
    bool inActivation_ = false;
    uint32_t rawWidth_ = 0;
    int bandKind_ = 0; // 1 zoom, 2 measure, 3 angle, 4 crop edge drag, 5 crop rectangle
    int cropEdges_ = 0;
    int keys_ = 0; // Shift 1, Ctrl 2
    platescope::Cursor cursor_ = platescope::Cursor::Arrow;
};
