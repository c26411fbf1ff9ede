// The log viewer without its windows: command lines, line-end repair,
// searches and conditions, filters and the selector, search-string lists,
// the compressor's arguments and results, mail, and the single instance.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "KxAppUtils.h"
#include "logpad/command_line.h"
#include "logpad/compress.h"
#include "logpad/document_text.h"
#include "logpad/filters.h"
#include "logpad/instance.h"
#include "logpad/settings.h"
#include "platform/clock.h"
#include "platform/mail.h"
#include "platform/notify.h"
#include "platetest/temp.h"

namespace fs = std::filesystem;
using namespace logpad;

namespace {

// Returns the file's bytes unchanged, carriage returns included. A file that cannot be opened
// gives an empty string, just as an empty file does, so tests that must tell the two apart ask
// fs::exists as well.
std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces any older content. The stream is a temporary that closes at the end of the statement,
// so the bytes are in the file before the caller's next line runs. Missing folders are not
// created; the caller makes them first.
void Write(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Finds a helper program in the folder PLATE_BIN_DIR names, or in the current folder when the
// variable is not set.
std::string Bin(const std::string& name) {
    const char* bin = std::getenv("PLATE_BIN_DIR");
    return std::string(bin ? bin : ".") + "/" + name;
}

// A fresh profile and default file per test; boxes recorded and answered.
class Logpad : public ::testing::Test {
protected:
    // Derived fixtures call this before their own setup, so that the settings they save land under
    // this test's temporary folder.
    void SetUp() override {
        ::setenv("XDG_CONFIG_HOME", (dir.path() + "/config").c_str(), 1);
        SetDefaultIniPath(dir.path() + "/logpad default.ini");
        // No box waits for a user: each one is stored as "title: text" and gets the current value
        // of `answer`. The handler captures the fixture, so it must be taken out before the
        // fixture is destroyed.
        plat::set_message_box_handler(
            [this](const std::string& text, const std::string& title, unsigned) {
                boxes.push_back(title + ": " + text);
                return answer;
            });
    }
    // The mail handler is cleared here too, although only Mailing and its tests install one,
    // because neither derived fixture has a TearDown of its own. Handlers left in place would
    // point into a destroyed fixture.
    void TearDown() override {
        plat::set_message_box_handler({});
        plat::set_mail_compose_handler({});
        SetDefaultIniPath("");
    }
    std::string File(const std::string& name, const std::string& bytes) {
        const std::string path = dir.path() + "/" + name;
        Write(path, bytes);
        return path;
    }

    platetest::TempDir dir;
    std::vector<std::string> boxes;
    int answer = plat::kIdOk;
};

// --- command line ---------------------------------------------------------------

TEST_F(Logpad, CommandLinesTable) {
    struct Case {
        std::vector<std::string> args;
        std::string file, search;
        bool maximise, child, noCheck;
    };
    // Bare words are joined with one blank, so "/logs/my" and "log.txt" name one file. The texts
    // after -search are joined the same way until the next switch. After -maximise a bare path is
    // not taken as the file; -f must introduce it. Switches work with a dash or a slash and in
    // either case.
    const Case cases[] = {
        {{"/logs/my", "log.txt"}, "/logs/my log.txt", "", false, false, false},
        {{"-maximise", "/logs/a.txt"}, "", "", true, false, false},
        {{"-maximise", "-f", "/logs/a.txt"}, "/logs/a.txt", "", true, false, false},
        {{"-search", "error", "timeout", "-f", "/logs/a.log"},
         "/logs/a.log",
         "error timeout",
         false,
         false,
         false},
        {{"/MAXIMISECHILD", "-F", "a.log"}, "a.log", "", false, true, false},
        {{"-NoCheckUpdate", "/f", "b.log"}, "b.log", "", false, false, true},
        {{"a.log", "-search", "x"}, "a.log", "x", false, false, false},
    };
    for (const Case& c : cases) {
        const CommandLine line = ParseCommandLine(c.args);
        SCOPED_TRACE(c.args.front());
        EXPECT_EQ(line.file, c.file);
        // There is no separate column for openFile: it must be set exactly when a file name was
        // found.
        EXPECT_EQ(line.openFile, !c.file.empty());
        EXPECT_EQ(line.search, c.search);
        EXPECT_EQ(line.maximise, c.maximise);
        EXPECT_EQ(line.maximiseChild, c.child);
        EXPECT_EQ(line.noCheckUpdate, c.noCheck);
    }
    // None of the rows above may show a box, not even the one whose bare path is dropped. This
    // also makes the count of one below belong to "-bogus" alone.
    EXPECT_TRUE(boxes.empty());
    const CommandLine bad = ParseCommandLine({"-bogus", "a.log"});
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0], "Logpad Bad Parameter: bogus");
    EXPECT_EQ(bad.file, "a.log") << "parsing goes on";
}

// --- repair ---------------------------------------------------------------------------

