// The layout's process-wide state and its building operations.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "KxErrors.h"
#include "platform/sync.h"
#include "ptlayout_internal.h"

namespace ptlayout {

// Keeps the layout job in one process-wide state and offers the calls that fill it, read it and
// tear it down. Expose areas form a list, and most building calls work on its last entry, so
// ptAddExposeArea has to come before windows, gaps, output names or banner data. Windows and
// banner data hang off an area, while input images are queued separately as parameters.
// ptDestroyParams closes the images, frees both lists and resets the state, after which pointers
// handed out earlier are invalid.
LayoutState& state() {
    static LayoutState s;
    return s;
}

// Mend: a zero denominator gives 0 and the result is held to 32 bits; the
// division by zero and the out-of-range conversion were undefined.
int32_t mm_to_pixels(double mm, uint32_t num, uint32_t den) {
    if (den == 0) return 0;
    // num/den is dots per inch and mm/25.4 is inches: 25.4 mm at 1200/1 gives 1200.5, cut to 1200.
    // The added half rounds positive values to the nearest pixel.
    const double v = static_cast<double>(num) * mm / (static_cast<double>(den) * 25.4) + 0.5;
    // Written as a negated comparison so that a NaN, for which each comparison is false, is caught
    // here too and never reaches the cast.
    if (!(v > -2147483648.0)) return INT32_MIN;
    if (!(v < 2147483647.0)) return INT32_MAX;
    return static_cast<int32_t>(v);
}

const char* error_text(int32_t code) {
    return KxErrToStr(static_cast<KxErrors::KxErrorT>(code));
}

void report(int32_t code, const char* second) {
    std::string text = error_text(code);
    ptSendParentMessage(1, code, 0, text.c_str(), second);
}

// Blank and dummy timing images hold a place in the list but are not real ones; ptFirstRealImage
// uses this to skip them.
bool is_real(KxImageT image) {
    if (!image) return false;
    const uint32_t t = KxImageGetImageType(image);
    return t != KX_IMAGE_DUMMY_TIMING && t != KX_IMAGE_BLANK;
}

bool images_bounds(KxImageT images, PtRect* out) {
    bool any = false;
    PtRect r{};
    for (KxImageT im = images; im; im = ptNextImage(im)) {
        // Summed in 64 bits so that offset plus size cannot overflow. The edges are inclusive:
        // offset 100 and width 50 cover 100 to 149.
        const int64_t x0 = im->xOffset, y0 = im->yOffset;
        const int64_t x1 = x0 + KxImageGetWidth(im) - 1;
        const int64_t y1 = y0 + KxImageGetDepth(im) - 1;
        // PtRect takes y before x, so the order here must not be swapped.
        const PtRect one{static_cast<int32_t>(y0), static_cast<int32_t>(x0),
                         static_cast<int32_t>(y1), static_cast<int32_t>(x1)};
        // The first image sets the bounds by itself; a union with the zeroed r would stretch them
        // to the origin.
        if (!any)
            r = one;
        else
            UnionRectPixels(r, one, &r);
        any = true;
    }
    // An empty list returns false and leaves *out untouched.
    if (any && out) *out = r;
    return any;
}

namespace {
void* alloc_image(uint32_t size) {
    return ptGetMemory(size);
}
void free_image(void* block, uint32_t size) {
    ptFreeMemory(block, size);
}
} // namespace

// The image gets a matching pair of functions, so its memory comes from ptGetMemory and goes back
// through ptFreeMemory.
KxImageT create_image() {
    return KxImageCreate(&alloc_image, &free_image);
}

// A wait of 0 only polls, so this never blocks; without a kill object the answer is false.
bool kill_signalled(plat::Waitable* kill) {
    return kill && plat::wait(*kill, 0) == plat::kWaitObject0;
}

// The text and the struct come from the C heap and return to it. imageName is left alone because
// it is borrowed from an image.
void free_banner(BannerInfo* banner) {
    if (!banner) return;
    std::free(banner->text);
    std::free(banner);
}

void free_window(PtWindow* window) {
    if (!window) return;
    free_banner(window->banner);
    ptFreeMemory(window, sizeof(PtWindow));
}

// Returns the first failing close of the block's images (0 when all closed).
int32_t free_epb(ExposeParamBlock* epb) {
    if (!epb) return 0;
    int32_t first = 0;
    if (epb->stitcher) StitchDestroy(epb->stitcher);
    epb->stitcher = nullptr;
    for (KxImageT im = epb->images; im;) {
        // The next link is read before the close, because im can't be used afterwards.
        KxImageT next = ptNextImage(im);
        im->header.pNext = im->header.pPrev = nullptr;
        if (const int32_t rc = KxImageCloseHandle(im); rc != 0) {
            logl(0, "ptDestroyParams WARNING: failed to close an input image\r\n");
            // Only the first error is kept, and the loop goes on, so one failed close does not
            // leak the rest of the block.
            if (!first) first = rc;
        }
        im = next;
    }
    epb->images = nullptr;
    if (epb->output)
        if (const int32_t rc = KxImageCloseHandle(epb->output); rc != 0) {
            logl(0, "ptDestroyParams WARNING: failed to close the output image\r\n");
            if (!first) first = rc;
        }
    epb->output = nullptr;
    for (PtWindow* w = epb->windows; w;) {
        PtWindow* next = next_of(w);
        free_window(w);
        w = next;
    }
    free_banner(epb->banner);
    std::free(epb->outputName);
    ptFreeMemory(epb, sizeof(ExposeParamBlock));
    return first;
}

} // namespace ptlayout

