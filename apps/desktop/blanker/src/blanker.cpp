/*
 * Turns keys, double clicks, mouse moves and timer ticks into an Action for the window, with one
 * flag as state: Show sets it and OnTimer clears it.
 */
#include "blanker/blanker.h"

namespace blanker {

BlankerRules::BlankerRules(int width, int height) : m_Width(width), m_Height(height) {}

BlankerRules::Action BlankerRules::Show(Action action) {
    m_HintShown = true;
    return action;
}

BlankerRules::Action BlankerRules::OnKey(bool escape) {
    return escape ? Action::Quit : Show(Action::ShowHint);
}

BlankerRules::Action BlankerRules::OnDoubleClick(bool left) {
    return left ? Action::Quit : Action::None;
}

BlankerRules::Action BlankerRules::OnMouseMove(Point cursor, bool active) {
    const Point park = ParkPosition();
    // A move that parking itself causes ends here, so it does not bring the hint back.
    if (!active || cursor.x == park.x || cursor.y == park.y) return Action::None;
    return Show(Action::ParkAndShowHint);
}

BlankerRules::Action BlankerRules::OnTimer() {
    if (!m_HintShown) return Action::None;
    m_HintShown = false;
    return Action::EraseHint;
}

} // namespace blanker
