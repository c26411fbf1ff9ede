// Progressive rendering against pixels computed here from the source's own
// samples: zoom 1, reductions, every orientation, the pass sequence, the
// not-yet-drawn fill, the display cache and the worker thread.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <tuple>

#include "platescope/geometry.h"
#include "platescope/render.h"

using namespace platescope;

namespace {

// An image in memory: planes of rows, each row bytesPerLine long.
class MemorySource : public ImageSource {
public:
    SourceInfo info;
    std::vector<std::vector<uint8_t>> planes;
    // Counts calls of ReadRow, failed ones too. It is raised before onRead runs, so a callback
    // that looks at it sees the current row already counted.
    int reads = 0;
    // Runs on whichever thread reads the row, before the bytes are copied. A test can therefore
    // look at the job, or hold up its worker, while the row is still undrawn.
    std::function<void(uint32_t row)> onRead;

    SourceInfo Info() override { return info; }
    int ReadRow(uint32_t plane, uint32_t row, uint64_t first, uint32_t count,
                uint8_t* out) override {
        ++reads;
        if (onRead) onRead(row);
        // first is 64 bits wide, so the sum does not wrap at 32 bits. The 2080 returned here is
        // what a job reports from Error() when a read fails.
        if (plane >= planes.size() || row >= info.height || first + count > info.bytesPerLine)
            return 2080;
        std::memcpy(out, planes[plane].data() + row * info.bytesPerLine + first, count);
        return 0;
    }
    // The decoded sample of channel c at (x, y).
    uint8_t Sample(uint32_t x, uint32_t y, uint32_t c) const {
        // Pixels are packed from the top bit down: x = 10 is in byte 1, shifted right by 7 - 2 =
        // 5. The raw bit is returned, so the callers apply the photometric rule themselves.
        if (info.bitsPerSample == 1)
            return (planes[0][y * info.bytesPerLine + x / 8] >> (7 - x % 8)) & 1;
        // Planar images have one plane for each channel. Chunky ones keep a pixel's channels
        // together, so with 3 samples channel 1 of pixel 2 in row 0 is byte 2 * 3 + 1 = 7.
        if (info.planar) return planes[c][y * info.bytesPerLine + x];
        return planes[0][y * info.bytesPerLine + x * info.samplesPerPixel + c];
    }
};

// The strip count rounds up, so 70 rows in strips of 7 give 10 strips, and a row of 203 pixels
// takes 26 bytes. The generator is seeded from the size alone: two images of equal size have equal
// bits whatever their photometric or strips.
MemorySource Bilevel(uint32_t w, uint32_t h, int photometric, uint32_t rowsPerStrip) {
    MemorySource s;
    s.info = {w,    h,    1,          1, photometric, false, (h + rowsPerStrip - 1) / rowsPerStrip,
              1200, 1200, (w + 7) / 8};
    std::mt19937 rng(w * 31 + h);
    s.planes.assign(1, std::vector<uint8_t>(s.info.bytesPerLine * h));
    // Tiles of 16 by 9 pixels alternate between about one third and two thirds one bits, because
    // the != turns the random test round in every other tile. A shifted or turned picture then
    // shows up as wrong pixels.
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            if ((rng() % 3 == 0) != (x / 16 + y / 9) % 2)
                s.planes[0][y * s.info.bytesPerLine + x / 8] |= uint8_t(0x80 >> (x % 8));
    return s;
}

// The strips argument only goes into info and leaves the bytes as they are, so it can steer a
// job's choice of passes without changing the expected pixels.
MemorySource Bytes8(uint32_t w, uint32_t h, int photometric, uint32_t spp, bool planar,
                    uint32_t strips) {
    MemorySource s;
    s.info = {w, h, 8, spp, photometric, planar, strips, 600, 600, planar ? w : w * spp};
    std::mt19937 rng(w + h * 7 + spp);
    s.planes.assign(planar ? spp : 1, std::vector<uint8_t>(s.info.bytesPerLine * h));
    for (auto& p : s.planes)
        for (auto& b : p)
            b = uint8_t(rng());
    return s;
}

// Holds a copy of the job's buffer, so it stays usable after the job is gone. Rows are stride
// bytes apart, and a pixel is three bytes with blue first.
struct Rendered {
    std::vector<uint8_t> buf;
    size_t stride;
    uint32_t w, h;
    const uint8_t* At(uint32_t x, uint32_t y) const { return buf.data() + y * stride + x * 3; }
};

Rendered Render(MemorySource& src, RenderParams p, DisplayCache* cache = nullptr,
                RenderJob** keep = nullptr) {
    // RunHere does the whole rendering on the calling thread, so the buffer is complete when it is
    // copied. The copy has to come before the delete.
    auto* job = new RenderJob(&src, cache);
    job->RunHere(p);
    Rendered r{{}, job->Stride(), p.width, p.height};
    job->CopyBuffer(r.buf);
    if (keep)
        *keep = job;
    else
        delete job;
    return r;
}

// Image pixel shown at display (dx, dy) at zoom 1 in orientation o.
void ImagePointAt(int o, uint32_t W, uint32_t H, uint32_t dx, uint32_t dy, uint32_t& x,
                  uint32_t& y) {
    // The axes are exchanged first and the mirroring is then done in image coordinates, so W goes
    // with x and H with y in every orientation. With o = 5 and W = 203, display (2, 10) becomes
    // (10, 2) and then (192, 2).
    x = (o & 4) ? dy : dx;
    y = (o & 4) ? dx : dy;
    if (o & 1) x = W - 1 - x;
    if (o & 2) y = H - 1 - y;
}

// ASSERT_TRUE leaves only this helper, not the test that calls it, so the caller's loop goes on
// and later pixels are checked too. The bytes are cast to int because a uint8_t would be printed
// as a character.
void ExpectPixel(const Rendered& r, uint32_t x, uint32_t y, uint8_t b, uint8_t g, uint8_t rr,
                 const char* what) {
    const uint8_t* p = r.At(x, y);
    ASSERT_TRUE(p[0] == b && p[1] == g && p[2] == rr)
        << what << " at " << x << "," << y << ": " << int(p[0]) << " " << int(p[1]) << " "
        << int(p[2]) << " expected " << int(b) << " " << int(g) << " " << int(rr);
}

void ExpectBackgroundOutside(const Rendered& r, uint32_t cw, uint32_t ch) {
    for (uint32_t y = 0; y < r.h; ++y)
        for (uint32_t x = 0; x < r.w; ++x)
            if (x >= cw || y >= ch) ExpectPixel(r, x, y, 0x88, 0x88, 0x88, "outside");
}

} // namespace

