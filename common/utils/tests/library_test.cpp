// The library frame: debug-print hook and level, interface tag, module handle
// and the entry object.
#include "KxLibrary.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "KxMagic.h"
#include "platform/module_self.h"

namespace {

struct HookCall {
    unsigned level;
    int mode;
    std::string text;
};
// Shared by all tests here; the fixture empties it before each one.
std::vector<HookCall> g_calls;

// The return value 7 differs from the 0 given without a hook, so a test can tell that KxDBprintf
// passes the hook's result on.
int RecordingHook(unsigned level, int mode, const char* text) {
    g_calls.push_back({level, mode, text});
    return 7;
}

class DebugPrint : public ::testing::Test {
protected:
    // Hook and level are process-wide, so each test starts from no hook and level 0, whatever ran
    // before.
    void SetUp() override {
        KxDBNewRegisterCallback(nullptr);
        KxDBSetLevel(0);
        g_calls.clear();
    }
    void TearDown() override { KxDBNewRegisterCallback(nullptr); }
};

TEST_F(DebugPrint, SilentWithoutHook) {
    EXPECT_EQ(KxDBprintf(0, 1, "nobody hears %d", 1), 0);
    EXPECT_TRUE(g_calls.empty());
}

TEST_F(DebugPrint, HookGetsLevelModeAndFormattedText) {
    // Registration returns the hook just installed, not the previous one.
    EXPECT_EQ(KxDBNewRegisterCallback(&RecordingHook), &RecordingHook);
    EXPECT_EQ(KxDBprintf(0, 1, "queue %d of %s", 42, "jobs"), 7);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].level, 0u);
    EXPECT_EQ(g_calls[0].mode, 1);
    EXPECT_EQ(g_calls[0].text, "queue 42 of jobs");

    KxDBNewRegisterCallback(nullptr);
    EXPECT_EQ(KxDBprintf(0, 1, "gone"), 0);
    EXPECT_EQ(g_calls.size(), 1u);
}

TEST_F(DebugPrint, LevelIsStoredButNotApplied) {
    EXPECT_EQ(KxDBSetLevel(3), 3u);
    EXPECT_EQ(KxDBGetLevel(), 3u);
    KxDBNewRegisterCallback(&RecordingHook);
    // Level 5 is above the stored level 3, and the text still reaches the hook.
    KxDBprintf(5, 2, "deep");
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].level, 5u);
    EXPECT_EQ(g_calls[0].mode, 2);
}

TEST_F(DebugPrint, LongTextIsCutToTheBuffer) {
    KxDBNewRegisterCallback(&RecordingHook);
    const std::string longText(5000, 'x');
    KxDBprintf(0, 1, "%s", longText.c_str());
    ASSERT_EQ(g_calls.size(), 1u);
    // Of the 5000 characters 2051 arrive; the rest is dropped without an error.
    EXPECT_EQ(g_calls[0].text, std::string(2051, 'x'));
}

TEST(Magic, SameTagForAnyIdentifier) {
    // The cast is needed because a bare nullptr has a type of its own, and the list elements must
    // all agree on const char*.
    for (const char* id : {"groundwork", "", "unknown", static_cast<const char*>(nullptr)}) {
        // Reset in each pass, so a tag left from the pass before cannot satisfy the check.
        uint64_t tag = 0;
        EXPECT_EQ(KxGetMagic(id, &tag), KxErrors::e_NoError);
        EXPECT_EQ(tag, KxMagic::kGroundwork);
    }
    EXPECT_EQ(KxGetMagic("x", nullptr), KxErrors::e_BadCommandLineArguments);
}

TEST(Magic, LoadersFindItByItsPlainName) {
    using MagicFn = KxErrors::KxErrorT (*)(const char*, uint64_t*);
    // Looking up the undecorated name succeeds only while the function is exported with C linkage.
    auto fn = reinterpret_cast<MagicFn>(dlsym(RTLD_DEFAULT, "KxGetMagic"));
    ASSERT_NE(fn, nullptr);
    uint64_t tag = 0;
    EXPECT_EQ(fn(nullptr, &tag), KxErrors::e_NoError);
    EXPECT_EQ(tag, KxMagic::kGroundwork);
}

TEST(ModuleHandle, IsTheLibraryThatHoldsTheCode) {
    KxModuleHandleT self = KxGetModuleHandle();
    ASSERT_NE(self, nullptr);
    EXPECT_EQ(self, plat::module_containing(reinterpret_cast<const void*>(&KxGetMagic)));
    // RecordingHook is compiled into the test program, so its module must differ from the
    // library's.
    EXPECT_NE(self, plat::module_containing(reinterpret_cast<const void*>(&RecordingHook)));

    int marker = 0;
    // Setting returns the handle that was in force before. The last call uses this to put the real
    // handle back, which the attachment test further down compares against.
    EXPECT_EQ(KxSetModuleHandle(&marker), self);
    EXPECT_EQ(KxGetModuleHandle(), &marker);
    EXPECT_EQ(KxSetModuleHandle(self), &marker);
}

