#pragma once
// BrakkaGuidC: a device-interface GUID that finds the devices registered
// under it and opens one of them (through the USB driver stand-in of
// platform/usb.h), and converts between the 16-byte value and its text forms.
//
// Text forms: a GUID built from text keeps that text unchanged; otherwise the
// text is made on demand, braced and lower-case. Accepted on input: the bare
// form XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX or the same in braces, hex
// digits of either case.
#include <istream>
#include <ostream>

#include "KxErrors.h"
#include "platform/uuid.h"

using _GUID = plat::GUID;

class BrakkaGuidC {
public:
    BrakkaGuidC(const _GUID& value);
    explicit BrakkaGuidC(std::istream& stream);
    explicit BrakkaGuidC(const char* text);
    BrakkaGuidC(const BrakkaGuidC& other);
    BrakkaGuidC& operator=(const BrakkaGuidC& other);
    virtual ~BrakkaGuidC() = default;

    bool IsGood() const { return m_IsGood; }
    operator _GUID() const { return m_Value; }
    operator const char*();
    // The text form without changing the cache (braced, lower-case, unless
    // the object was built from text).
    const char* Text() const;

    virtual KxErrors::KxErrorT NumberOfInterfaces(unsigned& count) const;
    virtual KxErrors::KxErrorT OpenInterface(unsigned long index, void*& handle, char* name,
                                             unsigned nameSize) const;

    friend bool operator==(const BrakkaGuidC& a, const BrakkaGuidC& b);
    friend bool operator!=(const BrakkaGuidC& a, const BrakkaGuidC& b);
    friend std::istream& operator>>(std::istream& is, BrakkaGuidC& guid);

    // The library's own GUID printer: Data1, Data2, Data3 in hex without
    // leading zeros, then the eight bytes in pairs, "-" separated. A named
    // function rather than an operator<< for _GUID: the foundation library
    // already exports that operator (KxGuid.h), and a second one would clash.
    static std::ostream& PrintPlain(std::ostream& os, const _GUID& value);

    // The engine's device-interface GUID text.
    static constexpr const char* kEngineGuidText = "F618A337-2B7A-4115-AEAF-578A16A66677";

private:
    void MakeText(char (&text)[64]) const;

    _GUID m_Value;
    char m_Text[64];
    bool m_IsGood;
};

std::ostream& operator<<(std::ostream& os, const BrakkaGuidC& guid);
std::istream& operator>>(std::istream& is, BrakkaGuidC& guid);
// Parses one GUID (bare or braced) through a BrakkaGuidC and stores its value
// when it parses; otherwise `guid` is left as it was and the stream fails.
// The stream is in hex input with fill "0" while it runs; its settings are
// restored afterwards.
std::istream& operator>>(std::istream& is, _GUID& guid);
