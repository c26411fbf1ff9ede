/*
 * Moves a ball screw to its limit switches or its shipping position, and keeps the measured
 * distance between the switches in the device's EEPROM. A learn move notes the start position,
 * goes to a limit, and on completion its call-back stores the travel through the same EEPROM
 * helpers the readers use. A flag byte tells the readers whether the stored distance counts; if it
 * does, they copy it into the switch record that the separation is then read from. There is one
 * learn call-back object per screw, so its start position, owner and caller have to be filled in
 * before the move is started.
 */
#include "KxBallScrew.h"

#include <cmath>
#include <sstream>

#include "BallScrewSwitches.h"
#include "BrakkaUsb.h"
#include "LogMod.h"
#include "SetterstatusBitVector.h"

using KxErrors::KxErrorT;
using namespace KxErrors;

namespace {
// Bit 0 of this byte is the learned flag. The other bits are not this code's to change and are
// kept when the byte is written.
constexpr uint32_t kLearnedFlagAddress = 0xFE;
// The distance takes two bytes from here, low byte first, in counts of about 20 micrometres.
constexpr uint32_t kSwitchDistanceAddress = 0x20;
constexpr double kCountsPerMetre = 49999.99999999999;
} // namespace

// --- the learn call-back ------------------------------------------------------------

KxBallScrewC::LearnCallBackC::LearnCallBackC() : KxCallBackC("GotoLimitAndLearn", 0xFFFFFFFFu) {}

// A failed move ends like a finished one, with the error as its code: no distance is measured, but
// the waiter is still released and the caller still hears of it. The return value is what
// ReflectError() made of the error.
KxErrorT KxBallScrewC::LearnCallBackC::Error(const char* where, KxErrorT error,
                                             const RealSecondsC& time) {
    const KxErrorT reflected = ReflectError(where, error, time);
    CallBackFunction(error);
    return reflected;
}

// Completes a learn move. On success the travel from the recorded start to the present position is
// stored as the switch distance: from 0.010 m to 0.310 m gives 0.300 m, and the same the other way
// round. If reading the position or storing the distance fails, that error replaces the success
// code, so waiter and caller get the result of the learning and not just of the move.
void KxBallScrewC::LearnCallBackC::CallBackFunction(KxErrorT code) {
    if (code == e_NoError) {
        if (!m_pOwner) {
            code = e_NullObjectProvided;
        } else {
            double end = 0.0;
            code = m_pOwner->GetPosition(end);
            if (code == e_NoError)
                code = m_pOwner->SetSwitchDistanceM(GetEvent(), std::fabs(m_StartPositionM - end));
        }
    }
    // The record is taken before the waiter is woken: it may reuse this
    // object at once.
    const bool call = m_bHasCallersCallBack && m_CallersCallBack.pFunction != nullptr;
    const CallBackT caller = m_CallersCallBack;
    // Cleared before the waiter is released, so one learn move calls its caller at most once.
    m_bHasCallersCallBack = false;
    KxCallBackC::CallBackFunction(code);
    // The caller is told last and through the local copy, so a new learn move begun by the woken
    // waiter cannot change who is called.
    if (call) caller.pFunction(code, caller.pVoid);
}

// --- the ball screw ---------------------------------------------------------------

KxBallScrewC::KxBallScrewC(BrakkaUsbC& transport) : BallScrewC(transport) {}

KxBallScrewC::~KxBallScrewC() {
    // The worker ends (and completes a learn move in hand) while this object
    // is still whole.
    StopThreads();
    m_LearnCallBack.m_pOwner = nullptr;
}

double KxBallScrewC::GetMinCurrentOffsetPercent() {
    return BallScrewCurrents::CurrentAsPercentage(0);
}
double KxBallScrewC::GetMaxCurrentOffsetPercent() {
    return BallScrewCurrents::CurrentAsPercentage(7);
}
// Uses the same setting as the maximum, so a change to the top of the range has to be made in both
// places.
double KxBallScrewC::GetDefaultCurrentOffsetPercent() {
    return BallScrewCurrents::CurrentAsPercentage(7);
}

