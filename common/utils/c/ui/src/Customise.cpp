// Application profiles: the folder loader and its process-wide store.
#include "KxCustomise.h"

#include <QDir>
#include <QImageReader>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "KxFileTools.h"

namespace kxsup {
namespace {

// Longest text kept, in bytes without the terminator; buffers that receive such a text are one
// byte larger.
constexpr std::size_t kStoreText = 263;

// One store serves the whole process and is not locked. The handles are plain pointers, so
// replacing the store does not release what they point to; that is left to FreeCustomisation or
// FreeProfileResources.
struct Store {
    HBITMAP bitmap = nullptr;
    HICON icon = nullptr;
    std::string companyName, systemName, abbreviatedName, productName, versionNumber;
    std::string folder;
    HINSTANCE instance = nullptr;
    std::string message; // the composed message
    std::string detail;  // the detail of the last failing part
};

Store& TheStore() {
    static Store store;
    return store;
}

std::string Cut(const std::string& text, std::size_t room) {
    return text.size() > room ? text.substr(0, room) : text;
}

void SetDetail(const std::string& text) {
    TheStore().detail = Cut(text, kStoreText);
}

// The profile folder with '/' separators (paths built by callers may use '\').
std::string Normalised(const char* folder) {
    std::string path = folder;
    for (char& c : path)
        if (c == '\\') c = '/';
    return path;
}

// The first file of the folder matching the pattern (letter case ignored),
// or empty.
std::string FirstMatch(const std::string& folder, const char* pattern) {
    // Sorting by name without regard to case makes the choice predictable when several files
    // match: of "B.ico" and "a.ico", "a.ico" is taken.
    const QDir dir(QString::fromUtf8(folder.c_str()));
    const QStringList found =
        dir.entryList(QStringList{QString::fromLatin1(pattern)}, QDir::Files | QDir::Hidden,
                      QDir::Name | QDir::IgnoreCase);
    return found.isEmpty() ? std::string() : (folder + "/" + found.first().toStdString());
}

// The file of a part, or empty with the detail "Could not find <what> file"
// and the pattern searched.
std::string FindPart(const char* pattern, const char* what) {
    // The detail set here reaches the composed message only if the part then returns false. The
    // parts treat a missing file as done, so this text stays in the store without being reported.
    const Store& s = TheStore();
    const std::string file = FirstMatch(s.folder, pattern);
    if (file.empty())
        SetDetail(std::string("Could not find ") + what + " file \"" + s.folder + "/" + pattern +
                  "\"");
    return file;
}

// Each part: true when done (also when its file is missing), false when a
// file is there but could not be used.
bool LoadSplashBitmap() {
    Store& s = TheStore();
    const std::string file = FindPart("*Splash.bmp", "bitmap");
    if (file.empty()) return true;
    char text[kStoreText + 1] = "";
    s.bitmap = LoadDibSection(file.c_str(), text, sizeof text);
    if (!s.bitmap) SetDetail(text);
    return s.bitmap != nullptr;
}

bool LoadApplicationIcon() {
    Store& s = TheStore();
    const std::string file = FindPart("*.ico", "icon");
    if (file.empty()) return true;
    QImageReader reader(QString::fromUtf8(file.c_str()), "ico");
    const QImage first = reader.read(); // image 0 of the file
    // KxCreateIcon gives null for a null image, so this one test covers both an unreadable file
    // and a file without an image.
    s.icon = KxCreateIcon(first);
    if (!s.icon) SetDetail("Could not extract the icon (0) from the file \"" + file + "\"");
    return s.icon != nullptr;
}

bool LoadIdentityStrings() {
    Store& s = TheStore();
    const std::string file = FindPart("*Profile.cfg", "identity strings");
    if (file.empty()) return true;
    FILE* in = std::fopen(file.c_str(), "r");
    if (!in) {
        SetDetail("Could not open identity strings file \"" + file + "\"");
        return false;
    }
    struct Key {
        const char* keyword;
        std::string* field;
        const char* failure;
    };
    // Ties each keyword to the store field it fills and to the start of its failure text. The
    // fields are written as the loop goes, so after a failure the values already read stay in the
    // store and the later ones stay empty.
    const Key keys[] = {
        {"SYSTEM_NAME", &s.systemName, "Could not extract the system name from the file "},
        {"PRODUCT_NAME", &s.productName, "Could not extract the product name from the file "},
        {"ABBREVIATED_SYSTEM_NAME", &s.abbreviatedName,
         "Could not extract the application's abbreviated name from the file "},
        {"VERSION_NUMBER", &s.versionNumber, "Could not extract the version string from the file "},
        {"COMPANY_NAME", &s.companyName, "Could not extract the company name from the file "},
    };
    bool ok = true;
    for (const Key& key : keys) {
        char value[kKxProfileText] = "";
        char message[kStoreText + 1] = "";
        // An absent key leaves its field empty; only a search that could not
        // be made (a read error) fails the part.
        if (GetConfigString_Stream(key.keyword, value, sizeof value, in, message, sizeof message) <
            0) {
            // The detail is set before leaving the loop, and the loop is left by break rather than
            // return so that the file is still closed below.
            SetDetail(std::string(key.failure) + "\"" + file + "\" : " + message);
            ok = false;
            break;
        }
        *key.field = value;
    }
    std::fclose(in);
    return ok;
}

// Copies at most kKxProfileText - 1 bytes and adds the terminator, so the output must have room
// for kKxProfileText bytes.
void CopyField(char* out, const std::string& text) {
    const std::size_t n = std::min<std::size_t>(text.size(), kKxProfileText - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

// The pointer leads into the store's own string, so a caller may use it only until the next load
// replaces the store.
const char* OrNull(const std::string& text) {
    return text.empty() ? nullptr : text.c_str();
}

} // namespace

// A null path is handled as an empty one, which cannot be read and so ends in a null handle. The
// text is emptied on success and otherwise names the path, cut to size - 1 bytes; with no text
// buffer or a size of 0 only the handle tells the result.
HBITMAP LoadDibSection(const char* path, char* text, uint32_t size) {
    QImageReader reader(QString::fromUtf8(path ? path : ""), "bmp");
    const QImage image = reader.read();
    HBITMAP bitmap = KxCreateBitmap(image);
    if (text && size) {
        const std::string message =
            bitmap ? std::string()
                   : std::string(path ? path : "") + " does not contain a valid DIB";
        const std::size_t n = std::min<std::size_t>(message.size(), size - 1);
        std::memcpy(text, message.data(), n);
        text[n] = '\0';
    }
    return bitmap;
}

int32_t LoadProfileResources(HINSTANCE instance, const char* folder, int32_t splashWanted,
                             int32_t iconWanted) {
    Store& s = TheStore();
    // Clearing the store first means that an early return leaves no names or handles of the
    // previous profile behind.
    s = Store{};
    s.instance = instance;
    if (!folder || !*folder) {
        s.message = "No application root specified for the customisation module.  Cannot retrieve "
                    "resources without the home directory path for this application.";
        return 0;
    }
    const std::string path = Normalised(folder);
    struct stat st {};
    // Only something that exists and is not a folder is refused here. With a path that does not
    // exist the parts find no files, which counts as done, so the load returns 1 with nothing
    // filled in.
    if (::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        s.message = "The application home directory path passed to the customisation module is "
                    "invalid.  Cannot retrieve resources without a valid home directory path for "
                    "this application.";
        return 0;
    }
    s.folder = path;
    std::string message = "The customisation module could not load";
    bool failed = false;
    // Each part is tried even if an earlier one failed, so that the message can name several
    // failures. The detail must be added at once, because the next part overwrites it. The
    // identity strings have no switch and are read on every load that gets this far.
    if (splashWanted && !LoadSplashBitmap()) {
        message += "\r\n\r\nthe splash screen:\r\n\r\n\nError: " + s.detail;
        failed = true;
    }
    if (iconWanted && !LoadApplicationIcon()) {
        message += "\r\n\r\nthe application icon:\r\n\r\n\nError: " + s.detail;
        failed = true;
    }
    if (!LoadIdentityStrings()) {
        message += "\r\n\r\nthe identity strings:\r\n\r\nError: " + s.detail;
        failed = true;
    }
    if (!failed) {
        s.message.clear();
        return 1;
    }
    // The cut applies to the whole text, so with several failures the end of the message,
    // including the closing words, may be lost.
    s.message = Cut(message + " \r\n\r\nfor this program.\n", kStoreText);
    return 0;
}

int32_t LoadCustomisation(KxCustomisation* record, HINSTANCE instance, const char* folder) {
    if (!record) return 0;
    // The two handle fields are input here: a caller sets them to the not-wanted marks to skip a
    // part, so they must be initialised before the call. They are overwritten with the results
    // just below.
    const int32_t result =
        LoadProfileResources(instance, folder, record->splashBitmap != kKxBitmapNotWanted,
                             record->applicationIcon != kKxIconNotWanted);
    // The record is filled even when the load failed, so that the parts that did load can be used.
    // It receives the same handles as the store, not copies.
    const Store& s = TheStore();
    record->splashBitmap = s.bitmap;
    record->splashLoaded = s.bitmap ? 1 : 0;
    record->applicationIcon = s.icon;
    record->iconLoaded = s.icon ? 1 : 0;
    struct Field {
        const std::string& text;
        char* out;
        int32_t* flag;
    };
    const Field fields[] = {
        {s.companyName, record->companyName, &record->companyNamePresent},
        {s.systemName, record->systemName, &record->systemNamePresent},
        {s.abbreviatedName, record->abbreviatedName, &record->abbreviatedNamePresent},
        {s.productName, record->productName, &record->productNamePresent},
        {s.versionNumber, record->versionNumber, &record->versionNumberPresent},
    };
    for (const Field& f : fields) {
        *f.flag = f.text.empty() ? 0 : 1;
        // An absent text leaves its buffer in the record untouched; only the flag tells whether
        // the buffer was filled by this load.
        if (*f.flag) CopyField(f.out, f.text);
    }
    // One byte is held back for the terminator, which the copy below includes through size() + 1.
    const std::string error = result ? std::string() : Cut(s.message, kKxProfileError - 1);
    std::memcpy(record->errorText, error.c_str(), error.size() + 1);
    record->filled = 1;
    return result;
}

void FreeCustomisation(KxCustomisation* record) {
    if (!record) return;
    // The store may hold the same handles. Release acts only on a live handle, so freeing the
    // record and then the store does not delete an object twice.
    if (record->splashLoaded) KxDeleteBitmap(record->splashBitmap);
    if (record->iconLoaded) KxDestroyIcon(record->applicationIcon);
}

// Null after a load that succeeded, and also before the first load.
const char* GetCustomisationError() {
    return OrNull(TheStore().message);
}

void FreeProfileResources() {
    Store& s = TheStore();
    KxDeleteBitmap(s.bitmap);
    KxDestroyIcon(s.icon);
    // Cleared so that the queries below report no bitmap or icon. The texts and the message stay
    // as they are.
    s.bitmap = nullptr;
    s.icon = nullptr;
}

// These queries and getters read the store, so they describe the latest load and not a particular
// record.
int32_t HaveSplashBitmap() {
    return TheStore().bitmap ? 1 : 0;
}
int32_t HaveApplicationIcon() {
    return TheStore().icon ? 1 : 0;
}
int32_t HaveCompanyName() {
    return TheStore().companyName.empty() ? 0 : 1;
}
int32_t HaveProductName() {
    return TheStore().productName.empty() ? 0 : 1;
}
int32_t HaveSystemName() {
    return TheStore().systemName.empty() ? 0 : 1;
}
int32_t HaveAbbreviatedName() {
    return TheStore().abbreviatedName.empty() ? 0 : 1;
}
int32_t HaveVersionNumber() {
    return TheStore().versionNumber.empty() ? 0 : 1;
}
HBITMAP GetSplashBitmap() {
    return TheStore().bitmap;
}
HICON GetApplicationIcon() {
    return TheStore().icon;
}
const char* GetCompanyName() {
    return OrNull(TheStore().companyName);
}
const char* GetProductName() {
    return OrNull(TheStore().productName);
}
const char* GetSystemName() {
    return OrNull(TheStore().systemName);
}
const char* GetAbbreviatedName() {
    return OrNull(TheStore().abbreviatedName);
}
const char* GetVersionNumber() {
    return OrNull(TheStore().versionNumber);
}

} // namespace kxsup
