/*
 * Checks the file search against real files in a temporary folder. Each test creates its files
 * through the fixture, runs a CFileSearch and compares the paths, counts or callback events it
 * gives. The cases cover the search order, each kind of filter, text cut by a read boundary,
 * stopping, looping links and pipes. Results add up over searches, so tests that reuse a search
 * object empty it where a fresh count matters.
 */
#include "pathname/FileSearch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <vector>

#include "pathname/PathName.h"

#include "platetest/temp.h"

namespace fs = std::filesystem;

namespace {

class FileSearchTest : public ::testing::Test {
protected:
    // Creates the parent folders too, so a test can name a nested file directly.
    void Make(const std::string& relative, const std::string& content = "x") {
        const std::string path = dir.file(relative);
        fs::create_directories(fs::path(path).parent_path());
        platetest::WriteFile(path, content);
    }
    std::vector<std::string> Results(const CFileSearch& s) {
        std::vector<std::string> out;
        for (int i = 0; i < s.GetFileCount(); ++i)
            out.push_back(s.GetFilePath(i).GetPath());
        return out;
    }
    platetest::TempDir dir{"search"};
};

TEST_F(FileSearchTest, DeepestFoldersFirstAndResultsAddUp) {
    Make("Startup.lnk");
    Make("a/Startup.lnk");
    Make("a/b/startup.LNK");
    Make("a/b/other.lnk");
    Make("c/Startup.lnk");
    CFileSearch s;
    EXPECT_EQ(s.FindFilePath(dir.file("Startup.lnk")), -1);
    // other.lnk is left out by the mask, while startup.LNK matches because case is ignored.
    EXPECT_EQ(s.FindFiles(dir.path(), "Startup.lnk", true), 4);
    const std::vector<std::string> want = {dir.file("a/b/startup.LNK"), dir.file("a/Startup.lnk"),
                                           dir.file("c/Startup.lnk"), dir.file("Startup.lnk")};
    EXPECT_EQ(Results(s), want);
    // Index 1 is a/Startup.lnk, found although the case differs.
    EXPECT_EQ(s.FindFilePath(dir.file("A/STARTUP.lnk")), 1);

    // Without sub-folders only the base folder; a second search adds to the first.
    EXPECT_EQ(s.FindFiles(dir.path() + "/", "*.lnk", false), 5);
    EXPECT_EQ(s.GetFilePath(4).GetPath(), dir.file("Startup.lnk"));
    s.RemoveFile(0);
    // There is no index 99, so just the removal of index 0 counts: 5 - 1 = 4.
    s.RemoveFile(99);
    EXPECT_EQ(s.GetFileCount(), 4);
    EXPECT_EQ(s.GetFilePath(99).GetPath(), "");
    s.RemoveAll();
    EXPECT_EQ(s.GetFileCount(), 0);
}

TEST_F(FileSearchTest, FindFilesNeedsOneOfTheAttributes) {
    Make("file.txt");
    Make(".hidden/inner.txt");
    fs::create_directories(dir.file("plain"));
    CFileSearch s;
    s.FindFiles(dir.path(), "*.*", false);
    // The plain folder has none of the attributes; a hidden folder has.
    const std::vector<std::string> want = {dir.file(".hidden") + "/", dir.file("file.txt")};
    std::vector<std::string> got;
    for (int i = 0; i < s.GetFileCount(); ++i)
        got.push_back(s.GetFilePath(i).GetGivenText());
    EXPECT_EQ(got, want);
}

TEST_F(FileSearchTest, Filters) {
    Make("small.txt", "abc");
    Make("large.txt", std::string(5000, 'z'));
    // 300 + 6 + 300 = 606 bytes, the one size between 100 and 1000; the others have 3 and 5000.
    Make("needle.txt", std::string(300, 'a') + "NeEdLe" + std::string(300, 'b'));
    FileSearchOptions o;
    o.baseFolder = dir.path();
    o.flags = FileSearchOptions::kSize;
    o.minSize = 100;
    o.maxSize = 1000;
    CFileSearch s;
    EXPECT_EQ(s.Find(o), 1);
    EXPECT_EQ(s.GetFilePath(0).GetFileName(), "needle.txt");

    s.RemoveAll();
    o.flags = FileSearchOptions::kContainedText;
    o.text = "needle";
    EXPECT_EQ(s.Find(o), 1);
    // An empty text matches no file, rather than every file.
    o.text = "";
    s.RemoveAll();
    EXPECT_EQ(s.Find(o), 0);

    s.RemoveAll();
    o.flags = FileSearchOptions::kLastWriteTime;
    o.lastWriteFrom = std::time(nullptr) - 3600;
    o.lastWriteTo = std::time(nullptr) + 3600;
    EXPECT_EQ(s.Find(o), 3);
    s.RemoveAll();
    // The range now ends almost an hour ago, before the files were written.
    o.lastWriteTo = o.lastWriteFrom + 1;
    EXPECT_EQ(s.Find(o), 0);
}

TEST_F(FileSearchTest, TextAcrossTwoPiecesIsFound) {
    CFileSearch s;
    const std::string text = "boundary";
    // A short text is read in pieces of 128 bytes: 120 new bytes after the
    // 8 kept ones, so the text straddles the first and second read.
    for (std::size_t at : {std::size_t(116), std::size_t(117), std::size_t(236), std::size_t(0)}) {
        SCOPED_TRACE(at);
        std::string content(400, '.');
        // The first read ends after byte 119 and the second after byte 239. At 116 four letters
        // fall on each side, at 117 three and five; at 236 the text crosses the second boundary,
        // and at 0 it starts the file.
        content.replace(at, text.size(), "BoUnDaRy");
        Make("f.bin", content);
        EXPECT_TRUE(s.ContainsText(dir.file("f.bin"), text));
    }
    // Zero bytes inside the text are skipped; a long text uses pieces of
    // twice its length.
    Make("z.bin", std::string(50, 'q') + std::string("boun\0dary", 9) + "tail");
    EXPECT_TRUE(s.ContainsText(dir.file("z.bin"), text));
    const std::string longText(200, 'k');
    // With 200 new bytes a read, the text at 390 to 589 lies across the second and third reads.
    Make("long.bin", std::string(390, '.') + longText + std::string(10, '.'));
    EXPECT_TRUE(s.ContainsText(dir.file("long.bin"), longText));
    // There are just 200 letters in a row, so a text of 201 must fail, even with a piece boundary
    // inside the run.
    EXPECT_FALSE(s.ContainsText(dir.file("long.bin"), longText + "k"));
    EXPECT_FALSE(s.ContainsText(dir.file("missing.bin"), text));
}

struct Recorded {
    std::vector<int> events;
    std::vector<std::string> folders;
};

void Record(CFileSearch* s, int event, uintptr_t user) {
    // The callback's integer argument carries the address of the test's Recorded, which has to
    // live as long as searches use it.
    auto* r = reinterpret_cast<Recorded*>(user);
    r->events.push_back(event);
    if (event == CFileSearch::kSearchingFolder) r->folders.push_back(s->GetSearchingFolder());
}

// Asks for the stop from inside the callback, while the search is still in its loop.
void StopAtFirst(CFileSearch* s, int event, uintptr_t) {
    if (event == CFileSearch::kAccepted) s->StopSearch();
}

TEST_F(FileSearchTest, CallbackAndStop) {
    Make("sub/one.txt");
    Make("two.txt");
    Make("three.dat");
    CFileSearch s;
    Recorded r;
    s.SetCallback(&Record, reinterpret_cast<uintptr_t>(&r));
    EXPECT_EQ(s.FindFiles(dir.path(), "*.txt", true), 2);
    // One folder event and one accepted file for sub, then the same for the base. Names the mask
    // rules out, such as three.dat, send no event.
    const std::vector<int> want = {2, 0, 2, 0};
    EXPECT_EQ(r.events, want);
    const std::vector<std::string> folders = {dir.file("sub/"), dir.path() + "/"};
    EXPECT_EQ(r.folders, folders);

    // A text search reports every tenth read: a file of 25 pieces without
    // the text is read 26 times.
    s.RemoveAll();
    r.events.clear();
    platetest::TempDir textDir("text");
    platetest::WriteFile(textDir.file("long.txt"), std::string(120 * 25, '.'));
    FileSearchOptions o;
    o.baseFolder = textDir.path();
    o.flags = FileSearchOptions::kContainedText;
    o.text = "needle12"; // 8 characters: 120 new bytes a read
    EXPECT_EQ(s.Find(o), 0);
    // Progress comes at reads 10 and 20 of 26, between the folder event and the final discard. The
    // 26th read gets no bytes, which is how the end shows after 25 full pieces.
    EXPECT_EQ(r.events, (std::vector<int>{2, 3, 3, 1}));

    s.RemoveAll();
    s.SetCallback(&StopAtFirst, 0);
    // sub is searched first, so one.txt is accepted and the stop keeps the base folder's entries
    // out.
    EXPECT_EQ(s.FindFiles(dir.path(), "*.*", true), 1);
}

TEST_F(FileSearchTest, UnreadableAndLoopingFoldersEndTheSearch) {
    Make("loop/file.txt");
    // The link leads from loop back to the base folder. Were it followed, file.txt would be found
    // again on each round.
    ASSERT_EQ(::symlink(dir.path().c_str(), dir.file("loop/back").c_str()), 0);
    CFileSearch s;
    EXPECT_EQ(s.FindFiles(dir.path(), "file.txt", true), 1);
    s.RemoveAll();
    // A folder that cannot be read has no entries, so the search ends normally with nothing found.
    EXPECT_EQ(s.FindFiles(dir.file("does/not/exist"), "*.*", true), 0);
}

// A FIFO among the files: the size and time queries and every search filter
// answer at once instead of waiting for a writer that never comes.
TEST_F(FileSearchTest, FifoIsNeverOpened) {
    Make("plain.txt", "needle");
    const std::string fifo = dir.file("pipe");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Sets the values for all three filters and lets flags choose which one applies. The local
    // search object starts each call with no results.
    const auto searchWith = [this](uint32_t flags) {
        FileSearchOptions o;
        o.baseFolder = dir.path();
        o.flags = flags;
        // The failed size query gives the pipe size 0, so a minimum of 1 keeps it out.
        o.minSize = 1;
        o.maxSize = 1000;
        o.lastWriteFrom = std::time(nullptr) - 3600;
        o.lastWriteTo = std::time(nullptr) + 3600;
        o.text = "needle";
        CFileSearch s;
        s.Find(o);
        return Results(s);
    };
    const std::vector<std::string> plainOnly{dir.file("plain.txt")};
    const struct {
        const char* what;
        std::function<bool()> check;
    } cases[] = {
        {"GetFileSize",
         [&] {
             // Starts at 7 so that the 0 checked below must have been written by the call.
             uint64_t size = 7;
             CPathName p(fifo);
             return !p.GetFileSize(size) && size == 0;
         }},
        {"GetFileTime",
         [&] {
             std::time_t when = 0;
             CPathName p(fifo);
             return !p.GetFileTime(when, CPathName::kLastWriteTime);
         }},
        {"size filter", [&] { return searchWith(FileSearchOptions::kSize) == plainOnly; }},
        {"time filter", [&] { return searchWith(FileSearchOptions::kLastWriteTime) == plainOnly; }},
        {"text filter", [&] { return searchWith(FileSearchOptions::kContainedText) == plainOnly; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Runs the check on its own thread, so that the test can notice a blocked open instead of
        // being blocked itself.
        auto done = std::async(std::launch::async, c.check);
        bool answered = done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        EXPECT_TRUE(answered) << "waited on the FIFO";
        // Let a blocked open go on, so that a failure ends instead of hanging.
        for (int i = 0; i < 600 && !answered; ++i) {
            // On Linux, opening a FIFO for reading and writing does not wait, and it supplies the
            // writer a blocked reader needs. Up to 600 rounds of 100 ms give a minute for this.
            const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
            if (fd >= 0) ::close(fd);
            answered = done.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready;
        }
        // Checked before get, which would wait for an unfinished check.
        ASSERT_TRUE(answered);
        EXPECT_TRUE(done.get());
    }
}

} // namespace
