#pragma once
// The library's vocabulary of USB 2.0: the standard descriptor records, the
// descriptor-type and request enumerations with their name tables, the
// request-type byte and the BCD version number, the driver's 38-byte
// transfer header, and their printers for the log.
#include <cstdint>
#include <ostream>

#include "KxErrors.h"

// The driver's transfer header in front of the data of every endpoint-0 and
// bulk transfer. Little-endian on the wire; the block is the driver's input
// and output at once.
#pragma pack(push, 1)
struct SINGLE_TRANSFER {
    uint8_t bmRequestType;
    uint8_t bRequest;
    uint16_t wValue;
    uint16_t wIndex;
    uint16_t wLength;
    uint32_t TimeOut;
    uint8_t Reserved;
    uint8_t Endpoint;
    uint32_t Unused[4];
    uint32_t BufferOffset;
    uint32_t BufferLength;
};
#pragma pack(pop)
static_assert(sizeof(SINGLE_TRANSFER) == 38, "the driver's transfer header is 38 bytes");

// Hex dump: 16 bytes a line, the address in 8 hexadecimal digits, the bytes,
// and (when asked) the printable characters; a line equal to the one before
// is counted instead of repeated.
void DumpMemory(std::ostream& os, unsigned start, const uint8_t* data, unsigned length,
                bool withCharacters);

