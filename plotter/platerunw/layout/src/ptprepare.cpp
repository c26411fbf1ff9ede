// ptPrepareExpose and its steps: image binding and placement, fix-ups,
// merging, plate-setup flags by position, data areas, comms ids, the
// output image, verification and the layout dump.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "ptlayout_internal.h"

namespace ptlayout {
namespace {

// Set once a step has reported its failure to the parent, so that the
// preparation reports each failure once.
bool g_reported = false;

// Sends the failure right away with the detail the step knows, such as an image name, and sets
// g_reported. ptPrepareExpose then leaves out its own general message, while the code still
// travels back through the return values.
void report_once(int32_t code, const char* second) {
    report(code, second);
    g_reported = true;
}

// The stitcher's error callback as the stitcher gets it: the caller's
// callback has reported the failure, so the preparation does not send it to
// the parent a second time.
void stitch_error_reported(int32_t code, Stitcher* st, const char* detail) {
    if (state().onError) state().onError(code, st, detail);
    g_reported = true;
}

// The pixel rectangle logged here is meaningful only once image_open has filled in w->area; the
// millimetre values are the window's own.
void show_window(const PtWindow* w) {
    const char* kind = w->id == kPtGapWindow      ? "IMAGE_WINDOW_IS_GAP"
                       : w->id == kPtBannerWindow ? "IMAGE_WINDOW_IS_BANNER"
                                                  : "";
    logl(2, "ptShowWindow id=%d %s plane=%ld rotation=%f flags=0x%X merge=%ld\r\n", w->id, kind,
         long(w->plane), w->rotation, w->placement, long(w->mergeMode));
    logl(2, "ptShowWindow   mm={%f,%f,%f,%f} pixels={%ld,%ld,%ld,%ld}\r\n", w->areaMm.x0,
         w->areaMm.y0, w->areaMm.x1, w->areaMm.y1, long(w->area.x0), long(w->area.y0),
         long(w->area.x1), long(w->area.y1));
}

// Compares each image with those after it, so a pair is looked at once. Ids from kPtBannerWindow
// upwards are skipped and may repeat; lower ids must be unique, because one window is used up by
// one image. An empty list passes with a warning, and a duplicate gives 20, where the window check
// gives 2006.
int32_t verify_image_params() {
    ImageParam* head = state().params;
    if (!head) {
        logl(0, "verifyImageParamList WARNING: called with no image parameters\r\n");
        return 0;
    }
    for (ImageParam* a = head; a; a = next_of(a)) {
        if (a->windowId >= kPtBannerWindow) continue;
        for (ImageParam* b = next_of(a); b; b = next_of(b)) {
            if (b->windowId == a->windowId) {
                logl(0,
                     "verifyImageParamList Duplicate window id's found in image list for %s and "
                     "%s\r\n",
                     a->name, b->name);
                return 20;
            }
        }
    }
    return 0;
}

// Checks one block's windows before any image is opened: unique ids, fit inside the expose area in
// millimetres, and a supported rotation. A block without windows passes with a warning. The first
// bad window ends the check with 2006.
int32_t verify_windows(ExposeParamBlock* epb) {
    if (!epb->windows) {
        logl(0, "verifyWindowParamList WARNING: called with no window parameters\r\n");
        return 0;
    }
    const PtRectMm& a = epb->areaMm;
    for (PtWindow* w = epb->windows; w; w = next_of(w)) {
        if (w->id < kPtBannerWindow) {
            // Ids are compared across all blocks, not just this one, since find_window_anywhere
            // searches them all and takes the first match. A repeated id would make the image's
            // place depend on list order.
            for (ExposeParamBlock* e = state().epbs; e; e = next_of(e)) {
                for (PtWindow* o = e->windows; o; o = next_of(o)) {
                    if (o != w && o->id == w->id) {
                        logl(0, "verifyWindowParamList ERROR:Duplicate window id's found in "
                                "window list\r\n");
                        return 2006;
                    }
                }
            }
        }
        bool fits;
        // A gap window gives x0 and y0 as an offset from the expose area's corner, not as plate
        // coordinates, and only that point is tested. With an area from x 10 to 110 and an offset
        // of 20, the point tested is 30, which fits; an offset of 105 gives 115 and fails.
        if (w->id == kPtGapWindow) {
            const double cx = a.x0 + w->areaMm.x0, cy = a.y0 + w->areaMm.y0;
            fits = cx >= a.x0 && cx <= a.x1 && cy >= a.y0 && cy <= a.y1;
        } else {
            fits = w->areaMm.x0 >= a.x0 && w->areaMm.x1 <= a.x1 && w->areaMm.y0 >= a.y0 &&
                   w->areaMm.y1 <= a.y1;
        }
        if (!fits) {
            logl(
                0,
                "verifyWindowParamList ERROR:window id %ld does not fit inside expose area %ld\r\n",
                long(w->id), long(epb->exposeId));
            return 2006;
        }
        // image_open turns 180 degrees into KX_IMAGE_REVERSED and acts on no other angle, so a
        // different value has to be stopped here. Banner windows are exempt from the test.
        if (w->id != kPtBannerWindow && w->rotation != 0.0 && w->rotation != 180.0) {
            logl(0, "verifyWindowParamList ERROR: Unsupported rotation in window id=%ld\r\n",
                 long(w->id));
            return 2006;
        }
    }
    return 0;
}

// Returns the first window with this id and the block holding it. The owner is written only on
// success, so callers must test the returned pointer before using it.
PtWindow* find_window_anywhere(uint16_t id, ExposeParamBlock** owner) {
    for (ExposeParamBlock* e = state().epbs; e; e = next_of(e)) {
        for (PtWindow* w = e->windows; w; w = next_of(w)) {
            if (w->id == id) {
                *owner = e;
                return w;
            }
        }
    }
    logl(0, "ptFindImageWindowAnywhere INFO: failed to find window id=%d\r\n", id);
    return nullptr;
}

// The window of an image without a window id: the first one left that is
// not a banner window, logged like a lookup by id when there is none.
PtWindow* first_free_window(uint16_t id, ExposeParamBlock** owner) {
    // Windows are removed from their block once an image has used them, so whatever is still
    // listed is free. Gap windows qualify too. Blocks are searched in list order, which means the
    // first block fills up before the next one is used.
    for (ExposeParamBlock* e = state().epbs; e; e = next_of(e)) {
        for (PtWindow* w = e->windows; w; w = next_of(w)) {
            if (w->id != kPtBannerWindow) {
                *owner = e;
                return w;
            }
        }
    }
    logl(0, "ptFindImageWindowAnywhere INFO: failed to find window id=%d\r\n", id);
    return nullptr;
}

// Opens the image file for a window, works out the window's pixel rectangle at the image's own
// resolution, refuses an image that is too large and sets the image's offset. On success the
// caller gets the open handle through out; on each failure after creation the handle is closed
// here and out is left alone.
int32_t image_open(ImageParam* p, ExposeParamBlock* epb, PtWindow* w, KxImageT* out) {
    KxImageT img = create_image();
    if (!img) return 2001;
    uint32_t mode = KX_IMAGE_READ;
    if (state().flags & kPtAmp) mode |= 0x80;
    if (w->rotation == 180.0) mode |= KX_IMAGE_REVERSED;
    if (const int32_t rc = KxImageOpen(img, p->name, mode, 0, 0); rc != 0) {
        (void)KxImageCloseHandle(img);
        return rc;
    }
    int32_t xn = 0, xd = 0, yn = 0, yd = 0, unit = 0;
    (void)KxImageGetRes(img, &xn, &xd, &yn, &yd, &unit);
    const auto uxn = static_cast<uint32_t>(xn), uxd = static_cast<uint32_t>(xd);
    const auto uyn = static_cast<uint32_t>(yn), uyd = static_cast<uint32_t>(yd);
    PtRect r{};
    int32_t ox = 0, oy = 0;
    // For a gap window the rectangle is the whole expose area and the window's x0 and y0 become a
    // pixel offset into it; other windows supply their own rectangle with a zero offset. The
    // initialiser lists y before x, and each value is converted with the resolution of its own
    // axis.
    const PtRectMm& m = w->id == kPtGapWindow ? epb->areaMm : w->areaMm;
    r = {mm_to_pixels(m.y0, uyn, uyd), mm_to_pixels(m.x0, uxn, uxd), mm_to_pixels(m.y1, uyn, uyd),
         mm_to_pixels(m.x1, uxn, uxd)};
    if (w->id == kPtGapWindow) {
        ox = mm_to_pixels(w->areaMm.x0, uxn, uxd);
        oy = mm_to_pixels(w->areaMm.y0, uyn, uyd);
    }
    // Stored before the size check so that show_window logs the computed pixels when the image is
    // refused.
    w->area = r;
    // Both edges belong to the rectangle, hence the + 1, and the offset reduces the room left.
    // From x0 = 0 to x1 = 999 with ox = 100 this gives |0 - 999 + 100| + 1 = 900 pixels. The sums
    // are done in 64 bits so that extreme coordinates cannot overflow.
    const int64_t ew = std::llabs(int64_t(r.x0) - r.x1 + ox) + 1;
    const int64_t ed = std::llabs(int64_t(r.y0) - r.y1 + oy) + 1;
    const int64_t width = KxImageGetWidth(img), depth = KxImageGetDepth(img);
    // An image of exactly the available size is accepted; one pixel more in either direction is
    // refused.
    if (width > ew || depth > ed) {
        logl(0, "ptImageOpen ERROR: Image %s is bigger than window id=%ld\r\n", p->name,
             long(w->id));
        logl(0, "ptImageOpen                Area={%ld,%ld,%ld,%ld}\r\n", long(r.x0), long(r.y0),
             long(r.x1), long(r.y1));
        logl(0, "ptImageOpen     ImageArea width= %ld, depth= %ld\r\n", long(width), long(depth));
        logl(0, "ptImageOpen ExposableArea width= %ld, depth= %ld\r\n", long(ew), long(ed));
        show_window(w);
        (void)KxImageCloseHandle(img);
        return 2006;
    }
    PtRect placed{};
    PlaceRect(oy, ox, r, static_cast<int32_t>(width), static_cast<int32_t>(depth), w->placement,
              &placed);
    (void)KxImageSetOffset(img, placed.x0, placed.y0);
    // get_expose_comms_id later picks the expose's id from the ids set here, after the image
    // parameter itself has been freed.
    ptImageSetCommsId(img, p->commsId);
    img->zOrder = w->plane;
    img->mergeMode = w->mergeMode;
    *out = img;
    return 0;
}

// Unlinks first, since the list's links live inside the element. The name goes back through free
// and the element through ptFreeMemory with its size, so the two must not be swapped.
void free_param(ImageParam* p) {
    unlink(&state().params, p);
    std::free(p->name);
    ptFreeMemory(p, sizeof(ImageParam));
}

void free_window_of(ExposeParamBlock* epb, PtWindow* w) {
    unlink(&epb->windows, w);
    free_window(w);
}

// Gives each image parameter a window and moves the opened image to the block that owns the
// window. Both the parameter and the window are freed as they are used, so afterwards the
// parameter list is empty and any window still listed was not asked for; verify_epb relies on
// that. On an error, the images placed so far stay in their blocks.
int32_t prepare_images() {
    if (!state().params) {
        logl(0, "ptPrepareImages WARNING: called with no images to prepare\r\n");
        return 0;
    }
    ExposeParamBlock* lastUsed = nullptr;
    // Images that name a window go in pass 0 and those with kPtAnyWindow in pass 1. The other way
    // round, an image without a preference could take a window that a later image asks for by id.
    for (int pass = 0; pass < 2; ++pass) {
        bool placed = true;
        while (placed) {
            placed = false;
            for (ImageParam* p = state().params; p; p = next_of(p)) {
                const bool any = p->windowId == kPtAnyWindow;
                // Skips the kind that belongs to the other pass: in pass 0 an image with any =
                // true, in pass 1 one with any = false.
                if ((pass == 0) == any) continue;
                if (p->type == kPtImageOutput) {
                    logl(0, "ptPrepareImages ERROR: cannot have output image on input list\r\n");
                    return 20;
                }
                ExposeParamBlock* epb = nullptr;
                PtWindow* w = any ? first_free_window(p->windowId, &epb)
                                  : find_window_anywhere(p->windowId, &epb);
                if (!w) {
                    logl(0,
                         "ptPrepareImages ERROR: unable to locate window for image %s id= %d\r\n",
                         p->name, p->windowId);
                    report_once(20, "ptPrepareImages");
                    return 20;
                }
                // A blank only uses up its window: no image is opened or appended, and the window
                // is freed below so that it does not count as unused later.
                if (p->type == kPtImageBlank) {
                    logl(1,
                         "ptPrepareImages INFO: A blank image was requested, disposing of window "
                         "id=%d\r\n",
                         w->id);
                } else {
                    KxImageT img = nullptr;
                    if (const int32_t rc = image_open(p, epb, w, &img); rc != 0) {
                        // Reported here because the image's name is still at hand; the general
                        // message in ptPrepareExpose could not say which image failed.
                        report_once(rc, p->name);
                        return rc;
                    }
                    append(&epb->images, img);
                }
                // p and w are both gone after these two calls. The break is therefore needed, as
                // next_of(p) would read freed memory, and the outer loop starts again from the new
                // head of the list.
                free_window_of(epb, w);
                free_param(p);
                lastUsed = epb;
                placed = true;
                break;
            }
        }
    }
    if (lastUsed && lastUsed->windows && (state().flags & kPtAutoBlanks)) {
        logl(0, "ptAddAutoBlanks ERROR: UNWRITTEN CODE!!!!\r\n");
        return 20;
    }
    return 0;
}

// Converts the size of blank images to pixels in place, with negative results set to 0. The
// block's resolution must be filled in first. It must run once per block: a second run would take
// the pixel counts for hundredths of a millimetre and scale them again. A width of 1000 is 10 mm,
// which at 2400/1 dots per inch becomes 944 pixels, the fraction being cut off.
int32_t fixup_user_blanks(ExposeParamBlock* epb) {
    if (!epb->xResNum || !epb->yResNum) {
        logl(0, "ptFixupUserBlanks ERROR:Undefined resoultion\r\n");
        return 20;
    }
    for (KxImageT im = epb->images; im; im = ptNextImage(im)) {
        if (KxImageGetImageType(im) != KX_IMAGE_BLANK) continue;
        // A sized blank carries its size in hundredths of a millimetre.
        const int32_t w = mm_to_pixels(KxImageGetWidth(im) / 100.0, epb->xResNum, epb->xResDen);
        const int32_t d = mm_to_pixels(KxImageGetDepth(im) / 100.0, epb->yResNum, epb->yResDen);
        (void)KxImageSetWidth(im, static_cast<uint32_t>(w < 0 ? 0 : w));
        (void)KxImageSetDepth(im, static_cast<uint32_t>(d < 0 ? 0 : d));
    }
    return 0;
}

// The data area is either the whole expose area or the rectangle around the images. In the second
// case it goes stale as soon as images are added or moved, so callers run this again after such a
// change.
void set_data_area(ExposeParamBlock* epb) {
    if (state().flags & kPtFillExpose)
        epb->dataArea = epb->area;
    else
        images_bounds(epb->images, &epb->dataArea);
}

// Folds the blocks after the first into it, leaving a single block in the list. Images, output
// name and areas move over, and the emptied blocks are freed. The pixel areas of all blocks must
// be known by now, because they are united here.
int32_t merge_expose_areas(ExposeParamBlock* first) {
    if (!next_of(first)) {
        logl(0, "mergeExposeAreas WARNING: called with only one expose parameter block\r\n");
        return 0;
    }
    // One block can hold just one mirror and flip setting, so all blocks must agree with the
    // first. This is tested before anything is moved, so a refusal leaves the list as it was.
    const uint32_t both = kPsMirror | kPsFlip;
    for (ExposeParamBlock* e = next_of(first); e; e = next_of(e)) {
        if ((e->plateSetup & both) != (first->plateSetup & both)) {
            logl(0, "mergeExposeAreas ERROR: Illegal combination of PlateSetup flags\r\n");
            logl(0, "mergeExposeAreas INFO: Expose Id %ld flags= %s\r\n", long(first->exposeId),
                 ptShowPlateSetupFlags(first->plateSetup).c_str());
            logl(0, "mergeExposeAreas INFO: Expose Id %ld flags= %s\r\n", long(e->exposeId),
                 ptShowPlateSetupFlags(e->plateSetup).c_str());
            return 2006;
        }
    }
    while (ExposeParamBlock* e = next_of(first)) {
        // The last block decides what happens once the merged exposure ends: its noAlert and
        // noFlyBack bits replace those of the first, set or clear, and the first block's other
        // bits stay.
        if (!next_of(e)) {
            const uint32_t taken = kPsNoAlert | kPsNoFlyBack;
            first->plateSetup = (first->plateSetup & ~taken) | (e->plateSetup & taken);
        }
        for (KxImageT im = e->images; im;) {
            // The successor is read before append, which clears the image's pNext and would
            // otherwise end the walk after one image.
            KxImageT next = ptNextImage(im);
            append(&first->images, im);
            im = next;
        }
        // The images now belong to the first block; without this, free_epb would close them along
        // with the emptied block.
        e->images = nullptr;
        // Ownership of the name moves as well, so the source is cleared before free_epb. If
        // several blocks have a name, the last one wins; blocks without a name leave the current
        // one in place.
        if (e->outputName) {
            std::free(first->outputName);
            first->outputName = e->outputName;
            e->outputName = nullptr;
        }
        UnionRectMm(first->areaMm, e->areaMm, &first->areaMm);
        UnionRectPixels(first->area, e->area, &first->area);
        // Unlinking makes the following block the new next_of(first), which is what moves the loop
        // on and finally ends it.
        unlink(&state().epbs, e);
        free_epb(e);
    }
    set_data_area(first);
    return 0;
}

// Starts with this process's own id and replaces it by the lowest id among the images, unless
// useBaseId is set. Images at or above kPtNoCommsId do not count. With image ids 7 and 3 and one
// kPtNoCommsId, the result is 3; with no usable id, the own id stays. If both process ids are 0,
// the images are not looked at.
void get_expose_comms_id(ExposeParamBlock* epb) {
    uint16_t parent = 0, own = 0;
    GetCommsIds(&parent, &own);
    epb->exposeCommsId = own;
    if (own == 0 && parent == 0) {
        logl(1, "ptGetExposeCommsId INFO: Comms is in debug mode\r\n");
        return;
    }
    if (state().useBaseId) return;
    KxImageT best = nullptr;
    for (KxImageT im = epb->images; im; im = ptNextImage(im)) {
        const uint16_t id = ptImageGetCommsId(im);
        if (id < kPtNoCommsId && (!best || id < ptImageGetCommsId(best))) best = im;
    }
    if (best) {
        epb->exposeCommsId = ptImageGetCommsId(best);
        logl(1, "ptGetExposeCommsId INFO: expose comms id set to: %d from image %s\r\n",
             epb->exposeCommsId, KxImageGetName(best));
    } else {
        logl(1, "ptGetExposeCommsId INFO: expose comms id set to comms child id: %d\r\n",
             epb->exposeCommsId);
    }
}

// Opens the block's output file and sizes it to the data area, so the data area must be final by
// then. The handle is stored in the block only after a successful open; otherwise it is closed
// here.
int32_t create_output_image(ExposeParamBlock* epb) {
    KxImageT out = create_image();
    if (!out) {
        logl(0, "ptCreateOutputImage ERROR: Failed to create %s\r\n", epb->outputName);
        return 2001;
    }
    uint32_t mode = KX_IMAGE_WRITE;
    if (state().flags & kPtAmp) mode |= 0x80;
    if (state().outputMode & 1) mode |= 4;
    if (state().outputMode & 2) mode |= 8;
    if (KxImageOpenEx(out, epb->outputName, mode, KX_IMAGE_TIFF, 0, state().compression,
                      epb->images) != 0) {
        logl(0, "ptCreateOutputImage ERROR: Failed to open %s\r\n", epb->outputName);
        (void)KxImageCloseHandle(out);
        // ptPrepareExpose looks for this very code when it decides whether to add the read-only
        // hint to the message.
        return 1001;
    }
    epb->output = out;
    (void)KxImageSetWidth(out, static_cast<uint32_t>(RectWidth(epb->dataArea)));
    (void)KxImageSetDepth(out, static_cast<uint32_t>(RectDepth(epb->dataArea)));
    return 0;
}

// Final check of a block after all preparation. Windows that no image used are an error, and each
// of them is logged before returning, so one run shows the full list.
int32_t verify_epb(ExposeParamBlock* epb) {
    if (epb->windows) {
        for (PtWindow* w = epb->windows; w; w = next_of(w))
            logl(0, "ptVerifyEPB ERROR: unused window id=%d\r\n", w->id);
        return 2006;
    }
    // The bounds are computed afresh from the images instead of taken from dataArea. With
    // kPtFillExpose the data area equals the expose area, and comparing those two would not notice
    // an image that sticks out.
    PtRect b{};
    if (!images_bounds(epb->images, &b)) {
        logl(0, "ptVerifyEPB WARNING: no images defined for expose id=%d\r\n", int(epb->exposeId));
        return 2005;
    }
    const PtRect& a = epb->area;
    // The edges are inclusive: an image may touch the border of the expose area but not pass it.
    if (b.x0 < a.x0 || b.x1 > a.x1 || b.y0 < a.y0 || b.y1 > a.y1) {
        logl(0, "ERROR: DataArea does not fit inside ExposeArea\r\n");
        return 2006;
    }
    return 0;
}

// True only for an existing file with no write bit for owner, group or others: mode 0444 gives
// true, 0644 gives false. It looks at the permission bits alone, not at whether this process may
// write. A missing name, a missing file or a failed status query gives false.
bool output_read_only(const char* name) {
    if (!name) return false;
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::file_status st = fs::status(name, ec);
    if (ec || !fs::exists(st)) return false;
    const fs::perms write =
        fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
    return (st.permissions() & write) == fs::perms::none;
}

int32_t prepare_areas(KxImageT first, const PtLayoutRunParams* run, const CalibrateRequest* cal,
                      plat::Waitable* kill);

// Runs the steps in their required order. The two list checks come first because prepare_images
// consumes the image parameters and windows they examine. Having no expose blocks counts as
// success and ends here without a layout dump.
int32_t prepare(const PtLayoutRunParams* run, const CalibrateRequest* cal, plat::Waitable* kill) {
    if (!state().epbs) {
        logl(0, "ptPrepareExpose INFO: called with no expose Areas defined\r\n");
        return 0;
    }
    if (const int32_t rc = verify_image_params(); rc) return rc;
    for (ExposeParamBlock* e = state().epbs; e; e = next_of(e))
        if (const int32_t rc = verify_windows(e); rc) return rc;
    if (const int32_t rc = prepare_images(); rc) return rc;

    KxImageT first = nullptr;
    // The first image that is not blank, searched over the blocks in order, supplies the
    // resolution for all of them. A layout of blanks alone has no resolution to convert
    // millimetres with and is refused.
    for (ExposeParamBlock* e = state().epbs; e && !first; e = next_of(e))
        first = ptFirstRealImage(e->images);
    if (!first) {
        logl(0, "ptPrepareExpose ERROR: unable to find a non-blank image\r\n");
        return 20;
    }
    // Pixel areas, blanks and banners, the optional merge, the stitchers and
    // output images stop at their first error; the check of every block runs
    // only without one. The layout is logged as far as it came either way.
    int32_t rc = prepare_areas(first, run, cal, kill);
    if (rc == 0)
        for (ExposeParamBlock* e = state().epbs; e && rc == 0; e = next_of(e))
            rc = verify_epb(e);
    ptShowExpose(nullptr);
    return rc;
}

// Works in two loops with the optional merge between them. The first gives each block its
// resolution, pixel area, blanks and banner; the second sets the flags, places the images for the
// stitch mode and creates the stitcher and output. The merge needs the first loop finished for all
// blocks, and the second must see the merged list.
int32_t prepare_areas(KxImageT first, const PtLayoutRunParams* run, const CalibrateRequest* cal,
                      plat::Waitable* kill) {
    int32_t xn = 0, xd = 0, yn = 0, yd = 0, unit = 0;
    (void)KxImageGetRes(first, &xn, &xd, &yn, &yd, &unit);
    const bool merge = run && (run->flags & kLayoutRunMerge);
    for (ExposeParamBlock* e = state().epbs; e; e = next_of(e)) {
        e->xResNum = static_cast<uint32_t>(xn);
        e->xResDen = static_cast<uint32_t>(xd);
        e->yResNum = static_cast<uint32_t>(yn);
        e->yResDen = static_cast<uint32_t>(yd);
        e->resUnit = static_cast<uint32_t>(unit);
        const PtRectMm& m = e->areaMm;
        e->area = {
            mm_to_pixels(m.y0, e->yResNum, e->yResDen), mm_to_pixels(m.x0, e->xResNum, e->xResDen),
            mm_to_pixels(m.y1, e->yResNum, e->yResDen), mm_to_pixels(m.x1, e->xResNum, e->xResDen)};
        if (const int32_t rc = fixup_user_blanks(e); rc) return rc;
        if (const int32_t rc = ptPrepareBanner(e, run, cal); rc) return rc;
    }
    // After a successful merge one block is left, so the flags by position below do not apply and
    // it keeps the flags the merge gave it.
    if (merge)
        if (const int32_t rc = merge_expose_areas(state().epbs); rc) return rc;

    const uint32_t mode = state().flags & kPtStitchModeMask;
    for (ExposeParamBlock* e = state().epbs; e; e = next_of(e)) {
        const bool several = next_of(state().epbs) != nullptr;
        // The flag set of each position takes the place of the area's own
        // flags. Mends a wrong plate: mirror and flip are kept, since the
        // flip below and the engine's expose read them; replaced too, a
        // mirrored last area would get 0x46 and be exposed unmirrored (here
        // 0x4E). A single area keeps its own flags.
        if (several) {
            const uint32_t kept = e->plateSetup & (kPsMirror | kPsFlip);
            // Of three areas, the first suppresses only the unloading, the middle one both loading
            // and unloading, and the last only the loading, so the same plate stays in place
            // between them. Of two areas, there is a first and a last but no middle one. The last
            // also gets noFlyBack when it is mirrored.
            if (e == state().epbs)
                e->plateSetup = kPsNoUnloadPlate | kPsNoAlert | kPsNoFlyBack;
            else if (next_of(e))
                e->plateSetup =
                    kPsNoUnloadPlate | kPsNoLoadPlate | kPsNoAlert | kPsNoFlyBack | kPsOldPlate;
            else
                e->plateSetup = kPsNoLoadPlate | kPsOldPlate |
                                ((kept & kPsMirror) ? uint32_t{kPsNoFlyBack} : 0u);
            e->plateSetup |= kept;
        }
        // The steps below need at least one image: the stitcher is given the list, and the list
        // head is looked up through e->images->header.
        if (!e->images) {
            logl(0, "ptPrepareExpose ERROR: Called with no images for Expose ID=%ld\r\n",
                 long(e->exposeId));
            report_once(2005, "ptPrepareExpose");
            return 2005;
        }
        // The flip below mirrors about the data area, so it has to be current before any offset
        // changes.
        set_data_area(e);
        if (mode != kPtStitchLines && !(e->plateSetup & kPsFlip)) {
            logl(1, "ptPrepareExpose INFO: Flipping fast co-ordinates\r\n");
            const PtRect& d = e->dataArea;
            for (KxImageT im = e->images; im; im = ptNextImage(im)) {
                // Mirrors the image's position within the data area, not its content. With a data
                // area from 100 to 199 and an image of width 20 at 110, this gives 200 - 20 - 110
                // + 99 + 1 = 170. The gap of 10 pixels on the left has become one of 10 on the
                // right.
                const int64_t x = 2 * int64_t(d.x0) - KxImageGetWidth(im) - im->xOffset +
                                  std::llabs(int64_t(d.x1) - d.x0) + 1;
                im->xOffset = static_cast<int32_t>(x);
            }
        }
        // Byte stitching gets offsets that are multiples of 8. This follows the flip, which can
        // produce any offset. The remainder has the sign of the offset, so rounding goes towards
        // zero: 170 becomes 168 and -3 becomes 0.
        if (mode == kPtStitchBytes)
            for (KxImageT im = e->images; im; im = ptNextImage(im))
                im->xOffset -= im->xOffset % 8;
        // Flipping and rounding may have moved the images, so their bounds are taken again before
        // the stitcher and output image use them. With kPtFillExpose the data area does not depend
        // on the images.
        if (!(state().flags & kPtFillExpose)) set_data_area(e);

        // Mends a double report: a stitcher failure that the caller's
        // callback has sent counts as reported. Without a callback the
        // stitcher only logs, and the failure is reported below.
        Stitcher* st = StitchCreate(&ptGetMemory, &ptFreeMemory, kill,
                                    state().onError ? &stitch_error_reported : nullptr, &e->images,
                                    state().flags);
        if (!st) return 2001;
        // Stored before the strips are prepared, so the block still holds the stitcher if that
        // step fails.
        e->stitcher = st;
        if (const int32_t rc = StitchPrepareStrips(st, e->dataArea); rc) return rc;
        // The stitcher works on the list itself, so e->images is set back to the list's head.
        // Walks with ptNextImage only go forward and would miss images standing before the
        // pointer.
        e->images = reinterpret_cast<KxImageT>(kxsup::KxGetListHead(&e->images->header));
        get_expose_comms_id(e);
        if (e->outputName)
            if (const int32_t rc = create_output_image(e); rc) return rc;
    }
    return 0;
}

} // namespace
} // namespace ptlayout

