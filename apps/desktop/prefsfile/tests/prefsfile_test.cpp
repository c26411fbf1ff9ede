// The settings-file class: reading, keys and sections, editing, writing back,
// escapes and the safe replacement of the file.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <iterator>

#include "PrefsFile.h"
#include "platetest/temp.h"
#include "platform/process.h"

namespace {

// Binary mode keeps "\r\n" as it is on disk, so the tests can compare line ends exactly.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteAll(const std::string& path, const std::string& text) {
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before the next Load.
    std::ofstream(path, std::ios::binary) << text;
}

// One entry in comparable form; an empty key stands for a line entry, as GetEntry reports it.
struct Dump {
    std::string key, value;
    bool operator==(const Dump&) const = default;
};

std::vector<Dump> Entries(const CPrefsFile& p) {
    std::vector<Dump> out;
    for (int i = 0; i < p.GetCount(); ++i) {
        Dump d;
        EXPECT_TRUE(p.GetEntry(i, d.key, d.value));
        out.push_back(d);
    }
    return out;
}

} // namespace

// Takes one file through Load, Save and a second Load. The blanks around "maxmemory" and its value
// go, "gui." is added in memory and removed on disk, and the second read gives the same entries.
TEST(PrefsFile, FiveLinesLoadAndSaveBack) {
    platetest::TempDir dir("prefs");
    const std::string path = dir.file("gui.ini");
    WriteAll(path, "a=1\n# a comment\n\n[gui]\nmaxmemory  =  512m  \n");
    CPrefsFile p;
    ASSERT_TRUE(p.Load(path, 0, "="));
    const std::vector<Dump> want = {
        {"a", "1"}, {"", "# a comment"}, {"", ""}, {"", "[gui]"}, {"gui.maxmemory", "512m"}};
    EXPECT_EQ(Entries(p), want);
    // Keys match without regard to ASCII case.
    EXPECT_EQ(p.GetValue("GUI.MaxMemory"), "512m");
    EXPECT_EQ(p.GetLine(4), "gui.maxmemory=512m\n");

    // The empty path, kKeepFlags and the empty separator reuse what Load was given, so the same
    // file is rewritten with "=".
    ASSERT_TRUE(p.Save("", CPrefsFile::kKeepFlags, ""));
    EXPECT_EQ(ReadAll(path), "a=1\r\n# a comment\r\n\r\n[gui]\r\nmaxmemory=512m\r\n");

    // Read back: the same entries.
    CPrefsFile q;
    ASSERT_TRUE(q.Load(path, 0, "="));
    EXPECT_EQ(Entries(q), want);
}

// Each line is loaded alone, so it must come back as exactly one entry, with or without a key.
TEST(PrefsFile, LineKinds) {
    const struct {
        const char* line;
        const char* key; // "" : a line entry
        const char* value;
    } cases[] = {
        {"key=value", "key", "value"},
        {"1key=v", "", "1key=v"},      // no letter first
        {"novalue", "", "novalue"},    // no separator
        {"=v", "", "=v"},              // separator at the start
        {"\tk\t=\tv w\t", "k", "v w"}, // tabs are blanks
        {"k==v", "k", "=v"},           // the first separator splits
        {"# k=v", "", "# k=v"},
        {"\xC3\xA9k=v", "", "\xC3\xA9k=v"}, // not an ASCII letter
    };
    platetest::TempDir dir("prefs");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        WriteAll(dir.file("a.ini"), std::string(c.line) + "\n");
        CPrefsFile p;
        ASSERT_TRUE(p.Load(dir.file("a.ini"), 0, "="));
        ASSERT_EQ(p.GetCount(), 1);
        EXPECT_EQ(p.GetKey(0), c.key);
        EXPECT_EQ(p.GetValueAt(0), c.value);
        if (!*c.key) {
            // "1key=v" starts with a digit and stays a line entry, so the text before its "="
            // cannot be found as a key.
            EXPECT_EQ(p.Find("1key"), -1);
        }
    }
}