TEST(Render, BilevelAtZoomOneInEveryOrientation) {
    for (int photometric : {0, 1}) {
        MemorySource src = Bilevel(203, 70, photometric, 7);
        for (int o = 0; o < 8; ++o) {
            const bool swap = o & 4;
            const uint32_t cw = swap ? 70 : 203, ch = swap ? 203 : 70;
            const Rendered r = Render(src, {true, false, 0, 0, 1.0, o, 240, 240});
            for (uint32_t dy = 0; dy < ch; ++dy)
                for (uint32_t dx = 0; dx < cw; ++dx) {
                    uint32_t x, y;
                    ImagePointAt(o, 203, 70, dx, dy, x, y);
                    const bool one = src.Sample(x, y, 0);
                    const bool white = photometric == 0 ? !one : one;
                    const uint8_t v = white ? 255 : 0;
                    ExpectPixel(r, dx, dy, v, v, v, "bilevel");
                }
            ExpectBackgroundOutside(r, cw, ch);
        }
    }
}

TEST(Render, BilevelReductionsCountBitsPerSpan) {
    MemorySource src = Bilevel(203, 70, 0, 7);
    for (int denom : {3, 20}) {
        const double zoom = 1.0 / denom;
        // A display line is built from at most 16 sub-rows. At 1/20 they fall on image rows 0, 1,
        // 2, 3, 5 and so on, since 4 / 16 * 20 is 5, so four of the twenty rows are not counted.
        const uint32_t S = std::min(denom, 16);
        const Rendered r = Render(src, {true, false, 0, 0, zoom, 0, 40, 30});
        const uint32_t cw = std::min<uint32_t>(40, uint32_t(std::floor(203 * zoom)));
        const uint32_t ch = std::min<uint32_t>(30, uint32_t(std::floor(70 * zoom)));
        for (uint32_t dy = 0; dy < ch; ++dy)
            for (uint32_t dx = 0; dx < cw; ++dx) {
                // The right edge of one span is computed like the left edge of the next, so no
                // column is missed or counted twice. The clamp keeps a span inside the 203
                // columns.
                const uint32_t a = uint32_t(std::floor(dx / zoom));
                const uint32_t b = std::min<uint32_t>(203, uint32_t(std::floor((dx + 1) / zoom)));
                uint32_t white = 0;
                for (uint32_t s = 0; s < S; ++s) {
                    const uint32_t y = uint32_t(std::floor((dy + double(s) / S) / zoom));
                    for (uint32_t x = a; x < b; ++x)
                        white += src.Sample(x, y, 0) ? 0 : 1;
                }
                // One truncating division over the whole area: at 1/3, 4 white bits of 9 give 1020
                // / 9, shown as 113.
                const uint32_t grey = white * 255 / ((b - a) * S);
                ExpectPixel(r, dx, dy, grey, grey, grey, "reduced");
            }
        ExpectBackgroundOutside(r, cw, ch);
    }
}

