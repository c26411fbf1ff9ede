// The shared filter on a real line edit: positions are the edit's UTF-16
// units, a dropped character moves both ends of the selection by the
// positions it took, and an unchanged text is left alone.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QSignalSpy>

#include "editfilter/edit_filter.h"

namespace {

// Keeps digits, as the memory fields of the image viewer do.
std::string Digits(const std::string& text, int& start, int& end) {
    std::string out;
    const int s = start, e = end;
    for (int i = 0; i < static_cast<int>(text.size()); ++i) {
        const char c = text[static_cast<size_t>(i)];
        if (c >= '0' && c <= '9') {
            out += c;
        } else {
            if (i < s) --start;
            if (i < e) --end;
        }
    }
    return out;
}

} // namespace

TEST(EditFilter, PositionBytesHoldOneBytePerUnit) {
    EXPECT_EQ(editfilter::PositionBytes(QString::fromUtf8("a1-.")), "a1-.");
    EXPECT_EQ(editfilter::PositionBytes(QString::fromUtf8("\u00e9\u20ac")), "\x7f\x7f");
    EXPECT_EQ(editfilter::PositionBytes(QString::fromUtf8("1\U0001F600"
                                                          "2")),
              "1\x7f\x7f"
              "2");
}

TEST(EditFilter, SelectionMovesByTheEditsPositions) {
    const struct {
        const char* text;
        int start, end; // a caret when equal
        const char* shown;
        int shownStart, shownEnd;
    } cases[] = {
        {"\u00e91", 2, 2, "1", 1, 1},
        {"1\u20ac2", 3, 3, "12", 2, 2},
        {"1\U0001F600"
         "2",
         4, 4, "12", 2, 2},
        {"\u00e9\u00e9134", 3, 3, "134", 1, 1},
        {"a1\u00e92b3", 1, 6, "123", 0, 3},
        {"12\u00e9345", 3, 6, "12345", 2, 5},
        {"x\u00e9", 1, 1, "", 0, 0},
    };
    QLineEdit edit;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        edit.setText(QString::fromUtf8(c.text));
        if (c.start == c.end)
            edit.setCursorPosition(c.start);
        else
            edit.setSelection(c.start, c.end - c.start);
        editfilter::FilterLineEdit(&edit, Digits);
        EXPECT_EQ(edit.text().toStdString(), c.shown);
        if (c.shownStart == c.shownEnd) {
            EXPECT_FALSE(edit.hasSelectedText());
            EXPECT_EQ(edit.cursorPosition(), c.shownStart);
        } else {
            EXPECT_EQ(edit.selectionStart(), c.shownStart);
            EXPECT_EQ(edit.selectionEnd(), c.shownEnd);
        }
    }
}

TEST(EditFilter, AnUnchangedTextIsLeftAlone) {
    QLineEdit edit("1234");
    edit.setSelection(1, 2);
    QSignalSpy changed(&edit, &QLineEdit::textChanged);
    editfilter::FilterLineEdit(&edit, Digits);
    EXPECT_EQ(changed.count(), 0);
    EXPECT_EQ(edit.selectedText(), "23");
}