// Checks the header rule twice: directly, and through its effect on the key in the line below.
TEST(PrefsFile, SectionHeaders) {
    const struct {
        const char* header;
        bool is;
    } cases[] = {
        {"[x]", true},  {"[A_1]", true},  {"[a b]", false}, {"[]", false},
        {"[ab", false}, {"[a-b]", false}, {"[a.b]", false}, {"x[a]", false},
    };
    platetest::TempDir dir("prefs");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        EXPECT_EQ(CPrefsFile::IsSectionHeader(c.header), c.is);
        WriteAll(dir.file("s.ini"), std::string(c.header) + "\nk=v\n");
        CPrefsFile p;
        ASSERT_TRUE(p.Load(dir.file("s.ini"), 0, "="));
        const std::string h = c.header;
        // Takes off the two brackets: "[A_1]" is 5 characters long, so 3 are kept from position 1
        // and the key is "A_1.k". A rejected header leaves plain "k".
        const std::string want = c.is ? h.substr(1, h.size() - 2) + ".k" : "k";
        EXPECT_EQ(p.GetKey(1), want);
    }
}

// A mixed pair in either order ends one line, while a repeated character ends two, so "a=1\r\rb=2"
// has an empty entry in the middle. A final line end adds no entry, and neither does a text of
// blanks alone.
TEST(PrefsFile, LineEnds) {
    const struct {
        const char* text;
        int count;
    } cases[] = {
        {"a=1\r\nb=2\r\n", 2},
        {"a=1\nb=2", 2},
        {"a=1\n\rb=2\n\r", 2},
        {"a=1\rb=2\r", 2},
        {"a=1\n\nb=2\n", 3},
        {"a=1\r\rb=2", 3},
        {"", 0},
        {"   \t  ", 0},
        {"a=1\r\r\nb=2", 3},
    };
    platetest::TempDir dir("prefs");
    for (const auto& c : cases) {
        // PrintToString shows the control characters as escapes, so a failing case can be told
        // from the others.
        SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
        WriteAll(dir.file("e.ini"), c.text);
        CPrefsFile p;
        ASSERT_TRUE(p.Load(dir.file("e.ini"), 0, "="));
        EXPECT_EQ(p.GetCount(), c.count);
    }
}

TEST(PrefsFile, ArgumentsAreKeptBetweenCalls) {
    platetest::TempDir dir("prefs");
    WriteAll(dir.file("one.ini"), "a=1\n");
    CPrefsFile p;
    ASSERT_TRUE(p.Load(dir.file("one.ini"), 0, "="));
    // The file changes behind the object's back, so the value "2" below proves that the second
    // Load, given no path, read it again.
    WriteAll(dir.file("one.ini"), "a=2\n");
    ASSERT_TRUE(p.Load("", CPrefsFile::kKeepFlags, ""));
    EXPECT_EQ(p.GetPath(), dir.file("one.ini"));
    EXPECT_EQ(p.GetFlags(), 0u);
    EXPECT_EQ(p.GetSeparator(), "=");
    EXPECT_EQ(p.GetValue("a"), "2");

    // A failed load keeps the entries and takes the new arguments.
    EXPECT_FALSE(p.Load(dir.file("missing.ini"), 1, ":"));
    EXPECT_EQ(p.GetValue("a"), "2");
    EXPECT_EQ(p.GetPath(), dir.file("missing.ini"));
    EXPECT_EQ(p.GetFlags(), 1u);
    EXPECT_EQ(p.GetSeparator(), ":");

    // A save to a folder that does not exist fails and writes nothing.
    EXPECT_FALSE(p.Save(dir.file("no/such.ini"), 0, ""));
}

