// The run of the barcode creator and its log.
#include "barcode/barcode_run.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "barcode/barcode_args.h"
#include "barcode/barcode_draw.h"
#include "barcode/codestr.h"
#include "dibkit/dibkit.h"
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

// Why a run failed: the lines that say so, repeated on the standard error
// stream when the run ends with a failure.
std::vector<std::string> g_reasons;

void AddReason(std::string line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    if (!line.empty()) g_reasons.push_back(std::move(line));
}

void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Log(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = FormatTextV(format, args);
    va_end(args);
    g_log.Write(text);
}

// A log line that tells why the run fails.
void Fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Fail(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = FormatTextV(format, args);
    va_end(args);
    g_log.Write(text);
    AddReason(text);
}

// Hooks of the DIB library and the drawing.
void DibLog(int32_t, const char* format, ...) {
    va_list args;
    va_start(args, format);
    char text[2048];
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // The library logs only what failed.
    g_log.Write(text);
    AddReason(text);
}
void DrawLog(const char* line) {
    g_log.Write(line);
    if (std::string_view(line).find("ERROR") != std::string_view::npos) AddReason(line);
}
void CodeLog(const char* line) {
    g_log.Write(line);
    AddReason(line);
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
    "      barcode -h         This text, on the standard output",
    "",
    "Mandatory switches:",
    "-o   outFile      This is the name of the output .TIF or .DIB.",
    "                  TIF is assumed if no extension given",
    "",
    "Optional switches:",
    "-t\tmessage\t\t\tThe text to put into the image or use -f for PIM extraction",
    "-s\twidth height\tThis is the height and width in millimetres of the image",
    "-r\txres yres\t\tThe image res in dpi",
    "-p\tpointSize\t\tThe point size of the text - default is 6",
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

int ArgumentsFailed(const std::string& reason) {
    for (const char* line : kUsage)
        Log("%s\r\n", line);
    Fail("Failed to process Arguments: %s\r\n", reason.c_str());
    // The log holds the usage; the standard error stream says where it is.
    AddReason("\"barcode -h\" shows the usage");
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

// The output name with "TIF" for a missing extension; empty when there is
// no file name to give.
std::string OutputName(const std::string& given) {
    const size_t slash = given.find_last_of("/\\");
    const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    if (nameStart >= given.size()) return {};
    const size_t dot = given.rfind('.');
    if (dot == std::string::npos || dot < nameStart) return given + ".TIF";
    if (dot + 1 == given.size()) return given + "TIF";
    if (dot == nameStart) return {};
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

namespace {

int RunLogged(const std::vector<std::string>& argv) {
    const uint32_t start = plat::tick_count();
    // A request for help prints the usage on the standard output and ends
    // the run there, before the log is touched.
    ArgumentParser parser;
    const bool parsed = parser.Parse(argv);
    if (parsed && parser.help()) {
        for (const char* line : kUsage)
            std::printf("%s\n", line);
        std::fflush(stdout);
        return kExitOk;
    }
    if (!StartLog()) return kExitFailed;
    // 1. Hooks.
    InitDibkits(DibAlloc, DibFree, DibLog);
    SetBarcodeLog(DrawLog);
    SetCodeStrReport(CodeLog);

    // 2. and 3. Arguments and compression.
    if (!parsed) return ArgumentsFailed(parser.error());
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
            return ArgumentsFailed("unknown compression \"" + a.compression + "\"");
    }
    Log("Took %s to process args\r\n", ElapsedText(start, plat::tick_count()).c_str());

    // 5. The output name; an old file of that name goes.
    const std::string output = OutputName(a.output);
    if (output.empty()) {
        Fail("Failed to create tmpName\r\n");
        return kExitFailed;
    }
    std::remove(output.c_str());

    // 6. Fonts need the GUI application object.
    if (!dib::EnsureGuiApplication()) {
        Fail("Failed to create DC\r\n");
        return kExitFailed;
    }

    // 7. Units.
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

    // 8. The DIB, sized by -s or later by the drawing.
    std::unique_ptr<dib::BITMAPINFO, DibInfoDeleter> info(
        unitsOk && width >= 0 && height >= 0
            ? CreateDIBInfo(width, -height, 1, xPelsPerMeter, yPelsPerMeter)
            : nullptr);
    if (!info) {
        Fail("Failed to create DIB Info\r\n");
        return kExitFailed;
    }
    std::unique_ptr<KxDIBPrivT, KxDibDeleter> image(CreateKxDIB(info.get(), nullptr, nullptr));
    if (!image) {
        Fail("Failed to create Kx DIB\r\n");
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
        if (codeFailed)
            Fail("%s", message.c_str());
        else
            Log("%s", message.c_str());
    }
    if (text.empty()) {
        Fail("Neither text [-t] or name [-f] contained codeable information\r\n");
        return kExitFailed;
    }

    // 10. Draw.
    const double tenths = std::fmod(a.rotation * 10.0, 3600.0);
    const int32_t rotation = std::isfinite(tenths) ? static_cast<int32_t>(tenths) : 0;
    if (!BarCodeInDIB(nullptr, image.get(), a.code128 != 0, text.c_str(), a.points, a.blackGain,
                      rotation, nullptr, nullptr, 0, a.noStopStart == 0, a.noCheck == 0, &options,
                      dotsPerMm)) {
        Fail("TextInDIB Failed\r\n");
        return kExitFailed;
    }
    Log("Took %s to process data\r\n", ElapsedText(start, plat::tick_count()).c_str());

    // 12. Save.
    if (!SaveDIB(output.c_str(), image.get(), compression)) {
        Fail("SaveDIB Failed for %s\r\n", output.c_str());
        Log("glyphtry finished\r\n");
        return kExitNotSaved;
    }
    Log("Took %s to write %s\r\n", ElapsedText(start, plat::tick_count()).c_str(), output.c_str());
    Log("glyphtry finished\r\n");
    return codeFailed ? kExitFailed : kExitOk;
}

} // namespace

int RunBarcode(const std::vector<std::string>& argv) {
    g_reasons.clear();
    const int rc = RunLogged(argv);
    SetCodeStrReport(nullptr);
    if (rc != kExitOk)
        for (const std::string& reason : g_reasons)
            std::fprintf(stderr, "barcode: %s\n", reason.c_str());
    return rc;
}

} // namespace barcode
