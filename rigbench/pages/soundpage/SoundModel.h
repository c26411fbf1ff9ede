#pragma once
// SoundModel: the sound page's work apart from its window. It holds the
// page's sound player (ZadBeepC), the theme list as the page shows it, and
// carries out the page's requests (save, new theme, play, switch theme,
// remove theme) on the test thread.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "KxErrors.h"
#include "ZadBeep.h"

namespace soundpage {

struct SoundRowT {
    const char* label;
    ZadBeepC::BeepCmdT event;
    unsigned enableId, nameId, browseId, playId;
};
constexpr unsigned kRowCount = 5;
extern const SoundRowT kSoundRows[kRowCount];

enum RequestT : int {
    kNone = 0,
    kSave = 1,
    kNewTheme = 2,
    kPlay = 3,
    kSwitchTheme = 4,
    kRemove = 5
};

// The page's string table.
constexpr unsigned kStrActionFailed = 4;
constexpr unsigned kStrThemeTip = 10;
constexpr unsigned kStrDeleteTheme = 11;
constexpr unsigned kStrWaveFilter = 12;
const char* SoundString(unsigned id);

constexpr KxErrors::KxErrorT kInvalidOpcode = KxErrors::KxErrorT(33543);
constexpr unsigned long kPlayWaitMS = 60000;

// What the controls are enabled for.
struct EnablesT {
    bool enableAll = false, lock = false, list = false, newTheme = false, remove = false;
    bool rowEnable = false, rowPlay = false, rowBrowse = false;
};

class SoundModel {
public:
    SoundModel();
    ~SoundModel();
    SoundModel(const SoundModel&) = delete;
    SoundModel& operator=(const SoundModel&) = delete;

    // A theme name cut before the first character a name may not hold.
    static std::string CutThemeName(const std::string& text);
    // The first entry that begins with text (letters compared without
    // case), searching from `from` onward and wrapping round; -1 for none.
    static int FindTheme(const std::vector<std::string>& list, const std::string& text, int from);
    static EnablesT ComputeEnables(int enable, bool enableAll, bool locked, const std::string& text,
                                   const std::vector<std::string>& list);

    // The theme list from the themes file (empty when it cannot be read).
    void FillThemes();
    // Selects the current theme's entry (entry 0 without a current theme,
    // none when nothing matches).
    void SelectCurrentTheme();
    // Load defaults: the player's defaults, kept theme, saved; 0 when the
    // save failed.
    int ResetToDefaults();

    // Runs the request code until it stays clear; the failing code or 0.
    // `end` cancels a sound that plays.
    KxErrors::KxErrorT RunRequests(KxHandle end);
    // The text the page shows for a failure (string 4), "" when none.
    unsigned LastErrorStatus() const { return m_ErrorStatus; }

    ZadBeepC m_Beep;
    std::vector<std::string> m_Themes;
    int m_Selected = -1;
    std::atomic<int> m_Request{kNone};
    std::string m_RequestTheme;
    ZadBeepC::BeepCmdT m_PlayEvent = ZadBeepC::STOP_BEEP;
    // Load requested after a request (the page shows the player again).
    int m_Reloads = 0;

private:
    KxErrors::KxErrorT RunOne(int code, KxHandle end);
    KxErrors::KxErrorT NewTheme();
    KxErrors::KxErrorT SwitchTheme();
    KxErrors::KxErrorT RemoveTheme();
    KxErrors::KxErrorT Play(KxHandle end);
    KxErrors::KxErrorT ThemePath(const std::string& name, std::string& path);
    unsigned m_ErrorStatus = 0;
    bool m_bRootFailed = false;
};

} // namespace soundpage
