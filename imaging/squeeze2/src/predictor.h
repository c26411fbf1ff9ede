#pragma once
// Undoing TIFF horizontal differencing (Predictor 2) on decoded bytes, in
// place. The position in the row and the previous pixel carry over from one
// call to the next, so rows may be split anywhere.
#include <cstdint>

#include "squeeze2/squeeze2.h"

namespace sq2 {

class Predictor {
public:
    // Picks the routine for the record's sample layout; false when there is none.
    bool choose(const Squeeze2Params& params);
    void apply(uint8_t* data, uint32_t count);

private:
    enum class Kind : uint8_t { Bits, Bytes, Pixels };
    void applyBits(uint8_t* data, uint32_t count);
    void applyBytes(uint8_t* data, uint32_t count);
    void applyPixels(uint8_t* data, uint32_t count);

    Kind kind_ = Kind::Bytes;
    uint32_t bytesPerRow_ = 0;
    uint32_t stride_ = 1; // bytes per pixel for interleaved samples
    uint32_t rowPos_ = 0;
    uint32_t sample_ = 0; // component of the next byte
    uint8_t previous_[4] = {};
};

} // namespace sq2
