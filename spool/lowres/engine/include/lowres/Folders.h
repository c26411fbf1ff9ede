#pragma once
// Folder names that both low-res programs share.
#include <string>

namespace LowResNS {

// The name of the ink-duct tree inside `parent` (a folder path ending in
// "/", or "" for the current folder): the name of an existing folder spelled
// "mrInkDucts" in any case when there is one, else `preferred`. Both
// programs write one tree whichever of them made it first.
std::string InkDuctFolderName(const std::string& parent, const char* preferred);

// The separators ("/") of a path at positions 1 to its end (a one-character
// path counts 0).
int getPathElementCount(const std::string& path);
// Cuts the path at its k-th separator counted from the end (the separator
// goes too); a path that is a lone separator becomes empty; with fewer than
// k separators (or k 0) it stays as it is.
void truncatePath(std::string& path, int k);
// True when the text ends in `ending`, compared without regard to case.
bool StringEndsWithNoCase(const std::string& text, const char* ending);

} // namespace LowResNS
