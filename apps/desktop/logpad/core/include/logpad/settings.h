#pragma once
// Where the log viewer keeps its settings, and the small readers and writers
// every part of it goes through.
//
// Two files:
//   - the profile, per user: $XDG_CONFIG_HOME/plate/logpad.ini (else
//     ~/.config/plate/logpad.ini), written through the platform's profile
//     calls;
//   - the default file "logpad default.ini" beside the program, shared by
//     every user (the Default search strings, the default mail settings).
// Values are read into bounded buffers: at most kMaxValue characters, a face
// name at most 31.
#include <cstdint>
#include <string>
#include <vector>

namespace logpad {

constexpr std::size_t kMaxValue = 1023;

std::string ProfilePath();
// The default file; SetDefaultIniPath("") returns to the one beside the
// program (tests point it elsewhere).
std::string DefaultIniPath();
void SetDefaultIniPath(const std::string& path);

std::string ReadProfile(const char* section, const char* key, const char* defaultValue = "");
int ReadProfileInt(const char* section, const char* key, int defaultValue);
// A null key removes the whole section.
bool WriteProfile(const char* section, const char* key, const std::string& value);
bool RemoveProfileSection(const char* section);

// A bounded list of unique strings, in the order they were added.
class CSearchList {
public:
    bool Alloc(unsigned capacity);
    void Free();
    // The stored string equal to `text` (byte-wise), a new copy at the end,
    // or null when the list is full.
    const std::string* AddUnique(const std::string& text);
    unsigned Capacity() const { return capacity_; }
    unsigned Count() const { return unsigned(items_.size()); }
    const std::string& At(unsigned i) const { return items_[i]; }
    const std::vector<std::string>& Items() const { return items_; }

private:
    unsigned capacity_ = 0;
    std::vector<std::string> items_;
};

// The application font as the settings keep it.
struct LogFont {
    int32_t height = 0;
    int32_t width = 0;
    int32_t escapement = 0;
    int32_t orientation = 0;
    int32_t weight = 0;
    uint8_t italic = 0;
    uint8_t underline = 0;
    uint8_t strikeOut = 0;
    uint8_t charSet = 0;
    uint8_t outPrecision = 0;
    uint8_t clipPrecision = 0;
    uint8_t quality = 0;
    uint8_t pitchAndFamily = 0;
    char faceName[32] = {};
};
static_assert(sizeof(LogFont) == 60);

struct FontSettings {
    LogFont record;
    int size = 100; // tenths of a point
    uint32_t colour = 0;
    bool bold = false;
    bool italic = false;
};

FontSettings LoadFontSettings();
void SaveFontSettings(const FontSettings& font);

// The application font every pane shows: read from the settings as the
// program starts (LoadApplicationFont), replaced only by SetFont, which
// stores the whole record and writes what the settings keep of it (they
// hold no underline or strike-out). Used from the window thread only.
const FontSettings& ApplicationFontSettings();
void LoadApplicationFont();
void SetFont(const FontSettings& font);

std::string GetTmpDir();
void SetTmpDir(const std::string& folder);

// The FIND section of the profile, or of the default file.
void LoadSearchList(CSearchList& list, bool fromDefault);
void SaveSearchList(const CSearchList& list, bool toDefault);
void SaveSearchList(const std::vector<std::string>& strings, bool toDefault);
void ClearSearchList();
std::vector<std::string> CurrentSearchStrings();

struct CompressSettings {
    std::string exe;
    std::string cmd;
    std::string archive;
};
CompressSettings LoadCompressSettings();
void SaveCompressSettings(const CompressSettings& settings);

constexpr int kFilterCount = 4;
constexpr int kFilterRows = 5;

struct FilterRow {
    std::string op;      // "Contains" or "Does Not Contain"
    std::string text;    // the search text
    std::string combine; // "<None>", "And", "Or" or "Ignore"
};

struct FilterSection {
    std::string name;
    bool autoName = false;
    bool valid = false;
    FilterRow rows[kFilterRows];
};

// "Filter0" .. "Filter3".
std::string FilterSectionName(int index);
// With rowCount 0 only Name, AutoName and Valid are read.
FilterSection LoadFilter(const std::string& section, int rowCount);
void SaveFilter(const std::string& section, const FilterSection& filter, int rowCount);
std::string GetCurrentFilter();
void SetCurrentFilter(const std::string& section);
// Makes the filter shown under `displayName` current.
void SelectCurrentFilter(const std::string& displayName);

struct MailSettings {
    std::string recipient;
    std::string address;
    std::string subject;
    bool autoSend = false;
    bool compress = false;
    bool bugReport = false;
};
MailSettings LoadMailSettings(bool fromDefaults);
void SaveMailSettings(const MailSettings& mail);

struct ReportSettings {
    std::string installation;
    std::string contact;
};
ReportSettings LoadReportSettings();

// The four most recently opened files, newest first ("Recent File List",
// File1 .. File4).
constexpr int kRecentFiles = 4;
std::vector<std::string> LoadRecentFiles();
void AddRecentFile(const std::string& path);
void SaveReportSettings(const ReportSettings& report);

} // namespace logpad
