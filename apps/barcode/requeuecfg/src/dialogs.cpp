/*
 * Shows and edits an rqc::Requeue through a main dialog and smaller ones for preferences, setup
 * and adding queues. The main dialog shows one queue record at a time: ShowQueueSettings copies it
 * into the controls, StoreQueueSettings copies them back, and selection_ remembers which record
 * they belong to. Row i of the name box stands for state_.queues[i], except for a placeholder row
 * when there are no queues. Lengths are stored in unit 0, millimetres, and converted for display.
 * Preferences and setup change the state in memory once accepted; Commit runs only from the main
 * dialog's OK.
 */
#include "editfilter/edit_filter.h"
#include "dialogs.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QVBoxLayout>

#include "platform/notify.h"

namespace {

const char* const kPlaceholder = "(Please define Ostrel setup)";
const char* const kPleaseSelect = "(Please select)";

// Stores the id as the object name and returns the widget, so that creating and naming fit in one
// expression. Ids are unique within a dialog only: 1025 and 1034 each occur in two.
template <typename T> T* Named(T* w, int id) {
    w->setObjectName(QString::number(id));
    return w;
}

// A list of queue names keeps its width whatever the names hold, so a long
// name never pushes the dialog's buttons off the screen.
void KeepNarrow(QComboBox* box) {
    box->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    box->setMinimumContentsLength(24);
}

QString Q(const std::string& s) {
    return QString::fromStdString(s);
}

std::string S(const QString& s) {
    return s.toStdString();
}

QDialogButtonBox* OkCancel(QDialog* d) {
    auto* box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, d);
    Named(box->button(QDialogButtonBox::Ok), 1);
    Named(box->button(QDialogButtonBox::Cancel), 2);
    // accept() is virtual, so this reaches the override in a dialog that has one.
    QObject::connect(box, &QDialogButtonBox::accepted, d, &QDialog::accept);
    QObject::connect(box, &QDialogButtonBox::rejected, d, &QDialog::reject);
    return box;
}

} // namespace

// The lambda holds references to the parameters, so it is valid only until this call returns.
// Callers run this function from textChanged, which also fires when code sets the text.
void FilterNumericEdit(QLineEdit* edit, bool allow_point, bool allow_minus) {
    editfilter::FilterLineEdit(edit, [&](const std::string& text, int& start, int& end) {
        return rqc::FilterNumericText(text, allow_point, allow_minus, start, end);
    });
}

// ---------------------------------------------------------------- Preferences

CPreferencesDlg::CPreferencesDlg(QWidget* parent) : QDialog(parent) {
    // The caller sets units, margins and the other plain fields and then calls Fill. After
    // accept() the same fields hold the result.
    setWindowTitle("Preferences");
    auto* top = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    units_ = Named(new QComboBox(this), 1020);
    units_->addItems({"Millimetres (mm)", "Inches (in)"});
    form->addRow("Units", units_);
    top->addLayout(form);

    auto* group = new QGroupBox("Barcode margins", this);
    auto* grid = new QGridLayout(group);
    const char* names[4] = {"Left", "Top", "Right", "Bottom"};
    // Left, top, right, bottom is also the index order of margins. The ids follow it, 1004 to 1007
    // for the edits and 1016 to 1019 for the labels.
    for (int i = 0; i < 4; ++i) {
        margins_[i] = Named(new QLineEdit(group), 1004 + i);
        labels_[i] = Named(new QLabel("mm", group), 1016 + i);
        grid->addWidget(new QLabel(names[i], group), i, 0);
        grid->addWidget(margins_[i], i, 1);
        grid->addWidget(labels_[i], i, 2);
        QLineEdit* e = margins_[i];
        connect(e, &QLineEdit::textChanged, this, [e] { FilterNumericEdit(e, true, false); });
    }
    top->addWidget(group);

    auto* db = new QGroupBox("Barcode database", this);
    auto* dbForm = new QFormLayout(db);
    series_ = Named(new QComboBox(db), 1021);
    dbForm->addRow("Series number", series_);
    expiry_ = Named(new QLineEdit(db), 1034);
    connect(expiry_, &QLineEdit::textChanged, this,
            [this] { FilterNumericEdit(expiry_, true, false); });
    dbForm->addRow("Expiry time (days)", expiry_);
    top->addWidget(db);
    stitch_ = Named(new QCheckBox("Stitch in imager queue", this), 1029);
    top->addWidget(stitch_);
    top->addWidget(OkCancel(this));
}

