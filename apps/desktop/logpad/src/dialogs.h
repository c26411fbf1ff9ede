#pragma once
// The log viewer's dialogs. Each shows what logpadcore decides and writes
// the settings on OK only; tests reach the controls through the accessors.
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFontDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "logpad/compress.h"
#include "logpad/settings.h"

namespace logpad_ui {

// "FIND": one text and the two options; OK puts the text in front of the
// Current search strings.
class FindDialog : public QDialog {
    Q_OBJECT
public:
    FindDialog(const std::string& handed, unsigned options, QWidget* parent = nullptr);
    QComboBox* TextBox() const { return text_; }
    QCheckBox* WholeWords() const { return whole_; }
    QCheckBox* MatchCase() const { return case_; }
    std::string Chosen() const { return chosen_; }
    unsigned Options() const { return options_; }
    void accept() override;

private:
    QComboBox* text_;
    QCheckBox* whole_;
    QCheckBox* case_;
    std::string chosen_;
    unsigned options_ = 0;
};

// "Search Strings": the Current (left) and Default (right) lists.
class SearchStringsDialog : public QDialog {
    Q_OBJECT
public:
    explicit SearchStringsDialog(QWidget* parent = nullptr);
    QListWidget* Current() const { return current_; }
    QListWidget* Defaults() const { return defaults_; }
    QLineEdit* Edit() const { return edit_; }
    QPushButton* AddBoth() const { return addBoth_; }
    QPushButton* AddRight() const { return addRight_; }
    QPushButton* AddLeft() const { return addLeft_; }
    QPushButton* DeleteLeft() const { return deleteLeft_; }
    QPushButton* DeleteRight() const { return deleteRight_; }
    // The focus rules: which of the buttons show.
    void FocusOnCurrent();
    void FocusOnDefaults();
    void FocusOnEdit();
    void accept() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void Add(QListWidget* list, const QString& text);
    QListWidget* current_;
    QListWidget* defaults_;
    QLineEdit* edit_;
    QPushButton* addBoth_;
    QPushButton* addRight_;
    QPushButton* addLeft_;
    QPushButton* deleteLeft_;
    QPushButton* deleteRight_;
};

// One filter: name, "Auto" and five rows.
class FilterPage : public QWidget {
    Q_OBJECT
public:
    explicit FilterPage(int index, QWidget* parent = nullptr);
    QLineEdit* Name() const { return name_; }
    QCheckBox* Auto() const { return auto_; }
    QComboBox* Operator(int row) const { return ops_[row]; }
    QComboBox* Text(int row) const { return texts_[row]; }
    QComboBox* Combine(int row) const { return combines_[row]; } // rows 0-3
    logpad::FilterSection Read() const;
    void UpdateRows();
    void UpdateAutoName();
    void Apply(); // the page's OK

private:
    int index_;
    QLineEdit* name_;
    QCheckBox* auto_;
    std::array<QComboBox*, logpad::kFilterRows> ops_{};
    std::array<QComboBox*, logpad::kFilterRows> texts_{};
    std::array<QComboBox*, logpad::kFilterRows - 1> combines_{};
    std::array<QLabel*, logpad::kFilterRows> labels_{};
    QString typedName_;
    bool keptTyped_ = false;
};

class FiltersDialog : public QDialog {
    Q_OBJECT
public:
    explicit FiltersDialog(QWidget* parent = nullptr);
    FilterPage* Page(int i) const { return pages_[i]; }
    QTabWidget* Tabs() const { return tabs_; }
    void accept() override;

signals:
    void FiltersChanged();

private:
    QTabWidget* tabs_;
    std::array<FilterPage*, logpad::kFilterCount> pages_{};
    std::array<bool, logpad::kFilterCount> shown_{};
};

class MailConfigDialog : public QDialog {
    Q_OBJECT
public:
    explicit MailConfigDialog(QWidget* parent = nullptr);
    QLineEdit* Recipient() const { return recipient_; }
    QLineEdit* Address() const { return address_; }
    QLineEdit* Subject() const { return subject_; }
    QCheckBox* AutoSend() const { return autoSend_; }
    QCheckBox* Compress() const { return compress_; }
    QCheckBox* BugReport() const { return bugReport_; }
    void LoadDefaults();
    void accept() override;

private:
    void Show(const logpad::MailSettings& m);
    QLineEdit* recipient_;
    QLineEdit* address_;
    QLineEdit* subject_;
    QCheckBox* autoSend_;
    QCheckBox* compress_;
    QCheckBox* bugReport_;
};

class BugReportDialog : public QDialog {
    Q_OBJECT
public:
    explicit BugReportDialog(QWidget* parent = nullptr);
    QLineEdit* ServiceRef() const { return serviceRef_; }
    QLineEdit* Name() const { return name_; }
    QLineEdit* Installation() const { return installation_; }
    QLineEdit* Contact() const { return contact_; }
    QPlainTextEdit* Description() const { return description_; }
    const std::string& Report() const { return report_; }
    void accept() override;

private:
    QLabel* date_;
    QLineEdit* serviceRef_;
    QLineEdit* name_;
    QLineEdit* installation_;
    QLineEdit* contact_;
    QPlainTextEdit* description_;
    std::string report_;
};

// The font dialog with the text colour beside the face, style and size
// (the standard sixteen colours); it opens with black.
class FontDialog : public QDialog {
    Q_OBJECT
public:
    FontDialog(const QFont& initial, QWidget* parent = nullptr);
    QFontDialog* Fonts() const { return fonts_; }
    QComboBox* Colours() const { return colours_; }
    QFont ChosenFont() const;
    // The chosen colour as the profile stores it (0x00BBGGRR).
    uint32_t ChosenColour() const;

private:
    QFontDialog* fonts_;
    QComboBox* colours_;
};

// "Logpad Configuration": temporary folder, compressor, and the way to the
// font, filter and mail settings.
class ConfigDialog : public QDialog {
    Q_OBJECT
public:
    explicit ConfigDialog(QWidget* parent = nullptr);
    QLineEdit* TmpDir() const { return tmp_; }
    QLineEdit* Exe() const { return exe_; }
    QLineEdit* Cmd() const { return cmd_; }
    QLineEdit* Archive() const { return archive_; }
    void accept() override;

signals:
    void FontRequested();
    void FiltersChanged();

private:
    QLineEdit* tmp_;
    QLineEdit* exe_;
    QLineEdit* cmd_;
    QLineEdit* archive_;
};

} // namespace logpad_ui
