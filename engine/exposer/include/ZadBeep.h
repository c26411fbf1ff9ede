#pragma once
// ZadBeepC: the operator's audible cues for engine states.
//
// Each cue (load a plate, take it off, close the cover, badly registered
// plate, error, change the calibration strip) is a wave file played by the
// foundation's beep player, or its plain beep pattern when wave files are
// switched off. A set of cues is a sound file ("ZadBeepC" XML); sound files
// are recorded as named themes in "Themes.xml", one of them current. All of
// them live in the root folder: the registry's "EngineStatsDir" followed by
// "/Beep". Wave names without a folder of their own are played from there.
//
// Files are written through KxXmlC::Save: a temporary file beside the
// target, renamed over it, so a crash leaves the old file or the new one.
//
// Threads: the operations run on the caller's thread; the beep player's own
// thread plays a copy of the sound that Start hands it.
#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <string>

#include "KxErrors.h"
#include "KxRegistry.h"
#include "KxSound.h"
#include "StatusMonitorCommon.h"

class KxXmlC;

class ZadBeepC : public BeepC, public KxRegistryC {
public:
    enum BeepCmdT : uint32_t {
        STOP_BEEP = 0,
        NO_SOUNDS = 1,
        ALL_SILENT = 2,
        BAD_PLATE_REGISTER = 3,
        LOAD_PLATE = 4,
        UNLOAD_PLATE = 5,
        CLOSE_COVER = 6,
        ERROR_ALERT = 7,
        CAL_CHANGE_STRIP = 8,
    };
    // What reading a command name that matches none gives.
    static constexpr uint32_t kUnknownCommand = 9;

    class PlaySoundC : public KxPlaySoundC {
    public:
        PlaySoundC();
        PlaySoundC(BeepCmdT command, const char* wave, uint32_t repeats, uint32_t frequency,
                   uint32_t mark, uint32_t space, int stopOnKbHit);
        PlaySoundC(const PlaySoundC& other) = default;
        PlaySoundC& operator=(const PlaySoundC& other);
        ~PlaySoundC() = default;

        // Adds "ZadBeepC_PlaySoundC" with "m_Cmd" (the command's name) and
        // the "KxPlaySoundC" child to parent.
        KxErrors::KxErrorT ToXML(KxXmlC& parent) const;
        // 9204 for an element of another name or without a child; a missing
        // "m_Cmd" gives its failure. "m_Cmd" holds the command's name (any
        // case) or, in older files, its number.
        KxErrors::KxErrorT FromXML(KxXmlC& element);

        BeepCmdT m_Cmd;
    };

    struct DefaultSoundT {
        BeepCmdT command;
        const char* wave;
        uint32_t repeats;
        uint32_t frequency;
        uint32_t mark;
        uint32_t space;
        int stopOnKbHit;
    };
    static constexpr unsigned kDefaultSoundCount = 6;
    static const DefaultSoundT m_DefaultSounds[kDefaultSoundCount];

    static constexpr const char* kBeepFolder = "Beep";
    static constexpr const char* kSoundFile = "Beep.xml";
    static constexpr const char* kThemesFile = "Themes.xml";

    ZadBeepC();
    ZadBeepC(const ZadBeepC&) = delete;
    ~ZadBeepC() override;
    // Copies the wave switch, the sounds, the sounds path and the version.
    ZadBeepC& operator=(const ZadBeepC& other);

    [[nodiscard]] KxErrors::KxErrorT SetSounds();
    const PlaySoundC* GetSound(BeepCmdT command);
    using BeepC::Start;
    KxErrors::KxErrorT Start(BeepCmdT command);
    KxErrors::KxErrorT StateChange(StatusMonitorCommonC::StateT state, KxErrors::KxErrorT error);
    // A sound file, or (file null) the current theme's (skipThemes: the
    // default theme's).
    KxErrors::KxErrorT Load(const char* file, int skipThemes);
    KxErrors::KxErrorT Save(const char* file, const char* theme);
    // The reading part of Load with a file: the sound file's document as
    // parsed (file names it in log lines). Nothing changes unless it all reads.
    KxErrors::KxErrorT LoadFromDocument(KxXmlC& document, const char* file);
    // The current theme's sound file from a themes document: soundsFile is
    // replaced when the document names one, otherwise it stays (the default)
    // and the current theme falls back as Load says.
    KxErrors::KxErrorT CurrentThemeFile(KxXmlC& themes, std::string& soundsFile);
    KxErrors::KxErrorT LoadThemes(KxXmlC& themes);
    KxErrors::KxErrorT SetCurrentTheme(const char* name, int save);
    const char* GetCurrentTheme() const { return m_pCurrentTheme.get(); }
    // Takes the theme out of the themes file and deletes its sound file,
    // which must be a file inside the root folder (2006
    // otherwise, nothing changed); 9412 for a locked theme.
    KxErrors::KxErrorT RemoveTheme(const char* name);
    // *path = new[] text: root folder + "/" + name + ".xml".
    KxErrors::KxErrorT MakeThemePath(const char* name, char** path);
    // *folder = new[] copy of the root folder text.
    KxErrors::KxErrorT GetRootFolder(char** folder);
    KxErrors::KxErrorT SetSoundsPath(const char* path);
    const char* GetSoundsPath() const { return m_pSoundsPath.get(); }

    int IsNoSounds() const { return m_bNoSounds; }
    int IsSilent() const { return m_bSilent; }
    int IsLocked() const { return m_bLocked; }
    int IsLoaded() const { return m_bLoaded; }
    unsigned GetSoundCount() const { return m_nSounds; }
    void SetSilent(int silent) { m_bSilent = silent ? 1 : 0; }
    void SetLocked(int locked) { m_bLocked = locked ? 1 : 0; }
    // The wave file name (null or empty: none) and the enabled flag of an
    // event's sound; 2006 for an event without one.
    KxErrors::KxErrorT SetSoundName(BeepCmdT command, const char* wave);
    KxErrors::KxErrorT SetSoundEnabled(BeepCmdT command, int enabled);

    // The beep player thread's handle.
    operator void*() const { return GetThread(); }

    static const char* CommandName(uint32_t command);
    // The command named by the whole text (any case), else kUnknownCommand.
    static uint32_t CommandFromName(const char* text);

protected:
    KxErrors::KxErrorT SaveTheme(const char* file, const char* theme);
    KxErrors::KxErrorT GetSoundFileName(KxXmlC& theme, std::ostream& out);
    KxErrors::KxErrorT RootFolder(std::string& folder);
    // A name without a folder of its own is taken from the root folder.
    KxErrors::KxErrorT Resolve(const std::string& name, std::string& path);

    int m_bNoSounds = 0;
    int m_bSilent = 0;
    int m_bLocked = 0;
    unsigned m_nSounds = 0;
    std::unique_ptr<PlaySoundC[]> m_pSounds;
    std::unique_ptr<char[]> m_pSoundsPath;
    std::unique_ptr<char[]> m_pCurrentTheme;
    unsigned m_Version = 1;
    StatusMonitorCommonC::StateT m_LastState = StatusMonitorCommonC::STATE_UNKNOWN;
    int m_bLoaded = 0;
};

std::ostream& operator<<(std::ostream& os, ZadBeepC::BeepCmdT command);
// Reads the stream's remaining text as one command name.
std::istream& operator>>(std::istream& is, ZadBeepC::BeepCmdT& command);
