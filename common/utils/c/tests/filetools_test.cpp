// Keyword look-ups, whole text files, free names, folders that must exist,
// counting and sizing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "KxFileTools.h"
#include "KxMonitor.h"
#include "support_temp.h"

using namespace kxsup;
namespace fs = std::filesystem;

// The program is linked with its realloc wrapped: a test can make the next
// growth of a growable string fail.
namespace {
// One-shot switch: the wrapper below clears it on the first realloc it fails, so set it
// immediately before the call under test, with nothing in between that might reallocate.
bool g_failNextRealloc = false;
}
extern "C" void* __real_realloc(void* block, std::size_t size);
// The linker's wrap option fixes both names: calls to realloc in this program land here, and
// __real_realloc reaches the C library. Returning nullptr leaves the old block allocated, just as
// a real failure does, so the caller still owns it and has to free it.
extern "C" void* __wrap_realloc(void* block, std::size_t size) {
    if (g_failNextRealloc) {
        // Cleared before the failure is returned, so the error handling that follows can
        // reallocate normally.
        g_failNextRealloc = false;
        return nullptr;
    }
    return __real_realloc(block, size);
}

namespace {

// Wipes what an earlier run left behind, so a test can count on an empty folder. Two callers using
// the same name would delete each other's files. The path has no trailing slash, so callers add
// "/" themselves.
std::string Fresh(const std::string& name) {
    const std::string dir = support_test::TempDir() + "/tools_" + name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// Binary mode keeps CR LF pairs byte for byte. The temporary stream is closed at the end of the
// statement, so the contents are in the file before the next line reads them.
void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// One look-up's outcome: a result above 0 is the length of the value, 0 goes with an empty value
// or an absent keyword, and a negative one is minus the length of the full message.
struct Lookup {
    int16_t result;
    std::string value;
    std::string message;
};

// The value buffer starts as "untouched", so a test can tell a call that wrote an empty value from
// one that wrote nothing. Both buffers are copied into strings because they end with this
// function.
Lookup Plotter(const char* keyword) {
    Lookup out;
    char value[64] = "untouched";
    char message[512] = "";
    out.result = GetPlotterCfgString(keyword, value, sizeof value, message, sizeof message);
    out.value = value;
    out.message = message;
    return out;
}

} // namespace

TEST(KeywordLookup, FindsPlotterSettingsThroughPlotHome) {
    const std::string home = Fresh("plothome");
    // The lines mix CR LF with LF, "=" with a tab, a keyword without a value and a keyword given
    // twice, so one file serves all the look-ups below.
    WriteFile(home + "/plotter.cfg", "# settings\r\n"
                                     "BITMAPSDIR = /srv/bitmaps\r\n"
                                     "EMPTYKEY\n"
                                     "SPOOLDIRECTORY\t/srv/spool\n"
                                     "BITMAPSDIR = /second\n"
                                     "lowercase value\n");
    ::setenv("PLOTHOME", home.c_str(), 1);
    // The first of the two BITMAPSDIR lines wins. Blanks, "=" and the CR are stripped from the
    // value, which leaves the 12 characters of "/srv/bitmaps".
    const Lookup found = Plotter("BITMAPSDIR");
    EXPECT_EQ(found.result, 12);
    EXPECT_EQ(found.value, "/srv/bitmaps");

    // A keyword that begins a longer word: the value starts one character
    // after the keyword, inside that word.
    const Lookup inside = Plotter("SPOOL");
    EXPECT_EQ(inside.value, "IRECTORY\t/srv/spool");

    const Lookup empty = Plotter("EMPTYKEY");
    EXPECT_EQ(empty.result, 0);
    EXPECT_EQ(empty.value, "");

    // Keywords are compared with case, so the line "lowercase value" does not match. The result is
    // 0, as for EMPTYKEY above, so the result alone cannot tell an absent keyword from an empty
    // value.
    const Lookup absent = Plotter("LOWERCASE");
    EXPECT_EQ(absent.result, 0);
    EXPECT_EQ(absent.message, "Could not find the token \"LOWERCASE\" in the file.");

    // Cut to the buffer with its terminator.
    char small[5];
    // Five bytes hold four characters and the terminator, and the result is the copied length, 4,
    // not the full 12. A null message buffer of size 0 is accepted.
    EXPECT_EQ(GetPlotterCfgString("BITMAPSDIR", small, sizeof small, nullptr, 0), 4);
    EXPECT_STREQ(small, "/srv");

    const Lookup noKeyword = Plotter("");
    // The message has 77 characters, so the result is -77. The size is cast to a signed type
    // before it is negated; negating the unsigned size directly would give a huge positive number.
    EXPECT_EQ(noKeyword.result, -static_cast<int16_t>(noKeyword.message.size()));
    EXPECT_EQ(noKeyword.message,
              "The token has not been specified for the file search.  Nothing to search for.");
}

TEST(KeywordLookup, ReportsAMissingVariableOrFile) {
    ::unsetenv("PLOTHOME");
    // The three failures come in the order of the checks: no variable, then an empty one, then a
    // folder without the file. Each setting gets past the check before it.
    const Lookup unset = Plotter("BITMAPSDIR");
    EXPECT_EQ(unset.message, "The environment variable \"PLOTHOME\" does not exist in the current "
                             "local system environment profile.  Cannot start file search.");
    EXPECT_EQ(unset.result, -static_cast<int16_t>(unset.message.size()));
    // A look-up that fails before the search leaves the value buffer as it was.
    EXPECT_EQ(unset.value, "untouched");

    ::setenv("PLOTHOME", "", 1);
    const Lookup empty = Plotter("BITMAPSDIR");
    EXPECT_EQ(empty.message, "The environment variable \"PLOTHOME\" contains an empty string.  "
                             "Cannot start file search.");

    const std::string home = Fresh("nocfg");
    ::setenv("PLOTHOME", home.c_str(), 1);
    const Lookup missing = Plotter("BITMAPSDIR");
    EXPECT_EQ(missing.message, "The file \"" + home +
                                   "/plotter.cfg\" specified for the file "
                                   "search does not exist.  Cannot start search.");
    EXPECT_EQ(missing.result, -static_cast<int16_t>(missing.message.size()));

    // A message that does not fit its buffer is not copied; the length is
    // still given.
    char value[16], message[8] = "keep";
    // Only the sign is checked here, since the message, and with it the exact length, depends on
    // the path of the test folder.
    EXPECT_LT(GetPlotterCfgString("BITMAPSDIR", value, sizeof value, message, sizeof message), 0);
    EXPECT_STREQ(message, "keep");
    ::unsetenv("PLOTHOME");
}

TEST(KeywordLookup, FindsNamesThatDifferOnlyInCaseAndReadsFiles) {
    const std::string home = Fresh("casehome");
    WriteFile(home + "/PLOTTER.CFG", "QUEUES=4\n");
    ::setenv("PLOTHOME", home.c_str(), 1);
    // The look-up asks for "plotter.cfg" while the folder holds only "PLOTTER.CFG". The "=" needs
    // no blanks around it.
    EXPECT_EQ(Plotter("QUEUES").value, "4");
    ::unsetenv("PLOTHOME");

    char value[32];
    EXPECT_EQ(GetConfigString_File("QUEUES", value, sizeof value, (home + "/PLOTTER.CFG").c_str(),
                                   nullptr, 0),
              1);
    EXPECT_LT(GetConfigString_File("QUEUES", value, sizeof value, "", nullptr, 0), 0);
    // A folder is no file to search.
    char message[128] = "";
    EXPECT_LT(
        GetConfigString_File("QUEUES", value, sizeof value, home.c_str(), message, sizeof message),
        0);
    EXPECT_STREQ(message, "Could not open the file specified.  Cannot start search.");
    // Nor is a pipe that no one writes to: the search does not wait on it.
    const std::string pipe = home + "/PIPE.CFG";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // Emptied first, because the folder case above left the very same text in the buffer and the
    // check below would otherwise pass without a new message.
    std::strcpy(message, "");
    EXPECT_LT(
        GetConfigString_File("QUEUES", value, sizeof value, pipe.c_str(), message, sizeof message),
        0);
    EXPECT_STREQ(message, "Could not open the file specified.  Cannot start search.");
    // A null stream is an error even with a good buffer, and the next line adds a null value
    // buffer of size 0.
    EXPECT_LT(GetConfigString_Stream("QUEUES", value, sizeof value, nullptr, nullptr, 0), 0);
    EXPECT_LT(GetConfigString_Stream("QUEUES", nullptr, 0, nullptr, nullptr, 0), 0);
}

TEST(TextHelpers, ReplacesAndNamesFolders) {
    char out[128];
    // The output buffer's size is not passed, so the caller must leave room for growth. Inserted
    // text is not searched again: "aaa" with "a" made "aa" gives six characters and stops. An
    // empty search string replaces nothing.
    ConvertSubStrings("a-b-c", out, "-", "--");
    EXPECT_STREQ(out, "a--b--c");
    ConvertSubStrings("aaa", out, "a", "aa");
    EXPECT_STREQ(out, "aaaaaa");
    ConvertSubStrings("keep", out, "", "x");
    EXPECT_STREQ(out, "keep");

    // A trailing slash does not make the last name empty, and both "/" and "\" separate folders.
    GetLastFolderName("/srv/spool/queue1/", out);
    EXPECT_STREQ(out, "queue1");
    GetLastFolderName("C:\\spool\\queue2", out);
    EXPECT_STREQ(out, "queue2");
    GetLastFolderName("single", out);
    EXPECT_STREQ(out, "single");
    GetLastFolderName("", out);
    EXPECT_STREQ(out, "");

    char dir[4096];
    ASSERT_EQ(GetProcessDirectory(dir, sizeof dir), 1);
    EXPECT_TRUE(fs::is_directory(dir));
    // A buffer one byte short gets nothing rather than a folder cut short.
    char shortBuffer[4096];
    std::memset(shortBuffer, 'u', sizeof shortBuffer);
    // strlen leaves out the terminator, so this size is exactly one byte too small: a folder of 30
    // characters needs 31 bytes. The buffer was filled with 'u' so that any write to its start
    // shows.
    EXPECT_EQ(GetProcessDirectory(shortBuffer, static_cast<uint32_t>(std::strlen(dir))), 0);
    EXPECT_EQ(shortBuffer[0], 'u');

    const std::string base = Fresh("longpath");
    fs::create_directories(base + "/PROGRA~1/x");
    char path[512];
    std::snprintf(path, sizeof path, "%s/PROGRA~1/x", base.c_str());
    // Source and destination are the same buffer here, so the conversion must work in place.
    // "PROGRA~1" is the folder's real name, so the path comes back unchanged and the result is its
    // length.
    EXPECT_EQ(ConvertToLongPath(path, path), static_cast<int32_t>(std::strlen(path)));
    char missing[512], destination[512] = "untouched";
    std::snprintf(missing, sizeof missing, "%s/MISSIN~1/x", base.c_str());
    // A path that does not exist gives 0 and leaves the destination alone.
    EXPECT_EQ(ConvertToLongPath(missing, destination), 0);
    EXPECT_STREQ(destination, "untouched");
}

TEST(WholeFiles, BecomeGrowableStringsWithLineFeeds) {
    const std::string dir = Fresh("whole");
    const struct {
        const char* file;
        const char* text;
    } cases[] = {
        {"a\r\nb", "a\nb"},
        {"a\rb\r", "a\rb\r"},
        {"a\r\r\nb\n", "a\r\nb\n"},
        {"\r\n\r\n", "\n\n"},
    };
    for (const auto& c : cases) {
        WriteFile(dir + "/ab.txt", c.file);
        // The caller owns the returned string and releases it with KxStringDelete.
        KxString* read = VuVuziToString((dir + "/ab.txt").c_str());
        ASSERT_NE(read, nullptr);
        // Compared by length and not up to a terminator, so extra or missing bytes at the end are
        // caught. In "a\r\r\nb\n" the first CR is followed by another CR and stays; only the
        // second one is dropped with its LF.
        EXPECT_EQ(std::string(read->buffer, read->length), c.text);
        KxStringDelete(read);
    }
    KxString* text = nullptr;

    // The lines are 9, 10 or 11 bytes long, 2090 bytes in all, so the CR LF pairs fall at many
    // different offsets and the string has to hold far more than in the short cases. Dropping one
    // CR from each line leaves 1890.
    std::string big;
    for (int i = 0; i < 200; ++i)
        big += "line " + std::to_string(i) + "\r\r\n";
    WriteFile(dir + "/big.txt", big);
    text = VuVuziToString((dir + "/big.txt").c_str());
    ASSERT_NE(text, nullptr);
    std::string expected;
    for (int i = 0; i < 200; ++i)
        expected += "line " + std::to_string(i) + "\r\n"; // only CR LF becomes LF
    EXPECT_EQ(std::string(text->buffer, text->length), expected);
    KxStringDelete(text);

    WriteFile(dir + "/empty.txt", "");
    // An empty file gives nullptr just as a missing one does, so a caller cannot tell them apart
    // by the result.
    EXPECT_EQ(VuVuziToString((dir + "/empty.txt").c_str()), nullptr);
    EXPECT_EQ(VuVuziToString((dir + "/missing.txt").c_str()), nullptr);
}

TEST(WholeFiles, AFailedAppendReportsItAndFreesTheStringQuietly) {
    const std::string dir = Fresh("append");
    WriteFile(dir + "/a.txt", "some text");
    const std::string monitor = dir + "/monitor.log";
    // The monitor keeps a plain pointer to its file name, so `monitor` has to outlive its use and
    // the old pointer is put back before this function ends.
    const char* const before = g_MonitorFileName;
    g_MonitorFileName = monitor.c_str();
    EnableOutput();
    // Set after the output is enabled, so that nothing done there can use up the failure. It is
    // cleared again after the call in case no realloc took place, which would make a later test
    // fail.
    g_failNextRealloc = true;
    EXPECT_EQ(VuVuziToString((dir + "/a.txt").c_str()), nullptr);
    g_failNextRealloc = false;
    // Closed before the file is read, so that lines still buffered are in it.
    pClose();
    g_MonitorFileName = before;
    std::ifstream in(monitor);
    const std::string lines((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(lines.find("(FileToString) Error incurred appending to growable string. Exiting."),
              std::string::npos)
        << lines;
    // Deleting the string succeeds: no complaint about freeing it.
    EXPECT_EQ(lines.find("Error freeing growable string"), std::string::npos) << lines;
}

// What the monitor was given while `action` ran.
template <typename Action> std::string MonitorLines(const std::string& dir, Action action) {
    // The global name points into this string, so the string must live until the old pointer is
    // restored. The order is fixed: name, enable, action, close, and only then read.
    const std::string monitor = dir + "/monitor.log";
    const char* const before = g_MonitorFileName;
    g_MonitorFileName = monitor.c_str();
    EnableOutput();
    action();
    pClose();
    g_MonitorFileName = before;
    return support_test::ReadFile(monitor);
}

// A folder, and a pipe that no one writes to (which would hold the read for
// ever), are no files that can be opened.
TEST(WholeFiles, AFolderCannotBeOpenedAsAFile) {
    const std::string dir = Fresh("folder");
    fs::create_directories(dir + "/jobs.txt");
    const std::string missing = dir + "/missing.txt";
    const std::string pipe = dir + "/pipe.txt";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    for (const std::string& path : {dir + "/jobs.txt", missing, pipe}) {
        SCOPED_TRACE(path);
        // A non-null marker that is never dereferenced: the nullptr check below passes only if the
        // call really returned nullptr.
        KxString* text = reinterpret_cast<KxString*>(1);
        const std::string lines = MonitorLines(dir, [&] { text = VuVuziToString(path.c_str()); });
        EXPECT_EQ(text, nullptr);
        EXPECT_NE(lines.find("(FileToString) Could not open " + path + ". Exiting.\n"),
                  std::string::npos)
            << lines;
        // On Linux a folder can be opened for reading and fails only at the first read, so this
        // checks that it was turned away at the opening step.
        EXPECT_EQ(lines.find("Error incurred reading file"), std::string::npos) << lines;
    }
}

TEST(UniqueNames, TheFirstNameWithoutAFile) {
    const std::string dir = Fresh("unique");
    char* name = nullptr;
    // The name is allocated for the caller, who releases it with free; each call below overwrites
    // the pointer, so it is freed first.
    ASSERT_EQ(Kx_GetUniqueFileName((dir + "/job.tif").c_str(), &name), 1);
    EXPECT_EQ(std::string(name), dir + "/job.tif");
    EXPECT_FALSE(fs::exists(dir + "/job.tif")); // named, not made
    std::free(name);

    WriteFile(dir + "/job.tif", "x");
    ASSERT_EQ(Kx_GetUniqueFileName((dir + "/job.tif").c_str(), &name), 1);
    EXPECT_EQ(std::string(name), dir + "/job1.tif");
    std::free(name);
    WriteFile(dir + "/job1.tif", "x");
    // The number goes between stem and extension and counts up from 1: job.tif and job1.tif are
    // taken, so job2.tif is next.
    ASSERT_EQ(Kx_GetUniqueFileName((dir + "/job.tif").c_str(), &name), 1);
    EXPECT_EQ(std::string(name), dir + "/job2.tif");
    EXPECT_FALSE(fs::exists(dir + "/job2.tif"));
    std::free(name);

    // An existing file that cannot be read is taken, not free.
    WriteFile(dir + "/locked.tif", "x");
    ::chmod((dir + "/locked.tif").c_str(), 0);
    ASSERT_EQ(Kx_GetUniqueFileName((dir + "/locked.tif").c_str(), &name), 1);
    EXPECT_EQ(std::string(name), dir + "/locked1.tif");
    std::free(name);

    // The name of a folder is taken: no file can be made there.
    fs::create_directories(dir + "/plates.tif");
    ASSERT_EQ(Kx_GetUniqueFileName((dir + "/plates.tif").c_str(), &name), 1);
    EXPECT_EQ(std::string(name), dir + "/plates1.tif");
    std::free(name);

    // A folder that does not exist holds nothing: the name is free.
    ASSERT_EQ(Kx_GetUniqueFileName((dir + "/nowhere/a.tif").c_str(), &name), 1);
    EXPECT_EQ(std::string(name), dir + "/nowhere/a.tif");
    std::free(name);

    // An empty name cannot be opened: it is free and handed out as it is;
    // no numbered name is made in the current folder.
    const fs::path before = fs::current_path();
    // An empty working folder makes a stray file show up in the last check. The working folder
    // belongs to the whole process, so it is put back for whatever uses relative paths later.
    fs::create_directories(dir + "/here");
    fs::current_path(dir + "/here");
    ASSERT_EQ(Kx_GetUniqueFileName("", &name), 1);
    fs::current_path(before);
    EXPECT_EQ(std::string(name), "");
    std::free(name);
    EXPECT_TRUE(fs::is_empty(dir + "/here"));

    const std::string tooLong = dir + "/" + std::string(260, 'n');
    EXPECT_EQ(Kx_GetUniqueFileName(tooLong.c_str(), &name), 0);
    // The pointer still held the freed name from the call before, so this shows that a failure
    // sets it to nullptr and a caller may free it without harm.
    EXPECT_EQ(name, nullptr);
    // A stem that grows past the limit with its number.
    const std::string edge = dir + "/" + std::string(259 - dir.size() - 1 - 4, 's') + ".tif";
    // The whole path is 259 characters: with a folder of 40, the stem is 259 - 40 - 1 - 4 = 214.
    // The file must exist, so that a number is tried, and one digit makes 260. The subtraction is
    // unsigned, so the folder's path may have at most 254 characters.
    WriteFile(edge, "x");
    EXPECT_EQ(Kx_GetUniqueFileName(edge.c_str(), &name), 0);
    EXPECT_EQ(name, nullptr);
}

TEST(FoldersAndCounts, CreateCountAndSize) {
    const std::string dir = Fresh("counts");
    EXPECT_EQ(KxCreateDir((dir + "/one/two/three").c_str()), 1);
    EXPECT_TRUE(fs::is_directory(dir + "/one/two/three"));
    // All missing levels are made in one call, and a folder that already exists counts as success.
    EXPECT_EQ(KxCreateDir((dir + "/one").c_str()), 1);
    EXPECT_EQ(KxCreateDir(""), 0);
    EXPECT_EQ(KxCreateDir(" "), 0);
    EXPECT_EQ(KxCreateDir(nullptr), 0);

    EXPECT_EQ(NumFilesInDir((dir + "/one/two/three").c_str()), 0);
    // A missing folder gives 1, the same as a folder with one file, while a name of 256 characters
    // gives 0, the same as an empty folder.
    EXPECT_EQ(NumFilesInDir((dir + "/missing").c_str()), 1);
    EXPECT_EQ(NumFilesInDir(std::string(256, 'x').c_str()), 0);
    WriteFile(dir + "/a.tif", std::string(100, 'a'));
    WriteFile(dir + "/b.TIF", std::string(20, 'b'));
    WriteFile(dir + "/c.txt", std::string(3, 'c'));
    WriteFile(dir + "/one/d.tif", std::string(1000, 'd'));
    WriteFile(dir + "/one/two/e.log", std::string(7, 'e'));
    // Counts a.tif, b.TIF and c.txt; the folder "one" and the files below it are left out.
    EXPECT_EQ(NumFilesInDir(dir.c_str()), 3);

    // The pattern ignores case, so b.TIF counts: 100 + 20 = 120. "*.*" adds the 3 bytes of c.txt,
    // and the flag 1 adds the folders below: 123 + 1000 + 7 = 1130.
    EXPECT_EQ(KxGetFileSize((dir + "/*.tif").c_str(), 0), 120u);
    EXPECT_EQ(KxGetFileSize((dir + "/*.*").c_str(), 0), 123u);
    EXPECT_EQ(KxGetFileSize((dir + "/*.*").c_str(), 1), 1130u);
    // A folder's own name stands for its contents: d.tif and e.log, 1000 + 7.
    EXPECT_EQ(KxGetFileSize((dir + "/one").c_str(), 1), 1007u);
    EXPECT_EQ(KxGetFileSize((dir + "/*.jpg").c_str(), 1), 0u);
    // A pattern without a folder: its folders are looked for where it is.
    char here[4096];
    ASSERT_NE(::getcwd(here, sizeof here), nullptr);
    ASSERT_EQ(::chdir(dir.c_str()), 0);
    EXPECT_EQ(KxGetFileSize("*", 1), 1130u);
    EXPECT_EQ(KxGetFileSize("one", 1), 1007u);
    ASSERT_EQ(::chdir(here), 0);

    EXPECT_GT(KxGetDiskFreeSpace(dir.c_str()), 0u);
    EXPECT_GT(KxGetDiskFreeSpace((dir + "/not/yet/made").c_str()), 0u);
}

TEST(FoldersAndCounts, OpenFilesAreSeen) {
    const std::string dir = Fresh("open");
    const std::string path = dir + "/job.tif";
    WriteFile(path, "data");
    // Other opens are seen through file leases; some file systems have none.
    const int probe = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(probe, 0);
    // A read lease needs a descriptor opened for reading only and no writer on the file. The probe
    // is released and closed before the checks, because it would itself count as another open of
    // the file.
    const bool leases = ::fcntl(probe, F_SETLEASE, F_RDLCK) == 0;
    ::fcntl(probe, F_SETLEASE, F_UNLCK);
    ::close(probe);
    // A folder is no file that can be opened, whatever leases there are.
    EXPECT_EQ(FileIsOpenForRead(dir.c_str()), 1);
    EXPECT_EQ(FileIsOpenForWrite(dir.c_str()), 1);
    if (!leases) GTEST_SKIP() << "the file system of the test folder offers no leases";
    // The result 1 means that the file cannot be had, which includes a missing one, and not only
    // that someone has it open.
    EXPECT_EQ(FileIsOpenForRead((dir + "/missing").c_str()), 1);
    EXPECT_EQ(FileIsOpenForWrite((dir + "/missing").c_str()), 1);
    EXPECT_EQ(FileIsOpenForRead(path.c_str()), 0);
    EXPECT_EQ(FileIsOpenForWrite(path.c_str()), 0);

    const int writer = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    // A writer makes both calls answer 1. With only a reader, as below, FileIsOpenForWrite gives 0
    // and FileIsOpenForRead still gives 1: the first looks for writers, the second for any other
    // open. Descriptors of this same process count too.
    EXPECT_EQ(FileIsOpenForWrite(path.c_str()), 1);
    EXPECT_EQ(FileIsOpenForRead(path.c_str()), 1);
    ::close(writer);

    const int reader = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(FileIsOpenForWrite(path.c_str()), 0);
    EXPECT_EQ(FileIsOpenForRead(path.c_str()), 1);
    ::close(reader);
}
