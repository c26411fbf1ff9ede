#pragma once
// showpicture: the drawing library. CKxImage loads an image file (TIFF,
// PageBuffer or the raw proof format ".bin") or wraps an existing bitmap,
// turns it into a device-independent bitmap (DIB), and draws it scaled,
// rotated, mirrored, centred, panned, antialiased or in grey into a painter.
// The scaled and rotated result is kept and reused while the drawing
// parameters stay the same.
//
// Use: construct with the memory routines; Open; Draw any number of times;
// Close (the object may be opened again). Without mode KXIMAGE_KEEP_DIB the
// full-size DIB is released once the first scaled image exists, so later
// draws with other parameters cannot be served.
//
// Drawing happens in Qt images (Qt Gui only; no display is needed): the
// painter given to Draw is the device context, null meaning "make the scaled
// image only". The library starts no threads; one object is used by one
// thread at a time.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <QImage>

#include "KxErrors.h"
#include "KxTiff.h"
#include "dibkit/dib_format.h"
#include "dibkit/dib_section.h"
#include "platform/clock.h"

class QPainter;
class QBrush;

#if defined(SHOWPICTURE_BUILDING)
#define SHOWPICTURE_EXPORT __attribute__((visibility("default")))
#else
#define SHOWPICTURE_EXPORT
#endif

// Memory routines of the caller: allocation (size) and release (block, size).
typedef void* (*KxImageAllocFnT)(uint32_t size);
typedef void (*KxImageFreeFnT)(void* block, uint32_t size);
// Progress while a file is converted: (user word, line, total lines, phase);
// phase 0 once with the total, then phase 1 for every line.
typedef void (*KxProgressFnT)(uintptr_t user, uint32_t line, uint32_t total, uint32_t phase);
// Debug output: (level, printf format, arguments).
typedef void (*KxDebugFnT)(int level, const char* format, ...);

// Open modes (a bit set, except KXIMAGE_MODE_CMYK which is compared whole).
enum CKxImageModeT : uint32_t {
    KXIMAGE_MODE_CMYK = 2,     // colour pixels kept as C, M, Y, K bytes
    KXIMAGE_KEEP_DIB = 0x04,   // keep the full-size DIB after drawing
    KXIMAGE_DENY_READ = 0x08,  // open the file denying other readers
    KXIMAGE_DENY_WRITE = 0x10, // and other writers
    KXIMAGE_KEEP_RAW = 0x20,   // keep the raw lines (antialiasing, grey, densities)
};

// Colour ids of separations.
enum CKxImageColorIDT : int32_t {
    KXCOLOR_NONE = 0,
    KXCOLOR_BLUE = 'B',
    KXCOLOR_CYAN = 'C',
    KXCOLOR_GREEN = 'G',
    KXCOLOR_BLACK = 'K',
    KXCOLOR_MAGENTA = 'M',
    KXCOLOR_RED = 'R',
    KXCOLOR_YELLOW = 'Y',
    KXCOLOR_KEEP = 'Z', // leave the separation table as it is
};

// Draw flags.
enum CKxImageDrawFlagsT : uint32_t {
    KXDRAW_MIRROR_X = 0x01,
    KXDRAW_MIRROR_Y = 0x02,
    KXDRAW_FIT = 0x04, // scale so that the turned image fits the destination
    KXDRAW_CENTRE = 0x08,
    KXDRAW_PAN = 0x10,  // copy a destination-sized window
    KXDRAW_FILL = 0x20, // fill the destination with the brush first
    KXDRAW_INVERT = 0x40,
    KXDRAW_ANTIALIAS = 0x80, // box filter when reducing
};

namespace showpic {
struct _KxImageT;
}

class SHOWPICTURE_EXPORT CKxImage {
public:
    CKxImage(KxImageAllocFnT allocFn, KxImageFreeFnT freeFn);
    ~CKxImage();
    // The object owns its DIB, lines and tables: it is not copied.
    CKxImage(const CKxImage&) = delete;
    CKxImage& operator=(const CKxImage&) = delete;

    // Opens a ".tif", ".pgb" or ".bin" file: 0, 20, 2001 or the image
    // layer's code.
    KxErrors::KxErrorT Open(const char* fileName, uint32_t mode, KxProgressFnT progress,
                            uintptr_t user);
    // Takes over the bitmap as the DIB: 0, 20 or 2001.
    KxErrors::KxErrorT Open(dib::DibSection* bitmap, const char* name, int32_t numerator,
                            int32_t denominator);
    KxErrors::KxErrorT Close();

    const kxsup::tiff* GetInfo() const { return &m_Tiff; }
    const uint8_t* GetRawBits() const { return m_RawLines; }
    int GetResolutionDPI(double* x, double* y) const;
    void GetRect(dib::Rect* rect) const;
    int ImageValid() const;
    int IsChanged();
    double GetScale() const { return m_Scale; }
    void SetSubsampleSize(int n) { m_SubsampleSize = n <= 0 ? 3 : n; }
    int GetSubsampleSize() const { return m_SubsampleSize; }
    static void RegisterDebugFn(KxDebugFnT debugFn);
    static int32_t NameToColor(const char* name);

