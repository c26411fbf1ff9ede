#pragma once
// Shared pieces of the barcode creator's tests: runs of the program (in this
// process, or as a child), its log, and images read back with libtiff and
// decoded by zbar and ZXing.
#include <cstdint>
#include <string>
#include <vector>

namespace bctest {

// A fresh folder for one test, below the program's temporary folder.
std::string NewFolder(const std::string& prefix);

// One run in this process with PLOTHOME set to `folder`; the exit code.
int Run(const std::string& folder, const std::vector<std::string>& args);
// The run's log, CR LF line ends and all.
std::string Log(const std::string& folder);
bool Contains(const std::string& text, const std::string& part);

// The built program and a run of it as a child process: exit code (-1 when
// it could not be started), standard error in *err, standard output in *out.
std::string ProgramPath();
int RunProgram(const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::string>& environment, std::string* err = nullptr,
               std::string* out = nullptr);

// What the outside reader zbarimg (Debian zbar-tools) decodes from an image
// file, one symbol a line without its type; "" when it finds none or the
// file does not exist.
std::string Zbarimg(const std::string& path);

// A 1-bit image as libtiff reads it; `ink` is true for pixels that are 1
// bits of the image (black in a min-is-white file).
struct Picture {
    uint32_t width = 0, height = 0;
    uint16_t compression = 0, photometric = 0;
    std::vector<uint8_t> bits; // one byte a pixel, 0 or 1 as stored
    bool bit(uint32_t x, uint32_t y) const { return bits[size_t{y} * width + x] != 0; }
};
bool ReadPicture(const std::string& path, Picture& out);

// The picture as 8-bit grey for the decoders: 1 bits dark (the bars of a
// positive image), unless `inverted`.
std::vector<uint8_t> Grey(const Picture& picture, bool inverted = false);

// What each decoder reads ("" when nothing); ZXing reads Code 39 with or
// without validating its check symbol, zbar always without.
std::string ZbarRead(const Picture& picture, bool code128);
std::string ZxingRead(const Picture& picture, bool code128, bool validateCheck = false);

} // namespace bctest
