// Job tickets: the file format, the entry list, and bad tickets.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <vector>

#include "KxDBWIN.h"
#include "KxJobTicket.h"
#include "KxMonitor.h"
#include "platform/error.h"
#include "support_temp.h"

using namespace kxsup;

namespace {

std::string PathOf(const std::string& name) {
    return support_test::TempDir() + "/" + name;
}

void WriteFile(const std::string& path, const std::string& bytes) {
    // Binary mode stores the line ends just as the test gives them, and the stream closes before
    // the function returns.
    std::ofstream(path, std::ios::binary) << bytes;
}

// A ticket that frees itself.
struct Ticket {
    // The list is held by its first entry, and null is an empty list. Library calls get the
    // address of this pointer from jt(), because adding to an empty list or removing the first
    // entry has to change it.
    JobTicketEntry* first = nullptr;
    ~Ticket() { JT_FreeTicket(&first); }
    JobTicketEntry** jt() { return &first; }
    // Walks the list itself, so the count does not depend on the functions under test.
    int Count() const {
        int n = 0;
        for (const JobTicketEntry* e = first; e; e = e->next)
            ++n;
        return n;
    }
};

} // namespace

TEST(JobTicket, WrittenLinesAreTagBlankValueCrLfAndReadBack) {
    Ticket t;
    // The integer setter returns the value it stored, not a status, so 1 here is the version
    // number.
    EXPECT_EQ(JT_SetIntegerEntry(t.jt(), "VERSION", 1), 1);
    EXPECT_NE(JT_SetStringEntry(t.jt(), "JOBPATH", "/srv/jobs/Job 17"), nullptr);
    EXPECT_NE(JT_SetStringEntry(t.jt(), "DISPLAYNAME", " Job 17 front "), nullptr);
    const std::string path = PathOf("written.tkt");
    // For reading and writing, 0 means success. In the expected text the first blank after a tag
    // separates it from the value; the second one after DISPLAYNAME belongs to the value.
    ASSERT_EQ(WriteJobTicket(t.jt(), path.c_str()), 0);
    EXPECT_EQ(support_test::ReadFile(path),
              "VERSION 1\r\nJOBPATH /srv/jobs/Job 17\r\nDISPLAYNAME  Job 17 front \r\n");

    // A second list is filled from the file, so that nothing can be answered from the entries that
    // were written.
    Ticket back;
    ASSERT_EQ(ReadJobTicket(back.jt(), path.c_str()), 0);
    EXPECT_EQ(back.Count(), 3);
    EXPECT_EQ(JT_GetIntegerEntry(back.jt(), "VERSION"), 1);
    EXPECT_STREQ(JT_GetStringEntry(back.jt(), "JOBPATH"), "/srv/jobs/Job 17");
    EXPECT_STREQ(JT_GetStringEntry(back.jt(), "DISPLAYNAME"), " Job 17 front ");
    EXPECT_EQ(JT_IsTicketVersion(path.c_str(), 1), 1);
    EXPECT_EQ(JT_IsTicketVersion(path.c_str(), 2), 0);

    Ticket versionOnly;
    // The shorter ticket goes to the same path, so leftover lines of the longer one would show in
    // the comparison.
    ASSERT_EQ(JT_SetIntegerEntry(versionOnly.jt(), "VERSION", 1), 1);
    ASSERT_EQ(WriteJobTicket(versionOnly.jt(), path.c_str()), 0);
    EXPECT_EQ(support_test::ReadFile(path), "VERSION 1\r\n");
}

