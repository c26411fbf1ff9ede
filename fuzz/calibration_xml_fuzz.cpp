// Reads arbitrary bytes as an engine calibration file (the reader after the
// file's bytes are in memory). Whatever loads can be dumped.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "KxXml.h"
#include "calibration_fuzz_boards.h"

namespace {
class FileReaderC : public EngineCalibrationC {
public:
    using EngineCalibrationC::LoadFromText;
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)calfuzz::TheWorld();
    FileReaderC cal;
    KxXmlC xml(nullptr, 0, nullptr);
    (void)cal.LoadFromText(xml, std::string(reinterpret_cast<const char*>(data), size));
    std::ostringstream dump;
    cal.FormatToBuffer(dump, ~0u);
    return 0;
}
