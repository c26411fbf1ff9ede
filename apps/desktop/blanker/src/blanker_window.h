#pragma once
// The blanker's window: frameless, black, covering the primary screen. It
// forwards input to BlankerRules and carries out what they decide.
#include <QTimer>
#include <QWidget>

#include "blanker/blanker.h"

namespace blanker {

class BlankerWindow : public QWidget {
    Q_OBJECT
public:
    explicit BlankerWindow(const QRect& screen);

    // Moves the cursor to the park position.
    void Park();

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void Carry(BlankerRules::Action action);

    BlankerRules m_Rules;
    QTimer m_Timer;
    QFont m_HintFont;
};

} // namespace blanker
