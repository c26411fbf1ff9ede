#pragma once
// Plates and machine geometry.
//
// KxPlateC describes one plate type: name, size (metres), thickness
// (hundredths of a millimetre), polarity, the laser power it needs and how
// that power is expressed, its calibration and its cassette. Callers may
// chain plates through the node links.
//
// MachineTransformC converts lengths to and from pixel or line counts at the
// machine's current resolution. It points at two resolution tables (dots per
// inch; pixel = fast-scan direction, line = slow-scan direction) that belong
// to its owner, who keeps them alive and unchanged while the transform is
// used. A direction flag that is non-zero means the pixel table, 0 the line
// table.
#include <cstdint>

#include "KxErrors.h"
#include "KxNode.h"

class KxPlateC : public KxNodeC<KxPlateC> {
public:
    enum PowerTypeT : int32_t {
        PERCENT = 0,        // laser power in percent ("%")
        ENERGY_DENSITY = 1, // microjoules per square centimetre ("uJ cm^2")
    };

    // Links null; nothing else is set.
    KxPlateC();
    // Links null, then the name, the numbers and the calibration (the
    // setters' results are not checked).
    KxPlateC(const char* name, double height, double width, uint16_t thickness, int positive,
             double laserPower, PowerTypeT powerType, const char* calibration, uint16_t cassette);
    // Copies every member, the links included.
    KxPlateC(const KxPlateC& other);
    // Copies every member except the links.
    KxPlateC& operator=(const KxPlateC& other);
    ~KxPlateC() override = default;

    // Null: 2100; 256 characters or more: 2006, nothing changed.
    [[nodiscard]] KxErrors::KxErrorT SetName(const char* name);
    // 256 characters or more: 2006, nothing changed; null empties it.
    [[nodiscard]] KxErrors::KxErrorT SetCalibration(const char* calibration);

    double GetThicknessMM() const { return m_nThickness * 0.01; }
    int IsPositivePlate() const { return m_bPositive; }

    static constexpr int kNameSize = 256;

    char m_Name[kNameSize];
    double m_dHeight; // metres
    double m_dWidth;  // metres
    int m_bPositive;  // 0 = negative plate
    PowerTypeT m_PowerType;
    double m_dLaserPower;  // in the units of m_PowerType
    uint16_t m_nThickness; // hundredths of a millimetre
    char m_Calibration[kNameSize];
    uint16_t m_nCassette;
};

class MachineTransformC {
public:
    MachineTransformC() = default;
    MachineTransformC(const double* pixelTable, const double* lineTable, unsigned count);
    MachineTransformC(const MachineTransformC&) = default;
    MachineTransformC& operator=(const MachineTransformC&) = default;
    virtual ~MachineTransformC() = default;

    // Replaces the tables and the count; keeps the current index. Always 0.
    KxErrors::KxErrorT Set(const double* pixelTable, const double* lineTable, unsigned count);
    // Makes the index current (not checked against the count). Always 0.
    KxErrors::KxErrorT SetResolution(unsigned index);
    // Makes current the first entry of the direction's table exactly equal to
    // dpi; 578 and no change when there is none.
    [[nodiscard]] KxErrors::KxErrorT SetResolution(double dpi, int direction);

    double GetResolution(int direction) const;
    double GetResolution(unsigned index, int direction) const;
    double GetPixelSizeM() const;

    double PixelsToMetre(unsigned count, int direction) const;
    double PixelsToMM(unsigned count, int direction) const;
    unsigned MetreToPixels(double metres, int direction) const;
    unsigned MMToPixels(double millimetres, int direction) const;

    double LinesToMetre(unsigned count) const { return PixelsToMetre(count, 0); }
    double LinesToMM(unsigned count) const { return PixelsToMM(count, 0); }
    unsigned MetreToLines(double metres) const { return MetreToPixels(metres, 0); }
    unsigned MMToLines(double millimetres) const { return MMToPixels(millimetres, 0); }

    static double RPStoRPM(double rps) { return rps * 60.0; }
    static double RPMtoRPS(double rpm) { return rpm * 0.016666666666666666; }

protected:
    // Dots per metre at the current resolution of the direction.
    double GetPPMetre(int direction) const;

private:
    const double* Table(int direction) const { return direction ? m_pPixelRes : m_pLineRes; }

    uint32_t m_nCount = 0;
    uint32_t m_nCurrent = 0;
    const double* m_pPixelRes = nullptr;
    const double* m_pLineRes = nullptr;
};
