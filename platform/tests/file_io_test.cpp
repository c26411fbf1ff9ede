/*
 * Checks plat::File and its helpers on real files: open modes, transfers at given offsets,
 * completions, named pipes, close results, unbuffered reads and spill files. Two further tests
 * cover system information and the conversion between wide text and UTF-8. The File tests work in
 * a folder from TempDir and remove it as their last step. Where an error code matters,
 * plat::last_error() is read right after the failing call, before another call can replace it.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <vector>

#include "platform/error.h"
#include "platform/file_io.h"
#include "platetest/temp.h"

namespace fs = std::filesystem;

namespace {
fs::path TempDir() {
    return platetest::MakeTempFolder("fileio");
}
} // namespace

TEST(File, CreateModesAndPositionedTransfers) {
    const fs::path dir = TempDir();
    const std::string path = (dir / "a.bin").string();
    plat::File f;
    // Must fail without making the file, or the create_new below would find it there and fail too.
    EXPECT_FALSE(f.open(path, plat::FileAccess::read, plat::FileCreate::open_existing));
    EXPECT_EQ(plat::last_error(), static_cast<uint32_t>(plat::kErrFileNotFound));
    ASSERT_TRUE(f.open(path, plat::FileAccess::read_write, plat::FileCreate::create_new));
    plat::File again;
    EXPECT_FALSE(again.open(path, plat::FileAccess::read_write, plat::FileCreate::create_new));
    EXPECT_EQ(plat::last_error(), static_cast<uint32_t>(plat::kErrFileExists));

    uint32_t done = 0;
    // Writing at offset 100 of an empty file leaves a gap before the text, so the size becomes 100
    // + 11 = 111.
    ASSERT_TRUE(f.write_at("hello world", 11, 100, &done));
    EXPECT_EQ(done, 11u);
    uint64_t size = 0;
    ASSERT_TRUE(f.size(size));
    EXPECT_EQ(size, 111u);

    plat::Event ev(true, false);
    char buf[32] = {};
    plat::Completion c;
    // 106 is where "world" starts, 100 + 6. The read asks for 32 bytes, but only 111 - 106 = 5 are
    // left.
    c.offset = 106;
    c.event = &ev;
    ASSERT_TRUE(f.read(buf, 32, c));
    // A timeout of 0 leaves no time to wait, so the event must already be set when the read
    // returns.
    EXPECT_EQ(plat::wait(ev, 0), plat::kWaitObject0);
    EXPECT_TRUE(plat::File::result(c, &done));
    EXPECT_EQ(done, 5u); // short at the end of the file
    EXPECT_EQ(std::string(buf, 5), "world");

    c.offset = 500; // beyond the end
    // Unlike the short read above, a read that starts past the end is an error, reported by the
    // read itself and again by its completion.
    EXPECT_FALSE(f.read(buf, 8, c));
    EXPECT_FALSE(plat::File::result(c, &done));
    EXPECT_EQ(plat::last_error(), static_cast<uint32_t>(plat::kErrHandleEof));

    ASSERT_TRUE(f.truncate(50));
    ASSERT_TRUE(f.size(size));
    EXPECT_EQ(size, 50u);
    fs::remove_all(dir);
}

// An open never waits for the other end of a named pipe: a read-only open
// with no writer returns at once, a write-only open with no reader fails at
// once. What is opened behaves as before: the descriptor is left blocking.
TEST(File, NamedPipeOpensWithoutWaiting) {
    const fs::path dir = TempDir();
    const std::string fifo = (dir / "pipe").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    plat::File writer;
    // The pipe has no reader yet. A plain blocking open would hang the test here, while Linux
    // refuses a non-blocking one for writing at once.
    EXPECT_FALSE(writer.open(fifo, plat::FileAccess::write, plat::FileCreate::open_always));
    EXPECT_NE(plat::last_error(), 0u);
    plat::File reader;
    ASSERT_TRUE(reader.open(fifo, plat::FileAccess::read, plat::FileCreate::open_existing));
    // Had O_NONBLOCK stayed set, a later read of a pipe that is empty but has a writer would fail
    // with EAGAIN instead of waiting for data.
    EXPECT_EQ(::fcntl(reader.fd(), F_GETFL) & O_NONBLOCK, 0);
    // With a reader there, the writer opens, blocking as well.
    ASSERT_TRUE(writer.open(fifo, plat::FileAccess::write, plat::FileCreate::open_always));
    EXPECT_EQ(::fcntl(writer.fd(), F_GETFL) & O_NONBLOCK, 0);
    const std::string path = (dir / "plain.bin").string();
    plat::File plain;
    // The final true asks for unbuffered access, so the flag check covers an ordinary file opened
    // that way as well.
    ASSERT_TRUE(plain.open(path, plat::FileAccess::read_write, plat::FileCreate::create_new, true));
    EXPECT_EQ(::fcntl(plain.fd(), F_GETFL) & O_NONBLOCK, 0);
    reader.close();
    writer.close();
    plain.close();
    fs::remove_all(dir);
}

// A close says whether it closed: a descriptor that was no longer valid and
// a close the system reports as failed give false with the last error, and
// the file is released either way.
TEST(File, CloseReportsItsOutcome) {
    const fs::path dir = TempDir();
    const std::string path = (dir / "c.bin").string();
    // One row of the table below. The error is compared only when ok is false. All rows share one
    // path: open_always makes the file in the first row and reopens it later.
    struct Case {
        const char* what;
        bool open;
        int prepare; // 0 nothing, 1 a descriptor closed beneath, 2 a failing close
        bool ok;
        uint32_t error;
    };
    for (const Case& c : {
             Case{"open file", true, 0, true, 0},
             Case{"nothing open", false, 0, true, 0},
             Case{"descriptor closed beneath", true, 1, false, plat::kErrInvalidHandle},
             Case{"close that fails", true, 2, false, plat::kErrGenFailure},
         }) {
        SCOPED_TRACE(c.what);
        plat::File f;
        if (c.open) {
            ASSERT_TRUE(f.open(path, plat::FileAccess::write, plat::FileCreate::open_always));
        }
        if (c.prepare == 1) {
            // A number far above any open descriptor, closed at once: nothing
            // else takes it while the test runs.
            const int high = ::fcntl(f.fd(), F_DUPFD_CLOEXEC, 900);
            // F_DUPFD_CLOEXEC takes the lowest free number from 900 up, or fails with -1 when the
            // process may not have that many open files.
            ASSERT_GE(high, 900);
            ASSERT_EQ(::close(high), 0);
            // From here f holds a number with no descriptor behind it, and closing it must give
            // kErrInvalidHandle.
            f.adopt(high);
        }
        // Armed just before the close under test, so that no other close uses up the failure.
        if (c.prepare == 2) plat::fail_next_file_close(plat::kErrGenFailure);
        // Cleared so that a code left from an earlier row cannot pass for the one expected here.
        plat::set_last_error(0);
        EXPECT_EQ(f.close(), c.ok);
        EXPECT_FALSE(f.is_open());
        if (!c.ok) {
            EXPECT_EQ(plat::last_error(), c.error);
        }
        // Holds for the failing rows too: the first close gave up the file, so there is nothing to
        // close twice.
        EXPECT_TRUE(f.close()) << "a second close finds nothing open";
    }
    fs::remove_all(dir);
}

TEST(File, UnbufferedReadsWithAlignedBuffers) {
    const fs::path dir = TempDir();
    const std::string path = (dir / "u.bin").string();
    {
        // The inner scope closes the writer before the file is opened again for reading.
        plat::File w;
        ASSERT_TRUE(w.open(path, plat::FileAccess::write, plat::FileCreate::create_always));
        // 12388 bytes, three blocks and a part, so the unbuffered read has to cope with an end
        // that is not on a block boundary.
        std::vector<char> data(3 * 4096 + 100);
        for (std::size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<char>(i * 7);
        ASSERT_TRUE(w.write_at(data.data(), static_cast<uint32_t>(data.size()), 0, nullptr));
    }
    plat::File r;
    ASSERT_TRUE(r.open(path, plat::FileAccess::read, plat::FileCreate::open_existing, true));
    const uint32_t sector = r.sector_size();
    void* buf = plat::aligned_alloc_io(4 * 4096, sector);
    ASSERT_NE(buf, nullptr);
    uint32_t done = 0;
    // Direct access needs whole sectors, so four full blocks are asked for and the count tells how
    // much was really there.
    ASSERT_TRUE(r.read_at(buf, 4 * 4096, 0, &done));
    EXPECT_EQ(done, 3u * 4096 + 100);
    // Byte 4099 was written as 4099 * 7 = 28693, which leaves 21 in one byte.
    EXPECT_EQ(static_cast<char*>(buf)[4096 + 3], static_cast<char>((4096 + 3) * 7));
    plat::aligned_free_io(buf);
    fs::remove_all(dir);
}

TEST(File, SpillFileLeavesNoNameBehind) {
    const fs::path dir = TempDir();
    {
        plat::File spill;
        ASSERT_TRUE(plat::open_spill_file(dir.string(), spill));
        // One byte at offset 1 MiB shows that the file can be written although the folder lists no
        // name for it.
        ASSERT_TRUE(spill.write_at("x", 1, 1 << 20, nullptr));
        // Checked while the spill file is still open and again after its scope ends: the name must
        // be absent at both times.
        EXPECT_TRUE(fs::is_empty(dir));
    }
    EXPECT_TRUE(fs::is_empty(dir));
    plat::File bad;
    EXPECT_FALSE(plat::open_spill_file((dir / "missing").string(), bad));
    fs::remove_all(dir);
}

TEST(File, NumberedSpillFileTakesTheNextFreeNumber) {
    EXPECT_EQ(plat::spill_file_name("/a/b", 1700000000), "/a/b/1700000000.tmp");
    // A folder that already ends in a slash must not get a second one.
    EXPECT_EQ(plat::spill_file_name("/a/b/", 12), "/a/b/12.tmp");
    const fs::path dir = TempDir();
    // The names of this second and the next few are taken.
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    // Takes the five names from now to now + 4, so an open that starts a second or two later still
    // meets a taken number.
    for (int64_t n = now; n < now + 5; ++n)
        std::ofstream(plat::spill_file_name(dir.string(), n)) << "kept";
    {
        plat::File spill;
        ASSERT_TRUE(plat::open_numbered_spill_file(dir.string(), spill));
        ASSERT_TRUE(spill.write_at("x", 1, 100, nullptr));
        // Unlinked at once; the taken names are left as they were.
        size_t files = 0;
        for (const auto& entry : fs::directory_iterator(dir)) {
            ++files;
            std::ifstream in(entry.path());
            std::string text;
            in >> text;
            EXPECT_EQ(text, "kept") << entry.path();
        }
        // Five files means that the spill file's own name is gone, and "kept" in each shows that
        // none was overwritten on the way to a free number.
        EXPECT_EQ(files, 5u);
    }
    plat::File bad;
    EXPECT_FALSE(plat::open_numbered_spill_file((dir / "missing").string(), bad));
    fs::remove_all(dir);
}

TEST(SystemInfo, MemoryProcessorsAffinity) {
    EXPECT_GT(plat::physical_memory_bytes(), uint64_t{1} << 24);
    EXPECT_GE(plat::processor_count(), 1u);
    // Mask 1 stands for the first processor alone. The call returns the mask it replaces, so
    // restoring the old one must return 1, which proves that the first call took effect.
    const uint64_t previous = plat::set_thread_affinity(1);
    EXPECT_NE(previous, 0u);
    EXPECT_EQ(plat::set_thread_affinity(previous), 1u);
}

TEST(WideText, RoundTripAndBadBytes) {
    // The characters after the plain letters need two, three and four bytes in UTF-8. On Linux
    // wchar_t has 32 bits, so the last one is a single element, not a surrogate pair.
    const wchar_t* text = L"Pl\u00e4te \u20ac \U0001F600";
    const std::string utf8 = plat::to_utf8(text);
    EXPECT_EQ(utf8, "Pl\xc3\xa4te \xe2\x82\xac \xf0\x9f\x98\x80");
    EXPECT_EQ(plat::from_utf8(utf8), std::wstring(text));
    // 0xFF can never occur in UTF-8, and 0xC3 opens a two-byte sequence that the text cuts off;
    // each becomes one U+FFFD. The literal is split because the b would otherwise be read as
    // another digit of the escape.
    EXPECT_EQ(plat::from_utf8("a\xff"
                              "b\xc3"),
              std::wstring(L"a\uFFFDb\uFFFD"));
    EXPECT_EQ(plat::to_utf8(nullptr), "");
}
