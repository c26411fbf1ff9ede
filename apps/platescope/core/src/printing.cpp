/*
 * Plans and renders the printed page of an image, and packs printer settings into bytes and back.
 * PlanPage works out the image area, its size in device pixels and the block size; RenderPage
 * needs that plan together with the same request and hands the page to a sink in bands of BGR
 * rows. For each device pixel Mapper finds the image pixels behind it and RowReader supplies their
 * rows from a small cache, the loops being ordered so that a band goes down through the file.
 * LoadPrinterRecord accepts stored settings only when their two blocks name the same printer.
 */
#include "platescope/printing.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>

#include "platescope/settings.h"

namespace platescope {

namespace {

// Pixel reads one byte per sample and handles just these sample counts, so a new form has to be
// added there before it is let through here.
bool Printable(const SourceInfo& i) {
    if (i.bitsPerSample == 1) return i.samplesPerPixel == 1;
    if (i.bitsPerSample == 8)
        return i.samplesPerPixel == 1 || i.samplesPerPixel == 3 || i.samplesPerPixel == 4;
    return false;
}

double Dpi(double d) {
    return d > 0 ? d : 72.0;
}

int DevicePixels(double pixels, double dpi, double deviceDpi) {
    // The small addition keeps a result that rounding left a hair under a whole number from losing
    // a pixel: 1000 pixels at 300 dpi must give 2000 at 600. The cap keeps the conversion to int
    // in range.
    const double v = std::floor(pixels / dpi * deviceDpi + 1e-6);
    return v <= 0 ? 0 : v >= 1e9 ? 1000000000 : static_cast<int>(v);
}

// Rows of the printed area read once each while they are needed, the bytes
// of the area's columns only.
class RowReader {
public:
    RowReader(ImageSource& src, const SourceInfo& info, uint32_t col0, uint32_t cols)
        : src_(src), info_(info) {
        // Packed bits are fetched in whole bytes. For col0 10 and cols 10 the columns 10 to 19 lie
        // in bytes 1 and 2, so first_ is 1, count_ 2 and bitBase_ 8. cols must be at least 1.
        if (info.bitsPerSample == 1) {
            first_ = col0 / 8;
            count_ = (col0 + cols - 1) / 8 - first_ + 1;
            bitBase_ = first_ * 8;
        } else {
            spp_ = info.planar ? 1 : info.samplesPerPixel;
            planes_ = info.planar ? info.samplesPerPixel : 1;
            first_ = static_cast<uint64_t>(col0) * spp_;
            count_ = static_cast<uint64_t>(cols) * spp_;
            colBase_ = col0;
        }
    }
    // The row's bytes (all planes one after another); null after an error.
    const uint8_t* Row(uint32_t row) {
        auto it = rows_.find(row);
        if (it != rows_.end()) return it->second.data();
        // Makes room by dropping the lowest row number, which suits a caller going down the file.
        // A pointer returned earlier dies with its row, so finish with a row before asking for
        // another.
        if (rows_.size() >= 16) rows_.erase(rows_.begin());
        std::vector<uint8_t> data(count_ * planes_);
        for (uint32_t p = 0; p < planes_; ++p) {
            const int e = src_.ReadRow(p, row, first_, static_cast<uint32_t>(count_),
                                       data.data() + p * count_);
            // The row is stored only after all its planes were read, so a failed one never enters
            // the cache. The code is kept for Error().
            if (e) {
                error_ = e;
                return nullptr;
            }
        }
        return rows_.emplace(row, std::move(data)).first->second.data();
    }
    bool Bit(const uint8_t* row, uint32_t col) const {
        // The leftmost pixel is the highest bit of its byte. With bitBase_ 8, column 10 gives b =
        // 2: byte 0, shifted right by 5.
        const uint64_t b = col - bitBase_;
        return (row[b >> 3] >> (7 - (b & 7))) & 1;
    }
    uint8_t Sample(const uint8_t* row, uint32_t col, uint32_t channel) const {
        const uint64_t i = col - colBase_;
        // In a planar row spp_ is 1, so count_ is the number of columns and also the distance
        // between planes.
        if (planes_ > 1) return row[channel * count_ + i];
        return row[i * spp_ + channel];
    }
    int Error() const { return error_; }

private:
    ImageSource& src_;
    SourceInfo info_;
    uint64_t first_ = 0, count_ = 0, bitBase_ = 0;
    uint32_t colBase_ = 0, spp_ = 1, planes_ = 1;
    std::map<uint32_t, std::vector<uint8_t>> rows_;
    int error_ = 0;
};

// Leads from a device pixel back to the image. U and V scale to area pixels along the page's axes,
// Block exchanges the axes of a swapped image, and Column and Row undo mirroring and add the
// area's origin. It holds references, so the request and the plan must outlive it.
struct Mapper {
    const PrintRequest& request;
    const PrintPlan& plan;
    bool swap;
    double dpiAlongX, dpiAlongY; // image resolution along the page's axes
    uint32_t areaX, areaY;       // area size along the page's axes

