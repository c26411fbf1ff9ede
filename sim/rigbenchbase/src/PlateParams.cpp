// The plate parameters: the plates of "plotter.dat" through platedefs, the
// current plate and its overrides, and the watch on the file's rewrites.
// (platedefs' header declares its own KxGetMagic, so this file keeps clear
// of the foundation's library header.)
#include <cmath>
#include <map>
#include <mutex>

#include "KxPrefs.h"
#include "RigbenchInternal.h"
#include "platedefs/platedefs.h"
#include "rigbench/RigbenchRecords.h"

using KxErrors::KxErrorT;

namespace {

// Holds the plates read from a definition file, the name of the current plate and a set of
// overrides, and answers queries by combining them. Load reads the file and then the saved
// preferences, and Save writes the choices back. The value getters work on a copy made by
// GetCurrentPlate under m_Lock, so callers get no pointer into the list. While the monitor runs,
// its call-back finds the record by key and reloads the plates. That path takes g_MonitorLock
// first and m_Lock second, an order other code must keep.
constexpr KxErrorT kNotFound = static_cast<KxErrorT>(2007);

// Monitors reach their record through a key (the call-back's user word is
// 32 bits). A call-back runs with the table locked, so a record that has
// taken its key out is never called again.
std::mutex g_MonitorLock;
std::map<uint32_t, CPlateParams*> g_Monitors;
uint32_t g_NextKey = 1;

} // namespace

CPlateParams::CPlateParams(CKxPrefs* prefs, const char* plotterDat)
    : CRigbenchRecord(prefs), m_PlotterDat(plotterDat && *plotterDat ? plotterDat : "") {
    if (m_PlotterDat.empty()) m_PlotterDat = rigbench_internal::ProgramFolder() + "/plotter.dat";
}

CPlateParams::~CPlateParams() {
    StopUpdateMonitor();
}

void CPlateParams::SetPlotterDatPath(const char* path) {
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    // Only the path changes here; the plates stay as they are until the next ReloadPlates or Load.
    m_PlotterDat = path && *path ? path : rigbench_internal::ProgramFolder() + "/plotter.dat";
}

KxErrorT CPlateParams::ReloadPlates() {
    std::vector<KxPlateC> plates;
    KxPlateC* first = nullptr;
    std::string path;
    {
        std::lock_guard<std::recursive_mutex> lock(m_Lock);
        // Copied so the file is read without m_Lock held, and other threads can go on using the
        // old list meanwhile.
        path = m_PlotterDat;
    }
    const KxErrorT rc = GetPlateDefinition(path.c_str(), &first);
    for (KxPlateC* plate = first; plate;) {
        // Taken before the node is deleted below; the nodes of the returned list are freed here.
        KxPlateC* next = plate->GetNext();
        plates.push_back(*plate);
        // The copied links would point at nodes that are about to be deleted.
        plates.back().SetNext(nullptr);
        plates.back().SetPrev(nullptr);
        delete plate;
        plate = next;
    }
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    m_Plates = std::move(plates);
    // The choice survives a reload when its name is still listed; otherwise the first plate takes
    // over. An empty list leaves the name alone, so a later reload that has the plate again finds
    // it.
    if (!Current() && !m_Plates.empty()) m_Current = m_Plates.front().m_Name;
    return rc;
}

KxErrorT CPlateParams::Load(int defaults) {
    const KxErrorT rc = ReloadPlates();
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    m_Overrides = COverrides{};
    m_Current.clear();
    if (!defaults && m_pPrefs) {
        char* name = m_pPrefs->LoadUsrParam("Plate Name", "", 0);
        if (name) {
            m_Current = name;
            delete[] name;
        }
        m_Overrides.m_bOverride = m_pPrefs->LoadUsrParam("Plate Override", 0, 0);
        m_Overrides.m_Width = m_pPrefs->LoadUsrParam("Plate Override Width", 0.0, 0);
        m_Overrides.m_Height = m_pPrefs->LoadUsrParam("Plate Override Height", 0.0, 0);
        m_Overrides.m_Thickness = m_pPrefs->LoadUsrParam("Plate Override Thickness", 0.0, 0);
        m_Overrides.m_Power = m_pPrefs->LoadUsrParam("Plate Override Power", 0.0, 0);
        // Save writes this value as unsigned, so 0u selects the matching overload and the cast
        // restores the signed type.
        m_Overrides.m_PowerType =
            static_cast<int32_t>(m_pPrefs->LoadUsrParam("Plate Override Power Type", 0u, 0));
        m_Overrides.m_bPositive = m_pPrefs->LoadUsrParam("Plate Override Positive", 1, 0);
    }
    // A saved name that the file does not contain falls back to the first plate. Unlike in
    // ReloadPlates, an empty list clears the name.
    if (!Current()) m_Current = m_Plates.empty() ? std::string() : m_Plates.front().m_Name;
    return rc;
}

