// bench_make_inputs: writes the inputs the benchmarks read into one folder.
//
//   bench_make_inputs OUTDIR [--plate WxH] [--contone WxH]
//
// The plate is a 1-bit page at 2400 dpi (19840 x 14030 by default,
// MinIsWhite, 1 = ink): a 154 lpi screen at 45 degrees over smoothly varying
// tints, rules, solid blocks and rows of small glyph-like marks. The contone
// image is a photo-like 8-bit picture (4000 x 3000 by default) in grey and
// RGB. Everything is computed from the pixel position, so the same sizes
// always give the same files. Files (as the benchmarks name them):
//   plate_{none,g4,lzw,packbits}_{r64,strip1}.tif, plate.tif
//   contone[_rgb]_{none,lzw,lzw2}_{r64,strip1}.tif, contone.tif
//   contone.pgm, contone.ppm
//   contone_rgb_q{75,95}_{420,444}.jpg, contone_gray_q{75,95}.jpg
// "r64" files have strips of 64 rows, "strip1" files one strip; "lzw2" is LZW
// with the horizontal predictor. libtiff and libjpeg write the files.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <tiffio.h>

namespace {

struct Size {
    uint32_t width = 0;
    uint32_t height = 0;
};

struct Image {
    Size size;
    uint16_t bits = 8;    // 1 or 8
    uint16_t samples = 1; // 1 or 3
    std::vector<uint8_t> data;
    std::size_t stride() const {
        return bits == 1 ? (size.width + 7) / 8 : std::size_t{size.width} * samples;
    }
};

constexpr double kPi = 3.14159265358979323846;

// A small deterministic hash of a position: the "noise" of the pictures.
uint32_t Hash(uint32_t x, uint32_t y, uint32_t seed) {
    uint32_t h = x * 0x9E3779B1u ^ (y + 0x7F4A7C15u) * 0x85EBCA77u ^ seed * 0xC2B2AE3Du;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    h *= 0x297A2D39u;
    h ^= h >> 15;
    return h;
}

// --- the plate --------------------------------------------------------------

// The screen: cells spanned by (11, 11) and (11, -11) pixels, 154 lpi at
// 2400 dpi; the tile repeats every 22 pixels both ways.
constexpr int kTile = 22;

struct Screen {
    float spot[kTile][kTile];
    Screen() {
        for (int y = 0; y < kTile; ++y)
            for (int x = 0; x < kTile; ++x) {
                const double s = (x + y + 1.0) / kTile, t = (x - y + 0.5) / kTile;
                spot[y][x] =
                    static_cast<float>((std::cos(2 * kPi * s) + std::cos(2 * kPi * t)) / 2);
            }
    }
    // Ink where the spot lies above the level of the tint (0 white, 1 solid).
    bool ink(uint32_t x, uint32_t y, float tint) const {
        return spot[y % kTile][x % kTile] > 1.0f - 2.0f * tint;
    }
};

// The tint of the page at a point: 0 outside the live area, smooth fields,
// solid blocks, rules and glyph-like marks.
float PlateTint(uint32_t x, uint32_t y, Size s) {
    const uint32_t margin = s.width / 40;
    if (x < margin || y < margin || x >= s.width - margin || y >= s.height - margin) return 0;
    // Rules every 1200 pixels, 6 pixels thick.
    if ((x - margin) % 1200 < 6 || (y - margin) % 1200 < 6) return 1;
    // A header band of marks: rows of 40-pixel "lines" of small glyphs.
    const uint32_t header = margin + s.height / 12;
    if (y < header) {
        const uint32_t row = (y - margin) / 40, inRow = (y - margin) % 40;
        const uint32_t glyph = (x - margin) / 24, inGlyph = (x - margin) % 24;
        if (inRow < 6 || inRow > 34 || inGlyph > 18) return 0;
        const uint32_t shape = Hash(glyph, row, 1);
        if (shape % 7 == 0) return 0; // a space
        // Each glyph: a few strokes from a 3 x 4 grid of cells.
        const uint32_t cell = (inRow - 6) / 7 * 3 + inGlyph / 7;
        return (shape >> (cell % 24)) & 1 ? 1.0f : 0.0f;
    }
    // Solid blocks and paper-white windows in a coarse grid.
    const uint32_t block = std::max(64u, s.width / 13);
    const uint32_t bx = x / block, by = y / block, h = Hash(bx + 5, by + 3, 2);
    if (h % 11 == 0) return 1;
    if (h % 13 == 0) return 0;
    // Smooth tints over the rest.
    const double fx = static_cast<double>(x) / s.width, fy = static_cast<double>(y) / s.height;
    const double v =
        0.5 + 0.3 * std::sin(2 * kPi * (1.7 * fx + 0.3 * fy)) * std::cos(2 * kPi * 1.3 * fy) +
        0.15 * std::sin(2 * kPi * 5.0 * fx * fy);
    return static_cast<float>(std::clamp(v, 0.0, 1.0));
}

Image MakePlate(Size s) {
    Image image{s, 1, 1, {}};
    const std::size_t stride = image.stride();
    image.data.assign(stride * s.height, 0);
    const Screen screen;
    std::vector<float> tints(s.width);
    for (uint32_t y = 0; y < s.height; ++y) {
        // Tints vary slowly: computed every 8 pixels along the row.
        for (uint32_t x = 0; x < s.width; x += 8) {
            const float t = PlateTint(x, y, s);
            for (uint32_t i = x; i < std::min(s.width, x + 8); ++i)
                tints[i] = t;
        }
        // Marks and rules are sharp: taken per pixel where they are.
        uint8_t* row = image.data.data() + y * stride;
        for (uint32_t x = 0; x < s.width; ++x) {
            float t = tints[x];
            if (t == 0.0f || t == 1.0f) t = PlateTint(x, y, s);
            if (t >= 1.0f || (t > 0.0f && screen.ink(x, y, t)))
                row[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
        }
    }
    return image;
}

// --- the contone picture ------------------------------------------------------

Image MakeContone(Size s, uint16_t samples) {
    Image image{s, 8, samples, {}};
    image.data.resize(image.stride() * s.height);
    for (uint32_t y = 0; y < s.height; ++y)
        for (uint32_t x = 0; x < s.width; ++x) {
            const double fx = static_cast<double>(x) / s.width,
                         fy = static_cast<double>(y) / s.height;
            // A sky-like gradient, hills, a round object and fine texture.
            const double sky = 0.85 - 0.5 * fy;
            const double hill = fy > 0.55 + 0.1 * std::sin(2 * kPi * 1.5 * fx) ? 0.35 : 0.0;
            const double dx = fx - 0.65, dy = fy - 0.35;
            const double ball = dx * dx + dy * dy < 0.01 ? 0.3 * (1 - 60 * (dx * dx + dy * dy)) : 0;
            const double texture = 0.05 * std::sin(x * 0.21) * std::sin(y * 0.17);
            for (uint16_t c = 0; c < samples; ++c) {
                const double tint = samples == 1 ? 1.0 : (c == 0 ? 1.1 : c == 1 ? 0.95 : 0.8);
                const double noise = (Hash(x, y, 3 + c) % 17) / 255.0;
                double v = (sky - hill + ball) * tint + texture + noise;
                if (samples == 3 && hill > 0) v += c == 1 ? 0.15 : -0.05;
                image.data[y * image.stride() + x * samples + c] =
                    static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255));
            }
        }
    return image;
}

