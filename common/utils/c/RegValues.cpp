#include "KxRegValues.h"

#include <cstring>
#include <string>
#include <strings.h>

namespace kxsup {
namespace {

// Read, query, set value and create subkey.
constexpr uint32_t kWriteAccess = 0x20007;

// An open key that closes itself.
class Key {
public:
    ~Key() {
        if (key_) plat::reg_close_key(key_);
    }
    plat::HKEY* out() { return &key_; }
    plat::HKEY get() const { return key_; }

private:
    plat::HKEY key_ = nullptr;
};

bool OpenForWriting(plat::HKEY hive, const char* keyPath, Key& key) {
    if (plat::reg_open_key(hive, keyPath, kWriteAccess, key.out()) == 0) return true;
    return plat::reg_create_key(hive, keyPath, kWriteAccess, key.out()) == 0;
}

struct Value {
    unsigned long type = plat::REG_NONE;
    std::string bytes;
};

// The whole current value; false when there is none.
bool ReadValue(plat::HKEY key, const char* name, Value& value) {
    uint32_t size = 0;
    if (plat::reg_query_value(key, name, &value.type, nullptr, &size) != 0) return false;
    value.bytes.assign(size, '\0');
    if (size == 0) return true;
    if (plat::reg_query_value(key, name, &value.type, value.bytes.data(), &size) != 0) return false;
    value.bytes.resize(size);
    return true;
}

bool ValueExists(plat::HKEY key, const std::string& name) {
    uint32_t size = 0;
    unsigned long type = 0;
    return plat::reg_query_value(key, name.c_str(), &type, nullptr, &size) == 0;
}

// A stored text without the terminator that some writers keep.
std::string TextOf(const Value& value) {
    const std::size_t end = value.bytes.find('\0');
    return end == std::string::npos ? value.bytes : value.bytes.substr(0, end);
}

// Copies the old value to the first free numbered name.
bool KeepOldValue(plat::HKEY key, const char* name, const Value& old) {
    const std::string base = name ? name : "";
    for (uint32_t n = 0;; ++n) {
        const std::string numbered = base + std::to_string(n);
        if (ValueExists(key, numbered)) continue;
        return plat::reg_set_value(key, numbered.c_str(), old.type, old.bytes.data(),
                                   static_cast<uint32_t>(old.bytes.size())) == 0;
    }
}

// Writes `bytes` under the name, keeping the old value first when asked.
// `same` tells whether an existing value equals the new one.
template <class Same>
int32_t SetValue(plat::HKEY hive, const char* keyPath, const char* name, unsigned long type,
                 const void* data, uint32_t size, int32_t keep, Same same) {
    if (!keyPath) return 0;
    Key key;
    if (!OpenForWriting(hive, keyPath, key)) return 0;
    if (keep) {
        Value old;
        if (ReadValue(key.get(), name, old)) {
            if (same(old)) return 1;
            if (!KeepOldValue(key.get(), name, old)) return 0;
        }
    }
    return plat::reg_set_value(key.get(), name, type, data, size) == 0 ? 1 : 0;
}

bool ReadFrom(plat::HKEY hive, const char* keyPath, const char* name, Value& value) {
    if (!keyPath) return false;
    Key key;
    if (plat::reg_open_key(hive, keyPath, plat::KEY_QUERY_VALUE, key.out()) != 0) return false;
    return ReadValue(key.get(), name, value);
}

} // namespace

int32_t SetRegistryString(plat::HKEY hive, const char* keyPath, const char* valueName,
                          const char* text, int32_t keep) {
    if (!text) return 0;
    const uint32_t size = static_cast<uint32_t>(std::strlen(text));
    return SetValue(hive, keyPath, valueName, plat::REG_SZ, text, size, keep,
                    // The stored value read as a text of up to 263 characters,
                    // whatever its type.
                    // Mend: a longer one, which the text buffer cannot take
                    // whole, used to be overwritten without being kept; it
                    // now counts as different and is kept first.
                    [text](const Value& old) {
                        const std::string stored = TextOf(old);
                        return stored.size() <= 263 && ::strcasecmp(stored.c_str(), text) == 0;
                    });
}

int32_t SetRegistryDword(plat::HKEY hive, const char* keyPath, const char* valueName,
                         uint32_t value, int32_t keep) {
    return SetValue(hive, keyPath, valueName, plat::REG_DWORD, &value, sizeof value, keep,
                    // The stored value read as a 32-bit number, whatever its
                    // type; one of another size is not (as when it is read).
                    // Mend: a stored value of another width used to be
                    // overwritten without being kept; it now counts as
                    // different and is kept first.
                    [value](const Value& old) {
                        uint32_t stored = 0;
                        if (old.bytes.size() != sizeof stored) return false;
                        std::memcpy(&stored, old.bytes.data(), sizeof stored);
                        return stored == value;
                    });
}

int32_t GetRegistryString(plat::HKEY hive, const char* keyPath, const char* valueName, char* buffer,
                          uint32_t size) {
    Value value;
    if (!buffer || size == 0 || !ReadFrom(hive, keyPath, valueName, value)) return 0;
    const std::string text = TextOf(value);
    if (text.size() + 1 > size) return 0;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return 1;
}

int32_t GetRegistryDword(plat::HKEY hive, const char* keyPath, const char* valueName,
                         uint32_t* value) {
    Value stored;
    if (!value || !ReadFrom(hive, keyPath, valueName, stored)) return 0;
    // Whatever the value's type, its bytes are copied into the caller's 32-bit value: a
    // longer value would write past it and a shorter one leave some of its bytes stale,
    // so a value of any other size is refused.
    if (stored.bytes.size() != sizeof *value) return 0;
    std::memcpy(value, stored.bytes.data(), sizeof *value);
    return 1;
}

} // namespace kxsup