void CPreferencesDlg::Fill() {
    // margins stays in unit 0 whatever is displayed, so each value is scaled from unit 0 to the
    // chosen one.
    const rqc::UnitConversion c = rqc::ConvertUnits(0, units);
    for (int i = 0; i < 4; ++i) {
        labels_[i]->setText(c.label);
        margins_[i]->setText(Q(rqc::FormatNumber(c.format, margins[i] * c.factor)));
    }
    units_->setCurrentIndex(units);
    expiry_->setText(QString::number(expiry));
    series_->clear();
    // Adding 0 to 9 in order makes the row index equal to the series number, which setCurrentIndex
    // below and accept() rely on.
    for (int i = 0; i <= 9; ++i)
        series_->addItem(QString::number(i));
    series_->setCurrentIndex(series);
    stitch_->setChecked(stitch);
    // Connected last, so that a first Fill does not run OnUnitsChanged while it sets the units
    // box. The unique connection keeps a second Fill from making the handler run twice for each
    // change.
    connect(units_, &QComboBox::currentIndexChanged, this, &CPreferencesDlg::OnUnitsChanged,
            Qt::UniqueConnection);
}

// Converts the texts on screen rather than margins, so that edits not yet accepted survive a
// change of units: 25.4 in millimetres becomes 1 in inches. units has to match those texts at all
// times, because the next change converts from it. It changes even if the dialog is later
// cancelled, so it is a result only after accept().
void CPreferencesDlg::OnUnitsChanged(int index) {
    const int old = units;
    units = index < 0 ? 0 : index;
    const rqc::UnitConversion c = rqc::ConvertUnits(old, units);
    for (int i = 0; i < 4; ++i) {
        labels_[i]->setText(c.label);
        margins_[i]->setText(
            Q(rqc::FormatNumber(c.format, rqc::LeadingDouble(S(margins_[i]->text())) * c.factor)));
    }
}

void CPreferencesDlg::accept() {
    units = units_->currentIndex() < 0 ? 0 : units_->currentIndex();
    // With no row selected, the series number passed in is kept.
    series = series_->currentIndex() < 0 ? series : series_->currentIndex();
    // The reverse of Fill: the texts are in the displayed units and go back to unit 0.
    const rqc::UnitConversion c = rqc::ConvertUnits(units, 0);
    for (int i = 0; i < 4; ++i)
        margins[i] = rqc::LeadingDouble(S(margins_[i]->text())) * c.factor;
    expiry = static_cast<int>(rqc::LeadingLong(S(expiry_->text())));
    stitch = stitch_->isChecked();
    QDialog::accept();
}

// ----------------------------------------------------------------- Add queues

CAddQueuesDlg::CAddQueuesDlg(const std::vector<std::string>& available,
                             std::vector<std::string>& chosen, QWidget* parent)
    : QDialog(parent), chosen_(chosen) {
    setWindowTitle("Add queues");
    auto* top = new QVBoxLayout(this);
    top->addWidget(new QLabel("Available queues", this));
    list_ = Named(new QListWidget(this), 1025);
    list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    for (const std::string& name : available)
        list_->addItem(Q(name));
    top->addWidget(list_);
    top->addWidget(OkCancel(this));
    // chosen_ refers to the caller's vector, which has to outlive the dialog. It is emptied here
    // and filled only by accept(), so a cancel leaves it empty.
    chosen_.clear();
}

// Names are added in list order, not in the order in which they were selected.
void CAddQueuesDlg::accept() {
    for (int i = 0; i < list_->count(); ++i)
        if (list_->item(i)->isSelected()) chosen_.push_back(S(list_->item(i)->text()));
    QDialog::accept();
}

// ---------------------------------------------------------------------- Setup

