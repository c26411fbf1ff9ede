#include "lowres/Folders.h"

#include <strings.h>

#include <cstring>

#include <filesystem>
#include <system_error>

namespace LowResNS {

// The daemon writes "mrInkDucts" and the per-job program "MRInkDucts": on
// the case-blind file system the system was made for those are one folder.
// An existing folder of either spelling is reused, so that both programs
// keep one ink-duct tree here too.
std::string InkDuctFolderName(const std::string& parent, const char* preferred) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (fs::is_directory(parent + preferred, ec)) return preferred;
    fs::directory_iterator it(parent.empty() ? std::string(".") : parent, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::error_code typeError;
        if (strcasecmp(name.c_str(), "mrInkDucts") == 0 && it->is_directory(typeError)) return name;
    }
    return preferred;
}

int getPathElementCount(const std::string& path) {
    int n = 0;
    for (std::size_t i = 1; i < path.size(); ++i)
        n += path[i] == '/';
    return n;
}

void truncatePath(std::string& path, int k) {
    if (k <= 0) return;
    if (path == "/") {
        path.clear();
        return;
    }
    int seen = 0;
    for (std::size_t i = path.size(); i-- > 0;)
        if (path[i] == '/' && ++seen == k) {
            path.resize(i);
            return;
        }
}

bool StringEndsWithNoCase(const std::string& text, const char* ending) {
    const std::size_t n = std::strlen(ending);
    return text.size() >= n && strcasecmp(text.c_str() + text.size() - n, ending) == 0;
}

} // namespace LowResNS