using namespace ptlayout;

// The id sits in the low 16 bits of the header's reserved field; a null image reads as having no
// id.
uint16_t ptImageGetCommsId(KxImageT image) {
    return image ? static_cast<uint16_t>(image->header.reserved & 0xFFFF) : kPtNoCommsId;
}
void ptImageSetCommsId(KxImageT image, uint16_t id) {
    // Overwrites the whole reserved field, so its upper bits are cleared along with the old id.
    if (image) image->header.reserved = id;
}
KxImageT ptFirstRealImage(KxImageT list) {
    for (KxImageT im = list; im; im = ptNextImage(im))
        if (is_real(im)) return im;
    return nullptr;
}
KxImageT ptNextImage(KxImageT image) {
    // The link points at the next image's header; the cast relies on the header standing at the
    // very start of an image.
    return image ? reinterpret_cast<KxImageT>(image->header.pNext) : nullptr;
}

int32_t ptAddExposeArea(double x0, double y0, double x1, double y1) {
    auto* epb = static_cast<ExposeParamBlock*>(ptGetMemory(sizeof(ExposeParamBlock)));
    if (!epb) return 2001;
    // ptGetMemory hands back raw memory, so the block is constructed in place. The list header is
    // set up after that, or construction would overwrite it.
    new (epb) ExposeParamBlock{};
    kxsup::KxInitListHdr(&epb->header);
    epb->areaMm = {y0, x0, y1, x1};
    ExposeParamBlock* last = last_of(state().epbs);
    // Ids run 0, 1, 2 in order of adding. The last block is looked up before the append, which
    // would otherwise make it the new block itself.
    epb->exposeId = last ? last->exposeId + 1 : 0;
    append(&state().epbs, epb);
    return 0;
}

// Flags are only ever added here, to the last area or, with all set, to each one defined so far;
// areas added later do not receive them.
int32_t ptSetPlateSetupFlag(uint32_t flags, int all) {
    ExposeParamBlock* last = last_of(state().epbs);
    if (!last) {
        logl(0, "ptSetPlateSetupFlag ERROR: No expose area defined for operation\r\n");
        return 2005;
    }
    if (all) {
        for (ExposeParamBlock* e = state().epbs; e; e = next_of(e))
            e->plateSetup |= flags;
    } else {
        last->plateSetup |= flags;
    }
    return 0;
}

int32_t ptSetOutputFile(const char* name) {
    ExposeParamBlock* last = last_of(state().epbs);
    if (!last) {
        logl(0, "ptSetOutputFile ERROR: no expose area defined for output name\r\n");
        return 2005;
    }
    // Copied before the old name is freed, so a failed allocation keeps the old name. A null name
    // clears it.
    char* copy = name ? strdup(name) : nullptr;
    if (name && !copy) {
        logl(0, "ptSetOutputFile ERROR: failed to allocate space for output name\r\n");
        return 2001;
    }
    std::free(last->outputName);
    last->outputName = copy;
    return 0;
}