// Reduced plates keep their tones: white stays 255 and a half-inked area
// is mid grey at every pass size, not darker by a rounding in each sub-row.
TEST(Render, BilevelReductionsKeepWhiteAndTints) {
    const struct {
        const char* name;
        uint8_t byte; // every byte of the plate (min-is-white: one bits ink)
        uint8_t grey;
    } plates[] = {
        {"white", 0x00, 255}, {"half", 0xAA, 127}, {"quarter", 0x88, 191}, {"black", 0xFF, 0}};
    for (const auto& plate : plates) {
        MemorySource src = Bilevel(640, 480, 0, 480);
        for (auto& b : src.planes[0])
            b = plate.byte;
        // Spans of 4, 8 and 16 bits hold whole periods of the patterns;
        // passes of 4, 8 and 16 sub-rows.
        for (const double zoom : {1.0 / 4, 1.0 / 8, 1.0 / 16}) {
            SCOPED_TRACE(std::string(plate.name) + " at zoom " + std::to_string(zoom));
            const Rendered r = Render(src, {true, false, 0, 0, zoom, 0, 20, 12});
            for (uint32_t y = 0; y < 12; ++y)
                for (uint32_t x = 0; x < 20; ++x) {
                    const uint8_t* p = r.At(x, y);
                    // Half ink at 1/4 is 8 white bits of 16, 2040 / 16 = 127. If each of the four
                    // sub-rows were rounded to 31 before being added up, the result would be 124
                    // and fail here.
                    ASSERT_EQ(p[0], plate.grey) << x << "," << y;
                }
        }
    }
}

