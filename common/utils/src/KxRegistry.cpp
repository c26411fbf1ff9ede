/*
 * Wraps the platform's registry calls so that callers get KxErrorT codes, logged failures and
 * freshly allocated results instead of raw return codes and buffers they must size themselves.
 * Names and data handed out are new[] blocks which the caller frees with delete[]. The end of a
 * listing, or a value that is not there, is reported as e_NoError with a null result, so callers
 * must test both the code and the pointer. CopyKey is built from the other methods and depends on
 * that convention to know when its source is exhausted, while Find walks a key tree on its own.
 * The methods work only on the handles passed in and keep nothing between calls.
 */
#include "KxRegistry.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "KxLogStream.h"

namespace {

using KxErrors::KxErrorT;

constexpr int kMaxSizeRounds = 8; // a value that keeps changing size is given up

KxErrorT os_error(uint32_t rc) {
    return KxErrors::KxOSErrorCode(rc);
}

// The error text follows where directly, so where must bring its own closing colon and space.
void log_failure(bool warning, const std::string& where, KxErrorT code) {
    KxLogStreamC log;
    KxSetMessageLevel(log, 0);
    (warning ? log._LogWarning() : log._LogError()) << where << KxErrToStr(code) << std::endl;
}

// Folds only the letters A to Z. The caller must make sure that both strings hold at least n
// characters, as nothing here checks the lengths.
bool same_folded(const std::string& a, const std::string& b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Whether dst lies below src; paths compared as the registry does, without
// case, '\' separating keys.
bool inside(const char* src, const char* dst) {
    std::string s = src ? src : "", d = dst ? dst : "";
    // Trailing separators are dropped first, so that "A\" and "A" count as the same key.
    while (!s.empty() && s.back() == '\\')
        s.pop_back();
    while (!d.empty() && d.back() == '\\')
        d.pop_back();
    // The length test must stay in front: it keeps same_folded from indexing past the end of d.
    if (d.size() < s.size() || !same_folded(s, d, s.size())) return false;
    // A common prefix is not enough, the next character must be a separator. With s = "A\B",
    // "a\b\C" has '\' at index 3 and lies inside, while "A\BC" has 'C' there and does not. Equal
    // paths give false, and an empty source has every non-empty path below it.
    return d.size() > s.size() && (s.empty() || d[s.size()] == '\\');
}

// length leaves out the closing zero, which is added here, so text need not be terminated. Returns
// null instead of throwing when memory runs out, and the callers turn that into
// e_MemoryAllocationFailed.
char* new_text(const char* text, size_t length) {
    char* copy = new (std::nothrow) char[length + 1];
    if (!copy) return nullptr;
    std::memcpy(copy, text, length);
    copy[length] = '\0';
    return copy;
}

} // namespace

// A non-zero create asks for full access, because CopyKey writes through the handle it gets this
// way; otherwise the key is opened for reading only. On success the caller owns *out and closes it
// with CloseKey.
KxErrorT KxRegistryC::OpenKey(HKEY root, const char* path, int create, HKEY* out) {
    const uint32_t rc = create ? plat::reg_create_key(root, path, plat::KEY_ALL_ACCESS, out)
                               : plat::reg_open_key(root, path, plat::KEY_READ, out);
    if (rc == 0) return KxErrors::e_NoError;
    const KxErrorT code = os_error(rc);
    KxLogStreamC log;
    KxSetMessageLevel(log, 0)._LogWarning()
        << "KxRegistryC::OpenKey(): " << KxErrToStr(code) << ", while "
        << (create ? "creating" : "opening") << ": " << static_cast<const void*>(root) << "\\"
        << (path ? path : "") << std::endl;
    return code;
}

// The flush has to come before the close, since it needs a handle that is still open. CopyKey
// passes 0 and leaves it to the system when the changes reach the disk.
KxErrorT KxRegistryC::CloseKey(HKEY key, int flush) {
    if (flush) {
        if (const uint32_t rc = plat::reg_flush_key(key); rc != 0) {
            log_failure(false, std::string("KxRegistryC::CloseKey() ") + "from RegFlushKey(): ",
                        os_error(rc));
            return os_error(rc);
        }
    }
    if (const uint32_t rc = plat::reg_close_key(key); rc != 0) {
        log_failure(false,
                    std::string("KxRegistryC::CloseKey() ") + "from RegCloseKey(): ", os_error(rc));
        return os_error(rc);
    }
    return KxErrors::e_NoError;
}

// The two overloads below turn their argument into bytes and end up here, so the size check and
// the logging apply to them too.
KxErrorT KxRegistryC::SaveKeyData(HKEY key, const char* valueName, unsigned long type,
                                  const unsigned char* data, unsigned long size) {
    // The registry stores at most 0xFFFFFFFF bytes per value: a longer size would be
    // cut to its low 32 bits and a shorter value written without a word, so it is
    // refused as a bad argument instead.
    if (size > 0xFFFFFFFFul) return KxErrors::e_BadCommandLineArguments;
    const uint32_t rc =
        plat::reg_set_value(key, valueName, type, data, static_cast<uint32_t>(size));
    if (rc != 0) {
        log_failure(false, std::string("KxRegistryC::SaveKeyData(): ") + "from RegSetValueEx(): ",
                    os_error(rc));
        return os_error(rc);
    }
    return KxErrors::e_NoError;
}

KxErrorT KxRegistryC::SaveKeyData(HKEY key, const char* valueName, unsigned long number) {
    const uint32_t value = static_cast<uint32_t>(number);
    // Lowest byte first, the order REG_DWORD has, whatever the byte order of the machine:
    // 0x12345678 is stored as 78 56 34 12.
    unsigned char bytes[4] = {
        static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
        static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
    return SaveKeyData(key, valueName, REG_DWORD, bytes, 4);
}

// The size passed on is that of strlen, without the closing zero: "abc" goes out as 3 bytes. A
// null text is treated as an empty one.
KxErrorT KxRegistryC::SaveKeyData(HKEY key, const char* valueName, const char* text) {
    const char* t = text ? text : "";
    return SaveKeyData(key, valueName, REG_SZ, reinterpret_cast<const unsigned char*>(t),
                       std::strlen(t));
}

// Looks for the value by listing all values of the key and comparing names, not by asking for it
// directly. When no name matches, the result is e_NoError with *data null, and size and type are
// left untouched.
KxErrorT KxRegistryC::GetKeyData(HKEY key, const char* valueName, unsigned char** data,
                                 unsigned long* size, unsigned long* type) {
    // Mend, here and in GetSubKeyName, GetSubValueName and Find: a null out
    // pointer is refused with 2006 instead of written through.
    if (!data) return KxErrors::e_BadCommandLineArguments;
    *data = nullptr;
    const std::string wanted = valueName ? valueName : "";
    for (uint32_t index = 0;; ++index) {
        // Negotiate the buffer sizes with the registry, starting small.
        std::vector<char> name(21);
        std::vector<unsigned char> bytes(4);
        uint32_t nameLength = 0, dataSize = 0;
        unsigned long valueType = 0;
        // Preset to "more data" so that the loop below is entered the first time.
        uint32_t rc = plat::kErrMoreData;
        for (int round = 0; round < kMaxSizeRounds && rc == plat::kErrMoreData; ++round) {
            // Both lengths are input and output of the call, so they must be set back to the real
            // buffer sizes in each round.
            nameLength = static_cast<uint32_t>(name.size());
            dataSize = static_cast<uint32_t>(bytes.size());
            rc = plat::reg_enum_value(key, index, name.data(), &nameLength, &valueType,
                                      bytes.data(), &dataSize);
            if (rc == plat::kErrMoreData) {
                // The reported sizes already fit, so growing would change nothing and the same
                // call would be repeated. The loop is left with rc still "more data", which is
                // then returned as a failure.
                if (nameLength + 1 <= name.size() && dataSize <= bytes.size()) break;
                // The buffers only grow. If the call reports a name of 30 characters and 10 bytes
                // of data, they become 31 and 10; the extra one is for the closing zero.
                name.resize(std::max<size_t>(name.size(), nameLength + 1));
                bytes.resize(std::max<size_t>(bytes.size(), dataSize));
            }
        }
        if (rc == plat::kErrNoMoreItems) return KxErrors::e_NoError;
        if (rc != 0) {
            log_failure(false, "KxRegistryC::GetKeyData(): from RegEnumValue(): ", os_error(rc));
            return os_error(rc);
        }
        // This comparison respects case, unlike the path comparison in inside.
        if (std::string(name.data(), nameLength) != wanted) continue;
        // A value without data still gets a block of one byte, so that a non-null *data means
        // "found" even when the size is 0.
        auto* block = new (std::nothrow) unsigned char[dataSize ? dataSize : 1];
        if (!block) {
            log_failure(false, "KxRegistryC::GetKeyData(): ", KxErrors::e_MemoryAllocationFailed);
            return KxErrors::e_MemoryAllocationFailed;
        }
        std::memcpy(block, bytes.data(), dataSize);
        *data = block;
        if (size) *size = dataSize;
        if (type) *type = valueType;
        return KxErrors::e_NoError;
    }
}

// An index past the last subkey gives e_NoError with *name null, which is how CopyKey notices the
// end. lastWrite is filled only when a name is returned.
KxErrorT KxRegistryC::GetSubKeyName(HKEY key, unsigned index, char** name,
                                    plat::FileTime* lastWrite) {
    if (!name) return KxErrors::e_BadCommandLineArguments;
    *name = nullptr;
    plat::RegKeyInfo info;
    if (const uint32_t rc = plat::reg_query_info_key(key, &info); rc != 0) {
        log_failure(false,
                    std::string("KxRegistryC::GetSubKeyName(): ") + "from RegQueryInfoKey(): ",
                    os_error(rc));
        return os_error(rc);
    }
    // The key itself tells the length of its longest subkey name, so one call is enough here and
    // no growing loop is needed; the extra character is for the closing zero.
    std::vector<char> buffer(info.maxSubKeyLength + 1);
    uint32_t length = static_cast<uint32_t>(buffer.size());
    plat::FileTime time = 0;
    const uint32_t rc = plat::reg_enum_key(key, index, buffer.data(), &length, &time);
    if (rc == plat::kErrNoMoreItems) return KxErrors::e_NoError;
    if (rc != 0) {
        log_failure(false, std::string("KxRegistryC::GetSubKeyName(): ") + "from RegEnumKey(): ",
                    os_error(rc));
        return os_error(rc);
    }
    *name = new_text(buffer.data(), length);
    if (!*name) return KxErrors::e_MemoryAllocationFailed;
    if (lastWrite) *lastWrite = time;
    return KxErrors::e_NoError;
}

// Works like GetSubKeyName, with the same null name at the end of the list. The listing of values
// supplies no time, so *time is only ever set to 0.
KxErrorT KxRegistryC::GetSubValueName(HKEY key, unsigned index, char** name, plat::FileTime* time) {
    if (!name) return KxErrors::e_BadCommandLineArguments;
    *name = nullptr;
    if (time) *time = 0;
    plat::RegKeyInfo info;
    if (const uint32_t rc = plat::reg_query_info_key(key, &info); rc != 0) {
        log_failure(false,
                    "KxRegistryC::GetSubValueName(): from RegQueryInfoKey(): ", os_error(rc));
        return os_error(rc);
    }
    std::vector<char> buffer(info.maxValueNameLength + 1);
    uint32_t length = static_cast<uint32_t>(buffer.size());
    // The null pointers leave out type, data and data size: only the name is wanted, and CopyKey
    // fetches the rest through GetKeyData.
    const uint32_t rc =
        plat::reg_enum_value(key, index, buffer.data(), &length, nullptr, nullptr, nullptr);
    if (rc == plat::kErrNoMoreItems) return KxErrors::e_NoError;
    if (rc != 0) {
        log_failure(false, "KxRegistryC::GetSubValueName(): from RegEnumValue(): ", os_error(rc));
        return os_error(rc);
    }
    *name = new_text(buffer.data(), length);
    return *name ? KxErrors::e_NoError : KxErrors::e_MemoryAllocationFailed;
}

// Searches depth first and tests a key before its children: with A, A\X and B the order is A, A\X,
// B. Names must match in case. The key found is returned open and the caller has to close it; a
// null name matches nothing and walks the whole tree.
KxErrorT KxRegistryC::Find(HKEY root, const char* name, HKEY* out) {
    const KxErrorT notFound = os_error(plat::kErrNoMoreItems);
    if (!out) return KxErrors::e_BadCommandLineArguments;
    *out = nullptr;
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[256]);
    if (!buffer) {
        log_failure(false, "KxRegistryC::Find(): ", KxErrors::e_MemoryAllocationFailed);
        return KxErrors::e_MemoryAllocationFailed;
    }
    for (uint32_t index = 0;; ++index) {
        // Set again for each key, because the call overwrites it with the length of the name it
        // returned.
        uint32_t length = 256;
        const uint32_t rc = plat::reg_enum_key(root, index, buffer.get(), &length, nullptr);
        if (rc == plat::kErrNoMoreItems) return notFound;
        if (rc != 0) {
            log_failure(false, "KxRegistryC::Find(): from RegEnumKeyEx(): ", os_error(rc));
            return os_error(rc);
        }
        HKEY sub = nullptr;
        if (const uint32_t open =
                plat::reg_open_key(root, buffer.get(), plat::KEY_ALL_ACCESS, &sub);
            open != 0) {
            log_failure(false, "KxRegistryC::Find(): from RegOpenKeyEx(): ", os_error(open));
            return os_error(open);
        }
        if (name && std::strcmp(buffer.get(), name) == 0) {
            *out = sub;
            return KxErrors::e_NoError;
        }
        // Only "not found" lets the search go on with the next sibling. Success and real errors
        // are both handed up at once, after this level's handle is closed; the handle in *out is a
        // different one and stays open.
        const KxErrorT inner = Find(sub, name, out);
        plat::reg_close_key(sub);
        if (inner != notFound) return inner;
    }
}

KxErrorT KxRegistryC::CopyKey(HKEY srcRoot, const char* srcPath, const char* dstPath,
                              HKEY dstRoot) {
    // Without a destination root the copy stays under the source root, which must be settled
    // before the roots are compared.
    if (!dstRoot) dstRoot = srcRoot;
    // Mend: a copy into a key below the source is refused; the copy met its
    // own new keys in the source's listing and went on without end.
    if (dstRoot == srcRoot && inside(srcPath, dstPath)) {
        log_failure(false,
                    std::string("KxRegistryC::CopyKey(): cannot copy a key into itself: ") +
                        (srcPath ? srcPath : "") + ": ",
                    KxErrors::e_BadCommandLineArguments);
        return KxErrors::e_BadCommandLineArguments;
    }
    HKEY src = nullptr;
    if (const KxErrorT rc = OpenKey(srcRoot, srcPath, 0, &src); rc != KxErrors::e_NoError)
        return rc;
    HKEY dst = nullptr;
    KxErrorT result = OpenKey(dstRoot, dstPath, 1, &dst);
    bool keysLeft = true, valuesLeft = true;
    // One index walks subkeys and values side by side, each until its own list ends. With 1 subkey
    // and 3 values, round 0 copies one of each, round 1 finds the keys used up and copies a value,
    // round 2 copies the last value and round 3 ends the loop. The first error stops everything,
    // and what was copied before it remains.
    for (unsigned i = 0; result == KxErrors::e_NoError && (keysLeft || valuesLeft); ++i) {
        if (keysLeft) {
            char* sub = nullptr;
            result = GetSubKeyName(src, i, &sub, nullptr);
            if (result == KxErrors::e_NoError && sub)
                result = CopyKey(src, sub, sub, dst);
            else if (result == KxErrors::e_NoError)
                keysLeft = false;
            delete[] sub;
        }
        if (result == KxErrors::e_NoError && valuesLeft) {
            char* value = nullptr;
            result = GetSubValueName(src, i, &value, nullptr);
            if (result == KxErrors::e_NoError && value) {
                unsigned char* data = nullptr;
                unsigned long size = 0, type = 0;
                result = GetKeyData(src, value, &data, &size, &type);
                // Null data without an error means that the value was no longer found under its
                // name; it is passed over.
                if (result == KxErrors::e_NoError && data)
                    result = SaveKeyData(dst, value, type, data, size);
                delete[] data;
            } else if (result == KxErrors::e_NoError) {
                valuesLeft = false;
            }
            delete[] value;
        }
    }
    // Reached on failure too. The results of closing are dropped so that the first error of the
    // copy is the one returned.
    if (dst) CloseKey(dst, 0);
    CloseKey(src, 0);
    return result;
}
