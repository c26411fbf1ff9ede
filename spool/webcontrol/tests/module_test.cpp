// The module Ostrel.so loaded by name: registration keys, the class factory
// and calls by dispatch id.
#include <gtest/gtest.h>

#include <string>

#include "ostrel/Module.h"
#include "platform/module.h"
#include "platform/registry.h"

using namespace ostrel;

namespace {

// Reads one registry value as text; a null name asks for the key's default value. A key that can't
// be opened and a value that can't be read both give "#missing", so absence can't be mistaken for
// a value that is present but empty.
std::string Value(const std::string& key, const char* name = nullptr) {
    plat::HKEY k = nullptr;
    if (plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, key.c_str(), plat::KEY_READ, &k))
        return "#missing";
    // Zero-filled so that a value shorter than the buffer ends in a null even if the query stores
    // none; the conversion to std::string below relies on that.
    char data[4096] = {};
    uint32_t size = sizeof data;
    unsigned long type = 0;
    const uint32_t r = plat::reg_query_value(k, name, &type, data, &size);
    // Closed before the result is looked at, so the handle is released on the failure path too.
    plat::reg_close_key(k);
    return r ? "#missing" : std::string(data);
}

// The smallest page the control can run against: cookies and server variables succeed with empty
// text, response cookies are dropped, and written text is collected so a test can compare it.
class NullPage : public PageContext {
public:
    HRESULT RequestCookie(std::u16string_view, std::u16string& v) override {
        v.clear();
        return S_OK;
    }
    HRESULT ServerVariable(std::u16string_view, std::u16string& v) override {
        v.clear();
        return S_OK;
    }
    HRESULT Write(std::u16string_view t) override {
        written += t;
        return S_OK;
    }
    HRESULT SetResponseCookie(std::u16string_view, std::u16string_view,
                              std::u16string_view) override {
        return S_OK;
    }
    std::u16string written;
};

} // namespace