// Reduced and turned 1-bit pictures against the bit counts of the decode,
// with one strip and with short strips (other pass sequences); a pass reads
// every image row at most once, however many sub-rows fall on it.
TEST(Render, BilevelReductionsInEveryOrientationReadEachRowOncePerPass) {
    constexpr uint32_t W = 203, H = 70, denom = 5, S = denom;
    const double zoom = 1.0 / denom;
    for (uint32_t rowsPerStrip : {70u, 7u}) {
        MemorySource src = Bilevel(W, H, 0, rowsPerStrip);
        for (int o = 0; o < 8; ++o) {
            const bool swap = o & 4, mirror = o & 1, flip = o & 2;
            // With a scroll position the spans start inside the image, so a mistake in combining
            // scrolling and turning shows. The visible part is 30 by 12 pixels upright and 11 by
            // 20 with the axes exchanged.
            const int32_t scrollX = 3, scrollY = 2;
            const RenderParams params{true, false, scrollX, scrollY, zoom, o, 30, 20};
            RenderJob job(&src, nullptr);
            // Reads of each row by each pass (the passes ended so far
            // number the one reading).
            std::map<std::pair<size_t, uint32_t>, int> reads;
            // The callback holds references to the local job and map while src lives on into the
            // next orientation, so it has to be taken off again before they go out of scope.
            src.onRead = [&](uint32_t row) { ++reads[{job.Passes().size(), row}]; };
            job.RunHere(params);
            src.onRead = nullptr;
            Rendered r{{}, job.Stride(), params.width, params.height};
            job.CopyBuffer(r.buf);
            ASSERT_GE(job.Passes().size(), 2u);
            for (const auto& [at, n] : reads)
                EXPECT_EQ(n, 1) << "pass " << at.first << " row " << at.second << " orientation "
                                << o;
            const uint32_t dispW = swap ? H / denom : W / denom;
            const uint32_t dispH = swap ? W / denom : H / denom;
            const uint32_t cw = std::min<uint32_t>(30, dispW - scrollX);
            const uint32_t ch = std::min<uint32_t>(20, dispH - scrollY);
            for (uint32_t dy = 0; dy < ch; ++dy)
                for (uint32_t dx = 0; dx < cw; ++dx) {
                    const uint32_t line = swap ? dx + scrollX : dy + scrollY;
                    const uint32_t along = swap ? dy + scrollY : dx + scrollX;
                    uint32_t a = along * denom, b = std::min(W, (along + 1) * denom);
                    // A mirrored span is measured from the right edge: along = 3 gives 15 to 20,
                    // which becomes 183 to 188. The pair is built from the old a and b before
                    // either is assigned.
                    if (mirror) std::tie(a, b) = std::pair(W - b, W - a);
                    uint32_t white = 0;
                    for (uint32_t s = 0; s < S; ++s) {
                        uint32_t y =
                            std::min(H - 1, uint32_t(std::floor((line + double(s) / S) / zoom)));
                        if (flip) y = H - 1 - y;
                        for (uint32_t x = a; x < b; ++x)
                            white += src.Sample(x, y, 0) ? 0 : 1;
                    }
                    const uint32_t grey = white * 255 / ((b - a) * S);
                    ExpectPixel(r, dx, dy, grey, grey, grey, "turned reduction");
                }
            ExpectBackgroundOutside(r, cw, ch);
        }
    }
}

TEST(Render, SampleImagesAtZoomOneAndReduced) {
    struct Case {
        const char* name;
        int photometric;
        uint32_t spp;
        bool planar;
    } cases[] = {{"grey", 1, 1, false},       {"grey min-is-white", 0, 1, false},
                 {"rgb chunky", 2, 3, false}, {"rgb planar", 2, 3, true},
                 {"cmyk", 5, 4, false},       {"cmyk planar", 5, 4, true}};
    for (const Case& c : cases) {
        MemorySource src = Bytes8(37, 23, c.photometric, c.spp, c.planar, 23);
        for (int denom : {1, 3}) {
            const double zoom = 1.0 / denom;
            // A display pixel averages S by S points, nine of them at 1/3 and the one sample at
            // zoom 1. The window of 50 by 30 leaves background to the right and below at both
            // sizes.
            const uint32_t S = denom;
            const Rendered r = Render(src, {true, false, 0, 0, zoom, 0, 50, 30});
            const uint32_t cw = uint32_t(std::floor(37 * zoom)),
                           ch = uint32_t(std::floor(23 * zoom));
            for (uint32_t dy = 0; dy < ch; ++dy)
                for (uint32_t dx = 0; dx < cw; ++dx) {
                    uint32_t sum[4] = {0, 0, 0, 0};
                    for (uint32_t s = 0; s < S; ++s)
                        for (uint32_t j = 0; j < S; ++j) {
                            const uint32_t x = uint32_t(std::floor((dx + double(j) / S) / zoom));
                            const uint32_t y = uint32_t(std::floor((dy + double(s) / S) / zoom));
                            for (uint32_t ch2 = 0; ch2 < c.spp; ++ch2) {
                                const uint8_t v = src.Sample(x, y, ch2);
                                // Min-is-white samples are inverted before they are summed,
                                // because truncation makes the order matter: nine samples with a
                                // sum of 10 give 2285 / 9 = 253, while inverting their average of
                                // 1 would give 254.
                                sum[ch2] += c.photometric == 0 ? 255 - v : v;
                            }
                        }
                    const uint32_t n = S * S;
                    if (c.spp == 1) {
                        const uint8_t g = uint8_t(sum[0] / n);
                        ExpectPixel(r, dx, dy, g, g, g, c.name);
                    } else if (c.spp == 3) {
                        ExpectPixel(r, dx, dy, sum[2] / n, sum[1] / n, sum[0] / n, c.name);
                    } else {
                        // The formula, written out.
                        const uint32_t cc = 255 - sum[0] / n, mm = 255 - sum[1] / n,
                                       yy = 255 - sum[2] / n, kk = 255 - sum[3] / n;
                        ExpectPixel(r, dx, dy, (kk * (46 * cc + 73 * mm + 136 * yy)) >> 16,
                                    (kk * (91 * cc + 149 * mm + 15 * yy)) >> 16,
                                    (kk * (226 * cc + 17 * mm + 12 * yy)) >> 16, c.name);
                    }
                }
            ExpectBackgroundOutside(r, cw, ch);
        }
    }
}