TEST_F(Logpad, LineEndRepairTable) {
    struct Case {
        std::string in;
        bool removeBlank; // the answer to the question
        int warnings, questions;
        bool repaired;
        std::string out;
    };
    // The answer matters only where a blank line can be removed: "a\r\n\r\nb\r\n" loses its empty
    // line on true and stays as it was on false. `repaired` tells whether the text changed, not
    // whether something was asked, so that refused question leaves it false. Text with bare line
    // feeds passes through untouched, and its blank line raises no question. A carriage return at
    // the very end gets its line feed.
    const Case cases[] = {
        {"ab\rcd\r\nef", true, 1, 0, true, "ab\r\ncd\r\nef"},
        // The byte read after the first lone carriage return is not counted,
        // so the next carriage return ends a "blank" line.
        {"a\rb\r\nc", true, 1, 1, true, "a\r\nb\r\nc"},
        {"a\rb\r\nc", false, 1, 1, true, "a\r\nb\r\nc"},
        {"a\r\n\r\nb\r\n", true, 0, 1, true, "a\r\nb\r\n"},
        {"a\r\n\r\nb\r\n", false, 0, 1, false, "a\r\n\r\nb\r\n"},
        {"a\nb\n\nc\n", true, 0, 0, false, "a\nb\n\nc\n"},
        {"abc\r", true, 1, 0, true, "abc\r\n"},
        {"", true, 0, 0, false, ""},
    };
    for (const Case& c : cases) {
        int warnings = 0, questions = 0;
        // The first callback only reports a lone carriage return; the second one also decides,
        // through its return value, whether blank lines go. Counting them apart shows which of the
        // two a text triggers.
        const RepairOutcome r = RepairLineEnds(
            c.in, [&] { ++warnings; },
            [&] {
                ++questions;
                return c.removeBlank;
            });
        SCOPED_TRACE(c.in);
        EXPECT_EQ(warnings, c.warnings);
        EXPECT_EQ(questions, c.questions);
        EXPECT_EQ(r.repaired, c.repaired);
        EXPECT_EQ(r.text, c.out);
    }
}

// --- searches ---------------------------------------------------------------------------

