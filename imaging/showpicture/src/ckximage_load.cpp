// CKxImage: opening files and bitmaps, the conversion of image lines into
// DIB pixels, colour tables, separations and the colour converters.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "KxDBWIN.h"
#include "image_layer.h"

using namespace dib;
using KxErrors::KxErrorT;

namespace {

constexpr KxErrorT kOk = KxErrors::e_NoError;
constexpr KxErrorT kUnknown = KxErrorT(20);
constexpr KxErrorT kNoMemory = KxErrors::e_MemoryAllocationFailed;
// PixIO2DIB compares GetNextLine's answer with this number and then ends the image as a success,
// so it has to stay equal to what the image layer returns at the end of its data.
constexpr KxErrorT kEndOfFile = KxErrorT(2007);

// Belongs to the file and not to an object, so there is one function for all images and a later
// registration replaces the earlier one.
KxDebugFnT g_classDebug = nullptr;

// The debug log's outputs forward to the registered function.
void ForwardDebug(const char* module, const char* text) {
    // The pointer is copied once so that the test and the call use the same value. Module and text
    // travel as arguments of "%s%s", so a percent sign inside a message is printed and not read as
    // a format.
    if (const KxDebugFnT fn = g_classDebug) fn(0, "%s%s", module ? module : "", text ? text : "");
}

// The image type by the name's extension: 1 ".tif", 5 ".pgb", 6 ".bin".
uint32_t TypeOfName(const char* name) {
    // The name must not be null; Open checks that before it asks for the type.
    const char* dot = std::strrchr(name, '.');
    const char* slash = std::max(std::strrchr(name, '\\'), std::strrchr(name, '/'));
    // A dot that stands before the last separator belongs to a directory: "scans.tif/page" has no
    // extension and gives kTypeNone.
    if (!dot || (slash && slash > dot)) return showpic::kTypeNone;
    std::string extension(dot);
    // Lower case makes "PAGE.TIF" match ".tif". The parameter is unsigned char because tolower is
    // undefined for negative char values.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    if (extension == ".tif") return showpic::kTypeTiff;
    if (extension == ".pgb") return showpic::kTypePageBuffer;
    if (extension == ".bin") return showpic::kTypeRaw;
    return showpic::kTypeNone;
}

// On Linux every file has a modification time, so the last-access and
// creation times that stand behind it elsewhere are never needed.
bool LastWriteTime(const std::string& name, plat::FileTime& time) {
    std::error_code error;
    const auto written = std::filesystem::last_write_time(name, error);
    if (error) return false;
    const auto since = std::chrono::file_clock::to_sys(written).time_since_epoch();
    // floor rounds towards the past, so the remainder is not negative even before 1970: -1.5 s
    // becomes -2 s plus 500000000 ns. A cast that truncates would give a negative fraction, which
    // the unsigned nanosecond argument cannot hold.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds);
    time = plat::file_time_from_unix(seconds.count(), static_cast<uint32_t>(nanoseconds.count()));
    return true;
}

} // namespace

// Pass both functions or neither. PixIO2DIB picks the allocator by m_AllocFn and FreeRawLines
// picks the release by m_FreeFn, and a block must go back to the allocator it came from.
CKxImage::CKxImage(KxImageAllocFnT allocFn, KxImageFreeFnT freeFn)
    : m_AllocFn(allocFn), m_FreeFn(freeFn) {}

CKxImage::~CKxImage() {
    FreeRawLines();
    Close();
}

// Can be called repeatedly: the pointer is cleared after the release, so a second call frees
// nothing. The destructor relies on this, because Close calls it again.
void CKxImage::FreeRawLines() {
    if (m_RawLines) {
        // The cast loses nothing, because PixIO2DIB refuses a raw size above 0xFFFFFFFF before it
        // allocates.
        if (m_FreeFn)
            m_FreeFn(m_RawLines, static_cast<uint32_t>(m_RawSize));
        else
            std::free(m_RawLines);
    }
    m_RawLines = nullptr;
    m_RawSize = 0;
    m_RawStride = 0;
}

