/*
 * Chooses and plays a sound for each change of engine state, and keeps the sounds and their themes
 * in XML files. StateChange turns a state into a command, loads the settings if none are loaded,
 * and passes the command to Start, which looks it up in the sound table and hands a copy to BeepC.
 * Load and Save work on a named sound file or, without a name, find one through the themes file,
 * which links theme names to sound files and records the current theme. Relative names in either
 * file are taken from the folder given by RootFolder.
 */
#include "ZadBeep.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sstream>
#include <strings.h>
#include <vector>

#include "EngineStatsFolder.h"
#include "KxFileUtils.h"
#include "KxXml.h"
#include "LogMod.h"
#include "platform/error.h"

using KxErrors::KxErrorT;

namespace {

constexpr KxErrorT e_InvalidArgument = KxErrors::e_BadCommandLineArguments; // 2006
constexpr KxErrorT e_BadXml = KxErrors::e_BadlyFormedXml;                   // 9204
constexpr KxErrorT e_Missing = KxErrors::e_UnableToFindFile;                // 1014
constexpr KxErrorT e_FileDeleteError = KxErrorT(2019);
constexpr KxErrorT e_ObjectLocked = KxErrorT(9412);
constexpr KxErrorT e_EndOfFile = KxErrorT(2007);
// Combined with a system error number in Start: error 2 becomes 0x20000002.
constexpr KxErrorT e_SystemErrorBit = KxErrorT(0x20000000);

// The position is the command's numeric value, so the order must follow BeepCmdT. These texts are
// also written to sound files, where a renamed command would no longer match and its saved sound
// would be ignored on load.
constexpr const char* kCommandNames[] = {
    "STOP_BEEP",    "NO_SOUNDS",   "ALL_SILENT",  "BAD_PLATE_REGISTER", "LOAD_PLATE",
    "UNLOAD_PLATE", "CLOSE_COVER", "ERROR_ALERT", "CAL_CHANGE_STRIP",
};
constexpr uint32_t kCommandCount = sizeof(kCommandNames) / sizeof(kCommandNames[0]);

constexpr const char* kObjectName = "ZadBeepC";
constexpr const char* kSoundObjectName = "ZadBeepC_PlaySoundC";
constexpr const char* kThemesObject = "Themes";
// Prefix of a theme's entry in the themes file: theme Quiet is linked as ThemeLinks.Quiet, and the
// current theme's "ref" holds that same text.
constexpr const char* kThemeLinks = "ThemeLinks.";
constexpr const char* kCurrentThemeObject = "m_pCurrentTheme";

// A property's text (GetProperty writes a terminating 0 after it).
KxErrorT GetText(const KxXmlC& xml, const char* name, std::string& text) {
    std::ostringstream os;
    const KxErrorT result = xml.GetProperty(name, os);
    if (result != KxErrors::e_NoError) return result;
    // Going through c_str() drops the terminating 0 from the string; left in, it would break
    // comparisons such as the one of "ref" in RemoveTheme.
    text = os.str().c_str();
    return KxErrors::e_NoError;
}

// A property read as the stream reads an unsigned number: leading blanks are
// skipped, a sign is taken as the stream takes it, and text that holds no
// number reads as 0. Only a missing property is a failure.
KxErrorT GetUnsigned(const KxXmlC& xml, const char* name, uint32_t& value) {
    std::string text;
    if (const KxErrorT result = GetText(xml, name, text); result != KxErrors::e_NoError)
        return result;
    std::istringstream is(text);
    unsigned number = 0;
    is >> number;
    value = number;
    return KxErrors::e_NoError;
}

std::unique_ptr<char[]> CopyText(const char* text) {
    // Null comes back both for null text and for a failed allocation, so callers that must tell
    // them apart test the input first.
    if (!text) return nullptr;
    const std::size_t size = std::strlen(text) + 1;
    std::unique_ptr<char[]> copy(new (std::nothrow) char[size]);
    if (copy) std::memcpy(copy.get(), text, size);
    return copy;
}

std::string ObjectName(const KxXmlC& xml) {
    std::ostringstream os;
    xml.GetObjectName(os);
    return os.str().c_str();
}

std::string WithSlashes(std::string text) {
    for (char& c : text)
        if (c == '\\') c = '/';
    return text;
}

// A name that names its own place: a drive ("x:...") or a path from the
// file-system root.
bool IsAbsolute(const std::string& name) {
    // One character followed by a colon counts as a drive, so C:/a.wav, /a.wav and \a.wav are
    // absolute, while sounds/a.wav is not.
    return (name.size() > 1 && name[1] == ':') ||
           (!name.empty() && (name[0] == '/' || name[0] == '\\'));
}

// A theme object without a "file" property.
void LogNoFilePath(const std::string& name) {
    LogModNS::LogWarning("ZadBeepC::GetSoundFileName()",
                         (name + " does not define a file path.").c_str());
}

} // namespace

