// The helper's plain parts: log lines and header, the values derived from
// the settings, the update merge, the barcode block, and the protocol's
// reading and parsing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "platetest/temp.h"
#include "sidekick/command_server.h"
#include "sidekick/log.h"
#include "sidekick/process_control.h"
#include "sidekick/settings.h"
#include "platform/process.h"

using namespace sidekick;

namespace {

// Binary mode keeps each "\r\n" as it stands on disk, which Lines and the exact comparisons below
// depend on. A file that cannot be opened reads as an empty string, so a missing log shows up as a
// failed expectation.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The temporary stream closes at the end of the statement, so the text is on disk before the next
// call loads it. An existing file is replaced, not added to.
void WriteAll(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Splits at "\r\n" and leaves the line ends out. Text after the last "\r\n" is dropped: "a\r\nb"
// gives only "a", so a log line without its end lowers the count the tests check.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t from = 0;
    for (std::size_t at; (at = text.find("\r\n", from)) != std::string::npos; from = at + 2)
        out.push_back(text.substr(from, at - from));
    return out;
}

} // namespace

// A detail line is written when the log's level is at least the line's own: WriteAt(1, ...)
// appears at levels 1 and 2, but not at 0 or -1. Write has no such threshold and appears even at
// -1.
TEST(HelperLog, Levels) {
    platetest::TempDir dir("log");
    const struct {
        int object_level;
        bool written;
    } cases[] = {{0, false}, {1, true}, {2, true}, {-1, false}};
    for (const auto& c : cases) {
        Log log;
        log.SetPath(dir.file("level.log"));
        // The cases share one path, so the file is emptied each time. Otherwise the "detail 7"
        // written at level 2 would still be found in the -1 case.
        log.Delete();
        log.SetLevel(c.object_level);
        log.WriteAt(1, "detail %d", 7);
        log.Write("always");
        const std::string text = ReadAll(dir.file("level.log"));
        EXPECT_EQ(text.find("} detail 7\r\n") != std::string::npos, c.written) << c.object_level;
        EXPECT_NE(text.find("} always\r\n"), std::string::npos);
    }
}

// The seconds in the version line are padded with a blank, not a zero, so 14:07:08 reads "14:07:
// 8". The header makes two lines, "Started" and "Version", hence three in all with the one logged
// after it.
TEST(HelperLog, HeaderAndLineShape) {
    // 3 April 2006 14:07:08 UTC.
    EXPECT_EQ(Log::VersionLine("1.0.3", 1144073228),
              "Version 1.0.3 built 3 Apr 2006 at 14:07: 8 UTC\r\n");
    platetest::TempDir dir("log");
    Log log;
    log.SetPath(dir.file("h.log"));
    log.WriteHeader("1.0.3", 1144073228);
    log.Write("x");
    const auto lines = Lines(ReadAll(dir.file("h.log")));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[0].starts_with("Started ")) << lines[0];
    EXPECT_EQ(lines[1], "Version 1.0.3 built 3 Apr 2006 at 14:07: 8 UTC");
    // "[hh:mm:ss.mmm] {0xTID} x"
    ASSERT_GE(lines[2].size(), 20u);
    // The stamp "[hh:mm:ss.mmm]" fills positions 0 to 13, twelve characters between two brackets,
    // so the thread part starts at 14. The size was asserted first because indexing and substr
    // need that many characters.
    EXPECT_EQ(lines[2][0], '[');
    EXPECT_EQ(lines[2][13], ']');
    EXPECT_EQ(lines[2].substr(14, 4), " {0x");
    EXPECT_TRUE(lines[2].ends_with("} x"));

    // Without a format only the line end is written.
    platetest::TempDir bare("log");
    Log plain;
    plain.SetPath(bare.file("b.log"));
    plain.Write("a");
    plain.Write(nullptr);
    plain.Write("b");
    const auto bareLines = Lines(ReadAll(bare.file("b.log")));
    ASSERT_EQ(bareLines.size(), 3u);
    EXPECT_EQ(bareLines[1], "");
    EXPECT_TRUE(bareLines[2].ends_with("} b"));
}

