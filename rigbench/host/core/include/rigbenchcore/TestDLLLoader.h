#pragma once
// TestDLLLoader: finds the test plug-ins of one test folder of the host
// ("Component Tests", "System Tests" beside the program), loads each, asks
// it for its test object (the export GetTest), checks its interface tag
// against the host's table (the export KxGetMagic, VerifyMagic) and hands
// the test the host's log hooks (CComponentTest::Initialise).
//
// Plug-ins are the folder's "*.so" files, in name order. A file that cannot
// be loaded, that exports no GetTest of its own or whose GetTest gives no
// object is skipped with a warning and its library freed. A file whose tag
// check fails stops the scan: the tests loaded before it stay, its own
// object and library are freed, and the failure is shown in a message box.
//
// The loader owns each test object and its library. Unloading deletes the
// object, then frees the library; a test whose thread does not end within
// its stop wait keeps both (the thread still runs their code): they are
// parked, logged, and freed by a later unload once the thread has ended.
//
// Window thread only (the tests are widgets).
#include <memory>
#include <string>
#include <vector>

#include "KxErrors.h"
#include "KxLibrary.h"

class CComponentTest;
class CKxAppUtils;

class TestDLLLoader {
public:
    // One loaded plug-in: its test and its library.
    struct Entry {
        CComponentTest* test = nullptr;
        std::unique_ptr<plat::Module> module;
        std::string fileName;
    };

    // table and count: the rows VerifyMagic checks (read only; the loader
    // keeps the pointer). app answers the preferred language and names the
    // message box; null means "English" and the program's name.
    TestDLLLoader(const LIBRARY_CHECK_ST* table, int count, CKxAppUtils* app = nullptr);
    ~TestDLLLoader();
    TestDLLLoader(const TestDLLLoader&) = delete;
    TestDLLLoader& operator=(const TestDLLLoader&) = delete;

    // Loads the plug-ins of <program folder>/<subFolder>: 0; 2032 when the
    // folder holds none; 2001 when an entry cannot be made (all unloaded);
    // a tag check's code (the earlier tests stay loaded).
    [[nodiscard]] KxErrors::KxErrorT LoadDLLTests(const char* subFolder);

    // Checks the library's own KxGetMagic against every row whose name, as
    // the platform maps it, is the file name (letter case ignored): 0 when
    // all agree, when no row names the file, or when the library has no
    // KxGetMagic (a warning); else the failure is put on the error stack
    // (code 2002) and KxGetMagic's code, or 2002 for a different tag, is
    // returned.
    [[nodiscard]] KxErrors::KxErrorT VerifyMagic(const plat::Module& module, const char* fileName);

    // Deletes every test and frees its library (see above); the list is
    // empty afterwards.
    void UnloadAll();

    int GetCount() const { return static_cast<int>(m_Entries.size()); }
    CComponentTest* GetTest(int index) const;
    const std::vector<Entry>& GetEntries() const { return m_Entries; }
    // The folder that the last LoadDLLTests searched.
    const std::string& GetFolder() const { return m_Folder; }

    // Frees the parked tests whose threads have ended; returns how many
    // stay parked.
    static int ReleaseParked();

private:
    // Deletes the test and frees its library, or parks both when its thread
    // still runs after the stop wait.
    static void Release(Entry& entry);

    const LIBRARY_CHECK_ST* m_pTable;
    int m_Count;
    CKxAppUtils* m_pApp;
    std::vector<Entry> m_Entries;
    std::string m_Folder;
};
