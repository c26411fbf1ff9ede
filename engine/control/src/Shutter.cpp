/*
 * Two control objects that finish their work inside Set(): the call back is made before Set()
 * returns, and both accept nothing but CallBackImmediately. ShutterC records the requested
 * position and answers from that record. OffsetTimerC checks four laser settings, packs them into
 * one page and sends it, and keeps them as shared targets so that the single-value setters can
 * fill in the rest. A stored call back marks an object as busy for the next Set().
 */
#include "Shutter.h"

#include <cmath>
#include <sstream>

#include "EngineLocks.h"
#include "LogMod.h"
#include "Spinner.h"
#include "SystemCalls.h"

using namespace BrakkaUsbStuff;
using KxErrors::KxErrorT;

namespace {
constexpr unsigned long kInfinite = 0xFFFFFFFFul;
// Written back to the caller when it passes a time-out of 0.
constexpr unsigned long kDefaultTimeOutMS = 5000;
} // namespace

// --- ShutterC --------------------------------------------------------------

ShutterC::ShutterC(BrakkaUsbC& transport)
    : CallBackC(), BrakkaControlObjectC(transport, 0xFC80, 256, "ShutterC", "USB") {
    LogModNS::LogInfo("ShutterC::ShutterC()", "Called");
    m_hMutex = CreateMutexA("ShutterC::ShutterC()", nullptr, false, nullptr);
    // The object still comes into being without its mutex; m_bBroken then makes Set() refuse
    // before it touches the lock.
    if (!m_hMutex) {
        LogModNS::LogError("ShutterC::ShutterC()", "Missing a vital ingredient");
        m_bBroken = true;
    }
}

ShutterC::~ShutterC() {
    LogModNS::LogInfo("ShutterC::~ShutterC()", "Called");
    CloseHandle("ShutterC::~ShutterC()", m_hMutex);
}

KxErrorT ShutterC::MapCallBackError(CallBackErrorT error) const {
    // Taken by position, so the order must stay that of CallBackCodesT.
    static constexpr CallBackCodesT codes{
        KxErrors::e_Shutter_BadMagic,        KxErrors::e_Shutter_NoEventProvided,
        KxErrors::e_Shutter_BadEvent,        KxErrors::e_Shutter_NoCallBackFunctionProvided,
        KxErrors::e_Shutter_BadSignalAction, KxErrors::e_Shutter_AlreadyHaveCallBack};
    return MapCallBackErrorTo("ShutterC::MapCallBackError()", error, codes);
}

KxErrorT ShutterC::Set(const CallBackT& callBack, bool open, unsigned long& dwTimeOutMS) {
    static const char* const where = "ShutterC::Set()";
    if (m_bBroken) return KxErrors::e_Shutter_DeviceBroken;
    KX_CRITICAL_SECTION(lock, m_hMutex, kInfinite);
    if (!lock.IsGood()) return lock.Refused();
    KxErrorT rc = Acceptable(callBack);
    if (rc) {
        LogModNS::LogError(where, "Bad call back", callBack);
        return rc;
    }
    if (callBack.Action != CallBackImmediately) {
        LogModNS::LogError(where, "Bad action", callBack.Action);
        return KxErrors::e_Shutter_BadSignalAction;
    }
    if (CallBackIsSet()) return KxErrors::e_Shutter_AlreadyHaveCallBack;
    SetCallBack(callBack);
    m_bOpen = open;
    if (dwTimeOutMS == 0) dwTimeOutMS = kDefaultTimeOutMS;
    if (KxIsValidLevel(6)) LogModNS::LogInfo(where, "Result", 0);
    // Called with the lock still held and before Set() returns, so the caller must be ready for
    // the result before it asks.
    DoCallBack(KxErrors::e_NoError);
    return KxErrors::e_NoError;
}

