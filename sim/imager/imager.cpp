// Stand-in for the plate imager, as an imager client sees it.
//
//   sim_imager -pid <client id> -id <own id> -nip -pr <control template>
//
// It opens the message queue under its own id, asks its client who it is
// (class 0 code 194), says it is ready (class 0 code 0) and then serves
// (the who-am-I answer is noted when it comes):
// a job (3/135) is answered with job start (0/131) and job complete (0/133);
// an abort (3/5) is noted; a quit (3/134) ends it.
//
// What it sees goes, one line per item, into the file named by
// PLATE_SIM_IMAGER_RECORD: "arg:<argument>" for each argument, then
// "whoami:<name>", "job:<value>:<job file>", "jobline:<first line of the job
// file>", "jobend:crlf" or "jobend:lf", "copyinfo:<value>:<copy;copies>",
// "abort", "quit". PLATE_SIM_IMAGER_MODE scripts faults:
//   exit-at-start   ends with code 5 before it is ready
//   silent          never says it is ready (still quits on 3/134)
//   ignore-quit     notes the quit but keeps running until killed
// PLATE_SIM_IMAGER_JOIN_DELAY_MS (milliseconds) makes it open the queue that
// much later, as a slow-starting imager does.
//
// Each job's control file (the job line's -pr path) is recorded line by line
// as "control:<line>" before the job is answered. PLATE_SIM_IMAGER_SCRIPT
// scripts what the imager says during each job, between its start (0/131)
// and its completion (0/133): the scripts of jobs 1, 2, ... separated by
// "|", the steps of one job by ";", the fields of a step by ":" (the last
// field takes the rest of the step):
//   progress:N            0/132 with N
//   status20:TEXT         0/20 with the text (status115:TEXT likewise)
//   state:N               0/250 (engine state N)
//   copy                  0/144, a copy query for the job
//   msg:C:N:V:TEXT        class C code N value V, the text first
//   error:CODE:ONE:TWO    class 1 with the code and two texts; no completion
//   die                   ends the process at once (code 3)
//   hold                  no completion: waits for an abort (3/5) or a quit
//   sleep:MS              waits that long
//   removejob             deletes the job file (as an imager that moved it)
// Jobs beyond the scripted ones are answered plainly. It ends by itself when the
// process that started it has gone, so that it never outlives its client.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "KxMessageQueue.h"
#include "KxMessageText.h"
#include "platform/clock.h"

