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
#include <vector>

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

// Where the expanders take a band's stored bytes from. Offsets count from the
// start of the band's data.
class RleSource {
public:
    explicit RleSource(int64_t size) : size_(size) {}
    virtual ~RleSource() = default;
    RleSource(const RleSource&) = delete;
    RleSource& operator=(const RleSource&) = delete;

    int64_t size() const { return size_; }
    int64_t offset() const { return offset_; }
    void advance(size_t n) { offset_ += static_cast<int64_t>(n); }
    // The `n` bytes at the cursor, valid until the next call; null when fewer
    // remain in the band, or when reading failed (failed() is then set).
    virtual const uint8_t* peek(size_t n) = 0;
    // Copies `n` bytes at `offset` (a store slot read again); false on failure.
    virtual bool read_at(int64_t offset, uint8_t* to, size_t n) = 0;
    bool failed() const { return failed_; }

protected:
    int64_t size_;
    int64_t offset_ = 0;
    bool failed_ = false;
};

// Expands a band into `out` (cleared to zero first over the band's bytes).
// Returns 0, or -1 when the data is bad (a message has been written).
int rle_expand_band(const uint8_t* data, size_t size, const RleGeometry& geometry, uint8_t* out,
                    size_t out_size);
// The same, taking the band's bytes from `source`.
int rle_expand_source(RleSource& source, const RleGeometry& geometry, uint8_t* out,
                      size_t out_size);

// What an allocation of the run-length code is for.
enum class RleAllocation { ReadBuffer, WriteBuffer, StoreSlot };
// Allocation seam: when set, it is asked before each run-length read or
// write buffer and each store slot's runs are allocated; false makes that
// allocation fail as it would with memory exhausted. Null in normal use.
extern bool (*rle_allocation_allowed)(RleAllocation what, size_t bytes);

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
