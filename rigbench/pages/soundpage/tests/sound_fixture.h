/*
 * Gives each test a temporary folder, a registry inside it and a sound back end that records
 * instead of playing. SetUp writes the folder's path into that registry and creates the "Beep"
 * subfolder, where the file helpers look for themes and waves. Tests run requests, then compare
 * files, the error stack and the recorded sounds with what they expect.
 */
#pragma once
// The sound page's surroundings: a registry of the test's own whose
// "EngineStatsDir" names a folder of the test, and the recording sound back
// end in place of a sound card.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "EngineStatsFolder.h"
#include "KxErrorC.h"
#include "KxRegistry.h"
#include "platetest/temp.h"
#include "platform/clock.h"
#include "platform/sound.h"

namespace soundpage::testing {

// A derived fixture that overrides SetUp calls this one first, and this TearDown last, so that its
// own objects live entirely within the replaced registry and back end.
class SoundFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Redirected before SetStatsDir, which would otherwise write its value into whatever
        // registry was in use before.
        setenv("PLATE_REGISTRY_DIR", dir.file("reg").c_str(), 1);
        SetStatsDir(dir.path());
        root = dir.path() + "/Beep";
        std::filesystem::create_directories(root);
        previous = plat::set_sound_backend(sound);
        KxErrorC::ClearStack();
    }
    void TearDown() override { plat::set_sound_backend(previous); }

    // A failed ASSERT here leaves only this helper; the calling test carries on with the failure
    // recorded.
    static void SetStatsDir(const std::string& folder) {
        HKEY key = nullptr;
        ASSERT_EQ(
            KxRegistryC::OpenKey(HKEY_LOCAL_MACHINE, EngineStatsFolder::kCalibrationsKey, 1, &key),
            KxErrors::e_NoError);
        ASSERT_EQ(KxRegistryC::SaveKeyData(key, EngineStatsFolder::kValueName, folder.c_str()),
                  KxErrors::e_NoError);
        (void)KxRegistryC::CloseKey(key, 1);
    }
    // A registry whose calibrations' key holds no "EngineStatsDir".
    void DropStatsDir() {
        // Switches to a second registry folder and leaves the first as it was. A later SetStatsDir
        // writes into this second one.
        setenv("PLATE_REGISTRY_DIR", dir.file("reg-empty").c_str(), 1);
        HKEY key = nullptr;
        ASSERT_EQ(
            KxRegistryC::OpenKey(HKEY_LOCAL_MACHINE, EngineStatsFolder::kCalibrationsKey, 1, &key),
            KxErrors::e_NoError);
        (void)KxRegistryC::CloseKey(key, 1);
    }

    bool Exists(const std::string& name) const {
        return std::filesystem::exists(root + "/" + name);
    }
    // A missing file reads as an empty string, so finding no match does not prove that the file
    // exists.
    std::string Read(const std::string& name) const {
        std::ifstream in(root + "/" + name);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }
    std::vector<std::string> Files() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(root))
            names.push_back(e.path().filename().string());
        // Directory order is unspecified; sorting lets two snapshots be compared with ==.
        std::sort(names.begin(), names.end());
        return names;
    }
    static std::string StackText() {
        KxErrorC* stack = KxErrorC::GetStack();
        if (!stack || !stack->GetError()) return "";
        // The text is an array the caller must free, and it may be null.
        std::unique_ptr<char[]> text(stack->ToString(false, false));
        return text ? text.get() : "";
    }
    // A valid wave file of 100 ms in the root folder.
    std::string Wave(const std::string& name) const {
        std::vector<uint8_t> v = {'R', 'I', 'F',  'F',  0,   0,   0,    0,    'W',  'A', 'V',
                                  'E', 'f', 'm',  't',  ' ', 16,  0,    0,    0,    1,   0,
                                  1,   0,   0x40, 0x1F, 0,   0,   0x80, 0x3E, 0,    0,   2,
                                  0,   16,  0,    'd',  'a', 't', 'a',  0x40, 0x06, 0,   0};
        v.resize(v.size() + 1600, 0);
        const std::string path = root + "/" + name;
        // The temporary stream closes at the end of this statement, so the file is complete before
        // its path is returned.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(v.data()), std::streamsize(v.size()));
        return path;
    }

    platetest::TempDir dir{"sound"};
    std::string root;
    std::shared_ptr<plat::RecordingSoundBackend> sound =
        std::make_shared<plat::RecordingSoundBackend>();
    std::shared_ptr<plat::SoundBackend> previous;
};

} // namespace soundpage::testing
