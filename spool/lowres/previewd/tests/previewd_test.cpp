// The daemon's start-up, scan pass and orphan remover, run in this process
// over temporary trees (its log in a "Logs" folder of the test's own), and
// the program itself run from a temporary folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "Daemon.h"
#include "lowres/LowRes.h"
#include "lowres/LowResGen.h"
#include "lowres/LrgLog.h"
#include "lowres_fixture.h"
#include "pixio2/PixIO2.h"
#include "platetest/temp.h"
#include "platform/clock.h"

using namespace lowrestest;

namespace {

class Daemon : public ::testing::Test {
protected:
    void SetUp() override {
        // The image library behaves as the daemon's own copy of it does, as
        // the program sets it at its start.
        PixIO2SetLowResMode(1);
        root = platetest::MakeTempFolder("previewd");
        data = root + "/D";
        bitmaps = data + "/plotdata/bitmaps";
        view = data + "/plotdata/view";
        fs::create_directories(bitmaps);
        fs::create_directories(root + "/home");
        fs::create_directories(root + "/prog");
        setenv("PLOTDATADIR", data.c_str(), 1);
        setenv("PLOTHOME", (root + "/home").c_str(), 1);
        Config("LRGSETTLETIME 0\n");
        previewd::ResetSettings();
        LowResNS::SetLogProgramFolder(root + "/prog");
        LowResNS::SetLogConsole([](const char*) {});
        LowResNS::SetPcntPrinter([](int) {});
        LowResNS::initLogFile("previewdaemon.log");
        LowResNS::SetLowResGen(LowResNS::low_res_gen);
        LowResNS::UseJobProgress(false);
    }
    void TearDown() override {
        EXPECT_TRUE(previewd::WaitOrphanRemover(30000));
        LowResNS::closeLogFile();
        LowResNS::SetLogProgramFolder("");
    }
    void Config(const std::string& text) { Write(root + "/home/plotter.cfg", text); }
    std::string Log() { return Read(root + "/prog/Logs/previewdaemon.log"); }
    // Settings as the program makes them, then one pass.
    void Start(const std::vector<std::string>& args = {}, const std::string& ini = "") {
        ASSERT_TRUE(previewd::process_args(args));
        ASSERT_EQ(previewd::configure_rip(), 0);
        if (!ini.empty()) {
            Write(root + "/prog/previewd.ini", ini);
            previewd::read_ini_file(root + "/prog/previewd.ini");
        }
    }
    void Pass() {
        previewd::rip_dir(previewd::psbitmapsdir);
        ASSERT_TRUE(previewd::WaitOrphanRemover(30000));
    }

