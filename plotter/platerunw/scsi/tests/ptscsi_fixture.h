/*
 * Lets tests call the layer's public functions and see exactly what reaches the port. PtScsiTest
 * installs a factory whose ports share one Script, so the recorded commands and the handler
 * outlive a close and reopen. pass_through records a command, gives it to the handler, and turns
 * the resulting Answer into the outcome, completion and last error that the layer reads. The
 * factory, the waits and the log callback are process-wide, so one fixture at a time may be live.
 */
#pragma once
// Test support for the SCSI command layer: a scripted port put in place of
// the platform's (it records every command and answers through a handler),
// and a capture of the debug log.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "KxDBWIN.h"
#include "platform/error.h"
#include "platform/scsi.h"
#include "ptscsi.h"
#include "ptscsi_port.h"

namespace pttest {

struct Recorded {
    std::vector<uint8_t> cdb;
    plat::ScsiDirection direction = plat::ScsiDirection::none;
    uint32_t length = 0;
    uint32_t timeout_ms = 0;
    uint8_t target = 0;
    std::vector<uint8_t> out; // data sent
};

// What a scripted command answers.
struct Answer {
    bool fails = false; // the port itself fails (last error `error`)
    uint32_t error = plat::kErrSemTimeout;
    uint8_t status = 0;
    std::vector<uint8_t> sense;
    std::vector<uint8_t> data; // for commands that read
};

// State shared by a test and the ports it opens. The mutex covers calls and the copying of
// handler, but tests assign handler directly, so set it before another thread starts sending.
struct Script {
    plat::ScsiCapabilities caps{65536, 17, 1, 0};
    bool capabilities_fail = false;
    int rescans = 0;
    std::function<Answer(const Recorded&)> handler;
    std::vector<Recorded> calls;
    std::mutex mu;

    std::vector<Recorded> commands() {
        std::lock_guard<std::mutex> lock(mu);
        return calls;
    }
    // Forgets the commands alone; handler, caps and rescans keep their values, so rescans adds up
    // across opens.
    void clear() {
        std::lock_guard<std::mutex> lock(mu);
        calls.clear();
    }
};

class ScriptedPort : public plat::ScsiPort {
public:
    ScriptedPort(unsigned port, std::shared_ptr<Script> script)
        : plat::ScsiPort(port), script_(std::move(script)) {}

