/*
 * Lets the XML pretty printer draw on any QPainter. The device context turns its rectangle, colour
 * and text calls into Qt ones, and KxPrettyXML wraps a painter in such a context for one call.
 * DrawText either measures, writing the size into the caller's rectangle, or paints; both take
 * their sizes from the painter's current font, so pieces placed by measured width join up.
 */
#include "KxXmlPaint.h"

#include <algorithm>

#include <QColor>
#include <QFontMetrics>
#include <QPaintDevice>
#include <QPainter>
#include <QString>
#include <QWidget>

namespace {

// RectT's right and bottom lie one past the last pixel, while a QRect made from two points
// includes both corners. So left 0 and right 10 become columns 0 to 9, width 10.
QRect ToQRect(const KxXmlC::RectT& r) {
    return QRect(QPoint(r.left, r.top), QPoint(r.right - 1, r.bottom - 1));
}

} // namespace

bool KxQtXmlDeviceContextC::GetClientRect(KxXmlC::RectT& rect) const {
    QPaintDevice* device = m_painter.device();
    if (!device) return false;
    QRect area(0, 0, device->width(), device->height());
    if (device->devType() == QInternal::Widget) area = static_cast<QWidget*>(device)->rect();
    rect = KxXmlC::RectT{area.left(), area.top(), area.left() + area.width(),
                         area.top() + area.height()};
    return true;
}

// Red sits in the lowest byte, then green, then blue: 0x0000FF is pure red.
void KxQtXmlDeviceContextC::SetTextColor(uint32_t colour) {
    m_painter.setPen(QColor(static_cast<int>(colour & 0xFF), static_cast<int>((colour >> 8) & 0xFF),
                            static_cast<int>((colour >> 16) & 0xFF)));
}

void KxQtXmlDeviceContextC::DrawText(const char* text, KxXmlC::RectT& rect, unsigned flags) {
    const QString s = QString::fromUtf8(text ? text : "");
    const QFontMetrics metrics(m_painter.font());
    const bool wrap = (flags & kWordBreak) && !(flags & kSingleLine);
    const int qtFlags =
        Qt::AlignLeft | Qt::AlignTop | (wrap ? Qt::TextWordWrap : Qt::TextSingleLine);
    if (flags & kCalcRect) {
        if (wrap) {
            const int width = std::max(rect.right - rect.left, 1);
            // The height of 1 << 24 lets the wrapped text grow downwards freely; only the width
            // limits it.
            const QRect used =
                metrics.boundingRect(QRect(rect.left, rect.top, width, 1 << 24), qtFlags, s);
            rect.right = rect.left + used.width();
            rect.bottom = rect.top + std::max(used.height(), metrics.height());
        } else {
            // The advance, so that blanks at either end take their room.
            rect.right = rect.left + metrics.horizontalAdvance(s);
            rect.bottom = rect.top + metrics.height();
        }
        return;
    }
    // Drawn in a box as high as the text needs, never clipped at the right:
    // the next piece is placed by the measured width.
    KxXmlC::RectT box = rect;
    if (!wrap) box.right = std::max(box.right, box.left + metrics.horizontalAdvance(s) + 1);
    // box is a copy, so painting leaves the caller's rectangle unchanged.
    box.bottom = std::max(box.bottom, box.top + metrics.height());
    m_painter.drawText(ToQRect(box), qtFlags, s);
}

KxErrors::KxErrorT KxPrettyXML(const KxXmlC& xml, QPainter& painter, int indentation, QRect* rect) {
    KxQtXmlDeviceContextC dc(painter);
    if (!rect) return xml.PrettyXML(dc, indentation, nullptr);
    KxXmlC::RectT area{rect->left(), rect->top(), rect->left() + rect->width(),
                       rect->top() + rect->height()};
    const KxErrors::KxErrorT rc = xml.PrettyXML(dc, indentation, &area);
    if (rc == KxErrors::e_NoError)
        *rect = QRect(area.left, area.top, area.right - area.left, area.bottom - area.top);
    return rc;
}