// The window belongs to the last expose area; *out is a borrowed pointer that stays valid until
// the window is prepared or destroyed.
int32_t ptAddWindow(uint16_t id, int32_t plane, double rotation, double x0, double y0, double x1,
                    double y1, PtWindow** out) {
    ExposeParamBlock* last = last_of(state().epbs);
    if (!last) {
        logl(0, "ptAddWindow ERROR: no expose area defined for gap setting\r\n");
        return 2005;
    }
    auto* w = static_cast<PtWindow*>(ptGetMemory(sizeof(PtWindow)));
    if (!w) return 2001;
    new (w) PtWindow{};
    kxsup::KxInitListHdr(&w->header);
    w->id = id;
    w->plane = plane;
    w->rotation = rotation;
    w->areaMm = {y0, x0, y1, x1};
    append(&last->windows, w);
    if (out) *out = w;
    return 0;
}

int32_t ptSetGap(double xGap, double yGap, int xFar, int yFar) {
    ExposeParamBlock* last = last_of(state().epbs);
    if (!last) {
        logl(0, "ptSetGap ERROR: no expose area defined for gap setting\r\n");
        return 2005;
    }
    // Looks at the first window, not the last: a gap window is created if the area has none, a
    // repeated call updates it, and another kind of window is refused.
    PtWindow* w = last->windows;
    if (!w) {
        if (const int32_t rc = ptAddWindow(kPtGapWindow, 0, 0.0, 0, 0, 0, 0, &w); rc != 0)
            return rc;
    } else if (w->id != kPtGapWindow) {
        logl(0, "ptSetGap ERROR: gap switch incompatible with window switch\r\n");
        return 2006;
    }
    w->areaMm.y0 = yGap;
    w->areaMm.x0 = xGap;
    // Both far bits are cleared before they are set again, so a zero argument switches a side off
    // and other placement bits survive.
    w->placement =
        (w->placement & ~(kPtFarX | kPtFarY)) | (xFar ? kPtFarX : 0u) | (yFar ? kPtFarY : 0u);
    return 0;
}

namespace {
// Finds the last window of the last area. On a null return *rc is 2005, which the callers pass on,
// so both failing paths must set it.
PtWindow* settings_window(const char* who, int32_t* rc) {
    ExposeParamBlock* last = last_of(state().epbs);
    if (!last) {
        logl(0, "%s ERROR: no expose area defined for gap setting\r\n", who);
        *rc = 2005;
        return nullptr;
    }
    PtWindow* w = last_of(last->windows);
    if (!w) {
        logl(0, "%s ERROR: no window defined for settings\r\n", who);
        *rc = 2005;
    }
    return w;
}
} // namespace

int32_t ptSetAlign(int xFar, int yFar) {
    int32_t rc = 0;
    PtWindow* w = settings_window("ptSetAlign", &rc);
    if (!w) return rc;
    w->placement =
        (w->placement & ~(kPtFarX | kPtFarY)) | (xFar ? kPtFarX : 0u) | (yFar ? kPtFarY : 0u);
    return 0;
}

int32_t ptSetAutoCentre(int x, int y) {
    int32_t rc = 0;
    PtWindow* w = settings_window("ptSetAutoCentre", &rc);
    if (!w) return rc;
    // Touches only the centring bits; the far-edge bits from ptSetAlign remain.
    w->placement =
        (w->placement & ~(kPtCentreX | kPtCentreY)) | (x ? kPtCentreX : 0u) | (y ? kPtCentreY : 0u);
    return 0;
}

int32_t ptSetWindowAttributes(int32_t mergeMode) {
    ExposeParamBlock* last = last_of(state().epbs);
    PtWindow* w = last ? last_of(last->windows) : nullptr;
    if (!w) {
        logl(0, "ptSetWindowAttributes No window found for operation\r\n");
        return 2005;
    }
    w->mergeMode = mergeMode;
    return 0;
}

int32_t imgrAddImage(uint16_t windowId, uint16_t commsId, const char* name, uint32_t type,
                     int autoId) {
    // An output name goes to the last expose area and never enters the input list.
    if (type == kPtImageOutput) return ptSetOutputFile(name);
    uint16_t parent = 0, own = 0;
    GetCommsIds(&parent, &own);
    uint16_t id = kPtNoCommsId;
    // 0xFFFF means no id was given. Ids are counted from the process's own base: base 256 and id 3
    // give 259.
    if (commsId != 0xFFFF) {
        id = static_cast<uint16_t>(own + commsId);
    } else if (type == kPtImageFile && autoId) {
        // Counted up before use, so from a counter of 0 the first automatic id is the base plus 1.
        // Other images without an id keep kPtNoCommsId.
        ++state().autoCounter;
        id = static_cast<uint16_t>(own + state().autoCounter);
    }
    auto* p = static_cast<ImageParam*>(ptGetMemory(sizeof(ImageParam)));
    if (!p) return 2001;
    new (p) ImageParam{};
    kxsup::KxInitListHdr(&p->header);
    p->windowId = windowId;
    p->commsId = id;
    p->type = type;
    p->name = strdup(name ? name : "");
    if (!p->name) {
        ptFreeMemory(p, sizeof(ImageParam));
        return 2001;
    }
    append(&state().params, p);
    return 0;
}

