#pragma once
// The editor's preferences and user dialogs. Each shows one form of
// spoolcfg/forms.h: the fields are filled from it when the dialog opens and
// written back to it on OK, where the form's checks decide whether the
// dialog closes.
#include <QDialog>
#include <initializer_list>
#include <memory>
#include <string>

#include "spoolcfg/forms.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QRadioButton;

namespace spoolcfg_ui {

// An edit whose number a form checks on OK, and the form's text for it.
struct CheckedField {
    QLineEdit* edit;
    const std::string* text;
};

// After OK ran a form's numeric field checks (every dialog of the editor
// that reads numbers calls this): each edit shows the text its check left
// there (the number as read, the old value put back after Yes, or what was
// typed after No), and the edit at `failed` (an index into `fields`; -1
// when none failed) takes the focus with its whole text selected.
void ShowCheckedFields(std::initializer_list<CheckedField> fields, int failed);

// General Preferences ("Globals_Dlg"): re-reads the file on opening and
// writes it on OK.
class GeneralPrefsDialog : public QDialog {
public:
    GeneralPrefsDialog(spoolcfg::DataSet& data, QWidget* parent = nullptr);

    QLineEdit* settleField() const { return settle_; }
    QLineEdit* maxLogField() const { return maxLog_; }
    QLineEdit* minLogField() const { return minLog_; }
    QLineEdit* recipientsField() const { return recipients_; }
    QLineEdit* plateSearchField() const { return plateSearch_; }
    QLineEdit* portField() const { return port_; }
    QCheckBox* honourSubdirsBox() const { return honour_; }
    QLabel* ripLabel() const { return rip_; }
    spoolcfg::GeneralPrefsForm& form() { return form_; }

    void accept() override;
    // "Change...": the File Naming Convention dialog, then the RIP line.
    void changeNaming();

private:
    void fill();
    void browse();

    spoolcfg::DataSet& data_;
    spoolcfg::GeneralPrefsForm form_;
    QLineEdit* settle_;
    QLineEdit* maxLog_;
    QLineEdit* minLog_;
    QLineEdit* recipients_;
    QLineEdit* plateSearch_;
    QLineEdit* port_;
    QCheckBox* honour_;
    QLabel* rip_;
};

// File Naming Convention ("JobNames_Dlg"): stores the masks in the settings
// record on OK.
class JobNamesDialog : public QDialog {
public:
    JobNamesDialog(spoolcfg::SpoolerGlobals& globals, const std::string& caption,
                   QWidget* parent = nullptr);

    QRadioButton* automaticButton() const { return automatic_; }
    QRadioButton* manualButton() const { return manual_; }
    QComboBox* ripCombo() const { return combo_; }
    QLineEdit* jobMaskField() const { return jobMask_; }
    QLineEdit* colourMaskField() const { return colourMask_; }

    void accept() override;

private:
    void updateMode();

    spoolcfg::JobNamesForm form_;
    QRadioButton* automatic_;
    QRadioButton* manual_;
    QComboBox* combo_;
    QLineEdit* jobMask_;
    QLineEdit* colourMask_;
};

// Administration: the user list and "Require Ostrel user login".
class AdministrationDialog : public QDialog {
public:
    AdministrationDialog(spoolcfg::DataSet& data, QWidget* parent = nullptr);

    QListWidget* userList() const { return list_; }
    QCheckBox* requireLoginBox() const { return require_; }
    spoolcfg::AdministrationForm& form() { return form_; }

    void addUser();
    void editUser();
    void deleteUsers();
    void accept() override;

private:
    void refresh();

    spoolcfg::AdministrationForm form_;
    QListWidget* list_;
    QCheckBox* require_;
};

// User: "Add user" or "Edit user".
class UserDialog : public QDialog {
public:
    UserDialog(std::vector<spool::UserEntry>& users, int index, QWidget* parent = nullptr);

    QLineEdit* nameField() const { return name_; }
    QLineEdit* passwordField() const { return password_; }
    QLineEdit* confirmField() const { return confirm_; }

    void accept() override;

private:
    spoolcfg::UserForm form_;
    QLineEdit* name_;
    QLineEdit* password_;
    QLineEdit* confirm_;
};

} // namespace spoolcfg_ui