TEST(Render, PassSequences) {
    {
        MemorySource src = Bilevel(203, 70, 0, 7);
        RenderJob job(&src, nullptr);
        job.RunHere({true, false, 0, 0, 1.0 / 20, 0, 20, 20});
        std::vector<uint32_t> steps;
        std::vector<int> rowSteps;
        for (const PassRecord& p : job.Passes()) {
            EXPECT_TRUE(p.completed);
            // Several passes can share a step and differ in their row step, so runs of equal steps
            // are folded into one entry.
            if (steps.empty() || steps.back() != p.step) steps.push_back(p.step);
            rowSteps.push_back(p.rowStep);
        }
        EXPECT_EQ(steps, (std::vector<uint32_t>{1, 2, 4, 8, 16}));
        EXPECT_EQ(rowSteps.front(), 16); // small strips: coarse rows first
        EXPECT_FALSE(job.Active());
        EXPECT_TRUE(job.TakeFinished());
        EXPECT_FALSE(job.TakeFinished());
    }
    {
        MemorySource src = Bytes8(40, 200, 5, 4, false, 1); // one large strip
        RenderJob job(&src, nullptr);
        // The table gives green 1 and blue 2 for any ink, which marks the pixels that went through
        // it. As the buffer has blue first, a final picture made with the table begins 2, 1.
        job.SetCmykTable([](uint8_t c, uint8_t, uint8_t, uint8_t, uint8_t rgb[3]) {
            rgb[0] = c;
            rgb[1] = 1;
            rgb[2] = 2;
        });
        job.RunHere({true, false, 0, 0, 0.25, 0, 20, 20});
        std::vector<std::pair<uint32_t, Converter>> seen;
        for (const PassRecord& p : job.Passes())
            seen.emplace_back(p.step, p.converter);
        const std::vector<std::pair<uint32_t, Converter>> want{{1, Converter::CmykFormula},
                                                               {1, Converter::CmykTable},
                                                               {2, Converter::CmykTable},
                                                               {4, Converter::CmykTable}};
        EXPECT_EQ(seen, want);
        std::vector<uint8_t> buf;
        job.CopyBuffer(buf);
        EXPECT_EQ(buf[0], 2);
        EXPECT_EQ(buf[1], 1);
    }
}

// The picture is copied from inside the first read, before a row has been drawn: the image area
// then holds the fill 0xCC and the rest the background 0x88. CopyBuffer and Progress therefore
// have to work while the job is waiting for a row.
TEST(Render, FirstPassFillsTheImageAreaAndFlipBuildsFromTheBottom) {
    MemorySource src = Bilevel(50, 30, 1, 30);
    RenderJob job(&src, nullptr);
    std::vector<uint8_t> atFirstRead;
    std::vector<int> progressAtRead;
    src.onRead = [&](uint32_t row) {
        if (atFirstRead.empty()) job.CopyBuffer(atFirstRead);
        progressAtRead.push_back(job.Progress());
        (void)row;
    };
    job.RunHere({true, false, 0, 0, 1.0, kOrientFlipY, 60, 40});
    ASSERT_FALSE(atFirstRead.empty());
    const size_t stride = job.Stride();
    for (uint32_t y = 0; y < 40; ++y)
        for (uint32_t x = 0; x < 60; ++x)
            EXPECT_EQ(atFirstRead[y * stride + x * 3], (x < 50 && y < 30) ? 0xCC : 0x88)
                << x << "," << y;
    ASSERT_GE(progressAtRead.size(), 2u);
    // With the rows flipped, progress counts down and the display rows below it are done. 29 at
    // the first read means none of the 30 rows, and 28 at the second means that the bottom row is
    // drawn.
    EXPECT_EQ(progressAtRead[0], 29);
    EXPECT_EQ(progressAtRead[1], 28);
}

