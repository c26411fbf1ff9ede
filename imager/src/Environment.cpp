// The imager's surroundings: the programs that compete for the platesetter,
// the versions of the libraries it needs, and the language of its texts.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Imager.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/module.h"
#include "platform/notify.h"
#include "platform/presence.h"
#include "platform/process.h"
#include "platform/process_list.h"
#include "platform/version.h"

namespace fs = std::filesystem;

namespace {

std::string Lower(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// "C:\Tools\Controller.exe" -> "controller": the name a program file has
// without folder and extension, as Windows compared names (without case).
std::string ProgramStem(const std::string& path) {
    std::string name = path;
    const auto slash = name.find_last_of("/\\");
    if (slash != std::string::npos) name = name.substr(slash + 1);
    const auto dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) name = name.substr(0, dot);
    return Lower(name);
}

// The programs that hold the platesetter when they run: the presence name
// each announces (its main window's class) and its program file.
struct ConflictingProgramT {
    const char* windowClass;
    const char* programFile;
};
constexpr ConflictingProgramT kConflictingPrograms[] = {
    {"Rigbench{3DA93F4F-7A97-47de-B54B-5CF59D1730BE}", "rigbench.exe"},
    {"DozuduZude{74ED7536-D5C4-47e7-B72C-F78434A78553}", "plotter.exe"},
    {"OstrelGUIWindowClass{FB2A4C56-5A8A-4443-B017-1D4B30421681}", "controller.exe"},
};

// The libraries whose versions the log header lists (the required-library
// table without the platform's runtime libraries).
constexpr const char* kLibraries[] = {"groundwork.dll",  "setterstatus.dll", "enginelink.dll",
                                      "setterdrive.dll", "squeeze2.dll",     "pixio1.dll"};

} // namespace

// ---------------------------------------------------- conflicting programs

std::string ParentProgramFile() {
    const std::vector<std::string> paths = plat::process_module_paths(plat::parent_process_id());
    if (paths.empty()) return {};
    return fs::path(paths.front()).filename().string();
}

int32_t CloseConflictingProgram(const char* windowClass, const char* programFile, bool compare,
                                bool quiet) {
    if (!plat::presence_held(windowClass)) return 0;
    plat::PresenceInfo info;
    if (!plat::presence_find(windowClass, info) || info.program.empty()) return 2100;
    if (compare && ProgramStem(info.program) != ProgramStem(programFile)) return 2050;
    if (!quiet) {
        char text[1024];
        std::snprintf(text, sizeof text,
                      "%s has detected that at least one copy of %s is running, and will need to "
                      "close it down to ensure reliable operation.\n\nDo you wish to close it down "
                      "now?",
                      g.programName, programFile);
        if (plat::message_box(text, g.programName, plat::kMbYesNo) != plat::kIdYes) return 2050;
    }
    (void)plat::presence_request(windowClass, plat::PresenceRequest::Close);
    plat::sleep_ms(500);
    // The wait is bounded (g.closeWaitMs, a minute unless shortened): mends a
    // start-up that would otherwise hang for good on a program that never
    // closes.
    if (!plat::presence_wait_gone(windowClass, g.closeWaitMs)) {
        LogWarning(&g.process, 0, 0, "CloseConflictingProgram(): %s did not close\r\n",
                   programFile);
        return 2050;
    }
    return 0;
}

bool CheckForConflictingPrograms(const std::string& parentProgram) {
    const std::string parent = ProgramStem(parentProgram);
    bool clear = true;
    for (const ConflictingProgramT& row : kConflictingPrograms) {
        // The program that started the imager is never asked to close.
        if (!parent.empty() && parent == ProgramStem(row.programFile)) continue;
        if (CloseConflictingProgram(row.windowClass, row.programFile, true, false) != 0)
            clear = false;
    }
    return clear;
}

bool CheckForConflictingPrograms() {
    return CheckForConflictingPrograms(ParentProgramFile());
}

