#pragma once
// The simulated SCSI engine as a process of its own, in the test's folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/process.h"
#include "platform/scsi.h"
#include "platform/sync.h"
#include "scsiengine/engine_process.h"

namespace ptruntest {

class EngineProcess {
public:
    // Starts the engine with knobs ("name=value"); false when there is no
    // build folder.
    bool start(const std::string& name, const std::vector<std::string>& knobs = {}) {
        const char* bin = std::getenv("PLATE_BIN_DIR");
        const char* tmp = std::getenv("TEST_TMPDIR");
        if (!bin || !tmp) return false;
        dir_ = std::string(tmp) + "/" + name;
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        ::setenv("PLATE_SCSI_DIR", (dir_ + "/ports").c_str(), 1);
        return process_.start(std::string(bin) + "/scsiengine", 0,
                              {record_path(), dir_ + "/store", dir_ + "/capture"}, knobs);
    }
    void stop() { process_.stop(); }
    std::string record_path() const { return dir_ + "/record.txt"; }
    std::string read(const std::string& file) const {
        std::ifstream in(dir_ + "/" + file, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Waits until the record holds `text` (the engine has answered such a
    // command); false after `timeout_ms`.
    bool wait_for_record(const std::string& text, uint32_t timeout_ms = 60000) const {
        const uint64_t end = plat::tick_count64() + timeout_ms;
        while (read("record.txt").find(text) == std::string::npos) {
            if (plat::tick_count64() >= end) return false;
            plat::sleep_ms(10);
        }
        return true;
    }
    // The record's command lines, each cut to its "cdb=..." field.
    std::vector<std::string> cdbs() const {
        std::vector<std::string> out;
        std::istringstream in(read("record.txt"));
        for (std::string line; std::getline(in, line);) {
            const auto at = line.find("cdb=");
            if (line.rfind("cmd", 0) != 0 || at == std::string::npos) continue;
            out.push_back(line.substr(at + 4, line.find('\t', at) - at - 4));
        }
        return out;
    }
    // A field of the capture description of capture n (1 = first).
    std::string capture_field(int n, const std::string& key) const {
        std::istringstream in(read("capture.txt"));
        for (std::string line; std::getline(in, line);) {
            if (line.rfind(std::to_string(n) + "\t", 0) != 0) continue;
            const auto at = line.find("\t" + key + "=");
            if (at == std::string::npos) return "";
            const auto start = at + key.size() + 2;
            return line.substr(start, line.find('\t', start) - start);
        }
        return "";
    }
    const std::string& dir() const { return dir_; }

private:
    std::string dir_;
    scsiengine::EngineProcess process_;
};

} // namespace ptruntest