TEST(Search, OccurrenceTable) {
    struct Case {
        const char* line;
        const char* text;
        unsigned options;
        bool occurs;
    };
    const unsigned both = kMatchCase | kWholeWords;
    // A whole word needs a non-letter or the end of the line on both sides of the occurrence. In
    // "abab" each "ab" touches a letter, so neither counts, while the "!" after "timeout" is a
    // valid border. Without kMatchCase, "AB" matches "ab"; without kWholeWords, so does the inside
    // of "xABy".
    const Case cases[] = {
        {"xab ab", "ab", both, true}, // by its second occurrence
        {"abab", "ab", both, false},
        {"ab_x", "ab", both, true}, // an underscore is no letter
        {"ab", "ab", both, true},
        {"AB here", "ab", both, false},
        {"AB here", "ab", kWholeWords, true},
        {"xABy", "ab", 0, true},
        {"xABy", "ab", kMatchCase, false},
        {"error timeout!", "error timeout", both, true},
        {"", "ab", 0, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Occurs(c.line, c.text, c.options), c.occurs) << c.line << " / " << c.text;
}

TEST(Search, ConditionsFoldFromLeftToRight) {
    // The third text of a condition joins it to the one after it, so "Ignore" on the ERROR row
    // negates the timeout row: a line must hold ERROR and must not hold timeout. The last row's
    // join has nothing to act on.
    std::vector<Condition> ignore = {BuildCondition("Contains", "ERROR", "Ignore"),
                                     BuildCondition("Contains", "timeout", "<None>")};
    const unsigned both = kMatchCase | kWholeWords;
    EXPECT_TRUE(Evaluate("ERROR disk full", ignore, both));
    EXPECT_FALSE(Evaluate("ERROR timeout on read", ignore, both));
    EXPECT_FALSE(Evaluate("all fine", ignore, both));

    // The fold gives (a or b) and c, with no precedence of "And" over "Or". The line "a b" tells
    // the two readings apart: from the left it is (true or true) and false, which is false,
    // whereas a or (b and c) would be true.
    std::vector<Condition> mixed = {BuildCondition("Contains", "a", "Or"),
                                    BuildCondition("Contains", "b", "And"),
                                    BuildCondition("Contains", "c", "")};
    EXPECT_TRUE(Evaluate("a c", mixed, both));
    EXPECT_TRUE(Evaluate("b c", mixed, both));
    EXPECT_FALSE(Evaluate("a b", mixed, both));
    EXPECT_FALSE(Evaluate("c", mixed, both));

    EXPECT_EQ(OperatorCode("Does Not Contain"), kOpNotContains);
    // An unknown operator text gives 0, so a spelling that differs only in case is not recognised.
    EXPECT_EQ(OperatorCode("and"), 0) << "texts compare exactly";
}

TEST_F(Logpad, SearchFileListsNumberedLinesAndASummary) {
    const unsigned both = kMatchCase | kWholeWords;
    // Each call overwrites the same s.log and searches it with one condition, so the results do
    // not depend on the order of the calls.
    auto find = [&](const std::string& bytes, const std::string& text) {
        return SearchFile(File("s.log", bytes), {BuildCondition("Contains", text, "And")}, both);
    };
    // The empty second line is counted though it cannot match, which makes the third line number
    // 3. Numbers and the count in the summary are both padded to eight digits.
    EXPECT_EQ(find("error one\r\n\r\nerror three\r\n", "error").text,
              "00000001: error one\r\n00000003: error three\r\n00000002 Matching items found\r\n");
    // Unlike the summary with a count, this one has no line end.
    EXPECT_EQ(find("nothing\r\n", "error").text, "No matching items found");
    EXPECT_EQ(find("", "error").text, "") << "an empty file gives no summary either";
    EXPECT_EQ(find(std::string(5000, 'x') + "\r\nerror\r\n", "error").text,
              "00000004: error\r\n00000001 Matching items found\r\n")
        << "a 5000-character line counts as three";
    // The literal is split because the "e" would otherwise be read as another hex digit of \xFE.
    // It arrives as a C string and so ends at its first zero byte: the file holds the two mark
    // bytes and one "e", and the mark alone must be enough to refuse it.
    const SearchResult unicode = find("\xFF\xFE"
                                      "e\0r\0",
                                      "error");
    EXPECT_EQ(unicode.text, "");
    EXPECT_EQ(unicode.error, "cannot handle Unicode files\n");
    EXPECT_EQ(find("\xFE\xFF\0e", "error").error, "cannot handle reverse byte unicode\n");
    // A file that cannot be opened gives an empty text, the same as an empty file.
    EXPECT_EQ(SearchFile(dir.path() + "/missing.log", {}, both).text, "");

    // Lines given in memory end with a bare line feed in the result and get no summary, unlike the
    // lines of a searched file.
    EXPECT_EQ(FindInLines({"a error", "none", "error"}, "error", both),
              "00000001: a error\n00000003: error\n");
}

// --- filters ---------------------------------------------------------------------------------

FilterSection Rows(std::vector<FilterRow> rows) {
    FilterSection f;
    // The caller must pass at most kFilterRows rows, since this loop does not check the bound.
    for (std::size_t i = 0; i < rows.size(); ++i)
        f.rows[i] = rows[i];
    // The unused rows are filled with an empty text and "<None>", so that a test states only the
    // rows it cares about and the checks still find a complete filter.
    for (std::size_t i = rows.size(); i < kFilterRows; ++i)
        f.rows[i] = {"Contains", "", "<None>"};
    return f;
}

TEST(Filters, NamesValidityRowsAndConditions) {
    struct Case {
        FilterSection filter;
        std::string name;
        bool valid;
        int shown;
        std::size_t conditions;
    };
    // In a name "&" stands for And, "+" for Or and "& !" for Ignore, and a run is put in brackets
    // when the joining word changes after it: a And b Or c becomes "(a & b) + c". A row is shown
    // when the row before it is shown and has a joining word, even if its text is empty. Only rows
    // with a text give a condition, so "a" And "" shows two rows but yields one condition, and it
    // is not valid.
    const Case cases[] = {
        {Rows({{"Contains", "ERROR", "Ignore"}, {"Contains", "timeout", "<None>"}}),
         "ERROR & !timeout", true, 2, 2},
        {Rows({{"Contains", "a", "And"}, {"Contains", "b", "Or"}, {"Contains", "c", "<None>"}}),
         "(a & b) + c", true, 3, 3},
        // Two negations cancel.
        {Rows({{"Contains", "a", "Ignore"}, {"Does Not Contain", "b", "<None>"}}), "a & b", true, 2,
         2},
        {Rows({{"Contains", "a", "And"}, {"Contains", "", "<None>"}}), "a & ", false, 2, 1},
        // Row 2 is checked after row 1's combine only; the rows from 3 on
        // after row 2's combine, whatever row 1's is.
        {Rows({{"Contains", "only", "<None>"}, {"Contains", "", "<None>"}}), "only", true, 1, 1},
        {Rows({{"Contains", "only", "<None>"}, {"Contains", "", "Or"}}), "only", false, 1, 1},
        {Rows(
             {{"Contains", "only", "<None>"}, {"Contains", "", "Or"}, {"Contains", "c", "<None>"}}),
         "only", true, 1, 1},
        {Rows({{"Contains", "a", "And"},
               {"Contains", "b", "And"},
               {"Contains", "c", "Or"},
               {"Contains", "", "<None>"}}),
         "(a & b & c) + ", false, 4, 3},
        {Rows({{"Does Not Contain", "x", "<None>"}}), "!x", true, 1, 1},
        {Rows({}), "", false, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AutoFilterName(c.filter), c.name);
        EXPECT_EQ(FilterIsValid(c.filter), c.valid);
        EXPECT_EQ(RowsShown(c.filter), c.shown);
        EXPECT_EQ(FilterConditions(c.filter).size(), c.conditions);
    }
    // The double negation matches lines that hold both texts.
    std::vector<Condition> both = FilterConditions(cases[2].filter);
    // `both` is taken from the third table row by its index, so new rows belong after that one.
    // Ignore followed by "Does Not Contain" negates b twice, and a line with "a" alone must
    // therefore fail.
    EXPECT_TRUE(Evaluate("a b", both, kMatchCase | kWholeWords));
    EXPECT_FALSE(Evaluate("a", both, kMatchCase | kWholeWords));
}

TEST_F(Logpad, SelectorListsValidFiltersAndKeepsTheCurrentOne) {
    // This filter has no name of its own, so the selector lists it under its section name,
    // Filter0.
    FilterSection unnamed = Rows({{"Contains", "ERROR", "<None>"}});
    unnamed.valid = true;
    SaveFilter("Filter0", unnamed, kFilterRows);
    FilterSection errors = unnamed;
    errors.name = "Errors";
    SaveFilter("Filter2", errors, kFilterRows);
    // "And" with nothing after it makes this filter invalid. It sits in the section between the
    // two valid ones, so the list must skip it and go on to Filter2.
    FilterSection broken = Rows({{"Contains", "a", "And"}});
    broken.name = "Broken";
    SaveFilter("Filter1", broken, kFilterRows);

    // Nothing is stored as current yet, so the first entry is selected and makeCurrent tells the
    // caller to store it.
    SelectorContents c = FillFilterSelector(-1);
    EXPECT_EQ(c.names, (std::vector<std::string>{"Filter0", "Errors"}));
    EXPECT_EQ(c.selected, 0);
    EXPECT_TRUE(c.makeCurrent);
    SelectCurrentFilter("Errors");
    // What is stored is the section name, not the name shown. The two must not be mixed up, and
    // neither must list place and section number: "Errors" is entry 1 of the list but lives in
    // Filter2.
    EXPECT_EQ(ReadProfile("CurrentFilter", "NAME"), "Filter2");
    // The place passed in is 0, yet entry 1 comes back: the stored filter wins over the place
    // given.
    c = FillFilterSelector(0);
    EXPECT_EQ(c.selected, 1) << "the stored current filter is found again";
    EXPECT_FALSE(c.makeCurrent);
    SelectCurrentFilter("Filter0");
    EXPECT_EQ(GetCurrentFilter(), "Filter0");

    std::vector<Condition> conditions;
    EXPECT_EQ(PrepareFilterCommand(conditions), FilterCommand::Search);
    EXPECT_EQ(conditions.size(), 1u);
    // SetCurrentFilter takes a section name and accepts one the selector would not offer. That is
    // how an invalid filter can be current, and why the command has to check it again before it
    // searches.
    SetCurrentFilter("Filter1");
    EXPECT_EQ(PrepareFilterCommand(conditions), FilterCommand::NotValid);
    SetCurrentFilter("");
    EXPECT_EQ(PrepareFilterCommand(conditions), FilterCommand::NoFilter);
}

// --- lists and settings ------------------------------------------------------------------

TEST_F(Logpad, SearchListsReadUpToTheFirstGapWithoutDuplicates) {
    Write(ProfilePath().substr(0, ProfilePath().rfind('/')) + "/../x", "");
    // Write does not create folders, so the profile's folder has to exist before the file can be
    // put there.
    fs::create_directories(fs::path(ProfilePath()).parent_path());
    // S1 repeats S0 and S2 is missing, so reading stops before "late". Two entries are read and
    // one is kept, which is why the capacity below is 2.
    Write(ProfilePath(), "[FIND]\r\nS0=error\r\nS1=error\r\nS3=late\r\n");
    CSearchList list;
    LoadSearchList(list, false);
    EXPECT_EQ(list.Items(), (std::vector<std::string>{"error"}));
    EXPECT_EQ(list.Capacity(), 2u) << "the duplicate leaves a free slot";

    Write(ProfilePath(), "[FIND]\r\nS0=a\r\nS1=b\r\nS3=c\r\n");
    list.Free();
    LoadSearchList(list, false);
    EXPECT_EQ(list.Items(), (std::vector<std::string>{"a", "b"}));

    // With true the list goes to the default file instead of the profile. The empty text is
    // dropped and the rest numbered without a gap; a gap would end the list at the next load.
    SaveSearchList(std::vector<std::string>{"x", "", "z"}, true);
    EXPECT_EQ(Read(DefaultIniPath()), "[FIND]\r\nS0=x\r\nS1=z\r\n");

    // A new Find text goes first; searching an older one moves it up.
    EXPECT_EQ(CurrentAfterFind("new", {"a", "b"}), (std::vector<std::string>{"new", "a", "b"}));
    EXPECT_EQ(CurrentAfterFind("b", {"a", "b"}), (std::vector<std::string>{"b", "a"}));
    std::vector<std::string> defaults{"Error"};
    // False means that the text was already there in another case and was not added.
    EXPECT_FALSE(AddIgnoringCase(defaults, "ERROR"));
    EXPECT_TRUE(AddIgnoringCase(defaults, "warn"));

    ClearSearchList();
    EXPECT_TRUE(CurrentSearchStrings().empty());

    // The list keeps four files, newest first, and a file opened again moves to the front. After
    // "/d" it is d, a, c, b; "/e" then pushes out "/b".
    for (const char* f : {"/a", "/b", "/c", "/a", "/d", "/e"})
        AddRecentFile(f);
    EXPECT_EQ(LoadRecentFiles(), (std::vector<std::string>{"/e", "/d", "/a", "/c"}));
    // A selection that spans lines gives an empty text and does not fall back to the second
    // argument. Only an empty selection does.
    EXPECT_EQ(FindDialogText("two\nlines", "x"), "");
    EXPECT_EQ(FindDialogText("", "result"), "result");
}

TEST_F(Logpad, EmptyProfileGivesATenPointBlackFontAndBoundsTheFaceName) {
    FontSettings f = LoadFontSettings();
    // The size is held in tenths of a point, so 100 is ten points.
    EXPECT_EQ(f.size, 100);
    EXPECT_EQ(f.colour, 0u);
    EXPECT_FALSE(f.bold);
    EXPECT_FALSE(f.italic);
    EXPECT_STREQ(f.record.faceName, "");
    fs::create_directories(fs::path(ProfilePath()).parent_path());
    Write(ProfilePath(), "[FONT]\r\nNAME=" + std::string(100, 'F') + "\r\nBOLD=2\r\nITALIC=1\r\n");
    f = LoadFontSettings();
    // A face name of 100 characters is cut to 31 and still ends with its null, so it can be read
    // as a C string.
    EXPECT_EQ(std::string(f.record.faceName), std::string(31, 'F'));
    // BOLD=2 also counts as bold: the value need not be 1.
    EXPECT_TRUE(f.bold);
    EXPECT_TRUE(f.italic);
}

// --- compressor ---------------------------------------------------------------------------------

class Compressor : public Logpad {
protected:
    // Environment variables outlive a fixture when tests share a process. ARGREC_EXIT and
    // ARGREC_CREATE are therefore unset here, or a status or archive name set by one test would
    // steer the compressor of the next.
    void SetUp() override {
        Logpad::SetUp();
        record = dir.path() + "/args.txt";
        ::setenv("ARGREC_FILE", record.c_str(), 1);
        ::setenv("ARGREC_NAME_FILE", (dir.path() + "/name.txt").c_str(), 1);
        ::setenv("ARGREC_STDIN_FILE", (dir.path() + "/stdin.txt").c_str(), 1);
        ::unsetenv("ARGREC_EXIT");
        ::unsetenv("ARGREC_CREATE");
    }
    std::vector<std::string> Recorded() {
        std::vector<std::string> lines;
        std::istringstream in(Read(record));
        for (std::string l; std::getline(in, l);)
            lines.push_back(l);
        return lines;
    }
    // Builds the source a document window would hand over, with callbacks that count their calls.
    // They capture the fixture, so a source must not outlive its test. A test that needs unsaved
    // text sets `modified` itself.
    LogFileSource Doc(const std::string& path) {
        LogFileSource doc;
        doc.path = path;
        doc.title = fs::path(path).filename();
        doc.makeTempCopy = [this](std::string& copy) {
            copy = TempFileName();
            Write(copy, "unsaved");
            ++copies;
            return true;
        };
        doc.saveCopyTo = [this](const std::string& file) {
            // A refused save writes nothing and is not counted. The flag is read through the
            // fixture at each call, so changing it also affects sources that were built earlier.
            if (failSave) return false;
            Write(file, "unsaved");
            ++saves;
            return true;
        };
        doc.removeTempCopy = [this](const std::string& copy) {
            ::unlink(copy.c_str());
            ++removed;
        };
        return doc;
    }
    std::string record;
    int copies = 0, removed = 0, saves = 0;
    bool failSave = false;
};

TEST_F(Compressor, PlaceholdersGoInsideArgumentsNeverThroughAShell) {
    // "$FILE" is also the start of "$FILENAME" and must not be found there. The longer word takes
    // places 0 to 8 and the blank place 9, so the token itself is at 10.
    EXPECT_EQ(FindToken("$FILENAME $FILE", "$FILE"), 10);
    EXPECT_EQ(ReplaceToken("a $FILENAME $PATH$FILE.zip", "$FILE", "X"), "a $FILENAME $PATHX.zip");

    SaveCompressSettings({Bin("argrec"), "a $FILENAME $PATH$FILE.zip", "$PATH$FILE.zip"});
    const std::string engine = File("engine.txt", "log");
    ::setenv("ARGREC_CREATE", (dir.path() + "/engine.zip").c_str(), 1);
    std::string archive;
    EXPECT_EQ(Compress(Doc(engine), &archive), 1);
    // $PATH ends with its slash and $FILE has no extension, so "$PATH$FILE.zip" turns engine.txt
    // into engine.zip in the same folder.
    EXPECT_EQ(archive, dir.path() + "/engine.zip");
    // EXE is the file run; the first word of CMD is the name it sees as its own.
    EXPECT_EQ(Read(dir.path() + "/name.txt"), "a");
    EXPECT_EQ(Recorded(), (std::vector<std::string>{engine, dir.path() + "/engine.zip"}));
    EXPECT_EQ(Read(dir.path() + "/stdin.txt"), "null");

    const std::string spaced = File("my log.txt", "log");
    ::unsetenv("ARGREC_CREATE");
    // The quotes group the words and are not passed on. The blank in "my log.txt" must not split
    // the argument once the placeholder is replaced.
    SaveCompressSettings({Bin("argrec"), "a \"$FILENAME\" x", "$PATH$FILE.zip"});
    EXPECT_EQ(Compress(Doc(spaced), nullptr), 1);
    EXPECT_EQ(Recorded(), (std::vector<std::string>{spaced, "x"}))
        << "one argument, blanks and all";
}

TEST_F(Compressor, ResultsFollowTheExitStatusAndTheArchive) {
    const std::string log = File("engine.txt", "log");
    SaveCompressSettings({Bin("argrec"), "a $FILENAME", ""});
    // The old value proves that a call which gives up early still empties the output, so a caller
    // cannot take a former archive for a new one.
    std::string archive = "left over";
    EXPECT_EQ(Compress(Doc(log), &archive), -1) << "ARCHIVE empty: settings incomplete";
    EXPECT_EQ(archive, "");
    // This holds only because the compressor has not run before in this test and the temporary
    // folder is new.
    EXPECT_FALSE(fs::exists(record)) << "nothing ran";

    SaveCompressSettings({Bin("argrec"), "a $FILENAME", "$PATH$FILE.zip"});
    ::setenv("ARGREC_EXIT", "1", 1);
    EXPECT_EQ(Compress(Doc(log), &archive), 0) << "a failing compressor is no success";
    ::unsetenv("ARGREC_EXIT");
    // Status 0 is not enough when the caller asks for the archive: the file must be there as well.
    // The next call has the same settings but passes no place for the name, so the status alone
    // decides.
    EXPECT_EQ(Compress(Doc(log), &archive), 0) << "no archive was made";
    EXPECT_EQ(Compress(Doc(log), nullptr), 1) << "no archive asked for";

    SaveCompressSettings({dir.path() + "/no-such-program", "a $FILENAME", "$PATH$FILE.zip"});
    EXPECT_EQ(Compress(Doc(log), &archive), 0);

    // Unsaved text goes through a temporary copy that is removed afterwards.
    SaveCompressSettings({Bin("argrec"), "a $FILENAME", "$PATH$FILE.zip"});
    LogFileSource doc = Doc(log);
    doc.modified = true;
    EXPECT_EQ(Compress(doc, nullptr), 1);
    // One copy made and one removed: each temporary copy must be matched by its removal once the
    // compressor has ended.
    EXPECT_EQ(copies, 1);
    EXPECT_EQ(removed, 1);
    EXPECT_NE(Recorded()[0], log);
    EXPECT_EQ(Recorded()[0].rfind(dir.path() + "/padt", 0), std::string::npos)
        << "not in the log's folder";
}

// --- mail ----------------------------------------------------------------------------------------

class Mailing : public Compressor {
protected:
    // Extends the compressor fixture because a mail may carry an archive. The mail settings file
    // names the test program that takes the messages, so nothing leaves the temporary folder.
    void SetUp() override {
        Compressor::SetUp();
        outbox = dir.path() + "/outbox";
        fs::create_directories(outbox);
        ::setenv("SENDMAIL_OUTBOX", outbox.c_str(), 1);
        ::unsetenv("SENDMAIL_EXIT");
        const std::string settings =
            File("mail.ini", "[MAIL]\r\nProgram=" + Bin("sendmail") + "\r\n");
        ::setenv("PLATE_MAIL_SETTINGS", settings.c_str(), 1);
        plat::set_mail_compose_handler([this](plat::MailMessage&) {
            ++composed;
            return true;
        });
    }
    // Messages are numbered from 1. One that does not exist reads as an empty text, in which no
    // word is found, so a check that something is absent needs another one showing that the
    // message was sent.
    std::string Message(int n) { return Read(outbox + "/msg-" + std::to_string(n) + ".eml"); }
    std::string outbox;
    int composed = 0;
};

TEST_F(Mailing, AutoSendGoesAtOnceAndEmptyRecipientsTakeTheDefaults) {
    const std::string log = File("engine.txt", "engine log line\r\n");
    // The first of the three flags sends without the dialog; the second has the log compressed
    // first.
    SaveMailSettings({"Service", "service@example.com", "Engine log", true, false, false});
    EXPECT_EQ(SendLogMail(Doc(log), ""), MailOutcome::Sent);
    EXPECT_EQ(composed, 0);
    const std::string first = Message(1);
    EXPECT_NE(first.find("Service"), std::string::npos);
    EXPECT_NE(first.find("<service@example.com>"), std::string::npos);
    EXPECT_NE(first.find("engine.txt"), std::string::npos);

    Write(DefaultIniPath(), "[Mail]\r\nRecipient=Help Desk\r\nAddress=help@example.com\r\n"
                            "Subject=Log\r\n");
    // Automatic sending is still on, but with the recipient left empty the defaults are used and
    // the dialog comes up, so that nobody mails to an address they have not seen.
    SaveMailSettings({"", "", "", true, false, false});
    EXPECT_EQ(SendLogMail(Doc(log), "note"), MailOutcome::Sent);
    EXPECT_EQ(composed, 1) << "the defaults are shown in the compose dialog";
    EXPECT_NE(Message(2).find("Help Desk"), std::string::npos);
    EXPECT_NE(Message(2).find("<help@example.com>"), std::string::npos);
}

// Reading the default mail settings leaves the process-wide names of the
// application object alone: a holder of the version still reads it.
TEST_F(Mailing, DefaultMailSettingsLeaveTheApplicationNamesStanding) {
    CKxAppUtils app;
    const KxCString& version = app.GetVersion();
    // `version` is a reference to the application's own string, so the text is copied here.
    // Without the copy the last check would compare the string with itself.
    const std::string before(version);
    Write(DefaultIniPath(), "[Mail]\r\nRecipient=Help Desk\r\n");
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(LoadMailSettings(true).recipient, "Help Desk");
    EXPECT_EQ(std::string(version), before);
}

// A send the mail program refuses says why, in the program's own words, or
// with its exit status when it said nothing.
TEST_F(Mailing, AFailedSendSaysWhy) {
    const std::string log = File("engine.txt", "engine log line\r\n");
    SaveMailSettings({"Service", "service@example.com", "Engine log", true, false, false});
    // The outbox folder is not created, so the mail program starts but cannot write its message.
    const std::string missing = dir.path() + "/no-outbox";
    ::setenv("SENDMAIL_OUTBOX", missing.c_str(), 1);
    EXPECT_EQ(SendLogMail(Doc(log), ""), MailOutcome::Failed);
    ASSERT_EQ(boxes.size(), 1u);
    // Only the beginning is compared, since the file name after ".incoming-" is not fixed.
    // Searching backwards from place 0 can match at the start alone, so 0 means "starts with".
    EXPECT_EQ(
        boxes[0].rfind("Logpad: The mail message could not be sent.\nsendmail: cannot write " +
                           missing + "/.incoming-",
                       0),
        0u)
        << boxes[0];

    ::setenv("SENDMAIL_EXIT", "75", 1);
    EXPECT_EQ(SendLogMail(Doc(log), ""), MailOutcome::Failed);
    ASSERT_EQ(boxes.size(), 2u);
    // The outbox is still missing, but with SENDMAIL_EXIT set the box is expected to give the
    // status alone.
    EXPECT_EQ(boxes[1], "Logpad: The mail message could not be sent.\nthe mail program ended with "
                        "status 75");
    ::unsetenv("SENDMAIL_EXIT");
}

TEST_F(Mailing, TheArchiveGoesUnderItsOwnNameAndAFailedCompressorSendsTheLog) {
    const std::string log = File("engine.txt", "engine log line\r\n");
    SaveMailSettings({"Service", "service@example.com", "Engine log", true, true, false});
    SaveCompressSettings({Bin("argrec"), "a $FILENAME", "$PATH$FILE.zip"});
    const std::string zip = dir.path() + "/engine.zip";
    ::setenv("ARGREC_CREATE", zip.c_str(), 1);
    EXPECT_EQ(SendLogMail(Doc(log), ""), MailOutcome::Sent);
    EXPECT_NE(Message(1).find("engine.zip"), std::string::npos);
    // An archive made for this mail belongs to the send and goes with it, unlike the older archive
    // in the next test.
    EXPECT_FALSE(fs::exists(zip)) << "the archive is deleted after sending";
    EXPECT_EQ(composed, 0);

    ::setenv("ARGREC_EXIT", "1", 1);
    EXPECT_EQ(SendLogMail(Doc(log), ""), MailOutcome::Sent);
    // The test compressor creates the archive before it returns its status, so engine.zip exists
    // although the run failed. The status has to rule it out, and the dialog comes up even with
    // automatic sending on.
    EXPECT_EQ(composed, 1) << "a failed compressor shows the dialog";
    EXPECT_NE(Message(2).find("filename=\"engine.txt\""), std::string::npos);
    EXPECT_EQ(Message(2).find("engine.zip"), std::string::npos);
}

// A file of the archive's name that this send's compressor did not make is
// the user's own (an older archive beside the log): it is kept, whatever
// becomes of the send.
TEST_F(Mailing, AnArchiveTheCompressorDidNotMakeIsKept) {
    const std::string log = File("engine.txt", "engine log line\r\n");
    // Created once for all the cases below, so a case that changed or deleted it would show in the
    // checks of its own round.
    const std::string zip = File("engine.zip", "an older archive");
    SaveMailSettings({"Service", "service@example.com", "Engine log", true, true, false});
    const struct {
        const char* what;
        std::string exe;
        // failCopy refuses the copy the compressor would read; failSave refuses the copy the mail
        // would attach. With only the first refused, the log can still be sent; with the
        // compressor not starting and the second refused, nothing is left to attach.
        bool failCopy, failSave;
        MailOutcome outcome;
    } cases[] = {
        {"the compressor does not start", dir.path() + "/no-such-program", false, false,
         MailOutcome::Sent},
        {"no copy of the unsaved text for it", Bin("argrec"), true, false, MailOutcome::Sent},
        {"the compressor fails before it writes", "/bin/false", false, false, MailOutcome::Sent},
        {"the compressor ends well without remaking it", "/bin/true", false, false,
         MailOutcome::Sent},
        {"nor can the log be attached", dir.path() + "/no-such-program", false, true,
         MailOutcome::NoFile},
    };
    // Counts the messages sent rather than the cases, because a case that ends with NoFile puts no
    // message in the outbox.
    int sent = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SaveCompressSettings({c.exe, "a $FILENAME", "$PATH$FILE.zip"});
        LogFileSource doc = Doc(log);
        // Both copies are needed only for unsaved text, so a refusal has no effect unless the
        // document counts as modified.
        doc.modified = c.failCopy || c.failSave;
        if (c.failCopy) doc.makeTempCopy = [](std::string&) { return false; };
        failSave = c.failSave;
        EXPECT_EQ(SendLogMail(doc, ""), c.outcome);
        if (c.outcome == MailOutcome::Sent) {
            EXPECT_EQ(Message(++sent).find("engine.zip"), std::string::npos)
                << "the older archive went out in place of the log";
        }
        EXPECT_FALSE(fs::exists(record)) << "no compressor ran";
        ASSERT_TRUE(fs::exists(zip));
        EXPECT_EQ(Read(zip), "an older archive");
    }
}

