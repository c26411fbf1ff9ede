#pragma once
// KxIniFileC: entries of a profile ("ini") file: "[section]" lines and
// "key=value" lines. A file may be kept coded with KxGUIDEncryptC and the
// public key (obfuscation only, see KxGUIDEncrypt.h: nothing secret belongs
// in such a file). A coded file is decoded into a temporary copy when first
// used, the profile functions work on the copy, and a changed copy is coded
// back, replacing the file atomically, when the object goes away.
//
// The application utilities read the OEM configuration file "oemconfig.ini"
// beside the program through it.
#include <cstdio>
#include <iostream>
#include <sstream>

#include "KxCString.h"
#include "KxErrors.h"

class KxIniFileC {
public:
    // Names used with the OEM configuration file.
    static const char* const OEM_CONFIG_INI_FILE; // "oemconfig.ini"
    static const char* const MANUFACTURER;        // "manufacturer"
    static const char* const PRODUCT_VERSION;     // "version"
    static const char* const PRODUCT;             // "product"
    static const char* const PRODUCT_ICON;        // "product_icon"
    static const char* const MAIL;                // "mail"
    static const char* const RECIPIENTS;          // "recipients"
    static const char* const ADDRESSES;           // "addresses"
    static const char* const SUBJECT;             // "subject"

    // Copies the name; nothing is opened yet.
    KxIniFileC(const char* fileName, int encoded);
    // Codes a changed copy back, then releases everything.
    ~KxIniFileC();
    KxIniFileC(const KxIniFileC&) = delete;
    KxIniFileC& operator=(const KxIniFileC&) = delete;

    // Appends the entry's text, or the default (may be null) when the entry
    // or the file is missing, to out. Returns 0, or the error that made the
    // file unreadable (1001 for a missing coded file, 2056 for a coded file
    // that is not coded); the default is appended all the same.
    KxErrors::KxErrorT Read(const char* section, const char* key, const KxCString* defaultValue,
                            KxCString& out);

private:
    // io holds the default on entry and the value on return.
    KxErrors::KxErrorT _Read(const char* section, const char* key, std::iostream& io);
    // Writes the stream's text as the entry's value.
    KxErrors::KxErrorT _Write(const char* section, const char* key, std::istream& value);
    // A new stream for the two above; the caller deletes it.
    std::stringstream* GetStream();
    KxErrors::KxErrorT Initialise();
    KxErrors::KxErrorT Flush();

    char* m_pFileName = nullptr;
    char* m_pWorkPath = nullptr;
    int m_bEncoded = 0;
    int m_bOpen = 0;
    int m_bModified = 0;
    FILE* m_pTempFile = nullptr;
};
