#include "platescope/colour_table.h"

#include <algorithm>

#include <sys/stat.h>

#include "pixio2/PixIO2.h"
#include "platescope/render.h"

namespace platescope {

namespace {

bool IsPrime(size_t n) {
    if (n < 2) return false;
    if (n % 2 == 0) return n == 2;
    for (size_t d = 3; d * d <= n; d += 2)
        if (n % d == 0) return false;
    return true;
}

// The table read through a second handle of the image library: the file
// opened as a TIFF, each entry one seek to index * 3 and a read of three
// bytes of its decoded data.
class LibrarySource : public ColourTableSource {
public:
    explicit LibrarySource(PixIO2Image* table) : table_(table) {}
    ~LibrarySource() override { PixIO2Destroy(table_); }
    LibrarySource(const LibrarySource&) = delete;
    LibrarySource& operator=(const LibrarySource&) = delete;

    int ReadEntry(uint32_t index, uint8_t rgb[3]) override {
        int err = PixIO2Seek(table_, static_cast<int32_t>(index * 3), PIXIO2_SEEK_SET);
        uint32_t got = 0;
        if (err == 0) err = PixIO2Read(table_, rgb, 3, &got);
        // Fewer bytes than an entry holds (a table that ends early) are no
        // colour: the entry counts as unreadable.
        if (err == 0 && got != 3) err = PIXIO2_E_PREMATURE_END;
        return err;
    }
    uint64_t TotalBytes() override { return PixIO2GetTotalBytes(table_); }
    void SetCacheMemory(uint64_t bytes) override { PixIO2SetCacheMemory(table_, bytes); }

private:
    PixIO2Image* table_;
};

} // namespace

ColourTable::ColourTable(std::unique_ptr<ColourTableSource> source, uint64_t cacheBytes)
    : source_(std::move(source)) {
    Resize(cacheBytes);
}

std::unique_ptr<ColourTable> ColourTable::Open(const std::string& path) {
    // Mends a hang: only a regular file is opened. The library's open of a
    // pipe with no writer waits without end, and the table is opened on the
    // window thread at the first CMYK image.
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return nullptr;
    PixIO2Image* table = PixIO2Create(nullptr, nullptr);
    if (!table) return nullptr;
    if (PixIO2OpenA(table, path.c_str(), 0x401, 1) != 0) {
        PixIO2Destroy(table);
        return nullptr;
    }
    PixIO2SetCacheMemory(table, 1048576);
    return std::make_unique<ColourTable>(std::make_unique<LibrarySource>(table), 1048576);
}

uint32_t ColourTable::Index(uint8_t c, uint8_t m, uint8_t y, uint8_t k) {
    return (uint32_t{c} >> 2) * 262144u + (uint32_t{m} >> 2) * 4096u + (uint32_t{y} >> 2) * 64u +
           (uint32_t{k} >> 2);
}

size_t ColourTable::BucketCountFor(uint64_t cacheBytes) {
    size_t n = static_cast<size_t>(cacheBytes / 36);
    if (n % 2 == 0) ++n;
    while (!IsPrime(n))
        n += 2;
    return n;
}

void ColourTable::Resize(uint64_t cacheBytes) {
    std::lock_guard<std::mutex> l(lock_);
    cacheBytes_ = std::max<uint64_t>(cacheBytes, 1048576);
    buckets_.assign(BucketCountFor(cacheBytes_), Bucket{});
}

uint64_t ColourTable::CacheBytes() const {
    std::lock_guard<std::mutex> l(lock_);
    return cacheBytes_;
}

size_t ColourTable::Buckets() const {
    std::lock_guard<std::mutex> l(lock_);
    return buckets_.size();
}

uint64_t ColourTable::Reads() const {
    std::lock_guard<std::mutex> l(lock_);
    return reads_;
}

uint64_t ColourTable::TotalBytes() {
    std::lock_guard<std::mutex> l(lock_);
    return source_->TotalBytes();
}

void ColourTable::SetSourceCacheMemory(uint64_t bytes) {
    std::lock_guard<std::mutex> l(lock_);
    source_->SetCacheMemory(bytes);
}

void ColourTable::Convert(uint8_t c, uint8_t m, uint8_t y, uint8_t k, uint8_t rgb[3]) {
    const uint32_t index = Index(c, m, y, k);
    std::lock_guard<std::mutex> l(lock_);
    Bucket& b = buckets_[index % buckets_.size()];
    for (uint32_t i = 0; i < b.count; ++i)
        if (b.index[i] == index) {
            rgb[0] = static_cast<uint8_t>(b.colour[i] >> 16);
            rgb[1] = static_cast<uint8_t>(b.colour[i] >> 8);
            rgb[2] = static_cast<uint8_t>(b.colour[i]);
            return;
        }
    ++reads_;
    if (source_->ReadEntry(index, rgb) != 0) {
        // An entry that cannot be read (past the end of a short table, a
        // damaged strip) falls back on the formula, uncached, instead of
        // failing the render or caching a wrong colour.
        CmykToRgb(c, m, y, k, rgb);
        return;
    }
    if (b.count == 4) {
        std::copy(b.index + 1, b.index + 4, b.index);
        std::copy(b.colour + 1, b.colour + 4, b.colour);
        b.count = 3;
    }
    b.index[b.count] = index;
    b.colour[b.count] = uint32_t{rgb[0]} << 16 | uint32_t{rgb[1]} << 8 | rgb[2];
    ++b.count;
}

CacheShares ShareCacheBudget(uint64_t budget, bool withTable, uint64_t tableTotalBytes) {
    const uint64_t reserve = 6ull << 20;
    CacheShares s;
    uint64_t main = budget > reserve ? budget - reserve : 0;
    if (withTable) {
        const uint64_t lut = std::min(tableTotalBytes, main * 20 / 100);
        main -= lut;
        s.tableCache = lut / 2;
        s.tableFile = lut / 2;
    }
    s.image = main;
    return s;
}

bool BudgetTrimNeedsWaiting(uint64_t budget, const CacheLoad& load) {
    const uint64_t reserve = 6ull << 20;
    const uint64_t slack = 1ull << 20;
    uint64_t used = load.imageUsed + reserve;
    if (load.withTable) used += load.tableCacheBytes + load.tableTotalBytes;
    // One strip of the image counts only beside the colour table; without
    // it the working memory stands alone.
    const uint64_t strip = load.withTable
                               ? load.imageTotalBytes / std::max<uint32_t>(1, load.strips) + reserve
                               : reserve;
    return used > budget && used - budget > slack && used > strip && used - strip > slack;
}

} // namespace platescope