// Two threads share one Log and write 200 lines each. A line cut or mixed with the other thread's
// text would break the count of 400 or the run of 300 equal letters at its end.
TEST(HelperLog, ThreadsWriteWholeLines) {
    platetest::TempDir dir("log");
    Log log;
    log.SetPath(dir.file("t.log"));
    const std::string a(300, 'a'), b(300, 'b');
    auto writer = [&log](const std::string& text) {
        for (int i = 0; i < 200; ++i)
            log.Write("%s", text.c_str());
    };
    std::thread one(writer, a), two(writer, b);
    one.join();
    two.join();
    const auto lines = Lines(ReadAll(dir.file("t.log")));
    ASSERT_EQ(lines.size(), 400u);
    for (const auto& line : lines)
        EXPECT_TRUE(line.ends_with("} " + a) || line.ends_with("} " + b)) << line;
}

TEST(HelperSettings, DerivedValues) {
    EXPECT_EQ(HeaderVersion("1, 0, 3"), "1.0.3");
    EXPECT_EQ(HeaderVersion("1, 0, 3, 0"), "1.0.3");
    EXPECT_EQ(HeaderVersion("1.0.3"), "1.0.3");

    // The value must start with digits once leading blanks are skipped, and blanks before the unit
    // are dropped: "  1024 G" becomes "-Xmx1024G". Anything else gives an empty option, which
    // GuiArguments then leaves out.
    const struct {
        const char* value;
        const char* option;
    } heap[] = {{"512", "-Xmx512"}, {"512m", "-Xmx512m"},     {"512 m", "-Xmx512m"}, {"m512", ""},
                {"", ""},           {"  1024 G", "-Xmx1024G"}};
    for (const auto& c : heap)
        EXPECT_EQ(HeapOption(c.value), c.option) << c.value;

    // The delay has a floor of 0.1 s, which is also the answer for text that is no number and for
    // values that are not finite. "1e999" overflows to infinity and so falls back to 0.1, while
    // "1e300" is finite and passes unchanged.
    const struct {
        const char* value;
        double seconds;
    } delays[] = {{"0.05", 0.1}, {"", 0.1},      {"2", 2.0},      {"abc", 0.1},
                  {"0.1", 0.1},  {"-3", 0.1},    {"inf", 0.1},    {"-INF", 0.1},
                  {"nan", 0.1},  {"1e999", 0.1}, {"1e300", 1e300}};
    for (const auto& c : delays)
        EXPECT_DOUBLE_EQ(BringToFrontDelay(c.value), c.seconds) << c.value;

    platetest::TempDir dir("jars");
    for (const char* name : {"a.jar", "B.JAR", "notes.txt", "c.jar.bak"})
        WriteAll(dir.file(name), "x");
    std::filesystem::create_directory(dir.file("lib"));
    // The class path holds bare names, so it only works from the folder of the jars. The extension
    // matches in either case, "c.jar.bak" does not count, and a.jar comes before B.JAR, which a
    // plain byte sort would reverse.
    EXPECT_EQ(GuiArguments(dir.path(), "512m"),
              (std::vector<std::string>{"java", "-Xmx512m", "-cp", "a.jar:B.JAR", kGuiMainClass}));
    // Without a heap option the list is one element shorter instead of holding an empty string,
    // which java would take as an argument. The class path and main class stay the last two
    // elements, where StartGui looks for them.
    EXPECT_EQ(GuiArguments(dir.path(), "m512"),
              (std::vector<std::string>{"java", "-cp", "a.jar:B.JAR", kGuiMainClass}));
}