    std::string root, data, bitmaps, view;
};

TEST_F(Daemon, DefaultsMakeAveragedTiffViewCopiesBesideTheSources) {
    ASSERT_TRUE(WritePage(bitmaps + "/job7/p1.tif", {2400, 240, 1, 2400}));
    Start();
    Pass();
    const TiffSize size = ReadSize(view + "/job7/p1.tif");
    EXPECT_EQ(size.width, 72u);
    EXPECT_EQ(size.height, 7u);
    EXPECT_EQ(size.xres, 72.0f);
    EXPECT_EQ(size.bits, 8u);
    EXPECT_FALSE(Exists(view + "/job7/p1.jpg"));
    EXPECT_FALSE(Exists(data + "/plotdata/proof"));
    EXPECT_FALSE(Exists(data + "/plotdata/mrInkDucts"));
    EXPECT_FALSE(Exists(view + "/job7/p1.tmptif"));
    const std::string log = Log();
    for (const std::string& line :
         {"Using files from " + bitmaps, std::string("Using VIEWRES 72"),
          std::string("Using TARGETTYPE: TIFF"),
          std::string("p1.tif: lowres is missing or older than high-res, re-generating"),
          "Creating view file(s) for " + bitmaps + "/job7/p1.tif", view + "/job7/p1.tif completed",
          std::string("===================")})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

TEST_F(Daemon, CommandLine) {
    struct Case {
        std::vector<std::string> args;
        bool ok;
        int32_t kinds;
        float res;
        std::string source;
    } cases[] = {
        {{}, true, 1, 72.0f, ""},
        {{"-vres", "100"}, true, 1, 100.0f, ""},
        {{"-VRES", "100"}, true, 1, 100.0f, ""},
        {{"=jpeg", "+jpeg"}, true, 2, 72.0f, ""},
        {{"+JPEG"}, true, 3, 72.0f, ""},
        {{"-Src", "/x/hi"}, true, 1, 72.0f, "/x/hi"},
        {{"/some/folder"}, false, 1, 72.0f, ""},
        {{"-src"}, false, 1, 72.0f, ""},
    };
    for (const Case& c : cases) {
        previewd::ResetSettings();
        EXPECT_EQ(previewd::process_args(c.args), c.ok) << c.args.size();
        EXPECT_EQ(previewd::master_conf_low_types, c.kinds);
        EXPECT_EQ(previewd::view_res, c.res);
        EXPECT_EQ(previewd::psbitmapsdir, c.source);
    }
    const std::string log = Log();
    EXPECT_NE(log.find("Usage: [-src <srcpath>] [-dest <destpath>] [-vres N] [ [=jpeg | +jpeg] "
                       "[-jq N] ]"),
              std::string::npos);
}

TEST_F(Daemon, PlotterConfigKeys) {
    struct Case {
        std::string cfg;
        std::vector<std::string> args;
        float view, inkDuct;
        int32_t proof, settle;
        const char* logged;
    } cases[] = {
        {"VIEWRES 150\n", {"-vres", "100"}, 100.0f, 0.0f, 0, 40, "Using VIEWRES 100"},
        {"VIEWRES 150\n", {}, 150.0f, 0.0f, 0, 40, "Using VIEWRES 150"},
        {"PROOFRES 300\nLRGSETTLETIME 5\n", {}, 72.0f, 0.0f, 300, 5, "Using PROOFRES 300"},
        {"MR_ID_RES 10.16\n", {}, 72.0f, 10.16f, 0, 40, "Using MR_ID_RES 10.16"},
        // A value that is no number keeps the built-in value.
        {"MR_ID_RES none\n", {}, 72.0f, 10.16f, 0, 40, "Using MR_ID_RES 10.16"},
        {"LRGSETTLETIME x\n", {}, 72.0f, 0.0f, 0, 40, "Using LRGSETTLETIME 40"},
    };
    for (const Case& c : cases) {
        previewd::ResetSettings();
        Config(c.cfg);
        ASSERT_TRUE(previewd::process_args(c.args));
        ASSERT_EQ(previewd::configure_rip(), 0);
        EXPECT_EQ(previewd::view_res, c.view) << c.cfg;
        EXPECT_EQ(previewd::manr_ink_duct_res, c.inkDuct) << c.cfg;
        EXPECT_EQ(previewd::proof_res, c.proof) << c.cfg;
        EXPECT_EQ(previewd::lowrestime, c.settle) << c.cfg;
        const std::string log = Log();
        EXPECT_NE(log.rfind(c.logged), std::string::npos) << c.cfg;
    }
}

TEST_F(Daemon, MissingDataFolderEndsTheStart) {
    unsetenv("PLOTDATADIR");
    EXPECT_EQ(previewd::configure_rip(), -1);
    EXPECT_NE(Log().find("PLOTDATADIR variable not installed"), std::string::npos);
    // A source on the command line needs no data folder.
    previewd::ResetSettings();
    ASSERT_TRUE(previewd::process_args({"-src", bitmaps}));
    EXPECT_EQ(previewd::configure_rip(), 0);
}

TEST_F(Daemon, KeywordFile) {
    struct Case {
        std::string ini;
        uint32_t pauseMs;
        int32_t age;
        std::vector<std::string> types;
        std::vector<std::string> folders;
    } cases[] = {
        {"sleep_between_scans 2.5\n", 2500, 1, {}, {}},
        {"sleep_between_scans -1\n", 10000, 1, {}, {}},
        {"sleep_between_scans none\n", 10000, 1, {}, {}},
        {"orphanage 0\n", 10000, 0, {}, {}},
        {"orphanage\n", 10000, 1, {}, {}},
        {"# type .x\nrem type .y\ntype .DB\ntype .db\ntype .tiff\n", 10000, 1, {".db", ".tif"}, {}},
        {"ignore_folder Temp\nignore_folder temp\nignore_folder jobs/temp\n",
         10000,
         1,
         {},
         {"temp", "jobs/temp"}},
        {"ignore_folder Jobs\\Temp\nignore_folder jobs/temp\nignore_folder a\\b\\c\n",
         10000,
         1,
         {},
         {"jobs/temp", "a/b/c"}},
    };
    for (const Case& c : cases) {
        previewd::ResetSettings();
        Write(root + "/prog/previewd.ini", c.ini);
        EXPECT_EQ(previewd::read_ini_file(root + "/prog/previewd.ini"), 0);
        EXPECT_EQ(previewd::ScanPauseMs(), c.pauseMs) << c.ini;
        EXPECT_EQ(previewd::conf_age_limit, c.age) << c.ini;
        EXPECT_EQ(previewd::szFileTypes, c.types) << c.ini;
        EXPECT_EQ(previewd::szIgnoreFolders, c.folders) << c.ini;
    }
    // Twenty types are held; a 21st is ignored.
    previewd::ResetSettings();
    std::string ini;
    for (int i = 0; i < 21; ++i)
        ini += "type .t" + std::to_string(i) + "\n";
    Write(root + "/prog/previewd.ini", ini);
    previewd::read_ini_file(root + "/prog/previewd.ini");
    ASSERT_EQ(previewd::szFileTypes.size(), 20u);
    EXPECT_EQ(previewd::szFileTypes.back(), ".t19");
    // No file: the reader's code is logged and the settings stay as they are.
    EXPECT_EQ(Log().find("Failed to read INI file."), std::string::npos);
    EXPECT_EQ(previewd::read_ini_file(root + "/prog/none.ini"), 202);
    EXPECT_NE(Log().find("LRG error 202, Failed to read INI file."), std::string::npos) << Log();
    ASSERT_EQ(previewd::szFileTypes.size(), 20u);
    // A keyword file that is there but cannot be read is an error too.
    fs::create_directories(root + "/prog/folder.ini");
    EXPECT_NE(previewd::read_ini_file(root + "/prog/folder.ini"), 0);
}

TEST_F(Daemon, ExcludedTypesAndIgnoredFolders) {
    previewd::szFileTypes = {".db", ".tmp"};
    previewd::szIgnoreFolders = {"temp", "jobs/temp"};
    struct Case {
        const char* name;
        int excluded;
    } files[] = {{"Thumbs.db", 1}, {"a.TMP", 1}, {"x.tmp.tif", 1}, {"page.tif", 0}};
    for (const Case& c : files)
        EXPECT_EQ(previewd::excludefiletype(c.name), c.excluded) << c.name;
    struct Folder {
        const char* path;
        int ignored;
    } folders[] = {{"/d/jobs/Temp", 1}, {"/d/a/b/TEMP", 1},    {"/d/jobs/mytemp", 0},
                   {"temp", 1},         {"/d/Jobs/temp", 1},   {"/d/xjobs/temp", 1},
                   {"/d/temp/x", 0},    {"/d/other/mytemp", 0}};
    for (const Folder& f : folders)
        EXPECT_EQ(previewd::IgnoreFolder(f.path), f.ignored) << f.path;
}

TEST_F(Daemon, OutputTreesFollowTheSourceFolder) {
    struct Case {
        const char* source;
        const char* parent;
    } cases[] = {{"/data/bitmaps", "/data/"}, {"/data/bitmaps/", "/data/bitmaps/"}, {"x", ""}};
    for (const Case& c : cases)
        EXPECT_EQ(previewd::SourceParent(c.source), c.parent) << c.source;

    // A source ending in "/" gets its trees inside it.
    const std::string hi = root + "/hi";
    ASSERT_TRUE(WritePage(hi + "/p.tif"));
    Start({"-src", hi + "/"}, "ignore_folder view\n");
    Pass();
    EXPECT_TRUE(Exists(hi + "/view/p.tif"));
    EXPECT_EQ(previewd::proof_path, hi + "/proof");
    EXPECT_EQ(previewd::mr_ink_duct_path, hi + "/mrInkDucts");
}

TEST_F(Daemon, WalkSkipsExcludedFilesIgnoredAndDotFolders) {
    ASSERT_TRUE(WritePage(bitmaps + "/Thumbs.db"));
    ASSERT_TRUE(WritePage(bitmaps + "/Temp/a.tif"));
    ASSERT_TRUE(WritePage(bitmaps + "/deep/temp/b.tif"));
    ASSERT_TRUE(WritePage(bitmaps + "/mytemp/c.tif"));
    ASSERT_TRUE(WritePage(bitmaps + "/.hidden/d.tif"));
    ASSERT_TRUE(WritePage(bitmaps + "/.e.tif"));
    Start({}, "type .db\nignore_folder temp\n");
    Pass();
    EXPECT_FALSE(Exists(view + "/Thumbs.tif"));
    EXPECT_FALSE(Exists(view + "/Temp"));
    EXPECT_FALSE(Exists(view + "/deep/temp"));
    EXPECT_TRUE(Exists(view + "/mytemp/c.tif"));
    EXPECT_FALSE(Exists(view + "/.hidden"));
    EXPECT_TRUE(Exists(view + "/.e.tif"));
}

// A configured folder pair may be written with "\": it names the same
// two levels as with "/".
TEST_F(Daemon, IgnoredFolderPairWrittenWithBackslashes) {
    ASSERT_TRUE(WritePage(bitmaps + "/jobs/temp/a.tif"));
    ASSERT_TRUE(WritePage(bitmaps + "/other/temp/b.tif"));
    ASSERT_TRUE(WritePage(bitmaps + "/jobs/c.tif"));
    Start({}, "ignore_folder jobs\\temp\n");
    Pass();
    EXPECT_FALSE(Exists(view + "/jobs/temp"));
    EXPECT_TRUE(Exists(view + "/other/temp/b.tif"));
    EXPECT_TRUE(Exists(view + "/jobs/c.tif"));
}

TEST_F(Daemon, FileStillChangingIsMadeOnEveryPass) {
    Config("LRGSETTLETIME 3600\n");
    ASSERT_TRUE(WritePage(bitmaps + "/p.tif"));
    Start();
    Pass();
    Pass();
    EXPECT_EQ(Count(Log(), "p.tif: lowres is missing or older than high-res, re-generating"), 2u);
    EXPECT_TRUE(Exists(view + "/p.tif"));
}

TEST_F(Daemon, TheSettleTimeIsAddedWithItsSign) {
    // A file changed a minute from now, its copy two minutes from now: only
    // a settle time of minus an hour makes the file quiet, so that its newer
    // copy is kept; otherwise it is still changing and made again.
    struct Case {
        const char* settle;
        bool kept;
    };
    const Case cases[] = {{"-3600", true}, {"0", false}, {"3600", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settle);
        previewd::ResetSettings();
        Config(std::string("LRGSETTLETIME ") + c.settle + "\n");
        const std::string name = std::string("f") + c.settle + ".tif";
        ASSERT_TRUE(WritePage(bitmaps + "/" + name));
        Write(view + "/" + name, "copy");
        SetAge(bitmaps + "/" + name, -60);
        SetAge(view + "/" + name, -120);
        Start();
        Pass();
        EXPECT_EQ(Read(view + "/" + name) == "copy", c.kept);
    }
}

// Births and modification times are ordered by hand: every file is made,
// then, after a pause, its modification time is set a little before now
// (always after its birth).
class DueRules : public Daemon {
protected:
    void Settle() { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }
    void Age(const std::string& path, double ms) { SetAge(path, ms / 1000.0); }
};

TEST_F(DueRules, CopyAsNewAsItsSourceIsUpToDate) {
    ASSERT_TRUE(WritePage(bitmaps + "/p.tif"));
    Write(view + "/p.tif", "copy");
    Settle();
    SetSameTime({bitmaps + "/p.tif", view + "/p.tif"},
                fs::file_time_type::clock::now() - std::chrono::milliseconds(100));
    Start();
    Pass();
    EXPECT_EQ(Read(view + "/p.tif"), "copy");
    EXPECT_EQ(Log().find("re-generating"), std::string::npos);
}

TEST_F(DueRules, OlderCopyIsMadeAgainAndLeftoversGo) {
    ASSERT_TRUE(WritePage(bitmaps + "/p.tif"));
    Write(view + "/p.tif", "copy");
    Write(view + "/p.tmptif", "half");
    Settle();
    Age(view + "/p.tif", 200);
    Age(bitmaps + "/p.tif", 100);
    Start();
    Pass();
    EXPECT_EQ(ReadSize(view + "/p.tif").width, 24u);
    EXPECT_FALSE(Exists(view + "/p.tmptif"));
}

TEST_F(DueRules, WithBothKindsOnlyTheStaleOneIsRebuilt) {
    ASSERT_TRUE(WritePage(bitmaps + "/p.tif", {240, 240, 8, 720}));
    Write(view + "/p.tif", "tiff copy");
    Write(view + "/p.jpg", "jpeg copy");
    Settle();
    Age(view + "/p.jpg", 200);
    Age(bitmaps + "/p.tif", 150);
    Age(view + "/p.tif", 100);
    Start({"+jpeg"});
    Pass();
    EXPECT_EQ(Read(view + "/p.tif"), "tiff copy");
    const std::string jpeg = Read(view + "/p.jpg");
    ASSERT_GE(jpeg.size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>(jpeg[0]), 0xFFu);
    EXPECT_EQ(static_cast<unsigned char>(jpeg[1]), 0xD8u);
    EXPECT_NE(Log().find(view + "/p.jpg completed"), std::string::npos);
    EXPECT_EQ(Log().find(view + "/p.tif completed"), std::string::npos);
}

TEST_F(DueRules, JpegOnlyMakesNoTiff) {
    ASSERT_TRUE(WritePage(bitmaps + "/p.tif", {240, 240, 8, 720}));
    Start({"=jpeg", "+jpeg"});
    Pass();
    EXPECT_TRUE(Exists(view + "/p.jpg"));
    EXPECT_FALSE(Exists(view + "/p.tif"));
}

TEST_F(DueRules, ProofWithoutViewIsMadeOnEveryPass) {
    Config("LRGSETTLETIME 0\nVIEWRES 0\nPROOFRES 300\n");
    ASSERT_TRUE(WritePage(bitmaps + "/p.tif"));
    Start();
    Pass();
    Pass();
    EXPECT_EQ(Count(Log(), "Creating proof file(s) for " + bitmaps + "/p.tif"), 2u);
    EXPECT_EQ(ReadSize(data + "/plotdata/proof/p.tif").width, 100u);
    EXPECT_FALSE(Exists(view + "/p.tif"));
}

TEST_F(DueRules, InkDuctCopiesGoToTheirOwnTree) {
    Config("LRGSETTLETIME 0\nMR_ID_RES 36\n");
    ASSERT_TRUE(WritePage(bitmaps + "/job/p.tif"));
    Start();
    Pass();
    EXPECT_EQ(ReadSize(data + "/plotdata/mrInkDucts/job/p.tif").width, 12u);
    EXPECT_EQ(ReadSize(view + "/job/p.tif").width, 24u);
}

TEST_F(DueRules, InkDuctCopiesGoToTheTreeThatExists) {
    Config("LRGSETTLETIME 0\nMR_ID_RES 36\n");
    fs::create_directories(data + "/plotdata/MRInkDucts");
    ASSERT_TRUE(WritePage(bitmaps + "/job/p.tif"));
    Start();
    Pass();
    EXPECT_EQ(ReadSize(data + "/plotdata/MRInkDucts/job/p.tif").width, 12u);
    EXPECT_FALSE(Exists(data + "/plotdata/mrInkDucts"));
}

// A copy that fails (a page the engine cannot read, a method it does not
// have, an output folder that cannot be made, a full disk) is logged and the
// walk goes on with the file's next kind. Only the view tree decides what is
// due: a file whose view copy failed is made again on the next pass, with
// all its kinds; one whose view copy was made is not due again.
TEST_F(DueRules, AFailedCopyGoesOnToTheNextKindAndTheFileIsDueAgain) {
    Page g3;
    g3.compression = COMPRESSION_CCITTFAX3;
    ASSERT_TRUE(WritePage(root + "/good.tif"));
    const std::string good = Read(root + "/good.tif");
    struct Case {
        const char* what;
        const char* key;      // an extra plotter.cfg line
        std::string bytes;    // the page's bytes ("": a good page)
        const Page* page;     // or a page of this kind
        const char* blocked;  // the tree whose job folder is a file, or ""
        rlim_t fileSizeLimit; // during the first pass (0: none)
        bool made[3];         // by the first pass: view, proof, ink duct
        unsigned again[3];    // copies tried by the second pass
    } cases[] = {
        {"view method", "VIEWLOWMETHOD 2", "", nullptr, "", 0, {false, true, true}, {1, 1, 1}},
        {"proof method", "PROOFLOWMETHOD 7", "", nullptr, "", 0, {true, false, true}, {0, 0, 0}},
        // The engine drops the kind whose output it could not make: the
        // file's other copies are tried without it, so none is written.
        {"view folder", "", "", nullptr, "view", 0, {false, false, false}, {1, 1, 1}},
        {"ink-duct folder", "", "", nullptr, "mrInkDucts", 0, {true, true, false}, {0, 0, 0}},
        {"full disk", "", "", nullptr, "", 64, {false, false, false}, {1, 1, 1}},
        {"garbage",
         "",
         "this is not an image at all",
         nullptr,
         "",
         0,
         {false, false, false},
         {1, 1, 1}},
        {"truncated",
         "",
         good.substr(0, good.size() / 2),
         nullptr,
         "",
         0,
         {false, false, false},
         {1, 1, 1}},
        {"g3", "", "", &g3, "", 0, {false, false, false}, {1, 1, 1}},
    };
    const std::string trees[] = {"view", "proof", "mrInkDucts"};
    const char* labels[] = {"view", "proof", "mrInkDuct"};
    const unsigned widths[] = {24, 100, 12};
    const std::string page = bitmaps + "/job/p.tif";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(bitmaps);
        for (const std::string& tree : trees)
            fs::remove_all(data + "/plotdata/" + tree);
        fs::remove(root + "/prog/Logs/previewdaemon.log");
        previewd::ResetSettings();
        Config(std::string("LRGSETTLETIME 0\nPROOFRES 300\nMR_ID_RES 36\n") + c.key + "\n");
        Start();
        if (!c.bytes.empty()) {
            fs::create_directories(bitmaps + "/job");
            Write(page, c.bytes);
        } else {
            ASSERT_TRUE(c.page ? WritePage(page, *c.page) : WritePage(page));
        }
        Settle();
        Age(page, 100);
        const auto pageTime = fs::last_write_time(page);
        const std::string pageBytes = Read(page);
        const std::string block =
            *c.blocked ? data + "/plotdata/" + c.blocked + "/job" : std::string();
        if (!block.empty()) Write(block, "in the way");

        struct rlimit saved {};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
        const auto oldSignal = signal(SIGXFSZ, SIG_IGN);
        if (c.fileSizeLimit) {
            struct rlimit limit = saved;
            limit.rlim_cur = c.fileSizeLimit;
            ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
        }
        Pass();
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
        signal(SIGXFSZ, oldSignal);

        std::string log = Log();
        for (int k = 0; k < 3; ++k) {
            const std::string copy = data + "/plotdata/" + trees[k] + "/job/p.tif";
            EXPECT_EQ(Exists(copy) && !fs::is_directory(copy) && ReadSize(copy).width > 0,
                      c.made[k])
                << copy;
            // Every kind is tried, whatever became of the ones before it
            // (the log itself cannot grow on the full disk).
            if (c.fileSizeLimit == 0) {
                EXPECT_EQ(Count(log, std::string("Creating ") + labels[k] + " file(s) for " + page),
                          1u)
                    << log;
                EXPECT_EQ(Count(log, copy + " completed"), c.made[k] ? 1u : 0u) << log;
            }
        }
        if (c.fileSizeLimit == 0 && !c.made[0]) {
            EXPECT_NE(log.find("LRG error"), std::string::npos) << log;
        }

        if (!block.empty()) fs::remove(block);
        if (!c.bytes.empty() || c.page) {
            // Mended: made on the next pass like any other page.
            ASSERT_TRUE(WritePage(page));
            Age(page, 50);
        }
        const std::size_t mark = log.size();
        Pass();
        log = Log().substr(mark);
        for (int k = 0; k < 3; ++k) {
            const std::string copy = data + "/plotdata/" + trees[k] + "/job/p.tif";
            EXPECT_EQ(Count(log, std::string("Creating ") + labels[k] + " file(s) for " + page),
                      c.again[k])
                << log;
            if (c.again[k] && c.key[0] == '\0') {
                EXPECT_EQ(ReadSize(copy).width, widths[k]) << copy;
            }
            // What a failed copy left under its temporary name is gone once
            // the file's copies are tried again.
            if (c.again[k]) {
                EXPECT_FALSE(Exists(data + "/plotdata/" + trees[k] + "/job/p.tmptif"));
            }
        }
        if (c.bytes.empty() && !c.page) {
            EXPECT_EQ(fs::last_write_time(page), pageTime);
            EXPECT_EQ(Read(page), pageBytes);
        }
    }
}

// The folders of a file path are made from the top down; a level that
// cannot be made is logged and the ones below it fail as well.
TEST_F(Daemon, MakeDirectoryMakesEveryLevelAndNamesTheOnesItCannot) {
    const std::string top = root + "/md";
    previewd::makeDirectory(top + "/a/b/c/f.tif");
    EXPECT_TRUE(fs::is_directory(top + "/a/b/c"));
    EXPECT_FALSE(Exists(top + "/a/b/c/f.tif"));
    Write(top + "/x", "a file in the way");
    previewd::makeDirectory(top + "/x/y/f.tif");
    const std::string log = Log();
    // The file itself is already there: only the level below it is named.
    EXPECT_EQ(log.find("creating " + top + "/x\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("creating " + top + "/x/y\r\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("creating " + top + "/a"), std::string::npos) << log;
}

TEST_F(Daemon, OrphanRemover) {
    struct Case {
        const char* ini;
        std::vector<std::string> sources; // below bitmaps
        std::vector<std::string> copies;  // below view
        std::vector<std::string> kept;
        std::vector<std::string> gone;
    } cases[] = {
        // Age 0: a copy without source goes at once, and its emptied folder.
        {"orphanage 0\n",
         {"live/a.tif"},
         {"live/a.tif", "live/b.tif", "dead/x.tif"},
         {"live/a.tif", ""},
         {"live/b.tif", "dead/x.tif", "dead"}},
        // Young copies stay, and so does their folder.
        {"orphanage 1\n", {}, {"dead/x.tif"}, {"dead/x.tif"}, {}},
        // A copy is kept by a high-res file of its name with ".tif" (in any
        // case); copies of sources with other extensions are orphans.
        {"orphanage 0\n",
         {"page.pgb", "page.ps", "p2.tif", "P3.TIF"},
         {"page.tif", "page.ps.tif", "p2.jpg", "p2.tmptif", "p3.jpg"},
         {"p2.jpg", "p2.tmptif", "p3.jpg"},
         {"page.tif", "page.ps.tif"}},
        // The view folder itself stays when emptied.
        {"orphanage 0\n", {}, {"x.tif"}, {""}, {"x.tif"}},
        // An age past what 64 bits of file time hold keeps copies for ever; a
        // hugely negative one removes them at once, as any negative age does.
        // (10600000 days fit; added to a copy's time they do not.)
        {"orphanage 10600000\n", {}, {"dead/x.tif"}, {"dead/x.tif"}, {}},
        {"orphanage 20000000\n", {}, {"dead/x.tif"}, {"dead/x.tif"}, {}},
        {"orphanage 2147483647\n", {}, {"dead/x.tif"}, {"dead/x.tif"}, {}},
        {"orphanage -2147483648\n", {}, {"dead/x.tif"}, {""}, {"dead/x.tif", "dead"}},
    };
    for (const Case& c : cases) {
        fs::remove_all(bitmaps);
        fs::remove_all(view);
        fs::create_directories(bitmaps);
        for (const std::string& s : c.sources)
            Write(bitmaps + "/" + s, "source");
        for (const std::string& copy : c.copies)
            Write(view + "/" + copy, "copy");
        previewd::ResetSettings();
        Config("LRGSETTLETIME 3600\nVIEWRES 0\n");
        Start({}, c.ini);
        Pass();
        for (const std::string& k : c.kept)
            EXPECT_TRUE(Exists(view + "/" + k)) << c.ini << k;
        for (const std::string& g : c.gone)
            EXPECT_FALSE(Exists(view + "/" + g)) << c.ini << g;
    }
}

// Each copy is judged against the source as it is when the walk comes to
// it: a high-res file that appears while the walk is busy elsewhere keeps
// its copy. The walk is held at the end of a sub-folder (the removal of an
// emptied folder takes the tree lock) while the high-res files appear.
TEST_F(Daemon, OrphanRemoverJudgesEachCopyWhenItComesToIt) {
    Write(view + "/w/o.tif", "copy");
    std::vector<std::string> after; // copies the walk reaches after "w"
    for (int i = 0; after.size() < 2 && i < 64; ++i) {
        Write(view + "/k" + std::to_string(i) + ".tif", "copy");
        after.clear();
        bool seen = false;
        for (const fs::directory_entry& e : fs::directory_iterator(view)) {
            const std::string name = e.path().filename().string();
            if (seen) after.push_back(name);
            seen = seen || name == "w";
        }
    }
    ASSERT_FALSE(after.empty());
    std::unique_lock<std::mutex> tree(previewd::TreeLock());
    previewd::LaunchOrphanageThread(bitmaps, view, 0);
    const uint64_t until = plat::tick_count64() + 30000;
    while (Exists(view + "/w/o.tif") && plat::tick_count64() < until)
        plat::sleep_ms(5);
    ASSERT_FALSE(Exists(view + "/w/o.tif"));
    for (const fs::directory_entry& e : fs::directory_iterator(view))
        if (e.path().filename() != "w")
            Write(bitmaps + "/" + e.path().filename().string(), "source");
    tree.unlock();
    ASSERT_TRUE(previewd::WaitOrphanRemover(30000));
    for (const std::string& name : after)
        EXPECT_TRUE(Exists(view + "/" + name)) << name;
}

// A folder linked into the view tree is neither walked nor deleted: the
// copies it leads to stay, with or without their high-res file, and so does
// the link; a plain folder beside it is walked.
TEST_F(Daemon, OrphanRemoverLeavesALinkedFolderAlone) {
    struct Case {
        std::string copy; // in the linked folder
        bool hasSource;   // below bitmaps/link
    } cases[] = {
        {"a.tif", true},
        {"b.tif", false},
    };
    for (const Case& c : cases) {
        const std::string target = root + "/elsewhere_" + c.copy;
        fs::remove_all(bitmaps);
        fs::remove(view + "/link");
        Write(target + "/" + c.copy, "copy");
        Write(view + "/plain/" + c.copy, "copy");
        if (c.hasSource) Write(bitmaps + "/link/" + c.copy, "source");
        fs::create_directory_symlink(target, view + "/link");
        previewd::LaunchOrphanageThread(bitmaps, view, 0);
        ASSERT_TRUE(previewd::WaitOrphanRemover(30000));
        EXPECT_TRUE(Exists(target + "/" + c.copy)) << c.copy;
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(view + "/link"))) << c.copy;
        EXPECT_FALSE(Exists(view + "/plain/" + c.copy)) << c.copy;
    }
}

