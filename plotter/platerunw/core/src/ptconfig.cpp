// PLOTTER.CFG and the temporary folder.
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "platform/error.h"
#include "platform/notify.h"
#include "ptcore.h"
#include "ptlog.h"

namespace fs = std::filesystem;

namespace ptcore {
// The system error code is fetched before the log and the message box, as either may make system
// calls that replace it.
void program_error(const char* text, bool with_system_error) {
    std::string message = text;
    if (with_system_error) {
        std::string detail;
        const uint32_t code = plat::last_error();
        plat::error_message(code, detail);
        message += " Error: " + std::to_string(code) + " " + detail;
    }
    logl(0, "%s", message.c_str());
    plat::message_box(message, "Program Error",
                      plat::kMbOk | plat::kMbIconError | plat::kMbTaskModal);
}
} // namespace ptcore

using ptcore::logl;

namespace {

constexpr const char* kCfgName = "PLOTTER.CFG";
constexpr std::size_t kMaxLine = 254;
constexpr std::size_t kMaxTmpDir = 263;
constexpr std::size_t kMaxTmpFmt = 19;
constexpr std::size_t kMaxCmdLine = 65535;

struct Config {
    std::vector<PtExposeFormat> formats;
    std::string tmp_dir;
    std::string tmp_fmt;
    std::string cmd_line;
    bool loaded = false;
};

// Guards g_cfg. read_formats_locked and ensure_loaded do not take it themselves and expect the
// caller to hold it.
std::recursive_mutex g_mu;
Config g_cfg;

// The caller has found the key, so at + key_len is at most the line's length and substr cannot
// throw. "PLATERUN_TMPDIR  work" with length 15 gives "work"; a key with nothing after it gives an
// empty string.
std::string after_key(const std::string& line, std::size_t at, std::size_t key_len) {
    std::size_t p = at + key_len;
    while (p < line.size() && (line[p] == ' ' || line[p] == '\t'))
        ++p;
    return line.substr(p);
}

std::string cut_at_eol(std::string s) {
    const std::size_t p = s.find_first_of("\r\n");
    if (p != std::string::npos) s.resize(p);
    return s;
}

// PLOTDATADIR; false when it is not set. With `emptyIsMissing` an empty value
// counts as missing too (mends a folder made at the root: an empty value
// would turn "PLATERUN_TMPDIR work" into "/work").
bool plot_data_dir(std::string& out, bool emptyIsMissing) {
    const char* v = std::getenv("PLOTDATADIR");
    if (!v || (emptyIsMissing && !*v)) return false;
    out = v;
    return true;
}

bool ends_with_separator(const std::string& s) {
    return !s.empty() && (s.back() == '/' || s.back() == '\\');
}

// Reads into a local Config and replaces g_cfg only near the end, so the early returns leave the
// old settings untouched. A file that does not open returns 0 with no message; 1 means that the
// read went through.
int read_formats_locked() {
    std::ifstream in(kCfgName, std::ios::binary);
    if (!in) return 0;
    Config cfg;
    bool error = false;
    bool have_tmp = false;
    std::string raw;
    while (!error && std::getline(in, raw)) {
        // Lines longer than the reader's limit continue as the next line.
        for (std::size_t start = 0; start < raw.size() || start == 0; start += kMaxLine) {
            // A 600-character line is handled as pieces starting at 0, 254 and 508, each searched
            // for keys by itself. The loop's test start == 0 gives an empty line its one pass.
            std::string line = raw.substr(start, kMaxLine);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.empty() || line[0] == '#') {
                if (raw.size() <= start + kMaxLine) break;
                continue;
            }
            // Keys are looked for anywhere in the piece, and the tests are not exclusive. When a
            // key with a single value occurs again the later value wins, while each EXPOSE_FORMAT
            // adds an entry.
            std::size_t at = line.find("PLATERUN_TMPDIR");
            if (at != std::string::npos) {
                std::string data;
                if (!plot_data_dir(data, true)) {
                    ptcore::program_error("Missing environment variable: PLOTDATADIR", false);
                    return 0;
                }
                const std::string value = cut_at_eol(after_key(line, at, 15));
                if (value.empty()) {
                    // Mends lost data: a key without a value would make
                    // PLOTDATADIR itself the temporary folder, and the
                    // cleaning of old temporary files would then delete the
                    // plot data. No folder named: the default folder below.
                } else {
                    // With PLOTDATADIR "/data" and the value "work" the folder becomes
                    // "/data/work"; a separator already at the end is not doubled.
                    if (!ends_with_separator(data)) data += '/';
                    cfg.tmp_dir = data + value;
                    have_tmp = true;
                }
            }
            at = line.find("PLATERUN_TMPFMT");
            if (at != std::string::npos) {
                std::string value = cut_at_eol(after_key(line, at, 15));
                if (value.size() > kMaxTmpFmt) value.resize(kMaxTmpFmt);
                cfg.tmp_fmt = value;
            }
            at = line.find("EXPOSE_FORMAT");
            if (at != std::string::npos) {
                std::size_t p = at;
                // Passes over the key and whatever stands before the first digit, so
                // "EXPOSE_FORMAT 558.8 762.0" scans as fast 558.8 and slow 762. The cast is needed
                // because isdigit is undefined for negative char values.
                while (p < line.size() && !std::isdigit(static_cast<unsigned char>(line[p])))
                    ++p;
                // The line is stored as it reads: a number that does not scan
                // stays 0.
                float fast = 0, slow = 0;
                if (p < line.size()) (void)std::sscanf(line.c_str() + p, "%f %f", &fast, &slow);
                // Tested before the entry is added, so the list never exceeds the limit. The line
                // over it ends the reading, but the formats already gathered are still stored
                // below.
                if (cfg.formats.size() >= kPtMaxExposeFormats) {
                    ptcore::program_error("PLOTTER.CFGToo many expose formats", false);
                    error = true;
                    break;
                }
                cfg.formats.push_back({fast, slow});
            }
            at = line.find("PLATERUN_CMD");
            if (at != std::string::npos) {
                std::string value = cut_at_eol(after_key(line, at, 12));
                if (value.size() > kMaxCmdLine) value.resize(kMaxCmdLine);
                cfg.cmd_line = value;
            }
            if (raw.size() <= start + kMaxLine) break;
        }
    }
    // getline also stops at the end of the file; bad() tells a failed read from that normal end.
    if (!error && in.bad()) {
        ptcore::program_error("Error reading: PLOTTER.CFG", true);
        error = true;
    }
    // Done after a read error as well, so a configuration stored by this function has at least one
    // format.
    if (cfg.formats.empty()) {
        cfg.formats.push_back({558.8, 762.0});
        logl(0, "ReadFormats WARNING:No format information found in %s", kCfgName);
        logl(0, "ReadFormats WARNING:forcing default format to %f %f", 558.8, 762.0);
    }
    if (!error && !have_tmp) {
        logl(0, "ReadFormats INFO: Missing: PLATERUN_TMPDIR in: %s", kCfgName);
        std::string data;
        if (!plot_data_dir(data, false)) {
            ptcore::program_error("Missing environment variable: PLOTDATADIR", false);
            return 0;
        }
        cfg.tmp_dir = data + "pruntmp";
        logl(0, "ReadFormats WARNING:forcing tmp path to %s", cfg.tmp_dir.c_str());
    }
    if (!cfg.tmp_dir.empty()) {
        cfg.tmp_dir = cut_at_eol(cfg.tmp_dir);
        if (cfg.tmp_dir.size() > kMaxTmpDir - 1) cfg.tmp_dir.resize(kMaxTmpDir - 1);
        // Only the folder itself is created, not missing parents; a folder
        // or file already there (183) is passed. The invalid name (123) that
        // is passed too has no counterpart on this file system: a name it
        // refuses gives an error of its own, which is reported.
        std::error_code ec;
        fs::create_directory(cfg.tmp_dir, ec);
        if (ec) {
            const uint32_t code = plat::set_last_error_from_errno(ec.value());
            if (code != 183) {
                ptcore::program_error(cfg.tmp_dir.c_str(), true);
                return 0;
            }
        }
        if (!ends_with_separator(cfg.tmp_dir)) cfg.tmp_dir += '/';
    }
    // What was read stays available even after a read error.
    cfg.loaded = !error;
    g_cfg = std::move(cfg);
    if (error) {
        logl(0, "ReadFormats INFO: No expose formats read in!");
        return 0;
    }
    return 1;
}

