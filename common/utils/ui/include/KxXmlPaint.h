#pragma once
// KxXmlC::PrettyXML on a Qt painter: the device context over a QPainter and
// the calls that draw an element into a rectangle or into the client area
// of the widget (or image) the painter paints on.
#include <QRect>

#include "KxXml.h"

class QPainter;

// The device context of a painter. Texts are measured with the painter's
// font; the client area is the painter's device: a widget's rect(), or the
// whole of any other paint device.
class KxQtXmlDeviceContextC : public KxXmlC::DeviceContextI {
public:
    explicit KxQtXmlDeviceContextC(QPainter& painter) : m_painter(painter) {}

    bool GetClientRect(KxXmlC::RectT& rect) const override;
    void SetTextColor(uint32_t colour) override;
    void DrawText(const char* text, KxXmlC::RectT& rect, unsigned flags) override;

private:
    QPainter& m_painter;
};

// Draws the element into `rect`, which is set to the area drawn (see
// KxXmlC::PrettyXML), or into the painter's client area when rect is null.
KxErrors::KxErrorT KxPrettyXML(const KxXmlC& xml, QPainter& painter, int indentation,
                               QRect* rect = nullptr);
