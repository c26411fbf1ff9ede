// The module Ostrel.so: the class factory of Ostrelcontrol, dispatch by id,
// and registration in the platform registry.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include "ostrel/Control.h"
#include "ostrel/Module.h"
#include "platform/module_path.h"
#include "platform/registry.h"
#include "platform/registry_tree.h"

using namespace ostrel;

namespace {

// Counts the living Object and Factory instances: their constructors raise it, their destructors
// lower it, and DllCanUnloadNow reads it. A new class handed out by this module has to take part
// in the count as well.
std::atomic<int> g_live{0};

const char* const kClasses = "Software\\Classes";

// Gives the form used in the registry key names: upper case inside braces. The cast to unsigned
// char is needed because toupper is undefined for negative char values.
std::string Braced(const plat::GUID& g) {
    std::string s = plat::uuid_to_string(g);
    for (char& c : s)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return "{" + s + "}";
}

// A null pointer matches nothing, so the exported functions can pass their callers' pointers on
// unchecked.
bool SameGuid(const plat::GUID* a, const plat::GUID& b) {
    return a && std::memcmp(a, &b, sizeof b) == 0;
}

// An unsigned value keeps its bit pattern, so 4294967295 becomes -1. A text is read as an optional
// minus and then digits up to the first other character: "12ab" gives 12, while "" and "abc" give
// 0.
int32_t Int(const Variant& v) {
    if (auto* i = std::get_if<int32_t>(&v)) return *i;
    if (auto* u = std::get_if<uint32_t>(&v)) return int32_t(*u);
    const std::u16string& s = std::get<std::u16string>(v);
    long long n = 0;
    std::size_t i = 0;
    const bool negative = !s.empty() && s[0] == u'-';
    if (negative) i = 1;
    // Once n reaches 2^32 further digits are skipped, which keeps n below 2^36 and the
    // multiplication from overflowing. The return then keeps the low 32 bits, so "3000000000"
    // comes back as -1294967296.
    for (; i < s.size() && s[i] >= u'0' && s[i] <= u'9'; ++i)
        if (n < 0x100000000LL) n = n * 10 + (s[i] - u'0');
    return int32_t(negative ? -n : n);
}

std::u16string Text(const Variant& v) {
    if (auto* s = std::get_if<std::u16string>(&v)) return *s;
    const std::string n = std::to_string(Int(v));
    return std::u16string(n.begin(), n.end());
}

// Wraps one control for callers that go through the interface. There is no reference count: the
// first Release deletes the object, and the private destructor keeps outside code from deleting it
// in another way. Destroying control_ also leaves the page gate if OnEndPage was not called.
class Object final : public IOstrelcontrol {
public:
    Object() { ++g_live; }
    HRESULT OnStartPage(PageContext* page) override { return control_.OnStartPage(page); }
    HRESULT OnEndPage() override { return control_.OnEndPage(); }
    HRESULT InterfaceSupportsErrorInfo(const plat::GUID& iid) override {
        return SameGuid(&iid, kIidIOstrelcontrol) ? S_OK : S_FALSE;
    }
    void Release() override { delete this; }

