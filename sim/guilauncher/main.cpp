// guilauncher: the stand-in for the outside GUI launcher that the console
// hands over to. It records how it was started and ends:
//   PLATE_SIM_GUILAUNCHER_RECORD  "cwd <folder>" and one "arg <text>" line per
//                                 argument; the file appears whole
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    const char* file = std::getenv("PLATE_SIM_GUILAUNCHER_RECORD");
    if (!file || !*file) return 0;
    char cwd[4096] = {};
    std::string text = std::string("cwd ") + (getcwd(cwd, sizeof cwd) ? cwd : "") + "\n";
    for (int i = 1; i < argc; ++i)
        text += std::string("arg ") + argv[i] + "\n";
    const std::string part = std::string(file) + ".part";
    {
        std::ofstream out(part, std::ios::binary);
        out << text;
    }
    std::rename(part.c_str(), file);
    return 0;
}
