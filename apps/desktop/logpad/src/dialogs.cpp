/*
 * Shows the dialogs for finding, search strings, filters, fonts, mail, bug reports and
 * configuration. The constructors build the widgets and mostly fill them from the stored settings;
 * edits stay in the widgets until accept() writes them, so Cancel leaves the files alone. The font
 * dialog stores nothing itself and gives its choice back through ChosenFont and ChosenColour. The
 * configuration dialog opens the filter and mail dialogs, which save on their own OK. Text passes
 * between Qt and the settings through Q and S.
 */
#include "dialogs.h"

#include <strings.h>

#include <QDialogButtonBox>
#include <QEvent>
#include <QFileDialog>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QPixmap>
#include <QVBoxLayout>

#include "logpad/filters.h"
#include "platform/mail.h"

namespace logpad_ui {

namespace {

// Q and S are a pair in the local 8-bit encoding. Both directions have to use the same one, or a
// text that is shown and saved again would change and no longer equal the stored string.
QString Q(const std::string& s) {
    return QString::fromLocal8Bit(s.data(), qsizetype(s.size()));
}

std::string S(const QString& s) {
    return s.toLocal8Bit().toStdString();
}

QDialogButtonBox* OkCancel(QDialog* d, const QString& okText = {}) {
    auto* box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    if (!okText.isEmpty()) box->button(QDialogButtonBox::Ok)->setText(okText);
    // accept is virtual, so a dialog's own accept() runs on OK and has to end with
    // QDialog::accept() to close it. The box has no parent yet; the layout it is added to gives it
    // one.
    QObject::connect(box, &QDialogButtonBox::accepted, d, &QDialog::accept);
    QObject::connect(box, &QDialogButtonBox::rejected, d, &QDialog::reject);
    return box;
}

// Selects the entry that begins with `text`, else `fallback`.
void SelectBeginning(QComboBox* box, const std::string& text, int fallback) {
    // Any entry begins with an empty text, so without this test an empty one would pick the first
    // entry instead of fallback.
    if (!text.empty()) {
        for (int i = 0; i < box->count(); ++i)
            if (box->itemText(i).startsWith(Q(text))) {
                box->setCurrentIndex(i);
                return;
            }
    }
    box->setCurrentIndex(fallback);
}

void FillWithCurrent(QComboBox* box) {
    // The typed text is put aside, since clear() empties the edit and the first added item would
    // take its place.
    const QString keep = box->currentText();
    box->clear();
    for (const std::string& s : logpad::CurrentSearchStrings())
        box->addItem(Q(s));
    box->model()->sort(0);
    box->setEditText(keep);
}

// The configuration's file dialog: any name may be chosen, one that does
// not exist yet too; it starts at the edit's text. Empty when cancelled.
QString Browse(QWidget* parent, const QString& initial, const QString& filter) {
    QFileDialog dialog(parent, QObject::tr("Browse"));
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    if (!filter.isEmpty()) dialog.setNameFilter(filter);
    dialog.selectFile(initial);
    if (dialog.exec() != QDialog::Accepted) return QString();
    return dialog.selectedFiles().value(0);
}

} // namespace

// --- Find ----------------------------------------------------------------------

FindDialog::FindDialog(const std::string& handed, unsigned options, QWidget* parent)
    : QDialog(parent) {
    setWindowTitle(tr("FIND"));
    text_ = new QComboBox;
    text_->setEditable(true);
    text_->setInsertPolicy(QComboBox::InsertAlphabetically);
    whole_ = new QCheckBox(tr("Match Whole Words"));
    case_ = new QCheckBox(tr("Match Case"));
    whole_->setChecked(options & logpad::kWholeWords);
    case_->setChecked(options & logpad::kMatchCase);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(text_);
    layout->addWidget(whole_);
    layout->addWidget(case_);
    layout->addWidget(OkCancel(this, tr("FIND")));

    const std::vector<std::string> current = logpad::CurrentSearchStrings();
    for (const std::string& s : current)
        text_->addItem(Q(s));
    text_->model()->sort(0);
    // Taken from current and not from the box, which has just been sorted: the front of the stored
    // list is where CurrentAfterFind puts the last text looked for.
    const std::string first = handed.empty() && !current.empty() ? current.front() : handed;
    text_->setEditText(Q(first));
    text_->lineEdit()->selectAll();
    text_->setFocus();
}

void FindDialog::accept() {
    options_ = (whole_->isChecked() ? unsigned(logpad::kWholeWords) : 0u) |
               (case_->isChecked() ? unsigned(logpad::kMatchCase) : 0u);
    chosen_ = S(text_->currentText());
    // The box's items are saved after the chosen text, in the order the box shows.
    // CurrentAfterFind drops the chosen text from them, so choosing c from a, b, c stores c, a, b.
    std::vector<std::string> listed;
    for (int i = 0; i < text_->count(); ++i)
        listed.push_back(S(text_->itemText(i)));
    logpad::SaveSearchList(logpad::CurrentAfterFind(chosen_, listed), false);
    QDialog::accept();
}

// --- Search Strings -----------------------------------------------------------------

SearchStringsDialog::SearchStringsDialog(QWidget* parent) : QDialog(parent) {
    setWindowTitle(tr("Search Strings"));
    current_ = new QListWidget;
    defaults_ = new QListWidget;
    current_->setSortingEnabled(true);
    defaults_->setSortingEnabled(true);
    edit_ = new QLineEdit;
    addBoth_ = new QPushButton(tr("<< Add  >>"));
    addRight_ = new QPushButton(tr("Add  >>"));
    addLeft_ = new QPushButton(tr("<< Add"));
    deleteLeft_ = new QPushButton(tr("<< Delete"));
    deleteRight_ = new QPushButton(tr("Delete >>"));
    // Without this, Enter could press one of these buttons instead of OK.
    for (QPushButton* b : {addBoth_, addRight_, addLeft_, deleteLeft_, deleteRight_})
        b->setAutoDefault(false);

    auto* left = new QGroupBox(tr("Current"));
    (new QVBoxLayout(left))->addWidget(current_);
    auto* right = new QGroupBox(tr("Default"));
    (new QVBoxLayout(right))->addWidget(defaults_);
    auto* middle = new QVBoxLayout;
    middle->addWidget(edit_);
    middle->addWidget(addBoth_);
    middle->addWidget(addRight_);
    middle->addWidget(addLeft_);
    middle->addWidget(deleteLeft_);
    middle->addWidget(deleteRight_);
    middle->addStretch();
    auto* row = new QHBoxLayout;
    row->addWidget(left);
    row->addLayout(middle);
    row->addWidget(right);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(row);
    layout->addWidget(OkCancel(this));

    logpad::CSearchList list;
    logpad::LoadSearchList(list, false);
    for (const std::string& s : list.Items())
        current_->addItem(Q(s));
    // LoadSearchList leaves the list as it was when the file holds no strings, so without Free the
    // Current strings would show up under Default.
    list.Free();
    logpad::LoadSearchList(list, true);
    for (const std::string& s : list.Items())
        defaults_->addItem(Q(s));

    // Until a list or the edit gets the focus, adding to both lists and deleting from Default are
    // what is offered.
    addRight_->hide();
    addLeft_->hide();
    deleteLeft_->hide();
    // Which buttons are shown follows the focus of these three widgets. Focus moving on to a
    // button changes nothing, so the button is still there to take the click.
    for (QObject* o : {static_cast<QObject*>(current_), static_cast<QObject*>(defaults_),
                       static_cast<QObject*>(edit_)})
        o->installEventFilter(this);

    // Typed text goes before the selection and is used up: the edit is cleared. An item can be
    // current without being selected, after clearSelection() for one, so both are checked. With
    // neither, the result is empty and Add ignores it.
    auto fromEditOr = [this](QListWidget* source) {
        QString text = edit_->text();
        if (!text.isEmpty()) {
            edit_->clear();
            return text;
        }
        return source->currentItem() && source->currentItem()->isSelected()
                   ? source->currentItem()->text()
                   : QString();
    };
    connect(addRight_, &QPushButton::clicked, this,
            [this, fromEditOr] { Add(defaults_, fromEditOr(current_)); });
    connect(addLeft_, &QPushButton::clicked, this,
            [this, fromEditOr] { Add(current_, fromEditOr(defaults_)); });
    connect(addBoth_, &QPushButton::clicked, this, [this] {
        const QString text = edit_->text();
        if (text.isEmpty()) return;
        edit_->clear();
        Add(current_, text);
        Add(defaults_, text);
    });
    connect(deleteLeft_, &QPushButton::clicked, this, [this] {
        // Deleting an item also takes it out of its QListWidget; the stored strings change at
        // accept().
        if (auto* item = current_->currentItem(); item && item->isSelected()) delete item;
    });
    connect(deleteRight_, &QPushButton::clicked, this, [this] {
        if (auto* item = defaults_->currentItem(); item && item->isSelected()) delete item;
    });
    for (QListWidget* list : {current_, defaults_})
        connect(list, &QListWidget::itemDoubleClicked, this, [this](QListWidgetItem* item) {
            edit_->setText(item->text());
            // The focus change also brings back the button for both lists, through FocusOnEdit.
            edit_->setFocus();
        });
}

void SearchStringsDialog::Add(QListWidget* list, const QString& text) {
    if (text.isEmpty()) return;
    // A throwaway copy for the comparison; the widget gets the text if no entry equals it without
    // regard to case.
    std::vector<std::string> entries;
    for (int i = 0; i < list->count(); ++i)
        entries.push_back(S(list->item(i)->text()));
    if (logpad::AddIgnoringCase(entries, S(text))) list->addItem(text);
}

// Typed text is offered to Current itself with "<< Add"; with the edit empty, "Add >>" copies the
// selected Current entry to Default. The other list's selection is cleared so that a later click
// takes nothing from it.
void SearchStringsDialog::FocusOnCurrent() {
    defaults_->clearSelection();
    addBoth_->hide();
    const bool text = !edit_->text().isEmpty();
    addLeft_->setVisible(text);
    addRight_->setVisible(!text);
    deleteRight_->hide();
    deleteLeft_->show();
}

// The mirror of FocusOnCurrent: typed text goes to Default, and without any the selected Default
// entry goes to Current.
void SearchStringsDialog::FocusOnDefaults() {
    current_->clearSelection();
    addBoth_->hide();
    const bool text = !edit_->text().isEmpty();
    addRight_->setVisible(text);
    addLeft_->setVisible(!text);
    deleteRight_->show();
    deleteLeft_->hide();
}

void SearchStringsDialog::FocusOnEdit() {
    addBoth_->show();
    addLeft_->hide();
    addRight_->hide();
}

bool SearchStringsDialog::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::FocusIn) {
        if (watched == current_)
            FocusOnCurrent();
        else if (watched == defaults_)
            FocusOnDefaults();
        else if (watched == edit_)
            FocusOnEdit();
    }
    // The event goes on to the widget; it is watched here, not used up.
    return QDialog::eventFilter(watched, event);
}

