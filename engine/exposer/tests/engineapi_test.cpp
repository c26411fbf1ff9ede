// The engine library's plain export and its register-bar settings.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>
#include <string>

#include "EngineLibrary.h"
#include "KxMagic.h"
#include "KxRegistry.h"
#include "platform/module.h"

using KxErrors::KxErrorT;

namespace {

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
    ASSERT_NE(dladdr(reinterpret_cast<void*>(fn), &info), 0);
    EXPECT_NE(std::string(info.dli_fname).find("libenginelink"), std::string::npos)
        << info.dli_fname;
    for (const char* id : {"enginelink", "", "anything", static_cast<const char*>(nullptr)}) {
        uint64_t tag = 0;
        EXPECT_EQ(fn(id, &tag), 0);
        EXPECT_EQ(tag, KxMagic::kEngineLink);
    }
    EXPECT_EQ(fn("enginelink", nullptr), KxErrors::e_BadCommandLineArguments);
}

TEST(RegisterBarTimes, RegistryValuesOrNone) {
    unsigned long ms = 7;
    // No key at all: the error, and no time.
    EXPECT_NE(EngineSettingsNS::GetRegisterBarDwellTimeMS(ms), 0);
    EXPECT_EQ(ms, 0u);

    HKEY key = nullptr;
    ASSERT_EQ(KxRegistryC::OpenKey(HKEY_LOCAL_MACHINE, EngineSettingsNS::kVessikKey, 1, &key), 0);
    ASSERT_EQ(KxRegistryC::SaveKeyData(key, "RegisterBarFixingMS", 250ul), 0);
    ASSERT_EQ(KxRegistryC::CloseKey(key, 1), 0);
    // A missing value is no error.
    ms = 7;
    EXPECT_EQ(EngineSettingsNS::GetRegisterBarDwellTimeMS(ms), 0);
    EXPECT_EQ(ms, 0u);
    EXPECT_EQ(EngineSettingsNS::GetRegisterBarFixingTimeMS(ms), 0);
    EXPECT_EQ(ms, 250u);
}

} // namespace