// An entry object that counts its notifications.
class CountingEntry : public KxDllEntryC {
public:
    // An attachResult of 0 makes Attach fail without reaching the base class.
    explicit CountingEntry(bool perThread, int attachResult = 1)
        : KxDllEntryC(perThread), attachResult_(attachResult) {}
    int Attach() override {
        ++attaches;
        return attachResult_ ? KxDllEntryC::Attach() : 0;
    }
    int Detach() override {
        ++detaches;
        return KxDllEntryC::Detach();
    }
    int ThreadAttach() override {
        ++threadAttaches;
        return KxDllEntryC::ThreadAttach();
    }
    int ThreadDetach() override {
        ++threadDetaches;
        return KxDllEntryC::ThreadDetach();
    }
    // Atomic because the notification for an ending thread may arrive on that thread.
    std::atomic<int> attaches{0}, detaches{0}, threadAttaches{0}, threadDetaches{0};

private:
    int attachResult_;
};

TEST(EntryObject, NotificationsReachTheirOperations) {
    CountingEntry entry(false);
    int module = 0;
    EXPECT_EQ(KxDllEntry(entry, &module, KxDllProcessAttach), 1);
    EXPECT_EQ(entry.GetModuleHandle(), &module);
    EXPECT_EQ(entry.attaches, 1);
    // Process attach also counts as the thread attach of the loading thread.
    EXPECT_EQ(entry.threadAttaches, 1);
    EXPECT_EQ(KxDllEntry(entry, &module, KxDllThreadAttach), 1);
    EXPECT_EQ(KxDllEntry(entry, &module, KxDllThreadDetach), 1);
    // An unknown reason is accepted and changes none of the counters.
    EXPECT_EQ(KxDllEntry(entry, &module, 99), 1);
    EXPECT_EQ(KxDllEntry(entry, &module, KxDllProcessDetach), 1);
    // One attach came with process attach and one was explicit. The single detach was the explicit
    // one, so process detach adds none.
    EXPECT_EQ(entry.threadAttaches, 2);
    EXPECT_EQ(entry.threadDetaches, 1);
    EXPECT_EQ(entry.detaches, 1);
    EXPECT_EQ(entry.GetThreadBuffer(), nullptr) << "no blocks without the flag";
}

TEST(EntryObject, FailedAttachFailsTheLoad) {
    CountingEntry entry(true, 0);
    EXPECT_EQ(KxDllEntry(entry, nullptr, KxDllProcessAttach), 0);
    // After a failed Attach the thread notification is skipped.
    EXPECT_EQ(entry.threadAttaches, 0);
}

TEST(EntryObject, PerThreadBlocksAreZeroedPrivateAndFreedWhenThreadsEnd) {
    CountingEntry entry(true);
    ASSERT_EQ(KxDllEntry(entry, nullptr, KxDllProcessAttach), 1);
    auto* mine = static_cast<unsigned char*>(entry.GetThreadBuffer());
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(entry.GetThreadBuffer(), mine);
    // Dirties this thread's block, so the zero check in the other thread would notice a shared or
    // reused one.
    std::memset(mine, 0xAB, KxDllEntryC::kThreadBufferSize);

    void* theirs = nullptr;
    bool zeroed = false;
    // This thread is never attached explicitly; asking for the buffer is enough to get a block.
    std::thread other([&] {
        auto* block = static_cast<unsigned char*>(entry.GetThreadBuffer());
        // Kept only to compare addresses. The block belongs to the thread and must not be read
        // once it has ended.
        theirs = block;
        zeroed = block && std::all_of(block, block + KxDllEntryC::kThreadBufferSize,
                                      [](unsigned char b) { return b == 0; });
    });
    // Joining comes before the checks, since it makes both results visible here and lets the
    // thread's own clean-up finish first.
    other.join();
    EXPECT_NE(theirs, nullptr);
    EXPECT_NE(theirs, mine);
    EXPECT_TRUE(zeroed);
    EXPECT_EQ(entry.threadDetaches, 1) << "the ending thread was detached";

    EXPECT_EQ(KxDllEntry(entry, nullptr, KxDllProcessDetach), 1);
    // After process detach no new block is handed out, even though the per-thread flag is set.
    EXPECT_EQ(entry.GetThreadBuffer(), nullptr);
}

TEST(EntryObject, AttachmentDrivesLoadAndUnload) {
    CountingEntry entry(false);
    {
        // The address only serves to find the module that contains it; the constructor attaches
        // and leaving the block detaches.
        KxDllAttachmentC attachment(entry, reinterpret_cast<const void*>(&KxGetMagic));
        EXPECT_EQ(attachment.Result(), 1);
        EXPECT_EQ(entry.attaches, 1);
        EXPECT_EQ(entry.GetModuleHandle(), KxGetModuleHandle());
        EXPECT_EQ(entry.detaches, 0);
    }
    EXPECT_EQ(entry.detaches, 1);
}

} // namespace
