#pragma once
// Group 4 (T.6) decoder behind compression 4.
//
// A row is held as the positions of its changing elements (where the colour
// changes, starting from white), which the codes of the next row refer to.
// Decoding is resumable at any bit: when the input runs out inside a code,
// the complete position (bit buffer, a0, b1, horizontal-mode progress) stays
// in the decoder and the next call continues from it. Finished rows go
// straight into the caller's output when it holds a whole row, otherwise
// into a row buffer that is handed out as room comes.
#include "codec.h"

namespace sq2 {

class G4Decoder final : public Coder {
public:
    int32_t step(const Setup& setup, bool first, Io& io) override;
    void release(const Setup& setup) override;

private:
    enum class Phase : uint8_t { Mode, Run, PassTail };
    enum class RowResult : uint8_t { Done, NeedInput, Error, EndOfData };

    int32_t setUp(const Setup& setup);
    // Outcome of one decoding step inside a row (Other: not the step's code).
    enum class Step : uint8_t { Next, RowDone, NeedInput, Error, EndOfData, Other };
    struct Reader;
    struct RowPosition;

    RowResult decodeRow(uint32_t width, bool reverse, Io& io);
    Step verticalGroup(Reader& r, RowPosition& row);
    Step vertical(RowPosition& row, int32_t offset);
    Step modeCode(Reader& r, RowPosition& row);
    Step runCode(Reader& r, RowPosition& row);
    static Step passTail(Reader& r);
    void writeRow(uint8_t* dest, uint32_t width) const;
    void startRow();
    void resetReference(uint32_t width);
    void endRow(const Setup& setup);

    // Buffers from the caller's allocator.
    uint8_t* rowBuffer_ = nullptr;
    uint64_t rowBufferSize_ = 0;
    uint32_t* current_ = nullptr;
    uint32_t* reference_ = nullptr;
    uint64_t changesSize_ = 0;  // bytes of each changing-element array
    uint32_t changesLimit_ = 0; // changing elements one row may hold

    // Bit buffer, first transmitted bit in the most significant place.
    uint64_t bits_ = 0;
    uint32_t bitCount_ = 0;

    // Position inside the row being decoded.
    Phase phase_ = Phase::Mode;
    uint32_t a0_ = 0;
    uint32_t changes_ = 0;  // changing elements found in this row; its parity is a0's colour
    uint32_t b1Index_ = 0;  // index of b1 in the reference row
    uint32_t runStart_ = 0; // horizontal mode: where the run being read starts
    uint32_t runLength_ = 0;
    uint8_t runsLeft_ = 0;
    bool afterMakeup_ = false;

    // Delivery.
    uint32_t outputLeft_ = 0;
    uint32_t pendingPos_ = 0;
    uint32_t pendingEnd_ = 0;
    bool finished_ = false; // every row delivered, or the data ended (end-of-block)

    // Strips.
    bool stripBounded_ = false;
    uint32_t strip_ = 0;
    uint32_t stripRows_ = 0;
    uint32_t stripLeft_ = 0; // bytes of the current strip not yet taken
    uint32_t skipLeft_ = 0;  // bytes of the previous strip still to pass over
};

} // namespace sq2
