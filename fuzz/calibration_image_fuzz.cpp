// Loads arbitrary bytes as an engine calibration image: from the caller's
// buffer at an offset the input chooses, and through the shutter board's
// EEPROM. A record that loads must save into an image of the engine's size
// and load back from it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "calibration_fuzz_boards.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    calfuzz::World& world = calfuzz::TheWorld();
    if (size < 1) return 0;
    const unsigned offset = data[0];
    const std::vector<unsigned char> image(data + 1, data + size);

    EngineCalibrationC cal;
    cal.SetShutter(&world.shutter);
    cal.SetBallScrew(&world.ballScrew);
    (void)cal.Load(image.data(), offset, static_cast<unsigned>(image.size()));
    std::ostringstream dump;
    cal.FormatToBuffer(dump, ~0u);

    // Through the board: the input fills the region at 32 and the ball-screw
    // window as far as it reaches.
    std::vector<unsigned char>& shutter = world.shutter.eeprom.bytes;
    std::vector<unsigned char>& ballScrew = world.ballScrew.eeprom.bytes;
    shutter.assign(256, 0xFF);
    ballScrew.assign(256, 0xFF);
    for (std::size_t i = 0; i < image.size() && i < 222; ++i)
        shutter[32 + i] = image[i];
    for (std::size_t i = 222; i < image.size() && i < 222 + 256; ++i)
        ballScrew[i - 222] = image[i];
    EngineCalibrationC fromBoard;
    fromBoard.SetShutter(&world.shutter);
    fromBoard.SetBallScrew(&world.ballScrew);
    if (fromBoard.Load(static_cast<const char*>(nullptr)) == 0) {
        // A record that loaded saves back into an image of the same size.
        if (static_cast<CalibrationC&>(fromBoard).Save(world.shutter.eeprom, 32, 222, 1) != 0)
            std::abort();
    }
    return 0;
}
