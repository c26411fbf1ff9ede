#pragma once
// Stream entry points of the library's JPEG codec, for callers that move
// the compressed data themselves: the caller fills the codec's parameter
// block (jpeg/JpegCodec.h) with its allocation and free routines, a reader
// as the input callback and a writer as the output callback. The reader is
// called with event 5 (a = uint32_t* count: in the room, out the bytes it
// delivered, 0 at the end; b = the buffer), the writer with event 6 (a =
// uint32_t* count, b = the bytes); either answers 0 to go on. The last
// argument of both is the parameter block.
//
// Compression reads rows of interleaved 8-bit samples and writes the JPEG
// data; decompression reads JPEG data and writes rows. One stream runs at a
// time in the process. The callbacks in the block are restored before the
// call returns.
//
// Results: 0 done; -36 no parameter block, -37 no reader, -38 no writer,
// -39 another stream is running, -27 no allocation routine, -26 no free
// routine (decompression), -1 out of memory, -44 the reader ended before
// the image did, else the codec's negative code.
#include <cstdint>

#include "jpeg/JpegCodec.h"
#include "pixio2/PixIO2.h"

extern "C" {

enum : int32_t {
    PIXIO2_JPEG_NO_PARAMETERS = -36,
    PIXIO2_JPEG_NO_READER = -37,
    PIXIO2_JPEG_NO_WRITER = -38,
    PIXIO2_JPEG_BUSY = -39,
};

// Buffer sizes: compression has an input and an output buffer of 65536
// bytes, decompression an input and an output buffer of 32768 bytes. The
// JPEG headers must end within the first 32768 bytes of the data.
enum : uint32_t {
    PIXIO2_JPEG_COMPRESS_BUFFER = 65536,
    PIXIO2_JPEG_DECOMPRESS_BUFFER = 32768,
};

PIXIO2_EXPORT int32_t CompressToJPEG(JpegEncodeParams* params);
PIXIO2_EXPORT int32_t DecompressToJPEG(JpegDecodeParams* params);

// Copies the codec's version text (cut to size - 1 characters and ended);
// returns the text's full length.
PIXIO2_EXPORT uint32_t JPEGLibraryVersion(char* text, uint32_t size);

} // extern "C"
