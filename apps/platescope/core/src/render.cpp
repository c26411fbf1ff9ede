/*
 * Draws the visible part of an image into a buffer of three bytes per pixel, in passes that go
 * from coarse to fine. Start and RunHere end the job before, have Prepare reset the state and hand
 * over to Run, which works out the visible extent, tries the cache for an earlier picture and
 * calls RunPass until the finest pass is done or the job is stopped. RunPass averages image rows
 * into one output line, and PublishLine copies it into buffer_ under bufMu_. progress_ holds the
 * line being drawn; a value outside the line range tells Run that the pass is complete.
 */
#include "platescope/render.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace platescope {

namespace {

constexpr int kErrorUnsuitable = 20;

struct BitCounts {
    uint8_t n[256];
    BitCounts() {
        for (int i = 0; i < 256; ++i)
            n[i] = static_cast<uint8_t>(__builtin_popcount(i));
    }
};
const BitCounts kBits;

// One bits of bits [a, b) of a row whose byte 0 holds bit `base`.
uint32_t CountOnes(const uint8_t* row, uint64_t base, uint64_t a, uint64_t b) {
    // Bits run from the high end of a byte. For [3, 21) the first loop takes bits 3 to 7 one by
    // one, the second takes byte 1 whole from the table, and the mask 0xF8 keeps the five leading
    // bits of byte 2.
    a -= base;
    b -= base;
    uint32_t n = 0;
    uint64_t i = a;
    while (i < b && (i & 7)) {
        n += (row[i >> 3] >> (7 - (i & 7))) & 1;
        ++i;
    }
    while (i + 8 <= b) {
        n += kBits.n[row[i >> 3]];
        i += 8;
    }
    if (i < b) {
        const uint32_t bits = static_cast<uint32_t>(b - i);
        n += kBits.n[row[i >> 3] & static_cast<uint8_t>(0xFF << (8 - bits))];
    }
    return n;
}

// Where a span of an output pixel starts in the row read, and its length.
struct BitSpan {
    uint32_t byte;
    uint32_t shift;
    uint64_t length;
};

// The spans of a pass.
void PrepareSpans(const std::vector<int64_t>& spanA, const std::vector<int64_t>& spanB,
                  uint64_t base, std::vector<BitSpan>& spans) {
    spans.resize(spanA.size());
    for (size_t i = 0; i < spanA.size(); ++i) {
        // Bit positions become relative to the start of the row buffer here, once per pass, so
        // that the loop over rows need not divide again. With base 8 a span starting at bit 21
        // lies at byte 1, shift 5.
        const uint64_t a = static_cast<uint64_t>(spanA[i]) - base;
        BitSpan& sp = spans[i];
        sp.byte = static_cast<uint32_t>(a >> 3);
        sp.shift = static_cast<uint32_t>(a & 7);
        sp.length = static_cast<uint64_t>(spanB[i] - spanA[i]);
    }
}

// One bits of a word without a library call (the baseline instruction set
// has no population count).
inline uint32_t Ones64(uint64_t w) {
    // Counts build up in place: per pair of bits, then per four, then per byte. The multiplication
    // adds the eight byte counts into the top byte, which holds the largest possible sum, 64,
    // without overflow.
    w -= (w >> 1) & 0x5555555555555555ull;
    w = (w & 0x3333333333333333ull) + ((w >> 2) & 0x3333333333333333ull);
    w = (w + (w >> 4)) & 0x0F0F0F0F0F0F0F0Full;
    return static_cast<uint32_t>((w * 0x0101010101010101ull) >> 56);
}

// One bits of a span of a row whose byte 0 holds bit `base`.
inline uint32_t SpanOnes(const uint8_t* row, const BitSpan& sp, uint64_t base, int64_t a,
                         int64_t b) {
    // The load takes 8 bytes whatever the span's length, so the row buffer needs spare bytes after
    // its data. The byte swap puts the first byte on top; the left shift then drops the bits
    // before the span and the right shift those after it. The length must be at least 1, because a
    // shift by 64 is undefined; RunPass makes no empty spans. Longer spans go to CountOnes.
    if (sp.shift + sp.length <= 64) {
        uint64_t w;
        std::memcpy(&w, row + sp.byte, 8);
        w = __builtin_bswap64(w) << sp.shift;
        return Ones64(w >> (64 - sp.length));
    }
    return CountOnes(row, base, static_cast<uint64_t>(a), static_cast<uint64_t>(b));
}

// The bits of a span that count towards white: the ones or the zeros, as
// the sense asks.
inline uint32_t SpanCounted(const BitSpan& sp, uint32_t ones, bool countOnes) {
    return countOnes ? ones : static_cast<uint32_t>(sp.length - ones);
}

int64_t Floor(double v) {
    return static_cast<int64_t>(std::floor(v));
}

} // namespace

