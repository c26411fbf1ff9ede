// What the TIFF image does when ending its decoder fails. The program loads
// a stand-in codec library (built beside it, found through the module path)
// whose close always fails with 2014.
#include <gtest/gtest.h>

#include <cstdlib>

#include "KxImage.h"
#include "test_support.h"

using namespace pixio1test;

namespace {

// Before any image asks for the codec, point the module search at the
// stand-in's folder, which is searched before the build's own modules.
const bool g_moduleFolderSet = [] {
    setenv("PLATE_MODULE_PATH", PIXIO1_FAKE_CODEC_DIR, 1);
    return true;
}();

// A plane seek ends the decoder before it starts one at the plane's first
// strip; a failing end is the seek's result, and no new decoder is started
// nor the file moved (a read then finds no decoder: 20).
TEST(CompressedPlaneSeek, AFailingEndOfTheDecoderGivesItsCode) {
    ASSERT_TRUE(g_moduleFolderSet);
    const Bitmap plate = PlateLike(64, 16, 3);
    TiffOptions options;
    options.compression = "lzw";
    options.rowsPerStrip = 4;
    const std::string path = WriteTiff("codec_close", plate, options);
    ASSERT_FALSE(path.empty());
    Image im;
    ASSERT_EQ(KxImageOpen(im.h, path.c_str(), KX_IMAGE_READ, 1, 0), 0);
    EXPECT_EQ(KxImageSeek(im.h, 0, KX_SEEK_PLANE), 2014);
    uint8_t line[8] = {};
    uint32_t got = 0;
    EXPECT_EQ(KxImageRead(im.h, line, sizeof line, &got), 20);
    EXPECT_EQ(got, 0u);
}

} // namespace