// Asks the device for one condition bit and reports in set whether it came back. On an error set
// keeps its old value, so callers test the return code first.
KxErrorT KxBallScrewC::ReadLimitSwitch(void* hEvent, bool left, bool& set, const char* name) {
    char fn[300];
    FN("ReadLimitSwitch()", fn);
    const SetterstatusBitVectorC mask(left ? SetterstatusBitVectorC::BallScrew_AtLeft
                                           : SetterstatusBitVectorC::BallScrew_AtRight);
    SetterstatusBitVectorC read;
    // The read takes the bits it answers out of the vector it is given, so
    // the bit is judged against a mask of its own.
    SetterstatusBitVectorC wanted = mask;
    const KxErrorT r =
        ReadCondition(hEvent, 2 * m_rTransport.GetMinCommandTimeoutMS(), read, wanted);
    LogModNS::LogInfo(fn, name, static_cast<uint64_t>(mask));
    LogModNS::LogInfo(fn, "Status", r);
    if (r) return r;
    // Other bits may come back with the answer; masking them out leaves just the switch in
    // question to compare.
    SetterstatusBitVectorC both = read;
    both &= mask;
    set = static_cast<uint64_t>(both) == static_cast<uint64_t>(mask);
    return e_NoError;
}

// Plate load is the left limit, the one PARK_AWAY drives to. An unknown position returns before
// atLoad is written, whereas a failed switch read sets it to 0.
KxErrorT KxBallScrewC::IsAtPlateLoad(void* hEvent, int& atLoad) {
    static const char fn[] = "KxBallScrewC::IsAtPlateLoad()";
    if (const KxErrorT r = PositionKnown()) return r;
    bool set = false;
    if (const KxErrorT r = ReadLimitSwitch(hEvent, true, set, "vIsAtPlateLoad")) {
        atLoad = 0;
        return r;
    }
    atLoad = set ? 1 : 0;
    LogModNS::LogInfo(fn, set ? "BallScrew is parked at plate load."
                              : "BallScrew is NOT parked  - at plate load.");
    return e_NoError;
}

// Starts a move if the limit switch is not set already. When this returns e_NoError with moving
// false, no command was given, so no call-back will come and the caller must not wait for one.
KxErrorT KxBallScrewC::ParkAtLimit(void* hEvent, const CallBackT& callBack,
                                   unsigned long& timeOutMS, bool* const moving, bool left) {
    static const char fn[] = "KxBallScrewC::ForcePark()";
    *moving = false;
    bool set = false;
    if (const KxErrorT r = ReadLimitSwitch(hEvent, left, set, "Parked")) return r;
    if (set) {
        LogModNS::LogInfo(fn, "BallScrew is parked.");
        return e_NoError;
    }
    LogModNS::LogInfo(fn, left ? "BallScrew is NOT parked  - calling GotoLimit(TowardsLeft)."
                               : "BallScrew is NOT parked  - calling GotoLimit(TowardsRight).");
    *moving = true;
    // moving is already true here and stays so if the move is refused. The caller needs both the
    // flag and the return code to know whether a call-back can follow.
    return GotoLimit(callBack, left ? Left : Right, timeOutMS);
}

// Home is the right limit, away the left one, and shipping a position compared in metres. A
// successful return means that the screw is there already or that a move has begun; the flag tells
// which.
KxErrorT KxBallScrewC::ForcePark(void* hEvent, const CallBackT& callBack, unsigned long& timeOutMS,
                                 bool* const moving, ParkT park) {
    static const char fn[] = "KxBallScrewC::ForcePark(): ";
    // A caller that gives no flag is not written through a null pointer.
    bool ignored = false;
    bool* const started = moving ? moving : &ignored;
    *started = false;
    switch (park) {
    case PARK_HOME:
        return ParkAtLimit(hEvent, callBack, timeOutMS, started, false);
    case PARK_AWAY:
        return ParkAtLimit(hEvent, callBack, timeOutMS, started, true);
    case PARK_SHIPPING: {
        double p = 0.0;
        if (const KxErrorT r = GetPosition(p)) return r;
        const double target = GetShippingPositionM();
        // Half a millimetre counts as arrived: for a target of 0.1000 m, a screw at 0.1004 m stays
        // where it is and one at 0.1006 m is moved.
        if (std::fabs(p - target) > 0.0005) {
            *started = true;
            LogModNS::LogInfo(fn, "Ballscrew is parking at shipping position:", target);
            return GotoPosition(callBack, target, timeOutMS);
        }
        LogModNS::LogInfo(fn, "Ballscrew is already at shipping position:", p);
        return e_NoError;
    }
    default: {
        std::ostringstream value;
        value << std::hex << static_cast<unsigned>(park);
        LogModNS::LogError(fn, "Invalid opcode for parkOp", value.str());
        return e_BadCommandLineArguments;
    }
    }
}

