// Library-wide state: the library lock, the registry of image records, the
// reader priority, the default cache folder, the type table and the debug
// callbacks.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cwctype>
#include <mutex>
#include <new>

#include "image.h"
#include "line_cache.h"

namespace pixio2 {
namespace {

void NoPrint(int, const char*, va_list) {}
int NoLevel() {
    return 0;
}

// Never destroyed: reader threads and late callers may still use it while
// the process ends.
struct Library {
    std::recursive_mutex lock;
    // Every image record alive, for cancel-all and the reader priority. The
    // vector grows and shrinks itself; it needs no resizing step of its own.
    std::vector<PixIO2Image*> ImageRegistry;
    int readerPriority = plat::kThreadPriorityNormal;
    std::wstring defaultCacheFolder;
    PixIO2DebugPrintFn printFn = NoPrint;
    PixIO2DebugLevelFn levelFn = NoLevel;
    uint8_t nativeByteOrder = 0;
};

Library& Lib() {
    static Library* library = new Library;
    return *library;
}

std::once_flag g_initialised;
std::atomic<int32_t> g_lowResMode{0};

// One row of the type table, with a narrow and a wide copy of each text.
struct TypeInfoRow {
    int32_t code;
    const char* name;
    const wchar_t* nameW;
    const char* extensions;
    const wchar_t* extensionsW;
    const char* library;
    const wchar_t* libraryW;
};

const TypeInfoRow TypeInfo[] = {
    {PIXIO2_TYPE_RAW_BITMAP, "Raw bitmap", L"Raw bitmap", ".mem", L".mem", "", L""},
    {PIXIO2_TYPE_JPEG, "JPEG", L"JPEG", ".jpg;.jpeg", L".jpg;.jpeg", "", L""},
    {PIXIO2_TYPE_PAGEBUFFER, "Harlequin PageBuffer", L"Harlequin PageBuffer", ".pgb", L".pgb",
     "pagebufio.dll", L"pagebufio.dll"},
    {PIXIO2_TYPE_LUMETRA_RAW, "Lumetra raw", L"Lumetra raw", ".bin", L".bin", "", L""},
    {PIXIO2_TYPE_RASTER, "Compose Raster", L"Compose Raster", ".ras", L".ras", "rasdecode.dll",
     L"rasdecode.dll"},
    {PIXIO2_TYPE_TIFF, "TIFF", L"TIFF", ".tif;.tiff", L".tif;.tiff", "squeeze2.dll",
     L"squeeze2.dll"},
};
constexpr int32_t kTypeCount = 6;

// Copies row `index` of the type table into the outputs that are given; 20
// for an index outside the table. The narrow and wide forms differ only in
// the row fields they copy.
template <typename Text, typename Field>
int32_t CopyTypeRow(int32_t index, int32_t* code, Text* name, Text* extensions, Text* library,
                    Field TypeInfoRow::*nameField, Field TypeInfoRow::*extensionsField,
                    Field TypeInfoRow::*libraryField) {
    if (index < 0 || index >= kTypeCount) return PIXIO2_E_UNKNOWN;
    const TypeInfoRow& row = TypeInfo[index];
    if (code) *code = row.code;
    if (name) *name = row.*nameField;
    if (extensions) *extensions = row.*extensionsField;
    if (library) *library = row.*libraryField;
    return PIXIO2_OK;
}

int32_t GetTypeInfoA(int32_t index, int32_t* code, std::string* name, std::string* extensions,
                     std::string* library) {
    return CopyTypeRow(index, code, name, extensions, library, &TypeInfoRow::name,
                       &TypeInfoRow::extensions, &TypeInfoRow::library);
}

int32_t GetTypeInfoW(int32_t index, int32_t* code, std::wstring* name, std::wstring* extensions,
                     std::wstring* library) {
    return CopyTypeRow(index, code, name, extensions, library, &TypeInfoRow::nameW,
                       &TypeInfoRow::extensionsW, &TypeInfoRow::libraryW);
}

// The default cache budget of a new image: the machine's physical memory.
uint64_t GetMemorySize() {
    return plat::physical_memory_bytes();
}

bool EqualNoCase(const std::wstring& a, const std::wstring& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::towlower(a[i]) != std::towlower(b[i])) return false;
    return true;
}

bool IsBlank(const wchar_t* text) {
    if (!text) return true;
    for (; *text; ++text)
        if (!std::iswspace(*text)) return false;
    return true;
}

} // namespace