CSetupDlg::CSetupDlg(rqc::Requeue& state, QWidget* parent) : QDialog(parent), state_(state) {
    // The buttons change only the rows of the list; state_ is written in accept(), so a cancel
    // leaves it as it was.
    setWindowTitle("Ostrel Setup");
    auto* top = new QVBoxLayout(this);
    top->addWidget(new QLabel("Barcode queues", this));
    auto* row = new QHBoxLayout;
    list_ = Named(new QListWidget(this), 1025);
    list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    row->addWidget(list_);
    auto* buttons = new QVBoxLayout;
    auto* add = Named(new QPushButton("Add...", this), 1026);
    remove_ = Named(new QPushButton("Remove", this), 1027);
    buttons->addWidget(add);
    buttons->addWidget(remove_);
    buttons->addStretch();
    row->addLayout(buttons);
    top->addLayout(row);
    auto* form = new QFormLayout;
    imager_ = Named(new QComboBox(this), 1028);
    KeepNarrow(imager_);
    form->addRow("Imager queue", imager_);
    top->addLayout(form);
    top->addWidget(OkCancel(this));

    // Row 0 stands for no imager queue. The search below therefore starts at 1, and accept() turns
    // row 0 into an empty name.
    imager_->addItem(kPleaseSelect);
    const rqc::SpoolConfig& spool = state_.spool;
    for (int i = 0; i < spool.QueueCount(); ++i) {
        const std::string name = spool.Queue(i)->Name();
        // Rows follow the order of the spool configuration and cover only queues found there. A
        // barcode record that has no row is discarded by accept().
        if (state_.FindBarcodeQueue(name) >= 0 && !state_.IsVariantImagerQueue(name))
            list_->addItem(Q(name));
        imager_->addItem(Q(name));
    }
    int pick = 0;
    for (int i = 1; i < imager_->count(); ++i)
        if (rqc::SameText(S(imager_->itemText(i)), state_.imager_queue)) {
            pick = i;
            break;
        }
    imager_->setCurrentIndex(pick);
    imager_->setEnabled(!state_.imager_fixed);
    connect(add, &QPushButton::clicked, this, &CSetupDlg::OnAdd);
    connect(remove_, &QPushButton::clicked, this, &CSetupDlg::OnRemove);
    connect(list_, &QListWidget::itemSelectionChanged, this, &CSetupDlg::UpdateRemove);
    UpdateRemove();
}

void CSetupDlg::UpdateRemove() {
    remove_->setEnabled(!list_->selectedItems().isEmpty());
}

void CSetupDlg::OnRemove() {
    // Runs backwards because takeItem moves the later rows up. It also gives up ownership of the
    // item, so the item is deleted here.
    for (int i = list_->count() - 1; i >= 0; --i)
        if (list_->item(i)->isSelected()) delete list_->takeItem(i);
    UpdateRemove();
}

void CSetupDlg::OnAdd() {
    std::vector<std::string> all, available, chosen;
    const rqc::SpoolConfig& spool = state_.spool;
    for (int i = 0; i < spool.QueueCount(); ++i)
        if (rqc::LeadingLong(spool.Queue(i)->Get(3)) != 201) all.push_back(spool.Queue(i)->Name());
    // Offers what is left of all after taking out the rows already listed and the imager queue
    // held in state_.
    for (const std::string& name : all) {
        bool listed = false;
        for (int i = 0; i < list_->count(); ++i)
            listed = listed || rqc::SameText(S(list_->item(i)->text()), name);
        if (!listed && name != state_.imager_queue) available.push_back(name);
    }
    CAddQueuesDlg dlg(available, chosen, this);
    if (!runAdd(dlg)) return;
    // The existing rows join the new names, and the list is rebuilt in spool order: with A and C
    // listed and B added, it becomes A, B, C. The break stops a name that occurs twice in chosen
    // from getting two rows.
    for (int i = 0; i < list_->count(); ++i)
        chosen.push_back(S(list_->item(i)->text()));
    list_->clear();
    for (const std::string& name : all)
        for (const std::string& c : chosen)
            if (c == name) {
                list_->addItem(Q(name));
                break;
            }
    UpdateRemove();
}

// Rebuilds state_.queues in list order. A queue that already has a record keeps it with its
// settings, and a new one starts from a fresh record. Records of removed queues are destroyed when
// next takes the place of the old vector.
void CSetupDlg::accept() {
    std::vector<std::unique_ptr<rqc::BarcodeQueueSettings>> next;
    for (int i = 0; i < list_->count(); ++i) {
        const std::string name = S(list_->item(i)->text());
        const int at = state_.FindBarcodeQueue(name);
        if (at >= 0)
            next.push_back(std::move(state_.queues[static_cast<std::size_t>(at)]));
        else
            next.push_back(std::make_unique<rqc::BarcodeQueueSettings>(name));
        // The move left a null pointer at this index. It has to go before the next turn, when
        // FindBarcodeQueue searches the vector again.
        if (at >= 0) state_.queues.erase(state_.queues.begin() + at);
    }
    state_.queues = std::move(next);
    const int pick = imager_->currentIndex();
    state_.imager_queue = pick > 0 ? S(imager_->itemText(pick)) : "";
    QDialog::accept();
}

