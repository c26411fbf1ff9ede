#pragma once
// The requeue configuration's dialogs: the main dialog, Preferences, the
// setup of barcode and imager queues, Add queues and About. Each control's
// object name is its number, so that tests find it. The rules live in
// requeuecfg_core; these classes show them and forward input.
#include <QDialog>
#include <QIcon>
#include <functional>
#include <string>
#include <vector>

#include "requeuecfg/requeue.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QRadioButton;
class QScrollBar;

// The program's icon, drawn at the small and the big window icon's sizes
// (16 and 32 pixels): barcode bars on a label with a turning arrow.
QIcon RequeueIcon();

// Runs the filter of a numeric edit on its current text.
void FilterNumericEdit(QLineEdit* edit, bool allow_point, bool allow_minus);

class CPreferencesDlg : public QDialog {
    Q_OBJECT
public:
    explicit CPreferencesDlg(QWidget* parent = nullptr);
    // Fills the controls from the values.
    void Fill();
    void accept() override;

    bool stitch = false;
    int series = 0;
    int units = 0;
    double margins[4] = {0, 0, 0, 0};
    int expiry = 28;

private:
    void OnUnitsChanged(int index);

    QComboBox* units_;
    QLineEdit* margins_[4];
    QLabel* labels_[4];
    QComboBox* series_;
    QCheckBox* stitch_;
    QLineEdit* expiry_;
};

class CAddQueuesDlg : public QDialog {
    Q_OBJECT
public:
    CAddQueuesDlg(const std::vector<std::string>& available, std::vector<std::string>& chosen,
                  QWidget* parent = nullptr);
    void accept() override;

private:
    QListWidget* list_;
    std::vector<std::string>& chosen_;
};

class CSetupDlg : public QDialog {
    Q_OBJECT
public:
    CSetupDlg(rqc::Requeue& state, QWidget* parent = nullptr);
    void accept() override;
    void OnAdd();
    void OnRemove();

    // Runs the Add queues dialog; true on OK. Tests replace it.
    std::function<bool(CAddQueuesDlg&)> runAdd = [](CAddQueuesDlg& d) {
        return d.exec() == QDialog::Accepted;
    };

private:
    void UpdateRemove();

    rqc::Requeue& state_;
    QListWidget* list_;
    QPushButton* remove_;
    QComboBox* imager_;
};

class CRequeuecfgDlg : public QDialog {
    Q_OBJECT
public:
    CRequeuecfgDlg(rqc::Requeue& state, QWidget* parent = nullptr);
    // The dialog start; false when the operator cancelled at the running
    // check (the program then ends).
    bool Init(const std::string& command_line);
    void accept() override;

    void ShowQueueSettings(int i);
    void StoreQueueSettings(int i);
    void UpdateEnabledState();
    void SetUnits(int units);
    void OnPreferences();
    void OnSetup();
    void OnAbout();
    int selection() const { return selection_; }

    // Run the Preferences and setup dialogs; true on OK. Tests replace them.
    std::function<bool(CPreferencesDlg&)> runPreferences = [](CPreferencesDlg& d) {
        return d.exec() == QDialog::Accepted;
    };
    std::function<bool(CSetupDlg&)> runSetup = [](CSetupDlg& d) {
        return d.exec() == QDialog::Accepted;
    };

private:
    void ResetControls();
    void OnRadio(QRadioButton* clicked, QRadioButton* partner);

    rqc::Requeue& state_;
    int selection_ = -1;
    QComboBox* name_;
    QCheckBox* add_;
    QLineEdit* x_;
    QLineEdit* y_;
    QLabel* xUnit_;
    QLabel* yUnit_;
    QRadioButton* fromLeft_;
    QRadioButton* fromRight_;
    QRadioButton* fromTop_;
    QRadioButton* fromBottom_;
    QLineEdit* slots_;
    QScrollBar* slotsUpDown_;
    QComboBox* rotation_;
    QCheckBox* negative_;
};
