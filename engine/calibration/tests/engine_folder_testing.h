#pragma once
// A test's own registry and engine data folder: the registry lives in the
// test's temporary folder and "EngineStatsDir" names data/ beside it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "../../../common/utils/tests/log_capture.h"
#include "../../../common/utils/tests/persist_temp.h"
#include "EngineStatsFolder.h"
#include "KxRegistry.h"

class EngineFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("PLATE_REGISTRY_DIR", tmp_.file("reg").c_str(), 1);
        LogCapture::SetLevel(100);
        data_ = tmp_.file("data");
        SetStatsDir(data_);
    }
    void TearDown() override { unsetenv("PLATE_REGISTRY_DIR"); }

    // Writes the registry value (an empty text included).
    static void SetStatsDir(const std::string& folder) {
        HKEY key = nullptr;
        ASSERT_EQ(
            KxRegistryC::OpenKey(HKEY_LOCAL_MACHINE, EngineStatsFolder::kCalibrationsKey, 1, &key),
            KxErrors::e_NoError);
        ASSERT_EQ(KxRegistryC::SaveKeyData(key, EngineStatsFolder::kValueName, folder.c_str()),
                  KxErrors::e_NoError);
        (void)KxRegistryC::CloseKey(key, 1);
    }

    // A registry of its own whose calibrations' key holds no value.
    void UseRegistryWithoutStatsDir() {
        setenv("PLATE_REGISTRY_DIR", tmp_.file("reg-empty").c_str(), 1);
        HKEY key = nullptr;
        ASSERT_EQ(
            KxRegistryC::OpenKey(HKEY_LOCAL_MACHINE, EngineStatsFolder::kCalibrationsKey, 1, &key),
            KxErrors::e_NoError);
        (void)KxRegistryC::CloseKey(key, 1);
    }

    static bool Exists(const std::string& path) {
        std::error_code ec;
        return std::filesystem::exists(path, ec);
    }

    PersistTempFolder tmp_;
    LogCapture log_;
    std::string data_;
};
