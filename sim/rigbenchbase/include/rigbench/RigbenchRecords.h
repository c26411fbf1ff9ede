#pragma once
// The host's parameter records that test pages read: plate, strips, banner,
// report mail, machine and the transport bus. Each record loads from and
// saves to the host's preferences (CKxPrefs, user values); Load with the
// defaults flag set puts the built-in defaults in place without reading.
// Update takes what a page copied into the record as current without saving
// it (the changed flag is set).
//
// The host makes each record once (CRigbenchParams) and keeps it for the
// life of the process. The window thread writes the fields; tests read them
// on their threads through the getters, which take the record's lock.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "KxCString.h"
#include "KxErrors.h"
#include "KxPlate.h"
#include "platform/sync.h"

class CKxPrefs;
class BuslinkC;
struct PlateUpdateMonitor;

class CRigbenchRecord {
public:
    // The preferences are the host's (not owned; null: loads give the
    // defaults and saves fail with 2100).
    explicit CRigbenchRecord(CKxPrefs* prefs) : m_pPrefs(prefs) {}
    virtual ~CRigbenchRecord() = default;
    CRigbenchRecord(const CRigbenchRecord&) = delete;
    CRigbenchRecord& operator=(const CRigbenchRecord&) = delete;

    virtual KxErrors::KxErrorT Load(int defaults) = 0;
    virtual KxErrors::KxErrorT Save() = 0;
    virtual KxErrors::KxErrorT Update();

    int IsChanged() const { return m_bChanged.load(); }
    void SetChanged(int changed) { m_bChanged.store(changed ? 1 : 0); }

protected:
    CKxPrefs* m_pPrefs;
    mutable std::recursive_mutex m_Lock;
    std::atomic<int> m_bChanged{0};
};

// What the plate parameters page hands Set: the plate's values when the
// operator (an engineer) overrides them.
struct COverrides {
    double m_Width = 0;      // fast scan, metres
    double m_Height = 0;     // slow scan, metres
    double m_Thickness = 0;  // hundredths of a millimetre (whole)
    double m_Power = 0;      // in the units of m_PowerType
    int32_t m_PowerType = 0; // 0 percent, 1 microjoules per square centimetre
    int32_t m_bPositive = 1; // positive working
    int32_t m_bOverride = 0; // the values above replace the plate's
};

// The plates of "plotter.dat" (read through platedefs), the current plate
// and its overrides. Settings: "Plate Name", "Plate Override", "Plate
// Override Width", "... Height", "... Thickness", "... Power", "... Power
// Type", "... Positive".
class CPlateParams : public CRigbenchRecord {
public:
    // plotterDat: the plate file (empty: "plotter.dat" in the program's
    // folder).
    CPlateParams(CKxPrefs* prefs, const char* plotterDat = nullptr);
    ~CPlateParams() override;

    // Reads the plate file and the settings. The plates are read in both
    // cases; a file that cannot be read leaves no plates and returns its
    // code (the settings are still applied).
    KxErrors::KxErrorT Load(int defaults) override;
    KxErrors::KxErrorT Save() override;
    // Reads the plate file again (the current plate kept by name when it is
    // still there).
    KxErrors::KxErrorT ReloadPlates();

    // The plate names in file order.
    std::vector<std::string> GetPlateNames() const;
    // 2100 for a null name, 2007 when no plate has that name.
    KxErrors::KxErrorT SetCurrentPlate(const char* name);
    KxErrors::KxErrorT Set(const COverrides& overrides);
    COverrides GetOverrides() const;
    // Clears the override flag (non-engineers may not override).
    void ClearOverride();

    // The current plate's values, overridden where the overrides say so.
    // 2100 for a null pointer, 2007 when there is no current plate.
    KxErrors::KxErrorT GetPlateName(KxCString& out) const;
    KxErrors::KxErrorT GetPlateFastScanMM(double* out) const;
    KxErrors::KxErrorT GetPlateSlowScanMM(double* out) const;
    KxErrors::KxErrorT GetPlateThicknessMM(double* out) const;
    // 1 positive working, 0 negative.
    KxErrors::KxErrorT GetPlateType(int* out) const;
    KxErrors::KxErrorT GetPower(double* out) const;
    // 0 percent, 1 microjoules per square centimetre.
    KxErrors::KxErrorT GetPowerType(int* out) const;
    // The current plate with the overrides applied.
    KxErrors::KxErrorT GetCurrentPlate(KxPlateC& out) const;

    // Watches for rewrites of the plate file (platedefs' UpdateNotify in any
    // process of the user): each one reloads the plates and sets the changed
    // flag. 0, or the monitor's start error.
    KxErrors::KxErrorT StartUpdateMonitor();
    void StopUpdateMonitor();
    const char* GetPlotterDatPath() const { return m_PlotterDat.c_str(); }
    // Another plate file (read by the next Load or ReloadPlates).
    void SetPlotterDatPath(const char* path);

private:
    static void OnPlatesChanged(uint32_t self);
    const KxPlateC* Current() const;