// Covers a program name without a dot, a dot in a folder name with either kind of slash, and an
// extension that ".ini" replaces.
TEST(PrefsFile, DefaultPath) {
    const struct {
        const char* program;
        const char* path;
    } cases[] = {
        {"/opt/plate/sidekick", "/opt/plate/sidekick.ini"},
        {"/opt/plate.d/sidekick", "/opt/plate.d/sidekick.ini"},
        {"/opt/plate/sidekick.exe", "/opt/plate/sidekick.ini"},
        {"C:\\a.b\\tool", "C:\\a.b\\tool.ini"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CPrefsFile::DefaultPathFor(c.program), c.path) << c.program;

    // A first save without a path writes beside the running program.
    CPrefsFile p;
    ASSERT_TRUE(p.SetValue("k", "v"));
    // SetValue does not need the separator, so the default blank has not been stored yet.
    EXPECT_EQ(p.GetSeparator(), "");
    const std::string expected = CPrefsFile::DefaultPathFor(plat::current_program_path());
    (void)p.Save("", 0, "");
    // Holds whether or not the write succeeded, because Save settles the path before it writes.
    // That is why its result is ignored above.
    EXPECT_EQ(p.GetPath(), expected);
    // Removes the file that the save may have left beside the test program.
    std::remove(expected.c_str());
}

// Runs the editing calls on one object without a file; each step relies on the indexes left by the
// steps before it.
TEST(PrefsFile, Editing) {
    CPrefsFile p;
    EXPECT_FALSE(p.SetValue("  ", "x"));
    ASSERT_TRUE(p.SetValue(" Alpha ", " 1 "));
    ASSERT_TRUE(p.Append("", "# note"));
    ASSERT_TRUE(p.SetValue("beta", "2"));
    ASSERT_TRUE(p.SetValue("ALPHA", "3")); // replaces, keeps the stored key
    EXPECT_EQ(Entries(p), (std::vector<Dump>{{"Alpha", "3"}, {"", "# note"}, {"beta", "2"}}));

    // A negative start counts as 0, while a start of 1 passes over the only match.
    EXPECT_EQ(p.Find("alpha", -5), 0);
    EXPECT_EQ(p.Find("alpha", 1), -1);
    // An empty key looks for a line entry, here the note at index 1; from index 2 on there is
    // none.
    EXPECT_EQ(p.Find("", 0), 1);
    EXPECT_EQ(p.Find("", 2), -1);
    // A blank key names no entry, not the line entry that Find gives.
    for (const char* blank : {"", " ", " \t "}) {
        SCOPED_TRACE(std::string("[") + blank + "]");
        EXPECT_EQ(p.GetValue(blank), "");
    }

    // With three entries, index 3 appends. The count is then 4, so index 5 is past the end and is
    // refused.
    EXPECT_TRUE(p.InsertAt(3, "gamma", "4"));
    EXPECT_FALSE(p.InsertAt(5, "delta", "5"));
    EXPECT_FALSE(p.InsertAt(-1, "delta", "5"));
    EXPECT_EQ(p.GetKey(3), "gamma");

    EXPECT_FALSE(p.SetKeyAt(1, "x"));   // a line entry
    EXPECT_FALSE(p.SetValueAt(1, "x")); // a line entry
    EXPECT_FALSE(p.SetValueAt(9, "x"));
    EXPECT_TRUE(p.SetKeyAt(0, " renamed "));
    EXPECT_TRUE(p.SetValueAt(0, " v "));
    EXPECT_EQ(p.GetLine(0), "renamed v\n"); // the separator defaults to a blank
    EXPECT_EQ(p.GetLine(1), "# note\n");
    EXPECT_EQ(p.GetLine(9), "");
    EXPECT_EQ(p.GetKey(-1), "");
    EXPECT_EQ(p.GetValueAt(4), "");
    std::string k = "unchanged", v;
    // The failed call must leave `k` as it was, which the next check confirms.
    EXPECT_FALSE(p.GetEntry(4, k, v));
    EXPECT_EQ(k, "unchanged");

    ASSERT_TRUE(p.InsertLineAt(0, "  one two three "));
    // Goes in at the front and moves the line inserted before it to index 1. It starts with a
    // digit, so it has no key, although it contains the separator.
    ASSERT_TRUE(p.InsertLineAt(0, "9 lives"));
    EXPECT_EQ(p.GetKey(1), "one");
    // Only the first blank splits the line; the later one stays in the value.
    EXPECT_EQ(p.GetValueAt(1), "two three");
    EXPECT_EQ(p.GetKey(0), "");
    EXPECT_FALSE(p.InsertLineAt(p.GetCount() + 1, "x y"));

    EXPECT_TRUE(p.Clear());
    EXPECT_EQ(p.GetCount(), 0);
}

// A saved file has no mark for the end of a section, so a key written below a header belongs to it
// when read back. "later" therefore returns as "sec.later" and is no longer found under its old
// name.
TEST(PrefsFile, KeysAddedAfterAHeaderComeBackUnderIt) {
    platetest::TempDir dir("prefs");
    CPrefsFile p;
    ASSERT_TRUE(p.Append("top", "0"));
    ASSERT_TRUE(p.Append("", "[sec]"));
    ASSERT_TRUE(p.SetValue("sec.inner", "1"));
    ASSERT_TRUE(p.SetValue("Sec.other", "2")); // the prefix test has case
    ASSERT_TRUE(p.SetValue("later", "3"));
    ASSERT_TRUE(p.Save(dir.file("s.ini"), 0, "="));
    // Only "sec.inner" starts with the exact prefix "sec." and loses it; "Sec.other" is written in
    // full.
    EXPECT_EQ(ReadAll(dir.file("s.ini")),
              "top=0\r\n[sec]\r\ninner=1\r\nSec.other=2\r\nlater=3\r\n");
    CPrefsFile q;
    ASSERT_TRUE(q.Load(dir.file("s.ini"), 0, "="));
    EXPECT_EQ(q.GetValue("sec.inner"), "1");
    EXPECT_EQ(q.GetValue("sec.later"), "3");
    EXPECT_EQ(q.GetValue("later"), "");
}

// The table covers decoding alone: both letter cases, truncated or non-hexadecimal escapes that
// stay as text, and a doubled backslash that keeps the "x41" after it literal.
TEST(PrefsFile, Escapes) {
    const struct {
        const char* stored;
        const char* read;
    } cases[] = {
        {"k=\\u00E9", "\xE9"},    {"k=\\U00e9", "\xE9"}, {"k=\\xE9", "\xE9"},
        {"k=\\XE9x", "\xE9x"},    {"k=\\u01E9", "\xE9"}, // the low 8 bits
        {"k=a\\\\b", "a\\b"},     {"k=a\\b", "a\\b"},    // no escape: stays
        {"k=\\uZZ12", "\\uZZ12"},                        // not hexadecimal: stays
        {"k=\\x4", "\\x4"},                              // cut off by the end of the text
        {"k=\\u00E", "\\u00E"},   {"k=\\", "\\"},        {"k=\\x41\\\\x41", "A\\x41"},
    };
    platetest::TempDir dir("prefs");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        WriteAll(dir.file("x.ini"), c.stored);
        CPrefsFile p;
        ASSERT_TRUE(p.Load(dir.file("x.ini"), CPrefsFile::kEscape, "="));
        EXPECT_EQ(p.GetValue("k"), c.read);
    }

    CPrefsFile p;
    ASSERT_TRUE(p.SetValue("path", "C:\\dir\\\xC3\xA9"));
    ASSERT_TRUE(p.Save(dir.file("w.ini"), CPrefsFile::kEscape, "="));
    // Each backslash is doubled and the two UTF-8 bytes of the last character are escaped one by
    // one, which leaves only ASCII in the file.
    EXPECT_EQ(ReadAll(dir.file("w.ini")), "path=C:\\\\dir\\\\\\u00C3\\u00A9\r\n");
    CPrefsFile q;
    ASSERT_TRUE(q.Load(dir.file("w.ini"), CPrefsFile::kEscape, "="));
    EXPECT_EQ(q.GetValue("path"), "C:\\dir\\\xC3\xA9");
}

