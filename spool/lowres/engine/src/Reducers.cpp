// Row and column reducers: one row of the middle band (output size, input
// colour model) from a cell of input rows, by decimation (one row, the first
// sample of each column cell) or by averaging every sample of the cell.
//
// A row reducer decides how many input rows make the next output row and
// walks them; a column reducer family (Copy, Decimate, Average) reduces one
// input row across the columns, as One (a whole cell in one row), or as
// First / Mid / Last into 32-bit accumulators. Column factors are 16-bit,
// divisors 32-bit.
#include <cstdint>
#include <cstring>

#include "lowres/LowRes.h"
#include "lowres/LowResUtil.h"

namespace LowResNS {

namespace {

uint32_t CellSum(const uint8_t* src, int32_t srcStep, uint32_t factor) {
    uint32_t sum = 0;
    for (uint32_t k = 0; k < factor; ++k)
        sum += src[static_cast<std::size_t>(k) * srcStep];
    return sum;
}

// SetupColProcessing refuses every reduction with a divisor of 0, so the
// divisors here are never 0.
uint32_t Divide(uint32_t sum, uint32_t divisor) {
    return sum / divisor;
}

} // namespace

// ---- column factors and divisors ---------------------------------------------------

uint16_t* MakeFactor(int32_t outputCount, int32_t inputCount) {
    // Mend: no output column would divide by zero; a negative input count
    // would make every factor wrap.
    if (outputCount < 1 || inputCount < 0) return nullptr;
    auto* factors =
        static_cast<uint16_t*>(MemAlloc(sizeof(uint16_t) * static_cast<std::size_t>(outputCount)));
    if (!factors) return nullptr;
    const int32_t q = inputCount / outputCount;
    const int32_t r = (inputCount - q * outputCount) & 0xFFFF;
    int32_t acc = -(outputCount / 2);
    for (int32_t c = 0; c < outputCount; ++c) {
        acc += r;
        if (acc > 0) {
            factors[c] = static_cast<uint16_t>(q + 1);
            acc -= outputCount;
        } else {
            factors[c] = static_cast<uint16_t>(q);
        }
    }
    return factors;
}

// Mends a plainly wrong result (and a division by zero): the divisors are
// 32-bit, so a cell of more than 65535 samples (an extreme reduction) still
// divides by its true size instead of a 16-bit remainder of it.
uint32_t* MakeDivArray(uint32_t rowCount, int32_t outputWidth, const uint16_t* factors,
                       int averageRows, int averageColumns) {
    if (outputWidth < 1 || !factors) return nullptr;
    auto* divisors =
        static_cast<uint32_t*>(MemAlloc(sizeof(uint32_t) * static_cast<std::size_t>(outputWidth)));
    if (!divisors) return nullptr;
    for (int32_t c = 0; c < outputWidth; ++c)
        divisors[c] = (averageRows ? rowCount : 1u) * (averageColumns ? factors[c] : 1u);
    return divisors;
}

// ---- set-up ------------------------------------------------------------------------

int SetupRowProcessing(LRSparams* p, int averageRows) {
    // An image of no output rows is refused with the same error, which mends
    // the division by zero that the row factor would otherwise take.
    if (p->inputRows < p->outputRows || p->outputRows < 1) {
        LRSsetError(kLRSScaling, "Output bigger than Input - not implemented");
        return -1;
    }
    p->rowFactor = p->inputRows / p->outputRows;
    p->rowReducer = (p->inputRows != p->outputRows && averageRows) ? AverageRows : DecimateRows;
    return 1;
}

int SetupColProcessing(LRSparams* p, int averageColumns, int averageRows) {
    const int32_t inWidth = p->input->dataWidth;
    const int32_t outWidth = p->middle->width;
    if (inWidth < outWidth) {
        LRSsetError(kLRSScaling, "Lowres wider than hires (%ld>%ld) - not implemented",
                    static_cast<long>(outWidth), static_cast<long>(inWidth));
        return -1;
    }
    if (inWidth == outWidth) {
        p->one = CopyOneGryCol;
        p->first = CopyFirstGryCol;
        p->mid = CopyMidGryCol;
        p->last = CopyLastGryCol;
    } else if (!averageColumns) {
        p->one = DecimateOneGryCol;
        p->first = DecimateFirstGryCol;
        p->mid = DecimateMidGryCol;
        p->last = DecimateLastGryCol;
    } else {
        p->one = AverageOneGryCol;
        p->first = AverageFirstGryCol;
        p->mid = AverageMidGryCol;
        p->last = AverageLastGryCol;
    }
    // Mends a wrong preview reported as done: a cell of 2^32 samples or more
    // (the averaged rows x the 16-bit column factor) wraps its divisor,
    // possibly to 0, and the undivided sum would be stored as the sample; a
    // column factor of 0 (stored in 16 bits, a width ratio that wrapped) gives
    // a divisor of 0 when columns are averaged. Such a reduction is refused
    // here.
    const uint64_t rows = averageRows ? static_cast<uint64_t>(p->rowFactor) + 1 : 1;
    for (int32_t c = 0; p->columnFactors && c < outWidth; ++c) {
        const uint64_t factor = averageColumns ? p->columnFactors[c] : 1;
        if (factor == 0 || rows * factor > UINT32_MAX) {
            LRSsetError(kLRSScaling, "Reduction too large - not implemented");
            return -1;
        }
    }
    p->divisors = MakeDivArray(static_cast<uint32_t>(p->rowFactor), outWidth, p->columnFactors,
                               averageRows, averageColumns);
    p->divisorsPlusOne = MakeDivArray(static_cast<uint32_t>(p->rowFactor) + 1, outWidth,
                                      p->columnFactors, averageRows, averageColumns);
    if (!p->divisors || !p->divisorsPlusOne) return -1;
    return 0;
}

// ---- rows ----------------------------------------------------------------------------

uint32_t GetYFactor(LRSparams* p) {
    p->rowAccumulator += p->inputRows - p->rowsUsed;
    if (p->rowAccumulator >= p->outputRows) {
        p->rowAccumulator -= p->outputRows;
        return static_cast<uint32_t>(p->rowFactor) + 1;
    }
    return static_cast<uint32_t>(p->rowFactor);
}

int GetHiresRow(LRSband* in, BandFuncs* bandFuncs) {
    if (in->nextRow >= in->currentRow && in->nextRow < in->currentRow + in->rowsInBand) return 1;
    in->currentRow = in->nextRow;
    in->rowsInBand = 0;
    // Mends a cut crop: the band's rows are those of the crop, which starts
    // at crop y, so its last row is crop y + rows; shortening the band to
    // rows - current row would leave the crop's last crop-y rows unread.
    const int32_t end = in->cropY + in->rows;
    if (in->currentRow + in->bandRows > end) in->bandRows = end - in->currentRow;
    if (in->bandRows < 0) in->bandRows = 0; // mend: a band past the end reads no rows
    return bandFuncs->read(in);
}

int DoRow(LRSband* in, LRSband* mid, uint32_t** accumulators, BandFuncs* bandFuncs,
          LRScolumnReducer reducer, const uint16_t* factors, const uint32_t* divisors) {
    const int read = GetHiresRow(in, bandFuncs);
    if (read == -1) return -1;
    // Mends a read outside the band's buffer: a row the image did not
    // deliver (a file that ends early) is taken from the band's first row,
    // blank or the last one read, not from memory past the band.
    int32_t r = in->nextRow - in->currentRow;
    if (r < 0 || r >= in->bandRows || in->bandRows < 1) r = 0;
    const bool pixel = mid->interleave == kInterleavePixel;
    const int32_t n = pixel ? mid->width * in->seps : mid->width;
    int result = 1;
    for (int32_t s = 0; s < in->seps; ++s) {
        const uint8_t* src = nullptr;
        int32_t srcStep = 1;
        const std::size_t inRow = static_cast<std::size_t>(r) * in->lineStride;
        switch (in->interleave) {
        case kInterleavePixel:
            src = in->buffers[0] + inRow + static_cast<std::size_t>(in->xOrigin) * in->seps + s;
            srcStep = in->seps;
            break;
        case kInterleaveLine:
            src =
                in->buffers[0] + inRow + static_cast<std::size_t>(s) * in->sepStride + in->xOrigin;
            break;
        default:
            src = in->buffers[s] + inRow + in->xOrigin;
            break;
        }
        uint8_t* dst = nullptr;
        int32_t dstStep = 1;
        const std::size_t midRow = static_cast<std::size_t>(mid->rowsInBand) * mid->lineStride;
        uint32_t* acc = nullptr;
        switch (mid->interleave) {
        case kInterleavePixel:
            dst = mid->buffers[0] + midRow + s;
            dstStep = in->seps;
            acc = accumulators[0] + s;
            break;
        case kInterleaveLine:
            dst = mid->buffers[0] + midRow + static_cast<std::size_t>(s) * mid->sepStride;
            acc = accumulators[s];
            break;
        default:
            dst = mid->buffers[s] + midRow;
            acc = accumulators[s];
            break;
        }
        result = reducer(srcStep, dstStep, src, dst, acc, n, factors, divisors);
    }
    return result;
}

int DecimateRows(LRSparams* p) {
    const uint32_t n = GetYFactor(p);
    const int result = DoRow(p->input, p->middle, p->accumulators, p->bandFuncs, p->one,
                             p->columnFactors, p->divisors);
    p->input->nextRow += static_cast<int32_t>(n);
    p->middle->rowsInBand++;
    return result;
}

int AverageRows(LRSparams* p) {
    const uint32_t n = GetYFactor(p);
    int result = 1;
    LRSband* in = p->input;
    if (n >= 2) {
        result = DoRow(in, p->middle, p->accumulators, p->bandFuncs, p->first, p->columnFactors,
                       p->divisors);
        in->nextRow++;
        for (uint32_t k = 0; result == 1 && k + 2 < n; ++k) {
            result = DoRow(in, p->middle, p->accumulators, p->bandFuncs, p->mid, p->columnFactors,
                           p->divisors);
            in->nextRow++;
        }
        if (result == 1) {
            const uint32_t* divisors =
                n == static_cast<uint32_t>(p->rowFactor) ? p->divisors : p->divisorsPlusOne;
            result = DoRow(in, p->middle, p->accumulators, p->bandFuncs, p->last, p->columnFactors,
                           divisors);
            in->nextRow++;
        }
    } else {
        result = DoRow(in, p->middle, p->accumulators, p->bandFuncs, p->one, p->columnFactors,
                       p->divisors);
        in->nextRow++;
    }
    p->middle->rowsInBand++;
    return result;
}

// ---- column reducers ---------------------------------------------------------------

int CopyOneGryCol(int32_t srcStep, int32_t dstStep, const uint8_t* src, uint8_t* dst, uint32_t*,
                  int32_t n, const uint16_t*, const uint32_t*) {
    if (srcStep == dstStep) {
        // One block from the separation's first sample; with pixel interleave
        // it ends up to separations - 1 bytes past the row, which the band
        // buffers' spare bytes hold.
        std::memmove(dst, src, static_cast<std::size_t>(n));
        return 1;
    }
    for (int32_t i = 0, s = 0; i < n; i += dstStep, s += srcStep)
        dst[i] = src[s];
    return 1;
}

int CopyFirstGryCol(int32_t srcStep, int32_t dstStep, const uint8_t* src, uint8_t*, uint32_t* acc,
                    int32_t n, const uint16_t*, const uint32_t*) {
    for (int32_t i = 0, s = 0; i < n; i += dstStep, s += srcStep)
        acc[i] = src[s];
    return 1;
}

int CopyMidGryCol(int32_t srcStep, int32_t dstStep, const uint8_t* src, uint8_t*, uint32_t* acc,
                  int32_t n, const uint16_t*, const uint32_t*) {
    for (int32_t i = 0, s = 0; i < n; i += dstStep, s += srcStep)
        acc[i] += src[s];
    return 1;
}

int CopyLastGryCol(int32_t srcStep, int32_t dstStep, const uint8_t* src, uint8_t* dst,
                   uint32_t* acc, int32_t n, const uint16_t*, const uint32_t* divisors) {
    for (int32_t i = 0, s = 0, c = 0; i < n; i += dstStep, s += srcStep, ++c)
        dst[i] = static_cast<uint8_t>(Divide(acc[i] + src[s], divisors[c]));
    return 1;
}

int DecimateOneGryCol(int32_t srcStep, int32_t dstStep, const uint8_t* src, uint8_t* dst, uint32_t*,
                      int32_t n, const uint16_t* factors, const uint32_t*) {
    std::size_t s = 0;
    for (int32_t i = 0, c = 0; i < n; i += dstStep, ++c) {
        dst[i] = src[s];
        s += static_cast<std::size_t>(factors[c]) * srcStep;
    }
    return 1;
}

int DecimateFirstGryCol(int32_t srcStep, int32_t dstStep, const uint8_t* src, uint8_t*,
                        uint32_t* acc, int32_t n, const uint16_t* factors, const uint32_t*) {
    std::size_t s = 0;
    for (int32_t i = 0, c = 0; i < n; i += dstStep, ++c) {
        acc[i] = src[s];
        s += static_cast<std::size_t>(factors[c]) * srcStep;
    }
    return 1;
}

int DecimateMidGryCol(int32_t srcStep, int32_t dstStep, const uint8_t* src, uint8_t*, uint32_t* acc,
                      int32_t n, const uint16_t* factors, const uint32_t*) {
    std::size_t s = 0;
    for (int32_t i = 0, c = 0; i < n; i += dstStep, ++c) {
        acc[i] += src[s];
        s += static_cast<std::size_t>(factors[c]) * srcStep;
    }
    return 1;
}

int DecimateLastGryCol(int32_t srcStep, int32_t dstStep, const uint8_t* src, uint8_t* dst,
                       uint32_t* acc, int32_t n, const uint16_t* factors,
                       const uint32_t* divisors) {
    std::size_t s = 0;
    for (int32_t i = 0, c = 0; i < n; i += dstStep, ++c) {
        dst[i] = static_cast<uint8_t>(Divide(acc[i] + src[s], divisors[c]));
        s += static_cast<std::size_t>(factors[c]) * srcStep;
    }
    return 1;
}

int AverageOneGryCol(int32_t srcStep, int32_t dstStep, const uint8_t* src, uint8_t* dst, uint32_t*,
                     int32_t n, const uint16_t* factors, const uint32_t* divisors) {
    std::size_t s = 0;
    for (int32_t i = 0, c = 0; i < n; i += dstStep, ++c) {
        dst[i] = static_cast<uint8_t>(Divide(CellSum(src + s, srcStep, factors[c]), divisors[c]));
        s += static_cast<std::size_t>(factors[c]) * srcStep;
    }
    return 1;
}

int AverageFirstGryCol(int32_t srcStep, int32_t dstStep, const uint8_t* src, uint8_t*,
                       uint32_t* acc, int32_t n, const uint16_t* factors, const uint32_t*) {
    std::size_t s = 0;
    for (int32_t i = 0, c = 0; i < n; i += dstStep, ++c) {
        acc[i] = CellSum(src + s, srcStep, factors[c]);
        s += static_cast<std::size_t>(factors[c]) * srcStep;
    }
    return 1;
}

int AverageMidGryCol(int32_t srcStep, int32_t dstStep, const uint8_t* src, uint8_t*, uint32_t* acc,
                     int32_t n, const uint16_t* factors, const uint32_t*) {
    std::size_t s = 0;
    for (int32_t i = 0, c = 0; i < n; i += dstStep, ++c) {
        acc[i] += CellSum(src + s, srcStep, factors[c]);
        s += static_cast<std::size_t>(factors[c]) * srcStep;
    }
    return 1;
}

int AverageLastGryCol(int32_t srcStep, int32_t dstStep, const uint8_t* src, uint8_t* dst,
                      uint32_t* acc, int32_t n, const uint16_t* factors, const uint32_t* divisors) {
    std::size_t s = 0;
    for (int32_t i = 0, c = 0; i < n; i += dstStep, ++c) {
        dst[i] = static_cast<uint8_t>(
            Divide(acc[i] + CellSum(src + s, srcStep, factors[c]), divisors[c]));
        s += static_cast<std::size_t>(factors[c]) * srcStep;
    }
    return 1;
}

} // namespace LowResNS