// Unsaved text is mailed from its own copy: a new "afx" file in the system's
// temporary folder, not the program's temporary copy, deleted after sending.
// A copy that cannot be saved stops the mail and leaves no file behind.
TEST_F(Mailing, UnsavedTextGoesThroughItsOwnCopyInTheSystemTemporaryFolder) {
    // A temporary folder of its own lets the last check demand that the folder is empty, with no
    // files of other programs in it.
    const std::string tmp = dir.path() + "/systmp";
    fs::create_directories(tmp);
    ::setenv("TMPDIR", tmp.c_str(), 1);
    // Automatic sending is off so that the compose handler runs. It is where the test sees the
    // attachment while the copy still exists.
    SaveMailSettings({"Service", "service@example.com", "Engine log", false, false, false});
    std::string attached;
    bool heldText = false;
    // Replaces the fixture's handler, so `composed` does not count here. The copy must be read
    // inside the handler, because it is gone by the time SendLogMail returns.
    plat::set_mail_compose_handler([&](plat::MailMessage& m) {
        if (m.attachments.size() == 1) attached = m.attachments[0].path;
        heldText = Read(attached) == "unsaved";
        return true;
    });
    LogFileSource doc = Doc(File("engine.txt", "engine log line\r\n"));
    doc.modified = true;
    EXPECT_EQ(SendLogMail(doc, ""), MailOutcome::Sent);
    EXPECT_EQ(attached.rfind(tmp + "/afx", 0), 0u) << attached;
    EXPECT_TRUE(heldText);
    EXPECT_FALSE(fs::exists(attached)) << "the copy is deleted after sending";
    // Shows which callback made the attachment: saveCopyTo once, and neither of the two that serve
    // the compressor's copy.
    EXPECT_EQ(saves, 1);
    EXPECT_EQ(copies, 0);
    EXPECT_EQ(removed, 0);
    // The recipient sees the log's own name, not that of the "afx" copy.
    EXPECT_NE(Message(1).find("filename=\"engine.txt\""), std::string::npos);

    failSave = true;
    EXPECT_EQ(SendLogMail(doc, ""), MailOutcome::NoFile);
    EXPECT_TRUE(boxes.empty());
    EXPECT_TRUE(fs::is_empty(tmp)) << "no copy is left behind";
    ::unsetenv("TMPDIR");
}

