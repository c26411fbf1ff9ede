// The Spreader program against the stand-in engine's side of its pipe:
// start-up and balancing, the engine's questions, the ways it stops, and a
// second instance.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/named.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "platetest/temp.h"
#include "spoolcfg/dataset.h"
#include "spoolcfg/editor_start.h"
#include "spoolcfg/engine_files.h"
#include "spoolcfg/files.h"
#include "spreader_face.h"
#include "wire.h"
#include "platform/pipe.h"

namespace fs = std::filesystem;
using spoolengine::SpreaderFace;
using spoolengine::SpreaderJob;

namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The configuration the editor would write for a Spreader input queue "In"
// (queue 0) balancing over "PlateA" and "PlateB" (queues 1 and 2).
struct Configuration {
    std::string queues, prefs, apps;
};

Configuration MakeConfiguration(const std::string& home) {
    spoolcfg::QueueTables tables;
    tables.spreaders.resize(1);
    tables.spreaders[0].name = "In";
    tables.spreaders[0].hotDir = home + "/Hot Folders/In";
    tables.spreaders[0].members[0] = tables.spreaders[0].members[1] = true;
    tables.outputs.resize(2);
    tables.outputs[0].name = "PlateA";
    tables.outputs[0].hotDir = home + "/Hot Folders/PlateA";
    tables.outputs[1].name = "PlateB";
    tables.outputs[1].hotDir = home + "/Hot Folders/PlateB";
    spoolcfg::AppTables apps;
    apps.apps[0].used = true;
    apps.apps[0].path = home + "/System/tool";
    // The balancing rules are written out by hand, with the Spreader's
    // defaults for the rules; EditorMadeLayoutsMoveOnlyTheInputQueuesJobs
    // runs on files the editor itself saved.
    const std::string prefs = "QUEUE_GROUP 0\r\n"
                              "QUEUE_GROUP_ENABLED 1\r\n"
                              "INPUT_QUEUE 0\r\n"
                              "OUTPUT_QUEUE 1\r\n"
                              "OUTPUT_QUEUE 2\r\n";
    return {spoolcfg::FormatQueues(tables), prefs, spoolcfg::FormatApps(apps)};
}

// A file-time count a minute before now.
uint64_t ArrivedAMinuteAgo() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const uint64_t secs = uint64_t(std::chrono::duration_cast<std::chrono::seconds>(now).count());
    return (secs + 11644473600ull - 60) * 10000000ull;
}

class SpreaderProgram : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = platetest::MakeTempFolder("spreader");
        const Configuration cfg = MakeConfiguration(home_);
        Write("Queues.cfg", cfg.queues);
        Write("SPPrefs.cfg", cfg.prefs);
        Write("Applications.cfg", cfg.apps);
        face_.queues = {{"In"}, {"PlateA"}, {"PlateB"}};
    }
    void TearDown() override {
        face_.break_pipe();
        for (auto& p : {spreader_, second_})
            if (p && plat::wait(*p, 10000) != plat::kWaitObject0) p->terminate(99);
        fs::remove_all(home_);
    }

    void Write(const std::string& name, const std::string& text) {
        std::ofstream(home_ + "/" + name, std::ios::binary) << text;
    }
    std::string Log() { return ReadFile(home_ + "/SPLogfile.log"); }

    std::shared_ptr<plat::ProcessHandle>
    Start(const std::string& program, const std::string& waitMs = "20", bool withHome = true) {
        plat::ProcessOptions opt;
        if (withHome) opt.environment.push_back("PLATE_SPOOL_HOME=" + home_);
        if (!waitMs.empty()) opt.environment.push_back("PLATE_SPREADER_WAIT_MS=" + waitMs);
        auto p = plat::start_process({program}, opt);
        EXPECT_TRUE(p) << program;
        return p;
    }
    static std::string Program() {
        const char* bin = std::getenv("PLATE_BIN_DIR");
        return std::string(bin ? bin : ".") + "/Spreader";
    }
    void StartAndConnect(const std::string& waitMs = "20") {
        spreader_ = Start(Program(), waitMs);
        ASSERT_TRUE(spreader_);
        ASSERT_TRUE(face_.connect(20000));
    }
    uint32_t ExitCode(const std::shared_ptr<plat::ProcessHandle>& p) {
        EXPECT_EQ(plat::wait(*p, 20000), plat::kWaitObject0);
        return p->exit_code();
    }
    // Five equal jobs waiting in "In".
    void FiveJobs() {
        const uint64_t arrival = ArrivedAMinuteAgo();
        for (int id = 1; id <= 5; ++id) {
            SpreaderJob j;
            j.id = id;
            j.queue = 0;
            j.name = "j" + std::to_string(id) + ".tif";
            j.arrival = arrival;
            face_.jobs.push_back(j);
        }
    }
    bool Got(const std::string& text) const {
        const auto& r = face_.received();
        return std::find(r.begin(), r.end(), text) != r.end();
    }
    // The texts received with one of the given class/code prefixes.
    std::vector<std::string> Only(const std::vector<std::string>& prefixes) const {
        std::vector<std::string> out;
        for (const std::string& t : face_.received())
            for (const std::string& p : prefixes)
                if (t.rfind(p, 0) == 0) out.push_back(t);
        return out;
    }

    std::string home_;
    SpreaderFace face_;
    std::shared_ptr<plat::ProcessHandle> spreader_, second_;
};

