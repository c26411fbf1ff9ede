#include "layoutctl/Tiff.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "platform/file_io.h"

namespace layoutctl {

namespace {

// Mends unsafe input: a header may declare any size and any number of
// entries, and a preview is read whole into memory on the window thread. A
// damaged or hostile file would have the control allocate gigabytes or walk
// a directory for good; past these bounds the file is refused like one that
// cannot be read. The largest preview this control takes (pixels x samples):
constexpr uint64_t kMaxPreviewBytes = 64ull << 20;
constexpr uint32_t kMaxEntries = 4096;

struct Reader {
    const ReadAt& read;
    uint64_t size;
    bool* readError = nullptr;
    bool big = false;

    bool Bytes(uint64_t at, void* out, std::size_t n) const {
        // Mends reads past the end: an offset from the file that points
        // outside it fails the header instead of taking unread bytes.
        if (at > size || n > size - at) return false;
        if (read(at, out, n)) return true;
        if (readError) *readError = true;
        return false;
    }
    bool U16(uint64_t at, uint32_t& v) const {
        uint8_t b[2];
        if (!Bytes(at, b, 2)) return false;
        v = big ? (b[0] << 8 | b[1]) : (b[1] << 8 | b[0]);
        return true;
    }
    bool U32(uint64_t at, uint32_t& v) const {
        uint8_t b[4];
        if (!Bytes(at, b, 4)) return false;
        v = big ? (uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3])
                : (uint32_t(b[3]) << 24 | uint32_t(b[2]) << 16 | uint32_t(b[1]) << 8 | b[0]);
        return true;
    }
    // An entry's value: short or long as its type says, from the value field.
    bool Value(uint64_t entry, uint32_t type, uint32_t& v) const {
        return type == 3 ? U16(entry + 8, v) : U32(entry + 8, v);
    }
};

bool FileReadAt(plat::File& file, uint64_t at, void* out, std::size_t n) {
    uint32_t done = 0;
    return file.read_at(out, static_cast<uint32_t>(n), at, &done) && done == n;
}

} // namespace

uint32_t IntegerResolution(uint32_t num, uint32_t den) {
    return den == 0 ? 0 : num / den;
}

int32_t UnitsOf(uint32_t pixels, uint32_t num, uint32_t den) {
    const uint32_t dpi = IntegerResolution(num, den);
    if (dpi == 0) return 0;
    const uint64_t units = uint64_t(pixels) * 2540u / dpi;
    return units > uint64_t(std::numeric_limits<int32_t>::max())
               ? std::numeric_limits<int32_t>::max()
               : int32_t(units);
}

int SeparationOfName(const std::string& path) {
    const std::size_t slash = path.find_last_of("/\\");
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.find_last_of('.');
    if (dot == std::string::npos) return 0;
    std::size_t i = dot;
    while (i > 0 && name[i - 1] >= '0' && name[i - 1] <= '9')
        --i;
    if (i == 0) return 0;
    switch (name[i - 1]) {
    case 'C':
    case 'c':
        return 1;
    case 'M':
    case 'm':
        return 2;
    case 'Y':
    case 'y':
        return 3;
    default:
        return 0;
    }
}

