#pragma once
// A set of up to 64 status bits indexed by StatusBitIndexT. A derived class
// names its bits and tells how many it uses (GetAllBitsIndex); the base
// knows nothing of their meaning. Devices report their condition as two such
// vectors: a value and a mask of the bits that are meaningful.
#include <cstdint>
#include <ostream>

class StatusBitVectorC {
public:
    // A derived class names its indexes as values of this type.
    enum StatusBitIndexT : uint32_t {};

    StatusBitVectorC() = default;
    StatusBitVectorC(const uint64_t& bits) : m_Bits(bits) {}
    // Only bit `index` set; an index of 64 or more gives the empty vector.
    StatusBitVectorC(const StatusBitIndexT& index)
        : m_Bits(index < 64 ? uint64_t{1} << index : 0) {}
    StatusBitVectorC(const StatusBitVectorC&) = default;
    StatusBitVectorC& operator=(const StatusBitVectorC&) = default;
    virtual ~StatusBitVectorC() = default;

    operator uint64_t() const { return m_Bits; }

    // False for an index of 64 or more.
    bool operator[](const StatusBitIndexT& index) const {
        return index < 64 && ((m_Bits >> index) & 1) != 0;
    }
    void Set(const StatusBitIndexT& index, bool on);
    void Reset(const StatusBitIndexT& index) { Set(index, false); }

    // The bits XOR the all-bits mask of this object's class.
    StatusBitVectorC operator~() const { return StatusBitVectorC(m_Bits ^ GetAllBitsMask()); }
    bool operator==(const StatusBitVectorC& other) const { return m_Bits == other.m_Bits; }
    bool operator!=(const StatusBitVectorC& other) const { return m_Bits != other.m_Bits; }
    StatusBitVectorC& operator&=(const StatusBitVectorC& other) {
        m_Bits &= other.m_Bits;
        return *this;
    }
    StatusBitVectorC& operator|=(const StatusBitVectorC& other) {
        m_Bits |= other.m_Bits;
        return *this;
    }

    // Lists bits 1 .. n-1 of `value` (n = value's GetAllBitsIndex): "T(i)" or
    // "F(i)" for a bit of the mask, "!!(i)!!" for a set bit outside it, joined
    // by "+".
    static std::ostream& Format(std::ostream& os, const StatusBitVectorC& value,
                                const StatusBitVectorC& mask);

    // One past the last valid bit: the number of bits the class uses.
    virtual StatusBitIndexT GetAllBitsIndex() const { return StatusBitIndexT(0); }

protected:
    // 2^GetAllBitsIndex() - 1 in 64 bits.
    uint64_t GetAllBitsMask() const;

    uint64_t m_Bits = 0;
};

std::ostream& operator<<(std::ostream& os, const StatusBitVectorC& bits);
