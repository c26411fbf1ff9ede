#pragma once
// The running processes of this user, and the files each has mapped: its
// executable first, then every other mapped file (libraries, modules), in
// the order the system lists them. Used to find a running program by the
// file name of its executable or of a module it loaded.
#include <string>
#include <vector>

namespace plat {

// Ids of the living processes that run as this process's real user, in
// ascending order. Zombies are left out.
std::vector<int> user_processes();

// Full paths of the executable and the mapped files of `pid` (empty when the
// process cannot be read, for instance when it belongs to another user or
// has ended).
std::vector<std::string> process_module_paths(int pid);

// The argument vector `pid` was started with, its program first (empty when
// the process cannot be read).
std::vector<std::string> process_arguments(int pid);

// Asks process `pid` to end (SIGTERM), or, `forced`, ends it at once
// (SIGKILL: it can neither catch nor delay it). False (last error set) when
// it cannot be signalled.
bool terminate_process(int pid, bool forced = false);

} // namespace plat
