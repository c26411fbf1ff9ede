#pragma once
// The recycle bin: the user's Trash as the freedesktop.org Trash
// standard lays it out. The home Trash is $XDG_DATA_HOME/Trash (else
// ~/.local/share/Trash) with the folders "files" (what was trashed) and
// "info" (one "<name>.trashinfo" per entry: its original path and the time
// it was trashed). An item on another file system goes to the Trash of that
// file system's top folder ("$top/.Trash/$uid" when the administrator made
// "$top/.Trash" a sticky folder, else "$top/.Trash-$uid"); nothing is ever
// copied between file systems.
#include <string>

namespace plat {

// The home Trash folder for the current environment (not created).
std::string home_trash_dir();

// Moves the file, link or folder into the Trash as a whole (a link is moved
// as a link; its target is not touched). Trashed names are made unique
// ("name", "name.2", ...). False with the last error set on failure; the
// item is then where it was.
bool move_to_trash(const std::string& path);

} // namespace plat
