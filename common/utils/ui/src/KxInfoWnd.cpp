/*
 * Turns a value kept in internal units into the text a window shows in display units. CKxInfoWnd
 * settles units, scale and precision, taking the value's own settings first and the shared
 * defaults otherwise, and does the conversion on a copy. CKxInfo adds the window: setting a number
 * stores it and writes the converted text. The units last shown are remembered, so a change of the
 * shared defaults reaches a control when it next paints.
 */
#include "KxInfoWnd.h"

using FF = CMDFormat::FormatFlagsT;

namespace {
constexpr UINT kKindBits = 0x100 | 0x200 | 0x800 | 0x10000;
} // namespace

// The defaults are shared by all controls. Changing them repaints nothing; each control compares
// its units in OnChangeUnits.
UINT CKxInfoWnd::m_DefaultDisplayFlags = 0;
double CKxInfoWnd::m_DefaultUnitScale = 0.0;
// Used for values whose own precision is 0.
UINT CKxInfoWnd::m_nDefaultPrecision = 2;
KxCString CKxInfoWnd::m_Locale;

// m_DisplayUnits starts from the defaults and not from the value's own units. A number whose own
// units differ therefore counts as changed at the first OnChangeUnits, which then builds its text.
CKxInfoWnd::CKxInfoWnd(const KxMixedDataC& value, UINT internalUnits)
    : m_InternalUnits(internalUnits), m_Value(value),
      m_DisplayUnits(m_DefaultDisplayFlags &
                     ((value.GetFlags() & 0x800) ? kNoPostfix : kUnitMask)) {}

// Copies the value and its units but not the tip state, which belongs to the window of the other
// control.
CKxInfoWnd::CKxInfoWnd(const CKxInfoWnd& other)
    : m_InternalUnits(other.m_InternalUnits), m_UnitScale(other.m_UnitScale),
      m_Value(other.m_Value), m_DisplayUnits(other.m_DisplayUnits) {}

CKxInfoWnd& CKxInfoWnd::operator=(const CKxInfoWnd& other) {
    m_InternalUnits = other.m_InternalUnits;
    m_UnitScale = other.m_UnitScale;
    m_Value = other.m_Value;
    m_DisplayUnits = other.m_DisplayUnits;
    return *this;
}

CKxInfoWnd::~CKxInfoWnd() = default;

void CKxInfoWnd::SetDefaultDisplayUnits(UINT units, double scale) {
    // Replaces only the bits 0x00F00000 and keeps the other defaults: 0xB00001 with units 0x200000
    // becomes 0x200001.
    m_DefaultDisplayFlags = units | (m_DefaultDisplayFlags & 0xFF0FFFFF);
    m_DefaultUnitScale = scale;
}

// Replaces all the default flags, unlike SetDefaultDisplayUnits, and returns the former ones so
// that a caller can restore them.
UINT CKxInfoWnd::DefaultDisplayFlags(UINT flags) {
    const UINT previous = m_DefaultDisplayFlags;
    m_DefaultDisplayFlags = flags;
    return previous;
}

UINT CKxInfoWnd::GetDisplayUnits() const {
    const UINT flags = m_Value.GetFlags();
    if (flags & 0x800) return kNoPostfix;
    const UINT own = flags & kUnitMask;
    // The defaults apply only to a value that names no units and does not refuse a postfix. With
    // kNoPostfix and no units the result is 0.
    if (own == 0 && !(flags & kNoPostfix)) return m_DefaultDisplayFlags & kUnitMask;
    return own;
}

double CKxInfoWnd::GetScale() const {
    // A scale of 0 means that none was set for this control.
    return m_UnitScale != 0.0 ? m_UnitScale : m_DefaultUnitScale;
}

UINT CKxInfoWnd::GetPrecision() const {
    return m_Value.GetPrecision() ? m_Value.GetPrecision() : m_nDefaultPrecision;
}

// Carries the value over into the new format and keeps its precision; the window text is not
// rewritten here.
void CKxInfoWnd::SetFormat(long flags) {
    m_Value = WithFlags(m_Value, UINT(flags), m_Value.GetPrecision());
}

BOOL CKxInfoWnd::bUseInternalUnits() const {
    const UINT flags = m_Value.GetFlags();
    // The value's own kNoConvert beats kConvert, wherever that comes from.
    return !(flags & kNoConvert) && ((flags | m_DefaultDisplayFlags) & kConvert) ? TRUE : FALSE;
}

