// Running out of memory inside the functions that convert or keep names:
// each answers with its code (2001, or no type for a guess) and keeps what
// it had, whichever allocation fails. The program's operator new fails on
// request: the k-th allocation of the calling thread from now on throws,
// for k = 0, 1, 2, ... until the call gets through.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>

#include "platform/sync.h"
#include "rasdecode/rasdecode.h"
#include "support/test_support.h"

namespace {

// Allocations of this thread still allowed before one fails; -1: no limit.
thread_local long g_allowed = -1;

// Spends one unit of the thread's allowance per allocation. At 0 the count stays 0, so after the
// first refusal every further allocation of the thread throws too, until the limit is lifted. With
// 2 allowed, two calls succeed and the third and later ones throw. At -1 neither test applies and
// the count is left alone.
void* Allocate(std::size_t size) {
    if (g_allowed == 0) throw std::bad_alloc();
    if (g_allowed > 0) --g_allowed;
    // malloc(0) may return null, which would read as a failure here, so an empty request asks for
    // one byte.
    void* block = std::malloc(size ? size : 1);
    if (!block) throw std::bad_alloc();
    return block;
}

} // namespace

// Replacement operators must be global functions, which is why they stand between the two unnamed
// namespaces. The whole set is replaced together because a block from malloc must go back through
// free, whichever form of delete gets it.
void* operator new(std::size_t size) {
    return Allocate(size);
}
void* operator new[](std::size_t size) {
    return Allocate(size);
}
// Allocate reports failure by throwing, and an exception leaving a noexcept function ends the
// process, so it is turned into the null that callers of this form expect. Such a request uses up
// the allowance like any other.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return Allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return Allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
// The language calls this form only when a constructor throws inside a new (std::nothrow)
// expression.
void operator delete(void* block, const std::nothrow_t&) noexcept {
    std::free(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
    std::free(block);
}
void operator delete(void* block) noexcept {
    std::free(block);
}
void operator delete[](void* block) noexcept {
    std::free(block);
}
// Compilers with sized deallocation call this form when they know the size; free does not need it.
void operator delete(void* block, std::size_t) noexcept {
    std::free(block);
}
void operator delete[](void* block, std::size_t) noexcept {
    std::free(block);
}

using namespace pixio2_test;

namespace {

// Bounds the loop below, so that a call which never succeeds ends as a test failure and not as a
// hang.
constexpr long kMostAllocations = 100000;

// Runs `call` with the k-th allocation failing, k = 0, 1, ..., until it
// gives `done`. Every earlier answer must be `outOfMemory`, and `check`
// (what must hold after a refused call) is run after each. Returns the
// number of allocations the call needed.
long FailEachAllocation(const std::function<int32_t()>& call, int32_t done, int32_t outOfMemory,
                        const std::function<void()>& check, const std::string& what) {
    // The count returned is the k of the first success: a call that makes three allocations each
    // time is refused at k = 0, 1 and 2 and gets through at k = 3. State that a refused try leaves
    // behind carries over to the next, since the same objects are used again.
    for (long k = 0; k < kMostAllocations; ++k) {
        g_allowed = k;
        int32_t result = -1;
        try {
            result = call();
        } catch (const std::bad_alloc&) {
            // The limit must go before the failure is reported, because building the message
            // allocates and would throw in its turn.
            g_allowed = -1;
            ADD_FAILURE() << what << ": std::bad_alloc escaped at allocation " << k;
            return k;
        }
        // Lifted before the comparison and `check`, which may allocate themselves and must not be
        // counted as part of the call.
        g_allowed = -1;
        if (result == done) return k;
        EXPECT_EQ(result, outOfMemory) << what << " at allocation " << k;
        check();
        // An answer that is neither code ends the run after one report; going on could repeat it
        // for each remaining k.
        if (result != outOfMemory) return k;
    }
    ADD_FAILURE() << what << " never got through";
    return kMostAllocations;
}

TEST(OutOfMemory, OpeningGives2001AndLeavesTheImageClosed) {
    TempDir dir;
    const std::string raw = dir.file("page.mem");
    WriteFile(raw, Bytes(640));
    const std::string written = dir.file("out.tif");
    const std::wstring rawW(raw.begin(), raw.end()); // the temp path is ASCII
    Image image;
    const struct {
        const char* what;
        std::function<int32_t()> call;
    } cases[] = {
        {"PixIO2OpenA read", [&] { return PixIO2OpenA(image, raw.c_str(), PIXIO2_MODE_READ, 0); }},
        {"PixIO2Open read", [&] { return PixIO2Open(image, raw.c_str(), PIXIO2_MODE_READ, 0); }},
        {"PixIO2OpenW read", [&] { return PixIO2OpenW(image, rawW.c_str(), PIXIO2_MODE_READ, 0); }},
        {"PixIO2OpenExA read",
         [&] { return PixIO2OpenExA(image, raw.c_str(), PIXIO2_MODE_READ, 0, nullptr); }},
        {"PixIO2OpenA write",
         [&] { return PixIO2OpenA(image, written.c_str(), PIXIO2_MODE_WRITE, PIXIO2_TYPE_TIFF); }},
    };
    for (const auto& c : cases) {
        // One image serves all the cases. Each refused open has to leave it closed and without a
        // name, or the next try would start from an image already half open.
        const long needed = FailEachAllocation(
            c.call, PIXIO2_OK, PIXIO2_E_NO_MEMORY,
            [&] {
                EXPECT_EQ(PixIO2IsOpen(image), 0) << c.what;
                EXPECT_EQ(PixIO2GetFileNameW(image), nullptr) << c.what;
            },
            c.what);
        // Guards the test itself: if the call made no allocation through the replaced operator, it
        // would succeed at k = 0 and no refusal would have been tried.
        EXPECT_GT(needed, 0) << c.what << " allocates";
        EXPECT_EQ(PixIO2IsOpen(image), 1) << c.what;
        (void)PixIO2Close(image); // the TIFF written has no lines: 2079
    }
}

TEST(OutOfMemory, CacheFoldersGive2001) {
    TempDir kept, wanted;
    const std::wstring wantedW(wanted.path().begin(), wanted.path().end());
    Image image;
    const struct {
        const char* what;
        std::function<int32_t()> call;
        std::function<int32_t()> reset;
    } cases[] = {
        {"PixIO2SetCacheFolderA",
         [&] { return PixIO2SetCacheFolderA(image, wanted.path().c_str()); },
         [&] { return PixIO2SetCacheFolderA(image, kept.path().c_str()); }},
        {"PixIO2SetCacheFolder", [&] { return PixIO2SetCacheFolder(image, wanted.path().c_str()); },
         [&] { return PixIO2SetCacheFolderA(image, kept.path().c_str()); }},
        {"PixIO2SetCacheFolderW", [&] { return PixIO2SetCacheFolderW(image, wantedW.c_str()); },
         [&] { return PixIO2SetCacheFolderA(image, kept.path().c_str()); }},
        {"PixIO2SetDefaultCacheFolderA",
         [&] { return PixIO2SetDefaultCacheFolderA(wanted.path().c_str()); },
         [&] { return PixIO2SetDefaultCacheFolderA(kept.path().c_str()); }},
        {"PixIO2SetDefaultCacheFolderW",
         [&] { return PixIO2SetDefaultCacheFolderW(wantedW.c_str()); },
         [&] { return PixIO2SetDefaultCacheFolderA(kept.path().c_str()); }},
    };
    for (const auto& c : cases) {
        // Puts the other folder in place first, so that the call under test has a real change to
        // make.
        ASSERT_EQ(c.reset(), PIXIO2_OK);
        // Nothing is checked between the tries; the helper still demands the memory code for each
        // refusal.
        FailEachAllocation(
            c.call, PIXIO2_OK, PIXIO2_E_NO_MEMORY, [] {}, c.what);
        // Once more without a limit, now with the wanted folder already set: the earlier refusals
        // must not keep the call from working.
        EXPECT_EQ(c.call(), PIXIO2_OK) << c.what;
    }
}

// What the format setters may change, to see that a refused one changed
// nothing.
struct Format {
    uint32_t width, height, bits, samples, planes, bytesPerLine;
    int32_t multiplane, aligned;
    uint64_t total;
    // Compares member by member, so a field added here is compared too, provided FormatOf fills
    // it.
    bool operator==(const Format&) const = default;
};

// The values are matched to the members of Format by position; a change of order in one must be
// made in the other.
Format FormatOf(PixIO2Image* image) {
    return {PixIO2GetWidthPixels(image),    PixIO2GetHeightPixels(image),
            PixIO2GetBitsPerSample(image),  PixIO2GetSamplesPerPixel(image),
            PixIO2GetPlanesPerPixel(image), PixIO2GetBytesPerLine(image),
            PixIO2GetMultiplane(image),     PixIO2Get32BitAligned(image),
            PixIO2GetTotalBytes(image)};
}

TEST(OutOfMemory, FormatSettersGive2001AndLeaveTheFormat) {
    TempDir dir;
    Image image;
    ASSERT_EQ(PixIO2OpenA(image, dir.file("f.tif").c_str(), PIXIO2_MODE_WRITE, PIXIO2_TYPE_TIFF),
              0);
    // An ASSERT inside this lambda returns from the lambda only, so a failure here is reported but
    // the test goes on.
    const auto baseline = [&] {
        ASSERT_EQ(PixIO2SetWidthPixels(image, 100), 0);
        ASSERT_EQ(PixIO2SetHeightPixels(image, 10), 0);
        ASSERT_EQ(PixIO2SetBitsPerSample(image, 8), 0);
        ASSERT_EQ(PixIO2SetSamplesPerPixel(image, 2), 0);
        ASSERT_EQ(PixIO2SetMultiplane(image, 0), 0);
        // At 100 dots per inch the 3.0 inches used below come to 300 pixels, which differs from
        // both the width of 100 and the height of 10 set here.
        ASSERT_EQ(PixIO2SetResolutionDPI(image, 100, 100), 0);
    };
    const struct {
        const char* what;
        std::function<int32_t()> call;
    } cases[] = {
        {"PixIO2SetWidthPixels", [&] { return PixIO2SetWidthPixels(image, 200); }},
        {"PixIO2SetWidth", [&] { return PixIO2SetWidth(image, PIXIO2_UNIT_INCH, 3.0); }},
        {"PixIO2SetHeightPixels", [&] { return PixIO2SetHeightPixels(image, 20); }},
        {"PixIO2SetHeight", [&] { return PixIO2SetHeight(image, PIXIO2_UNIT_INCH, 3.0); }},
        {"PixIO2SetBitsPerSample", [&] { return PixIO2SetBitsPerSample(image, 1); }},
        {"PixIO2SetSamplesPerPixel", [&] { return PixIO2SetSamplesPerPixel(image, 4); }},
        {"PixIO2SetMultiplane", [&] { return PixIO2SetMultiplane(image, 1); }},
    };
    for (const auto& c : cases) {
        // Undoes what the case before changed, so that each setter starts from the same format and
        // its value differs from the one in force.
        baseline();
        const Format before = FormatOf(image);
        const long needed = FailEachAllocation(
            c.call, PIXIO2_OK, PIXIO2_E_NO_MEMORY,
            [&] { EXPECT_TRUE(FormatOf(image) == before) << c.what << " changed the format"; },
            c.what);
        EXPECT_GT(needed, 0) << c.what << " allocates";
        // The call that got through must have changed something; otherwise the unchanged format
        // after each refusal would prove nothing.
        EXPECT_FALSE(FormatOf(image) == before) << c.what;
    }
}

// A raw bitmap open for reading takes a width (its height follows) and the
// alignment; refused for memory, neither changes anything.
TEST(OutOfMemory, ReadSideFormatChangesGive2001AndLeaveTheFormat) {
    TempDir dir;
    const std::string raw = dir.file("page.mem");
    WriteFile(raw, Bytes(640));
    Image image;
    ASSERT_EQ(PixIO2OpenA(image, raw.c_str(), PIXIO2_MODE_READ, PIXIO2_TYPE_RAW_BITMAP), 0);
    Bytes line(32);
    // Moves the position off the start, so that a refused change which rewound the image would
    // show in the check on PixIO2Tell.
    ASSERT_EQ(PixIO2ReadLine(image, line.data()), 0);
    const struct {
        const char* what;
        std::function<int32_t()> call;
    } cases[] = {
        {"PixIO2SetWidthPixels", [&] { return PixIO2SetWidthPixels(image, 100); }},
        {"PixIO2Set32BitAligned", [&] { return PixIO2Set32BitAligned(image, 1); }},
    };
    // The cases build on each other: the alignment is applied to the width of 100 set by the
    // first, and the values after the loop depend on both.
    for (const auto& c : cases) {
        const Format before = FormatOf(image);
        const int32_t line = static_cast<int32_t>(PixIO2Tell(image) / before.bytesPerLine);
        const long needed = FailEachAllocation(
            c.call, PIXIO2_OK, PIXIO2_E_NO_MEMORY,
            [&] {
                EXPECT_TRUE(FormatOf(image) == before) << c.what << " changed the format";
                // The position is compared in whole lines, using the line size from before the
                // call, which a refusal must leave in force.
                EXPECT_EQ(PixIO2Tell(image) / before.bytesPerLine, uint32_t(line)) << c.what;
            },
            c.what);
        EXPECT_GT(needed, 0) << c.what << " allocates";
        EXPECT_FALSE(FormatOf(image) == before) << c.what;
    }
    // A line of 100 one-bit pixels takes 13 bytes, so 640 bytes give 49 whole lines and the last 3
    // bytes are left over. Aligning then rounds 13 up to 16 bytes a line, while the height stays
    // at the 49 lines found before.
    EXPECT_EQ(PixIO2GetHeightPixels(image), 640u / 13);
    EXPECT_EQ(PixIO2GetBytesPerLine(image), 16u);
}

// A queued read refused for memory gives 2001 and queues nothing: the next
// request reads from where the refused one would have.
TEST(OutOfMemory, QueuedReadsGive2001AndQueueNothing) {
    TempDir dir;
    const std::string raw = dir.file("page.mem");
    Bytes data(640);
    // Makes the offset of a read visible: byte 0 is 1, byte 32 is 225 and byte 64 is 449 mod 256 =
    // 193, so a block taken from the wrong place does not match.
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 7 + 1);
    WriteFile(raw, data);
    Image image;
    ASSERT_EQ(PixIO2OpenA(image, raw.c_str(), PIXIO2_MODE_READ, PIXIO2_TYPE_RAW_BITMAP), 0);
    // The platform makes the lock behind its events on their first use in
    // the process; that one allocation is the platform's, not the library's.
    plat::Event(false, false).reset();
    for (uint32_t request = 0; request < 2; ++request) {
        // The event, the completion and the buffer are made before the limit is set, so their own
        // allocations are not counted. They last for one pass only, so the result is collected
        // before the pass ends.
        plat::Event event(true, false);
        plat::Completion completion;
        completion.event = &event;
        Bytes buffer(32);
        const std::string what = "PixIO2ReadEx " + std::to_string(request);
        const long needed =
            FailEachAllocation([&] { return PixIO2ReadEx(image, buffer.data(), 32, &completion); },
                               PIXIO2_OK, PIXIO2_E_NO_MEMORY, [] {}, what);
        // Only the first request is required to allocate; a later one may manage without.
        if (request == 0) {
            EXPECT_GT(needed, 0) << what << " allocates";
        }
        uint32_t done = 0;
        ASSERT_EQ(PixIO2GetOverlappedResult(image, &completion, &done, 1), 0) << what;
        EXPECT_EQ(done, 32u);
        // Had a refused try moved the position on by 32 bytes, request 0 would begin with 225 and
        // not with 1.
        EXPECT_EQ(buffer, Bytes(data.begin() + 32 * request, data.begin() + 32 * (request + 1)))
            << what;
    }
}

// An allocation routine that fails on request and counts what is held.
long g_routineAllowed = -1;
// Blocks handed out less blocks returned; it must be back at 0 once the image is destroyed.
long g_blocksHeld = 0;

// Keeps the same count as Allocate but answers null where that one throws. Only blocks really
// obtained are counted as held.
void* CountedAlloc(uint32_t size) {
    if (g_routineAllowed == 0) return nullptr;
    if (g_routineAllowed > 0) --g_routineAllowed;
    void* block = std::malloc(size ? size : 1);
    if (block) ++g_blocksHeld;
    return block;
}

// A null block was never counted, so it must not lower the count.
void CountedFree(void* block, uint32_t) {
    if (block) --g_blocksHeld;
    std::free(block);
}

// The first write sets up the handler and makes the line data pool. When the
// image's routine fails part of the way, the write gives 2001; a write that
// follows sets up nothing twice, the file comes out whole and everything is
// given back.
TEST(OutOfMemory, AFirstWriteRefusedForMemorySetsUpOnce) {
    TempDir dir;
    const std::string name = dir.file("w.tif");
    g_blocksHeld = 0;
    PixIO2Image* image = PixIO2Create(CountedAlloc, CountedFree);
    ASSERT_NE(image, nullptr);
    ASSERT_EQ(PixIO2OpenA(image, name.c_str(), PIXIO2_MODE_WRITE, PIXIO2_TYPE_TIFF), 0);
    ASSERT_EQ(PixIO2SetWidthPixels(image, 64), 0);
    ASSERT_EQ(PixIO2SetHeightPixels(image, 4), 0);
    ASSERT_EQ(PixIO2SetBitsPerSample(image, 8), 0);
    ASSERT_EQ(PixIO2SetResolutionDPI(image, 100, 100), 0);
    int32_t result = PIXIO2_E_NO_MEMORY;
    long k = 0;
    // k also goes up after the try that succeeds. A write that needs no block succeeds at k = 0
    // and leaves with k = 1, so the k > 1 asked for below means that at least one try was refused.
    for (; k < 1000 && result == PIXIO2_E_NO_MEMORY; ++k) {
        g_routineAllowed = k;
        result = PixIO2WriteLine(image, PatternLine(0, 0, 64).data());
        g_routineAllowed = -1;
    }
    ASSERT_EQ(result, 0) << "at allocation " << k;
    EXPECT_GT(k, 1) << "the first write allocates through the image's routine";
    for (uint32_t y = 1; y < 4; ++y)
        ASSERT_EQ(PixIO2WriteLine(image, PatternLine(y, 0, 64).data()), 0);
    // Destroying the image comes before both the count and the decoding: the blocks are due back
    // only then, and libtiff needs the finished file.
    EXPECT_EQ(PixIO2Destroy(image), 0);
    EXPECT_EQ(g_blocksHeld, 0) << "blocks of the image's routine not given back";
    const std::vector<Bytes> lines = DecodeWithLibtiff(name);
    ASSERT_EQ(lines.size(), 4u);
    for (uint32_t y = 0; y < 4; ++y)
        EXPECT_EQ(lines[y], PatternLine(y, 0, 64)) << "line " << y;
}

// A Compose Raster page of two 8-bit planes, each a spot separation.
void WriteRasterPage(const std::string& name) {
    using namespace rasdecode;
    // Copies the four bytes in the machine's own order; memcpy also allows offsets that are not
    // aligned for a uint32_t.
    const auto put = [](Bytes& b, uint32_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); };
    // Starting from zeros leaves each field not set below at 0 and the rest of each text area
    // empty.
    Bytes file(kHeaderSize, 0);
    std::memcpy(file.data(), kMagic, 4);
    put(file, kFieldVersion, 1);
    put(file, kFieldWidth, 9);
    put(file, kFieldHeight, 6);
    put(file, kFieldColourType, 6);
    put(file, kFieldBits, 8);
    put(file, kFieldPlanes, 2);
    put(file, kFieldXResolution, 1200);
    put(file, kFieldYResolution, 600);
    std::strcpy(reinterpret_cast<char*>(file.data() + kFieldDescription), "Proof page");
    std::strcpy(reinterpret_cast<char*>(file.data() + kFieldColourSpace), "DeviceCMYK");
    put(file, kFieldSeparationCount, 2);
    // The separation records follow the header directly, one per plane, each with its name at the
    // start and its index at offset 64.
    for (uint32_t i = 0; i < 2; ++i) {
        Bytes record(kSeparationSize, 0);
        std::strcpy(reinterpret_cast<char*>(record.data()), i ? "Spot Green" : "Spot Orange");
        put(record, 64, i);
        put(record, 68, 0xFF8000);
        file.insert(file.end(), record.begin(), record.end());
    }
    // The planes are stored one after the other: six lines of 9 bytes for plane 0, then the same
    // for plane 1, 108 bytes in all.
    for (uint32_t plane = 0; plane < 2; ++plane)
        for (uint32_t y = 0; y < 6; ++y) {
            const Bytes line = PatternLine(y, plane, 9);
            file.insert(file.end(), line.begin(), line.end());
        }
    WriteFile(name, file);
}

