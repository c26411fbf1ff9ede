/*
 * Turns velocities, distances and time limits in metres and seconds into byte programs for the
 * ball screw's controller, and turns the controller's result back into an error code. The Check
 * functions refuse bad arguments; a Make function then resets the program object, appends opcodes
 * and operands through its Put methods and, for a motion, closes with the stop sequence. While
 * appending, it records the offsets of waits, each with an error and a text. When a run times out,
 * InterpretResult looks up the reported offset in that same object, so it must not be refilled
 * before the result is read.
 */
#include "BallScrewProgram.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>

#include "BallScrew.h"
#include "LogMod.h"

using namespace KxErrors;
using namespace BrakkaUsbStuff;

namespace {
// Halves go away from zero on both sides: 2.5 gives 3 and -2.5 gives -3, where floor(x + 0.5)
// alone would give -2. The result must fit a long, so callers clamp x first.
long RoundHalfAway(double x) {
    return x >= 0 ? static_cast<long>(std::floor(x + 0.5)) : static_cast<long>(std::ceil(x - 0.5));
}
} // namespace

BallScrewScaleFactorC::BallScrewScaleFactorC(double d) {
    // Quarters outside what the 16.2 code holds, and not a number, are
    // never converted to an integer (that is undefined): they saturate at
    // the code's ends, NaN at 0.
    double quarters = d * 4.0;
    if (!(quarters >= 0.0)) quarters = 0.0;
    if (quarters > 65535.0 * 4 + 3) quarters = 65535.0 * 4 + 3;
    const long r = RoundHalfAway(quarters);
    m_Integer = static_cast<uint16_t>(r / 4);
    m_Fraction = static_cast<uint8_t>(r % 4);
}

// Reads the factor back from a page: the whole part from U16(0), the fraction from the low two
// bits of byte 2. The mask drops the other six bits, so the fraction stays within 0 to 3.
BallScrewScaleFactorC::BallScrewScaleFactorC(const BallScrewCommandPageT& page)
    : m_Integer(page.U16(0)), m_Fraction(static_cast<uint8_t>(page.b[2] & 3)) {}

// Velocity is 125 divided by the factor, so a larger factor is slower: 12500 gives 0.01 m/s. The
// two ends are special: exactly 65535 means standstill, and 0 means no valid velocity and comes
// back as infinity, which the callers' upper limits then refuse.
double BallScrewScaleFactorC::ConvertToVelocity() const {
    const double s = *this;
    if (s == 65535.0) return 0.0;
    if (s == 0.0) {
        LogModNS::LogError("BallScrewC::ScaleFactorC::ConvertToVelocity()", "Bad scale factor", s);
        return std::numeric_limits<double>::infinity();
    }
    return 125.0 / s;
}

// The inverse of ConvertToVelocity. It reports a bad velocity only by a log entry and the factor
// 0, so a caller that needs an error code must check the velocity beforehand.
BallScrewScaleFactorC BallScrewScaleFactorC::ConvertToScaleFactor(double v) {
    static const char fn[] = "BallScrewC::ConvertToScaleFactor()";
    if (v == 0.0) return BallScrewScaleFactorC(65535.0);
    double s = 125.0 / v;
    // The range is checked on the real number, rounded as the code rounds
    // it: a tiny velocity gives a quotient no integer holds, and a velocity
    // that is not a number (or infinite) gives no usable quotient at all,
    // which is a bad velocity.
    const double r = s >= 0 ? std::floor(s + 0.5) : std::ceil(s - 0.5);
    // Written as a negation so that NaN lands here too. Negative velocities give a negative
    // quotient and infinite ones give 0, so they also end as factor 0. The fastest velocity
    // accepted is near 125 / 2048, about 0.061 m/s.
    if (!(r >= 2048)) {
        LogModNS::LogError(fn, "Bad velocity (m/s)", v);
        s = 0;
    } else if (r > 65534) {
        // Clamped one below 65535, because that factor means standstill and a slow move would
        // otherwise become no move. At 0.001 m/s the quotient is 125000, so the program runs at
        // 125 / 65534, about 0.0019 m/s, instead.
        LogModNS::LogWarning(fn, "Very low velocity (m/s)", v);
        s = 65534;
    }
    return BallScrewScaleFactorC(s);
}

std::ostream& operator<<(std::ostream& os, const BallScrewScaleFactorC& s) {
    return os << static_cast<double>(s);
}