UINT CKxInfoWnd::ConversionFlags(UINT units) const {
    // Both conversion bits are cleared and kConvert is set again from bUseInternalUnits, so the
    // flags passed on already include the shared default.
    UINT flags = (m_Value.GetFlags() & ~kUnitMask & ~(kConvert | kNoConvert)) | units;
    if (bUseInternalUnits()) flags |= kConvert;
    return flags;
}

UINT CKxInfoWnd::FormFlags(UINT flags, UINT kind) {
    return (flags & ~kKindBits) | kind;
}

KxMixedDataC CKxInfoWnd::WithFlags(const KxMixedDataC& value, UINT flags, UINT precision) {
    KxMixedDataC copy(FF(flags), value.GetWidth(), precision);
    // The divisors are not part of the flags, so they have to be copied separately.
    copy.SetDivisor(value.GetDivisor());
    copy.SetPostFixDivisor(value.GetPostFixDivisor());
    // The mask leaves out 0x10000, so signed and unsigned whole numbers both take the default
    // branch and travel as UINT.
    switch (value.GetFlags() & (0x100 | 0x200 | 0x400 | 0x800)) {
    case 0x200:
        copy.SetValue(value.GetValue(static_cast<double*>(nullptr)));
        break;
    case 0x800: {
        KxCString text;
        copy.SetValue(value.GetValue(text));
        break;
    }
    default:
        copy.SetValue(value.GetValue(static_cast<UINT*>(nullptr)));
        break;
    }
    return copy;
}

void CKxInfoWnd::ConvertBetweenUnits(KxCString& text) {
    const UINT flags = m_Value.GetFlags();
    // Leaves the caller's text as it was, so a text value keeps what its window shows.
    if (flags & 0x800) return;
    const UINT display = GetDisplayUnits();
    const UINT conversion = ConversionFlags(display);
    const UINT precision = GetPrecision();
    // Only the copy gets the converted number. m_Value stays in internal units, so switching the
    // display back and forth does not add up rounding errors.
    KxMixedDataC copy = WithFlags(m_Value, conversion, precision);
    copy.SetLocale(m_Locale);
    if (flags & 0x200) {
        const double converted = KxMixedDataC::ConvertBetweenUnits(
            m_Value.GetValue(static_cast<double*>(nullptr)), conversion, m_InternalUnits, display,
            precision, GetScale());
        copy.SetValue(converted);
        // Formats with the copy, whose flags name the display units, and not with m_Value.
        copy.ToString(text, converted, TRUE);
    } else if (flags & 0x10000) {
        const UINT converted = KxMixedDataC::ConvertBetweenUnits(
            m_Value.GetValue(static_cast<UINT*>(nullptr)), conversion, m_InternalUnits, display,
            precision, GetScale());
        copy.SetValue(converted);
        copy.ToString(text, converted, TRUE);
    } else {
        const int converted = KxMixedDataC::ConvertBetweenUnits(
            m_Value.GetValue(static_cast<int*>(nullptr)), conversion, m_InternalUnits, display,
            precision, GetScale());
        copy.SetValue(converted);
        copy.ToString(text, converted, TRUE);
    }
    // The copy ends here, so its postfix divisor is saved in m_Value, from where WithFlags hands
    // it to later copies.
    m_Value.SetPostFixDivisor(copy.GetPostFixDivisor());
}

// TRUE means that the text was rebuilt from m_Value and the caller must write it to the window. A
// second call with the same units returns FALSE.
BOOL CKxInfoWnd::OnChangeUnits(KxCString& text) {
    const UINT display = GetDisplayUnits();
    if (display == m_DisplayUnits) return FALSE;
    ConvertBetweenUnits(text);
    m_DisplayUnits = display;
    return TRUE;
}

BOOL CKxInfoWnd::CreateToolTip(KxWindowI* window) {
    // The tip is set up once; later calls succeed without clearing its text.
    if (m_bToolTip) return TRUE;
    if (!window) return FALSE;
    window->SetToolTipText("");
    m_bToolTip = true;
    return TRUE;
}

BOOL CKxInfoWnd::UpdateToolTip(KxWindowI* window, const KxCString& text) {
    // Without a tip or a window nothing is shown, yet the call still returns TRUE.
    if (m_bToolTip && window) window->SetToolTipText(text);
    return TRUE;
}

BOOL CKxInfoWnd::UpdateToolTip(KxWindowI* window) {
    if (window) UpdateToolTip(window, window->GetWindowText());
    return TRUE;
}