bool ensure_loaded() {
    if (g_cfg.loaded) return true;
    return read_formats_locked() == 1;
}

} // namespace

int ReadFormats() {
    std::lock_guard<std::recursive_mutex> lock(g_mu);
    return read_formats_locked();
}

void PtResetConfig() {
    std::lock_guard<std::recursive_mutex> lock(g_mu);
    g_cfg = Config{};
}

// Does not read the file itself: the count is 0 until ReadFormats or another loading call has
// stored a configuration.
int PtExposeFormatCount() {
    std::lock_guard<std::recursive_mutex> lock(g_mu);
    return static_cast<int>(g_cfg.formats.size());
}

PtExposeFormat PtExposeFormatAt(int index) {
    std::lock_guard<std::recursive_mutex> lock(g_mu);
    if (index < 0 || index >= static_cast<int>(g_cfg.formats.size())) return {};
    return g_cfg.formats[static_cast<std::size_t>(index)];
}

// The pointer leads into g_cfg and outlives the lock. It is good only until another read or
// PtResetConfig replaces the configuration, so a caller that keeps the text has to copy it.
const char* GetConfigCmdLine() {
    std::lock_guard<std::recursive_mutex> lock(g_mu);
    if (!ensure_loaded() || g_cfg.cmd_line.empty()) return nullptr;
    logl(1, "GetConfigCmdLine INFO: %s contains arguments:", kCfgName);
    logl(1, "GetConfigCmdLine INFO: %s", g_cfg.cmd_line.c_str());
    return g_cfg.cmd_line.c_str();
}

