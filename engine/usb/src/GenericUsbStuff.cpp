/*
 * Turns USB requests, request types, version numbers and descriptors into readable text on a
 * stream, and looks up request codes by name. Two constant tables of values and names feed the Map
 * overloads, which the request printers try first before falling back to a number. The descriptor
 * printers share one pattern: SaveFlags guards the stream, decimal is selected, Begin writes the
 * length and type, and the remaining fields follow. Decimal has to be selected before Begin,
 * because Begin prints in whatever base the stream is using. Nothing is remembered between calls.
 */
#include "GenericUsbStuff.h"

#include <cstring>
#include <iomanip>
#include <ios>

namespace {

// Restores the stream's flags and fill when the scope ends, so printers can switch to hex and
// return early without leaking that into the caller's output. The stream is held by reference and
// must outlive the guard. Width and precision are not saved.
struct SaveFlags {
    explicit SaveFlags(std::ostream& os) : m_os(os), m_flags(os.flags()), m_fill(os.fill()) {}
    ~SaveFlags() {
        m_os.flags(m_flags);
        m_os.fill(m_fill);
    }
    std::ostream& m_os;
    std::ios::fmtflags m_flags;
    char m_fill;
};

struct NameT {
    int32_t value;
    const char* name;
};

const NameT kRequestNames[] = {
    {0, "SC_GET_STATUS"},     {1, "SC_CLEAR_FEATURE"},     {2, "SC_RESERVED"},
    {3, "SC_SET_FEATURE"},    {5, "SC_SET_ADDRESS"},       {6, "SC_GET_DESCRIPTOR"},
    {7, "SC_SET_DESCRIPTOR"}, {8, "SC_GET_CONFIGURATION"}, {9, "SC_SET_CONFIGURATION"},
    {10, "SC_GET_INTERFACE"}, {11, "SC_SET_INTERFACE"},    {12, "SC_SYNC_FRAME"},
};
// The first twelve entries repeat the codes of the table above with a "gr_" prefix; the rest lie
// at 0xA0 and up.
const NameT kGenericNames[] = {
    {0, "gr_SC_GET_STATUS"},
    {1, "gr_SC_CLEAR_FEATURE"},
    {2, "gr_SC_RESERVED"},
    {3, "gr_SC_SET_FEATURE"},
    {5, "gr_SC_SET_ADDRESS"},
    {6, "gr_SC_GET_DESCRIPTOR"},
    {7, "gr_SC_SET_DESCRIPTOR"},
    {8, "gr_SC_GET_CONFIGURATION"},
    {9, "gr_SC_SET_CONFIGURATION"},
    {10, "gr_SC_GET_INTERFACE"},
    {11, "gr_SC_SET_INTERFACE"},
    {12, "gr_SC_SYNC_FRAME"},
    {0xA0, "gr_VR_ANCHOR_LOAD_INTERNAL"},
    {0xA2, "gr_VR_EEPROM"},
    {0xB0, "gr_BRAKKA_PARAMS"},
    {0xB2, "gr_BRAKKA_EEPROM"},
};

template <std::size_t N> const char* MapIn(const NameT (&table)[N], int32_t value) {
    // The test comes before the decrement, so the unsigned index runs from N-1 down to 0 without
    // wrapping. If a value were listed twice, the later entry would win. The returned text is a
    // string literal, so the caller must not free it.
    for (std::size_t i = N; i-- > 0;)
        if (table[i].value == value) return table[i].name;
    return nullptr;
}

template <typename E> bool UnmapIn(const char* name, E& value) {
    // Mend: no name matches a null name; it is not compared.
    if (!name) return false;
    for (int32_t v = 0;; ++v) {
        // E selects the Map overload, and with it the table that is searched.
        const char* n = GenericUsbStuff::Map(static_cast<E>(v));
        if (!n) return false;
        if (std::strcmp(n, name) == 0) {
            // The output is written only on a match, so a failed lookup leaves the caller's value
            // as it was.
            value = static_cast<E>(v);
            return true;
        }
    }
}

void Begin(std::ostream& os, uint8_t length, uint8_t type) {
    // A uint8_t sent to a stream prints as a character, so byte fields are widened to unsigned
    // first. The printers below do the same for that reason.
    os << "bLength=" << unsigned(length) << ", "
       << static_cast<GenericUsbStuff::DescriptorTypeT>(type);
}

// Serves both configuration layouts, which differ only in the type byte they should carry. A
// mismatch is flagged right after the type name and the fields are still printed: with 2 wanted
// and 7 found, the text reads "OtherSpeedConfiguration!!!".
void PrintConfiguration(std::ostream& os, const GenericUsbStuff::ConfigurationT& d,
                        uint8_t wantedType) {
    SaveFlags save(os);
    os << std::dec;
    Begin(os, d.bLength, d.bDescriptorType);
    if (d.bDescriptorType != wantedType) os << "!!!";
    os << ", wTotalLength=" << unsigned(d.wTotalLength)
       << ", bNumInterfaces=" << unsigned(d.bNumInterfaces)
       << ", bConfigurationValue=" << unsigned(d.bConfigurationValue)
       << ", iConfiguration=" << unsigned(d.iConfiguration)
       << ", bmAttributes=" << unsigned(d.bmAttributes) << ", MaxPower=" << unsigned(d.MaxPower);
}

} // namespace