KxErrorT CPlateParams::Save() {
    if (!m_pPrefs) return KxErrors::e_NullObjectProvided;
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    KxErrorT rc = m_pPrefs->SaveUsrParam("Plate Name", m_Current.c_str(), 0);
    const COverrides& o = m_Overrides;
    // The braced list performs all the saves, in order, before the loop body runs, so one failure
    // does not stop the others. The first error is the one returned.
    for (KxErrorT step : {m_pPrefs->SaveUsrParam("Plate Override", o.m_bOverride, 0),
                          m_pPrefs->SaveUsrParam("Plate Override Width", o.m_Width, 0),
                          m_pPrefs->SaveUsrParam("Plate Override Height", o.m_Height, 0),
                          m_pPrefs->SaveUsrParam("Plate Override Thickness", o.m_Thickness, 0),
                          m_pPrefs->SaveUsrParam("Plate Override Power", o.m_Power, 0),
                          m_pPrefs->SaveUsrParam("Plate Override Power Type",
                                                 static_cast<unsigned>(o.m_PowerType), 0),
                          m_pPrefs->SaveUsrParam("Plate Override Positive", o.m_bPositive, 0)})
        if (rc == KxErrors::e_NoError) rc = step;
    return rc;
}

std::vector<std::string> CPlateParams::GetPlateNames() const {
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    std::vector<std::string> names;
    for (const KxPlateC& plate : m_Plates)
        names.emplace_back(plate.m_Name);
    return names;
}

// Call with m_Lock held, and drop the pointer before m_Plates can change. Of several plates with
// one name, the first is used.
const KxPlateC* CPlateParams::Current() const {
    for (const KxPlateC& plate : m_Plates)
        if (m_Current == plate.m_Name) return &plate;
    return nullptr;
}

KxErrorT CPlateParams::SetCurrentPlate(const char* name) {
    if (!name) return KxErrors::e_NullObjectProvided;
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    for (const KxPlateC& plate : m_Plates)
        if (std::string(plate.m_Name) == name) {
            m_Current = name;
            return KxErrors::e_NoError;
        }
    return kNotFound;
}

KxErrorT CPlateParams::Set(const COverrides& overrides) {
    // Rejected values leave the old overrides untouched. The isfinite tests also catch NaN, which
    // would pass the comparisons, and 65535 is the largest thickness that fits the uint16_t in
    // GetCurrentPlate.
    if (!std::isfinite(overrides.m_Width) || !std::isfinite(overrides.m_Height) ||
        !std::isfinite(overrides.m_Thickness) || !std::isfinite(overrides.m_Power) ||
        overrides.m_Width < 0 || overrides.m_Height < 0 || overrides.m_Thickness < 0 ||
        overrides.m_Thickness > 65535.0 || overrides.m_Power < 0)
        return KxErrors::e_BadCommandLineArguments;
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    m_Overrides = overrides;
    // The later cast to uint16_t truncates, so 149.6 is rounded to 150 here instead of being read
    // back as 149.
    m_Overrides.m_Thickness = std::round(overrides.m_Thickness);
    return KxErrors::e_NoError;
}

COverrides CPlateParams::GetOverrides() const {
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    return m_Overrides;
}

void CPlateParams::ClearOverride() {
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    // Only the switch is cleared; the values remain, and Save still writes them.
    m_Overrides.m_bOverride = 0;
}

KxErrorT CPlateParams::GetCurrentPlate(KxPlateC& out) const {
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    const KxPlateC* plate = Current();
    if (!plate) return kNotFound;
    out = *plate;
    // The overrides replace these fields as a group: a width left at 0 gives a plate of width 0,
    // not the width from the file.
    if (m_Overrides.m_bOverride) {
        out.m_dWidth = m_Overrides.m_Width;
        out.m_dHeight = m_Overrides.m_Height;
        out.m_nThickness = static_cast<uint16_t>(m_Overrides.m_Thickness);
        out.m_dLaserPower = m_Overrides.m_Power;
        out.m_PowerType = m_Overrides.m_PowerType ? KxPlateC::ENERGY_DENSITY : KxPlateC::PERCENT;
        out.m_bPositive = m_Overrides.m_bPositive ? 1 : 0;
    }
    return KxErrors::e_NoError;
}