TEST(JobTicket, ReadsTheFileFormatAsWritten) {
    struct Case {
        const char* name;
        std::string bytes;
        int32_t result;
        int entries;
        const char* tag;
        const char* value;
    } cases[] = {
        {"spaces", "VERSION 1\r\nDISPLAYNAME  Job A \r\n", 0, 2, "DISPLAYNAME", " Job A "},
        {"lf_only", "\n  VERSION 2\nJOBPATH /a b\n\n", 0, 2, "JOBPATH", "/a b"},
        {"crcrlf", "VERSION 1\r\r\nLRGPATH /x\r\r\n", 0, 2, "LRGPATH", "/x"},
        {"tag_only_line", "JOBPATH\r\nVERSION 1\r\n", 2015, 0, nullptr, nullptr},
        {"version_zero", "VERSION 0\r\nJOBPATH /a\r\n", 2015, 0, nullptr, nullptr},
        {"version_text", "VERSION one\r\n", 2015, 0, nullptr, nullptr},
        {"no_version", "JOBPATH /a\r\n", 2015, 0, nullptr, nullptr},
        {"empty", "", 2015, 0, nullptr, nullptr},
        {"last_tag_alone", "VERSION 3\r\nJOBPATH", 0, 1, "VERSION", "3"},
    };
    // A ticket needs a VERSION that reads as a number other than 0; otherwise the result is 2015
    // and the list stays empty. In "tag_only_line" the VERSION line is taken as the value of
    // JOBPATH, so no version is found. A tag at the very end with no value is dropped, and the
    // ticket is still good.
    for (const Case& c : cases) {
        const std::string path = PathOf(std::string(c.name) + ".tkt");
        WriteFile(path, c.bytes);
        Ticket t;
        EXPECT_EQ(ReadJobTicket(t.jt(), path.c_str()), c.result) << c.name;
        EXPECT_EQ(t.Count(), c.entries) << c.name;
        if (c.tag) {
            EXPECT_STREQ(JT_GetStringEntry(t.jt(), c.tag), c.value) << c.name;
        }
    }

    // The line holding only a tag takes the next line as its value.
    char text[] = "JOBPATH\r\nVERSION 1\r\n";
    Ticket t;
    // The array's terminator is not part of the length. Called directly, the decoder leaves the
    // entries it made in the list even when it returns 2015, whereas the file reader above returns
    // an empty list for the same bytes.
    EXPECT_EQ(DecodeBuffer(t.jt(), text, sizeof text - 1), 2015);
    ASSERT_EQ(t.Count(), 1);
    EXPECT_STREQ(JT_GetStringEntry(t.jt(), "JOBPATH"), "VERSION 1");
}

TEST(JobTicket, TheDecoderStaysWithinTheLengthGiven) {
    char text[] = "VERSION 1\r\nJOBPATH /a\r\n";
    Ticket t;
    // Only "VERSION 1" lies within the length.
    EXPECT_EQ(DecodeBuffer(t.jt(), text, 10), 0);
    // "VERSION 1" is nine bytes and the carriage return is the tenth, so the second line must not
    // be seen although it follows in the same array.
    EXPECT_EQ(t.Count(), 1);
    EXPECT_EQ(JT_GetStringEntry(t.jt(), "JOBPATH"), nullptr);
    // A null list gives 2015 here, while the other functions give 2100 for it.
    EXPECT_EQ(DecodeBuffer(nullptr, text, 10), 2015);
}

