#pragma once
// Start-up of the viewer without a window: the command-line split, the
// switches, the image-type table and the job-file resolution.
#include <optional>
#include <string>
#include <vector>

namespace platescope {

// Splits a command line: white space separates arguments; an argument that
// begins with a double quote runs to the next undoubled double quote, a
// doubled one standing for one quote; an unclosed quote runs to the end.
std::vector<std::string> SplitCommandLine(const std::string& line);

inline constexpr const char* kPrintSwitch = "print";
inline constexpr const char* kDroppedWord = "platescope";

struct StartArgs {
    bool print = false;
    std::vector<std::string> files;
};
// Drops the program word and empty arguments. Every "-x" argument and
// "/print" (any case) is a switch: lower-cased, compared with the print
// switch and dropped either way. Any other argument, "/" paths included, is
// a file, whether or not a file of that name exists.
StartArgs ParseStartArgs(const std::vector<std::string>& args);

struct ImageType {
    int type;           // type number of the image file library
    const char* name;   // display name
    const char* exts;   // extensions with their dots, ";"-separated
    const char* module; // the library module that reads the type
};
int GetTypeCount();
// 20 for an index outside the table, else 0.
int GetTypeInfo(int index, ImageType& out);
const ImageType* FindType(int type);
// The type whose extensions hold the path's extension, or 0.
int GuessType(const std::string& path);
bool IsSupportedType(int type);
// Every extension of the table, in its order, with its dot.
std::vector<std::string> TypeExtensions();
// The same joined with ", " for a message.
std::string AllExtensions();
// The File Open filter: one "Name files (*.a;*.b)" entry per type, in the
// table's order (the first is chosen when the dialog opens), then "All
// files".
std::vector<std::pair<std::string, std::string>> OpenFilter();

inline constexpr const char* kJobExtension = ".job";
inline constexpr const char* kJobKeyword = "JOBPATH";
inline constexpr const char* kImageSuffix = ".tif";
bool HasJobExtension(const std::string& path);
// The image a job file names: the folder F from the keyword line, then
// "/", the text of F after its second underscore up to the next "/", and the
// image suffix. No result without such a line.
std::optional<std::string> ResolveJobImagePath(const std::string& jobPath);

} // namespace platescope