TEST(HelperSettings, UpdateMerge) {
    platetest::TempDir dir("merge");
    const std::string ini = dir.file(kSettingsFile), update = dir.file(kUpdateFile);
    // After C++ unescaping, the paths line holds doubled backslashes throughout, while the mixed
    // line has one doubled and one single. The merge halves them only in the first kind, as a
    // single one shows that the value was not escaped.
    WriteAll(ini, "application.viewer.path=/old/viewer\r\n"
                  "application.editor.path=/old/editor\r\n"
                  "application.paths.path=C:\\\\Ostrel\\\\bin\r\n"
                  "application.mixed.path=C:\\\\a\\b\r\n"
                  "application.a.autostart=1\r\n"
                  "application.b.autostart=0\r\n"
                  "application.c.autostart=2\r\n"
                  "application.empty.path=\r\n");
    WriteAll(update, "# new file\r\n"
                     "override application.viewer.path=/new/viewer\r\n"
                     "application.editor.path=/new/editor\r\n"
                     "application.paths.path=x\r\n"
                     "application.mixed.path=x\r\n"
                     "application.a.autostart=no\r\n"
                     "application.b.autostart=yes\r\n"
                     "application.c.autostart=yes\r\n"
                     "application.empty.path=/new/empty\r\n"
                     "application.fresh.path=/new/fresh\r\n");
    CPrefsFile settings;
    ASSERT_TRUE(settings.Load(update, 0, "="));
    ASSERT_TRUE(MergeOldValues(settings, ini));
    // The old autostart numbers become words, 1 to "yes" and 0 to "no", while 2 is carried over as
    // it is. An empty old value does not displace the update's, and a key found only in the update
    // keeps its value.
    const struct {
        const char* key;
        const char* value;
    } want[] = {
        {"application.viewer.path", "/new/viewer"}, // override keeps the update's value
        {"application.editor.path", "/old/editor"}, // otherwise the old value wins
        {"application.paths.path", "C:\\Ostrel\\bin"},
        {"application.mixed.path", "C:\\\\a\\b"}, // one single backslash: unchanged
        {"application.a.autostart", "yes"},
        {"application.b.autostart", "no"},
        {"application.c.autostart", "2"},
        {"application.empty.path", "/new/empty"},
        {"application.fresh.path", "/new/fresh"},
    };
    for (const auto& w : want)
        EXPECT_EQ(settings.GetValue(w.key), w.value) << w.key;
    // The "override " prefix is an instruction to the merge and must not survive as part of a key,
    // or lookups of the plain key would miss the entry.
    EXPECT_EQ(settings.Find("override application.viewer.path"), -1);
    EXPECT_TRUE(std::filesystem::exists(update)) << "the caller deletes it after saving";

    // Keys of the old file that the update does not name are retired: they
    // go.
    platetest::TempDir kept("merge");
    WriteAll(kept.file(kSettingsFile), "debuglevel=1\r\n# viewer\r\n"
                                       "application.viewer.path=C:\\\\Tools\\\\viewer.exe\r\n"
                                       "application.x.autostart=1\r\n");
    WriteAll(kept.file(kUpdateFile), "gui.maxmemory=256m\r\n[extra]\r\nnote=1\r\n");
    CPrefsFile merged;
    ASSERT_TRUE(merged.Load(kept.file(kUpdateFile), 0, "="));
    ASSERT_TRUE(MergeOldValues(merged, kept.file(kSettingsFile)));
    ASSERT_TRUE(merged.Save(kept.file(kSettingsFile), CPrefsFile::kKeepFlags, ""));
    // The update supplies the layout as well as the keys: its section line and order are saved
    // byte for byte, and the old file's "# viewer" comment goes along with its keys.
    EXPECT_EQ(ReadAll(kept.file(kSettingsFile)), "gui.maxmemory=256m\r\n[extra]\r\nnote=1\r\n");

    // Without an old file there is no merge.
    platetest::TempDir lone("merge");
    WriteAll(lone.file(kUpdateFile), "k=v\r\n");
    CPrefsFile only;
    ASSERT_TRUE(only.Load(lone.file(kUpdateFile), 0, "="));
    // MergeUpdate relies on this false result to reach its branch for a settings file that does
    // not exist yet.
    EXPECT_FALSE(MergeOldValues(only, lone.file(kSettingsFile)));
    EXPECT_TRUE(std::filesystem::exists(lone.file(kUpdateFile)));
}