TEST(JobTicket, EntriesAreFoundRemovedAndReplacedByFirstTag) {
    Ticket t;
    // Adding does not look for an existing tag, so the list can hold the same tag twice. Lookups
    // and removals then take the first one, and the second comes to light after a removal.
    ASSERT_NE(AddEntry(t.jt(), "JOBPATH", "/first"), nullptr);
    ASSERT_NE(AddEntry(t.jt(), "JOBPATH", "/second"), nullptr);
    EXPECT_STREQ(JT_GetStringEntry(t.jt(), "JOBPATH"), "/first");
    // Tags are compared with their case.
    EXPECT_EQ(JT_GetStringEntry(t.jt(), "jobpath"), nullptr);
    EXPECT_EQ(JT_RemoveEntry(t.jt(), "JOBPATH"), 0);
    EXPECT_STREQ(JT_GetStringEntry(t.jt(), "JOBPATH"), "/second");

    const char* text = "/third";
    // Replacing a value returns the caller's own pointer. Adding a new entry returns the value
    // held in that entry, which the check against the tail confirms. The integer comparison style
    // here compares addresses, not texts.
    EXPECT_EQ(JT_SetStringEntry(t.jt(), "JOBPATH", text), text);
    EXPECT_STREQ(JT_GetStringEntry(t.jt(), "JOBPATH"), "/third");
    const char* added = JT_SetStringEntry(t.jt(), "LAYOUTNAME", "Two up");
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(added, FindTail(t.jt())->value);
    // A missing integer entry reads as 0, which is why a version of 0 cannot be told from no
    // version.
    EXPECT_EQ(JT_GetIntegerEntry(t.jt(), "VERSION"), 0);
    EXPECT_EQ(JT_SetIntegerEntry(t.jt(), "VERSION", -5), -5);
    EXPECT_EQ(JT_GetIntegerEntry(t.jt(), "VERSION"), -5);

    // Removing the first entry has to move the list's start, or t.first would point to freed
    // memory.
    RemoveEntry(t.jt(), t.first); // the first entry
    EXPECT_EQ(t.Count(), 2);
    // This entry lies on the stack, so the call must recognise it as foreign and neither unlink
    // nor free it.
    JobTicketEntry stranger{};
    RemoveEntry(t.jt(), &stranger); // not in the list: nothing happens
    EXPECT_EQ(t.Count(), 2);

    // With no list, the integer getter returns the error code in place of a value; the string
    // getter returns null.
    EXPECT_EQ(JT_GetIntegerEntry(nullptr, "VERSION"), 2100);
    EXPECT_EQ(JT_SetIntegerEntry(nullptr, "VERSION", 1), 2100);
    EXPECT_EQ(JT_RemoveEntry(nullptr, "VERSION"), 2100);
    EXPECT_EQ(JT_GetStringEntry(nullptr, "VERSION"), nullptr);
    EXPECT_EQ(ReadJobTicket(nullptr, "x.tkt"), 2100);
    EXPECT_EQ(WriteJobTicket(nullptr, "x.tkt"), 2100);
    // Nothing is checked about the output; the call just has to cope with the list as it now
    // stands.
    JT_DumpTicket(t.jt());
}

TEST(JobTicket, EntriesThatDoNotFitALineOrWouldNotReadBackAreRefusedBeforeWriting) {
    const std::string path = PathOf("kept.tkt");
    // The old ticket gives each refused write something it could damage.
    WriteFile(path, "VERSION 1\r\nJOBPATH /old\r\n");
    struct Case {
        std::string tag, value;
        int32_t result;
    } cases[] = {
        {"JOBPATH", std::string(249, 'v'), 0},    // 256 characters: fits
        {"JOBPATH", std::string(250, 'v'), 2113}, // 257
        {std::string(300, 't'), "v", 2113},
        // Refused where they would read back as other entries.
        {"JOBPATH", "/a\r\nICFFILEPATH /b", 2015},
        {"JOBPATH", "/a\nICFFILEPATH /b", 2015},
        {"JOBPATH", "/a\r", 2015},
        {"JOB\r\nPATH", "/a", 2015},
        {"JOB PATH", "/a", 2015},
        {"JOBPATH", "/a b ", 0}, // blanks in a value read back whole
        // A line of a tag alone takes the next line as its value; a line
        // beginning with a blank reads back as another tag.
        {"JOBPATH", "", 2015},
        {"", "/a", 2015},
    };
    // The limit of 256 counts tag and value without the blank between them: 7 + 249 = 256 passes
    // and 7 + 250 = 257 gives 2113. The other refusals give 2015, for line ends in either part, a
    // blank in the tag, or an empty tag or value.
    for (const Case& c : cases) {
        Ticket t;
        ASSERT_EQ(JT_SetIntegerEntry(t.jt(), "VERSION", 1), 1);
        // Adding accepts such entries; the check is made when the ticket is written.
        ASSERT_NE(AddEntry(t.jt(), c.tag.c_str(), c.value.c_str()), nullptr);
        // Read again for each case, because a case that succeeds replaces the file the next one
        // starts from.
        const std::string before = support_test::ReadFile(path);
        EXPECT_EQ(WriteJobTicket(t.jt(), path.c_str()), c.result) << c.tag << " " << c.value.size();
        if (c.result != 0) {
            EXPECT_EQ(support_test::ReadFile(path), before);
        } else {
            EXPECT_EQ(support_test::ReadFile(path),
                      "VERSION 1\r\n" + c.tag + " " + c.value + "\r\n");
        }
    }
}