// Brings the object back to the state without an image. Both Open methods run it first, and
// opening a file runs it again when the conversion fails, so it must cope with an object that is
// empty or only partly filled.
KxErrorT CKxImage::Close() {
    m_Tiff = kxsup::tiff{};
    m_Dib.reset();
    // Points into the pixels of the DIB released just above, so the two have to be cleared
    // together.
    m_pBits = nullptr;
    m_Scaled = QImage();
    m_Info.clear();
    m_Separation.clear();
    // Mend: the colour the freed table was made for is forgotten with it;
    // kept, the next image drawn in that colour was shown untinted.
    m_SeparationColor = 0;
    m_FileName.clear();
    // Mend: the kept raw lines go with the image; kept, a later image of
    // other sizes was averaged and measured through them, past their end.
    FreeRawLines();
    // Mend: no kept drawing parameters match a later image; kept, the first
    // draw of a reopened image with the same parameters drew nothing.
    m_Scale = 4294967295.0;
    return kOk;
}

// Common exit of the file open: it closes the handles created so far and passes the result through
// unchanged, so callers can return it directly. Null slots are skipped, which lets the caller
// count a slot before it knows whether Create succeeded.
KxErrorT CKxImage::OpenHelper(showpic::_KxImageT** handles, int count, KxErrorT result) {
    for (int i = 0; i < count; ++i)
        if (handles[i]) showpic::CloseHandle(handles[i]);
    return result;
}

// Opens the first handle to learn the geometry, fills m_Tiff from it, opens one more handle for
// each further plane and lets PixIO2DIB read them all into the DIB. The handles live only for this
// call; later drawing and queries work on the members. Once the first handle exists, returns go
// through OpenHelper so that no handle is left open.
KxErrorT CKxImage::Open(const char* fileName, uint32_t mode, KxProgressFnT progress,
                        uintptr_t user) {
    if (!fileName) return kUnknown;
    const uint32_t type = TypeOfName(fileName);
    if (type == showpic::kTypeNone) return kUnknown;
    // Mend: what an earlier open left (its DIB, raw lines, name) goes first;
    // kept, it was shown and handed out with the new image.
    Close();
    m_Mode = mode;
    m_Progress = progress;
    m_User = user;
    showpic::_KxImageT* handles[4] = {};
    handles[0] = showpic::Create(m_AllocFn, m_FreeFn);
    if (!handles[0]) return kUnknown;
    // The layer has its own flag values, so the deny bits are translated one by one. Other bits of
    // mode, such as KXIMAGE_KEEP_RAW, concern only this class and are not passed on.
    const uint32_t layerMode = KX_IMAGE_READ |
                               ((mode & KXIMAGE_DENY_READ) ? uint32_t(KX_IMAGE_DENY_READ) : 0u) |
                               ((mode & KXIMAGE_DENY_WRITE) ? uint32_t(KX_IMAGE_DENY_WRITE) : 0u);
    int32_t rc = showpic::Open(handles[0], fileName, layerMode, type);
    if (rc != kOk) return OpenHelper(handles, 1, KxErrorT(rc));

    showpic::GetResolutionDPI(handles[0], &m_XResolution, &m_YResolution);
    // A time of 0 means that none was recorded; IsChanged uses this to tell a file that has
    // vanished from one whose time was not known.
    if (!LastWriteTime(fileName, m_FileTime)) m_FileTime = 0;

    // The TIFF record callers read through GetInfo.
    std::strncpy(m_Tiff.filename, fileName, sizeof m_Tiff.filename - 1);
    m_Tiff.width = int32_t(showpic::GetWidth(handles[0]));
    m_Tiff.length = int32_t(showpic::GetLength(handles[0]));
    // Inches stand as the unit unless GetRes stores another one.
    int32_t unit = 2;
    showpic::GetRes(handles[0], &m_Tiff.xres, &m_Tiff.xres_div, &m_Tiff.yres, &m_Tiff.yres_div,
                    &unit);
    m_Tiff.res_unit = uint16_t(unit);
    m_Tiff.compression = showpic::GetCompression(handles[0]);
    // At least 1, because the next statement divides by it: 24 bits per pixel with 3 samples gives
    // 8 bits per sample.
    const uint32_t samples = std::max<uint32_t>(showpic::GetSamplesPerPixel(handles[0]), 1);
    m_Tiff.bits_per_sample = int32_t(showpic::GetBitsPerPixel(handles[0]) / samples);
    m_Tiff.samples_per_pixel = samples;
    // Limited to 4, the size of the handles array here and of the line array in PixIO2DIB.
    const uint32_t planes = std::min<uint32_t>(showpic::GetPlaneCount(handles[0]), 4);
    m_Tiff.planar = planes == 1 ? 1 : 2;
    m_Tiff.photometric = showpic::GetPhotometric(handles[0]);
    m_Tiff.fill_order = 1;

    // One handle per plane, each seeked to its plane.
    int count = 1;
    // A handle has a single read position, so separate handles let PixIO2DIB take line i of every
    // plane in the same pass without seeking back and forth.
    for (uint32_t p = 1; p < planes; ++p) {
        handles[p] = showpic::Create(m_AllocFn, m_FreeFn);
        // Counted before the null test and before the open, so that OpenHelper also reaches a
        // handle whose open or seek fails.
        ++count;
        if (!handles[p]) return OpenHelper(handles, count, kUnknown);
        rc = showpic::Open(handles[p], fileName, layerMode, type);
        if (rc == kOk) rc = showpic::Seek(handles[p], p, showpic::kSeekPlane);
        if (rc != kOk) return OpenHelper(handles, count, KxErrorT(rc));
    }
    // An image with one plane is read from where its open left it; with several planes the first
    // handle is put on plane 0 explicitly, like the others on theirs.
    if (planes > 1) {
        rc = showpic::Seek(handles[0], 0, showpic::kSeekPlane);
        if (rc != kOk) return OpenHelper(handles, count, KxErrorT(rc));
    }

    KxErrorT result = PixIO2DIB(handles, int(planes), mode);
    if (result != kOk) {
        // Removes the partly filled DIB, record and raw lines, so a failed conversion does not
        // pass for a valid image in ImageValid.
        Close();
    } else {
        // Set only after success. IsChanged takes an empty name to mean that there is no file to
        // watch.
        m_FileName = fileName;
    }
    return OpenHelper(handles, count, result);
}

