#pragma once
// Profile ("ini") files: "[section]" lines followed by "key=value" lines.
// Section and key names are matched without regard to ASCII case; blanks and
// tabs around names and values are ignored, and a value enclosed in a pair of
// double or single quotes loses them. Lines of any other form are kept but
// mean nothing. Readers accept LF, CR LF and CR CR LF line ends; writers write
// CR LF.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plat {

// The value of section/key in `text` (the content of a profile file), or
// false when there is none.
bool profile_find(std::string_view text, std::string_view section, std::string_view key,
                  std::string& value);

// Copies the value of section/key from the file, or `defaultValue` (null: the
// empty text; trailing blanks removed) when the file, the section or the key
// is missing, into `buffer` of `size` bytes, cut to size - 1 characters and
// always zero-terminated. Returns the number of characters copied. The last
// error is kErrFileNotFound when the file does not exist, else 0.
uint32_t get_private_profile_string(const char* section, const char* key, const char* defaultValue,
                                    char* buffer, uint32_t size, const char* file);

// Sets section/key to `value` in the file, adding the section and the file
// when missing; the file is replaced atomically. A null `key` removes the
// whole section (every section of that name), a null `value` removes the
// key; removing what is not there succeeds. Returns false and sets the last
// error on failure.
bool write_private_profile_string(const char* section, const char* key, const char* value,
                                  const char* file);

// Replaces every section of that name with one holding exactly `entries`
// (key, value), in that order, where the first one stood (at the end when
// there was none); the file is replaced once, atomically. An empty list
// removes the section. Returns false and sets the last error on failure.
bool write_private_profile_section(const char* section,
                                   const std::vector<std::pair<std::string, std::string>>& entries,
                                   const char* file);

} // namespace plat