void SearchStringsDialog::accept() {
    auto items = [](QListWidget* list) {
        std::vector<std::string> out;
        for (int i = 0; i < list->count(); ++i)
            out.push_back(S(list->item(i)->text()));
        return out;
    };
    logpad::SaveSearchList(items(current_), false);
    logpad::SaveSearchList(items(defaults_), true);
    QDialog::accept();
}

// --- Filters ---------------------------------------------------------------------

FilterPage::FilterPage(int index, QWidget* parent) : QWidget(parent), index_(index) {
    name_ = new QLineEdit;
    name_->setMaxLength(255);
    auto_ = new QCheckBox(tr("Auto"));
    auto* grid = new QGridLayout(this);
    grid->addWidget(new QLabel(tr("Filter name:")), 0, 0);
    grid->addWidget(name_, 0, 1, 1, 2);
    grid->addWidget(auto_, 0, 3);
    const logpad::FilterSection f = logpad::LoadFilter(logpad::FilterSectionName(index), 5);
    auto_->setChecked(f.autoName);
    name_->setText(Q(f.name));
    for (int r = 0; r < logpad::kFilterRows; ++r) {
        labels_[r] = new QLabel(tr("Row %1").arg(r + 1));
        ops_[r] = new QComboBox;
        for (const char* t : logpad::kOperatorTexts)
            ops_[r]->addItem(t);
        SelectBeginning(ops_[r], f.rows[r].op, 0);
        texts_[r] = new QComboBox;
        texts_[r]->setEditable(true);
        texts_[r]->setEditText(Q(f.rows[r].text));
        FillWithCurrent(texts_[r]);
        grid->addWidget(labels_[r], r + 1, 0);
        grid->addWidget(ops_[r], r + 1, 1);
        grid->addWidget(texts_[r], r + 1, 2);
        // Signals are connected after the row's boxes have their first values. The slots read all
        // rows through Read(), and the rows further down do not exist yet while this loop runs.
        connect(ops_[r], &QComboBox::currentIndexChanged, this, [this] {
            UpdateRows();
            UpdateAutoName();
        });
        connect(texts_[r], &QComboBox::editTextChanged, this, [this] {
            UpdateRows();
            UpdateAutoName();
        });
        // The last row has no next row to combine with, so no box is made for it and its combines_
        // entry must not be used; Read and UpdateRows test for that.
        if (r < logpad::kFilterRows - 1) {
            combines_[r] = new QComboBox;
            for (const char* t : logpad::kCombineTexts)
                combines_[r]->addItem(t);
            SelectBeginning(combines_[r], f.rows[r].combine, 0);
            grid->addWidget(combines_[r], r + 1, 3);
            connect(combines_[r], &QComboBox::currentIndexChanged, this, [this] {
                UpdateRows();
                UpdateAutoName();
            });
        }
    }
    connect(auto_, &QCheckBox::toggled, this, [this] { UpdateAutoName(); });
    UpdateRows();
    UpdateAutoName();
}

