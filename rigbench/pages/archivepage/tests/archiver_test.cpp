// Archiving, restoring and deleting on fixture spooler, engine and RIP
// folders, without windows; and the startup entries that name the folders.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "Archiver.h"
#include "KxErrorC.h"
#include "StartupShortcuts.h"
#include "platetest/temp.h"

using namespace archivepage;
using KxErrors::KxErrorT;
namespace fs = std::filesystem;

namespace {

// Stands in for the window that CArchiver reports to, so a whole run can be checked without anyone
// at the screen. Each output line and each question is kept in order of arrival, and questions get
// a preset answer. Tests pass one to a CArchiver, run it, then search what was recorded.
class RecordingHost : public IArchiveHostC {
public:
    void Append(const std::string& line) override { lines.push_back(line); }
    bool AskYesNo(const std::string& text) override {
        questions.push_back(text);
        return answer;
    }
    // Matches a whole line exactly. Where a message ends in system error text that varies, the
    // tests compare only its beginning instead.
    bool Has(const std::string& line) const {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    std::vector<std::string> lines;
    std::vector<std::string> questions;
    // Yes by default, so a delete goes ahead unless a test sets this to false first.
    bool answer = true;
};

// The bare names in one folder, without descending into subfolders. A set makes the comparison
// independent of the order in which the file system lists entries. A folder that is missing or
// cannot be opened gives an empty set, the same as an empty folder, so a test that must tell them
// apart also checks is_directory.
std::set<std::string> Names(const std::string& folder) {
    std::set<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        names.insert(it->path().filename().string());
    return names;
}

// Gives each test its own temporary tree with a spooler, an engine and a RIP folder. The files
// include ones that must be archived and ones that must be left out, so a test can compare the
// exact set of names in the result. Tests build a job with Job(), run it against host_, then look
// at the disk and at the recorded lines.
class Archives : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = platetest::MakeTempFolder("archive");
        spooler_ = root_ + "/spool";
        engine_ = root_ + "/engine";
        rip_ = root_ + "/rip";
        // Only the path is set here. The folder itself is not created, so the first archive run
        // has to make it; the space in the name also exercises paths with spaces.
        archives_ = root_ + "/Engine Archive";
        for (const std::string& d :
             {spooler_ + "/barcodes", spooler_ + "/system", engine_, rip_ + "/SW"})
            fs::create_directories(d);
        Write(spooler_ + "/queues.cfg", "queues");
        Write(spooler_ + "/Spool.CFG", "spool");
        Write(spooler_ + "/notes.txt", "not archived");
        Write(spooler_ + "/barcodes/Plates.cfg", "barcode queue");
        Write(spooler_ + "/barcodes/readme", "any file");
        Write(spooler_ + "/system/BarcodeDatabase.xml", "<db/>");
        Write(spooler_ + "/system/requeuecfg.ini", "[Requeue]");
        Write(spooler_ + "/system/other.ini", "not archived");
        Write(engine_ + "/plate.icf", "icf one");
        Write(engine_ + "/proof.icf", "icf two");
        Write(engine_ + "/plotter.dat", "plates");
        Write(engine_ + "/plotter.exe", "program");
        // Differs from plotter.exe only in case. Both must exist side by side, so the temporary
        // folder has to be on a case-sensitive file system.
        Write(engine_ + "/plotter.EXE", "program in capitals");
        Write(engine_ + "/plotter.map", "map");
        Write(rip_ + "/SW/VERSION", "5.1");
        Write(rip_ + "/SW/CONFIG.PS", "%!PS");
        // The error stack is reached through static calls and outlives a single test, so errors
        // left by an earlier test would otherwise show up in checks such as IsEmpty().
        KxErrorC::ClearStack();
    }
    void TearDown() override {
        KxErrorC::ClearStack();
        fs::remove_all(root_);
    }
    static void Write(const std::string& path, const std::string& text) {
        platetest::WriteFile(path, text);
    }
    // Builds a job with all four items and their three folders set. With all = false only the
    // operation and archive folder are filled in, and the test chooses the items itself. No
    // archive is selected in either case; restore and delete tests set selectedArchive afterwards.
    ArchiveJob Job(int operation, bool all = true) {
        ArchiveJob job;
        job.operation = operation;
        job.archiveFolder = archives_;
        if (all) {
            job.items.DoOstrel = job.items.DoSerrat = job.items.DoLayouts = job.items.DoRip = true;
            job.items.spoolerFolder = spooler_;
            job.items.engineFolder = engine_;
            job.items.ripFolder = rip_;
        }
        return job;
    }
    // Archives everything; the archive's name.
    std::string ArchiveAll() {
        ArchiveJob job = Job(kOpArchive);
        // Archive() writes the new archive's name back into the job, which is why the job is a
        // named variable. EXPECT is used because ASSERT returns without a value and does not
        // compile in a function that returns a string.
        EXPECT_EQ(CArchiver(host_).Archive(job), KxErrors::e_NoError);
        return job.archiveName;
    }

