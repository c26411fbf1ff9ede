/*
 * Keeps the positions at which the ball screw met its left and right switches, and the separation
 * derived from them. Observations during moves and during idling update the records under one
 * mutex, and the getters refuse an answer while the value they need is unknown. The records are
 * static members of BallScrewC, so other code that touches them directly bypasses that lock.
 */
#include "BallScrewSwitches.h"

#include <cmath>
#include <sstream>

#include "BallScrew.h"
#include "LogMod.h"

using namespace KxErrors;

BallScrewC::SwitchS BallScrewC::m_LeftSwitch;
BallScrewC::SwitchS BallScrewC::m_RightSwitch;
BallScrewC::SwitchSeparationS BallScrewC::m_SwitchSeparation;

// One instance for the whole process, created on the first call; the language makes that creation
// thread-safe.
BallScrewSwitchRecordsC& BallScrewSwitchRecordsC::Process() {
    static BallScrewSwitchRecordsC records;
    return records;
}

// Copies all three records under one lock, so they belong to the same moment.
BallScrewSwitchSnapshotT BallScrewSwitchRecordsC::Snapshot() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return {BallScrewC::m_LeftSwitch, BallScrewC::m_RightSwitch, BallScrewC::m_SwitchSeparation};
}

namespace {
// Updates one switch; the caller holds the lock. Only the step from outside to inside gives a
// position, as only then is the screw at the switch's edge. Leaving the switch changes nothing.
void NoteOne(BallScrewSwitchS& r, bool in, bool wasIn, double pos, const char* entered,
             const char* wasAt) {
    static const char fn[] = "BallScrewC::NoteSwitchStateBefore()";
    // There is no earlier state to compare at the first sight, so being inside the switch is
    // enough for the position to count as known.
    if (!r.Seen) {
        r.Seen = true;
        r.PositionKnown = in;
        r.Position = pos;
        return;
    }
    if (!in || wasIn) return;
    if (KxIsValidLevel(6)) LogModNS::LogInfo(fn, entered, pos * 1000);
    // More than 1 mm of drift is warned about, but the new position replaces the old one either
    // way: 100 mm then 101.5 mm warns, 100.4 mm does not.
    if (r.PositionKnown && std::fabs(r.Position - pos) > 0.001) {
        std::ostringstream os;
        os << wasAt << r.Position * 1000 << " mm, now at " << pos * 1000 << " mm";
        LogModNS::LogWarning(fn, os.str().c_str());
    }
    r.PositionKnown = true;
    r.Position = pos;
}
} // namespace

void BallScrewSwitchRecordsC::NoteSwitchState(BallScrewSwitchFlagsT now,
                                              BallScrewSwitchFlagsT before, double pos) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    NoteOne(BallScrewC::m_LeftSwitch, now.InLeft, before.InLeft, pos, "Entered left switch (mm)",
            "Left switch was at ");
    NoteOne(BallScrewC::m_RightSwitch, now.InRight, before.InRight, pos,
            "Entered right switch (mm)", "Right switch was at ");
    const auto& l = BallScrewC::m_LeftSwitch;
    const auto& r = BallScrewC::m_RightSwitch;
    // Left minus right: positions of 0.75 m and 0.05 m give 0.70 m. It is set through the Locked
    // variant because m_Mutex is already held.
    if (l.Seen && l.PositionKnown && r.Seen && r.PositionKnown)
        SetSeparationLocked(l.Position - r.Position);
}

// Handles a switch that changed without a commanded move. Entering records the new position,
// leaving forgets it, and either way the other switch's position is forgotten, so that positions
// from before and after the change are not combined. If both change at once, only the right one
// can remain known.
void BallScrewSwitchRecordsC::NoteIdleChange(BallScrewSwitchFlagsT now,
                                             BallScrewSwitchFlagsT before, double pos) {
    static const char fn[] = "BallScrewC::IdleStateMachine_Idling()";
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (now.InLeft != before.InLeft) {
        if (now.InLeft) {
            LogModNS::LogWarning(fn, "We entered the left switch spontaneously (mm)", pos * 1000);
            BallScrewC::m_LeftSwitch.PositionKnown = true;
            BallScrewC::m_LeftSwitch.Position = pos;
        } else {
            LogModNS::LogWarning(fn, "We left the left switch spontaneously (mm)", pos * 1000);
            BallScrewC::m_LeftSwitch.PositionKnown = false;
        }
        BallScrewC::m_RightSwitch.PositionKnown = false;
    }
    if (now.InRight != before.InRight) {
        if (now.InRight) {
            LogModNS::LogWarning(fn, "We entered the right switch spontaneously (mm)", pos * 1000);
            BallScrewC::m_RightSwitch.PositionKnown = true;
            BallScrewC::m_RightSwitch.Position = pos;
        } else {
            LogModNS::LogWarning(fn, "We left the right switch spontaneously (mm)", pos * 1000);
            BallScrewC::m_RightSwitch.PositionKnown = false;
        }
        BallScrewC::m_LeftSwitch.PositionKnown = false;
    }
}