// --- commands -----------------------------------------------------------------

const ZadBeepC::DefaultSoundT ZadBeepC::m_DefaultSounds[kDefaultSoundCount] = {
    {BAD_PLATE_REGISTER, "sounds/badregister.wav", 4, 4000, 50, 50, 0},
    {LOAD_PLATE, "sounds/loadplate.wav", KxPlaySoundC::kForever, 2250, 50, 1000, 1},
    {UNLOAD_PLATE, "sounds/unloadplate.wav", KxPlaySoundC::kForever, 2250, 50, 2000, 1},
    {CLOSE_COVER, "sounds/closecover.wav", KxPlaySoundC::kForever, 4500, 200, 1000, 1},
    {ERROR_ALERT, "sounds/error.wav", KxPlaySoundC::kForever, 1500, 500, 1000, 1},
    {CAL_CHANGE_STRIP, "sounds/calstrip.wav", 4, 2250, 50, 50, 0},
};

const char* ZadBeepC::CommandName(uint32_t command) {
    // The bound check makes this usable on values cast from unknown text; those give null instead
    // of reading past the table.
    return command < kCommandCount ? kCommandNames[command] : nullptr;
}

// Ignores case and returns the position in the name table: "load_plate" gives 4. Null or unmatched
// text gives kUnknownCommand.
uint32_t ZadBeepC::CommandFromName(const char* text) {
    if (!text) return kUnknownCommand;
    for (uint32_t i = 0; i < kCommandCount; ++i)
        if (strcasecmp(text, kCommandNames[i]) == 0) return i;
    return kUnknownCommand;
}

std::ostream& operator<<(std::ostream& os, ZadBeepC::BeepCmdT command) {
    // The fallback text for a value without a name is for people only: read back, it matches no
    // command and gives kUnknownCommand.
    if (const char* name = ZadBeepC::CommandName(command)) return os << name;
    return os << "unrecognised beep command:" << static_cast<uint32_t>(command);
}

std::istream& operator>>(std::istream& is, ZadBeepC::BeepCmdT& command) {
    // Takes the whole rest of the stream, blanks and line ends included, so the command must be
    // the only thing left in it.
    std::string text((std::istreambuf_iterator<char>(is)), std::istreambuf_iterator<char>());
    command = static_cast<ZadBeepC::BeepCmdT>(ZadBeepC::CommandFromName(text.c_str()));
    return is;
}

// --- PlaySoundC -----------------------------------------------------------------

ZadBeepC::PlaySoundC::PlaySoundC()
    : KxPlaySoundC(nullptr, KxPlaySoundC::kForever, 2250, 50, 50, 0), m_Cmd(STOP_BEEP) {}

ZadBeepC::PlaySoundC::PlaySoundC(BeepCmdT command, const char* wave, uint32_t repeats,
                                 uint32_t frequency, uint32_t mark, uint32_t space, int stopOnKbHit)
    : KxPlaySoundC(wave, repeats, frequency, mark, space, stopOnKbHit), m_Cmd(command) {
    // A sound built for a command starts out enabled; SetSoundEnabled changes that later.
    m_bEnabled = 1;
}

ZadBeepC::PlaySoundC& ZadBeepC::PlaySoundC::operator=(const PlaySoundC& other) {
    if (this != &other) {
        KxPlaySoundC::operator=(other);
        m_Cmd = other.m_Cmd;
    }
    return *this;
}

KxErrorT ZadBeepC::PlaySoundC::ToXML(KxXmlC& parent) const {
    // Writes a wrapper object holding the command, with the base class's own XML inside it.
    // FromXML expects the same nesting.
    std::unique_ptr<KxXmlC> xml(new (std::nothrow) KxXmlC(kSoundObjectName));
    if (!xml) return KxErrors::e_MemoryAllocationFailed;
    std::ostringstream command;
    command << m_Cmd;
    if (const KxErrorT result = xml->AddProperty("m_Cmd", command.str().c_str());
        result != KxErrors::e_NoError)
        return result;
    if (const KxErrorT result = KxPlaySoundC::ToXML(*xml); result != KxErrors::e_NoError)
        return result;
    // release() gives up ownership, so from here on the node is the parent's; on the earlier
    // returns the unique_ptr frees it.
    return parent.AddChild(*xml.release());
}

KxErrorT ZadBeepC::PlaySoundC::FromXML(KxXmlC& element) {
    const std::string name = ObjectName(element);
    if (name != kSoundObjectName) return e_BadXml;
    std::string text;
    if (const KxErrorT result = GetText(element, "m_Cmd", text); result != KxErrors::e_NoError)
        return result;
    // Set before the base part is read, so a failure below leaves this object half changed.
    // LoadFromDocument therefore reads into a temporary sound.
    m_Cmd = static_cast<BeepCmdT>(CommandFromName(text.c_str()));
    KxXmlC* child = element.GetFirstChild();
    // The wave name and timings live in the first child, so a wrapper without one is malformed.
    if (!child) return e_BadXml;
    return KxPlaySoundC::FromXML(*child);
}

