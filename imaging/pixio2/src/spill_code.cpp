/*
 * Packs a line of bytes into a run-length code and expands it again. The writer measures each run
 * of equal bytes and picks a form by its length and by whether the byte is the escape; the reader
 * tells the forms apart by the byte after the escape. The two must change together, and the reader
 * needs the original size, which the code does not carry.
 */
#include "spill_code.h"

#include <cstring>

namespace pixio2 {

std::size_t WriteCompressedCache(const uint8_t* line, std::size_t size, uint8_t* code) {
    std::size_t out = 0;
    std::size_t i = 0;
    while (i < size) {
        const uint8_t v = line[i];
        std::size_t n = 1;
        while (i + n < size && line[i + n] == v)
            ++n;
        i += n;
        // Longer runs are cut into full pieces, 65791 being 256 * (255 + 1) + 255. An exact
        // multiple leaves n at 0, and then nothing below may be written.
        while (n >= kSpillLongestRun) {
            code[out++] = kSpillEscape;
            code[out++] = 0xFF;
            code[out++] = 0xFF;
            code[out++] = 0xFF;
            code[out++] = v;
            n -= kSpillLongestRun;
        }
        if (n >= 256) {
            code[out++] = kSpillEscape;
            code[out++] = 0xFF;
            // For 700 copies lo is 188 and hi is 1: 256 * (1 + 1) + 188 = 700.
            code[out++] = static_cast<uint8_t>(n % 256);
            code[out++] = static_cast<uint8_t>((n - 256) / 256);
            code[out++] = v;
        } else if (n >= 4) {
            code[out++] = kSpillEscape;
            // Here n - 1 is 3 to 254, clear of both the short escape counts and the 0xFF marker.
            code[out++] = static_cast<uint8_t>(n - 1);
            code[out++] = v;
        } else if (v == kSpillEscape) {
            if (n > 0) {
                code[out++] = kSpillEscape;
                code[out++] = static_cast<uint8_t>(n - 1);
            }
        } else {
            for (std::size_t k = 0; k < n; ++k)
                code[out++] = v;
        }
    }
    return out;
}

bool ReadCompressedCache(const uint8_t* code, std::size_t codeSize, uint8_t* line,
                         std::size_t size) {
    std::size_t in = 0;
    std::size_t out = 0;
    while (out < size) {
        if (in >= codeSize) return false;
        const uint8_t b = code[in++];
        if (b != kSpillEscape) {
            line[out++] = b;
            continue;
        }
        if (in >= codeSize) return false;
        const uint8_t c = code[in++];
        std::size_t n;
        uint8_t v;
        if (c <= 2) {
            n = c + 1u;
            v = kSpillEscape;
        } else if (c < 255) {
            if (in >= codeSize) return false;
            n = c + 1u;
            v = code[in++];
        } else {
            // Mend: 0xAA 0xFF lo hi v is the long run the writer emits for
            // 256 or more copies (256 * (hi + 1) + lo of v). Read as 256
            // copies of lo, as the short form would have it, every spilled
            // line with such a run would come back corrupted.
            if (in + 3 > codeSize) return false;
            n = 256u * (code[in + 1] + 1u) + code[in];
            v = code[in + 2];
            in += 3;
        }
        // out is below size here, so the subtraction cannot wrap. On failure the bytes already
        // expanded stay in line.
        if (n > size - out) return false;
        std::memset(line + out, v, n);
        out += n;
    }
    // Code bytes left over after a full line also count as failure.
    return in == codeSize;
}

} // namespace pixio2
