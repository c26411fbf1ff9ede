/*
 * Keeps the text of an edit window, its stored value and its limits in step. Typing is checked at
 * once and restarts a timer; when the timer fires, the text is parsed, clamped, converted from
 * display to internal units and stored, and the parent then gets one change notice. Setting a
 * number goes the other way, from stored value to displayed text. Two one-shot flags, one to
 * ignore and one to forward the next change, tell OnChange which notices are not typing.
 * CSpinEditCtrl steps the same value: it parses the text first, adds the step and sets the sum if
 * the limits allow it.
 */
#include "KxEdit.h"

#include <cstdint>
#include <type_traits>

#include "KxLogStream.h"
#include "KxUiStrings.h"

using FF = CMDFormat::FormatFlagsT;

namespace {
// Must not be 0, since an m_nTimerID of 0 means that no timer runs.
constexpr UINT kTypingTimer = 1;

// Values with these two units are not checked on each change, and UpdateValue stores them without
// limits or unit conversion.
bool IsTimeCounter(UINT flags) {
    const UINT unit = flags & CKxInfoWnd::kUnitMask;
    return unit == 0x800000 || unit == 0xB00000;
}

template <class T> KxMixedDataC Holder(UINT flags, UINT width, UINT precision, T value) {
    KxMixedDataC v(FF(flags), width, precision);
    v.SetValue(value);
    return v;
}

// Clears all the kind bits before setting one, so flags from the caller cannot contradict the
// constructor's value type: Forced(0x200, 0x100) gives 0x100.
UINT Forced(UINT flags, UINT kind) {
    return (flags & ~UINT(0x100 | 0x200 | 0x800 | 0x10000)) | kind;
}
} // namespace

// Shared by all edit controls: the pause in milliseconds after the last change before the text is
// parsed. A timer already running keeps the delay it was started with.
unsigned long CKxEdit::m_UserTypingTimeoutMS = 1000;

CKxEdit::CKxEdit(const char* text, UINT flags, UINT width, const char*)
    : CKxInfoWnd(Holder(Forced(flags, 0x800), width, 6, KxCString(text)), kNoPostfix),
      m_Min(Holder(Forced(flags, 0x800), width, 6, KxCString())),
      m_Max(Holder(Forced(flags, 0x800), width, 6, KxCString())) {}

// The value and both limits get the same format, so that clamping and the tip compare like with
// like.
CKxEdit::CKxEdit(int value, UINT flags, UINT width, int min, int max)
    : CKxInfoWnd(Holder(Forced(flags, 0x100), width, 6, value), 0x200000),
      m_Min(Holder(Forced(flags, 0x100), width, 6, min)),
      m_Max(Holder(Forced(flags, 0x100), width, 6, max)) {}

CKxEdit::CKxEdit(UINT value, UINT flags, UINT width, UINT min, UINT max)
    : CKxInfoWnd(Holder(Forced(flags, 0x10100), width, 6, value), 0x200000),
      m_Min(Holder(Forced(flags, 0x10100), width, 6, min)),
      m_Max(Holder(Forced(flags, 0x10100), width, 6, max)) {}

CKxEdit::CKxEdit(double value, UINT flags, UINT width, double min, double max, UINT precision)
    : CKxInfoWnd(Holder(Forced(flags, 0x200), width, precision, value), 0x200000),
      m_Min(Holder(Forced(flags, 0x200), width, precision, min)),
      m_Max(Holder(Forced(flags, 0x200), width, precision, max)) {}

CKxEdit::~CKxEdit() {
    // A timer left running would call OnTimer on a destroyed control. The window must therefore
    // still exist here while a timer is pending.
    if (m_pWnd && m_nTimerID) m_pWnd->KillTimer(m_nTimerID);
}

BOOL CKxEdit::SubclassWindow(KxWindowI* window) {
    m_pWnd = window;
    m_bSubclassed = window && CreateToolTip(window) ? TRUE : FALSE;
    return m_bSubclassed;
}