// A successful answer is one of two position codes and not e_NoError. It tells the position last
// requested, as no position is read from the device.
KxErrorT ShutterC::GetStatus(unsigned long, void*) {
    if (m_bBroken) return KxErrors::e_Shutter_DeviceBroken;
    const KxErrorT rc = m_rTransport.BrakkaIsReady();
    if (rc) return rc;
    return m_bOpen ? KxErrors::e_Shutter_Open : KxErrors::e_Shutter_Closed;
}

KxErrorT ShutterC::GetStatusStr(void* event, std::ostream& out) {
    const KxErrorT rc = GetStatus(0, event);
    out << KxErrToStr(rc);
    return rc;
}

int ShutterC::IsReady() const {
    return !m_bBroken && m_rTransport.IsReady() ? 1 : 0;
}

KxErrorT ShutterC::ReadCondition(void*, unsigned long, SetterstatusBitVectorC& value,
                                 SetterstatusBitVectorC& wanted) {
    const SetterstatusBitVectorC mine = SetterstatusBitVectorC::Of(
        {SetterstatusBitVectorC::Cover_Open, SetterstatusBitVectorC::Shutter_Open,
         SetterstatusBitVectorC::Shutter_Broken});
    if (!wanted.AnyOf(mine)) return KxErrors::e_NoError;
    value &= ~mine;
    // The port read serves only Cover_Open, but it comes first: if it fails, the shutter bits too
    // stay cleared in value. A clear port bit means that the cover is open.
    IoPortsPageT io{};
    const KxErrorT rc = m_rTransport.GetIoPortsPage(io);
    if (rc) {
        LogModNS::LogError("ShutterC::ReadCondition()", "GetIoPortsPage()", rc);
        return rc;
    }
    value.Set(SetterstatusBitVectorC::Shutter_Open, m_bOpen);
    value.Set(SetterstatusBitVectorC::Shutter_Broken, m_bBroken);
    value.Set(SetterstatusBitVectorC::Cover_Open, !io.Bit(0, 7));
    return KxErrors::e_NoError;
}

// --- OffsetTimerC ----------------------------------------------------------

double OffsetTimerC::m_TargetTimingOffsetInDegrees = 0.0;
// Static, like the timing offset above, so all OffsetTimerC objects share one set of targets, and
// what Set() stored through one is used by the single-value setters of another.
uint8_t OffsetTimerC::m_TargetVideoPrecompensation = 0;
int8_t OffsetTimerC::m_TargetPixelBalance = 0;
uint8_t OffsetTimerC::m_TargetDiodeDischarge = 2;

OffsetTimerC::OffsetTimerC(BrakkaUsbC& transport)
    : CallBackC(),
      BrakkaControlObjectC(transport, 0xFC80, 0, "OffsetTimerC", "Laser part of carriaqe") {
    LogModNS::LogInfo("OffsetTimerC::OffsetTimerC()", "Called");
    m_hMutex = CreateMutexA("OffsetTimerC::OffsetTimerC()", nullptr, false, nullptr);
    if (!m_hMutex) {
        LogModNS::LogError("OffsetTimerC::OffsetTimerC()", "Missing a vital ingredient");
        m_bBroken = true;
    }
}

OffsetTimerC::~OffsetTimerC() {
    LogModNS::LogInfo("OffsetTimerC::~OffsetTimerC()", "Called");
    CloseHandle("OffsetTimerC::~OffsetTimerC()", m_hMutex);
}

KxErrorT OffsetTimerC::MapCallBackError(CallBackErrorT error) const {
    static constexpr CallBackCodesT codes{
        KxErrors::e_OffsetTimer_BadMagic,        KxErrors::e_OffsetTimer_NoEventProvided,
        KxErrors::e_OffsetTimer_BadEvent,        KxErrors::e_OffsetTimer_NoCallBackFunctionProvided,
        KxErrors::e_OffsetTimer_BadSignalAction, KxErrors::e_OffsetTimer_AlreadyHaveCallBack};
    return MapCallBackErrorTo("OffsetTimerC::MapCallBackError()", error, codes);
}