int GetTmpDir(std::string& folder) {
    std::lock_guard<std::recursive_mutex> lock(g_mu);
    if (!ensure_loaded()) return 0;
    folder = g_cfg.tmp_dir;
    return 1;
}

int GetTmpFormat(std::string& word) {
    std::lock_guard<std::recursive_mutex> lock(g_mu);
    if (!ensure_loaded()) return 0;
    word = g_cfg.tmp_fmt;
    return 1;
}

// The first match in file order wins. 0 is a match, 7000 means that no configuration could be read
// and 7001 that nothing fits; out is written only on a match.
uint32_t CheckExposeFormat(double fast, double slow, PtExposeFormat* out) {
    std::vector<PtExposeFormat> formats;
    {
        std::lock_guard<std::recursive_mutex> lock(g_mu);
        if (g_cfg.formats.empty() && read_formats_locked() != 1) return 7000;
        formats = g_cfg.formats;
    }
    for (const PtExposeFormat& f : formats) {
        // A format may be up to 10 smaller or 20 larger than the area, limits included. For 550 by
        // 750 the ranges are 540 to 570 and 740 to 770, so 558.8 by 762 matches.
        if (f.fast >= fast - 10 && f.fast <= fast + 20 && f.slow >= slow - 10 &&
            f.slow <= slow + 20) {
            if (out) *out = f;
            return 0;
        }
    }
    logl(0, "CheckExposeFormat ERROR: No matching formats found");
    logl(0, "CheckExposeFormat INFO: actual expose area: %f (f), %f (s)", fast, slow);
    return 7001;
}

// Only finds a name and does not create the file. Two calls with the same input give the same name
// unless the file was created in between.
uint32_t CreateTmpName(const std::string& file_name, std::string& out) {
    std::string folder;
    if (!GetTmpDir(folder)) return 20;
    std::string base = file_name;
    const std::size_t slash = base.find_last_of("/\\");
    // The path goes first, so that a dot in a folder name is not taken for the extension.
    // "jobs.v2/plate.cyan.tif" becomes "plate.cyan", tried as plate.cyan0.tmp and on up to
    // plate.cyan998.tmp.
    if (slash != std::string::npos) base.erase(0, slash + 1);
    const std::size_t dot = base.rfind('.');
    if (dot != std::string::npos) base.resize(dot);
    for (int n = 0; n < 999; ++n) {
        std::string name = folder + base + std::to_string(n) + ".tmp";
        std::ifstream probe(name);
        if (!probe) {
            out = name;
            return 0;
        }
    }
    logl(0, "CreateTmpName ERROR: Failed to create tmp file name for %s", file_name.c_str());
    return 20;
}

// Deletes by age, whatever the extension, so nothing that must last may be kept in this folder.
// Names starting with a dot are passed over, and subfolders are neither entered nor removed.
void CleanTmpDir(int minutes) {
    std::string folder;
    if (!GetTmpDir(folder)) {
        logl(0, "CleanTmpDir WARNING: Failed to get platerun tmpdir path");
        return;
    }
    const auto now = fs::file_time_type::clock::now();
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::directory_entry& entry = *it;
        const std::string name = entry.path().filename().string();
        if (name.empty() || name[0] == '.') continue; // hidden
        std::error_code ec2;
        if (!entry.is_regular_file(ec2)) continue;
        const auto written = entry.last_write_time(ec2);
        if (ec2 || !(written < now)) continue;
        // The cast drops part minutes: a file 10 minutes 59 seconds old counts as 10, so it goes
        // with a limit of 10 and stays with 11.
        const auto age = std::chrono::duration_cast<std::chrono::minutes>(now - written).count();
        if (age < minutes) continue;
        logl(1, "CleanTmpDir INFO: File %s is %d minutes old deleting..", entry.path().c_str(),
             static_cast<int>(age));
        if (!fs::remove(entry.path(), ec2)) {
            logl(0, "CleanTmpDir WARNING: failed to delete %s %s", entry.path().c_str(),
                 ec2.message().c_str());
        }
    }
}