// Returns the former delay so that a caller can put it back.
unsigned long CKxEdit::SetTypeRateDelayMS(unsigned long ms) {
    const unsigned long previous = m_UserTypingTimeoutMS;
    m_UserTypingTimeoutMS = ms;
    KxLogStreamC log;
    KxSetMessageLevel(log, 1) << " INFO: "
                              << "CKxEdit::SetTypeRateDelayMS(): Type Rate Delay set to:" << ms
                              << " mS" << std::endl;
    return previous;
}

KxCString CKxEdit::WindowText() const {
    return m_pWnd ? m_pWnd->GetWindowText() : KxCString();
}

void CKxEdit::SetWindowText(const KxCString& text) {
    if (m_pWnd) m_pWnd->SetWindowText(text);
}

void CKxEdit::Complain() {
    KxMessageBeep();
    if (m_pWnd) m_pWnd->FlashWindow();
}

// --- values ------------------------------------------------------------------

template <class T> void CKxEdit::StoreAndShow(T value) {
    // Writing the text reports a change at once. The flag makes OnChange swallow that report;
    // without it a value set by the program would start the typing timer and reach the parent as
    // operator input.
    m_bIgnoreNextChange = TRUE;
    m_Value.SetValue(value);
    ConvertBetweenUnits();
    // This check only refreshes the tip: the overload with a text works on the local copy and
    // neither rewrites the window nor beeps.
    KxCString text = WindowText();
    (void)ValidateInput(text);
}

void CKxEdit::SetValue(double value) {
    StoreAndShow(value);
}
void CKxEdit::SetValue(int value) {
    StoreAndShow(value);
}
void CKxEdit::SetValue(UINT value) {
    StoreAndShow(value);
}

void CKxEdit::SetValue(const char* text) {
    // Unlike the numeric overloads this sets no ignore flag, so the text is treated as typed: the
    // change starts the timer, and m_Value follows when it fires or at the next numeric read.
    SetWindowText(KxCString(text));
    (void)ValidateInput();
}

// A numeric read parses the window instead of trusting the last stored value, so it can also
// correct the text and beep. Units come first: after a change of display units the old text would
// otherwise be read in the new ones.
template <class T> T CKxEdit::ParseAndGet(T* out) {
    OnChangeUnits();
    UpdateValue();
    return m_Value.GetValue(out);
}

double CKxEdit::GetValue(double* out) {
    return ParseAndGet(out);
}
int CKxEdit::GetValue(int* out) {
    return ParseAndGet(out);
}
UINT CKxEdit::GetValue(UINT* out) {
    return ParseAndGet(out);
}

KxCString& CKxEdit::GetValue(KxCString& out) {
    out = WindowText();
    return out;
}

template <class T> void CKxEdit::SetLimit(LimitC& limit, T value) {
    // The call to OnChange treats a new limit like typing: the tip is refreshed and the timer
    // restarted, and when it fires UpdateValue applies the limit to the text.
    limit.value.SetValue(value);
    (void)OnChange();
}

void CKxEdit::SetMin(double value) {
    SetLimit(m_Min, value);
}
void CKxEdit::SetMin(int value) {
    SetLimit(m_Min, value);
}
void CKxEdit::SetMin(UINT value) {
    SetLimit(m_Min, value);
}
void CKxEdit::SetMax(double value) {
    SetLimit(m_Max, value);
}
void CKxEdit::SetMax(int value) {
    SetLimit(m_Max, value);
}
void CKxEdit::SetMax(UINT value) {
    SetLimit(m_Max, value);
}

void CKxEdit::ConvertBetweenUnits() {
    KxCString text;
    // Text values are shown as stored; only numbers go through the unit conversion.
    if (m_Value.GetFlags() & 0x800)
        m_Value.GetValue(text);
    else
        CKxInfoWnd::ConvertBetweenUnits(text);
    SetWindowText(text);
    // Mend of lost typing: the text now shows the display units, so a read
    // before the first paint must not take them for changed and rebuild the
    // text from the stored value over what the operator typed since.
    m_DisplayUnits = GetDisplayUnits();
}