namespace {

FILE* g_record = nullptr;

void Record(const std::string& line) {
    if (!g_record) return;
    std::fprintf(g_record, "%s\n", line.c_str());
    std::fflush(g_record);
}

int g_own = 0, g_parent = 0;

void Send(int cls, int code, int value, const char* first) {
    char text[KX_MESSAGE_TEXT_SIZE];
    if (KxCreateMessage(cls, code, static_cast<uint16_t>(g_own), value, first, nullptr, text,
                        sizeof text) == 0)
        (void)VdSendMessage(text, 2000, static_cast<uint32_t>(g_parent));
}

struct Message {
    int cls = 0, code = 0, value = 0;
    uint16_t sender = 0;
    char first[KX_MESSAGE_TEXT_SIZE] = {}, second[KX_MESSAGE_TEXT_SIZE] = {};
};

bool Receive(Message& m, uint32_t ms) {
    char text[KX_MESSAGE_TEXT_SIZE];
    if (VdReceiveMessage(text, sizeof text, ms) != 0) return false;
    return KxExtractMessageN(text, strnlen(text, sizeof text), &m.cls, &m.code, &m.sender, &m.value,
                             m.first, sizeof m.first, m.second, sizeof m.second) == 0;
}

std::vector<std::string> Split(const std::string& text, char at) {
    std::vector<std::string> parts;
    std::string::size_type from = 0;
    for (;;) {
        const auto end = text.find(at, from);
        parts.push_back(text.substr(from, end == std::string::npos ? end : end - from));
        if (end == std::string::npos) return parts;
        from = end + 1;
    }
}

// The step's fields: at most `count`, the last one holding the rest.
std::vector<std::string> Fields(const std::string& step, std::size_t count) {
    std::vector<std::string> fields;
    std::string::size_type from = 0;
    while (fields.size() + 1 < count) {
        const auto end = step.find(':', from);
        if (end == std::string::npos) break;
        fields.push_back(step.substr(from, end - from));
        from = end + 1;
    }
    fields.push_back(step.substr(from));
    while (fields.size() < count)
        fields.emplace_back();
    return fields;
}

void SendFull(int cls, int code, int value, const std::string& first, const std::string& second) {
    char text[KX_MESSAGE_TEXT_SIZE];
    if (KxCreateMessage(cls, code, static_cast<uint16_t>(g_own), value, first.c_str(),
                        second.c_str(), text, sizeof text) == 0)
        (void)VdSendMessage(text, 2000, static_cast<uint32_t>(g_parent));
}

// The control file named by the job line's -pr argument, line by line.
void RecordControlFile(const std::string& jobLine) {
    const auto at = jobLine.find("-pr \"");
    if (at == std::string::npos) return;
    const auto end = jobLine.find('"', at + 5);
    std::ifstream control(jobLine.substr(at + 5, end == std::string::npos ? end : end - at - 5),
                          std::ios::binary);
    for (std::string line; std::getline(control, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        Record("control:" + line);
    }
}

} // namespace

int main(int argc, char** argv) {
    if (const char* path = std::getenv("PLATE_SIM_IMAGER_RECORD"); path && *path)
        g_record = std::fopen(path, "a");
    const std::string mode =
        std::getenv("PLATE_SIM_IMAGER_MODE") ? std::getenv("PLATE_SIM_IMAGER_MODE") : "";
    for (int i = 1; i < argc; ++i)
        Record(std::string("arg:") + argv[i]);
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "-pid") == 0) g_parent = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "-id") == 0) g_own = std::atoi(argv[i + 1]);
    }
    if (mode == "exit-at-start") return 5;
    std::vector<std::string> scripts;
    if (const char* script = std::getenv("PLATE_SIM_IMAGER_SCRIPT"); script && *script)
        scripts = Split(script, '|');
    std::size_t jobs = 0;
    const pid_t starter = getppid();
    if (const char* delay = std::getenv("PLATE_SIM_IMAGER_JOIN_DELAY_MS"); delay && *delay)
        plat::sleep_ms(static_cast<uint32_t>(std::strtoul(delay, nullptr, 10)));
    if (g_own == 0 || g_parent == 0 || VdOpenComms(g_own) != 0) return 2;

    // The question is not waited for: its answer is taken with the commands.
    Send(0, 194, 0, nullptr);
    if (mode != "silent") Send(0, 0, 0, nullptr);
    Message m;

    bool quit = false;
    while ((!quit || mode == "ignore-quit") && getppid() == starter) {
        if (!Receive(m, 500)) continue;
        if (m.cls == 0 && m.code == 194) {
            Record(std::string("whoami:") + m.first);
        } else if (m.cls == 3 && m.code == 135) {
            Record("job:" + std::to_string(m.value) + ":" + m.first);
            std::ifstream job(m.first, std::ios::binary);
            std::string line;
            std::getline(job, line);
            const bool crlf = !line.empty() && line.back() == '\r';
            if (crlf) line.pop_back();
            Record("jobline:" + line);
            Record(crlf ? "jobend:crlf" : "jobend:lf");
            RecordControlFile(line);
            Send(0, 131, m.value, nullptr);
            bool complete = true;
            const std::string script = jobs < scripts.size() ? scripts[jobs] : std::string();
            ++jobs;
            for (const std::string& step :
                 script.empty() ? std::vector<std::string>() : Split(script, ';')) {
                const std::string verb = Fields(step, 2)[0];
                if (verb == "progress" || verb == "state") {
                    Send(0, verb == "progress" ? 132 : 250, std::atoi(Fields(step, 2)[1].c_str()),
                         nullptr);
                } else if (verb == "status20" || verb == "status115") {
                    SendFull(0, verb == "status20" ? 20 : 115, 0, Fields(step, 2)[1], "");
                } else if (verb == "copy") {
                    Send(0, 144, m.value, nullptr);
                } else if (verb == "msg") {
                    const auto f = Fields(step, 5);
                    SendFull(std::atoi(f[1].c_str()), std::atoi(f[2].c_str()),
                             std::atoi(f[3].c_str()), f[4], "");
                } else if (verb == "error") {
                    const auto f = Fields(step, 4);
                    SendFull(1, 0, std::atoi(f[1].c_str()), f[2], f[3]);
                    complete = false;
                } else if (verb == "die") {
                    Record("died");
                    if (g_record) std::fclose(g_record);
                    std::_Exit(3);
                } else if (verb == "hold") {
                    complete = false;
                    // Serves the client until the job is aborted or the
                    // imager told to quit.
                    while (getppid() == starter) {
                        Message held;
                        if (!Receive(held, 500)) continue;
                        if (held.cls == 0 && held.code == 144) {
                            Record("copyinfo:" + std::to_string(held.value) + ":" + held.second);
                        } else if (held.cls == 3 && held.code == 5) {
                            Record("abort");
                            break;
                        } else if (held.cls == 3 && held.code == 134) {
                            Record("quit");
                            quit = true;
                            break;
                        }
                    }
                } else if (verb == "removejob") {
                    std::remove(m.first);
                } else if (verb == "sleep") {
                    plat::sleep_ms(static_cast<uint32_t>(
                        std::strtoul(Fields(step, 2)[1].c_str(), nullptr, 10)));
                }
            }
            if (complete) Send(0, 133, m.value, nullptr);
        } else if (m.cls == 0 && m.code == 144) {
            Record("copyinfo:" + std::to_string(m.value) + ":" + m.second);
        } else if (m.cls == 3 && m.code == 5) {
            Record("abort");
        } else if (m.cls == 3 && m.code == 134) {
            Record("quit");
            quit = true;
        }
    }
    VdCloseComms();
    if (g_record) std::fclose(g_record);
    return 0;
}
