// Ink-duct data: per-line and per-column counts of set pixels of a 1-bit
// image, written as an .idg file under the plot data folder.
#include "lowres/InkDuct.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <vector>

#include "KxPaths.h"
#include "lowres/LrgLog.h"
#include "platform/notify.h"
#include "platform/process.h"

namespace LowResNS {

int16_t generate_data = -1;
int16_t print_graph = -1;
char szIDGViewer[260] = "";

namespace {

const uint16_t nibble[16] = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};
int g_outputFormat = 0;
// The viewer path is read at the first call only, found or not.
bool g_viewerPathRead = false;
bool g_viewerPathFound = false;
std::string g_viewerPath;

struct Accumulation {
    int32_t currentLine = 0;
    std::vector<uint32_t> rowSums;
    std::vector<uint32_t> columnSums;
    std::string imagePath;
    int32_t width = 0;
    int32_t height = 0;
    bool error = false;
    std::string errorText;
    uint8_t lastByteMask = 0xFF;
    int32_t bytesPerLine = 0;
    bool open = false;
    // Counts of the last lines by bit position, eight 8-bit lanes per byte of
    // a line (lane j: position 8 i + j); moved into columnSums before a lane
    // can wrap.
    std::vector<uint64_t> lanes;
    int32_t linesInLanes = 0;
};
Accumulation image;

// Lane j (byte j, low first) of kSpread[b] is 1 when pixel j of the byte
// (first pixel in the most significant bit) is set.
struct SpreadTable {
    uint64_t value[256];
    constexpr SpreadTable() : value() {
        for (int b = 0; b < 256; ++b)
            for (int j = 0; j < 8; ++j)
                if (b & (0x80 >> j)) value[b] |= uint64_t{1} << (8 * j);
    }
};
constexpr SpreadTable kSpread;

// The last bit position that the column sums take: the whole line, or the
// line without its last byte when the width is not a multiple of 8.
int32_t LastColumnPosition() {
    return 8 * (image.width % 8 != 0 ? image.bytesPerLine - 1 : image.bytesPerLine);
}

// Column sum k counts bit position k + 1, up to the last column position;
// a position past the line counts nothing.
void FlushLanes() {
    if (image.linesInLanes == 0) return;
    const int32_t last = std::min(LastColumnPosition(), 8 * image.bytesPerLine - 1);
    for (std::size_t i = 0; i < image.lanes.size(); ++i) {
        const uint64_t lane = image.lanes[i];
        if (lane == 0) continue;
        for (int32_t j = 0; j < 8; ++j) {
            const int32_t position = static_cast<int32_t>(8 * i) + j;
            if (position < 1 || position > last) continue;
            image.columnSums[static_cast<std::size_t>(position - 1)] +=
                static_cast<uint32_t>((lane >> (8 * j)) & 0xFF);
        }
        image.lanes[i] = 0;
    }
    image.linesInLanes = 0;
}

bool IsFolder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
bool IsRegularFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
bool IsSep(char c) {
    return c == '/' || c == '\\';
}

bool HasExtension(const char* path, const char* extension) {
    if (!path) return false;
    const char* dot = std::strrchr(path, '.');
    return dot && strcasecmp(dot, extension) == 0;
}

void PutLE32(std::vector<uint8_t>& out, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

std::string DataRoot(int32_t* error) {
    const char* root = std::getenv("PLOTDATADIR");
    if (!root) {
        *error = kIdgNoDataDir;
        return {};
    }
    if (!*root) {
        *error = kIdgEmptyDataDir;
        return {};
    }
    std::string text = root;
    if (!IsSep(text.back())) text += '/';
    return text;
}

} // namespace

int get_config_string(const char* key, char* out, std::size_t size) {
    if (!key || !out || size == 0) return 0;
    const char* home = std::getenv("PLOTHOME");
    if (!home || !*home) return 0;
    std::string path = home;
    if (!IsSep(path.back())) path += '/';
    path += "plotter.cfg";
    FILE* file = std::fopen(path.c_str(), "r");
    if (!file) return 0;
    const int found = SearchFromHere(file, key, out, size);
    std::fclose(file);
    return found;
}

int SearchFromHere(FILE* file, const char* key, char* out, std::size_t size) {
    if (!file || !key || !out || size == 0) return 0;
    const std::size_t keyLength = std::strlen(key);
    char line[500];
    while (std::fgets(line, sizeof line, file)) {
        if (std::strncmp(line, key, keyLength) != 0) continue;
        // The character after the key is the separator, whatever it is.
        const char* value = line + keyLength;
        if (*value && *value != '\n') ++value;
        while (*value == ' ' || *value == '\t')
            ++value;
        std::size_t length = std::strcspn(value, "\r\n");
        if (length >= size) length = size - 1;
        std::memcpy(out, value, length);
        out[length] = '\0';
        return 1;
    }
    return 0;
}

int SearchFileForString(FILE* file, const char* key, char* out, std::size_t size) {
    if (!file) return 0;
    std::rewind(file);
    return SearchFromHere(file, key, out, size);
}

const char* GetConfigString(const char* key) {
    static thread_local char value[500];
    return get_config_string(key, value, sizeof value) ? value : nullptr;
}

int GetConfigStringX(const char* key, char* out) {
    return get_config_string(key, out, 500);
}

int GlobalInteractive() {
    const char* value = GetConfigString("INTERACTIVE_INK_DUCT_GUI");
    return value && strcasecmp(value, "TRUE") == 0 ? 1 : 0;
}

int GetLogViewerPath(char* out) {
    if (!g_viewerPathRead) {
        const char* value = GetConfigString("LOG_FILE_VIEWER_PATH");
        g_viewerPathFound = value != nullptr;
        if (value) g_viewerPath = value;
        g_viewerPathRead = true;
    }
    if (!g_viewerPathFound || !out) return 0;
    std::snprintf(out, 260, "%s", g_viewerPath.c_str());
    return 1;
}

int ConfigOutputFormat() {
    static int cached = -1;
    if (cached < 0) {
        const char* value = GetConfigString("IDG_OUTPUT_FORMAT");
        cached = !value                            ? 0
                 : strcasecmp(value, "PRINT") == 0 ? 1
                 : strcasecmp(value, "RYOBI") == 0 ? 2
                                                   : 0;
    }
    return cached;
}

int GetOutputFormat() {
    if (g_outputFormat == 0) g_outputFormat = ConfigOutputFormat();
    return g_outputFormat;
}

void SetOutputFormat(int value) {
    g_outputFormat = value;
}

void LoadOptions() {
    const char* value = GetConfigString("GENERATE_INK_DUCT_DATA");
    generate_data = value && value[0] == '1' ? 1 : 0;
}

void IDGSetGenerateData() {
    generate_data = 1;
}

void IDGResetOptions() {
    generate_data = -1;
}

int IsIDGFile(const char* path) {
    return HasExtension(path, ".idg") ? 1 : 0;
}
int IsTiffFile(const char* path) {
    return HasExtension(path, ".tif") ? 1 : 0;
}
int IsDataFile(const char* path) {
    return IsIDGFile(path) || IsTiffFile(path);
}

int GetSubDirs(const char* path, const char* root, char* out, std::size_t size) {
    if (!path || !out || size == 0) return 0;
    out[0] = '\0';
    const char* last = nullptr;
    for (const char* c = path; *c; ++c)
        if (IsSep(*c)) last = c;
    if (!last) return 0;
    const std::string folder(path, static_cast<std::size_t>(last - path + 1));
    // The root's length is cut off whether or not the folder lies under it.
    const std::size_t rootLength = root ? std::strlen(root) : 0;
    if (rootLength >= folder.size()) return 1;
    std::string rest = folder.substr(rootLength);
    // Mends unsafe input: "." and ".." elements are dropped, so that the
    // .idg file cannot be written outside the ink-duct input folder.
    std::string kept;
    std::size_t start = 0;
    while (start < rest.size()) {
        std::size_t end = start;
        while (end < rest.size() && !IsSep(rest[end]))
            ++end;
        const std::string part = rest.substr(start, end - start);
        if (!part.empty() && part != "." && part != "..") kept += part + "/";
        start = end + 1;
    }
    std::snprintf(out, size, "%s", kept.c_str());
    return 1;
}

int GetIDGFileName(char* path, char* subDirs, int find, int32_t* error) {
    int32_t dummy = 0;
    if (!error) error = &dummy;
    *error = 0;
    if (!path) return 0;
    if (IsIDGFile(path)) return 1;
    const std::string root = DataRoot(error);
    if (root.empty()) return 0;
    const std::string input = root + "plotdata/InkDucts/Input/";
    char sub[kIdgPathSize];
    GetSubDirs(path, root.c_str(), sub, sizeof sub);
    if (subDirs) std::snprintf(subDirs, kIdgPathSize, "%s", sub);
    const char* name = path;
    for (const char* c = path; *c; ++c)
        if (IsSep(*c)) name = c + 1;
    std::string folder = input + sub;
    while (!folder.empty() && IsSep(folder.back()))
        folder.pop_back();
    uint32_t created = 0;
    if (!IsFolder(folder) && !kxsup::CreateDirectory_Multiple(folder.c_str(), &created)) {
        *error = kIdgNoFolder;
        return 0;
    }
    const std::string file = folder + "/" + name + ".idg";
    // Mends an overrun: a name longer than the record's path field is
    // refused as a folder that cannot be used, not cut into another name.
    if (file.size() >= kIdgPathSize) {
        *error = kIdgNoFolder;
        return 0;
    }
    if (!find) {
        if (!IsFolder(folder)) {
            *error = kIdgNoFolder;
            return 0;
        }
        std::snprintf(path, kIdgPathSize, "%s", file.c_str());
        return 1;
    }
    if (IsRegularFile(file)) {
        std::snprintf(path, kIdgPathSize, "%s", file.c_str());
        return 1;
    }
    const std::string wanted = std::string(name) + ".idg";
    if (kxsup::FindFirstFileAnywhere(wanted.c_str(), input.c_str())) {
        std::snprintf(path, kIdgPathSize, "%s", kxsup::FoundFile());
        return 1;
    }
    *error = kIdgNotFound;
    return 0;
}

int GetImageFileName(char* path, char* subDirs) {
    if (!path || !IsIDGFile(path)) return 0;
    int32_t error = 0;
    const std::string root = DataRoot(&error);
    if (root.empty()) return 0;
    const std::string input = root + "plotdata/InkDucts/Input/";
    const std::string idg = path;
    if (idg.compare(0, input.size(), input) != 0) return 0;
    const std::size_t slash = idg.find_last_of("/\\");
    const std::string folder = idg.substr(0, slash + 1);
    const std::string name = idg.substr(slash + 1, idg.size() - slash - 1 - 4);
    if (subDirs) std::snprintf(subDirs, kIdgPathSize, "%s", folder.substr(input.size()).c_str());
    const std::string beside = folder + name;
    if (IsRegularFile(beside)) {
        std::snprintf(path, kIdgPathSize, "%s", beside.c_str());
        return 1;
    }
    if (kxsup::FindFirstFileAnywhere(name.c_str(), root.c_str())) {
        std::snprintf(path, kIdgPathSize, "%s", kxsup::FoundFile());
        return 1;
    }
    return 0;
}

int weight(uint8_t byte) {
    return nibble[byte & 0x0F] + nibble[byte >> 4];
}

bool IDGIsOpen() {
    return image.open;
}

int32_t IDGStartOutput(const char* imagePath, int32_t width, int32_t height, int32_t fillOrder) {
    if (generate_data == -1) LoadOptions();
    if (generate_data != 1) return 0;
    // Mends unsafe input: an image without width or height has no sums to
    // keep, and its tables would be sized from a negative count.
    if (width <= 0 || height <= 0) return 0;
    image.open = false;
    image.bytesPerLine = (width + 7) / 8;
    image.width = width;
    image.height = height;
    image.imagePath = imagePath ? imagePath : "";
    image.currentLine = 0;
    image.error = false;
    image.errorText.clear();
    const int pad = 8 * image.bytesPerLine - width;
    const uint8_t padBits = static_cast<uint8_t>((1u << pad) - 1);
    image.lastByteMask = fillOrder == 1 ? static_cast<uint8_t>(~padBits)
                                        : static_cast<uint8_t>(~(padBits << (8 - pad)));
    if (pad == 0) image.lastByteMask = 0xFF;
    try {
        image.rowSums.assign(static_cast<std::size_t>(height), 0);
        image.columnSums.assign(static_cast<std::size_t>(width), 0);
        image.lanes.assign(static_cast<std::size_t>(image.bytesPerLine), 0);
        image.linesInLanes = 0;
    } catch (const std::bad_alloc&) {
        image.rowSums.clear();
        image.columnSums.clear();
        return kIdgNoMemory;
    }
    image.open = true;
    return 0;
}

int32_t IDGAddLine(const uint8_t* lines, int32_t byteCount) {
    return IDGAddLineEx(lines, byteCount, 0, 0, 0, 0, 4);
}

int32_t IDGAddLineEx(const uint8_t* lines, int32_t byteCount, int32_t leftMargin,
                     int32_t rightMargin, int32_t topMargin, int32_t bottomMargin, int32_t mode) {
    if (!image.open) return 0;
    const int32_t bpl = image.bytesPerLine;
    if (byteCount < 0 || byteCount % bpl != 0) return kIdgBadByteCount;
    if (!lines) return 0;
    const bool partial = image.width % 8 != 0;
    for (int32_t offset = 0; offset < byteCount; offset += bpl) {
        const uint8_t* line = lines + offset;
        const int32_t y = image.currentLine++;
        // Mends an overrun: lines past the image's height have no row sum.
        if (y >= image.height) continue;
        uint32_t rowSum = 0;
        const bool inRows = y >= topMargin && y <= image.height - bottomMargin + 1;
        const bool wholeWidth = leftMargin == 0 && rightMargin == 0;
        for (int32_t b = 0; b < bpl; ++b) {
            uint8_t byte = line[b];
            if (partial && b == bpl - 1) byte &= image.lastByteMask;
            rowSum += static_cast<uint32_t>(weight(byte));
            if (inRows && wholeWidth)
                image.lanes[static_cast<std::size_t>(b)] += kSpread.value[byte];
        }
        if (inRows && wholeWidth && ++image.linesInLanes == 255) FlushLanes();
        // Positions left margin < x <= last - right margin go to consecutive
        // column sums from 0; a position past the line counts nothing.
        if (inRows && !wholeWidth) {
            const int32_t last = LastColumnPosition() - rightMargin;
            int32_t column = 0;
            for (int32_t x = std::max(leftMargin, -1) + 1; x <= last; ++x, ++column) {
                if (x >= 8 * bpl || column >= image.width) break;
                uint8_t byte = line[x >> 3];
                if (partial && (x >> 3) == bpl - 1) byte &= image.lastByteMask;
                if (byte & (0x80 >> (x & 7))) ++image.columnSums[static_cast<std::size_t>(column)];
            }
        }
        if (rowSum > static_cast<uint32_t>(image.width))
            plat::message_box("Error; Pixel Count > Pixels per scan line", "IDG Calculator",
                              plat::kMbOk | plat::kMbSetForeground);
        const int32_t shift = mode == 2 ? rightMargin : leftMargin;
        if (y >= shift && y - shift < image.height)
            image.rowSums[static_cast<std::size_t>(y - shift)] = rowSum;
    }
    return 0;
}

void IDGError(const char* text) {
    image.error = true;
    image.errorText = text ? text : "";
    if (image.errorText.size() > 259) image.errorText.resize(259);
}

void IDGEndOutput() {
    if (generate_data != 1 || !image.open) return;
    // Mends an overrun of the row sums: whatever happens to the file, this
    // accumulation is over before the file is named, so lines of a later
    // image are not counted into it past its height.
    image.open = false;
    FlushLanes();
    char path[kIdgPathSize];
    std::snprintf(path, sizeof path, "%s", image.imagePath.c_str());
    int32_t error = 0;
    if (!GetIDGFileName(path, nullptr, 0, &error)) {
        char text[400];
        std::snprintf(text, sizeof text,
                      "Could not create output data file for writing ink duct data.Please make "
                      "sure the input directory for the Ink Duct Calculator is listed in the file "
                      "\"Plotter.cfg\" [%ld]",
                      static_cast<long>(error));
        plat::message_box(text, "Ink Duct Calculator", plat::kMbOk | plat::kMbSetForeground);
        return;
    }
    std::vector<uint8_t> bytes;
    PutLE32(bytes, kIdgMagic);
    bytes.push_back(image.error ? 1 : 0);
    PutLE32(bytes, static_cast<uint32_t>(image.height) * 4u);
    if (!image.error) {
        for (uint32_t sum : image.rowSums)
            PutLE32(bytes, sum);
        PutLE32(bytes, kIdgSeparator);
        for (uint32_t sum : image.columnSums)
            PutLE32(bytes, sum);
    } else {
        bytes.insert(bytes.end(), image.errorText.begin(), image.errorText.end());
    }
    FILE* file = std::fopen(path, "wb");
    // Mends a crash: a kept .idg path without a separator has no folder to
    // create (cutting at a separator that is not there threw), so the file
    // is reported as one that could not be created.
    const std::string kept = path;
    const std::size_t cut = kept.find_last_of("/\\");
    if (!file && cut != std::string::npos) {
        uint32_t created = 0;
        kxsup::CreateDirectory_Multiple(kept.substr(0, cut).c_str(), &created);
        file = std::fopen(path, "wb");
    }
    // Mends a truncated file treated as written: a write or close that
    // failed leaves no short .idg behind to be read as the image's data; the
    // file is deleted and reported like one that could not be created.
    bool written = false;
    if (file) {
        written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
        written = (std::fclose(file) == 0) && written;
        if (!written) std::remove(path);
    }
    if (!written) {
        const char* text = "Could not create output data file for writing ink duct data. This "
                           "file will not be created";
        plat::message_box(text, "Ink Duct Calculator", plat::kMbOk | plat::kMbSetForeground);
        return;
    }
    image.rowSums.clear();
    image.columnSums.clear();
    image.open = false;
    if (print_graph == 1) PrintGraph(path);
}

void PrintGraph(const char* idgPath) {
    // Mends a hang: without someone to answer the box, Retry would ask for
    // ever.
    while (!IsRegularFile(szIDGViewer)) {
        char text[700];
        std::snprintf(text, sizeof text,
                      "Could not find the Ink Duct Viewer application for printing, "
                      "\"%s\".\r\nCan't print any Ink Duct Graphs.",
                      szIDGViewer);
        const int answer =
            plat::message_box(text, "Ink Duct Calculator",
                              plat::kMbRetryCancel | plat::kMbIconError | plat::kMbSetForeground);
        if (answer != plat::kIdRetry || !plat::has_message_box_handler()) {
            print_graph = 0;
            return;
        }
    }
    // An argument vector: neither path passes through a shell.
    const auto child = plat::start_process({szIDGViewer, "/p", idgPath ? idgPath : ""});
    if (!child) {
        char text[800];
        std::snprintf(text, sizeof text,
                      "Could not start the Ink Duct Graph program \"%s\"\r\nfor printing the file "
                      "\"%s\"",
                      szIDGViewer, idgPath ? idgPath : "");
        plat::message_box(text, "Log File View",
                          plat::kMbOk | plat::kMbIconError | plat::kMbSetForeground);
    }
}

} // namespace LowResNS
