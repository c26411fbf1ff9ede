// platesearch: the stand-in plate search program. Started as
//   platesearch -id <identifier> -op <answer file> [extra arguments]
// it looks the identifier up in a fixture table and writes the answer lines
// found for it into the answer file.
//   PLATE_SIM_PLATESEARCH_TABLE   the table: one "<identifier> <answer line>"
//                                 a line; several lines may share an
//                                 identifier (written in order). The answer
//                                 "!nofile" writes no answer and exits 1; "!hang"
//                                 never ends (until it is ended); "!exit N"
//                                 writes the other lines and exits N.
//   PLATE_SIM_PLATESEARCH_RECORD  one "arg <text>" line per argument
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    std::string id, op;
    std::vector<std::string> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "-id") id = args[i + 1];
        if (args[i] == "-op") op = args[i + 1];
    }
    if (const char* rec = std::getenv("PLATE_SIM_PLATESEARCH_RECORD"); rec && *rec) {
        std::ofstream out(rec, std::ios::binary);
        for (const auto& a : args)
            out << "arg " << a << "\n";
    }
    std::vector<std::string> answer;
    if (const char* table = std::getenv("PLATE_SIM_PLATESEARCH_TABLE"); table && *table) {
        std::ifstream in(table, std::ios::binary);
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            const auto blank = line.find(' ');
            if (blank == std::string::npos || line.compare(0, blank, id) != 0) continue;
            answer.push_back(line.substr(blank + 1));
        }
    }
    int exit_code = 0;
    for (const auto& a : answer) {
        if (a.rfind("!exit ", 0) == 0) exit_code = std::atoi(a.c_str() + 6);
        if (a == "!nofile") return 1;
        if (a == "!hang")
            for (;;)
                pause();
    }
    // No plate has an identifier the table does not know: no answer is
    // written, and the program fails.
    if (answer.empty()) return 1;
    if (op.empty()) return exit_code;
    std::ofstream out(op, std::ios::binary | std::ios::trunc);
    for (const auto& a : answer)
        if (a.rfind("!exit ", 0) != 0) out << a << "\r\n";
    return exit_code;
}
