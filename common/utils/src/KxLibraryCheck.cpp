// KxDLLTestMagic: the interface tag check of a table of libraries.
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>
#include <string>

#include "KxLibrary.h"
#include "platform/error.h"

using KxErrors::KxErrorT;

namespace {

const char* OsText() {
    return KxErrToStr(KxErrors::KxOSErrorCode());
}

// Asks the library's KxGetMagic for one row and records the outcome.
void CheckRow(const plat::Module& library, LIBRARY_CHECK_ST& row, const std::string& path) {
    auto magic = library.own_function<KxGetMagicFnT>("KxGetMagic");
    if (!magic) {
        KxDBprintf(0, 1, "ERROR: KxDLLTestMagic(): failed to locate %s, in library %s, %s\r\n",
                   "KxGetMagic", row.fileName, OsText());
        row.result = 2034;
        return;
    }
    // Set before the answer is known: a wrong tag also counts as checked, so the library is not
    // loaded again for this row.
    row.checked = 1;
    const KxErrorT r = magic(row.subsystemId, &row.retrieved);
    if (r == KxErrors::e_NoError && row.retrieved == row.expected) {
        row.verified = 1;
    } else if (r == KxErrors::e_NoError) {
        KxDBprintf(0, 1,
                   "ERROR: KxDLLTestMagic(): m_ExpectedMagic ( 0x%016llX ) != m_RetrievedMagic ( "
                   "0x%016llX ) \r\n",
                   static_cast<unsigned long long>(row.expected),
                   static_cast<unsigned long long>(row.retrieved));
        row.result = KxErrors::e_BadMagicNumber;
    } else if (r == KxErrors::e_InvalidSubSystemId) {
        KxDBprintf(0, 1, "ERROR: KxDLLTestMagic(): subsystem ID %s, is invalid in %s.\r\n",
                   row.subsystemId ? row.subsystemId : "NULL", path.c_str());
        row.result = KxErrors::e_InvalidSubSystemId;
    } else {
        KxDBprintf(0, 1, "ERROR: KxDLLTestMagic(): from %s, %s", "KxGetMagic", OsText());
        row.result = r;
    }
}

} // namespace

// Tries the name as given, then once more with "lib" before its last path part: "dir/foo.so"
// becomes "dir/libfoo.so". A file name that already starts with "lib" gets no second try.
bool KxLoadSuiteLibrary(plat::Module& module, const char* name) {
    if (!name) {
        plat::set_last_error(plat::kErrModNotFound);
        return false;
    }
    if (module.load(name)) return true;
    const std::string file = plat::module_file_name(name);
    const std::size_t slash = file.rfind('/');
    const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
    if (file.compare(base, 3, "lib") == 0) return false;
    // The module keeps the first attempt's error: it names the file asked for.
    const uint32_t first = plat::last_error();
    plat::Module shared;
    if (shared.load(file.substr(0, base) + "lib" + file.substr(base))) {
        module = std::move(shared);
        return true;
    }
    // The second attempt may have changed the last error, so the first one is put back for the
    // caller.
    plat::set_last_error(first);
    return false;
}

// Goes through the whole table even after a failure, then returns the first non-zero result in
// table order. Each row keeps its own outcome. A null table or a count below one gives no error.
KxErrorT KxDLLTestMagic(const char* folder, LIBRARY_CHECK_ST* table, int count) {
    if (!table || count <= 0) return KxErrors::e_NoError;
    // Cleared in a pass of its own, because checking one row can also fill later rows of the same
    // library; clearing them at their turn would wipe those results.
    for (int i = 0; i < count; ++i) {
        LIBRARY_CHECK_ST& row = table[i];
        row.retrieved = 0;
        row.opened = row.checked = row.verified = 0;
        row.result = 0;
    }
    for (int i = 0; i < count; ++i) {
        LIBRARY_CHECK_ST& row = table[i];
        if (row.checked) continue;
        const char* name = row.fileName ? row.fileName : "";
        std::string path;
        try {
            // Folder "bin" and name "a.so" give "bin/a.so"; a null or empty folder leaves the bare
            // name to the loader's own search.
            path = folder && *folder ? std::string(folder) + "/" + name : std::string(name);
        } catch (const std::bad_alloc&) {
            KxDBprintf(0, 1, "ERROR: KxDLLTestMagic(): failed allocating pName\r\n");
            row.result = KxErrors::e_MemoryAllocationFailed;
            continue;
        }
        // A shared object cannot be mapped without running its initialisation
        // and still be asked for its tag: it is loaded as usual.
        plat::Module library;
        // The loader's own text stands for the system's error text here: a
        // failed load or unload sets no system error of its own.
        if (!KxLoadSuiteLibrary(library, path.c_str())) {
            KxDBprintf(0, 1, "ERROR: KxDLLTestMagic(): failed opening %s, %s\r\n", name,
                       library.error().c_str());
            row.result = KxErrors::e_UnableToOpenLibrary;
            continue;
        }
        row.opened = 1;
        // At its own turn, a row with skip set only shows whether its library loads.
        if (!row.skip) {
            // One load serves this row and the later rows with the same file name. With files A,
            // B, A, the first turn checks rows 0 and 2, and row 2 is then passed over. The j != i
            // test lets the current row through even when its file name is null.
            for (int j = i; j < count; ++j) {
                LIBRARY_CHECK_ST& same = table[j];
                if (j != i && (!same.fileName || std::strcmp(same.fileName, name) != 0)) continue;
                CheckRow(library, same, path);
            }
        }
        if (!library.unload())
            KxDBprintf(0, 1, "ERROR: KxDLLTestMagic(): while closing hLib, %s\r\n",
                       library.error().c_str());
    }
    for (int i = 0; i < count; ++i)
        if (table[i].result) return static_cast<KxErrorT>(table[i].result);
    return KxErrors::e_NoError;
}
