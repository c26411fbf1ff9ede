/*
 * Puts the window-free plate layout on the screen as a Qt widget that hosts create by class name.
 * Host requests go through SendRequest and Request into PlateLayout; when the layout asks for a
 * redraw, a timer is started, and on its timeout DrawLayout paints the computed layout into an
 * off-screen picture. paintEvent only copies that picture to the window, mirrored as the
 * orientation asks. Mouse events and menu choices go to the layout, which answers through the
 * hooks set in the constructor.
 */
#include "layoutctl/Control.h"

#include <QContextMenuEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QTransform>
#include <map>

namespace layoutctl {

namespace {

using Factory = std::function<QWidget*(QWidget*, NotifyFn)>;

// Built on first call, so the registration below, which runs while the library loads, finds a
// constructed map whatever the order of static initialisation.
std::map<std::string, Factory>& Registry() {
    static std::map<std::string, Factory> classes;
    return classes;
}

// The class is registered when the library is loaded.
[[maybe_unused]] const bool g_registered = [] {
    Registry()["Vyl"] = [](QWidget* parent, NotifyFn notify) -> QWidget* {
        return new PlotterControl(parent, std::move(notify));
    };
    return true;
}();

constexpr int kRedrawMs = 100;
const QColor kLightGrey(192, 192, 192);

// Converts the preview to 32-bit colour. Rows are packed without padding: with w = 100 and 3
// samples, row 2 starts at byte 600. A single sample is an index into a 256-entry table, so no
// byte value can run past it; with two samples the first is shown as grey.
QImage PictureImage(const CTiff& tiff, bool colour) {
    const int w = int(tiff.ImageWidth()), h = int(tiff.ImageHeight());
    const uint32_t samples = tiff.Samples();
    const auto& px = tiff.Pixels();
    QImage img(w, h, QImage::Format_RGB32);
    if (img.isNull()) return img;
    const Rgb* table = colour ? tiff.TintTable() : tiff.GreyTable();
    for (int y = 0; y < h; ++y) {
        auto* line = reinterpret_cast<QRgb*>(img.scanLine(y));
        const uint8_t* src = px.data() + std::size_t(y) * w * samples;
        for (int x = 0; x < w; ++x) {
            if (samples == 1) {
                const Rgb c = table[src[x]];
                line[x] = qRgb(c.r, c.g, c.b);
            } else {
                const uint8_t* s = src + x * samples;
                // Mends swapped colours: three or more samples are taken
                // as R,G,B, as the TIFF stores them; taken as B,G,R, red
                // and blue would change places.
                line[x] = samples >= 3 ? qRgb(s[0], s[1], s[2]) : qRgb(s[0], s[0], s[0]);
            }
        }
    }
    return img;
}

// Draws a picture into its rectangle, turned and mirrored; false when
// there is nothing to draw.
bool DrawPicture(QPainter& painter, const Drawing::Item& item) {
    if (!item.picture || !item.picture->HasImage()) return false;
    QImage img = PictureImage(*item.picture, item.colour);
    if (img.isNull()) return false;
    // Mirrored in the picture's own axes, then turned.
    img = img.mirrored(item.mirrorX, item.mirrorY);
    // A turn by 270 degrees makes a 300 x 200 image 200 x 300. drawImage then stretches it to the
    // item's rectangle, which is not turned here and so must already have the turned proportions.
    if (item.rotation % 360 != 0) img = img.transformed(QTransform().rotate(item.rotation));
    const Rect& r = item.rect;
    painter.drawImage(QRectF(r.left, r.top, r.right - r.left, r.bottom - r.top), img);
    return true;
}

} // namespace

QWidget* CreateControl(const std::string& className, QWidget* parent, NotifyFn notify) {
    const auto it = Registry().find(className);
    return it == Registry().end() ? nullptr : it->second(parent, std::move(notify));
}

intptr_t SendRequest(QWidget* control, unsigned message, intptr_t value) {
    // The cast also gives null for a null control, so that case answers 0 too.
    auto* c = dynamic_cast<PlotterControl*>(control);
    return c ? c->Request(message, value) : 0;
}

std::vector<MenuItem> MenuItems(int menu) {
    switch (menu) {
    case 130:
        // Separators carry a null text, so a reader must test the command before it touches the
        // text.
        return {{kRemoveJob, "Remove Job"},
                {kClearLayout, "Clear Layout"},
                {0, nullptr},
                {kViewGrey, "View Image In Grey"},
                {kViewColour, "View Image In Colour"}};
    case 131:
        return {{kOpenFile, "Open File..."}, {kPlateBorders, "Plate Borders..."}};
    case 133:
        return {{kRemoveJob, "Remove Job"},
                {0, nullptr},
                {kViewGrey, "View Image In Grey"},
                {kViewColour, "View Image In Colour"}};
    case 145:
        return {{kOpenFile, "Open File..."},
                {kSelectNextPlate, "Select Next Plate..."},
                {0, nullptr},
                {kPlatePositions, "Plate Positions On The Bed..."},
                {kPlateBorders, "Plate Borders..."}};
    case 148:
        return {{kOpenFile, "Open File..."}, {0, nullptr}, {kPlateBorders, "Plate Borders..."}};
    default:
        return {};
    }
}

PlotterControl::PlotterControl(QWidget* parent, NotifyFn notify)
    : QWidget(parent), notify_(std::move(notify)) {
    // Without tracking, Qt reports moves only while a button is held, and the layout would not
    // hear of a pointer merely passing over a job.
    setMouseTracking(true);
    setAttribute(Qt::WA_OpaquePaintEvent);
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, [this] {
        DrawLayout();
        update();
    });
    // The hooks keep a bare `this`; they live in layout_, a member, and so end with the control.
    layout_.notify = [this](uint32_t wparam) {
        if (notify_) notify_(wparam, this);
    };
    layout_.scheduleRedraw = [this] { ScheduleRedraw(); };
    layout_.chooseFile = [this](const std::string& folder) {
        return SelectAFile(this, folder, layout_.AppName());
    };
}

