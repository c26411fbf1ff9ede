#pragma once
// The window tests' application: one QApplication for each suite, made
// before its first test and ended after its last, and the wait for a
// view's render to end.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include "main_window.h"

namespace scopetest {

class AppSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "platescope_window_test";
        static char* argv[] = {name, nullptr};
        app_ = new QApplication(argc, argv);
    }
    static void TearDownTestSuite() {
        delete app_;
        app_ = nullptr;
    }
    static inline QApplication* app_ = nullptr;
};

// Waits until the view's render ends, for at most `steps` waits of 5 ms;
// false when it did not.
inline bool WaitRendered(ScopeView* view, int steps) {
    for (int i = 0; i < steps; ++i) {
        QTest::qWait(5);
        if (!view->Rendering()) return true;
    }
    return false;
}

} // namespace scopetest
