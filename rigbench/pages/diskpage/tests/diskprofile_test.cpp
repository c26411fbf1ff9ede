// The disk profile's measurement on fixture drives (folders named as local
// volumes), with the free space and sector size of each drive set by the
// test: sizing, the transfers and their result items, the scratch file, a
// file test, a stop while writing, and the settings in the preferences.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "DiskProfile.h"
#include "fixture_query.h"
#include "KxErrorC.h"
#include "KxPrefs.h"
#include "platetest/temp.h"
#include "platform/error.h"
#include "reportkit/ReportText.h"

using namespace diskpage;
using namespace diskpage_test;
using KxErrors::KxErrorT;
using reportkit::CReportItem;
using reportkit::CReportTree;
namespace fs = std::filesystem;

namespace {

// Runs CDiskProfiler against two temporary folders that pose as drives and checks the tree items,
// the record's statistics, the calls to the host and the files left behind. SetUp builds the
// folders, installs the query that answers for them and lets FillDrives make one record and one
// tree item per drive. A test then alters the query, a record or the host, calls ProfileDrive or
// GetBuffer, and reads the outcome. The volume list, the installed query and the error stack are
// shared by the whole process, so SetUp sets or clears them and TearDown undoes them.
class RecordingHost : public IProfileHostC {
public:
    void Status(unsigned id, const char* text) override {
        // The id and the text are joined so that one string comparison checks both, as in
        // "1006:drive " plus the root; a null text is recorded as empty.
        statuses.push_back(std::to_string(id) + ":" + (text ? text : ""));
    }
    void Progress(int percent) override {
        progress.push_back(percent);
        // Counts the calls, not the percentage: with stopAfterProgress at 3 the third call sets
        // the flag, and the profiler sees it when it next asks StopRequested. A negative value
        // disables this.
        if (stopAfterProgress >= 0 && int(progress.size()) >= stopAfterProgress) stop = true;
    }
    bool StopRequested() override { return stop; }
    void MessageBox(unsigned id) override { boxes.push_back(id); }
    void Log(const char* kind, const char*, const std::string& text) override {
        logs.push_back(std::string(kind) + text);
    }
    std::vector<std::string> statuses;
    std::vector<int> progress;
    std::vector<unsigned> boxes;
    std::vector<std::string> logs;
    bool stop = false;
    int stopAfterProgress = -1;
};

// Takes the direct children only, in tree order, so the rate lines below a statistics group do not
// appear in the result.
std::vector<std::string> Texts(const CReportItem* item) {
    std::vector<std::string> out;
    for (const auto& c : item->Children())
        out.push_back(c->GetText());
    return out;
}

// GoogleTest builds a new fixture object for each test, so record settings changed by one test do
// not reach the next.
class Profile : public ::testing::Test {
protected:
    void SetUp() override {
        // Must come before FillDrives, which takes its drives from the volume list and their free
        // space from the query that Make installs.
        drives_.Make("drives");
        KxErrorC::ClearStack();
        // This first fill succeeds with a sector size of 512 and 500 MiB free; the failed-query
        // test relies on those values having been learned here.
        profiler_.FillDrives(tree_);
    }
    void TearDown() override {
        KxErrorC::ClearStack();
        // The installed query is a member of drives_, so Remove takes the global pointer back
        // before the fixture is destroyed.
        drives_.Remove();
    }
    // The tree keeps ownership of the item and the index is not checked, so it must be 0 or 1
    // here.
    CReportItem* Drive(int i) { return tree_.TopLevel()[static_cast<std::size_t>(i)].get(); }

    FixtureDrives drives_;
    // These references are bound while the strings are still empty; Make assigns to the same
    // strings, so they show the paths afterwards.
    const std::string& folder_ = drives_.folder;
    const std::string& root0_ = drives_.root0;
    const std::string& root1_ = drives_.root1;
    FixtureQuery& query_ = drives_.query;
    // ProfileDrive is given no tree, so the profiler reaches the items that FillDrives placed in
    // this one. Declared before the profiler, the tree is also destroyed after it.
    CReportTree tree_;
    CDiskProfiler profiler_;
    RecordingHost host_;
};

} // namespace