// --- ZadBeepC: set-up ---------------------------------------------------------------

ZadBeepC::ZadBeepC() {
    (void)SetSounds();
}

ZadBeepC::~ZadBeepC() {
    (void)stop();
    (void)SetSoundsPath(nullptr);
}

// Copies the sound table, m_bNoSounds, the sounds path and the version. The silent, locked and
// loaded flags, the current theme and the last state stay those of this object.
ZadBeepC& ZadBeepC::operator=(const ZadBeepC& other) {
    if (this == &other) return *this;
    m_bNoSounds = other.m_bNoSounds;
    std::unique_ptr<PlaySoundC[]> sounds;
    if (other.m_nSounds) sounds.reset(new (std::nothrow) PlaySoundC[other.m_nSounds]);
    if (sounds) {
        for (unsigned i = 0; i < other.m_nSounds; ++i)
            sounds[i] = other.m_pSounds[i];
        m_nSounds = other.m_nSounds;
    } else {
        // Reached when the source has no sounds or the allocation failed. The table is then null,
        // and GetSound builds the default one on its next call.
        m_nSounds = 0;
    }
    m_pSounds = std::move(sounds);
    (void)SetSoundsPath(other.m_pSoundsPath.get());
    m_Version = other.m_Version;
    return *this;
}

KxErrorT ZadBeepC::SetSounds() {
    // An existing table is kept, so this can be called before any use of the table without losing
    // loaded or edited sounds.
    if (m_pSounds) return KxErrors::e_NoError;
    std::unique_ptr<PlaySoundC[]> sounds(new (std::nothrow) PlaySoundC[kDefaultSoundCount]);
    if (!sounds) {
        LogModNS::LogError("ZadBeepC::SetSounds()", "failed while allocating m_pSounds");
        return KxErrors::e_MemoryAllocationFailed;
    }
    for (unsigned i = 0; i < kDefaultSoundCount; ++i) {
        const DefaultSoundT& d = m_DefaultSounds[i];
        sounds[i] =
            PlaySoundC(d.command, d.wave, d.repeats, d.frequency, d.mark, d.space, d.stopOnKbHit);
    }
    // The table is installed only once filled, together with its count; the loops over m_nSounds
    // depend on the two agreeing.
    m_pSounds = std::move(sounds);
    m_nSounds = kDefaultSoundCount;
    return KxErrors::e_NoError;
}

// Builds the default table on first need. The pointer returned leads into the table itself, so it
// is good only until the table is replaced.
const ZadBeepC::PlaySoundC* ZadBeepC::GetSound(BeepCmdT command) {
    if (!m_pSounds && SetSounds() != KxErrors::e_NoError) return nullptr;
    // STOP_BEEP is the command of a default-constructed sound, so it must not match an entry that
    // was never given a command.
    if (command == STOP_BEEP) return nullptr;
    for (unsigned i = 0; i < m_nSounds; ++i)
        if (m_pSounds[i].m_Cmd == command) return &m_pSounds[i];
    return nullptr;
}

KxErrorT ZadBeepC::SetSoundName(BeepCmdT command, const char* wave) {
    // The cast is sound because the table's elements are not const. The change is made in the
    // table, so it affects later starts and is written by Save.
    auto* sound = const_cast<PlaySoundC*>(GetSound(command));
    if (!sound) return KxErrors::e_BadCommandLineArguments;
    sound->SetSoundName(wave);
    return KxErrors::e_NoError;
}

KxErrorT ZadBeepC::SetSoundEnabled(BeepCmdT command, int enabled) {
    auto* sound = const_cast<PlaySoundC*>(GetSound(command));
    if (!sound) return KxErrors::e_BadCommandLineArguments;
    sound->m_bEnabled = enabled ? 1 : 0;
    return KxErrors::e_NoError;
}

KxErrorT ZadBeepC::SetSoundsPath(const char* path) {
    // The old path is freed before the new one is copied, so path must not point into it. After a
    // failed copy no path is set.
    m_pSoundsPath.reset();
    if (!path) return KxErrors::e_NoError;
    m_pSoundsPath = CopyText(path);
    return m_pSoundsPath ? KxErrors::e_NoError : KxErrors::e_MemoryAllocationFailed;
}

