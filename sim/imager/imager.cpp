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
// much later, as a slow-starting imager does. It ends by itself when the
// process that started it has gone, so that it never outlives its client.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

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
            Send(0, 131, m.value, nullptr);
            Send(0, 133, m.value, nullptr);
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