TEST(OstrelModule, RegistersLoadsAndUnregisters) {
    plat::Module m;
    ASSERT_TRUE(m.load("Ostrel.dll")) << m.error();
    auto reg = m.function<DllRegisterServerFn>("DllRegisterServer");
    auto unreg = m.function<DllUnregisterServerFn>("DllUnregisterServer");
    auto get = m.function<DllGetClassObjectFn>("DllGetClassObject");
    auto canUnload = m.function<DllCanUnloadNowFn>("DllCanUnloadNow");
    // Stops here if an export is missing, since the calls below go straight through these
    // pointers.
    ASSERT_TRUE(reg && unreg && get && canUnload);

    ASSERT_EQ(reg(), S_OK);
    const std::string cls = "Software\\Classes\\CLSID\\{9DF1640E-1A31-11D5-A31E-00105A3DEF1D}";
    // Checked twice: each entry must hold its value after registration and read "#missing" after
    // unregistration. A null name means the key's default value.
    const struct {
        std::string key;
        const char* name;
        std::string value;
    } keys[] = {
        {cls, nullptr, "Ostrelcontrol Class"},
        {cls + "\\ProgID", nullptr, "Ostrel.Ostrelcontrol.1"},
        {cls + "\\VersionIndependentProgID", nullptr, "Ostrel.Ostrelcontrol"},
        {cls + "\\InprocServer32", "ThreadingModel", "both"},
        {cls + "\\InprocServer32", nullptr, m.path()},
        {"Software\\Classes\\Ostrel.Ostrelcontrol.1\\CLSID", nullptr,
         "{9DF1640E-1A31-11D5-A31E-00105A3DEF1D}"},
        {"Software\\Classes\\Ostrel.Ostrelcontrol", nullptr, "Ostrelcontrol Class"},
        {"Software\\Classes\\TypeLib\\{9DF16400-1A31-11D5-A31E-00105A3DEF1D}\\1.0", nullptr,
         "Ostrel 1.0 Type Library"},
    };
    for (const auto& k : keys)
        EXPECT_EQ(Value(k.key, k.name), k.value) << k.key;
    // Nothing beyond the fixed layout: no current-version key under the
    // version-independent ProgID and no type library key under the class.
    for (const std::string& key :
         {cls + "\\TypeLib", std::string("Software\\Classes\\Ostrel.Ostrelcontrol\\CurVer")})
        EXPECT_EQ(Value(key), "#missing") << key;

    void* out = nullptr;
    // An interface id passed as the class fails on the class, although the requested interface is
    // a valid one. The next call names the right class but asks for the control's own interface,
    // which only the factory can hand out.
    EXPECT_EQ(get(&kIidIClassFactory, &kIidIClassFactory, &out), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(get(&kClsidOstrelcontrol, &kIidIOstrelcontrol, &out), E_NOINTERFACE);
    ASSERT_EQ(get(&kClsidOstrelcontrol, &kIidIClassFactory, &out), S_OK);
    auto* factory = static_cast<IClassFactory*>(out);
    IOstrelcontrol* object = nullptr;
    ASSERT_EQ(factory->CreateInstance(kIidIOstrelcontrol, &object), S_OK);
    // The factory and the object are both still held here, so the module must refuse to unload.
    EXPECT_EQ(canUnload(), S_FALSE);
    EXPECT_EQ(object->InterfaceSupportsErrorInfo(kIidIOstrelcontrol), S_OK);
    // S_FALSE is a success code in COM, so the exact value is compared; a plain success test would
    // not tell it from S_OK.
    EXPECT_EQ(object->InterfaceSupportsErrorInfo(kIidIClassFactory), S_FALSE);

    NullPage page;
    EXPECT_EQ(object->OnStartPage(nullptr), E_POINTER);
    // The page stays on this stack frame and is used by the calls up to OnEndPage, so it has to
    // outlive them.
    ASSERT_EQ(object->OnStartPage(&page), S_OK);
    std::optional<std::u16string> v;
    // One call gives two results: the return value arrives in v, while the joined arguments "a"
    // and "b" go to the page as "<BR>Here = ab".
    EXPECT_EQ(
        object->Invoke(DispidOf("teststring"), {std::u16string(u"a"), std::u16string(u"b")}, v),
        S_OK);
    EXPECT_EQ(*v, u"Yow");
    EXPECT_EQ(page.written, u"<BR>Here = ab");
    // A known id with too few arguments and an unknown id give different errors.
    EXPECT_EQ(object->Invoke(DispidOf("SuspendFile"), {}, v), DISP_E_BADPARAMCOUNT);
    EXPECT_EQ(object->Invoke(99, {}, v), DISP_E_MEMBERNOTFOUND);
    EXPECT_EQ(object->OnEndPage(), S_OK);
    object->Release();
    factory->Release();
    // Unloading is allowed once both the object and the factory have been released.
    EXPECT_EQ(canUnload(), S_OK);

    EXPECT_EQ(unreg(), S_OK);
    for (const auto& k : keys)
        EXPECT_EQ(Value(k.key, k.name), "#missing") << k.key;
    EXPECT_EQ(DispidOf("ServerReadFile"), 19);
    EXPECT_EQ(DispidOf("OnEndPage"), 0x60020001);
}

// The identity a type-library browser and a resource reader see.
TEST(OstrelModule, DocumentationAndStringTable) {
    plat::Module m;
    ASSERT_TRUE(m.load("Ostrel.dll")) << m.error();
    auto doc = m.function<DllGetDocumentationFn>("DllGetDocumentation");
    auto load = m.function<LoadModuleStringFn>("LoadModuleString");
    ASSERT_TRUE(doc && load);
    // The three ids differ only in the last byte of their first field: 00 for the library, 0E for
    // the class, 0D for the interface. They are spelled out here so the lookup is checked against
    // literal values.
    const plat::GUID libid{
        0x9DF16400, 0x1A31, 0x11D5, {0xA3, 0x1E, 0x00, 0x10, 0x5A, 0x3D, 0xEF, 0x1D}};
    const plat::GUID clsid{
        0x9DF1640E, 0x1A31, 0x11D5, {0xA3, 0x1E, 0x00, 0x10, 0x5A, 0x3D, 0xEF, 0x1D}};
    const plat::GUID iid{
        0x9DF1640D, 0x1A31, 0x11D5, {0xA3, 0x1E, 0x00, 0x10, 0x5A, 0x3D, 0xEF, 0x1D}};
    // Member -1 asks about the type itself, other numbers about a method by dispatch id. Method
    // ids end at 19, so 20 is not found; the library has no members, so 1 fails there too.
    const struct {
        const plat::GUID* guid;
        int32_t member;
        HRESULT result;
        const char* name;
        const char* help;
    } cases[] = {
        {&libid, -1, S_OK, "OstrelLib", "Ostrel 1.0 Type Library"},
        {&clsid, -1, S_OK, "Ostrelcontrol", "Ostrelcontrol Class"},
        {&iid, -1, S_OK, "IOstrelcontrol", "IOstrelcontrol Interface"},
        {&iid, 0x60020000, S_OK, "OnStartPage", "method OnStartPage"},
        {&iid, 0x60020001, S_OK, "OnEndPage", "method OnEndPage"},
        {&iid, 1, S_OK, "GetCookie", "method GetCookie"},
        {&iid, 2, S_OK, "view", "method view"},
        {&iid, 14, S_OK, "MoveFile", "method MoveFile"},
        {&iid, 19, S_OK, "ServerReadFile", "method ServerReadFile"},
        {&iid, 20, TYPE_E_ELEMENTNOTFOUND, "", ""},
        {&libid, 1, TYPE_E_ELEMENTNOTFOUND, "", ""},
        {&kIidIClassFactory, -1, TYPE_E_ELEMENTNOTFOUND, "", ""},
        {nullptr, -1, E_POINTER, "", ""},
    };
    for (const auto& c : cases) {
        // Both start empty, so the cases that fail also check that no text is left in them.
        char name[64] = "", help[64] = "";
        EXPECT_EQ(doc(c.guid, c.member, name, sizeof name, help, sizeof help), c.result)
            << c.member;
        EXPECT_STREQ(name, c.name);
        EXPECT_STREQ(help, c.help);
    }
    // Every method of the interface has its help string.
    for (const MethodEntry& e : kMethods) {
        char help[64] = "";
        // The name buffer is null with size 0: a caller may ask for the help text alone.
        ASSERT_EQ(doc(&iid, e.dispid, nullptr, 0, help, sizeof help), S_OK) << e.name;
        EXPECT_EQ(std::string(help), std::string("method ") + e.name);
    }
    // A short buffer is cut, never overrun.
    char shortHelp[7] = "xxxxxx";
    // Seven bytes hold six characters and the terminator, so "IOstrelcontrol Interface" is cut to
    // "IOstre".
    EXPECT_EQ(doc(&iid, -1, nullptr, 0, shortHelp, sizeof shortHelp), S_OK);
    EXPECT_STREQ(shortHelp, "IOstre");

    char text[64];
    // The result counts characters without the terminator: 6 for "Ostrel", 19 for "Ostrelcontrol
    // Class".
    EXPECT_EQ(load(100, text, sizeof text), 6);
    EXPECT_STREQ(text, "Ostrel");
    EXPECT_EQ(load(101, text, sizeof text), 19);
    EXPECT_STREQ(text, "Ostrelcontrol Class");
    // The buffer still holds the text of string 101, so an unknown id must return 0 and also empty
    // the buffer.
    EXPECT_EQ(load(102, text, sizeof text), 0);
    EXPECT_STREQ(text, "");
    char four[4];
    // The count is what was copied, not the full length: 3 of 19 characters, with the fourth place
    // taken by the terminator.
    EXPECT_EQ(load(101, four, sizeof four), 3);
    EXPECT_STREQ(four, "Ost");
}
