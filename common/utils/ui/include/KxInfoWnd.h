#pragma once
// Value displays in the units the operator prefers.
//
// CKxInfoWnd is the part that the numeric edit (CKxEdit) and the read-only
// display (CKxInfo) share: the value in the program's internal units, its
// display text in the display units, the display units the current text was
// made in, and the window's tool tip. The display units, unit scale, default
// precision and parsing locale are process-wide (the application sets them
// once); after a change every control shows the new units the next time it
// paints. Nothing asks the controls to repaint: the application does that
// when it wants the change seen at once.
//
// Display units of a control: 0x1000000 for a text value; otherwise the
// value's unit field, or, when that is 0 and 0x1000000 is clear, the unit
// field of m_DefaultDisplayFlags.
#include <memory>

#include "KxCString.h"
#include "KxKeyboardEvents.h"
#include "KxMixedData.h"
#include "KxUiTypes.h"

class QWidget;

class CKxInfoWnd {
public:
    // Bits of the value's flags that the controls look at.
    static constexpr UINT kUnitMask = 0xF00000;
    static constexpr UINT kNoPostfix = 0x1000000;
    static constexpr UINT kConvert = 0x2000000;
    static constexpr UINT kNoConvert = 0x4000000;

    CKxInfoWnd(const KxMixedDataC& value, UINT internalUnits);
    // Units, scale, value and display units last shown; no tool tip.
    CKxInfoWnd(const CKxInfoWnd& other);
    CKxInfoWnd& operator=(const CKxInfoWnd& other);
    virtual ~CKxInfoWnd();

    // m_DefaultDisplayFlags = units | (m_DefaultDisplayFlags & 0xFF0FFFFF).
    static void SetDefaultDisplayUnits(UINT units, double scale);
    static UINT DefaultDisplayFlags() { return m_DefaultDisplayFlags; }
    // Returns the previous flags.
    static UINT DefaultDisplayFlags(UINT flags);
    static void SetDefaultPrecision(UINT precision) { m_nDefaultPrecision = precision; }
    static void SetLocale(const char* locale) { m_Locale = locale; }

    UINT GetDisplayUnits() const;
    double GetScale() const;
    UINT GetPrecision() const;
    long GetFormat() const { return long(m_Value.GetFlags()); }
    void SetFormat(long flags);
    BOOL bUseInternalUnits() const;

    // The display text of the value.
    void ConvertBetweenUnits(KxCString& text);
    // FALSE (text untouched) while the display units are those last shown;
    // otherwise the text is made anew in the current ones, TRUE.
    BOOL OnChangeUnits(KxCString& text);

    BOOL CreateToolTip(KxWindowI* window);
    BOOL UpdateToolTip(KxWindowI* window, const KxCString& text);
    BOOL UpdateToolTip(KxWindowI* window);
    // Tool tips follow the mouse by themselves here; kept for callers.
    BOOL RelayToolTipEvent(const KxMSG*) { return TRUE; }
    BOOL HasToolTip() const { return m_bToolTip; }

    static UINT m_DefaultDisplayFlags;
    static double m_DefaultUnitScale;
    static UINT m_nDefaultPrecision;
    static KxCString m_Locale;

protected:
    // The conversion flags: the value's flags with the unit field replaced
    // by `units`, 0x2000000 and 0x4000000 cleared and 0x2000000 set again
    // when conversion is on.
    UINT ConversionFlags(UINT units) const;
    // A copy of the value with other flags (and precision), value kept.
    static KxMixedDataC WithFlags(const KxMixedDataC& value, UINT flags, UINT precision);
    // Kind bits forced by the constructor forms.
    static UINT FormFlags(UINT flags, UINT kind);

    UINT m_InternalUnits;
    double m_UnitScale = 0.0;
    KxMixedDataC m_Value;
    UINT m_DisplayUnits;
    bool m_bToolTip = false;
};

// A read-only display of one value on a static text.
class CKxInfo : public CKxInfoWnd, public KxControlI {
public:
    CKxInfo(const char* text, UINT flags, UINT width, const char* extra);
    CKxInfo(int value, UINT flags, UINT width, int min, int max);
    CKxInfo(UINT value, UINT flags, UINT width, UINT min, UINT max);
    CKxInfo(double value, UINT flags, UINT width, double min, double max, UINT precision);
    ~CKxInfo() override;

    // Attaches to the dialog's label of that id (it then notifies mouse
    // events for the tip) and creates the tool tip.
    BOOL SubclassDlgItem(UINT id, QWidget* parent);
    // Attaches to a window of the caller's (not owned).
    BOOL SubclassWindow(KxWindowI* window);
    BOOL IsSubclassed() const { return m_bSubclassed; }
    KxWindowI* GetWindow() const { return m_pWnd; }

    void SetValue(int value);
    void SetValue(UINT value);
    void SetValue(double value);
    void SetValue(const char* text);
    // The value last set (the display never parses its text back).
    int GetValue(int* out) const;
    UINT GetValue(UINT* out) const;
    double GetValue(double* out) const;
    KxCString& GetValue(KxCString& out) const;

    // Shows the display text.
    void ConvertBetweenUnits();
    // Checks the window text; mends bad text with a beep and a flash.
    BOOL ValidateInput();

    void OnPaint() override;

private:
    KxWindowI* m_pWnd = nullptr;
    std::unique_ptr<KxWindowI> m_pOwnedWnd;
    BOOL m_bSubclassed = FALSE;
};
