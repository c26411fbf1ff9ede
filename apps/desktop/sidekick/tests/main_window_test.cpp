// The helper's hidden main window: its window menu's About entry opens the
// About box with the version.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>

#include "platetest/dialogs.h"
#include "sidekick/main_window.h"

TEST(HelperMainWindow, HiddenWithTheAboutBoxInItsWindowMenu) {
    sidekick::MainWindow main;
    EXPECT_FALSE(main.isVisible());
    EXPECT_EQ(main.windowTitle(), "sidekick");
    EXPECT_FALSE(main.windowIcon().isNull());
    QAction* about = main.AboutCommand();
    // Stops here on null, since the next lines dereference the action.
    ASSERT_TRUE(about);
    EXPECT_EQ(about->text(), "&About sidekick...");
    EXPECT_TRUE(main.actions().contains(about)) << "in the window's menu";

    // Declared outside the block so that what the handler copies out of the box can be checked
    // once the box is gone.
    QString title;
    QStringList texts;
    bool pixmap = false;
    {
        // Set up before trigger(), because the box has to be answered while trigger() runs; the
        // click on OK closes it.
        platetest::ModalAnswer answer([&](QWidget* box) {
            title = box->windowTitle();
            for (QLabel* label : box->findChildren<QLabel*>()) {
                // Labels without text are skipped, so an icon's label adds nothing to texts and
                // the comparison below can demand exactly one entry.
                if (!label->text().isEmpty()) texts << label->text();
                if (!label->pixmap().isNull()) pixmap = true;
            }
            auto* buttons = box->findChild<QDialogButtonBox*>();
            ASSERT_TRUE(buttons);
            buttons->button(QDialogButtonBox::Ok)->click();
        });
        about->trigger();
        EXPECT_TRUE(answer.seen());
    }
    EXPECT_EQ(title, "About sidekick");
    EXPECT_EQ(texts, QStringList{"sidekick Version 1.0.3"});
    EXPECT_TRUE(pixmap) << "the icon";
}
