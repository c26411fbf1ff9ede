#pragma once
// A temporary folder for one test: below $TEST_TMPDIR when set, else /tmp;
// removed with everything in it when the object goes.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

class PersistTempFolder {
public:
    PersistTempFolder() {
        const char* base = std::getenv("TEST_TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/persist.XXXXXX";
        if (mkdtemp(pattern.data())) path_ = pattern;
    }
    ~PersistTempFolder() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    PersistTempFolder(const PersistTempFolder&) = delete;
    PersistTempFolder& operator=(const PersistTempFolder&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

    static std::string read(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static void write(const std::string& file, const std::string& text) {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    }

private:
    std::string path_;
};