bool AnyConflictingProgramRunning() {
    const std::string parent = ProgramStem(ParentProgramFile());
    for (const ConflictingProgramT& row : kConflictingPrograms) {
        if (!parent.empty() && parent == ProgramStem(row.programFile)) continue;
        if (plat::presence_held(row.windowClass)) return true;
    }
    return false;
}

// ------------------------------------------------------- library versions

std::string GetFileProductVersion(const std::string& file) {
    std::string version;
    if (!plat::version_query(file, "\\StringFileInfo\\080904B0\\ProductVersion", version) &&
        !plat::version_query(file, "\\StringFileInfo\\040904B0\\ProductVersion", version))
        return "Unknown";
    version = version.substr(0, 10);
    long a = 0, b = 0, c = 0, d = 0;
    if (version.find('.') == std::string::npos &&
        std::sscanf(version.c_str(), "%ld, %ld, %ld, %ld", &a, &b, &c, &d) == 4) {
        char text[64];
        std::snprintf(text, sizeof text, "%ld.%ld.%ld.%ld", a, b, c, d);
        version = text;
    }
    return version;
}

// The file a library name stands for, where the module loader would look:
// the program's folder, then PLATE_MODULE_PATH and PLATE_BIN_DIR.
static std::string FindLibraryFile(const char* name) {
    const std::string file = plat::module_file_name(name);
    std::vector<std::string> folders{plat::program_folder()};
    if (const char* path = std::getenv("PLATE_MODULE_PATH")) {
        std::string rest = path;
        for (std::size_t colon; (colon = rest.find(':')) != std::string::npos;
             rest = rest.substr(colon + 1))
            folders.push_back(rest.substr(0, colon));
        folders.push_back(rest);
    }
    if (const char* bin = std::getenv("PLATE_BIN_DIR")) folders.push_back(bin);
    for (const std::string& folder : folders) {
        if (folder.empty()) continue;
        const std::string found = plat::find_file_nocase(folder, file);
        if (!found.empty()) return found;
    }
    return {};
}

void DumpLibraryVersions(JobEntryT* ctx) {
    for (const char* name : kLibraries) {
        if (std::strncmp(name, "MSVC", 4) == 0 || std::strncmp(name, "MFC", 3) == 0) continue;
        const std::string file = FindLibraryFile(name);
        const std::string version = file.empty() ? "Unknown" : GetFileProductVersion(file);
        LogInfo(ctx, 5, 0, "%s Version: %s\r\n", name, version.c_str());
    }
}

// -------------------------------------------------------------- language

namespace {

// The program's own strings: its English texts.
struct OwnStringT {
    long id;
    const char* text;
};
constexpr OwnStringT kOwnStrings[] = {
    {110, "Imaging ..."},
    {111, "%s has been launched in a non-resident mode. This means that it will be relaunched for "
          "each image output, which will reduce throughput.\n\nPlease reconfigure the calling "
          "application to launch this application in Resident Mode."},
};

// A language library exports this function: the text of string `id` into
// `buffer` (at most `size` bytes with its terminating zero); the length of
// the text, 0 when the library has no such string.
using LoadStringFn = int (*)(unsigned id, char* buffer, int size);
constexpr const char* kLoadStringExport = "LoadLanguageString";

struct LanguageT {
    std::mutex lock;
    bool initialised = false;
    char name[129] = {};
    std::unique_ptr<plat::Module> library;
};
LanguageT& Language() {
    static LanguageT language;
    return language;
}

// English names of the languages a locale can name (ISO 639-1 codes).
struct LanguageNameT {
    const char* code;
    const char* name;
};
constexpr LanguageNameT kLanguageNames[] = {
    {"ar", "Arabic"},    {"cs", "Czech"},     {"da", "Danish"},    {"de", "German"},
    {"el", "Greek"},     {"en", "English"},   {"es", "Spanish"},   {"fi", "Finnish"},
    {"fr", "French"},    {"he", "Hebrew"},    {"hu", "Hungarian"}, {"it", "Italian"},
    {"ja", "Japanese"},  {"ko", "Korean"},    {"nb", "Norwegian"}, {"nl", "Dutch"},
    {"nn", "Norwegian"}, {"no", "Norwegian"}, {"pl", "Polish"},    {"pt", "Portuguese"},
    {"ro", "Romanian"},  {"ru", "Russian"},   {"sk", "Slovak"},    {"sl", "Slovenian"},
    {"sv", "Swedish"},   {"th", "Thai"},      {"tr", "Turkish"},   {"uk", "Ukrainian"},
    {"zh", "Chinese"},
};

// Loads the string from the language library (held under the lock).
bool LibraryString(LanguageT& language, long id, char* text, int size) {
    if (!language.library || id < 0) return false;
    const auto load = language.library->function<LoadStringFn>(kLoadStringExport);
    if (!load) return false;
    text[0] = 0;
    const int n = load(static_cast<unsigned>(id), text, size);
    text[size - 1] = 0;
    return n > 0 && text[0];
}

} // namespace