TEST_F(SpreaderProgram, BalancesFourJobsAndStopsOnQuit) {
    FiveJobs();
    StartAndConnect();
    ASSERT_TRUE(face_.announce());
    ASSERT_TRUE(face_.pump(20000, [&] { return Got("0;11;7;-65532;;"); }));
    face_.pump(300);
    ASSERT_FALSE(face_.received().empty());
    EXPECT_EQ(face_.received().front(), "3;32;7;0;;");

    const std::string notice =
        "1;20;7;0;Turning SP Errors OFF in Spooler;Turning SP Errors OFF in Spooler";
    const std::vector<std::string> expected = {
        notice, "0;13;7;65537;;", "0;11;7;-65535;;", notice, "0;13;7;131074;;", "0;11;7;-65534;;",
        notice, "0;13;7;65539;;", "0;11;7;-65533;;", notice, "0;13;7;131076;;", "0;11;7;-65532;;"};
    EXPECT_EQ(Only({"1;20;", "0;13;", "0;11;"}), expected);
    // Job 5 stays in "In" until a place frees.
    EXPECT_EQ(face_.job(5)->queue, 0);

    ASSERT_TRUE(face_.send("3;5;2;0;;"));
    EXPECT_EQ(ExitCode(spreader_), 0u);

    const std::string log = Log();
    EXPECT_EQ(log.rfind("Spreader Logfile\r\n=====================\r\n\r\nDate: ", 0), 0u) << log;
    EXPECT_TRUE(std::regex_search(
        log, std::regex("^Spreader Logfile\r\n=+\r\n\r\nDate: \\d\\d/\\d\\d/\\d{4}\\.    "
                        "Time: \\d\\d:\\d\\d\r\n\r\nVersion ")))
        << log;
    EXPECT_NE(log.find("\r\n\r\nVersion "), std::string::npos);

    const std::string groups = ReadFile(home_ + "/JobGroups");
    ASSERT_TRUE(fs::exists(home_ + "/JobGroups"));
    for (std::size_t i = 0; i < groups.size(); ++i) {
        if (groups[i] == '\n') {
            EXPECT_TRUE(i > 0 && groups[i - 1] == '\r') << groups;
        }
    }
}

