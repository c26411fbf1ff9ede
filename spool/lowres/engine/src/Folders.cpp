#include "lowres/Folders.h"

#include <strings.h>

#include <filesystem>
#include <system_error>

namespace LowResNS {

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

} // namespace LowResNS
