#pragma once
// Version information built into programs and libraries: the texts that a
// version resource held on the system the suite was written for (company,
// product, product version, ...), keyed as that resource keyed them, for
// example "\StringFileInfo\040904B0\ProductVersion".
//
// A program or library declares its texts once, in one source file:
//
//   PLAT_VERSION_INFO(PLAT_VERSION_TEXT("040904B0", "CompanyName", "Corvane Designs")
//                     PLAT_VERSION_TEXT("040904B0", "ProductName", "Plate Suite")
//                     PLAT_VERSION_TEXT("040904B0", "ProductVersion", "4, 0, 2, 0"));
//
// The texts go into the section "plate_version" of the file as key/value
// pairs of zero-terminated texts, so that they are read from the file itself,
// from any program, without loading it. A file without that section has no
// version information.
#include <cstdint>
#include <map>
#include <string>

#define PLAT_VERSION_TEXT(lang, key, value) "\\StringFileInfo\\" lang "\\" key "\0" value "\0"
#define PLAT_VERSION_CAT2(a, b) a##b
#define PLAT_VERSION_CAT(a, b) PLAT_VERSION_CAT2(a, b)
#define PLAT_VERSION_INFO(texts)                                                                   \
    [[gnu::used, gnu::section("plate_version")]] static const char PLAT_VERSION_CAT(               \
        plat_version_info_, __COUNTER__)[] = texts

namespace plat {

// The size in bytes of the file's version information; 0 when it has none
// or cannot be read (last error set: 2 missing file, 5 not readable, 13 not
// a program or library of this machine).
uint32_t version_info_size(const std::string& file);

// All texts of the file's version information (empty when it has none).
// Reading is bounded by the file: a damaged file gives what it holds
// intact, or nothing.
bool version_info(const std::string& file, std::map<std::string, std::string>& texts);

// One text, looked up by its full key; false when missing.
bool version_query(const std::string& file, const std::string& key, std::string& value);

} // namespace plat