// --- notices -----------------------------------------------------------------

BOOL CKxEdit::OnReflect(UINT code) {
    if (code == KX_EN_CHANGE) return OnChange();
    if (code == KX_EN_KILLFOCUS) return OnKillfocus();
    return FALSE;
}

// Each flag is good for one notice. The forward flag marks the notice posted by OnTimer, and FALSE
// lets that one through to the parent. The ignore flag marks the echo of a value set by the
// program. Anything else is typing, which the parent does not see until the timer has fired.
BOOL CKxEdit::OnChange() {
    if (m_bForwardNextChange) {
        m_bForwardNextChange = FALSE;
        return FALSE;
    }
    if (m_bIgnoreNextChange) {
        m_bIgnoreNextChange = FALSE;
        return TRUE;
    }
    if (!IsTimeCounter(m_Value.GetFlags())) (void)ValidateInput();
    ResetTimer();
    return TRUE;
}

// Only checks the text and keeps the notice from the parent; parsing and storing are left to the
// timer or the next read.
BOOL CKxEdit::OnKillfocus() {
    (void)ValidateInput();
    return TRUE;
}

// Starting over on each change means that only a full pause ends the typing: with the default of
// 1000 ms, changes at 0, 400 and 900 ms lead to one parse at about 1900 ms.
void CKxEdit::ResetTimer() {
    if (!m_pWnd) return;
    if (m_nTimerID) m_pWnd->KillTimer(m_nTimerID);
    m_nTimerID = m_pWnd->SetTimer(kTypingTimer, m_UserTypingTimeoutMS);
}

void CKxEdit::OnTimer(UINT id) {
    if (!m_nTimerID || id != m_nTimerID) return;
    UpdateValue();
    // Killed after UpdateValue, because a correction there can rewrite the text and so restart the
    // timer through OnChange. The window's timer repeats, so without the kill it would fire again.
    if (m_pWnd) m_pWnd->KillTimer(m_nTimerID);
    m_nTimerID = 0;
    // Set after UpdateValue, so that no echo of a corrected text uses the flag up, and before the
    // post, so that the notice finds it.
    m_bForwardNextChange = TRUE;
    if (m_pWnd) m_pWnd->PostNotify(KX_EN_CHANGE);
}

void CKxEdit::OnPaint() {
    OnChangeUnits();
}

void CKxEdit::OnChangeUnits() {
    KxCString text = WindowText();
    // The window is written only when the units did change, since each write comes back as a
    // change notice.
    if (CKxInfoWnd::OnChangeUnits(text)) SetWindowText(text);
}

// --- checking ----------------------------------------------------------------

BOOL CKxEdit::ValidateInput(KxCString& text) {
    const UINT display = GetDisplayUnits();
    // The operator types in display units, so the check runs on copies that carry those units in
    // their flags; m_Value and the limits stay untouched.
    const UINT flags = (m_Value.GetFlags() & ~kUnitMask) |
                       (display == kNoPostfix ? kNoPostfix : (display & kUnitMask));
    const UINT precision = GetPrecision();
    KxMixedDataC value = WithFlags(m_Value, flags, precision);
    KxMixedDataC lower = WithFlags(m_Min.value, flags, precision);
    KxMixedDataC upper = WithFlags(m_Max.value, flags, precision);

    const BOOL result = value.ValidateInput(text, FALSE) ? TRUE : FALSE;
    if (result) {
        KxCString tip = KxLoadString(IDS_KX_VALUE) + ": " + text;
        // Equal limits mean no limits, and a limit at the extreme of its type is left out. Limits
        // 1 and 50 give a tail of the form ", (Min: 1, Max: 50)"; with only the upper one it is ",
        // (Max: 50)", with only the lower one ", (Min: 1)".
        if (lower != upper) {
            const bool lowerExtreme = lower.IsMinValue() != 0;
            const bool upperExtreme = upper.IsMaxValue() != 0;
            KxCString number;
            if (lowerExtreme) {
                if (!upperExtreme) tip += ", (";
            } else {
                tip += ", (";
                tip += KxLoadString(IDS_KX_MIN) + ": " + lower.AToString(number, TRUE);
            }
            if (upperExtreme) {
                if (!lowerExtreme) tip += ")";
            } else {
                if (!lowerExtreme) tip += ", ";
                tip += KxLoadString(IDS_KX_MAX) + ": " + upper.AToString(number, TRUE) + ")";
            }
        }
        UpdateToolTip(m_pWnd, tip);
    }
    return result;
}

