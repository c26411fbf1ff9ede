// Banners on the plate: the banner message, the resolution text, and the
// preparation that renders each banner and places its image.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>

#include "pttexts.h"
#include "ptlayout_internal.h"
#include "ptbanner_engine.h"

namespace ptlayout {
namespace {

// Composes the text printed on a plate, has an outside program render it, and puts the resulting
// image into an expose block's image list. ptPrepareBanner works through the block's banner
// windows and falls back to ptPrepareOldStyleBanner when there are none; both take their text from
// ptCreateBannerMessage and their image from render. The message replaces the job text it was
// built from, so the old text is freed only after the new one exists. Rendered images are handed
// to the block, while command data is released inside render.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    // vsnprintf uses up the argument list it is given, so the first try runs on a copy and leaves
    // args intact for a second pass.
    char small[512];
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(small, sizeof(small), fmt, copy);
    va_end(copy);
    std::string out;
    if (n < 0) {
        va_end(args);
        return out;
    }
    // n leaves out the terminator: 511 characters still fit the 512-byte buffer, while 512 would
    // be cut and go to the second pass.
    if (static_cast<std::size_t>(n) < sizeof(small)) {
        out.assign(small, static_cast<std::size_t>(n));
    } else {
        out.resize(static_cast<std::size_t>(n) + 1);
        std::vsnprintf(out.data(), out.size(), fmt, args);
        out.resize(static_cast<std::size_t>(n));
    }
    va_end(args);
    return out;
}

PtWindow* find_banner_window(ExposeParamBlock* epb) {
    for (PtWindow* w = epb->windows; w; w = next_of(w))
        if (w->id == kPtBannerWindow) return w;
    return nullptr;
}

// Resolution and pixel format of the image a banner is drawn for.
void fill_target(BannerInfo* b, KxImageT im) {
    // Zeroed first, so a null image or a failed resolution read leaves defined values. With planes
    // or samples at 0, CreateCommand writes no colour options.
    b->xRes = b->yRes = 0;
    b->planes = b->samples = b->photometric = b->bitsPerSample = 0;
    if (!im) return;
    int32_t x = 0, y = 0;
    if (KxImageGetResPPMetre(im, &x, &y) == 0) {
        // Pixels per metre become pixels per inch: 100000 * 0.001 is 100 per mm, and times 25.4
        // gives 2540.
        b->xRes = x * 0.001 * 25.4;
        b->yRes = y * 0.001 * 25.4;
    }
    b->planes = KxImageGetPlaneCount(im);
    b->samples = KxImageGetSamplesPerPixel(im);
    b->photometric = static_cast<uint32_t>(KxImageGetPhotoMetric(im));
    const KxImageHeaderT* h = KxImageGetHeader(im);
    b->bitsPerSample = h ? static_cast<uint32_t>(h->tif.bits_per_sample) : 0;
}

// Renders a banner and opens the rendered file: 0 with the image.
int32_t render(BannerInfo* b, const char* who, KxImageT* out) {
    BannerCommand* cmd = nullptr;
    if (const int32_t rc = CreateBannerText(b, &cmd); rc != 0) {
        logl(0, "%s ERROR:Failed to create banner text\r\n", who);
        return rc;
    }
    KxImageT img = create_image();
    if (!img) {
        logl(0, "%s ERROR:Failed to create image handle\r\n", who);
        FreeCmd(cmd);
        return 2001;
    }
    if (const int32_t rc = KxImageOpen(img, cmd->imageFile, KX_IMAGE_READ, 0, 0); rc != 0) {
        logl(0, "%s ERROR:Failed to open file %s\r\n", who, cmd->imageFile);
        (void)KxImageCloseHandle(img);
        FreeCmd(cmd);
        return rc;
    }
    // Must follow the open, which still reads cmd->imageFile. Freeing the command deletes the
    // command file but leaves the rendered image on disk.
    FreeCmd(cmd);
    *out = img;
    return 0;
}

// The message prints the expose time in local time and the file time in UTC; the flag picks
// between them.
void local_or_utc(std::time_t t, bool utc, std::tm* out) {
    if (utc)
        gmtime_r(&t, out);
    else
        localtime_r(&t, out);
}

} // namespace