TEST_F(Profile, FixtureDrivesBecomeDriveItems) {
    ASSERT_EQ(tree_.TopLevel().size(), 2u);
    EXPECT_EQ(profiler_.GetDriveCount(), 2);
    // The item's data is the drive's index, the same number that Record and ProfileDrive take.
    EXPECT_EQ(Drive(0)->GetData(), 0);
    EXPECT_EQ(Drive(1)->GetData(), 1);
    EXPECT_EQ(Drive(0)->GetText(), root0_ + "   (fixture0), FreeSpace = 500.00 Mb");
    EXPECT_EQ(Drive(1)->GetText(), root1_ + "   (fixture1), FreeSpace = 500.00 Mb");
    EXPECT_EQ(Drive(0)->GetImage(), kImageDrive);
}

TEST_F(Profile, DefaultLimitWritesAndReadsTwentyBlocks) {
    profiler_.ProfileDrive(0, host_);
    const DriveTestRecord& r = profiler_.Record(0);
    EXPECT_EQ(r.writeStats.bytes, 20u * kBlockBytes);
    EXPECT_EQ(r.readStats.bytes, 20u * kBlockBytes);
    // The rates depend on the machine, so only their relation is checked; equal minimum and
    // maximum are allowed.
    EXPECT_GT(r.writeStats.minimum, 0);
    EXPECT_LE(r.writeStats.minimum, r.writeStats.maximum);
    EXPECT_EQ(Texts(Drive(0)), (std::vector<std::string>{"Write Statistics", "Read Statistics"}));
    for (const auto& group : Drive(0)->Children()) {
        EXPECT_EQ(group->GetImage(), kImageGroup);
        // An ASSERT, because the loop below indexes three children and must not run past a shorter
        // list.
        ASSERT_EQ(group->Children().size(), 3u);
        const char* names[] = {"Min Rate = ", "Max Rate = ", "Ave Rate = "};
        for (int i = 0; i < 3; ++i) {
            const std::string& t = group->Children()[std::size_t(i)]->GetText();
            // rfind from position 0 can match only at the very start, which makes this a prefix
            // test; the figure after it varies from run to run.
            EXPECT_EQ(t.rfind(names[i], 0), 0u) << t;
            EXPECT_NE(t.find("/sec"), std::string::npos) << t;
            EXPECT_EQ(group->Children()[std::size_t(i)]->GetColour(), reportkit::kDefaultColour);
        }
    }
    EXPECT_TRUE(Drive(0)->IsExpanded());
    EXPECT_FALSE(fs::exists(root0_ + "/protest.txt"));
    // 1007 announces the write and 1006 the read, so the first status shows that the write comes
    // first.
    EXPECT_EQ(host_.statuses.front(), "1007:drive " + root0_);
    EXPECT_NE(std::find(host_.statuses.begin(), host_.statuses.end(), "1006:drive " + root0_),
              host_.statuses.end());
    // The bar is set back to 0 at the end, so the 100 has to be looked for among the earlier
    // calls.
    EXPECT_EQ(host_.progress.back(), 0);
    EXPECT_NE(std::find(host_.progress.begin(), host_.progress.end(), 100), host_.progress.end());
    EXPECT_TRUE(Texts(Drive(1)).empty());
}