// Shows an existing bitmap without reading a file. The object takes ownership of it and deletes it
// in Close, so the caller must not delete it or keep using it after that. The TIFF record and the
// header in m_Info are made up from the bitmap's sizes so that later calls find the same members
// filled as after opening a file.
KxErrorT CKxImage::Open(DibSection* bitmap, const char* name, int32_t numerator,
                        int32_t denominator) {
    // Mend: what an earlier open left goes first, as for a file.
    Close();
    if (!bitmap) return kUnknown;
    m_Dib.reset(bitmap);
    m_pBits = bitmap->bits();
    if (name) m_FileName = name;
    const uint32_t bits = bitmap->bitCount();
    const uint32_t planes = 1;
    m_Tiff.width = bitmap->width();
    m_Tiff.length = int32_t(bitmap->rows());
    // SetupColorTable tests only for zero or not: below 8 bits entry 0 becomes the light one,
    // while an 8-bit bitmap gets a ramp from black to white.
    m_Tiff.photometric = bits < 8 ? 0 : 2;
    m_Tiff.planar = 1;
    m_Tiff.samples_per_pixel = planes;
    m_Tiff.bits_per_sample = int32_t(bits <= 24 ? 8 : bits / planes);
    m_Tiff.strip_count = m_Tiff.byte_count_count = 1;
    // Sizes beyond 32 bits are held at 0xFFFFFFFF, as cutting off the upper bits would give a
    // small and plausible number.
    m_Tiff.byte_count =
        static_cast<uint32_t>(std::min<uint64_t>(bitmap->imageBytes(), 0xFFFFFFFFu));
    m_Tiff.xres = m_Tiff.yres = numerator;
    m_Tiff.xres_div = m_Tiff.yres_div = denominator;
    m_Tiff.res_unit = 2;
    // Copies at most one character less than the field holds. Close has just zeroed the record, so
    // the last byte stays 0 and ends a long name.
    if (name) std::strncpy(m_Tiff.filename, name, sizeof m_Tiff.filename - 1);
    // Mend: the object's resolution is the bitmap's (left as it was for a
    // denominator of 0), so that GetResolutionDPI does not give the previous
    // file's resolution or none for an opened bitmap.
    if (denominator != 0) m_XResolution = m_YResolution = double(numerator) / denominator;
    m_SourceBits = bits;

    const uint32_t colors = BitsToColorCount(bits);
    // One block holds the header with the colour table directly behind it, the layout BITMAPINFO
    // prescribes. Pointers into it become invalid when the vector is assigned again.
    m_Info.assign(kInfoHeaderSize + std::size_t{colors} * sizeof(RGBQUAD), 0);
    auto* info = reinterpret_cast<BITMAPINFO*>(m_Info.data());
    BITMAPINFOHEADER& h = info->bmiHeader;
    h.biSize = kInfoHeaderSize;
    h.biPlanes = 1;
    h.biBitCount = uint16_t(bits);
    h.biWidth = bitmap->width();
    h.biHeight = bitmap->height();
    h.biSizeImage = m_Tiff.byte_count;
    h.biXPelsPerMeter = bitmap->header().biXPelsPerMeter;
    h.biYPelsPerMeter = bitmap->header().biYPelsPerMeter;
    h.biClrUsed = colors;
    SetupColorTable(info, m_Tiff.photometric);
    return kOk;
}

