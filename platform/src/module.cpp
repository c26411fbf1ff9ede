/*
 * Loads shared libraries whose names may be written Windows style, and looks up symbols in them.
 * Loading turns the name into a Linux file name, gathers candidate paths by a search that ignores
 * case, and tries dlopen on each in turn. An object holds one handle at a time and closes it on
 * unload, on a new load, on move assignment and on destruction. Failed loads and lookups set the
 * last error, while load and unload keep the loader's own message.
 */
#include "platform/module.h"

#include <dirent.h>
#include <dlfcn.h>
#include <link.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "platform/error.h"

namespace plat {
namespace {
bool is_file(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The program's own folder comes first, then the entries of the two variables in order. Empty
// entries are dropped, so "/a::/b" adds /a and /b.
std::vector<std::string> search_folders() {
    std::vector<std::string> folders;
    folders.push_back(program_folder());
    for (const char* var : {"PLATE_MODULE_PATH", "PLATE_BIN_DIR"}) {
        const char* value = std::getenv(var);
        if (!value) continue;
        std::string list = value;
        std::size_t start = 0;
        while (start <= list.size()) {
            const std::size_t end = list.find(':', start);
            std::string folder =
                list.substr(start, end == std::string::npos ? std::string::npos : end - start);
            if (!folder.empty()) folders.push_back(folder);
            if (end == std::string::npos) break;
            start = end + 1;
        }
    }
    return folders;
}
} // namespace

// Gives "sub/Foo.so" for "sub\Foo.DLL". A name of just ".dll" is kept, as nothing would be left
// before the ending.
std::string module_file_name(const std::string& name) {
    std::string out = name;
    for (char& c : out)
        if (c == '\\') c = '/';
    if (out.size() > 4 && strcasecmp(out.c_str() + out.size() - 4, ".dll") == 0)
        out = out.substr(0, out.size() - 4) + ".so";
    return out;
}

std::string program_folder() {
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    std::string path(buf, static_cast<std::size_t>(n));
    const std::size_t slash = path.rfind('/');
    // A program directly under the root gives "/" rather than an empty string.
    return slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
}

std::string find_file_nocase(const std::string& folder, const std::string& name) {
    const std::string exact = folder + "/" + name;
    // An exact match wins over names that differ only in case, and saves reading the folder.
    if (is_file(exact)) return exact;
    DIR* dir = opendir(folder.c_str());
    if (!dir) return {};
    std::string found;
    while (dirent* e = readdir(dir)) {
        if (strcasecmp(e->d_name, name.c_str()) == 0) {
            found = folder + "/" + e->d_name;
            if (is_file(found)) break;
            // A directory may match the name first; clear it so that it is not returned if the
            // scan ends here.
            found.clear();
        }
    }
    closedir(dir);
    return found;
}

Module::~Module() {
    unload();
}

Module::Module(Module&& other) noexcept
    : handle_(other.handle_), path_(std::move(other.path_)), error_(std::move(other.error_)) {
    // Only one object may own the handle, or both destructors would close it.
    other.handle_ = nullptr;
}

Module& Module::operator=(Module&& other) noexcept {
    if (this != &other) {
        unload();
        handle_ = other.handle_;
        path_ = std::move(other.path_);
        error_ = std::move(other.error_);
        other.handle_ = nullptr;
    }
    return *this;
}

bool Module::load(const std::string& name) {
    unload();
    const std::string file = module_file_name(name);
    std::vector<std::string> candidates;
    if (file.find('/') != std::string::npos) {
        const std::size_t slash = file.rfind('/');
        std::string found =
            find_file_nocase(file.substr(0, slash == 0 ? 1 : slash), file.substr(slash + 1));
        // Keep the name as given when nothing matches, so that dlopen still runs and supplies an
        // error text.
        candidates.push_back(found.empty() ? file : found);
    } else {
        for (const std::string& folder : search_folders()) {
            std::string found = find_file_nocase(folder, file);
            if (!found.empty()) candidates.push_back(found);
        }
        candidates.push_back(file); // the system's own search
    }
    for (const std::string& candidate : candidates) {
        // Drops any older message, so that the one read below belongs to this dlopen.
        dlerror();
        handle_ = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle_) {
            path_ = candidate;
            error_.clear();
            return true;
        }
        const char* why = dlerror();
        error_ = why ? why : "cannot load " + candidate;
        // A second call frees the thread's message, which a thread that
        // ends before its next load would otherwise leave behind.
        dlerror();
    }
    set_last_error(kErrModNotFound);
    return false;
}

// True also when nothing was loaded. The handle is forgotten even if dlclose fails, and error_
// then keeps the reason.
bool Module::unload() {
    bool freed = true;
    if (handle_ && dlclose(handle_) != 0) {
        const char* why = dlerror();
        error_ = why ? why : "cannot free " + path_;
        freed = false;
    }
    handle_ = nullptr;
    path_.clear();
    return freed;
}

void* Module::symbol(const char* name) const {
    if (!handle_ || !name) {
        set_last_error(kErrInvalidHandle);
        return nullptr;
    }
    void* p = dlsym(handle_, name);
    if (!p) set_last_error(kErrProcNotFound);
    return p;
}

// dlsym also searches the libraries the module depends on, so a hit from symbol() may come from
// one of them; that counts as not found here.
void* Module::own_symbol(const char* name) const {
    void* p = symbol(name);
    if (!p) return nullptr;
    // The object that holds the definition must be the module itself, not
    // one of the libraries it links.
    link_map* own = nullptr;
    link_map* holder = nullptr;
    Dl_info info{};
    if (dlinfo(handle_, RTLD_DI_LINKMAP, &own) != 0 || !own ||
        dladdr1(p, &info, reinterpret_cast<void**>(&holder), RTLD_DL_LINKMAP) == 0 ||
        holder != own) {
        dlerror();
        set_last_error(kErrProcNotFound);
        return nullptr;
    }
    return p;
}

} // namespace plat