void CmykToRgb(uint8_t c, uint8_t m, uint8_t y, uint8_t k, uint8_t rgb[3]) {
    // Each row of weights adds up to 255, so the largest product is 255 * 255 * 255, which fits 32
    // bits. No ink at all gives 16581375 >> 16 = 253 in every channel, and full k gives 0.
    const uint32_t cc = 255u - c, mm = 255u - m, yy = 255u - y, kk = 255u - k;
    rgb[0] = static_cast<uint8_t>((kk * (226 * cc + 17 * mm + 12 * yy)) >> 16);
    rgb[1] = static_cast<uint8_t>((kk * (91 * cc + 149 * mm + 15 * yy)) >> 16);
    rgb[2] = static_cast<uint8_t>((kk * (46 * cc + 73 * mm + 136 * yy)) >> 16);
}

uint64_t CacheBudgetBytes(int minRamMB, int maxRamMB, int cacheBalance) {
    // The balance moves the budget from the minimum (0) to nine tenths of the maximum (100). With
    // 100 MB, 1000 MB and 50 it is 100 + (900 - 100) * 50 / 100 = 500 MB. A result of zero or less
    // gives 0, not a wrapped unsigned size.
    const int64_t mb = minRamMB + (static_cast<int64_t>(maxRamMB) * 9 / 10 - minRamMB) *
                                      std::clamp(cacheBalance, 0, 100) / 100;
    return mb > 0 ? static_cast<uint64_t>(mb) * 1048576ull : 0;
}

RenderJob::RenderJob(ImageSource* source, DisplayCache* cache) : source_(source), cache_(cache) {}

RenderJob::~RenderJob() {
    // The thread runs on this object, and destroying a std::thread that is still joinable ends the
    // program, so it is joined first.
    Stop();
}

void RenderJob::SetSource(ImageSource* source) {
    // Call the setters with no job running: Run and RunPass use these members without taking
    // bufMu_.
    source_ = source;
}
void RenderJob::SetCache(DisplayCache* cache) {
    cache_ = cache;
}
void RenderJob::SetCmykTable(CmykConverter table) {
    table_ = std::move(table);
}
void RenderJob::SetBudgetHandler(std::function<void()> handler) {
    budgetHandler_ = std::move(handler);
}

void RenderJob::Prepare(const RenderParams& p) {
    // Runs after Stop, so no thread is drawing while params_ changes; the lock is for CopyBuffer
    // and Passes. progress_ starts on the side where the sweep begins: above the lines for a
    // flipped view, which is drawn upwards from the last line, and below them otherwise.
    std::lock_guard<std::mutex> lock(bufMu_);
    params_ = p;
    buffer_.assign(Stride() * p.height, kBackground);
    passes_.clear();
    progress_ = (p.orientation & 2) ? 0x7FFFFFFF : -1;
    error_ = 0;
    budgetRequest_ = false;
    cleared_ = false;
    resumed_ = false;
}

void RenderJob::Start(const RenderParams& p) {
    // Stop has to come first: Prepare replaces state that a running thread reads, and assigning to
    // a joinable std::thread ends the program. running_ is set before the thread exists, so that
    // Run does not find it false and leave at once.
    Stop();
    Prepare(p);
    running_ = true;
    active_ = true;
    thread_ = std::thread([this] { Run(); });
}

void RenderJob::RunHere(const RenderParams& p) {
    Stop();
    Prepare(p);
    running_ = true;
    active_ = true;
    Run();
}

void RenderJob::Stop() {
    // RunPass looks at running_ once per output line, so the join waits for the line in hand and
    // for Run's cache store. progress_ is reset after the join, when Run has already stored the
    // line to resume from.
    running_ = false;
    if (thread_.joinable()) thread_.join();
    progress_ = (params_.orientation & 2) ? 0x7FFFFFFF : -1;
}

