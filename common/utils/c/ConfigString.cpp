// Keyword lookups in settings files, text replacement and path conversion.
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "KxFileIO.h"
#include "KxFileTools.h"
#include "KxPathInternal.h"
#include "platform/regular_file.h"
#include "platform/process.h"

namespace kxsup {
namespace {

constexpr int kLinePiece = 1022;

// Hands the message to the caller; the result is minus its length.
int16_t Fail(const std::string& text, char* message, uint32_t messageSize) {
    if (message && text.size() + 1 <= messageSize)
        std::memcpy(message, text.c_str(), text.size() + 1);
    const std::size_t len = std::min<std::size_t>(text.size(), 32767);
    return static_cast<int16_t>(-static_cast<int32_t>(len));
}

std::string Format(const char* format, const char* argument) {
    std::vector<char> buffer(std::strlen(format) + std::strlen(argument) + 1);
    std::snprintf(buffer.data(), buffer.size(), format, argument);
    return buffer.data();
}

bool Exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Searches the open file; the file path is only for the caller's messages.
int16_t SearchFile(const char* keyword, char* value, uint32_t size, const std::string& path,
                   char* message, uint32_t messageSize) {
    char found[4096];
    const std::string name = KxResolveFileName(path.c_str(), found, sizeof found);
    if (!Exists(name))
        return Fail(Format("The file \"%s\" specified for the file search does not exist.  Cannot "
                           "start search.",
                           path.c_str()),
                    message, messageSize);
    // Only a regular file is opened: a folder holds no text, and a pipe
    // with no writer would hold the search for ever (mend of a hang).
    plat::RegularOpen opened;
    FILE* file = plat::open_regular_file(name, opened);
    if (!file)
        return Fail("Could not open the file specified.  Cannot start search.", message,
                    messageSize);
    const int16_t result = GetConfigString_Stream(keyword, value, size, file, message, messageSize);
    std::fclose(file);
    return result;
}

} // namespace

int16_t GetPlotterCfgString(const char* keyword, char* value, uint32_t size, char* message,
                            uint32_t messageSize) {
    return GetEnvPathCfgString(keyword, value, size, "PLOTHOME", "plotter.cfg", message,
                               messageSize);
}

int16_t GetEnvPathCfgString(const char* keyword, char* value, uint32_t size, const char* variable,
                            const char* fileName, char* message, uint32_t messageSize) {
    // Mend: a null variable name would be read through; it names none.
    const char* name = variable ? variable : "";
    const char* folder = *name ? std::getenv(name) : nullptr;
    if (!folder)
        return Fail(Format("The environment variable \"%s\" does not exist in the current local "
                           "system environment profile.  Cannot start file search.",
                           name),
                    message, messageSize);
    if (!*folder)
        return Fail(Format("The environment variable \"%s\" contains an empty string.  Cannot "
                           "start file search.",
                           name),
                    message, messageSize);
    if (!fileName || !*fileName)
        return Fail("The file to open has not been been specified for the file search.  Nothing "
                    "to search for.",
                    message, messageSize);
    return SearchFile(keyword, value, size, detail::JoinPath(folder, fileName), message,
                      messageSize);
}

int16_t GetConfigString_File(const char* keyword, char* value, uint32_t size, const char* path,
                             char* message, uint32_t messageSize) {
    if (!path || !*path)
        return Fail("The file to open has not been been specified for the file search.  Nothing "
                    "to search for.",
                    message, messageSize);
    return SearchFile(keyword, value, size, path, message, messageSize);
}

int16_t GetConfigString_Stream(const char* keyword, char* value, uint32_t size, FILE* file,
                               char* message, uint32_t messageSize) {
    if (!keyword || !*keyword)
        return Fail("The token has not been specified for the file search.  Nothing to search for.",
                    message, messageSize);
    if (!value || size == 0)
        return Fail("An output buffer has not been provided for the file search.  Cannot start "
                    "search.",
                    message, messageSize);
    if (!file)
        return Fail(
            Format("File pointer was not set.  Cannot search for config string \"%s\"", keyword),
            message, messageSize);
    const std::size_t klen = std::strlen(keyword);
    std::rewind(file);
    char line[kLinePiece + 1];
    while (std::fgets(line, sizeof line, file)) {
        if (std::strncmp(line, keyword, klen) != 0) continue;
        std::size_t end = std::strlen(line);
        while (end > 0 && (line[end - 1] == '\n' || line[end - 1] == '\r'))
            line[--end] = '\0';
        // One character after the keyword is skipped whatever it is, then
        // blanks, tabs and '='. Mend: a keyword alone at the end of the last
        // line skips nothing, where the skip would start the value past the
        // line's end.
        std::size_t at = klen < end ? klen + 1 : end;
        while (at < end && (line[at] == ' ' || line[at] == '\t' || line[at] == '='))
            ++at;
        const std::string found(line + at, end - at);
        detail::CopyBounded(value, size, found);
        return static_cast<int16_t>(std::strlen(value));
    }
    if (std::ferror(file))
        return Fail(Format("Error occured getting the string \"%s\" from the file.", keyword),
                    message, messageSize);
    Fail(Format("Could not find the token \"%s\" in the file.", keyword), message, messageSize);
    return 0;
}

void ConvertSubStrings(const char* source, char* destination, const char* find,
                       const char* replacement) {
    // Mend: a null destination would be written through; nothing is done.
    if (!destination) return;
    // Mend: a null source, find or replacement would be read through; each
    // is taken as empty.
    const std::string text = source ? source : "";
    const std::string what = find ? find : "";
    const std::string with = replacement ? replacement : "";
    std::string out;
    if (what.empty()) {
        out = text;
    } else {
        std::size_t at = 0;
        for (std::size_t hit; (hit = text.find(what, at)) != std::string::npos;
             at = hit + what.size())
            out.append(text, at, hit - at).append(with);
        out.append(text, at, std::string::npos);
    }
    std::memcpy(destination, out.c_str(), out.size() + 1);
}

int32_t ConvertToLongPath(const char* path, char* destination) {
    // Mend: a null path or destination would be read or written through.
    if (!path || !destination) return 0;
    const std::string whole = path;
    std::size_t at = whole.find_first_of("/\\");
    if (at == std::string::npos) return 0;
    // The first component stays; every later one holding '~' must exist.
    while (at != std::string::npos) {
        const std::size_t next = whole.find_first_of("/\\", at + 1);
        const std::string component =
            whole.substr(at + 1, next == std::string::npos ? next : next - at - 1);
        if (component.find('~') != std::string::npos &&
            !Exists(whole.substr(0, next == std::string::npos ? whole.size() : next)))
            return 0;
        at = next;
    }
    std::memmove(destination, whole.c_str(), whole.size() + 1);
    return static_cast<int32_t>(whole.size());
}

int32_t GetProcessDirectory(char* buffer, uint32_t size) {
    // Mend: a null or empty buffer would be written through or past.
    if (!buffer || size == 0) return 0;
    std::string program = plat::current_program_path();
    const std::size_t sep = detail::LastSep(program);
    if (sep == std::string::npos) return 0;
    program.erase(sep == 0 ? 1 : sep);
    // Mend: a buffer too small for the folder gives 0. Cutting the program's
    // name to the buffer and then at its last separator would hand out a
    // name that is another folder (a parent, or a component cut short).
    if (program.size() + 1 > size) return 0;
    std::memcpy(buffer, program.c_str(), program.size() + 1);
    return 1;
}

} // namespace kxsup
