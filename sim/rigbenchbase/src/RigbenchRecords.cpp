// The plain parameter records: strips, banner, mail and machine.
#include "rigbench/RigbenchRecords.h"

#include <unistd.h>

#include "KxAppUtils.h"
#include "KxLogStream.h"
#include "KxPrefs.h"
#include "RigbenchInternal.h"

using KxErrors::KxErrorT;

namespace {

// The loaded text is a new[] buffer that belongs to the caller, so it is copied and freed here. A
// null result gives the fallback; an empty stored text stays empty, unlike in the host's AppText,
// which takes the fallback for it.
std::string LoadText(CKxPrefs& prefs, const char* key, const std::string& fallback) {
    char* text = prefs.LoadUsrParam(key, fallback.c_str(), 0);
    std::string value = text ? text : fallback;
    delete[] text;
    return value;
}

// The first non-zero of the steps.
KxErrorT First(std::initializer_list<KxErrorT> steps) {
    // A braced list is evaluated in full before the call, so a Save that passes its steps here
    // tries every one of them even after an early failure. Steps with results 0, 5, 7 return 5.
    for (KxErrorT step : steps)
        if (step != KxErrors::e_NoError) return step;
    return KxErrors::e_NoError;
}

} // namespace

// Only raises the changed flag; nothing is written to the settings until Save.
KxErrorT CRigbenchRecord::Update() {
    SetChanged(1);
    return KxErrors::e_NoError;
}

// --- strips -------------------------------------------------------------------------

KxErrorT CStripParams::Load(int defaults) {
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    // A record built without settings carries the constructor's defaults, so they are kept in one
    // place. Each field is reset from it first and then serves as the fallback for its own key
    // below.
    const CStripParams fresh(nullptr);
    m_Width = fresh.m_Width;
    m_Height = fresh.m_Height;
    m_Gap = fresh.m_Gap;
    m_Count = fresh.m_Count;
    // Asking for defaults, or having no settings store, is a success that leaves the defaults in
    // place.
    if (defaults || !m_pPrefs) return KxErrors::e_NoError;
    m_Width = m_pPrefs->LoadUsrParam("Strip Width", m_Width, 0);
    m_Height = m_pPrefs->LoadUsrParam("Strip Height", m_Height, 0);
    m_Gap = m_pPrefs->LoadUsrParam("Strip Gap", m_Gap, 0);
    // The count goes through unsigned here and in Save, so both directions use the same kind of
    // stored value.
    m_Count = m_pPrefs->LoadUsrParam("Strip Count", static_cast<unsigned>(m_Count), 0);
    return KxErrors::e_NoError;
}

KxErrorT CStripParams::Save() {
    // A record without a settings store loads its defaults without error but cannot be saved.
    if (!m_pPrefs) return KxErrors::e_NullObjectProvided;
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    return First({m_pPrefs->SaveUsrParam("Strip Width", m_Width, 0),
                  m_pPrefs->SaveUsrParam("Strip Height", m_Height, 0),
                  m_pPrefs->SaveUsrParam("Strip Gap", m_Gap, 0),
                  m_pPrefs->SaveUsrParam("Strip Count", static_cast<unsigned>(m_Count), 0)});
}

// --- banner ----------------------------------------------------------------------------

void CBannerParams::SetMessage(const char* text) {
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    m_Message = text ? text : "";
    // The size is tested first because resize would also lengthen a short text, filling it up with
    // zero characters. A text of exactly kMaxMessage characters is kept whole.
    if (m_Message.size() > static_cast<std::size_t>(kMaxMessage)) m_Message.resize(kMaxMessage);
}

KxErrorT CBannerParams::Load(int defaults) {
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    // As with the strips, a record without settings supplies the defaults. A field added to the
    // banner needs its line here, in the loading part below and in Save, or a reload keeps its old
    // value.
    const CBannerParams d(nullptr);
    m_Width = d.m_Width;
    m_Height = d.m_Height;
    m_OriginX = d.m_OriginX;
    m_OriginY = d.m_OriginY;
    m_RepeatOffsetX = d.m_RepeatOffsetX;
    m_RepeatOffsetY = d.m_RepeatOffsetY;
    m_PointSize = d.m_PointSize;
    m_Rotation = d.m_Rotation;
    m_Message = d.m_Message;
    m_bWrapText = d.m_bWrapText;
    m_bEnabled = d.m_bEnabled;
    if (defaults || !m_pPrefs) return KxErrors::e_NoError;
    CKxPrefs& p = *m_pPrefs;
    m_Width = p.LoadUsrParam("Banner Width", m_Width, 0);
    m_Height = p.LoadUsrParam("Banner Height", m_Height, 0);
    m_OriginX = p.LoadUsrParam("Banner Origin X", m_OriginX, 0);
    m_OriginY = p.LoadUsrParam("Banner Origin Y", m_OriginY, 0);
    m_RepeatOffsetX = p.LoadUsrParam("Banner Repeat Offset X", m_RepeatOffsetX, 0);
    m_RepeatOffsetY = p.LoadUsrParam("Banner Repeat Offset Y", m_RepeatOffsetY, 0);
    m_PointSize = p.LoadUsrParam("Banner Point Size", m_PointSize, 0);
    m_Rotation = p.LoadUsrParam("Banner Rotation", m_Rotation, 0);
    // Going through SetMessage applies the length limit to a stored text too. It takes m_Lock a
    // second time on this thread, which works because the mutex is recursive, and the temporary
    // string lives until the call returns.
    SetMessage(LoadText(p, "Banner Message", m_Message).c_str());
    m_bWrapText = p.LoadUsrParam("Banner Wrap Text", m_bWrapText, 0);
    m_bEnabled = p.LoadUsrParam("Banner Enabled", m_bEnabled, 0);
    return KxErrors::e_NoError;
}