int32_t ptGetBannerInfo(BannerInfo** out) {
    ExposeParamBlock* last = last_of(state().epbs);
    if (!last) {
        logl(0, "ptGetBannerInfo ERROR: No expose area defined for banner parameters\r\n");
        return 2006;
    }
    // Searches all areas without stopping, so the last banner window found gets the parameters,
    // even if it belongs to an earlier area than the last.
    PtWindow* found = nullptr;
    for (ExposeParamBlock* e = state().epbs; e; e = next_of(e))
        for (PtWindow* w = e->windows; w; w = next_of(w))
            if (w->id == kPtBannerWindow) found = w;
    BannerInfo** slot = nullptr;
    if (found) {
        slot = &found->banner;
    } else {
        logl(0, "ptGetBannerInfo INFO: No banner window defined for banner parameters, so using "
                "pEpb->BannerInfo\r\n");
        slot = &last->banner;
    }
    // Allocated zeroed on the first call; later calls return the same struct, so settings from
    // several calls add up.
    if (!*slot) {
        *slot = static_cast<BannerInfo*>(std::calloc(1, sizeof(BannerInfo)));
        if (!*slot) return 2001;
    }
    if (out) *out = *slot;
    return 0;
}

int32_t ptSetBannerText(BannerInfo* banner, const char* text) {
    if (!banner) return 2006;
    char* copy = nullptr;
    if (text) {
        // Copied before the old text is freed, so passing the banner's own text works and a failed
        // copy changes nothing.
        copy = strdup(text);
        if (!copy) return 2001;
    }
    std::free(banner->text);
    banner->text = copy;
    return 0;
}

void ptSetStitchMode(uint8_t mode) {
    // The stitch mode shares one word with the layout flags. This call and ptSetLayoutFlags each
    // keep the other's bits, so they can be called in either order.
    state().flags = (state().flags & ~kPtStitchModeMask) | mode;
}
void ptSetLayoutFlags(uint32_t flags) {
    state().flags = (state().flags & kPtStitchModeMask) | (flags & ~kPtStitchModeMask);
}
uint32_t ptGetLayoutFlags() {
    return state().flags;
}
void ptSetOutputCompression(uint32_t code, uint32_t* previous) {
    if (previous) *previous = state().compression;
    state().compression = code;
}
uint32_t ptGetOutputCompression() {
    return state().compression;
}
void ptSetOutputMode(uint32_t bits) {
    state().outputMode = bits;
}
uint32_t ptGetOutputMode() {
    return state().outputMode;
}
void ptSetUseBaseId(int on) {
    state().useBaseId = on;
}
int ptGetUseBaseId() {
    return state().useBaseId;
}
// Hands out the live list, not a copy; the state still owns it.
ExposeParamBlock* ptGetExposeList() {
    return state().epbs;
}
ImageParam* ptGetImageParamList() {
    return state().params;
}

int32_t ptDestroyParams() {
    // Mend: the output image writes its last data when it is closed here,
    // after the run has succeeded; a failed close (its file is then deleted)
    // is returned so that the caller can tell the parent, not only logged.
    // Stopping the image input fails only when no read thread runs (none was
    // started, or it has ended): nothing of the work is lost then, so that
    // result is logged and not returned, or every run that read no data in
    // the background would report an error.
    if (KxImageKillAllImageIO() != 0)
        logl(0, "ptDestroyParams WARNING: failed to stop image input\r\n");
    int32_t first = 0;
    for (ExposeParamBlock* e = state().epbs; e;) {
        ExposeParamBlock* next = next_of(e);
        // A failed block does not stop the teardown: the first error is kept for the caller and
        // the remaining blocks are still freed.
        if (const int32_t rc = free_epb(e); rc != 0 && !first) first = rc;
        e = next;
    }
    for (ImageParam* p = state().params; p;) {
        ImageParam* next = next_of(p);
        std::free(p->name);
        ptFreeMemory(p, sizeof(ImageParam));
        p = next;
    }
    // Drops the freed list heads and puts flags, compression, output mode and the id counter back
    // to their defaults, so the next job must set its options again.
    state() = LayoutState{};
    return first;
}
