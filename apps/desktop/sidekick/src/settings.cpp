/*
 * Carries the values of an old settings file over into a new one, adds the barcode entries where
 * they are absent, and turns setting texts into Java arguments and delays. The path and text
 * helpers below serve these steps and the process code as well. Path helpers accept both slash and
 * backslash as separators, and comparisons ignore case for ASCII letters only.
 */
#include "sidekick/settings.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace sidekick {
namespace {

char Lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// True when every backslash of `value` is one of a doubled pair.
bool AllBackslashesDoubled(const std::string& value) {
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\') continue;
        if (i + 1 >= value.size() || value[i + 1] != '\\') return false;
        ++i;
    }
    return true;
}

// Keeps a backslash and skips whatever follows it, so it fits only values that passed
// AllBackslashesDoubled: a lone one, as in a\b, would lose the b.
std::string UndoubleBackslashes(const std::string& value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        out += value[i];
        if (value[i] == '\\') ++i;
    }
    return out;
}

std::string TrimRightWhite(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' ||
                          s.back() == '\n' || s.back() == '\v' || s.back() == '\f'))
        s.pop_back();
    return s;
}

} // namespace

bool StartsWithNoCase(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

bool EndsWithNoCase(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           EqualsNoCase(text.substr(text.size() - suffix.size()), suffix);
}

bool EqualsNoCase(const std::string& a, const std::string& b) {
    // The sizes are compared first because std::equal reads as many characters of b as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return Lower(x) == Lower(y); });
}

std::string HeaderVersion(std::string version) {
    for (std::size_t at; (at = version.find(", ")) != std::string::npos;)
        version.replace(at, 2, ".");
    if (version.size() >= 2 && version.ends_with(".0")) version.resize(version.size() - 2);
    return version;
}

namespace {

// An old value in the form the update's file uses.
std::string Converted(const std::string& key, std::string value) {
    // One unpaired backslash leaves the whole value untouched, as it is then not in the doubled
    // form. An autostart value of "2" also stays, and AutostartMode reads it as "console".
    if (AllBackslashesDoubled(value)) value = UndoubleBackslashes(value);
    if (EndsWithNoCase(key, ".autostart")) {
        if (value == "0") value = "no";
        if (value == "1") value = "yes";
    }
    return value;
}

} // namespace

// Walks the keys of the new settings, so a key found only in the old file is not carried over.
// Returns false, with the settings unchanged, when the old file does not load.
bool MergeOldValues(CPrefsFile& settings, const std::string& old_path) {
    CPrefsFile old;
    if (!old.Load(old_path, 0, "=")) return false;
    const std::string overrideWord = "override ";
    for (int i = 0; i < settings.GetCount(); ++i) {
        std::string key = settings.GetKey(i);
        if (key.empty()) continue;
        // An "override " key keeps its new value whatever the old file says; only the word and the
        // blanks after it are removed from the key.
        if (key.compare(0, overrideWord.size(), overrideWord) == 0) {
            std::size_t from = overrideWord.size();
            while (from < key.size() && (key[from] == ' ' || key[from] == '\t'))
                ++from;
            settings.SetKeyAt(i, key.substr(from));
            continue;
        }
        const std::string value = old.GetValue(key);
        // An empty or absent old value never replaces a new one.
        if (value.empty()) continue;
        settings.SetValueAt(i, Converted(key, value));
    }
    return true;
}

bool InsertBarcodeBlock(CPrefsFile& settings) {
    if (!settings.GetValue("application.barcodeadd.path").empty()) return false;
    const int i = settings.Find("application.ostrel.path", 0);
    const std::string folder = i < 0 ? "" : FolderOf(settings.GetValueAt(i));
    const std::string program = JoinPath(folder, "barcodeadd.exe");

    // The block goes before the first "##" line after the ostrel path, or at the end when there is
    // none.
    int p = settings.GetCount();
    for (int k = i + 1; k < settings.GetCount(); ++k) {
        if (settings.GetLine(k).rfind("##", 0) == 0) {
            p = k;
            break;
        }
    }
    // Steps back over blank lines, so the block joins the text above: with blanks at 10 and 11 and
    // "##" at 12, p becomes 10.
    while (p > 0 && TrimRightWhite(settings.GetLine(p - 1)).empty())
        --p;
    settings.InsertAt(p, "", "");
    settings.InsertAt(p + 1, "", "# The barcode application.");
    settings.InsertAt(p + 2, "application.barcodeadd.path", program);
    settings.InsertAt(p + 3, "application.barcodeadd.args",
                      "-fl \"<job path>\" -nf \"<new folder>\"");
    return true;
}

// "512 m" gives "-Xmx512m", "512" gives "-Xmx512", and text without a leading number gives "",
// which GuiArguments leaves out.
std::string HeapOption(const std::string& maxmemory) {
    int number = 0;
    char unit = 0;
    const int n = std::sscanf(maxmemory.c_str(), "%d %c", &number, &unit);
    if (n == 2) return "-Xmx" + std::to_string(number) + unit;
    if (n == 1) return "-Xmx" + std::to_string(number);
    return "";
}

// The result is at least 0.1 seconds: "2.5" stays 2.5, while "0.05", an empty value and plain
// words give 0.1.
double BringToFrontDelay(const std::string& value) {
    double seconds = 0;
    // Mends an out-of-range conversion of the wait: "inf" reads as a number,
    // and a delay that is not finite now counts as not a number.
    if (std::sscanf(value.c_str(), "%lf", &seconds) != 1 || !std::isfinite(seconds) ||
        !(seconds >= 0.1))
        return 0.1;
    return seconds;
}

std::vector<std::string> GuiArguments(const std::string& folder, const std::string& maxmemory) {
    std::vector<std::string> jars;
    std::error_code ec;
    // With the error code passed, a folder that cannot be opened yields no jars instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        if (EndsWithNoCase(name, ".jar")) jars.push_back(name);
    }
    // Directory order is unspecified, and Java takes a class from the first jar that has it, so
    // sorting keeps the choice the same on each start.
    std::sort(jars.begin(), jars.end(), [](const std::string& a, const std::string& b) {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                            [](char x, char y) { return Lower(x) < Lower(y); });
    });
    std::string classPath;
    // These are bare file names, so the class path works only for a process whose working
    // directory is this folder.
    for (const auto& jar : jars)
        classPath += (classPath.empty() ? "" : ":") + jar;

    std::vector<std::string> argv{"java"};
    // Java options must come before the main class; whatever follows it goes to the program.
    if (const std::string heap = HeapOption(maxmemory); !heap.empty()) argv.push_back(heap);
    argv.insert(argv.end(), {"-cp", classPath, kGuiMainClass});
    return argv;
}

std::string FolderOf(const std::string& path) {
    const std::size_t at = path.find_last_of("/\\");
    return at == std::string::npos ? "" : path.substr(0, at);
}

// Exactly one slash joins the parts: "/opt/" and "/a" give "/opt/a". With an empty folder the name
// comes back without its leading slashes, so it is always relative.
std::string JoinPath(std::string folder, std::string name) {
    while (!folder.empty() && (folder.back() == '/' || folder.back() == '\\'))
        folder.pop_back();
    std::size_t from = 0;
    while (from < name.size() && (name[from] == '/' || name[from] == '\\'))
        ++from;
    name = name.substr(from);
    if (folder.empty()) return name;
    if (name.empty()) return folder;
    return folder + "/" + name;
}

// A path that ends in a separator gives an empty name.
std::string FileNameOf(const std::string& path) {
    const std::size_t at = path.find_last_of("/\\");
    return at == std::string::npos ? path : path.substr(at + 1);
}

} // namespace sidekick
