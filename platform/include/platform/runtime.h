#pragma once
// The per-user runtime folder: where named kernel objects (and the other
// services that live outside one process) keep their files.
//
// The folder is, in this order of preference:
//   $PLATE_RUNTIME_DIR            (tests point it at their own temporary folder)
//   $XDG_RUNTIME_DIR/plate
//   /tmp/plate-<uid>
// It is created with mode 0700 when missing. An existing folder is used only
// when it is a real folder (not a link), owned by the calling user and closed
// to everyone else; otherwise the call fails with last error 5 and nothing is
// created inside it.
#include <string>

namespace plat {

// The runtime folder, created when needed. Empty (last error set) on failure.
std::string runtime_dir();

// The folder that runtime_dir() uses, looked at without creating or
// checking it: whether it exists and is a real folder, whether the calling
// user owns it, and its permission bits (0700 is what runtime_dir() needs).
// A program that cannot get its runtime folder names it to the operator.
struct RuntimeDirInfo {
    std::string path;
    bool exists = false;
    bool directory = false;
    bool owned = false;
    unsigned mode = 0;
};
RuntimeDirInfo runtime_dir_info();
// Why a folder that exists cannot serve as the runtime folder ("it is not a
// folder", "it belongs to another user", "it has mode 0755, which lets
// other users in", ...), or "" when it can (or does not exist).
std::string runtime_dir_problem(const RuntimeDirInfo& info);

// A sub-folder of the runtime folder ("objects", "pipes", ...), created with
// mode 0700 and checked like the folder itself. Empty on failure.
std::string runtime_subdir(const std::string& name);

// Creates `path` as a folder of mode 0700, or checks an existing one: a real
// folder of the calling user that nobody else may enter. False (last error
// set) otherwise.
bool ensure_private_dir(const std::string& path);

// The user's folders for settings and for caches: $XDG_CONFIG_HOME or
// $HOME/.config, $XDG_CACHE_HOME or $HOME/.cache ("/tmp" stands for a
// missing home). Nothing is created.
std::string user_config_dir();
std::string user_cache_dir();

} // namespace plat
