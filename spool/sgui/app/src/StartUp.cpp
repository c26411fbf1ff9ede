#include "sguiapp/StartUp.h"

#include <cstdio>
#include <filesystem>

#include "platform/presence.h"
#include "platform/process_list.h"
#include "platform/process.h"
#include "platform/error.h"
#include "platform/notify.h"
#include "platform/sync.h"
#include "KxDBWIN.h"
#include "KxMonitor.h"
#include "sgui/ConsoleLog.h"

namespace fs = std::filesystem;

namespace sguiapp {

bool ParseCommandLine(const std::string& text, StartSettings& s) {
    bool found = false;
    auto has = [&](const char* option) {
        const bool f = text.find(option) != std::string::npos;
        found = found || f;
        return f;
    };
    if (has("-debug")) s.debug = true;
    if (has("-ns")) s.start_engine = false;
    if (has("-resume")) s.resume = true;
    if (has("-nosplash")) s.splash = false;
    if (has("-noprompt")) s.no_prompt = true;
    if (has("-hidden")) {
        s.hidden = true;
        s.no_prompt = true;
        s.splash = false;
    }
    if (has("-telvar")) s.telvar = true;
    if (has("-minimised")) s.minimised = true;
    return found || text.empty();
}

const std::string& UsageText() {
    static const std::string text = "Command line options:\r\n"
                                    "-resume\t:\tResume the engine immediately\r\n"
                                    "-ns\t:\tDon't start up the engine\r\n"
                                    "-debug\t:\tOutput debug info to log files\r\n"
                                    "-minimised\t:\tStart up minimised\r\n"
                                    "-nosplash :\tDon't display the splash screen\r\n"
                                    "-noprompt :\tDon't display the prompts when shutting down "
                                    "(default to 'Yes')\r\n"
                                    "-hidden :\tHide the GUI\r\n";
    return text;
}

namespace {
bool ProgramExists(const std::string& path) {
    std::error_code ec;
    if (fs::is_regular_file(path, ec)) return true;
    // "Name.exe" runs "Name".
    if (path.size() > 4 && path.compare(path.size() - 4, 4, ".exe") == 0)
        return fs::is_regular_file(path.substr(0, path.size() - 4), ec);
    return false;
}
} // namespace

std::string FindEngineProgram(const std::string& console_dir, const std::string& home) {
    const std::string first = console_dir + "/Engine.exe";
    if (ProgramExists(first)) return first;
    const std::string second = home + "/System/Engine.exe";
    if (ProgramExists(second)) return second;
    return "";
}

std::string EngineMissingText(const std::string& home) {
    return "Could not find the engine program file.\n\n\nPlease ensure that 'Engine.exe' exists in "
           "the following location,\n\n\"" +
           home + "/System/Engine.exe\"";
}

std::vector<std::string> EngineArguments(const std::string& program, const StartSettings& s) {
    std::vector<std::string> argv{program};
    if (s.resume) argv.push_back("-resume");
    if (s.debug) argv.push_back("-debug");
    if (s.telvar) argv.push_back("-telvar");
    if (s.hidden) argv.push_back("-noprompt");
    return argv;
}

std::string EngineCommandLine(const std::string& console_dir,
                              const std::vector<std::string>& argv) {
    std::string line;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        if (i) line += ' ';
        // The first choice, beside the console, is quoted; the one in the
        // home's System folder is not.
        if (i == 0 && argv[0] == console_dir + "/Engine.exe")
            line += '"' + argv[0] + '"';
        else
            line += argv[i];
    }
    return line;
}

std::vector<std::string> EditorArguments(const std::string& program, const std::string& args) {
    std::vector<std::string> argv{program};
    for (auto& a : plat::split_arguments(args))
        argv.push_back(a);
    return argv;
}

void Say(const std::string& text, const std::string& caption) {
    plat::message_box(text, caption, kSayFlags);
}

int StartUpFailure(const std::string& text, const std::string& caption, unsigned flags) {
    plat::message_box(text, caption, flags);
    return kExitStartFailed;
}