using namespace ptlayout;

// Each name brings its own leading comma, so the text can follow the hexadecimal value directly in
// a log line: mirror and flip together give ",mirror,flip", and no flags give an empty string.
std::string ptShowPlateSetupFlags(uint32_t flags) {
    std::string s;
    if (flags & kPsMirror) s += ",mirror";
    if (flags & kPsFlip) s += ",flip";
    if (flags & kPsOldPlate) s += ",oldPlate";
    if (flags & kPsNoFlyBack) s += ",noFlyBack";
    if (flags & kPsNoAlert) s += ",noAlert";
    if (flags & kPsNoLoadPlate) s += ",noLoadPlate";
    if (flags & kPsNoUnloadPlate) s += ",noUnloadPlate";
    return s;
}

// Logs one block, or the whole list when given null. Blocks that a failed preparation did not
// finish are logged too, with whatever values they hold so far.
void ptShowExpose(const ExposeParamBlock* only) {
    for (const ExposeParamBlock* e = only ? only : state().epbs; e; e = next_of(e)) {
        logl(2, "ptShowExpose Expose ID=%ld comms id=%d flags=0x%X%s\r\n", long(e->exposeId),
             e->exposeCommsId, e->plateSetup, ptShowPlateSetupFlags(e->plateSetup).c_str());
        logl(2, "ptShowExpose   ExposeArea mm={%f,%f,%f,%f} pixels={%ld,%ld,%ld,%ld}\r\n",
             e->areaMm.x0, e->areaMm.y0, e->areaMm.x1, e->areaMm.y1, long(e->area.x0),
             long(e->area.y0), long(e->area.x1), long(e->area.y1));
        logl(2, "ptShowExpose   DataArea={%ld,%ld,%ld,%ld}\r\n", long(e->dataArea.x0),
             long(e->dataArea.y0), long(e->dataArea.x1), long(e->dataArea.y1));
        logl(2, "ptShowExpose   Output=%s Resolution=%lu/%lu x %lu/%lu unit %lu\r\n",
             e->outputName ? e->outputName : "(none)", (unsigned long)e->xResNum,
             (unsigned long)e->xResDen, (unsigned long)e->yResNum, (unsigned long)e->yResDen,
             (unsigned long)e->resUnit);
        for (KxImageT im = e->images; im; im = ptNextImage(im)) {
            // Tells whether the image starts on a byte boundary counted from the left edge of the
            // data area, not from pixel 0. A distance of 16 shows "byte", a distance of 3 shows
            // "bit".
            const bool byte = (int64_t(im->xOffset) - e->dataArea.x0) % 8 == 0;
            logl(2,
                 "ptShowExpose     Image %s width=%ld depth=%ld z=%ld %s %s "
                 "area={%ld,%ld,%ld,%ld} %s\r\n",
                 KxImageGetName(im), long(KxImageGetWidth(im)), long(KxImageGetDepth(im)),
                 long(KxImageGetZOrder(im)), KxImageShowType(im), KxImageShowCompression(im),
                 long(im->xOffset), long(im->yOffset),
                 long(int64_t(im->xOffset) + KxImageGetWidth(im) - 1),
                 long(int64_t(im->yOffset) + KxImageGetDepth(im) - 1), byte ? "byte" : "bit");
        }
        if (only) break;
    }
}

// Entry point: stores the caller's callback for the stitchers, runs the preparation and sends the
// parent a general message if no step has reported the failure. A failure is not rolled back;
// image parameters and windows already used stay freed. The callback and g_reported are
// process-wide, so two calls must not overlap.
int32_t ptPrepareExpose(const PtLayoutRunParams* run, const CalibrateRequest* cal,
                        StitchErrorFn onError, plat::Waitable* kill) {
    state().onError = onError;
    g_reported = false;
    const int32_t rc = prepare(run, cal, kill);
    if (rc && !g_reported) {
        std::string text = error_text(rc);
        const ExposeParamBlock* first = state().epbs;
        // A failed open of the output gets a hint when the first block's file has no write
        // permission. It goes before the last colon, so a text "a: b" becomes "a (read-only): b";
        // without a colon it is added at the end.
        if (rc == 1001 && first && output_read_only(first->outputName)) {
            const std::size_t colon = text.rfind(':');
            text.insert(colon == std::string::npos ? text.size() : colon, " (read-only)");
        }
        ptSendParentMessage(1, rc, 0, text.c_str(), "ptPrepareExpose");
    }
    g_reported = false;
    return rc;
}
