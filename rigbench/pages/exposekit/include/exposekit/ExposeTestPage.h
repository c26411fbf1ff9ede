#pragma once
// The test page side of the exposures: a CComponentTest that is also the
// ExposePageI (or a page interface derived from it) of its run. Reports go
// to the host with the page's string (formatted with the text when the
// string takes one); the test's end event and waits are the test thread's.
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
        CComponentTest::Status(id, Text(id, text).c_str());
    }
    void AlertStatus(unsigned id, const char* text = nullptr) override {
        CComponentTest::AlertStatus(id, Text(id, text).c_str());
    }
    void ErrorStatus(unsigned id, const char* text = nullptr) override {
        CComponentTest::ErrorStatus(id, Text(id, text).c_str());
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

    // The string of the page, with the text put in when the string takes one.
    std::string Text(unsigned id, const char* text) {
        const std::string format = PageString(id);
        if (!text) return format;
        if (format.find("%s") == std::string::npos) return format.empty() ? text : format;
        std::string out = format;
        out.replace(out.find("%s"), 2, text);
        return out;
    }
};

} // namespace exposekit
