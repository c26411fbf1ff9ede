#pragma once
// UsbDescriptorC: the descriptor set of the attached controller, read through
// UsbC::GetDescriptor, checked against what the engine's board must be (one
// configuration, one interface, fixed record sizes), kept, searched for the
// bulk endpoint of a speed and direction, and printed.
#include <cstdint>
#include <ostream>

#include "GenericUsbStuff.h"
#include "KxErrors.h"

class UsbC;

class UsbDescriptorC {
public:
    struct ConfigurationSetT {
        GenericUsbStuff::ConfigurationT m_Configuration;
        GenericUsbStuff::InterfaceT m_Interface;
        GenericUsbStuff::EndpointT* m_pEndpoints;
    };

    UsbDescriptorC();
    ~UsbDescriptorC();
    UsbDescriptorC(const UsbDescriptorC&) = delete;
    UsbDescriptorC& operator=(const UsbDescriptorC&) = delete;

    // Reads the device's descriptor set, replacing what the object held.
    KxErrors::KxErrorT Build(UsbC& usb);
    KxErrors::KxErrorT FindBulkEndpoint(GenericUsbStuff::EndpointT& out,
                                        const GenericUsbStuff::SpeedT& speed,
                                        const GenericUsbStuff::DirectionT& direction) const;
    // Checks a run of descriptors laid one after the other; never reads past
    // `length` bytes.
    static KxErrors::KxErrorT CheckDescriptorBuffer(const unsigned char* buffer,
                                                    unsigned short length);

    const GenericUsbStuff::DeviceT& GetDevice() const { return m_Device; }
    const GenericUsbStuff::DeviceQualifierT& GetDeviceQualifier() const {
        return m_DeviceQualifier;
    }
    uint32_t GetStringCount() const { return m_StringCount; }
    const GenericUsbStuff::StringIdNotZeroT* GetString(uint32_t index) const {
        return index < m_StringCount ? m_Strings[index] : nullptr;
    }
    const ConfigurationSetT& GetConfigurationSet(bool highSpeed) const {
        return highSpeed ? m_HighSpeed : m_FullSpeed;
    }

    friend std::ostream& operator<<(std::ostream& os, const UsbDescriptorC& d);

private:
    // The parsers of the answers Build collects.
    KxErrors::KxErrorT SetDevice(const unsigned char* buffer, unsigned short length);
    KxErrors::KxErrorT SetDeviceQualifier(const unsigned char* buffer, unsigned short length);
    KxErrors::KxErrorT SetConfiguration(const unsigned char* buffer, unsigned short length,
                                        bool highSpeed);
    KxErrors::KxErrorT AddString(const unsigned char* buffer, unsigned short length,
                                 unsigned char index);
    void Delete();
    // Feeds the parsers bytes without a device.
    friend class UsbDescriptorParsers;

    GenericUsbStuff::DeviceT m_Device;
    GenericUsbStuff::DeviceQualifierT m_DeviceQualifier;
    GenericUsbStuff::StringIdNotZeroT** m_Strings;
    uint32_t m_StringCount;
    ConfigurationSetT m_FullSpeed;
    ConfigurationSetT m_HighSpeed;
};

std::ostream& operator<<(std::ostream& os, const UsbDescriptorC& d);
