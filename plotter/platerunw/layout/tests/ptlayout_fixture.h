#pragma once
// Test support for the layout: a scratch home and data folder, TIFF images
// written with libtiff from pixel rows the tests keep, and an independent
// composition of what the stitcher should deliver.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "KxDBWIN.h"
#include "ptlayout.h"
#include "ptscsi_fixture.h"

namespace ptlayouttest {

namespace fs = std::filesystem;

// Pixel rows of one image: `planes` colour planes of `height` rows, each
// row (width * bits + 7) / 8 bytes, most significant bit first.
struct Picture {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t bits = 1;    // bits per sample
    uint32_t samples = 1; // samples per pixel
    uint32_t planes = 1;  // 1: samples interleaved, else samples planes apart
    int photometric = 0;
    float dpi = 254; // 10 pixels a millimetre
    std::vector<uint8_t> data;

    uint32_t pixel_bits() const { return bits * (planes == 1 ? samples : 1); }
    uint32_t stride() const { return (width * pixel_bits() + 7) / 8; }
    const uint8_t* row(uint32_t plane, uint32_t y) const {
        return data.data() + (std::size_t(plane) * height + y) * stride();
    }
    bool bit(uint32_t plane, uint32_t y, uint32_t b) const {
        return row(plane, y)[b / 8] & (0x80 >> (b % 8));
    }
};

// A picture with a pattern that differs per seed, so that misplaced data
// shows.
inline Picture MakePicture(uint32_t width, uint32_t height, uint32_t seed, uint32_t bits = 1,
                           uint32_t samples = 1, uint32_t planes = 1) {
    Picture p;
    p.width = width;
    p.height = height;
    p.bits = bits;
    p.samples = samples;
    p.planes = planes;
    p.data.resize(std::size_t(p.stride()) * height * planes);
    uint32_t s = seed * 2654435761u + 12345u;
    for (uint32_t pl = 0; pl < planes; ++pl)
        for (uint32_t y = 0; y < height; ++y)
            for (uint32_t i = 0; i < p.stride(); ++i) {
                s = s * 1103515245u + 12345u;
                p.data[(std::size_t(pl) * height + y) * p.stride() + i] =
                    static_cast<uint8_t>(s >> 16);
            }
    // Padding bits after the last pixel stay 0.
    const uint32_t used = width * p.pixel_bits();
    if (used % 8)
        for (uint32_t pl = 0; pl < planes; ++pl)
            for (uint32_t y = 0; y < height; ++y)
                p.data[(std::size_t(pl) * height + y) * p.stride() + p.stride() - 1] &=
                    static_cast<uint8_t>(0xFF << (8 - used % 8));
    return p;
}

inline bool WriteTiff(const std::string& path, const Picture& p) {
    TIFF* t = TIFFOpen(path.c_str(), "w");
    if (!t) return false;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, p.width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, p.height);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, p.bits);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, p.samples);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG,
                 p.planes == 1 ? PLANARCONFIG_CONTIG : PLANARCONFIG_SEPARATE);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, p.photometric);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    TIFFSetField(t, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, p.height);
    TIFFSetField(t, TIFFTAG_XRESOLUTION, p.dpi);
    TIFFSetField(t, TIFFTAG_YRESOLUTION, p.dpi);
    TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    if (p.samples == 2) {
        const uint16_t extra[1] = {EXTRASAMPLE_UNSPECIFIED};
        TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, extra);
    }
    bool ok = true;
    for (uint32_t pl = 0; pl < p.planes && ok; ++pl)
        for (uint32_t y = 0; y < p.height && ok; ++y)
            ok = TIFFWriteScanline(t, const_cast<uint8_t*>(p.row(pl, y)), y,
                                   static_cast<uint16_t>(pl)) == 1;
    TIFFClose(t);
    return ok;
}

