/*
 * Paints the console's small pictures with QPainter from fixed coordinates and colours. Each
 * public picture function keeps its own static map and hands it, with a key and a painter
 * function, to Cached, which paints on the first request and afterwards returns the stored pixmap.
 * The animation functions mask the frame number first, so a caller can pass a counter that just
 * keeps growing. StateImageOf paints nothing: it turns a state into the number StatePicture takes.
 */
#include "Pictures.h"

#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <array>
#include <cmath>
#include <map>

#include "sgui/Records.h"

namespace sguiapp_ui {

namespace {

// A new QPixmap holds undefined pixels, so the fill must come before any painting.
QPixmap Blank(int size) {
    QPixmap p(size, size);
    p.fill(Qt::transparent);
    return p;
}

// A clock face: a ring and two hands.
void Clock(QPainter& p, const QColor& face, const QColor& hands) {
    p.setBrush(face);
    p.setPen(QPen(hands, 1.2));
    p.drawEllipse(QRectF(1.5, 1.5, 13, 13));
    p.drawLine(QPointF(8, 8), QPointF(8, 4));
    p.drawLine(QPointF(8, 8), QPointF(11, 9.5));
}

QPixmap DrawState(int image) {
    QPixmap pm = Blank(16);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    switch (image) {
    case 1:
        Clock(p, QColor(235, 235, 235), QColor(90, 90, 90));
        break;
    case 10:
        Clock(p, QColor(255, 225, 90), QColor(120, 80, 0));
        break;
    case 2: {
        p.setPen(QPen(QColor(0, 90, 0), 1));
        p.setBrush(QColor(40, 200, 40));
        p.drawPolygon(QPolygonF({QPointF(4, 2), QPointF(14, 8), QPointF(4, 14)}));
        break;
    }
    case 3:
    case 11: {
        const QColor c = image == 3 ? QColor(110, 110, 150) : QColor(230, 120, 0);
        p.setPen(Qt::NoPen);
        p.setBrush(c);
        p.drawRect(QRectF(3.5, 2.5, 3.5, 11));
        p.drawRect(QRectF(9, 2.5, 3.5, 11));
        break;
    }
    case 4: {
        p.setPen(QPen(QColor(40, 40, 40), 2.5, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(3.5, 3.5), QPointF(12.5, 12.5));
        p.drawLine(QPointF(12.5, 3.5), QPointF(3.5, 12.5));
        break;
    }
    case 5: {
        p.setPen(QPen(QColor(0, 140, 0), 2.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawPolyline(QPolygonF({QPointF(3, 8.5), QPointF(6.5, 12), QPointF(13, 4)}));
        break;
    }
    case 6: {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(210, 0, 0));
        p.drawEllipse(QRectF(1.5, 1.5, 13, 13));
        p.setBrush(Qt::white);
        p.drawRect(QRectF(7, 3.5, 2, 6));
        p.drawRect(QRectF(7, 11, 2, 2));
        break;
    }
    case 7: {
        p.setPen(QPen(QColor(120, 0, 0), 1));
        p.setBrush(QColor(220, 40, 40));
        // With a pen one wide, edges on half pixels make the outline cover whole pixels: the side
        // at 3.5 fills 3 to 4. On whole numbers, antialiasing would spread it over two paler
        // columns.
        p.drawRect(QRectF(3.5, 3.5, 9, 9));
        break;
    }
    case 9: {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(60, 90, 220));
        p.drawPolygon(QPolygonF({QPointF(1, 6), QPointF(9, 6), QPointF(9, 2.5), QPointF(15, 8),
                                 QPointF(9, 13.5), QPointF(9, 10), QPointF(1, 10)}));
        break;
    }
    default:
        // Numbers without a case, such as 0 or 8, end here, and Cached stores the null pixmap like
        // any other result.
        return QPixmap();
    }
    return pm;
}

// A program window: a frame with a title bar, and a mark for the kind.
QPixmap DrawApp(int icon) {
    QPixmap pm = Blank(32);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    QColor bar(40, 80, 160);
    if (icon == sgui::kIconUnknownApp) bar = QColor(130, 130, 130);
    if (icon == sgui::kIconSpreader) bar = QColor(150, 60, 150);
    p.setPen(QPen(QColor(30, 30, 30), 1));
    p.setBrush(Qt::white);
    p.drawRect(QRectF(2.5, 4.5, 27, 23));
    p.setBrush(bar);
    p.drawRect(QRectF(2.5, 4.5, 27, 5));
    p.setPen(Qt::NoPen);
    switch (icon) {
    case sgui::kIconParallelGroup:
        p.setBrush(QColor(40, 160, 40));
        for (int i = 0; i < 3; ++i)
            p.drawRect(QRectF(7, 12.5 + i * 4.5, 18, 2.5));
        break;
    case sgui::kIconSeriesGroup:
        p.setBrush(QColor(40, 160, 40));
        for (int i = 0; i < 3; ++i)
            p.drawEllipse(QRectF(6 + i * 7.5, 15, 5, 5));
        break;
    case sgui::kIconUnknownApp:
        p.setBrush(QColor(200, 200, 200));
        p.drawEllipse(QRectF(10, 12, 12, 12));
        break;
    case sgui::kIconSpreader:
        p.setBrush(QColor(150, 60, 150));
        p.drawPolygon(QPolygonF({QPointF(8, 13), QPointF(16, 18), QPointF(8, 23)}));
        p.drawPolygon(QPolygonF({QPointF(24, 13), QPointF(16, 18), QPointF(24, 23)}));
        break;
    // Any other number gets the plain program window, so unlike DrawState this gives no null
    // pixmap.
    default:
        p.setBrush(QColor(90, 140, 220));
        p.drawRect(QRectF(8, 13, 16, 10));
        break;
    }
    return pm;
}

QPixmap DrawWarning(int frame) {
    QPixmap pm = Blank(16);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor fill = frame == 0 ? QColor(255, 210, 0) : QColor(230, 60, 0);
    p.setPen(QPen(QColor(60, 40, 0), 1));
    p.setBrush(fill);
    p.drawPolygon(QPolygonF({QPointF(8, 1), QPointF(15, 14.5), QPointF(1, 14.5)}));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(40, 20, 0));
    p.drawRect(QRectF(7.2, 5, 1.6, 5));
    p.drawRect(QRectF(7.2, 11.2, 1.6, 1.6));
    return pm;
}

// A sheet being written: lines appear one after another.
QPixmap DrawWaiting(int frame) {
    QPixmap pm(85, 85);
    pm.fill(QColor(236, 236, 236));
    QPainter p(&pm);
    p.setPen(QPen(QColor(120, 120, 120), 1));
    p.setBrush(Qt::white);
    p.drawRect(QRect(22, 12, 40, 60));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(90, 120, 200));
    // Frame 0 has one line and frame 3 has four, the last from y 56 to 61. The sheet ends at 72,
    // so a fifth line, reaching 73, would run over its edge.
    for (int i = 0; i <= frame; ++i)
        p.drawRect(QRect(28, 20 + i * 12, 28, 5));
    return pm;
}

// Four dots turning round.
QPixmap DrawLoading(int frame) {
    QPixmap pm(85, 85);
    pm.fill(QColor(224, 224, 224));
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    for (int i = 0; i < 4; ++i) {
        // The dots sit 90 degrees apart and each frame turns them by 22.5, so a fourth step would
        // land on the positions of frame 0. As y grows downwards, the turn is clockwise.
        const double a = (i * 90.0 + frame * 22.5) * M_PI / 180.0;
        const QPointF c(42.5 + 22 * std::cos(a), 42.5 + 22 * std::sin(a));
        p.setBrush(i == 0 ? QColor(40, 90, 200) : QColor(150, 170, 210));
        p.drawEllipse(c, 6, 6);
    }
    return pm;
}

// A completion icon: a disc in the state's colour with its mark.
QPixmap DrawCompletion(int icon) {
    // This test also guards the kFill lookup, which has six colours for 205 to 210: icon 207 takes
    // index 2, the green. A new number needs both the range and the table extended.
    if (icon < 205 || icon > 210) return QPixmap();
    QPixmap pm = Blank(16);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    static const QColor kFill[] = {QColor(200, 200, 200), QColor(60, 110, 230),
                                   QColor(10, 160, 10),   QColor(60, 60, 60),
                                   QColor(200, 0, 0),     QColor(240, 140, 0)};
    p.setPen(QPen(QColor(40, 40, 40), 1));
    p.setBrush(kFill[icon - 205]);
    p.drawEllipse(QRectF(1, 1, 14, 14));
    p.setPen(QPen(Qt::white, 2));
    switch (icon) {
    case 206: // working: a turning arrow
        // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock: this
        // starts at 30 degrees and sweeps 270, leaving a quarter open.
        p.drawArc(QRectF(4, 4, 8, 8), 30 * 16, 270 * 16);
        break;
    case 207: // completed: a tick
        p.drawPolyline(QPolygonF({QPointF(4.5, 8), QPointF(7, 11), QPointF(11.5, 5)}));
        break;
    case 208: // died, 209 error: a cross
    case 209:
        p.drawLine(QPointF(5, 5), QPointF(11, 11));
        p.drawLine(QPointF(11, 5), QPointF(5, 11));
        break;
    case 210: // aborted: a bar
        p.drawLine(QPointF(4.5, 8), QPointF(11.5, 8));
        break;
    default: // not started: nothing in it
        break;
    }
    return pm;
}

// A drag cursor: an arrow carrying one sheet, or a stack of three.
QPixmap DrawDrag(int several) {
    QPixmap pm = Blank(32);
    QPainter p(&pm);
    p.setPen(QPen(Qt::black, 1));
    const int sheets = several ? 3 : 1;
    // Painted from the back, so that each nearer sheet covers part of the one behind: of three,
    // the one at 18, 18 comes first and the one at 12, 12 last.
    for (int i = sheets - 1; i >= 0; --i) {
        p.setBrush(Qt::white);
        p.drawRect(QRect(12 + 3 * i, 12 + 3 * i, 12, 15));
    }
    p.setBrush(Qt::white);
    // The tip is at 0, 0 because DragCursor gives that point as the hot spot; move one and the
    // other must follow.
    p.drawPolygon(QPolygon({QPoint(0, 0), QPoint(0, 14), QPoint(4, 10), QPoint(7, 16),
                            QPoint(9, 15), QPoint(6, 9), QPoint(11, 9)}));
    return pm;
}

// The returned reference stays good while later pictures are added, because std::map does not move
// its elements and nothing here erases them. The painter sees only the key, so whatever changes
// the picture must be part of it. The map has no lock, so calls belong on the GUI thread.
template <typename Draw> const QPixmap& Cached(std::map<int, QPixmap>& cache, int key, Draw draw) {
    auto it = cache.find(key);
    if (it == cache.end()) it = cache.emplace(key, draw(key)).first;
    return it->second;
}

} // namespace

