/*
 * Turns a command line into start options and files, and answers questions about the image types
 * the viewer can open. The type functions all work from one constant table: its extension lists
 * give the type guess for a path, the flat extension lists and the filters of the open dialog. A
 * job file takes a separate path: its text is searched for a keyword line, and the image's path is
 * built from the folder named there. No state is kept between calls, and failure is reported by
 * return value: 0, 20, a null pointer or an empty optional.
 */
#include "platescope/startup.h"

#include <cctype>
#include <cstring>
#include <fstream>

namespace platescope {

namespace {

bool IsSpace(char c) {
    // The cast matters for bytes above 127: a negative char passed to isspace is undefined
    // behaviour.
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

std::string Lower(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Extensions are written in lower case with their dot and separated by ";", because GuessType
// lowers the path's extension and compares whole entries. The size 5 and the type numbers are
// repeated in GetTypeCount, GetTypeInfo and IsSupportedType, so a new row means changing those
// too.
constexpr ImageType kTypes[5] = {
    {1, "tiff image", ".tif;.tiff", "squeeze2.dll"},
    {5, "page buffer", ".pgb", "pagebufio.dll"},
    {6, "raw proof", ".bin", ""},
    {7, "raw bitmap", ".mem", ""},
    {8, "jpeg image", ".jpg;.jpeg", ""},
};
} // namespace

// Splits at white space, with quotes holding an argument together. A quote counts only as an
// argument's first character: a"b c" gives a"b and c". A closing quote ends the argument even with
// no blank after it, so "a b"c gives two arguments. An empty pair gives an empty argument, and an
// unclosed quote runs to the end of the line.
std::vector<std::string> SplitCommandLine(const std::string& line) {
    std::vector<std::string> out;
    size_t i = 0;
    const size_t n = line.size();
    while (i < n) {
        while (i < n && IsSpace(line[i]))
            ++i;
        if (i >= n) break;
        std::string arg;
        if (line[i] == '"') {
            ++i;
            while (i < n) {
                if (line[i] == '"') {
                    // Inside quotes a doubled quote stands for one literal quote, so "a ""b"""
                    // yields a "b".
                    if (i + 1 < n && line[i + 1] == '"') {
                        arg += '"';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                arg += line[i++];
            }
        } else {
            while (i < n && !IsSpace(line[i]))
                arg += line[i++];
        }
        out.push_back(std::move(arg));
    }
    return out;
}

StartArgs ParseStartArgs(const std::vector<std::string>& args) {
    StartArgs r;
    for (const std::string& a : args) {
        // Empty arguments must be gone before the next lines, since substr(1) throws on an empty
        // string.
        if (Lower(a) == kDroppedWord || a.empty()) continue;
        // The first character is left out of the comparison, so this can be true for a plain file
        // name as well; it counts only together with the "-" or "/" tested below.
        const bool print = Lower(a.substr(1)) == kPrintSwitch;
        if (a[0] == '-' || (a[0] == '/' && print)) {
            r.print = r.print || print;
            continue;
        }
        // Every "-..." is a switch, dropped whether known or not. Any other
        // "/..." is an absolute path here, not a switch: opening it reports
        // what is wrong with it rather than passing it over.
        r.files.push_back(a);
    }
    return r;
}

int GetTypeCount() {
    return 5;
}

// Returns 0 and fills out, or returns 20 and leaves out untouched when the index is outside 0 to
// 4. The index is the row in the table, not the type number.
int GetTypeInfo(int index, ImageType& out) {
    if (index < 0 || index >= 5) return 20;
    out = kTypes[index];
    return 0;
}

// The pointer leads into the constant table, so it stays valid and the caller must not delete it.
const ImageType* FindType(int type) {
    for (const ImageType& t : kTypes)
        if (t.type == type) return &t;
    return nullptr;
}

int GuessType(const std::string& path) {
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos) return 0;
    const std::string ext = Lower(path.substr(dot));
    // The last dot may belong to a folder: "/a.b/plate" gives ".b/plate", which is no extension.
    // The longest extension in the table, ".tiff" or ".jpeg", has 5 characters, so the length
    // limit loses no match.
    if (ext.find('/') != std::string::npos || ext.size() > 6) return 0;
    for (const ImageType& t : kTypes) {
        const char* p = t.exts;
        while (*p) {
            const char* e = std::strchr(p, ';');
            const size_t len = e ? static_cast<size_t>(e - p) : std::strlen(p);
            if (ext == std::string(p, len)) return t.type;
            // Steps over the separator only if there was one; after the last entry p rests on the
            // terminating zero and the loop ends.
            p += len + (e ? 1 : 0);
        }
    }
    return 0;
}

bool IsSupportedType(int type) {
    return type == 1 || (type >= 5 && type <= 8);
}

namespace {

std::vector<std::string> Extensions(const ImageType& t) {
    std::vector<std::string> out;
    const char* p = t.exts;
    while (*p) {
        const char* e = std::strchr(p, ';');
        const size_t len = e ? static_cast<size_t>(e - p) : std::strlen(p);
        out.emplace_back(p, len);
        p += len + (e ? 1 : 0);
    }
    return out;
}

// Puts "*" before each extension: ".tif" and ".tiff" become "*.tif;*.tiff". An empty list gives an
// empty string.
std::string Patterns(const std::vector<std::string>& exts) {
    std::string out;
    for (const std::string& e : exts)
        out += (out.empty() ? "*" : ";*") + e;
    return out;
}

} // namespace

std::vector<std::string> TypeExtensions() {
    std::vector<std::string> out;
    for (const ImageType& t : kTypes)
        for (std::string& e : Extensions(t))
            out.push_back(std::move(e));
    return out;
}

std::string AllExtensions() {
    std::string out;
    for (const std::string& e : TypeExtensions())
        out += (out.empty() ? "" : ", ") + e;
    return out;
}

// Builds pairs of label and pattern list. For the first row "tiff image" becomes "Tiff Image",
// giving the label "Tiff Image files (*.tif;*.tiff)" and the pattern "*.tif;*.tiff".
std::vector<std::pair<std::string, std::string>> OpenFilter() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const ImageType& t : kTypes) {
        std::string name = t.name;
        bool start = true;
        for (char& c : name) {
            const bool word = std::isalnum(static_cast<unsigned char>(c)) != 0;
            if (word && start) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            start = !word;
        }
        const std::string patterns = Patterns(Extensions(t));
        out.emplace_back(name + " files (" + patterns + ")", patterns);
    }
    out.emplace_back("All files (*)", "*");
    return out;
}

bool HasJobExtension(const std::string& path) {
    const size_t n = std::strlen(kJobExtension);
    // The length is tested first, as the subtraction would wrap round for a path shorter than the
    // extension. Only the path is lowered, so kJobExtension itself has to be in lower case to
    // match.
    return path.size() >= n && Lower(path.substr(path.size() - n)) == kJobExtension;
}

// The first keyword line decides: if its folder has fewer than two underscores the result is
// empty, and later lines are not tried. Underscores are counted from the start of the whole path.
// For "/jobs/12_34_plate/x" the name is "plate", and the result is "/jobs/12_34_plate/x/plate"
// followed by kImageSuffix.
std::optional<std::string> ResolveJobImagePath(const std::string& jobPath) {
    std::ifstream in(jobPath, std::ios::binary);
    if (!in) return std::nullopt;
    const size_t kw = std::strlen(kJobKeyword);
    std::string line;
    char buf[261];
    // The buffer takes 260 characters and a zero. A longer line sets the fail state although
    // characters were read, so gcount keeps the loop going.
    while (in.getline(buf, sizeof buf) || in.gcount() > 0) {
        line.assign(buf, static_cast<size_t>(in.gcount()));
        if (in.fail() && !in.eof()) in.clear(); // an over-long line continues as the next
        // gcount includes the newline, in whose place getline stored a zero; that zero is dropped
        // here. A last line without a newline has none.
        if (!line.empty() && line.back() == '\0') line.pop_back();
        size_t i = 0;
        while (i < line.size() && IsSpace(line[i]))
            ++i;
        // The extra 1 in the length test guarantees a character after the keyword, so reading
        // line[i + kw] stays in range. That character must be white space, or a longer word
        // beginning with the keyword would match.
        if (line.size() < i + kw + 1 || Lower(line.substr(i, kw)) != Lower(kJobKeyword) ||
            !IsSpace(line[i + kw]))
            continue;
        size_t b = i + kw, e = line.size();
        while (b < e && IsSpace(line[b]))
            ++b;
        // The file is read in binary mode, so a line ended by CR LF still carries its CR, which
        // this trims as white space.
        while (e > b && IsSpace(line[e - 1]))
            --e;
        const std::string folder = line.substr(b, e - b);
        const size_t u1 = folder.find('_');
        if (u1 == std::string::npos) return std::nullopt;
        const size_t u2 = folder.find('_', u1 + 1);
        if (u2 == std::string::npos) return std::nullopt;
        // The name ends at the next folder separator, written either way.
        const size_t stop = folder.find_first_of("/\\", u2 + 1);
        const std::string name =
            folder.substr(u2 + 1, stop == std::string::npos ? std::string::npos : stop - u2 - 1);
        return folder + "/" + name + kImageSuffix;
    }
    return std::nullopt;
}

} // namespace platescope
