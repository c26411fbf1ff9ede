#include "SoundModel.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <sstream>

#include "KxAppUtils.h"
#include "KxCString.h"
#include "KxErrorC.h"
#include "KxXml.h"
#include "platform/sync.h"
#include "platform/thread.h"

using KxErrors::KxErrorT;

namespace soundpage {

const SoundRowT kSoundRows[kRowCount] = {
    {"Error Alert:", ZadBeepC::ERROR_ALERT, 5020, 5021, 5022, 5023},
    {"Badly Registered Plate:", ZadBeepC::BAD_PLATE_REGISTER, 5028, 5029, 5030, 5024},
    {"Load Plate:", ZadBeepC::LOAD_PLATE, 5031, 5032, 5033, 5025},
    {"Unload Plate:", ZadBeepC::UNLOAD_PLATE, 5034, 5035, 5036, 5026},
    {"CloseCover:", ZadBeepC::CLOSE_COVER, 5037, 5038, 5039, 5027},
};

const char* SoundString(unsigned id) {
    switch (id) {
    case kStrActionFailed:
        return "Action failed.";
    case kStrThemeTip:
        return "Type a theme name here and click New.";
    case kStrDeleteTheme:
        return "Do you really want to delete the theme: %s?";
    case kStrWaveFilter:
        return "Sound Files (*.wav)|*.wav|All Files (*.*)|*.*||";
    default:
        return "";
    }
}

namespace {

constexpr const char* kWhere = "CsoundpagePage::RunTest(): ";

bool IsForbidden(unsigned char c) {
    static const char kChars[] = "\\/:*?\"<>|\t %^!$&()+-";
    return c && std::strchr(kChars, c) != nullptr;
}

// The pound sign is forbidden too. Mend: names are UTF-8 here, where the sign
// is the pair C2 A3 and an A3 byte is also the second byte of other letters
// ("ã" is C3 A3): a test of the byte alone cut such names in half, leaving
// broken UTF-8 in the list, the themes file and the file name. An A3 byte
// that starts a character (the single-byte form) still counts as the sign.
bool IsPoundSign(const std::string& text, std::size_t i) {
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    if (at(i) == 0xC2) return i + 1 < text.size() && at(i + 1) == 0xA3;
    return at(i) == 0xA3 && (i == 0 || at(i - 1) < 0x80);
}

bool BeginsWith(const std::string& entry, const std::string& text) {
    if (text.size() > entry.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(entry[i])) !=
            std::tolower(static_cast<unsigned char>(text[i])))
            return false;
    return true;
}

} // namespace

SoundModel::SoundModel() {
    (void)m_Beep.SetSounds();
}

SoundModel::~SoundModel() {
    (void)m_Beep.Start(ZadBeepC::STOP_BEEP);
}

std::string SoundModel::CutThemeName(const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i)
        if (IsForbidden(static_cast<unsigned char>(text[i])) || IsPoundSign(text, i))
            return text.substr(0, i);
    return text;
}

int SoundModel::FindTheme(const std::vector<std::string>& list, const std::string& text, int from) {
    const int n = static_cast<int>(list.size());
    if (n == 0) return -1;
    from = std::clamp(from, 0, n - 1);
    for (int k = 0; k < n; ++k) {
        const int i = (from + k) % n;
        if (BeginsWith(list[static_cast<std::size_t>(i)], text)) return i;
    }
    return -1;
}

EnablesT SoundModel::ComputeEnables(int enable, bool enableAll, bool locked,
                                    const std::string& text, const std::vector<std::string>& list) {
    EnablesT e;
    const bool on = enable != 0;
    const bool playable = on && enableAll && !locked;
    e.enableAll = on && !locked;
    e.lock = on;
    if (!locked) {
        e.rowEnable = playable;
        e.rowPlay = playable;
        e.rowBrowse = on;
    } else {
        e.rowPlay = enableAll && on;
    }
    e.list = on;
    const int found = text.empty() ? -1 : FindTheme(list, text, 1);
    const bool listed = found >= 0 && list[static_cast<std::size_t>(found)] == text;
    e.newTheme = on && !text.empty() && !listed;
    e.remove = on && !text.empty() && !locked;
    return e;
}

