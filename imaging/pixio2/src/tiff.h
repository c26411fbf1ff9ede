#pragma once
// State of the TIFF handler, shared by the reader (tiff_reader.cpp), the
// writer (tiff_writer.cpp) and the tag list (tiff_tags.cpp).
#include <cstdint>
#include <vector>

#include "format_libs.h"
#include "line_cache.h"

namespace pixio2 {

enum : uint16_t {
    kTagNewSubfileType = 254,
    kTagImageWidth = 256,
    kTagImageLength = 257,
    kTagBitsPerSample = 258,
    kTagCompression = 259,
    kTagPhotometric = 262,
    kTagThreshholding = 263,
    kTagFillOrder = 266,
    kTagStripOffsets = 273,
    kTagOrientation = 274,
    kTagSamplesPerPixel = 277,
    kTagRowsPerStrip = 278,
    kTagStripByteCounts = 279,
    kTagXResolution = 282,
    kTagYResolution = 283,
    kTagPlanarConfiguration = 284,
    kTagXPosition = 286,
    kTagYPosition = 287,
    kTagResolutionUnit = 296,
    kTagSoftware = 305,
    kTagPredictor = 317,
    kTagInkSet = 332,
    kTagSampleFormat = 339,
};

enum : uint16_t {
    kTypeByte = 1,
    kTypeAscii = 2,
    kTypeShort = 3,
    kTypeLong = 4,
    kTypeRational = 5,
    kTypeSByte = 6,
    kTypeUndefined = 7,
    kTypeSShort = 8,
    kTypeSLong = 9,
    kTypeSRational = 10,
};

struct TiffState : CachedSource {
    PixIO2Image* image = nullptr;
    plat::File file;
    uint64_t fileSize = 0;
    uint64_t writePosition = 0; // the writer's end of file

    std::vector<PixIO2TagEntry> tags; // ascending tag order
    PixIO2TagList tagList{};
    PixIO2TiffDescriptor descriptor{};

    std::vector<uint32_t> stripOffsets;
    std::vector<uint32_t> stripByteCounts;
    uint32_t workingStripCount = 0;
    uint32_t stripsPerPlane = 0;

    Squeeze2Params params{};
    Squeeze2State* codecState = nullptr;
    Squeeze2Api codec{};
    bool codecBound = false;
    uint16_t predictor = 1;

    uint8_t* compressed = nullptr;
    uint32_t compressedSize = 0;
    uint8_t* strip = nullptr;
    uint64_t stripSize = 0;

    // One compressed strip for the whole image, decoded line by line.
    bool singleStrip = false;
    uint32_t carried = 0;      // compressed bytes kept at the front of the buffer
    uint64_t stripFetched = 0; // bytes of the strip read from the file so far
    uint64_t singleStripBytes = 0;
    uint32_t stripsWritten = 0;
    int32_t pendingError = 0; // a failure met after the last whole line

    explicit TiffState(PixIO2Image* owner) : image(owner) {}
    ~TiffState() override;

    bool Sequential() const override { return singleStrip; }
    int32_t Prepare(PixIO2Image* image) override;
    int32_t Produce(PixIO2Image* image, uint64_t index) override;
    int32_t Restart(PixIO2Image* image) override;
    bool BoundedEviction() const override { return true; }

    void SyncTagList() {
        tagList.count = static_cast<int32_t>(tags.size());
        tagList.entries = tags.empty() ? nullptr : tags.data();
    }
    void CloseCodec();
    void FreeBuffers();
};

TiffState* Tiff(PixIO2Image* image);

// Byte size of `count` items of a TIFF type; 0 for an unknown type.
uint64_t TIFF_TagDataSize(uint16_t type, uint64_t count);
int32_t TIFF_IndexOfTag(TiffState* state, uint16_t tag);
[[nodiscard]] int32_t TIFF_SetTag(TiffState* state, uint16_t tag, uint16_t type, uint32_t count,
                                  const void* value);
void TIFF_DeleteTag(TiffState* state, int32_t index);
void TIFF_FreeTags(TiffState* state);
[[nodiscard]] int32_t TIFF_SetTagUINT16(TiffState* state, uint16_t tag, uint16_t value);
[[nodiscard]] int32_t TIFF_SetTagUINT32(TiffState* state, uint16_t tag, uint32_t value);
// Swaps the items of a value in place (RATIONAL as two 32-bit items).
void TIFF_SwapValue(uint16_t type, uint32_t count, uint8_t* value);

// Fills the descriptor's name, header bytes and defaults.
void TIFF_InitDescriptor(PixIO2Image* image, TiffState* state, const uint8_t header[4]);

// The codec record for a strip of the image: everything but the sizes and
// the strip table.
void FillCodecRecord(PixIO2Image* image, TiffState* state);
// Rows of a strip (the last strip of a plane may hold fewer).
uint32_t RowsInStrip(const PixIO2Image* image, const TiffState* state, uint32_t strip);

// A resolution as a 32-bit rational (continued fraction of its fraction).
void ToRational(double value, uint32_t out[2]);

bool IsCompression_TIFF(PixIO2Image* image, uint32_t compression);
bool IsPhotometric_TIFF(PixIO2Image* image, int32_t photometric);
int32_t OpenRead_TIFF(PixIO2Image* image);
int32_t CloseRead_TIFF(PixIO2Image* image);
int32_t Read_TIFF(PixIO2Image* image, void* buffer, uint32_t count, uint32_t* done);
int32_t OpenWrite_TIFF(PixIO2Image* image);
int32_t InitWrite_TIFF(PixIO2Image* image);
int32_t Write_TIFF(PixIO2Image* image, const void* buffer, uint32_t count, uint32_t* done);
int32_t CloseWrite_TIFF(PixIO2Image* image);

} // namespace pixio2
