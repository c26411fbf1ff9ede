/*
 * Two tool windows for an owning widget: one lists lines of text, the other runs a render job of
 * its own, fitted to its fixed square. The text is handed in, while the overview asks hooks for
 * the main view and its client size at each paint and passes clicked image points to another hook.
 * Both refuse to close by themselves and only signal the request, leaving the decision to whoever
 * is connected.
 */
#include "tool_windows.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>

#include "platescope/dot_percentage.h"
#include "platescope/overview.h"

using namespace platescope;

namespace {

QFont DotFont() {
    QFont f("DejaVu Sans");
    f.setStyleHint(QFont::SansSerif);
    f.setPointSize(8);
    f.setWeight(QFont::Normal);
    return f;
}

} // namespace

// Measures the caption in a bold font a quarter larger than the application's. A QFont has either
// a point or a pixel size and gives -1 for the other, so both are handled: 10 points become 12.5,
// 13 pixels become 16 by integer division.
int CaptionWidth(const QString& caption) {
    QFont title = QApplication::font();
    title.setBold(true);
    if (title.pointSizeF() > 0)
        title.setPointSizeF(title.pointSizeF() * 1.25);
    else if (title.pixelSize() > 0)
        title.setPixelSize(title.pixelSize() * 5 / 4);
    return QFontMetrics(title).horizontalAdvance(caption) + kCaptionRoom;
}

DotWindow::DotWindow(QWidget* owner) : QWidget(owner, Qt::Tool | Qt::WindowStaysOnTopHint) {
    setWindowTitle(kDotWindowTitle);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setFont(DotFont());
    // Wide enough for its whole caption, and never made narrower: a title
    // bar cuts a caption that does not fit ("Image ...entage").
    setMinimumWidth(std::max(160, CaptionWidth(windowTitle())));
    resize(minimumWidth(), 40);
}

void DotWindow::SetText(const QString& text) {
    lines_.clear();
    for (const std::string& l : SplitDotLines(text.toStdString()))
        lines_ << QString::fromStdString(l);
    // Empty text leaves no lines, whatever the splitter returned for it.
    if (text.isEmpty()) lines_.clear();
    const QFontMetrics fm(font());
    int w = 0, h = 0;
    for (const QString& l : lines_) {
        const QRect r = fm.boundingRect(QRect(0, 0, 10000, 10000), 0, l);
        w = std::max(w, r.width());
        h += r.height();
    }
    // The window only grows, so it does not jump in size as the text changes. The 8 is a margin of
    // 4 on both sides, matching the offset used in painting: text 200 wide needs 208.
    if (width() < w + 8 || height() < h + 8)
        resize(std::max(width(), w + 8), std::max(height(), h + 8));
    update();
}

void DotWindow::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setFont(font());
    const QFontMetrics fm(font());
    int y = 4;
    for (const QString& l : lines_) {
        const QRect r = fm.boundingRect(QRect(0, 0, 10000, 10000), 0, l);
        p.drawText(QRect(4, y, r.width() + 1, r.height()), 0, l);
        y += r.height();
    }
}

void DotWindow::closeEvent(QCloseEvent* e) {
    e->ignore();
    emit Closed();
}

bool DotWindow::event(QEvent* e) {
    if (e->type() == QEvent::WindowActivate) emit Activated();
    return QWidget::event(e);
}

OverviewWindow::OverviewWindow(QWidget* owner, ImageSource* source, Hooks hooks)
    : QWidget(owner, Qt::Tool | Qt::WindowStaysOnTopHint), hooks_(std::move(hooks)),
      job_(source, nullptr) {
    // Short enough for the title bar of a 200 pixel window.
    setWindowTitle("Overview");
    setFixedSize(kOverviewSize, kOverviewSize);
}

// The job is stopped while the members its render may still use exist.
OverviewWindow::~OverviewWindow() {
    job_.Stop();
}

void OverviewWindow::StartRender(const ImageShape& shape, int orientation, bool invert) {
    shape_ = shape;
    orientation_ = orientation;
    RenderParams p;
    p.imageOpen = shape.width > 0 && shape.height > 0;
    p.invert = invert;
    p.orientation = orientation;
    p.width = static_cast<uint32_t>(std::max(1, width()));
    p.height = static_cast<uint32_t>(std::max(1, height()));
    p.zoom = FitZoom(shape, orientation, width(), height());
    // Written as a negation so that a NaN zoom is replaced too, not just zero or a negative one.
    if (!(p.zoom > 0)) p.zoom = 1.0;
    job_.Start(p);
    update();
}

void OverviewWindow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    job_.CopyBuffer(shown_);
    const RenderParams& p = job_.Params();
    // The copied buffer must cover the whole picture, because QImage reads straight from it
    // without checking its length; otherwise plain background is painted.
    if (p.width > 0 && shown_.size() >= job_.Stride() * p.height)
        painter.drawImage(0, 0,
                          QImage(shown_.data(), int(p.width), int(p.height), int(job_.Stride()),
                                 QImage::Format_BGR888));
    else
        painter.fillRect(rect(), QColor(kBackground, kBackground, kBackground));
    // From here on drawing inverts what is already painted, so the picture has to come first and
    // the pen's colour does not matter.
    painter.setCompositionMode(QPainter::RasterOp_NotDestination);
    const int progress = job_.Progress();
    // With the axes swapped, progress counts columns, so the marker is a vertical line: progress
    // 50 is drawn at x = 50.
    const bool swap = orientation_ & kOrientSwap;
    const int lines = swap ? int(p.width) : int(p.height);
    if (job_.Active() && progress >= 0 && progress < lines) {
        if (swap)
            painter.drawLine(progress, 0, progress, height());
        else
            painter.drawLine(0, progress, width(), progress);
    }
    if (hooks_.mainView && hooks_.mainClient) {
        const QSize c = hooks_.mainClient();
        const RectD r =
            OverviewVisibleRect(hooks_.mainView(), c.width(), c.height(), width(), height());
        painter.drawRect(QRectF(QPointF(r.left, r.top), QPointF(r.right, r.bottom)).toRect());
    }
}

void OverviewWindow::ClickAt(QPoint p) {
    if (!hooks_.centreOn) return;
    hooks_.centreOn(OverviewClickToImage(shape_, orientation_, width(), height(), p.x(), p.y()));
}

void OverviewWindow::mousePressEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton) ClickAt(e->position().toPoint());
}

void OverviewWindow::closeEvent(QCloseEvent* e) {
    e->ignore();
    emit Closed();
}

bool OverviewWindow::event(QEvent* e) {
    if (e->type() == QEvent::WindowActivate) emit Activated();
    return QWidget::event(e);
}
