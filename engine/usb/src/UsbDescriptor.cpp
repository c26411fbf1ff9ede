/*
 * Reads a device's standard descriptors through UsbC, checks them and keeps them as records for
 * lookup and printing. Build clears the old contents, then fetches device, qualifier, strings and
 * two configurations in turn and passes each answer to the setter that checks and stores it.
 * Strings and configurations are first walked by CheckDescriptorBuffer, so that fixed offsets can
 * be used afterwards. FindBulkEndpoint and the stream operator work on whatever is stored, which
 * after a failed Build may be only a part.
 */
#include "UsbDescriptor.h"

#include <cstring>
#include <new>
#include <sstream>
#include <string>

#include "LogMod.h"
#include "Usb.h"

using namespace GenericUsbStuff;
using KxErrors::KxErrorT;

namespace {

constexpr KxErrorT kInsufficientMemory = static_cast<KxErrorT>(9410);

std::string Dump(const unsigned char* buffer, unsigned length) {
    std::ostringstream os;
    DumpMemory(os, 0, buffer, length, true);
    return os.str();
}

// Goes through the type's own stream operator, so records and error codes can be put into log
// calls as text.
template <typename T> std::string Text(const T& value) {
    std::ostringstream os;
    os << value;
    return os.str();
}

// Copies a record out of received bytes; the caller has checked the size.
template <typename T> T Record(const unsigned char* buffer) {
    T record;
    // Copied and not cast, because a record may start at an odd offset, such as the second
    // endpoint at 25 in a configuration answer.
    std::memcpy(&record, buffer, sizeof(T));
    return record;
}

// A descriptor as far as the buffer holds it; the bytes past its end read
// as zero.
template <typename T> T PartRecord(const unsigned char* buffer, std::size_t available) {
    T record;
    std::memset(&record, 0, sizeof(T));
    // With 5 bytes available for a 9-byte record the last 4 stay zero; a null buffer gives zeros
    // throughout.
    if (buffer) std::memcpy(&record, buffer, available < sizeof(T) ? available : sizeof(T));
    return record;
}

} // namespace

UsbDescriptorC::UsbDescriptorC()
    : m_Device{}, m_DeviceQualifier{}, m_Strings(nullptr),
      m_StringCount(0), m_FullSpeed{}, m_HighSpeed{} {}

UsbDescriptorC::~UsbDescriptorC() {
    Delete();
}

// Puts the object back to its constructed state, with null pointers and a count of 0, so a second
// call or the destructor frees nothing twice.
void UsbDescriptorC::Delete() {
    if (m_Strings) {
        // AddString allocates the strings as byte arrays, so they are freed as such although the
        // table types them as records.
        for (uint32_t i = 0; i < m_StringCount; ++i)
            delete[] reinterpret_cast<uint8_t*>(m_Strings[i]);
        delete[] m_Strings;
    }
    delete[] m_FullSpeed.m_pEndpoints;
    delete[] m_HighSpeed.m_pEndpoints;
    m_Device = {};
    m_DeviceQualifier = {};
    m_Strings = nullptr;
    m_StringCount = 0;
    m_FullSpeed = {};
    m_HighSpeed = {};
}