void SoundModel::FillThemes() {
    m_Themes.clear();
    KxXmlC themes(nullptr, 0, nullptr);
    if (m_Beep.LoadThemes(themes)) return;
    KxXmlC* links = themes.Find("ThemeLinks", 1);
    if (!links) return;
    for (KxXmlC* child = links->GetFirstChild(); child; child = child->GetNext()) {
        std::ostringstream name;
        child->GetObjectName(name);
        std::string text = name.str();
        if (!text.empty() && text.back() == '\0') text.pop_back();
        m_Themes.push_back(text);
    }
}

void SoundModel::SelectCurrentTheme() {
    const char* current = m_Beep.GetCurrentTheme();
    if (!current || !*current) {
        m_Selected = m_Themes.empty() ? -1 : 0;
        return;
    }
    m_Selected = -1;
    for (std::size_t i = 0; i < m_Themes.size(); ++i)
        if (BeginsWith(m_Themes[i], current)) {
            m_Selected = static_cast<int>(i);
            return;
        }
}

int SoundModel::ResetToDefaults() {
    ZadBeepC defaults;
    (void)defaults.SetSounds();
    const std::string kept = m_Beep.GetCurrentTheme() ? m_Beep.GetCurrentTheme() : "";
    m_Beep = defaults;
    if (!kept.empty()) (void)m_Beep.SetCurrentTheme(kept.c_str(), 0);
    return m_Beep.Save(nullptr, nullptr) ? 0 : 1;
}

KxErrorT SoundModel::ThemePath(const std::string& name, std::string& path) {
    char* root = nullptr;
    const KxErrorT r = m_Beep.GetRootFolder(&root);
    if (r) {
        KxErrorC::Stack(kWhere, r, "from m_SerratBeep.GetRootFolder");
        m_bRootFailed = true;
        return r;
    }
    const std::unique_ptr<char[]> owned(root);
    KxCString folder(root), file(name.c_str()), ext("xml"), out;
    CKxAppUtils::MakePath(out, nullptr, &folder, &file, &ext);
    path = static_cast<const char*>(out);
    return KxErrors::e_NoError;
}

KxErrorT SoundModel::RunRequests(KxHandle end) {
    m_ErrorStatus = 0;
    m_bRootFailed = false;
    // The request taken first runs again while the field has been set again
    // by the time it ends.
    const int code = m_Request.exchange(kNone);
    if (code == kNone) return KxErrors::e_NoError;
    do {
        const KxErrorT r = RunOne(code, end);
        if (r) return r;
    } while (m_Request.exchange(kNone) != kNone);
    return KxErrors::e_NoError;
}

KxErrorT SoundModel::RunOne(int code, KxHandle end) {
    KxErrorT r = KxErrors::e_NoError;
    switch (code) {
    case kSave:
        r = m_Beep.Save(nullptr, nullptr);
        break;
    case kNewTheme:
        r = NewTheme();
        break;
    case kPlay:
        r = Play(end);
        break;
    case kSwitchTheme:
        r = SwitchTheme();
        break;
    case kRemove:
        r = RemoveTheme();
        break;
    default:
        r = kInvalidOpcode;
        KxErrorC::Stack(kWhere, r,
                        (std::string("CsoundpagePage::RunTest(): called with odd state:") +
                         std::to_string(code))
                            .c_str());
        KxErrorC::Stack(kWhere, r, "");
        m_ErrorStatus = kStrActionFailed;
        return r;
    }
    // A missing root folder was stacked where it was found, without a status.
    if (r && !m_bRootFailed) {
        KxErrorC::Stack(kWhere, r, "");
        m_ErrorStatus = kStrActionFailed;
    }
    return r;
}

