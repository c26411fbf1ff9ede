/*
 * Runs the barcode program in this process or as a child, and reads back what it wrote. Runs in
 * this process set PLOTHOME to a folder, and the log is then read from bar.log in that same
 * folder. A child's streams are sent to files in a new folder and read after it exits. A TIFF
 * becomes one byte per pixel, then eight-bit grey, which ZBar or ZXing decodes to text.
 */
#include "barcode_test_support.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include <tiffio.h>
#include <zbar.h>
// Has to come before the ZXing header: with it, a result's text() is a UTF-8 std::string, which
// ZxingRead returns directly.
#define ZX_USE_UTF8 1
#include <ZXing/ReadBarcode.h>

#include "barcode/barcode_run.h"
#include "platetest/temp.h"
#include "platform/process.h"
#include "platform/sync.h"

namespace bctest {

// One counter serves all prefixes, so a number is not repeated within a process, even between
// threads: "run-0" may be followed by "streams-1".
std::string NewFolder(const std::string& prefix) {
    static std::atomic<int> counter{0};
    const std::string folder =
        platetest::ProgramFolder() + "/" + prefix + "-" + std::to_string(counter++);
    std::filesystem::create_directories(folder);
    return folder;
}

int Run(const std::string& folder, const std::vector<std::string>& args) {
    // The variable stays set after the return, so it also holds for later code in this process
    // until the next call replaces it.
    setenv("PLOTHOME", folder.c_str(), 1);
    return barcode::RunBarcode(args);
}

std::string Log(const std::string& folder) {
    return platetest::ReadFile(folder + "/bar.log");
}

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::string ProgramPath() {
    const char* bin = std::getenv("PLATE_BIN_DIR");
    return std::string(bin ? bin : ".") + "/barcode";
}

// Returns the child's exit code, or -1 if it did not start or finish in time; then *err and *out
// are left untouched. Either pointer may be null. The shell takes the program as $0 and the
// arguments as "$@", so spaces and quotes in them survive.
int RunProgram(const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::string>& environment, std::string* err, std::string* out) {
    const std::string folder = NewFolder("streams");
    const std::string errFile = folder + "/err.txt", outFile = folder + "/out.txt";
    // The child's streams go to files through a small wrapper that passes
    // the program and its arguments on as they are.
    std::vector<std::string> argv{"/bin/sh", "-c",
                                  "exec \"$0\" \"$@\" 2>\"$ERRFILE\" >\"$OUTFILE\"", program};
    argv.insert(argv.end(), args.begin(), args.end());
    plat::ProcessOptions options;
    options.environment = environment;
    options.environment.push_back("ERRFILE=" + errFile);
    options.environment.push_back("OUTFILE=" + outFile);
    auto child = plat::start_process(argv, options);
    if (!child) return -1;
    if (plat::wait(*child, 60000) != plat::kWaitObject0) {
        child->terminate(99);
        return -1;
    }
    if (err) *err = platetest::ReadFile(errFile);
    if (out) *out = platetest::ReadFile(outFile);
    return static_cast<int>(child->exit_code());
}

// An empty string stands for a failed start, a timeout, a non-zero exit or no text. Line ends are
// stripped from the end only, so those between several symbols stay.
std::string Zbarimg(const std::string& path) {
    const std::string outFile = NewFolder("zbarimg") + "/out.txt";
    const std::vector<std::string> argv{"/bin/sh", "-c",
                                        "exec zbarimg --raw -q \"$0\" >\"$OUTFILE\"", path};
    plat::ProcessOptions options;
    options.environment.push_back("OUTFILE=" + outFile);
    auto child = plat::start_process(argv, options);
    if (!child) return "";
    if (plat::wait(*child, 60000) != plat::kWaitObject0) {
        child->terminate(99);
        return "";
    }
    if (child->exit_code() != 0) return "";
    std::string text = platetest::ReadFile(outFile);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

// Keeps the samples as stored: photometric is reported but not applied to the bits. On a failed
// row, out keeps the rows read so far and the result is false.
bool ReadPicture(const std::string& path, Picture& out) {
    TIFFSetWarningHandler(nullptr);
    TIFFSetErrorHandler(nullptr);
    TIFF* t = TIFFOpen(path.c_str(), "r");
    if (!t) return false;
    uint16_t bps = 1;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &out.width);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &out.height);
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &out.compression);
    TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &out.photometric);
    // Other depths skip the loop but still reach TIFFClose.
    bool ok = bps == 1;
    std::vector<uint8_t> row(static_cast<size_t>(TIFFScanlineSize(t)));
    out.bits.assign(size_t{out.width} * out.height, 0);
    for (uint32_t y = 0; ok && y < out.height; ++y) {
        ok = TIFFReadScanline(t, row.data(), y, 0) == 1;
        // The leftmost pixel is the top bit: x = 10 is in byte 1, shifted right by 5.
        for (uint32_t x = 0; ok && x < out.width; ++x)
            out.bits[size_t{y} * out.width + x] = (row[x / 8] >> (7 - x % 8)) & 1;
    }
    TIFFClose(t);
    return ok;
}