    void Draw(QPainter* dc, double scale, double angle, dib::Point origin, dib::Rect destination,
              uint32_t flags, int32_t colorId, const QBrush* brush);
    void GetScaledRect(dib::Rect* rect, const double* scale) const;
    void ClientToImage(dib::Point* point, int addOrigin) const;
    // Densities around the point over one millimetre; *channels 0 when none.
    void GetDensity(dib::Point point, int* channels, double* values) const;

private:
    KxErrors::KxErrorT OpenHelper(showpic::_KxImageT** handles, int count,
                                  KxErrors::KxErrorT result);
    KxErrors::KxErrorT PixIO2DIB(showpic::_KxImageT** handles, int planes, uint32_t mode);
    bool KxImageGetDIBInfo(showpic::_KxImageT* image);
    static void SetupColorTable(dib::BITMAPINFO* info, int32_t photometric);
    static std::unique_ptr<dib::DibSection> KxCreateDIBSection(const dib::BITMAPINFO* info);
    static uint32_t DibNumColors(const dib::BITMAPINFOHEADER* header);
    static uint32_t BitsToColorCount(uint32_t bits);
    static dib::RGBQUAD MakeRGBVal(int32_t colorId, uint8_t value);
    static dib::LogPalette CreateBIPalette(const dib::BITMAPINFOHEADER* header,
                                           const dib::RGBQUAD* colors, int32_t colorId);
    void CreateColorSeparationTable(int32_t colorId);
    uint8_t* GetImageLine(uint32_t y) const;

    QImage CreateScaledImage(dib::Point origin, const dib::Rect& destination, double angle,
                             uint32_t flags, int32_t colorId);
    // The colours a palette picture's scaled image is drawn with for the
    // colour id: the separation table, else the picture's own table.
    std::vector<QRgb> ScaledColors(int32_t colorId) const;
    double CalcFitScale(const dib::Rect& destination, double angle) const;
    static dib::Rect CalcRotatedRect(const dib::Rect& rect, double angle);
    bool DoAntialias(uint32_t flags, double factor, const dib::Rect& source,
                     const dib::Rect& target, bool grey, QImage& work) const;
    void DoGreyscale(uint32_t flags, double factor, const dib::Rect& source,
                     const dib::Rect& target, QImage& work) const;
    void FreeRawLines();

    // Converters of one line into DIB pixels (destination pixels 4 bytes
    // apart); planar sources take one byte from each plane per pixel.
    static void RGB2BGR(const uint8_t* src, uint8_t* dst, uint32_t width);
    static void CMYK2BGR(const uint8_t* src, uint8_t* dst, uint32_t width);
    static void RGB2CMYK(const uint8_t* src, uint8_t* dst, uint32_t width);
    static void PlaneRGB2BGR(const uint8_t* const* planes, uint8_t* dst, uint32_t width);
    static void PlaneCMYK2BGR(const uint8_t* const* planes, uint8_t* dst, uint32_t width);
    static void PlaneRGB2CMYK(const uint8_t* const* planes, uint8_t* dst, uint32_t width);
    static void PlaneCMYK2CMYK(const uint8_t* const* planes, uint8_t* dst, uint32_t width);

    std::string m_FileName;
    plat::FileTime m_FileTime = 0;
    KxImageAllocFnT m_AllocFn;
    KxImageFreeFnT m_FreeFn;
    std::unique_ptr<dib::DibSection> m_Dib;
    uint8_t* m_pBits = nullptr;
    QImage m_Scaled;
    // For a scaled image drawn through a colour table: the table index of
    // each of its pixels (green 1 marks a pixel of the picture, 0 the empty
    // corners of a turn), the header and own colours of the picture it was
    // made from, and the colours it shows now.
    QImage m_ScaledIndex;
    dib::BITMAPINFOHEADER m_ScaledHeader{};
    std::vector<dib::RGBQUAD> m_ScaledOwnColors;
    std::vector<QRgb> m_ScaledTable;
    uint32_t m_RawStride = 0;
    std::vector<uint8_t> m_Info;            // BITMAPINFO: header and colour table
    std::vector<dib::RGBQUAD> m_Separation; // colour separation table
    int32_t m_SeparationColor = 0;          // the colour id the table was made for
    // Drawing cache.
    dib::Point m_Origin;
    double m_Scale = 4294967295.0;
    double m_Angle = 0.0;
    uint32_t m_Flags = 0;
    int32_t m_ColorId = 0;
    dib::Rect m_Destination;
    int m_CacheSubsampleSize = 0;
    KxProgressFnT m_Progress = nullptr;
    uintptr_t m_User = 0;
    uint32_t m_Mode = 0;
    uint32_t m_SourceBits = 0;
    double m_XResolution = 0.0;
    double m_YResolution = 0.0;
    kxsup::tiff m_Tiff{};
    int m_SubsampleSize = 3;
    uint8_t* m_RawLines = nullptr;
    uint64_t m_RawSize = 0;
};