// valid is not set here; Apply works it out from the result. Rows that are hidden are read too,
// with the texts they still hold.
logpad::FilterSection FilterPage::Read() const {
    logpad::FilterSection f;
    f.name = S(name_->text());
    f.autoName = auto_->isChecked();
    for (int r = 0; r < logpad::kFilterRows; ++r) {
        f.rows[r].op = S(ops_[r]->currentText());
        f.rows[r].text = S(texts_[r]->currentText());
        f.rows[r].combine = r < logpad::kFilterRows - 1 ? S(combines_[r]->currentText()) : "";
    }
    return f;
}

void FilterPage::UpdateRows() {
    const int shown = logpad::RowsShown(Read());
    // Row 0 stays visible. With "<None>" in the second row but not in the first, shown is 2, so
    // rows 0 and 1 show and the rest are hidden. Hidden boxes keep their contents.
    for (int r = 1; r < logpad::kFilterRows; ++r) {
        const bool visible = r < shown;
        labels_[r]->setVisible(visible);
        ops_[r]->setVisible(visible);
        texts_[r]->setVisible(visible);
        if (r < logpad::kFilterRows - 1) combines_[r]->setVisible(visible);
    }
}

// The typed name is kept once, when Auto goes on; keptTyped_ stops later updates from keeping an
// automatic name over it. A typed "mine" may turn into "a & b" and follow the rows, and "mine"
// comes back when Auto goes off. A page opened with Auto stored keeps the stored name as the typed
// one.
void FilterPage::UpdateAutoName() {
    if (auto_->isChecked()) {
        if (!keptTyped_) {
            typedName_ = name_->text();
            keptTyped_ = true;
        }
        name_->setText(Q(logpad::AutoFilterName(Read())));
    } else if (keptTyped_) {
        name_->setText(typedName_);
        typedName_.clear();
        keptTyped_ = false;
    }
}

