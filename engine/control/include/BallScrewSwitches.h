#pragma once
// The ball screw's limit-switch records (the statics m_LeftSwitch,
// m_RightSwitch and m_SwitchSeparation of BallScrewC): where each switch edge
// was last seen on the controller's position counter, whether that is still
// trusted, and the learned separation. One set per process, shared by every
// ball-screw object and written by their worker threads while clients query
// it, so every access goes through this class and takes its lock, and
// readers get whole snapshots.
// (Mend: unlocked, a query could read an edge half written by a worker.)
#include <cstdint>
#include <limits>
#include <mutex>

#include "KxErrors.h"

struct BallScrewSwitchS {
    bool Seen = false;
    bool PositionKnown = false;
    double Position = std::numeric_limits<double>::quiet_NaN();
};

struct BallScrewSwitchSeparationS {
    bool Known = false;
    double Separation = std::numeric_limits<double>::quiet_NaN();
};

struct BallScrewSwitchSnapshotT {
    BallScrewSwitchS Left;
    BallScrewSwitchS Right;
    BallScrewSwitchSeparationS Separation;
};

// The switch flags of the first byte of the ball-screw status page: switch 1
// alone is the left end, switch 1 with switch 2 the right end.
struct BallScrewSwitchFlagsT {
    bool InLeft = false;
    bool InRight = false;
    static BallScrewSwitchFlagsT FromStatus(uint8_t statusByte0) {
        const bool s1 = (statusByte0 & 0x80) != 0, s2 = (statusByte0 & 0x20) != 0;
        return {s1 && !s2, s1 && s2};
    }
};

class BallScrewSwitchRecordsC {
public:
    static BallScrewSwitchRecordsC& Process();

    BallScrewSwitchSnapshotT Snapshot() const;

    // A status sample: learns a switch edge on first sight and on entering
    // it, and the separation once both edges are known.
    void NoteSwitchState(BallScrewSwitchFlagsT now, BallScrewSwitchFlagsT before,
                         double currentPosition);
    // While idle: a switch entered or left without a program running makes
    // the other edge (and a left switch its own) untrusted.
    void NoteIdleChange(BallScrewSwitchFlagsT now, BallScrewSwitchFlagsT before,
                        double currentPosition);
    // After a fault during a program.
    void ForgetPositions();

    // Position from the right switch edge; 21020 and `position` untouched
    // while that edge is not trusted.
    KxErrors::KxErrorT GetPosition(double currentPosition, double& position) const;
    KxErrors::KxErrorT GetSwitchSeparation(double& separation) const;
    KxErrors::KxErrorT SetSwitchSeparation(double separation);

    // Back to the state of a new process.
    void Reset();

private:
    void SetSeparationLocked(double separation);

    mutable std::mutex m_Mutex;
};

namespace BallScrewCurrents {
// Current steps 0 to 7 as percentages of the nominal current; NaN outside.
double CurrentAsPercentage(unsigned step);
// The largest step not above `percent`; 21042 below 0 or above 130 (step
// untouched).
KxErrors::KxErrorT PercentageAsCurrent(double percent, unsigned& step);
} // namespace BallScrewCurrents