std::string PtBannerFilterPart(const std::string& filter) {
    // Of "a,b,c,d" the part "b,c" is kept.
    const std::size_t first = filter.find(',');
    // No comma gives an empty part, which the message prints as "Unknown".
    if (first == std::string::npos) return "";
    const std::size_t second = filter.find(',', first + 1);
    const std::size_t third =
        second == std::string::npos ? std::string::npos : filter.find(',', second + 1);
    // In "a,b,c,d" the commas sit at 1, 3 and 5, so 3 characters are taken from position 2.
    // Without a third comma the rest of the text is kept: "a,b" gives "b".
    return filter.substr(first + 1,
                         third == std::string::npos ? std::string::npos : third - first - 1);
}

} // namespace ptlayout

using namespace ptlayout;

// The text lives in a buffer of the calling thread: the caller must not free it, and the next call
// on that thread overwrites it.
const char* ptGetResolutionText(KxImageT images) {
    static thread_local char text[128];
    int32_t xn = 0, xd = 0, yn = 0, yd = 0, unit = 0;
    if (!images || KxImageGetRes(images, &xn, &xd, &yn, &yd, &unit) != 0) {
        std::snprintf(text, sizeof(text), "unknown");
        return text;
    }
    // Unit 3 counts per centimetre, so a tenth of it is the value per mm: 1000/1 prints as
    // "100.00" with " dpmm".
    const double scale = unit == 3 ? 0.1 : 1.0;
    auto value = [&](int32_t num, int32_t den) -> std::string {
        if (den == 0) return "!!!Divisor == 0";
        char v[64];
        std::snprintf(v, sizeof(v), "%2.2f", double(num) / double(den) * scale);
        return v;
    };
    const char* units = unit == 1 || unit == 2 ? " dpi" : unit == 3 ? " dpmm" : " units undefined";
    std::snprintf(text, sizeof(text), "%s x %s%s", value(xn, xd).c_str(), value(yn, yd).c_str(),
                  units);
    return text;
}

