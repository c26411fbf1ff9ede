// The run of the barcode creator and its log.
#include "barcode/barcode_run.h"

#include <cctype>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <QImage>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "barcode/barcode_args.h"
#include "barcode/barcode_draw.h"
#include "barcode/codestr.h"
#include "dibkit/dibkit.h"
#include "platform/atomic_file.h"
#include "platform/clock.h"
#include "platform/notify.h"
#include "platform/process.h"

namespace barcode {
namespace {

// The log: each message opens "bar.log", writes and closes it. The first
// message of a run makes the file anew. Lines end in CR LF; lines that come
// with a bare LF (the DIB library's) get the CR added.
class BarLog {
public:
    void Start(std::string path) {
        path_ = std::move(path);
        first_ = true;
    }
    void Write(const std::string& message) {
        std::string text;
        text.reserve(message.size() + 2);
        for (size_t i = 0; i < message.size(); ++i) {
            if (message[i] == '\n' && (i == 0 || message[i - 1] != '\r')) text.push_back('\r');
            text.push_back(message[i]);
        }
        FILE* file = nullptr;
        if (!first_) file = std::fopen(path_.c_str(), "ab");
        if (!file) file = std::fopen(path_.c_str(), "wb");
        first_ = false;
        if (!file) {
            char box[4096];
            std::snprintf(box, sizeof box, "Could NOT open log: %s \r\n", path_.c_str());
            (void)plat::message_box(box, "barcode.exe", plat::kMbOk);
            std::exit(kExitFailed);
        }
        std::fwrite(text.data(), 1, text.size(), file);
        std::fclose(file);
    }

private:
    std::string path_;
    bool first_ = true;
};

BarLog g_log;

void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Log(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = FormatTextV(format, args);
    va_end(args);
    g_log.Write(text);
}

// Hooks of the DIB library and the drawing.
void DibLog(int32_t, const char* format, ...) {
    va_list args;
    va_start(args, format);
    char text[2048];
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // The DIB library's messages come without a line end; without one the
    // next line of the log ("SaveDIB Failed for ...") ran onto the same
    // line. Each message is one line of the log.
    std::string line = text;
    if (line.empty() || line.back() != '\n') line += "\r\n";
    g_log.Write(line);
}
void DrawLog(const char* line) {
    g_log.Write(line);
}
void* DibAlloc(uint32_t size) {
    return std::malloc(size ? size : 1);
}
void DibFree(void* block) {
    std::free(block);
}

const char* const kUsage[] = {
    "USAGE:",
    "      barcode -o outFile  -t message [-s width height] [-r resolution] [-bgain pc] ",
    "",
    "Mandatory switches:",
    "-o   outFile      This is the name of the output .TIF or .DIB.",
    "                  TIF is assumed if no extension given",
    "",
    "Optional switches:",
    "-t\tmessage\t\t\tThe text to put into the image or use -f for PIM extraction",
    "-s\twidth height\tThis is the height and width in millimetres of the image",
    "-r\txres yres\t\tThe image res in dpi",
    "-p\tpointSize\t\tThe point size of the text - default is 10",
    "-box\tl t r b\t\t\tThe bounding box in millimetres of the text",
    "-pr\targfile\t\t\tFile containing arguments for this program",
    "-cmp\tpb|g4|lzw|none\ttiff compression type",
    "-tr\tangle\t\t\tText rotate angle in degrees, barcode rotates by same angle.",
    "-bgain pc \t\t\tBlack gain in percent of black bars, default is 0%, 10% will widen only black "
    "bars by 10%",
    "-NoStopStart\t\t\tDo not generate stop start",
    "-NoCheck\t \t\t\tDo not generate check digit",
    "-margins\tl t r b\t\tSize of the margins around the barcode in millimetres",
    "-pbar\t\tpointSize\tThe point size of the barcode",
    "-neg\t\tnegative\t0=positive, 1=negative",
    "-linear\tlinear\t\t0=text below the barcode, 1=text to the right of the barcode",
    "                                                       ",
    "-code128\t\t\t\tUse code128, default is code39",
    "Corvane PIM code for extraction",
    "-f\t\tfileName\t\tA filename containing a Corvane PIM code for extraction and use",
    "-trail\ttrailChars\t\tThe number of trailing chars to leave before .tif, eg. "
    "WexaABCD1234Y00.tif the default is 3 ignoring Y00.tif",
    "-lead\t\tleadChars\t\tThe number of leading chars to ignore at the start of the file name "
    "eg. WexaABCD1234Y00.tif, setting lead to 4 ignores Wexa",
    "-l\t\tPIMCodeLength\tThe length of PIM code in file name. eg. WexaABCD1234Y00.tif the "
    "default of 8 extracts ABCD1234",
};

int ArgumentsFailed(const std::string& why = {}) {
    for (const char* line : kUsage)
        Log("%s\r\n", line);
    if (!why.empty()) Log("%s", why.c_str());
    Log("Failed to process Arguments\r\n");
    return kExitFailed;
}

// The log's folder: PLOTHOME, set from the program's place when missing.
bool StartLog() {
    const char* home = std::getenv("PLOTHOME");
    if (!home) {
        const std::string folder = PlotHomeFor(plat::current_program_path());
        if (!folder.empty()) setenv("PLOTHOME", folder.c_str(), 1);
        home = std::getenv("PLOTHOME");
    }
    if (!home) {
        (void)plat::message_box("Environment variable PLOTHOME undefined", "glyphtry2.exe",
                                plat::kMbOk);
        return false;
    }
    g_log.Start(std::string(home) + "/bar.log");
    return true;
}

// The output name split into folder, name and extension (from the last dot
// of the part after the folder, so ".tif" is all extension, and a name that
// ends in a dot has the extension ".") and joined again, with "TIF" for a
// missing extension; empty when nothing is given.
std::string OutputName(const std::string& given) {
    if (given.empty()) return {};
    const size_t slash = given.find_last_of("/\\");
    const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    const size_t dot = given.rfind('.');
    if (dot == std::string::npos || dot < nameStart) return given + ".TIF";
    return given;
}

bool ToInt32(double value, int32_t& out) {
    const double r = std::round(value);
    if (!(r >= INT32_MIN && r <= INT32_MAX)) return false;
    out = static_cast<int32_t>(r);
    return true;
}

struct DibInfoDeleter {
    void operator()(dib::BITMAPINFO* info) const { DisposeDIBInfo(info); }
};
struct KxDibDeleter {
    void operator()(KxDIBPrivT* handle) const { DisposeKxDIB(handle); }
};

// The file types the output can be written as.
enum class OutputType { Tiff, Dib, Png };

// The type an output name asks for: ".tif" a TIFF, ".png" a PNG (case
// aside), any other extension the DIB file format.
OutputType OutputTypeOf(const std::string& name) {
    const size_t dot = name.rfind('.');
    std::string ext = dot == std::string::npos ? "" : name.substr(dot);
    for (char& c : ext)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext == ".tif") return OutputType::Tiff;
    if (ext == ".png") return OutputType::Png;
    return OutputType::Dib;
}

// A new, empty file beside `target` (removed by the caller), or empty. It
// is the user's output once renamed: it takes the permissions the umask
// leaves, as the TIFF and DIB outputs do.
std::string TemporaryBeside(const std::string& target) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string path =
            target + "." + std::to_string(::getpid()) + "-" + std::to_string(attempt) + ".tmp";
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            ::close(fd);
            return path;
        }
        if (errno != EEXIST) return {};
    }
    return {};
}

