#include "scope_view.h"

#include <QDragEnterEvent>
#include <QFileInfo>
#include <QMessageBox>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <cmath>

using namespace platescope;

ScopeView::ScopeView(ViewerSettings& settings, QWidget* parent, int timerMs)
    : QAbstractScrollArea(parent), settings_(settings), job_(&image_, nullptr) {
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setAcceptDrops(true);
    viewport()->setMouseTracking(true);
    connect(&timer_, &QTimer::timeout, this, &ScopeView::Tick);
    timer_.start(timerMs);
}

ScopeView::~ScopeView() {
    job_.Stop();
    if (imageOpen_) {
        const CropMm mm = CropToMm(crop_, cropMode_, Shape());
        settings_.cropValid = mm.valid;
        settings_.cropLeft = mm.left;
        settings_.cropTop = mm.top;
        settings_.cropRight = mm.right;
        settings_.cropBottom = mm.bottom;
    }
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
    if (interactive_) QMessageBox::warning(this, "platescope", text);
}

bool ScopeView::OpenImage(const QString& path) {
    // Too little free memory: the open image stays as it is.
    if (!path.isEmpty()) {
        const MemoryFigures mem = ReadMemoryFigures();
        if (mem.availableBytes && mem.availableBytes / 1048576 < uint64_t(settings_.minRamMB)) {
            ShowMessage(QString::fromStdString(MemoryMessage(settings_.minRamMB)));
            return false;
        }
    }
    job_.Stop();
    job_.SetCache(nullptr);
    cache_.reset();
    if (imageOpen_) {
        const CropMm mm = CropToMm(crop_, cropMode_, Shape());
        settings_.cropValid = mm.valid;
        settings_.cropLeft = mm.left;
        settings_.cropTop = mm.top;
        settings_.cropRight = mm.right;
        settings_.cropBottom = mm.bottom;
    }
    cropMode_ = false;
    orientation_ = InitialOrientation(settings_.rotation, settings_.mirror, settings_.flip);
    bool ok = true;
    if (path.isEmpty()) {
        image_.Close();
    } else {
        const OpenResult r = image_.Open(path.toStdString());
        if (r.error) {
            ShowMessage(QString::fromStdString(r.message));
            ok = false;
        }
    }
    imageOpen_ = image_.IsOpen();
    if (imageOpen_) {
        const CropMm mm{settings_.cropValid, settings_.cropLeft, settings_.cropTop,
                        settings_.cropRight, settings_.cropBottom};
        crop_ = CropFromMm(mm, Shape());
        cropMode_ = false;
        cache_ = std::make_unique<DisplayCache>();
        if (!cache_->Valid()) {
            qWarning("platescope: no display cache file; rendering without one");
            cache_.reset();
        }
        job_.SetCache(cache_.get());
        emit TitleChanged(
            QString("platescope - %1").arg(QString::fromStdString(image_.FileName())));
    } else {
        emit TitleChanged("platescope");
    }
    ScaleToFit();
    return ok;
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
    job_.Start(p);
    viewport()->update();
}

void ScopeView::ScaleToFit() {
    zoom_ = imageOpen_ ? FitZoom(Shape(), orientation_, viewport()->width(), viewport()->height())
                       : 1.0;
    if (!(zoom_ > 0)) zoom_ = 1.0;
    SetScrollBars(0, 0);
    Restart();
}

void ScopeView::Rotate() {
    if (!imageOpen_) return;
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
}

void ScopeView::Mirror() {
    if (!imageOpen_) return;
    orientation_ = MirrorOrientation(orientation_);
    const DisplaySize d = DisplaySizeOf(Shape(), zoom_, orientation_);
    const int x =
        std::max(0, int(d.width) - viewport()->width() - horizontalScrollBar()->value() * unit_);
    SetScrollBars(x, verticalScrollBar()->value() * unit_);
    Restart();
}

void ScopeView::Flip() {
    if (!imageOpen_) return;
    orientation_ = FlipOrientation(orientation_);
    const DisplaySize d = DisplaySizeOf(Shape(), zoom_, orientation_);
    const int y =
        std::max(0, int(d.height) - viewport()->height() - verticalScrollBar()->value() * unit_);
    SetScrollBars(horizontalScrollBar()->value() * unit_, y);
    Restart();
}

void ScopeView::ToggleCrop() {
    if (!imageOpen_) return;
    cropMode_ = !cropMode_;
    if (cropMode_ &&
        ((crop_.right - crop_.left) * zoom_ < 4 || (crop_.bottom - crop_.top) * zoom_ < 4))
        crop_ = MiddleHalf(Shape());
    if (cropMode_)
        emit StatusText(QString::fromStdString(CropText(crop_, Shape(), settings_.units)));
    viewport()->update();
}

