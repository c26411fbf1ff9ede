#include "scope_view.h"

#include <QAction>
#include <QApplication>
#include <QGuiApplication>
#include <QDragEnterEvent>
#include <QEventLoop>
#include <QKeyEvent>
#include <QPixmap>
#include <QPrintDialog>
#include <QPrintPreviewDialog>
#include <QPrinter>
#include <QProgressDialog>
#include <QPointer>
#include <QCloseEvent>
#include <QFileInfo>
#include <QMessageBox>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QScrollBar>
#include <QThread>
#include <QToolBar>
#include <QWheelEvent>
#include <QWindow>
#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <memory>
#include <thread>

#include "dialogs.h"
#include "platescope/dot_percentage.h"
#include "platescope/image_info.h"
#include "platescope/overview.h"
#include "print_job.h"
#include "tool_windows.h"

using namespace platescope;

namespace {
// The dot percentage window's distance from the picture's corner.
constexpr int kDotMargin = 8;
} // namespace

ScopeView::ScopeView(ViewerSettings& settings, QWidget* parent, int timerMs)
    : QAbstractScrollArea(parent), settings_(settings), job_(&image_, nullptr) {
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setAcceptDrops(true);
    setFocusPolicy(Qt::StrongFocus);
    viewport()->setMouseTracking(true);
    connect(&timer_, &QTimer::timeout, this, &ScopeView::Tick);
    timer_.start(timerMs);
    // Runs on the render's worker, between two rows: the budget the timer
    // worked out when it asked, not the settings, which the window thread
    // may be changing meanwhile (Configure).
    job_.SetBudgetHandler([this] {
        uint64_t budget = 0;
        {
            std::lock_guard<std::mutex> lock(budgetLock_);
            budget = requestedBudget_;
        }
        ApplyCacheBudget(budget);
    });
}

ScopeView::~ScopeView() {
    // The tool windows read this view's image: they go first.
    delete overview_;
    overview_ = nullptr;
    delete dot_;
    dot_ = nullptr;
    job_.Stop();
    // A wait the worker began may still be up with its end among the posted
    // calls that go with the view: it ends here (no signal, the window that
    // listens may already be half gone).
    if (QCoreApplication::instance())
        for (; waitDepth_ > 0; --waitDepth_)
            QApplication::restoreOverrideCursor();
    waitDepth_ = 0;
    // The crop rectangle and crop mode go back as before another image opens.
    if (imageOpen_) StoreCrop();
}

ImageShape ScopeView::Shape() {
    const SourceInfo i = image_.Info();
    return {i.width, i.height, i.dpiX, i.dpiY};
}

View ScopeView::CurrentView() {
    return {Shape(), zoom_, orientation_, horizontalScrollBar()->value() * unit_,
            verticalScrollBar()->value() * unit_};
}

void ScopeView::ShowMessage(const QString& text) {
    lastMessage_ = text;
    if (interactive_)
        QMessageBox::warning(this, "platescope", text);
    else
        qWarning("platescope: %s", qPrintable(text));
}

int ScopeView::ScrollX() const {
    return horizontalScrollBar()->value() * unit_;
}

int ScopeView::ScrollY() const {
    return verticalScrollBar()->value() * unit_;
}

bool ScopeView::AskWidth(uint32_t& width) {
    ImageSizeDialog dlg(this);
    const bool ok =
        sizeDialogHook ? sizeDialogHook(dlg) : (interactive_ && dlg.exec() == QDialog::Accepted);
    if (!ok) return false;
    width = dlg.Width();
    return true;
}

bool ScopeView::OpenImage(const QString& path, uint32_t rawWidth) {
    DestroyOverview();
    if (dot_) dot_->hide();
    if (dotMode_) {
        dotMode_ = false;
        emit DotModeChanged(false);
    }
    gateOpen_ = false;
    // Not ready while the image opens (a question about its width may come).
    ready_ = false;
    emit ReadyChanged(false);
    const bool wasDrawing = job_.Active();
    job_.Stop();
    if (imageOpen_) StoreCrop();
    cropMode_ = false;
    const int initial = InitialOrientation(settings_.rotation, settings_.mirror, settings_.flip);
    job_.SetCache(nullptr);
    cache_.reset();
    overviewCache_.reset();
    BeginWait();
    // Too little free memory: the image stays open, the view ready again.
    // Mend: the picture on screen stays as it was drawn, so its orientation
    // and the render progress made on it stay too; the crop lines, bands and
    // the measuring point go on mapping through the orientation the picture
    // has, not the initial one of the settings. A render stopped here has
    // drawn only as far as its progress.
    if (!path.isEmpty() && TooLittleMemory()) {
        EndWait();
        emit CropModeChanged(cropMode_);
        ShowMessage(QString::fromStdString(MemoryMessage(settings_.minRamMB)));
        if (wasDrawing) rendered_ = false;
        ReadyAndGateAgain();
        return false;
    }
    orientation_ = initial;
    bool ok = true;
    if (path.isEmpty()) {
        image_.Close();
    } else {
        rawWidth_ = 0;
        // The image is known by its full path: the title, the recent-file
        // list and printing then name it wherever the viewer was started.
        const QString full = QFileInfo(path).absoluteFilePath();
        const OpenResult r = image_.Open(full.toStdString(), [this, rawWidth](uint32_t& width) {
            if (rawWidth) {
                width = rawWidth;
            } else {
                // No wait cursor over the question.
                EndWait();
                const bool given = AskWidth(width);
                BeginWait();
                if (!given) return false;
            }
            rawWidth_ = width;
            return true;
        });
        if (!r.notice.empty()) ShowMessage(QString::fromStdString(r.notice));
        if (r.error) {
            ShowMessage(QString::fromStdString(r.message));
            ok = false;
        }
    }
    imageOpen_ = image_.IsOpen();
    if (imageOpen_ && image_.Info().photometric == 5 && !tableTried_) {
        // Once per process: the colour table replaces the formula when it opens.
        tableTried_ = true;
        table_ = tablePath_.empty() ? nullptr : ColourTable::Open(tablePath_);
        if (table_) {
            ColourTable* t = table_.get();
            tableConverter_ = [t](uint8_t c, uint8_t m, uint8_t y, uint8_t k, uint8_t rgb[3]) {
                t->Convert(c, m, y, k, rgb);
            };
            job_.SetCmykTable(tableConverter_);
        }
    }
    EndWait();
    bool postCrop = false;
    if (imageOpen_) {
        // The crop rectangle and crop mode as they were left; a rectangle
        // that does not fit this image becomes its middle half, and crop
        // mode left on is then turned off by the Crop command.
        const CropMm mm{settings_.cropValid, settings_.cropLeft, settings_.cropTop,
                        settings_.cropRight, settings_.cropBottom};
        bool inside = false;
        crop_ = CropFromMm(mm, Shape(), &inside);
        cropMode_ = settings_.cropValid;
        postCrop = cropMode_ && !inside;
        cache_ = std::make_unique<DisplayCache>();
        if (!cache_->Valid()) {
            qWarning("platescope: no display cache file; rendering without one");
            cache_.reset();
        }
        job_.SetCache(cache_.get());
        overviewCache_ = std::make_unique<DisplayCache>();
        if (!overviewCache_->Valid()) {
            qWarning("platescope: no overview cache file; rendering without one");
            overviewCache_.reset();
        }
    }
    emit CropModeChanged(cropMode_);
    // Fitted to the client area as it is now; rendering starts at the next
    // paint, fitted again to the size the view is shown at.
    zoom_ = imageOpen_ ? FitZoom(Shape(), orientation_, viewport()->width(), viewport()->height())
                       : 1.0;
    if (!(zoom_ > 0)) zoom_ = 1.0;
    SetScrollBars(0, 0);
    zoomEstablished_ = false;
    viewport()->update();
    UpdateTitle();
    ReadyAgain();
    emit ImageChanged();
    cropEdges_ = 0;
    UpdateCursor();
    if (postCrop) QMetaObject::invokeMethod(this, &ScopeView::ToggleCrop, Qt::QueuedConnection);
    return ok;
}

