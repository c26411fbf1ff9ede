#pragma once
// A temporary folder for one test, removed with everything in it when the
// object goes.
#include <string>

#include <filesystem>

#include "platetest/temp.h"

class PersistTempFolder : public platetest::TempDir {
public:
    PersistTempFolder() : platetest::TempDir("persist") {}

    static std::string read(const std::string& file) { return platetest::ReadFile(file); }
    static void write(const std::string& file, const std::string& text) {
        platetest::WriteFile(file, text);
    }
};
