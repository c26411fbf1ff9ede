/*
 * Moves 32-bit and 64-bit words between byte buffers of any alignment and integers, first byte
 * most significant; the unconditional swaps presume a little-endian machine.
 */
#pragma once
// Byte helpers shared by the coders.
#include <cstdint>
#include <cstring>

namespace sq2 {

inline uint64_t loadBigEndian64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}

inline void storeBigEndian32(uint8_t* p, uint32_t v) {
    v = __builtin_bswap32(v);
    std::memcpy(p, &v, 4);
}

inline void storeBigEndian64(uint8_t* p, uint64_t v) {
    v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
}

} // namespace sq2
