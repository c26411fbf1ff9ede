#include "spoolcfg/editor_start.h"

#include <cstdio>
#include <filesystem>

#include "KxMonitor.h"
#include "paths.h"
#include "platform/notify.h"
#include "platform/error.h"
#include "platform/presence.h"
#include "platform/runtime.h"
#include "spoolcfg/queue_list.h"

namespace spoolcfg {

namespace fs = std::filesystem;

namespace {

constexpr const char* kUpdate = "-update";
constexpr const char* kPreferences = "-preferences";
constexpr const char* kSilent = "-silent";

bool StartsWith(const std::string& text, const char* word) {
    return text.rfind(word, 0) == 0;
}

// The home text after an option word: in double quotes from after the first
// quote to the last one, otherwise the rest without surrounding blanks.
std::string HomeText(const std::string& rest) {
    const auto first = rest.find('"');
    if (first != std::string::npos) {
        const auto last = rest.rfind('"');
        if (last > first) return rest.substr(first + 1, last - first - 1);
        return rest.substr(first + 1);
    }
    const auto begin = rest.find_first_not_of(" \t");
    if (begin == std::string::npos) return {};
    const auto end = rest.find_last_not_of(" \t");
    return rest.substr(begin, end - begin + 1);
}

bool MakeHome(const std::string& home) {
    if (home.empty()) return false;
    const std::string path = detail::NormalisePath(home);
    std::error_code ec;
    if (fs::is_directory(path, ec)) return true;
    fs::create_directories(path, ec);
    return fs::is_directory(path, ec);
}

StartRequest Refuse(const std::string& text) {
    return StartRequest{EditorMode::Interactive, {}, false, 0, text};
}

} // namespace

StartRequest ReadEditorCommandLine(const std::string& commandLine) {
    const auto begin = commandLine.find_first_not_of(" \t");
    const std::string text = begin == std::string::npos ? "" : commandLine.substr(begin);
    if (text.empty()) return {};

    const std::string usage =
        std::string("Command line options:\r\n\r\n") + kUpdate +
        " <homepath>  :  Update config files only (background process)\r\n" + kPreferences +
        " <homepath>  :  Access preferences dialog only\r\n" + kSilent +
        "  :  Update config files only (background process)\r\n\r\n(<homepath> is the directory "
        "in which you chose to install Ostrel)";
    const std::string noHome = "Could not find the specified home directory in the command "
                               "line:\n\n" +
                               commandLine + "\n\nCannot continue.";

    // Mends files written to a folder made from a mistyped option, as for
    // "-preferences" below: the home follows a blank, so "-updateX" is
    // unknown text instead of a rewrite of the configuration in "X".
    if (StartsWith(text, kUpdate) && text.size() > 8 && text[7] == ' ') {
        const std::string home = HomeText(text.substr(8));
        // An update home that cannot be made counts as unknown text.
        if (!MakeHome(home)) return Refuse(usage);
        return StartRequest{EditorMode::Update, home, true, 0, {}};
    }
    if (StartsWith(text, kPreferences)) {
        // Mends a folder made from a mistyped option: the home follows a
        // blank, so "-preferencesX" names no home instead of making "X".
        if (text.size() <= 12 || text[12] != ' ') return Refuse(noHome);
        const std::string home = HomeText(text.substr(13));
        if (!MakeHome(home)) return Refuse(noHome);
        return StartRequest{EditorMode::Preferences, home, true, 0, {}};
    }
    if (StartsWith(text, kSilent)) return StartRequest{EditorMode::Silent, {}, true, 0, {}};
    return Refuse(usage);
}

bool ModeShowsBoxes(EditorMode mode) {
    return mode != EditorMode::Update;
}

StartRequest ParseEditorCommandLine(const std::string& commandLine, const std::string& caption,
                                    const std::function<void()>& installBoxes) {
    const StartRequest request = ReadEditorCommandLine(commandLine);
    // Mends boxes that never reached the screen: the mode is known before
    // anything is shown, so the box handler of a mode with a window is in
    // place when the usage or home-folder box comes.
    if (installBoxes && ModeShowsBoxes(request.mode)) installBoxes();
    if (!request.ok)
        plat::message_box(request.box, caption,
                          plat::kMbOk | plat::kMbIconInformation | plat::kMbSetForeground);
    return request;
}

std::string HomeFromProgramFolder(const std::string& programPath) {
    const fs::path folder = fs::path(detail::NormalisePath(programPath)).parent_path();
    std::string name = folder.filename().string();
    for (char& c : name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name != "system") return {};
    return folder.parent_path().string();
}

std::string RuntimeFolderText(const plat::RuntimeDirInfo& info, uint32_t error) {
    const std::string head = "The runtime folder\n\n\"" + info.path + "\"\n\n";
    if (!info.exists)
        return error ? head + "could not be made (error " + std::to_string(error) + ")." : "";
    const std::string why = plat::runtime_dir_problem(info);
    if (why.empty())
        return error ? head + "could not be used (error " + std::to_string(error) + ")." : "";
    return head + "cannot be used: " + why +
           ".\n\nIt must be a folder of this user with mode 0700 (\"chmod 700\" on it, or "
           "remove it and it is made again), so that no other user reaches the names by which "
           "the editor and the console find each other.";
}

bool RuntimeFolderUsable(const std::string& caption) {
    if (!plat::runtime_dir().empty()) return true;
    const uint32_t error = plat::last_error();
    std::string text = RuntimeFolderText(plat::runtime_dir_info(), error);
    if (text.empty())
        text =
            "The runtime folder could not be made or used (error " + std::to_string(error) + ").";
    kxsup::p("InitApp(): %s\n", text.c_str());
    plat::message_box(text, caption, plat::kMbOk | plat::kMbIconError | plat::kMbSetForeground);
    return false;
}

void RunningConsoleNotice(const std::string& productName, const std::string& caption) {
    if (!plat::presence_held(kConsoleWindowClass) && !plat::presence_held(kConsolePlainClass))
        return;
    plat::message_box("You are currently running " + productName +
                          ".\n\nChanges made now will not take effect until you restart the "
                          "application.",
                      caption, plat::kMbOk | plat::kMbIconInformation | plat::kMbSetForeground);
}

bool SilentSave(DataSet& data, bool quiet) {
    if (data.Partial()) {
        // Saving would drop the lines after the damage; nothing is written.
        for (const LoadProblem& problem : data.Problems())
            kxsup::p("SilentSave(): %s was read only up to line %d (%s); nothing saved.\n",
                     problem.file.c_str(), problem.line, problem.reason.c_str());
        return false;
    }
    if (!data.Check_AppPaths(true)) {
        kxsup::p("SilentSave(): a queue names a program that does not exist; nothing saved.\n");
        return false;
    }
    if (!Check_UniqueQueueNames(data)) {
        kxsup::p("SilentSave(): two queues have the same name; nothing saved.\n");
        return false;
    }
    data.MakeConfiguredFolders(quiet);
    RunningConsoleNotice(data.Options().productName, data.Options().caption);
    if (!data.StoreSetup()) return false;
    if (!data.WriteFailures().empty()) {
        for (const std::string& path : data.WriteFailures())
            kxsup::p("SilentSave(): could not write %s\n", path.c_str());
        return false;
    }
    return true;
}

int UpdateConfiguration(DataSet& data) {
    data.InitData();
    if (data.Partial()) {
        // Nobody can confirm a save over a damaged file here: say which
        // file, line and fault, and leave every file as it is.
        for (const LoadProblem& problem : data.Problems()) {
            kxsup::p("UpdateConfiguration(): %s line %d: %s; nothing saved.\n",
                     problem.file.c_str(), problem.line, problem.reason.c_str());
            std::fprintf(stderr, "%s line %d: %s; nothing saved.\n",
                         data.PathOf(problem.file).c_str(), problem.line, problem.reason.c_str());
        }
        return 1;
    }
    if (!data.StoreSetup() || !data.WriteFailures().empty()) return 1;
    return 0;
}

} // namespace spoolcfg
