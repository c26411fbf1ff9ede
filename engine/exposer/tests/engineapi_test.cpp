// The engine library's plain export.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>
#include <string>

#include "EngineLibrary.h"
#include "KxMagic.h"
#include "platform/module.h"

using KxErrors::KxErrorT;

namespace {

// Resolves KxGetMagic by name from the library loaded at run time, so PLATE_BIN_DIR must name the
// directory holding it.
TEST(EngineLibraryTag, TheBuiltLibraryAnswersTheEngineTag) {
    const char* bin = std::getenv("PLATE_BIN_DIR");
    ASSERT_NE(bin, nullptr);
    plat::Module library;
    ASSERT_TRUE(library.load(std::string(bin) + "/libenginelink.so")) << library.error();
    using MagicFn = KxErrorT (*)(const char*, uint64_t*);
    const auto fn = library.function<MagicFn>("KxGetMagic");
    ASSERT_NE(fn, nullptr);
    // The export found is the engine library's own.
    Dl_info info{};
    // Maps the function's address back to the file containing it; dladdr returns 0 on failure.
    ASSERT_NE(dladdr(reinterpret_cast<void*>(fn), &info), 0);
    EXPECT_NE(std::string(info.dli_fname).find("libenginelink"), std::string::npos)
        << info.dli_fname;
    // The cast keeps the list's element type const char*; a bare nullptr would break its
    // deduction.
    for (const char* id : {"enginelink", "", "anything", static_cast<const char*>(nullptr)}) {
        // Zeroed for each id, so a tag left from the previous call cannot pass.
        uint64_t tag = 0;
        EXPECT_EQ(fn(id, &tag), 0);
        EXPECT_EQ(tag, KxMagic::kEngineLink);
    }
    EXPECT_EQ(fn("enginelink", nullptr), KxErrors::e_BadCommandLineArguments);
}

} // namespace