    bool capabilities(plat::ScsiCapabilities& caps) override {
        if (script_->capabilities_fail) {
            plat::set_last_error(plat::kErrGenFailure);
            return false;
        }
        caps = script_->caps;
        return true;
    }
    bool rescan() override {
        ++script_->rescans;
        return true;
    }
    bool pass_through(const plat::ScsiCommand& c, plat::ScsiOutcome& outcome,
                      plat::Completion* completion) override {
        Recorded r;
        r.cdb.assign(c.cdb, c.cdb + c.cdb_length);
        r.direction = c.direction;
        r.length = c.data_length;
        r.timeout_ms = c.timeout_ms;
        r.target = c.target;
        if (c.direction == plat::ScsiDirection::out && c.data_length)
            r.out.assign(static_cast<const uint8_t*>(c.data),
                         static_cast<const uint8_t*>(c.data) + c.data_length);
        std::function<Answer(const Recorded&)> handler;
        {
            // The handler is copied under the lock and called after the lock is dropped, so it can
            // itself use commands(); with this non-recursive mutex still held, that would
            // deadlock.
            std::lock_guard<std::mutex> lock(script_->mu);
            script_->calls.push_back(r);
            handler = script_->handler;
        }
        // Without a handler a command succeeds with status 0, but a read then gets no bytes and a
        // residue of its full length.
        const Answer a = handler ? handler(r) : Answer{};
        outcome = plat::ScsiOutcome{};
        if (a.fails) {
            // A failed command still signals its event, so a caller waiting on it wakes and finds
            // the error in status.
            if (completion) {
                completion->status = a.error;
                if (completion->event) completion->event->set();
            }
            plat::set_last_error(a.error);
            return false;
        }
        outcome.scsi_status = a.status;
        const size_t sense = std::min<size_t>(a.sense.size(), plat::kScsiSenseBytes);
        if (sense) std::memcpy(outcome.sense, a.sense.data(), sense);
        outcome.sense_length = static_cast<uint8_t>(sense);
        // Sent data counts as moved in full. A read moves the smaller of answer and request: 8
        // bytes answered to a request for 16 give 8 moved and residue 8, while 36 answered give 16
        // and 0.
        uint32_t moved = c.data_length;
        if (c.direction == plat::ScsiDirection::in) {
            moved = static_cast<uint32_t>(std::min<size_t>(a.data.size(), c.data_length));
            if (moved) std::memcpy(c.data, a.data.data(), moved);
        }
        if (c.direction == plat::ScsiDirection::none) moved = 0;
        outcome.data_transferred = moved;
        outcome.residue = c.data_length - moved;
        if (completion) {
            completion->bytes_done = moved;
            completion->status = 0;
            if (completion->event) completion->event->set();
        }
        return true;
    }

private:
    std::shared_ptr<Script> script_;
};

// The debug log's lines, kept while a capture exists.
class LogCapture {
public:
    // The text is static because the callback receives no object pointer. A second capture would
    // therefore empty the first one's text, and destroying either would end the logging for both.
    LogCapture() {
        std::lock_guard<std::mutex> lock(mu());
        text().clear();
        kxsup::KxDBRegisterCallbacks(&LogCapture::append, nullptr, nullptr, nullptr);
    }
    ~LogCapture() { kxsup::KxDBRegisterCallbacks(nullptr, nullptr, nullptr, nullptr); }
    std::string lines() {
        std::lock_guard<std::mutex> lock(mu());
        return text();
    }
    bool has(const std::string& s) { return lines().find(s) != std::string::npos; }

private:
    static std::mutex& mu() {
        static std::mutex m;
        return m;
    }
    static std::string& text() {
        static std::string t;
        return t;
    }
    static void append(const char*, const char* line) {
        std::lock_guard<std::mutex> lock(mu());
        text() += line;
    }
};

inline std::string hex(const std::vector<uint8_t>& bytes) {
    static const char d[] = "0123456789ABCDEF";
    std::string s;
    for (uint8_t b : bytes) {
        if (!s.empty()) s += ' ';
        s += d[b >> 4];
        s += d[b & 15];
    }
    return s;
}

// Fixed-format sense: key, information (bytes 3-6), engine code (8-11), ASC,
// ASCQ.
inline std::vector<uint8_t> sense(uint8_t key, uint32_t info, uint32_t code, uint8_t asc,
                                  uint8_t ascq, size_t length = 18) {
    // At least 14 bytes are built so that the writes up to s[13] stay in range, and the last
    // resize cuts back: length 8 keeps the information bytes but drops the engine code, ASC and
    // ASCQ.
    std::vector<uint8_t> s(std::max<size_t>(length, 14), 0);
    s[0] = 0x70;
    s[2] = key;
    for (int i = 0; i < 4; ++i) {
        s[3 + i] = static_cast<uint8_t>(info >> (24 - 8 * i));
        s[8 + i] = static_cast<uint8_t>(code >> (24 - 8 * i));
    }
    // Counts the bytes that follow in an 18-byte block, 18 - 8 = 10, and stays 10 for other
    // lengths.
    s[7] = 10;
    s[12] = asc;
    s[13] = ascq;
    s.resize(length);
    return s;
}

// A command that ends with a status (CHECK CONDITION by default) and sense.
inline Answer check(std::vector<uint8_t> sense_bytes, uint8_t status = 2) {
    Answer a;
    a.status = status;
    a.sense = std::move(sense_bytes);
    return a;
}
// The port itself fails the command.
inline Answer port_fails(uint32_t error) {
    Answer a;
    a.fails = true;
    a.error = error;
    return a;
}

// Opens the layer on a scripted port; closes it at the end.
class PtScsiTest : public ::testing::Test {
protected:
    void SetUp() override {
        script_ = std::make_shared<Script>();
        // The lambda holds this, so TearDown must put the previous factory back before the fixture
        // is destroyed.
        previous_factory_ = ptScsiSetPortFactory([this](unsigned port) {
            ++opens_;
            return std::make_unique<ScriptedPort>(port, script_);
        });
        PtScsiWaits w;
        w.command_timeout_ms = 5000;
        w.diagnostic_timeout_ms = 7000;
        w.ready_retry_ms = 1;
        ptScsiSetWaits(w);
        kxsup::KxDBSetLevel(1);
    }
    void TearDown() override {
        ptScsiClose();
        ptScsiSetKillEvent(nullptr);
        ptScsiSetPortFactory(previous_factory_);
        ptScsiSetWaits(PtScsiWaits{});
        ptSetEngineError(0);
    }
    // A probe sends no readiness test, so commands() is still empty afterwards, though one rescan
    // has been counted. A failed ASSERT here leaves open() but not the test that called it.
    void open(bool probe = true) { ASSERT_EQ(ptScsiOpen(0, 7, 6, probe), 0u); }

    std::shared_ptr<Script> script_;
    PtPortFactory previous_factory_;
    int opens_ = 0;
    LogCapture log_;
};

} // namespace pttest
