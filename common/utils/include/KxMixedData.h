#pragma once
// KxMixedDataC: the system's typed value. One number or text together with
// how it is shown to an operator and read back from the operator's typing:
// its kind (signed or unsigned integer, unsigned long, double, string), a
// unit kind with its postfix (" mm", " Kb/s", " mW" ...), precision, width,
// a locale name and two divisors that scale the shown number and pick the
// postfix. The numeric edit and display controls hold one each; the
// preferences write and read doubles through it.
//
// Formatting and parsing use a locale object of their own for each call (the
// object's locale name when asked for, else the classic "C" locale); the
// process-wide locale is never read or changed, so other threads are never
// affected. A locale name the system does not know falls back to "C".
#include <cstdint>

#include "KxCString.h"

class CMDFormat {
public:
    // The format flags; callers combine them as numbers.
    enum FormatFlagsT : uint32_t {
        MD_STYLE_MASK = 0x7, // 1 hex "0x..", 2 plain decimal, 4 octal, other: locale
        MD_STYLE_HEX = 0x1,
        MD_STYLE_DECIMAL = 0x2,
        MD_STYLE_OCTAL = 0x4,
        MD_RIGHT = 0x10,    // right adjustment
        MD_GENERAL = 0x20,  // doubles in general rather than fixed notation
        MD_INTEGER = 0x100, // kind: 32-bit integer (unsigned with MD_UNSIGNED)
        MD_DOUBLE = 0x200,  // kind: double
        MD_ULONG = 0x400,   // kind: unsigned long
        MD_STRING = 0x800,  // kind: string
        MD_UNSIGNED = 0x10000,
        MD_UNIT_MASK = 0xF00000,
        MD_INCHES = 0x100000,
        MD_MM = 0x200000,
        MD_POINTS = 0x300000,
        MD_PERCENT = 0x400000,
        MD_DEGREES = 0x500000,
        MD_DPI = 0x600000,
        MD_BITS_PER_SECOND = 0x700000,
        MD_TIME_COUNTER = 0x800000, // h:m:s
        MD_CELSIUS = 0x900000,
        MD_UJ_PER_CM2 = 0xA00000,
        MD_TIME_COUNTER_HMS = 0xB00000, // h m s words
        MD_WATTS = 0xC00000,
        MD_CUSTOM_UNIT = 0xF00000, // converted by a caller's factor
        MD_NO_POSTFIX = 0x1000000, // and no unit conversion
        MD_CONVERT = 0x2000000,
        MD_NO_CONVERT = 0x4000000, // wins over MD_CONVERT
        MD_SQUARED = 0x8000000,    // square lengths; per square centimetre for watts
        MD_PER_SECOND = 0x20000000,
    };

    CMDFormat() = default;
    CMDFormat(const CMDFormat&) = default;
    CMDFormat& operator=(const CMDFormat&) = default;
    virtual ~CMDFormat() = default;
};

class KxMixedDataC : public CMDFormat {
public:
    KxMixedDataC(int value, unsigned width, unsigned precision);
    KxMixedDataC(unsigned value, unsigned width, unsigned precision);
    KxMixedDataC(unsigned long value, unsigned width, unsigned precision);
    KxMixedDataC(double value, unsigned width, unsigned precision);
    KxMixedDataC(const char* text, unsigned maxLength);
    KxMixedDataC(FormatFlagsT flags, unsigned width, unsigned precision);
    KxMixedDataC() : KxMixedDataC(FormatFlagsT(0), 0, 6) {}
    KxMixedDataC(const KxMixedDataC& other);
    KxMixedDataC& operator=(const KxMixedDataC& other);
    ~KxMixedDataC() override = default;

    friend bool operator==(const KxMixedDataC& a, const KxMixedDataC& b);
    friend bool operator!=(const KxMixedDataC& a, const KxMixedDataC& b) { return !(a == b); }

    double GetValue(double* out) const;
    int GetValue(int* out) const;
    unsigned GetValue(unsigned* out) const;
    unsigned long GetValue(unsigned long* out) const;
    KxCString& GetValue(KxCString& out) const;
    void SetValue(double value);
    void SetValue(int value);
    void SetValue(unsigned value);
    void SetValue(unsigned long value);
    void SetValue(const KxCString& text);

    const char* SetLocale(const char* name);
    void SetDivisor(double divisor) { m_dDivisor = divisor; }
    double GetDivisor() const { return m_dDivisor; }
    void SetPostFixDivisor(double divisor) { m_dPostFixDivisor = divisor; }
    double GetPostFixDivisor() const { return m_dPostFixDivisor; }
    uint32_t GetFlags() const { return m_Flags; }
    unsigned GetWidth() const { return m_nWidth; }
    unsigned GetPrecision() const { return m_nPrecision; }

