#pragma once
// The image file library's own baseline JPEG codec.
//
// Decoding: InitJPEGDecomp reads the headers up to the scan and fills the
// out fields of the block (a description without size, components or band
// height is answered with -54, -52 or -55, the out fields filled and no
// decoder kept: the state stays null); DoJPEGDecomp delivers whole rows of pixel-interleaved
// 8-bit samples as input and room allow (0: call again, 1: the image is
// complete; the call that hands out the last rows still answers 0, the next
// one 1). A call takes input when it needs more and ends with 0 where the
// data it holds run out inside an MCU row, even with input left: the next
// call takes more. TermJPEGDecomp releases the decoder.
// Encoding: InitJPEGComp, then DoJPEGComp with rows of input until it
// returns 1 (headers, bands of 8 rows, end of image), then TermJPEGComp.
//
// The caller owns the parameter block and keeps it, cleared to zero before
// filling, for the codec's whole life. The codec takes all memory through
// the block's allocation routine and reads or writes no file: compressed
// data pass through the block's buffers or its callbacks. Failures are the
// negative codes below.
#include <cstdint>

struct JpegDecoder;
struct JpegEncoder;

inline constexpr uint32_t JPEG_DECODER_TAG = 0xDEADBABEu;
inline constexpr uint32_t JPEG_ENCODER_TAG = 0xDEAFFEEDu;

// Results.
enum JpegResult : int32_t {
    JPEG_OK = 0,
    JPEG_DONE = 1, // Do: the image is complete
    JPEG_E_ALLOCATION = -1,
    JPEG_E_NO_STATE = -2,
    JPEG_E_BAD_AC_TABLE = -3,   // an AC table to write has not 162 symbols
    JPEG_E_CODE_OVERFLOW = -4,  // a Huffman table to write overflows
    JPEG_E_BAND_TOO_BIG = -5,   // a band's codes exceed the output buffer
    JPEG_E_SHORT_SEGMENT = -7,  // a marker segment's length is below 2
    JPEG_E_TOO_SMALL = -9,      // width and height both below 9
    JPEG_E_SAMPLING = -10,      // sampling factors or scan layout not supported
    JPEG_E_NO_RESOLUTION = -12, // (Init) no resolution in the file; usable
    JPEG_E_THIRD_DQT = -13,
    JPEG_E_DQT_SIZE = -14,
    JPEG_E_END_BEFORE_SCAN = -16,
    JPEG_E_HUFFMAN_TABLE = -18, // a Huffman table the decoder cannot hold
    JPEG_E_NO_INPUT = -24,
    JPEG_E_WRONG_TAG = -25,
    JPEG_E_NO_FREE = -26,
    JPEG_E_NO_ALLOC = -27,
    JPEG_E_ROW_TOO_BIG = -33, // decoded rows or their data do not fit the buffers; also
                              // damaged coded data (a code that matches no code of its table)
    JPEG_E_HEADER_WRITE = -34,
    JPEG_E_AC_TABLE_SIZE = -35,
    JPEG_E_SEGMENT_SIZE = -40,
    JPEG_E_SEGMENT_MARKER = -41,
    JPEG_E_CANCELLED = -42,
    JPEG_E_OUTPUT = -43,
    JPEG_E_INPUT = -44,
    JPEG_E_EXTENDED = -45,    // SOF1
    JPEG_E_PROGRESSIVE = -46, // SOF2
    JPEG_E_LOSSLESS = -47,    // SOF3
    JPEG_E_SOF5 = -48,
    JPEG_E_SOF6 = -49, // also DHP and EXP
    JPEG_E_SOF7 = -50,
    JPEG_E_ARITHMETIC = -51, // SOF9 to SOF15
    JPEG_E_NO_COMPONENTS = -52,
    JPEG_E_NO_SIZE = -54,
    JPEG_E_NO_BAND = -55,
};

