#pragma once
// BrakkaControlObjectC: the base of every engine control object. A
// BasicControlObjectC that talks through the engine USB transport and owns
// a window of the controller board's EEPROM.
#include <cstdint>

#include "BrakkaEeprom.h"
#include "BrakkaUsb.h"
#include "Buslink.h"
#include "KxErrors.h"

class BrakkaControlObjectC : public BasicControlObjectC {
public:
    ~BrakkaControlObjectC() override;

    // The caller frees the buffer with delete[].
    KxErrors::KxErrorT GetEeprom(unsigned char*& buffer, int whole, uint32_t offset,
                                 uint32_t length, void* event, unsigned long timeOutMS) override;
    KxErrors::KxErrorT SetEeprom(const unsigned char* data, uint32_t offset, uint32_t length,
                                 void* event, unsigned long timeOutMS) override;
    int HasEEprom() override { return EEPromLength() > 0 ? 1 : 0; }
    operator BasicEepromC*() override { return &m_Eeprom; }
    operator BasicEepromC&() override { return m_Eeprom; }
    uint32_t EEPromLength() const { return m_Eeprom.EEPromLength(); }

    BrakkaUsbC& GetBrakkaTransport() const { return m_rTransport; }

protected:
    BrakkaControlObjectC(BrakkaUsbC& transport, uint32_t eepromStart, uint32_t eepromLength,
                         const char* name, const char* hardwareLocationName);

    // Writes the bytes from the first to the last that differ.
    KxErrors::KxErrorT WriteDifference(uint32_t offset, const unsigned char* oldData,
                                       const unsigned char* newData, uint32_t length);

    BrakkaEepromC m_Eeprom;
    BrakkaUsbC& m_rTransport;
};