// Steps from descriptor to descriptor and wants each to have a known type, the right length byte
// and all its bytes inside the buffer. A configuration answer with two endpoints runs through 32,
// 23, 14, 7 and 0 bytes left and passes. Zero bytes pass too, so callers have to test the length
// themselves.
KxErrorT UsbDescriptorC::CheckDescriptorBuffer(const unsigned char* buffer, unsigned short length) {
    static const char* const where = "UsbDescriptorC::CheckDescriptorBuffer()";
    unsigned remaining = buffer ? length : 0;
    const unsigned char* p = buffer;
    for (;;) {
        if (remaining < 2) {
            if (remaining == 0) return KxErrors::e_NoError;
            LogModNS::LogError(where, "Bytes left over", remaining);
            return KxErrors::e_BadDescriptorSize;
        }
        unsigned expected = 0;
        switch (p[1]) {
        case Device:
            expected = 18;
            break;
        case Configuration:
        case Interface:
        case OtherSpeedConfiguration:
            expected = 9;
            break;
        case Endpoint:
            expected = 7;
            break;
        case DeviceQualifier:
            expected = 10;
            break;
        case String:
            // A string has no fixed size, so its own length byte is used once it is even and at
            // least 2. The lower limit also keeps the walk moving: a 0 would hold it here for
            // ever.
            expected = p[0];
            if (expected < 2 || (expected & 1)) {
                LogModNS::LogError(where, "Bad size for String", expected);
                return KxErrors::e_DescriptorStringSizeError;
            }
            break;
        default:
            LogModNS::LogError(where, "Unknown descriptor type", unsigned(p[1]));
            return KxErrors::e_UnknownDescriptorType;
        }
        if (p[0] != expected) {
            LogModNS::LogError(where, "Bad size for", Text(static_cast<DescriptorTypeT>(p[1])));
            return KxErrors::e_BadDescriptorSize;
        }
        // A descriptor that reaches past the bytes received is refused.
        if (expected > remaining) {
            LogModNS::LogError(where, "Descriptor overruns the buffer, bytes left", remaining);
            return KxErrors::e_BadDescriptorSize;
        }
        p += expected;
        remaining -= expected;
    }
}

// m_Device is replaced only after all checks, so a refused buffer leaves the former record in
// place. The length must match exactly; a longer answer is refused too.
KxErrorT UsbDescriptorC::SetDevice(const unsigned char* buffer, unsigned short length) {
    static const char* const where = "UsbDescriptorC::SetDevice()";
    if (length != sizeof(DeviceT) || !buffer) {
        LogModNS::LogError(where, "Wrong buffer length", unsigned(length));
        return KxErrors::e_BadDescriptorSize;
    }
    const DeviceT d = Record<DeviceT>(buffer);
    if (d.bLength != 18) {
        LogModNS::LogError(where, "Bad descriptor length", Text(d));
        return KxErrors::e_BadDescriptorSize;
    }
    if (d.bDescriptorType != Device) {
        LogModNS::LogError(where, "Wrong descriptor type", Text(d));
        return KxErrors::e_BadDescriptorType;
    }
    // There is room for one configuration per speed, so a device with more is refused.
    if (d.bNumConfigurations != 1) {
        LogModNS::LogError(where, "Bad number of configurations", unsigned(d.bNumConfigurations));
        return KxErrors::e_Transport_BadConfigurationCount;
    }
    m_Device = d;
    return KxErrors::e_NoError;
}

// Makes the same checks in the same order as SetDevice, for the 10-byte qualifier record.
KxErrorT UsbDescriptorC::SetDeviceQualifier(const unsigned char* buffer, unsigned short length) {
    static const char* const where = "UsbDescriptorC::SetDeviceQualifier()";
    if (length != sizeof(DeviceQualifierT) || !buffer) {
        LogModNS::LogError(where, "Wrong buffer length", unsigned(length));
        return KxErrors::e_BadDescriptorSize;
    }
    const DeviceQualifierT d = Record<DeviceQualifierT>(buffer);
    if (d.bLength != 10) {
        LogModNS::LogError(where, "Bad descriptor length", Text(d));
        return KxErrors::e_BadDescriptorSize;
    }
    if (d.bDescriptorType != DeviceQualifier) {
        LogModNS::LogError(where, "Wrong descriptor type", Text(d));
        return KxErrors::e_BadDescriptorType;
    }
    if (d.bNumConfigurations != 1) {
        LogModNS::LogError(where, "Bad number of configurations", unsigned(d.bNumConfigurations));
        return KxErrors::e_Transport_BadConfigurationCount;
    }
    m_DeviceQualifier = d;
    return KxErrors::e_NoError;
}

