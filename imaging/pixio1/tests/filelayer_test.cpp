// The TIFF file layer's cache set-up and fills, driven directly on a header.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "KxDBWIN.h"
#include "KxImageInternal.h"
#include "platform/sync.h"

using namespace pixio1;

namespace {

std::string g_log;
void CaptureTiffLog(const char*, const char* text) {
    g_log += text;
}

// The common debug log captured for the test's lifetime.
struct LogCapture {
    LogCapture() {
        g_log.clear();
        kxsup::KxDBRegisterCallbacks(CaptureTiffLog, nullptr, nullptr, nullptr);
        kxsup::KxDBSetLevel(10);
    }
    ~LogCapture() { kxsup::KxDBRegisterCallbacks(nullptr, nullptr, nullptr, nullptr); }
};

// A header as the first open leaves it: no cache yet, 512-byte sectors.
struct Header {
    KxImageHeaderT h{};
    Header() {
        h.tif.handle = kxsup::kKxInvalidHandle;
        h.sectorSize = 512;
    }
    ~Header() { TiffClose(&h, false); }
};

alignas(4096) uint8_t g_buffer[8192];

} // namespace

// A caller's buffer: the cache is its sector-aligned part; a second cache
// set-up on the same header is refused.
TEST(CallersCache, AlignedPartAndAlreadyExists) {
    const struct {
        uint32_t skew, size, usable;
    } cases[] = {
        {0, 1024, 1024}, {16, 1040, 512}, {16, 1519, 512}, {16, 1520, 1024}, {0, 4096, 4096}};
    for (const auto& c : cases) {
        LogCapture log;
        Header header;
        TiffOpenArgs args{&header.h,         kTiffCacheOnly, nullptr, c.size,
                          g_buffer + c.skew, nullptr,        nullptr};
        ASSERT_EQ(TiffOpen("unused.tif", &args), 0) << c.skew << " " << c.size << g_log;
        EXPECT_EQ(header.h.singleBuffer, 1);
        EXPECT_EQ(header.h.cacheA.buffer, g_buffer + (c.skew ? 512 : 0));
        EXPECT_EQ(header.h.cacheA.size, c.usable);
        // The same header given a cache again.
        EXPECT_EQ(TiffOpen("unused.tif", &args), 20);
        EXPECT_NE(g_log.find("TiffOpen Cache already exists\r\n"), std::string::npos) << g_log;
    }
}

TEST(CallersCache, NoWholeSectorAfterAlignmentFailsWithItsMessage) {
    LogCapture log;
    Header header;
    TiffOpenArgs args{&header.h, kTiffCacheOnly, nullptr, 1000, g_buffer + 16, nullptr, nullptr};
    EXPECT_EQ(TiffOpen("unused.tif", &args), 20);
    EXPECT_EQ(g_log.rfind("CreateCacheBuffer Requeseted Cache size 1000 too small\r\n", 0), 0u)
        << g_log;
    EXPECT_EQ(header.h.cacheA.buffer, nullptr);
}

namespace {

// A 3000-byte file of a known pattern, opened on the header with one
// 1024-byte cache.
struct FileHeader : Header {
    std::vector<uint8_t> bytes;
    explicit FileHeader(bool readAhead) {
        const char* dir = std::getenv("TEST_TMPDIR");
        const std::string path = std::string(dir ? dir : "/tmp") + "/pixio1_filelayer.bin";
        for (uint32_t i = 0; i < 3000; ++i)
            bytes.push_back(static_cast<uint8_t>(i * 7 + i / 256));
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        h.file = new plat::File;
        EXPECT_TRUE(h.file->open(path, plat::FileAccess::read, plat::FileCreate::open_existing));
        EXPECT_EQ(CreateCacheBuffer(&h.cacheA, 1024, 512, nullptr), 0);
        h.cacheA.readAhead = readAhead;
        if (readAhead) {
            h.cacheEvent = new plat::Event(true, false);
            h.cacheA.waits[0] = h.cacheEvent;
            h.cacheA.waitCount = 1;
        }
    }
    std::vector<uint8_t> cached() const {
        const KxCacheDescT& c = h.cacheA;
        return {c.buffer, c.buffer + (c.end - c.start)};
    }
    std::vector<uint8_t> file(uint64_t from, uint64_t to) const {
        return {bytes.begin() + long(from), bytes.begin() + long(to)};
    }
};

} // namespace

// With read-ahead a fill is left in flight holding the block requested, and
// the next call collects it; without it the fill is collected at once. A
// fill that reads nothing gives 2007 either way.
TEST(UpdateCache, ReadAheadLeavesTheFillInFlight) {
    FileHeader f(true);
    KxCacheDescT& a = f.h.cacheA;
    ASSERT_EQ(updateCache(&f.h, &a, 0), 0);
    EXPECT_EQ(a.pending, 1);
    EXPECT_EQ(a.start, 0u);
    EXPECT_EQ(a.end, 1024u);
    ASSERT_EQ(updateCache(&f.h, &a, 0), 0); // collects; the block is valid
    EXPECT_EQ(a.pending, 0);
    EXPECT_EQ(f.cached(), f.file(0, 1024));

    a.start = a.end; // consumed
    ASSERT_EQ(updateCache(&f.h, &a, 2048), 0);
    EXPECT_EQ(a.pending, 1);
    EXPECT_EQ(a.end, 3072u); // as requested until collected
    ASSERT_EQ(updateCache(&f.h, &a, 2048), 0);
    EXPECT_EQ(a.pending, 0);
    EXPECT_EQ(a.end, 3000u);
    EXPECT_EQ(f.cached(), f.file(2048, 3000));

    a.start = a.end;
    EXPECT_EQ(updateCache(&f.h, &a, 3072), 2007);
    EXPECT_EQ(a.pending, 0);
    EXPECT_EQ(a.start, a.end);
}

TEST(UpdateCache, WithoutReadAheadTheFillIsCollectedAtOnce) {
    FileHeader f(false);
    KxCacheDescT& a = f.h.cacheA;
    ASSERT_EQ(updateCache(&f.h, &a, 1024), 0);
    EXPECT_EQ(a.pending, 0);
    EXPECT_EQ(f.cached(), f.file(1024, 2048));
    a.start = a.end;
    EXPECT_EQ(updateCache(&f.h, &a, 3584), 2007);
    EXPECT_EQ(a.pending, 0);
}
