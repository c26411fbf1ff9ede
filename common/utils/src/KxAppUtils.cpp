// The application utilities other than the module paths (KxModulePaths.cpp).
//
// The hidden main window: InitInstance announces the process under the
// class name; the presence service's thread turns a close request into
// WM_CLOSE (and a show request into WM_SHOWWINDOW) on the window's queue,
// which the message loop hands to the window procedure. One queue per
// process, guarded by its own mutex.
#include "KxAppUtils.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <strings.h>
#include <thread>
#include <vector>

#include "KxIni.h"
#include "KxKeyboardEvents.h"
#include "KxLogStream.h"
#include "KxPrefs.h"
#include "KxRegistry.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/module.h"
#include "platform/notify.h"
#include "platform/presence.h"
#include "platform/version.h"

using namespace KxErrors;

namespace {
// Gives lower-case digits without a prefix. The cast makes a negative value print as its unsigned
// bit pattern, so with a 32-bit int -1 gives ffffffff; eight digits and the terminating 0 fit well
// within the 16 bytes.
std::string Hex(int value) {
    char text[16];
    std::snprintf(text, sizeof(text), "%x", static_cast<unsigned>(value));
    return text;
}
} // namespace

namespace {

// Makes one log entry through a stream of its own, with the level set before the text. The callers
// below pass level 0 for warnings and errors and 5 for information.
void Log(unsigned level, const char* kind, const std::string& text) {
    KxLogStreamC log;
    KxSetMessageLevel(log, level) << kind << text.c_str() << std::endl;
}

// Sets a system error apart from the library's own codes, such as 2007, by adding bit 0x20000000;
// system error 2 becomes 0x20000002. 0 must stay e_NoError, so it does not get the bit.
KxErrorT SystemError(uint32_t e) {
    return e ? KxErrorT(0x20000000 | e) : e_NoError;
}

const char* const kUnknown = "Unknown";
// The fallback GetMailRecipients hands to the OEM file lookup; empty until SetDefaultMailRecipient
// is called.
KxCString g_DefaultRecipient;

// --- the hidden window's queue -------------------------------------------

struct QueuedMessage {
    KxHWND window;
    uint32_t message;
    uintptr_t wParam;
    intptr_t lParam;
};

// Posting threads append under the lock and signal ready; the loop in InitInstance takes from the
// front, so messages are handled in the order they were posted.
struct MessageQueue {
    std::mutex lock;
    std::condition_variable ready;
    std::deque<QueuedMessage> messages;
};
// The queue is made at the first call, which C++ guarantees to be thread-safe, so a post does not
// depend on the order in which the process's statics are built.
MessageQueue& Queue() {
    static MessageQueue q;
    return q;
}

// Names are unique without regard to case (see RegisterClassA). The vector holds pointers to these
// records, so a record keeps its address when the vector grows; the hidden window and the clean-up
// in InitInstance rely on that.
struct WindowClass {
    std::string name;
    KxWndProcT proc;
    std::unique_ptr<plat::Presence> presence;
};
std::mutex g_ClassLock;
std::vector<std::unique_ptr<WindowClass>> g_Classes;

// --- the module handle of the current resources ----------------------------

std::mutex g_LanguageLock;
// The handles given out by GetLanguageResourceHandle are plain pointers to these modules, so a
// module loaded once stays in the list and nothing here removes it.
std::vector<std::unique_ptr<plat::Module>> g_Languages;
// Null until SetLanguage stores a loaded module; guarded by g_LanguageLock.
KxModuleHandleT g_ResourceHandle = nullptr;

// Looks up one entry of the OEM file in the program's folder. True only when the read itself
// succeeds. When the folder cannot be found, out gets the fallback and *error is not written, so a
// caller that passes error must initialise it.
bool OemRead(const char* section, const char* key, const KxCString& fallback, KxCString& out,
             KxErrorT* error) {
    KxCString folder;
    out.Empty();
    if (CKxAppUtils::GetModulePath(folder, true) != e_NoError) {
        out = fallback;
        return false;
    }
    const KxCString file = folder + "/" + KxIniFileC::OEM_CONFIG_INI_FILE;
    KxIniFileC ini(file, 1);
    const KxErrorT err = ini.Read(section, key, &fallback, out);
    if (error) *error = err;
    return err == e_NoError;
}

} // namespace

