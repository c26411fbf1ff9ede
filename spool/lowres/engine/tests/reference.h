#pragma once
// A plain reference reduction written from the rules, independent of the
// engine's reducers: column cells spread the remainder from -(out / 2),
// row cells from half the remainder; decimation takes the first column of a
// cell and, for rows, starts half a cell down; averaging truncates.
#include <algorithm>
#include <cstdint>
#include <vector>

namespace lowrestest {

struct Cells {
    std::vector<int32_t> start, size;
};

inline Cells ColumnCells(int32_t out, int32_t in) {
    Cells cells;
    const int32_t q = in / out, r = in % out;
    int32_t acc = -(out / 2), at = 0;
    for (int32_t c = 0; c < out; ++c) {
        acc += r;
        int32_t size = q;
        if (acc > 0) {
            ++size;
            acc -= out;
        }
        cells.start.push_back(at);
        cells.size.push_back(size);
        at += size;
    }
    return cells;
}

inline Cells RowCells(int32_t out, int32_t in, bool decimate) {
    Cells cells;
    const int32_t q = in / out, rest = in - q * out;
    int32_t acc = (rest + 1) / 2;
    int32_t at = decimate ? in / (2 * out) : 0;
    for (int32_t r = 0; r < out; ++r) {
        acc += rest;
        int32_t size = q;
        if (acc >= out) {
            acc -= out;
            ++size;
        }
        cells.start.push_back(at);
        cells.size.push_back(size);
        at += size;
    }
    return cells;
}

// One separation of samples, row after row.
struct Plane {
    int32_t width = 0, height = 0;
    std::vector<uint8_t> v;
    uint8_t at(int32_t x, int32_t y) const { return v[static_cast<std::size_t>(y) * width + x]; }
};

inline Plane Reduce(const Plane& in, int32_t outW, int32_t outH, bool average) {
    Plane out;
    out.width = outW;
    out.height = outH;
    out.v.resize(static_cast<std::size_t>(outW) * outH);
    const Cells cols = ColumnCells(outW, in.width);
    const Cells rows = RowCells(outH, in.height, !average || in.height == outH);
    for (int32_t y = 0; y < outH; ++y)
        for (int32_t x = 0; x < outW; ++x) {
            uint8_t value;
            if (!average || (in.width == outW && in.height == outH)) {
                value = in.at(cols.start[x], rows.start[y]);
            } else {
                uint64_t sum = 0;
                const int32_t h = in.height == outH ? 1 : rows.size[y];
                const int32_t w = in.width == outW ? 1 : cols.size[x];
                for (int32_t yy = 0; yy < h; ++yy)
                    for (int32_t xx = 0; xx < w; ++xx)
                        sum += in.at(cols.start[x] + xx, rows.start[y] + yy);
                value = static_cast<uint8_t>(sum / (static_cast<uint64_t>(w) * h));
            }
            out.v[static_cast<std::size_t>(y) * outW + x] = value;
        }
    return out;
}

// The contone samples of a 1-bit line: groups of `factor` pixels, a partial
// last group filled with its last pixel.
inline std::vector<uint8_t> Group(const std::vector<bool>& pixels, int32_t factor) {
    std::vector<uint8_t> out;
    const int32_t n = static_cast<int32_t>(pixels.size());
    for (int32_t at = 0; at < n; at += factor) {
        int32_t set = 0;
        for (int32_t k = 0; k < factor; ++k)
            set += pixels[std::min(at + k, n - 1)] ? 1 : 0;
        // Partial groups at the end of a byte only: the pad comes from the
        // byte's last real pixel, which is the line's last pixel.
        out.push_back(set == 0 ? 0 : static_cast<uint8_t>(256 / factor * set - 1));
    }
    return out;
}

} // namespace lowrestest