    Mapper(const PrintRequest& s, const PrintPlan& p) : request(s), plan(p) {
        swap = (s.orientation & kOrientSwap) != 0;
        dpiAlongX = swap ? Dpi(s.info.dpiY) : Dpi(s.info.dpiX);
        dpiAlongY = swap ? Dpi(s.info.dpiX) : Dpi(s.info.dpiY);
        areaX = swap ? p.rows : p.cols;
        areaY = swap ? p.cols : p.rows;
    }
    // Area coordinate along the page's x (u) or y (v) axis of a device pixel.
    uint32_t U(int x) const {
        // At 600 device dpi and 300 image dpi, x = 599 gives 299.5 and so area pixel 299. The
        // clamp needs an area of at least one pixel, which PlanPage provides for a printable
        // image.
        const double u = std::floor(x / request.deviceDpiX * dpiAlongX + 1e-9);
        return static_cast<uint32_t>(std::clamp(u, 0.0, areaX - 1.0));
    }
    uint32_t V(int y) const {
        const double v = std::floor(y / request.deviceDpiY * dpiAlongY + 1e-9);
        return static_cast<uint32_t>(std::clamp(v, 0.0, areaY - 1.0));
    }
    uint32_t Column(uint32_t ac) const {
        return plan.col0 + ((request.orientation & kOrientMirrorX) ? plan.cols - 1 - ac : ac);
    }
    uint32_t Row(uint32_t ar) const {
        return plan.row0 + ((request.orientation & kOrientFlipY) ? plan.rows - 1 - ar : ar);
    }
    // The image columns and rows of the block of n area pixels from (u, v).
    void Block(uint32_t u, uint32_t v, int n, uint32_t& c0, uint32_t& c1, uint32_t& r0,
               uint32_t& r1) const {
        // A block that reaches past the area is cut at its edge; RenderPage makes up for the lost
        // pixels.
        const uint32_t u1 = std::min<uint32_t>(u + n - 1, areaX - 1);
        const uint32_t v1 = std::min<uint32_t>(v + n - 1, areaY - 1);
        uint32_t ac0 = swap ? v : u, ac1 = swap ? v1 : u1;
        uint32_t ar0 = swap ? u : v, ar1 = swap ? u1 : v1;
        c0 = Column(ac0), c1 = Column(ac1);
        r0 = Row(ar0), r1 = Row(ar1);
        // Mirroring turns the two ends round, and callers loop from the lower to the higher.
        if (c0 > c1) std::swap(c0, c1);
        if (r0 > r1) std::swap(r0, r1);
    }
};

void Pixel(RowReader& rd, const SourceInfo& info, const uint8_t* row, uint32_t col, uint8_t* bgr) {
    if (info.samplesPerPixel == 1) {
        uint8_t v = rd.Sample(row, col, 0);
        // A min-is-white grey sample counts ink, not light: put on paper as
        // it stands, such an image would print as its own negative (the
        // screen inverts it as well).
        if (info.photometric == 0) v = static_cast<uint8_t>(255 - v);
        bgr[0] = bgr[1] = bgr[2] = v;
    } else if (info.samplesPerPixel == 3) {
        bgr[2] = rd.Sample(row, col, 0);
        bgr[1] = rd.Sample(row, col, 1);
        bgr[0] = rd.Sample(row, col, 2);
    } else {
        const int c = rd.Sample(row, col, 0), m = rd.Sample(row, col, 1),
                  y = rd.Sample(row, col, 2), k = rd.Sample(row, col, 3);
        // Black is added to each ink and the sum stops at full: c = 100 with k = 50 leaves 105 of
        // red, c = 200 with k = 100 leaves 0.
        auto ink = [](int v) { return static_cast<uint8_t>(v >= 255 ? 0 : 255 - v); };
        bgr[2] = ink(c + k);
        bgr[1] = ink(m + k);
        bgr[0] = ink(y + k);
    }
}

} // namespace

// The share of white in a block of n by n as a grey level, rounded down: 5 white of 9 give 141,
// all 9 give 255.
uint8_t BlockGrey(uint32_t whiteBits, int n) {
    return static_cast<uint8_t>(whiteBits * 255u / static_cast<uint32_t>(n * n));
}

PrintPlan PlanPage(const PrintRequest& request) {
    PrintPlan p;
    const SourceInfo& i = request.info;
    p.printable = Printable(i) && i.width > 0 && i.height > 0;
    const bool swap = (request.orientation & kOrientSwap) != 0;
    const double dpiX = Dpi(i.dpiX), dpiY = Dpi(i.dpiY);
    const double alongX = swap ? dpiY : dpiX, alongY = swap ? dpiX : dpiY;
    if (i.width > 0 && i.height > 0) {
        if (request.useCrop) {
            // Right and bottom are held at least one past left and top, so the area is never
            // empty. In an image 100 wide, a crop from 150 to 200 becomes the single column 99.
            const int64_t l = std::clamp<int64_t>(request.crop.left, 0, i.width - 1);
            const int64_t t = std::clamp<int64_t>(request.crop.top, 0, i.height - 1);
            const int64_t r = std::clamp<int64_t>(request.crop.right, l + 1, i.width);
            const int64_t b = std::clamp<int64_t>(request.crop.bottom, t + 1, i.height);
            p.col0 = static_cast<uint32_t>(l);
            p.row0 = static_cast<uint32_t>(t);
            p.cols = static_cast<uint32_t>(r - l);
            p.rows = static_cast<uint32_t>(b - t);
        } else {
            p.cols = i.width;
            p.rows = i.height;
        }
        const double areaX = swap ? p.rows : p.cols, areaY = swap ? p.cols : p.rows;
        // The full size prints the area at its true physical size; what goes beyond the page is
        // cut off, not scaled down.
        p.fullWidth = DevicePixels(areaX, alongX, request.deviceDpiX);
        p.fullHeight = DevicePixels(areaY, alongY, request.deviceDpiY);
        p.outWidth = std::min(p.fullWidth, request.pageWidth);
        p.outHeight = std::min(p.fullHeight, request.pageHeight);
        // Measured on the whole image, not the crop: where its last column and row fall in device
        // pixels.
        const double wholeX = swap ? i.height : i.width, wholeY = swap ? i.width : i.height;
        p.hairRight = static_cast<int>(std::lround((wholeX - 1) / alongX * request.deviceDpiX));
        p.hairBottom = static_cast<int>(std::lround((wholeY - 1) / alongY * request.deviceDpiY));
    }
    const double ratio = std::max(dpiX / request.deviceDpiX, dpiY / request.deviceDpiY);
    // Image pixels per device pixel, rounded up: a 400 dpi image on a 300 dpi device gives 1.33
    // and so 2. The subtraction keeps an exact ratio from being pushed up to the next number.
    p.block = std::clamp(static_cast<int>(std::ceil(ratio - 1e-9)), 1, request.preview ? 8 : 5);
    // Zero sizes make RenderPage return without calling the sink.
    if (!p.printable) p.outWidth = p.outHeight = p.fullWidth = p.fullHeight = 0;
    return p;
}

// Returns 0 when done, kPageStopped when stop asks for it, or the source's read error. In the last
// two cases the sink may already have received bands.
int RenderPage(ImageSource& source, const PrintRequest& request, const PrintPlan& plan,
               const BandSink& sink, size_t bandBytes, const std::function<bool()>& stop) {
    if (!plan.printable || plan.outWidth <= 0 || plan.outHeight <= 0) return 0;
    const SourceInfo& info = request.info;
    const Mapper map(request, plan);
    RowReader rd(source, info, plan.col0, plan.cols);
    const bool bits = info.bitsPerSample == 1;
    // Only 1-bit images are averaged over a block; others take the single image pixel at the
    // device pixel's place.
    const int n = bits ? plan.block : 1;
    const bool whiteIsOne = info.photometric == 1;
    // Rows are padded to a multiple of 4 bytes: 5 pixels are 15 bytes and take 16.
    const size_t stride = (static_cast<size_t>(plan.outWidth) * 3 + 3) / 4 * 4;
    // At least one row, even when bandBytes is smaller than a row.
    const int bandRows = static_cast<int>(std::max<size_t>(1, bandBytes / stride));
    const int bands = (plan.outHeight + bandRows - 1) / bandRows;
    // Page rows that run against the file are built from the bottom up.
    const bool upward = !map.swap && (request.orientation & kOrientFlipY);
    // Page columns that run against the file, when the page's x axis
    // follows the rows.
    const bool leftward = map.swap && (request.orientation & kOrientFlipY);
    // One buffer serves all bands, so the sink must be done with the bytes before it returns.
    std::vector<uint8_t> band;

    // One device pixel from the rows of its block.
    auto devicePixel = [&](int x, int y, uint8_t* out) -> bool {
        uint32_t c0, c1, r0, r1;
        map.Block(map.U(x), map.V(y), n, c0, c1, r0, r1);
        if (!bits) {
            const uint8_t* row = rd.Row(r0);
            if (!row) return false;
            Pixel(rd, info, row, c0, out);
            return true;
        }
        // Pixels cut off at the area's edge count as white. With n = 4 and only 2 columns left
        // over 4 rows, the count starts at 16 - 8 = 8.
        uint32_t white = static_cast<uint32_t>(n * n) - (c1 - c0 + 1) * (r1 - r0 + 1);
        for (uint32_t r = r0; r <= r1; ++r) {
            const uint8_t* row = rd.Row(r);
            if (!row) return false;
            for (uint32_t c = c0; c <= c1; ++c)
                white += rd.Bit(row, c) == whiteIsOne ? 1u : 0u;
        }
        out[0] = out[1] = out[2] = BlockGrey(white, n);
        return true;
    };

    for (int bi = 0; bi < bands; ++bi) {
        // Asked once per band, so the band size also sets how quickly a stop takes effect.
        if (stop && stop()) return kPageStopped;
        const int b = upward ? bands - 1 - bi : bi;
        // y0 comes from the band's number, not from the order of work: the sink gets the right
        // position even when bands arrive from the bottom up. The band at the page's bottom may be
        // shorter.
        const int y0 = b * bandRows;
        const int rows = std::min(bandRows, plan.outHeight - y0);
        band.assign(stride * rows, 0xFF);
        if (!map.swap) {
            for (int k = 0; k < rows; ++k) {
                const int ry = upward ? rows - 1 - k : k;
                uint8_t* line = band.data() + ry * stride;
                for (int x = 0; x < plan.outWidth; ++x)
                    if (!devicePixel(x, y0 + ry, line + x * 3)) return rd.Error();
            }
        } else {
            // On a swapped image a page column lies along a file row, so columns form the outer
            // loop; the other way round each step would ask for a different row. Every band goes
            // through the file's rows again.
            for (int k = 0; k < plan.outWidth; ++k) {
                const int x = leftward ? plan.outWidth - 1 - k : k;
                for (int ry = 0; ry < rows; ++ry)
                    if (!devicePixel(x, y0 + ry, band.data() + ry * stride + x * 3))
                        return rd.Error();
            }
        }
        sink(y0, rows, plan.outWidth, band.data(), stride);
    }
    return 0;
}

// Lays out the header, then the printer name and the output file with no terminators; their
// lengths are in the header. The header is copied as it lies in memory, so the block follows this
// build's byte order and struct layout.
std::vector<uint8_t> EncodePrinterRecord(const PrinterRecord& r) {
    PrinterRecordHeader h{};
    std::memcpy(h.magic, "PSPR", 4);
    h.version = 1;
    h.headerSize = sizeof h;
    h.pageSizeId = r.pageSizeId;
    h.pageWidthMm = r.pageWidthMm;
    h.pageHeightMm = r.pageHeightMm;
    h.landscape = r.landscape;
    h.resolution = r.resolution;
    h.copies = r.copies;
    h.colour = r.colour;
    h.duplex = r.duplex;
    // The lengths are 16-bit fields, so longer text is cut to 65535 bytes.
    const std::string name = r.printerName.substr(0, 0xFFFF);
    const std::string out = r.outputFile.substr(0, 0xFFFF);
    h.nameLength = static_cast<uint16_t>(name.size());
    h.outputLength = static_cast<uint16_t>(out.size());
    std::vector<uint8_t> block(sizeof h);
    std::memcpy(block.data(), &h, sizeof h);
    block.insert(block.end(), name.begin(), name.end());
    block.insert(block.end(), out.begin(), out.end());
    return block;
}

std::optional<PrinterRecord> DecodePrinterRecord(const std::vector<uint8_t>& block) {
    PrinterRecordHeader h;
    if (block.size() < sizeof h) return std::nullopt;
    std::memcpy(&h, block.data(), sizeof h);
    // A header longer than the one known here is accepted; the text is then looked for after its
    // stated size.
    if (std::memcmp(h.magic, "PSPR", 4) != 0 || h.version != 1 || h.headerSize < sizeof h ||
        h.headerSize > block.size())
        return std::nullopt;
    // Summed as size_t, so it cannot wrap, and checked before the text is read from the block.
    const size_t need = size_t{h.headerSize} + h.nameLength + h.outputLength;
    if (need > block.size()) return std::nullopt;
    PrinterRecord r;
    const char* text = reinterpret_cast<const char*>(block.data()) + h.headerSize;
    r.printerName.assign(text, h.nameLength);
    r.outputFile.assign(text + h.nameLength, h.outputLength);
    r.pageSizeId = h.pageSizeId;
    r.pageWidthMm = std::isfinite(h.pageWidthMm) ? h.pageWidthMm : 0;
    r.pageHeightMm = std::isfinite(h.pageHeightMm) ? h.pageHeightMm : 0;
    r.landscape = h.landscape ? 1 : 0;
    // Numbers out of range are brought into it instead of refusing the record: 0 copies become 1,
    // 5000 become 999.
    r.resolution = std::clamp(h.resolution, 0, 9600);
    r.copies = std::clamp(h.copies, 1, 999);
    r.colour = h.colour ? 1 : 0;
    r.duplex = std::clamp(h.duplex, 0, 3);
    return r;
}

std::vector<uint8_t> EncodePrinterNames(const std::string& printerName) {
    std::vector<uint8_t> b(printerName.begin(), printerName.end());
    b.push_back(0);
    return b;
}

std::optional<std::string> DecodePrinterNames(const std::vector<uint8_t>& block) {
    const auto nul = std::find(block.begin(), block.end(), uint8_t{0});
    // A block without its closing zero is refused. Bytes after the first zero are ignored.
    if (nul == block.end()) return std::nullopt;
    return std::string(block.begin(), nul);
}

std::optional<PrinterRecord> LoadPrinterRecord(const std::string& settingsPath) {
    std::vector<uint8_t> mode, names;
    if (!ReadPrinterBlocks(settingsPath, mode, names)) return std::nullopt;
    auto record = DecodePrinterRecord(mode);
    auto name = DecodePrinterNames(names);
    // The name is stored in both blocks; if they differ, the settings may belong to another
    // printer and are not used.
    if (!record || !name || *name != record->printerName) return std::nullopt;
    return record;
}

std::string PrintingTitle(const std::string& title) {
    std::string t = title;
    const size_t at = t.find("platescope");
    // 10 is the length of the word replaced. Only its first occurrence changes, and a title
    // without it is returned as it is.
    if (at != std::string::npos) t.replace(at, 10, "Printing");
    return t;
}

} // namespace platescope