// ----------------------------------------------------------------------- Main

QIcon RequeueIcon() {
    QIcon icon;
    for (const int size : {16, 32}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        // Everything is drawn on a grid 16 units wide; u is the number of pixels to a unit, 1 for
        // the small size and 2 for the large.
        const qreal u = size / 16.0;
        // The label.
        painter.setPen(QPen(QColor(0x40, 0x40, 0x40), u));
        painter.setBrush(Qt::white);
        // The pen is one unit wide and centred on the outline. The inset of half a unit makes the
        // label cover 0 to 16 across and 0 to 12 down, with no edge cut off.
        painter.drawRect(QRectF(0.5 * u, 0.5 * u, 15 * u, 11 * u));
        // Its bars.
        painter.setPen(Qt::NoPen);
        painter.setBrush(Qt::black);
        // Pairs of left edge and width: {4, 2} covers units 4 to 6, which is pixels 8 to 12 at
        // size 32.
        const qreal bars[][2] = {{2, 1}, {4, 2}, {7, 1}, {9, 1}, {11, 2}, {14, 1}};
        for (const auto& bar : bars)
            painter.drawRect(QRectF(bar[0] * u, 2 * u, bar[1] * u, 8 * u));
        // The arrow that sends the plate round again.
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(QColor(0x20, 0x60, 0xc0), 1.5 * u, Qt::SolidLine, Qt::RoundCap));
        // drawArc counts in sixteenths of a degree, anticlockwise from three o'clock. The arc
        // starts at the left and runs 250 degrees through the bottom and up the right side, so the
        // arrow head belongs at its left end.
        painter.drawArc(QRectF(6 * u, 8.5 * u, 8 * u, 6 * u), 180 * 16, 250 * 16);
        QPainterPath head;
        head.moveTo(4.5 * u, 9.5 * u);
        head.lineTo(8.5 * u, 10 * u);
        head.lineTo(6 * u, 13 * u);
        head.closeSubpath();
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0x20, 0x60, 0xc0));
        painter.drawPath(head);
        // The painter has to finish with the pixmap before the icon takes it.
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

