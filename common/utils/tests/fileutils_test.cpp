// Character checks, Unicode text files and the file-system helpers.
#include "KxFileUtils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "log_capture.h"
#include "platetest/temp.h"

namespace fs = std::filesystem;

namespace {

// Gives each test a temporary folder of its own and a log capture. Names built with Path() lie
// inside that folder, so the tests can count its entries to spot leftovers.
class FileUtils : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = platetest::MakeTempFolder("fileutils");
        // Taking the captured lines also removes them, so later checks for an empty log see only
        // what the test itself caused.
        capture_.Take();
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload reports a failed removal instead of throwing out of TearDown.
        fs::remove_all(dir_, ec);
    }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    // The stream is a temporary that closes at the end of the statement, so the bytes are in the
    // file before the caller goes on. An existing file is replaced.
    static void Write(const std::string& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary) << bytes;
    }
    static std::string Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Writes each 16-bit unit low byte first and adds no byte order mark; callers put "\xFF\xFE"
    // in front themselves. U+00FC becomes FC 00, and U+1F600 becomes its two surrogates, 3D D8 00
    // DE.
    static std::string Utf16(const std::u16string& text) {
        std::string bytes;
        for (char16_t c : text) {
            bytes += static_cast<char>(c & 0xFF);
            bytes += static_cast<char>(c >> 8);
        }
        return bytes;
    }

    std::string dir_;
    LogCapture capture_;
};

// ---- characters ----

TEST(Characters, TchrToAsciiCopiesOnlyAsciiText) {
    char dest[8];
    // The '#' filling shows afterwards which bytes were written and which were left alone.
    std::memset(dest, '#', sizeof(dest));
    EXPECT_EQ(TchrToAscii(dest, "caf\xE9", 8), KxErrors::e_ErrorNameNotAscii);
    EXPECT_EQ(dest[0], '#') << "nothing copied";

    // The size is filled completely: two letters and three zeros for a size of 5. The sixth byte
    // must stay untouched.
    EXPECT_EQ(TchrToAscii(dest, "ab", 5), 0);
    EXPECT_EQ(std::string(dest, 5), std::string("ab\0\0\0", 5)) << "zero padded";
    EXPECT_EQ(dest[5], '#');

    std::memset(dest, '#', sizeof(dest));
    // Cutting the text to the size still counts as success, so a caller that needs a terminated
    // string has to reserve and set the last byte itself.
    EXPECT_EQ(TchrToAscii(dest, "abcdefgh", 4), 0);
    EXPECT_EQ(std::string(dest, 5), "abcd#") << "no terminator when the text fills the size";
    EXPECT_EQ(TchrToAscii(nullptr, "a", 1), KxErrors::e_BadCommandLineArguments);
}

TEST(Characters, WsToAsciiStopsAtTheFirstWideCharacter) {
    char dest[8];
    std::memset(dest, '#', sizeof(dest));
    EXPECT_EQ(WsToAscii(dest, u"plate", 8), 0);
    EXPECT_STREQ(dest, "plate");

    std::memset(dest, '#', sizeof(dest));
    // Unlike TchrToAscii, this one copies while it checks: "ab" is already in the buffer when the
    // non-ASCII character stops it, and no terminator follows.
    EXPECT_EQ(WsToAscii(dest, u"ab\u00E9cd", 8), KxErrors::e_ErrorNameNotAscii);
    EXPECT_EQ(std::string(dest, 3), "ab#");

    std::memset(dest, '#', sizeof(dest));
    // Text longer than the size is cut without a terminator and without an error.
    EXPECT_EQ(WsToAscii(dest, u"abcdef", 3), 0);
    EXPECT_EQ(std::string(dest, 4), "abc#");
}

