#pragma once
// Pages that only hold what the host wrote (the ball-screw parameters, 35):
// each reads back what was last written, starting from zero. A later device replaces a page by
// registering the same id again.
#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include "platesetter/device.h"

namespace psim {

class StoredPages : public Device {
public:
    StoredPages();
    const char* name() const override { return "stored"; }
    void register_pages(PageRegistry& pages) override;
    bool get(std::string_view name, std::string& value) const override;

private:
    std::map<uint8_t, std::vector<uint8_t>> pages_;
};

} // namespace psim
