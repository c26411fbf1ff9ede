// The laser power field of the exposing pages.
#include "exposekit/PowerEdit.h"

namespace exposekit {

namespace {

// Units code of a percentage shown without conversion, 2 decimals.
constexpr UINT kPercentUnits = 0x400200u;
constexpr UINT kDecimals = 2u;

} // namespace

PowerEditC::PowerEditC(QWidget* parent)
    : QLineEdit(parent),
      m_pWindow(std::make_unique<KxQtWindowC>(this, static_cast<KxControlI*>(this))),
      m_pEdit(std::make_unique<CKxEdit>(0.0, kPercentUnits, 0u, kMinPower, kMaxPower, kDecimals)) {
    (void)m_pEdit->SubclassWindow(m_pWindow.get());
    m_pEdit->SetValue(0.0);
}

PowerEditC::~PowerEditC() {
    // The edit stops its timer through the window: it goes first.
    m_pEdit.reset();
    m_pWindow.reset();
}

double PowerEditC::Value() {
    // Text typed a moment ago (the typing timer still running) is taken in
    // now.
    return m_pEdit->GetValue(static_cast<double*>(nullptr));
}

void PowerEditC::SetValue(double value) {
    m_pEdit->SetValue(value);
}

BOOL PowerEditC::OnReflect(UINT code) {
    if (m_pEdit->OnReflect(code)) return TRUE;
    // The typed edit passes a change on once the value was taken in.
    if (code == KX_EN_CHANGE && m_OnChange)
        m_OnChange(m_pEdit->GetValue(static_cast<double*>(nullptr)));
    return TRUE;
}

void PowerEditC::OnPaint() {
    m_pEdit->OnPaint();
}

void PowerEditC::OnTimer(UINT id) {
    m_pEdit->OnTimer(id);
}

} // namespace exposekit