std::vector<uint8_t> Grey(const Picture& picture, bool inverted) {
    std::vector<uint8_t> grey(picture.bits.size());
    // A set bit becomes black (0) and a clear one white (255); inverted swaps them.
    for (size_t i = 0; i < grey.size(); ++i)
        grey[i] = (picture.bits[i] != 0) != inverted ? 0 : 255;
    return grey;
}

std::string ZbarRead(const Picture& picture, bool code128) {
    std::vector<uint8_t> grey = Grey(picture);
    zbar::zbar_image_scanner_t* scanner = zbar::zbar_image_scanner_create();
    // All symbologies go off first, then one comes on, so a code of another kind is not read.
    zbar::zbar_image_scanner_set_config(scanner, zbar::ZBAR_NONE, zbar::ZBAR_CFG_ENABLE, 0);
    const zbar::zbar_symbol_type_t type = code128 ? zbar::ZBAR_CODE128 : zbar::ZBAR_CODE39;
    zbar::zbar_image_scanner_set_config(scanner, type, zbar::ZBAR_CFG_ENABLE, 1);
    zbar::zbar_image_t* image = zbar::zbar_image_create();
    zbar::zbar_image_set_format(image, zbar_fourcc('Y', '8', '0', '0'));
    zbar::zbar_image_set_size(image, picture.width, picture.height);
    // With no cleanup handler the image only borrows grey, which must outlive it.
    zbar::zbar_image_set_data(image, grey.data(), grey.size(), nullptr);
    std::string text;
    if (zbar::zbar_scan_image(scanner, image) > 0) {
        const zbar::zbar_symbol_t* symbol = zbar::zbar_image_first_symbol(image);
        // The symbol's data belongs to the image, so it is copied before the image is destroyed.
        if (symbol) text = zbar::zbar_symbol_get_data(symbol);
    }
    zbar::zbar_image_destroy(image);
    zbar::zbar_image_scanner_destroy(scanner);
    return text;
}

std::string ZxingRead(const Picture& picture, bool code128, bool validateCheck) {
    std::vector<uint8_t> grey = Grey(picture);
    ZXing::DecodeHints hints;
    hints.setFormats(code128 ? ZXing::BarcodeFormat::Code128 : ZXing::BarcodeFormat::Code39);
    hints.setTryRotate(true);
    hints.setTryHarder(true);
    hints.setValidateCode39CheckSum(validateCheck);
    // The view does not copy the pixels either, so grey must live until ReadBarcode returns.
    const ZXing::ImageView view(grey.data(), static_cast<int>(picture.width),
                                static_cast<int>(picture.height), ZXing::ImageFormat::Lum);
    const ZXing::Result result = ZXing::ReadBarcode(view, hints);
    return result.isValid() ? result.text() : std::string();
}

} // namespace bctest
