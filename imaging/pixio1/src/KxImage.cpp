// The image handle: creation, opening by kind, closing, and the getters and
// setters of the flat interface.
//
// States of a handle: created (zeroed, no kind) -> open (TIFF for reading
// or writing, timing dummy or blank) -> closed and freed by
// KxImageCloseHandle. A failed open leaves the handle created.
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>

#include "KxImageInternal.h"

using namespace pixio1;

namespace pixio1 {
namespace {

// Turns a zeroed handle record into an image by filling its header and installing four function
// pointers, and takes it apart again at close. Read, write, seek and next-line calls check the
// state through IsOpen and jump through those pointers, so the choices made at open fix the data
// path: plain, decompressing, reversed, written from the end, or synthetic without a file. Getters
// and setters work on the same TIFF record, from which bytesPerLine is derived. KxImageOpenEx
// builds on KxImageOpen by copying a template's fields over the fresh output. Calls run create,
// open, use, KxImageCloseHandle.
constexpr uint32_t kMaxForwardCache = 262144;

// Covers the null test as well, so callers need none of their own. The range test relies on the
// kind codes lying between KX_IMAGE_TIFF and KX_IMAGE_BLANK, with the 0 of a created or closed
// handle outside it.
bool IsOpen(const _KxImageT* image) {
    return image && image->type >= KX_IMAGE_TIFF && image->type <= KX_IMAGE_BLANK;
}

const kxsup::tiff& Tif(const _KxImageT* image) {
    return image->imageHeader.tif;
}

// These are the defaults. KxImageOpen then swaps getNextLine for reversed reading and write for
// output from the last line, and FinishTiffOpen swaps read for compressed input, so this has to
// run before those choices.
void InstallTiffOps(_KxImageT* image) {
    image->read = KxImageReadTiff;
    image->write = KxImageWriteTiffUnbuffered;
    image->seek = KxImageSeekTiff;
    image->getNextLine = KxImageGetNextLineTiffCache;
}

// Builds the table only if the mode asks for the opposite polarity to the record's; otherwise pLUT
// is left as it was. An output opened with just one photometric bit gets none, as FinishTiffOpen
// has already set its photometric to match.
int32_t KxImageSetLookupTable(_KxImageT* image) {
    const int32_t photometric = Tif(image).photometric;
    const bool invert = ((image->mode & KX_IMAGE_PHOTOMETRIC0) && photometric == 1) ||
                        ((image->mode & KX_IMAGE_PHOTOMETRIC1) && photometric == 0);
    if (!invert) return kOk;
    Debug(4, "KxImageSetLookupTable Generating lookup table ...\r\n");
    image->pLUT = static_cast<uint8_t*>(Allocate(image->allocFn, 256));
    if (!image->pLUT) {
        Debug(0, "KxImageSetLookupTable ERROR: failed to allocate pLUT\r\n");
        return kNoMemory;
    }
    // 255 - i flips all eight bits, so one table serves packed pixels too: 0xF0 (240) becomes 0x0F
    // (15).
    for (int i = 0; i < 256; ++i)
        image->pLUT[i] = static_cast<uint8_t>(255 - i);
    return kOk;
}

// Releases what an open made beside the file layer.
void ReleaseOpenState(_KxImageT* image) {
    // This also runs for handles that were never opened and after KxImageClose has ended the
    // encoder itself, so both calls must accept a codec that is not there.
    EndDecoder(image);
    EndEncoder(image);
    FreeLineCache(image);
    Release(image->freeFn, image->rawAlloc, image->rawSize);
    // Freed pointers are set to null because a failed open runs this once and the later close runs
    // it again.
    image->rawAlloc = nullptr;
    image->rawSize = 0;
    image->rawLeft = 0;
    Release(image->freeFn, image->pLUT, 256);
    image->pLUT = nullptr;
    // The caller's free routine is told the size, so bytesPerLine must still hold the value the
    // block was allocated with.
    Release(image->freeFn, image->reverseLine, image->bytesPerLine);
    image->reverseLine = nullptr;
    Release(image->freeFn, image->dummyLine, image->dummyLineSize);
    image->dummyLine = nullptr;
    image->dummyLineSize = 0;
    FreeBuildBuffer(image);
}

// Makes an image with no file behind it. Width, length and dummyTotal stay 0 until KxImageOpenEx
// copies a template or a dimension is set.
int32_t OpenSynthetic(_KxImageT* image, const char* name, uint32_t type) {
    image->read = KxImageDummyRead;
    image->write = KxImageDummyWrite;
    image->seek = KxImageDummySeek;
    image->getNextLine = KxImageDummyGetNextLine;
    image->type = type;
    KxImageHeaderT& h = image->imageHeader;
    // Clears the flags and the file pointer, which KxImageClose later reads to see that there is
    // nothing to flush.
    h = KxImageHeaderT{};
    h.tif.handle = kxsup::kKxInvalidHandle;
    h.sectorSize = 512;
    image->dummyPosition = 0;
    image->dummyTotal = 0;
    image->dummyLine = nullptr;
    image->dummyLineSize = 0;
    // A name longer than the field is cut and still terminated; a null name becomes an empty one.
    std::snprintf(h.tif.filename, sizeof h.tif.filename, "%s", name ? name : "");
    h.tif.bits_per_sample = 1;
    h.tif.samples_per_pixel = 1;
    image->deleteOnClose = 0;
    return kOk;
}

// Picks the size of the file layer's read cache from the line size, so ComputeLineSize must have
// run first.
uint32_t CacheSize(const _KxImageT* image) {
    const uint64_t bpl = image->bytesPerLine;
    if (image->mode & KX_IMAGE_REVERSED) {
        const uint64_t s = image->imageHeader.sectorSize;
        // One spare sector plus two lines, each rounded up to whole sectors. With 512-byte sectors
        // and 1000-byte lines that is 512 + 2 * 1024 = 2560.
        return static_cast<uint32_t>(s + 2 * s * ((bpl + s - 1) / s));
    }
    // Room for 33 lines in 64 KB blocks, where an exact multiple still gains a block. Lines of
    // 1000 bytes give 65536, lines of 2480 bytes give 131072, and from 5958 bytes on the result is
    // the 262144 cap. A line size of 0 gives one block.
    const uint64_t size = (bpl * 33 + 65536) / 65536 * 65536;
    return static_cast<uint32_t>(size < kMaxForwardCache ? size : kMaxForwardCache);
}

// Steps 5 to 10 of opening a TIFF file, after the file layer has opened it.
int32_t FinishTiffOpen(_KxImageT* image, const char* name) {
    KxImageHeaderT& h = image->imageHeader;
    kxsup::tiff& t = h.tif;
    image->decoder = nullptr;
    image->encoder = nullptr;
    image->rawLeft = 0;
    image->reverseDone = 0;
    ComputeLineSize(image);

    // The second TiffOpen call sets up the caches alone. It cannot be merged with the first,
    // because the cache size depends on the line size, which is known only once the TIFF record
    // has been filled.
    TiffOpenArgs cache{&h,      kTiffCacheOnly, nullptr,      CacheSize(image),
                       nullptr, image->allocFn, image->freeFn};
    if (const int32_t rc = TiffOpen(name, &cache); rc != kOk) return rc;

    if (image->mode & KX_IMAGE_WRITE) {
        // Output starts out uncompressed here; KxImageOpenEx chooses the real compression
        // afterwards through KxImageInitCompress.
        image->uncompressed = 1;
        t.compression = 1;
        if (image->mode & KX_IMAGE_PHOTOMETRIC0)
            t.photometric = 0;
        else if (image->mode & KX_IMAGE_PHOTOMETRIC1)
            t.photometric = 1;
        Debug(4, "KxImageOpen Output file Photometric [%ld]\r\n", static_cast<long>(t.photometric));
    } else {
        image->uncompressed = t.compression == 1;
        if (image->mode & KX_IMAGE_REVERSED) {
            // Compressed lines have no fixed length, so the place of the last line cannot be
            // worked out from the line size.
            if (!image->uncompressed) {
                Debug(0, "KxImageOpen ERROR: cannot work reversed from compressed image %s\r\n",
                      name);
                return kBadArguments;
            }
            // Mend: a position that cannot be taken is an error; reading on
            // would deliver lines from the wrong place, reported as success.
            if (PositionReversed(image) != kOk) {
                Debug(0, "KxImageOpen ERROR: cannot position on the last line of %s\r\n", name);
                return kUnknownError;
            }
        }
    }
    // Has to follow the branch above, which may change photometric for an output.
    if (const int32_t rc = KxImageSetLookupTable(image); rc != kOk) return rc;

    const uint32_t sector = h.sectorSize;
    // Rounds 64 KB up to whole sectors and adds one sector, which leaves room to align the start
    // inside the block. For 512-byte sectors: 512 * (128 + 1) = 66048. The sector size divides
    // here, so it must not be 0.
    image->rawSize = sector * ((sector + 65535) / sector + 1);
    image->rawAlloc = static_cast<uint8_t*>(Allocate(image->allocFn, image->rawSize));
    if (!image->rawAlloc) {
        // The size is reset with the failed pointer so that ReleaseOpenState does not pass on a
        // size for a block that does not exist.
        image->rawSize = 0;
        Debug(0, "KxImageOpen ERROR: failed to allocate m_pRawAlloc\r\n");
        return kNoMemory;
    }
    if (!(image->mode & KX_IMAGE_WRITE) && !image->uncompressed) {
        image->read = KxImageReadDecompTiff;
        if (const int32_t rc = KxImageLoadDecompLib(); rc != kOk) {
            Debug(0, "KxImageOpen ERROR: LoadLibrary failed for %s\r\n", "squeeze2");
            return rc;
        }
        // Mend: an image past 4 GB is refused; the decoder's 32-bit output
        // size would wrap and the image end early or not be decoded at all.
        if (uint64_t{image->bytesPerLine} * uint32_t(t.length) > 0xFFFFFFFFu) {
            Debug(0, "KxImageOpen ERROR: CreateDecodeState failed for %s\r\n", name);
            return kBadTiff;
        }
        if (const int32_t rc = StartDecoder(image, 0); rc != kOk) {
            Debug(0, "KxImageOpen ERROR: pStartInit failed for %s\r\n", name);
            return rc;
        }
    }
    return kOk;
}

// The tables a TIFF record owns (strip offsets and byte counts, the value
// block, the colour map) stay with the record that read them: shared with a
// template they would be freed twice, once at each close.
void KeepOwnTables(kxsup::tiff& to, const kxsup::tiff& own) {
    to.strip_offsets = own.strip_offsets;
    to.strip_byte_counts = own.strip_byte_counts;
    to.args = own.args;
    to.arg_length = own.arg_length;
    to.colour_map = own.colour_map;
    to.colour_map_entries = own.colour_map_entries;
}

// The template's TIFF fields from the image width onward; the name, the file
// handle and this image's strip offset stay.
void CopyTiffFieldsFromWidth(kxsup::tiff& to, const kxsup::tiff& from) {
    // Saved before the memcpy, which overwrites the table pointers and strip_offset.
    const kxsup::tiff own = to;
    constexpr std::size_t kFrom = offsetof(kxsup::tiff, width);
    // Copies by position, so the record's field order matters: whatever is declared before width
    // stays this image's own, and everything from width to the end comes from the template. The
    // record must remain plain data that can be copied as bytes.
    std::memcpy(reinterpret_cast<char*>(&to) + kFrom, reinterpret_cast<const char*>(&from) + kFrom,
                sizeof(kxsup::tiff) - kFrom);
    to.strip_offset = own.strip_offset;
    KeepOwnTables(to, own);
}

// A timing dummy takes the template's whole header with no file and no
// cache buffers of its own. What the template's header owns (its file, its
// caches and their event, the record's tables) is not taken: shared, it
// would be closed or freed twice.
void CopyHeaderForDummy(KxImageHeaderT& to, const KxImageHeaderT& from) {
    const KxImageHeaderT own = to;
    to = from;
    to.cacheSize = 0;
    to.cacheA = KxCacheDescT{};
    to.cacheB = KxCacheDescT{};
    to.cacheEvent = nullptr;
    to.filling = nullptr;
    to.nextFill = nullptr;
    to.stripCounts = nullptr;
    to.stripOffsets = nullptr;
    to.file = nullptr;
    // The memory routines stay with the header they belong to; a block must go back through the
    // routines of the caller that supplied it.
    to.allocFn = own.allocFn;
    to.freeFn = own.freeFn;
    to.tif.handle = kxsup::kKxInvalidHandle;
    KeepOwnTables(to.tif, own.tif);
}

// Tests one plane's size in 64 bits, because the strip byte count is a 32-bit field. 65536 bytes
// per line times 65536 lines is 2^32 and is refused; one byte less would pass.
bool SizeFits(const _KxImageT* image, const char* caller) {
    if (uint64_t{image->bytesPerLine} * uint32_t(Tif(image).length) <= 0xFFFFFFFFu) return true;
    Debug(0, "%s ERROR: image %s size bigger than 32 bits\r\n", caller, Tif(image).filename);
    return false;
}

// Depends on bytesPerLine, length and the plane layout, so it is called again after any of them
// changes. The sum is 64-bit and counts all planes.
void SetSyntheticTotal(_KxImageT* image) {
    image->dummyTotal =
        uint64_t{image->bytesPerLine} * uint32_t(Tif(image).length) * PlaneCount(image);
}

// The order matters: stop the I/O, write out what is left, end the codecs, free the buffers, close
// the file and only then delete it. A failure is remembered and the remaining steps still run, so
// the resources are released either way.
int32_t KxImageClose(_KxImageT* image) {
    KxImageHeaderT& h = image->imageHeader;
    Debug(4, "KxImageClose INFO:Entered for %s\r\n", h.tif.filename);
    // Raised before the I/O is cancelled, and the yield gives other threads a chance to run and
    // see it.
    image->closing.store(1);
    std::this_thread::yield();
    // Must come before any buffer is freed, since a read still in flight would write into freed
    // memory.
    KxImageKillIO(image);
    if (!IsOpen(image)) {
        ReleaseOpenState(image);
        return kOk;
    }
    const bool output = (h.flags & kTiffWrite) != 0;
    int32_t result = kOk;
    // A timing dummy opened for writing carries kTiffWrite but has no file, so it has nothing to
    // flush.
    if (output && h.file) {
        // Mend: the encoder's last output is drained and written before the
        // encoder ends; ended first, that output was lost from the file.
        // Mend: an output whose last data could not be written is reported
        // (20) and deleted, not kept as a complete file.
        if (FlushAndCloseOpCache(image) != kOk) {
            result = kUnknownError;
            image->deleteOnClose = 1;
        }
    }
    if (output && Tif(image).compression > 1 && image->encoder) {
        if (const int32_t rc = EndEncoder(image); rc != kOk)
            Debug(0, "KxImageClose ERROR:pTermCompress returned %s\r\n", ErrorText(rc));
    }
    ReleaseOpenState(image);
    // TiffClose runs for every kind, but its failure counts only for a real TIFF image. The file
    // name is still used below, so closing must leave it in the header.
    if (!TiffClose(&h) && image->type == KX_IMAGE_TIFF) {
        Debug(0, "KxImageClose ERROR: when closing file %s\r\n", h.tif.filename);
        result = kUnknownError;
        if (output) image->deleteOnClose = 1;
    }
    if (image->deleteOnClose) {
        Debug(4, "KxImageClose INFO: Deleting %s\r\n", h.tif.filename);
        if (!kxsup::Kxremove(h.tif.filename)) {
            Debug(0, "KxImageClose ERROR: closing file %s %s\r\n", h.tif.filename, LastErrorText());
            result = kUnknownError;
        }
    }
    image->type = 0;
    return result;
}

// KX_IMAGE_ANY_FILE excludes just the two synthetic kinds, so a handle that has not been opened
// matches it too.
bool Matches(const _KxImageT* image, uint32_t type) {
    if (type == KX_IMAGE_ANY_FILE)
        return image->type != KX_IMAGE_DUMMY_TIMING && image->type != KX_IMAGE_BLANK;
    return image->type == type;
}

} // namespace

// With planar 1 the samples are interleaved and there is one plane; otherwise each sample has its
// own. A sample count of 0 gives 1, so that totals are not multiplied down to nothing.
uint32_t PlaneCount(const _KxImageT* image) {
    const kxsup::tiff& t = Tif(image);
    return t.planar == 1 ? 1 : (t.samples_per_pixel ? t.samples_per_pixel : 1);
}

// Must be rerun whenever width, bit depth, sample count or planar changes. 100 pixels of 4 samples
// at 8 bits make 400 bytes interleaved, or 100 bytes per plane otherwise.
void ComputeLineSize(_KxImageT* image) {
    const kxsup::tiff& t = Tif(image);
    const uint64_t bits = uint64_t(uint32_t(t.width)) * uint32_t(t.bits_per_sample) *
                          (t.planar == 1 ? t.samples_per_pixel : 1);
    // The ceiling stops short of the 32-bit limit so that adding 7 on the next line cannot wrap.
    image->bitsPerLine = bits > 0xFFFFFFF0u ? 0xFFFFFFF0u : static_cast<uint32_t>(bits);
    // Rounds up to whole bytes: 2480 bits take 310 bytes, 2481 bits take 311.
    image->bytesPerLine = (image->bitsPerLine + 7) / 8;
}

} // namespace pixio1

