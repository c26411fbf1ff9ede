// An XML element drawn through a Qt painter onto an offscreen image: the
// area it reports, and the order and colours of its pieces line by line.
#include <gtest/gtest.h>

#include <QFont>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QImage>
#include <QPainter>
#include <QWidget>
#include <sstream>
#include <string>
#include <vector>

#include "KxXml.h"
#include "KxXmlPaint.h"

namespace {

// The piece colours, named by a letter each.
struct Swatch {
    char letter;
    QRgb colour;
};
const Swatch kSwatches[] = {
    {'G', qRgb(0, 255, 0)},     // markup
    {'M', qRgb(255, 0, 255)},   // names
    {'O', qRgb(255, 64, 0)},    // property names
    {'B', qRgb(0, 0, 255)},     // values
    {'T', qRgb(128, 128, 128)}, // text
};

QFont PlainFont() {
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPixelSize(16);
    font.setStyleStrategy(QFont::NoAntialias);
    return font;
}

void Prepare(QPainter& painter) {
    painter.setFont(PlainFont());
    painter.setRenderHint(QPainter::TextAntialiasing, false);
}

// The letters of the colours met from left to right between two rows, each
// run of one colour once; other colours (the background) are skipped.
std::string Pieces(const QImage& image, int top, int bottom) {
    std::string out;
    for (int x = 0; x < image.width(); ++x) {
        for (const Swatch& s : kSwatches) {
            bool found = false;
            for (int y = std::max(top, 0); y < bottom && y < image.height() && !found; ++y)
                found = (image.pixel(x, y) & 0xFFFFFF) == (s.colour & 0xFFFFFF);
            if (found && (out.empty() || out.back() != s.letter)) out += s.letter;
        }
    }
    return out;
}

// The first column of a line that holds any piece colour (-1: none).
int FirstInk(const QImage& image, int top, int bottom) {
    for (int x = 0; x < image.width(); ++x)
        for (int y = top; y < bottom; ++y)
            for (const Swatch& s : kSwatches)
                if ((image.pixel(x, y) & 0xFFFFFF) == (s.colour & 0xFFFFFF)) return x;
    return -1;
}

TEST(PrettyXml, PiecesAreDrawnInOrderAndColourLineByLine) {
    KxXmlC xml;
    std::istringstream in("<Cal g=\"x\">note<Dot a=\"1\" /></Cal>");
    in >> xml;
    ASSERT_FALSE(in.fail());
    QImage image(640, 240, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    Prepare(painter);
    const int h = QFontMetrics(PlainFont()).height();
    const int top = 10;
    QRect area(20, top, 600, 220);
    ASSERT_EQ(KxPrettyXML(xml, painter, 0, &area), KxErrors::e_NoError);
    painter.end();

    // Left 0, its own top, the area's right edge, the bottom of the fifth
    // line: start tag, text, the child's two tags, end tag.
    EXPECT_EQ(area, QRect(0, top, 620, 5 * h));

    struct Line {
        const char* pieces;
        int indent; // blanks before the first piece
    } lines[] = {
        {"GMOGBG", 0}, // <  Cal  _g  _=_"  x  ">
        {"T", -1},     // note
        {"GMOGBG", 2}, //   <  Dot  _a  _=_"  1  ">
        {"GMG", 2},    //   </  Dot  >
        {"GMG", 0},    // </  Cal  >
    };
    const int blank = QFontMetrics(PlainFont()).horizontalAdvance(' ');
    const int left = FirstInk(image, top, top + h);
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(Pieces(image, top + i * h, top + (i + 1) * h), lines[i].pieces);
        if (lines[i].indent >= 0) {
            // Within a pixel: advances need not be whole pixels.
            EXPECT_NEAR(FirstInk(image, top + i * h, top + (i + 1) * h),
                        left + lines[i].indent * blank, 1);
        }
    }
    // Nothing below the area reported.
    EXPECT_EQ(Pieces(image, top + 5 * h, image.height()), "");
}

// A text wider than the area is broken between words onto further lines,
// all from the area's left edge; the area grows by those lines.
TEST(PrettyXml, TextIsWrappedWithinTheArea) {
    KxXmlC parsed;
    std::istringstream in("<Note>one two three four five six seven eight nine ten</Note>");
    in >> parsed;
    QImage image(200, 400, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    Prepare(painter);
    const QFontMetrics metrics(PlainFont());
    const int h = metrics.height();
    QRect area(0, 0, 120, 400);
    ASSERT_EQ(KxPrettyXML(parsed, painter, 0, &area), KxErrors::e_NoError);
    painter.end();
    const int textLines = area.height() / h - 2;
    EXPECT_GE(textLines, 3);
    EXPECT_EQ(area.height() % h, 0);
    for (int i = 1; i <= textLines; ++i) {
        EXPECT_EQ(Pieces(image, i * h, (i + 1) * h), "T") << i;
        EXPECT_LT(FirstInk(image, i * h, (i + 1) * h), metrics.horizontalAdvance("o"));
    }
    EXPECT_EQ(Pieces(image, (textLines + 1) * h, (textLines + 2) * h), "GMG");
}

// Without a rectangle the element fills the client area of the widget it is
// painted on, from its top left corner.
class XmlWidget : public QWidget {
public:
    explicit XmlWidget(const KxXmlC& xml) : m_xml(xml) {}
    KxErrors::KxErrorT result = KxErrors::KxErrorT(-1);

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), Qt::white);
        Prepare(painter);
        result = KxPrettyXML(m_xml, painter, 0);
    }

private:
    const KxXmlC& m_xml;
};

TEST(PrettyXml, WithoutRectangleDrawsIntoTheWindow) {
    KxXmlC xml("Dot");
    ASSERT_EQ(xml.AddProperty("a", "1"), KxErrors::e_NoError);
    XmlWidget widget(xml);
    widget.resize(300, 100);
    const QImage image = widget.grab().toImage();
    EXPECT_EQ(widget.result, KxErrors::e_NoError);
    const int h = QFontMetrics(PlainFont()).height();
    EXPECT_EQ(Pieces(image, 0, h), "GMOGBG");
    EXPECT_EQ(Pieces(image, h, 2 * h), "GMG");
    EXPECT_LT(FirstInk(image, 0, h), QFontMetrics(PlainFont()).horizontalAdvance(' '));
}

// An element without a name draws nothing of itself and gives 2100; a
// nameless child stops its parent's drawing with the same code, before the
// parent's end tag.
TEST(PrettyXml, ElementWithoutNameGives2100) {
    KxXmlC unnamed;
    KxXmlC empty("");
    KxXmlC parent("P");
    parent.AddChild(*new KxXmlC(""));
    struct Case {
        const char* what;
        const KxXmlC& xml;
        const char* firstLine;
    } cases[] = {
        {"null name", unnamed, ""},
        {"empty name", empty, ""},
        {"nameless child", parent, "GMG"},
    };
    const int h = QFontMetrics(PlainFont()).height();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QImage image(200, 100, QImage::Format_RGB32);
        image.fill(Qt::white);
        QPainter painter(&image);
        Prepare(painter);
        QRect area(0, 0, 200, 100);
        EXPECT_EQ(KxPrettyXML(c.xml, painter, 0, &area), KxErrors::KxErrorT(2100));
        painter.end();
        EXPECT_EQ(area, QRect(0, 0, 200, 100));
        EXPECT_EQ(Pieces(image, 0, h), c.firstLine);
        EXPECT_EQ(Pieces(image, h, 100), "");
    }
}

} // namespace