CRequeuecfgDlg::CRequeuecfgDlg(rqc::Requeue& state, QWidget* parent)
    : QDialog(parent), state_(state) {
    // Only builds and connects the controls. Init fills them from the state and has to run before
    // the dialog is used.
    setWindowTitle("requeuecfg");
    setWindowIcon(RequeueIcon());
    auto* top = new QVBoxLayout(this);

    auto* queues = new QGroupBox("Queues", this);
    auto* qform = new QFormLayout(queues);
    name_ = Named(new QComboBox(queues), 1000);
    KeepNarrow(name_);
    qform->addRow("Name", name_);
    add_ = Named(new QCheckBox("Add barcode", queues), 1022);
    qform->addRow(add_);
    top->addWidget(queues);

    auto* pos = new QGroupBox("Barcode position", this);
    auto* grid = new QGridLayout(pos);
    x_ = Named(new QLineEdit(pos), 1001);
    y_ = Named(new QLineEdit(pos), 1002);
    xUnit_ = Named(new QLabel("mm", pos), 1014);
    yUnit_ = Named(new QLabel("mm", pos), 1015);
    grid->addWidget(new QLabel("Horizontal", pos), 0, 0);
    grid->addWidget(x_, 0, 1);
    grid->addWidget(xUnit_, 0, 2);
    grid->addWidget(new QLabel("Vertical", pos), 1, 0);
    grid->addWidget(y_, 1, 1);
    grid->addWidget(yUnit_, 1, 2);
    fromLeft_ = Named(new QRadioButton("From left-hand side of image", pos), 1030);
    fromRight_ = Named(new QRadioButton("From right-hand side of image", pos), 1031);
    fromTop_ = Named(new QRadioButton("From top of image", pos), 1032);
    fromBottom_ = Named(new QRadioButton("From bottom of image", pos), 1033);
    // All four buttons share one parent, so automatic exclusion would let just one of them be
    // checked. They form two independent pairs, left or right and top or bottom, which OnRadio
    // looks after.
    for (QRadioButton* r : {fromLeft_, fromRight_, fromTop_, fromBottom_})
        r->setAutoExclusive(false);
    grid->addWidget(fromLeft_, 2, 0, 1, 3);
    grid->addWidget(fromRight_, 3, 0, 1, 3);
    grid->addWidget(fromTop_, 4, 0, 1, 3);
    grid->addWidget(fromBottom_, 5, 0, 1, 3);
    top->addWidget(pos);

    auto* more = new QGridLayout;
    slots_ = Named(new QLineEdit(this), 1034);
    slotsUpDown_ = Named(new QScrollBar(Qt::Vertical, this), 1036);
    // A vertical scroll bar grows downwards by default. Inverted, it has its larger values at the
    // top, so moving up raises the number of slots.
    slotsUpDown_->setInvertedControls(true);
    slotsUpDown_->setInvertedAppearance(true);
    slotsUpDown_->setFixedHeight(slots_->sizeHint().height());
    more->addWidget(new QLabel("Number of slots", this), 0, 0);
    more->addWidget(slots_, 0, 1);
    more->addWidget(slotsUpDown_, 0, 2);
    rotation_ = Named(new QComboBox(this), 1003);
    rotation_->addItems({"0 degrees", "90 degrees", "180 degrees", "270 degrees"});
    more->addWidget(new QLabel("Rotation", this), 1, 0);
    more->addWidget(rotation_, 1, 1, 1, 2);
    negative_ = Named(new QCheckBox("Negative images", this), 1012);
    more->addWidget(negative_, 2, 0, 1, 3);
    top->addLayout(more);

    auto* row = new QHBoxLayout;
    auto* prefs = Named(new QPushButton("Preferences...", this), 1013);
    auto* setup = Named(new QPushButton("Ostrel Setup...", this), 1023);
    row->addWidget(prefs);
    row->addWidget(setup);
    top->addLayout(row);
    top->addWidget(OkCancel(this));

    auto* about = new QAction("&About RequeueSetup...", this);
    // The action has no button; a right click on the dialog brings it up.
    addAction(about);
    setContextMenuPolicy(Qt::ActionsContextMenu);
    connect(about, &QAction::triggered, this, &CRequeuecfgDlg::OnAbout);

    connect(x_, &QLineEdit::textChanged, this, [this] { FilterNumericEdit(x_, true, true); });
    connect(y_, &QLineEdit::textChanged, this, [this] { FilterNumericEdit(y_, true, true); });
    // The edit and the scroll bar follow each other. The bar's signals are blocked here because
    // setValue limits the value to its range: typing 150 would set the bar to 99, and valueChanged
    // would then write 99 over the text. The mask keeps the number between 0 and 65535, so the
    // cast to int cannot overflow.
    connect(slots_, &QLineEdit::textChanged, this, [this] {
        FilterNumericEdit(slots_, false, false);
        const QSignalBlocker block(slotsUpDown_);
        slotsUpDown_->setValue(static_cast<int>(rqc::LeadingLong(S(slots_->text())) & 0xFFFF));
    });
    connect(slotsUpDown_, &QScrollBar::valueChanged, this,
            [this](int v) { slots_->setText(QString::number(v)); });
    connect(fromLeft_, &QRadioButton::clicked, this, [this] { OnRadio(fromLeft_, fromRight_); });
    connect(fromRight_, &QRadioButton::clicked, this, [this] { OnRadio(fromRight_, fromLeft_); });
    connect(fromTop_, &QRadioButton::clicked, this, [this] { OnRadio(fromTop_, fromBottom_); });
    connect(fromBottom_, &QRadioButton::clicked, this, [this] { OnRadio(fromBottom_, fromTop_); });
    // activated comes from a choice by the user, not from setCurrentIndex. By then the box already
    // shows the new row, so the record that the controls belong to has to be taken from
    // selection_.
    connect(name_, &QComboBox::activated, this, [this](int index) {
        StoreQueueSettings(selection_);
        ShowQueueSettings(index);
    });
    connect(prefs, &QPushButton::clicked, this, &CRequeuecfgDlg::OnPreferences);
    connect(setup, &QPushButton::clicked, this, &CRequeuecfgDlg::OnSetup);
}