bool ScopeView::TooLittleMemory() const {
    const MemoryFigures mem = ReadMemoryFigures();
    return mem.availableBytes && mem.availableBytes / 1048576 < uint64_t(settings_.minRamMB);
}

// Ready again, and the measurement gate open with the idle count
// restarted; also the end of an open refused for memory.
void ScopeView::ReadyAndGateAgain() {
    ready_ = true;
    emit ReadyChanged(true);
    gateOpen_ = true;
    idle_ = 0;
}

// The end of an open: ready again, the measurement gate open with the idle
// count and the render progress restarted, and the dot-percentage window
// made (hidden) for an image.
void ScopeView::ReadyAgain() {
    ReadyAndGateAgain();
    furthest_ = (orientation_ & kOrientFlipY) ? INT_MAX : -1;
    rendered_ = false;
    if (imageOpen_) CreateDotWindow();
}

OpenResult ScopeView::CheckImage(const QString& path, uint32_t& rawWidth) {
    rawWidth = 0;
    ImageFile probe;
    // Mend: a raw bitmap's width is asked for here, once, and not by the open
    // that follows: asked there, a cancelled question or a width of 0 closed
    // the image being viewed.
    return probe.Open(path.toStdString(), [this, &rawWidth](uint32_t& width) {
        if (!AskWidth(width)) return false;
        rawWidth = width;
        return true;
    });
}

void ScopeView::BeginWait() {
    if (waitDepth_++ == 0) {
        QApplication::setOverrideCursor(Qt::WaitCursor);
        emit Waiting(true);
    }
}

void ScopeView::EndWait() {
    if (waitDepth_ == 0) return;
    if (--waitDepth_ == 0) {
        QApplication::restoreOverrideCursor();
        emit Waiting(false);
    }
}

QString ScopeView::Title() {
    const std::string title =
        imageOpen_ ? ViewerTitle(image_.FileName(), Shape().dpiY, zoom_, logicalDpiY())
                   : ViewerTitle("", 0, 0, 0);
    return QString::fromStdString(title);
}

void ScopeView::UpdateTitle() {
    emit TitleChanged(Title());
}

void ScopeView::WaitFromAnyThread(bool on) {
    if (QThread::currentThread() == thread()) {
        on ? BeginWait() : EndWait();
        return;
    }
    // Posted, never waited for: the window thread may itself be waiting for
    // the render's worker to stop. Calls posted to the view run in the
    // order they were posted, and those still pending when the view goes
    // are dropped with it (its destructor ends a wait left up).
    QMetaObject::invokeMethod(
        this, [this, on] { on ? BeginWait() : EndWait(); }, Qt::QueuedConnection);
}

uint64_t ScopeView::ConfiguredBudget() const {
    return CacheBudgetBytes(settings_.minRamMB, settings_.maxRamMB, settings_.cacheBalance);
}

void ScopeView::UpdateCacheBudget() {
    ApplyCacheBudget(ConfiguredBudget());
}

void ScopeView::ApplyCacheBudget(uint64_t budget) {
    if (!imageOpen_) return;
    CacheLoad load;
    image_.CacheLoadOf(load.imageUsed, load.imageTotalBytes, load.strips);
    if (table_) {
        load.withTable = true;
        load.tableCacheBytes = table_->CacheBytes();
        load.tableTotalBytes = table_->TotalBytes();
    }
    // Trimming a cache that holds far more than the budget takes a while:
    // the wait cursor is up until the budget is applied, however this call
    // ends.
    struct WaitScope {
        ScopeView* view;
        bool on;
        ~WaitScope() {
            if (on) view->WaitFromAnyThread(false);
        }
    } wait{this, BudgetTrimNeedsWaiting(budget, load)};
    if (wait.on) WaitFromAnyThread(true);
    const CacheShares shares = ShareCacheBudget(budget, load.withTable, load.tableTotalBytes);
    image_.SetCacheMemory(shares.image);
    if (table_) {
        // A resize empties the hash cache; a pass that leaves its size as it
        // is does not resize it, so the colours looked up stay.
        if (table_->CacheBytes() != std::max<uint64_t>(shares.tableCache, 1048576))
            table_->Resize(shares.tableCache);
        table_->SetSourceCacheMemory(shares.tableFile);
    }
}

