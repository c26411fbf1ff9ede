/*
 * Builds the user list dialog and the dialog for a single user. The administration form holds the
 * list of users; the user dialog gets a reference to that list and an index, and its OK changes
 * the list in memory. The users file is written on OK of the administration dialog. Rows of the
 * list widget serve as indexes into the users, so the widget is refilled after each accepted
 * change.
 */
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include "spoolcfg_ui/dialogs.h"

namespace spoolcfg_ui {
namespace {

QString Q(const std::string& text) {
    return QString::fromStdString(text);
}

// Keeps letters and digits only, cut to `limit`, with the caret where it
// was.
void Clean(QLineEdit* field, std::size_t limit) {
    // textEdited is sent for typing and pasting but not for setText, so the correction below
    // doesn't call this handler again.
    QObject::connect(field, &QLineEdit::textEdited, field, [field, limit](const QString& text) {
        const std::string cleaned = spool::CleanUserText(text.toStdString(), limit);
        // Returning here leaves the caret and the undo history alone when nothing had to go.
        if (Q(cleaned) == text) return;
        // The cleaned text is letters and digits, so its bytes can be compared with the characters
        // of the edit. Typing - between a and b gives "a-b" with the caret at 2; one character
        // goes, and the caret ends at 1, where it was before.
        const int removed = static_cast<int>(text.size()) - static_cast<int>(cleaned.size());
        const int caret = std::max(0, field->cursorPosition() - removed);
        field->setText(Q(cleaned));
        field->setCursorPosition(std::min(caret, static_cast<int>(cleaned.size())));
    });
}

} // namespace

AdministrationDialog::AdministrationDialog(spoolcfg::DataSet& data, QWidget* parent)
    : QDialog(parent), form_(data) {
    setWindowTitle("Administration");
    auto* layout = new QVBoxLayout(this);
    list_ = new QListWidget;
    // Several rows can be selected for Delete; editUser() checks for itself that there is just
    // one.
    list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    require_ = new QCheckBox("Require Ostrel user login");
    auto* row = new QHBoxLayout;
    auto* add = new QPushButton("Add...");
    auto* edit = new QPushButton("Edit...");
    auto* remove = new QPushButton("Delete");
    for (QPushButton* b : {add, edit, remove}) {
        // Keeps Enter for OK instead of one of these buttons.
        b->setAutoDefault(false);
        row->addWidget(b);
    }
    layout->addWidget(list_);
    layout->addLayout(row);
    layout->addWidget(require_);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &AdministrationDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &AdministrationDialog::reject);
    connect(add, &QPushButton::clicked, this, [this] { addUser(); });
    connect(edit, &QPushButton::clicked, this, [this] { editUser(); });
    connect(remove, &QPushButton::clicked, this, [this] { deleteUsers(); });
    connect(list_, &QListWidget::itemDoubleClicked, this, [this] { editUser(); });

    // Open() comes first, as the tick and the names are both taken from the form.
    form_.Open();
    require_->setChecked(form_.requireLogin);
    refresh();
    if (const QScreen* screen = this->screen()) {
        adjustSize();
        move(screen->availableGeometry().center() - rect().center());
    }
}

void AdministrationDialog::refresh() {
    // Destroys the items as well, so pointers to them and the selection are gone afterwards.
    list_->clear();
    for (const std::string& name : form_.Names())
        list_->addItem(Q(name));
}

void AdministrationDialog::addUser() {
    // Index -1 stands for a new user.
    UserDialog dialog(form_.users, -1, this);
    if (dialog.exec() == QDialog::Accepted) refresh();
}

void AdministrationDialog::editUser() {
    const auto selected = list_->selectedItems();
    // With no row or several rows selected there is no one user to edit, and nothing happens.
    if (selected.size() != 1) return;
    UserDialog dialog(form_.users, list_->row(selected.front()), this);
    if (dialog.exec() == QDialog::Accepted) refresh();
}

void AdministrationDialog::deleteUsers() {
    // The row numbers are collected first and handed over together, so they all refer to the list
    // as shown. Deleting rows 0 and 2 of three leaves the middle user. The items themselves don't
    // survive refresh().
    std::vector<int> rows;
    for (QListWidgetItem* item : list_->selectedItems())
        rows.push_back(list_->row(item));
    form_.Delete(rows);
    refresh();
}

void AdministrationDialog::accept() {
    // The tick travels through the form, which stores it together with the users; data isn't
    // touched here.
    form_.requireLogin = require_->isChecked();
    // A users file that could not be written has been told; the dialog
    // stays open with the users entered, to be tried again or cancelled.
    if (!form_.Accept()) return;
    QDialog::accept();
}

UserDialog::UserDialog(std::vector<spool::UserEntry>& users, int index, QWidget* parent)
    : QDialog(parent), form_(users, index) {
    setWindowTitle(Q(form_.Caption()));
    auto* layout = new QVBoxLayout(this);
    auto* fields = new QFormLayout;
    // Text given to the constructor isn't an edit, so a stored name is shown as it is, without
    // passing through Clean.
    name_ = new QLineEdit(Q(form_.name));
    password_ = new QLineEdit;
    confirm_ = new QLineEdit;
    password_->setEchoMode(QLineEdit::Password);
    confirm_->setEchoMode(QLineEdit::Password);
    Clean(name_, spool::kMaxUserText);
    Clean(password_, spool::kMaxUserText + 1);
    Clean(confirm_, spool::kMaxUserText + 1);
    // An existing user's fields stand for the stored password (a hash,
    // which cannot be shown) until the operator edits them; emptied, they
    // give the user an empty password.
    if (form_.keepPassword) {
        // Eight characters whatever the real length, and the same in both fields. As setText isn't
        // an edit, keepPassword stays set.
        password_->setText(QString(8, QChar('x')));
        confirm_->setText(password_->text());
    }
    for (QLineEdit* field : {password_, confirm_})
        connect(field, &QLineEdit::textEdited, this, [this] { form_.keepPassword = false; });
    fields->addRow("Username:", name_);
    fields->addRow("Password:", password_);
    fields->addRow("Confirm password:", confirm_);
    layout->addLayout(fields);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &UserDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &UserDialog::reject);
    name_->setFocus();
}

void UserDialog::accept() {
    form_.name = name_->text().toStdString();
    form_.password = password_->text().toStdString();
    form_.confirm = confirm_->text().toStdString();
    if (form_.Accept()) {
        QDialog::accept();
        return;
    }
    // Shows the name as the form left it after the refused OK.
    name_->setText(Q(form_.name));
    // After any other refusal, such as a name already in use, the typed passwords stay in their
    // fields.
    if (form_.mismatched) {
        password_->clear();
        confirm_->clear();
        password_->setFocus();
    }
}

} // namespace spoolcfg_ui
