#pragma once
// Readers of the simulated board's captures (sim/platesetter README,
// "Capture"): a value of a page's record, and the image area of a captured
// page row by row as the bytes of the page the board was given.
#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace platetest {

inline std::string CaptureRecordValue(const std::string& path, const std::string& key) {
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    return "";
}

// The image area of a kept capture, row by row, as the bytes of the page
// the board was given: the capture's record gives the margins, the video
// inversion and the bit order. wholeRowBytes, when given, gets the width of the
// whole captured row (margins included) in bytes.
inline bool CapturedImageRows(const std::string& capture, std::vector<std::string>& rows,
                              std::string& why, uint64_t* wholeRowBytes = nullptr) {
    const std::string rec = capture + ".txt";
    auto number = [&](const char* key) -> uint64_t {
        const std::string v = CaptureRecordValue(rec, key);
        return v.empty() || v.find_first_not_of("0123456789") != std::string::npos ? ~uint64_t{0}
                                                                                   : std::stoull(v);
    };
    const uint64_t left = number("left_margin_bytes"), top = number("top_margin_lines");
    const uint64_t count = number("pixel_count_bytes"), strip = number("strip_bytes");
    const uint64_t lines = number("image_lines"), invert = number("invert_video");
    const uint64_t reverse = number("invert_bit_order");
    std::ifstream in(capture, std::ios::binary);
    std::string magic, size;
    uint64_t width = 0, height = 0;
    if (!std::getline(in, magic) || magic != "P4" || !std::getline(in, size) ||
        !(std::istringstream(size) >> width >> height)) {
        why = "no PBM capture " + capture;
        return false;
    }
    const std::string bits{std::istreambuf_iterator<char>(in), {}};
    const uint64_t rowBytes = (width + 7) / 8;
    if (wholeRowBytes) *wholeRowBytes = rowBytes;
    if (left == ~uint64_t{0} || strip > count || top + lines > height ||
        bits.size() != rowBytes * height || left + count - strip > rowBytes) {
        why = "the capture's record does not fit its capture: " + rec;
        return false;
    }
    rows.clear();
    for (uint64_t y = 0; y < lines; ++y) {
        std::string row;
        for (uint64_t x = 0; x < count - strip; ++x) {
            auto b = static_cast<uint8_t>(bits[(top + y) * rowBytes + left + x]);
            if (invert == 1) b = static_cast<uint8_t>(~b);
            if (reverse == 1) {
                uint8_t r = 0;
                for (int i = 0; i < 8; ++i)
                    r = static_cast<uint8_t>(r | ((b >> i & 1) << (7 - i)));
                b = r;
            }
            row += static_cast<char>(b);
        }
        rows.push_back(row);
    }
    return true;
}

} // namespace platetest
