#pragma once
// A character filter run on a line edit at each change of its text, with the
// selection kept: the edit counts positions in UTF-16 units, so the filter
// sees one byte for each of them, and a dropped character moves the
// selection by the positions it took, however many bytes its UTF-8 form has.
#include <functional>
#include <string>

class QLineEdit;
class QString;

namespace editfilter {

// Drops what the edit does not allow from `text` and moves the selection
// [start, end) left by the characters dropped before each of its ends.
// `text` holds one byte per position of the edit: a character outside
// ASCII stands as kOtherCharacter, which a filter drops.
using TextFilter = std::function<std::string(const std::string& text, int& start, int& end)>;

inline constexpr char kOtherCharacter = '\x7f';

// The edit's text with one byte per position: ASCII as it is, any other
// UTF-16 unit (either half of a surrogate pair too) as kOtherCharacter.
std::string PositionBytes(const QString& text);

// Runs `filter` on the edit's text and selection (the caret when nothing is
// selected). An unchanged text is not touched, so that the filter, run again
// by the change it makes, ends. Otherwise the edit gets the result and the
// moved selection, or the moved caret, and scrolls to it.
void FilterLineEdit(QLineEdit* edit, const TextFilter& filter);

} // namespace editfilter