// ---- the program ------------------------------------------------------------------

struct Outcome {
    int status = -1;
    std::string log, err;
};

class Program : public ::testing::Test {
protected:
    void SetUp() override {
        root = platetest::MakeTempFolder("previewd_prog");
        fs::create_directories(root + "/prog");
        fs::create_directories(root + "/home");
        fs::create_directories(root + "/D/plotdata/bitmaps");
        fs::copy_file(std::string(std::getenv("PLATE_BIN_DIR")) + "/previewd",
                      root + "/prog/previewd");
        Write(root + "/home/plotter.cfg", "LRGSETTLETIME 0\n");
        Write(root + "/prog/previewd.ini", "sleep_between_scans 0.2\n");
    }
    // Runs the program until it exits or `until` appears in its log
    // (bounded), then ends it.
    Outcome Start(const std::vector<std::string>& args, bool withDataDir,
                  const std::string& until) {
        const pid_t pid = fork();
        if (pid == 0) {
            if (withDataDir)
                setenv("PLOTDATADIR", (root + "/D").c_str(), 1);
            else
                unsetenv("PLOTDATADIR");
            setenv("PLOTHOME", (root + "/home").c_str(), 1);
            FILE* out = std::freopen((root + "/out").c_str(), "w", stdout);
            FILE* err = std::freopen((root + "/err").c_str(), "w", stderr);
            (void)out;
            (void)err;
            std::vector<char*> argv{const_cast<char*>("previewd")};
            for (const std::string& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv((root + "/prog/previewd").c_str(), argv.data());
            _exit(127);
        }
        Outcome run;
        int status = 0;
        bool ended = false;
        for (int i = 0; i < 600 && !ended; ++i) {
            if (waitpid(pid, &status, WNOHANG) == pid) {
                ended = true;
                break;
            }
            if (!until.empty() && Read(LogPath()).find(until) != std::string::npos) break;
            platetest_sleep();
        }
        if (!ended) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        } else {
            run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -2;
        }
        run.log = Read(LogPath());
        run.err = Read(root + "/err");
        return run;
    }
    static void platetest_sleep() { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }
    std::string LogPath() const { return root + "/prog/Logs/previewdaemon.log"; }
    std::string root;
};

