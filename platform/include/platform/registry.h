#pragma once
// The registry: a hierarchical store of named keys holding typed values, with
// the two roots the system uses (the current user's and the machine's). The
// calls follow the registry interface the system was written against: they
// return 0 or an error number in the system's numbering (they do not set the
// last error), key paths below a root use '\' as the separator, and key and
// value names are matched without regard to ASCII case while keeping the case
// they were created with.
//
// Storage: one text file per root in the registry folder, which is
// $PLATE_REGISTRY_DIR when set, else $XDG_CONFIG_HOME/plate-registry, else
// ~/.config/plate-registry (created with mode 0700 on the first write).
//   current_user.reg    HKEY_CURRENT_USER
//   local_machine.reg   HKEY_LOCAL_MACHINE
// Every change is a read-modify-write of the whole file under an exclusive
// flock on "<root>.lock" beside it, and the file is replaced atomically
// (temporary file in the same folder, flushed, renamed), so a reader in any
// process sees either the old or the new content and a value written by one
// process is read by the next call of another. Readers take no lock.
//
// File format (UTF-8 text, LF line ends):
//   plate-registry 1
//   key =<path> <last write time>
//   value =<name> <type> =<data>
// A "key" line names a key by its full path below the root (empty for the
// root itself, components joined by '\'); the "value" lines after it belong to
// that key. Keys appear in the order of their paths, parents first. Names and
// data are escaped: every byte outside '!'..'~', and '%' and '=', is written as
// '%' and two upper-case hexadecimal digits, so each field is one blank-free
// token; the '=' marks where a possibly empty field starts. Times are file
// times (100 ns since 1601, UTC) in decimal.
//
// Enumeration order is stable: subkeys in the order of their names compared
// without ASCII case, values in the order they were first set.
#include <cstdint>
#include <string>

#include "platform/clock.h"
#include "platform/error.h"

namespace plat {

struct RegistryKey; // an open key; only its address is handed out
using HKEY = RegistryKey*;

inline const HKEY HKEY_CURRENT_USER = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000001u));
inline const HKEY HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000002u));

// Value types.
constexpr unsigned long REG_NONE = 0;
constexpr unsigned long REG_SZ = 1;
constexpr unsigned long REG_EXPAND_SZ = 2;
constexpr unsigned long REG_BINARY = 3;
constexpr unsigned long REG_DWORD = 4;
constexpr unsigned long REG_MULTI_SZ = 7;
constexpr unsigned long REG_QWORD = 11;

// Access rights of an open key.
constexpr uint32_t KEY_QUERY_VALUE = 0x0001;
constexpr uint32_t KEY_SET_VALUE = 0x0002;
constexpr uint32_t KEY_CREATE_SUB_KEY = 0x0004;
constexpr uint32_t KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr uint32_t KEY_NOTIFY = 0x0010;
constexpr uint32_t KEY_READ = 0x20019;
constexpr uint32_t KEY_WRITE = 0x20006;
constexpr uint32_t KEY_ALL_ACCESS = 0xF003F;

// Errors particular to the registry (the others are those of error.h).
constexpr uint32_t kErrBadDb = 1009;        // a registry file cannot be read as one
constexpr uint32_t kErrKeyDeleted = 1018;   // the key of an open handle is gone
constexpr uint32_t kMaxKeyNameLength = 255; // characters of one key name
constexpr uint32_t kMaxValueNameLength = 16383;

// Opens root\subKey (subKey null or empty: the root itself) with the access
// asked for. A missing key gives kErrFileNotFound.
uint32_t reg_open_key(HKEY root, const char* subKey, uint32_t access, HKEY* out);

// Opens root\subKey, creating every missing key of the path. `created`, when
// not null, tells whether the last key was made by this call.
uint32_t reg_create_key(HKEY root, const char* subKey, uint32_t access, HKEY* out,
                        bool* created = nullptr);

// Closes a key handle (the roots need no closing; closing them does nothing).
uint32_t reg_close_key(HKEY key);

// Every change is on disk when its call returns; this only checks the handle.
uint32_t reg_flush_key(HKEY key);

// Sets a value (name null or empty: the key's default value); replaces the
// value of that name or appends a new one.
uint32_t reg_set_value(HKEY key, const char* name, unsigned long type, const void* data,
                       uint32_t size);

// Reads a value. `data` null: only the size (and type) are reported. A buffer
// smaller than the value gives kErrMoreData with *size set to the size needed.
uint32_t reg_query_value(HKEY key, const char* name, unsigned long* type, void* data,
                         uint32_t* size);

// The name of subkey `index`. On entry *nameLength is the buffer's size in
// characters (terminating zero included); on success it is the name's length
// without the zero. Past the last subkey: kErrNoMoreItems. A buffer that is
// too small gives kErrMoreData and *nameLength = the length needed (without
// the zero).
uint32_t reg_enum_key(HKEY key, uint32_t index, char* name, uint32_t* nameLength,
                      FileTime* lastWrite);

// The name, type and data of value `index`; lengths as for reg_enum_key and
// reg_query_value (data null: only the size). Either buffer too small gives
// kErrMoreData, both lengths set to what is needed, and nothing is copied.
uint32_t reg_enum_value(HKEY key, uint32_t index, char* name, uint32_t* nameLength,
                        unsigned long* type, void* data, uint32_t* dataSize);

struct RegKeyInfo {
    uint32_t subKeys = 0;
    uint32_t maxSubKeyLength = 0; // characters, without the zero
    uint32_t values = 0;
    uint32_t maxValueNameLength = 0; // characters, without the zero
    uint32_t maxValueLength = 0;     // bytes
    FileTime lastWrite = 0;
};
uint32_t reg_query_info_key(HKEY key, RegKeyInfo* info);

// The folder that holds the registry files for the current environment.
std::string registry_folder();

} // namespace plat
