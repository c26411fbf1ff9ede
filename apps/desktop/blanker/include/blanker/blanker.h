#pragma once
// blanker: covers the primary screen with a black window until the user
// double-clicks or presses Escape; while the window has the focus the
// cursor is blank and parked near the bottom right corner; a hint is shown
// for a while after any other key or a mouse move; the screen saver is held
// off while it runs (platform/screen_saver.h).
//
// BlankerRules holds what the window decides, free of windows, so that
// tests drive it directly; the Qt window only forwards input and draws.
#include <string>

namespace blanker {

inline constexpr const char* kTitle = "blanker";
inline constexpr const char* kHint = "double click or escape to exit";
// The hint's colour (red, green, blue) and font height in pixels.
inline constexpr int kHintRed = 100, kHintGreen = 0, kHintBlue = 0;
inline constexpr int kHintPixelHeight = 10;
inline constexpr int kHintWeight = 400;
// The hint timer's period: how long the hint stays at most.
inline constexpr unsigned kHintPeriodMs = 3000;

struct Point {
    int x = 0;
    int y = 0;
    bool operator==(const Point&) const = default;
};

class BlankerRules {
public:
    enum class Action {
        None,
        Quit,            // end the program with 0
        ShowHint,        // draw the hint
        ParkAndShowHint, // move the cursor to the park position, then as ShowHint
        EraseHint,       // draw the hint's place black again
    };

    BlankerRules(int width, int height);

    Point HintPosition() const { return {m_Width / 2 - 50, m_Height / 2 - 10}; }
    Point ParkPosition() const { return {m_Width - 40, m_Height - 40}; }
    bool HintShown() const { return m_HintShown; }

    Action OnKey(bool escape);
    Action OnDoubleClick(bool left);
    // The cursor is pulled back only while the window is the active one,
    // and only when it left both the park position's column and its row.
    Action OnMouseMove(Point cursor, bool active);
    Action OnTimer();

private:
    Action Show(Action action);

    int m_Width;
    int m_Height;
    bool m_HintShown = false;
};

} // namespace blanker