TEST_F(Program, ScansTheDataFolderForEver) {
    ASSERT_TRUE(WritePage(root + "/D/plotdata/bitmaps/job7/p1.tif"));
    const Outcome run = Start({}, true, "completed");
    EXPECT_EQ(run.status, -1) << "the daemon ends only when it is ended";
    EXPECT_TRUE(Exists(root + "/D/plotdata/view/job7/p1.tif")) << run.log;
    EXPECT_NE(run.log.find("LOW RES GENERATOR V2.1.0.4 - May 2004"), std::string::npos);
    // Lines end in CR LF in the file.
    EXPECT_NE(run.log.find("Using VIEWRES 72\r\n"), std::string::npos) << run.log;
}

// The engine's own lines say why a copy failed, in the daemon's log.
TEST_F(Program, AFailedCopyLogsTheEngineCause) {
    Write(root + "/D/plotdata/bitmaps/job/p.tif", "this is not an image at all");
    const Outcome run = Start({}, true, "===================");
    for (const char* line : {"LRSstart() - aok = ( (LRSband *)NULL != bandP)=FALSE",
                             "LRSstart() - aok = (*(BandFuncP->InitBand))( bandP)=FALSE",
                             ": LRSstart failed\r\n", "LRG error"})
        EXPECT_NE(run.log.find(line), std::string::npos) << line << "\n" << run.log;
}

TEST_F(Program, StartErrors) {
    struct Case {
        std::vector<std::string> args;
        bool dataDir;
        const char* logged;
        const char* box;
    } cases[] = {
        {{"folder"}, true, "Usage: [-src <srcpath>]", nullptr},
        {{"-jq"}, true, "       -jq quality", nullptr},
        {{},
         false,
         "PLOTDATADIR variable not installed",
         "[PREVIEWdaemon] PLOTDATADIR variable not installed"},
    };
    for (const Case& c : cases) {
        const Outcome run = Start(c.args, c.dataDir, "");
        EXPECT_EQ(run.status, 255) << c.logged;
        EXPECT_NE(run.log.find(c.logged), std::string::npos) << run.log;
        if (c.box) {
            EXPECT_NE(run.err.find(c.box), std::string::npos) << run.err;
        }
        fs::remove_all(root + "/prog/Logs");
    }
}

} // namespace
