// Run-length band data of PageBuffer pages.
//
// A band's stored data is, for each line in order, a chain of blocks:
// continuation word, header word (type 4, mark, length L) and L - 4 bytes of
// records. The expanders turn the records into 8-bit samples; every position,
// length, run and channel number is bounded by the line and the band, so bad
// data can at worst give a wrong picture or a failed read.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pgbrdwr {

constexpr uint32_t kRleBlockType = 4;
constexpr int kRleSlotWords = 259; // one hand-out slot: 1036 bytes
constexpr int kRleStoreSlots = 256;

struct RleGeometry {
    int32_t bytes_per_line = 0;
    int32_t lines = 0;    // lines to expand (single-sample: every line of the band)
    int32_t channels = 1; // planes of the multi-channel expander
    uint32_t mask = 255;  // run-length mask: 63 when the header's RasterDepth is 10
    bool multi_channel = false;
};

// Expands a band into `out` (cleared to zero first over the band's bytes).
// Returns 0, or -1 when the data is bad (a message has been written).
int rle_expand_band(const uint8_t* data, size_t size, const RleGeometry& geometry, uint8_t* out,
                    size_t out_size);

// The record that ends a line: `words` are the record words of all the
// line's blocks in order, walked by the rules of the single-sample or the
// multi-channel expander (a record's words may run on into later blocks).
// Returns the index of the last record's first word, or -1 when the line has
// no record or its records cannot be walked.
int64_t rle_last_record(const uint32_t* words, size_t count, bool multi_channel);

// Result of one hand-out call of the variant device.
enum RleHandoutState : int32_t {
    kHandoutMore = 0,
    kHandoutComplete = 1,
    kHandoutError = 2,
};

// Copies whole blocks of a band, starting at `*offset`, into consecutive
// slots of 259 words at `out` (room given in words). Each copied block's
// continuation word becomes the byte distance to the next slot (0 after the
// last block of the band) and its mark byte 0xFF: a 32-bit word cannot hold
// the next slot's address on a 64-bit machine, so the chain holds how far
// it lies instead. An empty band (size 0) is
// handed out as one block with a single record of type 5. Returns the bytes
// handed out; `state` and `room_words` are updated.
int64_t rle_handout(const uint8_t* data, size_t size, size_t* offset, uint8_t* out,
                    int32_t* room_words, int32_t* state);

} // namespace pgbrdwr
