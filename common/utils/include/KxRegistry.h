#pragma once
// KxRegistryC: the system's access to the registry, as static operations with
// uniform error reporting. Every failing registry call is logged and returned
// as its system error with bit 0x20000000 set (for example 0x20000002 for a
// key that does not exist); 2001 when a buffer cannot be had.
//
// Names and data handed out are blocks allocated with new[]; the caller frees
// them with delete[]. Value names are compared exactly (case counts); key
// paths use '\' as the separator, as the registry does.
#include <cstdint>

#include "KxErrors.h"
#include "platform/registry.h"

using plat::HKEY;
using plat::HKEY_CURRENT_USER;
using plat::HKEY_LOCAL_MACHINE;
using plat::REG_BINARY;
using plat::REG_DWORD;
using plat::REG_EXPAND_SZ;
using plat::REG_MULTI_SZ;
using plat::REG_NONE;
using plat::REG_QWORD;
using plat::REG_SZ;

class KxRegistryC {
public:
    KxRegistryC() = default;
    KxRegistryC(const KxRegistryC&) = default;
    KxRegistryC& operator=(const KxRegistryC&) = default;
    virtual ~KxRegistryC() = default;

    // create 0: opens root\path for reading; otherwise opens or creates it
    // with full access. A failure is logged as a warning.
    [[nodiscard]] static KxErrors::KxErrorT OpenKey(HKEY root, const char* path, int create,
                                                    HKEY* out);
    // Flushes first when asked, then closes.
    static KxErrors::KxErrorT CloseKey(HKEY key, int flush);

    static KxErrors::KxErrorT SaveKeyData(HKEY key, const char* valueName, unsigned long type,
                                          const unsigned char* data, unsigned long size);
    // A REG_DWORD of 4 bytes.
    static KxErrors::KxErrorT SaveKeyData(HKEY key, const char* valueName, unsigned long number);
    // The text's bytes without the terminating zero, as REG_SZ.
    static KxErrors::KxErrorT SaveKeyData(HKEY key, const char* valueName, const char* text);

    // *data = a block with the value's bytes (null, and result 0, when there
    // is no value of exactly that name); *size and *type when not null.
    [[nodiscard]] static KxErrors::KxErrorT GetKeyData(HKEY key, const char* valueName,
                                                       unsigned char** data, unsigned long* size,
                                                       unsigned long* type);
    // *name = the name of subkey / value `index`, or null past the last one.
    static KxErrors::KxErrorT GetSubKeyName(HKEY key, unsigned index, char** name,
                                            plat::FileTime* lastWrite);
    // `time`, when not null, is set to 0: values carry no time of their own.
    static KxErrors::KxErrorT GetSubValueName(HKEY key, unsigned index, char** name,
                                              plat::FileTime* time);

    // Searches the tree below root depth first for a key of that name and
    // opens it with full access; 0x20000103 when there is none.
    [[nodiscard]] static KxErrors::KxErrorT Find(HKEY root, const char* name, HKEY* out);
    // Copies srcRoot\srcPath with all its keys and values to
    // dstRoot\dstPath (dstRoot null: srcRoot), creating keys as needed. A
    // destination inside the source is refused (2006).
    static KxErrors::KxErrorT CopyKey(HKEY srcRoot, const char* srcPath, const char* dstPath,
                                      HKEY dstRoot = nullptr);
};