// ---------------------------------------------------------------------------
// CKxInfo

namespace {
KxMixedDataC MakeValue(UINT flags, UINT width, UINT precision) {
    return KxMixedDataC(FF(flags), width, precision);
}
} // namespace

CKxInfo::CKxInfo(const char* text, UINT flags, UINT width, const char*)
    : CKxInfoWnd(MakeValue(FormFlags(flags, 0x800), width, 6), kNoPostfix) {
    m_Value.SetValue(KxCString(text));
}

// Takes limits in the same order as CKxEdit but does not use them, since CKxInfo does not clamp.
CKxInfo::CKxInfo(int value, UINT flags, UINT width, int, int)
    : CKxInfoWnd(MakeValue(FormFlags(flags, 0x100), width, 6), 0x200000) {
    m_Value.SetValue(value);
}

CKxInfo::CKxInfo(UINT value, UINT flags, UINT width, UINT, UINT)
    : CKxInfoWnd(MakeValue(FormFlags(flags, 0x100 | 0x10000), width, 6), 0x200000) {
    m_Value.SetValue(value);
}

CKxInfo::CKxInfo(double value, UINT flags, UINT width, double, double, UINT precision)
    : CKxInfoWnd(MakeValue(FormFlags(flags, 0x200), width, precision), 0x200000) {
    m_Value.SetValue(value);
}

CKxInfo::~CKxInfo() = default;

BOOL CKxInfo::SubclassWindow(KxWindowI* window) {
    m_pWnd = window;
    m_bSubclassed = window && CreateToolTip(window) ? TRUE : FALSE;
    return m_bSubclassed;
}

// The number is expected in internal units and the window gets it in display units; without a
// window it is only stored.
void CKxInfo::SetValue(int value) {
    m_Value.SetValue(value);
    ConvertBetweenUnits();
}

void CKxInfo::SetValue(UINT value) {
    m_Value.SetValue(value);
    ConvertBetweenUnits();
}

void CKxInfo::SetValue(double value) {
    m_Value.SetValue(value);
    ConvertBetweenUnits();
}

void CKxInfo::SetValue(const char* text) {
    // Changes the window text only. m_Value is not parsed from it, so the numeric GetValue
    // overloads still return the number stored before.
    if (m_pWnd) m_pWnd->SetWindowText(text);
    (void)ValidateInput();
}

int CKxInfo::GetValue(int* out) const {
    return m_Value.GetValue(out);
}
UINT CKxInfo::GetValue(UINT* out) const {
    return m_Value.GetValue(out);
}
double CKxInfo::GetValue(double* out) const {
    return m_Value.GetValue(out);
}
// Returns what the window shows, in display units, and an empty text without a window.
KxCString& CKxInfo::GetValue(KxCString& out) const {
    out = m_pWnd ? m_pWnd->GetWindowText() : KxCString();
    return out;
}

void CKxInfo::ConvertBetweenUnits() {
    KxCString text;
    CKxInfoWnd::ConvertBetweenUnits(text);
    if (m_pWnd) m_pWnd->SetWindowText(text);
}

BOOL CKxInfo::ValidateInput() {
    KxCString text = m_pWnd ? m_pWnd->GetWindowText() : KxCString();
    // The text is in display units, so it is checked against a copy of the value that carries
    // those units.
    const UINT flags = (m_Value.GetFlags() & ~kUnitMask) | (GetDisplayUnits() & kUnitMask) |
                       (GetDisplayUnits() & kNoPostfix);
    KxMixedDataC copy = WithFlags(m_Value, flags, GetPrecision());
    const BOOL result = copy.ValidateInput(text, FALSE) ? TRUE : FALSE;
    if (!result && m_pWnd) {
        m_pWnd->SetWindowText(text);
        m_pWnd->SetCaretToEnd();
        KxMessageBeep();
        m_pWnd->FlashWindow();
    }
    // Runs after any correction, because the tip repeats the window text as it then stands.
    UpdateToolTip(m_pWnd);
    return result;
}

void CKxInfo::OnPaint() {
    if (!m_pWnd) return;
    KxCString text = m_pWnd->GetWindowText();
    // OnChangeUnits has recorded the new units before the text is written, so the repaint that
    // follows finds no change and writes nothing.
    if (CKxInfoWnd::OnChangeUnits(text)) m_pWnd->SetWindowText(text);
}
