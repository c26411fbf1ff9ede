#pragma once
// PowerEditC: a laser power field of a test page, a line edit run by the
// foundation's typed edit (percent, 0 to 100, 2 decimals). Text that is no
// number is mended as it is typed; a number outside the range is corrected
// to the nearest limit (with the typed edit's beep and flash) once the
// operator stops typing, or when the page takes the value in before that.
// The page's handler then hears of the value taken in.
#include <QLineEdit>
#include <functional>
#include <memory>
#include <string>

#include "KxEdit.h"
#include "KxQtWindow.h"

namespace exposekit {

class PowerEditC : public QLineEdit, private KxControlI {
public:
    static constexpr double kMinPower = 0.0;
    static constexpr double kMaxPower = 100.0;

    explicit PowerEditC(QWidget* parent);
    ~PowerEditC() override;

    // The value taken in from the text (corrected to the range).
    double Value();
    // A value of the program's (no notice to the handler).
    void SetValue(double value);
    using ChangeHandlerT = std::function<void(double value)>;
    void SetChangeHandler(ChangeHandlerT handler) { m_OnChange = std::move(handler); }

private:
    BOOL OnReflect(UINT code) override;
    void OnPaint() override;
    void OnTimer(UINT id) override;

    std::unique_ptr<KxQtWindowC> m_pWindow;
    std::unique_ptr<CKxEdit> m_pEdit;
    ChangeHandlerT m_OnChange;
};

} // namespace exposekit