TEST(BugReport, TextAsTheServiceDeskReadsIt) {
    // The order of the fields is not the order of the printed lines: the name "Ann" comes before
    // the installation here but after the contact in the text.
    BugReport r{"14/12/2026", "SR-1", "Ann", "Plant 2", "ann@example.com", "It stops."};
    EXPECT_EQ(BugReportText(r),
              "          Logpad Bug Report\r\n          ==================\r\n\r\n        Date : "
              "14/12/2026\r\n Service Ref.: SR-1 \r\nInstallation : Plant 2 \r\n     Contact : "
              "ann@example.com \r\n        Name : Ann\r\n Description :\r\n\r\nIt stops. \r\n");
    // Today's date changes, so only its length is checked: two digits, two digits and four digits
    // with two slashes make 10.
    EXPECT_EQ(TodayForReport().size(), 10u);
}

// --- single instance
// -------------------------------------------------------------------------------

TEST_F(Logpad, OnlyTheFirstCopyTakesFilesAndANewCopyTakesOverWhenItIsGone) {
    std::vector<std::string> taken;
    std::atomic<int> count{0};
    // The path is stored before the counter goes up, so whoever sees the new count also finds the
    // entry. Returning true tells the sender that the file was taken.
    auto take = [&](const std::string& path) {
        taken.push_back(path);
        ++count;
        return true;
    };
    // `first` has to stay alive: its presence object is what makes later calls in this test find a
    // first copy.
    InstanceCheck first = CheckSingleInstance("", take, {});
    ASSERT_EQ(first.role, StartRole::First);

    InstanceCheck second = CheckSingleInstance("/logs/a.txt", {}, {});
    EXPECT_EQ(second.role, StartRole::HandedOver);
    // Asserted without waiting, so the file must have been taken by the time the second call
    // returns. It also guards the access to taken[0].
    ASSERT_EQ(count.load(), 1);
    EXPECT_EQ(taken[0], "/logs/a.txt");
    // Without a file there is nothing to hand over, so this copy just runs on its own.
    EXPECT_EQ(CheckSingleInstance("", {}, {}).role, StartRole::Independent);

    // A relative name arrives as a full path.
    EXPECT_EQ(CheckSingleInstance("b.log", {}, {}).role, StartRole::HandedOver);
    // The sender must complete the name, because the copy that receives it may have another
    // current folder.
    EXPECT_EQ(taken[1], AbsolutePath("b.log"));
    EXPECT_EQ(taken[1].front(), '/');

    // A holder that does not take the file: this copy opens it itself.
    first.presence->set_text_handler([](const std::string&) { return false; });
    EXPECT_EQ(CheckSingleInstance("/logs/c.txt", {}, {}).role, StartRole::Independent);

    // With the first copy gone, the next copy with a file becomes the first.
    first.presence.reset();
    // Resetting the presence gives the role up. This call brings a file, as the ones before it
    // did, but now finds nobody to take it.
    InstanceCheck later = CheckSingleInstance("/logs/d.txt", {}, {});
    EXPECT_EQ(later.role, StartRole::First);
}

} // namespace