// The narrow page description, made on its first request, is null while
// memory runs out and whole once it can be made.
TEST(OutOfMemory, NarrowPageHeadersAreNullUntilTheyCanBeMade) {
    TempDir dir;
    const std::string name = dir.file("page.ras");
    WriteRasterPage(name);
    Image image;
    ASSERT_EQ(PixIO2OpenA(image, name.c_str(), PIXIO2_MODE_READ, 0), 0);
    ASSERT_EQ(PixIO2GetType(image), PIXIO2_TYPE_RASTER);
    const HeaderTextA* header = nullptr;
    // The order matters: PixIO2GetRASHeaderA comes first and pays for the copy, and
    // PixIO2GetRASHeader then has to find it made.
    for (const auto& get : {PixIO2GetRASHeaderA, PixIO2GetRASHeader}) {
        const long needed = FailEachAllocation(
            [&] {
                // The helper compares codes, so a null header is translated into the memory code.
                // The pointer is kept outside the lambda for the checks on its contents.
                header = get(image);
                return header ? PIXIO2_OK : PIXIO2_E_NO_MEMORY;
            },
            PIXIO2_OK, PIXIO2_E_NO_MEMORY, [] {}, "PixIO2GetRASHeaderA");
        ASSERT_NE(header, nullptr);
        EXPECT_STREQ(header->Text, "Proof page");
        ASSERT_EQ(header->SeparationCount, 2);
        EXPECT_STREQ(header->Separations[0].ColorantName, "Spot Orange");
        EXPECT_STREQ(header->Separations[1].ColorantName, "Spot Green");
        if (get == PixIO2GetRASHeaderA) {
            EXPECT_GT(needed, 0) << "the first request makes the copy";
        } else {
            EXPECT_EQ(needed, 0) << "later requests hand out the copy kept";
        }
    }
}

TEST(OutOfMemory, GuessingATypeGivesNoType) {
    const struct {
        const char* what;
        std::function<int32_t()> call;
    } cases[] = {
        {"PixIO2GuessTypeA", [] { return PixIO2GuessTypeA("/some/folder/page.JPEG"); }},
        {"PixIO2GuessType", [] { return PixIO2GuessType("/some/folder/page.JPEG"); }},
        {"PixIO2GuessTypeW", [] { return PixIO2GuessTypeW(L"/some/folder/page.JPEG"); }},
    };
    // Here a refusal shows as the unknown type, not as 2001, so the helper is given that as the
    // answer to expect until the JPEG type comes back. The extension in capitals must be
    // recognised as well.
    for (const auto& c : cases) {
        const long needed = FailEachAllocation(
            c.call, PIXIO2_TYPE_JPEG, PIXIO2_TYPE_UNKNOWN, [] {}, c.what);
        EXPECT_GT(needed, 0) << c.what << " allocates";
    }
}

} // namespace
