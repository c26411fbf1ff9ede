/*
 * Keeps a 64 KiB EEPROM image in memory, optionally backed by a file that is rewritten whole on
 * each non-empty write. Opening a file loads its image or creates an erased one, after which reads
 * come from memory alone. A separate scan walks the boot records at the start of an image to find
 * where free space begins.
 */
#include "platesetter/eeprom.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <string_view>

#include "platform/atomic_file.h"

namespace psim {

Eeprom::Eeprom() {
    image_.fill(0xFF);
}

bool Eeprom::open_file(const std::string& path, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // When the file cannot be opened, an erased one is created in its place. Image and path
        // are adopted only after that succeeds, so a failure keeps the previous contents.
        Image erased;
        erased.fill(0xFF);
        std::string_view bytes(reinterpret_cast<const char*>(erased.data()), erased.size());
        if (plat::replace_file_contents(path, bytes) != 0) {
            error = "cannot create the EEPROM file " + path;
            return false;
        }
        image_ = erased;
        path_ = path;
        return true;
    }
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() != kSize) {
        error = "the EEPROM file " + path + " holds " + std::to_string(bytes.size()) +
                " bytes, not 65536";
        return false;
    }
    std::memcpy(image_.data(), bytes.data(), kSize);
    path_ = path;
    return true;
}

bool Eeprom::read(uint32_t address, uint8_t* out, uint32_t length) const {
    // Subtracting avoids the overflow that address + length could have. At address 65530 six bytes
    // fit, so a length of 10 is refused.
    if (address > kSize || length > kSize - address) return false;
    if (length == 0) return true; // an empty read may come with no buffer
    std::memcpy(out, image_.data() + address, length);
    return true;
}

bool Eeprom::write(uint32_t address, const uint8_t* data, uint32_t length) {
    if (address > kSize || length > kSize - address) return false;
    if (length == 0) return true;
    // The change is made on a copy and the file is replaced first, so a failed save leaves the
    // memory image as it was.
    Image next = image_;
    std::memcpy(next.data() + address, data, length);
    if (!path_.empty()) {
        std::string_view bytes(reinterpret_cast<const char*>(next.data()), next.size());
        if (plat::replace_file_contents(path_, bytes) != 0) return false;
    }
    image_ = next;
    return true;
}

uint16_t Eeprom::free_begin_of(const Image& image) {
    if (image[0] == 0xC0) return 8;
    if (image[0] != 0xC2) return kFreeNotC0orC2;
    // Each record has a four-byte header, a 10-bit length and a 16-bit load address, followed by
    // its data. Lengths are at least 1, so the walk always advances and ends.
    uint32_t pos = 8;
    for (;;) {
        if (pos + 4 > kSize) return kFreeOverflow;
        const uint8_t* r = image.data() + pos;
        if (r[0] & 0x7C) return kFreeCorrupt;
        uint32_t length = static_cast<uint32_t>(r[0] & 3) << 8 | r[1];
        uint32_t address = static_cast<uint32_t>(r[2]) << 8 | r[3];
        if (length == 0) return kFreeCorrupt;
        if (pos + 4 + length > kSize) return kFreeOverflow;
        pos += 4 + length;
        // The last record writes a single zero to 0xE600. If it comes first, at offset 8, free
        // space begins at 8 + 4 + 1 = 13.
        if (length == 1 && address == 0xE600 && r[4] == 0) break;
        if (address + length > 0x10000) return kFreeCorrupt;
    }
    // An image filled to the end has no free byte, and 65536 would not fit in the return type.
    if (pos >= kSize) return kFreeOverflow;
    return static_cast<uint16_t>(pos);
}

bool Eeprom::set_knob(std::string_view name, int64_t value, std::string& error) {
    if (name != "eeprom_verify_mismatch") return false;
    verify_mismatch_ = value != 0;
    return true;
}

bool Eeprom::get(std::string_view name, std::string& value) const {
    if (name == "eeprom.free_begin") {
        value = std::to_string(free_begin());
        return true;
    }
    if (name == "eeprom.file") {
        value = path_;
        return true;
    }
    return false;
}

} // namespace psim
