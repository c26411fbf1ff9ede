/*
 * Hands out function tables for three run-time libraries and keeps each library loaded while
 * anyone uses it. An add call that finds no users loads the module, looks up every entry point and
 * stores the table. Later calls just copy that table to the caller. Each successful add needs one
 * matching remove, and a copied table must not be used after that.
 */
#include "format_libs.h"

#include <mutex>

#include "pixio2/PixIO2.h"
#include "platform/module.h"

namespace pixio2 {
namespace {

// One loaded format library and its users. Never destroyed, so that images
// closed while the process ends still find it.
struct Binding {
    plat::Module module;
    // Zero means not loaded, so the next add loads the module and looks the functions up again.
    int users = 0;
};

struct Bindings {
    // One lock covers all three libraries and is held through loading and unloading, so a second
    // caller waits until the table is complete.
    std::mutex lock;
    Binding squeeze2;
    Binding pagebufio;
    Binding rasdecode;
    Squeeze2Api squeeze2Api{};
    pgb::Api pgbApi{};
    ras::Api rasApi{};
};

Bindings& All() {
    static Bindings* bindings = new Bindings;
    return *bindings;
}

template <class F> bool Find(const plat::Module& module, const char* name, F& out) {
    out = module.function<F>(name);
    return out != nullptr;
}

} // namespace

int32_t Squeeze2_AddDLLUser(Squeeze2Api* api) {
    Bindings& all = All();
    std::lock_guard<std::mutex> hold(all.lock);
    if (all.squeeze2.users == 0) {
        if (!all.squeeze2.module.load("squeeze2.dll")) return PIXIO2_E_LIBRARY_OPEN;
        // Filled locally first, so a failed lookup never leaves a half-filled shared table.
        Squeeze2Api found{};
        if (!Find(all.squeeze2.module, "squeeze2_init", found.initFn) ||
            !Find(all.squeeze2.module, "squeeze2", found.codeFn) ||
            !Find(all.squeeze2.module, "squeeze2_close", found.closeFn)) {
            all.squeeze2.module.unload();
            return PIXIO2_E_LIBRARY_FUNCTION;
        }
        all.squeeze2Api = found;
    }
    // Reached only on success: a caller that got an error holds no use and must not call the
    // remove function.
    ++all.squeeze2.users;
    *api = all.squeeze2Api;
    return PIXIO2_OK;
}

void Squeeze2_RemoveDLLUser() {
    Bindings& all = All();
    std::lock_guard<std::mutex> hold(all.lock);
    // Two adds and two removes take the count 2, 1, 0 and unload once; a further remove at 0 does
    // nothing.
    if (all.squeeze2.users > 0 && --all.squeeze2.users == 0) all.squeeze2.module.unload();
}

int32_t PGB_AddDLLUser(pgb::Api* api) {
    Bindings& all = All();
    std::lock_guard<std::mutex> hold(all.lock);
    if (all.pagebufio.users == 0) {
        if (!all.pagebufio.module.load("pagebufio.dll")) return PIXIO2_E_LIBRARY_OPEN;
        pgb::Api found{};
        const plat::Module& module = all.pagebufio.module;
        if (!Find(module, "PD_initialise", found.initialise) ||
            !Find(module, "PD_file_open", found.fileOpenFn) ||
            !Find(module, "PD_file_seek", found.fileSeek) ||
            !Find(module, "PD_file_read", found.fileRead) ||
            !Find(module, "PD_file_close", found.fileClose) ||
            !Find(module, "PD_shutdown", found.shutdown)) {
            all.pagebufio.module.unload();
            return PIXIO2_E_LIBRARY_FUNCTION;
        }
        // Runs once per load, not once per user, and pairs with the shutdown made for the last
        // user.
        if (found.initialise() != pgb::kOk) {
            all.pagebufio.module.unload();
            return PIXIO2_E_LIBRARY_OPEN;
        }
        all.pgbApi = found;
    }
    ++all.pagebufio.users;
    *api = all.pgbApi;
    return PIXIO2_OK;
}

void PGB_RemoveDLLUser() {
    Bindings& all = All();
    std::lock_guard<std::mutex> hold(all.lock);
    if (all.pagebufio.users > 0 && --all.pagebufio.users == 0) {
        // Must come before the unload, since the function's code lies in the module.
        all.pgbApi.shutdown();
        all.pagebufio.module.unload();
    }
}

int32_t RAS_AddDLLUser(ras::Api* api) {
    Bindings& all = All();
    std::lock_guard<std::mutex> hold(all.lock);
    if (all.rasdecode.users == 0) {
        if (!all.rasdecode.module.load("rasdecode.dll")) return PIXIO2_E_LIBRARY_OPEN;
        ras::Api found{};
        const plat::Module& module = all.rasdecode.module;
        // All four names must be present, even the one that is never called, or the binding fails.
        if (!Find(module, "CreateRasFileDecodeObj", found.create) ||
            !Find(module, "RasFileOutputDecodedData", found.output) ||
            !Find(module, "CloseRasFileDecodeObj", found.close) ||
            !Find(module, "RasFileSetColor", found.setColor)) {
            all.rasdecode.module.unload();
            return PIXIO2_E_LIBRARY_FUNCTION;
        }
        all.rasApi = found;
    }
    ++all.rasdecode.users;
    *api = all.rasApi;
    return PIXIO2_OK;
}

void RAS_RemoveDLLUser() {
    Bindings& all = All();
    std::lock_guard<std::mutex> hold(all.lock);
    if (all.rasdecode.users > 0 && --all.rasdecode.users == 0) all.rasdecode.module.unload();
}

} // namespace pixio2