namespace BallScrewPlan {
// Converts metres to the low resolution counts that position and distance operands use, rounded to
// the nearest count. The result can be negative or wider than 16 bits; fitting it to an operand is
// left to the caller.
long ToLoRes(double metres) {
    // A distance no integer holds (or not a number) is never converted:
    // it saturates (NaN is 0), so that the operand checks refuse it.
    const double units = metres / MetresPerLowResolutionCount;
    // Only NaN differs from itself, and it has to be caught here because both comparisons below
    // would let it through to the conversion.
    if (!(units == units)) return 0;
    if (units >= 2147483647.0) return 2147483647L;
    if (units <= -2147483647.0) return -2147483647L;
    return RoundHalfAway(units);
}

// Mean velocity times the time of the change, which is the same for speeding up and slowing down.
// From 0.01 to 0.05 m/s at an assumed 0.1 m/s² it is 0.03 * 0.4 = 0.012 m.
double RampDistance(double v1, double v2) {
    return (v1 + v2) / 2.0 * (std::fabs(v1 - v2) / Acceleration);
}

// Zero passes as a request for standstill; other values must lie from PullInVelocity to
// MaximumVelocity, both included. Negative values fall under the lower limit.
KxErrorT CheckMoveVelocity(double v) {
    if (v == 0.0) return KxErrorT(0);
    KxErrorT rc = KxErrorT(0);
    // Not a number is refused as too low: no comparison holds for it, and
    // it must never reach the velocity code.
    if (!(v >= PullInVelocity))
        rc = e_BallScrew_VelocityTooLow;
    else if (v > MaximumVelocity)
        rc = e_BallScrew_VelocityTooHigh;
    if (rc) LogModNS::LogError("BallScrewC::Move(new)", "Invalid velocity", v);
    return rc;
}

// Unlike CheckMoveVelocity this refuses standstill. Factor 0 converts to infinity and is therefore
// refused as too high, after ConvertToVelocity has logged it.
KxErrorT CheckMoveScaleFactor(const BallScrewScaleFactorC& s) {
    const double v = s.ConvertToVelocity();
    if (v == 0.0 || v < PullInVelocity) return e_BallScrew_VelocityTooLow;
    if (v > MaximumVelocity) return e_BallScrew_VelocityTooHigh;
    return KxErrorT(0);
}

// Gives two answers: the return value says whether a program can be computed at all, while
// doubtful only marks velocities outside the open range 0.002 to 0.02 m/s. It is set even when the
// velocity is refused, and 0.03 m/s, for example, is doubtful yet accepted.
KxErrorT CheckExposeVelocity(double v, bool& doubtful) {
    doubtful = v <= 0.002 || v >= 0.02;
    // Only doubted in between. Refused where the program could not be
    // computed: at or below 0 (or not a number) the velocity code is that of
    // standstill or of no velocity at all, and beyond the velocity of the
    // fastest code (125/2048 m/s) the code soon becomes the invalid 0, whose
    // velocity is infinite. Then the ramp and wait times are infinite or not
    // numbers, and their conversion into the program's bytes is undefined.
    if (!(v > 0.0)) return e_BallScrew_VelocityTooLow;
    if (v > FastestCodeVelocity) return e_BallScrew_VelocityTooHigh;
    return KxErrorT(0);
}
} // namespace BallScrewPlan

// Clears the whole page, including the two bytes in front of the program, and drops the time-out
// points. Offsets noted for an earlier program would otherwise be matched against the new one.
void BallScrewProgramC::Reset() {
    std::memset(m_Page.b, 0, sizeof m_Page.b);
    m_Pc = 0;
    ResetTimeOutList();
}

void BallScrewProgramC::ResetTimeOutList() {
    for (auto& t : m_TimeOutList)
        t.InUse = false;
}

// Ties a wait's offset to the error reported if that wait times out. Call it just before putting
// the wait opcode, while Pc() still is that opcode's offset. Slots fill from the last to the
// first; with none free the point is logged and dropped, and a later time-out there is reported as
// an unknown offset.
void BallScrewProgramC::AddTimeOutPoint(int pc, KxErrorT error, const char* text) {
    for (int i = BallScrewPlan::TimeOutPoints - 1; i >= 0; --i) {
        auto& t = m_TimeOutList[i];
        if (t.InUse) continue;
        t.InUse = true;
        // Kept to one byte because the controller's program counter, with which it is compared,
        // arrives as a uint8_t.
        t.ProgramCounter = pc & 0xFF;
        t.Error = error;
        t.Text = text ? std::string(text, strnlen(text, 260)) : std::string();
        return;
    }
    LogModNS::LogError("BallScrewC::AddTimeOutPoint()",
                       "Losing track of point; increase size of m_TimeOutList");
}

// Searches in the order in which the slots were filled, so of two points with the same offset the
// first one added wins. The text returned for a known point belongs to the list and may dangle
// once the list is refilled.
void BallScrewProgramC::LookUpTimeOutPoint(int pc, KxErrorT& error, const char*& text) const {
    for (int i = BallScrewPlan::TimeOutPoints - 1; i >= 0; --i) {
        const auto& t = m_TimeOutList[i];
        if (t.InUse && t.ProgramCounter == pc) {
            error = t.Error;
            text = t.Text.c_str();
            return;
        }
    }
    error = e_SystemError;
    text = "Not a PC which is a known timeout";
    LogModNS::LogError("BallScrewC::LookUpTimeOutPoint()", "Unknown offset", pc);
}

