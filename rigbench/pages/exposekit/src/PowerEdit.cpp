// The laser power field of the exposing pages.
#include "exposekit/PowerEdit.h"

#include <cstdio>
#include <cstdlib>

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

std::string PowerEditC::OutOfRangeText() const {
    const std::string typed = text().trimmed().toStdString();
    char* end = nullptr;
    const double number = std::strtod(typed.c_str(), &end);
    const bool isNumber = !typed.empty() && end && *end == '\0';
    return isNumber && (number < kMinPower || number > kMaxPower) ? typed : std::string();
}

double PowerEditC::Value() {
    // Text typed a moment ago (the typing timer still running) is taken in
    // now; a correction of it is reported as the timer would have.
    const std::string refused = OutOfRangeText();
    const double value = m_pEdit->GetValue(static_cast<double*>(nullptr));
    if (!refused.empty() && m_OnChange) m_OnChange(value, refused);
    return value;
}

void PowerEditC::SetValue(double value) {
    m_pEdit->SetValue(value);
}

std::string PowerEditC::CorrectionText(const char* which, const std::string& refused,
                                       double value) {
    char text[160];
    std::snprintf(text, sizeof text, "%s %s %% was changed to %.2f %%", which, refused.c_str(),
                  value);
    return text;
}

BOOL PowerEditC::OnReflect(UINT code) {
    if (m_pEdit->OnReflect(code)) return TRUE;
    // The typed edit passes a change on once the value was taken in.
    if (code == KX_EN_CHANGE && m_OnChange) {
        const std::string refused = std::move(m_Refused);
        m_Refused.clear();
        m_OnChange(m_pEdit->GetValue(static_cast<double*>(nullptr)), refused);
    }
    return TRUE;
}

void PowerEditC::OnPaint() {
    m_pEdit->OnPaint();
}

void PowerEditC::OnTimer(UINT id) {
    // The text as typed, to tell the operator what was refused.
    std::string refused = OutOfRangeText();
    m_pEdit->OnTimer(id);
    if (!refused.empty()) m_Refused = std::move(refused);
}

} // namespace exposekit
