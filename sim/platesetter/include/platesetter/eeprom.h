#pragma once
// The board's 64 KB serial EEPROM: the chip's boot image at its start, the
// engine's data areas after it. Kept in a file between runs like the chip
// keeps its contents: a missing file is created erased (all 0xFF); every
// write replaces the file atomically. Without a file it lives in memory only.
#include <array>
#include <cstdint>
#include <string>

#include "platesetter/device.h"

namespace psim {

// What the chip reports as the start of the free EEPROM space (chip-status
// page, bytes 13-14): an address, or one of these codes.
enum EepromFreeCode : uint16_t {
    kFreeNotKnown = 0,
    kFreeNotC0orC2 = 1,
    kFreeCorrupt = 2,
    kFreeOverflow = 3,
};

class Eeprom : public Device {
public:
    static constexpr uint32_t kSize = 65536;
    using Image = std::array<uint8_t, kSize>;

    Eeprom();
    // Loads `path`, or creates it erased when missing. False with `error`
    // when the file cannot be read or written or has another size.
    bool open_file(const std::string& path, std::string& error);

    const char* name() const override { return "eeprom"; }
    bool set_knob(std::string_view name, int64_t value, std::string& error) override;
    bool get(std::string_view name, std::string& value) const override;

    // False when the range passes the end.
    bool read(uint32_t address, uint8_t* out, uint32_t length) const;
    // False when the range passes the end or the file could not be replaced
    // (the contents in memory are then left as they were).
    bool write(uint32_t address, const uint8_t* data, uint32_t length);

    const Image& contents() const { return image_; }
    // Start of the free space after the boot image, or an EepromFreeCode.
    uint16_t free_begin() const { return free_begin_of(image_); }
    static uint16_t free_begin_of(const Image& image);

    // While set, reads over USB answer their last byte wrong (and wrong in
    // another way on each read): a chip whose verification read-back differs
    // from what was written. The contents stay as written.
    bool verify_mismatch() const { return verify_mismatch_; }

private:
    Image image_;
    std::string path_;
    bool verify_mismatch_ = false;
};

} // namespace psim