uint64_t CTiff::ReadHeader(const ReadAt& read, uint64_t fileSize, int plane, TiffHeader& out,
                           bool* readError) {
    out = TiffHeader{};
    if (readError) *readError = false;
    Reader r{read, fileSize, readError};
    uint8_t head[8];
    if (!r.Bytes(0, head, 8)) return 0;
    if (head[0] == 'I' && head[1] == 'I')
        r.big = false;
    else if (head[0] == 'M' && head[1] == 'M')
        r.big = true;
    else
        return 0;
    uint32_t ifd = 0, count = 0;
    if (!r.U32(4, ifd) || !r.U16(ifd, count) || count == 0 || count > kMaxEntries) return 0;
    if (uint64_t(ifd) + 2 + uint64_t(count) * 12 > fileSize) return 0;

    uint32_t stripOffsets = 0, stripCount = 0, stripType = 4;
    uint32_t xResAt = 0, yResAt = 0, unit = 2;
    bool haveStrips = false;
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t e = uint64_t(ifd) + 2 + uint64_t(i) * 12;
        uint32_t tag = 0, type = 0, n = 0, v = 0;
        if (!r.U16(e, tag) || !r.U16(e + 2, type) || !r.U32(e + 4, n) || !r.Value(e, type, v))
            return 0;
        switch (tag) {
        case 256:
            out.width = v;
            break;
        case 257:
            out.height = v;
            break;
        case 258:
            out.bits = v == 1 ? 1 : 8;
            break;
        case 259:
            out.compression = v;
            break;
        case 262:
            out.photometric = v;
            break;
        case 273:
            stripCount = n;
            stripType = type;
            haveStrips = true;
            // More than one offset: the value field holds where the table is.
            if (n > 1)
                r.U32(e + 8, stripOffsets);
            else
                stripOffsets = v;
            break;
        case 277:
            out.samples = v;
            break;
        case 278:
            out.rowsPerStrip = v;
            break;
        case 282:
            r.U32(e + 8, xResAt);
            break;
        case 283:
            r.U32(e + 8, yResAt);
            break;
        case 284:
            out.planar = v;
            break;
        case 296:
            unit = v;
            break;
        default:
            break;
        }
    }
    if (!haveStrips) return 0;

    auto rational = [&](uint32_t at, uint32_t& num, uint32_t& den) {
        if (!at) return true;
        if (!r.U32(at, num) || !r.U32(uint64_t(at) + 4, den)) return false;
        if (unit == 3 && den != 0) {
            const double perInch = std::round(double(num) * 2.54 / double(den) * 10000.0);
            num = perInch > 4294967295.0 ? 0xFFFFFFFFu : uint32_t(perInch);
            den = 10000;
        }
        return true;
    };
    if (!rational(xResAt, out.xNum, out.xDen) || !rational(yResAt, out.yNum, out.yDen)) return 0;

    // One entry of the strip-offset table, bounded by the table's count.
    auto stripEntry = [&](uint32_t index, uint32_t& v) {
        if (index >= stripCount) return false;
        if (stripCount == 1) {
            v = stripOffsets;
            return true;
        }
        const uint64_t width = stripType == 3 ? 2 : 4;
        const uint64_t at = uint64_t(stripOffsets) + uint64_t(index) * width;
        return width == 2 ? r.U16(at, v) : r.U32(at, v);
    };
    uint32_t offset = 0;
    if (out.photometric == 5 && out.planar == 2) {
        if (plane < 0 || !stripEntry(uint32_t(plane), offset)) return 0;
    } else if (out.rowsPerStrip != 0 && out.rowsPerStrip < out.height) {
        if (!stripEntry(0, offset)) return 0;
    } else {
        // Mends a wrong picture: with several strip offsets but no rows per
        // strip below the height, the value field is the table's own
        // address, so entry 0 of the table is read rather than the table
        // being drawn as pixels.
        if (stripCount != 1 && !stripEntry(0, offset)) return 0;
        if (stripCount == 1) offset = stripOffsets;
    }
    if (offset == 0 || offset >= fileSize) return 0;
    return offset;
}

uint64_t CTiff::ReadHeader(const uint8_t* data, std::size_t size, int plane, TiffHeader& out) {
    const ReadAt read = [data](uint64_t at, void* buffer, std::size_t n) {
        std::memcpy(buffer, data + at, n);
        return true;
    };
    return ReadHeader(read, size, plane, out);
}

uint64_t CTiff::ReadHeaderFile(const std::string& path, int plane, TiffHeader& out,
                               bool* readError) {
    out = TiffHeader{};
    if (readError) *readError = false;
    plat::File file;
    uint64_t size = 0;
    if (!file.open(path, plat::FileAccess::read, plat::FileCreate::open_existing) ||
        !file.size(size))
        return 0;
    const ReadAt read = [&file](uint64_t at, void* buffer, std::size_t n) {
        return FileReadAt(file, at, buffer, n);
    };
    return ReadHeader(read, size, plane, out, readError);
}

int CTiff::SetResolution(uint32_t width, uint32_t height, uint32_t xNum, uint32_t yNum,
                         uint32_t xDen, uint32_t yDen) {
    width_ = width;
    height_ = height;
    xNum_ = xNum;
    yNum_ = yNum;
    xDen_ = xDen;
    yDen_ = yDen;
    return 1;
}

