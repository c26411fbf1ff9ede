// The expose details page (page 0x20): where and how the engine exposes one
// expose area, sent with one MODE SELECT.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

#include "KxErrors.h"
#include "ptlog.h"
#include "ptrun.h"
#include "ptscsi.h"

namespace prun {

using ptcore::logl;

namespace {

constexpr uint32_t kErrUnknown = 20;
constexpr uint32_t kErrTooBig = 163; // "Image too big"

// Stores the most significant byte first whatever the host's byte order, so 0x00000180 becomes 00
// 00 01 80. Signed values reach it cast to uint32_t and keep their two's complement bits.
void put32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// Makes a hook that was not installed look like any other failure: it is logged and comes back as
// error 20, so callers only test for nonzero. Arguments are passed by value, so hooks that return
// data are given pointers.
template <typename F, typename... A> uint32_t call(const F& hook, const char* name, A... args) {
    if (!hook) {
        logl(0, "%s ERROR: not available", name);
        return kErrUnknown;
    }
    return hook(args...);
}

int32_t pixels(double mm, uint32_t numerator, uint32_t denominator) {
    return static_cast<int32_t>(
        MmToPixels(mm, static_cast<int32_t>(numerator), static_cast<int32_t>(denominator)));
}

// The page's values after overscan, mirror and flip.
struct PageValues {
    // The order of these fields matters: compute() fills the first eight by position. Each pair
    // holds y before x, the order in which fill_page() sends them.
    int32_t ey0, ex0, ey1, ex1; // expose area
    int32_t dy0, dx0, dy1, dx1; // data start and end (ends exclusive)
    uint8_t b48 = 0, b49 = 0;
};

// `load_bits`: byte 49's no load (0x01) and no unload (0x02) bits.
PageValues compute(const ExposeDetails& a, const RunParams& p, int32_t max_x, int32_t max_y,
                   uint8_t load_bits, bool limit) {
    // The area's data ends name the last pixel, so one is added to make them exclusive: data from
    // 0 to 99 gives 0 and 100. The expose ends are taken as they stand.
    PageValues v{a.expose.y0, a.expose.x0, a.expose.y1,   a.expose.x1,
                 a.data.y0,   a.data.x0,   a.data.y1 + 1, a.data.x1 + 1};
    const int32_t ox = pixels(p.overscan, a.x_numerator, a.x_denominator);
    const int32_t oy = pixels(p.overscan, a.y_numerator, a.y_denominator);
    // Without a known largest area (no engine) the ends take the overscan
    // unlimited.
    if (ox) {
        // Widens the expose area only, not the data, and stops at the plate's edges. With ox 50, a
        // start of 80 becomes 30 and a start of 30 becomes 0; with max_x 1000, an end of 900
        // becomes 950 and an end of 970 becomes 1000. Comparing the remaining room avoids adding
        // first and going past the limit. With no overscan the ends are not limited here.
        v.ex0 = v.ex0 > ox ? v.ex0 - ox : 0;
        v.ex1 = !limit || max_x - v.ex1 > ox ? v.ex1 + ox : max_x;
    }
    if (oy) {
        v.ey0 = v.ey0 > oy ? v.ey0 - oy : 0;
        v.ey1 = !limit || max_y - v.ey1 > oy ? v.ey1 + oy : max_y;
    }
    // Has to come after the overscan, which takes the first edge as the lower one; on swapped
    // edges it would shrink the area. The exclusive data end becomes the start, so 0 and 100 are
    // sent as 100 and 0.
    if (a.plate_flags & kPlateMirror) {
        std::swap(v.ey0, v.ey1);
        std::swap(v.dy0, v.dy1);
    }
    // In x only the data is swapped; the expose edges keep their order. Bit 0x10 goes with the
    // swap.
    if (!(a.plate_flags & kPlateFlip)) {
        std::swap(v.dx0, v.dx1);
        v.b49 |= 0x10;
    }
    // Toggles the bit rather than setting it: an unflipped plate ends with 0x10 clear, a flipped
    // one with it set. The data edges swapped above are left alone.
    if (p.flags & kRunForceReverseBits) v.b49 ^= 0x10;
    if (!(p.flags & kRunNegative)) v.b49 |= 0x20 | 0x80;
    if (a.plate_flags & kPlateNoFlyBack) v.b49 |= 0x08;
    if (a.plate_flags & kPlateNoAlert) v.b49 |= 0x04;
    // Inverted sense: the bit is set when the plate does not carry kPlateOld, just as 0x20 and
    // 0x80 are set when the run is not negative.
    if (!(a.plate_flags & kPlateOld)) v.b49 |= 0x40;
    v.b49 |= load_bits;
    if ((p.flags & kRunAutoload) && p.autoload_command == kAlOffLine) v.b48 |= 0x01;
    if (p.flags & kRunNoPixelBoost) v.b48 |= 0x02;
    return v;
}

void fill_page(const ExposeDetails& a, const RunParams& p, const PageValues& v, uint8_t* page) {
    // The caller's buffer must hold 54 bytes. Clearing it first matters because bytes 46 and 47
    // are not written below and go out as zero.
    std::memset(page, 0, 54);
    page[0] = 0x20;
    // The length counts the bytes after this one: 54 less the two header bytes.
    page[1] = 52;
    // Mend: a zero resolution denominator gives 0, not a division by zero.
    put32(page + 2, a.y_denominator ? a.y_numerator / a.y_denominator : 0);
    // Integer division drops a fraction, so 5081/2 is sent as 2540.
    put32(page + 6, a.x_denominator ? a.x_numerator / a.x_denominator : 0);
    // Eight values of four bytes fill bytes 10 to 41, y before x in each pair. A change of order
    // here changes what the engine exposes.
    const int32_t values[] = {v.ey0, v.ex0, v.ey1, v.ex1, v.dy0, v.dx0, v.dy1, v.dx1};
    for (int i = 0; i < 8; ++i)
        put32(page + 10 + 4 * i, static_cast<uint32_t>(values[i]));
    put32(page + 42, p.scan_rate);
    page[48] = v.b48;
    page[49] = v.b49;
    // Mend: a power with no 32-bit form (not a number, or out of range) is
    // held to the field; its conversion was undefined.
    const double power = double(p.laser_power) * 256.0;
    // The power is sent in 256ths: 1.5 becomes 384, or 0x00000180. Only a value that is not a
    // number differs from itself, which is what the first test catches. The range tests must stay
    // ahead of the cast.
    const int32_t fixed = !(power == power)        ? 0
                          : power >= 2147483647.0  ? INT32_MAX
                          : power <= -2147483648.0 ? INT32_MIN
                                                   : static_cast<int32_t>(power);
    put32(page + 50, static_cast<uint32_t>(fixed));
}

// The largest area the engine exposes (the expose format matching the
// engine's largest expose area) in millimetres and in pixels of `a`.
struct EngineLimit {
    double area_fast_mm = 0, area_slow_mm = 0; // the engine's largest expose area
    double fast_mm = 0, slow_mm = 0;           // the matching format
    int32_t max_x = 0, max_y = 0;
};

// Asks the engine for its largest area, finds the format for it and converts that format to pixels
// at the resolution of `a`. The pixel limits thus come from the format, not from the raw area. The
// engine answers in hundredths of a millimetre, so 50000 is 500 mm. `limit` is written only after
// both calls succeed.
uint32_t ReadEngineLimit(const ExposeDetails& a, EngineLimit* limit) {
    uint32_t fast = 0, slow = 0;
    if (const uint32_t e = call(ptEngineHooks().read_max_area, "ReadMaxExposeArea", &fast, &slow))
        return e;
    PtExposeFormat format;
    if (const uint32_t e = CheckExposeFormat(fast / 100.0, slow / 100.0, &format)) return e;
    limit->area_fast_mm = fast / 100.0;
    limit->area_slow_mm = slow / 100.0;
    limit->fast_mm = format.fast;
    limit->slow_mm = format.slow;
    limit->max_x = pixels(format.fast, a.x_numerator, a.x_denominator);
    limit->max_y = pixels(format.slow, a.y_numerator, a.y_denominator);
    return 0;
}

// Turns a pixel count back into millimetres for the message: 1000 pixels at 2540/1 per inch give
// 10 mm. A zero numerator gives 0 instead of a division by zero.
double millimetres(int64_t pixels, uint32_t numerator, uint32_t denominator) {
    return numerator ? static_cast<double>(pixels) * 25.4 * denominator / numerator : 0.0;
}

} // namespace

// Tests the area before overscan, since compute() cuts the overscan to the plate by itself.
// Without an engine there is no limit to compare with and the area passes. An error while reading
// the limit is returned as it is, without a message to the parent.
uint32_t CheckExposeFits(const ExposeDetails& a, const RunParams& p) {
    if (p.flags & kRunNoScsi) return 0;
    EngineLimit limit;
    if (const uint32_t e = ReadEngineLimit(a, &limit)) return e;
    // The far edges of the expose area and of the data (whose ends are
    // sent one past the last pixel).
    const int64_t far_x = std::max<int64_t>(
        {a.expose.x0, a.expose.x1, int64_t{a.data.x0} + 1, int64_t{a.data.x1} + 1});
    // Start and end are both considered, so edges in either order give the farther one. The 64-bit
    // sum keeps the added pixel from overflowing.
    const int64_t far_y = std::max<int64_t>(
        {a.expose.y0, a.expose.y1, int64_t{a.data.y0} + 1, int64_t{a.data.y1} + 1});
    // An edge equal to the limit still fits: data ending at pixel 999 counts as 1000 and passes a
    // max_x of 1000.
    if (far_x <= limit.max_x && far_y <= limit.max_y) return 0;
    char text[256];
    std::snprintf(text, sizeof text,
                  "The page (%.1f x %.1f mm) is larger than the largest plate of the engine "
                  "(%.1f x %.1f mm)",
                  millimetres(far_x, a.x_numerator, a.x_denominator),
                  millimetres(far_y, a.y_numerator, a.y_denominator), limit.fast_mm, limit.slow_mm);
    logl(0, "CheckExposeFits ERROR: %s", text);
    ptSendParentMessage(1, static_cast<int>(kErrTooBig), 0,
                        KxErrToStr(static_cast<KxErrors::KxErrorT>(kErrTooBig)), text);
    return kErrTooBig;
}

// The one set of hooks shared by the installer and the functions here. Being a local static, it is
// built on first use, so it can be filled during start-up whatever the order of other static
// objects.
EngineHooks& ptEngineHooks() {
    static EngineHooks hooks;
    return hooks;
}

// Builds the page without talking to the engine. The overscan is always limited here, so max_x and
// max_y must be real sizes: zeros would pull widened ends to 0. no_unload is merged straight into
// byte 49 and is meant to be 0 or 2; the no load bit is always added.
void BuildExposePage(const ExposeDetails& area, const RunParams& params, int32_t max_x,
                     int32_t max_y, uint8_t no_unload, uint8_t* page) {
    fill_page(area, params,
              compute(area, params, max_x, max_y, static_cast<uint8_t>(0x01 | no_unload), true),
              page);
}

// Gathers the engine's limits and autoloader state, computes the values, logs them and sends the
// page. With kRunNoScsi the same computing and logging happens, but no hook is called and nothing
// is sent.
uint32_t SetExposeDetails(const ExposeDetails& a, const RunParams& p) {
    const bool engine = !(p.flags & kRunNoScsi);
    EngineHooks& hooks = ptEngineHooks();
    uint32_t unit = 0, divisor = 0;
    int32_t max_x = 0, max_y = 0;
    if (engine) {
        uint32_t block = 0;
        if (const uint32_t e = ptScsiGetBlockSize(&block)) return e;
        // The current units must be read before they are changed below, because the last call
        // writes these two values back.
        if (const uint32_t e = call(hooks.read_units, "ReadPlotterUnits", &unit, &divisor))
            return e;
        EngineLimit limit;
        if (const uint32_t e = ReadEngineLimit(a, &limit)) return e;
        if (const uint32_t e = call(hooks.write_units, "WritePlotterUnits", 0u, 2540u)) return e;
        logl(1, "SetExposeDetails MAX expose F[%0.2f], S[%0.2f]", limit.area_fast_mm,
             limit.area_slow_mm);
        max_x = limit.max_x;
        max_y = limit.max_y;
    }
    logl(1, "lines: 0x%08lX, pixels: 0x%08lX",
         static_cast<unsigned long>(std::abs(a.data.x1 - a.data.x0)),
         static_cast<unsigned long>(std::abs(a.data.y1 - a.data.y0) + 1));
    // Mends a division by zero: a resolution with a zero denominator is
    // logged as 0.
    logl(1, "Xres %g Yres %g",
         a.x_denominator ? static_cast<double>(a.x_numerator) / a.x_denominator : 0.0,
         a.y_denominator ? static_cast<double>(a.y_numerator) / a.y_denominator : 0.0);
    if (p.flags & kRunNegative)
        logl(1, "SetExposeDetails CROPPING DISABLED FOR NEG IMAGE DUE TO TRAMLINES");

    // The load bits are set only with the engine.
    uint8_t load_bits = 0;
    if (engine) {
        // Starts as no unload, so an engine without an autoloader keeps it.
        uint8_t no_unload = 2;
        AutoloaderState state;
        if (const uint32_t e = GetAutoLoaderState(&state)) return e;
        if (HasAutoLoader(state)) {
            // Both bits are needed: a word with only 0x1000 or only 0x2000 set counts as off-line.
            const bool online = (state.word & 0x3000) == 0x3000;
            logl(1, "SetExposeDetails INFO: Auto-unload Vandrel is %s",
                 online ? "On-line" : "Off-line");
            // Unloading is allowed only when the autoloader is on-line and the plate does not
            // forbid it. Together with the no load bit below, load_bits is then 0x01, otherwise
            // 0x03.
            no_unload = ((a.plate_flags & kPlateNoUnload) || !online) ? 2 : 0;
        } else {
            logl(1, "SetExposeDetails INFO: Is NOT autoload Vandrel -setting NoLoad and NoUnload");
        }
        load_bits = static_cast<uint8_t>(0x01 | no_unload);
    }
    // The last argument turns the limits off when there is no engine, as max_x and max_y are then
    // still 0.
    const PageValues v = compute(a, p, max_x, max_y, load_bits, engine);
    logl(1, "WARNING: Forced NO new plate");
    logl(1, "Expose Start(%ld,%ld)", static_cast<long>(v.ey0), static_cast<long>(v.ex0));
    logl(1, "Expose End(%ld,%ld)", static_cast<long>(v.ey1), static_cast<long>(v.ex1));
    logl(1, "Data Start(%ld,%ld)", static_cast<long>(v.dy0), static_cast<long>(v.dx0));
    logl(1, "Data End(%ld,%ld)", static_cast<long>(v.dy1), static_cast<long>(v.dx1));
    logl(1,
         "photo %ld plate %s invert 0x%02X fill 0x%02X noFlyBack 0x%02X noAlert 0x%02X "
         "noLoad=0x%02X noUnload 0x%02X, goOffline 0x%02X, NoPixelBoost\r\n",
         0L, (p.flags & kRunNegative) ? "neg" : "pos", v.b49 & 0x10, v.b49 & 0x20, v.b49 & 0x08,
         v.b49 & 0x04, v.b49 & 0x01, v.b49 & 0x02, v.b48 & 0x01);
    if (!engine) return 0;

    AlignedBuffer record;
    uint8_t* page = nullptr;
    if (const uint32_t e = AllocParameterBlock(kExposePageLength, &record, &page)) return e;
    fill_page(a, p, v, page);
    const uint32_t sent = ptModeSelect(record.data, kExposePageLength);
    // Freed before the result is tested, so a refused page does not leak the record.
    FreeBuffer(&record);
    if (sent) return sent;
    // Puts back the units read at the start once the page is accepted. A failure here becomes the
    // result of the whole call, although the page has been sent.
    return call(hooks.write_units, "WritePlotterUnits", unit, divisor);
}

} // namespace prun