KxErrorT KxBallScrewC::IsGoodSafety(void*, int& good) {
    good = 1;
    return e_NoError;
}

// GetEeprom() hands over an array that is freed here on success and failure alike. The caller's
// out must hold length bytes and is not written on an error.
KxErrorT KxBallScrewC::ReadEeprom(void* hEvent, uint32_t offset, uint32_t length,
                                  unsigned char* out) {
    unsigned char* buffer = nullptr;
    const KxErrorT r =
        GetEeprom(buffer, 0, offset, length, hEvent, 2 * m_rTransport.GetMinCommandTimeoutMS());
    if (r == e_NoError && buffer)
        for (uint32_t i = 0; i < length; ++i)
            out[i] = buffer[i];
    delete[] buffer;
    return r;
}

KxErrorT KxBallScrewC::WriteEeprom(void* hEvent, uint32_t offset, uint32_t length,
                                   const unsigned char* data) {
    return SetEeprom(data, offset, length, hEvent, 2 * m_rTransport.GetMinCommandTimeoutMS());
}

// Limits count as learned if bit 0 of the flag byte is set and the stored distance is not 0xFFFF.
// A failed read leaves learned as the caller had it.
KxErrorT KxBallScrewC::HasLearnedLimits(void* hEvent, bool& learned) {
    unsigned char flags = 0;
    if (const KxErrorT r = ReadEeprom(hEvent, kLearnedFlagAddress, 1, &flags)) return r;
    if ((flags & 1) == 0) {
        learned = false;
        return e_NoError;
    }
    // An erased EEPROM reads all ones, the flag included: without a stored
    // distance nothing was learned. Its 1.3107 m would put the other switch
    // far beyond the screw's end, and a goto would run into the end at the
    // fast velocity.
    unsigned char distance[2] = {0, 0};
    if (const KxErrorT r = ReadEeprom(hEvent, kSwitchDistanceAddress, 2, distance)) return r;
    learned = !(distance[0] == 0xFF && distance[1] == 0xFF);
    if (!learned)
        LogModNS::LogWarning("KxBallScrewC::HasLearnedLimits()",
                             "Limits flagged learned but the switch distance is erased");
    return e_NoError;
}

// Reads, changes and writes back the whole byte: 0xA6 becomes 0xA7 when learned is true, and 0xA7
// becomes 0xA6 when it is false. A failed read stops before the write, since the other bits would
// otherwise be lost.
KxErrorT KxBallScrewC::SetLearnedLimits(void* hEvent, bool learned) {
    unsigned char flags = 0;
    if (const KxErrorT r = ReadEeprom(hEvent, kLearnedFlagAddress, 1, &flags)) return r;
    flags = static_cast<unsigned char>((flags & ~1u) | (learned ? 1u : 0u));
    return WriteEeprom(hEvent, kLearnedFlagAddress, 1, &flags);
}

// Asking for the distance also refreshes the switch record: a learned value is loaded from the
// EEPROM into it, and the answer is then read from the record. Without learned limits the record
// is left alone and its present separation is returned.
KxErrorT KxBallScrewC::GetSwitchDistanceM(void* hEvent, double& metres) {
    bool learned = false;
    if (const KxErrorT r = HasLearnedLimits(GetEndEvent(), learned)) return r;
    if (learned) {
        unsigned char bytes[2] = {0, 0};
        if (const KxErrorT r = ReadEeprom(hEvent, kSwitchDistanceAddress, 2, bytes)) return r;
        const double d = static_cast<unsigned>(bytes[0] | (bytes[1] << 8)) * DistanceUnit();
        if (const KxErrorT r = BallScrewSwitchRecordsC::Process().SetSwitchSeparation(d)) return r;
    }
    return GetSwitchSeparation(metres);
}