// Nothing is drawn for it: its address serves as the window handle with which queued messages are
// matched.
struct KxHiddenWindowC {
    WindowClass* cls;
    std::string title;
};

KxWindowsKeyboardEventMultiCasterC CKxAppUtils::m_KeyboardEventMulticaster;
const char* CKxAppUtils::m_pAppDataKey = nullptr;
const char* CKxAppUtils::m_pAppDataDirKey = nullptr;
// The four names are null until first asked for and are then kept. The getters test only the
// pointer, so the destructor must set it back to null for a later call to build the name again.
KxCString* CKxAppUtils::m_pVersion = nullptr;
KxCString* CKxAppUtils::m_pProgram = nullptr;
KxCString* CKxAppUtils::m_pProduct = nullptr;
KxCString* CKxAppUtils::m_pCompany = nullptr;
// How long FindAndCloseApplication waits for the other program to go, after its first 500 ms.
unsigned long CKxAppUtils::m_CloseTimeoutMS = 30000;

// Only the pointers are kept, in process-wide statics: the strings must live as long as
// GetApplicationDataPath may be called, and each further construction replaces the keys for
// everyone.
CKxAppUtils::CKxAppUtils(const char* appDataKey, const char* appDataDirKey) {
    m_pAppDataKey = appDataKey;
    m_pAppDataDirKey = appDataDirKey;
}

// Sets both keys back to null for the whole process; GetApplicationDataPath then returns 2100.
CKxAppUtils::CKxAppUtils() : CKxAppUtils(nullptr, nullptr) {}

CKxAppUtils::~CKxAppUtils() {
    // The names are shared by all objects, so one marked as a copy leaves them alone.
    if (m_bCopy) return;
    for (KxCString** p : {&m_pVersion, &m_pProgram, &m_pProduct, &m_pCompany}) {
        delete *p;
        *p = nullptr;
    }
}

// --- identity ------------------------------------------------------------------

KxErrorT CKxAppUtils::GetApplicationDataPath(KxCString& out) {
    // Emptied before anything can fail, so that with any error code the caller holds an empty path
    // rather than an old one.
    out.Empty();
    if (!m_pAppDataKey || !m_pAppDataDirKey) return KxErrorT(2100);
    HKEY key = nullptr;
    KxErrorT err = KxRegistryC::OpenKey(HKEY_LOCAL_MACHINE, m_pAppDataKey, 0, &key);
    if (err != e_NoError) return err;
    unsigned char* data = nullptr;
    unsigned long size = 0;
    // The result is tested only after the key has been closed, so that the key is released on the
    // failing path too.
    err = KxRegistryC::GetKeyData(key, m_pAppDataDirKey, &data, &size, nullptr);
    (void)KxRegistryC::CloseKey(key, 0);
    if (err != e_NoError) return err;
    // A read that succeeds but yields no buffer is an error of its own, 9205, and is logged with
    // the name of the key.
    if (!data) {
        Log(0, " WARNING: ",
            std::string("CKxAppUtils::GetApplicationDataPath(): The registry key: ") +
                m_pAppDataKey + "\\" + m_pAppDataDirKey + " does not contain valid data.");
        return KxErrorT(9205);
    }
    // The size bounds the copy, as the data need not end in a 0; c_str() then cuts at the first 0.
    // The bytes a, b, c, 0 with size 4 thus give "abc" without a stray terminator.
    out = std::string(reinterpret_cast<char*>(data), size).c_str();
    delete[] data;
    return e_NoError;
}

namespace {
// The system folder without its last part. Shared by the member and by the
// static operations, which must not make a CKxAppUtils of their own: its
// destructor would free the process-wide cached names under their holders.
KxCString WindowsDirectory() {
    // The environment variable overrides the default; set but empty it counts as not set.
    const char* dir = std::getenv("PLATE_WINDOWS_DIR");
    std::string d = dir && *dir ? dir : "/usr/lib";
    // The default /usr/lib is cut at position 4 and gives /usr. A value ending in a slash loses
    // just that slash, and one without any slash is used whole.
    const std::size_t cut = d.find_last_of("/\\");
    return (cut == std::string::npos ? d : d.substr(0, cut)).c_str();
}
} // namespace

