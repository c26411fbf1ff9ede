/*
 * Keeps the settings in two ini files: the user's profile and a file of defaults, which lies
 * beside the program unless another path is set. Small read and write helpers take the file to
 * use, and the functions built on them turn sections into fonts, search strings, filters, mail and
 * report settings and recent files, and back. Values are read from the file again at each load, so
 * a saved value is seen by the next one. The application font is the exception: it is held in
 * memory and shows what is stored once LoadApplicationFont or SetFont has run.
 */
#include "logpad/settings.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "KxAppUtils.h"
#include "platform/process.h"
#include "platform/profile.h"
#include "platform/runtime.h"

namespace logpad {

namespace {

std::string g_defaultIni; // empty: beside the program

std::string ReadFrom(const std::string& file, const char* section, const char* key,
                     const char* defaultValue) {
    // The buffer bounds what comes back to kMaxValue characters, with one more place for the
    // terminator.
    char buffer[kMaxValue + 1];
    plat::get_private_profile_string(section, key, defaultValue, buffer, sizeof buffer,
                                     file.c_str());
    return buffer;
}

void MakeParents(const std::string& file) {
    // Starts at 1 to pass over the leading slash: "/a/b/c.ini" makes "/a" and then "/a/b", a
    // parent before its child. The results of mkdir are ignored, since it also fails for folders
    // that exist.
    for (std::size_t slash = file.find('/', 1); slash != std::string::npos;
         slash = file.find('/', slash + 1))
        ::mkdir(file.substr(0, slash).c_str(), 0700);
}

bool WriteTo(const std::string& file, const char* section, const char* key, const char* value) {
    // A null key or value is a removal, which needs no folders made.
    if (key && value) MakeParents(file);
    return plat::write_private_profile_string(section, key, value, file.c_str());
}

// Key stems for a row's op, text and combine, in that order; row 0 uses Search0, Args0 and
// Options0. LoadFilter and SaveFilter index them by position.
const char* const kRowKeys[3] = {"Search", "Args", "Options"};

} // namespace

std::string ProfilePath() {
    return plat::user_config_dir() + "/plate/logpad.ini";
}

std::string DefaultIniPath() {
    if (!g_defaultIni.empty()) return g_defaultIni;
    const std::string program = plat::current_program_path();
    // The slash is kept, so "/opt/logpad" gives "/opt/logpad default.ini"; a path without one
    // gives the working folder.
    const std::size_t slash = program.rfind('/');
    return (slash == std::string::npos ? std::string("./") : program.substr(0, slash + 1)) +
           "logpad default.ini";
}

void SetDefaultIniPath(const std::string& path) {
    g_defaultIni = path;
}

std::string ReadProfile(const char* section, const char* key, const char* defaultValue) {
    return ReadFrom(ProfilePath(), section, key, defaultValue);
}

int ReadProfileInt(const char* section, const char* key, int defaultValue) {
    const std::string text = ReadProfile(section, key, "");
    // An absent or empty value gives the default, but text that is not a number gives 0, and "12x"
    // gives 12.
    if (text.empty()) return defaultValue;
    return int(std::strtol(text.c_str(), nullptr, 10));
}

bool WriteProfile(const char* section, const char* key, const std::string& value) {
    return WriteTo(ProfilePath(), section, key, value.c_str());
}

bool RemoveProfileSection(const char* section) {
    return WriteTo(ProfilePath(), section, nullptr, nullptr);
}

// --- string list -----------------------------------------------------------

bool CSearchList::Alloc(unsigned capacity) {
    if (capacity == 0) return false;
    items_.clear();
    items_.reserve(capacity);
    capacity_ = capacity;
    return true;
}

void CSearchList::Free() {
    items_.clear();
    capacity_ = 0;
}

// Returns the stored string, be it new or already there, and null when a new one finds the list
// full. Alloc reserved the room, so adding moves no entries and earlier pointers hold until the
// next Alloc or Free.
const std::string* CSearchList::AddUnique(const std::string& text) {
    for (const std::string& s : items_)
        if (s == text) return &s;
    if (items_.size() >= capacity_) return nullptr;
    items_.push_back(text);
    return &items_.back();
}

// --- font --------------------------------------------------------------------

FontSettings LoadFontSettings() {
    FontSettings f;
    const std::string face = ReadProfile("FONT", "NAME");
    // Leaves the last byte of faceName alone, so a long name is cut instead of taking the place of
    // the terminator.
    std::memcpy(f.record.faceName, face.data(),
                std::min(face.size(), sizeof f.record.faceName - 1));
    f.colour = uint32_t(std::strtoul(ReadProfile("FONT", "COLOR", "0").c_str(), nullptr, 10));
    f.bold = ReadProfileInt("FONT", "BOLD", 0) > 0;
    f.italic = ReadProfileInt("FONT", "ITALIC", 0) != 0;
    f.size = ReadProfileInt("FONT", "SIZE", 100);
    f.record.italic = uint8_t(ReadProfileInt("FONT", "ITALIC", 0));
    f.record.weight = ReadProfileInt("FONT", "WEIGHT", 0);
    f.record.height = ReadProfileInt("FONT", "HEIGHT", 100);
    f.record.charSet = uint8_t(ReadProfileInt("FONT", "SET", 0));
    f.record.pitchAndFamily = uint8_t(ReadProfileInt("FONT", "PITCH", 0));
    return f;
}

void SaveFontSettings(const FontSettings& f) {
    char face[sizeof f.record.faceName + 1] = {};
    std::memcpy(face, f.record.faceName, sizeof f.record.faceName);
    // The record's name may fill its array without a terminator; the end is set here so that the
    // string stops within faceName's size.
    face[sizeof f.record.faceName - 1] = '\0';
    WriteProfile("FONT", "NAME", face);
    WriteProfile("FONT", "COLOR", std::to_string(f.colour));
    WriteProfile("FONT", "BOLD", f.bold ? "1" : "0");
    WriteProfile("FONT", "WEIGHT", std::to_string(f.record.weight));
    WriteProfile("FONT", "ITALIC", f.italic ? "1" : "0");
    WriteProfile("FONT", "SIZE", std::to_string(f.size));
    WriteProfile("FONT", "HEIGHT", std::to_string(f.record.height));
    WriteProfile("FONT", "SET", std::to_string(f.record.charSet));
    WriteProfile("FONT", "PITCH", std::to_string(f.record.pitchAndFamily));
}

namespace {

// The one font that ApplicationFontSettings, LoadApplicationFont and SetFont share. The last two
// assign into this object, so a reference handed out earlier shows the new font afterwards.
FontSettings& HeldFont() {
    static FontSettings font;
    return font;
}

} // namespace

const FontSettings& ApplicationFontSettings() {
    return HeldFont();
}

void LoadApplicationFont() {
    HeldFont() = LoadFontSettings();
}

void SetFont(const FontSettings& font) {
    HeldFont() = font;
    SaveFontSettings(font);
}

std::string GetTmpDir() {
    return ReadProfile("CONFIG", "TMP");
}

void SetTmpDir(const std::string& folder) {
    WriteProfile("CONFIG", "TMP", folder);
}

// --- search strings ------------------------------------------------------------

void LoadSearchList(CSearchList& list, bool fromDefault) {
    const std::string file = fromDefault ? DefaultIniPath() : ProfilePath();
    auto key = [](unsigned i) { return "S" + std::to_string(i); };
    // Counts the strings first, as Alloc needs the capacity. Keys must run on from S0: with S0, S1
    // and S3 stored, n is 2 and S3 is not read.
    unsigned n = 0;
    while (!ReadFrom(file, "FIND", key(n).c_str(), "").empty())
        ++n;
    // With nothing stored the list is left as it was, old entries included; a caller that reuses a
    // list has to call Free first.
    if (n == 0) return;
    list.Alloc(n);
    for (unsigned i = 0; i < n; ++i) {
        const std::string value = ReadFrom(file, "FIND", key(i).c_str(), "");
        // AddUnique folds duplicates into one entry, so the list may end up shorter than n.
        if (value.empty() || !list.AddUnique(value)) break;
    }
}

void SaveSearchList(const std::vector<std::string>& strings, bool toDefault) {
    const std::string file = toDefault ? DefaultIniPath() : ProfilePath();
    std::vector<std::pair<std::string, std::string>> entries;
    // Numbers by the entries kept, so an empty string leaves no gap that would stop
    // LoadSearchList: "a", "", "b" become S0=a and S1=b.
    for (const std::string& s : strings)
        if (!s.empty()) entries.emplace_back("S" + std::to_string(entries.size()), s);
    if (!entries.empty()) MakeParents(file);
    plat::write_private_profile_section("FIND", entries, file.c_str());
}

void SaveSearchList(const CSearchList& list, bool toDefault) {
    SaveSearchList(list.Items(), toDefault);
}

void ClearSearchList() {
    RemoveProfileSection("FIND");
}

std::vector<std::string> CurrentSearchStrings() {
    CSearchList list;
    LoadSearchList(list, false);
    return list.Items();
}

// --- compressor ------------------------------------------------------------------

CompressSettings LoadCompressSettings() {
    return {ReadProfile("COMPRESS", "EXE"), ReadProfile("COMPRESS", "CMD"),
            ReadProfile("COMPRESS", "ARCHIVE")};
}

void SaveCompressSettings(const CompressSettings& s) {
    WriteProfile("COMPRESS", "EXE", s.exe);
    WriteProfile("COMPRESS", "CMD", s.cmd);
    WriteProfile("COMPRESS", "ARCHIVE", s.archive);
}

// --- filters ---------------------------------------------------------------------

std::string FilterSectionName(int index) {
    return "Filter" + std::to_string(index);
}

// With rowCount 0 just the name and flags are read and the rows stay as FilterSection makes them,
// which is enough for filling a selector. Higher counts are cut to kFilterRows.
FilterSection LoadFilter(const std::string& section, int rowCount) {
    FilterSection f;
    const char* s = section.c_str();
    f.name = ReadProfile(s, "Name");
    f.autoName = ReadProfileInt(s, "AutoName", 0) != 0;
    f.valid = ReadProfileInt(s, "Valid", 0) > 0;
    for (int i = 0; i < std::min(rowCount, kFilterRows); ++i) {
        const std::string n = std::to_string(i);
        f.rows[i].op = ReadProfile(s, (kRowKeys[0] + n).c_str());
        f.rows[i].text = ReadProfile(s, (kRowKeys[1] + n).c_str());
        f.rows[i].combine = ReadProfile(s, (kRowKeys[2] + n).c_str());
    }
    return f;
}

void SaveFilter(const std::string& section, const FilterSection& f, int rowCount) {
    std::vector<std::pair<std::string, std::string>> entries = {
        {"Name", f.name}, {"AutoName", f.autoName ? "1" : "0"}, {"Valid", f.valid ? "1" : "0"}};
    for (int i = 0; i < std::min(rowCount, kFilterRows); ++i) {
        const std::string n = std::to_string(i);
        entries.emplace_back(kRowKeys[0] + n, f.rows[i].op);
        entries.emplace_back(kRowKeys[1] + n, f.rows[i].text);
        entries.emplace_back(kRowKeys[2] + n, f.rows[i].combine);
    }
    const std::string file = ProfilePath();
    MakeParents(file);
    plat::write_private_profile_section(section.c_str(), entries, file.c_str());
}

// Gives a section name such as "Filter2", not the name the user sees; SelectCurrentFilter
// translates between them.
std::string GetCurrentFilter() {
    return ReadProfile("CurrentFilter", "NAME");
}

void SetCurrentFilter(const std::string& section) {
    WriteProfile("CurrentFilter", "NAME", section);
}

// A filter without a name goes by its section name, as FillFilterSelector lists it. The first
// section that fits wins when names are equal, and a name found nowhere leaves the current filter
// unchanged.
void SelectCurrentFilter(const std::string& displayName) {
    if (displayName.empty()) return;
    for (int i = 0; i < kFilterCount; ++i) {
        const std::string section = FilterSectionName(i);
        const std::string name = ReadProfile(section.c_str(), "Name");
        if ((!name.empty() && name == displayName) || (name.empty() && section == displayName)) {
            SetCurrentFilter(section);
            return;
        }
    }
}

// --- mail ------------------------------------------------------------------------

MailSettings LoadMailSettings(bool fromDefaults) {
    MailSettings m;
    if (!fromDefaults) {
        m.recipient = ReadProfile("Mail", "Recipient");
        m.address = ReadProfile("Mail", "Address");
        m.subject = ReadProfile("Mail", "Subject");
        // Just the value 1 counts as on, which is what SaveMailSettings writes.
        m.autoSend = ReadProfileInt("Mail", "AutoSend", 0) == 1;
        m.compress = ReadProfileInt("Mail", "Compress", 0) == 1;
        m.bugReport = ReadProfileInt("Mail", "BugReport", 0) == 1;
        return m;
    }
    const std::string file = DefaultIniPath();
    // The default file's buffers hold 260 characters.
    auto bounded = [](std::string s) { return s.substr(0, 259); };
    m.recipient = bounded(ReadFrom(file, "Mail", "Recipient", ""));
    m.address = bounded(ReadFrom(file, "Mail", "Address", ""));
    m.subject = bounded(ReadFrom(file, "Mail", "Subject", ""));
    m.autoSend = false;
    m.compress = true;
    m.bugReport = true;
    // The program's one application object: a temporary one would free the
    // process-wide names (version, program, product, company) that every
    // other holder still reads when it is destroyed.
    static CKxAppUtils* const shared = new CKxAppUtils;
    CKxAppUtils& app = *shared;
    // Texts from the application object win over the default file's; an empty one leaves the
    // file's text in place.
    if (const std::string r(app.GetMailRecipients()); !r.empty()) m.recipient = r;
    if (const std::string a(app.GetMailAddresses()); !a.empty()) m.address = a;
    if (const std::string s(app.GetMailSubject()); !s.empty()) m.subject = s;
    return m;
}

void SaveMailSettings(const MailSettings& m) {
    WriteProfile("Mail", "Recipient", m.recipient);
    WriteProfile("Mail", "Address", m.address);
    WriteProfile("Mail", "Subject", m.subject);
    WriteProfile("Mail", "AutoSend", m.autoSend ? "1" : "0");
    WriteProfile("Mail", "Compress", m.compress ? "1" : "0");
    WriteProfile("Mail", "BugReport", m.bugReport ? "1" : "0");
}

ReportSettings LoadReportSettings() {
    return {ReadProfile("Report", "Installation"), ReadProfile("Report", "Contact")};
}

void SaveReportSettings(const ReportSettings& r) {
    WriteProfile("Report", "Installation", r.installation);
    WriteProfile("Report", "Contact", r.contact);
}

std::vector<std::string> LoadRecentFiles() {
    std::vector<std::string> files;
    // Keys run from File1. An empty one is passed over and does not end the list, unlike the
    // search strings.
    for (int i = 1; i <= kRecentFiles; ++i) {
        const std::string f = ReadProfile("Recent File List", ("File" + std::to_string(i)).c_str());
        if (!f.empty()) files.push_back(f);
    }
    return files;
}

void AddRecentFile(const std::string& path) {
    // A path longer than kMaxValue would be read back cut and name another file, so it is not
    // stored.
    if (path.empty() || path.size() > kMaxValue) return;
    std::vector<std::string> files{path};
    // The new path comes first and its old entry is dropped: adding b to a, b, c gives b, a, c. A
    // full list loses its last entry when the path is new to it.
    for (const std::string& f : LoadRecentFiles())
        if (f != path && int(files.size()) < kRecentFiles) files.push_back(f);
    // Writes every key, the unused ones as empty, so that no older entry stays behind.
    for (int i = 0; i < kRecentFiles; ++i)
        WriteProfile("Recent File List", ("File" + std::to_string(i + 1)).c_str(),
                     i < int(files.size()) ? files[std::size_t(i)] : "");
}

} // namespace logpad
