// Running out of memory inside the functions that convert or keep names:
// each answers with its code (2001, or no type for a guess) and keeps what
// it had, whichever allocation fails. The program's operator new fails on
// request: the k-th allocation of the calling thread from now on throws,
// for k = 0, 1, 2, ... until the call gets through.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <new>
#include <string>

#include "support/test_support.h"

namespace {

// Allocations of this thread still allowed before one fails; -1: no limit.
thread_local long g_allowed = -1;

void* Allocate(std::size_t size) {
    if (g_allowed == 0) throw std::bad_alloc();
    if (g_allowed > 0) --g_allowed;
    void* block = std::malloc(size ? size : 1);
    if (!block) throw std::bad_alloc();
    return block;
}

} // namespace

void* operator new(std::size_t size) {
    return Allocate(size);
}
void* operator new[](std::size_t size) {
    return Allocate(size);
}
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
void operator delete(void* block, std::size_t) noexcept {
    std::free(block);
}
void operator delete[](void* block, std::size_t) noexcept {
    std::free(block);
}

using namespace pixio2_test;

namespace {

constexpr long kMostAllocations = 100000;

// Runs `call` with the k-th allocation failing, k = 0, 1, ..., until it
// gives `done`. Every earlier answer must be `outOfMemory`, and `check`
// (what must hold after a refused call) is run after each. Returns the
// number of allocations the call needed.
long FailEachAllocation(const std::function<int32_t()>& call, int32_t done, int32_t outOfMemory,
                        const std::function<void()>& check, const std::string& what) {
    for (long k = 0; k < kMostAllocations; ++k) {
        g_allowed = k;
        int32_t result = -1;
        try {
            result = call();
        } catch (const std::bad_alloc&) {
            g_allowed = -1;
            ADD_FAILURE() << what << ": std::bad_alloc escaped at allocation " << k;
            return k;
        }
        g_allowed = -1;
        if (result == done) return k;
        EXPECT_EQ(result, outOfMemory) << what << " at allocation " << k;
        check();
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
        const long needed = FailEachAllocation(
            c.call, PIXIO2_OK, PIXIO2_E_NO_MEMORY,
            [&] {
                EXPECT_EQ(PixIO2IsOpen(image), 0) << c.what;
                EXPECT_EQ(PixIO2GetFileNameW(image), nullptr) << c.what;
            },
            c.what);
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
        ASSERT_EQ(c.reset(), PIXIO2_OK);
        FailEachAllocation(
            c.call, PIXIO2_OK, PIXIO2_E_NO_MEMORY, [] {}, c.what);
        EXPECT_EQ(c.call(), PIXIO2_OK) << c.what;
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
    for (const auto& c : cases) {
        const long needed = FailEachAllocation(
            c.call, PIXIO2_TYPE_JPEG, PIXIO2_TYPE_UNKNOWN, [] {}, c.what);
        EXPECT_GT(needed, 0) << c.what << " allocates";
    }
}

} // namespace