extern "C" {

KxImageT KxImageCreate(KxImageAllocFn allocFn, KxImageFreeFn freeFn) {
    void* block = Allocate(allocFn, sizeof(_KxImageT));
    if (!block) return nullptr;
    std::memset(block, 0, sizeof(_KxImageT));
    // Starts the lifetime of members such as the atomic and the completions in the caller's raw
    // block. KxImageCloseHandle runs the matching destructor before it gives the block back.
    auto* image = new (block) _KxImageT();
    kxsup::KxInitListHdr(&image->header);
    image->allocFn = allocFn;
    image->freeFn = freeFn;
    // A zero left by the memset would read as a real descriptor number.
    image->imageHeader.tif.handle = kxsup::kKxInvalidHandle;
    InstallTiffOps(image);
    return image;
}

int32_t KxImageOpen(KxImageT image, const char* name, uint32_t mode, uint32_t type,
                    int32_t deleteOnClose) {
    if (!image) return kUnknownError;
    if (!name) name = "";
    image->mode = mode;
    // Writing from the last line belongs to the driver's form of the
    // library; otherwise the bit is kept in the mode but has no effect.
    image->fromEnd = (mode & KX_IMAGE_WRITE) && (mode & KX_IMAGE_LAST_LINE_FIRST) &&
                     (LibraryOptions() & KX_IMAGE_OPTION_LAST_LINE_FIRST);
    image->closing.store(0);
    // The free list of I/O records is threaded through the handle itself, so it is rebuilt before
    // a read can be queued.
    BuildIoFreeList(image);
    if (type == KX_IMAGE_DUMMY_TIMING || type == KX_IMAGE_BLANK)
        return OpenSynthetic(image, name, type);

    // Any type other than the two synthetic ones reaches this point and is opened as a TIFF file.
    image->deleteOnClose = deleteOnClose;
    InstallTiffOps(image);
    if (mode & KX_IMAGE_REVERSED) image->getNextLine = KxImageGetNextLineTiff;
    // An output written from its last line moves backwards by whole lines,
    // which unbuffered access (whole sectors only) cannot do.
    const bool fromEnd = image->fromEnd != 0;
    image->fromEndStarted = 0;
    image->fromEndPosition = 0;
    if (fromEnd) image->write = KxImageWriteTiffFromEnd;
    // The deny bits have the same values in the mode and in the TiffOpen flags, so they pass
    // straight through.
    const uint32_t flags = (fromEnd ? 0u : uint32_t{kTiffOverlapped}) |
                           (mode & KX_IMAGE_WRITE ? uint32_t{kTiffWrite} : 0u) |
                           (mode & (kTiffDenyRead | kTiffDenyWrite));
    TiffOpenArgs open{&image->imageHeader, flags,        nullptr, 0, nullptr,
                      image->allocFn,      image->freeFn};
    if (const int32_t rc = TiffOpen(name, &open); rc != kOk) {
        Debug(0, "KxImageOpen ERROR: TiffOpen Failed for %s\r\n", name);
        return rc;
    }
    image->type = KX_IMAGE_TIFF;
    const int32_t rc = FinishTiffOpen(image, name);
    if (rc != kOk) {
        ReleaseOpenState(image);
        // Mend: an output whose open failed gets no tags or header; written,
        // they would describe strips that were never set up or written.
        TiffClose(&image->imageHeader, false);
        // IsOpen is false again from here, so the read, write and seek entry points refuse the
        // handle.
        image->type = 0;
    }
    return rc;
}

// Opens an output, or a synthetic image, shaped like the template. The steps after KxImageOpen
// depend on each other: copy the fields, compute the line size, then the strip size, check it, and
// set up compression last.
int32_t KxImageOpenEx(KxImageT image, const char* name, uint32_t mode, uint32_t type,
                      int32_t deleteOnClose, uint32_t compression, KxImageT templ) {
    if (!image) return kUnknownError;
    const bool synthetic = type == KX_IMAGE_DUMMY_TIMING || type == KX_IMAGE_BLANK;
    if ((mode & KX_IMAGE_READ) && !synthetic) {
        Debug(0, "KxImageOpenEx ERROR: read files cannot inherit parameters\r\n");
        return kUnknownError;
    }
    // Mend: the template is read for every kind; a missing one would be read
    // through a null pointer. It is refused with 2006 (bad argument) before
    // anything is opened.
    if (!templ) {
        Debug(0, "KxImageOpenEx ERROR: no template image for %s\r\n", name ? name : "");
        return kBadArguments;
    }
    if (const int32_t rc = KxImageOpen(image, name, mode, type, deleteOnClose); rc != kOk)
        return rc;
    kxsup::tiff& t = image->imageHeader.tif;
    // Under this option the dummy stays as OpenSynthetic made it: no template size, and a total of
    // 0.
    if (type == KX_IMAGE_DUMMY_TIMING && (LibraryOptions() & KX_IMAGE_OPTION_PLAIN_DUMMY_OPEN))
        return kOk;
    if (type == KX_IMAGE_DUMMY_TIMING) {
        image->bytesPerLine = templ->bytesPerLine;
        image->bitsPerLine = templ->bitsPerLine;
        // The dummy takes the template's whole header, its name included.
        CopyHeaderForDummy(image->imageHeader, templ->imageHeader);
        // The copied flags describe how the template was opened, which may have been for reading.
        if (mode & KX_IMAGE_WRITE) image->imageHeader.flags = kTiffWrite;
        SetSyntheticTotal(image);
        return kOk;
    }
    CopyTiffFieldsFromWidth(t, Tif(templ));
    // The whole image is written as a single strip, so its byte count is the full size of the
    // data.
    t.strip_count = t.byte_count_count = 1;
    // Mend: the line size is taken from the copied width; the fresh output's
    // own was 0, which made the strip byte count 0.
    ComputeLineSize(image);
    // 310 bytes per line and 3508 lines give 1087480. The cast can drop high bits, which is why
    // SizeFits checks the same product in 64 bits before the value is used for compression.
    t.byte_count = static_cast<uint32_t>(uint64_t{image->bytesPerLine} * uint32_t(t.length));
    if (mode & KX_IMAGE_PHOTOMETRIC0)
        t.photometric = 0;
    else if (mode & KX_IMAGE_PHOTOMETRIC1)
        t.photometric = 1;
    Debug(4, "KxImageOpenEx Output file Photometric [%ld]\r\n", static_cast<long>(t.photometric));
    if (!SizeFits(image, "KxImageOpenEx")) return kUnknownError;
    if (type == KX_IMAGE_BLANK) SetSyntheticTotal(image);
    if (mode & KX_IMAGE_WRITE) {
        return KxImageInitCompress(image, compression);
    }
    return kOk;
}

// The handle is gone after this call whatever it returns; the result only tells whether the data
// and file were finished properly. A handle chained into a list must be taken out first, because
// its list header is part of the freed block.
int32_t KxImageCloseHandle(KxImageT image) {
    if (!image) {
        Debug(0, "KxImageCloseHandle WARNING: called with invalid handle\r\n");
        return kOk;
    }
    const int32_t rc = KxImageClose(image);
    // Copied out first, as the record that holds it is destroyed before the block is released.
    const KxImageFreeFn freeFn = image->freeFn;
    image->~_KxImageT();
    Release(freeFn, image, sizeof(_KxImageT));
    return rc;
}

// Goes back to the start of the data without reopening. Pending reads are cancelled before the
// seek and before the line buffers go, all steps run even after an error, and the first error is
// the one returned.
int32_t KxImageResetImage(KxImageT image) {
    if (!IsOpen(image)) return kUnknownError;
    int32_t result = KxImageKillIO(image);
    const int32_t rc = image->seek(image, 0, KX_SEEK_PLANE);
    if (result == kOk) result = rc;
    if (image->type == KX_IMAGE_TIFF) {
        FreeLineCache(image);
    } else {
        Release(image->freeFn, image->dummyLine, image->dummyLineSize);
        image->dummyLine = nullptr;
        image->dummyLineSize = 0;
    }
    return result;
}

// The count is zeroed before the state check, so a refused call still reports 0 bytes.
int32_t KxImageRead(KxImageT image, void* buffer, uint32_t length, uint32_t* bytesRead) {
    if (bytesRead) *bytesRead = 0;
    if (!IsOpen(image)) return kUnknownError;
    return image->read(image, buffer, length, bytesRead);
}

int32_t KxImageWrite(KxImageT image, const void* buffer, uint32_t length, uint32_t* bytesWritten) {
    if (bytesWritten) *bytesWritten = 0;
    if (!IsOpen(image)) return kUnknownError;
    return image->write(image, buffer, length, bytesWritten);
}

int32_t KxImageSeek(KxImageT image, int64_t offset, int32_t whence) {
    if (!IsOpen(image)) return kUnknownError;
    return image->seek(image, offset, whence);
}

int32_t KxImageGetNextLine(KxImageT image, uint8_t** line) {
    if (!IsOpen(image)) return kUnknownError;
    return image->getNextLine(image, line);
}

// The pointer leads into the handle and dies with it. A width changed directly through it does not
// update bytesPerLine; KxImageSetWidth does.
KxImageHeaderT* KxImageGetHeader(KxImageT image) {
    return IsOpen(image) ? &image->imageHeader : nullptr;
}

const char* KxImageGetName(KxImageT image) {
    static const char kEmpty[] = "";
    return IsOpen(image) ? image->imageHeader.tif.filename : kEmpty;
}

uint32_t KxImageGetImageType(KxImageT image) {
    return image ? image->type : 0;
}
uint32_t KxImageGetMode(KxImageT image) {
    return image ? image->mode : 0;
}

const char* KxImageShowType(KxImageT image) {
    switch (image ? image->type : 0) {
    case KX_IMAGE_TIFF:
        return "TiffImage";
    case KX_IMAGE_DUMMY_TIMING:
        return "DummyTiming";
    case KX_IMAGE_BLANK:
        return "BlankImage";
    default:
        return "UnknownImage";
    }
}

// An unknown code, a null handle and real code 1 all give COMPRESSION_NONE; KxImageGetCompression
// tells them apart by number.
const char* KxImageShowCompression(KxImageT image) {
    switch (image ? Tif(image).compression : 1) {
    case 2:
        return "COMPRESSION_CCITTRLE";
    case 3:
        return "COMPRESSION_CCITTFAX3";
    case 4:
        return "COMPRESSION_CCITTFAX4";
    case 5:
        return "COMPRESSION_LZW";
    case 6:
        return "COMPRESSION_OJPEG";
    case 7:
        return "COMPRESSION_JPEG";
    case 32766:
        return "COMPRESSION_NEXT";
    case 32771:
        return "COMPRESSION_CCITTRLEW";
    case 32773:
        return "COMPRESSION_PACKBITS";
    case 32809:
        return "COMPRESSION_THUNDERSCAN";
    case 32908:
        return "COMPRESSION_PIXARFILM";
    case 32909:
        return "COMPRESSION_PIXARLOG";
    case 32946:
        return "COMPRESSION_DEFLATE";
    case 32947:
        return "COMPRESSION_DCS";
    case 34661:
        return "COMPRESSION_JBIG";
    default:
        return "COMPRESSION_NONE";
    }
}

// This getter and the similar ones below need a handle but not an open one, so a result of 0 may
// also mean that nothing has been opened yet.
int32_t KxImageGetWidth(KxImageT image) {
    return image ? Tif(image).width : 0;
}
int32_t KxImageGetDepth(KxImageT image) {
    return image ? Tif(image).length : 0;
}
uint32_t KxImageGetBytesPerLine(KxImageT image) {
    return image ? image->bytesPerLine : 0;
}
uint32_t KxImageGetBitsPerLine(KxImageT image) {
    return image ? image->bitsPerLine : 0;
}

// Counts the samples of all planes, unlike KxImagePixelsToBits, which counts one plane's share
// when the samples are stored separately. Four 8-bit samples give 32 here in either layout.
uint32_t KxImageGetBitsPerPixel(KxImageT image) {
    return image ? Tif(image).samples_per_pixel * uint32_t(Tif(image).bits_per_sample) : 0;
}

uint32_t KxImageGetSamplesPerPixel(KxImageT image) {
    return image ? Tif(image).samples_per_pixel : 0;
}
uint32_t KxImageGetCompression(KxImageT image) {
    return image ? Tif(image).compression : 0;
}
int32_t KxImageGetPhotoMetric(KxImageT image) {
    return image ? Tif(image).photometric : 0;
}
uint32_t KxImageGetFillOrder(KxImageT image) {
    return image ? Tif(image).fill_order : 0;
}
uint32_t KxImageGetPlaneCount(KxImageT image) {
    return image ? PlaneCount(image) : 0;
}

uint32_t KxImagePixelsToBits(KxImageT image, uint32_t pixels) {
    if (!image) return 0;
    const kxsup::tiff& t = Tif(image);
    return pixels * uint32_t(t.bits_per_sample) * (t.planar == 1 ? t.samples_per_pixel : 1);
}

uint64_t KxImageGetTotalBytes(KxImageT image) {
    if (!image) return 0;
    return uint64_t{image->bytesPerLine} * uint32_t(Tif(image).length) * PlaneCount(image);
}

int KxImageGetFileHandle(KxImageT image) {
    return image ? Tif(image).handle : kxsup::kKxInvalidHandle;
}

// Returns the sample value of blank white: in TIFF, photometric 1 stores black as 0, so white is
// all bits set (-1). KxImageGetMaxColour returns the opposite value. A null handle gives 0 from
// both.
int32_t KxImageGetMinColour(KxImageT image) {
    return image && Tif(image).photometric == 1 ? -1 : 0;
}
int32_t KxImageGetMaxColour(KxImageT image) {
    return image && Tif(image).photometric != 1 ? -1 : 0;
}

int32_t KxImageGetRes(KxImageT image, int32_t* xNumerator, int32_t* xDenominator,
                      int32_t* yNumerator, int32_t* yDenominator, int32_t* unit) {
    if (!IsOpen(image)) return kUnknownError;
    const kxsup::tiff& t = Tif(image);
    if (xNumerator) *xNumerator = t.xres;
    if (xDenominator) *xDenominator = t.xres_div;
    if (yNumerator) *yNumerator = t.yres;
    if (yDenominator) *yDenominator = t.yres_div;
    if (unit) *unit = t.res_unit;
    return kOk;
}

int32_t KxImageGetResPPMetre(KxImageT image, int32_t* x, int32_t* y) {
    if (!IsOpen(image)) return kUnknownError;
    const kxsup::tiff& t = Tif(image);
    auto perMetre = [&](int32_t numerator, int32_t denominator) -> int32_t {
        // Mend: a zero denominator gives 0; the division would give an
        // infinite value that has no integer form.
        if (denominator == 0) return 0;
        // Unit 1 (none) is treated as inches. 600/1 gives 600 * 1000 / 25.4 = 23622.05, rounded to
        // 23622; 236/1 per centimetre gives 23600.
        if (t.res_unit == 1 || t.res_unit == 2)
            return static_cast<int32_t>(numerator * 1000.0 / (denominator * 25.4) + 0.5);
        if (t.res_unit == 3) return static_cast<int32_t>(numerator * 100.0 / denominator + 0.5);
        return 0;
    };
    if (x) *x = perMetre(t.xres, t.xres_div);
    if (y) *y = perMetre(t.yres, t.yres_div);
    return kOk;
}

int32_t KxImageGetResolutionDPI(KxImageT image, double* x, double* y) {
    if (!IsOpen(image)) return kUnknownError;
    const kxsup::tiff& t = Tif(image);
    const double factor = (t.res_unit == 1 || t.res_unit == 2) ? 1.0 : t.res_unit == 3 ? 2.54 : 0.0;
    // With an unknown unit the call succeeds and leaves the outputs untouched, so callers should
    // set them beforehand. For centimetres, 236/1 becomes 236 * 2.54 = 599.44.
    if (factor == 0.0) return kOk;
    // Mend: a zero denominator leaves that output unchanged; the division
    // would give an infinite or undefined resolution.
    if (x && t.xres_div) *x = t.xres * factor / t.xres_div;
    if (y && t.yres_div) *y = t.yres * factor / t.yres_div;
    return kOk;
}

int32_t KxImageSetOffset(KxImageT image, int32_t x, int32_t y) {
    if (!IsOpen(image)) {
        Debug(0, "KxImageSetOffset ERROR: Image is not opened\r\n");
        return kUnknownError;
    }
    image->xOffset = x;
    image->yOffset = y;
    return kOk;
}

int32_t KxImageGetOffset(KxImageT image, int32_t* x, int32_t* y) {
    if (!image) return kUnknownError;
    if (x) *x = image->xOffset;
    if (y) *y = image->yOffset;
    return kOk;
}

int32_t KxImageGetDataArea(KxImageT image, int32_t* left, int32_t* top, int32_t* right,
                           int32_t* bottom) {
    // Dummy and blank images are refused as well, since they hold no file descriptor.
    if (!IsOpen(image) || Tif(image).handle == kxsup::kKxInvalidHandle) {
        Debug(0, "ERROR: Image is not opened\r\n");
        return kUnknownError;
    }
    const kxsup::tiff& t = Tif(image);
    if (left) *left = image->xOffset;
    if (top) *top = image->yOffset;
    // Right and bottom are inclusive: an offset of 100 and a width of 2480 give 100 to 2579.
    if (right) *right = image->xOffset + t.width - 1;
    if (bottom) *bottom = image->yOffset + t.length - 1;
    return kOk;
}

static int32_t SetDimension(KxImageT image, uint32_t value, bool width) {
    const char* caller = width ? "KxImageSetWidth" : "KxImageSetDepth";
    if (!IsOpen(image)) {
        Debug(0, "%s ERROR: failed to get image header\r\n", caller);
        return kUnknownError;
    }
    KxImageHeaderT& h = image->imageHeader;
    // A blank image has no file to protect, so it may be resized even without the write flag.
    if (!(h.flags & kTiffWrite) && image->type != KX_IMAGE_BLANK) {
        Debug(0, "%s ERROR: not allowed on read only file\r\n", caller);
        return kUnknownError;
    }
    // Mend: the record holds sizes as signed 32-bit numbers, where a larger
    // value would be kept negative; it is refused as a size past 32 bits.
    if (value > 0x7FFFFFFFu) {
        Debug(0, "%s ERROR: image %s size bigger than 32 bits\r\n", caller, h.tif.filename);
        return kUnknownError;
    }
    if (width) {
        h.tif.width = static_cast<int32_t>(value);
        // Only the width affects the line size; a new length changes just the totals.
        ComputeLineSize(image);
    } else {
        h.tif.length = static_cast<int32_t>(value);
    }
    if (!SizeFits(image, caller)) return kUnknownError;
    if (image->type != KX_IMAGE_TIFF) SetSyntheticTotal(image);
    // Compression is set up again with the codec already in the record, because the dimensions it
    // was prepared for have changed.
    if (h.flags) return KxImageInitCompress(image, h.tif.compression);
    return kOk;
}

int32_t KxImageSetWidth(KxImageT image, uint32_t width) {
    return SetDimension(image, width, true);
}
int32_t KxImageSetDepth(KxImageT image, uint32_t depth) {
    return SetDimension(image, depth, false);
}

// Only stores the flag; KxImageClose acts on it once the file is closed, and may set it itself
// when output could not be written.
KxImageT KxImageSetDeleteOnClose(KxImageT image, int32_t flag) {
    if (image) image->deleteOnClose = flag;
    return image;
}

int32_t KxImageGetZOrder(KxImageT image) {
    return image ? image->zOrder : 0;
}
int32_t KxImageGetMergeMode(KxImageT image) {
    return image ? image->mergeMode : 0;
}

// The starting handle is itself a candidate, whereas KxFindNextImage begins with the one after it.
KxImageT KxFindFirstImage(KxImageT image, uint32_t type) {
    if (!image) return nullptr;
    return Matches(image, type) ? image : KxFindNextImage(image, type);
}

KxImageT KxFindNextImage(KxImageT image, uint32_t type) {
    if (!image) return nullptr;
    // The list is a ring, so the walk ends on returning to the starting handle; the null test
    // covers an unlinked header.
    for (kxsup::Kx_LISTHDR* e = image->header.pNext; e && e != &image->header; e = e->pNext) {
        // The cast works because header is the first member of the record. Each entry of the ring
        // must therefore be an image handle; a bare list head would be read as one.
        auto* candidate = reinterpret_cast<_KxImageT*>(e);
        if (Matches(candidate, type)) return candidate;
    }
    return nullptr;
}

} // extern "C"