    std::string root_, spooler_, engine_, rip_, archives_;
    // Lines pile up over all runs in one test. A test that runs twice clears them in between, or a
    // line from the first run could satisfy a check meant for the second.
    RecordingHost host_;
};

} // namespace

TEST(ArchiveNames, NewestFirstAndOnlyArchiveFolders) {
    platetest::TempDir dir("list");
    for (const char* d : {"ArchivedOn_20070101_000000", "ArchivedOn_20070315_142501", "Other"})
        fs::create_directories(dir.path() + "/" + d);
    // A plain file with a fitting name. Its date is the latest, so it would head the list if files
    // were not left out.
    platetest::WriteFile(dir.path() + "/ArchivedOn_20080101_000000", "a file");
    std::vector<std::string> names;
    ASSERT_TRUE(CArchiver::ListArchives(dir.path(), names));
    EXPECT_EQ(names, (std::vector<std::string>{"ArchivedOn_20070315_142501",
                                               "ArchivedOn_20070101_000000"}));
    // names still holds the two entries from the call above, so this also shows that a failed
    // listing empties the caller's vector.
    EXPECT_FALSE(CArchiver::ListArchives(dir.path() + "/missing", names));
    EXPECT_TRUE(names.empty());
    const std::string made = CArchiver::MakeArchiveName();
    // The stamp has a fixed width: 11 characters of prefix, 8 of date, an underscore and 6 of
    // time, 26 in all. With equal widths, order by name is also order by time.
    EXPECT_EQ(made.size(), std::string("ArchivedOn_20070315_142501").size());
    // rfind with position 0 can only match at the very start, so a result of 0 means the name
    // begins with the prefix.
    EXPECT_EQ(made.rfind("ArchivedOn_", 0), 0u);
}

TEST(ArchiveStrings, FormatFillsInOrder) {
    EXPECT_EQ(FormatString(ArchiveString(kStrCopyFailed), {"a.icf", "Access is denied."}),
              "Error copying file: a.icf - Access is denied.");
    EXPECT_EQ(FormatString(ArchiveString(kStrUnknownState), {"7"}), "Error: Unknown State 7");
    EXPECT_EQ(FormatString(ArchiveString(kStrCompleted), {"Archive"}),
              "*** Archive completed OK ***");
}