// Turns the angle's share of a full turn into the nearest sector: 90 degrees is a quarter of the
// sectors. Set() tests the angle beforehand, because std::lround gives no usable result for NaN or
// for values too large for a long.
unsigned int OffsetTimerC::MapAngleToSector(double degrees) {
    LogModNS::ReportUntestedOnce([] {}, __FILE__, __LINE__);
    return static_cast<unsigned int>(
        std::lround(SpinnerC::GetSectorsPerRevolution() * degrees / 360.0));
}

KxErrorT OffsetTimerC::Set(const CallBackT& callBack, const double& offset,
                           const uint8_t& precompensation, const int8_t& balance,
                           const uint8_t& discharge, unsigned long& dwTimeOutMS) {
    // Ranges are tested first, then the call back is stored under the lock. The lock is released
    // before the page is built and sent; from then on the stored call back is what makes a second
    // Set() fail with e_OffsetTimer_AlreadyHaveCallBack.
    static const char* const where = "OffsetTimerC::Set()";
    if (m_bBroken) return KxErrors::e_OffsetTimer_DeviceBroken;
    // Mends undefined arithmetic: a non-finite offset fails the range test
    // too (the sector's rounding of NaN is undefined).
    if (!(offset >= -360.0 && offset <= 360.0)) {
        LogModNS::LogError(where, "TimingOffsetInDegrees is out of range", offset);
        return KxErrors::e_OffsetTimer_BadParameter;
    }
    // This limit and the two below are those of the page's bit fields: five bits give 0 to 31,
    // four signed bits -8 to 7 and three bits 0 to 7.
    if (precompensation > 31) {
        LogModNS::LogError(where, "VideoPrecompensation is too big", unsigned{precompensation});
        return KxErrors::e_OffsetTimer_BadParameter;
    }
    if (balance < -8 || balance > 7) {
        LogModNS::LogError(where, "PixelBalance is out of range", int{balance});
        return KxErrors::e_OffsetTimer_BadParameter;
    }
    if (discharge > 7) {
        LogModNS::LogError(where, "DiodeDischarge is too big", unsigned{discharge});
        return KxErrors::e_OffsetTimer_BadParameter;
    }
    {
        KX_CRITICAL_SECTION(lock, m_hMutex, kInfinite);
        if (!lock.IsGood()) return lock.Refused();
        KxErrorT rc = Acceptable(callBack);
        if (rc) {
            LogModNS::LogError(where, "Bad call back", callBack);
            return rc;
        }
        if (callBack.Action != CallBackImmediately) {
            LogModNS::LogError(where, "Bad action", callBack.Action);
            return KxErrors::e_OffsetTimer_BadSignalAction;
        }
        if (CallBackIsSet()) return KxErrors::e_OffsetTimer_AlreadyHaveCallBack;
        // Asked before the call back is stored, so a refusal leaves nothing to clear.
        if ((rc = m_rTransport.BrakkaIsReady())) return rc;
        SetCallBack(callBack);
    }
    m_TargetTimingOffsetInDegrees = offset;
    m_TargetVideoPrecompensation = precompensation;
    m_TargetPixelBalance = balance;
    m_TargetDiodeDischarge = discharge;
    if (dwTimeOutMS == 0) dwTimeOutMS = kDefaultTimeOutMS;
    const unsigned int sector = MapAngleToSector(offset);
    LaserSetUpPageT page{};
    page.b[0] = static_cast<uint8_t>(sector & 0x7F);
    page.b[1] = static_cast<uint8_t>(precompensation & 0x1F);
    // A negative balance is kept in four bits as two's complement: -3 becomes 0x0D, and the
    // read-back below sees bit 0x08 set and gets 13 - 16 = -3.
    page.b[2] = static_cast<uint8_t>(balance & 0x0F);
    page.b[3] = static_cast<uint8_t>(discharge & 0x07);
    const int readBalance = (page.b[2] & 0x08) ? int(page.b[2]) - 16 : int(page.b[2]);
    // The earlier range tests cover three of the values, so it is the sector that can fail here:
    // 200 & 0x7F is 72, which differs, and the request is refused. Clearing the call back keeps it
    // from blocking the next Set().
    if (page.b[0] != sector || page.b[1] != precompensation || readBalance != balance ||
        page.b[3] != discharge) {
        std::ostringstream text;
        text << page << "\nCalibrationPulse=" << sector
             << "\nVideoPrecompensation=" << unsigned{precompensation}
             << "\nPixelBalance=" << int{balance} << "\nDiodeDischarge=" << unsigned{discharge};
        LogModNS::LogError(where, "Bad LaserSetUpPage: ", text.str());
        ClearCallBack();
        return KxErrors::e_OffsetTimer_BadParameter;
    }
    const KxErrorT rc = m_rTransport.SetLaserSetUpPage(page);
    if (rc) LogModNS::LogError(where, "SetLaserSetUpPage()", rc);
    // A failed write is told through the call back alone; e_NoError from Set() means that the call
    // back was made, not that the device took the page.
    DoCallBack(rc);
    return KxErrors::e_NoError;
}

