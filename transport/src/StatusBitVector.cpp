// The status bit vector.
#include "StatusBitVector.h"

// Keeps status flags in one 64-bit word and prints them by index, with GetAllBitsIndex as the
// exclusive upper bound for both the mask and the printer.
void StatusBitVectorC::Set(const StatusBitIndexT& index, bool on) {
    // Mend: an index past the 64 bits is ignored; the shift would be undefined.
    if (index >= 64) return;
    const uint64_t bit = uint64_t{1} << index;
    m_Bits = on ? (m_Bits | bit) : (m_Bits & ~bit);
}

uint64_t StatusBitVectorC::GetAllBitsMask() const {
    const unsigned n = GetAllBitsIndex();
    // A shift by 64 would be undefined, so a full word is handled apart. For n = 5 the mask is
    // 0x1F.
    if (n >= 64) return ~uint64_t{0};
    return (uint64_t{1} << n) - 1;
}

std::ostream& StatusBitVectorC::Format(std::ostream& os, const StatusBitVectorC& value,
                                       const StatusBitVectorC& mask) {
    const unsigned n = value.GetAllBitsIndex();
    bool first = true;
    // Index 0 is not printed. With bits 1 and 2 set, a mask of bit 1 alone and n = 3, the text is
    // "T(1)+!!(2)!!".
    for (unsigned i = 1; i < n && i < 64; ++i) {
        const StatusBitIndexT index = static_cast<StatusBitIndexT>(i);
        if (mask[index]) {
            os << (first ? "" : "+") << (value[index] ? "T" : "F") << "(" << i << ")";
            first = false;
        } else if (value[index]) {
            os << (first ? "" : "+") << "!!(" << i << ")!!";
            first = false;
        }
    }
    return os;
}

std::ostream& operator<<(std::ostream& os, const StatusBitVectorC& bits) {
    // With the value as its own mask, only set bits appear, each as T.
    return StatusBitVectorC::Format(os, bits, bits);
}