TEST(Characters, UiStrStrIgnoresCase) {
    const char* text = "xxabcxx";
    struct Case {
        const char* text;
        const char* part;
        int index; // -1: not found
    };
    // Index 4 for "cxx" is a match that ends exactly with the text. "xxabcxxx" matches up to the
    // end of the text and then asks for one character more, so it must fail. An empty part counts
    // as not found, unlike with strstr, and a null on either side gives null.
    const Case cases[] = {
        {text, "ABC", 2},   {text, "abc", 2},    {text, "xX", 0}, {text, "cxx", 4},
        {text, "abd", -1},  {text, "", -1},      {"", "a", -1},   {text, "xxabcxxx", -1},
        {nullptr, "a", -1}, {text, nullptr, -1},
    };
    for (const auto& c : cases) {
        const char* found = UiStrStr(c.text, c.part);
        if (c.index < 0)
            EXPECT_EQ(found, nullptr) << (c.part ? c.part : "null");
        else
            EXPECT_EQ(found, c.text + c.index) << c.part;
    }
}

// ---- text files ----

TEST_F(FileUtils, FOpenReadsTheMarkAndStartsBehindIt) {
    struct Case {
        std::string bytes;
        int flag;
        int fileIsUnicode;
        int firstByte; // what the next read gives
    };
    // The literals are split after the mark because a hex escape takes in every hex digit that
    // follows, so the 'A' would become part of it. The explicit length of 4 keeps the zero bytes.
    // Both byte orders set the flag to 1; only FileIsUnicode tells them apart, with 1 for low byte
    // first and -1 for high byte first. In the second case the next byte is therefore 0, the high
    // half of 'A'.
    const Case cases[] = {
        {std::string("\xFF\xFE"
                     "A\0",
                     4),
         1, 1, 'A'},
        {std::string("\xFE\xFF"
                     "\0A",
                     4),
         1, -1, 0},
        {"AB", 0, 0, 'A'},
        {"A", 0, 0, 'A'},
        {"", 0, 0, EOF},
    };
    for (const auto& c : cases) {
        Write(Path("in.txt"), c.bytes);
        // A value that FOpen does not produce here, so a flag that was never set would show. When
        // the open fails, the flag keeps it.
        int flag = -7;
        FILE* file = FOpen(Path("in.txt").c_str(), "rb", &flag);
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(flag, c.flag);
        EXPECT_EQ(FileIsUnicode(file), c.fileIsUnicode);
        EXPECT_EQ(std::fgetc(file), c.firstByte) << "position kept by FileIsUnicode";
        std::fclose(file);
    }
    int flag = -7;
    EXPECT_EQ(FOpen(Path("missing.txt").c_str(), "r", &flag), nullptr);
    EXPECT_EQ(flag, -7);
    EXPECT_EQ(FileIsUnicode(nullptr), 0);
}

TEST_F(FileUtils, UnicodeFileRoundTrip) {
    // For a new file the flag is an input: 1 makes FOpen write the mark FF FE before any text.
    int unicode = 1;
    FILE* out = FOpen(Path("u.txt").c_str(), "wb", &unicode);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(FPrint(out, 1, 256, "line %d\r\n", 1), 8);
    // The format is UTF-8 and the result counts characters, not bytes: the text takes 12 bytes as
    // UTF-8 but is 10 characters long, line feed included.
    EXPECT_EQ(FPrint(out, 1, 256, "gr\xC3\xBC\xC3\x9F %s\n", "dich"), 10); // "grüß dich\n"
    EXPECT_EQ(FPrint(out, 1, 256, "last"), 4);
    std::fclose(out);

    const std::string bytes = Read(Path("u.txt"));
    EXPECT_EQ(bytes, std::string("\xFF\xFE") + Utf16(u"line 1\r\ngr\u00FC\u00DF dich\nlast"));

    int flag = 0;
    FILE* in = FOpen(Path("u.txt").c_str(), "rb", &flag);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(flag, 1);
    char line[64];
    std::vector<std::string> lines;
    while (FGets(line, sizeof(line), in, flag))
        lines.emplace_back(line);
    std::fclose(in);
    EXPECT_EQ(lines, (std::vector<std::string>{"line 1\r", "gr\xC3\xBC\xC3\x9F dich", "last"}));
}