std::string UserLanguageName() {
    // The user's locale for messages, as the C library chooses it.
    const char* locale = nullptr;
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value && *value) {
            locale = value;
            break;
        }
    }
    if (!locale) return "English";
    std::string code = locale;
    code = Lower(code.substr(0, code.find_first_of("_.@")));
    for (const LanguageNameT& l : kLanguageNames)
        if (code == l.code) return l.name;
    return "English"; // "C", "POSIX" or a language without a name here
}

int32_t GetLanguageResourceHandle(const char* folder, const char* language, void** handle) {
    *handle = nullptr;
    if (!language || !*language || std::strcmp(language, "English") == 0) return 0;
    const std::string path = std::string(folder ? folder : "") + "/Languages/" +
                             plat::module_file_name(std::string(language) + ".dll");
    auto library = std::make_unique<plat::Module>();
    if (!library->load(path)) {
        LogInfo(&g.process, 0, 0,
                "GetLanguageResourceHandle(): ERROR: Failed to Load dll: %s: Reason: %s\r\n",
                path.c_str(), library->error().c_str());
        return 52;
    }
    *handle = library.release();
    return 0;
}

void InitLanguage(const char* folder, char* language) {
    LanguageT& l = Language();
    std::lock_guard<std::mutex> guard(l.lock);
    if (!l.initialised) {
        l.initialised = true;
        std::snprintf(l.name, sizeof l.name, "%.128s", UserLanguageName().c_str());
        void* handle = nullptr;
        (void)GetLanguageResourceHandle(folder, l.name, &handle);
        l.library.reset(static_cast<plat::Module*>(handle));
    }
    if (language) std::snprintf(language, 129, "%s", l.name);
}

void ResetLanguage() {
    LanguageT& l = Language();
    std::lock_guard<std::mutex> guard(l.lock);
    l.initialised = false;
    l.name[0] = 0;
    l.library.reset();
}

const char* TranslateString(long id, char* out) {
    thread_local char own[257];
    char* text = out ? out : own;
    LanguageT& l = Language();
    {
        bool initialised;
        {
            std::lock_guard<std::mutex> guard(l.lock);
            initialised = l.initialised;
        }
        if (!initialised) InitLanguage(plat::program_folder().c_str(), nullptr);
    }
    std::lock_guard<std::mutex> guard(l.lock);
    if (LibraryString(l, id, text, 257)) return text;
    for (const OwnStringT& s : kOwnStrings) {
        if (s.id == id) {
            std::snprintf(text, 257, "%.256s", s.text);
            return text;
        }
    }
    LogInfo(&g.process, 0, 0, "TranslateString(): Failed to get string resource %ld - %s\r\n", id,
            ErrText(static_cast<int32_t>(1814 | 0x20000000u)).c_str());
    std::snprintf(text, 257, "Unknown String Identifier: %ld", id);
    return text;
}