void ScopeView::SetScrollBars(int scrollX, int scrollY) {
    const DisplaySize d = DisplaySizeOf(Shape(), zoom_, orientation_);
    unit_ = ScrollUnit(d.width, d.height);
    const QSize c = viewport()->size();
    QScrollBar* h = horizontalScrollBar();
    QScrollBar* v = verticalScrollBar();
    const QSignalBlocker bh(h), bv(v);
    h->setPageStep(std::max(1, c.width() / unit_));
    v->setPageStep(std::max(1, c.height() / unit_));
    h->setRange(0, std::max(0, int(d.width) / unit_ - h->pageStep()));
    v->setRange(0, std::max(0, int(d.height) / unit_ - v->pageStep()));
    h->setValue(scrollX / unit_);
    v->setValue(scrollY / unit_);
    // A line is a sixteenth of a page.
    h->setSingleStep(h->pageStep() > 15 ? h->pageStep() / 16 : 1);
    v->setSingleStep(v->pageStep() > 15 ? v->pageStep() / 16 : 1);
}

void ScopeView::Restart() {
    RenderParams p;
    p.imageOpen = imageOpen_;
    p.scrollX = horizontalScrollBar()->value() * unit_;
    p.scrollY = verticalScrollBar()->value() * unit_;
    p.zoom = zoom_;
    p.orientation = orientation_;
    p.width = std::max(1, viewport()->width());
    p.height = std::max(1, viewport()->height());
    UpdateTitle();
    rendered_ = imageOpen_;
    job_.Start(p);
    viewport()->update();
    if (overview_) overview_->update();
}

void ScopeView::ScaleToFit() {
    zoom_ = imageOpen_ ? FitZoom(Shape(), orientation_, viewport()->width(), viewport()->height())
                       : 1.0;
    if (!(zoom_ > 0)) zoom_ = 1.0;
    zoomEstablished_ = true;
    SetScrollBars(0, 0);
    Restart();
}

void ScopeView::Rotate() {
    if (!imageOpen_) return;
    zoomEstablished_ = true;
    const View v = CurrentView();
    const QSize c = viewport()->size();
    const PointD centre = ClientToImage(v, c.width() / 2.0, c.height() / 2.0);
    orientation_ = RotateOrientation(orientation_);
    View nv = v;
    nv.orientation = orientation_;
    nv.scrollX = nv.scrollY = 0;
    const PointD at = ImageToClient(nv, centre.x, centre.y);
    SetScrollBars(std::max(0, int(at.x - c.width() / 2.0)),
                  std::max(0, int(at.y - c.height() / 2.0)));
    Restart();
    StartOverviewRender();
}

void ScopeView::Mirror() {
    if (!imageOpen_) return;
    zoomEstablished_ = true;
    orientation_ = MirrorOrientation(orientation_);
    const DisplaySize d = DisplaySizeOf(Shape(), zoom_, orientation_);
    const int x =
        std::max(0, int(d.width) - viewport()->width() - horizontalScrollBar()->value() * unit_);
    SetScrollBars(x, verticalScrollBar()->value() * unit_);
    Restart();
    StartOverviewRender();
}

void ScopeView::Flip() {
    if (!imageOpen_) return;
    zoomEstablished_ = true;
    orientation_ = FlipOrientation(orientation_);
    const DisplaySize d = DisplaySizeOf(Shape(), zoom_, orientation_);
    const int y =
        std::max(0, int(d.height) - viewport()->height() - verticalScrollBar()->value() * unit_);
    SetScrollBars(horizontalScrollBar()->value() * unit_, y);
    Restart();
    StartOverviewRender();
}

void ScopeView::ToggleCrop() {
    if (!imageOpen_) return;
    cropMode_ = !cropMode_;
    // Too small to grab on the screen (under 4 display pixels either way;
    // columns are drawn at zoom x ratio): the middle half instead.
    if (cropMode_ && ((crop_.right - crop_.left) * zoom_ * Shape().Ratio() < 4 ||
                      (crop_.bottom - crop_.top) * zoom_ < 4))
        crop_ = MiddleHalf(Shape());
    if (cropMode_)
        emit StatusText(QString::fromStdString(CropText(crop_, Shape(), settings_.units)));
    if (!cropMode_) cropEdges_ = 0;
    UpdateCursor();
    emit CropModeChanged(cropMode_);
    viewport()->update();
}

void ScopeView::ClickZoomAt(QPoint p, bool out) {
    if (!imageOpen_) return;
    const View v = CurrentView();
    const PointD kept = ClientToImage(v, p.x(), p.y());
    zoom_ = ClickZoom(Shape(), orientation_, zoom_, out);
    zoomEstablished_ = true;
    View nv = v;
    nv.zoom = zoom_;
    nv.scrollX = nv.scrollY = 0;
    const PointD at = ImageToClient(nv, kept.x, kept.y);
    SetScrollBars(std::max(0, int(at.x - p.x())), std::max(0, int(at.y - p.y())));
    Restart();
}

void ScopeView::Tick() {
    // Every second tick: whether the pictures need painting (a worker runs
    // or has ended since), and the library's cache budget, applied now with
    // no worker running or by the running worker at its next row.
    tick_ = !tick_;
    bool redraw = false, overviewRedraw = false;
    if (tick_) {
        const bool finished = job_.TakeFinished();
        redraw = finished || job_.Active();
        if (overview_) {
            const bool overviewFinished = overview_->Job().TakeFinished();
            overviewRedraw = overviewFinished || overview_->Job().Active();
        }
        if (imageOpen_) {
            if (job_.Active()) {
                {
                    std::lock_guard<std::mutex> lock(budgetLock_);
                    requestedBudget_ = ConfiguredBudget();
                }
                job_.RequestBudget();
            } else {
                UpdateCacheBudget();
            }
        }
    }
    if (imageOpen_) {
        // The furthest line the picture has reached, for the measurement.
        // Mend: once a render has run since the open and none is running,
        // the whole picture stands and counts as passed. After a Flip,
        // Rotate or Mirror of a picture already drawn, the furthest progress
        // kept from the old orientation turns the compare round, and every
        // line would be refused until the next open. Before the first render
        // of an open nothing has passed.
        const bool up = orientation_ & kOrientFlipY;
        if (!job_.Active()) {
            if (rendered_) furthest_ = up ? -1 : INT_MAX;
        } else if (up) {
            furthest_ = std::min(furthest_, job_.Progress());
        } else {
            furthest_ = std::max(furthest_, job_.Progress());
        }
    }

    if (moved_) {
        moved_ = false;
        // A band is active exactly while the left button is held: it is
        // tracked here, at most once a tick, not at every mouse move.
        if (band_) {
            TrackBand(mouse_);
        } else {
            measured_ = mouse_;
            if (imageOpen_) HoverCropEdges(mouse_);
        }
    }
    if (redraw) {
        if (job_.Error() != 0) {
            // The message names the image: it closes right after.
            ShowMessage(QString::fromStdString(ReadErrorMessage(job_.Error(), image_.FileName())));
            OpenImage(QString());
            return;
        }
        viewport()->update();
    }
    if (overviewRedraw && overview_) overview_->update();

    const bool dotShown = dot_ && dotMode_ && dot_->isVisible();
    if (imageOpen_ && gateOpen_ && !band_ && !(cropMode_ && !dotShown) && idle_ < 3) {
        ++idle_;
        if (idle_ == 2 && measured_.x() >= 0) {
            MeasureAt(measured_);
            viewport()->update();
        }
    }
}

