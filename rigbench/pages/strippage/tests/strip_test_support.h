#pragma once
// The strip page's stand-in and its test image.
#include <string>
#include <vector>

#include "ExposeTestSupport.h"
#include "StripRun.h"
#include "StripStrings.h"
#include "platetest/bilevel_tiff.h"

namespace striptest {

class StripPage : public exposetest::FakePage<strippage::StripPageI> {
public:
    void ReadPowers(double* start, double* step) override {
        *start = m_Start;
        *step = m_Step;
    }
    std::string GetSelectedImage() override { return m_Image; }
    void PostStripProgress(unsigned strip) override {
        // Without a run set in m_pRun the report is still added, with empty text.
        Add('T', strip, m_pRun ? m_pRun->ProgressText(strip).c_str() : "");
    }
    plat::Waitable* GetTestEndEvent() override { return &m_End; }

    double m_Start = 12, m_Step = 3;
    std::string m_Image;
    strippage::StripRunC* m_pRun = nullptr;
};

// A 1-bit test image at 2540 dpi (uncompressed, set pixels black), its rows.
inline std::vector<uint8_t> WriteTestImage(const std::string& path, uint32_t width,
                                           uint32_t height) {
    platetest::BilevelTiff page;
    page.width = width;
    page.height = height;
    page.dpiX = page.dpiY = 2540;
    page.compression = COMPRESSION_NONE;
    // A checkerboard of 64-pixel squares.
    const std::size_t stride = (width + 7) / 8;
    std::vector<uint8_t> rows(stride * height, 0);
    for (uint32_t y = 0; y < height; ++y)
        for (std::size_t b = 0; b < stride; ++b)
            rows[y * stride + b] = ((b / 8 + y / 64) % 2) ? 0xFF : 0x00;
    EXPECT_TRUE(platetest::WriteBilevelTiff(path, page, rows));
    return rows;
}

} // namespace striptest
