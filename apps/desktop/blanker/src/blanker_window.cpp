/*
 * Passes input and timer ticks to m_Rules and hands the Action that comes back to Carry, where it
 * takes effect. Carry draws nothing itself: it asks for a repaint, and paintEvent reads HintShown
 * to see whether the hint belongs on the black. The rules therefore have to change their flag
 * before Carry runs, which the nested calls ensure.
 */
#include "blanker_window.h"

#include <QApplication>
#include <QCursor>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

namespace blanker {

BlankerWindow::BlankerWindow(const QRect& screen)
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint),
      m_Rules(screen.width(), screen.height()) {
    setWindowTitle(kTitle);
    setGeometry(screen);
    QPalette palette;
    palette.setColor(QPalette::Window, Qt::black);
    setPalette(palette);
    setAutoFillBackground(true);
    // Without tracking, Qt reports moves only while a button is held, and a plain move would not
    // bring up the hint.
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);

    // The default sans face; without smoothing, so the hint is drawn in its
    // one colour only.
    m_HintFont.setStyleHint(QFont::SansSerif);
    m_HintFont.setFamily("Sans Serif");
    m_HintFont.setPixelSize(kHintPixelHeight);
    m_HintFont.setWeight(QFont::Weight(kHintWeight));
    m_HintFont.setStyleStrategy(QFont::NoAntialias);

    // One timer from the start: a shown hint goes at its first tick.
    m_Timer.setInterval(int(kHintPeriodMs));
    connect(&m_Timer, &QTimer::timeout, this, [this] { Carry(m_Rules.OnTimer()); });
    m_Timer.start();
}

void BlankerWindow::Park() {
    const Point park = m_Rules.ParkPosition();
    // The rules count from the window's corner, while setPos wants global coordinates; the two
    // differ when the screen does not start at (0, 0).
    QCursor::setPos(mapToGlobal(QPoint(park.x, park.y)));
}

void BlankerWindow::Carry(BlankerRules::Action action) {
    switch (action) {
    case BlankerRules::Action::None:
        return;
    case BlankerRules::Action::Quit:
        m_Timer.stop();
        QApplication::exit(0);
        return;
    case BlankerRules::Action::ParkAndShowHint:
        Park();
        [[fallthrough]];
    case BlankerRules::Action::ShowHint:
    case BlankerRules::Action::EraseHint:
        update();
        return;
    }
}

void BlankerWindow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // Showing and erasing share this path: after EraseHint the flag is down and the black fill is
    // what remains.
    painter.fillRect(rect(), Qt::black);
    if (!m_Rules.HintShown()) return;
    const Point at = m_Rules.HintPosition();
    painter.setFont(m_HintFont);
    painter.setPen(QColor(kHintRed, kHintGreen, kHintBlue));
    painter.drawText(QRect(at.x, at.y, width() - at.x, height() - at.y),
                     Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, kHint);
}

void BlankerWindow::keyPressEvent(QKeyEvent* event) {
    Carry(m_Rules.OnKey(event->key() == Qt::Key_Escape));
}

void BlankerWindow::mouseDoubleClickEvent(QMouseEvent* event) {
    Carry(m_Rules.OnDoubleClick(event->button() == Qt::LeftButton));
}

void BlankerWindow::mouseMoveEvent(QMouseEvent* event) {
    const QPoint at = event->position().toPoint();
    Carry(m_Rules.OnMouseMove({at.x(), at.y()}, isActiveWindow()));
}

void BlankerWindow::changeEvent(QEvent* event) {
    // The cursor is blank while the window has the focus.
    if (event->type() == QEvent::ActivationChange) {
        if (isActiveWindow())
            setCursor(Qt::BlankCursor);
        else
            unsetCursor();
    }
    QWidget::changeEvent(event);
}

} // namespace blanker
