// Where the cache folders lead when none is given: the library default is
// the Windows folder with "Temp" appended (the Windows folder standing in as
// the parent of $PLATE_WINDOWS_DIR), whatever "Temp" says; a blank default
// folder takes the environment variable "Temp" first. Its own program, since
// the library default is fixed on first use.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/test_support.h"

using namespace pixio2_test;

namespace {

void SetEnv(const char* name, const std::string& value) {
    if (value.empty())
        unsetenv(name);
    else
        setenv(name, value.c_str(), 1);
}

// Runs first: the library default is made here.
TEST(CacheFolders, ADefaultIsTheWindowsFolderWithTemp) {
    TempDir temp, windows;
    SetEnv("Temp", temp.path());
    SetEnv("PLATE_WINDOWS_DIR", windows.path() + "/System32");
    Image image;
    // The default names <windows>/Temp, which does not exist yet: "Temp",
    // which does, is not taken.
    EXPECT_EQ(PixIO2SetCacheFolderA(image, ""), PIXIO2_E_NO_CACHE_FOLDER);
    std::filesystem::create_directory(windows.path() + "/Temp");
    EXPECT_EQ(PixIO2SetCacheFolderA(image, " "), 0);
    EXPECT_EQ(PixIO2SetCacheFolderA(image, temp.path().c_str()), 0);
    SetEnv("Temp", "");
    SetEnv("PLATE_WINDOWS_DIR", "");
}

// A blank library default: "Temp" when it is set and at most 261
// characters, else the Windows folder with "Temp" appended (/tmp without
// a system folder).
TEST(CacheFolders, BlankDefaultTakesTempThenTheWindowsFolder) {
    TempDir temp, windows, bare;
    std::filesystem::create_directory(windows.path() + "/Temp");
    const std::string tooLong = temp.path() + "/" + std::string(262, 'x');
    const struct {
        const char* name;
        std::string temp, system;
        int32_t code;
    } cases[] = {
        {"Temp set", temp.path(), bare.path() + "/System32", 0},
        {"Temp names a missing folder", temp.path() + "/missing", windows.path() + "/System32",
         PIXIO2_E_NO_CACHE_FOLDER},
        {"no Temp, Windows folder with Temp", "", windows.path() + "/System32", 0},
        {"no Temp, Windows folder without Temp", "", bare.path() + "/System32",
         PIXIO2_E_NO_CACHE_FOLDER},
        {"Temp too long", tooLong, bare.path() + "/System32", PIXIO2_E_NO_CACHE_FOLDER},
        {"Temp too long, Windows folder with Temp", tooLong, windows.path() + "/System32", 0},
        {"neither", "", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetEnv("Temp", c.temp);
        SetEnv("PLATE_WINDOWS_DIR", c.system);
        EXPECT_EQ(PixIO2SetDefaultCacheFolderA(""), c.code);
    }
    SetEnv("Temp", "");
    SetEnv("PLATE_WINDOWS_DIR", "");
}

// The limit on "Temp" counts characters: a folder of at most 261 characters
// whose UTF-8 form is longer than 261 bytes is still taken.
TEST(CacheFolders, TempIsMeasuredInCharacters) {
    TempDir temp, bare;
    std::string folder = temp.path();
    std::size_t characters = folder.size();
    const std::string e = "\xc3\xa9"; // U+00E9, two bytes in UTF-8
    while (folder.size() <= 261 && characters + 61 <= 261) {
        std::string component = "/";
        for (int i = 0; i < 60; ++i)
            component += e;
        folder += component;
        characters += 61;
        std::filesystem::create_directory(folder);
    }
    ASSERT_GT(folder.size(), 261u);
    ASSERT_LE(characters, 261u);
    SetEnv("Temp", folder);
    SetEnv("PLATE_WINDOWS_DIR", bare.path() + "/System32"); // no Temp in it
    EXPECT_EQ(PixIO2SetDefaultCacheFolderA(""), 0);
    SetEnv("Temp", "");
    SetEnv("PLATE_WINDOWS_DIR", "");
}

// The low-res daemon's copy takes "Temp" for an empty default only: a name
// of blanks is taken as a folder name, which does not exist (20).
TEST(CacheFolders, BlankDefaultInLowResMode) {
    TempDir temp;
    SetEnv("Temp", temp.path());
    const struct {
        bool lowRes;
        const char* name;
        int32_t code;
    } cases[] = {
        {false, "", 0},
        {false, " \t", 0},
        {true, "", 0},
        {true, " \t", PIXIO2_E_UNKNOWN},
        {true, " ", PIXIO2_E_UNKNOWN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.lowRes ? "low-res" : "normal") + " '" + c.name + "'");
        const int32_t previous = PixIO2SetLowResMode(c.lowRes ? 1 : 0);
        EXPECT_EQ(PixIO2SetDefaultCacheFolderA(c.name), c.code);
        PixIO2SetLowResMode(previous);
    }
    SetEnv("Temp", "");
}

} // namespace
