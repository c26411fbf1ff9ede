#include "sidekick/process_control.h"

#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/process.h"
#include "platform/process_list.h"
#include "platform/sync.h"
#include "sidekick/log.h"
#include "sidekick/settings.h"

namespace sidekick {
namespace {

std::string Lowered(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string WithoutExe(const std::string& name) {
    return EndsWithNoCase(name, ".exe") ? name.substr(0, name.size() - 4) : name;
}

// Whether a mapped file matches the name sought: the file name alone, or the
// whole path when the name holds a folder; "Name.exe" matches "Name" too.
bool ModuleMatches(const std::string& module, const std::string& sought) {
    const bool whole = sought.find_first_of("/\\") != std::string::npos;
    const std::string have = whole ? module : FileNameOf(module);
    return EqualsNoCase(have, sought) || EqualsNoCase(WithoutExe(have), WithoutExe(sought));
}

bool TitleMatches(const std::string& text, const std::string& title) {
    return !text.empty() && EndsWithNoCase(text, title);
}

// Keys "application.<name>.autostart": the name, "" when the key has a
// single dot.
bool AutostartName(const std::string& key, std::string& name) {
    if (!StartsWithNoCase(key, "application.") || !EndsWithNoCase(key, ".autostart")) return false;
    const std::size_t first = key.find('.');
    const std::size_t last = key.rfind('.');
    if (first == last) return false;
    name = key.substr(first + 1, last - first - 1);
    return true;
}

} // namespace

bool WantsConsoleWindow(const std::string& mode) {
    return mode != "yes" && mode != "noconsole";
}

std::string ResolvedProgram(const std::string& program) {
    if (program.find('/') != std::string::npos) return program;
    const char* path = std::getenv("PATH");
    const std::string folders = path ? path : "/usr/bin:/bin";
    std::size_t at = 0;
    while (at <= folders.size()) {
        const std::size_t end = folders.find(':', at);
        const std::string folder =
            folders.substr(at, end == std::string::npos ? std::string::npos : end - at);
        const std::string candidate = (folder.empty() ? "." : folder) + "/" + program;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return {};
}

std::string ConsoleTerminal() {
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (!(x11 && *x11) && !(wayland && *wayland)) return {};
    for (const char* name : {"x-terminal-emulator", "xterm"})
        if (std::string found = ResolvedProgram(name); !found.empty()) return found;
    return {};
}

namespace {

// The libraries an ELF file names as needed, and the folders it asks them
// to be looked up in first ($ORIGIN made the file's own folder). False for
// a file that is no 64-bit little-endian ELF file or does not read.
bool ReadNeededLibraries(const std::string& path, std::vector<std::string>& needed,
                         std::vector<std::string>& folders) {
    std::ifstream in(path, std::ios::binary);
    auto read = [&in](std::uint64_t offset, void* to, std::size_t size) {
        in.seekg(static_cast<std::streamoff>(offset));
        return static_cast<bool>(in.read(static_cast<char*>(to), std::streamsize(size)));
    };
    Elf64_Ehdr header{};
    if (!read(0, &header, sizeof header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB ||
        header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phnum > 256)
        return false;
    std::vector<Elf64_Phdr> segments(header.e_phnum);
    if (!segments.empty() &&
        !read(header.e_phoff, segments.data(), segments.size() * sizeof(Elf64_Phdr)))
        return false;
    // A run-time address as an offset in the file, through the loaded
    // segment that holds it.
    auto fileOffset = [&segments](std::uint64_t address, std::uint64_t& offset) {
        for (const Elf64_Phdr& s : segments)
            if (s.p_type == PT_LOAD && address >= s.p_vaddr && address - s.p_vaddr < s.p_filesz) {
                offset = s.p_offset + (address - s.p_vaddr);
                return true;
            }
        return false;
    };
    std::vector<Elf64_Dyn> dynamic;
    for (const Elf64_Phdr& s : segments)
        if (s.p_type == PT_DYNAMIC && s.p_filesz <= (std::uint64_t(1) << 20)) {
            dynamic.resize(s.p_filesz / sizeof(Elf64_Dyn));
            if (!dynamic.empty() &&
                !read(s.p_offset, dynamic.data(), dynamic.size() * sizeof(Elf64_Dyn)))
                return false;
        }
    std::uint64_t strtab = 0, strsz = 0;
    for (const Elf64_Dyn& d : dynamic) {
        if (d.d_tag == DT_STRTAB) strtab = d.d_un.d_ptr;
        if (d.d_tag == DT_STRSZ) strsz = d.d_un.d_val;
    }
    std::uint64_t at = 0;
    if (!strtab || !strsz || strsz > (std::uint64_t(16) << 20) || !fileOffset(strtab, at))
        return true; // linked statically: needs nothing
    std::string strings(strsz, '\0');
    if (!read(at, strings.data(), strings.size())) return false;
    auto text = [&strings](std::uint64_t index) {
        return index < strings.size() ? std::string(strings.c_str() + index) : std::string();
    };
    const std::string origin = FolderOf(path);
    for (const Elf64_Dyn& d : dynamic) {
        if (d.d_tag == DT_NEEDED) needed.push_back(text(d.d_un.d_val));
        if (d.d_tag == DT_RUNPATH || d.d_tag == DT_RPATH) {
            std::stringstream list(text(d.d_un.d_val));
            for (std::string folder; std::getline(list, folder, ':');) {
                for (std::size_t o; (o = folder.find("$ORIGIN")) != std::string::npos;)
                    folder.replace(o, 7, origin);
                folders.push_back(folder);
            }
        }
    }
    return true;
}

std::string FindLibrary(const std::string& name, const std::vector<std::string>& first) {
    if (name.find('/') != std::string::npos) return name;
    std::vector<std::string> folders = first;
    if (const char* env = std::getenv("LD_LIBRARY_PATH")) {
        std::stringstream list(env);
        for (std::string folder; std::getline(list, folder, ':');)
            folders.push_back(folder);
    }
    for (const char* folder : {"/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu",
                               "/lib/aarch64-linux-gnu", "/usr/lib/aarch64-linux-gnu", "/lib64",
                               "/usr/lib64", "/lib", "/usr/lib", "/usr/local/lib"})
        folders.push_back(folder);
    for (const std::string& folder : folders) {
        const std::string candidate = (folder.empty() ? "." : folder) + "/" + name;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
    }
    return {};
}

} // namespace

bool IsWindowProgram(const std::string& program) {
    // A window program needs a window system or toolkit library, directly
    // or through the libraries it needs (how it was linked decides which of
    // them it names itself). A script or a file that cannot be read is no
    // window program.
    static const char* const kWindowLibraries[] = {
        "libX11.so",    "libxcb.so",   "libwayland-client.so", "libQt5Gui.so",
        "libQt6Gui.so", "libgtk-3.so", "libgtk-4.so"};
    std::vector<std::string> pending{program};
    std::set<std::string> seen;
    bool first = true;
    while (!pending.empty() && seen.size() < 512) {
        const std::string file = pending.back();
        pending.pop_back();
        if (file.empty() || !seen.insert(file).second) continue;
        std::vector<std::string> needed, folders;
        if (!ReadNeededLibraries(file, needed, folders)) {
            if (first) return false;
            continue;
        }
        first = false;
        for (const std::string& name : needed) {
            for (const char* library : kWindowLibraries)
                if (name.rfind(library, 0) == 0) return true;
            pending.push_back(FindLibrary(name, folders));
        }
    }
    return false;
}

int NiceLevelFor(const std::string& priority) {
    const std::string p = Lowered(priority);
    if (p == "high") return -10;
    if (p == "above_normal") return -5;
    if (p == "below_normal") return 5;
    if (p == "low") return 19;
    return 0;
}

std::string AutostartMode(const std::string& value) {
    if (value.empty()) return "no";
    if (value[0] >= '0' && value[0] <= '9') {
        const long n = std::strtol(value.c_str(), nullptr, 10);
        return n == 0 ? "no" : n == 2 ? "console" : "yes";
    }
    return value;
}

namespace {

// Every placeholder of `replacements` in `text` replaced by its value.
void ReplacePlaceholders(std::string& text, const Replacements& replacements) {
    for (const auto& [placeholder, value] : replacements) {
        std::string out;
        std::size_t from = 0;
        for (std::size_t at; (at = text.find(placeholder, from)) != std::string::npos;
             from = at + placeholder.size())
            out += text.substr(from, at - from) + value;
        text = out + text.substr(from);
    }
}

} // namespace

ProcessControl::ProcessControl(CPrefsFile& settings, Log& log, plat::DesktopWindows& windows)
    : settings_(settings), log_(log), windows_(windows) {}

ProcessControl::~ProcessControl() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
}

int ProcessControl::StartApplicationWithArguments(const std::string& path, const std::string& args,
                                                  const std::string& mode,
                                                  const std::string& priority, bool wait,
                                                  const Replacements& replacements) {
    std::string text = args;
    ReplacePlaceholders(text, replacements);
    log_.WriteAt(1,
                 "StartApplicationWithArguments called with Path = %s, Arguments = %s, Autostart "
                 "= %s, Priority = %s, Wait = %s.",
                 path.c_str(), text.c_str(), mode.c_str(), priority.c_str(),
                 wait ? "true" : "false");
    std::vector<std::string> argv{path};
    for (std::string arg : plat::split_arguments(args)) {
        ReplacePlaceholders(arg, replacements);
        argv.push_back(arg);
    }
    const std::string line = "\"" + path + "\"" + (text.empty() ? "" : " " + text);
    log_.WriteAt(1, "Calling StartApplicationWithCommandLine.");
    return StartApplicationWithArgv(line, argv, mode, priority, wait);
}

int ProcessControl::StartApplicationWithArgv(const std::string& command_line,
                                             const std::vector<std::string>& argv,
                                             const std::string& mode, const std::string& priority,
                                             bool wait, const std::string& working_dir,
                                             const std::string& identity) {
    log_.WriteAt(1,
                 "StartApplicationWithCommandLine called with CommandLine = %s, Autostart = %s, "
                 "Priority = %s, Wait = %s.",
                 command_line.c_str(), mode.c_str(), priority.c_str(), wait ? "true" : "false");
    if (argv.empty() || argv[0].empty()) {
        // No program: nothing runs by an empty name, and nothing starts.
        log_.WriteAt(1, "Calling CreateProcess for %s.", "");
        log_.WriteAt(1, "Failed to start.");
        return -1;
    }
    if (const int running = FindProcess(FileNameOf(argv[0]), identity); running != -1) {
        log_.WriteAt(1, "Already running.");
        return running;
    }
    // A console mode that asks for a console window of its own runs the
    // program in a terminal window of the desktop; the id returned is then
    // the terminal's, which ends with the program.
    // A window program gets no console window, as a console is made only
    // for a program that reads and writes one.
    std::vector<std::string> run = argv;
    if (WantsConsoleWindow(mode) && !IsWindowProgram(ResolvedProgram(argv[0]))) {
        const std::string terminal = ConsoleTerminal();
        if (terminal.empty()) {
            log_.Write("No terminal window for the console of %s: started without one.",
                       argv[0].c_str());
        } else {
            run = {terminal, "-e"};
            run.insert(run.end(), argv.begin(), argv.end());
        }
    }
    log_.WriteAt(1, "Calling CreateProcess for %s.", argv[0].c_str());
    plat::ProcessOptions options;
    options.detached = true; // the programs' own session, streams on the null device
    // No inherited handles: a started program that held the browser
    // engine's sockets would keep its helper processes alive after Quit.
    options.standard_streams_only = true;
    options.working_dir = working_dir;
    options.nice = NiceLevelFor(priority);
    const auto child = plat::start_process(run, options);
    if (!child) {
        log_.WriteAt(1, "Failed to start.");
        return -1;
    }
    log_.WriteAt(1, "Successfully started.");
    if (wait) {
        log_.WriteAt(1, "Waiting for subprocess to finish.");
        (void)plat::wait(*child, plat::kInfinite);
        log_.WriteAt(1, "Subprocess finished.");
    }
    return child->pid();
}

int ProcessControl::FindProcess(const std::string& name_or_path,
                                const std::string& identity) const {
    if (name_or_path.empty()) return -1;
    for (const int pid : plat::user_processes())
        for (const auto& module : plat::process_module_paths(pid))
            if (ModuleMatches(module, name_or_path)) {
                // Any other program of the same runtime (another java
                // program of this user) is not the one sought: taking it
                // would start nothing and leave the window thread acting
                // on a stranger's windows.
                if (!identity.empty()) {
                    const auto args = plat::process_arguments(pid);
                    if (std::find(args.begin(), args.end(), identity) == args.end()) break;
                }
                return pid;
            }
    return -1;
}

bool ProcessControl::IsRunning(const std::string& path) const {
    return FindProcess(FileNameOf(path)) != -1;
}

void ProcessControl::QuitApplication(const std::string& path, const std::string& title) {
    log_.WriteAt(1, "QuitApplication called with ApplicationName = %s, WindowTitle = %s.",
                 path.c_str(), title.c_str());
    const int pid = FindProcess(path);
    log_.WriteAt(1, "ProcessID is 0x%X.", static_cast<unsigned>(pid));
    if (pid == -1) {
        log_.WriteAt(1, "Couldn't get process ID, so can't quit it.");
        return;
    }
    bool asked = false;
    for (const auto& w : windows_.list())
        if (w.pid == pid && TitleMatches(w.title, title)) {
            (void)windows_.close(w.id);
            asked = true;
        }
    if (!asked) {
        log_.WriteAt(1, "Didn't find application; terminating it.");
        (void)plat::terminate_process(pid);
    }
}

void ProcessControl::QuitAutostartedApplications() {
    log_.WriteAt(1, "QuitAutostartedApplications called.");
    for (int i = 0; i < settings_.GetCount(); ++i) {
        std::string name;
        if (!AutostartName(settings_.GetKey(i), name) || settings_.GetValueAt(i) == "no") continue;
        const std::string base = "application." + name;
        const std::string path = settings_.GetValue(base + ".path");
        if (!path.empty()) QuitApplication(path, settings_.GetValue(base + ".title"));
    }
}

void ProcessControl::Autostart() {
    log_.Write("Autostarting the applications.");
    for (int i = 0; i < settings_.GetCount(); ++i) {
        std::string name;
        if (!AutostartName(settings_.GetKey(i), name)) continue;
        const std::string mode = AutostartMode(settings_.GetValueAt(i));
        if (mode == "no") continue;
        const std::string base = "application." + name;
        const std::string path = settings_.GetValue(base + ".path");
        if (path.empty()) continue;
        log_.Write("Autostarting %s.", path.c_str());
        (void)StartApplicationWithArguments(path, settings_.GetValue(base + ".args"), mode,
                                            settings_.GetValue(base + ".priority"), false);
    }
}

void ProcessControl::BringToFrontDelayed(const std::string& path, const std::string& title,
                                         double delay) {
    log_.WriteAt(1,
                 "BringToFrontDelayed called with ApplicationPath = %s, WindowTitle = %s, Delay "
                 "= %.3fs.",
                 path.c_str(), title.c_str(), delay);
    const int pid = FindProcess(path);
    log_.WriteAt(1, "ProcessID is 0x%X.", static_cast<unsigned>(pid));
    if (pid == -1) {
        log_.WriteAt(1, "Couldn't get process ID, so can't bring it to the front.");
        return;
    }
    log_.WriteAt(1, "Starting BringToFrontThread.");
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    // Each request has a thread of its own: those that have ended are joined
    // here, so a helper asked again and again does not keep every finished
    // thread (and its stack) until it quits.
    JoinEndedThreads(threads_, ended_);
    threads_.emplace_back(&ProcessControl::BringToFrontThread, this, pid, title, delay);
    log_.WriteAt(1, "ThreadID is 0x%X.",
                 static_cast<unsigned>(std::hash<std::thread::id>{}(threads_.back().get_id())));
}

bool ProcessControl::SleepFor(double ms) {
    // Mends an out-of-range conversion: a sleep is bounded at the longest
    // 32-bit millisecond count the delay has always had. A delay such as
    // 1e300 s is beyond it, and would overflow the wait's nanosecond count;
    // either came out as no wait at all (or undefined behaviour).
    constexpr double kLongestMs = 4294967294.0;
    if (!(ms <= kLongestMs)) ms = kLongestMs;
    std::unique_lock lock(mutex_);
    return !wake_.wait_for(lock, std::chrono::milliseconds(static_cast<long long>(ms)),
                           [this] { return stopping_; });
}

void JoinEndedThreads(std::vector<std::thread>& threads, std::vector<std::thread::id>& ended) {
    for (const std::thread::id id : ended) {
        const auto t = std::find_if(threads.begin(), threads.end(),
                                    [id](const std::thread& x) { return x.get_id() == id; });
        if (t == threads.end()) continue;
        t->join(); // it only has to return: it holds nothing any more
        threads.erase(t);
    }
    ended.clear();
}

void ProcessControl::BringToFrontThread(int pid, std::string title, double delay) {
    struct Ended {
        ProcessControl& self;
        ~Ended() {
            std::lock_guard lock(self.mutex_);
            self.ended_.push_back(std::this_thread::get_id());
        }
    } ended{*this};
    log_.Write("Sleeping for %.3fs.", delay);
    if (!SleepFor(delay * 1000)) return;
    log_.Write("Bringing application to the front.");
    for (const auto& w : windows_.list()) {
        if (w.pid != pid || !w.visible || (!title.empty() && !TitleMatches(w.title, title)))
            continue;
        log_.Write("Bringing window 0x%X to the front.", w.id);
        log_.Write("Window title is %s.", w.title.c_str());
        if (!windows_.show_normal(w.id)) log_.Write("ShowWindowAsync(...) returned FALSE.");
        if (!windows_.raise(w.id)) log_.Write("SetForegroundWindow(...) returned FALSE.");
    }
}

void ProcessControl::StartGuiWindowThread(int pid, int time_of_day) {
    std::lock_guard lock(mutex_);
    if (!stopping_) threads_.emplace_back(&ProcessControl::GuiWindowLoop, this, pid, time_of_day);
}

void ProcessControl::GuiWindowLoop(int pid, int time_of_day) {
    while (true) {
        const std::time_t now = std::time(nullptr);
        std::tm t{};
        localtime_r(&now, &t);
        const int seconds = t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec;
        int wait = time_of_day - seconds;
        if (wait <= 0) wait += 24 * 3600;
        if (!SleepFor(wait * 1000.0)) return;
        for (const auto& w : windows_.list()) {
            if (w.pid != pid || !w.visible || w.minimised) continue;
            // Both are asked for, the maximise even when the minimise fails;
            // each call that fails logs its line.
            if (!windows_.minimise(w.id)) log_.Write("ShowWindowAsync(...) returned FALSE.");
            if (!windows_.maximise(w.id)) log_.Write("ShowWindowAsync(...) returned FALSE.");
        }
    }
}

} // namespace sidekick
