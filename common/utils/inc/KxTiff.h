#pragma once
// The older TIFF layer of the support library: the image record `tiff`, the
// reader of a file's first image directory (no image data: callers read the
// strips through the record's offsets), two narrower readers, the writers of
// a fixed 1024-byte big-endian header for one image whose data the caller
// writes at offset 1024, and the byte-order, seek, read and write helpers
// they share. The caller opens and closes the file. Messages go to the debug
// print (KxDBWIN.h) with output type 1.
//
// The readers bound every count, offset and length taken from the file by
// the file's size: a file that points outside itself, whose strips run past
// its end, or whose tables disagree is refused with a message, never read
// past or allocated for.
#include <cstdint>

#include "KxFileIO.h"

namespace kxsup {

constexpr uint32_t kTiffBigEndian = 0x80; // `flags` bit: values were byte-swapped
constexpr int kTiffNameSize = 264;
constexpr int kTiffSoftwareMax = 260;
constexpr uint32_t kTiffHeaderSize = 1024;

struct tiff {
    char filename[kTiffNameSize];
    KxFileHandle handle;
    uint32_t flags;
    int32_t width;
    int32_t length;
    int32_t bits_per_sample; // 1 or 8
    uint32_t compression;
    int32_t photometric;
    uint16_t spare1;
    uint16_t fill_order;
    uint32_t strip_count;
    uint32_t strip_offset; // the only strip's offset, or the offsets array's
    uint16_t spare2;
    uint32_t samples_per_pixel;
    uint32_t rows_per_strip;
    uint32_t byte_count_count;
    uint32_t byte_count;         // total bytes of image data
    uint32_t* strip_offsets;     // filled when there is more than one strip
    uint32_t* strip_byte_counts; // likewise
    int32_t xres;
    int32_t xres_div;
    int32_t yres;
    int32_t yres_div;
    int32_t planar;
    int32_t spare3;
    int32_t spare4;
    uint16_t res_unit; // always 2 (inch) after reading
    uint16_t spare5;
    uint16_t spare6;
    uint16_t predictor;
    uint16_t byte_order; // "II" after reading
    uint16_t version;
    uint32_t ifd_offset;
    uint16_t entry_count;
    uint32_t arg_length;
    uint8_t* args; // the value block: bytes behind the directory's entries
    char software[kTiffNameSize];
    uint8_t* colour_map; // raw bytes, colour_map_entries * 3
    uint32_t colour_map_entries;
    // The first BitsPerSample value as the file stores it; bits_per_sample
    // above holds only 1 or 8 (1 when this is 1, else 8).
    int32_t stored_bits_per_sample;
};

// Reader (the file positioned at its start). 1, or 0 with every buffer of
// the record released.
int32_t TiffReadDirectory(tiff* record);
int32_t TiffReadDirectoryOrClose(tiff* record);
void TiffFreeTables(tiff* record);
uint32_t TiffBytesPerRow(const tiff* record);
// The image data offset (the file left there), or -1 allocation, -2 entry
// read, -3 seek/read or bad offset, -4 byte order.
int32_t TiffReadInfo(KxFileHandle handle, int32_t* width, int32_t* length, int32_t* bitsPerSample,
                     int32_t* xres, int32_t* yres, int32_t* xresDiv, int32_t* yresDiv,
                     int32_t plane, int32_t* planar, int32_t* samplesPerPixel, int32_t* photometric,
                     int32_t* compression);
int32_t TiffReadPlaneOffsets(KxFileHandle handle, uint32_t* c, uint32_t* m, uint32_t* y,
                             uint32_t* k);

void TiffSwapShort(void* twoBytes);
void TiffSwapLong(void* fourBytes);
uint16_t TiffMakeShort(int32_t bigEndian, uint8_t first, uint8_t second);
uint32_t TiffMakeLong(int32_t bigEndian, uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3);
uint32_t TiffSeek(KxFileHandle handle, uint32_t offset, int32_t unused);
int32_t TiffReadData(KxFileHandle handle, uint32_t count, void* buffer);
int32_t TiffWriteData(KxFileHandle handle, uint32_t count, const void* buffer);
void TiffReportFileError(long status);

// ---- header writer ------------------------------------------------------

// Sample codes: 1 bilevel, 8 grey, 98 RGB (3 x 8 bits), 99 CMYK (4 x 8 bits).
enum : int32_t { kTiffCodeBilevel = 1, kTiffCodeGrey = 8, kTiffCodeRgb = 98, kTiffCodeCmyk = 99 };
constexpr int kTiffBlockSize = 512;

// 1024 (where the caller writes the image data) or a negative code:
// -6/-7 a text does not fit the value block, -8 the plane tables or -12 the
// resolutions do not fit, -11 the byte count does not fit 32 bits,
// -17 a write failed.
int32_t save_tiff(KxFileHandle handle, int32_t width, int32_t length, int32_t code,
                  int32_t x_res_dpi, int32_t y_res_dpi, int32_t x_bot, int32_t y_bot,
                  const char* tiff_make, const char* tiff_model, int32_t planar, int32_t unused,
                  uint32_t c_offset, uint32_t m_offset, uint32_t y_offset, uint32_t k_offset,
                  const char* tiff_doc);
// 1024 or a negative code; -1 for a compressed record that is not one strip
// of one sample.
int32_t save_tiff3(tiff* header_info);
// RGB (code 98) only: 2 after writing at the start of the file; -3 for any
// other code, whose header would not describe its data.
int32_t save_tiff_rgb(KxFileHandle handle, int32_t width, int32_t length, int32_t code,
                      int32_t x_res_dpi, int32_t y_res_dpi, int32_t x_bot, int32_t y_bot,
                      const char* tiff_make, const char* tiff_model, int32_t planar);
int32_t TiffSampleCode(const tiff* record);

// Places one entry at *position of the 512-byte directory block and moves
// the position on: 0, or -1 when the block is full. The big-endian flag of
// TiffPutLong/TiffPutShort puts the most significant byte first.
int32_t TiffPutEntry(uint8_t* block, int32_t* position, uint32_t tagAndType, uint32_t count,
                     const uint8_t value[4]);
void TiffPutLong(uint8_t* bytes, uint32_t value, int32_t bigEndian);
void TiffPutShort(uint8_t* bytes, uint16_t value, int32_t bigEndian);
// Entry writers: each appends its entry and returns 12 (-1 when the block is
// full).
int32_t TiffWriteSizeEntries(uint8_t* block, int32_t* position, uint32_t width, uint32_t length);
int32_t TiffWriteWidth(uint8_t* block, int32_t* position, uint32_t width);
int32_t TiffWriteLength(uint8_t* block, int32_t* position, uint32_t length);
int32_t TiffWriteBitsPerSample(uint8_t* block, int32_t* position, int32_t code,
                               uint32_t valueOffset, int32_t planar);
int32_t TiffWriteCompression(uint8_t* block, int32_t* position, uint32_t compression);
int32_t TiffWritePhotometric(uint8_t* block, int32_t* position, int32_t code, uint32_t photometric,
                             int32_t planar);
int32_t TiffWriteDocumentName(uint8_t* block, int32_t* position, const char* text, uint32_t offset);
int32_t TiffWriteMake(uint8_t* block, int32_t* position, const char* text, uint32_t offset);
int32_t TiffWriteModel(uint8_t* block, int32_t* position, const char* text, uint32_t offset);
int32_t TiffWriteStripOffsets(uint8_t* block, int32_t* position, uint32_t tableOffset, int32_t code,
                              int32_t planar, uint32_t firstStrip);
int32_t TiffWriteSamplesPerPixel(uint8_t* block, int32_t* position, int32_t code);
int32_t TiffWriteRowsPerStrip(uint8_t* block, int32_t* position, uint32_t rows);
int32_t TiffWriteStripByteCounts(uint8_t* block, int32_t* position, uint32_t tableOffset,
                                 uint32_t byteCount, uint32_t count);
int32_t TiffWriteXResolution(uint8_t* block, int32_t* position, uint32_t offset);
int32_t TiffWriteYResolution(uint8_t* block, int32_t* position, uint32_t offset);
int32_t TiffWritePlanarConfig(uint8_t* block, int32_t* position, int32_t planar);
int32_t TiffWriteResolutionUnit(uint8_t* block, int32_t* position);
// 1 after writing Predictor 2 (compression 5 with a predictor other than 0
// and 1), else 0 and nothing written.
int32_t TiffWritePredictor(uint8_t* block, int32_t* position, uint16_t predictor,
                           uint32_t compression);

} // namespace kxsup