    std::string m_PlotterDat;
    std::vector<KxPlateC> m_Plates;
    std::string m_Current;
    COverrides m_Overrides;
    std::unique_ptr<PlateUpdateMonitor> m_pMonitor;
    std::unique_ptr<plat::Event> m_pMonitorStop;
    uint32_t m_MonitorKey = 0;
};

// The calibration strips. Settings "Strip Width", "Strip Height", "Strip
// Gap", "Strip Count".
class CStripParams : public CRigbenchRecord {
public:
    using CRigbenchRecord::CRigbenchRecord;
    KxErrors::KxErrorT Load(int defaults) override;
    KxErrors::KxErrorT Save() override;

    double m_Width = 100.0; // along the fast scan, millimetres
    double m_Height = 10.0; // along the slow scan, millimetres
    double m_Gap = 5.0;     // between strips, millimetres
    uint32_t m_Count = 10;
};

// The banner drawn on test exposures. Settings "Banner Width" ... "Banner
// Enabled".
class CBannerParams : public CRigbenchRecord {
public:
    static constexpr int kMaxMessage = 32;
    using CRigbenchRecord::CRigbenchRecord;
    KxErrors::KxErrorT Load(int defaults) override;
    KxErrors::KxErrorT Save() override;
    // Keeps at most kMaxMessage characters.
    void SetMessage(const char* text);
    const char* GetMessage() const { return m_Message.c_str(); }

    // A box that lies on the default strip (100 x 10 mm) and holds the
    // whole banner of a strip (engine, time, file, resolution, power, plate
    // and message, some 200 characters) on one line: 96 mm at 2 points.
    double m_Width = 96.0;
    double m_Height = 8.0;
    double m_OriginX = 2.0;
    double m_OriginY = 1.0;
    double m_RepeatOffsetX = 0.0;
    double m_RepeatOffsetY = 0.0;
    double m_PointSize = 2.0;
    double m_Rotation = 0.0;
    std::string m_Message = "Test Exposure";
    int32_t m_bWrapText = 0;
    int32_t m_bEnabled = 1;
};

// The error report mail. Settings "Mail Recipients", "Mail Show".
class CMailParams : public CRigbenchRecord {
public:
    using CRigbenchRecord::CRigbenchRecord;
    KxErrors::KxErrorT Load(int defaults) override;
    KxErrors::KxErrorT Save() override;

    std::string m_Recipients; // separated by ";"
    int32_t m_bShowMail = 1;  // show the mail before sending
};

// The engine and the system the host works with. Settings "Engine Name",
// "System Name".
class CMachineParams : public CRigbenchRecord {
public:
    using CRigbenchRecord::CRigbenchRecord;
    KxErrors::KxErrorT Load(int defaults) override;
    KxErrors::KxErrorT Save() override;

    // 2100 for null; the name is kept in memory (Save stores it).
    KxErrors::KxErrorT SetEngineName(const char* name);
    std::string GetEngineName() const;
    KxErrors::KxErrorT SetSystemName(const char* name);
    std::string GetSystemName() const;

private:
    std::string m_EngineName;
    std::string m_SystemName;
};

// The host's transport bus to the engine's controller board: one attached
// transport (the bus that pages share), and one opened by index at a time
// (for looking at every board). Transports come from the engine library's
// GetNewTransportObject. Setting "Transport Index" (the attached bus's index).
class CTransportBusParams : public CRigbenchRecord {
public:
    explicit CTransportBusParams(CKxPrefs* prefs);
    ~CTransportBusParams() override;

    KxErrors::KxErrorT Load(int defaults) override;
    KxErrors::KxErrorT Save() override;

    // The shared bus, attached on first use at the given board index (the
    // two flags as the transport's Attach takes them: loop back, no reset);
    // later calls hand out the same bus. 2100 for a null pointer, 2011 when
    // no transport can be made, or the transport's Attach error.
    KxErrors::KxErrorT Attach(BuslinkC** transport, unsigned index, int useLoopBack, int noReset);
    // Detaches and frees the shared bus (0 when there is none).
    KxErrors::KxErrorT Detach();
    int IsAttached() const;

    // Opens the board of that index on a transport of its own (closing the
    // one opened before); the attached bus itself when it is on that index.
    // The transport's error when there is no such board (259: no more items).
    KxErrors::KxErrorT Open(BuslinkC** transport, unsigned index);
    // Closes the transport Open handed out (0 when there is none).
    KxErrors::KxErrorT Close();

    unsigned m_Index = 0;

private:
    BuslinkC* m_pAttached = nullptr;
    unsigned m_AttachedIndex = 0;
    BuslinkC* m_pOpened = nullptr;
    bool m_bOpenedIsAttached = false;
};
