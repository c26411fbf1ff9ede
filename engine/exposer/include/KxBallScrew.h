#pragma once
// KxBallScrewC: the engine's ball screw as the control-object provider makes
// it: a BallScrewC with parking (home = right-hand limit, away = left-hand
// limit = plate load, shipping position), the learned-limits flag and the
// switch distance kept in the ball screw's EEPROM window, a readiness test
// that loads the learned switch distance, and a move to a limit that learns
// the distance travelled.
//
// EEPROM (offsets in the ball screw's window): 0xFE bit 0 limits learned
// (the other bits are kept); 0x20 two bytes, little-endian, the switch
// distance in 20 um counts.
//
// The switch separation is the process-wide one of the ball screws; reading
// the learned distance, writing it and a finished learn move set it.
#include <cstdint>

#include "BallScrew.h"
#include "ErrorReflector.h"
#include "KxCallBack.h"

class KxBallScrewC : public BallScrewC {
public:
    enum ParkT : int32_t { PARK_HOME = 0, PARK_SHIPPING = 2, PARK_AWAY = 3 };

    // The completion of GotoLimitAndLearn: stores |start - end| as the switch
    // distance, wakes a waiter and calls the caller's record.
    class LearnCallBackC : public KxCallBackC, public ErrorListenerC {
    public:
        LearnCallBackC();
        KxErrors::KxErrorT Error(const char* where, KxErrors::KxErrorT error,
                                 const RealSecondsC& time) override;

        // A copy of the caller's record (the caller need not keep it).
        CallBackT m_CallersCallBack{};
        bool m_bHasCallersCallBack = false;
        double m_StartPositionM = 0.0;
        KxBallScrewC* m_pOwner = nullptr;

    protected:
        void CallBackFunction(KxErrors::KxErrorT result) override;
    };

    explicit KxBallScrewC(BrakkaUsbC& transport);
    ~KxBallScrewC() override;

    // atLoad = 1 when the carriage stands at the left-hand limit.
    KxErrors::KxErrorT IsAtPlateLoad(void* hEvent, int& atLoad);
    // *moving tells whether a motion was started; its completion then comes
    // through callBack, and timeOutMS holds its time-out. 2006 for a park
    // type other than 0, 2 or 3.
    KxErrors::KxErrorT ForcePark(void* hEvent, const CallBackT& callBack, unsigned long& timeOutMS,
                                 bool* const moving, ParkT park);
    KxErrors::KxErrorT IsGoodSafety(void* hEvent, int& good);
    KxErrors::KxErrorT HasLearnedLimits(void* hEvent, bool& learned);
    KxErrors::KxErrorT SetLearnedLimits(void* hEvent, bool learned);
    KxErrors::KxErrorT GetSwitchDistanceM(void* hEvent, double& metres);
    KxErrors::KxErrorT SetSwitchDistanceM(void* hEvent, double metres);
    static unsigned long GetMaxRetraceTimeoutMS(double metres);
    KxErrors::KxErrorT GetMaxRetraceTimeoutMS(void* hEvent, unsigned long& ms);
    KxErrors::KxErrorT GotoLimitAndLearn(const CallBackT& callBack,
                                         BallScrewC::DirectionT direction,
                                         unsigned long& timeOutMS);
    int IsReady() const override;

    static double GetMaximumDefaultTravelM() { return 0.55; }
    static double GetMinCurrentOffsetPercent();
    static double GetMaxCurrentOffsetPercent();
    static double GetDefaultCurrentOffsetPercent();

    // The limit switch bit (BallScrew_AtLeft or BallScrew_AtRight) of the
    // ball screw's status.
    KxErrors::KxErrorT ReadLimitSwitch(void* hEvent, bool left, bool& set, const char* name);

private:
    KxErrors::KxErrorT ReadEeprom(void* hEvent, uint32_t offset, uint32_t length,
                                  unsigned char* out);
    KxErrors::KxErrorT WriteEeprom(void* hEvent, uint32_t offset, uint32_t length,
                                   const unsigned char* data);
    KxErrors::KxErrorT ParkAtLimit(void* hEvent, const CallBackT& callBack,
                                   unsigned long& timeOutMS, bool* const moving, bool left);

    LearnCallBackC m_LearnCallBack;
};
