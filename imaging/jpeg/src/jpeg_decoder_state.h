#pragma once
// The decoder's state (`JpegDecoder`), shared by the header parser and the
// scan decoder.
//
// Life: InitJPEGDecomp parses the headers and sizes the buffers; each
// DoJPEGDecomp call then hands out decoded rows, gathers compressed data into
// its buffer when it needs more and decodes whole MCU rows from it. When the
// data run out inside an MCU row, the row's starting position (reader, DC
// predictors, MCU counter) is restored and the call ends asking for more; the
// next call takes more data and decodes the row again from its start.
// Cancellation is final: every later call answers it. Other failures leave
// the state as it was, so that a later call may try again.
#include <cstdint>

#include "jpeg/JpegCodec.h"
#include "jpeg_huffman.h"

namespace jpegcodec {

struct FrameComponent {
    uint8_t id;
    uint8_t h, v;        // sampling factors as they take part in the MCU
    uint8_t tq;          // quantisation table identifier
    uint8_t quant;       // index of the table held (0 or 1)
    uint8_t dc, ac;      // index of the Huffman tables held
    uint32_t planeWidth; // samples per line of its plane (MCU row)
    uint32_t planeOffset;
};

// The entropy-coded data reader: bits most significant first, stuffed 0x00
// bytes dropped, zeros fed at a marker or (counted) past the data at hand.
struct BitReader {
    uint32_t pos; // offset of the next byte in the compressed buffer
    uint64_t bits;
    int32_t count;
    int32_t zerosFed;  // zero bits fed past the data at hand
    int32_t markerFed; // zero bits fed at a marker met inside the scan
    bool atMarker;
};

} // namespace jpegcodec

// The state behind JpegDecodeParams::state.
struct JpegDecoder {
    using FrameComponent = jpegcodec::FrameComponent;
    using BitReader = jpegcodec::BitReader;
    using DecodeTable = jpegcodec::DecodeTable;

    uint32_t tag;
    JpegAllocFn allocFn;
    JpegFreeFn freeFn;

    // Frame.
    uint32_t width, height, componentCount;
    FrameComponent components[4];
    uint32_t maxH, maxV;
    uint32_t blocksPerMcu;
    uint32_t mcusPerRow, mcuRows;
    uint32_t bandHeight;
    bool frameSeen;

    // Tables, in arrival order with their identifiers.
    uint8_t quant[2][64]; // zig-zag order
    uint8_t quantId[2];
    uint32_t quantCount;
    uint32_t dqtSegments;
    DecodeTable* huffman[2][2]; // [class][index]
    uint8_t huffmanId[2][2];
    uint32_t huffmanCount[2];

    uint32_t restartInterval;
    bool colourTransform;
    bool inversion; // set: samples as coded; clear: inverted
    uint32_t colourKind;
    uint32_t resolution[4];
    char text[50];
    bool ownSegmentSeen;

    // Colour products (10-bit): c * (i - 128) >> 10 for i in 0..256.
    int16_t crToR[257], cbToG[257], crToG[257], cbToB[257];
    // The same, indexed by the sample as decoded (inversion applied), built
    // once the scan header has fixed the inversion flag.
    int16_t lumaTerm[256], redFromCr[256], greenFromCb[256], greenFromCr[256], blueFromCb[256];
    uint8_t mapped[256];      // the sample after the inversion rule
    uint8_t clampTable[1280]; // v + 512 -> v limited to 0..255

    // Buffers.
    uint8_t* data; // compressed data
    uint32_t dataSize, dataUsed;
    uint8_t* planes; // one MCU row of every component
    uint32_t planesSize;
    uint8_t* rows; // decoded, interleaved rows
    uint32_t rowsSize, rowsPos, rowsEnd;
    DecodeTable* tableBlock;

    // Progress.
    uint32_t headerLeft; // header bytes still to pass over in the input
    bool fromCallback;
    BitReader reader;
    int32_t dcPred[4];
    uint32_t mcuCount;
    uint32_t restartNumber;
    uint32_t mcuRow;
    bool needData;  // more data first: none gathered yet, or they ran out in a row
    bool cancelled; // every later call answers JPEG_E_CANCELLED
};

namespace jpegcodec {

// Parses the headers in [data, data + size) up to the end of the SOS
// segment; *headerBytes receives that length. Returns 0 or a failure code.
int32_t parseHeaders(JpegDecoder& d, const JpegDecodeParams& p, const uint8_t* data, uint32_t size,
                     uint32_t* headerBytes);

} // namespace jpegcodec
