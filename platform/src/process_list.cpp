/*
 * Answers questions about processes from Linux /proc: which ones belong to the calling user, which
 * files one has mapped and which arguments it was given. It can also signal one to end. Every call
 * reads /proc afresh and keeps nothing, so a process may be gone by the time its id is used. The
 * readers leave out a process they cannot read, or return an empty list for it.
 */
#include "platform/process_list.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "platform/error.h"

namespace plat {
namespace {

bool all_digits(const char* s) {
    if (!*s) return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
}

// The state letter of /proc/<pid>/stat, after the parenthesised name (which
// may itself hold blanks and parentheses).
char process_state(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(in, text);
    const std::size_t close = text.rfind(')');
    // A process that is gone leaves the text empty and so gives 0 as well. In "7 (a) b) S 1" the
    // last ')' is at 7 and the state at 9.
    if (close == std::string::npos || close + 2 >= text.size()) return 0;
    return text[close + 2];
}

} // namespace

std::vector<int> user_processes() {
    std::vector<int> ids;
    DIR* dir = opendir("/proc");
    if (!dir) return ids;
    const uid_t me = getuid();
    while (dirent* e = readdir(dir)) {
        if (!all_digits(e->d_name)) continue;
        struct stat st {};
        const std::string path = std::string("/proc/") + e->d_name;
        // A failing stat means the process ended after readdir returned its name.
        if (stat(path.c_str(), &st) != 0 || st.st_uid != me) continue;
        const int pid = std::atoi(e->d_name);
        const char state = process_state(pid);
        if (state == 0 || state == 'Z' || state == 'X') continue;
        ids.push_back(pid);
    }
    closedir(dir);
    std::sort(ids.begin(), ids.end());
    return ids;
}

std::vector<std::string> process_module_paths(int pid) {
    std::vector<std::string> paths;
    const std::string base = "/proc/" + std::to_string(pid);
    char buf[4096];
    const ssize_t n = readlink((base + "/exe").c_str(), buf, sizeof buf - 1);
    if (n <= 0) return paths;
    std::string exe(buf, static_cast<std::size_t>(n));
    const std::string deleted = " (deleted)";
    // The kernel adds this suffix to the link once the file is unlinked.
    if (exe.size() > deleted.size() && exe.ends_with(deleted))
        exe.resize(exe.size() - deleted.size());
    paths.push_back(exe);

    // Each line: address perms offset dev inode pathname; only lines with an
    // absolute path name a mapped file.
    std::ifstream maps(base + "/maps");
    // Holds the program already, so that its own mappings do not list it twice.
    std::set<std::string> seen{exe};
    std::string line;
    while (std::getline(maps, line)) {
        const std::size_t slash = line.find('/');
        if (slash == std::string::npos) continue;
        std::string file = line.substr(slash);
        if (file.ends_with(deleted)) file.resize(file.size() - deleted.size());
        if (seen.insert(file).second) paths.push_back(file);
    }
    return paths;
}

std::vector<std::string> process_arguments(int pid) {
    std::vector<std::string> args;
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string arg;
    while (std::getline(in, arg, '\0'))
        args.push_back(arg);
    return args;
}

// True means the signal was sent, not that the process has ended: SIGTERM can be handled or
// ignored. Zero and negative ids would reach process groups in kill, so none is sent for them.
bool terminate_process(int pid, bool forced) {
    if (pid <= 0 || kill(pid, forced ? SIGKILL : SIGTERM) != 0) {
        set_last_error_from_errno();
        return false;
    }
    return true;
}

} // namespace plat