// Without automatic exclusion, a click on a checked button unchecks it. Setting it again makes
// sure that one button of the pair stays checked.
void CRequeuecfgDlg::OnRadio(QRadioButton* clicked, QRadioButton* partner) {
    clicked->setChecked(true);
    partner->setChecked(false);
}

void CRequeuecfgDlg::OnAbout() {
    QDialog about(this);
    about.setWindowTitle("About RequeueSetup");
    auto* layout = new QVBoxLayout(&about);
    auto* row = new QHBoxLayout;
    auto* icon = new QLabel(&about);
    icon->setObjectName("icon");
    icon->setPixmap(windowIcon().pixmap(32, 32));
    row->addWidget(icon);
    row->addWidget(new QLabel("requeuecfg Version 1.2.1", &about), 1);
    layout->addLayout(row);
    auto* ok = new QDialogButtonBox(QDialogButtonBox::Ok, &about);
    connect(ok, &QDialogButtonBox::accepted, &about, &QDialog::accept);
    layout->addWidget(ok);
    about.exec();
}

// Returns false, before the state is started, when the warning is not confirmed with OK. The
// -nowarning switch skips the question.
bool CRequeuecfgDlg::Init(const std::string& command_line) {
    if (!rqc::HasCommandLineSwitch(command_line, "-nowarning")) {
        bool console = false, editor = false;
        rqc::FindRunningPrograms(console, editor);
        const int answer = plat::message_box(rqc::RunningMessage(console, editor), "requeuecfg",
                                             plat::kMbOkCancel | plat::kMbIconWarning);
        if (answer != plat::kIdOk) return false;
    }
    // SetUnits also writes state_.units, so this call has to come before Start(); afterwards it
    // would overwrite the units that are applied further down.
    SetUnits(0);
    state_.Start();
    // Adding the rows in record order sets up the match between row and index.
    for (const auto& rec : state_.queues)
        name_->addItem(Q(rec->name));
    // These values stay on screen when there are no queues, because ShowQueueSettings then returns
    // at once.
    x_->setText("0.0");
    y_->setText("0.0");
    slots_->setText("1");
    slotsUpDown_->setRange(1, 99);
    slotsUpDown_->setValue(1);
    rotation_->setCurrentIndex(0);
    UpdateEnabledState();
    selection_ = state_.queues.empty() ? -1 : 0;
    SetUnits(state_.units);
    ShowQueueSettings(selection_);
    return true;
}

// Changes the stored unit and the labels but not the numbers on screen. The caller has to convert
// or refill those, or they would be read in the wrong unit.
void CRequeuecfgDlg::SetUnits(int units) {
    state_.units = units;
    xUnit_->setText(units == 1 ? "in" : "mm");
    yUnit_->setText(units == 1 ? "in" : "mm");
}

// An index outside the records, such as -1 or the placeholder row, changes nothing. The edits on
// screen are overwritten without being stored, so a caller that wants to keep them runs
// StoreQueueSettings first.
void CRequeuecfgDlg::ShowQueueSettings(int i) {
    if (i < 0 || i >= static_cast<int>(state_.queues.size())) return;
    selection_ = i;
    name_->setCurrentIndex(i);
    const rqc::BarcodeQueueSettings& r = *state_.queues[static_cast<std::size_t>(i)];
    add_->setChecked(r.barcodeadd);
    const rqc::UnitConversion c = rqc::ConvertUnits(0, state_.units);
    x_->setText(Q(rqc::FormatNumber(c.format, r.positionX * c.factor)));
    y_->setText(Q(rqc::FormatNumber(c.format, r.positionY * c.factor)));
    SetUnits(state_.units);
    fromLeft_->setChecked(!r.originRight);
    fromRight_->setChecked(r.originRight);
    fromTop_->setChecked(!r.originBottom);
    fromBottom_->setChecked(r.originBottom);
    slots_->setText(QString::number(r.slotCount));
    // Compares from the start of the text, so a rotation of 0 gives "0 degrees" and finds the
    // first row, not "90 degrees", which merely contains it.
    const QString want = Q(rqc::FormatNumber("%.0f degrees", r.rotate));
    for (int k = 0; k < rotation_->count(); ++k)
        if (rotation_->itemText(k).startsWith(want, Qt::CaseInsensitive)) {
            rotation_->setCurrentIndex(k);
            break;
        }
    negative_->setChecked(r.negative);
}