// Expects a configuration (9 bytes), one interface (9) and then nothing but its endpoints (7
// each). Parts are stored as they are accepted, so a later error leaves the earlier ones changed.
KxErrorT UsbDescriptorC::SetConfiguration(const unsigned char* buffer, unsigned short length,
                                          bool highSpeed) {
    static const char* const where = "UsbDescriptorC::SetConfiguration()";
    ConfigurationSetT& set = highSpeed ? m_HighSpeed : m_FullSpeed;
    KxErrorT rc = CheckDescriptorBuffer(buffer, length);
    if (rc) {
        LogModNS::LogError(where, "CheckDescriptorBuffer(): ",
                           Text(rc) + ", Buffer:\n" + Dump(buffer, buffer ? length : 0));
        return rc;
    }
    // The check has walked whole descriptors: a first one exists when
    // length is not 0, and it is 9 bytes when its type is 2 or 7. Mend: an
    // empty answer, or a configuration with nothing after it, is refused as
    // the wrong type where the descriptor it lacks would be read from bytes
    // that were not received.
    if (length < 9 || (buffer[1] != Configuration && buffer[1] != OtherSpeedConfiguration)) {
        LogModNS::LogError(where, "Wrong descriptor type",
                           Text(PartRecord<ConfigurationT>(buffer, length)));
        return KxErrors::e_BadDescriptorType;
    }
    const ConfigurationT configuration = Record<ConfigurationT>(buffer);
    if (configuration.bNumInterfaces != 1) {
        LogModNS::LogError(where, "Bad number of interfaces",
                           unsigned(configuration.bNumInterfaces));
        return KxErrors::e_Transport_BadInterfaceCount;
    }
    set.m_Configuration = configuration;
    // The second descriptor starts at 9, so its type byte is at 10; the length is tested first so
    // that this byte is not read beyond the answer.
    if (length < 18 || buffer[10] != Interface) {
        LogModNS::LogError(where, "Wrong descriptor type",
                           Text(PartRecord<InterfaceT>(buffer + 9, length - 9u)));
        return KxErrors::e_BadDescriptorType;
    }
    set.m_Interface = Record<InterfaceT>(buffer + 9);
    const unsigned endpoints = set.m_Interface.bNumEndpoints;
    // The interface's count has to account for all remaining bytes: a length of 32 leaves 14,
    // which fits 2 endpoints and no other number. The offsets in the loop below rely on this.
    if (length - 18u != 7u * endpoints) {
        LogModNS::LogError(where, "Wrong buffer length for endpoints", unsigned(length - 18u));
        return KxErrors::e_BadDescriptorSize;
    }
    delete[] set.m_pEndpoints;
    // Null from here until a new list exists, so neither the return for 0 endpoints nor a failed
    // allocation leaves a pointer to freed memory.
    set.m_pEndpoints = nullptr;
    if (endpoints == 0) return KxErrors::e_NoError;
    set.m_pEndpoints = new (std::nothrow) EndpointT[endpoints];
    if (!set.m_pEndpoints) {
        LogModNS::LogError(where, "No memory for endpoints", 7u * endpoints);
        return kInsufficientMemory;
    }
    // If a wrong type stops the loop, the entries not reached are zero, and FindBulkEndpoint
    // passes over them because their type bits are not 2.
    std::memset(set.m_pEndpoints, 0, sizeof(EndpointT) * endpoints);
    for (unsigned i = 0; i < endpoints; ++i) {
        const unsigned char* p = buffer + 18 + 7 * i;
        if (p[1] != Endpoint) {
            LogModNS::LogError(where, "Wrong descriptor type", Text(Record<EndpointT>(p)));
            return KxErrors::e_BadDescriptorType;
        }
        set.m_pEndpoints[i] = Record<EndpointT>(p);
    }
    return KxErrors::e_NoError;
}

