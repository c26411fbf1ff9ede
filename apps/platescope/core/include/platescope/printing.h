#pragma once
// The printed page without a printer: which part of the image goes on the
// page and how large, the page built in bands of 24-bit pixels at the
// device's resolution, the hairline, and the record that keeps the printer
// settings in the settings file.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platescope/geometry.h"
#include "platescope/render.h"

namespace platescope {

struct PrintRequest {
    SourceInfo info;
    int orientation = 0;
    bool useCrop = false;
    CropRect crop; // image pixels
    double deviceDpiX = 600;
    double deviceDpiY = 600;
    int pageWidth = 0; // printable area in device pixels
    int pageHeight = 0;
    bool preview = false; // screen resolution: blocks up to 8 instead of 5
};

struct PrintPlan {
    bool printable = false; // a depth the page can show (1, 8, 24, 32 bits)
    // The printed area of the image in its own pixels.
    uint32_t col0 = 0, row0 = 0, cols = 0, rows = 0;
    // Device pixels the image covers from the area's top left.
    int outWidth = 0, outHeight = 0;
    int block = 1; // n: source pixels per device pixel along each axis (1-bit)
    // The hairline's far corner in device pixels (the near one is 0, 0).
    int hairRight = 0, hairBottom = 0;
    // Device pixels the whole printed area would cover: larger than
    // outWidth or outHeight when the page cuts the image.
    int fullWidth = 0, fullHeight = 0;
};

PrintPlan PlanPage(const PrintRequest& request);

// The rows of one band per call, B, G, R bytes, rows padded to 4 bytes.
using BandSink =
    std::function<void(int y0, int rows, int width, const uint8_t* bgr, size_t stride)>;
inline constexpr size_t kBandBytes = 1048576;

// Builds the page band by band. Source rows are read in increasing order
// within each band; when the rows are reversed on the page the bands come
// from the bottom up. 0, the first read error, or kPageStopped when `stop`
// said so before a band.
inline constexpr int kPageStopped = -1;
int RenderPage(ImageSource& source, const PrintRequest& request, const PrintPlan& plan,
               const BandSink& sink, size_t bandBytes = kBandBytes,
               const std::function<bool()>& stop = {});

// One device pixel of a 1-bit image: ink-free bits of the n by n block
// times 255 / n^2.
uint8_t BlockGrey(uint32_t whiteBits, int n);

// The printer settings as stored (little-endian, fixed header then the two
// texts). Kept in the settings file as run-hex.
struct PrinterRecord {
    std::string printerName; // empty: print to a file
    std::string outputFile;
    int32_t pageSizeId = 0; // the page size's number in the toolkit
    double pageWidthMm = 0;
    double pageHeightMm = 0;
    int32_t landscape = 0;
    int32_t resolution = 0;
    int32_t copies = 1;
    int32_t colour = 1;
    int32_t duplex = 0;
    bool operator==(const PrinterRecord&) const = default;
};

#pragma pack(push, 1)
struct PrinterRecordHeader {
    char magic[4]; // "PSPR"
    uint16_t version;
    uint16_t headerSize;
    int32_t pageSizeId;
    double pageWidthMm;
    double pageHeightMm;
    int32_t landscape;
    int32_t resolution;
    int32_t copies;
    int32_t colour;
    int32_t duplex;
    uint16_t nameLength;
    uint16_t outputLength;
};
#pragma pack(pop)
static_assert(sizeof(PrinterRecordHeader) == 52);

std::vector<uint8_t> EncodePrinterRecord(const PrinterRecord& r);
// Nothing when the block is short, of another kind, or its lengths overrun.
std::optional<PrinterRecord> DecodePrinterRecord(const std::vector<uint8_t>& block);
// The names block: the printer name and a NUL.
std::vector<uint8_t> EncodePrinterNames(const std::string& printerName);
std::optional<std::string> DecodePrinterNames(const std::vector<uint8_t>& block);

// Both blocks from the settings file, decoded; nothing unless both are there
// and agree on the printer.
std::optional<PrinterRecord> LoadPrinterRecord(const std::string& settingsPath);

inline constexpr const char* kPrintCropQuestion = "Print only the crop area?";
inline constexpr const char* kPrintMutexName = "platescope-printing";
// The frame's title while Close and Print runs: "platescope" becomes
// "Printing".
std::string PrintingTitle(const std::string& title);

} // namespace platescope