void ScopeView::ShowStatusOrDot(const QString& text) {
    if (dot_ && dotMode_ && dot_->isVisible()) {
        dot_->SetText(text);
        if (!cropMode_) emit StatusText(QString());
    } else if (!cropMode_) {
        emit StatusText(text);
    }
}

void ScopeView::MeasureAt(QPoint p) {
    if (!imageOpen_ || !gateOpen_ || !ready_) return;
    const View v = CurrentView();
    int col = 0, row = 0;
    if (PointerToImage(v, p.x(), p.y(), col, row)) {
        int l, t, r, b;
        DotArea(v.image, col, row, l, t, r, b);
        if (DotNeedsWaiting(image_.Info(), uint64_t(r - l + 1) * uint64_t(b - t + 1)))
            ShowStatusOrDot(kDotWaiting);
    }
    const DotMeasure m = MeasureDotPercentage(image_, v, false, p.x(), p.y(), furthest_);
    ShowStatusOrDot(m.outcome == DotMeasure::Outcome::Measured ? QString::fromStdString(DotText(m))
                                                               : QString());
    viewport()->update();
}

void ScopeView::CreateDotWindow() {
    if (dot_) return;
    dot_ = new DotWindow(window());
    connect(dot_, &DotWindow::Closed, this, [this] {
        if (dotMode_) ToggleDot();
    });
    connect(dot_, &DotWindow::Activated, this, [this] { ActivationChanged(true); });
    dotPlaced_ = false;
}

// Mends a window shown off the screen: placed when it was made, at the
// open of a start-up file before the main window had its size or place, it
// stood at x = -99 on every fresh start with its figures in the part no one
// sees. It is placed when it is first shown instead, in the top right
// corner of the picture, and kept on the screen that shows the view.
void ScopeView::PlaceDotWindow() {
    if (!dot_ || dotPlaced_) return;
    dotPlaced_ = true;
    const QRect picture(viewport()->mapToGlobal(QPoint(0, 0)), viewport()->size());
    QPoint at(picture.right() - dot_->width() - kDotMargin, picture.top() + kDotMargin);
    QScreen* screen = QGuiApplication::screenAt(picture.center());
    if (!screen) screen = this->screen();
    if (screen) {
        const QRect room = screen->availableGeometry();
        const QRect frame = dot_->frameGeometry();
        const QPoint border = dot_->pos() - frame.topLeft();
        at.setX(std::clamp(
            at.x(), room.left() + border.x(),
            std::max(room.left() + border.x(), room.right() + 1 - frame.width() + border.x())));
        at.setY(std::clamp(
            at.y(), room.top() + border.y(),
            std::max(room.top() + border.y(), room.bottom() + 1 - frame.height() + border.y())));
    }
    dot_->move(at);
}

void ScopeView::ToggleDot() {
    if ((!imageOpen_ || !ready_) && !dotMode_) return;
    dotMode_ = !dotMode_;
    if (dotMode_) {
        CreateDotWindow();
        gateOpen_ = true;
        idle_ = 0;
    }
    emit StatusText(QString());
    if (dot_) {
        if (dotMode_) PlaceDotWindow();
        dot_->setVisible(dotMode_);
        dot_->SetText(QString());
    }
    viewport()->update();
    emit DotModeChanged(dotMode_);
}

void ScopeView::ToggleOverview() {
    if (!imageOpen_) return;
    overviewShown_ = !overviewShown_;
    if (!overview_) {
        OverviewWindow::Hooks hooks;
        hooks.mainView = [this] { return CurrentView(); };
        hooks.mainClient = [this] { return viewport()->size(); };
        hooks.centreOn = [this](PointD p) { CentreOnImage(p.x, p.y); };
        overview_ = new OverviewWindow(window(), &image_, std::move(hooks));
        // The cache file is the view's: shown again, the overview restores
        // what it drew before its close box.
        overview_->Job().SetCache(overviewCache_.get());
        // The overview's CMYK passes end with the colour table too.
        if (tableConverter_) overview_->Job().SetCmykTable(tableConverter_);
        connect(overview_, &OverviewWindow::Closed, this, [this] { DestroyOverview(); });
        connect(overview_, &OverviewWindow::Activated, this, [this] { ActivationChanged(true); });
        const QPoint centre = mapToGlobal(rect().center());
        overview_->move(centre - QPoint(kOverviewSize / 2, kOverviewSize / 2));
    }
    overview_->setVisible(overviewShown_);
    if (overviewShown_) StartOverviewRender();
    emit OverviewChanged(overviewShown_);
}

void ScopeView::StartOverviewRender() {
    if (!overview_) return;
    overview_->StartRender(Shape(), orientation_, false);
}

void ScopeView::DestroyOverview() {
    const bool was = overviewShown_ || overview_;
    overviewShown_ = false;
    if (overview_) {
        overview_->StopRender();
        // The window goes later; the cache file stays with the view.
        overview_->Job().SetCache(nullptr);
        overview_->hide();
        overview_->deleteLater();
        overview_ = nullptr;
    }
    if (was) emit OverviewChanged(false);
}

void ScopeView::CentreOnImage(double column, double row) {
    if (!imageOpen_) return;
    int sx = 0, sy = 0;
    CentreOnImagePoint(CurrentView(), viewport()->width(), viewport()->height(), column, row, sx,
                       sy);
    job_.Stop();
    SetScrollBars(sx, sy);
    Restart();
}

bool ScopeView::IsViewerWindow(const QWindow* w) const {
    if (!w) return false;
    const QWidget* ours[] = {window(), overview_, dot_};
    for (const QWidget* o : ours)
        if (o && o->windowHandle() == w) return true;
    return false;
}