// Builds the message section by section and hands it over in malloc'd memory that the caller must
// free. On failure *out stays null, so a caller can keep its old text.
int32_t ptCreateBannerMessage(ExposeParamBlock* epb, const BannerInfo* banner,
                              const PtLayoutRunParams* run, const CalibrateRequest* cal,
                              char** out) {
    if (out) *out = nullptr;
    const uint32_t bflags = banner ? banner->flags : 0;
    const char* sep = (bflags & kBannerNoWrap) ? "  " : "\r\n";
    const std::string job = banner && banner->text ? banner->text : "";
    // The limit is tested before a section is added, not after, so the section that crosses it
    // still goes in whole and only later ones are dropped.
    const std::size_t cap = job.size() + 8452;
    const bool noEngine = run && (run->flags & kLayoutRunNoEngine);
    std::string text;
    auto add = [&](const std::string& section) {
        if (text.size() > cap) return;
        text += section;
        logl(2, "ptCreateBannerMessage %s\r\n", section.c_str());
    };
    // With kLayoutRunNoEngine set, the message starts at the expose time and carries neither
    // product nor job text.
    if (!noEngine) {
        std::string product;
        const int32_t rc = PtBannerEngineIdText(product);
        // A failed product read does not fail the banner; it prints "Unknown" instead.
        add("Prod: " + (rc != 0 || product.empty() ? std::string("Unknown") : product));
        if (!job.empty()) add(format("  , %s%s", job.c_str(), sep));
    }
    std::tm now{};
    local_or_utc(std::time(nullptr), false, &now);
    add(format("Expose: (Time = %02d:%02d:%02d date = %02d/%02d/%04d)%s", now.tm_hour, now.tm_min,
               now.tm_sec, now.tm_mday, now.tm_mon + 1, now.tm_year + 1900, sep));
    KxImageT named = nullptr;
    // Takes the first image that has a comms id. Banner images placed by ptPrepareBanner carry
    // kPtNoCommsId, so a second banner does not name the first one's rendered file.
    for (KxImageT im = epb ? epb->images : nullptr; im && !named; im = ptNextImage(im))
        if (ptImageGetCommsId(im) != kPtNoCommsId) named = im;
    const char* name = named ? KxImageGetName(named) : "";
    std::string file = format("File:( Name= %s", name);
    bool timed = false;
    if (bflags & kBannerFileTime) {
        namespace fs = std::filesystem;
        std::error_code ec;
        const auto written = fs::last_write_time(name, ec);
        if (!ec) {
            const auto sys = std::chrono::file_clock::to_sys(written);
            std::tm t{};
            local_or_utc(std::chrono::system_clock::to_time_t(sys), true, &t);
            file += format(" Time = %02d:%02d:%02d date = %02d/%02d/%04d)%s", t.tm_hour, t.tm_min,
                           t.tm_sec, t.tm_mday, t.tm_mon + 1, t.tm_year + 1900, sep);
            timed = true;
        }
    }
    // The bracket opened by "File:(" is closed either here or by the time text, so a file time
    // that can't be read still leaves a complete section.
    if (!timed) file += format(")%s", sep);
    add(file);
    // Ends its line only when no engine sections follow; otherwise the speed section, which begins
    // with a comma, continues the same line.
    add(format("Resolution = %s %s", ptGetResolutionText(epb ? epb->images : nullptr),
               noEngine ? sep : ""));
    if (!noEngine) {
        const bool loaded = PtBannerCalLoaded(cal);
        add(format(",  Speed =%ld Hz%s", long(run ? run->scanRate : 0), sep));
        if (loaded) add(format("Cal = %s%s", PtBannerCalName(cal), sep));
        add(format("Power = %3.2f%%,  ", run ? double(run->laserPower) : 0.0));
        if (loaded) {
            std::string filter;
            // Unlike the product text, a filter that can't be read ends the whole message with the
            // read's error.
            if (const int32_t rc = PtBannerFilterFromCal(PtBannerCalName(cal), filter); rc != 0)
                return rc;
            const std::string kept = PtBannerFilterPart(filter);
            add(format("Filter = %s%s", kept.empty() ? "Unknown" : kept.c_str(), sep));
        }
    }
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (!copy) return 2001;
    std::memcpy(copy, text.c_str(), text.size() + 1);
    if (out)
        *out = copy;
    else
        std::free(copy);
    return 0;
}

// Each pass turns one banner window into an image at the end of the block's list and then frees
// the window. On an error the remaining windows stay with the block, and free_epb releases them
// later.
int32_t ptPrepareBanner(ExposeParamBlock* epb, const PtLayoutRunParams* run,
                        const CalibrateRequest* cal) {
    if (!epb) return 0;
    PtWindow* w = find_banner_window(epb);
    if (!w) {
        if (epb->banner) return ptPrepareOldStyleBanner(epb, run, cal);
        logl(1, "ptPrepareBanner INFO: called with no banner info for ExposeID = %ld\r\n",
             long(epb->exposeId));
        return 0;
    }
    const std::string status = PtText(7, "Preparing Text", "ID_PLATERUN_PREPARING_TEXT");
    ptSendParentStatus(0, 20, 0, status.c_str(), "");
    // The search restarts at the list head because w was freed at the end of the pass; the loop
    // ends once no banner window is left.
    for (; w; w = find_banner_window(epb)) {
        BannerInfo* b = w->banner;
        if (!b) {
            logl(0,
                 "ptPrepareBanner ERROR: banner window defined with no banner parameters for "
                 "expose ID = %ld\r\n",
                 long(epb->exposeId));
            return 0;
        }
        // With kBannerAsGiven the caller's text is rendered unchanged. Otherwise it becomes the
        // job part of a full message that takes its place.
        if (!(b->flags & kBannerAsGiven)) {
            char* text = nullptr;
            if (const int32_t rc = ptCreateBannerMessage(epb, b, run, cal, &text); rc != 0)
                return rc;
            std::free(b->text);
            b->text = text;
        }
        // The box holds -BANNERSIZE's values second, first, fourth, third:
        // its first value (x0) starts at the window's edge, the third (x1)
        // is the window's width and the fourth (y1) its height; the second
        // (y0) stays as given.
        b->box[1] = 0.0;
        // The window's corners are stored as they were given and may be in either order, hence the
        // absolute value.
        b->box[3] = std::fabs(w->areaMm.x1 - w->areaMm.x0);
        b->box[2] = std::fabs(w->areaMm.y1 - w->areaMm.y0);
        b->rotation = w->rotation;
        // The block's own first image sets the resolution and pixel format; a block without images
        // borrows the first real image found in the other blocks.
        KxImageT target = epb->images;
        for (ExposeParamBlock* e = state().epbs; e && !target; e = next_of(e))
            target = ptFirstRealImage(e->images);
        fill_target(b, target);
        KxImageT img = nullptr;
        if (const int32_t rc = render(b, "ptPrepareBanner", &img); rc != 0) return rc;
        // The offset is counted in pixels of the rendered image, so its own resolution is read. If
        // that read leaves the zeros in place, mm_to_pixels returns 0 for a zero denominator.
        int32_t xn = 0, xd = 0, yn = 0, yd = 0, unit = 0;
        (void)KxImageGetRes(img, &xn, &xd, &yn, &yd, &unit);
        (void)KxImageSetOffset(img, mm_to_pixels(w->areaMm.x0, uint32_t(xn), uint32_t(xd)),
                               mm_to_pixels(w->areaMm.y0, uint32_t(yn), uint32_t(yd)));
        img->zOrder = w->plane;
        img->mergeMode = w->mergeMode;
        ptImageSetCommsId(img, kPtNoCommsId);
        append(&epb->images, img);
        // Unlinked before it is freed, so the list never points at released memory. free_window
        // also releases the banner and its text, so b is dead from here on.
        unlink(&epb->windows, w);
        free_window(w);
    }
    return 0;
}