// A write that fails part of the way through names the entry it was
// writing; the ticket that was there stays as it was, and no partial file is
// left beside it.
TEST(JobTicket, AFailedWriteNamesItsEntryAndKeepsTheOldTicket) {
    const std::string path = PathOf("full.tkt");
    WriteFile(path, "VERSION 1\r\nJOBPATH /old\r\n");
    Ticket t;
    ASSERT_NE(JT_SetIntegerEntry(t.jt(), "VERSION", 2), 0);
    // Lines of 258 bytes after the 11 of VERSION: the sixteenth crosses 4096.
    for (int i = 0; i < 20; ++i) {
        char tag[8];
        std::snprintf(tag, sizeof tag, "TAG%02d", i);
        // Fifteen of these lines end at 11 + 15 * 258 = 3881 bytes, and one more would reach 4139.
        // Counting from TAG00, the line that crosses the limit is TAG15. Tag and value make 255
        // characters, so the length check lets them pass.
        ASSERT_NE(AddEntry(t.jt(), tag, std::string(250, 'v').c_str()), nullptr);
    }
    const std::string monitor = PathOf("ticket-monitor.log");
    // The global keeps a pointer into this string, so the string has to live until the name is set
    // back.
    g_MonitorFileName = monitor.c_str();
    EnableOutput();
    // Printed before the capture begins, so this line is not part of the console text searched
    // below.
    p("writing a ticket\n");
    testing::internal::CaptureStdout();
    int32_t result = 0;
    {
        // The limit applies to the whole process, so the old one is saved for the tests that
        // follow.
        const rlimit saved = [] {
            rlimit r{};
            ::getrlimit(RLIMIT_FSIZE, &r);
            return r;
        }();
        // By default this signal ends the process when a file outgrows its limit. Ignored, it lets
        // the write fail with an error that the ticket writer can report.
        const auto previous = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = saved;
        // Only the soft limit is lowered, since an ordinary process may raise that again but not
        // the hard one.
        small.rlim_cur = 4096;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        result = WriteJobTicket(t.jt(), path.c_str());
        ::setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, previous);
    }
    const std::string console = testing::internal::GetCapturedStdout();
    pClose();
    // Points the global back to a literal before the local string is destroyed.
    g_MonitorFileName = "debug.log";
    // The bit marks a result that carries an error of the operating system rather than one of the
    // library's own numbers.
    EXPECT_NE(result & KxErrors::KX_OS_ERROR_BIT, 0) << result;
    EXPECT_NE(console.find("Failed to write 'TAG15' to job ticket file - "), std::string::npos)
        << console;
    EXPECT_EQ(support_test::ReadFile(path), "VERSION 1\r\nJOBPATH /old\r\n");
    // Looks for names that begin with the ticket's name and a further dot. The finished ticket
    // "full.tkt" has no second dot and does not match.
    for (const auto& entry : std::filesystem::directory_iterator(support_test::TempDir()))
        EXPECT_EQ(entry.path().filename().string().rfind("full.tkt.", 0), std::string::npos)
            << entry.path();
}