BOOL CKxEdit::ValidateInput() {
    KxCString text = WindowText();
    const BOOL result = ValidateInput(text);
    if (!result && m_pWnd) {
        // The write comes back through OnChange, which checks again unless a flag is set. The text
        // handed back by the failed check must therefore pass itself, or the two would call each
        // other without end.
        SetWindowText(text);
        m_pWnd->SetCaretToEnd();
        Complain();
    }
    return result;
}

// --- parsing -----------------------------------------------------------------

void CKxEdit::UpdateValue() {
    // Without a window the stored value stands; parsing the empty text would overwrite it.
    if (!m_pWnd) return;
    const UINT flags = m_Value.GetFlags();
    if (IsTimeCounter(flags)) {
        KxMixedDataC copy = m_Value;
        KxCString text = WindowText();
        if (!copy.ValidateInput(text, TRUE)) SetWindowText(text);
        copy.FromString(text, TRUE);
        m_Value.SetValue(copy.GetValue(static_cast<double*>(nullptr)));
    } else if (flags & 0x200) {
        double v = 0;
        UpdateValue(v);
    } else if (flags & 0x800) {
        m_Value.FromString(WindowText(), TRUE);
    } else if (flags & 0x10000) {
        // The unsigned format carries 0x100 as well, so 0x10000 has to be tested before falling
        // through to int.
        UINT v = 0;
        UpdateValue(v);
    } else {
        int v = 0;
        UpdateValue(v);
    }
}

// Works on the number as typed, so the limits apply before the conversion to internal units. Two
// limits of 0 mean none.
template <class T> void CKxEdit::ClampAndConvert(T& number, bool corrected) {
    const T lower = m_Min.value.GetValue(static_cast<T*>(nullptr));
    const T upper = m_Max.value.GetValue(static_cast<T*>(nullptr));
    if (!(lower == 0 && upper == 0)) {
        // An unsigned number cannot be below 0, so that comparison is left out.
        const bool testLower = !std::is_same_v<T, UINT> || lower != 0;
        if (testLower && number < lower) {
            number = lower;
            corrected = true;
        }
        // An upper limit below the lower one is not applied: with limits 10 and 0, 5 becomes 10
        // but 50 stays 50.
        if (upper >= lower && number > upper) {
            number = upper;
            corrected = true;
        }
    }
    const UINT flags = m_Value.GetFlags();
    // The value's own kNoConvert wins; otherwise kConvert counts from its own flags or from the
    // shared defaults, the same rule as in bUseInternalUnits.
    UINT conversion = flags & ~(kConvert | kNoConvert);
    if (!(flags & kNoConvert) && ((flags | m_DefaultDisplayFlags) & kConvert))
        conversion |= kConvert;
    number = KxMixedDataC::ConvertBetweenUnits(number, conversion, GetDisplayUnits(),
                                               m_InternalUnits, GetPrecision(), GetScale());
    m_Value.SetValue(number);
    if (corrected) {
        // Shows the corrected number, converted back to display units, without starting the typing
        // timer.
        SetValue(number);
        Complain();
    }
}