void FilterPage::Apply() {
    // Read and saved before the boxes are refilled, since FillWithCurrent changes the edit text
    // for a moment and so runs the update slots.
    logpad::FilterSection f = Read();
    f.valid = logpad::FilterIsValid(f);
    logpad::SaveFilter(logpad::FilterSectionName(index_), f, logpad::kFilterRows);
    for (int r = 0; r < logpad::kFilterRows; ++r) {
        // Takes in the texts that the rows before have just put in front, so this box lists them
        // too. The last text that is not empty ends up first: rows a and b leave b, a and then the
        // older strings.
        if (r > 0) FillWithCurrent(texts_[r]);
        // Each text goes in front of the Current strings as the profile
        // holds them now, not of the box's own list: this mends the strings
        // that an earlier page's OK saved being lost (row 1's list was
        // filled when the sheet opened), and keeps the older strings in
        // their order.
        logpad::PutInFrontOfCurrent(S(texts_[r]->currentText()));
    }
}

FiltersDialog::FiltersDialog(QWidget* parent) : QDialog(parent) {
    setWindowTitle(tr("Filters"));
    tabs_ = new QTabWidget;
    for (int i = 0; i < logpad::kFilterCount; ++i) {
        // The page's index is also its tab number and the number of its section; shown_ relies on
        // the same numbering.
        pages_[i] = new FilterPage(i);
        tabs_->addTab(pages_[i], Q(logpad::FilterSectionName(i)));
    }
    // A page counts as made once it has been shown: the first one at once,
    // the others when their tab is chosen.
    shown_[0] = true;
    connect(tabs_, &QTabWidget::currentChanged, this, [this](int i) {
        if (i >= 0 && i < logpad::kFilterCount) shown_[i] = true;
    });
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(tabs_);
    layout->addWidget(OkCancel(this));
}

