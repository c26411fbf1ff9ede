#pragma once
// The simulated engine as a process of its own, for the tests of the code
// that talks to it: started on a SCSI port with its record, store and
// (optionally) capture files, ready once the port opens, ended with the
// object. Also reads the record file back.
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/process.h"
#include "platform/scsi.h"
#include "platform/sync.h"

namespace scsiengine {

// One record line: "event" is its first field, the others are name=value.
using RecordEvent = std::map<std::string, std::string>;

inline std::vector<RecordEvent> read_record(const std::string& path) {
    std::vector<RecordEvent> events;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        RecordEvent e;
        std::istringstream fields(line);
        std::string field;
        for (bool first = true; std::getline(fields, field, '\t'); first = false) {
            if (first) {
                e["event"] = field;
                continue;
            }
            const std::size_t eq = field.find('=');
            if (eq != std::string::npos) e[field.substr(0, eq)] = field.substr(eq + 1);
        }
        events.push_back(std::move(e));
    }
    return events;
}

struct EngineFiles {
    std::string record;
    std::string store;
    std::string capture; // empty: no capture
};

class EngineProcess {
public:
    EngineProcess() = default;
    EngineProcess(const EngineProcess&) = delete;
    EngineProcess& operator=(const EngineProcess&) = delete;
    ~EngineProcess() { stop(); }

    // Starts `program` on `port` with knobs ("name=value"); true once the
    // port opens (bounded: 20 s), false when the program does not start or
    // ends first.
    bool start(const std::string& program, int port, const EngineFiles& files,
               const std::vector<std::string>& knobs = {}) {
        stop();
        std::vector<std::string> argv = {program,      "--port",  std::to_string(port), "--record",
                                         files.record, "--store", files.store};
        if (!files.capture.empty()) {
            argv.push_back("--capture");
            argv.push_back(files.capture);
        }
        for (const std::string& k : knobs) {
            argv.push_back("--knob");
            argv.push_back(k);
        }
        process_ = plat::start_process(argv);
        if (!process_) return false;
        for (int i = 0; i < 2000 && process_->running(); ++i) {
            if (plat::ScsiPort::open(port)) return true;
            plat::sleep_ms(10);
        }
        return false;
    }

    void stop() {
        if (!process_) return;
        process_->terminate(0);
        plat::wait(*process_, 10000);
        process_.reset();
    }

    bool running() const { return process_ && process_->running(); }

private:
    std::shared_ptr<plat::ProcessHandle> process_;
};

} // namespace scsiengine
