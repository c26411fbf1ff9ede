// One pass of the daemon: derive the output trees, start the orphan
// remover, walk the source tree and make the copies that are due.
//
// The walk's folder texts grow by "/" and a sub-folder's name while the walk
// is inside it and are restored afterwards; the per-file kinds mask
// (conf_low_types) is narrowed by the due test and read by the engine.
#include <strings.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "Daemon.h"
#include "Log.h"
#include "lowres/Folders.h"
#include "lowres/LowRes.h"
#include "lowres/LowResGen.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/file_times.h"

namespace previewd {

namespace fs = std::filesystem;

namespace {

std::string current_path;
std::string current_view;
std::string current_proof;
std::string current_ink_duct;

struct KindFile {
    int32_t bit;
    const char* final;
    const char* temporary;
};
constexpr KindFile kKindFiles[] = {{LowResNS::kLowTypeTIFF, ".tif", ".tmptif"},
                                   {LowResNS::kLowTypeJPEG, ".jpg", ".tmpjpg"}};

std::string WithExtension(const std::string& path, const char* extension) {
    std::string out = path;
    // Room for the longest new extension.
    out.resize(path.size() + 16, '\0');
    if (!LowResNS::ConvertExtension(out.data(), out.size(), extension)) return path;
    out.resize(std::char_traits<char>::length(out.c_str()));
    return out;
}

// The later of the file's creation and last-write times; false when it
// cannot be read (no such file).
bool LatestTime(const std::string& path, plat::FileTime& time) {
    plat::FileTimes times;
    if (!plat::file_times(path, times)) return false;
    time = std::max(times.creation, times.last_write);
    return true;
}

bool NotFound(const std::error_code& ec) {
    return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

// Deletes a file; false with the error when it existed and stays.
bool DeleteFile(const std::string& path, std::error_code& ec) {
    ec.clear();
    fs::remove(path, ec);
    return !ec || NotFound(ec);
}

std::string ErrorOf(const std::error_code& ec) {
    return ErrorText(plat::from_errno(ec.value()));
}

bool found_new_file(const fs::directory_entry& entry);

} // namespace

int IsSeparator(char c) {
    return c == ':' || c == '\\' || c == '/';
}

std::string SourceParent(const std::string& source) {
    std::size_t cut = std::string::npos;
    for (std::size_t i = source.size(); i-- > 0;)
        if (IsSeparator(source[i]) && source[i] != ':') {
            cut = i;
            break;
        }
    return cut == std::string::npos ? std::string() : source.substr(0, cut + 1);
}

int excludefiletype(const std::string& fileName) {
    std::string lower = fileName;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const std::string& type : szFileTypes)
        if (!type.empty() && lower.find(type) != std::string::npos) return 1;
    return 0;
}

int IgnoreFolder(const std::string& path) {
    for (const std::string& text : szIgnoreFolders) {
        const std::size_t n = text.size();
        if (n == 0 || path.size() < n) continue;
        if (strcasecmp(path.c_str() + path.size() - n, text.c_str()) != 0) continue;
        if (path.size() == n || IsSeparator(path[path.size() - n - 1])) return 1;
    }
    return 0;
}

void CleanTempFiles(const std::string& path) {
    for (const KindFile& kind : kKindFiles) {
        if ((LowResNS::conf_low_types & kind.bit) == 0) continue;
        const std::string temporary = WithExtension(path, kind.temporary);
        std::error_code ec;
        if (!DeleteFile(temporary, ec))
            Log("CleanTempFiles: Failed to delete low res [ %s ]- error <%s>", temporary.c_str(),
                ErrorOf(ec).c_str());
    }
}

namespace {

bool found_new_file(const fs::directory_entry& entry) {
    const std::string name = entry.path().filename().string();
    std::error_code ec;
    // Mends a hang: folders linked in are not entered, since a link may lead
    // back up the tree and the walk would never end.
    if (entry.is_directory(ec) && !entry.is_symlink(ec)) {
        if (!name.empty() && name[0] == '.') return false;
        const std::string saved[4] = {current_path, current_view, current_proof, current_ink_duct};
        current_path += "/" + name;
        current_view += "/" + name;
        current_proof += "/" + name;
        current_ink_duct += "/" + name;
        if (!IgnoreFolder(current_path)) makefifo(current_path);
        current_path = saved[0];
        current_view = saved[1];
        current_proof = saved[2];
        current_ink_duct = saved[3];
        return false;
    }
    if (!entry.is_regular_file(ec)) return false;
    if (excludefiletype(name)) return false;

    plat::FileTime changed = 0;
    if (!LatestTime(entry.path().string(), changed)) return false;
    // Signed: a negative settle time moves the due time before the change.
    const int64_t due = static_cast<int64_t>(changed) + int64_t{lowrestime} * 10000000;
    if (due < static_cast<int64_t>(plat::file_time_now())) {
        const std::string copy = current_view + "/" + name;
        CleanTempFiles(copy);
        for (const KindFile& kind : kKindFiles) {
            if ((LowResNS::conf_low_types & kind.bit) == 0) continue;
            const std::string output = WithExtension(copy, kind.final);
            plat::FileTime copied = 0;
            if (!LatestTime(output, copied)) continue;
            if (changed > copied) {
                std::error_code removeError;
                if (!DeleteFile(output, removeError))
                    Log("found_new_file: Failed to delete low res [ %s ]- error <%s>",
                        output.c_str(), ErrorOf(removeError).c_str());
            } else {
                LowResNS::conf_low_types &= ~kind.bit;
            }
        }
    }
    if ((LowResNS::conf_low_types & (LowResNS::kLowTypeTIFF | LowResNS::kLowTypeJPEG)) == 0)
        return false;
    Log("%s: lowres is missing or older than high-res, re-generating", name.c_str());
    return true;
}

} // namespace

void makeDirectory(const std::string& filePath) {
    // A path of this system has no drive letter: the separator that starts
    // an absolute path counts too, so that its first folder is made as a
    // drive's first folder is.
    const int n =
        LowResNS::getPathElementCount(filePath) + (!filePath.empty() && filePath[0] == '/' ? 1 : 0);
    const bool drive = filePath.size() > 1 && filePath[1] == ':';
    for (int i = 1; i <= n - 1; ++i) {
        std::string folder = filePath;
        LowResNS::truncatePath(folder, n - i);
        if (folder.empty()) continue;
        std::error_code createError;
        fs::create_directory(folder, createError);
        if (createError && createError != std::errc::file_exists && !(drive && i == 1))
            Log("Error <%s> creating %s", ErrorOf(createError).c_str(), folder.c_str());
    }
}

void CheckLRG(int method, float resolution, const std::string& sourceFolder,
              const std::string& outputFolder, const std::string& fileName, const char* kind) {
    const std::string source = sourceFolder + "/" + fileName;
    const std::string output = outputFolder + "/" + fileName;
    std::error_code ec;
    if (!fs::exists(source, ec)) {
        Log("Source file %s removed before %s res done", source.c_str(), kind);
        Log("===================");
        return;
    }
    std::unique_lock<std::mutex> tree(TreeLock());
    if (!fs::exists(fs::symlink_status(output, ec))) makeDirectory(output);
    Log("Creating %s file(s) for %s", kind, source.c_str());
    if (LowResNS::genlow(source.c_str(), output.c_str(), method, resolution, 8, LowResNS::progress,
                         LowResNS::request) != 0) {
        Log("===================");
        return;
    }
    tree.unlock();
    for (const KindFile& file : kKindFiles)
        if (LowResNS::conf_low_types & file.bit)
            Log("%s completed", WithExtension(output, file.final).c_str());
    Log("===================");
}

int makefifo(const std::string& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) {
        Log("Cannot get valid search_handle for <%s/*.*>, error <%s>", folder.c_str(),
            ErrorOf(ec).c_str());
        return 0;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        LowResNS::conf_low_types = master_conf_low_types;
        if (!found_new_file(*it)) continue;
        const std::string name = it->path().filename().string();
        // A failed kind goes on to the next; the kinds the engine dropped
        // stay dropped for this file's other copies.
        if (view_res != 0.0f)
            CheckLRG(view_method, view_res, current_path, current_view, name, "view");
        if (proof_res != 0)
            CheckLRG(proof_method, static_cast<float>(proof_res), current_path, current_proof, name,
                     "proof");
        if (manr_ink_duct_res != 0.0f)
            CheckLRG(manr_ink_duct_method, manr_ink_duct_res, current_path, current_ink_duct, name,
                     "mrInkDuct");
        plat::sleep_ms(500);
    }
    if (ec) Log("Error <%s> while file searching", ErrorOf(ec).c_str());
    return 0;
}

int rip_dir(const std::string& source) {
    current_path = source;
    const std::string parent = SourceParent(source);
    if (view_path.empty()) view_path = parent + "view";
    proof_path = parent + "proof";
    mr_ink_duct_path = parent + LowResNS::InkDuctFolderName(parent, "mrInkDucts");
    current_view = view_path;
    current_proof = proof_path;
    current_ink_duct = mr_ink_duct_path;
    LaunchOrphanageThread(current_path, view_path, conf_age_limit);
    return makefifo(current_path);
}

} // namespace previewd