// Sets the theme in memory and, with save set, records it in the themes file. A null name clears
// the theme; with save also set, SaveTheme then falls back to "Default" and makes that current.
KxErrorT ZadBeepC::SetCurrentTheme(const char* name, int save) {
    std::unique_ptr<char[]> copy;
    if (name) {
        copy = CopyText(name);
        if (!copy) {
            LogModNS::LogError("ZadBeepC::SetCurrentTheme()",
                               "failed while allocating m_pCurrentTheme.");
            return KxErrors::e_MemoryAllocationFailed;
        }
    }
    // The copy is already made at this point, so a failed allocation leaves the previous theme in
    // place.
    m_pCurrentTheme = std::move(copy);
    return save ? SaveTheme(nullptr, name) : KxErrors::e_NoError;
}

// --- folders ---------------------------------------------------------------------

KxErrorT ZadBeepC::RootFolder(std::string& folder) {
    std::string base;
    bool present = false;
    if (const KxErrorT result = EngineStatsFolder::Read(base, present);
        result != KxErrors::e_NoError)
        return result;
    // Reading can succeed without a folder being set, and that is still an error here, since no
    // path can be built.
    if (!present) return KxErrors::e_NullObjectProvided; // 2100
    folder = EngineStatsFolder::Join(base, kBeepFolder);
    return KxErrors::e_NoError;
}

// On success the caller owns the text and frees it with delete[]; on failure *folder is null.
KxErrorT ZadBeepC::GetRootFolder(char** folder) {
    if (!folder) return e_InvalidArgument;
    *folder = nullptr;
    std::string root;
    if (const KxErrorT result = RootFolder(root); result != KxErrors::e_NoError) return result;
    *folder = CopyText(root.c_str()).release();
    return *folder ? KxErrors::e_NoError : KxErrors::e_MemoryAllocationFailed;
}

// Builds the path from the root folder: the name Quiet gives Quiet.xml directly inside it.
// Ownership of *path is as for GetRootFolder.
KxErrorT ZadBeepC::MakeThemePath(const char* name, char** path) {
    if (!path) return e_InvalidArgument;
    *path = nullptr;
    if (!name) return e_InvalidArgument;
    std::string root;
    if (const KxErrorT result = RootFolder(root); result != KxErrors::e_NoError) return result;
    *path = CopyText((root + "/" + name + ".xml").c_str()).release();
    return *path ? KxErrors::e_NoError : KxErrors::e_MemoryAllocationFailed;
}

KxErrorT ZadBeepC::Resolve(const std::string& name, std::string& path) {
    // An absolute name is used exactly as given and does not need the root folder, so it resolves
    // even when RootFolder would fail. A relative one has its backslashes turned: sounds\a.wav
    // becomes sounds/a.wav under the root.
    if (IsAbsolute(name)) {
        path = name;
        return KxErrors::e_NoError;
    }
    std::string root;
    if (const KxErrorT result = RootFolder(root); result != KxErrors::e_NoError) return result;
    path = root + "/" + WithSlashes(name);
    return KxErrors::e_NoError;
}

// --- playing -----------------------------------------------------------------------

KxErrorT ZadBeepC::Start(BeepCmdT command) {
    // These three commands have no sound of their own. The last two only set a flag for later
    // starts; they do not stop a sound that is already playing.
    switch (command) {
    case STOP_BEEP:
        return StopCurrentSound();
    case NO_SOUNDS:
        m_bNoSounds = 1;
        return KxErrors::e_NoError;
    case ALL_SILENT:
        m_bSilent = 1;
        return KxErrors::e_NoError;
    default:
        break;
    }
    std::ostringstream name;
    name << command;
    if (m_bSilent) {
        LogModNS::LogWarning("ZadBeepC::Start()", "Silent mode is set so not playing sound command",
                             name.str());
        return KxErrors::e_NoError;
    }
    const PlaySoundC* sound = GetSound(command);
    if (!sound) {
        LogModNS::LogError("ZadBeepC::Start()",
                           ("Sound command: " + name.str() + " not found.").c_str());
        const uint32_t error = plat::last_error();
        return error ? KxErrorT(e_SystemErrorBit | static_cast<int32_t>(error))
                     : KxErrors::e_NoError;
    }
    // Works on a copy so that the full path set below does not get into the table, from where Save
    // would write it in place of the relative name.
    PlaySoundC copy(*sound);
    if (m_bNoSounds) {
        // Only the wave name is dropped; repeats, frequency, mark and space still go to BeepC.
        copy.SetSoundName(nullptr);
    } else if (copy.m_pSound) {
        std::string path;
        if (const KxErrorT result = Resolve(copy.m_pSound, path); result != KxErrors::e_NoError)
            return result;
        copy.SetSoundName(path.c_str());
    }
    return BeepC::Start(copy);
}