TEST_F(SpreaderProgram, AnswersTheEnginesQuestions) {
    // Nothing to balance: "In" is empty, job 3 waits in PlateA and job 6
    // prints in PlateB.
    SpreaderJob j3;
    j3.id = 3;
    j3.queue = 1;
    j3.name = "j3.tif";
    j3.arrival = ArrivedAMinuteAgo();
    SpreaderJob j6 = j3;
    j6.id = 6;
    j6.queue = 2;
    j6.name = "j6.tif";
    j6.status = 2;
    face_.jobs = {j3, j6};
    StartAndConnect();
    ASSERT_TRUE(face_.announce());
    ASSERT_TRUE(face_.pump(20000, [&] { return Got("3;32;7;0;;"); }));
    face_.pump(300);

    struct Case {
        std::string question;
        std::vector<std::string> answers;
    } cases[] = {
        // A move of a job it does not know is accepted as asked.
        {"0;48;2;65635;;", {"0;13;7;65635;;"}},
        // A split of a known, unfinished job is refused.
        {"0;38;2;0;3::1::2::1::1::1::2::2::2::0;",
         {"1;20;7;0;Job 3, file \"j3.tif\" Spreader Split denied Err -1;Split job failed",
          "0;54;7;3;;"}},
        // Removing a waiting job is accepted, one that prints refused.
        {"0;49;2;0;" + spoolengine::spreader_entry_line(j3) + ";", {"0;10;7;3;;"}},
        {"0;49;2;0;" + spoolengine::spreader_entry_line(j6) + ";", {"0;51;7;6;;"}},
        // A reorder of a job that may not be moved gets no answer: the next
        // text is the answer to the question after it.
        {"0;53;2;-65530;;", {}},
    };
    for (const Case& c : cases) {
        const std::size_t before = face_.received().size();
        ASSERT_TRUE(face_.send(c.question));
        ASSERT_TRUE(face_.send("0;48;2;65636;;"));
        ASSERT_TRUE(face_.pump(10000, [&] { return Got("0;13;7;65636;;"); })) << c.question;
        std::vector<std::string> got(face_.received().begin() + long(before),
                                     face_.received().end());
        got.erase(std::remove_if(got.begin(), got.end(),
                                 [](const std::string& t) {
                                     return t == "0;13;7;65636;;" || t == "3;32;7;0;;";
                                 }),
                  got.end());
        EXPECT_EQ(got, c.answers) << c.question;
        face_.forget_received();
    }
    ASSERT_TRUE(face_.send("3;5;2;0;;"));
    EXPECT_EQ(ExitCode(spreader_), 0u);
}

TEST_F(SpreaderProgram, WorldWithoutItsEndIsBalancedAfterTheLooks) {
    FiveJobs();
    face_.send_world_end = false;
    StartAndConnect();
    ASSERT_TRUE(face_.announce());
    ASSERT_TRUE(face_.pump(20000, [&] { return Got("0;13;7;65537;;"); }));
    ASSERT_TRUE(face_.send("3;5;2;0;;"));
    EXPECT_EQ(ExitCode(spreader_), 0u);
}

TEST_F(SpreaderProgram, EndsWhenTheEnginesEndBreaks) {
    FiveJobs();
    StartAndConnect();
    ASSERT_TRUE(face_.announce());
    ASSERT_TRUE(face_.pump(20000, [&] { return Got("3;32;7;0;;"); }));
    face_.break_pipe();
    EXPECT_EQ(ExitCode(spreader_), 0u);
}

TEST_F(SpreaderProgram, GivesUpWithoutTheReadyMessage) {
    StartAndConnect();
    EXPECT_EQ(ExitCode(spreader_), 1u);
    EXPECT_NE(Log().find("Spooler not responding - exiting. Error: -309"), std::string::npos);
    EXPECT_TRUE(face_.received().empty());
}

TEST_F(SpreaderProgram, CloseDownEventEndsTheWaitAtOnce) {
    // Default waits (60 looks of a second): the signalled event ends them.
    auto closeDown = plat::NamedEvent::create("The Close Down Signal Event", false, true);
    ASSERT_TRUE(closeDown);
    spreader_ = Start(Program(), "");
    ASSERT_TRUE(spreader_);
    EXPECT_EQ(ExitCode(spreader_), 1u);
    EXPECT_NE(Log().find("Spooler not responding - exiting. Error: -309"), std::string::npos);
}

TEST_F(SpreaderProgram, SecondInstanceLeavesTheLogAlone) {
    StartAndConnect();
    ASSERT_TRUE(face_.announce());
    ASSERT_TRUE(face_.pump(20000, [&] { return Got("3;32;7;0;;"); }));
    const std::string before = Log();
    second_ = Start(Program());
    ASSERT_TRUE(second_);
    EXPECT_EQ(ExitCode(second_), 0u);
    face_.pump(100);
    EXPECT_EQ(Log().substr(0, before.size()), before);
    ASSERT_TRUE(face_.send("3;5;2;0;;"));
    EXPECT_EQ(ExitCode(spreader_), 0u);
    const std::string log = Log();
    std::size_t headers = 0;
    for (std::size_t at = log.find("Spreader Logfile"); at != std::string::npos;
         at = log.find("Spreader Logfile", at + 1))
        ++headers;
    EXPECT_EQ(headers, 1u);
}