TEST_F(Archives, ArchiveCopiesTheFourItems) {
    const std::string name = ArchiveAll();
    const std::string a = archives_ + "/" + name;
    // The exact set is compared, so an extra or a missing folder both fail. The checks below do
    // the same for each folder's contents, which is how notes.txt and other.ini are shown to be
    // left out.
    EXPECT_EQ(Names(a), (std::set<std::string>{"VEDAvozur_Files", "Layout_Files", "Spooler_Files",
                                               "Rip_Files"}));
    EXPECT_EQ(Names(a + "/VEDAvozur_Files"), (std::set<std::string>{"plate.icf", "proof.icf"}));
    // The exclusion is case-sensitive: plotter.exe and plotter.map stay out, while plotter.EXE is
    // copied.
    EXPECT_EQ(Names(a + "/Layout_Files"), (std::set<std::string>{"plotter.dat", "plotter.EXE"}));
    EXPECT_EQ(Names(a + "/Spooler_Files"),
              (std::set<std::string>{"queues.cfg", "Spool.CFG", "barcodes", "system"}));
    EXPECT_EQ(Names(a + "/Spooler_Files/barcodes"),
              (std::set<std::string>{"Plates.cfg", "readme"}));
    EXPECT_EQ(Names(a + "/Spooler_Files/system"),
              (std::set<std::string>{"BarcodeDatabase.xml", "requeuecfg.ini"}));
    EXPECT_EQ(Names(a + "/Rip_Files"), (std::set<std::string>{"VERSION", "CONFIG.PS"}));
    EXPECT_EQ(platetest::ReadFile(a + "/Layout_Files/plotter.EXE"), "program in capitals");
    EXPECT_EQ(platetest::ReadFile(a + "/Spooler_Files/system/BarcodeDatabase.xml"), "<db/>");
    EXPECT_TRUE(host_.Has("Excluding file: plotter.exe"));
    EXPECT_TRUE(host_.Has("Excluding file: plotter.map"));
    EXPECT_TRUE(host_.Has("Copying file: plotter.EXE"));
    EXPECT_TRUE(host_.Has("Archive directory: " + archives_));
    EXPECT_TRUE(host_.Has("Options selected: Spooler, VEDAvozur, Layouts, Rip"));
    EXPECT_TRUE(host_.Has("Archive ZAD Engine Configuration files"));
    // No temporary file is left anywhere.
    for (const auto& e : fs::recursive_directory_iterator(a))
        EXPECT_EQ(e.path().filename().string().find(".XXXX"), std::string::npos) << e.path();
}