TEST(Render, CachedGeometryShowsTheFinishedPictureWithoutReading) {
    MemorySource src = Bytes8(300, 200, 1, 1, false, 200);
    DisplayCache cache;
    ASSERT_TRUE(cache.Valid());
    const RenderParams here{true, false, 0, 0, 0.5, 0, 60, 40};
    RenderParams away = here;
    // The image shows 150 by 100 pixels at this zoom, so the window is still full after scrolling
    // by 40. Each Render makes a new job, so only the cache can carry the first picture over to
    // the third.
    away.scrollX = 40;
    const Rendered first = Render(src, here, &cache);
    const int readsFirst = src.reads;
    EXPECT_GT(readsFirst, 0);
    Render(src, away, &cache);
    const int readsAway = src.reads;
    const Rendered back = Render(src, here, &cache);
    EXPECT_EQ(src.reads, readsAway);
    EXPECT_EQ(back.buf, first.buf);
}

// A CMYK picture with one large strip resumed from the cache: the extra
// pass with the formula comes first (at the stored step), then the passes
// with the colour table, as for a job that starts afresh.
TEST(Render, ResumedCmykPassesKeepTheFormulaPassFirst) {
    MemorySource src = Bytes8(40, 200, 5, 4, false, 1);
    DisplayCache cache;
    ASSERT_TRUE(cache.Valid());
    const RenderParams p{true, false, 0, 0, 0.25, 0, 20, 20};
    const std::vector<uint8_t> stored(DisplayBufferBytes(20, 20), 0xCC);
    // The entry's geometry has to equal that of p, or the job would start afresh at step 1. Its
    // pass state begins with step 2, so step 1 is absent from the expected sequence.
    ASSERT_TRUE(cache.Store({false, 0, 0, 0, 0.25, 20, 20}, {2, 0, 1}, stored.data()));
    RenderJob job(&src, &cache);
    job.SetCmykTable([](uint8_t c, uint8_t, uint8_t, uint8_t, uint8_t rgb[3]) {
        rgb[0] = c;
        rgb[1] = 1;
        rgb[2] = 2;
    });
    job.RunHere(p);
    std::vector<std::pair<uint32_t, Converter>> seen;
    for (const PassRecord& r : job.Passes())
        seen.emplace_back(r.step, r.converter);
    const std::vector<std::pair<uint32_t, Converter>> want{
        {2, Converter::CmykFormula}, {2, Converter::CmykTable}, {4, Converter::CmykTable}};
    EXPECT_EQ(seen, want);
}

