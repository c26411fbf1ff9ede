#pragma once
// EEPROM contents of a calibrated engine, as the engine library stores them:
// the engine calibration record in the shutter board's window and the
// ball-screw group in the ball-screw board's window of the board EEPROM.
//
// Shutter window (EEPROM 0xFC80, 256 bytes): at window address 32 (EEPROM
// 0xFCA0) a 222-byte image, little-endian: GUID (16), class version 2 (4),
// type 1 = engine (4), sub-class version 8 (4), time stamp (9: day, month,
// year 16-bit, hour, minute, second, milliseconds 16-bit), EEPROM writes (4);
// then the doubles drum radius (mm), maximum travel 688, plate in clamp 0,
// right-hand limit to image start 10, drum start angle 165, bright-up angle
// -100; the identity (64 bytes, "Zt"); minimum laser power 10 (double); sleep
// time 20 (16-bit); option word 0 (16-bit); maximum laser power 600 (32-bit,
// 100 uW); precompensation 4, pixel balance 0xFFFE (16-bit each); fast
// imageable drum angle 132.6291195 (double); diode discharge 3 (16-bit);
// five bytes left as they were; at image offset 188 the register bars: bar 0
// grip 10, offset 0, flags 0; bar 1 grip 12, offset 0, flags 1 (centred)
// (doubles and a byte each).
//
// Ball-screw window (EEPROM 0xFF00, 256 bytes): at 0x20 the switch distance
// (16-bit, 20 um units), at 0xEE the GUID, at 0xFE the option byte with bit 0
// set: the limits are learned.
#include <array>
#include <cstdint>
#include <string>

namespace psim {

class Eeprom;

constexpr uint32_t kShutterWindow = 0xFC80;
constexpr uint32_t kEngineImageAddress = kShutterWindow + 32;
constexpr uint32_t kEngineImageSize = 222;
constexpr uint32_t kBallScrewWindow = 0xFF00;

// The engine's GUID in its stored form.
extern const std::array<uint8_t, 16> kEngineGuid;

// Writes both windows; false when the EEPROM could not be written.
bool write_calibrated_engine(Eeprom& eeprom, double drum_radius_mm, double switch_distance_m);
// The same with the record's EEPROM write count.
bool write_calibrated_engine(Eeprom& eeprom, double drum_radius_mm, double switch_distance_m,
                             uint32_t eeprom_writes);
// Zeroes the engine record's header (GUID, versions, type, time stamp and
// write count): the image of a controller whose calibration was never set.
bool zero_engine_header(Eeprom& eeprom);

// Marks both register bars of the engine record calibrated (flag 0x02 added
// to each bar's flags); false when the EEPROM could not be written.
bool mark_register_bars_calibrated(Eeprom& eeprom);

} // namespace psim
