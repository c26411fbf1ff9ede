// Layout arithmetic and the system version report.
#include <algorithm>
#include <cstdlib>

#include "KxImage.h"
#include "KxMessageQueue.h"
#include "kxlist.h"
#include "ptcore.h"
#include "ptlog.h"

using ptcore::logl;

namespace {
// One axis of PlaceRect.
void place_axis(int32_t c0, int32_t c1, int32_t size, int32_t offset, bool centre, bool far,
                int32_t* start, int32_t* end) {
    // Worked in 64 bits so that the sums cannot overflow. For a span of 0 to 100, size 20 and
    // offset 10, near gives 10 to 30, far 70 to 90, centre 45 to 65, and centre with far 35 to 55.
    int64_t s = 0;
    if (centre) {
        // With centre set, far no longer picks an edge; it only turns the sign of the offset.
        const int64_t o = far ? -static_cast<int64_t>(offset) : offset;
        s = (static_cast<int64_t>(c0) + c1 - size + o) / 2;
    } else if (far) {
        s = static_cast<int64_t>(c1) - offset - size;
    } else {
        s = static_cast<int64_t>(c0) + offset;
    }
    *start = static_cast<int32_t>(s);
    *end = static_cast<int32_t>(s + size);
}
} // namespace

void PlaceRect(int32_t y_offset, int32_t x_offset, const PtRect& container, int32_t width,
               int32_t depth, uint32_t flags, PtRect* out) {
    if (!out) return;
    place_axis(container.y0, container.y1, depth, y_offset, flags & kPtCentreY, flags & kPtFarY,
               &out->y0, &out->y1);
    place_axis(container.x0, container.x1, width, x_offset, flags & kPtCentreX, flags & kPtFarX,
               &out->x0, &out->x1);
}

// Mend: a zero denominator gives 0 and the result is held to 64 bits; the
// division by zero and the out-of-range conversion were undefined.
int64_t MmToPixels(double mm, int32_t numerator, int32_t denominator) {
    if (denominator == 0) return 0;
    // numerator / denominator is the resolution in pixels per inch. 25.4 mm at 2400/1 gives
    // 2400.5, which the cast below cuts to 2400; the added 0.5 rounds positive lengths to the
    // nearest pixel.
    const double v = mm * numerator / (denominator * 25.4) + 0.5;
    // Written as a negated comparison so that NaN, for which comparisons are false, is caught here
    // too and never reaches the cast. Both limits lie just inside the 64-bit range.
    if (!(v > -9.2e18)) return INT64_MIN;
    if (!(v < 9.2e18)) return INT64_MAX;
    return static_cast<int64_t>(v);
}

// Expects the 0 corner to be the smaller one in both inputs. An all-zero rectangle is not treated
// as empty: it stretches the union to the origin.
void UnionRectMm(const PtRectMm& a, const PtRectMm& b, PtRectMm* out) {
    if (!out) return;
    *out = {std::min(a.y0, b.y0), std::min(a.x0, b.x0), std::max(a.y1, b.y1), std::max(a.x1, b.x1)};
}

void UnionRectPixels(const PtRect& a, const PtRect& b, PtRect* out) {
    if (!out) return;
    *out = {std::min(a.y0, b.y0), std::min(a.x0, b.x0), std::max(a.y1, b.y1), std::max(a.x1, b.x1)};
}

// Both edges count as pixels: 0 to 99 is 100 wide and equal edges give 1. The order of the edges
// does not matter.
int32_t RectWidth(const PtRect& r) {
    return static_cast<int32_t>(std::llabs(static_cast<int64_t>(r.x0) - r.x1) + 1);
}

int32_t RectDepth(const PtRect& r) {
    return static_cast<int32_t>(std::llabs(static_cast<int64_t>(r.y0) - r.y1) + 1);
}

uint8_t* AndMergeBits(uint8_t* dest, uint32_t dest_bit, const uint8_t* src, uint32_t src_bit,
                      uint32_t bits) {
    if (!dest || !src) return dest;
    // The source run starts at the first bit of its byte.
    const uint8_t* s = src + src_bit / 8;
    // A 0 in the source clears the destination bit and a 1 leaves it, highest bit first. Four bits
    // of 0xA0 merged at dest_bit 3 into 0xFF clear bits 4 and 6, giving 0xF5.
    for (uint32_t i = 0; i < bits; ++i) {
        const uint32_t d = dest_bit + i;
        const uint8_t sbit = (s[i / 8] >> (7 - i % 8)) & 1u;
        if (!sbit) dest[d / 8] = static_cast<uint8_t>(dest[d / 8] & ~(0x80u >> (d % 8)));
    }
    return dest;
}

// With this platform value LogOsVersion writes no system name or version line and
// CanLockWorkingSet returns 1.
PtOsVersion PtCurrentOsVersion() {
    PtOsVersion v;
    v.platform = kPtPlatformOther;
    return v;
}

void LogOsVersion(const PtOsVersion* version) {
    logl(1, "================== OS Information ==================%s", "");
    if (version) {
        const bool v5 = version->major == 5;
        switch (version->platform) {
        case 0:
            logl(1, "Microsoft Win32s%s", "");
            break;
        case 1:
            if (version->major < 4 || (version->major == 4 && version->minor == 0))
                logl(1, "Microsoft Windows 95%s", "");
            else
                logl(1, "Microsoft Windows 98%s", "");
            break;
        case kPtPlatformNt:
            if (version->major <= 4)
                logl(1, "Windows NT v%ld.%ld %s Build:%ld%s", long(version->major),
                     long(version->minor), version->service_pack.c_str(),
                     long(version->build & 0xFFFF), "");
            else if (v5)
                logl(1, "Windows 2000 v%ld.%ld %s Build:%ld", long(version->major),
                     long(version->minor), version->service_pack.c_str(),
                     long(version->build & 0xFFFF));
            break;
        default:
            break;
        }
        const char* name = v5 ? "Windows 2000" : "Windows NT";
        switch (version->product_type) {
        case 1:
            logl(1, "Running on %s Workstation%s", name, "");
            break;
        case 2:
            logl(1, "Running on %s Domain Controller%s", name, "");
            break;
        case 3:
            logl(1, "Running on %s Server%s", name, "");
            break;
        default:
            break;
        }
    }
    logl(1, "====================================================%s", "");
}

int CanLockWorkingSet(const PtOsVersion* version) {
    if (!version || version->platform != kPtPlatformNt) return 1;
    if (version->major == 5) return 0;
    if (version->major > 5) return 1;
    // Reached for major versions below 5: service pack 5 still gives 1, service pack 6 and later
    // give 0.
    return version->service_pack_major > 5 ? 0 : 1;
}

// None of these calls takes an object, so the settings are not tied to one image or list, and
// nothing here puts earlier values back.
void PtUseDriverLibraryForms() {
    kxsup::KxAppendListSetDriverForm(true);
    KxImageSetOptions(KX_IMAGE_OPTION_PLAIN_DUMMY_OPEN | KX_IMAGE_OPTION_LAST_LINE_FIRST);
    KxImageSetOutputLineMinimum(kPtOutputLineMinimum);
    KxLegacyCommsNS::VdSetTrace(false);
}
