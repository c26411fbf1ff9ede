#pragma once
// Qt widgets that stand in for window classes that Qt lacks.
#include <QWidget>
#include <functional>

class QToolButton;

// An up-down control: two arrow buttons beside a buddy. Each press reports a
// delta of +1 (up) or -1 (down).
class KxSpinButtonC : public QWidget {
public:
    explicit KxSpinButtonC(QWidget* parent = nullptr);
    void SetDeltaHandler(std::function<void(int)> handler) { m_Handler = std::move(handler); }
    // What the binding edit asked for (kept for the owner to read).
    void SetBuddy(QWidget* buddy) { m_pBuddy = buddy; }
    QWidget* Buddy() const { return m_pBuddy; }
    void SetBase(int base) { m_nBase = base; }
    int Base() const { return m_nBase; }
    void SetRange(int lower, int upper) {
        m_nLower = lower;
        m_nUpper = upper;
    }
    QToolButton* UpButton() const { return m_pUp; }
    QToolButton* DownButton() const { return m_pDown; }

private:
    std::function<void(int)> m_Handler;
    QWidget* m_pBuddy = nullptr;
    QToolButton* m_pUp;
    QToolButton* m_pDown;
    int m_nBase = 10;
    int m_nLower = 0;
    int m_nUpper = 100;
};
