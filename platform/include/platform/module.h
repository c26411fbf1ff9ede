#pragma once
// Loading libraries by name at run time, as the system loads its codec,
// page-buffer, personality and plug-in modules.
//
// A Windows name such as "squeeze2.dll" maps to "squeeze2.so". A name with a
// folder is loaded from there; a bare name is looked for in the program's own
// folder first, then in each folder of PLATE_MODULE_PATH (colon-separated)
// and PLATE_BIN_DIR, then by the system's own search. Where the exact file
// name is missing in a folder, a name that differs only in case is taken.
#include <string>

namespace plat {

class Module {
public:
    Module() = default;
    ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;
    Module(Module&& other) noexcept;
    Module& operator=(Module&& other) noexcept;

    // Loads the module; false (last error 126) when it cannot be found or
    // loaded. error() then tells why.
    bool load(const std::string& name);
    // Frees the module; false (with error() telling why) when the system
    // refused, true when it was freed or nothing was loaded.
    bool unload();
    bool loaded() const { return handle_ != nullptr; }
    // The address of an exported symbol; null (last error 127) when missing.
    // The search covers the module and the libraries it links, as the
    // system's look-up does: a module that lacks an export answers with that
    // of a library it links.
    void* symbol(const char* name) const;
    template <class F> F function(const char* name) const {
        return reinterpret_cast<F>(symbol(name));
    }
    // The address of an export that the module itself defines; null (last
    // error 127) when the module lacks it, even when a library it links has
    // one of that name. Loaders that ask a module for its own identity
    // (interface tags, plug-in entry points) use this form.
    void* own_symbol(const char* name) const;
    template <class F> F own_function(const char* name) const {
        return reinterpret_cast<F>(own_symbol(name));
    }
    const std::string& path() const { return path_; }
    const std::string& error() const { return error_; }

private:
    void* handle_ = nullptr;
    std::string path_;
    std::string error_;
};

// "name.dll" -> "name.so"; other names are kept.
std::string module_file_name(const std::string& name);
// The folder of the running program.
std::string program_folder();
// Finds a file in a folder, exactly or else ignoring case; "" when missing.
std::string find_file_nocase(const std::string& folder, const std::string& name);

} // namespace plat