const QPixmap& StatePicture(int image) {
    static std::map<int, QPixmap> cache;
    return Cached(cache, image, DrawState);
}

// State and image numbers are separate series: state 3 gives image 4, while state 7 gives image 3.
// `queued` matters only for states 0, 1 and 13. Image 11 never comes from here, so a caller that
// wants it must choose it itself.
int StateImageOf(int state, bool queued) {
    switch (state) {
    case 0:
    case 1:
    case 13:
        return queued ? 10 : 1;
    case 2:
        return 2;
    case 3:
        return 4;
    case 4:
        return 5;
    case 5:
        return 6;
    case 6:
        return 7;
    case 7:
        return 3;
    case 8:
    case 9:
    case 10:
        return 9;
    default:
        return 0;
    }
}

const QPixmap& DrawnAppIcon(int icon) {
    static std::map<int, QPixmap> cache;
    return Cached(cache, icon, DrawApp);
}

const QPixmap& WarningPicture(int frame) {
    static std::map<int, QPixmap> cache;
    // Keeps the lowest bit: even counts show frame 0, odd ones frame 1.
    return Cached(cache, frame & 1, DrawWarning);
}

const QPixmap& ThumbnailWaitingFrame(int frame) {
    static std::map<int, QPixmap> cache;
    // Keeps the low two bits, so frame 5 becomes 1 and the cache holds at most four pictures.
    return Cached(cache, frame & 3, DrawWaiting);
}

const QPixmap& CompletionIcon(int icon) {
    static std::map<int, QPixmap> cache;
    return Cached(cache, icon, DrawCompletion);
}

QCursor DragCursor(bool several) {
    static std::map<int, QPixmap> cache;
    return QCursor(Cached(cache, several ? 1 : 0, DrawDrag), 0, 0);
}

const QPixmap& ThumbnailLoadingFrame(int frame) {
    static std::map<int, QPixmap> cache;
    // The waiting frames use the same keys 0 to 3, so the two animations must not share a map.
    return Cached(cache, frame & 3, DrawLoading);
}

} // namespace sguiapp_ui
