#include "spoolcfg/command_line.h"

#include <cstdlib>
#include <fstream>

#include "KxMonitor.h"
#include "KxPaths.h"
#include "paths.h"
#include "platform/error.h"
#include "platform/notify.h"
#include "platform/process.h"
#include "spool/textfile.h"

namespace spoolcfg {

std::vector<std::string> ParseCommandLineParams(std::string_view text) {
    std::vector<std::string> params;
    std::size_t i = 0;
    while (i < text.size() && params.size() < kMaxParameters) {
        // A field ends at "::", at a line end or at the end of the text.
        std::size_t end = i;
        while (end < text.size() && text[end] != '\n' && text[end] != '\r' &&
               text.compare(end, 2, "::") != 0)
            ++end;
        std::string_view field = text.substr(i, end - i);
        if (field.size() > kMaxParameterField) field = field.substr(0, kMaxParameterField);
        if (!field.empty() && field[0] == '-') {
            kxsup::p("Got parameters from .cfg file.\n");
            std::string_view rest = field;
            std::size_t comma;
            while ((comma = rest.rfind(',')) != std::string_view::npos &&
                   params.size() < kMaxParameters) {
                params.emplace_back(rest.substr(comma + 1));
                rest = rest.substr(0, comma);
            }
            if (params.size() < kMaxParameters) params.emplace_back(rest);
        }
        i = end;
        if (i < text.size()) i += text.compare(i, 2, "::") == 0 ? 2 : 1;
    }
    return params;
}

CommandLineParams::CommandLineParams(std::string home, std::string caption)
    : home_(std::move(home)), caption_(std::move(caption)) {}

std::string CommandLineParams::Path() const {
    return home_ + "/CommandLine.cfg";
}

void CommandLineParams::Read() {
    kxsup::p("Reading Command Line Parameter File.\n");
    watched_ = Path();
    params_.clear();
    const auto text = spool::ReadWholeFile(watched_);
    if (!text) return;
    std::error_code ec;
    const auto time = std::filesystem::last_write_time(watched_, ec);
    if (!ec) watchedTime_ = time;
    params_ = ParseCommandLineParams(*text);
}

void CommandLineParams::EnsureAndRead() {
    if (kxsup::FindFirstFileAnywhere("CommandLine.cfg", home_.c_str())) {
        Read();
        return;
    }
    plat::message_box(
        "There is no parameter file.\r\nA file will be created, click on 'Edit Command Line "
        "Parameter File' to edit it.\r\nEnter your required parameters, which must be on a "
        "single line, comma (,) separated.\r\nSave the file to the default name and "
        "location.\r\n",
        caption_, plat::kMbIconError | plat::kMbTaskModal);
    if (std::FILE* f = std::fopen(Path().c_str(), "wx")) std::fclose(f);
}

bool CommandLineParams::RefreshIfChanged() {
    if (watched_.empty()) return false;
    std::error_code ec;
    const auto time = std::filesystem::last_write_time(watched_, ec);
    const std::optional<std::filesystem::file_time_type> now =
        ec ? std::nullopt : std::optional(time);
    if (now == watchedTime_) return false;
    Read();
    return true;
}

namespace {

std::string EnvOr(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    return value && *value ? value : fallback;
}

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
    std::ifstream in(file);
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line[0] == '[') {
            inside = line == "[" + section + "]";
            continue;
        }
        if (inside && line.compare(0, key.size() + 1, key + "=") == 0)
            return line.substr(key.size() + 1);
    }
    return "";
}

} // namespace

std::string TextFileProgram() {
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
            if (entry.find('/') != std::string::npos) continue;
            for (const std::string& d : data) {
                const std::string file = d + "/applications/" + entry;
                if (!std::filesystem::is_regular_file(file, ec)) continue;
                const std::string exec = IniValue(file, "Desktop Entry", "Exec");
                if (!exec.empty()) return exec;
            }
        }
    }
    return "";
}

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
        if (word.size() == 2 && word[0] == '%') continue;
        std::string text;
        for (std::size_t i = 0; i < word.size(); ++i) {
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

bool CommandLineParams::Edit() {
    kxsup::p("Queue Processes Dlg: Edit Cmd Line Params file\n");
    const std::string path = Path();
    std::vector<std::string> argv;
    if (opener_.empty()) {
        const std::string exec = TextFileProgram();
        argv = TextFileCommand(exec, path);
        if (argv.empty()) {
            kxsup::p("Edit(): no program is set up for text files.\n");
            plat::message_box("There's no application configured in Windows for .txt files", "",
                              plat::kMbOk);
            return false;
        }
    } else {
        argv = {opener_, path};
    }
    if (std::FILE* f = std::fopen(path.c_str(), "ab")) std::fclose(f);
    const auto child = plat::start_process(argv);
    if (!child) {
        const uint32_t error = plat::last_error();
        kxsup::p("Edit(): could not start \"%s\" (error %u).\n", argv[0].c_str(),
                 static_cast<unsigned>(error));
        const bool missing = error == 2;
        plat::message_box(missing ? "Can't find application for .txt files"
                                  : "Can't open cfg file in application for .txt files",
                          "", missing ? plat::kMbOk : plat::kMbIconInformation);
        return false;
    }
    return true;
}

std::string CommandLineParams::AppendSelected(std::string_view text,
                                              const std::vector<bool>& selected) const {
    std::size_t start = text.find_first_not_of(' ');
    if (start == std::string_view::npos) return {};
    std::size_t end = text.find_last_not_of(' ');
    std::string out(text.substr(start, end - start + 1));
    for (std::size_t i = 0; i < params_.size() && i < selected.size(); ++i) {
        if (!selected[i] || params_[i].empty()) continue;
        if (out.find(params_[i]) != std::string::npos) continue;
        out += " " + params_[i];
    }
    return out;
}

} // namespace spoolcfg
