/*
 * Builds the general preferences and file naming dialogs and carries text between their widgets
 * and the forms that hold and check the values. Each constructor creates and connects the widgets
 * and then shows what the form holds; accept() copies the widgets back into the form, lets the
 * form check and store them, and closes the dialog when that succeeds. The preferences dialog
 * opens the naming dialog on the settings record in its own data set and afterwards asks its form
 * for the RIP line again. Programmatic changes to an edit don't count as typing, which several of
 * the connections rely on.
 */
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QSpinBox>
#include <QVBoxLayout>

#include "platform/notify.h"
#include "spoolcfg_ui/dialogs.h"

namespace spoolcfg_ui {
namespace {

// Qt takes the std::string as UTF-8, and S below turns text back into UTF-8, so valid text
// survives the way to the widget and back.
QString Q(const std::string& text) {
    return QString::fromStdString(text);
}

std::string S(const QString& text) {
    return text.toStdString();
}

void Centre(QWidget* w) {
    // A widget may have no screen, and then it stays where it is.
    if (const QScreen* screen = w->screen()) {
        const QRect area = screen->availableGeometry();
        // The size has to be settled before rect() is used. On a free area of 1920 x 1080 from 0,0
        // a dialog of 400 x 300 goes to 959 - 199 = 760 and 539 - 149 = 390.
        w->adjustSize();
        w->move(area.center() - w->rect().center());
    }
}

// A pair of small step buttons beside a number field.
QWidget* WithSpin(QLineEdit* field, int low, int high) {
    // The row has no parent yet; it gets one, and with it an owner, when the caller puts it into a
    // layout of the dialog.
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(field);
    auto* up = new QPushButton("+");
    auto* down = new QPushButton("-");
    // Push buttons in a dialog are auto-default unless told otherwise, and Enter in an edit could
    // then press a step button instead of OK.
    up->setAutoDefault(false);
    down->setAutoDefault(false);
    up->setFixedWidth(24);
    down->setFixedWidth(24);
    // Copies its captures because it outlives this function. Text that isn't a number counts as 0,
    // so with the range 1 to 1200 both buttons turn "abc" into 1, and + turns 5000 into 1200.
    // Typed text is not limited until a button is pressed.
    auto step = [field, low, high](int by) {
        const int value = std::clamp(field->text().toInt() + by, low, high);
        field->setText(QString::number(value));
    };
    // With the edit as context object the connection ends when the edit is destroyed.
    QObject::connect(up, &QPushButton::clicked, field, [step] { step(1); });
    QObject::connect(down, &QPushButton::clicked, field, [step] { step(-1); });
    layout->addWidget(up);
    layout->addWidget(down);
    return row;
}

} // namespace

void ShowCheckedFields(std::initializer_list<CheckedField> fields, int failed) {
    // All texts are set before anything is selected, since setText drops a selection.
    for (const CheckedField& f : fields)
        f.edit->setText(Q(*f.text));
    if (failed < 0 || failed >= static_cast<int>(fields.size())) return;
    // An initializer_list has no index operator, hence the step through begin().
    QLineEdit* edit = fields.begin()[failed].edit;
    edit->setFocus();
    edit->selectAll();
}

GeneralPrefsDialog::GeneralPrefsDialog(spoolcfg::DataSet& data, QWidget* parent)
    : QDialog(parent), data_(data), form_(data) {
    setWindowTitle("General Preferences");
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    settle_ = new QLineEdit;
    maxLog_ = new QLineEdit;
    minLog_ = new QLineEdit;
    recipients_ = new QLineEdit;
    plateSearch_ = new QLineEdit;
    port_ = new QLineEdit;
    honour_ = new QCheckBox("Honour subdirectories");
    // These ranges bind the step buttons alone; what is typed is checked by the form on OK.
    form->addRow("File settle time (seconds):", WithSpin(settle_, 1, 1200));
    form->addRow("Truncate log at (lines):", WithSpin(maxLog_, 10, 1000000));
    form->addRow("Lines kept:", WithSpin(minLog_, 1, 999999));
    form->addRow("Mail log to:", recipients_);
    auto* searchRow = new QWidget;
    auto* searchLayout = new QHBoxLayout(searchRow);
    searchLayout->setContentsMargins(0, 0, 0, 0);
    searchLayout->addWidget(plateSearch_);
    auto* browse = new QPushButton("Browse...");
    browse->setAutoDefault(false);
    searchLayout->addWidget(browse);
    form->addRow("Plate search application:", searchRow);
    form->addRow("Comms server port:", port_);
    form->addRow(honour_);
    layout->addLayout(form);

    auto* naming = new QGroupBox("Interpreting File Names");
    auto* namingLayout = new QHBoxLayout(naming);
    rip_ = new QLabel;
    rip_->setWordWrap(true);
    auto* change = new QPushButton("Change...");
    change->setAutoDefault(false);
    namingLayout->addWidget(rip_, 1);
    namingLayout->addWidget(change);
    layout->addWidget(naming);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &GeneralPrefsDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &GeneralPrefsDialog::reject);
    // The local button named browse hides the method, so the call needs this->.
    connect(browse, &QPushButton::clicked, this, [this] { this->browse(); });
    connect(change, &QPushButton::clicked, this, [this] { changeNaming(); });
    // Reacts to typing, not to setText, so filling the dialog doesn't trigger it. The form's port
    // must be up to date before PortChanged() runs.
    connect(port_, &QLineEdit::textEdited, this, [this](const QString& text) {
        form_.port = S(text);
        form_.PortChanged();
    });