void FiltersDialog::accept() {
    // Only the pages that were shown write their sections and search texts;
    // the others leave the profile as it was.
    for (int i = 0; i < logpad::kFilterCount; ++i)
        if (shown_[i]) pages_[i]->Apply();
    // Sent after the sections are written, so a receiver that loads the filters gets the new ones.
    emit FiltersChanged();
    QDialog::accept();
}

// --- Font ----------------------------------------------------------------------

namespace {

// The sixteen colours of the font dialog's colour list, as the profile
// stores them (0x00BBGGRR).
struct NamedColour {
    const char* name;
    uint32_t value;
};
constexpr NamedColour kColours[] = {
    {"Black", 0x000000},  {"Maroon", 0x000080},  {"Green", 0x008000}, {"Olive", 0x008080},
    {"Navy", 0x800000},   {"Purple", 0x800080},  {"Teal", 0x808000},  {"Gray", 0x808080},
    {"Silver", 0xC0C0C0}, {"Red", 0x0000FF},     {"Lime", 0x00FF00},  {"Yellow", 0x00FFFF},
    {"Blue", 0xFF0000},   {"Fuchsia", 0xFF00FF}, {"Aqua", 0xFFFF00},  {"White", 0xFFFFFF},
};

} // namespace

FontDialog::FontDialog(const QFont& initial, QWidget* parent) : QDialog(parent) {
    setWindowTitle(tr("Font"));
    // The font dialog sits inside this one as a plain widget: Qt::Widget takes away its window,
    // its own buttons are left out in favour of the shared OK and Cancel, and a native dialog
    // could not be embedded.
    fonts_ = new QFontDialog(initial, this);
    fonts_->setOptions(QFontDialog::NoButtons | QFontDialog::DontUseNativeDialog);
    fonts_->setWindowFlags(Qt::Widget);
    colours_ = new QComboBox;
    colours_->setObjectName("fontColour");
    for (const NamedColour& c : kColours) {
        QPixmap swatch(16, 12);
        // The low byte is red, so Navy, 0x800000, becomes QColor(0, 0, 128).
        swatch.fill(
            QColor(int(c.value & 0xFF), int((c.value >> 8) & 0xFF), int((c.value >> 16) & 0xFF)));
        // The entry carries the value in the profile's form, which ChosenColour gives back without
        // converting.
        colours_->addItem(QIcon(swatch), tr(c.name), QVariant(uint(c.value)));
    }
    colours_->setCurrentIndex(0);
    auto* colourRow = new QFormLayout;
    colourRow->addRow(tr("C&olor:"), colours_);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(fonts_);
    layout->addLayout(colourRow);
    layout->addWidget(OkCancel(this));
}

QFont FontDialog::ChosenFont() const {
    // currentFont(), because selectedFont() is set when the inner dialog is accepted, and OK here
    // accepts the outer one.
    return fonts_->currentFont();
}

uint32_t FontDialog::ChosenColour() const {
    return uint32_t(colours_->currentData().toUInt());
}

// --- Mail ---------------------------------------------------------------------------