void RenderJob::CopyBuffer(std::vector<uint8_t>& out) const {
    // A copy taken during a pass may show new lines above or below older ones, but no half-written
    // line, as PublishLine holds the same lock for a whole line.
    std::lock_guard<std::mutex> lock(bufMu_);
    out = buffer_;
}

std::vector<PassRecord> RenderJob::Passes() const {
    std::lock_guard<std::mutex> lock(bufMu_);
    return passes_;
}

void RenderJob::FillExtent(uint8_t value) {
    std::lock_guard<std::mutex> lock(bufMu_);
    const size_t stride = Stride();
    // Fills just the part the image covers; the rest of the buffer keeps kBackground from Prepare.
    for (int y = 0; y < countY_; ++y)
        std::memset(buffer_.data() + y * stride, value, static_cast<size_t>(countX_) * 3);
}

void RenderJob::PublishLine(int line, const uint8_t* px, int lines, int copies, int dir,
                            uint32_t along) {
    const bool swap = params_.orientation & 4;
    const size_t stride = Stride();
    std::lock_guard<std::mutex> lock(bufMu_);
    for (int k = 0; k < copies; ++k) {
        const int l = line + dir * k;
        if (l < 0 || l >= lines) break;
        if (!swap) {
            std::memcpy(buffer_.data() + static_cast<size_t>(l) * stride, px, along * 3u);
        } else {
            for (uint32_t i = 0; i < along; ++i)
                std::memcpy(buffer_.data() + i * stride + static_cast<size_t>(l) * 3, px + i * 3,
                            3);
        }
    }
}