// --- writers --------------------------------------------------------------------

bool WriteTiff(const std::string& path, const Image& image, uint16_t compression,
               uint16_t predictor, uint32_t rowsPerStrip) {
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    if (!tif) return false;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, image.size.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, image.size.height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, image.bits);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, image.samples);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC,
                 image.bits == 1      ? PHOTOMETRIC_MINISWHITE
                 : image.samples == 3 ? PHOTOMETRIC_RGB
                                      : PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
    if (predictor != 1) TIFFSetField(tif, TIFFTAG_PREDICTOR, predictor);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, std::min(rowsPerStrip, image.size.height));
    const float dpi = image.bits == 1 ? 2400.0f : 300.0f;
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, dpi);
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, dpi);
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    std::vector<uint8_t> row(image.stride());
    bool ok = true;
    for (uint32_t y = 0; y < image.size.height && ok; ++y) {
        std::memcpy(row.data(), image.data.data() + y * image.stride(), row.size());
        ok = TIFFWriteScanline(tif, row.data(), y, 0) >= 0;
    }
    TIFFClose(tif);
    return ok;
}

bool WritePnm(const std::string& path, const Image& image) {
    std::ofstream out(path, std::ios::binary);
    out << (image.samples == 3 ? "P6" : "P5") << "\n"
        << image.size.width << " " << image.size.height << "\n255\n";
    out.write(reinterpret_cast<const char*>(image.data.data()),
              static_cast<std::streamsize>(image.data.size()));
    return static_cast<bool>(out);
}

bool WriteJpeg(const std::string& path, const Image& image, int quality, bool subsampled) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return false;
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr jerr{};
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, file);
    cinfo.image_width = image.size.width;
    cinfo.image_height = image.size.height;
    cinfo.input_components = image.samples;
    cinfo.in_color_space = image.samples == 3 ? JCS_RGB : JCS_GRAYSCALE;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    if (image.samples == 3) {
        cinfo.comp_info[0].h_samp_factor = cinfo.comp_info[0].v_samp_factor = subsampled ? 2 : 1;
        for (int c = 1; c < 3; ++c)
            cinfo.comp_info[c].h_samp_factor = cinfo.comp_info[c].v_samp_factor = 1;
    }
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row =
            const_cast<JSAMPROW>(image.data.data() + cinfo.next_scanline * image.stride());
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return std::fclose(file) == 0;
}

