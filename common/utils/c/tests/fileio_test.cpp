// The file layer.
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <unistd.h>

#include <gtest/gtest.h>

#include "KxFileIO.h"
#include "platform/error.h"
#include "platform/sync.h"
#include "support_temp.h"

using namespace kxsup;

// The program is linked with its write wrapped: a test can make every write
// to one descriptor return 0, as a device that takes nothing more does.
extern "C" ssize_t __real_write(int fd, const void* buffer, size_t count);
namespace {
int g_stalledFd = -1;
}
extern "C" ssize_t __wrap_write(int fd, const void* buffer, size_t count) {
    if (fd == g_stalledFd && count > 0) return 0;
    return __real_write(fd, buffer, count);
}

namespace {

std::string Path(const std::string& name) {
    return support_test::TempDir() + "/" + name;
}

uint32_t g_routineBytes = 0;
void Routine(uint32_t error, uint32_t bytes, KxOverlapped*) {
    g_routineBytes = error ? 0xFFFFFFFFu : bytes;
}

} // namespace

TEST(FileLayer, ReadsWritesAndEndOfFile) {
    const std::string p = Path("data.bin");
    KxFileHandle h = KxOpenFile(p.c_str(), kKxGenericRead | kKxGenericWrite, kKxCreateAlways, 0);
    ASSERT_NE(h, kKxInvalidHandle);
    EXPECT_EQ(KxwriteFile(h, "0123456789", 10), 10);
    ASSERT_TRUE(Kxlseek(h, 2, kKxFileBegin));
    char buf[16] = {};
    EXPECT_EQ(KxreadFile(h, buf, 3), 3);
    EXPECT_STREQ(buf, "234");
    ASSERT_TRUE(Kxlseek(h, 0, kKxFileEnd));
    EXPECT_EQ(KxreadFile(h, buf, 4), 0); // end of file
    ASSERT_TRUE(Kxlseek(h, 5, kKxFileBegin));
    EXPECT_TRUE(KxSetEOF(h));
    EXPECT_FALSE(Kxlseek(h, -100, kKxFileCurrent));

    // Positioned transfers complete at once and report through the record.
    plat::Event done(true, false);
    KxOverlapped ov{};
    ov.offset = 1;
    ov.event = &done;
    std::memset(buf, 0, sizeof buf);
    EXPECT_EQ(KxreadFileEx(h, buf, 8, &ov, nullptr), 0);
    EXPECT_TRUE(done.is_set());
    uint32_t bytes = 0;
    EXPECT_TRUE(KxGetOverlappedResult(h, &ov, &bytes, true));
    EXPECT_EQ(bytes, 4u); // the file holds 5 bytes now
    EXPECT_STREQ(buf, "1234");
    KxOverlapped at{};
    at.offset = 5;
    // With a completion routine the write is queued: 0, not the count.
    EXPECT_EQ(KxwriteFileEx(h, "ab", 2, &at, Routine), 0);
    EXPECT_EQ(g_routineBytes, 2u);
    KxOverlapped after{};
    after.offset = 7;
    EXPECT_EQ(KxwriteFileEx(h, "cd", 2, &after, nullptr), 2);
    EXPECT_EQ(KxreadFileEx(h, buf, 2, &at, Routine), 0);
    EXPECT_EQ(KxreadFileEx(h, buf, 4, nullptr, nullptr), 0);
    EXPECT_TRUE(KxCancelIo(h));
    EXPECT_TRUE(KxCloseFile(h));

    EXPECT_EQ(KxreadFile(h, buf, 1), -1); // closed
    g_routineBytes = 12345;
    EXPECT_EQ(KxwriteFileEx(h, "x", 1, nullptr, Routine), -1);
    EXPECT_EQ(g_routineBytes, 12345u); // a failed request completes nothing
    EXPECT_EQ(KxOpenFile(Path("missing").c_str(), kKxGenericRead, kKxOpenExisting, 0),
              kKxInvalidHandle);
    EXPECT_EQ(plat::last_error(), plat::kErrFileNotFound);
    EXPECT_EQ(KxOpenFile(p.c_str(), kKxGenericRead, kKxCreateNew, 0), kKxInvalidHandle);
}

namespace {
uint32_t g_routineError = 0;
void RecordingRoutine(uint32_t error, uint32_t bytes, KxOverlapped*) {
    g_routineError = error;
    g_routineBytes = bytes;
}

// Files may not grow past `limit` bytes while it lives: a write across the
// limit stops short, as on a full disk, and the next one fails.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t limit) {
        previous_signal_ = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &previous_);
        rlimit l = previous_;
        l.rlim_cur = limit;
        ::setrlimit(RLIMIT_FSIZE, &l);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &previous_);
        std::signal(SIGXFSZ, previous_signal_);
    }

private:
    rlimit previous_{};
    void (*previous_signal_)(int) = nullptr;
};
} // namespace

