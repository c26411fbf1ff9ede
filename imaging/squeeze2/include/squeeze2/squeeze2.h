#pragma once
// squeeze2: the strip codec library (CCITT Group 4, LZW with the horizontal
// predictor, PackBits).
//
// Callers load the module "squeeze2" by name and look up the three functions
// below; the pointer types at the end of this header are what they bind to.
// The library takes all its working memory through the two routines of the
// parameter record (the Group 4 encoder excepted, which uses the library's
// own heap), writes no log and takes no locks: one state belongs to one
// caller at a time.
//
// Calling order: squeeze2_init, any number of squeeze2 calls, squeeze2_close.
// Each squeeze2 call takes what it can of the input and fills what it can of
// the output room, and returns as soon as it can make no more progress.
#include <cstdint>

#if defined(SQUEEZE2_BUILDING_MODULE)
#define SQUEEZE2_EXPORT __attribute__((visibility("default")))
#else
#define SQUEEZE2_EXPORT
#endif

extern "C" {

// The value of Squeeze2Params::magic.
inline constexpr uint32_t SQUEEZE2_MAGIC = 0x02111999u;

// Flags, the third argument of squeeze2_init.
inline constexpr uint32_t SQUEEZE2_ENCODE = 0x1;    // compress (else decompress)
inline constexpr uint32_t SQUEEZE2_PREDICTOR = 0x4; // undo Predictor 2 after LZW decoding

// TIFF compression codes the library knows.
inline constexpr uint32_t SQUEEZE2_COMPRESSION_NONE = 1;
inline constexpr uint32_t SQUEEZE2_COMPRESSION_G4 = 4;
inline constexpr uint32_t SQUEEZE2_COMPRESSION_LZW = 5;
inline constexpr uint32_t SQUEEZE2_COMPRESSION_PACKBITS = 32773;

// Result codes; their texts are in the system's error-text table.
inline constexpr int32_t SQUEEZE2_OK = 0;
inline constexpr int32_t SQUEEZE2_E_UNKNOWN = 20;              // "Unknown error"
inline constexpr int32_t SQUEEZE2_E_NO_MEMORY = 2001;          // "Memory allocation failed"
inline constexpr int32_t SQUEEZE2_E_BAD_MAGIC = 2002;          // "Bad Magic Number"
inline constexpr int32_t SQUEEZE2_E_UNSUPPORTED_LAYOUT = 8999; // "Unsupported Decompression Type"
inline constexpr int32_t SQUEEZE2_E_BAD_PARAMETERS = 9001;     // "Invalid combination of ..."
inline constexpr int32_t SQUEEZE2_E_LZW_DATA = 9003;       // "LZW Decompression Translation Error"
inline constexpr int32_t SQUEEZE2_E_G4_DATA = 9005;        // "CCITT G4 Decompression ..."
inline constexpr int32_t SQUEEZE2_E_UNCOMPRESSED = 9006;   // "Uncompressed File"
inline constexpr int32_t SQUEEZE2_E_UNKNOWN_DECODE = 9007; // "Unknown Decompression Type"
inline constexpr int32_t SQUEEZE2_E_UNKNOWN_ENCODE = 9009; // "Error: Unknown compression"

// Memory routines of the caller. The release routine gets the size that was
// asked for the block and must accept a null block.
typedef void* (*Squeeze2AllocFn)(uint32_t size);
typedef void (*Squeeze2FreeFn)(void* block, uint32_t size);

// The codec parameter record. A caller clears it to zero before filling it.
// Field order is fixed; pointers have the machine's width.
struct Squeeze2Params {
    uint32_t magic;                  // SQUEEZE2_MAGIC
    uint32_t compression;            // 1 none, 4 Group 4, 5 LZW, 32773 PackBits
    uint16_t fillOrder;              // 2: first bit of the stream is the least significant bit
    uint16_t reserved;               // not read
    uint32_t inputSize;              // encode: total source bytes; decode: strip size (one strip)
    uint32_t outputSize;             // decode: total bytes to produce (multiple of bytesPerRow)
    uint32_t stripCount;             // decode: strips that follow one another; 0 or 1 = one
    const uint32_t* stripByteCounts; // decode with 2 strips or more: their sizes
    uint32_t rowsPerStrip;           // 0 with one strip: all rows
    uint32_t bitsPerRow;             // significant bits of one row (Group 4: pixels)
    uint32_t bytesPerRow;            // distance from one row to the next, not 0
    uint32_t planarConfig;           // predictor only
    uint32_t samplesPerPixel;        // predictor only
    uint32_t bitsPerSample;          // predictor only
    Squeeze2AllocFn allocFn;
    Squeeze2FreeFn freeFn;
};

// The opaque codec state.
struct Squeeze2State;

// Creates a state for one direction and one strip sequence. *result (when not
// null) receives 0 or the failure code; null is returned on failure.
SQUEEZE2_EXPORT Squeeze2State* squeeze2_init(const Squeeze2Params* params, int32_t* result,
                                             uint32_t flags);

// Codes from *input (*inputCount bytes) into output (*outputCount bytes of
// room). On return *input has moved past the bytes consumed, *inputCount holds
// the bytes not consumed and *outputCount the bytes written.
SQUEEZE2_EXPORT int32_t squeeze2(Squeeze2State* state, const uint8_t** input, uint32_t* inputCount,
                                 uint8_t* output, uint32_t* outputCount);

// Releases the state and everything it holds. 20 for a null state.
SQUEEZE2_EXPORT int32_t squeeze2_close(Squeeze2State* state);

// The types a caller binds the exports to.
typedef Squeeze2State* (*Squeeze2InitFn)(const Squeeze2Params*, int32_t*, uint32_t);
typedef int32_t (*Squeeze2Fn)(Squeeze2State*, const uint8_t**, uint32_t*, uint8_t*, uint32_t*);
typedef int32_t (*Squeeze2CloseFn)(Squeeze2State*);

} // extern "C"
