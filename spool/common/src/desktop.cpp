/*
 * Finds the program the desktop uses for plain text and builds the argument vector that opens a
 * file in it. TextFileProgram turns the XDG folders into an ordered list of association files,
 * reads each with IniValue and follows the entries to their .desktop files. TextFileCommand
 * expands the Exec line it returns, and TextFileOpenCommand joins the two, checks that the
 * programs exist and reports the reason when they do not. Nothing is cached, so each call reads
 * the environment and the files again.
 */
#include "spool/desktop.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/process.h"

namespace spool {

namespace {

// A variable that is set but empty counts as unset, so an empty XDG variable gives the default
// folders.
std::string EnvOr(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    return value && *value ? value : fallback;
}

// Empty parts are dropped: "a;;b;" gives "a" and "b". The closing separator that association lists
// usually carry therefore adds no entry.
std::vector<std::string> SplitList(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t at = 0;
    while (at <= text.size()) {
        std::size_t end = text.find(separator, at);
        if (end == std::string::npos) end = text.size();
        if (end > at) parts.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return parts;
}

// The value of `key` in `[section]` of a desktop-style file; "" when absent.
std::string IniValue(const std::string& file, const std::string& section, const std::string& key) {
    // A file that cannot be opened yields no lines and so "", which lets callers try every
    // candidate path without testing for it first.
    std::ifstream in(file);
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line[0] == '[') {
            inside = line == "[" + section + "]";
            continue;
        }
        // The "=" is part of the comparison, so "Exec" matches neither "TryExec=" nor a localised
        // key such as "Name[de]=" for "Name". The first match in the section wins.
        if (inside && line.compare(0, key.size() + 1, key + "=") == 0)
            return line.substr(key.size() + 1);
    }
    return "";
}

// True when the program is a file at its path or, named without a folder,
// in a folder of PATH.
bool OnPath(const std::string& program) {
    // The error_code form keeps is_regular_file from throwing; a folder that cannot be examined
    // simply counts as not holding the program.
    std::error_code ec;
    if (program.find('/') != std::string::npos)
        return std::filesystem::is_regular_file(program, ec);
    for (const std::string& dir : SplitList(EnvOr("PATH", "/usr/bin:/bin"), ':'))
        if (std::filesystem::is_regular_file(dir + "/" + program, ec)) return true;
    return false;
}

} // namespace

std::string TextFileProgram(bool* terminal) {
    if (terminal) *terminal = false;
    std::string inTerminal;
    const std::string userHome = EnvOr("HOME", "/tmp");
    std::vector<std::string> config{EnvOr("XDG_CONFIG_HOME", userHome + "/.config")};
    for (const std::string& d : SplitList(EnvOr("XDG_CONFIG_DIRS", "/etc/xdg"), ':'))
        config.push_back(d);
    std::vector<std::string> data{EnvOr("XDG_DATA_HOME", userHome + "/.local/share")};
    for (const std::string& d :
         SplitList(EnvOr("XDG_DATA_DIRS", "/usr/local/share:/usr/share"), ':'))
        data.push_back(d);
    // The lists that name text/plain's program, the chosen defaults first.
    struct Source {
        std::string file, section;
    };
    std::vector<Source> sources;
    // The section is the outer loop so that the chosen defaults of all files come before the added
    // associations of any file. Swapping the loops would let a user's added association beat a
    // system default.
    for (const char* section : {"Default Applications", "Added Associations"}) {
        for (const std::string& d : config)
            sources.push_back({d + "/mimeapps.list", section});
        for (const std::string& d : data)
            sources.push_back({d + "/applications/mimeapps.list", section});
    }
    for (const std::string& d : data)
        sources.push_back({d + "/applications/mimeinfo.cache", "MIME Cache"});
    std::error_code ec;
    for (const Source& source : sources) {
        for (const std::string& entry :
             SplitList(IniValue(source.file, source.section, "text/plain"), ';')) {
            // An entry is a bare file name; one with a slash could lead out of the "applications"
            // folder it is joined to below.
            if (entry.find('/') != std::string::npos) continue;
            for (const std::string& d : data) {
                const std::string file = d + "/applications/" + entry;
                if (!std::filesystem::is_regular_file(file, ec)) continue;
                const std::string exec = IniValue(file, "Desktop Entry", "Exec");
                if (exec.empty()) continue;
                // The search ends at the first program that needs no terminal. Programs that need
                // one are only remembered, the first of them winning, and are given after every
                // source has been tried.
                if (IniValue(file, "Desktop Entry", "Terminal") != "true") return exec;
                if (inTerminal.empty()) inTerminal = exec;
            }
        }
    }
    if (terminal) *terminal = !inTerminal.empty();
    return inTerminal;
}

// For "edit --new %F" and "/tmp/a b.txt" the result is "edit", "--new" and "/tmp/a b.txt": the
// path is added as one element after the line is split, so blanks in it need no quoting.
std::vector<std::string> TextFileCommand(const std::string& exec, const std::string& path) {
    std::vector<std::string> argv;
    bool placed = false;
    for (const std::string& word : plat::split_arguments(exec)) {
        // %f, %F, %u and %U stand for the file; the other field codes for
        // nothing here, and "%%" is a percent sign.
        if (word == "%f" || word == "%F" || word == "%u" || word == "%U") {
            argv.push_back(path);
            placed = true;
            continue;
        }
        // A lone code such as "%i" is left out altogether; an empty argument in its place could be
        // taken for a file name.
        if (word.size() == 2 && word[0] == '%') continue;
        std::string text;
        for (std::size_t i = 0; i < word.size(); ++i) {
            // Codes inside a longer word are handled here: "100%%" becomes "100%", and a "%" at
            // the very end has no code after it and is kept.
            if (word[i] == '%' && i + 1 < word.size()) {
                if (word[++i] == '%') text += '%';
                continue;
            }
            text += word[i];
        }
        argv.push_back(text);
    }
    if (argv.empty()) return argv;
    if (!placed) argv.push_back(path);
    return argv;
}

std::vector<std::string> TextFileOpenCommand(const std::string& path, TextOpen& why) {
    bool terminal = false;
    std::vector<std::string> argv = TextFileCommand(TextFileProgram(&terminal), path);
    if (argv.empty()) {
        why = TextOpen::no_association;
        return {};
    }
    // Checked before the terminal is put in front, while argv[0] is still the program of the Exec
    // line.
    if (!OnPath(argv[0])) {
        why = TextOpen::program_missing;
        return {};
    }
    if (terminal) {
        if (!OnPath("x-terminal-emulator")) {
            why = TextOpen::no_terminal;
            return {};
        }
        // The terminal receives the whole command after "-e", as in "x-terminal-emulator", "-e",
        // "edit", "/tmp/a.txt".
        argv.insert(argv.begin(), {"x-terminal-emulator", "-e"});
    }
    why = TextOpen::ready;
    return argv;
}

} // namespace spool
