#pragma once
// CKxEdit: the edit control for one typed value (signed or unsigned integer,
// real number or text). The operator types in the display units; the
// program reads and writes the value in the internal units. Every change is
// checked; bad text is mended with a beep and a flash; the value is parsed,
// clamped to the limits and converted once the operator has stopped typing
// for m_UserTypingTimeoutMS, and only then does the parent get one change
// notice (KX_EN_CHANGE). Changes the program makes with the numeric SetValue
// never reach the parent.
//
// Change handling (OnChange, for each change of the window's text):
//   forward-next-change set -> cleared, the notice goes to the parent
//   ignore-next-change set  -> cleared, the notice is kept
//   otherwise               -> validate (not for time counters), restart
//                              the typing timer, keep the notice
// The typing timer, when it fires, parses the text (UpdateValue), stops,
// sets forward-next-change and posts the change notice.
//
// CSpinEditCtrl: up and down arrows bound to one CKxEdit that step its value
// by a fixed step, within the limits (a step that would leave them is
// ignored; equal limits mean no limits).
#include <memory>

#include "KxInfoWnd.h"

class QWidget;
class CSpinEditCtrl;

class CKxEdit : public CKxInfoWnd, public KxControlI {
public:
    CKxEdit(const char* text, UINT flags, UINT width, const char* extra);
    CKxEdit(int value, UINT flags, UINT width, int min, int max);
    CKxEdit(UINT value, UINT flags, UINT width, UINT min, UINT max);
    CKxEdit(double value, UINT flags, UINT width, double min, double max, UINT precision);
    ~CKxEdit() override;

    // Attaches to the dialog's line edit of that id and creates the tool
    // tip; with a spin button, binds the spin to this edit.
    BOOL SubclassDlgItem(UINT id, QWidget* parent);
    BOOL SubclassDlgItem(UINT id, QWidget* parent, QWidget* spin);
    // Attaches to a window of the caller's (not owned).
    BOOL SubclassWindow(KxWindowI* window);
    BOOL IsSubclassed() const { return m_bSubclassed; }
    KxWindowI* GetWindow() const { return m_pWnd; }

    void SetValue(double value);
    void SetValue(int value);
    void SetValue(UINT value);
    void SetValue(const char* text);
    double GetValue(double* out);
    int GetValue(int* out);
    UINT GetValue(UINT* out);
    KxCString& GetValue(KxCString& out);

    void SetMin(double value);
    void SetMin(int value);
    void SetMin(UINT value);
    void SetMax(double value);
    void SetMax(int value);
    void SetMax(UINT value);

    // Shows the value in the display units.
    void ConvertBetweenUnits();

    static unsigned long GetTypeRateDelayMS() { return m_UserTypingTimeoutMS; }
    // Returns the previous delay.
    static unsigned long SetTypeRateDelayMS(unsigned long ms);
    static unsigned long m_UserTypingTimeoutMS;

    // Window notices (reflected): KX_EN_CHANGE -> OnChange,
    // KX_EN_KILLFOCUS -> OnKillfocus.
    BOOL OnReflect(UINT code) override;
    void OnPaint() override;
    void OnTimer(UINT id) override;

protected:
    BOOL ValidateInput();
    BOOL ValidateInput(KxCString& text);
    void UpdateValue();
    void UpdateValue(double& out);
    void UpdateValue(UINT& out);
    void UpdateValue(int& out);
    void OnChangeUnits();
    void ResetTimer();
    BOOL OnChange();
    BOOL OnKillfocus();

private:
    friend class CSpinEditCtrl;
    // A limit: one value of the control's kind.
    struct LimitC {
        explicit LimitC(const KxMixedDataC& v) : value(v) {}
        virtual ~LimitC() = default;
        KxMixedDataC value;
    };
    KxCString WindowText() const;
    void SetWindowText(const KxCString& text);
    // Tells the operator the input was changed: beep and flash.
    void Complain();
    template <class T> void ClampAndConvert(T& number, bool corrected);
    template <class T> void StoreAndShow(T value);
    template <class T> T ParseAndGet(T* out);
    template <class T> void ParseClampConvert(T& out);

    template <class T> void SetLimit(LimitC& limit, T value);

    LimitC m_Min;
    LimitC m_Max;
    UINT m_nTimerID = 0;
    BOOL m_bSubclassed = FALSE;
    BOOL m_bIgnoreNextChange = FALSE;
    BOOL m_bForwardNextChange = FALSE;
    KxWindowI* m_pWnd = nullptr;
    std::unique_ptr<KxWindowI> m_pOwnedWnd;
};

class CSpinEditCtrl {
public:
    CSpinEditCtrl(CKxEdit& edit, double step);
    CSpinEditCtrl(CKxEdit& edit, UINT step);
    virtual ~CSpinEditCtrl();

    // Attaches to the dialog's spin button (a KxSpinButtonC) of that id.
    BOOL SubclassDlgItem(UINT id, QWidget* parent);

    // One press of an arrow: delta +1 up, -1 down. TRUE: the parent does
    // not see the notice.
    BOOL OnDeltaposSpinValueNotifyReflect(int delta);

protected:
    void SpinValue(double delta);
    void SpinValue(UINT delta);
    void SpinValue(int delta);

private:
    // Steps 1 to 4 of a spin: new = the edit's value + delta, taken when it
    // lies within the limits (or there are none).
    template <class T> void Step(T delta);
    double RealStep() const;
    int IntegerStep() const;

    CKxEdit& m_Edit;
    KxMixedDataC m_Step;
    std::shared_ptr<void> m_pSpinLink; // the Qt side's hold on the spin button
};
