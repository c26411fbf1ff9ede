// The raster decoder stand-in: parses the header of its own raster format,
// fills the caller's records and hands out one decoded line per call.
#include "rasdecode/rasdecode.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

// Decodes raster files behind four C entry points that pass the decoder around as an opaque
// pointer. Creating an object makes Open check the whole header and size the line buffer, then
// hands out addresses that point into the object itself. Each output call runs DecodeLine once and
// copies its result to the caller. The file position and the count of lines left are the only
// progress kept, so lines come strictly forward and planes follow one another without a marker.
// Closing the object ends the life of the records too.
#define RASDECODE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using namespace rasdecode;

// Offsets of the caller's records.
enum : std::size_t {
    kInfoXResolution = 24,
    kInfoYResolution = 28,
    kInfoInvert = 32,
    kInfoWidth = 60,
    kInfoHeight = 64,
    kInfoFirstValue = 76,
    kInfoSecondValue = 80,
    kInfoDescription = 84,
    kInfoColourType = 340,
    kInfoByteSwap = 412,
    kColourBits = 0,
    kColourPlanes = 2,
    kColourCmyk = 28,
    kColourSpace = 44,
};

// Limits width and height alike, so the longest line, four 8-bit samples per pixel, stays at 4
// MiB.
constexpr uint32_t kLargest = 1u << 20;
constexpr uint32_t kMaxSeparations = 64;

// Builds the value from single bytes, low byte first, so the host's byte order and the pointer's
// alignment don't matter: 44, 1, 0, 0 gives 300.
uint32_t Get32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Owns the open file and the memory of all three records; the caller holds raw pointers to them,
// so the separations vector must not be resized once Open has returned.
struct Decoder {
    std::FILE* file = nullptr;
    uint32_t coding = 0;
    uint64_t lineBytes = 0;
    // Counts the lines of all planes together: height 40 with 3 planes starts at 120.
    uint64_t linesLeft = 0;
    std::vector<uint8_t> line;
    uint8_t info[kInfoRecordSize] = {};
    uint8_t colour[kColourRecordSize] = {};
    std::vector<uint8_t> separations;

    ~Decoder() {
        if (file) std::fclose(file);
    }

    // One line into `line`; false at the end of the data or on damage.
    bool DecodeLine() {
        if (linesLeft == 0) return false;
        if (coding == 0) {
            if (std::fread(line.data(), 1, lineBytes, file) != lineBytes) return false;
        } else {
            uint64_t filled = 0;
            while (filled < lineBytes) {
                uint8_t pair[2];
                // A zero count would add nothing to the line, so it is treated as damage.
                if (std::fread(pair, 1, 2, file) != 2 || pair[0] == 0) return false;
                // A run may not cross into the next line. With 5-byte lines, the pairs (3,7) (2,0)
                // give 7 7 7 0 0, but a second pair with count 3 is refused because only 2 bytes
                // remain.
                if (pair[0] > lineBytes - filled) return false;
                std::memset(line.data() + filled, pair[1], pair[0]);
                filled += pair[0];
            }
        }
        --linesLeft;
        return true;
    }
};

void Put32(uint8_t* record, std::size_t offset, uint32_t value) {
    std::memcpy(record + offset, &value, 4);
}

// Samples per pixel and bits of a colour type; false for an unknown type.
bool Layout(uint32_t type, uint32_t bits, uint32_t planes, uint32_t* samples, uint32_t* depth,
            uint32_t* planeCount) {
    *planeCount = 1;
    switch (type) {
    case 0:
        *samples = 4, *depth = 8;
        return true;
    case 2:
        *samples = 1, *depth = 8;
        return true;
    case 3:
        *samples = 1, *depth = 1;
        return true;
    case 4:
        *samples = 3, *depth = 8;
        return true;
    case 6:
        // Only this type takes its depth and planes from the header; the others ignore those two
        // fields.
        if ((bits != 1 && bits != 8) || planes < 1 || planes > kMaxSeparations) return false;
        *samples = 1, *depth = bits, *planeCount = planes;
        return true;
    default:
        return false;
    }
}

