#pragma once
// Single registry values under a key path that is created on demand, with an
// optional copy of each value that is about to change.
//
// Texts are REG_SZ values whose size is the text's length (no terminator is
// stored); numbers are REG_DWORD. With the keep flag, a value that is about
// to change is first copied, with its own type, to the name followed by the
// first free decimal number ("Name0", "Name1", ...); a text equal to the new
// one apart from letter case, or the same number, is left alone. All return
// 1 on success and 0 on failure.
#include <cstdint>

#include "platform/registry.h"

namespace kxsup {

int32_t SetRegistryString(plat::HKEY hive, const char* keyPath, const char* valueName,
                          const char* text, int32_t keep);
int32_t SetRegistryDword(plat::HKEY hive, const char* keyPath, const char* valueName,
                         uint32_t value, int32_t keep);
// The text into `buffer` of `size` bytes, always terminated; 0 when the
// value is missing, is not a text, or does not fit with its terminator.
int32_t GetRegistryString(plat::HKEY hive, const char* keyPath, const char* valueName, char* buffer,
                          uint32_t size);
// 0 when the value is missing or not a 4-byte number.
int32_t GetRegistryDword(plat::HKEY hive, const char* keyPath, const char* valueName,
                         uint32_t* value);

} // namespace kxsup