// The block goes in front of the "##" line that follows the application.ostrel.path entry, and the
// barcode program's path gets the same folder as that entry's. The result tells Run whether there
// is anything new to save.
TEST(HelperSettings, BarcodeBlock) {
    const std::string block =
        "\n# The barcode application.\n"
        "application.barcodeadd.path=/opt/ostrel/bin/barcodeadd.exe\n"
        "application.barcodeadd.args=-fl \"<job path>\" -nf \"<new folder>\"\n";
    // The first "##" line stands before the ostrel entry and must not be taken as the insertion
    // point.
    const char* const withHashes = "## head\n"
                                   "application.ostrel.path=/opt/ostrel/bin/ostrel\n"
                                   "a=1\n"
                                   "\n"
                                   "   \n"
                                   "## next block\n"
                                   "b=2\n";
    const char* const without = "application.ostrel.path=/opt/ostrel/bin/ostrel\na=1\n\n";
    platetest::TempDir dir("block");
    // With a "##" line: after "a=1", before the blank lines.
    WriteAll(dir.file("one.ini"), withHashes);
    CPrefsFile one;
    ASSERT_TRUE(one.Load(dir.file("one.ini"), 0, "="));
    ASSERT_TRUE(InsertBarcodeBlock(one));
    std::string text;
    for (int i = 0; i < one.GetCount(); ++i)
        text += one.GetLine(i);
    // GetLine returns lines with their ends, so joining them gives the whole file. The two blank
    // lines now follow the block, and the one made of three spaces comes back as a bare line end.
    EXPECT_EQ(text, "## head\napplication.ostrel.path=/opt/ostrel/bin/ostrel\na=1\n" + block +
                        "\n\n## next block\nb=2\n");
    EXPECT_FALSE(InsertBarcodeBlock(one)); // the path is set now

    // Without one: at the end, after the last non-empty line.
    WriteAll(dir.file("two.ini"), without);
    CPrefsFile two;
    ASSERT_TRUE(two.Load(dir.file("two.ini"), 0, "="));
    ASSERT_TRUE(InsertBarcodeBlock(two));
    text.clear();
    for (int i = 0; i < two.GetCount(); ++i)
        text += two.GetLine(i);
    EXPECT_EQ(text, "application.ostrel.path=/opt/ostrel/bin/ostrel\na=1\n" + block + "\n");
}