std::unique_ptr<Decoder> Open(const char* fileName) {
    auto decoder = std::make_unique<Decoder>();
    decoder->file = std::fopen(fileName, "rb");
    // From here on, each early return destroys the decoder, whose destructor closes the file.
    if (!decoder->file) return nullptr;
    uint8_t header[kHeaderSize];
    if (std::fread(header, 1, kHeaderSize, decoder->file) != kHeaderSize) return nullptr;
    if (std::memcmp(header, kMagic, 4) != 0 || Get32(header + kFieldVersion) != 1) return nullptr;
    const uint32_t width = Get32(header + kFieldWidth);
    const uint32_t height = Get32(header + kFieldHeight);
    const uint32_t type = Get32(header + kFieldColourType);
    uint32_t samples = 0, depth = 0, planes = 0;
    // Checked before the sizes below are computed, as those allocate memory from these values.
    if (width < 1 || width > kLargest || height < 1 || height > kLargest ||
        !Layout(type, Get32(header + kFieldBits), Get32(header + kFieldPlanes), &samples, &depth,
                &planes))
        return nullptr;
    const uint32_t separationCount = Get32(header + kFieldSeparationCount);
    if (separationCount > kMaxSeparations) return nullptr;
    // Keeps at least one zeroed record, so the caller gets a readable address even when the file
    // lists no separations.
    decoder->separations.resize(std::max<uint32_t>(1, separationCount) * kSeparationSize);
    if (separationCount && std::fread(decoder->separations.data(), kSeparationSize, separationCount,
                                      decoder->file) != separationCount)
        return nullptr;
    decoder->coding = Get32(header + kFieldCoding);
    if (decoder->coding > 1) return nullptr;
    // Rounds bits up to bytes: 10 pixels of 1 bit need 2 bytes, which become 4 when the data are
    // stored swapped.
    decoder->lineBytes = (uint64_t{width} * samples * depth + 7) / 8;
    const uint32_t swap = Get32(header + kFieldByteSwap);
    if (swap == 1 || swap == 2) decoder->lineBytes = (decoder->lineBytes + 3) / 4 * 4;
    decoder->linesLeft = uint64_t{height} * planes;
    decoder->line.resize(decoder->lineBytes);

    uint8_t* info = decoder->info;
    std::memcpy(info + kInfoXResolution, header + kFieldXResolution, 4);
    std::memcpy(info + kInfoYResolution, header + kFieldYResolution, 4);
    std::memcpy(info + kInfoInvert, header + kFieldInvert, 4);
    Put32(info, kInfoWidth, width);
    Put32(info, kInfoHeight, height);
    std::memcpy(info + kInfoFirstValue, header + kFieldFirstValue, 4);
    std::memcpy(info + kInfoSecondValue, header + kFieldSecondValue, 4);
    std::memcpy(info + kInfoDescription, header + kFieldDescription, 256);
    // Forces an end to the text, since the file may fill all 256 bytes.
    info[kInfoDescription + 255] = 0;
    Put32(info, kInfoColourType, type);
    std::memcpy(info + kInfoByteSwap, header + kFieldByteSwap, 4);
    uint8_t* colour = decoder->colour;
    const uint16_t bits16 = static_cast<uint16_t>(depth);
    const uint16_t planes16 = static_cast<uint16_t>(planes);
    std::memcpy(colour + kColourBits, &bits16, 2);
    std::memcpy(colour + kColourPlanes, &planes16, 2);
    std::memcpy(colour + kColourCmyk, header + kFieldCmyk, 16);
    std::memcpy(colour + kColourSpace, header + kFieldColourSpace, 31);
    colour[kColourSpace + 31] = 0;
    return decoder;
}

} // namespace

RASDECODE_EXPORT void* CreateRasFileDecodeObj(const char* fileName, void** records) {
    if (!fileName || !records) return nullptr;
    std::unique_ptr<Decoder> decoder = Open(fileName);
    if (!decoder) return nullptr;
    records[0] = decoder->info;
    records[1] = decoder->colour;
    records[2] = decoder->separations.data();
    // Gives ownership to the caller; the object lives until CloseRasFileDecodeObj deletes it.
    return decoder.release();
}

RASDECODE_EXPORT int32_t RasFileOutputDecodedData(void* object, void* buffer, int32_t count) {
    auto* decoder = static_cast<Decoder*>(object);
    if (!decoder || !buffer || count < 0) return 0;
    if (!decoder->DecodeLine()) return 0;
    // A buffer shorter than the line gets only its start and the rest of that line is dropped;
    // with 12-byte lines and count 16, the last 4 bytes are zeroed.
    const uint64_t n = std::min<uint64_t>(decoder->lineBytes, static_cast<uint64_t>(count));
    std::memcpy(buffer, decoder->line.data(), n);
    std::memset(static_cast<uint8_t*>(buffer) + n, 0, static_cast<std::size_t>(count) - n);
    return count;
}

RASDECODE_EXPORT void CloseRasFileDecodeObj(void* object) {
    delete static_cast<Decoder*>(object);
}

RASDECODE_EXPORT int32_t RasFileSetColor(void*, int32_t) {
    return 0;
}
