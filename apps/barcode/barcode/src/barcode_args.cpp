// The option table, its parser and the PIM code cut.
#include "barcode/barcode_args.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace barcode {

const OptionRow kOptionTable[kOptionCount] = {
    {"-code128", false, kOptFlag, 0},     {"-r", false, kOptDouble, 2},
    {"-tr", false, kOptDouble, 1},        {"-s", false, kOptDouble, 2},
    {"-o", true, kOptString, 1},          {"-t", false, kOptString, 1},
    {"-f", false, kOptString, 1},         {"-p", false, kOptInteger, 1},
    {"-box", false, kOptDouble, 4},       {"-pr", false, kOptArgFile, 1},
    {"-cmp", false, kOptString, 1},       {"-bgain", false, kOptPercent, 1},
    {"-NoStopStart", false, kOptFlag, 0}, {"-NoCheck", false, kOptFlag, 0},
    {"-trail", false, kOptInteger, 1},    {"-lead", false, kOptInteger, 1},
    {"-l", false, kOptInteger, 1},        {"-margins", false, kOptDouble, 4},
    {"-pbar", false, kOptInteger, 1},     {"-neg", false, kOptInteger, 1},
    {"-linear", false, kOptInteger, 1},
};

namespace {

// Where each row's values go.
void* Destination(BarcodeArgs& a, int row) {
    void* const table[kOptionCount] = {
        &a.code128,     a.resolution, &a.rotation, a.size,     &a.output,      &a.text,
        &a.fileName,    &a.points,    a.box,       &a.argFile, &a.compression, &a.blackGain,
        &a.noStopStart, &a.noCheck,   &a.trail,    &a.lead,    &a.length,      a.margins,
        &a.barPoints,   &a.negative,  &a.linear,
    };
    return table[row];
}

// Names are matched exactly, with case; an argument that starts with "/"
// names no option of the table.
int FindOption(std::string_view name) {
    for (int i = 0; i < kOptionCount; ++i)
        if (name == kOptionTable[i].name) return i;
    return -1;
}

// The text-to-integer rule: leading white space, a sign, digits; whatever
// follows is ignored (so "10%" is 10). Values beyond 32 bits saturate.
int32_t ToInteger(const std::string& text) {
    errno = 0;
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

// The text-to-double rule; reading stops at the first character that does
// not belong to the number.
double ToDouble(const std::string& text) {
    return std::strtod(text.c_str(), nullptr);
}

// The options whose value is a file's path: -o, -f and -pr.
bool TakesPath(int row) {
    const std::string_view name = kOptionTable[row].name;
    return name == "-o" || name == "-f" || name == "-pr";
}

bool IsOptionLike(const std::string& arg) {
    if (arg.empty() || (arg[0] != '-' && arg[0] != '/')) return false;
    return !(arg.size() > 1 && arg[1] >= '0' && arg[1] <= '9');
}

} // namespace

std::string FormatTextV(const char* format, va_list args) {
    va_list again;
    va_copy(again, args);
    const int size = std::vsnprintf(nullptr, 0, format, args);
    std::string out(size > 0 ? static_cast<size_t>(size) : 0, '\0');
    std::vsnprintf(out.data(), out.size() + 1, format, again);
    va_end(again);
    return out;
}

std::string FormatText(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string out = FormatTextV(format, args);
    va_end(args);
    return out;
}

bool ArgumentParser::given(std::string_view name) const {
    const int row = FindOption(name);
    return row >= 0 && given_[row];
}

bool ArgumentParser::Parse(const std::vector<std::string>& args) {
    return ParseWords(args);
}

bool ArgumentParser::ParseWords(const std::vector<std::string>& args) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (!IsOptionLike(arg)) continue;
        const int row = FindOption(arg);
        if (row < 0) return false;
        if (!Read(row, args, i)) return false;
        // A file name that starts with "/" is a path from the root here, not
        // an option: the value of -o, -f or -pr beginning with "/" is passed
        // over, or no absolute path could be given to them. Any other value
        // is met as an argument in its turn.
        if (TakesPath(row) && args[i + 1][0] == '/') ++i;
    }
    for (int row = 0; row < kOptionCount; ++row)
        if (kOptionTable[row].mandatory && !given_[row]) return false;
    return true;
}