KxErrorT ZadBeepC::StateChange(StatusMonitorCommonC::StateT state, KxErrorT error) {
    // Repeated reports of one state must not restart its sound. The error is not compared, so a
    // new error in an unchanged state is ignored as well.
    if (state == m_LastState) {
        LogModNS::LogInfo(
            "ZadBeepC::StateChange()",
            "Ignring state change as we are already in state:", static_cast<int>(state));
        return KxErrors::e_NoError;
    }
    // Recorded before loading and starting, so if either fails, the same state is not tried again
    // until another has come between.
    m_LastState = state;
    // States without a case below keep this value, so entering them ends the previous sound.
    BeepCmdT command = STOP_BEEP;
    // An error outranks the state: WAITING_USER_LOAD_PLATE reported with an error sounds the
    // alert, not the load-plate sound.
    if (error != KxErrors::e_NoError || StatusMonitorCommonC::IsErrorState(state)) {
        command = ERROR_ALERT;
    } else {
        switch (state) {
        case StatusMonitorCommonC::WAITING_CLOSE_COVER:
            command = CLOSE_COVER;
            break;
        case StatusMonitorCommonC::WAITING_USER_LOAD_PLATE:
            command = LOAD_PLATE;
            break;
        case StatusMonitorCommonC::WAITING_USER_UNLOAD_PLATE:
            command = UNLOAD_PLATE;
            break;
        case StatusMonitorCommonC::PLATE_BAD_REGISTER:
            command = BAD_PLATE_REGISTER;
            break;
        default:
            break;
        }
    }
    KxErrorT result = KxErrors::e_NoError;
    // Loads on first use, and again on later state changes for as long as loading fails; nothing
    // is started without loaded settings.
    if (!m_bLoaded) result = Load(nullptr, 0);
    if (!m_bLoaded) return result;
    return Start(command);
}

// --- sound files ---------------------------------------------------------------------

KxErrorT ZadBeepC::Load(const char* file, int skipThemes) {
    static const char* const kWhere = "ZadBeepC::Load()";
    // Without a name, the default sound file is the starting choice and the current theme may
    // replace it.
    if (!file) {
        std::string root;
        if (const KxErrorT result = RootFolder(root); result != KxErrors::e_NoError) return result;
        std::string soundsFile = root + "/" + kSoundFile;
        LogModNS::LogInfo(kWhere, "soundsFile: ", soundsFile);
        if (!skipThemes) {
            KxXmlC themes;
            // A themes file that cannot be loaded is not fatal: soundsFile still holds the default
            // path. A theme link that cannot be resolved, in contrast, ends the load.
            if (const KxErrorT result = LoadThemes(themes); result != KxErrors::e_NoError) {
                LogModNS::LogWarning(kWhere, (std::string("LoadThemes returned: ") +
                                              KxErrToStr(result) + ", default theme will be used")
                                                 .c_str());
            } else if (const KxErrorT result = CurrentThemeFile(themes, soundsFile);
                       result != KxErrors::e_NoError) {
                return result;
            }
        }
        // The name is not null this time, so the call goes straight to reading the document and
        // does not recurse further.
        return Load(soundsFile.c_str(), 0);
    }

    KxXmlC document;
    if (const KxErrorT result = document.Load(file); result != KxErrors::e_NoError) {
        // Clears the flag even if an earlier load succeeded, so the next state change loads again.
        m_bLoaded = 0;
        return result;
    }
    return LoadFromDocument(document, file);
}

KxErrorT ZadBeepC::LoadFromDocument(KxXmlC& document, const char* file) {
    static const char* const kWhere = "ZadBeepC::Load()";
    // The name serves only the messages, so a document that came from no file can be loaded too.
    if (!file) file = "(document)";
    KxErrorT result = KxErrors::e_NoError;
    KxXmlC* object = document.Find(kObjectName, 1);
    if (!object) {
        LogModNS::LogError(
            kWhere,
            (std::string("Object: ") + file + " doess not contain a " + kObjectName).c_str());
        m_bLoaded = 0;
        return e_InvalidArgument;
    }
    // Everything is read into copies first, so a file that fails part-way
    // leaves the sounds that were in place.
    uint32_t version = 0, noSounds = 0, silent = 0, locked = 0;
    // The two arrays are paired by position. Each of the four properties must be present; the
    // first one missing fails the load.
    const char* const names[4] = {"m_Version", "m_bNoSounds", "m_bSilent", "m_bLocked"};
    uint32_t* const values[4] = {&version, &noSounds, &silent, &locked};
    for (int i = 0; i < 4 && result == KxErrors::e_NoError; ++i)
        result = GetUnsigned(*object, names[i], *values[i]);
    std::vector<PlaySoundC> sounds;
    // Starts from the sounds now in place, so commands the file does not mention keep theirs.
    if (result == KxErrors::e_NoError && SetSounds() == KxErrors::e_NoError)
        sounds.assign(m_pSounds.get(), m_pSounds.get() + m_nSounds);
    for (KxXmlC* child = object->GetFirstChild(); child && result == KxErrors::e_NoError;
         child = child->GetNext()) {
        PlaySoundC sound;
        result = sound.FromXML(*child);
        if (result != KxErrors::e_NoError) break;
        bool placed = false;
        // Entries are matched by command, not by position, so the file's order does not matter. If
        // a command appears twice, the later entry wins.
        for (PlaySoundC& held : sounds)
            if (held.m_Cmd == sound.m_Cmd) {
                held = sound;
                placed = true;
                break;
            }
        if (!placed) {
            std::ostringstream text;
            text << "request to load sound command id = " << sound.m_Cmd
                 << ", no sound with that command id found, sound is being ignored in:";
            LogModNS::LogWarning(kWhere, text.str().c_str(), file);
        }
    }
    if (result == KxErrors::e_NoError) {
        // Slots are overwritten in place and the table neither grows nor moves, so pointers from
        // GetSound stay usable but show the new settings.
        for (unsigned i = 0; i < m_nSounds && i < sounds.size(); ++i)
            m_pSounds[i] = sounds[i];
        m_Version = version;
        m_bNoSounds = static_cast<int>(noSounds);
        m_bSilent = static_cast<int>(silent);
        m_bLocked = static_cast<int>(locked);
    }
    // After a failure the old sounds remain but count as not loaded, which makes StateChange try
    // the load again.
    m_bLoaded = result == KxErrors::e_NoError ? 1 : 0;
    LogModNS::LogInfo(kWhere, m_bLoaded ? "loaded sounds OK." : "FAILED to load sounds", "exiting");
    return result;
}

