#pragma once
// Folder names that both low-res programs share.
#include <string>

namespace LowResNS {

// The name of the ink-duct tree inside `parent` (a folder path ending in
// "/", or "" for the current folder): the name of an existing folder spelled
// "mrInkDucts" in any case when there is one, else `preferred`. Both
// programs write one tree whichever of them made it first.
std::string InkDuctFolderName(const std::string& parent, const char* preferred);

} // namespace LowResNS
