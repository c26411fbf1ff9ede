#pragma once
// The ball screw's programs for the controller's instruction interpreter:
// the velocity code, the instruction page builder with its time-out points,
// and the builders of the goto, move, exposure and stop programs.
#include <array>
#include <cstdint>
#include <ostream>
#include <string>

#include "BrakkaUsbStuff.h"
#include "KxErrors.h"

// The controller's velocity code: a 16.2 fixed-point scale factor; the
// velocity is 125 / scale factor m/s, 65535 stands for stopped.
class BallScrewScaleFactorC {
public:
    BallScrewScaleFactorC() = default;
    explicit BallScrewScaleFactorC(double d);
    BallScrewScaleFactorC(uint16_t integer, uint8_t fraction)
        : m_Integer(integer), m_Fraction(fraction) {}
    // The code a command page carries: its 16-bit scale-factor field and
    // the low 2 bits of its fraction byte.
    explicit BallScrewScaleFactorC(const BrakkaUsbStuff::BallScrewCommandPageT& page);

    uint16_t Integer() const { return m_Integer; }
    uint8_t Fraction() const { return m_Fraction; }
    operator double() const { return (m_Integer * 4.0 + m_Fraction) / 4.0; }

    double ConvertToVelocity() const;
    static BallScrewScaleFactorC ConvertToScaleFactor(double velocity);

    bool operator==(const BallScrewScaleFactorC& o) const {
        return m_Integer == o.m_Integer && m_Fraction == o.m_Fraction;
    }
    bool operator<(const BallScrewScaleFactorC& o) const {
        return m_Integer != o.m_Integer ? m_Integer < o.m_Integer : m_Fraction < o.m_Fraction;
    }
    bool operator>=(const BallScrewScaleFactorC& o) const { return !(*this < o); }

private:
    uint16_t m_Integer = 0;
    uint8_t m_Fraction = 0;
};

std::ostream& operator<<(std::ostream& os, const BallScrewScaleFactorC& s);

namespace BallScrewPlan {
inline constexpr double Acceleration = 0.05;
inline constexpr double MaximumVelocity = 125.0 / 2083.0;
// The velocity of the smallest valid scale factor.
inline constexpr double FastestCodeVelocity = 125.0 / 2048.0;
inline constexpr double PullInVelocity = 125.0 / 65534.0;
inline constexpr double SwitchOverTravel = 0.005;
inline constexpr double NominalTravel = 0.7;
inline constexpr double EstimatedSwitchSeparation = 0.65;
inline constexpr double OldMoveDistanceUnit = 2e-5;
inline constexpr double SettlingDistance = 0.003;
inline constexpr int ProgramBytes = 62;
inline constexpr int TimeOutPoints = 10;

// Metres to lo-res units, rounded half away from zero.
long ToLoRes(double metres);
// Ramp distance between two velocities at the one acceleration.
double RampDistance(double v1, double v2);

// The velocity checks of the move forms, made before anything is sent.
KxErrors::KxErrorT CheckMoveVelocity(double v);                          // new form
KxErrors::KxErrorT CheckMoveScaleFactor(const BallScrewScaleFactorC& s); // old form
// An expose velocity: 0 or below is refused (21039), above the fastest
// velocity code refused (21038); `doubtful` tells whether the warning range
// applies.
KxErrors::KxErrorT CheckExposeVelocity(double v, bool& doubtful);
} // namespace BallScrewPlan

struct BallScrewTimeOutPointT {
    bool InUse = false;
    int ProgramCounter = 0;
    KxErrors::KxErrorT Error = KxErrors::KxErrorT(0);
    std::string Text;
};

// One program for the interpreter: the 64-byte instruction page (PC and
// Result bytes, 62 program bytes) and the time-out list of its waits.
class BallScrewProgramC {
public:
    BallScrewProgramC() { Reset(); }

    // Clears all 64 bytes and the time-out list; pc back to 0.
    void Reset();
    void ResetTimeOutList();

    const BrakkaUsbStuff::CypressInstructionPageT& Page() const { return m_Page; }
    int Pc() const { return m_Pc; }
    void SetPc(int pc) { m_Pc = pc; }

    void AddTimeOutPoint(int pc, KxErrors::KxErrorT error, const char* text);
    void LookUpTimeOutPoint(int pc, KxErrors::KxErrorT& error, const char*& text) const;
    const BallScrewTimeOutPointT& TimeOutPoint(int i) const { return m_TimeOutList.at(i); }

    // Writers at the running pc; false when the byte(s) do not fit.
    bool Put(uint8_t byte);
    bool PutU16(uint16_t value);
    bool PutScaleFactor(const BallScrewScaleFactorC& s);
    // A time-out operand: seconds rounded up; refused over 255 s.
    KxErrors::KxErrorT PutTimeOut(double seconds, unsigned& stored);