KxErrorT CBannerParams::Save() {
    if (!m_pPrefs) return KxErrors::e_NullObjectProvided;
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    CKxPrefs& p = *m_pPrefs;
    // The keys must match those in Load letter for letter, or a saved value is not found again.
    return First({p.SaveUsrParam("Banner Width", m_Width, 0),
                  p.SaveUsrParam("Banner Height", m_Height, 0),
                  p.SaveUsrParam("Banner Origin X", m_OriginX, 0),
                  p.SaveUsrParam("Banner Origin Y", m_OriginY, 0),
                  p.SaveUsrParam("Banner Repeat Offset X", m_RepeatOffsetX, 0),
                  p.SaveUsrParam("Banner Repeat Offset Y", m_RepeatOffsetY, 0),
                  p.SaveUsrParam("Banner Point Size", m_PointSize, 0),
                  p.SaveUsrParam("Banner Rotation", m_Rotation, 0),
                  p.SaveUsrParam("Banner Message", m_Message.c_str(), 0),
                  p.SaveUsrParam("Banner Wrap Text", static_cast<int>(m_bWrapText), 0),
                  p.SaveUsrParam("Banner Enabled", static_cast<int>(m_bEnabled), 0)});
}

// --- mail ---------------------------------------------------------------------------------

KxErrorT CMailParams::Load(int defaults) {
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    // The default recipients come from the shared application utilities and are fetched on each
    // load; a stored "Mail Recipients" then replaces them.
    m_Recipients = static_cast<const char*>(rigbench_internal::AppUtils().GetMailRecipients());
    m_bShowMail = 1;
    if (defaults || !m_pPrefs) return KxErrors::e_NoError;
    m_Recipients = LoadText(*m_pPrefs, "Mail Recipients", m_Recipients);
    m_bShowMail = m_pPrefs->LoadUsrParam("Mail Show", m_bShowMail, 0);
    return KxErrors::e_NoError;
}

KxErrorT CMailParams::Save() {
    if (!m_pPrefs) return KxErrors::e_NullObjectProvided;
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    return First({m_pPrefs->SaveUsrParam("Mail Recipients", m_Recipients.c_str(), 0),
                  m_pPrefs->SaveUsrParam("Mail Show", static_cast<int>(m_bShowMail), 0)});
}

// --- machine --------------------------------------------------------------------------------

KxErrorT CMachineParams::Load(int defaults) {
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    char host[256] = {0};
    // The length passed is one less than the zeroed buffer, so a host name cut at 255 characters
    // still ends in a zero. A failed call gives an empty name.
    if (::gethostname(host, sizeof host - 1) != 0) host[0] = 0;
    m_EngineName.clear();
    m_SystemName = host;
    if (defaults || !m_pPrefs) return KxErrors::e_NoError;
    m_EngineName = LoadText(*m_pPrefs, "Engine Name", m_EngineName);
    // The computer's own name is only the fallback. Once Save has stored a system name, that one
    // wins on later loads, even if the computer has been renamed.
    m_SystemName = LoadText(*m_pPrefs, "System Name", m_SystemName);
    return KxErrors::e_NoError;
}

KxErrorT CMachineParams::Save() {
    if (!m_pPrefs) return KxErrors::e_NullObjectProvided;
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    return First({m_pPrefs->SaveUsrParam("Engine Name", m_EngineName.c_str(), 0),
                  m_pPrefs->SaveUsrParam("System Name", m_SystemName.c_str(), 0)});
}

KxErrorT CMachineParams::SetEngineName(const char* name) {
    // A null name is refused before anything changes; an empty one is accepted and clears the
    // name.
    if (!name) return KxErrors::e_NullObjectProvided;
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    m_EngineName = name;
    SetChanged(1);
    // The name that the calibration page takes from the engine is kept at
    // once: nothing saves the machine parameters later, and the reports of
    // the host's next start (status, disk profile, the strips' banner) would
    // otherwise name no engine. A settings store that cannot be written
    // only loses the name for the next start: the name is kept here and the
    // failure is logged, so the caller's own work (the calibration page
    // copying its fields before a save) goes on.
    if (m_pPrefs) {
        // Writes this one key, the same that Save uses, so other unsaved changes of the record
        // stay unsaved.
        if (const KxErrorT rc = m_pPrefs->SaveUsrParam("Engine Name", m_EngineName.c_str(), 0);
            rc != KxErrors::e_NoError) {
            KxLogStreamC log;
            KxSetMessageLevel(log, 1)._LogWarning()
                << "CMachineParams::SetEngineName(): the engine name " << m_EngineName
                << " was not saved: error " << rc << std::endl;
        }
    }
    return KxErrors::e_NoError;
}

// Returns a copy made under the lock, so a name set on another thread meanwhile cannot change the
// caller's string.
std::string CMachineParams::GetEngineName() const {
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    return m_EngineName;
}

// Unlike SetEngineName, this keeps the name in memory only; it reaches the settings with the next
// Save.
KxErrorT CMachineParams::SetSystemName(const char* name) {
    if (!name) return KxErrors::e_NullObjectProvided;
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    m_SystemName = name;
    SetChanged(1);
    return KxErrors::e_NoError;
}

std::string CMachineParams::GetSystemName() const {
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    return m_SystemName;
}
