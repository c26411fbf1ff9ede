#pragma once
// Pages of devices that the board does not model yet (ball screw, spinner,
// laser, line start, arming, interpreter): each reads back what was last
// written, starting from a plain idle state. The video page-format page (58)
// is a window onto nine video geometry registers: byte 0 bits 0-3 select a
// register, bit 7 set only selects it (DoNotWrite), clear also writes bytes
// 1-3 (a 24-bit big-endian value) into it; a read returns the selected
// register's id and value. A later device replaces a page by registering the
// same id again.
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
    std::array<uint32_t, 9> video_registers_{};
    uint8_t selected_register_ = 0;
};

} // namespace psim