TEST_F(FileUtils, AppendingKeepsTheMarkAndTheFlag) {
    Write(Path("a.txt"), std::string("\xFF\xFE") + Utf16(u"one\n"));
    // Starts at 0 although the file is Unicode: when appending to a file with a mark, FOpen
    // overwrites the flag with what it finds. Pass that value on to FPrint, or plain bytes would
    // land among 16-bit units.
    int flag = 0;
    FILE* file = FOpen(Path("a.txt").c_str(), "ab", &flag);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(flag, 1);
    FPrint(file, flag, 64, "two\n");
    std::fclose(file);
    // One mark at the start and none in the middle: reopening for append must not write it again.
    EXPECT_EQ(Read(Path("a.txt")), std::string("\xFF\xFE") + Utf16(u"one\ntwo\n"));
}

TEST_F(FileUtils, AppendAndReadStartsBehindTheMark) {
    Write(Path("r.txt"), std::string("\xFF\xFE") + Utf16(u"one\n"));
    int flag = 0;
    FILE* file = FOpen(Path("r.txt").c_str(), "a+b", &flag);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(flag, 1);
    char line[16];
    ASSERT_NE(FGets(line, sizeof(line), file, flag), nullptr);
    EXPECT_STREQ(line, "one") << "the mark is not read as a character";
    // In append mode the text goes to the end of the file, whatever the read position is.
    FPrint(file, flag, 64, "two\n");
    std::fclose(file);
    EXPECT_EQ(Read(Path("r.txt")), std::string("\xFF\xFE") + Utf16(u"one\ntwo\n"));
}

TEST_F(FileUtils, PlainFilesAndShortBuffers) {
    int unicode = 0;
    FILE* out = FOpen(Path("p.txt").c_str(), "wb", &unicode);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(FPrint(out, 0, 256, "%s %d\n", "alpha", 1), 8);
    // The third argument is the size of the work buffer, terminator included, so 6 leaves room for
    // five characters. "truncated\n" becomes "trunc" and loses its line feed as well.
    EXPECT_EQ(FPrint(out, 0, 6, "%s\n", "truncated"), 5) << "cut to the work buffer";
    std::fclose(out);
    EXPECT_EQ(Read(Path("p.txt")), "alpha 1\ntrunc");

    FILE* in = FOpen(Path("p.txt").c_str(), "rb", &unicode);
    ASSERT_NE(in, nullptr);
    // Five bytes hold four characters and the terminator. "alpha 1" arrives as "alph" and "a 1",
    // and nothing in the result tells a piece of a long line from a whole line.
    char line[5];
    std::vector<std::string> pieces;
    while (FGets(line, sizeof(line), in, 0))
        pieces.emplace_back(line);
    std::fclose(in);
    EXPECT_EQ(pieces, (std::vector<std::string>{"alph", "a 1", "trun", "c"}));
    EXPECT_EQ(FGets(line, sizeof(line), nullptr, 0), nullptr);
    EXPECT_EQ(FPrint(nullptr, 0, 10, "x"), -1);
}

TEST_F(FileUtils, UnicodeLinesOfOddBytesAndLongCharacters) {
    // A line longer than the buffer, a character outside the basic plane and
    // an odd byte at the end.
    Write(Path("w.txt"), std::string("\xFF\xFE") + Utf16(u"abcdef\n\U0001F600\n") + "x");
    int flag = 0;
    FILE* in = FOpen(Path("w.txt").c_str(), "rb", &flag);
    ASSERT_NE(in, nullptr);
    // Room for three bytes of text, so "abcdef" comes in two halves. Only these first two pieces
    // are fixed below; the later ones just have to fit the buffer.
    char line[4];
    std::vector<std::string> pieces;
    while (FGets(line, sizeof(line), in, flag))
        pieces.emplace_back(line);
    std::fclose(in);
    // The four bytes of U+1F600 do not fit in a buffer of 4, so that line
    // comes back empty rather than as a broken character.
    ASSERT_GE(pieces.size(), 3u);
    EXPECT_EQ(pieces[0], "abc");
    EXPECT_EQ(pieces[1], "def");
    for (const auto& piece : pieces)
        EXPECT_LE(piece.size(), 3u);
}

// ---- file-system helpers ----