// Moves the finished file to its name; false when it cannot.
bool PutInPlace(const std::string& temporary, const std::string& output) {
    return plat::commit_file(temporary, output) == 0;
}

// Bars and text are the DIB's 1 bits. Its colour table shows them white on
// black for the drawing; the files show them black on white, as the TIFF's
// min-is-white does.
void InkIsBlack(KxDIBPrivT* image) {
    dib::RGBQUAD* colours = dib::DibColors(&image->bmi);
    colours[0] = {255, 255, 255, 0};
    colours[1] = {0, 0, 0, 0};
}

// Writes the 1-bit DIB as a PNG with 1 bits black, whole or not at all.
bool SavePng(const std::string& output, const KxDIBPrivT* image) {
    const dib::BITMAPINFOHEADER& h = image->bmi.bmiHeader;
    const int width = h.biWidth;
    const int rows = h.biHeight < 0 ? -h.biHeight : h.biHeight;
    if (width <= 0 || rows <= 0 || !image->pBits) return false;
    QImage picture(width, rows, QImage::Format_Mono);
    if (picture.isNull()) return false;
    picture.setColorTable({qRgb(255, 255, 255), qRgb(0, 0, 0)});
    picture.setDotsPerMeterX(h.biXPelsPerMeter);
    picture.setDotsPerMeterY(h.biYPelsPerMeter);
    const size_t stride = (size_t(width) + 31) / 32 * 4;
    const auto* bits = static_cast<const uint8_t*>(image->pBits);
    for (int y = 0; y < rows; ++y) {
        const int from = h.biHeight < 0 ? y : rows - 1 - y;
        std::memcpy(picture.scanLine(y), bits + size_t(from) * stride, stride);
    }
    const std::string temporary = TemporaryBeside(output);
    if (temporary.empty()) return false;
    if (!picture.save(QString::fromStdString(temporary), "PNG")) {
        std::remove(temporary.c_str());
        return false;
    }
    if (!PutInPlace(temporary, output)) {
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

// Saves the TIFF under a temporary name (its resolution from the DIB's dots
// per metre) and then puts it in place.
bool SaveTiff(const std::string& output, KxDIBPrivT* image, uint32_t compression) {
    const std::string temporary = TemporaryBeside(output);
    if (temporary.empty()) return false;
    if (!SaveDIB(temporary.c_str(), image, compression) || !PutInPlace(temporary, output)) {
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

} // namespace

std::string PlotHomeFor(const std::string& programPath) {
    namespace fs = std::filesystem;
    if (programPath.empty()) return {};
    const fs::path folder = fs::path(programPath).parent_path();
    std::error_code error;
    bool controller = fs::exists(folder / "controller.exe", error);
    if (!controller) {
        for (fs::directory_iterator it(folder, error), end; !error && it != end;
             it.increment(error)) {
            std::string name = it->path().filename().string();
            for (char& c : name)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (name == "controller" || name == "controller.exe") {
                controller = true;
                break;
            }
        }
    }
    if (controller && folder.has_parent_path() && folder != folder.root_path())
        return folder.parent_path().string();
    return folder.string();
}

std::string ElapsedText(uint32_t startTick, uint32_t nowTick) {
    const uint32_t ms = nowTick >= startTick ? nowTick - startTick : nowTick - startTick - 1;
    char text[64];
    if (ms < 1000)
        std::snprintf(text, sizeof text, "%2.2f %s", double(ms), "milliseconds");
    else if (ms < 60000)
        std::snprintf(text, sizeof text, "%2.2f %s", ms / 1000.0, "seconds");
    else
        std::snprintf(text, sizeof text, "%2.2f %s", ms / 60000.0, "minutes");
    return text;
}

int RunBarcode(const std::vector<std::string>& argv) {
    const uint32_t start = plat::tick_count();
    ArgumentParser parser;
    const bool parsed = parser.Parse(argv);
    if (!StartLog()) return kExitFailed;
    // 1. Hooks.
    InitDibkits(DibAlloc, DibFree, DibLog);
    SetBarcodeLog(DrawLog);

    // 2. and 3. Arguments and compression.
    if (!parsed) return ArgumentsFailed(parser.failure());
    const BarcodeArgs& a = parser.args();
    uint32_t compression = DIB_SAVE_BY_NAME;
    if (parser.given("-cmp")) {
        std::string c = a.compression;
        for (char& ch : c)
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (c == "none")
            compression = DIB_SAVE_TIFF;
        else if (c == "pb")
            compression = DIB_SAVE_TIFF_PACKBITS;
        else if (c == "g4")
            compression = DIB_SAVE_TIFF_G4;
        else if (c == "lzw")
            compression = DIB_SAVE_TIFF_LZW;
        else
            return ArgumentsFailed();
    }
    // -neg and -linear take 0 or 1 only; any other value is refused like
    // a wrong option.
    if ((a.negative != 0 && a.negative != 1) || (a.linear != 0 && a.linear != 1))
        return ArgumentsFailed();
    Log("Took %s to process args\r\n", ElapsedText(start, plat::tick_count()).c_str());

    // 5. The output name; an old file of that name goes. Only a file: a
    // folder of that name is never removed, and the save below leaves it
    // alone and fails ("SaveDIB Failed for" the name, exit 2).
    const std::string output = OutputName(a.output);
    if (output.empty()) {
        Log("Failed to create tmpName\r\n");
        return kExitFailed;
    }
    ::unlink(output.c_str());

    // 6. Fonts need the GUI application object.
    if (!dib::EnsureGuiApplication()) {
        Log("Failed to create DC\r\n");
        return kExitFailed;
    }

    // 7. Units. Each value must fit the DIB's 32-bit fields: a size, a
    // resolution or a margin beyond them (or not a number) is refused as
    // "Failed to create DIB Info" rather than truncated to a wrong image.
    const double dotsPerMm[2] = {a.resolution[0] / 25.4, a.resolution[1] / 25.4};
    int32_t width = 0, height = 0, xPelsPerMeter = 0, yPelsPerMeter = 0;
    BarcodeOptions options;
    const bool unitsOk =
        ToInt32(a.size[0] * dotsPerMm[0], width) && ToInt32(a.size[1] * dotsPerMm[1], height) &&
        ToInt32(dotsPerMm[0] * 1000, xPelsPerMeter) &&
        ToInt32(dotsPerMm[1] * 1000, yPelsPerMeter) &&
        ToInt32(a.margins[0] * dotsPerMm[0], options.marginLeft) &&
        ToInt32(a.margins[1] * dotsPerMm[1], options.marginTop) &&
        ToInt32(a.margins[2] * dotsPerMm[0], options.marginRight) &&
        ToInt32(a.margins[3] * dotsPerMm[1], options.marginBottom) && height != INT32_MIN;
    options.barPoints = a.barPoints;
    options.negative = a.negative == 1;
    options.linear = a.linear == 1;

    // 8. The DIB, sized by -s or later by the drawing. A negative -s would
    // turn a top-down image bottom-up (or give a negative width): refused.
    std::unique_ptr<dib::BITMAPINFO, DibInfoDeleter> info(
        unitsOk && width >= 0 && height >= 0
            ? CreateDIBInfo(width, -height, 1, xPelsPerMeter, yPelsPerMeter)
            : nullptr);
    if (!info) {
        Log("Failed to create DIB Info\r\n");
        return kExitFailed;
    }
    std::unique_ptr<KxDIBPrivT, KxDibDeleter> image(CreateKxDIB(info.get(), nullptr, nullptr));
    if (!image) {
        Log("Failed to create Kx DIB\r\n");
        return kExitFailed;
    }

    // 9. The text: -t, else the code cut from -f. A failed cut draws
    // "CODE ERROR " so that the image shows the fault, and fails the run.
    std::string text;
    bool codeFailed = false;
    if (!a.text.empty()) {
        text = a.text;
    } else if (!a.fileName.empty()) {
        std::string message;
        text = "CODE ERROR ";
        codeFailed = !CutPimCode(a.fileName, a.length, parser.given("-lead"), a.lead, a.trail, text,
                                 message);
        Log("%s", message.c_str());
    }
    if (text.empty()) {
        Log("Neither text [-t] or name [-f] contained codeable information\r\n");
        return kExitFailed;
    }

    // 10. Draw. The rotation is taken modulo a full turn before it becomes
    // an integer, so a huge -tr cannot overflow it; NaN or infinity draw
    // unturned. The drawing turns by the angle modulo 3600 anyway.
    const double tenths = std::fmod(a.rotation * 10.0, 3600.0);
    const int32_t rotation = std::isfinite(tenths) ? static_cast<int32_t>(tenths) : 0;
    if (!BarCodeInDIB(nullptr, image.get(), a.code128 != 0, text.c_str(), a.points, a.blackGain,
                      rotation, nullptr, nullptr, 0, a.noStopStart == 0, a.noCheck == 0, &options,
                      dotsPerMm)) {
        Log("TextInDIB Failed\r\n");
        return kExitFailed;
    }
    Log("Took %s to process data\r\n", ElapsedText(start, plat::tick_count()).c_str());

    // 12. Save: the type the name asks for, unless -cmp asks for a TIFF.
    const OutputType type =
        compression != DIB_SAVE_BY_NAME ? OutputType::Tiff : OutputTypeOf(output);
    if (type == OutputType::Tiff && compression == DIB_SAVE_BY_NAME) compression = DIB_SAVE_TIFF;
    // A folder of the output's name is never written over nor removed.
    struct stat st {};
    const bool folder = ::stat(output.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    bool saved = false;
    if (!folder) {
        if (type == OutputType::Png) {
            saved = SavePng(output, image.get());
        } else if (type == OutputType::Dib) {
            InkIsBlack(image.get());
            saved = SaveDIB(output.c_str(), image.get(), DIB_SAVE_BMP) != 0;
        } else {
            saved = SaveTiff(output, image.get(), compression);
        }
    }
    if (!saved) {
        Log("SaveDIB Failed for %s\r\n", output.c_str());
        Log("glyphtry finished\r\n");
        return kExitNotSaved;
    }
    Log("Took %s to write %s\r\n", ElapsedText(start, plat::tick_count()).c_str(), output.c_str());
    Log("glyphtry finished\r\n");
    return codeFailed ? kExitFailed : kExitOk;
}

} // namespace barcode
