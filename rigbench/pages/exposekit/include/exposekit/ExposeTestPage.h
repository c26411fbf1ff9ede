#pragma once
// The test page side of the exposures: a CComponentTest that is also the
// ExposePageI (or a page interface derived from it) of its run. Reports go
// to the host as the string's id and the text that came with it (the host
// shows the page's string with the text); the test's end event and waits
// are the test thread's.
#include <cstdio>
#include <string>

#include "KxLogStream.h"
#include "exposekit/ImagerExposure.h"
#include "rigbench/ComponentTest.h"

namespace exposekit {

template <class PageInterface> class ExposeTestPageT : public CComponentTest, public PageInterface {
public:
    ExposeTestPageT(UINT dialogId, const char* name, QWidget* parent)
        : CComponentTest(dialogId, name, parent, true, 0xFFFFFFFFul) {}

    void Status(unsigned id, const char* text = nullptr) override {
        CComponentTest::Status(id, text);
    }
    void AlertStatus(unsigned id, const char* text = nullptr) override {
        CComponentTest::AlertStatus(id, text);
    }
    void ErrorStatus(unsigned id, const char* text = nullptr) override {
        CComponentTest::ErrorStatus(id, text);
    }
    void Progress(int percent) override { CComponentTest::Progress(percent); }
    void EndTest() override { (void)NotifyEnd(); }
    bool IsTestEnded() override { return IsEndEventSignalled(); }
    unsigned long WaitOnTest(plat::Waitable* object, unsigned long ms) override {
        return WaitForSingleObject(object, ms);
    }
    void Log(unsigned level, const char* kind, const char* where,
             const std::string& text) override {
        LogLine(level, kind, where, text.c_str());
    }
    unsigned GetDebugLevel() override { return KxLogStreamC::GetDebugLevel(); }
    const char* GetTestName() override { return CComponentTest::GetTestName(); }

protected:
    // The English text of one of the page's strings ("" when unknown).
    virtual const char* PageString(unsigned id) = 0;
};

} // namespace exposekit