MailConfigDialog::MailConfigDialog(QWidget* parent) : QDialog(parent) {
    setWindowTitle(tr("Configure Mail"));
    recipient_ = new QLineEdit;
    address_ = new QLineEdit;
    subject_ = new QLineEdit;
    // Settings are read back through a buffer of kMaxValue characters, so longer texts would come
    // back cut.
    for (QLineEdit* e : {recipient_, address_, subject_})
        e->setMaxLength(int(logpad::kMaxValue));
    autoSend_ = new QCheckBox(tr("Send Automatic"));
    compress_ = new QCheckBox(tr("Compress before sending"));
    bugReport_ = new QCheckBox(tr("Create Bug Report"));
    auto* form = new QFormLayout;
    form->addRow(tr("Recipient:"), recipient_);
    form->addRow(tr("E-mail Address:"), address_);
    form->addRow(tr("Subject:"), subject_);
    auto* defaults = new QPushButton(tr("Default"));
    defaults->setAutoDefault(false);
    connect(defaults, &QPushButton::clicked, this, [this] { LoadDefaults(); });
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(autoSend_);
    layout->addWidget(compress_);
    layout->addWidget(bugReport_);
    layout->addWidget(defaults);
    layout->addWidget(OkCancel(this));
    logpad::MailSettings m = logpad::LoadMailSettings(false);
    // The address decides: if it is empty, all fields and flags come from the defaults, and a
    // stored recipient or subject is passed over.
    if (m.address.empty()) m = logpad::LoadMailSettings(true);
    Show(m);
}

void MailConfigDialog::Show(const logpad::MailSettings& m) {
    recipient_->setText(Q(m.recipient));
    address_->setText(Q(m.address));
    subject_->setText(Q(m.subject));
    autoSend_->setChecked(m.autoSend);
    compress_->setChecked(m.compress);
    bugReport_->setChecked(m.bugReport);
    const logpad::CompressSettings c = logpad::LoadCompressSettings();
    // Compression is offered when executable, command line and archive name are all stored.
    // Disabling leaves the tick as it is, and accept() saves it unchanged. Edits still open in the
    // configuration dialog do not count, as they are not saved yet.
    compress_->setEnabled(!c.exe.empty() && !c.cmd.empty() && !c.archive.empty());
}

void MailConfigDialog::LoadDefaults() {
    Show(logpad::LoadMailSettings(true));
}

void MailConfigDialog::accept() {
    logpad::MailSettings m;
    m.recipient = S(recipient_->text());
    m.address = S(address_->text());
    m.subject = S(subject_->text());
    m.autoSend = autoSend_->isChecked();
    m.compress = compress_->isChecked();
    m.bugReport = bugReport_->isChecked();
    logpad::SaveMailSettings(m);
    QDialog::accept();
}

BugReportDialog::BugReportDialog(QWidget* parent) : QDialog(parent) {
    setWindowTitle(tr("Bug Report"));
    date_ = new QLabel(Q(logpad::TodayForReport()));
    serviceRef_ = new QLineEdit;
    name_ = new QLineEdit;
    installation_ = new QLineEdit;
    contact_ = new QLineEdit;
    description_ = new QPlainTextEdit;
    // Installation and contact come back from the last report, as accept() stores these two; the
    // reference, name and description start empty.
    const logpad::ReportSettings r = logpad::LoadReportSettings();
    installation_->setText(Q(r.installation));
    contact_->setText(Q(r.contact));
    auto* form = new QFormLayout;
    form->addRow(tr("Date :"), date_);
    form->addRow(tr("Service Reference Number :"), serviceRef_);
    form->addRow(tr("Your Name :"), name_);
    form->addRow(tr("Installation :"), installation_);
    form->addRow(tr("Contact Name/Tel/Fax/e-mail :"), contact_);
    form->addRow(tr("Description of Fault :"), description_);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(OkCancel(this));
}

void BugReportDialog::accept() {
    logpad::BugReport r;
    r.date = S(date_->text());
    r.serviceRef = S(serviceRef_->text());
    r.name = S(name_->text());
    r.installation = S(installation_->text());
    r.contact = S(contact_->text());
    std::string description = S(description_->toPlainText());
    // Turns each "\n" into "\r\n". After the insert the "\n" stands at i + 1, so stepping by 2
    // passes it; a smaller step would find it again and never end. "a\nb" becomes "a\r\nb", with i
    // going from 1 to 3.
    for (std::size_t i = 0; (i = description.find('\n', i)) != std::string::npos; i += 2)
        description.insert(i, "\r");
    r.description = description;
    report_ = logpad::BugReportText(r);
    logpad::SaveReportSettings({r.installation, r.contact});
    QDialog::accept();
}

