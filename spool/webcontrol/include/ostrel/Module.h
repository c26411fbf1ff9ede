#pragma once
// The web control as a loadable module (`Ostrel.so`) and what its host needs
// to use it: the identity of its one class, its interface, the dispatch ids
// of its methods, and the four entry points.
//
// Registration (DllRegisterServer) writes below the machine's
// "Software\Classes" in the platform registry: the class key
// CLSID\{9DF1640E-...} (default "Ostrelcontrol Class", ProgID,
// VersionIndependentProgID, InprocServer32 = the module's path with
// ThreadingModel "both"), the ProgIDs "Ostrel.Ostrelcontrol.1" and
// "Ostrel.Ostrelcontrol" (default "Ostrelcontrol Class" and a CLSID subkey)
// and the type library TypeLib\{9DF16400-...}\1.0. DllUnregisterServer
// removes what it wrote. A host finds the module through those keys.
//
// The type library's documentation (DllGetDocumentation) gives the name and
// help string of the library, the class, the interface and each method
// ("method " + the method's name); the module's string table
// (LoadModuleString) holds 100 "Ostrel" and 101 "Ostrelcontrol Class".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ostrel/Page.h"
#include "platform/uuid.h"

namespace ostrel {

constexpr HRESULT S_FALSE = 1;

inline constexpr plat::GUID kLibidOstrelLib{
    0x9DF16400, 0x1A31, 0x11D5, {0xA3, 0x1E, 0x00, 0x10, 0x5A, 0x3D, 0xEF, 0x1D}};
inline constexpr plat::GUID kClsidOstrelcontrol{
    0x9DF1640E, 0x1A31, 0x11D5, {0xA3, 0x1E, 0x00, 0x10, 0x5A, 0x3D, 0xEF, 0x1D}};
inline constexpr plat::GUID kIidIOstrelcontrol{
    0x9DF1640D, 0x1A31, 0x11D5, {0xA3, 0x1E, 0x00, 0x10, 0x5A, 0x3D, 0xEF, 0x1D}};
inline constexpr plat::GUID kIidIClassFactory{
    0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

constexpr const char* kProgId = "Ostrel.Ostrelcontrol.1";
constexpr const char* kVersionIndependentProgId = "Ostrel.Ostrelcontrol";
constexpr const char* kClassName = "Ostrelcontrol Class";

// Names and help strings of the type library.
constexpr const char* kTypeLibName = "OstrelLib";
constexpr const char* kTypeLibHelp = "Ostrel 1.0 Type Library";
constexpr const char* kCoClassName = "Ostrelcontrol";
constexpr const char* kInterfaceName = "IOstrelcontrol";
constexpr const char* kInterfaceHelp = "IOstrelcontrol Interface";
// Every method's help string is this followed by the method's name.
constexpr const char* kMethodHelpPrefix = "method ";

// The module's string table.
constexpr uint32_t kIdsProjName = 100;
constexpr uint32_t kIdsOstrelcontrolDesc = 101;
struct StringEntry {
    uint32_t id;
    const char* text;
};
inline constexpr StringEntry kStringTable[] = {
    {kIdsProjName, "Ostrel"},
    {kIdsOstrelcontrolDesc, "Ostrelcontrol Class"},
};

// The member id that names a type itself rather than one of its members.
constexpr int32_t kMemberIdNil = -1;
constexpr HRESULT TYPE_E_ELEMENTNOTFOUND = static_cast<HRESULT>(0x8002802Bu);

// An argument of a method: an integer, an unsigned integer or a text.
using Variant = std::variant<int32_t, uint32_t, std::u16string>;

struct MethodEntry {
    const char* name;
    int32_t dispid;
    int parameters;
};

// The methods in interface order.
inline constexpr MethodEntry kMethods[] = {
    {"OnStartPage", 0x60020000, 1},
    {"OnEndPage", 0x60020001, 0},
    {"GetCookie", 1, 0},
    {"view", 2, 2},
    {"TestString", 3, 2},
    {"StartOstrel", 4, 0},
    {"QuitOstrel", 5, 0},
    {"SuspendFile", 6, 1},
    {"Connect", 7, 0},
    {"ResumeFile", 8, 1},
    {"Detach", 9, 0},
    {"DeleteFile", 10, 1},
    {"SuspendOstrel", 11, 0},
    {"ResumeOstrel", 12, 0},
    {"RequeueFile", 13, 1},
    {"MoveFile", 14, 2},
    {"GetOstrelStatus", 15, 0},
    {"SuspendTask", 16, 1},
    {"ResumeTask", 17, 1},
    {"GetDestForMove", 18, 1},
    {"ServerReadFile", 19, 3},
};

// The dispatch id of a method (name compared ignoring ASCII case), or -1.
inline int32_t DispidOf(std::string_view name) {
    for (const MethodEntry& m : kMethods) {
        const std::string_view n = m.name;
        bool same = n.size() == name.size();
        for (std::size_t i = 0; same && i < n.size(); ++i)
            same = (n[i] | 0x20) == (name[i] | 0x20);
        if (same) return m.dispid;
    }
    return -1;
}

class IOstrelcontrol {
public:
    virtual HRESULT OnStartPage(PageContext* page) = 0;
    virtual HRESULT OnEndPage() = 0;
    // Calls the method with this dispatch id, arguments in order.
    virtual HRESULT Invoke(int32_t dispid, const std::vector<Variant>& args,
                           std::optional<std::u16string>& pVal) = 0;
    // S_OK for IOstrelcontrol, S_FALSE for any other interface.
    virtual HRESULT InterfaceSupportsErrorInfo(const plat::GUID& iid) = 0;
    virtual void Release() = 0;

protected:
    virtual ~IOstrelcontrol() = default;
};

class IClassFactory {
public:
    virtual HRESULT CreateInstance(const plat::GUID& iid, IOstrelcontrol** out) = 0;
    virtual void Release() = 0;

protected:
    virtual ~IClassFactory() = default;
};

using DllRegisterServerFn = HRESULT (*)();
using DllUnregisterServerFn = HRESULT (*)();
using DllGetClassObjectFn = HRESULT (*)(const plat::GUID* clsid, const plat::GUID* iid, void** out);
using DllCanUnloadNowFn = HRESULT (*)();
// The name and help string of a type of the library (its LIBID, the CLSID or
// the IID, with kMemberIdNil) or of a method of the interface (the IID and
// the method's dispatch id). Either out text may be null; each is cut to its
// size and zero-terminated. S_OK, E_POINTER for no GUID, or
// TYPE_E_ELEMENTNOTFOUND.
using DllGetDocumentationFn = HRESULT (*)(const plat::GUID* guid, int32_t memberId, char* name,
                                          int nameSize, char* help, int helpSize);
// Copies the string-table entry `id` into `buffer` (cut to size - 1, zero
// terminated): its length, or 0 when there is no such entry.
using LoadModuleStringFn = int (*)(uint32_t id, char* buffer, int size);

} // namespace ostrel