void RenderJob::Run() {
    const RenderParams p = params_;
    // Called on each way out of Run, so that running_ and active_ do not stay set after a refusal.
    auto finish = [this] {
        running_ = false;
        active_ = false;
        finished_ = true;
    };
    // Written as !(zoom > 0) so that a NaN zoom is refused as well.
    if (!p.imageOpen || !source_ || p.width == 0 || p.height == 0 || !(p.zoom > 0)) {
        finish();
        return;
    }
    const SourceInfo info = source_->Info();
    const bool oneBit = info.bitsPerSample == 1;
    const uint32_t needSpp = info.photometric == 2 ? 3 : info.photometric == 5 ? 4 : 1;
    const bool known = (oneBit && info.photometric <= 1 && info.samplesPerPixel == 1) ||
                       (info.bitsPerSample == 8 && info.samplesPerPixel >= needSpp &&
                        (info.photometric <= 2 || info.photometric == 5));
    const uint64_t lineBytes =
        oneBit ? (info.width + 7ull) / 8
               : static_cast<uint64_t>(info.width) * (info.planar ? 1 : info.samplesPerPixel);
    // A layout no renderer takes, or rows shorter than the pixels they
    // claim, would be read past their end: the image is refused with 20.
    if (!known || info.width == 0 || info.height == 0 || info.bytesPerLine < lineBytes) {
        error_ = kErrorUnsuitable;
        finish();
        return;
    }
    // Unequal resolutions stretch the width: at 200 by 100 dpi the ratio is 0.5 and columns are
    // drawn half as wide. An unknown resolution counts as square pixels.
    const double ratio = (info.dpiX > 0 && info.dpiY > 0) ? info.dpiY / info.dpiX : 1.0;
    const double zoom = p.zoom;
    const bool swap = p.orientation & 4;
    const double dispW = (swap ? info.height * zoom : info.width * zoom * ratio);
    const double dispH = (swap ? info.width * zoom * ratio : info.height * zoom);
    // Output pixels covered by the image from the scroll position on, limited to the view.
    // Scrolling past the end gives 0, which RunPass treats as a finished pass.
    countX_ = static_cast<int>(std::clamp<double>(std::floor(dispW) - p.scrollX, 0, p.width));
    countY_ = static_cast<int>(std::clamp<double>(std::floor(dispH) - p.scrollY, 0, p.height));

    const uint32_t maxS = oneBit ? 16 : 8;
    // The finest sub-sampling per axis, enough to look at about every image pixel: at zoom 0.3 and
    // ratio 1 it is ceil(3.33) = 4. The cap bounds the cost for small zooms, so zoom 0.05 gives 16
    // for 1-bit images and 8 for others, not 20.
    const uint32_t A = static_cast<uint32_t>(
        std::clamp<double>(std::ceil(1.0 / std::min(zoom, ratio * zoom)), 1, maxS));
    const uint32_t rowsPerStrip = info.height / std::max<uint32_t>(1, info.stripCount);
    // Image rows that 16 output lines step over. At zoom 0.5 that is 32: with strips of 8 rows a
    // coarse pass leaves out whole strips and comes first, while with strips of 64 rows it would
    // still touch them all, so drawing starts at full line density.
    const double skip = std::floor(16.0 / zoom);
    int rowStep = skip < rowsPerStrip ? 1 : 16;
    // Without coarse passes a CMYK image gets a first pass by formula, and the table follows at
    // the same S.
    bool extraPass = rowStep == 1 && info.photometric == 5;
    uint32_t S = 1;
    const int lines = swap ? countX_ : countY_;

    const CacheKey key{
        p.invert, static_cast<uint8_t>(p.orientation & 7), p.scrollX, p.scrollY, zoom, p.width,
        p.height};
    if (cache_) {
        // Restored into a separate vector, so that a miss or a state out of range leaves buffer_
        // as Prepare made it. The limits matter: a rowStep of 0 would keep RunPass on one line for
        // ever. A step of maxS + 1 is valid, being what a finished picture with the largest A was
        // stored with.
        std::vector<uint8_t> restored(buffer_.size());
        CacheState st;
        if (cache_->Restore(key, restored.data(), st) && st.step >= 1 && st.step <= maxS + 1 &&
            st.rowStep >= 1 && st.rowStep <= 16) {
            {
                std::lock_guard<std::mutex> lock(bufMu_);
                buffer_ = std::move(restored);
            }
            S = st.step;
            progress_ = st.progress;
            rowStep = st.rowStep;
            // Keeps RunPass from painting kNotDrawn over the restored picture.
            cleared_ = true;
            resumed_ = true;
        }
    }
    while (S <= A && running_) {
        Converter conv;
        if (oneBit)
            conv = Converter::Bits;
        else if (info.photometric <= 1)
            conv = Converter::Grey;
        else if (info.photometric == 2)
            conv = Converter::Rgb;
        else
            conv = (rowStep > 1 || extraPass || !table_) ? Converter::CmykFormula
                                                         : Converter::CmykTable;
        RunPass(info, S, rowStep, conv);
        const int pr = progress_;
        const bool completed = pr < 0 || pr >= lines;
        {
            std::lock_guard<std::mutex> lock(bufMu_);
            passes_.push_back({S, rowStep, conv, completed});
        }
        if (error_ != 0) {
            running_ = false;
            break;
        }
        // An interrupted pass leaves S and rowStep alone, so the cache records what to resume.
        // Otherwise rowStep goes 16, 4, 1 first, then S doubles up to A: for A = 6 it takes 1, 2,
        // 4, 6 and then 7, which ends the loop and marks the picture as finished.
        if (completed) {
            if (rowStep >= 2)
                rowStep = std::max(1, rowStep / 4);
            else if (extraPass)
                extraPass = false;
            else if (S < A)
                S = std::min(S * 2, A);
            else
                ++S;
        }
        // Just the first pass after a restore may begin in the middle; the next ones start at
        // their own first line.
        resumed_ = false;
    }
    // A picture restored whole and not drawn further is in the file already.
    const bool unchanged = resumed_ && passes_.empty();
    if (cache_ && error_ == 0 && !unchanged) {
        std::vector<uint8_t> copy;
        CopyBuffer(copy);
        cache_->Store(key, {S, progress_.load(), rowStep}, copy.data());
    }
    finish();
}

