#pragma once
// Driving a main window's menus from a test (Qt Widgets and Qt Test; header
// only, for test programs that link both).
#include <gtest/gtest.h>

#include <QAction>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QStatusBar>
#include <QTest>

#include "platetest/dialogs.h"

namespace platetest {

// Opens the menu bar's `menu` with a click, as a user opens it, rests the
// pointer on `command` and expects `prompt` in the window's status bar
// within a few seconds; the menu is closed again. Call it through
// ASSERT_NO_FATAL_FAILURE.
inline void ExpectMenuPrompt(QMainWindow* window, const QString& menu, QAction* command,
                             const QString& prompt) {
    QAction* entry = nullptr;
    for (QAction* m : window->menuBar()->actions())
        if (m->text() == menu) entry = m;
    ASSERT_TRUE(entry && entry->menu()) << menu.toStdString();
    ASSERT_TRUE(command);
    QMenu* opened = entry->menu();
    window->statusBar()->clearMessage();
    QTest::mouseClick(window->menuBar(), Qt::LeftButton, {},
                      window->menuBar()->actionGeometry(entry).center());
    ASSERT_TRUE(WaitFor([&] { return opened->isVisible(); }, 5000));
    QTest::mouseMove(opened, opened->actionGeometry(command).center());
    EXPECT_TRUE(WaitFor([&] { return window->statusBar()->currentMessage() == prompt; }, 5000))
        << window->statusBar()->currentMessage().toStdString();
    opened->hide();
}

} // namespace platetest
