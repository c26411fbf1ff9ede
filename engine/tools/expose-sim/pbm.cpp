// The P4 reader of expose-sim.
#include "pbm.h"

#include <cctype>
#include <fstream>
#include <iterator>

namespace {

constexpr uint32_t kMaxSide = 1000000;

// Skips white space and comments; false at the end of the data.
bool SkipSpace(const std::vector<uint8_t>& d, size_t& at) {
    while (at < d.size()) {
        if (d[at] == '#') {
            // Stops on the newline itself, which the next pass of the outer loop skips as white
            // space.
            while (at < d.size() && d[at] != '\n')
                ++at;
        } else if (std::isspace(d[at])) {
            ++at;
        } else {
            return true;
        }
    }
    return false;
}

// On success `at` rests on the first byte after the digits; on failure `value` keeps its old
// content.
bool Number(const std::vector<uint8_t>& d, size_t& at, uint32_t& value) {
    if (!SkipSpace(d, at) || !std::isdigit(d[at])) return false;
    uint64_t v = 0;
    while (at < d.size() && std::isdigit(d[at])) {
        v = v * 10 + (d[at++] - '0');
        // Testing after each digit keeps v at 10,000,009 or less, so a digit run of any length
        // cannot overflow.
        if (v > kMaxSide) return false;
    }
    value = static_cast<uint32_t>(v);
    return true;
}

} // namespace

bool ParsePbm(const std::vector<uint8_t>& d, PbmImageT& image, std::string& reason) {
    if (d.size() < 2 || d[0] != 'P' || d[1] != '4') {
        reason = "not a binary PBM (P4) file";
        return false;
    }
    size_t at = 2;
    if (!Number(d, at, image.width) || !Number(d, at, image.height) || image.width == 0 ||
        image.height == 0) {
        reason = "bad width or height";
        return false;
    }
    if (at >= d.size() || !std::isspace(d[at])) {
        reason = "no white space after the height";
        return false;
    }
    // Exactly one byte is skipped, as the next may be pixel data that looks like white space or
    // '#'.
    ++at;
    // Needs 64 bits: 125,000 bytes a row times 1,000,000 rows is 125,000,000,000.
    const uint64_t size = uint64_t{image.BytesPerRow()} * image.height;
    // `at` is at most d.size() here, so the subtraction cannot wrap; bytes after the last row are
    // ignored.
    if (d.size() - at < size) {
        reason = "the file holds fewer rows than its height";
        return false;
    }
    image.rows.assign(d.begin() + static_cast<std::ptrdiff_t>(at),
                      d.begin() + static_cast<std::ptrdiff_t>(at + size));
    return true;
}

bool ReadPbmFile(const std::string& path, PbmImageT& image, std::string& reason) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        reason = "cannot open " + path;
        return false;
    }
    // The extra parentheses keep this from being parsed as a function declaration.
    const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    return ParsePbm(data, image, reason);
}
