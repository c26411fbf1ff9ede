// typeblit: the banner renderer. It is started as "typeblit -pr <file>",
// reads its options from that command file, draws the text into a new image
// or over a given one and writes it as a TIFF file.
//
// Exit codes: 0 written; 1 started wrongly or the command file cannot be
// read; 2 the command file holds something that is not an option or a
// value that cannot be used; 3 the image cannot be made or written.
//
// The environment can ask it to misbehave, for the tests of its callers:
//   TYPEBLIT_RECORD     a file to which each run appends what it read: a
//                       line "-pr<TAB><command file>", one line per option
//                       (see RecordLine), "!error<TAB><text>" when the file
//                       was refused, and an empty line
//   TYPEBLIT_EXIT       once the options are recorded, end with this code
//                       without drawing anything
//   TYPEBLIT_HANG       (non-empty) once the options are recorded, never end
//   TYPEBLIT_NO_OUTPUT  (non-empty) read and check the options, write no
//                       image and end with 0
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <QGuiApplication>

#include "command_file.h"
#include "dibkit/dibkit.h"
#include "render.h"
#include "settings.h"

namespace {

constexpr std::streamsize kMaxCommandFile = 16 << 20;

void LogToStderr(int32_t, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::fputs("typeblit: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
}

bool ReadWhole(const std::string& path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size < 0 || size > kMaxCommandFile) return false;
    in.seekg(0);
    text.assign(static_cast<std::size_t>(size), '\0');
    return static_cast<bool>(in.read(text.data(), size));
}

void Record(const std::string& commandFile, const typeblit::ParseResult& parsed,
            const std::string& error) {
    const char* path = std::getenv("TYPEBLIT_RECORD");
    if (!path || !*path) return;
    std::string block = typeblit::RecordLine({"-pr", {commandFile}});
    for (const typeblit::Option& option : parsed.options)
        block += typeblit::RecordLine(option);
    if (!error.empty()) block += typeblit::RecordLine({"!error", {error}});
    block += '\n';
    if (std::FILE* out = std::fopen(path, "ab")) {
        std::fwrite(block.data(), 1, block.size(), out);
        std::fclose(out);
    }
}

int Fail(int code, const std::string& text) {
    std::fprintf(stderr, "typeblit: %s\n", text.c_str());
    return code;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3 || std::string(argv[1]) != "-pr")
        return Fail(1, "usage: typeblit -pr <command file>");
    const std::string commandFile = argv[2];
    std::string text;
    if (!ReadWhole(commandFile, text)) return Fail(1, "cannot read " + commandFile);

    const typeblit::ParseResult parsed = typeblit::ParseCommandText(text);
    Record(commandFile, parsed, parsed.error);

    if (const char* hang = std::getenv("TYPEBLIT_HANG"); hang && *hang)
        for (;;)
            std::this_thread::sleep_for(std::chrono::hours(1));
    if (const char* code = std::getenv("TYPEBLIT_EXIT"); code && *code) return std::atoi(code);

    if (!parsed.error.empty()) return Fail(2, commandFile + ": " + parsed.error);
    typeblit::Settings settings;
    std::string error;
    if (!typeblit::MakeSettings(parsed.options, settings, error))
        return Fail(2, commandFile + ": " + error);
    if (const char* none = std::getenv("TYPEBLIT_NO_OUTPUT"); none && *none) return 0;

    // Fonts need a GUI application object; nothing is shown, so the
    // offscreen platform serves unless the environment names another. Qt
    // sees only the program's name.
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    int qtArgc = 1;
    char* qtArgv[] = {argv[0], nullptr};
    QGuiApplication app(qtArgc, qtArgv);
    InitDibkits(nullptr, nullptr, LogToStderr);
    if (!typeblit::Render(settings, error)) return Fail(3, error);
    return 0;
}