TEST(JobTicket, FileNamesAndReaderFailures) {
    struct Case {
        const char* name;
        int32_t result;
    } names[] = {{"JOB.TKT", 1},     {"a.b.tkt", 1}, {"/q/x.y/job.tkt", 1},
                 {"job.tkt.bak", 0}, {"jobtkt", 0},  {"/q.tkt/job", 0}};
    // The last extension of the last path part decides, whatever its case: a further ".bak" or a
    // folder named "q.tkt" does not make a ticket.
    for (const Case& c : names)
        EXPECT_EQ(JT_IsTicketFile(c.name), c.result) << c.name;
    EXPECT_EQ(JT_IsTicketFile(nullptr), 0);

    // Starting from a pointer that is not null shows that a failed read sets it to null, so a
    // caller cannot go on to free or read a stray address.
    char* buffer = reinterpret_cast<char*>(1);
    uint32_t size = 99;
    KxErrors::KxERROR_ST record{};
    EXPECT_EQ(ReadFileIntoBuffer(PathOf("missing.tkt").c_str(), &buffer, &size, &record), 1001);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(record.error, 1001);
    // The record pairs the library's code with the system's error number, here 2 for a file not
    // found.
    EXPECT_EQ(record.value, 2);
    EXPECT_STREQ(record.file, "JobTicket.cpp");

    const std::string empty = PathOf("zero.tkt");
    WriteFile(empty, "");
    // The error record is optional. An empty file is a success with a real buffer: size 0,
    // followed by two zero bytes that the size does not count. The caller has to release it.
    ASSERT_EQ(ReadFileIntoBuffer(empty.c_str(), &buffer, &size, nullptr), 0);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(buffer[1], '\0');
    FreeFileBuffer(buffer);

    EXPECT_EQ(ReadFileIntoBuffer(support_test::TempDir().c_str(), &buffer, &size, &record), 1001);
    // A pipe in place of a ticket is refused at once rather than waited on.
    const std::string fifo = PathOf("pipe.tkt");
    // mkfifo fails where the name already exists, so each pipe in this shared folder needs a name
    // of its own.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(ReadFileIntoBuffer(fifo.c_str(), &buffer, &size, &record), 1015);
    Ticket t;
    EXPECT_EQ(ReadJobTicket(t.jt(), PathOf("missing.tkt").c_str()), 1001);
    const int32_t missingFolder = WriteJobTicket(t.jt(), PathOf("no/such/folder/x.tkt").c_str());
    EXPECT_NE(missingFolder & KxErrors::KX_OS_ERROR_BIT, 0) << missingFolder;
}

namespace {
// The print callback receives two texts and no context pointer, so the lines have to be collected
// in a global.
std::vector<std::string> g_printed;
void RecordLine(const char*, const char* text) {
    g_printed.push_back(text);
}
} // namespace

// Paths that are no readable file: a folder is refused as its open would be
// (access denied, 5); a pipe has no size; a file that holds less than its
// size says ends its read early. None reports an error number left over
// from an earlier call.
TEST(JobTicket, ReaderRefusalsCarryTheirOwnErrors) {
    const std::string folder = support_test::TempDir();
    const std::string fifo = PathOf("refused.tkt");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        // code is the library's result, value the system error number in the record, and line the
        // one message expected in the log output.
        std::string path;
        int32_t code;
        int32_t value;
        std::string line;
    };
    std::vector<Case> cases = {
        {folder, 1001, 5, "Failed to open file <" + folder + ">, Error 5\r\n"},
        {fifo, 1015, 0, "Failed to determine file size, Error 0\r\n"},
    };
    // The kernel's files give their size as a page and hold a few bytes.
    const char* shortFile = "/sys/devices/system/cpu/online";
    struct stat st {};
    // The case is added just where the system has this file and reports more than 64 bytes for it,
    // so the test still passes elsewhere.
    if (::stat(shortFile, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 64)
        cases.push_back({shortFile, 2056, 0, "Failed to read file, Error 0\r\n"});

    KxDBRegisterCallbacks(RecordLine, nullptr, nullptr, nullptr);
    for (const Case& c : cases) {
        g_printed.clear();
        // The last error starts at 0 and errno, a few lines down, at a false "not found". A
        // refusal that involves no system error must report 0, so a 2 in its record would mean the
        // stale errno was picked up.
        plat::set_last_error(0);
        char* buffer = reinterpret_cast<char*>(1);
        uint32_t size = 99;
        KxErrors::KxERROR_ST record{};
        errno = ENOENT;
        EXPECT_EQ(ReadFileIntoBuffer(c.path.c_str(), &buffer, &size, &record), c.code) << c.path;
        EXPECT_EQ(record.error, c.code) << c.path;
        EXPECT_EQ(record.value, c.value) << c.path;
        EXPECT_EQ(buffer, nullptr) << c.path;
        // Comparing with a list of one line also shows that each failure is reported once.
        EXPECT_EQ(g_printed, std::vector<std::string>{c.line}) << c.path;
        if (c.code == 1001) {
            // The open of a folder is refused by the reader's own check, so the last error has to
            // be set to 5 for callers that look there.
            EXPECT_EQ(plat::last_error(), 5u) << c.path;
        }
    }
    // Takes the recorder out again, so that lines printed by later tests do not land in the global
    // list.
    KxDBRegisterCallbacks(nullptr, nullptr, nullptr, nullptr);
}