// The EEPROM is written first and the record second, so a failed write leaves the record at the
// old distance. The learned flag is not touched here; SetLearnedLimits() writes it.
KxErrorT KxBallScrewC::SetSwitchDistanceM(void* hEvent, double metres) {
    static const char fn[] = "KxBallScrewC::SetSwitchDistanceM()";
    // A NaN fails every comparison, so the lower limit is tested as "not at least zero", which
    // refuses NaN together with negative distances.
    const double counts = metres * kCountsPerMetre;
    // A distance the 16-bit field cannot hold is refused rather than stored
    // wrapped, and so is all ones, which reads back as erased cells.
    if (!(counts >= 0.0) || counts >= 65535.0) {
        LogModNS::LogError(fn, "switch distance out of range (m)", metres);
        return e_BadCommandLineArguments;
    }
    // The cast drops the fraction: 0.12345 m is about 6172.5 counts and is stored as 6172, or
    // 0x181C, in the bytes 0x1C and 0x18.
    const auto count = static_cast<uint16_t>(counts);
    const unsigned char bytes[2] = {static_cast<unsigned char>(count & 0xFF),
                                    static_cast<unsigned char>(count >> 8)};
    if (const KxErrorT r = WriteEeprom(hEvent, kSwitchDistanceAddress, 2, bytes)) return r;
    return BallScrewSwitchRecordsC::Process().SetSwitchSeparation(metres);
}

// Travel time at the retrace velocity plus ten seconds of margin: 0.5 m at 0.25 m/s gives 2000 +
// 10000 = 12000 ms.
unsigned long KxBallScrewC::GetMaxRetraceTimeoutMS(double metres) {
    return static_cast<unsigned long>(metres / GetRetraceVelocityMperSec() * 1000.0 + 10000.0);
}

KxErrorT KxBallScrewC::GetMaxRetraceTimeoutMS(void* hEvent, unsigned long& ms) {
    double d = 0.0;
    const KxErrorT r = GetSwitchDistanceM(hEvent, d);
    ms = GetMaxRetraceTimeoutMS(d);
    return r;
}

// More than a query: with learned limits, each call loads the stored distance into the switch
// record, which is why the const is cast away. Limits not yet learned do not keep the screw from
// being ready, but a failed EEPROM read does.
int KxBallScrewC::IsReady() const {
    static const char fn[] = "KxBallScrewC::IsReady(): ";
    if (!BallScrewC::IsReady()) return 0;
    auto* self = const_cast<KxBallScrewC*>(this);
    bool learned = false;
    KxErrorT r = self->HasLearnedLimits(self->GetEndEvent(), learned);
    if (r) {
        LogModNS::LogError(fn, "HasLearnedLimits() returned: ", KxErrToStr(r));
        return 0;
    }
    if (learned) {
        double d = 0.0;
        r = self->GetSwitchDistanceM(self->GetEndEvent(), d);
        if (r) {
            LogModNS::LogError(fn, "GetSwitchDistanceM() returned: ", KxErrToStr(r));
            return 0;
        }
        std::ostringstream text;
        text << d * 1000.0 << "mm";
        LogModNS::LogInfo(fn, "Switch distance set to: ", text.str());
    } else {
        LogModNS::LogInfo(fn, "Distance NOT learned, not setting switch distance");
    }
    return 1;
}

// The order matters: the waiter is armed, then the record is filled, then the move starts, because
// the completion may arrive as soon as GotoLimit() accepts and it reads that record. A return of
// e_NoError means the move has begun; the result of the learning comes with the call-back.
KxErrorT KxBallScrewC::GotoLimitAndLearn(const CallBackT& callBack, DirectionT direction,
                                         unsigned long& timeOutMS) {
    double start = 0.0;
    KxErrorT r = GetPosition(start);
    // An unknown position does not prevent learning. The start is then taken as zero, so the
    // distance stored is the size of the end position.
    if (r == e_BallScrew_PositionNotKnown)
        start = 0.0;
    else if (r)
        return r;
    r = m_LearnCallBack.SetWaiting(GetEndEvent(), GetUserCallBackMagic(),
                                   StopAndCallBackImmediately, 120000);
    if (r) return r;
    m_LearnCallBack.m_CallersCallBack = callBack;
    m_LearnCallBack.m_bHasCallersCallBack = true;
    m_LearnCallBack.m_StartPositionM = start;
    m_LearnCallBack.m_pOwner = this;
    r = GotoLimit(m_LearnCallBack, direction, timeOutMS);
    // A refused move reports through the return value alone. The caller's record is dropped so
    // that a later completion cannot call it, and the waiter is freed for the next try.
    if (r) {
        m_LearnCallBack.m_bHasCallersCallBack = false;
        m_LearnCallBack.SetIdle(0);
    }
    return r;
}
