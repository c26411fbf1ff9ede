#pragma once
// The barcode creator's options: the 21-row option table, the parser that
// reads the command line and argument files with it, and the cut of the PIM
// code out of a file name.
//
// Parsing is one pass over the arguments. An argument beginning with "-" or
// "/" must be a name of the table (exact case; every name begins with "-",
// so "/o" is none); a flag sets its value to 1, every other option reads its
// values from the arguments after it (a path given to -o, -f or -pr may
// begin with "/"; any other value that looks like an option is met as one in
// its turn). Arguments that are not options are passed over; so is "-" or
// "/" followed by a digit (a negative number). An argument file is split
// into words and parsed the same way; files may name further files.
// Mandatory options are checked at the end of the command line and of each
// argument file.
#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/regular_file.h"

namespace barcode {

enum OptionType : uint8_t {
    kOptDouble = 0,
    kOptString = 1,
    kOptInteger = 2,
    kOptFlag = 3,
    kOptPercent = 4, // an integer; a trailing "%" is ignored
    kOptArgFile = 0x80,
};

// The values of a run with their defaults.
struct BarcodeArgs {
    int32_t code128 = 0;
    double resolution[2] = {2540, 2540};
    double rotation = 0;
    double size[2] = {0, 0};
    std::string output;
    std::string text;
    std::string fileName;
    int32_t points = 6;
    double box[4] = {0, 0, 0, 0};
    std::string argFile;
    std::string compression;
    int32_t blackGain = 0;
    int32_t noStopStart = 0;
    int32_t noCheck = 0;
    int32_t trail = 3;
    int32_t lead = 0;
    int32_t length = 8;
    double margins[4] = {0, 0, 0, 0};
    int32_t barPoints = 0;
    int32_t negative = 0;
    int32_t linear = 0;
};

struct OptionRow {
    const char* name;
    bool mandatory;
    uint8_t type;
    int32_t count;
};
// The table, in its order; `given` of ArgumentParser follows it.
inline constexpr int kOptionCount = 21;
extern const OptionRow kOptionTable[kOptionCount];

class ArgumentParser {
public:
    // Parses the command line (without the program's name): false on an
    // unknown option, missing values, an unreadable argument file or one
    // that is not a regular file, one that
    // is being read already (a file naming itself, directly or through
    // others) or a missing mandatory option.
    bool Parse(const std::vector<std::string>& args);
    const BarcodeArgs& args() const { return args_; }
    bool given(std::string_view name) const;
    // Why the parse failed, as a log line (with its "\r\n"), where there is
    // more to say than the usage: an argument file that is not a regular
    // file. Empty otherwise.
    const std::string& failure() const { return failure_; }

private:
    bool ParseWords(const std::vector<std::string>& args);
    bool Read(int row, const std::vector<std::string>& args, size_t at);
    bool ParseFile(const std::string& path);
    BarcodeArgs args_;
    bool given_[kOptionCount] = {};
    plat::FilesBeingRead reading_; // argument files open now
    std::string failure_;
};

// Splits an argument file's text into words at white space; double quotes
// start and end stretches whose white space belongs to the word, and are
// dropped.
std::vector<std::string> SplitArgumentText(std::string_view text);
// Reads an argument file: false when it cannot be read or is not a regular
// file (a pipe, a device, a folder), or when it has text but no words. For a
// file that is not a regular file `why`, when given, gets the log line that
// names it.
bool ReadArgumentFile(const std::string& path, std::vector<std::string>& words,
                      std::string* why = nullptr);

// Cuts the PIM code out of `name` (the -f text): with `lead` given the
// `length` characters from position `lead`; otherwise those that end
// `trail` characters before the first dot. On failure `code` is untouched
// and `message` holds the log line (with its "\r\n"); on success `message`
// holds the "Extracted code" line.
bool CutPimCode(const std::string& name, int32_t length, bool leadGiven, int32_t lead,
                int32_t trail, std::string& code, std::string& message);

// printf into a string.
std::string FormatText(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string FormatTextV(const char* format, va_list args);

} // namespace barcode