namespace {

bool LoadFrom(const ReadAt& read, uint64_t size, uint32_t& w, uint32_t& h, uint32_t& samples,
              std::vector<uint8_t>& pixels, bool* readError) {
    TiffHeader hdr;
    const uint64_t offset = CTiff::ReadHeader(read, size, 0, hdr, readError);
    // A header that cannot be had fails the load as a read error (one box,
    // whether or not the header's own read failed).
    if (offset == 0 && readError) *readError = true;
    // Mends a plainly wrong picture: compressed or 1-bit data taken as
    // 8-bit samples draws noise (and reads past the data), and more than
    // four samples make no bitmap. Such a preview counts as one that cannot
    // be read: the caller shows its message and the placeholder.
    if (offset == 0 || hdr.bits != 8 || hdr.compression != 1 || hdr.samples == 0 || hdr.samples > 4)
        return false;
    const uint64_t bytes = uint64_t(hdr.width) * hdr.height * hdr.samples;
    // A header of no width or height gives an empty picture: it loads with
    // its size and no pixels, and nothing is read (no copy into or out of an
    // empty buffer).
    if (bytes == 0) {
        pixels.clear();
        w = hdr.width;
        h = hdr.height;
        samples = hdr.samples;
        return true;
    }
    if (bytes > kMaxPreviewBytes || offset > size || bytes > size - offset) return false;
    pixels.resize(static_cast<std::size_t>(bytes));
    if (!read(offset, pixels.data(), pixels.size())) {
        pixels.clear();
        if (readError) *readError = true;
        return false;
    }
    w = hdr.width;
    h = hdr.height;
    samples = hdr.samples;
    return true;
}

} // namespace

int CTiff::Load(const std::string& path, bool* readError) {
    pixels_.clear();
    if (readError) *readError = false;
    plat::File file;
    uint64_t size = 0;
    if (!file.open(path, plat::FileAccess::read, plat::FileCreate::open_existing) ||
        !file.size(size))
        return 0;
    const ReadAt read = [&file](uint64_t at, void* buffer, std::size_t n) {
        return FileReadAt(file, at, buffer, n);
    };
    return LoadFrom(read, size, imgWidth_, imgHeight_, samples_, pixels_, readError) ? 1 : 0;
}

int CTiff::Load(const uint8_t* data, std::size_t size) {
    pixels_.clear();
    const ReadAt read = [data](uint64_t at, void* buffer, std::size_t n) {
        std::memcpy(buffer, data + at, n);
        return true;
    };
    return LoadFrom(read, size, imgWidth_, imgHeight_, samples_, pixels_, nullptr) ? 1 : 0;
}

void CTiff::Placeholder() {
    imgWidth_ = imgHeight_ = 500;
    samples_ = 1;
    pixels_.assign(500 * 500, 0);
    for (uint32_t row = 0; row < 500; ++row) {
        const uint32_t band = row < 50 ? 2 * std::max<uint32_t>(row, 1) : 100;
        const uint32_t left = (500 - band) / 2;
        std::memset(pixels_.data() + row * 500 + left, 255, band);
    }
    for (int k = 0; k < 256; ++k) {
        const uint8_t g = uint8_t(255 - k);
        grey_[k] = {g, g, g};
    }
}

void CTiff::SetTint(int separation) {
    for (int i = 0; i < 255; ++i) {
        const uint8_t v = uint8_t(255 - i);
        switch (separation) {
        case 1:
            tint_[i] = {v, 255, 255};
            break;
        case 2:
            tint_[i] = {255, v, 255};
            break;
        case 3:
            tint_[i] = {255, 255, v};
            break;
        case 4:
            tint_[i] = {uint8_t(32 * (i % 8)), uint8_t(32 * ((i / 8) % 8)), uint8_t(64 * (i / 64))};
            break;
        default:
            tint_[i] = {v, v, v};
            break;
        }
    }
    switch (separation) {
    case 1:
        tint_[255] = {0, 255, 255};
        break;
    case 2:
        tint_[255] = {255, 0, 255};
        break;
    case 3:
        tint_[255] = {255, 255, 0};
        break;
    case 4:
        tint_[255] = {255, 255, 255};
        break;
    default:
        tint_[255] = {0, 0, 0};
        break;
    }
    for (int k = 0; k < 256; ++k) {
        const uint8_t g = uint8_t(255 - k);
        grey_[k] = {g, g, g};
    }
}

void CTiff::Release() {
    pixels_.clear();
    pixels_.shrink_to_fit();
    imgWidth_ = imgHeight_ = 0;
    std::memset(tint_, 0, sizeof tint_);
    std::memset(grey_, 0, sizeof grey_);
}

} // namespace layoutctl