KxErrorT ZadBeepC::CurrentThemeFile(KxXmlC& themes, std::string& soundsFile) {
    static const char* const kWhere = "ZadBeepC::Load()";
    // Follows the current theme's "ref" to its link and from there to the file. soundsFile arrives
    // holding the default path and is changed only in the last branch, so the earlier ones mean
    // the default while still returning success.
    KxXmlC* current = themes.Find(kCurrentThemeObject, 1);
    KxXmlC* theme = nullptr;
    std::string ref;
    std::string themeFile;
    if (!current) {
        LogModNS::LogWarning(kWhere, "No current theme defined: default theme will be used.");
        (void)SetCurrentTheme("Default", 0);
    } else if (GetText(*current, "ref", ref) != KxErrors::e_NoError) {
        LogModNS::LogWarning(
            kWhere, "m_pCurrentTheme does not define a theme, default theme will be used.");
    } else if (!(theme = themes.Find(ref.c_str(), 1))) {
        LogModNS::LogWarning(
            kWhere,
            ("Could not find the theme: , " + ref + ", default theme will be used.").c_str());
        (void)SetCurrentTheme(nullptr, 0);
    } else if (SetCurrentTheme(ObjectName(*theme).c_str(), 0) != KxErrors::e_NoError) {
        LogModNS::LogWarning(kWhere, "Failed to set current theme default theme will be used.");
        (void)SetCurrentTheme(nullptr, 0);
    } else if (GetText(*theme, "file", themeFile) != KxErrors::e_NoError) {
        LogModNS::LogWarning(
            kWhere, "m_CurrentTheme does not define a file path, default theme will be used.");
        (void)SetCurrentTheme(nullptr, 0);
    } else {
        return Resolve(themeFile, soundsFile);
    }
    return KxErrors::e_NoError;
}

KxErrorT ZadBeepC::LoadThemes(KxXmlC& themes) {
    static const char* const kWhere = "ZadBeepC::LoadThemes()";
    std::string root;
    if (const KxErrorT result = RootFolder(root); result != KxErrors::e_NoError) return result;
    const std::string file = root + "/" + kThemesFile;
    // The load error is passed on unchanged because SaveTheme and RemoveTheme treat a missing
    // themes file differently from one they cannot read.
    if (const KxErrorT result = themes.Load(file.c_str()); result != KxErrors::e_NoError) {
        LogModNS::LogWarning(kWhere, "failed to open themes file:", file);
        return result;
    }
    if (!themes.Find(kThemesObject, 1)) {
        LogModNS::LogWarning(
            kWhere, ("themes file:" + file + ", deos not contain a Themes Object: ").c_str());
        return e_BadXml;
    }
    return KxErrors::e_NoError;
}