void ScopeView::ActivationChanged(bool ours) {
    if (inActivation_) return;
    inActivation_ = true;
    if (ours) {
        if (overviewShown_ && overview_ && !overview_->isVisible()) overview_->show();
        if (dotMode_ && dot_ && !dot_->isVisible()) {
            dot_->show();
            dot_->SetText(QString());
        }
    } else {
        if (overview_ && overview_->isVisible()) overview_->hide();
        if (dot_ && dot_->isVisible()) dot_->hide();
    }
    inActivation_ = false;
}

namespace {
// A file has no unprintable border: its page starts at the corner, whether
// the file was chosen now or kept from an earlier print.
void FileStartsAtTheCorner(QPrinter& printer) {
    if (printer.outputFormat() == QPrinter::PdfFormat)
        printer.setPageMargins(QMarginsF(0, 0, 0, 0), QPageLayout::Point);
}
} // namespace

void ScopeView::PreparePrinter(QPrinter& printer) {
    if (auto r = LoadPrinterRecord(settingsPath_)) ApplyPrinterRecord(printer, *r);
    FileStartsAtTheCorner(printer);
}

void ScopeView::StorePrinter(const QPrinter& printer) {
    if (settingsPath_.empty()) return;
    const PrinterRecord r = PrinterRecordOf(printer);
    WritePrinterBlocks(settingsPath_, settings_, EncodePrinterRecord(r),
                       EncodePrinterNames(r.printerName));
}

PrintOrder ScopeView::MakePrintOrder(bool useCrop) {
    PrintOrder o;
    o.path = image_.FileName();
    o.rawWidth = rawWidth_;
    o.orientation = orientation_;
    o.useCrop = useCrop;
    o.crop = crop_;
    o.hairline = settings_.hairline;
    o.onBand = printBandHook;
    return o;
}

namespace {
void CloseGate(bool& gate, ScopeView* view, DotWindow* dot) {
    gate = false;
    emit view->StatusText(QString());
    if (dot) dot->SetText(QString());
}
} // namespace

void ScopeView::SetReady(bool ready) {
    ready_ = ready;
    if (!ready) {
        if (dotMode_) ToggleDot();
        CloseGate(gateOpen_, this, dot_);
    } else {
        gateOpen_ = true;
        idle_ = 0;
    }
    emit ReadyChanged(ready);
}

namespace {

// The "Printing" dialog: it stays, modal, until the page thread has ended,
// so that nothing reaches the window while the page is built. Cancel, the
// Escape key and its close button ask the page to stop.
class PrintingDialog : public QProgressDialog {
public:
    explicit PrintingDialog(QWidget* parent) : QProgressDialog(parent) {
        setWindowTitle(ScopeView::kPrintingTitle);
        setLabelText(ScopeView::kPrintingTitle);
        setCancelButtonText("Cancel");
        setRange(0, 100);
        setMinimumDuration(0);
        setAutoReset(false);
        setAutoClose(false);
        setWindowModality(Qt::WindowModal);
        // The toolkit's cancel hides the dialog at once; here the page is
        // stopped first and the dialog goes when its thread has ended.
        disconnect(this, &QProgressDialog::canceled, this, &QProgressDialog::cancel);
        connect(this, &QProgressDialog::canceled, this, [this] { stop_->store(true); });
    }
    std::shared_ptr<std::atomic<bool>> Stop() const { return stop_; }
    void reject() override { emit canceled(); }

protected:
    void closeEvent(QCloseEvent* e) override {
        e->ignore();
        emit canceled();
    }

private:
    std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
};

} // namespace