TEST(HelperArguments, SplitOnceHonouringQuotes) {
    // Quotes group but do not split: "a b"c is the single argument "a bc". An empty pair still
    // yields one empty argument, an unclosed quote runs to the end of the text, and shell
    // characters such as ; and $ are passed on literally.
    const struct {
        const char* text;
        std::vector<std::string> args;
    } cases[] = {
        {"", {}},
        {"  -a  b ", {"-a", "b"}},
        {"-fl \"<job path>\" -nf \"<new folder>\"", {"-fl", "<job path>", "-nf", "<new folder>"}},
        {"\"a b\"c d", {"a bc", "d"}},
        {"\"\"", {""}},
        {"\"open", {"open"}},
        {"x;rm -rf $HOME", {"x;rm", "-rf", "$HOME"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(plat::split_arguments(c.text), c.args) << c.text;

    // Priority names match in either case, and a name that is not known gives 0, the normal
    // priority.
    EXPECT_EQ(NiceLevelFor("HIGH"), -10);
    EXPECT_EQ(NiceLevelFor("low"), 19);
    EXPECT_EQ(NiceLevelFor("realtime"), 0);
    // Numbers are mapped to words: 0 or nothing is "no", 2 is "console", and others such as 7
    // count as "yes". Values that are already words pass through.
    const struct {
        const char* value;
        const char* mode;
    } modes[] = {{"", "no"},   {"0", "no"},    {"1", "yes"}, {"2", "console"},
                 {"7", "yes"}, {"yes", "yes"}, {"no", "no"}, {"noconsole", "noconsole"}};
    for (const auto& m : modes)
        EXPECT_EQ(AutostartMode(m.value), m.mode) << m.value;
}

// A command matches without regard to case, but only as a whole word: a letter, digit or
// underscore right after it rules it out. This keeps "QuitApplication viewer" from being taken for
// "Quit". The rest is handed back untouched, including its leading blank.
TEST(HelperProtocol, CommandWords) {
    const struct {
        const char* line;
        const char* word;
        bool match;
        const char* rest;
    } cases[] = {
        {"Quit", "Quit", true, ""},
        {"quit", "Quit", true, ""},
        {"QuitApplication viewer", "Quit", false, ""},
        {"QuitX", "Quit", false, ""},
        {"Quit_", "Quit", false, ""},
        {"Quit9", "Quit", false, ""},
        {"Quit!", "Quit", true, "!"},
        {"startapplication \"a b\"", "StartApplication", true, " \"a b\""},
        {"Qui", "Quit", false, ""},
    };
    for (const auto& c : cases) {
        std::string rest;
        EXPECT_EQ(MatchCommand(c.line, c.word, rest), c.match) << c.line;
        // The rest is compared only on a match, so the test leaves open what a failed match puts
        // there.
        if (c.match) {
            EXPECT_EQ(rest, c.rest) << c.line;
        }
    }
}

TEST(HelperProtocol, TokensAndNumbers) {
    // Blanks and tabs both separate tokens, and quotes are removed. The last quote is never
    // closed, so its token runs to the end of the text, after which Token reports false.
    ArgumentText t(" \"my job\" next\tlast \"open");
    std::string s;
    ASSERT_TRUE(t.Token(s));
    EXPECT_EQ(s, "my job");
    ASSERT_TRUE(t.Token(s));
    EXPECT_EQ(s, "next");
    ASSERT_TRUE(t.Token(s));
    EXPECT_EQ(s, "last");
    ASSERT_TRUE(t.Token(s));
    EXPECT_EQ(s, "open");
    EXPECT_FALSE(t.Token(s));

    // Only digits are read, so "-20" stops the loop and the 300 behind it is not reached. "7x 8"
    // gives 7 and then fails at the x. A number too large for an int is held at 2147483647 instead
    // of wrapping round.
    const struct {
        const char* text;
        std::vector<int> numbers; // read until the first failure
    } cases[] = {
        {"10 20 300 200", {10, 20, 300, 200}}, {"10 -20 300", {10}}, {"", {}}, {"7x 8", {7}},
        {"99999999999999", {2147483647}},
    };
    for (const auto& c : cases) {
        ArgumentText a(c.text);
        std::vector<int> got;
        int n = 0;
        while (a.Number(n))
            got.push_back(n);
        EXPECT_EQ(got, c.numbers) << c.text;
    }
}

TEST(HelperProtocol, LineReader) {
    const struct {
        std::vector<std::string> chunks; // what each receive returns
        std::vector<std::string> lines;  // what ReadLine gives until ""
    } cases[] = {
        {{"a\nb\n"}, {"a\n", "b\n"}},
        {{"ab", "c\nd", "\n"}, {"abc\n", "d\n"}},
        {{"half"}, {"half"}}, // dropped mid-line: the partial line, then the end
        {{std::string(3000, 'x') + "\n"}, {std::string(3000, 'x') + "\n"}},
        {{"\n", "\n"}, {"\n", "\n"}},
    };
    for (const auto& c : cases) {
        std::string all;
        for (const auto& chunk : c.chunks)
            all += chunk;
        std::size_t next = 0, offset = 0;
        // Stands in for a socket receive: it hands out at most size bytes of the current chunk,
        // moves to the next chunk once that is used up, and returns 0 at the end, as a closed
        // connection does.
        LineReader reader([&](char* data, std::size_t size) -> long {
            if (next >= c.chunks.size()) return 0;
            const std::string& chunk = c.chunks[next];
            const std::size_t n = std::min(size, chunk.size() - offset);
            std::copy_n(chunk.data() + offset, n, data);
            offset += n;
            if (offset == chunk.size()) ++next, offset = 0;
            return static_cast<long>(n);
        });
        std::vector<std::string> got;
        // An empty string means the end of input. A blank line sent by the peer is still "\n",
        // because ReadLine keeps the line end, so it does not stop the loop early.
        for (std::string line; !(line = reader.ReadLine()).empty();)
            got.push_back(line);
        EXPECT_EQ(got, c.lines) << all.substr(0, 40);
        EXPECT_FALSE(reader.Open());
    }

    // Past the bound a line is read to its end, cut and refused; the next
    // line is whole again.
    {
        const std::string sent = std::string(3000, 'z') + "\nnext\n";
        std::size_t at = 0;
        LineReader reader(
            [&](char* data, std::size_t size) -> long {
                const std::size_t n = std::min(size, sent.size() - at);
                std::copy_n(sent.data() + at, n, data);
                at += n;
                return static_cast<long>(n);
            },
            2048);
        // The first 2048 of the 3000 characters are returned without a line end. The other 952 and
        // the "\n" are read and thrown away, so they cannot turn up as a command of their own.
        EXPECT_EQ(reader.ReadLine(), std::string(2048, 'z'));
        EXPECT_TRUE(reader.Refused());
        EXPECT_EQ(reader.ReadLine(), "next\n");
        // Refused speaks of the latest line only, so one overlong line does not spoil those after
        // it.
        EXPECT_FALSE(reader.Refused());
    }

    EXPECT_EQ(Printable("isapplicationrunning viewer\n"), "isapplicationrunning viewer\\n");
    // Backslashes are doubled so that an escape can be told from text that looks like one. The
    // byte 0xFF is shown through its signed value, -1, hence "\x-1".
    EXPECT_EQ(Printable("a\\b\x01\xFF"), "a\\\\b\\x01\\x-1");
}