// The program starts at byte 2 of the page, so offset 0 is b[2]. A full program refuses the byte
// and leaves m_Pc where it is. The Make functions for motions ignore most of these results,
// because AddStopCode needs 16 more bytes and so fails whenever an earlier byte was refused.
bool BallScrewProgramC::Put(uint8_t byte) {
    if (m_Pc < 0 || m_Pc >= BallScrewPlan::ProgramBytes) return false;
    m_Page.b[2 + m_Pc++] = byte;
    return true;
}

// High byte first, so 0xFFFE goes out as FF, FE. Room for both bytes is checked beforehand so that
// an operand is never cut in half.
bool BallScrewProgramC::PutU16(uint16_t value) {
    if (m_Pc < 0 || m_Pc + 2 > BallScrewPlan::ProgramBytes) return false;
    return Put(static_cast<uint8_t>(value >> 8)) && Put(static_cast<uint8_t>(value & 0xFF));
}

// The fraction travels inside the opcode and the whole part follows as two bytes. A factor of
// 12500.25 becomes SetScaleFactor_0 + 1, then 0x30, 0xD4.
bool BallScrewProgramC::PutScaleFactor(const BallScrewScaleFactorC& s) {
    if (m_Pc < 0 || m_Pc + 3 > BallScrewPlan::ProgramBytes) return false;
    return Put(static_cast<uint8_t>(SetScaleFactor_0 + (s.Fraction() & 3))) && PutU16(s.Integer());
}

// Rounds up to whole seconds, so a wait is never shorter than asked: 4.2 becomes 5. The rounded
// value is handed back in stored, because the host's overall time limit has to be summed from what
// the program really waits.
KxErrorT BallScrewProgramC::PutTimeOut(double seconds, unsigned& stored) {
    const double t = std::ceil(seconds);
    // A wait longer than its byte holds is refused, never written wrapped.
    if (!(t >= 0.0) || t > 255.0) {
        LogModNS::LogError("BallScrewC::PutTimeOut()", "Time-out does not fit its byte (s)",
                           seconds);
        return e_SystemError;
    }
    stored = static_cast<unsigned>(t);
    if (!Put(static_cast<uint8_t>(stored))) return e_SystemError;
    return KxErrorT(0);
}

// Appends the 16 byte ending: slow to factor 0xFFFE, wait for cruising, command standstill, wait
// until stopped, Stop. Room and time-out are checked before the first byte is put, so a refusal
// leaves the program unchanged and the Put results below need no check.
KxErrorT BallScrewProgramC::AddStopCode(double v, unsigned stopCruisingCurrent,
                                        unsigned long& stopTimeOutMS) {
    if (m_Pc < 0 || m_Pc + 16 > BallScrewPlan::ProgramBytes) {
        LogModNS::LogError("BallScrewC::AddStopCode()", "Error, did not fit", m_Pc + 16);
        return e_SystemError;
    }
    // The time to change from v to the pull-in velocity plus one second, rounded up. A change that
    // takes 1.6 s gives ceil(2.6) = 3.
    const double t1 =
        std::ceil(std::fabs(v - BallScrewPlan::PullInVelocity) / BallScrewPlan::Acceleration + 1.0);
    if (!(t1 <= 255.0)) {
        LogModNS::LogError("BallScrewC::AddStopCode()", "Time-out does not fit its byte (s)", t1);
        return e_SystemError;
    }
    const int pc = m_Pc;
    Put(SetScaleFactor_0);
    // 65534, about 0.0019 m/s, is next to the standstill factor 65535 commanded further down. The
    // screw is first brought to this slow run and only then told to stand still.
    PutU16(0xFFFE);
    Put(SetCurrent_7);
    Put(SendCommand);
    Put(WaitForCruising);
    Put(static_cast<uint8_t>(t1));
    Put(SetScaleFactor_0);
    PutU16(0xFFFF);
    Put(SetCurrent_7);
    Put(static_cast<uint8_t>(SetCruisingCurrent_0 + (stopCruisingCurrent & 7)));
    Put(SendCommand);
    Put(WaitForStopped);
    Put(2);
    Put(Stop);
    // The offsets count from the first byte of this sequence: WaitForCruising is its byte 5 and
    // WaitForStopped its byte 13. Adding or removing a byte above means changing these numbers and
    // the 16 in the room check.
    AddTimeOutPoint(pc + 5, e_BallScrew_CommandDidNotFinish,
                    "We never reached cruise at pullin velocity");
    AddTimeOutPoint(pc + 13, e_BallScrew_CommandDidNotFinish, "We never stopped");
    // The sum of the two waits, t1 and the fixed 2 seconds. With t1 = 3 the host allows 5000 ms
    // for stopping.
    stopTimeOutMS = static_cast<unsigned long>(t1 + 2) * 1000;
    return KxErrorT(0);
}

