#pragma once
// TIFF LZW encoder behind compression 5.
//
// Strings are matched through a direct table indexed by (prefix code, next
// byte), so no hashing is needed; every entry set is remembered so that a
// reset clears only those. Codes are collected in batches of at most one
// table's worth; each batch is written behind a Clear code with the code
// widths a TIFF decoder expects (the width grows one code early). The data
// end with Clear and end-of-information.
//
// Phases: Matching -> Writing (batch) -> Matching ... -> Clear -> End -> Tail
// -> Done; each waits for output room where it has none.
#include "codec.h"

namespace sq2 {

class LzwEncoder final : public Coder {
public:
    int32_t step(const Setup& setup, bool first, Io& io) override;
    void release(const Setup& setup) override;

private:
    enum class Phase : uint8_t { Matching, Writing, Clear, End, Tail, Done };

    int32_t setUp(const Setup& setup);
    void match(const Setup& setup, Io& io);
    void resetTable();
    bool writeBatch(Io& io);
    bool flush(Io& io, uint32_t keep);
    bool put(Io& io, uint32_t code, uint32_t width);

    uint16_t* table_ = nullptr; // 256 x 4096 next codes by byte and prefix, 0xFFFF = empty
    uint16_t* codes_ = nullptr; // the batch
    uint32_t* slots_ = nullptr; // table entries set in this batch
    uint32_t slotCount_ = 0;
    uint32_t codeCount_ = 0;
    uint32_t next_ = 258;
    uint32_t prefix_ = 0xFFFF;
    uint32_t taken_ = 0;

    uint32_t written_ = 0;  // codes of the batch written
    uint32_t position_ = 0; // table position of the next code written, 0 = batch not opened
    uint32_t width_ = 9;    // width of the next code written
    uint64_t bits_ = 0;     // from the top
    uint32_t bitCount_ = 0;
    bool final_ = false;
    Phase phase_ = Phase::Matching;
};

} // namespace sq2
