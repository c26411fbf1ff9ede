#pragma once
// CKxPrefs: a program's settings as named registry values in two sections of
// one key path:
//   user values         HKEY_CURRENT_USER\SOFTWARE\Corvane Designs\<product>\<version>\<section>
//   application values  HKEY_LOCAL_MACHINE\SOFTWARE\Corvane Designs\<product>\<version>\<section>
// Numbers are REG_DWORD values of 4 bytes, texts REG_SZ with their
// terminating zero. Doubles are texts: in the user section six decimals
// ("12.500000"), in the application section six significant digits
// ("12.5"); both are written and read without regard to the locale.
//
// A missing key or value never fails a load: the caller's default comes
// back. The three texts given to the constructor are kept as pointers, not
// copied; the caller keeps them alive as long as the object. Text loads
// return a new block that the caller frees with delete[].
#include <string>

#include "KxErrors.h"
#include "KxLogStream.h"
#include "KxRegistry.h"

class CKxPrefs : public KxRegistryC {
public:
    CKxPrefs(const char* product, const char* version, const char* section);
    CKxPrefs(const CKxPrefs&) = default;
    CKxPrefs& operator=(const CKxPrefs&) = default;
    ~CKxPrefs() override = default;

    // The company part of every path: "Corvane Designs".
    static const char* const m_pPathRoot;

    // Writes the user value, and when that worked and alsoApplication is set,
    // the application value too. The first failure, or 0.
    KxErrors::KxErrorT SaveUsrParam(const char* name, int value, int alsoApplication);
    KxErrors::KxErrorT SaveUsrParam(const char* name, unsigned value, int alsoApplication);
    KxErrors::KxErrorT SaveUsrParam(const char* name, unsigned long value, int alsoApplication);
    KxErrors::KxErrorT SaveUsrParam(const char* name, const char* value, int alsoApplication);
    KxErrors::KxErrorT SaveUsrParam(const char* name, double value, int alsoApplication);

    // The stored value from the user section (or the application section when
    // fromApplication is set), else the default. The int form is a flag: 1
    // for a stored non-zero number, 0 for zero.
    int LoadUsrParam(const char* name, int defaultValue, int fromApplication);
    unsigned LoadUsrParam(const char* name, unsigned defaultValue, int fromApplication);
    unsigned long LoadUsrParam(const char* name, unsigned long defaultValue, int fromApplication);
    double LoadUsrParam(const char* name, double defaultValue, int fromApplication);
    char* LoadUsrParam(const char* name, const char* defaultValue, int fromApplication);

    KxErrors::KxErrorT SaveAppParam(const char* name, unsigned long value);
    KxErrors::KxErrorT SaveAppParam(const char* name, const char* value);
    KxErrors::KxErrorT SaveAppParam(const char* name, double value);
    unsigned long LoadAppParam(const char* name, unsigned long defaultValue);
    double LoadAppParam(const char* name, double defaultValue);
    char* LoadAppParam(const char* name, const char* defaultValue);

    // Opens HKEY_CURRENT_USER\SOFTWARE\Corvane Designs\<product> for reading;
    // the caller closes it with KxRegistryC::CloseKey.
    KxErrors::KxErrorT GetProductKey(HKEY* out);
    // 1 when the user section exists.
    int bIsUsrSectionValid();

protected:
    // The user (user != 0) or application section, created with full access
    // when create is set, else opened for reading.
    KxErrors::KxErrorT GetProductKey(HKEY* out, int user, int create);
    KxErrors::KxErrorT Save(const char* name, const unsigned char* data, unsigned long type,
                            unsigned size, int user);
    KxErrors::KxErrorT Load(const char* name, unsigned long* out, int user);
    KxErrors::KxErrorT Load(const char* name, Kxostrstream& out, int user);

private:
    // The bytes of a value of the section; `found` tells whether there is one.
    KxErrors::KxErrorT LoadBytes(const char* name, int user, const char* where, std::string& bytes,
                                 bool& found);
    KxErrors::KxErrorT SaveNumber(const char* name, uint32_t value, int user);
    KxErrors::KxErrorT SaveText(const char* name, const char* value, int user);
    char* LoadText(const char* name, const char* defaultValue, int user);

    const char* m_pProduct;
    const char* m_pVersion;
    const char* m_pSection;
};
