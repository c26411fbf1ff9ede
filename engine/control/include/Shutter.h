/*
 * Declares two device control objects built on the same two bases: one gives them call-back
 * handling, the other the common control interface reached through a transport. A client passes a
 * call-back and a time-out by reference to a setting call, and can ask for the state later through
 * GetStatus or GetStatusStr. The commanded shutter state belongs to one object, while the laser
 * settings are static and can be read without an object.
 */
#pragma once
// ShutterC keeps the commanded state of the exposure shutter and answers
// the shutter and cover conditions; OffsetTimerC writes the laser set-up
// page (timing offset of the line start, video precompensation, pixel
// balance, diode discharge). Neither has a thread: both complete the
// caller's call-back before their operation returns.
#include <cstdint>
#include <ostream>

#include "BrakkaControlObject.h"
#include "CallBack.h"
#include "SetterstatusBitVector.h"

class ShutterC : public CallBackC, public BrakkaControlObjectC {
public:
    static constexpr uint64_t kCallBackMagic = 0x5348555454455201ull;

    explicit ShutterC(BrakkaUsbC& transport);
    ~ShutterC() override;

    // The call-back runs before this returns, so whatever it reads must be set up before the call,
    // not after the return value has been looked at.
    KxErrors::KxErrorT Set(const CallBackT& callBack, bool open, unsigned long& dwTimeOutMS);
    // Takes no call-back: the answer comes back through the two vectors, which are references, and
    // the return value carries just the error.
    KxErrors::KxErrorT ReadCondition(void* event, unsigned long timeOutMS,
                                     SetterstatusBitVectorC& value, SetterstatusBitVectorC& wanted);
    KxErrors::KxErrorT GetStatus(unsigned long what, void* event) override;
    KxErrors::KxErrorT GetStatusStr(void* event, std::ostream& out) override;
    // Nothing is left running once a call has returned, so there is nothing to stop. This leaves
    // m_bOpen as it is and does not close the shutter.
    KxErrors::KxErrorT Stop() override { return KxErrors::e_NoError; }
    int IsReady() const override;

    uint64_t GetUserCallBackMagic() const override { return kCallBackMagic; }
    const char* MyName() const override { return "Shutter"; }
    KxErrors::KxErrorT MapCallBackError(CallBackErrorT error) const override;

    // Gives the stored flag without taking m_hMutex or asking the board.
    bool IsOpen() const { return m_bOpen; }

private:
    KxHandle m_hMutex = nullptr;
    bool m_bOpen = false;
    bool m_bBroken = false;
};

class OffsetTimerC : public CallBackC, public BrakkaControlObjectC {
public:
    static constexpr uint64_t kCallBackMagic = 0x4F46465345545401ull;

    explicit OffsetTimerC(BrakkaUsbC& transport);
    ~OffsetTimerC() override;

    KxErrors::KxErrorT Set(const CallBackT& callBack, const double& timingOffsetInDegrees,
                           const uint8_t& videoPrecompensation, const int8_t& pixelBalance,
                           const uint8_t& diodeDischarge, unsigned long& dwTimeOutMS);
    KxErrors::KxErrorT Set(const CallBackT& callBack, const double& timingOffsetInDegrees,
                           unsigned long& dwTimeOutMS);
    KxErrors::KxErrorT SetVideoPrecompensation(const CallBackT& callBack, const uint8_t& value,
                                               unsigned long& dwTimeOutMS);
    // The value is signed, from -128 to 127, unlike the two unsigned byte settings. An int of 200
    // passed here would arrive as -56.
    KxErrors::KxErrorT SetPixelBalance(const CallBackT& callBack, const int8_t& value,
                                       unsigned long& dwTimeOutMS);
    KxErrors::KxErrorT SetDiodeDischarge(const CallBackT& callBack, const uint8_t& value,
                                         unsigned long& dwTimeOutMS);

    KxErrors::KxErrorT GetStatus(unsigned long what, void* event) override;
    KxErrors::KxErrorT GetStatusStr(void* event, std::ostream& out) override;
    KxErrors::KxErrorT Stop() override { return KxErrors::e_NoError; }
    // A constant: neither m_bBroken nor the transport is consulted.
    int IsReady() const override { return 1; }

    uint64_t GetUserCallBackMagic() const override { return kCallBackMagic; }
    const char* MyName() const override { return "OffsetTimer"; }
    KxErrors::KxErrorT MapCallBackError(CallBackErrorT error) const override;

    // The class-wide settings (shared by every offset timer).
    static double GetTargetTimingOffsetInDegrees() { return m_TargetTimingOffsetInDegrees; }
    static uint8_t GetTargetVideoPrecompensation() { return m_TargetVideoPrecompensation; }
    static int8_t GetTargetPixelBalance() { return m_TargetPixelBalance; }
    static uint8_t GetTargetDiodeDischarge() { return m_TargetDiodeDischarge; }

    // Spinner sectors (125 a revolution) for an angle, to the nearest
    // integer, halves away from zero.
    static unsigned int MapAngleToSector(double degrees);

private:
    // Takes all four settings together, whereas a public single-setting call brings just one of
    // them.
    KxErrors::KxErrorT SetLogged(const char* where, const CallBackT& callBack, double offset,
                                 uint8_t precompensation, int8_t balance, uint8_t discharge,
                                 unsigned long& dwTimeOutMS);

    KxHandle m_hMutex = nullptr;
    bool m_bBroken = false;

    // Being static, the four targets outlive each offset timer and need one definition in a source
    // file.
    static double m_TargetTimingOffsetInDegrees;
    static uint8_t m_TargetVideoPrecompensation;
    static int8_t m_TargetPixelBalance;
    static uint8_t m_TargetDiodeDischarge;
};
