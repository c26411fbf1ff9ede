#pragma once
// CRigbenchParams: the host application as test pages see it. The host's
// application object is (or holds) one; pages reach it through
// CRigbenchParams::GetRigbenchParams().
//
// It owns the host's preferences (user values in the section
// "Preferences"; machine-wide values in the application section of the same
// path), the parameter records, the imager client and the transport bus.
//
// Machine-wide settings (CKxPrefs application values):
//   "Engineer"              non-zero: the operator is an engineer
//   "EngineCalModified"     the last engine calibration change (100 ns
//                           ticks since 1601, decimal text)
//   "TestDeviceIndex"       the engine's device index (default 0)
//   "ImagerProgram"         the imager's executable (default "imager" in
//                           the program's folder; a bare name is looked for
//                           there)
//   "ImagerTemplate"        the imager's template control file (default
//                           "plate.icf" in "Image Control" of the program's
//                           folder, written with defaults when missing)
//   "ImageControlFolder"    where control and job files go (default "Image
//                           Control" in the program's folder)
//   "CalibrationArchive"    the calibration archive folder (default
//                           "Calibrations" in the work folder)
//   "WorkFolder"            where the host keeps the files it writes (its
//                           "Logs", the calibration archive): default
//                           "plate/rigbench" in the user's settings folder
//                           ($XDG_CONFIG_HOME, else ~/.config)
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "KxAppUtils.h"
#include "KxCString.h"
#include "KxErrors.h"
#include "rigbench/RigbenchImager.h"
#include "rigbench/RigbenchRecords.h"

class CKxPrefs;

// A file time: 100 ns ticks since 1 January 1601 (UTC).
using KxFileTimeT = uint64_t;

class CRigbenchParams : public CKxAppUtils {
public:
    // The process's host object is the last one constructed (until it is
    // destroyed).
    CRigbenchParams(const char* appDataKey = nullptr, const char* appDataDirKey = nullptr);
    ~CRigbenchParams() override;
    CRigbenchParams(const CRigbenchParams&) = delete;
    CRigbenchParams& operator=(const CRigbenchParams&) = delete;

    static CRigbenchParams* GetRigbenchParams();

    // The records (made with the object). The first of these calls loads
    // every record (not the defaults) and starts the plate file's watch,
    // unless LoadParams ran before. 2100 for a null pointer.
    KxErrors::KxErrorT GetPlateParams(CPlateParams** out);
    KxErrors::KxErrorT GetStripParams(CStripParams** out);
    KxErrors::KxErrorT GetBannerParams(CBannerParams** out);
    KxErrors::KxErrorT GetMailParams(CMailParams** out);
    KxErrors::KxErrorT GetMachineParams(CMachineParams** out);
    KxErrors::KxErrorT GetTransportBusParams(CTransportBusParams** out);
    // Loads (defaults flag) / saves every record; the first error. Loading
    // also starts the plate file's rewrite watch (CPlateParams).
    KxErrors::KxErrorT LoadParams(int defaults);
    KxErrors::KxErrorT SaveParams();

    // The imager client for the device: started on first use (the program
    // of "ImagerProgram"), shared by later callers; the listener is
    // attached, before a new imager starts (it hears what the imager reports
    // while it starts, an error that ends its start included; after a
    // failed start it is detached again). An imager that has ended is
    // replaced by a new one (the old
    // client stays valid for its pages' Detach). 2100 for null pointers, 170
    // while the imager works for pages of another device, or the start
    // error.
    KxErrors::KxErrorT GetImager(RigbenchImagerUserC** out,
                                 RigbenchImagerUserC::ImagerListenerC* listener,
                                 unsigned deviceIndex, const char* name);
    KxErrors::KxErrorT GetTestDeviceIndex(unsigned* out);
    // *out = 1 for an engineer: the machine-wide setting "Engineer" or the
    // forced flag. 2100 for null.
    KxErrors::KxErrorT IsEngineer(int* out);
    int m_bForceEngineerMode = 0;
    // Gives up the host's transport bus (so that the imager can open the
    // engine).
    KxErrors::KxErrorT ForceDetachTransportBus();
    KxErrors::KxErrorT GetCalibrationArchivePath(KxCString& out);
    // The last engine calibration change, machine-wide (0 when none).
    KxErrors::KxErrorT GetEngineCalLastModified(KxFileTimeT* out);
    // Notes a change now; a later time than any noted before, also within
    // one clock tick.
    KxErrors::KxErrorT SetEngineCalModified();

    // The host's preferences (owned).
    CKxPrefs* GetHostPrefs() { return m_pPrefs.get(); }
    // The program's folder (where the host's own files are).
    std::string GetProgramFolder();
    // The folder of the files the host writes ("WorkFolder"); not created.
    std::string GetWorkFolder();

private:
    // Every record, in load order.
    std::vector<CRigbenchRecord*> Records();
    std::string AppText(const char* key, const std::string& fallback);
    std::string ProgramFolderFile(const char* name);

    std::string m_ProgramName;
    std::string m_Version;
    std::unique_ptr<CKxPrefs> m_pPrefs;
    std::unique_ptr<CPlateParams> m_pPlate;
    std::unique_ptr<CStripParams> m_pStrip;
    std::unique_ptr<CBannerParams> m_pBanner;
    std::unique_ptr<CMailParams> m_pMail;
    std::unique_ptr<CMachineParams> m_pMachine;
    std::unique_ptr<CTransportBusParams> m_pTransport;
    std::recursive_mutex m_ImagerLock;
    std::unique_ptr<RigbenchImagerUserC> m_pImager;
    // Clients replaced after their imager ended: pages may still hold them
    // (to detach), so they live as long as this object.
    std::vector<std::unique_ptr<RigbenchImagerUserC>> m_RetiredImagers;
    unsigned m_ImagerDevice = 0;
    std::mutex m_CalLock;
    // Whether the records were loaded (LoadParams, or the first Get*Params).
    void LoadOnce();
    std::atomic<bool> m_bLoaded{false};
    std::mutex m_LoadLock;
};
