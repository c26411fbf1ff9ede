// Feeds arbitrary bytes to the USB descriptor parser as a descriptor run, as
// device, configuration and string answers, and as a program image whose
// descriptors the serial-number patch walks.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <vector>

#include "BrakkaUsb.h"
#include "KxLogStream.h"
#include "UsbDescriptor.h"

// The descriptor parsers, fed bytes without a device.
class UsbDescriptorParsers {
public:
    static void Feed(UsbDescriptorC& d, const unsigned char* data, unsigned short length,
                     unsigned char index) {
        (void)d.SetDevice(data, length);
        (void)d.SetDeviceQualifier(data, length);
        (void)d.SetConfiguration(data, length, true);
        (void)d.SetConfiguration(data, length, false);
        (void)d.AddString(data, length, index);
    }
};

namespace {
void quiet(unsigned, int, char*) {}
unsigned level() {
    return 0;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static KxLogStreamC hooks(&quiet, nullptr, nullptr, &level);
    const auto length = static_cast<unsigned short>(size > 4096 ? 4096 : size);
    (void)UsbDescriptorC::CheckDescriptorBuffer(data, length);

    UsbDescriptorC descriptor;
    UsbDescriptorParsers::Feed(descriptor, data, length, size > 0 ? data[0] : 0);
    GenericUsbStuff::EndpointT endpoint{};
    (void)descriptor.FindBulkEndpoint(endpoint, GenericUsbStuff::HighSpeed, GenericUsbStuff::Out);
    std::ostringstream sink;
    sink << descriptor;

    // The bytes as a program's descriptors at 0x0100, all defined up to the
    // input's end and nothing beyond.
    if (size >= 18) {
        static std::vector<unsigned char> memory(65536), defined(65536);
        const std::size_t n = size > 65536 - 0x100 ? 65536 - 0x100 : size;
        std::memset(defined.data() + 0x100, 0, 65536 - 0x100);
        std::memcpy(memory.data() + 0x100, data, n);
        std::memset(defined.data() + 0x100, 1, n);
        const unsigned short serial[10] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
        (void)BrakkaUsbC::PatchSerialNumber(memory.data(), defined.data(), serial);
    }
    return 0;
}