int32_t ptPrepareOldStyleBanner(ExposeParamBlock* epb, const PtLayoutRunParams* run,
                                const CalibrateRequest* cal) {
    if (!epb || !epb->banner) {
        logl(1, "ptPrepareOldStyleBanner INFO: called with no banner info for ExposeID = %ld\r\n",
             long(epb ? epb->exposeId : 0));
        return 0;
    }
    BannerInfo* b = epb->banner;
    char* text = nullptr;
    if (const int32_t rc = ptCreateBannerMessage(epb, b, run, cal, &text); rc != 0) return rc;
    std::free(b->text);
    b->text = text;
    KxImageT first = epb->images;
    // The name is borrowed from the image, and free_banner does not free it. While it is set,
    // CreateCommand passes that image as input instead of writing a resolution and rotation.
    b->imageName = first ? KxImageGetName(first) : nullptr;
    KxImageT img = nullptr;
    const int32_t rc = render(b, "ptPrepareOldStyleBanner", &img);
    // Mends a dangling pointer: the name belongs to the first image, which
    // the banner replaces and closes below.
    b->imageName = nullptr;
    if (rc != 0) return rc;
    // Mend: an area of blanks only has no first image to take the place of
    // (reading it would crash): the banner becomes the area's image.
    if (!first) {
        append(&epb->images, img);
        return 0;
    }
    // The comms id and offsets are copied while the first image is still open, so the banner is
    // identified and positioned just as that image was.
    ptImageSetCommsId(img, ptImageGetCommsId(first));
    (void)KxImageSetOffset(img, first->xOffset, first->yOffset);
    // The banner takes the first image's place in the list.
    img->header.pNext = first->header.pNext;
    // With both links copied, the neighbours are pointed at the banner; the list head needs its
    // own update when the first image was the head.
    img->header.pPrev = first->header.pPrev;
    if (img->header.pNext) img->header.pNext->pPrev = &img->header;
    if (img->header.pPrev) img->header.pPrev->pNext = &img->header;
    if (epb->images == first) epb->images = img;
    // Detached before closing, as free_epb does, so the closed image holds no links into the live
    // list. If the close fails, the banner is already in place and only the error is returned.
    first->header.pNext = first->header.pPrev = nullptr;
    if (const int32_t close = KxImageCloseHandle(first); close != 0) {
        logl(0, "ptPrepareOldStyleBanner ERROR:closing file\r\n");
        return close;
    }
    return 0;
}
