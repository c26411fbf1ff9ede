/*
 * Works out where a program is installed from the desktop entry that starts it at login.
 * FindStartupShortcut searches each home root for the entry, DesktopEntryProgram takes the program
 * from its Exec line, and CutLevels shortens that path to the folder. The functions keep no state
 * between calls, and the stop flag is only read.
 */
#include "StartupShortcuts.h"

#include <cstdlib>
#include <fstream>

#include "pathname/FileSearch.h"

namespace archivepage {

std::vector<std::string> HomeRoots() {
    // A variable that is set but empty counts as unset.
    if (const char* root = std::getenv("PLATE_HOMES_ROOT"); root && *root) return {root};
    return {"/home", "/root"};
}

namespace {

// A desktop entry value with its escapes undone ("\s", "\n", "\t", "\r",
// "\\").
std::string Unescaped(const std::string& value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        // A backslash at the very end has nothing to escape and is kept.
        if (value[i] != '\\' || i + 1 >= value.size()) {
            out += value[i];
            continue;
        }
        const char c = value[++i];
        // An unknown escape loses its backslash and keeps the character.
        out += c == 's' ? ' ' : c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
    }
    return out;
}

// The first argument of an Exec value.
std::string FirstArgument(const std::string& exec) {
    // For "/opt/My App/run" in quotes followed by -x, the result is /opt/My App/run; without the
    // quotes it would end at the first space.
    std::size_t i = exec.find_first_not_of(' ');
    if (i == std::string::npos) return std::string();
    std::string out;
    if (exec[i] == '"') {
        for (++i; i < exec.size() && exec[i] != '"'; ++i) {
            if (exec[i] == '\\' && i + 1 < exec.size()) ++i;
            out += exec[i];
        }
        return out;
    }
    const std::size_t end = exec.find(' ', i);
    return exec.substr(i, end == std::string::npos ? std::string::npos : end - i);
}

} // namespace

std::string DesktopEntryProgram(const std::string& path) {
    std::ifstream in(path);
    bool inEntry = false;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line.front() == '[') {
            inEntry = line == "[Desktop Entry]";
            continue;
        }
        if (!inEntry || line.rfind("Exec", 0) != 0) continue;
        const std::size_t eq = line.find('=');
        // Only spaces may stand between "Exec" and "=", so "Exec = /bin/a" is taken and
        // "ExecOther=/bin/a" is not.
        if (eq == std::string::npos || line.find_first_not_of(' ', 4) != eq) continue;
        return FirstArgument(Unescaped(line.substr(eq + 1)));
    }
    return std::string();
}

// Two levels off "/opt/corvane/ostrel/bin/ostrel" leave "/opt/corvane/ostrel".
std::string CutLevels(std::string path, int levels) {
    for (int i = 0; i < levels; ++i) {
        const std::size_t cut = path.rfind('/');
        if (cut == std::string::npos) break;
        path.erase(cut);
    }
    return path;
}

std::string FindStartupShortcut(const std::string& name, int levels,
                                const std::atomic<bool>* stop) {
    const std::string file = name + ".desktop";
    std::vector<std::string> folders;
    for (const std::string& root : HomeRoots()) {
        if (stop && stop->load()) return std::string();
        CFileSearch search;
        if (stop)
            search.SetCallback(
                [](CFileSearch* running, int, uintptr_t user) {
                    if (reinterpret_cast<const std::atomic<bool>*>(user)->load())
                        running->StopSearch();
                },
                reinterpret_cast<uintptr_t>(stop));
        search.FindFiles(root, file, true);
        for (int i = 0; i < search.GetFileCount(); ++i) {
            CPathName found = search.GetFilePath(i);
            const std::string path = found.GetPath();
            // The search covers every folder below the root, so entries of that name elsewhere are
            // dropped here.
            if (path.find("/.config/autostart/") != std::string::npos)
                folders.push_back(found.GetLocation());
        }
    }
    // A stopped search may have found some files already; the second look at the flag discards
    // them.
    if (folders.empty() || (stop && stop->load())) return std::string();
    std::string folder = folders.front();
    if (!folder.empty() && folder.back() == '/') folder.pop_back();
    const std::string program = DesktopEntryProgram(folder + "/" + file);
    return program.empty() ? std::string() : CutLevels(program, levels);
}

} // namespace archivepage