// Extends the stop sequence by a check of switch 2, which tells whether the run ended at the
// expected switch. Going left (direction 1) switch 2 must be clear, otherwise it must be active. A
// failed check shows up as a time-out at the check's own offset and is reported as the wrong
// switch.
KxErrorT BallScrewProgramC::AddStopAndCheckSwitch(double v, unsigned stopCruisingCurrent,
                                                  int direction, unsigned long& stopTimeOutMS) {
    static const char fn[] = "BallScrewC::AddStopAndCheckSwitch()";
    if (AddStopCode(v, stopCruisingCurrent, stopTimeOutMS)) {
        LogModNS::LogError(fn, "Error, did not fit", m_Pc);
        return e_SystemError;
    }
    // Steps back onto the final Stop, which the check replaces; a new Stop follows the check. The
    // whole ending is thus 18 bytes long.
    m_Pc -= 1;
    if (m_Pc < 0 || m_Pc + 3 > BallScrewPlan::ProgramBytes) {
        LogModNS::LogError(fn, "Error, did not fit", m_Pc + 3);
        return e_SystemError;
    }
    const int pc = m_Pc;
    AddTimeOutPoint(pc, e_BallScrew_WrongSwitch, "We reached the wrong switch");
    Put(direction == 1 ? WaitForNotSwitch2 : WaitForSwitch2);
    Put(0);
    Put(Stop);
    // Leaves m_Pc at the check and not behind it, so this has to be the last thing put into a
    // program: a further Put would overwrite the check.
    m_Pc = pc;
    return KxErrorT(0);
}