void EnsureLibraryInitialised() {
    std::call_once(g_initialised, [] {
        Library& library = Lib();
        const uint16_t probe = 0x0100;
        library.nativeByteOrder = *reinterpret_cast<const uint8_t*>(&probe);
        library.readerPriority = plat::current_thread_priority();
    });
}

std::recursive_mutex& LibraryLock() {
    return Lib().lock;
}

void* DefaultAlloc(uint32_t size) {
    return std::malloc(size ? size : 1);
}
void DefaultDealloc(void* block, uint32_t) {
    std::free(block);
}

int ReaderPriority() {
    std::lock_guard<std::recursive_mutex> hold(Lib().lock);
    return Lib().readerPriority;
}

std::vector<PixIO2Image*> RegisteredImages() {
    std::lock_guard<std::recursive_mutex> hold(Lib().lock);
    return Lib().ImageRegistry;
}

bool IsExistingFolder(const std::wstring& folder) {
    if (folder.empty()) return false;
    struct stat info {};
    const std::string path = plat::to_utf8(folder.c_str());
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::wstring WindowsTempFolder() {
    // The system folder stands in through $PLATE_WINDOWS_DIR, and the
    // Windows folder is its parent, as the foundation library reports it.
    // Without that variable the system's own temporary folder, /tmp, is
    // what the Windows folder's "Temp" is on this system.
    const char* system = std::getenv("PLATE_WINDOWS_DIR");
    if (!system || !*system) return L"/tmp";
    std::string windows = system;
    const std::size_t cut = windows.find_last_of("/\\");
    if (cut != std::string::npos) windows.resize(cut);
    if (windows.empty() || (windows.back() != '/' && windows.back() != '\\')) windows += '/';
    return plat::from_utf8((windows + "Temp").c_str());
}

std::wstring TemporaryFolder() {
    // The limit counts characters, not the bytes of their UTF-8 form.
    const char* value = std::getenv("Temp");
    if (value && *value) {
        std::wstring folder = plat::from_utf8(value);
        if (folder.size() <= 261) return folder;
    }
    return WindowsTempFolder();
}

bool LowResMode() {
    return g_lowResMode.load() != 0;
}

int32_t NoCacheFolderCode() {
    return LowResMode() ? PIXIO2_E_UNKNOWN : PIXIO2_E_NO_CACHE_FOLDER;
}

std::wstring GetDefaultCacheFolder() {
    std::lock_guard<std::recursive_mutex> hold(Lib().lock);
    if (Lib().defaultCacheFolder.empty()) Lib().defaultCacheFolder = WindowsTempFolder();
    return Lib().defaultCacheFolder;
}

} // namespace pixio2

using namespace pixio2;

