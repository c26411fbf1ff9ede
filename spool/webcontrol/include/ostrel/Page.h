#pragma once
// What the web control takes from its page: the result type of its methods
// and the page context that stands in for the page's Request, Response,
// Server, Session and Application objects. Texts are UTF-16.
#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel {

using HRESULT = int32_t;
constexpr HRESULT S_OK = 0;
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111u);
constexpr HRESULT DISP_E_MEMBERNOTFOUND = static_cast<HRESULT>(0x80020003u);
constexpr HRESULT DISP_E_BADPARAMCOUNT = static_cast<HRESULT>(0x8002000Eu);
constexpr HRESULT kNotResponding = 2013; // a success-class result

class PageContext {
public:
    virtual ~PageContext() = default;
    // Takes the five scripting objects (OnStartPage).
    virtual HRESULT Attach() { return S_OK; }
    virtual HRESULT RequestCookie(std::u16string_view name, std::u16string& value) = 0;
    virtual HRESULT ServerVariable(std::u16string_view name, std::u16string& value) = 0;
    virtual HRESULT Write(std::u16string_view text) = 0;
    // `attributes` holds the cookie's "; expires=...; Path=/".
    virtual HRESULT SetResponseCookie(std::u16string_view name, std::u16string_view value,
                                      std::u16string_view attributes) = 0;
};

} // namespace ostrel
