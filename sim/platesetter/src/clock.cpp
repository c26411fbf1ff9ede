/*
 * Bounds the simulated clock's speed factor.
 */
#include "platesetter/clock.h"

namespace psim {

bool SimClock::set_speed(double speed) {
    // The negated test also rejects NaN.
    if (!(speed > 0) || speed > 1e6) return false;
    speed_ = speed;
    return true;
}

} // namespace psim