void ScopeView::ClickZoomAt(QPoint p, bool out) {
    if (!imageOpen_) return;
    const View v = CurrentView();
    const PointD kept = ClientToImage(v, p.x(), p.y());
    zoom_ = ClickZoom(Shape(), orientation_, zoom_, out);
    View nv = v;
    nv.zoom = zoom_;
    nv.scrollX = nv.scrollY = 0;
    const PointD at = ImageToClient(nv, kept.x, kept.y);
    SetScrollBars(std::max(0, int(at.x - p.x())), std::max(0, int(at.y - p.y())));
    Restart();
}

void ScopeView::Tick() {
    // Every second tick with no worker running: the library's cache budget.
    tick_ = !tick_;
    if (tick_ && imageOpen_ && !job_.Active()) {
        const uint64_t budget =
            CacheBudgetBytes(settings_.minRamMB, settings_.maxRamMB, settings_.cacheBalance);
        const uint64_t reserve = 6ull << 20;
        image_.SetCacheMemory(budget > reserve ? budget - reserve : 0);
    }
    if (job_.TakeFinished() || job_.Active()) {
        if (job_.Error() != 0) {
            const int e = job_.Error();
            OpenImage(QString());
            ShowMessage(QString::fromStdString(ReadErrorMessage(e)));
            return;
        }
        viewport()->update();
    }
}

void ScopeView::paintEvent(QPaintEvent*) {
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
    if (cropMode_ && imageOpen_) {
        const View v = CurrentView();
        const PointD a = ImageToClient(v, crop_.left, crop_.top);
        const PointD b = ImageToClient(v, crop_.right, crop_.bottom);
        painter.drawLine(int(a.x), 0, int(a.x), viewport()->height());
        painter.drawLine(int(b.x), 0, int(b.x), viewport()->height());
        painter.drawLine(0, int(a.y), viewport()->width(), int(a.y));
        painter.drawLine(0, int(b.y), viewport()->width(), int(b.y));
    }
    if (band_) painter.drawRect(QRect(bandStart_, bandEnd_).normalized());
}

void ScopeView::resizeEvent(QResizeEvent* e) {
    QAbstractScrollArea::resizeEvent(e);
    job_.Stop();
    SetScrollBars(horizontalScrollBar()->value() * unit_, verticalScrollBar()->value() * unit_);
    Restart();
}

void ScopeView::scrollContentsBy(int, int) {
    Restart();
}

void ScopeView::mousePressEvent(QMouseEvent* e) {
    if (!imageOpen_) return;
    band_ = true;
    bandStart_ = bandEnd_ = e->position().toPoint();
    emit StatusText(QString());
}

void ScopeView::mouseMoveEvent(QMouseEvent* e) {
    if (!band_) return;
    bandEnd_ = e->position().toPoint();
    const View v = CurrentView();
    const PointD a = ClientToImage(v, bandStart_.x(), bandStart_.y());
    const PointD b = ClientToImage(v, bandEnd_.x(), bandEnd_.y());
    const bool shift = e->modifiers() & Qt::ShiftModifier;
    const bool ctrl = e->modifiers() & Qt::ControlModifier;
    if (ctrl && !shift)
        emit StatusText(QString::fromStdString(
            AngleText(bandEnd_.x() - bandStart_.x(), bandEnd_.y() - bandStart_.y())));
    else
        emit StatusText(QString::fromStdString(
            RectangleText(shift ? 2 : 1, a.x, a.y, b.x, b.y, Shape(), settings_.units)));
    viewport()->update();
}

void ScopeView::mouseReleaseEvent(QMouseEvent* e) {
    if (!band_) return;
    band_ = false;
    bandEnd_ = e->position().toPoint();
    const QPoint d = bandEnd_ - bandStart_;
    const bool keys = e->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier);
    if (std::abs(d.x()) < 8 && std::abs(d.y()) < 8) {
        ClickZoomAt(bandStart_, keys);
    } else if (!keys) {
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
        View nv = v;
        nv.zoom = zoom_;
        nv.scrollX = nv.scrollY = 0;
        const PointD c = ImageToClient(nv, (a.x + b.x) / 2, (a.y + b.y) / 2);
        SetScrollBars(std::max(0, int(c.x - viewport()->width() / 2.0)),
                      std::max(0, int(c.y - viewport()->height() / 2.0)));
        Restart();
    }
    emit StatusText(QString());
    viewport()->update();
}

void ScopeView::dragEnterEvent(QDragEnterEvent* e) {
    if (e->mimeData()->hasUrls()) e->acceptProposedAction();
}

void ScopeView::dropEvent(QDropEvent* e) {
    QStringList paths;
    for (const QUrl& url : e->mimeData()->urls())
        paths << url.toLocalFile();
    OpenDropped(paths);
}

void ScopeView::OpenDropped(const QStringList& paths) {
    const MemoryFigures mem = ReadMemoryFigures();
    if (mem.availableBytes && mem.availableBytes / 1048576 < uint64_t(settings_.minRamMB)) {
        ShowMessage(QString::fromStdString(MemoryMessage(settings_.minRamMB)));
        return;
    }
    if (paths.size() != 1) {
        ShowMessage(kMsgOneFile);
        return;
    }
    OpenImage(paths.front());
}
