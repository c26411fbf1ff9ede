/*
 * Converts between UTF-16 and UTF-8 without a failure result: what cannot be decoded is passed on
 * in some form, not dropped. Utf8 joins surrogate pairs before it writes one to four bytes. Utf16
 * asks Utf8Continuations how many bytes must follow a lead byte, gathers them, and lets Utf8Fits
 * judge the value.
 */
#include "ostrel/Utf8.h"

#include <cstdint>

namespace ostrel {

std::string Utf8(std::u16string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        uint32_t c = s[i];
        // D83D DE00 becomes 0x10000 + 0xF400 + 0x200 = 0x1F600; a surrogate without its partner
        // goes on alone as three bytes.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
            s[i + 1] < 0xE000)
            c = 0x10000 + ((c - 0xD800) << 10) + (s[++i] - 0xDC00);
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | c >> 6);
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | c >> 12);
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | c >> 18);
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// `least` is the smallest value that needs this many bytes, so that Utf8Fits can refuse longer
// spellings of small values. The result is 0 for ASCII and for bytes that cannot lead.
int Utf8Continuations(unsigned lead, uint32_t& least) {
    least = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        least = 0x80;
        return 1;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        least = 0x800;
        return 2;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        least = 0x10000;
        return 3;
    }
    return 0;
}

bool Utf8Fits(uint32_t value, uint32_t least) {
    return value >= least && value <= 0x10FFFF && (value < 0xD800 || value > 0xDFFF);
}

std::u16string Utf16(std::string_view s) {
    std::u16string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const unsigned char lead = static_cast<unsigned char>(s[i]);
        // A byte that starts no valid sequence stands for the character of its own value: a lone
        // 0xE9 becomes U+00E9.
        uint32_t c = lead;
        uint32_t min = 0;
        const int extra = Utf8Continuations(lead, min);
        if (extra > 0 && i + std::size_t(extra) < s.size()) {
            // Keeps the lead's payload bits: the mask is 0x1F, 0x0F or 0x07 for one, two or three
            // following bytes.
            uint32_t value = lead & (0x3Fu >> extra);
            bool whole = true;
            for (int k = 1; whole && k <= extra; ++k) {
                const unsigned char next = static_cast<unsigned char>(s[i + k]);
                if ((next & 0xC0) != 0x80)
                    whole = false;
                else
                    value = value << 6 | (next & 0x3Fu);
            }
            if (whole && Utf8Fits(value, min)) {
                c = value;
                // Skips ahead only once the whole sequence has passed, so after a bad one the scan
                // resumes at the very next byte.
                i += std::size_t(extra);
            }
        }
        if (c >= 0x10000) {
            out += char16_t(0xD800 + ((c - 0x10000) >> 10));
            out += char16_t(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            out += char16_t(c);
        }
    }
    return out;
}

} // namespace ostrel
