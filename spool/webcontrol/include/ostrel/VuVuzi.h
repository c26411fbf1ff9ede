#pragma once
// The web control's text file reader: ANSI files (each byte widened as it
// is) and UTF-16 little-endian files behind the mark FF FE. Files behind the
// big-endian mark FE FF are refused.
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
    std::FILE* file_ = nullptr;
    bool unicode_ = false;
};

// `path` as it is when it exists, otherwise each part matched ignoring case;
// `path` unchanged when nothing matches.
std::string ResolveNoCase(const std::string& path);

} // namespace ostrel
