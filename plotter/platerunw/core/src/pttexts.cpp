// User texts by number.
#include <cstdlib>

#include "platform/module.h"
#include "ptscsi.h"
#include "ptlog.h"
#include "pttexts.h"

using ptcore::logl;

std::string PtHomeFolder() {
    const char* home = std::getenv("STITCH_HOME");
    // A STITCH_HOME that is set but empty counts as unset.
    if (!home || !*home) home = std::getenv("PLOTHOME");
    return home ? home : "";
}

// Returns 0 with the text, 1 when the library does not load, with its place in detail, or 2 when
// the library has no such text. A negative id also gives 2, since the loader takes an unsigned
// number.
int PtLoadText(int id, std::string& text, std::string& detail) {
    std::string home = PtHomeFolder();
    if (!home.empty() && home.back() != '/' && home.back() != '\\') home += '/';
    const std::string path = home + plat::module_file_name(kPtTextLibrary);
    plat::Module module;
    // Without a home folder the path would be a bare file name, so no load is tried.
    if (home.empty() || !module.load(path)) {
        detail = home + kPtTextLibrary;
        return 1;
    }
    const auto load = module.function<PtLoadStringFn>(kPtLoadStringExport);
    if (!load || id < 0) return 2;
    char buffer[261] = "";
    const int n = load(static_cast<unsigned>(id), buffer, static_cast<int>(sizeof buffer));
    if (n <= 0) return 2;
    buffer[sizeof buffer - 1] = '\0';
    text = buffer;
    return 0;
}

// A failure is logged and the fallback returned, so the caller gets a string in every case,
// perhaps an empty one.
std::string PtText(int id, const char* fallback, const char* identifier, const char* who) {
    std::string text, detail;
    const int rc = PtLoadText(id, text, detail);
    if (rc == 0) return text;
    const std::string prefix = who ? std::string(who) + " " : std::string();
    if (rc == 1)
        logl(0, "%sUnable to load %s", prefix.c_str(), detail.c_str());
    else
        logl(0, "%sUnable to find %s string", prefix.c_str(), identifier ? identifier : "");
    return fallback ? fallback : "";
}

void PtInstallTextLoader() {
    ptScsiSetTextLoader(&PtLoadText);
}

// Shows nothing: the library is loaded only to decide which of the two failures to log.
void PtLogLibraryDialog(const char* who, const char* dialog) {
    std::string home = PtHomeFolder();
    if (!home.empty() && home.back() != '/' && home.back() != '\\') home += '/';
    plat::Module module;
    if (home.empty() || !module.load(home + plat::module_file_name(kPtTextLibrary)))
        logl(0, "%s Unable to load %s%s", who, home.c_str(), kPtTextLibrary);
    else
        logl(0, "%s Unable to find %s dialog", who, dialog);
}
