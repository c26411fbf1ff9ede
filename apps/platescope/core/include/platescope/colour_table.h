#pragma once
// The CMYK colour table: 64 x 64 x 64 x 64 entries of R, G, B addressed by
// the top six bits of each ink, read one entry at a time from an image file
// and kept in a small hash cache (buckets of four pairs, the oldest pair
// dropped from a full bucket).
//
// The hash cache is a speed choice and nothing more: each entry costs a seek
// and a three-byte read through the image library, and the pixels of a page
// repeat few inks. It never changes a colour (a hit gives what reading the
// entry gives); its size follows the memory budget, and a resize empties it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platescope {

// Where the entries come from.
class ColourTableSource {
public:
    virtual ~ColourTableSource() = default;
    // The three bytes at entry `index`; 0 or an error code.
    virtual int ReadEntry(uint32_t index, uint8_t rgb[3]) = 0;
    virtual uint64_t TotalBytes() = 0;
    virtual void SetCacheMemory(uint64_t bytes) = 0;
};

inline constexpr uint32_t kColourTableEntries = 64u * 64u * 64u * 64u;
inline constexpr const char* kColourTableFile = "platescope-cmyk.tif";

class ColourTable {
public:
    explicit ColourTable(std::unique_ptr<ColourTableSource> source, uint64_t cacheBytes = 1048576);
    // The table in the file at `path`, opened through a handle of its own
    // as a TIFF whatever its name (its decoded bytes are the entries in
    // index order); null when the library cannot open it or it is not a
    // regular file. A table with fewer entries than it should hold, or one
    // cut short, still opens: an entry that cannot be read is converted with
    // the formula (Convert).
    static std::unique_ptr<ColourTable> Open(const std::string& path);

    static uint32_t Index(uint8_t c, uint8_t m, uint8_t y, uint8_t k);
    // The smallest prime not below cacheBytes / 36 made odd.
    static size_t BucketCountFor(uint64_t cacheBytes);

    void Convert(uint8_t c, uint8_t m, uint8_t y, uint8_t k, uint8_t rgb[3]);
    // Resizes the cache (to at least 1 MB), discarding what it held.
    void Resize(uint64_t cacheBytes);
    uint64_t CacheBytes() const;
    size_t Buckets() const;
    uint64_t TotalBytes();
    void SetSourceCacheMemory(uint64_t bytes);
    // Entries read from the source so far.
    uint64_t Reads() const;

private:
    struct Bucket {
        uint32_t count;
        uint32_t index[4];
        uint32_t colour[4]; // R << 16 | G << 8 | B
    };
    static_assert(sizeof(Bucket) == 36);

    mutable std::mutex lock_;
    std::unique_ptr<ColourTableSource> source_;
    uint64_t cacheBytes_ = 0;
    std::vector<Bucket> buckets_;
    uint64_t reads_ = 0;
};

// How the memory budget is shared between the image's cache and the colour
// table (its hash cache and its file's cache).
struct CacheShares {
    uint64_t image = 0;
    uint64_t tableCache = 0;
    uint64_t tableFile = 0;
};
CacheShares ShareCacheBudget(uint64_t budget, bool withTable, uint64_t tableTotalBytes);

// What the caches hold when a budget is applied: the image's cache in use,
// the image's decoded size and strip count, and with the colour table its
// hash cache and its file's decoded size.
struct CacheLoad {
    uint64_t imageUsed = 0;
    uint64_t imageTotalBytes = 0;
    uint32_t strips = 1;
    bool withTable = false;
    uint64_t tableCacheBytes = 0;
    uint64_t tableTotalBytes = 0;
};
// True when applying `budget` trims enough to show the wait cursor: what is
// in use (6 MB of working memory included) exceeds both the budget and one
// strip of the image (with those 6 MB) by more than 1 MB each.
bool BudgetTrimNeedsWaiting(uint64_t budget, const CacheLoad& load);

} // namespace platescope
