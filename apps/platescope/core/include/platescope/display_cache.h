#pragma once
// The display cache: every display buffer a render job produced, with the
// geometry it was made for and how far its passes got, kept in a nameless
// temporary file so that a later job with the same geometry starts from it.
//
// Record layout (little-endian): u32 record length (this field up to the end
// of the packed data), u8 dead flag, a 48-byte header, u32 packed length,
// the packed data. Packed data: bytes other than 0xAA stand for themselves;
// AA 00, AA 01, AA 02 stand for one, two, three 0xAA; AA n b (n >= 3) for
// n + 1 bytes b.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platescope {

struct CacheKey {
    bool invert = false;
    uint8_t orientation = 0;
    int32_t scrollX = 0;
    int32_t scrollY = 0;
    double zoom = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    bool operator==(const CacheKey&) const = default;
};

struct CacheState {
    uint32_t step = 1;    // sub-samples per axis reached
    int32_t progress = 0; // row or column of the pass
    int32_t rowStep = 1;
};

#pragma pack(push, 1)
struct CacheHeader {
    uint8_t invert;
    uint8_t orientation;
    uint8_t reserved0[2];
    int32_t scrollX;
    int32_t scrollY;
    uint8_t reserved1[4];
    double zoom;
    uint32_t step;
    int32_t progress;
    int32_t rowStep;
    uint32_t width;
    uint32_t height;
    uint8_t reserved2[4];
};
#pragma pack(pop)
static_assert(sizeof(CacheHeader) == 48);
static_assert(sizeof(double) == 8);
inline constexpr uint32_t kRecordFixed = 4 + 1 + 48 + 4;

// Bytes of a display buffer of w by h pixels (B, G, R rows padded to 4).
size_t DisplayBufferBytes(uint32_t width, uint32_t height);

void PackBytes(const uint8_t* data, size_t size, std::vector<uint8_t>& out);
// Unpacks into exactly `size` bytes; false when the data is malformed,
// short or would overrun.
bool UnpackBytes(const uint8_t* packed, size_t packedSize, uint8_t* out, size_t size);

class DisplayCache {
public:
    // The largest file before it is discarded whole.
    static constexpr uint64_t kDefaultLimit = 1073741824ull;

    // Creates a nameless file in `folder` (the temporary folder when empty);
    // Valid() is false when it cannot be made.
    explicit DisplayCache(const std::string& folder = "", uint64_t limit = kDefaultLimit);
    ~DisplayCache();
    DisplayCache(const DisplayCache&) = delete;
    DisplayCache& operator=(const DisplayCache&) = delete;

    bool Valid() const { return fd_ >= 0; }
    // A live record with the key: its buffer into `buffer` (DisplayBufferBytes
    // of the key's size) and its state. False when there is none.
    bool Restore(const CacheKey& key, uint8_t* buffer, CacheState& state);
    // Writes the buffer and state under the key (reusing a matching record
    // when the packed data fits, else marking it dead and appending).
    bool Store(const CacheKey& key, const CacheState& state, const uint8_t* buffer);

    // For inspection.
    struct RecordInfo {
        uint64_t offset;
        uint32_t length;
        bool dead;
        CacheKey key;
    };
    std::vector<RecordInfo> Records() const;
    uint64_t FileSize() const;

private:
    static int MakeFile(const std::string& folder);
    bool ReadAt(uint64_t off, void* p, size_t n) const;
    bool WriteAt(uint64_t off, const void* p, size_t n);
    void CompactIfNeeded();

    std::string folder_;
    uint64_t limit_;
    int fd_ = -1;
};

} // namespace platescope