TEST(PrefsFile, RemovingAndAppendingLines) {
    platetest::TempDir dir("prefs");
    const std::string path = dir.path() + "/edit.ini";
    WriteAll(path, "units mm\r\nleftMargin 3\r\n# note\r\nleftMargin 4\r\n");
    CPrefsFile p;
    // No separator is given or stored, so the default blank applies and "units mm" splits into
    // "units" and "mm".
    ASSERT_TRUE(p.Load(path, CPrefsFile::kKeepFlags, ""));
    EXPECT_FALSE(p.RemoveAt(-1));
    EXPECT_FALSE(p.RemoveAt(p.GetCount()));
    // The key is at indexes 1 and 3. Starting at 2 passes over the first, so the entry with value
    // "3" stays and the one with "4" goes.
    EXPECT_TRUE(p.RemoveKey("LEFTMARGIN", 2)); // the later one only
    EXPECT_FALSE(p.RemoveKey("absent"));
    EXPECT_TRUE(p.AppendLine(""));
    // The outer blanks are trimmed and the first inner blank splits the line; the quotes stay as
    // part of the value.
    EXPECT_TRUE(p.AppendLine("  PLATE_SEARCH_APP \"/h/barcodeadd.exe\"  "));
    EXPECT_EQ(Entries(p), (std::vector<Dump>{{"units", "mm"},
                                             {"leftMargin", "3"},
                                             {"", "# note"},
                                             {"", ""},
                                             {"PLATE_SEARCH_APP", "\"/h/barcodeadd.exe\""}}));
    EXPECT_TRUE(p.RemoveAt(0));
    ASSERT_TRUE(p.Save("", CPrefsFile::kKeepFlags, ""));
    EXPECT_EQ(ReadAll(path),
              "leftMargin 3\r\n# note\r\n\r\nPLATE_SEARCH_APP \"/h/barcodeadd.exe\"\r\n");
}