    // The form has to be opened before fill() copies from it, and centring comes last because the
    // texts can change the size.
    form_.Open();
    fill();
    Centre(this);
}

void GeneralPrefsDialog::fill() {
    settle_->setText(Q(form_.settle));
    maxLog_->setText(Q(form_.maxLog));
    minLog_->setText(Q(form_.minLog));
    recipients_->setText(Q(form_.recipients));
    plateSearch_->setText(Q(form_.plateSearch));
    port_->setText(Q(form_.port));
    honour_->setChecked(form_.honourSubdirs);
    rip_->setText(Q(form_.RipText()));
}

void GeneralPrefsDialog::browse() {
    // Hands over what was typed since the dialog opened, so the file chooser starts from the
    // program now in the edit.
    form_.plateSearch = S(plateSearch_->text());
    const QString chosen =
        QFileDialog::getOpenFileName(this, "Application To Run", Q(form_.PlateSearchProgram()));
    // A cancelled chooser returns an empty name, and the edit keeps its text.
    if (chosen.isEmpty()) return;
    form_.SetPlateSearchProgram(S(chosen));
    plateSearch_->setText(Q(form_.plateSearch));
}

void GeneralPrefsDialog::changeNaming() {
    // The naming dialog works on the record in data_ itself, so RipText() can be asked for the new
    // wording without another read of the file.
    JobNamesDialog dialog(data_.globals, data_.Options().caption, this);
    dialog.exec();
    rip_->setText(Q(form_.RipText()));
}

void GeneralPrefsDialog::accept() {
    form_.settle = S(settle_->text());
    form_.maxLog = S(maxLog_->text());
    form_.minLog = S(minLog_->text());
    form_.recipients = S(recipients_->text());
    form_.plateSearch = S(plateSearch_->text());
    form_.port = S(port_->text());
    form_.honourSubdirs = honour_->isChecked();
    // An index into the list given to ShowCheckedFields below: 0 is the settle time, 1 the upper
    // and 2 the lower log limit. The order of that list must match the order in which the form
    // numbers its fields.
    int failed = -1;
    const bool ok = form_.Accept(&failed);
    // Runs after success too, because the form may have put an old value back in place of a bad
    // one.
    ShowCheckedFields(
        {{settle_, &form_.settle}, {maxLog_, &form_.maxLog}, {minLog_, &form_.minLog}},
        ok ? -1 : failed);
    if (ok) QDialog::accept();
}

JobNamesDialog::JobNamesDialog(spoolcfg::SpoolerGlobals& globals, const std::string& caption,
                               QWidget* parent)
    : QDialog(parent), form_(globals, caption) {
    setWindowTitle("File Naming Convention");
    auto* layout = new QVBoxLayout(this);
    automatic_ = new QRadioButton("Automatic");
    manual_ = new QRadioButton("Manual (engineers only)");
    combo_ = new QComboBox;
    // Rows are added in the order of kRipRows, so a combo index can serve directly as the form's
    // row.
    for (const auto& row : spoolcfg::kRipRows)
        combo_->addItem(row.name);
    jobMask_ = new QLineEdit;
    colourMask_ = new QLineEdit;
    jobMask_->setMaxLength(64);
    colourMask_->setMaxLength(64);
    layout->addWidget(automatic_);
    layout->addWidget(combo_);
    layout->addWidget(manual_);
    auto* masks = new QFormLayout;
    masks->addRow("Job name mask:", jobMask_);
    masks->addRow("Colour info mask:", colourMask_);
    layout->addLayout(masks);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel |
                                         QDialogButtonBox::Help);
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &JobNamesDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &JobNamesDialog::reject);
    connect(buttons, &QDialogButtonBox::helpRequested, this, [this] {
        plat::message_box(spoolcfg::JobNamesForm::HelpText(), S(windowTitle()),
                          plat::kMbIconInformation);
    });
    // One connection covers both buttons: they exclude each other, so ticking Manual unticks
    // Automatic and arrives here with on false.
    connect(automatic_, &QRadioButton::toggled, this, [this](bool on) {
        form_.SetAutomatic(on);
        updateMode();
    });
    // activated comes from a choice by the user and not from setCurrentIndex, so showing the
    // form's row below doesn't choose it anew.
    connect(combo_, &QComboBox::activated, this, [this](int row) {
        form_.ChooseRow(row);
        updateMode();
    });

    (form_.automatic ? automatic_ : manual_)->setChecked(true);
    combo_->setCurrentIndex(form_.row);
    // Needed when the form starts in manual mode: Automatic was never ticked then, so its toggled
    // signal hasn't fired and the fields aren't set up yet.
    updateMode();
    Centre(this);
}

// The masks show in both modes but can be edited in manual mode alone. Both edits are overwritten
// from the form, so the form must have its masks ready before this is called.
void JobNamesDialog::updateMode() {
    combo_->setEnabled(form_.automatic);
    jobMask_->setEnabled(!form_.automatic);
    colourMask_->setEnabled(!form_.automatic);
    jobMask_->setText(Q(form_.jobMask));
    colourMask_->setText(Q(form_.colourMask));
}

void JobNamesDialog::accept() {
    form_.automatic = automatic_->isChecked();
    form_.row = combo_->currentIndex();
    form_.jobMask = S(jobMask_->text());
    form_.colourMask = S(colourMask_->text());
    // A refused mask, such as the two characters 1> in manual mode, leaves the dialog open.
    if (form_.Accept()) QDialog::accept();
}

} // namespace spoolcfg_ui