// The inverse of ShowQueueSettings. It takes the position texts to be in state_.units, so with
// inches shown 1.00 is stored as 25.4. An index outside the records is ignored, which covers the
// placeholder row.
void CRequeuecfgDlg::StoreQueueSettings(int i) {
    if (i < 0 || i >= static_cast<int>(state_.queues.size())) return;
    rqc::BarcodeQueueSettings& r = *state_.queues[static_cast<std::size_t>(i)];
    r.barcodeadd = add_->isChecked();
    const rqc::UnitConversion c = rqc::ConvertUnits(state_.units, 0);
    r.positionX = rqc::LeadingDouble(S(x_->text())) * c.factor;
    r.positionY = rqc::LeadingDouble(S(y_->text())) * c.factor;
    // Reading one button of each pair is enough, since OnRadio and ShowQueueSettings always set
    // the two to opposite states.
    r.originRight = fromRight_->isChecked();
    r.originBottom = fromBottom_->isChecked();
    r.SetSlotCount(static_cast<int>(rqc::LeadingLong(S(slots_->text()))));
    // The number in front of the word is the value: "270 degrees" gives 270.
    r.rotate = rqc::LeadingDouble(S(rotation_->currentText()));
    r.negative = negative_->isChecked();
}

// Call this after the records change between none and some. With none, it disables the main fields
// and shows the placeholder, which is looked up first so that it is not added twice. Once there is
// a record, the placeholder row is removed, and the remaining rows match their record indexes
// again.
void CRequeuecfgDlg::UpdateEnabledState() {
    const bool any = !state_.queues.empty();
    for (QWidget* w : std::initializer_list<QWidget*>{name_, add_, x_, y_, slots_})
        w->setEnabled(any);
    const int placeholder = name_->findText(kPlaceholder, Qt::MatchExactly);
    if (!any) {
        if (placeholder < 0) name_->addItem(kPlaceholder);
        name_->setCurrentIndex(0);
        add_->setChecked(false);
        negative_->setChecked(false);
        rotation_->setCurrentIndex(0);
    } else if (placeholder >= 0) {
        name_->removeItem(placeholder);
    }
    if (name_->count() == 1) name_->setCurrentIndex(0);
}

// Touches the controls only. The record takes these values when StoreQueueSettings next runs for
// it.
void CRequeuecfgDlg::ResetControls() {
    add_->setChecked(false);
    negative_->setChecked(false);
    x_->setText("0.0");
    y_->setText("0.0");
    slots_->setText("1");
    rotation_->setCurrentIndex(0);
}

