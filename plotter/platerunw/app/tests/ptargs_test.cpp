/*
 * Checks how a command line becomes run settings: the text is split into arguments, quoted pieces
 * are joined, and a two-pass walk fills the run, engine, calibration and layout records. Tests on
 * the ParseTest fixture call parse(), compare the returned code, then read the records and the
 * log; 0 means accepted. Records and log outlast a parse, so tests that parse repeatedly call
 * reset() where a clean start matters. The last test drives the parser directly against the
 * installed layout and follows the banner values into the renderer's command file.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "platform/affinity.h"
#include "platform/notify.h"
#include "ptlayout.h"
#include "ptrun_fixture.h"

namespace {

using ptruntest::ParseTest;
using Args = std::vector<std::string>;
namespace fs = std::filesystem;

// A quote in mid word ends one argument and opens the next, so a"b c gives a and b c, and an
// unclosed quote runs to the end of the text. Carriage returns and line feeds separate like
// blanks, and a run of separators yields no empty argument. Empty text gives no argument, while a
// pair of quotes gives one empty argument.
TEST(SplitCommandLine, QuotesAndSeparators) {
    struct Case {
        std::string text;
        // When false, quote marks are ordinary characters and blanks inside them still separate;
        // GetStringArg can join such pieces later.
        bool quotes;
        Args expected;
    } cases[] = {
        {"-fl a.tif  -cs", true, {"-fl", "a.tif", "-cs"}},
        {"-bannertext \"two words\" -cs", true, {"-bannertext", "two words", "-cs"}},
        {"a\"b c", true, {"a", "b c"}},
        {"\"open to the end", true, {"open to the end"}},
        {"x\r\ny\rz\n", true, {"x", "y", "z"}},
        {"-d 4 \"quoted text\"", false, {"-d", "4", "\"quoted", "text\""}},
        {"", true, {}},
        {"\"\"", true, {""}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(prun::SplitCommandLine(c.text, c.quotes), c.expected) << c.text;
}

TEST(GetStringArg, JoinsQuotedPieces) {
    struct Case {
        Args args;
        // Counts a terminator: size 4 leaves room for three characters, so the unquoted abcdef is
        // cut to abc. A quoted text that does not fit is refused instead: "abc def" has seven
        // characters and size 5 takes four.
        std::size_t size;
        int taken;
        std::string text;
        // Index of the first argument not used up: 1 after a plain word, 2 after a quoted text
        // spread over two pieces.
        std::size_t next;
    } cases[] = {
        {{"plain", "x"}, 261, 1, "plain", 1}, {{"\"two", "words\"", "x"}, 261, 1, "two words", 2},
        {{"\"one\""}, 261, 1, "one", 1},      {{"\"never", "closed"}, 261, 0, "", 0},
        {{"\"abc", "def\""}, 5, 0, "", 0},    {{"abcdef"}, 4, 1, "abc", 1},
    };
    for (const Case& c : cases) {
        std::string out;
        std::size_t index = 0;
        EXPECT_EQ(prun::GetStringArg(c.args, out, c.size, index), c.taken) << c.args[0];
        // After a refusal the output text and index are not looked at, so the table's values for
        // them are fillers.
        if (c.taken) {
            EXPECT_EQ(out, c.text);
            EXPECT_EQ(index, c.next);
        }
    }
}

// Because -5 counts as a value, switches such as -GAP can take negative numbers. A dash alone is
// no switch, yet a dash followed by a point is.
TEST(IsSwitch, DigitsAfterTheDashAreValues) {
    EXPECT_TRUE(prun::IsSwitch("-cs"));
    EXPECT_TRUE(prun::IsSwitch("-."));
    EXPECT_FALSE(prun::IsSwitch("-5"));
    EXPECT_FALSE(prun::IsSwitch("-"));
    EXPECT_FALSE(prun::IsSwitch("cs"));
}

TEST_F(ParseTest, RecordsFilledByTheSwitches) {
    ASSERT_EQ(parse({"-sid",
                     "1",
                     "5",
                     "4",
                     "-id",
                     "21",
                     "-pid",
                     "1",
                     "-bs",
                     "64",
                     "-nb",
                     "3",
                     "-laserpower",
                     "55.5",
                     "-scanrate",
                     "400",
                     "-overscan",
                     "1.5",
                     "-cs",
                     "-nx",
                     "-plate",
                     "neg",
                     "-cassette",
                     "3",
                     "-loadplate",
                     "-nopixelboost",
                     "-AutoChangeQueue",
                     "-forcereversebits"}),
              0u);
    // The three values of -sid arrive in the order bus, host, target: 1 5 4.
    EXPECT_EQ(run_.scsi_bus, 1);
    EXPECT_EQ(run_.host_id, 5);
    EXPECT_EQ(run_.target_id, 4);
    EXPECT_EQ(run_.own_id, 21);
    EXPECT_EQ(run_.parent_id, 1);
    // -bs counts in units of 1024 bytes, so 64 becomes 65536.
    EXPECT_EQ(run_.buffer_size, 64u * 1024u);
    EXPECT_EQ(run_.buffer_count, 3u);
    EXPECT_FLOAT_EQ(run_.laser_power, 55.5f);
    EXPECT_EQ(run_.scan_rate, 400u);
    EXPECT_DOUBLE_EQ(run_.overscan, 1.5);
    EXPECT_EQ(run_.cassette, 3);
    // -loadplate does two things: it stores this command and raises kRunAutoload in the flags
    // compared below.
    EXPECT_EQ(run_.autoload_command, kAlLoadPlate);
    // The whole word is compared, so a switch that raised an extra bit would fail here as well as
    // one that raised none.
    EXPECT_EQ(run_.flags, prun::kRunChecksum | prun::kRunIgnoreData | prun::kRunNegative |
                              prun::kRunAutoload | prun::kRunNoPixelBoost |
                              prun::kRunAutoChangeQueue | prun::kRunForceReverseBits);
}

TEST_F(ParseTest, LayoutSwitchesReachTheLayout) {
    ASSERT_EQ(parse({"-EXPOSE", "0",           "0",  "100", "50",      "-WINDOW", "1",  "0",
                     "0",       "0",           "0",  "100", "50",      "-GAP",    "br", "-5",
                     "2.5",     "-AUTOCENTRE", "vh", "-FL", "img.tif", "-FLO",    "1",  "2",
                     "out.tif", "-FLOX",       "1",  "3",   "mf",      "o2.tif",  "-ns"}),
              0u);
    // The recorder writes y before x, which is why -EXPOSE 0 0 100 50 reads "0 0 50 100". For
    // -GAP, br turns on both far sides, and for -AUTOCENTRE, vh both directions. A plain -FL
    // leaves window and id at 65535 and marks the id automatic; -FLO gives both itself. The
    // letters mf of -FLOX become output modes 3. The list is compared whole and in order, so an
    // extra, missing or swapped call fails.
    const Args expected = {
        "expose 0 0 50 100",    "window 1 0 0 0 0 50 100",       "gap -5 2.5 1 1",
        "centre 1 1",           "image 65535 65535 1 0 img.tif", "output 1 2 0 0 out.tif",
        "output 1 3 0 3 o2.tif"};
    EXPECT_EQ(layout_.calls, expected);
    // Layout flags are gathered outside the call list, so the comparison above does not cover
    // them.
    EXPECT_EQ(layout_.layout_flags, 0x200u);
    EXPECT_TRUE(run_.flags & prun::kRunNoScsi);
}

TEST_F(ParseTest, ErrorsAndTheirCodes) {
    struct Case {
        Args args;
        // 2006 stands for a command line refused by the parser, 2005 for the layout's refusal when
        // -MIRROR comes ahead of -EXPOSE, 9000 for a compression word that is not supported and
        // 1001 for an argument file that cannot be opened. In the case of -FLO 1 2 -cs the file
        // name is missing, since -cs is itself a switch.
        uint32_t code;
        // A text the log must contain; the 2005 case expects no particular one.
        const char* log;
    } cases[] = {
        {{"-PID", "1"}, 2006, "processArgs PID defined without ID"},
        {{"-ID", "21"}, 2006, "processArgs ID defined without PID"},
        {{"-SETSAVEEX", "ls", "1", "1", "2", "3", "4", "5", "6"}, 2006, "USAGE:"},
        {{"-CALWRITE", "x", "-CALIBRATE", "CHECK"}, 2006, "processArgs invalid cal arguments"},
        {{"-CALIBRATE", "SOMETIMES"}, 2006, "USAGE:"},
        {{"-MIRROR", "-EXPOSE", "0", "0", "1", "1"}, 2005, ""},
        {{"-LogPath", std::string(260, 'a')}, 2006, "USAGE:"},
        {{"-COMPRESS", "jbig"}, 9000, "processArgs ERROR: Unsupported compression type"},
        {{"-EXPOSE", "0", "0", "1", "1", "-MERGEMODE", "XOR"}, 2006, "Unsupported merge mode"},
        {{"-TEST", "v"}, 2006, "cannot verify if read/write not specified"},
        {{"-THREADPRIORITY", "FAST"}, 2006, "processArgs ERROR: unknow priority: FAST"},
        {{"-BS", "0"}, 2006, "USAGE:"},
        {{"-NB", "0"}, 2006, "USAGE:"},
        {{"-FLO", "1", "2", "-cs"}, 2006, "USAGE:"},
        {{"-LISTFILES", "x", "name"}, 2006, "USAGE:"},
        {{"-AUTOCENTRE"}, 2006, "USAGE:"},
        {{"-WHAT"}, 2006, "Unrecognised command line switch : -WHAT"},
        {{"stray"}, 2006, "processArgs ERROR: Argument (0) stray is not a valid argument switch"},
        {{"-PR", "missing.args"}, 1001, "Failed to open args file missing.args"},
        {{}, 2006, "USAGE:"},
    };
    for (const Case& c : cases) {
        // Without this, log lines of an earlier case could satisfy the check of a later one.
        reset();
        // One case has no arguments at all, so args[0] must not be touched for it.
        EXPECT_EQ(parse(c.args), c.code) << (c.args.empty() ? "" : c.args[0]);
        EXPECT_TRUE(log_->has(c.log)) << c.log;
    }
}

// A refused command line writes the usage text at level 2, each line as it
// stands; at level 1 none of it.
TEST_F(ParseTest, UsageTextAtLevelTwo) {
    const Args lines = {
        "USAGE:",
        "  [-sid <bus> <hostid> <tgtid>][-fl <image name>]",
        "  [-id <comms_id> -pid <parent_id>]",
        "  [-d <debug level>][-cs][-nb][-bs][-ns]",
        "  [-pr <filename>]",
        "  [-sg <xposmm><yposmm>]",
        "  [-eg <xposmm><yposmm>]",
        "  [-calwrite <calname>]",
        "  [-caldelete <calname>]",
        "  [-calrename <calname>]",
        "  [-calcopy <srccalname> <dstcalname>]",
        "  [-calrevert <calname>]",
        "  [-loadcal <calname>]",
        "  [-calarchive]",
        "  [-callist]",
        "  [-calretrieve]",
        "  [-noflyback]",
        "",
        "   bus         - controller ID (0-number of controllers).",
        "   hostid      - SCSI ID of host (0-7).",
        "   tgtid       - SCSI ID of target (0-7).",
        "   comms_id    - communications ID of this process.",
        "   parent_id   - communications ID of parent process.",
        "   image name  - e.g. zorb.tif - bitmapped tiff image.",
        "   xpos,ypos   - millimetre offset of top left of image.",
        "   decomp file - temp filename for decompression.",
        "   debug level - 1-255 controls verbosity of application.",
        "   filename    - file containing list of parameters.",
        "   calname     - calibration name (can include spaces).",
        "   -cs         - checksum is generated.",
        "   -nmm        - files to NOT be memory mapped",
        "   -bs         - tmp buffer size",
        "   -nb         - [1..n] number tmp buffers",
        "   -ns         - run Platerun without SCSI commands.",
        "   -sg         - top gap,left gap",
        "   -eg         - inter separation gap",
        "   -calibrate  - initialise plotter",
        "   -scanrate   - 100,200,400 Hz",
        "   -laserpower - 0-? laser power setting",
        "   -noflyback  - plotter does not retrace at end of plot",
        "   -mirror     - plotter reverse data in slow axis",
        "   -flip       - plotter reverse data in fast axis",
    };
    // Every line, the empty one included, ends in a carriage return and a line feed, as the log
    // stores it.
    std::string usage;
    for (const std::string& line : lines)
        usage += line + "\r\n";
    // The lowest level at which the usage text is written; the second half of the test shows level
    // 1 leaving it out.
    kxsup::KxDBSetLevel(2);
    EXPECT_EQ(parse({"-WHAT"}), 2006u);
    const std::string log = log_->lines();
    // The line naming the unknown switch comes first in the log, so the usage text has to be
    // searched for.
    const std::size_t at = log.find("USAGE:\r\n");
    ASSERT_NE(at, std::string::npos) << log;
    // Taken to the end of the log, so nothing may follow the usage text.
    EXPECT_EQ(log.substr(at), usage);

    reset();
    kxsup::KxDBSetLevel(1);
    EXPECT_EQ(parse({"-WHAT"}), 2006u);
    // The reason for the refusal is still logged at level 1; just the usage text depends on the
    // level.
    EXPECT_TRUE(log_->has("Unrecognised command line switch : -WHAT"));
    EXPECT_FALSE(log_->has("USAGE:"));
    EXPECT_FALSE(log_->has("   -flip"));
}

TEST_F(ParseTest, CalibrationRequests) {
    struct Case {
        Args args;
        int32_t request;
        // Carries the detail of a request: REFINE gives 2, scanner 3 gives 3, and the file list
        // kinds f and all give 6 and 4. Requests without such a detail leave it at 0.
        int32_t number;
        // In the first case -LOADCAL only adds its name to the -CALIBRATE request before it: the
        // request stays 3 and text1 becomes std.
        std::string text1, text2;
    } cases[] = {
        {{"-CALIBRATE", "REFINE", "-LOADCAL", "std"}, 3, 2, "std", ""},
        {{"-CALRENAME", "a", "b"}, 5, 0, "a", "b"},
        {{"-GETSCANNER", "3"}, 13, 3, "", ""},
        {{"-LISTFILES", "f", "*.cal"}, 20, 6, "*.cal", ""},
        {{"-LISTFILES", "all", "x"}, 20, 4, "x", ""},
        {{"-REBOOT"}, 17, 0, "", ""},
    };
    for (const Case& c : cases) {
        // Texts of the previous case would otherwise remain: -REBOOT expects an empty text1, but
        // the -LISTFILES case before it stored x.
        reset();
        ASSERT_EQ(parse(c.args), 0u) << c.args[0];
        EXPECT_EQ(cal_.request, c.request) << c.args[0];
        EXPECT_EQ(cal_.number, c.number);
        EXPECT_EQ(cal_.text1, c.text1);
        EXPECT_EQ(cal_.text2, c.text2);
        // Each of these switches marks the run as an engine request, whatever its number.
        EXPECT_TRUE(run_.flags & prun::kRunEngineRequest);
    }
}

TEST_F(ParseTest, EngineSettings) {
    ASSERT_EQ(
        parse({"-SETSAVEEX", "LSD", "9",  "1",         "2",  "3",  "4",  "5",  "6",
               "7",          "8",   "9",  "10",        "11", "12", "13", "14", "-SETHEALTHCHECK",
               "r",          "10",  "20", "-SETDEBUG", "300"}),
        0u);
    // The terms share bits and are joined with or, not added: together they make 0x1F6.
    EXPECT_EQ(config_.bits, 0x102u | 0x20 | 0x10 | 0x40 | 0x180 | 0x104);
    EXPECT_EQ(config_.save_value, 9);
    // After the save value 9 come fourteen numbers, stored as seven pairs, so the last one, 14,
    // sits in the second place of pair 6.
    EXPECT_EQ(config_.save_pairs[6][1], 14);
    EXPECT_EQ(config_.health_mode, 3);
    // Only the low eight bits of the level are kept: 300 becomes 44.
    EXPECT_EQ(config_.debug_level, 300 & 0xFF);
    EXPECT_TRUE(run_.flags & prun::kRunSetConfig);
}

TEST_F(ParseTest, RequestTextsAreCutTo254Characters) {
    // One character over the limit, the shortest text that shows the cut.
    const std::string long_text(255, 'e');
    const std::string cut(254, 'e');
    ASSERT_EQ(parse({"-SETENGINEID", long_text}), 0u);
    EXPECT_EQ(config_.engine_id, cut);
    reset();
    ASSERT_EQ(parse({"-CALRENAME", long_text, "b"}), 0u);
    EXPECT_EQ(cal_.text1, cut);
    // Quoted text follows the other rule of GetStringArg, refusal in place of a cut. The two
    // pieces below join with one blank to 200 + 1 + 54 = 255 characters, one too many.
    reset();
    // A quoted text that joins to more than 254 characters is refused.
    EXPECT_EQ(parse({"-CALNEW", "\"" + std::string(200, 'a'), std::string(54, 'b') + "\""}), 2006u);
}

// The values 1 2 3 belong to the ignored switch; taken as arguments of their own they would be
// refused as stray. Skipping stops at the next switch, so -CS still counts.
TEST_F(ParseTest, IgnoredSwitchesPassOverTheirValues) {
    ASSERT_EQ(parse({"-INKDUCT", "1", "2", "3", "-CS"}), 0u);
    EXPECT_EQ(run_.flags, static_cast<uint32_t>(prun::kRunChecksum));
    EXPECT_TRUE(log_->has("ignoring remaining -INKDUCT parameters"));
}

// Every priority word, in any case, sets its priority and run flag 0x100,
// the flag of -TEST, with no test letters.
TEST_F(ParseTest, ThreadPrioritySetsThePriorityAndTheTestFlag) {
    struct Case {
        const char* word;
        int priority;
    } cases[] = {{"ABOVENORMAL", 1}, {"belownormal", -1}, {"Highest", 2},      {"IDLE", -15},
                 {"LOWEST", -2},     {"NORMAL", 0},       {"TimeCritical", 15}};
    for (const Case& c : cases) {
        reset();
        // A value that none of the words stands for. Without it, NORMAL, whose priority is 0,
        // could pass without anything having been written.
        prun::ptSettings().thread_priority = 99;
        ASSERT_EQ(parse({"-THREADPRIORITY", c.word}), 0u) << c.word;
        EXPECT_EQ(prun::ptSettings().thread_priority, c.priority) << c.word;
        // Compared as a whole word: the priority switch raises this flag and no other.
        EXPECT_EQ(run_.flags, static_cast<uint32_t>(prun::kRunTest)) << c.word;
        EXPECT_EQ(test_flags_, 0u) << c.word;
    }
}

// A log folder of more than 259 characters shows one box with the single
// button OK and no icon, and refuses the command line; 259 are taken.
TEST_F(ParseTest, LogPathTooLongShowsAPlainOkBox) {
    struct Box {
        std::string text, title;
        unsigned flags;
    };
    std::vector<Box> boxes;
    // The handler stands in for the dialog and answers OK at once, so the test does not wait for a
    // user. It holds a reference to boxes and must be removed before boxes goes out of scope.
    plat::set_message_box_handler(
        [&boxes](const std::string& text, const std::string& title, unsigned flags) {
            boxes.push_back({text, title, flags});
            return plat::kIdOk;
        });
    const uint32_t too_long = parse({"-LogPath", std::string(260, 'a')});
    reset();
    const uint32_t longest = parse({"-LogPath", std::string(259, 'b')});
    // Removed ahead of the checks: a failing ASSERT returns from the test and would leave a
    // handler that refers to a dead vector.
    plat::set_message_box_handler({});
    EXPECT_EQ(too_long, 2006u);
    EXPECT_EQ(longest, 0u);
    // The comparison below builds on a C string, so null has to end the test here.
    ASSERT_NE(prun::GetLogPath(), nullptr);
    // The stored path gains a closing slash, so 259 characters are kept as 260.
    EXPECT_EQ(prun::GetLogPath(), std::string(259, 'b') + "/");
    // Both parses ran with the handler in place, so a single box means the 259-character path
    // showed none.
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "Log File path too long");
    EXPECT_EQ(boxes[0].title, "PLATERUNW");
    // Equality with the bare button value also rules out an icon bit.
    EXPECT_EQ(boxes[0].flags, static_cast<unsigned>(plat::kMbOk));
}

TEST_F(ParseTest, SetCpuSucceedsWhenTheThreadIsBound) {
    uint64_t before = 0;
    ASSERT_TRUE(plat::process_affinity(before));
    // countr_zero turns the mask into a processor number, for example binary 1100 into 2; for an
    // empty mask it would give 64, which no machine's mask could hold here.
    ASSERT_NE(before, 0u);
    // The first processor the process may run on: a machine may hand the
    // tests any set of processors.
    EXPECT_EQ(parse({"-SETCPU", std::to_string(std::countr_zero(before))}), 0u);
    // Puts the earlier mask back so that later tests are not held on one processor. The check
    // above is an EXPECT, which lets this line run even when it fails.
    plat::set_thread_affinity_of(0, before);
}

// Buffer counts and sizes: 0 and a negative number are refused, and a size
// whose bytes do not fit 32 bits.
TEST_F(ParseTest, BufferSwitchValues) {
    struct Case {
        Args args;
        uint32_t code;
        // A switch that is not given leaves its default: 1048576 bytes for the size and 15 for the
        // count. The largest size taken is 4194303 * 1024 = 4294966272; one unit more is exactly 2
        // to the power 32 and no longer fits.
        uint32_t size;
        uint32_t count;
    } cases[] = {
        {{"-NB", "-2"}, 2006, 0, 0},
        {{"-NB", "70000"}, 0, 1048576, 70000},
        {{"-BS", "4194303"}, 0, 4194303u * 1024u, 15},
        {{"-BS", "4194304"}, 2006, 0, 0},
        {{"-BS", "-1"}, 2006, 0, 0},
    };
    for (const Case& c : cases) {
        reset();
        EXPECT_EQ(parse(c.args), c.code) << c.args[0] << " " << c.args[1];
        // The zeros beside the refused cases are fillers: after a refusal the buffer fields are
        // not checked.
        if (c.code) continue;
        EXPECT_EQ(run_.buffer_size, c.size) << c.args[1];
        EXPECT_EQ(run_.buffer_count, c.count) << c.args[1];
    }
}

TEST_F(ParseTest, ArgumentFileRejoinsQuotedTextAndSkipsComments) {
    // The comment holds an unknown switch on purpose: if it were read, the parse would end with
    // 2006. The comment stops at the line end, so -BANNERTEXT on the next line counts.
    const std::string file =
        write("job.args", "// a comment -WHAT\r\n-BANNERTEXT \"two  words\" -cs\r\n-d 3\n");
    ASSERT_EQ(parse({"-pr", file}), 0u);
    // The file has two blanks between the words and the result one: the text is split at blanks
    // and its pieces are joined again with a single blank.
    EXPECT_EQ(layout_.banner_string, "two words");
    EXPECT_TRUE(run_.flags & prun::kRunChecksum);
    EXPECT_EQ(kxsup::KxDBGetLevel(), 3u);
}

TEST_F(ParseTest, SelfIncludingFileIsRefusedAtOnce) {
    const std::string file = write("self.args", "-cs -pr self.args\n");
    // The file is caught when it names itself again, while its first reading is still open.
    EXPECT_EQ(parse({"-pr", file}), 2004u);
    EXPECT_TRUE(log_->has("args file self.args is already being read"));
    // A hard link to a file being read is the same file.
    const std::string linked = write("loop.args", "-cs -pr loop-link.args\n");
    // The second name differs but leads to the same file, so a comparison of names alone would
    // miss this loop.
    fs::create_hard_link(linked, root_ / "loop-link.args");
    EXPECT_EQ(parse({"-pr", "loop.args"}), 2004u);
    EXPECT_TRUE(log_->has("args file loop-link.args is already being read"));
    // A long chain of distinct files is read whole.
    std::string next = "-cs\n";
    // Built from the inside out: l40 holds -cs, l39 reads l40, and so on up to l1, which reads l2.
    // It shows that depth by itself is no reason to refuse.
    for (int level = 40; level >= 1; --level) {
        write("l" + std::to_string(level) + ".args", next);
        next = "-pr l" + std::to_string(level) + ".args\n";
    }
    reset();
    EXPECT_EQ(parse({"-pr", "l1.args"}), 0u);
    // -cs stands in the innermost file only, so the flag proves that all forty were read.
    EXPECT_TRUE(run_.flags & prun::kRunChecksum);
}

// Only a regular file is read as an argument file: a device that never ends
// (/dev/zero), one that reads as empty (/dev/null), a folder and a pipe with
// no writer are refused at once as files that cannot be opened, from the
// command line or from inside another argument file, with the log line of a
// file that cannot be opened.
TEST_F(ParseTest, OnlyARegularFileIsAnArgumentFile) {
    const std::string pipe = (root_ / "pipe").string();
    // Opening a pipe for reading normally blocks until a writer appears, so a parser that opened
    // it without checking its kind would hang here.
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    const std::string folder = (root_ / "folder").string();
    fs::create_directory(folder);
    const std::string zero_link = (root_ / "zero-link").string();
    // The link's own name looks harmless; the kind of the file it leads to must decide.
    fs::create_symlink("/dev/zero", zero_link);
    for (const std::string& file :
         {std::string("/dev/zero"), std::string("/dev/null"), folder, zero_link, pipe}) {
        SCOPED_TRACE(file);
        const std::string said = "Failed to open args file " + file;
        reset();
        // -cs stands ahead of -pr, yet its flag must stay clear: the bad file already fails the
        // first pass, before the switches take effect.
        EXPECT_EQ(parse({"-cs", "-pr", file}), 1001u);
        EXPECT_TRUE(log_->has(said)) << log_->lines();
        EXPECT_FALSE(run_.flags & prun::kRunChecksum) << "the first pass ends the parse";
        reset();
        // The same file named from inside a regular one: the code 1001 passes through unchanged,
        // and the log gains a line naming the outer file.
        const std::string outer = write("outer.args", "-cs\n-pr " + file + "\n");
        EXPECT_EQ(parse({"-pr", outer}), 1001u);
        EXPECT_TRUE(log_->has(said)) << log_->lines();
        EXPECT_TRUE(log_->has("processFileArgs ERROR: processArgs failed for file " + outer));
    }
    // A regular file, through a link too, is read as before.
    reset();
    const std::string plain = write("plain.args", "-cs\n");
    fs::create_symlink(plain, root_ / "plain-link.args");
    EXPECT_EQ(parse({"-pr", (root_ / "plain-link.args").string()}), 0u);
    EXPECT_TRUE(run_.flags & prun::kRunChecksum);
    EXPECT_FALSE(log_->has("Failed to open")) << log_->lines();
}

TEST_F(ParseTest, ArgumentFileLimits) {
    std::string many;
    for (std::size_t i = 0; i < prun::kMaxArguments; ++i)
        many += "-cs\n";
    // The file holds exactly kMaxArguments switches, and that number is already refused.
    EXPECT_EQ(parse({"-pr", write("many.args", many)}), 2004u);
    EXPECT_FALSE(log_->has("too many arguments in file")) << "the caller tells the 2004";
    // An empty file is no error, and is walked as any other: the second pass
    // writes its argument list, an empty line of its own.
    kxsup::KxDBSetLevel(2);
    reset();
    ASSERT_EQ(parse({"-cs"}), 0u);
    // The log of a command line without a file, taken at the same level, is the measure for the
    // one with the empty file.
    const std::string plain = log_->lines();
    reset();
    EXPECT_EQ(parse({"-pr", write("empty.args", "")}), 0u);
    const std::string withFile = log_->lines();
    // Line ends are counted because the texts differ: one log lists -cs, the other -pr and a path.
    EXPECT_EQ(std::count(withFile.begin(), withFile.end(), '\n'),
              std::count(plain.begin(), plain.end(), '\n') + 1)
        << plain << "\n--\n"
        << withFile;
    // A line longer than 260 characters is read on.
    EXPECT_EQ(parse({"-pr", write("long.args", std::string(300, ' ') + "-cs\n")}), 0u);
    // The last reset was before the empty file, which sets no flag, so this bit can only come from
    // the switch behind the 300 blanks.
    EXPECT_TRUE(run_.flags & prun::kRunChecksum);
}

TEST_F(ParseTest, ConfigCommandLineIsAppended) {
    write("PLOTTER.CFG", "PLATERUN_CMD -cs -scanrate 100\n");
    PtResetConfig();
    ASSERT_EQ(parse({"-nx"}), 0u);
    // -nx was typed and -cs came from the configuration, so the two sources add up and neither
    // replaces the other.
    EXPECT_EQ(run_.flags, static_cast<uint32_t>(prun::kRunChecksum | prun::kRunIgnoreData));
    EXPECT_EQ(run_.scan_rate, 100u);
}

// A switch outside the table, or one without its values, is refused.
TEST_F(ParseTest, SwitchesOutsideTheTableAreRefused) {
    // The usage text names -calarchive and -callist, but the parser does not accept them: that
    // text and the switch table are separate things. -CALIBRATE is refused here for lack of its
    // word.
    for (const Args& refused : {Args{"-bogus"}, Args{"-ro", "1", "1"}, Args{"-calarchive"},
                                Args{"-callist"}, Args{"-CALIBRATE"}, Args{"-eg"}}) {
        reset();
        EXPECT_EQ(parse(refused), 2006u) << refused[0];
    }
}

TEST_F(ParseTest, SecondPassLogsTheArgumentsOneSwitchALine) {
    ASSERT_EQ(parse({"-id", "21", "-pid", "1", "-cs"}), 0u);
    // Every argument is followed by a blank, the last one too, so the expected texts need the
    // blank before the line end.
    EXPECT_TRUE(log_->has("-id 21 \r\n"));
    EXPECT_TRUE(log_->has("-cs \r\n"));
}

// An argument file's arguments are walked as the command line's: its second
// pass writes them to the log. The ids are checked once, at the end of the
// first pass over the whole command line, argument files included.
TEST_F(ParseTest, ArgumentFilesLogTheirArgumentsAndCheckTheIds) {
    struct Case {
        const char* what;
        std::string file;
        // Arguments placed around the -pr switch, which lets a case put -ID and -PID on either
        // side of the file or inside it.
        Args before, after;
        uint32_t code;
        // Texts the log must and must not hold. The first case also shows the empty line that
        // closes a file's argument list.
        std::vector<std::string> logged, absent;
    } cases[] = {
        {"the file's arguments are logged",
         "-scanrate 100 -nx\r\n",
         {"-cs"},
         {},
         0,
         {"-scanrate 100 \r\n-nx \r\n\r\n", "-cs \r\n"},
         {}},
        {"both ids inside the file",
         "-id 21 -pid 1\r\n",
         {},
         {},
         0,
         {"-id 21 \r\n-pid 1 \r\n"},
         {}},
        {"-PID after a file in the middle",
         "-cs\r\n",
         {"-id", "21"},
         {"-pid", "1"},
         0,
         {"-id 21 \r\n", "-pid 1 \r\n"},
         {"defined without", "processFileArgs ERROR"}},
        {"-ID before the file, -PID in it",
         "-pid 1\r\n",
         {"-id", "21"},
         {},
         0,
         {"-pid 1 \r\n"},
         {"defined without", "processFileArgs ERROR"}},
        {"-ID before a file and no -PID",
         "-cs\r\n",
         {"-id", "21"},
         {},
         2006,
         {"processArgs ID defined without PID"},
         {"processFileArgs ERROR"}},
        {"-PID inside a file without -ID",
         "-pid 1\r\n",
         {},
         {},
         2006,
         {"processArgs PID defined without ID"},
         {"processFileArgs ERROR"}},
    };
    for (const Case& c : cases) {
        reset();
        // Makes before, -pr with the file, then after; for the third case that is -id 21 -pr
        // ids.args -pid 1.
        Args args = c.before;
        args.push_back("-pr");
        args.push_back(write("ids.args", c.file));
        args.insert(args.end(), c.after.begin(), c.after.end());
        EXPECT_EQ(parse(args), c.code) << c.what;
        for (const std::string& line : c.logged)
            EXPECT_TRUE(log_->has(line)) << c.what << ": " << line << log_->lines();
        // A missing partner is found after the whole line has been walked, so it must not be
        // reported as a failure of the file.
        for (const std::string& line : c.absent)
            EXPECT_FALSE(log_->has(line)) << c.what << ": " << line << log_->lines();
    }
    // The whole command line's ids reach the run.
    reset();
    // The file stands between the two ids, so this also shows that reading it does not disturb
    // what was gathered before.
    ASSERT_EQ(parse({"-id", "5", "-pr", write("ids.args", "-cs\r\n"), "-pid", "1"}), 0u);
    EXPECT_EQ(run_.own_id, 5);
    EXPECT_EQ(run_.parent_id, 1);
    EXPECT_TRUE(run_.flags & prun::kRunChecksum);
}

// The banner switches fill the layout's banner record, and the renderer's
// command file gives the box and the offset in the stored order: box second,
// first, fourth, third value; offset second value first.
TEST_F(ParseTest, BannerSizeAndOffsetReachTheCommandFile) {
    struct Case {
        const char* what;
        Args args;
        std::string args_file;
        // For -BANNERSIZE 14 1 2 3 4 the size is 14 and the box 1 2 3 4 is written as 2 1 4 3;
        // -BANNEROFFSET 5 6 is written as 6 5.
        std::vector<std::string> lines;
    } cases[] = {
        {"command line",
         {"-EXPOSE", "0", "0", "100", "50", "-BANNERSIZE", "14", "1", "2", "3", "4",
          "-BANNEROFFSET", "5", "6"},
         "",
         {"-p 14 \r\r\n", "-ro 6.000000 5.000000 \r\r\n",
          "-box 2.000000 1.000000 4.000000 3.000000 \r\r\n"}},
        {"argument file",
         {},
         "-EXPOSE 0 0 100 50 -WINDOW 65533 0 0 0 0 100 10\r\n"
         "-BANNEROFFSET -1.5 0.25\r\n-BANNERSIZE 9 10 20 30.5 40\r\n",
         {"-p 9 \r\r\n", "-ro 0.250000 -1.500000 \r\r\n",
          "-box 20.000000 10.000000 40.000000 30.500000 \r\r\n"}},
    };
    // The configuration below names tmp as the folder for temporary files, so it has to exist.
    fs::create_directories(root_ / "tmp");
    write("PLOTTER.CFG", "PLATERUN_TMPDIR  tmp\r\n");
    setenv("PLOTHOME", root_.c_str(), 1);
    ASSERT_TRUE(ptOpenMemory());
    prun::InstallLayout();
    // A destructor does the tidying because a failing ASSERT leaves the test early; otherwise the
    // hooks, the open memory and PLOTHOME would reach later tests. The parameters are destroyed
    // before the memory is closed.
    struct Cleanup {
        ~Cleanup() {
            ptDestroyParams();
            prun::ptRunHooks() = prun::RunHooks{};
            ptCloseMemory();
            unsetenv("PLOTHOME");
        }
    } cleanup;
    for (const Case& c : cases) {
        reset();
        // The layout's parameters live outside the fixture's records, so they are dropped
        // separately to keep banner values of the first case out of the second.
        ptDestroyParams();
        Args args = c.args;
        if (!c.args_file.empty()) args = {"-pr", write("banner.args", c.args_file)};
        // The fixture's parse() fills the recording layout; this parser is given the one that
        // InstallLayout put into the run hooks, so the banner record is really filled.
        prun::CommandLine parser(
            prun::ParseTargets{&run_, &config_, &cal_, &test_flags_, prun::ptRunHooks().layout});
        ASSERT_EQ(parser.ProcessCommandLine(args, prun::kFirstPass, "now"), 0u) << c.what;
        // Both passes are needed, in this order and on the same parser.
        ASSERT_EQ(parser.ProcessCommandLine(args, prun::kSecondPass, "now"), 0u) << c.what;
        BannerInfo* banner = nullptr;
        ASSERT_EQ(ptGetBannerInfo(&banner), 0) << c.what;
        BannerCommand command{};
        const int32_t created = CreateCommand(banner, &command);
        std::string file;
        if (created == 0) {
            // Binary mode keeps the doubled carriage returns that the expected lines contain.
            std::ifstream in(command.commandFile, std::ios::binary);
            file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        // Done before the result is checked, so the command is disposed of even when the check
        // ends the test.
        DisposeCmd(&command);
        ASSERT_EQ(created, 0) << c.what;
        // The line feed put in front ties each match to the start of a line.
        for (const std::string& line : c.lines)
            EXPECT_NE(file.find("\n" + line), std::string::npos) << c.what << ": " << line << file;
    }
}

} // namespace
