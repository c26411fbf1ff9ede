#pragma once
// The document windows of the log viewer: each open log is a ChildFrame
// holding a splitter with the text pane above and the result pane below.
// The frame is also the document: it loads and saves the file, keeps its
// last write time and makes the temporary copies that searches, the
// compressor and the mail need while the text holds unsaved edits.
#include <QPlainTextEdit>
#include <QSplitter>
#include <QTextDocument>
#include <QTimer>
#include <QWidget>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "logpad/compress.h"
#include "logpad/document_text.h"

namespace logpad_ui {

class ChildFrame;

// Prints a text wrapped to the printer's page in `font` and `colour`: only
// the pages the printer asks for are drawn, and only the lines up to the
// last of them are laid out, so a log of any size prints without a copy of
// its text. Tab stops every 8 characters, as on the screen.
void PrintText(const QTextDocument* text, const QFont& font, const QColor& colour,
               QPagedPaintDevice* printer);

// What every frame of one document shares: the text, the file it came from
// and when that file was last written (New Window shows one document in
// several frames).
class LogDocument : public QObject {
    Q_OBJECT
public:
    LogDocument();
    QTextDocument* text;
    std::string path;
    std::string title;
    // The line end of lines typed in; every loaded line keeps its own.
    std::string lineEnd = "\r\n";
    logpad::TextEncoding encoding = logpad::TextEncoding::kUtf8;

    timespec fileTime{};
    bool tempCopy = false;
    // The frames that show this document (New Window adds more).
    int frames = 0;

signals:
    void TitleChanged();
    void Loaded();
};

// The text pane: never wraps, watches its file, answers the automatic
// search of the command line and moves to a line of a result.
class TextPane : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit TextPane(ChildFrame* frame);
    // Selects line `index` and scrolls it to the fifth visible line.
    void GoToLine(int index);
    // The first visible line.
    int FirstVisibleLine() const;

private:
    ChildFrame* frame_;
};

// The result pane: the numbered lines of every search, in an edit pane like
// the text pane (typing, Cut, Paste, Undo and selections work in it). A
// double click on a result line selects that line's text after its number
// and shows its line in the text pane.
class ResultPane : public QPlainTextEdit {
    Q_OBJECT
public:
    struct Results {
        std::shared_ptr<const std::string> source;
        logpad::TextEncoding encoding = logpad::TextEncoding::kUtf8;
        std::deque<logpad::Match> rows;
        std::string summary; // the summary line, with its line end when it has one
    };

    explicit ResultPane(ChildFrame* frame);
    // Selects the whole text, deletes it, then puts the font on.
    void ClearResults();
    // Adds the numbered lines of `results`, then the summary, at the end of
    // the pane: each line ends with a line feed (the summary only when it
    // has its line end). The lines are read from the bytes searched.
    void SetResults(Results results);
    // Lines shown: every line of the pane but the empty one after the last
    // line feed.
    int RowCount() const;
    QString RowText(int row) const;
    bool IsEmpty() const { return document()->isEmpty(); }
    // What a double click on line `row` does: on a result line, selects its
    // text after the number and the colon and shows its line in the text
    // pane; any other line does nothing.
    void ActivateRow(int row);
    // The line of the caret.
    int SelectedRow() const { return textCursor().blockNumber(); }
    // The selected text.
    QString SelectedText() const;

protected:
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    void ActivateCaretLine();

    ChildFrame* frame_;
};

// Keeps the text pane's share of the height when the frame is resized.
class Splitter : public QSplitter {
    Q_OBJECT
public:
    Splitter();
    double Ratio() const { return ratio_; }
    void Resize(int height);

private:
    void Measure();
    double ratio_ = 2.0 / 3.0; // the text pane's share
};

class ChildFrame : public QWidget {
    Q_OBJECT
public:
    // A new document, or with `document` another frame on that one.
    explicit ChildFrame(bool checkUpdates, std::shared_ptr<LogDocument> document = nullptr,
                        QWidget* parent = nullptr);
    ~ChildFrame() override;

    // Loads the file with its line-end repair; false (box shown, the text
    // stays as it was) when it cannot be read. Every file, of any size, goes
    // into the text pane.
    bool Open(const std::string& path);
    // Shows line `index` in the text pane.
    void GoToLine(int index);
    // Writes the text; false (box shown) on failure. `keepIdentity` leaves
    // the path, title and modified flag as they were (temporary copies).
    bool Save(const std::string& path, bool keepIdentity = false);
    void NewDocument(const std::string& title);

    // Asks whether to save a modified document before it closes ("Save
    // changes to ...?"): Yes saves it (through Save As when it has no path),
    // No lets the edits go; false for Cancel or a save that did not happen.
    bool SaveModified();

    const std::string& Path() const { return doc_->path; }
    const std::string& Title() const { return doc_->title; }
    std::shared_ptr<LogDocument> Document() const { return doc_; }
    bool Modified() const;

    // Temporary copies of unsaved text (searches, compressor).
    bool MakeTempCopy(std::string& copy);
    void RemoveTempCopy(const std::string& copy);
    logpad::LogFileSource Source();

    // Commands.
    void FindInFile(const std::string& text, unsigned options);
    void FindInView(const std::string& text, unsigned options);
    void SearchFile(const std::vector<logpad::Condition>& conditions, unsigned options);
    void RunFilter();
    // Every search starts here: the result pane becomes the active pane,
    // emptied.
    void ActivateResults();
    // The result pane is the pane of this frame that has (or last had) the
    // focus; the edit commands act on it then, else on the text pane.
    bool ResultsActive() const;
    // F6 and Shift+F6: the focus to the next (previous) pane of this frame,
    // from the pane that has it (the text pane when neither has).
    void NextPane(bool previous);
    void SetAutoSearch(const std::string& text);

    // The change check, run by the timer (tests call it directly).
    void CheckForChange();
    static void SetCheckInterval(int ms);

    void ApplyFont();

    TextPane* Text() const { return text_; }
    ResultPane* Results() const { return results_; }
    Splitter* SplitterWidget() const { return splitter_; }

signals:
    void TitleChanged();

protected:
    void resizeEvent(QResizeEvent* event) override;
    // The last frame of a modified document asks before it closes.
    void closeEvent(QCloseEvent* event) override;

private:
    void RecordFileTime();
    // Reads the file; false when it cannot be read or is not a regular file.
    bool ReadFile(const std::string& path, std::string& bytes);
    void SetText(const std::string& bytes);
    // The text as the bytes a save writes.
    std::string Bytes() const;

    Splitter* splitter_;
    TextPane* text_;
    ResultPane* results_;
    QTimer timer_;
    std::shared_ptr<LogDocument> doc_;
    bool checkRunning_ = false;
    bool checkUpdates_ = false;
    bool created_ = false;
};

} // namespace logpad_ui