namespace BallScrewPlan {
namespace {
KxErrorT Overflow(const char* fn, int pc) {
    LogModNS::LogError(fn, "Buffer overflow", pc);
    return e_SystemError;
}

// The common head of the goto and move programs, up to the SendCommand.
void PutMotionHead(BallScrewProgramC& p, uint8_t strobe, const BallScrewScaleFactorC& s,
                   unsigned cruisingCurrent, int direction) {
    // The head takes eight bytes, three of them the scale factor, so the first wait of a goto or
    // move program sits at offset 8.
    p.Put(strobe);
    p.PutScaleFactor(s);
    p.Put(static_cast<uint8_t>(SetCruisingCurrent_0 + (cruisingCurrent & 7)));
    p.Put(SetCurrent_7);
    p.Put(direction == 1 ? SetDirection_Left : SetDirection_Right);
    p.Put(SendCommand);
}
} // namespace

// Runs fast up to slowDownPosition, then slowly until switch 1 is reached, then stops and checks
// switch 2. The times are the caller's estimates for the two legs, and each gets a second of
// margin.
KxErrorT MakeTwoStageGotoLimit(BallScrewProgramC& p, const BallScrewCurrentsT& c, double vFast,
                               double tFast, double slowDownPosition, double vSlow, double tSlow,
                               int direction, unsigned long& timeOutMS) {
    static const char fn[] = "BallScrewC::MakeTwoStageGotoLimit()";
    p.Reset();
    PutMotionHead(p, direction == 1 ? SetStrobe_0 : SetStrobe_1,
                  BallScrewScaleFactorC::ConvertToScaleFactor(vFast), c.NonExpose, direction);
    p.Put(direction == 1 ? WaitForLoResPositionGreaterThan : WaitForLoResPositionLessThan);
    // Masking keeps the low 16 bits, so a negative position goes out in two's complement: -100
    // counts become 0xFF9C.
    p.PutU16(static_cast<uint16_t>(ToLoRes(slowDownPosition) & 0xFFFF));
    unsigned t1 = 0, t2 = 0;
    if (KxErrorT rc = p.PutTimeOut(tFast + 1.0, t1)) return rc;
    p.PutScaleFactor(BallScrewScaleFactorC::ConvertToScaleFactor(vSlow));
    p.Put(SendCommand);
    p.AddTimeOutPoint(p.Pc(), e_BallScrew_CommandDidNotFinish, "Did not reach Switch 1 in time");
    p.Put(WaitForSwitch1);
    if (KxErrorT rc = p.PutTimeOut(tSlow + 1.0, t2)) return rc;
    unsigned long stop = 0;
    if (p.AddStopAndCheckSwitch(vSlow, c.StopCruising, direction, stop))
        return Overflow(fn, p.Pc());
    // The host's limit is the sum of the waits as stored. For tFast 4.2 and tSlow 2.0 these are 6
    // and 3 seconds, so 9000 ms plus the stopping time.
    timeOutMS = stop + (t1 + t2) * 1000UL;
    return KxErrorT(0);
}

// The same run to switch 1 at a single velocity, without the position wait, so only one travel
// time enters the host's limit.
KxErrorT MakeSingleStageGotoLimit(BallScrewProgramC& p, const BallScrewCurrentsT& c, double v,
                                  double t, int direction, unsigned long& timeOutMS) {
    static const char fn[] = "BallScrewC::MakeSingleStageGotoLimit()";
    p.Reset();
    PutMotionHead(p, SetStrobe_0, BallScrewScaleFactorC::ConvertToScaleFactor(v), c.NonExpose,
                  direction);
    p.AddTimeOutPoint(p.Pc(), e_BallScrew_CommandDidNotFinish, "Did not reach Switch 1 in time");
    p.Put(WaitForSwitch1);
    unsigned t1 = 0;
    if (KxErrorT rc = p.PutTimeOut(t + 1.0, t1)) return rc;
    unsigned long stop = 0;
    if (p.AddStopAndCheckSwitch(v, c.StopCruising, direction, stop)) return Overflow(fn, p.Pc());
    timeOutMS = stop + t1 * 1000UL;
    return KxErrorT(0);
}

// Plans a ramp up from pull-in velocity, a cruise and a ramp down. The program only waits for the
// place where slowing down must begin; the stop sequence does the rest. A current of 8, one above
// the codes 0 to 7, selects the NonExpose setting.
KxErrorT MakeMove(BallScrewProgramC& p, const BallScrewCurrentsT& c, int direction,
                  unsigned current, const BallScrewScaleFactorC& s, double distance,
                  double currentPosition, unsigned long& timeOutMS) {
    static const char fn[] = "BallScrewC::Start_MoveStateMachine()";
    const unsigned cruising = current == 8 ? c.NonExpose : current;
    double v = s.ConvertToVelocity();
    const double vP = PullInVelocity;
    double tU = std::fabs(v - vP) / Acceleration;
    double dU = (v + vP) / 2.0 * tU;
    double dD = dU;
    if (dU + dD >= distance) {
        // The two ramps do not fit, so the peak is lowered until each takes half the distance.
        // With an assumed 0.05 m/s², pull-in at 0.01 m/s and 0.016 m to go, v is sqrt(0.0008 +
        // 0.0001) = 0.03 m/s, and each ramp is 0.02 * 0.4 = 0.008 m.
        v = std::sqrt(Acceleration * distance + vP * vP);
        if (v > vP) {
            tU = std::fabs(v - vP) / Acceleration;
            dU = dD = (v + vP) / 2.0 * tU;
        } else {
            tU = dU = dD = 0.0;
        }
    }
    // The place to start slowing down, dD short of the target. Positions grow in direction 1 and
    // shrink in the other, which also decides between the two position waits below.
    const double r =
        direction == 1 ? currentPosition + (distance - dD) : currentPosition - (distance - dD);
    p.Reset();
    PutMotionHead(p, SetStrobe_0, BallScrewScaleFactorC::ConvertToScaleFactor(v), cruising,
                  direction);
    p.AddTimeOutPoint(p.Pc(), e_BallScrew_CommandDidNotFinish,
                      "We did not reach the deceleration place");
    p.Put(direction == 1 ? WaitForLoResPositionGreaterThan : WaitForLoResPositionLessThan);
    p.PutU16(static_cast<uint16_t>(ToLoRes(r) & 0xFFFF));
    unsigned t = 0;
    // Cruise time, one ramp and 3 seconds of margin. The ramp down is left out because AddStopCode
    // allows for it in its own time-out.
    if (KxErrorT rc = p.PutTimeOut((distance - dU - dD) / v + tU + 3.0, t)) return rc;
    unsigned long stop = 0;
    if (p.AddStopCode(v, c.StopCruising, stop)) return Overflow(fn, p.Pc());
    timeOutMS = stop + t * 1000UL;
    return KxErrorT(0);
}

// Exposes while moving left from switch 1. If the image starts far enough away, the screw leaves
// both switches at expose velocity, speeds up, slows down again and settles before the video is
// armed; otherwise it keeps to expose velocity throughout. Both paths arm only after the wait for
// cruising.
KxErrorT MakeNewExpose(BallScrewProgramC& p, const BallScrewCurrentsT& c,
                       const BallScrewScaleFactorC& s, uint16_t startOfImage,
                       uint16_t imagingDistance, ArmScaleFactorT a, unsigned long& timeOutMS) {
    static const char fn[] = "BallScrewC::MakeNewExpose()";
    const double lo = MetresPerLowResolutionCount;
    const double vE = s.ConvertToVelocity();
    // Mend: a scale factor of no velocity (only a direct caller can give
    // one; the operations check the velocity first) would divide the
    // program's times by zero.
    if (!(vE > 0.0)) return e_BallScrew_VelocityTooLow;
    const double vF = MaximumVelocity;
    const double tR = std::fabs(vF - vE) / Acceleration;
    const double dR = (vF + vE) / 2.0 * tR;
    {
        std::ostringstream os;
        os << "vFast=" << vF * 1000 << " mm/sec, vExpose=" << vE * 1000
           << " mm/sec, RampUpDistance=" << dR * 1000 << " mm, RampDownDistance=" << dR * 1000
           << " mm, StartOfImage=" << startOfImage * lo * 1000
           << " mm, ImagingDistance=" << imagingDistance * lo * 1000 << " mm";
        LogModNS::LogInfo(fn, os.str().c_str());
    }
    const BallScrewScaleFactorC fast = BallScrewScaleFactorC::ConvertToScaleFactor(vF);
    p.Reset();
    PutMotionHead(p, SetStrobe_0, s, c.Expose, 1);
    p.AddTimeOutPoint(p.Pc(), e_BallScrew_DidNotLeaveSwitch, "We did not leave switch 1");
    p.Put(WaitForNotSwitch1);
    p.Put(2);
    // The fast detour needs a ramp up, an equal ramp down and the settling distance. An image
    // starting exactly there or nearer takes the short path.
    const double minimumFast = 2 * dR + SettlingDistance;
    if (KxIsValidLevel(LogModNS::kInfoLevel)) {
        std::ostringstream os;
        os << "MinimumFastTravelDistance=" << minimumFast * 1000
           << " mm, SettlingDistance=" << SettlingDistance * 1000 << " mm";
        LogModNS::LogInfo(fn, os.str().c_str());
    }
    unsigned t2 = 0, t3 = 0, t4 = 0, t5 = 0, w = 0;
    double x = 0;
    if (startOfImage * lo > minimumFast) {
        static std::atomic<bool> reported{false};
        // The exchange lets one caller alone see false, so the report is made once per process
        // even with several threads. The other path has its own flag.
        if (!reported.exchange(true)) LogModNS::ReportUntestedCode(__FILE__, __LINE__);
        p.AddTimeOutPoint(p.Pc(), e_BallScrew_DidNotLeaveSwitch, "We did not leave switch 2");
        p.Put(WaitForNotSwitch2);
        if (KxErrorT rc = p.PutTimeOut(BallScrewC::m_Switch1_to_Switch2 / vE + 2.0, t2)) return rc;
        p.PutScaleFactor(fast);
        p.Put(static_cast<uint8_t>(SetCruisingCurrent_0 + (c.NonExpose & 7)));
        p.Put(SetCurrent_7);
        p.Put(SendCommand);
        // The fast run ends one ramp and the settling distance before the image, so that expose
        // velocity is steady again when the image begins.
        const double pre = startOfImage * lo - dR - SettlingDistance;
        p.AddTimeOutPoint(p.Pc(), e_BallScrew_CommandDidNotFinish,
                          "Did not reach pre-expose deceleration point");
        p.Put(GoForDistance);
        p.PutU16(static_cast<uint16_t>(ToLoRes(pre) & 0xFFFF));
        if (KxErrorT rc = p.PutTimeOut(pre / vF + tR + tR + 3.0, t3)) return rc;
        p.PutScaleFactor(s);
        p.Put(static_cast<uint8_t>(SetCruisingCurrent_0 + (c.Expose & 7)));
        p.Put(SetCurrent_7);
        p.Put(SendCommand);
        p.AddTimeOutPoint(p.Pc(), e_BallScrew_CommandDidNotFinish,
                          "We never reached cruise so never armed the video");
        p.Put(WaitForCruising);
        if (KxErrorT rc = p.PutTimeOut(tR + 1.0, t4)) return rc;
        // The start has already been travelled here, so only the image and 4 mm of lead-out
        // remain. The short path has still to cover the start and adds it, with a lead-out of 1
        // mm.
        x = imagingDistance * lo + 0.004;
        // Collects the waits put so far for the host's limit; the 2 is the fixed wait for leaving
        // switch 1. A changed wait must be changed here too, also in the sum of the short path.
        w = 2 + t2 + t3 + t4;
    } else {
        static std::atomic<bool> reported{false};
        if (!reported.exchange(true)) LogModNS::ReportUntestedCode(__FILE__, __LINE__);
        p.AddTimeOutPoint(p.Pc(), e_BallScrew_CommandDidNotFinish,
                          "We never reached cruise so never armed the video");
        p.Put(WaitForCruising);
        p.Put(3);
        p.AddTimeOutPoint(p.Pc(), e_BallScrew_DidNotLeaveSwitch, "We did not leave switch 2");
        p.Put(WaitForNotSwitch2);
        if (KxErrorT rc = p.PutTimeOut(BallScrewC::m_Switch1_to_Switch2 / vE + 2.0, t2)) return rc;
        x = (startOfImage + imagingDistance) * lo + 0.001;
        w = 2 + 3 + t2;
    }
    p.Put(static_cast<uint8_t>(Arm_0 + (a & 3)));
    LogModNS::LogInfo(fn, "ExposeDistance (mm)", x * 1000);
    const long xCount = ToLoRes(x);
    // The lead-out added to the imaging distance (or the start added to it
    // on the short path) can take the count past the 16 bits of the
    // GoForDistance operand, which the checks of the arguments cannot see.
    // Refused: this mends a wrapped operand, which would end the exposure's
    // run a whole 65536 units early, in the middle of the image.
    if (xCount > 0xFFFF) {
        LogModNS::LogError(fn, "Bad expose distance", x);
        return e_BallScrew_DistanceOverflow;
    }
    p.AddTimeOutPoint(p.Pc(), e_BallScrew_CommandDidNotFinish,
                      "We never reached the end of the expose");
    p.Put(GoForDistance);
    p.PutU16(static_cast<uint16_t>(xCount));
    if (KxErrorT rc = p.PutTimeOut(x / vE + 3.0, t5)) return rc;
    unsigned long stop = 0;
    if (p.AddStopCode(vE, c.StopCruising, stop)) return Overflow(fn, p.Pc());
    timeOutMS = stop + (w + t5) * 1000UL;
    return KxErrorT(0);
}

// Exposes from where the screw stands, without using the switches. A command at standstill comes
// first, to reset the high resolution counter, and two waits confirm the reset and the standstill
// before the real move starts.
KxErrorT MakeExposeStrip(BallScrewProgramC& p, const BallScrewCurrentsT& c,
                         const BallScrewScaleFactorC& s, uint16_t imagingDistance,
                         ArmScaleFactorT a, unsigned long& timeOutMS) {
    static const char fn[] = "BallScrewC::MakeExposeStrip()";
    const double lo = MetresPerLowResolutionCount;
    const double vE = s.ConvertToVelocity();
    // Mend: a scale factor of no velocity (only a direct caller can give
    // one; the operations check the velocity first) would divide the
    // program's times by zero.
    if (!(vE > 0.0)) return e_BallScrew_VelocityTooLow;
    // The ramp starts from standstill, so the whole of vE has to be gained, unlike in MakeMove,
    // which reckons from the pull-in velocity.
    const double tU = std::fabs(vE) / Acceleration;
    const double dU = vE / 2 * tU;
    if (KxIsValidLevel(LogModNS::kInfoLevel)) {
        std::ostringstream os;
        os << "vExpose=" << vE * 1000 << " mm/sec, RampUpDistance=" << dU * 1000
           << " mm, ImagingDistance=" << imagingDistance * lo * 1000 << " mm";
        LogModNS::LogInfo(fn, os.str().c_str());
    }
    p.Reset();
    p.Put(SetStrobe_0);
    p.Put(SetCurrent_7);
    p.Put(SetScaleFactor_0);
    p.PutU16(0xFFFF);
    p.Put(SetDirection_Right);
    p.Put(SendCommand);
    p.AddTimeOutPoint(p.Pc(), e_BallScrew_CommandDidNotFinish,
                      "We never reset the high resolution counter");
    p.Put(WaitForHiResPositionLessThan);
    p.PutU16(1);
    p.Put(1);
    p.AddTimeOutPoint(p.Pc(), e_BallScrew_CommandDidNotFinish,
                      "We were not stopped after non-move");
    p.Put(WaitForStopped);
    p.Put(1);
    p.Put(SetCurrent_7);
    p.PutScaleFactor(s);
    p.Put(static_cast<uint8_t>(SetCruisingCurrent_0 + (c.Expose & 7)));
    p.Put(SetDirection_Left);
    p.Put(SendCommand);
    p.AddTimeOutPoint(p.Pc(), e_BallScrew_CommandDidNotFinish,
                      "We never reached cruise so never armed the video");
    p.Put(WaitForCruising);
    unsigned t1 = 0, t2 = 0;
    if (KxErrorT rc = p.PutTimeOut(tU + 1.0, t1)) return rc;
    p.Put(static_cast<uint8_t>(Arm_0 + (a & 3)));
    p.AddTimeOutPoint(p.Pc(), e_BallScrew_CommandDidNotFinish,
                      "We never reached the end of the expose");
    p.Put(GoForDistance);
    p.PutU16(imagingDistance);
    // Travel time plus 3 seconds: a run of 9.4 s gives 12.4, stored as 13.
    if (KxErrorT rc = p.PutTimeOut(imagingDistance * lo / vE + 3.0, t2)) return rc;
    unsigned long stop = 0;
    if (p.AddStopCode(vE, c.StopCruising, stop)) return Overflow(fn, p.Pc());
    // The two ones are the fixed waits for the counter reset and the standstill; they must follow
    // those operands if these change.
    timeOutMS = stop + (1 + 1 + t1 + t2) * 1000UL;
    return KxErrorT(0);
}

// Commands standstill at once and ends without waiting, so there is no time-out point and no time
// limit to hand back.
void MakeStop(BallScrewProgramC& p, const BallScrewCurrentsT& c) {
    p.Reset();
    p.Put(SetStrobe_0);
    p.Put(SetScaleFactor_0);
    p.PutU16(0xFFFF);
    p.Put(static_cast<uint8_t>(SetCruisingCurrent_0 + (c.StopCruising & 7)));
    p.Put(SetCurrent_7);
    p.Put(SendCommand);
    p.Put(Stop);
}
} // namespace BallScrewPlan