TEST_F(FileUtils, MakeFolderCreatesEveryLevel) {
    // Three missing levels are created by one call.
    EXPECT_EQ(VuVuziUtilsC::MakeFolder(Path("a/b/c").c_str()), KxErrors::e_NoError);
    EXPECT_TRUE(fs::is_directory(Path("a/b/c")));
    EXPECT_EQ(VuVuziUtilsC::MakeFolder(Path("a\\b\\d\\").c_str()), KxErrors::e_NoError)
        << "backslashes separate folders too";
    EXPECT_TRUE(fs::is_directory(Path("a/b/d")));
    EXPECT_EQ(VuVuziUtilsC::MakeFolder(Path("a/b/c").c_str()), KxErrors::e_NoError);
    EXPECT_TRUE(capture_.Take().empty()) << "existing folders log nothing";
}

TEST_F(FileUtils, MakeFolderReportsWhatItCouldNotCreate) {
    // Failures carry the C library's errno wrapped by KxCRTErrorCode, so an empty path reports
    // ENOENT.
    EXPECT_EQ(VuVuziUtilsC::MakeFolder(""), KxErrors::KxCRTErrorCode(ENOENT));
    EXPECT_TRUE(capture_.Contains("VuVuziUtilsC::MakeFolder(): Creating directory: "));

    // A plain file standing where a folder is needed gives ENOTDIR, and the log names the path
    // that could not be created.
    Write(Path("file"), "x");
    EXPECT_EQ(VuVuziUtilsC::MakeFolder(Path("file/sub").c_str()),
              KxErrors::KxCRTErrorCode(ENOTDIR));
    EXPECT_TRUE(capture_.Contains("Creating directory: " + Path("file/sub")));
    EXPECT_EQ(VuVuziUtilsC::MakeFolder(nullptr), KxErrors::e_BadCommandLineArguments);
}

TEST_F(FileUtils, ExistsAndDelete) {
    Write(Path("f.txt"), "x");
    EXPECT_EQ(VuVuziUtilsC::FileExists(Path("f.txt").c_str()), 1);
    // A folder counts as existing too, so a result of 1 does not mean that the path can be opened
    // as a file.
    EXPECT_EQ(VuVuziUtilsC::FileExists(dir_.c_str()), 1);
    EXPECT_EQ(VuVuziUtilsC::FileExists(Path("none").c_str()), 0);
    EXPECT_EQ(VuVuziUtilsC::FileExists(nullptr), 0);

    EXPECT_NE(VuVuziUtilsC::DeleteFile(Path("f.txt").c_str(), 1), 0);
    EXPECT_FALSE(fs::exists(Path("f.txt")));
    // With 0 as the second argument a file that is already gone counts as deleted and nothing is
    // logged. With 1, as below, the same call returns 0 and logs system error 2.
    EXPECT_EQ(VuVuziUtilsC::DeleteFile(Path("f.txt").c_str(), 0), 1);
    EXPECT_TRUE(capture_.Take().empty());

    EXPECT_EQ(VuVuziUtilsC::DeleteFile(Path("f.txt").c_str(), 1), 0);
    EXPECT_TRUE(capture_.Contains(" ERROR: VuVuziUtilsC::DeleteFile(): failed deleting: " +
                                  Path("f.txt") + ", reason: Error: 2 (0x2) "));
    EXPECT_EQ(VuVuziUtilsC::DeleteFile(nullptr, 1), 0);
    EXPECT_TRUE(capture_.Contains("failed deleting: NULL, reason: "));
    EXPECT_EQ(VuVuziUtilsC::DeleteFile(dir_.c_str(), 1), 0) << "a folder is not a file";
    EXPECT_TRUE(fs::exists(dir_));
}