// With the limit on, the size is the smaller of the limit and the free space less 1 MiB, rounded
// up to whole sectors, and it must exceed 1 MiB. So 1.5 MiB free leaves 524288 bytes and is
// refused, while a limit of 1048577 becomes 2049 sectors of 512, or 1049088 bytes, and runs. With
// 4096-byte sectors, 2097153 becomes 513 sectors, or 2101248 bytes.
TEST_F(Profile, SizingTable) {
    const struct {
        const char* name;
        uint64_t freeBytes;
        uint32_t limit;
        bool doLimit;
        uint32_t sector;
        KxErrorT code;
        uint64_t testSize;
    } cases[] = {
        {"1.5 MB free, 4 MB limit", 3 * kMb / 2, 4 * kMb, true, 512, KxErrors::e_BufferTooSmall,
         kMb / 2},
        {"limit of exactly 1 MiB", 500 * kMb, 1048576, true, 512, KxErrors::e_BufferTooSmall,
         1048576},
        {"one byte more runs", 500 * kMb, 1048577, true, 512, KxErrors::e_NoError, 1049088},
        {"no more than 1 MiB free", 1048576, kDefaultLimit, true, 512, KxErrors::e_BufferTooSmall,
         0},
        {"limit off: the whole free space in sectors", 3 * kMb + 100, kDefaultLimit, false, 4096,
         KxErrors::e_NoError, 3 * kMb + 4096},
        {"4 KiB sectors round up", 500 * kMb, 2 * 1048576 + 1, true, 4096, KxErrors::e_NoError,
         2 * 1048576 + 4096},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Changed after SetUp has filled the drives, yet it takes effect, because GetBuffer
        // queries the drive again.
        query_.drives[root0_].freeBytes = c.freeBytes;
        query_.drives[root0_].sector = c.sector;
        // The same record serves every row, so each row has to set both the limit and its switch.
        DriveTestRecord& r = profiler_.Record(0);
        r.LimitSize = c.limit;
        r.DoLimitSize = c.doLimit;
        std::string error;
        EXPECT_EQ(profiler_.GetBuffer(r, host_, error), c.code);
        // The test size is set even when the drive is refused, and the error text quotes that same
        // number.
        EXPECT_EQ(profiler_.GetTestSize(), c.testSize);
        if (c.code == KxErrors::e_BufferTooSmall)
            EXPECT_EQ(error, "Buffer size of " + std::to_string(c.testSize) +
                                 " bytes is too small. Require 1048576 bytes for valid results. "
                                 "Test will not be performed.");
        else
            EXPECT_EQ(profiler_.GetBufferSize(), kBlockBytes);
    }
}

TEST_F(Profile, TooSmallADriveGivesOneRedItem) {
    query_.drives[root0_].freeBytes = 3 * kMb / 2;
    profiler_.Record(0).LimitSize = 4 * kMb;
    profiler_.ProfileDrive(0, host_);
    ASSERT_EQ(Drive(0)->Children().size(), 1u);
    const CReportItem& item = *Drive(0)->Children()[0];
    EXPECT_EQ(item.GetText().rfind("Profiling results = { Buffer size of ", 0), 0u)
        << item.GetText();
    EXPECT_EQ(item.GetColour(), reportkit::kRed);
    // The failure is also put on the error stack; SetUp cleared the stack, so an entry here comes
    // from this test.
    EXPECT_FALSE(KxErrorC::IsEmpty());
    EXPECT_FALSE(fs::exists(root0_ + "/protest.txt"));
}

// A file with the scratch name (left by a disk test that ended early) is
// written over, read back and deleted: the drive passes.
TEST_F(Profile, AnExistingScratchFileIsWrittenOverAndDeleted) {
    const std::string scratch = root0_ + "/protest.txt";
    platetest::WriteFile(scratch, "left by an earlier run");
    profiler_.ProfileDrive(0, host_);
    ASSERT_EQ(Drive(0)->Children().size(), 2u);
    EXPECT_EQ(Drive(0)->Children()[0]->GetText(), "Write Statistics");
    EXPECT_NE(Drive(0)->Children()[0]->GetColour(), reportkit::kRed);
    EXPECT_EQ(Drive(0)->Children()[1]->GetText(), "Read Statistics");
    EXPECT_FALSE(fs::exists(scratch));
}

// A symbolic link in place of the scratch file is refused as an open
// failure (1001): the file it names is neither written nor deleted.
TEST_F(Profile, AScratchFileThatIsALinkIsRefusedAndItsTargetKept) {
    // The target lies in the other drive's folder, so only following the link could reach it.
    const std::string target = root1_ + "/precious.bin";
    platetest::WriteFile(target, "the operator's data");
    const std::string scratch = root0_ + "/protest.txt";
    ASSERT_EQ(::symlink(target.c_str(), scratch.c_str()), 0);
    profiler_.ProfileDrive(0, host_);
    ASSERT_EQ(Drive(0)->Children().size(), 1u);
    EXPECT_EQ(Drive(0)->Children()[0]->GetText().rfind(
                  "Profiling results = { Failed opening file: " + scratch, 0),
              0u)
        << Drive(0)->Children()[0]->GetText();
    EXPECT_EQ(Drive(0)->Children()[0]->GetColour(), reportkit::kRed);
    EXPECT_EQ(platetest::ReadFile(target), "the operator's data");
    // A link to no file makes none either.
    fs::remove(target);
    // Removes the link itself, not what it names, and does no harm if it is already gone. symlink
    // fails on an existing name, so the name must be free first.
    fs::remove(scratch);
    ASSERT_EQ(::symlink(target.c_str(), scratch.c_str()), 0);
    profiler_.ProfileDrive(0, host_);
    // Opening a dangling link with leave to create would normally make the file it names, which is
    // what this rules out.
    EXPECT_FALSE(fs::exists(target));
}