// Describes the image at its source depth in m_Info; PixIO2DIB changes the depth afterwards where
// the DIB needs another one. False means an empty or too large image or no memory.
bool CKxImage::KxImageGetDIBInfo(showpic::_KxImageT* image) {
    const uint32_t bits = showpic::GetBitsPerPixel(image);
    const uint32_t width = showpic::GetWidth(image);
    const uint32_t length = showpic::GetLength(image);
    // biWidth and biHeight are signed 32-bit fields, and the height is negated below, so larger
    // sizes cannot be expressed.
    if (width == 0 || length == 0 || width > INT32_MAX || length > INT32_MAX) return false;
    BITMAPINFOHEADER h{};
    h.biSize = kInfoHeaderSize;
    h.biPlanes = 1;
    h.biBitCount = uint16_t(bits);
    h.biWidth = int32_t(width);
    // With a negative height the first line lies first in memory, which lets PixIO2DIB write line
    // i at stride * i.
    h.biHeight = -int32_t(length); // top-down
    h.biCompression = 0;
    const uint64_t bytes = DibImageBytes(width, length, bits);
    h.biSizeImage = static_cast<uint32_t>(std::min<uint64_t>(bytes, 0xFFFFFFFFu));
    showpic::GetResPPMetre(image, &h.biXPelsPerMeter, &h.biYPelsPerMeter);
    h.biClrUsed = 0;
    h.biClrUsed = DibNumColors(&h);
    try {
        m_Info.assign(kInfoHeaderSize + std::size_t{h.biClrUsed} * sizeof(RGBQUAD), 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    std::memcpy(m_Info.data(), &h, sizeof h);
    SetupColorTable(reinterpret_cast<BITMAPINFO*>(m_Info.data()), showpic::GetPhotometric(image));
    return true;
}

uint32_t CKxImage::BitsToColorCount(uint32_t bits) {
    return dib::BitsToColorCount(bits);
}

uint32_t CKxImage::DibNumColors(const BITMAPINFOHEADER* header) {
    return dib::ColorCount(header);
}

// Fills the table behind the header from the depth and the photometric value, where 0 means that
// entry 0 is white. biBitCount and biClrUsed must be set before, since they decide how many
// entries there are, and the block must have room for them.
void CKxImage::SetupColorTable(BITMAPINFO* info, int32_t photometric) {
    const uint32_t n = DibNumColors(&info->bmiHeader);
    RGBQUAD* table = DibColors(info);
    if (info->bmiHeader.biBitCount == 1 && n >= 2) {
        const RGBQUAD black{0, 0, 0, 0}, white{255, 255, 255, 0};
        table[0] = photometric ? black : white;
        table[1] = photometric ? white : black;
    } else if (info->bmiHeader.biBitCount == 8 && n >= 2) {
        for (uint32_t k = 0; k < n; ++k) {
            // With 256 entries this is k itself, or 255 - k for photometric 0. With fewer the ramp
            // is stretched to the full range: for n = 5, entry 1 is 63 or 191.
            const auto v =
                uint8_t(photometric ? k * 255 / (n - 1) : ((n - 1) * 255 - k * 255) / (n - 1));
            table[k] = RGBQUAD{v, v, v, 0};
        }
    } else if (n == 16) {
        std::memcpy(table, kStandardColors16, sizeof kStandardColors16);
    }
}

std::unique_ptr<DibSection> CKxImage::KxCreateDIBSection(const BITMAPINFO* info) {
    return DibSection::Create(info);
}

// Creates the DIB and fills it line by line. Sources up to 8 bits are copied as they are and shown
// through the colour table; deeper ones become 4 bytes per pixel. On an error the members keep
// what was done so far, and the caller has to call Close, as Open does.
KxErrorT CKxImage::PixIO2DIB(showpic::_KxImageT** handles, int planes, uint32_t mode) {
    if (!KxImageGetDIBInfo(handles[0])) return kNoMemory;
    m_SourceBits = showpic::GetBitsPerPixel(handles[0]);
    // Mend: a depth no line converter takes is refused; its lines would be
    // read with another depth's converter, past their end.
    if (m_SourceBits != 1 && m_SourceBits != 4 && m_SourceBits != 8 && m_SourceBits != 24 &&
        m_SourceBits != 32) {
        showpic::Debug(0, "CKxImage::PixIO2DIB ERROR: %u bits per pixel cannot be shown",
                       m_SourceBits);
        return kUnknown;
    }
    auto* info = reinterpret_cast<BITMAPINFO*>(m_Info.data());
    BITMAPINFOHEADER& h = info->bmiHeader;
    // 24-bit sources are widened as well, because the converters write four bytes per pixel.
    // m_SourceBits keeps the source depth, which selects the converter and sizes the raw lines.
    if (m_SourceBits > 8) {
        h.biBitCount = 32;
        h.biSizeImage = static_cast<uint32_t>(
            std::min<uint64_t>(DibImageBytes(h.biWidth, h.biHeight, 32), 0xFFFFFFFFu));
    }
    m_Dib = KxCreateDIBSection(info);
    if (!m_Dib) return kUnknown;
    m_pBits = m_Dib->bits();
    const uint32_t width = uint32_t(h.biWidth);
    const uint32_t length = m_Dib->rows();
    const uint64_t dibStride = m_Dib->stride();
    FreeRawLines();
    if (mode & KXIMAGE_KEEP_RAW) {
        // Raw lines keep the source depth, so their stride can differ from the DIB's: a 24-bit
        // image has 3 bytes per pixel here and 4 in the DIB.
        m_RawStride = static_cast<uint32_t>(DibStride(width, m_SourceBits));
        m_RawSize = uint64_t{m_RawStride} * length;
        // The allocator and release functions take 32-bit sizes, so a larger block could not be
        // requested or given back correctly.
        if (m_RawSize > 0xFFFFFFFFu) return kNoMemory;
        m_RawLines = static_cast<uint8_t*>(m_AllocFn ? m_AllocFn(uint32_t(m_RawSize))
                                                     : std::malloc(m_RawSize));
        if (!m_RawLines) {
            m_RawSize = 0;
            return kNoMemory;
        }
    }

    const bool cmykMode = mode == KXIMAGE_MODE_CMYK;
    const uint32_t lineBytes = showpic::GetBytesPerLine(handles[0]);
    // Stands in for a line that the layer reports as successful but without a pointer; such a line
    // is converted as zeros.
    std::vector<uint8_t> blank(lineBytes, 0);
    // The last argument tells the calls apart: 0 announces the number of lines, 1 reports the line
    // about to be read.
    if (m_Progress) m_Progress(m_User, 0, length, 0);
    for (uint32_t i = 0; i < length; ++i) {
        if (m_Progress) m_Progress(m_User, i, 0, 1);
        const uint8_t* lines[4] = {};
        for (int p = 0; p < planes; ++p) {
            uint8_t* line = nullptr;
            const int32_t rc = showpic::GetNextLine(handles[p], &line);
            // Data that ends early is not an error: the image opens with the lines converted so
            // far.
            if (rc == kEndOfFile) return kOk;
            if (rc != kOk) return KxErrorT(rc);
            lines[p] = line ? line : blank.data();
        }
        uint8_t* dst = m_pBits + dibStride * i;
        uint8_t* raw = m_RawLines ? m_RawLines + uint64_t{m_RawStride} * i : nullptr;
        if (m_SourceBits <= 8) {
            // The line in the file and the line in the DIB may be padded differently, so the
            // shorter length is copied and neither buffer is overrun.
            std::memcpy(dst, lines[0], std::min<uint64_t>(lineBytes, dibStride));
        } else if (planes == 1) {
            if (m_SourceBits == 24) {
                cmykMode ? RGB2CMYK(lines[0], dst, width) : RGB2BGR(lines[0], dst, width);
            } else {
                cmykMode ? (void)std::memcpy(dst, lines[0], std::size_t{width} * 4)
                         : CMYK2BGR(lines[0], dst, width);
            }
        } else if (m_SourceBits == 24) {
            cmykMode ? PlaneRGB2CMYK(lines, dst, width) : PlaneRGB2BGR(lines, dst, width);
        } else {
            cmykMode ? PlaneCMYK2CMYK(lines, dst, width) : PlaneCMYK2BGR(lines, dst, width);
        }
        if (raw) {
            if (planes == 1) {
                std::memcpy(raw, lines[0], std::min<uint64_t>(lineBytes, m_RawStride));
            } else {
                // Interleaves the planes so that raw lines look the same for planar and chunky
                // files: with 3 planes, pixel 2 of plane 1 goes to byte 2 * 3 + 1 = 7.
                for (uint32_t x = 0; x < width; ++x)
                    for (int p = 0; p < planes; ++p)
                        raw[x * planes + p] = lines[p][x];
            }
        }
    }
    return kOk;
}

// ---- converters --------------------------------------------------------------

namespace {

// Ink amounts to blue, green, red: each row of weights sums to 255.
void CmykToBgr(uint8_t C, uint8_t M, uint8_t Y, uint8_t K, uint8_t* dst) {
    const uint32_t c = 255 - C, m = 255 - M, y = 255 - Y, k = 255 - K;
    dst[2] = uint8_t(k * (226 * c + 17 * m + 12 * y) / 65536);
    dst[1] = uint8_t(k * (91 * c + 149 * m + 15 * y) / 65536);
    dst[0] = uint8_t(k * (46 * c + 73 * m + 136 * y) / 65536);
    dst[3] = 0;
}

// Moves the part common to the three inks into black. Red 200, green 100, blue 50 gives inks 55,
// 155, 205, hence k = 55 and the result 0, 100, 150, 55. As k is the minimum, the subtractions
// cannot go below zero.
void RgbToCmyk(uint8_t R, uint8_t G, uint8_t B, uint8_t* dst) {
    const uint8_t c = 255 - R, m = 255 - G, y = 255 - B;
    const uint8_t k = std::min({c, m, y});
    dst[0] = uint8_t(c - k);
    dst[1] = uint8_t(m - k);
    dst[2] = uint8_t(y - k);
    dst[3] = k;
}

} // namespace

// Source pixels have 3 bytes and target pixels 4, so the buffers must not overlap; dst needs width
// * 4 bytes.
void CKxImage::RGB2BGR(const uint8_t* src, uint8_t* dst, uint32_t width) {
    for (uint32_t x = 0; x < width; ++x, src += 3, dst += 4) {
        dst[0] = src[2];
        dst[1] = src[1];
        dst[2] = src[0];
        dst[3] = 0;
    }
}
void CKxImage::CMYK2BGR(const uint8_t* src, uint8_t* dst, uint32_t width) {
    for (uint32_t x = 0; x < width; ++x, src += 4, dst += 4)
        CmykToBgr(src[0], src[1], src[2], src[3], dst);
}
void CKxImage::RGB2CMYK(const uint8_t* src, uint8_t* dst, uint32_t width) {
    for (uint32_t x = 0; x < width; ++x, src += 3, dst += 4)
        RgbToCmyk(src[0], src[1], src[2], dst);
}
// Takes the planes in the order red, green, blue and reads p[0] to p[2], whereas the CMYK variants
// read four pointers.
void CKxImage::PlaneRGB2BGR(const uint8_t* const* p, uint8_t* dst, uint32_t width) {
    for (uint32_t x = 0; x < width; ++x, dst += 4) {
        dst[0] = p[2][x];
        dst[1] = p[1][x];
        dst[2] = p[0][x];
        dst[3] = 0;
    }
}
void CKxImage::PlaneCMYK2BGR(const uint8_t* const* p, uint8_t* dst, uint32_t width) {
    for (uint32_t x = 0; x < width; ++x, dst += 4)
        CmykToBgr(p[0][x], p[1][x], p[2][x], p[3][x], dst);
}
void CKxImage::PlaneRGB2CMYK(const uint8_t* const* p, uint8_t* dst, uint32_t width) {
    for (uint32_t x = 0; x < width; ++x, dst += 4)
        RgbToCmyk(p[0][x], p[1][x], p[2][x], dst);
}
void CKxImage::PlaneCMYK2CMYK(const uint8_t* const* p, uint8_t* dst, uint32_t width) {
    for (uint32_t x = 0; x < width; ++x, dst += 4)
        for (int i = 0; i < 4; ++i)
            dst[i] = p[i][x];
}

// ---- colours -------------------------------------------------------------------

RGBQUAD CKxImage::MakeRGBVal(int32_t colorId, uint8_t v) {
    const uint8_t w = uint8_t(255 - v);
    uint8_t r, g, b;
    switch (colorId) {
    case KXCOLOR_BLUE:
        r = w, g = w, b = 255;
        break;
    case KXCOLOR_CYAN:
        r = w, g = 255, b = 255;
        break;
    case KXCOLOR_GREEN:
        r = w, g = 255, b = w;
        break;
    case KXCOLOR_MAGENTA:
        r = 255, g = w, b = 255;
        break;
    case KXCOLOR_RED:
        r = 255, g = w, b = w;
        break;
    case KXCOLOR_YELLOW:
        r = 255, g = 255, b = w;
        break;
    default:
        r = g = b = w;
        break;
    }
    return RGBQUAD{b, g, r, 0};
}

// Builds a tinted replacement for the grey colour table in m_Info. Without an image, or with a
// depth that has no table, m_Separation stays empty.
void CKxImage::CreateColorSeparationTable(int32_t colorId) {
    m_Separation.clear();
    if (m_Info.size() < kInfoHeaderSize) return;
    const auto* info = reinterpret_cast<const BITMAPINFO*>(m_Info.data());
    const uint32_t n =
        std::min<uint32_t>(DibNumColors(&info->bmiHeader),
                           uint32_t((m_Info.size() - kInfoHeaderSize) / sizeof(RGBQUAD)));
    // Besides leaving nothing to tint, a single entry would make the division by n - 1 below a
    // division by zero.
    if (n < 2) return;
    const RGBQUAD* table = DibColors(info);
    // Comparing the two ends shows which way the ramp runs, so the photometric value is not needed
    // here.
    const bool ascending = table[n - 1].rgbRed >= table[0].rgbRed &&
                           table[n - 1].rgbGreen >= table[0].rgbGreen &&
                           table[n - 1].rgbBlue >= table[0].rgbBlue;
    m_Separation.resize(n);
    // The darkest entry gets the full ink.
    for (uint32_t i = 0; i < n; ++i) {
        // For an ascending table of 256, entry 0 gets 255 and entry 255 gets 0; for a descending
        // one it is the reverse.
        const uint32_t v = ascending ? (n - 1 - i) * 255 / (n - 1) : i * 255 / (n - 1);
        m_Separation[i] = MakeRGBVal(colorId, uint8_t(v));
    }
}

LogPalette CKxImage::CreateBIPalette(const BITMAPINFOHEADER* header, const RGBQUAD* colors,
                                     int32_t) {
    LogPalette palette;
    // Another header size means another structure, whose fields cannot be read this way; the
    // palette is then empty.
    if (!header || header->biSize != kInfoHeaderSize) return palette;
    const uint32_t count = std::min<uint32_t>(DibNumColors(header), 256);
    if (count && colors) {
        for (uint32_t i = 0; i < count; ++i)
            palette.entries.push_back(
                PALETTEENTRY{colors[i].rgbRed, colors[i].rgbGreen, colors[i].rgbBlue, 0});
    } else if (header->biBitCount == 24) {
        // A fixed spread of colours for images without a table: the low three bits of i give red,
        // the next three green and the top two blue, so entry 255 is 224, 224, 192.
        for (uint32_t i = 0; i < 256; ++i)
            palette.entries.push_back(PALETTEENTRY{
                uint8_t(32 * (i % 8)), uint8_t(32 * ((i / 8) % 8)), uint8_t(64 * (i / 64)), 0});
    }
    return palette;
}

// Searches backwards, so the last matching letter decides, in either case: "plate_K.tif" passes f,
// i, t, the dot and gives black. A name without such a letter gives KXCOLOR_NONE.
int32_t CKxImage::NameToColor(const char* name) {
    if (!name) return KXCOLOR_NONE;
    for (const char* p = name + std::strlen(name); p != name;) {
        switch (std::tolower(static_cast<unsigned char>(*--p))) {
        case 'b':
            return KXCOLOR_BLUE;
        case 'c':
            return KXCOLOR_CYAN;
        case 'g':
            return KXCOLOR_GREEN;
        case 'k':
            return KXCOLOR_BLACK;
        case 'm':
            return KXCOLOR_MAGENTA;
        case 'r':
            return KXCOLOR_RED;
        case 'y':
            return KXCOLOR_YELLOW;
        }
    }
    return KXCOLOR_NONE;
}

// ---- queries -------------------------------------------------------------------

int CKxImage::GetResolutionDPI(double* x, double* y) const {
    if (x) *x = m_XResolution;
    if (y) *y = m_YResolution;
    return 1;
}

// The size comes from the DIB and not from the scaled copy; without a DIB the rectangle is empty.
void CKxImage::GetRect(dib::Rect* rect) const {
    if (!rect) return;
    *rect = dib::Rect{};
    if (m_Dib) *rect = dib::Rect{0, 0, std::abs(m_Dib->width()), int32_t(m_Dib->rows())};
}

int CKxImage::ImageValid() const {
    return m_Dib || !m_Scaled.isNull();
}

// A newer time is not stored, so the answer stays 1 until the file is opened again. A file that
// has vanished is reported once: the recorded time is then set to 0, and further calls return 0
// while it is missing.
int CKxImage::IsChanged() {
    if (m_FileName.empty()) return 0;
    plat::FileTime now = 0;
    if (!LastWriteTime(m_FileName, now)) {
        const int recorded = m_FileTime != 0;
        m_FileTime = 0;
        return recorded;
    }
    return now > m_FileTime;
}

// Valid only after an open with KXIMAGE_KEEP_RAW and for y below the number of rows. The pointer
// belongs to the object and ends with Close or the next open.
uint8_t* CKxImage::GetImageLine(uint32_t y) const {
    return m_RawLines + uint64_t{m_RawStride} * y;
}

// Connects three outputs to one function: this class, the image layer and the debug log. The
// pointer is stored before the hooks are set, so a message arriving through them already finds it.
void CKxImage::RegisterDebugFn(KxDebugFnT debugFn) {
    g_classDebug = debugFn;
    showpic::SetDebugFn(debugFn);
    // Mend: a null function takes this library's hooks out of the debug log
    // (their lines would reach no function anyway); hooks left behind would
    // be called into this library after it is unloaded.
    if (debugFn)
        kxsup::KxDBRegisterCallbacks(ForwardDebug, ForwardDebug, ForwardDebug, ForwardDebug);
    else
        kxsup::KxDBRegisterCallbacks(nullptr, nullptr, nullptr, nullptr);
}
