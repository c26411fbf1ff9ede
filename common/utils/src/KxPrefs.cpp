/*
 * Saves and loads a program's settings as named registry values, in a user section under
 * HKEY_CURRENT_USER and an application section under HKEY_LOCAL_MACHINE. Writes end in Save() and
 * reads in LoadBytes(); each opens its key through GetProductKey(), handles one value and closes
 * the key again, so no key stays open between calls. Numbers are stored as four bytes, while text
 * and doubles are stored as strings. The typed load calls give back the caller's default when
 * nothing is stored, and those returning char* hand over an array that the caller must free with
 * delete[].
 */
#include "KxPrefs.h"

#include <cstring>
#include <locale>
#include <sstream>
#include <string>

#include "KxMixedData.h"

namespace {

using KxErrors::KxErrorT;

void log_error(const std::string& where, KxErrorT code) {
    KxLogStreamC log;
    KxSetMessageLevel(log, 0)._LogError() << where << KxErrToStr(code) << std::endl;
}

// Adding a null pointer to a std::string is undefined, so null parts pass through here first.
const char* text_or_empty(const char* text) {
    return text ? text : "";
}

// The copy is made with new[] and includes the terminator; whoever receives it must release it
// with delete[].
char* new_text(const std::string& text) {
    char* copy = new char[text.size() + 1];
    std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

// Doubles of the application section: six significant digits, C locale.
std::string plain_double(double value) {
    // The classic locale fixes the decimal point as ".", so the text reads back the same whatever
    // the program's locale. With six significant digits, 1234567 is written as 1.23457e+06.
    std::ostringstream os;
    os.imbue(std::locale::classic());
    os << value;
    return os.str();
}

// Doubles of the user section: the typed value's text with six decimals.
std::string user_double(double value) {
    KxMixedDataC data(value, 0, 6);
    KxCString text;
    data.AToString(text, 0);
    return static_cast<const char*>(text);
}

} // namespace

// Part of every key path: with another text here, values saved earlier are no longer found.
const char* const CKxPrefs::m_pPathRoot = "Corvane Designs";

CKxPrefs::CKxPrefs(const char* product, const char* version, const char* section)
    : m_pProduct(product), m_pVersion(version), m_pSection(section) {}

// Stops at the product level, above version and section, and looks only under the current user.
KxErrorT CKxPrefs::GetProductKey(HKEY* out) {
    const std::string path =
        std::string("SOFTWARE\\") + m_pPathRoot + "\\" + text_or_empty(m_pProduct);
    return OpenKey(HKEY_CURRENT_USER, path.c_str(), 0, out);
}

// The path runs root, product, version, section, so each version has its own values. On success
// the caller owns the key and has to close it.
KxErrorT CKxPrefs::GetProductKey(HKEY* out, int user, int create) {
    const std::string path = std::string("SOFTWARE\\") + m_pPathRoot + "\\" +
                             text_or_empty(m_pProduct) + "\\" + text_or_empty(m_pVersion) + "\\" +
                             text_or_empty(m_pSection);
    return OpenKey(user ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE, path.c_str(), create, out);
}

// Opens with create set to 0, as this only asks whether the section is there.
int CKxPrefs::bIsUsrSectionValid() {
    HKEY key = nullptr;
    if (GetProductKey(&key, 1, 0) != KxErrors::e_NoError) return 0;
    CloseKey(key, 0);
    return 1;
}

// --- writing --------------------------------------------------------------------

KxErrorT CKxPrefs::Save(const char* name, const unsigned char* data, unsigned long type,
                        unsigned size, int user) {
    HKEY key = nullptr;
    if (const KxErrorT rc = GetProductKey(&key, user, 1); rc != KxErrors::e_NoError) return rc;
    KxErrorT result = KxErrors::e_NoError;
    if (const uint32_t rc = plat::reg_set_value(key, name, type, data, size); rc != 0) {
        result = KxErrors::KxOSErrorCode(rc);
        log_error(std::string("CKxPrefs::Save(): ") + "from RegSetValueEx(): ", result);
    }
    // The key is closed even after a failed write. If closing fails as well, its error replaces
    // that of the write in the result; both are logged.
    if (const uint32_t rc = plat::reg_close_key(key); rc != 0) {
        result = KxErrors::KxOSErrorCode(rc);
        log_error(std::string("CKxPrefs::Save(): ") + "from RegCloseKey(): ", result);
    }
    return result;
}

// Lays the bytes out least significant first whatever the machine's own order, as StoredWord()
// expects them: 258 is stored as 02 01 00 00.
KxErrorT CKxPrefs::SaveNumber(const char* name, uint32_t value, int user) {
    const unsigned char bytes[4] = {
        static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
        static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
    return Save(name, bytes, REG_DWORD, 4, user);
}

// The size counts the terminator. Null is stored as empty text, which LoadText() later treats like
// a missing value.
KxErrorT CKxPrefs::SaveText(const char* name, const char* value, int user) {
    const char* text = text_or_empty(value);
    return Save(name, reinterpret_cast<const unsigned char*>(text), REG_SZ,
                static_cast<unsigned>(std::strlen(text) + 1), user);
}

// Going through uint32_t keeps a negative value within 32 bits where long is wider: -1 is passed
// on as 4294967295.
KxErrorT CKxPrefs::SaveUsrParam(const char* name, int value, int alsoApplication) {
    return SaveUsrParam(name, static_cast<unsigned long>(static_cast<uint32_t>(value)),
                        alsoApplication);
}

KxErrorT CKxPrefs::SaveUsrParam(const char* name, unsigned value, int alsoApplication) {
    return SaveUsrParam(name, static_cast<unsigned long>(value), alsoApplication);
}

// The user section is written first, and the application section only if that worked. When the
// second write fails, its error is returned but the user value stays stored. Bits above the 32nd
// are dropped.
KxErrorT CKxPrefs::SaveUsrParam(const char* name, unsigned long value, int alsoApplication) {
    KxErrorT rc = SaveNumber(name, static_cast<uint32_t>(value), 1);
    if (rc == KxErrors::e_NoError && alsoApplication)
        rc = SaveNumber(name, static_cast<uint32_t>(value), 0);
    return rc;
}

KxErrorT CKxPrefs::SaveUsrParam(const char* name, const char* value, int alsoApplication) {
    KxErrorT rc = SaveText(name, value, 1);
    if (rc == KxErrors::e_NoError && alsoApplication) rc = SaveText(name, value, 0);
    return rc;
}

KxErrorT CKxPrefs::SaveUsrParam(const char* name, double value, int alsoApplication) {
    return SaveUsrParam(name, user_double(value).c_str(), alsoApplication);
}

KxErrorT CKxPrefs::SaveAppParam(const char* name, unsigned long value) {
    return SaveNumber(name, static_cast<uint32_t>(value), 0);
}

KxErrorT CKxPrefs::SaveAppParam(const char* name, const char* value) {
    return SaveText(name, value, 0);
}

KxErrorT CKxPrefs::SaveAppParam(const char* name, double value) {
    return SaveText(name, plain_double(value).c_str(), 0);
}

// --- reading ---------------------------------------------------------------------

KxErrorT CKxPrefs::LoadBytes(const char* name, int user, const char* where, std::string& bytes,
                             bool& found) {
    // The value counts as found even if closing the key fails afterwards, so callers go by this
    // flag and not by the result.
    found = false;
    HKEY key = nullptr;
    if (const KxErrorT rc = GetProductKey(&key, user, 0); rc != KxErrors::e_NoError) return rc;
    unsigned char* data = nullptr;
    unsigned long size = 0;
    KxErrorT result = GetKeyData(key, name, &data, &size, nullptr);
    if (result == KxErrors::e_NoError && data) {
        bytes.assign(reinterpret_cast<const char*>(data), size);
        found = true;
    }
    delete[] data;
    if (const uint32_t rc = plat::reg_close_key(key); rc != 0) {
        result = KxErrors::KxOSErrorCode(rc);
        log_error(std::string(where) + "from RegCloseKey(): ", result);
    }
    return result;
}

// A stored number: its first 4 bytes, least significant first; a value
// shorter than 4 bytes gives its bytes, the rest zero.
static uint32_t StoredWord(const std::string& bytes) {
    uint32_t value = 0;
    // The cast to unsigned char keeps bytes of 0x80 and above from spreading their sign into the
    // higher bits.
    for (size_t i = 0; i < bytes.size() && i < 4; ++i)
        value |= uint32_t(static_cast<unsigned char>(bytes[i])) << (8 * i);
    return value;
}

// Writes to out only when a value was found. The unsigned loaders rely on this: they put the
// default there beforehand and ignore the result.
KxErrorT CKxPrefs::Load(const char* name, unsigned long* out, int user) {
    std::string bytes;
    bool found = false;
    const KxErrorT result = LoadBytes(name, user, "CKxPrefs::Load( DWORD ): ", bytes, found);
    if (found) *out = StoredWord(bytes);
    return result;
}

KxErrorT CKxPrefs::Load(const char* name, Kxostrstream& out, int user) {
    std::string bytes;
    bool found = false;
    const KxErrorT result =
        LoadBytes(name, user, "CKxPrefs::Load( Kxostrstream& ): ", bytes, found);
    // Up to the first zero, or the whole value when it has none.
    if (found) out << bytes.c_str();
    return result;
}

// Stored empty text and a missing value look the same here, and both give the default.
char* CKxPrefs::LoadText(const char* name, const char* defaultValue, int user) {
    Kxostrstream text;
    (void)Load(name, text, user);
    std::string value = text.str();
    if (value.empty()) value = text_or_empty(defaultValue);
    return new_text(value);
}

int CKxPrefs::LoadUsrParam(const char* name, int defaultValue, int fromApplication) {
    // A stored number reads as a flag (1 when non-zero); with nothing
    // stored the default comes back as given.
    std::string bytes;
    bool found = false;
    (void)LoadBytes(name, fromApplication ? 0 : 1, "CKxPrefs::Load( DWORD ): ", bytes, found);
    // Needs the flag itself, because a stored 0 must give 0 and not the default.
    if (!found) return defaultValue;
    return StoredWord(bytes) != 0 ? 1 : 0;
}

unsigned CKxPrefs::LoadUsrParam(const char* name, unsigned defaultValue, int fromApplication) {
    unsigned long value = defaultValue;
    (void)Load(name, &value, fromApplication ? 0 : 1);
    return static_cast<unsigned>(value);
}

unsigned long CKxPrefs::LoadUsrParam(const char* name, unsigned long defaultValue,
                                     int fromApplication) {
    unsigned long value = defaultValue;
    (void)Load(name, &value, fromApplication ? 0 : 1);
    return value;
}

double CKxPrefs::LoadUsrParam(const char* name, double defaultValue, int fromApplication) {
    const int user = fromApplication ? 0 : 1;
    // The empty default makes a missing value show up as empty text, so the numeric default is
    // kept below.
    char* text = LoadText(name, "", user);
    double value = defaultValue;
    if (*text) {
        if (user) {
            // Reads back with the same settings that user_double() writes with.
            KxMixedDataC data(defaultValue, 0, 6);
            data.FromString(text, 0);
            data.GetValue(&value);
        } else {
            std::istringstream in(text);
            in.imbue(std::locale::classic());
            double read = 0;
            // Application text that does not start with a number gives 0, not the default.
            value = (in >> read) ? read : 0.0;
        }
    }
    delete[] text;
    return value;
}

char* CKxPrefs::LoadUsrParam(const char* name, const char* defaultValue, int fromApplication) {
    return LoadText(name, defaultValue, fromApplication ? 0 : 1);
}

unsigned long CKxPrefs::LoadAppParam(const char* name, unsigned long defaultValue) {
    return LoadUsrParam(name, defaultValue, 1);
}

double CKxPrefs::LoadAppParam(const char* name, double defaultValue) {
    return LoadUsrParam(name, defaultValue, 1);
}

// As with the other text loaders, the caller frees the result with delete[], also when it is the
// default.
char* CKxPrefs::LoadAppParam(const char* name, const char* defaultValue) {
    return LoadText(name, defaultValue, 0);
}
