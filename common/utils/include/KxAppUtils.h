#pragma once
// CKxAppUtils: the toolbox a desktop program uses for its own identity and
// surroundings: its executable and name, its version, company and product
// names (built into the program, see platform/version.h, and overridable by
// "oemconfig.ini" beside the executable), its preferences, its language
// library, its mail settings, the operator's name and rights, closing an
// older running copy of a program, a minimal hidden main window with its
// message loop, and the process's keyboard listeners. The path operations
// are static members of the same class.
//
// Windows here are presence names (platform/presence.h): a "window of a
// class" is the process that announced itself under that class name, so
// finding, asking to close and single-instance checks work per user across
// processes. The hidden main window of InitInstance announces itself so; its
// message loop receives WM_CLOSE when another program asks it to close.
//
// Everything the class keeps is static (the whole process shares it); the
// cached names are made on first use and cleared by the destructor of any
// object. First use is expected on the main thread.
#include <cstdint>

#include "KxCString.h"
#include "KxErrors.h"
#include "KxLibrary.h"

class CKxPrefs;
class IKxWindowsKeyboardEventListener;
template <class Listener> class KxEventMulticasterC;
// The keyboard listeners' multicaster (KxKeyboardEvents.h; kept out of this
// header so that its users need not see the event classes).
using KxWindowsKeyboardEventMultiCasterC = KxEventMulticasterC<IKxWindowsKeyboardEventListener>;

// The hidden main window and its messages.
struct KxHiddenWindowC;
using KxHWND = KxHiddenWindowC*;
using KxWndProcT = intptr_t (*)(KxHWND window, uint32_t message, uintptr_t wParam, intptr_t lParam);

enum : uint32_t {
    KX_WM_CREATE = 0x0001,
    KX_WM_DESTROY = 0x0002,
    KX_WM_SHOWWINDOW = 0x0018,
    KX_WM_CLOSE = 0x0010,
    KX_WM_QUIT = 0x0012,
};

class CKxAppUtils {
public:
    CKxAppUtils(const char* appDataKey, const char* appDataDirKey);
    // Null for both registry names.
    CKxAppUtils();
    // Nothing per object: copies copy nothing.
    // Mend: a copy does not clear the cached names when it goes. A copy made
    // and dropped (passed by value, say) freed the texts that the original
    // and its callers still held.
    CKxAppUtils(const CKxAppUtils&) : m_bCopy(true) {}
    CKxAppUtils& operator=(const CKxAppUtils&) { return *this; }
    // Clears the cached names for the whole process.
    virtual ~CKxAppUtils();

    // --- module paths -----------------------------------------------------
    // The full path of the running program, or with folderOnly its folder.
    static KxErrors::KxErrorT GetModulePath(KxCString& out, bool folderOnly);
    // The same for the module (program or library) that holds `module`, an
    // address inside it; null means the running program.
    static KxErrors::KxErrorT GetModulePath(KxModuleHandleT module, KxCString& out,
                                            bool folderOnly);
    // The file name of the running program / of a module, optionally without
    // its extension.
    static KxErrors::KxErrorT GetModuleName(KxCString& out, bool noExtension);
    static KxErrors::KxErrorT GetModuleName(KxModuleHandleT module, KxCString& out,
                                            bool noExtension);

    // Null outputs are skipped. A file name without "." is all name.
    static void SplitPath(const KxCString& path, KxCString* drive, KxCString* folder,
                          KxCString* name, KxCString* extension);
    // drive + ":", folder + "/", name, "." + extension; each when given and
    // not empty.
    static void MakePath(KxCString& out, const KxCString* drive, const KxCString* folder,
                         const KxCString* name, const KxCString* extension);
    // As MakePath, with "_" and the local time ("%02d%02d%04d_%02d%02d%02d":
    // day, month, year, hour, minute, second) after the name.
    static void MakeTimeStampedPath(KxCString& out, const KxCString* drive, const KxCString* folder,
                                    const KxCString* name, const KxCString* extension);

    // 1 when something matches the path ("*" and "?" match in the last
    // part; a folder counts; letter case is ignored when the exact name is
    // missing), else 0.
    static int FileExists(const char* path);
    // The first of path's name with "_000" .. "_998" added whose file could
    // be created anew: that file is created (empty, mode 0600), so the name
    // is the caller's and no other caller can be given it. Empty when none
    // could be created.
    static KxCString MakeUniqueName(const char* path);
    // Creates the folder and its missing parents; 0 when it exists.
    static KxErrors::KxErrorT MakeFolder(const char* path);

    // --- identity ----------------------------------------------------------
    // HKEY_LOCAL_MACHINE\<appDataKey>, value <appDataDirKey>: 2100 when the
    // names were not given, 9205 when the value is missing.
    KxErrors::KxErrorT GetApplicationDataPath(KxCString& out);
    // The system folder ($PLATE_WINDOWS_DIR, else /usr/lib) without its
    // last part. Always 0. Static, so that a caller needs no object of its
    // own (whose destructor would free the process-wide cached names).
    static KxErrors::KxErrorT GetWindowsDirectoryA(KxCString& out);