TEST_F(FileUtils, CopyReplacesWholeOrNotAtAll) {
    Write(Path("src.cal"), "calibration");
    // The last argument is fail-if-exists. Success is tested as non-zero, not as a particular
    // value.
    EXPECT_NE(VuVuziUtilsC::CopyFile(Path("src.cal").c_str(), Path("dst.cal").c_str(), 1), 0);
    EXPECT_EQ(Read(Path("dst.cal")), "calibration");
    // The copy takes over the source's modification time rather than the time of copying.
    EXPECT_EQ(fs::last_write_time(Path("dst.cal")), fs::last_write_time(Path("src.cal")));

    Write(Path("dst.cal"), "old");
    EXPECT_EQ(VuVuziUtilsC::CopyFile(Path("src.cal").c_str(), Path("dst.cal").c_str(), 1), 0);
    EXPECT_EQ(Read(Path("dst.cal")), "old");
    EXPECT_TRUE(capture_.Contains(" ERROR: VuVuziUtilsC::CopyFile(): failed: Error: 80 (0x50) "));

    EXPECT_NE(VuVuziUtilsC::CopyFile(Path("src.cal").c_str(), Path("dst.cal").c_str(), 0), 0);
    EXPECT_EQ(Read(Path("dst.cal")), "calibration");

    // Replacing is allowed here, but the source is missing: the failed copy must leave the old
    // destination as it was.
    Write(Path("dst.cal"), "kept");
    EXPECT_EQ(VuVuziUtilsC::CopyFile(Path("none").c_str(), Path("dst.cal").c_str(), 0), 0);
    EXPECT_EQ(Read(Path("dst.cal")), "kept");
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir_))
        ++entries;
    // Just src.cal and dst.cal may remain in the folder.
    EXPECT_EQ(entries, 2u) << "no temporary file left behind";
}

// With fail-if-exists nothing already under the destination's name is
// replaced, whatever the existence check saw: a link whose target is missing
// looks absent to it, as a file made by another program just after the check
// would.
TEST_F(FileUtils, CopyThatMustNotReplaceLeavesWhatIsThere) {
    Write(Path("src.cal"), "calibration");
    // Each case brings its own way to create the destination and to read it back. The lambdas
    // capture nothing, so they convert to plain function pointers. The link is read with
    // read_symlink, since opening it would follow it to a file that does not exist.
    struct Case {
        const char* what;
        void (*make)(const std::string& destination);
        std::string (*read)(const std::string& destination);
        const char* kept;
    };
    const Case cases[] = {
        {"an existing file", [](const std::string& d) { Write(d, "old"); },
         [](const std::string& d) { return Read(d); }, "old"},
        {"a link to a missing file",
         [](const std::string& d) { fs::create_symlink("missing.cal", d); },
         [](const std::string& d) { return fs::read_symlink(d).string(); }, "missing.cal"},
    };
    for (const Case& c : cases) {
        const std::string destination = Path("dst.cal");
        c.make(destination);
        // Drops the previous case's lines; otherwise its error text could satisfy the log check of
        // this case.
        capture_.Take();
        EXPECT_EQ(VuVuziUtilsC::CopyFile(Path("src.cal").c_str(), destination.c_str(), 1), 0)
            << c.what;
        EXPECT_TRUE(
            capture_.Contains(" ERROR: VuVuziUtilsC::CopyFile(): failed: Error: 80 (0x50) "))
            << c.what;
        EXPECT_EQ(c.read(destination), c.kept) << c.what;
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_))
            names.push_back(entry.path().filename().string());
        // A directory iterator promises no order, so the names are sorted before they are
        // compared.
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"dst.cal", "src.cal"}))
            << c.what << ": no temporary file left behind";
        // Removes the link itself, not its target, and frees the name for the next case;
        // create_symlink fails if the name is taken.
        fs::remove(destination);
    }
}

TEST_F(FileUtils, HideFileKeepsTheFileAndChecksItExists) {
    Write(Path("h.txt"), "x");
    // Hiding and showing both succeed, and the file stays readable under the same name.
    EXPECT_EQ(VuVuziUtilsC::HideFile(Path("h.txt").c_str(), 1), KxErrors::e_NoError);
    EXPECT_EQ(VuVuziUtilsC::HideFile(Path("h.txt").c_str(), 0), KxErrors::e_NoError);
    EXPECT_EQ(Read(Path("h.txt")), "x");
    // A missing file is reported as system error 2, wrapped by KxOSErrorCode rather than by the
    // errno variant that MakeFolder uses.
    EXPECT_EQ(VuVuziUtilsC::HideFile(Path("none").c_str(), 1), KxErrors::KxOSErrorCode(2u));
    EXPECT_TRUE(capture_.Contains(
        " ERROR: VuVuziUtilsC::HideFile(): GetFileAttributes() failed, reason: Error: 2 (0x2) "));
}