// Nothing chosen, or the layouts without the engine's files (which name no
// option, with or without an engine folder): the run is refused and the new
// archive removed.
TEST_F(Archives, NothingSelectedRemovesTheNewArchive) {
    const struct {
        const char* name;
        bool layoutsAlone;
        bool engineFolder;
    } cases[] = {
        {"nothing", false, true},
        {"layouts alone", true, true},
        {"layouts alone without an engine folder", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host_.lines.clear();
        ArchiveJob job = Job(kOpArchive, false);
        job.items.DoLayouts = c.layoutsAlone;
        job.items.engineFolder = c.engineFolder ? engine_ : std::string();
        EXPECT_EQ(CArchiver(host_).Archive(job), KxErrorT(2066));
        // With layouts alone and no engine folder, the run must stop because nothing counts as
        // selected, not because a path is missing.
        EXPECT_FALSE(host_.Has("No VEDAvozur path has been selected. Use the Advanced panel to "
                               "set up the correct path."));
        EXPECT_TRUE(host_.Has("*** Nothing selected to process."));
        EXPECT_TRUE(
            host_.Has("*** Use the Advanced settings dialog to configure one or more options "
                      "and then retry the operation."));
        EXPECT_FALSE(host_.Has("Options selected: Layouts"));
        // Only the new archive inside it is removed; the archive folder stays. This check also
        // gives the next one its meaning, since Names() is empty for a missing folder too.
        EXPECT_TRUE(fs::is_directory(archives_));
        EXPECT_TRUE(Names(archives_).empty());
    }
}

TEST_F(Archives, SettingsThatDoNotAllowARun) {
    const struct {
        const char* name;
        int operation;
        // Spoils one setting of an otherwise complete job. The restore and delete cases change
        // nothing, because Job() already leaves selectedArchive unset.
        std::function<void(ArchiveJob&)> change;
        // Delete refuses with 2065, while archive and restore refuse with 2066, even where the
        // message is the same.
        KxErrorT code;
        const char* line;
    } cases[] = {
        {"no archive folder", kOpArchive, [](ArchiveJob& j) { j.archiveFolder.clear(); },
         KxErrorT(2066), "Error: No archive directory is specified."},
        {"restore without a selection", kOpRestore, [](ArchiveJob&) {}, KxErrorT(2066),
         "Error: No archive name has been selected from the list."},
        {"delete without a selection", kOpDelete, [](ArchiveJob&) {}, KxErrorT(2065),
         "Error: No archive name has been selected from the list."},
        {"engine item without its folder", kOpArchive,
         [](ArchiveJob& j) { j.items.engineFolder.clear(); }, KxErrorT(2066),
         "No VEDAvozur path has been selected. Use the Advanced panel to set up the correct "
         "path."},
        {"RIP item without its folder", kOpArchive,
         [](ArchiveJob& j) { j.items.ripFolder.clear(); }, KxErrorT(2066),
         "No Rip path has been selected. Use the Advanced panel to set up the correct path."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host_.lines.clear();
        ArchiveJob job = Job(c.operation);
        c.change(job);
        CArchiver archiver(host_);
        const KxErrorT got = c.operation == kOpArchive   ? archiver.Archive(job)
                             : c.operation == kOpRestore ? archiver.Restore(job)
                                                         : archiver.Delete(job);
        EXPECT_EQ(got, c.code);
        EXPECT_TRUE(host_.Has(c.line));
        EXPECT_TRUE(Names(archives_).empty()); // a refused archive is not kept
        // The delete case is refused before the user is asked to confirm anything.
        EXPECT_TRUE(host_.questions.empty());
    }
}

// The archive folder is made one level deep: a folder whose parent is
// missing is not made, and the run stops with 2058 and the folder's name.
TEST_F(Archives, AnArchiveFolderWithoutItsParentIsNotMade) {
    const std::string missing = root_ + "/no such parent";
    ArchiveJob job = Job(kOpArchive);
    job.archiveFolder = missing + "/Engine Archive";
    // The returned code is not pinned to a value here; 2058 is looked for on the error stack
    // below.
    EXPECT_NE(CArchiver(host_).Archive(job), KxErrors::e_NoError);
    EXPECT_FALSE(fs::exists(missing));
    ASSERT_NE(KxErrorC::GetStack(), nullptr);
    bool made2058 = false;
    // Walks from the entry GetStack() returns in both directions, so the test does not depend on
    // which end of the chain that entry is or where 2058 was pushed.
    for (KxErrorC* e = KxErrorC::GetStack(); e; e = e->GetPrev())
        made2058 = made2058 || e->GetError() == KxErrorT(2058);
    for (KxErrorC* e = KxErrorC::GetStack(); e; e = e->GetNext())
        made2058 = made2058 || e->GetError() == KxErrorT(2058);
    EXPECT_TRUE(made2058);
    // The system's reason follows the dash and can differ between platforms, so only this
    // beginning is compared.
    const std::string line = "Error creating directory '" + job.archiveFolder + "' - ";
    EXPECT_TRUE(std::any_of(host_.lines.begin(), host_.lines.end(), [&](const std::string& l) {
        return l.rfind(line, 0) == 0;
    })) << line;
}

TEST_F(Archives, RestoreKeepsReadOnlyTargetsReadOnly) {
    const std::string name = ArchiveAll();
    const std::string target = engine_ + "/plate.icf";
    Write(target, "changed since");
    // Must come after the write above, since a file with mode 0444 can no longer be opened for
    // writing by an ordinary user.
    ASSERT_EQ(::chmod(target.c_str(), 0444), 0);
    Write(spooler_ + "/system/requeuecfg.ini", "changed too");
    // Drops the lines of the archive run, so the checks below see only what the restore reported.
    host_.lines.clear();
    ArchiveJob job = Job(kOpRestore);
    job.selectedArchive = name;
    EXPECT_EQ(CArchiver(host_).Restore(job), KxErrors::e_NoError);
    EXPECT_TRUE(host_.Has("Copying file (keeping ReadOnly attribute): plate.icf"));
    EXPECT_TRUE(host_.Has("Archive name: " + name));
    EXPECT_EQ(platetest::ReadFile(target), "icf one");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // The mask drops the file type bits of st_mode and leaves the permissions, which must be
    // exactly those set before the restore.
    EXPECT_EQ(st.st_mode & 0777, 0444u);
    EXPECT_EQ(platetest::ReadFile(spooler_ + "/system/requeuecfg.ini"), "[Requeue]");
    // The program was never archived, so the restore has to leave the one in the engine folder as
    // it is.
    EXPECT_EQ(platetest::ReadFile(engine_ + "/plotter.exe"), "program");
    EXPECT_EQ(Names(engine_).count("plate.icf.XXXXXX"), 0u);
}

// Two runs with only the RIP item. When VERSION is absent, the run reports it, succeeds and still
// archives CONFIG.PS. When VERSION is present but cannot be read, the run fails with 2057 and
// CONFIG.PS is not archived.
TEST_F(Archives, RipVersionDecidesOnTheConfiguration) {
    fs::remove(rip_ + "/SW/VERSION");
    ArchiveJob job = Job(kOpArchive);
    job.items.DoOstrel = job.items.DoSerrat = job.items.DoLayouts = false;
    EXPECT_EQ(CArchiver(host_).Archive(job), KxErrors::e_NoError);
    EXPECT_TRUE(host_.Has("*** No files were found matching specification VERSION"));
    // archivePath is filled in by Archive(), as archiveName is.
    EXPECT_EQ(Names(job.archivePath + "/Rip_Files"), std::set<std::string>{"CONFIG.PS"});

    // A "VERSION" that cannot be read: the configuration stays out.
    fs::create_symlink(root_ + "/nowhere", rip_ + "/SW/VERSION");
    host_.lines.clear();
    ArchiveJob again = Job(kOpArchive);
    again.items.DoOstrel = again.items.DoSerrat = again.items.DoLayouts = false;
    ::sleep(1); // a new archive name
    EXPECT_EQ(CArchiver(host_).Archive(again), KxErrorT(2057));
    EXPECT_FALSE(fs::exists(again.archivePath + "/Rip_Files/CONFIG.PS"));
    EXPECT_TRUE(std::any_of(host_.lines.begin(), host_.lines.end(), [](const std::string& l) {
        return l.rfind("Error copying file: VERSION - ", 0) == 0;
    }));
}

// A broken link and a FIFO (never waited on for a writer) fail their copy.
TEST_F(Archives, AnUnreadableSourceFailsTheRunButNotTheOtherFiles) {
    // The link's target does not exist, so the name is listed in the folder but opening it fails.
    fs::create_symlink(root_ + "/nowhere", engine_ + "/broken.icf");
    ASSERT_EQ(::mkfifo((engine_ + "/pipe.icf").c_str(), 0600), 0);
    ArchiveJob job = Job(kOpArchive);
    EXPECT_EQ(CArchiver(host_).Archive(job), KxErrorT(2057));
    // The two good files are still copied, and the failed ones leave no empty or partial file
    // under their names.
    EXPECT_EQ(Names(job.archivePath + "/VEDAvozur_Files"),
              (std::set<std::string>{"plate.icf", "proof.icf"}));
    EXPECT_EQ(Names(job.archivePath + "/Rip_Files"),
              (std::set<std::string>{"VERSION", "CONFIG.PS"}));
    const auto failed = std::find_if(host_.lines.begin(), host_.lines.end(), [](const auto& l) {
        return l.rfind("Error copying file: broken.icf - ", 0) == 0;
    });
    ASSERT_NE(failed, host_.lines.end());
    // Something must follow the dash, so a failure is never reported without a reason.
    EXPECT_GT(failed->size(), std::string("Error copying file: broken.icf - ").size());
    // The failure is kept on the error stack as well as in the output lines.
    EXPECT_FALSE(KxErrorC::IsEmpty());
    EXPECT_NE(std::find_if(
                  host_.lines.begin(), host_.lines.end(),
                  [](const auto& l) { return l.rfind("Error copying file: pipe.icf - ", 0) == 0; }),
              host_.lines.end());
}

TEST_F(Archives, DeleteAsksAndNeverFollowsLinks) {
    const std::string name = ArchiveAll();
    const std::string outside = root_ + "/outside";
    fs::create_directories(outside);
    Write(outside + "/keep.txt", "keep");
    // A link inside the archive to a folder outside it. A delete that followed it would remove
    // keep.txt, which is checked at the end.
    fs::create_directory_symlink(outside, archives_ + "/" + name + "/Rip_Files/linked");

    host_.answer = false;
    ArchiveJob job = Job(kOpDelete);
    job.selectedArchive = name;
    // Answering no gives a code of its own, 2050, and leaves the archive in place.
    EXPECT_EQ(CArchiver(host_).Delete(job), KxErrorT(2050));
    // ASSERT rather than EXPECT, because the next check reads questions[0], which must exist.
    ASSERT_EQ(host_.questions.size(), 1u);
    EXPECT_EQ(host_.questions[0],
              "Are you sure you want to delete the archive named '" + name + "'?");
    EXPECT_TRUE(fs::is_directory(archives_ + "/" + name));

    host_.answer = true;
    // The same job is used again with the answer changed, so the refused delete must not have
    // spoiled it.
    EXPECT_EQ(CArchiver(host_).Delete(job), KxErrors::e_NoError);
    EXPECT_FALSE(fs::exists(archives_ + "/" + name));
    EXPECT_EQ(platetest::ReadFile(outside + "/keep.txt"), "keep");
}

// Looks up program folders in a made-up set of home folders, named by PLATE_HOMES_ROOT. The number
// passed is how many trailing parts are cut from the program's path.
TEST(StartupEntries, ProgramFoldersFromAutostartEntries) {
    platetest::TempDir homes("homes");
    const std::string anna = homes.path() + "/anna/.config/autostart";
    const std::string bert = homes.path() + "/bert/.config/autostart";
    fs::create_directories(anna);
    fs::create_directories(bert);
    fs::create_directories(homes.path() + "/carl/Desktop");
    platetest::WriteFile(anna + "/Status Monitor.desktop",
                         "[Desktop Entry]\nType=Application\nName=Status Monitor\n"
                         "Exec=/opt/zad/bin/statusmonitor --quiet\n");
    // This entry has no Name line, so the lookup cannot depend on one. Its quoted path contains a
    // space, which must not be taken as the end of the program name.
    platetest::WriteFile(bert + "/Corvane Ostrel.desktop",
                         "[Desktop Entry]\nType=Application\n"
                         "Exec=\"/opt/corvane ostrel/bin/ostrel\" -start\n");
    // Not an autostart entry: never used.
    platetest::WriteFile(homes.path() + "/carl/Desktop/Sillorn.desktop",
                         "[Desktop Entry]\nExec=/opt/sillorn/bin/rip\n");
    ::setenv("PLATE_HOMES_ROOT", homes.path().c_str(), 1);
    // The argument --quiet is dropped, then one level is cut: /opt/zad/bin/statusmonitor becomes
    // /opt/zad/bin.
    EXPECT_EQ(FindStartupShortcut("Status Monitor", 1), "/opt/zad/bin");
    // Two levels are cut here, so /opt/corvane ostrel/bin/ostrel loses both ostrel and bin. The
    // entry sits in another user's home than the first, so more than one home is searched.
    EXPECT_EQ(FindStartupShortcut("Corvane Ostrel", 2), "/opt/corvane ostrel");
    // Sillorn exists only on a Desktop, so the result is an empty string, which is how a failed
    // lookup shows.
    EXPECT_EQ(FindStartupShortcut("Sillorn", 1), "");
    ::unsetenv("PLATE_HOMES_ROOT");

    EXPECT_EQ(CutLevels("/a/b/c", 2), "/a");
    // With no slash there is no level to cut, and the text comes back unchanged.
    EXPECT_EQ(CutLevels("plain", 1), "plain");
}