KxErrorT ZadBeepC::Save(const char* file, const char* theme) {
    // With a file name, writes the settings there and then links the theme to it. Without one,
    // works out the file first and calls itself with it, so the second call always takes this
    // branch.
    if (file) {
        KxXmlC document(kObjectName);
        const std::string numbers[4] = {std::to_string(m_Version), std::to_string(m_bNoSounds),
                                        std::to_string(m_bSilent), std::to_string(m_bLocked)};
        const char* const names[4] = {"m_Version", "m_bNoSounds", "m_bSilent", "m_bLocked"};
        for (int i = 0; i < 4; ++i)
            if (const KxErrorT result = document.AddProperty(names[i], numbers[i].c_str());
                result != KxErrors::e_NoError)
                return result;
        // Makes sure the table exists, so that saving before any load writes the default sounds.
        if (const KxErrorT result = SetSounds(); result != KxErrors::e_NoError) return result;
        for (unsigned i = 0; i < m_nSounds; ++i)
            if (const KxErrorT result = m_pSounds[i].ToXML(document); result != KxErrors::e_NoError)
                return result;
        if (const KxErrorT result = document.Save(file); result != KxErrors::e_NoError)
            return result;
        // Comes after the sound file is written, so the themes file is not pointed at a file that
        // could not be saved.
        return SaveTheme(file, theme);
    }
    if (!theme) theme = m_pCurrentTheme.get();
    std::string root;
    if (const KxErrorT result = RootFolder(root); result != KxErrors::e_NoError) return result;
    // With no current theme there may be no folder yet, so it is made and hidden before the
    // default sound file is written into it. SaveTheme then sets a current theme, and later calls
    // take the path below.
    if (!m_pCurrentTheme) {
        if (const KxErrorT result = VuVuziUtilsC::MakeFolder(root.c_str());
            result != KxErrors::e_NoError)
            return result;
        if (const KxErrorT result = VuVuziUtilsC::HideFile(root.c_str(), 1);
            result != KxErrors::e_NoError)
            return result;
        return Save((root + "/" + kSoundFile).c_str(), theme);
    }
    KxXmlC themes;
    if (const KxErrorT result = LoadThemes(themes); result != KxErrors::e_NoError) return result;
    KxXmlC* object = theme ? themes.Find(theme, 1) : nullptr;
    // A theme must already have an entry in the themes file to be saved without a file name.
    if (!object) return e_BadXml;
    std::ostringstream soundFile;
    if (const KxErrorT result = GetSoundFileName(*object, soundFile); result != KxErrors::e_NoError)
        return result;
    return Save(soundFile.str().c_str(), theme);
}

KxErrorT ZadBeepC::SaveTheme(const char* file, const char* theme) {
    std::string root;
    if (const KxErrorT result = RootFolder(root); result != KxErrors::e_NoError) return result;
    // Created with the Themes root so that, when the themes file does not exist yet, there is an
    // object to add the first link to.
    KxXmlC document(kThemesObject);
    if (const KxErrorT result = LoadThemes(document);
        result != KxErrors::e_NoError && result != e_Missing)
        return result;
    KxXmlC* themes = document.Find(kThemesObject, 1);
    if (!themes) {
        LogModNS::LogError("ZadBeepC::SaveTheme()",
                           "Themes file does not contain a Themes root object!");
        return e_BadXml;
    }
    if (const KxErrorT result = themes->AddProperty("version", "1"); result != KxErrors::e_NoError)
        return result;
    const std::string name = theme ? theme : "Default";
    const std::string link = std::string(kThemeLinks) + name;
    // An existing link is reused, so saving a theme again updates its entry and does not add a
    // second one.
    KxXmlC* entry = themes->Find(link.c_str(), 1);
    if (!entry) {
        if (const KxErrorT result = themes->AddChild(link.c_str(), &entry);
            result != KxErrors::e_NoError)
            return result;
    }
    // SetCurrentTheme passes no file: the link's "file" is then left as it was and only the
    // current theme is recorded.
    if (file) {
        std::string stored = WithSlashes(file);
        // Only a file inside the folder is written relative to it: a file
        // beside it whose name merely starts with the folder's ("BeepOther")
        // keeps its whole path, or its link would name another file.
        if (stored.compare(0, root.size(), root) == 0 &&
            (stored.size() == root.size() || stored[root.size()] == '/')) {
            // With the root /data/beep, the file /data/beep/night.xml is stored as night.xml,
            // which Resolve later turns back into the full path.
            stored.erase(0, root.size());
            while (!stored.empty() && stored.front() == '/')
                stored.erase(0, 1);
        }
        if (const KxErrorT result = entry->AddProperty("file", stored.c_str());
            result != KxErrors::e_NoError)
            return result;
    }
    // Only when no theme is current does the saved one become so; saving another theme does not
    // switch to it.
    if (!m_pCurrentTheme) {
        if (const KxErrorT result = SetCurrentTheme(name.c_str(), 0); result != KxErrors::e_NoError)
            return result;
    }
    KxXmlC* current = themes->Find(kCurrentThemeObject, 1);
    if (!current) {
        if (const KxErrorT result = themes->AddChild(kCurrentThemeObject, &current);
            result != KxErrors::e_NoError)
            return result;
    }
    // Uses the theme held in memory, not the one being saved, so SetCurrentTheme must store its
    // name before calling here. The step above ensures the pointer is not null.
    const std::string ref = std::string(kThemeLinks) + m_pCurrentTheme.get();
    if (const KxErrorT result = current->AddProperty("ref", ref.c_str());
        result != KxErrors::e_NoError)
        return result;
    return document.Save((root + "/" + kThemesFile).c_str());
}