KxErrorT CKxAppUtils::GetWindowsDirectoryA(KxCString& out) {
    out = WindowsDirectory();
    return e_NoError;
}

KxErrorT CKxAppUtils::GetFileVersionInfoA(const KxCString& file, const KxCString& key,
                                          KxCString& out) {
    // An empty file name is the caller's mistake and leaves out untouched. In the 2007 cases below
    // out is set to "Unknown", so callers may turn that code into success and still have something
    // to show.
    if (file.IsEmpty()) return e_BadCommandLineArguments;
    if (plat::version_info_size(static_cast<const char*>(file)) == 0) {
        out = kUnknown;
        return KxErrorT(2007);
    }
    std::string value;
    // The string tables are tried in this order and the first one that has the key wins; a file
    // with the key in both gives the value from the first.
    for (const char* lang : {"040904B0", "080904B0"}) {
        if (plat::version_query(static_cast<const char*>(file),
                                std::string("\\StringFileInfo\\") + lang + "\\" +
                                    static_cast<const char*>(key),
                                value)) {
            out = value.c_str();
            return e_NoError;
        }
    }
    out = kUnknown;
    return KxErrorT(2007);
}

KxErrorT CKxAppUtils::GetFileVersionString(const KxCString& file, KxCString& out, bool withV,
                                           bool withDate) {
    // Works on a copy, because the path may be redirected below while the caller's name must stay
    // as it is. The date further down is also read from the redirected path.
    KxCString path = file;
    // A name with no drive is one below the system folder; here, where there
    // are no drives, that is a path that is not absolute.
    const bool absolute = file.GetLength() > 0 && (file[0] == '/' || file[0] == '\\');
    // A bare driver name is looked up below the folder WindowsDirectory gives: with the default,
    // serial.sys becomes /usr/serial.sys. An absolute path is used as it stands.
    if ((file.Right(3).Compare("SYS") == 0 || file.Right(3).Compare("sys") == 0) && !absolute) {
        // Mend: no temporary CKxAppUtils here. Its destructor cleared the
        // cached names for the whole process, so GetVersion() of a program
        // named "...sys" wrote into its freed text and every holder of a
        // cached name was left dangling.
        path = WindowsDirectory() + "/" + file;
    }
    KxErrorT err = GetFileVersionInfoA(path, "ProductVersion", out);
    if (err == e_NoError && withV) {
        KxCString v = "v";
        for (int i = 0; i < out.GetLength(); ++i) {
            const char c = out[i];
            if (c == ' ' || c == '\t') continue;
            v += c == ',' ? '.' : c;
        }
        out = v;
    }
    // The date is added whether or not a version was found. A file that cannot be opened or dated
    // puts a text in its place and does not change the returned code.
    if (withDate) {
        struct stat st {};
        FILE* f = std::fopen(static_cast<const char*>(path), "rb");
        if (!f) {
            out += " ; ";
            out += KxErrToStr(SystemError(plat::from_errno(errno)));
        } else {
            // Taken from the open file and shown in UTC, day before month. tm_mon counts from 0
            // and tm_year from 1900, hence the additions: month 0 prints as 01, year 100 as 2000.
            struct tm t {};
            if (::fstat(fileno(f), &st) == 0 && gmtime_r(&st.st_mtime, &t)) {
                char stamp[64];
                std::snprintf(stamp, sizeof stamp, " ; %02d/%02d/%04d %02d:%02d:%02d", t.tm_mday,
                              t.tm_mon + 1, t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
                out += stamp;
            } else {
                out += " ; unknown date/time ";
            }
            std::fclose(f);
        }
    }
    // A file without version information is no failure for the caller: out then starts with
    // "Unknown" and the code is 0.
    return err == KxErrorT(2007) ? e_NoError : err;
}

KxErrorT CKxAppUtils::GetFileCompanyString(const KxCString& file, KxCString& out) {
    // As in GetFileVersionString, 2007 becomes success with out set to "Unknown"; MakeOemName
    // therefore logs only other failures.
    const KxErrorT err = GetFileVersionInfoA(file, "CompanyName", out);
    return err == KxErrorT(2007) ? e_NoError : err;
}

KxErrorT CKxAppUtils::GetFileProductString(const KxCString& file, KxCString& out) {
    const KxErrorT err = GetFileVersionInfoA(file, "ProductName", out);
    return err == KxErrorT(2007) ? e_NoError : err;
}

KxCString& CKxAppUtils::GetVersion() {
    if (m_pVersion) return *m_pVersion;
    // The pointer is set before the lookup, so a failed lookup is remembered too: later calls
    // return the empty string without trying or logging again.
    m_pVersion = new KxCString;
    KxCString path;
    KxErrorT err = GetModulePath(path, false);
    if (err != e_NoError) {
        Log(0, " ERROR: ",
            "CKxAppUtils::GetVersion(): GetModulePath() returned: " + std::to_string(int(err)));
        return *m_pVersion;
    }
    err = GetFileVersionString(path, *m_pVersion, true, false);
    if (err != e_NoError) {
        Log(0, " ERROR: ",
            "CKxAppUtils::GetVersion(): GetFileVersionString() returned: " +
                std::to_string(int(err)));
        // Drops whatever the failed call left behind, so that callers see either a usable version
        // or an empty string.
        m_pVersion->Empty();
    }
    return *m_pVersion;
}

namespace {
// A name from the version resource, replaced by the OEM file's entry when
// that is present and not empty.
void MakeOemName(KxCString& out, KxErrorT (*fromFile)(const KxCString&, KxCString&),
                 const char* key, const char* where) {
    // Without the module path the function ends at once, before the OEM file is looked at, and out
    // stays as the caller passed it.
    KxCString path;
    KxErrorT err = CKxAppUtils::GetModulePath(path, false);
    if (err != e_NoError) {
        Log(0, " ERROR: ",
            std::string(where) + "GetModulePath() returned: " + std::to_string(int(err)));
        return;
    }
    err = fromFile(path, out);
    if (err != e_NoError)
        Log(0, " ERROR: ",
            std::string(where) + "GetFileCompanyString() returned: " + std::to_string(int(err)));
    KxCString oem;
    // An entry that is present but empty must not wipe out the name from the version resource,
    // hence the second test. Company and product are both read from the MANUFACTURER section; only
    // the key differs.
    if (OemRead(KxIniFileC::MANUFACTURER, key, KxCString(), oem, nullptr) && !oem.IsEmpty())
        out = oem;
}
} // namespace

KxCString& CKxAppUtils::GetCompanyName() {
    if (!m_pCompany) {
        // Stored before it is filled, as in GetVersion: the lookup runs once, and the reference
        // returned stays valid until the cache is freed.
        m_pCompany = new KxCString;
        MakeOemName(*m_pCompany, &GetFileCompanyString, KxIniFileC::MANUFACTURER,
                    "CKxAppUtils::GetCompanyName(): ");
    }
    return *m_pCompany;
}

KxCString& CKxAppUtils::GetProductName() {
    if (!m_pProduct) {
        m_pProduct = new KxCString;
        // The product name's failures are logged with the company name's text.
        MakeOemName(*m_pProduct, &GetFileProductString, KxIniFileC::PRODUCT,
                    "CKxAppUtils::GetCompanyName(): ");
    }
    return *m_pProduct;
}

const char* CKxAppUtils::GetProgramName() {
    if (!m_pProgram) {
        m_pProgram = new KxCString;
        // A failed lookup is kept as an empty name. The pointer returned leads into the cached
        // string, so callers must not free it or hold it beyond the cache.
        if (GetModuleName(*m_pProgram, true) != e_NoError) m_pProgram->Empty();
    }
    return *m_pProgram;
}

// --- language and preferences ----------------------------------------------------

KxModuleHandleT CKxAppUtils::GetResourceHandle() {
    // Callers must not hold g_LanguageLock, which is not recursive.
    std::lock_guard<std::mutex> g(g_LanguageLock);
    return g_ResourceHandle;
}

KxErrorT CKxAppUtils::GetLanguageResourceHandle(const char* base, const char* subFolder,
                                                const char* language, KxModuleHandleT* out) {
    // With a valid out, *out is set on every path: to the loaded module, or to the current
    // resource handle when the language is null or English or the load fails. After a failed load
    // the error is returned as well, so a caller may log it and carry on.
    if (!out) return KxErrorT(2100);
    if (language && std::string(language) != "English") {
        std::string path;
        if (base) path = std::string(base);
        // Base /opt/app, sub-folder Plot and language German give
        // /opt/app/Languages/Plot/German.dll. A null base gives a path that starts at /Languages.
        path += "/Languages/";
        if (subFolder) path += std::string(subFolder) + "/";
        path += std::string(language) + ".dll";
        auto module = std::make_unique<plat::Module>();
        if (module->load(path)) {
            // The lock covers only the change to the list, not the load. The handle is taken
            // before the pointer is moved, as module is null afterwards; the object itself does
            // not move.
            std::lock_guard<std::mutex> g(g_LanguageLock);
            *out = module.get();
            g_Languages.push_back(std::move(module));
            return e_NoError;
        }
        // Fetched before the logging below, which could change the last error.
        const KxErrorT err = SystemError(plat::last_error());
        Log(0, " ERROR: ",
            "CKxAppUtils::GetLanguageResourceHandle(): cannot load " + path + ": " +
                module->error());
        *out = GetResourceHandle();
        return err;
    }
    *out = GetResourceHandle();
    return e_NoError;
}

KxErrorT CKxAppUtils::SetLanguage(const char* base, const char* subFolder) {
    KxCString language;
    GetPreferredLanguage(language);
    KxModuleHandleT handle = nullptr;
    const KxErrorT err = GetLanguageResourceHandle(base, subFolder, language, &handle);
    // Locked only now, because GetLanguageResourceHandle takes the same mutex; locking earlier
    // would deadlock. The handle is stored after a failure too, being then the one that was
    // current.
    std::lock_guard<std::mutex> g(g_LanguageLock);
    g_ResourceHandle = handle;
    return err;
}

void CKxAppUtils::GetPreferredLanguage(KxCString& out) {
    // A fixed answer, with which SetLanguage loads no library and keeps the current resource
    // handle.
    out = "English";
}

CKxPrefs* CKxAppUtils::GetPreferences() {
    // Each call makes a new object, which belongs to the caller. The nothrow form gives null when
    // there is no memory for it, so callers must test the result.
    CKxPrefs* prefs = new (std::nothrow) CKxPrefs(GetProgramName(), GetVersion(), "Preferences");
    if (!prefs)
        Log(0, " ERROR: ", "CKxAppUtils::GetPreferences(): new Failed on CKxPrefs return is NULL");
    return prefs;
}

// --- operator ------------------------------------------------------------------

KxErrorT CKxAppUtils::GetUserNameA(KxCString& out) {
    // The strings that pw points to live in this buffer, so the name must be copied out before the
    // function returns.
    std::vector<char> buffer(16384);
    struct passwd pw {
    }, *found = nullptr;
    const int rc = ::getpwuid_r(::geteuid(), &pw, buffer.data(), buffer.size(), &found);
    // getpwuid_r returns 0 with a null result when the user has no entry; that case is reported as
    // "not found", while a non-zero result is itself the error number.
    if (rc != 0 || !found) {
        const KxErrorT err = SystemError(rc ? plat::from_errno(rc) : plat::kErrNotFound);
        Log(0, " ERROR: ",
            std::string("CKxAppUtils::GetUserName(): ::GetUserName() failed: ") + KxErrToStr(err));
        return err;
    }
    out = std::string(found->pw_name).substr(0, 256).c_str();
    return e_NoError;
}

KxErrorT CKxAppUtils::IsAdministrator(int* out) {
    if (!out) return KxErrorT(2100);
    *out = 0;
    // *out is already 0 here, so a caller that ignores the error code reads "no administrator".
    KxCString name;
    const KxErrorT err = GetUserNameA(name);
    if (err != e_NoError) return err;
    // The superuser needs no group membership, so the group lookup is skipped.
    if (::geteuid() == 0) {
        *out = 1;
        return e_NoError;
    }
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    // When the array is too small, getgrouplist returns -1 and puts the number needed in count. A
    // user in 70 groups fails with 64, the array grows to 70 and the second call fills it.
    if (::getgrouplist(name, ::getegid(), groups.data(), &count) < 0) {
        groups.resize(std::size_t(count));
        if (::getgrouplist(name, ::getegid(), groups.data(), &count) < 0) {
            const KxErrorT e = SystemError(plat::kErrNotFound);
            Log(0, " ERROR: ",
                std::string("CKxAppUtils::IsAdministrator(): NetUserGetInfo() failed: ") +
                    KxErrToStr(e));
            return e;
        }
    }
    for (int i = 0; i < count; ++i) {
        // A group id without an entry gives null and is passed over. Membership of either named
        // group is enough.
        const struct group* g = ::getgrgid(groups[std::size_t(i)]);
        if (g && (std::string(g->gr_name) == "sudo" || std::string(g->gr_name) == "wheel"))
            *out = 1;
    }
    return e_NoError;
}

KxErrorT CKxAppUtils::GetProductIconPath(KxCString& out) {
    out.Empty();
    // Mend: the program's name is taken here without a temporary
    // CKxAppUtils, whose destructor would free the process-wide cached
    // names (version, company, product, program) under their holders.
    KxCString program;
    if (GetModuleName(program, true) != e_NoError) program.Empty();
    KxCString icon;
    (void)OemRead(program, KxIniFileC::PRODUCT_ICON, KxCString(), icon, nullptr);
    // No icon entry is a normal case: the result is 0 with an empty path, so callers must test the
    // path as well as the code.
    if (icon.IsEmpty()) return e_NoError;
    KxCString folder;
    const KxErrorT err = GetModulePath(folder, true);
    if (err != e_NoError) {
        Log(0, " WARNING: ",
            std::string(
                "CKxAppUtils::LoadAppIcon(): will use default icon as GetModulePath() returned:") +
                KxErrToStr(err));
        return err;
    }
    out = folder + "/" + icon;
    return e_NoError;
}

// --- mail ------------------------------------------------------------------------

void CKxAppUtils::SetDefaultMailRecipient(const char* address) {
    g_DefaultRecipient = address;
}

namespace {
KxCString MailEntry(const char* key, const KxCString& fallback, const char* where) {
    KxCString out;
    KxErrorT err = e_NoError;
    // A failed read is only logged; the caller gets whatever value the lookup left and no error
    // code.
    if (!OemRead(KxIniFileC::MAIL, key, fallback, out, &err))
        Log(0, " WARNING: ", std::string(where) + KxErrToStr(err));
    return out;
}
} // namespace

KxCString CKxAppUtils::GetMailRecipients() {
    return MailEntry(
        KxIniFileC::RECIPIENTS, g_DefaultRecipient,
        "CKxAppUtils::GetMailRecipients(void): an error occurred fetching the recipients: ");
}
KxCString CKxAppUtils::GetMailAddresses() {
    return MailEntry(
        KxIniFileC::ADDRESSES, KxCString(),
        "CKxAppUtils::GetMailAddresses(void): an error occurred fetching the addresses: ");
}
KxCString CKxAppUtils::GetMailSubject() {
    return MailEntry(KxIniFileC::SUBJECT, KxCString(),
                     "CKxAppUtils::GetMailSubject(void): an error occurred fetching the subject: ");
}

KxErrorT CKxAppUtils::GetSPVersionInfo(KxCString& version, KxCString& servicePack) {
    version.Empty();
    servicePack.Empty();
    HKEY key = nullptr;
    // A missing key is not an error: both strings stay empty and the code is 0. The same holds for
    // each value on its own, as the loop below goes on after a failed read.
    if (KxRegistryC::OpenKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Corvane Designs\\Serrat", 0, &key) !=
        e_NoError)
        return e_NoError;
    for (auto [name, out] : {std::pair<const char*, KxCString*>{"ProductVersion", &version},
                             std::pair<const char*, KxCString*>{"SPVersion", &servicePack}}) {
        unsigned char* data = nullptr;
        unsigned long size = 0;
        if (KxRegistryC::GetKeyData(key, name, &data, &size, nullptr) == e_NoError && data)
            *out = std::string(reinterpret_cast<char*>(data), size).c_str();
        // Also reached when the read failed; data starts as null on each turn, and deleting null
        // does nothing.
        delete[] data;
    }
    (void)KxRegistryC::CloseKey(key, 0);
    // Service pack "0" is reported as an empty string, the same as a missing value.
    if (servicePack.Compare("0") == 0) servicePack.Empty();
    return e_NoError;
}

// --- other programs ----------------------------------------------------------------

KxErrorT CKxAppUtils::GetWindowModuleFileNameA(const char* windowClass, KxCString& out) {
    plat::PresenceInfo info;
    if (!windowClass || !plat::presence_find(windowClass, info)) {
        const KxErrorT err = SystemError(plat::last_error());
        Log(0, " WARNING: ", std::string("Failed to get process handle: ") + KxErrToStr(err));
        return err;
    }
    out = info.program.c_str();
    // The number logged as hWnd is the process id from the presence information.
    Log(5, " INFO: ",
        std::string("CKxAppUtils::GetWindowModuleFileName(): hWnd = 0x") + Hex(info.pid) +
            ", window title:" + info.title + ", module is: " + info.program);
    return e_NoError;
}

KxErrorT CKxAppUtils::FindAndCloseApplication(const char* windowClass, const char* modulePath,
                                              int sameModuleOnly, int noQuestion) {
    // Nothing to close counts as success. Otherwise 0 means that the other program has gone, 2050
    // that it was left running because the module differs or the user refused, and
    // e_CommandTimedOut that it was asked but did not go in time.
    if (!windowClass || !plat::presence_held(windowClass)) return e_NoError;
    KxCString running;
    const KxErrorT err = GetWindowModuleFileNameA(windowClass, running);
    if (err != e_NoError) return err;
    // Without sameModuleOnly any holder of the window class counts, whatever its path; with it the
    // part taken from both paths must match, ignoring case.
    bool counts = true;
    if (sameModuleOnly) {
        KxCString a, b;
        SplitPath(running, nullptr, nullptr, &a, nullptr);
        SplitPath(KxCString(modulePath), nullptr, nullptr, &b, nullptr);
        counts = a.CompareNoCase(b) == 0;
    }
    if (!counts) return KxErrorT(2050);
    if (!noQuestion) {
        const char* app = GetProgramName();
        const char* module = modulePath ? modulePath : "";
        KxCString question;
        question.Format("%s has detected that at least one copy of %s is running, and will need to "
                        "close it down to "
                        "ensure reliable operation.\n \nDo you wish to shutdown %s now?",
                        app, module, module);
        // Any answer but Yes, closing the box included, leaves the other program alone.
        if (plat::message_box(static_cast<const char*>(question), app,
                              plat::kMbYesNo | plat::kMbTaskModal) != plat::kIdYes)
            return KxErrorT(2050);
    }
    // The close request is sent and given 500 ms; whether it arrived shows
    // in looking for the window again.
    (void)plat::presence_request(windowClass, plat::PresenceRequest::Close);
    // This pause comes on top of the wait below: with the default of 30000 ms a program that does
    // not close holds the caller for about 30.5 s.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // A copy that does not close is not waited for without end.
    if (!plat::presence_wait_gone(windowClass, uint32_t(m_CloseTimeoutMS))) {
        Log(0, " ERROR: ",
            std::string("CKxAppUtils::FindAndCloseApplication(): ") + windowClass +
                " did not close within " + std::to_string(m_CloseTimeoutMS) + " ms");
        return e_CommandTimedOut;
    }
    return e_NoError;
}

// --- hidden main window ----------------------------------------------------------------

bool CKxAppUtils::PostMessage(KxHWND window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    MessageQueue& q = Queue();
    {
        std::lock_guard<std::mutex> g(q.lock);
        q.messages.push_back({window, message, wParam, lParam});
    }
    // Signalled after the lock is released, so that the woken loop does not run straight into a
    // mutex still held here.
    q.ready.notify_one();
    return true;
}

void CKxAppUtils::PostQuitMessage(intptr_t code) {
    (void)PostMessage(nullptr, KX_WM_QUIT, uintptr_t(code), 0);
}

intptr_t CKxAppUtils::DefWindowProcA(KxHWND, uint32_t message, uintptr_t, intptr_t) {
    // A window procedure that passes its close message on to this one thereby ends the loop in
    // InitInstance with result 0. Other messages have no effect.
    if (message == KX_WM_CLOSE || message == KX_WM_DESTROY) PostQuitMessage(0);
    return 0;
}

KxErrorT CKxAppUtils::RegisterClassA(KxModuleHandleT, const char* className, void*,
                                     KxWndProcT windowProc) {
    // Both the name and the procedure are required; the module handle and the icon are ignored.
    if (!className || !windowProc) return e_ResourceAllocationFailed;
    std::lock_guard<std::mutex> g(g_ClassLock);
    for (const auto& c : g_Classes)
        if (strcasecmp(c->name.c_str(), className) == 0) return e_ResourceAllocationFailed;
    auto cls = std::make_unique<WindowClass>();
    cls->name = className;
    cls->proc = windowProc;
    g_Classes.push_back(std::move(cls));
    return e_NoError;
}

intptr_t CKxAppUtils::InitInstance(KxModuleHandleT instance, const char* className,
                                   const char* windowName, void* icon, int runLoop,
                                   KxWndProcT windowProc) {
    // A second call with a class name still registered fails here, before anything has been made
    // that would need undoing.
    if (RegisterClassA(instance, className, icon, windowProc) != e_NoError)
        return e_ResourceAllocationFailed;
    WindowClass* cls = nullptr;
    {
        std::lock_guard<std::mutex> g(g_ClassLock);
        cls = g_Classes.back().get();
    }
    // Made before the presence is announced, because the callback captures its address and may run
    // as soon as the announcement stands.
    auto* window = new KxHiddenWindowC{cls, windowName ? windowName : ""};
    // The callback only posts. The window procedure is thus called by the thread that runs
    // InitInstance and not by the presence thread.
    cls->presence =
        plat::Presence::announce(className, window->title, [window](plat::PresenceRequest r) {
            (void)PostMessage(
                window, r == plat::PresenceRequest::Close ? KX_WM_CLOSE : KX_WM_SHOWWINDOW, 1, 0);
        });
    // The presence is moved out first, because erasing the entry destroys cls, which must not be
    // used afterwards. It is then destroyed outside g_ClassLock, and the window goes last, as the
    // callback may use it until the presence thread has been joined.
    auto unregister = [cls, window] {
        std::unique_ptr<plat::Presence> presence;
        {
            std::lock_guard<std::mutex> g(g_ClassLock);
            presence = std::move(cls->presence);
            for (auto it = g_Classes.begin(); it != g_Classes.end(); ++it)
                if (it->get() == cls) {
                    g_Classes.erase(it);
                    break;
                }
        }
        presence.reset(); // joins the presence thread before the window goes
        delete window;
    };
    // A failed announcement is undone completely, so the class name can be registered again.
    if (!cls->presence) {
        unregister();
        return e_ResourceAllocationFailed;
    }
    (void)windowProc(window, KX_WM_CREATE, 0, 0);
    // Without a loop the class, the window and the presence stay in place after the return.
    if (!runLoop) return e_NoError;

    MessageQueue& q = Queue();
    intptr_t result = 0;
    for (;;) {
        std::unique_lock<std::mutex> g(q.lock);
        // The condition is tested before waiting, so messages posted before the loop began are not
        // missed, and a wake-up without a message just waits again.
        q.ready.wait(g, [&] { return !q.messages.empty(); });
        const QueuedMessage m = q.messages.front();
        q.messages.pop_front();
        // Released before the window procedure is called: the procedure may post messages itself,
        // which takes the same mutex and would otherwise deadlock.
        g.unlock();
        // Tested before the window is compared, since a quit message carries a null window. Its
        // wParam is the exit code given to PostQuitMessage.
        if (m.message == KX_WM_QUIT) {
            result = intptr_t(m.wParam);
            break;
        }
        // A message for another window has already left the queue and is dropped.
        if (m.window == window) (void)windowProc(window, m.message, m.wParam, m.lParam);
    }
    unregister();
    // Leaves a quit message with the same code in the queue, so that a further loop on this queue
    // ends with that result too.
    PostQuitMessage(result);
    return result;
}

// --- keyboard listeners ---------------------------------------------------------------

KxErrorT CKxAppUtils::AddKeyboardEventListener(IKxWindowsKeyboardEventListener& listener) {
    // One multicaster serves the whole process, whichever CKxAppUtils object is used; its result
    // is passed on unchanged.
    return m_KeyboardEventMulticaster.AddListener(listener);
}

KxErrorT CKxAppUtils::RemoveKeyboardEventListener(IKxWindowsKeyboardEventListener& listener) {
    return m_KeyboardEventMulticaster.RemoveListener(listener);
}