    int IsMaxValue() const;
    int IsMinValue() const;

    // Formats the number with this object's format (auto-scaled units store
    // the divisor they chose, which then also picks the postfix).
    KxCString& ToString(KxCString& out, double value, int useLocale);
    KxCString& ToString(KxCString& out, int value, int useLocale);
    KxCString& ToString(KxCString& out, unsigned value, int useLocale);
    KxCString& ToString(KxCString& out, unsigned long value, int useLocale);
    // The object's own value by its kind; a string is the text itself.
    KxCString& AToString(KxCString& out, int useLocale);
    // 3723.5 s: "00000001:02:03.500"; 59 s: "00000000:00:59".
    static KxCString& ToTimeCounterString(KxCString& out, double seconds);
    // 3725 s: "1h  2m  5s"; 65 s: " 1m  5s"; 5 s: " 5s".
    static KxCString& ToTimeCounterStringHMS(KxCString& out, double seconds);
    // The postfix for these flags and the current postfix divisor.
    const char* GetPostFix(unsigned flags) const;

    // Text to number: thousands separators of the locale are left out; text
    // that does not start with a number reads as 0. The double form
    // multiplies by the postfix divisor.
    double FromString(const char* text, double& out, int useLocale);
    int FromString(const char* text, int& out, int useLocale);
    unsigned FromString(const char* text, unsigned& out, int useLocale);
    unsigned long FromString(const char* text, unsigned long& out, int useLocale);
    // Sets the object's own value from the text, by its kind.
    void FromString(const char* text, int useLocale);

    // 1 when the text is acceptable as it is; 0 when it was mended.
    int ValidateInput(KxCString& text, int useLocale);

    static double ConvertBetweenUnits(double value, unsigned flags, unsigned fromUnit,
                                      unsigned toUnit, unsigned precision, double factor);
    static unsigned ConvertBetweenUnits(unsigned value, unsigned flags, unsigned fromUnit,
                                        unsigned toUnit, unsigned precision, double factor);
    static int ConvertBetweenUnits(int value, unsigned flags, unsigned fromUnit, unsigned toUnit,
                                   unsigned precision, double factor);
    // With this object's flags and precision; the result is also stored.
    double ConvertBetweenUnits(double* value, unsigned fromUnit, unsigned toUnit, double factor);
    unsigned ConvertBetweenUnits(unsigned* value, unsigned fromUnit, unsigned toUnit,
                                 double factor);
    int ConvertBetweenUnits(int* value, unsigned fromUnit, unsigned toUnit, double factor);

protected:
    void Initialise(FormatFlagsT flags, unsigned width, unsigned precision);
    // The locale name when useLocale is set, else "C".
    const char* GetLocale(int useLocale) const;
    double FromTimeCounter(const char* text, double* out);
    void FromTimeCounter(const char* text);
    int StripPostFix(KxCString& text, unsigned flags) const;
    int VerifyTimeCounter(KxCString& text);

private:
    union ValueT {
        int32_t i;
        uint32_t u;
        double d;
        const char* s;
        unsigned char bytes[8];
    };
    static_assert(sizeof(ValueT) == 8);

    uint32_t Kind() const { return m_Flags & (MD_INTEGER | MD_DOUBLE | MD_ULONG | MD_STRING); }
    bool IsSignedKind() const { return (m_Flags & MD_UNSIGNED) == 0; }
    bool IsTimeCounter() const;
    // Number to text: divisor, time counters, then Format.
    template <class T> KxCString& ToStringOf(KxCString& out, T value, int useLocale);
    // Number to text after the divisor has been applied.
    template <class T> KxCString& Format(KxCString& out, T shown, bool negative, int useLocale);
    // Whether this format chooses its own divisor (bits per second, watts,
    // squared units), and the divisor it chooses for a value.
    bool AutoScales() const;
    double ChooseDivisor(double value) const;
    double ParseDouble(const char* text, int useLocale) const;
    template <class T> T ParseInteger(const char* text, int useLocale) const;

    ValueT m_Value;
    uint32_t m_Flags = 0;
    uint32_t m_nPrecision = 6;
    uint32_t m_nWidth = 0;
    KxCString m_String;
    KxCString m_Locale;
    double m_dDivisor = 1.0;
    double m_dPostFixDivisor = 1.0;
};