    // The file's "ProductVersion"; withV: "v4.0.2.0"; withDate: the file's
    // last write time (UTC) after " ; ". 0 also when there is none (out =
    // "Unknown").
    static KxErrors::KxErrorT GetFileVersionString(const KxCString& file, KxCString& out,
                                                   bool withV, bool withDate);
    static KxErrors::KxErrorT GetFileCompanyString(const KxCString& file, KxCString& out);
    static KxErrors::KxErrorT GetFileProductString(const KxCString& file, KxCString& out);

    // Cached for the process; empty when the first attempt failed.
    KxCString& GetVersion();
    KxCString& GetCompanyName();
    KxCString& GetProductName();
    const char* GetProgramName();

    // Loads base/Languages/subFolder/language.so for any language but
    // "English"; otherwise, or when it cannot be loaded, *out is the
    // current resource handle (and the result the load error or 0).
    static KxErrors::KxErrorT GetLanguageResourceHandle(const char* base, const char* subFolder,
                                                        const char* language, KxModuleHandleT* out);
    KxErrors::KxErrorT SetLanguage(const char* base, const char* subFolder);
    static KxModuleHandleT GetResourceHandle();
    virtual void GetPreferredLanguage(KxCString& out);
    // A new preferences object for this program (the caller deletes it).
    virtual CKxPrefs* GetPreferences();

    static KxErrors::KxErrorT GetUserNameA(KxCString& out);
    // *out = 1 for the superuser or a member of the "sudo" or "wheel" group.
    static KxErrors::KxErrorT IsAdministrator(int* out);
    // The OEM icon file ("product_icon" of the program's section, beside the
    // executable), or empty. The window library turns it into an icon.
    static KxErrors::KxErrorT GetProductIconPath(KxCString& out);

    KxCString GetMailRecipients();
    KxCString GetMailAddresses();
    KxCString GetMailSubject();
    // The recipients when the OEM file names none.
    static void SetDefaultMailRecipient(const char* address);

    KxErrors::KxErrorT GetSPVersionInfo(KxCString& version, KxCString& servicePack);

    // --- other programs -----------------------------------------------------
    // Closes the running program announced under windowClass (see the
    // header comment): 0 when there is none or it has gone; 2050 when the
    // operator (or sameModuleOnly) says no; 2013 when it has not gone within
    // the close time-out.
    KxErrors::KxErrorT FindAndCloseApplication(const char* windowClass, const char* modulePath,
                                               int sameModuleOnly, int noQuestion);
    static void SetCloseTimeoutMS(unsigned long ms) { m_CloseTimeoutMS = ms; }
    static unsigned long GetCloseTimeoutMS() { return m_CloseTimeoutMS; }
    // The executable of the program announced under windowClass.
    KxErrors::KxErrorT GetWindowModuleFileNameA(const char* windowClass, KxCString& out);

    // Registers the class (announcing this process under its name: 2011
    // when another holds it) and makes the hidden window; with runLoop,
    // dispatches messages until WM_QUIT and returns its parameter.
    intptr_t InitInstance(KxModuleHandleT instance, const char* className, const char* windowName,
                          void* icon, int runLoop, KxWndProcT windowProc);
    KxErrors::KxErrorT RegisterClassA(KxModuleHandleT instance, const char* className, void* icon,
                                      KxWndProcT windowProc);
    // Posting to the hidden window and ending its loop.
    static bool PostMessage(KxHWND window, uint32_t message, uintptr_t wParam, intptr_t lParam);
    static void PostQuitMessage(intptr_t code);

    // --- keyboard listeners --------------------------------------------------
    static KxErrors::KxErrorT AddKeyboardEventListener(IKxWindowsKeyboardEventListener& listener);
    static KxErrors::KxErrorT
    RemoveKeyboardEventListener(IKxWindowsKeyboardEventListener& listener);
    static KxWindowsKeyboardEventMultiCasterC m_KeyboardEventMulticaster;

    static const char* m_pAppDataKey;
    static const char* m_pAppDataDirKey;
    static KxCString* m_pVersion;
    static KxCString* m_pProgram;
    static KxCString* m_pProduct;
    static KxCString* m_pCompany;

protected:
    static KxErrors::KxErrorT GetFileVersionInfoA(const KxCString& file, const KxCString& key,
                                                  KxCString& out);
    static intptr_t DefWindowProcA(KxHWND window, uint32_t message, uintptr_t wParam,
                                   intptr_t lParam);

private:
    static unsigned long m_CloseTimeoutMS;
    // Set for a copy, whose destruction leaves the cached names alone.
    bool m_bCopy = false;
};