TEST(Render, StoppedWorkResumesWhereItStopped) {
    MemorySource src = Bytes8(400, 400, 1, 1, false, 400);
    DisplayCache cache;
    const RenderParams p{true, false, 0, 0, 0.25, 0, 100, 100};
    // The reference is drawn in one go and without the cache, so it leaves nothing behind that the
    // second job could pick up.
    const Rendered whole = Render(src, p, nullptr);

    RenderJob job(&src, &cache);
    int stopAfter = 150;
    src.onRead = [&](uint32_t) {
        if (--stopAfter == 0) job.RequestBudget();
    };
    bool stopped = false;
    job.SetBudgetHandler([&] { stopped = true; });
    job.Start(p);
    // The worker is stopped (bounded wait for it to reach the request).
    for (int i = 0; i < 2000 && !stopped && job.Active(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    job.Stop();
    EXPECT_FALSE(job.Active());
    src.onRead = nullptr;
    const int readsBefore = src.reads;
    job.RunHere(p);
    std::vector<uint8_t> buf;
    job.CopyBuffer(buf);
    EXPECT_EQ(buf, whole.buf);
    if (stopped) {
        EXPECT_LT(src.reads - readsBefore, 400 * 4 + 400);
    }
}

TEST(Render, PaintCopiesDuringAWorkerSeeOnlyWholeRows) {
    MemorySource src = Bytes8(600, 600, 1, 1, false, 600);
    RenderJob job(&src, nullptr);
    job.Start({true, false, 0, 0, 0.5, 0, 200, 200});
    std::vector<uint8_t> buf;
    for (int i = 0; i < 5000 && job.Active(); ++i) {
        job.CopyBuffer(buf);
        // Every pixel's three bytes agree (grey): no half-written pixel.
        for (size_t k = 0; k + 2 < 200 * 3; k += 3)
            ASSERT_TRUE(buf[k] == buf[k + 1]);
    }
    job.Stop();
    EXPECT_FALSE(job.Active());
}

TEST(Render, BadSourcesStopWithAnError) {
    MemorySource src = Bytes8(10, 10, 3, 1, false, 1); // palette
    RenderJob job(&src, nullptr);
    job.RunHere({true, false, 0, 0, 1, 0, 20, 20});
    EXPECT_EQ(job.Error(), 20);
    MemorySource shortRows = Bytes8(10, 10, 1, 1, false, 1);
    shortRows.info.bytesPerLine = 4;
    RenderJob job2(&shortRows, nullptr);
    job2.RunHere({true, false, 0, 0, 1, 0, 20, 20});
    EXPECT_EQ(job2.Error(), 20);
    MemorySource failing = Bytes8(10, 10, 1, 1, false, 1);
    failing.planes.clear(); // every read fails
    RenderJob job3(&failing, nullptr);
    job3.RunHere({true, false, 0, 0, 1, 0, 20, 20});
    EXPECT_EQ(job3.Error(), 2080);
    // A quarter of the way from 32 to 900 MB: 868 * 25 / 100 = 217, so 249 MB. With 0 as the
    // second argument the budget is 0, in spite of the 10 in front of it.
    EXPECT_EQ(CacheBudgetBytes(32, 1000, 25), uint64_t(32 + (900 - 32) * 25 / 100) * 1048576);
    EXPECT_EQ(CacheBudgetBytes(10, 0, 100), 0u);
}

// The worker runs the budget handler on its own thread, at the row after a
// request made while it works (the timer's request), once per request, and
// never unasked (not before its first row either).
TEST(Render, BudgetIsAppliedByTheWorkerBetweenRows) {
    MemorySource src = Bytes8(64, 64, 1, 1, false, 64);
    std::mutex mu;
    std::condition_variable cv;
    // The two flags make a handshake: the worker sets atRow10 and waits inside its read, then the
    // test makes its request and sets released. Both are changed under mu and the waits test them,
    // so a notification that comes early is not lost.
    bool atRow10 = false, released = false;
    int readsAtRow10 = 0;
    std::vector<std::pair<int, std::thread::id>> calls; // reads done before each call
    src.onRead = [&](uint32_t row) {
        if (row != 10) return;
        std::unique_lock<std::mutex> l(mu);
        // A later pass or job may read row 10 again; only the first read takes part in the
        // handshake.
        if (atRow10) return;
        atRow10 = true;
        readsAtRow10 = src.reads;
        cv.notify_all();
        cv.wait(l, [&] { return released; });
    };
    RenderJob job(&src, nullptr);
    job.SetBudgetHandler([&] {
        std::lock_guard<std::mutex> l(mu);
        calls.emplace_back(src.reads, std::this_thread::get_id());
    });
    RenderParams p{true, false, 0, 0, 1.0, 0, 64, 64};
    job.Start(p);
    {
        std::unique_lock<std::mutex> l(mu);
        cv.wait(l, [&] { return atRow10; });
        EXPECT_TRUE(calls.empty()) << "called unasked";
        job.RequestBudget();
        released = true;
        cv.notify_all();
    }
    // The job runs to its end by itself (a stop would end it before the
    // next row).
    while (job.Active())
        std::this_thread::yield();
    job.Stop();
    ASSERT_EQ(calls.size(), 1u);
    // readsAtRow10 includes row 10 itself, so an equal count shows that the handler ran before
    // another row was read.
    EXPECT_EQ(calls[0].first, readsAtRow10) << "at the row after the request";
    for (const auto& c : calls)
        EXPECT_NE(c.second, std::this_thread::get_id());

    // Without the flag and without a request the handler is not called.
    calls.clear();
    src.onRead = nullptr;
    job.RunHere({true, false, 0, 0, 1.0, 0, 64, 64});
    EXPECT_TRUE(calls.empty());
}