PlotterControl::~PlotterControl() = default;

intptr_t PlotterControl::Request(unsigned message, intptr_t value) {
    // Only the low byte counts: 0x100 gives the arrow cursor. Both messages handled here are still
    // passed on to the layout below.
    if (message == kBusy) setCursor((value & 0xFF) ? Qt::WaitCursor : Qt::ArrowCursor);
    if (message == kDrawNow) {
        DrawLayout();
        update();
    }
    return layout_.Request(message, value);
}

void PlotterControl::ScheduleRedraw() {
    // Requests within the interval give one drawing.
    timer_.start(kRedrawMs);
}

void PlotterControl::DrawLayout() {
    ++drawCount_;
    // At least one pixel each way, since a QImage of zero width or height is null and cannot be
    // painted on.
    const int cw = std::max(1, width()), ch = std::max(1, height());
    const Drawing d = layout_.Compute(cw, ch);
    offscreen_ = QImage(cw, ch, QImage::Format_RGB32);
    offscreen_.fill(Qt::white);
    // An unset bed leaves a plain white picture; the scale below divides by both bed sizes.
    if (d.bedWidth <= 0 || d.bedHeight <= 0) return;
    QPainter painter(&offscreen_);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // From here on coordinates are layout units. A bed of 80000 units (800 mm) in a window 800
    // pixels wide gives 0.01 pixel per unit; x and y are scaled separately.
    painter.setTransform(QTransform::fromScale(double(cw) / d.bedWidth, double(ch) / d.bedHeight));
    painter.fillRect(QRect(0, 0, d.bedWidth, d.bedHeight), Qt::white);
    auto outline = [&](const Drawing::Item& item) {
        const Rect& r = item.rect;
        const QRectF rect(r.left, r.top, r.right - r.left, r.bottom - r.top);
        if (!DrawPicture(painter, item)) painter.fillRect(rect, kLightGrey);
        // Width 0 is a cosmetic pen, one pixel at any scale; a width of 1 would be one layout unit
        // and be scaled down with the rest.
        painter.setPen(QPen(Qt::black, 0));
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(rect);
    };
    // Plate by plate: its jobs, its marks, then its outline and band.
    for (std::size_t p = 0; p < d.plates.size(); ++p) {
        // Marks come after jobs so that they lie on top. An item whose plate index matches no
        // plate is not drawn.
        for (const auto& job : d.jobs)
            if (job.plate == int(p)) outline(job);
        for (const auto& mark : d.marks)
            if (mark.plate == int(p)) outline(mark);
        const auto& plate = d.plates[p];
        const Rect& r = plate.rect;
        QPen pen = plate.current ? QPen(QColor(0, 0, 255), 0) : QPen(kLightGrey, 0, Qt::DotLine);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(QRectF(r.left, r.top, r.right - r.left, r.bottom - r.top));
        if (plate.hasBand) {
            const Rect& b = plate.band;
            painter.setPen(QPen(QColor(30, 190, 190), 0));
            painter.drawRect(QRectF(b.left, b.top, b.right - b.left, b.bottom - b.top));
        }
    }
}

void PlotterControl::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    if (offscreen_.isNull()) {
        painter.fillRect(rect(), Qt::white);
        return;
    }
    const int eff = layout_.EffectiveOrientation();
    // mirrored() returns a copy, so offscreen_ stays as drawn and repeated paints do not flip it
    // back. Orientation 3 mirrors both ways, which equals a half turn.
    painter.drawImage(0, 0, offscreen_.mirrored(eff == 1 || eff == 3, eff == 2 || eff == 3));
}

void PlotterControl::mouseMoveEvent(QMouseEvent* event) {
    const QPoint p = event->position().toPoint();
    layout_.MouseMove(p.x(), p.y(), width(), height());
}

void PlotterControl::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    const QPoint p = event->position().toPoint();
    layout_.LeftPress(p.x(), p.y(), width(), height());
}

void PlotterControl::contextMenuEvent(QContextMenuEvent* event) {
    const MenuChoice choice = layout_.ContextMenu();
    if (!choice.menu) return;
    QMenu menu(this);
    for (const MenuItem& item : MenuItems(choice.menu)) {
        if (!item.command) {
            menu.addSeparator();
            continue;
        }
        QAction* action = menu.addAction(QString::fromUtf8(item.text));
        // The command travels with the action, so the chosen entry can be run without looking up
        // its text.
        action->setData(item.command);
        for (unsigned g : choice.greyed)
            if (g == item.command) action->setEnabled(false);
    }
    // exec() blocks until the menu closes and gives null when it is dismissed. The command is read
    // while `menu`, which owns the action, still exists.
    if (QAction* chosen = menu.exec(event->globalPos())) layout_.Command(chosen->data().toUInt());
}

} // namespace layoutctl

extern "C" void Ex21dEntry() {}
