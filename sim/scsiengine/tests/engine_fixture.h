/*
 * Starts an engine process, connects a client to its socket and gives tests short calls for
 * talking to it. A test first calls start or start_with, which creates the client that the other
 * calls use; in and out then send single commands, and select and sense_page build on them for
 * mode pages. What the engine recorded can be read back as lines and split into fields.
 */
#pragma once
// An engine process per test, in a temporary folder of its own, with its
// record, capture and store there.
#include <gtest/gtest.h>

#include <memory>

#include "raw_client.h"

namespace rawscsi {

class EngineTest : public ::testing::Test {
protected:
    void start(std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"--socket",  socket_,  "--record", record_,
                                      "--capture", capture_, "--store",  store_};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_TRUE(engine_.start(args));
        client_ = std::make_unique<Client>(socket_);
        ASSERT_TRUE(client_->connected());
    }
    void start_with(std::initializer_list<std::string> knobs) {
        std::vector<std::string> extra;
        for (const auto& k : knobs) {
            // Every knob needs an option of its own in front.
            extra.push_back("--knob");
            extra.push_back(k);
        }
        start(extra);
    }
    Client& c() { return *client_; }

    // One command that must be answered.
    Reply in(const std::vector<uint8_t>& cdb, uint32_t length) {
        auto r = client_->in(cdb, length);
        EXPECT_TRUE(r.has_value());
        // After a missing answer the test goes on with a default Reply, as ASSERT cannot be used
        // in a function that returns a value.
        return r.value_or(Reply{});
    }
    Reply out(const std::vector<uint8_t>& cdb, const std::vector<uint8_t>& data) {
        auto r = client_->out(cdb, data);
        EXPECT_TRUE(r.has_value());
        return r.value_or(Reply{});
    }
    Reply select(const std::vector<uint8_t>& page, uint32_t block = 512) {
        auto list = parameter_list(page, block);
        // The CDB length is taken from the finished list, so the two agree: a 12-byte page gives
        // 28.
        return out(cdb_mode_select(static_cast<uint16_t>(list.size())), list);
    }
    std::vector<uint8_t> sense_page(uint8_t code) {
        Reply r = in(cdb_mode_sense(code, 255), 255);
        EXPECT_EQ(r.status, 0);
        return page_of(r.data);
    }
    // The record lines that begin with `kind`.
    std::vector<std::string> record_lines(const std::string& kind = "cmd") {
        std::vector<std::string> lines;
        std::istringstream in(read_text(record_));
        std::string line;
        while (std::getline(in, line))
            if (line.rfind(kind + "\t", 0) == 0) lines.push_back(line);
        return lines;
    }
    // A field of a record line ("cdb", "dir", ...).
    static std::string field(const std::string& line, const std::string& key) {
        // The leading tab keeps a key from matching the tail of a longer one.
        size_t at = line.find("\t" + key + "=");
        if (at == std::string::npos) return {};
        at += key.size() + 2;
        // For the last field find returns npos; the count is then larger than the rest, and substr
        // stops at the end of the line.
        return line.substr(at, line.find('\t', at) - at);
    }

    // Declared first because the paths below are built from it, and so destroyed last, after
    // client and engine.
    TempFolder folder_;
    std::string socket_ = folder_.file("port0.sock");
    std::string record_ = folder_.file("record.txt");
    std::string capture_ = folder_.file("capture");
    std::string store_ = folder_.file("store");
    EngineProcess engine_;
    std::unique_ptr<Client> client_;
};

} // namespace rawscsi
