/*
 * Gives a control object access to one EEPROM region through m_Eeprom, which is built over the
 * same transport with a start and a length. Reads allocate the buffer they hand back, while writes
 * pass the caller's bytes on. WriteDifference first narrows a change to the span that differs and
 * then goes through SetEeprom. Failures are logged here and returned as error codes.
 */
#include "BrakkaControlObject.h"

#include <new>

#include "LogMod.h"

using KxErrors::KxErrorT;

BrakkaControlObjectC::BrakkaControlObjectC(BrakkaUsbC& transport, uint32_t eepromStart,
                                           uint32_t eepromLength, const char* name,
                                           const char* hardwareLocationName)
    : BasicControlObjectC(transport, name, hardwareLocationName),
      m_Eeprom(transport, name, eepromStart, eepromLength), m_rTransport(transport) {
    const KxErrorT rc = BuslinkC::IsValidTransport(
        transport, "BrakkaControlObjectC::BrakkaControlObjectC()", RUNTIME_CLASS(UsbC));
    if (rc)
        LogModNS::LogError("BrakkaControlObjectC::BrakkaControlObjectC()", "Invalid transport", rc);
}

BrakkaControlObjectC::~BrakkaControlObjectC() = default;

// On success the caller owns the array and must release it with delete[]; on failure buffer is
// null. With whole set, offset and length are ignored and the read covers EEPromLength() bytes
// from 0.
KxErrorT BrakkaControlObjectC::GetEeprom(unsigned char*& buffer, int whole, uint32_t offset,
                                         uint32_t length, void* event, unsigned long) {
    static const char* const where = "BrakkaControlObjectC::GetEeprom()";
    LogModNS::ReportUntestedOnce([] {}, __FILE__, __LINE__);
    const uint32_t size = whole ? EEPromLength() : length;
    // A size of 0 still allocates one byte, so the result can be told apart from a failed
    // allocation by the null test alone.
    buffer = new (std::nothrow) unsigned char[size ? size : 1];
    if (!buffer) {
        LogModNS::LogError(where, "No memory", size);
        return static_cast<KxErrorT>(9410);
    }
    const KxErrorT rc = m_Eeprom.Read(whole ? 0 : offset, buffer, size, event);
    if (rc) {
        LogModNS::LogError(where, "Read()", rc);
        delete[] buffer;
        buffer = nullptr;
    }
    return rc;
}

KxErrorT BrakkaControlObjectC::SetEeprom(const unsigned char* data, uint32_t offset,
                                         uint32_t length, void* event, unsigned long) {
    LogModNS::ReportUntestedOnce([] {}, __FILE__, __LINE__);
    const KxErrorT rc = m_Eeprom.Write(offset, data, length, event);
    if (rc) LogModNS::LogError("BrakkaControlObjectC::SetEeprom()", "Write()", rc);
    return rc;
}

// Makes one contiguous write from the first differing byte to the last, equal bytes between them
// included. With length 10 and differences at 3 and 6, SetEeprom gets offset + 3 and 4 bytes.
KxErrorT BrakkaControlObjectC::WriteDifference(uint32_t offset, const unsigned char* oldData,
                                               const unsigned char* newData, uint32_t length) {
    uint32_t first = 0;
    while (first < length && oldData[first] == newData[first])
        ++first;
    // Equal buffers and a length of 0 both end here without a write, which also keeps length - 1
    // below from wrapping.
    if (first == length) return KxErrors::e_NoError;
    uint32_t last = length - 1;
    while (last > first && oldData[last] == newData[last])
        --last;
    const KxErrorT rc =
        SetEeprom(newData + first, offset + first, last - first + 1, nullptr, 0xFFFFFFFFul);
    if (rc) LogModNS::LogError("BrakkaControlObjectC::WriteDifference()", "SetEeprom()", rc);
    return rc;
}