namespace GenericUsbStuff {

enum DescriptorTypeT : int32_t {
    Device = 1,
    Configuration = 2,
    String = 3,
    Interface = 4,
    Endpoint = 5,
    DeviceQualifier = 6,
    OtherSpeedConfiguration = 7,
    InterfacePower = 8,
};

enum DirectionT : int32_t { Out = 0, In = 1 };
enum RequestTypeT : int32_t { Standard = 0, Class = 1, Vendor = 2 };
enum RecipientT : int32_t {
    RecipientDevice = 0,
    RecipientInterface = 1,
    RecipientEndpoint = 2,
    RecipientOther = 3
};
enum SpeedT : int32_t { FullSpeed = 1, HighSpeed = 2 };

enum bRequestT : int32_t {
    SC_GET_STATUS = 0,
    SC_CLEAR_FEATURE = 1,
    SC_RESERVED = 2,
    SC_SET_FEATURE = 3,
    SC_SET_ADDRESS = 5,
    SC_GET_DESCRIPTOR = 6,
    SC_SET_DESCRIPTOR = 7,
    SC_GET_CONFIGURATION = 8,
    SC_SET_CONFIGURATION = 9,
    SC_GET_INTERFACE = 10,
    SC_SET_INTERFACE = 11,
    SC_SYNC_FRAME = 12,
};

enum GenericRequestT : int32_t {
    gr_SC_GET_STATUS = 0,
    gr_SC_CLEAR_FEATURE = 1,
    gr_SC_RESERVED = 2,
    gr_SC_SET_FEATURE = 3,
    gr_SC_SET_ADDRESS = 5,
    gr_SC_GET_DESCRIPTOR = 6,
    gr_SC_SET_DESCRIPTOR = 7,
    gr_SC_GET_CONFIGURATION = 8,
    gr_SC_SET_CONFIGURATION = 9,
    gr_SC_GET_INTERFACE = 10,
    gr_SC_SET_INTERFACE = 11,
    gr_SC_SYNC_FRAME = 12,
    gr_VR_ANCHOR_LOAD_INTERNAL = 0xA0,
    gr_VR_EEPROM = 0xA2,
    gr_BRAKKA_PARAMS = 0xB0,
    gr_BRAKKA_EEPROM = 0xB2,
};

// The request-type byte: bit 7 direction, bits 6-5 type, bits 1-0 recipient.
class bmRequestTypeC {
public:
    bmRequestTypeC(const RecipientT& recipient, const RequestTypeT& type,
                   const DirectionT& direction)
        : m_Value(
              static_cast<uint8_t>(((direction & 1) << 7) | ((type & 3) << 5) | (recipient & 3))) {}
    bmRequestTypeC(const unsigned char& value) : m_Value(value) {}
    bmRequestTypeC(const bmRequestTypeC&) = default;
    bmRequestTypeC& operator=(const bmRequestTypeC&) = default;
    operator unsigned char() const { return m_Value; }
    RecipientT Recipient() const { return static_cast<RecipientT>(m_Value & 3); }
    RequestTypeT RequestType() const { return static_cast<RequestTypeT>((m_Value >> 5) & 3); }
    DirectionT Direction() const { return static_cast<DirectionT>((m_Value >> 7) & 1); }

private:
    uint8_t m_Value;
};

class BcdVersionNumberC {
public:
    BcdVersionNumberC(unsigned short value) : m_Value(value) {}
    BcdVersionNumberC(const BcdVersionNumberC&) = default;
    BcdVersionNumberC& operator=(const BcdVersionNumberC&) = default;
    operator unsigned short() const { return m_Value; }

private:
    uint16_t m_Value;
};

#pragma pack(push, 1)
struct DeviceT {
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint16_t bcdUSB;
    uint8_t bDeviceClass;
    uint8_t bDeviceSubClass;
    uint8_t bDeviceProtocol;
    uint8_t bMaxPacketSize0;
    uint16_t idVendor;
    uint16_t idProduct;
    uint16_t bcdDevice;
    uint8_t iManufacturer;
    uint8_t iProduct;
    uint8_t iSerialNumber;
    uint8_t bNumConfigurations;
};
struct DeviceQualifierT {
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint16_t bcdUSB;
    uint8_t bDeviceClass;
    uint8_t bDeviceSubClass;
    uint8_t bDeviceProtocol;
    uint8_t bMaxPacketSize0;
    uint8_t bNumConfigurations;
    uint8_t bReserved;
};
struct ConfigurationT {
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint16_t wTotalLength;
    uint8_t bNumInterfaces;
    uint8_t bConfigurationValue;
    uint8_t iConfiguration;
    uint8_t bmAttributes;
    uint8_t MaxPower;
};
struct OtherSpeedConfigurationT : ConfigurationT {};
struct InterfaceT {
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint8_t bInterfaceNumber;
    uint8_t bAlternateSetting;
    uint8_t bNumEndpoints;
    uint8_t bInterfaceClass;
    uint8_t bInterfaceSubClass;
    uint8_t bInterfaceProtocol;
    uint8_t iInterface;
};
struct EndpointT {
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint8_t bEndpointAddress;
    uint8_t bmAttributes;
    uint16_t wMaxPacketSize;
    uint8_t bInterval;
};
struct StringIdZeroT {
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint16_t wLANGID[126];
};
struct StringIdNotZeroT {
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint16_t bString[126];
};
#pragma pack(pop)
static_assert(sizeof(DeviceT) == 18);
static_assert(sizeof(DeviceQualifierT) == 10);
static_assert(sizeof(ConfigurationT) == 9);
static_assert(sizeof(OtherSpeedConfigurationT) == 9);
static_assert(sizeof(InterfaceT) == 9);
static_assert(sizeof(EndpointT) == 7);
static_assert(sizeof(StringIdZeroT) == 254);

// Name of the value, or null; the table is walked from its last entry.
const char* Map(const bRequestT& value);
const char* Map(const GenericRequestT& value);
// Tries 0, 1, 2 ... until a value without name; true with the value on a
// match of the name.
bool Unmap(const char* name, bRequestT& value);
bool Unmap(const char* name, GenericRequestT& value);

std::ostream& operator<<(std::ostream& os, const DescriptorTypeT& type);
std::ostream& operator<<(std::ostream& os, const bRequestT& request);
std::ostream& operator<<(std::ostream& os, const GenericRequestT& request);
std::ostream& operator<<(std::ostream& os, const bmRequestTypeC& type);
std::ostream& operator<<(std::ostream& os, const BcdVersionNumberC& bcd);
std::ostream& operator<<(std::ostream& os, const DeviceT& d);
std::ostream& operator<<(std::ostream& os, const DeviceQualifierT& d);
std::ostream& operator<<(std::ostream& os, const ConfigurationT& d);
std::ostream& operator<<(std::ostream& os, const OtherSpeedConfigurationT& d);
std::ostream& operator<<(std::ostream& os, const InterfaceT& d);
std::ostream& operator<<(std::ostream& os, const EndpointT& d);
// String descriptors print their bLength units only, never reading past
// them (the record's own room bounds them too).
std::ostream& operator<<(std::ostream& os, const StringIdZeroT& d);
std::ostream& operator<<(std::ostream& os, const StringIdNotZeroT& d);

} // namespace GenericUsbStuff