KxErrorT CPlateParams::GetPlateName(KxCString& out) const {
    KxPlateC plate;
    const KxErrorT rc = GetCurrentPlate(plate);
    if (rc == KxErrors::e_NoError) out = plate.m_Name;
    return rc;
}

namespace {
// Writes *out only on success. Each call takes a fresh copy of the plate, so two getters in a row
// can see different plates if a reload falls between them.
template <typename T, typename F> KxErrorT Read(const CPlateParams& params, T* out, F field) {
    if (!out) return KxErrors::e_NullObjectProvided;
    KxPlateC plate;
    const KxErrorT rc = params.GetCurrentPlate(plate);
    if (rc == KxErrors::e_NoError) *out = field(plate);
    return rc;
}
} // namespace

KxErrorT CPlateParams::GetPlateFastScanMM(double* out) const {
    // The factor turns a stored width of 0.5 into 500; an override width passes through here too
    // and so uses the same unit.
    return Read(*this, out, [](const KxPlateC& p) { return p.m_dWidth * 1000.0; });
}
KxErrorT CPlateParams::GetPlateSlowScanMM(double* out) const {
    return Read(*this, out, [](const KxPlateC& p) { return p.m_dHeight * 1000.0; });
}
KxErrorT CPlateParams::GetPlateThicknessMM(double* out) const {
    return Read(*this, out, [](const KxPlateC& p) { return p.GetThicknessMM(); });
}
KxErrorT CPlateParams::GetPlateType(int* out) const {
    return Read(*this, out, [](const KxPlateC& p) { return p.m_bPositive ? 1 : 0; });
}
KxErrorT CPlateParams::GetPower(double* out) const {
    return Read(*this, out, [](const KxPlateC& p) { return p.m_dLaserPower; });
}
KxErrorT CPlateParams::GetPowerType(int* out) const {
    return Read(*this, out, [](const KxPlateC& p) { return static_cast<int>(p.m_PowerType); });
}

void CPlateParams::OnPlatesChanged(uint32_t key) {
    // Held for the whole call-back, so StopUpdateMonitor cannot take the key out, and the record
    // cannot go away, halfway through a reload.
    std::lock_guard<std::mutex> lock(g_MonitorLock);
    auto found = g_Monitors.find(key);
    if (found == g_Monitors.end()) return;
    (void)found->second->ReloadPlates();
    // Marked after the reload, so whoever sees the change finds the new list in place.
    found->second->SetChanged(1);
}

KxErrorT CPlateParams::StartUpdateMonitor() {
    if (m_pMonitor) return KxErrors::e_NoError;
    auto stop = std::make_unique<plat::Event>(true, false);
    auto monitor = std::make_unique<PlateUpdateMonitor>();
    {
        std::lock_guard<std::mutex> lock(g_MonitorLock);
        // Registered before the thread starts, because a call-back may arrive at once and would be
        // ignored without its key.
        m_MonitorKey = g_NextKey++;
        g_Monitors[m_MonitorKey] = this;
    }
    // The monitor keeps a plain pointer to the event, so the event must outlive the monitor's
    // thread.
    monitor->StopEvent = stop.get();
    monitor->Callback = &CPlateParams::OnPlatesChanged;
    monitor->UserData = m_MonitorKey;
    const KxErrorT rc = StartMonitorThread(monitor.get());
    if (rc != KxErrors::e_NoError) {
        std::lock_guard<std::mutex> lock(g_MonitorLock);
        // Otherwise the table would keep a pointer to this record after its destruction.
        g_Monitors.erase(m_MonitorKey);
        return rc;
    }
    m_pMonitorStop = std::move(stop);
    m_pMonitor = std::move(monitor);
    return KxErrors::e_NoError;
}

void CPlateParams::StopUpdateMonitor() {
    if (!m_pMonitor) return;
    {
        // Released before the wait below, as a call-back blocked on this lock would keep the
        // thread from ending. Callers must not hold m_Lock either: a running call-back may need it
        // to finish its reload.
        std::lock_guard<std::mutex> lock(g_MonitorLock);
        g_Monitors.erase(m_MonitorKey);
    }
    m_pMonitorStop->set();
    if (m_pMonitor->ThreadHandle) (void)plat::wait(*m_pMonitor->ThreadHandle, plat::kInfinite);
    m_pMonitor.reset();
    m_pMonitorStop.reset();
}
