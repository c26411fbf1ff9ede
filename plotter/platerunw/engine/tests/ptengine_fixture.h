/*
 * Runs a simulated engine for each test and lets the test look at both sides of a request: the
 * commands the engine recorded and the messages that reached the parent. SetUp prepares folders,
 * short waits, shared memory and the message queue, but starts no engine; a test calls start()
 * with its knobs before it sends requests. The command helpers reread the record file of the
 * latest run, while messages() empties the queue. TearDown puts the process-wide settings back,
 * since later tests share the process.
 */
#pragma once
// The engine requests against the simulated engine (program scsiengine),
// with the test process as the parent (id 1) on the message queue and the
// requests sending as id 21.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "KxMessageQueue.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/scsi.h"
#include "platform/sync.h"
#include "ptengine.h"
#include "ptscsi.h"
#include "ptscsi_fixture.h"
#include "scsiengine/engine_process.h"

namespace ptenginetest {

namespace fs = std::filesystem;
using Event = scsiengine::RecordEvent;

constexpr uint16_t kParent = 1;
// This id is the 21 in the third field of the expected messages.
constexpr uint16_t kOwn = 21;

// Reads hex bytes separated by blanks. Empty text gives no bytes, and a token that is not a number
// makes std::stoul throw.
inline std::vector<uint8_t> bytes_of(const std::string& hex_text) {
    std::vector<uint8_t> out;
    std::istringstream in(hex_text);
    std::string b;
    while (in >> b)
        out.push_back(static_cast<uint8_t>(std::stoul(b, nullptr, 16)));
    return out;
}

inline std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* bin = std::getenv("PLATE_BIN_DIR");
        const char* tmp = std::getenv("TEST_TMPDIR");
        // The skip leaves SetUp here, but TearDown still runs; comms_ is then false and keeps it
        // from ending comms that were not begun.
        if (!bin || !tmp) GTEST_SKIP() << "no build folder";
        bin_ = bin;
        dir_ = fs::path(tmp) / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // The folder is named after the test and emptied first, so records of an earlier run
        // cannot be counted.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        ::setenv("PLATE_SCSI_DIR", (dir_ / "ports").c_str(), 1);
        ::unsetenv("PLOTHOME");
        ::unsetenv("STITCH_HOME");
        PtScsiWaits w;
        w.command_timeout_ms = 5000;
        w.diagnostic_timeout_ms = 5000;
        w.ready_retry_ms = 1;
        ptScsiSetWaits(w);
        PtSetEnginePauses(5, 5);
        kxsup::KxDBSetLevel(1);
        PtGlobalKill().reset();
        ptScsiSetKillEvent(&PtGlobalKill());
        // The parent's queue is opened before the requests join it under their own id. TearDown
        // goes the other way round and closes the memory last.
        ASSERT_TRUE(ptOpenMemory());
        ASSERT_EQ(VdOpenComms(kParent), 0u);
        PtSetListenWaits(50, 2000);
        ASSERT_EQ(StartComms(kOwn, kParent), 0u);
        comms_ = true;
    }
    void TearDown() override {
        ptScsiClose();
        ptScsiSetKillEvent(nullptr);
        ptScsiSetWaits(PtScsiWaits{});
        ptSetEngineError(0);
        if (comms_) {
            EndComms();
            SetCommsIds(0, 0);
            VdCloseComms();
        }
        ptCloseMemory();
        PtGlobalKill().reset();
        PtSetOperatorDialog(nullptr);
        PtSetStatusSink(nullptr);
        PtSetEnginePauses(500, 300);
        PtSetTransferPiece(1u << 20);
        engine_.stop();
        ::unsetenv("PLATE_SCSI_DIR");
    }

    // Starts the engine with knobs (and files put in its store first) and
    // opens the SCSI layer on it.
    void start(const std::vector<std::string>& knobs = {}) {
        // A new folder for each start (run1, run2 and so on) gives a fresh record and store. After
        // a restart the helpers therefore see only the new engine's commands.
        run_ = dir_ / ("run" + std::to_string(++runs_));
        fs::create_directories(store() / "sets");
        fs::create_directories(store() / "archives");
        fs::create_directories(store() / "logs");
        // A failed ASSERT returns from start() only; the test body goes on after it.
        ASSERT_TRUE(engine_.start(bin_ + "/scsiengine", 0,
                                  {(run_ / "record.txt").string(), store().string(), ""}, knobs))
            << "scsiengine did not start";
        ASSERT_EQ(ptScsiOpen(0, 7, 6, false), 0u) << log_.lines();
    }
    fs::path store() const { return run_ / "store"; }

    // The messages that reached the parent so far.
    std::vector<std::string> messages(uint32_t wait_ms = 150) {
        std::vector<std::string> out;
        // Reads until wait_ms pass without a message, so a call lasts at least that long. What it
        // returns is gone from the queue, and a second call gives only later messages.
        for (;;) {
            char text[256] = "";
            if (VdReceiveMessage(text, sizeof text, wait_ms) != 0) break;
            out.push_back(text);
        }
        return out;
    }

    std::vector<Event> commands() const {
        std::vector<Event> events;
        for (Event& e : scsiengine::read_record((run_ / "record.txt").string()))
            if (e["event"] == "cmd") events.push_back(std::move(e));
        return events;
    }
    // The data of every command whose operation code is `opcode`.
    std::vector<std::vector<uint8_t>> sent(uint8_t opcode) const {
        std::vector<std::vector<uint8_t>> out;
        for (const Event& e : commands()) {
            const auto cdb = bytes_of(e.at("cdb"));
            // A command recorded without data still adds an empty entry, so the size of the result
            // equals the number of such commands.
            if (!cdb.empty() && cdb[0] == opcode)
                out.push_back(e.count("data") ? bytes_of(e.at("data")) : std::vector<uint8_t>{});
        }
        return out;
    }
    std::vector<std::vector<uint8_t>> cdbs(uint8_t opcode) const {
        std::vector<std::vector<uint8_t>> out;
        for (const Event& e : commands()) {
            const auto cdb = bytes_of(e.at("cdb"));
            if (!cdb.empty() && cdb[0] == opcode) out.push_back(cdb);
        }
        return out;
    }

    std::string bin_;
    fs::path dir_;
    fs::path run_;
    int runs_ = 0;
    bool comms_ = false;
    scsiengine::EngineProcess engine_;
    pttest::LogCapture log_;
};

} // namespace ptenginetest