template <class T> void CKxEdit::ParseClampConvert(T& out) {
    m_Value.SetLocale(m_Locale);
    const KxCString text = WindowText();
    m_Value.FromString(text, TRUE);
    out = m_Value.GetValue(static_cast<T*>(nullptr));
    // A text with a leading minus that reads as 0, such as "-0", counts as corrected, so it is
    // replaced in the window.
    ClampAndConvert(out, out == 0 && text.GetLength() > 0 && text[0] == '-');
}

void CKxEdit::UpdateValue(double& out) {
    ParseClampConvert(out);
}
void CKxEdit::UpdateValue(UINT& out) {
    ParseClampConvert(out);
}
void CKxEdit::UpdateValue(int& out) {
    ParseClampConvert(out);
}

// ---------------------------------------------------------------------------
// CSpinEditCtrl

CSpinEditCtrl::CSpinEditCtrl(CKxEdit& edit, double step) : m_Edit(edit), m_Step(step, 0, 6) {}
CSpinEditCtrl::CSpinEditCtrl(CKxEdit& edit, UINT step) : m_Edit(edit), m_Step(step, 0, 0) {}
CSpinEditCtrl::~CSpinEditCtrl() = default;

double CSpinEditCtrl::RealStep() const {
    return (m_Step.GetFlags() & 0x200) ? m_Step.GetValue(static_cast<double*>(nullptr))
                                       : double(m_Step.GetValue(static_cast<UINT*>(nullptr)));
}

// A real step loses its fraction on a whole-number field: 0.5 becomes 0 and moves nothing.
int CSpinEditCtrl::IntegerStep() const {
    return (m_Step.GetFlags() & 0x200) ? int(m_Step.GetValue(static_cast<double*>(nullptr)))
                                       : int(m_Step.GetValue(static_cast<UINT*>(nullptr)));
}

template <class T> void CSpinEditCtrl::Step(T delta) {
    const KxMixedDataC& lo = m_Edit.m_Min.value;
    const KxMixedDataC& hi = m_Edit.m_Max.value;
    // Reads the typed text first, so the step starts from what the field shows and not from an
    // older stored value.
    m_Edit.OnChangeUnits();
    m_Edit.UpdateValue();
    const T value = m_Edit.m_Value.GetValue(static_cast<T*>(nullptr));
    // Mend: whole numbers step with the wrap of two's complement, as the
    // signed arithmetic the step is defined by; an int sum that overflows
    // is undefined.
    T next;
    if constexpr (std::is_same_v<T, int>)
        next = static_cast<int>(static_cast<uint32_t>(value) + static_cast<uint32_t>(delta));
    else
        next = T(value + delta);
    const T lower = lo.GetValue(static_cast<T*>(nullptr));
    const T upper = hi.GetValue(static_cast<T*>(nullptr));
    // A step beyond a limit is refused, not clamped: with limits 0 and 10, stepping 9 by 2 leaves
    // 9. Equal limits allow every step.
    if (lo == hi || (lower <= next && next <= upper)) m_Edit.SetValue(next);
}

BOOL CSpinEditCtrl::OnDeltaposSpinValueNotifyReflect(int delta) {
    // The kind of the edited value, not that of the step, picks the arithmetic. A negative delta
    // on an unsigned field works by wrap-around: step 1 and delta -1 give 0xFFFFFFFF, and 5 plus
    // that is 4.
    const UINT kind = m_Edit.m_Value.GetFlags();
    if (kind & 0x200)
        Step<double>(RealStep() * delta);
    else if (kind & 0x10000)
        Step<UINT>(UINT(IntegerStep()) * UINT(delta));
    else
        Step<int>(
            static_cast<int>(static_cast<uint32_t>(IntegerStep()) * static_cast<uint32_t>(delta)));
    return TRUE;
}

// The SpinValue overloads take the whole change; the step of the control is not multiplied in.
void CSpinEditCtrl::SpinValue(double delta) {
    Step<double>(delta);
}
void CSpinEditCtrl::SpinValue(UINT delta) {
    Step<UINT>(delta);
}
void CSpinEditCtrl::SpinValue(int delta) {
    Step<int>(delta);
}
