#pragma once
// The free space and sector size of the fixture drives, as a test sets them.
#include <cstdint>
#include <map>
#include <string>

#include "DiskProfile.h"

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

} // namespace diskpage_test