// Leaves Seen and the separation alone. A switch seen before therefore needs a fresh entry before
// its position is known again.
void BallScrewSwitchRecordsC::ForgetPositions() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    BallScrewC::m_LeftSwitch.PositionKnown = false;
    BallScrewC::m_RightSwitch.PositionKnown = false;
}

// Positions are counted from the right switch: at 0.35 m with the switch at 0.05 m the answer is
// 0.30 m. On failure the output is left untouched.
KxErrorT BallScrewSwitchRecordsC::GetPosition(double currentPosition, double& position) const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (!BallScrewC::m_RightSwitch.PositionKnown) return e_BallScrew_PositionNotKnown;
    position = currentPosition - BallScrewC::m_RightSwitch.Position;
    return KxErrorT(0);
}

KxErrorT BallScrewSwitchRecordsC::GetSwitchSeparation(double& separation) const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (!BallScrewC::m_SwitchSeparation.Known) return e_BallScrew_PositionNotKnown;
    separation = BallScrewC::m_SwitchSeparation.Separation;
    return KxErrorT(0);
}

KxErrorT BallScrewSwitchRecordsC::SetSwitchSeparation(double separation) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    SetSeparationLocked(separation);
    return KxErrorT(0);
}

// The caller must hold m_Mutex; locking it again here would be undefined for a std::mutex. A
// change of more than 1 mm is only warned about, and the new value is stored regardless.
void BallScrewSwitchRecordsC::SetSeparationLocked(double s) {
    static const char fn[] = "BallScrewC::SetSwitchSeparation()";
    auto& sep = BallScrewC::m_SwitchSeparation;
    if (sep.Known) {
        if (std::fabs(sep.Separation - s) > 0.001) {
            std::ostringstream os;
            os << "Separation: old =" << sep.Separation * 1000 << " mm, new = " << s * 1000 << "mm";
            LogModNS::LogWarning(fn, os.str().c_str());
        }
    } else if (KxIsValidLevel(6)) {
        LogModNS::LogInfo(fn, "Switch separation (mm)", s * 1000);
    }
    sep.Known = true;
    sep.Separation = s;
}

// Goes further than ForgetPositions: the separation is lost and the next observation counts as the
// first again.
void BallScrewSwitchRecordsC::Reset() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    BallScrewC::m_LeftSwitch = BallScrewSwitchS{};
    BallScrewC::m_RightSwitch = BallScrewSwitchS{};
    BallScrewC::m_SwitchSeparation = BallScrewSwitchSeparationS{};
}

namespace BallScrewCurrents {
namespace {
// Indexed by the current step, and it must stay in ascending order for the search in
// PercentageAsCurrent.
const double percent[8] = {0, 27, 35, 42, 59, 77, 100, 130};
}

double CurrentAsPercentage(unsigned step) {
    return step < 8 ? percent[step] : std::numeric_limits<double>::quiet_NaN();
}

// Rounds down to the highest step not above p, so a current is never more than asked: 50 gives
// step 3 (42 percent) and 20 gives step 0. Out of range, step is left untouched.
KxErrorT PercentageAsCurrent(double p, unsigned& step) {
    if (p < 0.0 || p > 130.0) {
        LogModNS::LogError("BallScrewC::PercentageAsCurrent()",
                           "Unable to map current to offset, CurrentPercent", p);
        return e_BallScrew_BadCurrentOffset;
    }
    unsigned s = 0;
    for (unsigned i = 0; i < 8; ++i)
        if (percent[i] <= p) s = i;
    step = s;
    return KxErrorT(0);
}
} // namespace BallScrewCurrents