void RenderJob::RunPass(const SourceInfo& info, uint32_t S, int rowStep, Converter conv) {
    const RenderParams& p = params_;
    if (!cleared_) {
        FillExtent(kNotDrawn);
        cleared_ = true;
    }
    const bool swap = p.orientation & 4;
    const bool mirror = p.orientation & 1;
    const bool flip = p.orientation & 2;
    const int lines = swap ? countX_ : countY_;
    const uint32_t along = static_cast<uint32_t>(swap ? countY_ : countX_);
    const double scrollLine = swap ? p.scrollX : p.scrollY;
    const double scrollAlong = swap ? p.scrollY : p.scrollX;
    const double ratio = (info.dpiX > 0 && info.dpiY > 0) ? info.dpiY / info.dpiX : 1.0;
    const double zx = p.zoom * ratio;
    const int64_t W = info.width, H = info.height;
    const bool oneBit = conv == Converter::Bits;
    // For 8-bit samples: photometric 0 stores white as 0, so its values are turned round unless
    // the user's inversion cancels that. countOnes below is the opposite test, since there a one
    // bit counts as white when nothing is inverted.
    const bool invertSense = p.invert != (info.photometric == 0);
    // Ends early with progress_ set as for a full pass, so that Run moves on. Further down, colLo
    // and colHi would keep their start values and give no valid byte range.
    if (along == 0 || lines == 0) {
        progress_ = flip ? -1 : lines;
        return;
    }

    // Image columns of every output pixel (and sub-sample), or spans for 1-bit.
    std::vector<int64_t> xs, spanA, spanB;
    int64_t colLo = W, colHi = -1;
    if (oneBit) {
        spanA.resize(along);
        spanB.resize(along);
        for (uint32_t i = 0; i < along; ++i) {
            // A pixel covers the image columns from its left edge to the next pixel's, and at
            // least one: at zx = 0.25 without scroll, pixel 3 covers [12, 16); at zx = 2, pixels 2
            // and 3 both cover [1, 2).
            int64_t a = std::clamp<int64_t>(Floor((scrollAlong + i) / zx), 0, W - 1);
            int64_t b = std::clamp<int64_t>(Floor((scrollAlong + i + 1) / zx), a + 1, W);
            if (mirror) {
                // Mirroring a half-open span swaps its ends: with W = 100, [12, 16) becomes [84,
                // 88).
                const int64_t na = W - b, nb = W - a;
                a = na;
                b = nb;
            }
            spanA[i] = a;
            spanB[i] = b;
            colLo = std::min(colLo, a);
            colHi = std::max(colHi, b - 1);
        }
    } else {
        xs.resize(static_cast<size_t>(along) * S);
        for (uint32_t i = 0; i < along; ++i)
            for (uint32_t j = 0; j < S; ++j) {
                int64_t x = std::clamp<int64_t>(
                    Floor((scrollAlong + i + static_cast<double>(j) / S) / zx), 0, W - 1);
                if (mirror) x = W - 1 - x;
                xs[i * S + j] = x;
                colLo = std::min(colLo, x);
                colHi = std::max(colHi, x);
            }
    }
    const uint32_t spp = info.samplesPerPixel;
    const uint32_t nch = conv == Converter::Grey ? 1 : conv == Converter::Rgb ? 3 : 4;
    const uint32_t planes = (!oneBit && info.planar) ? nch : 1;
    // The byte range of a row that the pass needs, which is what ReadRow is asked for. Later
    // indexes are relative to it: 1-bit spans to bit first * 8, samples to column colLo.
    uint64_t first, count;
    if (oneBit) {
        first = static_cast<uint64_t>(colLo) / 8;
        count = static_cast<uint64_t>(colHi) / 8 - first + 1;
    } else if (info.planar) {
        first = static_cast<uint64_t>(colLo);
        count = static_cast<uint64_t>(colHi - colLo + 1);
    } else {
        first = static_cast<uint64_t>(colLo) * spp;
        count = static_cast<uint64_t>(colHi - colLo + 1) * spp;
    }
    // 1-bit rows carry 8 zero bytes past the end so that a span is counted
    // from one 64-bit load.
    std::vector<std::vector<uint8_t>> rowData(planes,
                                              std::vector<uint8_t>(count + (oneBit ? 8 : 0)));
    const bool countOnes = p.invert == (info.photometric == 0);
    std::vector<BitSpan> bitSpans;
    if (oneBit) PrepareSpans(spanA, spanB, first * 8, bitSpans);
    int64_t lastY = -1;
    std::vector<uint32_t> sums(static_cast<size_t>(along) * nch);
    std::vector<uint8_t> px(static_cast<size_t>(along) * 3);
    const uint32_t samples = S * S;

    // A flipped view is swept from the last output line up, so that from line to line the image
    // rows asked for still do not go backwards.
    const int dir = flip ? -1 : 1;
    // A stored progress_ outside the range means the job stopped between two passes; the next one
    // then starts from its beginning.
    int line = (resumed_ && progress_ >= 0 && progress_ < lines) ? progress_.load()
                                                                 : (flip ? lines - 1 : 0);
    for (; flip ? line >= 0 : line < lines; line += dir * rowStep) {
        // Set before running_ is tested: a stop leaves the number of a line not yet drawn by this
        // pass, and that is where a resumed pass begins.
        progress_ = line;
        std::this_thread::yield();
        if (!running_) return;
        // The exchange clears the request, so one request leads to one call, made on the drawing
        // thread between two lines.
        if (budgetRequest_.exchange(false) && budgetHandler_) budgetHandler_();
        std::fill(sums.begin(), sums.end(), 0u);
        for (uint32_t s = 0; s < S; ++s) {
            const int64_t yu = std::clamp<int64_t>(
                Floor((scrollLine + line + static_cast<double>(s) / S) / p.zoom), 0, H - 1);
            const int64_t y = flip ? H - 1 - yu : yu;
            // Enlarged views ask for the same image row on several lines; it is read once and kept
            // in rowData.
            if (y != lastY) {
                for (uint32_t pl = 0; pl < planes; ++pl) {
                    const int e =
                        source_->ReadRow(pl, static_cast<uint32_t>(y), first,
                                         static_cast<uint32_t>(count), rowData[pl].data());
                    if (e != 0) {
                        // progress_ stays inside the range, and Run, seeing error_, ends the job
                        // without storing the picture.
                        error_ = e;
                        return;
                    }
                }
                lastY = y;
            }
            if (oneBit) {
                const uint8_t* row = rowData[0].data();
                for (uint32_t i = 0; i < along; ++i)
                    sums[i] += SpanCounted(
                        bitSpans[i], SpanOnes(row, bitSpans[i], first * 8, spanA[i], spanB[i]),
                        countOnes);
            } else {
                for (uint32_t i = 0; i < along; ++i)
                    for (uint32_t j = 0; j < S; ++j) {
                        const uint64_t x = static_cast<uint64_t>(xs[i * S + j] - colLo);
                        for (uint32_t c = 0; c < nch; ++c) {
                            // Interleaved pixels are spp bytes apart, so samples beyond the nch
                            // used are passed over.
                            const uint8_t v = info.planar ? rowData[c][x] : rowData[0][x * spp + c];
                            sums[i * nch + c] += invertSense ? 255u - v : v;
                        }
                    }
            }
        }
        for (uint32_t i = 0; i < along; ++i) {
            uint8_t* o = px.data() + i * 3;
            if (oneBit) {
                // The white bits of all S sub-rows over all the bits looked
                // at, divided once: a share rounded down in every sub-row
                // would draw white as 240 at S = 16 and every tint too dark.
                const uint64_t grey = uint64_t{sums[i]} * 255 / (bitSpans[i].length * S);
                o[0] = o[1] = o[2] = static_cast<uint8_t>(std::min<uint64_t>(grey, 255));
            } else if (conv == Converter::Grey) {
                o[0] = o[1] = o[2] = static_cast<uint8_t>(sums[i] / samples);
            } else if (conv == Converter::Rgb) {
                // The buffer holds blue first, so red goes to the third byte.
                o[2] = static_cast<uint8_t>(sums[i * 3] / samples);
                o[1] = static_cast<uint8_t>(sums[i * 3 + 1] / samples);
                o[0] = static_cast<uint8_t>(sums[i * 3 + 2] / samples);
            } else {
                uint8_t k[4];
                // Inks are averaged before the conversion, which therefore runs once per output
                // pixel and not once per sample.
                for (int c = 0; c < 4; ++c)
                    k[c] = static_cast<uint8_t>(std::min<uint32_t>(sums[i * 4 + c] / samples, 255));
                uint8_t rgb[3];
                if (conv == Converter::CmykTable)
                    table_(k[0], k[1], k[2], k[3], rgb);
                else
                    CmykToRgb(k[0], k[1], k[2], k[3], rgb);
                o[0] = rgb[2];
                o[1] = rgb[1];
                o[2] = rgb[0];
            }
        }
        PublishLine(line, px.data(), lines, rowStep, dir, along);
    }
    // One past the last line in the direction of the sweep, which Run reads as completed.
    progress_ = flip ? -1 : lines;
}

} // namespace platescope
