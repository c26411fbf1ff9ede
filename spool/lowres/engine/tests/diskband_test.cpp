// Reading bands through the image layer: the buffer list the layer sees, and
// a 1-bit band expanded in its own buffer.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "lowres/LowRes.h"
#include "lowres/LowResUtil.h"

namespace {

using namespace LowResNS;

// An image layer that hands out the given packed or contone lines, one per
// image row, and records what each read was given.
struct FakeLayer {
    static inline std::vector<std::vector<uint8_t>> lines;
    static inline int calls = 0;
    static inline int32_t listBandRows = -1;
    static inline int32_t rowsAsked = -1;

    static int Read(LRSbufferList* list, void*, int32_t firstRow, int32_t rows, int32_t* rowsRead) {
        ++calls;
        listBandRows = list->bandRows;
        rowsAsked = rows;
        int32_t kept = 0;
        if (firstRow < 0) return -1;
        for (int32_t r = 0; r < rows && firstRow + r < static_cast<int32_t>(lines.size()); ++r) {
            const auto& line = lines[static_cast<std::size_t>(firstRow + r)];
            std::memcpy(list->buffers[0] + static_cast<std::size_t>(r) * list->bytesPerLine,
                        line.data(), line.size());
            ++kept;
        }
        *rowsRead = kept;
        return kept == rows ? 1 : 0;
    }

    static ImageLineFuncs Table() {
        ImageLineFuncs table{};
        table.readBandData = Read;
        return table;
    }

    static void Reset(std::vector<std::vector<uint8_t>> l) {
        lines = std::move(l);
        calls = 0;
        listBandRows = -1;
        rowsAsked = -1;
    }
};

struct BandDeleter {
    void operator()(LRSband* band) const {
        FreeBandInfo(band);
        MemFree(band);
    }
};
using BandPtr = std::unique_ptr<LRSband, BandDeleter>;

BandPtr MakeBand(int32_t bits, int32_t width, int32_t rows, int32_t bandRows, const char* spec) {
    BandPtr band(NewBand());
    band->isInput = 1;
    band->bits = bits;
    band->width = width;
    band->rows = rows;
    band->bandRows = bandRows;
    std::snprintf(band->sepSpec, sizeof band->sepSpec, "%s", spec);
    band->interleave = kInterleavePixel;
    band->lineartFactor = 1;
    return band;
}

// A 1-bit input band set up as usual, then without its lineart buffer: the
// image layer reads into buffer 0 itself.
void DropLineartBuffer(LRSband* band) {
    MemFree(band->lineartBuffer);
    band->lineartBuffer = nullptr;
    band->bufferList->bufferCount = band->bufferCount;
    band->bufferList->buffers = band->buffers;
}

// The buffer list keeps the band's capacity in rows; the last band, shortened
// to the rows left, asks the layer for fewer rows without changing it.
TEST(DiskBandRead, TheBufferListKeepsTheBandsCapacity) {
    FakeLayer::Reset(std::vector<std::vector<uint8_t>>(10, std::vector<uint8_t>(3, 7)));
    ImageLineFuncs layer = FakeLayer::Table();
    BandPtr band = MakeBand(8, 3, 10, 4, "K");
    band->imageLayer = &layer;
    ASSERT_EQ(InitBand(band.get()), 1);
    band->currentRow = 8;
    band->bandRows = 2;
    EXPECT_EQ(DiskBandRead(band.get()), 1);
    EXPECT_EQ(FakeLayer::rowsAsked, 2);
    EXPECT_EQ(FakeLayer::listBandRows, 4);
    EXPECT_EQ(band->bufferList->bandRows, 4);
    EXPECT_EQ(band->rowsInBand, 2);
}

// Without a lineart buffer the packed lines are expanded in buffer 0, every
// row stepping the line stride, for each factor; the first rows' samples do
// not overwrite the later rows' packed bytes.
TEST(DiskBandRead, ABandWithoutALineartBufferIsExpandedInPlace) {
    struct Case {
        int32_t factor;
        std::vector<std::vector<uint8_t>> samples;
    };
    // Width 13: 0xA5 0xC8 holds 1010 0101 1100 1 (the last byte's pad bits
    // follow the last real pixel, which is set).
    const std::vector<std::vector<uint8_t>> packed = {{0xA5, 0xC8}, {0xFF, 0x00}, {0x0F, 0xF8}};
    const Case cases[] = {
        {1,
         {{255, 0, 255, 0, 0, 255, 0, 255, 255, 255, 0, 0, 255},
          {255, 255, 255, 255, 255, 255, 255, 255, 0, 0, 0, 0, 0},
          {0, 0, 0, 0, 255, 255, 255, 255, 255, 255, 255, 255, 255}}},
        {2,
         {{127, 127, 127, 127, 255, 0, 255},
          {255, 255, 255, 255, 0, 0, 0},
          {0, 0, 255, 255, 255, 255, 255}}},
        {4, {{127, 127, 127, 255}, {255, 255, 0, 0}, {0, 255, 255, 255}}},
        {8, {{127, 191}, {255, 0}, {127, 255}}},
    };
    for (const Case& c : cases) {
        FakeLayer::Reset(packed);
        ImageLineFuncs layer = FakeLayer::Table();
        BandPtr band = MakeBand(1, 13, 3, 3, "L");
        band->lineartFactor = c.factor;
        band->imageLayer = &layer;
        ASSERT_EQ(InitBand(band.get()), 1) << c.factor;
        DropLineartBuffer(band.get());
        band->currentRow = 0;
        ASSERT_EQ(DiskBandRead(band.get()), 1) << c.factor;
        ASSERT_EQ(band->rowsInBand, 3);
        for (int32_t row = 0; row < 3; ++row) {
            const uint8_t* line =
                band->buffers[0] + static_cast<std::size_t>(row) * band->lineStride;
            const auto& want = c.samples[static_cast<std::size_t>(row)];
            EXPECT_EQ(std::vector<uint8_t>(line, line + band->dataWidth), want)
                << "factor " << c.factor << ", row " << row;
        }
    }
}

// A band whose line stride cannot hold its packed lines (a crop far to the
// right with factor 8: 3 packed bytes a line, 1 sample) is refused before the
// image layer writes into it.
TEST(DiskBandRead, ABandTooNarrowToExpandInPlaceIsRefused) {
    FakeLayer::Reset(std::vector<std::vector<uint8_t>>(2, std::vector<uint8_t>(3, 0xFF)));
    ImageLineFuncs layer = FakeLayer::Table();
    BandPtr band = MakeBand(1, 24, 2, 2, "L");
    band->cropX = 15;
    band->cropWidth = 2;
    band->lineartFactor = 8;
    band->imageLayer = &layer;
    ASSERT_EQ(InitBand(band.get()), 1);
    DropLineartBuffer(band.get());
    ASSERT_GT(band->bufferList->bytesPerLine, band->lineStride);
    EXPECT_EQ(DiskBandRead(band.get()), -1);
    EXPECT_EQ(FakeLayer::calls, 0);
}

} // namespace