    // Looks the id up in kMethods first, then checks the argument count, and only then converts
    // the arguments and calls the control. A new method needs both a table entry and a case here.
    HRESULT Invoke(int32_t dispid, const std::vector<Variant>& a,
                   std::optional<std::u16string>& pVal) override {
        int expected = -1;
        for (const MethodEntry& m : kMethods)
            if (m.dispid == dispid) expected = m.parameters;
        if (expected < 0) return DISP_E_MEMBERNOTFOUND;
        // The cases below index the arguments without a check of their own, so the parameter count
        // in kMethods must cover every index its case uses.
        if (int(a.size()) != expected) return DISP_E_BADPARAMCOUNT;
        Ostrelcontrol& c = control_;
        switch (dispid) {
        case 0x60020000:
            return DISP_E_MEMBERNOTFOUND; // the page comes through OnStartPage
        case 0x60020001:
            return c.OnEndPage();
        case 1:
            return c.GetCookie(pVal);
        case 2:
            return c.view(Int(a[0]), Int(a[1]), pVal);
        case 3: {
            const std::u16string f = Text(a[0]), h = Text(a[1]);
            return c.TestString(&f, &h, pVal);
        }
        case 4:
            return c.StartOstrel(pVal);
        case 5:
            return c.QuitOstrel(pVal);
        case 6:
            return c.SuspendFile(Int(a[0]), pVal);
        case 7:
            return c.Connect(pVal);
        case 8:
            return c.ResumeFile(Int(a[0]), pVal);
        case 9:
            return c.Detach(pVal);
        case 10:
            return c.DeleteFile(Int(a[0]), pVal);
        case 11:
            return c.SuspendOstrel(pVal);
        case 12:
            return c.ResumeOstrel(pVal);
        case 13:
            return c.RequeueFile(Int(a[0]), pVal);
        case 14:
            // The destination task comes first and the job second. The control packs both into one
            // number, the task in the upper 16 bits: task 3 and job 7 give 196615.
            return c.MoveFile(Int(a[0]), Int(a[1]), pVal);
        case 15:
            return c.GetOstrelStatus(pVal);
        case 16:
            return c.SuspendTask(Int(a[0]), pVal);
        case 17:
            return c.ResumeTask(Int(a[0]), pVal);
        case 18:
            return c.GetDestForMove(Int(a[0]), pVal);
        case 19: {
            const std::u16string f = Text(a[0]);
            // The casts undo the wrap in Int, so sizes and offsets from 2^31 up to 2^32 - 1 arrive
            // whole: 3000000000 passes through as -1294967296 and is 3000000000 again here.
            return c.ServerReadFile(&f, uint32_t(Int(a[1])), uint32_t(Int(a[2])), pVal);
        }
        default:
            return DISP_E_MEMBERNOTFOUND;
        }
    }

private:
    ~Object() override { --g_live; }
    Ostrelcontrol control_;
};

class Factory final : public IClassFactory {
public:
    // A factory counts as living too, so the module reports itself in use between handing out the
    // factory and creating the first object.
    Factory() { ++g_live; }
    HRESULT CreateInstance(const plat::GUID& iid, IOstrelcontrol** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (!SameGuid(&iid, kIidIOstrelcontrol)) return E_NOINTERFACE;
        *out = new Object;
        return S_OK;
    }
    void Release() override { delete this; }

private:
    ~Factory() override { --g_live; }
};

// Cuts the text to size - 1 bytes and always ends it with a zero: "Ostrel" with size 4 gives
// "Ost". A null buffer or a size of 0 or less leaves everything untouched, so callers may leave
// out an output they don't want.
void CopyOut(const std::string& text, char* out, int size) {
    if (!out || size <= 0) return;
    const std::size_t n = std::min(text.size(), std::size_t(size - 1));
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

// Creates the key when needed and writes one text value; a null name addresses the key's default
// value. The stored size includes the terminating zero, and the key is closed whether or not the
// write worked.
bool SetText(const std::string& key, const char* name, const std::string& value) {
    plat::HKEY k = nullptr;
    if (plat::reg_create_key(plat::HKEY_LOCAL_MACHINE, key.c_str(), plat::KEY_ALL_ACCESS, &k))
        return false;
    const uint32_t r =
        plat::reg_set_value(k, name, plat::REG_SZ, value.c_str(), uint32_t(value.size() + 1));
    plat::reg_close_key(k);
    return r == 0;
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) HRESULT DllRegisterServer() {
    const std::string clsid = Braced(kClsidOstrelcontrol), libid = Braced(kLibidOstrelLib);
    // The address of a function in this module identifies the file it was loaded from, so the
    // registered path follows wherever the module is installed.
    const std::string path =
        plat::module_path_of(reinterpret_cast<const void*>(&DllRegisterServer));
    const std::string base = std::string(kClasses) + "\\";
    const std::string classKey = base + "CLSID\\" + clsid;
    // The chain stops at the first failed write, and the later steps are then skipped through ok.
    // Keys already written stay in place.
    bool ok =
        SetText(classKey, nullptr, kClassName) &&
        SetText(classKey + "\\ProgID", nullptr, kProgId) &&
        SetText(classKey + "\\VersionIndependentProgID", nullptr, kVersionIndependentProgId) &&
        SetText(classKey + "\\InprocServer32", nullptr, path) &&
        SetText(classKey + "\\InprocServer32", "ThreadingModel", "both");
    for (const char* prog : {kProgId, kVersionIndependentProgId}) {
        ok = ok && SetText(base + prog, nullptr, kClassName) &&
             SetText(base + prog + "\\CLSID", nullptr, clsid);
    }
    const std::string lib = base + "TypeLib\\" + libid + "\\1.0";
    ok = ok && SetText(lib, nullptr, "Ostrel 1.0 Type Library") &&
         SetText(lib + "\\0\\win32", nullptr, path) && SetText(lib + "\\FLAGS", nullptr, "0");
    return ok ? S_OK : static_cast<HRESULT>(0x80040154u);
}

__attribute__((visibility("default"))) HRESULT DllUnregisterServer() {
    const std::string base = std::string(kClasses) + "\\";
    // Each tree is removed whatever happened to the others, so a partial registration can be
    // cleared too. The type library goes from its id downwards, which takes the 1.0 key and
    // everything below it.
    for (const std::string& key :
         {base + "CLSID\\" + Braced(kClsidOstrelcontrol), base + kProgId,
          base + kVersionIndependentProgId, base + "TypeLib\\" + Braced(kLibidOstrelLib)})
        (void)plat::reg_delete_tree(plat::HKEY_LOCAL_MACHINE, key.c_str());
    return S_OK;
}

__attribute__((visibility("default"))) HRESULT
DllGetClassObject(const plat::GUID* clsid, const plat::GUID* iid, void** out) {
    // The output is cleared before the ids are checked, so a refused request leaves null there. On
    // success the caller gets a new factory of its own and must end it with Release.
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!SameGuid(clsid, kClsidOstrelcontrol)) return CLASS_E_CLASSNOTAVAILABLE;
    if (!SameGuid(iid, kIidIClassFactory)) return E_NOINTERFACE;
    *out = static_cast<IClassFactory*>(new Factory);
    return S_OK;
}

__attribute__((visibility("default"))) HRESULT DllCanUnloadNow() {
    return g_live.load() == 0 ? S_OK : S_FALSE;
}

__attribute__((visibility("default"))) HRESULT DllGetDocumentation(const plat::GUID* guid,
                                                                   int32_t memberId, char* name,
                                                                   int nameSize, char* help,
                                                                   int helpSize) {
    if (!guid) return E_POINTER;
    std::string n, h;
    // With the nil member id the guid picks the library, the class or the interface itself. Any
    // other member id is looked up among the methods, and only for the interface's guid.
    if (memberId == kMemberIdNil && SameGuid(guid, kLibidOstrelLib)) {
        n = kTypeLibName;
        h = kTypeLibHelp;
    } else if (memberId == kMemberIdNil && SameGuid(guid, kClsidOstrelcontrol)) {
        n = kCoClassName;
        h = kClassName;
    } else if (memberId == kMemberIdNil && SameGuid(guid, kIidIOstrelcontrol)) {
        n = kInterfaceName;
        h = kInterfaceHelp;
    } else if (SameGuid(guid, kIidIOstrelcontrol)) {
        for (const MethodEntry& m : kMethods)
            if (m.dispid == memberId) {
                n = m.name;
                h = std::string(kMethodHelpPrefix) + m.name;
            }
        // An empty name here means that no entry of kMethods had the requested id.
        if (n.empty()) return TYPE_E_ELEMENTNOTFOUND;
    } else {
        return TYPE_E_ELEMENTNOTFOUND;
    }
    CopyOut(n, name, nameSize);
    CopyOut(h, help, helpSize);
    return S_OK;
}

__attribute__((visibility("default"))) int LoadModuleString(uint32_t id, char* buffer, int size) {
    for (const StringEntry& e : kStringTable)
        if (e.id == id) {
            if (!buffer || size <= 0) return 0;
            CopyOut(e.text, buffer, size);
            // Returns the length after any cut, not that of the full text. 0 stands for an unknown
            // id or an unusable buffer.
            return int(std::strlen(buffer));
        }
    if (buffer && size > 0) buffer[0] = '\0';
    return 0;
}

} // extern "C"