// A scratch home (the working directory, PLOTHOME) and data folder, the
// working-set allocator open, the layout empty, comms in debug mode and the
// log captured.
class LayoutTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tmp = std::getenv("TMPDIR");
        root_ = fs::path(tmp ? tmp : "/tmp") /
                ("ptlayout_" +
                 std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(root_);
        fs::create_directories(root_ / "home");
        fs::create_directories(root_ / "data" / "tmp");
        old_cwd_ = fs::current_path();
        fs::current_path(root_ / "home");
        setenv("PLOTHOME", (root_ / "home").c_str(), 1);
        unsetenv("STITCH_HOME");
        setenv("PLOTDATADIR", (root_ / "data").c_str(), 1);
        std::ofstream(root_ / "home" / "PLOTTER.CFG", std::ios::binary)
            << "PLATERUN_TMPDIR  tmp\r\n";
        PtResetConfig();
        ASSERT_TRUE(ptOpenMemory());
        SetCommsIds(0, 0);
        kxsup::KxDBSetLevel(10);
        ptDestroyParams();
    }
    void TearDown() override {
        ptDestroyParams();
        fs::current_path(old_cwd_);
        PtResetConfig();
        unsetenv("PLOTDATADIR");
        unsetenv("PLOTHOME");
        fs::remove_all(root_);
    }

    // Writes a picture as a TIFF under the scratch folder; its path.
    std::string image(const std::string& name, const Picture& p) {
        const std::string path = (root_ / name).string();
        EXPECT_TRUE(WriteTiff(path, p));
        pictures_[path] = p;
        return path;
    }
    const Picture* picture_of(KxImageT im) const {
        auto it = pictures_.find(KxImageGetName(im));
        return it == pictures_.end() ? nullptr : &it->second;
    }

    // Reads an expose area's whole stream in pieces of `piece` bytes; the
    // last result in `rc`.
    static std::vector<uint8_t> read_stream(ExposeParamBlock* e, uint32_t piece, int32_t* rc) {
        std::vector<uint8_t> out;
        std::vector<uint8_t> buf(piece);
        *rc = 0;
        for (int guard = 0; guard < 1000000; ++guard) {
            uint32_t got = 0;
            *rc = StitchRead(e->stitcher, buf.data(), piece, &got);
            out.insert(out.end(), buf.begin(), buf.begin() + got);
            if (*rc != 0) break;
        }
        return out;
    }

    // The stream the composing stitcher should give for an expose area,
    // made from the test's own pictures and the images' final offsets:
    // plane-0 images drawn first, merge-or images ORed in, parts that no
    // picture covers left as the background (0).
    std::vector<uint8_t> compose(const ExposeParamBlock* e) const {
        const PtRect& d = e->dataArea;
        const uint32_t width = uint32_t(d.x1 - d.x0 + 1), depth = uint32_t(d.y1 - d.y0 + 1);
        const Picture* first = nullptr;
        for (KxImageT im = e->images; im && !first; im = ptNextImage(im))
            first = picture_of(im);
        const uint32_t pb = first->pixel_bits(), planes = first->planes;
        const uint32_t stride = (width * pb + 7) / 8;
        std::vector<uint8_t> out(std::size_t(stride) * depth * planes, 0);
        for (int layer = 0; layer < 8; ++layer) {
            for (KxImageT im = e->images; im; im = ptNextImage(im)) {
                const Picture* p = picture_of(im);
                if (!p || im->zOrder != layer) continue;
                for (uint32_t pl = 0; pl < planes; ++pl)
                    for (uint32_t y = 0; y < p->height; ++y)
                        for (uint32_t b = 0; b < p->width * pb; ++b) {
                            const uint64_t ob = uint64_t(im->xOffset - d.x0) * pb + b;
                            uint8_t& byte =
                                out[(std::size_t(pl) * depth + (im->yOffset - d.y0 + y)) * stride +
                                    ob / 8];
                            const uint8_t mask = uint8_t(0x80 >> (ob % 8));
                            const bool on = p->bit(pl, y, b);
                            if (im->mergeMode == kPtMergeOr || im->mergeMode == kPtMerge) {
                                if (on) byte |= mask;
                            } else {
                                byte = on ? (byte | mask) : (byte & ~mask);
                            }
                        }
            }
        }
        return out;
    }

    fs::path root_;
    fs::path old_cwd_;
    std::map<std::string, Picture> pictures_;
    pttest::LogCapture log_;
};

} // namespace ptlayouttest

namespace ptlayouttest {

// A small uncompressed 1-bit TIFF with the resolution given as raw
// rationals (any values, a zero denominator too) and unit.
inline bool WriteRawResTiff(const std::string& path, uint32_t width, uint32_t height, uint32_t xnum,
                            uint32_t xden, uint32_t ynum, uint32_t yden, uint16_t unit) {
    std::vector<uint8_t> f{'I', 'I', 42, 0};
    auto put16 = [&](uint32_t v) {
        f.push_back(uint8_t(v));
        f.push_back(uint8_t(v >> 8));
    };
    auto put32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i)
            f.push_back(uint8_t(v >> (8 * i)));
    };
    const uint32_t strip = (width + 7) / 8 * height;
    const uint32_t data_at = 8, xres_at = data_at + strip, yres_at = xres_at + 8,
                   ifd_at = yres_at + 8;
    put32(ifd_at);
    f.resize(f.size() + strip, 0);
    put32(xnum);
    put32(xden);
    put32(ynum);
    put32(yden);
    const uint32_t entries[][4] = {
        {256, 4, 1, width}, {257, 4, 1, height},  {258, 3, 1, 1},       {259, 3, 1, 1},
        {262, 3, 1, 0},     {273, 4, 1, data_at}, {277, 3, 1, 1},       {278, 4, 1, height},
        {279, 4, 1, strip}, {282, 5, 1, xres_at}, {283, 5, 1, yres_at}, {296, 3, 1, unit},
    };
    put16(uint32_t(std::size(entries)));
    for (const auto& e : entries) {
        put16(e[0]);
        put16(e[1]);
        put32(e[2]);
        put32(e[3]);
    }
    put32(0);
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(f.data()), std::streamsize(f.size()));
    return bool(out);
}

} // namespace ptlayouttest