TEST_F(FileUtils, LastWriteTime) {
    plat::FileTime time = 0;
    EXPECT_EQ(VuVuziUtilsC::GetLastWriteTime(nullptr, time), KxErrors::e_BadCommandLineArguments);
    // A missing file has its own error code and is not logged, unlike a file that exists but does
    // not open.
    EXPECT_EQ(VuVuziUtilsC::GetLastWriteTime(Path("none").c_str(), time),
              KxErrors::e_UnableToFindFile);
    EXPECT_TRUE(capture_.Take().empty());

    Write(Path("t.txt"), "x");
    // 3 March 2006, 14:00:00.045 UTC.
    const auto when = std::chrono::file_clock::from_sys(
                          std::chrono::sys_seconds{std::chrono::seconds{1141394400}}) +
                      std::chrono::milliseconds{45};
    fs::last_write_time(Path("t.txt"), when);
    ASSERT_EQ(VuVuziUtilsC::GetLastWriteTime(Path("t.txt").c_str(), time), KxErrors::e_NoError);
    plat::SystemTime st;
    // The hour read back is 14, as set, so the file time is in UTC and does not depend on the
    // machine's time zone. The 45 ms show that fractions of a second survive.
    ASSERT_TRUE(plat::file_time_to_system_time(time, st));
    EXPECT_EQ(st.wYear, 2006);
    EXPECT_EQ(st.wMonth, 3);
    EXPECT_EQ(st.wDay, 3);
    EXPECT_EQ(st.wHour, 14);
    EXPECT_EQ(st.wMilliseconds, 45);
}