// A write that stops short fails and says how far it got, with or without
// a completion record; it is never reported as the whole count written.
TEST(FileLayer, ShortWriteIsAFailure) {
    const struct {
        const char* what;
        bool record;
        bool routine;
    } cases[] = {
        {"plain write", false, false},
        {"positioned write", true, false},
        {"write with a completion routine", true, true},
    };
    const std::string data(250, 'x');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string p = Path("short.bin");
        KxFileHandle h = KxOpenFile(p.c_str(), kKxGenericWrite, kKxCreateAlways, 0);
        ASSERT_NE(h, kKxInvalidHandle);
        KxOverlapped ov{};
        g_routineError = 0;
        g_routineBytes = 12345;
        int32_t result = 0;
        {
            FileSizeLimit limit(100);
            result = KxwriteFileEx(h, data.data(), 250, c.record ? &ov : nullptr,
                                   c.routine ? RecordingRoutine : nullptr);
        }
        EXPECT_EQ(result, -1);
        EXPECT_NE(plat::last_error(), 0u);
        if (c.record) {
            EXPECT_EQ(ov.bytes_done, 100u);
            EXPECT_NE(ov.status, 0u);
            uint32_t bytes = 0;
            EXPECT_FALSE(KxGetOverlappedResult(h, &ov, &bytes, true));
            EXPECT_EQ(bytes, 100u);
        }
        // The failure is told once, by the result: the routine does not
        // run for a request that failed.
        EXPECT_EQ(g_routineError, 0u);
        EXPECT_EQ(g_routineBytes, 12345u);
        EXPECT_TRUE(KxCloseFile(h));
        struct stat st {};
        ASSERT_EQ(::stat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 100);
    }
}

// A write that takes nothing and reports no error fails with a full disk's
// error; it is never tried again without end.
TEST(FileLayer, WriteWithoutProgressFails) {
    const std::string p = Path("stalled.bin");
    KxFileHandle h = KxOpenFile(p.c_str(), kKxGenericWrite, kKxCreateAlways, 0);
    ASSERT_NE(h, kKxInvalidHandle);
    ASSERT_EQ(KxwriteFile(h, "ab", 2), 2);
    g_stalledFd = h;
    const int32_t result = KxwriteFile(h, "cdef", 4);
    const uint32_t error = plat::last_error();
    g_stalledFd = -1;
    EXPECT_EQ(result, -1);
    EXPECT_NE(error, 0u);
    EXPECT_TRUE(KxCloseFile(h));
}

TEST(FileLayer, NamesDifferingInCaseAreFound) {
    std::ofstream(Path("MixedCase.LOG")) << "x";
    KxFileHandle h = KxOpenFile(Path("mixedcase.log").c_str(), kKxGenericRead, kKxOpenExisting, 0);
    EXPECT_NE(h, kKxInvalidHandle);
    KxCloseFile(h);
    EXPECT_TRUE(Kxremove(Path("MIXEDCASE.log").c_str()));
    EXPECT_FALSE(Kxremove(Path("MixedCase.LOG").c_str()));
}

// Opening a named pipe never waits for its other end: for reading with no
// writer the open returns at once, for writing with no reader it fails at
// once. The descriptor it gives is blocking, as every other one.
TEST(FileLayer, NamedPipeOpensWithoutWaiting) {
    const std::string fifo = Path("pipe");
    ::unlink(fifo.c_str());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(KxOpenFile(fifo.c_str(), kKxGenericWrite, kKxOpenExisting, 0), kKxInvalidHandle);
    EXPECT_NE(plat::last_error(), 0u);
    const KxFileHandle reader = KxOpenFile(fifo.c_str(), kKxGenericRead, kKxOpenExisting, 0);
    ASSERT_NE(reader, kKxInvalidHandle);
    EXPECT_EQ(::fcntl(reader, F_GETFL) & O_NONBLOCK, 0);
    const KxFileHandle writer = KxOpenFile(fifo.c_str(), kKxGenericWrite, kKxOpenExisting, 0);
    ASSERT_NE(writer, kKxInvalidHandle);
    EXPECT_EQ(::fcntl(writer, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(KxwriteFile(writer, "abc", 3), 3);
    char buf[4] = {};
    EXPECT_EQ(KxreadFile(reader, buf, 3), 3);
    EXPECT_STREQ(buf, "abc");
    KxCloseFile(writer);
    KxCloseFile(reader);
    ::unlink(fifo.c_str());
}

TEST(FileLayer, ExistsSectorSizeAndMapping) {
    std::ofstream(Path("pattern_a.txt")) << "mapped text";
    EXPECT_TRUE(VuVuziExists(support_test::TempDir().c_str()));
    EXPECT_TRUE(VuVuziExists(Path("pattern_*.txt").c_str()));
    EXPECT_FALSE(VuVuziExists(Path("nothing_*.txt").c_str()));

    uint32_t sector = 0;
    EXPECT_TRUE(KxGetSectorSize(Path("pattern_a.txt").c_str(), &sector));
    EXPECT_GE(sector, 512u);
    EXPECT_EQ(sector & (sector - 1), 0u);
    EXPECT_TRUE(KxGetSectorSize("relative-name", &sector));
    EXPECT_FALSE(KxGetSectorSize("/no/such/folder/file", &sector));

    KxFileHandle h = KxOpenFile(Path("pattern_a.txt").c_str(), kKxGenericRead, kKxOpenExisting, 0);
    KxMapping m{};
    ASSERT_TRUE(KxMemMapFile(h, &m, kKxPageReadOnly));
    EXPECT_EQ(std::string(static_cast<const char*>(m.view), m.size), "mapped text");
    EXPECT_TRUE(KxMemUnmapFile(nullptr, &m));
    EXPECT_EQ(m.view, nullptr);
    EXPECT_TRUE(KxMemUnmapFile(nullptr, &m)); // nothing mapped
    KxCloseFile(h);
}