int StartUpRefusal(const std::string& text, const std::string& caption, unsigned flags,
                   const std::string& home) {
    // Unlike the other start-up failures, this refusal is also written to the
    // debug log and to Engine_More.log: it comes from how the machine is set
    // up, and an operator who finds no console running reads there why it
    // would not start.
    std::string line = "WinMain: " + text;
    for (char& c : line)
        if (c == '\r' || c == '\n') c = ' ';
    sgui::DebugLog("%s\n", line.c_str());
    if (!home.empty()) {
        std::error_code ec;
        fs::create_directories(home + "/logs", ec);
        sgui::SetEngineLogPath(sgui::TodaysEngineLogPath(home));
        sgui::WriteEngineMoreLog(line);
    }
    plat::message_box(text, caption, flags);
    return kExitStartFailed;
}

std::string RuntimeFolderText(const plat::RuntimeDirInfo& info) {
    const std::string why = plat::runtime_dir_problem(info);
    if (why.empty()) return "";
    return "The runtime folder\n\n\"" + info.path + "\"\n\ncannot be used: " + why +
           ".\n\nIt must be a folder of this user with mode 0700 (\"chmod 700\" on it, or remove "
           "it "
           "and it is made again), so that no other user reaches the console's pipe and named "
           "objects.";
}

LeftoverResult CheckLeftoverEngine(const LeftoverProbe& probe) {
    int pid = 0;
    std::string program;
    if (!probe.find || !probe.find(pid, program)) return LeftoverResult::None;
    if (!probe.end || !probe.end(pid)) return LeftoverResult::Refused;
    return LeftoverResult::Ended;
}

std::string DormantPartText(const std::string& title) {
    return "Found a dormant part of " + title +
           " still running, but could not close the process.\n\nTo continue, try re-starting "
           "the application, or log off and re-start your windows session.\n\nExiting " +
           title;
}

LeftoverProbe SystemLeftoverProbe(uint32_t wait_ms) {
    LeftoverProbe p;
    p.find = [](int& pid, std::string& program) {
        plat::PresenceInfo info;
        if (!plat::presence_find(kEnginePresenceName, info, 2000)) {
            // An engine that holds its name but does not answer is a
            // leftover too (a hung one most of all): its process is the one
            // that serves the name. When even that cannot be had, the start
            // is refused rather than a second engine started beside it.
            if (plat::last_error() != 1460) return false;
            pid = plat::presence_holder(kEnginePresenceName);
            // Mend: an engine that ended after it failed to answer holds the
            // name no more; that is no leftover, and refusing the start for
            // it would keep the console from running at all.
            if (pid <= 0 && !plat::presence_find(kEnginePresenceName, info, 2000) &&
                plat::last_error() != 1460)
                return false;
            return true;
        }
        pid = info.pid;
        program = info.program;
        return pid > 0;
    };
    p.end = [wait_ms](int pid) {
        if (pid <= 0) return false;
        // The presence service has checked that the holder runs as this user.
        // Ended at once, as a process is terminated: an engine that catches
        // or ignores the request to end would otherwise stay.
        if (!plat::terminate_process(pid, true)) return false;
        return plat::presence_wait_gone(kEnginePresenceName, wait_ms);
    };
    return p;
}

bool KillEditor(std::shared_ptr<plat::ProcessHandle>& editor, uint32_t wait_ms) {
    if (!editor) return false;
    const bool running = editor->running();
    if (running) {
        editor->terminate(0);
        // The ended child is collected before its handle is forgotten.
        plat::wait(*editor, wait_ms);
    }
    editor.reset();
    return running;
}

std::string ProfileCaption(const ProfileTexts& texts) {
    std::string caption =
        texts.system_name.empty() ? std::string("Ostrel Output Controller") : texts.system_name;
    if (!texts.product_name.empty()) caption += " : " + texts.product_name;
    return caption;
}

void SendTracesToTheDebugLog() {
    kxsup::KxDBRegisterCallbacks([](const char*, const char* text) { kxsup::p("%s", text); },
                                 nullptr, nullptr, nullptr);
    kxsup::KxDBSetLevel(1);
}

} // namespace sguiapp