extern "C" {

PixIO2Image* PixIO2Create(PixIO2AllocFn allocFn, PixIO2FreeFn freeFn) {
    EnsureLibraryInitialised();
    if ((allocFn == nullptr) != (freeFn == nullptr)) return nullptr;
    if (!allocFn) {
        allocFn = DefaultAlloc;
        freeFn = DefaultDealloc;
    }
    void* memory = allocFn(sizeof(PixIO2Image));
    if (!memory) return nullptr;
    PixIO2Image* image = nullptr;
    try {
        image = new (memory) PixIO2Image;
    } catch (...) {
        freeFn(memory, sizeof(PixIO2Image));
        return nullptr;
    }
    image->allocFn = allocFn;
    image->freeFn = freeFn;
    image->byteOrder = Lib().nativeByteOrder;
    image->cacheBudget = GetMemorySize();
    std::lock_guard<std::recursive_mutex> hold(Lib().lock);
    try {
        Lib().ImageRegistry.push_back(image);
    } catch (...) {
        // The record still works; it is only missing from cancel-all.
    }
    return image;
}

PixIO2Error PixIO2Destroy(PixIO2Image* image) {
    if (!image) return PIXIO2_OK;
    const PixIO2Error result = PixIO2Close(image);
    {
        std::lock_guard<std::recursive_mutex> hold(Lib().lock);
        auto& registry = Lib().ImageRegistry;
        const auto found = std::find(registry.begin(), registry.end(), image);
        if (found != registry.end()) {
            *found = registry.back();
            registry.pop_back();
        }
    }
    PixIO2FreeFn freeFn = image->freeFn;
    image->~PixIO2Image();
    freeFn(image, sizeof(PixIO2Image));
    return result;
}

PixIO2Error PixIO2CancelAllAsync(void) {
    EnsureLibraryInitialised();
    std::lock_guard<std::recursive_mutex> hold(Lib().lock);
    // Only an image open for reading has a reader thread, which CancelAsync
    // looks for under the image lock: the image's mode is not read here,
    // since another thread may be closing the image.
    for (PixIO2Image* image : Lib().ImageRegistry)
        CancelAsync(image);
    return PIXIO2_OK;
}

int32_t PixIO2SetAsyncPriority(int32_t priority) {
    EnsureLibraryInitialised();
    std::lock_guard<std::recursive_mutex> hold(Lib().lock);
    const int previous = Lib().readerPriority;
    Lib().readerPriority = priority;
    // As in cancel-all: only a read image has a reader thread, and
    // SetAsyncPriority looks for it under the image lock.
    for (PixIO2Image* image : Lib().ImageRegistry)
        SetAsyncPriority(image, priority);
    return previous;
}

namespace {

// Whether a row of the type table exists in the current mode.
bool Listed(int32_t code) {
    return !(LowResMode() && code == PIXIO2_TYPE_RASTER);
}

// Whether the type has a name in the current mode (the low-res daemon's
// table names no JPEG).
bool Named(const TypeInfoRow& row) {
    return Listed(row.code) && !(LowResMode() && row.code == PIXIO2_TYPE_JPEG);
}

// The extension of a file name with its dot, or empty when the name has no
// dot, a path separator follows the last dot or the extension is longer
// than 5 characters.
std::wstring GuessableExtension(const std::wstring& name) {
    const std::size_t dot = name.rfind(L'.');
    if (dot == std::wstring::npos) return {};
    if (name.find_first_of(L"\\/", dot) != std::wstring::npos) return {};
    std::wstring extension = name.substr(dot);
    if (extension.size() > 5) return {};
    return extension;
}

// Whether `extension` is one of the semicolon-separated entries of `list`.
bool InExtensionList(const std::wstring& list, const std::wstring& extension) {
    std::size_t start = 0;
    while (start <= list.size()) {
        const std::size_t end = std::min(list.find(L';', start), list.size());
        if (EqualNoCase(list.substr(start, end - start), extension)) return true;
        start = end + 1;
    }
    return false;
}

} // namespace

int32_t PixIO2SetLowResMode(int32_t on) {
    return g_lowResMode.exchange(on != 0 ? 1 : 0);
}

int32_t PixIO2GetLowResMode(void) {
    return g_lowResMode.load();
}

int32_t PixIO2CountTypes(void) {
    return LowResMode() ? kTypeCount - 1 : kTypeCount;
}

int32_t PixIO2GuessTypeW(const wchar_t* fileName) {
    if (!fileName) return PIXIO2_TYPE_UNKNOWN;
    // Mend: running out of memory guesses no type (0), the one answer that
    // is no type code; the exception ended the calling program.
    try {
        const std::wstring extension = GuessableExtension(fileName);
        if (extension.empty()) return PIXIO2_TYPE_UNKNOWN;
        int32_t code = 0;
        std::wstring list;
        for (int32_t index = 0; GetTypeInfoW(index, &code, nullptr, &list, nullptr) == PIXIO2_OK;
             ++index)
            if (Listed(code) && InExtensionList(list, extension)) return code;
    } catch (const std::bad_alloc&) {
    }
    return PIXIO2_TYPE_UNKNOWN;
}

int32_t PixIO2GuessTypeA(const char* fileName) {
    if (!fileName) return PIXIO2_TYPE_UNKNOWN;
    // Mend: running out of memory guesses no type (0), as in the wide form.
    try {
        // Mend: the whole name (as PixIO2OpenA takes it); cut at 260
        // characters the extension looked at was not the one of the file
        // opened.
        const std::wstring extension = GuessableExtension(plat::from_utf8(fileName));
        if (extension.empty()) return PIXIO2_TYPE_UNKNOWN;
        int32_t code = 0;
        std::string list;
        for (int32_t index = 0; GetTypeInfoA(index, &code, nullptr, &list, nullptr) == PIXIO2_OK;
             ++index)
            if (Listed(code) && InExtensionList(plat::from_utf8(list.c_str()), extension))
                return code;
    } catch (const std::bad_alloc&) {
    }
    return PIXIO2_TYPE_UNKNOWN;
}

int32_t PixIO2GuessType(const char* fileName) {
    return PixIO2GuessTypeA(fileName);
}

const char* PixIO2GetTypeStringA(PixIO2Image* image) {
    if (image)
        for (const TypeInfoRow& row : TypeInfo)
            if (row.code == image->type && Named(row)) return row.name;
    return "Unknown type";
}

const wchar_t* PixIO2GetTypeStringW(PixIO2Image* image) {
    if (image)
        for (const TypeInfoRow& row : TypeInfo)
            if (row.code == image->type && Named(row)) return row.nameW;
    return L"Unknown type";
}

const char* PixIO2GetTypeString(PixIO2Image* image) {
    return PixIO2GetTypeStringA(image);
}

PixIO2Error PixIO2SetCacheFolderW(PixIO2Image* image, const wchar_t* folder) {
    if (!image) return PIXIO2_E_NOT_OPEN;
    std::lock_guard<std::recursive_mutex> hold(Lib().lock);
    // Mend: running out of memory gives 2001 and keeps the folder the image
    // had; the exception ended the calling program.
    try {
        std::wstring chosen = IsBlank(folder) ? GetDefaultCacheFolder() : std::wstring(folder);
        if (!IsExistingFolder(chosen)) return NoCacheFolderCode();
        image->cacheFolder.swap(chosen);
    } catch (const std::bad_alloc&) {
        return PIXIO2_E_NO_MEMORY;
    }
    return PIXIO2_OK;
}

PixIO2Error PixIO2SetCacheFolderA(PixIO2Image* image, const char* folder) {
    if (!folder) return PixIO2SetCacheFolderW(image, nullptr);
    if (!image) return PIXIO2_E_NOT_OPEN;
    std::wstring wide;
    try {
        // Mend: the whole name; cut at 261 characters it named another
        // folder.
        wide = plat::from_utf8(folder);
    } catch (const std::bad_alloc&) {
        return PIXIO2_E_NO_MEMORY;
    }
    return PixIO2SetCacheFolderW(image, wide.c_str());
}

PixIO2Error PixIO2SetCacheFolder(PixIO2Image* image, const char* folder) {
    return PixIO2SetCacheFolderA(image, folder);
}

PixIO2Error PixIO2SetDefaultCacheFolderW(const wchar_t* folder) {
    EnsureLibraryInitialised();
    std::lock_guard<std::recursive_mutex> hold(Lib().lock);
    // The low-res daemon's copy takes the temporary folder for an empty name
    // only; a name of blanks is a folder name like any other (and, being no
    // existing folder, refused).
    const bool none = LowResMode() ? !folder || !*folder : IsBlank(folder);
    // Mend: running out of memory gives 2001 and keeps the default folder;
    // the exception ended the calling program.
    try {
        std::wstring chosen = none ? TemporaryFolder() : std::wstring(folder);
        if (!IsExistingFolder(chosen)) return NoCacheFolderCode();
        Lib().defaultCacheFolder.swap(chosen);
    } catch (const std::bad_alloc&) {
        return PIXIO2_E_NO_MEMORY;
    }
    return PIXIO2_OK;
}

PixIO2Error PixIO2SetDefaultCacheFolderA(const char* folder) {
    if (!folder) return PixIO2SetDefaultCacheFolderW(nullptr);
    std::wstring wide;
    try {
        // Mend: the whole name; cut at 261 characters it named another
        // folder.
        wide = plat::from_utf8(folder);
    } catch (const std::bad_alloc&) {
        return PIXIO2_E_NO_MEMORY;
    }
    return PixIO2SetDefaultCacheFolderW(wide.c_str());
}

PixIO2Error PixIO2SetDefaultCacheFolder(const char* folder) {
    return PixIO2SetDefaultCacheFolderA(folder);
}

PixIO2DebugLevelFn PixIO2RegisterDebugFn(PixIO2DebugPrintFn printFn, PixIO2DebugLevelFn levelFn) {
    std::lock_guard<std::recursive_mutex> hold(Lib().lock);
    Lib().printFn = printFn ? printFn : NoPrint;
    Lib().levelFn = levelFn ? levelFn : NoLevel;
    return levelFn;
}

} // extern "C"
