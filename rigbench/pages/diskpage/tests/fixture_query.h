#pragma once
// Two fixture drives, "data0" and "data1" (labels "fixture0" and
// "fixture1"), folders named as the local volumes, with the free space and
// sector size that the test sets.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "DiskProfile.h"
#include "platetest/temp.h"

namespace diskpage_test {

constexpr uint64_t kMb = 1024 * 1024;

// The drives' free space as the test sets it.
class FixtureQuery : public diskpage::IDiskQueryC {
public:
    bool FreeSpace(const std::string& root, uint32_t& sector, uint64_t& freeBytes) override {
        auto it = drives.find(root);
        if (it == drives.end() || it->second.fail) return false;
        sector = it->second.sector;
        freeBytes = it->second.freeBytes;
        return true;
    }
    struct Drive {
        uint32_t sector = 512;
        uint64_t freeBytes = 500 * kMb;
        bool fail = false;
    };
    std::map<std::string, Drive> drives;
};

struct FixtureDrives {
    void Make(const char* prefix) {
        folder = platetest::MakeTempFolder(prefix);
        root0 = folder + "/data0";
        root1 = folder + "/data1";
        std::filesystem::create_directories(root0);
        std::filesystem::create_directories(root1);
        const std::string volumes = root0 + "=fixture0;" + root1 + "=fixture1";
        ::setenv("PLATE_LOCAL_VOLUMES", volumes.c_str(), 1);
        query.drives[root0];
        query.drives[root1];
        diskpage::SetDiskQuery(&query);
    }
    void Remove() {
        diskpage::SetDiskQuery(nullptr);
        ::unsetenv("PLATE_LOCAL_VOLUMES");
        std::filesystem::remove_all(folder);
    }
    std::string folder, root0, root1;
    FixtureQuery query;
};

} // namespace diskpage_test