void CRequeuecfgDlg::OnPreferences() {
    CPreferencesDlg dlg(this);
    dlg.units = state_.units;
    for (int i = 0; i < 4; ++i)
        dlg.margins[i] = state_.margins[i];
    dlg.series = state_.series;
    dlg.expiry = state_.expiry;
    dlg.stitch = state_.stitch;
    dlg.Fill();
    if (!runPreferences(dlg)) return;
    const int old_units = state_.units;
    // Worked out before state_.stitch is overwritten. Without an imager queue there is no record
    // to add or remove, and only the flag is stored further down.
    const bool stitch_changes = !state_.imager_queue.empty() && dlg.stitch != state_.stitch;
    // The shown queue is stored while its edits still hold the old units;
    // stored after the units change, its positions would be read in the new
    // units and stored wrong (25.4 shown in mm became 25.4 in).
    if (stitch_changes) StoreQueueSettings(name_->currentIndex());
    SetUnits(dlg.units);
    for (int i = 0; i < 4; ++i)
        state_.margins[i] = dlg.margins[i];
    state_.series = dlg.series;
    state_.expiry = dlg.expiry;
    bool refilled = false;
    if (stitch_changes) {
        if (dlg.stitch) {
            // An imager queue that is already a barcode queue keeps its one
            // record: a second one of the same name would write its defaults
            // over that queue's settings file on OK.
            if (state_.FindBarcodeQueue(state_.imager_queue) < 0) {
                state_.AppendBarcodeQueue(state_.imager_queue);
                name_->addItem(Q(state_.imager_queue));
                name_->setCurrentIndex(name_->count() - 1);
                // If the placeholder was showing, the new name went in at row 1. This call removes
                // row 0 and the name moves up to it, so selection_ is read only afterwards.
                UpdateEnabledState();
                ResetControls();
                selection_ = name_->currentIndex();
            }
        } else {
            const int at = state_.FindBarcodeQueue(state_.imager_queue);
            if (at >= 0) {
                // The record and its row share one index and are removed together, which keeps the
                // two lists in step.
                state_.queues.erase(state_.queues.begin() + at);
                name_->removeItem(at);
            }
            // The box picks another row when its current one is removed. Once it is empty both
            // values are -1, and ShowQueueSettings ignores that.
            selection_ = name_->currentIndex() >= 0 ? name_->currentIndex() : name_->count() - 1;
            refilled = selection_ >= 0 && selection_ < static_cast<int>(state_.queues.size());
            ShowQueueSettings(selection_);
            UpdateEnabledState();
            if (name_->itemText(0) == kPlaceholder) ResetControls();
            selection_ = name_->currentIndex();
            // The placeholder is the current row by now, and its index 0 would otherwise pass for
            // a record.
            if (state_.queues.empty()) selection_ = -1;
        }
    }
    state_.stitch = dlg.stitch;
    // Edits that were just shown again already hold the new units; converted
    // once more they would be wrong (1.00 in became 0.04).
    if (refilled) return;
    // Converts the text on screen rather than the record, so edits not yet stored are kept.
    // Blocking the signals keeps the numeric filter from running on the new text. After
    // ResetControls the texts are 0.0, which is zero in either unit.
    const rqc::UnitConversion c = rqc::ConvertUnits(old_units, state_.units);
    for (QLineEdit* e : {x_, y_}) {
        const QSignalBlocker block(e);
        e->setText(Q(rqc::FormatNumber(c.format, rqc::LeadingDouble(S(e->text())) * c.factor)));
    }
}

void CRequeuecfgDlg::OnSetup() {
    // Kept by name, because accepting the setup dialog can reorder or remove records, and an index
    // would then point at another queue. With no queues the box shows the placeholder, whose text
    // is not a queue name.
    const std::string remembered = state_.queues.empty() ? std::string() : S(name_->currentText());
    CSetupDlg dlg(state_, this);
    if (!runSetup(dlg)) return;
    // The controls still show the remembered queue; keep what they hold.
    const int at = state_.FindBarcodeQueue(remembered);
    if (!remembered.empty() && at >= 0) {
        selection_ = at;
        StoreQueueSettings(at);
    }
    name_->clear();
    // If the remembered queue was removed, its edits are dropped with it and the first queue is
    // shown.
    int pick = 0;
    for (std::size_t i = 0; i < state_.queues.size(); ++i) {
        name_->addItem(Q(state_.queues[i]->name));
        if (rqc::SameText(state_.queues[i]->name, remembered)) pick = static_cast<int>(i);
    }
    if (!state_.queues.empty()) {
        name_->setCurrentIndex(pick);
        ShowQueueSettings(pick);
    } else {
        selection_ = -1;
    }
    // Has to follow the refill: clear() also took the placeholder away, and it has to return when
    // no queues are left.
    UpdateEnabledState();
}

void CRequeuecfgDlg::accept() {
    // Edits of the shown queue may not have reached its record yet, and Commit works on the state,
    // not on the controls.
    if (!state_.queues.empty()) StoreQueueSettings(name_->currentIndex());
    const rqc::Requeue::OkResult r = state_.Commit();
    // The dialog stays open after a failure, so the user can change the settings and press OK
    // again. A refusal is shown as a warning, another failure as an error.
    if (r.status != rqc::Requeue::OkResult::kDone) {
        plat::message_box(r.message, "requeuecfg",
                          plat::kMbOk |
                              (r.status == rqc::Requeue::OkResult::kRefused ? plat::kMbIconWarning
                                                                            : plat::kMbIconError));
        return;
    }
    // A completed commit can still carry a message. It is shown as a warning, and the dialog
    // closes all the same.
    if (!r.message.empty())
        plat::message_box(r.message, "requeuecfg", plat::kMbOk | plat::kMbIconWarning);
    QDialog::accept();
}
