// The plug-in loader (see TestDLLLoader.h).
//
// Parked tests: a process-wide list, because a parked test outlives the
// loader (and page) that loaded it. Only the window thread touches it.
#include "rigbenchcore/TestDLLLoader.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <new>
#include <ostream>
#include <system_error>

#include "KxAppUtils.h"
#include "KxErrorC.h"
#include "KxLogStream.h"
#include "KxQtWindow.h"
#include "platform/error.h"
#include "platform/module_self.h"
#include "platform/notify.h"
#include "rigbench/ComponentTest.h"

using KxErrors::KxErrorT;

namespace {

constexpr const char* kLoadWhere = "CTestDLLLoader::LoadDLLTests(): ";
constexpr const char* kVerifyWhere = "TestDLLLoader::VerifyMagic(): ";

// An entry keeps the test and its module together, so the library stays loaded for as long as the
// test's thread may run code from it.
std::vector<TestDLLLoader::Entry>& Parked() {
    // Never destroyed: a parked test may still run when the program ends.
    static auto* parked = new std::vector<TestDLLLoader::Entry>;
    return *parked;
}

const char* LastErrorText() {
    return KxErrToStr(KxErrors::KxOSErrorCode());
}

// The name needs at least one character before the ending: "a.so" and "A.SO" pass, ".so" alone and
// "a.so.1" do not.
bool EndsWithSo(const std::string& name) {
    return name.size() > 3 && strcasecmp(name.c_str() + name.size() - 3, ".so") == 0;
}

// The folder's plug-in files, in name order.
std::vector<std::string> PlugInFiles(const std::string& folder) {
    namespace fs = std::filesystem;
    std::vector<std::string> names;
    // With an error code instead of exceptions, a folder that is missing or cannot be read gives
    // an empty list, which LoadDLLTests reports as no tests found.
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        // A separate error code, so that an entry whose type cannot be read is skipped without
        // ending the loop over the folder.
        std::error_code typeError;
        if (!it->is_regular_file(typeError)) continue;
        std::string name = it->path().filename().string();
        if (EndsWithSo(name)) names.push_back(std::move(name));
    }
    // The directory gives its entries in no fixed order. Sorting keeps the load order, and with it
    // the index GetTest takes, the same from run to run.
    std::sort(names.begin(), names.end());
    return names;
}

std::string Hex16(uint64_t value) {
    // Sixteen digits and the closing zero: 0x1A becomes "000000000000001A".
    char text[17];
    std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(value));
    return text;
}

} // namespace

// The table is not copied, so it has to outlive the loader. Without a table the count is 0 and
// VerifyMagic finds no row to compare.
TestDLLLoader::TestDLLLoader(const LIBRARY_CHECK_ST* table, int count, CKxAppUtils* app)
    : m_pTable(table), m_Count(table ? count : 0), m_pApp(app) {}

TestDLLLoader::~TestDLLLoader() {
    UnloadAll();
}

// The loader keeps ownership of the test: the pointer must not be deleted by the caller, nor used
// after UnloadAll.
CComponentTest* TestDLLLoader::GetTest(int index) const {
    if (index < 0 || index >= GetCount()) return nullptr;
    return m_Entries[static_cast<std::size_t>(index)].test;
}

