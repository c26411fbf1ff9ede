#pragma once
// rasdecode: stand-in for the outside Compose Raster decoder that the image
// file library loads by name ("rasdecode.dll" -> rasdecode.so).
//
// It decodes a small raster format of its own, line by line and strictly in
// order. A file is a little-endian header, an optional list of separations and
// the lines of every plane, plane after plane, each line either stored as it
// is or run-length coded:
//
//   offset  size  field
//   0       4     magic "CRAS"
//   4       4     version, 1
//   8       4     width in pixels
//   12      4     height in lines
//   16      4     colour type: 0 CMYK, 2 grey, 3 1-bit black, 4 RGB, 6 planes
//   20      4     bits per sample (colour type 6: 1 or 8)
//   24      4     planes (colour type 6)
//   28      4     x resolution, pixels per inch (signed)
//   32      4     y resolution (signed)
//   36      4     invert flag
//   40      4     byte-swap kind the data are stored in (1: 16-bit units
//                 swapped, 2: 32-bit units reversed, else none)
//   44      4     first header value
//   48      4     second header value
//   52      4     line coding: 0 stored, 1 run-length pairs (count 1..255, value)
//   56      256   description text
//   312     32    colour space name
//   344     16    four signed CMYK equivalents, times 65535
//   360     4     separation count
//   364     72*n  separations: name (64), channel (4), display colour 0x00RRGGBB (4)
//   then    ...   lines of (width * samples * bits + 7) / 8 bytes each, rounded
//                 up to whole 32-bit words when the data are stored swapped
//
// The decoder fills three records for its caller: the information record
// (kInfoRecordSize bytes), the colour record and the separation records, at
// the offsets the caller reads (below).
#include <cstdint>

extern "C" {

// Opens `fileName`; records receives the addresses of the information,
// colour and separation records (valid until the object is closed). Null
// when the file cannot be decoded.
void* CreateRasFileDecodeObj(const char* fileName, void** records);
// Decodes the next line into buffer: the line's bytes, then zeros up to
// `count`. Returns the bytes delivered (count), 0 when no line is left or the
// data are damaged.
int32_t RasFileOutputDecodedData(void* object, void* buffer, int32_t count);
void CloseRasFileDecodeObj(void* object);
// Kept for callers that look it up; does nothing.
int32_t RasFileSetColor(void* object, int32_t colour);

} // extern "C"

namespace rasdecode {

inline constexpr char kMagic[4] = {'C', 'R', 'A', 'S'};
inline constexpr uint32_t kHeaderSize = 364;
inline constexpr uint32_t kSeparationSize = 72;
inline constexpr uint32_t kInfoRecordSize = 416;
inline constexpr uint32_t kColourRecordSize = 76;

// Offsets in the file header.
enum HeaderField : uint32_t {
    kFieldVersion = 4,
    kFieldWidth = 8,
    kFieldHeight = 12,
    kFieldColourType = 16,
    kFieldBits = 20,
    kFieldPlanes = 24,
    kFieldXResolution = 28,
    kFieldYResolution = 32,
    kFieldInvert = 36,
    kFieldByteSwap = 40,
    kFieldFirstValue = 44,
    kFieldSecondValue = 48,
    kFieldCoding = 52,
    kFieldDescription = 56,
    kFieldColourSpace = 312,
    kFieldCmyk = 344,
    kFieldSeparationCount = 360,
};

} // namespace rasdecode
