#pragma once
// The engine's thirteen status bits. Control objects answer the bits they
// own through ReadCondition (event, time-out, value, wanted); the complement
// of an engine vector never sets a bit above 12.
#include <cstdint>
#include <initializer_list>
#include <ostream>

#include "StatusBitVector.h"

class SetterstatusBitVectorC : public StatusBitVectorC {
public:
    static constexpr StatusBitIndexT BallScrew_AtLeft = StatusBitIndexT(0);
    static constexpr StatusBitIndexT BallScrew_AtRight = StatusBitIndexT(1);
    static constexpr StatusBitIndexT BallScrew_Stable = StatusBitIndexT(2);
    static constexpr StatusBitIndexT Cover_Open = StatusBitIndexT(3);
    static constexpr StatusBitIndexT Laser_Ready = StatusBitIndexT(4);
    static constexpr StatusBitIndexT Laser_Broken = StatusBitIndexT(5);
    static constexpr StatusBitIndexT Spinner_Ready = StatusBitIndexT(6);
    static constexpr StatusBitIndexT Spinner_Slow = StatusBitIndexT(7);
    static constexpr StatusBitIndexT Spinner_Stopped = StatusBitIndexT(8);
    static constexpr StatusBitIndexT Spinner_Broken = StatusBitIndexT(9);
    static constexpr StatusBitIndexT Shutter_Open = StatusBitIndexT(10);
    static constexpr StatusBitIndexT Shutter_Broken = StatusBitIndexT(11);
    static constexpr StatusBitIndexT Vacuum_On = StatusBitIndexT(12);
    static constexpr StatusBitIndexT AllBits = StatusBitIndexT(13);

    SetterstatusBitVectorC() = default;
    SetterstatusBitVectorC(const uint64_t& bits) : StatusBitVectorC(bits) {}
    SetterstatusBitVectorC(const StatusBitIndexT& index) : StatusBitVectorC(index) {}
    SetterstatusBitVectorC(const SetterstatusBitVectorC&) = default;
    SetterstatusBitVectorC& operator=(const SetterstatusBitVectorC&) = default;

    StatusBitIndexT GetAllBitsIndex() const override { return AllBits; }

    // The vector of the bits given (a device's own condition bits).
    static SetterstatusBitVectorC Of(std::initializer_list<StatusBitIndexT> bits) {
        SetterstatusBitVectorC vector;
        for (StatusBitIndexT bit : bits)
            vector |= SetterstatusBitVectorC(bit);
        return vector;
    }
    // Whether any bit of `bits` is set here (a read asks for a device's bits).
    bool AnyOf(const SetterstatusBitVectorC& bits) const {
        return (static_cast<uint64_t>(*this) & static_cast<uint64_t>(bits)) != 0;
    }
};

// The bit's name, or null for an index without one.
const char* StatusBitIndexToString(const StatusBitVectorC::StatusBitIndexT& index);
// The name, or "Unknown (SetterstatusBitVectorC::StatusBitIndexT)" followed
// at once by the index in decimal for an index without one.
std::ostream& operator<<(std::ostream& os, const StatusBitVectorC::StatusBitIndexT& index);
