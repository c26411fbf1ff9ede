/*
 * Holds the data of one plate and converts between lengths and pixel counts for a machine's
 * resolutions. KxPlateC keeps its name and calibration in fixed arrays, which the constructor
 * fills through the same two setters that callers use. MachineTransformC works on a pixel table
 * and a line table handed in by its caller, together with a current index. SetResolution() chooses
 * that index, and the pixel and length conversions then read the entry at it through GetPPMetre().
 */
#include "KxPlate.h"

#include <cstring>

namespace {
constexpr KxErrors::KxErrorT e_ResolutionOutsideValidRange = KxErrors::KxErrorT(578);
constexpr KxErrors::KxErrorT e_NullObjectProvided = KxErrors::KxErrorT(2100);
// The double nearest to 1/25.4: dots per inch to dots per millimetre.
constexpr double kInchesPerMM = 0.03937007874015748;
} // namespace

// The members are cleared so that a plate made this way copies cleanly.
KxPlateC::KxPlateC()
    : m_Name{}, m_dHeight(0), m_dWidth(0), m_bPositive(0), m_PowerType(PERCENT), m_dLaserPower(0),
      m_nThickness(0), m_Calibration{}, m_nCassette(0) {}

// The setters' results are dropped here: a name or calibration that does not fit leaves its array
// empty, and the plate is built all the same.
KxPlateC::KxPlateC(const char* name, double height, double width, uint16_t thickness, int positive,
                   double laserPower, PowerTypeT powerType, const char* calibration,
                   uint16_t cassette)
    : m_Name{}, m_dHeight(height), m_dWidth(width), m_bPositive(positive), m_PowerType(powerType),
      m_dLaserPower(laserPower), m_nThickness(thickness), m_Calibration{}, m_nCassette(cassette) {
    (void)SetName(name);
    (void)SetCalibration(calibration);
}

KxPlateC::KxPlateC(const KxPlateC& other) : KxNodeC<KxPlateC>() {
    *this = other;
    // Assignment leaves the list links alone, so a plate assigned to keeps its own place in a
    // list. Only this constructor takes over the links, which is why they are copied apart from
    // the rest.
    m_pNext = other.m_pNext;
    m_pPrev = other.m_pPrev;
}

KxPlateC& KxPlateC::operator=(const KxPlateC& other) {
    if (this == &other) return *this;
    std::memcpy(m_Name, other.m_Name, sizeof m_Name);
    m_dHeight = other.m_dHeight;
    m_dWidth = other.m_dWidth;
    m_bPositive = other.m_bPositive;
    m_PowerType = other.m_PowerType;
    m_dLaserPower = other.m_dLaserPower;
    m_nThickness = other.m_nThickness;
    std::memcpy(m_Calibration, other.m_Calibration, sizeof m_Calibration);
    m_nCassette = other.m_nCassette;
    return *this;
}

// A name must leave room for its terminator, hence ">=". Both checks come before the array is
// cleared, so a refused name leaves the old one in place.
KxErrors::KxErrorT KxPlateC::SetName(const char* name) {
    if (!name) return e_NullObjectProvided;
    const size_t length = std::strlen(name);
    if (length >= sizeof m_Name) return KxErrors::e_BadCommandLineArguments;
    std::memset(m_Name, 0, sizeof m_Name);
    std::memcpy(m_Name, name, length);
    return KxErrors::e_NoError;
}

// Unlike SetName(), null is accepted here and clears the calibration.
KxErrors::KxErrorT KxPlateC::SetCalibration(const char* calibration) {
    const size_t length = calibration ? std::strlen(calibration) : 0;
    if (length >= sizeof m_Calibration) return KxErrors::e_BadCommandLineArguments;
    std::memset(m_Calibration, 0, sizeof m_Calibration);
    if (calibration) std::memcpy(m_Calibration, calibration, length);
    return KxErrors::e_NoError;
}

MachineTransformC::MachineTransformC(const double* pixelTable, const double* lineTable,
                                     unsigned count)
    : m_nCount(count), m_pPixelRes(pixelTable), m_pLineRes(lineTable) {}

// The current index is not reset, so it must be valid for the new tables too, or be chosen again.
KxErrors::KxErrorT MachineTransformC::Set(const double* pixelTable, const double* lineTable,
                                          unsigned count) {
    m_pPixelRes = pixelTable;
    m_pLineRes = lineTable;
    m_nCount = count;
    return KxErrors::e_NoError;
}

// The index is not checked against the count; it must lie below it, since GetResolution() reads
// the table straight at it.
KxErrors::KxErrorT MachineTransformC::SetResolution(unsigned index) {
    m_nCurrent = index;
    return KxErrors::e_NoError;
}

// The match is exact, so dpi must be the very value held in the table. Without a match, or without
// a table, the current index stays as it was.
KxErrors::KxErrorT MachineTransformC::SetResolution(double dpi, int direction) {
    const double* table = Table(direction);
    for (unsigned i = 0; table && i < m_nCount; ++i) {
        if (table[i] == dpi) {
            m_nCurrent = i;
            return KxErrors::e_NoError;
        }
    }
    return e_ResolutionOutsideValidRange;
}

double MachineTransformC::GetResolution(int direction) const {
    return Table(direction)[m_nCurrent];
}

double MachineTransformC::GetResolution(unsigned index, int direction) const {
    return Table(direction)[index];
}

double MachineTransformC::GetPPMetre(int direction) const {
    return GetResolution(direction) * 1000.0 * kInchesPerMM;
}

double MachineTransformC::GetPixelSizeM() const {
    return 0.0254 / GetResolution(1);
}

double MachineTransformC::PixelsToMetre(unsigned count, int direction) const {
    return static_cast<double>(count) / GetPPMetre(direction);
}

double MachineTransformC::PixelsToMM(unsigned count, int direction) const {
    return PixelsToMetre(count, direction) * 1000.0;
}

unsigned MachineTransformC::MetreToPixels(double metres, int direction) const {
    // Rounds half up for non-negative lengths; a negative product is cut
    // towards zero.
    const double count = GetPPMetre(direction) * metres + 0.5;
    // A product beyond the 32-bit range (or not a number) has no count: its
    // conversion would be undefined, so it gives the largest count instead.
    if (!(count > -4294967296.0 && count < 4294967296.0)) return 0xFFFFFFFFu;
    // The step through a signed 64-bit integer keeps negative counts defined: a product of -3.2
    // becomes -2.7, is cut to -2 and wraps to 4294967294.
    return static_cast<unsigned>(static_cast<int64_t>(count));
}

// At 2400 dpi there are about 94488.19 pixels to the metre, so 10 mm gives 944.88, plus 0.5 is
// 945.38, cut to 945.
unsigned MachineTransformC::MMToPixels(double millimetres, int direction) const {
    return MetreToPixels(millimetres * 0.001, direction);
}