// A failed query keeps the last free space and sector size: the drive is
// measured on them.
TEST_F(Profile, AFailedFreeSpaceQueryKeepsTheLastValues) {
    // Set only after SetUp's successful fill, so the record already holds 512 and 500 MiB to fall
    // back on.
    query_.drives[root0_].fail = true;
    profiler_.ProfileDrive(0, host_);
    EXPECT_EQ(profiler_.Record(0).sectorSize, 512u);
    EXPECT_EQ(profiler_.Record(0).writeStats.bytes, 20u * kBlockBytes);
    EXPECT_EQ(profiler_.Record(0).readStats.bytes, 20u * kBlockBytes);
    ASSERT_EQ(Drive(0)->Children().size(), 2u);
    EXPECT_EQ(Drive(0)->Children()[0]->GetText(), "Write Statistics");
    EXPECT_FALSE(fs::exists(root0_ + "/protest.txt"));
}

// A drive whose sector size was never known cannot be sized: it is refused.
// The text gives the system's error only when the query failed; a query that
// answered a sector size of 0 is an unknown error, never the earlier system
// error that is still the last one.
TEST_F(Profile, ADriveWithNoKnownSectorSizeIsRefused) {
    const uint32_t earlier = 2; // left over from something else
    // Builds system error 2 in the KxErrorT form, 0x20000002, to get the text the message carries
    // when it quotes the last system error.
    const std::string earlierText = KxErrToStr(KxErrorT(earlier | 0x20000000u));
    const std::string unknownText = KxErrToStr(KxErrors::e_UnknownError);
    struct Case {
        const char* name;
        bool fail;
        // References to the two strings above, which outlive the loop; each case expects one of
        // them and forbids the other.
        const std::string& why;
        const std::string& notWhy;
    };
    for (const Case& c : {Case{"the query fails", true, earlierText, unknownText},
                          Case{"the query answers 0", false, unknownText, earlierText}}) {
        SCOPED_TRACE(c.name);
        query_.drives[root0_] = {};
        query_.drives[root0_].fail = c.fail;
        query_.drives[root0_].sector = 0;
        // The host is shared by both cases, so old statuses must go before the check that none
        // were sent.
        host_.statuses.clear();
        CReportTree tree;
        // The fixture's own profiler learned a sector size of 512 in SetUp and would measure with
        // it, so a new one is needed.
        CDiskProfiler fresh;
        fresh.FillDrives(tree);
        ASSERT_EQ(fresh.Record(0).root, root0_);
        ASSERT_EQ(fresh.Record(0).sectorSize, 0u);
        // Planted after FillDrives, so that nothing done there can replace it. The fixture query
        // sets no system error when it fails, so this is the one the message finds.
        plat::set_last_error(earlier);
        fresh.ProfileDrive(0, host_);
        const CReportItem& drive = *tree.TopLevel()[0];
        ASSERT_EQ(drive.Children().size(), 1u);
        const CReportItem& item = *drive.Children()[0];
        EXPECT_EQ(
            item.GetText().rfind("Profiling results = { Failed to determine the free space of " +
                                     root0_ + ", " + c.why + ". Test will not be performed.",
                                 0),
            0u)
            << item.GetText();
        EXPECT_EQ(item.GetText().find(c.notWhy), std::string::npos) << item.GetText();
        EXPECT_EQ(item.GetColour(), reportkit::kRed);
        EXPECT_FALSE(fs::exists(root0_ + "/protest.txt"));
        EXPECT_TRUE(host_.statuses.empty()); // no transfer started
    }
}

