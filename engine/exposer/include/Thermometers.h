#pragma once
// The thermometers of the engine: the controller chip's temperature at its
// start (IPL) and now, read from the chip-status page in 0.5 degree units.
//
// BasicThermometersC is the abstract interface the exposer asks;
// KxBrakkaThermometersC answers it over the provider's USB transport through
// one BrakkaThermometerC (the transport is not owned).
#include <cstdint>
#include <ostream>

#include "KxErrors.h"

class BrakkaUsbC;
class ZADControlObjectProviderC;

class BrakkaThermometerC {
public:
    enum LocationT : int32_t { l_Cypress = 0 };
    enum ReadingTypeT : int32_t { rt_IPL = 0, rt_Now = 1 };

    // A null transport gives 2100 for every reading.
    explicit BrakkaThermometerC(BrakkaUsbC* transport) : m_pTransport(transport) {}

    // 20534 for another location, 20533 for another reading type, the page
    // read's error, 20532 below -273.15 degrees (celsius untouched).
    KxErrors::KxErrorT GetReading(LocationT location, ReadingTypeT type, double& celsius);

private:
    BrakkaUsbC* m_pTransport;
};

std::ostream& operator<<(std::ostream& os, const BrakkaThermometerC::LocationT& v);
std::ostream& operator<<(std::ostream& os, const BrakkaThermometerC::ReadingTypeT& v);
bool Unmap(const char* name, BrakkaThermometerC::LocationT& value);
bool Unmap(const char* name, BrakkaThermometerC::ReadingTypeT& value);

class BasicThermometersC {
public:
    explicit BasicThermometersC(ZADControlObjectProviderC& provider) : m_Provider(provider) {}
    BasicThermometersC(const BasicThermometersC&) = delete;
    BasicThermometersC& operator=(const BasicThermometersC&) = delete;

    virtual KxErrors::KxErrorT CanReadTemperatures(void* hEvent, int& can,
                                                   unsigned long timeOutMS) = 0;
    virtual KxErrors::KxErrorT GetTemperatures(double& atStart, double& now, void* hEvent,
                                               unsigned long timeOutMS) = 0;
    virtual KxErrors::KxErrorT GetSoftwareVersion(unsigned char& version, void* hEvent,
                                                  unsigned long timeOutMS) = 0;
    virtual ~BasicThermometersC() = default;

    // Logs both temperatures (always) or the failure, and gives the result.
    KxErrors::KxErrorT ReportTemperatures(void* hEvent);

protected:
    ZADControlObjectProviderC& m_Provider;
};

class KxBrakkaThermometersC : public BasicThermometersC {
public:
    explicit KxBrakkaThermometersC(ZADControlObjectProviderC& provider);
    ~KxBrakkaThermometersC() override = default;

    KxErrors::KxErrorT CanReadTemperatures(void* hEvent, int& can,
                                           unsigned long timeOutMS) override;
    // Both readings are tried; the first failure is given.
    KxErrors::KxErrorT GetTemperatures(double& atStart, double& now, void* hEvent,
                                       unsigned long timeOutMS) override;
    KxErrors::KxErrorT GetSoftwareVersion(unsigned char& version, void* hEvent,
                                          unsigned long timeOutMS) override;

private:
    BrakkaThermometerC m_Thermometer;
};