// A file that cannot be loaded or yields no test is logged and skipped, so e_NoError does not
// promise that a test was added. A failed magic check ends the loading at that file but keeps the
// tests loaded before it; running out of memory unloads those too.
KxErrorT TestDLLLoader::LoadDLLTests(const char* subFolder) {
    KxCString programFolder;
    if (const KxErrorT err = CKxAppUtils::GetModulePath(programFolder, true)) return err;
    m_Folder =
        std::string(static_cast<const char*>(programFolder)) + "/" + (subFolder ? subFolder : "");
    const std::vector<std::string> files = PlugInFiles(m_Folder);
    if (files.empty()) {
        KxLogStreamC log;
        KxSetMessageLevel(log, 0) << " INFO: " << kLoadWhere
                                  << "No dll tests located in:" << m_Folder << std::endl;
        return KxErrors::e_UnableToOpenLibrary;
    }

    KxCString language("English");
    if (m_pApp) m_pApp->GetPreferredLanguage(language);

    for (const std::string& file : files) {
        const std::string path = m_Folder + "/" + file;
        KxLogStreamC log;
        // Until it is moved into an entry the module belongs to this pass of the loop, so each
        // continue below drops it.
        auto module = std::make_unique<plat::Module>();
        if (!module->load(path)) {
            KxSetMessageLevel(log, 0) << " WARNING: " << kLoadWhere << "unable to load: " << path
                                      << " " << LastErrorText() << std::endl;
            continue;
        }
        auto getTest = module->own_function<RigbenchGetTestFnT>("GetTest");
        if (!getTest) {
            KxSetMessageLevel(log, 0) << " WARNING: " << kLoadWhere
                                      << "unable to locate function \"GetTest\" in: " << path << " "
                                      << LastErrorText() << std::endl;
            continue;
        }
        CComponentTest* test = getTest(nullptr);
        if (!test) {
            // Nothing to show or run: the file is skipped like one without
            // GetTest, and its library freed with the module.
            KxSetMessageLevel(log, 0)
                << " WARNING: " << kLoadWhere << "GetTest returned no test object in: " << path
                << std::endl;
            continue;
        }
        Entry entry;
        entry.test = test;
        entry.module = std::move(module);
        // What needs memory is done here, while the entry can still be released. With the room
        // reserved, the push_back further down does not have to allocate.
        try {
            entry.fileName = file;
            m_Entries.reserve(m_Entries.size() + 1);
        } catch (const std::bad_alloc&) {
            KxSetMessageLevel(log, 0)
                << " ERROR: " << kLoadWhere << "unable to create test for: " << path << " "
                << LastErrorText() << std::endl;
            // The entry is not in m_Entries yet, so UnloadAll would not reach it.
            Release(entry);
            UnloadAll();
            return KxErrors::e_MemoryAllocationFailed;
        }

        // Checked before Initialise, so a test from a library with the wrong magic is never
        // initialised.
        if (const KxErrorT bad = VerifyMagic(*entry.module, file.c_str())) {
            // The top of the stack is its first entry.
            KxErrorC* top = KxErrorC::GetStack();
            std::string text;
            if (top && top != KxErrorC::NoError) {
                // The text comes as an array that is ours to free: it is copied first, and
                // delete[] accepts null.
                char* line = top->ToString(true, false);
                if (line) text = line;
                delete[] line;
            }
            const KxCString title = KxApplicationName();
            (void)plat::message_box(text, static_cast<const char*>(title),
                                    plat::kMbOk | plat::kMbIconError);
            // Neither the list nor anybody else holds this test.
            Release(entry);
            return bad;
        }
        // The move hands over the module object without unloading the library, so test and getTest
        // stay usable below.
        m_Entries.push_back(std::move(entry));

        // The test gets the host's own log hooks. If there is no hook to ask for the level, level
        // 1 is passed.
        KxDBFnT write = nullptr;
        KxDBSetLogNameFnT setName = nullptr;
        KxDBSetLevelFnT setLevel = nullptr;
        KxDBGetLevelFnT getLevel = nullptr;
        KxLogStreamC::GetHooks(&write, &setName, &setLevel, &getLevel);
        const unsigned level = getLevel ? getLevel() : 1;
        (void)test->Initialise(plat::module_containing(reinterpret_cast<const void*>(getTest)),
                               file.c_str(), level, 1, write, setName, setLevel, getLevel,
                               m_Folder.c_str(), language);
    }
    return KxErrors::e_NoError;
}