// The single-value setters: the other settings as they stand, and a
// refusal logged under the setter's name.
KxErrorT OffsetTimerC::SetLogged(const char* where, const CallBackT& callBack, double offset,
                                 uint8_t precompensation, int8_t balance, uint8_t discharge,
                                 unsigned long& dwTimeOutMS) {
    const KxErrorT rc = Set(callBack, offset, precompensation, balance, discharge, dwTimeOutMS);
    if (rc) LogModNS::LogError(where, "Set()", rc);
    return rc;
}

// The page carries all four settings together, so the three not given are sent again from the
// stored targets.
KxErrorT OffsetTimerC::Set(const CallBackT& callBack, const double& offset,
                           unsigned long& dwTimeOutMS) {
    return SetLogged("OffsetTimerC::Set()", callBack, offset, m_TargetVideoPrecompensation,
                     m_TargetPixelBalance, m_TargetDiodeDischarge, dwTimeOutMS);
}

KxErrorT OffsetTimerC::SetVideoPrecompensation(const CallBackT& callBack, const uint8_t& value,
                                               unsigned long& dwTimeOutMS) {
    return SetLogged("OffsetTimerC::SetVideoPrecompensation()", callBack,
                     m_TargetTimingOffsetInDegrees, value, m_TargetPixelBalance,
                     m_TargetDiodeDischarge, dwTimeOutMS);
}

KxErrorT OffsetTimerC::SetPixelBalance(const CallBackT& callBack, const int8_t& value,
                                       unsigned long& dwTimeOutMS) {
    return SetLogged("OffsetTimerC::SetPixelBalance()", callBack, m_TargetTimingOffsetInDegrees,
                     m_TargetVideoPrecompensation, value, m_TargetDiodeDischarge, dwTimeOutMS);
}

KxErrorT OffsetTimerC::SetDiodeDischarge(const CallBackT& callBack, const uint8_t& value,
                                         unsigned long& dwTimeOutMS) {
    return SetLogged("OffsetTimerC::SetDiodeDischarge()", callBack, m_TargetTimingOffsetInDegrees,
                     m_TargetVideoPrecompensation, m_TargetPixelBalance, value, dwTimeOutMS);
}

// Says whether the transport is ready and nothing about the settings; they are not read back from
// the device.
KxErrorT OffsetTimerC::GetStatus(unsigned long, void*) {
    if (m_bBroken) return KxErrors::e_OffsetTimer_StateMachineBroken;
    return m_rTransport.BrakkaIsReady();
}

KxErrorT OffsetTimerC::GetStatusStr(void* event, std::ostream& out) {
    const KxErrorT rc = GetStatus(0, event);
    out << KxErrToStr(rc);
    return rc;
}