// Stores a copy of one string under its index, so the caller may reuse its buffer. A string
// already stored there is freed and replaced.
KxErrorT UsbDescriptorC::AddString(const unsigned char* buffer, unsigned short length,
                                   unsigned char index) {
    static const char* const where = "UsbDescriptorC::AddString()";
    KxErrorT rc = CheckDescriptorBuffer(buffer, length);
    if (rc) {
        LogModNS::LogError(where, "CheckDescriptorBuffer(): ",
                           Text(rc) + ", Index=" + std::to_string(index) + ", Buffer:\n" +
                               Dump(buffer, buffer ? length : 0));
        return rc;
    }
    // The walk above would accept several descriptors in a row; matching the first length byte to
    // the total leaves exactly one.
    if (length < 2 || length != buffer[0]) {
        LogModNS::LogError(where, "Bad buffer length", unsigned(length));
        return KxErrors::e_BadDescriptorSize;
    }
    // The table grows to index + 1 entries: index 2 on an empty table makes 3, with 0 and 1 null.
    // The sum is unsigned, so index 255 gives 256 and does not wrap.
    if (!m_Strings || m_StringCount < index + 1u) {
        const unsigned count = index + 1u;
        auto** strings = new (std::nothrow) StringIdNotZeroT*[count];
        if (!strings) {
            LogModNS::LogError(where, "No memory for string pointers",
                               unsigned(count * sizeof(void*)));
            return kInsufficientMemory;
        }
        for (unsigned i = 0; i < count; ++i)
            strings[i] = i < m_StringCount ? m_Strings[i] : nullptr;
        // Only the pointers have moved to the new table, so the strings themselves must not be
        // freed here.
        delete[] m_Strings;
        m_Strings = strings;
        m_StringCount = count;
    }
    delete[] reinterpret_cast<uint8_t*>(m_Strings[index]);
    // Cleared before the allocation, so that a failure leaves an empty entry and not a freed
    // pointer.
    m_Strings[index] = nullptr;
    // Room for the whole record, so that its printer never reads beyond
    // the allocation; the bytes after the descriptor stay zero.
    auto* copy = new (std::nothrow) uint8_t[sizeof(StringIdNotZeroT)];
    if (!copy) {
        LogModNS::LogError(where, "No memory for string", unsigned(length));
        return kInsufficientMemory;
    }
    std::memset(copy, 0, sizeof(StringIdNotZeroT));
    std::memcpy(copy, buffer, length);
    m_Strings[index] = reinterpret_cast<StringIdNotZeroT*>(copy);
    return KxErrors::e_NoError;
}

// The first failure ends the build and keeps what was stored until then; the next call starts
// again with Delete.
KxErrorT UsbDescriptorC::Build(UsbC& usb) {
    static const char* const where = "UsbDescriptorC::Build()";
    Delete();
    unsigned char buffer[256];
    unsigned short length = sizeof buffer;
    KxErrorT rc = usb.GetDescriptor(buffer, length, Device, 1, 0);
    if (rc) {
        LogModNS::LogError(where, "GetDescriptor(,,Device,1)", rc);
        return rc;
    }
    if ((rc = SetDevice(buffer, length))) {
        LogModNS::LogError(where, "SetDevice()", rc);
        return rc;
    }
    // GetDescriptor has left the received count in length, so the room must be set again before
    // each request.
    length = sizeof buffer;
    if ((rc = usb.GetDescriptor(buffer, length, DeviceQualifier, 1, 0))) {
        LogModNS::LogError(where, "GetDescriptor(,,DeviceQualifier,1)", rc);
        return rc;
    }
    if ((rc = SetDeviceQualifier(buffer, length))) {
        LogModNS::LogError(where, "SetDeviceQualifier()", rc);
        return rc;
    }
    // The index is a byte: the walk ends at index 255 at the latest, also
    // for a device that answers every index.
    for (unsigned i = 0; i <= 255; ++i) {
        length = sizeof buffer;
        if ((rc = usb.GetDescriptor(buffer, length, String, static_cast<unsigned char>(i), 0))) {
            LogModNS::LogError(where, "GetDescriptor(,,String,x)", rc);
            return rc;
        }
        // Two bytes are just length and type without text, which is taken as the end of the
        // strings. An error from GetDescriptor is not: it fails the whole build.
        if (length <= 2) break;
        if ((rc = AddString(buffer, length, static_cast<unsigned char>(i)))) {
            LogModNS::LogError(where, "AddString()", rc);
            return rc;
        }
    }
    LogModNS::LogInfo(where, "About to call SetConfiguration()");
    // The Configuration answer is stored as the high-speed set and the other-speed answer below as
    // the full-speed one, which fits a device running at high speed.
    length = sizeof buffer;
    if ((rc = usb.GetDescriptor(buffer, length, Configuration, 1, 0))) {
        LogModNS::LogError(where, "GetDescriptor(,,Configuration,1)", rc);
        return rc;
    }
    if ((rc = SetConfiguration(buffer, length, true))) {
        LogModNS::LogError(where, "SetConfiguration(,,HighSpeed)", rc);
        return rc;
    }
    length = sizeof buffer;
    if ((rc = usb.GetDescriptor(buffer, length, OtherSpeedConfiguration, 1, 0))) {
        LogModNS::LogError(where, "GetDescriptor(,,OtherSpeedConfiguration,1)", rc);
        return rc;
    }
    if ((rc = SetConfiguration(buffer, length, false))) {
        LogModNS::LogError(where, "SetConfiguration(,,!HighSpeed)", rc);
        return rc;
    }
    return KxErrors::e_NoError;
}