// DumpMemory is the engine library's memory dump (MemoryDump.h).

namespace GenericUsbStuff {

const char* Map(const bRequestT& value) {
    return MapIn(kRequestNames, value);
}
const char* Map(const GenericRequestT& value) {
    return MapIn(kGenericNames, value);
}
bool Unmap(const char* name, bRequestT& value) {
    return UnmapIn(name, value);
}
bool Unmap(const char* name, GenericRequestT& value) {
    return UnmapIn(name, value);
}

std::ostream& operator<<(std::ostream& os, const DescriptorTypeT& type) {
    static const char* const names[] = {
        "Device",          "Configuration",           "String",        "Interface", "Endpoint",
        "DeviceQualifier", "OtherSpeedConfiguration", "InterfacePower"};
    // Types count from 1 and the array from 0, so type 4 prints names[3], "Interface". Type 9
    // falls through and prints "DescriptorTypeT(9) unknown".
    if (type >= 1 && type <= 8) return os << names[type - 1];
    SaveFlags save(os);
    return os << "DescriptorTypeT(" << std::dec << static_cast<int32_t>(type) << ") unknown";
}

// A named code changes no stream flags, so the guard is needed only on the fallback path. Code 13
// has no table entry and prints "Unknown (GenericUsbStuff::bRequestT)13".
std::ostream& operator<<(std::ostream& os, const bRequestT& request) {
    if (const char* name = Map(request)) return os << name;
    SaveFlags save(os);
    return os << "Unknown (GenericUsbStuff::bRequestT)" << std::dec
              << static_cast<int32_t>(request);
}

std::ostream& operator<<(std::ostream& os, const GenericRequestT& request) {
    if (const char* name = Map(request)) return os << name;
    SaveFlags save(os);
    return os << "Unknown (GenericUsbStuff::GenericRequestT)" << std::dec
              << static_cast<int32_t>(request);
}

std::ostream& operator<<(std::ostream& os, const bmRequestTypeC& type) {
    SaveFlags save(os);
    os << (type.Direction() == In ? "{In" : "{Out");
    switch (type.RequestType()) {
    case Standard:
        os << ", Standard";
        break;
    case Class:
        os << ", SpecificUsbClass";
        break;
    case Vendor:
        os << ", VendorSpecific";
        break;
    default:
        os << ", RequestType=" << std::hex << static_cast<int>(type.RequestType());
        break;
    }
    // Each recipient text carries the closing brace, so the output is complete whichever one is
    // chosen, as in "{In, Standard, Device}". The mask below keeps the index within these four
    // strings.
    static const char* const recipients[] = {", Device}", ", SpecificInterface}", ", Endpoint}",
                                             ", Other}"};
    return os << recipients[type.Recipient() & 3];
}

// Each group of four bits becomes one digit, with the point after the second: 0x1234 prints
// "12.34", and 0x0210 prints "2.10" because a zero leading digit is dropped. Three common versions
// get a shorter form. Digits go out as characters, so the stream's base has no effect here and
// needs no guard.
std::ostream& operator<<(std::ostream& os, const BcdVersionNumberC& bcd) {
    const unsigned v = static_cast<unsigned short>(bcd);
    if (v == 0x0100) return os << "1.0";
    if (v == 0x0110) return os << "1.1";
    if (v == 0x0200) return os << "2.0";
    static const char digits[] = "0123456789ABCDEF";
    if ((v >> 12) & 15) os << digits[(v >> 12) & 15];
    return os << digits[(v >> 8) & 15] << '.' << digits[(v >> 4) & 15] << digits[v & 15];
}

// The vendor, product and string index fields are in hex without a prefix, while the others are
// decimal. A product id of 0x0010 therefore appears as "10". Each hex field is followed by a
// switch back to decimal, so a new field added between them must keep that pairing.
std::ostream& operator<<(std::ostream& os, const DeviceT& d) {
    SaveFlags save(os);
    os << std::dec;
    Begin(os, d.bLength, d.bDescriptorType);
    os << ", bcdUSB=" << BcdVersionNumberC(d.bcdUSB)
       << ", bDeviceClass=" << unsigned(d.bDeviceClass)
       << ", bDeviceSubclass=" << unsigned(d.bDeviceSubClass)
       << ", bDeviceProtocol=" << unsigned(d.bDeviceProtocol)
       << ", bMaxPacketSize=" << unsigned(d.bMaxPacketSize0) << ", idVendor=" << std::hex
       << unsigned(d.idVendor) << std::dec << ", idProduct=" << std::hex << unsigned(d.idProduct)
       << std::dec << ", bcdDevice=" << BcdVersionNumberC(d.bcdDevice)
       << ", iManufacturer=" << std::hex << unsigned(d.iManufacturer) << std::dec
       << ", iProduct=" << std::hex << unsigned(d.iProduct) << std::dec
       << ", iSerialNumber=" << std::hex << unsigned(d.iSerialNumber) << std::dec
       << ", bNumConfigurations=" << unsigned(d.bNumConfigurations);
    return os;
}

std::ostream& operator<<(std::ostream& os, const DeviceQualifierT& d) {
    SaveFlags save(os);
    os << std::dec;
    Begin(os, d.bLength, d.bDescriptorType);
    os << ", bcdUSB=" << BcdVersionNumberC(d.bcdUSB)
       << ", bDeviceClass=" << unsigned(d.bDeviceClass)
       << ", bDeviceSubclass=" << unsigned(d.bDeviceSubClass)
       << ", bDeviceProtocol=" << unsigned(d.bDeviceProtocol)
       << ", bMaxPacketSize=" << unsigned(d.bMaxPacketSize0)
       << ", bNumConfigurations=" << unsigned(d.bNumConfigurations);
    return os;
}

std::ostream& operator<<(std::ostream& os, const ConfigurationT& d) {
    PrintConfiguration(os, d, Configuration);
    return os;
}

std::ostream& operator<<(std::ostream& os, const OtherSpeedConfigurationT& d) {
    PrintConfiguration(os, d, OtherSpeedConfiguration);
    return os;
}

std::ostream& operator<<(std::ostream& os, const InterfaceT& d) {
    SaveFlags save(os);
    os << std::dec;
    Begin(os, d.bLength, d.bDescriptorType);
    os << ", bInterfaceNumber=" << unsigned(d.bInterfaceNumber)
       << ", bAlternateSetting=" << unsigned(d.bAlternateSetting)
       << ", bNumEndpoints=" << unsigned(d.bNumEndpoints)
       << ", bInterfaceClass=" << unsigned(d.bInterfaceClass)
       << ", bInterfaceSubclass=" << unsigned(d.bInterfaceSubClass)
       << ", bInterfaceProtocol=" << unsigned(d.bInterfaceProtocol)
       << ", iInterface=" << unsigned(d.iInterface);
    return os;
}

std::ostream& operator<<(std::ostream& os, const EndpointT& d) {
    SaveFlags save(os);
    os << std::dec;
    Begin(os, d.bLength, d.bDescriptorType);
    // The address is in hex because it packs a direction bit above the endpoint number: "81" is IN
    // endpoint 1.
    os << ", bEndpointAddress=" << std::hex << unsigned(d.bEndpointAddress) << std::dec
       << ", bmAttributes=" << std::hex << unsigned(d.bmAttributes) << std::dec
       << ", wMaxPacketSize=" << unsigned(d.wMaxPacketSize)
       << ", bInterval=" << unsigned(d.bInterval);
    return os;
}

// The length byte covers the two header bytes plus the two-byte ids, so 4 means one id and 6 means
// two. The ids are read from the memory following the header, so the caller must supply bLength
// readable bytes from the start of d.
std::ostream& operator<<(std::ostream& os, const StringIdZeroT& d) {
    SaveFlags save(os);
    os << std::dec;
    Begin(os, d.bLength, d.bDescriptorType);
    os << " (id==0): ";
    // Lengths below 2 would wrap the unsigned subtraction below, and an odd length would split an
    // id.
    if (d.bLength < 2 || (d.bLength & 1)) return os << "!!! bad length";
    const unsigned n = (d.bLength - 2u) / 2u;
    for (unsigned i = 0; i < n; ++i) {
        uint16_t id;
        // Copying bytes avoids an unaligned 16-bit read, since the descriptor may sit at any
        // address in a buffer.
        std::memcpy(&id, reinterpret_cast<const uint8_t*>(&d) + 2 + 2 * i, 2);
        if (i) os << ", ";
        os << std::hex << unsigned(id);
    }
    return os;
}

// Uses the same length rules and memory layout as the id zero printer, with 16-bit characters in
// place of ids.
std::ostream& operator<<(std::ostream& os, const StringIdNotZeroT& d) {
    SaveFlags save(os);
    os << std::dec;
    Begin(os, d.bLength, d.bDescriptorType);
    os << " (id!=0): ";
    if (d.bLength < 2 || (d.bLength & 1)) return os << "!!! bad length";
    const unsigned n = (d.bLength - 2u) / 2u;
    for (unsigned i = 0; i < n; ++i) {
        uint16_t c;
        std::memcpy(&c, reinterpret_cast<const uint8_t*>(&d) + 2 + 2 * i, 2);
        // Codes below 256 go out as one character. Others are shown as four hex digits in angle
        // brackets, so 0x20AC prints "<20ac>". The width applies to one output only, but the fill
        // stays set until the guard restores it.
        if (c < 256)
            os << static_cast<char>(c);
        else
            os << '<' << std::hex << std::setw(4) << std::setfill('0') << unsigned(c) << '>'
               << std::dec;
    }
    return os;
}

} // namespace GenericUsbStuff