// --- Configuration ----------------------------------------------------------------

ConfigDialog::ConfigDialog(QWidget* parent) : QDialog(parent) {
    setWindowTitle(tr("Logpad Configuration"));
    tmp_ = new QLineEdit(Q(logpad::GetTmpDir()));
    const logpad::CompressSettings c = logpad::LoadCompressSettings();
    exe_ = new QLineEdit(Q(c.exe));
    cmd_ = new QLineEdit(Q(c.cmd));
    archive_ = new QLineEdit(Q(c.archive));
    for (QLineEdit* e : {tmp_, exe_, cmd_, archive_})
        e->setMaxLength(int(logpad::kMaxValue));

    auto* tmpGroup = new QGroupBox(tr("tmp file directory:"));
    auto* tmpRow = new QHBoxLayout(tmpGroup);
    auto* browseTmp = new QPushButton(tr("Browse..."));
    tmpRow->addWidget(tmp_);
    tmpRow->addWidget(browseTmp);
    auto* compressGroup = new QGroupBox(tr("file compress:"));
    auto* form = new QFormLayout(compressGroup);
    auto* browseExe = new QPushButton(tr("Browse..."));
    auto* exeRow = new QHBoxLayout;
    exeRow->addWidget(exe_);
    exeRow->addWidget(browseExe);
    form->addRow(tr("Command Line:"), cmd_);
    form->addRow(tr("Archive Name:"), archive_);
    form->addRow(tr("Executable:"), exeRow);
    auto* fontButton = new QPushButton(tr("Font..."));
    auto* filtersButton = new QPushButton(tr("Filters..."));
    auto* mailButton = new QPushButton(tr("Mail..."));
    auto* buttons = new QHBoxLayout;
    for (QPushButton* b : {browseTmp, browseExe, fontButton, filtersButton, mailButton})
        b->setAutoDefault(false);
    buttons->addWidget(fontButton);
    buttons->addWidget(filtersButton);
    buttons->addWidget(mailButton);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(tmpGroup);
    layout->addWidget(compressGroup);
    layout->addLayout(buttons);
    layout->addWidget(OkCancel(this));

    browseTmp->setObjectName("browseTmp");
    browseExe->setObjectName("browseExe");
    connect(browseTmp, &QPushButton::clicked, this, [this] {
        const QString chosen = Browse(this, tmp_->text(), QString());
        // An empty result means nothing was chosen, so the field keeps its text.
        if (!chosen.isEmpty()) tmp_->setText(chosen);
    });
    connect(browseExe, &QPushButton::clicked, this, [this] {
        // Programs here carry no extension: the filter lists every file.
        const QString chosen = Browse(this, exe_->text(), tr("Executable Files (*)"));
        if (!chosen.isEmpty()) exe_->setText(chosen);
    });
    connect(fontButton, &QPushButton::clicked, this, [this] { emit FontRequested(); });
    connect(filtersButton, &QPushButton::clicked, this, [this] {
        // Runs modally and saves on its own OK, so cancelling the configuration afterwards does
        // not take the filters back. FiltersChanged is passed on to this dialog's receivers.
        FiltersDialog d(this);
        connect(&d, &FiltersDialog::FiltersChanged, this, [this] { emit FiltersChanged(); });
        d.exec();
    });
    connect(mailButton, &QPushButton::clicked, this, [this] {
        // Its OK stores the mail settings at once, whatever becomes of this dialog.
        MailConfigDialog d(this);
        d.exec();
    });
}

void ConfigDialog::accept() {
    logpad::SetTmpDir(S(tmp_->text()));
    // The order is exe, cmd, archive; all three are strings, so a mix-up would still compile. The
    // form shows them in another order.
    logpad::SaveCompressSettings({S(exe_->text()), S(cmd_->text()), S(archive_->text())});
    QDialog::accept();
}

} // namespace logpad_ui
