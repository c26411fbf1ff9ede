/*
 * Reads two temperatures from the status page of the Cypress chip over the engine's USB transport,
 * and converts enumerators to and from text. KxBrakkaThermometersC binds its thermometer to the
 * transport when it is constructed; GetTemperatures then asks GetReading for each value, and
 * ReportTemperatures logs the pair. Outputs should be used only after e_NoError.
 */
#include "Thermometers.h"

#include <cstring>
#include <sstream>

#include "BrakkaUsb.h"
#include "ControlObjectProvider.h"
#include "LogMod.h"

using KxErrors::KxErrorT;
using namespace KxErrors;

namespace {
const char* const kLocationNames[] = {"l_Cypress"};
// The position is the enumerator's value: the stream operator indexes with it and Unmap casts the
// index back, so the order must follow ReadingTypeT.
const char* const kReadingTypeNames[] = {"rt_IPL", "rt_Now"};
} // namespace

std::ostream& operator<<(std::ostream& os, const BrakkaThermometerC::LocationT& v) {
    if (v == BrakkaThermometerC::l_Cypress) return os << kLocationNames[0];
    return os << "Unknown (BrakkaThermometerC::LocationT)" << static_cast<int>(v);
}

std::ostream& operator<<(std::ostream& os, const BrakkaThermometerC::ReadingTypeT& v) {
    // Keeps a value outside the enumeration from indexing past the two names.
    if (v == BrakkaThermometerC::rt_IPL || v == BrakkaThermometerC::rt_Now)
        return os << kReadingTypeNames[v];
    return os << "Unknown (BrakkaThermometerC::ReadingTypeT)" << static_cast<int>(v);
}

bool Unmap(const char* name, BrakkaThermometerC::LocationT& value) {
    if (name && std::strcmp(name, kLocationNames[0]) == 0) {
        value = BrakkaThermometerC::l_Cypress;
        return true;
    }
    return false;
}

bool Unmap(const char* name, BrakkaThermometerC::ReadingTypeT& value) {
    // A null name ends the loop before the first strcmp, giving false with value untouched.
    for (int i = 0; i < 2 && name; ++i)
        if (std::strcmp(name, kReadingTypeNames[i]) == 0) {
            value = static_cast<BrakkaThermometerC::ReadingTypeT>(i);
            return true;
        }
    return false;
}

KxErrorT BrakkaThermometerC::GetReading(LocationT location, ReadingTypeT type, double& celsius) {
    static const char fn[] = "BrakkaThermometerC::GetReading()";
    if (location != l_Cypress) {
        LogModNS::LogError(fn, "Unknown location for thermometer", static_cast<int>(location));
        return e_BadLocation;
    }
    // Must come before the read: the offset choice below would take any other type as rt_Now.
    if (type != rt_IPL && type != rt_Now) {
        LogModNS::LogError(fn, "Bad reading type for Cypress", static_cast<int>(type));
        return e_BadReadingType;
    }
    // A provider without the engine's USB transport has no chip to read:
    // refused rather than read through a null transport.
    if (!m_pTransport) return e_NullObjectProvided;
    BrakkaUsbStuff::CypressStatusPageT page{};
    if (const KxErrorT r = m_pTransport->GetCypressStatusPage(page)) {
        LogModNS::LogError(fn, "GetCypressStatusPage()", r);
        return r;
    }
    // The word is signed and counts half degrees: 47 gives 23.5, and 0xFFF6 becomes -10, so -5.0.
    const auto raw = static_cast<int16_t>(page.U16(type == rt_IPL ? 15 : 37));
    const double value = raw * 0.5;
    // Refuses values below absolute zero without touching celsius: raw -546 (-273.0) passes, -547
    // (-273.5) does not.
    if (value < -273.15) return e_BadTemperature;
    celsius = value;
    return e_NoError;
}

KxErrorT BasicThermometersC::ReportTemperatures(void* hEvent) {
    static const char fn[] = "BasicThermometersC::ReportTemperatures(): ";
    double start = 0.0, now = 0.0;
    const KxErrorT r = GetTemperatures(start, now, hEvent, 0);
    if (r) {
        LogModNS::LogError(fn, "failed", r);
        return r;
    }
    std::ostringstream text;
    text << " temperature IPL = " << start << " Deg C."
         << " temperature NOW = " << now << " Deg C.";
    LogModNS::LogInfoAlways(fn, text.str().c_str());
    return e_NoError;
}

// A transport of another type casts to null, which GetReading refuses with e_NullObjectProvided.
KxBrakkaThermometersC::KxBrakkaThermometersC(ZADControlObjectProviderC& provider)
    : BasicThermometersC(provider),
      m_Thermometer(provider.GetTransport() ? dynamic_cast<BrakkaUsbC*>(provider.GetTransport())
                                            : nullptr) {}

KxErrorT KxBrakkaThermometersC::CanReadTemperatures(void*, int& can, unsigned long) {
    // Answers without asking the chip; a missing transport shows only when a reading is taken.
    can = 1;
    return e_NoError;
}

KxErrorT KxBrakkaThermometersC::GetTemperatures(double& atStart, double& now, void*,
                                                unsigned long) {
    // Both readings are tried even if the first fails, so now may be valid beside an error. The
    // first error takes precedence.
    const KxErrorT first = m_Thermometer.GetReading(BrakkaThermometerC::l_Cypress,
                                                    BrakkaThermometerC::rt_IPL, atStart);
    const KxErrorT second =
        m_Thermometer.GetReading(BrakkaThermometerC::l_Cypress, BrakkaThermometerC::rt_Now, now);
    return first ? first : second;
}

KxErrorT KxBrakkaThermometersC::GetSoftwareVersion(unsigned char& version, void*, unsigned long) {
    version = 1;
    return e_NoError;
}