PrintOutcome ScopeView::RunPrint(QPrinter& printer, const PrintOrder& given) {
    printing_ = true;
    emit PrintingChanged(true);
    BeginWait();
    PrintingDialog progress(this);
    // The dialog shows how much of the page is built: a plate page at
    // printer resolution takes a while.
    PrintOrder order = given;
    order.stop = [stop = progress.Stop()] { return stop->load(); };
    auto shown = std::make_shared<std::atomic<int>>(-1);
    QPointer<PrintingDialog> dialog(&progress);
    order.onProgress = [this, shown, dialog](int done, int total) {
        const int percent = total > 0 ? static_cast<int>(int64_t{done} * 100 / total) : 100;
        if (shown->exchange(percent) == percent) return;
        QMetaObject::invokeMethod(
            this,
            [percent, dialog] {
                if (dialog) dialog->setValue(percent);
            },
            Qt::QueuedConnection);
    };
    progress.setValue(0);
    progress.show();
    // The page is built on a thread of its own; this loop keeps the window
    // painting until it is done.
    PrintOutcome out;
    QEventLoop loop;
    std::thread worker([&] {
        out = PrintImageFile(printer, order);
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    loop.exec();
    worker.join();
    // Progress posted before the page ended is not shown after it.
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
    progress.hide();
    EndWait();
    printing_ = false;
    emit PrintingChanged(false);
    return out;
}

bool ScopeView::AskPrintCrop() {
    if (!cropMode_) return false;
    return cropQuestionHook
               ? cropQuestionHook()
               : QMessageBox::question(this, "platescope", kPrintCropQuestion,
                                       QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

bool ScopeView::Print(bool closeAfter) {
    if (!imageOpen_ || printing_) return false;
    CloseGate(gateOpen_, this, dot_);
    QPrinter printer(QPrinter::HighResolution);
    PreparePrinter(printer);
    QPrintDialog dlg(&printer, this);
    const bool ok = printDialogHook ? printDialogHook(dlg) : dlg.exec() == QDialog::Accepted;
    gateOpen_ = true;
    if (!ok) return false;
    FileStartsAtTheCorner(printer);
    StorePrinter(printer);

    printer.setDocName(QFileInfo(QString::fromStdString(image_.FileName())).fileName());
    UpdateTitle();
    const PrintOrder order = MakePrintOrder(AskPrintCrop());
    if (closeAfter) {
        job_.Stop();
        if (overview_) overview_->StopRender();
        // The view's own handle reads forward only from now on: the cache
        // it held for the screen is let go for the print.
        image_.Reopen(1);
        // The frame hides with its title saying that it prints.
        emit HideFrame();
    }
    CloseGate(gateOpen_, this, dot_);
    const PrintOutcome o = RunPrint(printer, order);
    gateOpen_ = true;
    if (!o.message.isEmpty()) ShowMessage(o.message);
    if (closeAfter) emit CloseRequested();
    return o.printed;
}

bool ScopeView::PrintDirect() {
    if (!imageOpen_ || printing_) return false;
    CloseGate(gateOpen_, this, dot_);
    // A new printer is the system's default printer; the saved settings
    // belong to the print dialogs only.
    QPrinter printer(QPrinter::HighResolution);
    if (defaultPrinterHook) defaultPrinterHook(printer);
    FileStartsAtTheCorner(printer);
    printer.setDocName(QFileInfo(QString::fromStdString(image_.FileName())).fileName());
    UpdateTitle();
    const PrintOutcome o = RunPrint(printer, MakePrintOrder(AskPrintCrop()));
    gateOpen_ = true;
    if (!o.message.isEmpty()) ShowMessage(o.message);
    return o.printed;
}

void ScopeView::PrintPreview() {
    if (!imageOpen_) return;
    CloseGate(gateOpen_, this, dot_);
    // The preview is of the system's default printer, as Print Direct's
    // page is; the saved settings belong to the print dialogs only.
    QPrinter printer(QPrinter::HighResolution);
    if (defaultPrinterHook) defaultPrinterHook(printer);
    FileStartsAtTheCorner(printer);
    printer.setDocName(QFileInfo(QString::fromStdString(image_.FileName())).fileName());
    bool printAsked = false;
    {
        QPrintPreviewDialog dlg(&printer, this);
        // The preview always shows the crop area in crop mode.
        const PrintOrder order = MakePrintOrder(cropMode_);
        const double dpi = logicalDpiY();
        connect(&dlg, &QPrintPreviewDialog::paintRequested, this, [&](QPrinter* p) {
            QPainter painter(p);
            PaintPreviewPage(painter, *p, image_, order, dpi);
        });
        // Mends a wrong print: the dialog's own Print would send the preview's
        // page, built at the screen's resolution, without the print dialog,
        // the crop question or the stored printer settings. The preview's
        // Print closes the preview, so that its printing lock is released,
        // and then prints as File > Print does.
        const QString printText = QCoreApplication::translate("QPrintPreviewDialog", "Print");
        for (QAction* builtIn : dlg.findChildren<QAction*>()) {
            if (builtIn->text() != printText || builtIn->objectName() == "previewPrint") continue;
            auto* print = new QAction(builtIn->icon(), builtIn->text(), &dlg);
            print->setObjectName("previewPrint");
            connect(print, &QAction::triggered, &dlg, [&] {
                printAsked = true;
                dlg.close();
            });
            if (auto* bar = dlg.findChild<QToolBar*>()) bar->insertAction(builtIn, print);
            builtIn->setVisible(false);
            builtIn->setEnabled(false);
            break;
        }
        gateOpen_ = true;
        UpdateTitle();
        // A preview prints as far as other viewers are concerned: their
        // prints wait until it is closed.
        const PrintingLock printingLock;
        if (previewDialogHook)
            previewDialogHook(dlg);
        else if (interactive_)
            dlg.exec();
    }
    if (printAsked) (void)Print(false);
}

void ScopeView::PrintSetup() {
    CloseGate(gateOpen_, this, dot_);
    QPrinter printer(QPrinter::HighResolution);
    PreparePrinter(printer);
    QPrintDialog dlg(&printer, this);
    const bool ok = printDialogHook ? printDialogHook(dlg) : dlg.exec() == QDialog::Accepted;
    if (ok) StorePrinter(printer);
    gateOpen_ = true;
}

void ScopeView::ShowImageInfo() {
    if (!imageOpen_) return;
    CloseGate(gateOpen_, this, dot_);
    ImageInfoDialog dlg(MakeImageInfo(image_.Facts(), settings_.units, UserNumberFormat()), this);
    if (infoDialogHook)
        infoDialogHook(dlg);
    else
        dlg.exec();
    gateOpen_ = true;
    idle_ = 0;
}

void ScopeView::Configure() {
    const MemoryFigures mem = ReadMemoryFigures();
    const int physical = mem.totalBytes ? int(mem.totalBytes / 1048576) : 1 << 20;
    ConfigurationDialog dlg(settings_, physical, this);
    const bool ok = configDialogHook ? configDialogHook(dlg) : dlg.exec() == QDialog::Accepted;
    if (!ok) return;
    const ViewerSettings v = dlg.Values();
    settings_.units = v.units;
    settings_.hairline = v.hairline;
    settings_.rotation = v.rotation;
    settings_.mirror = v.mirror;
    settings_.flip = v.flip;
    settings_.minRamMB = std::min(v.minRamMB, physical);
    settings_.maxRamMB = std::min(v.maxRamMB, physical);
    settings_.cacheBalance = v.cacheBalance;
    if (!settingsPath_.empty()) SaveViewerSettings(settingsPath_, settings_);
}

void ScopeView::paintEvent(QPaintEvent*) {
    // The first paint since an open fits the image to the view as shown
    // and starts rendering it (or the empty picture after a close).
    if (!zoomEstablished_) ScaleToFit();
    QPainter painter(viewport());
    job_.CopyBuffer(shown_);
    const RenderParams& p = job_.Params();
    if (shown_.size() >= job_.Stride() * p.height && p.width > 0) {
        const QImage img(shown_.data(), int(p.width), int(p.height), int(job_.Stride()),
                         QImage::Format_BGR888);
        painter.drawImage(0, 0, img);
    } else {
        painter.fillRect(viewport()->rect(), QColor(0x88, 0x88, 0x88));
    }
    painter.setCompositionMode(QPainter::RasterOp_NotDestination);
    const int progress = job_.Progress();
    if (job_.Active() && progress >= 0 && progress < 0x7FFFFFFF) {
        if (orientation_ & kOrientSwap)
            painter.drawLine(progress, 0, progress, viewport()->height());
        else
            painter.drawLine(0, progress, viewport()->width(), progress);
    }
    if (cropMode_ && imageOpen_ && !(band_ && bandKind_ == 5)) {
        const View v = CurrentView();
        const PointD a = ImageToClient(v, crop_.left, crop_.top);
        const PointD b = ImageToClient(v, crop_.right, crop_.bottom);
        painter.drawLine(int(a.x), 0, int(a.x), viewport()->height());
        painter.drawLine(int(b.x), 0, int(b.x), viewport()->height());
        painter.drawLine(0, int(a.y), viewport()->width(), int(a.y));
        painter.drawLine(0, int(b.y), viewport()->width(), int(b.y));
    }
    if (band_ && bandKind_ == 3) {
        // The angle: the line through both points, across the whole client area.
        const QPointF a = bandStart_, b = bandEnd_;
        const QPointF d = b - a;
        const double len = std::hypot(d.x(), d.y());
        if (len > 0) {
            const double reach = std::hypot(viewport()->width(), viewport()->height()) / len;
            painter.setPen(QPen(Qt::black, 2));
            painter.drawLine(a - d * reach, a + d * reach);
        }
    } else if (band_ && bandKind_ != 4 && bandKind_ != 0) {
        painter.setCompositionMode(QPainter::RasterOp_NotSourceXorDestination);
        painter.setPen(QPen(Qt::black, 0));
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(QRect(bandStart_, bandEnd_).normalized());
    }
    double w = 0, h = 0;
    if (gateOpen_ && idle_ > 1 && dotMode_ && !band_ && inside_ && imageOpen_ &&
        DotOutline(Shape(), zoom_, w, h)) {
        painter.setCompositionMode(QPainter::RasterOp_SourceXorDestination);
        painter.setPen(QPen(QColor(255, 0, 0), 0, Qt::DotLine));
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(QRectF(measured_.x() - w / 2, measured_.y() - h / 2, w, h));
    }
}

void ScopeView::resizeEvent(QResizeEvent* e) {
    QAbstractScrollArea::resizeEvent(e);
    job_.Stop();
    SetScrollBars(0, 0);
    Restart();
}

void ScopeView::scrollContentsBy(int, int) {
    Restart();
}

QPoint ScopeView::Snap(QPoint p) {
    const View v = CurrentView();
    const PointD i = ClientToImage(v, p.x(), p.y());
    const PointD c = ImageToClient(v, std::floor(i.x), std::floor(i.y));
    return QPoint(int(std::lround(c.x)), int(std::lround(c.y)));
}

QPoint ScopeView::KeepInside(QPoint p) const {
    return QPoint(std::clamp(p.x(), 0, std::max(0, viewport()->width() - 1)),
                  std::clamp(p.y(), 0, std::max(0, viewport()->height() - 1)));
}

void ScopeView::UpdateCursor() {
    const Cursor c = ChooseCursor(imageOpen_, keys_, cropMode_, cropEdges_, orientation_);
    QCursor cursor;
    switch (c) {
    case Cursor::Arrow:
        cursor = QCursor(Qt::ArrowCursor);
        break;
    case Cursor::ZoomIn:
        cursor = ZoomCursor(true);
        break;
    case Cursor::ZoomOut:
        cursor = ZoomCursor(false);
        break;
    case Cursor::SizeWE:
        cursor = QCursor(Qt::SizeHorCursor);
        break;
    case Cursor::SizeNS:
        cursor = QCursor(Qt::SizeVerCursor);
        break;
    case Cursor::SizeNWSE:
        cursor = QCursor(Qt::SizeFDiagCursor);
        break;
    case Cursor::SizeNESW:
        cursor = QCursor(Qt::SizeBDiagCursor);
        break;
    }
    cursor_ = c;
    viewport()->setCursor(cursor);
}

QCursor ScopeView::ZoomCursor(bool in) {
    // A magnifier with a plus or a minus, its hot spot in the lens.
    QPixmap pm(32, 32);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(Qt::white, 4));
    p.drawEllipse(QRectF(3, 3, 16, 16));
    p.drawLine(QPointF(17, 17), QPointF(28, 28));
    p.setPen(QPen(Qt::black, 2));
    p.drawEllipse(QRectF(3, 3, 16, 16));
    p.drawLine(QPointF(17, 17), QPointF(28, 28));
    p.drawLine(QPointF(7, 11), QPointF(15, 11));
    if (in) p.drawLine(QPointF(11, 7), QPointF(11, 15));
    p.end();
    return QCursor(pm, 11, 11);
}

void ScopeView::CropStatus() {
    emit StatusText(QString::fromStdString(CropText(crop_, Shape(), settings_.units)));
}

void ScopeView::StoreCrop() {
    const CropMm mm = CropToMm(crop_, cropMode_, Shape());
    settings_.cropValid = mm.valid;
    settings_.cropLeft = mm.left;
    settings_.cropTop = mm.top;
    settings_.cropRight = mm.right;
    settings_.cropBottom = mm.bottom;
}

void ScopeView::HoverCropEdges(QPoint p) {
    if (!cropMode_ || (band_ && bandKind_ == 5)) return;
    const View v = CurrentView();
    const PointD i = ClientToImage(v, p.x(), p.y());
    const int edges = CropEdgesAt(crop_, i.x, i.y, zoom_, Shape().Ratio());
    if (edges != cropEdges_) {
        cropEdges_ = edges;
        UpdateCursor();
    }
    CropStatus();
}

void ScopeView::mousePressEvent(QMouseEvent* e) {
    if (!imageOpen_ || e->button() != Qt::LeftButton) return;
    const QPoint at = KeepInside(e->position().toPoint());
    const bool shift = e->modifiers() & Qt::ShiftModifier;
    const bool ctrl = e->modifiers() & Qt::ControlModifier;
    if (shift && ctrl && !cropMode_) {
        // Crop mode comes on as it is; the rectangle stays what it is.
        cropMode_ = true;
        emit CropModeChanged(true);
        UpdateCursor();
    }
    gateOpen_ = false;
    emit StatusText(QString());
    if (dot_) dot_->SetText(QString());
    band_ = true;
    if (cropMode_ && cropEdges_ != 0) {
        bandKind_ = 4;
    } else {
        bandKind_ = shift && ctrl ? 5 : shift ? 2 : ctrl ? 3 : 1;
        bandStart_ = bandEnd_ = Snap(at);
    }
    viewport()->update();
}

void ScopeView::mouseMoveEvent(QMouseEvent* e) {
    const QPoint at = KeepInside(e->position().toPoint());
    if (at == mouse_ && inside_) return;
    mouse_ = at;
    moved_ = true;
    inside_ = true;
    if (!band_ && imageOpen_ && gateOpen_ && idle_ > 0 && at != measured_) {
        idle_ = 0;
        if (!cropMode_) emit StatusText(QString());
        viewport()->update();
        if (dot_ && dotMode_) dot_->SetText(kDotWaiting);
    }
}

void ScopeView::TrackBand(QPoint at) {
    const View v = CurrentView();
    if (bandKind_ == 4) {
        const PointD i = ClientToImage(v, at.x(), at.y());
        DragCropEdges(crop_, cropEdges_, i.x, i.y, Shape());
        UpdateCursor();
        CropStatus();
        viewport()->update();
        return;
    }
    bandEnd_ = Snap(at);
    const PointD a = ClientToImage(v, bandStart_.x(), bandStart_.y());
    const PointD b = ClientToImage(v, bandEnd_.x(), bandEnd_.y());
    switch (bandKind_) {
    case 1:
    case 2:
        emit StatusText(QString::fromStdString(
            RectangleText(bandKind_, a.x, a.y, b.x, b.y, Shape(), settings_.units)));
        break;
    case 3:
        emit StatusText(QString::fromStdString(
            AngleText(bandEnd_.x() - bandStart_.x(), bandEnd_.y() - bandStart_.y())));
        break;
    case 5:
        emit StatusText(QString::fromStdString(CropText(BandCrop(), Shape(), settings_.units)));
        break;
    default:
        emit StatusText(QString());
    }
    viewport()->update();
}

CropRect ScopeView::BandCrop() {
    const View v = CurrentView();
    const PointD a = ClientToImage(v, bandStart_.x(), bandStart_.y());
    const PointD b = ClientToImage(v, bandEnd_.x(), bandEnd_.y());
    auto px = [](double d, uint32_t size) {
        return int(std::clamp(std::lround(d), 0L, long(size)));
    };
    const ImageShape s = Shape();
    CropRect r{px(std::min(a.x, b.x), s.width), px(std::min(a.y, b.y), s.height),
               px(std::max(a.x, b.x), s.width), px(std::max(a.y, b.y), s.height)};
    return r;
}

void ScopeView::mouseReleaseEvent(QMouseEvent* e) {
    if (!band_) return;
    band_ = false;
    if (bandKind_ == 4) {
        if (crop_.left > crop_.right) std::swap(crop_.left, crop_.right);
        if (crop_.top > crop_.bottom) std::swap(crop_.top, crop_.bottom);
        bandKind_ = 0;
        StoreCrop();
    } else {
        bandEnd_ = Snap(KeepInside(e->position().toPoint()));
        const QPoint d = bandEnd_ - bandStart_;
        const bool keys = e->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier);
        // A zoom band, or any band under 8 pixels both ways, zooms; one
        // under 8 pixels either way is a click.
        const bool tiny = std::abs(d.x()) < 8 && std::abs(d.y()) < 8;
        const bool click = std::abs(d.x()) < 8 || std::abs(d.y()) < 8;
        const int kind = bandKind_;
        bandKind_ = 0;
        if (kind == 1 || tiny) {
            if (click)
                ClickZoomAt(bandStart_, keys);
            else
                ZoomToBand();
        } else if (kind == 5 && cropMode_) {
            crop_ = BandCrop();
        }
    }
    emit StatusText(QString());
    gateOpen_ = true;
    idle_ = 0;
    viewport()->update();
}

void ScopeView::ZoomToBand() {
    const View v = CurrentView();
    const PointD a = ClientToImage(v, bandStart_.x(), bandStart_.y());
    const PointD b = ClientToImage(v, bandEnd_.x(), bandEnd_.y());
    const double cols = std::max(1.0, std::fabs(b.x - a.x)),
                 rows = std::max(1.0, std::fabs(b.y - a.y));
    const double ratio = Shape().Ratio();
    const bool swap = orientation_ & kOrientSwap;
    const double zw = viewport()->width() / (swap ? rows : cols * ratio);
    const double zh = viewport()->height() / (swap ? cols * ratio : rows);
    zoom_ = std::clamp(std::min(zw, zh), MinZoom(Shape(), orientation_), kMaxZoom);
    zoomEstablished_ = true;
    View nv = v;
    nv.zoom = zoom_;
    nv.scrollX = nv.scrollY = 0;
    const PointD c = ImageToClient(nv, (a.x + b.x) / 2, (a.y + b.y) / 2);
    SetScrollBars(std::max(0, int(c.x - viewport()->width() / 2.0)),
                  std::max(0, int(c.y - viewport()->height() / 2.0)));
    Restart();
}

void ScopeView::keyPressEvent(QKeyEvent* e) {
    if (e->key() == Qt::Key_Shift) keys_ |= 1;
    if (e->key() == Qt::Key_Control) keys_ |= 2;
    UpdateCursor();
    // The view scrolls only through its scroll bars: the key goes on as to
    // a plain window, not to the scroll area's arrow and page keys.
    QWidget::keyPressEvent(e);
}

// Nor does the mouse wheel scroll the view.
void ScopeView::wheelEvent(QWheelEvent* e) {
    e->ignore();
}

void ScopeView::keyReleaseEvent(QKeyEvent* e) {
    if (e->key() == Qt::Key_Shift) keys_ &= ~1;
    if (e->key() == Qt::Key_Control) keys_ &= ~2;
    UpdateCursor();
    QAbstractScrollArea::keyReleaseEvent(e);
}

void ScopeView::leaveEvent(QEvent* e) {
    QAbstractScrollArea::leaveEvent(e);
    inside_ = false;
    viewport()->update();
}

void ScopeView::dragEnterEvent(QDragEnterEvent* e) {
    if (e->mimeData()->hasUrls()) e->acceptProposedAction();
}

void ScopeView::dropEvent(QDropEvent* e) {
    // Mend: only local files count as dropped files. A link (no local file)
    // gave an empty name, which the open takes as File Close: the image
    // went without a word. A drop with no file now gets the one-file
    // message like any drop that is not exactly one file.
    QStringList paths;
    for (const QUrl& url : e->mimeData()->urls())
        if (url.isLocalFile() && !url.toLocalFile().isEmpty()) paths << url.toLocalFile();
    OpenDropped(paths);
}

void ScopeView::OpenDropped(const QStringList& paths) {
    if (TooLittleMemory()) {
        ShowMessage(QString::fromStdString(MemoryMessage(settings_.minRamMB)));
        return;
    }
    if (paths.size() != 1) {
        ShowMessage(kMsgOneFile);
        return;
    }
    OpenImage(paths.front());
}
