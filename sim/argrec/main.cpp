// argrec: a stand-in for any outside program a test needs started (a
// compressor, a viewer, ...). It records how it was started and does what
// the environment asks:
//   ARGREC_FILE        its arguments (not its own name), one a line; the file
//                      appears whole (written beside it, then renamed)
//   ARGREC_NAME_FILE   its own name as it was started (argv[0])
//   ARGREC_STDIN_FILE  "null" when its standard input is the null device,
//                      else "other"
//   ARGREC_CREATE      a file to create (an archive, ...)
//   ARGREC_EXIT        its exit status (0 by default)
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

void WriteWhole(const std::string& path, const std::string& text) {
    const std::string part = path + ".part";
    {
        std::ofstream out(part, std::ios::binary);
        out << text;
    }
    std::rename(part.c_str(), path.c_str());
}

} // namespace

int main(int argc, char** argv) {
    if (const char* file = std::getenv("ARGREC_FILE"); file && *file) {
        std::string text;
        for (int i = 1; i < argc; ++i)
            text += std::string(argv[i]) + "\n";
        WriteWhole(file, text);
    }
    if (const char* file = std::getenv("ARGREC_NAME_FILE"); file && *file)
        WriteWhole(file, argc > 0 ? argv[0] : "");
    if (const char* file = std::getenv("ARGREC_STDIN_FILE"); file && *file) {
        struct stat in {
        }, null{};
        const bool isNull = fstat(0, &in) == 0 && stat("/dev/null", &null) == 0 &&
                            S_ISCHR(in.st_mode) && in.st_rdev == null.st_rdev;
        WriteWhole(file, isNull ? "null" : "other");
    }
    if (const char* create = std::getenv("ARGREC_CREATE"); create && *create)
        std::ofstream(create, std::ios::binary) << "archive";
    const char* code = std::getenv("ARGREC_EXIT");
    return code ? std::atoi(code) : 0;
}
