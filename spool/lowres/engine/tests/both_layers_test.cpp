// A program that links the legacy image library and the engine's image
// interface gets each library's functions under the same names.
#include <gtest/gtest.h>

#include "KxImage.h"
#include "lowres/PixKx.h"

namespace {

TEST(BothImageLayers, KeepTheirOwnFunctions) {
    // The engine's handle wraps a PixIO2 image and checks its arguments
    // before the library sees them.
    PixKxNS::KxImageT engine = PixKxNS::KxImageCreate(nullptr, nullptr);
    ASSERT_NE(engine, nullptr);
    EXPECT_NE(engine->image, nullptr);
    EXPECT_EQ(PixKxNS::KxImageOpen(engine, "missing.tif", 4, 0, 0), 2006);
    EXPECT_EQ(PixKxNS::KxImageCloseHandle(engine), 0);

    KxImageT legacy = ::KxImageCreate(nullptr, nullptr);
    ASSERT_NE(legacy, nullptr);
    EXPECT_EQ(::KxImageGetWidth(legacy), 0);
    ::KxImageCloseHandle(legacy);
}

} // namespace