// Takes the first endpoint that is bulk, with the low two attribute bits equal to 2, and whose
// address bit 7 matches the direction: 0x81 gives 1, 0x02 gives 0. A speed other than HighSpeed
// selects the full-speed set. When nothing fits, out is left unchanged.
KxErrorT UsbDescriptorC::FindBulkEndpoint(EndpointT& out, const SpeedT& speed,
                                          const DirectionT& direction) const {
    const ConfigurationSetT& set = speed == HighSpeed ? m_HighSpeed : m_FullSpeed;
    if (set.m_pEndpoints) {
        for (unsigned i = 0; i < set.m_Interface.bNumEndpoints; ++i) {
            const EndpointT& e = set.m_pEndpoints[i];
            if ((e.bmAttributes & 3) == 2 && ((e.bEndpointAddress >> 7) & 1) == (direction & 1)) {
                out = e;
                return KxErrors::e_NoError;
            }
        }
    }
    LogModNS::LogWarning("UsbDescriptorC::FindBulkEndpoint()", "Did not find a suitable endpoint");
    return KxErrors::e_Transport_NoSuitableEndpoint;
}

std::ostream& operator<<(std::ostream& os, const UsbDescriptorC& d) {
    os << "Device: " << d.m_Device << std::endl;
    os << "DeviceQualifier: " << d.m_DeviceQualifier;
    // Entry 0 holds language codes and not text, so it is printed through a record type of its
    // own.
    for (uint32_t i = 0; i < d.m_StringCount; ++i) {
        os << std::endl << "String[" << i << "]=";
        // Mend: an entry left empty by a failed string (no memory) is named,
        // not read through a null pointer.
        if (!d.m_Strings[i])
            os << "(none)";
        else if (i == 0)
            os << *reinterpret_cast<const StringIdZeroT*>(d.m_Strings[i]);
        else
            os << *d.m_Strings[i];
    }
    for (const auto* set : {&d.m_FullSpeed, &d.m_HighSpeed}) {
        os << std::endl
           << (set == &d.m_FullSpeed ? "FullSpeedConfiguration: " : "HighSpeedConfiguration: ")
           << set->m_Configuration << std::endl
           << '\t' << set->m_Interface;
        // The interface may name endpoints while the list is null, for instance after a failed
        // allocation, so the pointer is tested before the count is used.
        if (set->m_pEndpoints)
            for (unsigned i = 0; i < set->m_Interface.bNumEndpoints; ++i)
                os << std::endl << set->m_pEndpoints[i];
    }
    return os;
}