// A name that does not open for reading is refused with the system's error
// and a warning, even though its time could be read without opening it. Run
// in a child process that, when it runs as root, takes an ordinary user's
// rights first, since root opens any file.
TEST_F(FileUtils, LastWriteTimeRefusesWhatDoesNotOpen) {
    Write(Path("locked.txt"), "x");
    fs::permissions(Path("locked.txt"), fs::perms::none);
    fs::create_directory(Path("folder"));
    // Names are given relative to the folder, which is all a user without
    // rights on the folders above it can reach.
    fs::permissions(dir_, fs::perms::others_exec, fs::perm_options::add);
    struct Case {
        const char* name;
        const char* what;
    };
    const Case cases[] = {
        {"locked.txt", "a file without read permission"},
        {"folder", "a folder"},
    };
    // An exit status of its own lets the parent tell "could not drop root" from a failed check.
    constexpr int kNoUser = 77;
    // Output still buffered at the fork would exist in both processes and be printed twice.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        // Done before the rights are dropped, while the folders above can still be passed.
        if (chdir(dir_.c_str()) != 0) _exit(1);
        // The group has to change first: after setuid the process no longer has the right to
        // change it.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(kNoUser);
        for (const Case& c : cases) {
            capture_.Take();
            plat::FileTime time = 0;
            EXPECT_EQ(VuVuziUtilsC::GetLastWriteTime(c.name, time), KxErrors::KxOSErrorCode(5u))
                << c.what;
            // The code keeps the system's number in its low part: 5 becomes 0x20000005.
            EXPECT_EQ(KxErrors::KxOSErrorCode(5u), 0x20000005);
            EXPECT_TRUE(capture_.Contains(
                " WARNING: VuVuziUtilsC::GetLastWriteTime(): Returning: Error: 5 (0x5) "))
                << c.what;
        }
        std::fflush(stdout);
        std::fflush(stderr);
        // _exit leaves without running TearDown or the remaining tests in the child, which would
        // delete the folder under the parent. It also skips flushing, hence the two calls above.
        // Failures noted here exist only in the child's memory, so the exit status has to carry
        // them to the parent.
        _exit(testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (WIFEXITED(status) && WEXITSTATUS(status) == kNoUser)
        GTEST_SKIP() << "root could not take an ordinary user's rights";
    // A child killed by a signal has no exit status, so WIFEXITED is checked before the status is
    // trusted.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
}

// A path and the four parts expected from it. The drive comes without its colon, the folder
// without its last separator and the extension without its dot.
struct SplitCase {
    const char* path;
    const char* drive;
    const char* folder;
    const char* name;
    const char* extension;
};

TEST(Paths, SplitPath) {
    // The extension starts at the last dot, so "laser.tar.gz" gives "laser.tar" and "gz". A path
    // that ends in a separator has a folder but no name. "/laser.hst" and "laser.hst" give the
    // same parts, so the leading slash cannot be recovered from them.
    const SplitCase cases[] = {
        {"D:\\data\\cal\\laser.hst", "D", "\\data\\cal", "laser", "hst"},
        {"/data/cal/laser.hst", "", "/data/cal", "laser", "hst"},
        {"data/laser.tar.gz", "", "data", "laser.tar", "gz"},
        {"laser.hst", "", "", "laser", "hst"},
        {"/laser.hst", "", "", "laser", "hst"},
        {"/data/README", "", "/data", "README", ""},
        {"/data/cal/", "", "/data/cal", "", ""},
        {"", "", "", "", ""},
        {"D:", "D", "", "", ""},
    };
    for (const auto& c : cases) {
        // Filled beforehand so that a part missing from the path must be set to empty rather than
        // left alone.
        KxCString drive("old"), folder("old"), name("old"), extension("old");
        VuVuziUtilsC::SplitPath(c.path, &drive, &folder, &name, &extension);
        EXPECT_STREQ(drive, c.drive) << c.path;
        EXPECT_STREQ(folder, c.folder) << c.path;
        EXPECT_STREQ(name, c.name) << c.path;
        EXPECT_STREQ(extension, c.extension) << c.path;
    }
    KxCString name;
    // Parts that the caller does not want may be null.
    VuVuziUtilsC::SplitPath("/a/b.c", nullptr, nullptr, &name, nullptr);
    EXPECT_STREQ(name, "b");
}

TEST(Paths, MakePathAndRoundTrip) {
    KxCString drive("D"), folder("\\data"), name("laseravg.xml"), empty;
    KxCString result("old");
    // The drive gets its colon, backslashes become forward slashes and the separator is put before
    // the name. The name already holds its extension, so null is passed for that part.
    VuVuziUtilsC::MakePath(result, &drive, &folder, &name, nullptr);
    EXPECT_STREQ(result, "D:/data/laseravg.xml");
    // An empty drive adds nothing; a folder given, even an empty one, is
    // followed by its separator.
    VuVuziUtilsC::MakePath(result, &empty, &empty, &name, &empty);
    EXPECT_STREQ(result, "/laseravg.xml");
    VuVuziUtilsC::MakePath(result, nullptr, nullptr, &name, &empty);
    EXPECT_STREQ(result, "laseravg.xml");
    // With nothing to join, the result is still emptied of its earlier text.
    VuVuziUtilsC::MakePath(result, nullptr, nullptr, nullptr, nullptr);
    EXPECT_STREQ(result, "");

    // Split, replace the name, join: the second file lands beside the first.
    for (const char* path :
         {"/data/cal/laser.hst", "/laser.hst", "cal/laser.hst", "D:/data/laser.hst"}) {
        KxCString d, f, n, e, joined;
        VuVuziUtilsC::SplitPath(path, &d, &f, &n, &e);
        // SplitPath leaves "/laser.hst" with an empty folder, and MakePath turns a given empty
        // folder back into "/". A bare "laser.hst" would gain that slash as well, so callers
        // should pass null for the folder when the path has none.
        VuVuziUtilsC::MakePath(joined, &d, &f, &n, &e);
        EXPECT_STREQ(joined, path);
        n = "laseravg";
        VuVuziUtilsC::MakePath(joined, &d, &f, &n, &e);
        std::string expected(path);
        // Searches from the end so that only the file name is replaced; 9 is the length of
        // "laser.hst".
        expected.replace(expected.rfind("laser.hst"), 9, "laseravg.hst");
        EXPECT_EQ(std::string(joined), expected);
    }
}

} // namespace
