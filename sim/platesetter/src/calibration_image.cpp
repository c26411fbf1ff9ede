/*
 * Builds the calibrated engine record as a byte image and stores it in the simulated EEPROM, along
 * with the ball-screw distance, a matching GUID and a flag. A small cursor writer lays the fields
 * out in order, and the final position is compared with the expected size before anything is
 * stored. The header can also be zeroed by itself. Marking the register bars changes one bit in
 * each flags byte and relies on the same offsets as the full write.
 */
#include "platesetter/calibration_image.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "platesetter/eeprom.h"

namespace psim {

const std::array<uint8_t, 16> kEngineGuid{0x10, 0x5a, 0x3e, 0x7c, 0x4f, 0x2b, 0x1a, 0x4d,
                                          0x9e, 0x21, 0x5c, 0x88, 0x03, 0x6f, 0xa4, 0x17};

namespace {

// Little-endian cursor over a caller-owned buffer, whatever the host byte order. It overwrites in
// place and never grows the vector, so the vector must already cover every position written.
class Writer {
public:
    explicit Writer(std::vector<uint8_t>& out) : out_(out) {}
    void bytes(const void* p, size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        std::memcpy(out_.data() + at_, b, n);
        at_ += n;
    }
    void u8(uint8_t v) { bytes(&v, 1); }
    void u16(uint16_t v) {
        uint8_t b[2] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
        bytes(b, 2);
    }
    void u32(uint32_t v) {
        u16(static_cast<uint16_t>(v));
        u16(static_cast<uint16_t>(v >> 16));
    }
    void f64(double v) {
        uint64_t bits;
        static_assert(sizeof bits == sizeof v);
        std::memcpy(&bits, &v, sizeof bits);
        u32(static_cast<uint32_t>(bits));
        u32(static_cast<uint32_t>(bits >> 32));
    }
    void seek(size_t at) { at_ = at; }
    size_t at() const { return at_; }

private:
    std::vector<uint8_t>& out_;
    size_t at_ = 0;
};

} // namespace

bool write_calibrated_engine(Eeprom& eeprom, double drum_radius_mm, double switch_distance_m) {
    return write_calibrated_engine(eeprom, drum_radius_mm, switch_distance_m, 1);
}

bool zero_engine_header(Eeprom& eeprom) {
    // GUID 16, three 32-bit words, the 9-byte time stamp, the write count.
    const std::vector<uint8_t> zeros(16 + 12 + 9 + 4, 0);
    return eeprom.write(kEngineImageAddress, zeros.data(), static_cast<uint32_t>(zeros.size()));
}

bool write_calibrated_engine(Eeprom& eeprom, double drum_radius_mm, double switch_distance_m,
                             uint32_t eeprom_writes) {
    std::vector<uint8_t> image(kEngineImageSize, 0xFF);
    // Starting from the stored bytes preserves what the writer skips: the fields before the seek
    // end at 183, so bytes 183 to 187 go back unchanged.
    eeprom.read(kEngineImageAddress, image.data(), kEngineImageSize);
    Writer w(image);
    w.bytes(kEngineGuid.data(), kEngineGuid.size());
    w.u32(2); // class version
    w.u32(1); // engine
    w.u32(8); // sub-class version
    w.u8(14); // 14 December 2026, 10:30:00.000
    w.u8(12);
    w.u16(2026);
    w.u8(10);
    w.u8(30);
    w.u8(0);
    w.u16(0);
    w.u32(eeprom_writes);
    w.f64(drum_radius_mm);
    w.f64(688.0);
    w.f64(0.0);
    w.f64(10.0);
    w.f64(165.0);
    w.f64(-100.0);
    char identity[64] = "Zt";
    w.bytes(identity, sizeof identity);
    w.f64(10.0);
    w.u16(20);
    w.u16(0);
    w.u32(600);
    w.u16(4);
    w.u16(0xFFFE);
    w.f64(132.6291195);
    w.u16(3);
    w.seek(188);
    w.f64(10.0);
    w.f64(0.0);
    w.u8(0);
    w.f64(12.0);
    w.f64(0.0);
    w.u8(1);
    // The fields after the seek take 16 + 1 + 16 + 1 bytes from 188, ending at 222. A field added
    // or resized without changing the size constant stops here, before the EEPROM is touched.
    if (w.at() != kEngineImageSize) return false;
    if (!eeprom.write(kEngineImageAddress, image.data(), kEngineImageSize)) return false;

    // One count is 20 micrometres: 0.5 m gives 25000, stored low byte first as A8 61. Sixteen bits
    // reach about 1.31 m.
    auto counts = static_cast<uint16_t>(std::lround(switch_distance_m / 2e-5));
    uint8_t distance[2] = {static_cast<uint8_t>(counts), static_cast<uint8_t>(counts >> 8)};
    const uint8_t flags = 0x01; // limits learned
    // The && chain stops at the first failure, so the learned flag is stored only after the
    // distance and the GUID.
    return eeprom.write(kBallScrewWindow + 0x20, distance, 2) &&
           eeprom.write(kBallScrewWindow + 0xEE, kEngineGuid.data(), kEngineGuid.size()) &&
           eeprom.write(kBallScrewWindow + 0xFE, &flags, 1);
}

bool mark_register_bars_calibrated(Eeprom& eeprom) {
    // Each bar: grip and offset (two reals), then its flags byte.
    for (const uint32_t at : {188u + 16u, 188u + 33u}) {
        uint8_t flags = 0;
        eeprom.read(kEngineImageAddress + at, &flags, 1);
        // Only bit 1 is added. After a full write the bars hold 0 and 1, which become 2 and 3.
        flags = static_cast<uint8_t>(flags | 0x02);
        if (!eeprom.write(kEngineImageAddress + at, &flags, 1)) return false;
    }
    return true;
}

} // namespace psim