KxErrorT ZadBeepC::GetSoundFileName(KxXmlC& theme, std::ostream& out) {
    std::string file;
    if (const KxErrorT result = GetText(theme, "file", file); result != KxErrors::e_NoError) {
        const std::string name = ObjectName(theme);
        // On this failure out receives the theme's name, so its content is a path only when
        // e_NoError is returned.
        out << name;
        LogNoFilePath(name);
        return result;
    }
    std::string path;
    if (const KxErrorT result = Resolve(file, path); result != KxErrors::e_NoError) return result;
    out << path;
    return KxErrors::e_NoError;
}

KxErrorT ZadBeepC::RemoveTheme(const char* name) {
    static const char* const kWhere = "ZadBeepC::RemoveTheme()";
    // A null name is refused rather than read.
    if (!name) return e_InvalidArgument;
    KxXmlC document;
    // A missing themes file means there is nothing to remove, which counts as success, as does an
    // unknown theme below.
    if (const KxErrorT result = LoadThemes(document); result != KxErrors::e_NoError) {
        if (result == e_Missing) {
            LogModNS::LogWarning(
                kWhere, (std::string("No themes defined: ") + name + " was not removed.").c_str());
            return KxErrors::e_NoError;
        }
        return result;
    }
    KxXmlC* theme = document.Find(name, 1);
    if (!theme) {
        LogModNS::LogWarning(kWhere,
                             (std::string("The theme: ") + name + " was not found.").c_str());
        return KxErrors::e_NoError;
    }
    std::string stored;
    if (const KxErrorT result = GetText(*theme, "file", stored); result != KxErrors::e_NoError) {
        LogNoFilePath(name);
        return result;
    }
    std::string soundFile;
    if (const KxErrorT result = Resolve(stored, soundFile); result != KxErrors::e_NoError)
        return result;
    // A theme's sound file may lie anywhere (SaveTheme records a file
    // outside the sounds folder by its whole path). What is deleted is only
    // a file that loads as a sound theme and is not locked: a link that
    // names any other file (one hand-edited in the themes file, a folder)
    // fails the load below and nothing is removed. An empty "file" names
    // the sounds folder itself, which loads as no sound file: the theme
    // stays.
    if (!soundFile.empty()) {
        KxXmlC sounds;
        if (const KxErrorT result = sounds.Load(soundFile.c_str()); result != KxErrors::e_NoError)
            return result;
        KxXmlC* object = sounds.Find(kObjectName, 1);
        uint32_t locked = 0;
        // A file without the sound object or without its lock property cannot be shown to be
        // unlocked, so it ends the removal.
        if (const KxErrorT result = object ? GetUnsigned(*object, "m_bLocked", locked) : e_BadXml;
            result != KxErrors::e_NoError)
            return result;
        if (locked) {
            LogModNS::LogError(
                kWhere,
                (std::string("The theme: ") + name + " is locked - cannot remove.").c_str());
            return e_ObjectLocked;
        }
    }
    KxXmlC* current = document.Find(kCurrentThemeObject, 1);
    std::string ref;
    // The last check before anything is changed: a themes file without a current theme gives 2007,
    // and both the document and the sound file are untouched.
    KxErrorT result = current ? GetText(*current, "ref", ref) : e_EndOfFile;
    if (result != KxErrors::e_NoError) return result;
    KxXmlC* parent = theme->GetParent();
    // Worked out before RemoveChild, after which theme must not be used. A "ref" of
    // ThemeLinks.Quiet marks the theme Quiet as current.
    const bool wasCurrent = ref == std::string(kThemeLinks) + ObjectName(*theme);
    result = parent ? parent->RemoveChild(theme, 1) : e_BadXml;
    if (result == KxErrors::e_NoError && wasCurrent) {
        // The reference must not go on naming the removed theme, and the copy of the name in
        // memory is dropped with it.
        result = current->AddProperty("ref", "");
        (void)SetCurrentTheme(nullptr, 0);
    }
    // A failed delete is reported only if no earlier error is held, so the first cause is the one
    // returned.
    if (!VuVuziUtilsC::DeleteFile(soundFile.c_str(), 0) && result == KxErrors::e_NoError)
        result = e_FileDeleteError;
    std::string root;
    const KxErrorT rootResult = RootFolder(root);
    // The themes file is written even when the sound file could not be deleted, so the removed
    // link does not come back with the next load. An error from this save is returned only if
    // nothing failed before it.
    const KxErrorT saved = rootResult != KxErrors::e_NoError
                               ? rootResult
                               : document.Save((root + "/" + kThemesFile).c_str());
    return result != KxErrors::e_NoError ? result : saved;
}