bool ParseSize(const char* text, Size& size) {
    unsigned w = 0, h = 0;
    char x = 0;
    if (std::sscanf(text, "%u%c%u", &w, &x, &h) != 3 || (x != 'x' && x != 'X') || w == 0 ||
        h == 0 || w > 200000 || h > 200000)
        return false;
    size = {w, h};
    return true;
}

int Usage() {
    std::fprintf(stderr, "usage: bench_make_inputs OUTDIR [--plate WxH] [--contone WxH]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Usage();
    const std::filesystem::path out = argv[1];
    Size plateSize{19840, 14030}, contoneSize{4000, 3000};
    for (int i = 2; i < argc; i += 2) {
        if (i + 1 >= argc) return Usage();
        const std::string option = argv[i];
        if (option == "--plate" && ParseSize(argv[i + 1], plateSize)) continue;
        if (option == "--contone" && ParseSize(argv[i + 1], contoneSize)) continue;
        return Usage();
    }
    std::error_code error;
    std::filesystem::create_directories(out, error);
    if (error) {
        std::fprintf(stderr, "bench_make_inputs: cannot make %s: %s\n", out.c_str(),
                     error.message().c_str());
        return 1;
    }
    TIFFSetWarningHandler(nullptr);
    bool ok = true;
    auto file = [&out](const std::string& name) { return (out / name).string(); };
    auto note = [](const std::string& name) { std::printf("  %s\n", name.c_str()); };

    struct Layout {
        const char* tag;
        uint16_t compression;
        uint16_t predictor;
    };
    const uint32_t kAll = UINT32_MAX;

    std::printf("plate %ux%u, 1 bit\n", plateSize.width, plateSize.height);
    {
        const Image plate = MakePlate(plateSize);
        const Layout layouts[] = {{"none", COMPRESSION_NONE, 1},
                                  {"g4", COMPRESSION_CCITTFAX4, 1},
                                  {"lzw", COMPRESSION_LZW, 1},
                                  {"packbits", COMPRESSION_PACKBITS, 1}};
        for (const Layout& l : layouts)
            for (uint32_t rows : {64u, kAll}) {
                const std::string name =
                    std::string("plate_") + l.tag + (rows == 64 ? "_r64" : "_strip1") + ".tif";
                ok = WriteTiff(file(name), plate, l.compression, l.predictor, rows) && ok;
                note(name);
            }
        ok = WriteTiff(file("plate.tif"), plate, COMPRESSION_NONE, 1, 64) && ok;
        note("plate.tif");
    }

    std::printf("contone %ux%u, grey and RGB\n", contoneSize.width, contoneSize.height);
    for (uint16_t samples : {uint16_t{1}, uint16_t{3}}) {
        const Image picture = MakeContone(contoneSize, samples);
        const std::string base = samples == 1 ? "contone" : "contone_rgb";
        const Layout layouts[] = {{"none", COMPRESSION_NONE, 1},
                                  {"lzw", COMPRESSION_LZW, 1},
                                  {"lzw2", COMPRESSION_LZW, 2}};
        for (const Layout& l : layouts)
            for (uint32_t rows : {64u, kAll}) {
                const std::string name =
                    base + "_" + l.tag + (rows == 64 ? "_r64" : "_strip1") + ".tif";
                ok = WriteTiff(file(name), picture, l.compression, l.predictor, rows) && ok;
                note(name);
            }
        const std::string pnm = samples == 1 ? "contone.pgm" : "contone.ppm";
        ok = WritePnm(file(pnm), picture) && ok;
        note(pnm);
        if (samples == 1) {
            ok = WriteTiff(file("contone.tif"), picture, COMPRESSION_NONE, 1, 64) && ok;
            note("contone.tif");
        }
        for (int quality : {75, 95}) {
            if (samples == 1) {
                const std::string name = "contone_gray_q" + std::to_string(quality) + ".jpg";
                ok = WriteJpeg(file(name), picture, quality, false) && ok;
                note(name);
                continue;
            }
            for (bool subsampled : {true, false}) {
                const std::string name = "contone_rgb_q" + std::to_string(quality) +
                                         (subsampled ? "_420" : "_444") + ".jpg";
                ok = WriteJpeg(file(name), picture, quality, subsampled) && ok;
                note(name);
            }
        }
    }
    if (!ok) std::fprintf(stderr, "bench_make_inputs: some files could not be written\n");
    return ok ? 0 : 1;
}