KxErrorT SoundModel::NewTheme() {
    // The name as the timer cuts it: a name holding a separator would put
    // the file outside the sound folder.
    const std::string name = CutThemeName(m_RequestTheme);
    // Mend: an empty name would write a ".xml" file of no theme before
    // failing; it is refused first.
    if (name.empty()) {
        m_ErrorStatus = kStrActionFailed;
        KxErrorC::Stack(kWhere, KxErrors::e_BadCommandLineArguments, "empty theme name");
        return KxErrors::e_BadCommandLineArguments;
    }
    std::string path;
    if (const KxErrorT r = ThemePath(name, path)) return r;
    (void)m_Beep.SetCurrentTheme(name.c_str(), 0);
    m_Beep.SetLocked(0);
    const KxErrorT r = m_Beep.Save(path.c_str(), name.c_str());
    if (!r) {
        int found = FindTheme(m_Themes, name, 0);
        if (found < 0 || !BeginsWith(m_Themes[static_cast<std::size_t>(found)], name)) {
            m_Themes.push_back(name);
        }
        for (std::size_t i = 0; i < m_Themes.size(); ++i)
            if (BeginsWith(m_Themes[i], name)) {
                m_Selected = static_cast<int>(i);
                break;
            }
    }
    ++m_Reloads;
    return r;
}

KxErrorT SoundModel::SwitchTheme() {
    const std::string previous = m_Beep.GetCurrentTheme() ? m_Beep.GetCurrentTheme() : "";
    KxErrorT r;
    if (previous.empty()) {
        // Without a theme the settings belong to the no-theme file: a save
        // under the empty theme name fails, and the switch with it.
        char* root = nullptr;
        r = m_Beep.GetRootFolder(&root);
        delete[] root;
        if (r) {
            KxErrorC::Stack(kWhere, r, "from m_SerratBeep.GetRootFolder");
            m_bRootFailed = true;
            return r;
        }
        r = m_Beep.Save(nullptr, nullptr);
        if (!r) r = m_Beep.SetCurrentTheme(m_RequestTheme.c_str(), 1);
    } else {
        std::string path;
        if ((r = ThemePath(previous, path))) return r;
        (void)m_Beep.SetCurrentTheme(m_RequestTheme.c_str(), 0);
        r = m_Beep.Save(path.c_str(), previous.c_str());
    }
    if (!r) r = m_Beep.Load(nullptr, 0);
    ++m_Reloads;
    return r;
}

KxErrorT SoundModel::RemoveTheme() {
    const KxErrorT r = m_Beep.RemoveTheme(m_RequestTheme.c_str());
    if (r) return r;
    for (std::size_t i = 0; i < m_Themes.size(); ++i)
        if (BeginsWith(m_Themes[i], m_RequestTheme)) {
            m_Themes.erase(m_Themes.begin() + static_cast<std::ptrdiff_t>(i));
            m_Selected = static_cast<int>(i) < static_cast<int>(m_Themes.size())
                             ? static_cast<int>(i)
                             : (m_Themes.empty() ? -1 : 0);
            break;
        }
    if (!m_Themes.empty() && m_Selected >= 0) {
        (void)m_Beep.SetCurrentTheme(m_Themes[static_cast<std::size_t>(m_Selected)].c_str(), 1);
        const KxErrorT l = m_Beep.Load(nullptr, 0);
        ++m_Reloads;
        return l;
    }
    return KxErrors::e_NoError;
}

KxErrorT SoundModel::Play(KxHandle end) {
    const KxErrorT r = m_Beep.Start(m_PlayEvent);
    if (r) return r;
    KxErrorT played = KxErrors::e_NoError;
    if (KxHandle thread = m_Beep.GetThread()) {
        if (end)
            (void)plat::wait_multiple({thread, end}, false, kPlayWaitMS);
        else
            (void)plat::wait(*thread, kPlayWaitMS);
        // A player that ended with an error played nothing (no sound file
        // and no device for the beep in its place): the request failed.
        if (auto* handle = dynamic_cast<plat::ThreadHandle*>(thread);
            handle && !handle->running() && handle->exit_code() != 0) {
            played = static_cast<KxErrorT>(handle->exit_code());
        }
    }
    (void)m_Beep.StopCurrentSound();
    return played;
}

} // namespace soundpage