// A file passes if it has no KxGetMagic (with a warning) or no row in the table. If several rows
// name it, each is checked, up to the first that fails.
KxErrorT TestDLLLoader::VerifyMagic(const plat::Module& module, const char* fileName) {
    const std::string file = fileName ? fileName : "";
    auto getMagic = module.own_function<RigbenchGetMagicFnT>("KxGetMagic");
    if (!getMagic) {
        KxLogStreamC log;
        KxSetMessageLevel(log, 0) << " WARNING: " << kVerifyWhere << "DLL: " << file
                                  << " while looking for: "
                                  << "KxGetMagic"
                                  << ", " << LastErrorText() << std::endl;
        return KxErrors::e_NoError;
    }
    for (int i = 0; i < m_Count; ++i) {
        const LIBRARY_CHECK_ST& row = m_pTable[i];
        if (!row.fileName) continue;
        if (strcasecmp(plat::module_file_name(row.fileName).c_str(), file.c_str()) != 0) continue;
        const std::string id = row.subsystemId ? row.subsystemId : "Any";
        uint64_t tag = 0;
        // The row's id is passed on even when it is null; "Any" is just its name in the messages.
        const KxErrorT code = getMagic(row.subsystemId, &tag);
        if (code != KxErrors::e_NoError) {
            const std::string text =
                code == KxErrors::e_InvalidSubSystemId
                    ? "The DLL " + file + " does not contain a subsystem with ID " + id
                    : "There was an error reading the magic for: " + file;
            (void)KxErrorC::Stack(kVerifyWhere, KxErrors::e_BadMagicNumber, text.c_str());
            // The caller gets the library's own code, while the error stack holds e_BadMagicNumber
            // with the text that LoadDLLTests shows.
            return code;
        }
        if (tag != row.expected) {
            const std::string text = "The DLL: " + file + " is out of date, expected magic 0x" +
                                     Hex16(row.expected) + ", got 0x" + Hex16(tag) +
                                     ", from sub-system: " + id;
            (void)KxErrorC::Stack(kVerifyWhere, KxErrors::e_BadMagicNumber, text.c_str());
            return KxErrors::e_BadMagicNumber;
        }
    }
    return KxErrors::e_NoError;
}

namespace {
// Mend: a stop that gives up closes the thread's handle while the thread
// runs on, and the thread still runs its test's code until it has ended;
// such a test is parked instead of having its library freed under it.
bool StillRuns(const CComponentTest* test) {
    // A closed handle alone proves nothing: not alive and not ended still counts as running. Only
    // not alive and ended lets the library go.
    return test->IsAlive() || !test->HasEnded();
}
} // namespace

// The order matters: the thread is stopped, then the test deleted, then the library unloaded,
// because the test's destructor is code from that library.
void TestDLLLoader::Release(Entry& entry) {
    if (entry.test) {
        (void)entry.test->StopTest();
        if (StillRuns(entry.test)) {
            KxLogStreamC log;
            KxSetMessageLevel(log, 0)
                << " WARNING: "
                << "TestDLLLoader::UnloadAll(): "
                << "the test thread of " << entry.fileName
                << " did not end; its test and library stay loaded" << std::endl;
            Parked().push_back(std::move(entry));
            // Moving does not clear the plain test pointer. The reset keeps the caller's entry
            // from leading to a second delete of the parked test.
            entry = Entry();
            return;
        }
        delete entry.test;
        entry.test = nullptr;
    }
    if (entry.module && !entry.module->unload()) {
        KxLogStreamC log;
        KxSetMessageLevel(log, 0) << " WARNING: "
                                  << "TestDLLLoader::UnloadAll(): "
                                  << "unable to free " << entry.fileName << ": "
                                  << entry.module->error() << std::endl;
    }
    entry.module.reset();
}

// Tests parked earlier are looked at first; one that is parked by the loop below waits for a later
// ReleaseParked. Calling this again with no entries is harmless.
void TestDLLLoader::UnloadAll() {
    (void)ReleaseParked();
    for (Entry& entry : m_Entries)
        Release(entry);
    m_Entries.clear();
}

// Frees the parked tests whose threads have ended and returns how many remain: with three parked
// and one of them ended, the result is 2.
int TestDLLLoader::ReleaseParked() {
    std::vector<Entry>& parked = Parked();
    for (auto it = parked.begin(); it != parked.end();) {
        if (it->test && StillRuns(it->test)) {
            ++it;
            continue;
        }
        delete it->test;
        it->test = nullptr;
        if (it->module) (void)it->module->unload();
        it = parked.erase(it);
    }
    return static_cast<int>(parked.size());
}
