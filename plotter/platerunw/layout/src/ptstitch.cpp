// The stitcher: turns an expose area's image list into one data stream over
// its data rectangle. Line mode concatenates whole images; byte and bit mode
// compose every line from the images that cover it, plane after plane.
//
// StitchPrepareStrips verifies the list and fills every part of the data
// rectangle that no opaque image covers with a blank image, so that each
// output line is covered completely; the readers then only place lines.
#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "KxLegacy.h"
#include "ptlayout_internal.h"

namespace ptlayout {
namespace {

// Checks a list of placed images, pads it with blanks and hands it out as bytes through one read
// call. StitchCreate picks the reader, line_stitch or compose; StitchPrepareStrips must follow, as
// it sets the line length, background, line buffer and read position that reading depends on.
// compose asks get_line_data for one line at a time, and bytes that do not fit a request wait in
// the line buffer for the next one. The list belongs to the caller and is changed in place: it is
// re-sorted and blanks are linked in.
int32_t fail(Stitcher* st, int32_t code, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
int32_t fail(Stitcher* st, int32_t code, const char* format, ...) {
    char detail[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(detail, sizeof(detail), format, args);
    va_end(args);
    if (st->onError)
        st->onError(code, st, detail);
    else
        logl(0, "Stitcher ERROR %ld: %s\r\n", long(code), detail);
    return code;
}

// Last column of the image, inclusive: offset 13 and width 40 give 52. The sum is made in 64 bits,
// so an offset near the int32_t limit cannot wrap.
int64_t right_of(KxImageT im) {
    return int64_t(im->xOffset) + KxImageGetWidth(im) - 1;
}
int64_t bottom_of(KxImageT im) {
    return int64_t(im->yOffset) + KxImageGetDepth(im) - 1;
}
// Whether the first (b0) or the last (b1) line or column of another image
// lies within this image's a0..a1.
bool ends_within(int64_t a0, int64_t a1, int64_t b0, int64_t b1) {
    return (b0 >= a0 && b0 <= a1) || (b1 >= a0 && b1 <= a1);
}

int32_t by_y(kxsup::Kx_LISTHDR* a, kxsup::Kx_LISTHDR* b, uintptr_t) {
    return reinterpret_cast<KxImageT>(a)->yOffset > reinterpret_cast<KxImageT>(b)->yOffset;
}
int32_t by_plane(kxsup::Kx_LISTHDR* a, kxsup::Kx_LISTHDR* b, uintptr_t) {
    return reinterpret_cast<KxImageT>(a)->zOrder > reinterpret_cast<KxImageT>(b)->zOrder;
}

// The sort may put another image in front, so the caller's head pointer is set again afterwards.
// The casts between image and list header hold only while header stays at the very start of the
// image record.
void sort_list(KxImageT* list, kxsup::KxListCompareFn compare) {
    if (!*list) return;
    kxsup::Kx_LISTHDR* head = &(*list)->header;
    kxsup::KxListSort(&head, compare, 0);
    *list = reinterpret_cast<KxImageT>(kxsup::KxGetListHead(head));
}

uint32_t bits_per_pixel(KxImageT im) {
    return KxImagePixelsToBits(im, 1);
}

// Stops at the first broken rule and returns its code, or 0 when the list is accepted. Fill order,
// photometric and resolution are asked of real images only, with the first real image as the
// pattern.
int32_t verify_list(Stitcher* st) {
    KxImageT head = *st->images;
    if (!head) {
        logl(0, "StitchVerifyList ERROR: No image list\r\n");
        return fail(st, 9012, "No image list");
    }
    KxImageT ref = ptFirstRealImage(head);
    if (!ref) return fail(st, 9012, "No real images");
    logl(1, "StitchVerifyList INFO:Strict Checking is: %s\r\n", st->strict ? "On" : "Off");
    int32_t rx = 0, ry = 0;
    (void)KxImageGetResPPMetre(ref, &rx, &ry);
    const int32_t photometric = KxImageGetPhotoMetric(ref);
    const uint32_t bpp = bits_per_pixel(ref), planes = KxImageGetPlaneCount(ref);
    const PtRect& d = st->data;
    for (KxImageT im = head; im; im = ptNextImage(im)) {
        const char* name = KxImageGetName(im);
        // Edges are inclusive, so an image may end exactly on d.x1 or d.y1. get_line_data relies
        // on this check: it reads an image's lines in turn, and one that began above d.y0 would
        // come out shifted down.
        if (im->xOffset < d.x0 || right_of(im) > d.x1 || im->yOffset < d.y0 || bottom_of(im) > d.y1)
            return fail(st, 9016, "%s", name);
        // Mends a buffer overrun and a wrong result: every image is placed
        // over its own bits per line into one line buffer sized for the
        // first image's pixel size and planes, so an image of more bits or
        // planes would write past the line and one of fewer would be laid
        // out at the wrong place. All must agree; a page that does not is
        // refused (2006) before anything of it is sent.
        if (bits_per_pixel(im) != bpp || KxImageGetPlaneCount(im) != planes)
            return fail(st, 2006, "%s, %s", name, KxImageGetName(ref));
        if (is_real(im)) {
            if (KxImageGetFillOrder(im) != 1) return fail(st, 9017, "%s", name);
            if (!(st->layoutFlags & kPtAmp) && KxImageGetPhotoMetric(im) != photometric)
                return fail(st, 9018, "%s, %s", name, KxImageGetName(ref));
            int32_t x = 0, y = 0;
            (void)KxImageGetResPPMetre(im, &x, &y);
            if (x != rx || y != ry) return fail(st, 9019, "%s, %s", name, KxImageGetName(ref));
        }
        // Byte and bit mode let images lie side by side, and let them overlap when their zOrder
        // differs.
        if (!st->strict) {
            for (KxImageT o = ptNextImage(im); o; o = ptNextImage(o)) {
                if (o->zOrder == im->zOrder &&
                    ends_within(im->yOffset, bottom_of(im), o->yOffset, bottom_of(o)) &&
                    ends_within(im->xOffset, right_of(im), o->xOffset, right_of(o)))
                    return fail(st, 9015, "files %s and %s", name, KxImageGetName(o));
            }
        } else {
            // Line mode joins whole images one below the other, so they must share the head's x
            // offset and width. Only a blank may differ from it in depth.
            if (im != head) {
                if (im->xOffset != head->xOffset)
                    return fail(st, 9020, "%s, %s", name, KxImageGetName(head));
                if (KxImageGetWidth(im) != KxImageGetWidth(head) ||
                    (KxImageGetImageType(im) != KX_IMAGE_BLANK &&
                     KxImageGetDepth(im) != KxImageGetDepth(head)))
                    return fail(st, 9021, "%s, %s", name, KxImageGetName(head));
            }
            for (KxImageT o = ptNextImage(im); o; o = ptNextImage(o)) {
                if (ends_within(im->yOffset, bottom_of(im), o->yOffset, bottom_of(o)))
                    return fail(st, 9015, "%sfiles %s and %s", "", name, KxImageGetName(o));
            }
        }
    }
    return 0;
}

// Makes one blank, links it at the tail and notes it in made. The list must not be empty, as the
// tail is searched from its head. The blank belongs to the list from then on; made only holds a
// second pointer.
int32_t create_blank(Stitcher* st, int64_t x, int64_t y, int64_t width, int64_t depth,
                     KxImageT templ, std::vector<KxImageT>& made) {
    char name[32];
    std::snprintf(name, sizeof(name), "%s%u", "Blank", st->blanks++);
    // Blanks take their memory from the routines of the real images.
    KxImageT blank = KxImageCreate(templ->allocFn, templ->freeFn);
    if (!blank) return fail(st, 2001, "%s", name);
    int32_t rc = KxImageOpenEx(blank, name, KX_IMAGE_READ, KX_IMAGE_BLANK, 0, 1, templ);
    if (rc == 0) rc = KxImageSetWidth(blank, static_cast<uint32_t>(width));
    if (rc == 0) rc = KxImageSetDepth(blank, static_cast<uint32_t>(depth));
    if (rc != 0) {
        if (KxImageCloseHandle(blank) != 0)
            logl(0, "CreateBlankImage WARNING: Error closing image\r\n");
        return fail(st, rc, "%s", name);
    }
    (void)KxImageSetOffset(blank, static_cast<int32_t>(x), static_cast<int32_t>(y));
    ptImageSetCommsId(blank, kPtNoCommsId);
    KxImageT tail = *st->images;
    while (ptNextImage(tail))
        tail = ptNextImage(tail);
    tail->header.pNext = &blank->header;
    blank->header.pPrev = &tail->header;
    blank->header.pNext = nullptr;
    made.push_back(blank);
    return 0;
}

int32_t create_strips(Stitcher* st) {
    if (!*st->images) {
        logl(0, "StitchCreateStrips ERROR: No image list\r\n");
        return fail(st, 9012, "No image list");
    }
    sort_list(st->images, by_y);
    KxImageT templ = ptFirstRealImage(*st->images);
    std::vector<KxImageT> made;
    auto is_made = [&](KxImageT im) {
        return std::find(made.begin(), made.end(), im) != made.end();
    };
    const PtRect& d = st->data;
    int64_t y = d.y0;
    while (y <= d.y1) {
        // end is exclusive and starts one past the last data line; image edges pull it up. Only
        // edges greater than y count, so a strip is at least one line deep and the outer loop
        // ends.
        int64_t end = int64_t(d.y1) + 1;
        std::vector<KxImageT> strip;
        for (KxImageT im = *st->images; im; im = ptNextImage(im)) {
            if (is_made(im)) continue;
            const int64_t top = im->yOffset, after = bottom_of(im) + 1;
            if (top > y && top < end) end = top;
            if (after > y && after < end) end = after;
        }
        for (KxImageT im = *st->images; im; im = ptNextImage(im)) {
            if (is_made(im)) continue;
            if (im->yOffset < end && y < bottom_of(im) + 1) strip.push_back(im);
        }
        std::stable_sort(strip.begin(), strip.end(),
                         [](KxImageT a, KxImageT b) { return a->xOffset < b->xOffset; });
        const int64_t depth = end - y;
        if (strip.empty()) {
            if (int32_t rc = create_blank(st, d.x0, y, RectWidth(d), depth, templ, made)) return rc;
        } else {
            int64_t cursor = d.x0, furthest = d.x0;
            bool passed = false;
            for (KxImageT im : strip) {
                // A transparent image does not hide what lies under it, so it does not count
                // towards the covered width. A strip holding only such images leaves furthest at
                // d.x0 and gets a blank across the full width. In plane 0 there is nothing beneath
                // to merge with, hence the refusal.
                if (im->mergeMode != kPtMergeNormal) {
                    if (im->zOrder == 0) {
                        logl(0,
                             "StitchCreateStrips ERROR: cannot have transparent image %s in plane "
                             "0\r\n",
                             KxImageGetName(im));
                        return fail(st, 2006, "cannot have transparent image %s in plane 0",
                                    KxImageGetName(im));
                    }
                    continue;
                }
                if (im->xOffset > cursor && cursor >= furthest)
                    if (int32_t rc =
                            create_blank(st, cursor, y, im->xOffset - cursor, depth, templ, made))
                        return rc;
                cursor = int64_t(im->xOffset) + KxImageGetWidth(im);
                furthest = std::max(furthest, cursor);
                if (cursor > d.x1) {
                    passed = true;
                    break;
                }
            }
            if (!passed && furthest <= d.x1)
                if (int32_t rc = create_blank(st, furthest, y, int64_t(d.x1) - furthest + 1, depth,
                                              templ, made))
                    return rc;
        }
        y += depth;
    }
    // The blanks were linked at the tail, so a second sort brings them to their place from top to
    // bottom, the order in which line mode sends the images. The other modes also sort by plane,
    // so that lower planes are in the line before images that merge over them.
    sort_list(st->images, by_y);
    if ((st->layoutFlags & kPtStitchModeMask) != kPtStitchLines) sort_list(st->images, by_plane);
    return 0;
}

void yield() {
    std::this_thread::yield();
}

// Reads the images one after another straight into dst, without the line buffer. When the last
// image ends it returns 2007, yet bytes gathered before that are counted in delivered, so a caller
// must look at the count even when the code is not 0.
int32_t line_stitch(Stitcher* st, uint8_t* dst, uint32_t requested, uint32_t* delivered) {
    uint32_t got = 0;
    int32_t rc = 0;
    while (got < requested) {
        if ((st->layoutFlags & kPtNoEngine) && kill_signalled(st->kill)) {
            rc = 2014;
            break;
        }
        if (!st->current) {
            rc = 2007;
            break;
        }
        uint32_t n = 0;
        rc = KxImageRead(st->current, dst + got, requested - got, &n);
        // Keeps got from passing requested should a reader report more than it was asked for;
        // otherwise the unsigned requested - got would wrap.
        if (n > requested - got) n = requested - got;
        // Mend: the library's blanks read as zeros; passed on as read, a
        // blank on a white background (0xFF) would expose as solid.
        // They show the background.
        if (!is_real(st->current)) std::memset(dst + got, st->background, n);
        got += n;
        // Mends a hang: a read that succeeds with no bytes is taken as the
        // image's end as well, since a reader that gives nothing would keep
        // this loop asking it forever.
        if (rc == 2007 || (rc == 0 && n == 0)) {
            logl(1, "LineStitch INFO: end of image for %s\r\n", KxImageGetName(st->current));
            st->current = ptNextImage(st->current);
            rc = 0;
            if (!st->current) {
                rc = 2007;
                break;
            }
        } else if (rc != 0) {
            logl(0, "LineStitch ERROR: failed to read image data for %s error: %s\r\n",
                 KxImageGetName(st->current), error_text(rc));
            break;
        }
    }
    if (delivered) *delivered = got;
    return rc;
}

void place_line(Stitcher* st, KxImageT im, const uint8_t* src, uint32_t offset, uint32_t bits) {
    uint8_t* buf = st->lineBuffer;
    if (!src) {
        kxlegacy::FillBits(buf, st->background, offset, bits);
        return;
    }
    // The merges work on single bits only where a pixel is one bit; with wider pixels the three
    // merge modes share one byte-wise copy.
    const bool one_bit = bits_per_pixel(im) == 1;
    switch (im->mergeMode) {
    case kPtMerge:
    case kPtMergeOr:
        if (one_bit)
            kxlegacy::OrBits(buf, offset, src, 0, bits);
        else
            kxlegacy::CopyNonZeroBytes(buf, offset, src, 0, bits);
        break;
    case kPtMergeAnd:
        if (one_bit)
            AndMergeBits(buf, offset, src, 0, bits);
        else
            kxlegacy::CopyNonZeroBytes(buf, offset, src, 0, bits);
        break;
    default:
        kxlegacy::CopyBits(buf, offset, src, 0, bits);
        break;
    }
}

// pending counts the bytes at the end of the line buffer that are still to go out. Of a 38-byte
// line, a request for 30 takes bytes 0 to 29 and leaves pending at 8; the next call starts at 38 -
// 8 = 30.
uint32_t hand_out(Stitcher* st, uint8_t* dst, uint32_t requested) {
    const uint32_t n = std::min(requested, st->pending);
    std::memcpy(dst, st->lineBuffer + (st->bytesPerLine - st->pending), n);
    st->pending -= n;
    return n;
}

// Delivers bytes of at most one line per call. Left-over bytes go out first, since building the
// next line overwrites the same buffer. After the last plane later calls give 2007 again, because
// line and plane stay as they are.
int32_t get_line_data(Stitcher* st, uint8_t* dst, uint32_t requested, uint32_t* out) {
    *out = 0;
    if (!*st->images) {
        logl(0, "StitchGetLineData No Image List\r\n");
        return 9012;
    }
    if (st->pending) {
        *out = hand_out(st, dst, requested);
        yield();
        return 0;
    }
    const PtRect& d = st->data;
    if (int64_t(st->line) > std::llabs(int64_t(d.y1) - d.y0)) {
        logl(1, "StitchGetLineData INFO: Line %ld outside expose area %ld, ending stitch\r\n",
             long(st->line), long(std::llabs(int64_t(d.y1) - d.y0)));
        const uint32_t planes = KxImageGetPlaneCount(*st->images);
        if (st->plane + 1 >= planes) {
            logl(1, "StitchGetLineData INFO: All image planes completed\r\n");
            return 2007;
        }
        logl(1, "StitchGetLineData INFO: completed plane %ld\r\n", long(st->plane));
        ++st->plane;
        st->line = 0;
    }
    const int64_t y = int64_t(d.y0) + st->line;
    const uint64_t capacity = uint64_t(st->bytesPerLine) * 8;
    // The buffer is not cleared between lines, so a column that no image covers would keep the
    // bits of the line before. Each image is asked for its next line once per output line it
    // covers, which keeps it in step with y.
    for (KxImageT im = *st->images; im; im = ptNextImage(im)) {
        if (!(im->yOffset <= y && y < int64_t(im->yOffset) + KxImageGetDepth(im))) continue;
        uint8_t* src = nullptr;
        const int32_t rc = KxImageGetNextLine(im, &src);
        // Mend: a real image whose line cannot be read fails the read; filled
        // with the background, the plate went out with a blank band and the
        // run reported success. A blank, or an image at its end (2007), gives
        // the background.
        if (rc != 0 && rc != 2007 && is_real(im)) {
            logl(0, "StitchGetLineData ERROR: reading a line of %s: %d\r\n", KxImageGetName(im),
                 rc);
            return rc;
        }
        if (rc != 0) src = nullptr;
        const int64_t rel = int64_t(im->xOffset) - d.x0;
        // A negative distance becomes offset = capacity, so the check below refuses an image with
        // any bits at all. Otherwise 13 one-bit pixels give offset 13, and 40 bits more end at 53,
        // within the 304 bits of a 38-byte line.
        const uint64_t offset =
            rel < 0 ? capacity : uint64_t(KxImagePixelsToBits(im, uint32_t(rel)));
        const uint32_t bits = KxImageGetBitsPerLine(im);
        // Mends a buffer overrun: an image left of the data area or running
        // past its line would be written outside the line buffer; it fails
        // instead of being placed.
        if (offset + bits > capacity) {
            logl(0, "StitchGetLineData ERROR: image %s does not fit the line\r\n",
                 KxImageGetName(im));
            return 2006;
        }
        place_line(st, im, src, static_cast<uint32_t>(offset), bits);
        yield();
    }
    ++st->line;
    st->pending = st->bytesPerLine;
    *out = hand_out(st, dst, requested);
    return 0;
}

// Gathers as many lines as the request needs. With 38-byte lines a request for 100 takes 38, 38
// and 24 bytes, and 14 stay pending for the next read.
int32_t compose(Stitcher* st, uint8_t* dst, uint32_t requested, uint32_t* delivered) {
    uint32_t got = 0;
    int32_t rc = 0;
    while (got < requested) {
        if ((st->layoutFlags & kPtNoEngine) && kill_signalled(st->kill)) {
            rc = 2014;
            break;
        }
        uint32_t n = 0;
        rc = get_line_data(st, dst + got, requested - got, &n);
        got += n;
        if (rc != 0) break;
        if (got < requested) yield();
    }
    if (delivered) *delivered = got;
    return rc;
}

} // namespace
} // namespace ptlayout

using namespace ptlayout;

// Memory comes from the caller's routines; without both of them, or when the allocation fails,
// null comes back. images points at the caller's own head pointer, which must outlive the stitcher
// because preparing changes it and get_line_data reads through it.
Stitcher* StitchCreate(StitchAllocFn allocFn, StitchFreeFn freeFn, plat::Waitable* kill,
                       StitchErrorFn onError, KxImageT* images, uint32_t layoutFlags) {
    if (!allocFn || !freeFn) return nullptr;
    auto* st = static_cast<Stitcher*>(allocFn(sizeof(Stitcher)));
    if (!st) return nullptr;
    new (st) Stitcher{};
    st->allocFn = allocFn;
    st->freeFn = freeFn;
    st->images = images;
    st->layoutFlags = layoutFlags;
    st->kill = kill;
    st->onError = onError;
    const uint32_t mode = layoutFlags & kPtStitchModeMask;
    st->strict = mode == kPtStitchLines ? 1 : 0;
    st->read = mode == kPtStitchLines ? &line_stitch : &compose;
    logl(1, "StitchCreate INFO: mode is: %s\r\n",
         mode == kPtStitchLines   ? "StitchModeLine"
         : mode == kPtStitchBytes ? "StitchModeByte"
                                  : "StitchModeBit");
    return st;
}

int32_t StitchPrepareStrips(Stitcher* st, const PtRect& data) {
    if (!st) return 9012;
    st->data = data;
    KxImageT head = st->images ? *st->images : nullptr;
    if (!head) {
        logl(0, "StitchVerifyList ERROR: No image list\r\n");
        return fail(st, 9012, "No image list");
    }
    // Worked out from the head image alone; verify_list then refuses a list whose pixel sizes
    // differ, so the length holds for the other images too. 300 one-bit pixels give (300 + 7) / 8
    // = 38 bytes.
    const uint64_t bits = KxImagePixelsToBits(head, static_cast<uint32_t>(RectWidth(data)));
    st->bytesPerLine = static_cast<uint32_t>(std::min<uint64_t>((bits + 7) / 8, 0x7FFFFFFF));
    logl(1, "StitchPrepareStrips INFO: m_BytesPerLine = %ld\r\n", long(st->bytesPerLine));
    if (const int32_t rc = verify_list(st); rc) return rc;
    // Taken before create_strips sorts the list: afterwards head may stand further down, and a
    // search from it could miss the first real image.
    st->background = (st->layoutFlags & kPtAmp)
                         ? 0x00
                         : static_cast<uint8_t>(KxImageGetMinColour(ptFirstRealImage(head)) & 0xFF);
    logl(1, "StitchPrepareStrips INFO: m_bkColour = 0x%02X\r\n", st->background);
    if (const int32_t rc = create_strips(st); rc) return rc;
    if (st->lineBuffer) st->freeFn(st->lineBuffer, st->bytesPerLine ? st->bytesPerLine : 1);
    st->lineBuffer = static_cast<uint8_t*>(st->allocFn(st->bytesPerLine ? st->bytesPerLine : 1));
    if (!st->lineBuffer) {
        logl(0, "Failed to allocate m_pLineBuffer\r\n");
        return fail(st, 2001, "Failed to allocate m_pLineBuffer");
    }
    std::memset(st->lineBuffer, 0, st->bytesPerLine ? st->bytesPerLine : 1);
    st->current = *st->images;
    st->line = 0;
    st->plane = 0;
    st->pending = 0;
    return 0;
}

// Null is accepted. The images, and the blanks linked into their list, are not closed here; they
// stay with the list's owner.
void StitchDestroy(Stitcher* st) {
    if (!st) return;
    if (st->lineBuffer) st->freeFn(st->lineBuffer, st->bytesPerLine ? st->bytesPerLine : 1);
    st->freeFn(st, sizeof(Stitcher));
}

// Gives 9012 until StitchPrepareStrips has made the line buffer, in line mode too, though that
// reader does not use it.
int32_t StitchRead(Stitcher* st, uint8_t* dst, uint32_t requested, uint32_t* delivered) {
    if (delivered) *delivered = 0;
    if (!st || !st->read || !st->lineBuffer) return 9012;
    return st->read(st, dst, requested, delivered);
}

// Multiplied in 64 bits, as a large plate can pass 32: 38 bytes by 100 lines by 4 planes is 15200.
uint64_t StitchTotalBytes(const Stitcher* st) {
    if (!st || !st->images || !*st->images) return 0;
    return uint64_t(st->bytesPerLine) * RectDepth(st->data) * KxImageGetPlaneCount(*st->images);
}
