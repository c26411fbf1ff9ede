/*
 * Lets a byte-wise filter work on a QLineEdit: the text is flattened to one byte per position,
 * filtered, and written back with its selection only if it changed.
 */
#include "editfilter/edit_filter.h"

#include <QLineEdit>
#include <QString>

namespace editfilter {

std::string PositionBytes(const QString& text) {
    std::string bytes;
    bytes.reserve(static_cast<size_t>(text.size()));
    for (const QChar ch : text)
        bytes += ch.unicode() < 0x80 ? static_cast<char>(ch.unicode()) : kOtherCharacter;
    return bytes;
}

void FilterLineEdit(QLineEdit* edit, const TextFilter& filter) {
    const std::string text = PositionBytes(edit->text());
    int start = edit->hasSelectedText() ? edit->selectionStart() : edit->cursorPosition();
    int end = edit->hasSelectedText() ? edit->selectionEnd() : edit->cursorPosition();
    const std::string result = filter(text, start, end);
    if (result == text) return;
    // Latin-1 turns each byte into one UTF-16 unit, so start and end still fit. setText clears the
    // selection, so it is restored afterwards.
    edit->setText(QString::fromLatin1(result.data(), static_cast<qsizetype>(result.size())));
    if (start == end)
        edit->setCursorPosition(end);
    else
        edit->setSelection(start, end - start);
}

} // namespace editfilter