TEST_F(Profile, AStopWhileWritingCancelsWithoutRead) {
    host_.stopAfterProgress = 3;
    profiler_.ProfileDrive(0, host_);
    ASSERT_EQ(Drive(0)->Children().size(), 1u);
    EXPECT_EQ(Drive(0)->Children()[0]->GetText(),
              "Profiling results = { User Cancelled Test. Results are not valid }");
    EXPECT_EQ(Drive(0)->Children()[0]->GetColour(), reportkit::kRed);
    // Progress was reported three times, yet a cancelled write leaves no statistics in the record.
    EXPECT_EQ(profiler_.Record(0).writeStats.bytes, 0u);
    EXPECT_EQ(profiler_.Record(0).readStats.bytes, 0u);
    EXPECT_FALSE(fs::exists(root0_ + "/protest.txt"));
}

TEST_F(Profile, AStopBeforeTheStartProfilesNothing) {
    host_.stop = true;
    profiler_.ProfileDrive(0, host_);
    ASSERT_EQ(Drive(0)->Children().size(), 1u);
    // A stop already requested at the start keeps the initial text instead of the cancelled one,
    // which tells the two apart.
    EXPECT_EQ(Drive(0)->Children()[0]->GetText(), "Profiling results = { Disk not profiled yet }");
}

TEST_F(Profile, AFileTestOnlyReadsAndLeavesTheFileAlone) {
    const std::string file = root1_ + "/image.bin";
    // The odd 123 bytes make the last read a short one; the total must be exactly 3145851, not
    // rounded to sectors.
    platetest::WriteFile(file, std::string(3 * kMb + 123, 'x'));
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    DriveTestRecord& r = profiler_.Record(1);
    r.TestFile = true;
    r.TestWrite = false;
    r.FileName = file;
    profiler_.ProfileDrive(1, host_);
    EXPECT_EQ(Texts(Drive(1)), std::vector<std::string>{"Read Statistics"});
    EXPECT_EQ(r.readStats.bytes, 3 * kMb + 123);
    EXPECT_EQ(r.writeStats.bytes, 0u);
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    // Size and whole seconds could stay the same after a quick rewrite, so the nanoseconds are
    // compared too.
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(host_.statuses.front(), "1006:" + file);
    EXPECT_FALSE(fs::exists(root1_ + "/protest.txt"));
}

// The file test's name is taken as it is given: a relative name is found
// from the working folder, not from the drive's root.
TEST_F(Profile, AFileTestTakesARelativeNameAsGiven) {
    const std::string here = platetest::MakeTempFolder("diskcwd");
    platetest::WriteFile(here + "/rel.bin", std::string(kMb + 7, 'r'));
    // The two files share a name but not a size, so the byte count tells which was opened: 1048583
    // for the working folder's, 2097152 for the drive's.
    platetest::WriteFile(root1_ + "/rel.bin", std::string(2 * kMb, 'd'));
    const fs::path before = fs::current_path();
    fs::current_path(here);
    DriveTestRecord& r = profiler_.Record(1);
    r.TestFile = true;
    r.TestWrite = false;
    r.FileName = "rel.bin";
    profiler_.ProfileDrive(1, host_);
    // The working folder belongs to the whole process, so it is restored before the temporary one
    // is removed and before the checks.
    fs::current_path(before);
    fs::remove_all(here);
    // No box means that the file's size was found by the relative name as well.
    EXPECT_TRUE(host_.boxes.empty());
    EXPECT_EQ(Texts(Drive(1)), std::vector<std::string>{"Read Statistics"});
    EXPECT_EQ(r.readStats.bytes, kMb + 7);
}

