/*
 * Shows a log in a frame that stacks an editable text pane over a result pane, and loads, saves,
 * searches, prints and re-loads it. Opening decodes the bytes line by line and notes each line's
 * end in its text block, from which saving rebuilds the bytes. A search, over file bytes or the
 * pane's own lines, hands the result pane rows that point into a byte buffer; activating a row
 * sends its line number back to the text pane. Frames on one document share its text, path,
 * recorded file time and frame count, so an edit or re-load in one reaches the others.
 */
#include "panes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QCloseEvent>
#include <QFileDialog>
#include <QFont>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QTextLayout>
#include <QTextOption>
#include <QPageRanges>
#include <QPagedPaintDevice>
#include <QMdiSubWindow>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextDocumentLayout>
#include <QResizeEvent>
#include <QScrollBar>
#include <QTextBlock>
#include <algorithm>
#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "logpad/filters.h"
#include "logpad/settings.h"
#include "platform/atomic_file.h"
#include "platform/notify.h"

namespace logpad_ui {

namespace {

// Read when a frame starts its timer, so a new value reaches a running timer only at its next
// restart.
int g_checkIntervalMs = 2000;

// "/var/log/a.log" gives "a.log"; a path without a slash comes back whole, and one ending in a
// slash gives an empty name.
std::string FileName(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Why a file could not be read, in the system's words.
std::string WhyUnreadable(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::strerror(errno);
    if (S_ISDIR(st.st_mode)) return std::strerror(EISDIR);
    // Opened, a pipe would block until a writer came.
    if (!S_ISREG(st.st_mode)) return "it is not a regular file";
    // stat succeeds on a file the user has no right to read, so only an open brings out that
    // reason.
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return std::strerror(errno);
    std::fclose(f);
    return "it could not be read to its end";
}

// Strictly earlier: equal times give false, so an unchanged file is never reported. Nanoseconds
// count only when the seconds are equal.
bool Earlier(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

QFont ApplicationFont(QColor& colour) {
    const logpad::FontSettings& f = logpad::ApplicationFontSettings();
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // An empty face name keeps the system's fixed-width font.
    if (f.record.faceName[0]) font.setFamily(QString::fromLocal8Bit(f.record.faceName));
    // The size is held in tenths of a point: 95 gives 9.5 points, and zero or less gives 10.
    font.setPointSizeF(f.size > 0 ? f.size / 10.0 : 10.0);
    font.setBold(f.bold);
    font.setItalic(f.italic);
    // Underline and strike-out come from the font record itself.
    font.setUnderline(f.record.underline != 0);
    font.setStrikeOut(f.record.strikeOut != 0);
    // Red is in the lowest byte, then green, then blue: 0xFF8000 gives red 0, green 128, blue 255.
    colour =
        QColor(int(f.colour & 0xFF), int((f.colour >> 8) & 0xFF), int((f.colour >> 16) & 0xFF));
    return font;
}

// Tab stops every 8 characters of the font, as in the logs' own layout.
qreal TabDistance(const QFont& font) {
    return 8 * QFontMetricsF(font).horizontalAdvance(QLatin1Char(' '));
}

// The application's font and colour on a pane, with its tab stops.
void SetPaneFont(QPlainTextEdit* pane) {
    QColor colour;
    pane->setFont(ApplicationFont(colour));
    QPalette p = pane->palette();
    p.setColor(QPalette::Text, colour);
    pane->setPalette(p);
    // Measured from the font the pane now has, so this has to follow setFont.
    pane->setTabStopDistance(TabDistance(pane->font()));
}

// The font goes on as the pane's new start: the caret at 0, nothing to
// undo, nothing modified.
void ApplyFontTo(QPlainTextEdit* pane) {
    SetPaneFont(pane);
    QTextCursor caret = pane->textCursor();
    caret.setPosition(0);
    pane->setTextCursor(caret);
    // Undo history and the modified mark belong to the document, so on a shared text they go for
    // every frame showing it.
    pane->document()->clearUndoRedoStacks();
    pane->document()->setModified(false);
}

} // namespace

// Lays the text out afresh with the printer's metrics and breaks pages between lines. Pages
// outside the chosen ranges are still counted but not drawn, so page numbers stay those of a full
// print; the work stops after the last wanted page.
void PrintText(const QTextDocument* text, const QFont& font, const QColor& colour,
               QPagedPaintDevice* printer) {
    QPainter painter;
    if (!painter.begin(printer)) return;
    painter.setPen(colour);
    const QRectF area(
        QPointF(0, 0),
        printer->pageLayout().paintRectPixels(printer->logicalDpiX()).size().toSizeF());
    // Tied to the printer, so that the font and its metrics are in the printer's resolution and
    // not the screen's.
    const QFont printed(font, printer);
    const QFontMetricsF metrics(printed, printer);
    // At least 1, so that y moves on with each line and page breaks are reached.
    const qreal lineHeight = std::max<qreal>(1, metrics.lineSpacing());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    option.setTabStopDistance(8 * metrics.horizontalAdvance(QLatin1Char(' ')));
    const QPageRanges ranges = printer->pageRanges();
    // Empty ranges mean the whole document, hence no last page.
    const int last = ranges.isEmpty() ? INT_MAX : ranges.lastPage();
    auto wanted = [&ranges](int page) { return ranges.isEmpty() || ranges.contains(page); };
    int page = 1;
    // The painter begins on a fresh sheet, so newPage is called only once something has claimed
    // it. For pages 3 to 4, page 3 goes on that first sheet and only page 4 asks for a new one.
    bool started = wanted(1);
    qreal y = 0;
    for (QTextBlock b = text->begin(); b.isValid() && page <= last; b = b.next()) {
        QTextLayout layout(b.text(), printed, printer);
        layout.setTextOption(option);
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine())
            line.setLineWidth(area.width());
        layout.endLayout();
        for (int i = 0; i < layout.lineCount() && page <= last; ++i) {
            // With a height of 1000 and lines of 300, lines go at 0, 300 and 600; the fourth would
            // end at 1200 and starts a new page. The y > 0 test lets a line taller than the page
            // be drawn at the top instead of leaving a blank page before it.
            if (y > 0 && y + lineHeight > area.height()) {
                ++page;
                y = 0;
                if (page > last) break;
                if (wanted(page)) {
                    if (started) printer->newPage();
                    started = true;
                }
            }
            const QTextLine line = layout.lineAt(i);
            // draw adds the line's own position within its layout, so that is taken off to land
            // exactly at y.
            if (wanted(page)) line.draw(&painter, QPointF(0, y - line.y()));
            y += lineHeight;
        }
    }
    painter.end();
}

// --- text pane ---------------------------------------------------------------

TextPane::TextPane(ChildFrame* frame) : frame_(frame) {
    setLineWrapMode(QPlainTextEdit::NoWrap);
    setWordWrapMode(QTextOption::NoWrap);
    // A dragged thumb moves the text when it is released.
    verticalScrollBar()->setTracking(false);
}

// Counted from 0. With wrapping off a block is one line on screen, so the block at the top left
// corner is the first line shown.
int TextPane::FirstVisibleLine() const {
    return cursorForPosition(QPoint(0, 0)).blockNumber();
}

// index counts from 0; one outside the text does nothing. The whole line is selected, and the view
// is scrolled to leave four lines above it where the text allows.
void TextPane::GoToLine(int index) {
    const QTextBlock block = document()->findBlockByNumber(index);
    if (!block.isValid()) return;
    QTextCursor c(block);
    c.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
    setTextCursor(c);
    // Read after the caret has moved, since setTextCursor may itself scroll the pane.
    const int first = verticalScrollBar()->value();
    const int delta = index - first - 4;
    if (!(first < 4 && delta < -4)) verticalScrollBar()->setValue(first + delta);
}

// --- result pane ---------------------------------------------------------------

ResultPane::ResultPane(ChildFrame* frame) : frame_(frame) {
    setLineWrapMode(QPlainTextEdit::NoWrap);
    setWordWrapMode(QTextOption::NoWrap);
}

// Removing the text is an edit that could be undone; ApplyFontTo then drops the undo history and
// puts on the current font settings.
void ResultPane::ClearResults() {
    selectAll();
    textCursor().removeSelectedText();
    ApplyFontTo(this);
}

// Only appends, so the caller has to clear the pane first. The rows' offsets must refer to the
// bytes in results.source.
void ResultPane::SetResults(Results results) {
    // The lines are added at the end as edits that cannot be undone, a
    // piece at a time, so that no copy of the whole list is ever made.
    QTextDocument* const doc = document();
    const bool undo = doc->isUndoRedoEnabled();
    doc->setUndoRedoEnabled(false);
    QTextCursor end(doc);
    end.movePosition(QTextCursor::End);
    QString piece;
    constexpr qsizetype kPiece = qsizetype(1) << 20;
    const std::string* source = results.source.get();
    for (const logpad::Match& m : results.rows) {
        piece += QString::fromLatin1(logpad::ResultHead(long(m.number)));
        // A line past the bytes searched shows its number only.
        if (source && m.offset <= source->size()) {
            // The length is cut to the bytes left: offset 95 and length 20 in a source of 100
            // bytes give 5 bytes. An offset equal to the size passes the test above and gives
            // empty text.
            const std::u16string shown = logpad::DecodeLine(
                std::string_view(*source).substr(
                    m.offset, std::min<std::size_t>(m.length, source->size() - m.offset)),
                results.encoding);
            piece.append(reinterpret_cast<const QChar*>(shown.data()), qsizetype(shown.size()));
        }
        piece += QChar('\n');
        if (piece.size() >= kPiece) {
            end.insertText(piece);
            piece.clear();
        }
    }
    // The rows and this hold on the source are given up before the last insertion, so they need
    // not take memory beside it.
    results.rows.clear();
    results.source.reset();
    if (!results.summary.empty()) {
        QString summary = QString::fromLocal8Bit(results.summary);
        // Noted before the end is cut off, so that "\r\n" and "\n" both come out as a single '\n',
        // and a summary without a line end gets none.
        const bool ended = summary.endsWith('\n');
        if (summary.endsWith("\r\n"))
            summary.chop(2);
        else if (ended)
            summary.chop(1);
        piece += summary;
        if (ended) piece += QChar('\n');
    }
    if (!piece.isEmpty()) end.insertText(piece);
    doc->setUndoRedoEnabled(undo);
    // Leaves the caret after the last line, which brings the end of the list into view.
    setTextCursor(end);
}

// A block's length counts its separator, so a last block of length 1 is the empty one after a
// final newline and is not a row. "a\nb\n" has three blocks and two rows; an empty pane has none.
// Summary lines count as rows.
int ResultPane::RowCount() const {
    const int blocks = document()->blockCount();
    return document()->lastBlock().length() <= 1 ? blocks - 1 : blocks;
}

QString ResultPane::RowText(int row) const {
    if (row < 0 || row >= RowCount()) return {};
    return document()->findBlockByNumber(row).text();
}

// Qt puts a paragraph separator between selected blocks; plain text needs '\n' there.
QString ResultPane::SelectedText() const {
    QString text = textCursor().selectedText();
    text.replace(QChar::ParagraphSeparator, QChar('\n'));
    return text;
}

// row is the place in the result list, counted from 0, not the line number written in the row.
void ResultPane::ActivateRow(int row) {
    const QTextBlock line = document()->findBlockByNumber(row);
    if (!line.isValid()) return;
    setTextCursor(QTextCursor(line));
    ActivateCaretLine();
}

void ResultPane::ActivateCaretLine() {
    QTextCursor caret = textCursor();
    // A selection over several rows acts on the row where it starts. This also lets the same row
    // be activated again, as the selection left below starts within it.
    caret.setPosition(caret.selectionStart());
    setTextCursor(caret);
    const QTextBlock line = caret.block();
    const QString head = line.text().left(10);
    // A result line is "%08ld: " and the line's text: anything else (the
    // summary) does nothing.
    if (head.size() < 9 || head[8] != QChar(':')) return;
    QTextCursor rest(line);
    // Position 9 is just after the colon, so the selection runs from there to the end and leaves
    // out the number.
    rest.setPosition(line.position() + 9);
    rest.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
    setTextCursor(rest);
    const QByteArray digits = head.left(8).toLatin1();
    // Results number lines from 1 and the text pane from 0: "00000042: " goes to index 41.
    frame_->GoToLine(int(std::atol(digits.constData())) - 1);
}

void ResultPane::mouseDoubleClickEvent(QMouseEvent* event) {
    // The caret goes where the click is; the double click acts on that line
    // in place of selecting a word.
    setTextCursor(cursorForPosition(event->position().toPoint()));
    ActivateCaretLine();
}

// --- splitter ---------------------------------------------------------------------

Splitter::Splitter() : QSplitter(Qt::Vertical) {
    setChildrenCollapsible(true);
    // Only a move of the handle signals this, not setSizes, so the ratio follows the user's
    // choice.
    connect(this, &QSplitter::splitterMoved, this, [this] { Measure(); });
}

// Sizes of 300 and 100 give 0.75. Both zero gives an even split instead of a division by zero.
void Splitter::Measure() {
    const QList<int> s = sizes();
    if (s.size() != 2) return;
    ratio_ = s[0] + s[1] == 0 ? 0.5 : double(s[0]) / double(s[0] + s[1]);
}

// A height of 401 at 0.75 gives 300 and 101. The ratio is kept as it was and not measured again
// from these rounded sizes, so repeated resizing does not make the split drift.
void Splitter::Resize(int height) {
    const double held = ratio_;
    const int first = int(height * held);
    setSizes({first, height - first});
    ratio_ = held;
}

// --- frame and document ---------------------------------------------------------------

LogDocument::LogDocument() : text(new QTextDocument(this)) {
    // QPlainTextEdit accepts only a document with this layout, so it has to be set before any pane
    // takes the text.
    text->setDocumentLayout(new QPlainTextDocumentLayout(text));
}

// A null document makes a new one for this frame. The frame count is tested before this frame is
// added to it, so above zero means that another frame already shows the text.
ChildFrame::ChildFrame(bool checkUpdates, std::shared_ptr<LogDocument> document, QWidget* parent)
    : QWidget(parent), doc_(document ? std::move(document) : std::make_shared<LogDocument>()) {
    splitter_ = new Splitter;
    text_ = new TextPane(this);
    text_->setDocument(doc_->text);
    results_ = new ResultPane(this);
    splitter_->addWidget(text_);
    splitter_->addWidget(results_);
    splitter_->setParent(this);
    // Taken as proportions: two thirds for the text, one third for the results.
    splitter_->setSizes({2, 1});
    if (doc_->frames > 0) {
        // A new window on an open document takes the font without starting
        // the text afresh: its edits, their undo and its modified mark stay.
        SetPaneFont(text_);
        ApplyFontTo(results_);
    } else {
        ApplyFont();
    }
    connect(doc_->text, &QTextDocument::modificationChanged, this, [this] { emit TitleChanged(); });
    connect(doc_.get(), &LogDocument::TitleChanged, this, [this] { emit TitleChanged(); });
    ++doc_->frames;
    checkUpdates_ = checkUpdates;
    if (checkUpdates) {
        connect(&timer_, &QTimer::timeout, this, [this] { CheckForChange(); });
        timer_.start(g_checkIntervalMs);
    }
    // Until now a resize only placed the splitter; from here on it also applies the held ratio.
    created_ = true;
}

ChildFrame::~ChildFrame() {
    timer_.stop();
    // closeEvent reads this count to tell whether a frame is the document's last.
    --doc_->frames;
    // The panes go before the shared text they show may go with this frame.
    delete splitter_;
}

// True means that closing may go on: nothing was modified, the user declined to save, or the save
// worked. Cancel, a dismissed file dialog and a failed save all give false, so the edits stay.
bool ChildFrame::SaveModified() {
    if (!Modified()) return true;
    const int answer = plat::message_box(
        tr("Save changes to %1?").arg(QString::fromLocal8Bit(doc_->title.c_str())).toStdString(),
        "logpad", plat::kMbYesNoCancel | plat::kMbIconWarning);
    if (answer == plat::kIdCancel) return false;
    if (answer != plat::kIdYes) return true;
    std::string path = doc_->path;
    if (path.empty()) {
        const QString chosen = QFileDialog::getSaveFileName(
            this, tr("Save As"), QString::fromLocal8Bit(doc_->title.c_str()));
        if (chosen.isEmpty()) return false;
        path = chosen.toLocal8Bit().toStdString();
    }
    return Save(path);
}

// While another frame shows the document, closing this one loses nothing and asks nothing.
void ChildFrame::closeEvent(QCloseEvent* event) {
    // Edits are never thrown away without a question: the last frame of a
    // modified document asks to save it, and Cancel keeps it open.
    if (doc_->frames <= 1 && !SaveModified()) {
        event->ignore();
        return;
    }
    event->accept();
}

void ChildFrame::SetCheckInterval(int ms) {
    g_checkIntervalMs = ms;
}

void ChildFrame::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // No layout manages the splitter, so it is sized by hand, and before the ratio is applied,
    // because the panes share out the height it has by then.
    splitter_->setGeometry(rect());
    if (created_) splitter_->Resize(event->size().height());
}

void ChildFrame::ApplyFont() {
    ApplyFontTo(text_);
    ApplyFontTo(results_);
}

// The mark is the shared text's, so all frames on a document give the same answer.
bool ChildFrame::Modified() const {
    return text_->document()->isModified();
}

void ChildFrame::GoToLine(int index) {
    text_->GoToLine(index);
}

bool ChildFrame::ReadFile(const std::string& path, std::string& bytes) {
    struct stat st {};
    // Mends a hang: only a regular file is read. A pipe would block the
    // window thread until a writer came, a device such as /dev/zero would be
    // read until memory ran out, and a folder reads as nothing at all.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return logpad::ReadWholeFile(path, bytes);
}

namespace {

// What a block's user state says of the line end that followed it in the
// file.
constexpr int kEndLf = 1;
// A block with neither value, such as Qt's default of -1, gets the document's lineEnd when the
// text is saved.
constexpr int kEndCrLf = 2;

} // namespace

void ChildFrame::SetText(const std::string& bytes) {
    // The end for lines that have none recorded. One "\r\n" anywhere, or no '\n' at all, as in a
    // new document, makes it "\r\n"; it is "\n" only when every line feed stands alone.
    doc_->lineEnd = bytes.find("\r\n") != std::string::npos || bytes.find('\n') == std::string::npos
                        ? "\r\n"
                        : "\n";
    // Each line is shown in the document's encoding and keeps its own line
    // end, so that a save writes back the bytes that were read.
    doc_->encoding = logpad::DetectEncoding(bytes);
    QString shown;
    shown.reserve(qsizetype(bytes.size()));
    std::vector<unsigned char> ends;
    // "a\r\nb" gives "a" with a CRLF end, then "b", where no feed is found and the loop stops. So
    // ends holds one entry fewer than there are lines.
    for (std::size_t at = 0;;) {
        const std::size_t feed = bytes.find('\n', at);
        const std::size_t end = feed == std::string::npos ? bytes.size() : feed;
        // end > at keeps an empty line from looking at a byte before its own start, which for a
        // leading '\n' would lie outside the string.
        const bool crlf = feed != std::string::npos && end > at && bytes[end - 1] == '\r';
        const std::u16string line = logpad::DecodeLine(
            std::string_view(bytes).substr(at, end - at - (crlf ? 1 : 0)), doc_->encoding);
        shown.append(reinterpret_cast<const QChar*>(line.data()), qsizetype(line.size()));
        if (feed == std::string::npos) break;
        shown += QChar('\n');
        ends.push_back(crlf ? kEndCrLf : kEndLf);
        at = feed + 1;
    }
    // The font goes on while the pane is empty: set on a long text, it
    // would lay the whole text out again.
    text_->clear();
    ApplyFont();
    text_->setPlainText(shown);
    std::size_t k = 0;
    for (QTextBlock b = text_->document()->begin(); b.isValid() && k < ends.size(); b = b.next())
        b.setUserState(ends[k++]);
}

std::string ChildFrame::Bytes() const {
    std::string bytes;
    for (QTextBlock b = text_->document()->begin(); b.isValid(); b = b.next()) {
        const QString line = b.text();
        logpad::EncodeLine(
            std::u16string_view(reinterpret_cast<const char16_t*>(line.utf16()), line.size()),
            doc_->encoding, bytes);
        // The last block has no line end after it. A text that ended in a newline has an empty
        // last block, so its final newline is still written.
        if (!b.next().isValid()) break;
        bytes += b.userState() == kEndLf     ? "\n"
                 : b.userState() == kEndCrLf ? "\r\n"
                                             : doc_->lineEnd;
    }
    return bytes;
}

bool ChildFrame::Open(const std::string& path) {
    std::string bytes;
    // A failed read returns before the document is touched, so its text, path and title stay as
    // they were.
    if (!ReadFile(path, bytes)) {
        plat::message_box(tr("Cannot open the file %1: %2.")
                              .arg(QString::fromLocal8Bit(path.c_str()),
                                   QString::fromLocal8Bit(WhyUnreadable(path).c_str()))
                              .toStdString(),
                          "logpad", plat::kMbOk | plat::kMbIconError);
        return false;
    }
    const bool repaired = logpad::RepairLineEndsInPlace(
        bytes,
        [] {
            plat::message_box(tr("Lines containing only carriage return have been detected.\nThese "
                                 "will be modifed with carriage return and line feed.")
                                  .toStdString(),
                              tr("Loading File").toStdString(), plat::kMbOk | plat::kMbIconWarning);
        },
        [] {
            return plat::message_box(
                       tr("Blank lines have been detected. Do you want to remove these?")
                           .toStdString(),
                       tr("Loading File").toStdString(),
                       plat::kMbOkCancel | plat::kMbIconWarning) == plat::kIdOk;
        });
    if (repaired) logpad::RemoveTmpFolder();
    doc_->path = path;
    doc_->title = FileName(path);
    SetText(bytes);
    // Set after SetText, which clears the mark. Repaired text differs from what was read, so it
    // counts as modified.
    text_->document()->setModified(repaired);
    RecordFileTime();
    emit doc_->Loaded();
    emit doc_->TitleChanged();
    return true;
}

void ChildFrame::NewDocument(const std::string& title) {
    // An empty path turns off the check for outside changes and makes SaveModified ask for a file
    // name.
    doc_->path.clear();
    doc_->title = title;
    SetText("");
    text_->document()->setModified(false);
    RecordFileTime();
    emit doc_->TitleChanged();
}

// keepIdentity writes a copy: path, title and modified mark stay, and a failure shows no box,
// leaving the report to the caller. Otherwise the document takes on the new path, and loses its
// modified mark only once the write has worked.
bool ChildFrame::Save(const std::string& path, bool keepIdentity) {
    if (plat::replace_file_contents(path.c_str(), Bytes()) != 0) {
        if (!keepIdentity)
            plat::message_box(tr("Cannot save the file %1.")
                                  .arg(QString::fromLocal8Bit(path.c_str()))
                                  .toStdString(),
                              "logpad", plat::kMbOk | plat::kMbIconError);
        return false;
    }
    if (!keepIdentity) {
        doc_->path = path;
        doc_->title = FileName(path);
        text_->document()->setModified(false);
        emit doc_->TitleChanged();
    }
    RecordFileTime();
    return true;
}

void ChildFrame::RecordFileTime() {
    struct stat st {};
    if (!doc_->path.empty() && ::stat(doc_->path.c_str(), &st) == 0) {
        doc_->fileTime = st.st_mtim;
    } else {
        // With no path, or when stat fails, the present time stands in, and only a file time after
        // it will count as a change.
        clock_gettime(CLOCK_REALTIME, &doc_->fileTime);
    }
}

// On success copy names a file holding the current text, and the caller must pass it to
// RemoveTempCopy. On failure the user has been told and nothing is left to remove.
bool ChildFrame::MakeTempCopy(std::string& copy) {
    copy = logpad::TempFileName();
    QApplication::setOverrideCursor(Qt::WaitCursor);
    const bool saved = !copy.empty() && Save(copy, true);
    QApplication::restoreOverrideCursor();
    if (!saved) {
        // A failed save may have left something under that name; an empty name means that there
        // was no file to begin with.
        if (!copy.empty()) ::unlink(copy.c_str());
        plat::message_box(tr("Failed to create temporary file : %1")
                              .arg(QString::fromLocal8Bit(copy.c_str()))
                              .toStdString(),
                          "logpad", plat::kMbOk | plat::kMbIconError);
        doc_->tempCopy = false;
        logpad::RemoveTmpFolder();
        return false;
    }
    doc_->tempCopy = true;
    return true;
}

void ChildFrame::RemoveTempCopy(const std::string& copy) {
    // Without a copy on record this does nothing, so a second call does no harm.
    if (!doc_->tempCopy) return;
    ::unlink(copy.c_str());
    logpad::RemoveTmpFolder();
    doc_->tempCopy = false;
}

// path, title and modified are as of this call, while the three functions act on the frame when
// they are called, so the frame must outlive the result.
logpad::LogFileSource ChildFrame::Source() {
    logpad::LogFileSource s;
    s.path = doc_->path;
    s.title = doc_->title;
    s.modified = Modified();
    s.makeTempCopy = [this](std::string& copy) { return MakeTempCopy(copy); };
    s.saveCopyTo = [this](const std::string& file) { return Save(file, true); };
    s.removeTempCopy = [this](const std::string& copy) { RemoveTempCopy(copy); };
    return s;
}

void ChildFrame::SearchFile(const std::vector<logpad::Condition>& conditions, unsigned options) {
    ResultPane::Results results;
    results.encoding = doc_->encoding;
    std::string file = doc_->path;
    // Edits are not in the file at path, so modified text is written to a temporary copy and that
    // is searched. The answer is kept because the clean-up below depends on it.
    const bool copied = Modified();
    if (copied && !MakeTempCopy(file)) return;
    auto bytes = std::make_shared<std::string>();
    // After the copy, so that a failure there leaves the earlier results on show. From here on
    // they are gone, even if the read fails.
    ActivateResults();
    // Read through the same regular-file check as an open: a path that has
    // become a pipe or a device since it was loaded would otherwise block
    // the window thread, or fill memory.
    const bool read = ReadFile(file, *bytes);
    // Before the test of read, so that the copy goes on both ways out.
    if (copied) RemoveTempCopy(file);
    if (!read) return;
    // The rows hold offsets into these bytes, so the same buffer is searched and then handed on to
    // the result pane.
    results.source = std::move(bytes);
    QApplication::setOverrideCursor(Qt::WaitCursor);
    results_->ClearResults();
    logpad::Matches m = logpad::SearchBytes(*results.source, conditions, options);
    if (!m.error.empty()) std::fputs(m.error.c_str(), stderr);
    results.rows = std::move(m.matches);
    results.summary = std::move(m.summary);
    results_->SetResults(std::move(results));
    QApplication::restoreOverrideCursor();
}

void ChildFrame::FindInFile(const std::string& text, unsigned options) {
    SearchFile({logpad::BuildCondition("Contains", text, "And")}, options);
}

// Searches the text as it stands in the pane, unsaved edits included, with no file or temporary
// copy.
void ChildFrame::FindInView(const std::string& text, unsigned options) {
    ActivateResults();
    ResultPane::Results results;
    {
        // The pane's lines live in its text document: the matching ones are
        // kept, as UTF-8, for the result pane.
        auto kept = std::make_shared<std::string>();
        long number = 0;
        for (QTextBlock b = text_->document()->begin(); b.isValid(); b = b.next()) {
            ++number;
            // Only the first 2047 characters of a line are searched and shown.
            const std::string line = b.text().left(2047).toStdString();
            if (!logpad::OccursInPaneLine(line, text, options)) continue;
            // The offset is the buffer's size before this line is appended: after "abc" at 0, the
            // next match starts at 3. number counts the lines that do not match too, so it can
            // lead back to the text pane.
            results.rows.push_back(
                {kept->size(), std::uint32_t(number), std::uint32_t(line.size())});
            kept->append(line);
        }
        results.source = std::move(kept);
    }
    results_->SetResults(std::move(results));
}

// Put off until the event loop runs, and dropped if the frame is destroyed first. Empty text
// starts no search.
void ChildFrame::SetAutoSearch(const std::string& text) {
    if (text.empty()) return;
    QTimer::singleShot(
        0, this, [this, text] { FindInView(text, logpad::kMatchCase | logpad::kWholeWords); });
}

void ChildFrame::RunFilter() {
    std::vector<logpad::Condition> conditions;
    switch (logpad::PrepareFilterCommand(conditions)) {
    case logpad::FilterCommand::NoFilter:
        return;
    case logpad::FilterCommand::NotValid:
        plat::message_box(tr("Filter is not Valid").toStdString(), "logpad",
                          plat::kMbOk | plat::kMbIconWarning);
        return;
    case logpad::FilterCommand::Search:
        SearchFile(conditions, logpad::kMatchCase | logpad::kWholeWords);
        return;
    }
}

// Both kinds of search rely on this to empty the pane, as SetResults only appends.
void ChildFrame::ActivateResults() {
    results_->setFocus(Qt::OtherFocusReason);
    results_->ClearResults();
}

bool ChildFrame::ResultsActive() const {
    // The frame's own record of its focused child, which still holds while the focus is elsewhere,
    // such as in another window.
    const QWidget* pane = focusWidget();
    return pane && (pane == results_ || results_->isAncestorOf(pane));
}

void ChildFrame::NextPane(bool previous) {
    QWidget* const panes[] = {text_, results_};
    constexpr int count = int(std::size(panes));
    const QWidget* focus = QApplication::focusWidget();
    // With the focus in neither pane the text pane counts as current, so either direction leads to
    // the results.
    int current = 0;
    for (int i = 0; i < count; ++i)
        if (focus && (focus == panes[i] || panes[i]->isAncestorOf(focus))) current = i;
    // Adding count keeps the remainder from going negative: back from pane 0 is (0 + 2 - 1) % 2,
    // pane 1.
    const int next = previous ? (current + count - 1) % count : (current + 1) % count;
    panes[next]->setFocus(previous ? Qt::BacktabFocusReason : Qt::TabFocusReason);
}

void ChildFrame::CheckForChange() {
    // The box below lets events through while it is open, so the flag keeps a second check from
    // starting on top of it.
    if (doc_->path.empty() || checkRunning_) return;
    checkRunning_ = true;
    struct stat st {};
    if (::stat(doc_->path.c_str(), &st) == 0 && Earlier(doc_->fileTime, st.st_mtim)) {
        // Recorded before the question, so that one change is asked about once: not again after
        // Cancel, nor by another frame on the same document.
        doc_->fileTime = st.st_mtim;
        timer_.stop();
        const int answer = plat::message_box(
            tr("The content of %1 has changed.\nDo you wish to re-load this file?")
                .arg(QString::fromLocal8Bit(doc_->title.c_str()))
                .toStdString(),
            "logpad", plat::kMbOkCancel | plat::kMbTaskModal);
        if (answer == plat::kIdOk && Open(doc_->path)) {
            // The frame is brought forward only when its parent is a window of the
            // multiple-document area.
            if (auto* sub = qobject_cast<QMdiSubWindow*>(parentWidget())) {
                sub->raise();
                sub->setFocus();
            }
        }
        if (checkUpdates_) timer_.start(g_checkIntervalMs);
    }
    checkRunning_ = false;
}

} // namespace logpad_ui