namespace BallScrewPlan {
KxErrorT CheckOperationType(int operationType) {
    if (operationType >= 1 && operationType <= 3) return KxErrorT(0);
    LogModNS::LogError("BallScrewC::RunCypressInstructions()", "Bad operation type", operationType);
    return e_SystemError;
}

// Sorts the controller's result into three outcomes: still running returns pending unchanged, an
// end by itself is Finished, and a failure moves on to Stopping with an error. The program must be
// the one that was run, since pc is looked up in its time-out points.
BallScrewProgramOutcomeT InterpretResult(uint8_t result, uint8_t pc,
                                         const BallScrewProgramC& program, KxErrorT pending,
                                         unsigned long msSinceStart, bool armPositionTooBig) {
    static const char fn[] = "BallScrewC::RunCypressInstructions()";
    using O = BallScrewProgramOutcomeT;
    O out;
    out.Result = pending;
    switch (result) {
    case cir_NotStarted:
        // A program not yet started is normal for the first second; after that it counts as a
        // failure.
        if (msSinceStart < 1000) return out;
        LogModNS::LogWarning(fn,
                             "Does the Cypress chip have support for the CypressInstructionPage?");
        break;
    case cir_Running:
        return out;
    case cir_Stopped:
        return {O::Finished, KxErrorT(0)};
    case cir_StoppedAsCoversOpen:
        return {O::Finished, e_BallScrew_CoversOpen};
    case cir_PCOverflow:
    case cir_IllegalOpCode:
        LogModNS::LogError(fn, "Serious system problem!");
        out.Result = e_SystemError;
        break;
    case cir_ArmFailed:
        // The caller has logged the arm-video page it read ("Cypress Arm
        // failed") or the failure to read it.
        if (armPositionTooBig) out.Result = e_BallScrew_TooLateToStartVideo;
        break;
    case cir_TimedOut: {
        const char* text = nullptr;
        KxErrorT error = KxErrorT(0);
        program.LookUpTimeOutPoint(pc, error, text);
        out.Result = error;
        LogModNS::LogError(fn, text, error);
        break;
    }
    default:
        // Bit 7 marks an I2C failure, with its code in the lower seven bits: 0x85 is logged as
        // code 5.
        if (result & 0x80)
            LogModNS::LogError(fn, "Bad I2C result in Cypress", result & 0x7F);
        else
            LogModNS::LogError(fn, "Genuinely unknown result", unsigned(result));
        break;
    }
    // A failure never leaves without an error. One that was already pending, or set above, is
    // kept.
    if (out.Result == KxErrorT(0)) out.Result = e_BallScrew_CypressInstructionError;
    out.Next = O::Stopping;
    return out;
}
} // namespace BallScrewPlan