// The read opens its path as the write does, making it when it is missing:
// a file test of a missing file reads an empty new file, and a disk test
// without its write reads an empty scratch file (deleted again). Both pass
// with zero statistics.
TEST_F(Profile, AReadOfAMissingFileMakesItAndReadsNothing) {
    struct Case {
        const char* name;
        bool fileTest;
        const char* file;
        bool kept;
        std::vector<unsigned> boxes;
    };
    // Only the file test asks for the file's size, which a missing file cannot give, hence its one
    // message box; the disk test is sized from the drive's free space.
    for (const Case& c : {Case{"file test", true, "missing.bin", true, {kStrFileSizeUnknown}},
                          Case{"disk test without write", false, "protest.txt", false, {}}}) {
        SCOPED_TRACE(c.name);
        CReportTree tree;
        CDiskProfiler profiler;
        profiler.FillDrives(tree);
        RecordingHost host;
        DriveTestRecord& r = profiler.Record(1);
        const std::string path = root1_ + "/" + c.file;
        r.TestFile = c.fileTest;
        r.TestWrite = false;
        // Without this the record keeps its default name, protest.txt, which is the scratch file
        // the second case expects.
        if (c.fileTest) r.FileName = path;
        ASSERT_FALSE(fs::exists(path));
        profiler.ProfileDrive(1, host);
        EXPECT_EQ(host.boxes, c.boxes);
        EXPECT_EQ(Texts(tree.TopLevel()[1].get()), std::vector<std::string>{"Read Statistics"});
        EXPECT_NE(tree.TopLevel()[1]->Children()[0]->GetColour(), reportkit::kRed);
        EXPECT_EQ(r.readStats.bytes, 0u);
        EXPECT_EQ(fs::exists(path), c.kept);
        // file_size throws for a missing file, so it is asked only where the file should remain.
        if (c.kept) {
            EXPECT_EQ(fs::file_size(path), 0u);
        }
    }
}

TEST_F(Profile, AFourGibibyteFileIsSizedInSixtyFourBits) {
    const std::string file = root1_ + "/sparse.bin";
    platetest::WriteFile(file, "");
    // Extends the empty file without writing data, so the test needs no 4 GiB of disk on file
    // systems with sparse files.
    ASSERT_EQ(::truncate(file.c_str(), 4294967296LL), 0);
    DriveTestRecord& r = profiler_.Record(1);
    r.TestFile = true;
    r.FileName = file;
    std::string error;
    EXPECT_EQ(profiler_.GetBuffer(r, host_, error), KxErrors::e_NoError) << error;
    EXPECT_EQ(profiler_.GetTestSize(), uint64_t{kDefaultLimit});
    r.DoLimitSize = false;
    EXPECT_EQ(profiler_.GetBuffer(r, host_, error), KxErrors::e_NoError);
    // 4294967296 is 2 to the 32nd, which would become 0 in 32 bits and be refused as too small.
    EXPECT_EQ(profiler_.GetTestSize(), 4294967296ull);
    // Switched on again so that the real read below stops at the default limit instead of going
    // through 4 GiB.
    r.DoLimitSize = true;
    profiler_.ProfileDrive(1, host_);
    EXPECT_EQ(r.readStats.bytes, uint64_t{kDefaultLimit});
    EXPECT_EQ(fs::file_size(file), 4294967296ull);
}

TEST_F(Profile, SettingsLiveUnderTheDrivesKeys) {
    CKxPrefs prefs("Rigbench", "1.0", "System Tests\\diskpageSettings");
    profiler_.SetPrefs(&prefs);
    DriveTestRecord& r = profiler_.Record(0);
    r.TestFile = true;
    r.TestWrite = false;
    r.LimitSize = 4 * kMb;
    r.DoLimitSize = false;
    r.FileName = root0_ + "/x.bin";
    profiler_.SaveSettings(r);
    // The default passed is 0, so a 1 can only come from a stored value under the key made of the
    // drive's root and the setting's name.
    EXPECT_EQ(prefs.LoadUsrParam((root0_ + "_TestFile").c_str(), 0, 0), 1);
    EXPECT_EQ(prefs.LoadUsrParam((root0_ + "_LimitSize").c_str(), 0u, 0), 4 * kMb);

    CDiskProfiler again;
    // The preferences must be set before FillDrives, which loads each drive's record from them.
    again.SetPrefs(&prefs);
    CReportTree tree;
    again.FillDrives(tree);
    const DriveTestRecord& loaded = again.Record(0);
    EXPECT_TRUE(loaded.TestFile);
    EXPECT_FALSE(loaded.TestWrite);
    EXPECT_FALSE(loaded.DoLimitSize);
    EXPECT_EQ(loaded.LimitSize, 4 * kMb);
    EXPECT_EQ(loaded.FileName, root0_ + "/x.bin");
    // The other drive keeps the defaults.
    EXPECT_FALSE(again.Record(1).TestFile);
    EXPECT_EQ(again.Record(1).LimitSize, kDefaultLimit);
    EXPECT_EQ(again.Record(1).FileName, "protest.txt");
}
