// A stand-in compressor for the tests: writes its arguments, one a line, to
// $ARGREC_FILE (and "stdin=null" when its standard input is the null
// device), creates the file $ARGREC_CREATE when set, and ends with
// $ARGREC_EXIT (default 0).
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

int main(int argc, char** argv) {
    if (const char* file = std::getenv("ARGREC_FILE")) {
        std::ofstream out(file, std::ios::binary);
        for (int i = 0; i < argc; ++i)
            out << argv[i] << '\n';
        struct stat in {
        }, null{};
        if (fstat(0, &in) == 0 && stat("/dev/null", &null) == 0 && in.st_rdev == null.st_rdev &&
            S_ISCHR(in.st_mode))
            out << "stdin=null\n";
    }
    if (const char* create = std::getenv("ARGREC_CREATE"); create && *create)
        std::ofstream(create, std::ios::binary) << "archive";
    const char* code = std::getenv("ARGREC_EXIT");
    return code ? std::atoi(code) : 0;
}