namespace BallScrewPlan {
namespace {
// Mend: 0.3 / 4e-5 comes out as 7499.999..., one count short; a slack of a
// millionth of a unit keeps the division's representation error from
// moving a count by one.
constexpr double kCountSlack = 1e-6;
} // namespace

void WarnIfDoubtfulExposeVelocity(const char* where, double v) {
    bool doubtful = false;
    (void)CheckExposeVelocity(v, doubtful);
    if (doubtful) LogModNS::LogWarning(where, "Doubtful expose velocity (mm/s)", v * 1000);
}

// Checks in the order velocity, arm factor, start, distance, and returns the first failure. s and
// e are positions in metres, so the distance is e - s. The negated comparisons also refuse NaN.
// StartCount and ImagingCount rely on these limits for their conversion to 16 bits.
KxErrorT CheckExposeArguments(const char* where, double v, double s, double e, ArmScaleFactorT a) {
    bool doubtful = false;
    const KxErrorT rc = CheckExposeVelocity(v, doubtful);
    if (rc) {
        LogModNS::LogError(where, "Invalid velocity", v);
        return rc;
    }
    if (a != OneStepPerScanLine && a != TwoStepsPerScanLine) {
        LogModNS::LogError(where, "Bad ArmScaleFactor", int(a));
        return e_BallScrew_ArmScaleFactor;
    }
    const double lo = MetresPerLowResolutionCount;
    if (!(s >= 0.0) || s / lo > 65535.0) {
        LogModNS::LogError(where, "Bad StartOfImaging", s);
        return e_BallScrew_BadPosition;
    }
    if (!(e - s >= 0.0) || (e - s) / lo > 65535.0) {
        LogModNS::LogError(where, "Bad expose distance", e - s);
        return e_BallScrew_DistanceOverflow;
    }
    return KxErrorT(0);
}

// Rounds down, while ImagingCount rounds up, so that neither rounding trims its end of the image
// by a part of a count. The slack lets 0.3 m come out as 7500 and not 7499.
uint16_t StartCount(double s) {
    return static_cast<uint16_t>(std::floor(s / MetresPerLowResolutionCount + kCountSlack));
}

// A part of a count takes a whole one: 2500.25 counts become 2501. The slack is subtracted here,
// so that an exact distance with a tiny excess from the division does not gain a count.
uint16_t ImagingCount(double s, double e) {
    const double n = std::ceil((e - s) / MetresPerLowResolutionCount - kCountSlack);
    return static_cast<uint16_t>(n < 0 ? 0 : n);
}
} // namespace BallScrewPlan