    // The stop code: from velocity v down to the pull-in velocity, then stopped.
    KxErrors::KxErrorT AddStopCode(double v, unsigned stopCruisingCurrent,
                                   unsigned long& stopTimeOutMS);
    KxErrors::KxErrorT AddStopAndCheckSwitch(double v, unsigned stopCruisingCurrent, int direction,
                                             unsigned long& stopTimeOutMS);

private:
    BrakkaUsbStuff::CypressInstructionPageT m_Page{};
    int m_Pc = 0;
    std::array<BallScrewTimeOutPointT, BallScrewPlan::TimeOutPoints> m_TimeOutList;
};

// The currents the programs use: cruising current steps 0 to 7.
struct BallScrewCurrentsT {
    unsigned NonExpose = 7;
    unsigned Expose = 3;
    unsigned StopCruising = 1;
};

namespace BallScrewPlan {
// Each builder resets the program, writes it and gives its time-out (ms).
KxErrors::KxErrorT MakeTwoStageGotoLimit(BallScrewProgramC& p, const BallScrewCurrentsT& c,
                                         double vFast, double tFast, double slowDownPosition,
                                         double vSlow, double tSlow, int direction,
                                         unsigned long& timeOutMS);
KxErrors::KxErrorT MakeSingleStageGotoLimit(BallScrewProgramC& p, const BallScrewCurrentsT& c,
                                            double v, double t, int direction,
                                            unsigned long& timeOutMS);
// The move program from `currentPosition` by `distance` (m) in `direction`
// with cruising current step `current`.
KxErrors::KxErrorT MakeMove(BallScrewProgramC& p, const BallScrewCurrentsT& c, int direction,
                            unsigned current, const BallScrewScaleFactorC& s, double distance,
                            double currentPosition, unsigned long& timeOutMS);
KxErrors::KxErrorT MakeNewExpose(BallScrewProgramC& p, const BallScrewCurrentsT& c,
                                 const BallScrewScaleFactorC& s, uint16_t startOfImage,
                                 uint16_t imagingDistance, BrakkaUsbStuff::ArmScaleFactorT a,
                                 unsigned long& timeOutMS);
KxErrors::KxErrorT MakeExposeStrip(BallScrewProgramC& p, const BallScrewCurrentsT& c,
                                   const BallScrewScaleFactorC& s, uint16_t imagingDistance,
                                   BrakkaUsbStuff::ArmScaleFactorT a, unsigned long& timeOutMS);
void MakeStop(BallScrewProgramC& p, const BallScrewCurrentsT& c);
} // namespace BallScrewPlan

// What the program supervisor makes of the instruction page's Result byte.
struct BallScrewProgramOutcomeT {
    enum NextT : int32_t { KeepRunning = 0, Finished, Stopping };
    NextT Next = KeepRunning; // Finished: idle and call-back; Stopping: stop the motor first
    KxErrors::KxErrorT Result = KxErrors::KxErrorT(0);
};

namespace BallScrewPlan {
// `pending` is the result of the operation so far (0 when nothing has gone
// wrong), `msSinceStart` the time since the program was started, and
// `armPositionTooBig` the flag of the arm-video page after an arm failure.
// The operation a supervised program belongs to must be a goto (1), a move
// (2) or an exposure (3): anything else logs "Bad operation type" and is
// 20480.
KxErrors::KxErrorT CheckOperationType(int operationType);
BallScrewProgramOutcomeT InterpretResult(uint8_t result, uint8_t pc,
                                         const BallScrewProgramC& program,
                                         KxErrors::KxErrorT pending, unsigned long msSinceStart,
                                         bool armPositionTooBig);
} // namespace BallScrewPlan

namespace BallScrewPlan {
// The "Doubtful expose velocity (mm/s)" warning for velocities of 0.002
// m/s or below and 0.02 m/s or above; the operations give it right after
// the call-back check.
void WarnIfDoubtfulExposeVelocity(const char* where, double velocity);
// The argument checks of NewExpose and ExposeStrip, in their order, made
// before the lock is taken and before anything is written to the board:
// velocity (refused at 0 or below, not a number, and above the maximum),
// arm scale factor, start of imaging, imaging distance. `where` names the
// operation in the messages.
KxErrors::KxErrorT CheckExposeArguments(const char* where, double velocity, double startOfImaging,
                                        double endOfImaging, BrakkaUsbStuff::ArmScaleFactorT a);
// Start of imaging (rounded down) and imaging distance (rounded up) in
// lo-res units; a representation error of the division below a millionth
// of a unit does not move a count by one.
uint16_t StartCount(double startOfImaging);
uint16_t ImagingCount(double startOfImaging, double endOfImaging);
} // namespace BallScrewPlan
