#pragma once
// The run-length code of spilled lines. Escape byte 0xAA:
//   b (not 0xAA)          one byte b
//   0xAA c (c = 0..2)     c + 1 bytes of 0xAA
//   0xAA c v (3..254)     c + 1 bytes of v
//   0xAA 0xFF lo hi v     256 * (hi + 1) + lo bytes of v
// The code of n bytes never takes more than 2 * n bytes.
#include <cstddef>
#include <cstdint>

namespace pixio2 {

constexpr uint8_t kSpillEscape = 0xAA;
constexpr uint32_t kSpillLongestRun = 65791;

// Codes `size` bytes into `code` (room for 2 * size bytes); returns the length.
std::size_t WriteCompressedCache(const uint8_t* line, std::size_t size, uint8_t* code);
// Expands exactly `size` bytes; false when the code does not hold them.
bool ReadCompressedCache(const uint8_t* code, std::size_t codeSize, uint8_t* line,
                         std::size_t size);

} // namespace pixio2