// Callback events.
enum JpegEvent : int32_t {
    JPEG_EVENT_SEGMENT_CODE =
        1, // segment: a = null, b = uint32_t* size; result: marker (0xE0..0xEF) or 0x7070
    JPEG_EVENT_SEGMENT_FILL = 2, // segment: a = uint8_t* buffer, b = uint32_t* size; result 0
    JPEG_EVENT_MARKER =
        3, // marker: a = uint32_t* marker code, b = uint32_t* length; 0x5050 asks for the bytes
    // marker: a = uint32_t* length (the segment's length field, which counts
    // its own two bytes), b = const uint8_t* the length - 2 data bytes after it
    JPEG_EVENT_MARKER_DATA = 4,
    JPEG_EVENT_INPUT =
        5, // input: a = uint32_t* count (in: wanted, out: delivered), b = uint8_t* buffer
    JPEG_EVENT_OUTPUT = 6, // output: a = uint32_t* count, b = const uint8_t* bytes
    JPEG_EVENT_PROGRESS =
        7, // progress: a = uint32_t* rows done, b = uint32_t* total; below 1 cancels
    JPEG_EVENT_REWIND = 8, // input: deliver from the beginning of the data again
};
inline constexpr int16_t JPEG_MARKER_WANT_DATA = 0x5050;
inline constexpr int16_t JPEG_SEGMENT_LIST_END = 0x7070;

// A callback: event, two event arguments, and last the parameter block
// (input and output callbacks) or the user value (the others).
typedef int16_t (*JpegCallback)(int32_t event, void* a, void* b, void* context);
typedef void* (*JpegAllocFn)(uint32_t size);
typedef void (*JpegFreeFn)(void* block);

struct JpegDecodeParams {
    uint32_t width;         // out
    uint32_t height;        // out
    uint32_t components;    // out
    uint32_t interleaved;   // out: 1 with more than one component
    uint32_t bandHeight;    // out: lines one MCU row delivers
    uint32_t xResNumerator; // out: pixels per inch, as two rationals
    uint32_t xResDenominator;
    uint32_t yResNumerator;
    uint32_t yResDenominator;
    char text[50];        // out: text of the codec's own segment
    uint32_t colourKind;  // out: 4 unless the own segment says otherwise
    JpegDecoder* state;   // out
    const uint8_t* input; // in: compressed bytes (without an input callback)
    uint32_t inputCount;  // in/out
    uint8_t* output;      // in: where decoded rows go
    uint32_t outputRoom;  // in
    uint32_t consumed;    // out: compressed bytes taken by the last Do
    uint32_t produced;    // out: bytes written by the last Do
    uint32_t invert;      // in: flips the inversion rule
    JpegAllocFn allocFn;
    JpegFreeFn freeFn;
    void* markerUser;
    JpegCallback markerCallback;
    void* reserved1;
    JpegCallback inputCallback;
    JpegCallback outputCallback;
    void* progressUser;
    JpegCallback progressCallback;
    void* reserved2;
    uint32_t ownSegmentSeen;    // out
    uint32_t assumeNoTransform; // in: no colour transform unless an Adobe segment says so
};

struct JpegEncodeParams {
    uint32_t width;
    uint32_t height;
    uint32_t components;      // 1 to 4
    int32_t qualityLevel;     // -1 or less, 0 to 10
    uint32_t reduce;          // 1: higher frequencies quantised one eighth finer
    uint32_t invert;          // flips the inversion rule
    uint32_t colourTransform; // 1: luminance and chroma (YCCK for four components)
    uint32_t colourKind;      // 4 normally; 2 or 3: later components are signed chroma
    uint16_t jfifFlag;
    uint16_t adobeFlag;
    uint16_t ownSegmentFlag;
    uint32_t xResNumerator; // pixels per inch
    uint32_t xResDenominator;
    uint32_t yResNumerator;
    uint32_t yResDenominator;
    char text[50]; // for the own segment, at most 49 characters
    JpegAllocFn allocFn;
    JpegFreeFn freeFn;
    JpegEncoder* state;   // out
    const uint8_t* input; // rows, without an input callback; left as given
    uint32_t inputCount;  // in: bytes at input; the caller advances by consumed
    uint8_t* output;      // coded bytes, without an output callback
    uint32_t outputRoom;
    uint32_t consumed; // out
    uint32_t produced; // out
    void* segmentUser;
    JpegCallback segmentCallback;
    void* reserved1;
    JpegCallback inputCallback;
    JpegCallback outputCallback;
    void* progressUser;
    JpegCallback progressCallback;
};

[[nodiscard]] int32_t InitJPEGDecomp(JpegDecodeParams* params);
[[nodiscard]] int32_t DoJPEGDecomp(JpegDecodeParams* params);
int32_t TermJPEGDecomp(JpegDecodeParams* params);

[[nodiscard]] int32_t InitJPEGComp(JpegEncodeParams* params);
[[nodiscard]] int32_t DoJPEGComp(JpegEncodeParams* params);
int32_t TermJPEGComp(JpegEncodeParams* params);
