// Stand-in for the CIP3 extractor: turns a PPF file into the preview that the
// plate-layout control shows.
//
//   PpfLifter -id <n> -pid <n> -fl <path of the PPF file>
//
// Writes PLOTDATADIR/plotdata/preview/1<name>K00.TIF, where <name> is the PPF
// file's name without its folder and last extension, every '.' made '_': an
// uncompressed 8-bit, one-sample little-endian TIFF of 60 x 40 pixels, every
// sample 7, at 30 dots per inch.
//
// Knobs (environment): PPFLIFTER_RECORD=<file> appends the arguments, one a
// line; PPFLIFTER_STALL=1 never ends; PPFLIFTER_NO_FILE=1 ends without
// writing the preview.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

void Put16(std::vector<uint8_t>& b, uint16_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
void Put32(std::vector<uint8_t>& b, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b.push_back(uint8_t(v >> (8 * i)));
}

std::vector<uint8_t> Preview(uint32_t w, uint32_t h, uint8_t value) {
    std::vector<uint8_t> b;
    const uint16_t entries = 11;
    const uint32_t ifd = 8, after = ifd + 2 + entries * 12 + 4;
    const uint32_t res = after, data = after + 8;
    b.insert(b.end(), {'I', 'I', 42, 0});
    Put32(b, ifd);
    Put16(b, entries);
    auto entry = [&](uint16_t tag, uint16_t type, uint32_t value) {
        Put16(b, tag);
        Put16(b, type);
        Put32(b, 1);
        if (type == 3) {
            Put16(b, uint16_t(value));
            Put16(b, 0);
        } else {
            Put32(b, value);
        }
    };
    entry(256, 3, w);
    entry(257, 3, h);
    entry(258, 3, 8);
    entry(259, 3, 1);
    entry(262, 3, 1);
    entry(273, 4, data);
    entry(277, 3, 1);
    entry(278, 3, h);
    entry(279, 4, w * h);
    entry(282, 5, res);
    entry(283, 5, res);
    Put32(b, 0);
    Put32(b, 30);
    Put32(b, 1);
    b.insert(b.end(), std::size_t(w) * h, value);
    return b;
}

} // namespace

int main(int argc, char** argv) {
    if (const char* record = std::getenv("PPFLIFTER_RECORD")) {
        std::ofstream out(record, std::ios::app);
        for (int i = 1; i < argc; ++i)
            out << argv[i] << "\n";
    }
    std::string file;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "-fl") == 0) file = argv[i + 1];
    if (const char* stall = std::getenv("PPFLIFTER_STALL"); stall && *stall == '1')
        for (;;)
            std::this_thread::sleep_for(std::chrono::seconds(1));
    if (file.empty()) {
        std::fprintf(stderr, "PpfLifter: no -fl file given\n");
        return 1;
    }
    if (const char* none = std::getenv("PPFLIFTER_NO_FILE"); none && *none == '1') return 0;

    std::string name = file.substr(
        file.find_last_of("/\\") == std::string::npos ? 0 : file.find_last_of("/\\") + 1);
    if (const std::size_t dot = name.find_last_of('.'); dot != std::string::npos) name.resize(dot);
    for (char& c : name)
        if (c == '.') c = '_';
    const char* root = std::getenv("PLOTDATADIR");
    const std::filesystem::path folder =
        std::filesystem::path(std::string(root ? root : "") + "/plotdata/preview");
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    const std::filesystem::path target = folder / ("1" + name + "K00.TIF");
    const std::filesystem::path temp = folder / ("1" + name + "K00.TIF.part");
    const std::vector<uint8_t> bytes = Preview(60, 40, 7);
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        if (!out) return 2;
    }
    std::filesystem::rename(temp, target, ec);
    return ec ? 2 : 0;
}