// --- encodings --------------------------------------------------------------------

// The encoding a text is shown in, what it shows, and that every line maps
// back to its own bytes.
TEST(Encodings, ShownTextMapsBackToTheBytesRead) {
    struct Case {
        std::string bytes;
        TextEncoding encoding;
        std::u16string shown;
    };
    // Control bytes are shown as the pictures from U+2400 on, so 1B becomes U+241B; 7F becomes
    // U+2421 and a tab stays a tab. A text that already holds such a picture is read as Latin-1:
    // in UTF-8 its three bytes would come back as a single zero byte. Any invalid or cut sequence
    // also makes the whole text Latin-1. The row with the zero byte gives its length of 10, since
    // the literal would otherwise end there.
    const std::vector<Case> cases = {
        {"M\xfcller", TextEncoding::kLatin1, u"M\u00fcller"},
        {"M\xc3\xbcller", TextEncoding::kUtf8, u"M\u00fcller"},
        {"\xef\xbb\xbfstart", TextEncoding::kUtf8, u"\ufeffstart"},
        {"\xf0\x9f\x98\x80 ok", TextEncoding::kUtf8, u"\U0001F600 ok"},
        {std::string("a\0b\x1b[0m\x7f\tc", 10), TextEncoding::kUtf8, u"a\u2400b\u241b[0m\u2421\tc"},
        {"\xe2\x90\x80 a picture", TextEncoding::kLatin1, u"\u00e2\u0090\u0080 a picture"},
        {"\xc0\x81", TextEncoding::kLatin1, u"\u00c0\u0081"},           // overlong
        {"\xed\xa0\x80", TextEncoding::kLatin1, u"\u00ed\u00a0\u0080"}, // a surrogate
        {"nbsp\xa0", TextEncoding::kLatin1, u"nbsp\u00a0"},
        {"cut \xc3", TextEncoding::kLatin1, u"cut \u00c3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(DetectEncoding(c.bytes), c.encoding);
        // The expected text alone would not show a loss on saving, so each line is also turned
        // back and compared with the bytes it came from.
        const std::u16string shown = DecodeLine(c.bytes, c.encoding);
        EXPECT_EQ(shown, c.shown);
        std::string back;
        EncodeLine(shown, c.encoding, back);
        EXPECT_EQ(back, c.bytes);
    }
    // Every byte value, in either encoding.
    std::string all;
    // The counter is an int because an 8-bit one could not reach 256 and the loop would not end.
    for (int b = 0; b < 256; ++b)
        all += char(b);
    EXPECT_EQ(DetectEncoding(all), TextEncoding::kLatin1);
    std::string back;
    EncodeLine(DecodeLine(all, TextEncoding::kLatin1), TextEncoding::kLatin1, back);
    EXPECT_EQ(back, all);
    // A character typed into a Latin-1 document that Latin-1 has no byte for.
    std::string typed;
    // The euro sign is written as its three UTF-8 bytes rather than dropped or replaced by another
    // character.
    EncodeLine(u"\u20ac", TextEncoding::kLatin1, typed);
    EXPECT_EQ(typed, "\xe2\x82\xac");
}
