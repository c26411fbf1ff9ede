// A test page plug-in for the base library's tests: one pass reports a
// status with a text and half progress.
#include "rigbench/Rigbench.h"

namespace {

class CProbePage : public CComponentTest {
public:
    explicit CProbePage(QWidget* parent) : CComponentTest(4242, "Probe", parent) {
        SetString(100, "Probe status");
    }
    ~CProbePage() override { (void)StopTest(); }

    KxErrors::KxErrorT DoRunTest() override {
        Status(100, "text from the probe");
        Progress(50);
        return KxErrors::e_NoError;
    }
};

} // namespace

RIGBENCH_DECLARE_TEST(CProbePage)