bool ArgumentParser::Read(int row, const std::vector<std::string>& args, size_t at) {
    const OptionRow& option = kOptionTable[row];
    void* to = Destination(args_, row);
    const size_t count = static_cast<size_t>(option.count);
    if (option.type != kOptFlag && args.size() - at - 1 < count) return false;
    switch (option.type) {
    case kOptFlag:
        *static_cast<int32_t*>(to) = 1;
        break;
    case kOptString:
    case kOptArgFile:
        *static_cast<std::string*>(to) = args[at + 1];
        break;
    case kOptDouble:
    case kOptInteger:
    case kOptPercent:
        for (size_t k = 0; k < count; ++k) {
            const std::string& value = args[at + 1 + k];
            if (option.type == kOptDouble)
                static_cast<double*>(to)[k] = ToDouble(value);
            else
                static_cast<int32_t*>(to)[k] = ToInteger(value);
        }
        break;
    default:
        return false;
    }
    given_[row] = true;
    if (option.type == kOptArgFile) return ParseFile(args[at + 1]);
    return true;
}

bool ArgumentParser::ParseFile(const std::string& path) {
    // Mends a crash: an argument file that names itself, directly or through
    // others, would be read inside itself until the stack runs out. A file
    // that is the same file (device and inode) as one being read fails the
    // parse; files otherwise nest as deep as they are written, and the same
    // file may be named again once it has been read.
    if (reading_.holds(path)) return false;
    std::vector<std::string> words;
    if (!ReadArgumentFile(path, words, &failure_)) return false;
    reading_.enter(path);
    const bool parsed = ParseWords(words);
    reading_.leave();
    return parsed;
}

std::vector<std::string> SplitArgumentText(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    bool inWord = false, quoted = false;
    for (const char c : text) {
        if (c == '"') {
            quoted = !quoted;
            inWord = true;
        } else if (!quoted &&
                   (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f')) {
            if (inWord) words.push_back(std::move(word));
            word.clear();
            inWord = false;
        } else {
            word.push_back(c);
            inWord = true;
        }
    }
    if (inWord) words.push_back(std::move(word));
    return words;
}

bool ReadArgumentFile(const std::string& path, std::vector<std::string>& words, std::string* why) {
    // Mends a hang: only a regular file is read. A character device such as
    // /dev/zero was read without end, the program growing all the while, and
    // a pipe with no writer was waited on for ever.
    plat::RegularOpen opened;
    std::FILE* file = plat::open_regular_file(path, opened);
    if (!file) {
        if (opened == plat::RegularOpen::not_regular && why)
            *why = FormatText("Argument file %s is not a regular file\r\n", path.c_str());
        return false;
    }
    std::string text;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        text.append(buffer, n);
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) return false;
    words = SplitArgumentText(text);
    return text.empty() || !words.empty();
}

bool CutPimCode(const std::string& name, int32_t length, bool leadGiven, int32_t lead,
                int32_t trail, std::string& code, std::string& message) {
    const char* text = name.c_str();
    const int64_t size = static_cast<int64_t>(name.size());
    const int64_t n = length;
    if (n <= 0) {
        message =
            FormatText("Failed to extract code from file name \"%s\", invalid code length = %d\r\n",
                       text, length);
        return false;
    }
    int64_t start = 0;
    if (leadGiven) {
        const int64_t c = lead;
        // A negative count is refused: the cut would start before the text.
        if (c < 0 || size < n + c) {
            message = FormatText(
                "Failed to extract code from file name \"%s\", code length = %d, lead "
                "chars %d, file name length (%d) is too short.\r\n",
                text, length, lead, static_cast<int>(std::min<int64_t>(size, INT32_MAX)));
            return false;
        }
        start = c;
    } else {
        const size_t dot = name.find('.');
        if (dot == std::string::npos) {
            message = FormatText("Failed to extract code from file name \"%s\", no .ext\r\n", text);
            return false;
        }
        const int64_t c = trail;
        // A negative count puts the code after the dot; a cut that would end
        // past the end of the text is refused instead of read beyond it.
        if (size < n + c + 4 || static_cast<int64_t>(dot) < n + c ||
            static_cast<int64_t>(dot) - c > size) {
            message =
                FormatText("Failed to extract code from file name \"%s\", invalid code length = "
                           "%d, trail chars 4+%d, file name is too short.\r\n",
                           text, length, trail);
            return false;
        }
        start = static_cast<int64_t>(dot) - c - n;
    }
    code = name.substr(static_cast<size_t>(start), static_cast<size_t>(n));
    message = FormatText("Extracted code \"%s\" from file name \"%s\"\r\n", code.c_str(), text);
    return true;
}

} // namespace barcode