TEST_F(SpreaderProgram, RunsFromTheSystemFolderOfItsHome) {
    fs::create_directories(home_ + "/System");
    const std::string copy = home_ + "/System/Spreader";
    fs::copy_file(Program(), copy);
    spreader_ = Start(copy, "20", false);
    ASSERT_TRUE(spreader_);
    ASSERT_TRUE(face_.connect(20000));
    ASSERT_TRUE(face_.announce());
    ASSERT_TRUE(face_.pump(20000, [&] { return Got("3;32;7;0;;"); }));
    ASSERT_TRUE(face_.send("3;5;2;0;;"));
    EXPECT_EQ(ExitCode(spreader_), 0u);
    EXPECT_EQ(Log().rfind("Spreader Logfile", 0), 0u);
}

// The program `Engine` without a console, its Spreader side driven by its
// scenario file, against the program `Spreader`.
class SpreaderAndEngine : public SpreaderProgram {
protected:
    // Five equal jobs waiting in "In", written as the editor writes engine.q.
    void FiveJobsOnDisk() {
        fs::create_directories(home_ + "/queue");
        std::vector<spoolcfg::EngineEntry> entries;
        for (int id = 1; id <= 5; ++id)
            entries.push_back({id, 0, "j" + std::to_string(id) + ".tif", 10, 1, 0, ""});
        Write("queue/engine.q", spoolcfg::FormatEngineQueue(entries));
    }
    std::shared_ptr<plat::ProcessHandle> StartEngine(const std::string& scenario) {
        Write("scenario.txt", scenario);
        plat::ProcessOptions opt;
        opt.environment = {
            "PLATE_SPOOL_HOME=" + home_, "PLATE_SIM_ENGINE_SCRIPT=" + home_ + "/scenario.txt",
            "PLATE_SIM_ENGINE_RECORD=" + home_ + "/record.txt", "PLATE_SIM_ENGINE_EXPECT_MS=20000"};
        const char* bin = std::getenv("PLATE_BIN_DIR");
        auto p = plat::start_process({std::string(bin ? bin : ".") + "/Engine", "noconsole"}, opt);
        EXPECT_TRUE(p);
        return p;
    }
    // The engine first, then the Spreader. The Spreader looks for the
    // engine's ready message a fixed number of times (60 short looks under
    // the tests' waits) from the moment its pipe is open; an engine already
    // running connects and announces itself as soon as that pipe exists,
    // while one started after the Spreader may still be loading when the
    // looks run out on a busy machine. The engine waits for the Spreader's
    // pipe as long as it waits for anything.
    void StartEngineThenSpreader(const std::string& scenario) {
        engine_ = StartEngine(scenario);
        ASSERT_TRUE(engine_);
        spreader_ = Start(Program());
        ASSERT_TRUE(spreader_);
    }
    std::vector<std::string> Record() {
        std::vector<std::string> lines;
        std::istringstream in(ReadFile(home_ + "/record.txt"));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    void TearDown() override {
        if (engine_ && plat::wait(*engine_, 10000) != plat::kWaitObject0) engine_->terminate(99);
        SpreaderProgram::TearDown();
    }
    std::shared_ptr<plat::ProcessHandle> engine_;
};

TEST_F(SpreaderAndEngine, ScenarioStepsDriveTheSpreader) {
    struct Case {
        const char* what;
        std::string scenario;
        uint32_t spreaderExit;
        std::vector<std::string> recorded; // in this order, others between
        std::vector<std::string> never;
    } cases[] = {
        {"a suspended engine gets no moves until it resumes",
         "spreader\nsp suspend\nsp expect 3;32\nsp absent 0;13 1500\nsp resume\n"
         "sp expect 0;13;65537\nsp expect 0;11;-65535\nsp quit\nsp wait\n",
         0,
         {"sp-note connected", "sp send 3;4;2;0;;", "sp send 0;65;2;0;;", "sp recv 3;32;7;0;;",
          "sp send 0;66;2;0;;", "sp recv 0;13;7;65537;;", "sp recv 0;11;7;-65535;;",
          "sp send 3;5;2;0;;", "sp note the Spreader's end closed", "sp-note done"},
         {"sp-unexpected"}},
        {"without the world's end the jobs are balanced all the same",
         "spnoend\nsp expect 0;13;65537\nsp quit\nsp wait\n",
         0,
         {"sp recv 3;32;7;0;;", "sp recv 0;13;7;65537;;", "sp-note done"},
         {"sp send 0;43;2;0;;"}},
        {"a broken pipe ends the Spreader",
         "spreader\nsp expect 3;32\nsp drop\n",
         0,
         {"sp recv 3;32;7;0;;", "sp-note done"},
         {}},
        {"without the ready message the Spreader gives up",
         "spnoready\nspreader\nsp wait\n",
         1,
         {"sp-note connected", "sp note the Spreader's end closed", "sp-note done"},
         {"sp send 3;4;2;0;;", "sp recv"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(home_ + "/record.txt");
        fs::remove(home_ + "/SPLogfile.log");
        FiveJobsOnDisk();
        StartEngineThenSpreader(c.scenario);
        EXPECT_EQ(ExitCode(engine_), 0u);
        EXPECT_EQ(ExitCode(spreader_), c.spreaderExit);
        const std::vector<std::string> record = Record();
        auto at = record.begin();
        for (const std::string& line : c.recorded) {
            at = std::find(at, record.end(), line);
            ASSERT_NE(at, record.end()) << "missing or out of order: " << line;
        }
        for (const std::string& bad : c.never)
            for (const std::string& line : record)
                EXPECT_NE(line.rfind(bad, 0), 0u) << line;
        engine_.reset();
        spreader_.reset();
    }
}

// The editor's own files, saved through its data set, for the layouts that
// once went wrong: the input queue first; three outputs with the group on
// two of them; a queue line added to Queues.cfg by hand and the files
// rewritten by the editor's update. The Spreader moves the input queue's
// jobs, and only those, to the group's members.
TEST_F(SpreaderAndEngine, EditorMadeLayoutsMoveOnlyTheInputQueuesJobs) {
    struct Layout {
        const char* what;
        std::vector<std::string> outputs;
        std::vector<int> members; // output positions of the group
        bool queueAddedByHand;
    } layouts[] = {
        {"the input queue first, a group on both outputs", {"PlateA", "PlateB"}, {0, 1}, false},
        {"three outputs, the group on two", {"PlateA", "PlateB", "PlateC"}, {0, 1}, false},
        {"a queue added by hand", {"PlateA", "PlateB"}, {0, 1}, true},
    };
    for (const Layout& l : layouts) {
        SCOPED_TRACE(l.what);
        for (const char* name : {"record.txt", "SPLogfile.log", "JobGroups", "SPPrefs.cfg"})
            fs::remove(home_ + "/" + name);
        {
            spoolcfg::DataSet data(home_);
            data.tables = {};
            data.apps = {};
            data.tables.spreaders.resize(1);
            data.tables.spreaders[0].name = "In";
            data.tables.spreaders[0].hotDir = home_ + "/Hot Folders/In";
            for (const std::string& name : l.outputs) {
                spoolcfg::OutputQueue q;
                q.name = name;
                q.hotDir = home_ + "/Hot Folders/" + name;
                q.noProcesses = true;
                data.tables.outputs.push_back(q);
            }
            for (int m : l.members)
                data.tables.spreaders[0].members[std::size_t(m)] = true;
            ASSERT_TRUE(data.StoreSetup());
        }
        if (l.queueAddedByHand) {
            std::ofstream(home_ + "/Queues.cfg", std::ios::binary | std::ios::app)
                << "Proof::0::" << home_ << "/Hot Folders/Proof::202:: ::-3::4::1\r\n";
            spoolcfg::DataSet data(home_);
            ASSERT_EQ(spoolcfg::UpdateConfiguration(data), 0);
            ASSERT_EQ(data.tables.outputs.size(), 3u);
            EXPECT_EQ(data.tables.spreaders[0].MemberCount(), 2);
        }
        // Five jobs in "In" (queue 0); three in the last queue when it is no
        // member of the group (PlateC, or the queue added by hand).
        const int last = int(l.outputs.size()) + (l.queueAddedByHand ? 1 : 0);
        const bool lastOutside = last > int(l.members.size());
        fs::create_directories(home_ + "/queue");
        std::vector<spoolcfg::EngineEntry> entries;
        for (int id = 1; id <= 5; ++id)
            entries.push_back({id, 0, "j" + std::to_string(id) + ".tif", 10, 1, 0, ""});
        for (int id = 6; lastOutside && id <= 8; ++id)
            entries.push_back({id, last, "c" + std::to_string(id) + ".tif", 10, 1, 0, ""});
        Write("queue/engine.q", spoolcfg::FormatEngineQueue(entries));

        StartEngineThenSpreader("spreader\nsp expect 0;11;-65532\nsp quit\nsp wait\n");
        EXPECT_EQ(ExitCode(engine_), 0u);
        EXPECT_EQ(ExitCode(spreader_), 0u) << Log();
        std::vector<std::pair<int, int>> moves; // (job, destination queue)
        for (const std::string& line : Record()) {
            const std::string prefix = "sp recv 0;13;7;";
            if (line.rfind(prefix, 0) != 0) continue;
            const long value = std::stol(line.substr(prefix.size()));
            moves.emplace_back(int(value & 0xFFFF), int(value >> 16));
        }
        const std::vector<std::pair<int, int>> expected = {{1, 1}, {2, 2}, {3, 1}, {4, 2}};
        EXPECT_EQ(moves, expected) << Log();
        engine_.reset();
        spreader_.reset();
    }
}

TEST_F(SpreaderAndEngine, BadSpreaderStepsAreRefused) {
    const char* bad[] = {"sp send\n", "sp expect three\n", "sp absent 0;13\n", "sp sleep soon\n",
                         "sp jump\n"};
    for (const char* scenario : bad) {
        SCOPED_TRACE(scenario);
        fs::remove(home_ + "/record.txt");
        engine_ = StartEngine(scenario);
        ASSERT_TRUE(engine_);
        EXPECT_EQ(ExitCode(engine_), 2u);
        const std::vector<std::string> record = Record();
        EXPECT_TRUE(std::any_of(record.begin(), record.end(), [](const std::string& l) {
            return l.rfind("note bad scenario: line 1: ", 0) == 0;
        }));
        engine_.reset();
    }
}

TEST_F(SpreaderAndEngine, BesideAConsoleBothSidesRun) {
    struct Case {
        const char* what;
        std::string scenario;
        uint32_t engineExit;
        std::string recorded;
    } cases[] = {
        {"the Spreader's side balances and quits", "sp expect 0;13;65537\nsp quit\nsp wait\n", 0,
         "sp recv 0;13;7;65537;;"},
        {"a Spreader step that fails shows in the engine's exit", "sp expect 0;99\nsp quit\n", 3,
         "sp-expect-timeout 0;99"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(home_ + "/record.txt");
        FiveJobsOnDisk();
        auto server = plat::NamedPipe::create_server("\\\\.\\pipe\\Spooler Viewer Pipe", 1);
        ASSERT_TRUE(server);
        spoolengine::Wire console(std::move(server));
        Write("scenario.txt", c.scenario);
        plat::ProcessOptions opt;
        opt.environment = {"PLATE_SPOOL_HOME=" + home_,
                           "PLATE_SIM_ENGINE_SCRIPT=" + home_ + "/scenario.txt",
                           "PLATE_SIM_ENGINE_RECORD=" + home_ + "/record.txt",
                           "PLATE_SIM_ENGINE_EXPECT_MS=3000", "PLATE_SIM_ENGINE_WAIT_MS=50"};
        const char* bin = std::getenv("PLATE_BIN_DIR");
        engine_ = plat::start_process({std::string(bin ? bin : ".") + "/Engine"}, opt);
        ASSERT_TRUE(engine_);
        // The Spreader after the engine, as in StartEngineThenSpreader.
        spreader_ = Start(Program());
        ASSERT_TRUE(spreader_);
        // The console hears the engine's ready message while the Spreader's
        // side runs.
        std::vector<std::string> texts;
        for (int i = 0; i < 200 && texts.empty(); ++i)
            console.receive(50, texts);
        ASSERT_FALSE(texts.empty());
        EXPECT_EQ(texts.front(), "3;4;2;0;;");
        EXPECT_EQ(ExitCode(spreader_), 0u);
        // The console's end closes: the engine ends, its Spreader side with it.
        console.close();
        EXPECT_EQ(ExitCode(engine_), c.engineExit);
        const std::vector<std::string> record = Record();
        EXPECT_NE(std::find(record.begin(), record.end(), c.recorded), record.end());
        engine_.reset();
        spreader_.reset();
    }
}

} // namespace
