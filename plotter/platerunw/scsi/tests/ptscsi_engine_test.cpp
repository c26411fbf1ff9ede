// The SCSI command layer against the simulated plate engine (program
// scsiengine): what the engine records of each command, the raster it
// captures, its sense data (also as sg3-utils decode it) and its knobs.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/named.h"
#include "platform/process.h"
#include "platform/scsi.h"
#include "platform/sync.h"
#include "ptscsi_fixture.h"
#include "scsiengine/engine_process.h"

namespace fs = std::filesystem;
using namespace pttest;

namespace {

using Event = scsiengine::RecordEvent;

// The expected CDB strings are written in capitals, so recorded text passes through here before it
// is compared. The cast matters because std::toupper is undefined for negative char values.
std::string upper(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Turns "70 00 09" into three bytes by splitting at white space. Empty text gives an empty vector,
// and a token that is not hexadecimal makes std::stoul throw.
std::vector<uint8_t> bytes_of(const std::string& hex_text) {
    std::vector<uint8_t> out;
    std::istringstream in(hex_text);
    std::string b;
    while (in >> b)
        out.push_back(static_cast<uint8_t>(std::stoul(b, nullptr, 16)));
    return out;
}

// Runs a program with arguments (no shell) and returns what it printed.
std::string run_program(const std::vector<std::string>& argv, int* status = nullptr) {
    // One pipe takes both standard output and standard error of the child, so a tool's error
    // message shows up in the returned text too.
    int fds[2];
    if (::pipe(fds) != 0) return {};
    const pid_t pid = ::fork();
    // The child leaves only through execvp or _exit: returning would run the rest of the tests a
    // second time, and exit would run the parent's exit handlers. 127 stands for a program that
    // could not be started.
    if (pid == 0) {
        ::dup2(fds[1], 1);
        ::dup2(fds[1], 2);
        ::close(fds[0]);
        ::close(fds[1]);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        // execvp finds the end of the arguments by this null pointer. The other pointers lead into
        // argv's strings, which outlive the call.
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    // Reads until every write end is closed, which is why the parent gives up its own just before.
    // Reading comes ahead of waitpid because a child that fills the pipe would otherwise block and
    // never exit.
    while ((n = ::read(fds[0], buf, sizeof(buf))) > 0)
        out.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int st = 0;
    ::waitpid(pid, &st, 0);
    // This is the raw wait status, to be taken apart with WIFEXITED and WEXITSTATUS, not the exit
    // code itself.
    if (status) *status = st;
    return out;
}

bool have_program(const char* name) {
    for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"})
        if (::access((std::string(dir) + "/" + name).c_str(), X_OK) == 0) return true;
    return false;
}

// One scsiengine on port 0 with a record, a capture and a store in `dir`.
class Engine {
public:
    Engine(const std::string& dir, const std::vector<std::string>& knobs) : dir_(dir) {
        // The engine is told to put its files under this directory, so it is made before the
        // process starts.
        std::filesystem::create_directories(dir);
        const char* bin = std::getenv("PLATE_BIN_DIR");
        // Without PLATE_BIN_DIR nothing is started and ready() stays false, which the fixture's
        // start() turns into a test failure.
        if (!bin) return;
        ready_ = process_.start(std::string(bin) + "/scsiengine", 0,
                                {dir + "/record.txt", dir + "/store", dir + "/capture"}, knobs);
    }
    bool ready() const { return ready_; }

    // Reads the file afresh on each call, so a test sees what the engine has recorded up to that
    // moment; an earlier result does not grow.
    std::vector<Event> record() const { return scsiengine::read_record(dir_ + "/record.txt"); }
    std::vector<Event> commands() const {
        std::vector<Event> out;
        // The record also holds events such as "open" and "rescan", which tests count through
        // record() instead.
        for (const Event& e : record())
            if (e.at("event") == "cmd") out.push_back(e);
        return out;
    }
    std::vector<std::string> cdbs() const {
        std::vector<std::string> out;
        for (const Event& e : commands())
            out.push_back(upper(e.at("cdb")));
        return out;
    }
    // Gives the captured raster as raw bytes. A capture that does not exist reads as an empty
    // string, so a comparison fails rather than the read.
    std::string capture(int n) const {
        std::ifstream in(dir_ + "/capture." + std::to_string(n), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    std::string dir_;
    scsiengine::EngineProcess process_;
    bool ready_ = false;
};

// Each test calls start(), which runs an engine in a directory of its own and normally opens the
// layer on it. The test then calls the layer and compares its results with what the engine process
// wrote to its record, so both ends of a command are checked.
class PtScsiEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tmp = std::getenv("TEST_TMPDIR");
        ASSERT_NE(tmp, nullptr);
        dir_ = std::string(tmp) + "/engine-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(dir_);
        ::setenv("PLATE_SCSI_DIR", (dir_ + "/ports").c_str(), 1);
        ::unsetenv("PLATE_SCSI_SG");
        // Short waits keep the failure tests quick: a command that never completes costs 2 s and a
        // retry 1 ms. The 2000 also turns up in the engine's record, where a test looks for it.
        PtScsiWaits w;
        w.command_timeout_ms = 2000;
        w.diagnostic_timeout_ms = 2000;
        w.ready_retry_ms = 1;
        ptScsiSetWaits(w);
        kxsup::KxDBSetLevel(1);
    }
    void TearDown() override {
        ptScsiClose();
        // The layer's waits, error code and kill event outlive a test, so they are put back here.
        // The event is a local of the test that set it, and a pointer to it must not reach the
        // next one.
        ptScsiSetKillEvent(nullptr);
        ptScsiSetWaits(PtScsiWaits{});
        ptSetEngineError(0);
        // The layer lets go of its connection first, and only then does the engine behind it stop.
        engine_.reset();
        ::unsetenv("PLATE_SCSI_DIR");
    }
    // Starts the engine with knobs and opens the layer on it.
    void start(const std::vector<std::string>& knobs = {}, bool open = true) {
        // Each engine keeps its record, capture and store apart.
        engine_dir_ = dir_ + "/run" + std::to_string(++runs_);
        // The new engine is built before the assignment destroys the old one. A test that starts
        // several must therefore reset engine_ between them, or two would share the port.
        engine_ = std::make_unique<Engine>(engine_dir_, knobs);
        ASSERT_TRUE(engine_->ready()) << "scsiengine did not start";
        if (open) {
            ASSERT_EQ(ptScsiOpen(0, 7, 6, false), 0u) << log_.lines();
        }
    }
    // The commands recorded since the open (the open's TEST UNIT READY left out).
    std::vector<std::string> cdbs_after_open() const {
        auto all = engine_->cdbs();
        // Removes just the first command, and only if it is a TEST UNIT READY; one that the test
        // sends later stays in the list.
        if (!all.empty() && all.front() == "00 00 00 00 00 00") all.erase(all.begin());
        return all;
    }

    std::string dir_;
    std::string engine_dir_;
    int runs_ = 0;
    std::unique_ptr<Engine> engine_;
    LogCapture log_;
};

TEST_F(PtScsiEngineTest, EngineRecordsTheCommandsAsSent) {
    start();
    std::vector<uint8_t> raster(300 * 512, 0x0F);
    // Header, one block descriptor (512) and the 54-byte expose details page.
    std::vector<uint8_t> page(70, 0);
    // Byte 7 is the length of the descriptor, and bytes 13 to 15 hold the block size, here 00 02
    // 00 for 512. The page has code 0x20 and length 52, which leaves out its own two bytes: 8 + 8
    // + 54 makes the 70 bytes sent.
    page[7] = 8;
    page[14] = 2;
    page[16] = 0x20;
    page[17] = 52;
    uint8_t text[4];
    uint8_t version[64];
    uint32_t version_length = sizeof(version);
    uint8_t status = 0xFF;
    ASSERT_EQ(ptScsiWrite(raster.data(), 0, 1, 300), 0u);
    ASSERT_EQ(ptModeSelect(page.data(), 70), 0u);
    ASSERT_EQ(ptSendDiagnostic(133, 5, false), 0u);
    ASSERT_EQ(ptReadBuffer(text, 1, 0, 4711, 4), 0u);
    ASSERT_EQ(ptScsiInquiryPage(0xE0, version, &version_length), 0u);
    ASSERT_EQ(ptTestUnitReady(&status), 0u);
    ASSERT_EQ(ptScsiReserve(), 0u);
    ASSERT_EQ(ptScsiRelease(), 0u);
    EXPECT_EQ(status, 0);
    // The text follows the page's 4-byte header. The second INQUIRY asks for 8 bytes, so "9.2" and
    // its closing zero fill the other four.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(version + 4)), "9.2");

    const auto cdbs = cdbs_after_open();
    // ptScsiInquiryPage accounts for two entries, one for the 4-byte header and one for the whole
    // page, so eight calls give nine commands.
    const std::vector<std::string> expected = {"2A 00 00 00 00 01 00 01 2C 00",
                                               "55 10 00 00 00 00 00 00 46 00",
                                               "1D 10 00 00 02 00",
                                               "3C 01 00 00 12 67 00 00 04 00",
                                               "12 01 E0 00 04 00",
                                               "12 01 E0 00 08 00",
                                               "00 00 00 00 00 00",
                                               "16 00 00 00 00 00",
                                               "17 00 00 00 00 00"};
    EXPECT_EQ(cdbs, expected);
    auto cmds = engine_->commands();
    // commands() still contains the TEST UNIT READY of the open, so everything is one place
    // further on than in expected: cmds[1] is the write.
    ASSERT_EQ(cmds.size(), expected.size() + 1);
    EXPECT_EQ(cmds[1]["dir"], "out");
    EXPECT_EQ(cmds[1]["out"], std::to_string(300 * 512));
    EXPECT_EQ(cmds[1]["timeout"], "2000");
    EXPECT_EQ(cmds[2]["out"], "70");
    // 23 characters are eight bytes in hex with the seven spaces between them, which is the mode
    // header.
    EXPECT_EQ(upper(cmds[2]["data"]).substr(0, 23), "00 00 00 00 00 00 00 08");
    EXPECT_EQ(upper(cmds[3]["data"]), "85 05");
    EXPECT_EQ(cmds[4]["dir"], "in");
    EXPECT_EQ(cmds[4]["in"], "4");
}

TEST_F(PtScsiEngineTest, SendOfTwoAndAHalfLimitsCapturesTheBuffer) {
    start();
    uint32_t mask = 0, limit = 0;
    ASSERT_EQ(ptScsiGetAlignment(&mask, &limit), 0u);
    uint32_t block = 0;
    ASSERT_EQ(ptScsiGetBlockSize(&block), 0u);
    ASSERT_EQ(block, 512u);
    // Taken from the real limit rather than fixed: a limit of 65536 gives 128 blocks a piece and
    // 320 in all, sent as 128, 128 and 64.
    const uint32_t per = limit / block;
    const uint32_t blocks = per * 2 + per / 2;
    std::vector<uint8_t> buffer(static_cast<size_t>(blocks) * block);
    // The product alone repeats every 256 bytes. Adding the block number makes neighbouring blocks
    // differ, so a lost or swapped block shows in the capture.
    for (size_t i = 0; i < buffer.size(); ++i)
        buffer[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
    ASSERT_EQ(ptScsiSend(buffer.data(), 0, 1, blocks), 0u);
    std::vector<std::string> writes;
    for (const Event& e : engine_->commands())
        if (upper(e.at("cdb")).rfind("2A", 0) == 0) writes.push_back(e.at("out"));
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[0], std::to_string(per * block));
    EXPECT_EQ(writes[1], std::to_string(per * block));
    EXPECT_EQ(writes[2], std::to_string(per / 2 * block));
    // The three writes must end up as one capture, joined in order, although each carried the same
    // block address.
    EXPECT_EQ(engine_->capture(1), std::string(buffer.begin(), buffer.end()));
}

TEST_F(PtScsiEngineTest, UnsentBlocksAddToTheResidue) {
    // The second write of the three fails with vendor sense data that carries 4242 as the engine
    // code.
    start({"vendor_sense_write=2", "error_code=4242"});
    uint32_t limit = 0;
    ASSERT_EQ(ptScsiGetAlignment(nullptr, &limit), 0u);
    const uint32_t per = limit / 512;
    std::vector<uint8_t> buffer(static_cast<size_t>(per) * 3 * 512);
    EXPECT_EQ(ptScsiSend(buffer.data(), 0, 1, per * 3), 2024u);
    // The failed piece's blocks (from its sense) and the piece never sent.
    EXPECT_EQ(ptGetScsiResidue(), per + per);
    EXPECT_EQ(ptGetEngineError(), 4242u);
    // The two writes are the only commands, so the failure stopped the send before its third
    // piece.
    EXPECT_EQ(cdbs_after_open().size(), 2u);
}

TEST_F(PtScsiEngineTest, VendorSenseTable) {
    struct Case {
        const char* what;
        std::vector<std::string> knobs;
        uint32_t result;
        const char* sg_line; // what sg_decode_sense makes of the sense bytes
    } cases[] = {
        {"target system error",
         {"vendor_sense_write=1", "error_code=31337"},
         2024,
         "ASC=81, ASCQ=00"},
        {"host too slow",
         {"vendor_sense_write=1", "vendor_sense_ascq=1", "error_code=31338"},
         2023,
         "ASC=81, ASCQ=01"},
        {"flagged key",
         {"vendor_sense_write=1", "vendor_sense_byte2=0x29", "error_code=5"},
         2021,
         "ASC=81, ASCQ=00"},
    };
    // The tool is optional. Without it the layer's own decoding is still checked in each row, and
    // the test reports itself as skipped only at the end.
    const bool decode = have_program("sg_decode_sense");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The flagged row expects 0 afterwards, so the code stored by the row before it must be
        // gone.
        ptSetEngineError(0);
        start(c.knobs);
        std::vector<uint8_t> block(512, 1);
        EXPECT_EQ(ptScsiWrite(block.data(), 0, 1, 1), c.result);
        const uint32_t engine_code = c.result == 2024 ? 31337u : (c.result == 2023 ? 31338u : 0u);
        EXPECT_EQ(ptGetEngineError(), engine_code);
        const auto cmds = engine_->commands();
        ASSERT_FALSE(cmds.empty());
        // The write is the last command in the record, so its entry holds the sense bytes the
        // engine really sent.
        const std::vector<uint8_t> sense = bytes_of(cmds.back().at("sense"));
        // The ASC and its qualifier are bytes 12 and 13, so fewer than 14 bytes could not carry
        // them.
        ASSERT_GE(sense.size(), 14u);
        uint32_t residue = 0;
        // A null pointer for the engine code is accepted when only the residue is wanted; one
        // block was written and none taken, hence 1.
        ptDecodeSense(sense.data(), static_cast<uint32_t>(sense.size()), &residue, nullptr);
        EXPECT_EQ(residue, 1u);
        if (decode) {
            std::vector<std::string> argv = {"sg_decode_sense"};
            for (uint8_t b : sense) {
                char h[4];
                std::snprintf(h, sizeof(h), "%02x", b);
                argv.push_back(h);
            }
            const std::string text = run_program(argv);
            // For the flagged row only the ASC and the information field are compared with the
            // tool's text, not the key.
            if (c.result != 2021) {
                EXPECT_NE(text.find("Vendor specific(9)"), std::string::npos) << text;
            }
            EXPECT_NE(text.find(c.sg_line), std::string::npos) << text;
            EXPECT_NE(text.find("Info fld=0x1 [1]"), std::string::npos) << text;
        }
        ptScsiClose();
        engine_.reset();
    }
    if (!decode) GTEST_SKIP() << "sg_decode_sense (Debian sg3-utils) is not installed";
}

TEST_F(PtScsiEngineTest, InquiryAndVpdAnswersDecodeWithSg3Utils) {
    if (!have_program("sg_inq") || !have_program("sg_vpd"))
        GTEST_SKIP() << "sg_inq / sg_vpd (Debian sg3-utils) are not installed";
    start();
    // Writes the bytes as hex text for the tools' --inhex option and returns the path. Each "%02x
    // " is three characters and a zero, which just fits h. The stream closes on return, so the
    // file is complete before the tool starts.
    auto write_hex = [&](const std::string& name, const uint8_t* p, uint32_t n) {
        std::ofstream out(dir_ + "/" + name);
        for (uint32_t i = 0; i < n; ++i) {
            char h[4];
            std::snprintf(h, sizeof(h), "%02x ", p[i]);
            out << h;
        }
        out << "\n";
        return dir_ + "/" + name;
    };
    uint8_t inquiry[255];
    uint32_t length = sizeof(inquiry);
    ASSERT_EQ(ptScsiInquiry(inquiry, &length), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(inquiry + 16), 8), "VANDREL ");
    std::string text =
        run_program({"sg_inq", "--page=sinq", "--inhex=" + write_hex("inq.hex", inquiry, length)});
    EXPECT_NE(text.find("Peripheral device type: graphics"), std::string::npos) << text;
    EXPECT_NE(text.find("Product identification: VANDREL"), std::string::npos) << text;

    uint8_t pages[255];
    // The call before replaced length with the number of bytes it copied, so the full size has to
    // be set again each time.
    length = sizeof(pages);
    ASSERT_EQ(ptScsiInquiryPage(0x00, pages, &length), 0u);
    text = run_program({"sg_vpd", "--inhex=" + write_hex("vpd0.hex", pages, length)});
    EXPECT_NE(text.find("Supported VPD pages"), std::string::npos) << text;
    EXPECT_NE(text.find("0xe0"), std::string::npos) << text;

    length = sizeof(pages);
    ASSERT_EQ(ptScsiInquiryPage(0xE0, pages, &length), 0u);
    text = run_program({"sg_vpd", "--inhex=" + write_hex("vpde0.hex", pages, length)});
    EXPECT_NE(text.find("page code=0xe0"), std::string::npos) << text;
    EXPECT_NE(text.find("9.2"), std::string::npos) << text;
}

TEST_F(PtScsiEngineTest, OpenRefusalsAndTheSecondInstance) {
    // The engine runs but the layer stays closed, so the refused open can be shown to send nothing
    // at all.
    start({}, false);
    EXPECT_EQ(ptScsiOpen(0, 5, 6, false), 2021u);
    EXPECT_TRUE(engine_->commands().empty());
    ASSERT_EQ(ptScsiOpen(0, 7, 6, false), 0u);
    EXPECT_EQ(ptScsiSetTarget(0, 7), 20u);

    const char* bin = std::getenv("PLATE_BIN_DIR");
    ASSERT_NE(bin, nullptr);
    struct Case {
        // This process keeps its connection while the peer tries. Without the probe flag the
        // peer's open gives 2021 and it exits 1; with it, the open and one INQUIRY succeed and it
        // exits 0.
        const char* probe;
        uint32_t exit_code;
    } cases[] = {{"0", 1}, {"1", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.probe);
        auto peer = plat::start_process({std::string(bin) + "/ptscsi_peer", "open", c.probe});
        ASSERT_NE(peer, nullptr);
        ASSERT_EQ(plat::wait(*peer, 60000), plat::kWaitObject0);
        EXPECT_EQ(peer->exit_code(), c.exit_code);
    }
    // The probing instance reached the engine; the refused one did not.
    int connections = 0;
    for (const Event& e : engine_->record())
        if (e.at("event") == "open") ++connections;
    EXPECT_EQ(connections, 3); // start-up check, this process, the probe
}

TEST_F(PtScsiEngineTest, NotReadyTenTimesGivesUp) {
    // Eleven refusals use up all the tries, so the open fails after 11 TEST UNIT READY commands.
    // With four refusals the fifth is answered and the open succeeds.
    struct Case {
        const char* knob;
        uint32_t result;
        size_t units;
    } cases[] = {{"not_ready=11", 2021, 11}, {"not_ready=4", 0, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.knob);
        start({c.knob}, false);
        EXPECT_EQ(ptScsiOpen(0, 7, 6, false), c.result);
        // The whole list is compared, so no other kind of command may slip in between the tries.
        EXPECT_EQ(engine_->cdbs(), std::vector<std::string>(c.units, "00 00 00 00 00 00"));
        int rescans = 0;
        for (const Event& e : engine_->record())
            if (e.at("event") == "rescan") ++rescans;
        // The bus is rescanned once for each open, however many tries follow.
        EXPECT_EQ(rescans, 1);
        ptScsiClose();
        engine_.reset();
    }
    EXPECT_TRUE(log_.has("ptScsiError - NO CODE!!\r\n"));
}

TEST_F(PtScsiEngineTest, ModeSelectAboveTheAreaSendsNothing) {
    start();
    std::vector<uint8_t> data(513);
    EXPECT_EQ(ptModeSelect(data.data(), 513), 2021u);
    EXPECT_TRUE(cdbs_after_open().empty());
}

TEST_F(PtScsiEngineTest, KnobsGiveCodesNeverHangs) {
    // Each row makes the engine misbehave in one way and names the code that must come back. Rows
    // that look at more than the code return 99 when a length or size is wrong, a value none of
    // them expects.
    struct Case {
        const char* what;
        std::vector<std::string> knobs;
        std::function<uint32_t()> call;
        uint32_t result;
    };
    uint8_t buffer[600];
    uint32_t length = 0;
    std::vector<uint8_t> blocks(512 * 4);
    // The open's TEST UNIT READY counts as command 1, so never_complete=2 hits the call under
    // test, and the 2 s timeout ends it. The delay of 30 ms stays well below that limit and
    // succeeds.
    const Case cases[] = {
        {"reservation conflict", {"reserve_conflicts=1"}, [] { return ptScsiReserve(); }, 2021},
        {"never completed", {"never_complete=2"}, [] { return ptScsiReserve(); }, 2021},
        {"connection dropped", {"drop_after=2"}, [] { return ptScsiRelease(); }, 2021},
        {"slow answers", {"delay_ms=30"}, [] { return ptScsiReserve(); }, 0},
        {"diagnostic length 1000",
         {"lie_diag_length=1"},
         [&] {
             ptSendDiagnostic(127, 0, false);
             // The caller's limit of 100 must hold although the engine claims a page of 1000
             // bytes. Each row sets length itself because the rows share the variable.
             length = 100;
             const uint32_t rc = ptReceiveDiagnostic(buffer, &length);
             return rc == 0 && length <= 100 ? 0u : 99u;
         },
         0},
        {"inquiry length 255",
         {"lie_inquiry_length=1"},
         [&] {
             length = sizeof(buffer);
             const uint32_t rc = ptScsiInquiry(buffer, &length);
             // The buffer has room for 600 bytes, but one INQUIRY can ask for no more than 255,
             // whatever length the engine claims.
             return rc == 0 && length <= 255 ? 0u : 99u;
         },
         0},
        {"block descriptor length 600",
         {"lie_block_descriptor=1"},
         [&] {
             uint32_t size = 0;
             const uint32_t rc = ptScsiGetBlockSize(&size);
             // The false descriptor length of 600 must not lead the layer away from the
             // descriptor, so the size still comes out as 512.
             return rc == 0 && size == 512 ? 0u : 99u;
         },
         0},
        {"no async events", {"async=0"}, [] { return ptScsiReserve(); }, 0},
        {"one page only",
         {"max_pages=1"},
         [&] { return ptScsiSend(blocks.data(), 0, 1, 4); },
         2021},
        {"vendor sense on the first write",
         {"vendor_sense_write=1"},
         [&] { return ptScsiSend(blocks.data(), 0, 1, 4); },
         2024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        start(c.knobs);
        EXPECT_EQ(c.call(), c.result);
        ptScsiClose();
        engine_.reset();
    }
}

TEST_F(PtScsiEngineTest, LockHeldByAnotherProcessAndTheKillEvent) {
    plat::Event kill(true, false);
    // The layer keeps the pointer and not a copy, so the event has to exist for as long as
    // commands may wait on it.
    ptScsiSetKillEvent(&kill);
    start();
    const char* bin = std::getenv("PLATE_BIN_DIR");
    ASSERT_NE(bin, nullptr);
    // Both events are created here before the peer starts; it opens them by the same names, so
    // neither signal can be missed.
    auto ready = plat::NamedEvent::create("ptscsi-engine-held", true, false);
    auto let_go = plat::NamedEvent::create("ptscsi-engine-let-go", true, false);
    auto holder = plat::start_process(
        {std::string(bin) + "/ptscsi_peer", "hold", "ptscsi-engine-held", "ptscsi-engine-let-go"});
    ASSERT_NE(holder, nullptr);
    // Once this event is set the peer owns the lock for certain, and the commands below are bound
    // to find it taken.
    ASSERT_EQ(plat::wait(*ready, 20000), plat::kWaitObject0);
    const size_t before = engine_->commands().size();
    kill.set();
    // With the lock held elsewhere, the set kill event ends the wait and gives 2014. One set()
    // serves both calls, so the event has to stay set after a wait has seen it.
    EXPECT_EQ(ptScsiReserve(), 2014u);
    std::vector<uint8_t> blocks(512 * 2);
    EXPECT_EQ(ptScsiSend(blocks.data(), 0, 1, 2), 2014u);
    EXPECT_EQ(engine_->commands().size(), before);
    let_go->set();
    // The peer releases the lock before it exits, so after this wait the lock is free.
    ASSERT_EQ(plat::wait(*holder, 20000), plat::kWaitObject0);
    EXPECT_EQ(holder->exit_code(), 0u);
    // The kill event is still set, yet the command goes through: it cuts short a wait for the lock
    // but does not stop a command that gets the lock at once.
    EXPECT_EQ(ptScsiRelease(), 0u);
    EXPECT_EQ(engine_->commands().size(), before + 1);
}

} // namespace
