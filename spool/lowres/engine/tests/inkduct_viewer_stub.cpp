// Stands in for the outside ink-duct viewer: writes its arguments, one a
// line, to the file named by INKDUCT_VIEWER_RECORD.
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    const char* record = std::getenv("INKDUCT_VIEWER_RECORD");
    if (!record) return 2;
    FILE* file = std::fopen(record, "w");
    if (!file) return 3;
    for (int i = 1; i < argc; ++i)
        std::fprintf(file, "%s\n", argv[i]);
    std::fclose(file);
    return 0;
}