TEST(PrefsFileDeathTest, SaveKilledBeforeItsRenameLeavesTheFile) {
    // In this style the child process runs the test program again up to the EXPECT_EXIT, instead
    // of going on from a plain fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    platetest::TempDir dir("prefs");
    const std::string path = dir.file("keep.ini");
    const std::string old = "a=1\r\n";
    WriteAll(path, old);
    CPrefsFile p;
    ASSERT_TRUE(p.Load(path, 0, "="));
    // Makes the new content far longer than the 64-byte limit set below, so it cannot be written
    // in full.
    ASSERT_TRUE(p.SetValue("long", std::string(4096, 'x')));
    // The file size limit stops the process in the middle of writing the
    // new content, as a crash or a full disk would.
    auto save_under_limit = [&p] {
        rlimit limit{};
        limit.rlim_cur = limit.rlim_max = 64;
        // Writing past this limit raises SIGXFSZ, which by default kills the process. EXPECT_EXIT
        // runs the lambda in a child, so the limit does not touch the test program itself.
        setrlimit(RLIMIT_FSIZE, &limit);
        (void)p.Save("", CPrefsFile::kKeepFlags, "");
        // Reached only if the save was not stopped; the child then exits normally and the
        // KilledBySignal check fails.
        std::_Exit(0);
    };
    EXPECT_EXIT(save_under_limit(), testing::KilledBySignal(SIGXFSZ), "");
    EXPECT_EQ(ReadAll(path), old);
}

// Files that do not read as settings: each load fails with the reason, keeps
// the entries it had and never throws; a save onto a folder fails too. Only
// a plain file loads: a pipe or a device is refused, never waited on.
TEST(PrefsFile, FilesThatDoNotReadAreRefusedWithTheReason) {
    platetest::TempDir dir("prefs");
    const std::string good = dir.file("good.ini");
    WriteAll(good, "debuglevel=1\n");
    ASSERT_EQ(::mkdir(dir.file("folder.ini").c_str(), 0700), 0);
    WriteAll(dir.file("unreadable.ini"), "a=1\n");
    ASSERT_EQ(::chmod(dir.file("unreadable.ini").c_str(), 0), 0);
    // Nothing ever writes to this pipe, so opening it for reading would block; the load must
    // refuse it by its type.
    ASSERT_EQ(::mkfifo(dir.file("pipe.ini").c_str(), 0600), 0);
    const bool root = ::geteuid() == 0;

    struct Case {
        const char* file;
        const char* reason;
    };
    std::vector<Case> cases = {
        {"folder.ini", "is a folder, not a file"}, {"missing.ini", "does not exist"},
        {"pipe.ini", "is not a plain file"},       {"/dev/null", "is not a plain file"},
        {"/dev/zero", "is not a plain file"}, // would read for ever
    };
    // Root may read a file whatever its mode, so this case would load there. For other users the
    // type check passes and fopen fails, which gives the system's own message.
    if (!root) cases.push_back({"unreadable.ini", "Permission denied"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        CPrefsFile p;
        // A good load comes first so that there are entries for the refused one to keep.
        ASSERT_TRUE(p.Load(good, 0, "="));
        // Names that begin with "/" are devices and are used as they stand; the others are in the
        // temporary folder.
        EXPECT_FALSE(p.Load(c.file[0] == '/' ? c.file : dir.file(c.file), 0, "="));
        EXPECT_EQ(p.GetError(), c.reason);
        EXPECT_EQ(p.GetValue("debuglevel"), "1") << "the entries it had stay";
    }

    CPrefsFile p;
    ASSERT_TRUE(p.Load(good, 0, "="));
    EXPECT_EQ(p.GetError(), "");
    EXPECT_FALSE(p.Save(dir.file("folder.ini"), 0, "="));
    EXPECT_EQ(p.GetError(), "is a folder, not a file");
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("folder.ini").c_str(), &st), 0);
    // The refused save must not have replaced the folder with a file.
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << "the folder stays";
}

// A stray control byte is text like any other: the file loads, the byte
// stays in its line, and the lines round it read as they are.
TEST(PrefsFile, AStrayControlByteIsRead) {
    platetest::TempDir dir("prefs");
    const std::string path = dir.file("stray.ini");
    // The first control byte ends a value and the second starts a line. Neither is a blank, so
    // trimming leaves both.
    WriteAll(path, std::string("a=1\x01\r\n\x02note\r\nb=2\r\n"));
    CPrefsFile p;
    ASSERT_TRUE(p.Load(path, 0, "=")) << p.GetError();
    ASSERT_EQ(p.GetCount(), 3);
    EXPECT_EQ(p.GetValue("a"), "1\x01");
    // The line does not begin with a letter, so it is a line entry and comes back whole.
    EXPECT_EQ(p.GetLine(1), "\x02note\n");
    EXPECT_EQ(p.GetValue("b"), "2");
}
