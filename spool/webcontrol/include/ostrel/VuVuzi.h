#pragma once
// The web control's text file reader: 8-bit files and UTF-16 little-endian
// files behind the mark FF FE. Files behind the big-endian mark FE FF are
// refused. 8-bit files are UTF-8, the system's text encoding; a byte that is
// not part of a valid UTF-8 sequence is taken as the character of its value
// (as a Latin-1 file would be read).
#include <cstddef>
#include <cstdio>
#include <string>

namespace ostrel {

class CVuVuzi {
public:
    CVuVuzi() = default;
    ~CVuVuzi();
    CVuVuzi(const CVuVuzi&) = delete;
    CVuVuzi& operator=(const CVuVuzi&) = delete;

    // 1 ready, 0 failed. A name not found as written is looked up ignoring
    // case, folder by folder.
    int Open(const std::string& path, const char* mode);
    void Close();
    // Reads characters into `buffer` (cleared first, `size` characters)
    // until the terminator (kept) or size - 1 characters; returns how many
    // were read.
    std::size_t ReadLine(char16_t* buffer, std::size_t size, char16_t terminator);
    bool Failed() const;
    bool Unicode() const { return unicode_; }

private:
    // The next character of an 8-bit file; false at the end.
    bool NextUtf8(char32_t& c);

    std::FILE* file_ = nullptr;
    bool unicode_ = false;
    char16_t pending_ = 0; // the second half of a pair that did not fit
};

// `path` as it is when it exists, otherwise each part matched ignoring case;
// `path` unchanged when nothing matches.
std::string ResolveNoCase(const std::string& path);

} // namespace ostrel
