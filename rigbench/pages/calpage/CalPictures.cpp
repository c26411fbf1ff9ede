// The calculators' plate pictures, drawn: the plate, its register edge, the
// exposed image ruler and, where the engineer measures, the steel ruler.
#include <QPainter>
#include <QPainterPath>

#include "CalpageUi.h"

namespace calpage {

namespace {

const QColor kPlate(214, 220, 226);
const QColor kPlateEdge(90, 96, 104);
const QColor kRuler(20, 20, 20);
const QColor kOffPlate(200, 40, 40);
const QColor kMeasure(20, 90, 200);
const QColor kReference(0, 140, 60);

// A ruler of `ticks` ticks `step` apart from `from` along the axis (x when
// `across`), ticks on the given side; the zero tick long.
void DrawRuler(QPainter& p, QPointF from, double step, int ticks, bool across, double at) {
    p.setPen(QPen(kRuler, 1.5));
    const QPointF end = across ? QPointF(from.x() + step * (ticks - 1), at)
                               : QPointF(at, from.y() + step * (ticks - 1));
    p.drawLine(across ? QPointF(from.x(), at) : QPointF(at, from.y()), end);
    for (int i = 0; i < ticks; ++i) {
        const double length = i == 0 ? 12 : (i % 5 == 0 ? 8 : 5);
        if (across) {
            const double x = from.x() + i * step;
            p.drawLine(QPointF(x, at), QPointF(x, at - length));
        } else {
            const double y = from.y() + i * step;
            p.drawLine(QPointF(at, y), QPointF(at + length, y));
        }
    }
}

// A measured distance: a line with an arrow head at each end.
void DrawMeasure(QPainter& p, QPointF a, QPointF b) {
    p.setPen(QPen(kMeasure, 1.5));
    p.drawLine(a, b);
    const QPointF d = (b - a) / std::max(1.0, std::hypot(b.x() - a.x(), b.y() - a.y()));
    const QPointF n(-d.y(), d.x());
    for (const auto& [tip, dir] : {std::pair{a, d}, std::pair{b, -d}}) {
        QPainterPath head;
        head.moveTo(tip);
        head.lineTo(tip + 5 * dir + 3 * n);
        head.lineTo(tip + 5 * dir - 3 * n);
        head.closeSubpath();
        p.fillPath(head, kMeasure);
    }
}

} // namespace

QPixmap DrawPlatePicture(CalPictureT set, int which, bool selected) {
    QPixmap pixmap(kPictureWidth, kPictureHeight);
    pixmap.fill(selected ? QColor(255, 244, 200) : QColor(255, 255, 255));
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing, true);
    const QRectF plate(14, 10, kPictureWidth - 24, kPictureHeight - 20);
    p.setPen(QPen(kPlateEdge, 2));
    p.setBrush(kPlate);
    p.drawRect(plate);
    p.setBrush(Qt::NoBrush);
    switch (set) {
    case CalPictureT::ImagingStart: {
        // The register edge is the plate's left edge; the horizontal image
        // ruler should begin on it.
        const double at = plate.center().y() + 6;
        const double start = which == 0   ? plate.left()
                             : which == 1 ? plate.left() - 12
                                          : plate.left() + 16;
        if (which == 1) {
            // The part of the ruler that fell off the plate.
            p.setPen(QPen(kOffPlate, 1.5, Qt::DashLine));
            p.drawLine(QPointF(start, at), QPointF(plate.left(), at));
            DrawRuler(p, QPointF(plate.left() + 4, 0), 8, 10, true, at);
            p.setPen(QPen(kOffPlate, 2));
            p.drawLine(QPointF(plate.left(), at - 16), QPointF(plate.left(), at + 4));
        } else {
            DrawRuler(p, QPointF(start, 0), 8, 10, true, at);
        }
        if (which == 2) DrawMeasure(p, QPointF(plate.left(), at + 10), QPointF(start, at + 10));
        break;
    }
    case CalPictureT::DrumStartAngle: {
        // The drum reference lies a plate-in-clamp length below the top
        // (register) edge; the vertical image ruler should begin on it.
        const double reference = plate.top() + 18;
        p.setPen(QPen(kReference, 1.5, Qt::DashLine));
        p.drawLine(QPointF(plate.left(), reference), QPointF(plate.right(), reference));
        const double at = plate.center().x();
        const double start = which == 0 ? reference : which == 1 ? reference - 12 : reference + 14;
        DrawRuler(p, QPointF(0, start), 6, 8, false, at);
        if (which == 1) {
            p.setPen(QPen(kOffPlate, 2));
            p.drawLine(QPointF(at - 6, reference), QPointF(at + 16, reference));
        }
        if (which == 2) DrawMeasure(p, QPointF(at - 10, plate.top()), QPointF(at - 10, start));
        break;
    }
    case CalPictureT::DrumRadius: {
        // The image ruler against a steel rule: equal, too long, too short.
        const double at = plate.center().x() - 14;
        const double step = which == 0 ? 6 : which == 1 ? 7 : 5;
        DrawRuler(p, QPointF(0, plate.top() + 6), step, 9, false, at);
        p.setPen(QPen(kMeasure, 1.5));
        const double steel = at + 22;
        p.drawLine(QPointF(steel, plate.top() + 6), QPointF(steel, plate.top() + 6 + 8 * 6));
        for (int i = 0; i < 9; ++i)
            p.drawLine(QPointF(steel, plate.top() + 6 + i * 6),
                       QPointF(steel - 5, plate.top() + 6 + i * 6));
        break;
    }
    }
    if (selected) {
        p.setPen(QPen(QColor(30, 90, 200), 3));
        p.drawRect(QRectF(1.5, 1.5, kPictureWidth - 3, kPictureHeight - 3));
    }
    return pixmap;
}

const char* PlatePictureTip(CalPictureT set, int which) {
    switch (set) {
    case CalPictureT::ImagingStart:
        return which == 0   ? "Good Plate: the image ruler begins on the plate edge"
               : which == 1 ? "Bad Plate: the image ruler runs off the plate edge"
                            : "Bad Plate: the image ruler begins inside the plate";
    case CalPictureT::DrumStartAngle:
        return which == 0   ? "Good Plate: the image ruler begins on the drum reference"
               : which == 1 ? "Bad Plate: the image ruler begins above the drum reference"
                            : "Bad Plate: the image ruler begins below the drum reference";
    case CalPictureT::DrumRadius:
        return which == 0   ? "Good Plate: the image ruler matches a steel rule"
               : which == 1 ? "Bad Plate: the image ruler is longer than a steel rule"
                            : "Bad Plate: the image ruler is shorter than a steel rule";
    }
    return "";
}

} // namespace calpage
